// What the eviction may remove: older builds' trees of this product, and
// only once they are free; and the trees that must stay whatever their name
// (another product's, another user's, links, other modes, records that
// name no product, locked ones, ones in use).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory_holder.h"
#include "launcher/completion_record.h"
#include "launcher/eviction.h"
#include "launcher/sibling_name.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

using morvex::test::listDir;

// The identity Place gives the eviction as this run's own; trees whose records pair kProduct with
// kOlderBuild are the ones that may go.
constexpr char kProduct[] = "My App";
constexpr char kOwnBuild[] = "0123456789abcdef0123456789abcdef";
constexpr char kOlderBuild[] = "fedcba9876543210fedcba9876543210";
// The name of this run's own tree. OwnTree shows that this name alone makes a tree kOwnTree, even
// when its record names an older build.
constexpr char kOwnName[] = "1.4";

// A record's heading as a run of `product`'s `build` writes it; the
// entries don't matter to the eviction.
std::string recordText(const std::string& product, const std::string& build, uint64_t lastUse) {
  // Twenty digits plus the terminating NUL. %020llu zero-pads to a fixed width (1000 becomes
  // 00000000000000001000), so a new value can be written over the old one in place, as
  // LastUseField expects.
  char used[21];
  snprintf(used, sizeof used, "%020llu", static_cast<unsigned long long>(lastUse));
  // The product is written with its length in front ("product 6 My App"), so a product containing
  // a line end or another product's name is still read whole.
  return "morvex-onefile cached run directory\nused " + std::string(used) + "\nproduct " +
         std::to_string(product.size()) + " " + product + "\nbuild " + build +
         "\npayload 10\nend 0\n";
}

// A published tree as the cache makes it: ours, 0700, with its record.
fs::path cachedTree(const fs::path& parent, const std::string& name, const std::string& record) {
  // The tree gets one file, lib/data, whose contents the eviction tests check afterwards to see
  // what survived.
  fs::path dir = parent / name;
  fs::create_directories(dir / "lib");
  writeFile(dir / "lib" / "data", "a build's files");
  // An empty record string means no record file at all, which is how the remnant cases are made.
  if (!record.empty()) writeFile(dir / ".morvex-complete", record);
  // replace clears every other bit, so the mode is exactly 0700; ModeOtherThan0700 shows that any
  // other mode keeps a tree.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // The mark that the unmarked cases strip again with removexattr of "user.morvex-onefile.run".
  markAsRunDirectory(dir);
  return dir;
}

fs::path olderTree(const fs::path& parent, const std::string& name = "1.3",
                   uint64_t lastUse = 1000) {
  // The defaults, name "1.3" and last use 1000, are what TreeJudge expects back for a candidate.
  return cachedTree(parent, name, recordText(kProduct, kOlderBuild, lastUse));
}

// Opens a cache directory and fills an EvictionPlace as this run's view of it: the directory's
// descriptor and device, its canonical path, this run's tree name, product and build, the
// effective uid and the pid.
struct Place {
  int descriptor = -1;
  std::string resolved;
  EvictionPlace eviction{};

  explicit Place(const fs::path& path) {
    descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    fstat(descriptor, &status);
    resolved = fs::canonical(path).string();
    eviction.parent = descriptor;
    // The device of the cache directory itself. The MountPoint case expects an entry on another
    // device to be judged kOtherFileSystem.
    eviction.device = status.st_dev;
    // parentPath points into resolved's buffer, so the EvictionPlace is valid only while this
    // Place lives.
    eviction.parentPath = resolved.c_str();
    eviction.ownName = kOwnName;
    eviction.product = kProduct;
    eviction.buildId = kOwnBuild;
    eviction.euid = geteuid();
    eviction.self = getpid();
  }
  ~Place() { close(descriptor); }
  // Copying is deleted: a copy would close the same descriptor twice and point at another object's
  // string.
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
};

using Holder = DirectoryHolder;

