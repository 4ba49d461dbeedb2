/*
 * Creates the files the packer writes and maps the ones it reads. PendingOutput writes to a hidden
 * temporary beside the final path, and only commit renames it into place. Its destructor closes
 * the descriptor and unlinks the temporary unless commit got that far. MappedFile maps a regular
 * file read-only and unmaps it on destruction, and a move leaves the source owning nothing. The
 * remaining helpers make an unnamed scratch file, loop writes until every byte is out, and read
 * the umask.
 */
#include "pack/io/file_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pack/io/path_split.h"

namespace morvex::pack {

Expected<PendingOutput> PendingOutput::create(const std::string& finalPath) {
  // Without a last component there is no name to build the temporary from.
  if (finalPath.empty() || finalPath.back() == '/') {
    return makeError(finalPath, "output must name a file");
  }
  const PathSplit split = splitAtLastSlash(finalPath);
  const std::string dir = split.hasSlash ? std::string(split.parent) + "/" : ".";
  const std::string base(split.last);
  // "out/app" gives "out/.app.morvex-tmp.XXXXXX" and "app" gives "./.app.morvex-tmp.XXXXXX";
  // mkostemp replaces the X's.
  std::string temp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".morvex-tmp.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return systemError(finalPath, "cannot create output", errno);
  return PendingOutput(finalPath, std::move(temp), fd);
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : finalPath_(std::move(other.finalPath_)),
      tempPath_(std::move(other.tempPath_)),
      fd_(other.fd_),
      committed_(other.committed_) {
  // The moved-from object's destructor then has no descriptor to close.
  other.fd_ = -1;
  other.committed_ = true;  // the moved-from object owns nothing to clean
}

PendingOutput::~PendingOutput() {
  closeFd();
  if (!committed_) ::unlink(tempPath_.c_str());
}

void PendingOutput::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status PendingOutput::commit(mode_t mode) {
  // After closeFd the descriptor is gone, so the mode is set through the temporary's path instead.
  const int rc = fd_ >= 0 ? ::fchmod(fd_, mode) : ::chmod(tempPath_.c_str(), mode);
  if (rc != 0) return systemError(finalPath_, "cannot set permissions", errno);
  if (fd_ >= 0) {
    const int closeRc = ::close(fd_);
    fd_ = -1;
    // A late write error (e.g. a full disk over NFS) surfaces here.
    if (closeRc != 0) return systemError(finalPath_, "cannot write", errno);
  }
  // committed_ is set only after this rename succeeds, so a failure at any earlier step still lets
  // the destructor unlink the temporary.
  if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    return systemError(finalPath_, "cannot create output", errno);
  }
  committed_ = true;
  return success();
}

Expected<MappedFile> MappedFile::open(const std::string& path) {
  // O_NONBLOCK so that a FIFO is refused below instead of hanging here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError(path, "cannot open", errno);
  auto mapped = map(fd, path);
  ::close(fd);
  return mapped;
}

Expected<MappedFile> MappedFile::map(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(path, "cannot stat", errno);
  if (!S_ISREG(st.st_mode)) return makeError(path, "is not a regular file");
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file gets a null pointer, which the destructor skips.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return systemError(path, "cannot map", errno);
  return MappedFile(static_cast<const uint8_t*>(data), size);
}

Expected<int> createAnonymousFile() {
  const char* base = std::getenv("TMPDIR");
  const std::string dir = (base != nullptr && *base != '\0') ? base : "/tmp";
  // O_TMPFILE makes a file in dir that has no name at all.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Filesystems without O_TMPFILE: a named file, unlinked at once.
  std::string pattern = dir + "/morvex-pack.XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return systemError(dir, "cannot create a scratch file", errno);
  ::unlink(pattern.c_str());
  return fd;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Status writeAll(int fd, const uint8_t* data, uint64_t size, const std::string& name) {
  while (size > 0) {
    // Each call is capped at 1 GiB; a short write advances the pointer and shrinks the rest, and
    // EINTR simply retries.
    const size_t chunk = size > (size_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(size);
    const ssize_t n = ::write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(name, "cannot write", errno);
    }
    data += n;
    size -= static_cast<uint64_t>(n);
  }
  return success();
}

Status pwriteAll(int fd, const uint8_t* data, uint64_t size, uint64_t offset,
                 const std::string& name) {
  while (size > 0) {
    const size_t chunk = size > (size_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(size);
    // Like writeAll, but the file offset advances with each partial write instead of relying on
    // the descriptor's position.
    const ssize_t n = ::pwrite(fd, data, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(name, "cannot write", errno);
    }
    data += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return success();
}

mode_t defaultFileMode() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once; a mask of
  // 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace morvex::pack
