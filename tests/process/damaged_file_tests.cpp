// One files damaged or crafted where the payload's own checks can't see it:
// every byte of the record, every byte of a compressed payload's header,
// sizes that wrap, and cuts at every boundary of the file's regions. In every
// run mode each run ends either normally or with one "Error, " line and exit
// code 2; never by a signal, never hanging, and it leaves nothing behind.

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "payload/layout.h"

namespace morvex::test {
namespace {

constexpr uint8_t kExecutable = 1;
constexpr size_t kHeaderSize = 28;

struct Mode {
  const char* label;
  std::vector<std::string> packOptions;
  bool cached;
};

const std::vector<Mode>& modes() {
  static const std::vector<Mode> table = {
      {"Plain", {}, false},
      {"Exec", {"--exec"}, false},
      {"Cached", {"--run-dir", "{TEMP}/cached-app"}, true},
  };
  return table;
}

// Where a file's section lies, from its section headers.
struct Region {
  uint64_t offset = 0;
  uint64_t size = 0;
};

Region sectionOf(const std::string& bytes, const std::string& name) {
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return {};
  memcpy(&header, bytes.data(), sizeof header);
  auto section = [&](size_t index) {
    Elf64_Shdr entry;
    memcpy(&entry, bytes.data() + header.e_shoff + index * sizeof entry, sizeof entry);
    return entry;
  };
  if (header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > bytes.size()) return {};
  Elf64_Shdr names = section(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr entry = section(i);
    if (name == bytes.c_str() + names.sh_offset + entry.sh_name) {
      return {entry.sh_offset, entry.sh_type == SHT_NOBITS ? 0 : entry.sh_size};
    }
  }
  return {};
}

// Every offset where one region of the file meets another: each loadable
// segment's start and end, each section's, and one byte either side.
std::vector<uint64_t> regionBoundaries(const std::string& bytes) {
  Elf64_Ehdr header;
  memcpy(&header, bytes.data(), sizeof header);
  std::set<uint64_t> points = {header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr)};
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type != PT_LOAD) continue;
    points.insert(segment.p_offset);
    points.insert(segment.p_offset + segment.p_filesz);
  }
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr entry;
    memcpy(&entry, bytes.data() + header.e_shoff + i * sizeof entry, sizeof entry);
    if (!(entry.sh_flags & SHF_ALLOC) || entry.sh_type == SHT_NOBITS) continue;
    points.insert(entry.sh_offset);
    points.insert(entry.sh_offset + entry.sh_size);
  }
  std::set<uint64_t> cuts;
  for (uint64_t point : points) {
    for (uint64_t cut : {point - 1, point, point + 1}) {
      if (cut > 0 && cut < bytes.size()) cuts.insert(cut);
    }
  }
  return {cuts.begin(), cuts.end()};
}

class DamagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms(0700));
  }

  fs::path build(const std::string& payload, const std::vector<std::string>& options) const {
    fs::path output = scratch_ / "intact";
    makeLauncher(payload, output, options);
    return output;
  }

  std::string probePayload() const {
    return PayloadBuilder()
        .file("probe", readFile(probePath()), kExecutable)
        .file("sub/data", std::string(70000, 'd'))
        .finish();
  }

  // Runs `bytes` as a one file. Whatever it did, it must have ended in one
  // of the two ways, and left nothing but (after a normal cached run) its
  // published tree, which goes before the next run. Returns the run.
  // Each damaged file gets a name of its own: an --exec run's watcher may
  // still run from the last one's image, which can't then be written over.
  fs::path freshProgramPath() { return scratch_ / ("damaged-" + std::to_string(programs_++)); }

  RunResult runDamaged(const std::string& bytes, const std::string& what, bool cached) {
    fs::path program = freshProgramPath();
    fs::path ran = scratch_ / "ran";
    fs::remove(ran);
    writeFile(program, bytes, fs::perms(0755));
    RunOptions run = isolatedRunOptions(temp_, scratch_.path());
    run.env["MORVEX_PROBE"] = "touch=" + ran.string();
    RunResult result = runProcess({program.string()}, run);
    std::string all = result.out + result.err;
    EXPECT_FALSE(result.timedOut) << what;
    EXPECT_EQ(result.termSignal, 0) << what << ": " << all;
    if (result.exitCode == 0) {
      EXPECT_TRUE(fs::exists(ran)) << what;
    } else {
      EXPECT_EQ(result.exitCode, 2) << what << ": " << all;
      EXPECT_EQ(all.rfind("Error, ", 0), 0u) << what << ": " << all;
      EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << what << ": " << all;
      EXPECT_FALSE(fs::exists(ran)) << what;
    }
    // A normal cached run publishes its tree, unless the change made its
    // template a fresh one's.
    const auto clean = [&] {
      std::vector<std::string> left = listDir(temp_);
      return left.empty() ||
             (cached && result.exitCode == 0 && left == std::vector<std::string>{"cached-app"});
    };
    // With --exec, the watcher removes the run directory once the
    // application has ended.
    waitFor(clean);
    EXPECT_TRUE(clean()) << what << ": " << all << ": left " << ::testing::PrintToString(listDir(temp_));
    for (const std::string& name : listDir(temp_)) forceRemoveTree(temp_ / name);
    return result;
  }

  ScratchDir scratch_;
  int programs_ = 0;
  fs::path temp_ = scratch_ / "tmp";
};

// The values each changed byte takes: each extreme, and each end bit turned.
std::vector<uint8_t> changesOf(uint8_t byte) {
  std::vector<uint8_t> values;
  for (uint8_t value : {uint8_t{0x00}, uint8_t{0xff}, static_cast<uint8_t>(byte ^ 0x01),
                        static_cast<uint8_t>(byte ^ 0x80)}) {
    if (value != byte && std::find(values.begin(), values.end(), value) == values.end()) {
      values.push_back(value);
    }
  }
  return values;
}

// ---- the record ----------------------------------------------------------

class DamagedRecord : public DamagedFile, public ::testing::WithParamInterface<Mode> {};

