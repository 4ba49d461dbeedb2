// Replays fuzz inputs without a fuzzing engine: every file named on the
// command line, or found in a directory named there, goes through the
// target once. Built with the regular compiler so the test suite runs every
// corpus on every build.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  bytes.clear();
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(in);
  return true;
}

int replay(const std::string& path, int& count) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    fprintf(stderr, "replay: can't read %s\n", path.c_str());
    return 1;
  }
  if (S_ISDIR(status.st_mode)) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return 1;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(directory)) {
      if (entry->d_name[0] != '.') names.push_back(path + "/" + entry->d_name);
    }
    closedir(directory);
    for (const auto& name : names) {
      if (replay(name, count) != 0) return 1;
    }
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (!readWhole(path, bytes)) return 1;
  // An exactly sized copy, so a read one past the end is caught under ASan.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
  ++count;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    if (replay(argv[i], count) != 0) return 1;
  }
  if (count == 0) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  printf("replayed %d inputs\n", count);
  return 0;
}
