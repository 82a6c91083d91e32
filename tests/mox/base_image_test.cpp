// Image records: checks, layouts, wrapping, creation, release, copies and the log convention.
#define MOX_LOG_SRC "src/test/records"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox_log_capture.h"

namespace {

using moxtest::MoxLogCapture;

// Only a non-null address is needed, so 64 bytes can stand for planes of 32760 x 32760 records as
// well.
uint8_t gDummy[64];

// Builds a record with just the given strides and the first planes set; whatever is not given
// stays zero, which is how the cases express a missing plane or stride. Both counts must fit the
// record's stride and data arrays.
VImage record(uint32_t format, int64_t width, int64_t height, std::vector<int32_t> strides,
              int planes) {
    VImage img;
    std::memset(&img, 0, sizeof(img));
    img.format = format;
    // The cast lets a case pass a negative size: -4 is stored as 4294967292, which the check has
    // to refuse.
    img.width = static_cast<uint32_t>(width);
    img.height = static_cast<uint32_t>(height);
    for (size_t i = 0; i < strides.size(); ++i) {
        img.stride[i] = strides[i];
    }
    for (int i = 0; i < planes; ++i) {
        img.data[i] = gDummy;  // never read by the check
    }
    return img;
}

// Compares the whole record, so a result that kept its format or size but has no planes does not
// count as all zero. The tests rely on that difference between the two kinds of refusal.
bool allZero(const VImage& img) {
    VImage zero;
    std::memset(&zero, 0, sizeof(zero));
    return std::memcmp(&img, &zero, sizeof(img)) == 0;
}

TEST(MoxImageCheck, FormatGroupsAndSizes) {
    struct Case {
        const char* what;
        VImage img;
        int expected;
    };
    // Strides are tested on both sides of the minimum: width x bytes per pixel, so 30 passes for a
    // 10 pixel RGB row and 29 fails. I420 chroma needs half the width, 8 for 16. Sides may reach
    // 32760, and the 4:2:0 formats also need even sizes. Codes without a rule pass even with no
    // planes.
    const Case cases[] = {
        {"code without layout, no planes", record(3, 1, 1, {}, 0), 0},
        {"unknown code 100, no planes", record(100, 8, 8, {}, 0), 0},
        {"code 37 checks nothing more", record(37, 8, 8, {}, 0), 0},
        {"Gray", record(kVIFormatGray, 100, 10, {100}, 1), 0},
        {"Gray stride below width", record(kVIFormatGray, 100, 10, {99}, 1), 3},
        {"Gray no plane", record(kVIFormatGray, 100, 10, {100}, 0), 3},
        {"Gray negative stride", record(kVIFormatGray, 100, 10, {-100}, 1), 3},
        {"Gray width 0", record(kVIFormatGray, 0, 10, {100}, 1), 3},
        {"Gray negative width", record(kVIFormatGray, -4, 10, {100}, 1), 3},
        {"Gray height 32761", record(kVIFormatGray, 4, 32761, {4}, 1), 3},
        {"RGB stride 3w", record(kVIFormatR8G8B8, 10, 2, {30}, 1), 0},
        {"RGB stride 3w-1", record(kVIFormatR8G8B8, 10, 2, {29}, 1), 3},
        {"GrayS16 stride 2w-1", record(kVIFormatGrayS16, 10, 2, {19}, 1), 3},
        {"NV21 641x480 odd width", record(kVIFormatNV21, 641, 480, {641, 641}, 2), 3},
        {"NV21 32761x2", record(kVIFormatNV21, 32761, 2, {32761, 32761}, 2), 3},
        {"NV21 32760x2", record(kVIFormatNV21, 32760, 2, {32760, 32760}, 2), 0},
        {"NV12 odd height", record(kVIFormatNV12, 64, 31, {64, 64}, 2), 3},
        {"NV12 no chroma plane", record(kVIFormatNV12, 64, 32, {64, 64}, 1), 3},
        {"NV12 chroma stride short", record(kVIFormatNV12, 64, 32, {64, 63}, 2), 3},
        {"P010 strides 2w", record(kVIFormatP010, 64, 32, {128, 128}, 2), 0},
        {"P010 largest size", record(kVIFormatP010, 32760, 32760, {65520, 65520}, 2), 0},
        {"YUV", record(kVIFormatYUV, 16, 4, {16, 16, 16}, 3), 0},
        {"YUV stride[1] below width", record(kVIFormatYUV, 16, 4, {16, 15, 16}, 3), 3},
        {"YUV third plane missing", record(kVIFormatYUV, 16, 4, {16, 16, 16}, 2), 3},
        {"I420", record(kVIFormatI420, 16, 4, {16, 8, 8}, 3), 0},
        {"I420 stride[2] short", record(kVIFormatI420, 16, 4, {16, 8, 7}, 3), 3},
        {"YV12 odd width", record(kVIFormatYV12, 15, 4, {16, 8, 8}, 3), 3},
    };
    EXPECT_EQ(moxImageCheck(nullptr), 3);
    for (const Case& c : cases) {
        EXPECT_EQ(moxImageCheck(&c.img), c.expected) << c.what;
    }
}

TEST(MoxImageGetLayout, SizesPaddingAndLimits) {
    struct Case {
        int32_t w, h;
        uint32_t format;
        int32_t padW, padH;
        int32_t n0;  // caller's bytes per pixel
        int32_t pw, ph, n;
        float f;
        int32_t size;
    };
    // With padW set, the padded width is w + 2 x padW rounded up to a multiple of 8: 640 with 3
    // gives 646, then 648. Without padW it stays as it is, even at 641. The height is only h + 2 x
    // padH. The size is pw x ph x n x f, for example 104 x 12 x 2 = 2496.
    const Case cases[] = {
        {640, 480, kVIFormatNV12, 0, 0, 1, 640, 480, 1, 1.5f, 640 * 480 * 3 / 2},
        {100, 10, kVIFormatGray, 2, 0, 1, 104, 10, 1, 1.0f, 1040},
        {100, 10, kVIFormatGrayS16, 2, 1, 1, 104, 12, 2, 1.0f, 2496},
        {641, 480, kVIFormatNV21, 0, 0, 1, 641, 480, 1, 1.5f, 0},
        {640, 479, kVIFormatP010, 0, 0, 1, 640, 479, 2, 1.5f, 0},
        {640, 480, kVIFormatNV12, 3, 0, 1, 648, 480, 1, 1.5f, 648 * 480 * 3 / 2},
        {10, 10, kVIFormatYUV, 0, 0, 1, 10, 10, 1, 3.0f, 300},
        {10, 10, 37, 0, 0, 1, 10, 10, 4, 3.0f, 1200},
        {10, 10, 3, 0, 0, 2, 10, 10, 2, 1.0f, 200},   // no layout: the caller's N stays
        {10, 10, 50, 0, 0, 1, 10, 10, 1, 1.0f, 100},  // no layout
        {8, 8, kVIFormatRawUnpacked14C4, 0, 0, 1, 8, 8, 8, 1.0f, 512},
        {4097, 4097, kVIFormatGray, 0, 0, 1, 4097, 4097, 1, 1.0f, 4097 * 4097},  // beyond float precision
        {46340, 46340, kVIFormatGray, 0, 0, 1, 46340, 46340, 1, 1.0f, 46340 * 46340},
        {46341, 46341, kVIFormatGray, 0, 0, 1, 46341, 46341, 1, 1.0f, 0},      // above 2^31-1
        {32760, 32760, kVIFormatGrayFLOAT, 0, 0, 1, 32760, 32760, 4, 1.0f, 0},  // above 2^31-1
        {32760, 32760, kVIFormatP010, 0, 0, 1, 32760, 32760, 2, 1.5f, 0},
    };
    for (const Case& c : cases) {
        // The -1 values reveal an output that was not written. n carries the caller's value in,
        // because code 3 must leave the 2 it was given and compute 10 x 10 x 2 = 200.
        int32_t pw = -1, ph = -1, n = c.n0;
        float f = 1.0f;
        const int32_t size = moxImageGetLayout(c.w, c.h, c.format, c.padW, c.padH, &pw, &ph, &n, &f);
        const std::string what = std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        // Size 0 is the refusal, for odd 4:2:0 sizes and for results above 2^31-1. 46340 squared
        // is 2147395600 and still fits; 46341 squared is 2147488281 and does not. The padded sizes
        // are still reported in these cases.
        EXPECT_EQ(size, c.size) << what;
        EXPECT_EQ(pw, c.pw) << what;
        EXPECT_EQ(ph, c.ph) << what;
        EXPECT_EQ(n, c.n) << what;
        // Exact comparison is fine here because 1.0, 1.5 and 3.0 have exact float values.
        EXPECT_EQ(f, c.f) << what;
    }
}

TEST(MoxCheckRowRange, Bounds) {
    struct Case {
        int32_t height, start, end;
        int expected;
    };
    // The range is half-open, so 99 to 100 is the last row of 100 while 5 to 5 is empty and
    // refused. The end is also limited to 32760, even when the height of 40000 would allow more.
    const Case cases[] = {
        {100, 0, 100, 0}, {100, 99, 100, 0}, {100, 5, 5, 3},       {100, 6, 5, 3},
        {100, -1, 10, 3}, {100, 0, 101, 3},  {40000, 0, 32761, 3}, {40000, 0, 32760, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moxCheckRowRange(c.height, c.start, c.end), c.expected)
            << c.height << " [" << c.start << ", " << c.end << ")";
    }
}

TEST(MoxImageWrap, PlaneLayoutsWithPadding) {
    struct Case {
        uint32_t format;
        int32_t w, h, padW, padH;
        int32_t pw, ph, n;
        int planes;
        int32_t strides[3];
        int64_t baseOffsets[3];  // plane starts from the block start
        int64_t padOffsets[3];   // added to each plane of the result
    };
    // Expected values from the plane rules: strides N x pw (half for 4:2:0 chroma), chroma after
    // ph luma rows, padding offsets padW x N + padH x stride (halved for chroma).
    const Case cases[] = {
        {kVIFormatGray, 30, 10, 0, 0, 30, 10, 1, 1, {30}, {0}, {0}},
        {kVIFormatGray, 30, 10, 3, 2, 40, 14, 1, 1, {40}, {0}, {3 + 2 * 40}},
        {kVIFormatR8G8B8, 10, 4, 1, 1, 16, 6, 3, 1, {48}, {0}, {3 + 48}},
        {kVIFormatGrayS16, 8, 4, 4, 0, 16, 4, 2, 1, {32}, {0}, {8}},
        {kVIFormatNV12, 64, 32, 0, 0, 64, 32, 1, 2, {64, 64}, {0, 64 * 32}, {0, 0}},
        {kVIFormatNV21, 64, 32, 4, 2, 72, 36, 1, 2, {72, 72}, {0, 36 * 72}, {4 + 2 * 72, 4 + 1 * 72}},
        {kVIFormatP010, 16, 8, 4, 2, 24, 12, 2, 2, {48, 48}, {0, 12 * 48}, {8 + 2 * 48, 8 + 1 * 48}},
        {kVIFormatI420, 64, 32, 4, 2, 72, 36, 1, 3, {72, 36, 36}, {0, 36 * 72, 36 * 72 + 36 * 36 / 2},
         {4 + 2 * 72, 2 + 1 * 36, 2 + 1 * 36}},
        {kVIFormatYUV, 16, 4, 4, 1, 24, 6, 1, 3, {24, 24, 24}, {0, 6 * 24, 2 * 6 * 24},
         {4 + 24, 4 + 24, 4 + 24}},
        {46, 8, 4, 0, 0, 8, 4, 2, 3, {16, 16, 16}, {0, 4 * 16, 2 * 4 * 16}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.format) + " pad " + std::to_string(c.padW) + "," +
                                 std::to_string(c.padH);
        int32_t pw = 0, ph = 0, n = 1;
        float f = 1.0f;
        const int32_t size = moxImageGetLayout(c.w, c.h, c.format, c.padW, c.padH, &pw, &ph, &n, &f);
        ASSERT_EQ(pw, c.pw) << what;
        ASSERT_EQ(ph, c.ph) << what;
        ASSERT_EQ(n, c.n) << what;
        // The block has exactly the size that the layout call reported, so both functions must
        // agree on the padded geometry.
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        VImage base;
        // A nonzero fill means that the base fields compared below must have been written by the
        // wrap and were not zero by chance.
        std::memset(&base, 0xAB, sizeof(base));
        const VImage img = moxImageWrap(c.w, c.h, c.format, c.padW, c.padH, &base, buffer.data(), size);
        EXPECT_EQ(img.format, c.format) << what;
        EXPECT_EQ(img.width, static_cast<uint32_t>(c.w)) << what;
        EXPECT_EQ(img.height, static_cast<uint32_t>(c.h)) << what;
        // The base width is not rounded up like the stride: Gray 30 wide with padW 3 gives 36
        // here, while its stride is 40.
        EXPECT_EQ(base.width, static_cast<uint32_t>(c.w + 2 * c.padW * c.n)) << what;
        EXPECT_EQ(base.height, static_cast<uint32_t>(c.h + 2 * c.padH)) << what;
        for (int p = 0; p < 4; ++p) {
            if (p < c.planes) {
                EXPECT_EQ(img.stride[p], c.strides[p]) << what << " plane " << p;
                EXPECT_EQ(base.stride[p], c.strides[p]) << what << " plane " << p;
                EXPECT_EQ(base.data[p] - buffer.data(), c.baseOffsets[p]) << what << " plane " << p;
                // The base planes start at the padding and the image planes at the first real
                // pixel. For NV21 64x32 with padding 4 and 2, chroma starts at 36 * 72 = 2592 in
                // the base and 4 + 72 = 76 bytes later in the image.
                EXPECT_EQ(img.data[p] - buffer.data(), c.baseOffsets[p] + c.padOffsets[p]) << what << " plane " << p;
            } else {
                EXPECT_EQ(img.data[p], nullptr) << what << " plane " << p;
                EXPECT_EQ(img.stride[p], 0) << what << " plane " << p;
            }
        }
        // The last plane's last row ends inside the block.
        const int last = c.planes - 1;
        // Chroma planes of the 4:2:0 formats have half the rows, while YUV and code 46 keep full
        // height in each plane. For padded NV21 this gives 2592 + 18 * 72 = 3888, exactly the
        // block size 72 * 36 * 3 / 2.
        const int64_t rows = (c.planes > 1 && c.format != kVIFormatYUV && c.format != 46) ? ph / 2 : ph;
        EXPECT_LE(c.baseOffsets[last] + rows * c.strides[last], size) << what;
    }
}

TEST(MoxImageWrap, RefusalsAndOwnBlock) {
    uint8_t buffer[64] = {};
    VImage base;
    // Buffer too small: the record without planes, also in baseImage.
    VImage img = moxImageWrap(8, 8, kVIFormatGray, 0, 0, &base, buffer, 63);
    // An 8x8 Gray image needs 64 bytes and 63 were offered. Format and size survive, so the caller
    // has to look at data[0] to notice the refusal.
    EXPECT_EQ(img.format, static_cast<uint32_t>(kVIFormatGray));
    EXPECT_EQ(img.width, 8u);
    EXPECT_EQ(img.data[0], nullptr);
    // base was not initialised, so equality over the whole record shows that the wrap fills it on
    // this path too.
    EXPECT_EQ(std::memcmp(&img, &base, sizeof(img)), 0);
    // Odd 4:2:0 size.
    img = moxImageWrap(7, 8, kVIFormatNV21, 0, 0, nullptr, buffer, 64);
    EXPECT_EQ(img.width, 7u);
    EXPECT_EQ(img.data[0], nullptr);
    // Formats without a wrap layout give the all-zero record.
    uint8_t large[256] = {};
    // 256 bytes are more than a 4x4 image of these formats needs, 192 for code 37, so the format
    // alone causes the refusal.
    for (uint32_t format : {37u, 50u, 3u, static_cast<uint32_t>(kVIFormatRawUnpacked14C4)}) {
        img = moxImageWrap(4, 4, format, 0, 0, nullptr, large, sizeof(large));
        EXPECT_TRUE(allZero(img)) << format;
    }
    // No buffer: a guarded block the caller releases through the base record.
    MoxLogCapture log;
    // The padding makes img.data[0] point 2 + 2 * 24 = 50 bytes into the block, so the block can
    // only be released through base, which holds its start.
    img = moxImageWrap(16, 8, kVIFormatNV12, 2, 2, &base, nullptr, 0);
    ASSERT_NE(img.data[0], nullptr);
    // The outputs may be null when only the size is wanted: 24 x 12 x 3 / 2 = 432 bytes.
    int32_t size = moxImageGetLayout(16, 8, kVIFormatNV12, 2, 2, nullptr, nullptr, nullptr, nullptr);
    std::memset(base.data[0], 0x5A, static_cast<size_t>(size));
    EXPECT_EQ(moxReleaseImage(&base), 0);
    // The test counts on the release to log a line with "bounds" if the fill had run over the
    // block, so none may appear.
    EXPECT_EQ(log.count("bounds"), 0) << log.all();
}

TEST(MoxImageCreateV2, PaddedImageReleasedThroughBase) {
    VImage base;
    // A zero width yields a record without planes but with its height kept, and base receives the
    // same bytes.
    VImage img = moxImageCreateV2(nullptr, 0, 8, kVIFormatGray, 0, 0, &base);
    EXPECT_EQ(img.data[0], nullptr);
    EXPECT_EQ(img.height, 8u);
    EXPECT_EQ(std::memcmp(&img, &base, sizeof(img)), 0);

    img = moxImageCreateV2(nullptr, 32, 16, kVIFormatNV21, 4, 2, &base);
    ASSERT_NE(img.data[0], nullptr);
    ASSERT_NE(base.data[0], nullptr);
    EXPECT_EQ(img.stride[0], 40);
    // The padded frame is 40 x 20. Luma skips 4 columns and 2 rows, 84 bytes; chroma begins after
    // 800 luma bytes and skips 4 columns and 1 row, which makes 844.
    EXPECT_EQ(img.data[0] - base.data[0], 4 + 2 * 40);
    EXPECT_EQ(img.data[1] - base.data[0], 20 * 40 + 4 + 40);
    std::memset(base.data[0], 1, static_cast<size_t>(40 * 20 * 3 / 2));
    EXPECT_EQ(moxImageReleaseV2(nullptr, &base), 0);
    // Release clears the plane pointer, so a second release of the same record is answered with 3
    // instead of freeing the block twice.
    EXPECT_EQ(base.data[0], nullptr);
    EXPECT_EQ(moxImageReleaseV2(nullptr, &base), 3);
    EXPECT_EQ(moxImageReleaseV2(nullptr, nullptr), 3);

    img = moxImageCreateV2NoPad(nullptr, 7, 6, kVIFormatNV12);  // odd width: nothing to lay out
    EXPECT_EQ(img.data[0], nullptr);
    img = moxImageCreateV2NoPad(nullptr, 8, 6, kVIFormatGrayS16);
    ASSERT_NE(img.data[0], nullptr);
    EXPECT_EQ(img.stride[0], 16);
    // Without padding the image's own data[0] is the start of the block, so no base record is
    // needed for the release.
    EXPECT_EQ(moxImageReleaseV2(nullptr, &img), 0);
}

TEST(MoxCreateImage, LayoutsByFormat) {
    struct Case {
        uint32_t format;
        int32_t w, h;
        bool planes;  // false: format, width and height kept with no planes
        int32_t strides[3];
        int64_t offsets[3];  // plane starts from data[0]; -1 for no plane
        int64_t block;
    };
    // Planes are packed without gaps: NV21 6x4 has 24 luma bytes, chroma at 24 and 12 more bytes,
    // 36 in all. The formats with one plane accept odd sizes, and so does code 51 for its height,
    // with two full planes of 4 x 3.
    const Case cases[] = {
        {kVIFormatNV21, 5, 4, false, {}, {-1, -1, -1}, 0},
        {kVIFormatNV21, 6, 4, true, {6, 6}, {0, 24, -1}, 36},
        {kVIFormatNV12, 6, 3, false, {}, {-1, -1, -1}, 0},
        {kVIFormatI420, 8, 4, true, {8, 4, 4}, {0, 32, 40}, 48},
        {kVIFormatYV12, 8, 4, true, {8, 4, 4}, {0, 32, 40}, 48},
        {kVIFormatYUV, 4, 2, true, {4, 4, 4}, {0, 8, 16}, 24},
        {35, 4, 2, true, {4, 4, 4}, {0, 8, 16}, 24},
        {10, 4, 2, true, {8, 8}, {0, 16, -1}, 24},
        {50, 5, 4, false, {}, {-1, -1, -1}, 0},
        {51, 4, 3, true, {4, 4}, {0, 12, -1}, 24},
        {kVIFormatR8G8B8, 5, 3, true, {15}, {0, -1, -1}, 45},
        {kVIFormatGray, 7, 3, true, {7}, {0, -1, -1}, 21},
        {kVIFormatGrayS16, 7, 3, true, {14}, {0, -1, -1}, 42},
        {44, 3, 3, true, {6}, {0, -1, -1}, 18},
        {kVIFormatGrayFLOAT, 3, 3, true, {12}, {0, -1, -1}, 36},
        {26, 2, 2, true, {16}, {0, -1, -1}, 32},
        {kVIFormatRawUnpacked14C4, 2, 2, true, {16}, {0, -1, -1}, 32},
    };
    // One capture spans all the cases, so the check after the loop covers the release of each
    // image made in it.
    MoxLogCapture log;
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        VImage img = moxCreateImage(c.w, c.h, c.format);
        EXPECT_EQ(img.format, c.format) << what;
        EXPECT_EQ(img.width, static_cast<uint32_t>(c.w)) << what;
        EXPECT_EQ(img.height, static_cast<uint32_t>(c.h)) << what;
        // A refused image owns no block, so the case ends before the fill and the release.
        if (!c.planes) {
            EXPECT_EQ(img.data[0], nullptr) << what;
            continue;
        }
        ASSERT_NE(img.data[0], nullptr) << what;
        for (int p = 0; p < 3; ++p) {
            if (c.offsets[p] < 0) {
                EXPECT_EQ(img.data[p], nullptr) << what;
                continue;
            }
            EXPECT_EQ(img.stride[p], c.strides[p]) << what << " plane " << p;
            EXPECT_EQ(img.data[p] - img.data[0], c.offsets[p]) << what << " plane " << p;
        }
        // The whole block is writable: a short block would damage the tail guard.
        std::memset(img.data[0], 0x33, static_cast<size_t>(c.block));
        EXPECT_EQ(moxReleaseImage(&img), 0) << what;
        EXPECT_EQ(img.data[0], nullptr) << what;
    }
    EXPECT_EQ(log.count("bounds"), 0) << log.all();

