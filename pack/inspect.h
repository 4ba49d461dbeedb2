// What `list`, `extract` and `verify` do once a file's bytes are in memory:
// find the payload (the file itself, or the payload section of a built
// launcher), index it, and render the index for people or for scripts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/payload_reader.h"
#include "pack/result.h"

namespace morvex::pack {

struct InspectedPayload {
  std::span<const uint8_t> bytes;  // the payload alone; entries' offsets count from here
  PayloadIndex index;
  bool inLauncher = false;  // found in the payload section of an ELF file
};

// Either a bare payload or an ELF file holding one in its payload section.
// Errors carry no subject.
Expected<InspectedPayload> inspectPayload(std::span<const uint8_t> bytes);
Expected<PayloadIndex> inspectBytes(std::span<const uint8_t> bytes);

// The directories the entries imply: every leading part of a name that
// ends at a '/', each once, sorted bytewise. The payload does not store
// directories; these are the ones unpacking creates.
std::vector<std::string> impliedDirectories(const std::vector<PayloadEntry>& entries);

// Bytes in binary units, one decimal above 1 KiB: "512 B", "1.0 KiB",
// "68.4 KiB", "16.0 EiB". The unit is chosen after rounding, so a size
// never shows as "1024.0 KiB".
std::string humanSize(uint64_t bytes);

// A JSON string literal, quotes included, for arbitrary bytes. Valid UTF-8
// passes through; '"', '\' and control characters are escaped; each byte
// that is not part of valid UTF-8 becomes \udcXX (XX its value), the lone
// low surrogate that Python's "surrogateescape" uses. That keeps names
// lossless and unambiguous: valid UTF-8 never yields a lone surrogate, so
// a name holding the byte 0xe9 and one holding "\u00e9" stay apart.
std::string jsonString(std::string_view bytes);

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
std::string formatListing(const PayloadIndex& index);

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
//     "payload_bytes": 70050
//   }
//
// "kind" is "file" or "link"; "flags" the flag byte as stored (bits the
// format ignores included); "bytes" the sum of the file sizes;
// "payload_bytes" the size of the whole payload, length field included.
std::string formatListingJson(const PayloadIndex& index);

}  // namespace morvex::pack
