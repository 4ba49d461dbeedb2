// One files built with --collect-libraries, run in a root that holds only
// this release's C library (scripts/install-deps.sh unpacks it from
// Debian's libc6), with /proc, /dev/null and /dev/urandom: nothing but what
// the one file carries can satisfy a library there. Beside the programs:
// what the build says and refuses, that it leaves the tree as it was and
// makes the same bytes twice, and what the application's environment holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "harness.h"
#include "usage_errors.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

const fs::path kFixtures = MORVEX_LIBRARY_FIXTURES;
const fs::path kLibcRoot = MORVEX_LIBC6_ROOT;
const fs::path kArm64LibcRoot = MORVEX_ARM64_LIBC6_ROOT;
// Empty where this build made none.
const std::string kAarch64Program = MORVEX_AARCH64_LIBRARY_FIXTURE;
const std::string kAarch64Image = MORVEX_AARCH64_IMAGE_PATH;
// A launcher image that is not static (the sanitizer build's) needs more
// than the C library itself, so it can't run in the root.
constexpr char kImageNotStatic[] = "the launcher image is not static: it can't run in a root of libc6 alone";

void copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// The tree's files and their contents, to compare before and after.
std::vector<std::string> snapshot(const fs::path& tree) {
  std::vector<std::string> out;
  for (const std::string& name : listTree(tree)) {
    const fs::path path = tree / name;
    const auto status = fs::symlink_status(path);
    std::string line = name;
    if (fs::is_regular_file(status)) {
      line += " " + std::to_string(static_cast<unsigned>(status.permissions())) + " " + readFile(path);
    }
    out.push_back(line);
  }
  return out;
}

class CollectedLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kLibcRoot / ".complete")) {
      GTEST_SKIP() << "no libc6 root in " << kLibcRoot << " (scripts/install-deps.sh makes it as root)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "chroot and mounting /proc need root";
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
      GTEST_SKIP() << "unshare or chroot isn't installed";
    }
  }

  // A fresh root of libc6 alone (`libc`'s), with the one file at /onefile.
  fs::path makeRoot(const fs::path& oneFile, const fs::path& libc = kLibcRoot) {
    const fs::path root = scratch_ / "root";
    fs::remove_all(root);
    fs::copy(libc, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* dir : {"tmp", "proc", "dev", "work"}) fs::create_directories(root / dir);
    for (const char* device : {"dev/null", "dev/urandom"}) writeFile(root / device, "");
    fs::copy_file(oneFile, root / "onefile");
    fs::permissions(root / "onefile", fs::perms(0755));
    return root;
  }

  // Runs /onefile ARGS in the root, in a mount namespace of its own.
  RunResult runInRoot(const fs::path& root, const std::vector<std::string>& args) {
    RunOptions options;
    options.env["TMPDIR"] = "/tmp";
    options.env["HOME"] = "/work";
    options.timeout = std::chrono::seconds(120);
    const std::string script =
        "mount --make-rprivate / && mount -t proc proc \"$1/proc\" && "
        "mount --bind /dev/null \"$1/dev/null\" && mount --bind /dev/urandom \"$1/dev/urandom\" && "
        "root=$1 && shift && exec chroot \"$root\" /onefile \"$@\"";
    std::vector<std::string> command = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script, "sh",
                                        root.string()};
    command.insert(command.end(), args.begin(), args.end());
    return runProcess(command, options);
  }

  ScratchDir scratch_;
};

struct ProgramCase {
  const char* label;
  std::function<void(const fs::path& app)> tree;  // makes the tree; its main is "main"
  std::vector<std::vector<std::string>> runs;     // each run's arguments
  std::vector<std::string> outputs;               // what each run's output starts with
  std::vector<std::string> collected;             // the collected libraries' names
  std::vector<std::string> options = {};          // more of build's options
  const char* needs = nullptr;                    // a file the case needs, or it skips
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.label; }

