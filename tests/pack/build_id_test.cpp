// The build id the packer writes into a one file: fed in any pieces it gives
// the same id, any changed byte gives another, and a one file carries it in
// its note and in its record.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness.h"
#include "pack/build_id.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

std::string hashOf(const std::string& bytes, size_t piece) {
  BuildIdHasher hasher;
  for (size_t i = 0; i < bytes.size(); i += piece)
    hasher.add(std::string_view(bytes).substr(i, piece));
  return hasher.hex();
}

std::string randomBytes(size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST(BuildId, SameBytesInAnyPiecesGiveTheSameId) {
  const std::string bytes = randomBytes(1000);
  const std::string whole = hashOf(bytes, bytes.size());
  EXPECT_EQ(whole.size(), 32u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (size_t piece : {1u, 3u, 7u, 8u, 9u, 64u, 999u})
    EXPECT_EQ(hashOf(bytes, piece), whole) << piece;
}

TEST(BuildId, EveryChangedByteOrLengthChangesTheId) {
  const std::string bytes = randomBytes(100);
  const std::string original = hashOf(bytes, bytes.size());
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_NE(hashOf(changed, changed.size()), original) << at;
  }
  // Trailing zeros must count: they would vanish in a padded last word.
  EXPECT_NE(hashOf(bytes + '\0', bytes.size() + 1), original);
  EXPECT_NE(hashOf(bytes.substr(0, 99), 99), original);
  EXPECT_NE(hashOf("", 1), hashOf(std::string(1, '\0'), 1));
}

std::string buildIdNoteOf(const std::string& launcher) {
  const RunResult notes = run("/usr/bin/readelf", {"-n", launcher});
  const std::string key = "Build ID: ";
  const size_t at = notes.out.find(key);
  if (at == std::string::npos) return "";
  return notes.out.substr(at + key.size(), notes.out.find('\n', at) - at - key.size());
}

TEST(BuildId, ABuiltLauncherCarriesAnIdOfItsContents) {
  ScratchDir scratch;
  scratch.file("one/run", "#!/bin/sh\n", 0755);
  scratch.file("one/data", "1", 0644);
  scratch.file("two/run", "#!/bin/sh\n", 0755);
  scratch.file("two/data", "2", 0644);
  for (const char* tree : {"one", "two"}) {
    const RunResult built =
        runPacker({"build", scratch / tree, "-o", scratch / (std::string(tree) + ".out")});
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }
  const std::string one = buildIdNoteOf(scratch / "one.out");
  const std::string two = buildIdNoteOf(scratch / "two.out");
  EXPECT_EQ(one.size(), 32u) << one;
  EXPECT_EQ(two.size(), 32u) << two;
  EXPECT_NE(one, two);
}

}  // namespace
}  // namespace morvex::pack::test
