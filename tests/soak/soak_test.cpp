// The library through its C interface on the bundled sample: 200 frames on one handle, then
// create, init, process, uninit, destroy cycles. Every call returns 0, the open descriptors and
// threads come back to their counts, and past the warm-up cycles the resident size grows by less
// than 48 KB a cycle.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "portrait_fixture.h"
#include "require_opencl.h"
#include "zamu_bilta.h"

namespace {

constexpr int kFrames = 200;

// Every cycle builds the programs from their binaries in a new OpenCL context. PoCL keeps one
// LLVM context for all the OpenCL contexts alive and frees it with the last of them; the
// skin-soften engine's context lives as long as the process, so every build leaves its LLVM types
// and metadata behind for good (about 4 KB a cycle) and the heap's pages fragment around them: the
// resident size grows by 30-60 KB a cycle over the first cycles and by 5-30 KB a cycle from the
// fiftieth on. So the growth is the slope of a least-squares line (single readings scatter by some
// 300 KB) over the cycles after a warm-up, and the bound lies between that and a leak of ours of
// 64 KB a cycle.

// gcc announces AddressSanitizer with a macro, clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZB_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZB_SOAK_ASAN 1
#endif
#endif
#if defined(ZB_SOAK_ASAN) || defined(ZB_TEST_EMULATED)
// The sanitizer's quarantine holds freed blocks, and under an emulator the resident size also
// counts the emulator's translated code, which grows with every newly built kernel: it says
// nothing there, and the cycles only serve the call, descriptor and thread checks.
constexpr bool kMeasureResident = false;
constexpr int kWarmupCycles = 30;
constexpr int kMeasuredCycles = 0;
#else
constexpr bool kMeasureResident = true;
constexpr int kWarmupCycles = 50;
constexpr int kMeasuredCycles = 50;
#endif
constexpr double kMaxGrowthPerCycle = 48.0 * 1024;

int entries(const char* folder) {
    int n = 0;
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

struct Usage {
    long rss;
    int fds, threads;
};
// Free heap pages go back to the system first: the resident size then counts what is held, not
// what the allocator keeps for reuse.
Usage usage() {
    malloc_trim(0);
    return {residentBytes(), entries("/proc/self/fd"), entries("/proc/self/task")};
}

// The sample's frame, masks and face record.
class Sample {
public:
    Sample() : fixture(zbtest::PortraitFixture::get()) {
        const std::string dir = ZB_SAMPLE_DATA_DIR;
        const char* names[3] = {"portrait_mask.png", "skin_mask.png", "hair_mask.png"};
        for (int i = 0; i < 3; ++i) masks[i] = zbtest::readPng(dir + "/" + names[i], 1);
        out.resize(fixture.nv21.bytes.size());
        for (int i = 0; i < 4; ++i) face.faceRect[i] = fixture.face.box[i];
        for (int i = 0; i < zbtest::PortraitFixture::kPointNum; ++i) {
            points.push_back(fixture.face.points[i][0]);
            points.push_back(fixture.face.points[i][1]);
        }
        face.confidence = fixture.face.confidences[0];
        face.roll = fixture.face.roll;
        face.yaw = fixture.face.yaw;
        face.pitch = fixture.face.pitch;
        face.keyPoints = points.data();
        face.keyPointNum = zbtest::PortraitFixture::kPointNum;
        face.keyPointConfs = fixture.face.confidences;
        face.keyPointConfsNum = 8;
        for (int i = 0; i < 3; ++i) face.keyPoses[i] = fixture.face.keyPoses[i];
        face.keyPartNum = 1;
        face.keyPartType[0] = 1;
        face.keyPartPointNum[0] = zbtest::PortraitFixture::kPointNum;
    }
    bool ok() const {
        bool all = fixture.ok();
        for (const zbtest::PngImage& m : masks) all = all && m.width == zbtest::PortraitFixture::kSize;
        return all;
    }
    BiltaInitParam init() const {
        BiltaInitParam p{};
        p.format = kVIFormatNV21;
        p.width = p.height = zbtest::PortraitFixture::kSize;
        p.isoValue = 100;
        p.luxIndex = 200.0f;
        p.drcGain = p.lensRatio = p.digitalZoom = p.uiZoom = 1.0f;
        p.faceNum = 1;
        p.pFaceInfos = &face;
        return p;
    }
    BiltaProcParam proc() {
        BiltaProcParam p{};
        p.srcImg = fixture.nv21.img;
        p.dstImg = fixture.nv21.img;
        p.dstImg.data[0] = out.data();
        p.dstImg.data[1] = out.data() + static_cast<size_t>(zbtest::PortraitFixture::kSize) * zbtest::PortraitFixture::kSize;
        for (int i = 0; i < 3; ++i) {
            VImage& m = p.segMasks[i];
            m.format = kVIFormatGray;
            m.width = m.height = zbtest::PortraitFixture::kSize;
            m.data[0] = masks[i].pixels.data();
            m.stride[0] = zbtest::PortraitFixture::kSize;
        }
        return p;
    }

private:
    const zbtest::PortraitFixture& fixture;
    zbtest::PngImage masks[3];
    std::vector<uint8_t> out;
    std::vector<int32_t> points;
    BiltaFaceInfo face{};
};

void* create() {
    static const std::string conf = std::string(ZB_SAMPLE_DATA_DIR) + "/skin_example.xml";
    BiltaCreateParam p{};
    p.confPath = conf.c_str();
    p.logLevel = 1;
    return zamuBiltaCreate(&p);
}

// The least-squares slope of values over their indices.
double slope(const std::vector<long>& values) {
    const double n = static_cast<double>(values.size());
    const double meanX = (n - 1) / 2;
    double meanY = 0;
    for (long v : values) meanY += static_cast<double>(v) / n;
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double dx = static_cast<double>(i) - meanX;
        sxy += dx * (static_cast<double>(values[i]) - meanY);
        sxx += dx * dx;
    }
    return sxy / sxx;
}

// One create, init, frames, uninit, destroy; the number of calls that did not return 0.
int cycle(Sample& sample, int frames) {
    void* h = create();
    if (h == nullptr) return 1;
    const BiltaInitParam init = sample.init();
    int failed = zamuBiltaInit(h, &init) != 0;
    BiltaProcParam proc = sample.proc();
    for (int i = 0; i < frames; ++i) failed += zamuBiltaProcess(h, &proc) != 0;
    failed += zamuBiltaUninit(h) != 0;
    failed += zamuBiltaDestroy(h) != 0;
    return failed;
}

TEST(Soak, FramesAndCyclesKeepMemoryDescriptorsAndThreads) {
    REQUIRE_OPENCL();
    Sample sample;
    ASSERT_TRUE(sample.ok());
    ASSERT_EQ(cycle(sample, kFrames), 0) << "a call failed during the frames on one handle";
    const Usage first = usage();
    int failed = 0;
    for (int i = 0; i < kWarmupCycles; ++i) failed += cycle(sample, 1);
    // The reading after the last warm-up cycle, then one after each measured cycle.
    std::vector<long> resident;
    if (kMeasureResident) resident.push_back(usage().rss);
    for (int i = 0; i < kMeasuredCycles; ++i) {
        failed += cycle(sample, 1);
        resident.push_back(usage().rss);
    }
    const Usage last = usage();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_EQ(last.threads, first.threads);
    if (kMeasureResident) {
        const double growth = slope(resident);
        EXPECT_LT(growth, kMaxGrowthPerCycle) << "resident " << first.rss << " after the first cycle, "
                                              << resident.front() << " -> " << resident.back()
                                              << " over the measured cycles, " << growth << " bytes a cycle";
    }
}

}  // namespace
