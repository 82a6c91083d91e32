// Resize and rotation launchers on the host's OpenCL against CPU references.
//
// Tolerances: rotations are exact copies; the bilinear and Lanczos kernels compute in float
// and may differ by 1 level from the reference (the device's linear filter, fused
// multiply-adds, its rounding of normalised writes). Each Lanczos pass is checked on its own,
// the vertical one from the device's intermediate, so that one level in the intermediate is
// not amplified by the filter's negative lobes.
#include <gtest/gtest.h>

#include "opencl_launch_util.h"
#include "test_support.h"

namespace {

using zbtest::Plane8;

// Largest difference per element accepted where a kernel filters in float. The hand-computed RGB
// blend, the same-size RGB Lanczos case and the rotations are held to exact equality instead.
constexpr int kLevelTolerance = 1;

// Bilinear sample of channel ch of a plane of `channels` interleaved values per pixel, with
// texel centres at i + 0.5 and edges clamped (the linear sampler).
float bilinear(const Plane8& p, int channels, int ch, float u, float v) {
    const int w = p.cols / channels;
    const int h = p.rows;
    // Moves from texel-centre coordinates to index coordinates, so u = 0.5 lands exactly on column
    // 0 with no share of column 1.
    const float fx = u - 0.5f;
    const float fy = v - 0.5f;
    // The floor matters left of the first centre, where a cast would round towards zero. Enlarging
    // 23 to 50 columns, output 0 has u = 0.23 and fx = -0.27, so x0 = -1 and a = 0.73; both
    // neighbours then clamp to column 0 and the result is that column's value.
    const int x0 = static_cast<int>(std::floor(fx));
    const int y0 = static_cast<int>(std::floor(fy));
    const float a = fx - x0;
    const float b = fy - y0;
    auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        // Scaled to 0..1, the form unormLevel expects when the callers turn the blend back into a
        // byte.
        return p.at(x * channels + ch, y) / 255.0f;
    };
    return (1 - a) * (1 - b) * at(x0, y0) + a * (1 - b) * at(x0 + 1, y0) + (1 - a) * b * at(x0, y0 + 1) +
           a * b * at(x0 + 1, y0 + 1);
}

// Neighbours and weights of the hand-made bilinear blends.
struct LinearPair {
    // Indices of the two neighbours along one axis. They may be equal at the borders, and since w0
    // + w1 is 1 the blend then gives that one sample.
    int lo, hi;
    float w0, w1;
};

LinearPair linearPair(int out, float factor, int srcSize) {
    // Centre of the output pixel in source coordinates. For 61 to 37 columns the factor is about
    // 1.649, so output 36 has pos about 60.18, giving lo = 59, hi = 60 and w1 about 0.68.
    const float pos = (out + 0.5f) * factor;
    LinearPair p;
    // Clamping before the cast keeps lo at 0 or above. For 23 to 50 columns, output 0 has pos =
    // 0.23, so lo and hi are both 0 and the weights 0.73 and 0.27 fall on the same sample.
    p.lo = static_cast<int>(std::max(pos - 0.5f, 0.0f));
    // The upper clamp keeps the neighbour inside the source: for 23 to 50 columns, output 49 has
    // pos = 22.77, and 23.27 is cut to 22, the last column.
    p.hi = static_cast<int>(std::min(pos + 0.5f, static_cast<float>(srcSize - 1)));
    p.w1 = std::fabs(pos - 0.5f - p.lo);
    p.w0 = 1 - p.w1;
    return p;
}

// Sizes are in luma or RGB pixels. The tests derive 4:2:0 chroma planes by integer halving, so an
// odd size loses its last half pair.
struct ResizeCase {
    const char* name;
    int srcW, srcH, dstW, dstH;
};

// With 61x43 the chroma plane is 30x21 pairs, so luma column 60 and row 42 have no chroma of their
// own, which exercises the clamping. The last case scales the axes in opposite directions, so
// mixed-up x and y factors show.
const ResizeCase kBilinearCases[] = {
    {"shrink of odd sizes", 61, 43, 37, 23},
    {"enlarge", 23, 15, 50, 34},
    {"shrink x, enlarge y", 40, 12, 17, 29},
};

class BilinearResizeTest : public zbtest::LaunchTest {};

