// The portrait through the entry with a skin-colour handle of each engine: the skin moves toward the
// handle's targets, the frame away from the skin stays, a disabled handle changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "portrait_fixture.h"
#include "portrait_run.h"
#include "skin_color_lab/skincolorlab.h"
#include "torv.h"
#include "torvlab.h"

namespace {

constexpr int32_t kW = 4 * zbtest::PortraitFixture::kSize, kH = kW;

constexpr int32_t kRampFrames = 32;

struct Hsv {
    double h, s, v;
};

// Full-range BT.601 NV21 pixel to HSV (hue / 360 with the +0.5 offset, wrapped).
Hsv hsvAt(const std::vector<uint8_t>& f, int32_t x, int32_t y) {
    const double Y = f[y * kW + x];
    const size_t c = static_cast<size_t>(kW) * kH + static_cast<size_t>(y / 2) * kW + (x / 2) * 2;
    const double V = f[c] - 128.0, U = f[c + 1] - 128.0;
    const double r = std::min(std::max(Y + 1.402 * V, 0.0), 255.0) / 255.0;
    const double g = std::min(std::max(Y - 0.344136 * U - 0.714136 * V, 0.0), 255.0) / 255.0;
    const double b = std::min(std::max(Y + 1.772 * U, 0.0), 255.0) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    double h = 0;
    if (d > 0) h = mx == r ? std::fmod((g - b) / d + 6.0, 6.0) : mx == g ? (b - r) / d + 2.0 : (r - g) / d + 4.0;
    h = std::fmod(h / 6.0 + 0.5, 1.0);
    return {h, mx > 0 ? d / mx : 0.0, mx};
}

using sst::SoftenRun;

// Pixels of the frame at least r pixels from every skin pixel of the fixture's mask.
std::vector<uint8_t> farFromSkin(const zbtest::PortraitFixture& fx, int32_t r) {
    const std::vector<uint8_t> skin = fx.segInput(kW, kH);
    std::vector<uint8_t> far(static_cast<size_t>(kW) * kH, 1);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            if (skin[y * kW + x] == 0) continue;
            for (int32_t yy = std::max(0, y - r); yy <= std::min(kH - 1, y + r); ++yy) {
                std::fill(far.begin() + yy * kW + std::max(0, x - r), far.begin() + yy * kW + std::min(kW - 1, x + r) + 1,
                          0);
            }
        }
    }
    return far;
}

// Largest plane difference over the pixels of far (Y per pixel, V and U per 2 x 2 block).
int maxDiffOutside(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& far) {
    int m = 0;
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            if (!far[y * kW + x]) continue;
            m = std::max(m, std::abs(a[y * kW + x] - b[y * kW + x]));
            const size_t c = static_cast<size_t>(kW) * kH + static_cast<size_t>(y / 2) * kW + (x / 2) * 2;
            m = std::max({m, std::abs(a[c] - b[c]), std::abs(a[c + 1] - b[c + 1])});
        }
    }
    return m;
}

// Mean CIE Lab (sRGB primaries, D65) over the cheeks.
struct Lab {
    double L, a, b;
};
Lab cheekLab(const zbtest::PortraitFixture& fx, const std::vector<uint8_t>& f) {
    auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto fl = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    Lab m{0, 0, 0};
    int64_t n = 0;
    for (const auto& r : fx.regions.cheeks) {
        for (int32_t i : zbtest::PortraitFixture::regionPixels(r, kW, kH)) {
            const int32_t x = i % kW, y = i / kW;
            const double Y = f[i];
            const size_t c = static_cast<size_t>(kW) * kH + static_cast<size_t>(y / 2) * kW + (x / 2) * 2;
            const double V = f[c] - 128.0, U = f[c + 1] - 128.0;
            const double R = lin(std::min(std::max(Y + 1.402 * V, 0.0), 255.0) / 255.0);
            const double G = lin(std::min(std::max(Y - 0.344136 * U - 0.714136 * V, 0.0), 255.0) / 255.0);
            const double B = lin(std::min(std::max(Y + 1.772 * U, 0.0), 255.0) / 255.0);
            const double X = fl((0.4124 * R + 0.3576 * G + 0.1805 * B) / 0.95047);
            const double Yl = fl(0.2126 * R + 0.7152 * G + 0.0722 * B);
            const double Z = fl((0.0193 * R + 0.1192 * G + 0.9505 * B) / 1.08883);
            m.L += 116.0 * Yl - 16.0;
            m.a += 500.0 * (X - Yl);
            m.b += 200.0 * (Yl - Z);
            ++n;
        }
    }
    return {m.L / n, m.a / n, m.b / n};
}

