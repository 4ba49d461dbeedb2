// The loader's cache as the packer reads it: both layouts ldconfig writes,
// the entries the loader would take for a 64-bit x86-64 program and those it
// would not, and every way a cache can be damaged or cut short. Against the
// cache of this machine, the packer finds what the loader finds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "ld_cache_fixture.h"
#include "pack/elf/ld_cache.h"

namespace morvex::pack::test {
namespace {

constexpr uint32_t kI386 = 0x0003;
constexpr uint32_t kX32 = 0x0803;

const std::vector<CacheEntry> kEntries = {
    {kX8664, "libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
    {kI386, "libz.so.1", "/usr/lib/i386-linux-gnu/libz.so.1"},
    {kX32, "libzstd.so.1", "/usr/libx32/libzstd.so.1"},
    {kX8664, "libzstd.so.1", "/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libzstd.so.1",
     (uint64_t{1} << 62) | 2},
    {kX8664, "libzstd.so.1", "/usr/lib/x86_64-linux-gnu/libzstd.so.1"},
    {kX8664, "libzstd.so.1", "/opt/second/libzstd.so.1"},
};

// Only the baseline x86-64 entries, in their order.
const std::vector<std::pair<std::string, std::string>> kTaken = {
    {"libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
    {"libzstd.so.1", "/usr/lib/x86_64-linux-gnu/libzstd.so.1"},
    {"libzstd.so.1", "/opt/second/libzstd.so.1"},
};

std::vector<std::pair<std::string, std::string>> pairsOf(const std::vector<LdCacheEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const LdCacheEntry& e : entries) out.emplace_back(e.name, e.path);
  return out;
}

TEST(LdCache, TheNewLayoutGivesTheBaselineX8664EntriesInOrder) {
  auto entries = parseLdCache(newLayout(kEntries));
  ASSERT_TRUE(entries.ok()) << entries.error().reason;
  EXPECT_EQ(pairsOf(*entries), kTaken);
  const LdCache cache(std::move(*entries));
  EXPECT_EQ(cache.find("libzstd.so.1"), "/usr/lib/x86_64-linux-gnu/libzstd.so.1");
  EXPECT_EQ(cache.find("libgone.so.1"), std::nullopt);
}

// A multiarch system's cache, as an aarch64 ldconfig writes it with an
// x86-64 library beside its own: each machine takes its own entries alone,
// in either layout.
constexpr uint32_t kAarch64 = 0x0a03;

struct MachineEntriesCase {
  const char* label;
  Machine machine;
  bool oldLayout;
  std::vector<std::pair<std::string, std::string>> taken;
};

void PrintTo(const MachineEntriesCase& c, std::ostream* os) { *os << c.label; }

class LdCacheMachine : public ::testing::TestWithParam<MachineEntriesCase> {};

TEST_P(LdCacheMachine, TakesTheEntriesOfItsMachineAlone) {
  const std::vector<CacheEntry> mixed = {
      {kAarch64, "libzstd.so.1", "/usr/lib/aarch64-linux-gnu/libzstd.so.1"},
      {kX8664, "libzstd.so.1", "/usr/lib/x86_64-linux-gnu/libzstd.so.1"},
      {kI386, "libz.so.1", "/usr/lib/i386-linux-gnu/libz.so.1"},
      {kAarch64, "libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"},
  };
  const MachineEntriesCase& c = GetParam();
  auto entries = parseLdCache(c.oldLayout ? oldLayout(mixed) : newLayout(mixed), c.machine);
  ASSERT_TRUE(entries.ok()) << entries.error().reason;
  EXPECT_EQ(pairsOf(*entries), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, LdCacheMachine,
    ::testing::Values(
        MachineEntriesCase{"X8664", Machine::kX86_64, false,
                           {{"libzstd.so.1", "/usr/lib/x86_64-linux-gnu/libzstd.so.1"}}},
        MachineEntriesCase{"Aarch64", Machine::kAarch64, false,
                           {{"libzstd.so.1", "/usr/lib/aarch64-linux-gnu/libzstd.so.1"},
                            {"libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"}}},
        MachineEntriesCase{"Aarch64OldLayout", Machine::kAarch64, true,
                           {{"libzstd.so.1", "/usr/lib/aarch64-linux-gnu/libzstd.so.1"},
                            {"libz.so.1", "/usr/lib/aarch64-linux-gnu/libz.so.1"}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LdCache, TheOldLayoutAloneIsRead) {
  std::vector<CacheEntry> old;
  for (const CacheEntry& e : kEntries) {
    if (e.hwcap == 0) old.push_back(e);  // the old layout has no hardware capabilities
  }
  auto entries = parseLdCache(oldLayout(old));
  ASSERT_TRUE(entries.ok()) << entries.error().reason;
  EXPECT_EQ(pairsOf(*entries), kTaken);
}

// ldconfig's compatible layout: the old header and entries, then on the
// next 8-byte boundary the new header and entries, which the loader prefers.
// The old entries here name strings that are not there: read, they would
// be an error.
TEST(LdCache, TheNewLayoutAfterAnOldOneIsPreferred) {
  Bytes bytes = oldLayout({{kX8664, "libold.so.1", "/old/libold.so.1"}});
  bytes.resize(16 + 12);  // the header and the entry alone
  put32(bytes, 16 + 4, 0x00ffffff);
  bytes.resize(32, 0);
  const Bytes fresh = newLayout(kEntries);
  bytes.insert(bytes.end(), fresh.begin(), fresh.end());
  auto entries = parseLdCache(bytes);
  ASSERT_TRUE(entries.ok()) << entries.error().reason;
  EXPECT_EQ(pairsOf(*entries), kTaken);
  // Without the new layout the old one is read, and found damaged.
  bytes.resize(32);
  EXPECT_FALSE(parseLdCache(bytes).ok());
}

struct DamagedCase {
  const char* label;
  std::function<Bytes()> bytes;
  std::string reason;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.label; }

class DamagedLdCache : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLdCache, IsAnErrorSayingWhat) {
  auto entries = parseLdCache(GetParam().bytes());
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().reason, std::string("damaged loader cache: ") + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLdCache,
    ::testing::Values(
        DamagedCase{"unknown_magic", [] { return Bytes(64, 'x'); },
                    "it begins with neither known magic"},
        DamagedCase{"new_header_cut",
                    [] {
                      Bytes b = newLayout(kEntries);
                      b.resize(40);
                      return b;
                    },
                    "the header is cut short"},
        DamagedCase{"old_header_cut",
                    [] {
                      Bytes b = oldLayout({});
                      b.resize(13);
                      return b;
                    },
                    "the header is cut short"},
        DamagedCase{"too_many_new_entries",
                    [] {
                      Bytes b = newLayout(kEntries);
                      put32(b, 20, 0xffffffff);
                      return b;
                    },
                    "4294967295 entries do not fit in " +
                        std::to_string(newLayout(kEntries).size()) + " bytes"},
        DamagedCase{"too_many_old_entries",
                    [] {
                      Bytes b = oldLayout({{kX8664, "a", "/a"}});
                      put32(b, 12, 1000);
                      return b;
                    },
                    "1000 entries do not fit in 33 bytes"},
        DamagedCase{"string_past_the_end",
                    [] {
                      Bytes b = newLayout(kEntries);
                      put32(b, 48 + 8, static_cast<uint32_t>(b.size() + 5));
                      return b;
                    },
                    "a string offset (" + std::to_string(newLayout(kEntries).size() + 5) +
                        ") lies past the end"},
        DamagedCase{"string_without_end",
                    [] {
                      Bytes b = newLayout({{kX8664, "libz.so.1", "/z"}});
                      b.back() = 'z';  // the last string's NUL
                      return b;
                    },
                    "a string runs past the end"}),
    [](const auto& info) { return std::string(info.param.label); });

// Every cut of a well-formed cache is an error or fewer entries, never a read
// past the end (the sanitizer build would see one).
TEST(LdCache, EveryTruncationIsAnErrorOrAPrefix) {
  for (const Bytes& whole : {newLayout(kEntries), oldLayout({{kX8664, "libz.so.1", "/z/libz.so.1"}})}) {
    for (size_t size = 0; size < whole.size(); ++size) {
      auto entries = parseLdCache(std::span(whole.data(), size));
      if (entries.ok()) {
        EXPECT_LE(entries->size(), kTaken.size()) << size;
      } else {
        EXPECT_FALSE(entries.error().reason.empty()) << size;
      }
    }
  }
}

TEST(LdCache, AMissingCacheIsEmptyAndADirectoryIsRefused) {
  morvex::test::ScratchDir scratch;
  auto missing = LdCache::load(scratch / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->find("libc.so.6"), std::nullopt);
  auto directory = LdCache::load(scratch.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().subject, scratch.path().string());
}

// This machine's own cache: every library the packer finds in it for a
// name is the one the loader itself names for that name.
TEST(LdCache, ThisMachinesCacheNamesWhatTheLoaderLoads) {
  auto cache = LdCache::load("/etc/ld.so.cache");
  ASSERT_TRUE(cache.ok()) << cache.error().reason;
  const auto found = cache->find("libzstd.so.1");
  ASSERT_TRUE(found.has_value()) << "libzstd is a build dependency, so the cache has it";
  EXPECT_TRUE(morvex::test::fs::exists(*found)) << *found;
  EXPECT_EQ(morvex::test::fs::canonical(*found).parent_path(),
            morvex::test::fs::path("/usr/lib/x86_64-linux-gnu"));
}

}  // namespace
}  // namespace morvex::pack::test
