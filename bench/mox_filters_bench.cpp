// Colour conversion, rotation, box blur, mask expansion, the 5x5 Gaussian and the guided filter of
// the image library against libyuv and OpenCV on the same inputs, single-threaded, with a memcpy
// of the output's bytes as the memory-bandwidth floor. After the runs a table of our time over
// theirs is printed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef ZB_BENCH_XIMGPROC
#include <opencv2/ximgproc.hpp>
#endif

#include "bench_fixed.h"
#include "bench_opencv.h"
#include "mox/mox.h"

namespace {

// Collects comparison cases in one list, then has Google Benchmark time them and prints how our
// times relate to the others. The add functions allocate the input and output frames and push
// cases whose closures hold plain pointers to those frames. main registers each non-empty body
// under the case name plus a suffix, together with a memcpy of the same output size. The reporter
// stores times under the reported names, and the ratio table looks them up by building the same
// name and suffix again. So all cases must be added before registration, and the table can be
// printed only after the runs.
struct Frame {
    VImage img{};
    std::vector<uint8_t> bytes;

    Frame(uint32_t format, int w, int h) {
        const bool nv = format == kVIFormatNV21 || format == kVIFormatNV12;
        const int bpp = format == kVIFormatR8G8B8 ? 3 : 1;
        // The chroma plane adds half the luma size, so a 1920x1080 NV21 frame takes 3,110,400
        // bytes. The cast widens the product to size_t before the multiplications.
        bytes.resize(nv ? (size_t)w * h * 3 / 2 : (size_t)w * h * bpp);
        img.format = format;
        img.width = (uint32_t)w;
        img.height = (uint32_t)h;
        img.data[0] = bytes.data();
        img.stride[0] = w * bpp;
        if (nv) {
            // Chroma starts right after the last luma row with no padding. The OpenCV conversion
            // depends on this, since it wraps both planes as one image.
            img.data[1] = bytes.data() + (size_t)w * h;
            img.stride[1] = w;
        }
    }
    // Wraps a plane without copying, so what OpenCV writes lands in the frame. For CV_8UC2 a
    // column is one chroma pair: plane 1 of a 1920x1080 frame becomes 540 rows of 960 columns.
    // Plane 1 exists only for the NV formats.
    cv::Mat plane(int p, int type) {
        const int rows = p == 0 ? (int)img.height : (int)img.height / 2;
        const int cols = type == CV_8UC2 ? (int)img.width / 2 : (type == CV_8UC3 ? (int)img.width : (int)img.width);
        return cv::Mat(rows, cols, type, img.data[p], (size_t)img.stride[p]);
    }
};

void fillScene(Frame& f, uint32_t seed, bool mask) {
    std::mt19937 rng(seed);
    for (auto& b : f.bytes) {
        // A mask gets 255 in about one byte of 64 and 0 elsewhere; other scenes get plain noise.
        // The fixed seed repeats the same bytes on every run.
        b = mask ? ((rng() % 64) == 0 ? 255 : 0) : (uint8_t)rng();
    }
}

// One benchmark case: three timed bodies (ours, libyuv, OpenCV; an empty body means no entry)
// over inputs built once, and the byte count of the memcpy floor.
struct Case {
    std::string name;
    size_t copyBytes;
    std::function<void()> ours;
    std::function<void()> libyuv;
    std::function<void()> opencv;
};

std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

// Inputs live for the whole program so every body of a case sees the same bytes.
std::vector<std::unique_ptr<Frame>>& frames() {
    static std::vector<std::unique_ptr<Frame>> all;
    return all;
}

// Returns a pointer that stays valid while more frames are added, because the vector holds
// unique_ptrs and only those move when it grows. A seed of 0 leaves the buffer zeroed, which is
// how the output frames are made.
Frame* frame(uint32_t format, int w, int h, uint32_t seed = 0, bool mask = false) {
    frames().push_back(std::make_unique<Frame>(format, w, h));
    if (seed != 0) {
        fillScene(*frames().back(), seed, mask);
    }
    return frames().back().get();
}

// Aborts the whole program on a non-zero status, so a failed call can't show up as a fast time.
void check(int status, const char* what) {
    if (status != 0) {
        std::fprintf(stderr, "%s failed: %d\n", what, status);
        std::abort();
    }
}

// Width and height must be even, because the chroma sizes come from w / 2 and h * 3 / 2.
void addConversions(int w, int h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    Frame* nv = frame(kVIFormatNV21, w, h, 1);
    Frame* rgb = frame(kVIFormatR8G8B8, w, h);
    cases().push_back({"nv21_to_rgb_" + size, (size_t)w * h * 3,
                       [=] { check(zamuNV21ToRGBRows(&nv->img, &rgb->img, 0, h), "nv21 to rgb"); },
                       [=] {
                           libyuv::NV21ToRGB24Matrix(nv->img.data[0], w, nv->img.data[1], w, rgb->img.data[0], 3 * w,
                                                     &libyuv::kYuvJPEGConstants, w, h);
                       },
                       [=] {
                           // One single-channel image covers luma and chroma together: 1080 luma
                           // rows plus 540 chroma rows give 1620.
                           cv::Mat in(h * 3 / 2, w, CV_8UC1, nv->img.data[0]);
                           // The header already has the result's size and type, so cvtColor keeps
                           // this buffer instead of allocating a new one inside the timed body.
                           cv::Mat out = rgb->plane(0, CV_8UC3);
                           cv::cvtColor(in, out, cv::COLOR_YUV2RGB_NV21);
                       }});
    Frame* rgbIn = frame(kVIFormatR8G8B8, w, h, 2);
    Frame* nvOut = frame(kVIFormatNV21, w, h);
    Frame* i420 = frame(kVIFormatNV21, w, h);  // same byte count, used as three planes
    cases().push_back({"rgb_to_nv21_" + size, (size_t)w * h * 3 / 2,
                       [=] { check(zamuRGBToNV21Rows(&rgbIn->img, &nvOut->img, 0, h), "rgb to nv21"); },
                       [=] {
                           uint8_t* y = i420->img.data[0];
                           uint8_t* u = y + (size_t)w * h;
                           // Each quarter-size plane follows the one before. At 1920x1080 u starts
                           // at byte 2,073,600 and v at 2,592,000, and v ends exactly at the
                           // buffer's 3,110,400 bytes.
                           uint8_t* v = u + (size_t)w * h / 4;
                           // RAW is libyuv's name for R, G, B byte order. This body and the OpenCV
                           // one write separate U and V planes where ours targets an NV21 frame;
                           // the byte count is equal but the layout differs.
                           libyuv::RAWToJ420(rgbIn->img.data[0], 3 * w, y, w, u, w / 2, v, w / 2, w, h);
                       },
                       [=] {
                           cv::Mat in = rgbIn->plane(0, CV_8UC3);
                           cv::Mat out(h * 3 / 2, w, CV_8UC1, i420->img.data[0]);
                           cv::cvtColor(in, out, cv::COLOR_RGB2YUV_I420);
                       }});
}

void addRotations(int w, int h) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    Frame* gray = frame(kVIFormatGray, w, h, 3);
    // A quarter turn swaps the sides, so this frame is h wide and w high and its row stride is h.
    // The 180 degree case needs a target of the unswapped size.
    Frame* turned = frame(kVIFormatGray, h, w);
    Frame* half = frame(kVIFormatGray, w, h);
    cases().push_back({"rotate90_gray_" + size, (size_t)w * h,
                       [=] { check(zamuRotateYRestrictAngle(&gray->img, &turned->img, 90), "rotate 90"); },
                       [=] {
                           libyuv::RotatePlane(gray->img.data[0], w, turned->img.data[0], h, w, h, libyuv::kRotate90);
                       },
                       [=] {
                           cv::Mat out = turned->plane(0, CV_8UC1);
                           cv::rotate(gray->plane(0, CV_8UC1), out, cv::ROTATE_90_CLOCKWISE);
                       }});
    cases().push_back({"rotate180_gray_" + size, (size_t)w * h,
                       [=] { check(zamuRotateYRestrictAngle(&gray->img, &half->img, 180), "rotate 180"); },
                       [=] {
                           libyuv::RotatePlane(gray->img.data[0], w, half->img.data[0], w, w, h, libyuv::kRotate180);
                       },
                       [=] {
                           cv::Mat out = half->plane(0, CV_8UC1);
                           cv::rotate(gray->plane(0, CV_8UC1), out, cv::ROTATE_180);
                       }});
    Frame* nv = frame(kVIFormatNV21, w, h, 4);
    Frame* nvTurned = frame(kVIFormatNV21, h, w);
    cases().push_back({"rotate90_nv21_" + size, (size_t)w * h * 3 / 2,
                       [=] {
                           check(zamuRotateNV21orNV12RestrictAngle(&nv->img, &nvTurned->img, 90, nullptr, 0),
                                 "rotate nv21");
                       },
                       [=] {
                           libyuv::RotatePlane(nv->img.data[0], w, nvTurned->img.data[0], h, w, h, libyuv::kRotate90);
                           // Each chroma pair is moved as one 16-bit element, which keeps its two
                           // bytes together and in order. Strides and sizes therefore count pairs:
                           // a 1920-byte chroma row is 960 elements.
                           libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(nv->img.data[1]), w / 2,
                                                  reinterpret_cast<uint16_t*>(nvTurned->img.data[1]), h / 2, w / 2,
                                                  h / 2, libyuv::kRotate90);
                       },
                       [=] {
                           cv::Mat y = nvTurned->plane(0, CV_8UC1);
                           // For a 1920x1080 source the turned chroma is 540 pairs wide and 960
                           // rows high, which is exactly the rotated size of the 960x540 source
                           // plane, so rotate writes in place.
                           cv::Mat uv = nvTurned->plane(1, CV_8UC2);
                           cv::rotate(nv->plane(0, CV_8UC1), y, cv::ROTATE_90_CLOCKWISE);
                           cv::rotate(nv->plane(1, CV_8UC2), uv, cv::ROTATE_90_CLOCKWISE);
                       }});
}

