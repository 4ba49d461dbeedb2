// What `list` does once a file's bytes are in memory: find the payload (the
// file itself, or the payload section of a built launcher), index it, and
// render one line per entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pack/payload_reader.h"
#include "pack/result.h"

namespace morvex::pack {

// Either a bare payload or an ELF file holding one in its payload section.
// Errors carry no subject.
Expected<PayloadIndex> inspectBytes(std::span<const uint8_t> bytes);

// One line of `list` output, without the newline. Four fields separated by
// single tabs:
//
//   KIND  FLAGS  SIZE-OR-TARGET  NAME
//
// KIND is "file" or "link"; FLAGS is the entry's flag byte in decimal, as
// stored (so bits the format ignores still show); the third field is a
// file's size in bytes in decimal, or a link's target. Target and name are
// passed through escapeText, so a tab or newline inside them can never be
// mistaken for a separator. Examples:
//
//   file	1	16384	app
//   link	2	libfoo.so.1	lib/libfoo.so
std::string formatEntry(const PayloadEntry& entry);

}  // namespace morvex::pack
