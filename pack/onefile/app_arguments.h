// The arguments a one file puts before its user's own at every run (--arg
// VALUE): how each is checked, and where the record keeps them, in the
// variables' field after their list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "payload/layout.h"

namespace morvex::pack {

// Why `value` can't be a fixed argument: empty (an empty string ends the
// list), a NUL, or a template the launcher's expansion would fail on. Its
// tokens are those of --env values, RUN_DIR and ENV:NAME included.
std::optional<std::string> appArgumentProblem(const std::string& value);

// Why the arguments, each valid alone, don't fit the field beside the
// variables' list, which takes `variableBytes` of it (its ending NUL
// included).
std::optional<std::string> appArgumentsProblem(const std::vector<std::string>& arguments,
                                               size_t variableBytes);

// Writes the arguments' list (each with its NUL, then an empty string) at
// `at` of the field, which the checks above have found room for. No
// arguments leaves the field as it is: zeros there are an empty list.
void encodeAppArguments(const std::vector<std::string>& arguments, size_t at,
                        char (&field)[kTextFieldSize]);

// The arguments a record's field holds, read as the launcher reads them.
std::vector<std::string> decodeAppArguments(const char (&field)[kTextFieldSize]);

// What `list` shows of them: one "arg VALUE" line each; the "args" member's
// value.
std::string appArgumentLines(const std::vector<std::string>& arguments);
std::string appArgumentsJson(const std::vector<std::string>& arguments);

}  // namespace morvex::pack
