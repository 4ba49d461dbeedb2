// Which launcher image the real packer writes a one file from: the one for
// the main's machine, the one --machine asks for, or the one --launcher
// gives, and the refusals when these disagree or the image isn't there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "harness.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

bool packerHasAarch64Image() { return !std::string(MORVEX_AARCH64_IMAGE_PATH).empty(); }

// The e_machine of an ELF file.
unsigned elfMachineOfFile(const fs::path& file) {
  const std::string bytes = readFile(file);
  if (bytes.size() < 20) return 0;
  return static_cast<unsigned char>(bytes[18]) | (static_cast<unsigned char>(bytes[19]) << 8);
}

struct MachineCase {
  const char* label;
  const char* machine;  // as --machine names it
  unsigned elfMachine;
  const char* main;   // a program for the machine
  const char* image;  // this build's launcher image for it
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.label; }

class ChosenImage : public ::testing::TestWithParam<MachineCase> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().image).empty()) {
      GTEST_SKIP() << "this build made no " << GetParam().machine << " launcher image";
    }
    scratch.dir("app/lib");
    fs::copy_file(GetParam().main, scratch / "app/main");
    fs::permissions(scratch / "app/main", fs::perms(0755));
    scratch.file("app/lib/data", std::string(10000, 'd'));
    scratch.link("app/current", "lib/data");
  }

  fs::path built(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"build", scratch / "app", "-o", scratch / name};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = runPacker(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return scratch / name;
  }

  ScratchDir scratch;
};

// The main's machine picks the image: the same bytes as asking for that
// machine, and as giving that machine's image of this build, which for an
// x86-64 tree is the one file a packer carrying that image alone writes.
// `payload` and `embed` make the same file again.
TEST_P(ChosenImage, TheMainsMachinePicksItsImage) {
  const MachineCase& c = GetParam();
  const fs::path chosen = built("chosen", {});
  const std::string bytes = readFile(chosen);
  EXPECT_EQ(elfMachineOfFile(chosen), c.elfMachine);
  EXPECT_EQ(readFile(built("asked", {"--machine", c.machine})), bytes);
  EXPECT_EQ(readFile(built("given", {"--launcher", c.image})), bytes);

  const RunResult payload = runPacker({"payload", scratch / "app", "-o", scratch / "payload"});
  ASSERT_EQ(payload.exitCode, 0) << payload.err;
  const RunResult embedded = runPacker({"embed", scratch / "payload", "-o", scratch / "embedded"});
  ASSERT_EQ(embedded.exitCode, 0) << embedded.err;
  EXPECT_EQ(readFile(scratch / "embedded"), bytes);
  // A compressed payload's main is read from its decoded bytes.
  const std::vector<std::string> compress = {"--compress", "--compress-level", "1"};
  const std::string compressed = readFile(built("compressed", compress));
  std::vector<std::string> payloadArgs = {"payload", scratch / "app", "-o", scratch / "cpayload"};
  payloadArgs.insert(payloadArgs.end(), compress.begin(), compress.end());
  ASSERT_EQ(runPacker(payloadArgs).exitCode, 0);
  const RunResult embeddedCompressed =
      runPacker({"embed", scratch / "cpayload", "-o", scratch / "cembedded"});
  ASSERT_EQ(embeddedCompressed.exitCode, 0) << embeddedCompressed.err;
  EXPECT_EQ(elfMachineOfFile(scratch / "cembedded"), c.elfMachine);
  EXPECT_EQ(readFile(scratch / "cembedded"), compressed);

  for (const fs::path& listed : {chosen, scratch / "payload"}) {
    const RunResult json = runPacker({"list", "--json", listed});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find(std::string("\"requires\": {\"machine\": \"") + c.machine + "\""),
              std::string::npos)
        << json.out;
  }
}

