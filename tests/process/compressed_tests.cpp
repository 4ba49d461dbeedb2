// Compressed one files through the real launcher and the real packer: a tree
// comes out of a launch and out of `extract` exactly as it went in, in both
// modes; damaged compressed payloads end a launch with one line, exit code 2
// and nothing left, and `verify` with one line and exit code 1; and the
// unpacking's write failures end a compressed run as they end a plain one.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "payload/little_endian.h"

namespace morvex::test {
namespace {

constexpr uint8_t kExecutable = 1;

int countLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Text that compresses well but not trivially.
std::string compressibleText(size_t size) {
  std::string text;
  for (size_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + ": def function_" + std::to_string(line % 97) +
            "(argument):\n    return argument * " + std::to_string(line % 13) + "\n";
  }
  text.resize(size);
  return text;
}

// Every entry below `root` as "kind owner-exec contents-or-target", by
// relative name: what a payload carries of each.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : listTree(root)) {
    fs::path path = root / name;
    fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      entries[name] = "link " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(status)) {
      bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries[name] = std::string("file ") + (exec ? "x " : "- ") + readFile(path);
    }
  }
  return entries;
}

class CompressedFixture : public ::testing::Test {
 protected:
  ScratchDir temp;  // the launcher's TMPDIR, nothing else goes there
  ScratchDir work;

  RunOptions options() const {
    RunOptions result = isolatedRunOptions(temp.path(), work.path());
    result.env["MORVEX_PROBE"] = "exit=0";
    return result;
  }

  void injectFaults(RunOptions& run, const std::string& rules) const {
    test::injectFaults(run, rules, work / "fault.log");
  }

  void expectNothingLeftIn(const fs::path& directory) const {
    EXPECT_EQ(listTree(directory), std::vector<std::string>{}) << "in " << directory;
  }
};

// ---- round trips ----

struct ModeCase {
  const char* label;
  std::vector<std::string> options;  // for `build` and `payload`
};

class RoundTrip : public CompressedFixture, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // Sizes about the copy chunk and the decoder's window, incompressible and
  // compressible contents, links, executables, nesting.
  fs::path makeTree() {
    fs::path app = work / "tree";
    fs::create_directories(app / "lib/python/encodings");
    fs::create_directories(app / "bin");
    writeFile(app / "probe", probeBytes(), fs::perms(0755));
    writeFile(app / "empty", "");
    writeFile(app / "chunk", randomBytes(32768, 1));
    writeFile(app / "chunk-and-one", randomBytes(32769, 2));
    writeFile(app / "bin/tool", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFile(app / "lib/random.bin", randomBytes(700001, 3));
    writeFile(app / "lib/python/big.py", compressibleText(3 * 1024 * 1024 + 17));
    for (int i = 0; i < 40; ++i) {
      writeFile(app / "lib/python/encodings" / ("codec_" + std::to_string(i) + ".py"),
                compressibleText(static_cast<size_t>(1000 + i * 977)));
    }
    writeFile(app / "lib/libthing.so.1", randomBytes(131072, 4), fs::perms(0755));
    fs::create_symlink("libthing.so.1", app / "lib/libthing.so");
    fs::create_symlink("python", app / "lib/python3");
    fs::create_symlink("../lib/python/big.py", app / "bin/big");
    return app;
  }
};

