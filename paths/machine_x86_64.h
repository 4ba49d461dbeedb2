// x86-64's part of the run values.
#pragma once

#include <stdint.h>
#include <x86intrin.h>

// A counter that moves on between any two calls: the time-stamp counter.
inline uint64_t machineCounter() { return __rdtsc(); }
