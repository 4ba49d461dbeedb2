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
// the clean-up as well. Prints one JSON object, sizes in KiB.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long statusField(const char* text, const char* name) {
  const char* at = strstr(text, name);
  if (at == NULL) return -1;
  return strtol(at + strlen(name) + 1, NULL, 10);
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
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)launcher);
  FILE* file = fopen(path, "r");
  char text[8192] = "";
  if (file != NULL) {
    size_t n = fread(text, 1, sizeof text - 1, file);
    text[n] = '\0';
    fclose(file);
  }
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
      "\"exit_status\": %d}\n",
      statusField(text, "VmHWM:"), statusField(text, "VmRSS:"), statusField(text, "RssAnon:"),
      statusField(text, "RssFile:"), statusField(text, "RssShmem:"), usage.ru_maxrss,
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
