/*
 * Adds to a scanned tree the libraries its ELF files need from this system and points the tree's
 * files at them. collectLibraries refuses a tree that already holds the collection directory,
 * checks the tree's C library under --portable, and asks planLibraries what to collect, passing
 * its warnings and missing libraries to warn and fail. It then replaces the contents of the tree
 * files that need a run path or an interpreter field with edited copies made by editedCopy.
 * Finally it appends the collected libraries, the manifest and, if any interpreter fields were
 * made, the interpreter table to the end of `items`.
 */
#include "pack/libraries/library_collection.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "pack/elf/elf_editor.h"
#include "pack/elf/elf_needs.h"
#include "pack/io/file_util.h"
#include "pack/libraries/portable_runtime.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// The edited copy of the file at `path`: with the run path `runPathOf`
// gives (for a file of the tree, the run path it had stays after the new
// entries), when given, and with an interpreter field when asked for.
struct EditedCopy {
  // Shared and const so a PackItem's contents can hold the buffer without copying it again.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  // Where editElf placed the interpreter field in `bytes`, if it made one.
  std::optional<uint64_t> interpreterOffset;
};

// Maps the file, reads its ELF needs for `machine`, and hands the wanted edits to editElf; an
// empty `runPathOf` means no run path is set.
Expected<EditedCopy> editedCopy(const std::string& path, Machine machine,
                                const std::function<std::string(const ElfNeeds&)>& runPathOf,
                                bool interpreterField = false) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return mapped.error();
  MemoryElfSource source(mapped->bytes());
  auto needs = readElfNeeds(source, machine);
  if (!needs) {
    // The wording follows the request: a call with no run path function can only have been asking
    // for an interpreter field.
    return makeError(path, std::string(runPathOf ? "cannot be given a run path: "
                                                 : "cannot be given a program interpreter: ") +
                               needs.error().reason);
  }
  ElfEdit edit;
  if (runPathOf) edit.runPath = runPathOf(*needs);
  // A file that names no interpreter gets no field, even when one was asked for.
  if (interpreterField && needs->interpreter) {
    // Until the launcher fills it, the field names the interpreter the
    // file had.
    edit.interpreter = *needs->interpreter;
    edit.interpreterCapacity = kInterpreterFieldSize;
  }
  auto edited = editElf(mapped->bytes(), edit);
  if (!edited) return makeError(path, edited.error().reason);
  return EditedCopy{std::make_shared<const std::vector<uint8_t>>(std::move(edited->bytes)),
                    edited->interpreterOffset};
}

