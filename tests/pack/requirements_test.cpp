// What the real packer says about where a one file runs: `build`'s notes
// and warnings, and what `list` and `list --json` show after the total, for
// trees of hand-made ELF files and for a library of this system.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "elf_fixture.h"
#include "harness.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// A listing without what only a one file has (its record's build id and
// texts, and the main's line that comes with them), which tests of where it
// runs leave to the listing's own tests: in text its lines, in JSON its
// values, null as a payload file's.
std::string withoutOneFileFacts(const std::string& listing) {
  // A JSON listing is recognised by its first character. Anything else is handled as the text
  // listing.
  const bool json = listing.starts_with("{");
  std::istringstream in(listing);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (json) {
      // Each member is a line of its own: "  \"company\": \"...\",".
      for (const char* member : {"build_id", "company", "product", "version", "env", "args"}) {
        // The value is replaced with "null," whatever it was, so a one file's values and a payload
        // file's nulls compare equal. The line count stays the same.
        const std::string key = std::string("  \"") + member + "\": ";
        if (line.starts_with(key)) line = key + "null,";
      }
      kept += line + "\n";
      continue;
    }
    // In text, a line starting with any of the labels is dropped whole, trailing newline included.
    bool fact = false;
    for (const char* label : {"main ", "build id ", "company ", "product ", "version ", "env "}) {
      fact = fact || line.starts_with(label);
    }
    if (!fact) kept += line + "\n";
  }
  return kept;
}

// The expected stderr lines are built from these prefixes followed by a path and ": ".
constexpr std::string_view kWarningPrefix = "morvex-pack: warning: ";
constexpr std::string_view kNotePrefix = "morvex-pack: note: ";

// A default ElfSpec that lists `libraries` as its needed names and `versions` as its version
// needs. Every other field keeps its default.
ElfSpec needing(std::vector<std::string> libraries, std::vector<VersionNeed> versions = {}) {
  ElfSpec spec;
  spec.needed = std::move(libraries);
  spec.versionNeeds = std::move(versions);
  return spec;
}

// The spec needs libssl.so.3 and GLIBC_2.99. Neither appears in the expected output of the cases
// that use it, which shows that a foreign file's needs count neither toward the glibc floor nor
// toward what the system must provide. `elfClass` 2 is 64-bit, and the i386 case passes 1.
ElfSpec forMachine(uint16_t machine, uint8_t elfClass = 2) {
  ElfSpec spec = needing({"libssl.so.3", "libc.so.6"}, {{"libc.so.6", {"GLIBC_2.99"}}});
  spec.machine = machine;
  spec.elfClass = elfClass;
  return spec;
}

// Type 2 is an ELF executable (ET_EXEC). Without a dynamic section it names no libraries and no
// versions, so a tree of such files runs with any C library.
ElfSpec staticProgram() {
  ElfSpec spec;
  spec.type = 2;
  spec.dynamic = false;
  return spec;
}

// The first `length` bytes of a file.
std::string cut(const ElfSpec& spec, size_t length) { return elfText(spec).substr(0, length); }

// One tree with everything `build`, `list` and `list --json` are expected to say about it.
struct TreeCase {
  const char* label;
  std::function<void(const ScratchDir&)> tree;  // makes app/, its main called "main"
  std::vector<std::string> warnings;            // each "<path below the scratch dir>: <reason>"
  std::vector<std::string> notes;               // each after "OUT: "
  std::string listed;                           // what `list` shows after its total
  std::string json;                             // the value of "requires"
};

// This prints only the label, so a case reads as its name rather than as a dump of its fields.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.label; }

// Builds the exact "requires" value in a fixed member order. `glibc` and `neededBy` are passed as
// JSON already (a quoted string or null). The other arguments are the inside of their arrays.
std::string requiresJsonFor(const std::string& machine, const std::string& glibc,
                            const std::string& neededBy, const std::string& system,
                            const std::string& runtime, const std::string& foreign = "",
                            const std::string& unreadable = "",
                            const std::string& interpreters = "") {
  return "{\"machine\": \"" + machine + "\", \"glibc\": " + glibc +
         ", \"glibc_needed_by\": " + neededBy + ", \"system_libraries\": [" + system +
         "], \"c_runtime_libraries\": [" + runtime + "], \"foreign_machine_files\": [" + foreign +
         "], \"interpreters\": [" + interpreters + "], \"unreadable_files\": [" + unreadable +
         "]}";
}

