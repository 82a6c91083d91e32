// Face skin gain, mask-weighted sharpening and the gain-map mask and blend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cpu_test_util.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_seams.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;

namespace {

// ---- Face gain -----------------------------------------------------------------------------------

TEST(CpuFaceBlend, VectorBlocksFloatFormTailIntegerForm) {
    // `vec` and `tail` differ where the two forms truncate differently. For value 100, mask 178
    // and gain -3 the float form gives 100 - 2.094 = 97.906 -> 97, while the integer form first
    // cuts -534 / 255 to -2 and gives 98. With a positive gain both agree: 10 + 1.96 -> 11 and 10
    // + 1 = 11.
    struct Case {
        const char* name;
        uint8_t c, m;
        int32_t g;
        uint8_t vec, tail;  // result at a pixel of the 16-pixel blocks, and of the row's tail
    } cases[] = {
        {"mask 0", 100, 0, 77, 100, 100},       {"mask 255 adds the gain", 100, 255, 10, 110, 110},
        {"saturates high", 250, 255, 10, 255, 255}, {"large negative", 200, 255, -300, 0, 0},
        {"forms differ", 100, 178, -3, 97, 98},   {"positive fraction", 10, 100, 5, 11, 11},
    };
    for (bool scalar : {false, true}) {
        std::unique_ptr<ScalarOnly> off;
        // The object has to live for the whole pass, since the scalar setting is meant to cover
        // all cases below. The expected values do not depend on it: the scalar path must keep the
        // same split between blocks and tail.
        if (scalar) off = std::make_unique<ScalarOnly>();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (scalar ? " scalar" : " neon"));
            std::unique_ptr<TestImage> imgs[4];
            for (auto& i : imgs) {
                i = makeTestImage(20, 2, kVIFormatR8G8B8, 1);
                std::memset(i->bytes.data(), c.c, i->bytes.size());
            }
            auto mask = makeTestImage(20, 2, kVIFormatGray, 0, c.m);
            int32_t gains[12] = {};
            // Gains are indexed 4 * channel + image, so this sets element 6 alone. The other
            // eleven stay 0, which means each other channel of each image must keep its value.
            gains[4 * 1 + 2] = c.g;  // green of image 2
            ASSERT_EQ(faceBlendCPU(imgs[0]->img, imgs[1]->img, imgs[2]->img, imgs[3]->img, mask->img, gains), 0);
            for (uint32_t y = 0; y < 2; ++y) {
                for (uint32_t x = 0; x < 20; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        for (int ch = 0; ch < 3; ++ch) {
                            // Of the 20 columns, 0 to 15 form one 16-pixel block and 16 to 19 are
                            // the tail.
                            const uint8_t want = (k == 2 && ch == 1) ? (x < 16 ? c.vec : c.tail) : c.c;
                            ASSERT_EQ(rowOf(imgs[k]->img, y)[3 * x + ch], want) << k << ch << " at " << x;
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuFaceBlend, GainOrderAndEmptyImages) {
    std::unique_ptr<TestImage> imgs[4];
    for (auto& i : imgs) i = makeTestImage(5, 1, kVIFormatR8G8B8, 0, 100);
    auto mask = makeTestImage(5, 1, kVIFormatGray, 0, 255);
    int32_t gains[12];
    for (int i = 0; i < 12; ++i) gains[i] = i + 1;  // r0..r3, g0..g3, b0..b3
    ASSERT_EQ(faceBlendCPU(imgs[0]->img, imgs[1]->img, imgs[2]->img, imgs[3]->img, mask->img, gains), 0);
    for (int k = 0; k < 4; ++k) {
        // Distinct gains expose a swapped index: blue of image 3 uses element 11 and must become
        // 112. With mask 255 the gain is added in full, and five pixels are too few for a 16-pixel
        // block, so this runs the tail form.
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(imgs[k]->bytes[static_cast<size_t>(ch)], 100 + gains[4 * ch + k]);
    }
    VImage none = imgs[0]->img;
    none.height = 0;
    // A null plane is acceptable here because an image of height 0 has no pixel to read, even
    // though the mask still has a row.
    none.data[0] = nullptr;
    EXPECT_EQ(faceBlendCPU(none, none, none, none, mask->img, gains), 0);
}

// ---- Sharpening ----------------------------------------------------------------------------------

// The unsharp plane S written out directly: [1 4 6 4 1] / 16 rows then columns, mirrored ends.
std::vector<uint8_t> sharpenedPlane(const VImage& p) {
    const int32_t w = static_cast<int32_t>(p.width), h = static_cast<int32_t>(p.height);
    // A tap that falls outside is replaced by the one on the other side of the centre: for i = 1
    // and offset -2, index -1 becomes 3, not 1. The replacement has to lie inside the plane, which
    // needs n of at least 4; with n = 3 the same tap would read index 3. This is why the smallest
    // shape tested is 4x4.
    auto tap = [](int32_t i, int32_t off, int32_t n) {
        const int32_t j = i + off;
        return (j < 0 || j >= n) ? i - off : j;
    };
    const int32_t k[5] = {1, 4, 6, 4, 1};
    // The row pass fills the whole buffer first, because the column pass reads up to two rows
    // below the current one.
    std::vector<int32_t> r(static_cast<size_t>(w * h));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            int32_t s = 0;
            for (int32_t o = -2; o <= 2; ++o) s += k[o + 2] * at(p, static_cast<uint32_t>(tap(x, o, w)), static_cast<uint32_t>(y));
            // Each pass drops its fraction separately, and merging both shifts into one >> 8 would
            // change results. If row sums 15 and 17 each carry half the column weight, they become
            // 0 and 1, then 8 >> 4 = 0, while a single shift of 256 >> 8 gives 1.
            r[static_cast<size_t>(y * w + x)] = s >> 4;
        }
    }
    std::vector<uint8_t> out(static_cast<size_t>(w * h));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            int32_t v = 0;
            for (int32_t o = -2; o <= 2; ++o) v += k[o + 2] * r[static_cast<size_t>(tap(y, o, h) * w + x)];
            v >>= 4;
            // This is the pixel plus half its distance from the blur, 1.5 p - 0.5 v, kept in
            // integers. It ranges below 0 and above 255, so the clamp further down is needed.
            const int32_t d = 3 * at(p, static_cast<uint32_t>(x), static_cast<uint32_t>(y)) - v;
            // Division in C++ truncates toward zero, so negative values are rounded down by hand:
            // -3 gives -((3 + 1) / 2) = -2, the same as -3 >> 1.
            const int32_t q = d >= 0 ? d / 2 : -((-d + 1) / 2);  // arithmetic shift by one
            out[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(std::min(std::max(q, 0), 255));
        }
    }
    return out;
}

TEST(CpuWeightSharpen, UnitWeightWritesTheUnsharpPlaneUnderTheMask) {
    struct Shape {
        uint32_t w, h, pad;
    } shapes[] = {{4, 4, 0}, {5, 7, 3}, {20, 18, 0}, {37, 150, 5}, {64, 65, 0}};
    for (const Shape& s : shapes) {
        for (bool scalar : {false, true}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (scalar ? " scalar" : " neon"));
            std::unique_ptr<ScalarOnly> off;
            if (scalar) off = std::make_unique<ScalarOnly>();
            auto plane = randomImage(s.w, s.h, kVIFormatGray, s.w * 31 + s.h, s.pad);
            // The reference has to be computed before the call, because weightSharpen writes its
            // result into the plane it reads.
            const std::vector<uint8_t> want = sharpenedPlane(plane->img);
            auto full = makeTestImage(s.w, s.h, kVIFormatGray, 1, 255);
            ASSERT_EQ(weightSharpen(&plane->img, &full->img, 1.0f), 0);
            for (uint32_t y = 0; y < s.h; ++y) {
                for (uint32_t x = 0; x < s.w; ++x) ASSERT_EQ(at(plane->img, x, y), want[y * s.w + x]) << x << "," << y;
            }
        }
    }
}

