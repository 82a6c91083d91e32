#include "portrait_fixture.h"

namespace zbtest {

std::string sampleDataDir() { return ZB_SAMPLE_DATA_DIR; }

PngImage readPng(const std::string&, int32_t, std::string* error) {
    if (error) *error = "not yet";
    return {};
}

bool Region::contains(float, float) const { return false; }

PortraitFixture::PortraitFixture() : error_("not yet") {}

const PortraitFixture& PortraitFixture::get() {
    static const PortraitFixture fixture;
    return fixture;
}

std::unique_ptr<PortraitOutlines> PortraitFixture::outlines(int32_t) const { return nullptr; }
std::vector<uint8_t> PortraitFixture::segInput(int32_t, int32_t) const { return {}; }
std::vector<int32_t> PortraitFixture::regionPixels(const Region&, int32_t, int32_t) { return {}; }
Nv21Frame rgbToNv21(const uint8_t*, int32_t, int32_t) { return {}; }

}  // namespace zbtest
