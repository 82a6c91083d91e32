// One face of the skin graph for the stage tests: the harness with stand-in face and structure
// nets (and an HD or mole net when asked) over the fixture frame, and the face steps in the
// graph's order.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "model_writer.h"
#include "mole_net.h"
#include "test_support.h"

namespace skinface {

using zbtest::TensorSpec;

constexpr int32_t kHdNid = 9;
constexpr int32_t kFaceNid = 10;
constexpr int32_t kSutNid = 11;
constexpr int32_t kMoleNid = 12;
constexpr int32_t kSrNid = 13;
constexpr int kNet = 256;

// A net of one u8 input of w x h and the given outputs; outW x outH 0 is the input size.
inline std::unique_ptr<ModelConfig> model(const zbtest::TempDir& dir, int32_t nid, const std::string& file,
                                          const std::vector<TensorSpec>& outs, int inRPadding = 0, int w = kNet,
                                          int h = kNet, int outW = 0, int outH = 0) {
    std::vector<TensorSpec> ins = {zbtest::inputTensor("in", h, w, 3, "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = w;
    netSpec.height = h;
    netSpec.outWidth = outW;
    netSpec.outHeight = outH;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    std::unique_ptr<ModelConfig> m = zbtest::makeModelConfig(netSpec);
    m->inRPadding = inRPadding;
    return m;
}

inline TensorSpec copyOut(const std::string& name) { return zbtest::copyTensor(name, kNet, kNet, 3, "in", "u8"); }
inline TensorSpec addOut(const std::string& name, double add) {
    return zbtest::affineTensor(name, kNet, kNet, 3, "in", 1.0, add, "u8");
}
inline TensorSpec constOut(const std::string& name, double v) { return zbtest::constantTensor(name, kNet, kNet, 3, v, "u8"); }

// The face-net outputs 1..3 and the structure net's output.
struct Nets {
    std::vector<TensorSpec> face = {copyOut("o1"), copyOut("o2"), copyOut("o3")};
    std::vector<TensorSpec> sut = {copyOut("s0")};
    bool hd = false;
    std::vector<TensorSpec> hdOuts = {copyOut("h0"), copyOut("h1")};  // the HD net's two outputs
    int inRPadding = 0;
    int faceSize = kNet, sutSize = kNet;  // square input sizes of the face and structure nets
    int sutOutSize = 0;                   // the structure net's square output size; 0: its input's
    const zbtest::MoleNet* mole = nullptr;  // none: the face has no mole net
    int moleSize = 0;                        // the mole net's square input size; 0: the usual
    // The SR net's outputs (none: the face has no SR net), its input and output sizes.
    std::vector<TensorSpec> sr;
    int srW = 128, srH = 128, srOutW = 256, srOutH = 256;
};

inline void setRates(FaceItem& f, int hd, int des, int ref, int ref100) {
    float* rows[] = {f.fiveSenseRatios, f.faceSkinRatios, f.faceHairRatios, f.bodyOtherRatios, f.silkwormRatios};
    for (float* r : rows) {
        r[0] = float(hd);
        r[1] = float(des);
        r[2] = float(ref);
        r[3] = float(ref100);
    }
}

using Step = int (BiltaAlgo::*)(FaceItem&);
struct NamedStep {
    const char* name;
    Step step;
};
// The face steps of the skin graph up to the final blend, in the graph's order.
const NamedStep kChain[] = {
    {"faceNetLoadData", &BiltaAlgo::faceNetLoadData},
    {"faceHDNetInit", &BiltaAlgo::faceHDNetInit},
    {"createHDNetImage", &BiltaAlgo::createHDNetImage},
    {"calcPreBlendMasks", &BiltaAlgo::calcPreBlendMasks},
    {"faceHDNetProcIn", &BiltaAlgo::faceHDNetProcIn},
    {"faceHDNetForward", &BiltaAlgo::faceHDNetForward},
    {"faceHDNetProcOut", &BiltaAlgo::faceHDNetProcOut},
    {"faceNetInit", &BiltaAlgo::faceNetInit},
    {"moleNetInit", &BiltaAlgo::moleNetInit},
    {"sutNetInit", &BiltaAlgo::sutNetInit},
    {"createImageInFaceItem", &BiltaAlgo::createImageInFaceItem},
    {"calcBlendMasksStep", &BiltaAlgo::calcBlendMasksStep},
    {"faceNetProcInStep", &BiltaAlgo::faceNetProcInStep},
    {"reresizeHD", &BiltaAlgo::reresizeHD},
    {"faceNetForward", &BiltaAlgo::faceNetForward},
    {"faceNetProcOut", &BiltaAlgo::faceNetProcOut},
    {"moleNetProcIn", &BiltaAlgo::moleNetProcIn},
    {"moleNetForward", &BiltaAlgo::moleNetForward},
    {"sutNetForward", &BiltaAlgo::sutNetForward},
    {"sutNetProcOut", &BiltaAlgo::sutNetProcOut},
    {"moleBlend", &BiltaAlgo::moleBlend},
};
const NamedStep kTail[] = {
    {"beautyNetsProcOut", &BiltaAlgo::beautyNetsProcOut},
    {"destoryHDNetImage", &BiltaAlgo::destoryHDNetImage},
    {"destroyImageInFaceItem", &BiltaAlgo::destroyImageInFaceItem},
    {"faceNetDeinit", &BiltaAlgo::faceNetDeinit},
    {"moleNetDeinit", &BiltaAlgo::moleNetDeinit},
    {"sutNetDeinit", &BiltaAlgo::sutNetDeinit},
    {"faceHDNetDeinit", &BiltaAlgo::faceHDNetDeinit},
};

inline uint8_t lumaAt(const VImage& img, int32_t x, int32_t y) { return img.data[0][y * img.stride[0] + x]; }
inline uint8_t byteAt(const VImage& img, int32_t x, int32_t y, int c) { return img.data[0][y * img.stride[0] + 3 * x + c]; }

// Luma bytes of a and b that differ outside box.
inline int changedOutside(const VImage& a, const VImage& b, const int32_t box[4]) {
    int n = 0;
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            const bool inside = int32_t(x) >= box[0] && int32_t(x) < box[2] && int32_t(y) >= box[1] && int32_t(y) < box[3];
            if (!inside && lumaAt(a, x, y) != lumaAt(b, x, y)) ++n;
        }
    }
    return n;
}

const int32_t kBox[4] = {192, 102, 448, 358};

// One face with a face and a structure net (and an HD net when asked) over the fixture frame.
struct SkinRig {
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::unique_ptr<zbtest::TestImage> dst, before;
    std::unique_ptr<zbtest::AlgoHarness> h;

