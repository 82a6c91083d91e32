// The face-HD stage of the HD graph on the host's OpenCL: each step called directly in the
// graph's order, on a synthetic face and stand-in nets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "queue_spy.h"
#include "require_opencl.h"
#include "runtime/opencl_symbols.h"
#include "test_support.h"

namespace {

using zbtest::TensorSpec;

// Drives the HD face steps of BiltaAlgo by hand with generated nets whose effect on brightness is
// known, then compares the destination frame with a copy taken before the steps. HdRig writes the
// model, builds the harness and hands it a face, masks and frames. Tests either go through
// runHdSteps or call steps singly, stopping where an intermediate image is still alive. The steps
// share their images, result codes and fallback flag through the FaceItem, so a code stored by one
// step decides what later ones do. The images exist between createHDNetImage and
// destoryHDNetImage, and faceHDNetDeinit comes last. The HdNetInput tests compare the net's input
// with a CPU reference or a formula.
constexpr int32_t kHdNid = 9;

// Sizes are in pixels and paddings in columns at the right: width 256 with inRPadding 8 leaves 248
// usable columns in rows that are still 256 pixels long. The tests that give the outputs another
// width than the input set outWidth and outHeight as well.
struct NetShape {
    int width = 256, height = 256;
    int outWidth = 0, outHeight = 0;
    int inRPadding = 0;
    int dataType = 0;
    int outRPadding = 0;
};

// A model of one input and its outputs; the record names the file in dir.
std::unique_ptr<ModelConfig> hdModel(const zbtest::TempDir& dir, const NetShape& s,
                                     const std::vector<TensorSpec>& outs, std::string* path = nullptr) {
    // The element type of the input tensor has to agree with dataType, which goes into the config
    // separately; callers with dataType 1 must also pass f32 outputs.
    const std::string type = s.dataType == 1 ? "f32" : "u8";
    std::vector<TensorSpec> ins = {zbtest::inputTensor("in", s.height, s.width, 3, type)};
    zbtest::ModelSpec netSpec;
    netSpec.nid = kHdNid;
    netSpec.width = s.width;
    netSpec.height = s.height;
    netSpec.outWidth = s.outWidth;
    netSpec.outHeight = s.outHeight;
    netSpec.dataType = s.dataType;
    netSpec.modelPath = zbtest::writeModel(dir.path(), "hd.json", ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    // Handed out because failure injection and the run counters find a net by its file path.
    if (path) *path = netSpec.modelPath;
    std::unique_ptr<ModelConfig> m = zbtest::makeModelConfig(netSpec);
    // The paddings are set on the finished config, before the harness takes ownership of it and
    // before any step reads the image sizes.
    m->inRPadding = s.inRPadding;
    m->outRPadding = s.outRPadding;
    return m;
}

// Outputs 0 and 1 of a 256 x 256 net: out0 = mul in + add, out1 = in.
std::vector<TensorSpec> affineOuts(double add, const std::string& type = "u8", int h = 256, int w = 256) {
    // The value added is in the tensor's own units: 40 means 40 levels for u8, while 0.25 in an
    // f32 net working in [-1, 1] is about 32 levels. As out1 passes the input through, brightness
    // alone tells which of the two outputs reached a pixel.
    return {zbtest::affineTensor("out0", h, w, 3, "in", 1.0, add, type), zbtest::copyTensor("out1", h, w, 3, "in", type)};
}

// A braced initializer would copy its elements, which unique_ptr does not allow, so the vector is
// filled by a move.
std::vector<std::unique_ptr<ModelConfig>> one(std::unique_ptr<ModelConfig> m) {
    std::vector<std::unique_ptr<ModelConfig>> v;
    v.push_back(std::move(m));
    return v;
}

// The face of the fixture with an HD net only, its box the net's input size.
FaceItem hdFace(const zbtest::FaceFixture& fx, const int32_t box[4], int32_t rotation = 0) {
    FaceItem f = fx.face;
    f.faceHDNetId = kHdNid;
    f.faceNetId = INVALID_NID;
    f.moleNetId = INVALID_NID;
    f.sutNetId = INVALID_NID;
    f.rotation = rotation;
    // The size is taken from the member because box is a pointer here, and sizeof(box) would give
    // the size of a pointer. The caller's array must hold four values.
    std::memcpy(f.faceBox, box, sizeof(f.faceBox));
    return f;
}

// The ten HD steps in the graph's order; the first non-zero code, or 0.
struct StepResult {
    // Borrowed from the step table, not copied.
    const char* step;
    int code;
};
// Goes on after a step returns an error. The release steps at the end therefore still run, and the
// result shows how later steps react to a code stored by an earlier one.
std::vector<StepResult> runHdSteps(BiltaAlgo& a, FaceItem& f) {
    std::vector<StepResult> out;
    for (const zbtest::NamedStep& s : zbtest::hdGraphSteps()) out.push_back({s.name, (a.*s.step)(f)});
    return out;
}

// A name that is not in the list gives -1000, so a misspelt step fails an expectation of 0 instead
// of passing unnoticed.
int codeOf(const std::vector<StepResult>& r, const std::string& step) {
    for (const StepResult& s : r) {
        if (step == s.step) return s.code;
    }
    return -1000;
}

// Joins the results into one line for failure messages, such as "faceHDNetInit=0 faceNetProcIn=-2
// ".
std::string codes(const std::vector<StepResult>& r) {
    std::string s;
    for (const StepResult& x : r) s += std::string(x.step) + "=" + std::to_string(x.code) + " ";
    return s;
}

// There is no bounds check, so callers keep x and y inside the image. The difference of two
// results is computed as int: 10 - 50 gives -40, not a wrapped byte.
uint8_t lumaAt(const VImage& img, int32_t x, int32_t y) { return img.data[0][y * img.stride[0] + x]; }

// Counts the bytes of both planes that differ between a and b outside box (luma coordinates).
int changedOutside(const VImage& a, const VImage& b, const int32_t box[4]) {
    // Walks the size of a, so b must be at least as large. A chroma pair adds one to the count
    // even when both of its bytes differ.
    int n = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            // The box is half open: column box[2] and row box[3] already count as outside. The
            // casts keep the comparison signed.
            const bool inside = int32_t(x) >= box[0] && int32_t(x) < box[2] && int32_t(y) >= box[1] && int32_t(y) < box[3];
            if (!inside && lumaAt(a, x, y) != lumaAt(b, x, y)) ++n;
            if (!inside && y % 2 == 0 && x % 2 == 0) {
                // One chroma pair covers 2 x 2 luma pixels, so it is visited once, at even
                // coordinates. Two bytes per pair make the byte offset equal to the luma column:
                // luma (6, 4) reads bytes 6 and 7 of chroma row 2.
                const uint8_t* ca = a.data[1] + (y / 2) * a.stride[1] + x;
                const uint8_t* cb = b.data[1] + (y / 2) * b.stride[1] + x;
                if (ca[0] != cb[0] || ca[1] != cb[1]) ++n;
            }
        }
    }
    return n;
}

