#include "pack/cli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "pack/io/file_util.h"
#include "pack/io/output_stream.h"
#include "pack/onefile/app_arguments.h"
#include "pack/onefile/build_id.h"
#include "pack/onefile/env_settings.h"
#include "pack/onefile/run_mode.h"
#include "pack/payload/extract.h"
#include "pack/payload/inspect.h"
#include "pack/payload/payload_writer.h"
#include "pack/sign/signature_block.h"
#include "pack/sign/signing.h"
#include "pack/text/text_format.h"
#include "pack/tree/tree_checks.h"
#include "pack/tree/tree_requirements.h"
#include "pack/tree/tree_scanner.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// Whether the main the scan chose can be started, found from its mode and
// first bytes alone, so the check costs nothing however large the tree. A
// main that cannot start refuses the build, before anything is written,
// unless `force`: then it is a warning and the build goes on as asked.
// `mainWarned`, when given, hears whether the main drew a warning.
Status checkMain(const PackItem& main, Machine machine, bool force, const WarningSink& warn,
                 bool* mainWarned) {
  std::vector<std::string> problems;
  if (auto problem = mainExecutableProblemOf(main.sourcePath, machine)) {
    problems.push_back(*problem);
  }
  // Only a main named with --main can lack the bit: a detected one is
  // the tree's one executable file.
  struct stat st {};
  if (::stat(main.sourcePath.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) == 0) {
    problems.push_back(force
                           ? std::string(kMainNotExecutable) + "; packed as executable all the same"
                           : std::string(kMainNotExecutable));
  }
  if (mainWarned != nullptr) *mainWarned = !problems.empty();
  if (problems.empty()) return success();
  if (!force) return makeError(main.sourcePath, problems.front() + " (--force builds it anyway)");
  for (const std::string& problem : problems) warn(makeError(main.sourcePath, problem));
  return success();
}

// The machine a one file is made for: the one asked for, else that of the
// launcher image given, else the main's own, else this packer's (whose
// check of the main then says why an ELF main cannot start).
Machine chosenMachine(const TreeRequest& request, std::optional<Machine> imageMachine,
                      std::optional<Machine> mainMachine) {
  if (request.machine) return *request.machine;
  if (imageMachine) return *imageMachine;
  return mainMachine.value_or(hostMachine());
}

// Scans the tree and checks its main for the machine chosen, which
// `machine` receives.
Expected<ScanResult> scanAndWarn(const TreeRequest& request, std::optional<Machine> imageMachine,
                                 const WarningSink& warn, Machine* machine,
                                 bool* mainWarned = nullptr) {
  auto scan =
      scanTree(ScanOptions{request.appDir, request.mainName, request.output, request.excludes});
  if (!scan) return scan.error();
  for (const Error& warning : scan->warnings) warn(warning);
  // The scan put the main first.
  const PackItem& main = scan->items.front();
  *machine = chosenMachine(request, imageMachine, machineOfFile(main.sourcePath));
  if (auto s = checkMain(main, *machine, request.force, warn, mainWarned); !s) return s.error();
  return scan;
}

// The tree's directories in the LD_LIBRARY_PATH the one file sets, if any.
std::vector<std::string> libraryPathOf(const std::vector<EnvSetting>& settings) {
  std::vector<std::string> directories;
  for (const EnvSetting& setting : settings) {
    if (setting.name == "LD_LIBRARY_PATH") directories = runDirectoryLibraryPath(setting.value);
  }
  return directories;
}

// With --collect-libraries, the collected libraries join the scanned items
// and the files that need them are replaced by edited copies; nothing of
// the tree is written.
Expected<std::optional<CollectionSummary>> collectInto(ScanResult& scan, const TreeRequest& request,
                                                       Machine machine, const WarningSink& warn,
                                                       const WarningSink& failLine) {
  if (!request.libraries) return std::optional<CollectionSummary>();
  CollectionRequest libraries = *request.libraries;
  libraries.search.appDir = request.appDir;
  // The libraries of the one file's machine, where this machine keeps them.
  libraries.search.system = loaderSystemFor(machine);
  auto summary = collectLibraries(scan.items, libraries, warn,
                                  failLine ? failLine : WarningSink([](const Error&) {}));
  if (!summary) return summary.error();
  return std::optional<CollectionSummary>(std::move(*summary));
}

