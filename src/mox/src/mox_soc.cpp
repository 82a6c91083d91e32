/*
 * Identifies the chip by matching text from the cpuinfo file, or from the SoC type file when that
 * is not enough, against tables of name prefixes. moxGetBigCoreRange combines the resulting code
 * with the configured CPU count to give a range of cores, and moxSetThreadAffinity binds the
 * calling thread to a list of cores. Lookups leave their results in atomics, and later calls
 * return those without reading the inputs again. The input paths and the CPU count override sit
 * behind one mutex, and replacing them clears the cached results.
 */
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mox/mox_base.h"
#include "mox/mox_image.h"
#include "mox/mox_test_seams.h"
#include "mox_soc_internal.h"

namespace {

constexpr int kLineBytes = 512;

// For the two ids -1 means not looked up yet; for the CPU count it is 0. Each is a lone value that
// publishes no other data, so relaxed loads and stores are enough.
std::atomic<int32_t> gSocId{-1};
std::atomic<int32_t> gSysfsSocId{-1};
std::atomic<int32_t> gConfiguredCpus{0};

// Inputs; tests point them at recorded files.
std::mutex gInputMutex;
std::string gCpuinfoPath = "/proc/cpuinfo";
std::string gSocTypePath = "/sys/devices/soc1/cpu_type";
// Zero means no override, so sysconf is asked.
int32_t gConfiguredCpusOverride = 0;

// Takes a reference so that the copy is made while the lock is held; a by-value parameter would be
// copied before it.
std::string inputPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gInputMutex);
    return path;
}

struct NameCode {
    const char* name;
    int32_t code;
};

// Checked in this order; the first 6 characters of the model decide.
constexpr NameCode kQualcommModels[] = {
    {"SDM660", MOX_SOC_SDM660}, {"SDM710", MOX_SOC_SDM710}, {"SDM670", MOX_SOC_SDM710},
    {"SM6150", MOX_SOC_SM6150}, {"SDM636", MOX_SOC_SDM636}, {"SDM439", MOX_SOC_SDM439},
    {"SDM712", MOX_SOC_SDM710}, {"SDM845", MOX_SOC_SDM845}, {"SDM855", MOX_SOC_SDM855},
    {"SM8150", MOX_SOC_SDM855},
};

constexpr NameCode kMediaTekModels[] = {
    {"MT6762", MOX_SOC_MT6762}, {"MT6765", MOX_SOC_MT6765},
    {"MT6771", MOX_SOC_MT6771}, {"MT6885", MOX_SOC_MT6885},
};

// Prefixes of the SoC type file, checked in this order.
constexpr NameCode kSocTypes[] = {
    {"660", MOX_SOC_SDM660}, {"710", MOX_SOC_SDM710}, {"670", MOX_SOC_SDM710}, {"6150", MOX_SOC_SM6150},
    {"636", MOX_SOC_SDM636}, {"439", MOX_SOC_SDM439}, {"712", MOX_SOC_SDM710}, {"845", MOX_SOC_SDM845},
    {"855", MOX_SOC_SDM855}, {"980", MOX_SOC_980},    {"665", MOX_SOC_SDM660},
};

// Both ends are included: {4, 7} means CPUs 4, 5, 6 and 7.
struct CoreRange {
    int32_t code;
    int32_t first;
    int32_t last;
};

// Big cores of the eight-CPU chips.
constexpr CoreRange kBigCores[] = {
    {MOX_SOC_SDM660, 4, 7}, {MOX_SOC_SDM710, 6, 7}, {MOX_SOC_SM6150, 6, 7}, {MOX_SOC_SDM636, 4, 7},
    {MOX_SOC_SDM439, 0, 3}, {MOX_SOC_SDM845, 4, 7}, {MOX_SOC_SDM855, 4, 7}, {MOX_SOC_MT6762, 0, 3},
    {MOX_SOC_MT6765, 0, 3}, {MOX_SOC_MT6771, 4, 7}, {MOX_SOC_MT6885, 4, 7}, {MOX_SOC_980, 6, 7},
};

bool isEmptyLine(const char* line) { return line[0] == '\0' || line[0] == '\n' || (line[0] == '\r' && line[1] == '\n'); }

}  // namespace

// A reading of 0, when sysconf fails, is returned but not cached, so the next call asks again.
int32_t moxSocConfiguredCpus() {
    int32_t count = gConfiguredCpus.load(std::memory_order_relaxed);
    if (count != 0) {
        return count;
    }
    {
        std::lock_guard<std::mutex> lock(gInputMutex);
        count = gConfiguredCpusOverride;
    }
    if (count == 0) {
        long conf = sysconf(_SC_NPROCESSORS_CONF);
        count = conf > 0 ? static_cast<int32_t>(conf) : 0;
    }
    if (count != 0) {
        gConfiguredCpus.store(count, std::memory_order_relaxed);
    }
    return count;
}

