// How the watcher reads a process's state and start time from its
// /proc/<pid>/stat line, where it has no pidfd: the name in parentheses is
// the process's own choice and may hold spaces and ')'.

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

// The fields after the state up to the start time (fields 4 to 21), then
// the start time and a few more.
std::string statLine(const std::string& name, char state, const std::string& startTime) {
  std::ostringstream line;
  line << "4242 (" << name << ") " << state;
  for (int field = 4; field <= 21; ++field) line << ' ' << field * 10;
  line << ' ' << startTime << " 1000 2000\n";
  return line.str();
}

struct StatCase {
  const char* label;
  std::string text;
  bool parsed;
  char state;
  uint64_t startTime;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.label; }

class ProcessStat : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcessStat, GivesStateAndStartTime) {
  const StatCase& c = GetParam();
  char state = 0;
  uint64_t startTime = 0;
  ASSERT_EQ(parseProcessStat(c.text.c_str(), &state, &startTime), c.parsed);
  if (!c.parsed) return;
  EXPECT_EQ(state, c.state);
  EXPECT_EQ(startTime, c.startTime);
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
};

INSTANTIATE_TEST_SUITE_P(Cases, ProcessStat, ::testing::ValuesIn(kStatCases),
                         [](const auto& info) { return std::string(info.param.label); });

// This process's own line, as the kernel writes it, against the start time
// that `ps` would read from the same field.
TEST(ProcessStat, ReadsTheKernelsLine) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  char state = 0;
  uint64_t startTime = 0;
  ASSERT_TRUE(parseProcessStat(text.c_str(), &state, &startTime)) << text;
  EXPECT_EQ(state, 'R');
  EXPECT_EQ(std::to_string(startTime), field);
}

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