// Mean HSV over the cheeks.
Hsv cheekMean(const zbtest::PortraitFixture& fx, const std::vector<uint8_t>& f) {
    Hsv m{0, 0, 0};
    int64_t n = 0;
    for (const auto& r : fx.regions.cheeks) {
        for (int32_t i : zbtest::PortraitFixture::regionPixels(r, kW, kH)) {
            const Hsv p = hsvAt(f, i % kW, i / kW);
            m.h += p.h;
            m.s += p.s;
            m.v += p.v;
            ++n;
        }
    }
    return {m.h / n, m.s / n, m.v / n};
}

struct TorvHandle {
    TORV_Handle* h = nullptr;
    TORV_Param p{};
    TORV_OutputParam out{};
    explicit TorvHandle(int32_t enable) {
        EXPECT_EQ(TORV_Create(&h, 1), 0);
        EXPECT_EQ(TORV_GetDefaultParam(h, &p), 0);
        p.i32Enable = 1;
        EXPECT_EQ(TORV_SetPreviewParam(h, &p), 0);
        const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
        auto o = fx.outlines(4);
        // Preview strengths ramp in over the first frames.
        for (int32_t i = 0; i < kRampFrames; ++i) EXPECT_EQ(TORV_Preprocess(h, &fx.nv21x4.img, &o->rec, nullptr), 0);
        EXPECT_EQ(TORV_GetOutputParam(h, &out), 0);
        if (enable == 0) {
            p.i32Enable = 0;
            EXPECT_EQ(TORV_SetPreviewParam(h, &p), 0);
        }
    }
    ~TorvHandle() { TORV_Release(h); }
};

// A Lab handle whose mode sends the colour blocks to the HSV step.
struct LabMode {
    TORVLAB_Handle* h = nullptr;
    explicit LabMode(int32_t mode) {
        EXPECT_EQ(TORVLAB_Create(&h, 1), 0);
        TORVLAB_Param p{};
        EXPECT_EQ(TORVLAB_GetDefaultParam(h, &p), 0);
        p.i32Mode = mode;
        p.i32Enable = 0;
        EXPECT_EQ(TORVLAB_SetPreviewParam(h, &p), 0);
    }
    ~LabMode() { TORVLAB_Release(h); }
};

// The portrait through the entry with a handle made enabled and disabled: attach puts it into the
// parameters, check measures the enabled run; the disabled run equals base and the enabled one stays
// within 1 of it away from the skin.
template <typename Handle, typename Attach, typename Check>
void enabledAndDisabled(const zbtest::PortraitFixture& fx, const std::vector<uint8_t>& base, Attach attach,
                        Check check) {
    const std::vector<uint8_t> far = farFromSkin(fx, 64);
    for (int32_t enable : {1, 0}) {
        SCOPED_TRACE(enable != 0 ? "enabled" : "disabled");
        Handle hd(enable);
        SoftenRun run(fx, 100);
        run.param.bEnableSkinColor = 1;
        attach(hd, &run.param);
        const std::vector<uint8_t> out = run.process(fx.nv21x4.bytes);
        if (enable == 0) {
            EXPECT_TRUE(out == base);
            continue;
        }
        const int outside = maxDiffOutside(out, base, far);
        std::printf("largest plane change away from the skin: %d\n", outside);
        EXPECT_LE(outside, 1);
        check(hd, out);
    }
}

TEST(SkinHooks, HsvHandleMovesTheSkinTowardItsTargets) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    LabMode lab(0);
    SoftenRun none(fx, 100);
    none.param.bEnableSkinColor = 1;
    none.param.hSkinColorLab = lab.h;
    const std::vector<uint8_t> base = none.process(fx.nv21x4.bytes);
    auto attach = [&lab](TorvHandle& t, SkinSoftenParam* p) {
        p->hSkinColorLab = lab.h;
        p->hSkinColor = t.h;
    };
    enabledAndDisabled<TorvHandle>(fx, base, attach, [&](const TorvHandle& t, const std::vector<uint8_t>& out) {
        const Hsv b = cheekMean(fx, base), o = cheekMean(fx, out);
        // Each component moves the way the engine's analysed skin colour has to go to reach the target.
        const double tgt[3] = {t.p.f32TargetH, t.p.f32TargetS, t.p.f32TargetV};
        const double ana[3] = {t.out.f32SkinH, t.out.f32SkinS, t.out.f32SkinV};
        const double bv[3] = {b.h, b.s, b.v}, ov[3] = {o.h, o.s, o.v};
        std::printf("HSV cheek mean: before %.4f %.4f %.4f after %.4f %.4f %.4f target %.3f %.3f %.3f analysed %.3f %.3f %.3f\n",
                    b.h, b.s, b.v, o.h, o.s, o.v, tgt[0], tgt[1], tgt[2], ana[0], ana[1], ana[2]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_GT((ov[k] - bv[k]) * (tgt[k] - ana[k]), 0.0) << "component " << k;
        }
        EXPECT_GT(std::fabs(ov[0] - bv[0]) + std::fabs(ov[1] - bv[1]), 0.01);
    });
}

