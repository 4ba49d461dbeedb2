// A cached tree's completion record through the real readers: the check a
// re-launch makes of the tree, and the heading the eviction reads. An input
// is the record's bytes, put at the top of a scratch tree that holds what
// the seeds' one file unpacks:
//   app       an executable file, "#!/bin/true\n"
//   lib/data  a file, "data\n"
//   lib/link  a link to "data"
// The identity checked against is the one the input's own heading names,
// where it has one, so the fuzzer spends its time on the entries rather
// than on a build id it can't guess.
//
// A record that matches must have named only what the tree holds, by names
// the unpacking would write, and the eviction must read the same heading.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launcher/completion_record.h"
#include "launcher/removal.h"
#include "payload/entry_name.h"

namespace {

const std::string& scratchTree() {
  static std::string path = [] {
    const char* temp = getenv("TMPDIR");
#ifdef MORVEX_TEST_TAG
    // Tagged with the build, like the other tests' scratch directories.
    const char* name = "/morvex-fuzz-" MORVEX_TEST_TAG "-XXXXXX";
#else
    const char* name = "/morvex-fuzz-XXXXXX";
#endif
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + name;
    if (mkdtemp(pattern.data()) == nullptr) abort();
    const auto put = [&](const char* entry, const char* text, mode_t mode) {
      int file = open((pattern + "/" + entry).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
      if (file < 0 || write(file, text, strlen(text)) != static_cast<ssize_t>(strlen(text))) {
        abort();
      }
      close(file);
    };
    put("app", "#!/bin/true\n", 0755);
    if (mkdir((pattern + "/lib").c_str(), 0700) != 0) abort();
    put("lib/data", "data\n", 0644);
    if (symlink("data", (pattern + "/lib/link").c_str()) != 0) abort();
    return pattern;
  }();
  static const bool removedAtExit = [] {
    atexit([] { removeDirectoryTree(path.c_str()); });
    return true;
  }();
  (void)removedAtExit;
  return path;
}

bool isTreeEntry(const char* name) {
  for (const char* entry : {"app", "lib/data", "lib/link"}) {
    if (strcmp(name, entry) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& tree = scratchTree();
  const std::string record = tree + "/" + kCacheRecordName;
  int file = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) abort();
  for (size_t done = 0; done < size;) {
    ssize_t written = write(file, data + done, size - done);
    if (written <= 0) abort();
    done += static_cast<size_t>(written);
  }
  close(file);
  int directory = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) abort();

  RecordHeading heading;
  const bool headed = readCompletionRecordHeading(directory, &heading);
  if (headed && (memchr(heading.product, 0, sizeof heading.product) == nullptr ||
                 memchr(heading.buildId, 0, sizeof heading.buildId) == nullptr)) {
    abort();
  }
  CacheIdentity identity = {"00000000000000000000000000000000", 1, ""};
  if (headed) {
    identity.buildId = heading.buildId;
    identity.payloadLength = heading.payloadLength;
    identity.product = heading.product;
  }
  char mainEntry[morvex::kNameBufferSize];
  uint64_t lastUse = 0;
  const bool matches = treeMatchesCompletionRecord(directory, identity, mainEntry, &lastUse);
  close(directory);
  if (!matches) {
    if (mainEntry[0] != '\0') abort();
    return 0;
  }
  if (!headed || !heading.hasPayloadLength || lastUse != heading.lastUse) abort();
  const size_t length = strnlen(mainEntry, sizeof mainEntry);
  if (length == sizeof mainEntry ||
      morvex::entryNameProblem(mainEntry, length) != morvex::EntryNameProblem::kNone ||
      !isTreeEntry(mainEntry)) {
    abort();
  }
  return 0;
}
