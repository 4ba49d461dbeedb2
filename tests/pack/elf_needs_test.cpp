// The reader of what an ELF file needs, on hand-made files and every way
// their headers can lie, through memory and through a file alike; and on
// the system's own files against readelf's view of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <functional>
#include <limits>
#include <random>

#include "elf_fixture.h"
#include "harness.h"
#include "pack/elf/elf_needs.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// Used to push offsets, sizes and counts to values where adding to them overflows.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// What a read gave, copied out of the source's bytes.
struct Outcome {
  // The defaulted comparison covers every field, so the two sources must agree on the error text
  // as well as on failing.
  bool ok = false;
  std::string reason;
  std::optional<std::string> foreign;
  std::vector<std::string> libraries;
  std::optional<std::string> glibc;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.ok) return os << "error: " << o.reason;
  os << "foreign=" << o.foreign.value_or("-") << " glibc=" << o.glibc.value_or("-") << " libs=";
  for (const auto& l : o.libraries) os << l << ",";
  return os;
}

// On failure only the reason is kept, so two failed Outcomes are equal exactly when their reasons
// are.
Outcome outcomeOf(const Expected<ElfNeeds>& needs) {
  Outcome o;
  o.ok = needs.ok();
  if (!o.ok) {
    o.reason = needs.error().reason;
    return o;
  }
  o.foreign = needs->foreignMachine;
  o.libraries = needs->libraries;
  // Only the version text is kept, which is what readelf's view can be compared against.
  if (needs->glibc) o.glibc = needs->glibc->text;
  return o;
}

// Read from a copy that ends where an inaccessible page begins, so a read
// past the end crashes instead of passing unseen.
Outcome readInMemory(const Bytes& bytes) {
  const GuardedBytes guarded(bytes);
  MemoryElfSource source(guarded.span());
  return outcomeOf(readElfNeeds(source));
}