TEST_P(DamagedRecord, EveryChangedByteEndsWithARunOrOneLine) {
  const Mode& mode = GetParam();
  const std::string intact = readFile(build(probePayload(), mode.packOptions));
  Region record = sectionOf(intact, MORVEX_RECORD_SECTION);
  ASSERT_EQ(record.size, size_t{MORVEX_RECORD_SIZE});
  // The fixed fields, and the first bytes of each text field.
  std::vector<size_t> offsets;
  for (size_t at = 0; at < MORVEX_RECORD_OFFSET_TEXTS; ++at) offsets.push_back(at);
  for (size_t field = 0; field < 5; ++field) {
    offsets.push_back(MORVEX_RECORD_OFFSET_TEXTS + field * MORVEX_TEXT_FIELD_SIZE);
    offsets.push_back(MORVEX_RECORD_OFFSET_TEXTS + (field + 1) * MORVEX_TEXT_FIELD_SIZE - 1);
  }
  for (size_t at : offsets) {
    size_t where = record.offset + at;
    for (uint8_t value : changesOf(static_cast<uint8_t>(intact[where]))) {
      std::string bytes = intact;
      bytes[where] = static_cast<char>(value);
      std::string what = "record byte " + std::to_string(at) + " = " + std::to_string(value);
      RunResult result = runDamaged(bytes, what, mode.cached);
      // The payload's size and place: no change of them can run.
      if (at >= MORVEX_RECORD_OFFSET_PAYLOAD_SIZE && at < MORVEX_RECORD_OFFSET_BUILD_ID) {
        EXPECT_EQ(result.err,
                  "Error, the program file is damaged (its record doesn't match where the "
                  "payload is); download it again.\n")
            << what;
      }
      if (at == MORVEX_RECORD_OFFSET_OPTIONS + 3) {
        EXPECT_EQ(result.err, "Error, the program file is damaged (unknown run options); "
                              "download it again.\n")
            << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedRecord, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the compressed payload's header -------------------------------------

struct HeaderCase {
  const char* label;
  int frameLog;
  Mode mode;
};

class DamagedHeader : public DamagedFile, public ::testing::WithParamInterface<HeaderCase> {
 protected:
  std::string compressedProbe(int frameLog) const {
    CompressedOptions options;
    options.frameLog = frameLog;
    return compressPayloadBytes(probePayload(), options);
  }
};

// Each byte changed as it is found, and with the header's check made right
// again, so that what is tested is the field and not the check.
TEST_P(DamagedHeader, EveryChangedByteEndsWithARunOrOneLine) {
  const HeaderCase& row = GetParam();
  const std::string intact = readFile(build(compressedProbe(row.frameLog), row.mode.packOptions));
  Region payload = sectionOf(intact, MORVEX_PAYLOAD_SECTION);
  ASSERT_GT(payload.size, kHeaderSize);
  for (size_t at = 0; at < kHeaderSize; ++at) {
    size_t where = payload.offset + at;
    for (uint8_t value : changesOf(static_cast<uint8_t>(intact[where]))) {
      for (bool reseal : {false, true}) {
        std::string header = intact.substr(payload.offset, kHeaderSize);
        header[at] = static_cast<char>(value);
        if (reseal && at < 24) resealCompressedHeader(header);
        std::string bytes = intact;
        bytes.replace(payload.offset, kHeaderSize, header);
        runDamaged(bytes,
                   "header byte " + std::to_string(at) + " = " + std::to_string(value) +
                       (reseal ? ", resealed" : ""),
                   row.mode.cached);
      }
    }
  }
}

// Sizes near 2^64, the check made right: a frame count or an end that wraps
// must still end with the line, and never leave the reader waiting.
TEST_P(DamagedHeader, WrappedSizesEndWithOneLine) {
  const HeaderCase& row = GetParam();
  const std::string intact = readFile(build(compressedProbe(row.frameLog), row.mode.packOptions));
  Region payload = sectionOf(intact, MORVEX_PAYLOAD_SECTION);
  ASSERT_GT(payload.size, kHeaderSize);
  const uint64_t frame = uint64_t{1} << (row.frameLog == 0 ? 16 : row.frameLog);
  struct Field {
    size_t offset;
    uint64_t value;
  };
  const std::vector<Field> fields = {
      {8, UINT64_MAX},       {8, UINT64_MAX - frame + 1}, {8, UINT64_MAX - frame + 2},
      {8, uint64_t{1} << 63}, {8, UINT64_MAX - 27},        {16, UINT64_MAX},
      {16, UINT64_MAX - 27},  {16, uint64_t{1} << 63},
  };
  for (const Field& field : fields) {
    std::string header = intact.substr(payload.offset, kHeaderSize);
    header.replace(field.offset, 8, littleEndian64(field.value));
    resealCompressedHeader(header);
    std::string bytes = intact;
    bytes.replace(payload.offset, kHeaderSize, header);
    std::string what =
        "header field " + std::to_string(field.offset) + " = " + std::to_string(field.value);
    RunResult result = runDamaged(bytes, what, row.mode.cached);
    EXPECT_EQ(result.exitCode, 2) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedHeader,
    ::testing::Values(HeaderCase{"OneFramePlain", 0, modes()[0]},
                      HeaderCase{"OneFrameExec", 0, modes()[1]},
                      HeaderCase{"OneFrameCached", 0, modes()[2]},
                      HeaderCase{"FramesPlain", 16, modes()[0]},
                      HeaderCase{"FramesExec", 16, modes()[1]},
                      HeaderCase{"FramesCached", 16, modes()[2]}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- cuts ----------------------------------------------------------------

struct CutCase {
  const char* label;
  bool compressed;
  Mode mode;
};

class CutFile : public DamagedFile, public ::testing::WithParamInterface<CutCase> {};

// A cut at or after the end of the static image's first check gives the
// truncation line: the kernel loads such a file, and that check needs
// nothing past it. Before it, the file can't be started at all (the kernel
// refuses it, or its first instruction is missing), and nothing is written.
// The image that is not static is loaded by the dynamic loader, which reads
// the whole image first: it is promised the line only past the image.
TEST_P(CutFile, AtEveryBoundaryEndsWithTheLineOrDoesntStart) {
  const CutCase& row = GetParam();
  std::string payload = probePayload();
  if (row.compressed) payload = compressPayloadBytes(payload);
  const std::string intact = readFile(build(payload, row.mode.packOptions));
  Region early = sectionOf(intact, ".morvex_early");
  Region data = sectionOf(intact, ".morvex_payload");
  uint64_t promisedFrom = 0;
  if (staticLauncherImage()) {
    ASSERT_GT(early.size, 0u) << "the static image has no first check";
    promisedFrom = early.offset + early.size;
  } else {
    promisedFrom = data.offset;
  }
  std::vector<uint64_t> cuts = regionBoundaries(intact);
  cuts.push_back(promisedFrom);
  cuts.push_back(data.offset + kHeaderSize);
  cuts.push_back(intact.size() - 1);
  const uint64_t needed = data.offset + data.size;
  for (uint64_t cut : cuts) {
    if (cut >= intact.size()) continue;
    std::string what = "cut at " + std::to_string(cut);
    if (cut >= needed) {
      // What follows the payload (the section headers) is never loaded.
      EXPECT_EQ(runDamaged(intact.substr(0, cut), what, row.mode.cached).exitCode, 0) << what;
    } else if (cut >= promisedFrom) {
      RunResult result = runDamaged(intact.substr(0, cut), what, row.mode.cached);
      EXPECT_EQ(result.err, "Error, the program file is truncated (" + std::to_string(cut) +
                                " of " + std::to_string(needed) + " bytes); download it again.\n")
          << what;
    } else {
      fs::path program = freshProgramPath();
      writeFile(program, intact.substr(0, cut), fs::perms(0755));
      fs::path ran = scratch_ / "ran";
      RunOptions run = isolatedRunOptions(temp_, scratch_.path());
      run.env["MORVEX_PROBE"] = "touch=" + ran.string();
      RunResult result = runProcess({program.string()}, run);
      EXPECT_FALSE(result.timedOut) << what;
      EXPECT_NE(result.exitCode, 0) << what;
      EXPECT_FALSE(fs::exists(ran)) << what;
      EXPECT_EQ(listDir(temp_), std::vector<std::string>{}) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CutFile,
                         ::testing::Values(CutCase{"Plain", false, modes()[0]},
                                           CutCase{"Exec", false, modes()[1]},
                                           CutCase{"Cached", false, modes()[2]},
                                           CutCase{"CompressedPlain", true, modes()[0]},
                                           CutCase{"CompressedCached", true, modes()[2]}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- cut after the first look ----------------------------------------------

// The text at `address` in the traced process, up to its NUL or `limit`.
std::string tracedText(pid_t pid, uint64_t address, size_t limit = 64) {
  std::string text;
  while (text.size() < limit) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + text.size()),
                       nullptr);
    if (errno != 0) break;
    for (size_t i = 0; i < sizeof word; ++i) {
      char c = static_cast<char>(static_cast<unsigned long>(word) >> (8 * i));
      if (c == '\0') return text;
      text += c;
    }
  }
  return text;
}

// Traces the process (stopped at its exec) to its end, and makes its first
// `count` opens of /proc/self/exe fail with ENOENT, as they fail where no
// /proc is mounted: the checks of the file's length then let the start go
// on, and its pages fail where they are read. Later opens see the file as
// it is. Gives the wait status, and counts what was done; signals are passed
// on as they come (the main thread's SIGBUS among them, counted too).
struct HiddenLooks {
  int hidden = 0;
  int busErrors = 0;
};

std::optional<int> traceHidingOwnFile(pid_t pid, int count, HiddenLooks& seen) {
#if !defined(__x86_64__)
  // The registers read here are x86-64's; elsewhere the run goes on as it is.
  (void)count;
  (void)seen;
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return std::nullopt;
#else
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool inCall = false;
  bool aimed = false;
  int passOn = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(intptr_t{passOn})) != 0) {
      ADD_FAILURE() << "can't go on tracing: " << strerror(errno);
      return std::nullopt;
    }
    passOn = 0;
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the traced run didn't end";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (got != pid) return std::nullopt;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      if (WSTOPSIG(status) == SIGBUS) ++seen.busErrors;
      passOn = WSTOPSIG(status);
      continue;
    }
    user_regs_struct registers;
    ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
    if (!inCall) {
      inCall = true;
      uint64_t path = registers.orig_rax == SYS_open     ? registers.rdi
                      : registers.orig_rax == SYS_openat ? registers.rsi
                                                         : 0;
      aimed = path != 0 && seen.hidden < count && tracedText(pid, path) == "/proc/self/exe";
      continue;
    }
    inCall = false;
    if (aimed && static_cast<int64_t>(registers.rax) >= 0) {
      // The descriptor stays open in the run, unknown to it.
      registers.rax = static_cast<uint64_t>(-ENOENT);
      ptrace(PTRACE_SETREGS, pid, nullptr, &registers);
      ++seen.hidden;
    }
  }
#endif
}

struct LateCutCase {
  const char* label;
  int frameLog;  // 0: one stream
  // How much of the payload is left: none, so that its very first read (of
  // the compressed header, before a decoder thread is started) faults, or
  // its first page, so that the first read past it faults in a decoder
  // thread, which may not even have told its creator that it started.
  bool firstPageLeft;
};

void PrintTo(const LateCutCase& c, std::ostream* os) { *os << c.label; }

class LateCut : public DamagedFile, public ::testing::WithParamInterface<LateCutCase> {};

// A cut file that the checks of its length can't see (their looks at the
// running file fail, as without /proc): its payload's pages raise SIGBUS
// where the unpacking reads past the cut. Whichever thread takes it, the
// run ends with the truncation line (the failure path looks again, and now
// sees the file) and leaves nothing; a fault that the launcher fails to
// take ends it by the signal.
TEST_P(LateCut, ASigbusOnTheFirstReadEndsWithTheTruncationLine) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the tracer here reads x86-64 registers";
#endif
  const LateCutCase& row = GetParam();
  std::string noise(1 << 20, '\0');
  uint32_t seed = 11;
  for (char& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  CompressedOptions options;
  options.level = 1;
  options.frameLog = row.frameLog;
  std::string payload = compressPayloadBytes(PayloadBuilder()
                                                 .file("probe", readFile(probePath()), kExecutable)
                                                 .file("noise", noise)
                                                 .finish(),
                                             options);
  const std::string intact = readFile(build(payload, {}));
  Region data = sectionOf(intact, ".morvex_payload");
  ASSERT_GT(data.size, uint64_t{2} << 16);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(data.offset % page, 0u) << "the payload doesn't start a page";
  const uint64_t cut = data.offset + (row.firstPageLeft ? page : 0);
  fs::path program = freshProgramPath();
  writeFile(program, intact.substr(0, cut), fs::perms(0755));
  fs::path ran = scratch_ / "ran";
  RunOptions run = isolatedRunOptions(temp_, scratch_.path());
  run.env["MORVEX_PROBE"] = "touch=" + ran.string();
  // The static image looks at its file at its entry point and again in the
  // launch; the other image in the launch alone.
  const int looks = staticLauncherImage() ? 2 : 1;
  HiddenLooks seen;
  run.atItsStart = [&](pid_t pid) { return traceHidingOwnFile(pid, looks, seen); };
  // LeakSanitizer can't look at a process that is traced, and says so.
  addSanitizerOptions(run, "detect_leaks=0");

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(seen.hidden, looks) << "the checks didn't look as expected";
  if (!row.firstPageLeft) {
    EXPECT_EQ(seen.busErrors, 1) << "the first read didn't fault";
  }
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0) << result.err;
  EXPECT_EQ(result.exitCode, 2) << result.err;
  EXPECT_EQ(result.err, "Error, the program file is truncated (" + std::to_string(cut) + " of " +
                            std::to_string(data.offset + data.size) +
                            " bytes); download it again.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(listTree(temp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, LateCut,
                         ::testing::Values(LateCutCase{"OneStreamAtThePayload", 0, false},
                                           LateCutCase{"OneStreamAfterItsFirstPage", 0, true},
                                           LateCutCase{"FramesAtThePayload", 16, false},
                                           LateCutCase{"FramesAfterTheirFirstPage", 16, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- names the packer would refuse ----------------------------------------

struct NameCase {
  const char* label;
  std::string name;
  std::string problem;
  Mode mode;
};

class UnsafeName : public DamagedFile, public ::testing::WithParamInterface<NameCase> {};

// A payload made by hand (as `embed` takes one) with a name the packer
// never writes ends as a damaged payload does, before that entry is written.
TEST_P(UnsafeName, IsRefusedAsADamagedPayload) {
  const NameCase& row = GetParam();
  std::string payload = PayloadBuilder()
                            .file("probe", readFile(probePath()), kExecutable)
                            .file(row.name, "crafted")
                            .finish();
  RunResult result =
      runDamaged(readFile(build(payload, row.mode.packOptions)), row.label, row.mode.cached);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err,
            "Error, malformed payload: entry '" + row.name + "' " + row.problem + ".\n");
}

const char kAbsolute[] = "is an absolute path";
const char kParent[] = "contains '..'";
const char kEmptyOrDot[] = "has an empty or '.' part";

INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeName,
    ::testing::Values(NameCase{"Absolute", "/etc/crafted", kAbsolute, modes()[0]},
                      NameCase{"AbsoluteCached", "/etc/crafted", kAbsolute, modes()[2]},
                      NameCase{"AbsoluteRecordName", "/.morvex-complete", kAbsolute, modes()[2]},
                      NameCase{"DotRecordName", "./.morvex-complete", kEmptyOrDot, modes()[2]},
                      NameCase{"Parent", "sub/../../crafted", kParent, modes()[0]},
                      NameCase{"DotPart", "sub/./crafted", kEmptyOrDot, modes()[0]},
                      NameCase{"EmptyPart", "sub//crafted", kEmptyOrDot, modes()[1]},
                      NameCase{"TrailingSlash", "sub/", kEmptyOrDot, modes()[0]}),
    [](const auto& info) { return std::string(info.param.label); });

// A cached tree's record that names a file by an absolute path is a damaged
// record, whatever that path holds: checked relative to the tree, it would
// be looked up outside it. The tree is unpacked again, and whole.
TEST_F(DamagedFile, ACompletionRecordNamingAPathOutsideTheTreeIsDamaged) {
  const std::string contents(70000, 'd');
  fs::path outside = scratch_ / "outside";
  writeFile(outside, contents);
  std::string payload = PayloadBuilder()
                            .file("probe", readFile(probePath()), kExecutable)
                            .file("data", contents)
                            .finish();
  fs::path program = build(payload, modes()[2].packOptions);
  fs::path ran = scratch_ / "ran";
  RunOptions run = isolatedRunOptions(temp_, scratch_.path());
  run.env["MORVEX_PROBE"] = "touch=" + ran.string();
  ASSERT_EQ(runProcess({program.string()}, run).exitCode, 0);
  fs::path tree = temp_ / "cached-app";
  fs::path recordPath = tree / ".morvex-complete";
  std::string record = readFile(recordPath);
  const std::string item = std::string("f ") + std::to_string(contents.size()) + " data";
  size_t at = record.find(item + '\0');
  ASSERT_NE(at, std::string::npos) << record;
  record.replace(at, item.size(),
                 "f " + std::to_string(contents.size()) + " " + outside.string());
  fs::permissions(recordPath, fs::perms::owner_write, fs::perm_options::add);
  writeFile(recordPath, record);
  fs::remove(tree / "data");

  fs::remove(ran);
  RunResult again = runProcess({program.string()}, run);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(readFile(tree / "data"), contents);
  forceRemoveTree(tree);
}

}  // namespace
}  // namespace morvex::test
