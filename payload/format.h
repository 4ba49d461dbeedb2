// Byte layout of the payload (payload/layout.h says where a one file
// carries it). The launcher reads this format; morvex-pack writes it. Both
// include this header so the two can never disagree.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace morvex {

// "KAX", no terminator.
inline constexpr unsigned char kPayloadMagic[3] = {0x4B, 0x41, 0x58};
inline constexpr size_t kPayloadMagicSize = 3;

// A name or link target holds 1 to 1023 bytes, none of them 0, then a 0.
inline constexpr size_t kMaxNameLength = 1023;
inline constexpr size_t kNameBufferSize = kMaxNameLength + 1;

inline constexpr uint8_t kFlagExecutable = 1;
inline constexpr uint8_t kFlagLink = 2;

// A file entry's size and the trailing length field: unsigned, little-endian.
inline constexpr size_t kSizeFieldBytes = 8;
inline constexpr size_t kLengthFieldBytes = 8;

// The end marker is an entry whose name is empty: a single 0 byte.
inline constexpr uint8_t kEndMarker = 0x00;

// All contents pass through a buffer of this size on their way to disk.
inline constexpr size_t kCopyBufferSize = 32768;

// Paths are held in fixed buffers of this size, the NUL included.
inline constexpr size_t kPathBufferSize = 4096;

}  // namespace morvex
