/* morvex-fault: a preload library that makes chosen C library calls fail.
 *
 *   LD_PRELOAD=libmorvex-fault.so MORVEX_FAULT="RULE[,RULE...]" program ...
 *
 * RULE is CALL:ACTION[:SKIP[:COUNT]] or CALL:ACTION:after=OTHER[:SKIP[:COUNT]].
 *   ACTION   an errno name (ENOSPC, ETXTBSY, ...) or number: the call fails
 *            with it and the real function is not called. For mkdir also
 *            occupy-dir, occupy-file or occupy-link: something is put at the
 *            path first and the real mkdir then runs (and finds it there).
 *            hold (any call but mkdir, mkdirat and open): the call waits until the
 *            file that MORVEX_FAULT_RELEASE names exists, then runs as
 *            usual, so a test can act while the process stands still at a
 *            known point.
 *            log (any call but mkdir, mkdirat and open): the call runs as
 *            usual, and a line is logged, so a test can tell that a
 *            process has come to a known point again.
 *            short (write only, sendfile being a write too): the real
 *            call runs with half the count asked for (at least one byte),
 *            as a write interrupted part way or reaching a nearly full disk
 *            returns.
 *   SKIP     the first SKIP calls of CALL pass through (default 0)
 *   COUNT    the next COUNT calls get the action; 0 or omitted: every later
 *            call
 *   after=OTHER  calls of CALL count only once a call of OTHER has returned
 *            (SKIP and COUNT then apply to those; without them every one gets
 *            the action). Counted from the return, not the entry, so that
 *            OTHER's own inner use of CALL (fdopendir allocates its DIR)
 *            still works.
 * CALL is the C library function's name, but for pidfd_open, a system call
 * made through syscall(): that call alone counts, every other system call
 * passes straight through.
 * Calls are counted per process from the moment the library is loaded; a
 * forked child goes on from the parent's counts.
 *
 * MORVEX_FAULT_CLOCK_SHIFT=SECONDS moves the wall clock that clock_gettime
 * gives for CLOCK_REALTIME by that many seconds, so a test can make what it
 * just made look old without waiting.
 *
 * MORVEX_FAULT_LOG=PATH appends one line per action taken ("execv ETXTBSY"),
 * so tests can count attempts.
 *
 * Every variable named here and LD_PRELOAD are removed from the environment at load
 * time: a program the faulty process executes starts clean, while a forked
 * child keeps the library and its counts until it executes something.
 *
 * This file uses nothing that it interposes itself (logging and occupying go
 * through raw system calls), so an action never recurses into a rule.
 *
 * A static launcher loads no library: built with MORVEX_FAULT_WRAP, this
 * file is linked into a test-only variant of the image instead
 * (tests/fault/CMakeLists.txt), and each interposer is __wrap_CALL, which
 * the launcher's own calls of CALL reach, with __real_CALL the C library's.
 * The rules, the counts and the log are the same; LD_PRELOAD plays no part.
 * So a new interposer needs its definition as INTERPOSER(name) with
 * REAL(name) (INTERPOSE does both): the build wraps every __wrap_ name the
 * compiled file defines. glibc's 64-bit twins (open64, fstatat64, ...) stay
 * out of that build, whose C library maps them to the plain names.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dirent.h>
#ifndef MORVEX_FAULT_WRAP
#include <dlfcn.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum Call {
  CALL_FORK,
  CALL_EXECV,
  CALL_FSTAT,
  CALL_FCHMOD,
  CALL_MKDIR,
  CALL_SYMLINK,
  CALL_FOPEN,
  CALL_FWRITE,
  CALL_FCLOSE,
  CALL_MALLOC,
  CALL_WAITPID,
  CALL_FDOPENDIR,
  CALL_LSTAT,
  CALL_UNLINK,
  CALL_RMDIR,
  CALL_OPEN,
  CALL_READLINK,
  CALL_OPENAT,
  CALL_OPENAT_DIR,
  CALL_MKDIRAT,
  CALL_SYMLINKAT,
  CALL_UNLINKAT,
  CALL_UNLINKAT_DIR,
  CALL_FSTATAT,
  CALL_FDOPEN,
  CALL_GETDENTS64,
  CALL_FLOCK,
  CALL_WRITE,
  CALL_CLOSE,
  CALL_SENDFILE,
  CALL_POLL,
  CALL_NANOSLEEP,
  CALL_PIDFD_OPEN,
  CALL_COUNT
};

static const char* const callNames[CALL_COUNT] = {
    "fork",
    "execv",
    "fstat",
    "fchmod",
    "mkdir",
    "symlink",
    "fopen",
    "fwrite",
    "fclose",
    "malloc",
    "waitpid",
    "fdopendir",
    "lstat",
    "unlink",
    "rmdir",
    "open",
    "readlink",
    /* openat and unlinkat count in two kinds each, so a rule can aim at the
     * files apart from the directories: "openat" opens anything but a
     * directory (O_DIRECTORY), "openat-dir" a directory; "unlinkat" removes
     * anything but a directory, "unlinkat-dir" a directory (AT_REMOVEDIR). */
    "openat",
    "openat-dir",
    "mkdirat",
    "symlinkat",
    "unlinkat",
    "unlinkat-dir",
    "fstatat",
    "fdopen",
    "getdents64",
    "flock",
    "write",
    "close",
    "sendfile",
    "poll",
    "nanosleep",
    "pidfd_open",
};

