// Unpacking hand-made payloads. Every failure ends the process, so each case
// unpacks in a forked child; the parent then looks at what the child printed
// and what it left on disk. The child's copy of the payload is allocated at
// exactly its size, so the sanitizer build reports any read past its end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

// Reachable from a global, so the leak checker at the child's exit doesn't
// count it (the cursor may point just past it). Volatile, or the compiler
// drops a store that nothing reads.
unsigned char* volatile childPayloadCopy;

class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() : run_((scratch_ / "run").string()) {
    resetLaunchState();
    setRunDirectory(run_);
  }
  ~UnpackTest() override { resetLaunchState(); }

  // On success the child reports the main executable's path on stdout.
  ChildOutcome unpack(const std::string& payload, int umaskValue = 022) {
    return runInChild(
        [&] {
          unsigned char* copy = new unsigned char[payload.size()];
          childPayloadCopy = copy;
          memcpy(copy, payload.data(), payload.size());
          unpackPayload(PayloadBytes{copy, copy + payload.size(), false}, &launchState.run,
                        nullptr);
          printf("main=%s\n", launchState.run.mainExecutablePath);
        },
        umaskValue);
  }

  std::string under(const std::string& relative) const { return run_ + "/" + relative; }

  // The child succeeded and named `mainEntry` as the main executable.
  void expectUnpacked(const ChildOutcome& outcome, const std::string& mainEntry) {
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.out, "main=" + under(mainEntry) + "\n");
    EXPECT_EQ(outcome.err, "");
  }

  // The run failed with exactly one "Error, " line on stderr, and left
  // nothing behind.
  void expectFailedCleanly(const ChildOutcome& outcome) {
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
    EXPECT_TRUE(outcome.err.rfind("Error, ", 0) == 0 &&
                outcome.err.find('\n') == outcome.err.size() - 1)
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(listTree(scratch_.path()), std::vector<std::string>{});
  }

  ScratchDir scratch_;
  std::string run_;
};

mode_t modeOf(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode;
}

std::string linkTarget(const std::string& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  return error ? "<not a link>" : target.string();
}

// A relative name of exactly `length` bytes, in components short enough for
// any file system.
std::string nestedName(size_t length, char letter) {
  std::string name;
  while (name.size() < length) {
    size_t left = length - name.size();
    if (!name.empty()) {
      name += '/';
      --left;
    }
    // Never leave a lone '/' at the end.
    size_t component = left > 200 ? (left - 200 < 2 ? 150 : 200) : left;
    name.append(component, letter);
  }
  return name;
}

TEST_F(UnpackTest, WritesTreeOfFilesAndLinks) {
  std::string payload = PayloadBuilder()
                            .file("bin/app", "#!/bin/sh\necho app\n", 1)
                            .file("lib/libx.so", "library")
                            .link("lib/libx.so.1", "libx.so")
                            .file("empty", "")
                            .file("deep/a/b/c/leaf", "leaf")
                            .link("dangling", "../nowhere")
                            .finish();
  expectUnpacked(unpack(payload), "bin/app");
  EXPECT_EQ(listTree(run_),
            (std::vector<std::string>{"bin", "bin/app", "dangling", "deep", "deep/a", "deep/a/b",
                                      "deep/a/b/c", "deep/a/b/c/leaf", "empty", "lib",
                                      "lib/libx.so", "lib/libx.so.1"}));
  EXPECT_EQ(readFile(under("bin/app")), "#!/bin/sh\necho app\n");
  EXPECT_EQ(readFile(under("lib/libx.so")), "library");
  EXPECT_EQ(linkTarget(under("lib/libx.so.1")), "libx.so");
  EXPECT_EQ(readFile(under("lib/libx.so.1")), "library");
  EXPECT_TRUE(S_ISREG(modeOf(under("empty"))));
  EXPECT_EQ(fs::file_size(under("empty")), 0u);
  EXPECT_EQ(readFile(under("deep/a/b/c/leaf")), "leaf");
  EXPECT_EQ(linkTarget(under("dangling")), "../nowhere");
}

TEST_F(UnpackTest, FirstEntryIsMainEvenWhenLink) {
  std::string payload =
      PayloadBuilder().link("start", "real/app").file("real/app", "x", 1).finish();
  expectUnpacked(unpack(payload), "start");
}

TEST_F(UnpackTest, RunDirectoryIsPrivate) {
  expectUnpacked(unpack(PayloadBuilder().file("a", "x").finish(), 0), "a");
  EXPECT_EQ(modeOf(run_) & 07777, 0700u);
}

