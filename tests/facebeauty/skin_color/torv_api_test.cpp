// The HSV skin-colour engine through its public header and the shared library only.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "portrait_fixture.h"
#include "torv_test_util.h"
#include "torv.h"

namespace {

using zbtest::Nv21Frame;
using zbtest::PortraitFixture;

using torvtest::defaults;
using torvtest::Handle;

// Zeroes the record first: tests compare whole records with memcmp, and a failed call must not
// leave stray bytes in them. A caller that depends on whether the call succeeded passes rc.
TORV_OutputParam output(TORV_Handle* h, int* rc = nullptr) {
    TORV_OutputParam o;
    memset(&o, 0, sizeof(o));
    const int r = TORV_GetOutputParam(h, &o);
    if (rc != nullptr) *rc = r;
    return o;
}

// A uniform NV21 frame over its own bytes.
struct Frame {
    std::vector<uint8_t> bytes;
    VImage img{};
    // Chroma rows and columns round up: 510 x 511 needs 260610 luma bytes and 256 chroma rows of
    // 510, in all 391170. img points into bytes, so a copied Frame would still show the first
    // one's pixels.
    Frame(int32_t w, int32_t h, uint8_t y, uint8_t v, uint8_t u)
        : bytes(static_cast<size_t>(w) * h + static_cast<size_t>((w + 1) / 2 * 2) * ((h + 1) / 2)) {
        memset(bytes.data(), y, static_cast<size_t>(w) * h);
        for (size_t i = static_cast<size_t>(w) * h; i + 1 < bytes.size(); i += 2) {
            bytes[i] = v;
            bytes[i + 1] = u;
        }
        img.format = kVIFormatNV21;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = bytes.data();
        img.data[1] = bytes.data() + static_cast<size_t>(w) * h;
        img.stride[0] = w;
        img.stride[1] = (w + 1) / 2 * 2;
    }
};

// Moves the plane pointers to the new bytes; a plain copy of img would make an apply write into
// its source. Both planes must lie in one buffer, since the chroma offset is taken as their
// distance.
Nv21Frame copyOf(const Nv21Frame& f) {
    Nv21Frame c;
    c.bytes = f.bytes;
    c.img = f.img;
    c.img.data[0] = c.bytes.data();
    c.img.data[1] = c.bytes.data() + (f.img.data[1] - f.img.data[0]);
    return c;
}

// Full-range BT.601 YUV to HSV with the +0.5 hue offset, in double precision.
void yuvToHsv(double Y, double U, double V, double* h, double* s, double* v) {
    const double r = Y + 1.402 * (V - 128), g = Y - 0.344136 * (U - 128) - 0.714136 * (V - 128),
                 b = Y + 1.772 * (U - 128);
    auto c = [](double x) { return std::min(std::max(x, 0.0), 255.0) / 255.0; };
    const double R = c(r), G = c(g), B = c(b);
    const double mx = std::max(R, std::max(G, B)), mn = std::min(R, std::min(G, B)), d = mx - mn;
    double hue = 0.0;
    // A grey pixel has d = 0 and no hue; it keeps 0 and comes out as 0.5 after the offset.
    if (d > 0) {
        // With red largest, (G - B) / d lies between -1 and 1, so the hue runs from -60 to 60
        // degrees; the offset below lifts the negative half above 0.
        if (mx == R) {
            hue = 60.0 * std::fmod((G - B) / d, 6.0);
        } else if (mx == G) {
            hue = 60.0 * ((B - R) / d + 2.0);
        } else {
            hue = 60.0 * ((R - G) / d + 4.0);
        }
    }
    // The half turn puts red at 0.5, far from the wrap: hues of -30 and 30 degrees become 0.417
    // and 0.583, whose mean is a true 0.5. Blue at 240 degrees gives 1.167 and wraps to 0.167.
    double hh = hue / 360.0 + 0.5;
    hh -= std::floor(hh);
    *h = hh;
    *s = mx > 0 ? d / mx : 0.0;
    *v = mx;
}

// Mean H, S, V over the pixels of both cheeks of a portrait frame at the given scale.
void cheekMeans(const VImage& img, double out[3]) {
    const PortraitFixture& p = PortraitFixture::get();
    double sum[3] = {0, 0, 0};
    int64_t n = 0;
    const int32_t w = static_cast<int32_t>(img.width), h = static_cast<int32_t>(img.height);
    for (const auto& region : p.regions.cheeks) {
        for (int32_t i : PortraitFixture::regionPixels(region, w, h)) {
            const int32_t x = i % w, y = i / w;
            // Four pixels share a V, U pair: x = 5, y = 3 reads chroma row 1 at bytes 4 and 5.
            const uint8_t* vu = img.data[1] + (y / 2) * img.stride[1] + (x & ~1);
            double hh, ss, vv;
            yuvToHsv(img.data[0][y * img.stride[0] + x], vu[1], vu[0], &hh, &ss, &vv);
            sum[0] += hh;
            sum[1] += ss;
            sum[2] += vv;
            ++n;
        }
    }
    // A plain mean suits the hue only because reddish skin tones stay away from the wrap. n must
    // not be 0, so the regions must hold at least one pixel.
    for (int c = 0; c < 3; ++c) out[c] = sum[c] / static_cast<double>(n);
}

TEST(TorvApi, RecordLayoutsAndVersion) {
    EXPECT_EQ(sizeof(TORV_Param), 48u);
    EXPECT_EQ(sizeof(TORV_OutputParam), 124u);
    // The offsets pin two fields inside the record, where the total size alone would miss a shift.
    EXPECT_EQ(offsetof(TORV_OutputParam, f32FracPale), 36u);
    EXPECT_EQ(offsetof(TORV_OutputParam, f32MinV), 72u);
    const TORV_Version* v = TORV_GetVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, TORV_GetVersion());
    EXPECT_EQ(v->i32Major, 2);
    EXPECT_EQ(v->i32Minor, 0);
    EXPECT_EQ(v->i32Revision, 8);
    EXPECT_EQ(v->i32Build, 0);
    EXPECT_STREQ(v->pVersion, "MOX_SkinColor_2.0.8");
    // Only the form is checked: eleven characters that begin with a month's three letters, as
    // __DATE__ gives them.
    ASSERT_EQ(strlen(v->pDate), 11u);
    EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(std::string(v->pDate, 3)), std::string::npos);
}

