// What --exclude PATTERN leaves out of the tree: shell globs, matched against
// names relative to the application directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace morvex::pack {

// A pattern without '/' matches an entry's own name at any depth ("*.pyc",
// "__pycache__"); one with '/' matches its whole name from the top of the
// tree ("docs/*.html", a leading "/" or "./" says the same), '*' and '?'
// never matching a '/'. A trailing '/' matches directories alone. '*', '?',
// '[...]' and '\' are fnmatch's; a leading '.' is matched like any byte.
class ExcludePatterns {
 public:
  // Why `pattern` can't be one: empty, or nothing but slashes and dots.
  static std::optional<std::string> problem(const std::string& pattern);

  explicit ExcludePatterns(std::vector<std::string> patterns);

  // True when some pattern matches `name` (relative, '/'-separated); a
  // matched directory is left out with everything in it.
  bool excludes(const std::string& name, bool isDirectory);

  // True when `name` (a file's) or a directory on its way is excluded.
  bool excludesPath(const std::string& name);

  // The patterns, as given, that matched nothing so far.
  std::vector<std::string> unmatched() const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string given;
    std::string glob;
    bool anchored;
    bool directoriesOnly;
    bool matched = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace morvex::pack
