// The payload reader against valid payloads and every kind of damage. It
// runs on arbitrary files, so each case must end in an error, not a crash.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "harness.h"
#include "pack/payload/payload_reader.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

// file "a" (flags 1, "x\0"), link "l" -> "a", file "d/b" (flags 0, "z").
// The contents are chosen so that a size set to 0 does not happen to leave
// a payload that still reads as valid.
//   0  KAX
//   3  a\0 01 <size 2 @6> x\0          -> 16
//  16  l\0 02 a\0                      -> 21
//  21  d/b\0 00 <size 1 @26> z          -> 35
//  35  end marker
//  36  <length 36>                     -> 44
constexpr size_t kSizeOfA = 6;
// The size field of d/b sits at 26: its name and terminator take 21 to 24 and its flags byte is at
// 25.
constexpr size_t kSizeOfB = 26;
// The zero end marker follows the single content byte of d/b, which is at 34.
constexpr size_t kEndMarker = 35;
// The length field holds 36, which counts the bytes from the magic through the end marker but not
// its own 8 bytes, so a valid payload is 44 bytes long.
constexpr size_t kLengthField = 36;

// Each piece below is one row of the layout table above, in the same order, so the offset
// constants stay true only while this byte sequence is left unchanged.
Bytes validPayload() {
  return concat({
      bytesOf("KAX"),
      bytesOf(std::string("a\0\x01", 3)),
      u64le(2),
      bytesOf(std::string("x\0", 2)),
      bytesOf(std::string("l\0\x02"
                          "a\0",
                          5)),
      bytesOf(std::string("d/b\0\x00", 5)),
      u64le(1),
      bytesOf("z"),
      Bytes{0x00},
      u64le(36),
  });
}

// Overwrites the 8 bytes at `offset` with `value` in little-endian order. The vector is taken by
// value, so the caller's payload is untouched. Nothing checks that `offset + 8` lies within
// `bytes`.
Bytes withU64At(Bytes bytes, size_t offset, uint64_t value) {
  const Bytes field = u64le(value);
  std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

// Returns the empty string when the payload is accepted, so callers read "" as "no error". The
// bytes are parsed through `guarded.span()` rather than through the vector itself.
std::string errorOf(const Bytes& bytes) {
  const GuardedBytes guarded(bytes);
  auto result = parsePayload(guarded.span());
  return result.ok() ? std::string() : result.error().reason;
}

TEST(PayloadReader, ReadsTheHandWrittenPayload) {
  const Bytes bytes = validPayload();
  // The total is 36 + 8 = 44: the length value plus the field that holds it.
  ASSERT_EQ(bytes.size(), kLengthField + 8);
  auto index = parsePayload(bytes);
  ASSERT_TRUE(index.ok()) << index.error().reason;
  EXPECT_EQ(index->length, 36u);
  ASSERT_EQ(index->entries.size(), 3u);

  const auto& a = index->entries[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.flags, 1);
  EXPECT_FALSE(a.isLink());
  EXPECT_EQ(a.size, 2u);
  // The content of "a" begins at 14: "a\0" at 3 and 4, flags at 5, and the size field at 6 through
  // 13.
  EXPECT_EQ(a.contentOffset, 14u);

  const auto& l = index->entries[1];
  EXPECT_EQ(l.name, "l");
  EXPECT_TRUE(l.isLink());
  EXPECT_EQ(l.linkTarget, "a");

  const auto& b = index->entries[2];
  EXPECT_EQ(b.name, "d/b");
  EXPECT_EQ(b.flags, 0);
  EXPECT_EQ(b.size, 1u);
  // The content of "d/b" begins at 34, right after its size field at 26 through 33.
  EXPECT_EQ(b.contentOffset, 34u);
}

TEST(PayloadReader, EmptyPayloadHasNoEntries) {
  // This is the smallest accepted payload: the magic, the end marker and a length of 4 (3 + 1).
  auto index = parsePayload(concat({bytesOf("KAX"), Bytes{0x00}, u64le(4)}));
  ASSERT_TRUE(index.ok()) << index.error().reason;
  EXPECT_TRUE(index->entries.empty());
}

TEST(PayloadReader, EveryTruncationIsAnError) {
  const Bytes bytes = validPayload();
  // Every strict prefix, from 0 to 43 bytes, is tried. The full 44 bytes are excluded because that
  // payload is valid.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(errorOf(prefix), "") << "cut at " << cut;
  }
}

struct Corruption {
  const char* label;
  Bytes bytes;
  // An empty `reasonHas` matches any reason, because `find("")` returns 0. Such a case only
  // requires that the payload is rejected.
  const char* reasonHas;  // a word the error must contain
};

// Without this, gtest would print the label together with a dump of the whole byte vector in each
// test name and failure.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.label; }

class PayloadReaderCorrupt : public ::testing::TestWithParam<Corruption> {};