TEST_F(BilinearResizeTest, YuvAndGrayFollowTheLinearSampler) {
    for (const ResizeCase& c : kBilinearCases) {
        SCOPED_TRACE(c.name);
        const Plane8 srcY = zbtest::photoPattern(c.srcW, c.srcH, 1, 101);
        const Plane8 srcUV = zbtest::photoPattern(c.srcW / 2, c.srcH / 2, 2, 102);
        // Ratio of the luma sizes, used for chroma as well. For 61 to 37 it is about 1.649, while
        // the halved planes, 30 to 18 pairs, would give 1.667 and sample other positions.
        const float fx = static_cast<float>(c.srcW) / c.dstW;
        const float fy = static_cast<float>(c.srcH) / c.dstH;
        Plane8 expectedY(c.dstW, c.dstH);
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < c.dstW; ++x) {
                expectedY.at(x, y) = zbtest::unormLevel(bilinear(srcY, 1, 0, (x + 0.5f) * fx, (y + 0.5f) * fy));
            }
        }
        // Halving before doubling keeps the element count even: a width of 37 gives 18 pairs,
        // which is 36 elements.
        Plane8 expectedUV(2 * (c.dstW / 2), c.dstH / 2);
        for (int cy = 0; cy < expectedUV.rows; ++cy) {
            for (int cx = 0; cx < expectedUV.cols / 2; ++cx) {
                for (int k = 0; k < 2; ++k) {
                    expectedUV.at(2 * cx + k, cy) =
                        zbtest::unormLevel(bilinear(srcUV, 2, k, (cx + 0.5f) * fx, (cy + 0.5f) * fy));
                }
            }
        }

        Image sY = lumaImage(srcY), sUV = chromaImage(srcUV);
        // The destinations start at 3. photoPattern yields values from about 26 to 224 and a
        // bilinear blend stays within its inputs, so an output pixel that was never written
        // differs by far more than the tolerance.
        Image dY = lumaImage(Plane8(c.dstW, c.dstH, 3)), dUV = chromaImage(Plane8(2 * (c.dstW / 2), c.dstH / 2, 3));
        ASSERT_EQ(ubo::resizeYUVBilinearCL(*sY, *sUV, *dY, *dUV, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dY), expectedY, &where), kLevelTolerance) << "luma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*dUV), expectedUV, &where), kLevelTolerance) << "chroma " << where;

        // The gray launcher reads the same luma source and must match the same expected plane, but
        // writes to an image of its own so the earlier luma result cannot stand in for it.
        Image gray = lumaImage(Plane8(c.dstW, c.dstH, 3));
        ASSERT_EQ(ubo::resizeGrayBilinearCL(*sY, *gray, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        EXPECT_LE(zbtest::maxDiff(read8(*gray), expectedY, &where), kLevelTolerance) << "gray " << where;
    }
}

TEST_F(BilinearResizeTest, Yuv420To444TakesTheChromaCoveringEachLumaNeighbour) {
    for (const ResizeCase& c : kBilinearCases) {
        SCOPED_TRACE(c.name);
        const Plane8 srcY = zbtest::photoPattern(c.srcW, c.srcH, 1, 111);
        const Plane8 srcUV = zbtest::photoPattern(c.srcW / 2, c.srcH / 2, 2, 112);
        const float fx = static_cast<float>(c.srcW) / c.dstW;
        const float fy = static_cast<float>(c.srcH) / c.dstH;
        Plane8 expectedY(c.dstW, c.dstH);
        // 4:4:4 output has one chroma pair per luma pixel, hence twice the luma columns and the
        // full number of rows.
        Plane8 expectedUV(2 * c.dstW, c.dstH);
        for (int y = 0; y < c.dstH; ++y) {
            // The neighbours are chosen on the luma grid; only afterwards is each one mapped to
            // the chroma pair that covers it. Where lo and hi share a pair, as 58 and 59 share
            // pair 29, the output takes that pair unblended along the axis.
            const LinearPair py = linearPair(y, fy, c.srcH);
            for (int x = 0; x < c.dstW; ++x) {
                expectedY.at(x, y) = zbtest::unormLevel(bilinear(srcY, 1, 0, (x + 0.5f) * fx, (y + 0.5f) * fy));
                const LinearPair px = linearPair(x, fx, c.srcW);
                for (int k = 0; k < 2; ++k) {
                    // Chroma columns past the plane clamp to its last pair.
                    auto pairAt = [&](int lx, int ly) {
                        // The clamp has to be on pairs. With 30 pairs, luma column 60 asks for
                        // pair 30; clamped() alone would cut element 60 to 59, which is the second
                        // component, even when k is 0. Rows have no such interleaving, so
                        // clamped() is enough for ly / 2.
                        const int pairX = std::min(lx / 2, srcUV.cols / 2 - 1);
                        return srcUV.clamped(2 * pairX + k, ly / 2) / 255.0f;
                    };
                    const float v = pairAt(px.lo, py.lo) * px.w0 * py.w0 + pairAt(px.hi, py.lo) * px.w1 * py.w0 +
                                    pairAt(px.lo, py.hi) * px.w0 * py.w1 + pairAt(px.hi, py.hi) * px.w1 * py.w1;
                    expectedUV.at(2 * x + k, y) = zbtest::unormLevel(v);
                }
            }
        }
        Image sY = lumaImage(srcY), sUV = chromaImage(srcUV);
        Image dY = lumaImage(Plane8(c.dstW, c.dstH, 3)), dUV = chromaImage(Plane8(2 * c.dstW, c.dstH, 3));
        ASSERT_EQ(ubo::resizeNV212YUV444BilinearCL(*sY, *sUV, *dY, *dUV, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dY), expectedY, &where), kLevelTolerance) << "luma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*dUV), expectedUV, &where), kLevelTolerance) << "chroma " << where;
    }
}

