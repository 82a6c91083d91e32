// The face stage of the skin graph on the host's OpenCL: each step called directly in the
// graph's order, on a synthetic face with stand-in face, structure and HD nets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "queue_spy.h"
#include "mole_net.h"
#include "require_opencl.h"
#include "skin_face_rig.h"
#include "test_support.h"

namespace {

using namespace skinface;

int maxDiffInside(const VImage& a, const VImage& b, const int32_t box[4]) {
    int worst = 0;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) worst = std::max(worst, std::abs(lumaAt(a, x, y) - lumaAt(b, x, y)));
    }
    return worst;
}

TEST(SkinFace, IdentityNetsKeepTheFrame) {
    REQUIRE_OPENCL();
    for (bool hd : {false, true}) {
        SCOPED_TRACE(hd ? "HD and face net" : "face net");
        zbtest::LogCapture logs;
        Nets nets;
        nets.hd = hd;
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0) << logs.all();
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        ASSERT_EQ(rig.algo().beautyNetsProcOut(rig.face()), 0) << logs.all();
        EXPECT_EQ(rig.face().blendPath, 1);
        EXPECT_LE(maxDiffInside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 3);
        EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
        EXPECT_TRUE(logs.contains("skinBlend         face[0] timecost")) << logs.all();
    }
}

TEST(SkinFace, RegionBlendTakesTheSelectedOutput) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int rate[4];
        uint8_t child;
        int expect;  // -1: the input
    };
    // Outputs 1..3 are constants 40, 120 and 200; slot 0 is the input.
    const Case cases[] = {
        {"hd", {1, 0, 0, 0}, 0, -1},      {"des", {0, 1, 0, 0}, 0, 40},   {"ref", {0, 0, 1, 0}, 0, 120},
        {"ref100", {0, 0, 0, 1}, 0, 200}, {"hd as child", {1, 0, 0, 0}, 1, 40}, {"des as child", {0, 1, 0, 0}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.face = {constOut("o1", 40), constOut("o2", 120), constOut("o3", 200)};
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        setRates(rig.face(), c.rate[0], c.rate[1], c.rate[2], c.rate[3]);
        rig.face().childMode = c.child;
        ASSERT_EQ(rig.runTo("faceNetProcOut"), "");
        const VImage& out = rig.face().sutNetIn.img;
        const VImage& in = rig.face().faceNetOuts[0].img;
        for (int32_t y = 0; y < int32_t(out.height); y += 7) {
            for (int32_t x = 0; x < int32_t(out.width); x += 5) {
                const int want = c.expect < 0 ? byteAt(in, x, y, 1) : c.expect;
                ASSERT_NEAR(byteAt(out, x, y, 1), want, 1) << x << "," << y;
            }
        }
    }
}

// Each of the five rate rows gives its own colour (des 40, ref 120, ref100 200 and two mixes),
// layered by the masks as the rule says: base row 2 (bodyOther), toward row 4 (faceHair) by the
// face-hair mask, row 1 (faceSkin) by the face-skin mask, row 0 (fiveSense) by the five-sense
// mask, row 3 (silkworm) by the silkworm mask; truncated.
TEST(SkinFace, EveryRateRowTakesItsPlaceInTheLayers) {
    REQUIRE_OPENCL();
    Nets nets;
    nets.face = {constOut("o1", 40), constOut("o2", 120), constOut("o3", 200)};
    SkinRig rig(nets);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    // Weights over (hd, des, ref, ref100) and the colour each row makes.
    const float rows[5][4] = {{0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0.5f, 0.5f, 0}, {0, 0, 0.5f, 0.5f}};
    const float colour[5] = {120, 40, 200, 80, 160};
    float* dst[] = {f.fiveSenseRatios, f.faceSkinRatios, f.bodyOtherRatios, f.silkwormRatios, f.faceHairRatios};
    for (int r = 0; r < 5; ++r) std::memcpy(dst[r], rows[r], sizeof(rows[r]));
    ASSERT_EQ(rig.runTo("faceNetProcOut"), "");
    const VImage& out = f.sutNetIn.img;
    int hair = 0, silkworm = 0, five = 0, skin = 0;
    for (int32_t y = 0; y < int32_t(out.height); ++y) {
        for (int32_t x = 0; x < int32_t(out.width); ++x) {
            const float fv = lumaAt(f.fiveSenseBlendMask.img, x, y), fs = lumaAt(f.faceSkinBlendMask.img, x, y);
            const float fh = lumaAt(f.faceHairBlendMask.img, x, y), sw = lumaAt(f.silkwormBlendMask.img, x, y);
            hair += fh > 0;
            silkworm += sw > 0;
            five += fv > 0;
            skin += fs > 0;
            float v = (fh * colour[4] + (255 - fh) * colour[2]) / 255;
            v = (fs * colour[1] + (255 - fs) * v) / 255;
            v = (fv * colour[0] + (255 - fv) * v) / 255;
            v = (sw * colour[3] + (255 - sw) * v) / 255;
            for (int c = 0; c < 3; ++c) ASSERT_NEAR(byteAt(out, x, y, c), int(v), 1) << x << "," << y;
        }
    }
    EXPECT_GT(hair, 100);
    EXPECT_GT(silkworm, 20);
    EXPECT_GT(five, 100);
    EXPECT_GT(skin, 1000);
}