TEST_P(RoundTrip, EveryEntryComesBackAfterALaunchAndAfterExtract) {
  fs::path app = makeTree();
  const std::map<std::string, std::string> expected = snapshot(app);
  // The same command line for build and payload, with this mode's options.
  const auto inThisMode = [this](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    return arguments;
  };
  fs::path program = work / "packed";
  pack(inThisMode({"build", app.string(), "-o", program.string(), "--main", "probe"}));

  // The probe holds still until SIGUSR1, so the run directory can be
  // compared while it is there.
  fs::path pidPath = work / "probe.pid";
  RunOptions run = options();
  run.umask = 022;
  run.env["MORVEX_PROBE"] = "usr1-exit=0;pidfile=" + pidPath.string() + ";stay";
  std::map<std::string, std::string> unpacked;
  RunResult result = runWithChild({program.string()}, run, pidPath, [&](pid_t, pid_t child) {
    std::vector<std::string> runs = runDirectoriesIn(temp.path());
    if (runs.size() == 1) unpacked = snapshot(temp.path() / runs.front());
    kill(child, SIGUSR1);
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  unpacked.erase("probe.pid");
  EXPECT_EQ(unpacked.size(), expected.size());
  for (const auto& [name, entry] : expected) {
    auto found = unpacked.find(name);
    EXPECT_TRUE(found != unpacked.end() && found->second == entry)
        << name << " differs after a launch";
  }
  expectNothingLeftIn(temp.path());

  fs::path out = work / "extracted";
  pack({"extract", program.string(), "-o", out.string()});
  EXPECT_TRUE(snapshot(out) == snapshot(app)) << "the extracted tree differs";

  // The payload command writes what build carries.
  fs::path payload = work / "payload";
  pack(inThisMode({"payload", app.string(), "-o", payload.string(), "--main", "probe"}));
  fs::path fromPayload = work / "from-payload";
  pack({"extract", payload.string(), "-o", fromPayload.string()});
  EXPECT_TRUE(snapshot(fromPayload) == snapshot(app));
  EXPECT_EQ(readFile(payload).rfind("MVXZ", 0) == 0, !GetParam().options.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RoundTrip,
    ::testing::Values(ModeCase{"Uncompressed", {}},
                      ModeCase{"Level1", {"--compress", "--compress-level", "1"}},
                      ModeCase{"DefaultLevel", {"--compress"}},
                      ModeCase{"Frames",
                               {"--compress", "--compress-level", "3", "--compress-frames"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- damaged compressed payloads ----

// A small tree's compressed payload, made by the packer. The main is a
// script so the payload stays small; the big file spans several blocks of
// the frame.
const std::string& samplePayload() {
  static const std::string bytes = [] {
    ScratchDir scratch;
    fs::path app = scratch / "tree";
    fs::create_directories(app / "dir");
    writeFile(app / "run.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFile(app / "dir/data", compressibleText(400000));
    writeFile(app / "dir/noise", randomBytes(5000, 9));
    fs::create_symlink("data", app / "dir/link");
    fs::path out = scratch / "payload";
    pack({"payload", app.string(), "-o", out.string(), "--main", "run.sh", "--compress",
          "--compress-level", "3"});
    return readFile(out);
  }();
  return bytes;
}

struct Damage {
  const char* label;
  std::function<std::string(const std::string&)> apply;
};

std::string flipped(const std::string& bytes, size_t at) {
  std::string damaged = bytes;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
  return damaged;
}

std::string withField(const std::string& bytes, size_t at, uint64_t value) {
  std::string damaged = bytes;
  damaged.replace(at, 8, littleEndian64(value));
  resealCompressedHeader(damaged);
  return damaged;
}

uint64_t fieldOf(const std::string& bytes, size_t at) {
  return morvex::readLittleEndian64(reinterpret_cast<const unsigned char*>(bytes.data() + at));
}

// The uncompressed sample, for frames made here with other settings.
std::string plainSample() {
  return PayloadBuilder()
      .file("run.sh", "#!/bin/sh\nexit 0\n", kExecutable)
      .file("dir/data", compressibleText(400000))
      .finish();
}

// Frames of 64 KiB: many of them, so the decoders go round their slots.
CompressedOptions inFrames() {
  CompressedOptions options;
  options.frameLog = 16;
  return options;
}

// The sample in frames, with its header claiming `frameLog`.
std::string withFrameLog(int frameLog) {
  std::string bytes = compressPayloadBytes(plainSample(), inFrames());
  bytes[7] = static_cast<char>(frameLog);
  resealCompressedHeader(bytes);
  return bytes;
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"MagicFlipped", [](const std::string& b) { return flipped(b, 0); }},
      {"VersionFlipped", [](const std::string& b) { return flipped(b, 4); }},
      {"LevelFlipped", [](const std::string& b) { return flipped(b, 5); }},
      {"WindowLogFlipped", [](const std::string& b) { return flipped(b, 6); }},
      {"FrameLogFlipped", [](const std::string& b) { return flipped(b, 7); }},
      {"SizeFlipped", [](const std::string& b) { return flipped(b, 9); }},
      {"FrameSizeFlipped", [](const std::string& b) { return flipped(b, 17); }},
      {"CheckFlipped", [](const std::string& b) { return flipped(b, 25); }},
      {"FrameMagicFlipped", [](const std::string& b) { return flipped(b, 29); }},
      {"FrameHeaderFlipped", [](const std::string& b) { return flipped(b, 33); }},
      {"EarlyInTheFrame", [](const std::string& b) { return flipped(b, 60); }},
      {"MiddleOfTheFrame", [](const std::string& b) { return flipped(b, b.size() / 2); }},
      {"LateInTheFrame", [](const std::string& b) { return flipped(b, b.size() - 40); }},
      {"ChecksumFlipped", [](const std::string& b) { return flipped(b, b.size() - 1); }},
      {"CutInTheHeader", [](const std::string& b) { return b.substr(0, 20); }},
      {"CutAfterTheHeader", [](const std::string& b) { return b.substr(0, 28); }},
      {"CutInTheFrameHeader", [](const std::string& b) { return b.substr(0, 31); }},
      {"CutInHalf", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"CutByOneByte", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
      {"CutButSizesResealed",
       [](const std::string& b) {
         std::string cut = b.substr(0, b.size() - 1);
         return withField(cut, 16, cut.size() - 28);
       }},
      {"OneByteAppended", [](const std::string& b) { return b + '\0'; }},
      {"SizeOneMore", [](const std::string& b) { return withField(b, 8, fieldOf(b, 8) + 1); }},
      {"SizeOneLess", [](const std::string& b) { return withField(b, 8, fieldOf(b, 8) - 1); }},
      {"FrameSizeOneLess",
       [](const std::string& b) { return withField(b, 16, fieldOf(b, 16) - 1); }},
      {"NoChecksum",
       [](const std::string&) {
         CompressedOptions options;
         options.checksum = false;
         return compressPayloadBytes(plainSample(), options);
       }},
      {"WrongChecksum",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample());
         for (size_t i = bytes.size() - 4; i < bytes.size(); ++i) bytes[i] = ~bytes[i];
         return bytes;
       }},
      {"WindowOver8MiB",
       [](const std::string&) {
         // Larger than 8 MiB, so the frame really needs its 16 MiB window;
         // the header is made to claim 8 MiB.
         std::string payload = PayloadBuilder()
                                   .file("run.sh", "#!/bin/sh\nexit 0\n", kExecutable)
                                   .file("big", randomBytes(9 * 1024 * 1024, 5))
                                   .finish();
         CompressedOptions options;
         options.level = 1;
         options.windowLog = 24;
         std::string bytes = compressPayloadBytes(payload, options);
         bytes[6] = 23;
         resealCompressedHeader(bytes);
         return bytes;
       }},
      {"NotAPayloadInside",
       [](const std::string&) { return compressPayloadBytes("NOT A PAYLOAD AT ALL"); }},
      {"TrailingBytesInside",
       [](const std::string&) { return compressPayloadBytes(plainSample() + "extra"); }},
      // In frames of 64 KiB.
      {"FramesWithoutChecksum",
       [](const std::string&) {
         CompressedOptions options = inFrames();
         options.checksum = false;
         return compressPayloadBytes(plainSample(), options);
       }},
      {"FramesLastChecksumWrong",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames());
         for (size_t i = bytes.size() - 4; i < bytes.size(); ++i) bytes[i] = ~bytes[i];
         return bytes;
       }},
      {"FramesMiddleFlipped",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames());
         return flipped(bytes, bytes.size() / 2);
       }},
      {"FramesCutInHalf",
       [](const std::string&) {
         std::string cut = compressPayloadBytes(plainSample(), inFrames());
         cut.resize(cut.size() / 2);
         return withField(cut, 16, cut.size() - 28);
       }},
      {"FramesByteAfterTheLast",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames()) + '\0';
         return withField(bytes, 16, bytes.size() - 28);
       }},
      {"FramesTrailingBytesInside",
       [](const std::string&) {
         return compressPayloadBytes(plainSample() + "extra", inFrames());
       }},
      {"FramesPiecesSmallerThanSaid",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames());
         bytes[7] = 17;
         resealCompressedHeader(bytes);
         return bytes;
       }},
      {"FramesPiecesLargerThanSaid",
       [](const std::string&) {
         CompressedOptions options = inFrames();
         options.frameLog = 17;
         std::string bytes = compressPayloadBytes(plainSample(), options);
         bytes[6] = 16;
         bytes[7] = 16;
         resealCompressedHeader(bytes);
         return bytes;
       }},
      {"FrameLogBelowTheLeast", [](const std::string&) { return withFrameLog(15); }},
      {"FrameLogOverTheMost", [](const std::string&) { return withFrameLog(23); }},
      {"FrameLogOverTheMostOfVersion2",
       [](const std::string&) {
         std::string bytes = withFrameLog(27);
         bytes[4] = 2;
         resealCompressedHeader(bytes);
         return bytes;
       }},
      {"VersionAfterTheNewest",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames());
         bytes[4] = 3;
         resealCompressedHeader(bytes);
         return bytes;
       }},
      {"FramesWindowOverTheirSize",
       [](const std::string&) {
         std::string bytes = compressPayloadBytes(plainSample(), inFrames());
         bytes[6] = 17;
         resealCompressedHeader(bytes);
         return bytes;
       }},
  };
  return table;
}

