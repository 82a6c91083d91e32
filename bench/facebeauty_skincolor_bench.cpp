// HSV skin-colour engine: the apply step in preview (1920 x 1080, and 640 x 360 for a quick count)
// and capture (4000 x 3000) and the capture analysis, each beside an OpenCV chain doing comparable
// work in the same run:
// - preview: NV21 to BGR, to HSV (CV_32F), back to BGR, to I420;
// - capture: that chain at quarter size, two 4x enlargements and an add at full size;
// - analysis: a resize to quarter size.
// A table of the CPU times (steadier than wall time on a shared machine) and the engine / OpenCV
// ratio is printed after the runs.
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
#include "skin_frame_fixture.h"
#include "facebeauty/vimg.h"
#include "skin_color/torv_handle.h"
#include "torv.h"

namespace {

using skinbench::Face;
using skinbench::Frame;

const skinbench::FrameLook kLook = {5, 0.18, 0.3, 165, 110, 9, 150, 112, 120, 125};
constexpr float kFaceValue = 1.0f;

TORV_Param moved() {
    TORV_Param p;
    memset(&p, 0, sizeof(p));
    TORV_GetDefaultParam(nullptr, &p);
    p.f32TargetH = 0.53f;
    p.f32TargetS = 0.25f;
    p.f32TargetV = 0.8f;
    p.i32Skin = 60;
    p.i32BackG = 45;
    return p;
}

// A preview handle moves at full strength once faces have been seen for a while: the frames before
// the measured one are analysed on a small copy of the scene.
void rampUp(TORV_Handle* hd) {
    Frame small(480, 270, kLook);
    Face face(480, 270, kFaceValue);
    for (int32_t k = 0; k < 60; ++k) TORV_Preprocess(hd, &small.img, &face.rec, nullptr);
}

void engineApply(benchmark::State& state, int32_t w, int32_t h, bool preview) {
    Frame in(w, h, kLook), out(w, h, kLook);
    Face face(w, h, kFaceValue);
    TORV_Param p = moved();
    TORV_Handle* hd = nullptr;
    TORV_Create(&hd, preview ? 1 : 0);
    if (preview) {
        TORV_SetPreviewParam(hd, &p);
        rampUp(hd);
    }
    int rc = TORV_Preprocess(hd, &in.img, &face.rec, nullptr);
    if (rc == 0 && !preview) rc = TORV_RunSkinColor(hd, &in.img, &out.img, &p);
    if (rc != 0) state.SkipWithError("analysis failed");
    for (auto _ : state) {
        if (TORV_RunSkinColor(hd, &in.img, &out.img, &p) != 0) state.SkipWithError("apply failed");
        benchmark::ClobberMemory();
    }
    TORV_Release(hd);
}

void engineAnalysis(benchmark::State& state, int32_t w, int32_t h) {
    Frame in(w, h, kLook), out(w, h, kLook);
    Face face(w, h, kFaceValue);
    TORV_Param p = moved();
    TORV_Handle* hd = nullptr;
    TORV_Create(&hd, 0);
    TORV_Preprocess(hd, &in.img, &face.rec, nullptr);
    TORV_RunSkinColor(hd, &in.img, &out.img, &p);
    for (auto _ : state) {
        if (TORV_Preprocess(hd, &in.img, &face.rec, nullptr) != 0) state.SkipWithError("analysis failed");
        benchmark::ClobberMemory();
    }
    TORV_Release(hd);
}

// The three steps of the preview apply one by one on the whole frame: NV21 to float HSV, the colour
// move, float HSV to NV21 (each row of the table is one step, for the per-step counts).
enum class Step { kToHsv, kMove, kToNv21 };
void engineStep(benchmark::State& state, int32_t w, int32_t h, Step step) {
    Frame in(w, h, kLook), out(w, h, kLook);
    Face face(w, h, kFaceValue);
    TORV_Param p = moved();
    TORV_Handle* hd = nullptr;
    TORV_Create(&hd, 1);
    TORV_SetPreviewParam(hd, &p);
    rampUp(hd);
    if (TORV_Preprocess(hd, &in.img, &face.rec, nullptr) != 0) state.SkipWithError("analysis failed");
    std::vector<float> hsv(static_cast<size_t>(w) * h * 3), work(hsv.size());
    VImgNV21ToHSV_neon(&in.img, hsv.data());
    const VMask luma = {in.img.data[0], in.img.stride[0], w, h};
    for (auto _ : state) {
        int rc = 0;
        if (step == Step::kToHsv) {
            rc = VImgNV21ToHSV_neon(&in.img, work.data());
        } else if (step == Step::kMove) {
            memcpy(work.data(), hsv.data(), hsv.size() * sizeof(float));
            rc = VSkinColorAdjust_HSV(work.data(), w, h, &luma, &hd->mskWork, &hd->stat, &p, hd->f32SkinH,
                                      hd->f32SkinS, hd->f32SkinV);
        } else {
            rc = VImgHSVToNV21_neon(hsv.data(), &out.img);
        }
        if (rc != 0) state.SkipWithError("step failed");
        benchmark::ClobberMemory();
    }
    TORV_Release(hd);
}

// NV21 to BGR, to float HSV, back, to I420.
struct Chain {
    cv::Mat nv21, bgr, f, hsv, back, b8, i420;
    Chain(int32_t w, int32_t h) : nv21(h * 3 / 2, w, CV_8UC1) { cv::randu(nv21, 0, 256); }
    void run() {
        cv::cvtColor(nv21, bgr, cv::COLOR_YUV2BGR_NV21);
        bgr.convertTo(f, CV_32F, 1.0 / 255);
        cv::cvtColor(f, hsv, cv::COLOR_BGR2HSV);
        cv::cvtColor(hsv, back, cv::COLOR_HSV2BGR);
        back.convertTo(b8, CV_8U, 255);
        cv::cvtColor(b8, i420, cv::COLOR_BGR2YUV_I420);
    }
};

void opencvPreview(benchmark::State& state, int32_t w, int32_t h) {
    Chain c(w, h);
    for (auto _ : state) {
        c.run();
        benchmark::ClobberMemory();
    }
}

void opencvCapture(benchmark::State& state, int32_t w, int32_t h) {
    Chain c(w / 4, h / 4);
    cv::Mat full(h * 3 / 2, w, CV_8UC1), upA, upB, sum;
    cv::randu(full, 0, 256);
    for (auto _ : state) {
        c.run();
        cv::resize(c.nv21, upA, full.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(c.i420, upB, full.size(), 0, 0, cv::INTER_LINEAR);
        cv::add(full, upB, sum);
        cv::add(sum, upA, sum);
        benchmark::ClobberMemory();
    }
}

void opencvAnalysis(benchmark::State& state, int32_t w, int32_t h) {
    cv::Mat full(h * 3 / 2, w, CV_8UC1), small;
    cv::randu(full, 0, 256);
    for (auto _ : state) {
        cv::resize(full, small, cv::Size(w / 4, h * 3 / 8), 0, 0, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedCPUTime();
            auto it = times_.find(name);
            if (it == times_.end() || t < it->second) times_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(const std::vector<std::string>& cases) const {
        std::printf("\n%-28s %14s %14s %14s\n", "case", "engine cpu ms", "opencv cpu ms", "engine/opencv");
        for (const std::string& c : cases) {
            const double e = get(c + "/engine"), o = get(c + "/opencv");
            std::printf("%-28s %14.3f %14.3f %14.2f\n", c.c_str(), e, o, o > 0 ? e / o : 0.0);
        }
    }

private:
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    const std::vector<std::string> cases = {"apply/preview/1920x1080", "apply/capture/4000x3000",
                                            "analysis/capture/4000x3000", "apply/preview/640x360"};
    zbbench::takeFixedIterations(&argc, argv);
    auto reg = [](const std::string& name, auto fn, auto... args) { zbbench::add(name, fn, args...); };
    reg(cases[0] + "/engine", engineApply, 1920, 1080, true);
    reg(cases[0] + "/opencv", opencvPreview, 1920, 1080);
    reg(cases[1] + "/engine", engineApply, 4000, 3000, false);
    reg(cases[1] + "/opencv", opencvCapture, 4000, 3000);
    reg(cases[2] + "/engine", engineAnalysis, 4000, 3000);
    reg(cases[2] + "/opencv", opencvAnalysis, 4000, 3000);
    reg(cases[3] + "/engine", engineApply, 640, 360, true);
    reg(cases[3] + "/opencv", opencvPreview, 640, 360);
    reg("preview-step/to-hsv/1920x1080/engine", engineStep, 1920, 1080, Step::kToHsv);
    reg("preview-step/move/1920x1080/engine", engineStep, 1920, 1080, Step::kMove);
    reg("preview-step/to-nv21/1920x1080/engine", engineStep, 1920, 1080, Step::kToNv21);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(cases);
    benchmark::Shutdown();
    return 0;
}