// A file in memory (memfd), read through pread.
class MemoryFile {
 public:
  // MFD_CLOEXEC keeps the descriptor out of child processes. A failed create or a short write is
  // reported, but the object is still built, and the destructor closes whatever descriptor it got.
  explicit MemoryFile(const Bytes& bytes) : fd_(::memfd_create("elf", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Outcome readThroughFile(const Bytes& bytes) {
  const MemoryFile file(bytes);
  // The size is passed in rather than measured from the descriptor.
  FileElfSource source(file.fd(), bytes.size());
  return outcomeOf(readElfNeeds(source));
}

// Both ways of reading must agree on every input.
Outcome readBothWays(const Bytes& bytes) {
  // A mismatch is a non-fatal failure. The memory outcome is returned so that each caller still
  // checks its own expectation.
  const Outcome memory = readInMemory(bytes);
  EXPECT_EQ(memory, readThroughFile(bytes));
  return memory;
}

// The versions are out of order and include GLIBC_PRIVATE. 2.34 comes out only if the parts
// compare as numbers, since compared as text 2.9 would be the highest.
ElfSpec libraryNeedingGlibc() {
  ElfSpec spec;
  spec.needed = {"libssl.so.3", "libc.so.6"};
  spec.runpath = "$ORIGIN/../lib";
  spec.versionNeeds = {{"libssl.so.3", {"OPENSSL_3.0.0"}},
                       {"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.9", "GLIBC_PRIVATE"}}};
  return spec;
}

TEST(ElfNeeds, ReadsLibrariesAndTheHighestGlibcVersion) {
  const Outcome read = readBothWays(makeElf(libraryNeedingGlibc()).bytes);
  ASSERT_TRUE(read.ok) << read.reason;
  EXPECT_EQ(read.foreign, std::nullopt);
  EXPECT_EQ(read.libraries, (std::vector<std::string>{"libssl.so.3", "libc.so.6"}));
  EXPECT_EQ(read.glibc, "2.34");
}

// Whatever the kind of file, only what the loader would use counts.
struct ShapeCase {
  const char* label;
  ElfSpec spec;
  Outcome expected;
};

// Gives gtest the label instead of a byte dump of the spec.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.label; }

class ElfNeedsShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ElfNeedsShapes, SayWhatTheLoaderWouldNeed) {
  EXPECT_EQ(readBothWays(makeElf(GetParam().spec).bytes), GetParam().expected);
}

// Each case changes only the fields it is about in the full library spec.
ElfSpec with(std::function<void(ElfSpec&)> change) {
  ElfSpec spec = libraryNeedingGlibc();
  change(spec);
  return spec;
}

// Expected outcomes list ok, reason, foreign machine, libraries and glibc in that order. Every
// foreign machine comes with no libraries and no glibc, even though the spec lists both.
const ShapeCase kShapes[] = {
    {"static_executable",
     with([](ElfSpec& s) {
       // ET_EXEC without PT_DYNAMIC.
       s.type = 2;
       s.dynamic = false;
     }),
     {true, "", std::nullopt, {}, std::nullopt}},
    // A static position-independent executable has a dynamic section for
    // its own relocations and needs nothing.
    {"static_pie", ElfSpec{}, {true, "", std::nullopt, {}, std::nullopt}},
    {"object_file_is_never_loaded",
     with([](ElfSpec& s) { s.type = 1; }),
     {true, "", std::nullopt, {}, std::nullopt}},
    {"core_dump", with([](ElfSpec& s) { s.type = 4; }), {true, "", std::nullopt, {}, std::nullopt}},
    {"executable",
     with([](ElfSpec& s) { s.type = 2; }),
     {true, "", std::nullopt, {"libssl.so.3", "libc.so.6"}, "2.34"}},
    {"libraries_without_versions",
     with([](ElfSpec& s) { s.versionNeeds.clear(); }),
     {true, "", std::nullopt, {"libssl.so.3", "libc.so.6"}, std::nullopt}},
    {"versions_without_libraries",
     with([](ElfSpec& s) { s.needed.clear(); }),
     {true, "", std::nullopt, {}, "2.34"}},
    {"version_records_ended_by_their_chain_alone",
     with([](ElfSpec& s) { s.versionNeedCount = false; }),
     {true, "", std::nullopt, {"libssl.so.3", "libc.so.6"}, "2.34"}},
    {"only_glibc_private",
     with([](ElfSpec& s) {
       // Only the private version is required, so no glibc number is reported, while the libraries
       // still are.
       s.versionNeeds = {{"libc.so.6", {"GLIBC_PRIVATE"}}};
     }),
     {true, "", std::nullopt, {"libssl.so.3", "libc.so.6"}, std::nullopt}},
    {"aarch64", with([](ElfSpec& s) { s.machine = 183; }), {true, "", "AArch64", {}, std::nullopt}},
    {"i386",
     with([](ElfSpec& s) {
       // ELFCLASS32 with the i386 machine. The x32 case keeps machine 62 and changes only the
       // class.
       s.elfClass = 1;
       s.machine = 3;
     }),
     {true, "", "i386", {}, std::nullopt}},
    {"x32",
     with([](ElfSpec& s) { s.elfClass = 1; }),
     {true, "", "x32 (32-bit x86-64)", {}, std::nullopt}},
    {"big_endian_powerpc64",
     with([](ElfSpec& s) {
       // makeElf writes only the machine big-endian, so the expected name shows that the machine
       // is read in the file's own byte order.
       s.encoding = 2;
       s.machine = 21;
     }),
     {true, "", "PowerPC64", {}, std::nullopt}},
    {"unnamed_machine",
     with([](ElfSpec& s) { s.machine = 4242; }),
     {true, "", "machine 4242", {}, std::nullopt}},
};

// Labels become test names, so each must be a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Cases, ElfNeedsShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.label); });

struct VersionCase {
  const char* name;
  const char* text;  // nullptr: no glibc version
};

TEST(GlibcVersion, IsReadOnlyFromGlibcNumbers) {
  // Only GLIBC_ followed by dot-separated decimal parts is read. A single number, an empty part,
  // letters, another prefix, lower case and a ten-digit part are each rejected.
  const VersionCase cases[] = {
      {"GLIBC_2.34", "2.34"},         {"GLIBC_2.2.5", "2.2.5"},
      {"GLIBC_10.0", "10.0"},         {"GLIBC_2", nullptr},
      {"GLIBC_PRIVATE", nullptr},     {"GLIBC_2.", nullptr},
      {"GLIBC_.2", nullptr},          {"GLIBC_2..3", nullptr},
      {"GLIBC_2.3a", nullptr},        {"GLIBCXX_3.4", nullptr},
      {"glibc_2.34", nullptr},        {"GLIBC_2.1234567890", nullptr},
      {"GLIBC_ABI_DT_RELR", nullptr}, {"", nullptr},
  };
  for (const VersionCase& c : cases) {
    const auto version = glibcVersionOf(c.name);
    if (c.text == nullptr) {
      EXPECT_FALSE(version.has_value()) << c.name;
    } else {
      ASSERT_TRUE(version.has_value()) << c.name;
      EXPECT_EQ(version->text, c.text);
    }
  }
}

TEST(GlibcVersion, ComparesPartsAsNumbers) {
  // Each is lower than the next.
  const char* ascending[] = {"GLIBC_2.2",  "GLIBC_2.2.5", "GLIBC_2.3",   "GLIBC_2.9",
                             "GLIBC_2.10", "GLIBC_2.34",  "GLIBC_2.100", "GLIBC_3.0"};
  // Each adjacent pair is checked both ways, so < must be strict. 2.2 before 2.2.5 means a version
  // that is a prefix of another is lower, and 2.9 before 2.10 means the parts compare as numbers.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto low = glibcVersionOf(ascending[i]);
    const auto high = glibcVersionOf(ascending[i + 1]);
    ASSERT_TRUE(low && high);
    EXPECT_TRUE(*low < *high) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(*high < *low) << ascending[i + 1] << " < " << ascending[i];
  }
}