TEST_F(BilinearResizeTest, RgbTruncatesTheBlend) {
    // A blend of 10 and 11 at weight one half gives 10.
    {
        // Two pixels shrink to one: the factor is 2 and pos is 1, so lo = 0, hi = 1 and both
        // weights are 0.5. The blends are 10.5, 20.5 and 30.5, all exact in float, so truncation
        // must give 10, 20 and 30 and rounding up would show.
        Plane8 src(6, 1);
        const uint8_t values[6] = {10, 20, 30, 11, 21, 31};
        std::copy(values, values + 6, src.data.begin());
        Image s = u8Image(src), d = u8Image(Plane8(3, 1, 0));
        // The launcher takes sizes in pixels, although the image holds three single-channel
        // columns per pixel: 2 and 1 here for images 6 and 3 columns wide.
        ASSERT_EQ(ubo::resizeRGBBilinearCL(*s, *d, 2, 1, 1, 1), 0);
        EXPECT_EQ(read8(*d).data, (std::vector<uint8_t>{10, 20, 30}));
    }
    for (const ResizeCase& c : kBilinearCases) {
        SCOPED_TRACE(c.name);
        const Plane8 src = zbtest::photoPattern(c.srcW, c.srcH, 3, 121);
        const float fx = static_cast<float>(c.srcW) / c.dstW;
        const float fy = static_cast<float>(c.srcH) / c.dstH;
        Plane8 expected(3 * c.dstW, c.dstH);
        for (int y = 0; y < c.dstH; ++y) {
            const LinearPair py = linearPair(y, fy, c.srcH);
            for (int x = 0; x < c.dstW; ++x) {
                const LinearPair px = linearPair(x, fx, c.srcW);
                for (int k = 0; k < 3; ++k) {
                    const float v =
                        src.at(3 * px.lo + k, py.lo) * px.w0 * py.w0 + src.at(3 * px.hi + k, py.lo) * px.w1 * py.w0 +
                        src.at(3 * px.lo + k, py.hi) * px.w0 * py.w1 + src.at(3 * px.hi + k, py.hi) * px.w1 * py.w1;
                    // The blend works on raw 0..255 values and drops the fraction. A sum that
                    // float rounding leaves just under a whole number lands one level lower, which
                    // the tolerance absorbs.
                    expected.at(3 * x + k, y) = static_cast<uint8_t>(std::trunc(v));
                }
            }
        }
        Image s = u8Image(src), d = u8Image(Plane8(3 * c.dstW, c.dstH, 0));
        ASSERT_EQ(ubo::resizeRGBBilinearCL(*s, *d, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*d), expected, &where), kLevelTolerance) << where;
    }
}

// ---- Lanczos ----

struct Taps {
    // Source index of weights[0]; the other weights belong to the consecutive indices after it.
    // Both ends are cut to the source, so no index needs clamping when read.
    int first = 0;
    std::vector<double> weights;  // normalised
};

double sinc(double t) {
    // The limit at zero, where the quotient below would be 0 / 0. It is reached whenever a tap
    // sits exactly on the output centre, as in a same-size resize.
    if (t == 0) return 1;
    const double p = M_PI * t;
    return std::sin(p) / p;
}

// Lanczos-3 taps of output out, support widened by the reduction factor.
Taps lanczosTaps(int out, int srcSize, int dstSize) {
    // The division is done in float and only then widened, so the centres carry float rounding.
    // Dividing in double would move them slightly for ratios such as 61 / 15.
    const double scale = static_cast<double>(static_cast<float>(srcSize) / static_cast<float>(dstSize));
    // Shrinking stretches the filter so that it covers all the source pixels that merge into one
    // output; enlarging keeps the plain support of 3 on each side.
    const double filterscale = std::max(scale, 1.0);
    const double support = 3 * filterscale;
    const double center = (out + 0.5) * scale;
    // From 64 to 16, scale is 4 and support is 12. Output 8 has its centre at 34, so lo = 22 and
    // hi = 46, which is 24 taps; output 0 has its centre at 2 and keeps only indices 0 to 13.
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), srcSize);
    Taps taps;
    taps.first = lo;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
        const double t = (i - center + 0.5) / filterscale;
        // The window is half open. At equal sizes the taps of an inner output lie at t = -2 to 3:
        // the one at 3 is dropped, those at other nonzero integers are zero up to rounding, and
        // the tap at 0 carries all the weight, so the pass copies its input.
        const double w = (t >= -3 && t < 3) ? sinc(t) * sinc(t / 3) : 0.0;
        taps.weights.push_back(w);
        sum += w;
    }
    // Dividing by the sum of the taps that remain keeps a flat area flat even at a border where
    // part of the filter is cut off. The guard avoids a division by zero.
    if (sum == 0) sum = 1;
    for (double& w : taps.weights) w /= sum;
    return taps;
}

// One separable pass over a plane of `channels` values per pixel; value(pixelIndex, other, k)
// reads the source along the pass.
template <typename Read, typename Store>
void lanczosPass(int outCount, int otherCount, int srcSize, int channels, Read read, Store store) {
    for (int o = 0; o < outCount; ++o) {
        // Weights depend only on the position along the pass, so they are computed once per output
        // position and reused for every line across it and every channel.
        const Taps taps = lanczosTaps(o, srcSize, outCount);
        for (int other = 0; other < otherCount; ++other) {
            for (int k = 0; k < channels; ++k) {
                double sum = 0;
                for (size_t i = 0; i < taps.weights.size(); ++i) {
                    sum += read(taps.first + static_cast<int>(i), other, k) * taps.weights[i];
                }
                // The sum is handed over unrounded and unclamped, so each caller applies the
                // conversion of its image type: roundedU8 for integer images, unormOf for
                // normalised ones. The first two arguments are always along and across the pass,
                // which makes them row and column in a vertical one.
                store(o, other, k, sum);
            }
        }
    }
}

