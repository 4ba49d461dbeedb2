// The one cut at the last '/' that entry names, needed names and output
// paths share: a name without a slash, a root-level name, a trailing slash
// and doubled slashes each keep what is on either side exactly.
#include <gtest/gtest.h>

#include <ostream>

#include "pack/io/path_split.h"

namespace morvex::pack::test {
namespace {

struct SplitCase {
  const char* path;
  bool hasSlash;
  const char* parent;
  const char* last;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) {
  return out << '"' << c.path << '"';
}

class SplitAtLastSlash : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAtLastSlash, KeepsBothSidesOfTheLastSlash) {
  const PathSplit split = splitAtLastSlash(GetParam().path);
  EXPECT_EQ(split.hasSlash, GetParam().hasSlash);
  EXPECT_EQ(split.parent, GetParam().parent);
  EXPECT_EQ(split.last, GetParam().last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAtLastSlash,
    ::testing::Values(SplitCase{"", false, "", ""}, SplitCase{"libz.so.1", false, "", "libz.so.1"},
                      SplitCase{"lib/libz.so.1", true, "lib", "libz.so.1"},
                      SplitCase{"a/b/c", true, "a/b", "c"}, SplitCase{"/out", true, "", "out"},
                      SplitCase{"dir/", true, "dir", ""}, SplitCase{"a//b", true, "a/", "b"},
                      SplitCase{"/", true, "", ""}));

}  // namespace
}  // namespace morvex::pack::test
