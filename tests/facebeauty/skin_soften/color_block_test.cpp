// Colour blocks: the flare table, the Lab transfer tables and conversions against double-precision
// evaluations, the blend of small chroma changes, the flare through hand-filled engine handles, and
// the skin-colour hooks with their Lab tuning.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "skin_soften/vsoften_colorblk.h"
#include "skin_soften/vsoften_flare_table.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"

namespace {

using sst::Mask;

// The table holds one row per value and one column per level, so the value comes first here, while
// the sample lists below name the level first.
float T(int v, int l) { return tabCorr()[v * kFlareLevels + l]; }

TEST(FlareTable, StatedSamplesEndPointsAndZeroRuns) {
    struct Sample {
        int level, value;
        float expect;
    };
    const Sample samples[] = {{0, 1, 0.995f},    {0, 8, 7.958f},     {0, 128, 127.982f},  {32, 8, 5.22f},
                              {32, 32, 25.155f}, {32, 64, 55.35f},   {32, 128, 124.289f}, {64, 8, 1.193f},
                              {64, 32, 8.997f},  {64, 64, 34.067f},  {64, 128, 113.502f}, {64, 192, 187.088f},
                              {127, 160, 105.315f}, {127, 192, 164.635f}, {127, 224, 212.688f}};
    // The tolerance is half a unit of the third decimal, the precision to which the samples are
    // written.
    for (const Sample& s : samples) EXPECT_NEAR(T(s.value, s.level), s.expect, 5e-4f) << s.level << "/" << s.value;
    for (int l = 0; l < kFlareLevels; ++l) {
        ASSERT_EQ(T(0, l), 0.0f) << l;
        // The literal is the float just below 255, compared exactly: the top value stays there at
        // each level, so no level darkens pure white visibly.
        ASSERT_EQ(T(255, l), 254.99998f) << l;
        // Rising values must not map to falling ones, or a smooth ramp would show reversed bands
        // after the flare step.
        for (int v = 1; v < kFlareValues; ++v) ASSERT_GE(T(v, l), T(v - 1, l)) << l << "/" << v;
    }
    struct Run {
        int level, last;  // last value mapped to 0
    };
    // At level 127 the values 0 to 128 all map to 0 and 129 is the first above it. Testing the two
    // values at the border is enough, since the table starts at 0 and does not fall.
    std::vector<Run> runs = {{80, 44}, {96, 84}, {112, 109}, {127, 128}};
    // Up to level 64 only the value 0 itself maps to 0.
    for (int l = 0; l <= 64; ++l) runs.push_back({l, 0});
    for (const Run& r : runs) {
        EXPECT_EQ(T(r.last, r.level), 0.0f) << r.level;
        EXPECT_GT(T(r.last + 1, r.level), 0.0f) << r.level;
    }
    // Two calls must give the same address, so callers may keep the pointer and index it directly
    // as T() does.
    EXPECT_EQ(tabCorr(), tabCorr());
}

TEST(LabTables, StatedEntries) {
    // The index is 32 times the channel level: 8160 is 255 * 32 and gives linear 1.0, while 9600
    // is level 300, room for channels that overshoot white before clamping.
    EXPECT_NEAR(kRgbLinTable()[8160], 1.0f, 1e-5f);
    EXPECT_NEAR(kRgbLinTable()[9600], 1.4495f, 1e-4f);
    // Linear white sits at entry 27853 and the table runs on past 255, so overshooting colours
    // still find an entry and are saturated only when stored as bytes.
    EXPECT_NEAR(kRgbGammaTable()[27853], 255.0f, 1e-3f);
    EXPECT_NEAR(kRgbGammaTable()[32767], 273.84f, 5e-3f);
    EXPECT_EQ(kLabShiftWeight()[0], 0.0f);
    EXPECT_FLOAT_EQ(kLabShiftWeight()[1000], 0.065912f);
    // The entries follow 1 - (1 - i / 32767)^2.2, the fade that shiftedChroma() computes directly
    // further down: halfway, 1 - 0.5^2.2 = 0.782362.
    EXPECT_FLOAT_EQ(kLabShiftWeight()[16384], 0.782362f);
    EXPECT_FLOAT_EQ(kLabShiftWeight()[32767], 1.0f);
    // 290 and 291 straddle the change of formula: 290 / 32769 = 0.00885 still takes the straight
    // line, 291 / 32769 = 0.00888 already the cube root. 58982 is the highest index the forward
    // conversion test clamps to.
    for (int i : {0, 100, 290, 291, 32768, 58982}) {
        const double t = i / 32769.0;
        const double f = t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0;
        EXPECT_NEAR(kLabFTable()[i], f, 6e-7) << i;
    }
    // Both transfer tables must not fall, so a brighter channel cannot come out darker after a
    // lookup.
    for (int i = 1; i < kRgbLinTableSize; ++i) ASSERT_GE(kRgbLinTable()[i], kRgbLinTable()[i - 1]) << i;
    for (int i = 1; i < kRgbGammaTableSize; ++i) ASSERT_GE(kRgbGammaTable()[i], kRgbGammaTable()[i - 1]) << i;
}

// A format-19 block over three owned planes.
struct Block {
    // The masks own the pixels and the view only borrows their pointers. A copied Block would keep
    // a view onto the source's planes, so it is passed by reference or held by pointer.
    Mask y, u, v;
    VImage view{};
    // The three planes have the same size: chroma is not subsampled in this format, and set() can
    // address one pixel with one coordinate pair. Each stride comes from its own mask, as pitch
    // may differ from width.
    Block(int32_t w, int32_t h) : y(w, h), u(w, h), v(w, h) {
        view.format = kVIFormatYUV;
        view.width = static_cast<uint32_t>(w);
        view.height = static_cast<uint32_t>(h);
        view.data[0] = y.m.data;
        view.data[1] = u.m.data;
        view.data[2] = v.m.data;
        view.stride[0] = y.m.pitch;
        view.stride[1] = u.m.pitch;
        view.stride[2] = v.m.pitch;
    }
    // Values outside 0..255 would wrap in the cast, so callers must pass bytes.
    void set(int32_t x, int32_t r, int Y, int U, int V) {
        y.at(x, r) = static_cast<uint8_t>(Y);
        u.at(x, r) = static_cast<uint8_t>(U);
        v.at(x, r) = static_cast<uint8_t>(V);
    }
};

struct F32 {
    // The pitch counts floats, not bytes, as at() shows. Copying is deleted because two owners
    // would free the same plane twice.
    VMaskF32 m{};
    F32(int32_t w, int32_t h) { VMaskCreateF32(nullptr, &m, w, h); }
    ~F32() { VMaskFreeF32(nullptr, &m); }
    F32(const F32&) = delete;
    F32& operator=(const F32&) = delete;
    float& at(int32_t x, int32_t y) { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
    VMaskF32* get() { return &m; }
};

// In-gamut YUV triplets: the R, G, B of the BT.601 full-range matrix inside 2..253.
std::vector<std::array<int, 3>> inGamut() {
    // Colours near the edge of the RGB cube are left out because clamping there loses information
    // and no round trip could restore them. Y = 4, U = 80 gives b = 4 - 85 = -81 and is dropped; Y
    // = 130 with U = V = 128 gives 130 in each channel and is kept.
    std::vector<std::array<int, 3>> out;
    for (int Y = 4; Y <= 250; Y += 9) {
        for (int U = 80; U <= 176; U += 8) {
            for (int V = 80; V <= 176; V += 8) {
                const float r = Y + 1.402f * (V - 128), g = Y - 0.34413f * (U - 128) - 0.71414f * (V - 128),
                            b = Y + 1.772f * (U - 128);
                if (r >= 2 && r <= 253 && g >= 2 && g <= 253 && b >= 2 && b <= 253) out.push_back({Y, U, V});
            }
        }
    }
    return out;
}

// One row of the given colours.
std::unique_ptr<Block> gamutRow(const std::vector<std::array<int, 3>>& colours) {
    // Held by pointer so the block can be handed to the caller without moving the planes its view
    // points at.
    auto b = std::make_unique<Block>(static_cast<int32_t>(colours.size()), 1);
    for (size_t x = 0; x < colours.size(); ++x) b->set(static_cast<int32_t>(x), 0, colours[x][0], colours[x][1], colours[x][2]);
    return b;
}

// The reference repeats the integer steps for the table index and does the rest in double, so what
// remains to differ is the float arithmetic of the vector code.
TEST(LabConversion, ForwardAgainstADoubleEvaluationWithTheSameTables) {
    const auto colours = inGamut();
    const int32_t w = static_cast<int32_t>(colours.size());
    const auto row = gamutRow(colours);
    Block& b = *row;
    F32 L(w, 1), A(w, 1), B(w, 1);
    ASSERT_EQ(yuv2lab_neon(&b.view, L.get(), A.get(), B.get()), 0);
    for (int32_t x = 0; x < w; ++x) {
        // Chroma is centred and scaled by 64, luma by 32, so that a 15-bit product lands in the
        // table's units of 1/32 level. V = 144 gives v = 1024 and (1024 * 22970) >> 15 = 717, or
        // 22.4 levels, which is 1.402 * 16.
        const int u = 64 * colours[x][1] - 8192, v = 64 * colours[x][2] - 8192, y = 32 * colours[x][0];
        auto cl = [](int i) { return std::min(std::max(i, 0), 9600); };
        const double R = kRgbLinTable()[cl(((v * 22970) >> 15) + y)];
        // Each product is shifted on its own, so each rounds down separately. Adding first and
        // shifting once could land on a neighbouring table entry.
        const double G = kRgbLinTable()[cl(((v * -11700) >> 15) + y + ((u * -5638) >> 15))];
        const double Bl = kRgbLinTable()[cl(((u * 29032) >> 15) + y)];
        const double Yp = 0.229 * R + 0.6917 * G + 0.0793 * Bl;
        // The weights for X add up to 0.9505 and those for Z to 1.089, so dividing by the white
        // point makes X = Y = Z for grey. Equal values give equal f, which is why a and b vanish
        // for grey.
        const double Xp = (0.4866 * R + 0.2657 * G + 0.1982 * Bl) * 100 / 95.05;
        const double Zp = (0.0451 * G + 1.0439 * Bl) * 100 / 108.9;
        // The lookup rounds to the nearest entry and clamps at 58982, about 1.8 times white, so
        // overshooting colours do not read past the range in use.
        auto f = [](double t) { return kLabFTable()[static_cast<int>(std::min(std::max(t * 32768 + 0.5, 0.0), 58982.0))]; };
        EXPECT_NEAR(L.at(x, 0), std::min(std::max(116.0 * f(Yp) - 16.0, 0.0), 100.0), 1e-2) << x;
        EXPECT_NEAR(A.at(x, 0), 500 * (f(Xp) - f(Yp)), 5e-2) << x;
        EXPECT_NEAR(B.at(x, 0), 200 * (f(Yp) - f(Zp)), 5e-2) << x;
    }
    // Grey has no chroma.
    Block g(1, 1);
    // The first call passes output planes as wide as the colour list for a 1 x 1 view and must be
    // refused; the second uses planes of the matching size.
    g.set(0, 0, 140, 128, 128);
    ASSERT_EQ(yuv2lab_neon(&g.view, L.get(), A.get(), B.get()), 2);  // planes not the view's size
    F32 l1(1, 1), a1(1, 1), b1(1, 1);
    ASSERT_EQ(yuv2lab_neon(&g.view, l1.get(), a1.get(), b1.get()), 0);
    EXPECT_NEAR(a1.at(0, 0), 0.0f, 1e-3f);
    EXPECT_NEAR(b1.at(0, 0), 0.0f, 1e-3f);
}

// Both directions go through rounded tables, so the test allows one level of drift in each plane
// but checks the worst over the whole colour list, not an average.
TEST(LabConversion, RoundTripOfInGamutColoursWithinOne) {
    const auto colours = inGamut();
    const int32_t w = static_cast<int32_t>(colours.size());
    const auto row = gamutRow(colours);
    Block& b = *row;
    F32 L(w, 1), A(w, 1), B(w, 1);
    ASSERT_EQ(yuv2lab_neon(&b.view, L.get(), A.get(), B.get()), 0);
    ASSERT_EQ(lab2yuv_neon(L.get(), A.get(), B.get(), &b.view), 0);
    int worst = 0;
    for (int32_t x = 0; x < w; ++x) {
        worst = std::max({worst, std::abs(b.y.at(x, 0) - colours[x][0]), std::abs(b.u.at(x, 0) - colours[x][1]),
                          std::abs(b.v.at(x, 0) - colours[x][2])});
    }
    EXPECT_LE(worst, 1) << w << " colours";
    // Channels beyond 255 saturate at the table's last entry, then at 255.
    F32 l(1, 1), a(1, 1), bb(1, 1);
    // L = 100 without chroma is white. One level of rounding is allowed, but a wrap to a small
    // byte would fail at once.
    l.at(0, 0) = 100.0f;
    a.at(0, 0) = 0.0f;
    bb.at(0, 0) = 0.0f;
    Block white(1, 1);
    ASSERT_EQ(lab2yuv_neon(l.get(), a.get(), bb.get(), &white.view), 0);
    EXPECT_GE(white.y.at(0, 0), 254);
}

TEST(LabSmoothing, GreyStaysGreyAndWhiteIsKept) {
    const int32_t w = 40, h = 24;
    F32 L(w, h), A(w, h), B(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // A hard edge between lightness 60 and 100 at column 20, with zero chroma throughout:
            // any tint that appears comes from the smoothing itself.
            L.at(x, y) = x < 20 ? 60.0f : 100.0f;
            A.at(x, y) = 0.0f;
            B.at(x, y) = 0.0f;
        }
    }
    Mask W(w, h, 255);
    const int32_t rect[4] = {0, 0, w, h};
    // Input and output are the same planes, so this also shows that the step works in place.
    ASSERT_EQ(_VProABData(nullptr, W.get(), rect, A.get(), B.get(), 2, 20, A.get(), B.get()), 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(A.at(x, y), 0.0f);
    }
    ASSERT_EQ(_VProLABData(nullptr, W.get(), rect, L.get(), A.get(), B.get(), 2, 20, L.get(), A.get(), B.get()), 0);
    // Column 35 lies well inside the bright half, and lightness must come back as exactly 100,
    // without drift from the averaging.
    EXPECT_EQ(L.at(35, 10), 100.0f);
    EXPECT_EQ(A.at(35, 10), 0.0f);
    F32 small(3, 3);
    // Status 2 covers both a plane of another size and a zero where the good calls pass 2; a
    // missing plane gives -1.
    EXPECT_EQ(_VProABData(nullptr, W.get(), rect, A.get(), B.get(), 2, 20, small.get(), B.get()), 2);
    EXPECT_EQ(_VProABData(nullptr, W.get(), rect, A.get(), B.get(), 0, 20, A.get(), B.get()), 2);
    EXPECT_EQ(_VProLABData(nullptr, W.get(), rect, L.get(), A.get(), nullptr, 2, 20, L.get(), A.get(), B.get()), -1);
}

TEST(ColorBlend, SmallChromaChangesPassLargeOnesAreDropped) {
    struct Case {
        int dU, dV, mask;
        float weight;  // of the processed pixel, out of 255
    };
    // The weight falls as the chroma change grows: (2, 1) passes in full, 18 plus 1 about half, 16
    // plus 16 not at all. The mask then scales it, so (10, 0) under mask 100 keeps 92 of 255.
    const Case cases[] = {{31, 0, 255, 0.056f * 255}, {16, 16, 255, 0.0f}, {2, 1, 255, 255.0f},
                          {10, 0, 100, 0.92f * 100}, {18, 1, 255, 0.49f * 255}, {6, 6, 0, 0.0f}};
    for (const Case& c : cases) {
        Block p(8, 2), o(8, 2), out(8, 2);
        for (int32_t x = 0; x < 8; ++x) {
            for (int32_t y = 0; y < 2; ++y) {
                o.set(x, y, 100, 120, 130);
                // The output starts as the original, the expected result where the weight is 0.
                out.set(x, y, 100, 120, 130);
                p.set(x, y, 140, 120 + c.dU, 130 + c.dV);
            }
        }
        Mask m(8, 2, static_cast<uint8_t>(c.mask));
        const int32_t rect[4] = {0, 0, 8, 2};
        ASSERT_EQ(_VBlendColorBlk_neon(&p.view, &o.view, m.get(), rect, &out.view), 0);
        const float w = c.weight;
        // For the first case w = 14.28, so Y = 100 + 40 * 0.056 = 102.24 and is stored as 102,
        // while U = 120 + 31 * 0.056 = 121.7 becomes 122. Luma is thus held back by the chroma
        // change too, although its own step is the same in each case.
        EXPECT_EQ(out.y.at(3, 1), static_cast<int>((140 * w + 100 * (255 - w)) / 255 + 0.5f)) << c.dU << "/" << c.dV;
        EXPECT_EQ(out.u.at(3, 1), static_cast<int>(((120 + c.dU) * w + 120 * (255 - w)) / 255 + 0.5f)) << c.dU;
    }
    Block a(8, 2), b(9, 2);
    Mask m(8, 2, 255);
    const int32_t rect[4] = {0, 0, 8, 2};
    // Blocks of two widths give 2. An interleaved chroma format gives 3, since the blend expects
    // three separate planes.
    EXPECT_EQ(_VBlendColorBlk_neon(&a.view, &b.view, m.get(), rect, &a.view), 2);
    VImage nv = a.view;
    nv.format = kVIFormatNV21;
    EXPECT_EQ(_VBlendColorBlk_neon(&a.view, &nv, m.get(), rect, &a.view), 3);
}

TEST(HsvConversion, ScalarAndVectorAgainstTheToolkitPixelForms) {
    const auto colours = inGamut();
    const int32_t w = static_cast<int32_t>(colours.size());
    const auto row = gamutRow(colours);
    Block& b = *row;
    // The same body checks both code paths against one per-pixel reference, with a slightly wider
    // tolerance for the vector path.
    ssc::scalarThenVector([&](bool vector) {
        F32 H(w, 1), S(w, 1), V(w, 1);
        ASSERT_EQ(_VYUV2HSV_neon(&b.view, H.get(), S.get(), V.get()), 0);
        for (int32_t x = 0; x < w; ++x) {
            float B, G, R, h, s, v;
            VYuv2RgbPix(&B, &G, &R, colours[x][0], colours[x][1], colours[x][2]);
            VRgb2HsvPix(&h, &s, &v, B, G, R, 0.5f);
            const float tol = vector ? 2e-5f : 1e-5f;
            // Hue is circular, so 0.99999 and 0.00001 are neighbours. The difference 0.99998 plus
            // 1.5 leaves 0.49998 after fmod, and minus 0.5 that is -0.00002 instead of nearly 1.
            ASSERT_NEAR(std::fmod(H.at(x, 0) - h + 1.5f, 1.0f) - 0.5f, 0.0f, tol) << x << " vector " << vector;
            ASSERT_NEAR(S.at(x, 0), s, tol) << x;
            ASSERT_NEAR(V.at(x, 0), v, 1e-6f) << x;
        }
        // And back within one level.
        Block back(w, 1);
        // The output goes to a fresh block, so agreement cannot come from the input still lying
        // there.
        ASSERT_EQ(_VHSV2YUV_neon(H.get(), S.get(), V.get(), &back.view), 0);
        for (int32_t x = 0; x < w; ++x) {
            ASSERT_LE(std::abs(back.y.at(x, 0) - colours[x][0]), 1) << x;
            ASSERT_LE(std::abs(back.u.at(x, 0) - colours[x][1]), 1) << x;
            ASSERT_LE(std::abs(back.v.at(x, 0) - colours[x][2]), 1) << x;
        }
    });
}

TEST(Flare, LevelsOfTheTableAndRefusedLevels) {
    Block b(4, 1), d(4, 1);
    for (int32_t x = 0; x < 4; ++x) b.set(x, 0, 100, 128, 128);
    // Level 0 is almost the identity, not exactly: the table maps 128 to 127.982, hence the
    // tolerance of one.
    ASSERT_EQ(VProFlare(&b.view, &d.view, 0.0f, 0.0f, 0.0f), 0);
    EXPECT_LE(std::abs(d.y.at(0, 0) - 100), 1);
    ASSERT_EQ(VProFlare(&b.view, &d.view, 127.0f, 127.0f, 127.0f), 0);
    EXPECT_EQ(d.y.at(0, 0), 0);  // grey 100 lies in level 127's zero run
    ASSERT_EQ(VProFlare(&b.view, &d.view, 64.0f, 64.0f, 64.0f), 0);
    // For a grey pixel the three channels take the same table entry, so the result's luma can be
    // compared with that entry directly.
    EXPECT_NEAR(d.y.at(0, 0), T(100, 64), 1.0f);
    // Only the middle level is bad here: one level out of range refuses the call even when the
    // others are good. NaN is in the list because it fails every ordered comparison and could slip
    // past a plain range check.
    for (float bad : {128.0f, 255.0f, 300.0f, -1.0f, NAN}) {
        EXPECT_EQ(VProFlare(&b.view, &d.view, 10.0f, bad, 10.0f), 3) << bad;
    }
    VImage nv = b.view;
    nv.format = kVIFormatNV21;
    EXPECT_EQ(VProFlare(&nv, &nv, 1.0f, 1.0f, 1.0f), 3);
    Block small(3, 1);
    EXPECT_EQ(VProFlare(&b.view, &small.view, 1.0f, 1.0f, 1.0f), 2);
    EXPECT_EQ(VProFlare(nullptr, &b.view, 1.0f, 1.0f, 1.0f), -1);
}

// One band's level k with its chroma record, for the colour-block entries.
struct Level {
    SkinSoftenParam prm;
    Mask y, u, v, color, decolor, brighten;
    // Rectangles are left, top, right, bottom. For a 16 x 8 block with margin 14, valid is 14, 14,
    // 30, 22 inside the 44 x 36 luma plane, uvIn is 0, 14, 16, 22 inside the 16 x 36 chroma
    // planes, and abs is the block's place in the frame.
    int32_t valid[4], uvIn[4], pad[4] = {0, 0, 0, 0}, abs[4];
    // Luma carries the margin on all four sides, chroma only above and below, and the masks cover
    // just the block. A luma column is therefore the chroma column plus the margin.
    Level(int32_t w, int32_t h, int32_t margin)
        : y(w + 2 * margin, h + 2 * margin, 100), u(w, h + 2 * margin, 128), v(w, h + 2 * margin, 128),
          color(w, h, 255), decolor(w, h, 255), brighten(w, h, 0) {
        // Starts from the defaults, then clears the skin-colour switch and both handles, so a test
        // sees only the steps it turns on itself.
        memcpy(&prm, &kSkinSoftenDefaultParam, sizeof(prm));
        prm.lCurrentPyNum = 4;
        prm.bEnableSkinColor = 0;
        prm.hSkinColor = nullptr;
        prm.hSkinColorLab = nullptr;
        const int32_t vr[4] = {margin, margin, margin + w, margin + h};
        memcpy(valid, vr, sizeof(valid));
        const int32_t ar[4] = {0, 0, w, h};
        memcpy(abs, ar, sizeof(abs));
        const int32_t ur[4] = {0, margin, w, margin + h};
        memcpy(uvIn, ur, sizeof(uvIn));
    }
    int hsv(int32_t k) {
        // The planes are passed as input and output alike, so the result is read from y, u and v,
        // and a second call works on what the first one left.
        return proColorBlock_neon(nullptr, y.get(), u.get(), v.get(), color.get(), decolor.get(), nullptr, nullptr, valid,
                                  uvIn, pad, abs, &prm, k, y.get(), u.get(), v.get());
    }
    int hsvWithSkin(int32_t k, const VMask* skin, void* hsvCtx) {
        return proColorBlock_neon(nullptr, y.get(), u.get(), v.get(), color.get(), decolor.get(), skin, hsvCtx, valid,
                                  uvIn, pad, abs, &prm, k, y.get(), u.get(), v.get());
    }
    int lab(int32_t k) {
        // The Lab route also takes the brighten plane; otherwise it gets the same geometry as
        // hsv(), which lets the tests run both routes over one set-up.
        return proColorBlockLab_opt(nullptr, y.get(), u.get(), v.get(), color.get(), decolor.get(), nullptr, nullptr,
                                    valid, uvIn, pad, abs, &prm, k, y.get(), u.get(), v.get(), brighten.get());
    }
};

TEST(ColorBlockFlare, ThroughHandFilledHandles) {
    TORV_Param hp{};
    hp.i32Enable = 1;
    TORV_Handle h{};
    h.pParam = &hp;
    // The HSV route takes its flare strength from the handle, the Lab route from f32SpareLevel in
    // the face record. Both are 1 here, so the same level should give the same result on either
    // route.
    h.f32FlareStrength = 1.0f;
    TORVLAB_Param lp{};
    lp.i32Enable = 1;
    TORVLAB_FaceStat stat{};
    stat.f32SpareLevel = 1.0f;
    TORVLAB_Handle hl{};
    hl.pParam = &lp;
    hl.pFaceStat = &stat;
    struct Case {
        float level;
        int status;
    };
    // -0.5 is accepted because truncation toward zero makes it level 0, while -1 is already
    // outside. At the top, 127 is the last level accepted and 128 is refused.
    for (const Case c : {Case{64.0f, 0}, Case{127.0f, 0}, Case{128.0f, 3}, Case{255.0f, 3}, Case{300.0f, 3},
                         Case{-0.5f, 0}, Case{-1.0f, 3}, Case{-200.0f, 3}, Case{std::nanf(""), 3}}) {
        for (bool labRoute : {false, true}) {
            // A fresh block for each route, since the call changes the planes in place.
            Level lv(16, 8, 14);
            for (float& f : h.f32FlareLevel) f = c.level;
            for (float& f : stat.f32FlareLevel) f = c.level;
            lv.prm.hSkinColor = &h;
            lv.prm.hSkinColorLab = &hl;
            const int rc = labRoute ? lv.lab(1) : lv.hsv(1);
            EXPECT_EQ(rc, c.status) << c.level << " lab " << labRoute;
            if (c.status == 0) {
                // Luma (20, 18) is block pixel (6, 4) after the margin of 14. The plane starts at
                // grey 100, so T(100, level) is the expected value.
                EXPECT_NEAR(lv.y.at(20, 18), T(100, static_cast<int>(c.level)), 1.0f) << c.level;
                EXPECT_EQ(lv.y.at(2, 2), 100);  // the pad stays
            } else {
                // A refused level must leave the pixels as they were, not half processed.
                EXPECT_EQ(lv.y.at(20, 18), 100);
            }
        }
    }
    // Without handles, or with a flare strength of 0 or a disabled handle, level 1 stays.
    h.f32FlareStrength = 0.0f;
    stat.f32SpareLevel = 0.0f;
    for (int variant = 0; variant < 3; ++variant) {
        Level lv(16, 8, 14);
        if (variant == 1) {
            lv.prm.hSkinColor = &h;
            lv.prm.hSkinColorLab = &hl;
        }
        if (variant == 2) {
            // The strengths go back to 1 so that the disabled flag alone has to stop the flare.
            // This variant alters handles shared by the whole loop and so has to stay last.
            h.f32FlareStrength = 1.0f;
            hp.i32Enable = 0;
            stat.f32SpareLevel = 1.0f;
            lp.i32Enable = 0;
            lv.prm.hSkinColor = &h;
            lv.prm.hSkinColorLab = &hl;
        }
        const std::vector<uint8_t> before = lv.y.pixels();
        EXPECT_EQ(lv.hsv(1), 0);
        EXPECT_EQ(lv.lab(1), 0);
        EXPECT_EQ(lv.y.pixels(), before) << variant;
    }
}

TEST(ColorBlock, SwitchedOffLevelsStayAndBlotchesLoseContrast) {
    for (bool labRoute : {false, true}) {
        // Colour blocks off and no handle: nothing done.
        Level off(48, 40, 14);
        off.prm.bEnableDeColorBlock = 0;
        // A level is set although the switch is off: the switch must win over the per-level
        // setting.
        off.prm.deColorBlockLevel[3] = 50;
        const std::vector<uint8_t> u0 = off.u.pixels();
        EXPECT_EQ(labRoute ? off.lab(3) : off.hsv(3), 0);
        EXPECT_EQ(off.u.pixels(), u0);
        // Faint blotches: a few levels of U and V in patches.
        Level on(48, 40, 14);
        on.prm.bEnableDeColorBlock = 1;
        on.prm.deColorBlockLevel[3] = 100;
        on.prm.deColorBlockRadius[3] = 6;
        for (int32_t y = 0; y < on.u.m.height; ++y) {
            for (int32_t x = 0; x < 48; ++x) {
                // Patches of 6 x 6 pixels, about a third of them raised by 4 levels in U and V:
                // the patch at (0, 0) is raised, its right neighbour at x = 6 is not.
                const bool blotch = ((x / 6) + (y / 6)) % 3 == 0;
                on.u.at(x, y) = blotch ? 124 : 120;
                on.v.at(x, y) = blotch ? 140 : 136;
                on.y.at(x + 14, y) = 140;
            }
        }
        // Standard deviation over the block's rows 14 to 53, leaving out the margin rows, which
        // the step need not touch. With a third of the pixels at 124 and the rest at 120 it starts
        // near 1.89.
        auto spread = [&](const Mask& m) {
            double s = 0, s2 = 0;
            int n = 0;
            for (int32_t y = 14; y < 54; ++y) {
                for (int32_t x = 0; x < 48; ++x) {
                    s += m.at(x, y);
                    s2 += m.at(x, y) * m.at(x, y);
                    ++n;
                }
            }
            return std::sqrt(s2 / n - (s / n) * (s / n));
        };
        const double before = spread(on.u);
        ASSERT_EQ(labRoute ? on.lab(3) : on.hsv(3), 0);
        const double after = spread(on.u);
        // The spread must fall by more than a fifth, so a change from rounding alone would not
        // pass.
        EXPECT_LT(after, 0.8 * before) << "lab " << labRoute << " " << before << " -> " << after;
        // Bad arguments.
        EXPECT_EQ(labRoute ? on.lab(5) : on.hsv(5), 2);
        EXPECT_EQ(labRoute ? on.lab(-1) : on.hsv(-1), 2);
    }
}

// The consistency step of the HSV hook reads the skin mask over the block scaled to the mask; a
// uniform mask of any size moves the block the same way, and nothing is read outside the mask.
TEST(ColorBlock, SkinConsistencyByMaskOfAnyAspect) {
    TORV_Param hp{};
    hp.i32Enable = 1;
    TORV_Handle h{};
    h.pParam = &hp;
    h.i64MaskConsistency = 1;
    ColorHsvCtx ctx{};
    ctx.f32PivotH = 0.55f;
    ctx.f32PivotS = 0.3f;
    ctx.f32PivotV = 0.6f;
    ctx.f32DeltaV = 0.03f;
    // The context supplies a pivot colour and three strengths. Passing null instead of it later
    // gives the reference result without the consistency step.
    ctx.i64LevelH = ctx.i64LevelS = ctx.i64LevelV = 50;
    struct Run {
        std::vector<uint8_t> y, u;
    };
    auto run = [&](int32_t mw, int32_t mh, bool withCtx, int32_t absTop) {
        Level lv(16, 8, 14);
        lv.prm.bEnableSkinColor = 1;
        lv.prm.bEnableDeColorBlock = 0;
        lv.prm.hSkinColor = &h;
        // Moves the block's top and bottom in the frame together, leaving the planes alone, so
        // only the position at which the mask is read changes.
        for (int32_t j : {1, 3}) lv.abs[j] += absTop;
        for (int32_t yy = 0; yy < lv.u.m.height; ++yy) {
            for (int32_t x = 0; x < 16; ++x) {
                // The colours vary along both axes, so the step has a different amount to do at
                // different pixels and a misplaced one shows up in the comparison.
                lv.u.at(x, yy) = static_cast<uint8_t>(108 + x);
                lv.v.at(x, yy) = static_cast<uint8_t>(150 - yy);
                lv.y.at(x + 14, yy) = static_cast<uint8_t>(120 + 2 * x);
            }
        }
        Mask skin(mw, mh, 255);
        EXPECT_EQ(lv.hsvWithSkin(2, skin.get(), withCtx ? &ctx : nullptr), 0) << mw << "x" << mh;
        return Run{lv.y.pixels(), lv.u.pixels()};
    };
    const Run plain = run(16, 8, false, 0);
    const Run same = run(16, 8, true, 0);
    // If the step did nothing, all comparisons below would agree without proving anything.
    ASSERT_NE(same.y, plain.y) << "the step moves nothing";
    struct Shape {
        int32_t w, h, absTop;
        bool moved;  // false: the block lies below the rows the mask covers
    };
    // Wider, taller, odd and tiny masks; blocks lower in the frame.
    for (const Shape s : {Shape{64, 4, 0, true}, Shape{4, 16, 0, true}, Shape{33, 3, 0, true}, Shape{2, 1, 0, true},
                          Shape{32, 16, 4, true}, Shape{64, 4, 8, false}}) {
        const Run r = run(s.w, s.h, true, s.absTop);
        // Since the mask is uniformly 255, its shape should not matter: the result is either that
        // of the matching mask or, where the mask does not reach, that of the run without the
        // step.
        const Run& expect = s.moved ? same : plain;
        EXPECT_EQ(r.y, expect.y) << s.w << "x" << s.h << " top " << s.absTop;
        EXPECT_EQ(r.u, expect.u) << s.w << "x" << s.h << " top " << s.absTop;
    }
}

// The colour x de-colour weight of the Lab step and of the OpenCL road: each mask through its own
// pitch, and masks of two sizes refused.
TEST(ColorBlock, ColorDecolorWeightOfMasksWithTheirOwnPitch) {
    const int32_t w = 13, h = 5;
    // The colour mask has 3 spare bytes per row and the de-colour mask none. Walking both with one
    // pitch would agree in row 0 and go wrong from row 1.
    std::vector<uint8_t> cBytes(static_cast<size_t>(16) * h + 3), dBytes(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < cBytes.size(); ++i) cBytes[i] = static_cast<uint8_t>(i * 29 + 7);
    for (size_t i = 0; i < dBytes.size(); ++i) dBytes[i] = static_cast<uint8_t>(255 - i * 13);
    const VMask color{cBytes.data(), 16, w, h}, decolor{dBytes.data(), w, w, h};
    VMask W{nullptr, 0, 0, 0};
    ASSERT_EQ(VColorDecolorWeight(nullptr, &color, &decolor, &W), 0);
    ASSERT_EQ(W.width, w);
    ASSERT_EQ(W.height, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int c = cBytes[y * 16 + x], d = dBytes[y * w + x];
            // The product is cut, not rounded. At (1, 0), 36 * 242 / 255 = 34.16 gives 34; at (0,
            // 1), 215 * 86 / 255 = 72.5 gives 72.
            ASSERT_EQ(W.data[y * W.pitch + x], c * d / 255) << x << "," << y;
        }
    }
    // The call allocates the weight mask into an empty descriptor, and the caller has to free it.
    VMaskFree(nullptr, &W);
    struct Bad {
        VMask c, d;
        int rc;
    };
    // One row less, one column less, and a mask without data: differing sizes give 2, missing data
    // -1.
    const Bad bad[] = {{color, {dBytes.data(), w, w, h - 1}, 2},
                       {color, {dBytes.data(), w - 1, w - 1, h}, 2},
                       {color, {nullptr, w, w, h}, -1}};
    for (const Bad& b : bad) {
        VMask out{nullptr, 0, 0, 0};
        EXPECT_EQ(VColorDecolorWeight(nullptr, &b.c, &b.d, &out), b.rc) << b.d.width << "x" << b.d.height;
        // After a refusal the descriptor is still empty, so there is nothing to free on the error
        // path.
        EXPECT_EQ(out.data, nullptr);
    }
    EXPECT_EQ(VColorDecolorWeight(nullptr, nullptr, &decolor, &W), -1);
    // Through the Lab step: a de-colour mask smaller than the colour mask is refused.
    Level lv(16, 8, 14);
    // The colour block must be switched on with a level and a radius, otherwise the call would
    // have no use for the masks and could return before comparing their sizes.
    lv.prm.bEnableDeColorBlock = 1;
    lv.prm.deColorBlockLevel[3] = 50;
    lv.prm.deColorBlockRadius[3] = 2;
    Mask small(8, 4, 255);
    const std::vector<uint8_t> u0 = lv.u.pixels();
    EXPECT_EQ(proColorBlockLab_opt(nullptr, lv.y.get(), lv.u.get(), lv.v.get(), lv.color.get(), small.get(), nullptr,
                                   nullptr, lv.valid, lv.uvIn, lv.pad, lv.abs, &lv.prm, 3, lv.y.get(), lv.u.get(),
                                   lv.v.get(), lv.brighten.get()),
              2);
    EXPECT_EQ(lv.u.pixels(), u0);
}

