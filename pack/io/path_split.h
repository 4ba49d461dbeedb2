// A '/'-separated name cut at its last '/', by its text alone: the same cut
// for a tree's entry names, the names a file needs and an output path.
#pragma once

#include <string_view>

namespace morvex::pack {

struct PathSplit {
  bool hasSlash = false;
  std::string_view parent;  // before the last '/'; empty without one, or for "/name"
  std::string_view last;    // after it: the whole name without one, empty after a trailing '/'
};

inline PathSplit splitAtLastSlash(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return PathSplit{false, {}, path};
  return PathSplit{true, path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace morvex::pack
