// Reads a payload from memory without trusting a single byte of it. This is
// what `list` runs on whatever file it is given, so it must answer every
// input with either an index or an error, never by reading out of bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pack/io/result.h"

namespace morvex::pack {

struct PayloadEntry {
  std::string name;
  uint8_t flags = 0;
  std::string linkTarget;      // link entries only
  uint64_t size = 0;           // file entries only
  uint64_t contentOffset = 0;  // file entries: where the contents start

  bool isLink() const;
  bool isExecutable() const;
};

struct PayloadIndex {
  std::vector<PayloadEntry> entries;
  // The value of the trailing length field: magic through end marker.
  uint64_t length = 0;
};

// The whole span must be exactly one payload: magic, entries, end marker,
// length field, nothing after. Errors carry no subject; the caller knows
// which file the bytes came from.
Expected<PayloadIndex> parsePayload(std::span<const uint8_t> bytes);

}  // namespace morvex::pack
