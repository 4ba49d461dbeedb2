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

// `args` excludes the program name.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace morvex::pack
