// The ELF section finder on a small hand-assembled ELF64 image and on every
// way its headers can lie about sizes and offsets.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "harness.h"
#include "pack/elf/elf_section.h"
#include "pack/payload/inspect.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// kMax drives the overflow cases: added to a nonzero offset, or multiplied by an entry size, it
// wraps modulo 2^64 and can end up a small number.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Layout of the image:
//   0    ELF header (64 bytes)
//   64   section-name table
//   ..   contents of the decoy section, then of the payload section
//   ..   section headers: null, .shstrtab, .morvex_payloadX, .morvex_payload
struct Image {
  // Section type codes from the ELF standard: program data, a string table, and a section that
  // takes no bytes in the file.
  static constexpr uint32_t kProgbits = 1;
  static constexpr uint32_t kStrtab = 3;
  static constexpr uint32_t kNobits = 8;
  // Section header indexes in table order, with kCount as the number of headers. The decoy comes
  // before the payload, so a finder that stops at the first name starting with ".morvex_payload"
  // picks the wrong section.
  enum Section { kNull = 0, kNames = 1, kDecoy = 2, kPayload = 3, kCount = 4 };

  Bytes bytes;
  // File offset of the section header table, known only once the name table and both sections'
  // contents are placed.
  size_t shoff = 0;
  Bytes payload = bytesOf("payload contents");

  Image() {
    // The explicit length of 44 keeps the embedded NULs, which a plain C-string constructor would
    // stop at. The offsets follow from it: "\0" is at 0, ".shstrtab" (9 bytes) at 1 with its NUL
    // at 10, ".morvex_payloadX" (16) at 11 with its NUL at 27, and ".morvex_payload" (15) at 28
    // with its NUL at 43.
    const std::string names = std::string("\0.shstrtab\0.morvex_payloadX\0.morvex_payload\0", 44);
    const uint32_t nameOff[kCount] = {0, 1, 11, 28};
    bytes.assign(64, 0);
    // e_ident starts with the magic, then class 2 (64-bit), data 1 (little-endian) and version 1;
    // the damage cases overwrite bytes 4 and 5.
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    const size_t namesAt = bytes.size();
    append(bytesOf(names));
    const size_t decoyAt = bytes.size();
    append(bytesOf("decoy"));
    const size_t payloadAt = bytes.size();
    append(payload);
    shoff = bytes.size();
    // Four zeroed 64-byte headers, so header 0 stays the all-zero null section. The sets after
    // this line write e_shoff (offset 40), e_shentsize (58), e_shnum (60) and e_shstrndx (62).
    bytes.resize(shoff + 64 * kCount, 0);
    set(40, 8, shoff);
    set(58, 2, 64);
    set(60, 2, kCount);
    set(62, 2, kNames);
    // Only name, type, offset and size are filled in. Every other header field stays zero,
    // including sh_link, which the extended-index test puts to use.
    section(kNames, nameOff[kNames], kStrtab, namesAt, names.size());
    section(kDecoy, nameOff[kDecoy], kProgbits, decoyAt, 5);
    section(kPayload, nameOff[kPayload], kProgbits, payloadAt, payload.size());
  }

