// Out-of-range parameter records at every entry point of both skin-colour engines that takes one:
// each field of TORV_Param and TORVLAB_Param set to the extremes of its type and to the values just
// outside and at the ends of its range. A checked field outside its range is refused with 2 and the
// call changes nothing; an unchecked field takes any value (the sanitizer builds see the arithmetic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "portrait_fixture.h"
#include "torv.h"
#include "torvlab.h"

namespace {

using zbtest::Nv21Frame;
using zbtest::PortraitFixture;

// The code for a field or an outline point out of range. It differs from -1, which the tests below
// expect where a handle has no record or copy to work on, so a mix-up of the two fails.
constexpr int kRefused = 2;

// One field of a parameter record; lo > hi marks a field that takes any value.
struct Field {
    const char* name;
    size_t offset;
    bool isFloat;
    double lo, hi;
    bool checked() const { return lo <= hi; }
};

#define TORV_F(f, lo, hi) {#f, offsetof(TORV_Param, f), true, lo, hi}
#define TORV_I(f, lo, hi) {#f, offsetof(TORV_Param, f), false, lo, hi}
// Rows written (1, 0) have lo above hi, so checked() is false and 0 is the expected result
// whatever is written there.
const Field kTorvFields[] = {
    TORV_I(i32Enable, 1, 0),      TORV_I(i32Mode, 1, 0),       TORV_F(f32TargetH, 0, 1),
    TORV_F(f32TargetS, 0, 1),     TORV_F(f32TargetV, 0, 1),    TORV_I(i32LevelH, 0, 100),
    TORV_I(i32LevelS, 0, 100),    TORV_I(i32LevelV, 0, 100),   TORV_I(i32Skin, 0, 100),
    TORV_I(i32BackG, 0, 100),     TORV_I(i32Reserved, 1, 0),   TORV_I(i32AreaWeight, 1, 0),
};
#define LAB_F(f, lo, hi) {#f, offsetof(TORVLAB_Param, f), true, lo, hi}
#define LAB_I(f, lo, hi) {#f, offsetof(TORVLAB_Param, f), false, lo, hi}
const Field kLabFields[] = {
    LAB_I(i32Enable, 1, 0),         LAB_I(i32Mode, 1, 0),           LAB_F(f32HueTarget, 0, 3.6),
    LAB_F(f32ChromaTarget, 0, 1),   LAB_F(f32LCeiling, 0, 1),       LAB_I(i32ColorLevel, 0, 100),
    LAB_I(i32ConsistLevel, 0, 100), LAB_I(i32LightLevel, 0, 100),   LAB_I(i32SpareLevel0, 0, 100),
    LAB_I(i32SpareLevel1, 0, 100),  LAB_I(i32ContrastLevel, 0, 100), LAB_I(i32AreaWeight, 1, 0),
};
#undef TORV_F
#undef TORV_I
#undef LAB_F
#undef LAB_I
// Counts the rows of the table, not the fields of the record. A field added to either record needs
// a row and a new count here, or it goes untested.
static_assert(sizeof(kTorvFields) / sizeof(kTorvFields[0]) == 12, "every TORV_Param field");
static_assert(sizeof(kLabFields) / sizeof(kLabFields[0]) == 12, "every TORVLAB_Param field");

// A value written into a field and whether the field's range holds it.
struct Probe {
    std::string text;
    float f = 0.0f;
    int32_t i = 0;
    bool inRange = false;
};

// Lists the values for one field: eleven for a float, six for an integer. With three float and
// nine integer rows a table gives 3 x 11 + 9 x 6 = 87 probes, and inRange tells the tests which
// result to expect.
std::vector<Probe> probes(const Field& fd) {
    std::vector<Probe> out;
    const int32_t imin = std::numeric_limits<int32_t>::min(), imax = std::numeric_limits<int32_t>::max();
    if (fd.isFloat) {
        const float inf = std::numeric_limits<float>::infinity();
        const float lo = static_cast<float>(fd.lo), hi = static_cast<float>(fd.hi);
        // The cast of imax rounds up to 2147483648.0f, one past the largest int32_t, while that of
        // imin is exact. nextafter gives the closest float outside each end.
        const float vals[] = {std::nanf(""), inf, -inf, 1e30f, -1e30f, static_cast<float>(imin),
                              static_cast<float>(imax), std::nextafter(lo, -inf), std::nextafter(hi, inf), lo, hi};
        for (float v : vals) {
            Probe p;
            // to_string prints six decimals, so the float just above 1 and 1 itself both read
            // "1.000000" in a failure trace.
            p.text = std::to_string(v);
            p.f = v;
            p.inRange = !fd.checked() || (std::isfinite(v) && v >= lo && v <= hi);
            out.push_back(p);
        }
    } else {
        const int32_t lo = static_cast<int32_t>(fd.lo), hi = static_cast<int32_t>(fd.hi);
        // A field of 0 to 100 gets -1 and 101 as its neighbours, then 0 and 100. An unchecked one
        // gets the same -1 and 101, and its marker pair adds 1 and 0 as ordinary values.
        const int32_t vals[] = {imin, imax, fd.checked() ? lo - 1 : -1, fd.checked() ? hi + 1 : 101, lo, hi};
        for (int32_t v : vals) {
            Probe p;
            p.text = std::to_string(v);
            p.i = v;
            p.inRange = !fd.checked() || (v >= lo && v <= hi);
            out.push_back(p);
        }
    }
    return out;
}

// p comes by value, so the caller's good record stays as it was and a probe differs from it in one
// field at most. memcpy writes the raw bytes, which needs no typed pointer into the record.
template <typename Param>
Param with(Param p, const Field& fd, const Probe& v) {
    unsigned char* at = reinterpret_cast<unsigned char*>(&p) + fd.offset;
    if (fd.isFloat) {
        memcpy(at, &v.f, 4);
    } else {
        memcpy(at, &v.i, 4);
    }
    return p;
}

Nv21Frame copyOf(const Nv21Frame& f) {
    Nv21Frame c;
    c.bytes = f.bytes;
    c.img = f.img;
    // The image record was copied with the source's plane pointers. Without these two lines an
    // apply on the copy would write into the shared fixture. The chroma offset is taken from the
    // source, so both planes must lie in one buffer.
    c.img.data[0] = c.bytes.data();
    c.img.data[1] = c.bytes.data() + (f.img.data[1] - f.img.data[0]);
    return c;
}

TORV_Param torvDefaults() {
    TORV_Param p;
    // TORV_GetDefaultParam leaves i32Reserved alone, so the memset is what gives that field a
    // defined value.
    memset(&p, 0, sizeof(p));
    EXPECT_EQ(TORV_GetDefaultParam(nullptr, &p), 0);
    return p;
}

TORV_OutputParam torvOutput(TORV_Handle* h, int* rc = nullptr) {
    TORV_OutputParam o;
    // Gives bytes that a failed call leaves unwritten a fixed value, so that same() compares no
    // stray memory.
    memset(&o, 0, sizeof(o));
    const int r = TORV_GetOutputParam(h, &o);
    if (rc != nullptr) *rc = r;
    return o;
}

struct TorvHandle {
    TORV_Handle* h = nullptr;
    // ASSERT_EQ cannot be used in a constructor, so a failed creation is only recorded and the
    // test body runs on, possibly with a null h.
    explicit TorvHandle(int32_t preview) { EXPECT_EQ(TORV_Create(&h, preview), 0); }
    ~TorvHandle() { TORV_Release(h); }
    TorvHandle(const TorvHandle&) = delete;
    TorvHandle& operator=(const TorvHandle&) = delete;
};

struct LabHandle {
    TORVLAB_Handle* h = nullptr;
    explicit LabHandle(int32_t preview) { EXPECT_EQ(TORVLAB_Create(&h, preview), 0); }
    ~LabHandle() { TORVLAB_Release(h); }
    LabHandle(const LabHandle&) = delete;
    LabHandle& operator=(const LabHandle&) = delete;
};

// Compares bytes and not values, so a NaN matches an identical NaN and even a changed sign of zero
// shows.
bool same(const void* a, const void* b, size_t n) { return memcmp(a, b, n) == 0; }

// Each probe gets its own pair of handles, so neither smoothing nor a stored record carries over
// from the probe before.
TEST(EngineParamRange, HsvEveryFieldAtEveryEntryPreviewAndCapture) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto outlines = f.outlines(1);
    const TORV_Param good = torvDefaults();
    for (const Field& fd : kTorvFields) {
        for (const Probe& v : probes(fd)) {
            SCOPED_TRACE(std::string(fd.name) + " = " + v.text);
            // In spite of its name, bad may be a valid record: for an in-range probe want is 0 and
            // the checks for no change are skipped.
            const TORV_Param bad = with(good, fd, v);
            const int want = v.inRange ? 0 : kRefused;

            // Preview: the copy before and after the first analysed frame, then the apply.
            TorvHandle pv(1);
            const TORV_OutputParam fresh = torvOutput(pv.h);
            EXPECT_EQ(TORV_SetPreviewParam(pv.h, &bad), want);
            if (want != 0) {
                const TORV_OutputParam o = torvOutput(pv.h);
                EXPECT_TRUE(same(&o, &fresh, sizeof(o)));
                // A new preview copy has its enable at 0 and would analyse nothing, so a refused
                // probe needs the good record before the frame below.
                ASSERT_EQ(TORV_SetPreviewParam(pv.h, &good), 0);
            }
            ASSERT_EQ(TORV_Preprocess(pv.h, &f.nv21.img, &outlines->rec, nullptr), 0);
            const TORV_OutputParam analysed = torvOutput(pv.h);
            EXPECT_EQ(TORV_SetPreviewParam(pv.h, &bad), want);
            if (want != 0) {
                const TORV_OutputParam o = torvOutput(pv.h);
                EXPECT_TRUE(same(&o, &analysed, sizeof(o)));
            }
            ASSERT_EQ(TORV_Preprocess(pv.h, &f.nv21.img, &outlines->rec, nullptr), 0);
            // The output starts as a copy of the input, so a byte changed by a refused apply shows
            // up as a difference.
            Nv21Frame out = copyOf(f.nv21);
            EXPECT_EQ(TORV_RunSkinColor(pv.h, &f.nv21.img, &out.img, const_cast<TORV_Param*>(&bad)), want);
            if (want != 0) {
                EXPECT_EQ(out.bytes, f.nv21.bytes);
            }

            // Capture: a refused first apply stores nothing; a stored record that turns bad is
            // refused by the next analysis, which leaves the handle as it was.
            TorvHandle cap(0);
            ASSERT_EQ(TORV_Preprocess(cap.h, &f.nv21.img, &outlines->rec, nullptr), 0);
            Nv21Frame capOut = copyOf(f.nv21);
            // A capture handle goes on reading the caller's record after the apply, so this must
            // be a variable that the test can change between calls.
            TORV_Param record = bad;
            EXPECT_EQ(TORV_RunSkinColor(cap.h, &f.nv21.img, &capOut.img, &record), want);
            if (want != 0) {
                EXPECT_EQ(capOut.bytes, f.nv21.bytes);
                int rc = 0;
                torvOutput(cap.h, &rc);
                EXPECT_EQ(rc, -1);
                record = good;
                ASSERT_EQ(TORV_RunSkinColor(cap.h, &f.nv21.img, &capOut.img, &record), 0);
                const TORV_OutputParam before = torvOutput(cap.h);
                record = bad;
                EXPECT_EQ(TORV_Preprocess(cap.h, &f.nv21.img, &outlines->rec, nullptr), kRefused);
                // The output reports the param fields out of the stored record, so good has to be
                // back before the read; otherwise the comparison would fail on the test's own
                // change.
                record = good;
                const TORV_OutputParam after = torvOutput(cap.h);
                EXPECT_TRUE(same(&after, &before, sizeof(after)));
            } else {
                EXPECT_EQ(TORV_Preprocess(cap.h, &f.nv21.img, &outlines->rec, nullptr), 0);
            }
        }
    }
}

