// Closing a range of descriptors by the kernel's listing, the way a kernel
// without close_range is served: exactly the open ones in the range go.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "launcher/descriptors.h"

namespace {

bool isOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

struct RangeCase {
  const char* label;
  unsigned first;
  unsigned last;
};

class ListedDescriptors : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ListedDescriptors, CloseTheOpenOnesInTheRangeAndNoOthers) {
  const RangeCase& row = GetParam();
  // Open ones spread over a stretch with gaps, far above what the test
  // process holds otherwise.
  std::vector<int> opened;
  for (int descriptor = 700; descriptor < 760; descriptor += 3) {
    int made = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(made, 0);
    ASSERT_EQ(dup3(made, descriptor, O_CLOEXEC), descriptor);
    close(made);
    opened.push_back(descriptor);
  }
  ASSERT_TRUE(closeListedDescriptors(row.first, row.last));
  for (int descriptor : opened) {
    bool inRange = static_cast<unsigned>(descriptor) >= row.first &&
                   static_cast<unsigned>(descriptor) <= row.last;
    EXPECT_EQ(isOpen(descriptor), !inRange) << descriptor;
    if (!inRange) close(descriptor);
  }
  // What the test's own process holds below the stretch is untouched.
  EXPECT_TRUE(isOpen(STDERR_FILENO));
}

INSTANTIATE_TEST_SUITE_P(Ranges, ListedDescriptors,
                         ::testing::Values(RangeCase{"Middle", 710, 740},
                                           RangeCase{"OneOpen", 703, 703},
                                           RangeCase{"OneClosed", 704, 704},
                                           RangeCase{"ToTheEnd", 730, ~0u},
                                           RangeCase{"Everything", 700, ~0u}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