// Looks at luma alone and returns the largest absolute difference. The box must lie inside both
// images; an empty box gives 0.
int maxDiffInside(const VImage& a, const VImage& b, const int32_t box[4]) {
    int worst = 0;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) worst = std::max(worst, std::abs(lumaAt(a, x, y) - lumaAt(b, x, y)));
    }
    return worst;
}

// One face over the fixture frame with the given net, the harness ready for the steps.
struct HdRig {
    // Members are destroyed in reverse order, so the harness, declared last, goes first while the
    // model file, the masks and both frames it was given still exist. Keep h at the end when
    // adding members.
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::string modelPath;
    std::unique_ptr<zbtest::TestImage> dst;
    std::unique_ptr<zbtest::TestImage> before;  // the destination as the frame steps left it
    std::unique_ptr<zbtest::AlgoHarness> h;

    // The default face is centred at (320, 230), which is also the centre of kBox. By the time the
    // constructor returns, faceBoxOut is filled in, so a test can read it before running a step.
    HdRig(const NetShape& shape, const std::vector<TensorSpec>& outs, const int32_t box[4], int32_t rotation = 0,
          uint32_t dstW = 640, uint32_t dstH = 480, zbtest::FaceShape faceShape = {320.0f, 230.0f, 90.0f, 120.0f})
        : fx(640, 480, 320, 240, faceShape) {
        h.reset(new zbtest::AlgoHarness(one(hdModel(dir, shape, outs, &modelPath))));
        h->cfg.baseConfig.blendRate = 20;
        h->setFaces({hdFace(fx, box, rotation)});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        dst = zbtest::makeTestImage(dstW, dstH, kVIFormatNV12, 0, 0);
        h->setFrame(fx.frame->img, dst->img);
        before = zbtest::makeTestImage(dstW, dstH, kVIFormatNV12, 0, 0);
        // Both images come from the same makeTestImage arguments, so the buffers have equal sizes.
        // Tests that compare bytes then cover luma, chroma and any row padding at once.
        std::memcpy(before->bytes.data(), dst->bytes.data(), dst->bytes.size());
    }
    FaceItem& face() { return h->face(0); }
    BiltaAlgo& algo() { return *h->algo; }
    std::vector<StepResult> run() { return runHdSteps(algo(), face()); }
};

// 256 x 256 pixels, the default net size, so the crop reaches the net without scaling. The corners
// are even, as the output step demands.
const int32_t kBox[4] = {192, 102, 448, 358};

// With the input copied to both outputs, whatever changes in the frame comes from the steps around
// the net and not from the net itself.
TEST(HdFace, IdentityNetKeepsTheFrame) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(0.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0) << logs.all();
    const std::vector<StepResult> r = rig.run();
    for (const StepResult& s : r) EXPECT_EQ(s.code, 0) << s.step << "\n" << logs.all();
    EXPECT_EQ(rig.face().faceHDNetFallback, 0);
    // Two levels leave room for rounding on the way to RGB and back. Outside the box no tolerance
    // is given, because nothing may be written there.
    EXPECT_LE(maxDiffInside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 2);
    EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
    EXPECT_TRUE(logs.contains("faceNetProcOutHD         face[0] timecost")) << logs.all();
}

// Takes the mask built by the steps as the expected result: luma must rise by k where the mask is
// 255 and stay where it is 0. Values in between are not checked, since the expected rise would
// depend on the weight.
TEST(HdFace, BrightenedOutputLandsUnderTheSkinMask) {
    REQUIRE_OPENCL();
    constexpr int k = 40;
    struct Case {
        const char* name;
        zbtest::FaceShape shape;
        int32_t box[4];
        int32_t edgeX;  // a column inside the face on the box edge, -1 none
    };
    const Case cases[] = {
        {"centred", {320.0f, 230.0f, 90.0f, 120.0f}, {192, 102, 448, 358}, -1},
        // The face runs off the left border: the box touches it and is not feathered there.
        {"at the left border", {60.0f, 230.0f, 90.0f, 120.0f}, {0, 102, 256, 358}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        HdRig rig({}, affineOuts(k), c.box, 0, 640, 480, c.shape);
        ASSERT_EQ(rig.h->createStatus, 0);
        // Skin at full weight, the features and the rest of the portrait at 0.
        RegionWeights& hs = rig.face().HDSkinFusionRatios;
        hs.use = 1;
        for (float& w : hs.weights) w = 0.0f;
        hs.weights[kRegionSkin] = 1.0f;
        // The mask step keeps its masks until destoryHDNetImage: stop before it to read them.
        FaceItem& f = rig.face();
        BiltaAlgo& a = rig.algo();
        for (auto step : {&BiltaAlgo::faceNetLoadData, &BiltaAlgo::faceHDNetInit, &BiltaAlgo::createHDNetImage,
                          &BiltaAlgo::calcBlendMasksHD, &BiltaAlgo::faceNetProcIn, &BiltaAlgo::faceHDNetForward,
                          &BiltaAlgo::reresizeHD, &BiltaAlgo::faceNetProcOutHD}) {
            ASSERT_EQ((a.*step)(f), 0) << logs.all();
        }
        const VImage& mask = f.hdSkinBlendMask.img;
        // The mask has the size of the output box, so mask pixel (x, y) belongs to frame pixel
        // (faceBoxOut[0] + x, faceBoxOut[1] + y).
        ASSERT_EQ(int32_t(mask.width), boxWidth(f.faceBoxOut));
        int full = 0, none = 0;
        const int32_t w = boxWidth(f.faceBoxOut), hgt = boxHeight(f.faceBoxOut);
        // A fifth is left out at the top and bottom, twice the width of the feather. For a box of
        // 256 rows that is 51, so rows 51 to 204 are checked.
        for (int32_t y = hgt / 5; y < hgt - hgt / 5; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Inside the feather: the outer tenth of the box fades on free sides.
                const bool freeX = c.edgeX == 0 ? x < w - w / 5 : (x >= w / 5 && x < w - w / 5);
                if (!freeX) continue;
                const uint8_t m = mask.data[0][y * mask.stride[0] + x];
                const int32_t fx = f.faceBoxOut[0] + x, fy = f.faceBoxOut[1] + y;
                // Raising all three colour channels by k moves luma by about k as well, which is
                // why luma is enough here.
                const int d = lumaAt(rig.dst->img, fx, fy) - lumaAt(rig.before->img, fx, fy);
                if (m == 255) {
                    ++full;
                    EXPECT_NEAR(d, k, 4) << "at " << fx << "," << fy;
                } else if (m == 0) {
                    ++none;
                    EXPECT_NEAR(d, 0, 1) << "at " << fx << "," << fy;
                }
                // Stops at the first wrong pixel; otherwise a broken blend would print a message
                // for thousands of them.
                if (::testing::Test::HasFailure()) return;
            }
        }
        // Without these counts the test would also pass if the mask held no full or no zero pixel
        // and the checks above had never run.
        EXPECT_GT(full, 1000);
        EXPECT_GT(none, 100);
        if (c.edgeX >= 0) {
            const int32_t y = f.faceBoxOut[1] + hgt / 2;
            // The mask has to be full in the very first column, at half height, before the
            // brightness of that column says anything about the border.
            ASSERT_EQ(mask.data[0][(hgt / 2) * mask.stride[0]], 255);
            EXPECT_NEAR(lumaAt(rig.dst->img, c.edgeX, y) - lumaAt(rig.before->img, c.edgeX, y), k, 4);
        }
        EXPECT_EQ(a.destoryHDNetImage(f), 0);
        EXPECT_EQ(a.faceHDNetDeinit(f), 0);
    }
}

