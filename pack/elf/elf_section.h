// Finds a named section in an ELF64 little-endian file held in memory. Only
// the file header, the section header table and the section-name string
// table are consulted, each checked against the size of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pack/io/result.h"

namespace morvex::pack {

// True when the bytes start with the ELF magic, whatever follows.
bool looksLikeElf(std::span<const uint8_t> bytes);

// The NUL-terminated name at `offset` in a section-name table, when it is
// terminated inside the table.
std::optional<std::string_view> sectionNameAt(std::span<const uint8_t> names, uint32_t offset);

// The contents of the first section called `name`, or nothing when the
// file has no such section. Errors carry no subject. With `shownAs`, a
// section that is there but whose contents are not is said to be a damaged
// one file's part called so ("damaged one file: its payload ..."), not
// by the section's name.
Expected<std::optional<std::span<const uint8_t>>> lookUpElfSection(std::span<const uint8_t> bytes,
                                                                   std::string_view name,
                                                                   std::string_view shownAs = {});

// The same, with a missing section an error too.
Expected<std::span<const uint8_t>> findElfSection(std::span<const uint8_t> bytes,
                                                  std::string_view name);

// Where, within `notes` (the contents of a note section), the descriptor of
// its GNU build id note begins, when it has one of `size` bytes.
std::optional<size_t> gnuBuildIdDescriptor(std::span<const uint8_t> notes, size_t size);

}  // namespace morvex::pack
