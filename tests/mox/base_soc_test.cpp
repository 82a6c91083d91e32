// SoC detection from recorded cpuinfo and SoC-type text, big-core ranges and thread affinity.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mox/mox_base.h"
#include "mox/mox_test_seams.h"
#include "test_support.h"

namespace {

// Recorded inputs: the cpuinfo of an arm64 phone up to its "Hardware" line.
const char kCpuHead[] =
    "processor\t: 0\n"
    "BogoMIPS\t: 38.40\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics\n"
    "CPU implementer\t: 0x51\n"
    "CPU part\t: 0x803\n"
    "\n";

std::string hardware(const std::string& text) { return std::string(kCpuHead) + "Hardware\t: " + text + "\n"; }

// Points SoC detection at two files in a temporary directory for the lifetime of one object. The
// destructor body runs before dir is destroyed, so the override is withdrawn while the directory
// object still exists.
struct SocInputs {
    zbtest::TempDir dir;
    // Empty content for a file means the file is absent.
    SocInputs(const std::string& cpuinfo, const std::string& socType, int32_t cpus) {
        std::string cpuPath = dir.file("cpuinfo");
        std::string socPath = dir.file("cpu_type");
        if (!cpuinfo.empty()) {
            dir.write("cpuinfo", cpuinfo);
        }
        if (!socType.empty()) {
            dir.write("cpu_type", socType);
        }
        // Both paths are passed even when a file was not written, so an absent file is tested as a
        // path with nothing behind it and not as a null path, which the destructor uses to end the
        // override.
        moxSocSetTestInputs(cpuPath.c_str(), socPath.c_str(), cpus);
    }
    ~SocInputs() { moxSocSetTestInputs(nullptr, nullptr, 0); }
};

// soc is expected from moxGetSocId and sysfs from moxGetSocIdFromSysfs. The two part where cpuinfo
// names the chip but the SoC-type file is missing, as in the SDM660 row with 2 and 0.
struct SocCase {
    const char* what;
    std::string cpuinfo;  // empty: no file
    std::string socType;  // empty: no file
    int32_t soc;
    int32_t sysfs;
    int32_t known, first, last;  // big cores with 8 configured CPUs
};

// Beyond the plain chip names, the rows pin which source wins. A Qualcomm or MediaTek Hardware
// line decides by itself; another vendor, or no Hardware line, falls back to the SoC type, so
// Exynos9820 with "980" gives 257. An unlisted Qualcomm model gives 7 from "845" when other lines
// come first, but 0 when Hardware is the first line.
std::vector<SocCase> socCases() {
    const std::string qc = "Qualcomm Technologies, Inc ";
    return {
        {"SDM660", hardware(qc + "SDM660"), "", 2, 0, 1, 4, 7},
        {"SDM710", hardware(qc + "SDM710"), "", 3, 0, 1, 6, 7},
        {"SDM670", hardware(qc + "SDM670"), "", 3, 0, 1, 6, 7},
        {"SDM712", hardware(qc + "SDM712"), "", 3, 0, 1, 6, 7},
        {"SM6150", hardware(qc + "SM6150"), "", 4, 0, 1, 6, 7},
        {"SDM636", hardware(qc + "SDM636"), "", 5, 0, 1, 4, 7},
        {"SDM439", hardware(qc + "SDM439"), "", 6, 0, 1, 0, 3},
        {"SDM845", hardware(qc + "SDM845"), "", 7, 0, 1, 4, 7},
        {"SDM855", hardware(qc + "SDM855"), "", 8, 0, 1, 4, 7},
        {"SM8150", hardware(qc + "SM8150"), "", 8, 0, 1, 4, 7},
        {"blanks before the colon", std::string(kCpuHead) + "Hardware        : Qualcomm Technologies, Inc SDM845\n", "",
         7, 0, 1, 4, 7},
        {"Hardware as the first line", "Hardware\t: " + qc + "SDM660\n", "", 2, 0, 1, 4, 7},
        {"unknown Qualcomm model keeps what earlier lines read", hardware(qc + "SM9999"), "845\n", 7, 7, 1, 4, 7},
        {"unknown Qualcomm model on the first line", "Hardware\t: " + qc + "SM9999\n", "845\n", 0, 7, 0, 0, 7},
        {"MT6762", hardware("MT6762"), "", 129, 0, 1, 0, 3},
        {"MT6765", hardware("MT6765V/WB"), "", 130, 0, 1, 0, 3},
        {"MT6771", hardware("MT6771V/C"), "", 131, 0, 1, 4, 7},
        {"MT6885", hardware("MT6885Z/CZA"), "", 132, 0, 1, 4, 7},
        {"other MediaTek", hardware("MT6789"), "", 128, 0, 0, 0, 7},
        {"other vendor asks the SoC type", hardware("Exynos9820"), "980\n", 257, 257, 1, 6, 7},
        {"other vendor, no SoC type", hardware("Exynos9820"), "", 0, 0, 0, 0, 7},
        {"no Hardware line, 980", kCpuHead, "980\n", 257, 257, 1, 6, 7},
        {"no Hardware line, 660", kCpuHead, "660\n", 2, 2, 1, 4, 7},
        {"no Hardware line, 665", kCpuHead, "665\n", 2, 2, 1, 4, 7},
        {"no Hardware line, 710", kCpuHead, "710\n", 3, 3, 1, 6, 7},
        {"no Hardware line, 670", kCpuHead, "670\n", 3, 3, 1, 6, 7},
        {"no Hardware line, 712", kCpuHead, "712\n", 3, 3, 1, 6, 7},
        {"no Hardware line, 6150", kCpuHead, "6150\n", 4, 4, 1, 6, 7},
        {"no Hardware line, 636", kCpuHead, "636\n", 5, 5, 1, 4, 7},
        {"no Hardware line, 439", kCpuHead, "439\n", 6, 6, 1, 0, 3},
        {"no Hardware line, 845", kCpuHead, "845\n", 7, 7, 1, 4, 7},
        {"no Hardware line, 855", kCpuHead, "855\n", 8, 8, 1, 4, 7},
        {"SoC type after blank lines", kCpuHead, "\n\n855\n", 8, 8, 1, 4, 7},
        {"SoC type by prefix", kCpuHead, "8450\n", 7, 7, 1, 4, 7},
        {"unknown SoC type", kCpuHead, "123\n", 1, 1, 0, 0, 7},
        {"empty SoC type file", kCpuHead, "\n\n", 0, 0, 0, 0, 7},
        {"no SoC type file", kCpuHead, "", 0, 0, 0, 0, 7},
        {"no cpuinfo", "", "845\n", 0, 7, 0, 0, 7},
        {"Hardware word longer than the line buffer", hardware(std::string(700, 'Q')), "439\n", 6, 6, 1, 0, 3},
    };
}

TEST(MoxSoc, EveryChipAndItsBigCores) {
    for (const SocCase& c : socCases()) {
        // Built anew for each row. As the ids are cached, the loop depends on installing new
        // inputs to drop the previous row's answers.
        SocInputs inputs(c.cpuinfo, c.socType, 8);
        EXPECT_EQ(moxGetSocId(), c.soc) << c.what;
        EXPECT_EQ(moxGetSocIdFromSysfs(), c.sysfs) << c.what;
        // -9 is no possible CPU index, so the checks below also prove that both outputs are
        // written when the range is unknown: the call then returns 0 and still gives 0 to 7.
        int32_t first = -9, last = -9;
        EXPECT_EQ(moxGetBigCoreRange(&first, &last), c.known) << c.what;
        EXPECT_EQ(first, c.first) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
    }
}

// The chip table applies to 8 configured CPUs. With another count the range is the whole machine
// and counts as known, even for the unlisted SM9999; 6 CPUs give 0 to 5.
TEST(MoxSoc, OtherCpuCountsUseEveryCore) {
    for (int32_t cpus : {1, 4, 6, 10, 15}) {
        for (const char* chip : {"SDM845", "SDM439", "SM9999"}) {
            SocInputs inputs(hardware(std::string("Qualcomm Technologies, Inc ") + chip), "", cpus);
            int32_t first = -9, last = -9;
            EXPECT_EQ(moxGetBigCoreRange(&first, &last), 1) << cpus << " " << chip;
            EXPECT_EQ(first, 0) << cpus << " " << chip;
            EXPECT_EQ(last, cpus - 1) << cpus << " " << chip;
        }
    }
}

TEST(MoxSoc, ReadOnceAndCached) {
    SocInputs inputs(hardware("Qualcomm Technologies, Inc SDM845"), "980\n", 8);
    EXPECT_EQ(moxGetSocId(), 7);
    EXPECT_EQ(moxGetSocIdFromSysfs(), 257);
    // Changed files are not read again until the caches are cleared.
    inputs.dir.write("cpuinfo", hardware("MT6771"));
    // Both files now name other chips than before, so a second read would show up as 131 or 2 in
    // place of the cached 7 and 257.
    inputs.dir.write("cpu_type", "660\n");
    EXPECT_EQ(moxGetSocId(), 7);
    EXPECT_EQ(moxGetSocIdFromSysfs(), 257);
    moxSocResetCaches();
    EXPECT_EQ(moxGetSocId(), 131);
    EXPECT_EQ(moxGetSocIdFromSysfs(), 2);
}

TEST(MoxSoc, LiveSystemIsReadable) {
    moxSocSetTestInputs(nullptr, nullptr, 0);
    const int32_t soc = moxGetSocId();
    EXPECT_GE(soc, 0);
    int32_t first = -9, last = -9;
    const int32_t known = moxGetBigCoreRange(&first, &last);
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    // With 8 CPUs the range depends on the chip of the machine running the test, so nothing is
    // asserted about it there.
    if (cpus != 8) {
        EXPECT_EQ(known, 1);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, cpus - 1);
    }
}

