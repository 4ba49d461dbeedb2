#include "pack/tree/packed_one_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "pack/io/file_util.h"
#include "pack/onefile/run_mode.h"

namespace morvex::pack {

namespace {

// Four bytes read first, so that only ELF files are mapped. O_NONBLOCK:
// a FIFO put where a file was scanned is not waited on.
bool startsAsElf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char magic[4] = {};
  const bool elf = ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                   std::memcmp(magic, "\x7f" "ELF", sizeof magic) == 0;
  ::close(fd);
  return elf;
}

}  // namespace

std::vector<std::string> packedOneFiles(const std::vector<PackItem>& items) {
  std::vector<std::string> found;
  for (const PackItem& item : items) {
    if (item.isLink() || !startsAsElf(item.sourcePath)) continue;
    auto mapped = MappedFile::open(item.sourcePath);
    if (mapped && readLayoutRecord(mapped->bytes())) found.push_back(item.name);
  }
  return found;
}

}  // namespace morvex::pack
