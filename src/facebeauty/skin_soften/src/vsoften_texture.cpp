// Grain for the smoothed skin: the light weighting of the detail-weight mask, the edge-protect mask
// and the texture step itself.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "skin_soften/vsoften_mask.h"
#include "vsoften_frame.h"

namespace {

// Light factor of luma 51..103 and 178..230; 0 below 51 and above 230, 1 in between.
constexpr float kLightRise[53] = {
    0.03f, 0.07f, 0.1f,  0.13f, 0.17f, 0.2f,  0.23f, 0.26f, 0.29f, 0.32f, 0.35f, 0.37f, 0.4f,  0.43f,
    0.45f, 0.48f, 0.51f, 0.53f, 0.55f, 0.58f, 0.6f,  0.62f, 0.64f, 0.66f, 0.68f, 0.7f,  0.72f, 0.74f,
    0.76f, 0.77f, 0.79f, 0.81f, 0.82f, 0.84f, 0.85f, 0.86f, 0.88f, 0.89f, 0.9f,  0.91f, 0.92f, 0.93f,
    0.94f, 0.95f, 0.95f, 0.96f, 0.97f, 0.97f, 0.98f, 0.98f, 0.99f, 0.99f, 0.99f};
constexpr float kLightFall[53] = {
    0.99f, 0.99f, 0.99f, 0.98f, 0.98f, 0.97f, 0.97f, 0.96f, 0.95f, 0.94f, 0.93f, 0.93f, 0.92f, 0.9f,
    0.89f, 0.88f, 0.87f, 0.86f, 0.84f, 0.83f, 0.81f, 0.8f,  0.78f, 0.77f, 0.75f, 0.73f, 0.71f, 0.69f,
    0.67f, 0.65f, 0.63f, 0.61f, 0.59f, 0.57f, 0.54f, 0.52f, 0.49f, 0.47f, 0.44f, 0.42f, 0.39f, 0.36f,
    0.33f, 0.3f,  0.27f, 0.24f, 0.21f, 0.18f, 0.15f, 0.12f, 0.08f, 0.05f, 0.01f};
// Edge weights: of an absolute difference (0..7), and of the smoothed weight (95..179).
constexpr uint8_t kE1Head[8] = {255, 216, 180, 145, 113, 82, 53, 26};
constexpr uint8_t kE2Mid[85] = {
    1,   3,   5,   7,   9,   11,  13,  16,  18,  20,  22,  24,  26,  28,  31,  33,  35,  37,  39,  42,  44,  46,
    49,  51,  54,  56,  58,  61,  63,  66,  68,  71,  73,  76,  79,  81,  84,  87,  89,  92,  95,  98,  101, 103,
    106, 109, 112, 115, 118, 121, 124, 127, 130, 134, 137, 140, 143, 146, 150, 153, 156, 160, 163, 167, 170, 174,
    178, 181, 185, 189, 192, 196, 200, 204, 208, 212, 216, 220, 224, 228, 233, 237, 241, 246, 250};

// Lookup tables filled once by the constructor, so the per-pixel loops index an array instead of
// evaluating range tests. The first three cover a full byte; tx covers the positive half of a
// signed byte, which is the largest index VAddTexture can form.
struct TextureTables {
    float light[256];
    uint8_t e1[256];
    uint8_t e2[256];
    float tx[128];  // shaped value of a residual 1..127
    TextureTables() {
        for (int i = 0; i < 256; ++i) {
            // Each ramp is indexed from its first luma: 51 reads kLightRise[0] = 0.03 and 230
            // reads kLightFall[52] = 0.01. Moving a threshold means resizing the matching table
            // too.
            light[i] = i <= 50 ? 0.0f : i <= 103 ? kLightRise[i - 51] : i <= 177 ? 1.0f : i <= 230 ? kLightFall[i - 178] : 0.0f;
            e1[i] = i < 8 ? kE1Head[i] : 0;
            e2[i] = i < 95 ? 0 : (i < 180 ? kE2Mid[i - 95] : 255);
        }
        tx[0] = 0.0f;
        for (int d = 1; d < 128; ++d) {
            tx[d] = d <= 4 ? 1.3f * static_cast<float>(d)
                           : static_cast<float>(std::round(100.0 * d / (d - 2)) / 100.0);
        }
    }
};
const TextureTables kTex;

// A negative value means no fixed seed. VAddTexture loads it once per call, so a change made
// during a call takes effect from the next one.
std::atomic<int32_t> gFixedSeed{-1};

// The generator of the ISO C example: 15-bit values.
struct Lcg {
    uint32_t next;
    uint32_t operator()() {
        // The unsigned 32-bit arithmetic wraps by definition, which the generator relies on. The
        // result drops the low 16 bits, as the low bits of such a generator repeat quickly. A
        // state of 1 gives 16838.
        next = next * 1103515245u + 12345u;
        return (next / 65536u) % 32768u;
    }
};

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }

}  // namespace

void VAddTextureSetSeed(int32_t seed) { gFixedSeed.store(seed); }

