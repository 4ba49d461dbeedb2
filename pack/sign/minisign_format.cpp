/*
 * Reads and writes minisign's public key, secret key and signature files. Each parser splits the
 * text with linesOf and validates comment lines with commentOf. It then decodes each base64 line
 * to an exact byte count with decodeBase64 and checks the two-byte algorithm tags before copying
 * fields out at fixed offsets. Each formatter appends the same fields in the same order and
 * base64-encodes them, so a parser reads back what its formatter wrote as long as the comments
 * obey commentOf's rules.
 */
#include "pack/sign/minisign_format.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "payload/little_endian.h"

namespace morvex::pack::sign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr uint8_t kSignatureAlgorithm[2] = {'E', 'd'};
// "ED" marks a signature over the BLAKE2b-512 hash and "Ed" one over the content; only letter case
// tells them apart.
constexpr uint8_t kPrehashedAlgorithm[2] = {'E', 'D'};
constexpr uint8_t kScryptAlgorithm[2] = {'S', 'c'};
constexpr uint8_t kNoKdf[2] = {0, 0};
constexpr uint8_t kBlake2bAlgorithm[2] = {'B', '2'};

constexpr size_t kPublicKeyFileBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
constexpr size_t kSecretKeyFileBytes = 6 + kSaltBytes + 8 + 8 + kSealedBytes;
constexpr size_t kSignatureLineBytes = 2 + kKeyIdBytes + kSignatureBytes;

// The lines of a file: `count` of them, each ended by LF (the last may
// lack it), a CR before the LF dropped; nothing but line ends after them.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  // Example: a\r\nb\n\n with count 2 gives "a" and "b" and leaves "\n", which passes the final
  // check. Text that runs out before count lines is refused.
  while (lines.size() < count) {
    if (text.empty()) return std::nullopt;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When no LF remains the rest becomes empty, which is what lets the last line lack one.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // Anything other than CR or LF after the expected lines means extra content, so the file is
  // refused.
  if (text.find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
  return lines;
}

// The text after `prefix`, if the line starts with it and the rest is at
// most `limit` bytes with no control character but tab.
std::optional<std::string> commentOf(std::string_view line, std::string_view prefix, size_t limit) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  // The limit counts bytes after the prefix, not characters.
  if (line.size() > limit) return std::nullopt;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects C0 controls other than tab, and DEL. Bytes 0x80 and up pass, so UTF-8 comments are
    // kept as written.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return std::nullopt;
  }
  return std::string(line);
}

// Exactly `size` bytes from the base64 of `line` (the standard alphabet,
// padded), or nothing.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view line, size_t size) {
  // Four characters for every three bytes, rounded up: anything longer
  // can't decode to `size` bytes.
  if (line.size() != (size + 2) / 3 * 4) return std::nullopt;
  // For size 42 the line must be exactly 56 characters. Fifty-six characters ending in "==" decode
  // to only 40 bytes, which the decoded != size test below refuses.
  std::vector<uint8_t> bytes(size + 3);
  size_t decoded = 0;
  const char* end = nullptr;
  // end must reach the line's end, so characters the decoder stops at are refused as well.
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &decoded,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line.data() + line.size() || decoded != size) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

std::string encodeBase64(const uint8_t* bytes, size_t size) {
  // ENCODED_LEN counts a terminating NUL; strlen trims the string back to the base64 characters
  // alone.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Callers only pass offsets inside a buffer that decodeBase64 sized exactly, so both reads stay in
// bounds.
bool startsWith(const std::vector<uint8_t>& bytes, size_t at, const uint8_t (&tag)[2]) {
  return bytes[at] == tag[0] && bytes[at + 1] == tag[1];
}

template <size_t N>
void copyOut(std::array<uint8_t, N>& to, const std::vector<uint8_t>& from, size_t at) {
  std::memcpy(to.data(), from.data() + at, N);
}

void append(std::vector<uint8_t>& to, const uint8_t* bytes, size_t size) {
  to.insert(to.end(), bytes, bytes + size);
}

}  // namespace

std::string keyIdHex(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, high nibble first. For example, bytes 01 02 03 04 05 06
  // 07 08 print as 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xf];
  }
  return out;
}

Expected<PublicKeyFile> parsePublicKey(std::string_view text) {
  const auto lines = linesOf(text, 2);
  if (!lines) return makeError("", "damaged public key: not two lines");
  auto comment = commentOf((*lines)[0], kUntrustedPrefix, kMaxUntrustedCommentBytes);
  if (!comment) return makeError("", "damaged public key: no untrusted comment line");
  const auto bytes = decodeBase64((*lines)[1], kPublicKeyFileBytes);
  if (!bytes) return makeError("", "damaged public key: its key line is not a key's base64");
  if (!startsWith(*bytes, 0, kSignatureAlgorithm)) {
    return makeError("", "a public key for another algorithm than Ed25519");
  }
  PublicKeyFile key;
  copyOut(key.id, *bytes, 2);
  copyOut(key.key, *bytes, 2 + kKeyIdBytes);
  key.untrustedComment = std::move(*comment);
  return key;
}

std::string formatPublicKey(const PublicKeyFile& key) {
  std::vector<uint8_t> bytes;
  append(bytes, kSignatureAlgorithm, 2);
  append(bytes, key.id.data(), key.id.size());
  append(bytes, key.key.data(), key.key.size());
  return std::string(kUntrustedPrefix) + key.untrustedComment + "\n" +
         encodeBase64(bytes.data(), bytes.size()) + "\n";
}

