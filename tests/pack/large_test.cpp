// A tree with a file over 4 GiB packs and runs: nothing in the one file or
// in the packer holds the payload's size or offset in 32 bits. The file is
// sparse, so the tree costs no disk; the one file and the unpacked copy do,
// hence the check for room first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "harness.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

constexpr uint64_t kLargeSize = (uint64_t{4} << 30) + (uint64_t{1} << 20);
// The one file and the unpacked copy, with some margin.
constexpr uint64_t kRoomNeeded = 2 * kLargeSize + (uint64_t{2} << 30);

TEST(LargeTree, AFileOver4GiBPacksAndRuns) {
  ScratchDir scratch;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(scratch.path().c_str(), &fs), 0);
  const uint64_t room = uint64_t{fs.f_bavail} * fs.f_frsize;
  if (room < kRoomNeeded) {
    GTEST_SKIP() << "needs " << (kRoomNeeded >> 30)
                 << " GiB free where the scratch directory is, has " << (room >> 30) << " GiB";
  }
  scratch.file("app/run",
               "#!/bin/sh\nd=\"$(dirname \"$0\")\"\nstat -c %s \"$d/big\"\ntail -c 4 \"$d/big\"\n",
               0755);
  const int fd = ::open((scratch / "app/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Marks at both ends, so a payload cut or wrapped at 4 GiB shows.
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(kLargeSize - 4)), 4);
  ASSERT_EQ(::close(fd), 0);

  RunOptions slow;
  slow.timeout = std::chrono::minutes(30);
  slow.env["TMPDIR"] = scratch / "tmp";
  const RunResult built = runPacker({"build", scratch / "app", "-o", scratch / "big.run", "--main",
                                     "run", "--launcher", MORVEX_TEST_LAUNCHER_IMAGE});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  const RunResult listed = runPacker({"list", scratch / "big.run"});
  EXPECT_NE(listed.out.find("big"), std::string::npos) << listed.out;
  const RunResult verified = runPacker({"verify", scratch / "big.run"});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;

  scratch.dir("tmp");
  const RunResult ran = run(scratch / "big.run", {}, slow);
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.out, std::to_string(kLargeSize) + "\ntail");
  EXPECT_EQ(listDir(scratch / "tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvex::pack::test
