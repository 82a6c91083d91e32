// Blend launchers on the host's OpenCL against CPU references of their formulas.
//
// Tolerances: integer formulas are exact; float formulas that truncate, and blends written to
// normalised planes, may differ by 1 level (the device may fuse multiply-adds and rounds its
// normalised writes itself).
#include <gtest/gtest.h>

#include <array>

#include "opencl_launch_util.h"
#include "test_support.h"

namespace {

using zbtest::Plane8;

// Each test uploads seeded host planes as images, runs a blend on the device, and compares the
// image read back with a result computed per byte on the host. Packed RGB is held as a plane three
// times the pixel width, so byte column col belongs to pixel col / 3, while masks have one byte
// per pixel. References are computed from the host planes and not from the images, because several
// blends write into one of their own inputs. The region tests share one feather helper and one
// table of cases.
constexpr int kLevelTolerance = 1;

// The components are, in order, the weights of hd, des, ref and ref100 in one candidate colour.
cl_float4 float4Of(float a, float b, float c, float d) {
    cl_float4 v;
    v.s[0] = a;
    v.s[1] = b;
    v.s[2] = c;
    v.s[3] = d;
    return v;
}

// ---- faceBlend ----

struct FaceBlendInputs {
    // These four planes are 3 * width bytes wide; the masks below are width bytes wide.
    Plane8 hd, des, ref, ref100;                     // packed RGB
    Plane8 fiveSense, faceSkin, silkworm, faceHair;  // masks
};

// Builds five candidate colours per channel, each a weighted sum of the four images, then lets the
// masks choose between them. Candidate 2 is the base; faceHair brings in candidate 4, faceSkin 1,
// fiveSense 0 and silkworm 3. Each later mask covers the earlier ones, so a silkworm value of 255
// hides everything else.
Plane8 faceBlendReference(const FaceBlendInputs& in, const std::array<cl_float4, 5>& rates) {
    Plane8 out(in.hd.cols, in.hd.rows);
    for (int y = 0; y < in.hd.rows; ++y) {
        for (int x = 0; x < in.hd.cols / 3; ++x) {
            const float fh = in.faceHair.at(x, y);
            const float fs = in.faceSkin.at(x, y);
            const float fv = in.fiveSense.at(x, y);
            const float sw = in.silkworm.at(x, y);
            for (int c = 0; c < 3; ++c) {
                const int col = 3 * x + c;
                float s[5];
                // Candidates stay unclamped, and may be negative or above 255 until the final
                // step. Mixing -50 and 200 with mask 51 gives (51 * -50 + 204 * 200) / 255 = 150,
                // whereas clamping -50 to 0 first would give 160.
                for (int k = 0; k < 5; ++k) {
                    s[k] = in.hd.at(col, y) * rates[k].s[0] + in.des.at(col, y) * rates[k].s[1] +
                           in.ref.at(col, y) * rates[k].s[2] + in.ref100.at(col, y) * rates[k].s[3];
                }
                // The order of these four mixes sets the precedence of the masks and must not
                // change. As an example of one step, mask 51 over values 200 and 100 gives (10200
                // + 20400) / 255 = 120.
                const float p = (fh * s[4] + (255 - fh) * s[2]) / 255;
                const float r = (fs * s[1] + (255 - fs) * p) / 255;
                const float q = (fv * s[0] + (255 - fv) * r) / 255;
                const float t = (sw * s[3] + (255 - sw) * q) / 255;
                // The fraction is dropped, not rounded, so 120.9 becomes 120. Clamping has to come
                // before the cast, since converting an out-of-range float to uint8_t is undefined.
                out.at(col, y) = static_cast<uint8_t>(std::min(std::max(std::trunc(t), 0.0f), 255.0f));
            }
        }
    }
    return out;
}

class FaceBlendTest : public zbtest::LaunchTest {};

// Separates selection from arithmetic. Cases with one-hot rates and a decisive mask must return
// one input image byte for byte, while cases with fractional weights get the level tolerance.
TEST_F(FaceBlendTest, MatchesNestedMaskMix) {
    struct Case {
        const char* name;
        int width, height;
        std::array<cl_float4, 5> rates;
        int maskMode;  // 0 random, 1 all zero, 2 silkworm full
        int tolerance;
    };
    // The weights of each candidate sum to 1, so results stay within 0..255 and the clamp plays no
    // part in this case.
    const std::array<cl_float4, 5> mixed = {float4Of(0.5f, 0.2f, 0.2f, 0.1f), float4Of(0.1f, 0.6f, 0.2f, 0.1f),
                                            float4Of(0.25f, 0.25f, 0.25f, 0.25f), float4Of(0.0f, 0.3f, 0.3f, 0.4f),
                                            float4Of(0.7f, 0.1f, 0.1f, 0.1f)};
    // One image per rate: which candidate wins is visible exactly.
    const std::array<cl_float4, 5> oneHot = {float4Of(1, 0, 0, 0), float4Of(0, 1, 0, 0), float4Of(0, 0, 1, 0),
                                             float4Of(0, 0, 0, 1), float4Of(1, 0, 0, 0)};
    // Results outside 0..255 saturate.
    const std::array<cl_float4, 5> outOfRange = {float4Of(-1, 0, 0, 0), float4Of(0, 3, 0, 0), float4Of(-2, 0, 1, 0),
                                                 float4Of(0, 0, 0, 4), float4Of(2, 2, 0, 0)};
    // Every width and height is odd, so neither is a multiple of an even work-group size.
    const Case cases[] = {
        {"mixed rates, random masks", 37, 23, mixed, 0, kLevelTolerance},
        {"all masks 0 give rate2", 33, 5, oneHot, 1, 0},
        {"silkworm 255 gives rate3", 19, 31, oneHot, 2, 0},
        {"saturating weights", 41, 9, outOfRange, 0, kLevelTolerance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceBlendInputs in;
        // photoPattern takes a width in pixels plus a channel count, while randomPlane takes the
        // width in bytes, hence 3 * c.width below.
        in.hd = zbtest::photoPattern(c.width, c.height, 3, 1);
        in.des = zbtest::photoPattern(c.width, c.height, 3, 2);
        in.ref = zbtest::randomPlane(3 * c.width, c.height, 3);
        in.ref100 = zbtest::randomPlane(3 * c.width, c.height, 4);
        in.fiveSense = zbtest::randomPlane(c.width, c.height, 5);
        in.faceSkin = zbtest::randomPlane(c.width, c.height, 6);
        in.silkworm = zbtest::randomPlane(c.width, c.height, 7);
        in.faceHair = zbtest::randomPlane(c.width, c.height, 8);
        if (c.maskMode == 1) {
            for (Plane8* m : {&in.fiveSense, &in.faceSkin, &in.silkworm, &in.faceHair})
                *m = Plane8(c.width, c.height, 0);
        } else if (c.maskMode == 2) {
            // The other three masks stay random on purpose: at silkworm 255 their mix is
            // multiplied by 0 and must not show.
            in.silkworm = Plane8(c.width, c.height, 255);
        }
        Image hd = u8Image(in.hd), des = u8Image(in.des), ref = u8Image(in.ref), ref100 = u8Image(in.ref100);
        Image fv = u8Image(in.fiveSense), fs = u8Image(in.faceSkin), sw = u8Image(in.silkworm),
              fh = u8Image(in.faceHair);
        // The destination starts at 77, so pixels the kernel fails to write show up as
        // differences.
        Image dst = u8Image(Plane8(3 * c.width, c.height, 77));
        ASSERT_EQ(ubo::faceBlendCL(*dst, *hd, *des, *ref, *ref100, *fv, *fs, *sw, *fh, c.width, c.height, c.rates[0],
                                   c.rates[1], c.rates[2], c.rates[3], c.rates[4]),
                  0);
        // Waits until the queued work is complete, so that the pixels read below are the final
        // ones.
        ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
        const Plane8 expected = faceBlendReference(in, c.rates);
        if (c.maskMode == 1) {
            // Checks the reference itself: with all masks 0 only rate 2 counts, and its one-hot
            // weight selects ref.
            EXPECT_EQ(expected.data, in.ref.data);
        }
        if (c.maskMode == 2) {
            // Rate 3 has its single 1 in the last component, which selects ref100.
            EXPECT_EQ(expected.data, in.ref100.data);
        }
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*dst), expected, &where), c.tolerance) << where;
    }
}

