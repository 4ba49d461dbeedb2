#include <signal.h>
#include <unistd.h>
#include <iostream>
#include <string>
#include <vector>

#include "pack/cli/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Past a file size limit a write should fail, so that the partial output
  // is removed and the error said, instead of the signal killing us first.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = morvex::pack::runCli(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  return std::cout.fail() ? morvex::pack::kExitFailure : status;
}