TEST(TorvApi, DefaultsAndCreation) {
    TORV_Param p;
    // A fill that is not zero tells a field the call set to 0, such as i32Mode, from one it never
    // wrote.
    memset(&p, 0x5A, sizeof(p));
    ASSERT_EQ(TORV_GetDefaultParam(nullptr, &p), 0);
    EXPECT_EQ(p.i32Enable, 1);
    EXPECT_EQ(p.i32Mode, 0);
    EXPECT_FLOAT_EQ(p.f32TargetH, 0.52f);
    EXPECT_FLOAT_EQ(p.f32TargetS, 0.21f);
    EXPECT_FLOAT_EQ(p.f32TargetV, 0.85f);
    EXPECT_EQ(p.i32LevelH, 100);
    EXPECT_EQ(p.i32LevelS, 100);
    EXPECT_EQ(p.i32LevelV, 100);
    EXPECT_EQ(p.i32Skin, 50);
    EXPECT_EQ(p.i32BackG, 50);
    EXPECT_EQ(p.i32Reserved, 0x5A5A5A5A);  // left as it was
    EXPECT_EQ(p.i32AreaWeight, 0);
    EXPECT_EQ(TORV_GetDefaultParam(nullptr, nullptr), -1);

    // A preview handle owns an all-zero copy: the skin starts at the defaults, the enable is off.
    Handle pv(7);
    ASSERT_EQ(pv.rc, 0);
    int rc = 1;
    const TORV_OutputParam o = output(pv.h, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_FLOAT_EQ(o.f32SkinH, 0.52f);
    EXPECT_FLOAT_EQ(o.f32OffsetH, 0.04f);
    EXPECT_FLOAT_EQ(o.f32OffsetS, 0.11f);
    EXPECT_FLOAT_EQ(o.f32OffsetV, 0.14f);
    EXPECT_EQ(o.param.i32Enable, 0);
    EXPECT_EQ(TORV_Create(nullptr, 1), -1);
    EXPECT_EQ(TORV_Release(nullptr), 0);
}

// The first analysed portrait frame of a preview handle whose copy holds p.
void analysePreview(TORV_Handle* h, const TORV_Param& p) {
    // The record has to be set before the analysis, since a new copy is disabled. A failed ASSERT
    // leaves only this helper, so the calling test runs on.
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_EQ(TORV_SetPreviewParam(h, &p), 0);
    auto o = f.outlines(1);
    ASSERT_EQ(TORV_Preprocess(h, &f.nv21.img, &o->rec, nullptr), 0);
}

// After one analysed frame a new record is blended in with 176 parts in 256 and the old keeps 80:
// the hue becomes (0.52 x 80 + 0.6 x 176) / 256 = 147.2 / 256 = 0.575. The skin level is blended
// the same way and cut, not rounded. Mode and area weight are not blended and keep the old value.
TEST(TorvApi, PreviewParameterSmoothingAfterOneFrame) {
    Handle pv(1);
    TORV_Param p = defaults();
    p.i32Skin = 0;
    analysePreview(pv.h, p);
    TORV_Param next = defaults();
    next.f32TargetH = 0.6f;
    next.f32TargetS = 0.3f;
    next.f32TargetV = 0.9f;
    next.i32Skin = 100;
    next.i32Mode = 1;
    next.i32AreaWeight = 1;
    ASSERT_EQ(TORV_SetPreviewParam(pv.h, &next), 0);
    const TORV_OutputParam o = output(pv.h);
    EXPECT_FLOAT_EQ(o.param.f32TargetH, 0.575f);
    EXPECT_FLOAT_EQ(o.param.f32TargetS, 0.271875f);
    EXPECT_FLOAT_EQ(o.param.f32TargetV, 0.884375f);
    EXPECT_EQ(o.param.i32Skin, 68);   // 17,600 / 256 = 68.75
    EXPECT_EQ(o.param.i32BackG, 50);  // 50 x 80 + 50 x 176 = 12,800
    EXPECT_EQ(o.param.i32Mode, 0);    // kept
    EXPECT_EQ(o.param.i32AreaWeight, 0);
    EXPECT_EQ(TORV_SetPreviewParam(pv.h, nullptr), -1);
    EXPECT_EQ(TORV_SetPreviewParam(nullptr, &next), -1);
}

// In preview the analysed skin colour follows each new frame's measurement with 20 parts in 256;
// a frame's measurement is what a new handle reports after that frame alone.
TEST(TorvApi, PreviewSkinColourIsALowPassOfTheMeasurements) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    // The portrait, and the portrait warmer and darker.
    Nv21Frame warm = copyOf(f.nv21);
    const size_t lumaBytes = static_cast<size_t>(warm.img.stride[0]) * warm.img.height;
    for (size_t i = 0; i < lumaBytes; ++i) warm.bytes[i] = static_cast<uint8_t>(warm.bytes[i] * 7 / 8);
    // The clamps matter near the ends: 250 + 9 would wrap to 3 in a byte.
    for (size_t i = lumaBytes; i + 1 < warm.bytes.size(); i += 2) {
        warm.bytes[i] = static_cast<uint8_t>(std::min(255, warm.bytes[i] + 9));      // V
        warm.bytes[i + 1] = static_cast<uint8_t>(std::max(0, warm.bytes[i + 1] - 5));  // U
    }
    // A new handle for each frame, because the first analysis is taken as it is while a later one
    // is blended with what the handle holds.
    auto measured = [&](const VImage& img) {
        Handle h(1);
        const TORV_Param d = defaults();
        EXPECT_EQ(TORV_SetPreviewParam(h.h, &d), 0);
        EXPECT_EQ(TORV_Preprocess(h.h, &img, &o->rec, nullptr), 0);
        return output(h.h);
    };
    const TORV_OutputParam first = measured(f.nv21.img), second = measured(warm.img);
    // If both frames gave the same colour, any weights would pass the checks below.
    ASSERT_GT(std::fabs(first.f32SkinS - second.f32SkinS), 0.01f) << "the frames measure alike";
    Handle pv(1);
    TORV_Param p = defaults();
    ASSERT_EQ(TORV_SetPreviewParam(pv.h, &p), 0);
    ASSERT_EQ(TORV_Preprocess(pv.h, &f.nv21.img, &o->rec, nullptr), 0);
    ASSERT_EQ(TORV_Preprocess(pv.h, &warm.img, &o->rec, nullptr), 0);
    const TORV_OutputParam got = output(pv.h);
    // The hue may step by at most 0.1 before it is weighted: from 0.50 a measured 0.65 counts as
    // 0.60 and gives (0.50 x 236 + 0.60 x 20) / 256 = 0.508. Saturation and value are expected
    // without such a limit.
    const double hNew = std::min(std::max<double>(second.f32SkinH, first.f32SkinH - 0.1), first.f32SkinH + 0.1);
    EXPECT_NEAR(got.f32SkinH, (first.f32SkinH * 236.0 + hNew * 20.0) / 256.0, 1e-5);
    EXPECT_NEAR(got.f32SkinS, (first.f32SkinS * 236.0 + second.f32SkinS * 20.0) / 256.0, 1e-5);
    EXPECT_NEAR(got.f32SkinV, (first.f32SkinV * 236.0 + second.f32SkinV * 20.0) / 256.0, 1e-5);
}