uint8_t roundedU8(double v) {
    // Adds the half before clamping, then truncates: 99.6 becomes 100, -0.3 becomes 0 and 260
    // becomes 255. Values outside 0..255 do occur, because the filter's negative lobes overshoot
    // at hard edges.
    return static_cast<uint8_t>(std::trunc(std::min(std::max(v + 0.5, 0.0), 255.0)));
}
uint8_t unormOf(double v) {
    return zbtest::unormLevel(static_cast<float>(v));
}

const ResizeCase kLanczosCases[] = {
    {"same size", 29, 17, 29, 17}, {"shrink by 4 (24 taps)", 64, 40, 16, 10}, {"shrink of odd sizes", 61, 43, 15, 11},
    {"enlarge", 23, 17, 41, 29},   {"shrink x, enlarge y", 50, 13, 21, 30},
};

class LanczosResizeTest : public zbtest::LaunchTest {};

TEST_F(LanczosResizeTest, RgbPassesRoundAndClamp) {
    for (const ResizeCase& c : kLanczosCases) {
        SCOPED_TRACE(c.name);
        const Plane8 src = zbtest::photoPattern(c.srcW, c.srcH, 3, 131);
        // The first pass changes only the width, so the intermediate image has the destination's
        // columns and the source's rows. The destination then takes its rows from the second pass.
        Image s = u8Image(src), tmp = u8Image(Plane8(3 * c.dstW, c.srcH, 0)),
              d = u8Image(Plane8(3 * c.dstW, c.dstH, 0));
        ASSERT_EQ(ubo::resizeRGBLanczosCL(*s, *tmp, *d, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        // Read back because the vertical reference below starts from what the device stored, not
        // from expectedTmp.
        const Plane8 gotTmp = read8(*tmp);

        Plane8 expectedTmp(3 * c.dstW, c.srcH);
        lanczosPass(
            c.dstW, c.srcH, c.srcW, 3, [&](int i, int row, int k) { return src.at(3 * i + k, row); },
            [&](int o, int row, int k, double v) { expectedTmp.at(3 * o + k, row) = roundedU8(v); });
        Plane8 expected(3 * c.dstW, c.dstH);
        // In the vertical pass the roles swap: positions run over rows and the lines across are
        // pixel columns, so the lambdas take (row, column) and put the column first in at().
        lanczosPass(
            c.dstH, c.dstW, c.srcH, 3, [&](int i, int col, int k) { return gotTmp.at(3 * col + k, i); },
            [&](int o, int col, int k, double v) { expected.at(3 * col + k, o) = roundedU8(v); });
        std::string where;
        // At equal sizes every weight is 1 or practically 0, so both passes must reproduce their
        // input to the byte and no tolerance is granted.
        const int tolerance = c.srcW == c.dstW && c.srcH == c.dstH ? 0 : kLevelTolerance;
        EXPECT_LE(zbtest::maxDiff(gotTmp, expectedTmp, &where), tolerance) << "horizontal " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*d), expected, &where), tolerance) << "vertical " << where;
        if (tolerance == 0) {
            EXPECT_EQ(read8(*d).data, src.data) << "same size is an exact interpolation";
        }
    }
}

TEST_F(LanczosResizeTest, GrayAndRedChannelToGray) {
    for (const ResizeCase& c : kLanczosCases) {
        SCOPED_TRACE(c.name);
        const Plane8 gray = zbtest::photoPattern(c.srcW, c.srcH, 1, 141);
        const Plane8 rgb = zbtest::photoPattern(c.srcW, c.srcH, 3, 142);
        Image g = lumaImage(gray), r = u8Image(rgb);
        for (const bool fromRgb : {false, true}) {
            SCOPED_TRACE(fromRgb ? "red channel of RGB" : "gray");
            // Fresh images for each variant, so the second run cannot pass on pixels left by the
            // first.
            Image tmp = lumaImage(Plane8(c.dstW, c.srcH, 0)), d = lumaImage(Plane8(c.dstW, c.dstH, 0));
            if (fromRgb) {
                ASSERT_EQ(ubo::resizeRUInt82GrayUNormLanczosCL(*r, *tmp, *d, c.srcW, c.srcH, c.dstW, c.dstH), 0);
                ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
            } else {
                ASSERT_EQ(ubo::resizeGrayUNormLanczosCL(*g, *tmp, *d, c.srcW, c.srcH, c.dstW, c.dstH), 0);
            }
            const Plane8 gotTmp = read8(*tmp);
            Plane8 expectedTmp(c.dstW, c.srcH);
            lanczosPass(
                c.dstW, c.srcH, c.srcW, 1,
                [&](int i, int row, int) { return fromRgb ? rgb.at(3 * i, row) / 255.0 : gray.at(i, row) / 255.0; },
                [&](int o, int row, int, double v) { expectedTmp.at(o, row) = unormOf(v); });
            Plane8 expected(c.dstW, c.dstH);
            lanczosPass(
                c.dstH, c.dstW, c.srcH, 1, [&](int i, int col, int) { return gotTmp.at(col, i) / 255.0; },
                [&](int o, int col, int, double v) { expected.at(col, o) = unormOf(v); });
            std::string where;
            EXPECT_LE(zbtest::maxDiff(gotTmp, expectedTmp, &where), kLevelTolerance) << "horizontal " << where;
            EXPECT_LE(zbtest::maxDiff(read8(*d), expected, &where), kLevelTolerance) << "vertical " << where;
        }
    }
}

