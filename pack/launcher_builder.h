// Makes a launcher: an assembly file places the payload and the build texts
// in the launcher's read-only data, and the compiler driver links it with
// the launcher library.
#pragma once

#include <string>
#include <vector>

#include "pack/result.h"

namespace morvex::pack {

struct LauncherTexts {
  std::string company = "Varnok Security";
  std::string product = "Varnok";
  std::string version = "2.0.0";
};

struct LinkConfig {
  std::string compiler;
  std::string library;
  std::vector<std::string> flags;
};

// What this build of the packer was configured with, each part replaceable
// through MORVEX_CXX, MORVEX_LAUNCHER_LIBRARY and MORVEX_LINK_FLAGS (split
// on spaces) so an installed packer can point at its installed library.
LinkConfig linkConfigFromEnvironment();

// The "payload-data" assembly: the payload file pulled in by .incbin in a
// section of its own, bracketed by the start and end symbols, and the three
// texts as NUL-terminated byte lists.
std::string payloadAssembly(const std::string& payloadPath, const LauncherTexts& texts);

// Fails early, before a large payload is written, if linking cannot work.
Status checkLinkConfig(const LinkConfig& config);

// Links `payloadPath` (a complete payload file) into an executable at
// `outputPath`, using `workDir` (private, removed by the caller) for the
// assembly and the compiler's own temporary files. The output appears,
// mode 0755, only if everything succeeded.
Status linkLauncher(const std::string& payloadPath, const LauncherTexts& texts,
                    const LinkConfig& config, const std::string& workDir,
                    const std::string& outputPath);

}  // namespace morvex::pack
