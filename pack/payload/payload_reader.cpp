/*
 * Parses a payload held in memory into a PayloadIndex. parsePayload checks the magic, then loops:
 * a Cursor reads each entry's name, and readEntryBody reads its flag byte and then either a link
 * target, or a size followed by a skip over the contents. An empty name ends the loop. The
 * trailing length field must equal the offset reached past the end marker, and no byte may follow
 * it. Each failure becomes an Error with an empty subject and a message that names the offset.
 */
#include "pack/payload/payload_reader.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "payload/format.h"
#include "payload/little_endian.h"

namespace morvex::pack {

// Only these two bits are tested; any other bit in the stored flag byte stays in flags but has no
// effect here.
bool PayloadEntry::isLink() const { return (flags & kFlagLink) != 0; }
bool PayloadEntry::isExecutable() const { return (flags & kFlagExecutable) != 0; }

namespace {

// Walks the bytes front to back. Every read first checks what remains, so
// no arithmetic on untrusted lengths can move it past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t offset() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }

  bool skip(uint64_t count) {
    if (count > remaining()) return false;
    pos_ += static_cast<size_t>(count);
    return true;
  }

  std::optional<uint8_t> byte() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }

  std::optional<uint64_t> u64() {
    if (remaining() < 8) return std::nullopt;
    const uint64_t value = readLittleEndian64(bytes_.data() + pos_);
    pos_ += 8;
    return value;
  }

  // A NUL-terminated string of at most kMaxNameLength bytes, which may be
  // empty; the terminator is consumed.
  Expected<std::string> text(std::string_view what) {
    // The NUL is searched for in at most kNameBufferSize bytes. If the window holds no NUL, either
    // the data ended first (the window is shorter than the buffer size) or the text is over the
    // length limit.
    const size_t window = std::min(remaining(), kNameBufferSize);
    const void* start = bytes_.data() + pos_;
    const void* nul = window == 0 ? nullptr : std::memchr(start, 0, window);
    if (nul == nullptr) {
      if (window < kNameBufferSize) {
        return makeError("", std::string(what) + " at offset " + std::to_string(pos_) +
                                 " runs past the end of the data (truncated)");
      }
      return makeError("", std::string(what) + " at offset " + std::to_string(pos_) +
                               " is longer than " + std::to_string(kMaxNameLength) + " bytes");
    }
    const size_t length =
        static_cast<size_t>(static_cast<const uint8_t*>(nul) - static_cast<const uint8_t*>(start));
    std::string result(static_cast<const char*>(start), length);
    // The extra one consumes the NUL, so an empty string moves the cursor by exactly one byte.
    pos_ += length + 1;
    return result;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

Error truncated(std::string_view what, uint64_t offset) {
  return makeError("", std::string(what) + " at offset " + std::to_string(offset) +
                           " runs past the end of the data (truncated)");
}

// Reads flags and what follows them for an entry whose name was just read.
Expected<PayloadEntry> readEntryBody(Cursor& cursor, std::string name) {
  PayloadEntry entry;
  entry.name = std::move(name);
  const uint64_t flagsAt = cursor.offset();
  const auto flags = cursor.byte();
  if (!flags) return truncated("flags of '" + entry.name + "'", flagsAt);
  entry.flags = *flags;

  // A link carries only its target text, with no size field or contents, and that text must not be
  // empty.
  if (entry.isLink()) {
    const uint64_t targetAt = cursor.offset();
    auto target = cursor.text("link target of '" + entry.name + "'");
    if (!target) return target.error();
    if (target->empty()) {
      return makeError("", "link target of '" + entry.name + "' at offset " +
                               std::to_string(targetAt) + " is empty");
    }
    entry.linkTarget = std::move(*target);
    return entry;
  }

  const uint64_t sizeAt = cursor.offset();
  const auto size = cursor.u64();
  if (!size) return truncated("size of '" + entry.name + "'", sizeAt);
  entry.size = *size;
  // contentOffset counts from the start of the span, magic included. skip then proves that all
  // size bytes lie inside the span before the next entry is read.
  entry.contentOffset = cursor.offset();
  if (!cursor.skip(entry.size)) {
    return makeError("", "contents of '" + entry.name + "' at offset " +
                             std::to_string(entry.contentOffset) + " claim " +
                             std::to_string(entry.size) + " bytes but only " +
                             std::to_string(cursor.remaining()) + " remain");
  }
  return entry;
}

}  // namespace

Expected<PayloadIndex> parsePayload(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPayloadMagicSize ||
      std::memcmp(bytes.data(), kPayloadMagic, kPayloadMagicSize) != 0) {
    return makeError("", "not a payload (bad magic)");
  }
  Cursor cursor(bytes);
  // This cannot fail, because the size check above already proved the magic is present.
  cursor.skip(kPayloadMagicSize);

  PayloadIndex index;
  while (true) {
    const uint64_t entryAt = cursor.offset();
    auto name = cursor.text("name of entry " + std::to_string(index.entries.size() + 1));
    if (!name) {
      // Running out of bytes where a name should start means the end
      // marker itself is missing, which is worth saying plainly.
      if (cursor.remaining() == 0) {
        return makeError("", "no end marker (data ends at offset " + std::to_string(entryAt) + ")");
      }
      return name.error();
    }
    // An empty name is read as the end marker and stops the loop.
    if (name->empty()) break;
    auto entry = readEntryBody(cursor, std::move(*name));
    if (!entry) return entry.error();
    index.entries.push_back(std::move(*entry));
  }

  // This is the offset just past the end marker. Take a magic of M bytes and one file entry 'run'
  // with 19 bytes of contents: 4 name bytes, 1 flag, 8 size and 19 contents, plus the 1-byte
  // marker. The field must then hold M + 33.
  const uint64_t expectedLength = cursor.offset();
  const auto length = cursor.u64();
  if (!length) return truncated("length field", expectedLength);
  if (*length != expectedLength) {
    return makeError("", "length field holds " + std::to_string(*length) +
                             " but magic through end marker is " + std::to_string(expectedLength) +
                             " bytes");
  }
  // The payload must fill the span exactly, so bytes after the length field are an error and are
  // not ignored.
  if (cursor.remaining() != 0) {
    return makeError(
        "", std::to_string(cursor.remaining()) + " unexpected bytes after the length field");
  }
  index.length = *length;
  return index;
}

}  // namespace morvex::pack
