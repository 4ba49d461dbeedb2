/*
 * Plans which shared libraries each ELF file of a scanned tree would load and from where, by
 * reading dynamic sections and the loader cache. Planner::plan loads the cache, then takes each
 * loadable non-link item in order as a root and walks its needs breadth-first with walkFrom. Each
 * needed name is either left to the host or looked up through search and tryPath. The outcome
 * lands in plan_: a run-path directory, a host or missing name, or a collected library that is
 * appended to objects_ and walked in turn. collectedByName_ spans all walks, so a name is
 * collected once.
 */
#include "pack/libraries/library_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>

#include "pack/elf/elf_format.h"
#include "pack/elf/elf_needs.h"
#include "pack/elf/elf_section.h"
#include "pack/io/path_split.h"

namespace morvex::pack {

namespace fs = std::filesystem;

namespace {

std::string_view lastPart(std::string_view name) { return splitAtLastSlash(name).last; }

std::string parentOf(std::string_view name) { return std::string(splitAtLastSlash(name).parent); }

// A linear search keeps the first-seen order and drops repeats, so each plan list holds a name
// once, in the order it was first met.
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// What opening a candidate gave.
struct Candidate {
  // kAbsent means the open failed as for a missing file. kPassedOver means the file opened but is
  // not a regular file, is shorter than the ELF magic, is not ELF, or is for another machine.
  // kUnreadable and kDamaged carry a reason, and only kLoadable carries needs.
  enum Kind { kAbsent, kPassedOver, kUnreadable, kDamaged, kLoadable } kind = kAbsent;
  std::string reason;  // kUnreadable, kDamaged
  ElfNeeds needs;      // kLoadable
};

Candidate openCandidate(const std::string& path, Machine machine) {
  Candidate out;
  // O_NONBLOCK keeps the open of a FIFO or similar special file from waiting; the S_ISREG check
  // below then passes such a file over.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Not there, a dangling link, or a path through something that is not
    // a directory: the loader goes on to the next directory.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return out;
    // Any other failure, such as EACCES on a file that exists, is unreadable with the system's
    // message; tryPath turns it into an error that stops the plan, while plan() just skips such a
    // tree file.
    out.kind = Candidate::kUnreadable;
    out.reason = std::string("cannot open: ") + std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.kind = Candidate::kUnreadable;
    out.reason = std::string("cannot stat: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < elf::kMagicBytes) {
    out.kind = Candidate::kPassedOver;
  } else {
    FileElfSource source(fd, static_cast<uint64_t>(st.st_size));
    auto head = source.read(0, elf::kMagicBytes);
    if (!head) {
      out.kind = Candidate::kUnreadable;
      out.reason = head.error().reason;
    } else if (!looksLikeElf(*head)) {
      out.kind = Candidate::kPassedOver;
    } else if (auto needs = readElfNeeds(source, machine); !needs) {
      out.kind = Candidate::kDamaged;
      out.reason = needs.error().reason;
    } else if (needs->foreignMachine) {
      out.kind = Candidate::kPassedOver;
    } else {
      out.kind = Candidate::kLoadable;
      out.needs = std::move(*needs);
    }
  }
  ::close(fd);
  return out;
}

// A file the loader has in hand: a file of the tree or a collected library.
struct LoadedObject {
  // For a tree file, origin is root_ plus its parent directory; for a collected library, it is the
  // directory as the search spelled it, not the canonical one. Exactly one of treeIndex and
  // collectedIndex is set.
  std::string label;   // the tree name, or the collected library's name
  std::string origin;  // what $ORIGIN stands for: its directory on this machine
  ElfNeeds needs;
  std::optional<size_t> treeIndex;      // a file of the tree
  std::optional<size_t> collectedIndex;  // a collected library
};

// Holds references to the items and the request, so it must not outlive them; planLibraries builds
// and uses it within one expression. plan() moves plan_ out, so the results come from a single
// call.
class Planner {
 public:
  Planner(const std::vector<PackItem>& items, const LibraryRequest& request)
      : items_(items), request_(request) {
    // The root is made absolute and normal, with no trailing slash except for "/" itself: "app/"
    // run from /home/u becomes /home/u/app, so inTree and the origin joins see one spelling.
    root_ = fs::absolute(request.appDir).lexically_normal().string();
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    for (const PackItem& item : items) {
      names_.insert(item.name);
      // emplace does not overwrite, so held_ keeps the first item with each last part: lib/a.so
      // followed by plugins/a.so maps a.so to lib/a.so.
      held_.emplace(std::string(lastPart(item.name)), item.name);
    }
  }

