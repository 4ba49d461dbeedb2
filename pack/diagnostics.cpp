/*
 * Escapes text so that every diagnostic stays on one line, and builds the error and warning lines
 * through one shared formatter that escapes both subject and reason.
 */
#include "pack/diagnostics.h"

namespace morvex::pack {

std::string escapeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      // Doubled, so a backslash in the text cannot be read as the start of one of the escapes
      // below.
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
        // Other control bytes and DEL become two hex digits, e.g. byte 0x1b gives \x1b; bytes from
        // 0x80 up pass through unchanged.
        if (byte < 0x20 || byte == 0x7f) {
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

}  // namespace morvex::pack
