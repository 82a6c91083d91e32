// The portrait enlarged 4x through the entry with the adapter's record for one level.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "imgops/skin_soften.h"
#include "portrait_fixture.h"
#include "skin_soften/vsoften_band.h"

namespace sst {

// Runs the enlarged portrait through MOXCSS_Process and gives the pixel sets to measure the result
// on. The constructor prepares parameters, a half-size skin mask and outlines once; process()
// points a fresh engine at them, so param may be changed between the two. segMask only borrows its
// pixels, so seg must not be resized afterwards. cheekPixels and grownSkin use the Y plane's
// raster order, index y * kW + x.
struct SoftenRun {
    static constexpr int32_t kW = 4 * zbtest::PortraitFixture::kSize, kH = kW;
    SkinSoftenParam param;
    std::vector<uint8_t> seg;
    VMask segMask{};
    std::unique_ptr<zbtest::PortraitOutlines> outlines;
    explicit SoftenRun(const zbtest::PortraitFixture& fx, int32_t level, int64_t gpu = 0)
        : seg(fx.segInput(kW / 2, kH / 2)) {
        skinSoftenFillParam(1, {level}, &param);
        param.bEnableGPU = gpu;
        segMask = {seg.data(), kW / 2, kW / 2, kH / 2};
        outlines = fx.outlines(4);
    }
    std::vector<uint8_t> process(const std::vector<uint8_t>& frame) {
        SkinSoftenEngine e{};
        e.pParam = &param;
        e.pOutlines = &outlines->rec;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = &segMask;
        VImage in{};
        in.format = kVIFormatNV21;
        in.width = kW;
        in.height = kH;
        in.data[0] = const_cast<uint8_t*>(frame.data());
        // The interleaved chroma rows follow the Y plane directly, so frame must hold kW * kH * 3
        // / 2 bytes.
        in.data[1] = in.data[0] + static_cast<size_t>(kW) * kH;
        in.stride[0] = in.stride[1] = kW;
        std::vector<uint8_t> out(frame.size());
        VImage dst = in;
        dst.data[0] = out.data();
        dst.data[1] = out.data() + static_cast<size_t>(kW) * kH;
        EXPECT_EQ(MOXCSS_Process(&e, &in, &dst), 0);
        return out;
    }
};

// Pixels (index y * width + x) of both cheek patches in the enlarged frame.
inline std::vector<int32_t> cheekPixels(const zbtest::PortraitFixture& fx) {
    std::vector<int32_t> px;
    for (const auto& r : fx.regions.cheeks) {
        const auto p = zbtest::PortraitFixture::regionPixels(r, SoftenRun::kW, SoftenRun::kH);
        px.insert(px.end(), p.begin(), p.end());
    }
    return px;
}

// 1 within grow pixels (a square) of the portrait's skin mask scaled to the frame, else 0.
inline std::vector<uint8_t> grownSkin(const zbtest::PortraitFixture& fx, int32_t grow) {
    constexpr int32_t kW = SoftenRun::kW, kH = SoftenRun::kH;
    // Whole-number enlargement: kW has to be a multiple of the mask width, or x / s could run past
    // the last column.
    const int32_t s = kW / fx.skinMask.width;
    auto skin = [&](int32_t x, int32_t y) {
        return fx.skinMask.pixels[static_cast<size_t>(y / s) * fx.skinMask.width + x / s] < 128;
    };
    std::vector<uint8_t> rows(static_cast<size_t>(kW) * kH, 0), near(rows.size(), 0);
    std::vector<int32_t> next(std::max(kW, kH) + 1);
    for (int32_t y = 0; y < kH; ++y) {
        // The sentinels lie 2^20 away, so a row without skin fails both distance tests. With grow
        // = 2 and skin only at x = 10, next sets x = 8 and 9, last sets 10 to 12, and 7 and 13
        // stay 0.
        int32_t last = -(1 << 20);
        next[kW] = 1 << 20;
        for (int32_t x = kW - 1; x >= 0; --x) next[x] = skin(x, y) ? x : next[x + 1];
        for (int32_t x = 0; x < kW; ++x) {
            if (skin(x, y)) last = x;
            rows[static_cast<size_t>(y) * kW + x] = (x - last <= grow) || (next[x] - x <= grow);
        }
    }
    // This pass reads rows and not the mask, which turns the horizontal reach into a square.
    for (int32_t x = 0; x < kW; ++x) {
        int32_t last = -(1 << 20);
        next[kH] = 1 << 20;
        for (int32_t y = kH - 1; y >= 0; --y) next[y] = rows[static_cast<size_t>(y) * kW + x] ? y : next[y + 1];
        for (int32_t y = 0; y < kH; ++y) {
            if (rows[static_cast<size_t>(y) * kW + x]) last = y;
            near[static_cast<size_t>(y) * kW + x] = (y - last <= grow) || (next[y] - y <= grow);
        }
    }
    return near;
}

}  // namespace sst
