// Quarter-turn rotations: the direct index mapping everywhere, OpenCV and libyuv in host builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_rotate.h"

#ifdef MOX_TEST_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif  // MOX_TEST_HAVE_OPENCV
#ifdef MOX_TEST_HAVE_LIBYUV
#include <libyuv/rotate.h>
#endif  // MOX_TEST_HAVE_LIBYUV

namespace {

using moxtest::Image;

// Destination size and source position of destination (y, x) for a turn of angle degrees.
bool isQuarter(int angle) { return angle == 90 || angle == -90 || angle == 270 || angle == -270; }

// Works backwards from the destination, so each destination unit has exactly one source. With w =
// 4 and h = 2, destination (0, 0) reads row 1, column 0 for 90 degrees, row 0, column 3 for -90
// and row 1, column 3 for 180. Angles outside the two quarter-turn branches are treated as a half
// turn.
void sourceOf(int angle, int32_t w, int32_t h, int32_t y, int32_t x, int32_t* sr, int32_t* sc) {
    if (angle == 90 || angle == -270) {
        *sr = h - 1 - x;
        *sc = y;
    } else if (angle == -90 || angle == 270) {
        *sr = x;
        *sc = w - 1 - y;
    } else {
        *sr = h - 1 - y;
        *sc = w - 1 - x;
    }
}

// The rotation of src by the direct mapping, with units of unit bytes.
::testing::AssertionResult matchesMapping(const Image& src, const Image& dst, int angle, int unit, int32_t rowStart,
                                          int32_t rowEnd) {
    // These are the source's sizes, as sourceOf expects; the destination supplies only the width
    // of the loop. Rows outside [rowStart, rowEnd) are not looked at.
    const int32_t w = static_cast<int32_t>(src.get()->width);
    const int32_t h = static_cast<int32_t>(src.get()->height);
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        for (int32_t x = 0; x < static_cast<int32_t>(dst.get()->width); ++x) {
            int32_t sr;
            int32_t sc;
            sourceOf(angle, w, h, y, x, &sr, &sc);
            // Comparing byte b with byte b checks that a unit moves whole: for unit 2, a chroma
            // pair whose bytes were swapped fails even when it lands in the right place.
            for (int b = 0; b < unit; ++b) {
                if (dst.row(0, y)[x * unit + b] != src.row(0, sr)[sc * unit + b]) {
                    return ::testing::AssertionFailure() << "angle " << angle << " at (" << x << "," << y << ")";
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The source rows are 1 2 3 4 and 5 6 7 8, small enough to check the turn direction by hand,
// independently of sourceOf.
TEST(Rotation, SmallExample) {
    Image src(kVIFormatGray, 4, 2);
    for (int i = 0; i < 8; ++i) {
        src.at<uint8_t>(i % 4, i / 4) = static_cast<uint8_t>(i + 1);
    }
    struct Case {
        int angle;
        int32_t w, h;
        std::vector<uint8_t> want;
    };
    // Each want list is the destination read row by row. For 90 degrees the first row is the
    // source's left column from bottom to top, 5 then 1, which makes the turn clockwise. Angles
    // 360 degrees apart share one result.
    const Case cases[] = {
        {90, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},     {-270, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},
        {-90, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},    {270, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},
        {180, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}},    {-180, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        // A failed ASSERT_EQ in here returns from the lambda only, so the remaining cases still
        // run.
        moxtest::forBothPaths([&](bool neon) {
            Image dst(kVIFormatGray, c.w, c.h);
            ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), dst.get(), c.angle), 0) << c.angle;
            std::vector<uint8_t> got;
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    got.push_back(dst.at<uint8_t>(x, y));
                }
            }
            EXPECT_EQ(got, c.want) << "angle " << c.angle << " neon " << neon;
        });
    }
}

// w and h are the source's size; the tests derive the destination's from the angle.
struct Shape {
    int32_t w, h, extra;
};

// Sizes at and around the 8x8 tile and the 16-byte run, with padded strides.
const Shape kShapes[] = {{1, 1, 0},   {3, 5, 1},   {8, 8, 0},    {9, 7, 3},   {15, 16, 0}, {16, 15, 5},
                         {17, 33, 0}, {31, 8, 2},  {64, 24, 16}, {127, 9, 1}, {128, 130, 0}};

