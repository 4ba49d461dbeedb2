/*
 * Works out what a packed tree needs from the system it runs on: the highest glibc version any ELF
 * file asks for, the needed libraries the tree does not hold itself, and the ELF files that are
 * for another machine or could not be read. Two entry points feed one RequirementsCollector.
 * requirementsOfTree opens each scanned file on disk, and requirementsOfPayload reads the entries
 * of a built payload in memory. Both call holds for every entry and elfFile for each ELF one, then
 * finish. finish must come last, because a library is dropped when any entry, anywhere in the
 * list, bears its last name. The result is then rendered as notes, text lines or JSON.
 */
#include "pack/tree_requirements.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>

#include "pack/diagnostics.h"
#include "pack/elf_section.h"
#include "pack/inspect.h"

namespace morvex::pack {

namespace {

// A file shorter than the ELF magic cannot be ELF, so it is neither opened nor parsed.
constexpr size_t kElfMagicBytes = 4;

// The part of a needed name after its last '/'. The tree holds a library
// when it holds a file or link of that name anywhere: a library that an
// $ORIGIN run path reaches inside the tree is such a file, and one loaded
// by its full path (a Python extension, a plugin) is already known to the
// loader by that name when another file needs it.
std::string_view lastPart(std::string_view name) {
  // "/usr/lib/x.so" gives "x.so"; a name with no slash comes back whole.
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The linear search keeps first-seen order, so the lists for a given tree are stable, and a
// library needed by several files appears once.
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// `quote` is applied to each name: plain for text, jsonString for JSON arrays; an empty list gives
// an empty string.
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

// The requirements of one file of the tree, when it is an ELF file;
// nothing for a file that is not one or cannot be opened.
std::optional<Expected<ElfNeeds>> readTreeFile(const std::string& path, Machine machine) {
  // With O_NOFOLLOW the open fails when the last component is a symbolic link, and the file then
  // counts as not ELF; O_NONBLOCK keeps a FIFO from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<Expected<ElfNeeds>> needs;
  struct stat st {};
  // The size comes from the open descriptor, not the scan, so a file that has shrunk below the
  // magic since the scan is skipped here too.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kElfMagicBytes) {
    FileElfSource source(fd, static_cast<uint64_t>(st.st_size));
    auto head = source.read(0, kElfMagicBytes);
    // A failed read of the magic is recorded as unreadable, while readable bytes that are not the
    // magic give nothing at all.
    if (!head) {
      needs.emplace(head.error());
    } else if (looksLikeElf(*head)) {
      needs.emplace(readElfNeeds(source, machine));
    }
  }
  ::close(fd);
  // Three outcomes: nullopt (not ELF or not openable), an error, or the file's needs.
  return needs;
}

}  // namespace

// Names are compared whole, so "/lib/libc.so.6" is not counted as one of these.
bool isCRuntimeLibrary(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "libc.so.6",    "libm.so.6",           "libpthread.so.0",      "libdl.so.2", "librt.so.1",
      "libutil.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Storing only the last part lets a needed "libfoo.so" match an entry "lib/sub/libfoo.so".
void RequirementsCollector::holds(std::string_view name) { heldNames_.emplace(lastPart(name)); }

// Each file lands in exactly one of the three lists, in call order.
void RequirementsCollector::elfFile(const std::string& name, const Expected<ElfNeeds>& needs) {
  if (!needs) {
    unreadable_.push_back({name, needs.error().reason});
  } else if (needs->foreignMachine) {
    foreign_.push_back({name, *needs->foreignMachine});
  } else {
    files_.push_back({name, *needs});
  }
}

TreeRequirements RequirementsCollector::finish() const {
  TreeRequirements out;
  out.machine = machine_;
  out.foreignFiles = foreign_;
  out.unreadableFiles = unreadable_;
  // Pointers into files_ stay valid because finish is const and files_ does not change during the
  // loop.
  const GlibcVersion* highest = nullptr;
  const std::string* firstNamingGlibc = nullptr;
  for (const ReadFile& file : files_) {
    // Only a strictly higher version moves the mark, so ties keep the earlier file. With A at
    // 2.17, B at 2.34 and C at 2.34, the result is glibc "2.34" needed by B.
    if (file.needs.glibc && (highest == nullptr || *highest < *file.needs.glibc)) {
      highest = &*file.needs.glibc;
      out.glibcNeededBy = file.name;
    }
    for (const std::string& library : file.needs.libraries) {
      const bool runtime = isCRuntimeLibrary(library);
      // This is set before the held check, so a file counts as naming the C runtime even when that
      // library is in the tree.
      if (runtime && firstNamingGlibc == nullptr) firstNamingGlibc = &file.name;
      if (heldNames_.contains(lastPart(library))) continue;
      // cRuntimeLibraries reaches only the JSON; requirementNotes lists only systemLibraries.
      addOnce(runtime ? out.cRuntimeLibraries : out.systemLibraries, library);
    }
  }
  if (highest != nullptr) {
    out.glibc = highest->text;
  } else if (firstNamingGlibc != nullptr) {
    out.glibcNeededBy = *firstNamingGlibc;
  }
  return out;
}

TreeRequirements requirementsOfTree(const std::vector<PackItem>& items, bool mainWarned,
                                    const std::function<void(const Error&)>& warn,
                                    Machine machine) {
  RequirementsCollector collector(machine);
  for (size_t i = 0; i < items.size(); ++i) {
    const PackItem& item = items[i];
    // This runs before the skips below, so links and small files still hold their names.
    collector.holds(item.name);
    // Too small at scan time to hold the magic: not worth an open.
    if (item.isLink() || item.size < kElfMagicBytes) continue;
    const auto needs = readTreeFile(item.sourcePath, machine);
    // Not ELF or not openable: no record and no warning.
    if (!needs) continue;
    collector.elfFile(item.name, *needs);
    // The main is first in the scan order; when the caller has already warned about it, it is
    // recorded but not warned about twice.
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

// This does the same collection from a built payload, but it issues no warnings: problems appear
// only in the result's lists.
TreeRequirements requirementsOfPayload(std::span<const uint8_t> payload,
                                       const std::vector<PayloadEntry>& entries,
                                       Machine machine) {
  RequirementsCollector collector(machine);
  for (const PayloadEntry& entry : entries) {
    collector.holds(entry.name);
    if (entry.isLink()) continue;
    // The index bounds every entry's contents by the payload.
    const auto contents =
        payload.subspan(static_cast<size_t>(entry.contentOffset), static_cast<size_t>(entry.size));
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

std::vector<std::string> requirementNotes(const TreeRequirements& requirements) {
  std::vector<std::string> notes;
  const std::string runsOn = "runs on " + std::string(machineName(requirements.machine)) + " Linux";
  if (requirements.glibc) {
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

// The notes come first, then one line per foreign file and one per unreadable file, with names and
// reasons passed through escapeText.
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
  return out;
}

// One JSON object: absent optionals become null, and the arrays keep the collector's order.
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
