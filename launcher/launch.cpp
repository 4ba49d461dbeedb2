// The launch sequence: name the run directory, unpack, start the main
// executable with our arguments, wait, clean up, end as the application
// ended. A cached run, and one packed with --exec, exec the main executable
// in place of the launcher instead of starting it as a child.

#include "launcher/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/app_arguments.h"
#include "launcher/app_environment.h"
#include "launcher/base.h"
#include "launcher/cache.h"
#include "launcher/eviction.h"
#include "launcher/forwarding.h"
#include "launcher/interpreter_fields.h"
#include "launcher/own_file.h"
#include "launcher/record_check.h"
#include "launcher/removal.h"
#include "launcher/run_tree.h"
#include "launcher/signals.h"
#include "launcher/supervision.h"
#include "launcher/sweep.h"
#include "launcher/trusted_ancestors.h"
#include "launcher/unpack.h"
#include "launcher/watcher.h"
#include "paths/path_parts.h"
#include "paths/template.h"
#include "paths/tokens.h"
#include "payload/layout.h"

namespace {

constexpr int kExecAttempts = 10;
constexpr long kExecRetryDelayNanoseconds = 100L * 1000 * 1000;

// Inherited run values would otherwise name this run's directory.
void clearRunValues() {
  unsetenv("MORVEX_ONEFILE_START");
  unsetenv("MORVEX_ONEFILE_TIME_US");
  unsetenv("MORVEX_ONEFILE_RANDOM");
}

void publishParentPid() { setEnvNumber("MORVEX_ONEFILE_PARENT", getpid()); }

[[noreturn]] void refuseRunTemplate(const char* reason) {
  abortRun("Error, couldn't name the run directory: %s.", reason);
}

// The build id as 32 lower-case hex digits, made once.
const char* buildIdText() {
  static char text[2 * morvex::kBuildIdSize + 1];
  if (text[0] != '\0') return text;
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < morvex::kBuildIdSize; ++i) {
    text[2 * i] = kDigits[morvexRecord.buildId[i] >> 4];
    text[2 * i + 1] = kDigits[morvexRecord.buildId[i] & 15];
  }
  text[2 * morvex::kBuildIdSize] = '\0';
  return text;
}

void nameRunDirectory() {
  const char* runTemplate = morvex::runDirectoryTemplate();
  TemplateValues values = {.programPath = getOwnExecutablePath(),
                           .company = morvex::companyText(),
                           .product = morvex::productText(),
                           .version = morvex::versionText(),
                           .buildId = buildIdText(),
                           .refuse = refuseRunTemplate};
  if (!expandTemplatePath(launchState.run.path, runTemplate, sizeof launchState.run.path, values)) {
    abortRun("Error, couldn't runtime expand spec '%s'.", runTemplate);
  }
}

// Cuts `path` to its parent in place: "/a/b" gives "/a", "/a" gives "/".
// False when there is no parent left.
bool cutToParent(char* path) {
  morvex::PathParts parts = morvex::splitPath(path, strlen(path));
  if (parts.parentLength == 0 || parts.nameLength == 0) return false;
  path[parts.parentLength] = '\0';
  return true;
}

// A temp directory on a file system mounted noexec would take the whole tree
// and then refuse to run it. It is told before anything is written. The
// directory may not exist yet (it is created with the run directory), so
// the file system is that of its nearest existing ancestor.
void refuseTempWithoutExec() {
  PathBuffer temp;
  copyBounded(temp, launchState.run.path, sizeof temp);
  if (!cutToParent(temp)) return;
  PathBuffer probe;
  copyBounded(probe, temp, sizeof probe);
  for (;;) {
    struct statvfs status;
    if (statvfs(probe, &status) == 0) {
      if (status.f_flag & ST_NOEXEC) {
        failRun(STDERR_FILENO, Reason::kNone,
                "Error, the temp directory '%s' doesn't allow executing programs; set TMPDIR "
                "to a directory that does.",
                temp);
      }
      return;
    }
    if (errno != ENOENT || !cutToParent(probe)) return;
  }
}

