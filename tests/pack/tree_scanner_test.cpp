// Which entries a tree yields, in which order, with which flags, and which
// file becomes the main.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "harness.h"
#include "pack/tree/exclude_patterns.h"
#include "pack/tree/tree_scanner.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// Names in the order the scan yields them, which is the payload order the tests check.
std::vector<std::string> namesOf(const ScanResult& scan) {
  std::vector<std::string> names;
  for (const auto& item : scan.items) names.push_back(item.name);
  return names;
}

// The scan always runs on scratch/"app". The main name and exclude patterns are passed through,
// and the third field is left unset.
Expected<ScanResult> scan(const ScratchDir& scratch,
                          std::optional<std::string> mainName = std::nullopt,
                          std::vector<std::string> excludes = {}) {
  return scanTree({scratch / "app", std::move(mainName), std::nullopt, std::move(excludes)});
}

// Names picked so that each wrong ordering gives a different answer: case
// (uppercase sorts first), bytes above 0x7f (after ASCII, as unsigned),
// '-' and '.' (below '/': "d-e/y" comes before "d/x" by path, though a
// walk that sorts each directory's names would visit "d" first), and a
// top-level file that sorts after a directory's name.
TEST(TreeScanner, OrdersMainThenTopLevelThenDeeperBytewise) {
  ScratchDir scratch;
  scratch.file("app/run", "m", 0755);
  // "\xc3\xa9" starts with byte 0xC3, above every ASCII byte, so as unsigned it sorts after "z".
  for (const char* name : {"b", "B", "a", "\xc3\xa9", "_x", "d.txt", "z"}) {
    scratch.file(std::string("app/") + name, name);
  }
  // A top-level link counts as a top-level entry. "A-link" starts with 'A' (0x41), so it sorts
  // before "B" (0x42).
  scratch.link("app/A-link", "b");
  for (const char* rel : {"d/x", "d-e/y", "d/A/z", "d/B", "c/\xc3\xa9/q", "c/Z"}) {
    scratch.file(std::string("app/") + rel, rel);
  }
  // The link to a directory is kept as one entry. What "c" holds is listed once, under "c/", not
  // again under "d/linkdir".
  scratch.link("app/d/linkdir", "../c");
  auto result = scan(scratch);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  // "run" comes first as the only owner-executable top-level file. Then come the top-level names
  // by byte: 'A' < 'B' < '_' < 'a' < ... < 'z' < 0xC3. Deeper paths follow, compared as whole
  // strings, so "d-e/y" sorts before "d/A/z" because '-' (0x2D) is below '/' (0x2F).
  const std::vector<std::string> expected{
      "run", "A-link",       "B",     "_x",    "a",   "b",         "d.txt", "z", "\xc3\xa9",
      "c/Z", "c/\xc3\xa9/q", "d-e/y", "d/A/z", "d/B", "d/linkdir", "d/x",
  };
  EXPECT_EQ(namesOf(*result), expected);
}

TEST(TreeScanner, FlagsFollowTheOwnerExecuteBitAndLinksAreNotFollowed) {
  ScratchDir scratch;
  scratch.file("app/main", "m", 0700);
  // 0654 gives the owner no execute bit, so flags stay 0 and this file cannot compete with "main"
  // for detection.
  scratch.file("app/group-exec", "g", 0654);  // g+x, o+x would not count
  scratch.file("app/sub/tool", "t", 0744);
  scratch.file("app/sub/plain", "p", 0644);
  scratch.link("app/to-main", "main");
  scratch.link("app/to-dir", "sub");  // a linked directory is one entry
  // A dangling link is still an entry, and its target text is kept as written.
  scratch.link("app/dangling", "../../nowhere");
  auto result = scan(scratch);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  struct Want {
    std::string name;
    uint8_t flags;
    std::string target;
  };
  // Flags are 1 for an owner-executable file, 2 for a link and 0 otherwise. The order is main
  // first, then the top-level names sorted, then "sub/...".
  const std::vector<Want> want{
      {"main", 1, ""},      {"dangling", 2, "../../nowhere"}, {"group-exec", 0, ""},
      {"to-dir", 2, "sub"}, {"to-main", 2, "main"},           {"sub/plain", 0, ""},
      {"sub/tool", 1, ""},
  };
  ASSERT_EQ(result->items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(result->items[i].name, want[i].name);
    EXPECT_EQ(result->items[i].flags, want[i].flags) << want[i].name;
    EXPECT_EQ(result->items[i].linkTarget, want[i].target) << want[i].name;
    // A link carries only its target text, so sourcePath is checked for regular files alone.
    if (!result->items[i].isLink()) {
      EXPECT_EQ(result->items[i].sourcePath, scratch / ("app/" + want[i].name));
    }
  }
}