TEST(TorvApi, CaptureOutputNeedsTheFirstApply) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle cap(0);
    TORV_Param p = defaults();
    p.i32Reserved = 1234;
    int rc = 0;
    output(cap.h, &rc);
    EXPECT_EQ(rc, -1);
    TORV_Param other = defaults();
    EXPECT_EQ(TORV_SetPreviewParam(cap.h, &other), -1);  // no record yet
    auto o = f.outlines(4);
    ASSERT_EQ(TORV_Preprocess(cap.h, &f.nv21x4.img, &o->rec, nullptr), 0);
    Nv21Frame out = copyOf(f.nv21x4);
    // This first apply hands the record to the handle; before it, both the output and a preview
    // record are answered with -1.
    ASSERT_EQ(TORV_RunSkinColor(cap.h, &f.nv21x4.img, &out.img, &p), 0);
    const TORV_OutputParam a = output(cap.h, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a.param.i32Reserved, 1234);
    EXPECT_EQ(a.param.f32TargetH, p.f32TargetH);
    EXPECT_EQ(a.param.i32Skin, p.i32Skin);
    // The levels are the effective ones: level x strength of the analysis, at most the level.
    EXPECT_LE(a.param.i32LevelH, 100);
    EXPECT_GE(a.param.i32LevelH, 0);
    EXPECT_GE(a.i32YClipLow, 5);
    EXPECT_LE(a.i32YClipLow, 30);
    EXPECT_GE(a.i32YClipHigh, 225);
    EXPECT_LE(a.i32YClipHigh, 250);
    EXPECT_FLOAT_EQ(a.f32Ramp, 1.0f);
    // The handle now reads the caller's record.
    p.i32Reserved = 99;
    // No apply or analysis comes between the write and this read, so 99 can only arrive through a
    // kept pointer. p must stay alive while the handle reads it.
    EXPECT_EQ(output(cap.h).param.i32Reserved, 99);
}

