// Gives a copy of a 64-bit x86-64 or aarch64 ELF executable or shared
// library a new DT_RUNPATH, a program interpreter field of its own, or both.
// The file's own bytes are never changed: the copy is the original, then, on
// the next boundary of the machine's largest page (4 KiB on x86-64, 64 KiB on
// aarch64), one new loadable segment that holds
//   - the program header table, with one more entry: the new segment;
//   - the dynamic section, with DT_RUNPATH added or changed and DT_STRTAB
//     and DT_STRSZ pointing at
//   - the dynamic string table: the old one, byte for byte, then the new
//     run path. Every offset into the old table stays valid (symbol names,
//     version names, DT_NEEDED), and no string is overwritten, since a
//     linker may share one string's bytes among several names.
// With an interpreter field, the segment ends with that field: the text
// given, then zeros to the field's capacity, with PT_INTERP (and the .interp
// section) moved to it, so that the field can later be filled in place;
// without a run path the dynamic section stays where it is.
// PT_PHDR and PT_DYNAMIC, the file header and the section headers of the
// dynamic section and its string table are moved to the new copies. The
// segment's address keeps the first loadable segment's distance between
// file offset and address, so that a kernel which finds the program
// headers of an executable from that distance finds them too; it lies above
// everything the file maps, the file being padded with zeros to it.
//
// A file this cannot edit safely (no dynamic section, no string table,
// parts outside the file or outside every loaded segment, sections counted
// beyond the header's fields) is an error saying why; a copy is never made
// half right.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/io/result.h"

namespace morvex::pack {

// Past this many bytes of padding between the end of the file and the new
// segment (a memory image far larger than the file), the file is refused.
inline constexpr uint64_t kMaxRunPathPadding = 256u << 20;

struct ElfEdit {
  std::optional<std::string> runPath;
  // The interpreter field's text and its capacity, the NUL included (at
  // most a page).
  std::optional<std::string> interpreter;
  size_t interpreterCapacity = 0;
};

struct EditedElf {
  std::vector<uint8_t> bytes;
  // Where the interpreter field lies in `bytes`, when one was asked for.
  std::optional<uint64_t> interpreterOffset;
};

// Errors carry no subject.
Expected<EditedElf> editElf(std::span<const uint8_t> file, const ElfEdit& edit);
Expected<std::vector<uint8_t>> withRunPath(std::span<const uint8_t> file, std::string_view runPath);

}  // namespace morvex::pack
