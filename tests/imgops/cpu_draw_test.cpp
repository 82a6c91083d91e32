// Mask drawing primitives: point boxes, polygon fill, dilation, hole digging, crop-rotate-resize
// and the box blur.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cpu_test_util.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_seams.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;

namespace {

// Exercises the mask primitives on small images, where results can be written as text pictures,
// small number tables or pixel loops. This helper turns a mask into such a picture, with '#' for a
// non-zero pixel and a newline after each row. The tests build on each other: polygon fill and
// dilation are checked on their own first, and their output then serves as the reference for hole
// digging, which combines them with a clip rectangle and an exclusion mask. Crop-rotate-resize and
// box blur are compared with direct library calls on hand-built input. An armed allocation failure
// has to be used up or cleared before a later call that is expected to succeed.
std::string maskText(const VImage& img) {
    std::string s;
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) s += at(img, x, y) ? '#' : '.';
        s += '\n';
    }
    return s;
}

TEST(CpuPointsBox, MarginAlignmentAndStartValues) {
    // Coordinates are truncated, widened by the margin, then each side is grown to a multiple of
    // the alignment, with the larger half of the growth going to the low end. In the third case x
    // runs from 10 to 31, with margin from 8 to 33; width 25 grows by 7 to 32, 4 to the left and 3
    // to the right, giving 4 to 36.
    struct Case {
        std::vector<float> pts;
        int32_t margin, align;
        int32_t want[4];
    } cases[] = {
        {{10.7f, 20.2f, 30.9f, 40.5f}, 0, 0, {10, 20, 30, 40}},
        {{10.7f, 20.2f, 30.9f, 40.5f}, 2, 8, {8, 18, 32, 42}},
        {{10.2f, 20.7f, 31.5f, 45.9f}, 2, 8, {4, 16, 36, 48}},
        // The maximum starts at max(first point, 0); truncation goes toward zero.
        {{-5.9f, -3.5f, -2.2f, -1.9f}, 0, 0, {-5, -3, 0, 0}},
        {{7.9f, 3.1f}, 0, 0, {7, 3, 7, 3}},
        {{7.9f, 3.1f}, 1, 4, {5, 1, 9, 5}},
    };
    for (const Case& c : cases) {
        int32_t box[4];
        getPointsBox(static_cast<int32_t>(c.pts.size() / 2), c.pts.data(), c.margin, c.align, box);
        EXPECT_EQ(std::vector<int32_t>(box, box + 4), std::vector<int32_t>(c.want, c.want + 4))
            << "points " << c.pts[0] << "," << c.pts[1] << " margin " << c.margin << " align " << c.align;
    }
}

