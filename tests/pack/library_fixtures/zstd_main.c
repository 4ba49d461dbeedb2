/* A program that needs a library of the system (libzstd), and says which
   loader variables it was given and whether a program of the host it starts
   runs: `zstd_main env` prints its loader variables, `zstd_main run PROGRAM
   ARGS...` runs PROGRAM and exits with its status. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

static char big[BSS_BYTES];

extern char** environ;

int main(int argc, char** argv) {
  big[sizeof big - 1] = 1;
  printf("zstd %s\n", ZSTD_versionString());
  if (argc > 1 && strcmp(argv[1], "env") == 0) {
    for (char** e = environ; *e != NULL; ++e) {
      if (strncmp(*e, "LD_", 3) == 0) printf("loader variable %s\n", *e);
    }
  }
  if (argc > 2 && strcmp(argv[1], "run") == 0) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return 125;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
  }
  return big[sizeof big - 1] == 1 ? 0 : 1;
}
