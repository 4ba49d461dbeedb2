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

// The default --compress: pieces of 8 MiB, each its own frame, which a
// launch decodes on several cores at once, each frame with a window of at
// most 4 MiB, so that two decoder threads each stream their frames through
// a ring of the launcher's buffer (see payload/frame_decoder.cpp); smaller
// windows or pieces cost more of the file's size than they gain.
inline constexpr int kDefaultFrameLog = 23;
inline constexpr int kFramesWindowLog = 22;
// What --compress-frames asks for: pieces of 2 MiB, the payload format
// version 1 reads.
inline constexpr int kSmallFrameLog = 21;

struct CompressOptions {
  int level = kDefaultCompressLevel;
  // Worker threads; 0 means one per core. The output does not depend on it.
  unsigned workers = 0;
  // 0: one frame. Otherwise pieces of 2^frameLog bytes of the payload, each
  // its own frame.
  int frameLog = kDefaultFrameLog;
  // With a frame log: a payload of one piece or less is one frame all the
  // same, with its level's own window, since it decodes on one core either
  // way. False keeps the pieces whatever the size.
  bool oneFrameWhenItFits = true;
};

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
