// The key and signature readers and writers, the keys' sealing and the
// signature block, at library level: what each accepts, what it refuses
// and why, and that what is written reads back.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "pack/sign/keys.h"
#include "pack/sign/minisign_format.h"
#include "pack/sign/signature_block.h"

namespace morvex::pack::sign {
namespace {

using morvex::test::Bytes;
using morvex::test::GuardedBytes;

// Cheap to derive, so that every case can seal and open a key.
constexpr KdfCost kQuickCost{crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE,
                             crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE};

// One set of keys and texts shared by every case through keys(). Members initialise in declaration
// order: secret first, then pub, sealed and clear derived from it. The constructor body runs after
// all of them, so signature is filled last.
struct Keys {
  SecretKey secret = generateSecretKey();
  std::string pub = formatPublicKey(secret.publicKey());
  std::string sealed = formatSecretKey(sealSecretKey(secret, "pass word", kQuickCost).value());
  // With std::nullopt as the password the secret is written unsealed. The OpenSecretKey cases open
  // it with no password.
  std::string clear = formatSecretKey(sealSecretKey(secret, std::nullopt, kQuickCost).value());
  std::string signature;
  Keys() {
    EXPECT_TRUE(cryptoReady());
    const Bytes message = {'a', 'b', 'c'};
    // The signature is over the prehash of "abc", the same message that
    // VerifyOnlyTheSignedHashCommentAndKey checks against. The tab in the trusted comment must
    // survive parsing, and the control-byte case finds this text by "trusted\t".
    signature = formatSignature(signPrehash(secret, prehashOf(message), "trusted\ttext", "note"));
  }
};

// Built on the first call only, so key generation and sealing happen once per test binary. The
// case lambdas call this when a test runs, not when the cases are registered.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The second line of a file, where the base64 is, re-encoded after `edit`
// changed its bytes.
std::string editKeyLine(const std::string& text, size_t line,
                        const std::function<void(std::vector<unsigned char>&)>& edit) {
  // Splits the text at each '\n' and stores each line without its line feed.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Sized to the base64 text's length, which is always enough room, since four characters decode
  // to at most three bytes.
  std::vector<unsigned char> bytes(lines[line].size());
  size_t size = 0;
  // Decodes the standard padded alphabet with no characters ignored. size receives the number of
  // bytes actually decoded.
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), lines[line].data(), lines[line].size(),
                              nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trimmed to the decoded length, so edit sees exactly the encoded bytes and, for example,
  // pop_back drops the last real byte.
  bytes.resize(size);
  edit(bytes);
  std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), 0);
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Assigning through c_str() stops at the NUL, so the line keeps only the base64 characters.
  lines[line] = encoded.c_str();
  std::string out;
  // Every line is rejoined with '\n', so the result ends in a line feed.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

enum class Reader { kPublic, kSecret, kSignature };

// Maps each parser's result to "" on success or to its error reason, so one test body checks all
// three readers alike.
std::string readError(Reader reader, const std::string& text) {
  switch (reader) {
    case Reader::kPublic: {
      auto r = parsePublicKey(text);
      return r ? "" : r.error().reason;
    }
    case Reader::kSecret: {
      auto r = parseSecretKey(text);
      return r ? "" : r.error().reason;
    }
    case Reader::kSignature: {
      auto r = parseSignature(text);
      return r ? "" : r.error().reason;
    }
  }
  // Reached only for a value outside the three enumerators; it also gives the function a return on
  // every path.
  return "?";
}

// A text and the reason it must be refused with; text is a function, so it is built only when its
// case runs.
struct ReadCase {
  const char* label;
  Reader reader;
  std::function<std::string()> text;
  const char* reason;  // "" when the text is accepted
};

// Lets gtest show the case's label instead of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class Readers : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Readers, AcceptOrRefuseWithTheReason) {
  // The expected reason is matched as a substring. "another algorithm" therefore fits any message
  // that contains it, and an empty reason demands acceptance.
  const std::string error = readError(GetParam().reader, GetParam().text());
  if (std::string_view(GetParam().reason).empty()) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  }
}

