// aarch64's part of the launcher.
#pragma once

#include <sys/syscall.h>

// Whether the kernel under the launcher may refuse a clone that shares
// memory without being a thread: aarch64 one files are run under qemu's
// user-mode emulator on x86-64 machines (by whoever builds them there, and
// in their tests), and qemu refuses such a clone with EINVAL.
constexpr bool kSharedCloneMayBeRefused = true;

// read(2) itself, through no library wrapper, so that not even errno is
// written (the watcher's first instructions, see watcher.cpp).
__attribute__((no_sanitize("address", "undefined"))) inline long readRaw(int descriptor,
                                                                         void* buffer,
                                                                         unsigned long size) {
  register long number asm("x8") = SYS_read;
  register long first asm("x0") = descriptor;
  register void* second asm("x1") = buffer;
  register unsigned long third asm("x2") = size;
  asm volatile("svc #0" : "+r"(first) : "r"(number), "r"(second), "r"(third) : "memory");
  return first;
}
