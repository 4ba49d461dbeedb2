// What morvex-pack does, as library calls. Each either succeeds completely
// or leaves no output behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/compress.h"
#include "pack/launcher_builder.h"
#include "pack/progress.h"
#include "pack/result.h"

namespace morvex::pack {

struct TreeRequest {
  std::string appDir;
  std::optional<std::string> mainName;
  std::string output;
  // Set: the payload is compressed (see pack/compress.h).
  std::optional<CompressOptions> compress;
};

using WarningSink = std::function<void(const Error&)>;

// `payload`: the payload bytes for a tree.
Status writeTreePayload(const TreeRequest& request, const WarningSink& warn);

// `build`: the launcher for a tree. `progress`, if given, hears how the
// packing goes; it is finished before this returns.
Status buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                         const LinkConfig& link, const WarningSink& warn,
                         BuildProgress* progress = nullptr);

// `embed`: a launcher around a payload file's bytes, whatever they are.
Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const LinkConfig& link);

enum class ListFormat { Text, Json };

// `list`: the listing of a payload or built launcher (see inspect.h).
Expected<std::string> listFile(const std::string& file, ListFormat format);

// `extract`: the entries of a payload or built launcher, written into
// `directory` (see extract.h).
Status extractFile(const std::string& file, const std::string& directory);

// `verify`: the one line that says a file's payload is well formed; the
// error says what is wrong with it.
Expected<std::string> verifyFile(const std::string& file);

}  // namespace morvex::pack