// A row belongs to an edge when it lies below the edge's upper end and not below its lower end.
// The rectangle from y = 2 to 5 therefore fills rows 3, 4 and 5, while its columns 2 to 6 are both
// included. The diamond shows the same rule: nothing at its top vertex, one pixel at its bottom
// one.
TEST(CpuFillPolygon, HalfOpenRowsInclusiveSpansAndVertices) {
    struct Case {
        const char* name;
        std::vector<float> pts;
        int32_t ox, oy;
        const char* want;
    } cases[] = {
        {"rectangle", {2, 2, 6, 2, 6, 5, 2, 5}, 0, 0,
         "..........\n..........\n..........\n..#####...\n..#####...\n..#####...\n..........\n"},
        {"offset", {12, 22, 16, 22, 16, 25, 12, 25}, 10, 20,
         "..........\n..........\n..........\n..#####...\n..#####...\n..#####...\n..........\n"},
        // The top vertex counts no crossing, the bottom one two; the side vertices one each.
        {"diamond", {5, 0, 8, 3, 5, 6, 2, 3}, 0, 0,
         "..........\n....###...\n...#####..\n..#######.\n...#####..\n....###...\n.....#....\n"},
        {"clipped", {-4, 1, 20, 1, 20, 3, -4, 3}, 0, 0,
         "..........\n..........\n##########\n##########\n..........\n..........\n..........\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x77 fill proves that the call also clears the pixels outside the polygon: one left
        // alone would show as '#' and would fail the 0 or 255 check.
        auto img = makeTestImage(10, 7, kVIFormatGray, 3, 0x77);
        // The offset is subtracted from the points, so with 10 and 20 the vertex (12, 22) is drawn
        // at (2, 2).
        fillPolygon(img->img, static_cast<int32_t>(c.pts.size() / 2), c.pts.data(), c.ox, c.oy);
        EXPECT_EQ(maskText(img->img), c.want);
        for (uint32_t y = 0; y < 7; ++y) {
            for (uint32_t x = 0; x < 10; ++x) ASSERT_TRUE(at(img->img, x, y) == 0 || at(img->img, x, y) == 255);
        }
    }
}

TEST(CpuDilate, EllipticElementTakesTheMaximum) {
    // The pictures follow from x^2 / rx^2 + y^2 / ry^2 <= 1. For radii 2 and 1 the middle row
    // reaches two pixels each way, but (1, 1) gives 0.25 + 1 and stays out, so the rows above and
    // below hold one pixel.
    struct Case {
        int32_t rx, ry;
        const char* want;
    } cases[] = {
        {1, 1, ".......\n.......\n...#...\n..###..\n...#...\n.......\n"},
        {2, 1, ".......\n.......\n...#...\n.#####.\n...#...\n.......\n"},
        {1, 2, ".......\n...#...\n...#...\n..###..\n...#...\n...#...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rx) + "x" + std::to_string(c.ry));
        auto src = makeTestImage(7, 6, kVIFormatGray, 1);
        auto dst = makeTestImage(7, 6, kVIFormatGray, 1, 0x55);
        at(src->img, 3, 3) = 255;
        ASSERT_EQ(dilate(dst->img, src->img, c.rx, c.ry), 0);
        EXPECT_EQ(maskText(dst->img), c.want);
    }
    // Grey levels: the larger neighbour wins; corners of the image clip the window.
    auto src = makeTestImage(4, 3, kVIFormatGray);
    auto dst = makeTestImage(4, 3, kVIFormatGray);
    at(src->img, 0, 0) = 90;
    at(src->img, 1, 0) = 40;
    at(src->img, 3, 2) = 200;
    ASSERT_EQ(dilate(dst->img, src->img, 1, 1), 0);
    // Radii 1 and 1 form a cross, so the 90 in the corner reaches its right and lower neighbours
    // but not (1, 1), where the 40 above wins.
    const uint8_t want[3][4] = {{90, 90, 40, 0}, {90, 40, 0, 200}, {0, 0, 200, 200}};
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(dst->img, x, y), want[y][x]) << x << "," << y;
    }
    {
        zbtest::LogCapture log;
        // The failure is not cleared by hand. The call with the largest permitted radius has to
        // succeed afterwards, so this one must use it up.
        imgOpsFailAllocAfter(1);
        EXPECT_EQ(dilate(dst->img, src->img, 1, 1), 5);
        EXPECT_TRUE(log.contains("malloc failed!")) << log.all();
    }
    EXPECT_EQ(dilate(dst->img, makeTestImage(5, 3, kVIFormatGray)->img, 1, 1), 3);
    // Radii beyond the bound are refused before the element is allocated.
    EXPECT_EQ(dilate(dst->img, src->img, kMaxDilateRadius, 1), 0);
    EXPECT_EQ(dilate(dst->img, src->img, kMaxDilateRadius + 1, 1), 3);
    // A huge radius has to be caught by comparing it directly, because 2 * r + 1 would overflow
    // for this value.
    EXPECT_EQ(dilate(dst->img, src->img, 1, std::numeric_limits<int32_t>::max()), 3);
}