// A child that has `file` open until it is killed; false when it couldn't.
bool holdOpenInAChild(Holder* holder, const fs::path& file) {
  // The child opens the file and keeps it open until it is killed; the lambda reports whether the
  // open succeeded.
  return useInAChild(
      holder, [](const fs::path& at) { return open(at.c_str(), O_RDONLY) >= 0; }, file);
}

// ---- the judgement of one entry ----

struct JudgeCase {
  // The label names the instance.
  const char* label;
  // Makes the entry below `parent`; gives its name ("" to skip the case).
  std::string (*make)(const fs::path& parent, Holder* holder);
  // The verdict expected for this entry.
  TreeVerdict verdict;
  // Cases that chown or mount run only with effective uid 0.
  bool needsRoot = false;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.label; }

class TreeJudge : public ::testing::TestWithParam<JudgeCase> {};

// Builds one entry in an empty cache directory and judges it by name. A candidate must report its
// recorded last use and the lstat of the entry; every other verdict must set the last use to 0.
TEST_P(TreeJudge, OnlyAnOlderBuildsTreeOfThisProductIsACandidate) {
  const JudgeCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  Holder holder;
  std::string name = c.make(parent, &holder);
  if (name.empty()) GTEST_SKIP() << "this machine can't make the case";
  Place place(parent);
  struct stat seen {};
  // 7 is a sentinel, so the test can tell that the judge wrote 0 and did not simply leave the
  // value alone.
  uint64_t lastUse = 7;
  EXPECT_EQ(static_cast<int>(judgeCachedTree(place.eviction, name.c_str(), &seen, &lastUse)),
            static_cast<int>(c.verdict));
  if (c.verdict == TreeVerdict::kCandidate) {
    EXPECT_EQ(lastUse, 1000u);
    struct stat status {};
    ASSERT_EQ(lstat((parent / name).c_str(), &status), 0);
    // The inode of seen must be the entry's own; the claim compares against it later to notice a
    // tree replaced in between.
    EXPECT_EQ(seen.st_ino, status.st_ino);
  } else {
    EXPECT_EQ(lastUse, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreeJudge,
    ::testing::Values(
        JudgeCase{"OlderBuildOfThisProduct",
                  [](const fs::path& p, Holder*) {
                    olderTree(p);
                    return std::string("1.3");
                  },
                  TreeVerdict::kCandidate},
        JudgeCase{"OwnTree",
                  [](const fs::path& p, Holder*) {
                    // The record names an older build of this product, but the name is this run's
                    // own, and that decides.
                    olderTree(p, kOwnName);
                    return std::string(kOwnName);
                  },
                  TreeVerdict::kOwnTree},
        JudgeCase{"AnotherProductsTree",
                  [](const fs::path& p, Holder*) {
                    cachedTree(p, "1.3", recordText("Other", kOlderBuild, 1000));
                    return std::string("1.3");
                  },
                  TreeVerdict::kOtherProduct},
        // A product whose name starts like ours, or holds ours.
        JudgeCase{"ProductThatAlmostMatches",
                  [](const fs::path& p, Holder*) {
                    // "My App2" starts with "My App"; a prefix match is not enough.
                    cachedTree(p, "1.3", recordText("My App2", kOlderBuild, 1000));
                    return std::string("1.3");
                  },
                  TreeVerdict::kOtherProduct},
        JudgeCase{"ProductWithALineEnd",
                  [](const fs::path& p, Holder*) {
                    // The length prefix is 14, so the whole string, including "\nbuild x", is the
                    // product, and it differs from ours.
                    cachedTree(p, "1.3", recordText("My App\nbuild x", kOlderBuild, 1000));
                    return std::string("1.3");
                  },
                  TreeVerdict::kOtherProduct},
        JudgeCase{"ThisVeryBuildElsewhere",
                  [](const fs::path& p, Holder*) {
                    // The same product and build under another name is kSameBuild, not a
                    // candidate.
                    cachedTree(p, "copy", recordText(kProduct, kOwnBuild, 1000));
                    return std::string("copy");
                  },
                  TreeVerdict::kSameBuild},
        JudgeCase{"RecordOfTheOlderFormat",
                  [](const fs::path& p, Holder*) {
                    // The older format has no "used" or "product" line, so the heading is
                    // unreadable: the verdict is kNoRecord, not kRemnant.
                    cachedTree(p, "1.3",
                               "morvex-onefile cached run directory\nbuild " +
                                   std::string(kOlderBuild) + "\npayload 10\nend 0\n");
                    return std::string("1.3");
                  },
                  TreeVerdict::kNoRecord},
        // No record at all: what a removal killed part way left.
        JudgeCase{"NoRecord",
                  [](const fs::path& p, Holder*) {
                    // No record file at all, as a removal killed part way leaves it.
                    cachedTree(p, "1.3", "");
                    return std::string("1.3");
                  },
                  TreeVerdict::kRemnant},
        JudgeCase{"LastUseNotANumber",
                  [](const fs::path& p, Holder*) {
                    std::string record = recordText(kProduct, kOlderBuild, 1000);
                    // "used " is 5 characters, so +10 lands on the sixth of the 20 digits;
                    // replacing that zero with 'x' makes the field no number.
                    record[record.find("used ") + 10] = 'x';
                    cachedTree(p, "1.3", record);
                    return std::string("1.3");
                  },
                  TreeVerdict::kNoRecord},
        JudgeCase{"ProductLongerThanItsLine",
                  [](const fs::path& p, Holder*) {
                    std::string record = recordText(kProduct, kOlderBuild, 1000);
                    // "product 6 " is 10 characters. Claiming 60 bytes reaches past "My App"
                    // across the build line, so a reader that stops at the line end rejects it.
                    record.replace(record.find("product 6 "), 10, "product 60 ");
                    cachedTree(p, "1.3", record);
                    return std::string("1.3");
                  },
                  TreeVerdict::kNoRecord},
        JudgeCase{"RecordThatIsALink",
                  [](const fs::path& p, Holder*) {
                    writeFile(p.parent_path() / "elsewhere",
                              recordText(kProduct, kOlderBuild, 1000));
                    fs::path dir = cachedTree(p, "1.3", "");
                    // The record is a link to a file with a valid heading; the linked record is
                    // judged as kNoRecord, not read.
                    fs::create_symlink(p.parent_path() / "elsewhere", dir / ".morvex-complete");
                    return std::string("1.3");
                  },
                  TreeVerdict::kNoRecord},
        JudgeCase{"LinkToATree",
                  [](const fs::path& p, Holder*) {
                    fs::path outside = p.parent_path() / "outside";
                    fs::create_directory(outside);
                    olderTree(outside);
                    // A link to a valid older tree outside the cache directory is judged
                    // kNotADirectory.
                    fs::create_directory_symlink(outside / "1.3", p / "1.3");
                    return std::string("1.3");
                  },
                  TreeVerdict::kNotADirectory},
        JudgeCase{"File",
                  [](const fs::path& p, Holder*) {
                    // A regular file is kNotADirectory, even though it holds a valid record.
                    writeFile(p / "1.3", recordText(kProduct, kOlderBuild, 1000));
                    return std::string("1.3");
                  },
                  TreeVerdict::kNotADirectory},
        JudgeCase{"ModeOtherThan0700",
                  [](const fs::path& p, Holder*) {
                    // A valid tree whose mode is 0755 instead of 0700 is kOtherMode.
                    fs::permissions(olderTree(p), fs::perms(0755), fs::perm_options::replace);
                    return std::string("1.3");
                  },
                  TreeVerdict::kOtherMode},
        JudgeCase{"AFirstRunsPrivateSibling",
                  [](const fs::path& p, Holder*) {
                    // A tree with the private sibling name a first run unpacks into is
                    // kUnpackSibling, whatever its record says.
                    olderTree(p, ".1.3.unpack-AbCdEfGh_-0-1");
                    return std::string(".1.3.unpack-AbCdEfGh_-0-1");
                  },
                  TreeVerdict::kUnpackSibling},
        JudgeCase{"AnotherUsersTree",
                  [](const fs::path& p, Holder*) {
                    fs::path dir = olderTree(p);
                    // Gives the tree to another uid; if chown fails, the case is skipped.
                    if (chown(dir.c_str(), 65534, 65534) != 0) return std::string();
                    return std::string("1.3");
                  },
                  TreeVerdict::kNotOurs, true},
        JudgeCase{"MountPoint",
                  [](const fs::path& p, Holder* h) {
                    fs::path dir = p / "1.3";
                    fs::create_directory(dir);
                    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
                    // A tmpfs on the entry gives it another device than the cache directory; the
                    // record is written inside the mount, after it is mounted.
                    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0) {
                      return std::string();
                    }
                    h->mounted = dir;
                    writeFile(dir / ".morvex-complete", recordText(kProduct, kOlderBuild, 1000));
                    return std::string("1.3");
                  },
                  TreeVerdict::kOtherFileSystem, true},
        JudgeCase{"Gone", [](const fs::path&, Holder*) { return std::string("1.3"); },
                  TreeVerdict::kGone}),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return info.param.label; });

