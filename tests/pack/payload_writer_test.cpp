// The bytes the packer writes for a tree, checked against payloads written
// out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <optional>

#include "harness.h"
#include "pack/io/output_stream.h"
#include "pack/onefile/build_id.h"
#include "pack/payload/payload_reader.h"
#include "pack/payload/payload_writer.h"
#include "pack/tree/tree_scanner.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// main "run", a top-level file, a top-level link and a file in a subdirectory.
void makeSmallTree(const ScratchDir& scratch) {
  scratch.file("app/run", "#!/x", 0755);
  scratch.file("app/data.txt", "hi", 0644);
  scratch.link("app/cur", "data.txt");
  scratch.file("app/sub/inner.bin", std::string("\0\1\2", 3), 0644);
}

const Bytes& smallTreePayload() {
  static const Bytes bytes = concat({
      bytesOf("KAX"), bytesOf(std::string("run\0\x01", 5)), u64le(4), bytesOf("#!/x"),
      bytesOf(std::string("cur\0\x02"
                          "data.txt\0",
                          14)),
      bytesOf(std::string("data.txt\0\x00", 10)), u64le(2), bytesOf("hi"),
      bytesOf(std::string("sub/inner.bin\0\x00", 15)), u64le(3), bytesOf(std::string("\0\1\2", 3)),
      Bytes{0x00},
      u64le(81),  // 3 + 17 + 14 + 20 + 26: magic through end marker
  });
  return bytes;
}

TEST(PayloadBytes, SmallTreeMatchesHandWrittenBytesThroughCli) {
  ScratchDir scratch;
  makeSmallTree(scratch);
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readBytes(scratch / "p.bin"), smallTreePayload());
}

// How a stream gets the bytes into its file.
enum class Way {
  kKernelCopy,    // large contents file to file
  kReadWrite,     // everything through the buffer
  kHashedBehind,  // through the buffer, hashed, and written by a second thread
};

// The digest of what a kHashedBehind stream hashed, for the others none.
Bytes writeToFile(const std::vector<PackItem>& items, const std::string& path, size_t bufferSize,
                  Way way, std::string* digest = nullptr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  BuildIdHasher hasher;
  OutputStream out(fd, path, bufferSize, way == Way::kHashedBehind ? &hasher : nullptr);
  if (way == Way::kReadWrite) out.disableKernelCopy();
  if (way == Way::kHashedBehind) out.writeBehind();
  const Status s = writePayload(items, out);
  ::close(fd);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().reason);
  if (digest != nullptr) *digest = way == Way::kHashedBehind ? hexOf(hasher.digest()) : "";
  return readBytes(path);
}

std::string idOf(const Bytes& bytes) {
  BuildIdHasher hasher;
  hasher.add(bytes);
  return hexOf(hasher.digest());
}

TEST(PayloadBytes, SmallTreeMatchesHandWrittenBytesThroughLibrary) {
  ScratchDir scratch;
  makeSmallTree(scratch);
  auto scan = scanTree({scratch / "app", std::nullopt, std::nullopt});
  ASSERT_TRUE(scan.ok()) << scan.error().reason;
  EXPECT_EQ(writeToFile(scan->items, scratch / "p.bin", 1 << 20, Way::kKernelCopy),
            smallTreePayload());
  // A buffer smaller than some headers forces a flush in mid-entry.
  EXPECT_EQ(writeToFile(scan->items, scratch / "q.bin", 5, Way::kReadWrite), smallTreePayload());
  EXPECT_EQ(writeToFile(scan->items, scratch / "r.bin", 5, Way::kHashedBehind), smallTreePayload());
}

// Sizes around the point where contents stop going through the buffer and
// around the buffer sizes used, for both ways of copying.
struct CopyCase {
  size_t fileSize;
  size_t bufferSize;
  Way way;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.fileSize << " bytes, buffer " << c.bufferSize
      << (c.way == Way::kKernelCopy  ? ", kernel copy"
          : c.way == Way::kReadWrite ? ", read/write"
                                     : ", hashed and written behind");
}

class PayloadCopy : public ::testing::TestWithParam<CopyCase> {};