struct ErrorName {
  const char* name;
  int number;
};

static const struct ErrorName errorNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"ESRCH", ESRCH},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},
    {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF},
    {"ECHILD", ECHILD},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EMLINK", EMLINK},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},
    {"ENOTEMPTY", ENOTEMPTY},
    {"ELOOP", ELOOP},
    {"EOVERFLOW", EOVERFLOW},
    {"EDQUOT", EDQUOT},
    {"ENOTSUP", ENOTSUP},
    {"ENOLCK", ENOLCK},
    {"EWOULDBLOCK", EWOULDBLOCK},
};

enum Action {
  ACTION_FAIL,
  ACTION_OCCUPY_DIR,
  ACTION_OCCUPY_FILE,
  ACTION_OCCUPY_LINK,
  ACTION_HOLD,
  ACTION_LOG,
  ACTION_SHORT
};

struct Rule {
  int call;
  int action;
  int error;
  unsigned long skip;
  unsigned long count;     /* 0: no end */
  int after;               /* a Call, or -1 */
  unsigned long seenAfter; /* calls of `call` since `after` returned */
  char label[32];          /* the ACTION as written, for the log */
};

#define MAX_RULES 32
static struct Rule rules[MAX_RULES];
static int ruleCount;
static int loaded;
static unsigned long callsSeen[CALL_COUNT];
static int callReturned[CALL_COUNT];
static char logPath[4096];
static char releasePath[4096];
static long clockShift;

/* ---- raw output: nothing here may go through an interposed function ---- */

static size_t textLength(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

static void rawWrite(int descriptor, const char* text) {
  size_t length = textLength(text);
  while (length > 0) {
    long written = syscall(SYS_write, descriptor, text, length);
    if (written <= 0) return;
    text += written;
    length -= (size_t)written;
  }
}

static void appendLog(const char* call, const char* label) {
  if (logPath[0] == '\0') return;
  int savedErrno = errno;
  char line[128];
  size_t used = 0;
  for (const char *parts[] = {call, " ", label, "\n", NULL}, **part = parts; *part; ++part) {
    for (const char* c = *part; *c && used < sizeof line - 1; ++c) line[used++] = *c;
  }
  line[used] = '\0';
  /* One write per line on an O_APPEND descriptor: lines from the launcher
   * and its forked child never interleave. */
  int descriptor =
      (int)syscall(SYS_openat, AT_FDCWD, logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor >= 0) {
    rawWrite(descriptor, line);
    syscall(SYS_close, descriptor);
  }
  errno = savedErrno;
}

__attribute__((noreturn)) static void badConfiguration(const char* what, const char* text) {
  rawWrite(2, "morvex-fault: ");
  rawWrite(2, what);
  rawWrite(2, " '");
  rawWrite(2, text);
  rawWrite(2, "'\n");
  _exit(125);
}

/* ---- the real functions ---- */

#ifdef MORVEX_FAULT_WRAP

/* The name an interposer of `name` is defined under. `name` is expanded
 * first: where the C library's headers map a call to another name (musl's
 * getdents64 is getdents), the launcher's objects call that one, and that is
 * the name to wrap. */
#define WRAPPED_NAME(name) __wrap_##name
#define INTERPOSER(name) WRAPPED_NAME(name)

/* The C library's definition, which the link names __real_NAME. */
#define REAL_NAME(name) __real_##name
#define REAL(name)                         \
  extern __typeof__(name) REAL_NAME(name); \
  __typeof__(name)* const real_##name = REAL_NAME(name)

#else

#define INTERPOSER(name) name

static void* nextSymbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) badConfiguration("no next definition of", name);
  return symbol;
}