// ---- Damage ----------------------------------------------------------------

// The dynamic section comes last, so no prefix of a dynamic file is whole.
TEST(ElfNeeds, EveryTruncationIsAnError) {
  const Bytes bytes = makeElf(libraryNeedingGlibc()).bytes;
  // Cuts from 0 up to one byte short of the whole file, each read both ways.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const Outcome read = readBothWays(prefix);
    EXPECT_FALSE(read.ok) << "cut at " << cut << ": " << read;
  }
}

// reasonHas is a substring that the error text must contain.
struct Damage {
  const char* label;
  std::function<void(ElfImage&)> apply;
  const char* reasonHas;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

class ElfNeedsDamaged : public ::testing::TestWithParam<Damage> {};

TEST_P(ElfNeedsDamaged, IsAnErrorThatSaysWhat) {
  // Each case starts from a fresh, valid image.
  ElfImage image = makeElf(libraryNeedingGlibc());
  GetParam().apply(image);
  const Outcome read = readBothWays(image.bytes);
  ASSERT_FALSE(read.ok) << "accepted: " << read;
  EXPECT_NE(read.reason.find(GetParam().reasonHas), std::string::npos) << read.reason;
}

// Field offsets: in the file header, in a program header, in version records.
constexpr size_t kPhoff = 32, kPhentsize = 54, kPhnum = 56;
// p_offset, p_vaddr and p_filesz in a 64-bit program header.
constexpr size_t kSegOffset = 8, kSegAddress = 16, kSegFileSize = 32;
// vn_version, vn_aux and vn_next in a version-need record.
constexpr size_t kNeedVersion = 0, kNeedAux = 8, kNeedNext = 12;
// vna_name in a version-need entry.
constexpr size_t kAuxName = 8;

// The first version entry of the second record (the one for libc.so.6).
size_t libcRecord(const ElfImage& i) { return i.versionNeeds + 16 * 2; }

// Each case breaks one field of a valid image. In program_headers_past_end the two 56-byte headers
// start 56 bytes before the end, so the second lies wholly past it. In
// program_header_offset_wraps, adding 56 to kMax - 55 wraps to 0.
const Damage kDamages[] = {
    {"class_none", [](ElfImage& i) { i.bytes[4] = 0; }, "unknown ELF class 0"},
    {"class_three", [](ElfImage& i) { i.bytes[4] = 3; }, "unknown ELF class 3"},
    {"encoding_none", [](ElfImage& i) { i.bytes[5] = 0; }, "data encoding 0"},
    {"program_headers_of_55_bytes", [](ElfImage& i) { i.set(kPhentsize, 2, 55); },
     "55 bytes, not 56"},
    {"program_headers_of_64_bytes", [](ElfImage& i) { i.set(kPhentsize, 2, 64); },
     "64 bytes, not 56"},
    {"program_headers_past_end", [](ElfImage& i) { i.set(kPhoff, 8, i.bytes.size() - 56); },
     "program header table"},
    {"program_header_offset_max", [](ElfImage& i) { i.set(kPhoff, 8, kMax); },
     "program header table"},
    {"program_header_offset_wraps", [](ElfImage& i) { i.set(kPhoff, 8, kMax - 55); },
     "program header table"},
    {"program_header_count_max", [](ElfImage& i) { i.set(kPhnum, 2, 0xffff); },
     "program header table (65535 entries"},
    {"dynamic_offset_past_end",
     [](ElfImage& i) { i.set(ElfImage::kDynamicHeader + kSegOffset, 8, i.bytes.size() + 1); },
     "dynamic section"},
    {"dynamic_size_one_past_end",
     [](ElfImage& i) {
       // The dynamic section is last, so its offset plus this size lands one byte past the file.
       i.set(ElfImage::kDynamicHeader + kSegFileSize, 8, i.bytes.size() - i.dynamic + 1);
     },
     "runs past the end of the file"},
    {"dynamic_size_max",
     [](ElfImage& i) { i.set(ElfImage::kDynamicHeader + kSegFileSize, 8, kMax); },
     "dynamic section"},
    {"dynamic_offset_plus_size_wraps",
     [](ElfImage& i) {
       // 64 plus kMax - 32 wraps past 2^64 to 31, a range that looks small unless the addition is
       // checked.
       i.set(ElfImage::kDynamicHeader + kSegOffset, 8, 64);
       i.set(ElfImage::kDynamicHeader + kSegFileSize, 8, kMax - 32);
     },
     "dynamic section"},
    {"dynamic_without_end_marker",
     [](ElfImage& i) { i.set(i.dynamic + 16 * (i.dynamicCount - 1), 8, ElfImage::kTagDebug); },
     "no end marker"},
    {"dynamic_size_stops_before_end_marker",
     [](ElfImage& i) {
       // The size stops just before DT_NULL, so the entries the segment covers have no terminator.
       i.set(ElfImage::kDynamicHeader + kSegFileSize, 8, 16 * (i.dynamicCount - 1));
     },
     "no end marker"},
    {"no_string_table", [](ElfImage& i) { i.dropTag(ElfImage::kTagStringTable); },
     "no string table (DT_STRTAB)"},
    {"no_string_table_size", [](ElfImage& i) { i.dropTag(ElfImage::kTagStringTableSize); },
     "DT_STRSZ"},
    {"string_table_below_the_segment",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagStringTable, ElfImage::kBase - 1); },
     "lies in no loaded segment"},
    {"string_table_address_max",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagStringTable, kMax); },
     "lies in no loaded segment"},
    {"string_table_size_max",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagStringTableSize, kMax); },
     "lies in no loaded segment"},
    {"string_table_one_past_the_segment",
     [](ElfImage& i) {
       // strings plus this size ends one byte past the file, and so past the segment that maps the
       // whole file.
       i.setTagValue(ElfImage::kTagStringTableSize, i.bytes.size() - i.strings + 1);
     },
     "lies in no loaded segment"},
    // The segment claims more of the file than there is.
    {"segment_past_the_file",
     [](ElfImage& i) {
       // 1 MiB into the file and 2 MiB long, far beyond the image's real size.
       i.set(ElfImage::kLoadHeader + kSegOffset, 8, 1u << 20);
       i.set(ElfImage::kLoadHeader + kSegFileSize, 8, 1u << 21);
     },
     "runs past the end of the file"},
    {"segment_offset_wraps",
     [](ElfImage& i) {
       // kMax - 16 plus 2 MiB wraps, so only a checked addition notices that the segment runs past
       // the end.
       i.set(ElfImage::kLoadHeader + kSegOffset, 8, kMax - 16);
       i.set(ElfImage::kLoadHeader + kSegFileSize, 8, 1u << 21);
     },
     "runs past the end of the file"},
    {"no_loaded_segment", [](ElfImage& i) { i.set(ElfImage::kLoadHeader, 4, 6); },
     "lies in no loaded segment"},
    {"segment_elsewhere",
     [](ElfImage& i) { i.set(ElfImage::kLoadHeader + kSegAddress, 8, 0x10000000); },
     "lies in no loaded segment"},
    {"library_name_outside_the_table",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagNeeded, i.stringsSize); },
     "outside the dynamic string table"},
    {"library_name_offset_max", [](ElfImage& i) { i.setTagValue(ElfImage::kTagNeeded, kMax); },
     "outside the dynamic string table"},
    {"library_name_empty", [](ElfImage& i) { i.setTagValue(ElfImage::kTagNeeded, 0); }, "empty"},
    // The table cut by a byte loses the last string's terminator.
    {"string_unterminated",
     [](ElfImage& i) {
       // The last string's NUL sits at stringsSize - 1. Shortening the table by one byte and
       // pointing DT_NEEDED at stringsSize - 2, that string's last character, leaves a name with
       // no terminator inside the table.
       i.setTagValue(ElfImage::kTagStringTableSize, i.stringsSize - 1);
       i.setTagValue(ElfImage::kTagNeeded, i.stringsSize - 2);
     },
     "runs past the end of the dynamic string table"},
    {"version_needs_outside_segments",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagVersionNeeds, 16); },
     "version needs (address 0x10)"},
    {"version_needs_at_the_segment_end",
     [](ElfImage& i) {
       // Only 8 of the record's 16 bytes lie before the end of the segment.
       i.setTagValue(ElfImage::kTagVersionNeeds, ElfImage::kBase + i.bytes.size() - 8);
     },
     "lies in no loaded segment"},
    {"version_need_count_max",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagVersionNeedCount, kMax); }, "claims"},
    {"version_need_count_one_over_the_limit",
     [](ElfImage& i) { i.setTagValue(ElfImage::kTagVersionNeedCount, kMaxVersionFiles + 1); },
     "claims 4097"},
    {"version_record_of_version_2", [](ElfImage& i) { i.set(i.versionNeeds + kNeedVersion, 2, 2); },
     "has version 2, not 1"},
    {"version_record_of_version_0", [](ElfImage& i) { i.set(libcRecord(i) + kNeedVersion, 2, 0); },
     "has version 0"},
    {"version_entries_past_end",
     [](ElfImage& i) { i.set(i.versionNeeds + kNeedAux, 4, 0xffffffff); }, "version-need entry"},
    {"next_record_past_end", [](ElfImage& i) { i.set(i.versionNeeds + kNeedNext, 4, 0xffffffff); },
     "version-need record"},
    {"next_record_at_the_end",
     [](ElfImage& i) { i.set(i.versionNeeds + kNeedNext, 4, i.bytes.size() - i.versionNeeds - 8); },
     "version-need record"},
    {"version_name_outside_the_table",
     [](ElfImage& i) { i.set(libcRecord(i) + 16 + kAuxName, 4, 0xfffffff0); }, "version name"},
    {"version_entry_count_beyond_the_entries",
     [](ElfImage& i) {
       // The last libc entry points on instead of ending the chain.
       i.set(libcRecord(i) + 16 * 4 + 12, 4, 0x7fffffff);
       // A vn_cnt of 9 against 4 real entries makes the reader follow the redirected vna_next far
       // past the file.
       i.set(libcRecord(i) + 2, 2, 9);
     },
     "version-need entry"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ElfNeedsDamaged, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.label); });

