// Turns an application directory into the ordered list of payload entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pack/io/result.h"
#include "pack/payload/pack_item.h"

namespace morvex::pack {

struct ScanOptions {
  std::string appDir;
  // A path relative to appDir; without it the single executable regular
  // file at the top of appDir is the main.
  std::optional<std::string> mainName;
  // The file being written: if it lies in the tree (from an earlier build)
  // it is left out, with a warning, instead of being packed into itself.
  std::optional<std::string> outputPath;
  // --exclude: what is left out (see pack/tree/exclude_patterns.h).
  std::vector<std::string> excludes = {};
};

struct ScanResult {
  // The main first, then the entries directly in appDir by name, then the
  // deeper ones by relative path, all compared bytewise. A fixed order is
  // what makes two builds of the same tree identical.
  std::vector<PackItem> items;
  // Things skipped that the user may not expect to lose (empty
  // directories, the output, FIFOs, sockets and devices), links that will
  // point outside the run directory or lead nowhere, hard links, which are
  // carried once per name, one files of this packer packed again, and
  // --exclude patterns that matched nothing.
  std::vector<Error> warnings;
};

Expected<ScanResult> scanTree(const ScanOptions& options);

}  // namespace morvex::pack
