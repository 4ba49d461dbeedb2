// The one rule for entry names, which the packer, the launcher and a cached
// tree's completion record share.

#include <gtest/gtest.h>

#include <string>

#include "payload/entry_name.h"

namespace {

using morvex::EntryNameProblem;

struct NameCase {
  std::string name;
  EntryNameProblem problem;
};

class EntryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryNameTest, OnlyAPlainRelativePathInsideTheTreeIsAName) {
  const NameCase& row = GetParam();
  EXPECT_EQ(morvex::entryNameProblem(row.name.data(), row.name.size()), row.problem) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    ::testing::Values(
        // Those with a ".." part would leave the tree.
        NameCase{"..", EntryNameProblem::kParent}, NameCase{"../x", EntryNameProblem::kParent},
        NameCase{"a/../../x", EntryNameProblem::kParent},
        NameCase{"a/..", EntryNameProblem::kParent},
        NameCase{"/../x", EntryNameProblem::kAbsolute},
        NameCase{"a//..//b", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"..a", EntryNameProblem::kNone}, NameCase{"a..", EntryNameProblem::kNone},
        NameCase{"a/..b/c", EntryNameProblem::kNone}, NameCase{".../x", EntryNameProblem::kNone},
        NameCase{"x", EntryNameProblem::kNone}, NameCase{".hidden", EntryNameProblem::kNone},
        NameCase{"a/b/c", EntryNameProblem::kNone},
        // Names the packer never writes: another spelling of a name, or one
        // that a check relative to the tree would look up outside it.
        NameCase{"./x", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"a/./b", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"a/.", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"a//b", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"a/", EntryNameProblem::kEmptyOrDotPart},
        NameCase{".", EntryNameProblem::kEmptyOrDotPart},
        NameCase{"/etc/passwd", EntryNameProblem::kAbsolute},
        NameCase{"/.morvex-complete", EntryNameProblem::kAbsolute},
        NameCase{"//f", EntryNameProblem::kAbsolute}, NameCase{"", EntryNameProblem::kEmpty},
        NameCase{std::string(1023, 'n'), EntryNameProblem::kNone},
        NameCase{std::string(1024, 'n'), EntryNameProblem::kTooLong}));

}  // namespace