/* The next definition of the function being defined, looked up once. */
#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (real_##name == NULL) real_##name = (__typeof__(name)*)nextSymbol(#name)

#endif

/* The real function as REAL(name) defined it: both see `name` expanded. */
#define REAL_FUNCTION(name) real_##name

/* ---- deciding ---- */

/* The rule that applies to this call of `call`, or NULL to pass through. */
static const struct Rule* decide(int call) {
  if (!loaded) return NULL;
  /* The launcher writes on several threads: each call takes its number
   * once, so that a rule meets exactly the calls its numbers name, on
   * whichever thread they come. */
  unsigned long seen = __atomic_add_fetch(&callsSeen[call], 1, __ATOMIC_RELAXED);
  for (int i = 0; i < ruleCount; ++i) {
    struct Rule* rule = &rules[i];
    if (rule->call != call) continue;
    unsigned long number = seen;
    if (rule->after >= 0) {
      if (!__atomic_load_n(&callReturned[rule->after], __ATOMIC_RELAXED)) continue;
      number = __atomic_add_fetch(&rule->seenAfter, 1, __ATOMIC_RELAXED);
    }
    if (number <= rule->skip) continue;
    if (rule->count != 0 && number > rule->skip + rule->count) continue;
    return rule;
  }
  return NULL;
}

static void returned(int call) { __atomic_store_n(&callReturned[call], 1, __ATOMIC_RELAXED); }

/* Applies a failing rule: logs it and sets errno. */
static void fail(const struct Rule* rule) {
  appendLog(callNames[rule->call], rule->label);
  errno = rule->error;
}

/* ---- configuration ---- */

static int callByName(const char* name) {
  for (int i = 0; i < CALL_COUNT; ++i) {
    if (strcmp(callNames[i], name) == 0) return i;
  }
  return -1;
}

static int parseNumber(const char* text, unsigned long* value) {
  if (*text == '\0') return 0;
  char* end = NULL;
  *value = strtoul(text, &end, 10);
  return *end == '\0';
}

static void parseAction(struct Rule* rule, const char* text, const char* whole) {
  if (textLength(text) >= sizeof rule->label) badConfiguration("action too long in rule", whole);
  strcpy(rule->label, text);
  rule->action = ACTION_FAIL;
  if (strcmp(text, "hold") == 0 || strcmp(text, "log") == 0) {
    if (rule->call == CALL_MKDIR || rule->call == CALL_OPEN || rule->call == CALL_MKDIRAT) {
      badConfiguration("hold and log don't apply to mkdir, mkdirat and open, rule", whole);
    }
    rule->action = text[0] == 'h' ? ACTION_HOLD : ACTION_LOG;
    return;
  }
  if (strcmp(text, "short") == 0) {
    if (rule->call != CALL_WRITE) badConfiguration("short applies to write only, rule", whole);
    rule->action = ACTION_SHORT;
    return;
  }
  if (strncmp(text, "occupy-", 7) == 0) {
    if (rule->call != CALL_MKDIR) badConfiguration("occupy applies to mkdir only, rule", whole);
    if (strcmp(text + 7, "dir") == 0)
      rule->action = ACTION_OCCUPY_DIR;
    else if (strcmp(text + 7, "file") == 0)
      rule->action = ACTION_OCCUPY_FILE;
    else if (strcmp(text + 7, "link") == 0)
      rule->action = ACTION_OCCUPY_LINK;
    else
      badConfiguration("unknown occupant in rule", whole);
    return;
  }
  for (size_t i = 0; i < sizeof errorNames / sizeof errorNames[0]; ++i) {
    if (strcmp(errorNames[i].name, text) == 0) {
      rule->error = errorNames[i].number;
      return;
    }
  }
  unsigned long number = 0;
  if (!parseNumber(text, &number) || number == 0) badConfiguration("unknown error in rule", whole);
  rule->error = (int)number;
}

