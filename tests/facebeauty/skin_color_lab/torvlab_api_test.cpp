// The Lab skin-colour engine through its public header and the shared library only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "portrait_fixture.h"
#include "torvlab.h"

namespace {

using zbtest::PortraitFixture;

// These tests call the Lab skin-colour library through its C functions and check return codes and
// the output record. The usual path is to create a handle, feed frames with face outlines or boxes
// to TORVLAB_Preprocess, then read the record back and compare it with numbers or, byte for byte,
// with another record. Capture handles (mode 0) start with the default parameters. Preview handles
// start disabled and need TORVLAB_SetPreviewParam first. A preview handle also keeps a frame
// counter that decides whether parameters are copied or blended and which frames are analysed, so
// the order of calls in the preview tests matters.
struct Handle {
    TORVLAB_Handle* h = nullptr;
    int rc;
    explicit Handle(int32_t preview) { rc = TORVLAB_Create(&h, preview); }
    ~Handle() { TORVLAB_Release(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Checks with EXPECT because the ASSERT macros return without a value and so cannot be used in a
// function that returns one. A failed call therefore still yields a record, with zeros wherever
// the library wrote nothing.
TORVLAB_Param defaults() {
    TORVLAB_Param p;
    memset(&p, 0, sizeof(p));
    EXPECT_EQ(TORVLAB_GetDefaultParam(nullptr, &p), 0);
    return p;
}

// The record is zeroed before the call so that bytes the library leaves alone are the same in
// every snapshot; sameOutput compares raw bytes and would otherwise see stack leftovers.
TORVLAB_OutputParam output(TORVLAB_Handle* h) {
    TORVLAB_OutputParam o;
    memset(&o, 0, sizeof(o));
    EXPECT_EQ(TORVLAB_GetOutputParam(h, &o), 0);
    return o;
}

// Bitwise comparison: padding counts, and so do float bit patterns, so 0.0f and -0.0f would
// differ. Both sides should come from output(), which zeroes them first.
bool sameOutput(const TORVLAB_OutputParam& a, const TORVLAB_OutputParam& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// A uniform frame over its own bytes, in NV21 or any other single-plane format.
struct Frame {
    std::vector<uint8_t> bytes;
    VImage img{};
    // The buffer holds a full luma plane plus half as many chroma bytes: 512 x 512 gives 262144 +
    // 131072. img points into bytes, so the Frame has to outlive each use of img and bytes must
    // not be resized.
    Frame(int32_t w, int32_t h, uint8_t y, uint8_t v, uint8_t u, uint32_t format = kVIFormatNV21)
        : bytes(static_cast<size_t>(w) * h * 3 / 2) {
        memset(bytes.data(), y, static_cast<size_t>(w) * h);
        // NV21 stores V before U in each pair. The i + 1 bound keeps the pair write inside the
        // buffer when the chroma size is odd.
        for (size_t i = static_cast<size_t>(w) * h; i + 1 < bytes.size(); i += 2) {
            bytes[i] = v;
            bytes[i + 1] = u;
        }
        img.format = format;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = bytes.data();
        img.stride[0] = w;
        // Other formats keep plane 1 null, although the chroma bytes are still allocated and
        // filled.
        if (format == kVIFormatNV21) {
            img.data[1] = bytes.data() + static_cast<size_t>(w) * h;
            img.stride[1] = w;
        }
    }
};

// Portrait faces: the first face, then copies shifted by dx per face; 8 values per face.
struct Faces {
    std::vector<int32_t> points;
    std::vector<float> values;
    FaceOutlines rec{};
    // Coordinates are scaled first and then shifted, x only, by dx times the face index. With dx 0
    // the faces lie exactly on top of each other.
    Faces(int32_t faces, int32_t pointsPerFace, int32_t dx = 0, int32_t scale = 1) {
        const PortraitFixture& f = PortraitFixture::get();
        for (int32_t i = 0; i < faces; ++i) {
            for (int32_t j = 0; j < pointsPerFace; ++j) {
                // Wraps round, so an outline longer than the fixture's repeats its first points.
                // This lets a test ask for any point count.
                const int32_t k = j % PortraitFixture::kPointNum;
                points.push_back(scale * f.face.points[k][0] + dx * i);
                points.push_back(scale * f.face.points[k][1]);
            }
            for (float c : f.face.confidences) values.push_back(c);
        }
        // The pointers are taken only after the last push_back, since growing a vector may move
        // its storage.
        rec.points = points.data();
        rec.pointsPerFace = pointsPerFace;
        rec.faceCount = faces;
        rec.perFace = values.data();
        rec.stride = 8;
    }
};

// Pins the binary layout shared by callers and the library; a moved field would be read from the
// wrong place without a compile error. The parameters are 12 fields of 4 bytes. Each histogram has
// 101 bins: 44 + 404 = 448, and 448 + 404 = 852, which the 8-byte integer rounds up to 856. The
// record ends at 864 + 48 = 912.
TEST(TorvlabApi, RecordLayouts) {
    EXPECT_EQ(sizeof(TORVLAB_Param), 48u);
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, i32LLow01), 16u);
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, f32TargetL), 40u);
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, u32HistL), 44u);
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, u32HistChroma), 448u);
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, i64SingleFace), 856u);  // padded from 852
    EXPECT_EQ(offsetof(TORVLAB_OutputParam, param), 864u);
    EXPECT_EQ(sizeof(TORVLAB_OutputParam), 912u);
    EXPECT_EQ(offsetof(TORVLAB_InsSegBoxes, count), sizeof(void*));
    EXPECT_EQ(offsetof(TORVLAB_InsSegBoxes, values), 2 * sizeof(void*));
}

