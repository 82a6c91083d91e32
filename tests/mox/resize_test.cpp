// Resize front end and every resize path: dispatch by format pair and mode, the documented
// values of each path, whole images against row bands, the scalar paths (NEON masked off)
// against the vector paths, a per-pixel oracle of the bilinear formula, and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mox/mox.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_resize.h"
#include "mox/mox_resize_kernels.h"
#include "mox/mox_resize_template.h"
#include "mox_log_capture.h"
#include "resize_test_util.h"

#if defined(MOX_TEST_HAVE_OPENCV)
#include <opencv2/imgproc.hpp>
#endif
#if defined(MOX_TEST_HAVE_LIBYUV)
#include <libyuv/scale.h>
#endif

namespace {

using rsztest::shape;
using rsztest::TestImage;
using rsztest::withoutNeon;

// ---------------------------------------------------------------------------------------------
// Per-pixel oracle of the table-driven bilinear path (pixel-centre alignment, 8-bit weights).

struct Tap {
    // Two source samples and a blend weight along one axis: a is the lower index, b the upper one,
    // and f the share of b out of 256, so a gets 256 - f.
    int a, b, f;
};
// Maps destination index i on an axis of D samples back to the S source samples with pixel centres
// aligned. For S = 3, D = 2, i = 1 the ratio is 1.5, c = 2.25 and p = 1.75, which gives a = 1, b =
// 2, f = 192. The function serves both axes, since the filter is separable.
Tap tap(int S, int D, int i) {
    // The arithmetic is kept in float because the weight is truncated to 8 bits later; a different
    // precision or order of operations could move f by one and break the bit-exact comparisons
    // below.
    const float r = (float)S / (float)D;
    const float c = r * ((float)i + 0.5f);
    const float p = c - 0.5f;
    // Before the first source centre p is negative, so it is clamped to 0. For S = 2, D = 4, i =
    // 0, p is -0.25 and a is 0.
    const int a = (int)std::max(p, 0.0f);
    // c + 0.5 equals p + 1, so b is a + 1 inside the image and stays on the last sample at the far
    // edge. With S = 2, D = 4, i = 3 the sum is 2.25, clamped to 1, and both taps read sample 1.
    const int b = (int)std::min(c + 0.5f, (float)(S - 1));
    // At a clamped edge p - a may be negative, hence the fabs. The weight has no effect there
    // because a and b name the same sample: p = -0.25 gives f = 64, but 192 and 64 parts of sample
    // 0 are still sample 0.
    return {a, b, (int)std::fabs((p - (float)a) * 256.0f)};
}

// Computes the expected channel k of destination pixel (x, y) straight from the formula, with no
// tables and no intermediate rounding. Both axis weights sum to 256, so the total carries a scale
// of 65536 that is removed by a single rounding at the end.
template <typename T>
int64_t oracleBilinear(const TestImage& src, int dw, int dh, int x, int y, int k, int ch) {
    // Columns and rows get their own taps. In cell, the tap index is multiplied by ch because
    // samples of a pixel are interleaved: channel 2 of pixel 5 in a three-channel row is element
    // 17.
    const int sw = (int)src.img.width, sh = (int)src.img.height;
    const Tap tx = tap(sw, dw, x), ty = tap(sh, dh, y);
    auto cell = [&](int row) {
        return (int64_t)(256 - tx.f) * src.at<T>(tx.a * ch + k, row) + (int64_t)tx.f * src.at<T>(tx.b * ch + k, row);
    };
    // Sums are 64-bit because a 32-bit sample times 65536 can reach 2^47 in magnitude.
    const int64_t v = cell(ty.a) * (256 - ty.f) + cell(ty.b) * ty.f;
    // Signed 16-bit samples round halves away from zero, so the negative side is rounded as a
    // positive number and negated. For -100.5, v is -6586368, 32768 - v is 6619136, the shift
    // gives 101 and the result is -101.
    if (std::is_same<T, int16_t>::value) return v > 0 ? (v + 32768) >> 16 : -((32768 - v) >> 16);
    // With the same v = -6586368 this branch gives -6553600 >> 16 = -100, so a half rounds
    // upwards. Unsigned samples take this branch as well, where 100.5 becomes 101.
    return (v + 32768) >> 16;  // arithmetic shift for the signed 32-bit samples
}

// ---------------------------------------------------------------------------------------------
// Dispatch

struct DispatchCase {
    // One request to moxResize together with its return code and its two visible side effects. A
    // refusal has to be told apart by code, by an untouched destination and by whether it printed
    // a message.
    uint32_t srcFormat, dstFormat, mode;
    int expected;
    bool writes;      // the destination changes
    bool announces;   // "unsupported mode" on standard output
};

// Runs moxResize over the table with one source and one destination size, so that the format pair
// and the mode alone decide the outcome.
TEST(ResizeDispatch, FormatPairsAndModes) {
    // Two kinds of refusal share the code 4. A pair of equal formats with a mode it lacks, such as
    // R8G8B8 with mode 3, is refused silently, as is YUV to Gray with mode 3; the mixed pairs
    // without a path also print a message.
    const DispatchCase cases[] = {
        {kVIFormatR8G8B8, kVIFormatR8G8B8, 2, 0, true, false},
        {kVIFormatR8G8B8, kVIFormatR8G8B8, 3, 4, false, false},
        {kVIFormatB8G8R8A8, kVIFormatB8G8R8A8, 2, 0, true, false},
        {kVIFormatGray, kVIFormatGray, 3, 0, true, false},
        {kVIFormatGray, kVIFormatGray, 4, 0, true, false},
        {kVIFormatNV21, kVIFormatNV21, 0, 4, false, false},
        {kVIFormatNV21, kVIFormatNV21, 3, 0, true, false},
        {kVIFormatNV12, kVIFormatNV12, 7, 0, true, false},
        {kVIFormatGrayS32, kVIFormatGrayS32, 3, 4, false, false},
        {kVIFormatGrayS32, kVIFormatGrayS32, 2, 0, true, false},
        {kVIFormatGrayU32, kVIFormatGrayU32, 2, 0, true, false},
        {kVIFormatGrayS16, kVIFormatGrayS16, 3, 0, true, false},
        {kVIFormatGrayU16, kVIFormatGrayU16, 4, 0, true, false},
        {38, 38, 2, 0, true, false},
        {39, 39, 2, 0, true, false},
        {52, 52, 2, 0, true, false},
        {54, 54, 2, 0, true, false},
        {kVIFormatRawUnpacked14C4, kVIFormatRawUnpacked14C4, 2, 0, true, false},
        {kVIFormatP010, kVIFormatP010, 2, 0, true, false},
        {kVIFormatP016, kVIFormatP016, 3, 4, false, false},
        {kVIFormatGrayFLOAT, kVIFormatGrayFLOAT, 2, 4, false, false},
        {kVIFormatYUV, kVIFormatGray, 2, 0, true, false},
        {kVIFormatYUV, kVIFormatGray, 3, 4, false, false},  // the nearest path has no YUV entry
        {kVIFormatNV21, kVIFormatGray, 3, 0, true, false},
        {kVIFormatGray, kVIFormatNV12, 2, 0, true, false},
        {kVIFormatR8G8B8A8, kVIFormatB8G8R8, 3, 0, true, false},
        {kVIFormatR8G8B8, kVIFormatB8G8R8, 2, 4, false, true},
        // The YUV family or Gray with any other partner has no path: 4, nothing written.
        {kVIFormatNV12, kVIFormatNV21, 2, 4, false, true},
        {kVIFormatNV21, kVIFormatR8G8B8, 2, 4, false, true},
        {kVIFormatGray, kVIFormatGrayU16, 2, 4, false, true},
        {kVIFormatGray, kVIFormatR8G8B8, 3, 4, false, true},
    };
    for (const DispatchCase& c : cases) {
        // 24×12 to 16×8 is a ratio of 1.5 on both axes, so the bilinear requests here cannot be
        // served by an exact 2:1 or 4:1 step.
        TestImage src(c.srcFormat, 24, 12), dst(c.dstFormat, 16, 8);
        src.fill(c.srcFormat * 7 + c.mode);
        // The constant background makes a write detectable: the seeded source content is very
        // unlikely to resize to 0xA5 in every byte, so a difference from the copy taken next means
        // that the call wrote something.
        dst.fillValue(0xA5);
        const TestImage before = dst;
        // The message goes to standard output, not to the log, so it has to be captured around the
        // call. The capture ends before the checks below, which keeps their failure text out of
        // it.
        testing::internal::CaptureStdout();
        const int ret = moxResize(src.v(), dst.v(), c.mode, 0, 8, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string what = std::to_string(c.srcFormat) + " -> " + std::to_string(c.dstFormat) + " mode " +
                                 std::to_string(c.mode);
        EXPECT_EQ(ret, c.expected) << what;
        EXPECT_EQ(!(dst == before), c.writes) << what;
        EXPECT_EQ(out.find("unsupported mode") != std::string::npos, c.announces) << what << ": " << out;
    }
}

// Pins the modes that give the same bytes as mode 2 for a format. The list is specific to formats:
// Gray is absent with mode 4, which is its corner-aligned path, and NV21 accepts mode 3 but
// refuses mode 0.
TEST(ResizeDispatch, ModesThatResizeAsBilinear) {
    struct Case {
        uint32_t format;
        uint32_t mode;
    };
    for (const Case& c : {Case{kVIFormatGrayU16, 4}, Case{kVIFormatGrayS16, 4}, Case{kVIFormatGray, 5},
                          Case{kVIFormatGray, 0}, Case{kVIFormatNV21, 3}, Case{kVIFormatR8G8B8, 1}}) {
        // 30×18 to 20×12 puts samples at fractions of 0.25 and 0.75, so a nearest or
        // corner-aligned result would differ from the bilinear one.
        TestImage src(c.format, 30, 18);
        src.fill(11);
        TestImage a(c.format, 20, 12), b(c.format, 20, 12);
        ASSERT_EQ(moxResize(src.v(), a.v(), 2, 0, 12, nullptr), 0);
        ASSERT_EQ(moxResize(src.v(), b.v(), c.mode, 0, 12, nullptr), 0);
        EXPECT_TRUE(a == b) << c.format << " mode " << c.mode;
    }
}

// Checks the codes for bad arguments and which refusals leave a log line. The log is cleared
// between groups because count() looks at what has been gathered since the last clear.
TEST(ResizeDispatch, ChecksAndTheirLogs) {
    moxtest::MoxLogCapture log;
    TestImage src(kVIFormatGray, 16, 16), dst(kVIFormatGray, 8, 8);
    src.fill(1);
    // The end row 9 lies past the destination height of 8, and the next call has an empty range 4
    // to 4. The front end refuses both with 3, whereas the nearest template accepts an empty range
    // and returns 0.
    EXPECT_EQ(moxResize(src.v(), dst.v(), 2, 0, 9, nullptr), 3);
    EXPECT_EQ(moxResize(src.v(), dst.v(), 2, 4, 4, nullptr), 3);
    EXPECT_EQ(log.count("src/imgproc/mox_resize"), 2) << log.all();
    EXPECT_EQ(log.count("ret=3"), 2);
    log.clear();
    // The descriptor is copied and just the copy is damaged, so src remains usable by the calls
    // further down. A stride of 15 is one byte short of a 16-pixel Gray row.
    VImage broken = src.img;
    broken.stride[0] = 15;
    EXPECT_EQ(zamuResizeBilinear(&broken, dst.v(), nullptr), 3);
    EXPECT_GE(log.count("ret=3"), 1);
    EXPECT_EQ(zamuResizeBilinear(nullptr, dst.v(), nullptr), 3);
    EXPECT_EQ(zamuResizeBilinearRows(src.v(), nullptr, 0, 8, nullptr), 3);
    // Nearest with formats that differ: 3 without a log line.
    log.clear();
    // The destination matches the requested size and differs in format alone, so the 3 comes from
    // the format comparison.
    TestImage u16(kVIFormatGrayU16, 8, 8);
    EXPECT_EQ(zamuResizeNearest(src.v(), u16.v(), nullptr), 3);
    EXPECT_EQ(log.lines().size(), 0u) << log.all();
    // Channel counts other than 1, 3 and 4 have no instance.
    EXPECT_EQ(moxResizeBilinearGenericU8(nullptr, src.v(), dst.v(), 0, 8, 2), 4);
    EXPECT_EQ(moxResizeBilinearGenericS32(nullptr, src.v(), dst.v(), 0, 8, 5), 4);
    // A missing plane behind a passed check: 3 from the template.
    VImage noPlane = src.img;
    // Clearing the pointer in the copied descriptor leaves the pixels and src itself alone. The
    // templates are called directly here, with a null memory context, to reach their own plane
    // check.
    noPlane.data[0] = nullptr;
    EXPECT_EQ(moxResizeBilinearGenericU8(nullptr, &noPlane, dst.v(), 0, 8, 1), 3);
    EXPECT_EQ(moxResizeTypeNearestU8(nullptr, &noPlane, dst.v(), 0, 8), 3);
}

// ---------------------------------------------------------------------------------------------
// Documented values

TEST(ResizeValues, RoundingOfEachElementType) {
    // 1×2 into 1×1: u = 0, l = 1, f = 128.
    TestImage s16(kVIFormatGrayS16, 1, 2), d16(kVIFormatGrayS16, 1, 1);
    // The exact mean of each pair below ends in a half, which is the one case where the rounding
    // rules of the element types part. The halves come from the vertical step, since a
    // one-pixel-wide source has no horizontal blend.
    s16.set<int16_t>(0, 0, -100);
    s16.set<int16_t>(0, 1, -101);
    ASSERT_EQ(zamuResizeBilinear(s16.v(), d16.v(), nullptr), 0);
    EXPECT_EQ(d16.at<int16_t>(0, 0), -101);  // halves away from zero
    TestImage s32(kVIFormatGrayS32, 1, 2), d32(kVIFormatGrayS32, 1, 1);
    s32.set<int32_t>(0, 0, -100);
    s32.set<int32_t>(0, 1, -101);
    ASSERT_EQ(zamuResizeBilinear(s32.v(), d32.v(), nullptr), 0);
    EXPECT_EQ(d32.at<int32_t>(0, 0), -100);  // halves up
    TestImage s8(kVIFormatGray, 1, 2), d8(kVIFormatGray, 1, 1);
    s8.set<uint8_t>(0, 0, 100);
    s8.set<uint8_t>(0, 1, 101);
    ASSERT_EQ(zamuResizeBilinear(s8.v(), d8.v(), nullptr), 0);
    EXPECT_EQ(d8.at<uint8_t>(0, 0), 101);
}

// Feeds the integer-ratio steps one known 2×2 block and reads back the single output pixel it
// produces, which shows how each element type rounds there.
TEST(ResizeValues, ExactRatioStepsOf32BitSamples) {
    // 2:1 GrayS32 (width ≥ 16): the block −1, −1, −1, −2 gives −1; format 23 block 1, 2, 2, 2 gives 2.
    struct Case {
        // The factor selects the ratio and, through it, where the block is placed. The sum 7 in
        // the 4:1 rows is chosen because 7 / 4 = 1.75 becomes 1 when truncated and 2 when rounded.
        uint32_t format;
        int factor;
        int32_t block[4];  // the samples the step reads: (0,0), (1,0), (0,1), (1,1) of the block
        int32_t expected;
    };
    const Case cases[] = {
        {kVIFormatGrayS32, 2, {-1, -1, -1, -2}, -1},
        {kVIFormatGrayU32, 2, {1, 2, 2, 2}, 2},
        {kVIFormatGrayS32, 4, {1, 2, 2, 2}, 1},  // middle 2×2 of 4:1, no rounding
        {kVIFormatGrayU16, 4, {1, 2, 2, 2}, 2},  // the 16-bit middle 2×2 rounds
        {kVIFormatGrayS16, 4, {1, 2, 2, 2}, 2},
    };
    for (const Case& c : cases) {
        const int f = c.factor;
        // The source is 32 samples wide for both factors, and the destination is 16×4 for 2:1 and
        // 8×4 for 4:1. The table formula would give 2 for the 4:1 GrayS32 block, so the expected 1
        // also shows that the exact-ratio step ran.
        TestImage src(c.format, 32, 4 * f), dst(c.format, 32 / f, 4);
        // Samples outside the block are zero, so a step that reads more than its four samples
        // gives a lower value: a full 4×4 mean of the 4:1 block would be 7 / 16, which rounds to
        // 0.
        src.fillValue(0);
        const int o = f == 4 ? 1 : 0;  // the 4:1 steps read the middle of the block
        const int bpp = c.format == kVIFormatGrayU16 || c.format == kVIFormatGrayS16 ? 2 : 4;
        for (int i = 0; i < 4; ++i) {
            // Bit 0 of i is the column and bit 1 the row, so i = 2 with an offset of 1 lands on
            // column 1, row 2.
            const int x = o + (i & 1), y = o + (i >> 1);
            if (bpp == 2) {
                // GrayU16 goes through int16_t too, which is harmless because its test values are
                // small and positive and so have the same bits in both types.
                src.set<int16_t>(x, y, (int16_t)c.block[i]);
            } else {
                src.set<int32_t>(x, y, c.block[i]);
            }
        }
        ASSERT_EQ(zamuResizeBilinear(src.v(), dst.v(), nullptr), 0);
        const int32_t got = bpp == 2 ? dst.at<int16_t>(0, 0) : dst.at<int32_t>(0, 0);
        EXPECT_EQ(got, c.expected) << c.format << " " << f << ":1";
    }
}

// Covers the sample choice of the nearest path for upscaling, for a fractional ratio and for exact
// 2:1. A weight below 128 picks the lower tap and 128 or more the upper one, which matches the
// values expected below.
TEST(ResizeValues, Nearest) {
    TestImage a(kVIFormatGray, 2, 1), b(kVIFormatGray, 4, 1);
    a.set<uint8_t>(0, 0, 10);
    a.set<uint8_t>(1, 0, 20);
    // Two samples into four have positions -0.25, 0.25, 0.75 and 1.25, nearest to samples 0, 0, 1
    // and 1.
    ASSERT_EQ(zamuResizeNearest(a.v(), b.v(), nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(b.planes[0].begin(), b.planes[0].end()), (std::vector<uint8_t>{10, 10, 20, 20}));
    TestImage c(kVIFormatGray, 3, 1), d(kVIFormatGray, 2, 1);
    for (int x = 0; x < 3; ++x) c.set<uint8_t>(x, 0, (uint8_t)(x * 7));
    // Positions are 0.25 and 1.75 for three samples into two, so samples 0 and 2 are taken and the
    // middle one is skipped; sample 2 holds 14.
    ASSERT_EQ(zamuResizeNearest(c.v(), d.v(), nullptr), 0);
    EXPECT_EQ(d.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(d.at<uint8_t>(1, 0), 14);
    // 2:1 takes samples 1, 3, 5, … of rows 1, 3, 5, …
    TestImage e(kVIFormatGrayU16, 8, 6), g(kVIFormatGrayU16, 4, 3);
    // The value encodes its own position, row times 100 plus column, so a wrong pick shows
    // directly which sample was read. Output (0, 0) must be 101, from column 1 of row 1, because
    // the tie at position 0.5 goes to the upper sample.
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) e.set<uint16_t>(x, y, (uint16_t)(100 * y + x));
    }
    ASSERT_EQ(zamuResizeNearest(e.v(), g.v(), nullptr), 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(g.at<uint16_t>(x, y), 100 * (2 * y + 1) + 2 * x + 1);
    }
    // NV21: chroma pairs move whole; equal sizes copy.
    TestImage nv(kVIFormatNV21, 8, 4), nd(kVIFormatNV21, 4, 2), same(kVIFormatNV21, 8, 4);
    nv.fill(3);
    ASSERT_EQ(zamuResizeNearest(nv.v(), nd.v(), nullptr), 0);
    // Plane 1 is read as 16-bit units so that one comparison covers both chroma bytes and would
    // catch a pair split or swapped. The 4×2 pairs shrink to 2×1 and, as with luma, pairs 1 and 3
    // of row 1 are taken.
    EXPECT_EQ(nd.at<uint16_t>(0, 0, 1), nv.at<uint16_t>(1, 1, 1));
    EXPECT_EQ(nd.at<uint16_t>(1, 0, 1), nv.at<uint16_t>(3, 1, 1));
    ASSERT_EQ(zamuResizeNearest(nv.v(), same.v(), nullptr), 0);
    EXPECT_TRUE(same == nv);
    // An empty range writes nothing.
    TestImage h(kVIFormatGray, 4, 1);
    h.fillValue(9);
    // The template is called directly because the front end would refuse a range with no rows.
    EXPECT_EQ(moxResizeTypeNearestU8(nullptr, a.v(), h.v(), 0, 0), 0);
    EXPECT_EQ(h.at<uint8_t>(0, 0), 9);
}

TEST(ResizeValues, DirectResizes) {
    // With one source pixel both taps on both axes read it, so the nine outputs show the channel
    // order alone: the first and third bytes swap and the fourth is dropped.
    TestImage rgba(kVIFormatR8G8B8A8, 1, 1), bgr(kVIFormatB8G8R8, 3, 3);
    const uint8_t px[4] = {10, 20, 30, 40};
    std::copy(px, px + 4, rgba.planes[0].begin());
    ASSERT_EQ(moxResize(rgba.v(), bgr.v(), 2, 0, 3, nullptr), 0);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(bgr.planes[0][3 * i], 30);
        EXPECT_EQ(bgr.planes[0][3 * i + 1], 20);
        EXPECT_EQ(bgr.planes[0][3 * i + 2], 10);
    }
    // Corner-aligned Gray: weights 0, 1024, 2048, 3072 on (0, 255), truncated.
    TestImage g(kVIFormatGray, 2, 2), o(kVIFormatGray, 4, 2);
    // The weights are out of 4096, so the exact values are 0, 63.75, 127.5 and 191.25. Truncation
    // makes them 0, 63, 127 and 191; the last column does not reach 255 because its weight stops
    // at 3072.
    for (int y = 0; y < 2; ++y) {
        g.set<uint8_t>(0, y, 0);
        g.set<uint8_t>(1, y, 255);
    }
    ASSERT_EQ(moxResize(g.v(), o.v(), 4, 0, 2, nullptr), 0);
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(std::vector<uint8_t>(o.row<uint8_t>(y), o.row<uint8_t>(y) + 4), (std::vector<uint8_t>{0, 63, 127, 191}));
    }
}