TEST(Rotation, GrayShapesMatchTheMappingOnBothPaths) {
    uint32_t seed = 100;
    for (const Shape& s : kShapes) {
        Image src(kVIFormatGray, s.w, s.h, s.extra);
        src.fillRandom(seed++);
        for (const int angle : {90, -90, 180, 270, -270, -180}) {
            // Quarter turns swap the sides: a 3x5 source needs a 5x3 destination, while a half
            // turn keeps 3x5.
            const int32_t dw = isQuarter(angle) ? s.h : s.w;
            const int32_t dh = isQuarter(angle) ? s.w : s.h;
            // One more unit of extra than the source has, so code that used the source's stride
            // for the destination would not pass by luck.
            Image scalarOut(kVIFormatGray, dw, dh, s.extra + 1);
            Image neonOut(kVIFormatGray, dw, dh, s.extra + 1);
            {
                // The inner block ends the lifetime of scalar before the next call, so that the
                // second rotation is no longer held to the scalar path.
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), scalarOut.get(), angle), 0);
            }
            ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), neonOut.get(), angle), 0);
            const std::string shape = moxtest::shapeText(s.w, s.h, s.extra) + " angle " + std::to_string(angle);
            EXPECT_TRUE(matchesMapping(src, scalarOut, angle, 1, 0, dh)) << shape;
            // The second output is compared with the scalar one only. As that one was just checked
            // against the mapping, equality covers both, and a failure here alone points to a
            // difference between the paths.
            EXPECT_TRUE(scalarOut.samePixels(neonOut)) << shape;
        }
    }
}

#ifdef MOX_TEST_HAVE_OPENCV
TEST(Rotation, AgreesWithOpenCv) {
    uint32_t seed = 200;
    for (const Shape& s : kShapes) {
        Image src(kVIFormatGray, s.w, s.h, s.extra);
        src.fillRandom(seed++);
        Image srcUV(kVIFormatUV8, s.w, s.h, s.extra);
        srcUV.fillRandom(seed++);
        // cv::Mat takes rows before columns and its step in bytes. These headers wrap the image
        // memory without copying it, so the images must outlive them.
        const cv::Mat in(s.h, s.w, CV_8UC1, src.get()->data[0], static_cast<size_t>(src.get()->stride[0]));
        const cv::Mat inUV(s.h, s.w, CV_8UC2, srcUV.get()->data[0], static_cast<size_t>(srcUV.get()->stride[0]));
        struct Turn {
            int angle;
            int code;
        };
        // OpenCV has codes for just these three turns, so the equivalent angles such as 270 are
        // left to the other tests.
        for (const Turn t : {Turn{90, cv::ROTATE_90_CLOCKWISE}, Turn{-90, cv::ROTATE_90_COUNTERCLOCKWISE},
                             Turn{180, cv::ROTATE_180}}) {
            const int32_t dw = t.angle == 180 ? s.w : s.h;
            const int32_t dh = t.angle == 180 ? s.h : s.w;
            Image out(kVIFormatGray, dw, dh);
            Image outUV(kVIFormatUV8, dw, dh);
            ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), out.get(), t.angle), 0);
            // The chroma kernel takes a row range instead of a whole image; 0 to dh covers the
            // full destination.
            ASSERT_EQ(moxRotateUVRestrictAngleRows(srcUV.get(), outUV.get(), t.angle, 0, dh), 0);
            cv::Mat want;
            cv::Mat wantUV;
            // cv::rotate allocates want and wantUV itself, with the turned size, so the comparison
            // below also needs dw and dh to be right.
            cv::rotate(in, want, t.code);
            cv::rotate(inUV, wantUV, t.code);
            const cv::Mat got(dh, dw, CV_8UC1, out.get()->data[0], static_cast<size_t>(out.get()->stride[0]));
            const cv::Mat gotUV(dh, dw, CV_8UC2, outUV.get()->data[0], static_cast<size_t>(outUV.get()->stride[0]));
            const std::string shape = moxtest::shapeText(s.w, s.h, s.extra) + " angle " + std::to_string(t.angle);
            // NORM_INF is the largest absolute difference of any element, so 0.0 means that all
            // bytes agree.
            EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0) << shape;
            EXPECT_EQ(cv::norm(wantUV, gotUV, cv::NORM_INF), 0.0) << shape;
        }
    }
}
#endif  // MOX_TEST_HAVE_OPENCV

