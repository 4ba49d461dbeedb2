// x86-64's part of the launcher.
#pragma once

#include <sys/syscall.h>

// Whether the kernel under the launcher may refuse a clone that shares
// memory without being a thread (see machine_aarch64.h): x86-64 one files
// run on the machine itself, and their watcher starts one way only.
constexpr bool kSharedCloneMayBeRefused = false;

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
