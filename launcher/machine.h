// The launcher's few instructions that differ between machines: one header
// per machine, the rest of launcher/ shared.
#pragma once

#if defined(__x86_64__)
#include "launcher/machine_x86_64.h"
#elif defined(__aarch64__)
#include "launcher/machine_aarch64.h"
#else
#error "no machine unit for this processor: add launcher/machine_<machine>.h"
#endif