// Pid 0 means the calling thread, so this has to run inside the thread being examined. The indices
// come out in ascending order, which lets callers take the lowest and highest with front and back
// and compare whole vectors.
std::vector<int> affinityOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) {
            cpus.push_back(i);
        }
    }
    return cpus;
}

TEST(MoxSetThreadAffinity, PinsTheCallingThreadOnly) {
    const std::vector<int> allowed = affinityOfThisThread();
    ASSERT_GE(allowed.size(), 2u) << "needs two CPUs";
    const int a = allowed.front();
    const int b = allowed.back();
    // b is used as an index into the 64-entry lists below.
    ASSERT_LT(b, 64);

    struct Case {
        const char* what;
        std::vector<uint8_t> list;  // empty with useNull: a null list
        bool useNull;
        uint32_t count;
        int32_t ret;
        std::vector<int> expected;  // empty: unchanged
    };
    std::vector<uint8_t> ab(64, 0);
    ab[a] = 1;
    ab[b] = 7;  // any non-zero byte selects
    std::vector<uint8_t> onlyB(65, 0);
    onlyB[b] = 1;
    std::vector<uint8_t> none(64, 0);
    // Selects a and b but is passed with a count of b, which puts entry b just past the end. As a
    // is lower than b, a alone must remain.
    std::vector<uint8_t> beyondCount(64, 0);
    beyondCount[a] = 1;
    beyondCount[b] = 1;
    const std::vector<Case> cases = {
        {"two CPUs", ab, false, 64, 0, {a, b}},
        {"count cuts the list", beyondCount, false, static_cast<uint32_t>(b), 0, {a}},
        {"65 entries refused", onlyB, false, 65, 3, {}},
        {"null list", {}, true, 8, 0, {}},
        {"empty selection", none, false, 64, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> after;
        int32_t ret = -1;
        // Each case runs on a new thread, which inherits the full mask of this one. That makes
        // "unchanged" equal to allowed and keeps one case from narrowing the next. The join orders
        // the writes to ret and after before they are read.
        std::thread t([&]() {
            ret = moxSetThreadAffinity(c.useNull ? nullptr : c.list.data(), c.count);
            after = affinityOfThisThread();
        });
        t.join();
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(after, c.expected.empty() ? allowed : c.expected) << c.what;
    }
    EXPECT_EQ(affinityOfThisThread(), allowed);
}

}  // namespace
