// The portrait enlarged 4x through the entry with the adapter's record for one level.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "imgops/skin_soften.h"
#include "portrait_fixture.h"
#include "skin_soften/vsoften_band.h"

namespace sst {

struct SoftenRun {
    static constexpr int32_t kW = 4 * zbtest::PortraitFixture::kSize, kH = kW;
    SkinSoftenParam param;
    std::vector<uint8_t> seg;
    VMask segMask{};
    std::unique_ptr<zbtest::PortraitOutlines> outlines;
    explicit SoftenRun(const zbtest::PortraitFixture& fx, int32_t level) : seg(fx.segInput(kW / 2, kH / 2)) {
        skinSoftenFillParam(1, {level}, &param);
        param.bEnableGPU = 0;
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

}  // namespace sst
