// Compressed payloads from the packer's side: the frame does not depend on
// the machine's core count, the window stays within what the launcher can
// decode, and the CLI's --compress options, listing and verify line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <random>
#include <vector>

#include <zstd.h>

#include "harness.h"
#include "usage_errors.h"
#include "pack/io/file_util.h"
#include "pack/io/output_stream.h"
#include "pack/payload/compress.h"
#include "payload/format.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

constexpr std::string_view kErrorPrefix = "morvex-pack: error: ";

// Several megabytes of text with some noise: enough for zstd to split the
// work into jobs at level 1.
std::string sampleText(size_t size) {
  std::mt19937 generator(7);
  std::string text;
  while (text.size() < size) {
    text += "record " + std::to_string(generator() % 100000) + " value " +
            std::to_string(generator() % 1000) + "\n";
  }
  text.resize(size);
  return text;
}

int memoryFile(const std::string& contents) {
  const int fd = ::memfd_create("payload", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  return fd;
}

std::string fileContents(int fd) {
  std::string all;
  char chunk[65536];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  return all;
}

std::string compressWith(const std::string& payload, CompressOptions options) {
  const int in = memoryFile(payload);
  const int out = memoryFile("");
  Status done = [&] {
    OutputStream stream(out, "out");
    return compressPayload(in, "in", payload.size(), stream, options);
  }();
  EXPECT_TRUE(done) << done.error().reason;
  std::string bytes = fileContents(out);
  ::close(in);
  ::close(out);
  return bytes;
}

// What the progress line hears: how much has been compressed, never going
// back, and all of it at the end.
TEST(CompressPayload, ReportsTheInputCompressedSoFar) {
  const std::string payload = sampleText(7 * 1024 * 1024);
  for (unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    CompressOptions options;
    options.level = 1;
    options.workers = workers;
    const int in = memoryFile(payload);
    const int out = memoryFile("");
    std::vector<uint64_t> heard;
    Status done = [&] {
      OutputStream stream(out, "out");
      return compressPayload(in, "in", payload.size(), stream, options,
                             [&](uint64_t n) { heard.push_back(n); });
    }();
    ::close(in);
    ::close(out);
    ASSERT_TRUE(done) << done.error().reason;
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(heard.back(), payload.size());
    // Heard along the way, not only at the end.
    EXPECT_GT(std::count_if(heard.begin(), heard.end(),
                            [&](uint64_t n) { return n > 0 && n < payload.size(); }),
              1);
  }
}

TEST(CompressPayload, TheFrameIsTheSameWhateverTheNumberOfThreads) {
  const std::string payload = sampleText(7 * 1024 * 1024);
  CompressOptions options;
  options.level = 1;
  options.workers = 1;
  const std::string one = compressWith(payload, options);
  for (unsigned workers : {2u, 4u}) {
    options.workers = workers;
    EXPECT_TRUE(compressWith(payload, options) == one) << workers << " threads";
  }

  // And it holds what went in, as the header says.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(one.data()), one.size());
  auto info = readCompressionHeader(bytes);
  ASSERT_TRUE(info) << info.error().reason;
  EXPECT_EQ(info->level, 1);
  EXPECT_EQ(info->uncompressedSize, payload.size());
  EXPECT_EQ(info->compressedSize, one.size());
  EXPECT_LE(info->windowLog, kMaxWindowLog);
  const int decoded = memoryFile("");
  Status status = decompressPayload(bytes, decoded);
  EXPECT_TRUE(status) << status.error().reason;
  EXPECT_TRUE(fileContents(decoded) == payload);
  ::close(decoded);
}

// In frames, the payload is pieces of 2^F bytes, each a frame of its own,
// and the same whatever the number of threads; the header says so, and
// what is decoded is what went in, for a last piece of any size.
TEST(CompressPayload, FramesAreThePiecesAndTheSameWhateverTheNumberOfThreads) {
  for (size_t size : {size_t{1000}, size_t{1} << 17, (size_t{3} << 17) + 5}) {
    const std::string payload = sampleText(size);
    CompressOptions options;
    options.level = 3;
    options.frameLog = 17;
    // Pieces whatever the size, as --compress-frames asks for them.
    options.oneFrameWhenItFits = false;
    options.workers = 1;
    const std::string one = compressWith(payload, options);
    for (unsigned workers : {2u, 3u}) {
      options.workers = workers;
      EXPECT_TRUE(compressWith(payload, options) == one) << workers << " threads";
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(one.data()), one.size());
    auto info = readCompressionHeader(bytes);
    ASSERT_TRUE(info) << info.error().reason;
    EXPECT_EQ(info->frameLog, 17);
    EXPECT_LE(info->windowLog, 17);
    // One frame per piece, each holding its piece.
    size_t at = kCompressedHeaderSize;
    uint64_t pieces = 0;
    while (at < one.size()) {
      const size_t frame = ZSTD_findFrameCompressedSize(one.data() + at, one.size() - at);
      ASSERT_FALSE(ZSTD_isError(frame));
      EXPECT_EQ(ZSTD_getFrameContentSize(one.data() + at, frame),
                std::min<uint64_t>(uint64_t{1} << 17, size - pieces * (uint64_t{1} << 17)));
      at += frame;
      ++pieces;
    }
    EXPECT_EQ(pieces, (size + (size_t{1} << 17) - 1) >> 17);
    const int decoded = memoryFile("");
    Status status = decompressPayload(bytes, decoded);
    EXPECT_TRUE(status) << status.error().reason;
    EXPECT_TRUE(fileContents(decoded) == payload) << size;
    ::close(decoded);
  }
}

// The launcher's decoder has room for a 2^23 window and no more; the levels
// that would choose larger ones for large inputs must be held to it.
// The default: a payload of one 8 MiB piece or less is one frame (version
// 1), a larger one pieces of 8 MiB with windows of at most 4 MiB (version
// 2, which an earlier reader refuses by its version), the same whatever
// the number of threads, and decoded to what went in.
struct DefaultCase {
  size_t size;
  int frameLog;
  uint8_t version;
};

class DefaultCompression : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultCompression, PiecesOnlyPastOnePiece) {
  const std::string payload = sampleText(GetParam().size);
  CompressOptions options;
  options.level = 1;
  options.workers = 1;
  const std::string one = compressWith(payload, options);
  options.workers = 3;
  EXPECT_TRUE(compressWith(payload, options) == one) << "3 threads";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(one.data()), one.size());
  auto info = readCompressionHeader(bytes);
  ASSERT_TRUE(info) << info.error().reason;
  EXPECT_EQ(info->frameLog, GetParam().frameLog);
  EXPECT_EQ(bytes[4], GetParam().version);
  if (GetParam().frameLog != 0) {
    EXPECT_LE(info->windowLog, 22);
  }
  const int decoded = memoryFile("");
  Status status = decompressPayload(bytes, decoded);
  EXPECT_TRUE(status) << status.error().reason;
  EXPECT_TRUE(fileContents(decoded) == payload);
  ::close(decoded);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DefaultCompression,
                         ::testing::Values(DefaultCase{size_t{8} << 20, 0, 1},
                                           DefaultCase{(size_t{8} << 20) + 1, 23, 2},
                                           DefaultCase{(size_t{17} << 20) + 5, 23, 2}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST(CompressPayload, NoLevelGetsAWindowTheLauncherCannotDecode) {
  for (int level = kMinCompressLevel; level <= kMaxCompressLevel; ++level) {
    for (uint64_t size : {uint64_t{100}, uint64_t{1} << 20, uint64_t{1} << 34}) {
      const int windowLog = compressionWindowLog(level, size);
      EXPECT_GE(windowLog, kMinWindowLog) << "level " << level << ", " << size << " bytes";
      EXPECT_LE(windowLog, kMaxWindowLog) << "level " << level << ", " << size << " bytes";
    }
  }
}

// ---- the CLI ----

struct LevelUsage {
  const char* label;
  std::vector<std::string> options;
  const char* says;
};

class CompressUsage : public ::testing::TestWithParam<LevelUsage> {};

TEST_P(CompressUsage, IsAUsageErrorAndWritesNothing) {
  expectUsageErrorWritingNothing(GetParam().options, GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressUsage,
    ::testing::Values(
        LevelUsage{"Zero", {"--compress", "--compress-level", "0"}, "1 to 19, not '0'"},
        LevelUsage{"Twenty", {"--compress", "--compress-level", "20"}, "1 to 19, not '20'"},
        LevelUsage{"NotANumber", {"--compress", "--compress-level", "high"}, "not 'high'"},
        LevelUsage{"Negative", {"--compress", "--compress-level=-3"}, "not '-3'"},
        LevelUsage{"LevelAlone", {"--compress-level", "3"}, "needs '--compress'"},
        LevelUsage{"FramesAlone", {"--compress-frames"}, "'--compress-frames' needs '--compress'"},
        LevelUsage{"FramesWithValue", {"--compress", "--compress-frames=2"}, "takes no value"},
        LevelUsage{"CompressWithValue", {"--compress=3"}, "takes no value"}),
    [](const auto& info) { return std::string(info.param.label); });

class CompressedTree : public ::testing::Test {
 protected:
  CompressedTree() {
    scratch.file("app/run", "#!/bin/sh\nexit 0\n", 0755);
    scratch.file("app/lib/text.txt", sampleText(200000));
    scratch.link("app/lib/current", "text.txt");
  }
  ScratchDir scratch;
};

TEST_F(CompressedTree, ListShowsTheCompressionLevelAndRatio) {
  const std::string payload = scratch / "payload";
  ASSERT_EQ(
      runPacker({"payload", scratch / "app", "-o", payload, "--compress", "--compress-level", "4"})
          .exitCode,
      0);
  const uint64_t stored = readBytes(payload).size();

  const RunResult text = runPacker({"list", payload});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("\ncompressed: zstd level 4, "), std::string::npos) << text.out;
  const std::string storedBytes = std::to_string(stored) + " bytes) for ";
  EXPECT_NE(text.out.find(storedBytes), std::string::npos) << text.out;

  const RunResult json = runPacker({"list", "--json", payload});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"compression\": {\"method\": \"zstd\", \"level\": 4, \"window_log\": "),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"compressed_bytes\": " + std::to_string(stored) + ", \"ratio\": "),
            std::string::npos)
      << json.out;

  // One frame, or pieces in frames of their own: said in both forms.
  EXPECT_NE(text.out.find(", in one frame\n"), std::string::npos) << text.out;
  EXPECT_NE(json.out.find(", \"frame_bytes\": null}"), std::string::npos) << json.out;
  const std::string framed = scratch / "framed";
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", framed, "--compress", "--compress-level",
                       "1", "--compress-frames"})
                .exitCode,
            0);
  const RunResult framedText = runPacker({"list", framed});
  EXPECT_NE(framedText.out.find(", in frames of 2.0 MiB\n"), std::string::npos)
      << framedText.out;
  const RunResult framedJson = runPacker({"list", "--json", framed});
  EXPECT_NE(framedJson.out.find(", \"frame_bytes\": 2097152}"), std::string::npos)
      << framedJson.out;

  const RunResult plain = runPacker({"list", "--json", scratch / "app/run"});
  EXPECT_EQ(plain.exitCode, 1);  // not a payload: the listing needs one
}