TEST(TreeScanner, EmptyDirectoriesAreSkippedWithOneWarningEach) {
  ScratchDir scratch;
  scratch.file("app/main", "m", 0755);
  scratch.dir("app/empty");
  // Nested empty directories give one warning, for the outermost directory that holds nothing
  // else.
  scratch.dir("app/chain/of/empties");  // one warning, for "chain"
  // "keep" holds a file, so the warning names "keep/hollow" itself. Warnings come sorted by full
  // path: chain, empty, keep/hollow.
  scratch.dir("app/keep/hollow");
  scratch.file("app/keep/file", "f");
  auto result = scan(scratch);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  EXPECT_EQ(namesOf(*result), (std::vector<std::string>{"main", "keep/file"}));
  std::vector<std::string> warned;
  for (const auto& w : result->warnings) warned.push_back(w.subject);
  EXPECT_EQ(warned, (std::vector<std::string>{scratch / "app/chain", scratch / "app/empty",
                                              scratch / "app/keep/hollow"}));
}

TEST(TreeScanner, TrailingSlashesOnTheDirectoryDoNotChangeTheResult) {
  ScratchDir scratch;
  scratch.file("app/main", "m", 0755);
  scratch.file("app/s/f", "f");
  auto plain = scanTree({scratch / "app", std::nullopt, std::nullopt});
  auto slashed = scanTree({scratch / "app//", std::nullopt, std::nullopt});
  ASSERT_TRUE(plain.ok() && slashed.ok());
  EXPECT_EQ(namesOf(*plain), namesOf(*slashed));
  // Item 0 is the main, so items[1] is "s/f". Its sourcePath has no doubled slash even though the
  // tree was given as "app//".
  EXPECT_EQ(slashed->items[1].sourcePath, scratch / "app/s/f");
}

// Main detection and --main, each case with the entry that must come first
// or the error it must produce.
struct MainCase {
  const char* label;
  // Builds the case's tree under scratch. "app" already exists when it runs, so empty_tree scans
  // an empty directory.
  std::function<void(const ScratchDir&)> tree;
  // nullopt asks the scan to detect the main; a value acts like --main as given.
  std::optional<std::string> mainName;
  std::string firstName;  // when the scan succeeds
  // When it fails: "." for the application directory, "app/..." for a
  // path in it, anything else for the --main argument as given.
  std::string errorSubject;
  std::string errorHas;
};

void PrintTo(const MainCase& c, std::ostream* os) { *os << c.label; }

class MainSelection : public ::testing::TestWithParam<MainCase> {};

