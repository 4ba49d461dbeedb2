/*
 * Reads the kernel floor from a 64-bit little-endian ELF file's GNU ABI tag note. It walks the
 * program headers and then, in each PT_NOTE segment, the note records in turn, checking every
 * length against the bytes before reading. The first Linux tag found gives the version text.
 */
#include "pack/elf/abi_tag.h"

#include <cstring>

#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr size_t kProgramHeaderBytes = 56;
constexpr uint32_t kNote = 4;         // PT_NOTE
constexpr uint32_t kAbiTag = 1;       // NT_GNU_ABI_TAG
constexpr uint32_t kLinux = 0;        // ELF_NOTE_OS_LINUX
constexpr uint64_t kMaxHeaders = 4096;

// Note names and descriptors are padded to 4 bytes: 5 rounds to 8, 4 stays 4.
uint64_t alignUp4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

}  // namespace

std::optional<std::string> kernelFloorOf(std::span<const uint8_t> file) {
  // Byte 4 is the ELF class (2 is 64-bit) and byte 5 the data encoding (1 is little-endian).
  if (file.size() < kHeaderBytes || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[4] != 2 ||
      file[5] != 1) {
    return std::nullopt;
  }
  const uint64_t phoff = readLittleEndian64(file.data() + 32);
  const uint64_t phentsize = readLittleEndian16(file.data() + 54);
  const uint64_t phnum = readLittleEndian16(file.data() + 56);
  // Capping phnum at 4096 keeps the product from overflowing; the table must then fit between
  // phoff and the file's end.
  if (phentsize != kProgramHeaderBytes || phnum > kMaxHeaders || phoff > file.size() ||
      phnum * kProgramHeaderBytes > file.size() - phoff) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* header = file.data() + phoff + i * kProgramHeaderBytes;
    if (readLittleEndian32(header) != kNote) continue;
    const uint64_t offset = readLittleEndian64(header + 8);
    const uint64_t size = readLittleEndian64(header + 32);
    if (offset > file.size() || size > file.size() - offset) continue;
    std::span<const uint8_t> notes = file.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
    while (notes.size() >= 12) {
      const uint64_t nameSize = readLittleEndian32(notes.data());
      const uint64_t descSize = readLittleEndian32(notes.data() + 4);
      const uint32_t type = readLittleEndian32(notes.data() + 8);
      const uint64_t nameAt = 12;
      const uint64_t descAt = nameAt + alignUp4(nameSize);
      // A record that overruns its segment ends that segment's walk; the next PT_NOTE segment is
      // still tried.
      if (descAt > notes.size() || alignUp4(descSize) > notes.size() - descAt) break;
      // The descriptor's words are OS, major, minor and patch, so 0, 3, 2, 0 gives "3.2".
      if (type == kAbiTag && nameSize == 4 && std::memcmp(notes.data() + nameAt, "GNU", 4) == 0 &&
          descSize >= 16 && readLittleEndian32(notes.data() + descAt) == kLinux) {
        const uint32_t major = readLittleEndian32(notes.data() + descAt + 4);
        const uint32_t minor = readLittleEndian32(notes.data() + descAt + 8);
        const uint32_t patch = readLittleEndian32(notes.data() + descAt + 12);
        std::string text = std::to_string(major) + "." + std::to_string(minor);
        if (patch != 0) text += "." + std::to_string(patch);
        return text;
      }
      notes = notes.subspan(static_cast<size_t>(descAt + alignUp4(descSize)));
    }
  }
  return std::nullopt;
}

}  // namespace morvex::pack
