// --portable: the one file carries glibc itself, and every executable of
// the tree starts through the carried loader. What that takes of the tree:
// its executables must all be glibc's (a program interpreter the packer
// knows, and one C library for the whole tree); and what it adds to the
// payload: the table of the interpreter fields that the launcher fills
// once the tree is written (payload/format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pack/payload/pack_item.h"
#include "pack/io/result.h"

namespace morvex::pack {

// What the tree's executables start through.
enum class TreeCLibrary {
  kNone,  // no file has a program interpreter: static programs, scripts, data
  kGlibc,
  kOwn,  // the tree holds libc.so.6 itself: it carries its own C library
};

struct InterpretedFile {
  size_t index;  // into the items
  std::string interpreter;
};

struct TreeCLibraryCheck {
  TreeCLibrary library = TreeCLibrary::kNone;
  // The files with a program interpreter, in item order.
  std::vector<InterpretedFile> files;
};

// glibc's loader for x86-64, under the name the carried copy has.
inline constexpr std::string_view kCarriedLoaderName = "ld-linux-x86-64.so.2";

// Reads the program interpreter of every ELF file of the tree. Refused,
// naming the file: an interpreter that is neither glibc's nor musl's, a
// musl program (the one file carries glibc), and a tree whose files need
// both.
Expected<TreeCLibraryCheck> checkTreeCLibrary(const std::vector<PackItem>& items);

struct InterpreterField {
  std::string name;  // the file's name in the payload
  uint64_t offset = 0;
  uint32_t capacity = 0;
};

// The table's bytes (payload/format.h), for a loader at `loaderPath` below
// the run directory.
std::vector<uint8_t> interpreterTable(const std::string& loaderPath,
                                      const std::vector<InterpreterField>& fields);

// The table read back: nothing when its bytes are not a whole, well-formed
// table.
struct InterpreterTable {
  std::string loaderPath;
  std::vector<InterpreterField> fields;
};
std::optional<InterpreterTable> readInterpreterTable(std::span<const uint8_t> bytes);

}  // namespace morvex::pack
