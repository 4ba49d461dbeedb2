// Template expansion works in the caller's buffer alone: no heap, no state
// kept between calls except the run values it publishes in the environment,
// which is what lets a child expand the same template to the same path.

#include "paths/template.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "paths/machine.h"
#include "paths/path_parts.h"
#include "paths/tokens.h"

namespace {

constexpr size_t kNumberTextSize = 128;
constexpr size_t kTimeTextSize = 1024;

// The text being built: its current end (always on a NUL) and the bytes left
// from there to the end of the buffer, the NUL's included. Nested expansions
// share it, so trimming may reach back into what the outer one wrote, but
// never before `start`.
struct Output {
  char* start;
  char* end;
  size_t remaining;
  const TemplateValues* values;
  // The text is the root alone, left by a trim that would otherwise have
  // emptied it (TMPDIR=/): a literal '/' right after it is the root's own.
  bool rootLeftByTrim;
};

bool expandInto(Output& out, const char* templateText);

bool appendValue(Output& out, const char* value) {
  size_t length = strlen(value);
  if (length >= out.remaining) return false;
  memcpy(out.end, value, length + 1);
  out.end += length;
  out.remaining -= length;
  if (length > 0) out.rootLeftByTrim = false;
  return true;
}

// Literal bytes go one at a time, so a template that doesn't fit leaves what
// did fit.
bool appendLiteral(Output& out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '/' && out.rootLeftByTrim) {
      out.rootLeftByTrim = false;
      continue;
    }
    if (out.remaining < 2) return false;
    out.end[0] = text[i];
    out.end[1] = '\0';
    ++out.end;
    --out.remaining;
    out.rootLeftByTrim = false;
  }
  return true;
}

void cutBackTo(Output& out, char* newEnd) {
  out.remaining += static_cast<size_t>(out.end - newEnd);
  out.end = newEnd;
  *out.end = '\0';
}

// A value's trailing slashes go, and so do those just before it, but the
// root stays: a text of slashes alone becomes "/", never the empty string,
// which names no directory at all.
void trimTrailingSlashes(Output& out) {
  char* end = out.end;
  while (end > out.start && end[-1] == '/') --end;
  if (end == out.start && out.end > out.start) {
    cutBackTo(out, out.start + 1);
    out.rootLeftByTrim = true;
    return;
  }
  cutBackTo(out, end);
}

// A freshly computed run value is published before it is appended, so it
// stays published even when it doesn't fit. A present one is used as it is.
bool publishAndAppend(Output& out, const char* variable, const char* computed) {
  setenv(variable, computed, 1);
  return appendValue(out, computed);
}

bool readUrandom(uint8_t bytes[kRandomByteCount]) {
  int descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  ssize_t got = read(descriptor, bytes, kRandomByteCount);
  close(descriptor);
  return got == static_cast<ssize_t>(kRandomByteCount);
}

uint32_t fallbackSeed() {
  uint64_t counter = machineCounter();
  volatile int onStack = 0;
  uint64_t address = reinterpret_cast<uintptr_t>(&onStack);
  uint32_t seed = static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32) ^
                  static_cast<uint32_t>(address) ^ static_cast<uint32_t>(address >> 32);
  return seed == 0 ? 1 : seed;
}

bool appendRandom(Output& out) {
  if (const char* present = getenv("MORVEX_ONEFILE_RANDOM")) return appendValue(out, present);
  uint8_t bytes[kRandomByteCount];
  if (!readUrandom(bytes)) fallbackRandomBytes(fallbackSeed(), bytes);
  char text[kRandomTextSize];
  encodeRandomText(bytes, text);
  return publishAndAppend(out, "MORVEX_ONEFILE_RANDOM", text);
}

bool appendTimeMicroseconds(Output& out) {
  if (const char* present = getenv("MORVEX_ONEFILE_TIME_US")) return appendValue(out, present);
  struct timeval now;
  gettimeofday(&now, nullptr);
  char text[kNumberTextSize];
  snprintf(text, sizeof text, "%06ld", static_cast<long>(now.tv_usec));
  return publishAndAppend(out, "MORVEX_ONEFILE_TIME_US", text);
}

bool appendTime(Output& out) {
  if (const char* present = getenv("MORVEX_ONEFILE_START")) return appendValue(out, present);
  struct timeval now;
  gettimeofday(&now, nullptr);
  char text[kTimeTextSize];
  snprintf(text, sizeof text, "%ld_%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec));
  return publishAndAppend(out, "MORVEX_ONEFILE_START", text);
}

// The effective user: a cached tree under a directory that all users share
// is kept apart per user by it.
bool appendUid(Output& out) {
  char text[kNumberTextSize];
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(geteuid()));
  return appendValue(out, text);
}

bool appendPid(Output& out) {
  const char* parent = getenv("MORVEX_ONEFILE_PARENT");
  if (parent == nullptr) {
    char text[kNumberTextSize];
    snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    return appendValue(out, text);
  }
  // The launcher sets this itself; anything but digits means the
  // environment was tampered with, and no sound name can be made from it.
  bool digits = parent[0] != '\0';
  for (const char* p = parent; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
  if (!digits) {
    if (out.values->refuse != nullptr) out.values->refuse("MORVEX_ONEFILE_PARENT is not a process id");
    abort();
  }
  return appendValue(out, parent);
}

bool appendHome(Output& out) {
  const char* home = getenv("HOME");
  if (home == nullptr) {
    struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return false;
    home = entry->pw_dir;
  }
  if (!appendValue(out, home)) return false;
  trimTrailingSlashes(out);
  return true;
}

bool appendCacheDirectory(Output& out) {
  const char* cache = getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') {
    if (!appendValue(out, cache)) return false;
  } else if (!expandInto(out, "{HOME}/.cache")) {
    return false;
  }
  trimTrailingSlashes(out);
  return true;
}

