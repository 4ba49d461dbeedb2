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

// A compressed payload: a fixed header, then zstd frames whose content,
// one after the other, is exactly an uncompressed payload as above, length
// field included; one parser then serves both kinds. Either one frame for
// the whole tree, or frames of a fixed size (field 7), which refer to
// nothing outside themselves and so can be decoded at once, each with a
// window of its own that may be far smaller than the frame. Offsets count
// from the first byte of the header; numbers are unsigned, little-endian,
// unaligned.
//
//   offset  size  field
//   0       4     magic "MVXZ" (0x4D 0x56 0x58 0x5A): never "KAX", so no
//                 uncompressed payload reads as a compressed one
//   4       1     format version, 1 or 2: the same layout, version 2 with
//                 the larger frame logs (see field 7)
//   5       1     the zstd level the frames were made with, 1 to 19; 0 when
//                 unknown. Informational only
//   6       1     window log W, 10 to 23: no frame refers further back than
//                 2^W bytes, which bounds the decoder's memory. The decoder
//                 refuses a frame that needs more
//   7       1     frame log F: 0, or 16 to 22 (version 1), 16 to 26
//                 (version 2). With 0 the region after the header is one
//                 frame. Otherwise the uncompressed payload is cut into
//                 pieces of 2^F bytes (the last may be shorter), each
//                 compressed as a frame of its own with its own content size
//                 and checksum, and the frames follow one another. W is
//                 then at most F
//   8       8     U: the size of the uncompressed payload the frames hold
//   16      8     C: the size of the frame (or all the frames) in bytes
//   24      4     header check: FNV-1a (32-bit) of bytes 0 to 23
//   28      C     the zstd frames, each with its content checksum (XXH64)
//                 and its content size in its own header
//
// The compressed payload ends with the last frame: its size is exactly
// 28 + C. Everything is checked before a byte is trusted: the header check,
// that C is what remains, that the frames decode to exactly U bytes that
// form one complete payload (length field included, nothing after it), and
// that each frame's checksum holds. A writer gives the lowest version that
// holds its frame log, so that a reader of version 1 still reads all it
// can.
inline constexpr unsigned char kCompressedMagic[4] = {0x4D, 0x56, 0x58, 0x5A};
inline constexpr size_t kCompressedMagicSize = 4;
inline constexpr uint8_t kCompressedVersion = 2;  // the newest
inline constexpr size_t kCompressedLevelOffset = 5;
inline constexpr size_t kCompressedWindowLogOffset = 6;
inline constexpr size_t kCompressedFrameLogOffset = 7;
inline constexpr size_t kCompressedSizeOffset = 8;
inline constexpr size_t kCompressedFrameSizeOffset = 16;
inline constexpr size_t kCompressedCheckOffset = 24;
inline constexpr size_t kCompressedHeaderSize = 28;

inline constexpr int kMinCompressLevel = 1;
inline constexpr int kMaxCompressLevel = 19;
inline constexpr int kMinWindowLog = 10;
// 8 MiB: the window is most of what the launcher's decoder needs, and this
// one keeps a launch within 16 MiB resident however large the tree.
inline constexpr int kMaxWindowLog = 23;
// The pieces of a payload in independent frames, as their log.
inline constexpr int kMinFrameLog = 16;
inline constexpr int kMaxFrameLogOfVersion1 = 22;
inline constexpr int kMaxFrameLog = 26;

// The version a header with frame log `frameLog` is written with.
inline constexpr uint8_t compressedVersionFor(int frameLog) {
  return frameLog > kMaxFrameLogOfVersion1 ? 2 : 1;
}

// True when `frameLog` is one that format version `version` (1 or 2) allows.
inline constexpr bool frameLogAllowed(uint8_t version, int frameLog) {
  int most = version == 1 ? kMaxFrameLogOfVersion1 : kMaxFrameLog;
  return frameLog == 0 || (frameLog >= kMinFrameLog && frameLog <= most);
}

// FNV-1a, 32-bit, over `size` bytes: the header check.
inline constexpr uint32_t headerCheck(const unsigned char* bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace morvex

namespace morvex {

// A one file packed with --portable carries the C library and its loader,
// and every executable of its tree starts through that loader: the packed
// copy of each has a program interpreter field of kInterpreterFieldSize
// bytes (the kernel's limit for one), which the launcher fills with the
// loader's path below the run directory once the tree is written. The
// table of those fields is a file of the payload, kInterpreterTableName:
//
//   offset  size  field
//   0       8     magic "MVXINTRP"
//   8       4     version, 1
//   12      4     N: the number of fields
//   16      2     L: the length of the loader's path, 1 to
//                 kMaxLoaderPathLength
//   18      L     the loader's path, relative to the run directory, no NUL
//   then N records, each
//           8     the field's offset in its file
//           4     the field's capacity in bytes, kInterpreterFieldSize
//           2     M: the length of the file's name, 1 to kMaxNameLength
//           M     the file's name as the payload stores it, no NUL
//
// Numbers are unsigned, little-endian, unaligned; nothing follows the last
// record. The path written is the run directory's, then '/', then the
// loader's path, then zeros to the field's end; so the run directory's path
// may be at most kMaxPortableRunDirectoryLength bytes.
inline constexpr char kInterpreterTableName[] = ".collected-libs/interpreter-fields";
inline constexpr unsigned char kInterpreterTableMagic[8] = {'M', 'V', 'X', 'I', 'N', 'T', 'R', 'P'};
inline constexpr uint32_t kInterpreterTableVersion = 1;
inline constexpr size_t kInterpreterTableHeaderSize = 18;
inline constexpr size_t kInterpreterRecordHeaderSize = 14;
inline constexpr size_t kInterpreterFieldSize = 4096;
inline constexpr size_t kMaxLoaderPathLength = 128;
inline constexpr size_t kMaxPortableRunDirectoryLength =
    kInterpreterFieldSize - 1 - 1 - kMaxLoaderPathLength;

}  // namespace morvex
