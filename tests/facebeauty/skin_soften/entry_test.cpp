// The engine's entry and its soften dispatch: argument and size checks, the copy, the caller's
// record, the mask dumps, the output formats, and the sample portrait softened at level 0.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "portrait_fixture.h"
#include "skin_soften/vsoften_band.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

// An engine with the default parameters (GPU off) and a segmentation mask of 255.
struct Entry {
    SkinSoftenParam param;
    SkinSoftenEngine e{};
    sst::Mask seg;
    Entry(int32_t w, int32_t h) : seg(std::max(w / 2, 1), std::max(h / 2, 1), 255) {
        memcpy(&param, &kSkinSoftenDefaultParam, sizeof(param));
        param.bEnableGPU = 0;
        e.pParam = &param;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = seg.get();
    }
};

std::vector<uint8_t> bytesOf(const VImage& f) {
    std::vector<uint8_t> b;
    for (uint32_t y = 0; y < f.height; ++y) b.insert(b.end(), f.data[0] + y * f.stride[0], f.data[0] + y * f.stride[0] + f.width);
    for (uint32_t y = 0; y < f.height / 2; ++y) b.insert(b.end(), f.data[1] + y * f.stride[1], f.data[1] + y * f.stride[1] + f.width);
    return b;
}

void noise(sst::Frame& f, uint32_t seed) {
    const ssc::Plane p = ssc::randomPlane(static_cast<int32_t>(f.v.width), static_cast<int32_t>(f.v.height), seed, 100, 160);
    for (int32_t y = 0; y < p.h; ++y) memcpy(f.v.data[0] + static_cast<int64_t>(y) * f.v.stride[0], &p.px[static_cast<size_t>(y) * p.w], p.w);
}

// NV21 over bytes of its own, any size.
struct RawFrame {
    std::vector<uint8_t> bytes;
    VImage v{};
    RawFrame(int32_t w, int32_t h, uint8_t fill) : bytes(static_cast<size_t>(w) * (h + (h + 1) / 2), fill) {
        v.format = kVIFormatNV21;
        v.width = static_cast<uint32_t>(w);
        v.height = static_cast<uint32_t>(h);
        v.data[0] = bytes.data();
        v.data[1] = bytes.data() + static_cast<size_t>(w) * h;
        v.stride[0] = v.stride[1] = w;
    }
};

TEST(SoftenEntry, SizesFormatsAndNullArguments) {
    struct Case {
        int32_t w, h;
        int res;
    } cases[] = {{14, 16, 3}, {16, 15, 3}, {17, 16, 3}, {16, 14, 3}};
    for (const Case& c : cases) {
        Entry en(c.w, c.h);
        RawFrame in(c.w, c.h, 90), out(c.w, c.h, 30);
        const std::vector<uint8_t> before = out.bytes;
        EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &out.v), c.res) << c.w << "x" << c.h;
        EXPECT_EQ(out.bytes, before) << c.w << "x" << c.h;
    }
    Entry en(16, 16);
    sst::Frame in(16, 16), out(16, 16), other(16, 18), nv12(16, 16, 128, kVIFormatNV12);
    EXPECT_EQ(MOXCSS_Process(nullptr, &in.v, &out.v), -1);
    EXPECT_EQ(MOXCSS_Process(&en.e, nullptr, &out.v), -1);
    EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &other.v), 2);
    EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &nv12.v), -4);
    VImage noPlane = out.v;
    noPlane.data[0] = nullptr;
    EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &noPlane), -1);
    // No levels, or more than the level tables hold: refused before the copy.
    for (int32_t levels : {0, kSoftenLevelNum + 1, 32, INT32_MAX}) {
        sst::Frame dst(16, 16, 30);
        en.param.lCurrentPyNum = levels;
        EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &dst.v), 3) << levels;
        EXPECT_EQ(dst.y(5, 5), 30) << levels;
    }
    en.e.pParam = nullptr;
    EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &out.v), -1);
}

TEST(SoftenEntry, SixteenBySixteenPassesTheSizeCheck) {
    Entry en(16, 16);
    sst::Frame in(16, 16, 90), out(16, 16, 30);
    // Accepted by the entry; its single band's margin of 28 rows is taller than the frame, which
    // the band's input check refuses with 2.
    const int res = MOXCSS_Process(&en.e, &in.v, &out.v);
    EXPECT_EQ(res, 2);
    // The copy came first whatever the later stages said.
    EXPECT_EQ(out.y(5, 5), 90);
}