// Uses an output that does not depend on the input, so the bright side of the face shows directly
// how the output was turned back into the frame.
TEST(HdFace, RotationPutsTheNetsLeftWhereTheTurnTakesIt) {
    REQUIRE_OPENCL();
    // Out0: the left half of the net image white, the right half black.
    std::vector<uint8_t> bytes(256 * 256 * 3, 0);
    for (int y = 0; y < 256; ++y) {
        // Three bytes per pixel, columns 0 to 127 of the row; the rest stays 0 from the
        // constructor.
        for (int x = 0; x < 128; ++x) std::memset(&bytes[(y * 256 + x) * 3], 255, 3);
    }
    struct Case {
        int32_t rotation;
        int side;  // of the face box: 0 left, 1 right, 2 top, 3 bottom
    };
    // Net column 0 shows where the left half goes. At 90 net(x, y) is frame(y, 255 - x), so x = 0
    // lies on frame row 255, the bottom; at 270 it lies on row 0, the top; at 180 it lies on
    // column 255, the right.
    const Case cases[] = {{0, 0}, {90, 3}, {180, 1}, {270, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        zbtest::TempDir files;
        zbtest::writeBytes(files.path(), "left.bin", bytes);
        std::vector<TensorSpec> outs = {zbtest::fileTensor("out0", 256, 256, 3, files.file("left.bin"), "u8"),
                                        zbtest::copyTensor("out1", 256, 256, 3, "in", "u8")};
        HdRig rig({}, outs, kBox, c.rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        const std::vector<StepResult> r = rig.run();
        ASSERT_EQ(codeOf(r, "faceNetProcOutHD"), 0) << codes(r);
        // Mean luma of the face (inner ellipse) on each half of the box.
        double sum[4] = {0, 0, 0, 0};
        int n[4] = {0, 0, 0, 0};
        const float cx = 320.0f, cy = 230.0f;
        for (int32_t y = kBox[1]; y < kBox[3]; ++y) {
            for (int32_t x = kBox[0]; x < kBox[2]; ++x) {
                // Pixels near the rim of the face are left out, so the means come from the part
                // well inside it.
                if (!rig.fx.insideEllipse(float(x), float(y), 0.8f)) continue;
                const double v = lumaAt(rig.dst->img, x, y);
                const int hs = float(x) < cx ? 0 : 1;
                const int vs = float(y) < cy ? 2 : 3;
                // A pixel counts once for its left or right half and once for its top or bottom
                // half. With a left-right split the top and bottom means both mix white and black
                // and come out close together.
                sum[hs] += v, ++n[hs];
                sum[vs] += v, ++n[vs];
            }
        }
        const int opposite[4] = {1, 0, 3, 2};
        const double bright = sum[c.side] / n[c.side];
        const double dark = sum[opposite[c.side]] / n[opposite[c.side]];
        // A correct turn sets nearly white against nearly black. A turn off by 90 degrees would
        // give two similar means and a half turn the wrong sign, so 100 levels tell the cases
        // apart.
        EXPECT_GT(bright, dark + 100.0) << bright << " " << dark;
    }
}

// A failing run is not an error for the graph: the forward step returns 0 and sets the fallback
// flag, and the output step then leaves the frame as it was.
TEST(HdFace, RunFailureFallsBackToTheCrop) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(40.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailRun, -3);
    const std::vector<StepResult> r = rig.run();
    // The injected failure belongs to the path, not to the rig, so it is taken back as soon as the
    // steps are done.
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailRun, 0);
    for (const StepResult& s : r) EXPECT_EQ(s.code, 0) << s.step;
    EXPECT_EQ(rig.face().faceHDNetFallback, 1);
    EXPECT_EQ(rig.face().faceHDNetRes, 0);
    EXPECT_TRUE(logs.contains("fallback to original cropped face")) << logs.all();
    EXPECT_TRUE(logs.contains("HDNet fallback, keep original face")) << logs.all();
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
}

