// Pooled resize, NV12/NV21 copy and the R8G8B8 <-> NV12/NV21 conversions.
#include <gtest/gtest.h>

#include <cmath>

#include "cpu_test_util.h"
#include "imgops/bilta_img_ops.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;

namespace {

// Checks the pooled image operations against a reference built in each test: a single library call
// over the whole image or row range, a pixel loop, or values worked out from a formula. A typical
// test fills a source, runs the pooled function into one image and the reference into another of
// the same shape, then compares them plane by plane. The remaining tests feed descriptors with
// wrong formats, sizes or null planes and check the status code, in many cases also the log text.
// Those descriptors are plain VImage copies that point at pixels owned by a test image, so the
// owner has to outlive each call that reads them.
struct ResizeCase {
    uint32_t format;
    uint32_t sw, sh, dw, dh;
    uint32_t pad;
};

// The mapping from output to source rows has to be that of the whole image, whatever rows a tile
// covers. The 17x3 to 129x131 case is sensitive to this, since 131 output rows are interpolated
// from just 3 source rows and a tile that restarted the mapping at its own first row would differ
// at once.
TEST(CpuResizeBilinear, PoolTilesEqualTheWholeImageResize) {
    const ResizeCase cases[] = {
        {kVIFormatGray, 100, 75, 37, 53, 0}, {kVIFormatGray, 64, 64, 128, 40, 5},
        {kVIFormatNV12, 640, 480, 320, 240, 0}, {kVIFormatNV21, 322, 198, 130, 66, 2},
        {kVIFormatGray, 17, 3, 129, 131, 1},
    };
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh) + " fmt " + std::to_string(c.format));
        auto src = randomImage(c.sw, c.sh, c.format, 11, c.pad);
        auto got = makeTestImage(c.dw, c.dh, c.format, c.pad);
        auto want = makeTestImage(c.dw, c.dh, c.format, c.pad);
        ASSERT_EQ(resizeBilinear(src->img, got->img), 0);
        ASSERT_EQ(zamuResizeBilinear(&src->img, &want->img, nullptr), 0);
        EXPECT_EQ(firstDiff(got->img, want->img), "");
        // NV12 and NV21 keep their interleaved chroma in plane 1, which needs its own comparison;
        // Gray has no second plane to compare.
        if (c.format != kVIFormatGray) {
            EXPECT_EQ(firstDiff(got->img, want->img, 1), "");
        }
    }
}

TEST(CpuResizeBilinear, EmptyDestinationRunsNoTileAndFailuresAreKept) {
    auto src = randomImage(32, 32, kVIFormatGray, 3);
    // The owning test image is a temporary and is gone after this statement, so only the
    // descriptor fields of `empty` may be used, not its pixels.
    VImage empty = makeTestImage(8, 8, kVIFormatGray)->img;
    empty.height = 0;
    empty.data[0] = nullptr;  // a tile would fail on it
    EXPECT_EQ(resizeBilinear(src->img, empty), 0);

    // Every tile fails: the status is the library's code, never 0.
    VImage broken = src->img;
    broken.data[0] = nullptr;
    auto dst = makeTestImage(16, 40, kVIFormatGray);
    VImage d = dst->img;
    // The expected code is taken from a direct call on rows 0 to 8 instead of being written as a
    // number. The check that it is not 0 matters: without it, a library call that accepted the
    // null plane would let the test pass on success.
    const int want = zamuResizeBilinearRows(&broken, &d, 0, 8, nullptr);
    ASSERT_NE(want, 0);
    EXPECT_EQ(resizeBilinear(broken, dst->img), want);
}