  Expected<LibraryPlan> plan() {
    auto cache = LdCache::load(request_.system.cachePath, request_.system.machine);
    if (!cache) return cache.error();
    cache_ = std::move(*cache);
    for (size_t i = 0; i < items_.size(); ++i) {
      const PackItem& item = items_[i];
      // Links are never roots; only items that are files are opened.
      if (item.isLink()) continue;
      Candidate file = openCandidate(item.sourcePath, request_.system.machine);
      // What cannot be read, or is not for this machine, the tree's own
      // checks report.
      if (file.kind != Candidate::kLoadable) continue;
      LoadedObject object;
      object.label = item.name;
      // For root /home/u/app, item bin/tool gives origin /home/u/app/bin; an item at the root
      // leaves an empty parent, and the next line trims the trailing slash this leaves.
      object.origin = root_ + "/" + parentOf(item.name);
      if (object.origin.back() == '/') object.origin.pop_back();
      object.needs = std::move(file.needs);
      object.treeIndex = i;
      objects_.push_back(std::move(object));
      // Each root is walked right after it is appended. walkFrom keeps a reference to
      // objects_[start].label while pushing, which stays valid because push_back on a deque leaves
      // references to existing elements intact.
      if (auto s = walkFrom(objects_.size() - 1); !s) return s.error();
    }
    // The sort must follow every walk, because needsDirectory indexes plan_.collected by the
    // collectedIndex recorded at push time.
    std::sort(plan_.collected.begin(), plan_.collected.end(),
              [](const CollectedLibrary& a, const CollectedLibrary& b) { return a.name < b.name; });
    return std::move(plan_);
  }

 private:
  // chain lists object indices from the root tree file to this object, so search can apply each
  // ancestor's DT_RPATH.
  struct Step {
    size_t object;
    std::vector<size_t> chain;  // the tree file first, this object last
  };

  // When a token ($ORIGIN, ${ORIGIN}, $LIB, $PLATFORM) begins at `i`: its
  // value appended to `entry`, and its length. A plain token ends where a
  // name would: $LIBX is not $LIB.
  size_t tokenAt(std::string_view part, size_t i, const std::string& origin,
                 std::string& entry) const {
    // Returns 0 and appends nothing when no token starts at i; tokens are tried as ORIGIN, then
    // LIB, then PLATFORM. "${ORIGIN}/x" at 0 matches the braced form with length 6+3=9, "$LIB/x"
    // gives length 4, and "$LIBX" matches nothing, so the caller copies the '$' literally.
    if (part[i] != '$') return 0;
    const std::string_view rest = part.substr(i + 1);
    const std::pair<std::string_view, const std::string*> tokens[] = {
        {"ORIGIN", &origin}, {"LIB", &request_.system.libToken}, {"PLATFORM", &request_.system.platformToken}};
    for (const auto& [token, value] : tokens) {
      size_t length = 0;
      if (rest.size() >= token.size() + 2 && rest[0] == '{' && rest.substr(1, token.size()) == token &&
          rest[token.size() + 1] == '}') {
        length = token.size() + 3;
      } else if (rest.starts_with(token) &&
                 (rest.size() == token.size() ||
                  !(std::isalnum(static_cast<unsigned char>(rest[token.size()])) ||
                    rest[token.size()] == '_'))) {
        length = token.size() + 1;
      }
      if (length != 0) {
        entry += *value;
        return length;
      }
    }
    return 0;
  }

