// The ELF editor that gives packed copies their run path. Real programs and
// libraries of every layout the build makes (library_fixtures/) are edited,
// then run by this machine's loader and read by readelf, which must report
// nothing amiss; hand-made files show each refusal, and every truncation of
// one is refused or edited, never read past.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "elf_fixture.h"
#include "harness.h"
#include "pack/elf/elf_editor.h"
#include "pack/elf/elf_needs.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// Root of the prebuilt fixture files; the build supplies the macro's value, and every fixture path
// below is joined onto it.
const fs::path kFixtures = MORVEX_LIBRARY_FIXTURES;

// readFile returns text, which is copied into Bytes unchanged, so the editor and the reader see
// the file exactly as it was built.
Bytes bytesOf(const fs::path& path) {
  const std::string text = readFile(path);
  return Bytes(text.begin(), text.end());
}

// Parses an in-memory image's dynamic needs. A failed parse is recorded as a test failure and
// yields a default ElfNeeds, so the comparisons that follow still run instead of dereferencing an
// error.
ElfNeeds needsOf(const Bytes& bytes) {
  MemoryElfSource source(bytes);
  auto needs = readElfNeeds(source);
  EXPECT_TRUE(needs.ok()) << needs.error().reason;
  return needs.ok() ? *needs : ElfNeeds{};
}

// The loader and kernel execute these files directly, so they get mode 0755. Tests place them
// under nested paths such as bin/ and lib/, so the parent directory is created first.
void writeProgram(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  writeFile(path, std::string(bytes.begin(), bytes.end()), fs::perms(0755));
}

// What readelf says on stderr about the whole file: nothing, for a file it
// reads cleanly.
std::string readelfComplaints(const fs::path& path) {
  // With -a -W, readelf reads every header and table at full width. Only stderr is returned, where
  // readelf puts its warnings, so an empty string means it found nothing to complain about.
  return run("/usr/bin/readelf", {"-a", "-W", path.string()}).err;
}

// Returns the text between "Library runpath: [" and the next ']' in readelf's dynamic section
// dump, or "(none)" when that line is absent.
std::string readelfRunPath(const fs::path& path) {
  const std::string out = run("/usr/bin/readelf", {"-d", "-W", path.string()}).out;
  const std::string key = "Library runpath: [";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "(none)";
  return out.substr(at + key.size(), out.find(']', at) - at - key.size());
}

// One fixture to edit and the prefix its stdout must start with once edited, which shows it still
// loads and runs.
struct LayoutCase {
  const char* file;    // in the fixtures
  const char* output;  // what it prints first when it runs
};

// Names a parameter by its file in gtest's output instead of a byte dump.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.file; }

class EditedLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // Every case here checks readelf's verdict, so the test is skipped rather than failed when
  // readelf is missing.
  void SetUp() override {
    if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf (binutils) isn't installed";
  }
};

// Edited twice, as a file packed from a one file's own extracted tree would
// be: each copy loads, reads cleanly and has the run path of its edit alone.
TEST_P(EditedLayout, LoadsAndReadsCleanlyWithTheRunPath) {
  const LayoutCase& c = GetParam();
  ScratchDir scratch;
  const Bytes original = bytesOf(kFixtures / c.file);
  const ElfNeeds before = needsOf(original);
  // current begins as the original and is replaced by each edit's result at the end of the loop,
  // so the second edit works on an already edited file. before stays the original's needs, so each
  // comparison shows that only the run path moved.
  Bytes current = original;
  // Two run paths in turn, the second shorter than the first. After each edit the file's run path
  // must be exactly that edit's, with nothing of the previous one left.
  for (const std::string runPath : {"$ORIGIN/../.collected-libs:$ORIGIN/none", "$ORIGIN"}) {
    auto edited = withRunPath(current, runPath);
    ASSERT_TRUE(edited.ok()) << edited.error().reason;
    const fs::path path = scratch / (std::string(c.file) + ".edited");
    writeProgram(path, *edited);
    EXPECT_EQ(readelfComplaints(path), "") << runPath;
    EXPECT_EQ(readelfRunPath(path), runPath);
    const ElfNeeds after = needsOf(*edited);
    EXPECT_EQ(after.libraries, before.libraries);
    EXPECT_EQ(after.runpath, runPath);
    EXPECT_EQ(after.rpath, before.rpath);
    EXPECT_EQ(after.interpreter, before.interpreter);
    // The glibc requirement is compared by its text, with an absent one standing as "". A
    // requirement dropped or added by the edit would therefore show.
    EXPECT_EQ(after.glibc ? after.glibc->text : "", before.glibc ? before.glibc->text : "");
    // Running the copy puts it through this machine's loader; a zero exit and the expected output
    // prefix are both required.
    const RunResult ran = run(path.string(), {});
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.output)) << ran.out << ran.err;
    current = *edited;
  }
}

