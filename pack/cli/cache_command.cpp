/*
 * Runs the cache subcommand, which lists or removes the cached run trees of the current effective
 * user. runCacheCommand reads the action and its options into a CacheInvocation; listTrees and
 * cleanTrees then build the search parents (environment and home first, then each --parent) and
 * ask findCachedTrees for what lies below them. Listing reports each tree's heading, size,
 * eviction blockers and whether some process uses it, as text or JSON. Cleaning keeps ineligible
 * trees and, without --all, the newest tree per product and parent, hands the rest to
 * removeIdleTree and ends with a totals line.
 */
#include "pack/cli/cache_command.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>

#include "pack/cache/cached_trees.h"
#include "pack/cache/tree_use.h"
#include "pack/cli/cli.h"
#include "pack/cli/diagnostics.h"
#include "pack/text/text_format.h"

namespace morvex::pack {

const char* const kCacheHelp =
    "Usage: morvex-pack cache list [--json] [--parent DIR]...\n"
    "       morvex-pack cache clean [--product T] [--all] [--parent DIR]...\n"
    "\n"
    "Shows or removes the cached trees of this user: the run directories that\n"
    "one files with a cached template (see build's --run-dir) unpack once and\n"
    "reuse, found below $XDG_CACHE_HOME, ~/.cache and each --parent, at most\n"
    "four levels down. list shows each with its product, build, size and last\n"
    "use. clean removes the idle trees of each product but the newest one\n"
    "beside them, as a launch that publishes a tree would; it takes a tree\n"
    "only when it is this user's, mode 0700, holds a completion record, no run\n"
    "holds its lock and no process runs from it or has a file of it open, and\n"
    "says what it kept and why. Links are never followed, nor file systems\n"
    "crossed.\n"
    "\n"
    "Options:\n"
    "  --json              for list: the same as one JSON object, for scripts\n"
    "  --product T         for clean: only the trees of the product T\n"
    "  --all               for clean: the newest tree of each product too\n"
    "  --parent DIR        look below DIR as well, such as the directory a\n"
    "                      template under {TEMP} names; repeatable\n"
    "  -h, --help          this help\n";

namespace {

// json applies only to list, all and product only to clean; parents holds just the ones given, the
// default ones are added by cacheParents when a listing or clean runs.
struct CacheInvocation {
  std::string action;  // "list" or "clean"
  bool json = false;
  bool all = false;
  std::optional<std::string> product;
  std::vector<std::string> parents;
};

int usage(std::ostream& err, const std::string& message) {
  err << errorLine(makeError("", message + " (try 'morvex-pack cache --help')")) << '\n';
  return kExitUsage;
}

// The parents a launch's {CACHE_DIR} names, and those given.
std::vector<std::string> cacheParents(const std::vector<std::string>& given) {
  std::vector<std::string> parents;
  // Only an absolute XDG_CACHE_HOME counts; a relative or empty one is passed over rather than
  // resolved against the working directory.
  if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    parents.emplace_back(xdg);
  }
  const char* home = ::getenv("HOME");
  // HOME wins over the password database, which is consulted for the real user id only when HOME
  // is unset.
  if (home == nullptr) {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) home = entry->pw_dir;
  }
  if (home != nullptr && home[0] == '/') {
    std::string cache = home;
    while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
    parents.push_back((cache == "/" ? "" : cache) + "/.cache");
  }
  // Given parents follow the defaults in order, with repeats left in.
  parents.insert(parents.end(), given.begin(), given.end());
  return parents;
}

std::string whenText(uint64_t nanoseconds, bool json) {
  // Sub-second digits are dropped: 1500000000999999999 ns becomes 1500000000 s before the
  // conversion.
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000ull);
  std::tm parts {};
  if (::gmtime_r(&seconds, &parts) == nullptr) return json ? "null" : "at an unknown time";
  char text[64];
  // The JSON form carries its own quotes, so the caller writes it bare, just as it writes a bare
  // null when there is no heading.
  std::strftime(text, sizeof text, json ? "\"%Y-%m-%dT%H:%M:%SZ\"" : "%Y-%m-%d %H:%M:%S UTC",
                &parts);
  return text;
}

