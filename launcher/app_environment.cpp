// Each value is expanded into a buffer of the record field's size: a value
// that the record could hold unexpanded but not expanded fails, like a run
// directory whose template expands past its buffer.

#include "launcher/app_environment.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher/base.h"
#include "payload/layout.h"

namespace {

// A setting, name and value, fits the record's field, and so does its name.
constexpr size_t kNameSize = morvex::kTextFieldSize;

[[noreturn]] void refuseValue(const char* reason) {
  failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't set the application's variables: %s.",
          reason);
}

// Splits "NAME=VALUE" into `name` and the value's template; false for a
// setting the packer would not have written.
bool splitSetting(const char* setting, char (&name)[kNameSize], const char** valueTemplate) {
  const char* equals = strchr(setting, '=');
  if (equals == nullptr || equals == setting) return false;
  size_t length = static_cast<size_t>(equals - setting);
  if (length >= sizeof name) return false;
  memcpy(name, setting, length);
  name[length] = '\0';
  *valueTemplate = equals + 1;
  return true;
}

[[noreturn]] void failDamagedSetting(const char* setting) {
  failRun(STDERR_FILENO, Reason::kNone, "Error, damaged variable setting '%s' in the record.",
          setting);
}

}  // namespace

void refuseDamagedAppEnvironment() {
  const char* settings = morvex::environmentSettings();
  for (const char* setting = settings; *setting != '\0'; setting += strlen(setting) + 1) {
    static char name[kNameSize];
    const char* valueTemplate = nullptr;
    if (!splitSetting(setting, name, &valueTemplate)) failDamagedSetting(setting);
  }
}

void applyAppEnvironment(const TemplateValues& runValues) {
  const char* settings = morvex::environmentSettings();
  if (settings[0] == '\0') return;
  TemplateValues values = runValues;
  values.refuse = refuseValue;
  static char expanded[morvex::kTextFieldSize];
  for (const char* setting = settings; *setting != '\0'; setting += strlen(setting) + 1) {
    static char name[kNameSize];
    const char* valueTemplate = nullptr;
    if (!splitSetting(setting, name, &valueTemplate)) failDamagedSetting(setting);
    if (!expandTemplatePath(expanded, valueTemplate, sizeof expanded, values)) {
      failRun(STDERR_FILENO, Reason::kNone,
              "Error, couldn't expand the value '%s' of the variable %s.", valueTemplate, name);
    }
    if (setenv(name, expanded, 1) != 0) {
      failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't set %s for the application", name);
    }
  }
}