// The model of the rig, storing a code into a face while its forward runs, as this face's mask
// steps may do beside the forward.
class StoresWhileForward : public GanNetModel {
public:
    // The face is borrowed and must outlive the model.
    StoresWhileForward(const ModelConfig* config, FaceItem* face, int code)
        : GanNetModel(config), face_(face), code_(code) {}
    int forward() override {
        // Stored before the base class runs, so the code is already in the face when the injected
        // failure makes the forward fall back.
        face_->faceHDNetRes = code_;
        return GanNetModel::forward();
    }

private:
    FaceItem* face_;
    int code_;
};

// A failed forward falls back to the crop without erasing a failure stored meanwhile: the face
// is then not blended through masks that were never filled.
TEST(HdFace, RunFailureKeepsAFailureStoredMeanwhile) {
    REQUIRE_OPENCL();
    HdRig rig({}, affineOuts(40.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    auto& models = BiltaAlgoTestAccess::netModels(rig.algo());
    ASSERT_EQ(models.size(), 1u);
    auto& slot = models.begin()->second;
    // The argument is evaluated before reset deletes the old model, so getConfig still has a live
    // object to read. The swap happens before the first step, so faceHDNetInit prepares the
    // replacement.
    slot.reset(new StoresWhileForward(slot->getConfig(), &rig.face(), BILTA_ERR_PARAM));
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailRun, -3);
    zbtest::LogCapture logs;
    const std::vector<StepResult> r = rig.run();
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailRun, 0);
    // The forward reports its own outcome, a successful fallback, while the stored code stays in
    // faceHDNetRes.
    EXPECT_EQ(codeOf(r, "faceHDNetForward"), 0) << codes(r);
    EXPECT_EQ(rig.face().faceHDNetFallback, 1);
    EXPECT_EQ(rig.face().faceHDNetRes, BILTA_ERR_PARAM) << codes(r);
    EXPECT_TRUE(logs.contains("fallback to original cropped face")) << logs.all();
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
}

// An init failure goes into faceNetRes, the code that stops the input step too. A mask failure
// goes into faceHDNetRes and lets the input through.
TEST(HdFace, InitFailureStopsTheInput) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(40.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    BiltaAlgo& a = rig.algo();
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailInit, -2);
    const int code = a.faceHDNetInit(f);
    kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailInit, 0);
    EXPECT_NE(code, 0);
    EXPECT_EQ(f.faceNetRes, code);
    EXPECT_EQ(f.faceHDNetRes, 0);
    // Images and masks are still made after the failed init, so the release steps below have real
    // buffers to free.
    ASSERT_EQ(a.createHDNetImage(f), 0);
    ASSERT_EQ(a.calcBlendMasksHD(f), 0);
    // The input, forward and output steps hand back the stored init code; the run counter below
    // confirms that the net was not started.
    EXPECT_EQ(a.faceNetProcIn(f), code);
    EXPECT_EQ(a.faceHDNetForward(f), code);
    EXPECT_EQ(a.faceNetProcOutHD(f), code);
    EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 0);
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
    EXPECT_TRUE(logs.contains("face[0] pre-processing failed, faceItem.faceNetRes")) << logs.all();
    EXPECT_TRUE(logs.contains("faceHDNetInit face[0] failed!")) << logs.all();
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
}

TEST(HdFace, FailedHdMaskLeavesTheFrame) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    ASSERT_NE(hooks.fillNew, nullptr);
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(40.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    // A portrait mask without memory makes the HD mask builder refuse.
    VImage noPort = rig.fx.portMask->img;
    // This changes a separate image header; the fixture's mask keeps its memory.
    noPort.data[0] = nullptr;
    rig.h->setMasks(noPort, rig.fx.skinMask->img, rig.fx.hairMask->img);
    FaceItem& f = rig.face();
    BiltaAlgo& a = rig.algo();
    // New share buffers start out as 0xAB, so a zero found in the mask later must have been
    // written by the code. It has to be set before createHDNetImage allocates, and -1 turns it off
    // again.
    hooks.fillNew(0xAB);
    ASSERT_EQ(a.faceNetLoadData(f), 0);
    ASSERT_EQ(a.faceHDNetInit(f), 0);
    ASSERT_EQ(a.createHDNetImage(f), 0);
    const int code = a.calcBlendMasksHD(f);
    hooks.fillNew(-1);
    EXPECT_NE(code, 0);
    EXPECT_EQ(f.faceHDNetRes, code);
    EXPECT_EQ(f.faceNetRes, 0);
    EXPECT_TRUE(logs.contains("calcHDBlendMask face[0] failed!")) << logs.all();
    // Allocated and unbuilt: zero, whatever the new buffer held.
    const VImage& skin = f.hdSkinBlendMask.img;
    ASSERT_NE(skin.data[0], nullptr);
    for (uint32_t y = 0; y < skin.height; ++y) {
        for (uint32_t x = 0; x < skin.width; ++x) ASSERT_EQ(skin.data[0][y * skin.stride[0] + x], 0);
    }
    // The HD code gates the forward and the output, not the input.
    EXPECT_EQ(a.faceNetProcIn(f), 0);
    // Gated by the mask's code, although the input step before it succeeded.
    EXPECT_EQ(a.faceHDNetForward(f), code);
    EXPECT_EQ(a.reresizeHD(f), 0);
    EXPECT_EQ(a.faceNetProcOutHD(f), code);
    EXPECT_TRUE(logs.contains("pre-processing failed, faceItem.faceHDNetRes")) << logs.all();
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
}

// One refused buffer must not cost the others their release: the step reports the error, and the
// live count has to return to its starting value.
TEST(HdFace, RefusedShareBufferIsReportedAndReleased) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    ASSERT_NE(hooks.liveCount, nullptr);
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(0.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    BiltaAlgo& a = rig.algo();
    ASSERT_EQ(a.faceHDNetInit(f), 0);
    // Counted after the init, so the difference measures the buffers of createHDNetImage alone.
    const int live = hooks.liveCount();
    hooks.refuseNext(1);
    const int code = a.createHDNetImage(f);
    EXPECT_NE(code, 0);
    EXPECT_EQ(f.faceNetRes, code);
    EXPECT_EQ(f.faceNetIn.ion.ion_hostptr, nullptr);
    // The step carries on after the refused faceNetIn: nine other buffers are allocated, the
    // second diffusion output among them.
    EXPECT_EQ(hooks.liveCount(), live + 9);
    EXPECT_NE(f.faceHDNetOutsAigc[1].ion.ion_hostptr, nullptr);
    // The allocation failure was stored in faceNetRes, so the input step returns it instead of
    // writing into an image without memory.
    EXPECT_EQ(a.faceNetProcIn(f), code);
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(hooks.liveCount(), live);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
}