// Scales each mask weight, in place, by the light factor of the luma under it, so dark and
// blown-out areas lose weight. A missing or empty mask or frame counts as nothing to do and
// returns V_OK.
int VUpdataMskByLight(void* mem, const VImage* frame, VMask* mask) {
    if (mask == nullptr || frame == nullptr || mask->data == nullptr || frame->data[0] == nullptr ||
        mask->width < 1 || mask->height < 1) {
        return V_OK;
    }
    VImage conv;
    const VImage* img = nullptr;
    const int res = VFrameAsFormat(mem, frame, kVIFormatNV21, &conv, &img, "VUpdataMskByLight");
    if (res != V_OK) return res;
    const int32_t fw = static_cast<int32_t>(img->width), fh = static_cast<int32_t>(img->height);
    // The division is done in integers, and the one ratio serves both axes, so the mask should
    // have the frame's proportions. With a frame 1920 wide and a mask 480 wide the ratio is 4, and
    // mask column 10 samples luma column 42, the centre of its block.
    const float s = static_cast<float>(fw / mask->width);
    for (int32_t y = 0; y < mask->height; ++y) {
        const int32_t ly = static_cast<int32_t>(std::min((static_cast<float>(y) + 0.5f) * s, static_cast<float>(fh - 1)));
        const uint8_t* luma = img->data[0] + static_cast<int64_t>(ly) * img->stride[0];
        uint8_t* m = rowOf(mask, y);
        for (int32_t x = 0; x < mask->width; ++x) {
            const int32_t lx = static_cast<int32_t>(std::min((static_cast<float>(x) + 0.5f) * s, static_cast<float>(fw - 1)));
            // Adding 0.5 before the cast rounds to nearest. A weight of 200 over luma 60 (factor
            // 0.32) becomes 64. No factor exceeds 1, so a weight can't grow.
            const int32_t v = static_cast<int32_t>(static_cast<float>(m[x]) * kTex.light[luma[lx]] + 0.5f);
            m[x] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
        }
    }
    VImgFree(mem, &conv);
    return V_OK;
}

// Builds a weight near 255 in flat areas and 0 around edges: smooth the level, turn the distance
// from the smoothed value into a weight, smooth that weight, then stretch its contrast. The result
// has the size and origin of the clipped rect, not of the level. Once created, out is not released
// here even on failure, so the caller must free it.
int VCreateEdgeProtect_U8(void* mem, const VMask* level, const int32_t* rect, VMask* out) {
    if (level == nullptr || out == nullptr || level->data == nullptr) return V_ERR_PARAM;
    VMaskRect r = {0, 0, level->width, level->height};
    if (rect != nullptr) {
        r.x0 = std::max(rect[0], 0);
        r.y0 = std::max(rect[1], 0);
        r.x1 = std::min(rect[2], level->width);
        r.y1 = std::min(rect[3], level->height);
    }
    // Below 20 pixels on a side this reports success without touching out. The caller should pass
    // in an empty mask, which VAddTexture then treats as no edge protection.
    if (r.x1 - r.x0 < 20 || r.y1 - r.y0 < 20) return V_OK;
    int res = VMaskCreate(mem, out, r.x1 - r.x0, r.y1 - r.y0);
    if (res != V_OK) {
        VLOG_FAIL_NAME("VCreateEdgeProtect_U8", res);
        return res;
    }
    const VMask region = VMaskGetROI(level, &r);
    res = VBlkSmooth_opt(mem, &region, out, 7, 0);
    if (res == V_OK) {
        for (int32_t y = 0; y < out->height; ++y) {
            const uint8_t* s = rowOf(&region, y);
            uint8_t* d = rowOf(out, y);
            // d[x] still holds the smoothed value when it is read and is then replaced by the
            // weight. A difference of 0 gives 255, 3 gives 145, and 8 or more gives 0.
            for (int32_t x = 0; x < out->width; ++x) d[x] = kTex.e1[std::abs(s[x] - d[x])];
        }
        // The second pass works in place and spreads the low weights of edge pixels to their
        // neighbours, so protection reaches beyond the edge itself.
        res = VBlkSmooth_opt(mem, out, out, 5, 0);
    }
    if (res == V_OK) {
        for (int32_t y = 0; y < out->height; ++y) {
            uint8_t* d = rowOf(out, y);
            // Weights below 95 drop to 0 and those from 180 up become 255; between them the curve
            // rises, for example 137 gives 101.
            for (int32_t x = 0; x < out->width; ++x) d[x] = kTex.e2[d[x]];
        }
    } else {
        VLOG_FAIL_NAME("VCreateEdgeProtect_U8", res);
    }
    return res;
}

