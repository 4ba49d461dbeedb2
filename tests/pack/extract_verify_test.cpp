// `extract` and `verify` as users run them: a tree comes back as it was
// packed, names that would leave the directory are refused before anything
// is written, and verify answers every file in one line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "harness.h"
#include "payload/format.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

// Every error the packer prints begins with this; the tests build the expected start of a line
// from it, then the path the error is about, then ": ".
constexpr std::string_view kErrorPrefix = "morvex-pack: error: ";

// One entry as payloadOf writes it; the kFlagLink bit in `flags` decides whether `body` goes out
// as a NUL-ended link target or as length-prefixed contents.
struct RawEntry {
  std::string name;
  uint8_t flags;
  std::string body;  // contents, or a link's target
};

// A payload written by hand, so names the packer never produces can be had.
std::string payloadOf(const std::vector<RawEntry>& entries) {
  // The payload opens with these three bytes; each entry then follows as its name, a NUL ending
  // the name, and one flags byte.
  Bytes bytes = bytesOf("KAX");
  for (const RawEntry& e : entries) {
    bytes = concat({bytes, bytesOf(e.name), Bytes{0, e.flags}});
    // A link's target ends at its NUL and carries no length, while other entries get a
    // little-endian 64-bit length before their contents, so contents may hold NUL bytes.
    if (e.flags & kFlagLink) {
      bytes = concat({bytes, bytesOf(e.body), Bytes{0}});
    } else {
      bytes = concat({bytes, u64le(e.body.size()), bytesOf(e.body)});
    }
  }
  // A zero byte where the next name would begin ends the list, like an empty name.
  bytes.push_back(0);
  // The trailing length counts every byte before it, magic and end byte included: payloadOf({}) is
  // 3 + 1 = 4 bytes, then an 8-byte field holding 4, 12 bytes in all.
  bytes = concat({bytes, u64le(bytes.size())});
  return std::string(bytes.begin(), bytes.end());
}

// lstat reports a symlink's own mode rather than its target's, so treeOf can show links as links;
// on failure the expectation records the path and the zeroed mode comes back.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Built from iterators, so NUL bytes in the file stay in the string.
std::string contentsOf(const std::string& path) {
  const Bytes b = readBytes(path);
  return std::string(b.begin(), b.end());
}

// Every path below `dir`, with what it is: "dir 755", "file 644 <contents>",
// "link -> <target>".
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // Keyed by relative path, so comparing two trees ignores the order the iterator visits them in;
  // the iterator does not enter symlinked directories, so each link appears once as a link.
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    const mode_t mode = modeOf(e.path());
    char perms[8];
    // Only the permission and special bits stay, in octal: a regular file's mode 0100755 prints as
    // "755".
    std::snprintf(perms, sizeof perms, "%o", static_cast<unsigned>(mode & 07777));
    // Tested before S_ISDIR because lstat's mode for a link is the link's, never the directory it
    // may point to.
    if (S_ISLNK(mode)) {
      tree[rel] = "link -> " + fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(mode)) {
      tree[rel] = std::string("dir ") + perms;
    } else {
      tree[rel] = std::string("file ") + perms + " " + contentsOf(e.path());
    }
  }
  return tree;
}

// The umask decides the modes; these tests fix it so the expected modes
// are the documented ones.
class WithUmask022 : public ::testing::Test {
 protected:
  // The previous umask is kept and put back in TearDown so later tests see it unchanged; under 022
  // new files get 644 and new directories 755 unless made executable.
  void SetUp() override { saved_ = ::umask(022); }
  void TearDown() override { ::umask(saved_); }
  mode_t saved_ = 0;
};

// The parameter, "payload" or "launcher", picks which packer command makes the input extract then
// reads.
class ExtractRoundTrip : public WithUmask022, public ::testing::WithParamInterface<std::string> {};