// The machine of a payload's main as its first bytes show it.
std::optional<Machine> payloadMainMachine(const InspectedPayload& payload) {
  if (payload.index.entries.empty()) return std::nullopt;
  const PayloadEntry& main = payload.index.entries.front();
  // The index bounds every entry's contents by the payload.
  if (main.isLink()) return std::nullopt;
  const auto shown = static_cast<size_t>(std::min<uint64_t>(main.size, 64));
  return machineOfElfHeader(payload.bytes.subspan(static_cast<size_t>(main.contentOffset), shown));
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

// Writes the payload of `items` into `out`: as it is, or compressed from a
// finished payload in a scratch file, so that its size goes into the
// header and the frame up front and a file that changes during packing
// cannot make the two disagree.
Status writePayloadInto(OutputStream& out, const std::vector<PackItem>& items,
                        const std::optional<CompressOptions>& compress,
                        const std::function<void(uint64_t)>& fileWritten, BuildProgress* progress,
                        const std::function<void(const Error&)>& note) {
  if (!compress) return writePayload(items, out, fileWritten);
  auto scratch = createAnonymousFile();
  if (!scratch) return scratch.error();
  const std::string name = "the uncompressed payload";
  Status done = [&]() -> Status {
    OutputStream plain(*scratch, name);
    if (auto s = writePayload(items, plain, fileWritten); !s) return s;
    const uint64_t size = plain.bytesWritten();
    std::function<void(uint64_t)> consumed;
    if (progress != nullptr) {
      progress->compressing(compressionWorkers(*compress), size);
      consumed = [progress](uint64_t n) { progress->compressed(n); };
    }
    const uint64_t before = out.bytesWritten();
    if (auto s = compressPayload(*scratch, name, size, out, *compress, consumed); !s) return s;
    // A tree that hardly compresses costs the header and the frames more
    // than it saves; the file is still what was asked for.
    const uint64_t compressed = out.bytesWritten() - before;
    if (compressed > size && note) {
      note(makeError(out.displayName(),
                     "compressed, the payload takes " + std::to_string(compressed) +
                         " bytes, " + std::to_string(compressed - size) +
                         " more than without --compress"));
    }
    return success();
  }();
  ::close(*scratch);
  if (!done && done.error().subject.empty())
    return makeError(out.displayName(), done.error().reason);
  return done;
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

Expected<LoadedImage> loadLauncherImage(const std::optional<std::string>& path,
                                        std::optional<Machine> machine) {
  LoadedImage loaded;
  std::span<const uint8_t> bytes;
  if (path) {
    auto mapped = MappedFile::open(*path);
    if (!mapped) return mapped.error();
    loaded.file.emplace(std::move(*mapped));
    bytes = loaded.file->bytes();
  } else {
    const Machine wanted = machine.value_or(hostMachine());
    bytes = embeddedLauncherImage(wanted);
    if (bytes.empty()) {
      const std::string name(machineName(wanted));
      return makeError("", "this morvex-pack carries no " + name +
                               " launcher image (it was built without the " + name +
                               " cross compilers); give one with --launcher");
    }
  }
  auto image = parseLauncherImage(bytes);
  if (!image) return makeError(path ? *path : "built-in launcher image", image.error().reason);
  if (path && machine && image->machine != *machine) {
    return makeError(*path, "is a launcher image for " + std::string(machineName(image->machine)) +
                                ", not " + std::string(machineName(*machine)) + " (--machine)");
  }
  loaded.image = std::move(*image);
  return loaded;
}

// The output never takes the place of a file of the tree it packs: an output
// path inside APP_DIR that names one of its files, or a link that would be
// packed, is refused before anything is written. An earlier one file there
// (this build's own output of a previous run) is left out of the tree, with
// the scan's warning, and replaced as before.
// What an earlier output of the same command looks like: a one file for
// `build`, a payload file for `payload`. Such a file at the output path is
// left out of the scan and replaced; anything else there is the user's.
enum class OutputKind { kOneFile, kPayloadFile };

Status refuseOutputOverTreeFile(const TreeRequest& request, OutputKind kind) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::lstat(request.output.c_str(), &st) != 0) return success();
  std::error_code error;
  const fs::path app = fs::weakly_canonical(request.appDir, error);
  if (error) return success();
  fs::path output(request.output);
  fs::path parent = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  parent = fs::weakly_canonical(parent, error);
  if (error) return success();
  const fs::path resolved = parent / output.filename();
  const fs::path inside = resolved.lexically_relative(app);
  if (inside.empty() || *inside.begin() == "..") return success();
  if (S_ISREG(st.st_mode)) {
    auto mapped = MappedFile::open(request.output);
    if (mapped && kind == OutputKind::kOneFile && readRunMode(mapped->bytes())) return success();
    if (mapped && kind == OutputKind::kPayloadFile && inspectBytes(mapped->bytes())) {
      return success();
    }
  }
  return makeError(request.output,
                   "is a file of the application directory; the output is never written over "
                   "what it packs");
}