// Turns every "\n" into "\r\n", so the public key case shows that CRLF line ends are read as well.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Readers,
    ::testing::Values(
        ReadCase{"public_key", Reader::kPublic, [] { return keys().pub; }, ""},
        ReadCase{"public_key_crlf", Reader::kPublic, [] { return crlf(keys().pub); }, ""},
        ReadCase{"public_key_without_final_lf", Reader::kPublic,
                 [] { return keys().pub.substr(0, keys().pub.size() - 1); }, ""},
        ReadCase{"public_key_empty", Reader::kPublic, [] { return std::string(); },
                 "not two lines"},
        ReadCase{"public_key_one_line", Reader::kPublic,
                 [] { return keys().pub.substr(0, keys().pub.find('\n') + 1); }, "not two lines"},
        ReadCase{"public_key_more_after", Reader::kPublic, [] { return keys().pub + "more\n"; },
                 "not two lines"},
        ReadCase{"public_key_no_comment", Reader::kPublic,
                 [] { return "comment: x\n" + keys().pub.substr(keys().pub.find('\n') + 1); },
                 "no untrusted comment"},
        ReadCase{"public_key_bad_base64", Reader::kPublic,
                 [] {
                   // Five characters into the second line, inside the base64; '*' is not in the
                   // base64 alphabet.
                   std::string t = keys().pub;
                   t[t.find('\n') + 5] = '*';
                   return t;
                 },
                 "not a key's base64"},
        ReadCase{"public_key_short", Reader::kPublic,
                 [] { return editKeyLine(keys().pub, 1, [](auto& b) { b.pop_back(); }); },
                 "not a key's base64"},
        ReadCase{"public_key_other_algorithm", Reader::kPublic,
                 [] { return editKeyLine(keys().pub, 1, [](auto& b) { b[1] = 'x'; }); },
                 "another algorithm"},
        ReadCase{"secret_key_sealed", Reader::kSecret, [] { return keys().sealed; }, ""},
        ReadCase{"secret_key_clear", Reader::kSecret, [] { return keys().clear; }, ""},
        ReadCase{"secret_key_given_a_public_key", Reader::kSecret, [] { return keys().pub; },
                 "not a key's base64"},
        ReadCase{"secret_key_other_algorithm", Reader::kSecret,
                 [] { return editKeyLine(keys().sealed, 1, [](auto& b) { b[0] = 'X'; }); },
                 "another algorithm than Ed25519"},
        ReadCase{"secret_key_other_kdf", Reader::kSecret,
                 [] { return editKeyLine(keys().sealed, 1, [](auto& b) { b[3] = 'x'; }); },
                 "another algorithm than scrypt"},
        ReadCase{"secret_key_other_checksum", Reader::kSecret,
                 [] { return editKeyLine(keys().sealed, 1, [](auto& b) { b[5] = '3'; }); },
                 "another algorithm than BLAKE2b"},
        ReadCase{"signature", Reader::kSignature, [] { return keys().signature; }, ""},
        ReadCase{"signature_three_lines", Reader::kSignature,
                 [] {
                   // rfind starts at size - 2 to skip the final line feed and finds the one ending
                   // the third line. E.g. "a\nb\nc\nd\n" (size 8) gives index 5, and substr(0, 6)
                   // keeps "a\nb\nc\n".
                   const std::string& s = keys().signature;
                   return s.substr(0, s.rfind('\n', s.size() - 2) + 1);
                 },
                 "not four lines"},
        ReadCase{"signature_legacy", Reader::kSignature,
                 [] { return editKeyLine(keys().signature, 1, [](auto& b) { b[1] = 'd'; }); },
                 "a legacy signature"},
        ReadCase{"signature_other_algorithm", Reader::kSignature,
                 [] { return editKeyLine(keys().signature, 1, [](auto& b) { b[0] = 'R'; }); },
                 "another algorithm"},
        ReadCase{"signature_no_trusted_comment", Reader::kSignature,
                 [] {
                   // Overwrites the 8 characters "trusted " with the 8 characters "comment:". The
                   // line keeps its length but no longer starts with "trusted comment: ".
                   std::string s = keys().signature;
                   s.replace(s.find("\ntrusted comment: ") + 1, 8, "comment:");
                   return s;
                 },
                 "no trusted comment"},
        ReadCase{"signature_control_byte_in_comment", Reader::kSignature,
                 [] {
                   // The first "trusted\t" is in the comment's text, not its label, which is
                   // followed by a space. +3 puts ESC between "tru" and "sted", and the case
                   // expects that line not to be taken as a trusted comment.
                   std::string s = keys().signature;
                   s.insert(s.find("trusted\t") + 3, 1, '\x1b');
                   return s;
                 },
                 "no trusted comment"},
        ReadCase{"signature_global_line_short", Reader::kSignature,
                 [] { return editKeyLine(keys().signature, 3, [](auto& b) { b.pop_back(); }); },
                 "last line is not a signature's base64"}),
    [](const auto& info) { return std::string(info.param.label); });