// struBlend has no launcher; it runs through the kernel map as the others do.
TEST_F(FaceBlendTest, StructureBlendKernel) {
    // Both dimensions are smaller than the 32 x 32 group passed below, so the image does not fill
    // even one group.
    const int w = 29;
    const int h = 17;
    const Plane8 hd = zbtest::photoPattern(w, h, 3, 11), sutIn = zbtest::photoPattern(w, h, 3, 12),
                 sutOut = zbtest::randomPlane(3 * w, h, 13), mole = zbtest::randomPlane(w, h, 14),
                 stru = zbtest::randomPlane(w, h, 15);
    Image hdImg = u8Image(hd), inImg = u8Image(sutIn), outImg = u8Image(sutOut), moleImg = u8Image(mole),
          struImg = u8Image(stru), dst = u8Image(Plane8(3 * w, h, 0));
    cl::Kernel kernel = ubo::getKernelMap().at("struBlend");
    int index = 0;
    // The arguments are set by position, so the order of this list has to match the kernel's
    // parameter list.
    for (const Image& image : {hdImg, inImg, outImg, moleImg, struImg, dst}) {
        ASSERT_EQ(kernel.setArg(index++, *image), CL_SUCCESS);
    }
    ctx().enqueueKernel2D(kernel, {w, h}, {32, 32}, nullptr);
    Plane8 expected(3 * w, h);
    for (int y = 0; y < h; ++y) {
        for (int col = 0; col < 3 * w; ++col) {
            const float m = mole.at(col / 3, y);
            const float s = stru.at(col / 3, y);
            // The inner mix keeps its fraction; only the outer result is truncated. With s = 51,
            // sutOut 200 and sutIn 100, inner is 120; with m = 102 and hd 220 the result is (22440
            // + 18360) / 255 = 160.
            const float inner = (s * sutOut.at(col, y) + (255 - s) * sutIn.at(col, y)) / 255;
            expected.at(col, y) = static_cast<uint8_t>(std::trunc((m * hd.at(col, y) + (255 - m) * inner) / 255));
        }
    }
    std::string where;
    EXPECT_LE(zbtest::maxDiff(read8(*dst), expected, &where), kLevelTolerance) << where;
}