// Bilinear resampling at pixel centres with clamped edges, truncated: packed RGB of sw x sh
// (row pitch in bytes) to dw x dh, rows packed.
std::vector<uint8_t> resampleRgb(const uint8_t* src, int32_t pitch, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
    auto taps = [](int32_t out, double factor, int32_t size, int32_t* lo, int32_t* hi, double* w1) {
        const double pos = std::max((out + 0.5) * factor - 0.5, 0.0);
        *lo = std::min(static_cast<int32_t>(pos), size - 1);
        *hi = std::min(*lo + 1, size - 1);
        *w1 = pos - *lo;
    };
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3);
    for (int32_t y = 0; y < dh; ++y) {
        int32_t y0, y1;
        double wy;
        taps(y, double(sh) / dh, sh, &y0, &y1, &wy);
        for (int32_t x = 0; x < dw; ++x) {
            int32_t x0, x1;
            double wx;
            taps(x, double(sw) / dw, sw, &x0, &x1, &wx);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int32_t xx, int32_t yy) { return double(src[yy * pitch + 3 * xx + c]); };
                const double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) +
                                 (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
                dst[(static_cast<size_t>(y) * dw + x) * 3 + c] = static_cast<uint8_t>(std::min(v, 255.0));
            }
        }
    }
    return dst;
}

// The structure blend under its mask, with a net that adds 30. A structure net of another size
// than the face net sees the whole face blend, resampled to its input, and its output comes back
// over the whole face: the result is the blend with 30 added through the net's size.
TEST(SkinFace, StructureBlendUnderItsMask) {
    REQUIRE_OPENCL();
    const int32_t small[4] = {220, 130, 420, 330}, large[4] = {120, 40, 520, 440};  // crops of 200 and 400
    const struct {
        int sutSize;
        const int32_t* box;
    } cases[] = {{kNet, kBox}, {128, small}, {512, small}, {128, large}, {512, large}};
    for (const auto& c : cases) {
        SCOPED_TRACE("structure net " + std::to_string(c.sutSize) + ", crop " + std::to_string(c.box[2] - c.box[0]));
        Nets nets;
        nets.sutSize = c.sutSize;
        nets.sut = {zbtest::affineTensor("s0", c.sutSize, c.sutSize, 3, "in", 1.0, 30, "u8")};
        SkinRig rig(nets, c.box);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        for (float& r : f.struFusionRatios) r = 1.0f;
        ASSERT_EQ(rig.runTo(), "");
        const VImage& in = f.sutNetIn.img;
        const VImage& out = f.sutNetOut.img;
        const VImage& m = f.struBlendMask.img;
        ASSERT_EQ(int(in.width), kNet);
        ASSERT_EQ(int(out.width), kNet);
        std::vector<uint8_t> net = resampleRgb(in.data[0], in.stride[0], kNet, kNet, c.sutSize, c.sutSize);
        for (uint8_t& v : net) v = static_cast<uint8_t>(std::min(v + 30, 255));
        const std::vector<uint8_t> back = resampleRgb(net.data(), 3 * c.sutSize, c.sutSize, c.sutSize, kNet, kNet);
        int worst = 0, full = 0, none = 0;
        for (int32_t y = 0; y < kNet; ++y) {
            for (int32_t x = 0; x < kNet; ++x) {
                const int mv = lumaAt(m, x, y);
                full += mv == 255;
                none += mv == 0;
                for (int ch = 0; ch < 3; ++ch) {
                    const int a = back[(static_cast<size_t>(y) * kNet + x) * 3 + ch];
                    const int want = (mv * a + (255 - mv) * byteAt(in, x, y, ch)) / 255;
                    worst = std::max(worst, std::abs(byteAt(out, x, y, ch) - want));
                }
            }
        }
        // Exact at the face net's size; through another, the float resampling may round apart.
        EXPECT_LE(worst, c.sutSize == kNet ? 0 : 1);
        EXPECT_GT(full, 100);
        EXPECT_GT(none, 100);
    }
}

// A face net whose outputs have another size than its input: slot 0 takes the input resampled to
// the outputs' size, the colour fix reads its reference at that size, and the face is blended
// back whole.
TEST(SkinFace, FaceNetOfAnotherOutputSizeBlendsTheWholeFace) {
    REQUIRE_OPENCL();
    for (int side : {384, 128}) {
        SCOPED_TRACE("outputs " + std::to_string(side));
        zbtest::LogCapture logs;
        Nets nets;
        nets.face.clear();
        for (const char* name : {"o1", "o2", "o3"}) nets.face.push_back(zbtest::copyTensor(name, side, side, 3, "in", "u8"));
        nets.sutSize = side;
        nets.sut = {zbtest::copyTensor("s0", side, side, 3, "in", "u8")};
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        for (int32_t i = 0; i < rig.h->cfg.modelConfigNum; ++i) {
            ModelConfig* m = rig.h->cfg.modelConfigs[i];
            if (m->nid == kFaceNid) m->outWidth = m->outHeight = side;
        }
        FaceItem& f = rig.face();
        f.colorFix = 1;  // against the net's input, resampled to the outputs' size
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        const VImage& in = f.faceNetIn.img;
        const VImage& out0 = f.faceNetOuts[0].img;
        ASSERT_EQ(int(out0.width), side);
        const std::vector<uint8_t> want = resampleRgb(in.data[0], in.stride[0], kNet, kNet, side, side);
        int worst = 0;
        for (int32_t y = 0; y < side; ++y) {
            for (int32_t x = 0; x < 3 * side; ++x) {
                worst = std::max(worst, std::abs(out0.data[0][y * out0.stride[0] + x] - want[size_t(y) * 3 * side + x]));
            }
        }
        EXPECT_LE(worst, 1);
        ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0) << logs.all();
        EXPECT_TRUE(logs.contains("skinBlend         face[0] timecost")) << logs.all();
        EXPECT_EQ(f.faceNetRes, 0);
        // The stand-in nets resample by nearest neighbour: the face comes back within a few levels
        // on average, edges moved by up to half a net pixel.
        const int32_t* b = f.faceBoxOut;
        double sum = 0;
        for (int32_t y = b[1]; y < b[3]; ++y) {
            for (int32_t x = b[0]; x < b[2]; ++x) sum += std::abs(lumaAt(rig.dst->img, x, y) - lumaAt(rig.before->img, x, y));
        }
        EXPECT_LE(sum / double((b[2] - b[0]) * (b[3] - b[1])), 2.0);
    }
}

