// Sharpness measure, depth to distance, and the 16-bit tensor quantisation of the diffusion runner.
#include <algorithm>
#include <cmath>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_rows.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

using imgops::row;

namespace imgops {

namespace {
// Needs 1 <= x <= w - 2, because it reads both horizontal neighbours. The result stays within
// -1020..1020: a 255 centre among zeros gives -1020.
inline int32_t laplacian(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t x) {
    return up[x] + down[x] + mid[x - 1] + mid[x + 1] - 4 * mid[x];
}
}  // namespace

// Adds columns 1 to w - 2 to sums without resetting it, so totals build up over rows. Whole blocks
// of 16 go to the integer lanes, leftover columns to the float sums. With w = 40, blocks start at
// 1 and 17, and columns 33 to 38 form the tail.
void laplacianRow_C(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t w, LaplacianSums* sums) {
    int32_t x = 1;
    if (w >= 18) {
        for (; x + 16 <= w - 1; x += 16) {
            for (int32_t i = 0; i < 16; ++i) {
                const int32_t l = laplacian(up, mid, down, x + i);
                // Negative values wrap modulo 2^32, so -5 adds 4294967291; calcLaplacianVar casts
                // the lane back to signed to recover the sum.
                sums->laneL[i % 4] += static_cast<uint32_t>(l);
                sums->laneL2[i % 4] += static_cast<uint32_t>(l * l);
            }
        }
    }
    for (; x < w - 1; ++x) {
        const float l = static_cast<float>(laplacian(up, mid, down, x));
        sums->sumL += l;
        sums->sumL2 += l * l;
    }
}

// Splits the row into the same blocks, lanes and tail as laplacianRow_C, so a change to one must
// be mirrored in the other.
void laplacianRow_NEON(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t w, LaplacianSums* sums) {
    int32_t x = 1;
    if (w >= 18) {
        uint32x4_t accL = vld1q_u32(sums->laneL);
        uint32x4_t accL2 = vld1q_u32(sums->laneL2);
        for (; x + 16 <= w - 1; x += 16) {
            const uint8x16_t u = vld1q_u8(up + x), d = vld1q_u8(down + x);
            // The furthest read is mid[x + 16], which the loop condition keeps at or below column
            // w - 1.
            const uint8x16_t l = vld1q_u8(mid + x - 1), r = vld1q_u8(mid + x + 1), c = vld1q_u8(mid + x);
            // Four bytes sum to at most 1020, as does four times the centre, so viewing both as
            // signed 16-bit loses nothing.
            const uint16x8_t sLo = vaddq_u16(vaddl_u8(vget_low_u8(u), vget_low_u8(d)),
                                             vaddl_u8(vget_low_u8(l), vget_low_u8(r)));
            const uint16x8_t sHi = vaddq_u16(vaddl_u8(vget_high_u8(u), vget_high_u8(d)),
                                             vaddl_u8(vget_high_u8(l), vget_high_u8(r)));
            const int16x8_t lap[2] = {
                vsubq_s16(vreinterpretq_s16_u16(sLo), vreinterpretq_s16_u16(vshll_n_u8(vget_low_u8(c), 2))),
                vsubq_s16(vreinterpretq_s16_u16(sHi), vreinterpretq_s16_u16(vshll_n_u8(vget_high_u8(c), 2)))};
            for (int h = 0; h < 2; ++h) {
                const int16x4_t parts[2] = {vget_low_s16(lap[h]), vget_high_s16(lap[h])};
                for (int p = 0; p < 2; ++p) {
                    // Each group of four consecutive pixels fills lanes 0 to 3 in order, matching
                    // i % 4 in the C version.
                    accL = vaddq_u32(accL, vreinterpretq_u32_s32(vmovl_s16(parts[p])));
                    accL2 = vaddq_u32(accL2, vreinterpretq_u32_s32(vmull_s16(parts[p], parts[p])));
                }
            }
        }
        vst1q_u32(sums->laneL, accL);
        vst1q_u32(sums->laneL2, accL2);
    }
    for (; x < w - 1; ++x) {
        const float l = static_cast<float>(laplacian(up, mid, down, x));
        sums->sumL += l;
        sums->sumL2 += l * l;
    }
}

}  // namespace imgops