// ---- Region blends (skin, hair, body) ----

float featherReference(int pos, int size, bool touchesStart, bool touchesEnd, int rate) {
    // A rate of 0 or less means full weight everywhere, and returning here also keeps rate out of
    // the division below.
    if (rate <= 0) return 1.0f;
    // The half of the region next to a frame border is not faded. Both comparisons are strict, so
    // pos == size / 2 falls through to the ramp: at size 36 and rate 150, position 18 gets 0.5 *
    // 200 / 150 = 0.67.
    if ((touchesStart && pos < size / 2) || (touchesEnd && pos > size / 2)) return 1.0f;
    const float t = static_cast<float>(pos) / static_cast<float>(size);
    // The ramp rises from the edge and reaches 1 at a distance of rate / 200 of the size. For size
    // 37 and rate 10, position 0 gives 0, position 1 gives 0.54 and position 2 is clamped to 1.
    // The far end is not symmetric: the last position, 36, gives 0.54 and not 0.
    return std::min(std::max((0.5f - std::fabs(t - 0.5f)) * (200.0f / rate), 0.0f), 1.0f);
}

struct RegionCase {
    const char* name;
    int imageW, imageH;  // crop images; the region may be smaller
    ubo::BlendRegion region;
    int rate;
};

// Multiplies the horizontal and vertical feathers, so corners fade faster than edges. In the first
// case below, pixel (1, 1) gets 0.54 * 0.87 = 0.47. An edge counts as touching when it coincides
// with the border of the big frame.
float regionAlpha(const RegionCase& c, int x, int y) {
    const ubo::BlendRegion& r = c.region;
    return featherReference(x, r.width, r.left == 0, r.right == r.widthBig, c.rate) *
           featherReference(y, r.height, r.top == 0, r.bottom == r.heightBig, c.rate);
}

// The region values are width, height, widthBig, heightBig, left, right, top and bottom. Keep
// right - left equal to width and bottom - top equal to height when adding a row, as in 87 - 50 =
// 37 and 63 - 40 = 23.
const RegionCase kRegionCases[] = {
    {"inside the frame, rate 10", 37, 23, {37, 23, 400, 300, 50, 87, 40, 63}, 10},
    {"left edge on the frame border", 37, 23, {37, 23, 400, 300, 0, 37, 40, 63}, 30},
    {"every edge on the border", 36, 22, {36, 22, 36, 22, 0, 36, 0, 22}, 100},
    // Above rate 100 the ramp is below 1 at the middle, where neither free-edge test holds.
    {"left and bottom on the border, rate 150", 36, 22, {36, 22, 400, 300, 0, 36, 278, 300}, 150},
    {"rate 0 does not feather", 31, 19, {31, 19, 400, 300, 10, 41, 10, 29}, 0},
    {"negative rate does not feather", 31, 19, {31, 19, 400, 300, 10, 41, 10, 29}, -5},
    {"region smaller than the images", 37, 23, {30, 17, 400, 300, 50, 80, 40, 57}, 20},
};

