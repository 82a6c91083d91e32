// One face through the ten HD-graph steps on the host's OpenCL (4000x3000 NV12, a 1024x1024 face
// box, a 512x512 identity net) against OpenCV on the same data in the same run: crop, cvtColor,
// INTER_LANCZOS4 to 512 and back, cvtColor and a masked blend into the frame. After the runs our
// time over OpenCV's is printed, with the shares of our steps.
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
#include "kel/kel_utils.h"
#include "model_writer.h"
#include "test_support.h"

namespace {

constexpr int kW = 4000, kH = 3000, kBox = 1024, kNet = 512;
// Spans 1488 to 2512 and 988 to 2012, so its centre is (2000, 1500), the centre given to the face
// fixture. The even start puts the chroma crop at row 494.
const int32_t kFaceBox[4] = {1488, 988, 1488 + kBox, 988 + kBox};

struct Data {
    // The folder and the images are declared before the harness and therefore outlive it.
    zbtest::TempDir dir;
    zbtest::FaceFixture fx{kW, kH, 512, 512, {2000.0f, 1500.0f, 400.0f, 480.0f}};
    std::unique_ptr<zbtest::TestImage> dst = zbtest::makeTestImage(kW, kH, kVIFormatNV12);
    std::unique_ptr<zbtest::AlgoHarness> h;

    Data() {
        std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", kNet, kNet, 3, "u8")};
        // Both outputs copy the input, so the net adds no change of its own to the picture.
        std::vector<zbtest::TensorSpec> outs = {zbtest::copyTensor("out0", kNet, kNet, 3, "in", "u8"),
                                                zbtest::copyTensor("out1", kNet, kNet, 3, "in", "u8")};
        zbtest::ModelSpec netSpec;
        netSpec.nid = 9;
        netSpec.width = netSpec.height = kNet;
        netSpec.modelPath = zbtest::writeModel(dir.path(), "hd.json", ins, outs);
        netSpec.inputNode = zbtest::nodeNames(ins);
        netSpec.outputNode = zbtest::nodeNames(outs);
        std::vector<std::unique_ptr<ModelConfig>> models;
        models.push_back(zbtest::makeModelConfig(netSpec));
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        h->cfg.baseConfig.blendRate = 8;
        FaceItem f = fx.face;
        // Has to equal netSpec.nid above. The other nets are switched off, which leaves the face
        // with the HD net alone.
        f.faceHDNetId = 9;
        f.faceNetId = f.moleNetId = f.sutNetId = INVALID_NID;
        std::memcpy(f.faceBox, kFaceBox, sizeof(f.faceBox));
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        h->setFrame(fx.frame->img, dst->img);
    }
};

// A static built on first use, outside the timed loops, and shared by both benchmarks.
Data& data() {
    static Data d;
    return d;
}

void BM_Ours(benchmark::State& state) {
    Data& d = data();
    // Tested before algo is dereferenced, so a host without a working device skips this run
    // instead of failing in it.
    if (d.h->createStatus != 0) {
        state.SkipWithError("no OpenCL");
        return;
    }
    BiltaAlgo& a = *d.h->algo;
    for (auto _ : state) {
        FaceItem& f = d.h->face(0);
        // The steps run one after another in the list's order on this thread, each working on what
        // earlier ones left in the face. The first failure ends the benchmark under that step's
        // name.
        for (const zbtest::NamedStep& s : zbtest::hdGraphSteps()) {
            const int64_t t0 = kel::TimeCounter::getUTime();
            if ((a.*s.step)(f) != 0) {
                state.SkipWithError(s.name);
                return;
            }
            // Adds up over every iteration, trial runs included, so only the proportions between
            // steps are meaningful.
            stepTimes()[s.name] += double(kel::TimeCounter::getUTime() - t0);
        }
    }
}

// Uses only the frame and the output image, not the harness's algorithm, so it needs no
// createStatus test.
void BM_OpenCV(benchmark::State& state) {
    Data& d = data();
    const VImage& src = d.fx.frame->img;
    const VImage& dstImg = d.dst->img;
    // The blend mask: the face ellipse at full weight.
    cv::Mat mask(kBox, kBox, CV_8UC1, cv::Scalar(0));
    // The half axes 400 and 480 match the fixture's face. The filled ellipse stays 32 rows clear
    // of the top and bottom of the 1024 box, and the zero weight outside it leaves the frame
    // untouched there.
    cv::ellipse(mask, cv::Point(kBox / 2, kBox / 2), cv::Size(400, 480), 0, 0, 360, cv::Scalar(255), -1);
    cv::Mat nv12(kBox * 3 / 2, kBox, CV_8UC1), rgb, small, big, i420;
    for (auto _ : state) {
        // Crop: the face's luma rows and chroma rows into one NV12 block.
        for (int y = 0; y < kBox; ++y) {
            std::memcpy(nv12.ptr(y), src.data[0] + (kFaceBox[1] + y) * src.stride[0] + kFaceBox[0], kBox);
        }
        for (int y = 0; y < kBox / 2; ++y) {
            // The row is halved but the column offset is not: a chroma pair covers two pixels and
            // takes two bytes, so byte offsets along a row equal those of the luma.
            std::memcpy(nv12.ptr(kBox + y), src.data[1] + (kFaceBox[1] / 2 + y) * src.stride[1] + kFaceBox[0], kBox);
        }
        cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
        // Halves each side to the net size, and the next line doubles it back, in place of the
        // net's scaling in and out.
        cv::resize(rgb, small, cv::Size(kNet, kNet), 0, 0, cv::INTER_LANCZOS4);
        cv::resize(small, big, cv::Size(kBox, kBox), 0, 0, cv::INTER_LANCZOS4);
        cv::cvtColor(big, i420, cv::COLOR_RGB2YUV_I420);
        // Masked blend of both planes into the frame.
        for (int y = 0; y < kBox; ++y) {
            uint8_t* out = dstImg.data[0] + (kFaceBox[1] + y) * dstImg.stride[0] + kFaceBox[0];
            const uint8_t* in = i420.ptr(y);
            const uint8_t* m = mask.ptr(y);
            // The weights sum to 255, so the result stays within a byte. With in = 200, out = 100
            // and m = 128 it is (25600 + 12700) / 255 = 150. The frame keeps the result, so the
            // next iteration blends over it.
            for (int x = 0; x < kBox; ++x) out[x] = uint8_t((in[x] * m[x] + out[x] * (255 - m[x])) / 255);
        }
        const uint8_t* u = i420.ptr(kBox);
        // The U plane holds 512 x 512 = 262144 bytes and V follows directly, which relies on i420
        // being one continuous block.
        const uint8_t* v = u + kBox * kBox / 4;
        for (int y = 0; y < kBox / 2; ++y) {
            uint8_t* out = dstImg.data[1] + (kFaceBox[1] / 2 + y) * dstImg.stride[1] + kFaceBox[0];
            // Takes the mask at the top left pixel of each 2x2 block, so one weight serves both U
            // and V of the pair.
            const uint8_t* m = mask.ptr(2 * y);
            for (int x = 0; x < kBox / 2; ++x) {
                const int w = m[2 * x];
                out[2 * x] = uint8_t((u[y * kBox / 2 + x] * w + out[2 * x] * (255 - w)) / 255);
                out[2 * x + 1] = uint8_t((v[y * kBox / 2 + x] * w + out[2 * x + 1] * (255 - w)) / 255);
            }
        }
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return runOursAgainstOpenCV(argc, argv, &stepTimes()); }