// A band of one row must produce that row with its whole-image value and leave the other rows
// alone. Mode 2 covers the RGBA to BGR resize and mode 4 the corner-aligned Gray one, at the
// first, a middle and the last row.
TEST(ResizeValues, OneRowRangeStaysInItsRow) {
    for (uint32_t mode : {2u, 4u}) {
        const bool rgba = mode == 2;
        TestImage src(rgba ? kVIFormatR8G8B8A8 : kVIFormatGray, 21, 13);
        TestImage whole(rgba ? kVIFormatB8G8R8 : kVIFormatGray, 17, 9);
        src.fill(5);
        ASSERT_EQ(moxResize(src.v(), whole.v(), mode, 0, 9, nullptr), 0);
        for (int y : {0, 4, 8}) {
            // Copying whole gives the same layout; the refill then makes rows outside the range
            // differ from it, so one equality test answers both whether a row was written and
            // whether it is right.
            TestImage one = whole;
            one.fillValue(0xEE);
            ASSERT_EQ(moxResize(src.v(), one.v(), mode, y, y + 1, nullptr), 0);
            for (int r = 0; r < 9; ++r) {
                const bool inRange = r == y;
                const bool equalsWhole = std::memcmp(one.row<uint8_t>(r), whole.row<uint8_t>(r),
                                                     rsztest::rowBytes(one.img.format, 17, 0)) == 0;
                EXPECT_EQ(equalsWhole, inRange) << "mode " << mode << " range row " << y << " row " << r;
            }
        }
    }
}

