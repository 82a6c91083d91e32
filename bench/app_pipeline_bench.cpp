// The whole frame through zamuBiltaProcess on frames composed from the bundled portrait, at
// 1920x1080 and 4000x3000 with 0, 1, 3 and 5 faces (copies of the sample face 1/6 of the frame high,
// with their landmarks and masks), best of 5; the stages' times from their timecost log lines; the
// soften stage alone (skinSoftenProcess on the same frame and mask). References in the same run:
// libyuv's NV21 copy, an OpenCV 4-level Laplacian pyramid of the luma with the guided filter on its
// two coarsest levels, and per face an OpenCV crop, NV21 to RGB, resize to the net size and back,
// three blends and back to I420. A table of the ratios follows the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libyuv/planar_functions.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "best_time_reporter.h"
#include "config/face_item.h"
#include "imgops/skin_soften.h"
#include "kel/kel_debugger.h"
#include "portrait_fixture.h"
#include "zamu_bilta.h"

namespace {

constexpr int kNetSize = 512;
// The run with 0 faces is the baseline that printTables subtracts to get the cost of the added
// faces.
const int kFaceCounts[] = {0, 1, 3, 5};
struct Size2 {
    int w, h;
};
const Size2 kSizes[] = {{1920, 1080}, {4000, 3000}};

// Gives names such as 1920x1080_3faces. Registration, the stage map and the tables all build their
// keys through this function, so a change here reaches them together.
std::string caseName(Size2 s, int faces) {
    return std::to_string(s.w) + "x" + std::to_string(s.h) + "_" + std::to_string(faces) + "faces";
}
std::string sizeName(Size2 s) { return std::to_string(s.w) + "x" + std::to_string(s.h); }

// A frame of the sample's faces: NV21, three masks, face records.
struct Scene {
    int w = 0, h = 0;
    std::vector<uint8_t> nv21, out;
    std::vector<uint8_t> masks[3];
    // One list of x, y pairs per face. The records in faces point into these lists, so a Scene may
    // be moved, which keeps the buffers, but a copy's faces would still point at the original's
    // points.
    std::vector<std::vector<int32_t>> points;
    std::vector<BiltaFaceInfo> faces;
    std::vector<cv::Rect> crops;
};

// The portrait scaled so its face is h / 6 high, as RGB, and its masks alike (nearest).
Scene compose(int w, int h, int faceCount) {
    const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
    const std::string dir = zbtest::sampleDataDir();
    zbtest::PngImage m[3] = {zbtest::readPng(dir + "/portrait_mask.png", 1), zbtest::readPng(dir + "/skin_mask.png", 1),
                             zbtest::readPng(dir + "/hair_mask.png", 1)};
    // Brings the face box to a sixth of the frame height: 180 rows at 1080, 500 rows at 3000.
    const double scale = (h / 6.0) / (p.face.box[3] - p.face.box[1]);
    // Wraps the fixture's pixels without a copy. The const_cast is needed by the Mat constructor,
    // and the data is only read from here on.
    cv::Mat photo(p.rgb.height, p.rgb.width, CV_8UC3, const_cast<uint8_t*>(p.rgb.pixels.data())), big;
    cv::resize(photo, big, {}, scale, scale, cv::INTER_LINEAR);
    cv::Mat frame;
    cv::resize(photo, frame, {w, h}, 0, 0, cv::INTER_LINEAR);  // the background: the photo stretched
    cv::Mat masks[3];
    // Starts all three masks at 255, so everything outside the pasted faces has full weight.
    for (int i = 0; i < 3; ++i) masks[i] = cv::Mat(h, w, CV_8U, cv::Scalar(255));
    Scene s;
    s.w = w;
    s.h = h;
    const int side = std::min(h / 3, static_cast<int>(2.0 * h / 6.0));
    const int cx = static_cast<int>((p.face.box[0] + p.face.box[2]) * 0.5 * scale);
    const int cy = static_cast<int>((p.face.box[1] + p.face.box[3]) * 0.5 * scale);
    // Clipped to the scaled photo, so the crop can be smaller than side when the face is near the
    // border. The later offsets use from rather than side and stay right in that case.
    const cv::Rect from = cv::Rect(cx - side / 2, cy - side / 2, side, side) & cv::Rect(0, 0, big.cols, big.rows);
    // With an unclipped crop of 360 pixels at 1920 wide, 1920 / 376 gives 5 faces in a row. At
    // 4000 wide, 4000 / 1016 gives 3, so five faces take two rows. The 16 pixels are the gap
    // between faces.
    const int perRow = std::max(1, w / (from.width + 16));
    for (int k = 0; k < faceCount; ++k) {
        const cv::Point at((k % perRow) * (from.width + 16), (k / perRow) * (from.height + 16));
        const cv::Rect to(at, from.size());
        // frame(to) shares the frame's memory and already has the right size and type, so copyTo
        // writes into the frame itself.
        big(from).copyTo(frame(to));
        for (int i = 0; i < 3; ++i) {
            cv::Mat src(m[i].height, m[i].width, CV_8U, m[i].pixels.data()), scaled;
            // Scaled to the size of big and not by the factor, so the mask lines up with the photo
            // whatever its own resolution is. Nearest neighbour adds no values between those of
            // the mask.
            cv::resize(src, scaled, big.size(), 0, 0, cv::INTER_NEAREST);
            scaled(from).copyTo(masks[i](to));
        }
        // Takes a point of the sample photo to the frame: scale, subtract the crop's corner, add
        // the place of the copy. With scale 0.6, from.x = 100 and at.x = 376, x = 500 becomes 300
        // - 100 + 376 = 576.
        auto map = [&](double x, double y) {
            return cv::Point(static_cast<int>(x * scale) - from.x + at.x, static_cast<int>(y * scale) - from.y + at.y);
        };
        std::vector<int32_t> pts;
        for (int i = 0; i < zbtest::PortraitFixture::kPointNum; ++i) {
            const cv::Point q = map(p.face.points[i][0], p.face.points[i][1]);
            pts.push_back(q.x);
            pts.push_back(q.y);
        }
        s.points.push_back(pts);
        BiltaFaceInfo f{};
        f.faceID = k;
        // The box goes through the same mapping as the landmarks, so the two stay aligned.
        const cv::Point tl = map(p.face.box[0], p.face.box[1]), br = map(p.face.box[2], p.face.box[3]);
        f.faceRect[0] = tl.x, f.faceRect[1] = tl.y, f.faceRect[2] = br.x, f.faceRect[3] = br.y;
        f.confidence = 0.9f;
        f.roll = p.face.roll;
        f.keyPointNum = zbtest::PortraitFixture::kPointNum;
        f.keyPointConfs = p.face.confidences;
        f.keyPointConfsNum = 8;
        for (int i = 0; i < 3; ++i) f.keyPoses[i] = p.face.keyPoses[i];
        // All landmarks are declared as a single part, so its point count equals keyPointNum.
        f.keyPartNum = 1;
        f.keyPartType[0] = 1;
        f.keyPartPointNum[0] = zbtest::PortraitFixture::kPointNum;
        s.faces.push_back(f);
        s.crops.push_back(to);
    }
    // Set after the loop, when s.points has its final contents. The pointers go to the lists held
    // by the scene and not to the local pts, which is gone by then.
    for (size_t k = 0; k < s.faces.size(); ++k) s.faces[k].keyPoints = s.points[k].data();
    const zbtest::Nv21Frame nv = zbtest::rgbToNv21(frame.data, w, h);
    s.nv21 = nv.bytes;
    s.out.resize(s.nv21.size());
    // Copies the pixels out, since the Mats end with this function. It reads w * h bytes in one
    // go, which needs rows without padding.
    for (int i = 0; i < 3; ++i) s.masks[i].assign(masks[i].data, masks[i].data + static_cast<size_t>(w) * h);
    return s;
}

// Describes the buffer without owning it, so b has to outlive the VImage and must not be resized.
// The chroma plane follows the luma directly, at byte 2073600 for 1920x1080, and has the same
// stride.
VImage nv21(std::vector<uint8_t>& b, int w, int h) {
    VImage v{};
    v.format = kVIFormatNV21;
    v.width = w;
    v.height = h;
    v.data[0] = b.data();
    v.data[1] = b.data() + static_cast<size_t>(w) * h;
    v.stride[0] = v.stride[1] = w;
    return v;
}

VImage grey(std::vector<uint8_t>& b, int w, int h) {
    VImage v{};
    v.format = kVIFormatGray;
    v.width = w;
    v.height = h;
    v.data[0] = b.data();
    v.stride[0] = w;
    return v;
}

// Stage times of the timecost lines, the fastest per case and stage.
std::mutex gStageMutex;
// Set before the sink is installed; keepStages files the times of the current frame under it.
std::string gCase;
std::map<std::string, std::map<std::string, double>> gStages;
// Sums of the frame in progress, moved into gStages and emptied after each iteration.
std::map<std::string, double> gRun;

// Turns one log line into a stage time. A line "[a.cpp:10] blend face timecost 1.5 ms" adds 1.5 to
// blend, and lines without the word timecost are ignored.
void stageSink(int, const char*, const char* text, void*) {
    const char* at = std::strstr(text, "timecost");
    if (at == nullptr) return;
    // "[file:line] <stage> ... timecost <ms> ms"
    const char* body = std::strstr(text, "] ");
    body = body != nullptr ? body + 2 : text;
    // The width 63 in the format leaves room for the terminating zero.
    char stage[64] = {0};
    double ms = 0;
    if (std::sscanf(body, "%63s", stage) != 1 || std::sscanf(at, "timecost %lf", &ms) != 1) return;
    std::lock_guard<std::mutex> lock(gStageMutex);
    // Adds instead of assigning, so a stage logged several times in one frame, for instance once
    // per face, counts with its total.
    gRun[stage] += ms;
}

// Keeps the minimum for each stage on its own, so the stages of one table row can come from
// different iterations and need not add up to the frame's time.
void keepStages() {
    std::lock_guard<std::mutex> lock(gStageMutex);
    auto& best = gStages[gCase];
    for (const auto& [stage, ms] : gRun) {
        auto it = best.find(stage);
        if (it == best.end() || ms < it->second) best[stage] = ms;
    }
    gRun.clear();
}

void process(benchmark::State& state, Size2 size, int faceCount) {
    Scene s = compose(size.w, size.h, faceCount);
    // Static, so the pointer handed over in confPath stays valid until the program ends.
    static const std::string conf = zbtest::sampleDataDir() + "/skin_example.xml";
    BiltaCreateParam cp{};
    cp.confPath = conf.c_str();
    cp.logLevel = 4;
    void* h = zamuBiltaCreate(&cp);
    BiltaInitParam ip{};
    ip.format = kVIFormatNV21;
    ip.width = size.w;
    ip.height = size.h;
    ip.isoValue = 100;
    ip.luxIndex = 200.f;
    ip.drcGain = ip.lensRatio = ip.digitalZoom = ip.uiZoom = 1.f;
    ip.faceNum = faceCount;
    // The library gets pointers into s. The scene is declared before the handle and lives until
    // after the destroy call on every path.
    ip.pFaceInfos = s.faces.data();
    // Init is tried only with a handle, and the handle is destroyed only if there is one, so both
    // kinds of failure end here.
    if (h == nullptr || zamuBiltaInit(h, &ip) != 0) {
        state.SkipWithError("create or init failed");
        if (h) zamuBiltaDestroy(h);
        return;
    }
    BiltaProcParam pp{};
    pp.srcImg = nv21(s.nv21, size.w, size.h);
    pp.dstImg = nv21(s.out, size.w, size.h);
    for (int i = 0; i < 3; ++i) pp.segMasks[i] = grey(s.masks[i], size.w, size.h);
    kel::Default::getDebugger()->logLevel = 4;
    gCase = "process/" + caseName(size, faceCount);
    // Installed after create and init and removed before uninit, so only lines logged during the
    // processing loop reach the stage times.
    kel::Default::getDebugger()->setLogSink(stageSink, nullptr);
    for (auto _ : state) {
        if (zamuBiltaProcess(h, &pp) != 0) state.SkipWithError("process failed");
        keepStages();
    }
    kel::Default::getDebugger()->setLogSink(nullptr, nullptr);
    kel::Default::getDebugger()->logLevel = 3;
    zamuBiltaUninit(h);
    zamuBiltaDestroy(h);
}

void softenAlone(benchmark::State& state, Size2 size) {
    Scene s = compose(size.w, size.h, 1);
    std::vector<FaceItem> faces(1);
    // The box comes from the record that compose filled, so this run and the whole-frame run see
    // the same face position.
    for (int i = 0; i < 4; ++i) faces[0].faceBox[i] = s.faces[0].faceRect[i];
    const std::vector<int32_t> levels = {20, 20};
    const VImage src = nv21(s.nv21, size.w, size.h), dst = nv21(s.out, size.w, size.h);
    // Index 1 is the skin mask, following the order in which compose reads the files.
    const VImage mask = grey(s.masks[1], size.w, size.h);
    for (auto _ : state) {
        benchmark::DoNotOptimize(skinSoftenProcess(faces, levels, src, mask, dst));
    }
}

void yuvCopy(benchmark::State& state, Size2 size) {
    std::vector<uint8_t> a(static_cast<size_t>(size.w) * size.h * 3 / 2, 77), b(a.size());
    for (auto _ : state) {
        // The NV12 copy serves for NV21 as well, because the interleaved chroma bytes are copied
        // without regard to their order.
        libyuv::NV12Copy(a.data(), size.w, a.data() + size.w * size.h, size.w, b.data(), size.w,
                         b.data() + size.w * size.h, size.w, size.w, size.h);
        benchmark::DoNotOptimize(b.data());
    }
}

// A 4-level Laplacian pyramid of the luma, the guided filter (radius 12, eps 0.05 on 0..1) on the
// two coarsest levels, collapsed again.
void cvPyramidSoften(benchmark::State& state, Size2 size) {
    Scene s = compose(size.w, size.h, 1);
    // Covers only the first w * h bytes of the NV21 buffer, which are the luma plane.
    cv::Mat luma(size.h, size.w, CV_8U, s.nv21.data());
    for (auto _ : state) {
        cv::Mat f;
        // Brings the values to 0..1, the range for which the filter's eps is given.
        luma.convertTo(f, CV_32F, 1.0 / 255);
        std::vector<cv::Mat> gauss{f};
        // Each level halves both sides: 4000x3000 goes to 2000x1500, 1000x750 and 500x375.
        for (int i = 1; i < 4; ++i) {
            cv::Mat d;
            cv::pyrDown(gauss.back(), d);
            gauss.push_back(d);
        }
        std::vector<cv::Mat> lap(4);
        for (int i = 0; i < 3; ++i) {
            cv::Mat up;
            // The target size is passed because pyrDown rounds up: a side of 375 halves to 188 and
            // would come back as 376, and the subtraction needs equal sizes.
            cv::pyrUp(gauss[i + 1], up, gauss[i].size());
            lap[i] = gauss[i] - up;
        }
        // The coarsest level stays a plain Gaussian image, the base from which the collapse below
        // starts.
        lap[3] = gauss[3];
        for (int i = 2; i < 4; ++i) {
            cv::Mat g;
            // Each level is its own guide, which smooths it while keeping its strong edges.
            cv::ximgproc::guidedFilter(lap[i], lap[i], g, 12, 0.05);
            lap[i] = g;
        }
        cv::Mat r = lap[3];
        // Runs from coarse to fine, reversing the build: the picture so far is enlarged to the
        // next level's size and that level's detail is added.
        for (int i = 2; i >= 0; --i) {
            cv::Mat up;
            cv::pyrUp(r, up, lap[i].size());
            r = up + lap[i];
        }
        cv::Mat out;
        r.convertTo(out, CV_8U, 255);
        benchmark::DoNotOptimize(out.data);
    }
}

// Per face: crop, NV21 to RGB, resize to the net size and back, three blends, back to I420.
void cvPerFace(benchmark::State& state, Size2 size, int faceCount) {
    Scene s = compose(size.w, size.h, faceCount);
    cv::Mat frame(size.h * 3 / 2, size.w, CV_8U, s.nv21.data());
    cv::Mat rgb;
    for (auto _ : state) {
        for (const cv::Rect& c : s.crops) {
            // Clearing the lowest bit makes the corner and the size even, so 377 becomes 376. NV21
            // shares one chroma pair among 2x2 pixels, and an odd column would swap the two chroma
            // bytes.
            cv::Rect even(c.x & ~1, c.y & ~1, c.width & ~1, c.height & ~1);
            cv::Mat crop(even.height * 3 / 2, even.width, CV_8U);
            for (int y = 0; y < even.height; ++y) {
                std::memcpy(crop.ptr(y), s.nv21.data() + static_cast<size_t>(even.y + y) * size.w + even.x, even.width);
            }
            for (int y = 0; y < even.height / 2; ++y) {
                // The chroma plane starts after w * h bytes. Its rows are halved, while the column
                // offset in bytes stays that of the luma.
                std::memcpy(crop.ptr(even.height + y),
                            s.nv21.data() + static_cast<size_t>(size.w) * size.h +
                                static_cast<size_t>(even.y / 2 + y) * size.w + even.x,
                            even.width);
            }
            cv::cvtColor(crop, rgb, cv::COLOR_YUV2RGB_NV21);
            cv::Mat net, back, f, netF, blended = rgb.clone();
            cv::resize(rgb, net, {kNetSize, kNetSize}, 0, 0, cv::INTER_LINEAR);
            cv::resize(net, back, rgb.size(), 0, 0, cv::INTER_LINEAR);
            cv::Mat w1(rgb.size(), CV_32F, cv::Scalar(0.5)), w2(rgb.size(), CV_32F, cv::Scalar(0.5));
            // With equal weights each pass halves the original's share, so after three passes it
            // is 1/8 and the resized picture has 7/8, apart from rounding.
            for (int i = 0; i < 3; ++i) cv::blendLinear(blended, back, w1, w2, blended);
            cv::Mat i420;
            cv::cvtColor(blended, i420, cv::COLOR_RGB2YUV_I420);
            benchmark::DoNotOptimize(i420.data);
        }
    }
}

void printTables(const BestTimeReporter& r) {
    std::printf("\n%-26s %10s  stages (ms, fastest run)\n", "process", "ms");
    for (const Size2& s : kSizes) {
        for (int n : kFaceCounts) {
            const std::string name = "process/" + caseName(s, n);
            std::printf("%-26s %10.3f ", caseName(s, n).c_str(), r.get(name));
            // Indexing a case that did not run creates an empty entry, so its row simply shows no
            // stages.
            for (const auto& [stage, ms] : gStages[name]) std::printf(" %s %.2f", stage.c_str(), ms);
            std::printf("\n");
        }
    }
    std::printf("\n%-12s %-34s %10s %10s %8s %8s\n", "size", "check", "ours ms", "ref ms", "ratio", "limit");
    for (const Size2& s : kSizes) {
        const std::string sz = sizeName(s);
        const double noFace = r.get("process/" + caseName(s, 0)), soften = r.get("soften_alone/" + sz);
        const double copy = r.get("libyuv_nv21_copy/" + sz), pyramid = r.get("opencv_pyramid_soften/" + sz);
        // With soften 10 ms, a copy 1 ms and no-face 12 ms the ratio is 12 / 13 = 0.92. The limit
        // column is only printed beside it and does not affect the exit code.
        std::printf("%-12s %-34s %10.3f %10.3f %8.2f %8s\n", sz.c_str(), "no face / (soften + 3 copies)", noFace,
                    soften + 3 * copy, soften + 3 * copy > 0 ? noFace / (soften + 3 * copy) : 0.0, "1.00");
        std::printf("%-12s %-34s %10.3f %10.3f %8.2f %8s\n", sz.c_str(), "soften / OpenCV pyramid", soften, pyramid,
                    pyramid > 0 ? soften / pyramid : 0.0, "2.00");
        for (int n : {1, 3, 5}) {
            // What the faces add beyond the empty frame of the same size: 40 ms with five faces
            // and 10 ms with none gives 30 ms to set against the OpenCV time.
            const double add = r.get("process/" + caseName(s, n)) - noFace;
            const double ref = r.get("opencv_per_face/" + caseName(s, n));
            const std::string what = "added " + std::to_string(n) + " faces / OpenCV per face";
            std::printf("%-12s %-34s %10.3f %10.3f %8.2f %8s\n", sz.c_str(), what.c_str(), add, ref,
                        ref > 0 ? add / ref : 0.0, "2.00");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything is registered, since compose builds its scenes from the portrait.
    if (!zbtest::PortraitFixture::get().ok()) {
        std::fprintf(stderr, "%s\n", zbtest::PortraitFixture::get().error().c_str());
        return 2;
    }
    for (const Size2& s : kSizes) {
        for (int n : kFaceCounts) {
            benchmark::RegisterBenchmark(("process/" + caseName(s, n)).c_str(), process, s, n)
                ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
            // Without faces the OpenCV loop would have nothing to do, and the tables ask for this
            // reference only from one face up.
            if (n > 0) {
                benchmark::RegisterBenchmark(("opencv_per_face/" + caseName(s, n)).c_str(), cvPerFace, s, n)
                    ->Unit(benchmark::kMillisecond)->Repetitions(5);
            }
        }
        benchmark::RegisterBenchmark(("soften_alone/" + sizeName(s)).c_str(), softenAlone, s)
            ->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark(("libyuv_nv21_copy/" + sizeName(s)).c_str(), yuvCopy, s)
            ->Unit(benchmark::kMillisecond)->Repetitions(5);
        benchmark::RegisterBenchmark(("opencv_pyramid_soften/" + sizeName(s)).c_str(), cvPyramidSoften, s)
            ->Unit(benchmark::kMillisecond)->Repetitions(5);
    }
    benchmark::Initialize(&argc, argv);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the runs, as both the reporter's times and gStages are filled while they
    // execute.
    printTables(reporter);
    benchmark::Shutdown();
    return 0;
}
