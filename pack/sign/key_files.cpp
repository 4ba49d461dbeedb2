/*
 * Reads and writes key files and gathers passwords. A password comes from the first line of a
 * file, or from /dev/tty with echo off, guarded by signal handlers that restore the terminal.
 * readSmallTextFile reads every key, signature and password file. The loaders rebuild parse errors
 * with the path as subject. writeKeyFiles fills temporary files and links them into place, secret
 * key first. Buffers that held secret text are wiped with sodium_memzero.
 */
#include "pack/sign/key_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pack/io/file_util.h"

namespace morvex::pack::sign {

namespace {

// A key or signature file is a few hundred bytes; a password file a line.
constexpr size_t kMaxSmallFileBytes = 64 * 1024;

// The terminal's settings while echo is off, put back by a signal that
// ends the packer at the prompt, so the shell is not left without echo.
struct termios savedTerminal;
// -1 means no terminal needs restoring; it holds the tty only while askTerminal may have echo off.
volatile sig_atomic_t terminalToRestore = -1;

// Restoring default handling and raising the signal again ends the process by that same signal.
void restoreTerminalAndDie(int sig) {
  if (terminalToRestore >= 0) ::tcsetattr(terminalToRestore, TCSAFLUSH, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string firstLine(std::string text) {
  const size_t end = text.find('\n');
  if (end != std::string::npos) {
    // The dropped lines are wiped before the resize, which would otherwise leave them in the
    // string's buffer.
    sodium_memzero(text.data() + end, text.size() - end);
    text.resize(end);
  }
  // For example, 'pw\r\nmore' becomes 'pw'.
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// One line from the terminal `tty` with echo off, after `prompt`.
Expected<std::string> askTerminal(int tty, const std::string& prompt) {
  struct termios old {};
  if (::tcgetattr(tty, &old) != 0)
    return systemError("/dev/tty", "cannot read its settings", errno);
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL keeps the newline echoed, so the cursor still moves on after Enter.
  quiet.c_lflag |= ECHONL;
  // These are saved before the handlers go in, so a signal arriving at any later point finds the
  // settings to restore.
  savedTerminal = old;
  terminalToRestore = tty;
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP};
  struct sigaction previous[std::size(kSignals)]{};
  struct sigaction restore {};
  restore.sa_handler = restoreTerminalAndDie;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &restore, &previous[i]);
  std::string line;
  int readError = 0;
  bool ended = false;
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
    readError = errno;
  } else {
    (void)!::write(tty, prompt.data(), prompt.size());
    char c = 0;
    while (line.size() < kMaxSmallFileBytes) {
      // Reading one byte at a time means nothing past the newline is taken from the terminal.
      const ssize_t n = ::read(tty, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      line += c;
    }
    ::tcsetattr(tty, TCSAFLUSH, &old);
  }
  terminalToRestore = -1;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  if (readError != 0) return systemError("/dev/tty", "cannot read a password", readError);
  // End of input, or a line that reached kMaxSmallFileBytes without a newline, ends up here.
  if (!ended) return makeError("/dev/tty", "no password given (the input ended)");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

Expected<std::string> passwordFromTerminal(const std::string& what, bool confirm) {
  // Opening the terminal itself lets the prompt work when standard input or output is redirected.
  // O_NOCTTY keeps it from becoming the controlling terminal.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    return makeError(what,
                     "is to be protected by a password and there is no terminal to ask "
                     "for it (give --password-file FILE)");
  }
  auto password = askTerminal(tty, "Password for " + what + ": ");
  if (password && confirm) {
    auto again = askTerminal(tty, "The same password again: ");
    if (!again) {
      password = again.error();
    } else if (*again != *password) {
      password = makeError(what, "the two passwords differ; nothing was written");
    }
    if (again) sodium_memzero(again->data(), again->size());
  }
  ::close(tty);
  return password;
}

// Links the complete temporary file to `path`, which must not exist yet:
// a file that appeared there meanwhile is never replaced.
Status linkInPlace(PendingOutput& pending, const std::string& path, bool force, mode_t mode) {
  // With force, commit places the file. Without it, the link below fails with EEXIST rather than
  // replacing a file that appeared after writeKeyFiles checked.
  if (force) return pending.commit(mode);
  if (::fchmod(pending.fd(), mode) != 0) return systemError(path, "cannot set permissions", errno);
  // Mode and contents are settled before the link makes the file visible at path.
  if (::fsync(pending.fd()) != 0) return systemError(path, "cannot write", errno);
  if (::link(pending.tempPath().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return makeError(path, "exists; give --force to replace the key pair");
    return systemError(path, "cannot create", errno);
  }
  return success();
}

Status writeText(const PendingOutput& pending, const std::string& text, const std::string& path) {
  return writeAll(pending.fd(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), path);
}

}  // namespace

Expected<std::string> readPassword(const PasswordSource& source, const std::string& what,
                                   bool confirm) {
  Expected<std::string> password = makeError("", "");
  if (source.passwordFile) {
    auto text = readSmallTextFile(*source.passwordFile);
    if (!text) return text.error();
    password = firstLine(std::move(*text));
    if (password->empty()) {
      return makeError(*source.passwordFile, "holds no password on its first line");
    }
    return password;
  }
  password = passwordFromTerminal(what, confirm);
  if (password && password->empty()) return makeError(what, "an empty password was given");
  return password;
}

Expected<std::string> readSmallTextFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, and the fstat check below refuses anything that
  // is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError(path, "cannot open", errno);
  struct stat st {};
  Expected<std::string> result = makeError(path, "is not a regular file");
  if (::fstat(fd, &st) != 0) {
    result = systemError(path, "cannot stat", errno);
  } else if (S_ISREG(st.st_mode)) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // The size is checked after each read. A 65536-byte file is therefore accepted whole, while a
    // 65537-byte one grows past the cap and is refused below.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxSmallFileBytes) {
      text.append(buffer, static_cast<size_t>(n));
    }
    // The buffer may have held a password or secret key text.
    sodium_memzero(buffer, sizeof buffer);
    if (n < 0) {
      result = systemError(path, "cannot read", errno);
    } else if (text.size() > kMaxSmallFileBytes) {
      result = makeError(path, "is too large for a key, a password or a signature file");
    } else {
      result = std::move(text);
    }
  }
  ::close(fd);
  return result;
}