static void parseRule(char* text) {
  char whole[256];
  size_t length = textLength(text);
  if (length >= sizeof whole) length = sizeof whole - 1;
  memcpy(whole, text, length);
  whole[length] = '\0';

  if (ruleCount == MAX_RULES) badConfiguration("too many rules at", whole);
  struct Rule* rule = &rules[ruleCount];
  memset(rule, 0, sizeof *rule);
  rule->after = -1;

  char* fields[5];
  int fieldCount = 0;
  for (char* field = text;; ++fieldCount) {
    if (fieldCount == 5) badConfiguration("too many fields in rule", whole);
    fields[fieldCount] = field;
    char* colon = strchr(field, ':');
    if (colon == NULL) {
      ++fieldCount;
      break;
    }
    *colon = '\0';
    field = colon + 1;
  }
  if (fieldCount < 2) badConfiguration("no action in rule", whole);
  rule->call = callByName(fields[0]);
  if (rule->call < 0) badConfiguration("unknown call in rule", whole);
  parseAction(rule, fields[1], whole);

  int numbers = 0;
  for (int i = 2; i < fieldCount; ++i) {
    if (strncmp(fields[i], "after=", 6) == 0) {
      rule->after = callByName(fields[i] + 6);
      if (rule->after < 0) badConfiguration("unknown call after 'after=' in rule", whole);
      continue;
    }
    unsigned long value = 0;
    if (!parseNumber(fields[i], &value)) badConfiguration("bad number in rule", whole);
    if (numbers == 0)
      rule->skip = value;
    else if (numbers == 1)
      rule->count = value;
    else
      badConfiguration("too many numbers in rule", whole);
    ++numbers;
  }
  ++ruleCount;
}

static void parseRules(const char* text) {
  static char copy[8192];
  if (textLength(text) >= sizeof copy) badConfiguration("rules too long", "MORVEX_FAULT");
  strcpy(copy, text);
  char* rest = copy;
  while (rest != NULL) {
    char* comma = strchr(rest, ',');
    if (comma != NULL) *comma = '\0';
    if (*rest != '\0') parseRule(rest);
    rest = comma != NULL ? comma + 1 : NULL;
  }
}

__attribute__((constructor)) static void loadRules(void) {
  const char* text = getenv("MORVEX_FAULT");
  if (text != NULL) parseRules(text);
  const char* log = getenv("MORVEX_FAULT_LOG");
  if (log != NULL) {
    if (textLength(log) >= sizeof logPath) badConfiguration("log path too long", log);
    strcpy(logPath, log);
  }
  const char* release = getenv("MORVEX_FAULT_RELEASE");
  if (release != NULL) {
    if (textLength(release) >= sizeof releasePath)
      badConfiguration("release path too long", release);
    strcpy(releasePath, release);
  }
  const char* shift = getenv("MORVEX_FAULT_CLOCK_SHIFT");
  if (shift != NULL) clockShift = strtol(shift, NULL, 10);
  unsetenv("MORVEX_FAULT");
  unsetenv("MORVEX_FAULT_LOG");
  unsetenv("MORVEX_FAULT_RELEASE");
  unsetenv("MORVEX_FAULT_CLOCK_SHIFT");
  unsetenv("LD_PRELOAD");
  loaded = 1;
}

/* ---- mkdir occupants ---- */

/* Puts something at `path` the way another process could have: a directory
 * holding a file, a file with contents, or a link to a directory beside it
 * ("onefile-occupant-target", relative). Each holds "kept\n" somewhere so a
 * test can tell that nothing of it was removed or overwritten. */
