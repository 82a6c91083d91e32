// NEON intrinsics: the real header on AArch64, SIMDe's portable implementation elsewhere.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif  // defined(__aarch64__)