bool appendTemp(Output& out) {
  const char* temp = getenv("TMPDIR");
  if (!appendValue(out, temp != nullptr ? temp : "/tmp")) return false;
  trimTrailingSlashes(out);
  return true;
}

bool appendProgramBase(Output& out) {
  char* programStart = out.end;
  if (!expandInto(out, "{PROGRAM}")) return false;
  if (out.end - programStart >= 4 && spanEqualsIgnoringAsciiCase(out.end - 4, 4, ".bin")) {
    cutBackTo(out, out.end - 4);
  }
  return true;
}

// The directory of the program path, as dirname gives it: the last
// component and the slashes before it go, the root stays.
bool appendProgramDirectory(Output& out) {
  char* programStart = out.end;
  if (!expandInto(out, "{PROGRAM}")) return false;
  if (out.end == programStart) return false;
  morvex::PathParts parts =
      morvex::splitPath(programStart, static_cast<size_t>(out.end - programStart));
  if (parts.parentLength == 0) {
    cutBackTo(out, programStart);
    return appendValue(out, ".");
  }
  cutBackTo(out, programStart + parts.parentLength);
  return true;
}

// ENV:NAME has a value only where RUN_DIR has one (see tokens.h). The
// name is shorter than a token's name may be: lookUpSpan says so.
bool appendInheritedVariable(Output& out, const char* name, size_t length) {
  if (out.values->runDirectory == nullptr || length >= kTemplateTokenNameSize) return false;
  char variable[kTemplateTokenNameSize];
  memcpy(variable, name, length);
  variable[length] = '\0';
  const char* value = getenv(variable);
  return appendValue(out, value != nullptr ? value : "");
}

bool appendToken(Output& out, const TemplatePiece& piece) {
  switch (tokenOfPiece(piece)) {
    case TemplateToken::kTemp:
      return appendTemp(out);
    case TemplateToken::kProgram:
      return appendValue(out, out.values->programPath);
    case TemplateToken::kProgramBase:
      return appendProgramBase(out);
    case TemplateToken::kProgramDir:
      return appendProgramDirectory(out);
    case TemplateToken::kPid:
      return appendPid(out);
    case TemplateToken::kHome:
      return appendHome(out);
    case TemplateToken::kCacheDir:
      return appendCacheDirectory(out);
    case TemplateToken::kCompany:
      return appendValue(out, out.values->company);
    case TemplateToken::kProduct:
      return appendValue(out, out.values->product);
    case TemplateToken::kVersion:
      return appendValue(out, out.values->version);
    case TemplateToken::kRandom:
      return appendRandom(out);
    case TemplateToken::kTimeMicroseconds:
      return appendTimeMicroseconds(out);
    case TemplateToken::kTime:
      return appendTime(out);
    case TemplateToken::kBuildId:
      return appendValue(out, out.values->buildId);
    case TemplateToken::kUid:
      return appendUid(out);
    case TemplateToken::kRunDir:
      return out.values->runDirectory != nullptr && appendValue(out, out.values->runDirectory);
    case TemplateToken::kInheritedVariable:
      return appendInheritedVariable(out, piece.name + kInheritedVariablePrefixLength,
                                     piece.nameLength - kInheritedVariablePrefixLength);
    case TemplateToken::kUnknown:
      break;
  }
  return false;
}

// A token the template ends inside stands for nothing.
bool expandInto(Output& out, const char* templateText) {
  *out.end = '\0';
  TemplatePiece piece;
  for (const char* at = templateText; readTemplatePiece(at, &piece); at = piece.end) {
    if (piece.kind == TemplatePiece::kLiteral) {
      if (!appendLiteral(out, piece.text, piece.textLength)) return false;
    } else if (piece.kind == TemplatePiece::kToken) {
      if (!appendToken(out, piece)) return false;
    }
  }
  *out.end = '\0';
  return true;
}

}  // namespace

bool expandTemplatePath(char* target, const char* templateText, size_t capacity,
                        const TemplateValues& values) {
  if (capacity == 0) return false;
  Output out = {.start = target,
                .end = target,
                .remaining = capacity,
                .values = &values,
                .rootLeftByTrim = false};
  return expandInto(out, templateText);
}

void fallbackRandomBytes(uint32_t seed, uint8_t bytes[kRandomByteCount]) {
  uint32_t state = seed;
  for (size_t i = 0; i < kRandomByteCount; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<uint8_t>(state);
  }
}

void encodeRandomText(const uint8_t bytes[kRandomByteCount], char text[kRandomTextSize]) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t out = 0;
  for (size_t i = 0; i < kRandomByteCount; i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    size_t count = kRandomByteCount - i < 3 ? kRandomByteCount - i : 3;
    if (count > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (count > 2) group |= bytes[i + 2];
    for (size_t c = 0; c <= count; ++c) text[out++] = kAlphabet[(group >> (18 - 6 * c)) & 63];
  }
  text[out] = '\0';
}
