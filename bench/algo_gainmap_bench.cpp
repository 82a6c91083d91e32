// The three gain-map steps of one face (a 1000x750 NV12 gain map of a 4000x3000 frame, a
// 256x256 face there, a 256x256 face net) against OpenCV on the same data in the same run: crop,
// cvtColor to RGB, boxFilter of radius 9, the two face images resized to the face, absdiff, its
// luma, boxFilter of radius 3, the min-max stretch, the two-mask blend, cvtColor back and the copy
// into the gain map. After the runs our time over OpenCV's is printed, with the shares of our steps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "best_time_reporter.h"
#include "face_fixture.h"
#include "kel/kel_utils.h"
#include "model_writer.h"
#include "test_support.h"

namespace {

// The gain map is 1000x750 and the face side on it is 1024 / 4 = 256, the same as kNet.
constexpr int kW = 4000, kH = 3000, kScale = 4, kBox = 1024, kNet = 256;
constexpr int kGW = kW / kScale, kGH = kH / kScale, kFace = kBox / kScale;
// On the gain map's grid (multiples of 2 x kScale).
const int32_t kFaceBox[4] = {1488, 984, 1488 + kBox, 984 + kBox};

// Writes a model file with one u8 input of kNet x kNet x 3 and the given outputs into dir, then
// returns the config that points at it under nid.
std::unique_ptr<ModelConfig> netModel(const zbtest::TempDir& dir, int nid, const std::string& file,
                                      const std::vector<zbtest::TensorSpec>& outs) {
    std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", kNet, kNet, 3, "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = netSpec.height = kNet;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    return zbtest::makeModelConfig(netSpec);
}

// The face after its face and structure stages, and the gain map copied by the frame step.
struct Data {
    // Members are destroyed in reverse order, so the harness h goes first, while the model folder
    // and the images it was given still exist.
    zbtest::TempDir dir;
    zbtest::FaceFixture fx{kW, kH, 512, 512, {2000.0f, 1496.0f, 400.0f, 480.0f}};
    std::unique_ptr<zbtest::TestImage> dst = zbtest::makeTestImage(kW, kH, kVIFormatNV12);
    std::unique_ptr<zbtest::TestImage> gain = zbtest::makeTestImage(kGW, kGH, kVIFormatNV12);
    std::unique_ptr<zbtest::AlgoHarness> h;
    // Becomes true only after the last step of the chain. Both benchmarks test it before they
    // touch the face's images.
    bool ready = false;

