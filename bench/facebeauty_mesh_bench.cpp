// Triangle-mesh warps and guided filters of the face-beauty toolkit, each timed with the NEON
// paths masked off (the scalar loops) and on, single-threaded; the warps also against OpenCV's
// affine warp of the same box, the guided filters against a full-resolution guided filter of
// OpenCV box filters. After the runs a table of the scalar time over the NEON time is
// printed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_fixed.h"
#include "bench_opencv.h"
#include "facebeauty/vfilter.h"
#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "facebeauty/vwarp.h"
#include "mox/mox_cpu.h"

namespace {

// The functions capture raw pointers to images allocated when the case is added. Those buffers are
// kept until the program exits, since any registered benchmark may still use them.
struct Case {
    std::string name;
    std::function<void()> body;    // timed with NEON masked off and on
    std::function<void()> opencv;  // empty: no entry
};

std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// Aborts on a nonzero status, so the time of a failed call never reaches the table.
void check(int status, const char* what) {
    if (status != 0) {
        std::fprintf(stderr, "%s failed: %d\n", what, status);
        std::abort();
    }
}

// Writes a smooth wave plus noise from -8 to 8, which stays within 40 to 216, so the clamp is only
// a guard. The wave runs over bytes, not pixels, so the channels of a BGRA pixel differ slightly.
// Bytes between rowBytes and stride are left alone, and a fixed seed repeats the same picture in
// every run.
void fillSmooth(uint8_t* p, int32_t stride, int32_t rowBytes, int32_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < rowBytes; ++x) {
            const double f = 128 + 80 * std::sin(0.05 * x) * std::cos(0.04 * y) + static_cast<int32_t>(rng() % 17) - 8;
            p[static_cast<int64_t>(y) * stride + x] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, f)));
        }
    }
}

// A template-sized mesh: an 11 x 9 grid of cells (198 triangles) over the 400 x 560 source, and
// destination points enlarged by 1.3 and moved by a smooth field.
struct Mesh {
    // `src` and `dst` hold interleaved x, y pairs for the same points in the same order, and
    // `tris` holds three point indices per triangle. Counts are therefore size / 2 points and size
    // / 3 triangles: here 10 x 12 = 120 points and 198 triangles.
    std::vector<int32_t> src, dst, tris;
};

Mesh templateMesh() {
    const int32_t W = 400, H = 560, cols = 9, rows = 11;
    Mesh m;
    for (int32_t j = 0; j <= rows; ++j) {
        for (int32_t i = 0; i <= cols; ++i) {
            // Scaling by W - 1 and H - 1 puts the last column and row exactly on the last pixel: i
            // = 1 gives x = 44 and i = 9 gives x = 399.
            const int32_t x = i * (W - 1) / cols, y = j * (H - 1) / rows;
            m.src.insert(m.src.end(), {x, y});
            // The shift is at most 6 pixels while enlarged cells are about 57 wide and 66 high, so
            // no triangle folds over. Point (0, 0) has dx = 0 and dy = 6 and lands on (40, 36).
            const double dx = 6 * std::sin(0.7 * i + 0.3 * j), dy = 6 * std::cos(0.5 * i - 0.4 * j);
            m.dst.push_back(static_cast<int32_t>(std::lround(1.3 * x + 40 + dx)));
            m.dst.push_back(static_cast<int32_t>(std::lround(1.3 * y + 30 + dy)));
        }
    }
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < cols; ++i) {
            // Corners are a top left, b top right, c below a and d below b; the first cell has 0,
            // 1, 10 and 11. Its triangles (0, 1, 11) and (0, 11, 10) share the diagonal a-d and
            // wind the same way, so they cover the cell without a gap.
            const int32_t a = j * (cols + 1) + i, b = a + 1, c = a + cols + 1, d = c + 1;
            m.tris.insert(m.tris.end(), {a, b, d, a, d, c});
        }
    }
    return m;
}