TEST(SoftenEntry, CopiesAndKeepsTheCallersRecordAndInput) {
    Entry en(128, 96);
    sst::Frame in(128, 96), out(128, 96, 10);
    noise(in, 3);
    const std::vector<uint8_t> input = bytesOf(in.v);
    const SkinSoftenParam saved = en.param;
    const SkinSoftenEngine savedEngine = en.e;
    ASSERT_EQ(MOXCSS_Process(&en.e, &in.v, &out.v), 0);
    EXPECT_EQ(bytesOf(in.v), input);
    EXPECT_NE(bytesOf(out.v), input);  // softened: the segmentation mask covers the frame
    EXPECT_EQ(memcmp(&saved, &en.param, sizeof(saved)), 0);
    EXPECT_EQ(memcmp(&savedEngine, &en.e, sizeof(savedEngine)), 0);
    // In place: the same result as from a separate input.
    sst::Frame same(128, 96);
    noise(same, 3);
    ASSERT_EQ(MOXCSS_Process(&en.e, &same.v, &same.v), 0);
    EXPECT_EQ(bytesOf(same.v), bytesOf(out.v));
}

TEST(SoftenEntry, MasksDumpedOnEntryAndAfterTheMaskStage) {
    zbtest::TempDir dir;
    Entry en(128, 96);
    sst::Frame in(128, 96);
    noise(in, 5);
    {
        sst::Frame nv12(128, 96, 128, kVIFormatNV12);
        ssc::DumpSettings on(8, dir.path());
        zbtest::LogCapture log(6);
        EXPECT_EQ(MOXCSS_Process(&en.e, &in.v, &nv12.v), -4);
        EXPECT_FALSE(log.contains("filename")) << log.all();  // formats checked before any dump
    }
    ssc::DumpSettings on(8, dir.path());
    zbtest::LogCapture log(6);
    ASSERT_EQ(MOXCSS_Process(&en.e, &in.v, &in.v), 0);
    EXPECT_TRUE(log.contains("filename pmskSkin_0 mask")) << log.all();
    EXPECT_FALSE(log.contains("filename pmskSkin_1 mask")) << log.all();
    EXPECT_FALSE(log.contains("filename pmskSkinSeg mask"));
    // Two levels for a 96-row frame: the masks are at half size.
    FILE* f = fopen(dir.file("pmskSkin_1_64x48.gray").c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) fclose(f);
    f = fopen(dir.file("pmskSkinSeg_64x48.gray").c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) fclose(f);
}

// The dispatch with the masks given: every output format is softened as NV21.
TEST(SoftenDispatch, OtherFormatsAreSoftenedAsNv21AndOtherWorkFormatsKeepTheCopy) {
    const int32_t w = 128, h = 96;
    Entry en(w, h);
    en.param.lCurrentPyNum = 2;
    en.param.lTaskNum = 1;
    sst::Mask skin(w / 2, h / 2, 255);
    en.e.pmskSkin = en.e.pmskLSkin = skin.get();
    sst::Frame base(w, h);
    noise(base, 8);
    for (int32_t y = 0; y < h / 2; ++y) {
        for (int32_t x = 0; x < w; ++x) base.v.data[1][y * base.v.stride[1] + x] = static_cast<uint8_t>(100 + (x * 3 + y) % 50);
    }
    sst::Frame nv21(w, h);
    ASSERT_EQ(VProCurrentSkinArea(&en.e, &base.v, &nv21.v), 0);
    EXPECT_NE(bytesOf(nv21.v), bytesOf(base.v));
    for (uint32_t fmt : {kVIFormatNV12, kVIFormatYV12}) {
        sst::Frame src(w, h, 128, fmt), out(w, h, 128, fmt), expect(w, h, 128, fmt);
        ASSERT_EQ(VImgConvert(&base.v, &src.v), 0);
        ASSERT_EQ(VImgConvert(&nv21.v, &expect.v), 0);
        ASSERT_EQ(VProCurrentSkinArea(&en.e, &src.v, &out.v), 0) << fmt;
        for (int p = 0; p < 3; ++p) {
            if (out.v.data[p] == nullptr) continue;
            const uint32_t rows = p == 0 ? h : h / 2;
            const uint32_t bytes = p == 0 || fmt == kVIFormatNV12 ? w : w / 2;
            for (uint32_t y = 0; y < rows; ++y) {
                ASSERT_EQ(memcmp(out.v.data[p] + y * out.v.stride[p], expect.v.data[p] + y * expect.v.stride[p], bytes), 0)
                    << "format " << fmt << " plane " << p << " row " << y;
            }
        }
    }
    en.param.lWorkFormat = kVIFormatNV12;
    sst::Frame copy(w, h, 3);
    ASSERT_EQ(VProCurrentSkinArea(&en.e, &base.v, &copy.v), 0);
    EXPECT_EQ(bytesOf(copy.v), bytesOf(base.v));
    sst::Frame nv12(w, h, 128, kVIFormatNV12);
    EXPECT_EQ(VProCurrentSkinArea(&en.e, &base.v, &nv12.v), -4);
    EXPECT_EQ(VProCurrentSkinArea(nullptr, &base.v, &copy.v), -1);
}

