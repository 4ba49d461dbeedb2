// One entry as the packer means to write it: what the scanner produces and
// the payload writer consumes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "payload/format.h"

namespace morvex::pack {

struct PackItem {
  std::string name;        // relative to the run directory, '/'-separated
  uint8_t flags = 0;       // kFlagExecutable, kFlagLink
  std::string linkTarget;  // link entries: the target text, verbatim
  std::string sourcePath;  // file entries: where to read the contents
  uint64_t size = 0;       // file entries: the size when scanned, for progress only
  // File entries the packer made itself (an edited copy of a file): the
  // contents, written in place of reading sourcePath, which then only names
  // the original in messages.
  std::shared_ptr<const std::vector<uint8_t>> contents;

  bool isLink() const { return (flags & kFlagLink) != 0; }
};

}  // namespace morvex::pack