class RegionBlendTest : public zbtest::LaunchTest {};

// The blend writes its result into the skin images. The mask first mixes skin over source, then
// the feather mixes that result over the softened image.
TEST_F(RegionBlendTest, SkinBlendFeathersIntoTheSoftenedFrame) {
    for (const RegionCase& c : kRegionCases) {
        SCOPED_TRACE(c.name);
        // Chroma sizes round down, so a 37 x 23 image has 18 x 11 chroma pairs.
        const int w = c.imageW, h = c.imageH, cw = w / 2, ch = h / 2;
        const Plane8 skinY = zbtest::photoPattern(w, h, 1, 21), srcY = zbtest::photoPattern(w, h, 1, 22),
                     softenY = zbtest::randomPlane(w, h, 23), mask = zbtest::randomPlane(w, h, 24);
        const Plane8 skinUV = zbtest::photoPattern(cw, ch, 2, 25), srcUV = zbtest::randomPlane(2 * cw, ch, 26),
                     softenUV = zbtest::photoPattern(cw, ch, 2, 27);
        Image skinYImg = lumaImage(skinY), skinUVImg = chromaImage(skinUV), srcYImg = lumaImage(srcY),
              srcUVImg = chromaImage(srcUV), softenYImg = lumaImage(softenY), softenUVImg = chromaImage(softenUV),
              maskImg = u8Image(mask);
        const ubo::BlendRegion& r = c.region;
        ASSERT_EQ(ubo::skinBlendWithFaceCL(*skinYImg, *skinUVImg, *srcYImg, *srcUVImg, *softenYImg, *softenUVImg,
                                           *maskImg, r.width, r.height, r.widthBig, r.heightBig, r.left, r.right, r.top,
                                           r.bottom, c.rate),
                  0);

        // Starting from the skin planes makes pixels outside the region expect their old values.
        Plane8 expectedY = skinY;
        Plane8 expectedUV = skinUV;
        for (int y = 0; y < std::min(h, r.height); ++y) {
            for (int x = 0; x < std::min(w, r.width); ++x) {
                const float a = regionAlpha(c, x, y);
                const float m = mask.at(x, y) / 255.0f;
                auto mix = [&](uint8_t sk, uint8_t sr, uint8_t so) {
                    // With m = 1 the source drops out; skin 200 and soften 100 at a = 0.5 then
                    // give level 150.
                    return zbtest::unormLevel((m * sk / 255.0f + (1 - m) * sr / 255.0f) * a + so / 255.0f * (1 - a));
                };
                expectedY.at(x, y) = mix(skinY.at(x, y), srcY.at(x, y), softenY.at(x, y));
                // Chroma takes its weight from the top-left luma pixel of each 2 x 2 block, with
                // no averaging of mask or feather. The bounds tests are needed for odd sizes: at
                // width 37, x = 36 is even, but pair 18 does not exist.
                if (x % 2 == 0 && y % 2 == 0 && x / 2 < cw && y / 2 < ch) {
                    for (int k = 0; k < 2; ++k) {
                        const int col = x + k;  // pair x / 2, component k
                        expectedUV.at(col, y / 2) =
                            mix(skinUV.at(col, y / 2), srcUV.at(col, y / 2), softenUV.at(col, y / 2));
                    }
                }
            }
        }
        const Plane8 gotY = read8(*skinYImg);
        const Plane8 gotUV = read8(*skinUVImg);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(gotY, expectedY, &where), kLevelTolerance) << "luma " << where;
        EXPECT_LE(zbtest::maxDiff(gotUV, expectedUV, &where), kLevelTolerance) << "chroma " << where;
        // Outside the region nothing is written.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Only the case with a 30 x 17 region in 37 x 23 images has such pixels. They are
                // compared exactly, since the tolerance above would accept a rewrite that is one
                // level off.
                if (x >= r.width || y >= r.height) {
                    ASSERT_EQ(gotY.at(x, y), skinY.at(x, y)) << x << "," << y;
                }
            }
        }
        // A fading edge is the soften image itself.
        if (c.rate > 0 && r.left != 0) {
            // Column 0 has a horizontal feather of exactly 0, which makes the whole product 0
            // whatever the row or mask. The last column has no such check because its ramp value
            // is above 0.
            for (int y = 0; y < std::min(h, r.height); ++y) {
                ASSERT_EQ(gotY.at(0, y), softenY.at(0, y)) << "row " << y;
            }
        }
    }
}