TEST(TorvlabApi, DefaultsCreationAndRelease) {
    TORVLAB_Param p;
    // A non-zero fill shows that each field is really written; over a zeroed record, a forgotten
    // field whose default is 0 would pass unnoticed.
    memset(&p, 0x5A, sizeof(p));
    ASSERT_EQ(TORVLAB_GetDefaultParam(nullptr, &p), 0);
    const TORVLAB_Param want = {1, 1, 0.42f, 0.27f, 0.85f, 100, 100, 100, 100, 50, 75, 0};
    EXPECT_EQ(memcmp(&p, &want, sizeof(p)), 0);
    EXPECT_EQ(TORVLAB_GetDefaultParam(nullptr, nullptr), -1);
    // The Handle destructor relies on this, because it calls release even if creation failed and
    // left h null.
    EXPECT_EQ(TORVLAB_Release(nullptr), 0);
    EXPECT_EQ(TORVLAB_Create(nullptr, 1), -1);

    // Fresh records: targets and medians 20, upper percentiles 100, ramp 1.
    for (int32_t mode : {0, 1, 5}) {
        SCOPED_TRACE(mode);
        // Mode 5 is held to the same results as mode 1: creation succeeds and the parameters start
        // disabled.
        Handle h(mode);
        ASSERT_EQ(h.rc, 0);
        const TORVLAB_OutputParam o = output(h.h);
        EXPECT_EQ(o.f32ShiftA, 0.0f);
        EXPECT_EQ(o.f32TargetA, 20.0f);
        EXPECT_EQ(o.f32TargetB, 20.0f);
        EXPECT_EQ(o.i32LLow01, 0);
        EXPECT_EQ(o.i32LHigh05, 100);
        EXPECT_EQ(o.f32Ramp, 1.0f);
        // A capture handle reports the defaults it analyses with; a preview copy starts at zero.
        if (mode == 0) {
            EXPECT_EQ(memcmp(&o.param, &want, sizeof(want)), 0);
        } else {
            EXPECT_EQ(o.param.i32Enable, 0);
        }
    }
    EXPECT_EQ(TORVLAB_GetOutputParam(nullptr, nullptr), -1);
}