// Pins which rows a band of an exact upscale writes, which is not the range asked for. In a 2x,
// output rows 2k + 1 and 2k + 2 lie between source rows k and k + 1 and are made together, so an
// inner band starts one row early and ends one row early.
TEST(ResizeValues, ExactUpscaleWindows) {
    // 2x of an 8×8 one-channel image as [0, 8) and [8, 16): rows 0 … 6, then 7 … 15.
    TestImage src(kVIFormatGray, 8, 8);
    src.fill(21);
    TestImage zero(kVIFormatGray, 16, 16);
    zero.fillValue(0);
    TestImage a = zero, b = zero;
    // These two calls tile the image: the first makes row 0 and the pairs 1–2, 3–4 and 5–6, the
    // second the pairs from 7–8 to 13–14 and then row 15. A caller that runs one of them alone
    // does not get rows 0 to 7 complete.
    ASSERT_EQ(moxResizeGrayBilinear(nullptr, src.v(), a.v(), 0, 8), 0);
    ASSERT_EQ(moxResizeGrayBilinear(nullptr, src.v(), b.v(), 8, 16), 0);
    for (int r = 0; r < 16; ++r) {
        // A row counts as written if it differs from the zero image, which relies on the seeded
        // source giving no output row made of zeros.
        const bool touched = std::memcmp(b.row<uint8_t>(r), zero.row<uint8_t>(r), 16) != 0;
        EXPECT_EQ(touched, r >= 7) << "second band row " << r;
        const bool touchedA = std::memcmp(a.row<uint8_t>(r), zero.row<uint8_t>(r), 16) != 0;
        EXPECT_EQ(touchedA, r <= 6) << "first band row " << r;
    }
    // The range [3, 9) of an exact 2x uses the rows [2, 8): only rows 1 … 6 are written.
    TestImage c = zero;
    ASSERT_EQ(moxResizeGrayBilinear(nullptr, src.v(), c.v(), 3, 9), 0);
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(std::memcmp(c.row<uint8_t>(r), zero.row<uint8_t>(r), 16) != 0, r >= 1 && r <= 6) << r;
    }
    // 4x of GrayS32 8×3 into 32×12 as [0, 8) and [8, 12): rows 0 … 9, then 10 and 11.
    TestImage s32(kVIFormatGrayS32, 8, 3);
    s32.fill(22);
    TestImage z32(kVIFormatGrayS32, 32, 12);
    z32.fillValue(0);
    TestImage p = z32, q = z32;
    // In a 4x, output rows 4k + 2 to 4k + 5 lie between source rows k and k + 1. With three source
    // rows that is rows 0 and 1 from the top edge, the groups 2–5 and 6–9, and rows 10 and 11 from
    // the bottom edge, hence a shift of two.
    ASSERT_EQ(moxResizeBilinearGenericS32(nullptr, s32.v(), p.v(), 0, 8, 1), 0);
    ASSERT_EQ(moxResizeBilinearGenericS32(nullptr, s32.v(), q.v(), 8, 12, 1), 0);
    for (int r = 0; r < 12; ++r) {
        EXPECT_EQ(std::memcmp(p.row<uint8_t>(r), z32.row<uint8_t>(r), 128) != 0, r <= 9)
            << "first band row " << r;
        EXPECT_EQ(std::memcmp(q.row<uint8_t>(r), z32.row<uint8_t>(r), 128) != 0, r >= 10) << "second band row " << r;
    }
    // The two top rows of an exact 4x start with the first source sample.
    TestImage g4(kVIFormatGray, 8, 8), o4(kVIFormatGray, 32, 32);
    g4.fill(23);
    ASSERT_EQ(zamuResizeBilinear(g4.v(), o4.v(), nullptr), 0);
    // For index 0 and 1 the position is -0.375 and -0.125, so both taps clamp to sample 0 on
    // either axis. The first two columns of the first two rows therefore copy sample (0, 0)
    // without blending.
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(o4.at<uint8_t>(0, r), g4.at<uint8_t>(0, 0));
        EXPECT_EQ(o4.at<uint8_t>(1, r), g4.at<uint8_t>(0, 0));
    }
}