TEST(CpuWeightSharpen, MaskMixFlatPlaneAndBrightPixel) {
    // A mask of 0 keeps the plane, 128 mixes it with the sharpened plane.
    auto plane = randomImage(23, 19, kVIFormatGray, 5);
    // Both snapshots are taken before the first call. They stay valid for the second one, since a
    // mask of 0 must leave the plane as it was.
    const std::vector<uint8_t> sharp = sharpenedPlane(plane->img);
    const std::vector<uint8_t> before = plane->bytes;
    auto mask = makeTestImage(23, 19, kVIFormatGray, 0, 0);
    ASSERT_EQ(weightSharpen(&plane->img, &mask->img, 2.0f), 0);
    EXPECT_EQ(plane->bytes, before);
    std::memset(mask->bytes.data(), 128, mask->bytes.size());
    ASSERT_EQ(weightSharpen(&plane->img, &mask->img, 0.5f), 0);
    for (uint32_t i = 0; i < 23 * 19; ++i) {
        // The weight of 0.5 has no term here: the mask value alone sets the mix. With sharp 200
        // and before 100 the result is (25600 + 12700) / 255 = 150.
        ASSERT_EQ(plane->bytes[i], (128 * sharp[i] + 127 * before[i]) / 255) << i;
    }
    // A flat plane is a fixed point of each step. Blurring 99 gives 99, (3 * 99 - 99) / 2 is 99
    // again, and mixing 99 with 99 changes nothing, so neither the mask nor the weight may show.
    for (float w : {0.5f, 1.0f, 3.0f}) {
        auto flat = makeTestImage(30, 30, kVIFormatGray, 2, 99);
        auto m = randomImage(30, 30, kVIFormatGray, 8);
        ASSERT_EQ(weightSharpen(&flat->img, &m->img, w), 0);
        for (uint32_t y = 0; y < 30; ++y) {
            for (uint32_t x = 0; x < 30; ++x) ASSERT_EQ(at(flat->img, x, y), 99) << w;
        }
    }
    auto dot = makeTestImage(9, 9, kVIFormatGray, 0, 0);
    at(dot->img, 4, 4) = 255;
    auto full = makeTestImage(9, 9, kVIFormatGray, 0, 255);
    ASSERT_EQ(weightSharpen(&dot->img, &full->img, 1.0f), 0);
    // The blur at the dot is 255 -> 95 -> 35, so (765 - 35) / 2 = 365 is limited to 255. Beside it
    // the plane is 0 and the blur 23, which gives a negative value and therefore 0.
    EXPECT_EQ(at(dot->img, 4, 4), 255);
    for (auto p : {std::make_pair(3, 4), std::make_pair(5, 4), std::make_pair(4, 3), std::make_pair(4, 5),
                   std::make_pair(2, 4), std::make_pair(3, 3)}) {
        EXPECT_EQ(at(dot->img, static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second)), 0);
    }
}

