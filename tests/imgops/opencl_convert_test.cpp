// Colour-conversion launchers on the host's OpenCL against CPU references, NV12 and NV21.
//
// Tolerances: the YUV formulas are float (half precision on devices that have it) and may
// differ by 1 level; the float-to-8-bit conversion is exact (a half value times 255 is exact
// in float); the 8-bit-to-float one is a half value at most one half step from the quotient.
#include <gtest/gtest.h>

#include "opencl_launch_util.h"
#include "test_support.h"
#include "vimage.h"

namespace {

using zbtest::HostPlane;
using zbtest::Plane8;

// Runs each conversion on the device and repeats its formula on the host, pixel by pixel in
// unit-range floats. Format decides only the order of the two chroma bytes: Cb first for NV12, Cr
// first for NV21. Where a conversion leaves pixels untouched, the expected plane and the
// destination start from the same fill value, so stray writes show up as differences. Launchers
// return 0 after running and 3 for a format they refuse.
constexpr int kLevelTolerance = 1;
// This is 128 / 255 to five decimals, so a chroma byte of 128 means no colour.
constexpr float kChromaZero = 0.50196f;

// Clamps, then rounds to the nearest level: 0.5 becomes 127.5 + 0.5 = 128.
uint8_t rgbLevel(float v) {
    return static_cast<uint8_t>(std::trunc(std::min(std::max(v, 0.0f), 1.0f) * 255 + 0.5f));
}

// RGB of luma level y and chroma pair (c0, c1) in the component order of the format.
void yuvToRgb(uint8_t y, uint8_t c0, uint8_t c1, int format, uint8_t rgb[3]) {
    const float a = c0 / 255.0f - kChromaZero;
    const float b = c1 / 255.0f - kChromaZero;
    // For the pair (90, 240), NV12 reads Cb = 90 and Cr = 240, and NV21 the reverse.
    const float cb = format == kVIFormatNV12 ? a : b;
    const float cr = format == kVIFormatNV12 ? b : a;
    const float l = y / 255.0f;
    rgb[0] = rgbLevel(l + 1.402f * cr);
    rgb[1] = rgbLevel(l - 0.34414f * cb - 0.71414f * cr);
    rgb[2] = rgbLevel(l + 1.772f * cb);
}

struct ConvertCase {
    int format;
    int width, height;
};

// Each size runs in both formats. The odd sizes leave a last column and row without a full 2 x 2
// block; 20 x 14 leaves none.
const ConvertCase kConvertCases[] = {
    {kVIFormatNV12, 37, 23}, {kVIFormatNV21, 37, 23}, {kVIFormatNV12, 20, 14},
    {kVIFormatNV21, 20, 14}, {kVIFormatNV12, 7, 5},   {kVIFormatNV21, 7, 5},
};

std::string caseName(const ConvertCase& c) {
    return std::string(c.format == kVIFormatNV12 ? "NV12 " : "NV21 ") + std::to_string(c.width) + "x" +
           std::to_string(c.height);
}

class ConvertTest : public zbtest::LaunchTest {};

// Four luma pixels share one chroma pair. In the 7 x 5 case only 6 x 4 pixels are converted.
TEST_F(ConvertTest, Yuv420ToRgbPerTwoByTwoBlock) {
    for (const ConvertCase& c : kConvertCases) {
        SCOPED_TRACE(caseName(c));
        const Plane8 y = zbtest::photoPattern(c.width, c.height, 1, 201);
        const Plane8 uv = zbtest::photoPattern(c.width / 2, c.height / 2, 2, 202);
        // The fill of 5 has to equal the destination's starting value below, or the unconverted
        // edge would be reported as a difference.
        Plane8 expected(3 * c.width, c.height, 5);
        // One block per chroma pair; an odd last column or row is not converted.
        for (int by = 0; by < c.height / 2; ++by) {
            for (int bx = 0; bx < c.width / 2; ++bx) {
                for (int j = 0; j < 2; ++j) {
                    for (int i = 0; i < 2; ++i) {
                        const int px = 2 * bx + i, py = 2 * by + j;
                        yuvToRgb(y.at(px, py), uv.at(2 * bx, by), uv.at(2 * bx + 1, by), c.format,
                                 &expected.at(3 * px, py));
                    }
                }
            }
        }
        Image yImg = lumaImage(y), uvImg = chromaImage(uv), dst = u8Image(Plane8(3 * c.width, c.height, 5));
        ASSERT_EQ(ubo::yuv2rgbCL(*yImg, *uvImg, *dst, c.width, c.height, c.format), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dst), expected, &where), kLevelTolerance) << where;
    }
}

