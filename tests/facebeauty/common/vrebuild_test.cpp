// Image rebuild: the direct four-times path, the general path, differences and the band waits.
#include <gtest/gtest.h>

#include <thread>

#include "fb_test_util.h"
#include "test_support.h"

namespace {

using fbt::Img;
using fbt::px;

TEST(VImgRebuildTest, IdenticalLowImagesGiveTheFullImage) {
    Img full(64, 48, kVIFormatNV21), out(64, 48, kVIFormatNV21), low(16, 12, kVIFormatNV21), low2(32, 24, kVIFormatNV21);
    fbt::fillRandom(full.get(), 1);
    fbt::fillRandom(low.get(), 2);
    // Passing one image as both low-resolution inputs makes the two upsampled terms cancel, so the
    // output must equal the full image exactly.
    ASSERT_EQ(VImgRebuild(nullptr, full.get(), low.get(), low.get(), 0, 1, out.get(), nullptr), 0);  // fast path
    EXPECT_EQ(fbt::samples(out.v), fbt::samples(full.v));
    // General path: equal up to clamping, which does not act when the two upsamplings agree.
    fbt::fillRandom(low2.get(), 3);
    for (int mode : {0, 1}) {
        // The luma plane is cleared before each mode, so the second mode can't pass on what the
        // first one wrote.
        memset(out->data[0], 0, static_cast<size_t>(out->stride[0]) * 48);
        ASSERT_EQ(VImgRebuild(nullptr, full.get(), low2.get(), low2.get(), 0, mode, out.get(), nullptr), 0);
        EXPECT_EQ(fbt::samples(out.v), fbt::samples(full.v)) << "mode " << mode;
    }
}

TEST(VImgRebuildTest, FastPathMatchesItsPerSampleRule) {
    Img full(40, 24, kVIFormatNV21), out(40, 24, kVIFormatNV21), low(10, 8, kVIFormatNV21), done(10, 8, kVIFormatNV21);
    fbt::fillRandom(full.get(), 4);
    fbt::fillRandom(low.get(), 5);
    fbt::fillRandom(done.get(), 6);
    // The stripe begins at low-resolution row 2. Its 24 rows need 24 / 4 = 6 low rows, which end
    // exactly at the 8 available.
    const int r0 = 2;
    ASSERT_EQ(VImgRebuild(nullptr, full.get(), low.get(), done.get(), r0, 1, out.get(), nullptr), 0);
    // Bilinear four-times upsampling of one sample, with weights in quarters that multiply to
    // sixteenths, rounded once. Unlike a pixel-centre mapping, destination row 4k falls exactly on
    // source row k. The next row and column are held at the last one: y = 20 to 23 here use row 7
    // twice. step and c select one byte of an interleaved chroma pair.
    auto up = [](const VImage& img, int p, int x, int y, int r0p, int step, int c, int rows, int cols) {
        const int k = r0p + y / 4, k1 = std::min(k + 1, rows - 1), j = y % 4;
        const int i = x / 4, i1 = std::min(i + 1, cols - 1), m = x % 4;
        auto s = [&](int r, int col) { return int(px(img, p, step * col + c, r)); };
        return ((4 - j) * ((4 - m) * s(k, i) + m * s(k, i1)) + j * ((4 - m) * s(k1, i) + m * s(k1, i1)) + 8) >> 4;
    };
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
            const int v = px(full.v, 0, x, y) - up(low.v, 0, x, y, r0, 1, 0, 8, 10) + up(done.v, 0, x, y, r0, 1, 0, 8, 10);
            ASSERT_EQ(px(out.v, 0, x, y), std::min(std::max(v, 0), 255)) << x << "," << y;
        }
    }
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 20; ++x) {
            for (int c = 0; c < 2; ++c) {
                // Chroma has half the rows, so the start row is halved as well; the low plane has
                // 4 rows of 5 pairs.
                const int v = px(full.v, 1, 2 * x + c, y) - up(low.v, 1, x, y, r0 / 2, 2, c, 4, 5) +
                              up(done.v, 1, x, y, r0 / 2, 2, c, 4, 5);
                ASSERT_EQ(px(out.v, 1, 2 * x + c, y), std::min(std::max(v, 0), 255)) << x << "," << y;
            }
        }
    }
    // Clamping at the top: full 250, up(low) 10, up(lowDone) 30 gives 255.
    memset(full->data[0], 250, static_cast<size_t>(full->stride[0]) * 24);
    memset(low->data[0], 10, static_cast<size_t>(low->stride[0]) * 8);
    memset(done->data[0], 30, static_cast<size_t>(done->stride[0]) * 8);
    ASSERT_EQ(VImgRebuild(nullptr, full.get(), low.get(), done.get(), 0, 1, out.get(), nullptr), 0);
    EXPECT_EQ(px(out.v, 0, 17, 9), 255);
    // A stripe that runs past the low-resolution rows is refused.
    zbtest::LogCapture log;
    // Starting at row 3, the six low rows needed would end at 9, one past the 8 that exist.
    EXPECT_EQ(VImgRebuild(nullptr, full.get(), low.get(), done.get(), 3, 1, out.get(), nullptr), 2);
}