// ---------------------------------------------------------------------------------------------
// Whole image, bands, scalar and vector paths

struct Shape {
    // A format with its source and destination sizes; the order is source width, source height,
    // destination width, destination height.
    uint32_t format;
    int sw, sh, dw, dh;
};

// Ratios of every path: equal, exact 2:1, 4:1, 2x, 4x, general down and up, narrow sources.
const Shape kShapes[] = {
    {kVIFormatGray, 64, 48, 64, 48},      {kVIFormatGray, 66, 34, 33, 17},     {kVIFormatGray, 68, 40, 17, 10},
    {kVIFormatGray, 17, 9, 34, 18},       {kVIFormatGray, 9, 5, 36, 20},       {kVIFormatGray, 4, 4, 8, 8},
    {kVIFormatGray, 97, 61, 64, 41},      {kVIFormatGray, 31, 17, 47, 29},     {kVIFormatGray, 1, 7, 13, 3},
    {kVIFormatR8G8B8, 40, 24, 20, 12},    {kVIFormatR8G8B8, 16, 8, 64, 32},    {kVIFormatR8G8B8, 23, 19, 31, 11},
    {kVIFormatB8G8R8A8, 48, 32, 24, 16},  {kVIFormatR8G8B8A8, 19, 13, 38, 26}, {kVIFormatGrayU16, 64, 32, 32, 16},
    {kVIFormatGrayU16, 12, 8, 24, 16},    {kVIFormatGrayU16, 9, 6, 36, 24},    {kVIFormatGrayU16, 64, 32, 16, 8},
    {kVIFormatGrayU16, 37, 21, 25, 30},   {kVIFormatGrayS16, 40, 16, 20, 8},   {kVIFormatGrayS16, 10, 4, 40, 16},
    {kVIFormatGrayS16, 64, 32, 16, 8},    {kVIFormatGrayS16, 10, 6, 20, 12},   {kVIFormatGrayS32, 40, 16, 20, 8},
    {kVIFormatGrayS32, 64, 32, 16, 8},    {kVIFormatGrayS32, 9, 5, 18, 10},    {kVIFormatGrayS32, 8, 3, 32, 12},
    {kVIFormatGrayU32, 33, 9, 20, 14},    {38, 32, 16, 8, 4},                  {39, 9, 4, 36, 16},
    {52, 32, 16, 16, 8},                  {53, 9, 4, 18, 8},                   {kVIFormatRawUnpacked14C4, 64, 32, 16, 8},
    {54, 32, 16, 16, 8},                  {55, 11, 7, 17, 9},                  {kVIFormatNV21, 64, 32, 16, 8},
    {kVIFormatNV21, 128, 64, 32, 16},     {kVIFormatNV12, 64, 32, 32, 16},     {kVIFormatNV21, 16, 8, 32, 16},
    {kVIFormatNV12, 16, 8, 64, 32},       {kVIFormatNV21, 56, 56, 14, 14},     {kVIFormatNV21, 60, 40, 40, 26},
    {kVIFormatNV12, 30, 20, 44, 34},      {kVIFormatNV21, 12, 8, 48, 32},      {kVIFormatP010, 64, 32, 32, 16},
    {kVIFormatP016, 30, 20, 44, 34},      {kVIFormatP010, 16, 8, 64, 32},
};

// For each shape the reference is one whole-image call on the default path. The scalar run and the
// 8-row bands must then reproduce it exactly, so a change to a vector kernel has to keep its
// rounding, its edge columns and its row grouping in step with the scalar code.
TEST(ResizeBands, WholeImageEqualsBandsAndScalarEqualsVector) {
    for (const Shape& s : kShapes) {
        const std::string what = std::to_string(s.format) + " " + shape(s.sw, s.sh, s.dw, s.dh);
        // Odd strides for 8-bit samples; wider samples keep their element alignment.
        const int bytes = rsztest::rowBytes(s.format, 1, 0);
        // rowBytes of one pixel tells the sample layout apart: Gray and NV luma give 1 and get
        // three extra bytes, so a 64-pixel row has a stride of 67. Larger pixels get padding in
        // multiples of their own size.
        const int pad = bytes == 1 ? 3 : 4 * bytes;
        TestImage src(s.format, s.sw, s.sh, pad);
        src.fill((uint32_t)(s.sw * 131 + s.dh));
        TestImage whole(s.format, s.dw, s.dh, bytes == 1 ? 1 : bytes);
        whole.fillValue(0x77);
        ASSERT_EQ(zamuResizeBilinear(src.v(), whole.v(), nullptr), 0) << what;
        TestImage scalar = whole;
        scalar.fillValue(0x77);
        // An ASSERT inside the lambda leaves just the lambda, so a failed call still reaches the
        // comparison below, which then stops the test.
        withoutNeon([&] { ASSERT_EQ(zamuResizeBilinear(src.v(), scalar.v(), nullptr), 0) << what; });
        ASSERT_TRUE(scalar == whole) << what << ": scalar path differs at row " << scalar.firstDiffRow(whole);
        // Bands of 8 rows, as the row-parallel callers split a resize.
        TestImage banded = whole;
        banded.fillValue(0x77);
        // Eight is a multiple of the row groups 2, 4 and 8 used by the NV paths, so inner bands
        // end on a group bound. The last band is cut to the image: a height of 17 gives 0–8, 8–16
        // and 16–17. For exact upscales the shifted bands still cover the image between them.
        for (int y = 0; y < s.dh; y += 8) {
            ASSERT_EQ(zamuResizeBilinearRows(src.v(), banded.v(), y, std::min(y + 8, s.dh), nullptr), 0) << what;
        }
        ASSERT_TRUE(banded == whole) << what << ": bands differ at row " << banded.firstDiffRow(whole);
        // Nearest of the same shapes, whole against bands.
        if (s.format == kVIFormatGray || s.format == kVIFormatGrayU16 || s.format == kVIFormatNV21) {
            TestImage n1(s.format, s.dw, s.dh), n2(s.format, s.dw, s.dh);
            ASSERT_EQ(zamuResizeNearest(src.v(), n1.v(), nullptr), 0) << what;
            for (int y = 0; y < s.dh; y += 8) {
                ASSERT_EQ(moxResizeNearestRows(src.v(), n2.v(), y, std::min(y + 8, s.dh), nullptr), 0) << what;
            }
            ASSERT_TRUE(n1 == n2) << what << ": nearest bands differ";
        }
    }
}