// This is the same value for an x86-64 one file, which is what every case uses except the aarch64
// tree.
std::string requiresJson(const std::string& glibc, const std::string& neededBy,
                         const std::string& system, const std::string& runtime,
                         const std::string& foreign = "", const std::string& unreadable = "",
                         const std::string& interpreters = "") {
  return requiresJsonFor("x86-64", glibc, neededBy, system, runtime, foreign, unreadable,
                         interpreters);
}

// 183 is the machine number that the cases' messages name AArch64. The same holds for 3 (i386), 62
// (x86-64) and 243 (RISC-V).
ElfSpec forAarch64(ElfSpec spec) {
  spec.machine = 183;
  return spec;
}

// This note is for trees in which no file asks for a glibc version or for glibc at all.
const std::string kAnyC = "runs on x86-64 Linux with any C library";

const TreeCase kCases[] = {
    {"glibc_2_34_needed_by_a_library",
     [](const ScratchDir& s) {
       // The run path `$ORIGIN/lib` is what makes the files under lib/ count as held by the tree.
       ElfSpec main = needing({"libfoo.so", "libc.so.6"}, {{"libc.so.6", {"GLIBC_2.2.5"}}});
       main.runpath = "$ORIGIN/lib";
       s.file("app/main", elfText(main), 0755);
       // Before libfoo.so in payload order, and lower: 2.9 < 2.34 as numbers.
       s.file("app/lib/libbar.so",
              elfText(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.9", "GLIBC_2.3.4"}}})));
       // Its highest number, 2.34, sets the floor. GLIBC_PRIVATE does not raise it, and libm's
       // 2.29 is lower. libm.so.6 ends up in the C runtime list, not among the system's libraries.
       s.file("app/lib/libfoo.so",
              elfText(needing({"libm.so.6", "libc.so.6"},
                              {{"libm.so.6", {"GLIBC_2.29"}},
                               {"libc.so.6", {"GLIBC_2.17", "GLIBC_2.34", "GLIBC_PRIVATE"}}})));
       // As high, but later: the first file that needs it is named.
       s.file("app/lib/libzed.so",
              elfText(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.34"}}})));
     },
     {},
     {"runs on x86-64 Linux with glibc 2.34 or newer (needed by lib/libfoo.so)"},
     "runs on x86-64 Linux with glibc 2.34 or newer (needed by lib/libfoo.so)\n",
     requiresJson("\"2.34\"", "\"lib/libfoo.so\"", "", "\"libc.so.6\", \"libm.so.6\"")},
    {"static_program",
     [](const ScratchDir& s) {
       // The 5000 bytes of 0x7f start like an ELF file, yet no unreadable file is expected for
       // them.
       s.file("app/main", elfText(staticProgram()), 0755);
       s.file("app/share/data.bin", std::string(5000, '\x7f'));
     },
     {},
     {kAnyC},
     kAnyC + "\n",
     requiresJson("null", "null", "", "")},
    {"script_with_a_static_interpreter",
     [](const ScratchDir& s) {
       // A script main has no ELF needs of its own. Its "#!" interpreter, /bin/sh, is what the
       // "interpreters" list reports.
       s.file("app/main", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/busybox\" sh\n", 0755);
       s.file("app/bin/busybox", elfText(staticProgram()), 0755);
     },
     {},
     {kAnyC},
     kAnyC + "\n",
     requiresJson("null", "null", "", "", "", "", "\"/bin/sh\"")},
    {"libraries_the_system_must_provide",
     [](const ScratchDir& s) {
       // libssl and libcrypto come from main, and libz from libx. libcrypto is needed twice but
       // listed once, in the order first seen. libpthread goes to the C runtime list, and libx is
       // found under lib/ through the run path.
       ElfSpec main = needing({"libssl.so.3", "libcrypto.so.3", "libx.so.1", "libc.so.6"},
                              {{"libc.so.6", {"GLIBC_2.17"}}});
       main.runpath = "$ORIGIN/lib";
       s.file("app/main", elfText(main), 0755);
       s.file("app/lib/libx.so.1",
              elfText(needing({"libcrypto.so.3", "libz.so.1", "libpthread.so.0"})));
     },
     {},
     {"runs on x86-64 Linux with glibc 2.17 or newer (needed by main)",
      "needs from the system: libssl.so.3, libcrypto.so.3, libz.so.1"},
     "runs on x86-64 Linux with glibc 2.17 or newer (needed by main)\n"
     "needs from the system: libssl.so.3, libcrypto.so.3, libz.so.1\n",
     requiresJson("\"2.17\"", "\"main\"", "\"libssl.so.3\", \"libcrypto.so.3\", \"libz.so.1\"",
                  "\"libc.so.6\", \"libpthread.so.0\"")},
    {"held_through_origin_run_paths",
     [](const ScratchDir& s) {
       // The chain is main, then lib/libfoo.so.1 through RUNPATH, then private/libbar.so.2 through
       // RPATH. It uses both `$ORIGIN` and `${ORIGIN}`, and the floor comes from the last file in
       // the chain.
       ElfSpec main = needing({"libfoo.so.1"});
       main.runpath = "$ORIGIN/lib";
       s.file("app/main", elfText(main), 0755);
       ElfSpec foo = needing({"libbar.so.2"});
       foo.rpath = "${ORIGIN}/../private";
       s.file("app/lib/libfoo.so.1", elfText(foo));
       s.file("app/private/libbar.so.2",
              elfText(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.14"}}})));
     },
     {},
     {"runs on x86-64 Linux with glibc 2.14 or newer (needed by private/libbar.so.2)"},
     "runs on x86-64 Linux with glibc 2.14 or newer (needed by private/libbar.so.2)\n",
     requiresJson("\"2.14\"", "\"private/libbar.so.2\"", "", "\"libc.so.6\"")},
    // Held by a link, through an $ORIGIN run path that climbs out of the
    // file's directory and back in.
    {"held_through_a_link",
     [](const ScratchDir& s) {
       ElfSpec main = needing({"libx.so.1"});
       // The absolute /opt/none entry finds nothing in the tree. The second entry resolves to
       // lib/, where libx.so.1 is a link to the real file.
       main.runpath = "/opt/none:${ORIGIN}/bin/../lib";
       s.file("app/main", elfText(main), 0755);
       s.file("app/lib/libx.so.1.2.3", elfText(ElfSpec{}));
       s.link("app/lib/libx.so.1", "libx.so.1.2.3");
     },
     {},
     {kAnyC},
     kAnyC + "\n",
     requiresJson("null", "null", "", "")},
    // The tree holds them, but where the loader does not look for the file
    // that needs them (no run path, or one that leaves the tree): the
    // system must provide them.
    {"held_where_the_loader_does_not_look",
     [](const ScratchDir& s) {
       // main has no run path, so neither of its needs is searched for in the tree. Its libx.so.1
       // and tool's libx.so.1 (out of reach above app/) still appear only once in the expected
       // list.
       s.file("app/main", elfText(needing({"libplugin.so", "libx.so.1"})), 0755);
       ElfSpec tool = needing({"libx.so.1"});
       tool.runpath = "$ORIGIN/../../lib";
       s.file("app/bin/tool", elfText(tool), 0755);
       s.file("app/plugins/deep/libplugin.so", elfText(ElfSpec{}));
       s.file("app/lib/libx.so.1", elfText(ElfSpec{}));
     },
     {},
     {kAnyC, "needs from the system: libplugin.so, libx.so.1"},
     kAnyC + "\nneeds from the system: libplugin.so, libx.so.1\n",
     requiresJson("null", "null", "\"libplugin.so\", \"libx.so.1\"", "")},
    {"the_c_runtime_carried_in_the_tree",
     [](const ScratchDir& s) {
       // A libc.so.6 carried in the tree leaves the C runtime list, which keeps only libdl.so.2.
       // It is not a system need either, and the floor still comes from main's GLIBC_2.35.
       ElfSpec main = needing({"libc.so.6", "libdl.so.2"}, {{"libc.so.6", {"GLIBC_2.35"}}});
       main.runpath = "$ORIGIN/lib";
       s.file("app/main", elfText(main), 0755);
       s.file("app/lib/libc.so.6", elfText(ElfSpec{}));
     },
     {},
     {"runs on x86-64 Linux with glibc 2.35 or newer (needed by main)"},
     "runs on x86-64 Linux with glibc 2.35 or newer (needed by main)\n",
     requiresJson("\"2.35\"", "\"main\"", "", "\"libdl.so.2\"")},
    {"glibc_without_versions",
     [](const ScratchDir& s) {
       s.file("app/main", elfText(staticProgram()), 0755);
       // A need of libc.so.6 with no version needs gives "glibc" with no number: "glibc" is null
       // in the JSON, but "glibc_needed_by" still names the file.
       s.file("app/lib/libold.so", elfText(needing({"libc.so.6"})));
     },
     {},
     {"runs on x86-64 Linux with glibc (needed by lib/libold.so)"},
     "runs on x86-64 Linux with glibc (needed by lib/libold.so)\n",
     requiresJson("null", "\"lib/libold.so\"", "", "\"libc.so.6\"")},
    {"libraries_for_other_machines",
     [](const ScratchDir& s) {
       // The x86-64 main makes an x86-64 one file. Only its GLIBC_2.2.5 sets the floor, because
       // the two foreign libraries are reported and otherwise ignored.
       s.file("app/main", elfText(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.2.5"}}})), 0755);
       s.file("app/lib/aarch64/libfast.so", elfText(forMachine(183)));
       // Machine 3 with class 1 is a 32-bit ELF file.
       s.file("app/lib32/libold.so", elfText(forMachine(3, 1)));
     },
     {"app/lib/aarch64/libfast.so: ELF file for AArch64, not x86-64; it cannot be loaded where "
      "the one file runs",
      "app/lib32/libold.so: ELF file for i386, not x86-64; it cannot be loaded where the one file "
      "runs"},
     {"runs on x86-64 Linux with glibc 2.2.5 or newer (needed by main)"},
     "runs on x86-64 Linux with glibc 2.2.5 or newer (needed by main)\n"
     "foreign machine: lib/aarch64/libfast.so is for AArch64, not x86-64\n"
     "foreign machine: lib32/libold.so is for i386, not x86-64\n",
     requiresJson("\"2.2.5\"", "\"main\"", "", "\"libc.so.6\"",
                  "{\"name\": \"lib/aarch64/libfast.so\", \"machine\": \"AArch64\"}, "
                  "{\"name\": \"lib32/libold.so\", \"machine\": \"i386\"}")},
    // Its own check names the main's machine; it is not said twice.
    {"a_main_for_another_machine",
     [](const ScratchDir& s) { s.file("app/main", elfText(forMachine(243)), 0755); },
     {"app/main: main executable is an ELF file for RISC-V, not x86-64; the one file will fail "
      "to start it"},
     {kAnyC},
     kAnyC + "\nforeign machine: main is for RISC-V, not x86-64\n",
     requiresJson("null", "null", "", "", "{\"name\": \"main\", \"machine\": \"RISC-V\"}")},
    // An aarch64 main makes an aarch64 one file: its glibc floor is read from
    // aarch64 files, and the x86-64 ones are the foreign ones.
    {"an_aarch64_tree",
     [](const ScratchDir& s) {
       // ld-linux-aarch64.so.1 is listed with the C runtime libraries, and libssl.so.3 is left for
       // the system.
       s.file("app/main",
              elfText(forAarch64(needing({"libssl.so.3", "libc.so.6", "ld-linux-aarch64.so.1"},
                                         {{"libc.so.6", {"GLIBC_2.17"}}}))),
              0755);
       s.file("app/lib/libarm.so",
              elfText(forAarch64(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.34"}}}))));
       // Machine 62 is x86-64, which is the foreign machine in this tree.
       s.file("app/lib/x86/libfast.so", elfText(forMachine(62)));
     },
     {"app/lib/x86/libfast.so: ELF file for x86-64, not aarch64; it cannot be loaded where the "
      "one file runs"},
     {"runs on aarch64 Linux with glibc 2.34 or newer (needed by lib/libarm.so)",
      "needs from the system: libssl.so.3"},
     "runs on aarch64 Linux with glibc 2.34 or newer (needed by lib/libarm.so)\n"
     "needs from the system: libssl.so.3\n"
     "foreign machine: lib/x86/libfast.so is for x86-64, not aarch64\n",
     requiresJsonFor("aarch64", "\"2.34\"", "\"lib/libarm.so\"", "\"libssl.so.3\"",
                     "\"libc.so.6\", \"ld-linux-aarch64.so.1\"",
                     "{\"name\": \"lib/x86/libfast.so\", \"machine\": \"x86-64\"}")},
    {"truncated_libraries",
     [](const ScratchDir& s) {
       s.file("app/main", elfText(needing({"libc.so.6"}, {{"libc.so.6", {"GLIBC_2.3"}}})), 0755);
       // 150 bytes hold the 64-byte header but not the whole program header table. 40 bytes cut
       // the header itself short, as the expected reasons spell out.
       s.file("app/lib/libcut.so", cut(needing({"libgone.so"}), 150));
       s.file("app/lib/libstub.so", cut(needing({"libgone.so"}), 40));
     },
     {"app/lib/libcut.so: unreadable ELF file (program header table (2 entries at offset 64) "
      "runs past the end of the file); what it needs from the system is not known",
      "app/lib/libstub.so: unreadable ELF file (ELF header is cut short (40 of 64 bytes)); what "
      "it needs from the system is not known"},
     {"runs on x86-64 Linux with glibc 2.3 or newer (needed by main)"},
     "runs on x86-64 Linux with glibc 2.3 or newer (needed by main)\n"
     "unreadable ELF file: lib/libcut.so: program header table (2 entries at offset 64) runs "
     "past the end of the file\n"
     "unreadable ELF file: lib/libstub.so: ELF header is cut short (40 of 64 bytes)\n",
     requiresJson("\"2.3\"", "\"main\"", "", "\"libc.so.6\"", "",
                  "{\"name\": \"lib/libcut.so\", \"reason\": \"program header table (2 entries at "
                  "offset 64) runs past the end of the file\"}, {\"name\": \"lib/libstub.so\", "
                  "\"reason\": \"ELF header is cut short (40 of 64 bytes)\"}")},
    {"files_that_are_not_elf",
     [](const ScratchDir& s) {
       s.file("app/main", "#!/bin/sh\n", 0755);
       // The literal is split because "\x7fEL" would be read as one longer hex escape, since E is
       // a hex digit. These 3 bytes are the ELF magic less its last byte.
       s.file("app/almost",
              "\x7f"
              "EL");
       // "ELf" differs from the ELF magic only in case.
       s.file("app/elfish",
              "\x7f"
              "ELf and more");
       s.file("app/empty", "");
       // Neither the empty file nor the 70000 bytes of 0xee are reported as unreadable: only files
       // that are ELF files and cannot be read are.
       s.file("app/data.bin", std::string(70000, '\xee'));
     },
     {},
     {kAnyC},
     kAnyC + "\n",
     requiresJson("null", "null", "", "", "", "", "\"/bin/sh\"")},
    {"names_are_escaped",
     [](const ScratchDir& s) {
       // A tab and a newline in needed names and in a path come out as `\t` and `\n`, in the
       // warnings, notes, text listing and JSON alike.
       s.file("app/main", elfText(needing({"lib\tweird.so", "libnew\nline.so"})), 0755);
       s.file("app/lib/arm\nx.so", elfText(forMachine(183)));
     },
     {"app/lib/arm\\nx.so: ELF file for AArch64, not x86-64; it cannot be loaded where the one "
      "file runs"},
     {kAnyC, "needs from the system: lib\\tweird.so, libnew\\nline.so"},
     kAnyC + "\nneeds from the system: lib\\tweird.so, libnew\\nline.so\n"
             "foreign machine: lib/arm\\nx.so is for AArch64, not x86-64\n",
     requiresJson("null", "null", "\"lib\\tweird.so\", \"libnew\\nline.so\"", "",
                  "{\"name\": \"lib/arm\\nx.so\", \"machine\": \"AArch64\"}")},
};

// Each tree case is run twice, once with compression and once without.
class WhereItRuns : public ::testing::TestWithParam<std::tuple<TreeCase, bool>> {};

// Said by `build` (warnings first, then the notes) and shown the same by
// `list` and `list --json`, for a plain and a compressed one file alike.
TEST_P(WhereItRuns, IsSaidByBuildAndShownByList) {
  const auto& [c, compressed] = GetParam();
  // An aarch64 tree is built with the packer's aarch64 image.
  if (std::string_view(c.label).find("aarch64") != std::string_view::npos &&
      std::string(MORVEX_AARCH64_IMAGE_PATH).empty()) {
    GTEST_SKIP() << "this build made no aarch64 launcher image";
  }
  ScratchDir scratch;
  c.tree(scratch);
  const std::string out = scratch / "out.run";
  // Forced: a main for another machine is among the cases.
  std::vector<std::string> args = {"build",  scratch / "app", "-o",     out,
                                   "--main", "main",          "--force"};
  // Level 1 keeps the compressed build fast. The expected notes and listing are the same as for a
  // plain build.
  if (compressed) args.insert(args.end(), {"--compress", "--compress-level", "1"});
  const RunResult built = runPacker(args);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // Everything build says goes to stderr.
  EXPECT_EQ(built.out, "");
  std::vector<std::string> expected;
  for (const std::string& w : c.warnings) {
    // Each warning names the file by its full path, which is the scratch directory plus the case's
    // relative text.
    expected.push_back(std::string(kWarningPrefix) + scratch.path().string() + "/" + w);
  }
  for (const std::string& n : c.notes)
    expected.push_back(std::string(kNotePrefix) + out + ": " + n);
  // The comparison is exact and in order: every warning, then every note, and nothing else.
  EXPECT_EQ(built.errLines(), expected);

  const RunResult listed = runPacker({"list", out});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // The requirement lines start on the line after the "total" line, so the search skips to the end
  // of that line.
  const size_t total = listed.out.find("\ntotal ");
  ASSERT_NE(total, std::string::npos) << listed.out;
  std::string after = withoutOneFileFacts(listed.out.substr(listed.out.find('\n', total + 1) + 1));
  if (compressed) {
    // A compressed one file adds a "compressed: " line first. It is dropped so that both variants
    // compare with the same text.
    ASSERT_TRUE(after.starts_with("compressed: ")) << after;
    after.erase(0, after.find('\n') + 1);
  }
  EXPECT_EQ(after, c.listed);

  const RunResult json = runPacker({"list", "--json", out});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // "requires" must come last, right after an empty "collected_libraries" list.
  const std::string ending =
      ",\n  \"collected_libraries\": [],\n  \"requires\": " + c.json + "\n}\n";
  EXPECT_TRUE(json.out.ends_with(ending)) << json.out << "\nshould end with:\n" << ending;
}

INSTANTIATE_TEST_SUITE_P(Cases, WhereItRuns,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           // The names come out as, for example, "static_program_plain" and
                           // "static_program_compressed".
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_compressed" : "_plain");
                         });

// An LD_LIBRARY_PATH the one file sets itself is where the loader looks
// too, for build and for list alike.
TEST(WhereItRuns, TheOneFilesOwnLibraryPathReachesTheTree) {
  ScratchDir scratch;
  // main has no run path, so only an LD_LIBRARY_PATH can point the loader into the tree.
  scratch.file("app/main", elfText(needing({"libx.so.1", "liby.so.1"})), 0755);
  scratch.file("app/lib/libx.so.1", elfText(ElfSpec{}));
  scratch.file("app/other/liby.so.1", elfText(ElfSpec{}));
  const std::string out = scratch / "out";
  // `{RUN_DIR}/lib` covers lib/libx.so.1. other/ is on no path, so liby.so.1 is left to the
  // system, and /opt/x holds nothing of the tree.
  const RunResult built = runPacker({"build", scratch / "app", "-o", out, "--env",
                                     "LD_LIBRARY_PATH=/opt/x:{RUN_DIR}/lib"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(built.errLines(),
            (std::vector<std::string>{std::string(kNotePrefix) + out + ": " + kAnyC,
                                      std::string(kNotePrefix) + out +
                                          ": needs from the system: liby.so.1"}));
  const RunResult listed = runPacker({"list", out});
  // The listing reads the same library path back from the one file and so gives the same answer.
  EXPECT_NE(listed.out.find("\nneeds from the system: liby.so.1\n"), std::string::npos) << listed.out;
}

// A payload file is said to run where the one file made from it runs.
TEST(WhereItRuns, APayloadFileIsListedAsItsOneFile) {
  ScratchDir scratch;
  // The case at index 3 is "libraries_the_system_must_provide", whose main needs libssl.so.3 from
  // the system.
  kCases[3].tree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p"}).exitCode, 0);
  const RunResult built = runPacker({"build", scratch / "app", "-o", scratch / "out"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  for (const char* format : {"--json", ""}) {
    std::vector<std::string> payloadArgs = {"list", scratch / "p"};
    std::vector<std::string> oneFileArgs = {"list", scratch / "out"};
    // An empty format means the plain text listing, which takes no extra argument.
    if (*format != '\0') {
      payloadArgs.push_back(format);
      oneFileArgs.push_back(format);
    }
    const RunResult fromPayload = runPacker(payloadArgs);
    EXPECT_EQ(fromPayload.exitCode, 0) << fromPayload.err;
    // This checks that the payload listing does report requirements, so the equality below cannot
    // hold merely because both listings lack them.
    EXPECT_NE(fromPayload.out.find("libssl.so.3"), std::string::npos) << fromPayload.out;
    // The payload listing has no one-file facts, so it is compared against the one file's listing
    // with those facts cleared.
    EXPECT_EQ(fromPayload.out, withoutOneFileFacts(runPacker(oneFileArgs).out));
  }
}

// A library of this system, copied in: what the packer says is what
// readelf shows of it.
TEST(WhereItRuns, ALibraryOfThisSystemCopiedIn) {
  const std::string library = "/lib/x86_64-linux-gnu/libstdc++.so.6";
  if (!readelfInstalled() || !isPresent(library)) GTEST_SKIP() << "no readelf or no " << library;
  const ReadelfView view = readelfOf(library);
  // Without a glibc version in the library, the expected floor note below could not be built.
  ASSERT_TRUE(view.highestGlibc().has_value());
  ScratchDir scratch;
  // A script main makes the copied library the only ELF file, so it alone sets the floor and is
  // named as needing it.
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  scratch.dir("app/lib");
  fs::copy_file(library, scratch / "app/lib/libstdc++.so.6");
  const std::string out = scratch / "out";
  const RunResult built = runPacker({"build", scratch / "app", "-o", out});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  std::vector<std::string> expected = {std::string(kNotePrefix) + out +
                                       ": runs on x86-64 Linux with glibc " + *view.highestGlibc() +
                                       " or newer (needed by lib/libstdc++.so.6)"};
  std::string system;
  // The expected system needs are readelf's needed libraries in readelf's order, less this C
  // runtime set.
  for (const std::string& needed : view.libraries) {
    static const std::set<std::string> kCRuntime = {
        "libc.so.6",  "libm.so.6",    "libpthread.so.0",     "libdl.so.2",
        "librt.so.1", "libutil.so.1", "ld-linux-x86-64.so.2"};
    if (kCRuntime.contains(needed)) continue;
    system += (system.empty() ? "" : ", ") + needed;
  }
  // When every needed library is part of the C runtime, no "needs from the system" note is
  // expected.
  if (!system.empty()) {
    expected.push_back(std::string(kNotePrefix) + out + ": needs from the system: " + system);
  }
  EXPECT_EQ(built.errLines(), expected);
}

}  // namespace
}  // namespace morvex::pack::test
