/*
 * Finds and builds the signature block that sits after the extent an ELF file's headers describe.
 * elfExtent computes that extent from the ELF header, the program headers and the section headers.
 * locateSignatureBlock treats any bytes past the extent as a block and checks its footer's magic,
 * length and check value. encodeSignatureBlock writes that same footer, so its output appended at
 * the extent is a block locateSignatureBlock accepts.
 */
#include "pack/sign/signature_block.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "payload/format.h"
#include "payload/little_endian.h"

namespace morvex::pack::sign {

namespace {

// offset + count * size, if it fits and lies within `limit`.
std::optional<uint64_t> tableEnd(uint64_t offset, uint64_t count, uint64_t size, uint64_t limit) {
  // Dividing instead of multiplying keeps count * size from wrapping. For example, offset 64,
  // count 3 and size 56 within a limit of 1000 give 232, and the later subtraction keeps offset +
  // bytes from wrapping too.
  if (count != 0 && size > (limit / count)) return std::nullopt;
  const uint64_t bytes = count * size;
  if (offset > limit || bytes > limit - offset) return std::nullopt;
  return offset + bytes;
}

uint32_t footerCheck(std::span<const uint8_t> text, const uint8_t* length) {
  // The check covers the text followed by the four length bytes, so a changed length fails it too.
  std::vector<uint8_t> covered(text.begin(), text.end());
  covered.insert(covered.end(), length, length + 4);
  return headerCheck(covered.data(), covered.size());
}

std::string bytesAfter(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

std::optional<uint64_t> elfExtent(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  if (size < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }
  const uint8_t* e = bytes.data();
  const uint64_t phoff = readLittleEndian64(e + offsetof(Elf64_Ehdr, e_phoff));
  const uint64_t shoff = readLittleEndian64(e + offsetof(Elf64_Ehdr, e_shoff));
  const uint16_t phentsize = readLittleEndian16(e + offsetof(Elf64_Ehdr, e_phentsize));
  const uint16_t phnum = readLittleEndian16(e + offsetof(Elf64_Ehdr, e_phnum));
  const uint16_t shentsize = readLittleEndian16(e + offsetof(Elf64_Ehdr, e_shentsize));
  const uint16_t shnum = readLittleEndian16(e + offsetof(Elf64_Ehdr, e_shnum));
  // Entries smaller than the structures would let field reads run past an entry. Larger entries
  // are allowed and stepped over by entsize.
  if ((phnum != 0 && phentsize < sizeof(Elf64_Phdr)) ||
      (shnum != 0 && shentsize < sizeof(Elf64_Shdr))) {
    return std::nullopt;
  }
  const auto phEnd = tableEnd(phoff, phnum, phentsize, size);
  const auto shEnd = tableEnd(shoff, shnum, shentsize, size);
  if (!phEnd || !shEnd) return std::nullopt;
  // The ELF header counts, so the extent is at least 64 bytes even with no tables.
  uint64_t extent = std::max<uint64_t>({sizeof(Elf64_Ehdr), *phEnd, *shEnd});
  // Contents beyond the file's end make the extent the farther of the
  // two, so a file cut short is never taken for a signed one.
  const auto reach = [&](uint64_t offset, uint64_t length) -> bool {
    if (length > UINT64_MAX - offset) return false;
    extent = std::max(extent, offset + length);
    return true;
  };
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* ph = e + phoff + uint64_t{i} * phentsize;
    if (!reach(readLittleEndian64(ph + offsetof(Elf64_Phdr, p_offset)),
               readLittleEndian64(ph + offsetof(Elf64_Phdr, p_filesz)))) {
      return std::nullopt;
    }
  }
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* sh = e + shoff + uint64_t{i} * shentsize;
    // NOBITS sections occupy no file bytes, so their size isn't counted.
    if (readLittleEndian32(sh + offsetof(Elf64_Shdr, sh_type)) == SHT_NOBITS) continue;
    if (!reach(readLittleEndian64(sh + offsetof(Elf64_Shdr, sh_offset)),
               readLittleEndian64(sh + offsetof(Elf64_Shdr, sh_size)))) {
      return std::nullopt;
    }
  }
  return extent;
}

Expected<LocatedSignature> locateSignatureBlock(std::span<const uint8_t> bytes) {
  LocatedSignature located;
  located.signedSize = bytes.size();
  const auto extent = elfExtent(bytes);
  // If there is no ELF file, nothing after the extent, or an extent beyond the file's end, the
  // whole file is the signed part and there is no text.
  if (!extent || *extent >= bytes.size()) return located;
  const uint64_t trailing = bytes.size() - *extent;
  const std::span<const uint8_t> block = bytes.subspan(*extent);
  const uint8_t* footer =
      trailing < kSignatureFooterBytes ? nullptr : block.data() + trailing - kSignatureFooterBytes;
  if (footer == nullptr ||
      std::memcmp(footer + 8, kSignatureBlockMagic, sizeof kSignatureBlockMagic) != 0) {
    return makeError("", "damaged: " + bytesAfter(trailing) +
                             " after the end of the one file that are no signature block (one "
                             "cut short, or something appended)");
  }
  const uint32_t length = readLittleEndian32(footer);
  // The length must account for every trailing byte; for example, 300 trailing bytes require a
  // stored length of 284.
  if (length > kMaxSignatureTextBytes || length + kSignatureFooterBytes != trailing) {
    return makeError("",
                     "damaged: its signature block is cut short or changed (it gives its "
                     "signature's size as " +
                         std::to_string(length) + " bytes in a block of " + bytesAfter(trailing) +
                         ")");
  }
  const std::span<const uint8_t> text = block.first(length);
  if (footerCheck(text, footer) != readLittleEndian32(footer + 4)) {
    return makeError("", "damaged: its signature block's check doesn't match its contents");
  }
  // Only an intact block moves signedSize from the file size to the extent.
  located.signedSize = *extent;
  // A view into bytes, valid only while the caller's buffer lives.
  located.text = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
  return located;
}

std::vector<uint8_t> encodeSignatureBlock(std::string_view text) {
  std::vector<uint8_t> block(text.begin(), text.end());
  uint8_t footer[kSignatureFooterBytes];
  // The length is written before the check is computed, because the check covers those four bytes.
  writeLittleEndian(footer, text.size(), 4);
  const auto* textBytes = reinterpret_cast<const uint8_t*>(text.data());
  writeLittleEndian(footer + 4, footerCheck({textBytes, text.size()}, footer), 4);
  std::memcpy(footer + 8, kSignatureBlockMagic, sizeof kSignatureBlockMagic);
  block.insert(block.end(), footer, footer + sizeof footer);
  return block;
}

}  // namespace morvex::pack::sign