// The case table fixes the order of the checks. An R8G8B8 pair with widths 64 and 60 has two
// problems and must give 8, the mismatch code; the same format with equal sizes gives 4. The size
// check therefore comes before the check for a supported format.
TEST(CpuYuvCopy, ChecksInOrderAndCopiesOnlyThePixels) {
    auto a = randomImage(64, 32, kVIFormatNV12, 1);
    auto b = makeTestImage(64, 32, kVIFormatNV12, 0, 0xEE);
    auto small = makeTestImage(62, 32, kVIFormatNV12);
    auto nv21 = makeTestImage(64, 32, kVIFormatNV21);
    auto rgbA = randomImage(64, 32, kVIFormatR8G8B8, 2);
    auto rgbB = makeTestImage(64, 32, kVIFormatR8G8B8);
    auto rgbSmall = makeTestImage(60, 32, kVIFormatR8G8B8);
    uint8_t dummy = 0;
    // R8G8B8 has one plane. A non-null plane 1 keeps the missing-plane check from deciding the
    // result, so these cases really reach the size and format checks.
    rgbA->img.data[1] = rgbB->img.data[1] = rgbSmall->img.data[1] = &dummy;  // plane 1 present
    // This copy shares the luma pixels of b; only the chroma pointer of the copy is cleared, so b
    // stays usable for the later "ok" case.
    VImage noChroma = b->img;
    noChroma.data[1] = nullptr;

    struct Case {
        const char* name;
        VImage src, dst;
        int want;
    } cases[] = {
        {"format", a->img, nv21->img, 8},     {"width", a->img, small->img, 8},
        {"missing plane", a->img, noChroma, 8}, {"unsupported size mismatch", rgbA->img, rgbSmall->img, 8},
        {"unsupported", rgbA->img, rgbB->img, 4}, {"ok", a->img, b->img, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a message logged by an earlier case from satisfying
        // these checks.
        zbtest::LogCapture log;
        EXPECT_EQ(yuvCopy(c.src, c.dst), c.want);
        if (c.want == 8) {
            EXPECT_TRUE(log.contains("invalid image!")) << log.all();
            EXPECT_TRUE(log.contains("srcImg wid")) << log.all();
            EXPECT_TRUE(log.contains("dstImg wid")) << log.all();
        }
        if (c.want == 4) {
            EXPECT_TRUE(log.contains("unsupported image format! srcImg.format 0x2")) << log.all();
        }
    }
    // b was filled with 0xEE, so equal planes here come from the copy in the "ok" case.
    EXPECT_EQ(firstDiff(a->img, b->img, 0), "");
    EXPECT_EQ(firstDiff(a->img, b->img, 1), "");

    // Onto itself: nothing is touched (a read-only check through unchanged bytes).
    const std::vector<uint8_t> before = a->bytes;
    EXPECT_EQ(yuvCopy(a->img, a->img), 0);
    EXPECT_EQ(a->bytes, before);
}

TEST(CpuYuvCopy, DifferentPitchesCopyWidthBytesOfEachRow) {
    auto src = randomImage(30, 20, kVIFormatNV21, 5, 6);
    auto dst = makeTestImage(30, 20, kVIFormatNV21, 18, 0xAB);
    ASSERT_EQ(yuvCopy(src->img, dst->img), 0);
    EXPECT_EQ(firstDiff(src->img, dst->img, 0), "");
    EXPECT_EQ(firstDiff(src->img, dst->img, 1), "");
    // Row padding of the destination keeps its bytes.
    for (uint32_t y = 0; y + 1 < 20; ++y) {
        for (uint32_t x = 30; x < 48; ++x) ASSERT_EQ(rowOf(dst->img, y)[x], 0xAB) << x << "," << y;
    }
    // Equal pitches: one block, also ending at the last row's pixels.
    auto same = makeTestImage(30, 20, kVIFormatNV21, 6, 0);
    ASSERT_EQ(yuvCopy(src->img, same->img), 0);
    EXPECT_EQ(firstDiff(src->img, same->img, 0), "");
    EXPECT_EQ(firstDiff(src->img, same->img, 1), "");
}

// Every row of both planes, the last chroma row of an odd height included, whatever the
// pitches; with pitches that differ the padding of the destination keeps its bytes.
TEST(CpuYuvCopy, OddSizesCopyEveryChromaRow) {
    struct Shape {
        uint32_t w, h, srcPad, dstPad;
    };
    const Shape shapes[] = {{5, 3, 0, 0}, {5, 3, 3, 7}, {6, 1, 0, 2}, {7, 5, 1, 1}, {1, 1, 0, 0}, {4, 4, 2, 0}};
    for (const Shape& s : shapes) {
        const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) + " pads " +
                                 std::to_string(s.srcPad) + "/" + std::to_string(s.dstPad);
        auto src = randomImage(s.w, s.h, kVIFormatNV12, 9, s.srcPad);
        auto dst = makeTestImage(s.w, s.h, kVIFormatNV12, s.dstPad, 0xAB);
        ASSERT_EQ(yuvCopy(src->img, dst->img), 0) << what;
        // Chroma rows round up: heights 3, 1 and 5 have 2, 1 and 3 of them. Plain h / 2 would give
        // 1, 0 and 2 and would miss the last row of each odd shape.
        const uint32_t rows[2] = {s.h, (s.h + 1) / 2};
        for (int p = 0; p < 2; ++p) {
            for (uint32_t y = 0; y < rows[p]; ++y) {
                const uint8_t* a = src->img.data[p] + size_t(y) * src->img.stride[p];
                const uint8_t* b = dst->img.data[p] + size_t(y) * dst->img.stride[p];
                // Chroma rows are compared over w bytes as well. Width 5 covers two full pairs and
                // the first byte of the third.
                for (uint32_t x = 0; x < s.w; ++x) ASSERT_EQ(a[x], b[x]) << what << " plane " << p << " (" << x << ", " << y << ")";
                // With equal pitches the rows may be copied as one block, padding included, so the
                // padding is checked only when the pads differ.
                if (s.srcPad != s.dstPad && y + 1 < rows[p]) {
                    for (uint32_t x = s.w; x < s.w + s.dstPad; ++x) ASSERT_EQ(b[x], 0xAB) << what << " padding";
                }
            }
        }
    }
}