// A header too short for the machine, and for the rest.
TEST(ElfNeeds, AShortHeaderIsCutShort) {
  const Bytes bytes = makeElf(libraryNeedingGlibc()).bytes;
  // Cuts inside the magic, one byte short of the machine field, just past it, and one byte short
  // of the header. For this x86-64 file even 20 bytes, which hold the machine, are still cut
  // short.
  for (const size_t cut : {size_t{4}, size_t{19}, size_t{20}, size_t{63}}) {
    const Outcome read = readBothWays(Bytes(bytes.begin(), bytes.begin() + cut));
    EXPECT_EQ(read.reason, "ELF header is cut short (" + std::to_string(cut) + " of 64 bytes)");
  }
  // Enough to tell the machine: a foreign file needs no more.
  ElfSpec arm;
  // For AArch64, 20 bytes hold the machine at offsets 18 and 19, and the foreign verdict needs
  // nothing past them.
  arm.machine = 183;
  const Bytes armBytes = makeElf(arm).bytes;
  EXPECT_EQ(readBothWays(Bytes(armBytes.begin(), armBytes.begin() + 20)).foreign, "AArch64");
}

// Limits that stop a crafted file from making the reader walk far.
TEST(ElfNeeds, ADynamicSectionWithoutEndStopsAtTheLimit) {
  ElfImage image = makeElf(libraryNeedingGlibc());
  // kMaxDynamicEntries + 1 entries of DT_DEBUG and the end marker after them.
  const size_t at = image.bytes.size();
  // Each appended entry is DT_DEBUG with value 0; the 16 zero bytes added after them form the
  // DT_NULL.
  for (uint64_t i = 0; i < kMaxDynamicEntries + 1; ++i) {
    for (const uint64_t word : {ElfImage::kTagDebug, uint64_t{0}}) {
      const Bytes w = u64le(word);
      image.bytes.insert(image.bytes.end(), w.begin(), w.end());
    }
  }
  image.bytes.resize(image.bytes.size() + 16, 0);
  // PT_DYNAMIC now covers exactly the appended entries and their marker.
  image.set(ElfImage::kDynamicHeader + kSegOffset, 8, at);
  image.set(ElfImage::kDynamicHeader + kSegFileSize, 8, image.bytes.size() - at);
  EXPECT_NE(readBothWays(image.bytes).reason.find("more than 16384 entries"), std::string::npos);
  // One entry fewer is read to its end.
  image.set(at + 16 * (kMaxDynamicEntries - 1), 8, 0);
  EXPECT_TRUE(readBothWays(image.bytes).ok);
}

