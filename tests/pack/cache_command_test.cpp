// `morvex-pack cache`: the record heading it reads, and list and clean on
// real cached trees that real one files unpacked in a scratch cache, with
// trees that a launch's eviction would never take beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

#include "harness.h"
#include "pack/cache/record_heading.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// ---- The record's heading -------------------------------------------------

const std::string kHeading =
    "morvex-onefile cached run directory\n"
    "used 00000001797557498763\n"
    "product 8 My\nApp x\n"
    "build 964e861f5f09018e2953e1347694f2e0\n"
    "payload 123\n"
    "f 3 run";

TEST(RecordHeadingRead, GivesTheProductTheBuildAndTheLastUse) {
  const auto heading = parseRecordHeading(kHeading);
  ASSERT_TRUE(heading.has_value());
  EXPECT_EQ(heading->lastUse, 1797557498763u);
  EXPECT_EQ(heading->product, "My\nApp x");
  EXPECT_EQ(heading->buildId, "964e861f5f09018e2953e1347694f2e0");
}

// Every cut that ends before the build line's end reads as no heading.
TEST(RecordHeadingRead, EveryTruncationBeforeTheBuildLineEndsIsNone) {
  // buildEnd is the offset of the newline that closes the build line, so lengths 0 through
  // buildEnd cut the text at or before that newline and each must be rejected; the check after the
  // loop shows that buildEnd + 1 bytes, which keep the newline, are enough, so the payload and f
  // lines are not required.
  const size_t buildEnd = kHeading.find("\npayload");
  for (size_t length = 0; length <= buildEnd; ++length) {
    EXPECT_FALSE(parseRecordHeading(kHeading.substr(0, length)).has_value()) << length;
  }
  EXPECT_TRUE(parseRecordHeading(kHeading.substr(0, buildEnd + 1)).has_value());
}

// Each case replaces the first occurrence of `from` in kHeading with `to`, breaking one field
// while the rest of the heading stays as it was.
struct CorruptHeading {
  const char* label;
  std::string from;
  std::string to;
};

void PrintTo(const CorruptHeading& c, std::ostream* os) { *os << c.label; }

// For example, use_too_short leaves 19 of the 20 digits, use_past_64_bits has twenty nines, more
// than any 64-bit value holds, and the product_length cases make the declared length disagree with
// the 8 bytes "My\nApp x" that follow, or leave it empty or far too large;
// older_format_without_use drops both the used and the product lines.
const CorruptHeading kCorruptHeadings[] = {
    {"other_first_line", "cached run directory", "cached run folder"},
    {"older_format_without_use", "used 00000001797557498763\nproduct 8 My\nApp x\n", ""},
    {"use_too_short", "used 00000001797557498763", "used 0000001797557498763"},
    {"use_too_long", "used 00000001797557498763", "used 000000001797557498763"},
    {"use_not_digits", "used 00000001797557498763", "used 0000000179755749876x"},
    {"use_past_64_bits", "used 00000001797557498763", "used 99999999999999999999"},
    {"no_product", "product 8 My\nApp x\n", ""},
    {"product_length_too_long", "product 8 ", "product 9 "},
    {"product_length_too_short", "product 8 ", "product 7 "},
    {"product_length_missing", "product 8 ", "product  "},
    {"product_length_huge", "product 8 ", "product 99999999999999999999 "},
    {"product_with_nul", "My\nApp x", std::string("My\nA\0p x", 8)},
    {"no_build", "build 964e861f5f09018e2953e1347694f2e0\n", "payload 1\n"},
    {"empty_build", "build 964e861f5f09018e2953e1347694f2e0", "build "},
    {"build_too_long", "build 964e861f5f09018e2953e1347694f2e0",
     "build 964e861f5f09018e2953e1347694f2e00"},
};

class RecordHeadingCorrupt : public ::testing::TestWithParam<CorruptHeading> {};

TEST_P(RecordHeadingCorrupt, IsNone) {
  const CorruptHeading& c = GetParam();
  // The edit is made on a copy, so kHeading stays intact for the other cases.
  std::string text = kHeading;
  const size_t at = text.find(c.from);
  // Stops a case whose `from` no longer occurs before replace is handed npos, which would throw.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, c.from.size(), c.to);
  EXPECT_FALSE(parseRecordHeading(text).has_value()) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordHeadingCorrupt, ::testing::ValuesIn(kCorruptHeadings),
                         [](const auto& info) { return std::string(info.param.label); });

