// What morvex-pack does, as library calls. Each either succeeds completely
// or leaves no output behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/cli/progress.h"
#include "pack/elf/launcher_image.h"
#include "pack/io/file_util.h"
#include "pack/io/result.h"
#include "pack/libraries/library_collection.h"
#include "pack/onefile/onefile_writer.h"
#include "pack/payload/compress.h"
#include "pack/tree/tree_requirements.h"

namespace morvex::pack {

struct TreeRequest {
  std::string appDir;
  std::optional<std::string> mainName;
  std::string output;
  // Set: the payload is compressed (see pack/payload/compress.h).
  std::optional<CompressOptions> compress;
  // A main that cannot start is packed all the same, with a warning,
  // instead of refusing the build.
  bool force = false;
  // --exclude: what the tree's scan leaves out.
  std::vector<std::string> excludes = {};
  // Set: --collect-libraries (see pack/libraries/library_collection.h).
  std::optional<CollectionRequest> libraries = std::nullopt;
  // The machine asked for (--machine). Without it, the machine of the
  // launcher image given, else the main's (an ELF file for x86-64 or
  // aarch64), else this packer's own (hostMachine).
  std::optional<Machine> machine = std::nullopt;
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
// carries for `machine` (its own machine's when not given); refused unless it is a
// launcher image of this packer's layout, and for `machine` when given.
Expected<LoadedImage> loadLauncherImage(const std::optional<std::string>& path,
                                        std::optional<Machine> machine = std::nullopt);

// `payload`: the payload bytes for a tree. `failLine`, when given, hears
// every error line but the last of a refusal that has several (one per
// missing library); without it they are lost.
Status writeTreePayload(const TreeRequest& request, const WarningSink& warn,
                        const WarningSink& failLine = {});

// `build`: the launcher for a tree, written from the image at
// `launcherPath` or else this packer's own for the machine (see
// TreeRequest::machine), and what the one file needs of the machine it runs
// on (see tree_requirements.h). `progress`, if given, hears how the packing
// goes; it is finished before this returns.
Expected<TreeRequirements> buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                                             const std::optional<std::string>& launcherPath,
                                             const WarningSink& warn,
                                             BuildProgress* progress = nullptr,
                                             const WarningSink& failLine = {});

// `embed`: a launcher around a payload file's bytes, whatever they are,
// for `machine`, else the machine of the image given, else that of the
// payload's main when it is an ELF file for one, else this packer's own. A
// main that is an ELF file for the other machine than the chosen one is
// refused. Names in a well-formed payload that would leave the run
// directory are warned about, one warning each.
Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const std::optional<std::string>& launcherPath,
                        std::optional<Machine> machine, const WarningSink& warn);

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