// Little-endian bytes of value, `width` of them.
Bytes le(uint64_t value, size_t width) {
  Bytes bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

// Records chained without end, and more version entries in all than the
// limit, made of records that share one run of entries.
TEST(ElfNeeds, VersionChainsStopAtTheLimits) {
  {
    ElfSpec spec = libraryNeedingGlibc();
    // Without DT_VERNEEDNUM, only the chain can end the records.
    spec.versionNeedCount = false;
    ElfImage image = makeElf(spec);
    // kMaxVersionFiles records with no entries, each pointing at the next.
    const size_t at = image.bytes.size();
    for (uint64_t i = 0; i < kMaxVersionFiles; ++i) {
      // vn_version 1, no entries, file name offset 0, and vn_next 16 pointing at the record right
      // after it.
      const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
      image.bytes.insert(image.bytes.end(), std::begin(record), std::end(record));
    }
    image.setTagValue(ElfImage::kTagVersionNeeds, ElfImage::kBase + at);
    // PT_LOAD is widened to the new file size, so the appended records lie in the loaded segment.
    image.set(ElfImage::kLoadHeader + kSegFileSize, 8, image.bytes.size());
    EXPECT_NE(readBothWays(image.bytes).reason.find("no end within 4096"), std::string::npos);
    // The last one ending the chain makes them all readable.
    image.set(image.bytes.size() - 16 + kNeedNext, 4, 0);
    const Outcome read = readBothWays(image.bytes);
    EXPECT_TRUE(read.ok) << read.reason;
  }
  {
    ElfImage image = makeElf(libraryNeedingGlibc());
    // 200 records, each with 128 entries: the same 128, after them all.
    const size_t records = 200;
    const size_t entries = 128;
    const size_t at = image.bytes.size();
    // The shared run of entries starts after all 200 records.
    const size_t shared = at + 16 * records;
    // The name offset of libc's first entry, so every shared entry names a real string.
    const uint64_t name = image.get(libcRecord(image) + 16 + kAuxName, 4);
    for (size_t r = 0; r < records; ++r) {
      // vn_aux is the distance from record r to the shared run, and it shrinks by 16 per record.
      // Only the last record ends the chain.
      const Bytes record =
          concat({le(1, 2), le(entries, 2), le(0, 4), le(shared - (at + 16 * r), 4),
                  le(r + 1 == records ? 0 : 16, 4)});
      image.bytes.insert(image.bytes.end(), record.begin(), record.end());
    }
    for (size_t e = 0; e < entries; ++e) {
      // le(0, 8) covers vna_hash, vna_flags and vna_other together.
      const Bytes entry = concat({le(0, 8), le(name, 4), le(e + 1 == entries ? 0 : 16, 4)});
      image.bytes.insert(image.bytes.end(), entry.begin(), entry.end());
    }
    image.setTagValue(ElfImage::kTagVersionNeeds, ElfImage::kBase + at);
    // 200 records times 128 entries is 25600, past the limit that the message names.
    image.setTagValue(ElfImage::kTagVersionNeedCount, records);
    image.set(ElfImage::kLoadHeader + kSegFileSize, 8, image.bytes.size());
    EXPECT_NE(readBothWays(image.bytes).reason.find("more than 16384 version needs"),
              std::string::npos);
    // 128 records of 128 entries are exactly the limit, and read.
    image.setTagValue(ElfImage::kTagVersionNeedCount, 128);
    const Outcome read = readBothWays(image.bytes);
    EXPECT_TRUE(read.ok) << read.reason;
  }
}

TEST(ElfNeeds, ALibraryNameLongerThanTheLimitIsAnError) {
  ElfSpec spec = libraryNeedingGlibc();
  // The exact limit is read back whole; one byte more is an error.
  for (const size_t length : {kMaxElfStringBytes, kMaxElfStringBytes + 1}) {
    spec.needed = {std::string(length, 'n')};
    const Outcome read = readBothWays(makeElf(spec).bytes);
    if (length == kMaxElfStringBytes) {
      ASSERT_TRUE(read.ok) << read.reason;
      EXPECT_EQ(read.libraries, std::vector<std::string>{std::string(length, 'n')});
    } else {
      EXPECT_NE(read.reason.find("longer than 4096 bytes"), std::string::npos) << read.reason;
    }
  }
}

// Mutated files: whatever the verdict, both sources agree, nothing is read
// outside the bytes, and what is read keeps within the limits.
TEST(ElfNeeds, SurvivesMutations) {
  const Bytes valid = makeElf(libraryNeedingGlibc()).bytes;
  // A fixed seed makes any failing round repeatable.
  std::mt19937 random(4711);
  size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Offsets start at 4, so the magic is never edited.
      const size_t at = 4 + random() % (bytes.size() - 4);
      // Three kinds of edit: a random byte, one flipped bit, or a byte set to 0xff or 0.
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        default:
          bytes[at] = random() % 2 ? 0xff : 0;
      }
    }
    const Outcome read = readBothWays(bytes);
    if (!read.ok) {
      ASSERT_FALSE(read.reason.empty());
      continue;
    }
    ++accepted;
    // An accepted read must still respect the entry and string-length limits.
    ASSERT_LE(read.libraries.size(), kMaxDynamicEntries);
    for (const auto& library : read.libraries) {
      ASSERT_FALSE(library.empty());
      ASSERT_LE(library.size(), kMaxElfStringBytes);
    }
  }
  // Changing a byte of a string or of padding keeps a file readable.
  EXPECT_GT(accepted, 0u);
}