TEST_F(LanczosResizeTest, Yuv420To444SamplesChromaPerLumaColumn) {
    for (const ResizeCase& c : kLanczosCases) {
        SCOPED_TRACE(c.name);
        const Plane8 srcY = zbtest::photoPattern(c.srcW, c.srcH, 1, 151);
        const Plane8 srcUV = zbtest::photoPattern(c.srcW / 2, c.srcH / 2, 2, 152);
        Image sY = lumaImage(srcY), sUV = chromaImage(srcUV);
        // The chroma intermediate already has one pair per output column and one row per luma row.
        // The expansion from 4:2:0 therefore happens in the horizontal pass, and the vertical pass
        // treats luma and chroma alike.
        Image tY = lumaImage(Plane8(c.dstW, c.srcH, 0)), tUV = chromaImage(Plane8(2 * c.dstW, c.srcH, 0));
        Image dY = lumaImage(Plane8(c.dstW, c.dstH, 0)), dUV = chromaImage(Plane8(2 * c.dstW, c.dstH, 0));
        ASSERT_EQ(ubo::resizeNV212YUV444LanczosCL(*sY, *sUV, *tY, *tUV, *dY, *dUV, c.srcW, c.srcH, c.dstW, c.dstH), 0);
        const Plane8 gotTY = read8(*tY);
        const Plane8 gotTUV = read8(*tUV);

        // Channel 0 is luma, 1 and 2 the chroma components.
        Plane8 expectedTY(c.dstW, c.srcH), expectedTUV(2 * c.dstW, c.srcH);
        lanczosPass(
            c.dstW, c.srcH, c.srcW, 3,
            [&](int i, int row, int k) {
                if (k == 0) return srcY.at(i, row) / 255.0;
                // Every luma column in the filter's reach contributes the pair covering it, so a
                // pair is usually counted twice. The pair index is clamped first, as with 61
                // columns and 30 pairs, where column 60 uses pair 29; k - 1 then picks the
                // component.
                return srcUV.clamped(2 * std::min(i / 2, srcUV.cols / 2 - 1) + k - 1, row / 2) / 255.0;
            },
            [&](int o, int row, int k, double v) {
                if (k == 0) {
                    expectedTY.at(o, row) = unormOf(v);
                } else {
                    // Maps channels 1 and 2 back to the two interleaved elements of pair o.
                    expectedTUV.at(2 * o + k - 1, row) = unormOf(v);
                }
            });
        Plane8 expectedY(c.dstW, c.dstH), expectedUV(2 * c.dstW, c.dstH);
        lanczosPass(
            c.dstH, c.dstW, c.srcH, 3,
            [&](int i, int col, int k) { return (k == 0 ? gotTY.at(col, i) : gotTUV.at(2 * col + k - 1, i)) / 255.0; },
            [&](int o, int col, int k, double v) {
                if (k == 0) {
                    expectedY.at(col, o) = unormOf(v);
                } else {
                    expectedUV.at(2 * col + k - 1, o) = unormOf(v);
                }
            });
        std::string where;
        EXPECT_LE(zbtest::maxDiff(gotTY, expectedTY, &where), kLevelTolerance) << "horizontal luma " << where;
        EXPECT_LE(zbtest::maxDiff(gotTUV, expectedTUV, &where), kLevelTolerance) << "horizontal chroma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*dY), expectedY, &where), kLevelTolerance) << "vertical luma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*dUV), expectedUV, &where), kLevelTolerance) << "vertical chroma " << where;
    }
}