// Uses bands of three rows, so successive bands start on odd and even rows in turn and the last
// one may be shorter: 41 rows end with 39–41, 10 rows with the single row 9. Exact 2x and 4x
// shapes are left out because their kernels write shifted rows.
TEST(ResizeBands, OddBandsOfOneChannelPlanes) {
    // Bands that split row pairs still give the whole image where each call writes its range.
    for (const Shape& s : {Shape{kVIFormatGray, 97, 61, 64, 41}, Shape{kVIFormatGray, 66, 34, 33, 17},
                           Shape{kVIFormatGray, 68, 40, 17, 10}, Shape{kVIFormatGrayS16, 37, 23, 51, 29},
                           Shape{kVIFormatR8G8B8, 23, 19, 31, 11}}) {
        TestImage src(s.format, s.sw, s.sh);
        src.fill(9);
        TestImage whole(s.format, s.dw, s.dh), banded(s.format, s.dw, s.dh);
        ASSERT_EQ(zamuResizeBilinear(src.v(), whole.v(), nullptr), 0);
        for (int y = 0; y < s.dh; y += 3) {
            ASSERT_EQ(zamuResizeBilinearRows(src.v(), banded.v(), y, std::min(y + 3, s.dh), nullptr), 0);
        }
        EXPECT_TRUE(banded == whole) << s.format << " " << shape(s.sw, s.sh, s.dw, s.dh);
    }
}

// Every row range of small NV frames on each NV path. The paths write rows in groups from the
// range's start rounded down to a group, so a range whose end is not on a group bound is refused
// with 3 and nothing written. An accepted range of the paired paths has each of its rows as the
// whole-frame resize gives it and touches nothing outside its rounded start and its end; the 2x and
// 4x upscale kernels write the row sets of their bands shifted by a row or two, each row with its
// whole-frame value.
TEST(ResizeBands, NVRangesAreWrittenWholeOrRefused) {
    using Call = int (*)(const VImage*, VImage*, int32_t, int32_t);
    // The row entry and the mode dispatcher are given one signature so that a single loop can
    // drive both. They differ at exact 4:1, where the row entry takes the truncated middle 2×2 and
    // mode 2 takes two-level means.
    const Call rows = [](const VImage* s, VImage* d, int32_t a, int32_t b) {
        return zamuResizeBilinearRows(s, d, a, b, nullptr);
    };
    const Call viaMode = [](const VImage* s, VImage* d, int32_t a, int32_t b) {
        return moxResize(s, d, 2, a, b, nullptr);
    };
    struct Case {
        // group is the number of luma rows that the path writes together, and paired selects the
        // strict check of which rows were touched. Each destination height in the table is a
        // multiple of its group, so the full range is an accepted one.
        const char* what;
        Call call;
        Shape shape;
        int group;
        bool paired;
    };
    const Case cases[] = {
        {"exact 4:1 of the row entry", rows, {kVIFormatNV21, 64, 48, 16, 12}, 2, true},
        {"4:1 kernels", viaMode, {kVIFormatNV12, 64, 48, 16, 12}, 2, true},
        {"2:1 kernels", rows, {kVIFormatNV21, 32, 24, 16, 12}, 2, true},
        {"table luma, nearest chroma", rows, {kVIFormatNV21, 30, 20, 22, 12}, 2, true},
        {"2x upscale", rows, {kVIFormatNV21, 16, 8, 32, 16}, 4, false},
        {"4x upscale", rows, {kVIFormatNV12, 16, 4, 64, 16}, 8, false},
    };
    moxtest::MoxLogCapture log;
    for (const Case& c : cases) {
        const Shape& s = c.shape;
        TestImage src(s.format, s.sw, s.sh);
        src.fill(static_cast<uint32_t>(s.sw + s.dh));
        TestImage whole(s.format, s.dw, s.dh);
        // The whole-frame result comes from the same entry as the ranges, so it is a reference for
        // consistency between ranges and not for the pixel values themselves.
        ASSERT_EQ(c.call(src.v(), whole.v(), 0, s.dh), 0) << c.what;
        // Tries each start with each later end: 78 ranges for 12 rows and 136 for 16.
        for (int a = 0; a < s.dh; ++a) {
            for (int b = a + 1; b <= s.dh; ++b) {
                SCOPED_TRACE(std::string(c.what) + " rows " + std::to_string(a) + ".." + std::to_string(b));
                TestImage out(s.format, s.dw, s.dh);
                out.fillValue(0x5a);
                const TestImage before = out;
                const int rc = c.call(src.v(), out.v(), a, b);
                // The end decides alone. With a group of 2, rows 3 to 5 are refused, while 3 to 6
                // are accepted although the start is odd.
                if (b % c.group != 0) {
                    ASSERT_EQ(rc, 3);
                    ASSERT_TRUE(out == before) << "a refused range wrote rows";
                    continue;
                }
                ASSERT_EQ(rc, 0);
                // The start is rounded down, so the accepted range 3 to 6 with a group of 2 writes
                // rows 2 to 5. A caller that runs ranges in parallel has to start them on group
                // bounds too, or two ranges would write the same row.
                const int first = a - a % c.group;
                // Luma row y, or chroma row y / 2 of plane 1.
                auto check = [&](int plane, int row, int lumaRow) {
                    // The frames share format, size and padding, so the stride of one serves for
                    // all three. Comparing dw bytes fits both planes, because a chroma row holds
                    // dw / 2 pairs of two bytes.
                    const int off = row * whole.img.stride[plane];
                    const uint8_t* got = out.img.data[plane] + off;
                    const bool same = memcmp(got, whole.img.data[plane] + off, s.dw) == 0;
                    const bool kept = memcmp(got, before.img.data[plane] + off, s.dw) == 0;
                    // For the upscale kernels a row may be either finished or untouched, since
                    // their bands are shifted; a row that is partly written or has another value
                    // fails both comparisons.
                    if (!c.paired) {
                        EXPECT_TRUE(same || kept) << "plane " << plane << " row " << row;
                    } else if (lumaRow >= first && lumaRow < b) {
                        EXPECT_TRUE(same) << "plane " << plane << " row " << row << " not written";
                    } else {
                        EXPECT_TRUE(kept) << "plane " << plane << " row " << row << " outside the range";
                    }
                };
                for (int y = 0; y < s.dh; ++y) check(0, y, y);
                // A chroma row belongs to luma rows 2r and 2r + 1. The bounds of an accepted range
                // are even, so both fall on the same side and testing 2r is enough.
                for (int r = 0; r < s.dh / 2; ++r) check(1, r, 2 * r);
                // The checks in the lambda do not stop the test by themselves, so the first bad
                // range ends it here and keeps later ranges from flooding the output.
                if (HasFailure()) return;
            }
        }
    }
}

