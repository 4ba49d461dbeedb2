// aarch64's part of the run values.
#pragma once

#include <stdint.h>

// A counter that moves on between any two calls: the virtual counter, which
// Linux lets every process read.
inline uint64_t machineCounter() {
  uint64_t counter;
  asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(counter) : : "memory");
  return counter;
}
