// Damaged payloads through the real launcher and through `morvex-pack list`:
// a small valid payload cut at every offset, and each size field set to 0, to
// its maximum and to one past the end. The launcher must end with one
// "Error, ..." line and exit code 2 (or run normally where the damage lies
// past the end marker, which it never reads), leave nothing behind, and never
// crash; the reader must give one error line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

struct Sample {
  std::string bytes;
  size_t endMarkerOffset = 0;
  std::vector<size_t> sizeFieldOffsets;
};

// A shell script as the main keeps the payload small enough to cut at every
// byte; the kernel runs it through its #! line like any executable.
Sample makeSample() {
  PayloadBuilder builder;
  Sample sample;
  const std::string main = "#!/bin/sh\nexit 0\n";
  builder.file("run.sh", main, 1);
  sample.sizeFieldOffsets.push_back(builder.bytesSoFar().size() - main.size() - 8);
  builder.file("dir/data", "abc");
  sample.sizeFieldOffsets.push_back(builder.bytesSoFar().size() - 3 - 8);
  builder.link("dir/link", "data");
  sample.endMarkerOffset = builder.bytesSoFar().size();
  sample.bytes = builder.finish();
  return sample;
}

int countLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

struct Outcome {
  RunResult launch;
  RunResult list;
  std::vector<std::string> leftBehind;
};

Outcome runDamaged(const std::string& bytes) {
  ScratchDir scratch;
  fs::path tmp = scratch / "tmp";
  fs::create_directory(tmp);
  fs::path launcher = scratch / "launcher";
  makeLauncher(bytes, launcher);
  fs::path payloadFile = scratch / "payload";
  writeFile(payloadFile, bytes);

  Outcome outcome;
  outcome.launch = runProcess({launcher.string()}, isolatedRunOptions(tmp, scratch.path()));
  outcome.list = runProcess({packerPath().string(), "list", payloadFile.string()});
  outcome.leftBehind = listTree(tmp);
  return outcome;
}

void expectCleanFailure(const Outcome& outcome, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(outcome.launch.termSignal, 0);
  EXPECT_EQ(outcome.launch.exitCode, 2);
  std::string message = outcome.launch.err.empty() ? outcome.launch.out : outcome.launch.err;
  EXPECT_EQ(message.rfind("Error, ", 0), 0u) << message;
  EXPECT_EQ(countLines(outcome.launch.out + outcome.launch.err), 1) << message;
  EXPECT_TRUE(outcome.leftBehind.empty());
}

void expectListRefuses(const Outcome& outcome, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(outcome.list.exitCode, 1);
  EXPECT_EQ(outcome.list.out, "");
  EXPECT_EQ(countLines(outcome.list.err), 1) << outcome.list.err;
  EXPECT_EQ(outcome.list.err.rfind("morvex-pack: error: ", 0), 0u) << outcome.list.err;
}

TEST(CorruptPayload, TheUndamagedSampleRunsAndLists) {
  Sample sample = makeSample();
  Outcome outcome = runDamaged(sample.bytes);
  EXPECT_EQ(outcome.launch.exitCode, 0) << outcome.launch.err;
  EXPECT_EQ(outcome.launch.err, "");
  EXPECT_TRUE(outcome.leftBehind.empty());
  EXPECT_EQ(outcome.list.exitCode, 0) << outcome.list.err;
}

TEST(CorruptPayload, TruncatedAtEveryOffset) {
  Sample sample = makeSample();
  for (size_t length = 0; length < sample.bytes.size(); ++length) {
    std::string what = "cut to " + std::to_string(length) + " bytes";
    Outcome outcome = runDamaged(sample.bytes.substr(0, length));
    expectListRefuses(outcome, what);
    if (length > sample.endMarkerOffset) {
      // Only the length field is missing: the launcher stops at the end
      // marker, so this still runs.
      SCOPED_TRACE(what);
      EXPECT_EQ(outcome.launch.exitCode, 0) << outcome.launch.err;
      EXPECT_TRUE(outcome.leftBehind.empty());
    } else {
      expectCleanFailure(outcome, what);
      if (length < 3) {
        EXPECT_EQ(outcome.launch.out, "Error, couldn't find attached data header.\n");
      }
    }
  }
}

TEST(CorruptPayload, SizeFieldsSetToZeroMaximumAndOnePastTheEnd) {
  Sample sample = makeSample();
  for (size_t field : sample.sizeFieldOffsets) {
    size_t contentsStart = field + 8;
    struct Variant {
      std::string name;
      uint64_t value;
    };
    const std::vector<Variant> variants = {
        {"zero", 0},
        {"maximum", UINT64_MAX},
        {"one past the end", sample.bytes.size() - contentsStart + 1},
    };
    for (const auto& variant : variants) {
      std::string what = "size at " + std::to_string(field) + " set to " + variant.name;
      std::string bytes = sample.bytes;
      bytes.replace(field, 8, littleEndian64(variant.value));
      Outcome outcome = runDamaged(bytes);
      if (variant.value == 0) {
        // The contents are then read as entries, which may well form a
        // valid payload of other names. Whatever they make of it, the run
        // ends cleanly and leaves nothing, and the reader answers sanely.
        SCOPED_TRACE(what);
        EXPECT_TRUE(outcome.list.exitCode == 0 || outcome.list.exitCode == 1) << outcome.list.err;
        EXPECT_LE(countLines(outcome.list.err), 1);
        EXPECT_EQ(outcome.launch.termSignal, 0);
        EXPECT_TRUE(outcome.launch.exitCode == 0 || outcome.launch.exitCode == 2);
        EXPECT_LE(countLines(outcome.launch.out + outcome.launch.err), 1);
        EXPECT_TRUE(outcome.leftBehind.empty());
      } else {
        expectListRefuses(outcome, what);
        expectCleanFailure(outcome, what);
      }
    }
  }
}

}  // namespace
}  // namespace morvex::test
