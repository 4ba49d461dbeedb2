/*
 * Stores the mark as the text heading, inode, one space, seconds, in one extended attribute.
 * Reading accepts only that exact shape with nothing after it, and only for the inode of the
 * directory being read.
 */
#include "launcher/run_mark.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>

#include "payload/layout.h"

namespace {

using morvex::kRunMarkAttribute;
using morvex::kRunMarkHeading;

// Reads a decimal number that ends at a ' ' or at `end`; false for none or
// one that overflows.
bool readNumber(const char** at, const char* end, uint64_t* value) {
  const char* p = *at;
  if (p == end || *p < '0' || *p > '9') return false;
  uint64_t number = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Refuses before multiplying: with number at UINT64_MAX / 10 and a digit of 9, number * 10 + 9
    // would pass 64 bits.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  *at = p;
  return true;
}

}  // namespace

bool markRunDirectory(int descriptor, ino_t inode, time_t made) {
  char text[96];
  int length = snprintf(text, sizeof text, "%s%llu %lld", kRunMarkHeading,
                        static_cast<unsigned long long>(inode), static_cast<long long>(made));
  // snprintf gives the full length even when it cuts, so a text that doesn't fit in 96 bytes is
  // refused rather than stored cut.
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return false;
  // The NUL is not stored, so the reader bounds the text by the attribute's size.
  return fsetxattr(descriptor, kRunMarkAttribute, text, static_cast<size_t>(length), 0) == 0;
}

bool readRunMark(int descriptor, ino_t inode, time_t* made) {
  char text[96];
  ssize_t got = fgetxattr(descriptor, kRunMarkAttribute, text, sizeof text);
  if (got <= 0 || static_cast<size_t>(got) >= sizeof text) return false;
  const char* end = text + got;
  size_t heading = sizeof kRunMarkHeading - 1;
  if (static_cast<size_t>(got) <= heading || memcmp(text, kRunMarkHeading, heading) != 0) {
    return false;
  }
  const char* at = text + heading;
  uint64_t markedInode = 0;
  uint64_t seconds = 0;
  if (!readNumber(&at, end, &markedInode) || at == end || *at++ != ' ' ||
      !readNumber(&at, end, &seconds) || at != end) {
    return false;
  }
  // A marked inode other than this one is a copy.
  if (markedInode != static_cast<uint64_t>(inode) || seconds > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  *made = static_cast<time_t>(seconds);
  return true;
}