TEST_P(MainSelection, PicksTheMainOrSaysWhyNot) {
  const MainCase& c = GetParam();
  ScratchDir scratch;
  // Creating "app" before the case's tree makes sure there is a directory to scan even when the
  // lambda adds nothing.
  scratch.dir("app");
  c.tree(scratch);
  auto result = scan(scratch, c.mainName);
  if (c.errorSubject.empty()) {
    ASSERT_TRUE(result.ok()) << result.error().reason;
    ASSERT_FALSE(result->items.empty());
    EXPECT_EQ(result->items.front().name, c.firstName);
    // The main always carries flag 1, even when its file lacks an execute bit
    // (named_not_executable_gets_flag).
    EXPECT_EQ(result->items.front().flags, 1);
    // The main appears once, not also at its sorted place.
    EXPECT_EQ(std::count_if(result->items.begin(), result->items.end(),
                            [&](const PackItem& i) { return i.name == c.firstName; }),
              1);
  } else {
    ASSERT_FALSE(result.ok()) << "accepted, first entry " << result->items.front().name;
    // Turns the case's shorthand into the expected subject. "." becomes the full path of app,
    // "app/x" becomes the scratch path plus "app/x", and anything else is compared verbatim.
    const std::string subject = c.errorSubject == "." ? (scratch / "app").string()
                                : c.errorSubject.starts_with("app/")
                                    ? (scratch / c.errorSubject).string()
                                    : c.errorSubject;
    EXPECT_EQ(result.error().subject, subject);
    EXPECT_NE(result.error().reason.find(c.errorHas), std::string::npos) << result.error().reason;
  }
}

// Detection counts only owner-executable regular files at the top level. With none, the error
// names the application directory and mentions --main. With two, it lists them ("one, two"). A
// named main bypasses detection and may be nested, not executable, or a link that resolves to a
// regular file inside the tree.
const MainCase kMainCases[] = {
    {"single_executable",
     [](const ScratchDir& s) {
       s.file("app/x", "", 0755);
       s.file("app/y", "");
     },
     std::nullopt, "x", "", ""},
    {"sorted_last_still_first",
     [](const ScratchDir& s) {
       // "zz" sorts after "a", yet as the main it is placed first.
       s.file("app/zz", "", 0755);
       s.file("app/a", "");
     },
     std::nullopt, "zz", "", ""},
    {"deeper_executables_do_not_count",
     [](const ScratchDir& s) {
       s.file("app/x", "", 0755);
       s.file("app/bin/y", "", 0755);
     },
     std::nullopt, "x", "", ""},
    {"executable_links_do_not_count",
     [](const ScratchDir& s) {
       s.file("app/x", "", 0755);
       s.link("app/alias", "x");
     },
     std::nullopt, "x", "", ""},
    {"none",
     [](const ScratchDir& s) {
       s.file("app/a", "");
       // The only executable is below the top level, so detection finds none.
       s.file("app/bin/y", "", 0755);
     },
     std::nullopt, "", ".", "--main"},
    {"empty_tree", [](const ScratchDir&) {}, std::nullopt, "", ".", "--main"},
    {"several",
     [](const ScratchDir& s) {
       s.file("app/one", "", 0755);
       // Mode 0700 still has the owner execute bit, so both files count and the scan refuses to
       // choose.
       s.file("app/two", "", 0700);
     },
     std::nullopt, "", ".", "one, two"},
    {"named_beats_several",
     [](const ScratchDir& s) {
       s.file("app/one", "", 0755);
       s.file("app/two", "", 0755);
     },
     "two", "two", "", ""},
    {"named_not_executable_gets_flag", [](const ScratchDir& s) { s.file("app/data", "", 0644); },
     "data", "data", "", ""},
    {"named_in_subdirectory",
     [](const ScratchDir& s) {
       s.file("app/bin/tool", "", 0755);
       s.file("app/a", "");
     },
     "bin/tool", "bin/tool", "", ""},
    {"named_with_dots_and_slashes", [](const ScratchDir& s) { s.file("app/bin/tool", "", 0755); },
     "./bin//tool", "bin/tool", "", ""},
    {"named_missing", [](const ScratchDir& s) { s.file("app/a", "", 0755); }, "nope", "",
     "app/nope", "not found"},
    {"named_directory", [](const ScratchDir& s) { s.file("app/bin/a", "", 0755); }, "bin", "",
     "app/bin", "directory"},
    // A link to a regular file of the tree is run as that file.
    {"named_link",
     [](const ScratchDir& s) {
       s.file("app/a", "", 0755);
       s.link("app/l", "a");
     },
     "l", "a", "", ""},
    {"named_link_to_a_link",
     [](const ScratchDir& s) {
       s.file("app/lib/python3.11", "", 0755);
       // The first link resolves to "lib/python3", which is itself a link to "python3.11". Both
       // hops are followed, so the main becomes lib/python3.11.
       s.link("app/bin/python3", "../lib/python3");
       s.link("app/lib/python3", "python3.11");
     },
     "bin/python3", "lib/python3.11", "", ""},
    {"named_link_leading_out",
     [](const ScratchDir& s) {
       s.file("app/a", "", 0755);
       s.file("outside", "", 0755);
       // The link's target lies outside "app". The error subject is the link and the reason quotes
       // the target.
       s.link("app/l", "../outside");
     },
     "l", "", "app/l", "symbolic link to '../outside', which is not a regular file of the"},
    {"named_link_to_a_directory",
     [](const ScratchDir& s) {
       s.file("app/bin/a", "", 0755);
       s.link("app/l", "bin");
     },
     "l", "", "app/l", "symbolic link to 'bin'"},
    {"named_dangling_link",
     [](const ScratchDir& s) {
       s.file("app/a", "", 0755);
       s.link("app/l", "nope");
     },
     "l", "", "app/l", "symbolic link to 'nope'"},
    {"named_through_linked_directory",
     [](const ScratchDir& s) {
       s.file("app/real/tool", "", 0755);
       // "alias" is a link to a directory, so "alias/tool" passes through a link and is refused,
       // even though "real/tool" exists.
       s.link("app/alias", "real");
     },
     "alias/tool", "", "app/alias/tool", "not a regular file"},
    {"named_parent",
     [](const ScratchDir& s) {
       s.file("app/a", "", 0755);
       s.file("outside", "", 0755);
     },
     "../outside", "", "../outside", "inside"},
    {"named_absolute", [](const ScratchDir& s) { s.file("app/a", "", 0755); }, "/bin/sh", "",
     "/bin/sh", "inside"},
};

