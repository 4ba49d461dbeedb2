// The checks behind the packer's warnings: which mains the launcher cannot
// start, which links point outside the run directory, and which payload
// names extract refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "harness.h"
#include "pack/payload/extract.h"
#include "pack/tree/tree_checks.h"
#include "payload/format.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// An ELF header's first 20 bytes: e_ident, e_type, e_machine.
Bytes elfHead(uint8_t elfClass, uint8_t data, uint16_t type, uint16_t machine) {
  // The buffer is 64 bytes, the size of an ELF64 header. Only bytes 0 to 19 are set, and the rest
  // stay zero, so each case differs only in class, data, type and machine. header_cut_short, by
  // contrast, gives just 8 bytes.
  Bytes head(64, 0);
  // These are the ELF magic, then class (1 is 32-bit, 2 is 64-bit), then data (1 is little-endian,
  // 2 is big-endian), then ident version 1. Bytes 7 to 15 of e_ident stay zero.
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', elfClass, data, 1};
  std::copy(std::begin(ident), std::end(ident), head.begin());
  // e_type and e_machine are written low byte first whatever the data byte says. So machine 9999
  // (0x270F) becomes 0x0F, 0x27, and the big_endian case still carries these fields little-endian.
  head[16] = static_cast<uint8_t>(type);
  head[17] = static_cast<uint8_t>(type >> 8);
  head[18] = static_cast<uint8_t>(machine);
  head[19] = static_cast<uint8_t>(machine >> 8);
  return head;
}

struct MainCase {
  const char* label;
  Bytes head;
  std::string problemHas;  // empty: no problem
};

// Lets gtest name a failing case by its label instead of dumping the header bytes.
void PrintTo(const MainCase& c, std::ostream* os) { *os << c.label; }

class MainExecutable : public ::testing::TestWithParam<MainCase> {};

// An empty problemHas means mainExecutableProblem must return nothing. Otherwise its message must
// hold both the case's fragment and "fail to start", which every refusal shares.
TEST_P(MainExecutable, IsAcceptedOrExplained) {
  const auto problem = mainExecutableProblem(GetParam().head);
  if (GetParam().problemHas.empty()) {
    EXPECT_FALSE(problem.has_value()) << *problem;
  } else {
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(GetParam().problemHas), std::string::npos) << *problem;
    EXPECT_NE(problem->find("fail to start"), std::string::npos) << *problem;
  }
}

// Accepted cases are 64-bit little-endian x86-64 executables or PIEs (type 2 or 3, machine 62),
// and scripts whose "#!" names an absolute interpreter, maybe after spaces or a tab, with or
// without a newline. In elf_magic_misspelt the literal is split after "\x7f" because 'E' is a hex
// digit and would otherwise join the escape.
const MainCase kMainCases[] = {
    {"x86_64_executable", elfHead(2, 1, 2, 62), ""},
    {"x86_64_position_independent", elfHead(2, 1, 3, 62), ""},
    {"script", bytesOf("#!/bin/sh\necho hi\n"), ""},
    {"script_without_newline", bytesOf("#!/bin/sh"), ""},
    {"script_with_an_argument", bytesOf("#! /usr/bin/env python3\n"), ""},
    {"script_tab_before_interpreter", bytesOf("#!\t/bin/sh -e\n"), ""},
    {"relative_interpreter", bytesOf("#!sh\n"), "interpreter 'sh' is a relative path"},
    {"relative_interpreter_after_space", bytesOf("#! ./run.sh x\n"),
     "interpreter './run.sh' is a relative path"},
    {"relative_interpreter_without_newline", bytesOf("#!python"), "'python' is a relative"},
    {"hash_bang_alone", bytesOf("#!"), "names no interpreter"},
    {"hash_bang_blank_line", bytesOf("#! \t\nexit\n"), "names no interpreter"},
    {"crlf_before_relative", bytesOf("#!sh\r\n"), "CRLF"},
    {"aarch64", elfHead(2, 1, 3, 183), "AArch64"},
    {"unknown_machine", elfHead(2, 1, 2, 9999), "machine 9999"},
    {"i386", elfHead(1, 1, 2, 3), "32-bit"},
    {"big_endian", elfHead(2, 2, 2, 62), "big-endian"},
    {"object_file", elfHead(2, 1, 1, 62), "relocatable object"},
    {"core_dump", elfHead(2, 1, 4, 62), "core dump"},
    {"no_type", elfHead(2, 1, 0, 62), "type 0"},
    {"header_cut_short", Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1, 0}, "cut short"},
    {"empty", Bytes{}, "empty"},
    {"text", bytesOf("echo hi\n"), "neither"},
    {"hash_alone", bytesOf("#"), "neither"},
    {"elf_magic_misspelt",
     bytesOf("\x7f"
             "ELf\x02\x01"),
     "neither"},
};