TEST_F(LanczosResizeTest, MissingFirstPassRunsNothing) {
    const int w = 20, h = 12;
    const Plane8 src = zbtest::photoPattern(w, h, 3, 161);
    // A flat 42 in the intermediate and destination marks pixels nobody wrote. This filler has RGB
    // width; the single-channel and chroma images get planes of their own shape.
    const Plane8 filler(3 * w, h, 42);
    struct Case {
        const char* hidden;
        // Selects the launcher whose horizontal kernel is hidden: 0 for RGB, 1 for red to gray, 2
        // for 4:2:0 to 4:4:4.
        int which;
    };
    const Case cases[] = {
        {"lanczosHorizontal", 0}, {"lanczosHorizontalRUint82GrayUNorm", 1}, {"lanczosHorizontalUNormYUV4202YUV444", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        // Both objects live for one iteration, so each case has its own log and its own hidden
        // kernel.
        zbtest::LogCapture log;
        zbtest::HiddenKernel hidden(c.hidden);
        int ret = 0;
        Image tmp, dst;
        if (c.which == 0) {
            Image s = u8Image(src);
            tmp = u8Image(filler);
            dst = u8Image(filler);
            ret = ubo::resizeRGBLanczosCL(*s, *tmp, *dst, w, h, w, h);
        } else if (c.which == 1) {
            Image s = u8Image(src);
            tmp = lumaImage(Plane8(w, h, 42));
            dst = lumaImage(Plane8(w, h, 42));
            ret = ubo::resizeRUInt82GrayUNormLanczosCL(*s, *tmp, *dst, w, h, w, h);
        } else {
            // The sources are flat 1, unlike the fill of 42, so a horizontal luma pass that ran
            // would change the intermediate image.
            Image sY = lumaImage(Plane8(w, h, 1)), sUV = chromaImage(Plane8(w, h / 2, 1));
            tmp = lumaImage(Plane8(w, h, 42));
            dst = lumaImage(Plane8(w, h, 42));
            Image tUV = chromaImage(Plane8(2 * w, h, 42)), dUV = chromaImage(Plane8(2 * w, h, 42));
            ret = ubo::resizeNV212YUV444LanczosCL(*sY, *sUV, *tmp, *tUV, *dst, *dUV, w, h, w, h);
            // Checked inside the branch because the chroma images are local to it; tmp and dst are
            // examined after the branches for all three launchers.
            EXPECT_EQ(read8(*dUV).data, Plane8(2 * w, h, 42).data);
        }
        // Waits for anything that was enqueued, so a launch that did happen would have finished
        // writing before the images are inspected.
        ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
        EXPECT_EQ(ret, 6);
        EXPECT_TRUE(log.contains(std::string("can not find kernel name: ") + c.hidden)) << log.all();
        for (const Image& image : {tmp, dst}) {
            const Plane8 got = read8(*image);
            EXPECT_TRUE(std::all_of(got.data.begin(), got.data.end(), [](uint8_t v) { return v == 42; }));
        }
    }
}

// resizeLanczosNV21CL has no launcher; it runs through the kernel map with a table of
// Lanczos-3 weights at distances 0, 0.1, ..., 3.
struct TableTaps {
    // Source indices, possibly repeated at a border, with the raw table weights. The sum is kept
    // apart and the callers divide by it.
    int taps[6];
    float w[6];
    float sum;
};

TableTaps tableTaps(float pos, int limit, const std::vector<float>& table) {
    TableTaps t;
    // The position is clamped as well as the taps. With p inside 0..limit, base is a valid index
    // and no tap lies more than 3 away.
    const float p = std::min(std::max(pos, 0.0f), static_cast<float>(limit));
    const int base = static_cast<int>(p);
    t.sum = 0;
    for (int k = 0; k < 6; ++k) {
        t.taps[k] = std::min(std::max(base - 2 + k, 0), limit);
        // The distance is cut down to a tenth: p = 10.25 has taps 8 to 13 and uses entries 22, 12,
        // 2, 7, 17 and 27. The largest distance, 3, needs entry 30, so the table must hold at
        // least 31 values.
        t.w[k] = table[static_cast<int>(std::fabs(p - t.taps[k]) * 10)];
        // Repeated border taps count each time. At p = 0, with a limit of 3 or more, the taps are
        // 0, 0, 0, 1, 2, 3 with weights of 1, 1, 1 and about 0, so the sum is about 3 and dividing
        // by it returns sample 0.
        t.sum += t.w[k];
    }
    if (t.sum == 0) t.sum = 1;
    return t;
}

TEST_F(LanczosResizeTest, WeightTableKernelFiltersSixBySix) {
    std::vector<float> table(31);
    for (int i = 0; i < 31; ++i) {
        const double t = i / 10.0;
        table[i] = static_cast<float>(sinc(t) * sinc(t / 3));
    }
    for (const ResizeCase& c : {ResizeCase{"shrink", 61, 43, 37, 23}, ResizeCase{"enlarge", 23, 15, 40, 28}}) {
        SCOPED_TRACE(c.name);
        const Plane8 srcY = zbtest::photoPattern(c.srcW, c.srcH, 1, 191);
        const Plane8 srcUV = zbtest::photoPattern(c.srcW / 2, c.srcH / 2, 2, 192);
        const int pairs = c.dstW / 2, chromaRows = c.dstH / 2;
        const float sx = static_cast<float>(c.srcW) / c.dstW;
        const float sy = static_cast<float>(c.srcH) / c.dstH;
        Plane8 expectedY(c.dstW, c.dstH), expectedUV(2 * pairs, chromaRows);
        for (int y = 0; y < c.dstH; ++y) {
            // Subtracting the half gives a position in index coordinates, where 0 is the centre of
            // the first row, as tableTaps expects.
            const TableTaps ty = tableTaps((y + 0.5f) * sy - 0.5f, c.srcH - 1, table);
            for (int x = 0; x < c.dstW; ++x) {
                const TableTaps tx = tableTaps((x + 0.5f) * sx - 0.5f, c.srcW - 1, table);
                float v = 0;
                for (int j = 0; j < 6; ++j) {
                    float row = 0;
                    // Weights are normalised separately for each axis: first along the row, then
                    // over the six row results.
                    for (int i = 0; i < 6; ++i) row += srcY.at(tx.taps[i], ty.taps[j]) / 255.0f * (tx.w[i] / tx.sum);
                    v += row * (ty.w[j] / ty.sum);
                }
                expectedY.at(x, y) = zbtest::unormLevel(v);
            }
        }
        for (int cy = 0; cy < chromaRows; ++cy) {
            // Chroma uses the luma scale but the last index of the halved plane, so with 43 source
            // rows the chroma limit is 20.
            const TableTaps ty = tableTaps((cy + 0.5f) * sy - 0.5f, c.srcH / 2 - 1, table);
            for (int cx = 0; cx < pairs; ++cx) {
                const TableTaps tx = tableTaps((cx + 0.5f) * sx - 0.5f, c.srcW / 2 - 1, table);
                for (int k = 0; k < 2; ++k) {
                    float v = 0;
                    for (int j = 0; j < 6; ++j) {
                        float row = 0;
                        for (int i = 0; i < 6; ++i) {
                            row += srcUV.at(2 * tx.taps[i] + k, ty.taps[j]) / 255.0f * (tx.w[i] / tx.sum);
                        }
                        v += row * (ty.w[j] / ty.sum);
                    }
                    expectedUV.at(2 * cx + k, cy) = zbtest::unormLevel(v);
                }
            }
        }
        Image sY = lumaImage(srcY), sUV = chromaImage(srcUV);
        Image dY = lumaImage(Plane8(c.dstW, c.dstH, 0)), dUV = chromaImage(Plane8(2 * pairs, chromaRows, 0));
        cl::Buffer weights(ctx().getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, table.size() * sizeof(float),
                           table.data());
        // This handle refers to the same OpenCL kernel object as the map's entry, and arguments
        // stay with that object, so all nine are set here before the launch.
        cl::Kernel kernel = ubo::getKernelMap().at("resizeLanczosNV21CL");
        ASSERT_EQ(kernel.setArg(0, *sY), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(1, *sUV), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(2, *dY), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(3, *dUV), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(4, c.srcW), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(5, c.srcH), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(6, c.dstW), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(7, c.dstH), CL_SUCCESS);
        ASSERT_EQ(kernel.setArg(8, weights), CL_SUCCESS);
        // One launch over the luma size has to fill both planes; the chroma image is half as large
        // each way.
        ctx().enqueueKernel2D(kernel, {c.dstW, c.dstH}, {32, 32}, nullptr);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dY), expectedY, &where), kLevelTolerance) << "luma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*dUV), expectedUV, &where), kLevelTolerance) << "chroma " << where;
    }
}

