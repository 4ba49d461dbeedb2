// Writes the payload for a list of entries, streaming file contents from
// disk so memory use does not grow with the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "pack/io/output_stream.h"
#include "pack/io/result.h"
#include "pack/payload/pack_item.h"

namespace morvex::pack {

// Writes magic, the entries in the order given, end marker and length
// field, then flushes. A file's size is taken when it is opened, so a file
// that changed since it was scanned is still written consistently.
// `fileWritten`, if given, hears the size of each file entry once written.
Status writePayload(std::span<const PackItem> items, OutputStream& out,
                    const std::function<void(uint64_t)>& fileWritten = {});

}  // namespace morvex::pack
