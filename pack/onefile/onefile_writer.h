// Writes a one file: a copy of the launcher image with the payload in its
// last segment, the record filled in and the build id set. Nothing is run;
// the ELF headers are fixed up here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pack/elf/launcher_image.h"
#include "pack/io/output_stream.h"
#include "pack/io/result.h"
#include "pack/onefile/env_settings.h"
#include "pack/onefile/run_mode.h"

namespace morvex::pack {

struct LauncherTexts {
  std::string company = "Varnok Security";
  std::string product = "Varnok";
  std::string version = "2.0.0";
  // The run directory's template and the option bits, in the same record.
  RunMode runMode;
  // The application's variables, in the record's last field.
  std::vector<EnvSetting> env;
  // The arguments put before the user's own, in the same field after the
  // variables (see pack/onefile/app_arguments.h).
  std::vector<std::string> args;
};

// Why the texts don't fit the record, before anything is written.
Status checkTexts(const LauncherTexts& texts);

// Writes the one file at `outputPath`, which appears (mode 0755) only when
// complete. `writePayload` writes the payload, and nothing else, into the
// stream it is given and flushes it; the stream goes straight to the output
// file, hashed for the build id on its way, so it can't rewrite what it
// wrote.
Status writeOneFile(const LauncherImage& image, const LauncherTexts& texts,
                    const std::string& outputPath,
                    const std::function<Status(OutputStream&)>& writePayload);

}  // namespace morvex::pack
