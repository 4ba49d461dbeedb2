// The build id a one file carries, in its build id note and its record.
//
// It is XXH3-128, in XXH3's canonical (big-endian) byte order, of the whole
// file taken from the start of the payload section to the end and then
// from the start of the file up to the payload, with the id's own two
// places read as zeros. So the same inputs give the same id and any changed
// byte another one.
//
// The order lets every byte be hashed as the packer writes it: what comes
// before the payload (the ELF headers, the record) holds the payload's
// size and is final only once the payload is written, and what follows it
// is written after it. Reading the output back instead, by copy or through
// a mapping, costs more than the copying of the tree itself, since the
// pages are out of the cache by then and each one misses the TLB
// (docs/benchmarks.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pack/io/file_util.h"
#include "pack/io/result.h"
#include "payload/layout.h"

struct XXH3_state_s;

namespace morvex::pack {

using BuildId = std::array<uint8_t, kBuildIdSize>;

// 32 lower-case hex digits, in the order readelf shows the note's bytes.
std::string hexOf(const BuildId& id);

// XXH3-128, fed in pieces: the same bytes in any pieces give the same id.
class BuildIdHasher {
 public:
  BuildIdHasher();
  ~BuildIdHasher();
  BuildIdHasher(const BuildIdHasher&) = delete;
  BuildIdHasher& operator=(const BuildIdHasher&) = delete;

  void add(std::span<const uint8_t> bytes);
  void addZeros(uint64_t count);
  // The id of everything added so far; more may be added afterwards.
  BuildId digest() const;

 private:
  // Made by the library, whose state's layout is its own business.
  XXH3_state_s* state_;
};

// A stretch of a file that the id does not cover: it is hashed as zeros.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// How much of a mapping is resident at once while it is hashed.
inline constexpr size_t kBuildIdWindow = size_t{4} << 20;

// The id of the mapped file whose payload section starts at
// `payloadOffset`, with each of `excluded` (inside the file, in any order)
// read as zeros. The file is taken in windows of `window` bytes and each
// window's pages are handed back once hashed, so a file of any size costs
// one window of resident memory.
BuildId buildIdOf(const MappedFile& file, uint64_t payloadOffset,
                  std::span<const ByteRange> excluded, size_t window = kBuildIdWindow);

// Where a one file keeps its id (the descriptor of its GNU build id note,
// the record's copy) and where its payload section starts. Errors carry no
// subject.
struct BuildIdPlaces {
  ByteRange note;
  ByteRange record;
  uint64_t payloadOffset = 0;
};
Expected<BuildIdPlaces> buildIdPlacesOf(std::span<const uint8_t> oneFile);

// For `verify`: whether the id a one file carries, in both places, is the
// id of its contents ("damaged: the build id doesn't match the contents"
// when not). Files that are no one file pass, for the payload's checks to
// say what they are: a payload file, an ELF file without a payload
// section, a launcher image never packed. With `size`, only the file's
// first `size` bytes are taken (a signed one file's id is that of its
// bytes before the signature block). Errors carry no subject.
Status checkBuildId(const MappedFile& file, std::optional<uint64_t> size = std::nullopt);

}  // namespace morvex::pack