TEST(HdFace, TensorsThatDoNotFitTheImagesAreRefused) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        NetShape shape;
        std::vector<TensorSpec> outs;
        const char* step;  // the step that refuses
        const char* log;
    };
    // The row case compares 200 x 3 = 600 bytes with 256 x 3 = 768. In the last case out1 needs
    // 300 x 256 x 3 = 230400 bytes while its image holds 256 x 256 x 3 = 196608; that one passes
    // the init and is refused by the forward.
    const Case cases[] = {
        {"one output", {}, {zbtest::copyTensor("out0", 256, 256, 3, "in", "u8")}, "faceHDNetInit",
         "has 1 inputs and 1 outputs"},
        {"output above input", {256, 256, 320, 256, 0, 0}, affineOuts(0.0, "u8", 256, 320), "faceHDNetInit",
         "larger than its input"},
        {"rows other than the image's", {256, 256, 200, 256, 0, 0}, affineOuts(0.0, "u8", 256, 200), "faceHDNetInit",
         "row 600 bytes, image row 768 bytes"},
        {"tensor above its image", {}, {zbtest::copyTensor("out0", 256, 256, 3, "in", "u8"),
                                        zbtest::copyTensor("out1", 300, 256, 3, "in", "u8")},
         "faceHDNetForward", "tensor 2 of 230400 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        HdRig rig(c.shape, c.outs, kBox);
        ASSERT_EQ(rig.h->createStatus, 0);
        // The steps after the refusal run as well, so the checks below also show that none of them
        // starts the net or writes to the frame.
        const std::vector<StepResult> r = rig.run();
        EXPECT_EQ(codeOf(r, c.step), BILTA_ERR_INVALID) << codes(r);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_TRUE(logs.contains("nid 9")) << logs.all();
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 0);
        EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
    }
}