TEST(CpuHoleDigging, ExactPolygonDilationClipAndExclusion) {
    const std::vector<float> tri = {10.5f, 4.0f, 30.2f, 12.7f, 14.0f, 25.9f};
    const float full[4] = {0, 0, 40, 32};
    // Radii 0: the polygon itself, drawn with the value.
    auto want = makeTestImage(40, 32, kVIFormatGray);
    fillPolygon(want->img, 3, tri.data(), 0, 0);
    auto got = makeTestImage(40, 32, kVIFormatGray, 4, 0);
    ASSERT_EQ(holeDigging(got->img, full, 3, tri.data(), 255, 0, 0), 0);
    EXPECT_EQ(firstDiff(got->img, want->img), "");

    // Radii 2 x 1: the dilated polygon.
    auto grown = makeTestImage(40, 32, kVIFormatGray);
    ASSERT_EQ(dilate(grown->img, want->img, 2, 1), 0);
    auto dil = makeTestImage(40, 32, kVIFormatGray, 4, 0);
    // The drawn value is independent of the 255 used inside the polygon mask: each non-zero pixel
    // of the dilated reference must appear as 77.
    ASSERT_EQ(holeDigging(dil->img, full, 3, tri.data(), 77, 2, 1), 0);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            ASSERT_EQ(at(dil->img, x, y), at(grown->img, x, y) ? 77 : 0) << x << "," << y;
        }
    }

    // A clip rectangle that misses the polygon's box writes nothing; a partial one clips.
    auto none = makeTestImage(40, 32, kVIFormatGray, 0, 9);
    // The triangle ends at y = 25.9, and a radius of 1 does not bring it to row 28, so the fill of
    // 9 has to survive everywhere.
    const float miss[4] = {0, 28, 40, 32};
    EXPECT_EQ(holeDigging(none->img, miss, 3, tri.data(), 255, 1, 1), 0);
    for (uint8_t b : none->bytes) ASSERT_EQ(b, 9);
    auto part = makeTestImage(40, 32, kVIFormatGray, 0, 0);
    // The rectangle is left, top, right, bottom. The right edge 20.7 is truncated and exclusive,
    // so column 19 is the last one drawn.
    const float left[4] = {0, 0, 20.7f, 32};
    ASSERT_EQ(holeDigging(part->img, left, 3, tri.data(), 255, 0, 0), 0);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            ASSERT_EQ(at(part->img, x, y), x < 20 ? at(want->img, x, y) : 0) << x << "," << y;
        }
    }
    // A clip rectangle beyond the destination never writes outside it.
    auto small = makeTestImage(16, 10, kVIFormatGray);
    const float huge[4] = {-100, -100, 1000, 1000};
    EXPECT_EQ(holeDigging(small->img, huge, 3, tri.data(), 255, 3, 3), 0);

    // Exclusion: pixels whose exclusion value is not 0 keep their value.
    auto excl = makeTestImage(40, 32, kVIFormatGray);
    for (uint32_t y = 0; y < 32; ++y) {
        // Each third diagonal is open and the rest hold 1 to 40, never 0, so the test covers many
        // non-zero values and not just 255. At (3, 0) drawing is allowed; (4, 0) holds 5 and
        // blocks it.
        for (uint32_t x = 0; x < 40; ++x) at(excl->img, x, y) = (x + y) % 3 == 0 ? 0 : static_cast<uint8_t>(1 + x);
    }
    // With a start value of 50, a blocked pixel that was cleared can be told from one that was
    // kept.
    auto ex = makeTestImage(40, 32, kVIFormatGray, 0, 50);
    ASSERT_EQ(holeDigging(ex->img, full, 3, tri.data(), 200, 0, 0, excl->img), 0);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            const bool drawn = at(want->img, x, y) && at(excl->img, x, y) == 0;
            ASSERT_EQ(at(ex->img, x, y), drawn ? 200 : 50) << x << "," << y;
        }
    }
}

// Points far outside the destination make a huge box; only the clipped part is drawn and dilated,
// with the same pixels as the polygon dilated over the clip grown by the radii.
TEST(CpuHoleDigging, FarPointsCostOnlyTheClip) {
    struct Case {
        const char* name;
        // A coordinate of 1e12 does not fit in int32_t, and converting it directly would be
        // undefined, so the box has to be limited first.
        std::vector<float> pts;
        int32_t rx, ry;
    } cases[] = {
        {"vertex 1e6 away", {3.5f, 2.0f, 1e6f, 16.0f, 6.0f, 29.5f}, 2, 1},
        {"vertex 3e4 away", {-30000.0f, -30000.0f, 35.0f, 8.0f, 12.0f, 30.0f}, 3, 3},
        {"points beyond int", {-1e12f, 10.0f, 1e12f, 10.0f, 1e12f, 20.0f, -1e12f, 20.0f}, 1, 2},
        {"no dilation", {3.5f, 2.0f, 1e6f, 16.0f, 6.0f, 29.5f}, 0, 0},
    };
    const float full[4] = {0, 0, 40, 32};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.pts.size() / 2);
        // Dilation needs both radii to be at least 1; otherwise neither counts and the plain
        // polygon is expected.
        const int32_t gx = c.rx >= 1 && c.ry >= 1 ? c.rx : 0, gy = c.rx >= 1 && c.ry >= 1 ? c.ry : 0;
        // The reference canvas is larger than the clip by the radii on each side, because polygon
        // pixels just outside the clip can grow into it. Radii 3 and 3 give 46x38, and the
        // negative offset puts clip pixel (x, y) at (x + gx, y + gy).
        auto poly = makeTestImage(40 + 2 * gx, 32 + 2 * gy, kVIFormatGray);
        fillPolygon(poly->img, n, c.pts.data(), -gx, -gy);
        auto grown = makeTestImage(40 + 2 * gx, 32 + 2 * gy, kVIFormatGray);
        if (gx > 0) {
            ASSERT_EQ(dilate(grown->img, poly->img, c.rx, c.ry), 0);
        } else {
            grown = std::move(poly);
        }
        auto img = makeTestImage(40, 32, kVIFormatGray, 4, 0);
        ASSERT_EQ(holeDigging(img->img, full, n, c.pts.data(), 99, c.rx, c.ry), 0);
        int64_t drawn = 0;
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 40; ++x) {
                ASSERT_EQ(at(img->img, x, y), at(grown->img, x + gx, y + gy) ? 99 : 0) << x << "," << y;
                drawn += at(img->img, x, y) != 0;
            }
        }
        // Guards against an empty match: two blank images would pass the loop above.
        EXPECT_GT(drawn, 100);
    }
}

