// Colour conversions: pair table, vector rows against their scalar twins, pixel helpers, HSV planes.
#include <gtest/gtest.h>

#include <cmath>

#include "fb_test_util.h"

namespace {

using fbt::Img;
using fbt::px;

// Rounds halves upward and then clamps, so 2.5 gives 3, -3 gives 0 and 300 gives 255.
int clamp255(double v) { return static_cast<int>(std::min(std::max(std::floor(v + 0.5), 0.0), 255.0)); }

TEST(VConvertTest, PixelRulesOnKnownColours) {
    Img bgr(1, 1, kVIFormatB8G8R8), gray(1, 1, kVIFormatGray);
    bgr->data[0][0] = 10;
    bgr->data[0][1] = 20;
    bgr->data[0][2] = 30;
    ASSERT_EQ(VImgConvert(bgr.get(), gray.get()), 0);
    // 0.114 * 10 + 0.587 * 20 + 0.299 * 30 = 21.85, which rounds to 22.
    EXPECT_EQ(gray->data[0][0], 22);

    float b, g, r;
    VYuv2RgbPix(&b, &g, &r, 128, 128, 128);
    EXPECT_FLOAT_EQ(b, 128);
    EXPECT_FLOAT_EQ(g, 128);
    EXPECT_FLOAT_EQ(r, 128);

    float h, s, v;
    VRgb2HsvPix(&h, &s, &v, 255, 0, 0, 0.5f);  // pure blue: hue 240
    // The last argument is a hue offset in turns: 240/360 + 0.5 = 1.1667, and the whole turn is
    // dropped to leave 0.1667.
    EXPECT_NEAR(h, 240.0 / 360.0 + 0.5 - 1.0, 1e-6);
    EXPECT_NEAR(s, 1.0, 1e-6);
    EXPECT_FLOAT_EQ(v, 1.0f);
    VRgb2HsvPix(&h, &s, &v, 90, 90, 90, 0.5f);
    EXPECT_FLOAT_EQ(s, 0.0f);
    // Grey has no hue of its own, so the offset alone comes back.
    EXPECT_FLOAT_EQ(h, 0.5f);

    // The same offset is taken off again on the way back: 0.5 - 0.5 is hue 0, which is pure red.
    VHsv2RgbPix(&b, &g, &r, 0.5f, 1.0f, 1.0f, 0.5f);
    EXPECT_FLOAT_EQ(b, 0.0f);
    EXPECT_FLOAT_EQ(g, 0.0f);
    EXPECT_FLOAT_EQ(r, 255.0f);
    // Hues far outside 0..1 wrap by whole turns instead of looping.
    VHsv2RgbPix(&b, &g, &r, 0.5f + 7.0f, 1.0f, 1.0f, 0.5f);
    EXPECT_FLOAT_EQ(r, 255.0f);
    // A NaN hue has no right colour; the test asks only that NaN does not reach the red output.
    VHsv2RgbPix(&b, &g, &r, NAN, 1.0f, 1.0f, 0.5f);
    EXPECT_FALSE(std::isnan(r));

    float L, A, B2, X, Y, Z;
    // The colour equals the reference white, so each ratio is 1 and Lab must be 100, 0, 0.
    VXyz2LabPix(&L, &A, &B2, 95.05f, 100.0f, 108.9f, 95.05f, 100.0f, 108.9f);
    EXPECT_NEAR(L, 100.0f, 1e-4);
    EXPECT_NEAR(A, 0.0f, 1e-4);
    EXPECT_NEAR(B2, 0.0f, 1e-4);
    VRgb2XyzPix(&X, &Y, &Z, 0, 0, 0);
    EXPECT_FLOAT_EQ(Y, 0.0f);
    VRgb2XyzPix(&X, &Y, &Z, 255, 255, 255);
    EXPECT_NEAR(Y, 100.0f, 0.1f);
}

TEST(VConvertTest, SizeMismatchAndUnservedPairsWriteNothing) {
    Img a(8, 4, kVIFormatB8G8R8), b(8, 6, kVIFormatNV21);
    // The widths agree and the heights, 4 and 6, do not; a size mismatch returns 2, distinct from
    // the -4 of an unserved pair below.
    EXPECT_EQ(VImgConvert(a.get(), b.get()), 2);
    struct Pair {
        uint32_t s, d;
    } pairs[] = {{kVIFormatGray, kVIFormatNV21}, {kVIFormatNV21, kVIFormatB8G8R8A8}, {kVIFormatR8G8B8, kVIFormatGray},
                 {kVIFormatYUV, kVIFormatB8G8R8}, {kVIFormatNV12, kVIFormatB8G8R8}};
    for (const Pair& p : pairs) {
        Img s(8, 4, p.s), d(8, 4, p.d);
        fbt::fillRandom(s.get(), 1);
        fbt::fillRandom(d.get(), 2);
        // The destination is filled with its own random data and copied first, so a partial write
        // before the refusal would show up.
        const std::vector<uint8_t> before = fbt::samples(d.v);
        EXPECT_EQ(VImgConvert(s.get(), d.get()), -4) << p.s << " -> " << p.d;
        EXPECT_EQ(fbt::samples(d.v), before) << p.s << " -> " << p.d;
    }
    // A served pair with a missing plane fails instead of reporting success.
    Img s(8, 4, kVIFormatNV21), d(8, 4, kVIFormatYV12);
    // The struct copy points at the same planes as d, so clearing a pointer in the copy leaves d
    // itself intact.
    VImage broken = *d.get();
    broken.data[2] = nullptr;
    EXPECT_EQ(VImgConvert(s.get(), &broken), -1);
}

TEST(VConvertTest, PlaneAndChannelMovesOfThePairTable) {
    const int32_t w = 6, h = 4;
    // Packed to packed, alpha set or kept.
    Img bgr(w, h, kVIFormatB8G8R8), rgb(w, h, kVIFormatR8G8B8), bgra(w, h, kVIFormatB8G8R8A8), rgba(w, h, kVIFormatR8G8B8A8);
    fbt::fillRandom(bgr.get(), 3);
    ASSERT_EQ(VImgConvert(bgr.get(), rgb.get()), 0);
    ASSERT_EQ(VImgConvert(bgr.get(), bgra.get()), 0);
    // px takes plane, column and row, and in packed formats the column counts bytes. Bytes 0 and 2
    // of a pixel trade places between the two orders.
    EXPECT_EQ(px(rgb.v, 0, 0, 1), px(bgr.v, 0, 2, 1));
    EXPECT_EQ(px(rgb.v, 0, 2, 1), px(bgr.v, 0, 0, 1));
    EXPECT_EQ(px(bgra.v, 0, 3, 0), 255);
    // Byte 3 + 4 is the alpha of pixel 1. Any value other than 255 shows whether the next
    // conversion keeps alpha or sets it anew.
    px(bgra.get(), 0, 3 + 4, 2) = 17;  // a distinct alpha
    ASSERT_EQ(VImgConvert(bgra.get(), rgba.get()), 0);
    EXPECT_EQ(px(rgba.v, 0, 3 + 4, 2), 17);
    EXPECT_EQ(px(rgba.v, 0, 0 + 4, 2), px(bgra.v, 0, 2 + 4, 2));
    Img back(w, h, kVIFormatB8G8R8);
    ASSERT_EQ(VImgConvert(bgra.get(), back.get()), 0);
    // BGR went to BGRA and back, so all three colours must return exactly; the altered alpha must
    // have no effect on them.
    EXPECT_EQ(fbt::samples(back.v), fbt::samples(bgr.v));

    // NV12 <-> NV21 and the planar moves.
    Img nv21(w, h, kVIFormatNV21), nv12(w, h, kVIFormatNV12), yv12(w, h, kVIFormatYV12), yuv(w, h, kVIFormatYUV),
        nv21b(w, h, kVIFormatNV21);
    fbt::fillRandom(nv21.get(), 4);
    ASSERT_EQ(VImgConvert(nv21.get(), nv12.get()), 0);
    // Both formats interleave chroma in plane 1 and differ only in the order of each pair, so byte
    // 0 of one is byte 1 of the other.
    EXPECT_EQ(px(nv12.v, 1, 0, 1), px(nv21.v, 1, 1, 1));
    EXPECT_EQ(px(nv12.v, 1, 1, 1), px(nv21.v, 1, 0, 1));
    ASSERT_EQ(VImgConvert(nv12.get(), nv21b.get()), 0);
    EXPECT_EQ(fbt::samples(nv21b.v), fbt::samples(nv21.v));
    ASSERT_EQ(VImgConvert(nv21.get(), yv12.get()), 0);
    // Column 2 of a planar chroma row comes from the third pair, bytes 4 and 5 of the interleaved
    // row.
    EXPECT_EQ(px(yv12.v, 1, 2, 1), px(nv21.v, 1, 4, 1));  // V
    EXPECT_EQ(px(yv12.v, 2, 2, 1), px(nv21.v, 1, 5, 1));  // U
    // nv21b still holds the right chroma from the earlier round trip. Clearing its h / 2 = 2
    // chroma rows makes the comparison prove that this conversion wrote them.
    memset(nv21b->data[1], 0, 2 * static_cast<size_t>(nv21b->stride[1]));
    ASSERT_EQ(VImgConvert(yv12.get(), nv21b.get()), 0);
    EXPECT_EQ(fbt::samples(nv21b.v), fbt::samples(nv21.v));
    ASSERT_EQ(VImgConvert(nv21.get(), yuv.get()), 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Each chroma pair is repeated over its 2x2 block. For x = 5, y = 3 the pair starts at
            // byte 4 of row 1, with U at byte 5 for plane 1 and V at byte 4 for plane 2.
            EXPECT_EQ(px(yuv.v, 1, x, y), px(nv21.v, 1, (x & ~1) + 1, y / 2));
            EXPECT_EQ(px(yuv.v, 2, x, y), px(nv21.v, 1, x & ~1, y / 2));
        }
    }
    // Full-size chroma back to pairs: V first, each the rounded mean of its 2x2 block.
    fbt::fillRandom(yuv.get(), 5);
    ASSERT_EQ(VImgConvert(yuv.get(), nv21b.get()), 0);
    for (int32_t j = 0; j < h / 2; ++j) {
        for (int32_t i = 0; i < w / 2; ++i) {
            for (int c = 0; c < 2; ++c) {
                // The pair stores V first, and V is plane 2 of the full-size format, so c = 0
                // reads plane 2 and c = 1 reads plane 1.
                const int p = c == 0 ? 2 : 1;
                const int sum = px(yuv.v, p, 2 * i, 2 * j) + px(yuv.v, p, 2 * i + 1, 2 * j) +
                                px(yuv.v, p, 2 * i, 2 * j + 1) + px(yuv.v, p, 2 * i + 1, 2 * j + 1);
                // Adding 2 before the integer division rounds to nearest with halves up: a sum of
                // 6 gives 2, and a sum of 5 gives 1.
                EXPECT_EQ(px(nv21b.v, 1, 2 * i + c, j), (sum + 2) / 4) << i << "," << j << " c" << c;
            }
        }
    }
    EXPECT_EQ(px(nv21b.v, 0, 3, 2), px(yuv.v, 0, 3, 2));