// A payload that compression makes larger is still written as asked, with
// a note that says by how much; one it makes smaller draws none.
TEST(CompressionNote, SaysWhenThePayloadGrows) {
  ScratchDir scratch;
  scratch.file("tiny/run", "#!/bin/sh\n", 0755);
  scratch.file("text/run", "#!/bin/sh\n", 0755);
  scratch.file("text/words.txt", sampleText(100000));
  for (const std::string command : {"payload", "build"}) {
    SCOPED_TRACE(command);
    const std::string out = scratch / ("tiny-" + command);
    const RunResult tiny = runPacker({command, scratch / "tiny", "-o", out, "--compress"});
    ASSERT_EQ(tiny.exitCode, 0) << tiny.err;
    const std::string start = "morvex-pack: note: " + out + ": compressed, the payload takes ";
    ASSERT_TRUE(tiny.err.starts_with(start)) << tiny.err;
    if (command == "payload") {
      // The payload file is the payload: its size and the growth exactly.
      const std::string plainOut = scratch / "plain";
      ASSERT_EQ(runPacker({command, scratch / "tiny", "-o", plainOut}).exitCode, 0);
      const uint64_t size = readBytes(out).size();
      const uint64_t plainSize = readBytes(plainOut).size();
      ASSERT_GT(size, plainSize);
      EXPECT_EQ(tiny.err, start + std::to_string(size) + " bytes, " +
                              std::to_string(size - plainSize) + " more than without --compress\n");
    }
    const RunResult text =
        runPacker({command, scratch / "text", "-o", scratch / ("text-" + command), "--compress"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err.find("compressed, the payload takes"), std::string::npos) << text.err;
  }
}

TEST_F(CompressedTree, BuildsAreByteIdenticalAndSmaller) {
  const std::string first = scratch / "first";
  const std::string second = scratch / "second";
  const std::string plain = scratch / "plain";
  for (const std::string& out : {first, second}) {
    ASSERT_EQ(
        runPacker({"build", scratch / "app", "-o", out, "--compress", "--compress-level", "2"})
            .exitCode,
        0);
  }
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", plain}).exitCode, 0);
  EXPECT_TRUE(readBytes(first) == readBytes(second));
  EXPECT_LT(readBytes(first).size() + 100000, readBytes(plain).size());

  const RunResult verify = runPacker({"verify", first});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find(": ok: launcher with a well-formed compressed payload of 3 entries, "),
            std::string::npos)
      << verify.out;
  EXPECT_NE(verify.out.find("(zstd level 2, ratio "), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(", checksum ok); not signed\n"), std::string::npos) << verify.out;
}

TEST_F(CompressedTree, EmbedCarriesACompressedPayloadAsItIs) {
  const std::string payload = scratch / "payload";
  const std::string launcher = scratch / "launcher";
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", payload, "--compress"}).exitCode, 0);
  ASSERT_EQ(runPacker({"embed", payload, "-o", launcher}).exitCode, 0);
  const RunResult verify = runPacker({"verify", launcher});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  const RunResult ran = run(launcher, {});
  EXPECT_EQ(ran.exitCode, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
}

}  // namespace
}  // namespace morvex::pack::test