// ---- Rotations ----

struct RotationCase {
    // Degrees, positive for clockwise. The offset places the turned image inside the destination,
    // in luma pixels.
    int angle;
    int srcW, srcH;
    int offsetX, offsetY;
};

// Each of the six accepted angles appears once. The 13x9 sources have a last column and row
// without 4:2:0 chroma of their own, and odd offsets make output pixels and chroma pairs start out
// of step.
const RotationCase kRotationCases[] = {
    {90, 14, 10, 0, 0},  {-270, 13, 9, 3, 2}, {180, 14, 10, 1, 4},
    {-180, 13, 9, 0, 0}, {270, 14, 10, 2, 1}, {-90, 13, 9, 5, 3},
};

// Source position of output pixel (x, y) for the turn.
void rotatedSource(int angle, int outW, int outH, int x, int y, int* sx, int* sy) {
    // With a 14x10 source turned by 90, the output is 10x14 and its corner (0, 0) comes from (0,
    // 9), the source's bottom left. The final branch takes whatever is left, so callers must pass
    // only the six listed angles.
    if (angle == 90 || angle == -270) {
        *sx = y;
        *sy = outW - 1 - x;
    } else if (angle == 180 || angle == -180) {
        *sx = outW - 1 - x;
        *sy = outH - 1 - y;
    } else {
        *sx = outH - 1 - y;
        *sy = x;
    }
}

class RotateTest : public zbtest::LaunchTest {};

