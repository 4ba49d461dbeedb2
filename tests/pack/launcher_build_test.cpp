// Building one files: what lands in the executable (checked through a
// stand-in launcher image that reports it), reproducibility, and launcher
// images that are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.h"
#include "pack/elf/elf_section.h"
#include "payload/layout.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

// Every refusal checked below is a single stderr line that begins with this prefix, followed by
// the path it concerns.
constexpr std::string_view kErrorPrefix = "morvex-pack: error: ";

// The arguments, packed with the stand-in image.
std::vector<std::string> withStandin(std::vector<std::string> args) {
  args.insert(args.end(), {"--launcher", MORVEX_TEST_STANDIN_IMAGE});
  return args;
}

// The sizes feed the listings below. The script is 19 bytes and the library is 70000 bytes, shown
// as 68.4 KiB. Adding the 5-byte notes gives 70024. The link is relative, so it resolves within
// lib/.
void makeTree(const ScratchDir& s, const std::string& root = "app") {
  s.file(root + "/run", "#!/bin/sh\necho run\n", 0755);
  s.file(root + "/lib/libthing.so.1", std::string(70000, 'L'), 0644);
  s.link(root + "/lib/libthing.so", "libthing.so.1");
  s.file(root + "/share/notes.txt", "notes", 0644);
}

