// The build id a one file carries, in its build id note and its record. A
// SHA-1 over the whole output would cost more than everything else a build
// of a 100 MB tree does, so the packer computes a cheaper one over the file
// it wrote: the same inputs give the same id, any change a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvex::pack {

// A 128-bit hash, fed in pieces; not for security, only to tell builds apart.
class BuildIdHasher {
 public:
  void add(std::string_view bytes);
  // 32 hex digits.
  std::string hex() const;

 private:
  void mixWord(uint64_t word);
  uint64_t lanes_[2] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL};
  uint64_t pending_ = 0;
  unsigned pendingBytes_ = 0;
  uint64_t length_ = 0;
};

}  // namespace morvex::pack
