// Any bytes through the readers behind `sign` and `verify --key`: the
// public key, secret key and signature readers, and the finding of a
// signature block; each gives a value or a reason, never a crash or a read
// outside the input. What a reader accepts, written again, reads back the
// same; an unencrypted secret key it accepts is opened (an encrypted one
// would cost a password's derivation per input).

#include <stdint.h>
#include <stdlib.h>

#include <span>
#include <string_view>

#include "pack/sign/keys.h"
#include "pack/sign/minisign_format.h"
#include "pack/sign/signature_block.h"

using namespace morvex::pack::sign;

namespace {

template <class T>
void refusedWithAReason(const morvex::pack::Expected<T>& result) {
  if (!result.ok() && result.error().reason.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto pub = parsePublicKey(text);
  refusedWithAReason(pub);
  if (pub) {
    auto again = parsePublicKey(formatPublicKey(*pub));
    if (!again || again->id != pub->id || again->key != pub->key ||
        again->untrustedComment != pub->untrustedComment) {
      abort();
    }
  }

  auto secret = parseSecretKey(text);
  refusedWithAReason(secret);
  if (secret) {
    auto again = parseSecretKey(formatSecretKey(*secret));
    if (!again || again->sealed != secret->sealed || again->salt != secret->salt ||
        again->opslimit != secret->opslimit || again->memlimit != secret->memlimit ||
        again->encrypted != secret->encrypted) {
      abort();
    }
    if (!secret->encrypted) refusedWithAReason(openSecretKey(*secret, std::nullopt));
  }

  auto signature = parseSignature(text);
  refusedWithAReason(signature);
  if (signature) {
    auto again = parseSignature(formatSignature(*signature));
    if (!again || again->id != signature->id || again->signature != signature->signature ||
        again->trustedComment != signature->trustedComment ||
        again->globalSignature != signature->globalSignature) {
      abort();
    }
  }

  auto located = locateSignatureBlock(std::span<const uint8_t>(data, size));
  refusedWithAReason(located);
  if (located) {
    if (located->signedSize > size) abort();
    if (located->text) {
      const auto* start = reinterpret_cast<const uint8_t*>(located->text->data());
      if (start != data + located->signedSize ||
          located->text->size() + kSignatureFooterBytes != size - located->signedSize) {
        abort();
      }
    } else if (located->signedSize != size) {
      abort();
    }
  }
  return 0;
}