Status writeTreePayload(const TreeRequest& request, const WarningSink& warn,
                        const WarningSink& failLine) {
  if (auto s = refuseOutputOverTreeFile(request, OutputKind::kPayloadFile); !s) return s.error();
  Machine machine = Machine::kX86_64;
  auto scan = scanAndWarn(request, std::nullopt, warn, &machine);
  if (!scan) return scan.error();
  if (auto collected = collectInto(*scan, request, machine, warn, failLine); !collected) {
    return collected.error();
  }
  // Created after the scan, so the temporary file of an output inside the
  // tree is not packed into it (the scan leaves out an earlier output).
  auto output = PendingOutput::create(request.output);
  if (!output) return output.error();
  OutputStream out(output->fd(), request.output);
  if (auto s = writePayloadInto(out, scan->items, request.compress, {}, nullptr, request.note);
      !s) {
    return s;
  }
  return output->commit(defaultFileMode());
}

Expected<TreeRequirements> buildTreeLauncher(const TreeRequest& request, const LauncherTexts& texts,
                                             const std::optional<std::string>& launcherPath,
                                             const WarningSink& warn, BuildProgress* progress,
                                             const WarningSink& failLine) {
  // An image given is checked before the tree is read; the packer's own
  // once the main has told which machine it is for.
  std::optional<LoadedImage> given;
  if (launcherPath) {
    auto loaded = loadLauncherImage(launcherPath, request.machine);
    if (!loaded) return loaded.error();
    given.emplace(std::move(*loaded));
  }
  if (auto s = checkTexts(texts); !s) return s.error();
  if (auto s = refuseOutputOverTreeFile(request, OutputKind::kOneFile); !s) return s.error();
  bool mainWarned = false;
  Machine machine = Machine::kX86_64;
  auto scan = scanAndWarn(request, given ? std::optional(given->image.machine) : std::nullopt, warn,
                          &machine, &mainWarned);
  if (!scan) return scan.error();
  if (!given) {
    auto loaded = loadLauncherImage(std::nullopt, machine);
    if (!loaded) return loaded.error();
    given.emplace(std::move(*loaded));
  }
  const LauncherImage& image = given->image;
  for (const PackItem& item : scan->items) {
    if (auto problem = entryNameProblem(texts.runMode, item.name)) {
      return makeError((std::filesystem::path(request.appDir) / item.name).string(), *problem);
    }
  }
  auto collected = collectInto(*scan, request, machine, warn, failLine);
  if (!collected) return collected.error();
  // Headers, dynamic sections and version needs only: a few small reads
  // per ELF file, one per other file. The collected libraries are among
  // the items, so what they need from the system is counted too.
  TreeRequirements requirements =
      requirementsOfTree(scan->items, mainWarned, warn, libraryPathOf(texts.env), machine);
  if (*collected) {
    requirements.collectedLibraries = (*collected)->collected;
    requirements.collectedBytes = (*collected)->bytes;
  }
  const auto fileWritten = progressCallback(scan->items, progress);
  // The launcher fills the interpreter fields of a tree that has them.
  LauncherTexts packed = texts;
  packed.runMode.portable = *collected && (*collected)->interpreterFields > 0;
  Status built = writeOneFile(image, packed, request.output, [&](OutputStream& out) {
    return writePayloadInto(out, scan->items, request.compress, fileWritten, progress,
                            request.note);
  });
  if (progress != nullptr) progress->finish();
  if (!built) return built.error();
  return requirements;
}