// ---- taking a candidate ----

struct ClaimCase {
  // The label names the instance.
  const char* label;
  // Does something to the tree at `tree` after it was judged; false to skip.
  bool (*after)(const fs::path& tree, Holder* holder);
  // The verdict the claim must give.
  ClaimVerdict verdict;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.label; }

class TreeClaim : public ::testing::TestWithParam<ClaimCase> {};

// Judges an older tree, lets after() change things, then claims it with the stat the judge
// recorded. A claim must return a descriptor holding an exclusive lock; any other verdict returns
// -1, and the tree's files stay.
TEST_P(TreeClaim, OnlyAFreeTreeIsTaken) {
  const ClaimCase& c = GetParam();
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  fs::path tree = olderTree(parent);
  Place place(parent);
  struct stat seen {};
  uint64_t lastUse = 0;
  ASSERT_EQ(judgeCachedTree(place.eviction, "1.3", &seen, &lastUse), TreeVerdict::kCandidate);
  Holder holder;
  if (!c.after(tree, &holder)) GTEST_SKIP() << "this machine can't make the case";
  // -2 differs from both a descriptor and the -1 of a refused claim, so the test sees that the
  // claim wrote the value.
  int locked = -2;
  EXPECT_EQ(static_cast<int>(claimCachedTree(place.eviction, "1.3", seen, &locked)),
            static_cast<int>(c.verdict));
  if (c.verdict == ClaimVerdict::kClaimed) {
    ASSERT_GE(locked, 0);
    int other = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A separate open cannot take even a non-blocking shared lock, so the claim's lock is
    // exclusive.
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0) << "the lock is not exclusive";
    close(other);
    close(locked);
  } else {
    EXPECT_EQ(locked, -1);
  }
  // After Gone and NotADirectory, the path no longer leads to the judged tree itself, so its files
  // are not checked there.
  if (c.verdict != ClaimVerdict::kGone && c.verdict != ClaimVerdict::kNotADirectory) {
    EXPECT_EQ(readFile(tree / "lib" / "data"), "a build's files");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TreeClaim,
    ::testing::Values(ClaimCase{"Free", [](const fs::path&, Holder*) { return true; },
                                ClaimVerdict::kClaimed},
                      // A run that reuses the tree holds a shared lock until it execs.
                      ClaimCase{"LockHeldByARun",
                                [](const fs::path& tree, Holder* h) {
                                  // flock locks belong to the open file description, so this
                                  // shared lock on the test's own descriptor still blocks the
                                  // claim's exclusive lock.
                                  h->descriptor = open(tree.c_str(), O_RDONLY | O_DIRECTORY);
                                  return h->descriptor >= 0 && flock(h->descriptor, LOCK_SH) == 0;
                                },
                                ClaimVerdict::kLocked},
                      // An application that runs from it holds no lock.
                      ClaimCase{"FileOpenInIt",
                                [](const fs::path& tree, Holder* h) {
                                  // There is no lock here, only an open file in another process,
                                  // and the claim must still see the tree as kInUse.
                                  return holdOpenInAChild(h, tree / "lib" / "data");
                                },
                                ClaimVerdict::kInUse},
                      ClaimCase{"ReplacedSinceItWasJudged",
                                [](const fs::path& tree, Holder*) {
                                  // A new tree at the same name has another inode than seen, so
                                  // the claim reports kGone.
                                  fs::rename(tree, tree.parent_path() / "moved");
                                  olderTree(tree.parent_path());
                                  return true;
                                },
                                ClaimVerdict::kGone},
                      ClaimCase{"ALinkInItsPlace",
                                [](const fs::path& tree, Holder*) {
                                  fs::rename(tree, tree.parent_path() / "moved");
                                  // A link where the tree was is kNotADirectory.
                                  fs::create_directory_symlink(tree.parent_path() / "moved", tree);
                                  return true;
                                },
                                ClaimVerdict::kNotADirectory}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return info.param.label; });

