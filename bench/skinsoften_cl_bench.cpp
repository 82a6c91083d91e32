// The skin-soften GPU road on the host's OpenCL device against OpenCV's OpenCL bilateral filter
// (d 9) of the same luma on the same device, at 12 MP and 1080p.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>

#include "skin_soften/skin_soften_cl.h"

namespace {

struct Frame {
    int w, h;
    std::vector<uint8_t> y, uv;
    Frame(int width, int height) : w(width), h(height), y(width * height), uv(width * height / 2) {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> grain(-14, 14);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                y[j * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, 90 + (i + j) % 97 + grain(rng))));
        for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(128 + (i % 2 ? 9 : -7) + grain(rng) / 4);
    }
};

// The engine's default level tables, every mask all skin at an eighth of the frame.
void BM_SoftenGpuRoad(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Frame frame(w, h);
    const Frame input = frame;
    const int mw = w / 8, mh = h / 8;
    std::vector<uint8_t> skin(static_cast<size_t>(mw) * mh, 255), none(skin.size(), 0);
    const VMask skinMask{skin.data(), mw, mw, mh};
    const VMask noneMask{none.data(), mw, mw, mh};
    int64_t uvFlags[5] = {0, 1, 1, 1, 0};
    int32_t sharpen[5] = {0, 0, 0, 0, 0};
    int32_t guideLevel[5] = {58, 0, 2, 48, 12};
    int32_t guideRadius[5] = {12, 0, 12, 6, 6};
    int32_t decolorLevel[5] = {0, 0, 40, 40, 0};
    int32_t decolorRadius[5] = {6, 6, 6, 6, 6};
    SoftenClPyramid pyr{5, uvFlags, sharpen, 0, 0, skinMask, skinMask, noneMask, noneMask};
    SoftenClGuide guide{guideLevel, guideRadius};
    SoftenClColor color{0, 1, decolorLevel, decolorRadius, skinMask};
    for (auto _ : state) {
        state.PauseTiming();
        frame.y = input.y;
        frame.uv = input.uv;
        state.ResumeTiming();
        SoftenClPlane y{frame.y.data(), w, w, h}, uv{frame.uv.data(), w, w / 2, h / 2};
        if (SkinSoftenCL_process(&y, &uv, &pyr, nullptr, &color, nullptr, &guide) != 0) {
            state.SkipWithError("GPU road failed");
            break;
        }
    }
}

void BM_OpenCvOclBilateral(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Frame frame(w, h);
    cv::Mat luma(h, w, CV_8UC1, const_cast<uint8_t*>(frame.y.data()));
    cv::UMat src = luma.getUMat(cv::ACCESS_READ), dst;
    cv::bilateralFilter(src, dst, 9, 30, 7);  // its own first build
    cv::ocl::finish();
    for (auto _ : state) {
        cv::bilateralFilter(src, dst, 9, 30, 7);
        cv::Mat out = dst.getMat(cv::ACCESS_READ);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(cv::ocl::Device::getDefault().name());
}

BENCHMARK(BM_SoftenGpuRoad)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvOclBilateral)->Args({4000, 3000})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // OpenCV on the same device as the soften context (PoCL's CPU device here).
    setenv("OPENCV_OPENCL_DEVICE", ":CPU:", 0);
    cv::ocl::setUseOpenCL(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
