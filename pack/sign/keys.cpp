/*
 * Builds minisign keys and signatures with libsodium and checks them. sealSecretKey packs the key
 * id, secret key and checksum into the 104-byte sealed area, and XORs that area with an scrypt
 * stream when a password is given. openSecretKey reverses this, then checks the checksum and that
 * the key's two halves agree. signPrehash signs a Prehasher digest and then signs that signature
 * plus the trusted comment; verifyPrehash checks the id, then both signatures, in that order.
 */
#include "pack/sign/keys.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace morvex::pack::sign {

namespace {

// minisign_format.cpp writes the same two bytes as a key's algorithm. The checksum hashes them
// first, so changing this copy makes every existing sealed key fail its checksum.
constexpr uint8_t kSignatureAlgorithm[2] = {'E', 'd'};

// The checksum a sealed key carries: BLAKE2b-256 of the algorithm, the
// key id and the secret key.
std::array<uint8_t, kChecksumBytes> checksumOf(const SecretKey& key) {
  std::array<uint8_t, kChecksumBytes> sum{};
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, sum.size());
  crypto_generichash_blake2b_update(&state, kSignatureAlgorithm, sizeof kSignatureAlgorithm);
  crypto_generichash_blake2b_update(&state, key.id.data(), key.id.size());
  crypto_generichash_blake2b_update(&state, key.key.data(), key.key.size());
  crypto_generichash_blake2b_final(&state, sum.data(), sum.size());
  // The state has absorbed the secret key's bytes, so it is wiped before returning.
  sodium_memzero(&state, sizeof state);
  return sum;
}

// XORs `sealed` with the scrypt stream of `password`; false when libsodium
// can't derive it (out of memory, limits it refuses).
bool applyKeyStream(std::array<uint8_t, kSealedBytes>& sealed, std::string_view password,
                    const std::array<uint8_t, kSaltBytes>& salt, uint64_t opslimit,
                    uint64_t memlimit) {
  // The stream is one byte per sealed byte (104), derived fresh from the password, salt and
  // limits. Applying it twice restores the input, which is how sealing and opening share this
  // function.
  std::array<uint8_t, kSealedBytes> stream{};
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                         password.size(), salt.data(), opslimit,
                                         static_cast<size_t>(memlimit)) != 0) {
    return false;
  }
  for (size_t i = 0; i < sealed.size(); ++i) sealed[i] ^= stream[i];
  // The stream alone would decrypt the key, so it is wiped like the key itself.
  sodium_memzero(stream.data(), stream.size());
  return true;
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

PublicKeyFile SecretKey::publicKey() const {
  PublicKeyFile pub;
  pub.id = id;
  // Takes the public half stored in the secret key's last 32 bytes rather than recomputing it.
  crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.data());
  pub.untrustedComment = "minisign public key " + keyIdHex(id);
  return pub;
}

KdfCost sensitiveKdfCost() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

bool cryptoReady() { return sodium_init() >= 0; }

// The public half is dropped because crypto_sign_keypair also writes it into the secret key's last
// 32 bytes. The 8-byte id is random, not derived from the key. Unlike the other functions here,
// this one doesn't call cryptoReady itself.
SecretKey generateSecretKey() {
  SecretKey key;
  std::array<uint8_t, kPublicKeyBytes> pub{};
  crypto_sign_keypair(pub.data(), key.key.data());
  randombytes_buf(key.id.data(), key.id.size());
  return key;
}

Expected<SecretKeyFile> sealSecretKey(const SecretKey& key,
                                      std::optional<std::string_view> password, KdfCost cost) {
  (void)cryptoReady();
  SecretKeyFile file;
  file.encrypted = password.has_value();
  // Sealed layout: id at 0..7, secret key at 8..71, checksum at 72..103. All three are filled in
  // the clear before any encryption.
  std::memcpy(file.sealed.data(), key.id.data(), kKeyIdBytes);
  std::memcpy(file.sealed.data() + kKeyIdBytes, key.key.data(), kSecretKeyBytes);
  const auto sum = checksumOf(key);
  std::memcpy(file.sealed.data() + kKeyIdBytes + kSecretKeyBytes, sum.data(), sum.size());
  if (password) {
    file.opslimit = cost.opslimit;
    file.memlimit = cost.memlimit;
    // A fresh salt on each seal, so sealing one key twice with the same password gives different
    // streams.
    randombytes_buf(file.salt.data(), file.salt.size());
    // Without the stream the key would be written in the clear under a
    // header that says it is sealed.
    if (!applyKeyStream(file.sealed, *password, file.salt, file.opslimit, file.memlimit)) {
      // The sealed buffer still holds the key in the clear here, so it is wiped before the file is
      // dropped.
      sodium_memzero(file.sealed.data(), file.sealed.size());
      return makeError("",
                       "cannot derive a key from the password (out of memory?); nothing was "
                       "written");
    }
    file.untrustedComment = "minisign encrypted secret key";
  } else {
    file.untrustedComment = "minisign secret key, not encrypted";
  }
  return file;
}

