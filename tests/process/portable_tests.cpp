// One files built with --portable on this machine, run in roots where this
// machine's glibc can't be found: an empty one (the one file, /proc,
// /dev/null and /dev/urandom), one of Debian 11's libc6 (glibc 2.31, older
// than the one carried) and its dash, and one that holds only musl's
// loader. The application is the probe (dynamically linked against this
// machine's glibc), which starts a second executable of its tree, or the
// root's /bin/sh; then real programs in the older root. Beside them: what
// the packer refuses, and a run directory too long for the interpreter
// fields.
//
// A root is entered with chroot in a mount namespace of the run's own
// (unshare -m), where /proc is mounted and the two devices bound for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "payload/layout.h"

namespace morvex::test {
namespace {

void copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

#ifdef MORVEX_STATIC_LAUNCHER

const fs::path kOldGlibcRoot = MORVEX_OLD_GLIBC_ROOT;

enum class RootKind { kEmpty, kOldGlibc, kMuslLoader };

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class Portable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "chroot and mounting /proc need root";
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
      GTEST_SKIP() << "unshare or chroot isn't installed";
    }
  }

  // Skips the test when the root can't be made here.
  void requireRoot(RootKind kind) {
    if (kind == RootKind::kOldGlibc && !fs::exists(kOldGlibcRoot / ".complete")) {
      GTEST_SKIP() << "no older release's root in " << kOldGlibcRoot
                   << " (scripts/install-deps.sh fetches it as root)";
    }
    if (kind == RootKind::kMuslLoader && !fs::exists(MORVEX_MUSL_LOADER_PATH)) {
      GTEST_SKIP() << MORVEX_MUSL_LOADER_PATH << " isn't installed (Debian's musl)";
    }
  }

  // A fresh root of `kind` with the one file at /onefile; gives what the
  // root holds beside the one file, to compare after the runs.
  std::vector<std::string> makeRoot(RootKind kind, const fs::path& oneFile) {
    forceRemoveTree(root());
    if (kind == RootKind::kOldGlibc) {
      fs::copy(kOldGlibcRoot, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    for (const char* dir : {"tmp", "proc", "dev", "work"}) fs::create_directories(root() / dir);
    for (const char* device : {"dev/null", "dev/urandom"}) writeFile(root() / device, "");
    if (kind == RootKind::kMuslLoader) {
      const fs::path loader = MORVEX_MUSL_LOADER_PATH;
      copyProgram(fs::canonical(loader), root() / ("lib/" + loader.filename().string()));
    }
    const std::vector<std::string> before = listTree(root());
    fs::copy_file(oneFile, root() / "onefile");
    fs::permissions(root() / "onefile", fs::perms(0755));
    return before;
  }

  // Runs /onefile ARGS in the root.
  RunResult runInRoot(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {}) {
    RunOptions options;
    options.env = env;
    options.env["TMPDIR"] = "/tmp";
    options.env["HOME"] = "/work";
    options.env["XDG_CACHE_HOME"] = std::nullopt;
    options.timeout = std::chrono::seconds(120);
    const std::string script =
        "mount --make-rprivate / && mount -t proc proc \"$1/proc\" && "
        "mount --bind /dev/null \"$1/dev/null\" && mount --bind /dev/urandom \"$1/dev/urandom\" && "
        "root=$1 && shift && exec chroot \"$root\" /onefile \"$@\"";
    std::vector<std::string> command = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script, "sh",
                                        root().string()};
    command.insert(command.end(), args.begin(), args.end());
    return runProcess(command, options);
  }

  // The probe, and a copy of it as a second executable of the tree.
  fs::path probeTree() {
    const fs::path app = scratch_ / "app";
    copyProgram(MORVEX_PROBE_PATH, app / "main");
    copyProgram(MORVEX_PROBE_PATH, app / "bin/helper");
    return app;
  }

  RunResult build(const fs::path& app, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"build", app.string(), "-o", (scratch_ / "out").string(),
                                     "--main", "main", "--portable"};
    args.insert(args.end(), options.begin(), options.end());
    return runPacker(args);
  }

  fs::path root() const { return scratch_ / "root"; }
  fs::path out() const { return scratch_ / "out"; }

  ScratchDir scratch_;
};

