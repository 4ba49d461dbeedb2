// The dynamic loader's cache of library names (/etc/ld.so.cache), read by
// the packer itself: the libraries the loader finds there for a 64-bit
// glibc program of one machine (x86-64 or aarch64), by name. Both layouts ldconfig writes are read: the
// old one ("ld.so-1.7.0"), alone or followed by the new one, and the new one
// ("glibc-ld.so.cache1.1") alone. Where both are there the new one is used,
// as the loader uses it.
//
// Entries for a CPU level of their own (a glibc-hwcaps subdirectory, or a
// legacy hardware-capability bit) are passed over: a one file is packed for
// any processor of its machine, so only the baseline copy of a library is
// taken.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/elf/machine.h"
#include "pack/io/result.h"

namespace morvex::pack {

struct LdCacheEntry {
  std::string name;  // the name a DT_NEEDED asks for: "libzstd.so.1"
  std::string path;  // where the loader opens it
};

// A cache past this size is taken as damaged rather than read.
inline constexpr uint64_t kMaxLdCacheBytes = 64u << 20;

// The glibc entries for `machine` of a cache, in the order they are listed
// (the loader's order of preference among entries of one name). Errors
// carry no subject and say what is damaged.
Expected<std::vector<LdCacheEntry>> parseLdCache(std::span<const uint8_t> bytes,
                                                 Machine machine = Machine::kX86_64);

class LdCache {
 public:
  LdCache() = default;
  explicit LdCache(std::vector<LdCacheEntry> entries) : entries_(std::move(entries)) {}

  // Reads `path`; a cache that is not there is an empty one, as it is for
  // the loader. Errors name the path.
  static Expected<LdCache> load(const std::string& path, Machine machine = Machine::kX86_64);

  // The first entry's path for `name`.
  std::optional<std::string> find(std::string_view name) const;

 private:
  std::vector<LdCacheEntry> entries_;
};

}  // namespace morvex::pack
