/*
 * Hashes bytes fed in any number of pieces into a 32-digit hex id. add carries a partial word
 * between calls in pending_ and pendingBytes_, and mixes each full 8-byte word into two 64-bit
 * lanes. hex finishes a copy with the partial word, tagged with its byte count, and with the total
 * length, so hex can be called at any time and more bytes added afterwards.
 */
#include "pack/build_id.h"

#include <cstring>

namespace morvex::pack {

namespace {

constexpr uint64_t kMultiplier[2] = {0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL};

uint64_t finalMix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

void BuildIdHasher::mixWord(uint64_t word) {
  for (int lane = 0; lane < 2; ++lane) {
    uint64_t x = lanes_[lane] ^ word;
    x *= kMultiplier[lane];
    // Lane 0 is updated first, so lane 1 adds the new value of lane 0, not the value it had before
    // this word.
    lanes_[lane] = (x << 31 | x >> 33) + lanes_[lane ^ 1];
  }
}

void BuildIdHasher::add(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Fills a word that an earlier call left partly done before taking whole words. The shift puts
  // each new byte above the ones already held, so a word is built low byte first.
  while (pendingBytes_ != 0 && i < bytes.size()) {
    pending_ |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i++]))
                << (8 * pendingBytes_);
    if (++pendingBytes_ == 8) {
      mixWord(pending_);
      pending_ = 0;
      pendingBytes_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    mixWord(word);
  }
  // At most 7 bytes are left here, and they wait in pending_ for the next add or for hex.
  for (; i < bytes.size(); ++i) {
    pending_ |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i]))
                << (8 * pendingBytes_++);
  }
}

std::string BuildIdHasher::hex() const {
  BuildIdHasher copy = *this;
  // At most 7 pending bytes fill bits 0 to 55, so the count in the top byte never overlaps them.
  // With 3 pending bytes, 3 << 56 is XORed in, so inputs whose tails differ only by trailing zero
  // bytes still hash differently.
  copy.mixWord(copy.pending_ ^ (static_cast<uint64_t>(copy.pendingBytes_) << 56));
  copy.mixWord(copy.length_);
  // Each output word depends on both lanes, so a change in either lane changes both halves.
  const uint64_t words[2] = {finalMix(copy.lanes_[0] ^ copy.lanes_[1]),
                             finalMix(copy.lanes_[1] + copy.lanes_[0] * 3)};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint64_t word : words) {
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
  }
  return out;
}

}  // namespace morvex::pack