    // No create layout, impossible sizes: the all-zero record.
    EXPECT_TRUE(allZero(moxCreateImage(4, 4, 36)));
    EXPECT_TRUE(allZero(moxCreateImage(4, 4, 3)));
    // Two negative sides multiply to a positive 16, so each side has to be checked and not just
    // the product.
    EXPECT_TRUE(allZero(moxCreateImage(-4, -4, kVIFormatGray)));
    EXPECT_TRUE(allZero(moxCreateImage(0, 4, kVIFormatGray)));
    EXPECT_TRUE(allZero(moxCreateImage(46341, 46341, kVIFormatGray)));
    // 32760 x 32760 x 8 bytes is 8585740800, too large even for 32 unsigned bits, so the size must
    // be computed in a wider type before it is compared.
    EXPECT_TRUE(allZero(moxCreateImage(32760, 32760, kVIFormatRawUnpacked14C4)));

    VImage none;
    std::memset(&none, 0, sizeof(none));
    // Releasing a record without a block is reported as 3, the same as a null record, so callers
    // should test data[0] first if they treat that code as an error.
    EXPECT_EQ(moxReleaseImage(&none), 3);
    EXPECT_EQ(moxReleaseImage(nullptr), 3);
}

TEST(MoxImageGetFormatInfo, CopyableFormats) {
    struct Case {
        uint32_t format;
        int ret, planes, channels, bytes;
    };
    const Case cases[] = {
        {1, 0, 1, 3, 1},  {2, 0, 1, 3, 1},  {9, 0, 1, 1, 1},  {18, 0, 1, 1, 1}, {19, 0, 3, 1, 1},
        {21, 0, 1, 1, 4}, {22, 0, 1, 1, 2}, {23, 0, 1, 1, 4}, {24, 0, 1, 1, 2}, {25, 0, 1, 1, 4},
        {26, 0, 1, 1, 8}, {33, 0, 1, 3, 1}, {35, 0, 3, 1, 1}, {41, 0, 1, 2, 1}, {52, 0, 1, 4, 2},
        {53, 0, 1, 4, 2}, {4, 4, 1, 1, 1},  {8, 4, 1, 1, 1},  {17, 4, 1, 1, 1}, {20, 4, 1, 1, 1},
        {34, 4, 1, 1, 1}, {43, 4, 1, 1, 1}, {8193, 4, 1, 1, 1}, {999, 4, 1, 1, 1},
    };
    for (const Case& c : cases) {
        // The record has neither strides nor planes, so the answer has to come from the format
        // code alone.
        VImage img = record(c.format, 4, 4, {}, 0);
        // Starting from 7, a value found in no row, shows that the outputs are written even when
        // the call returns 4; they are then all 1.
        int32_t planes = 7, channels = 7, bytes = 7;
        EXPECT_EQ(moxImageGetFormatInfo(&img, &planes, &channels, &bytes), c.ret) << c.format;
        EXPECT_EQ(planes, c.planes) << c.format;
        EXPECT_EQ(channels, c.channels) << c.format;
        EXPECT_EQ(bytes, c.bytes) << c.format;
    }
}