Expected<SecretKeyFile> parseSecretKey(std::string_view text) {
  const auto lines = linesOf(text, 2);
  if (!lines) return makeError("", "damaged secret key: not two lines");
  auto comment = commentOf((*lines)[0], kUntrustedPrefix, kMaxUntrustedCommentBytes);
  if (!comment) return makeError("", "damaged secret key: no untrusted comment line");
  const auto bytes = decodeBase64((*lines)[1], kSecretKeyFileBytes);
  if (!bytes) return makeError("", "damaged secret key: its key line is not a key's base64");
  if (!startsWith(*bytes, 0, kSignatureAlgorithm)) {
    return makeError("", "a secret key for another algorithm than Ed25519");
  }
  SecretKeyFile key;
  // Only "Sc" or two zero bytes are accepted as the KDF tag, and the checksum tag must be "B2"
  // either way.
  if (startsWith(*bytes, 2, kScryptAlgorithm)) {
    key.encrypted = true;
  } else if (!startsWith(*bytes, 2, kNoKdf)) {
    return makeError("", "a secret key encrypted by another algorithm than scrypt");
  }
  if (!startsWith(*bytes, 4, kBlake2bAlgorithm)) {
    return makeError("", "a secret key checked by another algorithm than BLAKE2b");
  }
  copyOut(key.salt, *bytes, 6);
  // Offsets: salt at 6, opslimit at 38, memlimit at 46, sealed at 54. The limits are stored as
  // read; openSecretKey is what bounds them.
  key.opslimit = readLittleEndian64(bytes->data() + 6 + kSaltBytes);
  key.memlimit = readLittleEndian64(bytes->data() + 6 + kSaltBytes + 8);
  copyOut(key.sealed, *bytes, 6 + kSaltBytes + 16);
  key.untrustedComment = std::move(*comment);
  return key;
}

std::string formatSecretKey(const SecretKeyFile& key) {
  std::vector<uint8_t> bytes;
  append(bytes, kSignatureAlgorithm, 2);
  // An unencrypted key still writes its salt and limit fields. sealSecretKey leaves them as zeros
  // when there is no password.
  append(bytes, key.encrypted ? kScryptAlgorithm : kNoKdf, 2);
  append(bytes, kBlake2bAlgorithm, 2);
  append(bytes, key.salt.data(), key.salt.size());
  uint8_t limits[16];
  writeLittleEndian(limits, key.opslimit, 8);
  writeLittleEndian(limits + 8, key.memlimit, 8);
  append(bytes, limits, sizeof limits);
  append(bytes, key.sealed.data(), key.sealed.size());
  std::string text = std::string(kUntrustedPrefix) + key.untrustedComment + "\n" +
                     encodeBase64(bytes.data(), bytes.size()) + "\n";
  // The buffer holds the sealed key, in the clear for an unencrypted one, so it is wiped. The
  // returned text still carries the key in base64.
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

Expected<SignatureFile> parseSignature(std::string_view text) {
  const auto lines = linesOf(text, 4);
  if (!lines) return makeError("", "damaged signature: not four lines");
  auto untrusted = commentOf((*lines)[0], kUntrustedPrefix, kMaxUntrustedCommentBytes);
  if (!untrusted) return makeError("", "damaged signature: no untrusted comment line");
  const auto bytes = decodeBase64((*lines)[1], kSignatureLineBytes);
  if (!bytes)
    return makeError("", "damaged signature: its signature line is not a signature's base64");
  // The legacy tag is tested first so that such a file gets its own message rather than "another
  // algorithm".
  if (startsWith(*bytes, 0, kSignatureAlgorithm)) {
    return makeError("",
                     "a legacy signature, over the file itself rather than its BLAKE2b "
                     "hash; sign it again with a current minisign or morvex-pack");
  }
  if (!startsWith(*bytes, 0, kPrehashedAlgorithm)) {
    return makeError("", "a signature of another algorithm than Ed25519 over BLAKE2b-512");
  }
  auto trusted = commentOf((*lines)[2], kTrustedPrefix, kMaxTrustedCommentBytes);
  if (!trusted) return makeError("", "damaged signature: no trusted comment line");
  // The last line is bare base64 of the 64-byte global signature, with no tag or id.
  const auto global = decodeBase64((*lines)[3], kSignatureBytes);
  if (!global) return makeError("", "damaged signature: its last line is not a signature's base64");
  SignatureFile signature;
  copyOut(signature.id, *bytes, 2);
  copyOut(signature.signature, *bytes, 2 + kKeyIdBytes);
  signature.untrustedComment = std::move(*untrusted);
  signature.trustedComment = std::move(*trusted);
  copyOut(signature.globalSignature, *global, 0);
  return signature;
}

std::string formatSignature(const SignatureFile& signature) {
  std::vector<uint8_t> bytes;
  append(bytes, kPrehashedAlgorithm, 2);
  append(bytes, signature.id.data(), signature.id.size());
  append(bytes, signature.signature.data(), signature.signature.size());
  // Lines are emitted in the order parseSignature reads them: untrusted comment, tagged signature,
  // trusted comment, global signature.
  return std::string(kUntrustedPrefix) + signature.untrustedComment + "\n" +
         encodeBase64(bytes.data(), bytes.size()) + "\n" + std::string(kTrustedPrefix) +
         signature.trustedComment + "\n" +
         encodeBase64(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
}

}  // namespace morvex::pack::sign
