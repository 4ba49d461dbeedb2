/*
 * Writes a payload's entries into a directory without leaving it. extractionProblems first walks
 * every name once, tracking which paths are files, links or implied directories, so clashes and
 * paths through links or files are refused before anything touches disk. extractPayload then
 * prepares the target directory, reads the interpreter table (if the payload carries one) into
 * per-file field fills pointing at the extracted loader's real path, and writes each entry through
 * writeEntry. Any failure after the directory is prepared ends in removeWritten, which undoes what
 * was written.
 */
#include "pack/payload/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "pack/io/file_util.h"
#include "pack/libraries/portable_runtime.h"
#include "payload/entry_name.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

std::string inQuotes(const std::string& name) { return "'" + name + "'"; }

// The '/'-separated parts of a name, or why it is not a plain relative path.
Expected<std::vector<std::string>> partsOf(const std::string& name) {
  // entryNameProblem rejects absolute names and empty, "." or ".." parts, so every later split
  // yields only plain components.
  if (EntryNameProblem problem = entryNameProblem(name.data(), name.size());
      problem != EntryNameProblem::kNone) {
    return makeError("", "entry " + inQuotes(name) + " " + describeEntryNameProblem(problem));
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on every '/', so "a/b/c" gives {"a", "b", "c"}; a name without a slash gives one part.
  while (true) {
    const size_t slash = name.find('/', start);
    parts.push_back(
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Owns one descriptor and closes it on destruction; -1 means none. Movable only, so a descriptor
// is never closed twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swapping hands the old descriptor to `other`, which closes it when it is destroyed.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates the entry below `root`, one directory level at a time, never
// following a link on the way: the check above already refused names
// through links, and this makes sure nothing on disk gets round it.
// An interpreter field of a file to extract, and the text it gets.
struct FieldFill {
  uint64_t offset = 0;
  uint32_t capacity = 0;
  const std::string* text = nullptr;
};

// `parts` must come from partsOf on entry.name, and the entry's content must lie inside `payload`.
Status writeEntry(int root, const std::string& rootPath, const PayloadEntry& entry,
                  const std::vector<std::string>& parts, std::span<const uint8_t> payload,
                  const std::vector<FieldFill>& fields = {}) {
  FileDescriptor current;
  int parent = root;
  std::string path = rootPath;
  // Walks every part but the last, creating each directory if missing (EEXIST is fine, as earlier
  // entries share parents) and opening it with O_NOFOLLOW, so a symlink sitting where a directory
  // is expected makes the open fail instead of being followed.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + parts[i];
    if (::mkdirat(parent, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return systemError(path, "cannot create directory", errno);
    }
    FileDescriptor next(
        ::openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return systemError(path, "cannot open directory", errno);
    // Moving `next` into `current` passes the previous level's descriptor to `next`, which closes
    // it at the end of this iteration; only the deepest directory stays open.
    current = std::move(next);
    parent = current.get();
  }
  const std::string& base = parts.back();
  path += "/" + base;
  if (entry.isLink()) {
    if (::symlinkat(entry.linkTarget.c_str(), parent, base.c_str()) != 0) {
      return systemError(path, "cannot create link", errno);
    }
    return success();
  }
  const mode_t mode = entry.isExecutable() ? 0755 : 0644;
  // O_EXCL with O_NOFOLLOW refuses any name that already exists, a link included, so nothing
  // already on disk is overwritten or written through.
  const int fd =
      ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return systemError(path, "cannot create", errno);
  Status written = writeAll(fd, payload.data() + entry.contentOffset, entry.size, path);
  // Each field is zero-padded to its full capacity and written over the copied content at its
  // offset.
  for (const FieldFill& field : fields) {
    if (!written) break;
    // Compared in this order so nothing can wrap: size 100, capacity 16, offset 90 fails because
    // 90 > 84.
    if (field.capacity > entry.size || field.offset > entry.size - field.capacity) {
      written = makeError(path, "its interpreter field lies outside the file");
      break;
    }
    std::vector<uint8_t> bytes(field.capacity, 0);
    std::copy(field.text->begin(), field.text->end(), bytes.begin());
    written = pwriteAll(fd, bytes.data(), bytes.size(), field.offset, path);
  }
  // A late write error (a full disk over NFS) surfaces at close.
  if (::close(fd) != 0 && written) written = systemError(path, "cannot write", errno);
  return written;
}

// Why `directory` cannot take the entries, or nothing; `created` tells
// whether this call made it.
Status prepareDirectory(const std::string& directory, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return systemError(directory, "cannot stat", errno);
    if (::mkdir(directory.c_str(), 0755) != 0)
      return systemError(directory, "cannot create directory", errno);
    created = true;
    return success();
  }
  if (!S_ISDIR(st.st_mode)) return makeError(directory, "exists and is not a directory");
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return systemError(directory, "cannot open directory", errno);
  bool empty = true;
  // Stops at the first name other than "." and "..", which is enough to show the directory is not
  // empty.
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  if (!empty)
    return makeError(directory, "is not empty; extract writes only into a new or empty directory");
  return success();
}

// Errors are ignored: this only runs after a failure, and that failure is the one reported.
void removeWritten(const std::string& directory, bool created) {
  std::error_code ignored;
  if (created) {
    std::filesystem::remove_all(directory, ignored);
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

std::vector<Error> extractionProblems(const std::vector<PayloadEntry>& entries) {
  // What each name seen so far is: an entry (file or link) or a directory
  // some entry implied.
  enum class Taken { File, Link, Directory };
  // Keyed by full prefix path, so "a" and "a/b" are separate keys; the order of entries decides
  // which clash is reported.
  std::map<std::string, Taken> taken;
  std::vector<Error> problems;
  for (const PayloadEntry& entry : entries) {
    auto parts = partsOf(entry.name);
    if (!parts) {
      problems.push_back(parts.error());
      continue;
    }
    std::string prefix;
    std::optional<Error> problem;
    // Each parent prefix of the name is checked: unseen ones become implied directories, and an
    // earlier file or link there refuses the entry (for example, a link "lib" followed by
    // "lib/x").
    for (size_t i = 0; i + 1 < parts->size() && !problem; ++i) {
      prefix += (i == 0 ? "" : "/") + (*parts)[i];
      const auto it = taken.find(prefix);
      if (it == taken.end()) {
        taken.emplace(prefix, Taken::Directory);
      } else if (it->second == Taken::Link) {
        problem = makeError(
            "", "entry " + inQuotes(entry.name) + " goes through the link " + inQuotes(prefix));
      } else if (it->second == Taken::File) {
        problem = makeError(
            "", "entry " + inQuotes(entry.name) + " goes through the file " + inQuotes(prefix));
      }
    }
    if (!problem) {
      // A name already taken as an implied directory (entry "a/b" followed by entry "a") or as an
      // entry is refused.
      if (const auto it = taken.find(entry.name); it != taken.end()) {
        problem = makeError(
            "", "entry " + inQuotes(entry.name) +
                    (it->second == Taken::Directory ? " is also the directory of an earlier entry"
                                                    : " appears more than once"));
      }
    }
    if (problem) {
      problems.push_back(*problem);
      continue;
    }
    taken.emplace(entry.name, entry.isLink() ? Taken::Link : Taken::File);
  }
  return problems;
}

Status checkExtractable(const std::vector<PayloadEntry>& entries) {
  const std::vector<Error> problems = extractionProblems(entries);
  if (problems.empty()) return success();
  return problems.front();
}

Status extractPayload(const InspectedPayload& payload, const std::string& source,
                      const std::string& directory) {
  // The check's errors carry no subject, so `source` is put on as their subject.
  if (auto s = checkExtractable(payload.index.entries); !s)
    return makeError(source, s.error().reason);
  bool created = false;
  if (auto s = prepareDirectory(directory, created); !s) return s;
  FileDescriptor root(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open the root is kept in `written` rather than returned, so the loops below skip
  // their work and removeWritten still runs.
  Status written =
      root.get() < 0 ? Status(systemError(directory, "cannot open directory", errno)) : success();
  // Trailing slashes are dropped so error paths read cleanly: "out/" becomes "out", and "/" stays
  // as it is.
  const std::string rootPath = directory.size() > 1 && directory.back() == '/'
                                   ? directory.substr(0, directory.find_last_not_of('/') + 1)
                                   : directory;
  // A tree that carries its C library names the loader below the
  // directory it is extracted to, as a run names it below its run directory.
  std::map<std::string, std::vector<FieldFill>> fills;
  std::string interpreter;
  for (const PayloadEntry& entry : payload.index.entries) {
    // Duplicate names were refused above, so at most one table entry reaches the code below.
    if (!written || entry.name != kInterpreterTableName || entry.isLink()) continue;
    auto table = readInterpreterTable(payload.bytes.subspan(static_cast<size_t>(entry.contentOffset),
                                                            static_cast<size_t>(entry.size)));
    std::error_code error;
    // Fields get the canonical path of the directory, with links resolved, and it must fit within
    // kMaxPortableRunDirectoryLength.
    const std::filesystem::path real = std::filesystem::canonical(directory, error);
    if (!table) {
      written = makeError(source, "its table of interpreter fields is damaged");
    } else if (error) {
      written = systemError(directory, "cannot resolve", error.value());
    } else if (real.string().size() > kMaxPortableRunDirectoryLength) {
      written = makeError(directory, "is too long a path for the interpreter fields: at most " +
                                         std::to_string(kMaxPortableRunDirectoryLength) + " bytes");
    } else {
      interpreter = real.string() + "/" + table->loaderPath;
      for (const InterpreterField& field : table->fields) {
        // Every fill points at `interpreter`, which outlives `fills` because both live until this
        // function returns.
        fills[field.name].push_back({field.offset, field.capacity, &interpreter});
      }
    }
  }
  for (const PayloadEntry& entry : payload.index.entries) {
    if (!written) break;
    const auto fill = fills.find(entry.name);
    // Dereferencing partsOf is sound because checkExtractable has already accepted every name;
    // links never get fills.
    written = writeEntry(root.get(), rootPath, entry, *partsOf(entry.name), payload.bytes,
                         fill == fills.end() || entry.isLink() ? std::vector<FieldFill>() : fill->second);
  }
  if (!written) removeWritten(directory, created);
  return written;
}

}  // namespace morvex::pack