// Faces of the portrait repeated: the first face, then more copies shifted by (dx, 0) each.
struct ManyFaces {
    std::vector<int32_t> points;
    std::vector<float> values;
    FaceOutlines rec{};
    // j wraps after kPointNum, so a face asked for more points repeats its first ones. The
    // pointers in rec are set after the loops, as push_back may move the vectors' storage.
    ManyFaces(int32_t faces, int32_t pointsPerFace, int32_t shift) {
        const PortraitFixture& f = PortraitFixture::get();
        for (int32_t i = 0; i < faces; ++i) {
            for (int32_t j = 0; j < pointsPerFace; ++j) {
                const int32_t k = j % PortraitFixture::kPointNum;
                points.push_back(f.face.points[k][0] + (i == 0 ? 0 : shift * i));
                points.push_back(f.face.points[k][1]);
            }
            for (float c : f.face.confidences) values.push_back(c);
        }
        rec.points = points.data();
        rec.pointsPerFace = pointsPerFace;
        rec.faceCount = faces;
        rec.perFace = values.data();
        rec.stride = 8;
    }
};

TEST(TorvApi, OutlinePointLimitsAndFaceCount) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    struct Case {
        int32_t faces, points, shift;
        int rc;
    };
    // 120 points per face are the most that are taken; 121 are refused with 3, a code of its own.
    const Case cases[] = {{1, 121, 0, 3}, {1, 120, 0, 0}, {8, 103, 0, 0}, {9, 103, 0, 0}};
    TORV_OutputParam results[4];
    for (size_t i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(c.faces) + " faces of " + std::to_string(c.points));
        Handle pv(1);
        TORV_Param p = defaults();
        ASSERT_EQ(TORV_SetPreviewParam(pv.h, &p), 0);
        ManyFaces m(c.faces, c.points, c.shift);
        const TORV_OutputParam before = output(pv.h);
        EXPECT_EQ(TORV_Preprocess(pv.h, &f.nv21.img, &m.rec, nullptr), c.rc);
        results[i] = output(pv.h);
        if (c.rc != 0) {
            EXPECT_EQ(memcmp(&before, &results[i], sizeof(before)), 0) << "handle changed";
        }
    }
    // A ninth face is ignored by the analysis (the copy keeps eight).
    EXPECT_EQ(memcmp(&results[2], &results[3], sizeof(results[2])), 0);
}

