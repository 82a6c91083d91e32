// An algorithm object over a bundled configuration, with synthetic faces from the face fixture
// and the fixture's frame and masks, for the frame tests on the host's OpenCL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "config/bilta_cnf.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "runtime/opencl_symbols.h"
#include "test_support.h"

// OpenCL runs in every build, the cross build on the unpacked arm64 PoCL: no library is a failure.
#ifndef ZB_REQUIRE_OPENCL
#define ZB_REQUIRE_OPENCL() ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library loaded"
#endif  // ZB_REQUIRE_OPENCL

namespace zbtest {

// Three HD nets beside the skin configuration's nets: nid 11 takes the input size of face net 1
// (512 x 512), nid 13 that of face net 3 (256 x 256), nid 12 another one (672 x 672).
inline ConfigEdit withHDNets() {
    return {"<ModelConfigList>", R"(<ModelConfigList>
    <ModelConfig use="1" nid="13" engine="0" device="0" bilta="1" thread="2" width="256" height="256" outWidth="256" outHeight="256" inRPadding="0" outRPadding="0" dataType="0">
      <ModelPath>models/face_hd_small.json</ModelPath>
      <InputNode>input_rgb</InputNode>
      <OutputNode>out_hd</OutputNode>
    </ModelConfig>
    <ModelConfig use="1" nid="11" engine="0" device="0" bilta="1" thread="2" width="512" height="512" outWidth="512" outHeight="512" inRPadding="0" outRPadding="0" dataType="0">
      <ModelPath>models/face_hd_small.json</ModelPath>
      <InputNode>input_rgb</InputNode>
      <OutputNode>out_hd</OutputNode>
    </ModelConfig>
    <ModelConfig use="1" nid="12" engine="0" device="0" bilta="1" thread="4" width="672" height="672" outWidth="672" outHeight="672" inRPadding="0" outRPadding="0" dataType="0">
      <ModelPath>models/face_hd_big.json</ModelPath>
      <InputNode>input_rgb</InputNode>
      <OutputNode>out_hd</OutputNode>
    </ModelConfig>)"};
}

class AlgoRig {
public:
    static constexpr int32_t kW = 640;
    static constexpr int32_t kH = 480;

    AlgoRig() : fixture(kW, kH) { dst = makeTestImage(kW, kH, kVIFormatNV12); }
    ~AlgoRig() {
        if (algo) {
            algo->deinit();
            if (created) algo->destroy();
            algo.reset();
        }
        releaseModelConfigs(cfg.get());
    }
    AlgoRig(const AlgoRig&) = delete;
    AlgoRig& operator=(const AlgoRig&) = delete;

    // Parses the bundled configuration with the edits; the algorithm object follows with make().
    bool load(const std::string& base, const std::vector<ConfigEdit>& edits) {
        const std::string path = writeConfig(dir.path(), "c.xml", std::string(ZB_TEST_DATA_DIR) + "/config/" + base, edits);
        return !path.empty() && parseConfig(path.c_str(), cfg.get()) == 0;
    }
    void make() { algo = std::make_unique<BiltaAlgo>(cfg.get(), nullptr); }
    int create() {
        BiltaCreateParam p{};
        p.logLevel = 3;
        const int ret = algo->create(p);
        created = ret == 0;
        return ret;
    }

    // A face of the given shape, a person of its own in the portrait mask.
    void addFace(FaceShape shape) {
        FaceFixture f(kW, kH, fixture.maskW, fixture.maskH, shape);
        {
            const VImage& m = fixture.portMask->img;
            for (uint32_t y = 0; y < m.height; ++y) {
                for (uint32_t x = 0; x < m.width; ++x) {
                    const float fx = (static_cast<float>(x) + 0.5f) * kW / static_cast<float>(m.width);
                    const float fy = (static_cast<float>(y) + 0.5f) * kH / static_cast<float>(m.height);
                    if (f.insideEllipse(fx, fy, 1.1f)) m.data[0][y * m.stride[0] + x] = static_cast<uint8_t>(10 + infos.size());
                }
            }
        }
        std::vector<int32_t> pts;
        for (int32_t i = 0; i < f.face.pointNum; ++i) {
            pts.push_back(f.face.points[i][0]);
            pts.push_back(f.face.points[i][1]);
        }
        points.push_back(pts);
        BiltaFaceInfo info{};
        info.faceID = 100 + static_cast<int32_t>(infos.size());
        std::copy(f.face.faceRect, f.face.faceRect + 4, info.faceRect);
        info.confidence = 0.9f;
        info.keyPointNum = f.face.pointNum;
        info.keyPointConfsNum = 1;
        info.keyPartNum = 1;
        info.keyPartType[0] = 1;
        info.keyPartPointNum[0] = f.face.pointNum;
        infos.push_back(info);
    }
    int init() {
        for (size_t i = 0; i < infos.size(); ++i) {
            infos[i].keyPoints = points[i].data();
            infos[i].keyPointConfs = &confidence;
        }
        BiltaInitParam p{};
        p.format = kVIFormatNV12;
        p.width = kW;
        p.height = kH;
        p.isoValue = 100;
        p.luxIndex = 200.f;
        p.uiZoom = 1.f;
        p.faceNum = static_cast<int32_t>(infos.size());
        p.pFaceInfos = infos.data();
        return algo->init(p);
    }
    BiltaProcParam frame() const {
        BiltaProcParam p{};
        p.srcImg = fixture.frame->img;
        p.dstImg = dst->img;
        p.segMasks[0] = fixture.portMask->img;
        p.segMasks[1] = fixture.skinMask->img;
        p.segMasks[2] = fixture.hairMask->img;
        return p;
    }
    std::vector<int32_t> faceIndexes() const {
        std::vector<int32_t> out;
        for (const FaceItem& f : algo->faceItems()) out.push_back(f.index);
        return out;
    }

    TempDir dir;
    std::unique_ptr<BiltaConfig> cfg = std::make_unique<BiltaConfig>();
    std::unique_ptr<BiltaAlgo> algo;
    FaceFixture fixture;
    std::unique_ptr<TestImage> dst;
    std::vector<std::vector<int32_t>> points;
    std::vector<BiltaFaceInfo> infos;
    float confidence = 0.9f;
    bool created = false;
};

}  // namespace zbtest