TEST(SkinColorHooks, AbsentOrDisabledHandlesLeaveThePlanes) {
    F32 h(8, 4), s(8, 4), v(8, 4);
    for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
            h.at(x, y) = 0.1f * x;
            s.at(x, y) = 0.5f;
            v.at(x, y) = 0.25f * y;
        }
    }
    const int32_t rect[4] = {0, 0, 8, 4};
    // With no handle the hook answers 0 before it looks at the planes, which are all null here, so
    // callers need no check of their own.
    EXPECT_EQ(VProSkinColor_neon(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
              0);
    TORV_Param p{};
    TORV_Handle hd{};
    hd.pParam = &p;
    // A disabled handle and an enabled but otherwise empty one must both leave the planes alone.
    // The loop ends with enable at 1, and the refusals below rely on that state.
    for (int32_t enable : {0, 1}) {
        p.i32Enable = enable;
        EXPECT_EQ(VProSkinColor_neon(nullptr, &hd, nullptr, nullptr, nullptr, h.get(), s.get(), v.get(), h.get(), s.get(),
                                     v.get(), rect),
                  0);
        EXPECT_FLOAT_EQ(h.at(3, 2), 0.3f);
        EXPECT_FLOAT_EQ(v.at(3, 2), 0.5f);
    }
    F32 other(7, 4);
    EXPECT_EQ(VProSkinColor_neon(nullptr, &hd, nullptr, nullptr, nullptr, h.get(), other.get(), v.get(), h.get(), s.get(),
                                 v.get(), rect),
              2);
    EXPECT_EQ(VProSkinColor_neon(nullptr, &hd, nullptr, nullptr, nullptr, h.get(), nullptr, v.get(), h.get(), s.get(),
                                 v.get(), rect),
              -1);
    // Lab: no handle 0; a handle without instances or disabled: 0 and nothing changed.
    Mask br(8, 4);
    EXPECT_EQ(VProSkinColorLab_opt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    TORVLAB_Param lp{};
    lp.i32Enable = 1;
    // A count of 0 stands for a frame without instances. The planes h, s and v serve as L, a and b
    // from here on.
    TORVLAB_InsSeg seg{0};
    TORVLAB_Handle hl{};
    hl.pParam = &lp;
    hl.pInsSeg = &seg;
    hl.i64PreStep = 1;
    Mask skin(8, 4, 255);
    const float ctx[4] = {50.0f, 10.0f, 5.0f, 5.0f};
    // The pre-step is requested and the context is not neutral, yet without an instance the planes
    // must stay as they were.
    EXPECT_EQ(VProSkinColorLab_opt(nullptr, &hl, skin.get(), ctx, rect, h.get(), s.get(), v.get(), br.get()), 0);
    EXPECT_FLOAT_EQ(h.at(3, 2), 0.3f);
    // A missing output plane is refused even though there is no instance to work on.
    EXPECT_EQ(VProSkinColorLab_opt(nullptr, &hl, skin.get(), ctx, rect, h.get(), s.get(), v.get(), nullptr), -1);
    // One instance and the pre-step: the context's tuning runs, then the engine's first tune call
    // refuses a handle without its analysis records and its status comes back.
    seg.i64Count = 1;
    EXPECT_EQ(VProSkinColorLab_opt(nullptr, &hl, skin.get(), ctx, rect, h.get(), s.get(), v.get(), br.get()), -1);
    // The a plane has already changed although the call failed, so a caller must not take a
    // nonzero status to mean that the planes are untouched.
    EXPECT_NE(s.at(3, 2), 0.5f);
}

TEST(SkinColorHooks, MergeAndSplitTriplets) {
    F32 h(5, 3), s(5, 3), v(5, 3), h2(5, 3), s2(5, 3), v2(5, 3), odd(4, 3);
    for (int32_t y = 0; y < 3; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            h.at(x, y) = x + 10.0f * y;
            s.at(x, y) = -1.0f * x;
            v.at(x, y) = 0.5f * y;
        }
    }
    std::vector<float> buf(5 * 3 * 3);
    ASSERT_EQ(_VMergeHSV(h.get(), s.get(), v.get(), buf.data()), 0);
    // Pixel (4, 2) starts at float (2 * 5 + 4) * 3 = 42, and its first value is 4 + 10 * 2 = 24.
    // The buffer follows the width, not the planes' pitch, which is why width * height * 3 floats
    // are enough.
    EXPECT_EQ(buf[(2 * 5 + 4) * 3 + 0], 24.0f);  // rows packed, no gap
    EXPECT_EQ(buf[(2 * 5 + 4) * 3 + 1], -4.0f);
    ASSERT_EQ(_VSplitHSV(buf.data(), h2.get(), s2.get(), v2.get()), 0);
    EXPECT_EQ(h2.at(4, 2), 24.0f);
    EXPECT_EQ(v2.at(1, 2), 1.0f);
    // One plane of another width is enough to refuse the merge, since a shared index would run out
    // of step with it.
    EXPECT_EQ(_VMergeHSV(h.get(), odd.get(), v.get(), buf.data()), 2);
    EXPECT_EQ(_VSplitHSV(nullptr, h2.get(), s2.get(), v2.get()), -1);
}

