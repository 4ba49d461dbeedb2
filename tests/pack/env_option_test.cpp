// --env as users give it to morvex-pack: the settings it refuses, and how
// `list` shows the ones it packed; and that one files packed for the
// record's earlier layout, which had no settings, are still read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>

#include "harness.h"
#include "pack/elf/elf_section.h"
#include "pack/io/file_util.h"
#include "pack/onefile/build_id.h"
#include "pack/onefile/onefile_writer.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// Substring test used for the list and verify output, which holds more lines than each test
// checks.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// run is executable (0755) and lib/data is plain, giving build and extract both a program and a
// nested file.
void makeTree(const ScratchDir& s) {
  s.file("app/run", "#!/bin/sh\necho hi\n", 0755);
  s.file("app/lib/data", "data");
}

// ---- Refused settings ---------------------------------------------------

struct EnvRefusal {
  // Becomes the test name together with the command, so it must be unique and usable as a gtest
  // name.
  const char* label;
  std::vector<std::string> settings;  // each given as --env SETTING
  std::string problem;                // the line's text before the hint
};

void PrintTo(const EnvRefusal& r, std::ostream* os) { *os << r.label; }

// Follows the quoted name in each message that refuses a name.
const std::string kNotAName =
    "' is not a variable name (letters, digits and '_', not starting with a digit)";
// The one-setting case is "A=" with 4093 bytes: 4095 bytes, a NUL and the final NUL make 4097.
const std::string kTooLong =
    "the --env settings take 4097 bytes and at most 4096 fit (each NAME=VALUE and a NUL, "
    "and one NUL more at the end)";

// 40 settings "Vnn=" + 95 bytes of value and a NUL: 100 bytes each, then
// the list's end, and one setting of `last` bytes.
std::vector<std::string> manySettings(size_t last) {
  // Worked count: "Vnn=" plus 95 'v' is 99 bytes, and with its NUL 100; 40 of these make 4000.
  // "L=" plus last-3 'l' is last-1 bytes, last with its NUL, and the end NUL brings the total to
  // 4001+last. So 95 fits exactly (4096) and 96 is one byte over.
  std::vector<std::string> settings;
  // 10 to 49 gives names of exactly two digits, so every setting has the same length.
  for (int i = 10; i < 50; ++i) {
    std::string setting = "V";
    setting += std::to_string(i);
    setting += '=';
    setting.append(95, 'v');
    settings.push_back(setting);
  }
  std::string final = "L=";
  // last must be at least 3, or last-3 wraps around as a size_t.
  final.append(last - 3, 'l');
  settings.push_back(final);
  return settings;
}

// Each problem is checked against the whole error line, so every word matters, including the
// position in "at byte 1".
const EnvRefusal kEnvRefusals[] = {
    {"empty", {""}, "--env '' is not NAME=VALUE"},
    {"no_equals", {"PYTHONHOME"}, "--env 'PYTHONHOME' is not NAME=VALUE"},
    {"no_name", {"=x"}, "--env '=x' has no name before '='"},
    {"digit_first", {"1A=x"}, "--env '1A=x': '1A" + kNotAName},
    {"dash", {"A-B=x"}, "--env 'A-B=x': 'A-B" + kNotAName},
    {"launcher_prefix",
     {"MORVEX_X=1"},
     "--env 'MORVEX_X=1': names beginning with MORVEX_ are the launcher's own"},
    {"unknown_token",
     {"A={RUN_DIR}/{NOPE}"},
     "unknown token '{NOPE}' in --env 'A={RUN_DIR}/{NOPE}'"},
    {"unclosed_token", {"A={RUN_DIR"}, "unclosed '{' at byte 1 of the value of --env 'A={RUN_DIR'"},
    // The first refused setting is the one named, wherever it stands.
    {"bad_after_good", {"A=1", "B=2", "3=x"}, "--env '3=x': '3" + kNotAName},
    {"name_twice", {"A=1", "B=2", "A=1"}, "--env A given more than once"},
    {"one_too_long", {"A=" + std::string(4093, 'x')}, kTooLong},
    {"many_too_long", manySettings(96), kTooLong},
    // The line stays one line whatever the value holds.
    {"newline_in_bad_value", {"A=x\n{NOPE}"}, "unknown token '{NOPE}' in --env 'A=x\\n{NOPE}'"},
};

// The second value is the command, build or embed, whose hint ends the line.
class EnvRefused : public ::testing::TestWithParam<std::tuple<EnvRefusal, std::string>> {};

