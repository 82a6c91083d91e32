// Image helpers of the algorithm: views into frames, float RGB to bytes, OpenCL images and the
// "UV" colour fix, this last on the host's OpenCL against a CPU oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "require_opencl.h"
#include "test_support.h"

namespace {

// The window must share the source's memory: the test compares plane addresses and strides, not
// pixels. A rect is left, top, right, bottom with the last two exclusive, so {10, 4, 30, 20} gives
// a view of 20 x 16 whose luma starts at byte 4 * 64 + 10 = 266.
TEST(CropImageView, WindowsOfEachFormat) {
    std::vector<uint8_t> luma(64 * 40), chroma(64 * 20), rgb(3 * 50 * 30 + 16);
    VImage nv12{};
    nv12.format = kVIFormatNV12;
    nv12.width = 60;
    nv12.height = 40;
    nv12.data[0] = luma.data();
    nv12.data[1] = chroma.data();
    // The stride is wider than the 60 pixels of a row, so an offset worked out from the width
    // would miss: 4 * 60 + 10 = 250 instead of 266.
    nv12.stride[0] = 64;
    nv12.stride[1] = 64;
    struct Case {
        const char* what;
        VImage src;
        int32_t rect[4];
        uint8_t* plane0;
        uint8_t* plane1;
    };
    VImage nv21 = nv12;
    nv21.format = kVIFormatNV21;
    VImage gray = nv12;
    gray.format = kVIFormatGray;
    gray.data[1] = nullptr;
    // Packed RGB has two spare bytes after the 150 of a row, and the left edge counts three bytes
    // a pixel: column 4 of row 2 lies at 2 * 152 + 12 = 316.
    VImage packed{};
    packed.format = kVIFormatR8G8B8;
    packed.width = 50;
    packed.height = 30;
    packed.data[0] = rgb.data();
    packed.stride[0] = 152;
    const Case cases[] = {
        {"NV12 even corner", nv12, {10, 4, 30, 20}, &luma[4 * 64 + 10], &chroma[2 * 64 + 10]},
        {"NV12 odd top starts at chroma row (top - 1) / 2", nv12, {10, 5, 30, 21}, &luma[5 * 64 + 10],
         &chroma[2 * 64 + 10]},
        {"NV21", nv21, {2, 6, 8, 10}, &luma[6 * 64 + 2], &chroma[3 * 64 + 2]},
        {"Gray", gray, {3, 7, 13, 17}, &luma[7 * 64 + 3], nullptr},
        {"R8G8B8 three bytes a pixel", packed, {4, 2, 14, 12}, &rgb[2 * 152 + 12], nullptr},
    };
    for (const Case& c : cases) {
        VImage view{};
        cropImageView(c.src, view, c.rect);
        EXPECT_EQ(view.format, c.src.format) << c.what;
        EXPECT_EQ(view.width, uint32_t(c.rect[2] - c.rect[0])) << c.what;
        EXPECT_EQ(view.height, uint32_t(c.rect[3] - c.rect[1])) << c.what;
        EXPECT_EQ(view.data[0], c.plane0) << c.what;
        EXPECT_EQ(view.stride[0], c.src.stride[0]) << c.what;
        if (c.plane1 != nullptr) {
            EXPECT_EQ(view.data[1], c.plane1) << c.what;
            EXPECT_EQ(view.stride[1], c.src.stride[1]) << c.what;
        }
    }
}

// A format the crop does not handle must leave size, stride and plane pointer alone, yet the view
// takes over the source's format and the refusal is logged.
TEST(CropImageView, OtherFormatsWriteOnlyTheFormat) {
    std::vector<uint8_t> plane(64 * 64);
    VImage src{};
    src.format = kVIFormatI420;
    src.width = 64;
    src.height = 64;
    src.data[0] = plane.data();
    src.stride[0] = 64;
    VImage view{};
    // Marker values: a crop that went ahead would put 8 and 64 here instead of 5 and 9.
    view.width = 5;
    view.stride[0] = 9;
    zbtest::LogCapture log(5);
    const int32_t rect[4] = {2, 2, 10, 10};
    cropImageView(src, view, rect);
    EXPECT_EQ(view.format, uint32_t(kVIFormatI420));
    EXPECT_EQ(view.width, 5u);
    EXPECT_EQ(view.stride[0], 9);
    EXPECT_EQ(view.data[0], nullptr);
    EXPECT_TRUE(log.contains("srcImg.format(8) == dstImg.format(8) but do not support")) << log.all();
}

// The expected bytes follow (v + 1) * 127.5 with the fraction dropped, held to 0..255: 0.5 gives
// 191.25 and so 191, -0.5 gives 63.75 and so 63. NaN has to come out as 0, and values as large as
// 1e30 must clamp before the narrowing to a byte.
TEST(RgbFloatToU8, MapsClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // (value, byte) pairs; two rows of two pixels, the destination rows wider than needed.
    const std::vector<std::pair<float, uint8_t>> table = {
        {-1.f, 0}, {0.f, 127}, {1.f, 255}, {-3.f, 0}, {2.f, 255}, {nan, 0},
        {0.5f, 191}, {-0.5f, 63}, {0.999f, 254}, {-0.999f, 0}, {1e30f, 255}, {-1e30f, 0},
    };
    // A source row takes 24 bytes of floats plus 8 spare, a target row 6 bytes plus 5 spare, so
    // code that stepped by width instead of by stride would fail on the second row.
    const int w = 2, h = 2, srcStride = 3 * w * 4 + 8, dstStride = 3 * w + 5;
    std::vector<uint8_t> src(size_t(srcStride) * h), dst(size_t(dstStride) * h, 0xEE);
    for (int y = 0; y < h; ++y) {
        float* row = reinterpret_cast<float*>(src.data() + y * srcStride);
        for (int i = 0; i < 3 * w; ++i) row[i] = table[size_t(y * 3 * w + i)].first;
    }
    VImage s{}, d{};
    s.format = kVIFormatRF32GF32BF32;
    s.width = w;
    s.height = h;
    s.data[0] = src.data();
    s.stride[0] = srcStride;
    d.format = kVIFormatR8G8B8;
    d.width = w;
    d.height = h;
    d.data[0] = dst.data();
    d.stride[0] = dstStride;
    rgbFloatToU8(s, d);
    for (int y = 0; y < h; ++y) {
        for (int i = 0; i < 3 * w; ++i) {
            const auto& entry = table[size_t(y * 3 * w + i)];
            EXPECT_EQ(dst[size_t(y * dstStride + i)], entry.second) << "value " << entry.first;
        }
        EXPECT_EQ(dst[size_t(y * dstStride + 3 * w)], 0xEE) << "row padding untouched";
    }
}

// ---------------------------------------------------------------- OpenCL helpers

// A handle's GPU set-up (context, kernels, work images) for the tests below.
struct GpuAlgo : ::testing::Test {
    // Declared before algo, which receives its address, so that it is destroyed after it.
    BiltaConfig config;
    std::unique_ptr<BiltaAlgo> algo;
    void SetUp() override {
        REQUIRE_OPENCL();
        // A skipped set-up leaves algo null. GoogleTest still calls TearDown then, which is why
        // that tests the pointer before destroying.
        if (::testing::Test::IsSkipped()) return;
        algo = std::make_unique<BiltaAlgo>(&config, nullptr);
        BiltaCreateParam p{};
        ASSERT_EQ(algo->create(p), 0);
    }
    void TearDown() override {
        if (algo) {
            EXPECT_EQ(algo->destroy(), 0);
        }
    }
    ubo::OpenclContext& ctx() { return *ubo::OpenclContext::getInstance(std::string()); }