// A tree without a heading shows only path and size; product and build texts pass through
// escapeText before they are printed.
std::string describe(const CachedTree& tree) {
  std::string text = escapeText(tree.path) + ": ";
  if (tree.heading) {
    text += "product '" + escapeText(tree.heading->product) + "', build " +
            escapeText(tree.heading->buildId) + ", ";
  }
  text += humanSize(tree.bytes);
  if (tree.heading) text += ", last used " + whenText(tree.heading->lastUse, false);
  return text;
}

std::string useText(const TreeUse& use) {
  // A pid of 0 with inUse set means /proc could not give an answer, not that process 0 holds it.
  return use.pid != 0 ? "in use by process " + std::to_string(use.pid)
                      : std::string("in use, or /proc can't tell");
}

int listTrees(const CacheInvocation& inv, std::ostream& out) {
  const std::vector<std::string> parents = cacheParents(inv.parents);
  const std::vector<CachedTree> trees = findCachedTrees(parents, ::geteuid());
  uint64_t total = 0;
  if (inv.json) {
    out << "{\n  \"parents\": [";
    for (size_t i = 0; i < parents.size(); ++i) out << (i ? ", " : "") << jsonString(parents[i]);
    out << "],\n  \"trees\": [";
    for (size_t i = 0; i < trees.size(); ++i) {
      const CachedTree& tree = trees[i];
      // Each tree is checked against the live processes of this effective user, leaving this
      // process out, by its parent and name joined with '/'.
      const TreeUse use = directoryUse(tree.parent + "/" + tree.name, ::geteuid(), ::getpid());
      total += tree.bytes;
      out << (i ? ",\n" : "\n") << "    {\"path\": " << jsonString(tree.path) << ", \"product\": "
          << (tree.heading ? jsonString(tree.heading->product) : "null")
          << ", \"build_id\": " << (tree.heading ? jsonString(tree.heading->buildId) : "null")
          << ", \"bytes\": " << tree.bytes << ", \"last_use\": "
          << (tree.heading ? whenText(tree.heading->lastUse, true) : "null")
          << ", \"last_use_ns\": "
          << (tree.heading ? std::to_string(tree.heading->lastUse) : "null")
          << ", \"in_use\": " << (use.inUse ? "true" : "false") << ", \"evictable\": "
          << (tree.unlike.empty() ? "true" : "false") << "}";
    }
    // With no trees the array closes on its own line, giving '"trees": [],'; otherwise the bracket
    // goes on a new indented line after the last object.
    out << (trees.empty() ? "" : "\n  ") << "],\n  \"bytes\": " << total << "\n}\n";
    return kExitOk;
  }
  if (trees.empty()) {
    std::string names;
    for (size_t i = 0; i < parents.size(); ++i) names += (i ? ", " : "") + escapeText(parents[i]);
    out << "no cached trees below " << names << "\n";
    return kExitOk;
  }
  for (const CachedTree& tree : trees) {
    total += tree.bytes;
    std::string line = describe(tree);
    // A tree with a reason in unlike is listed with that reason, and the use check still runs for
    // it.
    if (!tree.unlike.empty()) line += "; never evicted: " + tree.unlike;
    const TreeUse use = directoryUse(tree.parent + "/" + tree.name, ::geteuid(), ::getpid());
    if (use.inUse) line += "; " + useText(use);
    out << line << "\n";
  }
  // Sizes are summed over every listed tree, evictable or not.
  out << trees.size() << (trees.size() == 1 ? " tree, " : " trees, ") << humanSize(total)
      << "\n";
  return kExitOk;
}

