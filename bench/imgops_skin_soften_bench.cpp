// The skin soften's CPU road (the adapter and the engine it runs) at level 20 on the sample portrait
// enlarged to 4000 x 3000 and 1920 x 1080, one thread, against OpenCV's bilateral filter of the same
// luma and its edge-preserving filter of the BGR frame; and the level-1 non-local filter alone
// against a bilateral filter of that level. After the runs a table of our time over theirs is
// printed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "imgops/skin_soften.h"
#include "portrait_fixture.h"
#include "skin_soften/vsoften_band.h"

namespace {

// The portrait at width x height: NV21, BGR, the skin mask at a quarter size and the face.
struct Scene {
    zbtest::Nv21Frame src;
    std::vector<uint8_t> dstBytes;
    VImage dst{};
    cv::Mat bgr;
    std::vector<uint8_t> mask;
    VImage skin{};
    std::vector<FaceItem> faces;
    // Stays false when the portrait could not be loaded; the other members are then empty and a
    // benchmark has to skip before using them.
    bool ok = false;

    Scene(int32_t w, int32_t h) {
        const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
        if (!fx.ok()) {
            std::fprintf(stderr, "portrait: %s\n", fx.error().c_str());
            return;
        }
        // This header wraps the fixture's pixels without copying. The cast is there because
        // cv::Mat takes a non-const pointer; the pixels are only read.
        cv::Mat rgb(fx.rgb.height, fx.rgb.width, CV_8UC3, const_cast<uint8_t*>(fx.rgb.pixels.data()));
        cv::Mat big;
        cv::resize(rgb, big, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        src = zbtest::rgbToNv21(big.data, w, h);
        cv::cvtColor(big, bgr, cv::COLOR_RGB2BGR);
        dstBytes = src.bytes;
        // Copying the descriptor takes over format, size and strides, but also the source plane
        // pointers, so both planes are redirected into dstBytes at once. The chroma plane starts
        // right after the luma, at byte 12,000,000 for 4000 x 3000.
        dst = src.img;
        dst.data[0] = dstBytes.data();
        dst.data[1] = dstBytes.data() + static_cast<size_t>(w) * h;
        cv::Mat m(fx.skinMask.height, fx.skinMask.width, CV_8UC1, const_cast<uint8_t*>(fx.skinMask.pixels.data()));
        cv::Mat small;
        // Nearest sampling keeps the mask's own values and blends no new ones along its edges. A
        // 4000 x 3000 scene gets a 1000 x 750 mask.
        cv::resize(m, small, cv::Size(w / 4, h / 4), 0, 0, cv::INTER_NEAREST);
        // The resize allocates small itself, so its rows are contiguous and total() bytes cover
        // the whole mask.
        mask.assign(small.data, small.data + small.total());
        skin.format = kVIFormatGray;
        skin.width = static_cast<uint32_t>(w / 4);
        skin.height = static_cast<uint32_t>(h / 4);
        skin.data[0] = mask.data();
        skin.stride[0] = w / 4;
        FaceItem face{};
        face.pointNum = 103;
        // Each axis has its own factor because the enlargement need not keep the portrait's
        // proportions. The casts below drop the fraction: with a factor of 2.5, coordinate 101
        // becomes 252.
        const double sx = static_cast<double>(w) / fx.rgb.width, sy = static_cast<double>(h) / fx.rgb.height;
        for (int32_t k = 0; k < 103; ++k) {
            face.points[k][0] = static_cast<int32_t>(fx.face.points[k][0] * sx);
            face.points[k][1] = static_cast<int32_t>(fx.face.points[k][1] * sy);
        }
        for (int32_t k = 0; k < 8; ++k) face.confidences[k] = fx.face.confidences[k];
        faces.push_back(face);
        ok = true;
    }
    // Returns a header over the luma at the start of src.bytes, not a copy, so it is valid only
    // while the scene lives.
    cv::Mat luma() const { return cv::Mat(static_cast<int>(src.img.height), static_cast<int>(src.img.width), CV_8UC1,
                                          const_cast<uint8_t*>(src.bytes.data())); }
};

// Builds a scene on first request and hands out the same one afterwards, so repeated benchmark
// calls do not pay for the enlargement again. Scenes are kept by pointer because their image
// descriptors point into their own vectors, and they live until the process ends.
Scene& scene(int32_t w, int32_t h) {
    static std::map<int64_t, Scene*> scenes;
    // The width fills the upper 32 bits and the height the lower ones, so 1920 x 1080 and 1080 x
    // 1920 get different keys. A new key starts as a null pointer, which triggers the build below.
    Scene*& s = scenes[static_cast<int64_t>(w) << 32 | h];
    if (s == nullptr) s = new Scene(w, h);
    return *s;
}

void BM_SkinSoften(benchmark::State& state) {
    Scene& s = scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    for (auto _ : state) {
        // The source and the destination are separate buffers, so each iteration starts from the
        // same unfiltered frame.
        const int res = skinSoftenProcess(s.faces, {20}, s.src.img, s.skin, s.dst);
        if (res != 0) {
            state.SkipWithError("skinSoftenProcess failed");
            break;
        }
        benchmark::DoNotOptimize(s.dstBytes.data());
    }
}

void BM_Bilateral(benchmark::State& state) {
    Scene& s = scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    const cv::Mat in = s.luma();
    cv::Mat out;
    for (auto _ : state) {
        // The arguments are a 9-pixel neighbourhood, a colour sigma of 30 and a spatial sigma of
        // 7.
        cv::bilateralFilter(in, out, 9, 30, 7);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_EdgePreserving(benchmark::State& state) {
    Scene& s = scene(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    cv::Mat out;
    for (auto _ : state) {
        // Works on the three-channel BGR frame with OpenCV's default mode and sigmas, while the
        // bilateral case handles the luma alone.
        cv::edgePreservingFilter(s.bgr, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// Level 1 of the 12 MP frame with the band margin of five levels (7 x 2^5 >> 1 = 112 pixels).
struct LevelOne {
    cv::Mat level;
    VMask view{};
    std::vector<uint8_t> mask;
    VMask skin{};
    // valid and abs describe the same area as left, top, right, bottom: valid within the padded
    // image (112, 112, 2112, 1612), abs within the level without its margin (0, 0, 2000, 1500).
    int32_t valid[4], pad[4] = {0, 0, 0, 0}, abs[4];
    LevelOne() {
        Scene& s = scene(4000, 3000);
        cv::Mat half;
        // At exactly half size, area interpolation averages each 2 x 2 block of the luma.
        cv::resize(s.luma(), half, cv::Size(2000, 1500), 0, 0, cv::INTER_AREA);
        // The margin is filled by mirroring the edge pixels, and the padded level becomes 2224 x
        // 1724.
        cv::copyMakeBorder(half, level, 112, 112, 112, 112, cv::BORDER_REFLECT);
        view = VMask{level.data, static_cast<int32_t>(level.step[0]), level.cols, level.rows};
        // One mask cell stands for an 8 x 8 block: 2000 / 8 is 250, and 1500 / 8 is 187.5, rounded
        // up to 188. With 255 everywhere no block differs from another in its skin value.
        mask.assign(static_cast<size_t>(250) * 188, 255);
        skin = VMask{mask.data(), 250, 250, 188};
        const int32_t v[4] = {112, 112, 112 + 2000, 112 + 1500}, a[4] = {0, 0, 2000, 1500};
        memcpy(valid, v, sizeof(v));
        memcpy(abs, a, sizeof(a));
    }
};

LevelOne& levelOne() {
    static LevelOne* l = new LevelOne();
    return *l;
}

void BM_LevelOneNL(benchmark::State& state) {
    LevelOne& l = levelOne();
    // The filter gets a single view for input and output, so it runs on a clone and the shared
    // level stays as built for the bilateral case.
    cv::Mat work = l.level.clone();
    VMask view{work.data, static_cast<int32_t>(work.step[0]), work.cols, work.rows};
    // The weight reaches the filter through integer arithmetic: 82 * 99 is 8118, divided by 100
    // gives 81, and 100 - 81 passes 19.
    for (auto _ : state) {
        // Filter type 4 at level 20: soften 12, weight 82, radius 3, 8 x 8 blocks.
        const int res = VFilter_SNL_U8_Ext(nullptr, &view, l.valid, l.pad, l.abs, &l.skin, 8, 3, 100 - 82 * 99 / 100, 88);
        if (res != 0) {
            state.SkipWithError("VFilter_SNL_U8_Ext failed");
            break;
        }
        benchmark::DoNotOptimize(work.data);
    }
}

void BM_LevelOneBilateral(benchmark::State& state) {
    LevelOne& l = levelOne();
    // The crop removes the margin, so both filters cover the same 2000 x 1500 pixels. Cloning
    // detaches it from the padded level; on a plain sub-rectangle OpenCV could read the pixels
    // around it.
    const cv::Mat in = l.level(cv::Rect(112, 112, 2000, 1500)).clone();
    cv::Mat out;
    for (auto _ : state) {
        // The diameter of 7 matches the radius of 3 in the non-local call (2 * 3 + 1).
        cv::bilateralFilter(in, out, 7, 30, 7);
        benchmark::DoNotOptimize(out.data);
    }
}


// The spot and colour-block steps (coarse-feature light curve, colour blocks) on against off: the
// engine on the adapter's record at level 20, with the skin mask as its segmentation.
void BM_SpotSteps(benchmark::State& state) {
    Scene& s = scene(4000, 3000);
    if (!s.ok) {
        state.SkipWithError("no portrait");
        return;
    }
    SkinSoftenParam param;
    skinSoftenFillParam(1, {20}, &param);
    param.bEnableGPU = 0;
    // Argument 0 clears the per-level strengths and the three switches; with argument 1 the record
    // stays as skinSoftenFillParam left it. The rest of the setup is the same for both, so their
    // difference is the cost of these steps.
    if (state.range(0) == 0) {
        for (int32_t i = 0; i < kSoftenLevelNum; ++i) param.cfLevel[i] = param.deColorBlockLevel[i] = 0;
        param.bEnableSkinColor = param.bEnableDeColorBlock = param.bValidDeCoarseTex = 0;
    }
    std::vector<uint8_t> seg(s.mask.size());
    // The segmentation has the opposite sense to the scene's mask: a value of 200 becomes 0 and a
    // value of 40 becomes 255.
    for (size_t i = 0; i < seg.size(); ++i) seg[i] = s.mask[i] < 128 ? 255 : 0;
    const VMask segMask{seg.data(), static_cast<int32_t>(s.skin.width), static_cast<int32_t>(s.skin.width),
                        static_cast<int32_t>(s.skin.height)};
    // Declared outside the loop so that the outline storage outlives each engine run that reads
    // it.
    int32_t block[kSoftenOutlineWords];
    FaceOutlines outlines;
    skinSoftenFillOutlines(s.faces, block, &outlines);
    for (auto _ : state) {
        // A fresh zeroed engine record for each iteration carries no state over from the previous
        // run.
        SkinSoftenEngine e{};
        e.pParam = &param;
        e.pOutlines = &outlines;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = &segMask;
        // MOXCSS_Process takes non-const descriptors, so it gets local copies; the pixel buffers
        // behind them are still the scene's.
        VImage in = s.src.img, out = s.dst;
        if (MOXCSS_Process(&e, &in, &out) != 0) {
            state.SkipWithError("MOXCSS_Process failed");
            break;
        }
        benchmark::DoNotOptimize(s.dstBytes.data());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // The key joins function name and arguments, such as BM_SkinSoften/4000/3000, or just
            // BM_LevelOneNL without arguments; printRatios must spell them the same way. With
            // repetitions the last one reported stays.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\n%-22s %10s %12s %10s %12s %10s\n", "case", "ours ms", "bilateral", "/bilateral", "edge-pres.",
                    "/edge-pres.");
        for (const char* size : {"4000/3000", "1920/1080"}) {
            const double o = get("BM_SkinSoften/" + std::string(size)), b = get("BM_Bilateral/" + std::string(size));
            const double e = get("BM_EdgePreserving/" + std::string(size));
            std::printf("%-22s %10.2f %12.2f %10.3f %12.2f %10.3f\n", size, o, b, b > 0 ? o / b : 0, e, e > 0 ? o / e : 0);
        }
        const double nl = get("BM_LevelOneNL"), bl = get("BM_LevelOneBilateral");
        std::printf("%-22s %10.2f %12.2f %10.3f\n", "level 1 NL 2000/1500", nl, bl, bl > 0 ? nl / bl : 0);
        // The steps' own cost is the difference of the two runs: 950 ms on and 900 ms off give 50
        // ms, and against a bilateral time of 200 ms the ratio is 0.25.
        const double on = get("BM_SpotSteps/1"), off = get("BM_SpotSteps/0"), b12 = get("BM_Bilateral/4000/3000");
        std::printf("%-22s %10.2f %12.2f %10.3f  (on %.2f, off %.2f)\n", "spot steps 4000/3000", on - off, b12,
                    b12 > 0 ? (on - off) / b12 : 0, on, off);
    }

private:
    // A benchmark that was filtered out or failed reads as 0, and the callers print 0 for a ratio
    // whose divisor is 0.
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }
    std::map<std::string, double> times_;
};

}  // namespace

// The millisecond unit here is what makes the table's ms columns true, because the reporter stores
// times in the unit of each benchmark.
BENCHMARK(BM_SkinSoften)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bilateral)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgePreserving)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelOneNL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelOneBilateral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpotSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // Limits OpenCV to one thread before anything runs; the times are wall times, so extra threads
    // would shorten its side of the ratios.
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