Status embedPayloadFile(const std::string& payloadFile, const std::string& output,
                        const LauncherTexts& texts, const std::optional<std::string>& launcherPath,
                        std::optional<Machine> machine, const WarningSink& warn) {
  std::optional<LoadedImage> given;
  if (launcherPath) {
    auto loaded = loadLauncherImage(launcherPath, machine);
    if (!loaded) return loaded.error();
    given.emplace(std::move(*loaded));
  }
  // The output replaces whatever is at its path once it is complete; over
  // the payload it wraps, that would lose the input.
  struct stat input {};
  struct stat existing {};
  if (::stat(payloadFile.c_str(), &input) == 0 && ::stat(output.c_str(), &existing) == 0 &&
      input.st_dev == existing.st_dev && input.st_ino == existing.st_ino) {
    return makeError(output,
                     "is the payload file being wrapped; the output is never written over what "
                     "it packs");
  }
  // Crafted payloads are wrapped as they are; only what the launcher would
  // do with them is said. A payload too large to map is not looked into.
  std::optional<Machine> mainMachine;
  LauncherTexts packed = texts;
  if (auto mapped = MappedFile::open(payloadFile)) {
    if (auto payload = inspectPayload(mapped->bytes())) {
      mainMachine = payloadMainMachine(*payload);
      // A payload of --portable: the launcher fills its interpreter fields.
      packed.runMode.portable = std::any_of(
          payload->index.entries.begin(), payload->index.entries.end(),
          [](const PayloadEntry& entry) { return entry.name == kInterpreterTableName; });
      for (const Error& problem : extractionProblems(payload->index.entries)) {
        warn(makeError(payloadFile, problem.reason));
      }
      for (const PayloadEntry& entry : payload->index.entries) {
        if (auto problem = entryNameProblem(texts.runMode, entry.name)) {
          warn(makeError(payloadFile, "entry '" + escapeText(entry.name) + "': " + *problem));
        }
      }
    }
  }
  const Machine chosen =
      machine ? *machine : given ? given->image.machine : mainMachine.value_or(hostMachine());
  if (mainMachine && *mainMachine != chosen) {
    return makeError(payloadFile, "main executable is an ELF file for " +
                                      elfMachineName(elfMachineOf(*mainMachine)) + ", not " +
                                      std::string(machineName(chosen)) +
                                      "; the one file will fail to start it");
  }
  if (!given) {
    auto loaded = loadLauncherImage(std::nullopt, chosen);
    if (!loaded) return loaded.error();
    given.emplace(std::move(*loaded));
  }
  return writeOneFile(given->image, packed, output,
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

// What a one file says about itself: the main it runs and the texts and
// build id in its record. A payload file has a main (its first entry) and
// nothing else.
struct OneFileFacts {
  std::optional<std::string> main;
  std::optional<LayoutRecord> record;
};

OneFileFacts oneFileFactsOf(std::span<const uint8_t> file, const InspectedPayload& payload) {
  OneFileFacts facts;
  if (!payload.index.entries.empty()) facts.main = payload.index.entries.front().name;
  if (payload.inLauncher) facts.record = readLayoutRecord(file);
  return facts;
}

BuildId buildIdIn(const LayoutRecord& record) {
  BuildId id;
  std::memcpy(id.data(), record.buildId, id.size());
  return id;
}

// For people: shown for a one file only, so that the listing of a payload
// file stays that of its entries.
std::string oneFileLines(const OneFileFacts& facts) {
  if (!facts.record) return {};
  const LayoutRecord& record = *facts.record;
  std::string out;
  if (facts.main) out += "main " + escapeText(*facts.main) + "\n";
  out += "build id " + hexOf(buildIdIn(record)) + "\n";
  out += "company " + escapeText(recordText(record.company)) + "\n";
  out += "product " + escapeText(recordText(record.product)) + "\n";
  out += "version " + escapeText(recordText(record.version)) + "\n";
  out += envSettingLines(decodeEnvSettings(record.environment));
  out += appArgumentLines(decodeAppArguments(record.environment));
  return out;
}

// For scripts: always there, null where a payload file has no such thing.
std::string oneFileJsonMembers(const OneFileFacts& facts) {
  const LayoutRecord* record = facts.record ? &*facts.record : nullptr;
  const auto member = [](std::string& out, const char* name, const std::string& value) {
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
    out += ",\n";
  };
  const auto text = [&](const char* field) {
    return record != nullptr ? jsonString(field) : std::string("null");
  };
  std::string out;
  member(out, "main", facts.main ? jsonString(*facts.main) : std::string("null"));
  member(out, "build_id", record != nullptr ? jsonString(hexOf(buildIdIn(*record))) : "null");
  member(out, "company", text(record != nullptr ? recordText(record->company) : nullptr));
  member(out, "product", text(record != nullptr ? recordText(record->product) : nullptr));
  member(out, "version", text(record != nullptr ? recordText(record->version) : nullptr));
  member(out, "env",
         record != nullptr ? envSettingsJson(decodeEnvSettings(record->environment)) : "null");
  member(out, "args",
         record != nullptr ? appArgumentsJson(decodeAppArguments(record->environment)) : "null");
  return out;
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
  if (mode && mode->runDirTemplate == kDefaultRunDirectoryTemplate && !mode->forwardSignals &&
      !mode->exec && !mode->gracePeriod) {
    mode.reset();
  }
  // A one file is for the machine of its own header, a payload file for
  // its main's.
  const Machine machine =
      (payload->inLauncher ? machineOfElfHeader(mapped->bytes())
                           : payloadMainMachine(*payload))
          .value_or(hostMachine());
  const OneFileFacts facts = oneFileFactsOf(mapped->bytes(), *payload);
  auto signature = sign::embeddedSignatureOf(mapped->bytes());
  if (!signature) return makeError(file, signature.error().reason);
  const TreeRequirements requirements = requirementsOfPayload(
      payload->bytes, payload->index.entries,
      facts.record ? libraryPathOf(decodeEnvSettings(facts.record->environment))
                   : std::vector<std::string>(),
      machine);
  if (format == ListFormat::Text) {
    std::string text = formatListing(payload->index, payload->compression);
    text += oneFileLines(facts);
    if (*signature) {
      text += "signed by key " + sign::keyIdHex((*signature)->id) + ", trusted comment " +
              escapeText((*signature)->trustedComment) + "\n";
    }
    if (mode) text += runModeLines(*mode);
    return text + requirementLines(requirements);
  }
  std::string json = formatListingJson(payload->index, payload->compression);
  // The members go in before "payload_bytes", so that the listing's own
  // members keep their order.
  const size_t at = json.rfind("  \"payload_bytes\"");
  if (at != std::string::npos) {
    std::string signatureJson = "null";
    if (*signature) {
      signatureJson = "{\"key_id\": " + jsonString(sign::keyIdHex((*signature)->id)) +
                      ", \"trusted_comment\": " + jsonString((*signature)->trustedComment) + "}";
    }
    json.insert(at, oneFileJsonMembers(facts) + (mode ? runModeJsonMembers(*mode) : "") +
                        "  \"signature\": " + signatureJson + ",\n");
  }
  // Where the one file runs goes last, inside the listing's closing brace.
  constexpr std::string_view kClosing = "\n}\n";
  if (json.ends_with(kClosing)) {
    json.insert(json.size() - kClosing.size(),
                ",\n  \"portable\": " + std::string(requirements.portable ? "true" : "false") +
                    ",\n  \"collected_libraries\": " + collectedLibrariesJson(requirements) +
                    ",\n  \"requires\": " + requirementsJson(requirements));
  }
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
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  // A signed one file's id is that of its bytes before the signature
  // block; bytes after the one file that are no intact block are damage.
  auto located = sign::locateSignatureBlock(mapped->bytes());
  if (!located) return makeError(file, located.error().reason);
  // The build id covers every byte of a one file, so it goes first: damage
  // anywhere shows as damage, not as whatever the changed bytes now say.
  if (auto s = checkBuildId(*mapped, located->signedSize); !s) {
    return makeError(file, s.error().reason);
  }
  auto inspected = inspectPayload(mapped->bytes());
  if (!inspected) return makeError(file, inspected.error().reason);
  const InspectedPayload& payload = *inspected;
  const std::vector<Error> problems = extractionProblems(payload.index.entries);
  if (!problems.empty()) {
    std::string reason = problems.front().reason;
    if (problems.size() > 1) {
      reason += " (and " + std::to_string(problems.size() - 1) + " more unsafe names)";
    }
    return makeError(file, reason);
  }
  const size_t entries = payload.index.entries.size();
  const uint64_t payloadBytes = payload.index.length + kLengthFieldBytes;
  std::string line =
      file + ": ok: " + (payload.inLauncher ? "launcher with a well-formed " : "well-formed ") +
      (payload.compression ? "compressed payload of " : "payload of ") + std::to_string(entries) +
      (entries == 1 ? " entry, " : " entries, ") + std::to_string(payloadBytes) + " bytes";
  if (const auto& c = payload.compression) {
    // Decoding checked the frame's checksum, the sizes and the length
    // field before the payload was indexed.
    line += " in " + std::to_string(c->compressedSize) + " (zstd" +
            (c->level != 0 ? " level " + std::to_string(c->level) : std::string()) + ", ratio " +
            compressionRatio(payloadBytes, c->compressedSize) + ", checksum ok)";
  }
  return line;
}

}  // namespace morvex::pack
