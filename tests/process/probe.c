/* A small application for the launcher's tests to pack as their main
 * executable. It does what the variable MORVEX_PROBE tells it, a list of
 * actions separated by ';', taken in order:
 *   status=PATH     write the signal lines of its own and its parent's
 *                   /proc status (mask, ignored, pending), prefixed
 *                   "self " and "parent "
 *   report=PATH     write argv, the MORVEX_ variables, its own path and a
 *                   listing of the directory it runs from ("-" for stdout)
 *   pidfile=PATH    write its pid (atomically: the file appears complete)
 *   parent-threads=PATH  write the number of threads its parent has (the
 *                   entries of /proc/<ppid>/task)
 *   touch=PATH      create an empty marker file
 *   ignore=SIGS     ignore the listed signals (TERM,INT,QUIT,HUP)
 *   usr1-exit=N     exit with code N when SIGUSR1 arrives
 *   trap-log=PATH   where trap= writes (give it first)
 *   trap=SIGS       catch the listed signals and append one line per arrival
 *                   to the trap log: "NAME FROM", FROM being "kernel" (sent
 *                   by the terminal or the kernel), "launcher" (sent by the
 *                   parent) or "other"
 *   exit-on=SIG:N   exit with code N when SIG arrives (after its trap line)
 *   wait-signal     wait until a trapped signal has arrived
 *   orphans=N       leave N grandchildren whose parent has already ended
 *   wait-file=PATH  wait until PATH exists
 *   print=TEXT      a line on stdout;  eprint=TEXT: a line on stderr
 *   getenv=NAME     a line on stdout: "NAME=VALUE", or "NAME unset"
 *   sleep=MS        sleep that long
 *   setsid          leave the launcher's process group for a session of
 *                   its own
 *   stay            wait for signals forever
 *   stop-self       stop itself with SIGTSTP, as a program's own suspend
 *                   key does; goes on once continued
 *   close-stdout    close its standard output
 *   bind=SOURCE     bind-mount SOURCE on the directory "mnt" of the
 *                   directory it runs from (for a mount namespace of the
 *                   test's own)
 *   wait-children=PATH  wait(NULL) for any child and write what it gave:
 *                   "ECHILD", or "child PID"
 *   leader-exit     the main thread ends (pthread_exit) and a thread it
 *                   started goes on with the actions after this one: the
 *                   process runs on with a zombie for its main thread
 *   spawn=PATH      start PATH (relative: to the directory it runs from)
 *                   with its own arguments after argv[0], MORVEX_PROBE set
 *                   to the value of MORVEX_PROBE_CHILD (unset without it),
 *                   wait for it and write "spawned exit N" (or "spawned
 *                   signal N") on stdout
 *   raise=SIG       end by that signal (KILL, SEGV, TERM, ABRT)
 *   exit=N          end with code N (the default is 0)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static volatile sig_atomic_t usr1ExitCode = -1;

static void onUsr1(int signalNumber) {
  (void)signalNumber;
  if (usr1ExitCode >= 0) _exit(usr1ExitCode);
}

static int signalByName(const char* name) {
  if (strcmp(name, "TERM") == 0) return SIGTERM;
  if (strcmp(name, "INT") == 0) return SIGINT;
  if (strcmp(name, "QUIT") == 0) return SIGQUIT;
  if (strcmp(name, "HUP") == 0) return SIGHUP;
  if (strcmp(name, "KILL") == 0) return SIGKILL;
  if (strcmp(name, "SEGV") == 0) return SIGSEGV;
  if (strcmp(name, "ABRT") == 0) return SIGABRT;
  if (strcmp(name, "USR1") == 0) return SIGUSR1;
  if (strcmp(name, "USR2") == 0) return SIGUSR2;
  if (strcmp(name, "WINCH") == 0) return SIGWINCH;
  fprintf(stderr, "probe: unknown signal %s\n", name);
  exit(120);
}

static const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM:
      return "TERM";
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    case SIGHUP:
      return "HUP";
    case SIGUSR1:
      return "USR1";
    case SIGUSR2:
      return "USR2";
    case SIGWINCH:
      return "WINCH";
    default:
      return "OTHER";
  }
}

static int trapLog = -1;
static volatile sig_atomic_t exitOn[NSIG];
static volatile sig_atomic_t trappedCount;

/* One write per line, with O_APPEND, so lines never interleave. */
static void onTrapped(int signalNumber, siginfo_t* info, void* context) {
  (void)context;
  int savedErrno = errno;
  const char* from = "other";
  if (info->si_code == SI_KERNEL) {
    from = "kernel";
  } else if (info->si_code == SI_USER && info->si_pid == getppid()) {
    from = "launcher";
  }
  char line[64];
  size_t length = 0;
  for (const char* p = signalName(signalNumber); *p; ++p) line[length++] = *p;
  line[length++] = ' ';
  for (const char* p = from; *p; ++p) line[length++] = *p;
  line[length++] = '\n';
  if (trapLog >= 0 && write(trapLog, line, length) < 0) {
  }
  ++trappedCount;
  if (exitOn[signalNumber] > 0) _exit(exitOn[signalNumber] - 1);
  errno = savedErrno;
}