TEST(CpuHoleDigging, AllocationFailures) {
    const std::vector<float> tri = {10.5f, 4.0f, 30.2f, 12.7f, 14.0f, 25.9f};
    const float full[4] = {0, 0, 40, 32};
    // The first two allocations are images, and without either one nothing can be drawn, so the
    // call fails with 5. The third is handled differently below.
    for (long n : {1L, 2L}) {
        SCOPED_TRACE(n);
        zbtest::LogCapture log;
        auto img = makeTestImage(40, 32, kVIFormatGray, 0, 0);
        imgOpsFailAllocAfter(n);
        EXPECT_EQ(holeDigging(img->img, full, 3, tri.data(), 255, 2, 2), 5);
        EXPECT_TRUE(log.contains("createImage failed!")) << log.all();
        imgOpsFailAllocAfter(0);
    }
    // The structuring element fails: the undilated polygon is drawn and the call succeeds.
    zbtest::LogCapture log;
    auto want = makeTestImage(40, 32, kVIFormatGray);
    fillPolygon(want->img, 3, tri.data(), 0, 0);
    auto img = makeTestImage(40, 32, kVIFormatGray, 0, 0);
    imgOpsFailAllocAfter(3);
    EXPECT_EQ(holeDigging(img->img, full, 3, tri.data(), 255, 2, 2), 0);
    imgOpsFailAllocAfter(0);
    // The 5 returned by dilate only appears in the log; holeDigging itself still reports 0.
    EXPECT_TRUE(log.contains("dilate failed! ret 5")) << log.all();
    EXPECT_EQ(firstDiff(img->img, want->img), "");
}

TEST(CpuCropRotateAndResize, TurnsTheCropAndClipsTheBox) {
    auto src = randomImage(64, 48, kVIFormatGray, 7, 3);
    const int32_t box[4] = {10, 5, 50, 25};  // 40 x 20
    // A view into src, not a copy: it keeps the stride of src and moves the start to row 5, column
    // 10, which is 10 bytes in because Gray has one byte per pixel.
    VImage crop = src->img;
    crop.width = 40;
    crop.height = 20;
    crop.data[0] = rowOf(src->img, 5) + 10;
    for (int32_t angle : {0, 90, 180, 270}) {
        SCOPED_TRACE(angle);
        // A quarter turn exchanges the sides, so 40x20 becomes 20x40. The output has exactly the
        // size of the turned crop, so resizing must not alter a pixel.
        const bool swap = angle == 90 || angle == 270;
        auto want = makeTestImage(swap ? 20 : 40, swap ? 40 : 20, kVIFormatGray);
        if (angle == 0) {
            for (uint32_t y = 0; y < 20; ++y) std::memcpy(rowOf(want->img, y), rowOf(crop, y), 40);
        } else {
            ASSERT_EQ(zamuRotateYRestrictAngle(&crop, &want->img, angle), 0);
        }
        auto got = makeTestImage(swap ? 20 : 40, swap ? 40 : 20, kVIFormatGray, 2);
        ASSERT_EQ(cropRotateAndResize(got->img, src->img, box, angle), 0);
        EXPECT_EQ(firstDiff(got->img, want->img), "");
    }
    // A box beyond the source is clipped to it.
    const int32_t over[4] = {40, 30, 90, 70};
    const int32_t clipped[4] = {40, 30, 64, 48};
    auto a = makeTestImage(24, 18, kVIFormatGray);
    auto b = makeTestImage(24, 18, kVIFormatGray);
    ASSERT_EQ(cropRotateAndResize(a->img, src->img, over, 0), 0);
    ASSERT_EQ(cropRotateAndResize(b->img, src->img, clipped, 0), 0);
    EXPECT_EQ(firstDiff(a->img, b->img), "");
    // Empty or outside boxes and other angles are refused.
    const int32_t empty[4] = {10, 10, 10, 30};
    const int32_t outside[4] = {70, 0, 90, 20};
    EXPECT_EQ(cropRotateAndResize(a->img, src->img, empty, 0), 3);
    EXPECT_EQ(cropRotateAndResize(a->img, src->img, outside, 90), 3);
    EXPECT_EQ(cropRotateAndResize(a->img, src->img, box, 45), 3);
    zbtest::LogCapture log;
    imgOpsFailAllocAfter(1);
    EXPECT_EQ(cropRotateAndResize(a->img, src->img, box, 90), 5);
    EXPECT_TRUE(log.contains("createImage failed!")) << log.all();
}