// The release step can follow queued work (here an output step stopped by a missing kernel):
// it waits for the queue before the share buffers go.
TEST(HdFace, ReleaseWaitsForTheQueue) {
    REQUIRE_OPENCL();
    HdRig rig({}, affineOuts(0.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    BiltaAlgo& a = rig.algo();
    for (const zbtest::NamedStep& s : zbtest::hdGraphSteps()) {
        // Leaves the loop before the output step, which is called below with its kernel taken
        // away.
        if (std::string(s.name) == "faceNetProcOutHD") break;
        ASSERT_EQ((a.*s.step)(f), 0) << s.name;
    }
    {
        zbtest::LogCapture logs;
        zbtest::KernelOut out("skinBlend");
        // The code is not checked, because the step is expected to fail here; the log shows that
        // it failed at the blend.
        a.faceNetProcOutHD(f);
        EXPECT_TRUE(logs.contains("skinBlendWithFaceCL failed!")) << logs.all();
    }
    // Created after the failed output step, so it watches the release and nothing before it.
    zbtest::QueueSpy spy(true);
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(spy.unsafeReleases(), 0);
    EXPECT_FALSE(f.faceHDNetOuts[0].ion.ion_hostptr);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
}

// The HD graph's adain colour fix gives the fused output (the input lifted by 40 under the HD
// output mask) the channel means of the net input.
TEST(HdFace, ColourFixTakesTheInputsMeans) {
    REQUIRE_OPENCL();
    // The run without the fix is the control: it proves that there is a lift for the fix to
    // remove.
    for (int32_t fix : {0, 1}) {
        SCOPED_TRACE(fix);
        HdRig rig({}, affineOuts(40.0), kBox);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.colorFix = fix;
        for (float& w : f.hdFusionRatios) w = 1.0f;
        BiltaAlgo& a = rig.algo();
        for (const zbtest::NamedStep& s : zbtest::hdGraphSteps()) {
            ASSERT_EQ((a.*s.step)(f), 0) << s.name;
            // The break comes after the call, so the output step has run while the input and
            // output images are not yet released.
            if (std::string(s.name) == "faceNetProcOutHD") break;
        }
        const VImage& in = f.faceHDNetIn.img;
        const VImage& out = f.faceHDNetOuts[0].img;
        double lift = 0;
        for (int32_t y = 0; y < int32_t(in.height); ++y) {
            for (int32_t x = 0; x < 3 * int32_t(in.width); ++x) {
                // The difference keeps its sign, so rises and falls cancel and the sum measures
                // the shift of the mean, not the size of the changes.
                lift += double(out.data[0][y * out.stride[0] + x]) - double(in.data[0][y * in.stride[0] + x]);
            }
        }
        lift /= 3.0 * in.width * in.height;
        if (fix == 0) {
            // The mean covers the whole image while the 40 levels land under the mask alone, so
            // the expected lift is well below 40.
            EXPECT_GT(lift, 5.0);
        } else {
            EXPECT_LT(std::fabs(lift), 2.0);
        }
        EXPECT_EQ(a.destoryHDNetImage(f), 0);
        EXPECT_EQ(a.faceHDNetDeinit(f), 0);
    }
}

TEST(HdFace, RightPaddingOfTheInputPasses) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    NetShape shape;
    shape.inRPadding = 8;
    shape.outRPadding = 8;
    HdRig rig(shape, affineOuts(0.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    ASSERT_EQ(rig.algo().faceHDNetInit(f), 0) << logs.all();
    ASSERT_EQ(rig.algo().createHDNetImage(f), 0);
    // 256 - 8 = 248 valid columns, while the stride still spans the full 256 pixels of the tensor
    // row. Code that derives the row length from the width would drift by 24 bytes a row.
    EXPECT_EQ(f.faceHDNetIn.img.width, 248u);
    EXPECT_EQ(f.faceHDNetIn.img.stride[0], 256 * 3);
    EXPECT_EQ(f.faceHDNetOuts[0].img.width, 248u);
    EXPECT_EQ(rig.algo().destoryHDNetImage(f), 0);
    EXPECT_EQ(rig.algo().faceHDNetDeinit(f), 0);
}

// With no HD net the steps return 0 and leave no trace: no log line, no share buffer, no cropped
// image and no changed byte.
TEST(HdFace, FaceWithoutHdNetIsLeftAlone) {
    REQUIRE_OPENCL();
    HdRig rig({}, affineOuts(40.0), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    f.faceHDNetId = INVALID_NID;
    const int live = zbtest::ShareBufferHooks::get().liveCount();
    zbtest::LogCapture logs(2);
    const std::vector<StepResult> r = rig.run();
    for (const StepResult& s : r) EXPECT_EQ(s.code, 0) << s.step;
    EXPECT_TRUE(logs.lines().empty()) << logs.all();
    EXPECT_EQ(zbtest::ShareBufferHooks::get().liveCount(), live);
    EXPECT_FALSE(f.srcCroppedYCL);
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
}

TEST(HdFace, WiderDestinationTakesTheFaceAtItsOutputBox) {
    REQUIRE_OPENCL();
    constexpr int k = 40;
    zbtest::LogCapture logs;
    HdRig rig({}, affineOuts(k), kBox, 0, 1280, 480);
    ASSERT_EQ(rig.h->createStatus, 0);
    // Points into the face rather than at a copy, so it stays valid for as long as the rig does.
    const int32_t* out = rig.face().faceBoxOut;
    // The frame doubles from 640 to 1280 in width and keeps its height, so columns 192 to 448
    // become 384 to 896 and the rows stay 102 to 358.
    EXPECT_EQ(boxWidth(out), 512);
    EXPECT_EQ(boxHeight(out), 256);
    const std::vector<StepResult> r = rig.run();
    for (const StepResult& s : r) EXPECT_EQ(s.code, 0) << s.step << "\n" << logs.all();
    EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, out), 0);
    // The face centre, scaled into the wider frame, is brightened.
    const int32_t cx = 640, cy = 230;
    EXPECT_NEAR(lumaAt(rig.dst->img, cx, cy) - lumaAt(rig.before->img, cx, cy), k, 4);
}

TEST(HdFace, OutputBoxThatDoesNotFitTheDestinationIsRefused) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t box[4];
    };
    // The first box has equal left and right edges. The second ends at 448 + 256 = 704, beyond the
    // 640 columns. The third starts at 193, which falls in the middle of a chroma pair.
    const Case cases[] = {
        {"empty", {192, 102, 192, 358}},
        {"past the right edge", {448, 102, 704, 358}},
        {"odd corner", {193, 102, 449, 358}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        HdRig rig({}, affineOuts(40.0), kBox);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        BiltaAlgo& a = rig.algo();
        for (auto step : {&BiltaAlgo::faceHDNetInit, &BiltaAlgo::createHDNetImage, &BiltaAlgo::calcBlendMasksHD,
                          &BiltaAlgo::faceNetProcIn, &BiltaAlgo::faceHDNetForward, &BiltaAlgo::reresizeHD}) {
            ASSERT_EQ((a.*step)(f), 0) << logs.all();
        }
        // Replaced after the earlier steps have passed with a good box, so the refusal can come
        // from the output step alone.
        std::memcpy(f.faceBoxOut, c.box, sizeof(f.faceBoxOut));
        EXPECT_EQ(a.faceNetProcOutHD(f), BILTA_ERR_PARAM);
        EXPECT_TRUE(logs.contains("does not fit the destination 640x480")) << logs.all();
        EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
        EXPECT_EQ(a.destoryHDNetImage(f), 0);
        EXPECT_EQ(a.faceHDNetDeinit(f), 0);
    }
}

// ---- the net input against the CPU

// The crop resized on the CPU and turned to RGB: the reference of the net input.
std::vector<uint8_t> cpuNetInput(const VImage& frame, const int32_t box[4], int32_t w, int32_t h) {
    VImage crop{};
    cropImageView(frame, crop, box);
    std::unique_ptr<zbtest::TestImage> resized = zbtest::makeTestImage(w, h, frame.format);
    std::unique_ptr<zbtest::TestImage> rgb = zbtest::makeTestImage(w, h, kVIFormatR8G8B8);
    resizeBilinear(crop, resized->img);
    yuv2rgb(resized->img, rgb->img);
    std::vector<uint8_t> out;
    // Copies row by row to drop any row padding: the result is packed, 3 * w bytes a row, and byte
    // (y * w + x) * 3 is the red of pixel (x, y).
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb->img.data[0] + y * rgb->img.stride[0];
        out.insert(out.end(), row, row + 3 * w);
    }
    return out;
}

// The ratio of box to net size picks the resize method: 256 / 256 = 1 and 256 / 128 = 2 stay
// bilinear, 320 / 64 = 5 goes to Lanczos.
TEST(HdNetInput, MatchesTheCpuAtEveryReduction) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int net;
        int32_t box[4];
        uint32_t format;
        int method;           // netInResizeMethod chosen
        const char* log;      // a line of the path, or empty
        // The mean absolute difference per byte. The reference is bilinear in all cases, so the
        // Lanczos case is given the widest margin.
        double meanTolerance;
    };
    const Case cases[] = {
        {"under two, NV12", 256, {192, 102, 448, 358}, kVIFormatNV12, 0, "", 2.0},
        {"under two, NV21", 256, {192, 102, 448, 358}, kVIFormatNV21, 0, "", 2.0},
        {"exactly two", 128, {192, 102, 448, 358}, kVIFormatNV12, 0, "use resizeNV212YUV444BilinearCL", 3.0},
        {"above two", 64, {160, 70, 480, 390}, kVIFormatNV21, 1, "", 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        NetShape shape;
        shape.width = shape.height = c.net;
        HdRig rig(shape, affineOuts(0.0, "u8", c.net, c.net), c.box);
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.fx.frame->img.format = c.format;
        // The algorithm holds its own image header, so the format is changed in both places. If
        // just one were changed, the CPU reference and the kernels would read the same chroma
        // bytes in different orders.
        BiltaAlgoTestAccess::srcImage(rig.algo()).format = c.format;
        FaceItem& f = rig.face();
        ASSERT_EQ(rig.algo().faceHDNetInit(f), 0);
        ASSERT_EQ(rig.algo().createHDNetImage(f), 0);
        EXPECT_EQ(f.netInResizeMethod, c.method);
        EXPECT_TRUE(logs.contains(c.method == 1 ? "netInResizeMethod Lanczos" : "netInResizeMethod Bilinear"));
        ASSERT_EQ(rig.algo().faceNetProcIn(f), 0) << logs.all();
        if (*c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        }
        // At rotation 0 no turned image is made; the resized one feeds the conversion.
        EXPECT_FALSE(f.rotatedYCL);
        EXPECT_TRUE(f.resizedYCL);
        const std::vector<uint8_t> want = cpuNetInput(rig.fx.frame->img, c.box, c.net, c.net);
        double sum = 0;
        for (int y = 0; y < c.net; ++y) {
            const uint8_t* got = f.faceHDNetIn.img.data[0] + y * f.faceHDNetIn.img.stride[0];
            for (int x = 0; x < 3 * c.net; ++x) sum += std::abs(int(got[x]) - int(want[y * 3 * c.net + x]));
        }
        EXPECT_LE(sum / (3.0 * c.net * c.net), c.meanTolerance);
        // Red and blue swap between the two chroma orders: a wrong kernel choice shows here.
        const int32_t px = c.net / 2, py = c.net / 2;
        const uint8_t* centre = f.faceHDNetIn.img.data[0] + py * f.faceHDNetIn.img.stride[0] + 3 * px;
        EXPECT_NEAR(centre[0], want[(py * c.net + px) * 3], 8);
        EXPECT_NEAR(centre[2], want[(py * c.net + px) * 3 + 2], 8);
        EXPECT_EQ(rig.algo().destoryHDNetImage(f), 0);
        EXPECT_EQ(rig.algo().faceHDNetDeinit(f), 0);
    }
}

