// The variables a one file gives its application at every run (--env
// NAME=VALUE): how a setting is read from the command line, checked, stored
// in the record's field and read back from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/layout.h"

namespace morvex::pack {

struct EnvSetting {
  std::string name;
  // A template, expanded by the launcher at every run; RUN_DIR stands for
  // the run directory.
  std::string value;
  bool operator==(const EnvSetting&) const = default;
};

// The setting `text` gives ("NAME=VALUE", split at the first '='), or why
// it can't be one: no '=', a name that is not [A-Za-z_][A-Za-z0-9_]*, a
// name of the launcher's own (MORVEX_...), a value that the launcher's
// expansion would fail on.
struct ParsedEnvSetting {
  std::optional<EnvSetting> setting;
  std::string problem;
};
ParsedEnvSetting parseEnvSetting(std::string_view text);

// A warning for a value that holds $NAME or ${NAME}, which a shell would
// expand and the launcher doesn't: what the warning says, naming `option`
// ("--env NAME=VALUE" as given) and the first such reference.
std::optional<std::string> shellVariableWarning(std::string_view option, std::string_view value);

// Why the settings, each valid alone, can't be packed together: a name
// given twice, or more than the record's field holds.
std::optional<std::string> envSettingsProblem(const std::vector<EnvSetting>& settings);

// The bytes the settings' list takes in the field, its ending NUL included.
size_t envSettingsBytes(const std::vector<EnvSetting>& settings);

// The field's bytes: "NAME=VALUE" and its NUL for each setting, in order,
// then an empty string; zeros to the end. The settings must have passed
// envSettingsProblem.
void encodeEnvSettings(const std::vector<EnvSetting>& settings, char (&field)[kTextFieldSize]);

// The settings a record's field holds; none when its list doesn't end
// inside the field. Read as the launcher reads them.
std::vector<EnvSetting> decodeEnvSettings(const char (&field)[kTextFieldSize]);

// What `list` shows of them: one "env NAME=VALUE" line each, for people;
// the "env" member of the listing's object, for scripts.
std::string envSettingLines(const std::vector<EnvSetting>& settings);
std::string envSettingsJson(const std::vector<EnvSetting>& settings);

}  // namespace morvex::pack