TEST(SkinFace, MasksFollowTheirFlags) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int detail, detailSR, sharpen, hdSkin, gain;
        int count;
    };
    const Case cases[] = {
        {"every optional flag off", 0, 0, 0, 0, 0, 7},
        {"SR detail only", 0, 1, 0, 0, 0, 8},
        {"all on", 1, 1, 1, 1, 1, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinRig rig(Nets{});
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.detailWeight.use = c.detail;
        f.SRDetailWeight.use = c.detailSR;
        f.sharpenWeight.use = c.sharpen;
        f.HDSkinFusionRatios.use = c.hdSkin;
        f.faceSkinGain.use = c.gain;
        f.SRFusionWeight.use = 0;
        ASSERT_EQ(rig.runTo("calcBlendMasksStep"), "");
        const IonImage* masks[] = {&f.fiveSenseBlendMask, &f.faceSkinBlendMask, &f.faceHairBlendMask,
                                   &f.silkwormBlendMask,  &f.hdOutBlendMask,    &f.hdSkinBlendMask,
                                   &f.struBlendMask,      &f.skinBlendMask,     &f.detailMask,
                                   &f.detailSRMask,       &f.SRFusionMask,      &f.sharpenMask,
                                   &f.faceSkinGainMask};
        int n = 0;
        for (const IonImage* m : masks) n += m->ion.ion_hostptr != nullptr;
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(int32_t(f.skinBlendMask.img.width), boxWidth(f.faceBoxOut));
        EXPECT_EQ(f.struBlendMask.img.width, 256u);
    }
}

TEST(SkinFace, RefusedMaskAllocationStopsTheFace) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    ASSERT_NE(hooks.refuseNext, nullptr);
    SkinRig rig(Nets{});
    ASSERT_EQ(rig.h->createStatus, 0);
    ASSERT_EQ(rig.runTo("createImageInFaceItem"), "");
    hooks.refuseNext(1);
    const int code = rig.algo().calcBlendMasksStep(rig.face());
    hooks.refuseNext(0);
    ASSERT_NE(code, 0);
    EXPECT_EQ(rig.face().faceNetRes, code);
    zbtest::LogCapture logs;
    EXPECT_EQ(rig.algo().faceNetForward(rig.face()), code);
    EXPECT_EQ(rig.algo().faceNetProcOut(rig.face()), code);
    EXPECT_FALSE(logs.contains("faceNetForward       face[0] timecost")) << logs.all();
    EXPECT_EQ(rig.face().sutNetIn.ion.ion_hostptr, nullptr);
    // The face is only sharpened: the destination keeps its pixels.
    EXPECT_EQ(rig.algo().beautyNetsProcOut(rig.face()), 0);
    EXPECT_EQ(maxDiffInside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
}

TEST(SkinFace, StructureResultReachesTheFrameUnlessItsStageFailed) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t sutRes, moleRes;
        int minDiff, maxDiff;
    };
    // A brightening structure net: its result lands in the face; after a failure the face blend
    // (here the input) is blended instead.
    const Case cases[] = {
        {"structure result", 0, 0, 40, 255},
        {"structure failed", 5, 0, 0, 3},
        {"mole failed", 0, 5, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.sut = {addOut("s0", 60)};
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        for (float& r : rig.face().struFusionRatios) r = 1.0f;
        ASSERT_EQ(rig.runTo(), "");
        rig.face().sutNetRes = c.sutRes;
        rig.face().moleNetRes = c.moleRes;
        ASSERT_EQ(rig.algo().beautyNetsProcOut(rig.face()), 0);
        const int d = maxDiffInside(rig.dst->img, rig.before->img, rig.face().faceBoxOut);
        EXPECT_GE(d, c.minDiff);
        EXPECT_LE(d, c.maxDiff);
        EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
    }
}

// Per-channel means and standard deviations of an R8G8B8 image, and its mean BT.601 chroma.
struct RgbStats {
    double mean[3] = {0, 0, 0}, sd[3] = {0, 0, 0}, u = 0, v = 0;
};
RgbStats statsOf(const VImage& img) {
    RgbStats st;
    double sq[3] = {0, 0, 0};
    const double n = double(img.width) * img.height;
    for (int32_t y = 0; y < int32_t(img.height); ++y) {
        for (int32_t x = 0; x < int32_t(img.width); ++x) {
            const double r = byteAt(img, x, y, 0), g = byteAt(img, x, y, 1), b = byteAt(img, x, y, 2);
            const double px[3] = {r, g, b};
            for (int c = 0; c < 3; ++c) {
                st.mean[c] += px[c] / n;
                sq[c] += px[c] * px[c] / n;
            }
            st.u += (-0.169 * r - 0.331 * g + 0.5 * b) / n;
            st.v += (0.5 * r - 0.419 * g - 0.081 * b) / n;
        }
    }
    for (int c = 0; c < 3; ++c) st.sd[c] = std::sqrt(std::max(sq[c] - st.mean[c] * st.mean[c], 0.0));
    return st;
}