TEST_F(RotateTest, QuarterAndHalfTurnsIntoAnOffsetPlace) {
    for (const RotationCase& c : kRotationCases) {
        SCOPED_TRACE("angle " + std::to_string(c.angle) + " source " + std::to_string(c.srcW) + "x" +
                     std::to_string(c.srcH) + " offset " + std::to_string(c.offsetX) + "," + std::to_string(c.offsetY));
        // The remainder keeps the sign of the angle, -270 giving -90, so the test is against zero
        // rather than for 90.
        const bool quarter = c.angle % 180 != 0;
        const int outW = quarter ? c.srcH : c.srcW;
        const int outH = quarter ? c.srcW : c.srcH;
        // Leaves a margin of 3 columns and 2 rows after the turned image. Together with the offset
        // strip before it, this must keep the fill value, since whole planes are compared.
        const int dstW = outW + c.offsetX + 3;
        const int dstH = outH + c.offsetY + 2;
        const Plane8 srcY = zbtest::randomPlane(c.srcW, c.srcH, 171);
        const Plane8 srcUV = zbtest::randomPlane(2 * (c.srcW / 2), c.srcH / 2, 172);
        const Plane8 srcUV444 = zbtest::randomPlane(2 * c.srcW, c.srcH, 173);
        const Plane8 fillY(dstW, dstH, 7), fillUV(2 * (dstW / 2), dstH / 2, 7), fillUV444(2 * dstW, dstH, 7);

        Plane8 expectedY = fillY, expectedUV = fillUV, expectedUV444 = fillUV444;
        for (int y = 0; y < outH; ++y) {
            for (int x = 0; x < outW; ++x) {
                int sx = 0, sy = 0;
                rotatedSource(c.angle, outW, outH, x, y, &sx, &sy);
                const int tx = x + c.offsetX, ty = y + c.offsetY;
                expectedY.at(tx, ty) = srcY.at(sx, sy);
                for (int k = 0; k < 2; ++k) expectedUV444.at(2 * tx + k, ty) = srcUV444.at(2 * sx + k, sy);
                // Only even output positions write a 4:2:0 pair, one for each 2x2 block. The
                // offset is added before halving: with offset 3, x = 0 and x = 2 go to pairs 1 and
                // 2.
                if (x % 2 == 0 && y % 2 == 0 && tx / 2 < fillUV.cols / 2 && ty / 2 < fillUV.rows) {
                    for (int k = 0; k < 2; ++k) {
                        // A 13-wide source has 6 pairs. Turned by 180, output x = 0 reads column
                        // 12, whose pair 6 is clamped to 5, and x = 2 reads column 10, also in
                        // pair 5, so that pair appears twice.
                        const int pairX = std::min(sx / 2, srcUV.cols / 2 - 1);
                        expectedUV.at(2 * (tx / 2) + k, ty / 2) = srcUV.clamped(2 * pairX + k, sy / 2);
                    }
                }
            }
        }

        Image sY = lumaImage(srcY), sUV = chromaImage(srcUV), sUV444 = chromaImage(srcUV444);
        Image gray = lumaImage(fillY);
        // The launcher gets the size of the turned image, not of the source or the destination
        // image; for quarter turns that is the source size with its sides swapped.
        ASSERT_EQ(ubo::rotateGrayRestrictAngleCL(*sY, *gray, outW, outH, c.angle, c.offsetX, c.offsetY), 0);
        EXPECT_EQ(read8(*gray).data, expectedY.data) << "gray";

        Image dY = lumaImage(fillY), dUV = chromaImage(fillUV);
        ASSERT_EQ(ubo::rotateYUVRestrictAngleCL(*sY, *sUV, *dY, *dUV, outW, outH, c.angle, c.offsetX, c.offsetY), 0);
        EXPECT_EQ(read8(*dY).data, expectedY.data) << "4:2:0 luma";
        EXPECT_EQ(read8(*dUV).data, expectedUV.data) << "4:2:0 chroma";

        Image eY = lumaImage(fillY), eUV = chromaImage(fillUV444);
        ASSERT_EQ(ubo::rotateYUV444RestrictAngleCL(*sY, *sUV444, *eY, *eUV, outW, outH, c.angle, c.offsetX, c.offsetY),
                  0);
        EXPECT_EQ(read8(*eY).data, expectedY.data) << "4:4:4 luma";
        EXPECT_EQ(read8(*eUV).data, expectedUV444.data) << "4:4:4 chroma";
    }
}

TEST_F(RotateTest, OtherAnglesAreRefusedBeforeAnyLaunch) {
    const Plane8 src = zbtest::randomPlane(8, 6, 181);
    Image s = lumaImage(src), sUV = chromaImage(Plane8(8, 3, 1));
    Image d = lumaImage(Plane8(8, 8, 7)), dUV = chromaImage(Plane8(8, 4, 7));
    // The list includes 0 and 360, which would be plain copies: they are refused like any other
    // angle outside the six, with return value 3.
    for (const int angle : {45, 0, 360, -45, 91}) {
        SCOPED_TRACE(angle);
        zbtest::LogCapture log;
        EXPECT_EQ(ubo::rotateGrayRestrictAngleCL(*s, *d, 6, 8, angle, 0, 0), 3);
        EXPECT_EQ(ubo::rotateYUVRestrictAngleCL(*s, *sUV, *d, *dUV, 6, 8, angle, 0, 0), 3);
        EXPECT_EQ(ubo::rotateYUV444RestrictAngleCL(*s, *sUV, *d, *dUV, 6, 8, angle, 0, 0), 3);
        // No complaint about a missing kernel means the angle was rejected before any kernel was
        // looked up in vain.
        EXPECT_FALSE(log.contains("can not find kernel")) << log.all();
    }
    // Drains the queue once after all angles, so that a launch made by any of them would show up
    // against the fill of 7.
    ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
    EXPECT_EQ(read8(*d).data, Plane8(8, 8, 7).data);
    EXPECT_EQ(read8(*dUV).data, Plane8(8, 4, 7).data);
}

}  // namespace
