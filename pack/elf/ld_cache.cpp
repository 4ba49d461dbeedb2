#include "pack/elf/ld_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "pack/io/file_util.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
// Old layout: the magic (padded to 12 bytes) and the entry count, then
// entries of flags, name and path, each 4 bytes; the strings follow the
// entries, and the offsets count from the first byte after the entries.
constexpr size_t kOldHeaderBytes = 16;
constexpr size_t kOldEntryBytes = 12;
// New layout: the magic, the entry count, the strings' length, a flags
// byte, 3 spare bytes, the extensions' offset and 12 unused bytes; entries
// of flags, name, path, OS version (4 bytes each) and a 64-bit hardware
// capability mask. Its offsets count from the first byte of its header.
constexpr size_t kNewHeaderBytes = 48;
constexpr size_t kNewEntryBytes = 24;
// The new layout after an old one begins on the next 8-byte boundary.
constexpr size_t kNewAlignment = 8;

// The kind of library an entry is: an ELF library of glibc (3 in the low
// byte) for a machine's 64-bit ABI (the next byte: 3 for x86-64, 10 for
// aarch64). A multiarch system's cache lists both machines' libraries.
constexpr uint32_t kFlagsX8664Libc6 = 0x0303;
constexpr uint32_t kFlagsAarch64Libc6 = 0x0a03;
constexpr uint32_t kFlagsTypeMask = 0xffff;

uint32_t flagsOf(Machine machine) {
  return machine == Machine::kAarch64 ? kFlagsAarch64Libc6 : kFlagsX8664Libc6;
}

Error damaged(std::string reason) { return makeError("", "damaged loader cache: " + std::move(reason)); }

uint32_t u32(std::span<const uint8_t> bytes, size_t at) { return readLittleEndian32(bytes.data() + at); }

// The NUL-terminated string at `base + offset`.
Expected<std::string> stringAt(std::span<const uint8_t> bytes, uint64_t base, uint64_t offset) {
  const uint64_t at = base + offset;  // both below 2^33
  if (at >= bytes.size()) {
    return damaged("a string offset (" + std::to_string(offset) + ") lies past the end");
  }
  const auto* start = bytes.data() + at;
  const void* nul = std::memchr(start, 0, bytes.size() - static_cast<size_t>(at));
  if (nul == nullptr) return damaged("a string runs past the end");
  return std::string(reinterpret_cast<const char*>(start),
                     static_cast<size_t>(static_cast<const uint8_t*>(nul) - start));
}

Expected<std::vector<LdCacheEntry>> readEntries(std::span<const uint8_t> bytes, size_t entriesAt,
                                                uint64_t count, size_t entryBytes,
                                                uint64_t stringBase, bool hasHwcap, Machine machine) {
  if (count > (bytes.size() - entriesAt) / entryBytes) {
    return damaged(std::to_string(count) + " entries do not fit in " + std::to_string(bytes.size()) +
                   " bytes");
  }
  std::vector<LdCacheEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = entriesAt + static_cast<size_t>(i) * entryBytes;
    const uint32_t flags = u32(bytes, at);
    if ((flags & kFlagsTypeMask) != flagsOf(machine)) continue;
    if (hasHwcap && readLittleEndian64(bytes.data() + at + 16) != 0) continue;
    auto name = stringAt(bytes, stringBase, u32(bytes, at + 4));
    if (!name) return name.error();
    auto path = stringAt(bytes, stringBase, u32(bytes, at + 8));
    if (!path) return path.error();
    entries.push_back({std::move(*name), std::move(*path)});
  }
  return entries;
}

bool startsWith(std::span<const uint8_t> bytes, size_t at, std::string_view magic) {
  return at <= bytes.size() && magic.size() <= bytes.size() - at &&
         std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

Expected<std::vector<LdCacheEntry>> readNew(std::span<const uint8_t> bytes, size_t at,
                                            Machine machine) {
  if (bytes.size() - at < kNewHeaderBytes) return damaged("the header is cut short");
  const uint64_t count = u32(bytes, at + 20);
  return readEntries(bytes, at + kNewHeaderBytes, count, kNewEntryBytes, at, true, machine);
}

}  // namespace

Expected<std::vector<LdCacheEntry>> parseLdCache(std::span<const uint8_t> bytes, Machine machine) {
  if (startsWith(bytes, 0, kNewMagic)) return readNew(bytes, 0, machine);
  if (!startsWith(bytes, 0, kOldMagic)) return damaged("it begins with neither known magic");
  if (bytes.size() < kOldHeaderBytes) return damaged("the header is cut short");
  const uint64_t count = u32(bytes, 12);
  if (count > (bytes.size() - kOldHeaderBytes) / kOldEntryBytes) {
    return damaged(std::to_string(count) + " entries do not fit in " + std::to_string(bytes.size()) +
                   " bytes");
  }
  const uint64_t entriesEnd = kOldHeaderBytes + count * kOldEntryBytes;
  const uint64_t newAt = (entriesEnd + kNewAlignment - 1) / kNewAlignment * kNewAlignment;
  if (newAt <= bytes.size() && startsWith(bytes, static_cast<size_t>(newAt), kNewMagic)) {
    return readNew(bytes, static_cast<size_t>(newAt), machine);
  }
  return readEntries(bytes, kOldHeaderBytes, count, kOldEntryBytes, entriesEnd, false, machine);
}

Expected<LdCache> LdCache::load(const std::string& path, Machine machine) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return LdCache();
    return systemError(path, "cannot open", errno);
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || static_cast<uint64_t>(st.st_size) > kMaxLdCacheBytes) {
    ::close(fd);
    return makeError(path, regular ? "the loader cache is larger than " +
                                         std::to_string(kMaxLdCacheBytes >> 20) + " MiB"
                                   : "the loader cache is not a regular file");
  }
  auto mapped = MappedFile::map(fd, path);
  ::close(fd);
  if (!mapped) return mapped.error();
  auto entries = parseLdCache(mapped->bytes(), machine);
  if (!entries) return makeError(path, entries.error().reason);
  return LdCache(std::move(*entries));
}

std::optional<std::string> LdCache::find(std::string_view name) const {
  for (const LdCacheEntry& entry : entries_) {
    if (entry.name == name) return entry.path;
  }
  return std::nullopt;
}

}  // namespace morvex::pack
