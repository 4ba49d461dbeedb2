// Random templates, capacities and environments through the expansion. The
// text must always end in a NUL within the capacity, nothing may be written
// past it, and a true result means a text that fits.
//
// Input layout: byte 0-1 capacity (1..4096), byte 2 chooses the environment,
// the rest is the template.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "paths/template.h"

namespace {

const char* const kValues[] = {"", "/", "//", "/tmp/", "relative", "{TEMP}", "/a/b//", "x.bin"};

void setOrUnset(const char* name, uint8_t choice) {
  if (choice >= sizeof kValues / sizeof kValues[0]) {
    unsetenv(name);
  } else {
    setenv(name, kValues[choice], 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t capacity = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 4096);
  uint8_t environment = data[2];
  setOrUnset("TMPDIR", environment & 0x0f);
  setOrUnset("HOME", (environment >> 4) & 0x07);
  setOrUnset("XDG_CACHE_HOME", (environment >> 1) & 0x0f);
  // Each input starts with no run values, as every launcher run does.
  unsetenv("MORVEX_ONEFILE_START");
  unsetenv("MORVEX_ONEFILE_TIME_US");
  unsetenv("MORVEX_ONEFILE_RANDOM");
  unsetenv("MORVEX_ONEFILE_PARENT");

  std::string templateText(reinterpret_cast<const char*>(data + 3), size - 3);
  templateText = templateText.substr(0, templateText.find('\0'));

  constexpr size_t kCanary = 64;
  static char buffer[4096 + kCanary];
  memset(buffer, 0x5a, sizeof buffer);
  bool expanded =
      expandTemplatePath(buffer, templateText.c_str(), capacity,
                         TemplateValues{"/opt/app/tool.bin", "Varnok Security", "Varnok", "2.0.0"});

  void* terminator = memchr(buffer, '\0', capacity);
  if (terminator == nullptr) abort();
  for (size_t i = capacity; i < sizeof buffer; ++i) {
    if (buffer[i] != 0x5a) abort();
  }
  if (expanded && strlen(buffer) >= capacity) abort();
  return 0;
}
