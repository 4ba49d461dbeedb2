// Command-line front end: parses arguments, runs the command, prints the
// result or the one error line, and returns the exit status.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace morvex::pack {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `args` excludes the program name. `errIsTerminal` says whether `err` is
// a terminal, the only place `build` shows a progress line.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           bool errIsTerminal = false);

}  // namespace morvex::pack