TEST(CpuWeightSharpen, StrongWeightAddsTheGaussianStep) {
    for (float w : {3.0f, 1.5f}) {
        SCOPED_TRACE(w);
        auto plane = randomImage(40, 33, kVIFormatGray, 17);
        const std::vector<uint8_t> sharp = sharpenedPlane(plane->img);
        auto s = makeTestImage(40, 33, kVIFormatGray);
        for (uint32_t y = 0; y < 33; ++y) std::memcpy(rowOf(s->img, y), &sharp[y * 40], 40);
        auto g = makeTestImage(40, 33, kVIFormatGray);
        ASSERT_EQ(zamuFilterGaussian5x5(&s->img, &g->img), 0);
        // Above weight 1 the sharpened plane S is pushed away from its Gaussian G: (1 + k) S - k
        // G. Weight 3 gives k = 1, so S = 120 and G = 100 become 140; weight 1.5 gives k = 0.25
        // and 125.
        const float k = (w - 1.0f) * 0.5f;
        auto full = makeTestImage(40, 33, kVIFormatGray, 0, 255);
        ASSERT_EQ(weightSharpen(&plane->img, &full->img, w), 0);
        for (uint32_t y = 0; y < 33; ++y) {
            for (uint32_t x = 0; x < 40; ++x) {
                // fma rounds once, after the subtraction. Since the result is truncated to an
                // integer, a second rounding could move a value across a whole number and change
                // the pixel.
                const float v = std::fma(-k, static_cast<float>(at(g->img, x, y)),
                                         (1.0f + k) * static_cast<float>(at(s->img, x, y)));
                // The limits are applied before the cast, because converting a float outside the
                // range of uint8_t is undefined.
                const uint8_t want = v <= 0.0f ? 0 : (v >= 255.0f ? 255 : static_cast<uint8_t>(v));
                ASSERT_EQ(at(plane->img, x, y), want) << x << "," << y;
            }
        }
    }
}

