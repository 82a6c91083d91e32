// The skin-soften mask stage on the sample portrait enlarged to 4000 x 3000 and 1920 x 1080, against
// OpenCV's bilateral filter (d 9) of the same luma in the same run, on one thread each; and the
// one-time drawing of the built-in face templates. The stage / bilateral ratio is printed after the
// runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vtaskpool.h"
#include "skin_soften/vsoften_mask.h"
#include "skin_soften_scene.h"

namespace {

using skinsoftenbench::scene;
using skinsoftenbench::Scene;

// Mean seconds per iteration, keyed by a label and the size, such as "stage 4000x3000". The
// benchmark bodies fill the map and main looks the entries up by the same strings, so a label
// changed in one place only makes its ratio line silently disappear.
std::map<std::string, double>& times() {
    static std::map<std::string, double> t;
    return t;
}


// range 2: worker threads of the engine's task pool (0: the tasks run inline on this thread).
void BM_MaskStage(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const int32_t threads = static_cast<int32_t>(state.range(2));
    VTaskPool* pool = threads > 0 ? VTaskPoolCreate(threads, 2) : nullptr;
    Scene& s = scene(w, h);
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    // Adapted once, outside the timed span; each iteration then hands the engine its own copy, so
    // every pass starts from the same values.
    SkinSoftenParam adapted;
    VAdjustSoftenParam(nullptr, nullptr, &kSkinSoftenDefaultParam, &s.outlines, w, h, &adapted);
    GetTemplSkinMsk();  // templates drawn before timing
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        SkinSoftenParam param = adapted;
        SkinSoftenEngine e;
        // The record is zeroed first so that the fields not assigned below are null or zero rather
        // than stack garbage.
        memset(&e, 0, sizeof(e));
        e.pParam = &param;
        e.pOutlines = &s.outlines;
        e.pTaskPool = pool;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = &s.segMask;
        e.pmskSkinSegForPost = &s.segMask;
        VMask masks[kSoftenMaskNum];
        VImage imgs[kSoftenWarpImgNum];
        // Zeroed before the call because the loops below free every slot, whether or not the stage
        // filled it.
        memset(masks, 0, sizeof(masks));
        memset(imgs, 0, sizeof(imgs));
        const int res = VGetCurrentMask_MultiThread(&e, &s.frame.img, masks, imgs);
        // The buffers are released before the clock is read, so the reported time covers the
        // engine's setup, the stage and the cleanup.
        for (VMask& m : masks) VMaskFree(nullptr, &m);
        for (VImage& i : imgs) VImgFree(nullptr, &i);
        if (res != 0) state.SkipWithError("mask stage failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    VTaskPoolDestroy(pool);
    // The library may call this function several times while it looks for an iteration count;
    // assignment keeps the mean of the last call only.
    times()[(threads > 0 ? "pool " : "stage ") + std::to_string(w) + "x" + std::to_string(h)] =
        total / static_cast<double>(state.iterations());
}

void BM_Bilateral(benchmark::State& state) {
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    Scene& s = scene(w, h);
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    // This setting holds for the whole process and keeps the filter on one thread.
    cv::setNumThreads(1);
    cv::Mat out;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        cv::bilateralFilter(s.luma, out, 9, 75.0, 75.0);
        benchmark::DoNotOptimize(out.data);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    times()["bilateral " + std::to_string(w) + "x" + std::to_string(h)] = total / static_cast<double>(state.iterations());
}

// Set by main before the benchmarks run and only read afterwards.
double gTemplateSeconds = 0;

void BM_TemplatesOnce(benchmark::State& state) {
    // Nothing is drawn here: the loop reports the time main measured, which is why the
    // registration asks for manual time and a single iteration.
    for (auto _ : state) state.SetIterationTime(gTemplateSeconds);
}

}  // namespace

BENCHMARK(BM_MaskStage)->Args({4000, 3000, 0})->Args({1920, 1080, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bilateral)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplatesOnce)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The templates are drawn once per process, at the first call: timed here, before anything else.
    const auto t0 = std::chrono::steady_clock::now();
    // This must stay the first call in the process, since a later one would find the templates
    // already drawn and measure almost nothing.
    benchmark::DoNotOptimize(GetTemplSkinMsk());
    gTemplateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\none-time template drawing: %.2f ms\n", gTemplateSeconds * 1e3);
    for (const char* size : {"4000x3000", "1920x1080"}) {
        const auto b = times().find(std::string("bilateral ") + size);
        // A benchmark filtered out on the command line leaves no entry, so its size is skipped;
        // the second test also keeps the division below from a zero divisor.
        if (b == times().end() || b->second <= 0) continue;
        for (const char* kind : {"stage", "pool"}) {
            const auto a = times().find(std::string(kind) + " " + size);
            if (a == times().end()) continue;
            // The ratio is stage time over filter time: 8 ms against 200 ms prints 0.0400, which
            // meets the target.
            printf("%s: mask stage %s %.2f ms, bilateral d 9 (one thread) %.2f ms, ratio %.4f (target <= 0.05)\n",
                   size, kind[0] == 's' ? "inline" : "on a pool of 3 workers and the caller", a->second * 1e3,
                   b->second * 1e3, a->second / b->second);
        }
    }
    return 0;
}
