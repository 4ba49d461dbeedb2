// The build id the packer writes into a one file: XXH3-128 as xxh128sum
// computes it, of the file from its payload on and then the part before,
// its own two places read as zeros; the same trees give the same file, any
// changed byte of a tree another id, and verify tells a one file whose
// bytes no longer match its id.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "harness.h"
#include "pack/elf/elf_section.h"
#include "pack/io/file_util.h"
#include "pack/onefile/build_id.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

constexpr const char kXxh128sum[] = "/usr/bin/xxh128sum";
constexpr std::string_view kDamaged = "damaged: the build id doesn't match the contents";

std::span<const uint8_t> spanOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hashOf(const std::string& bytes, size_t piece) {
  BuildIdHasher hasher;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    hasher.add(spanOf(std::string_view(bytes).substr(i, piece)));
  }
  return hexOf(hasher.digest());
}

std::string randomBytes(size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// What xxh128sum prints for the file: the independent account of XXH3-128.
std::string xxh128sumOf(const fs::path& file) {
  const RunResult r = run(kXxh128sum, {file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

// ---- The hash ------------------------------------------------------------------

TEST(BuildIdHasher, SameBytesInAnyPiecesGiveTheSameId) {
  const std::string bytes = randomBytes(5000);
  const std::string whole = hashOf(bytes, bytes.size());
  EXPECT_EQ(whole.size(), 32u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (size_t piece : {1u, 3u, 7u, 64u, 255u, 256u, 1023u, 1024u, 4999u})
    EXPECT_EQ(hashOf(bytes, piece), whole) << piece;
}

TEST(BuildIdHasher, EveryChangedByteOrLengthChangesTheId) {
  const std::string bytes = randomBytes(300);
  const std::string original = hashOf(bytes, bytes.size());
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(hashOf(changed, changed.size()), original) << at;
  }
  EXPECT_NE(hashOf(bytes + '\0', bytes.size() + 1), original);
  EXPECT_NE(hashOf(bytes.substr(0, 299), 299), original);
}

TEST(BuildIdHasher, ZerosCountAsZeroBytes) {
  BuildIdHasher zeros;
  zeros.add(spanOf("ab"));
  zeros.addZeros(10000);
  zeros.add(spanOf("c"));
  EXPECT_EQ(hexOf(zeros.digest()), hashOf("ab" + std::string(10000, '\0') + "c", 333));
}

// XXH3 takes different paths by length (up to 16, 128, 240 bytes, then
// stripes, blocks and its internal buffer): each must agree with xxh128sum,
// in its byte order.
TEST(BuildIdHasher, IsXxh3_128AsXxh128sumPrintsIt) {
  if (!fs::exists(kXxh128sum)) GTEST_SKIP() << kXxh128sum << " is not installed";
  ScratchDir scratch;
  for (size_t size :
       {0u, 1u, 3u, 4u, 8u, 9u, 16u, 17u, 128u, 129u, 240u, 241u, 1024u, 1025u, 65536u, 100003u}) {
    const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
    scratch.file("data", bytes);
    EXPECT_EQ(hashOf(bytes, 100), xxh128sumOf(scratch / "data")) << size;
  }
}

// ---- The id of a mapped file ----------------------------------------------------

struct MappedCase {
  const char* label;
  size_t fileSize;
  uint64_t payloadOffset;
  std::vector<ByteRange> excluded;
};

void PrintTo(const MappedCase& c, std::ostream* os) { *os << c.label; }

class BuildIdOfMapping : public ::testing::TestWithParam<MappedCase> {};

// The windowed walk over a mapping gives what the definition says: the
// bytes from the payload on, then those before it, the excluded ones as
// zeros, wherever windows, holes and the payload's start fall.
TEST_P(BuildIdOfMapping, IsTheHashOfTheRotatedFileWithHolesZeroed) {
  const MappedCase& c = GetParam();
  const std::string bytes = randomBytes(c.fileSize, 11);
  std::string zeroed = bytes;
  for (const ByteRange& hole : c.excluded) {
    std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(hole.offset), hole.size, '\0');
  }
  const std::string expected =
      hashOf(zeroed.substr(c.payloadOffset) + zeroed.substr(0, c.payloadOffset), 4096);
  ScratchDir scratch;
  scratch.file("file", bytes);
  auto mapped = MappedFile::open(scratch / "file");
  ASSERT_TRUE(mapped.ok()) << mapped.error().reason;
  for (size_t window : {size_t{4096}, size_t{3} * 4096, kBuildIdWindow}) {
    EXPECT_EQ(hexOf(buildIdOf(*mapped, c.payloadOffset, c.excluded, window)), expected) << window;
  }
  // The pages handed back behind the walk come back from the file.
  EXPECT_TRUE(std::string(mapped->bytes().begin(), mapped->bytes().end()) == bytes);
}

const MappedCase kMappedCases[] = {
    {"no_holes", 50000, 16384, {}},
    {"payload_at_the_start", 50000, 0, {{100, 16}}},
    {"payload_at_the_end", 20000, 20000, {{19990, 10}}},
    {"holes_before_the_payload_in_any_order", 50000, 16384, {{9000, 16}, {928, 16}}},
    {"hole_across_a_window_edge", 30000, 8192, {{4090, 16}, {12280, 16}}},
    {"hole_right_at_the_payload", 30000, 8192, {{8192, 16}, {8176, 16}}},
    {"hole_at_the_ends_of_the_file", 30000, 12288, {{0, 16}, {29984, 16}}},
    {"short_last_window", 4097 * 3, 4096, {{4096 * 3, 3}}},
    {"empty_file", 0, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BuildIdOfMapping, ::testing::ValuesIn(kMappedCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- The id of a one file -------------------------------------------------------

std::string buildIdNoteOf(const std::string& launcher) {
  const RunResult notes = run("/usr/bin/readelf", {"-n", launcher});
  const std::string key = "Build ID: ";
  const size_t at = notes.out.find(key);
  if (at == std::string::npos) return "";
  return notes.out.substr(at + key.size(), notes.out.find('\n', at) - at - key.size());
}

size_t sectionOffset(const Bytes& file, std::string_view name) {
  auto section = findElfSection(file, name);
  EXPECT_TRUE(section.ok()) << name;
  return section.ok() ? static_cast<size_t>(section->data() - file.data()) : 0;
}

// A tree with something of every kind: a file small enough for the
// buffer, one large enough for the bulk path, a link, a nested directory.
void makeTree(const ScratchDir& scratch, const std::string& root = "app") {
  scratch.file(root + "/run", "#!/bin/sh\necho run\n", 0755);
  scratch.file(root + "/lib/small.txt", "small contents\n");
  scratch.file(root + "/lib/large.bin", randomBytes(600 * 1024, 3));
  scratch.link(root + "/lib/current", "small.txt");
}

RunResult build(const ScratchDir& scratch, const std::string& tree, const std::string& out,
                const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{"build", scratch / tree, "-o", scratch / out, "--main", "run"};
  args.insert(args.end(), options.begin(), options.end());
  return runPacker(args);
}

// The definition, checked with other programs than the packer: readelf
// for the note, xxh128sum for the hash of the bytes as build_id.h orders
// them.
TEST(OneFileBuildId, IsXxh128sumOfTheFileFromThePayloadOnThenBeforeItWithoutTheId) {
  if (!fs::exists(kXxh128sum)) GTEST_SKIP() << kXxh128sum << " is not installed";
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{},
        std::vector<std::string>{"--compress", "--compress-level", "1"}}) {
    ScratchDir scratch;
    makeTree(scratch);
    const RunResult built = build(scratch, "app", "one", options);
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const std::string note = buildIdNoteOf(scratch / "one");
    ASSERT_EQ(note.size(), 32u) << note;

    Bytes bytes = readBytes(scratch / "one");
    const size_t notes = sectionOffset(bytes, ".note.gnu.build-id");
    const size_t record = sectionOffset(bytes, ".morvex_record");
    const size_t payload = sectionOffset(bytes, ".morvex_payload");
    // The note's descriptor follows its 12-byte header and "GNU\0".
    for (size_t at : {notes + 16, record + 40}) std::fill_n(bytes.begin() + at, 16, 0);
    Bytes rotated(bytes.begin() + payload, bytes.end());
    rotated.insert(rotated.end(), bytes.begin(), bytes.begin() + payload);
    writeFile(scratch / "rotated", std::string(rotated.begin(), rotated.end()));
    EXPECT_EQ(xxh128sumOf(scratch / "rotated"), note) << options.size();
  }
}

TEST(OneFileBuildId, IsInTheNoteAndTheRecord) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(build(scratch, "app", "one").exitCode, 0);
  const Bytes bytes = readBytes(scratch / "one");
  const size_t notes = sectionOffset(bytes, ".note.gnu.build-id");
  const size_t record = sectionOffset(bytes, ".morvex_record");
  const Bytes inNote(bytes.begin() + notes + 16, bytes.begin() + notes + 32);
  EXPECT_EQ(Bytes(bytes.begin() + record + 40, bytes.begin() + record + 56), inNote);
  EXPECT_NE(inNote, Bytes(16, 0));
}

struct Packing {
  const char* label;
  std::vector<std::string> payloadOptions;   // for `payload` and `build`
  std::vector<std::string> launcherOptions;  // for `embed` and `build`

  std::vector<std::string> options() const {
    std::vector<std::string> all = payloadOptions;
    all.insert(all.end(), launcherOptions.begin(), launcherOptions.end());
    return all;
  }
};

void PrintTo(const Packing& p, std::ostream* os) { *os << p.label; }

const Packing kPackings[] = {
    {"plain", {}, {}},
    {"compressed", {"--compress", "--compress-level", "1"}, {}},
    {"exec", {}, {"--exec"}},
    {"cached_run_directory", {}, {"--run-dir", "{CACHE_DIR}/app/{VERSION}", "--exec"}},
};

class SameTrees : public ::testing::TestWithParam<Packing> {};

// Two trees with the same contents in different places, each built twice:
// four byte-identical files.
TEST_P(SameTrees, GiveByteIdenticalFiles) {
  ScratchDir scratch;
  makeTree(scratch, "app");
  makeTree(scratch, "elsewhere/copy");
  for (const char* out : {"a1", "a2"}) {
    ASSERT_EQ(build(scratch, "app", out, GetParam().options()).exitCode, 0);
  }
  for (const char* out : {"b1", "b2"}) {
    ASSERT_EQ(build(scratch, "elsewhere/copy", out, GetParam().options()).exitCode, 0);
  }
  const Bytes first = readBytes(scratch / "a1");
  for (const char* out : {"a2", "b1", "b2"}) EXPECT_TRUE(readBytes(scratch / out) == first) << out;
}

// `payload` then `embed` makes the same file as `build`: the compressed
// build's frame is staged before it is hashed, the embedded payload file is
// hashed as it is copied, and both must come to the same bytes.
TEST_P(SameTrees, GiveTheSameFileBuiltOrEmbedded) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(build(scratch, "app", "built", GetParam().options()).exitCode, 0);
  std::vector<std::string> payloadArgs{"payload",           scratch / "app", "-o",
                                       scratch / "payload", "--main",        "run"};
  payloadArgs.insert(payloadArgs.end(), GetParam().payloadOptions.begin(),
                     GetParam().payloadOptions.end());
  ASSERT_EQ(runPacker(payloadArgs).exitCode, 0);
  std::vector<std::string> embedArgs{"embed", scratch / "payload", "-o", scratch / "embedded"};
  embedArgs.insert(embedArgs.end(), GetParam().launcherOptions.begin(),
                   GetParam().launcherOptions.end());
  const RunResult embedded = runPacker(embedArgs);
  ASSERT_EQ(embedded.exitCode, 0) << embedded.err;
  EXPECT_TRUE(readBytes(scratch / "embedded") == readBytes(scratch / "built"));
}

INSTANTIATE_TEST_SUITE_P(Packings, SameTrees, ::testing::ValuesIn(kPackings),
                         [](const auto& info) { return std::string(info.param.label); });

struct TreeChange {
  const char* label;
  std::function<void(const ScratchDir&)> apply;
};

void flipByteOf(const fs::path& file, size_t at) {
  std::string contents = readFile(file);
  contents[at] = static_cast<char>(contents[at] ^ 0x20);
  const auto mode = fs::status(file).permissions();
  writeFile(file, contents, mode);
}

const TreeChange kTreeChanges[] = {
    {"small_file_first_byte", [](const ScratchDir& s) { flipByteOf(s / "app/lib/small.txt", 0); }},
    {"small_file_last_byte", [](const ScratchDir& s) { flipByteOf(s / "app/lib/small.txt", 14); }},
    {"large_file_first_byte", [](const ScratchDir& s) { flipByteOf(s / "app/lib/large.bin", 0); }},
    {"large_file_middle_byte",
     [](const ScratchDir& s) { flipByteOf(s / "app/lib/large.bin", 300 * 1024 + 5); }},
    {"large_file_last_byte",
     [](const ScratchDir& s) { flipByteOf(s / "app/lib/large.bin", 600 * 1024 - 1); }},
    {"main_byte", [](const ScratchDir& s) { flipByteOf(s / "app/run", 12); }},
    {"file_name_byte",
     [](const ScratchDir& s) { fs::rename(s / "app/lib/small.txt", s / "app/lib/smalL.txt"); }},
    {"directory_name_byte", [](const ScratchDir& s) { fs::rename(s / "app/lib", s / "app/liB"); }},
    {"link_target_byte",
     [](const ScratchDir& s) {
       fs::remove(s / "app/lib/current");
       s.link("app/lib/current", "small.txT");
     }},
    {"a_byte_more", [](const ScratchDir& s) { s.file("app/lib/small.txt", "small contents\n\n"); }},
    {"execute_bit",
     [](const ScratchDir& s) {
       fs::permissions(s / "app/lib/small.txt", fs::perms::owner_exec, fs::perm_options::add);
     }},
};

class OneChange : public ::testing::TestWithParam<Packing> {};

// Every change of one byte of the tree (or of its one bit that is packed)
// gives an id of its own: none equals the original's or another change's.
TEST_P(OneChange, AnywhereInTheTreeChangesTheId) {
  std::set<std::string> ids;
  {
    ScratchDir scratch;
    makeTree(scratch);
    ASSERT_EQ(build(scratch, "app", "one", GetParam().options()).exitCode, 0);
    ids.insert(buildIdNoteOf(scratch / "one"));
  }
  for (const TreeChange& change : kTreeChanges) {
    ScratchDir scratch;
    makeTree(scratch);
    change.apply(scratch);
    const RunResult built = build(scratch, "app", "one", GetParam().options());
    ASSERT_EQ(built.exitCode, 0) << change.label << ": " << built.err;
    const std::string id = buildIdNoteOf(scratch / "one");
    EXPECT_EQ(id.size(), 32u) << change.label;
    EXPECT_TRUE(ids.insert(id).second) << change.label << " gave an id seen before: " << id;
    const RunResult verified = runPacker({"verify", scratch / "one"});
    EXPECT_EQ(verified.exitCode, 0) << change.label << ": " << verified.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Packings, OneChange, ::testing::ValuesIn(kPackings),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(OneFileBuildId, ChangesWithTheTexts) {
  ScratchDir scratch;
  makeTree(scratch);
  std::set<std::string> ids;
  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                  {"--company", "Varnok Securitz"},
                                                  {"--product", "Varnoc"},
                                                  {"--version", "2.0.1"}}) {
    ASSERT_EQ(build(scratch, "app", "one", options).exitCode, 0);
    EXPECT_TRUE(ids.insert(buildIdNoteOf(scratch / "one")).second) << options.size();
  }
}

// ---- verify ---------------------------------------------------------------------

struct Damage {
  const char* label;
  // The offset of the byte to change in the one file.
  std::function<size_t(const Bytes&)> at;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

size_t find(const Bytes& bytes, std::string_view what) {
  const auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
  EXPECT_NE(it, bytes.end()) << what;
  return static_cast<size_t>(it - bytes.begin());
}

const Damage kDamages[] = {
    // The launcher image before the payload: its code, its ELF header.
    {"launcher_code", [](const Bytes& b) { return sectionOffset(b, ".text") + 100; }},
    {"elf_header_padding", [](const Bytes&) { return size_t{9}; }},
    {"read_only_data", [](const Bytes& b) { return sectionOffset(b, ".rodata") + 7; }},
    // The record: a text, the payload's size, the id itself; and the note.
    {"record_text", [](const Bytes& b) { return sectionOffset(b, ".morvex_record") + 64 + 3; }},
    {"record_payload_size",
     [](const Bytes& b) { return sectionOffset(b, ".morvex_record") + 24 + 7; }},
    {"record_build_id", [](const Bytes& b) { return sectionOffset(b, ".morvex_record") + 40; }},
    {"note_build_id", [](const Bytes& b) { return sectionOffset(b, ".note.gnu.build-id") + 31; }},
    // The payload: its magic, an entry's contents, its length field.
    {"payload_first_byte", [](const Bytes& b) { return sectionOffset(b, ".morvex_payload"); }},
    {"payload_contents", [](const Bytes& b) { return find(b, "echo run") + 2; }},
    {"payload_last_byte",
     [](const Bytes& b) {
       auto payload = findElfSection(b, ".morvex_payload");
       return static_cast<size_t>(payload->data() - b.data()) + payload->size() - 1;
     }},
    // What follows the payload: the symbols, the section headers' end.
    {"after_the_payload", [](const Bytes& b) { return sectionOffset(b, ".strtab") + 5; }},
    {"last_byte", [](const Bytes& b) { return b.size() - 1; }},
};

class VerifyDamage : public ::testing::TestWithParam<std::tuple<Damage, Packing>> {};

// One flipped byte anywhere in a one file, compressed or not, and verify
// says it is damaged, in its one error line, exit code 1.
TEST_P(VerifyDamage, FindsAByteFlippedAnywhere) {
  const auto& [damage, packing] = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(build(scratch, "app", "one", packing.options()).exitCode, 0);
  const RunResult intact = runPacker({"verify", scratch / "one"});
  ASSERT_EQ(intact.exitCode, 0) << intact.err;

  Bytes bytes = readBytes(scratch / "one");
  const size_t at = damage.at(bytes);
  ASSERT_LT(at, bytes.size());
  if (packing.payloadOptions.empty() || damage.label != std::string("payload_contents")) {
    bytes[at] ^= 0x10;
  } else {
    // A compressed payload holds no plain text to find: its frame's middle.
    auto payload = findElfSection(bytes, ".morvex_payload");
    bytes[static_cast<size_t>(payload->data() - bytes.data()) + payload->size() / 2] ^= 0x10;
  }
  writeFile(scratch / "one", std::string(bytes.begin(), bytes.end()), fs::perms(0755));

  const RunResult r = runPacker({"verify", scratch / "one"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvex-pack: error: " + (scratch / "one").string() + ": " +
                       std::string(kDamaged) + "\n");
}

const Packing kVerifiedPackings[] = {kPackings[0], kPackings[1]};

INSTANTIATE_TEST_SUITE_P(Cases, VerifyDamage,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::ValuesIn(kVerifiedPackings)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param).label;
                         });

// A launcher image as built carries no id yet: verify speaks of its
// missing payload, not of damage.
TEST(VerifyBuildId, LeavesAnUnpackedImageToThePayloadCheck) {
  const RunResult r = runPacker({"verify", MORVEX_TEST_LAUNCHER_IMAGE});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find(kDamaged), std::string::npos) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
}

// A one file missing a part verify needs says which, in the words of what
// the part holds: the section is renamed in the section-name table, so it
// is still there, unfound.
struct MissingPartCase {
  const char* label;
  std::string sectionName;
  std::string reason;
};

void PrintTo(const MissingPartCase& c, std::ostream* os) { *os << c.label; }

class MissingPart : public ::testing::TestWithParam<MissingPartCase> {};

TEST_P(MissingPart, IsNamedForWhatItHolds) {
  const MissingPartCase& c = GetParam();
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  const std::string out = scratch / "out";
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", out}).exitCode, 0);
  Bytes bytes = readBytes(out);
  const std::string name = c.sectionName + std::string(1, '\0');
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  *(at + static_cast<std::ptrdiff_t>(c.sectionName.size()) - 1) ^= 0x20;
  scratch.file("out", std::string(bytes.begin(), bytes.end()), 0755);
  const RunResult r = runPacker({"verify", out});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "morvex-pack: error: " + out + ": " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingPart,
                         ::testing::Values(MissingPartCase{"build_id", ".note.gnu.build-id",
                                                           "damaged: it has no build id"},
                                           MissingPartCase{"settings", ".morvex_record",
                                                           "damaged: it has no launcher settings"}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::pack::test
