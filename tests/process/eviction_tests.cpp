// Caches that don't grow: a run of a cached one file that publishes a new
// tree removes the trees of older builds of its product beside it, all but
// the newest by last use, and never one that a run still uses, another
// product's, or one whose record can't say whose it is. A re-launch writes
// nothing but, at most once a minute, the tree's last use.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

constexpr char kTemplate[] = "{TEMP}/x/{PRODUCT}/{VERSION}";
constexpr char kProduct[] = "Varnok";

class Eviction : public ProbeLauncherTest {
 public:
  void SetUp() override {
    if (!faultLibraryBuilt()) GTEST_SKIP() << "fault library not built";
  }

  fs::path parent() const { return temp / "x" / kProduct; }

  // A cached one file of `product` at `version`: its tree goes to
  // `runDir` (the version's directory in parent() unless told otherwise).
  fs::path build(const std::string& version, const std::vector<std::string>& more = {},
                 const std::string& product = kProduct, const std::string& runDir = kTemplate) {
    PayloadBuilder payload;
    payload.file("probe", probeBytes(), 1);
    payload.file("share/version", version + "\n");
    const fs::path file = scratch / (product + "-" + version + ".run");
    std::vector<std::string> options = {"--run-dir", runDir,      "--product",
                                        product,     "--version", version};
    options.insert(options.end(), more.begin(), more.end());
    makeLauncher(payload.finish(), file, options);
    return file;
  }

  // A run with its wall clock `later` seconds on.
  RunOptions later(const std::string& actions, long seconds) const {
    RunOptions run = options(actions);
    injectFaults(run, "", scratch / "clock.fault.log");
    if (seconds != 0) run.env["MORVEX_FAULT_CLOCK_SHIFT"] = std::to_string(seconds);
    return run;
  }

  // Runs `file` to its end, `seconds` on by its clock.
  void run(const fs::path& file, long seconds = 0) {
    RunResult result = runProcess({file.string()}, later("exit=0", seconds));
    EXPECT_EQ(result.exitCode, 0) << file << ": " << result.err;
    EXPECT_EQ(result.err, "") << file;
  }

  // The record's last-use digits, as the tree at `tree` has them.
  static std::string lastUse(const fs::path& tree) {
    const std::string record = readFile(tree / ".morvex-complete");
    const size_t at = record.find("\nused ");
    if (at == std::string::npos) return "";
    return record.substr(at + 6, record.find('\n', at + 6) - (at + 6));
  }

  static ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  }
};

// ---- how many stay ----

struct KeepCase {
  const char* label;
  std::optional<std::string> keep;  // --cache-keep, when given
  std::vector<std::string> left;    // the versions' trees left after four runs
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.label; }

class Keep : public Eviction, public ::testing::WithParamInterface<KeepCase> {};