// Parameters set at counter 0 are copied whole. Later ones are blended, 80/256 of the old value
// and 176/256 of the new, except for a few fields that are taken at once or kept.
TEST(TorvlabApi, PreviewParameterSmoothing) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle cap(0);
    TORVLAB_Param p = defaults();
    EXPECT_EQ(TORVLAB_SetPreviewParam(cap.h, &p), -1);
    EXPECT_EQ(TORVLAB_SetPreviewParam(nullptr, &p), -1);

    Handle pv(1);
    EXPECT_EQ(TORVLAB_SetPreviewParam(pv.h, nullptr), -1);
    p.i32Mode = 7;
    ASSERT_EQ(TORVLAB_SetPreviewParam(pv.h, &p), 0);  // counter 0: copied
    EXPECT_EQ(output(pv.h).param.i32Mode, 7);
    auto o = f.outlines(1);
    // A frame with a face moves the counter off 0. Without it the next call would copy the
    // parameters again instead of blending them.
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &o->rec, nullptr, nullptr), 0);

    TORVLAB_Param next = p;
    next.i32Enable = 0;
    next.i32Mode = 3;
    next.f32HueTarget = 0.5f;
    next.i32ColorLevel = next.i32ConsistLevel = next.i32LightLevel = 0;
    next.i32SpareLevel0 = next.i32SpareLevel1 = next.i32ContrastLevel = 0;
    next.i32AreaWeight = 1;
    ASSERT_EQ(TORVLAB_SetPreviewParam(pv.h, &next), 0);
    const TORVLAB_Param c = output(pv.h).param;
    // Switching off is not blended, so it takes effect with this very call.
    EXPECT_EQ(c.i32Enable, 0);  // at once
    EXPECT_EQ(c.i32Mode, 7);    // kept
    EXPECT_EQ(c.i32AreaWeight, 0);
    // Worked out: (33.6 + 88) / 256 = 0.475.
    EXPECT_FLOAT_EQ(c.f32HueTarget, (0.42f * 80.0f + 0.5f * 176.0f) / 256.0f);
    // Integer levels drop the fraction: 100 x 80 / 256 = 31.25 gives 31, and below 75 x 80 / 256 =
    // 23.44 gives 23.
    EXPECT_EQ(c.i32ColorLevel, 31);
    EXPECT_EQ(c.i32ConsistLevel, 31);
    EXPECT_EQ(c.i32LightLevel, 31);
    EXPECT_EQ(c.i32SpareLevel0, 31);
    EXPECT_EQ(c.i32SpareLevel1, 15);  // 50 x 80 / 256
    EXPECT_EQ(c.i32ContrastLevel, 23);
}

TEST(TorvlabApi, PreviewAnalysesFramesZeroToTwoThenEveryFourth) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle pv(1);
    TORVLAB_Param p = defaults();
    ASSERT_EQ(TORVLAB_SetPreviewParam(pv.h, &p), 0);
    auto o = f.outlines(1);
    // Analysed frames see the portrait; every other frame a grey one that would change the record.
    Frame grey(512, 512, 200, 128, 128);
    TORVLAB_OutputParam last = output(pv.h);
    for (int32_t counter = 0; counter < 10; ++counter) {
        SCOPED_TRACE(counter);
        // In this loop counters 0, 1, 2, 4 and 8 are analysed; 3, 5, 6, 7 and 9 are skipped.
        const bool analysed = counter < 3 || counter % 4 == 0;
        const VImage* img = analysed ? &f.nv21.img : &grey.img;
        ASSERT_EQ(TORVLAB_Preprocess(pv.h, img, &o->rec, nullptr, nullptr), 0);
        const TORVLAB_OutputParam now = output(pv.h);
        if (!analysed) {
            // The whole record is compared, so f32Ramp too must stand still on a skipped frame.
            EXPECT_TRUE(sameOutput(now, last));
        }
        last = now;
    }
    // Counter 10 is skipped too: the grey frame leaves the record.
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &grey.img, &o->rec, nullptr, nullptr), 0);
    EXPECT_TRUE(sameOutput(output(pv.h), last));
}

TEST(TorvlabApi, PreviewRampAndFacelessFrames) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle pv(1);
    TORVLAB_Param p = defaults();
    ASSERT_EQ(TORVLAB_SetPreviewParam(pv.h, &p), 0);
    auto o = f.outlines(1);
    // A faceless frame at counter 0 returns 0 without advancing: the next one is analysed again.
    FaceOutlines none = o->rec;
    none.faceCount = 0;
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &none, nullptr, nullptr), 0);
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, nullptr, nullptr, nullptr), 0);
    // A fresh record has ramp 1, so the 0 expected here shows that a frame without faces does
    // write to the record even though it does not advance the counter.
    const TORVLAB_OutputParam reset = output(pv.h);
    EXPECT_EQ(reset.i64SingleFace, 0);
    EXPECT_EQ(reset.f32Ramp, 0.0f);
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &o->rec, nullptr, nullptr), 0);
    const TORVLAB_OutputParam first = output(pv.h);
    EXPECT_EQ(first.i64SingleFace, 1);  // analysed at counter 0
    EXPECT_EQ(first.f32Ramp, 0.0f);     // from the counter before the step
    ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &o->rec, nullptr, nullptr), 0);
    // The ramp is the counter before the step divided by 30: 0 for the first analysed frame, 1/30
    // for the second.
    EXPECT_FLOAT_EQ(output(pv.h).f32Ramp, 1.0f / 30.0f);
    // With i32Enable 0 nothing runs.
    Handle off(1);
    TORVLAB_Param z = defaults();
    z.i32Enable = 0;
    ASSERT_EQ(TORVLAB_SetPreviewParam(off.h, &z), 0);
    // Returns 0 although nothing is analysed, so success alone does not mean that the record was
    // updated.
    ASSERT_EQ(TORVLAB_Preprocess(off.h, &f.nv21.img, &o->rec, nullptr, nullptr), 0);
    EXPECT_EQ(output(off.h).i64SingleFace, 0);
}