INSTANTIATE_TEST_SUITE_P(Cases, MainSelection, ::testing::ValuesIn(kMainCases),
                         [](const auto& info) { return std::string(info.param.label); });

// An absolute --main (the scratch directory's path, then `given`) that lies
// inside the tree is taken relative to it; one outside is refused.
struct AbsoluteMainCase {
  const char* label;
  std::string given;
  std::string firstName;  // empty: refused
  std::string errorHas;
};

void PrintTo(const AbsoluteMainCase& c, std::ostream* os) { *os << c.label; }

class AbsoluteMain : public ::testing::TestWithParam<AbsoluteMainCase> {};

TEST_P(AbsoluteMain, IsTakenRelativeToTheTreeWhenInsideIt) {
  const AbsoluteMainCase& c = GetParam();
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  scratch.file("app/bin/tool", "#!/bin/sh\n", 0755);
  scratch.link("app/bin/alias", "tool");
  // "via" is a second path to "app". An absolute main written through it must still land inside
  // the scanned tree.
  scratch.link("via", "app");
  scratch.file("outside", "#!/bin/sh\n", 0755);
  // Each case's text is appended to the scratch path, so "app/run" becomes an absolute path to
  // that file.
  const std::string given = scratch.path().string() + "/" + c.given;
  auto result = scan(scratch, given);
  if (c.firstName.empty()) {
    ASSERT_FALSE(result.ok()) << "accepted, first entry " << result->items.front().name;
    EXPECT_NE(result.error().reason.find(c.errorHas), std::string::npos) << result.error().reason;
  } else {
    ASSERT_TRUE(result.ok()) << result.error().reason;
    EXPECT_EQ(result->items.front().name, c.firstName);
  }
}