struct ProbeCase {
  const char* label;
  RootKind root;
  std::vector<std::string> options;  // more of build's options
  const char* runDirectory;          // where the probe must find itself
  bool cached;                       // the tree stays, and a second run reuses it
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class PortableProbe : public Portable, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PortableProbe, RunsAndStartsASecondExecutableOfItsTree) {
  const ProbeCase& c = GetParam();
  requireRoot(c.root);
  if (!staticLauncherImage()) GTEST_SKIP() << "the launcher image is not static: it can't run in such a root";
  const RunResult built = build(probeTree(), c.options);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_NE(built.err.find("note: " + out().string() +
                           ": runs on x86-64 Linux 3.2 or newer, with any C library or none\n"),
            std::string::npos)
      << built.err;
  const RunResult listed = runPacker({"list", "--json", out().string()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("\n  \"portable\": true,\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"requires\": {\"machine\": \"x86-64\", \"glibc\": null, \"glibc_needed_by\": "
                            "null, \"system_libraries\": [], \"c_runtime_libraries\": [], "
                            "\"foreign_machine_files\": [], \"interpreters\": [], "),
            std::string::npos)
      << listed.out;
  const std::vector<std::string> before = makeRoot(c.root, out());
  const std::map<std::string, std::optional<std::string>> env = {
      {"MORVEX_PROBE", "report=-;spawn=bin/helper;exit=7"}, {"MORVEX_PROBE_CHILD", "report=-;exit=5"}};
  for (int round = 0; round < (c.cached ? 2 : 1); ++round) {
    const RunResult ran = runInRoot({"one", "two"}, env);
    ASSERT_EQ(ran.exitCode, 7) << "run " << round << ": " << ran.out << ran.err;
    EXPECT_EQ(ran.err, "") << "run " << round;
    // The probe, then the helper it started, each the executable itself
    // as /proc/self/exe names it, in the run directory.
    const std::vector<std::string> exes = linesStarting(ran.out, "exe=");
    ASSERT_EQ(exes.size(), 2u) << ran.out;
    const std::string runDirectory = exes[0].substr(4, exes[0].size() - 4 - std::string("/main").size());
    EXPECT_TRUE(runDirectory.starts_with(c.runDirectory)) << ran.out;
    EXPECT_EQ(exes[0], "exe=" + runDirectory + "/main");
    EXPECT_EQ(exes[1], "exe=" + runDirectory + "/bin/helper");
    EXPECT_EQ(linesStarting(ran.out, "spawned "), std::vector<std::string>{"spawned exit 5"}) << ran.out;
    // Both were given the launcher's arguments.
    EXPECT_EQ(linesStarting(ran.out, "argv[1]="), (std::vector<std::string>{"argv[1]=one", "argv[1]=one"}));
    EXPECT_NE(ran.out.find("entry .collected-libs/libc.so.6 file"), std::string::npos) << ran.out;
    // An --exec run's watcher removes the run directory once the probe has ended.
    EXPECT_TRUE(waitFor([&] { return listTree(root() / "tmp").empty(); })) << "run " << round;
  }
  std::vector<std::string> after = listTree(root());
  after.erase(std::remove(after.begin(), after.end(), "onefile"), after.end());
  if (c.cached) {
    std::erase_if(after, [](const std::string& name) { return name.starts_with("work/"); });
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(listTree(root() / "proc"), std::vector<std::string>{}) << "/proc is still mounted";
}

INSTANTIATE_TEST_SUITE_P(
    Roots, PortableProbe,
    ::testing::Values(
        ProbeCase{"EmptyRoot", RootKind::kEmpty, {}, "/tmp/onefile_", false},
        ProbeCase{"OlderGlibc", RootKind::kOldGlibc, {}, "/tmp/onefile_", false},
        ProbeCase{"MuslLoaderOnly", RootKind::kMuslLoader, {}, "/tmp/onefile_", false},
        ProbeCase{"EmptyRootCompressed", RootKind::kEmpty, {"--compress", "--compress-level", "1"},
                  "/tmp/onefile_", false},
        ProbeCase{"OlderGlibcCompressedInFrames", RootKind::kOldGlibc,
                  {"--compress", "--compress-level", "1", "--compress-frames"}, "/tmp/onefile_", false},
        ProbeCase{"EmptyRootCached", RootKind::kEmpty, {"--run-dir", "{CACHE_DIR}/probe/{BUILD_ID}"},
                  "/work/.cache/probe/", true},
        ProbeCase{"OlderGlibcCached", RootKind::kOldGlibc,
                  {"--run-dir", "{CACHE_DIR}/probe/{BUILD_ID}", "--compress", "--compress-level", "1"},
                  "/work/.cache/probe/", true},
        ProbeCase{"EmptyRootExec", RootKind::kEmpty, {"--exec"}, "/tmp/onefile_", false},
        ProbeCase{"MuslLoaderOnlyExec", RootKind::kMuslLoader, {"--exec"}, "/tmp/onefile_", false}),
    [](const auto& info) { return std::string(info.param.label); });

// A program of the host that the application starts runs as it would
// alone: with the root's own glibc, and nothing of ours in its environment.
TEST_F(Portable, AHostProgramTheApplicationStartsRunsAsItWouldAlone) {
  requireRoot(RootKind::kOldGlibc);
  if (!staticLauncherImage()) GTEST_SKIP() << "the launcher image is not static: it can't run in such a root";
  const RunResult built = build(probeTree(), {});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  makeRoot(RootKind::kOldGlibc, out());
  const RunResult ran = runInRoot({"-c", "echo sh ran; export -p"}, {{"MORVEX_PROBE", "spawn=/bin/sh;exit=7"}});
  EXPECT_EQ(ran.exitCode, 7) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(ran.out.starts_with("sh ran\n")) << ran.out;
  EXPECT_NE(ran.out.find("\nspawned exit 0\n"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("LD_"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find(".collected-libs"), std::string::npos) << ran.out;
}

struct ProgramCase {
  const char* label;
  std::function<void(const fs::path& app)> tree;  // makes the tree; its main is "main"
  std::vector<std::vector<std::string>> runs;     // each run's arguments
  std::vector<std::string> outputs;               // what each run's output starts with
  std::vector<std::string> options = {};          // more of build's options
  const char* needs = nullptr;                    // a file the case needs, or it skips
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.label; }

class PortableProgram : public Portable, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(PortableProgram, RunsOnAnOlderGlibc) {
  const ProgramCase& c = GetParam();
  requireRoot(RootKind::kOldGlibc);
  if (c.needs != nullptr && !fs::exists(c.needs)) GTEST_SKIP() << "no " << c.needs;
  if (!staticLauncherImage()) GTEST_SKIP() << "the launcher image is not static: it can't run in such a root";
  const fs::path app = scratch_ / "app";
  c.tree(app);
  const RunResult built = build(app, c.options);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  makeRoot(RootKind::kOldGlibc, out());
  for (size_t i = 0; i < c.runs.size(); ++i) {
    const RunResult ran = runInRoot(c.runs[i]);
    EXPECT_EQ(ran.exitCode, 0) << "run " << i << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.outputs[i])) << "run " << i << ": " << ran.out << ran.err;
  }
  EXPECT_EQ(listTree(root() / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PortableProgram,
    ::testing::Values(
        ProgramCase{"Git",
                    [](const fs::path& app) { copyProgram("/usr/bin/git", app / "main"); },
                    {{"--version"},
                     {"init", "-q", "/work/repo"},
                     {"-C", "/work/repo", "-c", "user.name=T", "-c", "user.email=t@example.org",
                      "commit", "-q", "--allow-empty", "-m", "first"},
                     {"-C", "/work/repo", "log", "--format=%s"}},
                    {"git version ", "", "", "first\n"},
                    {},
                    "/usr/bin/git"},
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
                    {"--env", "PYTHONHOME={RUN_DIR}"},
                    "/usr/lib/python3.11/json/__init__.py"}),
    [](const auto& info) { return std::string(info.param.label); });

#endif

// The probe's bytes with its program interpreter's text changed or its
// dynamic segment taken out: what the packer must refuse.
std::string probeWith(const std::function<void(std::string&)>& change) {
  std::string bytes = readFile(MORVEX_PROBE_PATH);
  change(bytes);
  return bytes;
}

void renameInterpreter(std::string& bytes) {
  const size_t at = bytes.find("ld-linux-x86-64.so.2");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 20, "ld-other-x86-64.so.9");
}

void dropDynamicSegment(std::string& bytes) {
  const uint64_t phoff = *reinterpret_cast<const uint64_t*>(bytes.data() + 32);
  const uint16_t phnum = *reinterpret_cast<const uint16_t*>(bytes.data() + 56);
  for (uint16_t i = 0; i < phnum; ++i) {
    char* type = bytes.data() + phoff + i * 56u;
    if (*reinterpret_cast<uint32_t*>(type) == 2) *reinterpret_cast<uint32_t*>(type) = 0;
  }
}

struct RefusalCase {
  const char* label;
  std::function<void(const ScratchDir& scratch)> tree;  // in scratch/app, main "main"
  const char* says;                                     // the error's text after the file's path
  const char* file;                                     // the file the line names
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class PortableRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PortableRefusal, IsOneLineNamingTheFileAndWritesNothing) {
  const RefusalCase& c = GetParam();
#ifdef MORVEX_STATIC_LAUNCHER
  if (std::string(c.label).find("Musl") != std::string::npos && !fs::exists(MORVEX_MUSL_PROBE_PATH)) {
    GTEST_SKIP() << "no musl probe";
  }
#else
  if (std::string(c.label).find("Musl") != std::string::npos) GTEST_SKIP() << "no musl probe";
#endif
  ScratchDir scratch;
  c.tree(scratch);
  for (const char* command : {"build", "payload"}) {
    const RunResult r = runPacker({command, (scratch / "app").string(), "-o", (scratch / "out").string(),
                                   "--main", "main", "--portable"});
    EXPECT_EQ(r.exitCode, 1) << command << ": " << r.err;
    EXPECT_EQ(r.errLines(), std::vector<std::string>{"morvex-pack: error: " +
                                                     (scratch / "app" / c.file).string() + ": " + c.says})
        << command;
    EXPECT_FALSE(isPresent(scratch / "out")) << command;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortableRefusal,
    ::testing::Values(
#ifdef MORVEX_STATIC_LAUNCHER
        RefusalCase{"GlibcAndMusl",
                    [](const ScratchDir& s) {
                      s.file("app/main", readFile(MORVEX_PROBE_PATH), 0755);
                      s.file("app/bin/musl-tool", readFile(MORVEX_MUSL_PROBE_PATH), 0755);
                    },
                    "needs musl's C library, and main glibc's; a portable one file carries one C "
                    "library",
                    "bin/musl-tool"},
        RefusalCase{"MuslAlone",
                    [](const ScratchDir& s) { s.file("app/main", readFile(MORVEX_MUSL_PROBE_PATH), 0755); },
                    "is linked against musl's C library; --portable carries glibc's, for programs "
                    "linked against it",
                    "main"},
#endif
        RefusalCase{"AnInterpreterThePackerDoesNotKnow",
                    [](const ScratchDir& s) {
                      s.file("app/main", readFile(MORVEX_PROBE_PATH), 0755);
                      s.file("app/bin/odd", probeWith(renameInterpreter), 0755);
                    },
                    "its program interpreter /lib64/ld-other-x86-64.so.9 is neither glibc's nor "
                    "musl's; --portable can't carry it",
                    "bin/odd"},
        RefusalCase{"AnExecutableTheEditorCannotEdit",
                    [](const ScratchDir& s) {
                      s.file("app/main", readFile(MORVEX_PROBE_PATH), 0755);
                      s.file("app/bin/odd", probeWith(dropDynamicSegment), 0755);
                    },
                    "cannot be given a program interpreter: it has no dynamic section (it is "
                    "linked statically)",
                    "bin/odd"}),
    [](const auto& info) { return std::string(info.param.label); });

// The bytes of a table of interpreter fields, as a portable payload
// carries it, with `count` given apart so that a table can claim more
// records than it holds.
struct TableRecord {
  uint64_t offset;
  uint32_t capacity;
  std::string name;
};

std::string littleEndian(uint64_t value, size_t width) {
  return littleEndian64(value).substr(0, width);
}

std::string tableBytes(const std::string& magic, uint32_t count, const std::string& loader,
                       const std::vector<TableRecord>& records) {
  std::string out = magic + littleEndian(1, 4) + littleEndian(count, 4) +
                    littleEndian(loader.size(), 2) + loader;
  for (const TableRecord& r : records) {
    out += littleEndian(r.offset, 8) + littleEndian(r.capacity, 4) + littleEndian(r.name.size(), 2) + r.name;
  }
  return out;
}

const std::string kLoader = ".collected-libs/ld-linux-x86-64.so.2";

struct DamagedTableCase {
  const char* label;
  std::optional<std::string> table;  // nothing: no table, the option bit alone
  const char* what;                  // what the line says of the table
};

void PrintTo(const DamagedTableCase& c, std::ostream* os) { *os << c.label; }

class DamagedInterpreterTable : public ::testing::TestWithParam<DamagedTableCase> {};

// The launcher checks the table as it reads it: a damaged one ends the run
// with one line and the run directory is removed.
TEST_P(DamagedInterpreterTable, EndsTheRunWithOneLineAndLeavesNothing) {
  const DamagedTableCase& c = GetParam();
  ScratchDir scratch;
  PayloadBuilder payload;
  payload.file("main", readFile(MORVEX_PROBE_PATH), 1);
  if (c.table) payload.file("x", "").file(".collected-libs/interpreter-fields", *c.table);
  const fs::path out = scratch / "out";
  makeLauncher(payload.finish(), out);
  setRecordOptions(out, MORVEX_OPTION_PORTABLE);
  scratch.dir("tmp");
  RunOptions options;
  options.env["TMPDIR"] = (scratch / "tmp").string();
  options.env["MORVEX_PROBE"] = "print=ran";
  const RunResult ran = run(out.string(), {}, options);
  EXPECT_EQ(ran.exitCode, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.errLines(),
            std::vector<std::string>{std::string("Error, the payload's table of interpreter fields ") + c.what + "."});
  EXPECT_EQ(listDir(scratch / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInterpreterTable,
    ::testing::Values(
        DamagedTableCase{"Missing", std::nullopt, "is missing"},
        DamagedTableCase{"Empty", std::string(), "is damaged"},
        DamagedTableCase{"Magic", tableBytes("MVXINTRQ", 1, kLoader, {{0, 4096, "x"}}), "is damaged"},
        DamagedTableCase{"HeaderCutShort", tableBytes("MVXINTRP", 1, kLoader, {}).substr(0, 17), "is damaged"},
        DamagedTableCase{"FewerRecordsThanCounted", tableBytes("MVXINTRP", 2, kLoader, {{0, 4096, "main"}}),
                         "is cut short"},
        DamagedTableCase{"RecordCutShort",
                         tableBytes("MVXINTRP", 1, kLoader, {{0, 4096, "main"}}).substr(0, 18 + kLoader.size() + 16),
                         "is cut short"},
        DamagedTableCase{"ABytePastTheLastRecord",
                         tableBytes("MVXINTRP", 1, kLoader, {{0, 4096, "main"}}) + "z", "is damaged"},
        DamagedTableCase{"NoLoader", tableBytes("MVXINTRP", 0, "", {}), "is damaged"},
        DamagedTableCase{"ALoaderOverItsLimit", tableBytes("MVXINTRP", 0, std::string(129, 'l'), {}),
                         "is damaged"},
        DamagedTableCase{"ANameOutOfTheTree", tableBytes("MVXINTRP", 1, kLoader, {{0, 4096, "../main"}}),
                         "is damaged"},
        DamagedTableCase{"AnAbsoluteName", tableBytes("MVXINTRP", 1, kLoader, {{0, 4096, "/main"}}),
                         "is damaged"},
        DamagedTableCase{"ACapacityNotTheFields", tableBytes("MVXINTRP", 1, kLoader, {{0, 100, "main"}}),
                         "is damaged"},
        DamagedTableCase{"AFieldOutsideItsFile",
                         tableBytes("MVXINTRP", 1, kLoader, {{UINT64_MAX - 10, 4096, "main"}}),
                         "names a field outside its file"},
        DamagedTableCase{"AFieldInAFileTooSmall", tableBytes("MVXINTRP", 1, kLoader, {{0, 4096, "x"}}),
                         "names a field outside its file"}),
    [](const auto& info) { return std::string(info.param.label); });

// `extract` writes the path of the directory it extracts to into the
// fields: the extracted tree runs from there through its own loader.
TEST(PortableExtract, NamesTheLoaderInTheExtractedTree) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf (binutils) isn't installed";
  ScratchDir scratch;
  copyProgram(MORVEX_PROBE_PATH, scratch / "app/main");
  copyProgram(MORVEX_PROBE_PATH, scratch / "app/bin/helper");
  const fs::path out = scratch / "out";
  ASSERT_EQ(runPacker({"build", (scratch / "app").string(), "-o", out.string(), "--portable"}).exitCode, 0);
  const RunResult extracted = runPacker({"extract", out.string(), "-o", (scratch / "x").string()});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  const std::string loader = (fs::canonical(scratch / "x") / ".collected-libs/ld-linux-x86-64.so.2").string();
  for (const char* name : {"main", "bin/helper"}) {
    const std::string headers = run("/usr/bin/readelf", {"-l", "-W", (scratch / "x" / name).string()}).out;
    EXPECT_NE(headers.find("[Requesting program interpreter: " + loader + "]"), std::string::npos)
        << name << ":\n" << headers;
    RunOptions options;
    options.env["MORVEX_PROBE"] = "print=ran";
    const RunResult ran = run((scratch / "x" / name).string(), {}, options);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out, "ran\n");
  }
}

// A run directory whose path leaves the interpreter fields no room for the
// loader's is refused with one line, before anything is written.
TEST(PortableRunDirectory, TooLongForTheInterpreterFieldsIsRefused) {
  ScratchDir scratch;
  copyProgram(MORVEX_PROBE_PATH, scratch / "app/main");
  const fs::path out = scratch / "out";
  const RunResult built = runPacker({"build", (scratch / "app").string(), "-o", out.string(), "--portable"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // Directories of 200 bytes each, down to about 3990 bytes in all: the
  // run directory's name still fits a path, but not the fields.
  fs::path temp = scratch.path();
  while (temp.string().size() < 3990 - 201) temp /= std::string(200, 'd');
  temp /= std::string(3990 - temp.string().size() - 1, 'e');
  fs::create_directories(temp);
  RunOptions options;
  options.env["TMPDIR"] = temp.string();
  options.env["MORVEX_PROBE"] = "print=ran";
  const RunResult ran = run(out.string(), {}, options);
  EXPECT_EQ(ran.exitCode, 2);
  EXPECT_EQ(ran.out, "");
  const std::vector<std::string> lines = ran.errLines();
  ASSERT_EQ(lines.size(), 1u) << ran.err;
  EXPECT_TRUE(lines[0].starts_with("Error, run directory '" + temp.string() + "/onefile_")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("' is too long for a one file that carries its C library: its path "
                                 "may be at most 3966 bytes."))
      << lines[0];
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
  // A shorter one runs.
  options.env["TMPDIR"] = scratch.path().string();
  const RunResult shorter = run(out.string(), {}, options);
  EXPECT_EQ(shorter.exitCode, 0) << shorter.err;
  EXPECT_EQ(shorter.out, "ran\n");
}

}  // namespace
}  // namespace morvex::test