TEST(CpuWeightSharpen, Refusals) {
    auto plane = makeTestImage(8, 8, kVIFormatGray);
    auto other = makeTestImage(8, 9, kVIFormatGray);
    {
        zbtest::LogCapture log;
        EXPECT_EQ(weightSharpen(&plane->img, &other->img, 1.0f), 3);
        EXPECT_TRUE(log.contains("invalid image!") && log.contains("dstImg wid") && log.contains("mskImg wid"))
            << log.all();
    }
    // Sides below 4 are refused: the mirrored taps of the five-tap filter would fall outside the
    // plane.
    for (auto wh : {std::make_pair(3u, 8u), std::make_pair(8u, 3u), std::make_pair(1u, 1u)}) {
        auto p = makeTestImage(wh.first, wh.second, kVIFormatGray);
        auto m = makeTestImage(wh.first, wh.second, kVIFormatGray);
        EXPECT_EQ(weightSharpen(&p->img, &m->img, 1.0f), 3) << wh.first << "x" << wh.second;
    }
    EXPECT_EQ(weightSharpen(nullptr, &other->img, 1.0f), 3);
    for (long n : {1L, 2L}) {
        zbtest::LogCapture log;
        // The mask is created before the failure is armed, so the counted allocations are those of
        // weightSharpen. Counts 1 and 2 must each end in code 5.
        auto m = makeTestImage(8, 8, kVIFormatGray);
        imgOpsFailAllocAfter(n);
        EXPECT_EQ(weightSharpen(&plane->img, &m->img, 1.0f), 5);
        imgOpsFailAllocAfter(0);
        EXPECT_TRUE(log.contains("createImage failed")) << log.all();
    }
}

// ---- Gain map ------------------------------------------------------------------------------------

TEST(CpuGainmap, DifferenceLevelsAndMinMax) {
    // The third number is the level expected for the difference of the first two: 0 stays 0, 1 to
    // 9 become 100, and from 10 on it is ten times the difference, limited to 255. So 11 gives
    // 110, 25 gives 250 and 26 would give 260 -> 255.
    const int pairs[][3] = {{50, 50, 0},   {50, 51, 100},  {51, 50, 100},  {50, 59, 100},  {60, 50, 100},
                            {50, 61, 110}, {75, 50, 250},  {50, 76, 255},  {0, 255, 255},  {255, 225, 255}};
    auto a = makeTestImage(10, 1, kVIFormatR8G8B8);
    auto b = makeTestImage(10, 1, kVIFormatR8G8B8);
    auto d = makeTestImage(10, 1, kVIFormatR8G8B8);
    for (int i = 0; i < 10; ++i) {
        for (int c = 0; c < 3; ++c) {
            a->bytes[static_cast<size_t>(3 * i + c)] = static_cast<uint8_t>(pairs[i][0]);
            b->bytes[static_cast<size_t>(3 * i + c)] = static_cast<uint8_t>(pairs[i][1]);
        }
    }
    adsDiff(a->img, b->img, d->img);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d->bytes[static_cast<size_t>(3 * i + 1)], pairs[i][2]) << i;

    for (bool scalar : {false, true}) {
        std::unique_ptr<ScalarOnly> off;
        if (scalar) off = std::make_unique<ScalarOnly>();
        auto g = makeTestImage(35, 3, kVIFormatGray, 4, 120);
        at(g->img, 17, 1) = 30;
        // Column 34 of row 2 is the very last pixel and lies past two groups of 16, so a scan that
        // drops the row tail misses the maximum.
        at(g->img, 34, 2) = 201;
        // 255 and 0 are neutral start values: the first pixel read replaces or equals them.
        uint8_t lo = 255, hi = 0;
        minMaxGray(g->img, &lo, &hi);
        EXPECT_EQ(lo, 30);
        EXPECT_EQ(hi, 201);
        lo = 10;
        hi = 250;  // the caller's start values take part
        minMaxGray(g->img, &lo, &hi);
        EXPECT_EQ(lo, 10);
        EXPECT_EQ(hi, 250);
    }
}

