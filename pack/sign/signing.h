// What `keygen`, `sign` and the signature part of `verify` and `list` do:
// a key pair written, a one file signed in place (its signature block
// replaced) or beside it (FILE.minisig), and a file's signature read and
// checked. Each either succeeds completely or leaves every file as it was.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "pack/io/result.h"
#include "pack/sign/key_files.h"
#include "pack/sign/keys.h"

namespace morvex::pack::sign {

// `keygen`: NAME.key, sealed with a password from `password` unless
// `noPassword`, and NAME.pub.
Status generateKeyPair(const std::string& name, const PasswordSource& password, bool noPassword,
                       bool force, KdfCost cost = sensitiveKdfCost());

// `sign`: a signature over the one file `file` up to its signature block,
// written into a new block in place of any earlier one (the file replaced
// whole once the new one is complete); or with `detached` one over every
// byte of `file`, any kind of file `verify` accepts, into `file`.minisig.
// The file must pass `verify` first.
Status signFile(const std::string& file, const SecretKey& key, bool detached);

// The trusted comment a signature of this one file carries: when it was
// signed, the file's name, and the product, version and build id in its
// record.
std::string trustedCommentFor(std::span<const uint8_t> oneFile, const std::string& fileName,
                              uint64_t timestamp);

// A file's signature as its block holds it, unchecked.
struct EmbeddedSignature {
  KeyId id{};
  std::string trustedComment;
};
// Nothing when the file has no signature block; an error when the block
// or the signature in it is damaged.
Expected<std::optional<EmbeddedSignature>> embeddedSignatureOf(std::span<const uint8_t> bytes);

// What `verify`'s line says of the signature, after the payload's checks:
// with `publicKey`, the check of the
// embedded signature or else of `file`.minisig against it (an error when
// there is neither, or it fails); without, whether the file is signed and
// by which key.
Expected<std::string> signatureFinding(const std::string& file,
                                       const std::optional<std::string>& publicKey);

}  // namespace morvex::pack::sign
