// The skin soften's CPU road alone: MOXCSS_Process on the adapter's record at level 20 (mask stage,
// band pipeline, one band on this thread) over the sample portrait stretched to 1920 x 1080 and
// 4000 x 3000, against OpenCV's bilateral filter (d 9, sigmas 30 and 7) of the same luma, one thread
// each. Its cases take the fixed-iteration mode of scripts/icount.sh; the ratios are printed after
// the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_fixed.h"
#include "best_time_reporter.h"
#include "imgops/skin_soften.h"
#include "skin_soften/vsoften_band.h"
#include "skin_soften_scene.h"

namespace {

constexpr int32_t kSizes[][2] = {{1920, 1080}, {4000, 3000}};

std::string caseName(int32_t w, int32_t h) { return "SoftenCPU_" + std::to_string(w) + "x" + std::to_string(h); }

void runSoften(benchmark::State& state, int32_t w, int32_t h) {
    skinsoftenbench::Scene& s = skinsoftenbench::scene(w, h);
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    SkinSoftenParam param;
    skinSoftenFillParam(1, {20}, &param);
    param.bEnableGPU = 0;
    std::vector<uint8_t> out(s.frame.bytes.size());
    VImage dst = s.frame.img;
    dst.data[0] = out.data();
    dst.data[1] = out.data() + static_cast<size_t>(w) * h;
    for (auto _ : state) {
        SkinSoftenEngine e;
        memset(&e, 0, sizeof(e));
        e.pParam = &param;
        e.pOutlines = &s.outlines;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = &s.segMask;
        VImage in = s.frame.img;
        if (MOXCSS_Process(&e, &in, &dst) != 0) {
            state.SkipWithError("MOXCSS_Process failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void runBilateral(benchmark::State& state, int32_t w, int32_t h) {
    skinsoftenbench::Scene& s = skinsoftenbench::scene(w, h);
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    cv::Mat out;
    for (auto _ : state) {
        cv::bilateralFilter(s.luma, out, 9, 30, 7);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    zbbench::takeFixedIterations(&argc, argv);
    cv::setNumThreads(1);
    for (const auto& sz : kSizes) {
        zbbench::add(caseName(sz[0], sz[1]) + "/ours", runSoften, sz[0], sz[1]);
        zbbench::add(caseName(sz[0], sz[1]) + "/opencv", runBilateral, sz[0], sz[1]);
    }
    benchmark::Initialize(&argc, argv);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-24s %10s %12s %10s\n", "case", "ours ms", "bilateral", "/bilateral");
    for (const auto& sz : kSizes) {
        const std::string c = caseName(sz[0], sz[1]);
        const double o = reporter.get(c + "/ours"), b = reporter.get(c + "/opencv");
        if (o > 0 && b > 0) std::printf("%-24s %10.2f %12.2f %10.3f\n", c.c_str(), o, b, o / b);
    }
    benchmark::Shutdown();
    return 0;
}