class FileSizeTest : public UnpackTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FileSizeTest, ContentsArriveWhole) {
  std::string contents = patternedContents(GetParam());
  // An entry after it shows that the cursor moved exactly past the contents.
  std::string payload = PayloadBuilder().file("big", contents).file("next", "after").finish();
  expectUnpacked(unpack(payload), "big");
  EXPECT_EQ(fs::file_size(under("big")), GetParam());
  EXPECT_TRUE(readFile(under("big")) == contents) << "contents differ";
  EXPECT_EQ(readFile(under("next")), "after");
}

// Around the copy buffer's 32 KiB.
INSTANTIATE_TEST_SUITE_P(Unpack, FileSizeTest,
                         ::testing::Values(0, 1, 32767, 32768, 32769, 65536, 70000));

struct ModeCase {
  int umaskValue;
  mode_t executableMode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "umask " << std::oct << c.umaskValue << std::dec;
}

class FileModeTest : public UnpackTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileModeTest, ExecutableFlagAddsExecuteBits) {
  std::string payload =
      PayloadBuilder().file("tool", "x", 1).file("data", "y").file("sub/tool", "z", 1).finish();
  expectUnpacked(unpack(payload, GetParam().umaskValue), "tool");
  mode_t plainMode = 0666 & ~static_cast<mode_t>(GetParam().umaskValue);
  EXPECT_EQ(modeOf(under("tool")) & 07777, GetParam().executableMode);
  EXPECT_EQ(modeOf(under("sub/tool")) & 07777, GetParam().executableMode);
  EXPECT_EQ(modeOf(under("data")) & 07777, plainMode);
}

// Owner execute always; others execute exactly when the group may read.
INSTANTIATE_TEST_SUITE_P(Unpack, FileModeTest,
                         ::testing::Values(ModeCase{022, 0745}, ModeCase{077, 0700},
                                           ModeCase{002, 0765}, ModeCase{027, 0741},
                                           ModeCase{062, 0704}, ModeCase{006, 0761},
                                           ModeCase{000, 0767}),
                         [](const auto& info) {
                           char name[16];
                           snprintf(name, sizeof name, "Umask%03o", info.param.umaskValue);
                           return std::string(name);
                         });

// A later entry of the same name replaces the earlier one, whatever either is.
struct DuplicateCase {
  const char* label;
  std::string (*payload)(const fs::path& scratch);
  void (*check)(const std::string& entry, const fs::path& scratch);
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.label; }

const std::vector<DuplicateCase> kDuplicateCases = {
    {"FileReplacesFile",
     [](const fs::path&) {
       return PayloadBuilder().file("x", "first, longer").file("x", "2").finish();
     },
     [](const std::string& entry, const fs::path&) { EXPECT_EQ(readFile(entry), "2"); }},
    // A file that exists is truncated, not recreated: it keeps its mode.
    {"PlainReplacesExecutableAndKeepsItsMode",
     [](const fs::path&) { return PayloadBuilder().file("x", "a", 1).file("x", "b").finish(); },
     [](const std::string& entry, const fs::path&) {
       EXPECT_EQ(readFile(entry), "b");
       EXPECT_EQ(modeOf(entry) & 07777, 0745u);
     }},
    {"ExecutableReplacesPlain",
     [](const fs::path&) { return PayloadBuilder().file("x", "a").file("x", "b", 1).finish(); },
     [](const std::string& entry, const fs::path&) {
       EXPECT_EQ(readFile(entry), "b");
       EXPECT_EQ(modeOf(entry) & 07777, 0745u);
     }},
    {"LinkReplacesFile",
     [](const fs::path&) { return PayloadBuilder().file("x", "a").link("x", "t").finish(); },
     [](const std::string& entry, const fs::path&) { EXPECT_EQ(linkTarget(entry), "t"); }},
    {"LinkReplacesLink",
     [](const fs::path&) { return PayloadBuilder().link("x", "a").link("x", "b").finish(); },
     [](const std::string& entry, const fs::path&) { EXPECT_EQ(linkTarget(entry), "b"); }},
    // A file entry over a link of the same name replaces the link like any
    // later entry: writing through it would reach wherever the link points,
    // outside the tree. The packer never writes two entries of one name.
    {"FileOverLinkReplacesItAndLeavesItsTargetAlone",
     [](const fs::path& scratch) {
       writeFile(scratch / "outside", "theirs");
       return PayloadBuilder().link("x", (scratch / "outside").string()).file("x", "data").finish();
     },
     [](const std::string& entry, const fs::path& scratch) {
       EXPECT_EQ(linkTarget(entry), "<not a link>");
       EXPECT_EQ(readFile(entry), "data");
       EXPECT_EQ(readFile(scratch / "outside"), "theirs");
     }},
};

