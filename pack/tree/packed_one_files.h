// One files of this packer found among the files of a tree: packed again,
// they usually are leftovers of earlier builds, and cost their whole size.
#pragma once

#include <string>
#include <vector>

#include "pack/payload/pack_item.h"

namespace morvex::pack {

// The names of the files among `items` that are one files made by
// morvex-pack (an ELF file with a packed record), in the order of `items`.
// A file that can't be read is not one; the payload's writer says why.
std::vector<std::string> packedOneFiles(const std::vector<PackItem>& items);

}  // namespace morvex::pack
