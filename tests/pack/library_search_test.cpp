// The library search of --collect-libraries against a system made by hand:
// default directories, a loader cache and ELF files in a scratch directory,
// so each case shows one rule of the loader's order and what is collected,
// made reachable, left to the host or missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "harness.h"
#include "ld_cache_fixture.h"
#include "pack/libraries/library_search.h"
#include "pack/tree/tree_scanner.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

ElfSpec lib(std::vector<std::string> needed, std::string rpath = "", std::string runpath = "") {
  ElfSpec spec;
  spec.needed = std::move(needed);
  spec.rpath = std::move(rpath);
  spec.runpath = std::move(runpath);
  return spec;
}

struct SearchCase {
  const char* label;
  // Makes app/ (its main called "main") and the system below sys/. "@" in
  // run paths stands for the scratch directory.
  std::function<void(const ScratchDir&)> make;
  std::vector<std::string> expected;  // what describe() gives, "@" for the scratch directory
  LibraryChoices choices = {};
  bool collect = true;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.label; }

// Replaces every '@' in text with the scratch directory's path, so "@/sys/r:@/sys/q" under /tmp/s
// becomes "/tmp/s/sys/r:/tmp/s/sys/q"; the search resumes at the start of the inserted path.
std::string at(const ScratchDir& s, const std::string& text) {
  std::string out = text;
  for (size_t i = out.find('@'); i != std::string::npos; i = out.find('@', i)) {
    out.replace(i, 1, s.path().string());
  }
  return out;
}

// Only the rpath and runpath go through at(); needed names and "$ORIGIN" entries are written
// unchanged. Mains are made 0755, libraries keep the default 0644.
void elfFile(const ScratchDir& s, const std::string& name, ElfSpec spec, mode_t mode = 0644) {
  spec.rpath = at(s, spec.rpath);
  spec.runpath = at(s, spec.runpath);
  s.file(name, elfText(spec), mode);
}

// The plan as lines, with the scratch directory as "@".
std::vector<std::string> describe(const LibraryPlan& plan, const std::vector<PackItem>& items,
                                  const std::string& scratch) {
  // The inverse of at(): each occurrence of the scratch path becomes '@', so expected lines do not
  // depend on where the scratch directory lies. For example, "/tmp/s/sys/lib/libx.so.1" with
  // scratch "/tmp/s" gives "@/sys/lib/libx.so.1".
  const auto rel = [&](const std::string& text) {
    std::ostringstream out;
    size_t from = 0;
    for (size_t i = text.find(scratch); i != std::string::npos; i = text.find(scratch, from)) {
      out << text.substr(from, i - from) << '@';
      from = i + scratch.size();
    }
    out << text.substr(from);
    return out.str();
  };
  std::vector<std::string> out;
  // The fold expression streams every part in order into one string, which goes through rel()
  // before it is appended.
  const auto line = [&](const auto&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    out.push_back(rel(text.str()));
  };
  // The sections come out in a fixed order (collected, run paths, missing, C runtime, host,
  // warnings), each in the plan's own order. Expected lists must follow both orders exactly, since
  // the comparison is by vector equality.
  for (const CollectedLibrary& c : plan.collected) {
    line("collected ", c.name, " from ", c.from, " for ", c.neededBy,
         c.needsCollected ? " with $ORIGIN" : "");
  }
  // Keys index into the scanned items, giving the tree file's name. Its directories are joined
  // with ':' as a run path would be.
  for (const auto& [index, directories] : plan.treeRunPaths) {
    std::ostringstream joined;
    for (size_t i = 0; i < directories.size(); ++i) joined << (i == 0 ? "" : ":") << directories[i];
    line("run path of ", items[index].name, ": ", joined.str());
  }
  for (const MissingLibrary& m : plan.missing) line("missing ", m.name, " for ", m.neededBy);
  for (const std::string& n : plan.cRuntimeLibraries) line("c runtime ", n);
  for (const std::string& n : plan.hostLibraries) line("host ", n);
  for (const Error& w : plan.warnings) line("warning ", w.subject, ": ", w.reason);
  return out;
}