TEST(TorvApi, NoSkinSampleAndFacelessPreviewRamp) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle pv(1);
    TORV_Param p = defaults();
    ASSERT_EQ(TORV_SetPreviewParam(pv.h, &p), 0);
    auto o = f.outlines(1);
    // Luma 40 everywhere: no pixel lies in 80..230.
    Frame dark(512, 512, 40, 128, 128);
    ASSERT_EQ(TORV_Preprocess(pv.h, &dark.img, &o->rec, nullptr), -100);
    TORV_OutputParam a = output(pv.h);
    // Unlike a refusal, -100 still leaves statistics to read: fractions and maxima are 0 and the
    // minima 1, which is what a search over no pixels ends with.
    EXPECT_EQ(a.f32FracPale, 0.0f);
    EXPECT_EQ(a.f32FracHueLow, 0.0f);
    EXPECT_EQ(a.f32FracHueHigh, 0.0f);
    EXPECT_EQ(a.f32FracSatHigh, 0.0f);
    EXPECT_EQ(a.f32MaxH, 0.0f);
    EXPECT_EQ(a.f32MaxV, 0.0f);
    EXPECT_EQ(a.f32MinS, 1.0f);
    EXPECT_EQ(a.f32MinV, 1.0f);

    // Fade: frames with faces count up, frames without count down; the ramp is count / 60.
    Handle ramp(1);
    ASSERT_EQ(TORV_SetPreviewParam(ramp.h, &p), 0);
    const bool withFaces[] = {true, true, true, false, false, false, false, true};
    // Each frame shows the count before its own step: the third frame with a face shows 2 and
    // leaves 3, which the first frame without one shows. The count stops at 0, so the seventh
    // frame shows 0 and the face after it starts from 0 again.
    const float expected[] = {0, 1, 2, 3, 2, 1, 0, 0};
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const TORV_OutputParam before = output(ramp.h);
        ASSERT_EQ(TORV_Preprocess(ramp.h, &f.nv21.img, withFaces[i] ? &o->rec : nullptr, nullptr), withFaces[i] ? 0 : 0);
        const TORV_OutputParam after = output(ramp.h);
        EXPECT_FLOAT_EQ(after.f32Ramp, expected[i] / 60.0f);
        if (!withFaces[i]) {
            // Nothing but the ramp changes.
            TORV_OutputParam b = before, c = after;
            b.f32Ramp = c.f32Ramp = 0;
            EXPECT_EQ(memcmp(&b, &c, sizeof(b)), 0);
        }
    }
    // A disabled preview copy analyses nothing.
    TORV_Param off = p;
    off.i32Enable = 0;
    Handle idle(1);
    ASSERT_EQ(TORV_SetPreviewParam(idle.h, &off), 0);
    const TORV_OutputParam b = output(idle.h);
    EXPECT_EQ(TORV_Preprocess(idle.h, &f.nv21.img, &o->rec, nullptr), 0);
    const TORV_OutputParam c = output(idle.h);
    EXPECT_EQ(memcmp(&b, &c, sizeof(b)), 0);
}