// rgb (w x h packed rows, frame orientation) turned into the net's orientation by rotation:
// at 90 net(x, y) = frame(y, W - 1 - x) with W the turned width, at 180 both axes flip, at 270
// net(x, y) = frame(H - 1 - y, x).
std::vector<uint8_t> turnRgb(const std::vector<uint8_t>& rgb, int32_t w, int32_t h, int32_t rotation) {
    const bool quarter = rotation == 90 || rotation == 270;
    // A quarter turn swaps the sides: a 256 x 248 picture becomes 248 wide and 256 high.
    const int32_t W = quarter ? h : w, H = quarter ? w : h;
    // Starting with size_t makes the whole product size_t, so it does not overflow in 32 bits.
    std::vector<uint8_t> out(size_t(3) * W * H);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            int32_t sx = x, sy = y;
            // With w = 256 and h = 248 the turned width is 248, so net (0, 0) reads frame (0,
            // 247), the bottom left corner.
            if (rotation == 90) sx = y, sy = W - 1 - x;
            if (rotation == 180) sx = W - 1 - x, sy = H - 1 - y;
            if (rotation == 270) sx = H - 1 - y, sy = x;
            for (int c = 0; c < 3; ++c) out[(size_t(y) * W + x) * 3 + c] = rgb[(size_t(sy) * w + sx) * 3 + c];
        }
    }
    return out;
}

// A right-padded net at every turn: its valid columns hold the turned crop, not a shifted one.
TEST(HdNetInput, PaddedNetMatchesTheCpuAtEveryRotation) {
    REQUIRE_OPENCL();
    for (int32_t rotation : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotation);
        zbtest::LogCapture logs;
        NetShape shape;
        shape.inRPadding = 8;
        shape.outRPadding = 8;
        HdRig rig(shape, affineOuts(0.0), kBox, rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        ASSERT_EQ(rig.algo().faceHDNetInit(f), 0) << logs.all();
        ASSERT_EQ(rig.algo().createHDNetImage(f), 0);
        ASSERT_EQ(rig.algo().faceNetProcIn(f), 0) << logs.all();
        const int32_t inW = 248, H = 256;
        const bool quarter = rotation == 90 || rotation == 270;
        // The padded net has a 248 x 256 valid area. At a quarter turn the crop must be resized to
        // 256 x 248 first, so that the turn brings it to that shape.
        const int32_t cw = quarter ? H : inW, ch = quarter ? inW : H;
        const std::vector<uint8_t> want = turnRgb(cpuNetInput(rig.fx.frame->img, kBox, cw, ch), cw, ch, rotation);
        double sum = 0;
        for (int32_t y = 0; y < H; ++y) {
            const uint8_t* got = f.faceHDNetIn.img.data[0] + y * f.faceHDNetIn.img.stride[0];
            // The reference is packed at 3 * 248 bytes a row while the net image keeps its own
            // stride, so the two are indexed differently.
            for (int32_t x = 0; x < 3 * inW; ++x) sum += std::abs(int(got[x]) - int(want[size_t(y) * 3 * inW + x]));
        }
        EXPECT_LE(sum / (3.0 * inW * H), 2.0);
        EXPECT_EQ(rig.algo().destoryHDNetImage(f), 0);
        EXPECT_EQ(rig.algo().faceHDNetDeinit(f), 0);
    }
}

TEST(HdNetInput, FloatNetBindsItsOwnSet) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    NetShape shape;
    shape.dataType = 1;
    // In [-1, 1]: out0 = in + 0.25 (about +32 levels back in 8 bits), out1 = in.
    HdRig rig(shape, affineOuts(0.25, "f32"), kBox);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    BiltaAlgo& a = rig.algo();
    for (auto step : {&BiltaAlgo::faceNetLoadData, &BiltaAlgo::faceHDNetInit, &BiltaAlgo::createHDNetImage,
                      &BiltaAlgo::calcBlendMasksHD, &BiltaAlgo::faceNetProcIn, &BiltaAlgo::faceHDNetForward}) {
        ASSERT_EQ((a.*step)(f), 0) << logs.all();
    }
    // The float input is (v - 127.5) / 127.5 of the 8-bit input.
    const float* in = reinterpret_cast<const float*>(f.faceHDNetInFloat.img.data[0]);
    const uint8_t* in8 = f.faceHDNetIn.img.data[0];
    // Element 300 lies in the first row, the first channel of pixel 100, and has the same index in
    // both images. A byte of 255 maps to 1 and a byte of 0 to -1.
    EXPECT_NEAR(in[300], (in8[300] - 127.5f) / 127.5f, 0.01f);
    const float* out0 = reinterpret_cast<const float*>(f.faceHDNetOutsFloat[0].img.data[0]);
    EXPECT_NEAR(out0[300], in[300] + 0.25f, 0.01f);
    ASSERT_EQ(a.reresizeHD(f), 0);
    ASSERT_EQ(a.faceNetProcOutHD(f), 0);
    // Where the skin mask is full the face is brighter by 0.25 x 127.5 in every channel.
    const int32_t cx = 320, cy = 230;
    EXPECT_NEAR(lumaAt(rig.dst->img, cx, cy) - lumaAt(rig.before->img, cx, cy), 32, 4);
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
}