// One capture handle takes all the bad calls in turn, so a partial write by any of them shows in
// the final comparison. The codes differ by cause: -1 for a null handle, image or plane, 2 for
// nothing to analyse, -2 for an empty box list and -4 for a failed conversion.
TEST(TorvlabApi, BadInput) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle cap(0);
    auto o = f.outlines(1);
    // A copy of the image record only, so clearing its plane pointer leaves the shared fixture
    // intact.
    VImage noPlane = f.nv21.img;
    noPlane.data[0] = nullptr;
    VImage empty = f.nv21.img;
    empty.width = 0;
    EXPECT_EQ(TORVLAB_Preprocess(nullptr, &f.nv21.img, &o->rec, nullptr, nullptr), -1);
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, nullptr, &o->rec, nullptr, nullptr), -1);
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, &noPlane, &o->rec, nullptr, nullptr), -1);
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, &empty, &o->rec, nullptr, nullptr), 2);
    // Capture without outlines or boxes; boxes without any box.
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, &f.nv21.img, nullptr, nullptr, nullptr), 2);
    int32_t box[4] = {0, 0, 100, 100};
    int32_t value = 0;
    // Both pointers are valid, so the zero count alone causes the refusal.
    const TORVLAB_InsSegBoxes zero = {box, 0, &value};
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, &f.nv21.img, nullptr, nullptr, &zero), -2);
    // A Gray frame (of the portrait's size: its outline lies inside) is converted first; the toolkit
    // serves no Gray to NV21 conversion.
    Frame gray(PortraitFixture::kSize, PortraitFixture::kSize, 100, 128, 128, kVIFormatGray);
    EXPECT_EQ(TORVLAB_Preprocess(cap.h, &gray.img, &o->rec, nullptr, nullptr), -4);
    // Nothing above changed the handle's record.
    Handle fresh(0);
    EXPECT_TRUE(sameOutput(output(cap.h), output(fresh.h)));
}

TEST(TorvlabApi, OutlinePointLimitAndFaceCount) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    // rc is the expected return code and single the expected i64SingleFace. The accepted range is
    // 95 to 120 points: 121 gives 3 and 94 gives 2. The flag is 1 only for exactly one accepted
    // face.
    struct Case {
        int32_t faces, points, rc;
        int64_t single;
    };
    // Outlines of fewer than 95 points cannot carry the face template: refused, nothing committed.
    const Case cases[] = {{1, 121, 3, 0}, {1, 120, 0, 1}, {2, 103, 0, 0}, {8, 103, 0, 0}, {12, 103, 0, 0},
                          {1, 95, 0, 1},  {1, 94, 2, 0},  {1, 68, 2, 0},  {2, 5, 2, 0}};
    Handle fresh(0);
    const TORVLAB_OutputParam untouched = output(fresh.h);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faces << " faces of " << c.points);
        // A new handle for each row, so that a refused outline can be compared with an untouched
        // record and not with the previous row's result.
        Handle cap(0);
        Faces faces(c.faces, c.points);
        EXPECT_EQ(TORVLAB_Preprocess(cap.h, &f.nv21.img, &faces.rec, nullptr, nullptr), c.rc);
        const TORVLAB_OutputParam o = output(cap.h);
        EXPECT_EQ(o.i64SingleFace, c.single);
        if (c.rc == 0) {
            EXPECT_GT(o.f32StrengthLow, 0.0f);
        } else {
            EXPECT_TRUE(sameOutput(o, untouched));
        }
    }
}