TEST(CpuRgb2Yuv, NV12ValuesOfTheDirectFormula) {
    // Results are truncated after the added .5 and limited to 255. Pure red gives Y = 76.745 ->
    // 76, U = 85.48 -> 85 and V = 127.5 + 128.5 = 256 -> 255. For greys the chroma factors cancel
    // out, so U and V stay at 128.5 -> 128 while Y equals the grey level.
    struct Colour {
        uint8_t r, g, b;
        uint8_t y, u, v;
    } colours[] = {
        {0, 0, 0, 0, 128, 128},       {255, 255, 255, 255, 128, 128}, {1, 1, 1, 1, 128, 128},
        {127, 127, 127, 127, 128, 128}, {254, 254, 254, 254, 128, 128},
        // Y = .299 R + .587 G + .114 B + .5; U = -.1687 R - .3313 G + .5 B + 128.5; V = .5 R - .4187 G - .0813 B + 128.5
        {255, 0, 0, 76, 85, 255},     {0, 255, 0, 150, 44, 21},       {0, 0, 255, 29, 255, 107},
        {200, 100, 50, 124, 86, 182},
    };
    for (const Colour& c : colours) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        auto rgb = makeTestImage(6, 4, kVIFormatR8G8B8, 3);
        for (uint32_t y = 0; y < 4; ++y) {
            for (uint32_t x = 0; x < 6; ++x) {
                uint8_t* p = rowOf(rgb->img, y) + 3 * x;
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
        }
        auto yuv = makeTestImage(6, 4, kVIFormatNV12, 2);
        ASSERT_EQ(rgb2yuv(rgb->img, yuv->img), 0);
        for (uint32_t y = 0; y < 4; ++y) {
            for (uint32_t x = 0; x < 6; ++x) ASSERT_EQ(rowOf(yuv->img, y)[x], c.y);
        }
        for (uint32_t y = 0; y < 2; ++y) {
            // The 6x4 image has two chroma rows of three pairs. NV12 stores U at the even byte and
            // V at the odd one.
            for (uint32_t x = 0; x < 6; x += 2) {
                ASSERT_EQ(rowOf(yuv->img, y, 1)[x], c.u);
                ASSERT_EQ(rowOf(yuv->img, y, 1)[x + 1], c.v);
            }
        }
    }
}

TEST(CpuRgb2Yuv, NV12ChromaFromFlooredBlockMeans) {
    // Block R = 0, 1, 1, 1 -> mean 0 (3 >> 2); G = B = 0: U = 128.5 -> 128, V = 128.5 -> 128.
    // Block R = 0, 255, 255, 255 -> mean 191: V = .5 * 191 + 128.5 = 224.
    auto rgb = makeTestImage(4, 2, kVIFormatR8G8B8);
    // The first block tells flooring from rounding. A sum of 3 rounded to a mean of 1 would give V
    // = 129, while the floored mean 0 gives 128. The second block sums to 765, and 765 >> 2 = 191.
    const uint8_t reds[2][4] = {{0, 1, 0, 255}, {1, 1, 255, 255}};
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 4; ++x) rowOf(rgb->img, y)[3 * x] = reds[y][x];
    }
    auto yuv = makeTestImage(4, 2, kVIFormatNV12);
    ASSERT_EQ(rgb2yuv(rgb->img, yuv->img), 0);
    const uint8_t* uv = rowOf(yuv->img, 0, 1);
    EXPECT_EQ(uv[0], 128);
    EXPECT_EQ(uv[1], 128);
    EXPECT_EQ(uv[3], static_cast<uint8_t>(0.5f * 191 + 128.5f));
    EXPECT_EQ(uv[2], static_cast<uint8_t>(-0.1687f * 191 + 128.5f));
}