TEST(EngineParamRange, LabEveryFieldPreviewAndCapture) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto outlines = f.outlines(1);
    TORVLAB_Param good;
    ASSERT_EQ(TORVLAB_GetDefaultParam(nullptr, &good), 0);
    // Expects 0 from capture handles too: this engine has output without an earlier apply, unlike
    // the HSV one.
    auto output = [](TORVLAB_Handle* h) {
        TORVLAB_OutputParam o;
        memset(&o, 0, sizeof(o));
        EXPECT_EQ(TORVLAB_GetOutputParam(h, &o), 0);
        return o;
    };
    for (const Field& fd : kLabFields) {
        for (const Probe& v : probes(fd)) {
            SCOPED_TRACE(std::string(fd.name) + " = " + v.text);
            const TORVLAB_Param bad = with(good, fd, v);
            const int want = v.inRange ? 0 : kRefused;

            // Preview: the copy before the first analysis (a plain copy) and after it (smoothing).
            LabHandle pv(1);
            const TORVLAB_OutputParam fresh = output(pv.h);
            EXPECT_EQ(TORVLAB_SetPreviewParam(pv.h, &bad), want);
            if (want != 0) {
                const TORVLAB_OutputParam o = output(pv.h);
                EXPECT_TRUE(same(&o, &fresh, sizeof(o)));
                ASSERT_EQ(TORVLAB_SetPreviewParam(pv.h, &good), 0);
            }
            ASSERT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &outlines->rec, nullptr, nullptr), 0);
            const TORVLAB_OutputParam analysed = output(pv.h);
            EXPECT_EQ(TORVLAB_SetPreviewParam(pv.h, &bad), want);
            if (want != 0) {
                const TORVLAB_OutputParam o = output(pv.h);
                EXPECT_TRUE(same(&o, &analysed, sizeof(o)));
            }
            EXPECT_EQ(TORVLAB_Preprocess(pv.h, &f.nv21.img, &outlines->rec, nullptr, nullptr), 0);

            // Capture handles hold no copy: the record is refused whatever it holds, and the
            // analysis keeps to the defaults.
            LabHandle cap(0);
            EXPECT_EQ(TORVLAB_SetPreviewParam(cap.h, &bad), -1);
            const TORVLAB_OutputParam o = output(cap.h);
            EXPECT_TRUE(same(&o.param, &good, sizeof(good)));
        }
    }
}

