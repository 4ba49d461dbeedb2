// Little-endian fields of the formats this project reads and writes (the
// payload, the one file's record, ELF on the machines we build for),
// byte by byte, so that neither the host's byte order nor an unaligned
// field can change what is read. Shared by the launcher and the packer.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace morvex {

// The unsigned value of `width` (1 to 8) bytes at `bytes`.
inline constexpr uint64_t readLittleEndian(const unsigned char* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

inline constexpr uint16_t readLittleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(readLittleEndian(bytes, 2));
}
inline constexpr uint32_t readLittleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(readLittleEndian(bytes, 4));
}
inline constexpr uint64_t readLittleEndian64(const unsigned char* bytes) {
  return readLittleEndian(bytes, 8);
}

// Writes the low `width` (1 to 8) bytes of `value` at `bytes`.
inline constexpr void writeLittleEndian(unsigned char* bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

}  // namespace morvex
