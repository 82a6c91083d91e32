// The face stage's nets of other output sizes, an HD-mask failure met in either order of the
// forward and the mask step, and the feather of the final blend at the frame's borders, on the
// host's OpenCL with the stage rig's face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "require_opencl.h"
#include "skin_face_rig.h"
#include "test_support.h"

namespace {

using namespace skinface;

// Replaces the rig's model file and record of nid: input kNet x kNet, three-channel outputs (the
// record's node names) of side tensorSide, record outputs recordSide (0: the input's size).
void reshapeNet(SkinRig& rig, int32_t nid, const std::string& file, const std::vector<std::string>& names,
                int tensorSide, int recordSide) {
    std::vector<TensorSpec> outs;
    for (const std::string& name : names) {
        outs.push_back(zbtest::copyTensor(name, tensorSide, tensorSide, 3, "in", "u8"));
    }
    zbtest::writeModel(rig.dir.path(), file, {zbtest::inputTensor("in", kNet, kNet, 3, "u8")}, outs);
    for (int32_t i = 0; i < rig.h->cfg.modelConfigNum; ++i) {
        ModelConfig* m = rig.h->cfg.modelConfigs[i];
        if (m->nid != nid) continue;
        m->outWidth = recordSide;
        m->outHeight = recordSide;
    }
}

// Bytes of one share-buffer row of an R8G8B8 image w pixels wide: w rounded up to 64, times 3.
int64_t pitchOf(int w) { return int64_t(w + 63) / 64 * 64 * 3; }

// The output tensors of a net are checked at init against the rows of the images they are bound
// to, which have the record's output size (its input size when the record gives none), not the
// input's. A refused net never runs.
TEST(FaceStageOutputSizes, OutputRowsAreCheckedAgainstTheOutputSize) {
    REQUIRE_OPENCL();
    enum Net { kFace, kSut, kHD };
    struct Case {
        const char* name;
        Net net;
        int tensorSide, recordSide;
        bool accepted;
    };
    const Case cases[] = {
        {"face net, outputs of half the input", kFace, 128, 128, true},
        {"face net, outputs of twice the input's width", kFace, 384, 384, true},
        {"face net, input-sized tensors for smaller outputs", kFace, 256, 128, false},
        {"face net, smaller tensors without an output size", kFace, 128, 0, false},
        {"structure net, input-sized tensor for a smaller output", kSut, 256, 128, false},
        {"HD net, outputs of half the input", kHD, 128, 128, true},
        {"HD net, input-sized tensors for smaller outputs", kHD, 256, 128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.hd = c.net == kHD;
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        const int32_t nid = c.net == kFace ? kFaceNid : (c.net == kSut ? kSutNid : kHdNid);
        const char* file = c.net == kFace ? "face.json" : (c.net == kSut ? "sut.json" : "hd.json");
        const std::vector<std::string> names = c.net == kFace ? std::vector<std::string>{"o1", "o2", "o3"}
                                               : (c.net == kSut ? std::vector<std::string>{"s0"}
                                                                : std::vector<std::string>{"h0", "h1"});
        reshapeNet(rig, nid, file, names, c.tensorSide, c.recordSide);
        const char* init = c.net == kFace ? "faceNetInit" : (c.net == kSut ? "sutNetInit" : "faceHDNetInit");
        const std::string last = c.net == kHD ? "faceHDNetForward" : "faceNetForward";
        zbtest::LogCapture logs;
        const std::string stop = rig.runTo(last);
        const std::string path = rig.dir.file(file);
        if (c.accepted) {
            EXPECT_EQ(stop, "") << logs.all();
            EXPECT_EQ(kel::zdnnCounters(path).run, 1);
            continue;
        }
        EXPECT_EQ(stop, std::string(init) + "=8") << logs.all();
        // Tensor 0 is the input; the first output is tensor 1.
        const int imageSide = c.recordSide > 0 ? c.recordSide : kNet;
        const std::string log = "nid " + std::to_string(nid) + " tensor 1 row " + std::to_string(3 * c.tensorSide) +
                                " bytes, image row " + std::to_string(pitchOf(imageSide)) + " bytes";
        EXPECT_TRUE(logs.contains(log)) << log << "\n" << logs.all();
        EXPECT_EQ(kel::zdnnCounters(path).run, 0);
    }
}

// calcBlendMasksStep builds the HD masks of a face without an HD net and is not ordered with
// faceNetForward: a failure it leaves in faceHDNetRes stops the face at whichever of the
// forward and the output step comes after it, and the face keeps the frame's pixels.
TEST(FaceStageHDFailure, CarriedWhicheverOfForwardAndMasksRanFirst) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool forwardFirst;
    };
    for (const Case& c : {Case{"masks, then forward", false}, Case{"forward, then masks", true}}) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.sut = {addOut("s0", 60)};  // a face that runs through shows in the frame
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        for (float& r : f.struFusionRatios) r = 1.0f;
        f.skinFusionRatios.use = 1;
        for (float& w : f.skinFusionRatios.weights) w = 1.0f;
        BiltaAlgo& a = rig.algo();
        auto masks = [&]() {
            ASSERT_EQ(a.calcBlendMasksStep(f), 0);
            f.faceHDNetRes = 7;  // as a failed HD mask of that step leaves it
        };
        zbtest::LogCapture logs;
        int forward = -1;
        for (const NamedStep& s : kChain) {
            const std::string name = s.name;
            if (name == "calcBlendMasksStep") {
                if (!c.forwardFirst) masks();
                continue;
            }
            if (name == "faceNetProcOut") break;
            const int r = (a.*s.step)(f);
            if (name == "faceNetForward") {
                forward = r;
            } else {
                ASSERT_EQ(r, 0) << name << "\n" << logs.all();
            }
        }
        if (c.forwardFirst) masks();
        EXPECT_EQ(forward, c.forwardFirst ? 0 : 7);
        EXPECT_EQ(kel::zdnnCounters(rig.dir.file("face.json")).run, c.forwardFirst ? 1 : 0);
        EXPECT_EQ(a.faceNetProcOut(f), 7);
        EXPECT_EQ(f.faceNetRes, 7);
        EXPECT_TRUE(logs.contains("face[0] pre-processing failed, faceItem.faceHDNetRes 7")) << logs.all();
        EXPECT_EQ(f.sutNetIn.ion.ion_hostptr, nullptr);
        // The rest of the face as the graph runs it, whatever each step returns.
        bool after = false;
        for (const NamedStep& s : kChain) {
            if (after) (a.*s.step)(f);
            after = after || std::string(s.name) == "faceNetProcOut";
        }
        EXPECT_EQ(a.beautyNetsProcOut(f), 0);
        EXPECT_TRUE(rig.dst->bytes == rig.before->bytes);
    }
}

