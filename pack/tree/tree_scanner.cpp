/*
 * Walks an application directory into the entries of a payload, plus warnings about what is
 * skipped or odd. Scanner descends depth-first in sorted name order using lstat: excluded entries,
 * special files and the build's own output are left out, links are recorded with their targets,
 * and regular files with their size and executable bit. scanTree first checks the root and every
 * exclude pattern, then runs the scan and adds warnings for unmatched patterns and nested one
 * files. It then sorts the entries (top level first, then by name) and moves the main to index 0.
 * The main is either the one named by --main or the only executable at the top.
 */
#include "pack/tree/tree_scanner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "pack/tree/exclude_patterns.h"
#include "pack/tree/packed_one_files.h"
#include "pack/tree/tree_checks.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// Reached only for entries that are neither directory, regular file nor link, so the last line
// covers any remaining mode.
const char* specialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISSOCK(mode)) return "is a socket";
  if (S_ISCHR(mode)) return "is a character device";
  if (S_ISBLK(mode)) return "is a block device";
  return "is of an unknown file type";
}

// The limit is on bytes, not characters; a name exactly kMaxNameLength long passes.
Status checkLength(const std::string& path, const std::string& text, const char* what) {
  if (text.size() > kMaxNameLength) {
    return makeError(path, std::string(what) + " is " + std::to_string(text.size()) +
                               " bytes long; a payload holds at most " +
                               std::to_string(kMaxNameLength));
  }
  return success();
}