#ifdef MOX_TEST_HAVE_LIBYUV
TEST(Rotation, AgreesWithLibyuv) {
    uint32_t seed = 300;
    for (const Shape& s : kShapes) {
        Image src(kVIFormatGray, s.w, s.h, s.extra);
        src.fillRandom(seed++);
        struct Turn {
            int angle;
            libyuv::RotationMode mode;
        };
        // libyuv counts its modes clockwise, hence 270 here where the OpenCV test uses -90;
        // SmallExample pins both angles to the same result.
        for (const Turn t : {Turn{90, libyuv::kRotate90}, Turn{270, libyuv::kRotate270},
                             Turn{180, libyuv::kRotate180}}) {
            const int32_t dw = t.angle == 180 ? s.w : s.h;
            const int32_t dh = t.angle == 180 ? s.h : s.w;
            Image out(kVIFormatGray, dw, dh);
            Image want(kVIFormatGray, dw, dh);
            ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), out.get(), t.angle), 0);
            // RotatePlane expects the source's width and height even for quarter turns, and
            // returns 0 on success. Passing dw and dh would read the source with its sides
            // swapped.
            ASSERT_EQ(libyuv::RotatePlane(src.get()->data[0], src.get()->stride[0], want.get()->data[0],
                                          want.get()->stride[0], s.w, s.h, t.mode),
                      0);
            EXPECT_TRUE(out.samePixels(want)) << moxtest::shapeText(s.w, s.h, s.extra) << " angle " << t.angle;
        }
    }
}
#endif  // MOX_TEST_HAVE_LIBYUV

// Bands of destination rows give the whole-image result, and rows outside a band stay untouched.
TEST(Rotation, RowBandsComposeTheWholeImage) {
    // 37 and 29 are both odd, so neither side is a whole number of 8-unit tiles in either
    // orientation.
    Image src(kVIFormatGray, 37, 29, 3);
    src.fillRandom(5);
    for (const int angle : {90, -90, 180}) {
        const int32_t dw = angle == 180 ? 37 : 29;
        const int32_t dh = angle == 180 ? 29 : 37;
        Image whole(kVIFormatGray, dw, dh);
        ASSERT_EQ(zamuRotateYRestrictAngle(src.get(), whole.get(), angle), 0);
        Image banded(kVIFormatGray, dw, dh);
        // The fill marks rows that no call has written yet. After the band [3, 12), rows 0 to 2
        // and 12 onwards must still hold it.
        banded.fill(0x5A);
        ASSERT_EQ(moxRotateYRestrictAngleRows(src.get(), banded.get(), angle, 3, 12), 0);
        for (int32_t y = 0; y < dh; ++y) {
            const bool inBand = y >= 3 && y < 12;
            for (int32_t x = 0; x < dw; ++x) {
                ASSERT_EQ(banded.at<uint8_t>(x, y), inBand ? whole.at<uint8_t>(x, y) : 0x5A) << angle << " " << y;
            }
        }
        ASSERT_EQ(moxRotateYRestrictAngleRows(src.get(), banded.get(), angle, 0, 3), 0);
        // An empty band is accepted and returns 0, unlike the reversed band 5 to 4 that
        // RefusalsWriteNothing expects to be refused.
        ASSERT_EQ(moxRotateYRestrictAngleRows(src.get(), banded.get(), angle, 12, 12), 0);
        ASSERT_EQ(moxRotateYRestrictAngleRows(src.get(), banded.get(), angle, 12, dh), 0);
        // The bands [3, 12), [0, 3) and [12, dh) together cover each row once, in an order that is
        // not top to bottom, so no marked row may be left.
        EXPECT_TRUE(whole.samePixels(banded)) << angle;
    }
}