    // BGRA to full-size YUV by the store rule.
    fbt::fillRandom(bgra.get(), 6);
    ASSERT_EQ(VImgConvert(bgra.get(), yuv.get()), 0);
    // With four bytes per pixel, bytes 4 to 6 are the blue, green and red of pixel 1 in row 1,
    // matching column 1 in the planes below.
    const double B = px(bgra.v, 0, 4, 1), G = px(bgra.v, 0, 5, 1), R = px(bgra.v, 0, 6, 1);
    EXPECT_NEAR(px(yuv.v, 0, 1, 1), clamp255(0.299 * R + 0.587 * G + 0.114 * B), 1);
    EXPECT_NEAR(px(yuv.v, 1, 1, 1), clamp255(0.5 * B - 0.16875 * R - 0.33126 * G + 128), 1);
    EXPECT_NEAR(px(yuv.v, 2, 1, 1), clamp255(0.5 * R - 0.41869 * G - 0.08131 * B + 128), 1);
}

// NV21 <-> packed RGB: the vector rows and the scalar twins agree bit for bit, and both stay
// within one level of the direct formula.
TEST(VConvertTest, Nv21PackedVectorRowsMatchScalarAndFormula) {
    // Multiples of 8 and 16 are mixed with widths that leave a remainder, such as 18 = 16 + 2 and
    // 30 = 16 + 8 + 6, so row ends are compared as well as full vector steps.
    const int32_t widths[] = {2, 6, 8, 10, 16, 18, 30, 64};
    const int32_t heights[] = {2, 4, 6};
    for (uint32_t packed : {kVIFormatB8G8R8, kVIFormatR8G8B8}) {
        for (int32_t w : widths) {
            for (int32_t h : heights) {
                SCOPED_TRACE(std::to_string(packed) + " " + fbt::shape(w, h));
                Img nv(w, h, kVIFormatNV21), rgbVec(w, h, packed), rgbC(w, h, packed);
                fbt::fillRandom(nv.get(), static_cast<uint32_t>(w * 31 + h));
                ASSERT_EQ(VImgConvert(nv.get(), rgbVec.get()), 0);
                {
                    // The inner block bounds the lifetime of this object, so it covers just the
                    // one conversion and the next ones run as before.
                    fbt::ScalarOnly scalar;
                    ASSERT_EQ(VImgConvert(nv.get(), rgbC.get()), 0);
                }
                EXPECT_EQ(fbt::samples(rgbVec.v), fbt::samples(rgbC.v));
                // Red and blue sit at opposite ends of the pixel: offsets 2 and 0 for BGR, 0 and 2
                // for RGB. Green is at 1 in both.
                const int ri = packed == kVIFormatB8G8R8 ? 2 : 0, bi = 2 - ri;
                for (int32_t y = 0; y < h; ++y) {
                    for (int32_t x = 0; x < w; ++x) {
                        const double Y = px(nv.v, 0, x, y);
                        // Pixels 2k and 2k + 1 in two neighbouring rows share one pair, with V at
                        // the even byte and U after it.
                        const double V = px(nv.v, 1, x & ~1, y / 2) - 128.0;
                        const double U = px(nv.v, 1, (x & ~1) + 1, y / 2) - 128.0;
                        const uint8_t* o = rgbVec->data[0] + y * rgbVec->stride[0] + 3 * x;
                        ASSERT_NEAR(o[ri], clamp255(Y + 1.402 * V), 1) << x << "," << y;
                        ASSERT_NEAR(o[1], clamp255(Y - 0.34413 * U - 0.71414 * V), 1) << x << "," << y;
                        ASSERT_NEAR(o[bi], clamp255(Y + 1.772 * U), 1) << x << "," << y;
                    }
                }
                Img nvVec(w, h, kVIFormatNV21), nvC(w, h, kVIFormatNV21);
                // Fresh random pixels replace the converted ones, so the way back is tested on
                // arbitrary colours and not only on those that NV21 input produced.
                fbt::fillRandom(rgbVec.get(), static_cast<uint32_t>(w + 7 * h));
                ASSERT_EQ(VImgConvert(rgbVec.get(), nvVec.get()), 0);
                {
                    fbt::ScalarOnly scalar;
                    ASSERT_EQ(VImgConvert(rgbVec.get(), nvC.get()), 0);
                }
                EXPECT_EQ(fbt::samples(nvVec.v), fbt::samples(nvC.v));
                for (int32_t y = 0; y + 1 < h; y += 2) {
                    for (int32_t x = 0; x + 1 < w; x += 2) {
                        // The sums keep the four unrounded chroma values and are rounded once
                        // after the division, so the expected value carries no rounding error per
                        // pixel.
                        double us = 0, vs = 0;
                        for (int k = 0; k < 4; ++k) {
                            // k walks the block row by row: k / 2 is the row and k % 2 the column,
                            // so k = 3 is the lower right pixel.
                            const uint8_t* p = rgbVec->data[0] + (y + k / 2) * rgbVec->stride[0] + 3 * (x + k % 2);
                            const double R = p[ri], G = p[1], B = p[bi];
                            us += 0.5 * B - 0.16875 * R - 0.33126 * G + 128;
                            vs += 0.5 * R - 0.41869 * G - 0.08131 * B + 128;
                            ASSERT_NEAR(px(nvVec.v, 0, x + k % 2, y + k / 2), clamp255(0.299 * R + 0.587 * G + 0.114 * B), 1);
                        }
                        ASSERT_NEAR(px(nvVec.v, 1, x, y / 2), clamp255(vs / 4), 1);
                        ASSERT_NEAR(px(nvVec.v, 1, x + 1, y / 2), clamp255(us / 4), 1);
                    }
                }
            }
        }
    }
}

