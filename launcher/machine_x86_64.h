// x86-64's part of the launcher.
#pragma once

#include <sys/syscall.h>

// read(2) itself, through no library wrapper, so that not even errno is
// written (the watcher's first instructions, see watcher.cpp).
__attribute__((no_sanitize("address", "undefined"))) inline long readRaw(int descriptor,
                                                                         void* buffer,
                                                                         unsigned long size) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_read)), "D"(static_cast<long>(descriptor)), "S"(buffer),
                 "d"(size)
               : "rcx", "r11", "memory");
  return result;
}
