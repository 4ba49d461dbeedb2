/*
 * Builds and tears down the on-disk fixtures that tests run against. A ScratchDir makes a unique
 * directory with mkdtemp when it is constructed and passes it to forceRemoveTree when it is
 * destroyed. Its file, dir, link, fifo and socket members create entries below it, making any
 * missing parent directories first. forceRemoveTree first walks the tree to clear immutable and
 * append-only flags and to add owner permissions on directories, so that removal can descend into
 * them; then it retries remove_all until nothing is left. The free functions read, write and list
 * whole files and trees, so tests can compare what a run left behind.
 */
#include "scratch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvex::test {

namespace {

void clearImmutable(const fs::path& path) {
  // O_NOFOLLOW makes open fail on a symlink, so the flags of a link's target are never touched.
  // O_NONBLOCK keeps open on a FIFO from waiting for a writer. Any failure simply returns:
  // clearing the flags is best effort.
  int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  int attributes = 0;
  // The inode flags are written back only when one of the two flags is set, because either flag
  // stops entries from being unlinked or renamed. A failure of either ioctl is ignored.
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &attributes) == 0 &&
      (attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    attributes &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ioctl(descriptor, FS_IOC_SETFLAGS, &attributes);
  }
  close(descriptor);
}

}  // namespace

ScratchDir::ScratchDir() {
  // Tagged with the build, so the end-of-run check for litter counts only
  // this build's directories (tests/litter_check.cmake).
  std::string pattern =
      (fs::temp_directory_path() / ("morvex-test-" MORVEX_TEST_TAG "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place and creates the directory with mode 0700. That is why
  // the buffer itself is passed and then kept as the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() { forceRemoveTree(path_); }

namespace {

// The message appends strerror(errno), so callers invoke this straight after the failing system
// call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeParents(const fs::path& path) { fs::create_directories(path.parent_path()); }

}  // namespace

void ScratchDir::file(const std::string& rel, std::string_view contents, mode_t mode) const {
  const fs::path path = *this / rel;
  makeParents(path);
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // chmod runs. The explicit chmod sets `mode` exactly, without the process umask reducing it.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path.string());
}

void ScratchDir::dir(const std::string& rel) const { fs::create_directories(*this / rel); }

void ScratchDir::link(const std::string& rel, const std::string& target) const {
  const fs::path path = *this / rel;
  makeParents(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path.string());
}

void ScratchDir::fifo(const std::string& rel) const {
  const fs::path path = *this / rel;
  makeParents(path);
  if (::mkfifo(path.c_str(), 0644) != 0) fail("mkfifo " + path.string());
}

void ScratchDir::socket(const std::string& rel) const {
  // The path is converted to a string because sockaddr_un needs a C string copied into a fixed
  // array.
  const std::string path = *this / rel;
  makeParents(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL. With a 108-byte array, a path of 107
  // bytes is the longest accepted.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  // Binding creates the socket file on disk, and it stays there after the descriptor is closed.
  // Leaving that file in the tree is the point of this member.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + path);
  ::close(fd);
}

void forceRemoveTree(const fs::path& path) {
  std::error_code error;
  // symlink_status counts a dangling link as present, and it keeps a link to a directory from
  // being treated as a directory.
  if (!fs::exists(fs::symlink_status(path, error))) return;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    clearImmutable(path);
    // Adding owner rwx lets the walk list directories and lets removal unlink entries in
    // directories whose modes deny it.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Any error ends the walk early; the removal loop below still runs.
      if (error) break;
      // Symlinks are skipped, so nothing outside the tree has its flags or modes changed through a
      // link.
      if (!it->is_symlink(error)) {
        clearImmutable(it->path());
        if (it->is_directory(error)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
      }
    }
  } else {
    clearImmutable(path);
  }
  // A process of the test may still be removing entries below (an --exec
  // watcher ending its run): what vanishes under the walk fails it, and
  // what is left goes on the next attempt.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // There are 200 attempts 10 ms apart, which is about two seconds in all. If entries still
    // remain after that, the function returns without reporting it.
    fs::remove_all(path, error);
    if (!fs::exists(fs::symlink_status(path, error))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string readFile(const fs::path& path) {
  // A missing or unreadable file yields an empty string, and the report parser in the tests relies
  // on that to mean "no report".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const fs::path& path, const std::string& contents, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  fs::permissions(path, mode);
}

bool isPresent(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a final symlink, so a dangling link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const fs::path& directory) {
  std::vector<std::string> names;
  // This overload has no error_code, so a missing directory throws fs::filesystem_error.
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> runDirectoriesIn(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error_code, a missing directory ends the loop at once and yields an empty list.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (name.rfind("onefile_", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listTree(const fs::path& directory) {
  std::vector<std::string> paths;
  std::error_code error;
  // If construction fails, the iterator equals the end iterator and the list stays empty. An error
  // during the walk stops it, keeping what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(directory, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    // Lexically: fs::relative would resolve a symlink in the tree to its target.
    paths.push_back(it->path().lexically_relative(directory).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace morvex::test