void addFilters(int w, int h, int radius) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    Frame* gray = frame(kVIFormatGray, w, h, 5);
    Frame* out = frame(kVIFormatGray, w, h);
    // The window spans radius pixels on each side of the centre: radius 3 gives 7x7 and radius 7
    // gives 15x15.
    const cv::Size k(2 * radius + 1, 2 * radius + 1);
    cases().push_back({"boxblur_r" + std::to_string(radius) + "_" + size, (size_t)w * h,
                       [=] { check(zamuBoxBlurGrayV2(&gray->img, &out->img, radius, 1), "box blur"); }, {},
                       [=] {
                           cv::Mat o = out->plane(0, CV_8UC1);
                           // Depth -1 keeps 8-bit output, and the true flag divides by the window
                           // area, so the result is a mean and not a sum.
                           cv::boxFilter(gray->plane(0, CV_8UC1), o, -1, k, cv::Point(-1, -1), true,
                                         cv::BORDER_REPLICATE);
                       }});
    Frame* mask = frame(kVIFormatGray, w, h, 6, true);
    Frame* grown = frame(kVIFormatGray, w, h);
    // Built once, outside the timed body. The closure's copy of the Mat shares its data, so the
    // element's setup cost is not measured.
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, k);
    cases().push_back({"dilate_r" + std::to_string(radius) + "_" + size, (size_t)w * h,
                       [=] { check(zamuImgExpandV2(&mask->img, &grown->img, radius, 255, 0), "expand"); }, {},
                       [=] {
                           cv::Mat o = grown->plane(0, CV_8UC1);
                           cv::dilate(mask->plane(0, CV_8UC1), o, element, cv::Point(-1, -1), 1,
                                      cv::BORDER_REPLICATE);
                       }});
    // The name carries no radius. Two addFilters calls with the same size would give two cases one
    // name, and the later time would replace the earlier in the table.
    cases().push_back({"gaussian5x5_" + size, (size_t)w * h,
                       [=] { check(zamuFilterGaussian5x5(&gray->img, &out->img), "gaussian"); }, {},
                       [=] {
                           cv::Mat o = out->plane(0, CV_8UC1);
                           // With sigma 0 OpenCV derives the weights from the kernel size; for 5
                           // they are 1, 4, 6, 4, 1 over 16 in each direction.
                           cv::GaussianBlur(gray->plane(0, CV_8UC1), o, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
                       }});
}

