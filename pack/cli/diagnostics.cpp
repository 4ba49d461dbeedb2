/*
 * Turns an Error into one diagnostic line: each severity wrapper passes its fixed word to a shared
 * formatter, which prefixes the program name and escapes both subject and reason.
 */
#include "pack/cli/diagnostics.h"

#include "pack/text/text_format.h"

namespace morvex::pack {

namespace {

std::string diagnosticLine(std::string_view severity, const Error& error) {
  std::string line(kProgramName);
  line += ": ";
  line += severity;
  line += ": ";
  // An empty subject drops its ": " separator too.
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