TEST(VImgRebuildTest, ArgumentChecksAndStripeBounds) {
    // The last two images each break one size rule: other is narrower than low, and out has 40
    // rows against the 48 of the full image.
    Img full(64, 48, kVIFormatNV21), low(32, 24, kVIFormatNV21), other(30, 24, kVIFormatNV21), out(64, 40, kVIFormatNV21);
    EXPECT_EQ(VImgRebuild(nullptr, nullptr, low.get(), low.get(), 0, 1, full.get(), nullptr), -1);
    EXPECT_EQ(VImgRebuild(nullptr, full.get(), low.get(), other.get(), 0, 1, full.get(), nullptr), 2);
    EXPECT_EQ(VImgRebuild(nullptr, full.get(), low.get(), low.get(), 0, 1, out.get(), nullptr), 2);
    zbtest::LogCapture log;
    // A stripe whose rows run past the upsampled image: refused instead of read past its end.
    EXPECT_EQ(VImgRebuild(nullptr, full.get(), low.get(), low.get(), 1, 1, full.get(), nullptr), 2);
    // At a ratio of two the 48 rows need 24 low rows; starting at row 1 they would end at 25.
    EXPECT_TRUE(log.contains("VImgRebuild")) << log.all();
    Img bgr(64, 48, kVIFormatB8G8R8), lbgr(32, 24, kVIFormatB8G8R8);
    EXPECT_EQ(VImgRebuild(nullptr, bgr.get(), lbgr.get(), lbgr.get(), 0, 1, bgr.get(), nullptr), -4);

    // Difference and sum of the 16-bit layout.
    Img a(18, 4, kVIFormatNV21), b(18, 4, kVIFormatNV21), d(18, 4, kVIFormatNV21S16), s(18, 4, kVIFormatNV21);
    fbt::fillRandom(a.get(), 7);
    fbt::fillRandom(b.get(), 8);
    ASSERT_EQ(VImgDiffS16(a.get(), b.get(), d.get()), 0);
    ASSERT_EQ(VImgAddS16(b.get(), d.get(), s.get()), 0);
    EXPECT_EQ(fbt::samples(s.v), fbt::samples(a.v));
    // The stride is added after the cast to int16_t, so for this format it counts samples, not
    // bytes.
    const int16_t* d1 = reinterpret_cast<const int16_t*>(d->data[1]) + d->stride[1];
    EXPECT_EQ(d1[17], px(a.v, 1, 17, 1) - px(b.v, 1, 17, 1));
    // The destination here is an 8-bit image, which can't hold differences; that gives -1, while
    // an unsupported source format gives -4.
    EXPECT_EQ(VImgDiffS16(a.get(), b.get(), s.get()), -1);
    EXPECT_EQ(VImgDiffS16(bgr.get(), b.get(), d.get()), -4);
    EXPECT_EQ(VImgAddS16(bgr.get(), d.get(), s.get()), -4);
}

