// No one else's files, ever: each row here is an attack or a fault that once
// made the launcher touch, run or leave what wasn't its own. A temp directory
// that others may write, a directory of the run swapped for a link while
// the launcher stands still at a chosen call, a one file cut short, an
// address-space limit, and the aborts that once left a core file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

constexpr uid_t kOtherUser = 4343;
constexpr uint8_t kExecutable = 1;

class Safety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms(0700));
    fs::create_directory(protected_);
    writeFile(protected_ / "precious", "theirs\n");
    fs::create_directory(protected_ / "inner");
    writeFile(protected_ / "inner" / "deeper", "theirs too\n");
    protectedBefore_ = snapshot(protected_);
  }

  // Every path below `directory` with its contents, for "nothing touched".
  static std::vector<std::string> snapshot(const fs::path& directory) {
    std::vector<std::string> result;
    for (const std::string& entry : listTree(directory)) {
      fs::path path = directory / entry;
      std::string line = entry;
      if (fs::is_regular_file(fs::symlink_status(path))) line += " = " + readFile(path);
      result.push_back(line);
    }
    return result;
  }

  // What a swap moved into the protected directory ("moved-in...") was the
  // run's own; everything else there must be as it was.
  void expectProtectedUntouched() const {
    std::vector<std::string> now;
    for (const std::string& line : snapshot(protected_)) {
      if (line.rfind("moved-in", 0) != 0) now.push_back(line);
    }
    EXPECT_EQ(now, protectedBefore_) << "the protected files were touched";
  }

  fs::path build(const std::string& payload, const std::vector<std::string>& options = {},
                 const std::string& name = "app") const {
    fs::path output = scratch_ / name;
    makeLauncher(payload, output, options);
    return output;
  }

  std::string probePayload() const {
    return PayloadBuilder()
        .file("probe", readFile(probePath()), kExecutable)
        .file("data.txt", "ours\n")
        .file("sub/a", "a")
        .file("sub/deep/b", "b")
        .file("other/c", "c")
        .finish();
  }

  RunOptions options(const std::string& probe = "exit=0") const {
    RunOptions run = isolatedRunOptions(temp_, scratch_.path());
    run.env["MORVEX_PROBE"] = probe;
    return run;
  }

  ScratchDir scratch_;
  const fs::path temp_ = scratch_ / "tmp";
  const fs::path protected_ = scratch_ / "protected";
  const fs::path faultLog_ = scratch_ / "fault.log";
  const fs::path release_ = scratch_ / "release";
  std::vector<std::string> protectedBefore_;
};

bool oneErrorLine(const std::string& err) {
  return err.rfind("Error, ", 0) == 0 && err.find('\n') == err.size() - 1;
}

// ---- a fresh run's temp directory ------------------------------------------

struct TempCase {
  const char* label;
  // Makes the temp directory below `scratch`; gives TMPDIR.
  fs::path (*make)(const fs::path& scratch);
  // "" when the run goes ahead; otherwise the directory the refusal names,
  // relative to `scratch`, and its reason.
  const char* refusedAt;
  const char* reason;
};

void PrintTo(const TempCase& c, std::ostream* os) { *os << c.label; }

class FreshTemp : public Safety, public ::testing::WithParamInterface<TempCase> {};

TEST_P(FreshTemp, OnlyADirectoryNoOneElseMayChangeIsUsed) {
  const TempCase& row = GetParam();
  fs::path program = build(probePayload());
  fs::path temp = row.make(scratch_.path());
  RunOptions run = options("touch=" + (scratch_ / "ran").string());
  run.env["TMPDIR"] = temp.string();
  std::vector<std::string> before =
      fs::is_directory(temp) ? listTree(temp) : std::vector<std::string>{};

  RunResult result = runProcess({program.string()}, run);

  if (std::string(row.refusedAt).empty()) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(scratch_ / "ran"));
  } else {
    EXPECT_EQ(result.exitCode, 2);
    std::string start = "Error, won't use run directory '" + temp.string() + "/onefile_";
    std::string end = "': '" + (scratch_ / row.refusedAt).string() + "' " + row.reason + ".\n";
    EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
    EXPECT_TRUE(result.err.size() > end.size() &&
                result.err.compare(result.err.size() - end.size(), end.size(), end) == 0)
        << result.err << " does not end in " << end;
    EXPECT_TRUE(oneErrorLine(result.err)) << result.err;
    EXPECT_FALSE(fs::exists(scratch_ / "ran")) << "the application ran";
  }
  EXPECT_EQ(result.out, "");
  // /tmp is everyone's; any other temp directory holds nothing of the run.
  if (fs::is_directory(temp) && temp != "/tmp") {
    EXPECT_EQ(listTree(temp), before);
  }
}

