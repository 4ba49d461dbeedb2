// The signature a one file carries: a block after everything its ELF
// headers describe, so that the launcher, which reads only what its
// segments map, and every reader of the one file's sections see the same
// bytes signed or not, and an unsigned one file is exactly as it was.
//
// The signed part is the file up to the block: from the first byte to the
// last one the ELF header, the program and section header tables, the
// segments and the sections reach. The block fills the rest:
//
//   T bytes   the signature, as a minisign signature file (its four lines)
//   4 bytes   T, little-endian, at most kMaxSignatureTextBytes
//   4 bytes   FNV-1a (32-bit) of the T bytes and the 4 bytes of T
//   8 bytes   magic "MVXSIGN" and version 1
//
// Errors carry no subject.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pack/io/result.h"

namespace morvex::pack::sign {

inline constexpr size_t kSignatureFooterBytes = 16;
inline constexpr size_t kMaxSignatureTextBytes = 16384;
inline constexpr uint8_t kSignatureBlockMagic[8] = {'M', 'V', 'X', 'S', 'I', 'G', 'N', 1};

struct LocatedSignature {
  // What the signature is over: the whole file when it has no block.
  uint64_t signedSize = 0;
  // The signature file's text inside the block, if there is one.
  std::optional<std::string_view> text;
};

// The end of what an ELF file's headers describe, or nothing when the
// headers can't be read (the file's other checks say why).
std::optional<uint64_t> elfExtent(std::span<const uint8_t> bytes);

// Where a file's signature block is. A file that is no ELF file has none.
// Bytes after the ELF file's extent that are no whole, intact block are
// refused: a block cut short or changed, or something appended.
Expected<LocatedSignature> locateSignatureBlock(std::span<const uint8_t> bytes);

// The block for a signature file's text (at most kMaxSignatureTextBytes).
std::vector<uint8_t> encodeSignatureBlock(std::string_view text);

}  // namespace morvex::pack::sign
