// Face-beauty toolkit kernels with vector bodies: the four-times rebuild, HSV to NV21, the NV21
// nearest resize, the mask 2x/4x enlargements and 4:1 reduction, the resizer's 4x and 4:1 kernels
// and its area mode. Each case runs twice in one process, once with NEON masked off (the scalar
// reference) and once with it on; beside each, but HSV to NV21, OpenCV's resize of the same sizes
// (INTER_AREA for the area cases, INTER_NEAREST for the nearest ones, INTER_LINEAR otherwise; for
// the rebuild the 4x enlargement of its low frame). A table of the times and the scalar / vector
// ratio is printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_fixed.h"
#include "best_time_reporter.h"
#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "mox/mox_cpu.h"

namespace {

struct Image {
    VImage v{};
    Image(int32_t w, int32_t h, uint32_t format, uint32_t seed) {
        VImgCreate(nullptr, &v, w, h, format);
        std::mt19937 rng(seed);
        for (int p = 0; p < 4 && v.data[p] != nullptr; ++p) {
            const int64_t rows = (p == 0 || format == kVIFormatGray) ? h : h / 2;
            for (int64_t i = 0; i < rows * v.stride[p]; ++i) v.data[p][i] = static_cast<uint8_t>(rng());
        }
    }
    ~Image() { VImgFree(nullptr, &v); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

struct Mask {
    VMask m{};
    Mask(int32_t w, int32_t h, uint32_t seed) {
        VMaskCreate(nullptr, &m, w, h);
        std::mt19937 rng(seed);
        for (int64_t i = 0; i < static_cast<int64_t>(m.pitch) * h; ++i) m.data[i] = static_cast<uint8_t>(rng());
    }
    ~Mask() { VMaskFree(nullptr, &m); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
};

// One timed call on inputs made once; the factory returns the call.
using Call = std::function<int()>;
// The nearest OpenCV operation: cv::resize of the same sizes with interp (of the Y and the
// interleaved chroma plane when nv); sw is 0 when there is none.
struct Ref {
    int sw, sh, dw, dh;
    int interp;
    bool nv;
};
struct Case {
    std::string name;
    std::function<Call()> make;
    Ref ref;
};

template <typename T>
std::shared_ptr<T> keep(T* p) {
    return std::shared_ptr<T>(p);
}

std::vector<Case> makeCases() {
    std::vector<Case> cases;
    cases.push_back({"rebuild4x_1440x1080", [] {
                         auto full = keep(new Image(1440, 1080, kVIFormatNV21, 1));
                         auto out = keep(new Image(1440, 1080, kVIFormatNV21, 2));
                         auto low = keep(new Image(360, 270, kVIFormatNV21, 3));
                         auto done = keep(new Image(360, 270, kVIFormatNV21, 4));
                         return Call([=] {
                             return VImgRebuild(nullptr, &full->v, &low->v, &done->v, 0, 1, &out->v, nullptr);
                         });
                     },
                     // The 4x bilinear enlargement of the low frame it is made of.
                     {360, 270, 1440, 1080, cv::INTER_LINEAR, true}});
    cases.push_back({"hsv_to_nv21_640x480", [] {
                         auto out = keep(new Image(640, 480, kVIFormatNV21, 5));
                         auto hsv = std::make_shared<std::vector<float>>(640 * 480 * 3);
                         std::mt19937 rng(6);
                         std::uniform_real_distribution<float> u(0.0f, 1.0f);
                         for (float& f : *hsv) f = u(rng);
                         return Call([=] { return VImgHSVToNV21_neon(hsv->data(), &out->v); });
                     },
                     {}});
    const int nearest[][4] = {{320, 240, 1280, 960}, {640, 480, 480, 360}, {1280, 960, 320, 240}};
    for (const auto& s : nearest) {
        const int sw = s[0], sh = s[1], dw = s[2], dh = s[3];
        cases.push_back({"nv21_nearest_" + std::to_string(sw) + "x" + std::to_string(sh) + "_to_" +
                             std::to_string(dw) + "x" + std::to_string(dh),
                         [=] {
                             auto src = keep(new Image(sw, sh, kVIFormatNV21, 7));
                             auto dst = keep(new Image(dw, dh, kVIFormatNV21, 8));
                             return Call([=] { return VImgResizeNearestNV21(&src->v, &dst->v); });
                         },
                         {sw, sh, dw, dh, cv::INTER_NEAREST, true}});
    }
    const int masks[][4] = {{320, 240, 640, 480}, {160, 120, 640, 480}, {640, 480, 160, 120}};
    const char* maskNames[] = {"mask_up2", "mask_up4", "mask_down4"};
    for (int k = 0; k < 3; ++k) {
        const int sw = masks[k][0], sh = masks[k][1], dw = masks[k][2], dh = masks[k][3];
        cases.push_back({std::string(maskNames[k]) + "_" + std::to_string(sw) + "x" + std::to_string(sh),
                         [=] {
                             auto src = keep(new Mask(sw, sh, 9));
                             auto dst = keep(new Mask(dw, dh, 10));
                             return Call([=] { return VMaskResize(nullptr, &src->m, &dst->m, 1); });
                         },
                         {sw, sh, dw, dh, cv::INTER_LINEAR, false}});
    }
    struct R {
        const char* name;
        uint32_t format, mode;
        int sw, sh, dw, dh;
    };
    const R resizes[] = {
        {"gray_up4", kVIFormatGray, 2, 160, 120, 640, 480},
        {"gray_down4", kVIFormatGray, 2, 640, 480, 160, 120},
        {"nv21_up4", kVIFormatNV21, 2, 160, 120, 640, 480},
        {"nv21_down4", kVIFormatNV21, 2, 640, 480, 160, 120},
        {"area_blocks2", kVIFormatGray, 5, 640, 480, 320, 240},
        {"area_blocks4", kVIFormatGray, 5, 640, 480, 160, 120},
        {"area_weights", kVIFormatGray, 5, 640, 480, 250, 190},
        {"area_bilinear", kVIFormatGray, 5, 200, 150, 300, 225},
    };
    for (const R& r : resizes) {
        const bool area = r.mode == 5;
        cases.push_back({std::string(r.name) + "_" + std::to_string(r.sw) + "x" + std::to_string(r.sh),
                         [=] {
                             auto src = keep(new Image(r.sw, r.sh, r.format, 11));
                             auto dst = keep(new Image(r.dw, r.dh, r.format, 12));
                             return Call([=] { return fbtk::moxResize_neon(&src->v, &dst->v, r.mode); });
                         },
                         {r.sw, r.sh, r.dw, r.dh, area ? cv::INTER_AREA : cv::INTER_LINEAR,
                          r.format == kVIFormatNV21}});
    }
    return cases;
}

void run(benchmark::State& state, const Case& c, bool neon) {
    const uint32_t saved = moxMaskCpuFlags(neon ? ~0u : ~static_cast<uint32_t>(kMoxCpuHasNeon));
    const Call call = c.make();
    for (auto _ : state) {
        if (call() != 0) state.SkipWithError("call failed");
        benchmark::ClobberMemory();
    }
    moxMaskCpuFlags(saved);
}

void withOpenCV(benchmark::State& state, const Case& c) {
    const Ref& r = c.ref;
    cv::Mat src(r.sh, r.sw, CV_8UC1), dst(r.dh, r.dw, CV_8UC1);
    cv::randu(src, 0, 256);
    cv::Mat srcUV, dstUV;
    if (r.nv) {
        srcUV.create(r.sh / 2, r.sw / 2, CV_8UC2);
        dstUV.create(r.dh / 2, r.dw / 2, CV_8UC2);
        cv::randu(srcUV, 0, 256);
    }
    for (auto _ : state) {
        cv::resize(src, dst, dst.size(), 0, 0, r.interp);
        if (r.nv) cv::resize(srcUV, dstUV, dstUV.size(), 0, 0, r.interp);
        benchmark::ClobberMemory();
    }
}

// The fastest real time per case (ms), printed as ratios after the runs.
class RatioReporter : public BestTimeReporter {
public:
    explicit RatioReporter(const std::vector<Case>& cases) : cases_(cases) {}
    void printRatios() const {
        std::printf("\n%-34s %10s %10s %10s %10s\n", "case", "scalar ms", "neon ms", "opencv ms", "scalar/neon");
        for (const Case& c : cases_) {
            const double s = get(c.name + "/scalar"), n = get(c.name + "/neon"), o = get(c.name + "/opencv");
            if (s <= 0 && n <= 0) continue;
            std::printf("%-34s %10.3f %10.3f %10.3f %10.2f\n", c.name.c_str(), s, n, o, n > 0 ? s / n : 0.0);
        }
    }

private:
    const std::vector<Case>& cases_;
};

}  // namespace

int main(int argc, char** argv) {
    zbbench::takeFixedIterations(&argc, argv);
    cv::setNumThreads(1);
    const std::vector<Case> cases = makeCases();
    for (const Case& c : cases) {
        zbbench::add(c.name + "/scalar", run, c, false);
        zbbench::add(c.name + "/neon", run, c, true);
        if (c.ref.sw > 0) {
            zbbench::add(c.name + "/opencv", withOpenCV, c);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(cases);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
