/*
 * Finds a named section in an ELF64 little-endian image held in memory, and the GNU build id note
 * within a note section's contents. SectionTable::locate checks the file header, resolves the real
 * section count and name-table index, and confirms that the whole header table and the name table
 * lie inside the bytes. lookUpElfSection then walks the headers in index order, matching names
 * through that table, and returns the first match's contents as a span into the caller's bytes.
 * Each offset is range-checked before it is read, so damaged input yields an error.
 */
#include "pack/elf/elf_section.h"

#include <cstring>
#include <optional>
#include <string>

#include "pack/elf/elf_format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// The byte range [offset, offset + size) if it lies within `bytes`.
std::optional<std::span<const uint8_t>> range(std::span<const uint8_t> bytes, uint64_t offset,
                                              uint64_t size) {
  // The size is compared with what remains after the offset rather than with offset + size, so a
  // huge size cannot wrap the sum: with 100 bytes, offset 90 and size 20, 20 > 10 is rejected.
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
}

// The subject is left empty for the caller to supply; every structural fault gets the same prefix.
Error elfError(std::string reason) {
  return makeError("", "malformed ELF file: " + std::move(reason));
}

class SectionTable {
 public:
  static Expected<SectionTable> locate(std::span<const uint8_t> bytes) {
    if (bytes.size() < elf::kHeaderBytes) return elfError("truncated file header");
    const elf::FileHeader file = elf::readFileHeader(bytes);
    // This error lacks the "malformed" prefix, since the file may be well-formed ELF of another
    // class or byte order.
    if (file.elfClass != elf::kClass64 || file.encoding != elf::kLittleEndian) {
      return makeError("", "not a 64-bit little-endian ELF file");
    }
    const uint64_t shoff = file.sectionHeaderOffset;
    const uint64_t entsize = file.sectionHeaderSize;
    uint64_t count = file.sectionHeaderCount;
    uint64_t strndx = file.sectionNamesIndex;
    // An offset of 0 means the file has no section header table, and an entsize smaller than one
    // header would let the fields read overlap the next entry; a larger entsize is accepted and
    // stepped over.
    if (shoff == 0) return elfError("no section header table");
    if (entsize < elf::kSectionHeaderBytes) return elfError("section headers are too small");

    SectionTable table(bytes, shoff, entsize);
    // With many sections the real count and string-table index live in
    // section 0, so read that before trusting either field.
    if (count == 0 || strndx == elf::kSectionIndexEscape) {
      // A count of 1 lets section 0 be read before the real count is known; header() range-checks
      // that one entry itself.
      auto first = table.header(0, 1);
      if (!first) return first.error();
      // When the header fields overflow, the ELF standard keeps the section count in section 0's
      // sh_size and the name-table index in its sh_link.
      if (count == 0) count = first->size;
      if (strndx == elf::kSectionIndexEscape) strndx = first->link;
    } else if (strndx >= elf::kSectionReserveStart) {
      return elfError("reserved section-name table index");
    }
    uint64_t tableBytes = 0;
    // A count and entsize whose product wraps would pass the range check with a small number, so
    // the overflow is refused first; once it passes, header() cannot wrap for any index below
    // count.
    if (__builtin_mul_overflow(count, entsize, &tableBytes) || !range(bytes, shoff, tableBytes)) {
      return elfError("section header table runs past the end of the file");
    }
    // count_ is set only after the whole table is known to fit, since callers use it as their loop
    // bound.
    table.count_ = count;
    if (strndx >= count) return elfError("section-name table index out of range");
    auto names = table.header(strndx, count);
    if (!names) return names.error();
    // A NOBITS section has no bytes in the file, so its offset would point at unrelated data.
    if (names->type == elf::kSectionNoBits) return elfError("section-name table has no contents");
    auto nameBytes = range(bytes, names->offset, names->size);
    if (!nameBytes) return elfError("section-name table runs past the end of the file");
    table.names_ = *nameBytes;
    return table;
  }

  uint64_t count() const { return count_; }

  // The count is a parameter rather than count_ so that locate can read entries before count_ is
  // set.
  Expected<elf::SectionHeader> header(uint64_t index, uint64_t count) const {
    if (index >= count) return elfError("section index out of range");
    // index < count and count * entsize was checked (or count is 1).
    uint64_t at = 0;
    if (__builtin_mul_overflow(index, entsize_, &at) || __builtin_add_overflow(at, shoff_, &at)) {
      return elfError("section header offset overflows");
    }
    auto entry = range(bytes_, at, elf::kSectionHeaderBytes);
    if (!entry) return elfError("section header runs past the end of the file");
    return elf::readSectionHeader(*entry);
  }

