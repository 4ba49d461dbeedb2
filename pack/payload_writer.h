// Writes the payload for a list of entries, streaming file contents from
// disk so memory use does not grow with the tree.
#pragma once

#include <span>

#include "pack/output_stream.h"
#include "pack/pack_item.h"
#include "pack/result.h"

namespace morvex::pack {

// Writes magic, the entries in the order given, end marker and length
// field, then flushes. A file's size is taken when it is opened, so a file
// that changed since it was scanned is still written consistently.
Status writePayload(std::span<const PackItem> items, OutputStream& out);

}  // namespace morvex::pack
