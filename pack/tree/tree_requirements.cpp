/*
 * Works out what a packed tree needs from the system it runs on. A RequirementsCollector is fed
 * every entry's name through holds and each ELF file's needs through elfFile, along with the
 * main's #! line, the collected-library manifest, the carried C library and the interpreter table.
 * finish then resolves each needed library against the held names and paths and keeps the highest
 * glibc version. For a portable tree it also drops glibc and the carried loader.
 * requirementsOfTree feeds the collector from files on disk or from copies the packer made,
 * warning as it goes; requirementsOfPayload feeds it from a built payload's index. The remaining
 * functions render a TreeRequirements as notes, escaped lines or JSON.
 */
#include "pack/tree/tree_requirements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "pack/elf/elf_format.h"
#include "pack/elf/elf_section.h"
#include "pack/io/path_split.h"
#include "pack/libraries/library_collection.h"
#include "pack/libraries/library_exclusions.h"
#include "pack/elf/abi_tag.h"
#include "pack/io/file_util.h"
#include "pack/libraries/portable_runtime.h"
#include "pack/text/text_format.h"
#include "payload/format.h"

namespace morvex::pack {

namespace {

// The part of a needed name after its last '/'. The tree holds a library
// when it holds a file or link of that name anywhere: a library that an
// $ORIGIN run path reaches inside the tree is such a file, and one loaded
// by its full path (a Python extension, a plugin) is already known to the
// loader by that name when another file needs it.
std::string_view lastPart(std::string_view name) { return splitAtLastSlash(name).last; }

// Keeps first-seen order and drops duplicates by a linear search.
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// quote is applied to each name, so the same routine serves plain text (plain) and JSON arrays
// (jsonString).
std::string joined(const std::vector<std::string>& names, std::string_view separator,
                   std::string (*quote)(std::string_view)) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += quote(names[i]);
  }
  return out;
}

std::string plain(std::string_view text) { return std::string(text); }

// Where in the tree a carried C library sits; its bytes supply the kernel floor.
const std::string& carriedCLibraryName() {
  static const std::string name = std::string(kCollectedLibraryDirectory) + "/libc.so.6";
  return name;
}

// The requirements of one file of the tree, when it is an ELF file;
// nothing for a file that is not one or cannot be opened.
std::optional<Expected<ElfNeeds>> readTreeFile(const std::string& path, Machine machine) {
  // O_NOFOLLOW skips links, and O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<Expected<ElfNeeds>> needs;
  struct stat st {};
  // Only a regular file at least elf::kMagicBytes long is read. Anything else, or a file without
  // the ELF magic, yields nothing, while a failed read of the head yields an error that elfFile
  // records as unreadable.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= elf::kMagicBytes) {
    FileElfSource source(fd, static_cast<uint64_t>(st.st_size));
    auto head = source.read(0, elf::kMagicBytes);
    if (!head) {
      needs.emplace(head.error());
    } else if (looksLikeElf(*head)) {
      needs.emplace(readElfNeeds(source, machine));
    }
  }
  ::close(fd);
  return needs;
}

// The bytes read for a #! line.
constexpr size_t kFirstLineBytes = 256;

// Reads up to kFirstLineBytes. A file that can't be opened or read gives an empty vector, which
// mainStart ignores.
std::vector<uint8_t> firstLineOf(const std::string& path) {
  std::vector<uint8_t> bytes(kFirstLineBytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), 0);
  if (fd >= 0) ::close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

}  // namespace

bool isCRuntimeLibrary(std::string_view name) {
  return defaultExclusionOf(name) == ExclusionKind::kCRuntime;
}

// Records the last part, for needed names with a '/', and the full path, for run path lookups in
// reachable.
void RequirementsCollector::holds(std::string_view name) {
  heldNames_.emplace(lastPart(name));
  heldPaths_.emplace(name);
}

