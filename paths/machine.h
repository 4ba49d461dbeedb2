// What the run values take from the processor, for the machine being
// compiled for: one header per machine, the rest of paths/ shared.
#pragma once

#if defined(__x86_64__)
#include "paths/machine_x86_64.h"
#elif defined(__aarch64__)
#include "paths/machine_aarch64.h"
#else
#error "no machine unit for this processor: add paths/machine_<machine>.h"
#endif