// The first line that is not empty decides. Each table entry is compared over its own length, so
// "6150" and a line break gives MOX_SOC_SM6150. Text that matches no entry gives MOX_SOC_OTHER,
// while a file that is missing or has only empty lines gives MOX_SOC_UNKNOWN.
int32_t moxGetSocIdFromSysfs() {
    int32_t cached = gSysfsSocId.load(std::memory_order_relaxed);
    if (cached != -1) {
        return cached;
    }
    int32_t code = MOX_SOC_UNKNOWN;
    FILE* file = std::fopen(inputPath(gSocTypePath).c_str(), "r");
    if (file != nullptr) {
        char line[kLineBytes];
        while (std::fgets(line, sizeof(line), file) != nullptr) {
            if (isEmptyLine(line)) {
                continue;
            }
            code = MOX_SOC_OTHER;
            for (const NameCode& type : kSocTypes) {
                if (std::strncmp(line, type.name, std::strlen(type.name)) == 0) {
                    code = type.code;
                    break;
                }
            }
            break;
        }
        std::fclose(file);
    }
    gSysfsSocId.store(code, std::memory_order_relaxed);
    return code;
}

int32_t moxGetSocId() {
    int32_t cached = gSocId.load(std::memory_order_relaxed);
    if (cached != -1) {
        return cached;
    }
    int32_t code = MOX_SOC_UNKNOWN;
    gSocId.store(code, std::memory_order_relaxed);
    FILE* file = std::fopen(inputPath(gCpuinfoPath).c_str(), "r");
    if (file == nullptr) {
        return code;
    }
    char line[kLineBytes];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (isEmptyLine(line)) {
            continue;
        }
        if (std::strstr(line, "Hardware") == nullptr) {
            // Provisional: a later Hardware line can replace it, and it stands if the file has
            // none.
            code = moxGetSocIdFromSysfs();
            continue;
        }
        // The words are bounded by the line buffer.
        char word[kLineBytes] = {};
        // A blank in the format matches any run of whitespace, so a tab before the colon is
        // accepted too.
        if (std::sscanf(line, "Hardware        : %511s", word) != 1) {
            word[0] = '\0';
        }
        if (std::strncmp(word, "Qualcomm", 8) == 0) {
            char model[kLineBytes] = {};
            if (std::sscanf(line, "Hardware        : Qualcomm Technologies, Inc %511s", model) == 1) {
                // A model that is not listed leaves the code as it was: the SoC type result if
                // other text came before this line, else MOX_SOC_UNKNOWN.
                for (const NameCode& known : kQualcommModels) {
                    if (std::strncmp(model, known.name, 6) == 0) {
                        code = known.code;
                        break;
                    }
                }
            }
        } else if (std::strncmp(word, "MT", 2) == 0) {
            // The general code stays for models not in the table; "MT6765V" matches on six
            // characters and becomes MOX_SOC_MT6765.
            code = MOX_SOC_MTK;
            for (const NameCode& known : kMediaTekModels) {
                if (std::strncmp(word, known.name, 6) == 0) {
                    code = known.code;
                    break;
                }
            }
        } else {
            code = moxGetSocIdFromSysfs();
        }
        break;
    }
    std::fclose(file);
    gSocId.store(code, std::memory_order_relaxed);
    return code;
}

// Returns 1 when the range can be used for binding. Any count other than eight gives all CPUs and
// 1, without regard to the chip. Eight CPUs with an unlisted chip give 0 to 7 but return 0, which
// moxThreadPoolCreateEx takes as no cores to select.
int32_t moxGetBigCoreRange(int32_t* first, int32_t* last) {
    const int32_t count = moxSocConfiguredCpus();
    const int32_t soc = moxGetSocId();
    *first = 0;
    *last = count - 1;
    if (count != 8) {
        return 1;
    }
    for (const CoreRange& range : kBigCores) {
        if (range.code == soc) {
            *first = range.first;
            *last = range.last;
            return 1;
        }
    }
    return 0;
}

// The position in the list is the CPU number and any non-zero byte selects it. Pid 0 in the call
// below means the calling thread, so a thread has to call this for itself.
int32_t moxSetThreadAffinity(const uint8_t* coreList, uint32_t count) {
    if (count > 64) {
        return MOX_ERR_PARAM;
    }
    if (coreList == nullptr) {
        return MOX_OK;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t i = 0; i < count; ++i) {
        if (coreList[i] != 0) {
            CPU_SET(i, &set);
        }
    }
    // An empty set is refused by the kernel and leaves the affinity as it was.
    (void)sched_setaffinity(0, sizeof(set), &set);
    return MOX_OK;
}

void moxSocResetCaches() {
    gSocId.store(-1);
    gSysfsSocId.store(-1);
    gConfiguredCpus.store(0);
}

void moxSocSetTestInputs(const char* cpuinfoPath, const char* socTypePath, int32_t configuredCpus) {
    {
        std::lock_guard<std::mutex> lock(gInputMutex);
        gCpuinfoPath = cpuinfoPath != nullptr ? cpuinfoPath : "/proc/cpuinfo";
        gSocTypePath = socTypePath != nullptr ? socTypePath : "/sys/devices/soc1/cpu_type";
        gConfiguredCpusOverride = configuredCpus;
    }
    // Cleared after the inputs change; if cleared first, a lookup in between could cache a result
    // from the old ones.
    moxSocResetCaches();
}