// The lift of lightness L under pivot P and lift D: two quadratics through (0, 0), (P, P + D) and
// (100, 100) with slope 0.93 at P, applied as L + |f(L) - L|.
double liftedL(double P, double D, double L) {
    double f;
    if (L < P) {
        // Solves f(P) = P + D with the slope fixed. For P = 50, D = 10, a = -13.5 / 2500 = -0.0054
        // and the linear factor is 1.47, so L = 25 goes to -3.375 + 36.75 = 33.375.
        const double a = (0.93 * P - (P + D)) / (P * P);
        f = a * L * L + (0.93 - 2 * a * P) * L;
    } else {
        // The upper branch meets (100, 100) through its constant term. With P = 50, D = 10, a =
        // -0.0026 and b = 1.19, so L = 75 goes to 81.625. Both branches give 60 at L = 50 with the
        // same slope, so the curve has no kink.
        const double a = (0.93 * (P - 100) + 100 - (P + D)) / ((P - 100) * (P - 100));
        const double b = 0.93 - 2 * a * P;
        f = a * L * L + b * L + 100 - 10000 * a - 100 * b;
    }
    // The absolute value means the lift can only raise lightness or keep it.
    return L + std::fabs(f - L);
}

// A chroma value c shifted by d: faded by 1 - (1 - u)^2.2 with u = |c| / (3 |d|) below 1.
double shiftedChroma(double c, double d) {
    // Near-grey colours get little of the shift, so neutral areas are not tinted: c = 2, d = 4
    // gives u = 1/6, a weight of 0.330 and a result of 3.32. d must not be 0, because it divides
    // here.
    const double u = std::fabs(c) / (3 * std::fabs(d));
    return c + (u < 1 ? 1 - std::pow(1 - u, 2.2) : 1.0) * d;
}