// A fresh run directory is as safe as the directories above it: one that
// someone else may write lets them rename the run directory away and put
// their own program where ours would be executed.
void refuseUntrustedTemp() {
  RunDirProblem problem = {};
  if (checkRunParent(launchState.run.path, &problem)) return;
  char text[2 * morvex::kPathBufferSize + 256];
  describeRunDirProblem(problem, launchState.run.path, text, sizeof text, kFreshNoun);
  failRun(STDERR_FILENO, Reason::kNone, "%s", text);
}

void publishOwnDirectory() {
  copyBounded(launchState.ownDirectory, getOwnExecutablePath(), sizeof launchState.ownDirectory);
  setenv("MORVEX_ONEFILE_DIRECTORY", dirname(launchState.ownDirectory), 1);
}

void publishOriginalArgv0(int argc, char** argv) {
  if (argc > 0) setenv("MORVEX_ORIGINAL_ARGV0", argv[0], 1);
}

// Once the tree is in place: RUN_DIR is the directory the application runs
// from, which for a cached run is known only now.
TemplateValues appValues() {
  TemplateValues values = {.programPath = getOwnExecutablePath(),
                           .company = morvex::companyText(),
                           .product = morvex::productText(),
                           .version = morvex::versionText(),
                           .buildId = buildIdText(),
                           .runDirectory = launchState.run.path};
  return values;
}

void publishAppEnvironment() { applyAppEnvironment(appValues()); }

// A template that names the same path on every run makes a cached run
// directory: unpacked once, checked and reused.
bool namesCachedDirectory() {
  TemplateCheck check = checkTemplate(morvex::runDirectoryTemplate());
  return check.verdict == TemplateVerdict::kUsable && !check.variesPerRun;
}

// The payload this one file carries, in its own file-backed image. The
// file the kernel mapped it from is the one /proc names as our executable,
// whatever has since been put at our path.
PayloadBytes ownPayload() {
  PayloadBytes payload = {
      .begin = morvex::payloadBegin(), .end = morvex::payloadEnd(), .fileBacked = true};
  uint64_t offset = 0;
  if (imageFileOffset(payload.begin, static_cast<uint64_t>(payload.end - payload.begin), &offset)) {
    payload.sourcePath = "/proc/self/exe";
    payload.sourceOffset = offset;
  }
  return payload;
}

// What the completion record of a cached tree names: this build.
CacheIdentity payloadIdentity() {
  CacheIdentity identity = {
      buildIdText(), static_cast<unsigned long long>(morvex::payloadEnd() - morvex::payloadBegin()),
      morvex::productText()};
  return identity;
}

// The last point before there is a child to give a grace period to.
void stopIfToldBeforeStart() {
  int signalNumber = takePendingTerminationSignal();
  if (signalNumber != 0) stopRunBySignal(signalNumber);
}

void sleepNanoseconds(long nanoseconds) {
  struct timespec interval = {0, nanoseconds};
  nanosleep(&interval, nullptr);
}

// The application holds the lock on its tree for as long as it, or a
// process it starts, keeps the descriptor: a sweep, an eviction or a heal
// sees the tree in use from the lock alone, whatever /proc shows (a pid
// namespace of its own, a main thread that has ended). It costs the
// application one descriptor above the standard ones, without
// close-on-exec; one that closes every descriptor gives the lock up, and
// then only /proc tells that it still runs from the tree.
void handTreeLockToApplication() {
  int held = launchState.run.created ? launchState.run.descriptor : publishedTreeLockDescriptor();
  if (held >= 0) fcntl(held, F_DUPFD, STDERR_FILENO + 1);
}