static void occupy(int action, const char* path) {
  char inner[4200];
  size_t length = textLength(path);
  if (length + 64 >= sizeof inner) return;
  if (action == ACTION_OCCUPY_FILE) {
    int descriptor =
        (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      rawWrite(descriptor, "kept\n");
      syscall(SYS_close, descriptor);
    }
    return;
  }
  const char* leaf = "/occupant";
  memcpy(inner, path, length + 1);
  if (action == ACTION_OCCUPY_LINK) {
    size_t slash = length;
    while (slash > 0 && inner[slash - 1] != '/') --slash;
    strcpy(inner + slash, "onefile-occupant-target");
    syscall(SYS_mkdirat, AT_FDCWD, inner, 0700);
    syscall(SYS_symlinkat, "onefile-occupant-target", AT_FDCWD, path);
  } else {
    syscall(SYS_mkdirat, AT_FDCWD, path, 0700);
  }
  strcat(inner, leaf);
  int descriptor = (int)syscall(SYS_openat, AT_FDCWD, inner, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor >= 0) {
    rawWrite(descriptor, "kept\n");
    syscall(SYS_close, descriptor);
  }
}

/* A rule that lets the real call run: after a hold, or at once after its
 * log line. */
static int goesOn(const struct Rule* rule) {
  return rule->action == ACTION_HOLD || rule->action == ACTION_LOG;
}

/* Logs the hold, then waits for the release file; errno stays as it was.
 * A rule that only logs waits for nothing. */
static void hold(const struct Rule* rule) {
  appendLog(callNames[rule->call], rule->label);
  if (rule->action == ACTION_LOG) return;
  int savedErrno = errno;
  while (releasePath[0] == '\0' || syscall(SYS_faccessat, AT_FDCWD, releasePath, F_OK, 0) != 0) {
    struct timespec step = {0, 2 * 1000 * 1000};
    syscall(SYS_nanosleep, &step, NULL);
  }
  errno = savedErrno;
}

/* ---- the interposed calls ---- */

/* A static image's C library has no name for the kernel's O_TMPFILE bit
 * alone (its O_TMPFILE holds O_DIRECTORY's bit too). */
#ifndef __O_TMPFILE
#define __O_TMPFILE 020000000
#endif

/* Every interposer has one shape: the rule for the call's kind decides; a
 * failing call returns the call's own error value without reaching the real
 * function; otherwise (after a hold, if the rule says so) the real one runs
 * and its return is noted for after= rules. A call of two kinds (openat of a
 * directory or of anything else) picks its counter from its arguments. */
#define INTERPOSE_BY_KIND(type, name, kindCall, failed, parameters, arguments) \
  EXPORT type INTERPOSER(name) parameters {                                    \
    REAL(name);                                                                \
    int call = kindCall;                                                       \
    const struct Rule* rule = decide(call);                                    \
    if (rule != NULL && goesOn(rule)) {                                        \
      hold(rule);                                                              \
    } else if (rule != NULL) {                                                 \
      fail(rule);                                                              \
      return failed;                                                           \
    }                                                                          \
    type result = REAL_FUNCTION(name) arguments;                               \
    returned(call);                                                            \
    return result;                                                             \
  }

/* A plain interposer is one whose call has a single counter. */
#define INTERPOSE(type, name, call, failed, parameters, arguments) \
  INTERPOSE_BY_KIND(type, name, call, failed, parameters, arguments)

INTERPOSE(pid_t, fork, CALL_FORK, -1, (void), ())

/* The launcher's vfork is decided by the rules for fork, its other way of
 * making a process, and runs as a fork: an interposer can't return twice
 * into its caller's frame as vfork's child does, and what a child does
 * before it execs or ends behaves the same in a copy of the memory. */
EXPORT pid_t INTERPOSER(vfork)(void) {
  REAL(fork);
  const struct Rule* rule = decide(CALL_FORK);
  if (rule != NULL && goesOn(rule)) {
    hold(rule);
  } else if (rule != NULL) {
    fail(rule);
    return -1;
  }
  pid_t result = REAL_FUNCTION(fork)();
  returned(CALL_FORK);
  return result;
}
INTERPOSE(int, execv, CALL_EXECV, -1, (const char* path, char* const argv[]), (path, argv))
INTERPOSE(int, fstat, CALL_FSTAT, -1, (int descriptor, struct stat* status), (descriptor, status))
INTERPOSE(int, lstat, CALL_LSTAT, -1, (const char* path, struct stat* status), (path, status))
#ifndef MORVEX_FAULT_WRAP
/* The 64-bit names share the counters of the plain ones (a static image's
 * C library has none: its headers map them to the plain names). */
