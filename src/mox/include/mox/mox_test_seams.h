// Hooks for the tests of the base layer: recorded system inputs instead of the live files, and
// state that a test cannot reach in reasonable time otherwise. Not for production callers.
#pragma once

#include <cstdint>

struct moxThreadPool;

// Reads cpuinfoPath and socTypePath instead of /proc/cpuinfo and /sys/devices/soc1/cpu_type,
// and takes configuredCpus as the configured CPU count (null or 0 restore the live source).
// Clears the SoC, sysfs and CPU-count caches.
void moxSocSetTestInputs(const char* cpuinfoPath, const char* socTypePath, int32_t configuredCpus);
// Clears the SoC, sysfs and CPU-count caches so the next call reads its inputs again.
void moxSocResetCaches();

// Replaces the library names the legacy memory manager is looked for under. Only before the
// first allocation hook of the process.
void moxLegacyMemMgrSetCandidates(const char* const* paths, int32_t count);

// Sets the id the pool hands out next.
void moxThreadPoolSetNextId(moxThreadPool* pool, int32_t nextId);