// ---- Reading a file ----------------------------------------------------------

// A library followed by a gigabyte it never needs: the reader fetches a
// few windows near the start, never the file.
TEST(FileElfSource, ReadsAFewWindowsOfALargeFile) {
  const Bytes bytes = makeElf(libraryNeedingGlibc()).bytes;
  const MemoryFile file(bytes);
  constexpr uint64_t kSize = uint64_t{1} << 30;
  // Growing the memfd to 1 GiB appends zeros after the library, and the source is told that size.
  ASSERT_EQ(::ftruncate(file.fd(), static_cast<off_t>(kSize)), 0);
  FileElfSource source(file.fd(), kSize);
  auto needs = readElfNeeds(source);
  ASSERT_TRUE(needs.ok()) << needs.error().reason;
  EXPECT_EQ(needs->glibc->text, "2.34");
  // The whole library fits the first window.
  EXPECT_EQ(source.preads(), 1u);
  EXPECT_EQ(source.bytesFetched(), FileElfSource::kWindowBytes);
}

// A file that shrinks after it was measured is an error, not a short read.
TEST(FileElfSource, AFileThatShrankIsAnError) {
  const Bytes bytes = makeElf(libraryNeedingGlibc()).bytes;
  const MemoryFile file(bytes);
  // The source is told 5000 bytes more than were written.
  FileElfSource source(file.fd(), bytes.size() + 5000);
  auto needs = readElfNeeds(source);
  ASSERT_FALSE(needs.ok());
  EXPECT_NE(needs.error().reason.find("the file ends at " + std::to_string(bytes.size())),
            std::string::npos)
      << needs.error().reason;
}