// Compares the resize with the oracle at each pixel and channel. The band and scalar tests show
// that the paths agree with one another; this one ties them to the formula itself.
TEST(ResizeOracle, GeneralBilinearMatchesTheFormula) {
    struct Case {
        uint32_t format;
        int ch, bytes, sw, sh, dw, dh;
    };
    // No case has an exact ratio of 1, 2 or 4 in either direction, because those steps have
    // rounding rules of their own, such as the truncating 4:1 of GrayS32, and would not match the
    // oracle.
    const Case cases[] = {
        {kVIFormatGray, 1, 1, 97, 61, 64, 41},       {kVIFormatGray, 1, 1, 31, 17, 47, 29},
        {kVIFormatGray, 1, 1, 60, 30, 40, 20}, {kVIFormatR8G8B8, 3, 1, 23, 19, 31, 11},
        {kVIFormatB8G8R8A8, 4, 1, 29, 13, 16, 20},   {kVIFormatGrayU16, 1, 2, 37, 21, 25, 30},
        {kVIFormatGrayS16, 1, 2, 37, 23, 51, 29},    {kVIFormatGrayS32, 1, 4, 33, 9, 20, 14},
        {38, 3, 4, 13, 9, 7, 12},
    };
    for (const Case& c : cases) {
        // Source and destination get different padding, so code that used one stride for both
        // images would read or write the wrong rows.
        TestImage src(c.format, c.sw, c.sh, 5 * c.ch * c.bytes), dst(c.format, c.dw, c.dh, 2 * c.bytes);
        src.fill(c.sw + c.dw);
        ASSERT_EQ(zamuResizeBilinear(src.v(), dst.v(), nullptr), 0);
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                for (int k = 0; k < c.ch; ++k) {
                    int64_t want = 0, got = 0;
                    // The template argument must follow the sample type of the format: it sets how
                    // the bytes are read and also which rounding branch the oracle takes. The
                    // results are widened to 64 bits so that signed and unsigned types share one
                    // comparison.
                    if (c.bytes == 1) {
                        want = oracleBilinear<uint8_t>(src, c.dw, c.dh, x, y, k, c.ch);
                        got = dst.at<uint8_t>(x * c.ch + k, y);
                    } else if (c.format == kVIFormatGrayU16) {
                        want = oracleBilinear<uint16_t>(src, c.dw, c.dh, x, y, k, c.ch);
                        got = dst.at<uint16_t>(x, y);
                    } else if (c.bytes == 2) {
                        want = oracleBilinear<int16_t>(src, c.dw, c.dh, x, y, k, c.ch);
                        got = dst.at<int16_t>(x, y);
                    } else {
                        want = (int32_t)oracleBilinear<int32_t>(src, c.dw, c.dh, x, y, k, c.ch);
                        got = dst.at<int32_t>(x * c.ch + k, y);
                    }
                    ASSERT_EQ(got, want) << c.format << " " << shape(c.sw, c.sh, c.dw, c.dh) << " at " << x << ","
                                         << y << " ch " << k;
                }
            }
        }
    }
}

#if defined(MOX_TEST_HAVE_OPENCV)
// Checks the 2:1 kernel against an independent implementation. Destination widths of 17 and 65 are
// included so that columns left over after a block of 8 or 16 are compared too.
TEST(ResizeOracle, ExactHalfEqualsAreaMeans) {
    // The exact 2:1 of Gray is the rounded 2×2 mean, as OpenCV's area resize computes it.
    for (int w : {16, 34, 64, 130}) {
        TestImage src(kVIFormatGray, w, 24, 3), dst(kVIFormatGray, w / 2, 12);
        src.fill(w);
        ASSERT_EQ(zamuResizeBilinear(src.v(), dst.v(), nullptr), 0);
        // The matrix wraps the source pixels without copying them, so it needs the padded stride;
        // with the plain width the rows would drift by three bytes each.
        cv::Mat s(24, w, CV_8UC1, src.img.data[0], src.img.stride[0]), d;
        cv::resize(s, d, cv::Size(w / 2, 12), 0, 0, cv::INTER_AREA);
        for (int y = 0; y < 12; ++y) {
            ASSERT_EQ(std::memcmp(d.ptr(y), dst.row<uint8_t>(y), w / 2), 0) << w << " row " << y;
        }
    }
}
#endif

#if defined(MOX_TEST_HAVE_LIBYUV)
TEST(ResizeOracle, NVHalfAndDoubleAgreeWithLibyuv) {
    // 2:1 of luma and chroma is libyuv's box filter; the 2x chroma interior is its 9:3:3:1 filter.
    TestImage src(kVIFormatNV12, 96, 64), half(kVIFormatNV12, 48, 32);
    src.fill(77);
    ASSERT_EQ(zamuResizeBilinear(src.v(), half.v(), nullptr), 0);
    // Both buffers have a row length of 48: the luma plane has 32 rows and the chroma plane 16
    // rows of 24 pairs. The vector comparisons below rely on the destination planes being packed
    // in the same way.
    std::vector<uint8_t> y(48 * 32), uv(48 * 16);
    ASSERT_EQ(libyuv::NV12Scale(src.img.data[0], src.img.stride[0], src.img.data[1], src.img.stride[1], 96, 64,
                                y.data(), 48, uv.data(), 48, 48, 32, libyuv::kFilterBox),
              0);
    EXPECT_EQ(std::vector<uint8_t>(half.planes[0].begin(), half.planes[0].end()), y);
    EXPECT_EQ(std::vector<uint8_t>(half.planes[1].begin(), half.planes[1].end()), uv);

    // Each chroma channel of the 2x is libyuv's 9:3:3:1 plane filter away from the borders.
    TestImage small(kVIFormatNV12, 32, 16), twice(kVIFormatNV12, 64, 32);
    small.fill(78);
    ASSERT_EQ(zamuResizeBilinear(small.v(), twice.v(), nullptr), 0);
    // ScalePlane treats its input as single samples and would blend U with V, so each channel is
    // first pulled out of the pairs into a 16×8 plane of its own.
    for (int k = 0; k < 2; ++k) {
        std::vector<uint8_t> ch(16 * 8), up(32 * 16);
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 16; ++j) ch[r * 16 + j] = small.at<uint8_t>(2 * j + k, r, 1);
        }
        libyuv::ScalePlane(ch.data(), 16, 16, 8, up.data(), 32, 32, 16, libyuv::kFilterBilinear);
        // The outermost rows and columns are skipped, so this comparison says nothing about the
        // borders. Inside, the weights on each axis are 192 and 64 out of 256, whose products are
        // in the proportion 9:3:3:1.
        for (int r = 1; r < 15; ++r) {
            for (int j = 1; j < 31; ++j) {
                ASSERT_EQ(twice.at<uint8_t>(2 * j + k, r, 1), up[r * 32 + j]) << "channel " << k << " row " << r
                                                                              << " pair " << j;
            }
        }
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// 4:2:0 frames

TEST(ResizeFrames, NVPaths) {
    // The buffer stays 16 pixels wide and just the descriptor claims 15, so the refusal comes from
    // the odd width: chroma pairs need an even number of columns.
    TestImage odd(kVIFormatNV21, 16, 8);
    VImage o = odd.img;
    o.width = 15;
    TestImage d(kVIFormatNV21, 8, 4);
    EXPECT_EQ(moxResizeNVBilinear(nullptr, &o, d.v(), 0, 4), 3);
    // Exact 4:1 (destination width 16 and more) uses the two-level means of both planes.
    for (const Shape& s : {Shape{kVIFormatNV21, 1920, 1080, 480, 270}, Shape{kVIFormatNV12, 64, 64, 16, 16}}) {
        TestImage src(s.format, s.sw, s.sh), dst(s.format, s.dw, s.dh);
        src.fill(s.sw);
        ASSERT_EQ(moxResize(src.v(), dst.v(), 2, 0, s.dh, nullptr), 0);
        TestImage want(s.format, s.dw, s.dh);
        // The expected planes come from the scalar kernels called directly. Chroma has half the
        // rows, so 1080 source rows become 540 there, and 270 destination rows become 135.
        moxResizeDown4Gray_C(want.img.data[0], src.img.data[0], s.sw, s.sh, src.img.stride[0], want.img.stride[0]);
        moxResizeDown4UV_C(want.img.data[1], src.img.data[1], s.sw, s.sh / 2, src.img.stride[1], want.img.stride[1]);
        EXPECT_TRUE(dst == want) << shape(s.sw, s.sh, s.dw, s.dh);
    }
    // 56×56 to 14×14: generic luma and nearest chroma.
    TestImage src(kVIFormatNV21, 56, 56), dst(kVIFormatNV21, 14, 14);
    src.fill(5);
    ASSERT_EQ(moxResize(src.v(), dst.v(), 2, 0, 14, nullptr), 0);
    for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 14; ++x) {
            ASSERT_EQ(dst.at<uint8_t>(x, y), oracleBilinear<uint8_t>(src, 14, 14, x, y, 0, 1)) << x << "," << y;
        }
    }
    for (int r = 0; r < 7; ++r) {
        for (int j = 0; j < 7; ++j) {
            // The taps are taken on the chroma grid, 28 pairs into 7. Position 4j + 1.5 gives a
            // weight of 128, which counts as the upper tap, so output pair 0 comes from source
            // pair 2 in both directions.
            const Tap tx = tap(28, 7, j), ty = tap(28, 7, r);
            const int sx = tx.f < 128 ? tx.a : tx.b, syr = ty.f < 128 ? ty.a : ty.b;
            EXPECT_EQ(dst.at<uint16_t>(j, r, 1), src.at<uint16_t>(sx, syr, 1)) << r << "," << j;
        }
    }
}

