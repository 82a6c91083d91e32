// Detail boost of a signed 8-bit pyramid level with a gain table and an optional hold-back mask.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/vpyramid.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

// Boosts small and medium values of a signed 8-bit plane inside a rectangle, using a gain looked
// up by magnitude. VPySharpen builds the gain table, stretches the mask rows to the rectangle's
// width once, then sends each output row with its matching mask row to the scalar or vector
// kernel. Mask 255 keeps the input value and mask 0 applies the full gain. Each output depends
// only on the pixel at the same place, so source and destination may be the same plane.
inline int8_t sharpenPixel(int32_t d, int32_t m, const uint8_t* g) {
    // Gain 32 is neutral. The shift rounds towards minus infinity, so gain 46 turns 1 into 1 but
    // -1 into -2.
    const int32_t s = (g[d < 0 ? -d : d] * d) >> 5;
    const int32_t v = m * d + s * (255 - m);
    // Approximates a rounded division by 255. For d = 20, gain 124 and m = 0, s is 77, v is 19635
    // and the result is 77; with m = 255 it is 20 again.
    const int32_t r = ((v + 128) >> 8) + ((v + 32768) >> 16);
    return static_cast<int8_t>(std::min(std::max(r, -128), 127));
}

void sharpenRow_C(const int8_t* s, int8_t* d, const uint8_t* m, int32_t n, const uint8_t* g) {
    for (int32_t x = 0; x < n; ++x) d[x] = sharpenPixel(s[x], m[x], g);
}

// Eight columns at a time; -128 is raised to -127 and the gain product saturated, which gives
// the values of the scalar rule for every input.
void sharpenRow_NEON(const int8_t* s, int8_t* d, const uint8_t* m, int32_t n, const uint8_t* g) {
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const int8x8_t dv = vmax_s8(vld1_s8(s + x), vdup_n_s8(-127));
        uint8_t idx[8];
        vst1_u8(idx, vreinterpret_u8_s8(vabs_s8(dv)));
        uint8_t gains[8];
        for (int k = 0; k < 8; ++k) gains[k] = g[idx[k]];
        const int16x8_t d16 = vmovl_s8(dv);
        const int16x8_t g16 = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(gains)));
        // (g * d) >> 5 fits 16 bits: |g * d| <= 255 * 127.
        const int16x8_t sv = vmovl_s8(vqmovn_s16(vshrq_n_s16(vmulq_s16(g16, d16), 5)));
        const int16x8_t m16 = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(m + x)));
        const int16x8_t im = vsubq_s16(vdupq_n_s16(255), m16);
        // Both factors stay within -128..127 and the weights sum to 255, so v never leaves 16
        // bits. In that range the second term of sharpenPixel is 0, leaving just the rounding
        // shift by 8.
        const int16x8_t v = vmlaq_s16(vmulq_s16(m16, d16), sv, im);
        vst1_s8(d + x, vqmovn_s16(vrshrq_n_s16(v, 8)));
    }
    // The tail goes to the scalar kernel instead of an overlapping block, which would sharpen some
    // columns twice when working in place.
    sharpenRow_C(s + x, d + x, m + x, n - x, g);
}

}  // namespace

int VPySharpen(void* mem, const int8_t* src, int8_t* dst, int32_t pitch, const uint32_t* rect, const VMask* mask,
               const uint32_t* maskRect, const int32_t* pad, uint32_t margin, int32_t strength) {
    if (dst == nullptr || src == nullptr || rect == nullptr) return V_ERR_NULL;
    if (pitch < 1 || strength < 0) return V_ERR_PARAM;
    if (strength == 0) return V_ERR_NOTHING;
    // The magnitude of -128 is 128, hence 129 entries.
    uint8_t* g = static_cast<uint8_t*>(VMemAlloc(mem, 129));
    if (g == nullptr) {
        VLOG_ALLOC(129);
        return V_ERR_NOMEM;
    }
    for (int32_t i = 0; i <= 128; ++i) {
        // The weight climbs as i * i / 16 up to 3, peaks at 4 with about 0.82 and then decays, so
        // large values stay almost unchanged. With strength 128, i = 4 gives t = 208 and gain 104
        // + 32 = 136, which takes 4 to 17.
        const float w = i < 4 ? static_cast<float>(i * i) * 0.0625f : static_cast<float>(std::exp(-0.05 * i));
        const int32_t t = static_cast<int32_t>(w * 255.0f);
        g[i] = static_cast<uint8_t>((((strength & 255) * t) >> 8) + 32);
    }
    const int64_t x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    const int64_t width = x1 - x0;
    const bool useMask = mask != nullptr && mask->data != nullptr && maskRect != nullptr && pad != nullptr &&
                         maskRect[2] > maskRect[0] && mask->width > 0 && mask->height > 0;
    int64_t rowFirst = y0, rowEnd = y1;
    if (useMask) {
        if (pad[1] >= 1) rowFirst = std::max<int64_t>(y0 - margin, 0);
        // Only the top extension is clamped; the planes must hold the extra margin rows below y1.
        if (pad[3] >= 1) rowEnd = y1 + margin;
    }
    if (width <= 0 || rowEnd <= rowFirst) {
        VMemFree(mem, g);
        return V_OK;
    }
    const int64_t maskRows = useMask ? mask->height : 1;
    // Without a mask this is a single zeroed row, shared by all output rows, which means full
    // boost everywhere.
    uint8_t* block = static_cast<uint8_t*>(calloc(static_cast<size_t>(width * maskRows), 1));
    if (block == nullptr) {
        VMemFree(mem, g);
        return V_ERR_NOMEM;
    }
    float r = 0.0f;
    int64_t m1 = 0;
    if (useMask) {
        const int64_t mrw = static_cast<int64_t>(maskRect[2]) - maskRect[0];
        // Column step in 1/32768 units: a mask 64 wide over a rectangle 128 wide steps by 16384,
        // so column 10 reads mask column 5.
        const int64_t step = static_cast<int64_t>(mask->width) * 32768 / mrw;
        for (int64_t my = 0; my < maskRows; ++my) {
            const uint8_t* mrow = mask->data + my * mask->pitch;
            uint8_t* o = block + my * width;
            for (int64_t c = 0; c < width; ++c) {
                // Columns stay inside both the rectangle and the mask.
                const int64_t col = std::min(std::min(width - 1, (c * step) >> 15), static_cast<int64_t>(mask->width) - 1);
                o[c] = mrow[col];
            }
        }
        r = static_cast<float>(mask->width) / static_cast<float>(mrw);
        m1 = static_cast<int64_t>(maskRect[1]) - (pad[1] >= 1 ? static_cast<int64_t>(margin) : 0);
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int64_t y = rowFirst, k = 0; y < rowEnd; ++y, ++k) {
        const uint8_t* m = block;
        if (useMask) {
            // Rows use the horizontal ratio r as well. Positions above or below the mask clamp to
            // its first or last row.
            int64_t my = static_cast<int64_t>(r * static_cast<float>(m1 + k));
            my = std::min<int64_t>(std::max<int64_t>(my, 0), maskRows - 1);
            m = block + my * width;
        }
        const int8_t* s = src + y * pitch + x0;
        int8_t* d = dst + y * pitch + x0;
        if (neon) {
            sharpenRow_NEON(s, d, m, static_cast<int32_t>(width), g);
        } else {
            sharpenRow_C(s, d, m, static_cast<int32_t>(width), g);
        }
    }
    free(block);
    VMemFree(mem, g);
    return V_OK;
}
