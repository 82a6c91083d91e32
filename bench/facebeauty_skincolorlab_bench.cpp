// Lab skin-colour engine: the capture analysis on 1920 x 1080 and 4000 x 3000 NV21 (its sampling
// grid keeps both near 150 x 150 positions), and the three apply steps on 512 x 512 and
// 2000 x 1500 float planes beside OpenCV's float BGR to Lab and back at the same size, same run.
// The CPU times (steadier than wall time on a shared machine) and the ratios are printed last.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_fixed.h"
#include "facebeauty/vfacedetect.h"
#include "facebeauty/vimg.h"
#include "skin_color_lab/skincolorlab.h"
#include "skin_frame_fixture.h"
#include "torvlab.h"

namespace {

using skinbench::Face;
using skinbench::Frame;

const skinbench::FrameLook kLook = {3, 0.2, 0.32, 160, 100, 21, 150, 112, 124, 126};
constexpr float kFaceValue = 0.95f;

// Setup stays outside the timed loop. The handle is created once and reused, so an iteration costs
// one TORVLAB_Preprocess call on an unchanged frame, without any allocation of the frame or the
// handle. A nonzero return marks the run as failed, and RatioTable then leaves it out of the
// table.
void engineAnalysis(benchmark::State& state, int32_t w, int32_t h) {
    Frame in(w, h, kLook);
    Face face(w, h, kFaceValue);
    TORVLAB_Handle* hd = nullptr;
    TORVLAB_Create(&hd, 0);
    for (auto _ : state) {
        if (TORVLAB_Preprocess(hd, &in.img, &face.rec, nullptr, nullptr) != 0) state.SkipWithError("analysis failed");
        benchmark::ClobberMemory();
    }
    TORVLAB_Release(hd);
}

// Float planes, masks and an L template as the soften mask stage leaves them on an analysed handle.
struct ApplyScene {
    int32_t w, h;
    std::vector<float> L, a, b;
    // These views hold raw pointers into L, a and b, so the vectors must keep their storage for as
    // long as the scene is in use.
    VMaskF32 pl{}, pa{}, pb{};
    VMask work{}, maskA{}, maskB{};
    VImage templ{};
    TORVLAB_InsSeg seg{1};
    TORVLAB_Handle* hd = nullptr;
    std::vector<float> L0, a0, b0;
    ApplyScene(int32_t width, int32_t height) : w(width), h(height) {
        // The fixed seed gives the same planes in each run, so timings of different runs compare
        // the same data.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> ul(20.0f, 90.0f), uab(-20.0f, 40.0f);
        const size_t n = static_cast<size_t>(w) * h;
        L0.resize(n);
        a0.resize(n);
        b0.resize(n);
        for (size_t i = 0; i < n; ++i) {
            L0[i] = ul(rng);
            a0[i] = uab(rng);
            b0[i] = uab(rng);
        }
        // The working planes start as copies of L0, a0 and b0, which stay untouched so that
        // engineApply can restore from them.
        L = L0, a = a0, b = b0;
        pl = {L.data(), w, w, h};
        pa = {a.data(), w, w, h};
        pb = {b.data(), w, w, h};
        // Fills a mask with v, then clears a block over the middle half of the rows and the second
        // quarter of the columns. For a 512 x 512 scene the mask is 256 x 256 and the zeros cover
        // rows 64 to 191, columns 64 to 127. Rows are addressed through pitch, which need not
        // equal the width.
        auto mask = [&](VMask* m, int32_t mw, int32_t mh, uint8_t v) {
            VMaskCreate(nullptr, m, mw, mh);
            for (int32_t y = 0; y < mh; ++y) memset(m->data + static_cast<int64_t>(y) * m->pitch, v, mw);
            for (int32_t y = mh / 4; y < mh * 3 / 4; ++y) memset(m->data + static_cast<int64_t>(y) * m->pitch + mw / 4, 0, mw / 4);
        };
        mask(&work, w / 2, h / 2, 220);
        mask(&maskA, w / 2, h / 2, 0);
        mask(&maskB, w / 2, h / 2, 180);
        VImgCreate(nullptr, &templ, w / 2, h / 2, kVIFormatB8G8R8);
        for (int32_t y = 0; y < h / 2; ++y) {
            for (int32_t x = 0; x < w / 2; ++x) {
                uint8_t* p = templ.data[0] + static_cast<int64_t>(y) * templ.stride[0] + 3 * x;
                p[0] = 0, p[1] = static_cast<uint8_t>(96 + (x + y) % 64), p[2] = static_cast<uint8_t>((x * y) % 256);
            }
        }
        // The analysed frame is 512 x 512 whatever the plane size, so setup cost does not grow
        // with w and h.
        Frame f(512, 512, kLook);
        Face face(512, 512, kFaceValue);
        TORVLAB_Create(&hd, 1);
        TORVLAB_Param p;
        TORVLAB_GetDefaultParam(nullptr, &p);
        TORVLAB_SetPreviewParam(hd, &p);
        for (int32_t k = 0; k < 31; ++k) TORVLAB_Preprocess(hd, &f.img, &face.rec, nullptr, nullptr);
        // The handle only borrows these addresses of members, so a scene has to stay where it was
        // built and must outlive each use of the handle.
        hd->pWorkMask = &work;
        hd->pApplyMaskA = &maskA;
        hd->pApplyMaskB = &maskB;
        hd->pInsLTempl = &templ;
        hd->pInsSeg = &seg;
    }
    ~ApplyScene() {
        // The handle goes first, while the masks and the template it points at still exist.
        TORVLAB_Release(hd);
        VMaskFree(nullptr, &work);
        VMaskFree(nullptr, &maskA);
        VMaskFree(nullptr, &maskB);
        VImgFree(nullptr, &templ);
    }
    // steps: bit 0 the contrast, bit 1 the lightness shaping, bit 2 the colour move.
    int run(int steps = 7) {
        const int32_t rect[4] = {0, 0, w, h};
        // The steps run in a fixed order and the first nonzero code ends the chain. For example, 7
        // runs all three, 2 runs the shaping alone, and 5 runs the contrast and then the colour
        // move.
        int rc = 0;
        if (steps & 1) rc = TORVLAB_PrepareTuneL(hd, &pl, &pa, &pb, rect, &work);
        if (rc == 0 && (steps & 2)) rc = TORVLAB_ImgTuneLMultifaces_opt(hd, &pl, &pa, &pb, 0, nullptr);
        if (rc == 0 && (steps & 4)) rc = TORVLAB_ImgTuneL_opt(hd, &pl, &pa, &pb, nullptr);
        return rc;
    }
};

void engineApply(benchmark::State& state, int32_t w, int32_t h, int steps) {
    ApplyScene s(w, h);
    for (auto _ : state) {
        // The apply calls receive no separate output planes, so the inputs are put back before
        // each iteration, with the clock stopped. The sizes match, so the assignment copies into
        // the storage already held and pl, pa and pb stay valid.
        state.PauseTiming();
        s.L = s.L0, s.a = s.a0, s.b = s.b0;
        state.ResumeTiming();
        if (s.run(steps) != 0) state.SkipWithError("apply failed");
        benchmark::ClobberMemory();
    }
}

void opencvLab(benchmark::State& state, int32_t w, int32_t h) {
    cv::Mat bgr(h, w, CV_32FC3), lab, back;
    // OpenCV's float Lab conversion expects BGR values from 0 to 1, hence this range.
    cv::randu(bgr, 0.0f, 1.0f);
    for (auto _ : state) {
        cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
        cv::cvtColor(lab, back, cv::COLOR_Lab2BGR);
        benchmark::ClobberMemory();
    }
}

class RatioTable : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // With repetitions the library also reports aggregates such as the mean; those and
            // failed runs are skipped.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const std::string name = r.run_name.function_name;
                const double t = r.GetAdjustedCPUTime();
                // Keeps the fastest repetition: times of 5.2, 4.9 and 5.0 leave 4.9.
                if (times_.count(name) == 0 || t < times_[name]) times_[name] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Each row: numerator / denominator.
    void print(const std::vector<std::pair<std::string, std::string>>& rows) {
        std::printf("\n%-36s %-36s %10s %10s %7s\n", "numerator", "denominator", "cpu ms", "cpu ms", "ratio");
        for (const auto& r : rows) {
            // Indexing adds a zero entry for a name that was not run, for instance when a filter
            // excluded it, which is why this method is not const. A zero denominator prints a
            // ratio of 0.
            const double n = times_[r.first], d = times_[r.second];
            std::printf("%-36s %-36s %10.3f %10.3f %7.2f\n", r.first.c_str(), r.second.c_str(), n, d, d > 0 ? n / d : 0.0);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Keeps OpenCV on one thread, so its CPU time covers the whole of its work.
    cv::setNumThreads(1);
    zbbench::takeFixedIterations(&argc, argv);
    auto reg = [](const std::string& name, auto fn, auto... args) { zbbench::add(name, fn, args...); };
    reg("analysis/capture/1920x1080/engine", engineAnalysis, 1920, 1080);
    reg("analysis/capture/4000x3000/engine", engineAnalysis, 4000, 3000);
    reg("apply/512x512/engine", engineApply, 512, 512, 7);
    reg("apply/512x512/opencv", opencvLab, 512, 512);
    reg("apply/2000x1500/engine", engineApply, 2000, 1500, 7);
    reg("apply/2000x1500/opencv", opencvLab, 2000, 1500);
    // One apply step per row, for the per-step counts.
    reg("apply-step/contrast/2000x1500/engine", engineApply, 2000, 1500, 1);
    reg("apply-step/shaping/2000x1500/engine", engineApply, 2000, 1500, 2);
    reg("apply-step/colour/2000x1500/engine", engineApply, 2000, 1500, 4);
    benchmark::Initialize(&argc, argv);
    RatioTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    // The first row compares the engine with itself: 4000 x 3000 has about 5.8 times the pixels of
    // 1920 x 1080, so a ratio near 1 shows that the cost follows the sampling grid and not the
    // frame size.
    table.print({{"analysis/capture/4000x3000/engine", "analysis/capture/1920x1080/engine"},
                 {"apply/512x512/engine", "apply/512x512/opencv"},
                 {"apply/2000x1500/engine", "apply/2000x1500/opencv"}});
    benchmark::Shutdown();
    return 0;
}
