// `morvex-pack cache list [--json]` and `morvex-pack cache clean [--product P]
// [--all]`: the cached trees of this user under the cache parents, and
// their removal by the rules a launch's eviction keeps.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace morvex::pack {

// The help of `cache`.
extern const char* const kCacheHelp;

// `args` from "cache" on; the exit status (0, 1 failed, 2 usage error).
int runCacheCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace morvex::pack