class DuplicateEntryTest : public UnpackTest,
                           public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateEntryTest, LaterEntryReplaces) {
  expectUnpacked(unpack(GetParam().payload(scratch_.path())), "x");
  GetParam().check(under("x"), scratch_.path());
}

INSTANTIATE_TEST_SUITE_P(Unpack, DuplicateEntryTest, ::testing::ValuesIn(kDuplicateCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UnpackTest, EntryBelowFileFails) {
  std::string payload = PayloadBuilder().file("x", "file").file("x/y", "below").finish();
  ChildOutcome outcome = unpack(payload);
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err,
            "Error, failed to open '" + under("x/y") + "' for writing: Not a directory\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(somethingAt(run_));
}

class BadMagicTest : public UnpackTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadMagicTest, ReportsMissingHeaderAndCreatesNothing) {
  ChildOutcome outcome = unpack(GetParam());
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listTree(scratch_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Unpack, BadMagicTest,
                         ::testing::Values(std::string(), std::string("K"), std::string("KA"),
                                           std::string("KAY\0", 4), std::string("kax\0", 4),
                                           std::string("XKAX\0", 5), std::string("\0KAX\0", 5),
                                           PayloadBuilder().file("a", "b").finish().substr(1)));

class EmptyPayloadTest : public UnpackTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EmptyPayloadTest, CreatesNothing) {
  ChildOutcome outcome = unpack(GetParam());
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "main=\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(listTree(scratch_.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Unpack, EmptyPayloadTest,
                         ::testing::Values(PayloadBuilder().finish(), std::string("KAX\0", 4)));

struct MalformedCase {
  const char* label;
  std::string payload;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

std::string withSize(const std::string& name, uint64_t size, const std::string& rest) {
  return "KAX" + name + std::string("\0\0", 2) + littleEndian64(size) + rest;
}

const std::string kTrailer = std::string(1, '\0') + littleEndian64(0);

const std::vector<MalformedCase> kMalformedCases = {
    {"OnlyMagic", "KAX"},
    {"MissingEndMarker", PayloadBuilder().file("a", "1").file("d/b", "2").bytesSoFar()},
    {"MissingEndMarkerAfterLink", PayloadBuilder().file("a", "1").link("l", "a").bytesSoFar()},
    {"NameUnterminated", "KAXabc"},
    {"NameTooLong", PayloadBuilder().file(std::string(1024, 'n'), "x").finish()},
    {"NameTooLongUnterminated", "KAX" + std::string(1500, 'n')},
    {"FlagsMissing", std::string("KAXa\0", 5)},
    {"SizeFieldShort", std::string("KAXa\0\0", 6) + littleEndian64(1).substr(0, 7)},
    // The size reaches one byte past the end, trailer included.
    {"SizeOneTooLarge", withSize("a", 3 + kTrailer.size() + 1, "abc" + kTrailer)},
    {"SizeMaximal", withSize("a", UINT64_MAX, "abc" + kTrailer)},
    {"SizeNearMaximal", withSize("a", UINT64_MAX - 2, "abc" + kTrailer)},
    {"SizeHighBit", withSize("a", uint64_t{1} << 63, "abc" + kTrailer)},
    {"LinkTargetMissing", std::string("KAXl\0\x02", 6)},
    {"LinkTargetUnterminated", std::string("KAXl\0\x02target", 12)},
    {"LinkTargetTooLong", PayloadBuilder().link("l", std::string(1024, 't')).finish()},
    {"BadEntryAfterGoodOnes", PayloadBuilder()
                                  .file("d/a", "x", 1)
                                  .link("d/l", "a")
                                  .file("b", "y")
                                  .raw(std::string("c\0", 2))
                                  .bytesSoFar()},
};

class MalformedPayloadTest : public UnpackTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedPayloadTest, FailsCleanly) { expectFailedCleanly(unpack(GetParam().payload)); }

