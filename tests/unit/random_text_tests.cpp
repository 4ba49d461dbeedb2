// The RANDOM token's bytes and their text. The fallback generator is what
// names run directories when /dev/urandom can't be read, so its output for
// a given seed is pinned by known vectors, computed apart from this code
// from the xorshift (13, 17, 5) that template.h describes.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "paths/template.h"

namespace {

using Bytes = std::array<uint8_t, kRandomByteCount>;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const Bytes& bytes) {
  char text[kRandomTextSize + 4];
  memset(text, 'Z', sizeof text);
  encodeRandomText(bytes.data(), text);
  EXPECT_EQ(text[kRandomTextSize - 1], '\0');
  // Nothing past the 12 bytes the text may use.
  for (size_t i = kRandomTextSize; i < sizeof text; ++i) EXPECT_EQ(text[i], 'Z') << i;
  return std::string(text);
}

// Decodes independently of the encoder: 66 bits from 11 characters, of which
// the first 64 are the bytes.
Bytes decode(const std::string& text) {
  Bytes bytes{};
  uint32_t accumulator = 0;
  int bits = 0;
  size_t out = 0;
  for (char c : text) {
    accumulator = (accumulator << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8 && out < bytes.size()) {
      bits -= 8;
      bytes[out++] = static_cast<uint8_t>(accumulator >> bits);
    }
    accumulator &= (1u << bits) - 1;
  }
  return bytes;
}

struct KnownVector {
  uint32_t seed;
  Bytes bytes;
  const char* text;
};

void PrintTo(const KnownVector& c, std::ostream* os) { *os << "seed " << c.seed; }

class FallbackVectorTest : public ::testing::TestWithParam<KnownVector> {};

TEST_P(FallbackVectorTest, BytesForSeed) {
  Bytes bytes{};
  fallbackRandomBytes(GetParam().seed, bytes.data());
  EXPECT_EQ(bytes, GetParam().bytes);
}

TEST_P(FallbackVectorTest, TextForBytes) { EXPECT_EQ(encode(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    RandomText, FallbackVectorTest,
    ::testing::Values(
        KnownVector{1, {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}, "IQHFT9HQGrI"},
        KnownVector{0x80000000u, {0x00, 0x84, 0x48, 0x94, 0x41, 0x9E, 0x20, 0xC2}, "AIRIlEGeIMI"},
        KnownVector{0xDEADBEEFu, {0xB7, 0x42, 0x58, 0x3B, 0x48, 0x1B, 0x5C, 0xB3}, "t0JYO0gbXLM"},
        KnownVector{0xFFFFFFFFu, {0x1F, 0xFF, 0x43, 0xDA, 0x91, 0xEC, 0xB0, 0xFB}, "H_9D2pHssPs"}));

class EncodingPropertyTest : public ::testing::TestWithParam<Bytes> {};

TEST_P(EncodingPropertyTest, ElevenAlphabetCharactersThatDecodeBack) {
  std::string text = encode(GetParam());
  ASSERT_EQ(text.size(), kRandomTextSize - 1);
  for (char c : text) EXPECT_NE(kAlphabet.find(c), std::string::npos) << c;
  // The last character carries 4 bits: its low 2 bits are padding.
  EXPECT_EQ(kAlphabet.find(text.back()) % 4, 0u) << text;
  EXPECT_EQ(decode(text), GetParam());
}

std::vector<Bytes> encodingInputs() {
  std::vector<Bytes> inputs = {
      Bytes{},
      Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      // Each byte alone: a byte read into the wrong group or bit place shows.
      Bytes{0x80, 0, 0, 0, 0, 0, 0, 0},
      Bytes{0, 0, 0, 0, 0, 0, 0, 0x01},
      Bytes{0, 0, 0, 0, 0, 0, 0x01, 0},
      Bytes{0, 0, 0xFC, 0, 0, 0x03, 0, 0},
  };
  std::mt19937 generator(8);
  for (int i = 0; i < 200; ++i) {
    Bytes bytes;
    for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
    inputs.push_back(bytes);
  }
  return inputs;
}

INSTANTIATE_TEST_SUITE_P(RandomText, EncodingPropertyTest, ::testing::ValuesIn(encodingInputs()));

}  // namespace
