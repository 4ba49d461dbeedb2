// ELF files made by hand for the tests of what a tree needs: small, laid out
// as a linker lays them out for the loader, and with the place of every part
// known, so a test can damage exactly one of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::pack::test {

using morvex::test::Bytes;

struct VersionNeed {
  std::string file;                   // the library the versions are needed from
  std::vector<std::string> versions;  // "GLIBC_2.34", ...
};

struct ElfSpec {
  uint8_t elfClass = 2;   // ELFCLASS64
  uint8_t encoding = 1;   // ELFDATA2LSB
  uint16_t machine = 62;  // EM_X86_64
  uint16_t type = 3;      // ET_DYN
  bool dynamic = true;    // false: linked statically, no PT_DYNAMIC
  std::vector<std::string> needed;
  std::string runpath;  // DT_RUNPATH, when not empty
  std::string rpath;    // DT_RPATH, when not empty
  uint64_t flags1 = 0;  // DT_FLAGS_1, when not 0 (0x800: DF_1_NODEFLIB)
  std::vector<VersionNeed> versionNeeds;
  bool versionNeedCount = true;  // DT_VERNEEDNUM alongside DT_VERNEED
};

// The layout:
//   0    file header
//   64   program headers: PT_LOAD (the whole file, at address kBase), then
//        PT_DYNAMIC
//   176  dynamic string table
//   ..   version-need records, each followed by its entries
//   ..   the dynamic section, last, so any truncation cuts into it
struct ElfImage {
  static constexpr uint64_t kBase = 0x400000;
  static constexpr size_t kLoadHeader = 64;
  static constexpr size_t kDynamicHeader = 64 + 56;

  Bytes bytes;
  size_t strings = 0;  // file offset of the string table
  size_t stringsSize = 0;
  size_t versionNeeds = 0;           // file offset of the first version-need record
  size_t dynamic = 0;                // file offset of the first dynamic entry
  size_t dynamicCount = 0;           // entries, DT_NULL included
  std::map<uint64_t, size_t> tagAt;  // file offset of the first entry with a tag

  void set(size_t offset, size_t width, uint64_t value);
  uint64_t get(size_t offset, size_t width) const;
  // The value of the first dynamic entry with `tag`.
  void setTagValue(uint64_t tag, uint64_t value) { set(tagAt.at(tag) + 8, 8, value); }
  // Turns the first entry with `tag` into a DT_DEBUG entry, which the reader ignores.
  void dropTag(uint64_t tag) { set(tagAt.at(tag), 8, kTagDebug); }
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }

  static constexpr uint64_t kTagNeeded = 1;
  static constexpr uint64_t kTagStringTable = 5;
  static constexpr uint64_t kTagStringTableSize = 10;
  static constexpr uint64_t kTagDebug = 21;
  static constexpr uint64_t kTagVersionNeeds = 0x6ffffffe;
  static constexpr uint64_t kTagVersionNeedCount = 0x6fffffff;
};

ElfImage makeElf(const ElfSpec& spec);

// The same file's bytes as text, for ScratchDir::file.
inline std::string elfText(const ElfSpec& spec) { return makeElf(spec).text(); }

// Just the file header of a 64-bit little-endian executable for `machine`:
// enough for the packer to tell the machine.
std::string elfHeaderFor(uint16_t machine);

// What readelf (binutils) shows of a file: the DT_NEEDED names, and the
// version names of its version-needs section. A second reader to hold the
// packer's against on real files.
struct ReadelfView {
  std::vector<std::string> libraries;
  std::vector<std::string> versions;

  // The highest GLIBC_x.y of the versions ("2.34"), if any.
  std::optional<std::string> highestGlibc() const;
};

// Empty when readelf is not installed (see readelfInstalled).
ReadelfView readelfOf(const std::string& path);
bool readelfInstalled();

}  // namespace morvex::pack::test