// At 4:1 the row-range entry has its own kernel for NV frames, whose result differs from that of
// moxResize with mode 2. Code that switches from one entry to the other gets other pixel values.
TEST(ResizeFrames, V1ExactQuarter) {
    moxtest::MoxLogCapture log;
    // The row-range bilinear resize of NV frames at exactly 4:1 takes the middle 2×2, truncated.
    TestImage src(kVIFormatNV21, 1280, 960), dst(kVIFormatNV21, 320, 240);
    src.fill(4);
    ASSERT_EQ(zamuResizeBilinear(src.v(), dst.v(), nullptr), 0);
    // First, inner and last positions are enough to catch a wrong offset. Output (5, 117) must be
    // the sum of columns 21 and 22 in rows 469 and 470, shifted right by two without rounding.
    for (int y : {0, 117, 239}) {
        for (int x : {0, 5, 319}) {
            const int sum = src.at<uint8_t>(4 * x + 1, 4 * y + 1) + src.at<uint8_t>(4 * x + 2, 4 * y + 1) +
                            src.at<uint8_t>(4 * x + 1, 4 * y + 2) + src.at<uint8_t>(4 * x + 2, 4 * y + 2);
            EXPECT_EQ(dst.at<uint8_t>(x, y), sum >> 2) << x << "," << y;
        }
    }
    for (int x : {0, 7, 159}) {
        for (int k = 0; k < 2; ++k) {
            // Output chroma row 1 reads source rows 5 and 6. Pairs 4x + 1 and 4x + 2 start at
            // bytes 8x + 2 and 8x + 4, and k picks the channel, so the two samples averaged are
            // two bytes apart.
            const int sum = src.at<uint8_t>(8 * x + 2 + k, 5, 1) + src.at<uint8_t>(8 * x + 4 + k, 5, 1) +
                            src.at<uint8_t>(8 * x + 2 + k, 6, 1) + src.at<uint8_t>(8 * x + 4 + k, 6, 1);
            EXPECT_EQ(dst.at<uint8_t>(2 * x + k, 1, 1), sum >> 2);
        }
    }
    // Destination width below 16 and mixed NV formats take the bilinear front end instead.
    TestImage s2(kVIFormatNV21, 48, 32), d2(kVIFormatNV21, 12, 8), g2(kVIFormatNV21, 12, 8);
    s2.fill(6);
    ASSERT_EQ(zamuResizeBilinear(s2.v(), d2.v(), nullptr), 0);
    ASSERT_EQ(moxResize(s2.v(), g2.v(), 2, 0, 8, nullptr), 0);
    EXPECT_TRUE(d2 == g2);
    TestImage n12(kVIFormatNV12, 320, 240);
    // The refusal prints a message; it is captured and dropped to keep the test output quiet.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zamuResizeBilinear(src.v(), n12.v(), nullptr), 4);
    testing::internal::GetCapturedStdout();
    // Direct calls: sizes and formats checked, row range logged.
    TestImage g16(kVIFormatGray, 16, 8), g32(kVIFormatGray, 3, 2), g8(kVIFormatGray, 8, 8), g22(kVIFormatGray, 2, 2);
    g8.fill(8);
    // 16×8 into 3×2 is not a 4:1 ratio, so the direct call refuses it.
    EXPECT_EQ(moxResizeBilinearV1Gray(g16.v(), g32.v(), 0, 2), 3);
    log.clear();
    // The sizes are right here, 8×8 into 2×2, but the end row 3 is past the height of 2. The log
    // was cleared just before, so the count of one belongs to this call.
    EXPECT_EQ(moxResizeBilinearV1Gray(g8.v(), g22.v(), 0, 3), 3);
    EXPECT_EQ(log.count("src/imgproc/mox_resize_bilinear_V1"), 1) << log.all();
    // The sizes and the range are those that the luma function accepts next; Gray images have no
    // chroma plane, so the format is what fails.
    EXPECT_EQ(moxResizeBilinearV1UV(g8.v(), g22.v(), 0, 2), 3);
    ASSERT_EQ(moxResizeBilinearV1Gray(g8.v(), g22.v(), 0, 2), 0);
    EXPECT_EQ(g22.at<uint8_t>(0, 0), (g8.at<uint8_t>(1, 1) + g8.at<uint8_t>(2, 1) + g8.at<uint8_t>(1, 2) +
                                      g8.at<uint8_t>(2, 2)) >> 2);
}

// Follows the separate base-row path through its size checks, copy, 2:1 mean, truncating table
// path, format pairs and NV21 frames. Its rounding differs from the general bilinear path, so the
// two are not interchangeable.
TEST(ResizeFrames, BaseRowsOfTheGuidedFilter) {
    TestImage src(kVIFormatGray, 100, 100), half(kVIFormatGray, 50, 50), odd(kVIFormatGray, 51, 51);
    src.fill(100);
    TestImage narrow(kVIFormatGray, 16, 16);
    EXPECT_EQ(moxResizeBilinearBaseRows(src.v(), narrow.v(), 2, 0, 16), 3);
    // Equal sizes copy and never look at the mode.
    TestImage same(kVIFormatGray, 100, 100);
    EXPECT_EQ(moxResizeBilinearBaseRows(src.v(), same.v(), 9, 0, 100), 0);
    EXPECT_TRUE(same == src);
    ASSERT_EQ(moxResizeBilinearBaseRows(src.v(), half.v(), 2, 0, 50), 0);
    // The steps of 7 and 3 sample the image at both odd and even positions without visiting each
    // pixel. Here the 2×2 mean is rounded, unlike in the table-driven case below.
    for (int y = 0; y < 50; y += 7) {
        for (int x = 0; x < 50; x += 3) {
            const int s = src.at<uint8_t>(2 * x, 2 * y) + src.at<uint8_t>(2 * x + 1, 2 * y) +
                          src.at<uint8_t>(2 * x, 2 * y + 1) + src.at<uint8_t>(2 * x + 1, 2 * y + 1);
            EXPECT_EQ(half.at<uint8_t>(x, y), (s + 2) >> 2);
        }
    }
    // 51×51 is table-driven with a truncating vertical step.
    ASSERT_EQ(moxResizeBilinearBaseRows(src.v(), odd.v(), 2, 0, 51), 0);
    for (int y = 0; y < 51; y += 5) {
        for (int x = 0; x < 51; x += 4) {
            const Tap tx = tap(100, 51, x), ty = tap(100, 51, y);
            auto cell = [&](int r) { return (256 - tx.f) * src.at<uint8_t>(tx.a, r) + tx.f * src.at<uint8_t>(tx.b, r); };
            // The formula is that of the oracle without the 32768: a mean of 100.5 stays 100 here
            // and becomes 101 in the general path. The largest sum, 255 × 65536, fits in an int.
            EXPECT_EQ(odd.at<uint8_t>(x, y), (cell(ty.a) * (256 - ty.f) + cell(ty.b) * ty.f) >> 16) << x << "," << y;
        }
    }
    // One-row ranges are refused; three rows are produced.
    EXPECT_EQ(moxResizeBilinearGrayBase(nullptr, src.v(), odd.v(), 4, 5), 3);
    // The copy of odd gives the layout and is then zeroed, so a row equals odd just where the call
    // has written it.
    TestImage three = odd;
    three.fillValue(0);
    ASSERT_EQ(moxResizeBilinearGrayBase(nullptr, src.v(), three.v(), 4, 7), 0);
    for (int r = 0; r < 51; ++r) {
        const bool same = std::memcmp(three.row<uint8_t>(r), odd.row<uint8_t>(r), 51) == 0;
        EXPECT_EQ(same, r >= 4 && r < 7) << r;
    }
    // Format pairs: Gray into GrayU16 does nothing and reports 0; a GrayU16 pair gives 4;
    // a mode-3 Gray to NV21 request is announced and refused.
    TestImage u16(kVIFormatGrayU16, 50, 50), u16b(kVIFormatGrayU16, 100, 100);
    u16.fillValue(1);
    const TestImage u16Before = u16;
    EXPECT_EQ(moxResizeBilinearBaseRows(src.v(), u16.v(), 2, 0, 50), 0);
    EXPECT_TRUE(u16 == u16Before);
    EXPECT_EQ(moxResizeBilinearBaseRows(u16b.v(), u16.v(), 2, 0, 50), 4);
    TestImage nv(kVIFormatNV21, 50, 50);
    testing::internal::CaptureStdout();
    EXPECT_EQ(moxResizeBilinearBaseRows(src.v(), nv.v(), 3, 0, 50), 4);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("unsupported mode"), std::string::npos);
    // NV21 through the base path: bilinear luma as the Gray base path, nearest chroma by even columns.
    TestImage fs(kVIFormatNV21, 60, 40), fd(kVIFormatNV21, 38, 26);
    fs.fill(7);
    ASSERT_EQ(moxResizeBilinearBaseRows(fs.v(), fd.v(), 2, 0, 26), 0);
    TestImage gy(kVIFormatGray, 38, 26);
    // Relabelling a copy of the descriptor as Gray lets the Gray function read the luma plane of
    // the same frame, which gives a reference for the luma half without a second source image.
    VImage fy = fs.img;
    fy.format = kVIFormatGray;
    ASSERT_EQ(moxResizeBilinearGrayBase(nullptr, &fy, gy.v(), 0, 26), 0);
    EXPECT_EQ(fd.planes[0], gy.planes[0]);
    for (int r = 0; r < 13; ++r) {
        // Chroma positions are derived from the luma grid: the lower tap of luma row 2r, halved.
        // For r = 1 the position is about 3.35, so the tap is 3 and chroma row 1 is read. The
        // weight plays no part, unlike in the nearest chroma of the other NV path.
        const int y0 = tap(40, 26, 2 * r).a;
        for (int j = 0; j < 19; ++j) {
            // Clearing the low bit moves to the first column of a chroma pair. For j = 1 the lower
            // tap is 3, e is 2 and pair 1 is copied.
            const int e = tap(60, 38, 2 * j).a & ~1;
            EXPECT_EQ(fd.at<uint16_t>(j, r, 1), fs.at<uint16_t>(e / 2, y0 / 2, 1)) << r << "," << j;
        }
    }
}

