// Skin-probability table (shape, statistics, sample entries) and the masks built from it.
#include <gtest/gtest.h>

#include <cmath>

#include "facebeauty/vskinmask.h"
#include "fb_test_util.h"
#include "test_support.h"

namespace {

using fbt::Img;
using fbt::Mask;

// The table holds 16 slices of 128 x 128 entries: the slice is Y >> 4, and u and v are the 8-bit
// chroma values halved. Swapping u and v still reads inside the table but gives wrong
// probabilities.
inline int T(int slice, int u, int v) { return VSkinBayesTable()[slice * 16384 + u * 128 + v]; }

// For each slice the test counts the non-zero and the saturated (255) entries and finds the box
// around the non-zero ones. The final totals are the sums of the rows listed here, so a change to
// any row's count has to be carried into them.
TEST(VSkinTableTest, SlicesHaveTheirCountsRangesAndCores) {
    struct Slice {
        int nonZero, uMin, uMax, vMin, vMax, saturated;
    } slices[16] = {
        {731, 40, 72, 57, 93, 40},    {1138, 40, 91, 53, 93, 48},   {1558, 40, 92, 48, 101, 65},
        {1977, 40, 95, 42, 109, 104}, {2512, 40, 97, 34, 114, 129}, {2812, 36, 112, 36, 116, 180},
        {3349, 37, 107, 23, 119, 299}, {3623, 32, 107, 24, 116, 390}, {4059, 30, 105, 19, 112, 405},
        {4108, 27, 103, 13, 106, 384}, {3681, 25, 101, 10, 101, 316}, {2814, 22, 93, 32, 96, 217},
        {2275, 24, 92, 33, 93, 159},  {1870, 12, 87, 44, 93, 81},   {1633, 12, 86, 51, 93, 76},
        {1211, 30, 83, 52, 93, 53},
    };
    int total = 0, total255 = 0;
    for (int s = 0; s < 16; ++s) {
        // The limits start outside the valid range, so the first non-zero entry sets all four. A
        // slice with no entries would report 128 and -1.
        int n = 0, sat = 0, uMin = 128, uMax = -1, vMin = 128, vMax = -1;
        for (int u = 0; u < 128; ++u) {
            for (int v = 0; v < 128; ++v) {
                const int t = T(s, u, v);
                // Zero entries are skipped before the limits are updated; otherwise every box
                // would span the full 0 to 127.
                if (t == 0) continue;
                ++n;
                sat += t == 255;
                uMin = std::min(uMin, u);
                uMax = std::max(uMax, u);
                vMin = std::min(vMin, v);
                vMax = std::max(vMax, v);
            }
        }
        EXPECT_EQ(n, slices[s].nonZero) << "slice " << s;
        EXPECT_EQ(sat, slices[s].saturated) << "slice " << s;
        EXPECT_EQ(uMin, slices[s].uMin) << "slice " << s;
        EXPECT_EQ(uMax, slices[s].uMax) << "slice " << s;
        EXPECT_EQ(vMin, slices[s].vMin) << "slice " << s;
        EXPECT_EQ(vMax, slices[s].vMax) << "slice " << s;
        total += n;
        total255 += sat;
    }
    EXPECT_EQ(total, 39351);
    EXPECT_EQ(total255, 2946);
}

TEST(VSkinTableTest, SampleEntries) {
    // U 100 and V 160 index as 50 and 80 after halving.
    for (int s = 0; s < 16; ++s) EXPECT_GE(T(s, 50, 80), 254) << "skin chroma U 100, V 160, slice " << s;
    EXPECT_EQ(T(0, 45, 85), 203);
    EXPECT_EQ(T(1, 45, 85), 203);
    for (int s = 8; s <= 10; ++s) EXPECT_GE(T(s, 45, 85), 254) << "U 90, V 170, slice " << s;
    // 64 is the halved neutral chroma of 128. Grey counts as more skin-like as the luma slice
    // rises, from 39 in slice 0 to 247 in slice 15.
    EXPECT_EQ(T(0, 64, 64), 39);
    EXPECT_EQ(T(8, 64, 64), 80);
    EXPECT_EQ(T(12, 64, 64), 170);
    EXPECT_EQ(T(15, 64, 64), 247);
}

// These checks look at the shape of the data, not at single entries: smoothness within a slice,
// change between slices, and the tilt of the cluster in U and V.
TEST(VSkinTableTest, StatisticsOfALearnedTable) {
    // Mean step between neighbouring non-zero cells along U or V: about 12.
    double sum = 0;
    long n = 0;
    for (int s = 0; s < 16; ++s) {
        for (int u = 0; u < 128; ++u) {
            for (int v = 0; v < 128; ++v) {
                const int a = T(s, u, v);
                if (a == 0) continue;
                // The comma keeps the sum and the count under the same condition. Looking only at
                // the next cell along each axis counts every neighbouring pair once.
                if (u + 1 < 128 && T(s, u + 1, v)) sum += std::abs(a - T(s, u + 1, v)), ++n;
                if (v + 1 < 128 && T(s, u, v + 1)) sum += std::abs(a - T(s, u, v + 1)), ++n;
            }
        }
    }
    EXPECT_NEAR(sum / n, 12.0, 2.0);
    // Mean step between neighbouring luma slices over cells set in either: roughly 25 to 30.
    sum = 0;
    n = 0;
    for (int s = 0; s + 1 < 16; ++s) {
        for (int c = 0; c < 16384; ++c) {
            const int a = VSkinBayesTable()[s * 16384 + c], b = VSkinBayesTable()[(s + 1) * 16384 + c];
            // Cells that are zero in both slices are left out, since they would pull the mean
            // towards 0. A cell set in just one slice adds its full value.
            if (a || b) sum += std::abs(a - b), ++n;
        }
    }
    EXPECT_GT(sum / n, 22.0);
    EXPECT_LT(sum / n, 34.0);
    // U and V negatively correlated, about -0.5 (value-weighted, all slices).
    double sw = 0, su = 0, sv = 0;
    for (int s = 0; s < 16; ++s) {
        for (int u = 0; u < 128; ++u) {
            for (int v = 0; v < 128; ++v) {
                const double w = T(s, u, v);
                // Each cell weighs as much as its table value, so zero entries add nothing and
                // need no test.
                sw += w, su += w * u, sv += w * v;
            }
        }
    }
    const double mu = su / sw, mv = sv / sw;
    double cuu = 0, cvv = 0, cuv = 0;
    for (int s = 0; s < 16; ++s) {
        for (int u = 0; u < 128; ++u) {
            for (int v = 0; v < 128; ++v) {
                const double w = T(s, u, v);
                // The sums are not divided by the total weight, because it cancels out in the
                // ratio below.
                cuu += w * (u - mu) * (u - mu), cvv += w * (v - mv) * (v - mv), cuv += w * (u - mu) * (v - mv);
            }
        }
    }
    EXPECT_NEAR(cuv / std::sqrt(cuu * cvv), -0.5, 0.1);
}

TEST(VSkinTableTest, SameTableOnEveryBuild) {
    // FNV-1a of the whole table: x86 and AArch64 builds must generate the same bytes.
    uint32_t h = 2166136261u;
    // Each step is reversible in 32-bit arithmetic, so changing any single byte changes the
    // result, and so does the order of the bytes. The unsigned multiplication wraps by definition.
    for (int i = 0; i < kVSkinBayesTableSize; ++i) h = (h ^ VSkinBayesTable()[i]) * 16777619u;
    EXPECT_EQ(h, 0x2207fc31u) << std::hex << h;
}

TEST(VSkinMaskTest, Nv21AndYv12LookUpEveryPixel) {
    Img nv(6, 4, kVIFormatNV21);
    fbt::fillRandom(nv.get(), 1);
    // Y 200 selects slice 12, while V 160 and U 100 select entry (50, 80), which SampleEntries
    // requires to be at least 254. Chroma row 0 serves luma rows 0 and 1, so the pair at bytes 2
    // and 3 belongs to pixel (2, 1).
    fbt::px(nv.get(), 0, 2, 1) = 200;
    fbt::px(nv.get(), 1, 2, 0) = 160;  // V
    fbt::px(nv.get(), 1, 3, 0) = 100;  // U
    Mask m(6, 4);
    ASSERT_EQ(VSkinMask_Bayes_YUV(nullptr, nv.get(), m.get()), 0);
    EXPECT_GE(m.at(2, 1), 254);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            // x & ~1 is the V byte of the pixel's pair and the next byte is its U. Pixels 4 and 5
            // both read bytes 4 and 5.
            const int Y = fbt::px(nv.v, 0, x, y), V = fbt::px(nv.v, 1, x & ~1, y / 2), U = fbt::px(nv.v, 1, (x & ~1) + 1, y / 2);
            ASSERT_EQ(m.at(x, y), T(Y >> 4, U >> 1, V >> 1)) << x << "," << y;
        }
    }
    Img yv(6, 4, kVIFormatYV12);
    ASSERT_EQ(VImgConvert(nv.get(), yv.get()), 0);
    Mask m2(6, 4);
    ASSERT_EQ(VSkinMask_Bayes_YUV(nullptr, yv.get(), m2.get()), 0);
    // YV12 keeps V and U in planes of their own, so equal masks show that the lookup does not mix
    // them up.
    EXPECT_EQ(fbt::samples(m2.m), fbt::samples(m.m));

    // A larger frame is shrunk to the mask by nearest samples first.
    Img big(12, 8, kVIFormatNV21), small(6, 4, kVIFormatNV21);
    fbt::fillRandom(big.get(), 2);
    // The reference is made by an explicit nearest resize, mode 0. A smoother filter would change
    // the samples and so the table entries looked up.
    ASSERT_EQ(VImgResize(nullptr, big.get(), small.get(), 0), 0);
    Mask mb(6, 4), ms(6, 4);
    ASSERT_EQ(VSkinMask_Bayes_YUV(nullptr, big.get(), mb.get()), 0);
    ASSERT_EQ(VSkinMask_Bayes_YUV(nullptr, small.get(), ms.get()), 0);
    EXPECT_EQ(fbt::samples(mb.m), fbt::samples(ms.m));

    // Formats without chroma of the table's kind are refused with nothing written.
    Img i420(6, 4, kVIFormatYUV);
    // The mask still holds the earlier result, so a marker value makes any write visible.
    memset(m.m.data, 0x11, static_cast<size_t>(m.m.pitch) * 4);
    EXPECT_EQ(VSkinMask_Bayes_YUV(nullptr, i420.get(), m.get()), -4);
    EXPECT_EQ(fbt::samples(m.m), std::vector<uint8_t>(24, 0x11));
}

