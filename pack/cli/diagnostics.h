// The one place that turns errors and warnings into the lines users see.
#pragma once

#include <string>
#include <string_view>

#include "pack/io/result.h"

namespace morvex::pack {

inline constexpr std::string_view kProgramName = "morvex-pack";

// "morvex-pack: error: SUBJECT: REASON" (the subject part omitted if empty),
// without a trailing newline.
std::string errorLine(const Error& error);

// "morvex-pack: warning: SUBJECT: REASON".
std::string warningLine(const Error& warning);

// "morvex-pack: note: SUBJECT: TEXT": a fact worth knowing, not a problem.
std::string noteLine(const Error& note);

}  // namespace morvex::pack