class CollectedProgram : public CollectedLibraries, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(CollectedProgram, RunsWithNothingButTheCLibrary) {
  const ProgramCase& c = GetParam();
  if (c.needs != nullptr && !fs::exists(c.needs)) GTEST_SKIP() << "no " << c.needs;
  const fs::path app = scratch_ / "app";
  c.tree(app);
  const fs::path out = scratch_ / "out";
  std::vector<std::string> args = {"build", app.string(), "-o", out.string(), "--main", "main",
                                   "--collect-libraries"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const RunResult built = runPacker(args);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const RunResult listed = runPacker({"list", "--json", out.string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  for (const std::string& name : c.collected) {
    EXPECT_NE(listed.out.find("{\"name\": \"" + name + "\", \"from\": \"/"), std::string::npos)
        << name << " not collected:\n" << listed.out;
  }
  // Built and listed all the same, so that the sanitizer build packs it.
  if (!staticLauncherImage()) GTEST_SKIP() << kImageNotStatic;
  const fs::path root = makeRoot(out);
  for (size_t i = 0; i < c.runs.size(); ++i) {
    const RunResult ran = runInRoot(root, c.runs[i]);
    EXPECT_EQ(ran.exitCode, 0) << "run " << i << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.outputs[i])) << "run " << i << ": " << ran.out << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CollectedProgram,
    ::testing::Values(
        ProgramCase{"AProgramNeedingLibzstd",
                    [](const fs::path& app) { copyProgram(kFixtures / "zstd_pie", app / "main"); },
                    {{}},
                    {"zstd "},
                    {"libzstd.so.1"}},
        ProgramCase{"ACxxProgramThatThrowsAndCatches",
                    [](const fs::path& app) { copyProgram(kFixtures / "exceptions", app / "main"); },
                    {{"a", "b"}},
                    {"caught thrown 3"},
                    {"libstdc++.so.6", "libgcc_s.so.1"}},
        // The tree's own library, which the loader would not find where it
        // lies: made reachable, and its own need collected.
        ProgramCase{"ALibraryOfTheTreeWhereTheLoaderWouldNotLook",
                    [](const fs::path& app) {
                      copyProgram(kFixtures / "greet_main", app / "main");
                      copyProgram(kFixtures / "libgreet.so.1", app / "lib/libgreet.so.1");
                    },
                    {{}},
                    {"greet with zstd "},
                    {"libzstd.so.1"}},
        ProgramCase{"Git",
                    [](const fs::path& app) { copyProgram("/usr/bin/git", app / "main"); },
                    {{"--version"},
                     {"init", "-q", "/work/repo"},
                     {"-C", "/work/repo", "-c", "user.name=T", "-c", "user.email=t@example.org",
                      "commit", "-q", "--allow-empty", "-m", "first"},
                     {"-C", "/work/repo", "log", "--format=%s"}},
                    {"git version ", "", "", "first\n"},
                    {"libpcre2-8.so.0", "libz.so.1"}},
        // The interpreter and its standard library, whose extension modules
        // need the system's libraries from deep in the tree.
        ProgramCase{"Python",
                    [](const fs::path& app) {
                      copyProgram("/usr/bin/python3.11", app / "main");
                      fs::create_directories(app / "lib");
                      fs::copy("/usr/lib/python3.11", app / "lib/python3.11",
                               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                      fs::remove_all(app / "lib/python3.11/test");
                    },
                    {{"-c",
                      "import json, sqlite3, ssl, ctypes, hashlib, zlib\n"
                      "print(json.dumps([sqlite3.sqlite_version_info[0], ssl.OPENSSL_VERSION_INFO[0],"
                      " hashlib.sha256(b'').hexdigest()[:6], zlib.crc32(b'x'),"
                      " ctypes.sizeof(ctypes.c_void_p)]))"}},
                    {"[3, 3, \"e3b0c4\", 2363233923, 8]\n"},
                    {"libssl.so.3", "libcrypto.so.3", "libsqlite3.so.0", "libffi.so.8"},
                    {"--env", "PYTHONHOME={RUN_DIR}"},
                    "/usr/lib/python3.11/json/__init__.py"}),
    [](const auto& info) { return std::string(info.param.label); });

// What the application and a program of the host it starts see: no loader
// variable, so the host's program loads the host's libraries.
TEST_F(CollectedLibraries, NoLoaderVariableReachesTheApplicationOrWhatItStarts) {
  const fs::path app = scratch_ / "app";
  copyProgram(kFixtures / "zstd_pie", app / "main");
  const fs::path out = scratch_ / "out";
  ASSERT_EQ(runPacker({"build", app.string(), "-o", out.string(), "--collect-libraries"}).exitCode, 0);
  const RunResult own = run(out.string(), {"env"});
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(own.out.find("loader variable"), std::string::npos) << own.out;
  // /usr/bin/zstd needs libzstd.so.1 too, and gets the host's.
  if (!fs::exists("/usr/bin/zstd")) GTEST_SKIP() << "no /usr/bin/zstd";
  const RunResult host = run(out.string(), {"run", "/usr/bin/zstd", "-V"});
  EXPECT_EQ(host.exitCode, 0) << host.err;
  EXPECT_NE(host.out.find("Zstandard CLI"), std::string::npos) << host.out;
  const RunResult env = run(out.string(), {"run", "/usr/bin/env"});
  EXPECT_EQ(env.exitCode, 0) << env.err;
  EXPECT_EQ(env.out.find("\nLD_"), std::string::npos) << env.out;
}

// The tree is read, never written: its files keep their bytes and modes;
// and the same tree and system give the same one file twice.
TEST_F(CollectedLibraries, TheTreeIsUnchangedAndTwoBuildsAreTheSame) {
  const fs::path app = scratch_ / "app";
  copyProgram(kFixtures / "greet_main", app / "main");
  copyProgram(kFixtures / "libgreet.so.1", app / "lib/libgreet.so.1");
  const std::vector<std::string> before = snapshot(app);
  for (const char* name : {"one", "two"}) {
    const RunResult built = runPacker({"build", app.string(), "-o", (scratch_ / name).string(),
                                       "--collect-libraries", "--compress", "--compress-level", "1"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }
  EXPECT_EQ(snapshot(app), before);
  EXPECT_TRUE(readFile(scratch_ / "one") == readFile(scratch_ / "two"));
}

// A library the tree reaches through its own $ORIGIN run path is the
// tree's: nothing is collected and the file is packed as it is.
TEST_F(CollectedLibraries, ALibraryTheTreeReachesItselfIsNotCollectedAgain) {
  if (!staticLauncherImage()) GTEST_SKIP() << kImageNotStatic;
  const fs::path app = scratch_ / "app";
  copyProgram(kFixtures / "zstd_origin", app / "main");
  copyProgram(fs::canonical("/usr/lib/x86_64-linux-gnu/libzstd.so.1"), app / "lib/libzstd.so.1");
  const fs::path out = scratch_ / "out";
  const RunResult built = runPacker({"build", app.string(), "-o", out.string(), "--collect-libraries"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(built.err.find("collected"), std::string::npos) << built.err;
  const RunResult extracted = runPacker({"extract", out.string(), "-o", (scratch_ / "x").string()});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(listTree(scratch_ / "x"), (std::vector<std::string>{"lib", "lib/libzstd.so.1", "main"}));
  EXPECT_TRUE(readFile(scratch_ / "x/main") == readFile(app / "main"));
  const RunResult ran = runInRoot(makeRoot(out), {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
}

// Each library that can't be found is one line, and nothing is written;
// --allow-missing-libraries makes them warnings.
TEST_F(CollectedLibraries, AMissingLibraryIsRefused) {
  ElfSpec spec;
  spec.needed = {"libgone.so.1", "libc.so.6", "libgone.so.2"};
  ScratchDir tree;
  tree.file("app/main", elfText(spec), 0755);
  tree.file("app/bin/tool", elfText(spec), 0755);
  const fs::path out = scratch_ / "out";
  const RunResult refused = runPacker(
      {"build", (tree / "app").string(), "-o", out.string(), "--main", "main", "--collect-libraries"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.errLines(),
            (std::vector<std::string>{
                "morvex-pack: error: cannot find libgone.so.1, needed by main",
                "morvex-pack: error: cannot find libgone.so.2, needed by main "
                "(--allow-missing-libraries builds it anyway)"}));
  EXPECT_FALSE(isPresent(out));
  EXPECT_EQ(listDir(scratch_.path()), std::vector<std::string>{});

  const RunResult allowed =
      runPacker({"build", (tree / "app").string(), "-o", out.string(), "--main", "main",
                 "--collect-libraries", "--allow-missing-libraries"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("morvex-pack: warning: cannot find libgone.so.1, needed by main; "
                             "the one file needs it from the system"),
            std::string::npos)
      << allowed.err;
  EXPECT_NE(allowed.err.find("needs from the system: libgone.so.1, libgone.so.2"), std::string::npos)
      << allowed.err;
}

// ---- an aarch64 tree -----------------------------------------------------------

// An aarch64 program needing libzstd, packed on this machine, which holds
// arm64's libraries through multiarch (scripts/install-deps.sh installs
// libc6:arm64 and libzstd1:arm64): its libzstd is collected from there, and
// the one file runs under qemu in a root of arm64's libc6 alone.
TEST_F(CollectedLibraries, AnAarch64ProgramGetsItsMachinesLibraries) {
  if (kAarch64Program.empty() || kAarch64Image.empty()) {
    GTEST_SKIP() << "this build has no aarch64 launcher image or no aarch64 program (the cross "
                    "compilers and arm64 libraries of scripts/install-deps.sh)";
  }
  if (!fs::exists("/usr/lib/aarch64-linux-gnu/libzstd.so.1")) {
    GTEST_SKIP() << "no libzstd1:arm64 in /usr/lib/aarch64-linux-gnu (scripts/install-deps.sh --tests)";
  }
  if (!fs::exists(kArm64LibcRoot / ".complete")) {
    GTEST_SKIP() << "no arm64 libc6 root in " << kArm64LibcRoot << " (scripts/install-deps.sh --tests)";
  }
  const fs::path app = scratch_ / "app";
  copyProgram(kAarch64Program, app / "main");
  const fs::path out = scratch_ / "out";
  const RunResult built = runPacker({"build", app.string(), "-o", out.string(), "--collect-libraries"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_NE(built.err.find("collected 1 library ("), std::string::npos) << built.err;
  const RunResult listed = runPacker({"list", "--json", out.string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  for (const char* part :
       {"\"machine\": \"aarch64\"", "\"system_libraries\": []", "\"foreign_machine_files\": []",
        "\"interpreters\": [\"/lib/ld-linux-aarch64.so.1\"]",
        "{\"name\": \"libzstd.so.1\", \"from\": \"/usr/lib/aarch64-linux-gnu/libzstd.so.1",
        "\"c_runtime_libraries\": [\"libc.so.6\""}) {
    EXPECT_NE(listed.out.find(part), std::string::npos) << part << " not in:\n" << listed.out;
  }
  // The floor comes from the aarch64 files' own version needs.
  EXPECT_NE(listed.out.find("\"glibc\": \"2."), std::string::npos) << listed.out;

  if (std::ifstream entry("/proc/sys/fs/binfmt_misc/qemu-aarch64"); !entry) {
    GTEST_SKIP() << "qemu-aarch64 is not registered with binfmt_misc (the aarch64 process tests "
                    "register it as root)";
  } else if (std::string state; !std::getline(entry, state) || state != "enabled") {
    GTEST_SKIP() << "qemu-aarch64's binfmt_misc entry is disabled";
  }
  const RunResult ran = runInRoot(makeRoot(out, kArm64LibcRoot), {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("zstd ")) << ran.out << ran.err;
}

struct LibraryUsage {
  const char* label;
  std::vector<std::string> options;
  const char* says;
};

void PrintTo(const LibraryUsage& c, std::ostream* os) { *os << c.label; }

class LibraryOptionUsage : public ::testing::TestWithParam<LibraryUsage> {};

TEST_P(LibraryOptionUsage, IsAUsageErrorAndWritesNothing) {
  expectUsageErrorWritingNothing(GetParam().options, GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryOptionUsage,
    ::testing::Values(
        LibraryUsage{"AllowAlone", {"--allow-missing-libraries"},
                     "option '--allow-missing-libraries' needs '--collect-libraries'"},
        LibraryUsage{"ExcludeAlone", {"--exclude-library", "libz.so.1"},
                     "option '--exclude-library' needs '--collect-libraries'"},
        LibraryUsage{"IncludeAlone", {"--include-library=libGL.so.1"},
                     "option '--include-library' needs '--collect-libraries'"},
        LibraryUsage{"BothWays",
                     {"--collect-libraries", "--exclude-library", "libz.so.1", "--include-library",
                      "libz.so.1"},
                     "library 'libz.so.1' is both excluded and included"},
        LibraryUsage{"APath", {"--collect-libraries", "--exclude-library", "/lib/libz.so.1"},
                     "a library name is a file name such as libz.so.1, not '/lib/libz.so.1'"},
        LibraryUsage{"CollectWithValue", {"--collect-libraries=yes"}, "takes no value"}),
    [](const auto& info) { return std::string(info.param.label); });

// The payload's library directory is the packer's: a tree that has one is
// refused, by name, before anything is written.
TEST(CollectedLibraryDirectory, ATreeHoldingItIsRefused) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  scratch.file("app/.collected-libs/libz.so.1", "x");
  const RunResult r =
      runPacker({"build", scratch / "app", "-o", scratch / "out", "--collect-libraries"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errLines(),
            std::vector<std::string>{"morvex-pack: error: " + (scratch / "app/.collected-libs").string() +
                                     ": the tree holds .collected-libs, where --collect-libraries puts "
                                     "the libraries it collects"});
  EXPECT_FALSE(isPresent(scratch / "out"));
}

// `payload` collects as `build` does, and `list` of the payload file says
// what came from where.
TEST(CollectedLibraryDirectory, APayloadFileCarriesThemToo) {
  ScratchDir scratch;
  copyProgram(kFixtures / "zstd_pie", scratch / "app/main");
  const RunResult r =
      runPacker({"payload", scratch / "app", "-o", scratch / "p", "--collect-libraries"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const RunResult listed = runPacker({"list", scratch / "p"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string from = fs::canonical("/usr/lib/x86_64-linux-gnu/libzstd.so.1").string();
  EXPECT_NE(listed.out.find("\ncollected library: libzstd.so.1 from " + from + " (needed by main)\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" .collected-libs/libzstd.so.1\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("needs from the system"), std::string::npos) << listed.out;
}

// The first file that needs a library may have any name; list shows it as
// it shows every name, escaped on one line, and as it is in JSON.
TEST(CollectedLibraryDirectory, NeededByKeepsANameWithTabsAndNewlines) {
  ScratchDir scratch;
  const std::string name = "we\tird\nna\\me";
  copyProgram(kFixtures / "zstd_pie", scratch / ("app/" + name));
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p", "--main", name,
                                 "--collect-libraries"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const RunResult text = runPacker({"list", scratch / "p"});
  EXPECT_NE(text.out.find("(needed by we\\tird\\nna\\\\me)\n"), std::string::npos) << text.out;
  const RunResult json = runPacker({"list", "--json", scratch / "p"});
  EXPECT_NE(json.out.find("\"needed_by\": \"we\\tird\\nna\\\\me\"}"), std::string::npos) << json.out;
}

// A file that needs a collected library but that the editor cannot edit
// safely stops the build with its path and why, and nothing is written.
TEST(CollectedLibraryDirectory, AFileThatCannotBeEditedIsAnErrorNamingIt) {
  ScratchDir scratch;
  ElfSpec spec;
  spec.needed = {"libzstd.so.1"};
  ElfImage image = makeElf(spec);
  image.set(40, 8, image.bytes.size() - 10);  // a section header table past the end
  image.set(58, 2, 64);
  image.set(60, 2, 3);
  scratch.file("app/main", image.text(), 0755);
  const RunResult r =
      runPacker({"build", scratch / "app", "-o", scratch / "out", "--collect-libraries"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errLines(),
            std::vector<std::string>{"morvex-pack: error: " + (scratch / "app/main").string() +
                                     ": cannot be given a run path: its section header table is "
                                     "damaged"});
  EXPECT_FALSE(isPresent(scratch / "out"));
}

}  // namespace
}  // namespace morvex::pack::test
