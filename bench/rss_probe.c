// Memory of a launcher process alone, while its child runs.
//
// Usage: rss_probe LAUNCHER
// Starts LAUNCHER with the two arguments "READY_FD GO_FD", which it hands on
// to the main executable (bench/child.c). Once the child has written its byte
// to READY_FD, unpacking is over and the child is running: the probe reads
// /proc/<launcher>/status then (VmHWM: the launcher's own peak so far, which
// covers the unpacking; VmRSS and its parts: its size while the child runs),
// then closes GO_FD's other end so the child exits, and collects the
// launcher with wait4. Its ru_maxrss is the largest of the launcher's whole
// life and of its waited children's (Linux counts both there), so it covers
// the clean-up as well. A one file that runs its application in place
// (--exec) leaves a watcher process running its own image meanwhile: the
// probe finds it by /proc/<pid>/exe and reports its VmRSS too (-1 when there
// is none). Prints one JSON object, sizes in KiB.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long statusField(const char* text, const char* name) {
  const char* at = strstr(text, name);
  if (at == NULL) return -1;
  return strtol(at + strlen(name) + 1, NULL, 10);
}

static void readStatus(pid_t pid, char* text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  text[0] = '\0';
  FILE* file = fopen(path, "r");
  if (file != NULL) {
    size_t n = fread(text, 1, size - 1, file);
    text[n] = '\0';
    fclose(file);
  }
}

// VmRSS of a process other than `launcher` whose executable is `image`.
static long watcherRss(const char* image, pid_t launcher) {
  char wanted[PATH_MAX];
  if (realpath(image, wanted) == NULL) return -1;
  DIR* proc = opendir("/proc");
  if (proc == NULL) return -1;
  long rss = -1;
  struct dirent* entry;
  while (rss < 0 && (entry = readdir(proc)) != NULL) {
    char* end;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == launcher) continue;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    if (strcmp(target, wanted) != 0) continue;
    char text[8192];
    readStatus((pid_t)pid, text, sizeof text);
    rss = statusField(text, "VmRSS:");
  }
  closedir(proc);
  return rss;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: rss_probe LAUNCHER\n");
    return 2;
  }
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) {
    perror("rss_probe: pipe");
    return 2;
  }
  pid_t launcher = fork();
  if (launcher < 0) {
    perror("rss_probe: fork");
    return 2;
  }
  if (launcher == 0) {
    close(ready[0]);
    close(go[1]);
    char readyText[16], goText[16];
    snprintf(readyText, sizeof readyText, "%d", ready[1]);
    snprintf(goText, sizeof goText, "%d", go[0]);
    execl(argv[1], argv[1], readyText, goText, (char*)NULL);
    perror("rss_probe: exec");
    _exit(127);
  }
  close(ready[1]);
  close(go[0]);

  char byte;
  if (read(ready[0], &byte, 1) != 1) {
    fprintf(stderr, "rss_probe: the child never reported that it runs\n");
    return 2;
  }
  char text[8192];
  readStatus(launcher, text, sizeof text);
  long watcher = watcherRss(argv[1], launcher);
  close(go[1]);

  int status = 0;
  struct rusage usage;
  if (wait4(launcher, &status, 0, &usage) < 0) {
    perror("rss_probe: wait4");
    return 2;
  }
  printf(
      "{\"vm_hwm_kib\": %ld, \"vm_rss_kib\": %ld, \"rss_anon_kib\": %ld, "
      "\"rss_file_kib\": %ld, \"rss_shmem_kib\": %ld, \"ru_maxrss_kib\": %ld, "
      "\"watcher_rss_kib\": %ld, \"exit_status\": %d}\n",
      statusField(text, "VmHWM:"), statusField(text, "VmRSS:"), statusField(text, "RssAnon:"),
      statusField(text, "RssFile:"), statusField(text, "RssShmem:"), usage.ru_maxrss,
      watcher, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
