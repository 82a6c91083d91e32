// Process-wide CPU feature word; tests mask features off to reach the scalar paths.
#pragma once

#include <cstdint>

enum MoxCpuFlag : uint32_t {
    kMoxCpuHasNeon = 1u << 0,
};

// Features present and not masked off. NEON is always present (natively or through SIMDe).
uint32_t moxCpuFlags();
inline bool moxTestCpuFlag(uint32_t flag) { return (moxCpuFlags() & flag) != 0; }
// Keeps only the features in mask; ~0u restores all. Returns the previous mask.
uint32_t moxMaskCpuFlags(uint32_t mask);
