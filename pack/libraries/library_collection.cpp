#include "pack/libraries/library_collection.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "pack/elf/elf_editor.h"
#include "pack/elf/elf_needs.h"
#include "pack/io/file_util.h"

namespace morvex::pack {

namespace {

// The edited copy of the file at `path` with `runPath`; for a file of the
// tree, the run path it had stays after the new entries.
Expected<std::shared_ptr<const std::vector<uint8_t>>> editedCopy(
    const std::string& path, Machine machine,
    const std::function<std::string(const ElfNeeds&)>& runPathOf) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return mapped.error();
  MemoryElfSource source(mapped->bytes());
  auto needs = readElfNeeds(source, machine);
  if (!needs) return makeError(path, "cannot be given a run path: " + needs.error().reason);
  auto edited = withRunPath(mapped->bytes(), runPathOf(*needs));
  if (!edited) return makeError(path, edited.error().reason);
  return std::make_shared<const std::vector<uint8_t>>(std::move(*edited));
}

// A field of the manifest: a backslash, a tab and a newline escaped, so any
// name the tree may hold stays one field of one line.
std::string manifestField(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string missingLine(const MissingLibrary& missing) {
  return "cannot find " + missing.name + ", needed by " + missing.neededBy;
}

}  // namespace

Expected<CollectionSummary> collectLibraries(std::vector<PackItem>& items,
                                             const CollectionRequest& request,
                                             const std::function<void(const Error&)>& warn,
                                             const std::function<void(const Error&)>& fail) {
  const std::string directory(kCollectedLibraryDirectory);
  for (const PackItem& item : items) {
    if (item.name == directory || item.name.starts_with(directory + "/")) {
      return makeError((std::filesystem::path(request.search.appDir) / directory).string(),
                       "the tree holds " + directory +
                           ", where --collect-libraries puts the libraries it collects");
    }
  }
  auto plan = planLibraries(items, request.search);
  if (!plan) return plan.error();
  for (const Error& warning : plan->warnings) warn(warning);
  if (!plan->missing.empty()) {
    if (!request.allowMissing) {
      for (size_t i = 0; i + 1 < plan->missing.size(); ++i) fail(makeError("", missingLine(plan->missing[i])));
      return makeError("", missingLine(plan->missing.back()) +
                               " (--allow-missing-libraries builds it anyway)");
    }
    for (const MissingLibrary& missing : plan->missing) {
      warn(makeError("", missingLine(missing) + "; the one file needs it from the system"));
    }
  }

  CollectionSummary summary;
  for (const auto& [index, directories] : plan->treeRunPaths) {
    PackItem& item = items[index];
    auto copy = editedCopy(item.sourcePath, request.search.system.machine, [&](const ElfNeeds& needs) {
      return runPathFor(item.name, directories, needs.runpath ? needs.runpath : needs.rpath);
    });
    if (!copy) return copy.error();
    item.contents = std::move(*copy);
    item.size = item.contents->size();
    ++summary.editedTreeFiles;
  }
  std::string manifest;
  for (const CollectedLibrary& library : plan->collected) {
    PackItem item;
    item.name = directory + "/" + library.name;
    item.sourcePath = library.from;
    item.size = library.size;
    if (library.needsCollected) {
      // Everything it needs from the collection lies beside it.
      auto copy = editedCopy(library.from, request.search.system.machine,
                             [](const ElfNeeds&) { return std::string("$ORIGIN"); });
      if (!copy) return copy.error();
      item.contents = std::move(*copy);
      item.size = item.contents->size();
    }
    summary.bytes += item.size;
    manifest += manifestField(library.name) + "\t" + manifestField(library.from) + "\t" +
                manifestField(library.neededBy) + "\n";
    items.push_back(std::move(item));
  }
  if (!plan->collected.empty()) {
    PackItem item;
    item.name = directory + "/" + std::string(kCollectedManifestName);
    item.sourcePath = item.name;
    item.contents = std::make_shared<const std::vector<uint8_t>>(manifest.begin(), manifest.end());
    item.size = manifest.size();
    items.push_back(std::move(item));
  }
  summary.collected = std::move(plan->collected);
  return summary;
}

std::string collectionNote(const CollectionSummary& summary) {
  const size_t count = summary.collected.size();
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(summary.bytes) / (1024.0 * 1024.0));
  return "collected " + std::to_string(count) + (count == 1 ? " library (" : " libraries (") + size +
         ") from this system";
}

}  // namespace morvex::pack
