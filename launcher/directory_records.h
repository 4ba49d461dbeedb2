// Directory listings read straight from the kernel into a caller's fixed
// buffer, as the removal and the sweep read them: nothing allocated, so an
// address-space limit can't stop either.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/types.h>

// getdents64's record; the C library's own type differs between libraries.
struct DirectoryRecord {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

// getdents64 into `buffer`. musl, the static image's C library, declares the
// call as getdents over its own struct dirent, which is the kernel's 64-bit
// record (and its getdents makes the getdents64 system call); glibc's takes
// any buffer.
inline ssize_t readDirectoryRecords(int descriptor, char* buffer, size_t capacity) {
  return getdents64(descriptor, reinterpret_cast<struct dirent*>(buffer), capacity);
}

// The record at `offset` of a buffer that readDirectoryRecords filled.
inline const DirectoryRecord* directoryRecordAt(const char* buffer, ssize_t offset) {
  return reinterpret_cast<const DirectoryRecord*>(buffer + offset);
}