// Parsing and formatting again must give the signature text byte for byte. The public key's
// untrusted comment is built from the key id in hex.
TEST(Readers, ReadBackWhatTheyWrite) {
  auto pub = parsePublicKey(keys().pub);
  ASSERT_TRUE(pub) << pub.error().reason;
  EXPECT_EQ(pub->id, keys().secret.id);
  EXPECT_EQ(pub->untrustedComment, "minisign public key " + keyIdHex(keys().secret.id));
  auto signature = parseSignature(keys().signature);
  ASSERT_TRUE(signature) << signature.error().reason;
  EXPECT_EQ(signature->trustedComment, "trusted\ttext");
  EXPECT_EQ(signature->untrustedComment, "note");
  EXPECT_EQ(formatSignature(*signature), keys().signature);
}

TEST(KeyId, IsShownAsALittleEndianNumber) {
  // The first byte, 0x1a, comes out last as "1A" and the last, 0xc6, first: the hex reads the
  // eight bytes as a little-endian number, in upper case.
  EXPECT_EQ(keyIdHex({0x1a, 0x26, 0x78, 0x28, 0x26, 0x36, 0x09, 0xc6}), "C60936262878261A");
}

// ---- Sealing ----------------------------------------------------------------

struct OpenCase {
  const char* label;
  // Built lazily from the shared texts; cases change single fields of the parsed file.
  std::function<SecretKeyFile()> file;
  // std::nullopt stands for no password given.
  std::optional<std::string> password;
  const char* reason;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.label; }

class OpenSecretKey : public ::testing::TestWithParam<OpenCase> {};

// A text that fails to parse records a failure and yields a default SecretKeyFile, so the case
// still runs and fails at opening.
SecretKeyFile parsed(const std::string& text) {
  auto file = parseSecretKey(text);
  EXPECT_TRUE(file);
  return file ? *file : SecretKeyFile{};
}