// With one chroma pair per pixel, the odd last column and row are converted too. The fill of 5 in
// the destination is therefore meant to disappear completely.
TEST_F(ConvertTest, Yuv444ToRgbPerPixel) {
    for (const ConvertCase& c : kConvertCases) {
        SCOPED_TRACE(caseName(c));
        const Plane8 y = zbtest::photoPattern(c.width, c.height, 1, 211);
        const Plane8 uv = zbtest::photoPattern(c.width, c.height, 2, 212);
        Plane8 expected(3 * c.width, c.height);
        for (int py = 0; py < c.height; ++py) {
            for (int px = 0; px < c.width; ++px) {
                yuvToRgb(y.at(px, py), uv.at(2 * px, py), uv.at(2 * px + 1, py), c.format, &expected.at(3 * px, py));
            }
        }
        Image yImg = lumaImage(y), uvImg = chromaImage(uv), dst = u8Image(Plane8(3 * c.width, c.height, 5));
        ASSERT_EQ(ubo::yuv4442rgbCL(*yImg, *uvImg, *dst, c.width, c.height, c.format), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dst), expected, &where), kLevelTolerance) << where;
    }
}

TEST_F(ConvertTest, Yuv444To420AveragesEachBlock) {
    for (const ConvertCase& c : kConvertCases) {
        SCOPED_TRACE(caseName(c));
        const Plane8 uv444 = zbtest::randomPlane(2 * c.width, c.height, 221);
        const int cw = c.width / 2, ch = c.height / 2;
        Plane8 expected(2 * cw, ch);
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                for (int k = 0; k < 2; ++k) {
                    // Neighbouring pairs are 2 bytes apart, so the block for output x starts at
                    // byte 4 * x, and k selects the component.
                    const int sum = uv444.at(4 * x + k, 2 * y) + uv444.at(4 * x + 2 + k, 2 * y) +
                                    uv444.at(4 * x + k, 2 * y + 1) + uv444.at(4 * x + 2 + k, 2 * y + 1);
                    expected.at(2 * x + k, y) = zbtest::unormLevel(sum / 255.0f * 0.25f);
                }
            }
        }
        Image src = chromaImage(uv444), dst = chromaImage(Plane8(2 * cw, ch, 0));
        // The size passed here is that of the chroma output, not of the luma image.
        ASSERT_EQ(ubo::yuv4442yuv420CL(*src, *dst, cw, ch), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dst), expected, &where), kLevelTolerance) << where;
    }
}