// Execs the main executable in this process: the child's, or the launcher's
// own when the application runs in its place. A failure ends the process
// with one line and exit code 2.
[[noreturn]] void execMain(int argc, char** argv) {
  // The application gets the dispositions and the mask we were given. A
  // termination signal that arrived since it was last looked for is pending
  // and now acts on it as on the application: a Ctrl-C ends it.
  restoreInheritedSignals();
  handTreeLockToApplication();

  // Without any arguments there is no argv[0] to replace: give the child
  // a vector of its own that still ends in the null element.
  char* ownOnly[2] = {launchState.ownExecutablePath, nullptr};
  char** childArgv = argc > 0 ? argv : ownOnly;
  childArgv[0] = launchState.ownExecutablePath;

  // The main executable is started by its path, which the kernel resolves
  // again: it must still lead into the directory this run made or chose.
  if (!runTreeStillAtPath(launchState.run)) {
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, run directory '%s' was replaced before the program could start.",
            launchState.run.path);
  }

  int error = 0;
  for (int attempt = 1; attempt <= kExecAttempts; ++attempt) {
    execv(launchState.run.mainExecutablePath, childArgv);
    error = errno;
    if (error != ETXTBSY) break;
    sleepNanoseconds(kExecRetryDelayNanoseconds);
  }
  errno = error;
  failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't launch child (exec)");
}

[[noreturn]] void runChild(int argc, char** argv) {
  launchState.isChild = 1;
  execMain(argc, argv);
}

// The child shares the launcher's memory until it execs (vfork): nothing of
// the launcher's pages is copied for a process that only restores its
// signals and execs, and the launcher goes on once the application's image
// has replaced it. What the child writes before the exec (its flag, the
// argument vector's first element, a failure's line) lands in the
// launcher's memory, so the flag is put back here.
pid_t startChild(int argc, char** argv) {
  pid_t pid = vfork();
  if (pid == 0) runChild(argc, argv);
  launchState.isChild = 0;
  if (pid < 0) failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't launch child (fork)");
  launchState.childPid = pid;
  return pid;
}

// After the fork the launcher writes to stderr alone. Holding the caller's
// standard input and output would keep a pipe's reader waiting for its
// end-of-file until the launcher ends, long after the application closed
// its end.
void leaveCallersStreams() {
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = STDIN_FILENO; stream <= STDOUT_FILENO; ++stream) {
    if (nothing < 0 || dup2(nothing, stream) < 0) close(stream);
  }
  if (nothing > STDERR_FILENO) close(nothing);
}

// What dead runs of this template left beside this run's directory goes
// once the application runs, so that it never delays the start.
void sweepWhatDeadRunsLeft() {
  char uid[24];
  snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(geteuid()));
  RunNameValues values = {morvex::companyText(), morvex::productText(), morvex::versionText(),
                          buildIdText(), uid};
  sweepLeftRunDirectories(morvex::runDirectoryTemplate(), launchState.run.path, values);
}

// The application runs in this process, with its pid, its signals and its
// ending: a cached tree stays where it is, and a tree this run made (a
// fresh one, or its own copy of a cached tree that another build holds) is
// removed by the watcher. As process 1 there is none: every orphan of the
// namespace is the application's child, the watcher too, and the kernel
// kills it with the namespace the moment the application ends.
[[noreturn]] void runInPlace(int argc, char** argv) {
  if (launchState.run.created && getpid() != 1) startWatcher(sweepWhatDeadRunsLeft);
  stopIfToldBeforeStart();
  execMain(argc, argv);
}

// Waits for the child: passing signals on, or supervising it with its grace
// period. Then the run directory goes, and the launcher ends as the child
// did: with its exit code, or by the signal that ended it, so that a shell
// sees what it would see without the launcher.
int endAsTheChildEnded(pid_t child) {
  int status = 0;
  bool collected = false;
  if (morvex::forwardsSignals()) {
    switch (waitForwardingSignals(child, &status)) {
      case WaitEnd::kEnded:
        collected = true;
        break;
      case WaitEnd::kLost:
        // Gone, and how it ended is nobody's to say: not a success.
        break;
      case WaitEnd::kSignal:
      case WaitEnd::kRunning:
      case WaitEnd::kFailed:
        // Without a wait there is no status to pass on, but the child must
        // still not outlive the launcher.
        endAfterFailedWait(child, &status);
        break;
    }
  } else {
    collected = superviseChild(child, &status);
  }
  removeRunDirectory();
  if (!collected) return 2;
  if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
  return exitCodeFromWaitStatus(status);
}

