// The blend masks of one face with every optional mask on (4000x3000 frame, 512x512 work
// images, a 256x256 face net, a 1024x1024 face box) against OpenCV drawing the same thirteen
// masks at the same sizes in the same run: fillPoly of the face's regions on the work size,
// GaussianBlur, the face window resized to the mask. After the runs our time over OpenCV's is
// printed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "best_time_reporter.h"
#include "face_fixture.h"
#include "model_writer.h"
#include "runtime/bilta_utils.h"
#include "test_support.h"

namespace {

constexpr int kW = 4000, kH = 3000, kBox = 1024, kNet = 256, kWork = 512;
// Centred on (2000, 1500), the same point as the fixture's face.
const int32_t kFaceBox[4] = {1488, 988, 1488 + kBox, 988 + kBox};

// Builds a net with the given number of outputs, named o0, o1 and so on, each a copy of the input
// at the net size.
std::unique_ptr<ModelConfig> netModel(const zbtest::TempDir& dir, int nid, const std::string& file, int outs) {
    std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", kNet, kNet, 3, "u8")};
    std::vector<zbtest::TensorSpec> o;
    for (int i = 0; i < outs; ++i) o.push_back(zbtest::copyTensor("o" + std::to_string(i), kNet, kNet, 3, "in", "u8"));
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = netSpec.height = kNet;
    netSpec.outWidth = netSpec.outHeight = kNet;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, o);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(o);
    return zbtest::makeModelConfig(netSpec);
}

// Switches the set on and gives each region its own weight, 0.3, 0.4, 0.5 and onward, so no two
// regions share a value.
void weights(RegionWeights& w) {
    w.use = 1;
    for (int i = 0; i < REGION_WEIGHT_NUM; ++i) w.weights[i] = 0.3f + 0.1f * static_cast<float>(i);
}

struct Data {
    zbtest::TempDir dir;
    zbtest::FaceFixture fx{kW, kH, kWork, kWork, {2000.0f, 1500.0f, 400.0f, 480.0f}};
    std::unique_ptr<zbtest::TestImage> dst = zbtest::makeTestImage(kW, kH, kVIFormatNV12);
    std::unique_ptr<zbtest::AlgoHarness> h;

    Data() {
        std::vector<std::unique_ptr<ModelConfig>> models;
        // The face net has three outputs and the other two nets one each. The ids 10, 11 and 12
        // are the ones set on the face below.
        models.push_back(netModel(dir, 10, "face.json", 3));
        models.push_back(netModel(dir, 11, "sut.json", 1));
        models.push_back(netModel(dir, 12, "sr.json", 1));
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        h->cfg.baseConfig.algoMode = 0;
        FaceItem f = fx.face;
        f.faceHDNetId = f.moleNetId = INVALID_NID;
        f.faceNetId = 10;
        f.sutNetId = 11;
        f.SRNetId = 12;
        std::memcpy(f.faceBox, kFaceBox, sizeof(f.faceBox));
        // Pointers into the local f, so this loop has to come before setFaces hands the face over.
        for (RegionWeights* w : {&f.HDSkinFusionRatios, &f.detailWeight, &f.SRDetailWeight, &f.SRFusionWeight,
                                 &f.sharpenWeight, &f.skinFusionRatios}) {
            weights(*w);
        }
        f.faceSkinGain.use = 1;
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        h->setFrame(fx.frame->img, dst->img, 4);
    }
};

Data& data() {
    static Data d;
    return d;
}

// Releases the buffer and the CL handle of the thirteen masks. A further mask made by
// calcBlendMasks has to be added here, or it would stay held from one iteration to the next.
void freeMasks(FaceItem& f) {
    for (IonImage* m : {&f.fiveSenseBlendMask, &f.faceSkinBlendMask, &f.faceHairBlendMask, &f.silkwormBlendMask,
                        &f.hdOutBlendMask, &f.hdSkinBlendMask, &f.struBlendMask, &f.skinBlendMask, &f.detailMask,
                        &f.detailSRMask, &f.SRFusionMask, &f.sharpenMask, &f.faceSkinGainMask}) {
        ubo::freeION(&m->img, &m->ion);
        m->cl.reset();
    }
}