void addGuided(int w, int h, int radius, int scale) {
    const std::string name = "guided_r" + std::to_string(radius) + "_s" + std::to_string(scale) + "_" +
                             std::to_string(w) + "x" + std::to_string(h);
    Frame* guide = frame(kVIFormatGray, w, h, 7);
    Frame* input = frame(kVIFormatGray, w, h, 8, true);
    Frame* out = frame(kVIFormatGray, w, h);
    cases().push_back({name, (size_t)w * h,
                       [=] {
                           check(zamuGuidedfilterV1(nullptr, &guide->img, &input->img, &out->img, radius, scale, 0,
                                                    nullptr, 0.05f),
                                 "guided filter");
                       },
                       {},
                       [=] {
                           // Full-resolution guided filter of the same radius (ours works at 1/scale).
                           cv::Mat o = out->plane(0, CV_8UC1);
#ifdef ZB_BENCH_XIMGPROC
                           // The guide holds bytes from 0 to 255, so its variance is 255 * 255
                           // times that of values scaled to 0..1. The 0.05 is scaled to match and
                           // becomes 3251.25.
                           cv::ximgproc::guidedFilter(guide->plane(0, CV_8UC1), input->plane(0, CV_8UC1), o, radius,
                                                      0.05 * 255 * 255, -1);
#else
                           // Used when the build does not define ZB_BENCH_XIMGPROC, with the same
                           // radius and regularisation. The opencv column of the guided cases thus
                           // depends on the build configuration.
                           zbbench::guidedFilterFromBoxes(guide->plane(0, CV_8UC1), input->plane(0, CV_8UC1), o,
                                                          radius, 0.05 * 255 * 255);
#endif
                       }});
}