// The cases run in order on two handles. cap must not get a successful analysis here, or the row
// that applies before one would no longer be answered with -1; pv has its record but no analysed
// frame.
TEST(TorvApi, BadInputLeavesFrameAndHandleUntouched) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    Handle cap(0), pv(1);
    TORV_Param p = defaults();
    ASSERT_EQ(TORV_SetPreviewParam(pv.h, &p), 0);
    Frame odd(510, 511, 128, 128, 128);
    Frame other(256, 256, 128, 128, 128);
    VImage wide = f.nv21.img;
    wide.width = 0;
    VImage nv12 = f.nv21.img;
    nv12.format = kVIFormatNV12;
    VImage noChroma = f.nv21.img;
    noChroma.data[1] = nullptr;
    VImage rgbf = f.nv21.img;
    rgbf.format = kVIFormatRF32GF32BF32;
    FaceOutlines faceless = o->rec;
    faceless.faceCount = 0;
    Nv21Frame out = copyOf(f.nv21);
    const std::vector<uint8_t> untouched = out.bytes;
    struct Case {
        const char* what;
        TORV_Handle* h;
        int call;  // 0 analysis, 1 apply, 2 segmentation mask
        const VImage* img;
        const FaceOutlines* outlines;
        VImage* outImg;
        TORV_Param* param;
        int rc;
    };
    VImage seg{};
    // In this table -1 answers a null pointer or a missing earlier step, 2 a value that is not
    // allowed (zero width, neither faces nor a face mask, odd or differing sizes) and -4 a pixel
    // format the call does not take.
    const Case cases[] = {
        {"analysis: null image", cap.h, 0, nullptr, &o->rec, nullptr, nullptr, -1},
        {"analysis: zero width", cap.h, 0, &wide, &o->rec, nullptr, nullptr, 2},
        {"analysis: null handle", nullptr, 0, &f.nv21.img, &o->rec, nullptr, nullptr, -1},
        {"analysis: missing chroma", cap.h, 0, &noChroma, &o->rec, nullptr, nullptr, -1},
        {"analysis: neither face mask nor faces", cap.h, 0, &f.nv21.img, &faceless, nullptr, nullptr, 2},
        {"analysis: unconvertible format", cap.h, 0, &rgbf, &o->rec, nullptr, nullptr, -4},
        {"apply: null input", pv.h, 1, nullptr, nullptr, &out.img, &p, -1},
        {"apply: null record", pv.h, 1, &f.nv21.img, nullptr, &out.img, nullptr, -1},
        {"apply: null output", pv.h, 1, &f.nv21.img, nullptr, nullptr, &p, -1},
        {"apply: null handle", nullptr, 1, &f.nv21.img, nullptr, &out.img, &p, -1},
        {"apply: NV12", pv.h, 1, &nv12, nullptr, &out.img, &p, -4},
        {"apply: sizes differ", pv.h, 1, &other.img, nullptr, &out.img, &p, 2},
        {"apply: missing chroma", pv.h, 1, &noChroma, nullptr, &out.img, &p, -1},
        {"apply: capture before analysis", cap.h, 1, &f.nv21.img, nullptr, &out.img, &p, -1},
        {"apply: capture odd size", cap.h, 1, &odd.img, nullptr, &odd.img, &p, 2},
        {"mask: null image", pv.h, 2, nullptr, &o->rec, &seg, nullptr, -1},
        {"mask: null output", pv.h, 2, &f.nv21.img, &o->rec, nullptr, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rcBefore = 0, rcAfter = 0;
        // A null handle has no output to compare, so its rows watch pv instead.
        const TORV_OutputParam before = output(c.h == nullptr ? pv.h : c.h, &rcBefore);
        int rc = 0;
        if (c.call == 0) {
            rc = TORV_Preprocess(c.h, c.img, c.outlines, nullptr);
        } else if (c.call == 1) {
            rc = TORV_RunSkinColor(c.h, c.img, c.outImg, c.param);
        } else {
            rc = TORV_GetSkinSegMask(c.h, c.img, c.outlines, c.outImg);
        }
        EXPECT_EQ(rc, c.rc);
        const TORV_OutputParam after = output(c.h == nullptr ? pv.h : c.h, &rcAfter);
        EXPECT_EQ(rcBefore, rcAfter);
        // cap never gets a successful apply, so its output call fails before and after; for its
        // rows only the two codes are compared.
        if (rcBefore == 0) {
            EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << "handle changed";
        }
        EXPECT_EQ(out.bytes, untouched) << "output written";
    }
}