// The portrait through the entry: level 0 softened hard with the full search; outside the
// segmentation mask grown by 2^(L+1) the luma is the input, also where a residual clips. At 512 x 512
// the five levels of the record shrink to two and the tables shift by 3: entry 3 is level 0.
TEST(SoftenEntry, PortraitLevelZeroWithTheFullSearch) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    const zbtest::Nv21Frame& frame = fx.nv21;
    const int32_t w = 512, h = 512;
    auto outlines = fx.outlines(1);
    std::vector<uint8_t> seg = fx.segInput(256, 256);
    VMask segMask{seg.data(), 256, 256, 256};
    Entry en(w, h);
    en.e.pOutlines = &outlines->rec;
    en.e.pmskSkinSeg = &segMask;
    en.param.softenLevel[3] = 100;
    en.param.nlWeight[3] = 82;
    en.param.filterType[3] = 2;
    std::vector<int32_t> cheeks;
    for (const auto& r : fx.regions.cheeks) {
        const auto px = zbtest::PortraitFixture::regionPixels(r, w, h);
        cheeks.insert(cheeks.end(), px.begin(), px.end());
    }
    auto variance = [&](const uint8_t* luma) { return ssc::meanPatchVariance(luma, w, h, w, cheeks); };
    std::vector<uint8_t> out = frame.bytes;
    VImage dst = frame.img;
    dst.data[0] = out.data();
    dst.data[1] = out.data() + w * h;
    ASSERT_EQ(MOXCSS_Process(&en.e, &frame.img, &dst), 0);
    const double before = variance(frame.bytes.data()), after = variance(out.data());
    printf("portrait through the entry: cheek variance %.2f -> %.2f drop %.1f %%\n", before, after,
           100.0 * (1.0 - after / before));
    EXPECT_LE(after, 0.62 * before);  // measured: 40.6 % lower (13.5 % without the non-local filter)
    // Outside the segmentation mask grown by 2^(L+1) = 8 pixels.
    ssc::Plane luma(w, h);
    memcpy(luma.px.data(), frame.bytes.data(), static_cast<size_t>(w) * h);
    const int32_t m = 7 << 2;
    const ssc::Plane model = ssc::refRoundTrip(ssc::refPad(luma, m), 2);
    int checked = 0, clipped = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            bool near = false;
            for (int32_t dy = -8; dy <= 8 && !near; dy += 2) {
                for (int32_t dx = -8; dx <= 8 && !near; dx += 2) {
                    const int32_t sx = std::min(std::max((x + dx) / 2, 0), 255), sy = std::min(std::max((y + dy) / 2, 0), 255);
                    near = seg[static_cast<size_t>(sy) * 256 + sx] != 0;
                }
            }
            if (near) continue;
            ++checked;
            clipped += model.at(x + m, y + m) != luma.at(x, y);
            ASSERT_EQ(out[static_cast<size_t>(y) * w + x], luma.at(x, y)) << x << "," << y;
        }
    }
    EXPECT_GT(checked, w * h / 4);
    EXPECT_GT(clipped, 0);  // the hot pixel at 286,509
}

}  // namespace