namespace {

// `path` with "." and ".." taken out; nothing when ".." leaves the root.
std::optional<std::string> normalInTree(std::string_view path) {
  // Empty parts and "." are skipped and ".." pops the last part. For example, "lib/./x/../libz.so"
  // becomes "lib/libz.so" and "../a" gives nothing. A leading '/' is dropped as an empty part.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = std::min(path.find('/'), path.size());
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(std::min(slash + 1, path.size()));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

// A needed name with '/' counts as held when any entry has its last part. Otherwise the
// directories tried are the $ORIGIN or ${ORIGIN} entries of RUNPATH (or of RPATH when there is no
// RUNPATH), taken from the file's own directory, then libraryPath_. Other run path entries are
// ignored, and the library is reachable only when a normalised candidate is a held path.
bool RequirementsCollector::reachable(const ReadFile& file, const std::string& library) const {
  if (library.find('/') != std::string::npos) return heldNames_.contains(lastPart(library));
  const std::string origin(splitAtLastSlash(file.name).parent);
  std::vector<std::string> directories;
  const std::optional<std::string>& runPath = file.needs.runpath ? file.needs.runpath : file.needs.rpath;
  std::string_view rest = runPath ? std::string_view(*runPath) : std::string_view();
  while (!rest.empty()) {
    const size_t colon = std::min(rest.find(':'), rest.size());
    std::string_view entry = rest.substr(0, colon);
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    // For "bin/app" with RUNPATH "$ORIGIN/../lib", origin is "bin" and the directory is
    // "bin/../lib". With "libz.so.1" as the library, normalInTree then gives "lib/libz.so.1".
    for (const std::string_view token : {"$ORIGIN", "${ORIGIN}"}) {
      if (entry.starts_with(token) && (entry.size() == token.size() || entry[token.size()] == '/')) {
        directories.push_back(origin + "/" + std::string(entry.substr(token.size())));
      }
    }
  }
  directories.insert(directories.end(), libraryPath_.begin(), libraryPath_.end());
  for (const std::string& directory : directories) {
    if (auto path = normalInTree(directory + "/" + library); path && heldPaths_.contains(*path)) {
      return true;
    }
  }
  return false;
}

// Keeps only the entries of a colon-separated list that begin with {RUN_DIR} followed by the end
// or '/', normalised into tree paths. For example, "{RUN_DIR}/lib:/usr/lib" gives "lib", and an
// entry that climbs out with ".." is dropped.
std::vector<std::string> runDirectoryLibraryPath(std::string_view value) {
  std::vector<std::string> out;
  constexpr std::string_view kRunDir = "{RUN_DIR}";
  while (true) {
    const size_t colon = std::min(value.find(':'), value.size());
    const std::string_view entry = value.substr(0, colon);
    if (entry.starts_with(kRunDir) &&
        (entry.size() == kRunDir.size() || entry[kRunDir.size()] == '/')) {
      if (auto path = normalInTree(entry.substr(kRunDir.size()))) out.push_back(*path);
    }
    // Ends after the last entry, so an empty value or a trailing colon is handled as one empty
    // entry, which matches nothing.
    if (colon == value.size()) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

// Each ELF file lands in exactly one list: unreadable, foreign machine or read. Only files that
// were read add interpreters and take part in finish.
void RequirementsCollector::elfFile(const std::string& name, const Expected<ElfNeeds>& needs) {
  if (!needs) {
    unreadable_.push_back({name, needs.error().reason});
  } else if (needs->foreignMachine) {
    foreign_.push_back({name, *needs->foreignMachine});
  } else {
    if (needs->interpreter) addOnce(interpreters_, *needs->interpreter);
    files_.push_back({name, *needs});
  }
}

// The interpreter is the first word after "#!" and any blanks, ended by a blank, CR or LF;
// "#!/usr/bin/env python3" adds "/usr/bin/env".
void RequirementsCollector::mainStart(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with("#!")) return;
  text.remove_prefix(2);
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  const std::string_view path = text.substr(0, std::min(text.find_first_of(" \t\r\n"), text.size()));
  if (!path.empty()) addOnce(interpreters_, std::string(path));
}

namespace {

// A manifest field as it was before its escapes.
std::string unescapedField(std::string_view field) {
  // Reverses \t and \n. Any other escaped byte, a backslash included, stands for itself, and a
  // lone trailing backslash is kept.
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char next = field[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

}  // namespace

// Each line holds name, from and neededBy separated by tabs. A line with fewer than two tabs is
// skipped, and any further tabs stay in neededBy.
void RequirementsCollector::collectedManifest(std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    CollectedLibrary library;
    library.name = unescapedField(line.substr(0, first));
    library.from = unescapedField(line.substr(first + 1, second - first - 1));
    library.neededBy = unescapedField(line.substr(second + 1));
    collected_.push_back(std::move(library));
  }
}

void RequirementsCollector::carriedCLibrary(std::span<const uint8_t> bytes) {
  // Keeps the last floor found; a C library without one leaves the earlier value in place.
  if (auto floor = kernelFloorOf(bytes)) kernelFloor_ = *floor;
}

void RequirementsCollector::interpreterTable(std::span<const uint8_t> bytes) {
  // portable_ only ever turns on; a table that doesn't read leaves it as it was.
  if (readInterpreterTable(bytes)) portable_ = true;
}

TreeRequirements RequirementsCollector::finish() const {
  TreeRequirements out;
  out.machine = machine_;
  out.foreignFiles = foreign_;
  out.unreadableFiles = unreadable_;
  out.interpreters = interpreters_;
  out.collectedLibraries = collected_;
  // highest points into files_, which finish never changes, so the pointer stays valid.
  // glibcNeededBy names the file with the strictly highest version, the first one on a tie. When
  // no file states a version, it falls back to the first file naming a C runtime library, whether
  // or not the tree holds that library.
  const GlibcVersion* highest = nullptr;
  const std::string* firstNamingGlibc = nullptr;
  for (const ReadFile& file : files_) {
    if (file.needs.glibc && (highest == nullptr || *highest < *file.needs.glibc)) {
      highest = &*file.needs.glibc;
      out.glibcNeededBy = file.name;
    }
    for (const std::string& library : file.needs.libraries) {
      const bool runtime = isCRuntimeLibrary(library);
      if (runtime && firstNamingGlibc == nullptr) firstNamingGlibc = &file.name;
      // A library the tree itself provides is neither a system need nor a C runtime need.
      if (reachable(file, library)) continue;
      addOnce(runtime ? out.cRuntimeLibraries : out.systemLibraries, library);
    }
  }
  if (highest != nullptr) {
    out.glibc = highest->text;
  } else if (firstNamingGlibc != nullptr) {
    out.glibcNeededBy = *firstNamingGlibc;
  }
  if (portable_) {
    // The tree's glibc is the one it carries.
    out.portable = true;
    out.kernelFloor = kernelFloor_;
    out.glibc.reset();
    out.glibcNeededBy.reset();
    out.cRuntimeLibraries.clear();
    // Its executables start through the carried loader, not the system's.
    std::erase_if(out.interpreters, [](const std::string& interpreter) {
      return lastPart(interpreter) == kCarriedLoaderName;
    });
  }
  return out;
}

// items[0] is taken as the main. Every item, links included, is recorded as held before anything
// else, so that links to libraries count. With mainWarned, the main's unreadable or
// foreign-machine warning is not repeated, though the main is still recorded.
TreeRequirements requirementsOfTree(const std::vector<PackItem>& items, bool mainWarned,
                                    const std::function<void(const Error&)>& warn,
                                    const std::vector<std::string>& libraryPath, Machine machine) {
  RequirementsCollector collector(machine);
  collector.libraryPath(libraryPath);
  for (size_t i = 0; i < items.size(); ++i) {
    const PackItem& item = items[i];
    collector.holds(item.name);
    // Too small at scan time to hold the magic: not worth an open.
    if (item.isLink() || item.size < elf::kMagicBytes) continue;
    std::optional<Expected<ElfNeeds>> needs;
    if (item.contents) {
      // A copy the packer made: an edited ELF file, the manifest or the
      // table of interpreter fields.
      if (item.name == kInterpreterTableName) collector.interpreterTable(*item.contents);
      if (!looksLikeElf(*item.contents)) continue;
      MemoryElfSource source(*item.contents);
      needs.emplace(readElfNeeds(source, machine));
    } else {
      // Reached only when the main has no packer-made copy and isn't too small; a #! script gives
      // its interpreter here even though readTreeFile then finds no ELF file.
      if (i == 0) collector.mainStart(firstLineOf(item.sourcePath));
      needs = readTreeFile(item.sourcePath, machine);
    }
    if (!needs) continue;
    // The carried C library is read whole for its kernel floor, from the copy when there is one
    // and otherwise mapped from disk. A failed map just leaves the floor unknown.
    if (item.name == carriedCLibraryName()) {
      if (item.contents) {
        collector.carriedCLibrary(*item.contents);
      } else if (auto mapped = MappedFile::open(item.sourcePath)) {
        collector.carriedCLibrary(mapped->bytes());
      }
    }
    collector.elfFile(item.name, *needs);
    if (i == 0 && mainWarned) continue;
    if (!*needs) {
      warn(makeError(item.sourcePath, unreadableFileReason({item.name, needs->error().reason})));
    } else if ((*needs)->foreignMachine) {
      warn(makeError(item.sourcePath,
                     foreignFileReason({item.name, *(*needs)->foreignMachine}, machine)));
    }
  }
  return collector.finish();
}

// The first entry is the main. Unlike requirementsOfTree, this also reads the collected-library
// manifest, and it gives no warnings: unreadable and foreign files appear only in the result.
TreeRequirements requirementsOfPayload(std::span<const uint8_t> payload,
                                       const std::vector<PayloadEntry>& entries,
                                       const std::vector<std::string>& libraryPath,
                                       Machine machine) {
  RequirementsCollector collector(machine);
  collector.libraryPath(libraryPath);
  for (const PayloadEntry& entry : entries) {
    collector.holds(entry.name);
    if (entry.isLink()) continue;
    // The index bounds every entry's contents by the payload.
    const auto contents =
        payload.subspan(static_cast<size_t>(entry.contentOffset), static_cast<size_t>(entry.size));
    if (&entry == &entries.front()) {
      collector.mainStart(contents.first(std::min<size_t>(contents.size(), kFirstLineBytes)));
    }
    if (entry.name == std::string(kCollectedLibraryDirectory) + "/" + std::string(kCollectedManifestName)) {
      collector.collectedManifest(
          std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
    }
    if (entry.name == kInterpreterTableName) collector.interpreterTable(contents);
    if (entry.name == carriedCLibraryName()) collector.carriedCLibrary(contents);
    if (!looksLikeElf(contents)) continue;
    MemoryElfSource source(contents);
    collector.elfFile(entry.name, readElfNeeds(source, machine));
  }
  return collector.finish();
}

std::string foreignFileReason(const ForeignElfFile& file, Machine machine) {
  return "ELF file for " + file.machine + ", not " + std::string(machineName(machine)) +
         "; it cannot be loaded where the one file runs";
}

std::string unreadableFileReason(const UnreadableElfFile& file) {
  return "unreadable ELF file (" + file.reason + "); what it needs from the system is not known";
}

// Gives one runs-on line, chosen in this order: portable (with the kernel floor when known), a
// glibc version, glibc without a version, any C library. For example, glibc "2.34" needed by
// "bin/app" gives "runs on <machine> Linux with glibc 2.34 or newer (needed by bin/app)". finish
// sets glibc only together with glibcNeededBy.
std::vector<std::string> requirementNotes(const TreeRequirements& requirements) {
  std::vector<std::string> notes;
  const std::string runsOn = "runs on " + std::string(machineName(requirements.machine)) + " Linux";
  if (requirements.portable) {
    notes.push_back(runsOn + (requirements.kernelFloor ? " " + *requirements.kernelFloor + " or newer" : "") +
                    ", with any C library or none");
  } else if (requirements.glibc) {
    notes.push_back(runsOn + " with glibc " + *requirements.glibc +
                    " or newer (needed by " + *requirements.glibcNeededBy + ")");
  } else if (requirements.glibcNeededBy) {
    notes.push_back(runsOn + " with glibc (needed by " + *requirements.glibcNeededBy + ")");
  } else {
    notes.push_back(runsOn + " with any C library");
  }
  if (!requirements.systemLibraries.empty()) {
    notes.push_back("needs from the system: " + joined(requirements.systemLibraries, ", ", plain));
  }
  return notes;
}

// Notes, names and reasons are escaped, so a newline in a file name can't split a line.
std::string requirementLines(const TreeRequirements& requirements) {
  std::string out;
  for (const std::string& note : requirementNotes(requirements)) out += escapeText(note) + "\n";
  for (const ForeignElfFile& file : requirements.foreignFiles) {
    out += "foreign machine: " + escapeText(file.name) + " is for " + file.machine + ", not " +
           std::string(machineName(requirements.machine)) + "\n";
  }
  for (const UnreadableElfFile& file : requirements.unreadableFiles) {
    out += "unreadable ELF file: " + escapeText(file.name) + ": " + escapeText(file.reason) + "\n";
  }
  for (const CollectedLibrary& library : requirements.collectedLibraries) {
    out += "collected library: " + escapeText(library.name) + " from " + escapeText(library.from) +
           " (needed by " + escapeText(library.neededBy) + ")\n";
  }
  return out;
}

// Each collected library becomes an object with name, from and needed_by; with none, the result is
// "[]".
std::string collectedLibrariesJson(const TreeRequirements& requirements) {
  std::string out = "[";
  for (size_t i = 0; i < requirements.collectedLibraries.size(); ++i) {
    const CollectedLibrary& library = requirements.collectedLibraries[i];
    out += (i == 0 ? "" : ", ") + std::string("{\"name\": ") + jsonString(library.name) +
           ", \"from\": " + jsonString(library.from) +
           ", \"needed_by\": " + jsonString(library.neededBy) + "}";
  }
  return out + "]";
}

// orNull writes a missing value as JSON null. Every key is always present, with an empty array
// when its list is empty.
std::string requirementsJson(const TreeRequirements& requirements) {
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? jsonString(*text) : std::string("null");
  };
  std::string out =
      "{\"machine\": " + jsonString(machineName(requirements.machine)) +
      ", \"glibc\": " + orNull(requirements.glibc) +
      ", \"glibc_needed_by\": " + orNull(requirements.glibcNeededBy) + ", \"system_libraries\": [" +
      joined(requirements.systemLibraries, ", ", jsonString) + "], \"c_runtime_libraries\": [" +
      joined(requirements.cRuntimeLibraries, ", ", jsonString) + "], \"foreign_machine_files\": [";
  for (size_t i = 0; i < requirements.foreignFiles.size(); ++i) {
    const ForeignElfFile& file = requirements.foreignFiles[i];
    out += (i == 0 ? "" : ", ") + std::string("{\"name\": ") + jsonString(file.name) +
           ", \"machine\": " + jsonString(file.machine) + "}";
  }
  out += "], \"interpreters\": [" + joined(requirements.interpreters, ", ", jsonString);
  out += "], \"unreadable_files\": [";
  for (size_t i = 0; i < requirements.unreadableFiles.size(); ++i) {
    const UnreadableElfFile& file = requirements.unreadableFiles[i];
    out += (i == 0 ? "" : ", ") + std::string("{\"name\": ") + jsonString(file.name) +
           ", \"reason\": " + jsonString(file.reason) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace morvex::pack
