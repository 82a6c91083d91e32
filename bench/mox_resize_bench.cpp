// Bilinear resizes of the image library against libyuv (ScalePlane, NV12Scale) and OpenCV
// (cv::resize, INTER_LINEAR) on the same inputs, single-threaded: NV21 frames of 4000x3000 and
// 1920x1080 and 512x512 masks at 2:1, 4:1 and 1.5:1 down and 2:1 up, and 1920x1080 at an
// arbitrary ratio. After the runs a table of our time over theirs is printed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <libyuv/scale.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_fixed.h"
#include "best_time_reporter.h"
#include "mox/mox.h"

namespace {

// Times one bilinear resize per table entry with three interchangeable bodies: ours, libyuv and
// OpenCV. Each body builds its own source and target frames before its timing loop, and the source
// noise is seeded from the case, so all three scale identical bytes. main registers every case
// under its name plus a suffix, and after the runs the reporter finds the times by the same names
// to print the ratios.
struct Frame {
    VImage img{};
    std::vector<uint8_t> bytes;

    Frame(uint32_t format, int w, int h) {
        const bool nv = format == kVIFormatNV21;
        bytes.resize(nv ? (size_t)w * h * 3 / 2 : (size_t)w * h);
        img.format = format;
        img.width = (uint32_t)w;
        img.height = (uint32_t)h;
        img.data[0] = bytes.data();
        img.stride[0] = w;
        if (nv) {
            // The chroma plane follows the luma directly in the same buffer, so img points into
            // bytes. A copied Frame would still point at the buffer of the original.
            img.data[1] = bytes.data() + (size_t)w * h;
            img.stride[1] = w;
        }
    }
    int w() const { return (int)img.width; }
    int h() const { return (int)img.height; }
};

struct Case {
    std::string name;
    uint32_t format;
    int sw, sh, dw, dh;
};

// NV21 sizes must be even in both directions because chroma is halved. The 1.5:1 entries are
// therefore approximate: 4000 / 1.5 is 2666.67 and becomes 2666, and 512 / 1.5 is 341.33 and
// becomes 342.
const Case kCases[] = {
    {"nv21_4000x3000_down2", kVIFormatNV21, 4000, 3000, 2000, 1500},
    {"nv21_4000x3000_down4", kVIFormatNV21, 4000, 3000, 1000, 750},
    {"nv21_4000x3000_down1.5", kVIFormatNV21, 4000, 3000, 2666, 2000},
    {"nv21_4000x3000_up2", kVIFormatNV21, 4000, 3000, 8000, 6000},
    {"nv21_1920x1080_down2", kVIFormatNV21, 1920, 1080, 960, 540},
    {"nv21_1920x1080_down4", kVIFormatNV21, 1920, 1080, 480, 270},
    {"nv21_1920x1080_down1.5", kVIFormatNV21, 1920, 1080, 1280, 720},
    {"nv21_1920x1080_up2", kVIFormatNV21, 1920, 1080, 3840, 2160},
    {"nv21_1920x1080_to1366x768", kVIFormatNV21, 1920, 1080, 1366, 768},
    {"mask_512_down2", kVIFormatGray, 512, 512, 256, 256},
    {"mask_512_down4", kVIFormatGray, 512, 512, 128, 128},
    {"mask_512_down1.5", kVIFormatGray, 512, 512, 342, 342},
    {"mask_512_up2", kVIFormatGray, 512, 512, 1024, 1024},
};

Frame makeSource(const Case& c) {
    Frame f(c.format, c.sw, c.sh);
    // The seed depends only on the case, for example 4000 + 2000 = 6000 for the first entry, so
    // each body regenerates the same source.
    std::mt19937 rng(c.sw + c.dw);
    for (auto& b : f.bytes) b = (uint8_t)rng();
    // Returning by value is fine here: a moved vector keeps its heap buffer, so the pointers in
    // img stay valid.
    return f;
}

void ours(benchmark::State& state, const Case& c) {
    const Frame src = makeSource(c);
    Frame dst(c.format, c.dw, c.dh);
    for (auto _ : state) {
        if (zamuResizeBilinear(&src.img, &dst.img, nullptr) != 0) state.SkipWithError("resize failed");
        benchmark::DoNotOptimize(dst.bytes.data());
    }
}

void withLibyuv(benchmark::State& state, const Case& c) {
    const Frame src = makeSource(c);
    Frame dst(c.format, c.dw, c.dh);
    for (auto _ : state) {
        if (c.format == kVIFormatNV21) {
            // An NV12 scaler also serves NV21, since it filters the two interleaved chroma
            // channels independently and their order does not matter.
            libyuv::NV12Scale(src.img.data[0], src.img.stride[0], src.img.data[1], src.img.stride[1], c.sw, c.sh,
                              dst.img.data[0], dst.img.stride[0], dst.img.data[1], dst.img.stride[1], c.dw, c.dh,
                              libyuv::kFilterBilinear);
        } else {
            libyuv::ScalePlane(src.img.data[0], src.img.stride[0], c.sw, c.sh, dst.img.data[0], dst.img.stride[0],
                               c.dw, c.dh, libyuv::kFilterBilinear);
        }
        benchmark::DoNotOptimize(dst.bytes.data());
    }
}

void withOpenCV(benchmark::State& state, const Case& c) {
    const Frame src = makeSource(c);
    Frame dst(c.format, c.dw, c.dh);
    cv::Mat sy(c.sh, c.sw, CV_8UC1, src.img.data[0], src.img.stride[0]);
    // Wraps the target at its final size and type, so resize writes into dst and allocates no new
    // output while being timed.
    cv::Mat dy(c.dh, c.dw, CV_8UC1, dst.img.data[0], dst.img.stride[0]);
    // Both stay empty for gray masks, and the timing loop uses that to skip the chroma resize.
    cv::Mat suv, duv;
    if (c.format == kVIFormatNV21) {
        // Two-channel pixels keep each chroma pair together, and the width counts pairs: a
        // 2666x2000 target has 1333x1000 of them.
        suv = cv::Mat(c.sh / 2, c.sw / 2, CV_8UC2, src.img.data[1], src.img.stride[1]);
        duv = cv::Mat(c.dh / 2, c.dw / 2, CV_8UC2, dst.img.data[1], dst.img.stride[1]);
    }
    for (auto _ : state) {
        cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_LINEAR);
        if (!suv.empty()) cv::resize(suv, duv, duv.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
}

// The fastest real time per case (ms), printed as ratios after the runs.
class RatioReporter : public BestTimeReporter {
public:
    void printRatios() const {
        std::printf("\n%-26s %12s %12s %12s %10s %10s\n", "case", "ours ms", "libyuv ms", "opencv ms", "/libyuv",
                    "/opencv");
        for (const Case& c : kCases) {
            const double o = get(c.name + "/ours"), y = get(c.name + "/libyuv"), v = get(c.name + "/opencv");
            // Leaves out cases with no time for our side, such as those excluded by a filter.
            if (o <= 0) continue;
            // A ratio below 1 means ours is faster: 3 ms against 6 ms prints 0.50. Where the other
            // time is not positive the ratio prints as 0.00 instead of dividing.
            std::printf("%-26s %12.3f %12.3f %12.3f %10.2f %10.2f\n", c.name.c_str(), o, y, v,
                        y > 0 ? o / y : 0.0, v > 0 ? o / v : 0.0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    zbbench::takeFixedIterations(&argc, argv);
    // Keeps OpenCV from spreading a resize over several cores, which would distort a
    // single-threaded comparison.
    cv::setNumThreads(1);
    for (const Case& c : kCases) {
        zbbench::add(c.name + "/ours", ours, c);
        zbbench::add(c.name + "/libyuv", withLibyuv, c);
        zbbench::add(c.name + "/opencv", withOpenCV, c);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
