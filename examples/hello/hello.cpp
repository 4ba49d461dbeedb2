// The demo application: it prints what it sees of the launch, its arguments,
// the launcher's variables and the files unpacked beside it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The whole environment, walked directly so that every variable can be filtered by its name's
// prefix.
extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::printf("hello from the packed application\n\narguments:\n");
  for (int i = 0; i < argc; ++i) std::printf("  argv[%d] = \"%s\"\n", i, argv[i]);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Seven is the length of "MORVEX_", so only variables whose names begin with it are kept.
    if (std::strncmp(*entry, "MORVEX_", 7) == 0) variables.emplace_back(*entry);
  }
  // Sorted, so the output doesn't depend on the order the environment was built in.
  std::sort(variables.begin(), variables.end());
  std::printf("\nlauncher variables:\n");
  for (const auto& variable : variables) std::printf("  %s\n", variable.c_str());

  // /proc/self/exe resolves to the real file, so its directory is the one the files were unpacked
  // into.
  fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  std::printf("\nrunning from %s, which holds:\n", here.c_str());
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(here)) entries.push_back(entry.path());
  // The recursive iterator's order is unspecified, so the listing is sorted to stay the same from
  // run to run.
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    std::string name = path.lexically_relative(here).string();
    // Checked first with symlink_status: is_directory follows links and would print a link to a
    // directory as a directory.
    if (fs::is_symlink(fs::symlink_status(path))) {
      std::printf("  %s -> %s\n", name.c_str(), fs::read_symlink(path).c_str());
    } else if (fs::is_directory(path)) {
      std::printf("  %s/\n", name.c_str());
    } else {
      std::printf("  %s (%ju bytes)\n", name.c_str(), static_cast<uintmax_t>(fs::file_size(path)));
    }
  }

  std::ifstream greeting(here / "greeting.txt");
  std::string line;
  // A missing file prints nothing, and the run still exits 0.
  if (std::getline(greeting, line)) std::printf("\ngreeting.txt says: %s\n", line.c_str());
  return 0;
}
