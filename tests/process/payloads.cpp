/*
 * Builds test inputs by hand for the packer and launcher. PayloadBuilder appends entries to a byte
 * string, and finish() seals it. compressPayloadBytes wraps a payload in a 28-byte header followed
 * by zstd frames, and resealCompressedHeader recomputes that header's check after edits.
 * setRecordOptions patches option bits inside a file that is already built. The Bytes helpers read
 * files, lay out little-endian integers and list an ELF file's loadable segments, while
 * GuardedBytes places a copy against an inaccessible page.
 */
#include "payloads.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "payload/layout.h"
#include "payload/little_endian.h"

namespace morvex::test {

PayloadBuilder::PayloadBuilder() : bytes_("KAX") {}

// An entry is the name, a NUL, the flag byte, the contents' size as 8 little-endian bytes, then
// the contents. For example, file("a", "xy") appends 1 + 1 + 1 + 8 + 2 = 13 bytes.
PayloadBuilder& PayloadBuilder::file(const std::string& name, const std::string& contents,
                                     uint8_t flags) {
  bytes_ += name;
  bytes_ += '\0';
  bytes_ += static_cast<char>(flags);
  bytes_ += littleEndian64(contents.size());
  bytes_ += contents;
  return *this;
}

// A link has no length field: its target ends at the NUL that follows it.
PayloadBuilder& PayloadBuilder::link(const std::string& name, const std::string& target,
                                     uint8_t flags) {
  bytes_ += name;
  bytes_ += '\0';
  bytes_ += static_cast<char>(flags);
  bytes_ += target;
  bytes_ += '\0';
  return *this;
}

PayloadBuilder& PayloadBuilder::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

// Works on a copy, so the builder can keep adding entries after this. The trailing length counts
// everything up to and including the NUL end marker; a builder holding only its 3-byte magic gives
// a length of 4 and 12 bytes in all.
std::string PayloadBuilder::finish() const {
  std::string result = bytes_;
  result += '\0';
  result += littleEndian64(result.size());
  return result;
}

std::string littleEndian64(uint64_t value) {
  unsigned char bytes[8];
  morvex::writeLittleEndian(bytes, value, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

namespace {

void putLittleEndian(std::string& bytes, size_t at, uint64_t value, int width) {
  morvex::writeLittleEndian(reinterpret_cast<unsigned char*>(bytes.data() + at), value,
                            static_cast<size_t>(width));
}

// 32-bit FNV-1a over the first `size` bytes; `size` must not exceed the string's length.
uint32_t fnv1a(const std::string& bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

std::string compressPayloadBytes(const std::string& payload, const CompressedOptions& options) {
  // With frameLog 0 the whole payload is one piece. An empty payload skips the loop and yields a
  // header with no frames.
  const size_t piece = options.frameLog != 0 ? size_t{1} << options.frameLog : payload.size();
  int windowLog = options.windowLog;
  if (windowLog == 0) {
    ZSTD_compressionParameters params = ZSTD_getCParams(options.level, piece, 0);
    windowLog = static_cast<int>(params.windowLog);
  }
  // A window never exceeds a piece: frameLog 20 with windowLog 23 gives 20.
  if (options.frameLog != 0 && windowLog > options.frameLog) windowLog = options.frameLog;
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  // The window is set only when asked for or when framing. Otherwise the level chooses it, and the
  // header records the value that ZSTD_getCParams predicted.
  if (options.windowLog != 0 || options.frameLog != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  }
  std::string frame;
  for (size_t at = 0; at < payload.size(); at += piece) {
    const size_t size = std::min(piece, payload.size() - at);
    // ZSTD_compressBound guarantees room for the piece. A failed piece adds no bytes, and the
    // EXPECT marks the test failed.
    std::string one(ZSTD_compressBound(size), '\0');
    size_t oneSize = ZSTD_compress2(context, one.data(), one.size(), payload.data() + at, size);
    EXPECT_FALSE(ZSTD_isError(oneSize)) << ZSTD_getErrorName(oneSize);
    one.resize(ZSTD_isError(oneSize) ? 0 : oneSize);
    frame += one;
  }
  ZSTD_freeCCtx(context);

  // Layout: magic (0–3), version, level, window log, frame log (4–7), payload size (8–15), frames'
  // size (16–23), and the check (24–27).
  std::string header(28, '\0');
  header.replace(0, 4, "MVXZ");
  // Version 2 for the frame logs over version 1's most, 22.
  header[4] = options.frameLog > 22 ? 2 : 1;
  header[5] = static_cast<char>(options.level);
  header[6] = static_cast<char>(windowLog);
  header[7] = static_cast<char>(options.frameLog);
  putLittleEndian(header, 8, payload.size(), 8);
  putLittleEndian(header, 16, frame.size(), 8);
  std::string compressed = header + frame;
  // Runs last, since the check covers all 24 bytes set above.
  resealCompressedHeader(compressed);
  return compressed;
}

void resealCompressedHeader(std::string& compressed) {
  // Anything shorter than a header is left as it is.
  if (compressed.size() < 28) return;
  putLittleEndian(compressed, 24, fnv1a(compressed, 24), 4);
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes u64le(uint64_t value) {
  Bytes bytes(8);
  morvex::writeLittleEndian(bytes.data(), value, bytes.size());
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<LoadSegment> loadSegmentsOf(const fs::path& file) {
  const Bytes bytes = readBytes(file);
  std::vector<LoadSegment> segments;
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return segments;
  memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    // The loop stops at the first program header reaching past the file's end, so every later one
    // is left out too.
    const size_t at = header.e_phoff + static_cast<size_t>(i) * sizeof segment;
    if (at + sizeof segment > bytes.size()) break;
    memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD) segments.push_back({segment.p_offset, segment.p_filesz});
  }
  return segments;
}

// Rounds the data up to whole pages and adds one guard page. With 4096-byte pages and 5000 bytes,
// the mapping is 12288 bytes, the guard starts at 8192 and the data at 3192. Empty input maps only
// the guard, and the span is empty.
GuardedBytes::GuardedBytes(const Bytes& bytes) : size_(bytes.size()) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t dataPages = (bytes.size() + page - 1) / page;
  mappingSize_ = (dataPages + 1) * page;
  void* mapping =
      ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
  mapping_ = static_cast<uint8_t*>(mapping);
  uint8_t* guard = mapping_ + dataPages * page;
  if (::mprotect(guard, page, PROT_NONE) != 0) {
    throw std::runtime_error(std::string("mprotect: ") + std::strerror(errno));
  }
  uint8_t* start = guard - bytes.size();
  std::copy(bytes.begin(), bytes.end(), start);
  data_ = start;
}

GuardedBytes::~GuardedBytes() { ::munmap(mapping_, mappingSize_); }

void setRecordOptions(const fs::path& path, uint32_t options) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The record: its magic, then the layout version, the record's size and
  // "packed". The magic alone is also among the launcher's constants.
  std::string head = MORVEX_RECORD_MAGIC;
  uint32_t version = MORVEX_LAYOUT_VERSION;
  head.append(reinterpret_cast<const char*>(&version), 4);
  uint32_t size = MORVEX_RECORD_SIZE;
  head.append(reinterpret_cast<const char*>(&size), 4);
  head.append(std::string("\x01\0\0\0", 4));
  // Exactly one match is required. The second search from at + 1 fails the test if the pattern
  // occurs again, and ASSERT returns from this function before anything is written.
  size_t at = bytes.find(head);
  ASSERT_NE(at, std::string::npos) << path;
  ASSERT_EQ(bytes.find(head, at + 1), std::string::npos) << path;
  file.seekp(static_cast<std::streamoff>(at + MORVEX_RECORD_OFFSET_OPTIONS));
  // The four option bytes are written in host byte order, as the pattern above was.
  file.write(reinterpret_cast<const char*>(&options), 4);
  ASSERT_TRUE(file.good()) << path;
}

}  // namespace morvex::test