// A face the statistics mask cannot take (wholly left of the frame: its clamped points sum to 0 in x)
// is skipped wherever it stands in the list: both orders are analysed, under the other face's
// template alone, so the skin statistics are those of that face by itself.
TEST(TorvlabApi, AFaceLeftOfTheFrameIsSkippedInEitherPlace) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    int32_t right = 0;
    // Finds the rightmost x of the face. Shifting by -(right + 1) puts that point at -1, and so
    // the whole second face at negative x.
    for (const auto& p : f.face.points) right = std::max(right, p[0]);
    const Faces one(1, PortraitFixture::kPointNum);
    Faces goodFirst(2, PortraitFixture::kPointNum, -(right + 1));
    Faces leftFirst(2, PortraitFixture::kPointNum, -(right + 1));
    const size_t half = leftFirst.points.size() / 2;
    // Swaps the two faces, as half of the vector is one face's x, y pairs. Rotating in place keeps
    // the storage, so rec.points stays valid; the per-face values are the same for both faces and
    // need no swap.
    std::rotate(leftFirst.points.begin(), leftFirst.points.begin() + static_cast<std::ptrdiff_t>(half),
                leftFirst.points.end());
    Handle alone(0);
    ASSERT_EQ(TORVLAB_Preprocess(alone.h, &f.nv21.img, &one.rec, nullptr, nullptr), 0);
    const TORVLAB_OutputParam want = output(alone.h);
    TORVLAB_OutputParam got[2];
    for (int32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "good face first" : "face left of the frame first");
        Handle cap(0);
        EXPECT_EQ(TORVLAB_Preprocess(cap.h, &f.nv21.img, i == 0 ? &goodFirst.rec : &leftFirst.rec, nullptr, nullptr), 0);
        got[i] = output(cap.h);
        EXPECT_EQ(got[i].i32LLow01, want.i32LLow01);
        EXPECT_EQ(got[i].i32LHigh05, want.i32LHigh05);
        EXPECT_EQ(got[i].f32StrengthLow, want.f32StrengthLow);
        EXPECT_EQ(got[i].f32StrengthHigh, want.f32StrengthHigh);
        // The flag follows the two faces passed in, not the one that was used. That is why the
        // lone-face record is compared field by field, while the two orders must match in every
        // byte.
        EXPECT_EQ(got[i].i64SingleFace, 0);
    }
    EXPECT_TRUE(sameOutput(got[0], got[1]));
}

TEST(TorvlabApi, SparseSkinGivesTheDefaultPercentiles) {
    // Boxes over the whole frame and a face mask with a 20 x 20 skin patch: 100 samples on the
    // 150 x 150 reference grid, under 0.6 %.
    Frame frame(512, 512, 150, 150, 110);
    std::vector<uint8_t> msk(512 * 512, 0);
    for (int32_t y = 100; y < 120; ++y) memset(&msk[y * 512 + 100], 255, 20);
    // The mask goes in as the face image with null outlines, so the boxes alone say where the
    // people are.
    VImage face{};
    face.format = kVIFormatGray;
    face.width = face.height = 512;
    face.data[0] = msk.data();
    face.stride[0] = 512;
    int32_t box[4] = {0, 0, 511, 511};
    int32_t value = 1;
    const TORVLAB_InsSegBoxes boxes = {box, 1, &value};
    Handle cap(0);
    ASSERT_EQ(TORVLAB_Preprocess(cap.h, &frame.img, nullptr, &face, &boxes), 0);
    const TORVLAB_OutputParam o = output(cap.h);
    // The percentiles are those of a fresh record, 0 and 100, not values measured from the patch.
    EXPECT_EQ(o.i32LLow01, 0);
    EXPECT_EQ(o.i32LHigh05, 100);
    // 7 is the upper limit that the portrait test allows for the low strength, and 8 keeps the
    // smallest gap of 1 above it.
    EXPECT_FLOAT_EQ(o.f32StrengthLow, 7.0f);
    EXPECT_FLOAT_EQ(o.f32StrengthHigh, 8.0f);
    EXPECT_EQ(o.i64SingleFace, 0);
}

// Hue angle in degrees, from -180 to 180; equal positive a and b give 45.
double hueOf(double a, double b) { return std::atan2(b, a) * 180.0 / M_PI; }