    explicit SkinRig(const Nets& nets, const int32_t box[4] = kBox, int32_t rotation = 0, uint32_t dstW = 640,
                     uint32_t dstH = 480, zbtest::FaceShape shape = {320.0f, 230.0f, 90.0f, 120.0f})
        : fx(640, 480, 320, 240, shape) {
        std::vector<std::unique_ptr<ModelConfig>> models;
        models.push_back(model(dir, kFaceNid, "face.json", nets.face, nets.inRPadding, nets.faceSize, nets.faceSize));
        models.push_back(
            model(dir, kSutNid, "sut.json", nets.sut, 0, nets.sutSize, nets.sutSize, nets.sutOutSize, nets.sutOutSize));
        if (nets.hd) models.push_back(model(dir, kHdNid, "hd.json", nets.hdOuts));
        if (nets.mole) {
            const int in = nets.moleSize > 0 ? nets.moleSize : zbtest::kMoleIn;
            models.push_back(zbtest::makeModelConfig(nets.mole->writeModel(dir.path(), "mole", kMoleNid, in)));
        }
        if (!nets.sr.empty()) {
            models.push_back(model(dir, kSrNid, "sr.json", nets.sr, 0, nets.srW, nets.srH, nets.srOutW, nets.srOutH));
        }
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        h->cfg.baseConfig.algoMode = 0;
        h->cfg.baseConfig.blendRate = 20;
        FaceItem f = fx.face;
        f.faceHDNetId = nets.hd ? kHdNid : INVALID_NID;
        f.faceNetId = kFaceNid;
        f.sutNetId = kSutNid;
        f.moleNetId = nets.mole ? kMoleNid : INVALID_NID;
        f.SRNetId = nets.sr.empty() ? INVALID_NID : kSrNid;
        f.moleRemoval = 2;
        const float moleRatios[4] = {0.5f, 0.5f, 1.0f, 0.5f};  // score, iou, c0, c1
        std::memcpy(f.moleFusionRatios, moleRatios, sizeof(moleRatios));
        f.maxDet = 10;
        f.blurRadius = 1;
        f.rotation = rotation;
        std::memcpy(f.faceBox, box, sizeof(f.faceBox));
        setRates(f, 0, 1, 0, 0);
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        dst = zbtest::makeTestImage(dstW, dstH, kVIFormatNV12, 0, 0);
        h->setFrame(fx.frame->img, dst->img, 4);
        before = zbtest::makeTestImage(dstW, dstH, kVIFormatNV12, 0, 0);
        std::memcpy(before->bytes.data(), dst->bytes.data(), dst->bytes.size());
    }
    ~SkinRig() {
        for (const NamedStep& s : kTail) {
            if (std::string(s.name) != "beautyNetsProcOut") (algo().*s.step)(face());
        }
    }
    FaceItem& face() { return h->face(0); }
    BiltaAlgo& algo() { return *h->algo; }
    // The steps up to and including `last`; the first non-zero code as "step=code".
    std::string runTo(const std::string& last = "moleBlend") {
        for (const NamedStep& s : kChain) {
            const int r = (algo().*s.step)(face());
            if (r != 0) return std::string(s.name) + "=" + std::to_string(r);
            if (last == s.name) break;
        }
        return "";
    }
};

}  // namespace skinface
