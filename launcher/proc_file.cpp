/*
 * Reads a small file under a directory descriptor into a bounded, always terminated buffer, and
 * parses unsigned decimal numbers from such text with an overflow check.
 */
#include "launcher/proc_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

ssize_t readProcFile(int directory, const char* path, char* text, size_t capacity) {
  if (capacity == 0) {
    errno = EINVAL;
    return -1;
  }
  int descriptor = openat(directory, path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  size_t length = 0;
  int error = 0;
  // One byte is kept free for the terminator, so a file larger than the buffer is cut short
  // without an error.
  while (length < capacity - 1) {
    ssize_t got = read(descriptor, text + length, capacity - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(descriptor);
  // Terminated even on failure, so the text is always readable.
  text[length] = '\0';
  if (error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<ssize_t>(length);
}

const char* readProcNumber(const char* text, uint64_t* value) {
  if (*text < '0' || *text > '9') return nullptr;
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Rejects any value above UINT64_MAX rather than wrapping. A null result means there is no
    // digit or the value overflowed.
    if (number > (UINT64_MAX - digit) / 10) return nullptr;
    number = number * 10 + digit;
  }
  *value = number;
  return text;
}