    Data() {
        auto copy = [](const char* n) { return zbtest::copyTensor(n, kNet, kNet, 3, "in", "u8"); };
        std::vector<std::unique_ptr<ModelConfig>> models;
        models.push_back(netModel(dir, 10, "face.json", {copy("o1"), copy("o2"), copy("o3")}));
        models.push_back(netModel(dir, 11, "sut.json", {zbtest::affineTensor("s0", kNet, kNet, 3, "in", 1.0, 30.0, "u8")}));
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        if (h->createStatus != 0) return;
        h->cfg.baseConfig.algoMode = 0;
        FaceItem f = fx.face;
        // The nets this path does not use are switched off. Ids 10 and 11 below have to equal the
        // nids given to netModel above.
        f.faceHDNetId = f.moleNetId = f.SRNetId = INVALID_NID;
        f.faceNetId = 10;
        f.sutNetId = 11;
        std::memcpy(f.faceBox, kFaceBox, sizeof(f.faceBox));
        for (float* r : {f.fiveSenseRatios, f.faceSkinRatios, f.faceHairRatios, f.bodyOtherRatios, f.silkwormRatios}) {
            const float des[4] = {0.0f, 1.0f, 0.0f, 0.0f};
            std::memcpy(r, des, sizeof(des));
        }
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        h->setFrame(fx.frame->img, dst->img, 4);
        // Fills the bytes of the gain map with a repeating pattern from 100 to 149: byte 0 is 100,
        // byte 1 is 113, byte 4 is 100 + 52 % 50 = 102.
        for (size_t i = 0; i < gain->bytes.size(); ++i) gain->bytes[i] = uint8_t(100 + (i * 13) % 50);
        // The config holds a pointer to gain->img, not a copy of the pixels, so gain has to
        // outlive the harness.
        h->cfg.extraParam.gainmapInfo.gainmap = &gain->img;
        BiltaAlgo& a = *h->algo;
        BiltaAlgoTestAccess::gainmapValid(a) = 1;
        if (a.prevProcessGainmap() != 0) return;
        // The steps must run on the harness's own face. The local f was only the source for
        // setFaces and sees none of their results.
        FaceItem& face = h->face(0);
        using Step = int (BiltaAlgo::*)(FaceItem&);
        // The order matters: nets and images are set up first, then the masks, then the face net's
        // input, run and output, and the second net last. The OpenCV run later reads faceNetIn and
        // sutNetOut from this same face.
        const Step chain[] = {&BiltaAlgo::faceNetInit,       &BiltaAlgo::sutNetInit,        &BiltaAlgo::createImageInFaceItem,
                              &BiltaAlgo::calcBlendMasksStep, &BiltaAlgo::faceNetProcInStep, &BiltaAlgo::faceNetForward,
                              &BiltaAlgo::faceNetProcOut,     &BiltaAlgo::sutNetForward,     &BiltaAlgo::sutNetProcOut};
        for (Step s : chain) {
            if ((a.*s)(face) != 0) return;
        }
        ready = true;
    }
    // Runs at program exit, because data() holds the object as a static. The test is on
    // createStatus and not on ready, so a chain that stopped halfway still goes through these
    // calls.
    ~Data() {
        if (h->createStatus != 0) return;
        BiltaProcParam p{};
        p.srcImg = h->algo->srcImage();
        h->algo->releaseFrameImages(p);
        h->algo->faceNetDeinit(h->face(0));
        h->algo->sutNetDeinit(h->face(0));
    }
};

// Built on the first call, which both benchmarks make before their timed loop, so the model
// writing and the nets' runs are not measured. Both then work on the same object.
Data& data() {
    static Data d;
    return d;
}

void BM_Ours(benchmark::State& state) {
    Data& d = data();
    if (!d.ready) {
        state.SkipWithError("face stages did not run");
        return;
    }
    BiltaAlgo& a = *d.h->algo;
    FaceItem& f = d.h->face(0);
    using Step = int (BiltaAlgo::*)(FaceItem&);
    // The names serve twice, as keys in stepTimes() and as the error text when a step fails.
    const std::pair<const char*, Step> steps[] = {{"calcGainmapBlendMask", &BiltaAlgo::calcGainmapBlendMask},
                                                  {"processGainmapIn", &BiltaAlgo::processGainmapIn},
                                                  {"gainmapBlend", &BiltaAlgo::gainmapBlend}};
    for (auto _ : state) {
        // Cleared so that each iteration starts the three steps from the same value.
        f.gainmapRes = 0;
        for (const auto& s : steps) {
            const int64_t t0 = kel::TimeCounter::getUTime();
            if ((a.*s.second)(f) != 0) {
                state.SkipWithError(s.first);
                return;
            }
            // The sums run over all iterations, including the library's trial runs and the
            // repetitions, so they are good for shares between steps and not as a time per frame.
            stepTimes()[s.first] += double(kel::TimeCounter::getUTime() - t0);
        }
    }
}

void BM_OpenCV(benchmark::State& state) {
    Data& d = data();
    if (!d.ready) {
        state.SkipWithError("face stages did not run");
        return;
    }
    const FaceItem& f = d.h->face(0);
    const VImage& g = d.gain->img;
    // Gives x0 = 372 and y0 = 246. Both are even, so the chroma crop starts at row 123 and x0
    // falls on the first byte of a chroma pair.
    const int x0 = kFaceBox[0] / kScale, y0 = kFaceBox[1] / kScale;
    // These Mats wrap the face's buffers without copying, and the stride is passed because rows
    // may be padded.
    const cv::Mat faceIn(kNet, kNet, CV_8UC3, f.faceNetIn.img.data[0], f.faceNetIn.img.stride[0]);
    const cv::Mat sutOut(kNet, kNet, CV_8UC3, f.sutNetOut.img.data[0], f.sutNetOut.img.stride[0]);
    const VImage& gm = f.faceSkinGainMask.img;
    const cv::Mat gainMask(int(gm.height), int(gm.width), CV_8UC1, gm.data[0], gm.stride[0]);
    cv::Mat nv12(kFace * 3 / 2, kFace, CV_8UC1), rgb, blur, a, b, diff, luma, smooth, m1, m2, i420;
    for (auto _ : state) {
        for (int y = 0; y < kFace; ++y) std::memcpy(nv12.ptr(y), g.data[0] + (y0 + y) * g.stride[0] + x0, kFace);
        // Half as many rows as luma but the same 256 bytes each, since 128 chroma pairs take two
        // bytes apiece. They land in rows 256 to 383 of nv12.
        for (int y = 0; y < kFace / 2; ++y) {
            std::memcpy(nv12.ptr(kFace + y), g.data[1] + (y0 / 2 + y) * g.stride[1] + x0, kFace);
        }
        cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
        cv::boxFilter(rgb, blur, -1, cv::Size(19, 19));
        cv::resize(gainMask, m2, cv::Size(kFace, kFace), 0, 0, cv::INTER_LINEAR);
        cv::resize(faceIn, a, cv::Size(kFace, kFace), 0, 0, cv::INTER_LINEAR);
        cv::resize(sutOut, b, cv::Size(kFace, kFace), 0, 0, cv::INTER_LINEAR);
        cv::absdiff(a, b, diff);
        cv::cvtColor(diff, luma, cv::COLOR_RGB2GRAY);
        cv::boxFilter(luma, smooth, -1, cv::Size(7, 7));
        double lo = 0, hi = 0;
        cv::minMaxLoc(smooth, &lo, &hi);
        // Twice the plain stretch, so the upper half saturates in convertTo. With lo = 10 and hi =
        // 60, k is 10.2 and an input of 35 already gives 255. A flat image takes k = 0, which
        // avoids the division by zero and yields an empty mask.
        const double k = hi > lo ? 2.0 * 255.0 / (hi - lo) : 0.0;
        smooth.convertTo(m1, CV_8U, k, -lo * k);
        // The two-mask blend, in place.
        for (int y = 0; y < kFace; ++y) {
            uint8_t* in = rgb.ptr(y);
            const uint8_t* bl = blur.ptr(y);
            const uint8_t* w1 = m1.ptr(y);
            const uint8_t* w2 = m2.ptr(y);
            for (int x = 0; x < kFace; ++x) {
                for (int c = 0; c < 3; ++c) {
                    // v is read before the pixel is overwritten, as both blends need the original.
                    // With v = 100, blurred 200, w1 = 255 and w2 = 128, t is 200 and the result
                    // (12700 + 25600) / 255 = 150.
                    const int v = in[3 * x + c];
                    const int t = (v * (255 - w1[x]) + bl[3 * x + c] * w1[x]) / 255;
                    in[3 * x + c] = uint8_t(std::min(((255 - w2[x]) * v + w2[x] * t) / 255, 255));
                }
            }
        }
        cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
        for (int y = 0; y < kFace; ++y) std::memcpy(g.data[0] + (y0 + y) * g.stride[0] + x0, i420.ptr(y), kFace);
        const uint8_t* u = i420.ptr(kFace);
        // I420 keeps U and V as separate planes of 128 x 128 = 16384 bytes, so they are
        // interleaved again below for the NV12 gain map.
        const uint8_t* v = u + kFace * kFace / 4;
        for (int y = 0; y < kFace / 2; ++y) {
            uint8_t* out = g.data[1] + (y0 / 2 + y) * g.stride[1] + x0;
            for (int x = 0; x < kFace / 2; ++x) {
                out[2 * x] = u[y * kFace / 2 + x];
                out[2 * x + 1] = v[y * kFace / 2 + x];
            }
        }
        benchmark::ClobberMemory();
    }
}

}  // namespace

// Wall-clock time is used, so time spent waiting for other threads or a device counts too.
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

int main(int argc, char** argv) { return runOursAgainstOpenCV(argc, argv, &stepTimes()); }