  // The directories of one run path, expanded for the file that holds it.
  std::vector<std::string> expand(const std::optional<std::string>& runPath,
                                  const std::string& origin) const {
    // An absent run path yields no directories, and so does an empty one, since its only entry is
    // empty.
    std::vector<std::string> out;
    if (!runPath) return out;
    std::string_view rest = *runPath;
    while (true) {
      const size_t colon = std::min(rest.find(':'), rest.size());
      std::string entry;
      std::string_view part = rest.substr(0, colon);
      for (size_t i = 0; i < part.size();) {
        const size_t length = tokenAt(part, i, origin, entry);
        // Outside a token, one character is copied and i advances by one; on a token, i skips the
        // whole token, whose value is already in entry.
        if (length == 0) entry += part[i++];
        i += length;
      }
      // Only absolute entries are kept: with origin /a/bin, "$ORIGIN/../lib:lib" gives /a/lib and
      // drops "lib", which would depend on the working directory.
      if (!entry.empty() && entry.front() == '/') {
        while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
        // Trailing slashes are removed first, so joining with "/" and a name gives a single slash
        // and equal directories compare equal.
        out.push_back(fs::path(entry).lexically_normal().string());
      }
      if (colon == rest.size()) break;
      rest.remove_prefix(colon + 1);
    }
    return out;
  }

  // Maps a path to its tree name when it lies strictly below root_: with root /home/u/app,
  // /home/u/app/lib/../lib/a.so gives lib/a.so, while /home/u/apps/a.so and the root itself give
  // nothing.
  std::optional<std::string> inTree(const std::string& path) const {
    const std::string normal = fs::path(path).lexically_normal().string();
    if (normal.size() > root_.size() + 1 && normal.starts_with(root_) && normal[root_.size()] == '/') {
      return normal.substr(root_.size() + 1);
    }
    return std::nullopt;
  }

  struct Found {
    enum Kind { kMissing, kTree, kHeld, kSystem } kind = kMissing;
    std::string path;  // kSystem: as opened; kTree, kHeld: the tree name
    ElfNeeds needs;
  };

  // Tries one candidate path; true when the search ends with it.
  Expected<bool> tryPath(const std::string& path, Found& found) {
    // A path inside the tree is decided by names_ alone and never opened, so the scan, not the
    // disk, decides whether the tree's file is there.
    if (auto name = inTree(path)) {
      // The tree's file, when the scan packs it; a file the scan left out
      // is not there at run time.
      if (!names_.contains(*name)) return false;
      found.kind = Found::kTree;
      found.path = *name;
      return true;
    }
    Candidate candidate = openCandidate(path, request_.system.machine);
    // An existing candidate that cannot be read or is damaged ends the whole plan; absent and
    // passed-over candidates let the search go on. found is written only on success, so a false
    // return leaves it unchanged.
    if (candidate.kind == Candidate::kUnreadable || candidate.kind == Candidate::kDamaged) {
      return makeError(path, (candidate.kind == Candidate::kUnreadable ? "" : "damaged library: ") +
                                 candidate.reason);
    }
    if (candidate.kind != Candidate::kLoadable) return false;
    found.kind = Found::kSystem;
    found.path = path;
    found.needs = std::move(candidate.needs);
    return true;
  }

  // Tries directories in the loader's order and returns on the first candidate that ends the
  // search; a result of kind kMissing means nothing matched.
  Expected<Found> search(const std::string& name, const std::vector<size_t>& chain) {
    const LoadedObject& self = objects_[chain.back()];
    std::vector<std::string> directories;
    // When the needing file has no DT_RUNPATH, DT_RPATH is taken from that file first, then from
    // each object up the chain to the tree root, each expanded with its own origin.
    if (!self.needs.runpath) {
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const LoadedObject& object = objects_[*it];
        for (std::string& d : expand(object.needs.rpath, object.origin)) directories.push_back(std::move(d));
      }
    }
    // DT_RUNPATH applies only to the file that holds it, never to what that file loads.
    for (std::string& d : expand(self.needs.runpath, self.origin)) directories.push_back(std::move(d));
    Found found;
    for (const std::string& directory : directories) {
      auto done = tryPath(directory + "/" + name, found);
      if (!done) return done.error();
      if (*done) return found;
    }
    // With collection, a tree file with that last part is accepted from anywhere in the tree,
    // ahead of the cache and the default directories.
    if (request_.collect) {
      if (auto held = held_.find(name); held != held_.end()) {
        found.kind = Found::kHeld;
        found.path = held->second;
        return found;
      }
    }
    // DF_1_NODEFLIB ends the search here, so the name is missing unless a run path found it.
    if (self.needs.noDefaultLibraries) return found;
    if (auto cached = cache_.find(name)) {
      auto done = tryPath(*cached, found);
      if (!done) return done.error();
      if (*done) return found;
    }
    for (const std::string& directory : request_.system.defaultDirectories) {
      auto done = tryPath(directory + "/" + name, found);
      if (!done) return done.error();
      if (*done) return found;
    }
    return found;
  }

