#include "pack/cli/diagnostics.h"

#include <optional>
#include <utility>

#include "pack/payload/inspect.h"

namespace morvex::pack {

namespace {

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (const auto control = invisibleControlAt(text.substr(i))) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(control->first >> shift) & 0xf];
      i += control->second - 1;
      continue;
    }
    switch (byte) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // A byte that starts no valid UTF-8 sequence is shown by its value,
        // as `list --json` shows it, so that a terminal never gets it raw.
        if (const size_t length = byte < 0x80 ? 1 : utf8SequenceLength(text, i); length > 1) {
          out.append(text.substr(i, length));
          i += length - 1;
        } else if (byte < 0x20 || byte == 0x7f || length == 0) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

std::string diagnosticLine(std::string_view severity, const Error& error) {
  std::string line(kProgramName);
  line += ": ";
  line += severity;
  line += ": ";
  if (!error.subject.empty()) {
    line += escapeText(error.subject);
    line += ": ";
  }
  line += escapeText(error.reason);
  return line;
}

}  // namespace

std::string errorLine(const Error& error) { return diagnosticLine("error", error); }

std::string warningLine(const Error& warning) { return diagnosticLine("warning", warning); }

std::string noteLine(const Error& note) { return diagnosticLine("note", note); }

}  // namespace morvex::pack