  // An offset outside the table or an unterminated name gives nullopt, which never equals a
  // searched-for name.
  std::optional<std::string_view> name(uint32_t offset) const {
    return sectionNameAt(names_, offset);
  }

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  SectionTable(std::span<const uint8_t> bytes, uint64_t shoff, uint64_t entsize)
      : bytes_(bytes), shoff_(shoff), entsize_(entsize) {}

  std::span<const uint8_t> bytes_;
  uint64_t shoff_;
  uint64_t entsize_;
  uint64_t count_ = 0;
  std::span<const uint8_t> names_;
};

}  // namespace

bool looksLikeElf(std::span<const uint8_t> bytes) { return elf::hasMagic(bytes); }

// An offset at the very end is rejected as well, since no terminator can follow it. With names
// "\0.text\0", offset 1 gives ".text".
std::optional<std::string_view> sectionNameAt(std::span<const uint8_t> names, uint32_t offset) {
  if (offset >= names.size()) return std::nullopt;
  const auto* start = names.data() + offset;
  const void* nul = std::memchr(start, 0, names.size() - offset);
  if (nul == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(start),
                          static_cast<size_t>(static_cast<const uint8_t*>(nul) - start));
}

Expected<std::optional<std::span<const uint8_t>>> lookUpElfSection(std::span<const uint8_t> bytes,
                                                                   std::string_view name,
                                                                   std::string_view shownAs) {
  // The magic is checked first so that a non-ELF input gets its own message.
  if (!looksLikeElf(bytes)) return makeError("", "not an ELF file");
  auto table = SectionTable::locate(bytes);
  if (!table) return table.error();
  for (uint64_t i = 0; i < table->count(); ++i) {
    auto header = table->header(i, table->count());
    if (!header) return header.error();
    // Sections whose names cannot be read are skipped, not reported.
    if (table->name(header->name) != name) continue;
    const auto contentsError = [&](const char* what) {
      if (shownAs.empty()) return elfError("section " + std::string(name) + " " + what);
      return makeError("", "damaged one file: its " + std::string(shownAs) + " " + what);
    };
    if (header->type == elf::kSectionNoBits) return contentsError("has no contents in the file");
    auto contents = range(table->bytes(), header->offset, header->size);
    if (!contents) return contentsError("runs past the end of the file (truncated)");
    return std::optional(*contents);
  }
  // An absent section is a success holding an empty optional, distinct from an error.
  return std::optional<std::span<const uint8_t>>();
}

Expected<std::span<const uint8_t>> findElfSection(std::span<const uint8_t> bytes,
                                                  std::string_view name) {
  auto section = lookUpElfSection(bytes, name);
  if (!section) return section.error();
  if (!*section) return makeError("", "ELF file has no " + std::string(name) + " section");
  return **section;
}

std::optional<size_t> gnuBuildIdDescriptor(std::span<const uint8_t> notes, size_t size) {
  // Rounds up to a multiple of 4: 5 becomes 8, 4 stays 4.
  const auto padded = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
  uint64_t at = 0;
  // Elf64_Nhdr: namesz@0 descsz@4 type@8, then the name and the descriptor,
  // each padded to 4 bytes.
  while (at + elf::kNoteHeaderBytes <= notes.size()) {
    const uint64_t nameSize = readLittleEndian32(notes.data() + at);
    const uint64_t descSize = readLittleEndian32(notes.data() + at + 4);
    const uint64_t type = readLittleEndian32(notes.data() + at + 8);
    const uint64_t nameEnd = at + elf::kNoteHeaderBytes + padded(nameSize);
    // A note whose name or descriptor runs past the end ends the search, since no later note can
    // be found without its sizes.
    if (nameEnd > notes.size() || descSize > notes.size() - nameEnd) return std::nullopt;
    // A build id of another length is passed over and the walk goes on; the name's four bytes are
    // compared as one little-endian word.
    if (type == elf::kNoteGnuBuildId && nameSize == 4 && descSize == size &&
        readLittleEndian32(notes.data() + at + elf::kNoteHeaderBytes) == elf::kGnuName) {
      // The result is relative to `notes`, not to the file; the caller adds the section's offset.
      return static_cast<size_t>(nameEnd);
    }
    at = nameEnd + padded(descSize);
  }
  return std::nullopt;
}

}  // namespace morvex::pack
