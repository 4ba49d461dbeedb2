/*
 * Carries out key generation, signing and the signature part of verification, built on the key,
 * signature-block and minisign-format helpers. signFile checks the file with verifyFile and maps
 * it. It then finds where the signature block begins, builds a trusted comment from the file's
 * layout record and signs a prehash of the covered bytes. The result goes either to FILE.minisig
 * or to a copy of the file up to the block followed by a newly encoded block, each through a
 * PendingOutput committed only at the end. signatureFinding and embeddedSignatureOf read that
 * block back, and signatureFinding falls back to FILE.minisig when the block holds no text.
 * Embedded signatures always cover the bytes up to signedSize, and detached ones cover every byte.
 */
#include "pack/sign/signing.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "pack/cli/commands.h"
#include "pack/io/file_util.h"
#include "pack/onefile/build_id.h"
#include "pack/onefile/run_mode.h"
#include "pack/sign/minisign_format.h"
#include "pack/sign/signature_block.h"
#include "pack/text/text_format.h"
#include "payload/layout.h"

namespace morvex::pack::sign {

namespace {

constexpr std::string_view kDetachedSuffix = ".minisig";
// Each text in a trusted comment, escaped, is cut to this many bytes, so
// the comment stays well within what minisign reads.
constexpr size_t kMaxCommentTextBytes = 1024;

// Escapes first, then cuts at kMaxCommentTextBytes and marks the cut with "...". The cut steps
// back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. For example, when
// byte 1024 is the second byte of a two-byte character, the cut moves to 1023 and keeps 1023
// bytes.
std::string commentText(std::string_view text) {
  std::string escaped = escapeText(text);
  if (escaped.size() <= kMaxCommentTextBytes) return escaped;
  size_t cut = kMaxCommentTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xc0) == 0x80) --cut;
  return escaped.substr(0, cut) + "...";
}

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

Status writeBytes(const PendingOutput& out, std::span<const uint8_t> bytes,
                  const std::string& name) {
  return writeAll(out.fd(), bytes.data(), bytes.size(), name);
}

std::string describedAs(const SignatureFile& signature) {
  // The caller escapes the whole line.
  return "key " + keyIdHex(signature.id) + "; trusted comment: " + signature.trustedComment;
}

}  // namespace

// Fails before asking for a password when libsodium can't supply randomness. The password is wiped
// with sodium_memzero right after sealing, before the sealing result is even checked. The sealed
// bytes are wiped after writeKeyFiles whether or not the write succeeded.
Status generateKeyPair(const std::string& name, const PasswordSource& password, bool noPassword,
                       bool force, KdfCost cost) {
  if (!cryptoReady()) return makeError(name, "cannot make a key: libsodium has no randomness");
  std::optional<std::string> secret;
  if (!noPassword) {
    auto read = readPassword(password, name + ".key", true);
    if (!read) return read.error();
    secret = std::move(*read);
  }
  const SecretKey key = generateSecretKey();
  auto sealed = sealSecretKey(key, secret, cost);
  if (secret) sodium_memzero(secret->data(), secret->size());
  if (!sealed) return makeError(name + ".key", sealed.error().reason);
  Status written = writeKeyFiles(name, *sealed, key.publicKey(), force);
  sodium_memzero(sealed->sealed.data(), sealed->sealed.size());
  return written;
}

std::string trustedCommentFor(std::span<const uint8_t> oneFile, const std::string& fileName,
                              uint64_t timestamp) {
  // minisign's own comment first, so that what reads it reads ours.
  std::string comment =
      "timestamp:" + std::to_string(timestamp) + "\tfile:" + commentText(fileName) + "\thashed";
  // Only a file with a layout record gets product, version and build_id, so a detached signature
  // of another kind of file carries just timestamp, file and hashed. Each text passes through
  // commentText, which escapes tabs and newlines, so a name can never add a field or a line.
  if (auto record = readLayoutRecord(oneFile)) {
    BuildId id;
    std::memcpy(id.data(), record->buildId, id.size());
    comment += "\tproduct:" + commentText(recordText(record->product)) +
               "\tversion:" + commentText(recordText(record->version)) + "\tbuild_id:" + hexOf(id);
  }
  return comment;
}

