/*
 * Writes the interpreter field into each file of an unpacked tree that the payload's table names.
 * The table file is mapped read-only. Its header is checked: magic, version, a loader path with no
 * zero byte. Then one field text is built: the run directory, '/', the loader path, padded with
 * zeros to the fixed field size. That same text is written at each record's offset in its named
 * file. Any malformed table, bad record or failed write ends the run through failRun.
 * refuseRunDirectoryTooLongForInterpreters can check the length earlier, and
 * fillInterpreterFieldsAtRealPath resolves the tree's path first.
 */
#include "launcher/interpreter_fields.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/run_tree.h"
#include "payload/entry_name.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace {

// A table larger than this lists far more files than a payload can hold.
constexpr size_t kMaxTableBytes = 64u << 20;

[[noreturn]] void refuseLength(const char* runDirectory) {
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, run directory '%s' is too long for a one file that carries its C library: its "
          "path may be at most %zu bytes.",
          runDirectory, morvex::kMaxPortableRunDirectoryLength);
}

[[noreturn]] void refuseTable(const char* what) {
  failRun(STDERR_FILENO, Reason::kNone, "Error, the payload's table of interpreter fields %s.",
          what);
}

// Opens the entry `name` of the tree (a name as the payload stores it),
// never through a link.
int openTreeFile(RunTree* tree, const char* name, int flags) {
  const char* leaf = nullptr;
  int parent = openEntryParent(tree, name, &leaf);
  if (parent < 0) return -1;
  return openat(parent, leaf, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool writeWhole(int descriptor, const char* bytes, size_t size, uint64_t offset) {
  // Retries partial writes and EINTR. A write of zero bytes counts as failure, so the loop can't
  // spin.
  while (size > 0) {
    ssize_t written = pwrite(descriptor, bytes, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

// Fills one field of the file `name`; the table gave its offset and
// capacity, and the caller the text.
void fillField(RunTree* tree, const char* name, uint64_t offset, uint32_t capacity,
               const char* field) {
  int file = openTreeFile(tree, name, O_WRONLY);
  if (file < 0) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't open '%s' to set its interpreter",
            name);
  }
  struct stat status;
  // The end of the field must not pass the file's end. This is written as a subtraction so offset
  // plus capacity can't overflow. For a 1000-byte file and capacity 256, offset 744 passes and 745
  // is refused.
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < capacity ||
      offset > static_cast<uint64_t>(status.st_size) - capacity) {
    refuseTable("names a field outside its file");
  }
  // The whole capacity is written, trailing zeros included, so none of the file's old bytes are
  // left in the field.
  if (!writeWhole(file, field, capacity, offset)) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't set the interpreter of '%s'", name);
  }
  close(file);
}

void fillFromTable(RunTree* tree, const unsigned char* table, size_t size,
                   const char* runDirectory) {
  // Count and loader length are read only after the header is known to be long enough and of this
  // version.
  if (size < morvex::kInterpreterTableHeaderSize ||
      memcmp(table, morvex::kInterpreterTableMagic, sizeof morvex::kInterpreterTableMagic) != 0 ||
      morvex::readLittleEndian32(table + 8) != morvex::kInterpreterTableVersion) {
    refuseTable("is damaged");
  }
  uint32_t count = morvex::readLittleEndian32(table + 12);
  size_t loaderLength = morvex::readLittleEndian16(table + 16);
  // The loader path must be non-empty, within its maximum, inside the mapped table, and free of
  // zero bytes.
  if (loaderLength == 0 || loaderLength > morvex::kMaxLoaderPathLength ||
      loaderLength > size - morvex::kInterpreterTableHeaderSize ||
      memchr(table + morvex::kInterpreterTableHeaderSize, 0, loaderLength) != nullptr) {
    refuseTable("is damaged");
  }
  // The field's text: the run directory, '/', the loader's path, zeros.
  static char field[morvex::kInterpreterFieldSize];
  memset(field, 0, sizeof field);
  size_t directoryLength = strlen(runDirectory);
  // Refuses before copying, so the directory can't run past the static field buffer.
  if (directoryLength > morvex::kMaxPortableRunDirectoryLength) refuseLength(runDirectory);
  memcpy(field, runDirectory, directoryLength);
  field[directoryLength] = '/';
  memcpy(field + directoryLength + 1, table + morvex::kInterpreterTableHeaderSize, loaderLength);

  size_t at = morvex::kInterpreterTableHeaderSize + loaderLength;
  char name[morvex::kNameBufferSize];
  for (uint32_t i = 0; i < count; ++i) {
    // Subtracting is safe because `at` never passes `size`: each advance is checked against what
    // remains first.
    if (size - at < morvex::kInterpreterRecordHeaderSize) refuseTable("is cut short");
    uint64_t offset = morvex::readLittleEndian64(table + at);
    uint32_t capacity = morvex::readLittleEndian32(table + at + 8);
    size_t nameLength = morvex::readLittleEndian16(table + at + 12);
    at += morvex::kInterpreterRecordHeaderSize;
    if (nameLength > size - at) refuseTable("is cut short");
    // Capacity must equal the field size exactly, since the same full-size field buffer is written
    // for every record.
    if (capacity != morvex::kInterpreterFieldSize || nameLength > morvex::kMaxNameLength ||
        memchr(table + at, 0, nameLength) != nullptr ||
        morvex::entryNameProblem(reinterpret_cast<const char*>(table + at), nameLength) !=
            morvex::EntryNameProblem::kNone) {
      refuseTable("is damaged");
    }
    memcpy(name, table + at, nameLength);
    name[nameLength] = '\0';
    at += nameLength;
    fillField(tree, name, offset, capacity, field);
  }
  // Bytes left after the last record also make the table damaged.
  if (at != size) refuseTable("is damaged");
}

}  // namespace

void refuseRunDirectoryTooLongForInterpreters(const char* runDirectory) {
  size_t length = strlen(runDirectory);
  // A relative path is measured as the working directory, '/', and the path. For example,
  // "/home/u" (7) and "run" (3) give 11.
  if (runDirectory[0] != '/') {
    PathBuffer working;
    // When the working directory can't be had, the length can't be judged, and the run is refused.
    if (getcwd(working, sizeof working) == nullptr) refuseLength(runDirectory);
    length += strlen(working) + 1;
  }
  if (length > morvex::kMaxPortableRunDirectoryLength) refuseLength(runDirectory);
}

void fillInterpreterFields(RunTree* tree, const char* runDirectory) {
  int descriptor = openTreeFile(tree, morvex::kInterpreterTableName, O_RDONLY);
  if (descriptor < 0) refuseTable("is missing");
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) > kMaxTableBytes || status.st_size == 0) {
    refuseTable("is damaged");
  }
  size_t size = static_cast<size_t>(status.st_size);
  void* table = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  // The mapping stays valid after the descriptor is closed.
  close(descriptor);
  if (table == MAP_FAILED) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't read the table of interpreter fields");
  }
  fillFromTable(tree, static_cast<const unsigned char*>(table), size, runDirectory);
  munmap(table, size);
  closeEntryParents();
}

void fillInterpreterFieldsAtRealPath(RunTree* tree) {
  static char real[PATH_MAX];
  // The field holds the run directory with every link resolved, not the tree's path as given.
  if (realpath(tree->path, real) == nullptr) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't resolve run directory '%s'",
            tree->path);
  }
  fillInterpreterFields(tree, real);
}
