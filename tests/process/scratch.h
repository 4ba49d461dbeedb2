// Scratch directories, whole files and trees: what a test makes on disk and
// how it looks at what a run left there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::test {

namespace fs = std::filesystem;

// A fresh directory below the system temp directory, removed with everything
// in it (immutable attributes cleared first) when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // Each creates parent directories as needed; `rel` is relative to path().
  void file(const std::string& rel, std::string_view contents, mode_t mode = 0644) const;
  void dir(const std::string& rel) const;
  void link(const std::string& rel, const std::string& target) const;
  void fifo(const std::string& rel) const;
  void socket(const std::string& rel) const;

 private:
  fs::path path_;
};

// Removes a tree that a test made, whatever attributes or modes it holds.
void forceRemoveTree(const fs::path& path);

// Reading and writing whole files.
std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& contents, fs::perms mode = fs::perms(0644));

// True when something (a dangling link too) is at `path`.
bool isPresent(const fs::path& path);
// Names in `directory`, sorted.
std::vector<std::string> listDir(const fs::path& directory);
// The names in `directory` that look like run directories ("onefile_...").
std::vector<std::string> runDirectoriesIn(const fs::path& directory);
// Every path below `directory`, relative, sorted.
std::vector<std::string> listTree(const fs::path& directory);

}  // namespace morvex::test