// Reworks the signed residuals of level in place. texRect and absRect share one coordinate system,
// and levelRect says where absRect's origin lies inside level. Small residuals are mixed with
// noise by grain, positive ones are reshaped by enhance, and both effects are scaled by the
// product of the two masks.
int VAddTexture(void* mem, const int32_t* texRect, int32_t margin, const VMask* detail, const int32_t* absRect,
                const int32_t* levelRect, const VMask* edge, VMask* level, float grain, float enhance) {
    (void)mem;
    const int32_t fixed = gFixedSeed.load();
    // Without a fixed seed only the low 8 bits of the clock are used, so calls within the same
    // second start from the same noise sequence.
    Lcg rng{fixed >= 0 ? static_cast<uint32_t>(fixed) : static_cast<uint32_t>(time(nullptr) & 255)};
    if (texRect == nullptr || absRect == nullptr || levelRect == nullptr || level == nullptr ||
        level->data == nullptr) {
        return V_ERR_PARAM;
    }
    const int32_t* T = texRect;
    const int32_t* A = absRect;
    const int32_t* V = levelRect;
    // Only the vertical extent is checked against absRect; columns that fall outside the level are
    // skipped one by one in the inner loop.
    if (T[1] < A[1] || T[3] > A[3] || grain < 0.0f || enhance < 0.0f) return V_ERR_PARAM;
    if (grain == 0.0f && enhance == 0.0f) return V_OK;
    const int32_t th = T[3] - T[1];
    if (th < 1) return V_OK;
    const int32_t tw = std::max(T[2] - T[0], 1);
    const bool useEdge = edge != nullptr && edge->data != nullptr && edge->width > 0 && edge->height > 0;
    const bool useDetail = detail != nullptr && detail->data != nullptr && detail->width > 0 && detail->height > 0;
    // Steps in 1/256 mask pixels; the edge mask spans texRect plus margin on both sides. With a
    // texRect 200 wide, margin 20 and a mask 120 wide the step is 128, so column 10 reads mask
    // column (30 * 128) >> 8 = 15. Rows use the same step, so the mask needs the same proportions.
    const int64_t sxE = useEdge ? static_cast<int64_t>(edge->width) * 256 / std::max(T[2] - T[0] + 2 * margin, 1) : 0;
    const int64_t sxD = useDetail ? static_cast<int64_t>(detail->width) * 256 / std::max(A[2] - A[0], 1) : 0;
    const float g = std::min(grain / 100.0f, 1.0f), e = std::min(enhance / 100.0f, 1.0f);
    for (int32_t r = 0; r < th; ++r) {
        const int32_t ly = r + T[1] - A[1] + V[1];
        if (ly < 0 || ly >= level->height) continue;
        // The mask type stores unsigned bytes, but here they are signed residuals: byte 0xFE is
        // -2.
        int8_t* row = reinterpret_cast<int8_t*>(rowOf(level, ly));
        const uint8_t* drow = useDetail ? rowOf(detail, std::min<int64_t>(((r + T[1]) * sxD) >> 8, detail->height - 1))
                                        : nullptr;
        const uint8_t* erow = useEdge ? rowOf(edge, std::min<int64_t>(((r + margin) * sxE) >> 8, edge->height - 1))
                                      : nullptr;
        for (int32_t c = 0; c < tw; ++c) {
            const int32_t lx = c + T[0] - A[0] + V[0];
            if (lx < 0 || lx >= level->width) continue;
            const float wd = useDetail ? drow[std::min<int64_t>(((c + T[0]) * sxD) >> 8, detail->width - 1)] / 255.0f
                                       : 1.0f;
            const float we = useEdge ? erow[std::min<int64_t>(((c + margin) * sxE) >> 8, edge->width - 1)] / 255.0f
                                     : 1.0f;
            const float w = wd * we;
            if (w <= 0.0f) continue;
            const int32_t d = row[lx];
            const float fd = static_cast<float>(d);
            // Only positive residuals are shaped; zero and negative ones pass through, which also
            // keeps the table index within 1..127.
            const float shaped = d >= 1 ? w * kTex.tx[d] + (1.0f - w) * fd : fd;
            // Noise goes only where the residual is within 3 of zero, so stronger detail keeps its
            // structure.
            const float a = std::abs(d) <= 3 ? g * w : 0.0f;
            // One draw per pixel that gets this far. Skipped pixels consume none, so a change in
            // the masks shifts the noise of the pixels after them even with a fixed seed.
            const uint32_t R = rng();
            // The six bits are cast to signed before 32 is subtracted, otherwise small draws would
            // wrap. The random part runs from -1.92 to 1.86.
            const float noise = 0.2f * fd + 0.06f * static_cast<float>(static_cast<int32_t>((R >> 2) & 63) - 32);
            // With d = 2, full mask weight, g = 0.5, e = 1 and six-bit draw 48, noise is 0.4 +
            // 0.96 = 1.36 and shaped is 2.6, so v = 0.68 + 1.3 = 1.98, stored as 2.
            const float v = a * noise + (1.0f - a) * (e * shaped + (1.0f - e) * fd);
            const int32_t q = static_cast<int32_t>(std::round(v));
            row[lx] = static_cast<int8_t>(std::min(std::max(q, -128), 127));
        }
    }
    return V_OK;
}