// Owned test image with every byte numbered so copied rows are recognisable.
struct TestFrame {
    // img points into these vectors. Copying a TestFrame copies the bytes, but the copy's img
    // still points to the planes of the source frame, so a snapshot such as before is read through
    // planes and not through img.
    std::vector<std::vector<uint8_t>> planes;
    VImage img{};
    TestFrame(uint32_t format, int32_t w, int32_t h, std::vector<int32_t> strides, std::vector<int32_t> rows,
              uint8_t seed) {
        img.format = format;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        planes.resize(strides.size());
        for (size_t p = 0; p < strides.size(); ++p) {
            // rows needs one entry for each stride, as both are indexed by the plane number.
            planes[p].resize(static_cast<size_t>(strides[p]) * rows[p]);
            for (size_t i = 0; i < planes[p].size(); ++i) {
                // Frames of equal layout but different seeds differ at each position: seeds 1 and
                // 99 are 98 apart modulo 256. A copied byte can therefore be told from an
                // untouched one.
                planes[p][i] = static_cast<uint8_t>(seed + i * 7 + p * 13);
            }
            img.data[p] = planes[p].data();
            img.stride[p] = strides[p];
        }
    }
};

TEST(MoxCopyRows, RowRangesAndFormats) {
    const int32_t w = 640, h = 480;
    {
        TestFrame src(kVIFormatNV21, w, h, {w, w}, {h, h / 2}, 1);
        TestFrame dst(kVIFormatNV21, w, h, {w, w}, {h, h / 2}, 99);
        TestFrame before = dst;
        // The expected result for 3 to 5 is luma rows 4 and 5 with chroma row 2, as if both ends
        // moved up to the even numbers 4 and 6. One chroma row serves two luma rows, so luma and
        // chroma stay in step.
        EXPECT_EQ(moxCopyRows(&dst.img, &src.img, 3, 5), 0);
        for (int32_t r = 0; r < h; ++r) {
            const auto& expected = (r == 4 || r == 5) ? src.planes[0] : before.planes[0];
            ASSERT_EQ(0, std::memcmp(&dst.planes[0][r * w], &expected[r * w], w)) << "luma row " << r;
        }
        for (int32_t r = 0; r < h / 2; ++r) {
            const auto& expected = r == 2 ? src.planes[1] : before.planes[1];
            ASSERT_EQ(0, std::memcmp(&dst.planes[1][r * w], &expected[r * w], w)) << "chroma row " << r;
        }
        // One row past the height and a negative start are both refused. The full copy that
        // follows then has to make the frames equal.
        EXPECT_EQ(moxCopyRows(&dst.img, &src.img, 0, 481), 3);
        EXPECT_EQ(moxCopyRows(&dst.img, &src.img, -2, 4), 3);
        EXPECT_EQ(moxCopy(&dst.img, &src.img), 0);
        EXPECT_EQ(dst.planes, src.planes);
    }
    {
        // Padded Gray rows: only width bytes of each row are copied.
        TestFrame src(kVIFormatGray, 10, 4, {16}, {4}, 3);
        // The strides differ, 16 against 12, so the rows must be copied one by one. The last 2
        // bytes of each target row lie beyond the width and must keep their old values.
        TestFrame dst(kVIFormatGray, 10, 4, {12}, {4}, 50);
        TestFrame before = dst;
        EXPECT_EQ(moxCopy(&dst.img, &src.img), 0);
        for (int32_t r = 0; r < 4; ++r) {
            EXPECT_EQ(0, std::memcmp(&dst.planes[0][r * 12], &src.planes[0][r * 16], 10)) << r;
            EXPECT_EQ(0, std::memcmp(&dst.planes[0][r * 12 + 10], &before.planes[0][r * 12 + 10], 2)) << r;
        }
    }
    {
        // YUV copies all three planes; GrayS16 two bytes a sample.
        TestFrame src(kVIFormatYUV, 8, 4, {8, 8, 8}, {4, 4, 4}, 5);
        TestFrame dst(kVIFormatYUV, 8, 4, {8, 8, 8}, {4, 4, 4}, 77);
        EXPECT_EQ(moxCopy(&dst.img, &src.img), 0);
        EXPECT_EQ(dst.planes, src.planes);
        // Eight samples of two bytes fill the 16 byte stride, so whole planes can be compared
        // without leaving out padding.
        TestFrame s16(kVIFormatGrayS16, 8, 4, {16}, {4}, 5);
        TestFrame d16(kVIFormatGrayS16, 8, 4, {16}, {4}, 77);
        EXPECT_EQ(moxCopy(&d16.img, &s16.img), 0);
        EXPECT_EQ(d16.planes, s16.planes);
    }
    {
        TestFrame a(kVIFormatGray, 8, 4, {8}, {4}, 1);
        TestFrame wider(kVIFormatGray, 9, 4, {9}, {4}, 1);
        TestFrame other(kVIFormatGrayU16, 8, 4, {16}, {4}, 1);
        TestFrame nv21(kVIFormatNV21, 8, 4, {8, 8}, {4, 2}, 1);
        // This copy still points to the luma of nv21, which does no harm because the call must be
        // refused for its missing chroma plane before a row is written.
        TestFrame nv21NoChroma = nv21;
        nv21NoChroma.img.data[1] = nullptr;
        EXPECT_EQ(moxCopy(&wider.img, &a.img), 3);
        EXPECT_EQ(moxCopy(&other.img, &a.img), 3);
        EXPECT_EQ(moxCopy(nullptr, &a.img), 3);
        EXPECT_EQ(moxCopy(&a.img, nullptr), 3);
        EXPECT_EQ(moxCopy(&nv21NoChroma.img, &nv21.img), 3);
    }
}

