// What one ELF file asks of the machine and the system it is loaded on: its
// machine, the libraries it names (DT_NEEDED) and the highest GLIBC_x.y
// version it needs (DT_VERNEED). Only the file header, the program headers,
// the dynamic section and the records and strings these point at are read,
// each checked against the bytes that remain, so a file of any size costs a
// few small reads, and a damaged one an error instead of a wild read.
//
// The dynamic section is found the way the dynamic loader finds it, through
// PT_DYNAMIC, and the addresses it holds are turned into file offsets
// through the PT_LOAD segments: section headers may be stripped, and what
// the loader does not read cannot decide whether the file loads.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/elf/machine.h"
#include "pack/io/result.h"

namespace morvex::pack {

// Where an ELF file's bytes come from. read() yields exactly the bytes asked
// for or an error; a read is never short.
class ElfSource {
 public:
  virtual ~ElfSource() = default;
  virtual uint64_t size() const = 0;
  // The `length` bytes at `offset`, valid until the next call.
  virtual Expected<std::span<const uint8_t>> read(uint64_t offset, size_t length) = 0;
};

// Bytes already in memory: a payload entry's contents.
class MemoryElfSource final : public ElfSource {
 public:
  explicit MemoryElfSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Expected<std::span<const uint8_t>> read(uint64_t offset, size_t length) override;

 private:
  std::span<const uint8_t> bytes_;
};

// An open file (the descriptor stays the caller's) of `size` bytes, read
// with pread. Each pread fetches a window of at least kWindowBytes, and a
// read that falls inside one of the last two windows is served from it: the
// header and the program headers cost one call, and so does a walk over the
// version records that looks up each one's name in the string table
// elsewhere in the file.
class FileElfSource final : public ElfSource {
 public:
  static constexpr size_t kWindowBytes = 4096;

  FileElfSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  Expected<std::span<const uint8_t>> read(uint64_t offset, size_t length) override;

  // What the reads cost: calls to pread and the bytes they fetched.
  uint64_t preads() const { return preads_; }
  uint64_t bytesFetched() const { return bytesFetched_; }

 private:
  struct Window {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
    uint64_t lastUse = 0;
  };

  int fd_;
  uint64_t size_;
  Window windows_[2];
  uint64_t uses_ = 0;
  uint64_t preads_ = 0;
  uint64_t bytesFetched_ = 0;
};

// A GLIBC_x.y version, compared part by part as numbers: 2.9 < 2.34.
struct GlibcVersion {
  std::string text;             // as written after "GLIBC_": "2.2.5"
  std::vector<uint32_t> parts;  // {2, 2, 5}

  friend bool operator<(const GlibcVersion& a, const GlibcVersion& b) { return a.parts < b.parts; }
};

// The version a version name stands for, when it is "GLIBC_" followed by two
// or more dot-separated numbers; names such as GLIBC_PRIVATE stand for none.
std::optional<GlibcVersion> glibcVersionOf(std::string_view versionName);

// The limits a well-formed file stays far below; past them a file is taken
// as damaged rather than read on.
inline constexpr uint64_t kMaxDynamicEntries = 16384;
inline constexpr uint64_t kMaxElfStringBytes = 4096;
inline constexpr uint64_t kMaxVersionFiles = 4096;
inline constexpr uint64_t kMaxVersionNeeds = 16384;


struct ElfNeeds {
  // Set for a file that a 64-bit little-endian process of the one file's
  // machine cannot load: the machine it is for ("AArch64", "i386",
  // "x32 (32-bit x86-64)"). Such a file is not read past its header.
  std::optional<std::string> foreignMachine;
  std::vector<std::string> libraries;  // DT_NEEDED, in the order listed
  std::optional<GlibcVersion> glibc;   // the highest GLIBC_x.y of its version needs
  // Where the loader looks for those libraries, as written (':'-separated,
  // with $ORIGIN and the like unexpanded), and the name the file goes by.
  std::optional<std::string> rpath;    // DT_RPATH
  std::optional<std::string> runpath;  // DT_RUNPATH
  std::optional<std::string> soname;   // DT_SONAME
  bool noDefaultLibraries = false;     // DF_1_NODEFLIB: neither the cache nor the default directories
  // The program interpreter (PT_INTERP) of an executable: the loader.
  std::optional<std::string> interpreter;
};

// Reads a file that starts with the ELF magic. Errors (no subject) say what
// is damaged; a file with no dynamic section (a static program, an object
// file) needs nothing.
// Foreign means for another machine than `machine`.
Expected<ElfNeeds> readElfNeeds(ElfSource& source, Machine machine = Machine::kX86_64);

}  // namespace morvex::pack
