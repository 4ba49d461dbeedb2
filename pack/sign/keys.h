// Ed25519 keys and signatures in minisign's formats, made and checked with
// libsodium: a new key pair, a secret key sealed and opened with a
// password (scrypt), the BLAKE2b-512 hash a signature is over, signing and
// verifying. Errors carry no subject.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pack/io/result.h"
#include "pack/sign/minisign_format.h"

namespace morvex::pack::sign {

// A secret key in the clear; its bytes are wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;

  KeyId id{};
  std::array<uint8_t, kSecretKeyBytes> key{};  // seed || public key, as libsodium has it

  PublicKeyFile publicKey() const;
};

// What deriving a password's key costs: minisign's own keys use the
// "sensitive" limits (a GiB of memory, seconds of work).
struct KdfCost {
  uint64_t opslimit;
  uint64_t memlimit;
};
KdfCost sensitiveKdfCost();

// The most a secret key file may ask for, so that a crafted one can't make
// the packer allocate or work without bound.
inline constexpr uint64_t kMaxKdfOpslimit = uint64_t{1} << 30;
inline constexpr uint64_t kMaxKdfMemlimit = uint64_t{1} << 32;

// libsodium ready for use (each call below makes it so); false if it can't
// be (no source of randomness), which only making a key needs.
bool cryptoReady();

SecretKey generateSecretKey();

// Sealed with `password` (scrypt at `cost`), or in the clear without one;
// an error when the password's key can't be derived.
Expected<SecretKeyFile> sealSecretKey(const SecretKey& key,
                                      std::optional<std::string_view> password, KdfCost cost);

// Refuses a wrong password or a damaged key alike: the checksum tells
// only that the two don't agree.
Expected<SecretKey> openSecretKey(const SecretKeyFile& file,
                                  std::optional<std::string_view> password);

using Prehash = std::array<uint8_t, 64>;

// BLAKE2b-512, fed in pieces.
class Prehasher {
 public:
  Prehasher();
  void add(std::span<const uint8_t> bytes);
  Prehash digest();

 private:
  crypto_generichash_blake2b_state state_;
};

// The hash of all of `bytes`.
Prehash prehashOf(std::span<const uint8_t> bytes);

// A signature over `hash`, its trusted comment signed with it.
SignatureFile signPrehash(const SecretKey& key, const Prehash& hash,
                          const std::string& trustedComment, const std::string& untrustedComment);

// Whether `signature` is `key`'s over `hash`, trusted comment included.
Status verifyPrehash(const PublicKeyFile& key, const SignatureFile& signature, const Prehash& hash);

}  // namespace morvex::pack::sign