    // Reads one byte per texel into rows without padding, so it suits one-channel 8-bit images;
    // for packed RGB the caller passes three times the pixel width. The read blocks, so out is
    // filled before it is returned.
    std::vector<uint8_t> read(const cl::Image2D& image, size_t width, size_t height) {
        std::vector<uint8_t> out(width * height);
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {width, height, 1};
        EXPECT_EQ(clEnqueueReadImage(ctx().getQueue()(), image(), CL_TRUE, origin, region, width, 0, out.data(), 0,
                                     nullptr, nullptr),
                  CL_SUCCESS);
        return out;
    }
};

size_t imageWidth(const cl::Image2D& image) {
    // Stays 0 if the query fails, which then shows as a wrong width.
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_WIDTH, sizeof(v), &v, nullptr);
    return v;
}

TEST_F(GpuAlgo, CreateMakesTheWorkImages) {
    for (int i = 0; i < kWorkImageNum; ++i) {
        const VImage& w = algo->workImage(i);
        EXPECT_NE(w.data[0], nullptr) << i;
        EXPECT_EQ(w.width, 512u);
        EXPECT_EQ(w.height, 512u);
        EXPECT_EQ(w.format, uint32_t(kVIFormatGray));
    }
    EXPECT_GE(BiltaAlgo::gpuHolderCount(), 1);
}