// readlink neither adds a terminating zero nor reports truncation. A result that fills the whole
// buffer may therefore be cut short, so the buffer doubles and the link is read again until the
// result is shorter than the buffer.
Expected<std::string> readLinkTarget(const std::string& path) {
  std::string buffer(kPathBufferSize, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return systemError(path, "cannot read link", errno);
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// An empty path stands for "/" because scanTree passes "" for the root "/". readdir returns null
// both at the end and on failure, so errno is cleared before each call and saved before closedir,
// which may change it.
Expected<std::vector<std::string>> sortedDirectoryNames(const std::string& path) {
  DIR* dir = ::opendir(path.empty() ? "/" : path.c_str());
  if (dir == nullptr) return systemError(path, "cannot open directory", errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int readErrno = errno;
  ::closedir(dir);
  if (readErrno != 0) return systemError(path, "cannot read directory", readErrno);
  // Sorted so that, of several problems, the same one is always reported.
  std::sort(names.begin(), names.end());
  return names;
}

// scanDirectory finds earlier warnings of this kind by comparing their reason with this text, so
// the text must stay identical in both places.
constexpr const char* kEmptyDirectoryWarning =
    "empty directory skipped (a payload cannot carry empty directories)";

// Applied to an entry's own relative name: true when the entry lies directly in the root.
bool relDirIsTop(const std::string& rel) { return rel.find('/') == std::string::npos; }

class Scanner {
 public:
  // The exclude patterns are held by reference, so matches are recorded in the caller's object;
  // scanTree later asks that same object which patterns matched nothing.
  Scanner(std::string root, std::optional<std::pair<dev_t, ino_t>> output,
          ExcludePatterns& excludes)
      : root_(std::move(root)), output_(output), excludes_(excludes) {}

  // Appends what lies below `dirPath` (whose name relative to the root is
  // `relDir`, empty for the root) and returns how many entries it added.
  Expected<size_t> scanDirectory(const std::string& dirPath, const std::string& relDir) {
    auto names = sortedDirectoryNames(dirPath);
    if (!names) return names.error();
    // These counts are taken before the loop, so the checks below judge only this directory's own
    // subtree.
    const size_t itemsBefore = items_.size();
    const size_t warningsBefore = warnings_.size();
    const size_t excludedBefore = excluded_;
    for (const std::string& name : *names) {
      const std::string path = dirPath + "/" + name;
      const std::string rel = relDir.empty() ? name : relDir + "/" + name;
      // The first error from any entry aborts the whole scan.
      if (auto s = scanOne(path, rel); !s) return s.error();
    }
    // Example: empty a/b/c. Scanning c warns about c; b then removes c's warning and warns about
    // b; a replaces b's warning with its own. Other warnings inside are kept. The root itself
    // never gets this warning.
    const size_t added = items_.size() - itemsBefore;
    // A directory emptied by --exclude is what was asked for.
    if (added == 0 && !relDir.empty() && excluded_ == excludedBefore) {
      // One warning for the outermost directory that carries nothing,
      // not one per level of an empty chain; what was skipped inside is
      // still said.
      warnings_.erase(std::remove_if(warnings_.begin() + static_cast<std::ptrdiff_t>(warningsBefore),
                                     warnings_.end(),
                                     [](const Error& warning) {
                                       return warning.reason == kEmptyDirectoryWarning;
                                     }),
                      warnings_.end());
      warnings_.push_back(makeError(dirPath, kEmptyDirectoryWarning));
    }
    return added;
  }

  std::vector<PackItem> takeItems() { return std::move(items_); }
  // The output, when it was left out and would have counted as a main.
  const std::optional<std::string>& leftOutOutput() const { return leftOutOutput_; }
  std::vector<Error> takeWarnings() { return std::move(warnings_); }

 private:
  // lstat does not follow links, so a link to a directory is carried as a link and never entered.
  // Exclusion is decided before the type check, which keeps excluded directories from being
  // scanned at all.
  Status scanOne(const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return systemError(path, "cannot stat", errno);
    if (!excludes_.empty() && excludes_.excludes(rel, S_ISDIR(st.st_mode))) {
      ++excluded_;
      return success();
    }
    if (S_ISDIR(st.st_mode)) {
      auto added = scanDirectory(path, rel);
      if (!added) return added.error();
      return success();
    }
    // Nothing else is carried, so these entries are warned about and dropped, and the scan
    // continues.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      warnings_.push_back(makeError(path, std::string(specialKind(st.st_mode)) +
                                              "; skipped (only regular files, symbolic links and "
                                              "directories are packed)"));
      return success();
    }
    // Checked only after the exclusion and type checks, so a skipped entry with an overlong name
    // does not fail the build.
    if (auto s = checkLength(path, rel, "its name in the payload"); !s) return s;
    PackItem item;
    item.name = rel;
    if (S_ISLNK(st.st_mode)) {
      auto target = readLinkTarget(path);
      if (!target) return target.error();
      if (auto s = checkLength(path, *target, "its link target"); !s) return s;
      // A problem found by linkTargetProblem, or a target that stat cannot reach, only produces a
      // warning; the link is carried either way.
      if (auto problem = linkTargetProblem(rel, *target)) {
        warnings_.push_back(makeError(path, *problem));
      } else if (struct stat reached {}; ::stat(path.c_str(), &reached) != 0) {
        warnings_.push_back(makeError(path, "link target '" + *target +
                                                "' doesn't exist: the link is carried as it is, "
                                                "and leads nowhere at run time"));
      }
      item.flags = kFlagLink;
      item.linkTarget = std::move(*target);
    } else {
      // The output is matched by device and inode, so it is recognised under any name that reaches
      // the same file.
      if (output_ && st.st_dev == output_->first && st.st_ino == output_->second) {
        warnings_.push_back(
            makeError(path, "is the output of this build; left out instead of packed into itself"));
        // Remembered only when it would have been a main candidate, that is top level and
        // owner-executable, so the missing-main error can explain why nothing was found.
        if (relDirIsTop(rel) && (st.st_mode & S_IXUSR)) leftOutOutput_ = rel;
        return success();
      }
      if (st.st_nlink > 1) {
        // The first name seen in sorted depth-first order keeps the map slot; each later name is
        // warned about but still packed as its own copy.
        const auto [first, isNew] = hardLinks_.try_emplace({st.st_dev, st.st_ino}, rel);
        if (!isNew) {
          warnings_.push_back(makeError(path, "hard link to '" + first->second +
                                                  "', carried as a second copy (" +
                                                  std::to_string(st.st_size) + " bytes more)"));
        }
      }
      // Only the owner's execute bit counts; group and other bits are ignored.
      item.flags = (st.st_mode & S_IXUSR) ? kFlagExecutable : 0;
      item.sourcePath = path;
      item.size = static_cast<uint64_t>(st.st_size);
    }
    items_.push_back(std::move(item));
    return success();
  }

  std::string root_;
  std::optional<std::pair<dev_t, ino_t>> output_;
  ExcludePatterns& excludes_;
  // Counts every exclusion over the whole scan; scanDirectory compares it before and after a
  // subtree to tell emptied directories from empty ones.
  size_t excluded_ = 0;
  // The first name seen of each file with more than one link.
  std::map<std::pair<dev_t, ino_t>, std::string> hardLinks_;
  std::vector<PackItem> items_;
  std::vector<Error> warnings_;
  std::optional<std::string> leftOutOutput_;
};

bool isTopLevel(const PackItem& item) { return item.name.find('/') == std::string::npos; }

void sortEntries(std::vector<PackItem>& items) {
  // Top-level first, then by name. std::string compares bytes as unsigned
  // char, which is the order the format asks for.
  std::sort(items.begin(), items.end(), [](const PackItem& a, const PackItem& b) {
    const bool aTop = isTopLevel(a);
    const bool bTop = isTopLevel(b);
    // Any top-level entry comes before any nested one, so "z" sorts ahead of "a/b".
    if (aTop != bTop) return aTop;
    return a.name < b.name;
  });
}