static void trapSignal(int signalNumber) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = onTrapped;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, NULL);
}

static void leaveOrphans(int count) {
  for (int i = 0; i < count; ++i) {
    pid_t middle = fork();
    if (middle < 0) exit(124);
    if (middle == 0) {
      if (fork() < 0) _exit(124);
      _exit(0);
    }
    while (waitpid(middle, NULL, 0) < 0 && errno == EINTR) {
    }
  }
}

static int compareStrings(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static void listDirectory(FILE* out, const char* root, const char* relative) {
  char path[PATH_MAX * 2];
  snprintf(path, sizeof path, "%s%s%s", root, relative[0] ? "/" : "", relative);
  DIR* directory = opendir(path);
  if (directory == NULL) return;
  char* names[4096];
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(directory)) != NULL && count < 4096) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names[count++] = strdup(entry->d_name);
  }
  closedir(directory);
  qsort(names, count, sizeof names[0], compareStrings);
  for (int i = 0; i < count; ++i) {
    char child[PATH_MAX * 2];
    snprintf(child, sizeof child, "%s%s%s", relative, relative[0] ? "/" : "", names[i]);
    char full[PATH_MAX * 3];
    snprintf(full, sizeof full, "%s/%s", root, child);
    struct stat status;
    if (lstat(full, &status) != 0) continue;
    unsigned mode = status.st_mode & 07777;
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX + 1];
      ssize_t length = readlink(full, target, PATH_MAX);
      target[length < 0 ? 0 : length] = '\0';
      fprintf(out, "entry %s link -> %s\n", child, target);
    } else if (S_ISDIR(status.st_mode)) {
      fprintf(out, "entry %s dir %04o\n", child, mode);
      listDirectory(out, root, child);
    } else {
      fprintf(out, "entry %s file %04o %lld\n", child, mode, (long long)status.st_size);
    }
    free(names[i]);
  }
}