fs::path directoryWithMode(const fs::path& path, unsigned mode, uid_t owner = 0) {
  fs::create_directories(path);
  EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
  fs::permissions(path, fs::perms(mode));
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Safety, FreshTemp,
    ::testing::Values(
        TempCase{"SystemTmp", [](const fs::path&) { return fs::path("/tmp"); }, "", ""},
        TempCase{"PrivateDirectoryOfOurs",
                 [](const fs::path& s) { return directoryWithMode(s / "mine", 0700); }, "", ""},
        TempCase{"StickyWorldWritable",
                 [](const fs::path& s) { return directoryWithMode(s / "sticky", 01777); }, "", ""},
        TempCase{"MissingBelowOurOwn", [](const fs::path& s) { return s / "not" / "yet"; }, "", ""},
        TempCase{"WorldWritableNotSticky",
                 [](const fs::path& s) { return directoryWithMode(s / "shared", 0777); }, "shared",
                 "is writable by others"},
        TempCase{"GroupWritable",
                 [](const fs::path& s) { return directoryWithMode(s / "group", 0770); }, "group",
                 "is writable by others"},
        TempCase{
            "AnotherUsersWritableDirectory",
            [](const fs::path& s) { return directoryWithMode(s / "theirs", 0775, kOtherUser); },
            "theirs", "belongs to another user"},
        TempCase{"OursBelowAWorldWritableOne",
                 [](const fs::path& s) {
                   directoryWithMode(s / "open", 0777);
                   return directoryWithMode(s / "open" / "mine", 0700);
                 },
                 "open", "is writable by others"},
        // A link of ours that leads into a directory anyone may write: the
        // directory as resolved is judged too.
        TempCase{"LinkToAWorldWritableDirectory",
                 [](const fs::path& s) {
                   directoryWithMode(s / "target", 0777);
                   fs::create_directory_symlink(s / "target", s / "link");
                   return s / "link";
                 },
                 "link", "is writable by others"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- swaps while the launcher stands still ----------------------------------

// The launcher is held at a chosen call; meanwhile a directory of the run is
// swapped for a link to the protected directory (or moved into it), then the
// launcher goes on. Nothing of the protected directory may change.
struct SwapCase {
  const char* label;
  const char* rule;  // a hold; its log line is "<call> hold"
  // Done while the launcher is held; `run` is the run directory.
  void (*swap)(const fs::path& run, const fs::path& protectedDirectory, const fs::path& aside);
  // The exit the run must have: the application's (0) or a refusal (2).
  int exitCode;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.label; }

class Swap : public Safety, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(Swap, NothingOutsideTheRunIsTouched) {
  if (!fs::exists(faultLibraryPath())) GTEST_SKIP() << "the fault library isn't built";
  const SwapCase& row = GetParam();
  // One chain of directories, so that the removal's order is known: it
  // lists the top (0), descends into "sub" and lists it (1), then "deep" (2).
  fs::path program = build(PayloadBuilder()
                               .file("probe", readFile(probePath()), kExecutable)
                               .file("data.txt", "ours\n")
                               .file("sub/a", "a")
                               .file("sub/deep/b", "b")
                               .finish());
  RunOptions run = options("exit=0");
  injectFaults(run, row.rule, faultLog_);
  run.env["MORVEX_FAULT_RELEASE"] = release_.string();
  std::string call = std::string(row.rule).substr(0, std::string(row.rule).find(':'));
  bool swapped = false;
  run.whileRunning = [&](pid_t) {
    if (!waitFor([&] { return readFile(faultLog_).find(call + " hold") != std::string::npos; })) {
      ADD_FAILURE() << "the launcher never reached " << row.rule;
    } else {
      std::vector<std::string> runs = runDirectoriesIn(temp_);
      if (runs.size() == 1) {
        row.swap(temp_ / runs.front(), protected_, scratch_ / "aside");
        swapped = true;
      }
    }
    writeFile(release_, "");
  };

  RunResult result = runProcess({program.string()}, run);

  EXPECT_TRUE(swapped);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
  if (row.exitCode != 0) {
    EXPECT_TRUE(oneErrorLine(result.err)) << result.err;
  }
  expectProtectedUntouched();
}

// Moves `run/sub` aside and puts a link to the protected directory there.
void subdirectoryBecomesLink(const fs::path& run, const fs::path& protectedDirectory,
                             const fs::path& aside) {
  fs::rename(run / "sub", aside);
  fs::create_directory_symlink(protectedDirectory, run / "sub");
}

INSTANTIATE_TEST_SUITE_P(
    Safety, Swap,
    ::testing::Values(
        // Unpacking: "sub" is swapped once "sub/a" is open. "sub/a" lands in
        // the directory the walk holds; "sub/deep/b" is walked to afresh,
        // finds a link where "sub" was, and the run ends there.
        SwapCase{"UnpackingSubdirectoryBecomesALink", "write:hold:after=mkdirat:0:1",
                 subdirectoryBecomesLink, 2},
        // Removal, at its first listing: "sub" is a link when it is reached,
        // and a link is removed, never followed.
        SwapCase{"RemovalSubdirectoryBecomesALink", "getdents64:hold:after=waitpid:0:1",
                 subdirectoryBecomesLink, 0},
        // Removal, while it lists "sub": "sub" is moved into the protected
        // directory. What it holds is the run's own and goes; the protected
        // files stay.
        SwapCase{"RemovalDirectoryBeingEmptiedMovesAway", "getdents64:hold:after=waitpid:1:1",
                 [](const fs::path& run, const fs::path& protectedDirectory, const fs::path&) {
                   fs::rename(run / "sub", protectedDirectory / "moved-in");
                 },
                 0},
        // Removal, while it lists "sub/deep": "deep" is moved into the
        // protected directory. Going back up through ".." then leads there,
        // not to "sub", and the removal stops instead of emptying it.
        SwapCase{"RemovalDirectoryMovedUnderAnother", "getdents64:hold:after=waitpid:2:1",
                 [](const fs::path& run, const fs::path& protectedDirectory, const fs::path&) {
                   fs::rename(run / "sub" / "deep", protectedDirectory / "moved-in");
                 },
                 0},
        // Removal, at its first listing: the run directory itself is moved
        // away and its path made a link to the protected directory. The
        // removal works through the directory it holds, and the link stays.
        SwapCase{
            "RemovalRunDirectoryBecomesALink", "getdents64:hold:after=waitpid:0:1",
            [](const fs::path& run, const fs::path& protectedDirectory, const fs::path& aside) {
              fs::rename(run, aside);
              fs::create_directory_symlink(protectedDirectory, run);
            },
            0},
        // Before the start: the run directory is renamed away and a
        // directory with a program of someone else's put in its place. The
        // child finds the path no longer names the directory it made.
        SwapCase{
            "RunDirectoryReplacedBeforeTheStart", "fork:hold:0:1",
            [](const fs::path& run, const fs::path& protectedDirectory, const fs::path& aside) {
              fs::rename(run, aside);
              fs::create_directory(run);
              writeFile(
                  run / "probe",
                  "#!/bin/sh\necho ran > " + (protectedDirectory / "precious").string() + "\n",
                  fs::perms(0755));
            },
            2}),
    [](const auto& info) { return std::string(info.param.label); });

// The refusal before the start names the path; the planted directory stays.
TEST_F(Safety, ReplacedRunDirectoryIsRefusedAndLeftToItsOwner) {
  if (!fs::exists(faultLibraryPath())) GTEST_SKIP() << "the fault library isn't built";
  fs::path program = build(probePayload());
  RunOptions run = options("exit=0");
  injectFaults(run, "fork:hold:0:1", faultLog_);
  run.env["MORVEX_FAULT_RELEASE"] = release_.string();
  fs::path runDirectory;
  run.whileRunning = [&](pid_t) {
    ASSERT_TRUE(
        waitFor([&] { return readFile(faultLog_).find("fork hold") != std::string::npos; }));
    runDirectory = temp_ / runDirectoriesIn(temp_).front();
    fs::rename(runDirectory, scratch_ / "aside");
    fs::create_directory(runDirectory);
    writeFile(runDirectory / "probe",
              "#!/bin/sh\ntouch " + (scratch_ / "planted-ran").string() + "\n", fs::perms(0755));
    writeFile(release_, "");
  };
  RunResult result = runProcess({program.string()}, run);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "Error, run directory '" + runDirectory.string() +
                            "' was replaced before the program could start.\n");
  EXPECT_FALSE(fs::exists(scratch_ / "planted-ran"));
  EXPECT_TRUE(fs::exists(runDirectory / "probe")) << "someone else's directory was removed";
  // What the run made was emptied where it had been moved to.
  EXPECT_EQ(listTree(scratch_ / "aside"), std::vector<std::string>{});
}

// ---- a one file cut short ---------------------------------------------------

// Where the one file's loadable segments end in the file, and where the
// last of them (the payload's) starts.
struct Segments {
  uint64_t end = 0;
  uint64_t lastStart = 0;
  uint64_t endBeforeLast = 0;
};

Segments segmentsOf(const fs::path& file) {
  Segments result;
  for (const LoadSegment& segment : loadSegmentsOf(file)) {
    uint64_t end = segment.offset + segment.size;
    if (segment.offset >= result.lastStart) {
      result.endBeforeLast = std::max(result.endBeforeLast, result.end);
      result.lastStart = segment.offset;
    } else {
      result.endBeforeLast = std::max(result.endBeforeLast, end);
    }
    result.end = std::max(result.end, end);
  }
  return result;
}

enum class Cut { kInTheImage, kAtThePayload, kInThePayload, kOneByteShort };

struct TruncationCase {
  const char* label;
  Cut cut;
  bool compressed;
  bool cached;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.label; }

class Truncated : public Safety, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(Truncated, SaysSoAndWritesNothing) {
  const TruncationCase& row = GetParam();
  std::string payload = PayloadBuilder()
                            .file("probe", readFile(probePath()), kExecutable)
                            .file("big", std::string(3 * 1024 * 1024, 'x'))
                            .finish();
  if (row.compressed) payload = compressPayloadBytes(payload);
  std::vector<std::string> packOptions;
  if (row.cached) packOptions = {"--run-dir", "{TEMP}/cached-app"};
  fs::path program = build(payload, packOptions);
  Segments segments = segmentsOf(program);
  ASSERT_GE(segments.lastStart, segments.endBeforeLast);
  uint64_t cut = 0;
  switch (row.cut) {
    case Cut::kInTheImage:
      // The static image checks before anything of its own image is read;
      // the dynamic loader reads all of it first, so there the cut takes
      // the padding at the end of the writable segment alone.
      cut = staticLauncherImage() ? segments.endBeforeLast / 2 : segments.endBeforeLast - 1;
      break;
    case Cut::kAtThePayload:
      cut = segments.lastStart;
      break;
    case Cut::kInThePayload:
      cut = (segments.lastStart + segments.end) / 2;
      break;
    case Cut::kOneByteShort:
      cut = segments.end - 1;
      break;
  }
  ASSERT_EQ(truncate(program.c_str(), static_cast<off_t>(cut)), 0);
  RunOptions run = options("touch=" + (scratch_ / "ran").string());

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.err, "Error, the program file is truncated (" + std::to_string(cut) + " of " +
                            std::to_string(segments.end) + " bytes); download it again.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(scratch_ / "ran"));
  EXPECT_EQ(listTree(temp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Safety, Truncated,
    ::testing::Values(TruncationCase{"InTheImage", Cut::kInTheImage, false, false},
                      TruncationCase{"AtThePayload", Cut::kAtThePayload, false, false},
                      TruncationCase{"InThePayload", Cut::kInThePayload, false, false},
                      TruncationCase{"OneByteShort", Cut::kOneByteShort, false, false},
                      TruncationCase{"CompressedInThePayload", Cut::kInThePayload, true, false},
                      TruncationCase{"CompressedOneByteShort", Cut::kOneByteShort, true, false},
                      TruncationCase{"CachedInThePayload", Cut::kInThePayload, false, true},
                      TruncationCase{"CachedOneByteShort", Cut::kOneByteShort, false, true},
                      TruncationCase{"CachedCompressedAtThePayload", Cut::kAtThePayload, true,
                                     true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- a user namespace --------------------------------------------------------

// Under `unshare -r` the host's root shows as the overflow user, as every
// other user of the host does: a directory it owns can't be told from
// another user's, so it is refused as theirs would be, with a line that says
// why, in both run modes, before anything is written.
class UserNamespace : public Safety, public ::testing::WithParamInterface<bool> {};

TEST_P(UserNamespace, AnAncestorOfTheHostIsRefusedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  fs::path unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "unshare isn't installed";
  bool cached = GetParam();
  std::vector<std::string> packOptions;
  if (cached) packOptions = {"--run-dir", "{TEMP}/cached-app"};
  fs::path program = build(probePayload(), packOptions);
  fs::permissions(scratch_.path(), fs::perms(0755));
  ASSERT_EQ(chown(temp_.c_str(), kOtherUser, kOtherUser), 0);
  fs::path ran = temp_ / "ran";
  RunOptions run = options("touch=" + ran.string());
  run.uid = kOtherUser;
  RunResult probe = runProcess({unshare.string(), "-r", "/bin/true"}, run);
  if (probe.exitCode != 0) GTEST_SKIP() << "no unprivileged user namespaces here: " << probe.err;

  RunResult result = runProcess({unshare.string(), "-r", program.string()}, run);
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_NE(result.err.find("': '/' belongs to a user outside this user namespace, who can't be "
                            "told from another user of the host.\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.rfind("Error, won't use ", 0), 0u) << result.err;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(listDir(temp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Safety, UserNamespace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Fresh"; });

// ---- an address-space limit -------------------------------------------------

// From a limit too small for the launcher to start at all, up in steps: every
// run either works or ends with one line, and none leaves anything.
class AddressSpace : public Safety, public ::testing::WithParamInterface<bool> {};

TEST_P(AddressSpace, EveryLimitEndsCleanly) {
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory needs terabytes of it";
  fs::path prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit isn't installed";
  bool cached = GetParam();
  std::vector<std::string> packOptions;
  if (cached) packOptions = {"--run-dir", "{TEMP}/cached-app"};
  std::string payload = PayloadBuilder()
                            .file("probe", readFile(probePath()), kExecutable)
                            .file("sub/big", std::string(2 * 1024 * 1024, 'x'))
                            .file("sub/small", "s")
                            .finish();
  fs::path program = build(payload, packOptions);
  int refused = 0;
  int worked = 0;
  for (long megabytes = 4; megabytes <= 48 && worked == 0; ++megabytes) {
    for (long quarter = 0; quarter < 4; ++quarter) {
      long limit = megabytes * 1024 * 1024 + quarter * 256 * 1024;
      RunResult result = runProcess(
          {prlimit.string(), "--as=" + std::to_string(limit), "--", program.string()}, options());
      std::string at = "at " + std::to_string(limit) + " bytes: ";
      if (result.exitCode == 0) {
        ++worked;
      } else if (result.err.rfind("Error, ", 0) == 0) {
        ++refused;
        EXPECT_EQ(result.exitCode, 2) << at << result.err;
        EXPECT_TRUE(oneErrorLine(result.err)) << at << result.err;
      }
      // Anything else failed before the launcher ran (the loader). What
      // may stay is the published tree of a cached run that worked.
      std::vector<std::string> allowed;
      if (cached && worked > 0) allowed = {"cached-app"};
      EXPECT_EQ(listDir(temp_), allowed) << at << result.err;
      if (listDir(temp_) != allowed) return;
    }
  }
  EXPECT_GT(worked, 0) << "no limit up to 48 MiB let the run through";
  RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Safety, AddressSpace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Fresh"; });

// ---- aborts say why and leave no core ---------------------------------------

struct AbortCase {
  const char* label;
  // The command that runs `program` (given as $0) in the way of the row.
  const char* shell;
  bool (*usable)();
  const char* errStart;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.label; }

class Aborts : public Safety, public ::testing::WithParamInterface<AbortCase> {};

bool always() { return true; }
bool canUnshare() { return fs::exists("/usr/bin/unshare") && geteuid() == 0; }

TEST_P(Aborts, OneLineSigabrtAndNoCore) {
  const AbortCase& row = GetParam();
  if (!row.usable()) GTEST_SKIP() << "can't set this up here";
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer turns an abort into its own report";
  fs::path program = build(probePayload());
  fs::path work = scratch_ / "work";
  fs::create_directory(work);
  RunOptions run = options();
  run.workingDirectory = work;
  run.env["LONG_TEMP"] = "/" + std::string(4070, 't');
  RunResult result = runProcess(
      {"/bin/sh", "-c", std::string("ulimit -c unlimited; ") + row.shell, program.string()}, run);
  if (result.err.find("unshare: ") == 0) GTEST_SKIP() << result.err;
  EXPECT_EQ(result.termSignal, SIGABRT) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(result.err.rfind(row.errStart, 0), 0u) << result.err;
  EXPECT_TRUE(oneErrorLine(result.err)) << result.err;
  EXPECT_EQ(listDir(work), std::vector<std::string>{}) << "a core file was left";
  EXPECT_EQ(listTree(temp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Safety, Aborts,
    ::testing::Values(
        AbortCase{"ProcHidden",
                  "exec unshare -m --propagation private sh -c "
                  "'mount -t tmpfs none /proc && exec \"$0\"' \"$0\"",
                  canUnshare, "Error, couldn't read the launcher's own path from /proc/self/exe"},
        AbortCase{"TempOf4070Bytes", "TMPDIR=\"$LONG_TEMP\" exec \"$0\"", always, "Error, "},
        AbortCase{"TempOf4090Bytes", "TMPDIR=\"${LONG_TEMP}tttttttttttttttttttt\" exec \"$0\"",
                  always, "Error, "},
        AbortCase{"TempOf5000Bytes", "TMPDIR=\"$LONG_TEMP$LONG_TEMP\" exec \"$0\"", always,
                  "Error, couldn't runtime expand spec"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
