// The check that options are a usage error of the commands that pack a tree:
// `build` and `payload` alike exit with 2 and one line, and write nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace morvex::pack::test {

// `options` after the tree and -o make each command say `says` in its one
// line and leave no output.
inline void expectUsageErrorWritingNothing(const std::vector<std::string>& options,
                                           const char* says) {
  morvex::test::ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  for (const char* command : {"build", "payload"}) {
    std::vector<std::string> args = {command, scratch / "app", "-o", scratch / "out"};
    args.insert(args.end(), options.begin(), options.end());
    const morvex::test::RunResult r = morvex::test::runPacker(args);
    EXPECT_EQ(r.exitCode, 2) << command;
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_FALSE(morvex::test::isPresent(scratch / "out"));
  }
}

}  // namespace morvex::pack::test
