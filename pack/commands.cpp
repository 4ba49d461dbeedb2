#include "pack/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "pack/extract.h"
#include "pack/file_util.h"
#include "pack/inspect.h"
#include "pack/output_stream.h"
#include "pack/payload_writer.h"
#include "pack/run_mode.h"
#include "pack/tree_checks.h"
#include "pack/tree_scanner.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

Expected<ScanResult> scanAndWarn(const TreeRequest& request, const WarningSink& warn) {
  auto scan = scanTree(ScanOptions{request.appDir, request.mainName, request.output});
  if (!scan) return scan.error();
  for (const Error& warning : scan->warnings) warn(warning);
  // The scan put the main first. Only its first bytes are read, so the
  // check costs nothing however large the tree.
  const PackItem& main = scan->items.front();
  if (auto problem = mainExecutableProblemOf(main.sourcePath))
    warn(makeError(main.sourcePath, *problem));
  return scan;
}

std::function<void(uint64_t)> progressCallback(const std::vector<PackItem>& items,
                                               BuildProgress* progress) {
  if (progress == nullptr) return {};
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const PackItem& item : items) {
    if (item.isLink()) continue;
    ++files;
    bytes += item.size;
  }
  progress->setTotals(files, bytes);
  return [progress](uint64_t size) { progress->fileWritten(size); };
}

Status copyPayloadFile(const std::string& source, OutputStream& out) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever;
  // it changes nothing for the regular files that get past the check.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return systemError(source, "cannot open", errno);
  struct stat st {};
  Status copied = success();
  if (::fstat(in, &st) != 0) {
    copied = systemError(source, "cannot stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    copied = makeError(source, "is not a regular file");
  } else {
    copied = out.copyFrom(in, source, static_cast<uint64_t>(st.st_size));
    if (copied) copied = out.flush();
  }
  ::close(in);
  return copied;
}

}  // namespace

Expected<LoadedImage> loadLauncherImage(const std::optional<std::string>& path) {
  LoadedImage loaded;
  std::span<const uint8_t> bytes = embeddedLauncherImage();
  if (path) {
    auto mapped = MappedFile::open(*path);
    if (!mapped) return mapped.error();
    loaded.file.emplace(std::move(*mapped));
    bytes = loaded.file->bytes();
  }
  auto image = parseLauncherImage(bytes);
  if (!image) return makeError(path ? *path : "built-in launcher image", image.error().reason);
  loaded.image = std::move(*image);
  return loaded;
}

Status writeTreePayload(const TreeRequest& request, const WarningSink& warn) {
  auto scan = scanAndWarn(request, warn);
  if (!scan) return scan.error();
  // Created after the scan, so the temporary file of an output inside the
  // tree is not packed into it (the scan leaves out an earlier output).
  auto output = PendingOutput::create(request.output);
  if (!output) return output.error();
  OutputStream out(output->fd(), request.output);
  if (auto s = writePayload(scan->items, out); !s) return s;
  return output->commit(defaultFileMode());
}

Status buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                         const LauncherImage& image, const WarningSink& warn,
                         BuildProgress* progress) {
  if (auto s = checkTexts(texts); !s) return s;
  auto scan = scanAndWarn(request, warn);
  if (!scan) return scan.error();
  const auto fileWritten = progressCallback(scan->items, progress);
  Status built = writeOneFile(image, texts, request.output, [&](OutputStream& out) {
    return writePayload(scan->items, out, fileWritten);
  });
  if (progress != nullptr) progress->finish();
  return built;
}

Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const LauncherImage& image,
                        const WarningSink& warn) {
  // Crafted payloads are wrapped as they are; only what the launcher would
  // do with them is said. A payload too large to map is not looked into.
  if (auto mapped = MappedFile::open(payloadFile)) {
    if (auto index = inspectBytes(mapped->bytes())) {
      for (const Error& problem : extractionProblems(index->entries)) {
        warn(makeError(payloadFile, problem.reason));
      }
    }
  }
  return writeOneFile(image, texts, output,
                      [&](OutputStream& out) { return copyPayloadFile(payloadFile, out); });
}

namespace {

// The subject of every error below is the file given, whichever step failed.
Expected<std::string> withFile(const std::string& file, const auto& use) {
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  auto payload = inspectPayload(mapped->bytes());
  if (!payload) return makeError(file, payload.error().reason);
  return use(*payload);
}

}  // namespace

Expected<std::string> listFile(const std::string& file, ListFormat format) {
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  auto payload = inspectPayload(mapped->bytes());
  if (!payload) return makeError(file, payload.error().reason);
  // Only a run mode other than the default is shown, so the listing of a
  // plain one file stays that of its payload.
  std::optional<RunMode> mode = payload->inLauncher ? readRunMode(mapped->bytes()) : std::nullopt;
  if (mode && mode->runDirTemplate == kDefaultRunDirectoryTemplate && !mode->forwardSignals) {
    mode.reset();
  }
  if (format == ListFormat::Text) {
    std::string text = formatListing(payload->index);
    if (mode) text += runModeLines(*mode);
    return text;
  }
  std::string json = formatListingJson(payload->index);
  // The members go in before "payload_bytes", the object's last.
  const size_t last = json.rfind("  \"payload_bytes\"");
  if (mode && last != std::string::npos) json.insert(last, runModeJsonMembers(*mode));
  return json;
}

Status extractFile(const std::string& file, const std::string& directory) {
  auto done = withFile(file, [&](const InspectedPayload& payload) -> Expected<std::string> {
    if (auto s = extractPayload(payload, file, directory); !s) return s.error();
    return std::string();
  });
  if (!done) return done.error();
  return success();
}

Expected<std::string> verifyFile(const std::string& file) {
  return withFile(file, [&file](const InspectedPayload& payload) -> Expected<std::string> {
    const std::vector<Error> problems = extractionProblems(payload.index.entries);
    if (!problems.empty()) {
      std::string reason = problems.front().reason;
      if (problems.size() > 1) {
        reason += " (and " + std::to_string(problems.size() - 1) + " more unsafe names)";
      }
      return makeError(file, reason);
    }
    const size_t entries = payload.index.entries.size();
    return file + ": ok: " +
           (payload.inLauncher ? "launcher with a well-formed payload of "
                               : "well-formed payload of ") +
           std::to_string(entries) + (entries == 1 ? " entry, " : " entries, ") +
           std::to_string(payload.index.length + kLengthFieldBytes) + " bytes";
  });
}

}  // namespace morvex::pack