// ---- the eviction of a place ----

// Trees of older builds, by last use; the newest keep - 1 of them stay
// beside this run's own, and so does every tree that must never go.
struct PlaceCase {
  // The label names the instance.
  const char* label;
  // How many trees may stay, this run's own included.
  uint32_t keep;
  std::vector<std::string> left;  // of the older builds' trees "a" (oldest) to "e"
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.label; }

class EvictPlace : public ::testing::TestWithParam<PlaceCase> {};

// One own tree, five older trees a to e, and seven trees that must stay. After evictPlace, only
// the expected names are left, each with its files intact.
TEST_P(EvictPlace, KeepsTheNewestByLastUseAndWhatMustStay) {
  const PlaceCase& c = GetParam();
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  // The own tree's last use, 10, is older than every older build's, yet it stays.
  cachedTree(parent, kOwnName, recordText(kProduct, kOwnBuild, 10));
  // Listed in an order that is not their age; "b" and "c" were last used
  // at the same moment, which the name decides.
  olderTree(parent, "d", 4000);
  olderTree(parent, "a", 1000);
  olderTree(parent, "e", 5000);
  olderTree(parent, "c", 2000);
  // b and c tie at 2000. With keep 4, three older trees stay: e, d, then c, so the name counts c
  // as the newer of the two.
  olderTree(parent, "b", 2000);
  cachedTree(parent, "other", recordText("Other", kOlderBuild, 1));
  cachedTree(parent, "old-format",
             "morvex-onefile cached run directory\nbuild " + std::string(kOlderBuild) +
                 "\npayload 10\nend 0\n");
  // These trees get last use 1, the oldest of all, so they would be the first to go if they were
  // counted.
  fs::permissions(olderTree(parent, "open-mode", 1), fs::perms(0755), fs::perm_options::replace);
  fs::path inUse = olderTree(parent, "in-use", 1);
  Holder holder;
  ASSERT_TRUE(holdOpenInAChild(&holder, inUse / "lib" / "data"));
  fs::path locked = olderTree(parent, "locked", 1);
  int lock = open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The shared lock is held by the test process itself through the whole eviction.
  ASSERT_EQ(flock(lock, LOCK_SH), 0);
  // An older build's tree in every other respect that no launcher marked
  // (one put there by hand, or by a copy).
  ASSERT_EQ(removexattr(olderTree(parent, "unmarked", 1).c_str(), "user.morvex-onefile.run"), 0);

  {
    // The inner scope closes Place's descriptor before the listing; the lock is released only
    // after the eviction.
    Place place(parent);
    evictPlace(place.eviction, c.keep);
  }
  close(lock);

  std::vector<std::string> expected = c.left;
  for (const char* stays :
       {kOwnName, "in-use", "locked", "old-format", "open-mode", "other", "unmarked"}) {
    expected.push_back(stays);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listDir(parent), expected);
  for (const std::string& name : expected) {
    EXPECT_EQ(readFile(parent / name / "lib" / "data"), "a build's files") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvictPlace,
    ::testing::Values(PlaceCase{"KeepEvery", 0, {"a", "b", "c", "d", "e"}},
                      PlaceCase{"KeepOne", 1, {}}, PlaceCase{"KeepTwo", 2, {"e"}},
                      PlaceCase{"KeepThree", 3, {"d", "e"}},
                      PlaceCase{"KeepFourSplitsATie", 4, {"c", "d", "e"}},
                      PlaceCase{"KeepMoreThanThereAre", 9, {"a", "b", "c", "d", "e"}},
                      PlaceCase{"KeepBeyondTheLimit", 100000, {"a", "b", "c", "d", "e"}}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return info.param.label; });

// An empty product names no product in particular: nothing goes.
TEST(Eviction, AnEmptyProductEvictsNothing) {
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  cachedTree(parent, kOwnName, recordText("", kOwnBuild, 10));
  cachedTree(parent, "1.3", recordText("", kOlderBuild, 1));
  // The own tree's record and 1.3's both name the empty product; the first call names none and
  // removes nothing.
  evictOlderBuilds((parent / kOwnName).c_str(), "", kOwnBuild, 1);
  EXPECT_EQ(listDir(parent), (std::vector<std::string>{"1.3", kOwnName}));
  // The product is ours now, but 1.3's record names the empty product, so it stays.
  evictOlderBuilds((parent / kOwnName).c_str(), kProduct, kOwnBuild, 1);
  EXPECT_EQ(listDir(parent), (std::vector<std::string>{"1.3", kOwnName}));
}

// The whole step as a run takes it, from the published tree's path.
TEST(Eviction, FromThePublishedPath) {
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  cachedTree(parent, kOwnName, recordText(kProduct, kOwnBuild, 10));
  olderTree(parent, "1.2", 1);
  olderTree(parent, "1.3", 2);
  // The cache directory and the own name come from the published path. Keep 2 leaves the own tree
  // and the newest older one, 1.3 (last use 2), while 1.2 (last use 1) goes.
  evictOlderBuilds((parent / kOwnName).c_str(), kProduct, kOwnBuild, 2);
  EXPECT_EQ(listDir(parent), (std::vector<std::string>{"1.3", kOwnName}));
}

// ---- the last-use field ----

struct StaleCase {
  // Times are in nanoseconds, like kSecond.
  uint64_t recorded;
  uint64_t now;
  bool stale;
};

class LastUse : public ::testing::TestWithParam<StaleCase> {};

TEST_P(LastUse, IsRewrittenOnlyWhenMoreThanAMinuteOff) {
  EXPECT_EQ(lastUseIsStale(GetParam().recorded, GetParam().now), GetParam().stale);
}

// One second in nanoseconds.
constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kThen = 1700000000ull * kSecond;

INSTANTIATE_TEST_SUITE_P(
    Table, LastUse,
    ::testing::Values(StaleCase{kThen, kThen, false}, StaleCase{kThen, kThen + 59 * kSecond, false},
                      StaleCase{kThen, kThen + 60 * kSecond, false},
                      StaleCase{kThen, kThen + 60 * kSecond + 1, true},
                      StaleCase{kThen, kThen + 3600 * kSecond, true},
                      // A clock set back leaves a time in the future.
                      StaleCase{kThen, kThen - 60 * kSecond, false},
                      StaleCase{kThen, kThen - 61 * kSecond, true}, StaleCase{0, kThen, true}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::to_string(info.index); });

// A stale field is rewritten in place, once, and the heading reads back the
// new value; a fresh one is left byte for byte.
TEST(LastUseField, IsRewrittenInPlaceWhenStaleAndOnlyThen) {
  ScratchDir scratch;
  fs::path tree = cachedTree(scratch.path(), "1.3", recordText(kProduct, kOlderBuild, kThen));
  const std::string before = readFile(tree / ".morvex-complete");
  int directory = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);

  // Thirty seconds on, the field is not stale, so the file stays byte for byte.
  noteTreeUse(directory, kThen, kThen + 30 * kSecond);
  EXPECT_EQ(readFile(tree / ".morvex-complete"), before);

  // Ninety seconds on, the field is rewritten. Because it has a fixed width, the result equals a
  // freshly written record with the new time.
  noteTreeUse(directory, kThen, kThen + 90 * kSecond);
  EXPECT_EQ(readFile(tree / ".morvex-complete"),
            recordText(kProduct, kOlderBuild, kThen + 90 * kSecond));
  RecordHeading heading{};
  // The heading read back carries the new time and the unchanged product and build.
  ASSERT_TRUE(readCompletionRecordHeading(directory, &heading));
  EXPECT_EQ(heading.lastUse, kThen + 90 * kSecond);
  EXPECT_STREQ(heading.product, kProduct);
  EXPECT_STREQ(heading.buildId, kOlderBuild);
  close(directory);
}

