// What `list`, `extract` and `verify` do once a file's bytes are in memory:
// find the payload (the file itself, or the payload section of a built
// launcher), index it, and render the index for people or for scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/io/file_util.h"
#include "pack/io/result.h"
#include "pack/payload/compress.h"
#include "pack/payload/payload_reader.h"

namespace morvex::pack {

struct InspectedPayload {
  // The uncompressed payload alone; entries' offsets count from here.
  std::span<const uint8_t> bytes;
  PayloadIndex index;
  bool inLauncher = false;  // found in the payload section of an ELF file
  // For a compressed payload: its header, and the decoded payload that
  // `bytes` points into (a scratch file, mapped, that goes with this).
  std::optional<CompressionInfo> compression;
  std::shared_ptr<const MappedFile> decoded;
};

// Either a bare payload or an ELF file holding one in its payload section,
// compressed or not. A compressed one is decoded in full, its checksum
// checked, before anything is indexed. Errors carry no subject.
Expected<InspectedPayload> inspectPayload(std::span<const uint8_t> bytes);
Expected<PayloadIndex> inspectBytes(std::span<const uint8_t> bytes);

// The directories the entries imply: every leading part of a name that
// ends at a '/', each once, sorted bytewise. The payload does not store
// directories; these are the ones unpacking creates.
std::vector<std::string> impliedDirectories(const std::vector<PayloadEntry>& entries);

// The `list` listing for people: the implied directories, then one line per
// entry in payload order, then a total.
//
//   dir         lib/
//   exec  19 B      run
//   link            lib/libthing.so -> libthing.so.1
//   file  68.4 KiB  lib/libthing.so.1
//   total 68.4 KiB (70019 bytes) in 2 files, 1 link, 1 directory
//
// The kind is "exec" for a file entry with the executable flag, "file"
// for one without, "link" for a link. Names and targets go through
// escapeText, so every entry stays on one line.
//
// A compressed payload adds one line, for instance
//
//   compressed: zstd level 19, 15.3 MiB (16042231 bytes) for 63.0 MiB (66085712 bytes), ratio 4.12
std::string formatListing(const PayloadIndex& index,
                          const std::optional<CompressionInfo>& compression = std::nullopt);

// The same for scripts, as one JSON object:
//
//   {
//     "entries": [
//       {"kind": "file", "flags": 1, "size": 19, "target": null, "name": "run"},
//       {"kind": "link", "flags": 2, "size": null, "target": "libthing.so.1", "name":
//       "lib/libthing.so"}
//     ],
//     "directories": ["lib"],
//     "totals": {"entries": 2, "files": 1, "links": 1, "directories": 1, "bytes": 19},
//     "payload_bytes": 70050,
//     "compression": null
//   }
//
// "kind" is "file" or "link"; "flags" the flag byte as stored (bits the
// format ignores included); "bytes" the sum of the file sizes;
// "payload_bytes" the size of the whole payload, length field included
// (uncompressed); "compression" null, or for a compressed payload
//
//     {"method": "zstd", "level": 19, "window_log": 23,
//      "compressed_bytes": 16042231, "ratio": 4.12}
//
// with "level" null when unknown, "compressed_bytes" the stored size
// (header and frame) and "ratio" payload_bytes / compressed_bytes.
std::string formatListingJson(const PayloadIndex& index,
                              const std::optional<CompressionInfo>& compression = std::nullopt);

// "4.12": the ratio of the two sizes, two decimals.
std::string compressionRatio(uint64_t uncompressed, uint64_t compressed);

}  // namespace morvex::pack