Status writeKeyFiles(const std::string& name, const SecretKeyFile& secret, const PublicKeyFile& pub,
                     bool force) {
  const std::string keyPath = name + ".key";
  const std::string pubPath = name + ".pub";
  struct stat st {};
  if (!force) {
    for (const std::string& path : {keyPath, pubPath}) {
      // lstat is used so that a link at the path counts as existing even when it points nowhere.
      if (::lstat(path.c_str(), &st) == 0) {
        return makeError(path, "exists; give --force to replace the key pair");
      }
    }
  }
  // Both written in full before either appears; mkostemp makes them 0600.
  auto key = PendingOutput::create(keyPath);
  if (!key) return key.error();
  auto pubFile = PendingOutput::create(pubPath);
  if (!pubFile) return pubFile.error();
  std::string secretText = formatSecretKey(secret);
  Status written = writeText(*key, secretText, keyPath);
  // The plain-text secret is wiped as soon as the write returns, whether or not it succeeded.
  sodium_memzero(secretText.data(), secretText.size());
  if (!written) return written;
  if (auto s = writeText(*pubFile, formatPublicKey(pub), pubPath); !s) return s;
  if (auto s = linkInPlace(*key, keyPath, force, 0600); !s) return s;
  // The secret key is already linked, so a failure here could leave it without its public half.
  // The branch below removes it unless force was given.
  Status pubLinked = linkInPlace(*pubFile, pubPath, force, 0644 & defaultFileMode());
  if (!pubLinked && !force) {
    // The secret key just linked is ours (no --force: nothing was there);
    // without its public half it is of no use.
    ::unlink(keyPath.c_str());
  }
  return pubLinked;
}

Expected<SecretKey> loadSecretKey(const std::string& path, const PasswordSource& source) {
  auto text = readSmallTextFile(path);
  if (!text) return text.error();
  auto file = parseSecretKey(*text);
  sodium_memzero(text->data(), text->size());
  // The error is rebuilt with the path as subject and the same reason.
  if (!file) return makeError(path, file.error().reason);
  std::optional<std::string> password;
  // Only an encrypted key asks for a password, and confirm is false because no new key is being
  // made.
  if (file->encrypted) {
    auto read = readPassword(source, path, false);
    if (!read) return read.error();
    password = std::move(*read);
  }
  auto key = openSecretKey(*file, password);
  if (password) sodium_memzero(password->data(), password->size());
  // The sealed bytes are wiped whether or not opening succeeded.
  sodium_memzero(file->sealed.data(), file->sealed.size());
  if (!key) return makeError(path, key.error().reason);
  return key;
}

Expected<PublicKeyFile> loadPublicKey(const std::string& path) {
  auto text = readSmallTextFile(path);
  if (!text) return text.error();
  auto key = parsePublicKey(*text);
  if (!key) return makeError(path, key.error().reason);
  return key;
}

}  // namespace morvex::pack::sign