void run(benchmark::State& state, const std::function<void()>& body) {
    for (auto _ : state) {
        body();
        // Makes the compiler treat memory as read and written here, so the stores of a body can't
        // be dropped as unused.
        benchmark::ClobberMemory();
    }
}

void runMemcpy(benchmark::State& state, size_t bytes) {
    // Both buffers are written before the loop starts, which keeps the cost of first touching
    // their pages out of the timing.
    std::vector<uint8_t> a(bytes, 1);
    std::vector<uint8_t> b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Skips aggregate rows such as mean and median, as well as failed runs. With
            // repetitions, the last one overwrites the earlier times.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                // The value is per iteration, in the unit the benchmark was registered with, so
                // the ms heading of the table relies on that unit.
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        // Without this call the usual console lines would no longer appear.
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios() const {
        std::printf("\n%-28s %9s %9s %9s %9s %8s %8s %8s\n", "case", "ours ms", "libyuv", "opencv", "memcpy",
                    "/libyuv", "/opencv", "/memcpy");
        for (const Case& c : cases()) {
            const double o = get(c.name + "/ours");
            const double y = get(c.name + "/libyuv");
            const double v = get(c.name + "/opencv");
            const double m = get(c.name + "/memcpy");
            // No time for our side means the case was filtered out or failed, so there is nothing
            // to divide and the row is left out.
            if (o <= 0) {
                continue;
            }
            auto cell = [](double t) { return t > 0 ? std::to_string(t).substr(0, 7) : std::string("-"); };
            // Below 1 means ours is faster: 2 ms against 8 ms gives 0.250000, cut to "0.250". The
            // digits are cut off, not rounded, and a missing time prints a dash.
            auto ratio = [o](double t) { return t > 0 ? std::to_string(o / t).substr(0, 5) : std::string("-"); };
            std::printf("%-28s %9.3f %9s %9s %9s %8s %8s %8s\n", c.name.c_str(), o, cell(y).c_str(), cell(v).c_str(),
                        cell(m).c_str(), ratio(y).c_str(), ratio(v).c_str(), ratio(m).c_str());
        }
    }

private:
    double get(const std::string& name) const {
        auto it = times_.find(name);
        // Zero stands for "no result", and the callers test for it before dividing.
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    zbbench::takeFixedIterations(&argc, argv);
    cv::setNumThreads(1);
    addConversions(1920, 1080);
    addConversions(4000, 3000);
    addRotations(1920, 1080);
    addRotations(4000, 3000);
    addFilters(512, 512, 3);
    addFilters(1920, 1080, 7);
    addGuided(1920, 1080, 5, 2);
    addGuided(1920, 1080, 12, 4);
    for (const Case& c : cases()) {
        zbbench::add(c.name + "/ours", run, c.ours);
        // An empty std::function would throw when called, so only bodies that exist are
        // registered.
        if (c.libyuv) {
            zbbench::add(c.name + "/libyuv", run, c.libyuv);
        }
        if (c.opencv) {
            zbbench::add(c.name + "/opencv", run, c.opencv);
        }
        zbbench::add(c.name + "/memcpy", runMemcpy, c.copyBytes);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter here is what fills its times, so printRatios has to come afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