// The start of the launcher's image and the end of its code, as the linker
// names them.
extern "C" char __executable_start[];
extern "C" char etext[];

// Once the tree is out, most of the launcher's own code (the unpacking, the
// decoder) won't run again, yet its pages would stay resident for as long as
// the application runs. They are handed back: they are clean pages of the
// image, and the few that starting and waiting for the child need are read in
// again from the page cache.
void releaseOwnCode() {
  uintptr_t pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  uintptr_t begin = reinterpret_cast<uintptr_t>(__executable_start) & ~pageMask;
  uintptr_t end = (reinterpret_cast<uintptr_t>(etext) + pageMask) & ~pageMask;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

// A standard stream the caller left closed is opened on /dev/null before
// the launcher opens anything, so that none of the launcher's own
// descriptors (the run directory's above all) lands on it and is later
// taken for a stream. Close-on-exec: the application starts with the
// streams closed that its caller closed.
void fillClosedStandardStreams() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0 && nothing != stream) {
      // A lower stream is still closed only when /dev/null can't be opened.
      close(nothing);
      return;
    }
  }
}

int runLauncher(int argc, char** argv) {
  fillClosedStandardStreams();
  takeOverSignals();
  // Before anything reads the record or the payload.
  refuseTruncatedOwnFile();
  refuseDamagedRecord();
  refuseDamagedAppEnvironment();
  bool cached = namesCachedDirectory();
  // A cached run has nothing left to do once its tree is in place, so it
  // always runs the application in place; forwarding has no meaning there.
  bool inPlace = cached || morvex::execsInPlace();
  if (!inPlace && morvex::forwardsSignals()) takeOverForwardedSignals();
  clearRunValues();
  publishParentPid();
  nameRunDirectory();
  refuseTempWithoutExec();
  if (morvex::carriesCLibrary()) refuseRunDirectoryTooLongForInterpreters(launchState.run.path);
  CachedEntry entry = CachedEntry::kPublished;
  // The cached tree's path as the template names it: its killed first runs
  // left their siblings beside it.
  PathBuffer cachedPath;
  copyBounded(cachedPath, launchState.run.path, sizeof cachedPath);
  if (cached) {
    entry = enterCachedRunDirectory(payloadIdentity(), ownPayload(), morvex::carriesCLibrary());
  } else {
    refuseUntrustedTemp();
    unpackPayload(ownPayload(), &launchState.run, nullptr);
    if (morvex::carriesCLibrary()) fillInterpreterFieldsAtRealPath(&launchState.run);
  }
  releaseOwnCode();
  publishOwnDirectory();
  publishOriginalArgv0(argc, argv);
  publishAppEnvironment();
  // Nothing runs beside a cached application to sweep after its start: a
  // run that unpacked (and so took its time already) sweeps before it, and
  // one that published a tree evicts older builds' trees. A re-launch only
  // looks for killed first runs' siblings, and leaves any it finds to a
  // process of its own.
  if (cached) sweepKilledFirstRuns(cachedPath, entry == CachedEntry::kReused);
  if (cached && entry == CachedEntry::kPublished) {
    evictOlderBuilds(launchState.run.path, morvex::productText(), buildIdText(),
                     morvex::cachedTreesKept());
  }
  // The fixed arguments are expanded once the variables are set, which
  // their ENV:NAME tokens see.
  int appArgc = 0;
  char** appArgv = applicationArguments(argc, argv, appValues(), &appArgc);
  if (inPlace) runInPlace(appArgc, appArgv);
  stopIfToldBeforeStart();
  pid_t child = startChild(appArgc, appArgv);
  leaveCallersStreams();
  sweepWhatDeadRunsLeft();
  return endAsTheChildEnded(child);
}