INTERPOSE(int, fstat64, CALL_FSTAT, -1, (int descriptor, struct stat64* status),
          (descriptor, status))
INTERPOSE(int, lstat64, CALL_LSTAT, -1, (const char* path, struct stat64* status), (path, status))
#endif
INTERPOSE(int, fchmod, CALL_FCHMOD, -1, (int descriptor, mode_t mode), (descriptor, mode))
INTERPOSE(int, symlink, CALL_SYMLINK, -1, (const char* target, const char* path), (target, path))
INTERPOSE(int, unlink, CALL_UNLINK, -1, (const char* path), (path))
INTERPOSE(int, rmdir, CALL_RMDIR, -1, (const char* path), (path))
INTERPOSE(FILE*, fopen, CALL_FOPEN, NULL, (const char* path, const char* mode), (path, mode))
#ifndef MORVEX_FAULT_WRAP
INTERPOSE(FILE*, fopen64, CALL_FOPEN, NULL, (const char* path, const char* mode), (path, mode))
#endif
INTERPOSE(size_t, fwrite, CALL_FWRITE, 0,
          (const void* data, size_t size, size_t count, FILE* stream), (data, size, count, stream))
INTERPOSE(int, fclose, CALL_FCLOSE, EOF, (FILE * stream), (stream))
INTERPOSE(int, close, CALL_CLOSE, -1, (int descriptor), (descriptor))
INTERPOSE(pid_t, waitpid, CALL_WAITPID, -1, (pid_t pid, int* status, int options),
          (pid, status, options))
INTERPOSE(ssize_t, readlink, CALL_READLINK, -1, (const char* path, char* buffer, size_t size),
          (path, buffer, size))
INTERPOSE(DIR*, fdopendir, CALL_FDOPENDIR, NULL, (int descriptor), (descriptor))
INTERPOSE(FILE*, fdopen, CALL_FDOPEN, NULL, (int descriptor, const char* mode), (descriptor, mode))
INTERPOSE(int, mkdirat, CALL_MKDIRAT, -1, (int directory, const char* path, mode_t mode),
          (directory, path, mode))
INTERPOSE(int, symlinkat, CALL_SYMLINKAT, -1, (const char* target, int directory, const char* path),
          (target, directory, path))
INTERPOSE(int, fstatat, CALL_FSTATAT, -1,
          (int directory, const char* path, struct stat* status, int flags),
          (directory, path, status, flags))
#ifndef MORVEX_FAULT_WRAP
INTERPOSE(int, fstatat64, CALL_FSTATAT, -1,
          (int directory, const char* path, struct stat64* status, int flags),
          (directory, path, status, flags))
#endif
INTERPOSE(ssize_t, getdents64, CALL_GETDENTS64, -1, (int descriptor, void* buffer, size_t length),
          (descriptor, buffer, length))
INTERPOSE(int, flock, CALL_FLOCK, -1, (int descriptor, int operation), (descriptor, operation))
INTERPOSE(int, poll, CALL_POLL, -1, (struct pollfd * descriptors, nfds_t count, int timeout),
          (descriptors, count, timeout))
INTERPOSE(int, nanosleep, CALL_NANOSLEEP, -1,
          (const struct timespec* interval, struct timespec* remaining), (interval, remaining))

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

/* syscall() takes up to six arguments of a register's size; what a call
 * doesn't pass is read and passed on unused, as the ABIs allow here. */
EXPORT long INTERPOSER(syscall)(long number, ...) {
  REAL(syscall);
  long arguments[6];
  va_list list;
  va_start(list, number);
  for (int i = 0; i < 6; ++i) arguments[i] = va_arg(list, long);
  va_end(list);
  int counted = number == SYS_pidfd_open;
  if (counted) {
    const struct Rule* rule = decide(CALL_PIDFD_OPEN);
    if (rule != NULL && goesOn(rule)) {
      hold(rule);
    } else if (rule != NULL) {
      fail(rule);
      return -1;
    }
  }
  long result = REAL_FUNCTION(syscall)(number, arguments[0], arguments[1], arguments[2],
                                       arguments[3], arguments[4], arguments[5]);
  if (counted) returned(CALL_PIDFD_OPEN);
  return result;
}