TEST(FileElfSource, ServesReadsInsideTheLastWindow) {
  Bytes bytes(3 * FileElfSource::kWindowBytes);
  // 7 shares no factor with 256, so a read shifted by anything but a multiple of 256 bytes
  // compares unequal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const MemoryFile file(bytes);
  FileElfSource source(file.fd(), bytes.size());
  // Each read must succeed, have the asked length and match the bytes written at that offset.
  const auto expect = [&](uint64_t offset, size_t length) {
    auto got = source.read(offset, length);
    ASSERT_TRUE(got.ok()) << got.error().reason;
    ASSERT_EQ(got->size(), length);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin() + offset)) << offset;
  };
  expect(0, 64);
  expect(4000, 96);  // still the first window
  EXPECT_EQ(source.preads(), 1u);
  expect(4000, 97);  // one past it: a second window, from 4000
  EXPECT_EQ(source.preads(), 2u);
  // The last byte of the second window, which starts at 4000.
  expect(4000 + FileElfSource::kWindowBytes - 1, 1);
  expect(10, 10);  // the first is still there
  EXPECT_EQ(source.preads(), 2u);
  // Longer than a window, to the end: it replaces the one used longest ago,
  // the second.
  expect(2 * FileElfSource::kWindowBytes + 100, FileElfSource::kWindowBytes - 100);
  EXPECT_EQ(source.preads(), 3u);
  expect(20, 10);
  EXPECT_EQ(source.preads(), 3u);
  // Offset 5000 was in the evicted second window, so it costs a fourth pread; the counts show that
  // two windows are kept.
  expect(5000, 10);
  EXPECT_EQ(source.preads(), 4u);
  // A read one byte over the end and a read whose offset overflows both fail, while an empty read
  // at the very end succeeds.
  EXPECT_FALSE(source.read(bytes.size() - 1, 2).ok());
  EXPECT_FALSE(source.read(kMax, 1).ok());
  EXPECT_TRUE(source.read(bytes.size(), 0).ok());
}