// Covers the row copy for frames of equal size. It takes the destination first, the reverse of the
// resize calls, and an NV12 pair gets 4 where the NV21 pair is copied.
TEST(ResizeFrames, CopySameSizeRows) {
    TestImage a(kVIFormatNV12, 8, 8), b(kVIFormatNV12, 8, 8);
    EXPECT_EQ(moxCopySameSizeRows(b.v(), a.v(), 0, 8), 4);
    TestImage s(kVIFormatNV21, 8, 8), d(kVIFormatNV21, 8, 8);
    s.fill(1);
    d.fillValue(0);
    // An odd start is rounded up here: rows 1 to 4 copy luma rows 2 and 3 and chroma row 1, and
    // luma row 1 is left alone. The NV resize paths round an odd start down instead.
    ASSERT_EQ(moxCopySameSizeRows(d.v(), s.v(), 1, 4), 0);
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(std::memcmp(d.row<uint8_t>(r), s.row<uint8_t>(r), 8) == 0, r == 2 || r == 3) << "luma " << r;
    }
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(std::memcmp(d.row<uint8_t>(r, 1), s.row<uint8_t>(r, 1), 8) == 0, r == 1) << "chroma " << r;
    }
}

// ---------------------------------------------------------------------------------------------
// Allocation failures: a memory manager with a byte limit fails the allocations past it.

TEST(ResizeMemory, ExhaustedMemoryContextReportsFiveAndWritesNothing) {
    moxLegacyMemMgr* mgr = moxLegacyMemMgr::get();
    // The limit is enforced by this manager; without it no allocation could be made to fail and
    // the rest of the test would have nothing to measure.
    ASSERT_NE(mgr, nullptr) << "the legacy memory manager stand-in must load in this test";
    struct Case {
        const char* what;
        uint32_t format;
        int sw, sh, dw, dh;
        int untouched;  // on failure: 0 nothing written, 1 the chroma plane unwritten, 2 either part may run
        int (*fn)(void*, const VImage*, VImage*, int32_t, int32_t);
    };
    // The entry points differ in name and parameters, so small wrappers bring them to the
    // signature of fn, with the memory context first. This one fixes the channel count at 1.
    auto generic = [](void* m, const VImage* s, VImage* d, int32_t a, int32_t b) {
        return moxResizeBilinearGenericU8(m, s, d, a, b, 1);
    };
    auto nearest = [](void* m, const VImage* s, VImage* d, int32_t a, int32_t b) {
        return moxResizeNearestByFormat(m, s, d, a, b);
    };
    auto nv = [](void* m, const VImage* s, VImage* d, int32_t a, int32_t b) { return moxResizeNVBilinear(m, s, d, a, b); };
    auto base = [](void* m, const VImage* s, VImage* d, int32_t a, int32_t b) {
        return moxResizeBilinearGrayBase(m, s, d, a, b);
    };
    auto corner = [](void* m, const VImage* s, VImage* d, int32_t a, int32_t b) {
        return moxResizeGrayCornerAligned(m, s, d, a, b);
    };
    const Case cases[] = {
        {"generic", kVIFormatGray, 45, 33, 30, 20, 0, generic},
        {"nearest", kVIFormatGrayU16, 45, 33, 30, 20, 0, nearest},
        // Both parts of the table-driven NV path run whatever the first returned.
        {"nv general", kVIFormatNV21, 46, 34, 30, 20, 2, nv},
        // The luma plane is finished before the chroma upscale takes its scratch.
        {"nv 2x chroma", kVIFormatNV21, 32, 16, 64, 32, 1, nv},
        {"gray base", kVIFormatGray, 45, 33, 30, 20, 0, base},
        {"corner", kVIFormatGray, 45, 33, 30, 20, 0, corner},
    };
    for (const Case& c : cases) {
        TestImage src(c.format, c.sw, c.sh);
        src.fill(3);
        TestImage want(c.format, c.dw, c.dh);
        // The reference is made with a null context, so it does not depend on the limit, and it
        // shows first that the arguments themselves are acceptable.
        ASSERT_EQ(c.fn(nullptr, src.v(), want.v(), 0, c.dh), 0) << c.what;
        bool succeeded = false;
        // The limit rises by 1 byte up to 64, where small requests fail one after another, and
        // then by 37: 64, 101, 138 and so on. The loop ends at the first success, since higher
        // limits would repeat it.
        for (int limit = 1; limit < 4096 && !succeeded; limit += (limit < 64 ? 1 : 37)) {
            // A new context for each limit keeps the bookkeeping of one attempt out of the next.
            void* ctx = mgr->memMgrCreate(limit, "resize");
            ASSERT_NE(ctx, nullptr);
            TestImage dst(c.format, c.dw, c.dh);
            dst.fillValue(0xE1);
            const TestImage before = dst;
            moxtest::MoxLogCapture log;
            testing::internal::CaptureStdout();  // the failed allocations are logged and printed
            const int ret = c.fn(ctx, src.v(), dst.v(), 0, c.dh);
            testing::internal::GetCapturedStdout();
            // Checked for success and failure alike, and before the context is destroyed, because
            // destroying it would hide a block that an early return had not given back.
            EXPECT_EQ(mgr->memGetUsedSize(ctx), 0) << c.what << " limit " << limit << ": memory left behind";
            if (ret == 0) {
                // Success under a limit must also give the right pixels, which rules out a path
                // that quietly carries on with less scratch memory and another result.
                EXPECT_TRUE(dst == want) << c.what << " limit " << limit;
                succeeded = true;
            } else {
                ASSERT_EQ(ret, 5) << c.what << " limit " << limit;
                // With the value 2 neither branch applies, so the content is not checked and just
                // the code and the memory balance count. With 1 the luma plane may already be
                // complete and only chroma is compared.
                if (c.untouched == 1) {
                    EXPECT_EQ(dst.planes[1], before.planes[1]) << c.what << " limit " << limit;
                } else if (c.untouched == 0) {
                    EXPECT_TRUE(dst == before) << c.what << " limit " << limit;
                }
            }
            EXPECT_EQ(mgr->memMgrDestroy(ctx), 0);
        }
        // Without this a path that returned 5 at each limit below 4096 would pass, since the
        // checks above accept repeated failures.
        EXPECT_TRUE(succeeded) << c.what << " never succeeded";
    }
}

}  // namespace
