// Contrast of V between the luma clip bounds, separately on the skin and on the background.
#include <algorithm>

#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "skin_color/mox_skincolor.h"

namespace {

// Map of one contrast level: v -> (v - low) x 255 / (high - low).
struct LevelMap {
    float low, span;
};
// A level of 50 gives low 0 and high 255, which is the identity. Towards 100 the input range
// narrows to the clip bounds: with lo 20 and hi 240, level 75 gives low 10 and high 248, so V
// below 10 ends at 0 after the later clamp, and level 100 stretches 20..240 over the full scale.
LevelMap levelMap(int32_t level, int32_t lo, int32_t hi) {
    // 64-bit: a level far outside 0..100 must not overflow the products.
    const int64_t L = level;
    int64_t low, high;
    if (L >= 50) {
        low = (L - 50) * lo / 50;
        high = 255 - (L - 50) * (255 - hi) / 50;
    } else {
        // Below 50 the range widens by the same amount at both ends and ignores the clip bounds,
        // which flattens the contrast. Level 25 gives low -20 and high 275, so black rises to
        // about 17 and white falls to about 238.
        low = -(40 * (50 - L) / 50);
        high = 255 - low;
    }
    // Bounds that meet or cross (levels outside 0..100, clip bounds not apart) keep a span of 1.
    if (high <= low) high = low + 1;
    return {static_cast<float>(low), static_cast<float>(high - low)};
}
inline float mapV(const LevelMap& m, float v) { return (v - m.low) * 255.0f / m.span; }
inline float clamp255(float v) { return std::min(std::max(v, 0.0f), 255.0f); }

inline float32x4_t clamp255x4(float32x4_t v) {
    const float32x4_t lo = vdupq_n_f32(0.0f), hi = vdupq_n_f32(255.0f);
    v = vbslq_f32(vcltq_f32(v, lo), lo, v);
    return vbslq_f32(vcltq_f32(hi, v), hi, v);
}
inline float32x4_t mapV4(const LevelMap& m, float32x4_t v) {
    return vdivq_f32(vmulq_f32(vsubq_f32(v, vdupq_n_f32(m.low)), vdupq_n_f32(255.0f)), vdupq_n_f32(m.span));
}

// The per-pixel rule below on four lanes of V with mask values m (255 without a mask).
inline float32x4_t contrast4(const LevelMap& back, const LevelMap& skin, bool withBack, bool withSkin, float32x4_t V,
                             float32x4_t m) {
    // The background step runs first and the skin step works on its result, so a pixel with a mask
    // value between 0 and 255 goes through both in proportion. The selects keep lanes of zero
    // weight exactly as they were, as the scalar tail does with its tests on n and m.
    const float32x4_t k255 = vdupq_n_f32(255.0f), zero = vdupq_n_f32(0.0f);
    const float32x4_t n = vsubq_f32(k255, m);
    float32x4_t v = vmulq_f32(V, k255);
    if (withBack) {
        const float32x4_t b = clamp255x4(vdivq_f32(vaddq_f32(vmulq_f32(mapV4(back, v), n), vmulq_f32(v, m)), k255));
        v = vbslq_f32(vceqq_f32(n, zero), v, b);
    }
    if (withSkin) {
        // The mapped skin value is cut to a whole 8-bit level before blending. The scalar tail
        // makes the same cut, so pixels on both sides of the join follow one rule.
        const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(mapV4(skin, v)));
        const float32x4_t s = clamp255x4(vdivq_f32(vaddq_f32(vmulq_f32(v, n), vmulq_f32(m, t)), k255));
        v = vbslq_f32(vceqq_f32(m, zero), v, s);
    }
    return vdivq_f32(v, k255);
}

}  // namespace

int VContrastV_HSV(float* hsv, int64_t width, int64_t height, const VMask* mask, const uint8_t clip[2],
                   int32_t levelBackG, int32_t levelSkin) {
    return VContrastVRows_HSV(hsv, width, height, 0, height, mask, clip, levelBackG, levelSkin);
}

int VContrastVRows_HSV(float* hsvRows, int64_t width, int64_t height, int64_t rowStart, int64_t rowEnd,
                       const VMask* mask, const uint8_t clip[2], int32_t levelBackG, int32_t levelSkin) {
    if (hsvRows == nullptr || clip == nullptr) return V_ERR_NULL;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return V_ERR_NULL;
    if (rowStart < 0 || rowStart > rowEnd || rowEnd > height) return V_ERR_PARAM;
    // At 50 both maps are the identity, so the rows are left untouched, without even the scaling
    // by 255 and back.
    if (levelBackG == 50 && levelSkin == 50) return V_OK;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const LevelMap back = levelMap(levelBackG, clip[0], clip[1]);
    const LevelMap skin = levelMap(levelSkin, clip[0], clip[1]);
    const bool useMask = mask != nullptr && mask->data != nullptr && mask->width >= 1 && mask->height >= 1;
    // Steps in 16.16 fixed point for nearest sampling of the mask. A mask 200 wide on a row of 640
    // gives 20480, and pixel 639 reads column 199; rounding down keeps the index below the mask's
    // width.
    const int64_t sx = useMask ? (static_cast<int64_t>(mask->width) << 16) / w : 0;
    const int64_t sy = useMask ? (static_cast<int64_t>(mask->height) << 16) / h : 0;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = static_cast<int32_t>(rowStart); y < static_cast<int32_t>(rowEnd); ++y) {
        // The mask row follows from the row number in the whole frame, while the buffer is indexed
        // from rowStart. That way a frame worked on in bands samples the same mask rows as one
        // done at once.
        const uint8_t* mrow = useMask ? mask->data + ((y * sy) >> 16) * mask->pitch : nullptr;
        float* row = hsvRows + (y - rowStart) * w * 3;
        int32_t x = 0;
        if (neon) {
            for (; x + 4 <= w; x += 4) {
                float32x4x3_t px = vld3q_f32(row + 3 * x);
                float32x4_t m = vdupq_n_f32(255.0f);
                if (useMask) {
                    float mf[4];
                    for (int32_t i = 0; i < 4; ++i) mf[i] = mrow[((x + i) * sx) >> 16];
                    m = vld1q_f32(mf);
                }
                px.val[2] = contrast4(back, skin, levelBackG != 50 && useMask, levelSkin != 50, px.val[2], m);
                vst3q_f32(row + 3 * x, px);
            }
        }
        // Takes the rest of the row, or the whole row without NEON.
        float* p = row + 3 * x + 2;
        for (; x < w; ++x, p += 3) {
            float v = *p * 255.0f;
            int32_t m = 255, n = 0;
            if (useMask) {
                m = mrow[(x * sx) >> 16];
                n = 255 - m;
                if (levelBackG != 50 && n != 0) {
                    v = clamp255((mapV(back, v) * static_cast<float>(n) + v * static_cast<float>(m)) / 255.0f);
                }
            }
            if (levelSkin != 50 && m != 0) {
                const float t = static_cast<float>(static_cast<int32_t>(mapV(skin, v)));
                v = clamp255((v * static_cast<float>(n) + static_cast<float>(m) * t) / 255.0f);
            }
            *p = v / 255.0f;
        }
    }
    return V_OK;
}