TEST(Rotation, RefusalsWriteNothing) {
    Image src(kVIFormatGray, 8, 6);
    src.fillRandom(1);
    // With equal sides the turned size is also the source's size, so this image must be accepted
    // where the 8x6 source into an 8x6 destination is refused.
    Image square(kVIFormatGray, 6, 6);
    square.fillRandom(2);
    // turned has the correct size for a quarter turn of src, so the cases that use it at 90
    // degrees are refused for another reason: the rows, the null source or the format.
    Image turned(kVIFormatGray, 6, 8);
    Image same(kVIFormatGray, 8, 6);
    Image s16(kVIFormatGrayS16, 6, 8);
    Image nv12(kVIFormatNV12, 8, 6);
    Image nv21(kVIFormatNV21, 6, 8);
    nv12.fillRandom(3);
    struct Case {
        const char* what;
        int got;
        int want;
    };
    Image squareOut(kVIFormatGray, 6, 6);
    // The calls run while this array is being built, and the loop below only compares stored
    // results. The expected codes are 3 for a bad angle, size, row range or null source, 4 for the
    // two cases with a format the kernel does not take, and -2 for NV12 into NV21.
    const Case cases[] = {
        {"angle 0", zamuRotateYRestrictAngle(src.get(), turned.get(), 0), 3},
        {"angle 45", zamuRotateYRestrictAngle(src.get(), turned.get(), 45), 3},
        {"angle 360", zamuRotateYRestrictAngle(src.get(), turned.get(), 360), 3},
        {"quarter turn into the source's own size", zamuRotateYRestrictAngle(src.get(), same.get(), 90), 3},
        {"half turn into a transposed size", zamuRotateYRestrictAngle(src.get(), turned.get(), 180), 3},
        {"GrayS16 destination", zamuRotateYRestrictAngle(src.get(), s16.get(), 90), 4},
        {"NV12 into NV21", zamuRotateYRestrictAngle(nv12.get(), nv21.get(), 90), -2},
        {"rows past the destination", moxRotateYRestrictAngleRows(src.get(), turned.get(), 90, 0, 9), 3},
        {"reversed rows", moxRotateYRestrictAngleRows(src.get(), turned.get(), 90, 5, 4), 3},
        {"negative row", moxRotateYRestrictAngleRows(src.get(), turned.get(), 90, -1, 4), 3},
        {"null source", zamuRotateYRestrictAngle(nullptr, turned.get(), 90), 3},
        {"chroma kernel on Gray", moxRotateUVRestrictAngleRows(src.get(), turned.get(), 90, 0, 8), 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // turned is shared by nine of the cases and was never filled, so one comparison with a fresh
    // image after all calls shows whether any of them wrote to it.
    const Image zeroTurned(kVIFormatGray, 6, 8);
    const Image zeroSame(kVIFormatGray, 8, 6);
    EXPECT_TRUE(turned.samePixels(zeroTurned));
    EXPECT_TRUE(same.samePixels(zeroSame));
    EXPECT_TRUE(nv21.samePixels(Image(kVIFormatNV21, 6, 8)));
    // A square image turns into its own size.
    EXPECT_EQ(zamuRotateYRestrictAngle(square.get(), squareOut.get(), 90), 0);
}

// Whole NV frames: both planes, the chroma pairs moved as units; with a core list the frame is
// cut into 4 bands per selected core and gives the same bytes.
TEST(Rotation, NvFramesOnTheCallerAndOnAPool) {
    // Both sides are even, so the chroma plane is exactly 48 x 108 pairs and nothing is lost when
    // the sizes are halved.
    const int32_t w = 96;
    const int32_t h = 1080 / 10 * 2;  // 216 rows
    for (const uint32_t format : {kVIFormatNV21, kVIFormatNV12}) {
        Image src(format, w, h, 4);
        src.fillRandom(format);
        for (const int angle : {90, -90, 180}) {
            const int32_t dw = angle == 180 ? w : h;
            const int32_t dh = angle == 180 ? h : w;
            Image direct(format, dw, dh);
            ASSERT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), direct.get(), angle, nullptr, 0), 0);
            // Luma by the mapping; chroma rows as 2-byte units.
            Image srcY(kVIFormatGray, w, h);
            // matchesMapping reads plane 0 and takes its sizes from the image, so each plane is
            // first copied into a single-plane image of its own.
            Image dstY(kVIFormatGray, dw, dh);
            // Width is counted in pairs here: 96 / 2 = 48 pairs of 2 bytes are again 96 bytes,
            // which is why the chroma copies below move w or dw bytes per row.
            Image srcC(kVIFormatUV8, w / 2, h / 2);
            Image dstC(kVIFormatUV8, dw / 2, dh / 2);
            // Copied row by row because src has padded strides and srcY does not.
            for (int32_t y = 0; y < h; ++y) {
                std::memcpy(srcY.row(0, y), src.row(0, y), static_cast<size_t>(w));
            }
            for (int32_t y = 0; y < h / 2; ++y) {
                std::memcpy(srcC.row(0, y), src.row(1, y), static_cast<size_t>(w));
            }
            for (int32_t y = 0; y < dh; ++y) {
                std::memcpy(dstY.row(0, y), direct.row(0, y), static_cast<size_t>(dw));
            }
            for (int32_t y = 0; y < dh / 2; ++y) {
                std::memcpy(dstC.row(0, y), direct.row(1, y), static_cast<size_t>(dw));
            }
            EXPECT_TRUE(matchesMapping(srcY, dstY, angle, 1, 0, dh)) << angle;
            // Unit 2 with the halved row count checks that pairs are moved without swapping their
            // two bytes.
            EXPECT_TRUE(matchesMapping(srcC, dstC, angle, 2, 0, dh / 2)) << angle;

            // Entries 1 and 5 are set, so two cores are selected and the frame is cut into 8
            // bands. For the half turn that is 216 / 8 = 27 luma rows each, while the 108 chroma
            // rows do not divide evenly.
            const uint8_t cores[8] = {0, 1, 0, 0, 0, 1, 0, 0};
            Image pooled(format, dw, dh);
            ASSERT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), pooled.get(), angle, cores, 8), 0);
            // direct has already been checked against the mapping, so equal pixels are enough to
            // prove the banded result.
            EXPECT_TRUE(direct.samePixels(pooled)) << angle;
        }
    }
}