// ---- The system's own files, against readelf --------------------------------

TEST(ElfNeeds, AgreesWithReadelfOnTheSystemsFiles) {
  // Skipped, not failed, where readelf is absent.
  if (!readelfInstalled()) GTEST_SKIP() << "readelf is not installed";
  size_t compared = 0;
  for (const std::string& path :
       {std::string(MORVEX_PACK_PATH), std::string(MORVEX_LAUNCHER_IMAGE_PATH),
        std::string("/usr/bin/readelf"), std::string("/lib/x86_64-linux-gnu/libstdc++.so.6"),
        std::string("/lib/x86_64-linux-gnu/libc.so.6"), std::string("/usr/bin/strace")}) {
    // Paths that are absent or unreadable are skipped, which is why the count is checked at the
    // end.
    if (::access(path.c_str(), R_OK) != 0) continue;
    SCOPED_TRACE(path);
    const ReadelfView view = readelfOf(path);
    // Reads the whole file, so both sources see the same bytes that readelf read.
    const Bytes bytes = readBytes(path);
    const Outcome read = readBothWays(bytes);
    ASSERT_TRUE(read.ok) << read.reason;
    EXPECT_EQ(read.libraries, view.libraries);
    // readelf's highest GLIBC_ name must match the reader's verdict, including when there is none.
    EXPECT_EQ(read.glibc, view.highestGlibc());
    ++compared;
  }
  EXPECT_GE(compared, 2u);  // the packer and the launcher are always there
}

}  // namespace
}  // namespace morvex::pack::test
