// The four things morvex-pack does, as library calls. Each either succeeds
// completely or leaves no output file behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/launcher_builder.h"
#include "pack/result.h"

namespace morvex::pack {

struct TreeRequest {
    std::string appDir;
    std::optional<std::string> mainName;
    std::string output;
};

using WarningSink = std::function<void(const Error&)>;

// `payload`: the payload bytes for a tree.
Status writeTreePayload(const TreeRequest& request, const WarningSink& warn);

// `build`: the launcher for a tree.
Status buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                         const LinkConfig& link, const WarningSink& warn);

// `embed`: a launcher around a payload file's bytes, whatever they are.
Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const LinkConfig& link);

// `list`: one formatted line per entry of a payload or built launcher.
Expected<std::vector<std::string>> listEntries(const std::string& file);

}  // namespace morvex::pack
