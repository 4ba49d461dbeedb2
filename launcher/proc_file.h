// Reading one small file of /proc whole, into a caller's fixed buffer: a
// process's stat line, a descriptor's fdinfo. The kernel makes such a file
// afresh for each read, so it is read from its start to its end in one go,
// and what it said is judged by the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Reads the file `path` (relative to the directory open at `directory`, or
// AT_FDCWD) into `text`, which holds `capacity` bytes, and ends it with a
// NUL. Gives its length; a file longer than `capacity - 1` bytes is cut
// there, which the caller tells by the length. -1 when it can't be opened or
// read, with errno saying why (an interrupted read is read again).
ssize_t readProcFile(int directory, const char* path, char* text, size_t capacity);

// The decimal number that starts at `text`, into `*value`: gives what
// follows its last digit, or null where `text` starts with no digit or the
// number doesn't fit in 64 bits.
const char* readProcNumber(const char* text, uint64_t* value);