TEST(VSkinMaskTest, PackedImagesGoThroughNv21WithOddEdgesZero) {
    // The odd size leaves one column and one row without a full 2 x 2 chroma block. The marker
    // shows that their zeros are really written and not just left over.
    Img bgr(7, 5, kVIFormatB8G8R8);
    fbt::fillRandom(bgr.get(), 3);
    Mask m(7, 5);
    memset(m.m.data, 0x77, static_cast<size_t>(m.m.pitch) * 5);
    ASSERT_EQ(VSkinMask_Bayes_RGB(nullptr, bgr.get(), m.get()), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(m.at(i, 4), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.at(6, i), 0);
    // The 6 x 4 part equals the mask of the converted image.
    VImage even = *bgr.get();
    even.width = 6;
    even.height = 4;
    Img nv(6, 4, kVIFormatNV21);
    ASSERT_EQ(VImgConvert(&even, nv.get()), 0);
    Mask ref(6, 4);
    ASSERT_EQ(VSkinMask_Bayes_YUV(nullptr, nv.get(), ref.get()), 0);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) ASSERT_EQ(m.at(x, y), ref.at(x, y)) << x << "," << y;
    }
    // NV21 passes straight through.
    Mask direct(6, 4);
    // For an NV21 frame of the mask's size, the RGB entry point must give the same mask as the YUV
    // one.
    ASSERT_EQ(VSkinMask_Bayes_RGB(nullptr, nv.get(), direct.get()), 0);
    EXPECT_EQ(fbt::samples(direct.m), fbt::samples(ref.m));
    // A Gray image of another size fails at the resize and says so.
    Img gray(10, 10, kVIFormatGray);
    // The capture has to exist before the call whose message it collects. The returned 2 is the
    // code VImgResize gives for Gray.
    zbtest::LogCapture log;
    EXPECT_EQ(VSkinMask_Bayes_RGB(nullptr, gray.get(), m.get()), 2);
    EXPECT_TRUE(log.contains("VSkinMask_Bayes_RGB")) << log.all();
}

}  // namespace
