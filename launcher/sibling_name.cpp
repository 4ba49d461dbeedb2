/*
 * Builds and recognizes the names of hidden unpack siblings,
 * ".<published>.unpack-<random>-<round>". The compose functions format such names from a random
 * part that randomSiblingSuffix makes, and the two checks parse them back through isSuffix, so
 * both sides depend on kMarker and kRandomTextSize agreeing.
 */
#include "launcher/sibling_name.h"

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "paths/path_parts.h"

namespace {

constexpr char kMarker[] = ".unpack-";

bool isRandomCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// "<random>-<round>" exactly, from `p` to the end.
bool isSuffix(const char* p) {
  // The random part is kRandomTextSize - 1 characters, since the array also holds the terminator.
  for (size_t i = 0; i < kRandomTextSize - 1; ++i, ++p) {
    if (!isRandomCharacter(*p)) return false;
  }
  if (*p++ != '-' || *p == '\0') return false;
  // The round is 1 to 10 digits: an eleventh digit fails the name.
  for (int digits = 0; *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9' || digits == 10) return false;
  }
  return true;
}

}  // namespace

bool composeUnpackSiblingPath(char* out, size_t capacity, const char* published,
                              const char random[kRandomTextSize], int round) {
  morvex::PathParts parts = morvex::splitPath(published, strlen(published));
  if (parts.parentLength == 0 || parts.nameLength == 0) return false;
  // nameStart covers the parent and its '/': "/a/b" gives "/a/" + "." + "b" + ".unpack-" and so
  // on.
  int length = snprintf(out, capacity, "%.*s.%.*s%s%s-%d", static_cast<int>(parts.nameStart),
                        published, static_cast<int>(parts.nameLength), published + parts.nameStart,
                        kMarker, random, round);
  // snprintf returns the untruncated length, so a length equal to capacity means the name was cut.
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

void randomSiblingSuffix(char text[kRandomTextSize]) {
  uint8_t bytes[kRandomByteCount];
  int descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = descriptor >= 0 ? read(descriptor, bytes, sizeof bytes) : -1;
  if (descriptor >= 0) close(descriptor);
  // A failed open or a short read falls back to bytes seeded from the process ID.
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    fallbackRandomBytes(static_cast<uint32_t>(getpid()) * 2654435761u ^ 0x5bd1e995u, bytes);
  }
  encodeRandomText(bytes, text);
}

bool composeUnpackSiblingName(const char* publishedName, char* name, size_t capacity) {
  char suffix[kRandomTextSize];
  randomSiblingSuffix(suffix);
  int length = snprintf(name, capacity, ".%s%s%s-0", publishedName, kMarker, suffix);
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

bool isUnpackSiblingName(const char* publishedName, const char* name) {
  if (name[0] != '.') return false;
  size_t nameLength = strlen(publishedName);
  // This is a prefix match only: for "x", the name ".xy.unpack-…" passes here but fails the marker
  // check.
  if (strncmp(name + 1, publishedName, nameLength) != 0) return false;
  const char* p = name + 1 + nameLength;
  if (strncmp(p, kMarker, sizeof kMarker - 1) != 0) return false;
  return isSuffix(p + sizeof kMarker - 1);
}

bool isAnyUnpackSiblingName(const char* name) {
  if (name[0] != '.') return false;
  // The published name may hold the marker too: the last one that a
  // well-formed suffix follows, after a non-empty name, decides.
  for (const char* at = strstr(name + 1, kMarker); at != nullptr; at = strstr(at + 1, kMarker)) {
    // at > name + 1 rejects an empty published name; each later marker gets its own try.
    if (at > name + 1 && isSuffix(at + sizeof kMarker - 1)) return true;
  }
  return false;
}
