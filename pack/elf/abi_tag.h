// The oldest kernel an ELF file was built for, as its GNU ABI tag note
// (NT_GNU_ABI_TAG, in .note.ABI-tag) says: glibc's libraries carry the
// kernel release their C library was configured for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace morvex::pack {

// "3.2" (or "3.2.1" when the third number is not 0) for a 64-bit
// little-endian ELF file whose PT_NOTE segments hold a GNU ABI tag for
// Linux; nothing otherwise. Every length is checked against the bytes.
std::optional<std::string> kernelFloorOf(std::span<const uint8_t> file);

}  // namespace morvex::pack
