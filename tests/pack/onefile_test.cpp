// What every one file is, whoever looks at it: an ELF executable that the
// usual tools accept, made without any toolchain, the same bytes for the
// same inputs, and never left half-written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "harness.h"
#include "pack/elf/elf_section.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

void makeTree(const ScratchDir& s) {
  s.file("app/run",
         "#!/bin/sh\necho \"hello from $(basename \"$0\")\"\ncat \"$(dirname \"$0\")/data/blob\" | "
         "wc -c\n",
         0755);
  s.file("app/data/blob", std::string(300000, 'x'));
  s.link("app/data/alias", "blob");
}

// Builds the one file for the tree "app" with this build's launcher image.
std::string packOneFile(const ScratchDir& s, const std::string& name) {
  const RunResult r =
      runPacker({"build", s / "app", "-o", s / name, "--launcher", MORVEX_TEST_LAUNCHER_IMAGE});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return s / name;
}

std::string buildOneFile(const ScratchDir& s) {
  makeTree(s);
  return packOneFile(s, "app.run");
}

const std::string kExpectedRun = "hello from run\n300000\n";

// ---- The tools agree ---------------------------------------------------------

struct ToolCase {
  const char* label;
  std::function<std::vector<std::string>(const std::string& file)> argv;
  std::vector<std::string> outputHas;
  bool releaseOnly = false;       // valgrind and the sanitizers don't mix
  bool dynamicImageOnly = false;  // what holds of a dynamically linked image alone
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.label; }

class ToolAgreement : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolAgreement, AcceptsTheOneFile) {
  const ToolCase& c = GetParam();
  if (c.releaseOnly && sanitizerBuild()) GTEST_SKIP() << "not under the sanitizers";
  if (c.dynamicImageOnly && staticLauncherImage()) GTEST_SKIP() << "the image is static";
  ScratchDir scratch;
  const std::string file = buildOneFile(scratch);
  const std::vector<std::string> argv = c.argv(file);
  if (!fs::exists(argv.front())) GTEST_SKIP() << argv.front() << " is not installed";
  const RunResult r = run(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const std::string& has : c.outputHas)
    EXPECT_TRUE(contains(r.out + r.err, has)) << has << " in\n" << r.out << r.err;
  for (const char* complaint :
       {"Warning", "warning:", "Error", "not in executable format", "invalid"}) {
    EXPECT_FALSE(contains(r.out + r.err, complaint)) << complaint << " in\n" << r.out << r.err;
  }
}

const ToolCase kTools[] = {
    {"readelf",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/readelf", "-lSW", f};
     },
     {".morvex_payload", ".morvex_record", "LOAD"}},
    {"objdump",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/objdump", "-h", f};
     },
     {".morvex_payload", "file format elf64-x86-64"}},
    {"file",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/file", f};
     },
     {"ELF 64-bit LSB", "x86-64",
      staticLauncherImage() ? "static-pie linked" : "dynamically linked"}},
    {"gdb",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/gdb", "-nx", "-batch", "-ex", "info files", f};
     },
     {".morvex_payload"}},
    {"valgrind",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/valgrind", "-q", "--error-exitcode=99", f};
     },
     {kExpectedRun},
     true},
    {"needs_libc_alone",
     [](const std::string& f) {
       return std::vector<std::string>{"/usr/bin/readelf", "-d", f};
     },
     {"Shared library: [libc.so.6]"},
     true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolAgreement, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(OneFile, NeedsNoLibraryButLibc) {
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer build's image needs the sanitizer runtimes";
  if (staticLauncherImage()) GTEST_SKIP() << "the image is static: NeedsNothingButTheKernel";
  ScratchDir scratch;
  const RunResult r = run("/usr/bin/readelf", {"-d", buildOneFile(scratch)});
  size_t needed = 0;
  for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos;
       at = r.out.find("(NEEDED)", at + 1))
    ++needed;
  EXPECT_EQ(needed, 1u) << r.out;
}

