// Compressed payloads (layout in payload/format.h): making one from an
// uncompressed payload file, and reading one back for `list`, `verify` and
// `extract` without ever holding either whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "pack/io/output_stream.h"
#include "pack/io/result.h"

namespace morvex::pack {

// The default favours size: see "Compressed one files" in README.md.
inline constexpr int kDefaultCompressLevel = 19;

struct CompressOptions {
  int level = kDefaultCompressLevel;
  // Worker threads; 0 means one per core. The output does not depend on it.
  unsigned workers = 0;
  // 0: one frame. Otherwise pieces of 2^frameLog bytes of the payload, each
  // its own frame, which a launch decodes on several cores at once: the
  // file is a few percent larger.
  int frameLog = 0;
};

// The frame log --compress-frames asks for.
inline constexpr int kDefaultFrameLog = 21;

// The threads a compression with `options` uses.
unsigned compressionWorkers(const CompressOptions& options);

// The window log the packer gives a frame at `level` for `size` bytes: the
// level's own choice, capped so the launcher's decoder stays within its
// static workspace.
int compressionWindowLog(int level, uint64_t size);

// Writes the compressed form of the uncompressed payload in `payloadFd`
// (read from its start, `payloadSize` bytes) to `out`, and flushes it.
// `consumed`, if given, hears how many uncompressed bytes have gone in.
Status compressPayload(int payloadFd, const std::string& payloadName, uint64_t payloadSize,
                       OutputStream& out, const CompressOptions& options,
                       const std::function<void(uint64_t)>& consumed = {});

struct CompressionInfo {
  int level = 0;  // 0: unknown
  int windowLog = 0;
  int frameLog = 0;  // 0: one frame
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;  // header and frame
};

bool looksCompressed(std::span<const uint8_t> bytes);

// The header of a compressed payload, checked against the bytes it came
// with and against its frame's own header. Errors carry no subject.
Expected<CompressionInfo> readCompressionHeader(std::span<const uint8_t> bytes);

// Decodes the compressed payload `bytes` into `fd` (at its offset), checking
// everything the launcher checks: the frame's size, that it decodes to
// exactly the size its header says, and its checksum. Errors carry no
// subject.
Status decompressPayload(std::span<const uint8_t> bytes, int fd);

}  // namespace morvex::pack
