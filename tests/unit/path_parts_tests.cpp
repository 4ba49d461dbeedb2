// A path's parent and last name, split one way wherever the launcher and the
// template expansion split one, and the dot names.

#include <gtest/gtest.h>

#include <string>

#include "paths/path_parts.h"
#include "payload/format.h"

namespace {

// One row per path: the parent as copyParentPath writes it and the name as the slice splitPath
// marks; a bare name's parent is ".", and a path of slashes alone has parent "/" and an empty
// name.
struct SplitCase {
  std::string path;
  std::string parent;  // as copyParentPath gives it
  std::string name;
};

// Names a failing row in gtest's output by its path alone, so "" shows as an empty row name.
std::ostream& operator<<(std::ostream& out, const SplitCase& row) { return out << row.path; }

class PathSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PathSplitTest, TrailingAndSeparatingSlashesBelongToNeitherPart) {
  const SplitCase& row = GetParam();
  morvex::PathParts parts = morvex::splitPath(row.path.data(), row.path.size());
  // The name is a slice of the original text from nameStart, so in "/a/b/c///" the trailing
  // slashes fall outside it and "c" is all that is compared.
  EXPECT_EQ(row.path.substr(parts.nameStart, parts.nameLength), row.name);
  char parent[morvex::kPathBufferSize];
  // kPathBufferSize holds every row here, so a refusal would come from the split and not from a
  // lack of room.
  ASSERT_TRUE(morvex::copyParentPath(row.path.data(), parts, parent, sizeof parent));
  EXPECT_EQ(std::string(parent), row.parent);
  // Where the parent is a part of the path, it is the path's beginning.
  if (parts.parentLength > 0) {
    EXPECT_EQ(row.path.substr(0, parts.parentLength), row.parent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathSplitTest,
    ::testing::Values(SplitCase{"/a/b/c", "/a/b", "c"}, SplitCase{"/a/b/c/", "/a/b", "c"},
                      SplitCase{"/a/b/c///", "/a/b", "c"}, SplitCase{"/a/b//c", "/a/b", "c"},
                      SplitCase{"/a", "/", "a"}, SplitCase{"/a/", "/", "a"},
                      SplitCase{"//a", "/", "a"}, SplitCase{"/", "/", ""},
                      SplitCase{"///", "/", ""}, SplitCase{"", ".", ""}, SplitCase{"a", ".", "a"},
                      SplitCase{"a/", ".", "a"}, SplitCase{"a/b", "a", "b"},
                      SplitCase{"a//b/", "a", "b"}, SplitCase{"./a", ".", "a"},
                      SplitCase{"/a/..", "/a", ".."}, SplitCase{"/a/.", "/a", "."}));

// The parent "/abc" takes five bytes with its terminator: a capacity of 4 is refused and one of
// exactly 5 is taken.
TEST(ParentPath, OneThatDoesNotFitIsRefused) {
  const char path[] = "/abc/d";
  morvex::PathParts parts = morvex::splitPath(path, sizeof path - 1);
  char parent[5];
  EXPECT_FALSE(morvex::copyParentPath(path, parts, parent, 4));
  EXPECT_TRUE(morvex::copyParentPath(path, parts, parent, 5));
  EXPECT_STREQ(parent, "/abc");
  // A bare name's "." needs its two bytes too.
  parts = morvex::splitPath("d", 1);
  EXPECT_FALSE(morvex::copyParentPath("d", parts, parent, 1));
}

// The label becomes the test name, so it has to be a valid name suffix; name is the text that
// isDotName judges.
struct DotCase {
  const char* label;
  const char* name;
  bool dot;
};

// Prints the name in quotes, so the empty name shows as "" rather than as nothing.
void PrintTo(const DotCase& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class DotNameTest : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotNameTest, OnlyTheTwoDotNames) {
  EXPECT_EQ(morvex::isDotName(GetParam().name), GetParam().dot) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, DotNameTest,
    ::testing::Values(DotCase{"Dot", ".", true}, DotCase{"DotDot", "..", true},
                      DotCase{"ThreeDots", "...", false}, DotCase{"Hidden", ".a", false},
                      DotCase{"DotDotName", "..a", false}, DotCase{"TrailingDot", "a.", false},
                      DotCase{"Empty", "", false}, DotCase{"Plain", "a", false}),
    [](const ::testing::TestParamInfo<DotCase>& info) { return std::string(info.param.label); });

}  // namespace
