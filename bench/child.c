// The main executable of every benchmark tree. Run without arguments it
// exits 0 at once, so a timed launch measures the launcher and nothing else.
//
// Run as "child READY_FD GO_FD" (what bench/rss_probe does), it writes one
// byte to READY_FD, saying that it runs and so that unpacking is over, then
// reads GO_FD until end of file and only then exits 0: the probe reads the
// launcher's memory figures in between.
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 3) {
    int ready = atoi(argv[1]);
    int go = atoi(argv[2]);
    char byte = 'r';
    if (write(ready, &byte, 1) != 1) return 3;
    close(ready);
    while (read(go, &byte, 1) > 0) {
    }
  }
  return 0;
}
