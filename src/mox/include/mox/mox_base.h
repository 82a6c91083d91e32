// Base layer of the image library: SoC detection, core affinity and the base worker pool.
#pragma once

#include <cstdint>

// SoC codes.
enum MoxSocId : int32_t {
    MOX_SOC_UNKNOWN = 0,
    MOX_SOC_OTHER = 1,
    MOX_SOC_SDM660 = 2,
    MOX_SOC_SDM710 = 3,
    MOX_SOC_SM6150 = 4,
    MOX_SOC_SDM636 = 5,
    MOX_SOC_SDM439 = 6,
    MOX_SOC_SDM845 = 7,
    MOX_SOC_SDM855 = 8,
    MOX_SOC_MTK = 128,
    MOX_SOC_MT6762 = 129,
    MOX_SOC_MT6765 = 130,
    MOX_SOC_MT6771 = 131,
    MOX_SOC_MT6885 = 132,
    MOX_SOC_980 = 257,
};

// The SoC code from /proc/cpuinfo (else the SoC type file), read once and cached.
int32_t moxGetSocId();
// The SoC code from /sys/devices/soc1/cpu_type, read once and cached.
int32_t moxGetSocIdFromSysfs();
// Writes the big-core range; 1 when it is known, 0 when not.
int32_t moxGetBigCoreRange(int32_t* first, int32_t* last);
// Pins the calling thread to the CPUs whose byte is non-zero; 3 when count > 64, else 0.
int32_t moxSetThreadAffinity(const uint8_t* coreList, uint32_t count);

// Fixed set of worker threads fed from a ring of at most 32 pending tasks.
struct moxThreadPool;

// Null on failure. nThreads 0 means one per online CPU; at most 16 in any case.
moxThreadPool* moxThreadPoolCreate(void* memCtx, int32_t nThreads, int32_t priority, const char* name,
                                   const uint8_t* coreList, int32_t coreCount);
// Pins the workers to the SoC's big cores when bindBigCores is 1; null when nThreads < 1.
moxThreadPool* moxThreadPoolCreateEx(void* memCtx, int32_t nThreads, int32_t bindBigCores, int32_t priority,
                                     const char* name);
// moxThreadPoolCreateEx (memCtx, nThreads, 1, 0, null).
moxThreadPool* moxThreadPoolCreateDefault(void* memCtx, int32_t nThreads);
// The task's id (0 or more); -1 for a null pool, -4 when 32 tasks are pending.
int32_t moxThreadPoolSubmit(moxThreadPool* pool, void (*fn)(void*), void* arg);
// Blocks until the task with that id has finished; 0, or -1 for a null pool.
int32_t moxThreadPoolWait(moxThreadPool* pool, int32_t id);
// Stops and joins the workers (pending tasks are dropped) and frees the pool; 0, -1 for a null
// pool, -3 when a destroy is already under way.
int32_t moxThreadPoolDestroy(moxThreadPool* pool);

// Status codes of the base pool.
enum MoxPoolStatus : int32_t {
    MOX_POOL_ERR_NULL = -1,
    MOX_POOL_ERR_STOPPING = -3,
    MOX_POOL_ERR_FULL = -4,
};