std::string patterned(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_P(PayloadCopy, ContentsArriveIntactAtTheRightOffsets) {
  const CopyCase& c = GetParam();
  ScratchDir scratch;
  const std::string big = patterned(c.fileSize, 1);
  const std::string small = patterned(100, 2);
  scratch.file("app/main", big, 0755);
  scratch.file("app/z", small, 0644);
  auto scan = scanTree({scratch / "app", std::nullopt, std::nullopt});
  ASSERT_TRUE(scan.ok()) << scan.error().reason;

  const Bytes expected = concat({
      bytesOf("KAX"),
      bytesOf(std::string("main\0\x01", 6)),
      u64le(big.size()),
      bytesOf(big),
      bytesOf(std::string("z\0\x00", 3)),
      u64le(small.size()),
      bytesOf(small),
      Bytes{0x00},
      u64le(3 + 6 + 8 + big.size() + 3 + 8 + small.size() + 1),
  });
  std::string digest;
  const Bytes written = writeToFile(scan->items, scratch / "p.bin", c.bufferSize, c.way, &digest);
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
  // What was hashed is what was written, in order, whichever buffer it
  // left from.
  if (c.way == Way::kHashedBehind) {
    EXPECT_EQ(digest, idOf(expected));
  }
}

constexpr size_t kMiB = size_t{1} << 20;

INSTANTIATE_TEST_SUITE_P(Sizes, PayloadCopy,
                         ::testing::Values(CopyCase{0, kMiB, Way::kKernelCopy},
                                           CopyCase{1, kMiB, Way::kKernelCopy},
                                           CopyCase{256 * 1024, kMiB, Way::kKernelCopy},
                                           CopyCase{256 * 1024 + 1, kMiB, Way::kKernelCopy},
                                           CopyCase{256 * 1024 + 1, kMiB, Way::kReadWrite},
                                           CopyCase{kMiB + 17, kMiB, Way::kKernelCopy},
                                           CopyCase{kMiB + 17, kMiB, Way::kReadWrite},
                                           CopyCase{kMiB + 17, 4096, Way::kReadWrite},
                                           CopyCase{3 * kMiB + 5, 65536, Way::kKernelCopy},
                                           // Behind: nothing to write, less than a buffer, a file
                                           // filling the buffer exactly, and many buffers' worth.
                                           CopyCase{0, kMiB, Way::kHashedBehind},
                                           CopyCase{1, 4096, Way::kHashedBehind},
                                           CopyCase{4096 - 21, 4096, Way::kHashedBehind},
                                           CopyCase{kMiB + 17, kMiB, Way::kHashedBehind},
                                           CopyCase{3 * kMiB + 5, 4096, Way::kHashedBehind}));

// A stream written behind tells of a failed write as the stream that
// writes itself does: on the call that sends the bytes or on a later one,
// and at the latest on flush, never ending in success.
class FailedWriteBehind : public ::testing::TestWithParam<size_t> {};

TEST_P(FailedWriteBehind, IsReportedByTheStreamWithTheSystemsWord) {
  const size_t total = GetParam();
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no /dev/full";
  BuildIdHasher hasher;
  OutputStream out(fd, "the output", 4096, &hasher);
  out.writeBehind();
  const std::string bytes = patterned(total, 3);
  std::optional<Error> failed;
  for (size_t at = 0; at < bytes.size() && !failed; at += 1000) {
    const std::string piece = bytes.substr(at, 1000);
    const Status s =
        out.write(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    if (!s) failed = s.error();
  }
  if (!failed) {
    const Status s = out.flush();
    ASSERT_FALSE(s.ok());
    failed = s.error();
  }
  ::close(fd);
  EXPECT_EQ(failed->subject, "the output");
  EXPECT_EQ(failed->reason, "cannot write: No space left on device");
}

// Less than a buffer (it fails on flush), a few buffers, many.
INSTANTIATE_TEST_SUITE_P(Sizes, FailedWriteBehind, ::testing::Values(10, 9000, 200000));

TEST(PayloadBytes, RoundTripsThroughTheReader) {
  ScratchDir scratch;
  scratch.file("app/bin/tool", "tool body", 0755);
  scratch.file("app/start", "start", 0700);
  scratch.file("app/lib/libx.so.1", patterned(5000, 3), 0644);
  scratch.link("app/lib/libx.so", "libx.so.1");
  scratch.link("app/dangling", "/nowhere/at/all");
  scratch.file("app/share/doc/a b\tc", "", 0600);
  auto scan = scanTree({scratch / "app", std::string("start"), std::nullopt});
  ASSERT_TRUE(scan.ok()) << scan.error().reason;
  const Bytes written = writeToFile(scan->items, scratch / "p.bin", 1 << 20, Way::kKernelCopy);

  auto index = parsePayload(written);
  ASSERT_TRUE(index.ok()) << index.error().reason;
  EXPECT_EQ(index->length + 8, written.size());
  ASSERT_EQ(index->entries.size(), scan->items.size());
  for (size_t i = 0; i < scan->items.size(); ++i) {
    const PackItem& item = scan->items[i];
    const PayloadEntry& entry = index->entries[i];
    SCOPED_TRACE(item.name);
    EXPECT_EQ(entry.name, item.name);
    EXPECT_EQ(entry.flags, item.flags);
    if (item.isLink()) {
      EXPECT_EQ(entry.linkTarget, item.linkTarget);
    } else {
      const Bytes source = readBytes(item.sourcePath);
      ASSERT_EQ(entry.size, source.size());
      EXPECT_TRUE(std::equal(source.begin(), source.end(),
                             written.begin() + static_cast<std::ptrdiff_t>(entry.contentOffset)));
    }
  }
}

}  // namespace
}  // namespace morvex::pack::test