TEST_F(ConvertTest, RgbToYuvAtAnOffsetInsideTheFrame) {
    struct Offset {
        int x, y;
    };
    for (const ConvertCase& c : kConvertCases) {
        // Offsets count chroma pairs, so luma moves by twice as much: offset (3, 2) puts the first
        // pixel at luma (6, 4).
        for (const Offset off : {Offset{0, 0}, Offset{3, 2}}) {
            SCOPED_TRACE(caseName(c) + " offset " + std::to_string(off.x) + "," + std::to_string(off.y));
            const Plane8 rgb = zbtest::photoPattern(c.width, c.height, 3, 231);
            // The extra 4 columns and 2 rows leave a margin beyond the converted area that must
            // keep its fill of 9.
            const int frameW = 2 * off.x + c.width + 4;
            const int frameH = 2 * off.y + c.height + 2;
            Plane8 expectedY(frameW, frameH, 9);
            Plane8 expectedUV(2 * (frameW / 2), frameH / 2, 9);
            for (int by = 0; by < c.height / 2; ++by) {
                for (int bx = 0; bx < c.width / 2; ++bx) {
                    float cbSum = 0, crSum = 0;
                    for (int j = 0; j < 2; ++j) {
                        for (int i = 0; i < 2; ++i) {
                            const int px = 2 * bx + i, py = 2 * by + j;
                            const float r = rgb.at(3 * px, py) / 255.0f;
                            const float g = rgb.at(3 * px + 1, py) / 255.0f;
                            const float b = rgb.at(3 * px + 2, py) / 255.0f;
                            auto unit = [](float v) { return std::min(std::max(v, 0.0f), 1.0f); };
                            expectedY.at(px + 2 * off.x, py + 2 * off.y) =
                                zbtest::unormLevel(0.299f * r + 0.587f * g + 0.114f * b);
                            // Each pixel is clamped before the block is averaged. Pure blue gives
                            // 0.5 + 0.50196 = 1.00196, which is cut to 1, so clamping only the
                            // average could give a different result for a mixed block.
                            cbSum += unit(-0.1687f * r - 0.331f * g + 0.5f * b + kChromaZero);
                            crSum += unit(0.5f * r - 0.4187f * g - 0.0813f * b + kChromaZero);
                        }
                    }
                    const bool nv12 = c.format == kVIFormatNV12;
                    // The first byte of the pair is Cb for NV12 and Cr for NV21.
                    expectedUV.at(2 * (bx + off.x), by + off.y) = zbtest::unormLevel((nv12 ? cbSum : crSum) / 4);
                    expectedUV.at(2 * (bx + off.x) + 1, by + off.y) = zbtest::unormLevel((nv12 ? crSum : cbSum) / 4);
                }
            }
            Image src = u8Image(rgb), dY = lumaImage(Plane8(frameW, frameH, 9)),
                  dUV = chromaImage(Plane8(2 * (frameW / 2), frameH / 2, 9));
            ASSERT_EQ(ubo::rgb2yuvCL(*src, *dY, *dUV, c.width, c.height, c.format, off.x, off.y), 0);
            std::string where;
            EXPECT_LE(zbtest::maxDiff(read8(*dY), expectedY, &where), kLevelTolerance) << "luma " << where;
            EXPECT_LE(zbtest::maxDiff(read8(*dUV), expectedUV, &where), kLevelTolerance) << "chroma " << where;
        }
    }
}

// Chroma 128 adds almost nothing, so all three channels equal luma. On the way back the luma
// weights sum to 1 and the chroma weights nearly cancel, which puts each result close enough to
// 128 to need no tolerance.
TEST_F(ConvertTest, NeutralGrayRoundTripsExactly) {
    for (const int format : {static_cast<int>(kVIFormatNV12), static_cast<int>(kVIFormatNV21)}) {
        SCOPED_TRACE(format);
        const int w = 6, h = 4;
        Image y = lumaImage(Plane8(w, h, 128)), uv = chromaImage(Plane8(w, h / 2, 128));
        Image rgb = u8Image(Plane8(3 * w, h, 0));
        ASSERT_EQ(ubo::yuv2rgbCL(*y, *uv, *rgb, w, h, format), 0);
        EXPECT_EQ(read8(*rgb).data, Plane8(3 * w, h, 128).data);
        Image backY = lumaImage(Plane8(w, h, 0)), backUV = chromaImage(Plane8(w, h / 2, 0));
        ASSERT_EQ(ubo::rgb2yuvCL(*rgb, *backY, *backUV, w, h, format, 0, 0), 0);
        EXPECT_EQ(read8(*backY).data, Plane8(w, h, 128).data);
        EXPECT_EQ(read8(*backUV).data, Plane8(w, h / 2, 128).data);
    }
}

TEST_F(ConvertTest, OtherFormatsAreRefused) {
    const int w = 8, h = 4;
    Image y = lumaImage(Plane8(w, h, 50)), uv = chromaImage(Plane8(w, h / 2, 60)),
          uv444 = chromaImage(Plane8(2 * w, h, 60));
    Image rgb = u8Image(Plane8(3 * w, h, 33));
    // Refusal has to depend on the format alone, since the images and sizes here are otherwise
    // usable.
    for (const int format : {static_cast<int>(kVIFormatGray), static_cast<int>(kVIFormatI420), 0, 19}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(ubo::yuv2rgbCL(*y, *uv, *rgb, w, h, format), 3);
        EXPECT_EQ(ubo::yuv4442rgbCL(*y, *uv444, *rgb, w, h, format), 3);
        EXPECT_EQ(ubo::rgb2yuvCL(*rgb, *y, *uv, w, h, format, 0, 0), 3);
    }
    // Any kernel that had been queued despite the refusal would finish here, before the images are
    // checked. y and uv are included because rgb2yuvCL would write to them.
    ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
    EXPECT_EQ(read8(*rgb).data, Plane8(3 * w, h, 33).data);
    EXPECT_EQ(read8(*y).data, Plane8(w, h, 50).data);
    EXPECT_EQ(read8(*uv).data, Plane8(w, h / 2, 60).data);
}