// The face colour fix moves the structure output toward the face-net input: adain to its
// channel means and spreads, wavelet to its low band (its means), UV to its chroma. The output
// is set before the final blend: the input darkened by 50 (adain, wavelet) or a flat grey (UV).
TEST(SkinFace, ColourFixTakesTheReferencesColours) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t mode;
        bool grey;
        bool spread;  // adain: the spreads follow too
    };
    const Case cases[] = {{1, false, true}, {2, false, false}, {3, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SkinRig rig(Nets{});
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.colorFix = c.mode;
        ASSERT_EQ(rig.runTo(), "");
        const VImage& ref = f.faceNetIn.img;
        VImage& out = f.sutNetOut.img;
        ASSERT_EQ(out.width, ref.width);
        for (int32_t y = 0; y < int32_t(out.height); ++y) {
            for (int32_t x = 0; x < 3 * int32_t(out.width); ++x) {
                const int v = ref.data[0][y * ref.stride[0] + x];
                out.data[0][y * out.stride[0] + x] = uint8_t(c.grey ? 128 : std::max(v - 50, 0));
            }
        }
        const RgbStats before = statsOf(out);
        const RgbStats want = statsOf(ref);
        ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0);
        const RgbStats got = statsOf(out);
        if (c.grey) {
            ASSERT_GT(std::fabs(want.u) + std::fabs(want.v), 8.0);
            EXPECT_NEAR(got.u, want.u, 2.0);
            EXPECT_NEAR(got.v, want.v, 2.0);
            EXPECT_NEAR(got.mean[1], before.mean[1], 12.0);
        } else {
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_NEAR(got.mean[ch], want.mean[ch], 3.0) << ch;
                if (c.spread) {
                    EXPECT_NEAR(got.sd[ch], want.sd[ch], 3.0) << ch;
                }
            }
        }
    }
}

TEST(SkinFace, FaceModelNeedsThreeOutputs) {
    REQUIRE_OPENCL();
    Nets nets;
    nets.face = {copyOut("o1"), copyOut("o2")};
    SkinRig rig(nets);
    ASSERT_EQ(rig.h->createStatus, 0);
    zbtest::LogCapture logs;
    EXPECT_EQ(rig.algo().faceNetInit(rig.face()), 8);
    EXPECT_EQ(rig.face().faceNetRes, 8);
    EXPECT_TRUE(logs.contains("faceNetInit face[0] failed! ret 8")) << logs.all();
}

TEST(SkinFace, PaddedInputReportsItsValidWidth) {
    REQUIRE_OPENCL();
    Nets nets;
    nets.inRPadding = 8;
    SkinRig rig(nets);
    ASSERT_EQ(rig.h->createStatus, 0);
    ASSERT_EQ(rig.runTo("createImageInFaceItem"), "");
    EXPECT_EQ(rig.face().faceNetIn.img.width, 248u);
    EXPECT_EQ(rig.face().faceNetIn.img.stride[0], 768u);
}

TEST(SkinFace, ResizeMethodByClassBoxModeAndSR) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t algoMode, faceType, srNet;
        int32_t box[4];
        int32_t thresh;
        int resize, netIn;
    };
    const Case cases[] = {
        {"min face enlarged", 0, 0, -1, {256, 160, 384, 288}, 0, 1, 0},
        {"min face with SR net", 0, 0, 12, {256, 160, 384, 288}, 0, 0, 0},
        {"mid face enlarged", 0, 1, -1, {256, 160, 384, 288}, 0, 0, 0},
        {"min face as large as the crop", 7, 0, -1, {192, 102, 448, 358}, 0, 0, 0},
        {"retouch small", -1, 2, -1, {256, 160, 384, 288}, 128 * 128, 1, 0},
        {"retouch above the threshold", -1, 2, -1, {256, 160, 384, 288}, 128 * 128 - 1, 0, 0},
        {"HD mode", 2, 0, -1, {256, 160, 384, 288}, 0, 0, 0},
        {"more than twice the crop", 0, 0, -1, {0, 0, 528, 256}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkinRig rig(Nets{}, c.box);
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.algoMode = c.algoMode;
        rig.h->cfg.baseConfig.smallFaceAreaThresh = c.thresh;
        rig.face().faceType = c.faceType;
        rig.face().SRNetId = c.srNet;
        ASSERT_EQ(rig.algo().createImageInFaceItem(rig.face()), 0);
        EXPECT_EQ(rig.face().resizeMethod, c.resize);
        EXPECT_EQ(rig.face().netInResizeMethod, c.netIn);
        rig.face().SRNetId = INVALID_NID;
    }
}

TEST(SkinFace, MoleStepsWithoutAMoleNetKeepTheFace) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t removal, moleSwitch;
    };
    const Case cases[] = {{-1, 0}, {-1, 1}, {0, 0}, {1, 0}, {2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.removal) + " " + std::to_string(c.moleSwitch));
        SkinRig rig(Nets{});
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.face().moleRemoval = c.removal;
        rig.h->cfg.extraParam.moleSwitch = c.moleSwitch;
        ASSERT_EQ(rig.runTo("sutNetProcOut"), "");
        const VImage& out = rig.face().sutNetOut.img;
        std::vector<uint8_t> before(out.data[0], out.data[0] + out.stride[0] * out.height);
        EXPECT_EQ(rig.algo().moleBlend(rig.face()), 0);
        EXPECT_EQ(std::memcmp(before.data(), out.data[0], before.size()), 0);
    }
}