// A library built by lib() has the default machine of ElfSpec. The cases read that machine as
// x86-64, since $PLATFORM expands to x86_64 below and a machine 183 file is passed over.
const SearchCase kCases[] = {
    {"a_default_directory",
     [](const ScratchDir& s) {
       // libc.so.6 is never searched for: it is reported as C runtime. libx is found in sys/lib,
       // the one default directory the test sets.
       elfFile(s, "app/main", lib({"libx.so.1", "libc.so.6"}), 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({"libc.so.6"}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main", "run path of main: .collected-libs",
      "c runtime libc.so.6"}},
    // Each name once, so the cycle ends; each library finds the other beside it.
    {"a_cycle_of_needs",
     [](const ScratchDir& s) {
       // Both libraries need a collected library, so both get " with $ORIGIN", yet each name is
       // collected only once.
       elfFile(s, "app/main", lib({"libx.so.1"}), 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({"liby.so.1"}));
       elfFile(s, "sys/lib/liby.so.1", lib({"libx.so.1"}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main with $ORIGIN",
      "collected liby.so.1 from @/sys/lib/liby.so.1 for main with $ORIGIN",
      "run path of main: .collected-libs"}},
    // The DT_RPATH of the file that loads a library serves the library's needs.
    {"the_loaders_rpath",
     [](const ScratchDir& s) {
       // The needs of libx are served by main's DT_RPATH. liby is therefore taken from sys/r, even
       // though the default directory also holds one.
       elfFile(s, "app/main", lib({"libx.so.1"}, "@/sys/r"), 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({"liby.so.1"}));
       elfFile(s, "sys/r/liby.so.1", lib({}));
       elfFile(s, "sys/lib/liby.so.1", lib({}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main with $ORIGIN",
      "collected liby.so.1 from @/sys/r/liby.so.1 for main", "run path of main: .collected-libs"}},
    // A DT_RUNPATH of its own turns every DT_RPATH off for a file's needs.
    {"a_runpath_turns_the_rpaths_off",
     [](const ScratchDir& s) {
       // libx's DT_RUNPATH names sys/none, which does not exist. Even so, main's rpath no longer
       // applies to libx's needs, and liby comes from the default directory.
       elfFile(s, "app/main", lib({"libx.so.1"}, "@/sys/r"), 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({"liby.so.1"}, "", "@/sys/none"));
       elfFile(s, "sys/r/liby.so.1", lib({}));
       elfFile(s, "sys/lib/liby.so.1", lib({}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main with $ORIGIN",
      "collected liby.so.1 from @/sys/lib/liby.so.1 for main", "run path of main: .collected-libs"}},
    {"rpath_before_runpath_only_without_one",
     [](const ScratchDir& s) {
       // main has both entries, and its runpath alone is searched, so sys/q wins over sys/r.
       elfFile(s, "app/main", lib({"libx.so.1"}, "@/sys/r", "@/sys/q"), 0755);
       elfFile(s, "sys/r/libx.so.1", lib({}));
       elfFile(s, "sys/q/libx.so.1", lib({}));
     },
     {"collected libx.so.1 from @/sys/q/libx.so.1 for main", "run path of main: .collected-libs"}},
    // What the tree reaches through its own $ORIGIN is the tree's; that
    // library's own needs are collected for it.
    {"the_trees_own_origin_run_path",
     [](const ScratchDir& s) {
       // The $ORIGIN/lib runpath reaches app/lib/libt.so.1 inside the tree, so the system copy is
       // ignored. liby, needed by that tree library, is collected, and the run path goes on
       // lib/libt.so.1, not on main.
       elfFile(s, "app/main", lib({"libt.so.1"}, "", "$ORIGIN/lib"), 0755);
       elfFile(s, "app/lib/libt.so.1", lib({"liby.so.1"}));
       elfFile(s, "sys/lib/libt.so.1", lib({}));
       elfFile(s, "sys/lib/liby.so.1", lib({}));
     },
     {"collected liby.so.1 from @/sys/lib/liby.so.1 for lib/libt.so.1",
      "run path of lib/libt.so.1: .collected-libs"}},
    // Held where the loader would not look: made reachable, not collected
    // from the system even though the system has one.
    {"held_where_the_loader_does_not_look",
     [](const ScratchDir& s) {
       // app/other is on no search path of main, so main gets the run path "other" instead of a
       // collected copy.
       elfFile(s, "app/main", lib({"libt.so.1"}), 0755);
       elfFile(s, "app/other/libt.so.1", lib({}));
       elfFile(s, "sys/lib/libt.so.1", lib({}));
     },
     {"run path of main: other"}},
    {"held_where_the_loader_does_not_look_without_collection",
     [](const ScratchDir& s) {
       // With collect false, a library held in the tree but unreachable is reported as host. A
       // library found nowhere is still missing.
       elfFile(s, "app/main", lib({"libt.so.1", "libgone.so.1"}), 0755);
       elfFile(s, "app/other/libt.so.1", lib({}));
     },
     {"missing libgone.so.1 for main", "host libt.so.1"},
     {},
     false},
    {"the_cache_before_the_default_directories",
     [](const ScratchDir& s) {
       // The cache entry points at sys/c, and it is chosen over the same name in the default
       // directory.
       elfFile(s, "app/main", lib({"libx.so.1"}), 0755);
       elfFile(s, "sys/c/libx.so.1", lib({}));
       elfFile(s, "sys/lib/libx.so.1", lib({}));
       const Bytes cache = newLayout({{kX8664, "libx.so.1", s.path().string() + "/sys/c/libx.so.1"}});
       s.file("sys/ld.so.cache", std::string(cache.begin(), cache.end()));
     },
     {"collected libx.so.1 from @/sys/c/libx.so.1 for main", "run path of main: .collected-libs"}},
    // A file linked with -z nodefaultlib (DF_1_NODEFLIB) has its needs
    // looked up in its run paths alone: what only the loader's cache or a
    // default directory holds is missing for it, and for it alone.
    {"no_default_libraries",
     [](const ScratchDir& s) {
       ElfSpec main = lib({"libx.so.1", "liby.so.1", "libc.so.6"}, "", "@/sys/r");
       // 0x800 is the DF_1_NODEFLIB bit. libx, reachable only through the cache or sys/lib,
       // becomes missing. libz, needed by liby, is still found in sys/lib, because the flag binds
       // main's needs alone.
       main.flags1 = 0x800;
       elfFile(s, "app/main", main, 0755);
       elfFile(s, "sys/c/libx.so.1", lib({}));
       elfFile(s, "sys/lib/libx.so.1", lib({}));
       elfFile(s, "sys/r/liby.so.1", lib({"libz.so.1"}));
       elfFile(s, "sys/lib/libz.so.1", lib({}));
       const Bytes cache = newLayout({{kX8664, "libx.so.1", s.path().string() + "/sys/c/libx.so.1"}});
       s.file("sys/ld.so.cache", std::string(cache.begin(), cache.end()));
     },
     {"collected liby.so.1 from @/sys/r/liby.so.1 for main with $ORIGIN",
      "collected libz.so.1 from @/sys/lib/libz.so.1 for main", "run path of main: .collected-libs",
      "missing libx.so.1 for main", "c runtime libc.so.6"}},
    {"no_default_libraries_without_collection",
     [](const ScratchDir& s) {
       // Without collection the flag still makes libx missing, even though sys/lib holds it.
       ElfSpec main = lib({"libx.so.1"});
       main.flags1 = 0x800;
       elfFile(s, "app/main", main, 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({}));
     },
     {"missing libx.so.1 for main"},
     {},
     false},
    // A dangling link, a file for another machine and one that is not ELF
    // are passed over, as the loader passes them over.
    {"candidates_passed_over",
     [](const ScratchDir& s) {
       // Each of the three rpath directories holds a libx.so.1 the search must skip, so the
       // default directory supplies it.
       elfFile(s, "app/main", lib({"libx.so.1"}, "@/sys/a:@/sys/b:@/sys/c"), 0755);
       s.link("sys/a/libx.so.1", "gone.so");
       ElfSpec arm = lib({});
       // 183 is AArch64's e_machine, not the main's machine.
       arm.machine = 183;
       elfFile(s, "sys/b/libx.so.1", arm);
       // A linker script is not an ELF file.
       s.file("sys/c/libx.so.1", "INPUT(-lx)\n");
       elfFile(s, "sys/lib/libx.so.1", lib({}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main", "run path of main: .collected-libs"}},
    {"links_are_collected_as_the_file_they_name",
     [](const ScratchDir& s) {
       elfFile(s, "app/main", lib({"libx.so.1"}), 0755);
       elfFile(s, "sys/lib/libx.so.1.2.3", lib({}));
       // The "from" path shows the file the link names, libx.so.1.2.3, while the collected name
       // stays the needed one.
       s.link("sys/lib/libx.so.1", "libx.so.1.2.3");
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1.2.3 for main",
      "run path of main: .collected-libs"}},
    {"missing_libraries_name_what_needs_them",
     [](const ScratchDir& s) {
       // A need of a collected library is reported with the chain that led to it: "libx.so.1
       // (collected for main)".
       elfFile(s, "app/main", lib({"libgone.so.1", "libx.so.1"}), 0755);
       elfFile(s, "sys/lib/libx.so.1", lib({"libgone2.so.1"}));
     },
     {"collected libx.so.1 from @/sys/lib/libx.so.1 for main", "run path of main: .collected-libs",
      "missing libgone.so.1 for main", "missing libgone2.so.1 for libx.so.1 (collected for main)"}},
    {"left_to_the_host",
     [](const ScratchDir& s) {
       // Nothing is collected here, so main gets no run path. libc, libm and libnss_files count as
       // C runtime; the GL, NVIDIA and Vulkan names are left to the host.
       elfFile(s, "app/main",
               lib({"libc.so.6", "libm.so.6", "libGL.so.1", "libnvidia-glcore.so.535", "libvulkan.so.1",
                    "libnss_files.so.2"}),
               0755);
     },
     {"c runtime libc.so.6", "c runtime libm.so.6", "c runtime libnss_files.so.2", "host libGL.so.1",
      "host libnvidia-glcore.so.535", "host libvulkan.so.1"}},
    {"the_users_choices",
     [](const ScratchDir& s) {
       // Going by the expected lines, the first choice list makes libx.so.1 a host library
       // although sys/lib holds it. The second makes libGL.so.1 collected, which left_to_the_host
       // otherwise leaves to the host.
       elfFile(s, "app/main", lib({"libGL.so.1", "libx.so.1"}), 0755);
       elfFile(s, "sys/lib/libGL.so.1", lib({}));
       elfFile(s, "sys/lib/libx.so.1", lib({}));
     },
     {"collected libGL.so.1 from @/sys/lib/libGL.so.1 for main", "run path of main: .collected-libs",
      "host libx.so.1"},
     {{"libx.so.1"}, {"libGL.so.1"}}},
    {"needed_by_a_path",
     [](const ScratchDir& s) {
       // A needed entry containing '/' is not searched at all. It is listed as host, with a
       // warning that differs for an absolute and a relative path.
       elfFile(s, "app/main", lib({"/opt/p/libp.so", "sub/libq.so"}), 0755);
     },
     {"host /opt/p/libp.so", "host sub/libq.so",
      "warning @/app/main: needs /opt/p/libp.so by its path, which the loader opens as it is (on the "
      "machine the one file runs on); it is not collected",
      "warning @/app/main: needs sub/libq.so by its path, which the loader opens as it is (relative to "
      "the working directory); it is not collected"}},
    // $LIB and $PLATFORM, braced or not; a relative entry is passed over.
    {"run_path_tokens",
     [](const ScratchDir& s) {
       // "rel/dir" is skipped. For this machine $LIB expands to lib/x86_64-linux-gnu and
       // ${PLATFORM} to x86_64, as the expected "from" paths show.
       elfFile(s, "app/main", lib({"libx.so.1", "liby.so.1"}, "", "rel/dir:@/sys/$LIB:@/sys/${PLATFORM}/x"),
               0755);
       elfFile(s, "sys/lib/x86_64-linux-gnu/libx.so.1", lib({}));
       elfFile(s, "sys/x86_64/x/liby.so.1", lib({}));
     },
     {"collected libx.so.1 from @/sys/lib/x86_64-linux-gnu/libx.so.1 for main",
      "collected liby.so.1 from @/sys/x86_64/x/liby.so.1 for main", "run path of main: .collected-libs"}},
};

class LibrarySearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(LibrarySearch, FindsAsTheLoaderFinds) {
  const SearchCase& c = GetParam();
  ScratchDir scratch;
  // sys/lib is created for every case, so the default directory exists even when make() puts
  // nothing in it.
  scratch.dir("sys/lib");
  c.make(scratch);
  // The tree is app/ with "main" as its main executable.
  auto scan = scanTree({scratch / "app", std::string("main"), std::nullopt});
  ASSERT_TRUE(scan.ok()) << scan.error().reason;
  LibraryRequest request;
  request.appDir = scratch / "app";
  request.choices = c.choices;
  request.collect = c.collect;
  // Most cases write no cache file at this path.
  request.system.cachePath = scratch / "sys/ld.so.cache";
  // The only default directory, replacing the system's real ones.
  request.system.defaultDirectories = {scratch / "sys/lib"};
  auto plan = planLibraries(scan->items, request);
  ASSERT_TRUE(plan.ok()) << plan.error().subject << ": " << plan.error().reason;
  std::vector<std::string> expected;
  for (const std::string& line : c.expected) expected.push_back(line);
  EXPECT_EQ(describe(*plan, scan->items, scratch.path().string()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibrarySearch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// An aarch64 tree searched with aarch64's loader: its directories and $LIB,
// the cache's aarch64 entries, and an x86-64 file of the right name passed
// over wherever it lies, as that loader passes it over.
TEST(LibrarySearch, AnAarch64TreeFindsItsMachinesLibraries) {
  ScratchDir scratch;
  const auto aarch64 = [](ElfSpec spec) {
    spec.machine = 183;
    return spec;
  };
  elfFile(scratch, "app/main",
          aarch64(lib({"libx.so.1", "liby.so.1", "libz.so.1", "libc.so.6", "ld-linux-aarch64.so.1"},
                      "", "@/sys/$LIB")),
          0755);
  // This file is the default machine, x86-64, so aarch64's search passes over it. libx is then
  // found in sys/multiarch.
  elfFile(scratch, "sys/lib/aarch64-linux-gnu/libx.so.1", lib({}));  // x86-64's: passed over
  elfFile(scratch, "sys/multiarch/libx.so.1", aarch64(lib({})));
  elfFile(scratch, "sys/lib/aarch64-linux-gnu/liby.so.1", aarch64(lib({})));
  elfFile(scratch, "sys/cached/libz.so.1", aarch64(lib({})));
  elfFile(scratch, "sys/x86/libz.so.1", lib({}));
  // The x86-64 entry for libz is listed first. The plan still collects sys/cached/libz.so.1, the
  // entry that names the aarch64 file.
  const Bytes cache = newLayout({{kX8664, "libz.so.1", at(scratch, "@/sys/x86/libz.so.1")},
                                 {0x0a03, "libz.so.1", at(scratch, "@/sys/cached/libz.so.1")}});
  scratch.file("sys/ld.so.cache", std::string(cache.begin(), cache.end()));
  auto scan = scanTree({scratch / "app", std::string("main"), std::nullopt});
  ASSERT_TRUE(scan.ok()) << scan.error().reason;
  LibraryRequest request;
  request.appDir = scratch / "app";
  request.system = loaderSystemFor(Machine::kAarch64);
  // The real aarch64 directories are checked, then replaced at 392–393 by scratch paths. The
  // expected lines show $LIB becoming lib/aarch64-linux-gnu.
  EXPECT_EQ(request.system.defaultDirectories,
            (std::vector<std::string>{"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib",
                                      "/usr/lib"}));
  request.system.cachePath = scratch / "sys/ld.so.cache";
  request.system.defaultDirectories = {scratch / "sys/multiarch"};
  auto plan = planLibraries(scan->items, request);
  ASSERT_TRUE(plan.ok()) << plan.error().subject << ": " << plan.error().reason;
  EXPECT_EQ(describe(*plan, scan->items, scratch.path().string()),
            (std::vector<std::string>{"collected libx.so.1 from @/sys/multiarch/libx.so.1 for main",
                                      "collected liby.so.1 from "
                                      "@/sys/lib/aarch64-linux-gnu/liby.so.1 for main",
                                      "collected libz.so.1 from @/sys/cached/libz.so.1 for main",
                                      "run path of main: .collected-libs", "c runtime libc.so.6",
                                      "c runtime ld-linux-aarch64.so.1"}));
}

// A library file that exists but is damaged stops the search with its path,
// instead of being passed over for another copy the loader would never reach.
TEST(LibrarySearch, ADamagedLibraryIsAnErrorNamingIt) {
  ScratchDir scratch;
  elfFile(scratch, "app/main", lib({"libx.so.1"}), 0755);
  std::string cut = elfText(lib({"liby.so.1"}));
  // Truncated to 100 bytes: it still exists under the right name, but cannot be read as a whole
  // ELF file.
  cut.resize(100);
  scratch.file("sys/lib/libx.so.1", cut);
  auto scan = scanTree({scratch / "app", std::string("main"), std::nullopt});
  ASSERT_TRUE(scan.ok());
  LibraryRequest request;
  request.appDir = scratch / "app";
  // No file exists at scratch/none, so only the default directory is searched.
  request.system.cachePath = scratch / "none";
  request.system.defaultDirectories = {scratch / "sys/lib"};
  auto plan = planLibraries(scan->items, request);
  ASSERT_FALSE(plan.ok());
  // The error's subject is the damaged file's own path. Its reason ends with the needed name and
  // what needed it.
  EXPECT_EQ(plan.error().subject, (scratch / "sys/lib/libx.so.1").string());
  EXPECT_TRUE(plan.error().reason.starts_with("damaged library: ")) << plan.error().reason;
  EXPECT_TRUE(plan.error().reason.ends_with("(libx.so.1, needed by main)")) << plan.error().reason;
}

// runPathFor gets a file's tree path, directories relative to the tree root, and an optional
// existing run path that is appended last. "bin/tool" is one level deep, so each directory gains
// "$ORIGIN/..". A directory equal to the file's own directory becomes bare "$ORIGIN", and an empty
// existing run path adds nothing. The root, "", seen from lib/x.so, is "$ORIGIN/..".
TEST(LibrarySearch, RunPathsAreRelativeToTheFile) {
  EXPECT_EQ(runPathFor("main", {".collected-libs"}, std::nullopt), "$ORIGIN/.collected-libs");
  EXPECT_EQ(runPathFor("bin/tool", {".collected-libs", "lib"}, std::string("$ORIGIN/x")),
            "$ORIGIN/../.collected-libs:$ORIGIN/../lib:$ORIGIN/x");
  EXPECT_EQ(runPathFor("a/b/c.so", {"a/b"}, std::string("")), "$ORIGIN");
  EXPECT_EQ(runPathFor("lib/x.so", {""}, std::nullopt), "$ORIGIN/..");
}

}  // namespace
}  // namespace morvex::pack::test