TEST(CpuBoxBlur, GrayDirectRgbPerChannelAndRefusals) {
    auto gray = randomImage(37, 29, kVIFormatGray, 3, 2);
    auto gOut = makeTestImage(37, 29, kVIFormatGray, 1);
    auto gWant = makeTestImage(37, 29, kVIFormatGray, 1);
    ASSERT_EQ(boxBlur(gray->img, gOut->img, 3), 0);
    ASSERT_EQ(zamuBoxBlurGrayRowsV2(&gray->img, &gWant->img, 3, 0, 29, 0), 0);
    EXPECT_EQ(firstDiff(gOut->img, gWant->img), "");

    auto rgb = randomImage(37, 29, kVIFormatR8G8B8, 4, 5);
    auto rgbOut = makeTestImage(37, 29, kVIFormatR8G8B8, 3);
    ASSERT_EQ(boxBlur(rgb->img, rgbOut->img, 2), 0);
    // Each channel is copied into a Gray plane and blurred alone. The interleaved result must
    // match byte for byte, so no channel may leak into its neighbours, although their bytes are
    // adjacent.
    for (int c = 0; c < 3; ++c) {
        auto plane = makeTestImage(37, 29, kVIFormatGray);
        auto blurred = makeTestImage(37, 29, kVIFormatGray);
        for (uint32_t y = 0; y < 29; ++y) {
            for (uint32_t x = 0; x < 37; ++x) at(plane->img, x, y) = rowOf(rgb->img, y)[3 * x + c];
        }
        ASSERT_EQ(zamuBoxBlurGrayRowsV2(&plane->img, &blurred->img, 2, 0, 29, 0), 0);
        for (uint32_t y = 0; y < 29; ++y) {
            for (uint32_t x = 0; x < 37; ++x) {
                ASSERT_EQ(rowOf(rgbOut->img, y)[3 * x + c], at(blurred->img, x, y)) << c << ":" << x << "," << y;
            }
        }
    }
    auto bgr = makeTestImage(37, 29, kVIFormatB8G8R8);
    auto rgbSmall = makeTestImage(30, 29, kVIFormatR8G8B8);
    {
        zbtest::LogCapture log;
        // Source and destination share a format here, so the call gets past the mismatch check and
        // returns 4 for an unsupported format; the Gray to R8G8B8 call below is stopped by the
        // mismatch with 3.
        EXPECT_EQ(boxBlur(bgr->img, bgr->img, 2), 4);
        EXPECT_TRUE(log.contains("unsupport image format 1")) << log.all();
        EXPECT_EQ(boxBlur(gray->img, rgbOut->img, 2), 3);
        EXPECT_TRUE(log.contains("unsupport format 9  2")) << log.all();
        EXPECT_EQ(boxBlur(rgb->img, rgbSmall->img, 2), 3);
    }
    // Each count from 1 to 6 must end in code 5 and the same message, whichever temporary image
    // could not be created.
    for (long n = 1; n <= 6; ++n) {
        zbtest::LogCapture log;
        imgOpsFailAllocAfter(n);
        EXPECT_EQ(boxBlur(rgb->img, rgbOut->img, 2), 5) << n;
        imgOpsFailAllocAfter(0);
        EXPECT_TRUE(log.contains("Failed to create temp images for deinterleaving and re-interleaving")) << n;
    }
}

}  // namespace