// Bands of a 1080-row frame split over 8 tasks: luma bands of 135 rows, chroma of 67 or 68.
TEST(Rotation, BandTasksCoverEveryRowOnce) {
    // A quarter turn of 1080x64 gives 1080 destination rows: 1080 / 8 = 135 luma rows per band,
    // but 540 / 8 = 67.5 for chroma, so the chroma bands must differ in size without leaving a
    // gap.
    Image src(kVIFormatNV21, 1080, 64);
    src.fillRandom(9);
    Image whole(kVIFormatNV21, 64, 1080);
    ASSERT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), whole.get(), 90, nullptr, 0), 0);
    Image banded(kVIFormatNV21, 64, 1080);
    // A view of plane 1 as a UV8 image: 1080 / 2 = 540 pairs wide and 64 / 2 = 32 rows high. It
    // owns no memory and is valid only while src lives.
    VImage srcUV{};
    srcUV.format = kVIFormatUV8;
    srcUV.width = 540;
    srcUV.height = 32;
    srcUV.data[0] = src.get()->data[1];
    srcUV.stride[0] = src.get()->stride[1];
    // The destination view has the sides swapped, 32 pairs by 540 rows, and points into banded, so
    // the tasks write their chroma straight into the frame that is compared at the end.
    VImage dstUV{};
    dstUV.format = kVIFormatUV8;
    dstUV.width = 32;
    dstUV.height = 540;
    dstUV.data[0] = banded.get()->data[1];
    dstUV.stride[0] = banded.get()->stride[1];
    // Running the last band first shows that no band relies on rows written by an earlier one.
    for (int32_t i = 7; i >= 0; --i) {
        // The members are set by position, starting with the band index and the band count, so
        // reordering them in the struct would break this line.
        const MoxRotateBandTask task{i, 8, src.get(), banded.get(), 90, srcUV, dstUV};
        ASSERT_EQ(moxRotateBandTask(task), 0) << i;
    }
    // A row that no band wrote would keep its initial content and differ from whole.
    EXPECT_TRUE(whole.samePixels(banded));
}

TEST(Rotation, NvFrameRefusals) {
    Image src(kVIFormatNV21, 32, 16);
    Image dst(kVIFormatNV21, 16, 32);
    // Capturing must start before the call, as the null destination is expected to print a message
    // containing "ptr=" as well as return 5. GetCapturedStdout ends the capture, so later output
    // is shown normally.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), nullptr, 90, nullptr, 0), 5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ptr="), std::string::npos) << out;
    // Only the first entry is 1 and the other 128 are zero, so a single core is selected and the
    // refusal must come from the length of the list.
    const uint8_t many[129] = {1};
    EXPECT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), dst.get(), 90, many, 129), 3);
    // Core lists the pool refuses (no core, more than 32) come back as 3, never as an exception.
    const uint8_t none[8] = {};
    // All 40 entries are set, which puts the number of selected cores above 32 while the list
    // itself stays far shorter than the 129 entries refused above.
    std::vector<uint8_t> forty(40, 1);
    EXPECT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), dst.get(), 90, none, 8), 3);
    EXPECT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), dst.get(), 90, forty.data(), 40), 3);
    // 16x32 is the correct turned size, so the format is the only thing that does not match.
    Image nv12(kVIFormatNV12, 16, 32);
    // Luma refuses the format mismatch (-2); chroma views are rotated all the same.
    EXPECT_EQ(zamuRotateNV21orNV12RestrictAngle(src.get(), nv12.get(), 90, nullptr, 0), -2);
}

}  // namespace