// An absolute --main, as a shell's completion or $PWD gives it, taken
// relative to the application directory when it lies inside it. The
// directories on the way are resolved, so that a tree reached through a
// link is recognised either way, but not the last part: a main that is
// itself a link is refused as such, not followed.
std::optional<std::string> relativeToRoot(const std::string& name, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The root is made absolute and its links are resolved, so the comparison below works on real
  // paths.
  const fs::path app = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) return std::nullopt;
  // Normalised before splitting, so a name ending in '/' has no filename and is refused.
  const fs::path given = fs::path(name).lexically_normal();
  if (!given.has_filename()) return std::nullopt;
  const fs::path parent = fs::weakly_canonical(given.parent_path(), error);
  if (error) return std::nullopt;
  // Example: root /srv/app and name /srv/app/bin/run give "bin/run"; /srv/other/x gives
  // "../other/x" and is refused, and the root itself gives ".".
  const fs::path inside = (parent / given.filename()).lexically_relative(app);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  return inside.string();
}

// "./bin//app" and "bin/app" name the same entry; ".." or an absolute path
// outside the tree would leave it.
Expected<std::string> normaliseMainName(const std::string& given, const std::string& root) {
  const Error outside =
      makeError(given, "--main must name a file inside the application directory");
  std::string name = given;
  if (!name.empty() && name.front() == '/') {
    auto inside = relativeToRoot(name, root);
    if (!inside) return outside;
    name = *inside;
  }
  if (name.empty()) return outside;
  std::string result;
  size_t pos = 0;
  // Using <= makes the loop handle the part after the last slash. Example: "./bin//app" splits
  // into ".", "bin", "" and "app", which gives "bin/app". Any ".." part is refused, even inside,
  // as in "bin/../app".
  while (pos <= name.size()) {
    const size_t slash = std::min(name.find('/', pos), name.size());
    const std::string_view part(name.data() + pos, slash - pos);
    if (part == "..") return outside;
    if (!part.empty() && part != ".") {
      if (!result.empty()) result += '/';
      result += part;
    }
    pos = slash + 1;
  }
  // A name made only of "." parts and slashes, such as "./", names the root and is refused.
  if (result.empty()) return outside;
  return result;
}

// Called only when the name is not among the scanned entries and not excluded; it checks the file
// system to say why.
Status explainMissingMain(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a part of the path on the way is not a directory.
    if (errno == ENOENT || errno == ENOTDIR) return makeError(path, "main executable not found");
    return systemError(path, "cannot stat main executable", errno);
  }
  if (S_ISDIR(st.st_mode))
    return makeError(path, "main executable is a directory, not a regular file");
  // Reached through a linked directory, which the scan does not enter.
  return makeError(path, "main executable is not a regular file within the application directory");
}

// The regular file of the tree that the link at `path` leads to, as the
// file system resolves it now, if the payload carries it.
std::optional<std::vector<PackItem>::iterator> linkedFileOfTree(std::vector<PackItem>& items,
                                                               const std::string& root,
                                                               const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // canonical needs every part to exist, so a dangling link, or one that loops, fails here and
  // yields nullopt.
  const fs::path app = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path reached = fs::canonical(path, error);
  if (error) return std::nullopt;
  const fs::path inside = reached.lexically_relative(app);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  auto it = std::find_if(items.begin(), items.end(), [&](const PackItem& item) {
    // Links along the way were already resolved by canonical, so only regular entries are matched.
    // The returned iterator is valid only until the entry list changes.
    return !item.isLink() && item.name == inside.string();
  });
  if (it == items.end()) return std::nullopt;
  return it;
}

Status moveNamedMainFirst(std::vector<PackItem>& items, const std::string& root,
                          const std::string& mainName, ExcludePatterns& excludes) {
  auto name = normaliseMainName(mainName, root);
  if (!name) return name.error();
  const std::string path = root + "/" + *name;
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const PackItem& item) { return item.name == *name; });
  if (it == items.end()) {
    if (excludes.excludesPath(*name)) {
      return makeError(path, "main executable is left out by --exclude");
    }
    return explainMissingMain(path);
  }
  // When the named entry is a link, the file it reaches becomes the main and the link itself stays
  // an ordinary entry.
  if (it->isLink()) {
    // Run as the file it leads to, which the payload carries as well.
    auto linked = linkedFileOfTree(items, root, path);
    if (!linked) {
      return makeError(path, "main executable is a symbolic link to '" + it->linkTarget +
                                 "', which is not a regular file of the application directory");
    }
    it = *linked;
  }
  // The entry is moved out before erase, which invalidates `it`. The executable flag is forced on,
  // so a named main runs even without an execute bit.
  PackItem main = std::move(*it);
  main.flags |= kFlagExecutable;
  items.erase(it);
  items.insert(items.begin(), std::move(main));
  return success();
}

