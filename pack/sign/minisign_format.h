// The key and signature files of minisign, read and written: a public key,
// a secret key (encrypted or not) and a signature, each a few lines of
// text around base64. Only the layout is here; what the bytes mean to
// Ed25519, BLAKE2b and scrypt is in keys.h. Errors carry no subject.
//
//   public key     untrusted comment: minisign public key <ID>
//                  base64("Ed" || key id[8] || Ed25519 public key[32])
//   secret key     untrusted comment: <text>
//                  base64("Ed" || KDF "Sc" or 00 00 || checksum "B2" || salt[32] ||
//                         opslimit[8] || memlimit[8] || sealed[104])
//                  with sealed = key id[8] || Ed25519 secret key[64] || checksum[32],
//                  XORed with the scrypt stream when the KDF is "Sc"
//   signature      untrusted comment: <text>
//                  base64("ED" || key id[8] || Ed25519 signature[64])
//                  trusted comment: <text>
//                  base64(global signature[64])
//
// Numbers are little-endian. Lines end with LF (a CR before it is
// tolerated); each file ends after its last line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pack/io/result.h"

namespace morvex::pack::sign {

inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kChecksumBytes = 32;
inline constexpr size_t kSaltBytes = 32;
inline constexpr size_t kSealedBytes = kKeyIdBytes + kSecretKeyBytes + kChecksumBytes;

// Longest comment line read, its prefix excluded; the tool's own limits
// are below these.
inline constexpr size_t kMaxUntrustedCommentBytes = 1024;
inline constexpr size_t kMaxTrustedCommentBytes = 8192;

using KeyId = std::array<uint8_t, kKeyIdBytes>;

// The key id as minisign prints it: the eight bytes as a little-endian
// number, 16 upper-case hex digits.
std::string keyIdHex(const KeyId& id);

struct PublicKeyFile {
  KeyId id{};
  std::array<uint8_t, kPublicKeyBytes> key{};
  std::string untrustedComment;
};

struct SecretKeyFile {
  bool encrypted = false;  // KDF "Sc"; otherwise 00 00 and `sealed` in the clear
  std::array<uint8_t, kSaltBytes> salt{};
  uint64_t opslimit = 0;
  uint64_t memlimit = 0;
  std::array<uint8_t, kSealedBytes> sealed{};
  std::string untrustedComment;
};

struct SignatureFile {
  KeyId id{};
  std::array<uint8_t, kSignatureBytes> signature{};  // over BLAKE2b-512 of the file
  std::string untrustedComment;
  std::string trustedComment;
  std::array<uint8_t, kSignatureBytes> globalSignature{};  // over signature || trusted comment
};

Expected<PublicKeyFile> parsePublicKey(std::string_view text);
std::string formatPublicKey(const PublicKeyFile& key);

Expected<SecretKeyFile> parseSecretKey(std::string_view text);
std::string formatSecretKey(const SecretKeyFile& key);

// Only prehashed signatures ("ED"); a legacy one ("Ed", over the file's
// bytes themselves) is refused as such.
Expected<SignatureFile> parseSignature(std::string_view text);
// Comments must be one line each (no CR or LF); the caller sees to that.
std::string formatSignature(const SignatureFile& signature);

}  // namespace morvex::pack::sign