int cleanTrees(const CacheInvocation& inv, std::ostream& out, std::ostream& err) {
  std::vector<CachedTree> trees = findCachedTrees(cacheParents(inv.parents), ::geteuid());
  // With --product, a tree without a heading is dropped too, as it names no product to match.
  if (inv.product) {
    std::erase_if(trees, [&](const CachedTree& tree) {
      return !tree.heading || tree.heading->product != *inv.product;
    });
  }
  // The newest of each product in each directory stays without --all, as
  // the tree a launch publishes stays beside the ones it evicts.
  std::map<std::pair<std::string, std::string>, const CachedTree*> newest;
  // A tree without a heading or with a reason in unlike never competes. Among the rest the larger
  // lastUse wins and, on equal times, the greater name, so the pick doesn't depend on listing
  // order; the pointers hold because trees is not changed after this.
  for (const CachedTree& tree : trees) {
    if (!tree.heading || !tree.unlike.empty()) continue;
    const CachedTree*& best = newest[{tree.parent, tree.heading->product}];
    if (best == nullptr || tree.heading->lastUse > best->heading->lastUse ||
        (tree.heading->lastUse == best->heading->lastUse && tree.name > best->name)) {
      best = &tree;
    }
  }
  size_t removed = 0;
  size_t keptCount = 0;
  uint64_t freed = 0;
  bool failed = false;
  for (const CachedTree& tree : trees) {
    const std::string shown = escapeText(tree.path);
    if (!tree.unlike.empty()) {
      out << "kept " << shown << ": " << tree.unlike << "\n";
      ++keptCount;
      continue;
    }
    // newest[] inserts a null entry for a pair that had no candidate, which just compares unequal
    // to &tree.
    if (!inv.all && newest[{tree.parent, tree.heading->product}] == &tree) {
      out << "kept " << shown << ": the newest tree of product '"
          << escapeText(tree.heading->product) << "' there (--all removes it too)\n";
      ++keptCount;
      continue;
    }
    // removeIdleTree makes the last checks and the removal; each answer but kFailed is counted as
    // removed or kept.
    const ClaimResult claim = removeIdleTree(tree, ::geteuid(), ::getpid());
    switch (claim.claim) {
      case TreeClaim::kRemoved:
        out << "removed " << describe(tree) << "\n";
        ++removed;
        freed += tree.bytes;
        break;
      case TreeClaim::kGone:
        out << "kept " << shown << ": it changed or went while it was looked at\n";
        ++keptCount;
        break;
      case TreeClaim::kUnmarked:
        out << "kept " << shown << ": " << kUnmarkedReason << "\n";
        ++keptCount;
        break;
      case TreeClaim::kLocked:
        out << "kept " << shown << ": a run holds its lock\n";
        ++keptCount;
        break;
      case TreeClaim::kInUse:
        out << "kept " << shown << ": " << useText({true, claim.user}) << "\n";
        ++keptCount;
        break;
      // A failed removal counts as neither removed nor kept and makes the command return
      // kExitFailure once every tree has been tried.
      case TreeClaim::kFailed:
        err << errorLine(makeError(tree.path, "couldn't remove all of it: " + claim.reason))
            << '\n';
        failed = true;
        break;
    }
  }
  out << "removed " << removed << (removed == 1 ? " tree" : " trees") << " (" << humanSize(freed)
      << "), kept " << keptCount << "\n";
  return failed ? kExitFailure : kExitOk;
}

}  // namespace

int runCacheCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CacheInvocation inv;
  // Help is looked for among all arguments before anything else is checked, so 'cache bogus
  // --help' or a '--help' meant as a --product value still prints help.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out << kCacheHelp;
      return kExitOk;
    }
  }
  if (args.size() < 2) return usage(err, "'cache' needs 'list' or 'clean'");
  // args[0] is not read; the action must be args[1], and the options follow it.
  inv.action = args[1];
  if (inv.action != "list" && inv.action != "clean") {
    return usage(err, "unknown cache action '" + inv.action + "' (list or clean)");
  }
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool list = inv.action == "list";
    // Takes the next argument as is, even one beginning with '-', and moves i past it; none at the
    // end of the list.
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)name;
      return args[++i];
    };
    if (arg == "--json" && list) {
      inv.json = true;
    } else if (arg == "--all" && !list) {
      inv.all = true;
    } else if (arg == "--product" && !list) {
      // --product may appear once, while --parent repeats and each use adds a parent; an empty
      // parent is refused.
      if (inv.product) return usage(err, "option '--product' given more than once");
      auto product = value("--product");
      if (!product) return usage(err, "option '--product' needs a value");
      inv.product = *product;
    } else if (arg == "--parent") {
      auto parent = value("--parent");
      if (!parent) return usage(err, "option '--parent' needs a value");
      if (parent->empty()) return usage(err, "option '--parent' needs a directory");
      inv.parents.push_back(*parent);
    } else if (arg == "--json" || arg == "--all" || arg == "--product") {
      return usage(err, "option '" + arg + "' does not apply to 'cache " + inv.action + "'");
    } else if (arg.starts_with("-")) {
      return usage(err, "unknown option '" + arg + "'");
    } else {
      return usage(err, "unexpected argument '" + arg + "'");
    }
  }
  // The action is already known to be list or clean, so anything else goes to cleanTrees.
  return inv.action == "list" ? listTrees(inv, out) : cleanTrees(inv, out, err);
}

}  // namespace morvex::pack