// An evicted tree with a bind mount below it (of the same file system) goes
// around the mount, which keeps what is under it.
TEST(Eviction, NeverEntersABindMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  fs::path outside = scratch / "outside";
  fs::create_directory(outside);
  writeFile(outside / "keep", "someone else's");
  cachedTree(parent, kOwnName, recordText(kProduct, kOwnBuild, 10));
  fs::path older = olderTree(parent, "1.3");
  fs::create_directory(older / "lib" / "mnt");
  const std::string from = outside.string();
  const std::string point = (older / "lib" / "mnt").string();
  const fs::path where = parent;
  // The bind mount is made in a child with its own mounts, so the host is untouched. A failed
  // mount exits with kNoPrivateMounts, which turns into a skip.
  ChildOutcome outcome = runInPrivateMounts([&] {
    if (mount(from.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNoPrivateMounts);
    }
    Place place(where);
    // Keep 1 leaves only the own tree, so 1.3 is evicted.
    evictPlace(place.eviction, 1);
  });
  if (outcome.exited && outcome.exitCode == kNoPrivateMounts) {
    GTEST_SKIP() << "no private bind mount here";
  }
  ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  // The bound directory's file survives, so the removal did not descend through the mount.
  EXPECT_EQ(readFile(outside / "keep"), "someone else's");
  // The tree was put aside under a private sibling's name before its
  // removal: what stays, stays there.
  EXPECT_FALSE(fs::exists(older));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename() != kOwnName) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(isUnpackSiblingName(older.filename().c_str(), aside[0].filename().c_str()))
      << aside[0];
  // What remains is the moved tree with lib/data gone; only lib and the mount point lib/mnt are
  // left.
  EXPECT_EQ(listTree(aside[0]), (std::vector<std::string>{"lib", "lib/mnt"}));
}