TEST_P(PayloadReaderCorrupt, IsRejectedWithAReason) {
  const std::string reason = errorOf(GetParam().bytes);
  // Asserting first makes an accepted payload fail here, instead of running a search on an empty
  // reason.
  ASSERT_NE(reason, "");
  EXPECT_NE(reason.find(GetParam().reasonHas), std::string::npos) << reason;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<Corruption> corruptions() {
  const Bytes valid = validPayload();
  std::vector<Corruption> cases;
  // The size fields: zero, huge, and one byte more than what follows them.
  cases.push_back({"size of a is 0", withU64At(valid, kSizeOfA, 0), ""});
  cases.push_back({"size of a is max", withU64At(valid, kSizeOfA, kMax), "claim"});
  // 44 - (6 + 8) + 1 = 31: this is one more than the 30 bytes after the size field of "a", a count
  // that includes the length field.
  cases.push_back({"size of a one past end",
                   withU64At(valid, kSizeOfA, valid.size() - (kSizeOfA + 8) + 1), "claim"});
  // The reason is left open. With a size of 0, the content bytes are read as the next entry's name
  // or flags, so which check fails depends on those bytes.
  cases.push_back({"size of d/b is 0", withU64At(valid, kSizeOfB, 0), ""});
  cases.push_back({"size of d/b is max", withU64At(valid, kSizeOfB, kMax), "claim"});
  // 44 - (26 + 8) + 1 = 11: this is one more than the 10 bytes after the size field of d/b ("z",
  // the end marker and the 8-byte length).
  cases.push_back({"size of d/b one past end",
                   withU64At(valid, kSizeOfB, valid.size() - (kSizeOfB + 8) + 1), "claim"});
  // The length field.
  cases.push_back({"length 0", withU64At(valid, kLengthField, 0), "length field"});
  // This is the largest possible length, far beyond the 44 bytes present.
  cases.push_back({"length max", withU64At(valid, kLengthField, kMax), "length field"});
  // The value is 45, one more than the whole input.
  cases.push_back(
      {"length one past end", withU64At(valid, kLengthField, valid.size() + 1), "length field"});
  // The value is 35: it stops one byte short of counting the end marker.
  cases.push_back(
      {"length one short", withU64At(valid, kLengthField, kLengthField - 1), "length field"});
  // The value is 44. This counts the field's own 8 bytes, which a valid length (36) leaves out.
  cases.push_back(
      {"length counts itself", withU64At(valid, kLengthField, valid.size()), "length field"});
  {
    // These are the first 35 bytes: the magic and three entries, ending just before the end
    // marker.
    Bytes b(valid.begin(), valid.begin() + kEndMarker);  // entries, then nothing
    cases.push_back({"no end marker, no length", b, "end marker"});
  }
  {
    Bytes b(valid.begin(), valid.begin() + kEndMarker);
    const Bytes length = u64le(kEndMarker + 1);
    b.insert(b.end(), length.begin(), length.end());
    // The first byte of the length (36) sits where the zero end marker belongs, so it reads as the
    // start of another name. The exact error is left open for that reason.
    cases.push_back({"length field where the end marker belongs", b, ""});
  }
  {
    Bytes b = valid;
    // This is a 45th byte after a length that still says 36.
    b.push_back(0);
    cases.push_back({"a byte after the length field", b, "after the length field"});
  }
  cases.push_back({"empty input", Bytes{}, "magic"});
  // Two bytes are too few to hold the 3-byte magic.
  cases.push_back({"magic only, truncated", bytesOf("KA"), "magic"});
  {
    Bytes b = valid;
    // Only the third magic byte differs.
    b[2] = 'Y';
    cases.push_back({"bad magic KAY", b, "magic"});
  }
  {
    Bytes b = valid;
    // The magic comparison is case-sensitive: "kAX" is refused.
    b[0] = 'k';
    cases.push_back({"bad magic lower case", b, "magic"});
  }
  cases.push_back({"ELF magic is not a payload",
                   bytesOf("\x7f"
                           "ELF"),
                   "magic"});
  // A name or target of 1024 bytes has no terminator where one must be.
  cases.push_back({"name of 1024 bytes",
                   concat({bytesOf("KAX"), Bytes(1024, 'n'), Bytes{0, 0}, u64le(0), Bytes{0},
                           u64le(3 + 1024 + 1 + 1 + 8 + 1)}),
                   "longer than 1023"});
  // The length is 3 + 3 + 1024 + 1 + 1: the magic, "l\0" with its link flag, the target, the
  // target's terminator and the end marker. In the name case above, the sum counts the magic, the
  // name, its terminator, the flags, the size field and the end marker.
  cases.push_back({"link target of 1024 bytes",
                   concat({bytesOf("KAX"), bytesOf(std::string("l\0\x02", 3)), Bytes(1024, 't'),
                           Bytes{0}, Bytes{0}, u64le(3 + 3 + 1024 + 1 + 1)}),
                   "longer than 1023"});
  // The length is 8 = 3 + 4 + 1: the magic, "l\0\x02\0" and the end marker. The terminator comes
  // straight after the flags, so the target is empty.
  cases.push_back(
      {"empty link target",
       concat({bytesOf("KAX"), bytesOf(std::string("l\0\x02\0", 4)), Bytes{0}, u64le(8)}),
       "empty"});
  // There is no zero byte after "abc", so the name runs to the end of the input.
  cases.push_back(
      {"name runs into the end", concat({bytesOf("KAX"), bytesOf("abc")}), "truncated"});
  // The name is terminated, but the input ends where the flags byte should be.
  cases.push_back(
      {"no flags byte", concat({bytesOf("KAX"), bytesOf(std::string("a\0", 2))}), "flags"});
  // There is a flags byte of 0, then only 3 of the 8 size bytes.
  cases.push_back({"size field cut short",
                   concat({bytesOf("KAX"), bytesOf(std::string("a\0\x00", 3)), Bytes{1, 0, 0}}),
                   "size"});
  return cases;
}

// gtest accepts only letters, digits and underscores in parameter names. So "size of a is 0"
// becomes "size_of_a_is_0", and each label must stay unique after this mapping.
INSTANTIATE_TEST_SUITE_P(Cases, PayloadReaderCorrupt, ::testing::ValuesIn(corruptions()),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The longest legal name and target are accepted: the limits are not off by one.
TEST(PayloadReader, AcceptsNameAndTargetOf1023Bytes) {
  const std::string name(1023, 'n');
  const std::string target(1023, 't');
  // The pieces are: the 1023-byte name, then {0, 0x02} (its terminator and the link flag), then
  // the target and its terminator, then the end marker. The length is 3 + 1024 + 1 + 1024 + 1 =
  // 2053.
  const Bytes bytes = concat({bytesOf("KAX"), bytesOf(name), Bytes{0, 0x02}, bytesOf(target),
                              Bytes{0}, Bytes{0}, u64le(3 + 1024 + 1 + 1024 + 1)});
  auto index = parsePayload(bytes);
  ASSERT_TRUE(index.ok()) << index.error().reason;
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].name, name);
  EXPECT_EQ(index->entries[0].linkTarget, target);
}

