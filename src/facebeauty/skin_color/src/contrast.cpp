// Contrast of V between the luma clip bounds, separately on the skin and on the background.
#include <algorithm>

#include "skin_color/mox_skincolor.h"

namespace {

// Map of one contrast level: v -> (v - low) x 255 / (high - low).
struct LevelMap {
    float low, span;
};
LevelMap levelMap(int32_t level, int32_t lo, int32_t hi) {
    int32_t low, high;
    if (level >= 50) {
        low = (level - 50) * lo / 50;
        high = 255 - (level - 50) * (255 - hi) / 50;
    } else {
        low = -(40 * (50 - level) / 50);
        high = 255 - low;
    }
    // Bounds that meet or cross (levels outside 0..100, clip bounds not apart) keep a span of 1.
    if (high <= low) high = low + 1;
    return {static_cast<float>(low), static_cast<float>(high - low)};
}
inline float mapV(const LevelMap& m, float v) { return (v - m.low) * 255.0f / m.span; }
inline float clamp255(float v) { return std::min(std::max(v, 0.0f), 255.0f); }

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
    if (levelBackG == 50 && levelSkin == 50) return V_OK;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const LevelMap back = levelMap(levelBackG, clip[0], clip[1]);
    const LevelMap skin = levelMap(levelSkin, clip[0], clip[1]);
    const bool useMask = mask != nullptr && mask->data != nullptr && mask->width >= 1 && mask->height >= 1;
    const int64_t sx = useMask ? (static_cast<int64_t>(mask->width) << 16) / w : 0;
    const int64_t sy = useMask ? (static_cast<int64_t>(mask->height) << 16) / h : 0;
    for (int32_t y = static_cast<int32_t>(rowStart); y < static_cast<int32_t>(rowEnd); ++y) {
        const uint8_t* mrow = useMask ? mask->data + ((y * sy) >> 16) * mask->pitch : nullptr;
        float* p = hsvRows + (y - rowStart) * w * 3 + 2;
        for (int32_t x = 0; x < w; ++x, p += 3) {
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