class DamagedCompressed : public CompressedFixture, public ::testing::WithParamInterface<size_t> {};

TEST_F(CompressedFixture, TheUndamagedSampleRunsAndVerifies) {
  fs::path program = work / "launcher";
  makeLauncher(samplePayload(), program);
  RunResult launch = runProcess({program.string()}, options());
  EXPECT_EQ(launch.exitCode, 0) << launch.err;
  EXPECT_EQ(launch.err, "");
  expectNothingLeftIn(temp.path());
  // The samples made here from the documented layout work as well.
  fs::path own = work / "own";
  makeLauncher(compressPayloadBytes(plainSample()), own);
  RunResult ownLaunch = runProcess({own.string()}, options());
  EXPECT_EQ(ownLaunch.exitCode, 0) << ownLaunch.err;
  fs::path payload = work / "payload";
  writeFile(payload, samplePayload());
  RunResult verify = runProcess({packerPath().string(), "verify", payload.string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find(": ok: well-formed compressed payload of 4 entries"), std::string::npos)
      << verify.out;
}

TEST_P(DamagedCompressed, LaunchAndVerifyEachEndWithOneLine) {
  const Damage& damage = damages()[GetParam()];
  const std::string bytes = damage.apply(samplePayload());
  ASSERT_NE(bytes, samplePayload());
  fs::path program = work / "launcher";
  makeLauncher(bytes, program);
  fs::path payload = work / "payload";
  writeFile(payload, bytes);

  RunResult launch = runProcess({program.string()}, options());
  EXPECT_EQ(launch.termSignal, 0);
  EXPECT_EQ(launch.exitCode, 2) << launch.out << launch.err;
  std::string message = launch.err.empty() ? launch.out : launch.err;
  EXPECT_EQ(message.rfind("Error, ", 0), 0u) << message;
  EXPECT_EQ(countLines(launch.out + launch.err), 1) << message;
  expectNothingLeftIn(temp.path());

  RunResult verify = runProcess({packerPath().string(), "verify", payload.string()});
  EXPECT_EQ(verify.exitCode, 1) << verify.out;
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(countLines(verify.err), 1) << verify.err;
  EXPECT_EQ(verify.err.rfind("morvex-pack: error: " + payload.string() + ": ", 0), 0u)
      << verify.err;
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedCompressed, ::testing::Range(size_t{0}, damages().size()),
                         [](const auto& info) { return std::string(damages()[info.param].label); });

// ---- the decoder thread ----

// Larger than the decoder's round buffer at this frame's window, so that it
// goes round it: incompressible noise first, then text, so that most of the
// frame is stored blocks, where a changed byte changes contents alone, and
// the rest compressed blocks.
const std::string& manyBuffersPayload(bool framed = false) {
  const auto make = [](int frameLog) {
    CompressedOptions options;
    options.frameLog = frameLog;
    return compressPayloadBytes(PayloadBuilder()
                                    .file("probe", probeBytes(), kExecutable)
                                    .file("noise", randomBytes(3 << 20, 21))
                                    .file("text", compressibleText(2 << 20))
                                    .finish(),
                                options);
  };
  static const std::string oneFrame = make(0);
  // In frames of 64 KiB, many times what the decoders' slots hold.
  static const std::string frames = make(16);
  return framed ? frames : oneFrame;
}

// The decoder's thread has been waited for when the application starts: the
// launcher is down to its one thread.
TEST_F(CompressedFixture, TheApplicationsParentHasOneThread) {
  for (bool framed : {false, true}) {
    fs::path program = work / "launcher";
    makeLauncher(manyBuffersPayload(framed), program);
    RunOptions run = options();
    fs::path threads = work / "threads";
    run.env["MORVEX_PROBE"] = "parent-threads=" + threads.string();

    RunResult launch = runProcess({program.string()}, run);

    EXPECT_EQ(launch.exitCode, 0) << launch.err;
    EXPECT_EQ(launch.err, "");
    EXPECT_EQ(readFile(threads), "1\n") << (framed ? "in frames" : "one frame");
    expectNothingLeftIn(temp.path());
  }
}

// The launcher's peak resident size while it unpacks a payload in frames
// stays under 16 MiB whatever the payload's size: past the first few frames
// it holds the same rings, decoder workspaces and compressed bytes in
// flight, so a payload of many frames (incompressible, so that each frame's
// compressed bytes are as large as they get) shows the steady state; in the
// default frames and in --compress-frames' smaller ones. The peak is the
// kernel's own (VmHWM), read while the application runs.
TEST_F(CompressedFixture, APayloadInFramesPeaksUnder16MiB) {
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory counts as resident";
  fs::path tree = work / "tree";
  fs::create_directories(tree);
  writeFile(tree / "probe", probeBytes(), fs::perms(0755));
  {
    std::ofstream noise(tree / "noise", std::ios::binary);
    for (unsigned piece = 0; piece < 64; ++piece) noise << randomBytes(4 << 20, 100 + piece);
  }
  const std::vector<std::vector<std::string>> modes = {{"--compress-frames"}, {}};
  for (size_t mode = 0; mode < modes.size(); ++mode) {
    std::vector<std::string> arguments = {"build",   tree.string(),         "-o",
                                          (work / ("launcher" + std::to_string(mode))).string(),
                                          "--main",  "probe",               "--compress",
                                          "--compress-level", "1"};
    arguments.insert(arguments.end(), modes[mode].begin(), modes[mode].end());
    pack(arguments);
  }
  fs::remove_all(tree);

  for (size_t mode = 0; mode < modes.size(); ++mode) {
    SCOPED_TRACE(modes[mode].empty() ? "the default frames" : "--compress-frames");
    fs::path program = work / ("launcher" + std::to_string(mode));
    RunOptions run = options();
    fs::path pidFile = work / "probe.pid";
    fs::remove(pidFile);
    run.env["MORVEX_PROBE"] = "usr1-exit=0;pidfile=" + pidFile.string() + ";stay";
    long peakKiB = -1;
    run.whileRunning = [&](pid_t launcher) {
      if (!waitForFile(pidFile, std::chrono::milliseconds(120000))) return;
      std::istringstream status(readFile("/proc/" + std::to_string(launcher) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
      }
      kill(std::stoi(readFile(pidFile)), SIGUSR1);
    };
    RunResult launch = runProcess({program.string()}, run);
    EXPECT_EQ(launch.exitCode, 0) << launch.err;
    ASSERT_GT(peakKiB, 0) << "no peak read";
    EXPECT_LT(peakKiB, 16 * 1024) << "peak resident size in KiB";
    RecordProperty(mode == 0 ? "peak_kib" : "peak_kib_default", static_cast<int>(peakKiB));
    expectNothingLeftIn(temp.path());
  }
}

// A byte changed anywhere in a frame that fills the round buffer over:
// wherever the decoder thread finds the damage, and however far
// ahead of the writing it is then, the run ends with the one line, exit code
// 2 and nothing left.
// The same for a payload in many frames, whatever frame, slot and thread
// the damage falls to.
class DamagedLongFrame : public CompressedFixture,
                         public ::testing::WithParamInterface<std::tuple<bool, int>> {};

constexpr int kDamageOffsets = 24;

TEST_P(DamagedLongFrame, EndsWithOneLineAndLeavesNothing) {
  const auto [framed, offset] = GetParam();
  const std::string& intact = manyBuffersPayload(framed);
  // From past the frame's header to its last byte (the checksum), evenly.
  size_t first = 64;
  size_t at =
      first + (intact.size() - 1 - first) * static_cast<size_t>(offset) / (kDamageOffsets - 1);
  fs::path program = work / "launcher";
  makeLauncher(flipped(intact, at), program);

  RunResult launch = runProcess({program.string()}, options());

  EXPECT_EQ(launch.termSignal, 0);
  EXPECT_EQ(launch.exitCode, 2) << "damage at " << at << ": " << launch.err;
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err.rfind("Error, malformed payload: ", 0), 0u)
      << "damage at " << at << ": " << launch.err;
  EXPECT_EQ(countLines(launch.err), 1) << launch.err;
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Offsets, DamagedLongFrame,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kDamageOffsets)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Frames" : "OneFrame") +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- limits on writing, compressed ----

// The fault library's write faults and a full disk run in both kinds with
// the spine's tables; a file size limit whose signal is ignored is left here.
TEST_F(CompressedFixture, FileSizeLimitEndsTheRunAndLeavesNothing) {
  fs::path program = work / "launcher";
  makeLauncher(compressPayloadBytes(PayloadBuilder()
                                        .file("probe", probeBytes(), kExecutable)
                                        .file("big", std::string(1024 * 1024, 'b'))
                                        .finish()),
               program);
  size_t blocks = (probeBytes().size() + 65536) / 512;
  std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec \"$0\"";

  RunResult result = runProcess({"/bin/sh", "-c", script, program.string()}, options());

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: File too large\n");
  EXPECT_EQ(result.out, "");
  expectNothingLeftIn(temp.path());
}

}  // namespace
}  // namespace morvex::test