TEST(TorvApi, SegmentationMaskHasNoModel) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle pv(1);
    auto o = f.outlines(1);
    VImage seg;
    memset(&seg, 0x11, sizeof(seg));
    // The second round passes the record that the first one filled, so a mask pointer already in
    // it must not change the result. The test frees nothing.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(TORV_GetSkinSegMask(pv.h, &f.nv21.img, &o->rec, &seg), 0);
        EXPECT_EQ(seg.width, 200u);
        EXPECT_EQ(seg.height, 200u);
        EXPECT_EQ(seg.format, 0u);
        ASSERT_NE(seg.data[0], nullptr);
        for (int32_t y = 0; y < 200; ++y) {
            for (int32_t x = 0; x < 200; ++x) ASSERT_EQ(seg.data[0][y * seg.stride[0] + x], 0);
        }
    }
}

// A handle that has analysed the portrait with rec as its record: preview through its smoothed
// copy (settled over enough frames), capture through the record its first apply keeps.
struct Analysed {
    Handle h;
    TORV_Param rec;
    // For preview, 70 frames bring the fade count past the 60 at which the ramp reaches 1, and let
    // the copy settle. For capture the analysis has to run twice: the first allows the apply, the
    // apply hands over the record, and only the second analysis works with that record. The handle
    // then points at this object's rec, so an Analysed must not be copied.
    Analysed(int32_t preview, const VImage& img, const FaceOutlines& o, const VImage* faceMask, const TORV_Param& p)
        : h(preview), rec(p) {
        if (preview) {
            for (int i = 0; i < 70; ++i) {
                EXPECT_EQ(TORV_SetPreviewParam(h.h, &rec), 0);
                EXPECT_EQ(TORV_Preprocess(h.h, &img, &o, faceMask), 0);
            }
        } else {
            EXPECT_EQ(TORV_Preprocess(h.h, &img, &o, faceMask), 0);
            std::vector<uint8_t> scratch(static_cast<size_t>(img.width) * img.height * 3 / 2);
            VImage out = img;
            out.data[0] = scratch.data();
            out.data[1] = scratch.data() + static_cast<size_t>(img.width) * img.height;
            out.stride[0] = out.stride[1] = static_cast<int32_t>(img.width);
            EXPECT_EQ(TORV_RunSkinColor(h.h, &img, &out, &rec), 0);
            EXPECT_EQ(TORV_Preprocess(h.h, &img, &o, faceMask), 0);
        }
    }
    Nv21Frame apply(const Nv21Frame& frame, TORV_Param* p) {
        Nv21Frame out = copyOf(frame);
        EXPECT_EQ(TORV_RunSkinColor(h.h, &frame.img, &out.img, p), 0);
        return out;
    }
    // The record that asks for no move: targets at the analysed colour.
    TORV_Param still() {
        // Equal target and skin colour make each offset 0, so what is left of the apply is the
        // conversion to HSV and back.
        const TORV_OutputParam a = output(h.h);
        TORV_Param s = rec;
        s.f32TargetH = a.f32SkinH;
        s.f32TargetS = a.f32SkinS;
        s.f32TargetV = a.f32SkinV;
        return s;
    }
};

// Targets moved away from the portrait's analysed skin colour.
TORV_Param movedTargets(int32_t preview, const VImage& img, const FaceOutlines& o, const VImage* faceMask) {
    // A first handle on the defaults only measures the skin. The steps differ in size and sign, so
    // a channel moved the wrong way shows; the sums must stay within 0 to 1, or the record is
    // refused with 2.
    Analysed a(preview, img, o, faceMask, defaults());
    const TORV_OutputParam s = output(a.h.h);
    TORV_Param p = defaults();
    p.f32TargetH = s.f32SkinH + 0.01f;
    p.f32TargetS = s.f32SkinS - 0.04f;
    p.f32TargetV = s.f32SkinV + 0.06f;
    return p;
}

