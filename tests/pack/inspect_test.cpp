// Rendering an index: sizes for people, JSON strings for any bytes, the
// directories a payload implies, and the listing of an empty payload.
#include <gtest/gtest.h>

#include <cstdint>

#include "pack/payload/inspect.h"
#include "pack/text/text_format.h"

namespace morvex::pack::test {
namespace {

// One case for humanSize: a byte count and the exact text it must produce, number and unit
// together.
struct SizeCase {
  uint64_t bytes;
  const char* shown;
};

class HumanSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HumanSize, PicksTheUnitAfterRounding) {
  EXPECT_EQ(humanSize(GetParam().bytes), GetParam().shown);
}

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = KiB * 1024;
constexpr uint64_t GiB = MiB * 1024;

// 70000 / 1024 is 68.36, so "68.4 KiB". MiB - 52 is 1048524 bytes, or 1023.95 KiB, which rounds
// down to "1023.9" and stays in KiB. UINT64_MAX is just under 16 EiB and rounds up to "16.0",
// which shows that no unit beyond EiB is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HumanSize,
    ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.0 KiB"},
                      // 1.05 KiB rounds half up
                      SizeCase{1075, "1.0 KiB"}, SizeCase{1076, "1.1 KiB"},
                      SizeCase{70000, "68.4 KiB"},
                      // just under 1 MiB would read "1024.0 KiB"
                      SizeCase{MiB - 1, "1.0 MiB"}, SizeCase{MiB - 52, "1023.9 KiB"},
                      SizeCase{MiB + MiB / 5, "1.2 MiB"}, SizeCase{100 * MiB, "100.0 MiB"},
                      SizeCase{5 * GiB / 2, "2.5 GiB"}, SizeCase{UINT64_MAX, "16.0 EiB"}));

// The label names the instance, both through the generator at the end of the suite and through
// PrintTo. The bytes are a std::string so that any byte value can be held.
struct JsonCase {
  const char* label;
  std::string bytes;
  std::string json;
};

// gtest finds this through argument-dependent lookup. Failure messages then show the label, not
// raw bytes that may be unprintable.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.label; }

class JsonString : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonString, EscapesWhatJsonRequiresAndKeepsEveryByte) {
  EXPECT_EQ(jsonString(GetParam().bytes), GetParam().json);
}

const JsonCase kJsonCases[] = {
    {"empty", "", "\"\""},
    {"plain", "lib/libfoo.so.1", "\"lib/libfoo.so.1\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"named_controls", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
    {"other_controls", std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
    {"del_is_allowed", "\x7f", "\"\x7f\""},
    {"two_byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"three_byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
    {"four_byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
    {"latin1_byte", "caf\xe9", "\"caf\\udce9\""},
    {"lone_continuation", "\x80", "\"\\udc80\""},
    {"overlong_slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
    {"overlong_three_byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
    {"encoded_surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
    {"above_highest_code_point", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"never_a_lead_byte", "\xf5\xff", "\"\\udcf5\\udcff\""},
    // A sequence cut short by the end, or by an ASCII byte, escapes only
    // the bytes it has; what follows is read afresh.
    {"cut_by_the_end", "\xe2\x82", "\"\\udce2\\udc82\""},
    {"cut_by_ascii", "\xe2\x82z\xc3\xa9", "\"\\udce2\\udc82z\xc3\xa9\""},
};

// gtest allows only letters, digits and underscores in instance names, and they must be unique, so
// each label must follow both rules.
INSTANTIATE_TEST_SUITE_P(Cases, JsonString, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the name and size are set; flags, link target and every other field keep PayloadEntry's
// defaults, which here make a plain file.
PayloadEntry fileEntry(std::string name, uint64_t size = 0) {
  PayloadEntry e;
  e.name = std::move(name);
  e.size = size;
  return e;
}

TEST(ImpliedDirectories, EveryLevelOnceSortedBytewise) {
  const std::vector<PayloadEntry> entries{fileEntry("top"),   fileEntry("b/c/d"), fileEntry("a/x"),
                                          fileEntry("b/c/e"), fileEntry("B/y"),   fileEntry("b/z")};
  // "B" comes before "a" because the sort is bytewise (0x42 < 0x61). "b" appears once although
  // three entries imply it. "b/c" appears once for two files. "top" adds nothing.
  EXPECT_EQ(impliedDirectories(entries), (std::vector<std::string>{"B", "a", "b", "b/c"}));
}

TEST(ImpliedDirectories, NoneForTopLevelEntries) {
  EXPECT_EQ(impliedDirectories({fileEntry("a"), fileEntry("b")}), std::vector<std::string>{});
}

// With no entries, the text still ends with a total line of zeros. The JSON still lists every key,
// with empty arrays and a null compression.
TEST(Listing, AnEmptyPayloadStillHasATotal) {
  PayloadIndex index;
  index.length = 4;
  EXPECT_EQ(formatListing(index), "total 0 B (0 bytes) in 0 files, 0 links, 0 directories\n");
  EXPECT_EQ(formatListingJson(index),
            "{\n"
            "  \"entries\": [],\n"
            "  \"directories\": [],\n"
            "  \"totals\": {\"entries\": 0, \"files\": 0, \"links\": 0, \"directories\": 0, "
            "\"bytes\": 0},\n"
            "  \"payload_bytes\": 12,\n"
            "  \"compression\": null\n"
            "}\n");
}

// Bits the format ignores still show in the JSON, and the human kind
// follows the bits that matter.
TEST(Listing, FlagsAreShownAsStored) {
  PayloadIndex index;
  PayloadEntry odd = fileEntry("odd", 1);
  // 0x81 is 129, the number expected verbatim in the JSON flags below.
  odd.flags = 0x81;  // executable, plus an unknown bit
  PayloadEntry link;
  link.name = "l";
  link.flags = 0x03;  // a link with the executable bit
  link.linkTarget = "odd";
  index.entries = {odd, link};
  const std::string text = formatListing(index);
  // The size column is as wide as its widest value, "1 B". The link has no size, so it is padded
  // with blanks to the same column.
  EXPECT_NE(text.find("exec  1 B  odd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("link       l -> odd\n"), std::string::npos) << text;
  const std::string json = formatListingJson(index);
  EXPECT_NE(json.find("\"flags\": 129, \"size\": 1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"kind\": \"link\", \"flags\": 3"), std::string::npos) << json;
}

}  // namespace
}  // namespace morvex::pack::test