// The build id in the record of a built one file, as `list` prints it.
std::string recordBuildIdHex(const Bytes& oneFile) {
  // Returns an empty string when the section is missing or too short to hold the id, so a caller's
  // size check fails rather than reading past the end.
  auto record = findElfSection(oneFile, ".morvex_record");
  if (!record.ok() || record->size() < MORVEX_RECORD_OFFSET_BUILD_ID + kBuildIdSize) return "";
  std::string hex;
  // Two lowercase hex digits per byte, high nibble first, in the byte order of the record.
  for (size_t i = 0; i < kBuildIdSize; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const uint8_t byte = (*record)[MORVEX_RECORD_OFFSET_BUILD_ID + i];
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// True when the needle occurs anywhere in the bytes, at any alignment.
bool containsBytes(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// ---- What a build embeds, seen from inside the launcher ----------------

struct TextsCase {
  const char* label;
  std::vector<std::string> args;
  std::string company, product, version;
};

void PrintTo(const TextsCase& c, std::ostream* os) { *os << c.label; }

class EmbeddedTexts : public ::testing::TestWithParam<TextsCase> {};

TEST_P(EmbeddedTexts, ReachTheLauncherByteForByte) {
  const TextsCase& c = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  // The case's options come after the output path.
  std::vector<std::string> args{"build", scratch / "app", "-o", scratch / "launcher"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult built = runPacker(withStandin(args));
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const RunResult texts = run(scratch / "launcher", {"texts"});
  ASSERT_EQ(texts.exitCode, 0) << texts.err;
  EXPECT_EQ(texts.out, c.company + "\n" + c.product + "\n" + c.version +
                           "\n{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\naligned\n");
}

// 3000 bytes is well under the 4095-byte limit tested further down.
const std::string kLongText(3000, 'w');

// "defaults" fixes what a build embeds when no option is given. The third case carries quotes,
// backslashes, comment and directive look-alikes, UTF-8 and a tab, all of which must reach the
// launcher uninterpreted.
const TextsCase kTexts[] = {
    {"defaults", {}, "Varnok Security", "Varnok", "2.0.0"},
    {"all_given",
     {"--company", "Acme", "--product", "Rocket", "--version", "9.1"},
     "Acme",
     "Rocket",
     "9.1"},
    {"assembler_syntax_and_utf8",
     {"--company", "Q\"uote\\ \\\" .byte 1", "--product", "Caf\xc3\xa9 #; /* */", "--version",
      "1.0-rc\t2"},
     "Q\"uote\\ \\\" .byte 1",
     "Caf\xc3\xa9 #; /* */",
     "1.0-rc\t2"},
    {"empty_texts", {"--company", "", "--product", "", "--version", ""}, "", "", ""},
    {"long_text", {"--company", kLongText}, kLongText, "Varnok", "2.0.0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddedTexts, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.label); });

// The record points at exactly the payload `payload` writes for the tree.
TEST(LauncherBuild, TheRecordPointsAtExactlyThePayload) {
  // The launcher's "payload" command prints the bytes its record points at. These must equal, byte
  // for byte, what the payload command writes for the same tree, with nothing before or after.
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  const RunResult built =
      runPacker(withStandin({"build", scratch / "app", "-o", scratch / "launcher"}));
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const RunResult dumped = run(scratch / "launcher", {"payload"});
  ASSERT_EQ(dumped.exitCode, 0);
  EXPECT_TRUE(bytesOf(dumped.out) == readBytes(scratch / "p.bin"));
}

// embed takes any bytes at all, including none.
class EmbedAnyBytes : public ::testing::TestWithParam<std::string> {};

// embed does not parse its input. Each blob must come back exactly, so the record's offset and
// length must cover precisely those bytes.
TEST_P(EmbedAnyBytes, ArriveUnchanged) {
  ScratchDir scratch;
  scratch.file("blob", GetParam());
  const RunResult built =
      runPacker(withStandin({"embed", scratch / "blob", "-o", scratch / "launcher"}));
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(run(scratch / "launcher", {"payload"}).out, GetParam());
}

// The 12-byte value has embedded NULs, so its length is given explicitly. The 300000-byte blob is
// much larger than the others.
INSTANTIATE_TEST_SUITE_P(Cases, EmbedAnyBytes,
                         ::testing::Values(std::string(), std::string("not a payload"),
                                           std::string("KAX\0\x05\0\0\0\0\0\0\0", 12),
                                           std::string(300000, '\xff')));

// ---- With the real launcher image --------------------------------------

TEST(LauncherBuild, ListFindsTheEntriesOfABuiltLauncher) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  const RunResult built = runPacker({"build", scratch / "app", "-o", scratch / "launcher"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // On success, the only stderr output is this note, prefixed with the output path.
  EXPECT_EQ(built.err, "morvex-pack: note: " + (scratch / "launcher").string() +
                           ": runs on x86-64 Linux with any C library\n");

  struct stat st {};
  ASSERT_EQ(::stat((scratch / "launcher").c_str(), &st), 0);
  // The mask drops the file-type bits, so this checks the permission bits exactly, including that
  // no set-id or sticky bit is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const Bytes launcher = readBytes(scratch / "launcher");
  auto section = findElfSection(launcher, ".morvex_payload");
  ASSERT_TRUE(section.ok()) << section.error().reason;
  // The real image carries the payload in this section. Its bytes must equal the payload file.
  EXPECT_TRUE(Bytes(section->begin(), section->end()) == readBytes(scratch / "p.bin"));

  // The payload's listing, with what only a one file has after the total:
  // its main, its build id (the record's copy) and its texts.
  const std::string entries =
      "dir             lib/\n"
      "dir             share/\n"
      "exec  19 B      run\n"
      "link            lib/libthing.so -> libthing.so.1\n"
      "file  68.4 KiB  lib/libthing.so.1\n"
      "file  5 B       share/notes.txt\n"
      "total 68.4 KiB (70024 bytes) in 3 files, 1 link, 2 directories\n";
  const std::string whereItRuns = "runs on x86-64 Linux with any C library\n";
  // Read straight from the record, so the listing must show the same id that the build wrote.
  const std::string buildId = recordBuildIdHex(launcher);
  ASSERT_EQ(buildId.size(), 32u);
  const RunResult listed = runPacker({"list", scratch / "launcher"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, entries + "main run\nbuild id " + buildId +
                            "\ncompany Varnok Security\nproduct Varnok\nversion 2.0.0\n" +
                            whereItRuns);
  // A bare payload file lists the same entries and the final line, but has no main, build id or
  // texts after the total.
  EXPECT_EQ(runPacker({"list", scratch / "p.bin"}).out, entries + whereItRuns);
}

// `list --json` names the main of a payload file and of a one file; only a
// one file has a build id and texts, each given as it was packed.
TEST(LauncherBuild, ListJsonGivesTheMainBuildIdAndTexts) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "launcher", "--company", "Ac\"me",
                       "--product", "Tool", "--version", "1.4-\xc3\xa9"})
                .exitCode,
            0);
  const std::string buildId = recordBuildIdHex(readBytes(scratch / "launcher"));
  struct Case {
    fs::path file;
    std::string members;
  };
  // Each expected string runs from the totals up to the "payload_bytes" key, whose value is not
  // checked. The search therefore also checks the order of the members. The payload file gives
  // null for the build id, texts, env and args. The one file escapes the quote in its company,
  // keeps UTF-8 raw, and has empty env and args.
  const Case cases[] = {
      {scratch / "p.bin",
       "  \"main\": \"run\",\n  \"build_id\": null,\n  \"company\": null,\n"
       "  \"product\": null,\n  \"version\": null,\n  \"env\": null,\n  \"args\": null,\n"
       "  \"signature\": null,\n"
       "  \"payload_bytes\""},
      {scratch / "launcher", "  \"main\": \"run\",\n  \"build_id\": \"" + buildId +
                                 "\",\n  \"company\": \"Ac\\\"me\",\n  \"product\": \"Tool\",\n"
                                 "  \"version\": \"1.4-\xc3\xa9\",\n  \"env\": [],\n"
                                 "  \"args\": [],\n  \"signature\": null,\n  \"payload_bytes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult json = runPacker({"list", "--json", c.file});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("  \"totals\": {\"entries\": 4, \"files\": 3, \"links\": 1, "
                            "\"directories\": 2, \"bytes\": 70024},\n" +
                            c.members),
              std::string::npos)
        << json.out;
  }
}

TEST(LauncherBuild, CutShortLauncherIsRefusedByList) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "launcher"}).exitCode, 0);
  const Bytes whole = readBytes(scratch / "launcher");
  // Three cuts: 16 bytes, too short for an ELF64 header; half the file; and all but the last byte.
  for (size_t keep : {size_t{16}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    // The temporary stream is destroyed at the end of this statement, so the cut file is flushed
    // and closed before list reads it.
    std::ofstream(scratch / "cut", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(keep));
    const RunResult r = runPacker({"list", scratch / "cut"});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_TRUE(
        r.errLines()[0].starts_with(std::string(kErrorPrefix) + (scratch / "cut: ").string()))
        << r.err;
  }
}