TEST_P(OpenSecretKey, OpensOnlyTheRightKeyWithTheRightPassword) {
  auto key = openSecretKey(GetParam().file(), GetParam().password);
  if (std::string_view(GetParam().reason).empty()) {
    ASSERT_TRUE(key) << key.error().reason;
    // Success means the opened id and key equal the generated secret's.
    EXPECT_EQ(key->id, keys().secret.id);
    EXPECT_EQ(key->key, keys().secret.key);
  } else {
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().reason.find(GetParam().reason), std::string::npos) << key.error().reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSecretKey,
    ::testing::Values(OpenCase{"sealed", [] { return parsed(keys().sealed); }, "pass word", ""},
                      OpenCase{"clear", [] { return parsed(keys().clear); }, std::nullopt, ""},
                      OpenCase{"clear_with_a_zero_checksum",
                               [] {
                                 SecretKeyFile f = parsed(keys().clear);
                                 // The last kChecksumBytes of sealed are zeroed; the case expects
                                 // a clear key with an all-zero checksum still to open.
                                 std::fill(f.sealed.end() - kChecksumBytes, f.sealed.end(), 0);
                                 return f;
                               },
                               std::nullopt, ""},
                      OpenCase{"wrong_password", [] { return parsed(keys().sealed); }, "pass Word",
                               "wrong password"},
                      OpenCase{"no_password", [] { return parsed(keys().sealed); }, std::nullopt,
                               "no password was given"},
                      OpenCase{"sealed_byte_changed",
                               [] {
                                 SecretKeyFile f = parsed(keys().sealed);
                                 // One flipped bit at byte 20 with the right password is refused;
                                 // the reason also allows for damage.
                                 f.sealed[20] ^= 1;
                                 return f;
                               },
                               "pass word", "wrong password, or a damaged secret key"},
                      OpenCase{"salt_changed",
                               [] {
                                 SecretKeyFile f = parsed(keys().sealed);
                                 // A changed salt derives another key from the same password, so
                                 // it is reported as a wrong password.
                                 f.salt[0] ^= 1;
                                 return f;
                               },
                               "pass word", "wrong password"},
                      OpenCase{"clear_checksum_changed",
                               [] {
                                 SecretKeyFile f = parsed(keys().clear);
                                 // The last byte lies in the checksum, which no longer matches the
                                 // clear key.
                                 f.sealed.back() ^= 1;
                                 return f;
                               },
                               std::nullopt, "checksum doesn't match"},
                      OpenCase{"clear_zero_checksum_and_halves_apart",
                               [] {
                                 SecretKeyFile f = parsed(keys().clear);
                                 std::fill(f.sealed.end() - kChecksumBytes, f.sealed.end(), 0);
                                 // With the checksum zeroed, one bit is flipped 40 bytes into the
                                 // key after its id, and the case expects the halves check to
                                 // refuse it.
                                 f.sealed[kKeyIdBytes + 40] ^= 1;
                                 return f;
                               },
                               std::nullopt, "halves don't belong together"},
                      OpenCase{"memory_beyond_bound",
                               [] {
                                 SecretKeyFile f = parsed(keys().sealed);
                                 // One past the bound is enough to be refused, and the right
                                 // password does not change that.
                                 f.memlimit = kMaxKdfMemlimit + 1;
                                 return f;
                               },
                               "pass word", "more work or memory"},
                      OpenCase{"work_beyond_bound",
                               [] {
                                 SecretKeyFile f = parsed(keys().sealed);
                                 f.opslimit = kMaxKdfOpslimit + 1;
                                 return f;
                               },
                               "pass word", "more work or memory"}),
    [](const auto& info) { return std::string(info.param.label); });

// A password whose key can't be derived leaves no key that says it is
// sealed but holds the secret in the clear.
TEST(SealSecretKey, RefusesWhenThePasswordsKeyCantBeDerived) {
  // 2^52 for both the work and the memory limit; sealing must fail rather than write a key.
  const uint64_t beyondAnyMachine = uint64_t{1} << 52;
  auto sealed = sealSecretKey(keys().secret, "pass word", {beyondAnyMachine, beyondAnyMachine});
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().reason.find("cannot derive a key from the password"), std::string::npos);
}

// ---- Signatures -------------------------------------------------------------