TEST_P(EnvRefused, ExitTwoWithTheExactLineAndNothingWritten) {
  // The payload is packed first only so that embed has an input. Both commands write into out/,
  // which must stay empty.
  const auto& [refusal, command] = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  scratch.dir("out");
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  // build takes the tree and embed takes the packed payload. The output path is the same for both.
  std::vector<std::string> args = {command,
                                   command == "build" ? scratch / "app" : scratch / "p.bin", "-o",
                                   scratch / "out/result"};
  // Each setting goes in as its own --env pair, in list order, which the bad_after_good case
  // depends on.
  for (const std::string& setting : refusal.settings) args.insert(args.end(), {"--env", setting});
  const RunResult r = runPacker(args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvex-pack: error: " + refusal.problem + " (try 'morvex-pack " + command +
                       " --help')\n");
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

// Every refusal runs once with each command, named label_command.
INSTANTIATE_TEST_SUITE_P(Cases, EnvRefused,
                         ::testing::Combine(::testing::ValuesIn(kEnvRefusals),
                                            ::testing::Values("build", "embed")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// What fits exactly is packed: the refusal above is not one byte early.
TEST(EnvOption, SettingsThatFillTheFieldExactlyArePacked) {
  // The same two layouts as the refusals above, each one byte shorter: 4092 'x' gives 4096, and
  // manySettings(95) gives 4096.
  for (const auto& settings :
       {std::vector<std::string>{"A=" + std::string(4092, 'x')}, manySettings(95)}) {
    ScratchDir scratch;
    makeTree(scratch);
    std::vector<std::string> args = {"build", scratch / "app", "-o", scratch / "one"};
    for (const std::string& setting : settings) args.insert(args.end(), {"--env", setting});
    const RunResult r = runPacker(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const RunResult listed = runPacker({"list", scratch / "one"});
    // The last setting is the one that reaches the limit, so finding it listed shows that nothing
    // was cut off.
    EXPECT_TRUE(contains(listed.out, "env " + settings.back() + "\n")) << listed.out;
  }
}

// --env is not an option of the commands that write no launcher.
TEST(EnvOption, AppliesOnlyToBuildAndEmbed) {
  ScratchDir scratch;
  makeTree(scratch);
  // payload is refused with exit code 2 even though A=1 is a valid setting.
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p", "--env", "A=1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "morvex-pack: error: option '--env' does not apply to 'payload' (try 'morvex-pack "
            "payload --help')\n");
}

// A caller of the library is held to the command line's rules.
TEST(EnvOption, TheWriterRefusesWhatTheCommandLineWould) {
  // Goes past the command line straight to writeOneFile, with a launcher image parsed from the one
  // built into the packer.
  auto image = parseLauncherImage(embeddedLauncherImage());
  ASSERT_TRUE(image.ok());
  struct Case {
    std::vector<EnvSetting> env;
    std::string reason;
  };
  const Case cases[] = {
      {{{"1A", "x"}}, "--env '1A=x': '1A" + kNotAName},
      {{{"MORVEX_ONEFILE_PARENT", "1"}},
       "--env 'MORVEX_ONEFILE_PARENT=1': names beginning with MORVEX_ are the launcher's own"},
      {{{"A", "{NOPE}"}}, "unknown token '{NOPE}' in --env 'A={NOPE}'"},
      // A name with '=' would be read back as another name and value.
      {{{"A=B", "c"}}, "'A=B' is not a variable name"},
      {{{"A", "1"}, {"A", "2"}}, "--env A given more than once"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    LauncherTexts texts;
    texts.env = c.env;
    // The callback only flushes: the settings check has to fail before any payload matters.
    const Status written =
        writeOneFile(*image, texts, scratch / "one", [](OutputStream& out) { return out.flush(); });
    ASSERT_FALSE(written.ok()) << c.reason;
    // The error keeps --env as its subject and the message without the help hint. Reasons are
    // compared exactly.
    EXPECT_EQ(written.error().subject, "--env");
    EXPECT_EQ(written.error().reason, c.reason);
    // A refused write leaves no file, not even a partial or temporary one, in the scratch
    // directory.
    EXPECT_EQ(listDir(scratch.path()), std::vector<std::string>{});
  }
}

// ---- What list shows ------------------------------------------------------

TEST(EnvOption, ListShowsTheSettingsInTheOrderGiven) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  // The last value holds a quote, a backslash and a tab, to compare how text and JSON escape them.
  const std::vector<std::string> settings = {"PYTHONHOME={RUN_DIR}",
                                             "LD_LIBRARY_PATH={RUN_DIR}/lib:{HOME}/lib",
                                             "EMPTY=", "ABC=q\"uote\\d\ttab"};
  // Both commands must record the same settings in the same order.
  for (const std::string command : {"build", "embed"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {
        command, command == "build" ? scratch / "app" : scratch / "p.bin", "-o", scratch / "one"};
    for (const std::string& setting : settings) args.insert(args.end(), {"--env", setting});
    ASSERT_EQ(runPacker(args).exitCode, 0);

    const RunResult text = runPacker({"list", scratch / "one"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // The text listing doubles the backslash and writes the tab as \t but leaves the quote as it
    // is. The lines follow straight after the version line.
    EXPECT_TRUE(contains(text.out,
                         "version 2.0.0\n"
                         "env PYTHONHOME={RUN_DIR}\n"
                         "env LD_LIBRARY_PATH={RUN_DIR}/lib:{HOME}/lib\n"
                         "env EMPTY=\n"
                         "env ABC=q\"uote\\\\d\\ttab\n"))
        << text.out;

    const RunResult json = runPacker({"list", "--json", scratch / "one"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // JSON also escapes the quote, and an empty value becomes "".
    EXPECT_TRUE(
        contains(json.out,
                 "  \"version\": \"2.0.0\",\n"
                 "  \"env\": [{\"name\": \"PYTHONHOME\", \"value\": \"{RUN_DIR}\"}, "
                 "{\"name\": \"LD_LIBRARY_PATH\", \"value\": \"{RUN_DIR}/lib:{HOME}/lib\"}, "
                 "{\"name\": \"EMPTY\", \"value\": \"\"}, "
                 "{\"name\": \"ABC\", \"value\": \"q\\\"uote\\\\d\\ttab\"}],\n"))
        << json.out;
  }
}

TEST(EnvOption, AOneFileWithoutSettingsListsNone) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "one"}).exitCode, 0);
  const RunResult text = runPacker({"list", scratch / "one"});
  // The leading newline ties the match to the start of a line.
  EXPECT_FALSE(contains(text.out, "\nenv ")) << text.out;
  const RunResult json = runPacker({"list", "--json", scratch / "one"});
  // JSON still writes the env key, as an empty array.
  EXPECT_TRUE(contains(json.out, "  \"env\": [],\n")) << json.out;
}

// ---- One files of layout version 1 ----------------------------------------

void putLE(Bytes& bytes, size_t at, uint64_t value, size_t width) {
  // Little-endian, the byte order of the ELF header and of the fields this file rewrites.
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLE(const Bytes& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

void writeWhole(const fs::path& path, const Bytes& bytes) {
  // The temporary stream truncates the file, and its destructor closes it at the end of the
  // statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Turns the one file at `path` (packed without settings) into what a packer
// of layout 1 wrote: the record's version and size fields say 1 and
// 64 + 4 * 4096, its section ends after the four texts, and the build id is
// that of the bytes so changed, in both its places.
void makeLayoutOne(const fs::path& path) {
  Bytes bytes = readBytes(path);
  auto record = findElfSection(bytes, MORVEX_RECORD_SECTION);
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->size(), MORVEX_RECORD_SIZE);
  const size_t recordAt = static_cast<size_t>(record->data() - bytes.data());
  // Only a version-2 record of full size is converted. The record size field then drops to the
  // size without the environment.
  ASSERT_EQ(getLE(bytes, recordAt + MORVEX_RECORD_OFFSET_VERSION, 4), 2u);
  putLE(bytes, recordAt + MORVEX_RECORD_OFFSET_VERSION, 1, 4);
  putLE(bytes, recordAt + MORVEX_RECORD_OFFSET_RECORD_SIZE, MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT,
        4);
  // The section header whose sh_offset is the record's: its sh_size.
  const uint64_t headers = getLE(bytes, 40, 8);
  // e_shentsize and e_shnum are read straight from the ELF header. The loop finds the header by
  // its offset together with the full record size.
  const uint64_t headerSize = getLE(bytes, 58, 2);
  const uint64_t count = getLE(bytes, 60, 2);
  size_t changed = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t header = static_cast<size_t>(headers + i * headerSize);
    if (getLE(bytes, header + 24, 8) == recordAt &&
        getLE(bytes, header + 32, 8) == MORVEX_RECORD_SIZE) {
      putLE(bytes, header + 32, MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT, 8);
      ++changed;
    }
  }
  // Exactly one header must match, or the section would still cover the environment area.
  ASSERT_EQ(changed, 1u);
  // Written before mapping, so the build id is computed over the changed record and header.
  writeWhole(path, bytes);

  auto mapped = MappedFile::open(path);
  ASSERT_TRUE(mapped.ok());
  auto places = buildIdPlacesOf(mapped->bytes());
  ASSERT_TRUE(places.ok()) << places.error().reason;
  // The note and the record are left out of the hash because both hold the id itself.
  const ByteRange excluded[] = {places->note, places->record};
  const BuildId id = buildIdOf(*mapped, places->payloadOffset, excluded);
  // The id goes into both places and the file is written again. Since those ranges are excluded,
  // the new id stays consistent.
  for (const ByteRange& place : excluded) std::memcpy(&bytes[place.offset], id.data(), id.size());
  writeWhole(path, bytes);
}

class LayoutOne : public ::testing::Test {
 protected:
  // Packs with a product, exec mode and a run directory so that the list tests can show each one
  // read back from the layout-1 record.
  LayoutOne() {
    makeTree(scratch_);
    const RunResult r = runPacker({"build", scratch_ / "app", "-o", scratch_ / "old", "--product",
                                   "Old", "--exec", "--run-dir", "{TEMP}/old-{PID}"});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a constructor. A failed
    // build still goes on to makeLayoutOne.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    makeLayoutOne(scratch_ / "old");
  }
  ScratchDir scratch_;
};

TEST_F(LayoutOne, ListsWithItsTextsAndRunModeAndNoSettings) {
  const RunResult text = runPacker({"list", scratch_ / "old"});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(contains(text.out, "main run\n")) << text.out;
  // The texts and the run mode survive the smaller record, and the listing shows no settings.
  EXPECT_TRUE(
      contains(text.out, "product Old\nversion 2.0.0\nrun directory {TEMP}/old-{PID} (fresh)\n"))
      << text.out;
  EXPECT_TRUE(contains(text.out, "the application runs in place of the launcher (exec)\n"))
      << text.out;
  EXPECT_FALSE(contains(text.out, "\nenv ")) << text.out;

  const RunResult json = runPacker({"list", "--json", scratch_ / "old"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // A layout-1 file still gets an empty env key, in the same place as in a current file.
  EXPECT_TRUE(
      contains(json.out, "  \"product\": \"Old\",\n  \"version\": \"2.0.0\",\n  \"env\": [],\n"))
      << json.out;
  EXPECT_TRUE(contains(json.out, "\"exec\": true")) << json.out;
}

TEST_F(LayoutOne, VerifiesAndExtracts) {
  // verify must accept the rewritten build id, and extract must still reach the payload through
  // the shorter record section.
  const RunResult verified = runPacker({"verify", scratch_ / "old"});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_TRUE(contains(verified.out, ": ok: launcher with a well-formed payload")) << verified.out;
  const RunResult extracted = runPacker({"extract", scratch_ / "old", "-o", scratch_ / "x"});
  EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(readFile(scratch_ / "x/lib/data"), "data");
}

// Damage still shows: the build id covers the earlier record too.
TEST_F(LayoutOne, AChangedByteIsDamage) {
  Bytes bytes = readBytes(scratch_ / "old");
  auto record = findElfSection(bytes, MORVEX_RECORD_SECTION);
  ASSERT_TRUE(record.ok());
  ASSERT_EQ(record->size(), MORVEX_RECORD_SIZE_WITHOUT_ENVIRONMENT);
  // The byte just past the first text field, which this test treats as the start of the product
  // text.
  const size_t product = static_cast<size_t>(record->data() - bytes.data()) +
                         MORVEX_RECORD_OFFSET_TEXTS + kTextFieldSize;
  // Changing 'O' of "Old" to 'N' is not matched by a new build id, so verify must report damage
  // with exit code 1.
  bytes[product] = 'N';
  writeWhole(scratch_ / "old", bytes);
  const RunResult verified = runPacker({"verify", scratch_ / "old"});
  EXPECT_EQ(verified.exitCode, 1);
  EXPECT_TRUE(contains(verified.err, "damaged: the build id doesn't match the contents"))
      << verified.err;
}

// An earlier one file at the output path of a build inside the tree is
// still taken for this build's own earlier output, and replaced.
TEST_F(LayoutOne, IsReplacedAsAnEarlierOutputInsideTheTree) {
  // With the earlier output inside the tree, the build has to spot it as its own output and not
  // pack it.
  fs::rename(scratch_ / "old", scratch_ / "app/old");
  const RunResult r =
      runPacker({"build", scratch_ / "app", "-o", scratch_ / "app/old", "--main", "run"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const RunResult json = runPacker({"list", "--json", scratch_ / "app/old"});
  // The replaced file is a fresh build without settings, and no packed entry is named "old".
  EXPECT_TRUE(contains(json.out, "  \"env\": [],\n")) << json.out;
  EXPECT_FALSE(contains(json.out, "\"name\": \"old\"")) << json.out;
}

}  // namespace
}  // namespace morvex::pack::test