TEST(MoxCopyRows, UnsupportedFormatIsLogged) {
    TestFrame src(kVIFormatNV12, 16, 8, {16, 16}, {8, 4}, 1);
    TestFrame dst(kVIFormatNV12, 16, 8, {16, 16}, {8, 4}, 9);
    TestFrame before = dst;
    MoxLogCapture log;
    testing::internal::CaptureStdout();
    // NV12 is a valid image format elsewhere in these tests, but the copy does not support it. It
    // returns 4, not the 3 used for bad arguments, and leaves the target unchanged.
    EXPECT_EQ(moxCopy(&dst.img, &src.img), 4);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dst.planes, before.planes);
    const auto lines = log.lines();
    // Stops the test on a wrong count, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, "LOG_DBG");
    // The file's own source path, as every file of the library names it (no build-machine path).
    EXPECT_EQ(lines[0].text.rfind("src/imgproc/mox_copy ", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(" ret=4\n"), std::string::npos) << lines[0].text;
    // The log line and the printed line must be the same text, including the newline.
    EXPECT_EQ(out, lines[0].text);
}

TEST(MoxLog, RetAndPtrLinesGoToLogAndStdout) {
    MoxLogCapture log;
    testing::internal::CaptureStdout();
    // Each line number is taken one line ahead of its macro call, so the call must stay directly
    // below; anything inserted between them breaks the expected text.
    const int retLine = __LINE__ + 1;
    MOX_LOG_RET(5);
    const int ptrLine = __LINE__ + 1;
    MOX_LOG_PTR(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    char ptrText[64];
    // The printed form of a null pointer depends on the C library, so the expected text is made
    // with the same conversion and not written out.
    std::snprintf(ptrText, sizeof(ptrText), "%p", static_cast<void*>(nullptr));
    const std::string expectedRet = "src/test/records " + std::to_string(retLine) + " ret=5\n";
    const std::string expectedPtr = "src/test/records " + std::to_string(ptrLine) + " ptr=" + ptrText + "\n";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.all();
    EXPECT_EQ(lines[0].text, expectedRet);
    EXPECT_EQ(lines[1].text, expectedPtr);
    for (const auto& line : lines) {
        EXPECT_EQ(line.priority, 6);
        EXPECT_EQ(line.tag, "LOG_DBG");
    }
    // Standard output must hold both lines in call order with nothing between or after them.
    EXPECT_EQ(out, expectedRet + expectedPtr);
}

}  // namespace