// One mole on the detector's input, painted into the mask at the face-net output's size.
zbtest::MoleNet oneMole() {
    zbtest::MoleNet net;
    net.fillProto(1);
    net.add(0, 3 * 16 * 5 + 7, 100, 200, 20, 24, 24, 8, 8);
    return net;
}

// Dense tensor rows against share-buffer rows rounded up to 64 pixels (200 against 256, 100
// against 128): the net is refused at its init with 8, nothing of it runs, and the face keeps
// what that leaves.
TEST(SkinFace, NetsWithRowsOffTheRowPitchAreRefusedAtInit) {
    REQUIRE_OPENCL();
    enum Net { kFace, kSut, kMole };
    struct Case {
        const char* name;
        Net net;
        const char* stop;
        const char* log;
    };
    const Case cases[] = {
        {"face net", kFace, "faceNetInit=8", "nid 10 tensor 0 row 600 bytes, image row 768 bytes"},
        {"structure net", kSut, "sutNetInit=8", "nid 11 tensor 0 row 600 bytes, image row 768 bytes"},
        {"mole net", kMole, "moleNetInit=8", "nid 12 tensor 0 row 300 bytes, image row 384 bytes"},
    };
    const zbtest::MoleNet mole = oneMole();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = [](const std::string& name, int size) { return zbtest::copyTensor(name, size, size, 3, "in", "u8"); };
        Nets nets;
        if (c.net == kFace) {
            nets.faceSize = 200;
            nets.face = {out("o1", 200), out("o2", 200), out("o3", 200)};
        } else if (c.net == kSut) {
            nets.sutSize = 200;
            nets.sut = {out("s0", 200)};
        } else {
            nets.mole = &mole;
            nets.moleSize = 100;
        }
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.moleRemoval = -1;
        zbtest::LogCapture logs;
        EXPECT_EQ(rig.runTo(), c.stop) << logs.all();
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        const StageCode& res = c.net == kFace ? f.faceNetRes : (c.net == kSut ? f.sutNetRes : f.moleNetRes);
        EXPECT_EQ(res, 8);
        // The rest of the chain as the graph runs it, whatever each step returns.
        bool after = false;
        for (const NamedStep& s : kChain) {
            if (after) (rig.algo().*s.step)(f);
            after = after || std::string(c.stop).rfind(s.name, 0) == 0;
        }
        rig.algo().beautyNetsProcOut(f);
        if (c.net != kMole) {
            EXPECT_EQ(kel::zdnnCounters(rig.dir.path() + (c.net == kFace ? "/face.json" : "/sut.json")).run, 0);
        } else {
            EXPECT_EQ(f.sutNetRes, 8);
        }
        if (c.net == kFace) {
            EXPECT_TRUE(rig.dst->bytes == rig.before->bytes);
        }
    }
}

TEST(SkinFace, MoleFixMovesOnlyTheMoleToTheDespotImage) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t slider;
        const char* log;
        float ratio;
    };
    const Case cases[] = {{0, "slider=0.0, moleRatio=1.000", 1.0f},
                          {50, "slider=50.0, moleRatio=0.900", 0.9f},
                          {100, "slider=100.0, moleRatio=0.600", 0.6f},
                          {140, "slider=100.0, moleRatio=0.600", 0.6f}};
    const zbtest::MoleNet mole = oneMole();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slider);
        Nets nets;
        nets.face = {constOut("o1", 40), copyOut("o2"), copyOut("o3")};
        nets.mole = &mole;
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        setRates(rig.face(), 1, 0, 0, 0);
        rig.face().moleRemoval = -1;
        rig.h->cfg.extraParam.moleSwitch = 0;
        rig.h->cfg.extraParam.sliderVal = c.slider;
        zbtest::LogCapture logs;
        ASSERT_EQ(rig.runTo("sutNetForward"), "") << logs.all();
        FaceItem& f = rig.face();
        const VImage& out = f.sutNetOut.img;
        std::vector<uint8_t> before(out.data[0], out.data[0] + out.stride[0] * out.height);
        ASSERT_EQ(rig.algo().sutNetProcOut(f), 0) << logs.all();
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        ASSERT_EQ(rig.algo().moleBlend(f), 0);
        const VImage& m = f.moleBlendMask.img;
        int moved = 0;
        for (int32_t y = 0; y < int32_t(m.height); ++y) {
            for (int32_t x = 0; x < int32_t(m.width); ++x) {
                const int mv = lumaAt(m, x, y);
                const int was = before[y * out.stride[0] + 3 * x], now = byteAt(out, x, y, 0);
                if (mv == 0) {
                    ASSERT_EQ(now, was) << x << "," << y;
                } else if (mv == 255) {
                    ++moved;
                    ASSERT_NEAR(now, was * (1.0f - c.ratio) + 40 * c.ratio, 1.5) << x << "," << y;
                }
            }
        }
        EXPECT_GT(moved, 4);
    }
}