void BM_Ours(benchmark::State& state) {
    Data& d = data();
    if (d.h->createStatus != 0) {
        state.SkipWithError("no OpenCL");
        return;
    }
    BiltaAlgo& a = *d.h->algo;
    FaceItem& f = d.h->face(0);
    for (auto _ : state) {
        if (a.calcBlendMasks(f) != 0) {
            state.SkipWithError("calcBlendMasks");
            return;
        }
        // Freeing is kept out of the measured time, yet has to happen in every iteration so that
        // calcBlendMasks starts with these masks released.
        state.PauseTiming();
        freeMasks(f);
        state.ResumeTiming();
    }
}

// The face's regions as polygons in work-image coordinates.
std::vector<std::vector<cv::Point>> regions(const FaceItem& f) {
    // The two axes have their own scale, 0.128 and about 0.171, because the 4:3 frame is squeezed
    // into a square work image.
    const float sx = float(kWork) / kW, sy = float(kWork) / kH;
    auto poly = [&](int first, int last) {
        std::vector<cv::Point> p;
        // Both ends of the range are included, and coordinates are cut to whole pixels: (1010,
        // 600) becomes (129, 102).
        for (int i = first; i <= last; ++i) p.emplace_back(int(f.points[i][0] * sx), int(f.points[i][1] * sy));
        return p;
    };
    // Outline, brows, eyes, nose, mouth.
    return {poly(0, 18), poly(19, 28), poly(29, 38), poly(39, 50), poly(51, 62), poly(63, 74), poly(75, 86)};
}

void BM_OpenCV(benchmark::State& state) {
    Data& d = data();
    const FaceItem& f = d.h->face(0);
    const std::vector<std::vector<cv::Point>> polys = regions(f);
    // The face box on the work image. Multiplying before the integer division keeps the precision:
    // x = 190, y = 168, width 131, height 174, which lies inside the 512x512 image.
    const cv::Rect window(kFaceBox[0] * kWork / kW, kFaceBox[1] * kWork / kH, kBox * kWork / kW, kBox * kWork / kH);
    // Nine net-size masks, two of the output box, two of the face box.
    const int sizes[13] = {kNet, kNet, kNet, kNet, kNet, kNet, kNet, kBox, kBox, kBox, kNet, kBox, kNet};
    cv::Mat work(kWork, kWork, CV_8UC1), out;
    for (auto _ : state) {
        for (int m = 0; m < 13; ++m) {
            // The same Mat is drawn, blurred in place and reused, so the previous mask has to be
            // wiped first.
            work.setTo(0);
            for (size_t r = 0; r < polys.size(); ++r) {
                // One polygon per call, so each gets its own value. Passed together, overlapping
                // polygons would cut holes into each other.
                const std::vector<std::vector<cv::Point>> one = {polys[r]};
                // The seven values run from 40 to 220. The outline comes first, and the regions
                // inside it then overwrite its value.
                cv::fillPoly(work, one, cv::Scalar(40 + 30 * double(r)));
            }
            // A sigma of 0 lets OpenCV derive it from the kernel: 0.3 * (7 - 1) + 0.8 = 2.6 for a
            // width of 15.
            cv::GaussianBlur(work, work, cv::Size(15, 15), 0);
            // work(window) is a view without a copy. The 131x174 window is stretched to a square
            // of 256 or 1024.
            cv::resize(work(window), out, cv::Size(sizes[m], sizes[m]), 0, 0, cv::INTER_LINEAR);
            benchmark::DoNotOptimize(out.data);
        }
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

// Called without step times, as BM_Ours here measures a single call.
int main(int argc, char** argv) { return runOursAgainstOpenCV(argc, argv); }