static void report(const char* destination, int argc, char** argv) {
  FILE* out = strcmp(destination, "-") == 0 ? stdout : fopen(destination, "w");
  if (out == NULL) exit(121);
  fprintf(out, "argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) fprintf(out, "argv[%d]=%s\n", i, argv[i]);
  int count = 0;
  char* names[1024];
  for (char** e = environ; *e != NULL && count < 1024; ++e) {
    if (strncmp(*e, "MORVEX_", 7) == 0 && strncmp(*e, "MORVEX_PROBE=", 13) != 0)
      names[count++] = *e;
  }
  qsort(names, count, sizeof names[0], compareStrings);
  for (int i = 0; i < count; ++i) fprintf(out, "env %s\n", names[i]);
  char exe[PATH_MAX + 1];
  ssize_t length = readlink("/proc/self/exe", exe, PATH_MAX);
  /* A process whose main thread has ended shows no executable of its own;
   * its threads still do. */
  if (length < 0) length = readlink("/proc/thread-self/exe", exe, PATH_MAX);
  exe[length < 0 ? 0 : length] = '\0';
  fprintf(out, "exe=%s\n", exe);
  char* slash = strrchr(exe, '/');
  if (slash != NULL) *slash = '\0';
  fprintf(out, "rundir=%s\n", exe);
  listDirectory(out, exe, "");
  if (out != stdout)
    fclose(out);
  else
    fflush(stdout);
}

static void copySignalLines(FILE* out, const char* prefix, const char* statusPath) {
  FILE* in = fopen(statusPath, "r");
  if (in == NULL) exit(123);
  char line[512];
  while (fgets(line, sizeof line, in) != NULL) {
    if (strncmp(line, "Sig", 3) == 0 || strncmp(line, "ShdPnd", 6) == 0)
      fprintf(out, "%s%s", prefix, line);
  }
  fclose(in);
}

static void writeSignalStatus(const char* path) {
  FILE* out = fopen(path, "w");
  if (out == NULL) exit(121);
  char parentStatus[64];
  snprintf(parentStatus, sizeof parentStatus, "/proc/%d/status", (int)getppid());
  copySignalLines(out, "self ", "/proc/self/status");
  copySignalLines(out, "parent ", parentStatus);
  fclose(out);
}

static void writeParentThreads(const char* path) {
  char taskPath[64];
  snprintf(taskPath, sizeof taskPath, "/proc/%d/task", (int)getppid());
  DIR* tasks = opendir(taskPath);
  if (tasks == NULL) exit(124);
  int count = 0;
  for (struct dirent* entry = readdir(tasks); entry != NULL; entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  FILE* out = fopen(path, "w");
  if (out == NULL) exit(121);
  fprintf(out, "%d\n", count);
  fclose(out);
}

static void writePidFile(const char* path) {
  char temporary[PATH_MAX];
  snprintf(temporary, sizeof temporary, "%s.tmp", path);
  FILE* out = fopen(temporary, "w");
  if (out == NULL) exit(122);
  fprintf(out, "%d\n", (int)getpid());
  fclose(out);
  rename(temporary, path);
}

static void spawn(const char* path, int argc, char** argv) {
  char resolved[2 * PATH_MAX + 2];
  if (path[0] == '/') {
    if (snprintf(resolved, sizeof resolved, "%s", path) >= (int)sizeof resolved) exit(125);
  } else {
    char exe[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", exe, PATH_MAX);
    exe[length < 0 ? 0 : length] = '\0';
    char* slash = strrchr(exe, '/');
    if (slash != NULL) *slash = '\0';
    if (snprintf(resolved, sizeof resolved, "%s/%s", exe, path) >= (int)sizeof resolved) exit(125);
  }
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) exit(125);
  if (child == 0) {
    const char* childActions = getenv("MORVEX_PROBE_CHILD");
    if (childActions != NULL) {
      setenv("MORVEX_PROBE", childActions, 1);
    } else {
      unsetenv("MORVEX_PROBE");
    }
    argv[0] = resolved;
    execv(resolved, argv);
    _exit(126);
  }
  (void)argc;
  int status = 0;
  if (waitpid(child, &status, 0) != child) exit(125);
  if (WIFSIGNALED(status)) {
    printf("spawned signal %d\n", WTERMSIG(status));
  } else {
    printf("spawned exit %d\n", WEXITSTATUS(status));
  }
  fflush(stdout);
}

static int argumentCount;
static char** arguments;
static int exitCode;

static void* goOnWithTheActions(void* nothing);

/* Takes the actions of `list` in order; NULL goes on with the list that
 * was being taken. Gives the exit code. */
static int takeActions(char* list) {
  int argc = argumentCount;
  char** argv = arguments;
  for (char* action = strtok(list, ";"); action != NULL; action = strtok(NULL, ";")) {
    char* value = strchr(action, '=');
    if (value != NULL) *value++ = '\0';
    if (strcmp(action, "report") == 0) {
      report(value, argc, argv);
    } else if (strcmp(action, "status") == 0) {
      writeSignalStatus(value);
    } else if (strcmp(action, "pidfile") == 0) {
      writePidFile(value);
    } else if (strcmp(action, "parent-threads") == 0) {
      writeParentThreads(value);
    } else if (strcmp(action, "touch") == 0) {
      FILE* marker = fopen(value, "w");
      if (marker) fclose(marker);
    } else if (strcmp(action, "ignore") == 0) {
      for (char* name = strtok_r(value, ",", &value); name; name = strtok_r(NULL, ",", &value)) {
        signal(signalByName(name), SIG_IGN);
      }
    } else if (strcmp(action, "usr1-exit") == 0) {
      usr1ExitCode = atoi(value);
      signal(SIGUSR1, onUsr1);
    } else if (strcmp(action, "trap-log") == 0) {
      trapLog = open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (trapLog < 0) exit(121);
    } else if (strcmp(action, "trap") == 0) {
      for (char* name = strtok_r(value, ",", &value); name; name = strtok_r(NULL, ",", &value)) {
        trapSignal(signalByName(name));
      }
    } else if (strcmp(action, "exit-on") == 0) {
      char* code = strchr(value, ':');
      if (code == NULL) exit(120);
      *code++ = '\0';
      int signalNumber = signalByName(value);
      exitOn[signalNumber] = atoi(code) + 1;
      trapSignal(signalNumber);
    } else if (strcmp(action, "wait-signal") == 0) {
      while (trappedCount == 0) {
        struct timespec interval = {0, 5 * 1000 * 1000};
        nanosleep(&interval, NULL);
      }
    } else if (strcmp(action, "orphans") == 0) {
      leaveOrphans(atoi(value));
    } else if (strcmp(action, "wait-file") == 0) {
      struct stat status;
      while (stat(value, &status) != 0) {
        struct timespec interval = {0, 5 * 1000 * 1000};
        nanosleep(&interval, NULL);
      }
    } else if (strcmp(action, "print") == 0) {
      printf("%s\n", value);
      fflush(stdout);
    } else if (strcmp(action, "getenv") == 0) {
      const char* variable = getenv(value);
      if (variable != NULL)
        printf("%s=%s\n", value, variable);
      else
        printf("%s unset\n", value);
      fflush(stdout);
    } else if (strcmp(action, "eprint") == 0) {
      fprintf(stderr, "%s\n", value);
    } else if (strcmp(action, "sleep") == 0) {
      long ms = atol(value);
      struct timespec interval = {ms / 1000, (ms % 1000) * 1000000L};
      while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
      }
    } else if (strcmp(action, "setsid") == 0) {
      if (setsid() < 0) {
        perror("probe: setsid");
        exit(121);
      }
    } else if (strcmp(action, "stay") == 0) {
      for (;;) pause();
    } else if (strcmp(action, "stop-self") == 0) {
      kill(getpid(), SIGTSTP);
    } else if (strcmp(action, "close-stdout") == 0) {
      close(STDOUT_FILENO);
    } else if (strcmp(action, "bind") == 0) {
      char point[PATH_MAX + 8];
      ssize_t length = readlink("/proc/self/exe", point, PATH_MAX);
      point[length < 0 ? 0 : length] = '\0';
      char* slash = strrchr(point, '/');
      if (slash == NULL) exit(123);
      strcpy(slash, "/mnt");
      if (mount(value, point, NULL, MS_BIND, NULL) != 0) {
        perror("probe: mount");
        exit(123);
      }
    } else if (strcmp(action, "spawn") == 0) {
      spawn(value, argc, argv);
    } else if (strcmp(action, "wait-children") == 0) {
      pid_t waited = wait(NULL);
      FILE* out = fopen(value, "w");
      if (out == NULL) exit(122);
      if (waited < 0 && errno == ECHILD) {
        fprintf(out, "ECHILD\n");
      } else {
        fprintf(out, "child %d\n", (int)waited);
      }
      fclose(out);
    } else if (strcmp(action, "leader-exit") == 0) {
      pthread_t worker;
      if (pthread_create(&worker, NULL, goOnWithTheActions, NULL) != 0) exit(121);
      pthread_exit(NULL);
    } else if (strcmp(action, "raise") == 0) {
      int signalNumber = signalByName(value);
      signal(signalNumber, SIG_DFL);
      kill(getpid(), signalNumber);
      for (;;) pause();
    } else if (strcmp(action, "exit") == 0) {
      exitCode = atoi(value);
    } else {
      fprintf(stderr, "probe: unknown action %s\n", action);
      exit(120);
    }
  }
  return exitCode;
}

static void* goOnWithTheActions(void* nothing) {
  (void)nothing;
  exit(takeActions(NULL));
}

int main(int argc, char** argv) {
  const char* actions = getenv("MORVEX_PROBE");
  argumentCount = argc;
  arguments = argv;
  return takeActions(strdup(actions ? actions : ""));
}
