/*
 * Checks --arg values and their combined size, packs them as a NUL-separated list after the --env
 * settings in one fixed text field, reads them back, and renders them as text lines or JSON.
 * encodeAppArguments checks no bounds, so appArgumentProblem and appArgumentsProblem must accept
 * the values first.
 */
#include "pack/onefile/app_arguments.h"

#include <cstring>

#include "pack/text/text_format.h"
#include "paths/tokens.h"

namespace morvex::pack {

std::optional<std::string> appArgumentProblem(const std::string& value) {
  const std::string quoted = "--arg '" + value + "'";
  // An empty value is refused because decodeAppArguments stops at the first empty string, so the
  // value would cut the list short.
  if (value.empty()) return "--arg needs a value that is not empty";
  if (value.find('\0') != std::string::npos) return quoted + " holds a NUL byte";
  const TemplateCheck check = checkTemplate(value.c_str(), TemplateUse::kVariableValue);
  switch (check.verdict) {
    case TemplateVerdict::kUsable:
    case TemplateVerdict::kEmpty:
      return std::nullopt;
    case TemplateVerdict::kUnknownToken:
      return "unknown token '" + value.substr(check.badStart, check.badLength) + "' in " + quoted;
    case TemplateVerdict::kUnclosedToken:
      // badStart is zero-based; the message counts bytes from 1.
      return "unclosed '{' at byte " + std::to_string(check.badStart + 1) + " of " + quoted;
  }
  return quoted + " is not usable";
}

std::optional<std::string> appArgumentsProblem(const std::vector<std::string>& arguments,
                                               size_t variableBytes) {
  if (arguments.empty()) return std::nullopt;
  // For "a" and "bc", the list takes 1 + 2 + 3 = 6 bytes.
  size_t bytes = 1;  // the empty string that ends the list
  for (const std::string& argument : arguments) bytes += argument.size() + 1;
  if (variableBytes + bytes > kTextFieldSize) {
    return "the --arg values take " + std::to_string(bytes) + " bytes and the --env settings " +
           std::to_string(variableBytes) + ", and at most " + std::to_string(kTextFieldSize) +
           " fit together (each value and a NUL, and one NUL more at the end of each list)";
  }
  return std::nullopt;
}

// With "a" and "bc" at 10, bytes 10 to 15 become a, NUL, b, c, NUL, NUL; with no arguments, the
// field is left untouched.
void encodeAppArguments(const std::vector<std::string>& arguments, size_t at,
                        char (&field)[kTextFieldSize]) {
  for (const std::string& argument : arguments) {
    std::memcpy(field + at, argument.c_str(), argument.size() + 1);
    at += argument.size() + 1;
  }
  if (!arguments.empty()) field[at] = '\0';
}

std::vector<std::string> decodeAppArguments(const char (&field)[kTextFieldSize]) {
  std::vector<std::string> arguments;
  // Starts where recordSecondList says the second list begins, and stops at the first empty
  // string.
  for (const char* argument = recordSecondList(field); *argument != '\0';
       argument += std::strlen(argument) + 1) {
    arguments.emplace_back(argument);
  }
  return arguments;
}

std::string appArgumentLines(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) out += "arg " + escapeText(argument) + "\n";
  return out;
}

std::string appArgumentsJson(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    out += jsonString(arguments[i]);
  }
  return out + "]";
}

}  // namespace morvex::pack