// The same tree gives the same bytes whatever the temporary directory and
// wherever the tree lies; no path of either may end up in the launcher.
TEST(LauncherBuild, IsReproducibleAcrossTempDirsAndTreeLocations) {
  ScratchDir scratch;
  makeTree(scratch, "app");
  makeTree(scratch, "elsewhere/deeper/copy-of-app");
  // A distinctive directory name, so that any leak of it into the output can be found by a byte
  // search below.
  const std::string tmpA = scratch / "tmp-alpha-3141";
  const std::string tmpB = scratch / "tmp-b";
  scratch.dir("tmp-alpha-3141");
  scratch.dir("tmp-b");
  struct Build {
    std::string tree, tmp, out;
  };
  // The first two builds differ only in TMPDIR; the first and third differ only in where the tree
  // lies. All three outputs must be identical.
  const Build builds[] = {
      {scratch / "app", tmpA, scratch / "one"},
      {scratch / "app", tmpB, scratch / "two"},
      {scratch / "elsewhere/deeper/copy-of-app", tmpA, scratch / "three"},
  };
  for (const Build& b : builds) {
    RunOptions options;
    options.env["TMPDIR"] = b.tmp;
    const RunResult r = runPacker({"build", b.tree, "-o", b.out, "--product", "Same"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const RunResult p = runPacker({"payload", b.tree, "-o", b.out + ".payload"});
    ASSERT_EQ(p.exitCode, 0) << p.err;
  }
  const Bytes first = readBytes(builds[0].out);
  EXPECT_TRUE(readBytes(builds[1].out) == first);
  EXPECT_TRUE(readBytes(builds[2].out) == first);
  EXPECT_TRUE(readBytes(builds[2].out + ".payload") == readBytes(builds[0].out + ".payload"));
  for (const char* leak :
       {"tmp-alpha-3141", "morvex-pack.", "copy-of-app", "payload.s", "payload.bin"}) {
    EXPECT_FALSE(containsBytes(first, leak)) << leak;
  }
  // The third build is checked as well, since it was the one built from copy-of-app.
  EXPECT_FALSE(containsBytes(readBytes(builds[2].out), "copy-of-app"));
  // Nothing left in the temporary directories either.
  EXPECT_EQ(listDir(tmpA), std::vector<std::string>{});
  EXPECT_EQ(listDir(tmpB), std::vector<std::string>{});
}

TEST(LauncherBuild, ReplacesAnExistingOutput) {
  ScratchDir scratch;
  makeTree(scratch);
  // The old file has mode 0600 and other content. It must be replaced entirely, and the new file
  // gets mode 0755, not the old mode.
  scratch.file("launcher", "old", 0600);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "launcher"}).exitCode, 0);
  EXPECT_EQ(runPacker({"list", scratch / "launcher"}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat((scratch / "launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A text longer than its field in the record is refused before anything
// is written.
TEST(LauncherBuild, TextsLongerThanTheirFieldAreRefused) {
  ScratchDir scratch;
  makeTree(scratch);
  // 4095 bytes is the longest text accepted; one byte more is refused with exit code 1.
  const std::string fits(4095, 'f');
  ASSERT_EQ(
      runPacker({"build", scratch / "app", "-o", scratch / "fits", "--version", fits}).exitCode, 0);
  const RunResult r =
      runPacker({"build", scratch / "app", "-o", scratch / "long", "--version", fits + "g"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            std::string(kErrorPrefix) + "--version: text must be at most 4095 bytes with no NUL\n");
  // The refusal happens before any output file is created.
  EXPECT_FALSE(isPresent(scratch / "long"));
}

// ---- Launcher images that are refused -------------------------------------

struct BadImage {
  const char* label;
  // Makes the image at the path given, from the real image's bytes.
  std::function<void(const std::string& path, const Bytes& real)> make;
  std::string reasonHas;
};

void PrintTo(const BadImage& b, std::ostream* os) { *os << b.label; }

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The real image with the record's 32-bit field at `offset` set to `value`.
Bytes withRecordField(const Bytes& real, size_t offset, uint32_t value) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  auto record = findElfSection(real, ".morvex_record");
  EXPECT_TRUE(record.ok());
  Bytes changed = real;
  const size_t at = static_cast<size_t>(record->data() - real.data()) + offset;
  // Writes the value little-endian. For example, 99 at offset 8 becomes the bytes 63 00 00 00 at
  // the record's start plus 8.
  for (size_t i = 0; i < 4; ++i) changed[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return changed;
}

class BadImages : public ::testing::TestWithParam<std::tuple<BadImage, std::string>> {};

// Each bad image is tried with both build and embed.
TEST_P(BadImages, AreRefusedWithOneLineAndNothingLeftBehind) {
  const auto& [bad, command] = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  // A few bytes of input for embed, which takes any bytes.
  scratch.file("payload.bin", "KAX");
  scratch.dir("out");
  // An earlier output exists, so a failed build must neither replace it nor leave a temporary file
  // beside it.
  scratch.file("out/launcher", "previous");
  const std::string image = scratch / "image";
  bad.make(image, readBytes(MORVEX_TEST_LAUNCHER_IMAGE));

  // build reads a tree, while embed reads a file.
  const std::string input = command == "build" ? scratch / "app" : scratch / "payload.bin";
  const RunResult r =
      runPacker({command, input, "-o", scratch / "out/launcher", "--launcher", image});
  EXPECT_EQ(r.exitCode, 1);
  const auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with(std::string(kErrorPrefix) + image + ": ")) << lines[0];
  EXPECT_NE(lines[0].find(bad.reasonHas), std::string::npos) << lines[0];
  // The old output is untouched and no temporary file remains.
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{"launcher"});
  EXPECT_EQ(readBytes(scratch / "out/launcher"), bytesOf("previous"));
}

// "missing" creates nothing. "truncated_header" keeps 40 bytes, fewer than an ELF64 header.
// "truncated_half" keeps a readable header but loses data it refers to. "thirty_two_bit" sets byte
// 4, ELF's class byte, to 1, which marks a 32-bit file. "another_elf" is the packer's own
// executable, a valid ELF file without the record. The last four change a single record field at
// offsets 8, 12 and 16.
const BadImage kBadImages[] = {
    {"missing", [](const std::string&, const Bytes&) {}, "cannot open"},
    {"directory", [](const std::string& p, const Bytes&) { fs::create_directory(p); },
     "not a regular file"},
    {"empty", [](const std::string& p, const Bytes&) { writeBytes(p, {}); }, "not an ELF file"},
    {"text_file",
     [](const std::string& p, const Bytes&) { writeBytes(p, bytesOf("#!/bin/sh\necho hi\n")); },
     "not an ELF file"},
    {"truncated_header",
     [](const std::string& p, const Bytes& real) {
       writeBytes(p, Bytes(real.begin(), real.begin() + 40));
     },
     "not an ELF file"},
    {"truncated_half",
     [](const std::string& p, const Bytes& real) {
       writeBytes(p, Bytes(real.begin(), real.begin() + static_cast<ptrdiff_t>(real.size() / 2)));
     },
     "past the end of the file"},
    {"thirty_two_bit",
     [](const std::string& p, const Bytes& real) {
       Bytes changed = real;
       changed[4] = 1;
       writeBytes(p, changed);
     },
     "not a 64-bit little-endian ELF file"},
    {"another_elf",
     [](const std::string& p, const Bytes&) { writeBytes(p, readBytes(MORVEX_PACK_PATH)); },
     "no .morvex_record section"},
    {"wrong_layout_version",
     [](const std::string& p, const Bytes& real) { writeBytes(p, withRecordField(real, 8, 99)); },
     "layout version 99; this packer writes version 2"},
    // The image of an earlier build has no room for what this packer writes.
    {"earlier_layout_version",
     [](const std::string& p, const Bytes& real) { writeBytes(p, withRecordField(real, 8, 1)); },
     "layout version 1; this packer writes version 2"},
    {"wrong_record_size",
     [](const std::string& p, const Bytes& real) { writeBytes(p, withRecordField(real, 12, 64)); },
     "record of the wrong size"},
    {"already_packed",
     [](const std::string& p, const Bytes& real) { writeBytes(p, withRecordField(real, 16, 1)); },
     "already packed"},
};

// Combine pairs all 12 images with both commands, giving 24 instances. Each is named by label and
// command, for example "missing_build".
INSTANTIATE_TEST_SUITE_P(Cases, BadImages,
                         ::testing::Combine(::testing::ValuesIn(kBadImages),
                                            ::testing::Values("build", "embed")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace morvex::pack::test
