// Loader caches made by hand, in either layout ldconfig writes, for the
// tests of the packer's reader and of the library search.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::pack::test {

using morvex::test::Bytes;

constexpr uint32_t kX8664 = 0x0303;  // an ELF library of glibc for 64-bit x86-64

// The new layout's string offsets count from its header, the old one's from
// the end of its entries.
struct CacheEntry {
  uint32_t flags;
  std::string name;
  std::string path;
  uint64_t hwcap = 0;
};

inline void put32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void put64(Bytes& out, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The new layout, its string offsets counted from its header at `base`.
inline Bytes newLayout(const std::vector<CacheEntry>& entries) {
  Bytes out(48 + 24 * entries.size(), 0);
  std::memcpy(out.data(), "glibc-ld.so.cache1.1", 20);
  put32(out, 20, static_cast<uint32_t>(entries.size()));
  std::string strings;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 48 + 24 * i;
    put32(out, at, entries[i].flags);
    put32(out, at + 4, static_cast<uint32_t>(out.size() + strings.size()));
    strings += entries[i].name + '\0';
    put32(out, at + 8, static_cast<uint32_t>(out.size() + strings.size()));
    strings += entries[i].path + '\0';
    put64(out, at + 16, entries[i].hwcap);
  }
  put32(out, 24, static_cast<uint32_t>(strings.size()));
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

// The old layout: offsets counted from the end of its entries.
inline Bytes oldLayout(const std::vector<CacheEntry>& entries) {
  Bytes out(16 + 12 * entries.size(), 0);
  std::memcpy(out.data(), "ld.so-1.7.0", 11);
  put32(out, 12, static_cast<uint32_t>(entries.size()));
  std::string strings;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 16 + 12 * i;
    put32(out, at, entries[i].flags);
    put32(out, at + 4, static_cast<uint32_t>(strings.size()));
    strings += entries[i].name + '\0';
    put32(out, at + 8, static_cast<uint32_t>(strings.size()));
    strings += entries[i].path + '\0';
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

}  // namespace morvex::pack::test