TEST(SkinFace, MoleSettingPicksFixOrKeep) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t removal, moleSwitch;
        bool fix, keep;
    };
    const Case cases[] = {
        {"unset, switch 0", -1, 0, true, false},
        {"unset, switch 1", -1, 1, false, true},
        {"keep", 0, 0, false, true},
        {"remove", 1, 1, true, false},
        {"other", 2, 0, false, false},
    };
    const zbtest::MoleNet mole = oneMole();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        // The structure net brightens: moleBlend puts the unretouched face back under the mole.
        nets.face = {constOut("o1", 200), copyOut("o2"), copyOut("o3")};
        nets.sut = {addOut("s0", 50)};
        nets.mole = &mole;
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        for (float& r : f.struFusionRatios) r = 1.0f;
        setRates(f, 1, 0, 0, 0);
        f.moleRemoval = c.removal;
        rig.h->cfg.extraParam.moleSwitch = c.moleSwitch;
        rig.h->cfg.extraParam.sliderVal = 100;
        zbtest::LogCapture logs;
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        EXPECT_EQ(logs.contains("mole fix: slider"), c.fix) << logs.all();
        const VImage& m = f.moleBlendMask.img;
        // Under the mole, where the structure net's result is whole and not clipped.
        int n = 0, restored = 0, fixed = 0, plain = 0;
        for (int32_t y = 0; y < int32_t(m.height); ++y) {
            for (int32_t x = 0; x < int32_t(m.width); ++x) {
                const int in = byteAt(f.faceNetOuts[0].img, x, y, 0), now = byteAt(f.sutNetOut.img, x, y, 0);
                if (lumaAt(m, x, y) != 255 || lumaAt(f.struBlendMask.img, x, y) != 255 || in > 200) continue;
                ++n;
                restored += std::abs(now - in) <= 1;
                fixed += std::abs(now - ((in + 50) * 0.4f + 200 * 0.6f)) <= 1.5f;
                plain += std::abs(now - (in + 50)) <= 1;
            }
        }
        ASSERT_GT(n, 4);
        EXPECT_EQ(restored * 2 > n, c.keep) << restored << " of " << n;
        EXPECT_EQ(fixed * 2 > n, c.fix) << fixed << " of " << n;
        EXPECT_EQ(plain * 2 > n, !c.fix && !c.keep) << plain << " of " << n;
    }
}

TEST(SkinFace, FailedMoleInitStopsTheStructureStage) {
    REQUIRE_OPENCL();
    const zbtest::MoleNet mole = oneMole();
    Nets nets;
    nets.mole = &mole;
    SkinRig rig(nets);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    f.moleRemoval = -1;
    ASSERT_EQ(rig.runTo("faceNetProcOut"), "");
    f.moleNetRes = 18;  // as a refused init leaves it
    EXPECT_EQ(rig.algo().moleNetProcIn(f), 0);
    EXPECT_EQ(rig.algo().moleNetForward(f), 18);
    EXPECT_EQ(rig.algo().sutNetForward(f), 18);
    EXPECT_EQ(f.sutNetRes, 18);
    EXPECT_EQ(rig.algo().sutNetProcOut(f), 18);
    EXPECT_EQ(rig.algo().moleBlend(f), 0);
}