// Absolute paths are taken relative to the tree after ".", "//" and ".." are resolved and links
// are followed. "app/../outside" and the tree directory itself are refused as not inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbsoluteMain,
    ::testing::Values(AbsoluteMainCase{"inside", "app/bin/tool", "bin/tool", ""},
                      AbsoluteMainCase{"top", "app/run", "run", ""},
                      AbsoluteMainCase{"dots_and_slashes", "app/./bin//tool", "bin/tool", ""},
                      AbsoluteMainCase{"up_and_back", "app/bin/../bin/tool", "bin/tool", ""},
                      // The tree given one way, the main through a link to it.
                      AbsoluteMainCase{"through_a_linked_tree", "via/bin/tool", "bin/tool", ""},
                      AbsoluteMainCase{"a_link_is_run_as_its_file", "app/bin/alias", "bin/tool",
                                       ""},
                      AbsoluteMainCase{"outside", "outside", "", "inside"},
                      AbsoluteMainCase{"up_and_out", "app/../outside", "", "inside"},
                      AbsoluteMainCase{"the_tree_itself", "app", "", "inside"},
                      AbsoluteMainCase{"missing_inside", "app/nope", "", "not found"}),
    [](const auto& info) { return std::string(info.param.label); });

// --exclude: which names each pattern leaves out of a tree of every kind of
// place a name can stand, and that a left-out directory takes all it holds.
struct ExcludeCase {
  const char* label;
  std::vector<std::string> patterns;
  std::vector<std::string> names;      // what remains, in payload order
  std::vector<std::string> unmatched;  // patterns warned about
};

void PrintTo(const ExcludeCase& c, std::ostream* os) { *os << c.label; }

// The tree holds run, a.pyc, docs/a.html, docs/deep/b.html, src/a.pyc and src/cache/x. A pattern
// without '/' matches a name at any depth. A trailing '/' matches directories only, so "a.pyc/"
// meets the file and is warned about. "[ab].*" takes both a.pyc files and both .html files.
const ExcludeCase kExcludeCases[] = {
    {"none", {}, {"run", "a.pyc", "docs/a.html", "docs/deep/b.html", "src/a.pyc", "src/cache/x"},
     {}},
    {"name_at_any_depth", {"*.pyc"}, {"run", "docs/a.html", "docs/deep/b.html", "src/cache/x"}, {}},
    {"directory_with_all_it_holds", {"cache"},
     {"run", "a.pyc", "docs/a.html", "docs/deep/b.html", "src/a.pyc"}, {}},
    // With a '/', from the top, '*' not crossing a '/'.
    {"path_from_the_top", {"docs/*.html"},
     {"run", "a.pyc", "docs/deep/b.html", "src/a.pyc", "src/cache/x"}, {}},
    {"anchored_by_a_leading_slash", {"/a.pyc"},
     {"run", "docs/a.html", "docs/deep/b.html", "src/a.pyc", "src/cache/x"}, {}},
    {"anchored_by_dot_slash", {"./src"}, {"run", "a.pyc", "docs/a.html", "docs/deep/b.html"}, {}},
    {"trailing_slash_directories_alone", {"a.pyc/", "deep/"},
     {"run", "a.pyc", "docs/a.html", "src/a.pyc", "src/cache/x"}, {"a.pyc/"}},
    {"character_class", {"[ab].*"}, {"run", "src/cache/x"}, {}},
    {"several_and_one_unmatched", {"*.html", "nothing-*", "x"},
     {"run", "a.pyc", "src/a.pyc"}, {"nothing-*"}},
};

class Exclude : public ::testing::TestWithParam<ExcludeCase> {};

