// Payloads that earlier packers wrote, kept as they wrote them under
// tests/data/earlier-payloads: each of the formats a one file may still
// carry (plain, compressed in one frame, compressed in 2 MiB frames) still
// launches once embedded, and `list`, `verify` and `extract` still read it.
// The trees they hold: a script as the main, which prints a greeting and
// the size of data/lines.txt and exits 7, an empty file, a link, and (in
// the compressed ones) 3 MiB of lines, so that the frames' payload has
// several frames.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace morvex::test {
namespace {

// data/lines.txt as the earlier packers were given it.
std::string linesFile() {
  std::string text;
  for (size_t i = 0; text.size() < 3 * 1024 * 1024; ++i) {
    text += "line " + std::to_string(i % 5000) + " of the earlier format\n";
  }
  return text;
}

const char kGreeting[] = "hello from an earlier packer\n";

struct EarlierPayload {
  const char* label;
  const char* file;
  bool withLines;  // the tree has data/lines.txt, and the main prints its size
  const char* listed;  // what `list` says of the compression, or "" for none
};

// Every entry below `root` as "kind contents-or-target", by relative name.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : listTree(root)) {
    const fs::path path = root / name;
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      entries[name] = "link " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(status)) {
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entries[name] = std::string("file ") + (exec ? "x " : "- ") + readFile(path);
    }
  }
  return entries;
}

std::map<std::string, std::string> expectedTree(bool withLines) {
  std::map<std::string, std::string> tree;
  tree["data/empty"] = "file - ";
  tree["data/greeting.txt"] = std::string("file - ") + kGreeting;
  tree["latest"] = "link data/greeting.txt";
  if (withLines) {
    tree["app"] =
        "file x #!/bin/sh\nhere=$(dirname \"$0\")\ncat \"$here/data/greeting.txt\"\n"
        "wc -c <\"$here/data/lines.txt\"\nexit 7\n";
    tree["data/lines.txt"] = "file - " + linesFile();
  } else {
    tree["app"] = "file x #!/bin/sh\nhere=$(dirname \"$0\")\ncat \"$here/data/greeting.txt\"\nexit 7\n";
  }
  return tree;
}

class EarlierPayloads : public ::testing::TestWithParam<EarlierPayload> {
 protected:
  ScratchDir temp;  // the launcher's TMPDIR, nothing else goes there
  ScratchDir work;

  fs::path stored() const {
    return fs::path(MORVEX_SOURCE_DIR) / "tests/data/earlier-payloads" / GetParam().file;
  }
};

TEST_P(EarlierPayloads, LaunchesOnceEmbedded) {
  const fs::path program = work.path() / "program";
  makeLauncher(readFile(stored()), program);
  RunResult result = runProcess({program.string()}, isolatedRunOptions(temp.path(), work.path()));
  EXPECT_EQ(result.exitCode, 7) << result.err;
  std::string expected = kGreeting;
  if (GetParam().withLines) expected += std::to_string(linesFile().size()) + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp.path()), std::vector<std::string>{}) << "the run left something";
}

TEST_P(EarlierPayloads, AreListedVerifiedAndExtracted) {
  const RunResult listed = pack({"list", stored().string()});
  EXPECT_NE(listed.out.find("data/greeting.txt"), std::string::npos) << listed.out;
  if (*GetParam().listed != '\0') {
    EXPECT_NE(listed.out.find(GetParam().listed), std::string::npos) << listed.out;
  } else {
    EXPECT_EQ(listed.out.find("compressed:"), std::string::npos) << listed.out;
  }
  pack({"verify", stored().string()});
  const fs::path out = work.path() / "extracted";
  pack({"extract", stored().string(), "-o", out.string()});
  EXPECT_TRUE(snapshot(out) == expectedTree(GetParam().withLines)) << "the extracted tree differs";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EarlierPayloads,
    ::testing::Values(EarlierPayload{"Plain", "plain.payload", false, ""},
                      EarlierPayload{"OneFrame", "stream.payload", true, "in one frame"},
                      EarlierPayload{"FramesOf2MiB", "frames.payload", true, "in frames of 2.0 MiB"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