EXPORT int INTERPOSER(clock_gettime)(clockid_t clock, struct timespec* time) {
  REAL(clock_gettime);
  int result = REAL_FUNCTION(clock_gettime)(clock, time);
  if (result == 0 && clock == CLOCK_REALTIME) time->tv_sec += clockShift;
  return result;
}

/* The rules for write, for a call that writes `*count` bytes: it holds, or
 * is cut short (the real call writes part of what was asked, and the caller
 * must go on with the rest), or fails, which gives true. */
static int failedAsWrite(size_t* count) {
  const struct Rule* rule = decide(CALL_WRITE);
  if (rule != NULL && goesOn(rule)) {
    hold(rule);
  } else if (rule != NULL && rule->action == ACTION_SHORT) {
    appendLog(callNames[CALL_WRITE], rule->label);
    if (*count > 1) *count /= 2;
  } else if (rule != NULL) {
    fail(rule);
    return 1;
  }
  return 0;
}

EXPORT ssize_t INTERPOSER(write)(int descriptor, const void* data, size_t count) {
  REAL(write);
  if (failedAsWrite(&count)) return -1;
  ssize_t result = REAL_FUNCTION(write)(descriptor, data, count);
  returned(CALL_WRITE);
  return result;
}

/* sendfile writes too, so the rules for write decide it as well, after its
 * own: a test of a failing or short write holds whichever way the bytes
 * reach the file. A rule for sendfile itself can make the copy unsupported
 * (EINVAL, ENOSYS, EXDEV), which a write rule can't. */
#define SENDFILE_LIKE(name, offsetType)                                                      \
  EXPORT ssize_t INTERPOSER(name)(int output, int input, offsetType* offset, size_t count) { \
    REAL(name);                                                                              \
    const struct Rule* own = decide(CALL_SENDFILE);                                          \
    if (own != NULL && goesOn(own)) {                                                        \
      hold(own);                                                                             \
    } else if (own != NULL) {                                                                \
      fail(own);                                                                             \
      return -1;                                                                             \
    }                                                                                        \
    if (failedAsWrite(&count)) return -1;                                                    \
    ssize_t result = REAL_FUNCTION(name)(output, input, offset, count);                      \
    returned(CALL_SENDFILE);                                                                 \
    returned(CALL_WRITE);                                                                    \
    return result;                                                                           \
  }
SENDFILE_LIKE(sendfile, off_t)
#ifndef MORVEX_FAULT_WRAP
SENDFILE_LIKE(sendfile64, off64_t)
#endif

INTERPOSE_BY_KIND(int, unlinkat, (flags & AT_REMOVEDIR) ? CALL_UNLINKAT_DIR : CALL_UNLINKAT, -1,
                  (int directory, const char* path, int flags), (directory, path, flags))

/* The mode that open and openat take after `flags` only where they create:
 * a macro, since only the variadic function itself may read its arguments. */
#define TAKE_CREATION_MODE(flags, mode)      \
  do {                                       \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
      va_list arguments;                     \
      va_start(arguments, flags);            \
      (mode) = va_arg(arguments, mode_t);    \
      va_end(arguments);                     \
    }                                        \
  } while (0)

#define OPENAT_LIKE(name)                                                        \
  EXPORT int INTERPOSER(name)(int directory, const char* path, int flags, ...) { \
    REAL(name);                                                                  \
    mode_t mode = 0;                                                             \
    TAKE_CREATION_MODE(flags, mode);                                             \
    int call = (flags & O_DIRECTORY) ? CALL_OPENAT_DIR : CALL_OPENAT;            \
    const struct Rule* rule = decide(call);                                      \
    if (rule != NULL && goesOn(rule)) {                                          \
      hold(rule);                                                                \
    } else if (rule != NULL) {                                                   \
      fail(rule);                                                                \
      return -1;                                                                 \
    }                                                                            \
    int result = REAL_FUNCTION(name)(directory, path, flags, mode);              \
    returned(call);                                                              \
    return result;                                                               \
  }

OPENAT_LIKE(openat)
#ifndef MORVEX_FAULT_WRAP
OPENAT_LIKE(openat64)
#endif

