// Key files on disk and the passwords that open them: a new key pair
// written without ever replacing a key unasked, the secret key readable by
// its owner alone; a password from a file or from the terminal, never
// echoed.
#pragma once

#include <optional>
#include <string>

#include "pack/io/result.h"
#include "pack/sign/keys.h"
#include "pack/sign/minisign_format.h"

namespace morvex::pack::sign {

// Where a password comes from: `passwordFile`'s first line (its line end
// dropped), or else the terminal.
struct PasswordSource {
  std::optional<std::string> passwordFile;
};

// The password, asked twice on the terminal when `confirm` (for a new
// key). An empty one is refused. `what` names the key in the prompt.
Expected<std::string> readPassword(const PasswordSource& source, const std::string& what,
                                   bool confirm);

// A small text file (a key or a signature) as it is; refused when it is no
// regular file or larger than any such file.
Expected<std::string> readSmallTextFile(const std::string& path);

// `name`.key (mode 0600) and `name`.pub, each appearing only when
// complete. Without `force`, neither is written when either exists, and a
// key that appears meanwhile is not replaced either; with `force` both are
// replaced.
Status writeKeyFiles(const std::string& name, const SecretKeyFile& secret, const PublicKeyFile& pub,
                     bool force);

// The secret key at `path`, opened with the password from `source` when it
// is encrypted.
Expected<SecretKey> loadSecretKey(const std::string& path, const PasswordSource& source);

Expected<PublicKeyFile> loadPublicKey(const std::string& path);

}  // namespace morvex::pack::sign