// Whole 2x2 blocks cover only 6 by 4 of the 7 by 5 pixels. The luma plane is prefilled with 0xee
// so that untouched samples can be told from written ones.
TEST(VConvertTest, BlockConversionsLeaveAnOddLastRowAndColumn) {
    Img bgra(7, 5, kVIFormatB8G8R8A8), yv(7, 5, kVIFormatYV12);
    fbt::fillRandom(bgra.get(), 8);
    memset(yv->data[0], 0xee, static_cast<size_t>(yv->stride[0]) * 5);
    ASSERT_EQ(VImgConvert(bgra.get(), yv.get()), 0);
    // Column 5, row 3 is the last sample inside a whole block; column 6 and row 4 lie outside and
    // must keep the fill.
    EXPECT_NE(px(yv.v, 0, 5, 3), 0xee);
    EXPECT_EQ(px(yv.v, 0, 6, 0), 0xee);
    EXPECT_EQ(px(yv.v, 0, 0, 4), 0xee);
    // Odd NV21 sizes cannot be converted by blocks.
    Img nv(8, 4, kVIFormatNV21);
    VImage odd = *nv.get();
    odd.width = 7;
    Img rgb(7, 4, kVIFormatB8G8R8);
    // Both images are 7 by 4, so this 2 comes from the odd width and not from a size mismatch,
    // which returns the same code.
    EXPECT_EQ(VImgConvert(&odd, rgb.get()), 2);
}