TEST(Signatures, VerifyOnlyTheSignedHashCommentAndKey) {
  const Bytes message = {'a', 'b', 'c'};
  auto signature = parseSignature(keys().signature);
  ASSERT_TRUE(signature);
  const PublicKeyFile pub = keys().secret.publicKey();
  // The signature made in Keys verifies over the same "abc" prehash.
  EXPECT_TRUE(verifyPrehash(pub, *signature, prehashOf(message)));

  const Bytes changed = {'a', 'b', 'd'};
  // A one-byte change in the message changes the prehash, and the refusal names the contents.
  auto bad = verifyPrehash(pub, *signature, prehashOf(changed));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().reason.find("doesn't match the contents"), std::string::npos);

  SignatureFile comment = *signature;
  // Appending to the trusted comment must break verification, with its own reason.
  comment.trustedComment += "x";
  bad = verifyPrehash(pub, comment, prehashOf(message));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().reason.find("trusted comment was changed"), std::string::npos);

  const SecretKey other = generateSecretKey();
  // Another key's id differs from the signature's, and the refusal says so.
  bad = verifyPrehash(other.publicKey(), *signature, prehashOf(message));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().reason.find("not by the key given"), std::string::npos);
  // The same id with another key's bytes: the signature itself fails.
  PublicKeyFile forged = other.publicKey();
  // Copying the id past the id check leaves the signature check itself to refuse.
  forged.id = pub.id;
  EXPECT_FALSE(verifyPrehash(forged, *signature, prehashOf(message)));
}

TEST(Signatures, HashInPiecesIsTheHashOfTheWhole) {
  Bytes bytes(100000);
  // The byte values are i * 7 truncated to 8 bits, so the data is not uniform.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  Prehasher pieces;
  // Pieces of 1, 4095 and 95904 bytes, with boundaries at 1 and 4096, must give the same digest as
  // hashing the whole.
  pieces.add(std::span(bytes).first(1));
  pieces.add(std::span(bytes).subspan(1, 4095));
  pieces.add(std::span(bytes).subspan(4096));
  EXPECT_EQ(pieces.digest(), prehashOf(bytes));
}

// ---- The signature block ----------------------------------------------------