// Resizes the luma to w x h and returns the variance of the Laplacian over its interior pixels.
// Failures return the error code as a float, which could also be a real variance, so only status
// tells them apart; status may be null.
float calcLaplacianVar(const VImage& img, int32_t w, int32_t h, int32_t* status) {
    auto fail = [status](int32_t code, float value) {
        if (status) *status = code;
        return value;
    };
    if (img.format != kVIFormatGray && img.format != kVIFormatNV12 && img.format != kVIFormatNV21) {
        BLOGE("invalid image!");
        BLOGE("boxImg %s", imageToString(img).c_str());
        return fail(3, 3.0f);
    }
    // Fewer than three rows or columns leave no interior pixel to divide by.
    BILTA_CHECK_RET(w >= 3 && h >= 3, fail(3, 3.0f));
    imgops::TempImage g(static_cast<uint32_t>(w), static_cast<uint32_t>(h), kVIFormatGray);
    if (!g.ok()) {
        BLOGE("createImage failed!");
        return fail(5, 5.0f);
    }
    // A shallow copy that shares the pixels: plane 0 of NV12 and NV21 is already luma, so
    // relabelling it as Gray drops the chroma without a conversion.
    VImage luma = img;
    luma.format = kVIFormatGray;
    for (int i = 1; i < 4; ++i) {
        luma.data[i] = nullptr;
        luma.stride[i] = 0;
    }
    const int ret = zamuResizeBilinear(&luma, &g.img, nullptr);
    if (ret != 0) {
        BLOGE("grayResize failed! ret %d", ret);
        return fail(ret, static_cast<float>(ret));
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    imgops::LaplacianSums sums{};
    // The first and last rows only serve as neighbours, as they lack a row above or below.
    for (int32_t y = 1; y < h - 1; ++y) {
        const uint8_t* up = row(g.img, static_cast<uint32_t>(y - 1));
        const uint8_t* mid = row(g.img, static_cast<uint32_t>(y));
        const uint8_t* down = row(g.img, static_cast<uint32_t>(y + 1));
        if (neon) {
            imgops::laplacianRow_NEON(up, mid, down, w, &sums);
        } else {
            imgops::laplacianRow_C(up, mid, down, w, &sums);
        }
    }
    float sumL = sums.sumL, sumL2 = sums.sumL2;
    for (int i = 0; i < 4; ++i) {
        // The signed cast turns 4294967291 back into -5; the squares are never negative and stay
        // unsigned.
        sumL += static_cast<float>(static_cast<int32_t>(sums.laneL[i]));
        sumL2 += static_cast<float>(sums.laneL2[i]);
    }
    const float n = static_cast<float>((w - 2) * (h - 2));
    const float mean = sumL / n;
    if (status) *status = 0;
    // Mean of squares minus squared mean: values 2 and 4 give 10 - 9 = 1.
    return std::fma(-mean, mean, sumL2 / n);
}

// Computes fb * 100 / depth, capped at 40000, and keeps depth 0 as 0 instead of dividing by it.
// With fb = 50, depth 100 gives 50. dist must hold at least as many float pixels as depth has.
void depthToDistance(const VImage& depth, const VImage& dist, float fb) {
    for (uint32_t y = 0; y < depth.height; ++y) {
        const uint16_t* d = reinterpret_cast<const uint16_t*>(row(depth, y));
        float* o = reinterpret_cast<float*>(row(dist, y));
        for (uint32_t x = 0; x < depth.width; ++x) {
            o[x] = d[x] == 0 ? 0.0f : static_cast<float>(std::min(static_cast<double>(fb) * 100.0 / d[x], 40000.0));
        }
    }
}

// Maps lo to code 0 and lo + span to 65535, which amounts to src / scale + zeroPoint, rounded.
// With zeroPoint 100 and scale 0.5, lo is -50 and span 32767.5, so 10 becomes 120.
void quantizeU16(const float* src, uint16_t* dst, int32_t n, int32_t zeroPoint, float scale) {
    const float lo = static_cast<float>(-static_cast<int64_t>(zeroPoint)) * scale;
    const double span = static_cast<double>(65535 - zeroPoint) * scale - lo;
    // A zero scale makes every code stand for 0: the zero point is its code.
    const uint16_t zeroCode = static_cast<uint16_t>(std::min(std::max(zeroPoint, 0), 65535));
    for (int32_t i = 0; i < n; ++i) {
        if (span == 0.0) {
            dst[i] = zeroCode;
            continue;
        }
        const double q = std::round((static_cast<double>(src[i]) - lo) * 65535.0 / span);
        // The negated test also sends NaN to 0, and clamping comes before the cast because
        // converting an out-of-range double is undefined.
        dst[i] = !(q > 0.0) ? 0 : (q >= 65535.0 ? 65535 : static_cast<uint16_t>(q));
    }
}

void dequantizeU16(const uint16_t* src, float* dst, int32_t n, int32_t zeroPoint, float scale) {
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<float>((static_cast<double>(src[i]) - zeroPoint) * scale);
    }
}