// Here the mask scales the feather instead of choosing between two images, so one alpha places
// hair over source. The same expected luma serves both the hair and the body blend.
TEST_F(RegionBlendTest, HairAndBodyBlendWeighTheMaskByTheFeather) {
    for (const RegionCase& c : kRegionCases) {
        SCOPED_TRACE(c.name);
        const int w = c.imageW, h = c.imageH, cw = w / 2, ch = h / 2;
        const Plane8 srcY = zbtest::photoPattern(w, h, 1, 31), hairY = zbtest::randomPlane(w, h, 32),
                     mask = zbtest::randomPlane(w, h, 33);
        const Plane8 srcUV = zbtest::photoPattern(cw, ch, 2, 34), hairUV = zbtest::randomPlane(2 * cw, ch, 35);
        const ubo::BlendRegion& r = c.region;

        Plane8 expectedY = srcY;
        Plane8 expectedUV = srcUV;
        for (int y = 0; y < std::min(h, r.height); ++y) {
            for (int x = 0; x < std::min(w, r.width); ++x) {
                // A feather of 0.5 with mask 102 gives alpha 0.2, so hair 200 over source 100
                // becomes 120.
                const float a = regionAlpha(c, x, y) * mask.at(x, y) / 255.0f;
                auto mix = [&](uint8_t over, uint8_t under) {
                    return zbtest::unormLevel(a * over / 255.0f + (1 - a) * under / 255.0f);
                };
                expectedY.at(x, y) = mix(hairY.at(x, y), srcY.at(x, y));
                // Chroma again samples mask and feather at the even luma pixel, within the
                // rounded-down chroma size.
                if (x % 2 == 0 && y % 2 == 0 && x / 2 < cw && y / 2 < ch) {
                    for (int k = 0; k < 2; ++k)
                        expectedUV.at(x + k, y / 2) = mix(hairUV.at(x + k, y / 2), srcUV.at(x + k, y / 2));
                }
            }
        }

        Image srcYImg = lumaImage(srcY), srcUVImg = chromaImage(srcUV), hairYImg = lumaImage(hairY),
              hairUVImg = chromaImage(hairUV), maskImg = u8Image(mask);
        ASSERT_EQ(ubo::hairBlendCL(*srcYImg, *srcUVImg, *hairYImg, *hairUVImg, *maskImg, r.width, r.height, r.widthBig,
                                   r.heightBig, r.left, r.right, r.top, r.bottom, c.rate),
                  0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*srcYImg), expectedY, &where), kLevelTolerance) << "hair luma " << where;
        EXPECT_LE(zbtest::maxDiff(read8(*srcUVImg), expectedUV, &where), kLevelTolerance) << "hair chroma " << where;

        // The body blend is the same weight on luma alone (body image in place of hair).
        Image bodySrc = lumaImage(srcY);
        // The body blend gets a fresh upload of srcY because the hair blend has already written
        // into srcYImg. The hair and mask images are only inputs and can be reused.
        ASSERT_EQ(ubo::bodyBlendCL(*bodySrc, *hairYImg, *maskImg, r.width, r.height, r.widthBig, r.heightBig, r.left,
                                   r.right, r.top, r.bottom, c.rate),
                  0);
        EXPECT_LE(zbtest::maxDiff(read8(*bodySrc), expectedY, &where), kLevelTolerance) << "body " << where;
    }
}

// ---- Integer and despot blends, body network input ----

class PixelBlendTest : public zbtest::LaunchTest {};

// Runs the same blend into a separate image and into its own first source. Both must give the same
// bytes, so a pixel may not be read after it has been overwritten.
TEST_F(PixelBlendTest, FaceBlendHDIsExactInIntegers) {
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "dst is hd0" : "separate dst");
        const int w = 35, h = 21;
        const Plane8 hd0 = zbtest::photoPattern(w, h, 3, 41), hd1 = zbtest::photoPattern(w, h, 3, 42);
        Plane8 mask = zbtest::randomPlane(w, h, 43);
        // Pins both extremes: mask 0 must return hd1 and mask 255 must return hd0.
        mask.at(0, 0) = 0;
        mask.at(1, 0) = 255;
        Image a = u8Image(hd0), b = u8Image(hd1), m = u8Image(mask);
        Image separate = u8Image(Plane8(3 * w, h, 9));
        cl::Image2D& dst = inPlace ? *a : *separate;
        ASSERT_EQ(ubo::faceBlendHDCL(dst, *a, *b, *m, w, h), 0);
        Plane8 expected(3 * w, h);
        for (int y = 0; y < h; ++y) {
            for (int col = 0; col < 3 * w; ++col) {
                const int mv = mask.at(col / 3, y);
                // Integer division drops the remainder: mask 100 over 200 and 101 gives 35655 /
                // 255 = 139.
                expected.at(col, y) = static_cast<uint8_t>((mv * hd0.at(col, y) + (255 - mv) * hd1.at(col, y)) / 255);
            }
        }
        EXPECT_EQ(read8(dst).data, expected.data);
    }
}

