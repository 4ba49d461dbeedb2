#include "pack/text/text_format.h"

#include <iterator>
#include <optional>
#include <utility>

namespace morvex::pack {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex2(std::string& out, unsigned value) {
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

void appendHex4(std::string& out, unsigned value) {
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// The backslash escape that both a shown line and a JSON string give these
// bytes.
const char* backslashEscape(unsigned char byte) {
  switch (byte) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// A JSON string escapes a few more by a letter of their own.
const char* jsonEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return backslashEscape(byte);
  }
}

// The code point of a C1 control (U+0080..U+009F) or of a bidirectional
// override or isolate (U+202A..U+202E, U+2066..U+2069) encoded at the start
// of `text`, with the length of its encoding: a terminal acts on these
// instead of showing them, and the bidirectional ones reorder what follows.
std::optional<std::pair<unsigned, size_t>> invisibleControlAt(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && at(0) == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) {
    return std::pair{unsigned{at(1)}, size_t{2}};
  }
  if (text.size() >= 3 && at(0) == 0xe2) {
    const unsigned point = 0x2000 | ((at(1) & 0x3fu) << 6) | (at(2) & 0x3fu);
    if ((at(1) & 0xc0) == 0x80 && (at(2) & 0xc0) == 0x80 &&
        ((point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069))) {
      return std::pair{point, size_t{3}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string escapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (const auto control = invisibleControlAt(text.substr(i))) {
      out += "\\u";
      appendHex4(out, control->first);
      i += control->second - 1;
      continue;
    }
    if (const char* escape = backslashEscape(byte)) {
      out += escape;
      continue;
    }
    // A byte that starts no valid UTF-8 sequence is shown by its value,
    // as `list --json` shows it, so that a terminal never gets it raw.
    if (const size_t length = byte < 0x80 ? 1 : utf8SequenceLength(text, i); length > 1) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else if (byte < 0x20 || byte == 0x7f || length == 0) {
      out += "\\x";
      appendHex2(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const size_t length = utf8SequenceLength(bytes, i);
    if (length == 0) {
      out += "\\u";
      appendHex4(out, 0xdc00u | byte);
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    if (const char* escape = jsonEscape(byte)) {
      out += escape;
    } else if (byte < 0x20) {
      out += "\\u";
      appendHex4(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
  return out;
}

// Overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t utf8SequenceLength(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(at);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - at < length) return 0;
  if (b(at + 1) < low || b(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (b(at + i) < 0x80 || b(at + i) > 0xbf) return 0;
  }
  return length;
}

std::string humanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  unsigned __int128 unit = 1024;
  size_t u = 0;
  unsigned __int128 tenths = 0;
  while (true) {
    tenths = (static_cast<unsigned __int128>(bytes) * 10 + unit / 2) / unit;
    if (tenths < 10240 || u + 1 == std::size(kUnits)) break;
    unit *= 1024;
    ++u;
  }
  const auto value = static_cast<uint64_t>(tenths);
  return std::to_string(value / 10) + "." + std::to_string(value % 10) + " " + kUnits[u];
}

}  // namespace morvex::pack
