// The mole mask decoder over hand-made detector outputs: thresholds, box decoding, suppression,
// instance painting with the 32-bit sum, expansion, blur and the input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "cpu_test_util.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "mole_net.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;

namespace {

using zbtest::MoleNet;
constexpr int32_t kIn = zbtest::kMoleIn;
constexpr int32_t kProto = zbtest::kMoleProto;
constexpr int32_t kCoefs = zbtest::kMoleCoefs;

struct MoleRun {
    zbtest::FaceFixture fx;
    std::unique_ptr<TestImage> out, in;
    MoleRun() {
        out = makeTestImage(kProto, kProto, kVIFormatGray, 2, 0xCD);
        in = makeTestImage(kIn, kIn, kVIFormatR8G8B8);
        fx.face.moleBlendMask.img = out->img;
        fx.face.moleNetIn.img = in->img;
        const float r[4] = {0.5f, 0.5f, 1.0f, 0.5f};  // score, iou, c0, c1
        std::memcpy(fx.face.moleFusionRatios, r, sizeof(r));
        fx.face.maxDet = 10;
        fx.face.blurRadius = 1;
    }
    int run(MoleNet& net, const MoleMaskConfig* cfg = nullptr, int32_t mode = 0) {
        auto b = net.buffs();
        auto d = net.data();
        return calcMoleBlendMask(fx.face, b, d.data(), d.size() * sizeof(float), cfg, mode, 16384);
    }
};

// The expected output: painted rectangles (prototype pixels), blurred with the face's radius.
std::unique_ptr<TestImage> expected(const std::vector<std::pair<std::vector<int32_t>, uint8_t>>& rects,
                                    int32_t radius = 1) {
    auto m = makeTestImage(kProto, kProto, kVIFormatGray);
    for (const auto& r : rects) {
        for (int32_t y = r.first[1]; y < r.first[3]; ++y) {
            for (int32_t x = r.first[0]; x < r.first[2]; ++x) at(m->img, static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = r.second;
        }
    }
    auto t = makeTestImage(kProto, kProto, kVIFormatGray);
    EXPECT_EQ(zamuBoxBlurGrayV2(&m->img, &t->img, radius, 1), 0);
    return t;
}

TEST(CpuMoleMask, NoCandidatesClearsTheMask) {
    MoleNet net;
    // Objectness equal to the truncated threshold (0.5 / 0.0625 = 8) is skipped; a collapsed box
    // (zero anchor size) is never recorded.
    net.add(0, 10, 8, 200, 0, 20, 20, 8, 8);
    net.add(1, 5, 200, 200, 0, 30, 30, 0, 8);
    MoleRun r;
    zbtest::LogCapture log;
    ASSERT_EQ(r.run(net), 0);
    EXPECT_TRUE(log.contains("elems.size 0")) << log.all();
    for (uint32_t y = 0; y < kProto; ++y) {
        for (uint32_t x = 0; x < kProto; ++x) ASSERT_EQ(at(r.out->img, x, y), 0);
    }
}

TEST(CpuMoleMask, PaintsDecodedBoxesWithTheClassStrength) {
    MoleNet net;
    net.fillProto(1);
    // Class 0 at (20..28) x (20..28) and class 1 at (40..52) x (8..16), input pixels; the
    // prototype map is half the input: (10..14) and (20..26) x (4..8).
    net.add(0, 3 * 16 * 5 + 7, 100, 200, 20, 24, 24, 8, 8);
    net.add(1, 3 * 8 * 1 + 13, 100, 20, 200, 46, 12, 12, 8);
    MoleRun r;
    ASSERT_EQ(r.run(net), 0);
    auto want = expected({{{10, 10, 14, 14}, 255}, {{20, 4, 26, 8}, 127}});
    EXPECT_EQ(firstDiff(r.out->img, want->img), "");

    // A prototype below its zero point makes the instance sum negative: nothing is painted.
    MoleNet neg;
    neg.fillProto(-1);
    neg.add(0, 3 * 16 * 5 + 7, 100, 200, 20, 24, 24, 8, 8);
    MoleRun rn;
    ASSERT_EQ(rn.run(neg), 0);
    auto zero = expected({});
    EXPECT_EQ(firstDiff(rn.out->img, zero->img), "");
}

TEST(CpuMoleMask, SuppressionByClassOverlapAndLimit) {
    struct Case {
        const char* name;
        float iou;
        uint8_t secondClassScore0, secondClassScore1;
        float sx, sw;  // second box: centre x and width (y 24, height 8)
        int32_t maxDet;
        const char* keptLog;
    } cases[] = {
        // Second box (20..28) x (22..26) inside the first (20..28) x (20..28): IoU exactly 0.5.
        {"iou at threshold", 0.5f, 150, 0, 24, 8, 10, "l 2 m 1"},
        {"iou below threshold", 0.51f, 150, 0, 24, 8, 10, "l 2 m 2"},
        {"other class", 0.5f, 0, 150, 24, 8, 10, "l 2 m 2"},
        // Touching along x = 28: intersection 0 survives a positive threshold, not a zero one.
        {"touching", 0.1f, 150, 0, 32, 8, 10, "l 2 m 2"},
        {"touching zero threshold", 0.0f, 150, 0, 32, 8, 10, "l 2 m 1"},
        {"limit", 0.9f, 150, 0, 40, 8, 1, "l 2 m 1"},
        {"no detections allowed", 0.9f, 150, 0, 40, 8, 0, "l 2 m 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoleNet net;
        net.fillProto(1);
        net.add(0, 3 * 16 * 5 + 7, 100, 200, 0, 24, 24, 8, 8);
        const bool inside = c.sx == 24 && std::string(c.name).find("iou") == 0;
        net.add(0, 3 * 16 * 6 + 9, 100, c.secondClassScore0, c.secondClassScore1, c.sx, 24, c.sw, inside ? 4 : 8);
        MoleRun r;
        r.fx.face.moleFusionRatios[1] = c.iou;
        r.fx.face.maxDet = c.maxDet;
        zbtest::LogCapture log;
        ASSERT_EQ(r.run(net), 0);
        EXPECT_TRUE(log.contains(c.keptLog)) << log.all();
        if (c.maxDet == 0) {
            auto zero = expected({});
            EXPECT_EQ(firstDiff(r.out->img, zero->img), "");
        }
    }
}

TEST(CpuMoleMask, InstanceSumWrapsAsThirtyTwoBits) {
    // 20 channels of (255 - 3) * (255 - 5) times the objectness 255 * 0.0625 * 1000 = 15937:
    // 20080620000, beyond 32 bits; modulo 2^32 it is negative as a signed value.
    for (bool scalar : {false, true}) {
        SCOPED_TRACE(scalar);
        MoleNet net;
        net.add(0, 3 * 16 * 5 + 7, 255, 200, 0, 24, 24, 8, 8);
        uint8_t* c = net.coefs[0].data() + static_cast<size_t>(3 * 16 * 5 + 7) * kCoefs;
        std::memset(c, 255, kCoefs);
        std::memset(net.proto.data(), 255, net.proto.size());
        MoleRun r;
        std::unique_ptr<ScalarOnly> mask;
        if (scalar) mask = std::make_unique<ScalarOnly>();
        ASSERT_EQ(r.run(net), 0);
        const uint64_t sum = 20ull * 252ull * 250ull * 15937ull;
        ASSERT_LT(static_cast<int32_t>(static_cast<uint32_t>(sum)), 1);
        auto zero = expected({});
        EXPECT_EQ(firstDiff(r.out->img, zero->img), "");
        // One channel fewer at full size: 19 * 252 * 250 * 15937 = 19076589000 -> 1896719816 > 0.
        c[kCoefs - 1] = static_cast<uint8_t>(net.coefZero);
        MoleRun r2;
        ASSERT_EQ(r2.run(net), 0);
        auto painted = expected({{{10, 10, 14, 14}, 255}});
        EXPECT_EQ(firstDiff(r2.out->img, painted->img), "");
    }
}

TEST(CpuMoleMask, ExpansionByFaceSizeAndBlurRadius) {
    MoleNet net;
    net.fillProto(1);
    net.add(0, 3 * 16 * 5 + 7, 100, 200, 0, 24, 24, 16, 16);  // prototype pixels 8..16
    struct Case {
        const char* name;
        int32_t faceType, mode;
        MoleMaskConfig cfg;
        std::vector<int32_t> rect;
        int32_t blur;
    } cases[] = {
        {"small face shrinks", 0, 0, {1, {-2, 3}, 0, {1, 1}}, {10, 10, 14, 14}, 1},
        {"big face dilates", 1, 0, {1, {-2, 0}, 1, {1, 2}}, {8, 8, 16, 16}, 2},
        {"no expansion", 1, 0, {0, {-2, -2}, 1, {3, 1}}, {8, 8, 16, 16}, 1},
        // Other modes: the face box area decides (the fixture's face is well above 16384).
        {"area big", 0, 3, {1, {-2, 0}, 1, {2, 1}}, {8, 8, 16, 16}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoleRun r;
        r.fx.face.faceType = c.faceType;
        ASSERT_EQ(r.run(net, &c.cfg, c.mode), 0);
        auto want = expected({{c.rect, 255}}, c.blur);
        EXPECT_EQ(firstDiff(r.out->img, want->img), "");
    }
    // A positive radius dilates with the elliptic element: compare with the dilation itself.
    MoleRun r;
    r.fx.face.faceType = 1;
    MoleMaskConfig grow{1, {0, 2}, 0, {1, 1}};
    ASSERT_EQ(r.run(net, &grow), 0);
    auto m = makeTestImage(kProto, kProto, kVIFormatGray);
    for (uint32_t y = 8; y < 16; ++y) std::memset(rowOf(m->img, y) + 8, 255, 8);
    auto d = makeTestImage(kProto, kProto, kVIFormatGray);
    ASSERT_EQ(dilate(d->img, m->img, 2, 2), 0);
    auto t = makeTestImage(kProto, kProto, kVIFormatGray);
    ASSERT_EQ(zamuBoxBlurGrayV2(&d->img, &t->img, 1, 1), 0);
    EXPECT_EQ(firstDiff(r.out->img, t->img), "");
}

TEST(CpuMoleMask, RefusesBuffersAndDataThatDoNotFit) {
    MoleNet net;
    net.add(0, 3, 100, 200, 0, 24, 24, 8, 8);
    MoleRun r;
    auto b = net.buffs();
    auto d = net.data();
    const size_t bytes = d.size() * sizeof(float);
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, b, d.data(), bytes - 4, nullptr, 0, 16384), 3);
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, b, nullptr, bytes, nullptr, 0, 16384), 3);
    auto eight = b;
    eight.pop_back();
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, eight, d.data(), bytes, nullptr, 0, 16384), 3);
    auto coefs = b;
    coefs[5].c = 3 * (kCoefs - 1);
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, coefs, d.data(), bytes, nullptr, 0, 16384), 3);
    auto grid = b;
    grid[6].h = 3;
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, grid, d.data(), bytes, nullptr, 0, 16384), 3);
    auto channels = b;
    channels[2].c = 20;
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, channels, d.data(), bytes, nullptr, 0, 16384), 3);
    FaceItem noInput = r.fx.face;
    noInput.moleNetIn.img.width = 0;
    EXPECT_EQ(calcMoleBlendMask(noInput, b, d.data(), bytes, nullptr, 0, 16384), 3);
    // A zero output scale decodes nothing rather than dividing by zero.
    auto flat = b;
    flat[0].scale = 0.0f;
    EXPECT_EQ(calcMoleBlendMask(r.fx.face, flat, d.data(), bytes, nullptr, 0, 16384), 0);
}

}  // namespace