  // For a tree file, the directory, relative to the payload root, is added once to its own
  // run-path list, in the order first needed. A collected library only notes that it needs the
  // collected directory; other directories it needs are not recorded.
  void needsDirectory(const LoadedObject& object, const std::string& directory) {
    if (object.treeIndex) {
      auto& directories = plan_.treeRunPaths[*object.treeIndex];
      addOnce(directories, directory);
    } else if (object.collectedIndex && directory == kCollectedLibraryDirectory) {
      plan_.collected[*object.collectedIndex].needsCollected = true;
    }
  }

  // Walks breadth-first over one root and the libraries collected for it, with each step carrying
  // its chain; the first search error is annotated and returned.
  Status walkFrom(size_t start) {
    const std::string& rootLabel = objects_[start].label;
    std::deque<Step> queue{{start, {start}}};
    while (!queue.empty()) {
      Step step = std::move(queue.front());
      queue.pop_front();
      // The needing object is copied, so it stays fixed while this step pushes onto objects_.
      const LoadedObject object = objects_[step.object];
      // A tree file is named by its tree name, and a collected one as, for example, "libz.so.1
      // (collected for bin/tool)".
      const std::string neededBy =
          object.treeIndex ? object.label : object.label + " (collected for " + rootLabel + ")";
      for (const std::string& name : object.needs.libraries) {
        // The loader opens a name with a slash as written, so it is not searched; neededByPath
        // records it and warns.
        if (name.find('/') != std::string::npos) {
          neededByPath(object, name);
          continue;
        }
        ExclusionKind exclusion = exclusionOf(name, request_.choices);
        // With carryCRuntime, a C-runtime name is treated like any other library unless it was
        // listed in choices.exclude itself.
        if (exclusion == ExclusionKind::kCRuntime && request_.carryCRuntime &&
            std::find(request_.choices.exclude.begin(), request_.choices.exclude.end(), name) ==
                request_.choices.exclude.end()) {
          exclusion = ExclusionKind::kNone;
        }
        if (exclusion != ExclusionKind::kNone) {
          addOnce(exclusion == ExclusionKind::kCRuntime ? plan_.cRuntimeLibraries : plan_.hostLibraries,
                  name);
          continue;
        }
        auto found = search(name, step.chain);
        if (!found) {
          Error error = found.error();
          error.reason += " (" + name + ", needed by " + neededBy + ")";
          return error;
        }
        switch (found->kind) {
          // A tree file needs nothing more here; plan() walks it as its own root if it is
          // loadable.
          case Found::kTree:
            break;
          case Found::kHeld:
            // The holder's directory within the tree goes into the needing object's run path; for
            // a file at the root, that parent is empty.
            needsDirectory(object, parentOf(found->path));
            break;
          case Found::kMissing:
            // Without collection, a name the tree holds is left to the host. Otherwise the name is
            // recorded as missing once, with the first file that needed it.
            if (!request_.collect && held_.contains(name)) {
              addOnce(plan_.hostLibraries, name);
            } else if (std::none_of(plan_.missing.begin(), plan_.missing.end(),
                                    [&](const MissingLibrary& m) { return m.name == name; })) {
              plan_.missing.push_back({name, neededBy});
            }
            break;
          case Found::kSystem: {
            // Without collection, a library the system provides is left to the host and its own
            // needs are not followed.
            if (!request_.collect) {
              addOnce(plan_.hostLibraries, name);
              break;
            }
            // Loaded once by its name, whoever needs it next.
            if (collectedByName_.contains(name)) {
              needsDirectory(object, std::string(kCollectedLibraryDirectory));
              break;
            }
            std::error_code error;
            // The library is read from its canonical path; if that cannot be resolved, from keeps
            // the path as found and size is 0.
            const fs::path real = fs::canonical(found->path, error);
            const uint64_t size = error ? 0 : fs::file_size(real, error);
            CollectedLibrary library{name, error ? found->path : real.string(), rootLabel, size, false};
            plan_.collected.push_back(std::move(library));
            LoadedObject loaded;
            loaded.label = name;
            loaded.origin = fs::path(found->path).parent_path().string();
            loaded.needs = std::move(found->needs);
            loaded.collectedIndex = plan_.collected.size() - 1;
            objects_.push_back(std::move(loaded));
            collectedByName_.emplace(name, objects_.size() - 1);
            needsDirectory(object, std::string(kCollectedLibraryDirectory));
            // The new chain extends the needing object's chain, so the DT_RPATH entries of the
            // tree file and of every collector above apply to the new library's needs.
            std::vector<size_t> chain = step.chain;
            chain.push_back(objects_.size() - 1);
            queue.push_back({objects_.size() - 1, std::move(chain)});
            break;
          }
        }
      }
    }
    return success();
  }