INSTANTIATE_TEST_SUITE_P(Unpack, MalformedPayloadTest, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Every prefix of a valid payload that lacks its end marker is malformed; a
// prefix too short for the magic has no header at all.
TEST_F(UnpackTest, EveryTruncationFailsCleanly) {
  std::string payload = PayloadBuilder()
                            .file("d/a", "hello", 1)
                            .link("l", "d/a")
                            .file("e", "")
                            .file("d/b", "xy")
                            .finish();
  size_t endMarker = payload.size() - 1 - 8;
  ASSERT_EQ(payload[endMarker], '\0');
  for (size_t length = 0; length <= endMarker; ++length) {
    SCOPED_TRACE("truncated to " + std::to_string(length) + " bytes");
    ChildOutcome outcome = unpack(payload.substr(0, length));
    if (length < 3) {
      EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
      EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n");
      EXPECT_EQ(listTree(scratch_.path()), std::vector<std::string>{});
    } else {
      expectFailedCleanly(outcome);
    }
  }
}

struct LongTextCase {
  const char* label;
  bool asLinkTarget;
};

void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.label; }

class LongestTextTest : public UnpackTest, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongestTextTest, Accepts1023Bytes) {
  std::string text = nestedName(1023, 'n');
  ASSERT_EQ(text.size(), 1023u);
  std::string payload = GetParam().asLinkTarget ? PayloadBuilder().link("l", text).finish()
                                                : PayloadBuilder().file(text, "x").finish();
  if (GetParam().asLinkTarget) {
    expectUnpacked(unpack(payload), "l");
    EXPECT_EQ(linkTarget(under("l")), text);
  } else {
    expectUnpacked(unpack(payload), text);
    EXPECT_EQ(readFile(under(text)), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(Unpack, LongestTextTest,
                         ::testing::Values(LongTextCase{"Name", false},
                                           LongTextCase{"LinkTarget", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The run directory, a '/' and a 1023-byte name: 4095 bytes fit a path
// buffer, one more doesn't and ends the run before anything is created.
class EntryPathLengthTest : public UnpackTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EntryPathLengthTest, LimitIs4095Bytes) {
  size_t pathLength = GetParam();
  std::string name = nestedName(1023, 'e');
  size_t runLength = pathLength - 1 - name.size();
  std::string parent = scratch_.path().string();
  while (runLength - parent.size() > 1 + 200) parent += "/" + std::string(190, 'p');
  fs::create_directories(parent);
  std::string run = parent + "/" + std::string(runLength - parent.size() - 1, 'r');
  ASSERT_EQ(run.size(), runLength);
  setRunDirectory(run);
  run_ = run;

  ChildOutcome outcome = unpack(PayloadBuilder().file(name, "deep").finish());
  if (pathLength <= 4095) {
    expectUnpacked(outcome, name);
    EXPECT_EQ(readFile(under(name)), "deep");
  } else {
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
    EXPECT_EQ(outcome.err, "Error, path for entry '" + name + "' is longer than 4095 bytes.\n");
    EXPECT_FALSE(somethingAt(run));
  }
}

INSTANTIATE_TEST_SUITE_P(Unpack, EntryPathLengthTest, ::testing::Values(4095, 4096));

// Pages of a file-backed payload are handed back as the unpacking goes on;
// pages of anonymous memory must never be, or they read back as zeros. An
// unpacking of the one file's own image followed by one of bytes in
// anonymous memory, with the state reset between them as a new process
// would find it, leaves those bytes as they were.
TEST_F(UnpackTest, AfterAFileBackedUnpackAnonymousBytesAreNotReleased) {
  std::string contents = patternedContents(3 << 20);
  std::string payload = PayloadBuilder().file("app", contents, 1).finish();
  fs::path mapped = scratch_ / "payload.bin";
  writeFile(mapped, payload);
  std::string second = (scratch_ / "second").string();
  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    void* image = mmap(nullptr, payload.size(), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || image == MAP_FAILED) _exit(3);
    const unsigned char* begin = static_cast<const unsigned char*>(image);
    unpackPayload(PayloadBytes{begin, begin + payload.size(), true}, &launchState.run, nullptr);

    resetUnpackState();
    launchState.run = RunTree{};
    setRunDirectory(second);
    unsigned char* copy = new unsigned char[payload.size()];
    childPayloadCopy = copy;
    memcpy(copy, payload.data(), payload.size());
    unpackPayload(PayloadBytes{copy, copy + payload.size(), false}, &launchState.run, nullptr);
    printf("%s\n", memcmp(copy, payload.data(), payload.size()) == 0 ? "intact" : "changed");
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "intact\n");
  // Compared whole, not printed: 3 MiB of bytes tell nobody anything.
  EXPECT_TRUE(readFile(under("app")) == contents);
  EXPECT_TRUE(readFile(second + "/app") == contents);
}

// A file-backed payload can name the file its bytes were mapped from:
// stored contents are then copied from that file, at the payload's offset
// in it. A file that can't serve (missing, not a regular file, too short
// for the payload) leaves the contents to be written from the mapping.
struct SourceFileCase {
  const char* label;
  const char* source;  // relative to the scratch directory; "" for none
};

void PrintTo(const SourceFileCase& c, std::ostream* os) { *os << c.label; }

class SourceFileTest : public UnpackTest, public ::testing::WithParamInterface<SourceFileCase> {};

TEST_P(SourceFileTest, EveryFileComesOutWhole) {
  std::string big = patternedContents((2 << 20) + 17);
  std::string payload =
      PayloadBuilder().file("app", "main", 1).file("lib/big", big).file("small", "s").finish();
  // The payload neither starts nor ends the file, as in a one file.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::string image = std::string(page, 'h') + payload + std::string(page, 't');
  fs::path mapped = scratch_ / "image";
  writeFile(mapped, image);
  writeFile(scratch_ / "prefix-only", image.substr(0, page + 100));
  fs::create_directory(scratch_ / "a-directory");
  std::string source = GetParam().source[0] ? (scratch_ / GetParam().source).string() : "";

  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    void* view = mmap(nullptr, image.size(), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || view == MAP_FAILED) _exit(99);
    const unsigned char* begin = static_cast<const unsigned char*>(view) + page;
    PayloadBytes bytes = {begin, begin + payload.size(), true};
    if (!source.empty()) {
      bytes.sourcePath = source.c_str();
      bytes.sourceOffset = page;
    }
    unpackPayload(bytes, &launchState.run, nullptr);
    printf("unpacked\n");
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "unpacked\n");
  EXPECT_EQ(readFile(under("app")), "main");
  EXPECT_TRUE(readFile(under("lib/big")) == big);
  EXPECT_EQ(readFile(under("small")), "s");
}

INSTANTIATE_TEST_SUITE_P(Unpack, SourceFileTest,
                         ::testing::Values(SourceFileCase{"TheMappedFile", "image"},
                                           SourceFileCase{"NoneNamed", ""},
                                           SourceFileCase{"Missing", "nowhere"},
                                           SourceFileCase{"ADirectory", "a-directory"},
                                           SourceFileCase{"TooShortForThePayload", "prefix-only"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file-backed payload whose file ends before its mapping does: the pages
// past the end raise SIGBUS when touched, as those of a one file cut short
// (or on a failing disk) would. The unpacking takes the fault and ends the
// run with one line, removing what it had written.
struct ShortFileCase {
  const char* label;
  size_t fileLength;  // of the three pages mapped
};

void PrintTo(const ShortFileCase& c, std::ostream* os) { *os << c.label; }

class ShortFileTest : public UnpackTest, public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(ShortFileTest, FaultOnAMissingPageEndsTheRunCleanly) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t mapped = 3 * page;
  // An entry whose contents run to the mapping's end, then the end marker
  // and the length field; the file holds only the first fileLength bytes.
  std::string head = PayloadBuilder().file("first", "1").bytesSoFar();
  std::string entry = std::string("big") + '\0' + '\0';
  size_t contents = mapped - head.size() - entry.size() - 8 - 1 - 8;
  std::string payload =
      PayloadBuilder().file("first", "1").file("big", std::string(contents, 'b')).finish();
  ASSERT_EQ(payload.size(), mapped);
  fs::path file = scratch_.path() / "short";
  writeFile(file, payload.substr(0, GetParam().fileLength));

  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapping = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || mapping == MAP_FAILED) _exit(99);
    const unsigned char* begin = static_cast<const unsigned char*>(mapping);
    unpackPayload(PayloadBytes{begin, begin + mapped, true}, &launchState.run, nullptr);
    printf("unpacked\n");
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err,
            "Error, couldn't read the payload from the program file; download it again.\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(somethingAt(run_)) << "what was written stays";
}

INSTANTIATE_TEST_SUITE_P(Unpack, ShortFileTest,
                         ::testing::Values(ShortFileCase{"OnePageOfThree", 4096},
                                           ShortFileCase{"TwoPagesOfThree", 2 * 4096},
                                           ShortFileCase{"HalfAPage", 2048}),
                         [](const auto& info) { return std::string(info.param.label); });

// The same, for a payload large enough to be written on several threads:
// wherever the file ends (among the small files, in a large one, just
// before the end marker), the thread that meets the missing
// page first, the launcher's or another, ends the run with the same line,
// and nothing that any thread wrote stays.
struct ShortLargeFileCase {
  const char* label;
  // Where the file ends, from the payload's start, once the payload is
  // built: a share of the way into the part named.
  enum class Part { kSmallFiles, kLargeFile, kEndMarker } part;
};

void PrintTo(const ShortLargeFileCase& c, std::ostream* os) { *os << c.label; }

class ShortLargeFileTest : public UnpackTest,
                           public ::testing::WithParamInterface<ShortLargeFileCase> {};

TEST_P(ShortLargeFileTest, FaultOnAnyThreadEndsTheRunCleanly) {
  PayloadBuilder builder;
  builder.file("first", "1");
  for (int i = 0; i < 400; ++i) {
    builder.file("small/f" + std::to_string(1000 + i),
                 std::string(6000, static_cast<char>('a' + i % 26)));
  }
  size_t largeStart = builder.bytesSoFar().size();
  builder.file("small/zlarge", std::string(14 * 1024 * 1024, 'L'));
  size_t largeEnd = builder.bytesSoFar().size();
  std::string payload = builder.finish();
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t cut = 0;
  switch (GetParam().part) {
    case ShortLargeFileCase::Part::kSmallFiles:
      cut = largeStart / 2;
      break;
    case ShortLargeFileCase::Part::kLargeFile:
      cut = largeStart + (largeEnd - largeStart) * 3 / 4;
      break;
    case ShortLargeFileCase::Part::kEndMarker:
      cut = largeEnd - 1;
      break;
  }
  cut &= ~(page - 1);
  fs::path file = scratch_.path() / "short";
  writeFile(file, payload.substr(0, cut));

  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapping = mmap(nullptr, payload.size(), PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || mapping == MAP_FAILED) _exit(99);
    const unsigned char* begin = static_cast<const unsigned char*>(mapping);
    unpackPayload(PayloadBytes{begin, begin + payload.size(), true}, &launchState.run, nullptr);
    printf("unpacked\n");
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err,
            "Error, couldn't read the payload from the program file; download it again.\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(somethingAt(run_)) << "what was written stays";
}

INSTANTIATE_TEST_SUITE_P(
    Unpack, ShortLargeFileTest,
    ::testing::Values(
        ShortLargeFileCase{"AmongTheSmallFiles", ShortLargeFileCase::Part::kSmallFiles},
        ShortLargeFileCase{"InALargeFile", ShortLargeFileCase::Part::kLargeFile},
        ShortLargeFileCase{"BeforeTheEndMarker", ShortLargeFileCase::Part::kEndMarker}),
    [](const auto& info) { return std::string(info.param.label); });

// A fault outside the payload is not the unpacking's to take: the process
// still dies of it.
TEST_F(UnpackTest, AFaultOutsideThePayloadStillEndsTheProcess) {
  fs::path file = scratch_.path() / "elsewhere";
  writeFile(file, "x");
  std::string payload = PayloadBuilder().file("first", "1").finish();
  ChildOutcome outcome = runInChild([&] {
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (descriptor < 0 || mapping == MAP_FAILED) _exit(99);
    unsigned char* copy = static_cast<unsigned char*>(
        mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memcpy(copy, payload.data(), payload.size());
    // What the unpacking finds is the default, whatever a sanitizer's
    // runtime put there when the process started: it must give that back.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);
    // The payload is "file-backed" only so that the handler is in place.
    unpackPayload(PayloadBytes{copy, copy + payload.size(), true}, &launchState.run, nullptr);
    struct sigaction action = {};
    sigaction(SIGBUS, nullptr, &action);
    printf("%s\n", action.sa_handler == SIG_DFL ? "default again" : "still taken");
    fflush(stdout);
    volatile unsigned char byte = static_cast<const unsigned char*>(mapping)[page];
    (void)byte;
    _exit(0);
  });
  EXPECT_EQ(outcome.out, "default again\n");
  EXPECT_EQ(outcome.termSignal, SIGBUS) << describe(outcome);
}

}  // namespace
}  // namespace morvex::unit
