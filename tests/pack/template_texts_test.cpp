// The texts a run directory's template names: one that would nest the run
// directory or lead it elsewhere is refused before anything is written.
#include <gtest/gtest.h>

#include "harness.h"
#include "pack/onefile/onefile_writer.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// runDir empty means --run-dir isn't passed, so the default template applies. problem is the exact
// text expected after the "morvex-pack: error: " prefix.
struct TextCase {
  const char* label;
  std::string runDir;
  std::vector<std::string> texts;  // option and value pairs
  std::string problem;             // "" when accepted
};

// gtest calls PrintTo to show a failing parameter, so only the label appears instead of the
// struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

const std::string kCached = "{CACHE_DIR}/{PRODUCT}/{BUILD_ID}";
const std::string kNested =
    ": the run directory would be nested below directories of its own; leave the '/' out";
const std::string kElsewhere =
    " as a whole name: the run directory would be somewhere else; choose another text";

// The cases check that placeholders match in any case ({company}) and that {FILE_VERSION} reads
// --version as {VERSION} does.
const TextCase kTextCases[] = {
    {"slash_in_product", kCached, {"--product", "My/App"},
     "--product 'My/App' holds a '/', and the run directory template '" + kCached + "' uses it" +
         kNested},
    {"slash_in_company_any_case", "{TEMP}/{company}-{UID}/x_{PID}", {"--company", "A/B"},
     "--company 'A/B' holds a '/', and the run directory template '{TEMP}/{company}-{UID}/x_{PID}'"
     " uses it" + kNested},
    {"slash_in_version_by_alias", "{CACHE_DIR}/app/{FILE_VERSION}", {"--version", "1/2"},
     "--version '1/2' holds a '/', and the run directory template '{CACHE_DIR}/app/{FILE_VERSION}'"
     " uses it" + kNested},
    {"dot_dot_as_a_name", kCached, {"--product", ".."},
     "--product '..' is a name of its own, and the run directory template '" + kCached +
         "' uses it" + kElsewhere},
    {"dot_as_the_last_name", "{CACHE_DIR}/app/{VERSION}", {"--version", "."},
     "--version '.' is a name of its own, and the run directory template "
     "'{CACHE_DIR}/app/{VERSION}' uses it" + kElsewhere},
    // Part of a name, "." and ".." are ordinary; a text the template
    // doesn't use may hold anything.
    {"dot_dot_inside_a_name", "{CACHE_DIR}/app-{PRODUCT}/{BUILD_ID}", {"--product", ".."}, ""},
    {"slash_in_an_unused_text", kCached, {"--company", "A/B", "--version", "1/2"}, ""},
    {"slash_with_the_default_template", "", {"--product", "My/App"}, ""},
    {"plain_texts", kCached, {"--product", "My App"}, ""},
};

// Each parameter pairs a case with a subcommand: build gets the app directory, embed gets the
// payload file.
class TemplateTexts : public ::testing::TestWithParam<std::tuple<TextCase, std::string>> {};

TEST_P(TemplateTexts, AreRefusedWhereTheyWouldMoveTheRunDirectory) {
  const auto& [c, command] = GetParam();
  ScratchDir scratch;
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  // The payload is made first so that embed has an input; build doesn't use it.
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  scratch.dir("out");
  std::vector<std::string> args = {command, command == "build" ? scratch / "app" : scratch / "p.bin",
                                   "-o", scratch / "out/one"};
  if (!c.runDir.empty()) args.insert(args.end(), {"--run-dir", c.runDir});
  args.insert(args.end(), c.texts.begin(), c.texts.end());
  const RunResult r = runPacker(args);
  if (c.problem.empty()) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(scratch / "out/one"));
    return;
  }
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "morvex-pack: error: " + c.problem + " (try 'morvex-pack " + command +
                       " --help')\n");
  // A refused case must leave out/ empty. The check runs before any output file, even a partial
  // one, is created.
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateTexts,
                         ::testing::Combine(::testing::ValuesIn(kTextCases),
                                            ::testing::Values("build", "embed")),
                         [](const auto& info) {
                           // Test names join the label and the command, e.g. plain_texts_embed.
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// A caller of the library is held to the same rule.
TEST(TemplateTextsWriter, RefusesWhatTheCommandLineWould) {
  // The library call must report the problem under subject "--run-dir", with the same reason text
  // the command prints.
  auto image = parseLauncherImage(embeddedLauncherImage());
  ASSERT_TRUE(image.ok());
  ScratchDir scratch;
  LauncherTexts texts;
  texts.product = "My/App";
  texts.runMode.runDirTemplate = kCached;
  const Status written =
      writeOneFile(*image, texts, scratch / "one", [](OutputStream& out) { return out.flush(); });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().subject, "--run-dir");
  EXPECT_EQ(written.error().reason, "--product 'My/App' holds a '/', and the run directory "
                                    "template '" + kCached + "' uses it" + kNested);
  // Nothing, not even the output path, may be left in the scratch directory.
  EXPECT_EQ(listDir(scratch.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvex::pack::test