Status moveDetectedMainFirst(std::vector<PackItem>& items, const std::string& root,
                             const std::optional<std::string>& leftOutOutput) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < items.size(); ++i) {
    const PackItem& item = items[i];
    // Links are never candidates. Because the entries are already sorted, candidates appear in
    // name order.
    if (isTopLevel(item) && !item.isLink() && (item.flags & kFlagExecutable))
      candidates.push_back(i);
  }
  // The left-out output is mentioned only when no other candidate exists.
  if (candidates.empty() && leftOutOutput) {
    return makeError(root, "its only executable file at the top, '" + *leftOutOutput +
                               "', is the output of this build, which is never packed into "
                               "itself; write the output elsewhere, or name the main one with "
                               "--main");
  }
  if (candidates.empty()) {
    return makeError(root,
                     "no executable file at the top of the directory; "
                     "name the main one with --main");
  }
  if (candidates.size() > 1) {
    std::string names;
    // At most five names are listed; with seven candidates, the first five are shown followed by
    // ", ...".
    for (size_t i = 0; i < candidates.size() && i < 5; ++i) {
      names += (i == 0 ? "" : ", ") + items[candidates[i]].name;
    }
    if (candidates.size() > 5) names += ", ...";
    return makeError(root, std::to_string(candidates.size()) +
                               " executable files at the top of the directory (" + names +
                               "); name the main one with --main");
  }
  PackItem main = std::move(items[candidates.front()]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(candidates.front()));
  items.insert(items.begin(), std::move(main));
  return success();
}

// "dir/" and "dir" are one directory; joining either with "/name" should
// give the same, readable path.
std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The size > 1 check keeps "/" itself; "app//" becomes "app".
  return path;
}

}  // namespace

Expected<ScanResult> scanTree(const ScanOptions& options) {
  const std::string root = trimTrailingSlashes(options.appDir);
  // Reached when the given name is empty; a name made only of slashes trims down to "/" instead.
  if (root.empty()) return makeError(options.appDir, "application directory name is empty");
  struct stat st {};
  // stat follows links, so the application directory may itself be reached through a link.
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return makeError(root, "no such directory");
    return systemError(root, "cannot open directory", errno);
  }
  if (!S_ISDIR(st.st_mode)) return makeError(root, "is not a directory");

  std::optional<std::pair<dev_t, ino_t>> output;
  struct stat outputStat {};
  // Only an output that already exists as a regular file can be matched; an output not yet written
  // leaves nothing to exclude.
  if (options.outputPath && ::stat(options.outputPath->c_str(), &outputStat) == 0 &&
      S_ISREG(outputStat.st_mode)) {
    output.emplace(outputStat.st_dev, outputStat.st_ino);
  }
  for (const std::string& pattern : options.excludes) {
    // Every pattern is validated before any scanning, and the first bad one is returned with an
    // empty path.
    if (auto problem = ExcludePatterns::problem(pattern)) return makeError("", *problem);
  }
  ExcludePatterns excludes(options.excludes);
  Scanner scanner(root, output, excludes);
  // The root as "/" would otherwise give "//name" paths.
  auto added = scanner.scanDirectory(root == "/" ? "" : root, "");
  if (!added) return added.error();

  ScanResult result;
  result.items = scanner.takeItems();
  result.warnings = scanner.takeWarnings();
  // Asked only after the scan, once every entry has been tried against the patterns.
  for (const std::string& pattern : excludes.unmatched()) {
    result.warnings.push_back(makeError(root, "--exclude '" + pattern + "' matched nothing"));
  }
  // These files are warned about but still packed.
  for (const std::string& name : packedOneFiles(result.items)) {
    result.warnings.push_back(
        makeError(root + "/" + name,
                  "is a one file made by morvex-pack, packed again as a file of the tree "
                  "(--exclude leaves it out)"));
  }
  // Sorting has to happen before the main is moved, so that the main ends up first and the
  // remaining entries stay in sorted order.
  sortEntries(result.items);
  const Status main = options.mainName
                          ? moveNamedMainFirst(result.items, root, *options.mainName, excludes)
                          : moveDetectedMainFirst(result.items, root, scanner.leftOutOutput());
  if (!main) return main.error();
  return result;
}

}  // namespace morvex::pack