  void append(const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

  // Writes the low byte first, so every multi-byte field is little-endian, matching byte 5 of
  // e_ident.
  void set(size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  uint64_t get(size_t offset, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes[offset + i]} << (8 * i);
    return v;
  }

  // Headers follow each other with no gap, 64 bytes apart, the same value written as e_shentsize.
  size_t header(size_t index) const { return shoff + 64 * index; }
  void section(size_t index, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
    set(header(index) + 0, 4, name);
    set(header(index) + 4, 4, type);
    set(header(index) + 24, 8, offset);
    set(header(index) + 32, 8, size);
  }
  // Field offsets within a section header.
  static constexpr size_t kName = 0, kType = 4, kOffset = 24, kSize = 32, kLink = 40;
  // sh_name, sh_type and sh_link are 4-byte words in an ELF64 section header; sh_offset and
  // sh_size are 8 bytes wide.
  void setField(size_t index, size_t field, uint64_t value) {
    set(header(index) + field, field == kName || field == kType || field == kLink ? 4 : 8, value);
  }
  // Reads 8 bytes whatever the field, so it serves only sh_offset and sh_size.
  uint64_t field(size_t index, size_t field) const { return get(header(index) + field, 8); }
};

// Returns only whether and why it failed: the span would point into the
// guarded copy, which is gone by then.
struct Outcome {
  bool ok;
  std::string reason;
};

Outcome tryFindPayload(const Bytes& bytes) {
  // The finder reads the guarded copy, not the caller's vector, and the reason string is copied
  // out before `guarded` is destroyed.
  const GuardedBytes guarded(bytes);
  auto found = findElfSection(guarded.span(), ".morvex_payload");
  return found.ok() ? Outcome{true, ""} : Outcome{false, found.error().reason};
}

// The span points into `bytes`, so the caller must keep them alive while it uses the result.
Expected<std::span<const uint8_t>> findPayload(const Bytes& bytes) {
  return findElfSection(bytes, ".morvex_payload");
}

TEST(ElfSection, FindsThePayloadSectionNotTheDecoy) {
  const Image image;
  auto found = findPayload(image.bytes);
  ASSERT_TRUE(found.ok()) << found.error().reason;
  EXPECT_EQ(Bytes(found->begin(), found->end()), image.payload);

  // Looking up the decoy's name also checks that the full-length name matches, not only that it
  // starts the same way.
  auto decoy = findElfSection(image.bytes, ".morvex_payloadX");
  ASSERT_TRUE(decoy.ok()) << decoy.error().reason;
  EXPECT_EQ(Bytes(decoy->begin(), decoy->end()), bytesOf("decoy"));
}

// Past 0xff00 sections the count and the name-table index move to section 0.
TEST(ElfSection, FollowsTheExtendedCountAndIndex) {
  Image image;
  // e_shnum 0 means the real count is in section 0's sh_size, here 4.
  image.set(60, 2, 0);
  image.setField(Image::kNull, Image::kSize, Image::kCount);
  // e_shstrndx 0xffff sends the name-table index to section 0's sh_link, here 1.
  image.set(62, 2, 0xffff);
  image.setField(Image::kNull, Image::kLink, Image::kNames);
  auto found = findPayload(image.bytes);
  ASSERT_TRUE(found.ok()) << found.error().reason;
  EXPECT_EQ(Bytes(found->begin(), found->end()), image.payload);
}

TEST(ElfSection, EveryTruncationIsAnError) {
  const Image image;
  // Cuts run from 0 bytes up to one byte short. The headers sit at the end, so every cut takes
  // away at least part of the last header.
  for (size_t cut = 0; cut < image.bytes.size(); ++cut) {
    const Bytes prefix(image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(tryFindPayload(prefix).ok) << "cut at " << cut;
  }
}

struct Damage {
  // The label becomes the test name. reasonHas only has to occur somewhere in the reason.
  const char* label;
  std::function<void(Image&)> apply;
  const char* reasonHas;
};

// Makes gtest print the label instead of the struct's raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

class ElfSectionDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(ElfSectionDamaged, IsRejectedWithAReason) {
  Image image;
  GetParam().apply(image);
  const Outcome found = tryFindPayload(image.bytes);
  ASSERT_FALSE(found.ok) << "accepted";
  EXPECT_NE(found.reason.find(GetParam().reasonHas), std::string::npos) << found.reason;
}

// Worked sizes: the image ends right after its four 64-byte headers, so moving e_shoff to size-64
// leaves room for one header, not four. kMax-63 plus 64 wraps to 0. An entry size of 65 needs 4*65
// = 260 bytes where 256 are left. 0xfeff is below 0xff00, so it is taken as a plain count. Index 4
// equals the count. 0xff00 is the first reserved index.
const Damage kDamages[] = {
    {"class32", [](Image& i) { i.bytes[4] = 1; }, "64-bit"},
    {"big_endian", [](Image& i) { i.bytes[5] = 2; }, "little-endian"},
    {"no_section_table", [](Image& i) { i.set(40, 8, 0); }, "no section header table"},
    {"table_past_end", [](Image& i) { i.set(40, 8, i.bytes.size() - 64); }, "past the end"},
    {"table_offset_max", [](Image& i) { i.set(40, 8, kMax); }, "past the end"},
    {"table_offset_wraps", [](Image& i) { i.set(40, 8, kMax - 63); }, "past the end"},
    {"entry_size_small", [](Image& i) { i.set(58, 2, 63); }, "too small"},
    {"entry_size_large", [](Image& i) { i.set(58, 2, 65); }, "past the end"},
    {"count_too_large", [](Image& i) { i.set(60, 2, 0xfeff); }, "past the end"},
    {"name_index_beyond_count", [](Image& i) { i.set(62, 2, Image::kCount); }, "out of range"},
    {"name_index_reserved", [](Image& i) { i.set(62, 2, 0xff00); }, "reserved"},
    {"extended_count_huge",
     [](Image& i) {
       i.set(60, 2, 0);
       // (2^59-1)*64 wraps to 2^64-64, and adding e_shoff then wraps to e_shoff-64. Unchecked
       // arithmetic would therefore see the table ending inside the file.
       i.setField(Image::kNull, Image::kSize, kMax / 32);
     },
     "past the end"},
    {"extended_index_beyond_count",
     [](Image& i) {
       i.set(62, 2, 0xffff);
       // 77 is well past the 4 headers.
       i.setField(Image::kNull, Image::kLink, 77);
     },
     "out of range"},
    {"names_offset_past_end",
     [](Image& i) { i.setField(Image::kNames, Image::kOffset, i.bytes.size() + 1); },
     "past the end"},
    {"names_size_max", [](Image& i) { i.setField(Image::kNames, Image::kSize, kMax); },
     "past the end"},
    {"names_no_bits", [](Image& i) { i.setField(Image::kNames, Image::kType, Image::kNobits); },
     "no contents"},
    {"payload_offset_past_end",
     [](Image& i) { i.setField(Image::kPayload, Image::kOffset, i.bytes.size() + 1); },
     "past the end"},
    {"payload_size_one_past_end",
     [](Image& i) {
       // The payload section ends exactly one byte past the last byte of the file.
       i.setField(Image::kPayload, Image::kSize,
                  i.bytes.size() - i.field(Image::kPayload, Image::kOffset) + 1);
     },
     "past the end"},
    {"payload_offset_plus_size_wraps",
     [](Image& i) {
       i.setField(Image::kPayload, Image::kOffset, 64);
       // 64 + (kMax-32) wraps to 31, which is below the file size, so only an overflow-aware check
       // refuses it.
       i.setField(Image::kPayload, Image::kSize, kMax - 32);
     },
     "past the end"},
    {"payload_no_bits", [](Image& i) { i.setField(Image::kPayload, Image::kType, Image::kNobits); },
     "no contents"},
    {"payload_name_outside_table",
     [](Image& i) { i.setField(Image::kPayload, Image::kName, 1000000); }, "no .morvex_payload"},
    // The last name loses its terminator when the table is cut by a byte;
    // an unterminated name must not match, nor be read past the table.
    {"payload_name_unterminated",
     [](Image& i) {
       // 44 becomes 43, so the table loses the NUL after ".morvex_payload". The other cases in
       // this list: a name offset of 1000000 falls outside the 44-byte table, and offset 1 names
       // the section ".shstrtab".
       i.setField(Image::kNames, Image::kSize, i.field(Image::kNames, Image::kSize) - 1);
     },
     "no .morvex_payload"},
    {"no_payload_section", [](Image& i) { i.setField(Image::kPayload, Image::kName, 1); },
     "no .morvex_payload"},
};

// gtest accepts only letters, digits and '_' in a test name, so each label must be unique and use
// only those.
INSTANTIATE_TEST_SUITE_P(Cases, ElfSectionDamaged, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ElfSection, RecognisesOnlyTheElfMagic) {
  // The literal is split because "\x7fELF" would read E and F as more hex digits of the escape.
  EXPECT_TRUE(
      looksLikeElf(bytesOf("\x7f"
                           "ELF")));
  EXPECT_FALSE(
      looksLikeElf(bytesOf("\x7f"
                           "EL")));
  EXPECT_FALSE(
      looksLikeElf(bytesOf("\x7f"
                           "ELG....")));
  // "KAX" is what a bare payload starts with, and it must not pass as ELF.
  EXPECT_FALSE(looksLikeElf(bytesOf("KAX")));
}

// inspectBytes routes by magic: a payload is read as is, an ELF file
// through its section, and an error inside the section says where it is.
TEST(ElfSection, InspectReadsAPayloadInsideAnElfImage) {
  // The explicit length keeps the NUL inside "m\0\x01".
  const Bytes payload = concat({bytesOf("KAX"), bytesOf(std::string("m\0\x01", 3)), u64le(1),
                                bytesOf("!"), Bytes{0}, u64le(3 + 12 + 1)});
  Image image;
  // Point the payload section at a copy of the payload appended after the headers.
  const size_t at = image.bytes.size();
  image.append(payload);
  // The old payload bytes stay in the file, but the section now covers the appended copy.
  image.setField(Image::kPayload, Image::kOffset, at);
  image.setField(Image::kPayload, Image::kSize, payload.size());

  auto index = inspectBytes(image.bytes);
  ASSERT_TRUE(index.ok()) << index.error().reason;
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].name, "m");

  auto direct = inspectBytes(payload);
  ASSERT_TRUE(direct.ok()) << direct.error().reason;
  EXPECT_EQ(direct->entries.size(), 1u);

  // One byte short, the section holds a payload whose own content check fails, and the error is
  // put down to the one file.
  image.setField(Image::kPayload, Image::kSize, payload.size() - 1);
  auto cut = inspectBytes(image.bytes);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().reason.find("payload of the one file"), std::string::npos)
      << cut.error().reason;

  // A payload section that claims more than the file holds is named as the
  // one file's payload, not by the section's name.
  image.setField(Image::kPayload, Image::kSize, image.bytes.size());
  // `at` is greater than zero, so a size equal to the whole file always runs past its end.
  auto past = inspectBytes(image.bytes);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().reason,
            "damaged one file: its payload runs past the end of the file (truncated)");
  // Asked for by name alone, the section is named.
  auto named = findElfSection(image.bytes, ".morvex_payload");
  // findElfSection refuses this case too, but its message names the section and not the one file.
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(
      named.error().reason,
      "malformed ELF file: section .morvex_payload runs past the end of the file (truncated)");
}

}  // namespace
}  // namespace morvex::pack::test