// A packed tree comes back whole from a payload file and from a built
// launcher alike: contents, the executable bit, links as links (dangling
// and absolute ones too, untouched), nested directories.
TEST_P(ExtractRoundTrip, GivesBackThePackedTree) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\necho run\n", 0755);
  scratch.file("app/data.txt", "data", 0600);  // packed without modes: comes back 0644
  scratch.file("app/lib/tool", "tool", 0700);
  scratch.link("app/lib/current", "tool");
  // Absolute and dangling: extract must write it as given, neither following nor resolving it.
  scratch.link("app/far", "/nonexistent/target");
  scratch.file("app/a/b/c/deep", std::string("\0\1\2", 3), 0644);
  const std::string input = scratch / "input";
  const std::string command = GetParam() == "launcher" ? "build" : "payload";
  // Both commands write to `input`, so the extract call below is the same for either parameter.
  const RunResult packed = runPacker({command, scratch / "app", "-o", input});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  const RunResult r = runPacker({"extract", input, "-o", scratch / "out"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A successful extract is silent on both streams.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The 0700 tool comes back 755 and the 0600 data 644: modes come from the umask and the
  // executable mark alone.
  const std::map<std::string, std::string> want{
      {"run", "file 755 #!/bin/sh\necho run\n"},
      {"data.txt", "file 644 data"},
      {"far", "link -> /nonexistent/target"},
      {"lib", "dir 755"},
      {"lib/tool", "file 755 tool"},
      {"lib/current", "link -> tool"},
      {"a", "dir 755"},
      {"a/b", "dir 755"},
      {"a/b/c", "dir 755"},
      {"a/b/c/deep", std::string("file 644 \0\1\2", 12)},
  };
  EXPECT_EQ(treeOf(scratch / "out"), want);
  // The output directory extract creates follows the umask too.
  EXPECT_EQ(modeOf(scratch / "out") & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExtractRoundTrip, ::testing::Values("payload", "launcher"));

TEST_F(WithUmask022, ExtractWritesIntoAnExistingEmptyDirectoryAndKeepsItsMode) {
  ScratchDir scratch;
  scratch.file("p", payloadOf({{"main", kFlagExecutable, "m"}}));
  scratch.dir("out");
  // Set to 0700 so the last check can show extract left an existing directory's mode alone; the
  // "out/" spelling with a trailing slash is accepted as well.
  ASSERT_EQ(::chmod((scratch / "out").c_str(), 0700), 0);
  const RunResult r = runPacker({"extract", scratch / "p", "-o", scratch / "out/"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(treeOf(scratch / "out"), (std::map<std::string, std::string>{{"main", "file 755 m"}}));
  EXPECT_EQ(modeOf(scratch / "out") & 07777, 0700u);
}

// A hand-written payload extract must refuse, and a fragment its single error line has to contain.
struct Refusal {
  const char* label;
  std::vector<RawEntry> entries;
  std::string reasonHas;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

// The bool says whether the output directory exists, empty, before extract runs.
class ExtractRefuses : public ::testing::TestWithParam<std::tuple<Refusal, bool>> {};

// One line naming the input, and nothing written: not outside (the
// scratch directory holds only what the test made), not inside either.
TEST_P(ExtractRefuses, NamesThatWouldLeaveTheDirectory) {
  const auto& [refusal, outExists] = GetParam();
  ScratchDir scratch;
  // The input sits in "inner" so the scratch root holds only that directory, and anything written
  // beside or above the output shows up in the listings below.
  scratch.dir("inner");
  const std::string input = scratch / "inner/p";
  scratch.file("inner/p", payloadOf(refusal.entries));
  if (outExists) scratch.dir("inner/out");
  const RunResult r = runPacker({"extract", input, "-o", scratch / "inner/out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.errLines()[0].starts_with(std::string(kErrorPrefix) + input + ": ")) << r.err;
  EXPECT_NE(r.err.find(refusal.reasonHas), std::string::npos) << r.err;
  // Nothing may appear outside "inner", nor inside the output directory, so the refusal must come
  // before the first entry is written.
  EXPECT_EQ(listDir(scratch.path()), std::vector<std::string>{"inner"});
  EXPECT_EQ(listDir(scratch / "inner"),
            outExists ? (std::vector<std::string>{"out", "p"}) : std::vector<std::string>{"p"});
  if (outExists) {
    EXPECT_EQ(listDir(scratch / "inner/out"), std::vector<std::string>{});
  }
}

// Each case places a plain entry "run" before the bad one, so extract must check the whole payload
// before writing anything.
const Refusal kRefusals[] = {
    {"absolute", {{"run", 1, "r"}, {"/tmp/evil", 0, "x"}}, "absolute"},
    {"dotdot", {{"run", 1, "r"}, {"../evil", 0, "x"}}, "'..'"},
    {"dotdot_deeper", {{"run", 1, "r"}, {"a/b/../../../evil", 0, "x"}}, "'..'"},
    {"through_a_link_upwards",
     {{"run", 1, "r"}, {"up", kFlagLink, ".."}, {"up/evil", 0, "x"}},
     "through the link 'up'"},
    {"through_an_absolute_link",
     {{"run", 1, "r"}, {"tmp", kFlagLink, "/tmp"}, {"tmp/evil", 0, "x"}},
     "through the link 'tmp'"},
    {"file_over_a_link",
     {{"run", 1, "r"}, {"l", kFlagLink, "../evil"}, {"l", 0, "x"}},
     "more than once"},
};

// Every refusal runs against a new output directory and against an existing empty one; the suffix
// keeps the test names apart.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractRefuses,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_into_empty_dir" : "_into_new_dir");
                         });

// What extract refuses, verify reports as an error and embed warns about,
// wrapping the payload all the same.
class UnsafeNames : public ::testing::TestWithParam<Refusal> {};

TEST_P(UnsafeNames, VerifyRefusesThemAndEmbedWarnsButWraps) {
  const Refusal& refusal = GetParam();
  ScratchDir scratch;
  const std::string input = scratch / "p";
  scratch.file("p", payloadOf(refusal.entries));

  // verify reports the same names as one error line and fails.
  const RunResult verified = runPacker({"verify", input});
  EXPECT_EQ(verified.exitCode, 1);
  EXPECT_EQ(verified.out, "");
  ASSERT_EQ(verified.errLines().size(), 1u) << verified.err;
  EXPECT_TRUE(verified.errLines()[0].starts_with(std::string(kErrorPrefix) + input + ": "));
  EXPECT_NE(verified.err.find(refusal.reasonHas), std::string::npos) << verified.err;

  // embed still succeeds and wraps the payload, with one warning line carrying the same reason.
  const RunResult embedded = runPacker({"embed", input, "-o", scratch / "p.run"});
  EXPECT_EQ(embedded.exitCode, 0) << embedded.err;
  ASSERT_EQ(embedded.errLines().size(), 1u) << embedded.err;
  EXPECT_TRUE(embedded.errLines()[0].starts_with("morvex-pack: warning: " + input + ": "));
  EXPECT_NE(embedded.err.find(refusal.reasonHas), std::string::npos) << embedded.err;
  // The wrapped result must still be readable by list.
  EXPECT_EQ(runPacker({"list", scratch / "p.run"}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsafeNames, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// Each unsafe name is counted, the first one named.
TEST(UnsafeNames, VerifyCountsTheOthers) {
  ScratchDir scratch;
  // Two unsafe names: the message names the first, "/abs", and counts the other as "1 more".
  scratch.file("p", payloadOf({{"run", 1, "r"}, {"/abs", 0, "x"}, {"../up", 0, "y"}}));
  const RunResult r = runPacker({"verify", scratch / "p"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, std::string(kErrorPrefix) + (scratch / "p").string() +
                       ": entry '/abs' is an absolute path (and 1 more unsafe names)\n");
}

// `make` prepares what sits at the output path before extract runs; `out` defaults to "out" and
// only parent_missing points it deeper.
struct Destination {
  const char* label;
  std::function<void(const ScratchDir&)> make;
  std::string reasonHas;
  std::string out = "out";
};

void PrintTo(const Destination& d, std::ostream* os) { *os << d.label; }

class ExtractDestination : public ::testing::TestWithParam<Destination> {};

TEST_P(ExtractDestination, IsRefusedUnlessNewOrEmpty) {
  ScratchDir scratch;
  scratch.file("p", payloadOf({{"main", kFlagExecutable, "m"}}));
  GetParam().make(scratch);
  // Taken after `make`, so any entry extract adds or removes in the scratch root shows as a
  // difference.
  const auto before = listDir(scratch.path());
  const RunResult r = runPacker({"extract", scratch / "p", "-o", scratch / GetParam().out});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  // Here the error names the destination, not the input file.
  EXPECT_TRUE(r.errLines()[0].starts_with(std::string(kErrorPrefix) +
                                          (scratch / GetParam().out).string() + ": "))
      << r.err;
  EXPECT_NE(r.err.find(GetParam().reasonHas), std::string::npos) << r.err;
  EXPECT_EQ(listDir(scratch.path()), before);
  // A real directory at "out" must still hold just the one file the case made; the symlink check
  // keeps a link from being counted as the directory.
  if (fs::is_directory(scratch / "out") && !fs::is_symlink(scratch / "out")) {
    EXPECT_EQ(listDir(scratch / "out").size(), 1u);
  }
}

// A lone hidden file counts as not empty; a dangling link cannot be created through; a missing
// parent is reported with the system's "No such file" text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractDestination,
    ::testing::Values(
        Destination{"not_empty", [](const ScratchDir& s) { s.file("out/old", "o"); }, "not empty"},
        Destination{"holds_only_a_hidden_file",
                    [](const ScratchDir& s) { s.file("out/.hidden", ""); }, "not empty"},
        Destination{"is_a_file", [](const ScratchDir& s) { s.file("out", "o"); },
                    "not a directory"},
        Destination{"dangling_link", [](const ScratchDir& s) { s.link("out", "no/such/dir"); },
                    "cannot create"},
        Destination{"parent_missing", [](const ScratchDir&) {}, "No such file", "no/such/out"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- verify ---------------------------------------------------------------

struct VerifyCase {
  // `make` writes or leaves absent the file at `path`, `exitCode` is what verify must return, and
  // `lineHas` a fragment its one line must contain.
  const char* label;
  std::function<void(const ScratchDir&, const std::string& path)> make;
  int exitCode;
  std::string lineHas;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, SaysSoInOneLine) {
  ScratchDir scratch;
  const std::string path = scratch / "input";
  GetParam().make(scratch, path);
  const RunResult r = runPacker({"verify", path});
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.out << r.err;
  // Success answers on stdout and failure on stderr, the other stream staying empty; either way
  // the answer is exactly one line ending in a newline.
  const std::string& shown = r.exitCode == 0 ? r.out : r.err;
  EXPECT_EQ(r.exitCode == 0 ? r.err : r.out, "");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_EQ(shown.back(), '\n');
  const std::string start =
      r.exitCode == 0 ? path + ": ok: " : std::string(kErrorPrefix) + path + ": ";
  EXPECT_TRUE(shown.starts_with(start)) << shown;
  EXPECT_NE(shown.find(GetParam().lineHas), std::string::npos) << shown;
}

// Two entries: "run" with ten bytes of contents, and the link "l" pointing to it.
const std::string kGood = payloadOf({{"run", 1, "#!/bin/sh\n"}, {"l", kFlagLink, "run"}});

const VerifyCase kVerifyCases[] = {
    {"payload", [](const ScratchDir& s, const std::string&) { s.file("input", kGood); }, 0,
     "well-formed payload of 2 entries, " + std::to_string(kGood.size()) + " bytes"},
    {"launcher",
     [](const ScratchDir& s, const std::string& p) {
       s.file("app/run", "#!/bin/sh\n", 0755);
       ASSERT_EQ(runPacker({"build", s / "app", "-o", p}).exitCode, 0);
     },
     0, "launcher with a well-formed payload of 1 entry"},
    {"no_entries", [](const ScratchDir& s, const std::string&) { s.file("input", payloadOf({})); },
     0, "0 entries"},
    {"bad_magic",
     [](const ScratchDir& s, const std::string&) { s.file("input", "KAY" + kGood.substr(3)); }, 1,
     "not a one file or a payload file"},
    {"contents_past_the_end",
     [](const ScratchDir& s, const std::string&) {
       // The magic (3), "run" and its NUL (4), the flags byte (1) and the length field (8), then
       // only 3 of the 10 promised content bytes.
       s.file("input", kGood.substr(0, 3 + 4 + 1 + 8 + 3));
     },
     1, "remain"},
    {"no_end_marker",
     [](const ScratchDir& s, const std::string&) {
       // Dropping 9 bytes removes the 8-byte length field and the end byte, so the list stops
       // after the link's target with no end marker.
       s.file("input", kGood.substr(0, kGood.size() - 9));
     },
     1, "end marker"},
    {"length_field_cut",
     [](const ScratchDir& s, const std::string&) {
       // One byte short leaves only 7 of the length field's 8 bytes.
       s.file("input", kGood.substr(0, kGood.size() - 1));
     },
     1, "length field"},
    {"length_field_wrong",
     [](const ScratchDir& s, const std::string&) {
       std::string bad = kGood;
       // size() - 8 is the length field's lowest byte; flipping its low bit makes the stored
       // length differ by one from the real one.
       bad[bad.size() - 8] ^= 1;
       s.file("input", bad);
     },
     1, "length field holds"},
    {"bytes_after_the_payload",
     [](const ScratchDir& s, const std::string&) { s.file("input", kGood + "x"); }, 1,
     "unexpected bytes"},
    {"elf_without_payload",
     [](const ScratchDir&, const std::string& p) { fs::copy_file(MORVEX_PACK_PATH, p); }, 1,
     "not a one file (no payload)"},
    {"missing", [](const ScratchDir&, const std::string&) {}, 1, "No such file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Verify, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A file this packer did not write is named for what it is not, in the
// words of the commands, whichever of them reads it; extract writes nothing.
struct ForeignCase {
  // `make` creates the input at `path`, and `reason` is the exact text the error must end with.
  const char* label;
  std::function<void(const ScratchDir&, const std::string& path)> make;
  std::string reason;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.label; }

const ForeignCase kForeignCases[] = {
    {"program", [](const ScratchDir&, const std::string& p) { fs::copy_file(MORVEX_PACK_PATH, p); },
     "not a one file (no payload)"},
    {"text", [](const ScratchDir& s, const std::string&) { s.file("input", "notes\n"); },
     "not a one file or a payload file"},
    {"elf_header_alone",
     [](const ScratchDir& s, const std::string&) {
       // An ELF identification at the start with zeros after it, which the reader reports as a
       // header naming no section header table.
       std::string head(64, '\0');
       head.replace(0, 6,
                    "\x7f"
                    "ELF\x02\x01");
       s.file("input", head);
     },
     "not a one file, or a damaged one (malformed ELF file: no section header table)"},
    // A one file cut short, as a broken download leaves it: its section
    // table, written last, is the first thing lost.
    {"one_file_cut_short",
     [](const ScratchDir& s, const std::string& p) {
       s.file("app/run", "#!/bin/sh\n", 0755);
       // The 100000-byte file keeps the one file long enough that cutting 50000 bytes off its end
       // still leaves its start intact.
       s.file("app/data", std::string(100000, 'd'));
       ASSERT_EQ(runPacker({"build", s / "app", "-o", p}).exitCode, 0);
       fs::resize_file(p, fs::file_size(p) - 50000);
     },
     "not a one file, or a damaged one (malformed ELF file: section header table runs past "
     "the end of the file)"},
};

// Each foreign file is paired with the name of the command that reads it.
class ForeignFiles : public ::testing::TestWithParam<std::tuple<ForeignCase, std::string>> {};

TEST_P(ForeignFiles, AreSaidNotToBeOneFiles) {
  const auto& [c, command] = GetParam();
  ScratchDir scratch;
  const std::string path = scratch / "input";
  c.make(scratch, path);
  std::vector<std::string> args = {command, path};
  // Only extract takes -o, and the check below requires that it created nothing there.
  if (command == "extract") args.insert(args.end(), {"-o", scratch / "out"});
  const RunResult r = runPacker(args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The whole of stderr is compared: one line, with the same reason whichever command read the
  // file.
  EXPECT_EQ(r.err, std::string(kErrorPrefix) + path + ": " + c.reason + "\n");
  EXPECT_FALSE(isPresent(scratch / "out"));
}

// Every foreign file is tried under list, verify and extract.
INSTANTIATE_TEST_SUITE_P(Cases, ForeignFiles,
                         ::testing::Combine(::testing::ValuesIn(kForeignCases),
                                            ::testing::Values("list", "verify", "extract")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace morvex::pack::test