// What an eviction or a heal killed part way leaves: a directory a launcher
// made, without its record. A later eviction removes it, once its mark is
// old enough, whatever it keeps; one without the mark stays.
TEST(Eviction, ARemnantOfARemovalKilledPartWayGoes) {
  ScratchDir scratch;
  fs::path parent = scratch / "cache";
  fs::create_directory(parent);
  cachedTree(parent, kOwnName, recordText(kProduct, kOwnBuild, 10));
  fs::path remnant = cachedTree(parent, "1.1", "");
  // The mark is dated an hour back, old enough for the remnant to go; "just-made" has a fresh mark
  // and stays.
  ASSERT_TRUE(markAsRunDirectory(remnant, time(nullptr) - 3600));
  cachedTree(parent, "just-made", "");
  fs::path unmarked = cachedTree(parent, "unmarked", "");
  ASSERT_EQ(removexattr(unmarked.c_str(), "user.morvex-onefile.run"), 0);
  {
    Place place(parent);
    // Keep 9 is more than there are trees, so only the remnant rule can remove anything.
    evictPlace(place.eviction, 9);
  }
  EXPECT_EQ(listDir(parent), (std::vector<std::string>{kOwnName, "just-made", "unmarked"}));
}

}  // namespace
}  // namespace morvex::unit
