// Payload bytes made by hand, so tests can also make malformed ones, and
// byte helpers for the packer's parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::test {

namespace fs = std::filesystem;

class PayloadBuilder {
 public:
  PayloadBuilder();  // starts with the magic
  PayloadBuilder& file(const std::string& name, const std::string& contents, uint8_t flags = 0);
  PayloadBuilder& link(const std::string& name, const std::string& target, uint8_t flags = 2);
  PayloadBuilder& raw(const std::string& bytes);
  // The end marker and the length field.
  std::string finish() const;
  const std::string& bytesSoFar() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string littleEndian64(uint64_t value);

// Sets the option bits in the record of the one file at `path`, as a packer
// of another version might have written them.
void setRecordOptions(const fs::path& path, uint32_t options);

// The compressed form of `payload`, made here from the documented layout
// (header, then one zstd frame) rather than by the packer, so tests check
// that the two agree. `windowLog` 0 lets the level choose; `checksum` false
// leaves the frame's checksum out, which a reader must refuse. `frameLog`
// other than 0 cuts the payload into pieces of 2^frameLog bytes, each its
// own frame (the window then at most the piece).
struct CompressedOptions {
  int level = 3;
  int windowLog = 0;
  bool checksum = true;
  int frameLog = 0;
};
std::string compressPayloadBytes(const std::string& payload, const CompressedOptions& options = {});
// Rewrites the header check after a test changed other header bytes, so
// what is tested is the change and not the check.
void resealCompressedHeader(std::string& compressed);

// Bytes, for the packer's parsers.
using Bytes = std::vector<uint8_t>;
Bytes bytesOf(std::string_view text);
Bytes readBytes(const fs::path& path);
// Little-endian bytes of a u64, for writing expected payloads by hand.
Bytes u64le(uint64_t value);
Bytes concat(std::initializer_list<Bytes> parts);

// Where each loadable segment of the 64-bit ELF file `file` lies in the
// file, in the order of its program headers; those past its end are left
// out.
struct LoadSegment {
  uint64_t offset;
  uint64_t size;
};
std::vector<LoadSegment> loadSegmentsOf(const fs::path& file);

// A copy of some bytes placed so that they end exactly where an
// inaccessible page begins: a parser that reads even one byte past the end
// crashes instead of silently reading whatever follows.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace morvex::test