// Each instance is named by its label, so the labels must be unique and valid gtest names.
INSTANTIATE_TEST_SUITE_P(Cases, MainExecutable, ::testing::ValuesIn(kMainCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the first bytes are read: a large main with a good header passes,
// and one that cannot be opened gives no warning (the packing reports it).
TEST(MainExecutable, ReadsTheFileItself) {
  ScratchDir scratch;
  const Bytes head = elfHead(2, 1, 2, 183);
  // The file is the 64-byte AArch64 header followed by 1 << 20 = 1048576 bytes of 'x'. The AArch64
  // refusal is still expected, so the header is enough for the verdict.
  scratch.file("arm", std::string(head.begin(), head.end()) + std::string(1 << 20, 'x'), 0755);
  scratch.file("script", "#!/bin/sh\n", 0755);
  const auto arm = mainExecutableProblemOf(scratch / "arm");
  ASSERT_TRUE(arm.has_value());
  EXPECT_NE(arm->find("AArch64"), std::string::npos);
  EXPECT_FALSE(mainExecutableProblemOf(scratch / "script").has_value());
  // A path that does not exist yields no problem rather than an error.
  EXPECT_FALSE(mainExecutableProblemOf(scratch / "missing").has_value());
}

struct LinkCase {
  const char* name;
  const char* target;
  // Each case pairs the link's name in the tree with its target text as stored.
  const char* problemHas;  // nullptr: stays inside
};

class LinkTarget : public ::testing::TestWithParam<LinkCase> {};

// nullptr for problemHas means the target must resolve inside the tree. Otherwise the message must
// contain the fragment: "leaves" for a relative escape, "absolute" for a target starting with '/'.
TEST_P(LinkTarget, OutsideTheTreeIsFound) {
  const auto problem = linkTargetProblem(GetParam().name, GetParam().target);
  if (GetParam().problemHas == nullptr) {
    EXPECT_FALSE(problem.has_value()) << *problem;
  } else {
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(GetParam().problemHas), std::string::npos) << *problem;
  }
}

// Targets resolve from the link's own directory. For "lib/l", "../data" reaches the top and then
// "data", so it stays inside. For "a/l", "..//../x" reaches the top and then goes one level above
// it. "../app/x" is refused even though it may name a path that comes back in.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTarget,
    ::testing::Values(LinkCase{"l", "data", nullptr}, LinkCase{"lib/l", "../data", nullptr},
                      LinkCase{"a/b/l", "../../x", nullptr}, LinkCase{"l", "./x/../y", nullptr},
                      LinkCase{"l", "sub/..", nullptr}, LinkCase{"l", ".", nullptr},
                      // Down and back up past the top still leaves.
                      LinkCase{"l", "x/../..", "leaves"}, LinkCase{"l", "..", "leaves"},
                      LinkCase{"a/b/l", "../../../x", "leaves"},
                      LinkCase{"a/l", "..//../x", "leaves"}, LinkCase{"l", "../app/x", "leaves"},
                      LinkCase{"l", "/usr/lib/x", "absolute"}, LinkCase{"sub/l", "/", "absolute"}));

// ---- Names extract accepts and refuses -----------------------------------

PayloadEntry entry(std::string name, bool link = false) {
  // Every link gets the same target text, so cases differ only in names, their order and the link
  // flag.
  PayloadEntry e;
  e.name = std::move(name);
  if (link) {
    e.flags = kFlagLink;
    e.linkTarget = "somewhere";
  }
  return e;
}

struct NamesCase {
  const char* label;
  std::vector<PayloadEntry> entries;
  std::string refusalHas;  // empty: accepted
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.label; }

class Extractable : public ::testing::TestWithParam<NamesCase> {};

// checkExtractable sees the whole list at once. An empty refusalHas expects ok(); otherwise the
// error reason must contain the fragment.
TEST_P(Extractable, NamesStayInsideTheDirectory) {
  const Status s = checkExtractable(GetParam().entries);
  if (GetParam().refusalHas.empty()) {
    EXPECT_TRUE(s.ok()) << s.error().reason;
  } else {
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().reason.find(GetParam().refusalHas), std::string::npos) << s.error().reason;
  }
}

// Order matters in these cases. through_a_file has "a" before "a/b", while
// entry_where_a_directory_is has "a/b" before "a", and they are refused for different reasons.
// link_sharing_a_prefix passes because "lib" is compared against path parts, not as a string
// prefix of "library/x".
const NamesCase kNamesCases[] = {
    {"plain_tree",
     {entry("run"), entry("lib/a.so"), entry("lib/b.so", true), entry("lib/deep/c")},
     ""},
    {"names_with_dots", {entry("..a"), entry("b.."), entry("...")}, ""},
    // A link named like a prefix of a later name only matters on the path.
    {"link_sharing_a_prefix", {entry("lib", true), entry("library/x")}, ""},
    {"absolute", {entry("/etc/passwd")}, "'/etc/passwd' is an absolute path"},
    {"dotdot_first", {entry("../x")}, "'../x' contains '..'"},
    {"dotdot_inside", {entry("a/../../x")}, "contains '..'"},
    {"dotdot_last", {entry("a/..")}, "contains '..'"},
    {"dot_part", {entry("a/./b")}, "'.' part"},
    {"empty_part", {entry("a//b")}, "empty"},
    {"trailing_slash", {entry("a/")}, "empty"},
    {"through_a_link",
     {entry("run"), entry("lib", true), entry("lib/evil")},
     "'lib/evil' goes through the link 'lib'"},
    {"through_a_deeper_link", {entry("a/b", true), entry("a/b/c/d")}, "through the link 'a/b'"},
    {"through_a_file", {entry("a"), entry("a/b")}, "through the file 'a'"},
    {"file_twice", {entry("a"), entry("a")}, "more than once"},
    {"file_after_link", {entry("a", true), entry("a")}, "more than once"},
    {"entry_where_a_directory_is", {entry("a/b"), entry("a")}, "directory of an earlier entry"},
};

// Each instance is named by its label.
INSTANTIATE_TEST_SUITE_P(Cases, Extractable, ::testing::ValuesIn(kNamesCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::pack::test
