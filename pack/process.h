// Runs another program directly (no shell: arguments are user paths and
// must reach it unmodified) and captures what it prints.
#pragma once

#include <string>
#include <vector>

#include "pack/result.h"

namespace morvex::pack {

struct ProcessOutcome {
  bool exited = false;  // false: killed by a signal
  int status = 0;       // exit status, or the signal number
  std::string output;   // stdout and stderr together, possibly cut short
};

// `environment` entries ("NAME=value") replace or add to the packer's own
// environment. The program is looked up on PATH if it holds no slash. The
// error case means it could not be started at all; its reason is then the
// system's word for why (e.g. "No such file or directory").
Expected<ProcessOutcome> runProcess(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment);

}  // namespace morvex::pack
