// HD-mode frames with a face through the C interface: the bundled HD configuration with a
// stand-in face-HD net, on the host's OpenCL.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "c_interface_util.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "kel/kel_debugger.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "test_support.h"
#include "zamu_bilta.h"

namespace {

// Runs a 640 x 480 NV12 frame with one synthetic face through the C interface and compares the
// destination with the source. A configuration and a model are written to a temporary directory,
// and the number added by the model's first output decides what a test can expect: 0 should return
// the input, 40 a brighter face. HdApp owns the handle and everything it was created from, while
// the tests drive it through process() and read the log to learn which path the frame took.
// Failure injection, log level and log sink are set outside the handle, so each test puts back
// what it changes.
const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";
constexpr int kNid = 30;

// The HD configuration with every face on the stand-in net nid 30 and nothing else: no hair,
// body or SR nets, no quality, moire or depth conditions, no sharpening.
std::string hdConfig(const zbtest::TempDir& dir, double add, std::string* modelPath) {
    const std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", 256, 256, 3, "u8")};
    // out0 is the input times 1.0 plus add, so with add 40 a byte of 100 becomes 140; out1 stays a
    // plain copy.
    const std::vector<zbtest::TensorSpec> outs = {zbtest::affineTensor("out0", 256, 256, 3, "in", 1.0, add, "u8"),
                                                  zbtest::copyTensor("out1", 256, 256, 3, "in", "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = kNid;
    netSpec.width = netSpec.height = 256;
    netSpec.modelPath = zbtest::writeModel(dir.path(), "hd.json", ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    *modelPath = netSpec.modelPath;
    // The net's own entry goes in directly after the opening tag of the model list, because the
    // edits that follow point the faces at its nid.
    std::vector<zbtest::ConfigEdit> edits = {
        {"<ModelConfigList>", "<ModelConfigList>\n" + zbtest::modelConfigXml(netSpec, dir.path())}};
    for (const zbtest::ConfigEdit& e : zbtest::hdFaceNetOnly(kNid)) edits.push_back(e);
    edits.push_back({"<BodyEffectConfigList use=\"1\"", "<BodyEffectConfigList use=\"0\""});
    return zbtest::writeConfig(dir.path(), "hd.xml", kConfigDir + "/bilta_hd.xml", edits);
}

// One synthetic face over a 640 x 480 NV12 portrait, through a handle on the HD configuration.
struct HdApp {
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::string modelPath;
    // A BiltaFaceInfo refers to its key points and confidences by raw pointer, so both arrays are
    // members and last as long as the handle.
    std::vector<int32_t> points;
    std::vector<float> confs{0.9f};
    BiltaFaceInfo info{};
    std::unique_ptr<zbtest::TestImage> dst;
    void* h = nullptr;

    explicit HdApp(double add) {
        const std::string conf = hdConfig(dir, add, &modelPath);
        // ASSERT macros return from the function and cannot be used in a constructor, so each test
        // checks h itself.
        EXPECT_FALSE(conf.empty());
        info = fx.faceInfo(&points, confs.data());
        dst = zbtest::makeTestImage(fx.frameW, fx.frameH, kVIFormatNV12, 0, 17);
        h = zbtest::createOneFaceHandle(conf, fx.frameW, fx.frameH, &info);
    }
    // The destructor body runs before the members go, so the handle is closed while the images,
    // face arrays and temporary directory still exist.
    ~HdApp() { zbtest::closeHandle(h); }
    int process() {
        // Refilled before each call, so that pixels left from an earlier frame cannot pass for
        // this call's result.
        std::memset(dst->bytes.data(), 17, dst->bytes.size());
        BiltaProcParam p = fx.frameParam(dst->img);
        return zamuBiltaProcess(h, &p);
    }
    // Mean and largest luma difference of the destination from the source.
    void lumaDiff(double* mean, int* worst) const {
        double sum = 0;
        *worst = 0;
        for (int32_t y = 0; y < fx.frameH; ++y) {
            for (int32_t x = 0; x < fx.frameW; ++x) {
                const int d = int(dst->img.data[0][y * dst->img.stride[0] + x]) -
                              int(fx.frame->img.data[0][y * fx.frame->img.stride[0] + x]);
                sum += std::abs(d);
                *worst = std::max(*worst, std::abs(d));
            }
        }
        *mean = sum / (double(fx.frameW) * fx.frameH);
    }
    bool destinationIsSource() const {
        for (int32_t y = 0; y < fx.frameH; ++y) {
            if (std::memcmp(dst->img.data[0] + y * dst->img.stride[0], fx.frame->img.data[0] + y * fx.frame->img.stride[0],
                            fx.frameW) != 0) {
                return false;
            }
        }
        // NV12 chroma has half the rows, but each holds interleaved pairs and so is as wide in
        // bytes as luma: 240 rows of 640 bytes here. Stride padding is not compared.
        for (int32_t y = 0; y < fx.frameH / 2; ++y) {
            if (std::memcmp(dst->img.data[1] + y * dst->img.stride[1], fx.frame->img.data[1] + y * fx.frame->img.stride[1],
                            fx.frameW) != 0) {
                return false;
            }
        }
        return true;
    }
    int centreLumaGain() const {
        const int32_t x = 320, y = 230;
        return int(dst->img.data[0][y * dst->img.stride[0] + x]) - int(fx.frame->img.data[0][y * fx.frame->img.stride[0] + x]);
    }
};

TEST(ProcessHD, IdentityNetGivesTheInput) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs(5);
    HdApp app(0.0);
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.process(), 0) << logs.all();
    // A frame merely copied through would also meet the bounds below; this line shows that the
    // face step ran.
    ASSERT_TRUE(logs.contains("faceNetProcOutHD         face[0] timecost")) << logs.all();
    double mean = 0;
    int worst = 0;
    app.lumaDiff(&mean, &worst);
    EXPECT_LE(mean, 0.5);
    EXPECT_LE(worst, 12);
}

TEST(ProcessHD, FailingNetGivesTheFrameWithoutFaces) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs(5);
    HdApp app(40.0);
    ASSERT_NE(app.h, nullptr);
    kel::zdnnInjectFailure(app.modelPath, kel::kZDNNFailRun, -3);
    const int ret = app.process();
    // Cleared before the first assertion, since a failing ASSERT would leave the test with the
    // injection still set.
    kel::zdnnInjectFailure(app.modelPath, kel::kZDNNFailRun, 0);
    ASSERT_EQ(ret, 0) << logs.all();
    EXPECT_TRUE(logs.contains("fallback to original cropped face")) << logs.all();
    EXPECT_TRUE(app.destinationIsSource());
    // The same init, the next frame: the face is enhanced.
    ASSERT_EQ(app.process(), 0) << logs.all();
    EXPECT_FALSE(app.destinationIsSource());
    // Brighter by the configuration's fusion and skin weights of the +40 output.
    EXPECT_GT(app.centreLumaGain(), 8);
}

// Aborts the handle from a thread of its own once the graph logs the step.
struct AbortAt {
    void* h;
    const char* part;
    std::atomic<bool> done{false};
    static void sink(int, const char*, const char* text, void* user) {
        auto* self = static_cast<AbortAt*>(user);
        // The text is matched first, so other lines do not use up the flag; the exchange then lets
        // a single matching line start the abort.
        if (text && std::strstr(text, self->part) && !self->done.exchange(true)) {
            std::thread t([self] { zamuBiltaAbort(self->h); });
            // Joining here holds up the logging thread until the abort call has returned, so the
            // graph cannot run past this step first.
            t.join();
        }
    }
};

TEST(ProcessHD, AbortInsideTheGraphAbandonsTheFrame) {
    REQUIRE_OPENCL();
    HdApp app(40.0);
    ASSERT_NE(app.h, nullptr);
    kel::Debugger* dbg = kel::Default::getDebugger();
    const int32_t level = dbg->logLevel;
    dbg->logLevel = 5;
    // Matched as a substring, so the run of spaces must equal the logged text exactly.
    AbortAt abortAt{app.h, "faceHDNetInit        face[0] timecost"};
    dbg->setLogSink(&AbortAt::sink, &abortAt);
    const int ret = app.process();
    // The sink holds a pointer to the local abortAt, so it is removed before that goes out of
    // scope.
    dbg->setLogSink(nullptr, nullptr);
    dbg->logLevel = level;
    // Shows that the abort came from the awaited step, which the status alone would not tell.
    EXPECT_TRUE(abortAt.done.load());
    EXPECT_EQ(ret, BILTA_ERR_ABORTED);
}

}  // namespace