Status signFile(const std::string& file, const SecretKey& key, bool detached) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link is seen as one; the mode read here is also given to
  // the rewritten file at the end.
  if (::lstat(file.c_str(), &st) != 0) return systemError(file, "cannot open", errno);
  if (S_ISLNK(st.st_mode)) return makeError(file, "is a link; sign the file it points to");
  // A signature vouches for the file: a damaged one is never signed.
  if (auto checked = verifyFile(file); !checked) return checked.error();
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  const std::span<const uint8_t> bytes = mapped->bytes();
  // Located even for a detached signature: a file whose block can't be located is refused either
  // way, and signedSize marks where an embedded signature's coverage ends.
  auto located = locateSignatureBlock(bytes);
  if (!located) return makeError(file, located.error().reason);
  if (!detached && !readLayoutRecord(bytes)) {
    return makeError(file, "is no one file and can't carry a signature; sign it with --detached");
  }
  // For an embedded signature, only the bytes before any old block are covered, so an earlier
  // signature is dropped and never signed over.
  const std::span<const uint8_t> covered =
      detached ? bytes : bytes.first(static_cast<size_t>(located->signedSize));
  const std::string trusted =
      trustedCommentFor(bytes, baseName(file), static_cast<uint64_t>(std::time(nullptr)));
  const Prehash hash = prehashOf(covered);
  const SignatureFile signature =
      signPrehash(key, hash, trusted, "signature from morvex-pack secret key " + keyIdHex(key.id));
  // A key whose halves disagree would sign what its public key can't
  // check; opening the key tested that, and this tests the signature.
  if (auto s = verifyPrehash(key.publicKey(), signature, hash); !s) {
    return makeError(file, "the signature made doesn't verify: " + s.error().reason);
  }
  const std::string text = formatSignature(signature);
  // The file itself is left untouched; the signature text alone goes to FILE.minisig with the
  // default mode.
  if (detached) {
    const std::string path = file + std::string(kDetachedSuffix);
    auto out = PendingOutput::create(path);
    if (!out) return out.error();
    if (auto s =
            writeBytes(*out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, path);
        !s) {
      return s;
    }
    return out->commit(defaultFileMode());
  }
  // Rewrites the same path as the bytes before the old block followed by the new block. st_mode &
  // 07777 keeps the original permission bits, setuid, setgid and sticky included.
  auto out = PendingOutput::create(file);
  if (!out) return out.error();
  if (auto s = writeBytes(*out, covered, file); !s) return s;
  if (auto s = writeBytes(*out, encodeSignatureBlock(text), file); !s) return s;
  return out->commit(st.st_mode & 07777);
}

// A located block with no text means the file is unsigned, which is not an error. An unparsable
// signature gives an error with an empty file name, since only bytes are given.
Expected<std::optional<EmbeddedSignature>> embeddedSignatureOf(std::span<const uint8_t> bytes) {
  auto located = locateSignatureBlock(bytes);
  if (!located) return located.error();
  if (!located->text) return std::optional<EmbeddedSignature>();
  auto signature = parseSignature(*located->text);
  if (!signature) return makeError("", "its signature block holds a " + signature.error().reason);
  return std::optional<EmbeddedSignature>(
      EmbeddedSignature{signature->id, std::move(signature->trustedComment)});
}

// The key is loaded before the file is opened, so a bad --key fails first. An embedded signature
// takes precedence: FILE.minisig is looked at only when the block holds no text.
Expected<std::string> signatureFinding(const std::string& file,
                                       const std::optional<std::string>& publicKey) {
  std::optional<PublicKeyFile> key;
  if (publicKey) {
    auto loaded = loadPublicKey(*publicKey);
    if (!loaded) return loaded.error();
    key = std::move(*loaded);
  }
  auto mapped = MappedFile::open(file);
  if (!mapped) return mapped.error();
  const std::span<const uint8_t> bytes = mapped->bytes();
  auto located = locateSignatureBlock(bytes);
  if (!located) return makeError(file, located.error().reason);
  if (located->text) {
    auto signature = parseSignature(*located->text);
    if (!signature) {
      return makeError(file, "its signature block holds a " + signature.error().reason);
    }
    if (!key) return "signed by " + describedAs(*signature) + " (not checked: no --key)";
    // Hashes up to signedSize, the same span that signFile covered for an embedded signature.
    const Prehash hash = prehashOf(bytes.first(static_cast<size_t>(located->signedSize)));
    if (auto s = verifyPrehash(*key, *signature, hash); !s)
      return makeError(file, s.error().reason);
    return "signature ok: by " + describedAs(*signature);
  }
  const std::string detached = file + std::string(kDetachedSuffix);
  struct stat st {};
  // Any lstat failure other than ENOENT is reported. A missing .minisig means "not signed", which
  // is an error only when a key was given to check against.
  if (::lstat(detached.c_str(), &st) != 0) {
    if (errno != ENOENT) return systemError(detached, "cannot open", errno);
    if (key) {
      return makeError(
          file, "not signed: no signature block, and no " + baseName(detached) + " beside it");
    }
    return std::string("not signed");
  }
  auto text = readSmallTextFile(detached);
  if (!text) return text.error();
  auto signature = parseSignature(*text);
  if (!signature) return makeError(detached, signature.error().reason);
  if (!key) {
    return baseName(detached) + " beside it is by " + describedAs(*signature) +
           " (not checked: no --key)";
  }
  // A detached signature covers every byte of the file, so the whole mapping is hashed.
  if (auto s = verifyPrehash(*key, *signature, prehashOf(bytes)); !s) {
    return makeError(detached, s.error().reason);
  }
  return "signature in " + baseName(detached) + " ok: by " + describedAs(*signature);
}

}  // namespace morvex::pack::sign