TEST(VImgRebuildTest, BandsOfOneFrameWaitForTheirNeighbours) {
    // Three stripes of 16 rows rebuilt in place at once give the whole-frame result.
    const int W = 64, H = 48, n = 3;
    Img full(W, H, kVIFormatNV21), whole(W, H, kVIFormatNV21), low(W / 2, H / 2, kVIFormatNV21), done(W / 2, H / 2, kVIFormatNV21);
    fbt::fillRandom(full.get(), 9);
    fbt::fillRandom(low.get(), 10);
    fbt::fillRandom(done.get(), 11);
    // The reference has to be computed before the threads start, because the stripes overwrite the
    // full image in place.
    ASSERT_EQ(VImgRebuild(nullptr, full.get(), low.get(), done.get(), 0, 1, whole.get(), nullptr), 0);
    // One flag per band, shared by all threads and zero at the start. The bands use them to learn
    // when a neighbour has finished reading the rows it shares with them.
    std::atomic<int64_t> flags[n];
    for (auto& f : flags) f.store(0);
    // The vector gets its full size before any thread starts, so the addresses handed to the
    // threads stay valid.
    std::vector<VImage> stripes(n);
    // -9 is not a result used in these tests, so a band that never stored its status is told apart
    // from one that returned 0.
    int results[n] = {-9, -9, -9};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        stripes[i] = VImgGetOffset(full.get(), 0, 16 * i);
        stripes[i].height = 16;
        // The index is captured by value because the loop changes i while earlier threads may
        // still be running.
        threads.emplace_back([&, i] {
            VRebuildBand band = {flags, i, n};
            // Input and output are the same stripe, which is when the band record matters. Sixteen
            // rows at a ratio of two use 8 low rows, so band i starts at low row 8 * i.
            results[i] = VImgRebuild(nullptr, &stripes[i], low.get(), done.get(), 8 * i, 1, &stripes[i], &band);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(fbt::samples(full.v), fbt::samples(whole.v));

    // An index outside the band count fails, logged.
    std::atomic<int64_t> f2[2] = {{0}, {0}};
    // With two bands the valid indices are 0 and 1, so index 2 would also lie past the end of the
    // flag array.
    VRebuildBand bad = {f2, 2, 2};
    VImage stripe = VImgGetOffset(full.get(), 0, 0);
    stripe.height = 16;
    zbtest::LogCapture log;
    EXPECT_EQ(VImgRebuild(nullptr, &stripe, low.get(), done.get(), 0, 1, &stripe, &bad), 2);
    EXPECT_TRUE(log.contains("VImgRebuild")) << log.all();
    // A band record with a separate output is ignored.
    Img sep(W, 16, kVIFormatNV21);
    VRebuildBand lonely = {f2, 0, 2};
    EXPECT_EQ(VImgRebuild(nullptr, &stripe, low.get(), done.get(), 0, 1, sep.get(), &lonely), 0);
    // With a separate output no band can overwrite rows another still has to read, so the call
    // returns without raising its flag or waiting for band 1.
    EXPECT_EQ(f2[0].load(), 0);
}

TEST(VImgRebuildTest, ABandWhoseNeighbourNeverRunsGivesUpWithoutWriting) {
    Img full(64, 48, kVIFormatNV21), low(32, 24, kVIFormatNV21), done(32, 24, kVIFormatNV21);
    fbt::fillRandom(full.get(), 12);
    fbt::fillRandom(low.get(), 13);
    fbt::fillRandom(done.get(), 14);
    const std::vector<uint8_t> before = fbt::samples(full.v);
    std::atomic<int64_t> flags[2] = {{0}, {0}};
    // Band 0 of 2 runs alone: nothing ever raises the flag of band 1, so the wait can end only by
    // its time limit.
    VRebuildBand band = {flags, 0, 2};
    VImage stripe = VImgGetOffset(full.get(), 0, 0);
    stripe.height = 16;
    zbtest::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VImgRebuild(nullptr, &stripe, low.get(), done.get(), 0, 1, &stripe, &band), 2);
    // The 2000 ms on top of the wait limit leave room for a slow machine; the point is that the
    // call returns at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kVRebuildWaitMs + 2000));
    // Giving up must come before the first write, since a half-rebuilt stripe would mix old and
    // new rows.
    EXPECT_EQ(fbt::samples(full.v), before);
    EXPECT_EQ(flags[0].load(), 1);  // a failed band still lets its neighbours go
    EXPECT_TRUE(log.contains("never read its rows")) << log.all();
}

}  // namespace