TEST(HdNetInput, DiffusionNetBindsItsOwnSet) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    zbtest::TempDir dir;
    zbtest::SDChainShape shape;
    shape.width = shape.height = 256;
    // The latent image has the size and the three channels of the picture itself, so the small
    // chain can hand the pixels through and the outputs can be predicted value by value.
    shape.latentW = shape.latentH = 256;
    shape.encoderChannels = shape.latentChannels = 3;
    shape.encoderOutputs = 2;
    shape.decoderInputs = 2;
    // Decoder outputs in [0, 1]: out0 the image itself, out1 = (image / 2 + 1) / 2, half the contrast.
    zbtest::SDChainFiles files = zbtest::writeSDChain(dir.path(), "sd", shape);
    files.modelDesc.nid = kHdNid;
    std::vector<std::unique_ptr<ModelConfig>> models;
    models.push_back(zbtest::makeSDModelConfig(files.modelDesc));
    zbtest::AlgoHarness h(std::move(models), {zbtest::makeSDBaseModelConfig(files.base)});
    ASSERT_EQ(h.createStatus, 0);
    zbtest::FaceFixture fx;
    FaceItem f0 = hdFace(fx, kBox);
    // The fusion mask at 0 everywhere: the second output is the face.
    for (float& w : f0.hdFusionRatios) w = 0.0f;
    h.setFaces({f0});
    h.setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
    std::unique_ptr<zbtest::TestImage> dst = zbtest::makeTestImage(640, 480, kVIFormatNV12);
    h.setFrame(fx.frame->img, dst->img);
    // Refers to the harness's own face, not to f0; the results of the steps appear here.
    FaceItem& f = h.face(0);
    BiltaAlgo& a = *h.algo;
    for (auto step : {&BiltaAlgo::faceNetLoadData, &BiltaAlgo::faceHDNetInit, &BiltaAlgo::createHDNetImage,
                      &BiltaAlgo::calcBlendMasksHD, &BiltaAlgo::faceNetProcIn, &BiltaAlgo::faceHDNetForward}) {
        ASSERT_EQ((a.*step)(f), 0) << logs.all();
    }
    const float* in = reinterpret_cast<const float*>(f.faceHDNetInAigc.img.data[0]);
    const float* out1 = reinterpret_cast<const float*>(f.faceHDNetOutsAigc[1].img.data[0]);
    // An input of 0.5 gives (0.25 + 1) / 2 = 0.625.
    EXPECT_NEAR(out1[300], (in[300] / 2.0f + 1.0f) / 2.0f, 0.01f);
    ASSERT_EQ(a.reresizeHD(f), 0);
    ASSERT_EQ(a.faceNetProcOutHD(f), 0) << logs.all();
    const int32_t cx = 320, cy = 230;
    const int y = lumaAt(fx.frame->img, cx, cy);
    // A byte v enters as v / 127.5 - 1 and leaves as v / 510 + 0.25, which times 255 is v / 2 +
    // 63.75. A luma of 100 therefore becomes about 114.
    EXPECT_NEAR(lumaAt(dst->img, cx, cy), y / 2 + 64, 4) << y;
    EXPECT_EQ(a.destoryHDNetImage(f), 0);
    EXPECT_EQ(a.faceHDNetDeinit(f), 0);
}

int32_t clWidth(const cl::Image2D& image) {
    // OpenCL returns the width as a size_t, so the variable must have that size. If the query
    // fails, the result is 0.
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_WIDTH, sizeof(v), &v, nullptr);
    return int32_t(v);
}

// The extra resize needs the detail flag and a face without a second net on the bilinear path. If
// it is needed but its source image is gone, the step fails.
TEST(HdFace, ReresizeFollowsTheDetailFlagAndTheNets) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool detail;
        bool faceNet;
        bool dropLuma;  // resizedYCL released before the step
        int code;
        bool made;
    };
    const Case cases[] = {
        {"detail off", false, false, false, 0, false},
        {"detail on", true, false, false, 0, true},
        {"no luma to resize", true, false, true, BILTA_ERR_STATE, false},
        {"both nets, bilinear face input", true, true, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        HdRig rig({}, affineOuts(0.0), kBox);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        BiltaAlgo& a = rig.algo();
        f.detailWeight.use = c.detail ? 1 : 0;
        ASSERT_EQ(a.faceHDNetInit(f), 0);
        ASSERT_EQ(a.createHDNetImage(f), 0);
        ASSERT_EQ(a.calcBlendMasksHD(f), 0);
        ASSERT_EQ(a.faceNetProcIn(f), 0);
        ASSERT_EQ(a.faceHDNetForward(f), 0);
        if (c.dropLuma) f.resizedYCL.reset();
        // Set after the input step, so this one step sees a face with two nets although the
        // harness holds a single model.
        if (c.faceNet) f.faceNetId = 3;
        EXPECT_EQ(a.reresizeHD(f), c.code) << logs.all();
        // The failure is also kept in the face, where the output step would find it.
        EXPECT_EQ(f.faceNetRes, c.code);
        EXPECT_EQ(bool(f.reresizedYCL), c.made);
        if (c.made) {
            EXPECT_EQ(clWidth(*f.reresizedYCL), boxWidth(f.faceBox));
        }
        // The timing line is expected whenever the step returns 0, even if no image was made.
        EXPECT_EQ(logs.contains("reresize         face[0] timecost"), c.code == 0) << logs.all();
        // Put back before the release steps, so they see the same nets as the steps that made the
        // images.
        f.faceNetId = INVALID_NID;
        EXPECT_EQ(a.destoryHDNetImage(f), 0);
        EXPECT_EQ(a.faceHDNetDeinit(f), 0);
    }
}

}  // namespace