TEST_F(GpuAlgo, TwoChannelImagesFollowTheDevice) {
    auto luma = createCLImage2D(20, 10, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    // A two-channel image may be stored wider than asked: with a scale of 2 from the context, the
    // 10 columns here become 20, while the one-channel image keeps its 20.
    auto chroma = createCLImage2D(10, 5, CL_RG, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    ASSERT_TRUE(luma && chroma);
    EXPECT_EQ(imageWidth(*luma), 20u);
    EXPECT_EQ(imageWidth(*chroma), 10u * ctx().twoChannelScale());
}

// The colour fix keeps the image's own luma and takes the reference's chroma. Oracle: the CPU
// conversions of the image operations (BT.601 full range).
TEST_F(GpuAlgo, ColourFixJoinsOwnLumaWithReferenceChroma) {
    const int w = 16, h = 8;
    std::vector<uint8_t> imageRgb(size_t(w) * h * 3), refRgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* a = &imageRgb[(size_t(y) * w + x) * 3];
            uint8_t* b = &refRgb[(size_t(y) * w + x) * 3];
            // Over 16 x 8 pixels no gradient leaves the byte range: the red here ends at 40 + 9 *
            // 15 = 175 and the blue at 200 - 5 * 15 = 125, so the oracle sees no wrap-around
            // jumps.
            a[0] = uint8_t(40 + 9 * x);
            a[1] = uint8_t(60 + 7 * y);
            a[2] = uint8_t(200 - 5 * x);
            b[0] = uint8_t(220 - 3 * y);
            b[1] = uint8_t(90 + 4 * x);
            b[2] = uint8_t(30 + 11 * y);
        }
    }
    for (int format : {kVIFormatNV12, kVIFormatNV21}) {
        // Packed RGB goes into a one-channel image three texels wide per pixel, here 48 x 8. The
        // host bytes are copied at creation, so the in-place fix leaves imageRgb as it was for the
        // oracle and for the final comparison.
        auto image = createCLImage2D(size_t(w) * 3, h, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                     w * 3, imageRgb.data());
        auto reference = createCLImage2D(size_t(w) * 3, h, CL_R, CL_UNSIGNED_INT8,
                                         CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, w * 3, refRgb.data());
        convertRgbYuvCL(*image, *reference, w, h, format);
        const std::vector<uint8_t> got = read(*image, size_t(w) * 3, h);

        // CPU: luma of the image, chroma of the reference, back to RGB.
        ImageBuffer yuvA(nullptr, w, h, uint32_t(format)), yuvB(nullptr, w, h, uint32_t(format));
        ImageBuffer rgbOut(nullptr, w, h, kVIFormatR8G8B8);
        VImage a{}, b{};
        a.format = b.format = kVIFormatR8G8B8;
        a.width = b.width = w;
        a.height = b.height = h;
        a.stride[0] = b.stride[0] = w * 3;
        a.data[0] = imageRgb.data();
        b.data[0] = refRgb.data();
        ASSERT_EQ(rgb2yuv(a, yuvA.image()), 0);
        ASSERT_EQ(rgb2yuv(b, yuvB.image()), 0);
        // Copies the image header only: plane 0 still points at yuvA's luma, and the chroma
        // pointer and stride are redirected to yuvB, so both buffers must outlive the conversion
        // back.
        VImage joined = yuvA.image();
        joined.data[1] = yuvB.image().data[1];
        joined.stride[1] = yuvB.image().stride[1];
        ASSERT_EQ(yuv2rgb(joined, rgbOut.image()), 0);
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int i = 0; i < w * 3; ++i) {
                const int want = rgbOut.image().data[0][size_t(y) * rgbOut.image().stride[0] + i];
                worst = std::max(worst, std::abs(int(got[size_t(y) * w * 3 + i]) - want));
            }
        }
        EXPECT_LE(worst, 3) << "format " << format;
        EXPECT_NE(got, imageRgb) << "format " << format << ": the chroma changed";
    }
}

TEST_F(GpuAlgo, ColourFixWithAnUnsupportedFormatLeavesTheImage) {
    const int w = 8, h = 4;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 5);
    auto image = createCLImage2D(size_t(w) * 3, h, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                 w * 3, rgb.data());
    // Created without data, since a refused format must end the fix before the reference matters.
    auto reference = createCLImage2D(size_t(w) * 3, h, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    zbtest::LogCapture log(5);
    convertRgbYuvCL(*image, *reference, w, h, kVIFormatGray);
    EXPECT_TRUE(log.contains("rgb2yuvCL failed! ret 3")) << log.all();
    EXPECT_EQ(read(*image, size_t(w) * 3, h), rgb);
}

}  // namespace
