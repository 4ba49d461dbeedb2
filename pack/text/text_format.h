// Names, sizes and messages made to be shown: on one line of a terminal, as
// a JSON string, in binary units. Nothing here knows what it formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvex::pack {

// Makes arbitrary bytes safe to show on one line: control bytes, DEL and
// the backslash become C-style escapes (\n, \t, \\, \xHH), C1 controls and
// bidirectional overrides and isolates \uHHHH, a byte that begins no valid
// UTF-8 sequence \xHH (as `list --json` escapes it); everything else, UTF-8
// included, passes through. Names may legally hold newlines and tabs,
// and a listing or an error line must not be broken by them.
std::string escapeText(std::string_view text);

// A JSON string literal, quotes included, for arbitrary bytes. Valid UTF-8
// passes through; '"', '\' and control characters are escaped; each byte
// that is not part of valid UTF-8 becomes \udcXX (XX its value), the lone
// low surrogate that Python's "surrogateescape" uses. That keeps names
// lossless and unambiguous: valid UTF-8 never yields a lone surrogate, so
// a name holding the byte 0xe9 and one holding "\u00e9" stay apart.
std::string jsonString(std::string_view bytes);

// The length of the valid UTF-8 sequence starting at `at` of `s`, or 0.
size_t utf8SequenceLength(std::string_view s, size_t at);

// Bytes in binary units, one decimal above 1 KiB: "512 B", "1.0 KiB",
// "68.4 KiB", "16.0 EiB". The unit is chosen after rounding, so a size
// never shows as "1024.0 KiB".
std::string humanSize(uint64_t bytes);

}  // namespace morvex::pack