TEST(TorvApi, PortraitSkinMovesTowardTheTargets) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    for (int32_t preview : {1, 0}) {
        SCOPED_TRACE(preview ? "preview" : "capture");
        const Nv21Frame& frame = preview ? f.nv21 : f.nv21x4;
        auto o = f.outlines(preview ? 1 : 4);
        Analysed an(preview, frame.img, o->rec, nullptr, movedTargets(preview, frame.img, o->rec, nullptr));
        const TORV_OutputParam a = output(an.h.h);
        const Nv21Frame out = an.apply(frame, &an.rec);
        double before[3], after[3];
        cheekMeans(frame.img, before);
        cheekMeans(out.img, after);
        const float offsets[3] = {an.rec.f32TargetH - a.f32SkinH, an.rec.f32TargetS - a.f32SkinS,
                                  an.rec.f32TargetV - a.f32SkinV};
        // These are the levels in effect after the analysis, not those asked for; a channel at 0
        // is not expected to move and is skipped. moved makes sure that not all three are.
        const int32_t levels[3] = {a.param.i32LevelH, a.param.i32LevelS, a.param.i32LevelV};
        int moved = 0;
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE("channel " + std::to_string(c) + " level " + std::to_string(levels[c]));
            if (levels[c] <= 0) continue;
            ++moved;
            // The product is positive only if the mean moved in the direction of its offset: -0.01
            // x -0.04 passes, 0.01 x -0.04 does not.
            EXPECT_GT((after[c] - before[c]) * offsets[c], 0.0) << before[c] << " -> " << after[c];
        }
        EXPECT_GE(moved, 1);

        // In place gives the same bytes as out of place.
        Nv21Frame inPlace = copyOf(frame);
        // Input and output share their buffers here, so a pixel that depended on bytes already
        // overwritten would show up.
        ASSERT_EQ(TORV_RunSkinColor(an.h.h, &inPlace.img, &inPlace.img, &an.rec), 0);
        EXPECT_EQ(inPlace.bytes, out.bytes);

        // Zero levels move nothing: the bytes of a call that asks for no move (the HSV round trip).
        TORV_Param zero = an.rec;
        zero.i32LevelH = zero.i32LevelS = zero.i32LevelV = 0;
        // A new handle, since an.h already holds the earlier record and in preview would blend a
        // new one into it rather than take it at once.
        Analysed z(preview, frame.img, o->rec, nullptr, zero);
        EXPECT_EQ(output(z.h.h).param.i32LevelV, 0);
        const Nv21Frame none = z.apply(frame, &z.rec);
        TORV_Param stay = z.still();
        const Nv21Frame trip = z.apply(frame, &stay);
        EXPECT_EQ(none.bytes, trip.bytes);
        // The round trip itself keeps the cheeks.
        double kept[3];
        cheekMeans(trip.img, kept);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(kept[c], before[c], 0.002) << c;
    }
}

TEST(TorvApi, PreviewLeavesPixelsOutsideTheFaceMask) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    // Face mask: the portrait's skin, 0 elsewhere, at a quarter of the frame.
    std::vector<uint8_t> seg = f.segInput(128, 128);
    VImage mask{};
    mask.format = kVIFormatGray;
    mask.width = mask.height = 128;
    mask.data[0] = seg.data();
    mask.stride[0] = 128;
    Analysed an(1, f.nv21.img, o->rec, &mask, movedTargets(1, f.nv21.img, o->rec, &mask));
    const Nv21Frame out = an.apply(f.nv21, &an.rec);
    TORV_Param stay = an.still();
    const Nv21Frame trip = an.apply(f.nv21, &stay);
    // Pixels whose whole bilinear neighbourhood in the mask is 0 keep the round trip's bytes.
    int64_t checked = 0, changed = 0;
    for (int32_t y = 0; y < 512; ++y) {
        for (int32_t x = 0; x < 512; ++x) {
            // Four frame pixels map to one mask pixel per axis: x = 10 looks at columns 2 and 3, x
            // = 511 at 127 alone because of the clamp.
            const int32_t mx = x / 4, my = y / 4;
            bool zero = true;
            for (int32_t dy = 0; dy < 2 && zero; ++dy) {
                for (int32_t dx = 0; dx < 2 && zero; ++dx) {
                    zero = seg[std::min(my + dy, 127) * 128 + std::min(mx + dx, 127)] == 0;
                }
            }
            const int32_t i = y * 512 + x;
            if (zero) {
                ++checked;
                // Compared with the round trip and not the input, since the conversion to HSV and
                // back may itself alter a byte.
                EXPECT_EQ(out.img.data[0][i], trip.img.data[0][i]) << x << "," << y;
            } else if (out.img.data[0][i] != trip.img.data[0][i]) {
                ++changed;
            }
        }
    }
    // Without these floors the test would pass with an empty mask or with one that covers the
    // whole frame.
    EXPECT_GT(checked, 10000);
    EXPECT_GT(changed, 100);
}

}  // namespace
