// Frames with a body through the C interface: the bundled HD configuration with its body effect
// on, a stand-in face-HD copy net and a stand-in body net, on the host's OpenCL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "c_interface_util.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "test_support.h"
#include "zamu_bilta.h"

namespace {

const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";
constexpr int kHdNid = 30;
constexpr int kBodyNid = 31;

std::string modelXml(const zbtest::TempDir& dir, int nid, const std::string& file,
                     const std::vector<zbtest::TensorSpec>& outs, std::string* path = nullptr) {
    const std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", 256, 256, 3, "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = netSpec.height = 256;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    if (path) *path = netSpec.modelPath;
    return zbtest::modelConfigXml(netSpec, dir.path());
}

// The HD configuration with every face on the HD copy net 30 and the body effect on net 31,
// whose first output adds bodyAdd.
std::string bodyConfig(const zbtest::TempDir& dir, double bodyAdd, std::string* bodyModel) {
    auto copy = [](const char* n) { return zbtest::copyTensor(n, 256, 256, 3, "in", "u8"); };
    const std::string models =
        modelXml(dir, kHdNid, "hd.json", {copy("h0"), copy("h1")}) +
        modelXml(dir, kBodyNid, "body.json", {zbtest::affineTensor("b0", 256, 256, 3, "in", 1.0, bodyAdd, "u8"), copy("b1")},
                 bodyModel);
    std::vector<zbtest::ConfigEdit> edits = {{"<ModelConfigList>", "<ModelConfigList>\n" + models}};
    for (const zbtest::ConfigEdit& e : zbtest::hdFaceNetOnly(kHdNid)) edits.push_back(e);
    edits.push_back({"bodyNetId=\"8\"", "bodyNetId=\"" + std::to_string(kBodyNid) + "\""});
    return zbtest::writeConfig(dir.path(), "body.xml", kConfigDir + "/bilta_hd.xml", edits);
}

// The first box of a log line that holds key, read after key; false when none was logged.
bool loggedBox(const zbtest::LogCapture& logs, const std::string& key, int32_t box[4]) {
    for (const zbtest::LogCapture::Line& line : logs.lines()) {
        const size_t at = line.text.find(key);
        if (at == std::string::npos) continue;
        return std::sscanf(line.text.c_str() + at + key.size(), "%d %d %d %d", &box[0], &box[1], &box[2], &box[3]) ==
               4;
    }
    return false;
}

TEST(ProcessBody, BodyNetReachesOnlyTheBody) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        double add;
    };
    const Case cases[] = {{"identity body net keeps the frame", 0.0}, {"brightening body net", 40.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        zbtest::TempDir dir;
        zbtest::FaceFixture fx;
        std::string bodyModel;
        const std::string conf = bodyConfig(dir, c.add, &bodyModel);
        ASSERT_FALSE(conf.empty());
        std::vector<int32_t> points;
        const float conf0 = 0.9f;
        BiltaFaceInfo info = fx.faceInfo(&points, &conf0);
        void* h = zbtest::createOneFaceHandle(conf, fx.frameW, fx.frameH, &info);
        ASSERT_NE(h, nullptr);
        std::unique_ptr<zbtest::TestImage> dst = zbtest::makeTestImage(fx.frameW, fx.frameH, kVIFormatNV12, 0, 17);
        // The body blend writes the caller's source through its view: compare with a copy.
        const std::vector<uint8_t> src = fx.frame->bytes;
        BiltaProcParam p = fx.frameParam(dst->img);
        ASSERT_EQ(zamuBiltaProcess(h, &p), 0) << logs.all();
        zbtest::closeHandle(h);
        EXPECT_EQ(kel::zdnnCounters(bodyModel).run, 1) << logs.all();
        EXPECT_TRUE(logs.contains("bodyNetProcOut         face[0] timecost")) << logs.all();
        // The boxes as the driver found them: the face box of the init (its last expansion
        // step), the body box of the frame.
        int32_t body[4], face[4];
        ASSERT_TRUE(loggedBox(logs, "step2: face[0] bodyBox_ltrb", body)) << logs.all();
        ASSERT_TRUE(loggedBox(logs, "3 boxBox_ltrb", face)) << logs.all();
        const uint32_t stride = dst->img.stride[0];
        int changed = 0, worstBody = 0;
        for (int32_t y = 0; y < fx.frameH; ++y) {
            for (int32_t x = 0; x < fx.frameW; ++x) {
                const int d = int(dst->img.data[0][y * stride + x]) - int(src[size_t(y) * stride + x]);
                const bool inBody = x >= body[0] && x < body[2] && y >= body[1] && y < body[3];
                const bool inFace = x >= face[0] && x < face[2] && y >= face[1] && y < face[3];
                if (!inBody) {
                    ASSERT_EQ(d, 0) << x << "," << y;
                } else if (!inFace) {
                    worstBody = std::max(worstBody, std::abs(d));
                    changed += d > 8;
                    ASSERT_GE(d, -4) << x << "," << y;
                }
            }
        }
        if (c.add == 0.0) {
            EXPECT_LE(worstBody, 4);
        } else {
            EXPECT_GT(changed, 5000);
        }
        // Chroma is never the body stage's.
        const size_t srcChroma = size_t(fx.frame->img.data[1] - fx.frame->bytes.data());
        for (int32_t y = 0; y < fx.frameH / 2; ++y) {
            for (int32_t x = 0; x < fx.frameW; ++x) {
                const int32_t lx = x & ~1, ly = 2 * y;
                if (lx >= face[0] && lx < face[2] && ly >= face[1] && ly < face[3]) continue;
                ASSERT_EQ(dst->img.data[1][y * dst->img.stride[1] + x], src[srcChroma + size_t(y) * fx.frame->img.stride[1] + x])
                    << x << "," << y;
            }
        }
    }
}

}  // namespace