TEST(CpuRgb2Yuv, NV21RowsOnThePoolEqualOneCall) {
    auto rgb = randomImage(130, 70, kVIFormatR8G8B8, 9, 4);
    auto got = makeTestImage(130, 70, kVIFormatNV21, 2);
    auto want = makeTestImage(130, 70, kVIFormatNV21, 2);
    ASSERT_EQ(rgb2yuv(rgb->img, got->img), 0);
    // A chroma row is built from two luma rows, so a bad split of the rows between pool tasks
    // would show in plane 1 first.
    ASSERT_EQ(zamuRGBToNV21Rows(&rgb->img, &want->img, 0, 70), 0);
    EXPECT_EQ(firstDiff(got->img, want->img, 0), "");
    EXPECT_EQ(firstDiff(got->img, want->img, 1), "");
}

TEST(CpuRgb2Yuv, RefusalsLogBothImages) {
    auto rgb = makeTestImage(8, 8, kVIFormatR8G8B8);
    auto bgra = makeTestImage(8, 8, kVIFormatB8G8R8A8);
    auto nv12 = makeTestImage(8, 8, kVIFormatNV12);
    auto gray = makeTestImage(8, 8, kVIFormatGray);
    auto nv12Small = makeTestImage(8, 6, kVIFormatNV12);
    auto oddRgb = makeTestImage(7, 8, kVIFormatR8G8B8);
    auto oddNv12 = makeTestImage(7, 8, kVIFormatNV12);
    auto oddNv21 = makeTestImage(7, 8, kVIFormatNV21);
    struct Case {
        const char* name;
        VImage rgb, yuv;
    } cases[] = {
        {"B8G8R8A8 source", bgra->img, nv12->img}, {"Gray destination", rgb->img, gray->img},
        {"height", rgb->img, nv12Small->img},      {"odd NV12", oddRgb->img, oddNv12->img},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture log;
        EXPECT_EQ(rgb2yuv(c.rgb, c.yuv), 3);
        EXPECT_TRUE(log.contains("invalid image!") && log.contains("yuvImg wid") && log.contains("rgbImg wid"))
            << log.all();
    }
    // The odd NV21 case is refused by the row conversion itself.
    EXPECT_EQ(rgb2yuv(oddRgb->img, oddNv21->img), 3);
}

TEST(CpuYuv2Rgb, PoolRowsEqualOneCallAndFailuresAreReported) {
    for (uint32_t format : {kVIFormatNV12, kVIFormatNV21}) {
        SCOPED_TRACE(format);
        auto yuv = randomImage(98, 54, format, 21, 2);
        auto got = makeTestImage(98, 54, kVIFormatR8G8B8, 1);
        auto want = makeTestImage(98, 54, kVIFormatR8G8B8, 1);
        ASSERT_EQ(yuv2rgb(yuv->img, got->img), 0);
        // The reference converter has to match the format: NV12 stores U first and NV21 V first,
        // so the wrong one would exchange the two chroma values.
        const int ret = format == kVIFormatNV12 ? zamuNV12ToRGBRows(&yuv->img, &want->img, 0, 54)
                                                : zamuNV21ToRGBRows(&yuv->img, &want->img, 0, 54);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(firstDiff(got->img, want->img), "");
    }
    {
        zbtest::LogCapture log;
        auto bgra = makeTestImage(8, 8, kVIFormatB8G8R8A8);
        auto rgb = makeTestImage(8, 8, kVIFormatR8G8B8);
        EXPECT_EQ(yuv2rgb(bgra->img, rgb->img), 3);
        EXPECT_TRUE(log.contains("yuvImg wid") && log.contains("rgbImg wid")) << log.all();
    }
    // A frame the row conversion refuses: its code comes back instead of 0.
    auto odd = makeTestImage(7, 40, kVIFormatNV12);
    auto rgb = makeTestImage(7, 40, kVIFormatR8G8B8);
    VImage out = rgb->img;
    // Width 7 is odd, which the row conversion refuses. Its code for rows 0 to 16 is the value the
    // pooled call must pass on, and it has to be non-zero to prove anything.
    const int want = zamuNV12ToRGBRows(&odd->img, &out, 0, 16);
    ASSERT_NE(want, 0);
    EXPECT_EQ(yuv2rgb(odd->img, rgb->img), want);
}

}  // namespace
