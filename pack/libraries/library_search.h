// Finds the libraries a tree's ELF files need on the packing machine, the
// way the machine's loader finds them for each file, and decides which of
// them the one file carries. Nothing is run: the files' dynamic sections and
// the loader's cache are read directly, and the packing shell's
// LD_LIBRARY_PATH is never consulted, so the result depends on the tree
// and the system alone.
//
// For each DT_NEEDED of a file F that is not a path and not left to the
// host (library_exclusions.h), the directories are, in order:
//   1. unless F has a DT_RUNPATH, the DT_RPATH of F, then of the file that
//      loads F, and so on up to the file of the tree the chain started at;
//   2. F's DT_RUNPATH;
//   3. with collection, a file of the tree of that name, wherever it is in
//      the tree (the one file makes it reachable);
//   4. unless F says not to (DF_1_NODEFLIB), the loader's cache, then the
//      default directories.
// $ORIGIN (the directory of the file that holds the run path), $LIB and
// $PLATFORM are expanded; an entry that is still relative depends on the
// working directory at run time and is passed over. A candidate that is
// not there (a dangling link included), not an ELF file or for another
// machine is passed over, as the loader passes it over; one that exists
// but cannot be read is an error.
//
// What is found inside the tree is the tree's. What is found elsewhere is
// collected under the name it was needed by, and its own needs followed in
// turn, each name once, so a cycle ends where it closes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pack/elf/ld_cache.h"
#include "pack/elf/machine.h"
#include "pack/io/result.h"
#include "pack/libraries/library_exclusions.h"
#include "pack/payload/pack_item.h"

namespace morvex::pack {

// The directory of the payload that holds the collected libraries.
inline constexpr std::string_view kCollectedLibraryDirectory = ".collected-libs";

// What the loader of the one file's machine would use on the packing
// machine beside the files themselves. For the packing machine's own
// machine that is its loader; for the other, what a Debian multiarch
// system holds of it: its libraries in their own directories and its
// entries in the same cache.
struct LoaderSystem {
  Machine machine = Machine::kX86_64;  // the files' machine: others are passed over
  std::string cachePath = "/etc/ld.so.cache";
  std::vector<std::string> defaultDirectories = {"/lib/x86_64-linux-gnu",
                                                 "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
  std::string libToken = "lib/x86_64-linux-gnu";  // what $LIB stands for
  std::string platformToken = "x86_64";           // what $PLATFORM stands for
};

// The loader of `machine`'s glibc as Debian lays it out.
LoaderSystem loaderSystemFor(Machine machine);

struct CollectedLibrary {
  std::string name;      // the DT_NEEDED name: its name in the payload's library directory
  std::string from;      // the real path it is read from
  std::string neededBy;  // the first file of the tree whose needs brought it in
  uint64_t size = 0;
  // It needs other collected libraries, which lie beside it.
  bool needsCollected = false;
};

struct MissingLibrary {
  std::string name;
  std::string neededBy;  // a file of the tree, or "LIB (collected for FILE)"
};

struct LibraryPlan {
  // Sorted by name, so that two builds lay them out the same.
  std::vector<CollectedLibrary> collected;
  std::vector<MissingLibrary> missing;
  // For each file of the tree (by index into the items) that needs a run
  // path: the directories to write, relative to the root of the payload, in
  // the order the loader should look.
  std::map<size_t, std::vector<std::string>> treeRunPaths;
  // Names left to the host: the C runtime's, and the rest.
  std::vector<std::string> cRuntimeLibraries;
  std::vector<std::string> hostLibraries;
  std::vector<Error> warnings;
};

struct LibraryRequest {
  std::string appDir;
  LibraryChoices choices;
  LoaderSystem system;
  // With collection, what the search finds outside the tree is collected,
  // and a library the tree holds where the loader would not look is made
  // reachable; without it, the plan only says what the one file needs.
  bool collect = true;
  // --portable: glibc's own family is collected too, as any other library,
  // unless it was named with --exclude-library.
  bool carryCRuntime = false;
};

// The plan for `items` (the scan's, main first). Errors are those that stop
// a build: an unreadable library file, a damaged loader cache.
Expected<LibraryPlan> planLibraries(const std::vector<PackItem>& items, const LibraryRequest& request);

// "$ORIGIN/../.collected-libs:$ORIGIN/lib": the run path for a file at
// `name` (relative to the payload root) that must find `directories`.
std::string runPathFor(const std::string& name, const std::vector<std::string>& directories,
                       const std::optional<std::string>& kept);

}  // namespace morvex::pack