// Four builds run in turn. Beside them in the same parent: another
// product's tree, and a tree of this product whose record is of the format
// before the product and the last use were written, which names no product.
// Neither is ever removed; of the four, the newest N stay, each complete.
TEST_P(Keep, FourBuildsInTurnLeaveTheNewestN) {
  const KeepCase& c = GetParam();
  std::vector<std::string> more;
  if (c.keep) more = {"--cache-keep", *c.keep};
  const fs::path other = build("1.0", {}, "Other", "{TEMP}/x/Varnok/other-{VERSION}");
  run(other);
  fs::create_directories(parent() / "0.9");
  writeFile(parent() / "0.9" / ".morvex-complete",
            "morvex-onefile cached run directory\nbuild 00000000000000000000000000000000\n"
            "payload 1\nend 0\n");
  fs::permissions(parent() / "0.9", fs::perms::owner_all, fs::perm_options::replace);
  for (const char* version : {"1", "2", "3", "4"}) run(build(version, more));

  std::vector<std::string> expected = c.left;
  expected.insert(expected.begin(), "0.9");
  expected.push_back("other-1.0");
  EXPECT_EQ(listDir(parent()), expected);
  for (const std::string& version : c.left) {
    EXPECT_EQ(readFile(parent() / version / "share" / "version"), version + "\n");
  }
  EXPECT_EQ(readFile(parent() / "other-1.0" / "share" / "version"), "1.0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Keep,
    ::testing::Values(KeepCase{"Default", std::nullopt, {"3", "4"}},
                      KeepCase{"KeepOne", std::string("1"), {"4"}},
                      KeepCase{"KeepThree", std::string("3"), {"2", "3", "4"}},
                      // What a one file of the format before the number had
                      // too: every build stays.
                      KeepCase{"KeepEvery", std::string("0"), {"1", "2", "3", "4"}}),
    [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.label; });

// A build whose application still runs from its tree keeps the tree however
// old it is; the first build published after it has ended removes it.
TEST_F(Eviction, ATreeInUseStaysHoweverOld) {
  const fs::path first = build("1");
  std::vector<std::string> whileRunning;
  RunResult held = runWithChild(later(holdProbe(), 0),
                                [&](pid_t started, pid_t) {
                                  // An hour on by their clocks.
                                  for (const char* version : {"2", "3", "4"})
                                    run(build(version), 3600);
                                  whileRunning = listDir(parent());
                                  kill(started, SIGTERM);
                                },
                                {first.string()});
  EXPECT_EQ(held.termSignal, SIGTERM) << held.err;
  EXPECT_EQ(whileRunning, (std::vector<std::string>{"1", "3", "4"}));
  // Still there once it has ended: nothing was published since.
  EXPECT_EQ(listDir(parent()), (std::vector<std::string>{"1", "3", "4"}));

  run(build("5"), 3700);
  EXPECT_EQ(listDir(parent()), (std::vector<std::string>{"4", "5"}));
}

// Newest by last use, not by when a tree was published: the first build,
// re-launched after the third was published, outlasts the second and the
// third. A re-launch, which unpacks nothing, never removes anything.
TEST_F(Eviction, TheLastUseDecidesAndAReLaunchRemovesNothing) {
  const std::vector<std::string> keepThree = {"--cache-keep", "3"};
  const fs::path first = build("1", keepThree);
  run(first);
  run(build("2", keepThree));
  run(build("3", keepThree));
  ASSERT_EQ(listDir(parent()), (std::vector<std::string>{"1", "2", "3"}));
  const ino_t firstTree = inodeOf(parent() / "1");

  run(first, 120);
  EXPECT_EQ(listDir(parent()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(inodeOf(parent() / "1"), firstTree) << "the re-launch unpacked";

  run(build("4", keepThree), 130);
  EXPECT_EQ(listDir(parent()), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(inodeOf(parent() / "1"), firstTree);
}

// The last use is rewritten by a re-launch only once it is more than a
// minute old by that run's clock; the record stays the same file and the
// tree stays valid (a later re-launch still finds it complete).
TEST_F(Eviction, AReLaunchUpdatesTheLastUseAtMostOnceAMinute) {
  const fs::path file = build("1");
  run(file);
  const fs::path tree = parent() / "1";
  const ino_t treeInode = inodeOf(tree);
  const ino_t recordInode = inodeOf(tree / ".morvex-complete");
  const std::string published = lastUse(tree);
  ASSERT_EQ(published.size(), 20u) << readFile(tree / ".morvex-complete");

  struct Step {
    long seconds;
    bool rewritten;
  };
  // Seconds since the first run, by each re-launch's clock.
  // The steps that must leave it are half a minute clear of the minute, so
  // the time the runs take on a loaded machine can't tip them over.
  const Step steps[] = {{0, false}, {30, false}, {90, true}, {120, false}, {200, true}};
  std::string expected = published;
  for (const Step& step : steps) {
    run(file, step.seconds);
    const std::string now = lastUse(tree);
    ASSERT_EQ(now.size(), 20u);
    if (step.rewritten) {
      EXPECT_NE(now, expected) << "at +" << step.seconds << " s";
      // Moved on by at least the shift less the time the test took, and
      // never back.
      EXPECT_GT(std::stoull(now), std::stoull(expected)) << "at +" << step.seconds << " s";
      EXPECT_GE(std::stoull(now), std::stoull(published) + step.seconds * 1000000000ull)
          << "at +" << step.seconds << " s";
      expected = now;
    } else {
      EXPECT_EQ(now, expected) << "at +" << step.seconds << " s";
    }
    EXPECT_EQ(inodeOf(tree), treeInode) << "at +" << step.seconds << " s: healed";
    EXPECT_EQ(inodeOf(tree / ".morvex-complete"), recordInode);
  }
}

// ---- what the packer and list say ----

TEST_F(Eviction, ListShowsHowManyTreesAreKept) {
  struct Shown {
    std::vector<std::string> options;
    std::string line;  // in the listing for people
    std::string member;
  };
  const Shown cases[] = {
      {{"--run-dir", kTemplate},
       "cache keep 2: a run that publishes a tree keeps the newest 2 of its product and every "
       "one in use\n",
       "\"cache_keep\": 2,"},
      {{"--run-dir", kTemplate, "--cache-keep", "0"},
       "cache keep 0: every build's tree stays\n",
       "\"cache_keep\": 0,"},
      {{"--run-dir", kTemplate, "--cache-keep=100"},
       "cache keep 100: a run that publishes a tree keeps the newest 100 of its product and "
       "every one in use\n",
       "\"cache_keep\": 100,"},
      // A fresh run directory has no trees to keep.
      {{"--run-dir", "{TEMP}/app-{PID}"}, "", "\"cache_keep\": null,"},
  };
  int index = 0;
  for (const Shown& shown : cases) {
    PayloadBuilder payload;
    payload.file("probe", probeBytes(), 1);
    const fs::path file = scratch / ("listed-" + std::to_string(index++));
    makeLauncher(payload.finish(), file, shown.options);
    const std::string text = pack({"list", file.string()}).out;
    if (shown.line.empty()) {
      EXPECT_EQ(text.find("cache keep"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(shown.line), std::string::npos) << text;
    }
    const std::string json = pack({"list", "--json", file.string()}).out;
    EXPECT_NE(json.find(shown.member), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace morvex::test