void addWarp(uint32_t format, const char* name) {
    static const Mesh mesh = templateMesh();
    auto* src = new VImage{};
    check(VImgCreate(nullptr, src, 400, 560, format), "VImgCreate");
    const int32_t bpp = format == kVIFormatB8G8R8A8 ? 4 : 1;
    fillSmooth(src->data[0], src->stride[0], 400 * bpp, 560, 1);
    // The chroma plane has 200 interleaved pairs per row, which is 400 bytes, and half the rows.
    if (format == kVIFormatNV21) fillSmooth(src->data[1], src->stride[1], 400, 280, 2);
    const int64_t points = static_cast<int64_t>(mesh.src.size() / 2);
    const int64_t count = static_cast<int64_t>(mesh.tris.size() / 3);
    // The output starts empty and is freed in every call, so creating and releasing it counts
    // towards the measured time. `mesh` needs no capture because it is static.
    auto body = [src, points, count]() {
        VImage out{};
        int32_t origin[2];
        check(CreateWarpedImgByTriSeries(nullptr, nullptr, mesh.src.data(), mesh.dst.data(), points, mesh.tris.data(),
                                         count, src, 0, &out, origin),
              "CreateWarpedImgByTriSeries");
        benchmark::DoNotOptimize(out.data[0]);
        VImgFree(nullptr, &out);
    };
    std::function<void()> opencv;
    if (format != kVIFormatNV21) {
        // The same box by one affine map: the per-pixel floor of a bilinear warp.
        const cv::Mat s(560, 400, bpp == 4 ? CV_8UC4 : CV_8UC1, src->data[0], static_cast<size_t>(src->stride[0]));
        // warpAffine takes this as the map from source to destination and inverts it itself. The
        // last source pixel (399, 559) lands near (558.7, 756.7), which fits the 562x760 output.
        const cv::Mat map = (cv::Mat_<double>(2, 3) << 1.3, 0, 40, 0, 1.3, 30);
        opencv = [s, map]() {
            cv::Mat d;
            cv::warpAffine(s, d, map, cv::Size(562, 760), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            benchmark::DoNotOptimize(d.data);
        };
    }
    cases().push_back({std::string("warp_") + name + "_400x560", body, opencv});
}

void addMaskWarp() {
    static const Mesh mesh = templateMesh();
    auto* src = new VMask{};
    check(VMaskCreate(nullptr, src, 400, 560), "VMaskCreate");
    fillSmooth(src->data, src->pitch, 400, 560, 3);
    const int64_t points = static_cast<int64_t>(mesh.src.size() / 2);
    const int64_t count = static_cast<int64_t>(mesh.tris.size() / 3);
    cases().push_back({"warp_mask_400x560",
                       [src, points, count]() {
                           VMask out{};
                           int32_t origin[2];
                           check(CreateWarpedMaskByTriSeries(nullptr, nullptr, mesh.src.data(), mesh.dst.data(),
                                                             points, mesh.tris.data(), count, src, 0, &out, origin),
                                 "CreateWarpedMaskByTriSeries");
                           benchmark::DoNotOptimize(out.data);
                           VMaskFree(nullptr, &out);
                       },
                       {}});
}

// The image serves as both guide and input. Radius, scale and mode go into the name, as in
// guided_u8_m2_256x256_r16s4, which keeps the cases apart in the table.
void addGuidedU8(int32_t W, int32_t H, int32_t radius, int32_t scale, int32_t mode) {
    auto* in = new VImage{};
    auto* out = new VImage{};
    check(VImgCreate(nullptr, in, W, H, kVIFormatGray), "VImgCreate");
    check(VImgCreate(nullptr, out, W, H, kVIFormatGray), "VImgCreate");
    fillSmooth(in->data[0], in->stride[0], W, H, 4);
    const std::string name = "guided_u8_m" + std::to_string(mode) + "_" + std::to_string(W) + "x" +
                             std::to_string(H) + "_r" + std::to_string(radius) + "s" + std::to_string(scale);
    cases().push_back({name,
                       [in, out, radius, scale, mode]() {
                           check(vmoxGuidedfilter_U8Blk(in, in, out, radius, scale, mode, 0.01f), "guided u8");
                           benchmark::DoNotOptimize(out->data[0]);
                       },
                       [in, out, radius]() {
                           // Full-resolution guided filter of the same radius (ours works at 1/scale).
                           const cv::Mat i(in->height, in->width, CV_8UC1, in->data[0], in->stride[0]);
                           // This header wraps the existing output, and since size and type
                           // already match, the filter's final conversion writes into that buffer
                           // instead of allocating another.
                           cv::Mat o(out->height, out->width, CV_8UC1, out->data[0], out->stride[0]);
                           // The box version works on values from 0 to 255, where variance is 255
                           // * 255 times that of a 0 to 1 range, so 0.01 becomes 650.25.
                           zbbench::guidedFilterFromBoxes(i, i, o, radius, 0.01 * 255 * 255);
                           benchmark::DoNotOptimize(out->data[0]);
                       }});
}

// `weight` is a mask of half the size and `rect` spans the whole frame; both are passed only when
// `masked` is set, otherwise null goes in. The OpenCV entry has no mask in either case, so for the
// masked case it does a plainer job than ours.
void addGuidedF32(int32_t W, int32_t H, int32_t radius, int32_t scale, bool masked) {
    auto* in = new VMaskF32{};
    auto* out = new VMaskF32{};
    auto* weight = new VMask{};
    check(VMaskCreateF32(nullptr, in, W, H), "VMaskCreateF32");
    check(VMaskCreateF32(nullptr, out, W, H), "VMaskCreateF32");
    check(VMaskCreate(nullptr, weight, W / 2, H / 2), "VMaskCreate");
    std::mt19937 rng(5);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            in->data[static_cast<int64_t>(y) * in->pitch + x] =
                static_cast<float>(50 + 30 * std::sin(0.05 * x) * std::cos(0.03 * y) + (rng() % 100) * 0.05);
        }
    }
    fillSmooth(weight->data, weight->pitch, W / 2, H / 2, 6);
    auto* rect = new int32_t[4]{0, 0, W, H};
    const std::string name = std::string("guided_f32_") + std::to_string(W) + "x" + std::to_string(H) + "_r" +
                             std::to_string(radius) + "s" + std::to_string(scale) + (masked ? "_mask" : "");
    cases().push_back({name,
                       [in, out, weight, rect, radius, scale, masked]() {
                           check(VGuidedfilter_F32Blk(nullptr, in, in, masked ? weight : nullptr,
                                                      masked ? rect : nullptr, out, radius, scale, 4.0f),
                                 "guided f32");
                           benchmark::DoNotOptimize(out->data);
                       },
                       [in, out, W, H, radius]() {
                           // `pitch` counts floats, as the indexing above shows, while a Mat step
                           // is in bytes.
                           const size_t step = static_cast<size_t>(in->pitch) * sizeof(float);
                           const cv::Mat i(H, W, CV_32FC1, in->data, step);
                           cv::Mat o(H, W, CV_32FC1, out->data, static_cast<size_t>(out->pitch) * sizeof(float));
                           zbbench::guidedFilterFromBoxes(i, i, o, radius, 4.0);
                           benchmark::DoNotOptimize(out->data);
                       }});
}