Expected<SecretKey> openSecretKey(const SecretKeyFile& file,
                                  std::optional<std::string_view> password) {
  (void)cryptoReady();
  // Works on a copy so the file is left untouched; the copy is wiped once the key and stored
  // checksum have been read.
  std::array<uint8_t, kSealedBytes> sealed = file.sealed;
  if (file.encrypted) {
    if (!password) return makeError("", "the secret key is encrypted and no password was given");
    // The limits come from the file, so they are bounded before scrypt runs. For example, a
    // memlimit of 2^33 is refused here rather than allocated.
    if (file.opslimit > kMaxKdfOpslimit || file.memlimit > kMaxKdfMemlimit) {
      return makeError("",
                       "damaged secret key: it asks for more work or memory than any key "
                       "needs to derive its password");
    }
    if (!applyKeyStream(sealed, *password, file.salt, file.opslimit, file.memlimit)) {
      return makeError("",
                       "cannot derive the key of the password (out of memory, or limits "
                       "scrypt refuses)");
    }
  }
  SecretKey key;
  std::memcpy(key.id.data(), sealed.data(), kKeyIdBytes);
  std::memcpy(key.key.data(), sealed.data() + kKeyIdBytes, kSecretKeyBytes);
  const uint8_t* stored = sealed.data() + kKeyIdBytes + kSecretKeyBytes;
  const auto sum = checksumOf(key);
  const bool sumMatches = sodium_memcmp(stored, sum.data(), sum.size()) == 0;
  // minisign writes an unencrypted key with a checksum of zeros; its
  // secret key's second half, the public key, must then still be the one
  // its first half, the seed, gives.
  const bool zeroSum = !file.encrypted && sodium_is_zero(stored, kChecksumBytes) == 1;
  sodium_memzero(sealed.data(), sealed.size());
  // With a password, a wrong one only shows up as a checksum mismatch, so the message can't tell
  // it apart from damage.
  if (!sumMatches && !zeroSum) {
    return makeError("", file.encrypted ? "wrong password, or a damaged secret key"
                                        : "damaged secret key: its checksum doesn't match");
  }
  std::array<uint8_t, kPublicKeyBytes> derived{};
  std::array<uint8_t, kSecretKeyBytes> again{};
  // Rebuilds the pair from the seed, the key's first 32 bytes, and compares only the public half
  // with the stored one at key+32. This is the only integrity check left for a zero-checksum key.
  crypto_sign_seed_keypair(derived.data(), again.data(), key.key.data());
  sodium_memzero(again.data(), again.size());
  if (std::memcmp(derived.data(), key.key.data() + 32, derived.size()) != 0) {
    return makeError("", "damaged secret key: its two halves don't belong together");
  }
  return key;
}

Prehasher::Prehasher() {
  (void)cryptoReady();
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void Prehasher::add(std::span<const uint8_t> bytes) {
  crypto_generichash_blake2b_update(&state_, bytes.data(), bytes.size());
}

// Finalizes the state, so it is called once, after the last add.
Prehash Prehasher::digest() {
  Prehash hash{};
  crypto_generichash_blake2b_final(&state_, hash.data(), hash.size());
  return hash;
}

Prehash prehashOf(std::span<const uint8_t> bytes) {
  Prehasher hasher;
  hasher.add(bytes);
  return hasher.digest();
}

SignatureFile signPrehash(const SecretKey& key, const Prehash& hash,
                          const std::string& trustedComment, const std::string& untrustedComment) {
  (void)cryptoReady();
  SignatureFile signature;
  signature.id = key.id;
  signature.untrustedComment = untrustedComment;
  signature.trustedComment = trustedComment;
  // The first signature is over the 64-byte hash, never the content itself, matching the prehashed
  // "ED" format.
  crypto_sign_ed25519_detached(signature.signature.data(), nullptr, hash.data(), hash.size(),
                               key.key.data());
  // The global signature covers the 64 signature bytes directly followed by the trusted comment,
  // so an edited comment, or one moved onto another signature, fails verification.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), trustedComment.begin(), trustedComment.end());
  crypto_sign_ed25519_detached(signature.globalSignature.data(), nullptr, global.data(),
                               global.size(), key.key.data());
  return signature;
}

Status verifyPrehash(const PublicKeyFile& key, const SignatureFile& signature,
                     const Prehash& hash) {
  (void)cryptoReady();
  // Ids are compared first, so a signature from another key gets an error naming both ids instead
  // of a bare mismatch.
  if (signature.id != key.id) {
    return makeError("", "signed by key " + keyIdHex(signature.id) + ", not by the key given (" +
                             keyIdHex(key.id) + ")");
  }
  if (crypto_sign_ed25519_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data()) != 0) {
    return makeError("",
                     "the signature doesn't match the contents: changed after signing, or "
                     "a forged signature");
  }
  // Rebuilt byte for byte as signPrehash builds it.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_ed25519_verify_detached(signature.globalSignature.data(), global.data(),
                                          global.size(), key.key.data()) != 0) {
    return makeError("", "the signature's trusted comment was changed after signing");
  }
  return success();
}

}  // namespace morvex::pack::sign