TEST(LabTune, CurveShiftsAndTheHalfResolutionVariant) {
    const int32_t w = 16, h = 4;
    struct Case {
        float P, D, dA, dB;
        float L, a, b;
        float expectL, expectA, expectB;
    };
    const Case cases[] = {
        {50, 10, 0, 0, 50, 3, 3, 60, 3, 3},          // L = P goes to P + D
        {50, 10, 0, 0, 0, 3, 3, 0, 3, 3},            // L = 0 is fixed
        {50, 10, 0, 0, 100, 3, 3, 100, 3, 3},        // and L = 100
        {50, -5, 4, 0, 40, 0, 20, 40, 0, 20},        // D <= 0 keeps L; a = 0 gets no shift; dB = 0 keeps b
        {50, 0, 4, -2, 40, 12, -6, 40, 16, -8},      // |a| >= 3 |dA|: the full shift
        {50, 0, 0, 0, 40, 12, -6, 40, 12, -6},       // all zero: no tuning
        // Between the knots of the curve, and inside the fade.
        {50, 10, 0, 0, 25, 3, 3, float(liftedL(50, 10, 25)), 3, 3},
        {50, 10, 0, 0, 75, 3, 3, float(liftedL(50, 10, 75)), 3, 3},
        {30, 8, 0, 0, 12, 3, 3, float(liftedL(30, 8, 12)), 3, 3},
        {70, 6, 0, 0, 90, 3, 3, float(liftedL(70, 6, 90)), 3, 3},
        {50, 0, 4, -2, 40, 2, -1, 40, float(shiftedChroma(2, 4)), float(shiftedChroma(-1, -2))},
        {50, 0, -5, 3, 40, 9, 8, 40, float(shiftedChroma(9, -5)), float(shiftedChroma(8, 3))},
    };
    for (const Case& c : cases) {
        // The planes are uniform, so a single pixel inside the block stands for all of them.
        F32 L(w, h), A(w, h), B(w, h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                L.at(x, y) = c.L;
                A.at(x, y) = c.a;
                B.at(x, y) = c.b;
            }
        }
        Mask m(w, h, 255);
        // The context order is pivot, lift, a shift, b shift; the hook test above passes its four
        // floats in the same layout.
        const float ctx[4] = {c.P, c.D, c.dA, c.dB};
        const int32_t rect[4] = {0, 0, w, h};
        ASSERT_EQ(_VSkinColorLabTune(nullptr, L.get(), A.get(), B.get(), m.get(), ctx, rect), 0);
        EXPECT_NEAR(L.at(5, 2), c.expectL, 1e-3f) << c.L;
        EXPECT_NEAR(A.at(5, 2), c.expectA, 1e-3f) << c.a;  // the fade weight from its table
        EXPECT_NEAR(B.at(5, 2), c.expectB, 1e-3f) << c.b;
    }
    // Half-resolution mask, even left and top: the direct fade weight against the table's, within
    // 1e-4 of the shift.
    const int32_t W = 64, H = 6;
    F32 L1(W, H), A1(W, H), B1(W, H), L2(W, H), A2(W, H), B2(W, H);
    Mask m(40, 8);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 40; ++x) m.at(x, y) = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    }
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            const float a = -15.0f + 0.47f * x, b = 9.0f - 0.31f * x + y;
            L1.at(x, y) = L2.at(x, y) = 20.0f + x;
            A1.at(x, y) = A2.at(x, y) = a;
            B1.at(x, y) = B2.at(x, y) = b;
        }
    }
    const float ctx[4] = {45.0f, 6.0f, 5.0f, -4.0f};
    const int32_t halfRect[4] = {12, 2, 12 + 80, 2 + H};
    F32 L3(80, H), A3(80, H), B3(80, H), L4(80, H), A4(80, H), B4(80, H);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < 80; ++x) {
            // Both sets start identical, one for each variant. Over the 80 columns a runs from -15
            // to about 14 and crosses zero; with a shift of 5 the fade ends at 15, so almost all
            // columns exercise the fade weight.
            L3.at(x, y) = L4.at(x, y) = 20.0f + x;
            A3.at(x, y) = A4.at(x, y) = -15.0f + 0.37f * x;
            B3.at(x, y) = B4.at(x, y) = 9.0f - 0.25f * x + y;
        }
    }
    Mask half(46, 8);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 46; ++x) half.at(x, y) = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    }
    // 46 x 32768 / 80 is not 16384; a 40-wide mask over 80 columns is.
    Mask half40(40, 8);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 40; ++x) half40.at(x, y) = static_cast<uint8_t>((x * 37 + y * 11) % 256);
    }
    // The rectangle is in frame coordinates, 80 columns from an even left and top. A 40-wide mask
    // gives the step 40 * 32768 / 80 = 16384, exactly half a mask pixel per column.
    const int32_t r40[4] = {0, 2, 80, 2 + H};
    ASSERT_EQ(_VSkinColorLabTune2x_neon(nullptr, L3.get(), A3.get(), B3.get(), half40.get(), ctx, r40), 0);
    ASSERT_EQ(_VSkinColorLabTune_neon(nullptr, L4.get(), A4.get(), B4.get(), half40.get(), ctx, r40), 0);
    float worst = 0.0f;
    // Guards against a hollow pass: two variants that both did nothing would agree perfectly.
    bool moved = false;
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < 80; ++x) {
            // Each error is divided by the size of its shift, 5 for a and 4 for b, so one limit
            // serves both planes.
            worst = std::max({worst, std::fabs(A3.at(x, y) - A4.at(x, y)) / 5.0f, std::fabs(B3.at(x, y) - B4.at(x, y)) / 4.0f});
            // Lightness does not use the fade weight, so the two variants may differ only by float
            // rounding.
            ASSERT_NEAR(L3.at(x, y), L4.at(x, y), 1e-5f);
            moved = moved || A3.at(x, y) != -15.0f + 0.37f * x;
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_LT(worst, 1e-4f);
    // A mask that is not half the block's width: the half variant does nothing.
    const std::vector<float> keep(A3.m.data, A3.m.data + A3.m.pitch * H);
    // The mismatch is answered with 0, not with an error, so the status alone does not tell a
    // caller whether the half variant did the work.
    ASSERT_EQ(_VSkinColorLabTune2x_neon(nullptr, L3.get(), A3.get(), B3.get(), half.get(), ctx, halfRect), 0);
    EXPECT_EQ(std::vector<float>(A3.m.data, A3.m.data + A3.m.pitch * H), keep);
    // Checks.
    const int32_t bad[4] = {-1, 0, 10, 4}, flat[4] = {3, 0, 3, 4}, reversed[4] = {10, 0, 3, 4};
    for (const int32_t* r : {bad, flat, reversed}) {
        EXPECT_EQ(_VSkinColorLabTune(nullptr, L1.get(), A1.get(), B1.get(), m.get(), ctx, r), 2) << r[0] << ".." << r[2];
        EXPECT_EQ(_VSkinColorLabTune_neon(nullptr, L1.get(), A1.get(), B1.get(), m.get(), ctx, r), 2) << r[0];
        EXPECT_EQ(_VSkinColorLabTune2x_neon(nullptr, L1.get(), A1.get(), B1.get(), m.get(), ctx, r), 2) << r[0];
    }
    EXPECT_EQ(_VSkinColorLabTune(nullptr, L1.get(), A1.get(), B1.get(), nullptr, ctx, r40), -1);
    // The b plane is 80 columns wide against 64 for the other two, so the call is refused for its
    // sizes.
    EXPECT_EQ(_VSkinColorLabTune(nullptr, L1.get(), A2.get(), B3.get(), m.get(), ctx, r40), 2);
}

}  // namespace
