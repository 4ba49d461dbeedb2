/*
 * Gives the process tests a packed probe and a way to act on it while it runs. `probeBytes` reads
 * the probe once; the fixture packs those bytes into a launcher, builds run options that hand the
 * probe its actions through MORVEX_PROBE, and can hold the probe with a pid file. `runWithChild`
 * waits for that pid file, then passes the started pid and the probe's pid to the test's callback.
 */
#include "probe_launcher.h"

#include <sys/resource.h>

#include <sstream>
#include <utility>

namespace morvex::test {

const std::string& probeBytes() {
  // A function-local static: the file is read on the first call only.
  static const std::string bytes = readFile(probePath());
  return bytes;
}

pid_t readPid(const fs::path& path) {
  std::istringstream in(readFile(path));
  // Stays 0 when the file holds no number.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

RunResult runWithChild(const std::vector<std::string>& argv, RunOptions run,
                       const fs::path& pidFile,
                       const std::function<void(pid_t started, pid_t child)>& whileChildRuns) {
  // Captures by reference, which holds because runProcess runs this before returning.
  run.whileRunning = [&](pid_t started) {
    if (!waitForFile(pidFile)) {
      ADD_FAILURE() << "the child never wrote its pid file";
      return;
    }
    // A pid of 0 or below would make a kill() reach this process's group.
    const pid_t child = readPid(pidFile);
    if (child <= 0) {
      ADD_FAILURE() << "no pid in " << pidFile << ": [" << readFile(pidFile) << "]";
      return;
    }
    whileChildRuns(started, child);
  };
  return runProcess(argv, run);
}

ProbeLauncherTest::ProbeLauncherTest() {
  // Children inherit the zero core limit.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  fs::create_directory(temp);
}

void ProbeLauncherTest::buildLauncher(const std::function<void(PayloadBuilder&)>& more,
                                      const std::vector<std::string>& embedOptions) {
  PayloadBuilder payload;
  payload.file("probe", probeBytes(), 1);
  if (more) more(payload);
  makeLauncher(payload.finish(), launcher, embedOptions);
}

RunOptions ProbeLauncherTest::options(const std::string& probeActions) const {
  RunOptions run = isolatedRunOptions(temp, scratch.path());
  run.env["MORVEX_PROBE"] = probeActions;
  return run;
}

std::string ProbeLauncherTest::holdProbe(const std::string& first) const {
  // A non-empty `first` must end with ';', as in "ignore=TERM;".
  return first + "pidfile=" + pidFile.string() + ";stay";
}

RunOptions ProbeLauncherTest::withFault(RunOptions run, const std::string& rules) const {
  injectFaults(run, rules, faultLog);
  return run;
}

RunResult ProbeLauncherTest::runWithChild(
    RunOptions run, const std::function<void(pid_t launcher, pid_t child)>& whileChildRuns,
    std::vector<std::string> argv) const {
  if (argv.empty()) argv = {launcher.string()};
  return test::runWithChild(argv, std::move(run), pidFile, whileChildRuns);
}

}  // namespace morvex::test