TEST_F(PixelBlendTest, MoleDespotBlendCopiesOutsideTheMask) {
    struct Case {
        const char* name;
        float ratio;
        bool inPlace;
        bool zeroMask;
    };
    const Case cases[] = {
        {"ratio 0.6", 0.6f, false, false},
        {"ratio 3 clamps alpha at 1", 3.0f, false, false},
        {"out is dst", 0.8f, true, false},
        {"zero mask copies dst bit for bit", 1.0f, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 27, h = 19;
        const Plane8 dstPixels = zbtest::photoPattern(w, h, 3, 51), des = zbtest::randomPlane(3 * w, h, 52);
        Plane8 mask = zbtest::randomPlane(w, h, 53);
        // Random bytes are 0 only about once in 256, so every third one is cleared to exercise the
        // copy branch.
        for (size_t i = 0; i < mask.data.size(); i += 3) mask.data[i] = 0;
        if (c.zeroMask) mask = Plane8(w, h, 0);
        Image dstImg = u8Image(dstPixels), desImg = u8Image(des), maskImg = u8Image(mask);
        Image separate = u8Image(Plane8(3 * w, h, 200));
        cl::Image2D& out = c.inPlace ? *dstImg : *separate;
        ASSERT_EQ(ubo::moleAreaDespotBlendCL(*dstImg, *desImg, *maskImg, out, w, h, c.ratio), 0);
        Plane8 expected(3 * w, h);
        for (int y = 0; y < h; ++y) {
            for (int col = 0; col < 3 * w; ++col) {
                const int mv = mask.at(col / 3, y);
                if (mv == 0) {
                    // An unmasked pixel is copied and skips the float arithmetic, so it can be
                    // required to match exactly below.
                    expected.at(col, y) = dstPixels.at(col, y);
                    continue;
                }
                // The ratio scales the mask before clamping. At ratio 3, mask values from 85 up
                // give alpha 1 and take des entirely; at ratio 0.6, even mask 255 only reaches
                // alpha 0.6.
                const float alpha = std::min(std::max(mv / 255.0f * c.ratio, 0.0f), 1.0f);
                expected.at(col, y) =
                    static_cast<uint8_t>(std::trunc(dstPixels.at(col, y) * (1 - alpha) + des.at(col, y) * alpha));
            }
        }
        const Plane8 got = read8(out);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(got, expected, &where), kLevelTolerance) << where;
        // A second pass over the unmasked pixels demands equality, because the tolerance above
        // would hide a change of one level.
        for (int y = 0; y < h; ++y) {
            for (int col = 0; col < 3 * w; ++col) {
                if (mask.at(col / 3, y) == 0) {
                    ASSERT_EQ(got.at(col, y), dstPixels.at(col, y)) << col << "," << y;
                }
            }
        }
    }
}

TEST_F(PixelBlendTest, BodyNetInputIsGrayGrayMask) {
    const int w = 33, h = 15;
    const Plane8 luma = zbtest::photoPattern(w, h, 1, 61);
    const Plane8 mask = zbtest::randomPlane(w, h, 62);
    Image src = lumaImage(luma), m = u8Image(mask), dst = u8Image(Plane8(3 * w, h, 1));
    ASSERT_EQ(ubo::getBodyNetInCL(*src, *m, *dst, w, h), 0);
    Plane8 expected(3 * w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Luma fills the first two channels and the mask the third. Nothing is computed from
            // the bytes, so the comparison below is exact.
            expected.at(3 * x, y) = luma.at(x, y);
            expected.at(3 * x + 1, y) = luma.at(x, y);
            expected.at(3 * x + 2, y) = mask.at(x, y);
        }
    }
    EXPECT_EQ(read8(*dst).data, expected.data);
}

}  // namespace
