// Shared pieces of the unit tests: scratch directories, a clean launch
// state, environment overrides, hand-made payload bytes, and running a piece
// of the core in a forked child, since its failures end the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace morvex::unit {

namespace fs = std::filesystem;

// Scratch directories and hand-made payload bytes are the process tests' own.
using morvex::test::littleEndian64;
using morvex::test::PayloadBuilder;
using morvex::test::ScratchDir;

// Zero-fills launchState and the
// unpacking's state, as a new process would find them.
void resetLaunchState();

// Sets launchState.run.path; aborts the test binary if it doesn't fit,
// since every later check would be about the wrong directory.
void setRunDirectory(const std::string& path);

// Variable settings: a value, or nullopt for "not present".
using EnvSettings = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Remembers the given variables and puts them back when it goes.
class EnvRestorer {
 public:
  explicit EnvRestorer(std::vector<std::string> names);
  ~EnvRestorer();
  EnvRestorer(const EnvRestorer&) = delete;
  EnvRestorer& operator=(const EnvRestorer&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void applyEnv(const EnvSettings& settings);

struct ChildOutcome {
  bool exited = false;
  int exitCode = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with stdout and stderr captured; the child
// ends with _exit(0) when `body` returns. `umaskValue` >= 0 is applied in
// the child first.
ChildOutcome runInChild(const std::function<void()>& body, int umaskValue = -1);

std::string describe(const ChildOutcome& outcome);

// The exit code of a runInPrivateMounts child that couldn't have a mount
// namespace of its own, or couldn't mount what the case needs.
inline constexpr int kNoPrivateMounts = 77;

// runInChild, in a mount namespace of the child's own (unshare -m) where
// nothing propagates back: whatever `body` mounts is gone with the child.
ChildOutcome runInPrivateMounts(const std::function<void()>& body);

// Whole files and trees are the process tests' own too: readFile,
// writeFile (which leaves the file at mode 0644 unless told another), and
// listTree (every path below a directory, relative and sorted; links are
// not followed).
using morvex::test::listTree;
using morvex::test::readFile;
using morvex::test::writeFile;

// True when something (even a dangling link) is at `path`.
inline bool somethingAt(const fs::path& path) { return morvex::test::isPresent(path); }

// "<prefix><number>", built without std::string concatenation, which
// GCC 12 at -O3 mistakes for an overlapping copy (-Wrestrict).
std::string numberedName(const char* prefix, int number);

// A byte pattern that differs from one 32 KiB chunk to the next, so a chunk
// written twice or out of order shows.
std::string patternedContents(size_t size);

}  // namespace morvex::unit