  void neededByPath(const LoadedObject& object, const std::string& name) {
    // Each object and path pair is warned about once, keyed by the label and the name joined with
    // a NUL.
    if (!warnedPaths_.insert(object.label + '\0' + name).second) return;
    addOnce(plan_.hostLibraries, name);
    const std::string subject =
        object.treeIndex ? items_[*object.treeIndex].sourcePath : plan_.collected[*object.collectedIndex].from;
    plan_.warnings.push_back(makeError(
        subject, "needs " + name + " by its path, which the loader opens as it is (" +
                     (name.front() == '/' ? "on the machine the one file runs on"
                                          : "relative to the working directory") +
                     "); it is not collected"));
  }

  const std::vector<PackItem>& items_;
  const LibraryRequest& request_;
  std::string root_;
  std::set<std::string> names_;
  std::map<std::string, std::string> held_;  // a last part -> the first tree name with it
  LdCache cache_;
  std::deque<LoadedObject> objects_;
  std::map<std::string, size_t> collectedByName_;
  std::set<std::string> warnedPaths_;
  LibraryPlan plan_;
};

}  // namespace

// Any machine other than aarch64 gets the x86-64 layout; the multiarch directories come before
// /lib and /usr/lib.
LoaderSystem loaderSystemFor(Machine machine) {
  // Debian's multiarch tuple, which names the directories and $LIB.
  const std::string tuple = machine == Machine::kAarch64 ? "aarch64-linux-gnu" : "x86_64-linux-gnu";
  LoaderSystem system;
  system.machine = machine;
  system.defaultDirectories = {"/lib/" + tuple, "/usr/lib/" + tuple, "/lib", "/usr/lib"};
  system.libToken = "lib/" + tuple;
  system.platformToken = machine == Machine::kAarch64 ? "aarch64" : "x86_64";
  return system;
}

Expected<LibraryPlan> planLibraries(const std::vector<PackItem>& items,
                                    const LibraryRequest& request) {
  return Planner(items, request).plan();
}

// For bin/tool with directories .collected-libs and lib, the parent bin gives
// "$ORIGIN/../.collected-libs:$ORIGIN/../lib"; for a file at the root, the parent "." and the
// directory lib give "$ORIGIN/lib".
std::string runPathFor(const std::string& name, const std::vector<std::string>& directories,
                       const std::optional<std::string>& kept) {
  const std::string parent = parentOf(name);
  std::string out;
  for (const std::string& directory : directories) {
    const fs::path relative =
        fs::path(directory.empty() ? "." : directory).lexically_relative(parent.empty() ? "." : parent);
    std::string text = relative.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (!out.empty()) out += ':';
    // A directory equal to the file's own gives "." and so plain $ORIGIN.
    out += text == "." || text.empty() ? "$ORIGIN" : "$ORIGIN/" + text;
  }
  // A kept run path that is not empty goes after the planned directories, so those are searched
  // first.
  if (kept && !kept->empty()) out += (out.empty() ? "" : ":") + *kept;
  return out;
}

}  // namespace morvex::pack