// A mask of 0 leaves the scalar loops and ~0 leaves every path on. The previous mask is put back
// after the loop, so the order in which benchmarks run does not matter.
void run(benchmark::State& state, const std::function<void()>& body, uint32_t mask) {
    const uint32_t saved = moxMaskCpuFlags(mask);
    for (auto _ : state) body();
    moxMaskCpuFlags(saved);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregate rows such as mean or median are left out, as are failed runs; otherwise a
            // computed figure could stand in for a real run. Repetitions of 5.2, 4.9 and 5.1 ms
            // keep 4.9.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // The fastest repetition counts.
                const std::string n = r.benchmark_name();
                const double t = r.GetAdjustedRealTime();
                auto it = times_.find(n);
                if (it == times_.end() || t < it->second) times_[n] = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\n%-34s %10s %10s %10s %9s %9s\n", "case", "scalar ms", "neon ms", "opencv ms", "scal/neon",
                    "neon/ocv");
        for (const Case& c : cases()) {
            const double s = get(c.name + "/scalar"), n = get(c.name + "/neon"), o = get(c.name + "/opencv");
            // Without both of our times there is nothing to compare, for example when a filter
            // picked only one of them. A missing OpenCV time merely leaves "-" in its two columns.
            if (s <= 0 || n <= 0) continue;
            char ocv[32] = "-", rel[32] = "-";
            if (o > 0) {
                std::snprintf(ocv, sizeof(ocv), "%.3f", o);
                std::snprintf(rel, sizeof(rel), "%.2f", n / o);
            }
            // Above 1 in scal/neon means NEON wins, and below 1 in neon/ocv means ours beats
            // OpenCV: 8, 2 and 4 ms give 4.00 and 0.50.
            std::printf("%-34s %10.3f %10.3f %10s %9.2f %9s\n", c.name.c_str(), s, n, ocv, s / n, rel);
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
    // Has to come before the registration loop, because zbbench::add reads the iteration count
    // when it registers, and before Initialize, which would otherwise see the flag.
    zbbench::takeFixedIterations(&argc, argv);
    // Work planes come from the heap on every call; keep them out of fresh mappings so the page
    // faults of a new mapping do not drown the arithmetic being compared.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Up to 512 MiB of free memory at the top of the heap stays with the process, so later calls
    // reuse pages that were already touched.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Keeps OpenCV on one thread, so its times compare with our single-threaded ones.
    cv::setNumThreads(1);
    addMaskWarp();
    addWarp(kVIFormatGray, "gray");
    addWarp(kVIFormatB8G8R8A8, "bgra");
    addWarp(kVIFormatNV21, "nv21");
    addGuidedU8(256, 256, 16, 4, 2);
    addGuidedU8(256, 256, 8, 2, 2);
    // 240 divides evenly by the scale of 3, which 256 would not.
    addGuidedU8(240, 240, 9, 3, 2);
    // This case and the next differ from the 256x256 radius 8 case above only in mode, so their
    // rows compare the modes directly.
    addGuidedU8(256, 256, 8, 2, 0);
    addGuidedU8(256, 256, 8, 2, 1);
    addGuidedF32(480, 360, 8, 2, false);
    addGuidedF32(480, 360, 12, 2, true);
    // Runs after all cases are added, and the suffixes must match those in printRatios. An empty
    // `opencv` function tests false and gets no benchmark.
    for (const Case& c : cases()) {
        zbbench::add(c.name + "/scalar", run, c.body, 0u);
        zbbench::add(c.name + "/neon", run, c.body, ~0u);
        if (c.opencv) {
            zbbench::add(c.name + "/opencv", run, c.opencv, ~0u);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