TEST_P(Exclude, LeavesOutWhatThePatternsMatch) {
  const ExcludeCase& c = GetParam();
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  for (const char* name : {"a.pyc", "docs/a.html", "docs/deep/b.html", "src/a.pyc", "src/cache/x"}) {
    scratch.file(std::string("app/") + name, name);
  }
  // The main is detected, since "run" is the only executable and no pattern here matches it.
  auto result = scan(scratch, std::nullopt, c.patterns);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  EXPECT_EQ(namesOf(*result), c.names);
  std::vector<std::string> unmatched;
  // Every warning from these scans must read "--exclude '<pattern>' matched nothing". The pattern
  // is cut out from between the fixed start and end, so "--exclude 'nothing-*' matched nothing"
  // gives "nothing-*".
  for (const Error& warning : result->warnings) {
    const std::string start = "--exclude '";
    ASSERT_TRUE(warning.reason.starts_with(start)) << warning.reason;
    ASSERT_TRUE(warning.reason.ends_with("' matched nothing")) << warning.reason;
    unmatched.push_back(warning.reason.substr(start.size(), warning.reason.size() - start.size() -
                                                                 strlen("' matched nothing")));
  }
  EXPECT_EQ(unmatched, c.unmatched);
}

INSTANTIATE_TEST_SUITE_P(Cases, Exclude, ::testing::ValuesIn(kExcludeCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A main left out is no main; nor is a link's target that was left out.
TEST(ExcludeMain, ALeftOutMainIsNotFound) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  scratch.file("app/tool.bin", "#!/bin/sh\n", 0755);
  scratch.link("app/tool", "tool.bin");
  // The named main matches "*.bin", so the scan fails instead of packing without it.
  auto named = scan(scratch, std::string("tool.bin"), {"*.bin"});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().reason, "main executable is left out by --exclude");
  scratch.file("app/bin/tool", "#!/bin/sh\n", 0755);
  // Excluding the directory "bin" takes "bin/tool" with it, so the named main is left out in the
  // same way.
  auto inDirectory = scan(scratch, std::string("bin/tool"), {"bin"});
  ASSERT_FALSE(inDirectory.ok());
  EXPECT_EQ(inDirectory.error().reason, "main executable is left out by --exclude");
  // The link itself is not excluded, but its target is. The error then reports the link as
  // pointing at something that is no longer a regular file of the tree.
  auto linked = scan(scratch, std::string("tool"), {"*.bin"});
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().reason.find("symbolic link to 'tool.bin'"), std::string::npos)
      << linked.error().reason;
  // Left out, the second executable at the top no longer stands beside the
  // main to be detected.
  auto detected = scan(scratch, std::nullopt, {"tool*", "bin"});
  ASSERT_TRUE(detected.ok()) << detected.error().reason;
  EXPECT_EQ(namesOf(*detected), std::vector<std::string>{"run"});
}

// A directory that only excluded names filled is what was asked for: no
// warning that it is empty.
TEST(ExcludeMain, ADirectoryEmptiedByPatternsIsNotWarnedAbout) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  // The directory's only file is excluded. The scan gives no empty-directory warning and, because
  // the pattern matched, no unmatched-pattern warning either.
  scratch.file("app/__pycache__/a.pyc", "x");
  auto result = scan(scratch, std::nullopt, {"*.pyc"});
  ASSERT_TRUE(result.ok()) << result.error().reason;
  EXPECT_EQ(namesOf(*result), std::vector<std::string>{"run"});
  EXPECT_TRUE(result->warnings.empty()) << result->warnings.front().reason;
}

struct ExcludeRefusal {
  std::string pattern;
  std::string problem;
};

// Each refused pattern's exact message is checked. "", "/", "./" and "." are refused, while ".*"
// returns nullopt and so is accepted even though it starts with '.'.
TEST(ExcludeMain, PatternsThatNameNothingOrEverythingAreRefused) {
  for (const ExcludeRefusal& c : {ExcludeRefusal{"", "--exclude needs a pattern that is not empty"},
                                  ExcludeRefusal{"/", "--exclude '/' names the whole application "
                                                      "directory"},
                                  ExcludeRefusal{"./", "--exclude './' names the whole "
                                                       "application directory"},
                                  ExcludeRefusal{".", "--exclude '.' names the whole application "
                                                      "directory"}}) {
    EXPECT_EQ(ExcludePatterns::problem(c.pattern), c.problem) << c.pattern;
  }
  EXPECT_EQ(ExcludePatterns::problem(".*"), std::nullopt);
}

}  // namespace
}  // namespace morvex::pack::test
