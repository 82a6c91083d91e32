// The skin-soften GPU road on the host's OpenCL device against OpenCV's OpenCL bilateral filter
// (d 9) of the same luma on the same device, at 12 MP and 1080p; and the first call of a process,
// which builds the program, without and with a valid cache file (the driver's own cache off).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>

#include "runtime/opencl_context.h"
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
    SoftenClColor color{};
    color.bEnableDeColorBlock = 1;
    color.deColorBlockLevel = decolorLevel;
    color.deColorBlockRadius = decolorRadius;
    color.mskWeight = skinMask;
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

// The child's run: the first soften call of the process on a small frame, its time printed.
int firstCallChild() {
    Frame frame(256, 192);
    std::vector<uint8_t> skin(32 * 24, 255);
    const VMask m{skin.data(), 32, 32, 24};
    int64_t uvFlags[2] = {0, 0};
    int32_t zeros[2] = {0, 0};
    SoftenClPyramid pyr{2, uvFlags, zeros, 0, 0, m, m, m, m};
    SoftenClPlane y{frame.y.data(), 256, 256, 192}, uv{frame.uv.data(), 256, 128, 96};
    const auto t0 = std::chrono::steady_clock::now();
    const int res = SkinSoftenCL_process(&y, &uv, &pyr, nullptr, nullptr, nullptr, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("\nfirst-call-ms %f\n", ms);
    return res == 0 ? 0 : 1;
}

std::string selfPath;

// Milliseconds of a child's first call, or a negative value when it failed.
double runFirstCall() {
    const std::string cmd = "POCL_KERNEL_CACHE=0 '" + selfPath + "' --first-call 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    char line[4096];
    while (std::fgets(line, sizeof(line), p)) {
        if (std::strncmp(line, "first-call-ms ", 14) == 0) ms = std::atof(line + 14);
    }
    return pclose(p) == 0 ? ms : -1;
}

// range(0): 0 the cache file is missing, 1 it is valid (written by a run before the timed one).
void BM_FirstCall(benchmark::State& state) {
    const std::string cache = std::string(ubo::kProgramCacheDir) + "/" + kSoftenBinaryFileName;
    const bool valid = state.range(0) != 0;
    for (auto _ : state) {
        std::remove(cache.c_str());
        if (valid && runFirstCall() < 0) {
            state.SkipWithError("child failed");
            break;
        }
        const double ms = runFirstCall();
        if (ms < 0) {
            state.SkipWithError("child failed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetLabel(valid ? "valid cache file" : "missing cache file");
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
BENCHMARK(BM_FirstCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--first-call") == 0) return firstCallChild();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    selfPath = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    // OpenCV on the same device as the soften context (PoCL's CPU device here).
    setenv("OPENCV_OPENCL_DEVICE", ":CPU:", 0);
    cv::ocl::setUseOpenCL(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