TEST(TorvlabApi, PortraitInCaptureAndPreview) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    struct Case {
        int32_t preview, scale;
    };
    // The scale 4 case enlarges image and outlines together, so the points still lie on the face.
    for (const Case& c : {Case{0, 1}, Case{0, 4}, Case{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "preview " << c.preview << " scale " << c.scale);
        Handle h(c.preview);
        TORVLAB_Param p = defaults();
        if (c.preview == 1) {
            ASSERT_EQ(TORVLAB_SetPreviewParam(h.h, &p), 0);
        }
        auto o = f.outlines(c.scale);
        const VImage* img = c.scale == 1 ? &f.nv21.img : &f.nv21x4.img;
        // Five preview frames run counters 0 to 4, so the last one is analysed and the record read
        // afterwards belongs to it.
        for (int32_t frame = 0; frame < (c.preview == 1 ? 5 : 1); ++frame) {
            ASSERT_EQ(TORVLAB_Preprocess(h.h, img, &o->rec, nullptr, nullptr), 0);
        }
        const TORVLAB_OutputParam r = output(h.h);
        EXPECT_GE(r.f32StrengthLow, 3.5f);
        EXPECT_LE(r.f32StrengthLow, 7.0f);
        // The high strength stays at least 1 above the low one; 1e-4 allows for float rounding.
        EXPECT_GE(r.f32StrengthHigh, r.f32StrengthLow + 1.0f - 1e-4f);
        EXPECT_LE(r.f32StrengthHigh, 15.0f);
        EXPECT_LT(r.i32LLow01, r.i32LHigh05);
        EXPECT_LE(r.i32LHigh05, 100);
        EXPECT_GE(r.f32TargetL, 0.0f);
        EXPECT_LE(r.f32TargetL, 100.0f);
        EXPECT_EQ(r.i64SingleFace, 1);
        int64_t nL = 0, nC = 0;
        // Both histograms count the same skin samples, one bin for each step from 0 to 100, so
        // their totals must agree.
        for (int32_t i = 0; i < 101; ++i) {
            nL += r.u32HistL[i];
            nC += r.u32HistChroma[i];
        }
        EXPECT_GT(nL, 100);
        EXPECT_EQ(nL, nC);
        // The target colour turns from the median's hue toward 42 degrees.
        const double ma = r.f32TargetA - r.f32ShiftA, mb = r.f32TargetB - r.f32ShiftB;
        const double hm = hueOf(ma, mb), ht = hueOf(r.f32TargetA, r.f32TargetB);
        // A median hue of 30 may become 36, since 6 is less than 12, but not 60, which lies 18
        // away.
        EXPECT_LE(std::fabs(ht - 42.0), std::fabs(hm - 42.0) + 1e-3);
        // Without a real shift the two hues would be equal and the check above would pass
        // trivially.
        EXPECT_GT(std::hypot(r.f32ShiftA, r.f32ShiftB), 0.0);
    }
}

TEST(TorvlabApi, SkinSegMask) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    Handle cap(0);
    auto o = f.outlines(1);
    VImage m{};
    ASSERT_EQ(TORVLAB_GetSkinSegMask(cap.h, &f.nv21.img, &o->rec, &m), 0);
    EXPECT_EQ(m.format, static_cast<uint32_t>(kVIFormatGray));
    EXPECT_EQ(m.width, 320u);
    EXPECT_EQ(m.height, 320u);
    ASSERT_NE(m.data[0], nullptr);
    // Rows may be wider than the 320 pixels, so a reader has to step by the stride and not by the
    // width.
    EXPECT_GE(m.stride[0], 320);
    FaceOutlines noValues = o->rec;
    // Missing per-face values count as a bad argument (-1), whereas a valid record with no faces
    // gives 2.
    noValues.perFace = nullptr;
    FaceOutlines noFaces = o->rec;
    noFaces.faceCount = 0;
    EXPECT_EQ(TORVLAB_GetSkinSegMask(cap.h, &f.nv21.img, &noValues, &m), -1);
    EXPECT_EQ(TORVLAB_GetSkinSegMask(cap.h, &f.nv21.img, &noFaces, &m), 2);
    EXPECT_EQ(TORVLAB_GetSkinSegMask(nullptr, &f.nv21.img, &o->rec, &m), -1);
}

}  // namespace
