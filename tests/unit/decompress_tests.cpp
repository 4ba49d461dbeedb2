// The unpacking of compressed payloads: the same payload, compressed, gives
// the same tree as plain, whatever the sizes of its entries do to the
// decoder's window and the copy chunks; and the decoder's static workspace
// holds the largest window a payload may ask for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"
#include "payload/decompress.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

unsigned char* volatile childPayloadCopy;

TEST(Decoder, WorkspaceHoldsTheLargestWindow) {
  EXPECT_GE(decoderWorkspaceSize(), decoderWorkspaceNeeded());
  EXPECT_GE(decoderBufferSize(), decoderBufferNeeded());
}

// Each entry of a tree with its mode and contents or target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : listTree(root)) {
    fs::path path = root / name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    char mode[16];
    snprintf(mode, sizeof mode, "%o ", static_cast<unsigned>(status.st_mode));
    if (S_ISLNK(status.st_mode)) {
      entries[name] = mode + fs::read_symlink(path).string();
    } else if (S_ISREG(status.st_mode)) {
      entries[name] = mode + readFile(path);
    } else {
      entries[name] = mode;
    }
  }
  return entries;
}

struct TreeCase {
  const char* label;
  std::string (*payload)();
};

// Names and sizes that land entry headers on every side of the decoder's
// 128 KiB window and of the 32 KiB copy chunks.
std::string windowEdges() {
  PayloadBuilder builder;
  builder.file("main", "#!/bin/sh\n", 1);
  int index = 0;
  for (size_t size : {size_t{131072 - 20}, size_t{5}, size_t{131072}, size_t{32768}, size_t{32769},
                      size_t{0}, size_t{70000}, size_t{131072 * 3 + 1}}) {
    // Long names, in components short enough for any filesystem.
    std::string name;
    for (size_t length = 300 + static_cast<size_t>(index) * 97; name.size() < length;) {
      name.append(99, 'n');
      name += '/';
    }
    name += numberedName("f", index++);
    builder.file(name, patternedContents(size), static_cast<uint8_t>(index % 2));
  }
  for (int i = 0; i < 300; ++i) {
    builder.file(numberedName("many/file", i), patternedContents(static_cast<size_t>(i * 37)));
    if (i % 50 == 0) builder.link(numberedName("many/link", i), "file0");
  }
  return builder.finish();
}

std::string linksAndEmpties() {
  return PayloadBuilder()
      .link("first-is-a-link", "target")
      .file("empty", "", 1)
      .file("a/b/c/d", "deep")
      .link("a/b/up", "../..")
      .finish();
}

std::string nothing() { return PayloadBuilder().finish(); }

// Several times the decoder's buffer for a 128 KiB window: a file that
// repeats a block of nearly the window's size, so that matches reach back
// as far as the window allows across every start of the buffer, then many
// files with long names, whose headers fall on every side of those starts.
std::string repeatsAtTheWindow() {
  std::string block = patternedContents(120 * 1024);
  std::string big;
  for (int i = 0; i < 48; ++i) {
    block[static_cast<size_t>(i) * 2048] = static_cast<char>(i);
    big += block;
  }
  PayloadBuilder builder;
  builder.file("main", "#!/bin/sh\n", 1);
  builder.file("big", big);
  for (int i = 0; i < 1500; ++i) {
    builder.file(std::string(200, 'd') + "/" + std::string(150, 'f') + numberedName("", i),
                 patternedContents(static_cast<size_t>(i * 131 % 9000)));
  }
  return builder.finish();
}

class CompressedUnpack : public ::testing::TestWithParam<TreeCase> {
 protected:
  std::map<std::string, std::string> unpack(const std::string& bytes, ChildOutcome& outcome) {
    ScratchDir scratch;
    const std::string run = (scratch.path() / "run").string();
    resetLaunchState();
    setRunDirectory(run);
    outcome = runInChild(
        [&] {
          unsigned char* copy = new unsigned char[bytes.size()];
          childPayloadCopy = copy;
          memcpy(copy, bytes.data(), bytes.size());
          unpackPayload(PayloadBytes{copy, copy + bytes.size(), false}, &launchState.run, nullptr);
          printf("main=%s\n", launchState.run.mainExecutablePath);
        },
        022);
    resetLaunchState();
    std::map<std::string, std::string> tree = snapshot(run);
    tree["<main>"] = outcome.out.substr(outcome.out.rfind('/') + 1);
    return tree;
  }
};

