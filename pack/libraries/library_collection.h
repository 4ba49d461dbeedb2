// --collect-libraries: adds to a scanned tree the libraries its ELF files
// need from the packing machine (library_search.h), in one directory of the
// payload under the names they are needed by, and makes every file that
// needs one find it there: the packed copy of such a file gets a run path
// relative to $ORIGIN (elf/elf_editor.h). The user's files are read, never
// written; the launcher sets no loader variable, so a program of the host
// that the application starts loads its own libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pack/io/result.h"
#include "pack/libraries/library_search.h"
#include "pack/payload/pack_item.h"

namespace morvex::pack {

struct CollectionRequest {
  LibraryRequest search;
  // A library that can't be found is a warning instead of an error.
  bool allowMissing = false;
  // --portable: the C library and its loader are collected too, and every
  // executable of the tree gets an interpreter field that the launcher
  // points at the carried loader (libraries/portable_runtime.h).
  bool portable = false;
};

struct CollectionSummary {
  std::vector<CollectedLibrary> collected;
  uint64_t bytes = 0;  // what the collected files add to the payload
  size_t editedTreeFiles = 0;
  // --portable: the executables given an interpreter field; none for a
  // tree that needs no C library or carries its own.
  size_t interpreterFields = 0;
};

// The name of the file in the library directory that records, for `list`,
// where each collected library came from: one line per library, its name,
// the path it was read from and the first file of the tree that needs it,
// separated by tabs, each with backslash, tab and newline escaped as \\, \t
// and \n.
inline constexpr std::string_view kCollectedManifestName = "collected-from.tsv";

// Adds the collected libraries and the manifest to the end of `items` and
// replaces the files that need a run path with edited copies. Each missing
// library is one line: all but the last go to `fail` before the last is
// returned; with allowMissing they are warnings.
Expected<CollectionSummary> collectLibraries(std::vector<PackItem>& items,
                                             const CollectionRequest& request,
                                             const std::function<void(const Error&)>& warn,
                                             const std::function<void(const Error&)>& fail);

// The text of build's note: "collected 3 libraries (2.1 MiB) from this system".
std::string collectionNote(const CollectionSummary& summary);

}  // namespace morvex::pack