// The stages written out with the library's own calls, then the stretch.
std::unique_ptr<TestImage> gainmapOracle(const VImage& a, const VImage& b, uint32_t w, uint32_t h, float s) {
    // The order of the stages is part of the result: resize both sources, take the difference
    // levels, convert to luma, blur, and only then stretch. Taking levels before resizing would
    // interpolate between 0 and 100 and give other values.
    auto ra = makeTestImage(w, h, kVIFormatR8G8B8), rb = makeTestImage(w, h, kVIFormatR8G8B8);
    EXPECT_EQ(zamuResizeBilinear(&a, &ra->img, nullptr), 0);
    EXPECT_EQ(zamuResizeBilinear(&b, &rb->img, nullptr), 0);
    auto d = makeTestImage(w, h, kVIFormatR8G8B8);
    for (size_t i = 0; i < d->bytes.size(); ++i) {
        const int diff = std::abs(ra->bytes[i] - rb->bytes[i]);
        d->bytes[i] = static_cast<uint8_t>(diff == 0 ? 0 : (diff < 10 ? 100 : std::min(10 * diff, 255)));
    }
    auto y = makeTestImage(w, h, kVIFormatNV21);
    EXPECT_EQ(zamuRGBToNV21Rows(&d->img, &y->img, 0, static_cast<int32_t>(h)), 0);
    // A Gray view of the Y plane, without a copy. It points into y, which therefore has to stay
    // alive through the blur.
    VImage luma = y->img;
    luma.format = kVIFormatGray;
    luma.data[1] = nullptr;
    auto l = makeTestImage(w, h, kVIFormatGray);
    EXPECT_EQ(zamuBoxBlurGrayRowsV2(&luma, &l->img, 3, 0, static_cast<int32_t>(h), 0), 0);
    int lo = 255, hi = 0;
    for (uint32_t yy = 0; yy < h; ++yy) {
        for (uint32_t x = 0; x < w; ++x) {
            lo = std::min<int>(lo, at(l->img, x, yy));
            hi = std::max<int>(hi, at(l->img, x, yy));
        }
    }
    auto out = makeTestImage(w, h, kVIFormatGray);
    // A flat plane has no range to stretch; returning here also keeps hi - lo from being a zero
    // divisor.
    if (lo == hi) return out;
    // The strength is limited to 0 to 2 and scales the stretch. With lo = 20, hi = 120 and
    // strength 1, k is 2.55 and a blurred 70 becomes 127.5 -> 127. With strength 2, k is 5.1 and a
    // blurred 100 already exceeds 255 and is limited.
    const float k = std::min(std::max(s, 0.0f), 2.0f) * 255.0f / static_cast<float>(hi - lo);
    for (uint32_t yy = 0; yy < h; ++yy) {
        for (uint32_t x = 0; x < w; ++x) {
            const float t = static_cast<float>(at(l->img, x, yy) - lo) * k;
            at(out->img, x, yy) = t >= 255.0f ? 255 : static_cast<uint8_t>(t);
        }
    }
    return out;
}

