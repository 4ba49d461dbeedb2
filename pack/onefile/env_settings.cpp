/*
 * Turns --env NAME=VALUE text into settings and checks each one alone (parseEnvSetting) and the
 * whole set together (envSettingsProblem). It then packs them into the record's fixed field as
 * NUL-ended "NAME=VALUE" strings closed by an empty one, and reads and prints them back.
 * encodeEnvSettings writes without bounds checks, so it relies on envSettingsProblem having passed
 * first. envSettingsBytes tells the arguments' encoder where its list may start in the same field.
 */
#include "pack/onefile/env_settings.h"

#include <cstring>
#include <set>

#include "pack/text/text_format.h"
#include "paths/tokens.h"

namespace morvex::pack {

namespace {

constexpr std::string_view kReservedPrefix = "MORVEX_";

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameByte(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Accepts [A-Za-z_][A-Za-z0-9_]*: "2X" fails at its first byte, "A-B" at the '-', and an empty
// name fails at once.
bool isVariableName(std::string_view name) {
  if (name.empty() || !isNameStart(name.front())) return false;
  for (char c : name) {
    if (!isNameByte(c)) return false;
  }
  return true;
}

// The bytes a setting takes in the field: its text and its NUL.
size_t storedSize(const EnvSetting& setting) {
  // The first +1 is the '=' and the second the NUL: name "A" with value "bc" is stored as "A=bc"
  // plus NUL, 5 bytes.
  return setting.name.size() + 1 + setting.value.size() + 1;
}

std::optional<std::string> valueProblem(const std::string& quoted, const std::string& value) {
  // The NUL check comes first because checkTemplate reads c_str(), which would stop at the NUL and
  // leave the rest of the value unchecked.
  if (value.find('\0') != std::string::npos) return "--env " + quoted + " holds a NUL byte";
  const TemplateCheck check = checkTemplate(value.c_str(), TemplateUse::kVariableValue);
  switch (check.verdict) {
    case TemplateVerdict::kUsable:
    case TemplateVerdict::kEmpty:
      return std::nullopt;
    case TemplateVerdict::kUnknownToken: {
      const std::string token = value.substr(check.badStart, check.badLength);
      // A '$' just before the bad token means shell syntax: for "x${NAME}" with NAME no token, the
      // token is "{NAME}", and substr(1, size - 2) strips the braces so the hint reads {ENV:NAME}.
      if (check.badStart > 0 && value[check.badStart - 1] == '$') {
        return "--env " + quoted + ": the launcher doesn't expand shell variables, and '" +
               token + "' is no token; {ENV:" + token.substr(1, token.size() - 2) +
               "} gives the inherited value";
      }
      return "unknown token '" + token + "' in --env " + quoted;
    }
    case TemplateVerdict::kUnclosedToken:
      // badStart is 0-based; +1 reports it 1-based, so a '{' at index 0 is "byte 1".
      return "unclosed '{' at byte " + std::to_string(check.badStart + 1) +
             " of the value of --env " + quoted;
  }
  // Reached only for a verdict outside the cases the switch names.
  return "--env " + quoted + " has a value that is not usable";
}

}  // namespace

// Splits at the first '=' only, so "A=b=c" gives name "A" and value "b=c". The checks run in
// order: no '=', empty name, bad name, MORVEX_ prefix, value. Every message quotes the whole text
// as given.
ParsedEnvSetting parseEnvSetting(std::string_view text) {
  std::string quoted = "'";
  quoted.append(text);
  quoted += '\'';
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return {std::nullopt, "--env " + quoted + " is not NAME=VALUE"};
  }
  EnvSetting setting{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  // isVariableName would also reject an empty name; testing it first gives "=x" its own message.
  if (setting.name.empty()) return {std::nullopt, "--env " + quoted + " has no name before '='"};
  if (!isVariableName(setting.name)) {
    return {std::nullopt, "--env " + quoted + ": '" + setting.name +
                              "' is not a variable name (letters, digits and '_', not starting "
                              "with a digit)"};
  }
  if (setting.name.starts_with(kReservedPrefix)) {
    return {std::nullopt,
            "--env " + quoted + ": names beginning with MORVEX_ are the launcher's own"};
  }
  if (auto problem = valueProblem(quoted, setting.value)) return {std::nullopt, *problem};
  return {std::move(setting), ""};
}

std::optional<std::string> shellVariableWarning(std::string_view option, std::string_view value) {
  // Stops one byte before the end, since a final '$' can't open a reference. Only the first
  // reference found is reported: "a$HOME/b" yields written "$HOME" and name "HOME".
  for (size_t at = 0; at + 1 < value.size(); ++at) {
    if (value[at] != '$') continue;
    const bool braced = value[at + 1] == '{';
    const size_t nameStart = at + (braced ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < value.size() && isNameByte(value[nameEnd])) ++nameEnd;
    // Skips "$" before a non-name byte, "${}" and "$1": a digit can't start a name.
    if (nameEnd == nameStart || !isNameStart(value[nameStart])) continue;
    // A braced name must end in '}': "${X" and "${X-y}" are skipped.
    if (braced && (nameEnd == value.size() || value[nameEnd] != '}')) continue;
    const std::string_view name = value.substr(nameStart, nameEnd - nameStart);
    // The braced form keeps its '}': "${HOME}" is written as all 7 bytes.
    const std::string_view written = value.substr(at, nameEnd + (braced ? 1 : 0) - at);
    std::string text = std::string(option) + " '" + std::string(value) + "' holds '" +
                       std::string(written) +
                       "': the launcher doesn't expand shell variables, so the application gets "
                       "it as written; {ENV:" + std::string(name) + "} gives the inherited value";
    return text;
  }
  return std::nullopt;
}

size_t envSettingsBytes(const std::vector<EnvSetting>& settings) {
  size_t bytes = 1;  // the empty string that ends the list
  // Starts at 1 for the list's closing empty string, so no settings take 1 byte, and "A=bc" alone
  // takes 5 + 1 = 6.
  for (const EnvSetting& setting : settings) bytes += storedSize(setting);
  return bytes;
}

std::optional<std::string> envSettingsProblem(const std::vector<EnvSetting>& settings) {
  std::set<std::string> names;
  for (const EnvSetting& setting : settings) {
    // A failed insert means the name was seen before; the first repeated name is the one reported.
    if (!names.insert(setting.name).second) {
      return "--env " + setting.name + " given more than once";
    }
  }
  const size_t bytes = envSettingsBytes(settings);
  if (bytes > kTextFieldSize) {
    return "the --env settings take " + std::to_string(bytes) + " bytes and at most " +
           std::to_string(kTextFieldSize) +
           " fit (each NAME=VALUE and a NUL, and one NUL more at the end)";
  }
  return std::nullopt;
}

void encodeEnvSettings(const std::vector<EnvSetting>& settings, char (&field)[kTextFieldSize]) {
  // Zeroing the whole field first provides the list's closing empty string, so the loop never
  // writes it.
  std::memset(field, 0, kTextFieldSize);
  size_t at = 0;
  for (const EnvSetting& setting : settings) {
    const std::string text = setting.name + "=" + setting.value;
    std::memcpy(field + at, text.c_str(), text.size() + 1);
    at += text.size() + 1;
  }
}

std::vector<EnvSetting> decodeEnvSettings(const char (&field)[kTextFieldSize]) {
  std::vector<EnvSetting> settings;
  for (const char* setting = recordStringList(field); *setting != '\0';
       setting += std::strlen(setting) + 1) {
    const std::string_view text(setting);
    const size_t equals = text.find('=');
    // A string with no '=' reads as a name with an empty value.
    if (equals == std::string_view::npos) {
      settings.push_back({std::string(text), ""});
    } else {
      settings.push_back(
          {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
  }
  return settings;
}

std::string envSettingLines(const std::vector<EnvSetting>& settings) {
  std::string out;
  for (const EnvSetting& setting : settings) {
    out += "env " + escapeText(setting.name) + "=" + escapeText(setting.value) + "\n";
  }
  return out;
}

std::string envSettingsJson(const std::vector<EnvSetting>& settings) {
  std::string out = "[";
  for (size_t i = 0; i < settings.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"name\": " + jsonString(settings[i].name) +
           ", \"value\": " + jsonString(settings[i].value) + "}";
  }
  return out + "]";
}

}  // namespace morvex::pack
