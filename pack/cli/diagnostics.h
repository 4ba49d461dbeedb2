// The one place that turns errors and warnings into the lines users see.
#pragma once

#include <string>
#include <string_view>

#include "pack/io/result.h"

namespace morvex::pack {

inline constexpr std::string_view kProgramName = "morvex-pack";

// Makes arbitrary bytes safe to show on one line: control bytes, DEL and
// the backslash become C-style escapes (\n, \t, \\, \xHH), C1 controls and
// bidirectional overrides and isolates \uHHHH, a byte that begins no valid
// UTF-8 sequence \xHH (as `list --json` escapes it); everything else, UTF-8
// included, passes through. Names may legally hold newlines and tabs,
// and a listing or an error line must not be broken by them.
std::string escapeText(std::string_view text);

// "morvex-pack: error: SUBJECT: REASON" (the subject part omitted if empty),
// without a trailing newline.
std::string errorLine(const Error& error);

// "morvex-pack: warning: SUBJECT: REASON".
std::string warningLine(const Error& warning);

// "morvex-pack: note: SUBJECT: TEXT": a fact worth knowing, not a problem.
std::string noteLine(const Error& note);

}  // namespace morvex::pack
