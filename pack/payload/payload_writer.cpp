/*
 * Serialises PackItems into the payload layout on an OutputStream. writePayload writes the magic
 * and validates each item's name. It hands links to writeLinkEntry and files to writeFileEntry,
 * then appends the end marker and the length field. A file's contents come either from the item's
 * in-memory copy or from its source file opened at write time. The first failing step's Status is
 * returned at once, and bytes already written stay in the stream.
 */
#include "pack/payload/payload_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "payload/entry_name.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// Closes on every path out of writeFileEntry.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A negative descriptor from a failed open is never closed.
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status checkText(const PackItem& item, const std::string& text, const char* what) {
  if (text.empty() || text.size() > kMaxNameLength || text.find('\0') != std::string::npos) {
    // The error names the item by its entry name, or by its source path when the name itself is
    // empty.
    return makeError(item.name.empty() ? item.sourcePath : item.name,
                     std::string(what) + " must be 1 to " + std::to_string(kMaxNameLength) +
                         " bytes with no NUL");
  }
  return success();
}

Status writeFileEntry(const PackItem& item, OutputStream& out) {
  // Edited copies are written from memory: their size field is the vector's size, and sourcePath
  // is never opened.
  if (item.contents) {
    if (auto s = out.writeText(item.name); !s) return s;
    if (auto s = out.writeByte(item.flags); !s) return s;
    if (auto s = out.writeU64(item.contents->size()); !s) return s;
    return out.write(std::span<const uint8_t>(*item.contents));
  }
  // O_NOFOLLOW: the scanner saw a regular file here; if it has since been
  // swapped for a link, following it could pull in anything on the system.
  // O_NONBLOCK: nor may a FIFO swapped in make the open wait forever.
  FileDescriptor file(
      ::open(item.sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    return makeError(item.sourcePath, std::string("cannot open: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return makeError(item.sourcePath, std::string("cannot stat: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return makeError(item.sourcePath, "is no longer a regular file");
  }
  // This size, not the scan's item.size, goes into the size field and is passed to copyFrom.
  const auto size = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  if (auto s = out.writeText(item.name); !s) return s;
  if (auto s = out.writeByte(item.flags); !s) return s;
  if (auto s = out.writeU64(size); !s) return s;
  return out.copyFrom(file.get(), item.sourcePath, size);
}

Status writeLinkEntry(const PackItem& item, OutputStream& out) {
  // The target is checked before any of this entry's bytes reach the stream.
  if (auto s = checkText(item, item.linkTarget, "a link target"); !s) return s;
  if (auto s = out.writeText(item.name); !s) return s;
  if (auto s = out.writeByte(item.flags); !s) return s;
  return out.writeText(item.linkTarget);
}

}  // namespace

Status writePayload(std::span<const PackItem> items, OutputStream& out,
                    const std::function<void(uint64_t)>& fileWritten) {
  // The stream may already hold other bytes, so the length counts from here, where the magic
  // starts.
  const uint64_t start = out.bytesWritten();
  if (auto s = out.write(std::span(kPayloadMagic, kPayloadMagicSize)); !s) return s;
  for (const PackItem& item : items) {
    if (auto s = checkText(item, item.name, "a name"); !s) return s;
    if (EntryNameProblem problem = entryNameProblem(item.name.data(), item.name.size());
        problem != EntryNameProblem::kNone) {
      return makeError(item.name, std::string("the entry's name ") +
                                      describeEntryNameProblem(problem));
    }
    if (item.isLink()) {
      if (auto s = writeLinkEntry(item, out); !s) return s;
      continue;
    }
    const uint64_t before = out.bytesWritten();
    if (auto s = writeFileEntry(item, out); !s) return s;
    // The contents alone, as the scan counted them for the total.
    const uint64_t header = item.name.size() + 2 + kSizeFieldBytes;
    if (fileWritten) fileWritten(out.bytesWritten() - before - header);
  }
  if (auto s = out.writeByte(kEndMarker); !s) return s;
  // This covers the magic through the end marker. The value is taken before the field itself is
  // written, so it excludes its own bytes, as parsePayload expects.
  if (auto s = out.writeU64(out.bytesWritten() - start); !s) return s;
  return out.flush();
}

}  // namespace morvex::pack