// A field of the manifest: a backslash, a tab and a newline escaped, so any
// name the tree may hold stays one field of one line.
std::string manifestField(std::string_view text) {
  // The backslash is doubled too, so a name holding a backslash followed by "t" does not read back
  // as a tab.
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
  // Both the directory itself and anything under it are refused: with directory "D", items "D" and
  // "D/x" stop the build, while "Dx" does not.
  const std::string directory(kCollectedLibraryDirectory);
  for (const PackItem& item : items) {
    if (item.name == directory || item.name.starts_with(directory + "/")) {
      return makeError((std::filesystem::path(request.search.appDir) / directory).string(),
                       "the tree holds " + directory +
                           ", where --collect-libraries puts the libraries it collects");
    }
  }
  TreeCLibraryCheck cLibrary;
  if (request.portable) {
    auto checked = checkTreeCLibrary(items);
    if (!checked) return checked.error();
    cLibrary = std::move(*checked);
  }
  LibraryRequest search = request.search;
  // The C runtime is carried only when the check found glibc; without --portable, cLibrary is
  // never filled by the check.
  search.carryCRuntime = cLibrary.library == TreeCLibrary::kGlibc;
  auto plan = planLibraries(items, search);
  if (!plan) return plan.error();
  for (const Error& warning : plan->warnings) warn(warning);
  if (!plan->missing.empty()) {
    if (!request.allowMissing) {
      // Every missing library is reported once: all but the last through `fail`, and the last as
      // the returned error with the hint.
      for (size_t i = 0; i + 1 < plan->missing.size(); ++i) fail(makeError("", missingLine(plan->missing[i])));
      return makeError("", missingLine(plan->missing.back()) +
                               " (--allow-missing-libraries builds it anyway)");
    }
    for (const MissingLibrary& missing : plan->missing) {
      warn(makeError("", missingLine(missing) + "; the one file needs it from the system"));
    }
  }

  CollectionSummary summary;
  // The files that get an interpreter field, and those that get a run path.
  std::map<size_t, bool> edits;
  for (const InterpretedFile& file : cLibrary.files) edits[file.index] = true;
  // try_emplace keeps true for a file that needs both, so that file gets a run path and an
  // interpreter field in one edit.
  for (const auto& [index, directories] : plan->treeRunPaths) edits.try_emplace(index, false);
  const std::string loaderPath = directory + "/" + std::string(kCarriedLoaderName);
  // Every interpreter field is later aimed at the carried loader, so an executable that needs one
  // cannot be packed without it.
  if (!cLibrary.files.empty() &&
      std::none_of(plan->collected.begin(), plan->collected.end(),
                   [](const CollectedLibrary& l) { return l.name == kCarriedLoaderName; })) {
    return makeError(items[cLibrary.files.front().index].sourcePath,
                     "needs glibc's loader " + std::string(kCarriedLoaderName) +
                         ", which --portable found on this system through no library");
  }
  std::vector<InterpreterField> fields;
  for (const auto& [index, interpreterField] : edits) {
    PackItem& item = items[index];
    std::function<std::string(const ElfNeeds&)> runPathOf;
    if (auto directories = plan->treeRunPaths.find(index); directories != plan->treeRunPaths.end()) {
      // The reference to `item` stays valid because nothing is pushed onto `items` inside this
      // loop. The file's runpath is preferred; its rpath is used only when there is none.
      runPathOf = [&item, directories](const ElfNeeds& needs) {
        return runPathFor(item.name, directories->second, needs.runpath ? needs.runpath : needs.rpath);
      };
    }
    auto copy = editedCopy(item.sourcePath, request.search.system.machine, runPathOf, interpreterField);
    if (!copy) return copy.error();
    item.contents = std::move(copy->bytes);
    // The size follows the edited bytes, which can differ in length from the file on disk.
    item.size = item.contents->size();
    // Counts every edited file, including those that only gained an interpreter field.
    ++summary.editedTreeFiles;
    if (copy->interpreterOffset) {
      fields.push_back({item.name, *copy->interpreterOffset, static_cast<uint32_t>(kInterpreterFieldSize)});
    }
  }
  summary.interpreterFields = fields.size();
  std::string manifest;
  for (const CollectedLibrary& library : plan->collected) {
    PackItem item;
    item.name = directory + "/" + library.name;
    item.sourcePath = library.from;
    item.size = library.size;
    // The kernel opens a program's interpreter as it opens the program.
    if (!fields.empty() && library.name == kCarriedLoaderName) item.flags = kFlagExecutable;
    if (library.needsCollected) {
      // Everything it needs from the collection lies beside it.
      auto copy = editedCopy(library.from, request.search.system.machine,
                             [](const ElfNeeds&) { return std::string("$ORIGIN"); });
      if (!copy) return copy.error();
      item.contents = std::move(copy->bytes);
      item.size = item.contents->size();
    }
    // An edited library counts at its edited size.
    summary.bytes += item.size;
    manifest += manifestField(library.name) + "\t" + manifestField(library.from) + "\t" +
                manifestField(library.neededBy) + "\n";
    items.push_back(std::move(item));
  }
  // The manifest is written only when something was collected, so a collection with nothing in it
  // adds no file.
  if (!plan->collected.empty()) {
    PackItem item;
    item.name = directory + "/" + std::string(kCollectedManifestName);
    item.sourcePath = item.name;
    item.contents = std::make_shared<const std::vector<uint8_t>>(manifest.begin(), manifest.end());
    item.size = manifest.size();
    items.push_back(std::move(item));
  }
  if (!fields.empty()) {
    // The table pairs each field's item name and offset with the loader path, for the launcher to
    // fill.
    const std::vector<uint8_t> table = interpreterTable(loaderPath, fields);
    PackItem item;
    item.name = kInterpreterTableName;
    item.sourcePath = item.name;
    item.contents = std::make_shared<const std::vector<uint8_t>>(table);
    item.size = table.size();
    items.push_back(std::move(item));
  }
  // Moved out last, because the loop above still reads plan->collected.
  summary.collected = std::move(plan->collected);
  return summary;
}

std::string collectionNote(const CollectionSummary& summary) {
  const size_t count = summary.collected.size();
  char size[32];
  // Bytes shown in MiB to one decimal: 2202009 bytes gives "2.1 MiB".
  std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(summary.bytes) / (1024.0 * 1024.0));
  return "collected " + std::to_string(count) + (count == 1 ? " library (" : " libraries (") + size +
         ") from this system";
}

}  // namespace morvex::pack