// Outline points far outside the frame are refused by every entry that reads outlines; points a
// frame's size outside it are still taken.
TEST(EngineParamRange, OutlinePointsFarOutsideTheFrame) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    const int32_t W = static_cast<int32_t>(f.nv21.img.width), H = static_cast<int32_t>(f.nv21.img.height);
    const int32_t imin = std::numeric_limits<int32_t>::min(), imax = std::numeric_limits<int32_t>::max();
    // The taken range is -W to 2W - 1 for x and -H to 2H - 1 for y: with a side of 512, -512 and
    // 1023 are taken, -513 and 1024 refused.
    struct Case {
        int32_t point, coord;  // which point, x (0) or y (1)
        int32_t value;
        bool taken;
    } cases[] = {
        {0, 0, imin, false}, {40, 1, imax, false},   {102, 0, -W - 1, false}, {7, 1, 2 * H, false},
        {3, 0, 2 * W, false}, {5, 1, -H - 1, false}, {0, 0, -W, true},        {9, 1, 2 * H - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("point " + std::to_string(c.point) + (c.coord == 0 ? " x " : " y ") + std::to_string(c.value));
        auto o = f.outlines(1);
        // Points are stored as x, y pairs: point 40 with coord 1 is element 81.
        o->rec.points[2 * c.point + c.coord] = c.value;
        const int want = c.taken ? 0 : kRefused;
        TorvHandle pv(1);
        const TORV_Param good = torvDefaults();
        ASSERT_EQ(TORV_SetPreviewParam(pv.h, &good), 0);
        const TORV_OutputParam before = torvOutput(pv.h);
        EXPECT_EQ(TORV_Preprocess(pv.h, &f.nv21.img, &o->rec, nullptr), want);
        if (!c.taken) {
            const TORV_OutputParam after = torvOutput(pv.h);
            EXPECT_TRUE(same(&after, &before, sizeof(after)));
        }
        VImage seg{};
        EXPECT_EQ(TORV_GetSkinSegMask(pv.h, &f.nv21.img, &o->rec, &seg), want);
        for (int32_t mode : {0, 1}) {
            LabHandle lab(mode);
            TORVLAB_Param p;
            ASSERT_EQ(TORVLAB_GetDefaultParam(nullptr, &p), 0);
            if (mode == 1) {
                ASSERT_EQ(TORVLAB_SetPreviewParam(lab.h, &p), 0);
            }
            const int rc = TORVLAB_Preprocess(lab.h, &f.nv21.img, &o->rec, nullptr, nullptr);
            if (c.taken) {
                // A displaced point may change what the analysis finds, so a taken case rules out
                // the refusal code alone and accepts other results.
                EXPECT_NE(rc, kRefused);
            } else {
                EXPECT_EQ(rc, kRefused);
            }
            EXPECT_EQ(TORVLAB_GetSkinSegMask(lab.h, &f.nv21.img, &o->rec, &seg), want);
        }
    }
}