// Bits other than executable and link mean nothing, so they neither stop
// the read nor change an entry's kind; they are kept as found.
TEST(PayloadReader, KeepsMeaninglessFlagBits) {
  // 0xfd has bit 0x01 set and bit 0x02 clear, so it is an executable file. 0xfe has 0x02 set and
  // 0x01 clear, so it is a link. The length is 3 + 12 + 5 + 1: "f\0" with flags (3), size (8) and
  // "x" make 12, and the link entry makes 5.
  const Bytes bytes =
      concat({bytesOf("KAX"), bytesOf(std::string("f\0\xfd", 3)), u64le(1), bytesOf("x"),
              bytesOf(std::string("l\0\xfe"
                                  "f\0",
                                  5)),
              Bytes{0}, u64le(3 + 12 + 5 + 1)});
  auto index = parsePayload(bytes);
  ASSERT_TRUE(index.ok()) << index.error().reason;
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[0].flags, 0xfd);
  EXPECT_FALSE(index->entries[0].isLink());
  EXPECT_TRUE(index->entries[0].isExecutable());
  EXPECT_EQ(index->entries[1].flags, 0xfe);
  EXPECT_TRUE(index->entries[1].isLink());
  EXPECT_EQ(index->entries[1].linkTarget, "f");
}

// Mutated payloads and plain noise: whatever the verdict, a payload that is
// accepted must describe only bytes that exist.
TEST(PayloadReader, SurvivesMutationsAndNoise) {
  const Bytes valid = validPayload();
  // A fixed seed makes each round's bytes the same on every run, so a failure can be reproduced.
  std::mt19937 random(12345);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = valid;
    // One round in four is pure noise of 0 to 63 random bytes. Half of those (round % 8 == 3) get
    // the "KAX" magic when they have room for it, so they reach the checks after the magic.
    if (round % 4 == 3) {
      bytes.assign(random() % 64, 0);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      if (round % 8 == 3 && bytes.size() >= 3) std::copy_n("KAX", 3, bytes.begin());
    } else {
      // Each mutated round makes 1 to 4 edits, each one a byte replaced, deleted or inserted at a
      // random place.
      const int edits = 1 + static_cast<int>(random() % 4);
      // Deletions can empty the vector, and `random() % 0` would then divide by zero, so the loop
      // stops early.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = random() % bytes.size();
        switch (random() % 3) {
          case 0:
            bytes[at] = static_cast<uint8_t>(random());
            break;
          case 1:
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         static_cast<uint8_t>(random()));
        }
      }
    }
    const GuardedBytes guarded(bytes);
    auto index = parsePayload(guarded.span());
    if (!index.ok()) continue;
    ++accepted;
    // An accepted length must account for every byte except its own 8.
    ASSERT_EQ(index->length + 8, bytes.size());
    for (const auto& entry : index->entries) {
      ASSERT_FALSE(entry.name.empty());
      ASSERT_LE(entry.name.size(), 1023u);
      if (entry.isLink()) continue;
      // The size is checked against `length - contentOffset`, after the offset is known to be
      // within `length`, so the check cannot overflow the way `contentOffset + size` could for
      // sizes near the maximum.
      ASSERT_LE(entry.contentOffset, index->length);
      ASSERT_LE(entry.size, index->length - entry.contentOffset);
    }
  }
  // Changing a content byte keeps a payload valid, so some must pass.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace morvex::pack::test