TEST(SkinFace, RotatedFaceComesBackUpright) {
    REQUIRE_OPENCL();
    // The des output: the left half of the net image white, the right half black.
    std::vector<uint8_t> bytes(kNet * kNet * 3, 0);
    for (int y = 0; y < kNet; ++y) {
        for (int x = 0; x < kNet / 2; ++x) std::memset(&bytes[(y * kNet + x) * 3], 255, 3);
    }
    struct Case {
        int32_t rotation;
        int side;  // of the face box: 0 left, 1 right, 2 top, 3 bottom
    };
    const Case cases[] = {{0, 0}, {90, 3}, {180, 1}, {270, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        zbtest::TempDir files;
        zbtest::writeBytes(files.path(), "left.bin", bytes);
        Nets nets;
        nets.face = {zbtest::fileTensor("o1", kNet, kNet, 3, files.file("left.bin"), "u8"), copyOut("o2"),
                     copyOut("o3")};
        SkinRig rig(nets, kBox, c.rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.face().skinFusionRatios.use = 1;
        for (float& w : rig.face().skinFusionRatios.weights) w = 1.0f;
        ASSERT_EQ(rig.runTo(), "");
        ASSERT_EQ(rig.algo().beautyNetsProcOut(rig.face()), 0);
        double sum[4] = {0, 0, 0, 0};
        int n[4] = {0, 0, 0, 0};
        for (int32_t y = kBox[1]; y < kBox[3]; ++y) {
            for (int32_t x = kBox[0]; x < kBox[2]; ++x) {
                if (!rig.fx.insideEllipse(float(x), float(y), 0.8f)) continue;
                const double v = lumaAt(rig.dst->img, x, y);
                const int hs = x < 320 ? 0 : 1, vs = y < 230 ? 2 : 3;
                sum[hs] += v, ++n[hs];
                sum[vs] += v, ++n[vs];
            }
        }
        const int opposite[4] = {1, 0, 3, 2};
        const double bright = sum[c.side] / n[c.side], dark = sum[opposite[c.side]] / n[opposite[c.side]];
        EXPECT_GT(bright, dark + 60.0) << bright << " " << dark;
    }
}

// A failed HD stage, or failed HD masks of a face net's mask step (which stops before the
// structure and skin masks), leave the face as the frame steps made it.
TEST(SkinFace, FailedHDStageOrMasksKeepTheFramePixels) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool hd, faceNet;
        const char* masks;  // the step that builds the face's masks
    };
    const Case cases[] = {
        {"HD and face net", true, true, "calcPreBlendMasks"},
        {"HD only", true, false, "calcPreBlendMasks"},
        {"face net, failed HD masks", false, true, "calcBlendMasksStep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.hd = c.hd;
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        if (!c.faceNet) f.faceNetId = f.sutNetId = INVALID_NID;
        f.HDSkinFusionRatios.use = 1;
        for (float& w : f.HDSkinFusionRatios.weights) w = 1.0f;
        ASSERT_EQ(rig.runTo(c.masks), "");
        f.faceHDNetRes = 7;  // as a failed HD mask leaves it
        if (!c.hd) {
            // The masks after the HD ones stay allocated and unwritten.
            for (IonImage* m : {&f.struBlendMask, &f.skinBlendMask}) {
                std::memset(m->img.data[0], 0, size_t(m->img.stride[0]) * m->img.height);
            }
        }
        zbtest::LogCapture logs;
        // Every later step runs, as in the graph, whatever the earlier ones returned.
        bool after = false;
        for (const NamedStep& s : kChain) {
            if (after) (rig.algo().*s.step)(f);
            after = after || std::string(s.name) == c.masks;
        }
        if (c.faceNet) {
            EXPECT_EQ(f.faceNetRes, 7);
            EXPECT_TRUE(logs.contains("pre-processing failed, faceItem.faceHDNetRes 7")) << logs.all();
        }
        EXPECT_EQ(rig.algo().beautyNetsProcOut(f), 0);
        EXPECT_TRUE(rig.dst->bytes == rig.before->bytes);
    }
}

// The skin graph's HD output into the face-net input, for a face with both nets: the HD input
// itself when the HD run failed, else the fused HD output (out0 = in + 40 over out1 = in by the
// HD output mask), put over the HD input by the HD skin mask when that fusion is on.
TEST(SkinFace, HDOutputReachesTheFaceNetInput) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool runFails, skinFusion;
    };
    const Case cases[] = {{"failed HD run", true, false}, {"HD output", false, false}, {"HD skin fusion", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.hd = true;
        nets.hdOuts = {addOut("h0", 40), copyOut("h1")};
        SkinRig rig(nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.HDSkinFusionRatios.use = c.skinFusion ? 1 : 0;
        // Off the middle, so that exchanged blend inputs show.
        for (float& w : f.HDSkinFusionRatios.weights) w = 0.8f;
        for (float& w : f.hdFusionRatios) w = 0.6f;
        const std::string hdModel = rig.dir.path() + "/hd.json";
        if (c.runFails) kel::zdnnInjectFailure(hdModel, kel::kZDNNFailRun, -3);
        const std::string ran = rig.runTo("faceHDNetProcOut");
        kel::zdnnInjectFailure(hdModel, kel::kZDNNFailRun, 0);
        ASSERT_EQ(ran, "");
        EXPECT_EQ(f.faceHDNetFallback, c.runFails ? 1 : 0);
        const VImage& in = f.faceHDNetIn.img;
        const VImage& got = f.faceNetIn.img;
        int mixed = 0;
        for (int32_t y = 0; y < int32_t(in.height); ++y) {
            for (int32_t x = 0; x < int32_t(in.width); ++x) {
                const uint32_t mo = lumaAt(f.hdOutBlendMask.img, x, y);
                const uint32_t ms = c.skinFusion ? lumaAt(f.hdSkinBlendMask.img, x, y) : 255;
                mixed += mo > 0 && mo < 255 && ms > 0 && ms < 255;
                for (int ch = 0; ch < 3; ++ch) {
                    const uint32_t v = byteAt(in, x, y, ch);
                    uint32_t want = v;
                    if (!c.runFails) {
                        const uint32_t out0 = std::min(v + 40, 255u);
                        const uint32_t fused = (mo * out0 + (255 - mo) * v) / 255;
                        want = (ms * fused + (255 - ms) * v) / 255;
                    }
                    ASSERT_NEAR(byteAt(got, x, y, ch), int(want), 1) << x << "," << y;
                }
            }
        }
        if (c.skinFusion) {
            EXPECT_GT(mixed, 1000);
        }
    }
}

// A release step that can follow queued work (here a final blend stopped by a missing kernel)
// waits for the queue before the share buffers go.
TEST(SkinFace, ReleaseWaitsForTheQueue) {
    REQUIRE_OPENCL();
    SkinRig rig(Nets{});
    ASSERT_EQ(rig.h->createStatus, 0);
    ASSERT_EQ(rig.runTo(), "");
    {
        zbtest::KernelOut out("skinBlend");
        EXPECT_NE(rig.algo().beautyNetsProcOut(rig.face()), 0);
    }
    zbtest::QueueSpy spy(true);
    EXPECT_EQ(rig.algo().destroyImageInFaceItem(rig.face()), 0);
    EXPECT_EQ(spy.unsafeReleases(), 0);
    EXPECT_FALSE(rig.face().sutNetOut.ion.ion_hostptr);
}

// The detail pass samples the low-pass luma at its own size (the face net's input, 256 x 256),
// not at the structure output's (a structure net of 128 x 128 outputs).
TEST(SkinFace, DetailSamplesTheNetLumaAtItsOwnSize) {
    REQUIRE_OPENCL();
    Nets nets;
    nets.sut = {zbtest::copyTensor("s0", 128, 128, 3, "in", "u8")};
    nets.sutOutSize = 128;
    SkinRig rig(nets);
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    f.detailWeight.use = 1;
    for (float& w : f.detailWeight.weights) w = 1.0f;
    zbtest::LogCapture logs;
    ASSERT_EQ(rig.runTo(), "") << logs.all();
    zbtest::KernelArgSpy spy("addDetail");
    ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0) << logs.all();
    const float dw = float(boxWidth(f.faceBoxOut)), dh = float(boxHeight(f.faceBoxOut));
    ASSERT_EQ(dw, float(boxWidth(f.faceBox)));
    EXPECT_FLOAT_EQ(spy.floatArg(5), 256.0f / dw);
    EXPECT_FLOAT_EQ(spy.floatArg(6), 256.0f / dh);
}