// The feather of the final blend as the rule gives it: a = aX * aY with
// aX = clamp((0.5 - |x / DW - 0.5|) * 200 / blendRate, 0, 1), and 1 on the half of the box next to
// a side that lies on the destination frame's border (strictly before or after DW / 2).
float feather(int32_t pos, int32_t size, bool onStart, bool onEnd, int32_t rate) {
    if ((onStart && pos < size / 2) || (onEnd && pos > size / 2)) return 1.0f;
    const float t = static_cast<float>(pos) / static_cast<float>(size);
    return std::min(std::max((0.5f - std::fabs(t - 0.5f)) * 200.0f / static_cast<float>(rate), 0.0f), 1.0f);
}

// A constant face result (luma K) under a full skin mask over a destination of luma 220: each
// pixel of the face box becomes K * a + 220 * (1 - a), with the box's sides on the destination's
// border taken from the destination's size and the ramp from the configured blend rate.
TEST(FaceStageFeather, FinalBlendFadesAwayFromTheFramesBorders) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t box[4];  // in the source frame, 640 x 480
        int32_t rate;
        uint32_t dstW, dstH;
        bool hdOnly;
    };
    const Case cases[] = {
        {"inside the frame", {192, 102, 448, 358}, 20, 640, 480, false},
        {"on the left border", {0, 102, 256, 358}, 20, 640, 480, false},
        {"on the right border", {384, 102, 640, 358}, 20, 640, 480, false},
        {"on the top border", {192, 0, 448, 256}, 40, 640, 480, false},
        {"on the bottom border", {192, 224, 448, 480}, 10, 640, 480, false},
        {"in the top left corner", {0, 0, 256, 256}, 100, 640, 480, false},
        {"on the right border of a larger destination", {384, 102, 640, 358}, 20, 960, 720, false},
        {"HD net only, on the bottom border", {192, 224, 448, 480}, 30, 640, 480, true},
    };
    constexpr int kDst = 220;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.face = {constOut("o1", 40), constOut("o2", 40), constOut("o3", 40)};
        nets.hd = c.hdOnly;
        nets.hdOuts = {constOut("h0", 40), constOut("h1", 40)};
        const float cx = 0.5f * float(c.box[0] + c.box[2]), cy = 0.5f * float(c.box[1] + c.box[3]);
        SkinRig rig(nets, c.box, 0, c.dstW, c.dstH, {cx, cy, 90.0f, 120.0f});
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.blendRate = c.rate;
        FaceItem& f = rig.face();
        if (c.hdOnly) f.faceNetId = f.sutNetId = INVALID_NID;
        zbtest::LogCapture logs;
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        IonImage& mask = c.hdOnly ? f.hdSkinBlendMask : f.skinBlendMask;
        ASSERT_NE(mask.ion.ion_hostptr, nullptr);
        std::memset(mask.img.data[0], 255, size_t(mask.img.stride[0]) * mask.img.height);
        VImage& dst = rig.dst->img;
        for (uint32_t y = 0; y < dst.height; ++y) std::memset(dst.data[0] + size_t(y) * dst.stride[0], kDst, dst.width);
        ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0) << logs.all();

        const int32_t* b = f.faceBoxOut;
        const int32_t DW = boxWidth(b), DH = boxHeight(b);
        const bool left = b[0] == 0, right = b[2] == int32_t(dst.width);
        const bool top = b[1] == 0, bottom = b[3] == int32_t(dst.height);
        // The face's own luma where the weight is 1 (the middle of the box, for rates up to 100).
        const int k = lumaAt(dst, b[0] + DW / 2, b[1] + DH / 2);
        ASSERT_GT(kDst - k, 100);
        int worst = 0, faded = 0;
        std::string where;
        for (int32_t y = 0; y < DH; ++y) {
            const float ay = feather(y, DH, top, bottom, c.rate);
            for (int32_t x = 0; x < DW; ++x) {
                const float a = feather(x, DW, left, right, c.rate) * ay;
                const float want = float(k) * a + float(kDst) * (1.0f - a);
                const int d = int(std::lround(std::fabs(lumaAt(dst, b[0] + x, b[1] + y) - want)));
                if (d > worst) {
                    worst = d;
                    where = std::to_string(x) + "," + std::to_string(y);
                }
                faded += a < 0.5f;
            }
        }
        EXPECT_LE(worst, 2) << "at " << where;
        EXPECT_GT(faded, 0);
        int outside = 0;
        for (int32_t y = 0; y < int32_t(dst.height); ++y) {
            for (int32_t x = 0; x < int32_t(dst.width); ++x) {
                const bool in = x >= b[0] && x < b[2] && y >= b[1] && y < b[3];
                outside += !in && lumaAt(dst, x, y) != kDst;
            }
        }
        EXPECT_EQ(outside, 0);
    }
}

}  // namespace