TEST_P(CompressedUnpack, GivesTheTreeThePlainPayloadGives) {
  const std::string plain = GetParam().payload();
  ChildOutcome plainOutcome;
  ChildOutcome compressedOutcome;
  const auto expected = unpack(plain, plainOutcome);
  ASSERT_EQ(plainOutcome.exitCode, 0) << describe(plainOutcome);
  // The level's own window, and a small one, which makes the decoder go
  // round its buffer many times over a large payload; in one frame, and in
  // frames of 64 KiB, 256 KiB, 2 MiB and 8 MiB, whose threads go round their
  // rings, with names and contents across every boundary between two frames
  // and between two laps of a ring.
  for (int frameLog : {0, 16, 18, 21, 23}) {
    for (int windowLog : {0, 17}) {
      for (int level : {1, 19}) {
        // In frames, the level changes nothing the reader sees: one case
        // for each size and window.
        if (frameLog != 0 && level != 1) continue;
        morvex::test::CompressedOptions options;
        options.level = level;
        options.windowLog = windowLog;
        options.frameLog = frameLog;
        const auto got =
            unpack(morvex::test::compressPayloadBytes(plain, options), compressedOutcome);
        EXPECT_TRUE(compressedOutcome.exited && compressedOutcome.exitCode == 0)
            << describe(compressedOutcome);
        EXPECT_EQ(compressedOutcome.err, "");
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected)
            << "level " << level << ", window log " << windowLog << ", frame log " << frameLog;
      }
    }
  }
}

// A compressed payload in a file that ends before its mapping does: the
// pages past the end raise SIGBUS in whichever decoder thread reads them,
// in one frame or in frames. That thread's fault ends the run with the
// line of an unreadable payload, and what was written goes.
class ShortCompressedFile : public ::testing::TestWithParam<int> {};

TEST_P(ShortCompressedFile, AFaultOfADecoderThreadEndsTheRunCleanly) {
  std::string noise(1 << 20, '\0');
  uint32_t seed = 7;
  for (char& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  morvex::test::CompressedOptions options;
  options.level = 1;
  options.frameLog = GetParam();
  const std::string compressed = morvex::test::compressPayloadBytes(
      PayloadBuilder().file("first", "1").file("noise", noise).finish(), options);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (compressed.size() + page - 1) / page * page;
  ScratchDir scratch;
  const fs::path file = scratch.path() / "short";
  writeFile(file, compressed.substr(0, compressed.size() / 2));
  const std::string run = (scratch.path() / "run").string();
  resetLaunchState();
  setRunDirectory(run);
  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapping = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || mapping == MAP_FAILED) _exit(99);
    const unsigned char* begin = static_cast<const unsigned char*>(mapping);
    unpackPayload(PayloadBytes{begin, begin + compressed.size(), true}, &launchState.run, nullptr);
    printf("unpacked\n");
  });
  resetLaunchState();
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err,
            "Error, couldn't read the payload from the program file; download it again.\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(fs::exists(run)) << "what was written stays";
}

INSTANTIATE_TEST_SUITE_P(FrameLogs, ShortCompressedFile, ::testing::Values(0, 16),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OneFrame")
                                                  : "FramesOf2To" + std::to_string(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Trees, CompressedUnpack,
                         ::testing::Values(TreeCase{"WindowEdges", windowEdges},
                                           TreeCase{"RepeatsAtTheWindow", repeatsAtTheWindow},
                                           TreeCase{"LinksAndEmpties", linksAndEmpties},
                                           TreeCase{"Nothing", nothing}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::unit