TEST_F(ConvertTest, RgbToFloatScalesToMinusOneOneInHalfPrecision) {
    const int w = 43, h = 7;
    Plane8 src = zbtest::randomPlane(3 * w, h, 241);
    // Fixes both ends of the range and a value near the middle: 0 maps to -1, 255 to 1 and 128 to
    // about 0.0039.
    src.at(0, 0) = 0;
    src.at(1, 0) = 255;
    src.at(2, 0) = 128;
    // The fill of 7 lies outside -1..1, so an unwritten element cannot pass for a result.
    Image s = u8Image(src), d = floatImage(HostPlane<float>(3 * w, h, 7.0f));
    ASSERT_EQ(ubo::rgb8882rgbF32CL(*s, *d, w, h), 0);
    const HostPlane<float> got = read<float>(*d);
    EXPECT_EQ(got.at(0, 0), -1.0f);
    EXPECT_EQ(got.at(1, 0), 1.0f);
    for (int y = 0; y < h; ++y) {
        for (int col = 0; col < 3 * w; ++col) {
            const float v = got.at(col, y);
            // A half-precision value, at most one half step from the exact quotient.
            ASSERT_EQ(zbtest::halfValue(zbtest::halfBits(v)), v) << "not a half value: " << v;
            // Neighbouring half values of the same sign have consecutive bit patterns, so the
            // difference of the patterns counts steps. No byte maps to 0; the nearest, 127 and
            // 128, give about -0.0039 and 0.0039, which keeps the sign unambiguous.
            const int expected = zbtest::halfBits((src.at(col, y) - 127.5f) / 127.5f);
            ASSERT_LE(std::abs(static_cast<int>(zbtest::halfBits(v)) - expected), 1)
                << "value " << int(src.at(col, y)) << " got " << v;
        }
    }
}

TEST_F(ConvertTest, FloatToRgbRoundsAndSaturates) {
    const int w = 31, h = 5;
    HostPlane<float> src(3 * w, h);
    std::mt19937 rng(251);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Values a half-float image holds, so that v x 255 + 0.5 is exact in float.
    for (float& v : src.data) v = zbtest::halfValue(zbtest::halfBits(unit(rng)));
    // Covers both limits, values beyond them and a rounding boundary: 0.998046875 * 255 + 0.5 is
    // just above 255, so it must give 255 and not 254.
    const float fixed[] = {1.0f, 0.5f, 0.0f, -0.5f, 1.5f, -3.0f, 200.0f, 0.998046875f};
    // Replaces the first eight random values; the indexed checks below rely on this order.
    std::copy(std::begin(fixed), std::end(fixed), src.data.begin());
    Image s = floatImage(src), d = u8Image(Plane8(3 * w, h, 0));
    ASSERT_EQ(ubo::rgbF322rgb888CL(*s, *d, w, h), 0);
    const Plane8 got = read8(*d);
    EXPECT_EQ(got.data[0], 255);
    EXPECT_EQ(got.data[1], 128);
    EXPECT_EQ(got.data[3], 0) << "below 0 saturates";
    EXPECT_EQ(got.data[4], 255) << "above 1 saturates";
    for (size_t i = 0; i < src.data.size(); ++i) {
        const float v = src.data[i] * 255.0f + 0.5f;
        // Clamping before the cast keeps inputs such as -3 and 200 defined, giving 0 and 255.
        const uint8_t expected = static_cast<uint8_t>(std::trunc(std::min(std::max(v, 0.0f), 255.0f)));
        ASSERT_EQ(got.data[i], expected) << "element " << i << " value " << src.data[i];
    }
}

}  // namespace