// The layouts cover position-independent, fixed-address, large-bss and one-code-page programs,
// files already carrying a run path or an rpath, and a C++ program that throws. Each test is named
// after its file field.
INSTANTIATE_TEST_SUITE_P(Fixtures, EditedLayout,
                         ::testing::Values(LayoutCase{"zstd_pie", "zstd "},
                                           LayoutCase{"zstd_fixed", "zstd "},
                                           LayoutCase{"zstd_large_bss", "zstd "},
                                           LayoutCase{"zstd_one_code_page", "zstd "},
                                           LayoutCase{"zstd_runpath", "zstd "},
                                           LayoutCase{"zstd_rpath", "zstd "},
                                           LayoutCase{"exceptions", "caught thrown 1"}),
                         [](const auto& info) { return std::string(info.param.file); });

// The run path is what the loader follows: a program that finds its
// library only through it, and that library edited too (a shared library's
// layout, with no PT_PHDR), loaded from there.
TEST(ElfEditor, TheLoaderFollowsTheRunPathOfAProgramAndOfALibrary) {
  ScratchDir scratch;
  const fs::path program = scratch / "bin/greet_main";
  writeProgram(program, bytesOf(kFixtures / "greet_main"));
  // The library gets $ORIGIN as well, so a shared library's layout (no PT_PHDR) must stay loadable
  // after the edit.
  auto library = withRunPath(bytesOf(kFixtures / "libgreet.so.1"), "$ORIGIN");
  ASSERT_TRUE(library.ok()) << library.error().reason;
  writeProgram(scratch / "lib/libgreet.so.1", *library);
  // The unedited program runs first. Its library sits only under lib/ and nothing points there, so
  // the loader must fail and name libgreet.so.1; the later success is then owed to the run path
  // alone.
  const RunResult unedited = run(program.string(), {});
  EXPECT_NE(unedited.exitCode, 0);
  EXPECT_NE(unedited.err.find("libgreet.so.1"), std::string::npos) << unedited.err;

  // From bin/, $ORIGIN/../lib reaches scratch/lib, where the edited library was written.
  auto edited = withRunPath(bytesOf(kFixtures / "greet_main"), "$ORIGIN/../lib");
  ASSERT_TRUE(edited.ok()) << edited.error().reason;
  writeProgram(program, *edited);
  const RunResult ran = run(program.string(), {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("greet with zstd ")) << ran.out;
  // Here the run is the main check, so readelf only adds its verdict on the library when it is
  // installed.
  if (fs::exists("/usr/bin/readelf")) {
    EXPECT_EQ(readelfComplaints(scratch / "lib/libgreet.so.1"), "");
  }
}

// A file without section headers (stripped of them) is edited by its
// program headers alone.
TEST(ElfEditor, AFileWithoutSectionHeadersIsEditedByItsSegments) {
  Bytes bytes = bytesOf(kFixtures / "zstd_pie");
  // Zeroes the ELF64 header's e_shoff (8 bytes at 40), e_shnum (2 at 60) and e_shstrndx (2 at 62),
  // so the file claims no section header table. The inner loop's count is 8 for the first field
  // and 2 for the others.
  for (size_t at : {40, 60, 62}) {  // e_shoff, e_shnum, e_shstrndx
    for (size_t i = 0; i < (at == 40 ? 8u : 2u); ++i) bytes[at + i] = 0;
  }
  auto edited = withRunPath(bytes, "$ORIGIN");
  ASSERT_TRUE(edited.ok()) << edited.error().reason;
  ScratchDir scratch;
  writeProgram(scratch / "p", *edited);
  const RunResult ran = run((scratch / "p").string(), {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  // The reader must find the run path through the dynamic segment as well.
  EXPECT_EQ(needsOf(*edited).runpath, "$ORIGIN");
}

// The new segment lies on a boundary of the machine's largest page, and
// says so in its alignment: an aarch64 copy loads on a kernel with 64 KiB
// pages too.
struct PageCase {
  const char* label;
  // The ELF e_machine number that makeElf writes into the file.
  uint16_t machine;
  // The alignment and boundary the new loadable segment must have on that machine.
  uint64_t page;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.label; }

class EditedSegment : public ::testing::TestWithParam<PageCase> {};

TEST_P(EditedSegment, LiesOnTheMachinesPage) {
  ElfSpec spec;
  spec.machine = GetParam().machine;
  // makeElf builds a small dynamic file needing libz.so.1 for the given machine, so both machines
  // are covered without a fixture for each.
  spec.needed = {"libz.so.1"};
  auto edited = withRunPath(makeElf(spec).bytes, "$ORIGIN/lib");
  ASSERT_TRUE(edited.ok()) << edited.error().reason;
  const Bytes& bytes = *edited;
  // Reads a little-endian unsigned field of the given width at an offset. bytes.at throws on an
  // out-of-range index instead of reading past the image.
  const auto get = [&](uint64_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(at + i)} << (8 * i);
    return value;
  };
  // The last loadable segment is the new one.
  uint64_t offset = 0;
  uint64_t address = 0;
  uint64_t align = 0;
  // Walks the program headers: e_phoff is the 8 bytes at 32, e_phnum the 2 bytes at 56, and each
  // entry is 56 bytes. Only type 1 (PT_LOAD) entries update offset, address and align, so after
  // the loop they hold the last loadable segment's p_offset (+8), p_vaddr (+16) and p_align (+48).
  for (uint64_t i = 0, phoff = get(32, 8); i < get(56, 2); ++i) {
    const uint64_t at = phoff + i * 56;
    if (get(at, 4) != 1) continue;
    offset = get(at + 8, 8);
    address = get(at + 16, 8);
    align = get(at + 48, 8);
  }
  EXPECT_EQ(align, GetParam().page);
  EXPECT_EQ(offset % GetParam().page, 0u);
  // Address minus offset must also be a multiple of the page. On aarch64, offset 0x30000 at
  // address 0x430000 passes, while the same offset at 0x431000 would fail.
  EXPECT_EQ((address - offset) % GetParam().page, 0u);
  MemoryElfSource source(bytes);
  // Maps the e_machine number to the reader's Machine so the image is read as that machine's file;
  // 183 means aarch64 and the other value used here means x86-64.
  const Machine machine = GetParam().machine == 183 ? Machine::kAarch64 : Machine::kX86_64;
  auto needs = readElfNeeds(source, machine);
  ASSERT_TRUE(needs.ok()) << needs.error().reason;
  EXPECT_EQ(needs->runpath, "$ORIGIN/lib");
  EXPECT_EQ(needs->libraries, std::vector<std::string>{"libz.so.1"});
}

// x86-64 (62) is held to 4 KiB pages and aarch64 (183) to 64 KiB.
INSTANTIATE_TEST_SUITE_P(Machines, EditedSegment,
                         ::testing::Values(PageCase{"X8664", 62, 4096}, PageCase{"Aarch64", 183, 65536}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RefusedCase {
  const char* label;
  // A function rather than bytes, so each case builds its image only when its test runs.
  std::function<Bytes()> bytes;
  const char* reason;  // after "cannot be given a run path: "
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

// A minimal dynamic file needing libz.so.1, which the editor accepts; the truncation test's last
// check edits it whole. Most refusal cases below damage one field of it.
ElfImage plainElf() {
  ElfSpec spec;
  spec.needed = {"libz.so.1"};
  return makeElf(spec);
}

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFile, IsAnErrorSayingWhy) {
  auto edited = withRunPath(GetParam().bytes(), "$ORIGIN");
  ASSERT_FALSE(edited.ok());
  // The reason is compared exactly: the fixed prefix followed by the case's text.
  EXPECT_EQ(edited.error().reason, std::string("cannot be given a run path: ") + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFile,
    ::testing::Values(
        RefusedCase{"not_elf", [] { return Bytes(200, 'x'); }, "it is not an ELF file"},
        RefusedCase{"another_machine",
                    [] {
                      ElfSpec spec;
                      spec.machine = 40;  // 32-bit Arm's number in a 64-bit file
                      return makeElf(spec).bytes;
                    },
                    "it is not a 64-bit little-endian x86-64 or aarch64 file"},
        RefusedCase{"an_object_file",
                    [] {
                      ElfSpec spec;
                      // e_type 1 is ET_REL, a relocatable object.
                      spec.type = 1;
                      return makeElf(spec).bytes;
                    },
                    "it is neither an executable nor a shared library"},
        RefusedCase{"linked_statically",
                    [] {
                      ElfSpec spec;
                      // The built file gets no dynamic section.
                      spec.dynamic = false;
                      return makeElf(spec).bytes;
                    },
                    "it has no dynamic section (it is linked statically)"},
        RefusedCase{"program_headers_of_another_size",
                    [] {
                      ElfImage image = plainElf();
                      // Sets e_phentsize (2 bytes at 54) to 32 instead of the 56 the editor walks
                      // by.
                      image.set(54, 2, 32);
                      return image.bytes;
                    },
                    "its program headers are not 56 bytes each"},
        RefusedCase{"no_string_table",
                    [] {
                      ElfImage image = plainElf();
                      // Removes DT_STRTAB, so the dynamic section has no string table for the run
                      // path's text.
                      image.dropTag(ElfImage::kTagStringTable);
                      return image.bytes;
                    },
                    "its dynamic section has no string table"},
        RefusedCase{"strings_outside_the_loaded_file",
                    [] {
                      ElfImage image = plainElf();
                      // Points DT_STRTAB at address 0x10, which the expected reason says no loaded
                      // part of the file covers.
                      image.setTagValue(ElfImage::kTagStringTable, 0x10);
                      return image.bytes;
                    },
                    "its dynamic string table lies in no loaded part of the file"},
        RefusedCase{"no_end_marker",
                    [] {
                      ElfImage image = plainElf();
                      // Dynamic entries are 16 bytes each. Overwriting the last entry's tag, its
                      // DT_NULL, with kTagDebug leaves the section without a terminator.
                      image.set(image.dynamic + (image.dynamicCount - 1) * 16, 8,
                                ElfImage::kTagDebug);
                      return image.bytes;
                    },
                    "its dynamic section has no end marker (DT_NULL)"},
        RefusedCase{"a_damaged_section_table",
                    [] {
                      ElfImage image = plainElf();
                      // e_shoff is put 10 bytes before the end, with e_shentsize 64 and e_shnum 3.
                      // The table would need 192 bytes and so runs past the file.
                      image.set(40, 8, image.bytes.size() - 10);  // e_shoff
                      image.set(58, 2, 64);
                      image.set(60, 2, 3);
                      return image.bytes;
                    },
                    "its section header table is damaged"}),
    [](const auto& info) { return std::string(info.param.label); });

// Every cut of a file is refused or, where the cut leaves all the editor
// reads, edited into a file the reader reads back with the run path.
TEST(ElfEditor, EveryTruncationIsRefusedOrEdited) {
  const Bytes whole = plainElf().bytes;
  // Every length from 0 up to the whole file inclusive, so each header and table is cut at every
  // byte.
  for (size_t size = 0; size <= whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
    auto edited = withRunPath(cut, "$ORIGIN/lib");
    if (!edited.ok()) {
      // A refusal must still carry the editor's prefix, showing the cut was refused as an edit
      // rather than failing some other way.
      EXPECT_TRUE(edited.error().reason.starts_with("cannot be given a run path: ")) << size;
      continue;
    }
    // A cut the editor accepted must give a file the reader parses, with the new run path in it.
    MemoryElfSource source(*edited);
    auto needs = readElfNeeds(source);
    ASSERT_TRUE(needs.ok()) << size << ": " << needs.error().reason;
    EXPECT_EQ(needs->runpath, "$ORIGIN/lib") << size;
  }
  // The uncut file must be accepted, so the loop's refusals come from the cuts alone.
  EXPECT_TRUE(withRunPath(whole, "$ORIGIN").ok());
}

}  // namespace
}  // namespace morvex::pack::test

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// Like readelfRunPath, but reads the program headers' "[Requesting program interpreter: ...]"
// text, or "(none)" when the file has no such line.
std::string readelfInterpreter(const fs::path& path) {
  const std::string out = run("/usr/bin/readelf", {"-l", "-W", path.string()}).out;
  const std::string key = "[Requesting program interpreter: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "(none)";
  return out.substr(at + key.size(), out.find(']', at) - at - key.size());
}

struct InterpreterCase {
  const char* file;     // in the fixtures
  const char* output;   // what it prints first when it runs
  // When set, the interpreter edit and a run path edit are made in the same call.
  bool runPath;         // a run path in the same edit
};

// The suffix tells apart the two variants of one fixture in gtest's output.
void PrintTo(const InterpreterCase& c, std::ostream* os) {
  *os << c.file << (c.runPath ? " with a run path" : "");
}

class InterpreterField : public ::testing::TestWithParam<InterpreterCase> {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "readelf (binutils) isn't installed";
  }
};

// The field holds the text given and zeros to its capacity, readelf reads
// the copy cleanly, and the kernel starts the program through whatever
// loader the field is later made to name: here a link of another name to
// this machine's loader.
TEST_P(InterpreterField, HoldsItsTextAndIsWhatTheKernelStartsThrough) {
  const InterpreterCase& c = GetParam();
  ScratchDir scratch;
  const Bytes original = bytesOf(kFixtures / c.file);
  const ElfNeeds before = needsOf(original);
  ASSERT_TRUE(before.interpreter);
  // The edit keeps the file's own interpreter text but asks for a 4096-byte field to hold it. The
  // result's interpreterOffset says where that field lies in the new bytes.
  ElfEdit edit;
  if (c.runPath) edit.runPath = "$ORIGIN";
  edit.interpreter = *before.interpreter;
  edit.interpreterCapacity = 4096;
  auto edited = editElf(original, edit);
  ASSERT_TRUE(edited.ok()) << edited.error().reason;
  ASSERT_TRUE(edited->interpreterOffset);
  const uint64_t at = *edited->interpreterOffset;
  // The field must lie wholly inside the file, which is checked before it is read.
  ASSERT_LE(at + 4096, edited->bytes.size());
  const std::string field(edited->bytes.begin() + static_cast<ptrdiff_t>(at),
                          edited->bytes.begin() + static_cast<ptrdiff_t>(at + 4096));
  // The field holds the text, then NULs up to 4096 bytes; a 27-byte path would be followed by 4069
  // zeros.
  EXPECT_EQ(field, *before.interpreter + std::string(4096 - before.interpreter->size(), '\0'));
  const ElfNeeds after = needsOf(edited->bytes);
  EXPECT_EQ(after.interpreter, before.interpreter);
  EXPECT_EQ(after.libraries, before.libraries);
  // Without a run path in the edit, the file's own run path, or its absence, must survive.
  EXPECT_EQ(after.runpath, c.runPath ? std::optional<std::string>("$ORIGIN") : before.runpath);

  // The field is rewritten in place: all 4096 bytes are zeroed, then the new path is copied in,
  // and the zeros after it end the string.
  Bytes filled = edited->bytes;
  const std::string loader = (scratch / "loader/ld-renamed.so").string();
  fs::create_directories(scratch / "loader");
  // A link of another name to the real loader (canonical resolves the interpreter's own links).
  // The successful run then shows the kernel followed the field's new text.
  fs::create_symlink(fs::canonical(*before.interpreter), loader);
  std::fill(filled.begin() + static_cast<ptrdiff_t>(at), filled.begin() + static_cast<ptrdiff_t>(at + 4096), 0);
  std::copy(loader.begin(), loader.end(), filled.begin() + static_cast<ptrdiff_t>(at));
  const fs::path path = scratch / (std::string(c.file) + ".edited");
  writeProgram(path, filled);
  EXPECT_EQ(readelfComplaints(path), "");
  EXPECT_EQ(readelfInterpreter(path), loader);
  const RunResult ran = run(path.string(), {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with(c.output)) << ran.out << ran.err;
  // A field naming no loader: the kernel can't start it.
  std::fill(filled.begin() + static_cast<ptrdiff_t>(at), filled.begin() + static_cast<ptrdiff_t>(at + 4096), 0);
  // A path under scratch that doesn't exist. The run must fail, showing that the field alone
  // decides the loader.
  const std::string missing = (scratch / "nowhere/ld.so").string();
  std::copy(missing.begin(), missing.end(), filled.begin() + static_cast<ptrdiff_t>(at));
  writeProgram(path, filled);
  EXPECT_NE(run(path.string(), {}).exitCode, 0);
}

// Fixtures with and without a run path in the same edit. Names get a "_RunPath" suffix, so
// zstd_pie's two cases don't clash.
INSTANTIATE_TEST_SUITE_P(Fixtures, InterpreterField,
                         ::testing::Values(InterpreterCase{"zstd_pie", "zstd ", true},
                                           InterpreterCase{"zstd_pie", "zstd ", false},
                                           InterpreterCase{"zstd_fixed", "zstd ", true},
                                           InterpreterCase{"zstd_large_bss", "zstd ", true},
                                           InterpreterCase{"zstd_one_code_page", "zstd ", false},
                                           InterpreterCase{"exceptions", "caught thrown 1", true}),
                         [](const auto& info) {
                           return std::string(info.param.file) + (info.param.runPath ? "_RunPath" : "");
                         });

struct InterpreterRefusal {
  const char* label;
  const char* file;  // in the fixtures
  // The interpreter text asked for.
  const char* text;
  // The field size asked for.
  size_t capacity;
  // The expected reason, after "cannot be given a program interpreter: ".
  const char* says;
};

void PrintTo(const InterpreterRefusal& c, std::ostream* os) { *os << c.label; }

class RefusedInterpreter : public ::testing::TestWithParam<InterpreterRefusal> {};

TEST_P(RefusedInterpreter, IsAnErrorSayingWhy) {
  const InterpreterRefusal& c = GetParam();
  ElfEdit edit;
  // Only an interpreter is asked for, with no run path, so each refusal comes from the text or the
  // capacity.
  edit.interpreter = std::string(c.text);
  edit.interpreterCapacity = c.capacity;
  auto edited = editElf(bytesOf(kFixtures / c.file), edit);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().reason, std::string("cannot be given a program interpreter: ") + c.says);
}

// libgreet.so.1 is a shared library with no interpreter to replace. The other three cases, on
// zstd_pie, share one reason: a 16-byte field shorter than the 27-byte path, an 8192-byte field
// (over a page), and an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInterpreter,
    ::testing::Values(
        InterpreterRefusal{"ALibraryHasNone", "libgreet.so.1", "/lib64/ld-linux-x86-64.so.2", 4096,
                           "it has no program interpreter"},
        InterpreterRefusal{"TextLongerThanTheField", "zstd_pie", "/lib64/ld-linux-x86-64.so.2", 16,
                           "the interpreter's text is empty, holds a NUL or doesn't fit its field"},
        InterpreterRefusal{"AFieldOverAPage", "zstd_pie", "/lib64/ld-linux-x86-64.so.2", 8192,
                           "the interpreter's text is empty, holds a NUL or doesn't fit its field"},
        InterpreterRefusal{"AnEmptyText", "zstd_pie", "", 4096,
                           "the interpreter's text is empty, holds a NUL or doesn't fit its field"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::pack::test
