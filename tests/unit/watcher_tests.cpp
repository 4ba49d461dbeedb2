// How the watcher reads a process's state, threads and start time from its
// /proc/<pid>/stat line, where it has no pidfd (the name in parentheses is
// the process's own choice and may hold spaces and ')'), and what it takes
// for the application's end.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "launcher/watcher.h"

namespace morvex::unit {
namespace {

// The fields after the state up to the start time (fields 4 to 21, the
// threads in field 20), then the start time and a few more.
std::string statLine(const std::string& name, char state, const std::string& startTime,
                     const std::string& threads = "200") {
  std::ostringstream line;
  line << "4242 (" << name << ") " << state;
  for (int field = 4; field <= 21; ++field) {
    if (field == 20) {
      line << ' ' << threads;
    } else {
      line << ' ' << field * 10;
    }
  }
  line << ' ' << startTime << " 1000 2000\n";
  return line.str();
}

struct StatCase {
  const char* label;
  std::string text;
  bool parsed;
  char state;
  uint64_t startTime;
  uint64_t threads = 200;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.label; }

class ProcessStatLine : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcessStatLine, GivesStateThreadsAndStartTime) {
  const StatCase& c = GetParam();
  ProcessStat stat = {};
  ASSERT_EQ(parseProcessStat(c.text.c_str(), &stat), c.parsed);
  if (!c.parsed) return;
  EXPECT_EQ(stat.state, c.state);
  EXPECT_EQ(stat.startTime, c.startTime);
  EXPECT_EQ(stat.threads, c.threads);
}

const StatCase kStatCases[] = {
    {"plain", statLine("probe", 'S', "123456"), true, 'S', 123456},
    {"zombie", statLine("probe", 'Z', "7"), true, 'Z', 7},
    {"name_with_spaces_and_parentheses", statLine("a) b (c) 9 9", 'R', "55"), true, 'R', 55},
    {"largest_start_time", statLine("x", 'S', "18446744073709551615"), true, 'S',
     18446744073709551615u},
    {"start_time_too_large", statLine("x", 'S', "18446744073709551616"), false, 0, 0},
    {"start_time_not_a_number", statLine("x", 'S', "12a"), false, 0, 0},
    {"line_cut_before_the_start_time", "4242 (x) S 1 2 3 4 5\n", false, 0, 0},
    {"no_name", "4242 x S 1\n", false, 0, 0},
    {"empty", "", false, 0, 0},
    {"zombie_main_thread_with_live_threads", statLine("probe", 'Z', "7", "3"), true, 'Z', 7, 3},
    {"threads_not_a_number", statLine("x", 'S', "55", "2x"), false, 0, 0},
    {"threads_missing", statLine("x", 'S', "55", ""), false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProcessStatLine, ::testing::ValuesIn(kStatCases),
                         [](const auto& info) { return std::string(info.param.label); });

// This process's own line, as the kernel writes it, against the start time
// that `ps` would read from the same field.
TEST(ProcessStat, ReadsTheKernelsLine) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  ProcessStat stat = {};
  ASSERT_TRUE(parseProcessStat(text.c_str(), &stat)) << text;
  EXPECT_EQ(stat.state, 'R');
  EXPECT_EQ(std::to_string(stat.startTime), field);
  EXPECT_EQ(stat.threads, 1u);
}

// What a look at the application says, from its stat line or from the
// error of a look that failed: only a process that is gone, a zombie without
// other threads, or another process given the pid is the end.
struct LookCase {
  const char* label;
  ProcessStat stat;  // read at the look; unused where `error` is set
  int error;         // the look failed with it
  ApplicationLook expected;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.label; }

class ApplicationEnd : public ::testing::TestWithParam<LookCase> {};

constexpr uint64_t kStartedAt = 4711;

TEST_P(ApplicationEnd, IsTakenOnlyFromWhatProvesIt) {
  const LookCase& c = GetParam();
  ApplicationLook look = c.error != 0 ? lookFromError(c.error) : lookFromStat(c.stat, kStartedAt);
  EXPECT_EQ(static_cast<int>(look), static_cast<int>(c.expected));
}

const LookCase kLookCases[] = {
    {"sleeping", {'S', 1, kStartedAt}, 0, ApplicationLook::kRunning},
    {"running_with_threads", {'R', 8, kStartedAt}, 0, ApplicationLook::kRunning},
    {"zombie", {'Z', 1, kStartedAt}, 0, ApplicationLook::kEnded},
    {"dead", {'X', 1, kStartedAt}, 0, ApplicationLook::kEnded},
    {"zombie_main_thread_with_a_live_thread", {'Z', 2, kStartedAt}, 0, ApplicationLook::kRunning},
    {"pid_given_again", {'S', 1, kStartedAt + 1}, 0, ApplicationLook::kEnded},
    {"gone", {}, ENOENT, ApplicationLook::kEnded},
    {"gone_while_read", {}, ESRCH, ApplicationLook::kEnded},
    {"out_of_descriptors", {}, EMFILE, ApplicationLook::kUnknown},
    {"system_out_of_descriptors", {}, ENFILE, ApplicationLook::kUnknown},
    {"out_of_memory", {}, ENOMEM, ApplicationLook::kUnknown},
    {"refused", {}, EACCES, ApplicationLook::kUnknown},
    {"interrupted", {}, EINTR, ApplicationLook::kUnknown},
};

INSTANTIATE_TEST_SUITE_P(Cases, ApplicationEnd, ::testing::ValuesIn(kLookCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The page below the watcher's stack can't be touched: a stack that
// outgrew its room ends there by SIGSEGV, whatever lies below. The
// kernel's own account of the mapping says so (a fault would be caught by
// the sanitizers' handler before it could end a child).
TEST(WatcherStack, HasAGuardPageNoAccessMayTouch) {
  uintptr_t guard = reinterpret_cast<uintptr_t>(watcherStackGuard());
  ASSERT_NE(guard, 0u);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::string found;
  while (std::getline(maps, line)) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char permissions[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) != 3) continue;
    if (guard >= begin && guard + 4096 <= end) found = permissions;
  }
  EXPECT_EQ(found, "---p");
}

}  // namespace
}  // namespace morvex::unit