// A preview Lab handle analysed on the portrait, with the records its owner fills: one instance, the
// template outline, a flat L template, and the skin mask as apply mask A.
struct LabHandle {
    TORVLAB_Handle* h = nullptr;
    TORVLAB_InsSeg seg{1};
    FaceOutlines templOutline{};
    VImage templ{};
    std::vector<uint8_t> skin;
    VMask maskA{};
    TORVLAB_OutputParam out{};
    explicit LabHandle(int32_t enable) {
        const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
        EXPECT_EQ(TORVLAB_Create(&h, 1), 0);
        TORVLAB_Param p{};
        EXPECT_EQ(TORVLAB_GetDefaultParam(h, &p), 0);
        EXPECT_EQ(TORVLAB_SetPreviewParam(h, &p), 0);
        auto o = fx.outlines(4);
        for (int32_t i = 0; i < kRampFrames; ++i) {
            EXPECT_EQ(TORVLAB_Preprocess(h, &fx.nv21x4.img, &o->rec, nullptr, nullptr), 0);
        }
        EXPECT_EQ(TORVLAB_GetOutputParam(h, &out), 0);
        EXPECT_EQ(_LoadTemplOutlineLab(&templOutline), 0);
        EXPECT_EQ(VImgCreate(nullptr, &templ, 400, 560, kVIFormatB8G8R8), 0);
        for (uint32_t y = 0; y < templ.height; ++y) {
            for (uint32_t x = 0; x < templ.width; ++x) {
                uint8_t* p = templ.data[0] + y * templ.stride[0] + 3 * x;
                p[0] = 1, p[1] = 150, p[2] = 200;
            }
        }
        skin = fx.segInput(kW / 2, kH / 2);
        maskA = {skin.data(), kW / 2, kW / 2, kH / 2};
        h->pInsSeg = &seg;
        h->i32InsSegNum = 1;
        h->pTemplOutline = &templOutline;
        h->pLTempl = &templ;
        h->pApplyMaskA = &maskA;
        if (h->pParam != nullptr) h->pParam->i32Enable = enable;
    }
    ~LabHandle() {
        h->pInsSeg = nullptr;
        h->pTemplOutline = nullptr;
        h->pLTempl = nullptr;
        h->pApplyMaskA = nullptr;
        TORVLAB_Release(h);
        VImgFree(nullptr, &templ);
        VMemFree(nullptr, templOutline.points);
    }
};

TEST(SkinHooks, LabHandleMovesTheSkinTowardItsTargets) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    SoftenRun none(fx, 100);
    const std::vector<uint8_t> base = none.process(fx.nv21x4.bytes);
    auto attach = [](LabHandle& l, SkinSoftenParam* p) { p->hSkinColorLab = l.h; };
    enabledAndDisabled<LabHandle>(fx, base, attach, [&](const LabHandle& l, const std::vector<uint8_t>& out) {
        // The (a*, b*) move runs along the engine's shift toward its targets (measured in sRGB Lab).
        const Lab b = cheekLab(fx, base), o = cheekLab(fx, out);
        std::printf("Lab cheek mean: before %.2f %.2f %.2f after %.2f %.2f %.2f; shift a %.2f b %.2f\n", b.L, b.a, b.b,
                    o.L, o.a, o.b, l.out.f32ShiftA, l.out.f32ShiftB);
        const double sa = l.out.f32ShiftA, sb = l.out.f32ShiftB, ns = std::hypot(sa, sb);
        ASSERT_GT(ns, 1.0);
        EXPECT_GT(((o.a - b.a) * sa + (o.b - b.b) * sb) / ns, 0.25 * ns);
    });
}

}  // namespace