// The smallest ELF file: a header and nothing else, whose extent is its
// 64 bytes.
Bytes bareElf() {
  // A 64-bit little-endian header with zero program and section headers, so nothing reaches past
  // byte 64.
  Bytes elf(64, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  elf[16] = 2;   // ET_EXEC
  elf[18] = 62;  // EM_X86_64
  // e_version, at offset 20 of the ELF64 header.
  elf[20] = 1;
  elf[52] = 64;  // e_ehsize
  return elf;
}

Bytes signedElf(const std::string& text) {
  Bytes file = bareElf();
  // The block goes right after the ELF extent, where locateSignatureBlock looks for it.
  const std::vector<uint8_t> block = encodeSignatureBlock(text);
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

TEST(SignatureBlock, IsFoundAfterTheElfFileAndNotInAnUnsignedOne) {
  const Bytes unsigned_ = bareElf();
  auto none = locateSignatureBlock(GuardedBytes(unsigned_).span());
  ASSERT_TRUE(none) << none.error().reason;
  // An unsigned ELF file is not an error: the whole 64 bytes are signed content and there is no
  // text.
  EXPECT_EQ(none->signedSize, 64u);
  EXPECT_FALSE(none->text);

  const Bytes file = signedElf(keys().signature);
  GuardedBytes guarded(file);
  auto found = locateSignatureBlock(guarded.span());
  ASSERT_TRUE(found) << found.error().reason;
  EXPECT_EQ(found->signedSize, 64u);
  ASSERT_TRUE(found->text);
  EXPECT_EQ(*found->text, keys().signature);

  // A file that is no ELF file has no block, whatever it ends with.
  Bytes payload = file;
  // Breaking the magic makes the whole file count as signed content, block bytes included.
  payload[0] = 'K';
  auto bare = locateSignatureBlock(GuardedBytes(payload).span());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->text);
  EXPECT_EQ(bare->signedSize, payload.size());
}

// Every length between the unsigned file and the whole signed one.
TEST(SignatureBlock, EveryTruncationIsRefused) {
  const Bytes file = signedElf(keys().signature);
  // Starts at 65 because 64 is the valid unsigned file; every shorter signed file must be refused
  // as damaged.
  for (size_t size = 65; size < file.size(); ++size) {
    SCOPED_TRACE(size);
    const Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
    auto located = locateSignatureBlock(GuardedBytes(cut).span());
    ASSERT_FALSE(located);
    EXPECT_TRUE(located.error().reason.starts_with("damaged: ")) << located.error().reason;
  }
}

// Every single changed byte of the block.
TEST(SignatureBlock, EveryChangedByteIsRefused) {
  const Bytes file = signedElf(keys().signature);
  for (size_t at = 64; at < file.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes changed = file;
    // XOR 0x20 flips one bit in each byte of the block in turn, e.g. the case of an ASCII letter,
    // and every result must be refused.
    changed[at] ^= 0x20;
    auto located = locateSignatureBlock(GuardedBytes(changed).span());
    EXPECT_FALSE(located);
  }
}

TEST(SignatureBlock, RefusesWhatIsAppendedOrTooLong) {
  Bytes appended = bareElf();
  // One stray byte after the ELF extent is refused, and the message counts it.
  appended.push_back('x');
  auto located = locateSignatureBlock(GuardedBytes(appended).span());
  ASSERT_FALSE(located);
  EXPECT_NE(located.error().reason.find("1 byte after the end of the one file"), std::string::npos)
      << located.error().reason;

  Bytes twice = signedElf(keys().signature);
  const std::vector<uint8_t> block = encodeSignatureBlock(keys().signature);
  // A second block after the first is refused too.
  twice.insert(twice.end(), block.begin(), block.end());
  EXPECT_FALSE(locateSignatureBlock(GuardedBytes(twice).span()));

  // One byte over kMaxSignatureTextBytes; encoding still writes it, and locating refuses it.
  const Bytes huge = signedElf(std::string(kMaxSignatureTextBytes + 1, 'x'));
  located = locateSignatureBlock(GuardedBytes(huge).span());
  ASSERT_FALSE(located);
  EXPECT_NE(located.error().reason.find("cut short or changed"), std::string::npos);
}

TEST(ElfExtent, ReachesTheFarthestTableSegmentOrSection) {
  Bytes elf = bareElf();
  elf.resize(0x200, 0);
  // One program header at 64 whose segment ends at 0x180, and a section
  // table of one entry at 0x100 whose section ends at 0x1f0.
  const auto put = [&](size_t at, uint64_t value, size_t width) {
    // Writes the value least-significant byte first, matching the little-endian class set in
    // bareElf.
    for (size_t i = 0; i < width; ++i) elf[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(32, 64, 8);             // e_phoff
  put(40, 0x100, 8);          // e_shoff
  put(54, 56, 2);             // e_phentsize
  put(56, 1, 2);              // e_phnum
  put(58, 64, 2);             // e_shentsize
  put(60, 1, 2);              // e_shnum
  // Segment 0x80 + 0x100 ends at 0x180; the section table ends at 0x100 + 64 = 0x140, and the
  // section at 0x1e0 + 0x10 = 0x1f0.
  put(64 + 8, 0x80, 8);       // p_offset
  put(64 + 32, 0x100, 8);     // p_filesz
  put(0x100 + 4, 1, 4);       // sh_type PROGBITS
  put(0x100 + 24, 0x1e0, 8);  // sh_offset
  put(0x100 + 32, 0x10, 8);   // sh_size
  // The extent is the farthest end: max(0x180, 0x140, 0x1f0) = 0x1f0.
  EXPECT_EQ(elfExtent(elf), 0x1f0u);
  put(0x100 + 4, 8, 4);  // SHT_NOBITS takes no room in the file
  // Without the section's bytes the farthest end is the segment's, 0x180.
  EXPECT_EQ(elfExtent(elf), 0x180u);
  // 0xffff entries of 56 bytes from offset 64 end far beyond the 0x200-byte file, so no extent is
  // given.
  put(56, 0xffff, 2);  // a program header table beyond the file
  EXPECT_EQ(elfExtent(elf), std::nullopt);
}

}  // namespace
}  // namespace morvex::pack::sign