// A product as long as a one file carries is read, one byte more is not.
TEST(RecordHeadingRead, TheLongestProductFits) {
  // kTextFieldSize - 1 bytes must be accepted and kTextFieldSize bytes rejected; the short build
  // id "ab" is accepted here, so the product's length alone decides the outcome.
  for (const size_t length : {kTextFieldSize - 1, kTextFieldSize}) {
    const std::string product(length, 'p');
    const std::string text = "morvex-onefile cached run directory\nused 00000000000000000001\n"
                             "product " + std::to_string(product.size()) + " " + product +
                             "\nbuild ab\n";
    const auto heading = parseRecordHeading(text);
    EXPECT_EQ(heading.has_value(), length < kTextFieldSize) << length;
    if (heading) {
      EXPECT_EQ(heading->product, product);
    }
  }
}

// ---- list and clean on real trees -----------------------------------------

class CacheCommand : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory holding the tree to pack, an empty cache directory
  // and an empty home, so nothing outside the scratch directory is read or changed.
  CacheCommand() {
    scratch_.file("app/run", "#!/bin/sh\necho ran\n", 0755);
    scratch_.dir("cache");
    scratch_.dir("home");
  }

  // A one file of `product` whose tree is unpacked by running it once;
  // `variant` makes each build different. Gives the tree's path.
  fs::path runBuild(const std::string& product, int variant) {
    // Rewriting app/variant with a new number changes the tree's contents and so its build id,
    // which the run-dir template uses as the last part of the path; each call therefore unpacks
    // into a directory of its own.
    scratch_.file("app/variant", std::to_string(variant));
    const fs::path onefile = scratch_ / ("one-" + product + std::to_string(variant));
    morvex::test::pack({"build", (scratch_ / "app").string(), "-o", onefile.string(), "--product", product,
          "--run-dir", "{CACHE_DIR}/{PRODUCT}/{BUILD_ID}", "--cache-keep", "0", "--launcher",
          launcherImagePath().string()});
    // Running the one file once is what unpacks its tree into the cache; "ran\n" on stdout shows
    // the main script ran from it.
    const RunResult ran = runProcess({onefile.string()}, options());
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_EQ(ran.out, "ran\n");
    // The new tree is the first entry under cache/product whose path is not yet in known_, so a
    // fourth build of one product passes over the three before it. If none is new, the test is
    // failed and an empty path returned.
    const std::vector<std::string> trees = listDir(cache() / product);
    const std::set<std::string> before(known_.begin(), known_.end());
    for (const std::string& name : trees) {
      if (!before.contains((cache() / product / name).string())) {
        known_.push_back((cache() / product / name).string());
        return cache() / product / name;
      }
    }
    ADD_FAILURE() << "no new tree in " << cache() / product;
    return {};
  }

  // XDG_CACHE_HOME and HOME both point into the scratch directory; the empty-cache message checked
  // below names cache() and home/.cache, so the packer searches each of them.
  RunOptions options() const {
    RunOptions run = isolatedRunOptions(scratch_ / "tmp", scratch_.path());
    run.env["XDG_CACHE_HOME"] = cache().string();
    run.env["HOME"] = (scratch_ / "home").string();
    return run;
  }

  // The action name is prefixed here, so callers pass only the action and its options.
  RunResult cacheCommand(std::vector<std::string> args) const {
    args.insert(args.begin(), "cache");
    return runPacker(args, options());
  }

  // Makes a tree's last use `seconds` since the epoch, so the order is
  // fixed whatever the clock did between runs.
  static void setLastUse(const fs::path& tree, uint64_t seconds) {
    // The record's used field is 20 digits of nanoseconds: 1000 seconds becomes 1000000000000,
    // padded to 00000001000000000000, and exactly the 20 characters after "used " are replaced.
    // The 21-byte buffer holds those 20 digits and the terminating NUL. Owner write is added
    // before writing and the old mode is handed to writeFile.
    const fs::path record = tree / ".morvex-complete";
    std::string text = readFile(record);
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020llu",
                  static_cast<unsigned long long>(seconds) * 1000000000ull);
    text.replace(text.find("used ") + 5, 20, digits);
    const auto mode = fs::status(record).permissions();
    fs::permissions(record, fs::perms::owner_write, fs::perm_options::add);
    writeFile(record, text, mode);
  }

  fs::path cache() const { return scratch_ / "cache"; }

  ScratchDir scratch_;
  // Paths of every tree runBuild has handed out, in order; a path listed here is never returned
  // again.
  std::vector<std::string> known_;
};

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The last use is fixed so the printed time does not depend on the clock. The build shown must
// equal the tree's directory name because the run dir ends in {BUILD_ID}, and last_use_ns must be
// exactly the seconds times 10^9 that setLastUse wrote.
TEST_F(CacheCommand, ListShowsEachTreeWithItsProductBuildSizeAndLastUse) {
  const fs::path tree = runBuild("Demo", 1);
  setLastUse(tree, 1797557498);
  const std::string build = tree.filename().string();
  const RunResult text = cacheCommand({"list"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with(tree.string() + ": product 'Demo', build " + build + ", "))
      << text.out;
  EXPECT_TRUE(contains(text.out, ", last used 2026-12-18 01:31:38 UTC\n1 tree, ")) << text.out;
  const RunResult json = cacheCommand({"list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_TRUE(contains(json.out, "{\"path\": \"" + tree.string() + "\", \"product\": \"Demo\", "
                                 "\"build_id\": \"" + build + "\", \"bytes\": "))
      << json.out;
  EXPECT_TRUE(contains(json.out, "\"last_use\": \"2026-12-18T01:31:38Z\", \"last_use_ns\": "
                                 "1797557498000000000, \"in_use\": false, \"evictable\": true}"))
      << json.out;
}

// With nothing cached, the message names both parents searched: the XDG cache first, then the one
// under HOME.
TEST_F(CacheCommand, ListSaysWhenThereIsNone) {
  const RunResult r = cacheCommand({"list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "no cached trees below " + cache().string() + ", " +
                       (scratch_ / "home/.cache").string() + "\n");
}

// Without --all the newest of each product stays; --product limits it to
// one product; --all takes the newest too. The one files still run after.
TEST_F(CacheCommand, CleanRemovesOlderBuildsByLastUseAndSaysWhatItKept) {
  // The builds are made in the order 1, 2, 3, but their last uses are 1000, 3000 and 2000, so the
  // newest by record is the second build; clean has to order trees by the record's used field, not
  // by when they were made.
  const fs::path oldest = runBuild("Demo", 1);
  const fs::path newest = runBuild("Demo", 2);
  const fs::path middle = runBuild("Demo", 3);
  const fs::path other = runBuild("Other", 4);
  setLastUse(oldest, 1000);
  setLastUse(newest, 3000);
  setLastUse(middle, 2000);

  const RunResult onlyDemo = cacheCommand({"clean", "--product", "Demo"});
  ASSERT_EQ(onlyDemo.exitCode, 0) << onlyDemo.err;
  EXPECT_TRUE(contains(onlyDemo.out, "kept " + newest.string() +
                                         ": the newest tree of product 'Demo' there (--all "
                                         "removes it too)\n"))
      << onlyDemo.out;
  EXPECT_TRUE(contains(onlyDemo.out, "removed " + oldest.string() + ": product 'Demo'"))
      << onlyDemo.out;
  EXPECT_TRUE(contains(onlyDemo.out, "removed " + middle.string() + ": product 'Demo'"))
      << onlyDemo.out;
  EXPECT_FALSE(contains(onlyDemo.out, other.string())) << onlyDemo.out;
  // The summary counts only the one Demo tree kept; Other's tree was never considered.
  EXPECT_TRUE(onlyDemo.out.ends_with(", kept 1\n")) << onlyDemo.out;
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest / "run"));
  EXPECT_TRUE(fs::exists(other / "run"));

  // --all takes what the first clean kept: Demo's newest and Other's only tree, two in all.
  const RunResult all = cacheCommand({"clean", "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(other));
  // What follows the last '(' (the freed size) is not fixed, so the output's own tail is reused
  // and only "removed 2 trees (" is pinned.
  EXPECT_TRUE(all.out.ends_with("removed 2 trees (" + all.out.substr(all.out.rfind('(') + 1)))
      << all.out;
  // The parent directories are the launcher's to keep; a one file whose
  // tree went unpacks it again.
  EXPECT_TRUE(fs::is_directory(cache() / "Demo"));
  // one-Demo1's tree went in the first clean; running it again must unpack a new one and print the
  // same output.
  const RunResult again = runProcess({(scratch_ / "one-Demo1").string()}, options());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "ran\n");
}

// What a launch's eviction never takes stays, and clean says why: a run's
// lock, a process with a file of it open, another mode, a damaged record;
// a link to a tree is never followed, not even listed.
TEST_F(CacheCommand, CleanKeepsWhatIsNotFreeOrNotLikeATreeOfOurs) {
  // Only newest is free to remove; each of the other four is kept for a different reason. damaged
  // gets no last use because its record is overwritten below.
  const fs::path locked = runBuild("Demo", 1);
  const fs::path open = runBuild("Demo", 2);
  const fs::path mode = runBuild("Demo", 3);
  const fs::path damaged = runBuild("Demo", 4);
  const fs::path newest = runBuild("Demo", 5);
  // The literal pairs hold int seconds, hence the cast before setLastUse.
  for (const auto& [tree, seconds] : {std::pair{locked, 1}, {open, 2}, {mode, 3}, {newest, 9}}) {
    setLastUse(tree, static_cast<uint64_t>(seconds));
  }
  fs::permissions(mode, fs::perms(0750));
  writeFile(damaged / ".morvex-complete", "morvex-onefile cached run directory\nused x\n",
            fs::perms(0600));
  scratch_.dir("elsewhere");
  // This tree is built into the cache, then moved out and reached only through cache/Demo/link;
  // the output must never mention "elsewhere" and the tree must survive, which shows the link is
  // not followed.
  const fs::path outside = runBuild("Elsewhere", 6);
  fs::rename(outside, scratch_ / "elsewhere/tree");
  fs::create_directory_symlink(scratch_ / "elsewhere", cache() / "Demo/link");

  // A shared flock on the tree's directory plays the part of a running launch's lock; the
  // descriptor stays open through the clean.
  const int lockHolder = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lockHolder, 0);
  ASSERT_EQ(::flock(lockHolder, LOCK_SH), 0);
  // Another process with a file of the tree open (this test's own process
  // counts: the packer passes over itself alone).
  const int openFile = ::open((open / "run").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(openFile, 0);

  // Both descriptors are closed only after clean returns; closing them sooner would leave the
  // locked and open trees free and they would be removed.
  const RunResult r = cacheCommand({"clean", "--all"});
  ::close(lockHolder);
  ::close(openFile);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "kept " + locked.string() + ": a run holds its lock\n")) << r.out;
  // The pid reported is this test's own, since the packer skips only its own process.
  EXPECT_TRUE(contains(r.out, "kept " + open.string() + ": in use by process " +
                                  std::to_string(::getpid()) + "\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "kept " + mode.string() +
                                  ": its mode is 0750, not the 0700 a launch makes\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "kept " + damaged.string() +
                                  ": its record is of an older format or damaged\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "removed " + newest.string())) << r.out;
  EXPECT_FALSE(contains(r.out, "elsewhere")) << r.out;
  // Exactly one tree removed, so the summary uses the singular "tree".
  EXPECT_TRUE(r.out.ends_with("removed 1 tree (" + r.out.substr(r.out.rfind('(') + 1))) << r.out;
  for (const fs::path& tree : {locked, open, mode, damaged}) {
    EXPECT_TRUE(fs::exists(tree / "run")) << tree;
  }
  EXPECT_TRUE(fs::exists(scratch_ / "elsewhere/tree/run"));
  EXPECT_FALSE(fs::exists(newest));
}

// Copies of a tree made the usual ways look like a tree of ours in every
// other respect: a plain copy has no mark, and one that kept the extended
// attributes (cp -a, a backup restored) has the original's, which names
// another inode. Neither is taken, and clean says why; the original is.
TEST_F(CacheCommand, CleanKeepsATreeWithoutTheLaunchersMarkAndSaysWhy) {
  const fs::path original = runBuild("Demo", 1);
  const fs::path newest = runBuild("Demo", 2);
  setLastUse(original, 1);
  setLastUse(newest, 9);
  // Reads the launcher's mark as raw bytes, up to 128; a result of -1 or 0 (no mark or a failed
  // read) stops the test.
  char mark[128] = {};
  const ssize_t markLength =
      ::getxattr(original.c_str(), "user.morvex-onefile.run", mark, sizeof mark);
  ASSERT_GT(markLength, 0) << "the launcher's tree has no mark";
  const fs::path plainCopy = cache() / "Demo/plain-copy";
  const fs::path markedCopy = cache() / "Demo/copy-with-its-mark";
  for (const fs::path& copy : {plainCopy, markedCopy}) {
    // Each copy's mode is set to 0700 to match the mode the mode check expects, so that check
    // cannot be the reason it is kept.
    fs::copy(original, copy, fs::copy_options::recursive);
    fs::permissions(copy, fs::perms(0700));
  }
  // The marked copy gets the original's mark byte for byte, so it passes every check but the one
  // comparing the mark with the directory it sits on.
  ASSERT_EQ(::setxattr(markedCopy.c_str(), "user.morvex-onefile.run", mark,
                       static_cast<size_t>(markLength), 0),
            0);

  const RunResult listed = cacheCommand({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string never =
      "; never evicted: it doesn't carry the mark a launch puts on the directory it makes\n";
  for (const fs::path& copy : {plainCopy, markedCopy}) {
    const size_t line = listed.out.find(copy.string() + ": ");
    ASSERT_NE(line, std::string::npos) << listed.out;
    // Takes the never.size() characters ending just after this copy's line break, so the copy's
    // line must end with the never-evicted note.
    EXPECT_EQ(listed.out.substr(listed.out.find('\n', line) + 1 - never.size(), never.size()),
              never)
        << listed.out;
  }

  const RunResult r = cacheCommand({"clean", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const fs::path& copy : {plainCopy, markedCopy}) {
    EXPECT_TRUE(contains(r.out, "kept " + copy.string() +
                                    ": it doesn't carry the mark a launch puts on the directory "
                                    "it makes\n"))
        << r.out;
    EXPECT_TRUE(fs::exists(copy / "run")) << copy;
  }
  EXPECT_TRUE(contains(r.out, "removed " + original.string())) << r.out;
  EXPECT_TRUE(contains(r.out, "removed " + newest.string())) << r.out;
  // The two kept are the copies; original and newest were both removed.
  EXPECT_TRUE(r.out.ends_with(", kept 2\n")) << r.out;
  EXPECT_FALSE(fs::exists(original));
}

// A parent named with --parent is searched beside the usual ones, and a
// tree a few levels down is found.
TEST_F(CacheCommand, ANamedParentIsSearchedToo) {
  const fs::path tree = runBuild("Demo", 1);
  // The tree is moved three levels below "more", outside the cache, so a plain list must miss it.
  scratch_.dir("more/a/b");
  fs::rename(tree, scratch_ / "more/a/b/tree");
  const RunResult without = cacheCommand({"list"});
  EXPECT_FALSE(contains(without.out, "more/a/b/tree")) << without.out;
  const RunResult with = cacheCommand({"list", "--parent", (scratch_ / "more").string()});
  ASSERT_EQ(with.exitCode, 0) << with.err;
  EXPECT_TRUE(contains(with.out, (scratch_ / "more/a/b/tree").string() + ": product 'Demo'"))
      << with.out;
}

struct CacheUsage {
  std::vector<std::string> args;
  std::string problem;
};

// Every malformed cache command line must exit with 2, print nothing on stdout and give one error
// line ending in a pointer to 'cache --help'.
TEST(CacheCommandUsage, BadCommandLinesAreUsageErrors) {
  const CacheUsage cases[] = {
      {{}, "'cache' needs 'list' or 'clean'"},
      {{"prune"}, "unknown cache action 'prune' (list or clean)"},
      {{"list", "--all"}, "option '--all' does not apply to 'cache list'"},
      {{"clean", "--json"}, "option '--json' does not apply to 'cache clean'"},
      {{"clean", "--product"}, "option '--product' needs a value"},
      {{"clean", "--product", "a", "--product", "b"}, "option '--product' given more than once"},
      {{"list", "--parent"}, "option '--parent' needs a value"},
      {{"list", "--parent", ""}, "option '--parent' needs a directory"},
      {{"list", "--nope"}, "unknown option '--nope'"},
      {{"list", "extra"}, "unexpected argument 'extra'"},
  };
  for (const CacheUsage& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "cache");
    const RunResult r = runPacker(args);
    EXPECT_EQ(r.exitCode, 2) << c.problem;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morvex-pack: error: " + c.problem + " (try 'morvex-pack cache --help')\n");
  }
}

}  // namespace
}  // namespace morvex::pack::test