// Asked for the other machine, the main refuses the build: one line, exit
// 1, nothing written; so does an image given for the other machine.
TEST_P(ChosenImage, TheOtherMachineIsRefused) {
  const MachineCase& c = GetParam();
  const bool x86 = std::string(c.machine) == "x86-64";
  const std::string other = x86 ? "aarch64" : "x86-64";
  const std::string mainIs = x86 ? "x86-64" : "AArch64";
  const RunResult refused =
      runPacker({"build", scratch / "app", "-o", scratch / "out", "--machine", other});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "morvex-pack: error: " + (scratch / "app/main").string() +
                             ": main executable is an ELF file for " + mainIs + ", not " + other +
                             "; the one file will fail to start it (--force builds it anyway)\n");
  EXPECT_FALSE(fs::exists(scratch / "out"));

  const RunResult wrongImage = runPacker(
      {"build", scratch / "app", "-o", scratch / "out", "--machine", other, "--launcher", c.image});
  EXPECT_EQ(wrongImage.exitCode, 1);
  EXPECT_EQ(wrongImage.err, std::string("morvex-pack: error: ") + c.image +
                                ": is a launcher image for " + c.machine + ", not " + other +
                                " (--machine)\n");
  EXPECT_FALSE(fs::exists(scratch / "out"));

  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "payload"}).exitCode, 0);
  const RunResult embedded =
      runPacker({"embed", scratch / "payload", "-o", scratch / "out", "--machine", other});
  EXPECT_EQ(embedded.exitCode, 1);
  EXPECT_EQ(embedded.err, "morvex-pack: error: " + (scratch / "payload").string() +
                              ": main executable is an ELF file for " + mainIs + ", not " + other +
                              "; the one file will fail to start it\n");
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

INSTANTIATE_TEST_SUITE_P(Machines, ChosenImage,
                         ::testing::Values(MachineCase{"x86_64", "x86-64", 62, MORVEX_PACK_PATH,
                                                       MORVEX_TEST_LAUNCHER_IMAGE},
                                           MachineCase{"aarch64", "aarch64", 183,
                                                       MORVEX_AARCH64_PROBE_PATH,
                                                       MORVEX_AARCH64_IMAGE_PATH}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ChosenImage, AMachineNotNamedIsAUsageError) {
  ScratchDir scratch;
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  for (const char* command : {"build", "payload"}) {
    const RunResult r =
        runPacker({command, scratch / "app", "-o", scratch / "out", "--machine", "arm64"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, std::string("morvex-pack: error: machine must be x86-64 or aarch64, not "
                                 "'arm64' (try 'morvex-pack ") +
                         command + " --help')\n");
    EXPECT_FALSE(fs::exists(scratch / "out"));
  }
}

// A #! script says nothing of a machine: x86-64 unless asked.
TEST(ChosenImage, AScriptMainIsForX86_64UnlessAsked) {
  ScratchDir scratch;
  scratch.file("app/main", "#!/bin/sh\necho hi\n", 0755);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "plain"}).exitCode, 0);
  EXPECT_EQ(elfMachineOfFile(scratch / "plain"), 62u);
  if (!packerHasAarch64Image()) GTEST_SKIP() << "this build made no aarch64 launcher image";
  const RunResult asked =
      runPacker({"build", scratch / "app", "-o", scratch / "arm", "--machine", "aarch64"});
  ASSERT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(elfMachineOfFile(scratch / "arm"), 183u);
}

// A packer built without the aarch64 cross tools says so, and writes
// nothing; one built with them packs the same main.
TEST(ChosenImage, AnAarch64MainNeedsThePackersAarch64Image) {
  ScratchDir scratch;
  scratch.file("app/main", elfHeaderFor(183), 0755);
  const RunResult r = runPacker({"build", scratch / "app", "-o", scratch / "out"});
  if (packerHasAarch64Image()) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(elfMachineOfFile(scratch / "out"), 183u);
  } else {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "morvex-pack: error: this morvex-pack carries no aarch64 launcher image (it was "
              "built without the aarch64 cross compilers); give one with --launcher\n");
    EXPECT_FALSE(fs::exists(scratch / "out"));
  }
}

// The aarch64 image is what the x86-64 one is, for its machine: a static
// executable with no program interpreter, small enough to carry.
TEST(ChosenImage, TheAarch64ImageIsStaticAndAtMost400KiB) {
  if (!packerHasAarch64Image()) GTEST_SKIP() << "this build made no aarch64 launcher image";
  const fs::path image = MORVEX_AARCH64_IMAGE_PATH;
  EXPECT_LE(fs::file_size(image), 400u * 1024u);
  EXPECT_EQ(elfMachineOfFile(image), 183u);
  const std::string bytes = readFile(image);
  EXPECT_EQ(bytes.find("/lib/ld-"), std::string::npos) << "the image names a program interpreter";
  EXPECT_EQ(bytes.find("libc.so"), std::string::npos) << "the image names a shared C library";
}

}  // namespace
}  // namespace morvex::pack::test