TEST(CpuGainmap, BlendMaskStretchesTheBlurredDifference) {
    auto a = randomImage(90, 70, kVIFormatR8G8B8, 1);
    auto b = makeTestImage(90, 70, kVIFormatR8G8B8);
    b->bytes = a->bytes;
    // A changed patch in b.
    for (uint32_t y = 20; y < 40; ++y) {
        // Flipping one bit moves green by exactly 64 up or down for any start value, so it cannot
        // wrap, and the level there is at its limit of 255 before the resize spreads it.
        for (uint32_t x = 30; x < 60; ++x) rowOf(b->img, y)[3 * x + 1] ^= 0x40;
    }
    // 3 and -1 lie outside the accepted range and must act like 2 and 0.
    for (float s : {1.0f, 0.4f, 2.0f, 3.0f, -1.0f}) {
        SCOPED_TRACE(s);
        // The 0xCD fill makes a pixel that was never written stand out.
        auto mask = makeTestImage(48, 36, kVIFormatGray, 3, 0xCD);
        ASSERT_EQ(calcGainmapBlendMask(a->img, b->img, mask->img, s), 0);
        auto want = gainmapOracle(a->img, b->img, 48, 36, s);
        EXPECT_EQ(firstDiff(mask->img, want->img), "");
    }
    // Identical sources: an all-zero mask.
    auto mask = makeTestImage(48, 36, kVIFormatGray, 0, 0xCD);
    ASSERT_EQ(calcGainmapBlendMask(a->img, a->img, mask->img, 1.0f), 0);
    for (uint8_t v : mask->bytes) ASSERT_EQ(v, 0);
    // Refusals and temporaries.
    auto gray = makeTestImage(90, 70, kVIFormatGray);
    {
        zbtest::LogCapture log;
        EXPECT_EQ(calcGainmapBlendMask(gray->img, a->img, mask->img, 1.0f), 3);
        EXPECT_TRUE(log.contains("unsupport format 9  2")) << log.all();
    }
    // Each count from 1 to 5 must make the call return 5, and the failure is cleared before the
    // next round.
    for (long n = 1; n <= 5; ++n) {
        imgOpsFailAllocAfter(n);
        EXPECT_EQ(calcGainmapBlendMask(a->img, b->img, mask->img, 1.0f), 5) << n;
        imgOpsFailAllocAfter(0);
    }
}

TEST(CpuGainmap, TwoMaskBlend) {
    auto src = randomImage(21, 9, kVIFormatR8G8B8, 3, 2);
    auto blur = randomImage(21, 9, kVIFormatR8G8B8, 4);
    auto m1 = randomImage(21, 9, kVIFormatGray, 5);
    auto m2 = randomImage(21, 9, kVIFormatGray, 6, 1);
    auto dst = makeTestImage(21, 9, kVIFormatR8G8B8);
    ASSERT_EQ(gainmapBlend(dst->img, src->img, blur->img, m1->img, m2->img), 0);
    for (uint32_t y = 0; y < 9; ++y) {
        for (uint32_t x = 0; x < 21; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int a = rowOf(src->img, y)[3 * x + c], b = rowOf(blur->img, y)[3 * x + c];
                const int k1 = at(m1->img, x, y), k2 = at(m2->img, x, y);
                // Both steps truncate on their own, so they cannot be merged. With a = 200, b =
                // 100 and k1 = k2 = 128, t is 38200 / 255 -> 149 and the result is 44472 / 255 ->
                // 174.
                const int t = (a * (255 - k1) + b * k1) / 255;
                ASSERT_EQ(rowOf(dst->img, y)[3 * x + c], ((255 - k2) * a + k2 * t) / 255);
            }
        }
    }
    // m2 = 0 keeps the source; m1 = m2 = 255 gives the second image; in place works.
    auto zero = makeTestImage(21, 9, kVIFormatGray, 0, 0);
    auto full = makeTestImage(21, 9, kVIFormatGray, 0, 255);
    ASSERT_EQ(gainmapBlend(dst->img, src->img, blur->img, m1->img, zero->img), 0);
    EXPECT_EQ(firstDiff(dst->img, src->img), "");
    // This call overwrites src, so it has to follow the checks that still need the original
    // pixels. The later calls use src for its size only and must be refused.
    ASSERT_EQ(gainmapBlend(src->img, src->img, blur->img, full->img, full->img), 0);
    EXPECT_EQ(firstDiff(src->img, blur->img), "");
    auto small = makeTestImage(20, 9, kVIFormatGray);
    EXPECT_EQ(gainmapBlend(dst->img, src->img, blur->img, small->img, full->img), 3);
    EXPECT_EQ(gainmapBlend(dst->img, src->img, makeTestImage(21, 8, kVIFormatR8G8B8)->img, full->img, full->img), 3);
}

}  // namespace