// The outline bound on a frame twice as high as wide (the portrait on top, grey below): x is held
// against the width and y against the height, at every entry that reads outlines.
TEST(EngineParamRange, OutlineBoundOfAFrameThatIsNotSquare) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    const int32_t W = PortraitFixture::kSize, H = 2 * PortraitFixture::kSize;
    Nv21Frame tall;
    // 128 is mid grey as luma and neutral as chroma, so one fill serves both planes.
    tall.bytes.assign(static_cast<size_t>(W) * H * 3 / 2, 128);
    const size_t lumaBytes = static_cast<size_t>(W) * W;
    std::copy(f.nv21.bytes.begin(), f.nv21.bytes.begin() + static_cast<std::ptrdiff_t>(lumaBytes), tall.bytes.begin());
    // The portrait's chroma follows its W x W luma, but in the tall frame it has to start after W
    // x H bytes: with W = 512 it moves from offset 262144 to 524288.
    std::copy(f.nv21.bytes.begin() + static_cast<std::ptrdiff_t>(lumaBytes),
              f.nv21.bytes.begin() + static_cast<std::ptrdiff_t>(lumaBytes + lumaBytes / 2),
              tall.bytes.begin() + static_cast<std::ptrdiff_t>(W) * H);
    tall.img = f.nv21.img;
    tall.img.height = static_cast<uint32_t>(H);
    tall.img.data[0] = tall.bytes.data();
    tall.img.data[1] = tall.bytes.data() + static_cast<size_t>(W) * H;
    struct Case {
        int32_t coord;  // x (0) or y (1) of point 40
        int32_t value;
        bool taken;
    } cases[] = {
        {0, 2 * W, false}, {0, 2 * W - 1, true}, {0, -W - 1, false}, {0, -W, true},
        {1, 2 * H, false}, {1, 2 * H - 1, true}, {1, -H - 1, false}, {1, -H, true},
    };
    // The two bounds differ here: for W = 512 and H = 1024, y = 2047 must be taken, which a check
    // against the width would refuse, and x = 1024 refused, which a check against the height would
    // take.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.coord == 0 ? "x " : "y ") + std::to_string(c.value));
        auto o = f.outlines(1);
        o->rec.points[2 * 40 + c.coord] = c.value;
        const int want = c.taken ? 0 : kRefused;
        TorvHandle pv(1);
        const TORV_Param good = torvDefaults();
        ASSERT_EQ(TORV_SetPreviewParam(pv.h, &good), 0);
        EXPECT_EQ(TORV_Preprocess(pv.h, &tall.img, &o->rec, nullptr), want);
        VImage seg{};
        EXPECT_EQ(TORV_GetSkinSegMask(pv.h, &tall.img, &o->rec, &seg), want);
        for (int32_t mode : {0, 1}) {
            LabHandle lab(mode);
            TORVLAB_Param p;
            ASSERT_EQ(TORVLAB_GetDefaultParam(nullptr, &p), 0);
            if (mode == 1) {
                ASSERT_EQ(TORVLAB_SetPreviewParam(lab.h, &p), 0);
            }
            EXPECT_EQ(TORVLAB_Preprocess(lab.h, &tall.img, &o->rec, nullptr, nullptr), want) << "mode " << mode;
            EXPECT_EQ(TORVLAB_GetSkinSegMask(lab.h, &tall.img, &o->rec, &seg), want);
        }
    }
}

}  // namespace