TEST(SkinFace, LargerDestinationTakesTheResizedCrop) {
    REQUIRE_OPENCL();
    SkinRig rig(Nets{}, kBox, 0, 960, 720);
    ASSERT_EQ(rig.h->createStatus, 0);
    rig.face().detailWeight.use = 1;
    for (float& w : rig.face().detailWeight.weights) w = 1.0f;
    ASSERT_EQ(rig.runTo(), "");
    zbtest::LogCapture logs;
    ASSERT_EQ(rig.algo().beautyNetsProcOut(rig.face()), 0) << logs.all();
    const int32_t* box = rig.face().faceBoxOut;
    EXPECT_EQ(boxWidth(box), 384);
    // The destination started as the resized source: the face lands on it within rounding.
    double sum = 0;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) sum += std::abs(lumaAt(rig.dst->img, x, y) - lumaAt(rig.before->img, x, y));
    }
    EXPECT_LE(sum / (double(boxWidth(box)) * boxHeight(box)), 1.5);
    EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, box), 0);
}

TEST(SkinFace, NetInputMatchesTheCpu) {
    REQUIRE_OPENCL();
    for (uint32_t format : {kVIFormatNV12, kVIFormatNV21}) {
        SCOPED_TRACE(format);
        SkinRig rig(Nets{});
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.fx.frame->img.format = format;
        BiltaAlgoTestAccess::srcImage(rig.algo()).format = format;
        ASSERT_EQ(rig.runTo("faceNetProcInStep"), "");
        // The crop resized and turned to RGB on the CPU.
        VImage crop{};
        cropImageView(rig.fx.frame->img, crop, kBox);
        std::unique_ptr<zbtest::TestImage> resized = zbtest::makeTestImage(kNet, kNet, format);
        std::unique_ptr<zbtest::TestImage> rgb = zbtest::makeTestImage(kNet, kNet, kVIFormatR8G8B8);
        resizeBilinear(crop, resized->img);
        yuv2rgb(resized->img, rgb->img);
        const VImage& in = rig.face().faceNetIn.img;
        double sum = 0;
        for (int32_t y = 0; y < kNet; ++y) {
            for (int32_t x = 0; x < kNet; ++x) {
                for (int c = 0; c < 3; ++c) sum += std::abs(byteAt(in, x, y, c) - byteAt(rgb->img, x, y, c));
            }
        }
        EXPECT_LE(sum / (3.0 * kNet * kNet), 2.0);
        EXPECT_NEAR(byteAt(in, 128, 128, 0), byteAt(rgb->img, 128, 128, 0), 8);
        EXPECT_NEAR(byteAt(in, 128, 128, 2), byteAt(rgb->img, 128, 128, 2), 8);
    }
}

TEST(SkinFace, FaceAtTheLeftEdgeIsNotFeatheredThere) {
    REQUIRE_OPENCL();
    // A structure net that adds 40 everywhere the skin mask is full.
    Nets nets;
    nets.sut = {addOut("s0", 40)};
    const int32_t box[4] = {0, 102, 256, 358};
    SkinRig rig(nets, box, 0, 640, 480, {60.0f, 230.0f, 90.0f, 120.0f});
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    for (float& r : f.struFusionRatios) r = 1.0f;
    f.skinFusionRatios.use = 1;
    for (float& w : f.skinFusionRatios.weights) w = 1.0f;
    ASSERT_EQ(rig.runTo(), "");
    ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0);
    ASSERT_EQ(f.faceBoxOut[0], 0);
    const VImage& m = f.skinBlendMask.img;
    const VImage& sm = f.struBlendMask.img;
    const int32_t y = boxHeight(f.faceBoxOut) / 2;
    // Column 0 and the far right column of the face's row, where both masks are full.
    ASSERT_EQ(lumaAt(m, 0, y), 255);
    ASSERT_EQ(lumaAt(sm, 0, y), 255);
    const int32_t fy = f.faceBoxOut[1] + y;
    EXPECT_NEAR(lumaAt(rig.dst->img, 0, fy) - lumaAt(rig.before->img, 0, fy), 40, 6);
    const int32_t right = f.faceBoxOut[2] - 1;
    EXPECT_LE(std::abs(lumaAt(rig.dst->img, right, fy) - lumaAt(rig.before->img, right, fy)), 2);
}

TEST(SkinFace, BoxOutsideTheDestinationIsRefused) {
    REQUIRE_OPENCL();
    SkinRig rig(Nets{});
    ASSERT_EQ(rig.h->createStatus, 0);
    ASSERT_EQ(rig.runTo(), "");
    const int32_t boxes[][4] = {{0, 0, 0, 0}, {500, 100, 700, 300}, {193, 102, 448, 358}};
    for (const auto& b : boxes) {
        std::memcpy(rig.face().faceBoxOut, b, sizeof(b));
        EXPECT_EQ(rig.algo().skinBlend(rig.face()), 3);
        EXPECT_EQ(rig.algo().skinBlendHDOnly(rig.face()), 3);
    }
    EXPECT_EQ(std::memcmp(rig.dst->bytes.data(), rig.before->bytes.data(), rig.dst->bytes.size()), 0);
}

}  // namespace
