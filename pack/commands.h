// What morvex-pack does, as library calls. Each either succeeds completely
// or leaves no output behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/compress.h"
#include "pack/file_util.h"
#include "pack/launcher_image.h"
#include "pack/libraries/library_collection.h"
#include "pack/onefile_writer.h"
#include "pack/progress.h"
#include "pack/result.h"
#include "pack/tree_requirements.h"

namespace morvex::pack {

struct TreeRequest {
  std::string appDir;
  std::optional<std::string> mainName;
  std::string output;
  // Set: the payload is compressed (see pack/compress.h).
  std::optional<CompressOptions> compress;
  // A main that cannot start is packed all the same, with a warning,
  // instead of refusing the build.
  bool force = false;
  // --exclude: what the tree's scan leaves out.
  std::vector<std::string> excludes = {};
  // Set: --collect-libraries (see pack/libraries/library_collection.h).
  std::optional<CollectionRequest> libraries = std::nullopt;
  // Hears the notes of the build that are not warnings (a compressed
  // payload larger than the plain one).
  std::function<void(const Error&)> note = {};
};

using WarningSink = std::function<void(const Error&)>;

// A launcher image and, when it came from a file, the mapping that holds it.
struct LoadedImage {
  std::optional<MappedFile> file;
  LauncherImage image;
};

// The image given with --launcher, or without one the image this packer
// carries; refused unless it is a launcher image of this packer's layout.
Expected<LoadedImage> loadLauncherImage(const std::optional<std::string>& path);

// `payload`: the payload bytes for a tree. `failLine`, when given, hears
// every error line but the last of a refusal that has several (one per
// missing library); without it they are lost.
Status writeTreePayload(const TreeRequest& request, const WarningSink& warn,
                        const WarningSink& failLine = {});

// `build`: the launcher for a tree, and what the one file needs of the
// machine it runs on (see tree_requirements.h). `progress`, if given, hears
// how the packing goes; it is finished before this returns.
Expected<TreeRequirements> buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                                             const LauncherImage& image, const WarningSink& warn,
                                             BuildProgress* progress = nullptr,
                                             const WarningSink& failLine = {});

// `embed`: a launcher around a payload file's bytes, whatever they are.
// Names in a well-formed payload that would leave the run directory are
// warned about, one warning each.
Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const LauncherImage& image,
                        const WarningSink& warn);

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