/* mkdir may also put something at the path first and then let the real
 * call find it there. */
EXPORT int INTERPOSER(mkdir)(const char* path, mode_t mode) {
  REAL(mkdir);
  const struct Rule* rule = decide(CALL_MKDIR);
  if (rule != NULL && rule->action == ACTION_FAIL) {
    fail(rule);
    return -1;
  }
  if (rule != NULL) {
    appendLog(callNames[CALL_MKDIR], rule->label);
    occupy(rule->action, path);
  }
  int result = real_mkdir(path, mode);
  returned(CALL_MKDIR);
  return result;
}

#define OPEN_LIKE(name)                                           \
  EXPORT int INTERPOSER(name)(const char* path, int flags, ...) { \
    REAL(name);                                                   \
    mode_t mode = 0;                                              \
    TAKE_CREATION_MODE(flags, mode);                              \
    const struct Rule* rule = decide(CALL_OPEN);                  \
    if (rule != NULL) {                                           \
      fail(rule);                                                 \
      return -1;                                                  \
    }                                                             \
    int result = REAL_FUNCTION(name)(path, flags, mode);          \
    returned(CALL_OPEN);                                          \
    return result;                                                \
  }

OPEN_LIKE(open)
#ifndef MORVEX_FAULT_WRAP
OPEN_LIKE(open64)
#endif

/* A malloc that a rule may fail, through `real` otherwise. */
static void* decidedMalloc(void* (*real)(size_t), size_t size) {
  const struct Rule* rule = decide(CALL_MALLOC);
  if (rule != NULL) {
    fail(rule);
    return NULL;
  }
  void* result = real(size);
  returned(CALL_MALLOC);
  return result;
}

#ifdef MORVEX_FAULT_WRAP

/* ---- malloc ----
 * Wrapped for the whole image, the C library's own allocations (a FILE, a
 * DIR) included, as a preloaded malloc sees them; free and realloc need no
 * wrapper. */

EXPORT void* INTERPOSER(malloc)(size_t size) {
  REAL(malloc);
  return decidedMalloc(real_malloc, size);
}

#else

/* ---- malloc ----
 * dlsym may allocate while it looks up the real malloc; those few requests
 * are served from a static block, and free and realloc recognise it. */

static char bootstrapBlock[64 * 1024] __attribute__((aligned(16)));
static size_t bootstrapUsed;
static volatile int resolvingMalloc;

static void* bootstrapAllocate(size_t size) {
  size_t rounded = (size + 15) & ~(size_t)15;
  if (rounded > sizeof bootstrapBlock - bootstrapUsed) return NULL;
  void* result = bootstrapBlock + bootstrapUsed;
  bootstrapUsed += rounded;
  return result;
}

static int fromBootstrap(const void* pointer) {
  const char* p = (const char*)pointer;
  return p >= bootstrapBlock && p < bootstrapBlock + sizeof bootstrapBlock;
}

static void* (*real_malloc)(size_t);

EXPORT void* malloc(size_t size) {
  if (real_malloc == NULL) {
    if (resolvingMalloc) return bootstrapAllocate(size);
    resolvingMalloc = 1;
    real_malloc = (void* (*)(size_t))nextSymbol("malloc");
    resolvingMalloc = 0;
  }
  return decidedMalloc(real_malloc, size);
}

/* dlsym frees its error state while it looks up free itself; whatever it
 * frees then is left alone, a few bytes once per process. */
static void (*real_free)(void*);
static volatile int resolvingFree;

EXPORT void free(void* pointer) {
  if (pointer == NULL || fromBootstrap(pointer)) return;
  if (real_free == NULL) {
    if (resolvingFree) return;
    resolvingFree = 1;
    real_free = (void (*)(void*))nextSymbol("free");
    resolvingFree = 0;
  }
  real_free(pointer);
}

EXPORT void* realloc(void* pointer, size_t size) {
  if (fromBootstrap(pointer)) {
    void* moved = malloc(size);
    if (moved != NULL) {
      size_t available = (size_t)(bootstrapBlock + sizeof bootstrapBlock - (char*)pointer);
      memcpy(moved, pointer, size < available ? size : available);
    }
    return moved;
  }
  REAL(realloc);
  return real_realloc(pointer, size);
}

#endif
