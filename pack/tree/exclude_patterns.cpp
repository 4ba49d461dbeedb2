/*
 * Turns --exclude patterns into globs once, then matches tree names against them with fnmatch.
 * Each pattern records whether it ever matched, so unmatched() can report the others afterwards.
 * excludesPath tries each directory prefix of a name before the name itself, so a file under an
 * excluded directory is caught.
 */
#include "pack/tree/exclude_patterns.h"

#include <fnmatch.h>

#include "pack/io/path_split.h"

namespace morvex::pack {

namespace {

// The pattern without its markers: trailing slashes, and a leading "/" or
// "./" (which anchor it).
struct Parsed {
  std::string glob;
  bool anchored = false;
  bool directoriesOnly = false;
};

// Trailing slashes are stripped first, then leading "/" and "./" repeatedly. For example,
// "./docs//" becomes "docs", anchored and for directories only. "a/b" stays as it is and is
// anchored by its inner slash.
Parsed parse(const std::string& pattern) {
  Parsed parsed;
  std::string glob = pattern;
  while (!glob.empty() && glob.back() == '/') {
    glob.pop_back();
    parsed.directoriesOnly = true;
  }
  while (glob.starts_with("./") || glob.starts_with("/")) {
    glob.erase(0, glob.front() == '/' ? 1 : 2);
    parsed.anchored = true;
  }
  if (glob.find('/') != std::string::npos) parsed.anchored = true;
  parsed.glob = std::move(glob);
  return parsed;
}

}  // namespace

std::optional<std::string> ExcludePatterns::problem(const std::string& pattern) {
  if (pattern.empty()) return "--exclude needs a pattern that is not empty";
  const std::string glob = parse(pattern).glob;
  // Patterns such as "/", "./" or "./." parse to an empty glob or ".", which would match the top
  // itself.
  if (glob.empty() || glob == ".") {
    return "--exclude '" + pattern + "' names the whole application directory";
  }
  return std::nullopt;
}

ExcludePatterns::ExcludePatterns(std::vector<std::string> patterns) {
  for (std::string& given : patterns) {
    Parsed parsed = parse(given);
    patterns_.push_back(Pattern{std::move(given), std::move(parsed.glob), parsed.anchored,
                                parsed.directoriesOnly});
  }
}

// Every pattern is tried, with no early return, so each one that matches is marked even after an
// earlier one has excluded the name. An unanchored pattern sees only the last part, and
// FNM_PATHNAME keeps '*' and '?' from crossing a '/'.
bool ExcludePatterns::excludes(const std::string& name, bool isDirectory) {
  const std::string base(splitAtLastSlash(name).last);
  bool excluded = false;
  for (Pattern& pattern : patterns_) {
    if (pattern.directoriesOnly && !isDirectory) continue;
    const std::string& subject = pattern.anchored ? name : base;
    if (::fnmatch(pattern.glob.c_str(), subject.c_str(), FNM_PATHNAME) == 0) {
      pattern.matched = true;
      excluded = true;
    }
  }
  return excluded;
}

// For "a/b/c" it checks "a" and "a/b" as directories, then "a/b/c" as a file.
bool ExcludePatterns::excludesPath(const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (excludes(name.substr(0, slash), true)) return true;
  }
  return excludes(name, false);
}

std::vector<std::string> ExcludePatterns::unmatched() const {
  std::vector<std::string> names;
  for (const Pattern& pattern : patterns_) {
    if (!pattern.matched) names.push_back(pattern.given);
  }
  return names;
}

}  // namespace morvex::pack