TEST(VConvertTest, Nv21ToHsvVectorRowsMatchScalarAndKnownColours) {
    for (int32_t w : {2, 8, 14, 16, 24, 34}) {
        const int32_t h = 4;
        Img nv(w, h, kVIFormatNV21);
        fbt::fillRandom(nv.get(), static_cast<uint32_t>(w));
        // The HSV buffer is three floats per pixel without row padding, so its size depends on w
        // and h and not on an image stride.
        std::vector<float> a(static_cast<size_t>(w * h * 3)), b(a.size());
        ASSERT_EQ(VImgNV21ToHSV(nv.get(), a.data()), 0);
        {
            fbt::ScalarOnly scalar;
            ASSERT_EQ(VImgNV21ToHSV(nv.get(), b.data()), 0);
        }
        // Comparing bytes demands identical floats from both paths, with no tolerance.
        EXPECT_EQ(0, memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "width " << w;
        // Back to NV21: luma within a few levels of the source (chroma is subsampled).
        Img back(w, h, kVIFormatNV21);
        ASSERT_EQ(VImgHSVToNV21(a.data(), back.get()), 0);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Out-of-gamut YUV triples clip in RGB; only in-gamut ones come back.
                const double Y = px(nv.v, 0, x, y), V = px(nv.v, 1, x & ~1, y / 2) - 128.0,
                             U = px(nv.v, 1, (x & ~1) + 1, y / 2) - 128.0;
                const double R = Y + 1.402 * V, G = Y - 0.344 * U - 0.714 * V, B = Y + 1.772 * U;
                // For example, Y = 250 with V = 100 gives R = 390.2, which is stored as 255, and
                // the original luma cannot be recovered from that.
                if (R < 0 || G < 0 || B < 0 || R > 255 || G > 255 || B > 255) continue;
                EXPECT_NEAR(px(back.v, 0, x, y), Y, 2) << x << "," << y;
            }
        }
    }
    // Grey and red.
    Img nv(8, 2, kVIFormatNV21);
    memset(nv->data[0], 100, 16);
    memset(nv->data[1], 128, 8);
    // Chroma bytes 6 and 7 are the fourth pair, shared by pixels 6 and 7 of both rows.
    nv->data[1][6] = 255;  // pixels 6, 7: V high, U low -> red
    nv->data[1][7] = 0;
    // 8 * 2 pixels with three floats each.
    std::vector<float> hsv(48);
    ASSERT_EQ(VImgNV21ToHSV(nv.get(), hsv.data()), 0);
    // Pixel 0 has neutral chroma, so its saturation is 0 and its hue is the bare 0.5 offset.
    EXPECT_FLOAT_EQ(hsv[0], 0.5f);
    EXPECT_FLOAT_EQ(hsv[1], 0.0f);
    EXPECT_NEAR(hsv[2], 100.0f / 255.0f, 1e-6);
    // Pixel 6 has red clipped to 255 and blue clipped to 0, so its saturation comes out near 1.
    EXPECT_GT(hsv[6 * 3 + 1], 0.9f);

    // Format and plane checks.
    Img gray(8, 2, kVIFormatGray);
    EXPECT_EQ(VImgNV21ToHSV(gray.get(), hsv.data()), -4);
    EXPECT_EQ(VImgHSVToNV21(hsv.data(), gray.get()), -4);
    // A wrong format returns -4, while a missing buffer or plane returns -1.
    EXPECT_EQ(VImgNV21ToHSV(nv.get(), nullptr), -1);
    VImage noChroma = *nv.get();
    noChroma.data[1] = nullptr;
    EXPECT_EQ(VImgHSVToNV21(hsv.data(), &noChroma), -1);
}

}  // namespace