// A static image: the kernel loads it and nothing else is asked for, no
// program interpreter, no library, no symbol version of one; and it is
// still position-independent, loaded at a random address.
TEST(OneFile, NeedsNothingButTheKernel) {
  if (!staticLauncherImage()) GTEST_SKIP() << "this build's image is dynamic";
  ScratchDir scratch;
  const std::string file = buildOneFile(scratch);
  const RunResult r = run("/usr/bin/readelf", {"-ldW", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "DYN (Position-Independent Executable file)")) << r.out;
  for (const char* absent : {"INTERP", "Requesting program interpreter", "(NEEDED)", "(VERNEED)",
                             "(VERSYM)", "(VERDEF)"}) {
    EXPECT_FALSE(contains(r.out, absent)) << absent << " in\n" << r.out;
  }
  const RunResult versions = run("/usr/bin/objdump", {"-T", file});
  EXPECT_FALSE(contains(versions.out, "GLIBC_")) << versions.out;
  const RunResult ran = run(file, {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
}

// The fault-injection shim lives in a test-only variant of the image: the
// image the packer carries, and so every one file, holds none of its names
// or texts.
TEST(OneFile, CarriesNoFaultInjection) {
  ScratchDir scratch;
  const Bytes bytes = readBytes(buildOneFile(scratch));
  const std::string text(bytes.begin(), bytes.end());
  for (const char* absent : {"morvex-fault", "MORVEX_FAULT", "__wrap_", "__real_"}) {
    EXPECT_FALSE(contains(text, absent)) << absent;
  }
}

// A one file that a test runs with faults gets the fault-carrying image in
// place; everything the packer put into it must come along unchanged, or
// the test would run something else than it built: the record (but for
// the payload's place relative to it), the build id note, the payload, the
// listing, and what a run does without fault rules.
TEST(OneFile, TheFaultImageKeepsWhatThePackerWrote) {
  if (!staticLauncherImage()) GTEST_SKIP() << "faults reach a dynamic image by LD_PRELOAD";
  ScratchDir scratch;
  makeTree(scratch);
  const RunResult built =
      runPacker({"build", scratch / "app", "-o", scratch / "app.run", "--launcher",
                 MORVEX_TEST_LAUNCHER_IMAGE, "--product", "Probe", "--version", "9.1", "--run-dir",
                 "{TEMP}/fault-image-{PID}", "--forward-signals", "--compress"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const fs::path file = scratch / "app.run";
  const Bytes before = readBytes(file);
  const std::string listedBefore = runPacker({"list", file}).out;
  useFaultImage(file);
  const Bytes after = readBytes(file);
  ASSERT_NE(after, before) << "the one file still has the real image";

  auto section = [](const Bytes& bytes, const char* name) {
    auto found = findElfSection(bytes, name);
    EXPECT_TRUE(found.ok()) << name;
    return found.ok() ? Bytes(found->begin(), found->end()) : Bytes{};
  };
  Bytes recordBefore = section(before, ".morvex_record");
  Bytes recordAfter = section(after, ".morvex_record");
  ASSERT_EQ(recordAfter.size(), recordBefore.size());
  std::fill_n(recordBefore.begin() + 32, 8, 0);  // the payload's place
  std::fill_n(recordAfter.begin() + 32, 8, 0);
  EXPECT_EQ(recordAfter, recordBefore);
  EXPECT_EQ(section(after, ".note.gnu.build-id"), section(before, ".note.gnu.build-id"));
  EXPECT_EQ(section(after, ".morvex_payload"), section(before, ".morvex_payload"));
  EXPECT_EQ(runPacker({"list", file}).out, listedBefore);
  const RunResult ran = run(file, {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, kExpectedRun);
  // Once is enough: a second call leaves the file as it is.
  useFaultImage(file);
  EXPECT_EQ(readBytes(file), after);
}

TEST(OneFile, RunsAndCarriesItsBuildIdInNoteAndRecord) {
  ScratchDir scratch;
  const std::string file = buildOneFile(scratch);
  const RunResult ran = run(file, {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, kExpectedRun);
  const Bytes bytes = readBytes(file);
  auto note = findElfSection(bytes, ".note.gnu.build-id");
  auto record = findElfSection(bytes, ".morvex_record");
  ASSERT_TRUE(note.ok() && record.ok());
  ASSERT_EQ(note->size(), 32u);
  const Bytes id(note->begin() + 16, note->end());
  EXPECT_NE(id, Bytes(16, 0));
  EXPECT_EQ(Bytes(record->begin() + 40, record->begin() + 56), id);
}

// ---- Same inputs, same bytes ---------------------------------------------------

TEST(OneFile, SameInputsGiveTheSameBytesAndAnyChangeAnotherId) {
  ScratchDir scratch;
  makeTree(scratch);
  const std::string first = packOneFile(scratch, "first.run");
  const std::string second = packOneFile(scratch, "second.run");
  EXPECT_TRUE(readBytes(first) == readBytes(second));
  scratch.file("app/data/blob", std::string(299999, 'x') + "y");
  const std::string changed = packOneFile(scratch, "changed.run");
  const Bytes a = readBytes(first);
  const Bytes b = readBytes(changed);
  auto idOf = [](const Bytes& bytes) {
    auto note = findElfSection(bytes, ".note.gnu.build-id");
    return note.ok() ? Bytes(note->begin(), note->end()) : Bytes();
  };
  EXPECT_NE(idOf(a), idOf(b));
}

// ---- No toolchain --------------------------------------------------------------

TEST(NoToolchain, ThePackerExecutesNothing) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  ScratchDir scratch;
  makeTree(scratch);
  const RunResult r =
      run("/usr/bin/strace", {"-E", "ASAN_OPTIONS=detect_leaks=0", "-f", "-qq", "-e",
                              "trace=execve,execveat", "-o", scratch / "trace", MORVEX_PACK_PATH,
                              "build", scratch / "app", "-o", scratch / "app.run"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Bytes trace = readBytes(scratch / "trace");
  const std::string text(trace.begin(), trace.end());
  size_t execs = 0;
  for (size_t at = text.find("execve"); at != std::string::npos; at = text.find("execve", at + 1))
    ++execs;
  EXPECT_EQ(execs, 1u) << text;
  EXPECT_TRUE(contains(text, MORVEX_PACK_PATH)) << text;
  EXPECT_EQ(run(scratch / "app.run", {}).out, kExpectedRun);
}

// The compiler, the assembler and the linker hidden under empty file systems
// in a mount namespace of its own: packing works all the same.
TEST(NoToolchain, PacksWithTheToolchainHidden) {
  ScratchDir scratch;
  makeTree(scratch);
  const std::string script =
      "for d in /usr/local/bin /usr/bin; do mount -t tmpfs none \"$d\" || exit 90; done; "
      "for t in c++ g++ gcc cc as ld; do [ -e /usr/bin/$t ] && exit 91; done; "
      "exec \"$0\" \"$@\"";
  const RunResult r = run("/usr/bin/unshare",
                          {"-m", "--propagation", "private", "/bin/sh", "-c", script,
                           MORVEX_PACK_PATH, "build", scratch / "app", "-o", scratch / "app.run"});
  if (::geteuid() != 0 && (r.exitCode == 90 || contains(r.err, "unshare"))) {
    GTEST_SKIP() << "no mount namespace here: " << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "morvex-pack: note: " + (scratch / "app.run").string() +
                       ": runs on x86-64 Linux with any C library\n");
  EXPECT_EQ(run(scratch / "app.run", {}).out, kExpectedRun);
}

// ---- A full disk leaves nothing ------------------------------------------------

class FullDisk : public ::testing::TestWithParam<std::string> {};

TEST_P(FullDisk, FailsWithOneLineAndLeavesNoOutput) {
  ScratchDir scratch;
  makeTree(scratch);
  scratch.file("app/data/large", std::string(2 << 20, 'l'));
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "payload.bin"}).exitCode, 0);
  scratch.dir("out");
  const std::string input = GetParam() == "build" ? scratch / "app" : scratch / "payload.bin";
  // A file size limit of 1 MiB stands for a disk that fills up part-way.
  const RunResult r =
      run("/bin/sh", {"-c", "ulimit -f 2048 && exec \"$0\" \"$@\"", MORVEX_PACK_PATH, GetParam(),
                      input, "-o", scratch / "out/app.run"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.errLines()[0].starts_with("morvex-pack: error: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Commands, FullDisk, ::testing::Values("build", "embed"));

}  // namespace
}  // namespace morvex::pack::test
