// Where a one file runs: what the ELF files of its tree, taken together, ask
// of the machine and the system. `build` reads them from the tree, `list`
// from a payload, and both say it in the same words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pack/elf/elf_needs.h"
#include "pack/elf/machine.h"
#include "pack/io/result.h"
#include "pack/libraries/library_search.h"
#include "pack/payload/pack_item.h"
#include "pack/payload/payload_reader.h"

namespace morvex::pack {

struct ForeignElfFile {
  std::string name;     // the entry's name in the tree
  std::string machine;  // "AArch64"
};

struct UnreadableElfFile {
  std::string name;
  std::string reason;  // what is damaged
};

struct TreeRequirements {
  // The machine the one file runs on, which every file is judged against.
  Machine machine = Machine::kX86_64;
  // The highest GLIBC_x.y any file needs ("2.34"), and the first file in
  // payload order that needs it. A tree whose files name glibc's libraries
  // but no version has only the file; a tree that names neither (a static
  // program, a script) runs with any C library.
  std::optional<std::string> glibc;
  std::optional<std::string> glibcNeededBy;
  // DT_NEEDED names the tree does not hold, each once, in the order first
  // needed: the system's own C runtime apart from the rest.
  std::vector<std::string> systemLibraries;
  std::vector<std::string> cRuntimeLibraries;
  std::vector<ForeignElfFile> foreignFiles;
  std::vector<UnreadableElfFile> unreadableFiles;
  // The program interpreters of the executables, and of a #! main, each
  // once, in payload order.
  std::vector<std::string> interpreters;
  // What --collect-libraries carried in (only `name`, `from` and
  // `neededBy` are known to `list`), and their bytes.
  std::vector<CollectedLibrary> collectedLibraries;
  uint64_t collectedBytes = 0;
  // --portable: the tree carries glibc and starts its executables through
  // the carried loader, so it needs no C library of the system; and the
  // oldest kernel that C library runs on ("3.2"), from its ABI note.
  bool portable = false;
  std::optional<std::string> kernelFloor;
};

// The libraries of the C runtime itself, glibc's own family, found on every
// system that runs a Linux program built against glibc (see
// libraries/library_exclusions.h; the loader's name is the machine's).
bool isCRuntimeLibrary(std::string_view name);

// Gathers a tree's entries, in payload order, into its requirements.
class RequirementsCollector {
 public:
  explicit RequirementsCollector(Machine machine = Machine::kX86_64) : machine_(machine) {}
  // Every entry, file or link, by its name in the tree.
  void holds(std::string_view name);
  // What reading an ELF file of the tree gave.
  void elfFile(const std::string& name, const Expected<ElfNeeds>& needs);
  // The first bytes of the main, when it is not an ELF file.
  void mainStart(std::span<const uint8_t> bytes);
  // The contents of the collected libraries' manifest.
  void collectedManifest(std::string_view text);
  // The contents of the carried C library (libc.so.6 in the library
  // directory), and of the table of interpreter fields.
  void carriedCLibrary(std::span<const uint8_t> bytes);
  void interpreterTable(std::span<const uint8_t> bytes);
  // The directories of the tree that an LD_LIBRARY_PATH the one file sets
  // itself (--env) names, relative to the run directory.
  void libraryPath(std::vector<std::string> directories) { libraryPath_ = std::move(directories); }
  TreeRequirements finish() const;

 private:
  struct ReadFile {
    std::string name;
    ElfNeeds needs;
  };
  // A library is the tree's when the loader finds it there for the file
  // that needs it: in a directory of the file's $ORIGIN run path or of the
  // one file's own LD_LIBRARY_PATH. A name with a '/' is opened as it is.
  bool reachable(const ReadFile& file, const std::string& library) const;

  Machine machine_;
  std::set<std::string, std::less<>> heldNames_;
  std::set<std::string, std::less<>> heldPaths_;
  std::vector<std::string> libraryPath_;
  std::vector<ReadFile> files_;
  std::vector<ForeignElfFile> foreign_;
  std::vector<UnreadableElfFile> unreadable_;
  std::vector<std::string> interpreters_;
  std::vector<CollectedLibrary> collected_;
  bool portable_ = false;
  std::optional<std::string> kernelFloor_;
};

// `build`: reads the tree's files where they are, with a few small preads
// each (an open and one read for a file that is not ELF). Warns, naming the
// file's path, about each ELF file for another machine and each damaged
// one, except about the main (the first item) when `mainWarned`: its own
// check already said what is wrong with it. Files that cannot be opened
// are passed over: packing them reports that.
TreeRequirements requirementsOfTree(const std::vector<PackItem>& items, bool mainWarned,
                                    const std::function<void(const Error&)>& warn,
                                    const std::vector<std::string>& libraryPath = {},
                                    Machine machine = Machine::kX86_64);

// `list`: the same from the entries of a payload, read in its bytes.
TreeRequirements requirementsOfPayload(std::span<const uint8_t> payload,
                                       const std::vector<PayloadEntry>& entries,
                                       const std::vector<std::string>& libraryPath = {},
                                       Machine machine = Machine::kX86_64);

// The directories of the run directory that an LD_LIBRARY_PATH value
// template names ("{RUN_DIR}/lib:/opt/x" gives "lib"); "" for the run
// directory itself.
std::vector<std::string> runDirectoryLibraryPath(std::string_view value);

// The warnings' reasons for a file of the tree of a one file for `machine`.
std::string foreignFileReason(const ForeignElfFile& file, Machine machine = Machine::kX86_64);
std::string unreadableFileReason(const UnreadableElfFile& file);

// The texts of `build`'s notes: where the one file runs, and, when there is
// any, what it needs from the system.
std::vector<std::string> requirementNotes(const TreeRequirements& requirements);

// What `list` shows after the total: the notes' texts, then a line for
// each foreign and each unreadable ELF file.
std::string requirementLines(const TreeRequirements& requirements);

// The value of `list --json`'s "requires" member, one line.
std::string requirementsJson(const TreeRequirements& requirements);

// The value of `list --json`'s "collected_libraries" member, one line.
std::string collectedLibrariesJson(const TreeRequirements& requirements);

}  // namespace morvex::pack
