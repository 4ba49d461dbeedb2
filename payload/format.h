// Byte layout of the payload and the names under which a built launcher
// carries it. The launcher reads this format; morvex-pack writes it. Both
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

// What the build step emits: the payload in a section of its own, so tools
// can find it in a built launcher, bracketed by two symbols, and the three
// build texts as NUL-terminated strings.
#define MORVEX_PAYLOAD_SECTION ".morvex_payload"
#define MORVEX_PAYLOAD_START_SYMBOL "morvexPayloadStart"
#define MORVEX_PAYLOAD_END_SYMBOL "morvexPayloadEnd"
#define MORVEX_COMPANY_SYMBOL "morvexCompanyText"
#define MORVEX_PRODUCT_SYMBOL "morvexProductText"
#define MORVEX_VERSION_SYMBOL "morvexVersionText"

}  // namespace morvex

// The symbols themselves, as the launcher's code sees them.
extern "C" {
extern const unsigned char morvexPayloadStart[];
extern const unsigned char morvexPayloadEnd[];
extern const char morvexCompanyText[];
extern const char morvexProductText[];
extern const char morvexVersionText[];
}
