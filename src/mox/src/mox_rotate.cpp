// Quarter-turn rotations over destination row ranges, with 8x8 tile transposes and 16-byte reversals.
#define MOX_LOG_SRC "src/imgproc/mox_filter"

#include "mox/mox_rotate.h"

#include <cstring>
#include <future>
#include <vector>

#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_image.h"
#include "mox/mox_neon.h"
#include "mox/mox_mtpool.h"

namespace {

bool isAcceptedAngle(int32_t angle) {
    return angle == 90 || angle == 180 || angle == 270 || angle == -90 || angle == -180 || angle == -270;
}

// 90 and -270 clockwise, +-180 half turn, 270 and -90 counter-clockwise.
int32_t normaliseAngle(int32_t angle) {
    if (angle == 90 || angle == -270) {
        return 90;
    }
    if (angle == 180 || angle == -180) {
        return 180;
    }
    return -90;
}

bool isLumaFormat(uint32_t format) {
    return format == kVIFormatI420 || format == kVIFormatGray || format == kVIFormatNV12 ||
           format == kVIFormatNV21 || format == kVIFormatYUV;
}

// A plane seen as rows of units of UnitBytes bytes.
struct Plane {
    uint8_t* data;
    intptr_t stride;
    int32_t width;
    int32_t height;
    uint8_t* at(int32_t row, int32_t col, int unitBytes) const { return data + row * stride + col * unitBytes; }
};

inline void copyUnit(uint8_t* d, const uint8_t* s, int unitBytes) {
    d[0] = s[0];
    if (unitBytes == 2) {
        d[1] = s[1];
    }
}

// Destination (y, x) from the source for a normalised angle, one unit.
inline void rotateOne(const Plane& dst, const Plane& src, int32_t angle, int32_t y, int32_t x, int u) {
    int32_t sr;
    int32_t sc;
    if (angle == 90) {
        sr = src.height - 1 - x;
        sc = y;
    } else if (angle == -90) {
        sr = x;
        sc = src.width - 1 - y;
    } else {
        sr = src.height - 1 - y;
        sc = src.width - 1 - x;
    }
    copyUnit(dst.at(y, x, u), src.at(sr, sc, u), u);
}

void rotateRows_C(const Plane& dst, const Plane& src, int32_t angle, int32_t y0, int32_t y1, int32_t x0, int u) {
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < dst.width; ++x) {
            rotateOne(dst, src, angle, y, x, u);
        }
    }
}

// out[c] is column c of the 8x8 tile whose rows are in[0..7].
inline void transpose8x8_u8(const uint8x8_t in[8], uint8x8_t out[8]) {
    const uint8x8x2_t t0 = vtrn_u8(in[0], in[1]);
    const uint8x8x2_t t1 = vtrn_u8(in[2], in[3]);
    const uint8x8x2_t t2 = vtrn_u8(in[4], in[5]);
    const uint8x8x2_t t3 = vtrn_u8(in[6], in[7]);
    const uint16x4x2_t u0 = vtrn_u16(vreinterpret_u16_u8(t0.val[0]), vreinterpret_u16_u8(t1.val[0]));
    const uint16x4x2_t u1 = vtrn_u16(vreinterpret_u16_u8(t0.val[1]), vreinterpret_u16_u8(t1.val[1]));
    const uint16x4x2_t u2 = vtrn_u16(vreinterpret_u16_u8(t2.val[0]), vreinterpret_u16_u8(t3.val[0]));
    const uint16x4x2_t u3 = vtrn_u16(vreinterpret_u16_u8(t2.val[1]), vreinterpret_u16_u8(t3.val[1]));
    const uint32x2x2_t v0 = vtrn_u32(vreinterpret_u32_u16(u0.val[0]), vreinterpret_u32_u16(u2.val[0]));
    const uint32x2x2_t v1 = vtrn_u32(vreinterpret_u32_u16(u1.val[0]), vreinterpret_u32_u16(u3.val[0]));
    const uint32x2x2_t v2 = vtrn_u32(vreinterpret_u32_u16(u0.val[1]), vreinterpret_u32_u16(u2.val[1]));
    const uint32x2x2_t v3 = vtrn_u32(vreinterpret_u32_u16(u1.val[1]), vreinterpret_u32_u16(u3.val[1]));
    out[0] = vreinterpret_u8_u32(v0.val[0]);
    out[1] = vreinterpret_u8_u32(v1.val[0]);
    out[2] = vreinterpret_u8_u32(v2.val[0]);
    out[3] = vreinterpret_u8_u32(v3.val[0]);
    out[4] = vreinterpret_u8_u32(v0.val[1]);
    out[5] = vreinterpret_u8_u32(v1.val[1]);
    out[6] = vreinterpret_u8_u32(v2.val[1]);
    out[7] = vreinterpret_u8_u32(v3.val[1]);
}

// The same for 8x8 tiles of 2-byte units.
inline void transpose8x8_u16(const uint16x8_t in[8], uint16x8_t out[8]) {
    const uint16x8x2_t t0 = vtrnq_u16(in[0], in[1]);
    const uint16x8x2_t t1 = vtrnq_u16(in[2], in[3]);
    const uint16x8x2_t t2 = vtrnq_u16(in[4], in[5]);
    const uint16x8x2_t t3 = vtrnq_u16(in[6], in[7]);
    const uint32x4x2_t u0 = vtrnq_u32(vreinterpretq_u32_u16(t0.val[0]), vreinterpretq_u32_u16(t1.val[0]));
    const uint32x4x2_t u1 = vtrnq_u32(vreinterpretq_u32_u16(t0.val[1]), vreinterpretq_u32_u16(t1.val[1]));
    const uint32x4x2_t u2 = vtrnq_u32(vreinterpretq_u32_u16(t2.val[0]), vreinterpretq_u32_u16(t3.val[0]));
    const uint32x4x2_t u3 = vtrnq_u32(vreinterpretq_u32_u16(t2.val[1]), vreinterpretq_u32_u16(t3.val[1]));
    auto lo = [](uint32x4_t a, uint32x4_t b) {
        return vreinterpretq_u16_u32(vcombine_u32(vget_low_u32(a), vget_low_u32(b)));
    };
    auto hi = [](uint32x4_t a, uint32x4_t b) {
        return vreinterpretq_u16_u32(vcombine_u32(vget_high_u32(a), vget_high_u32(b)));
    };
    out[0] = lo(u0.val[0], u2.val[0]);
    out[4] = hi(u0.val[0], u2.val[0]);
    out[2] = lo(u0.val[1], u2.val[1]);
    out[6] = hi(u0.val[1], u2.val[1]);
    out[1] = lo(u1.val[0], u3.val[0]);
    out[5] = hi(u1.val[0], u3.val[0]);
    out[3] = lo(u1.val[1], u3.val[1]);
    out[7] = hi(u1.val[1], u3.val[1]);
}

// Tile whose source rows (8 units each) are in[j] and whose destination rows are out[i]:
// out[i][j] = in[j][i].
inline void tile_NEON(const uint8_t* const in[8], uint8_t* const out[8], int u) {
    if (u == 1) {
        uint8x8_t rows[8];
        uint8x8_t cols[8];
        for (int k = 0; k < 8; ++k) {
            rows[k] = vld1_u8(in[k]);
        }
        transpose8x8_u8(rows, cols);
        for (int k = 0; k < 8; ++k) {
            vst1_u8(out[k], cols[k]);
        }
    } else {
        uint16x8_t rows[8];
        uint16x8_t cols[8];
        for (int k = 0; k < 8; ++k) {
            rows[k] = vreinterpretq_u16_u8(vld1q_u8(in[k]));
        }
        transpose8x8_u16(rows, cols);
        for (int k = 0; k < 8; ++k) {
            vst1q_u8(out[k], vreinterpretq_u8_u16(cols[k]));
        }
    }
}

void quarterTurn(const Plane& dst, const Plane& src, int32_t angle, int32_t rowStart, int32_t rowEnd, int u) {
    int32_t y = rowStart;
    if (moxTestCpuFlag(kMoxCpuHasNeon) && dst.width >= 8) {
        for (; y + 8 <= rowEnd; y += 8) {
            int32_t x = 0;
            for (; x + 8 <= dst.width; x += 8) {
                const uint8_t* in[8];
                uint8_t* out[8];
                for (int k = 0; k < 8; ++k) {
                    if (angle == 90) {
                        // Destination row y+i, column x+j reads source row H-1-x-j, column y+i.
                        in[k] = src.at(src.height - 1 - x - k, y, u);
                        out[k] = dst.at(y + k, x, u);
                    } else {
                        // Destination row y+i, column x+j reads source row x+j, column W-1-y-i.
                        in[k] = src.at(x + k, src.width - 8 - y, u);
                        out[k] = dst.at(y + 7 - k, x, u);
                    }
                }
                tile_NEON(in, out, u);
            }
            rotateRows_C(dst, src, angle, y, y + 8, x, u);
        }
    }  // NEON tiles
    rotateRows_C(dst, src, angle, y, rowEnd, 0, u);
}

inline uint8x16_t reverse16(uint8x16_t v) {
    const uint8x16_t r = vrev64q_u8(v);
    return vextq_u8(r, r, 8);
}

void halfTurn(const Plane& dst, const Plane& src, int32_t rowStart, int32_t rowEnd, int u) {
    const int32_t rowBytes = dst.width * u;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && rowBytes >= 16;
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        const uint8_t* s = src.at(src.height - 1 - y, 0, u);
        uint8_t* d = dst.at(y, 0, u);
        int32_t b = 0;
        if (neon) {
            for (; b + 16 <= rowBytes; b += 16) {
                uint8x16_t v = reverse16(vld1q_u8(s + rowBytes - 16 - b));
                if (u == 2) {
                    // Reversed bytes put each pair back to front; swap within pairs again.
                    v = vrev16q_u8(v);
                }
                vst1q_u8(d + b, v);
            }
        }  // NEON runs
        for (int32_t x = b / u; x < dst.width; ++x) {
            copyUnit(d + x * u, s + (dst.width - 1 - x) * u, u);
        }
    }
}

// Shared by the luma and chroma kernels once formats are settled; angle already normalised.
int rotatePlaneRows(const VImage* dst, const VImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd, int u) {
    if (rowStart > rowEnd || rowStart < 0 || rowEnd < 0 || rowEnd > static_cast<int32_t>(dst->height)) {
        return MOX_ERR_PARAM;
    }
    if (rowStart == rowEnd) {
        return MOX_OK;
    }
    const Plane s{src->data[0], src->stride[0], static_cast<int32_t>(src->width), static_cast<int32_t>(src->height)};
    const Plane d{dst->data[0], dst->stride[0], static_cast<int32_t>(dst->width), static_cast<int32_t>(dst->height)};
    if (angle == 90 || angle == -90) {
        if (d.width != s.height || d.height != s.width) {
            return MOX_ERR_PARAM;
        }
        quarterTurn(d, s, angle, rowStart, rowEnd, u);
        return MOX_OK;
    }
    if (angle == 180) {
        if (d.width != s.width || d.height != s.height) {
            return MOX_ERR_PARAM;
        }
        halfTurn(d, s, rowStart, rowEnd, u);
        return MOX_OK;
    }
    return MOX_ERR_PARAM;
}

int rotateLumaKernel(VImage* dst, const VImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd) {
    if (src->format != dst->format) {
        return -2;
    }
    return rotatePlaneRows(dst, src, angle, rowStart, rowEnd, 1);
}

int rotateChromaKernel(VImage* dst, const VImage* src, int32_t angle, int32_t rowStart, int32_t rowEnd) {
    if (dst == nullptr || src == nullptr) {
        return MOX_ERR_PARAM;
    }
    return rotatePlaneRows(dst, src, angle, rowStart, rowEnd, 2);
}

int checkPair(const VImage* src, const VImage* dst) {
    int ret = moxImageCheck(src);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    ret = moxImageCheck(dst);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
    }
    return ret;
}

VImage chromaView(const VImage* frame) {
    VImage v{};
    v.format = kVIFormatUV8;
    v.width = frame->width / 2;
    v.height = frame->height / 2;
    v.data[0] = frame->data[1];
    v.stride[0] = frame->stride[1];
    return v;
}

}  // namespace

int moxRotateYRestrictAngleRows(const VImage* src, VImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd) {
    const int ret = checkPair(src, dst);
    if (ret != MOX_OK) {
        return ret;
    }
    if (!isLumaFormat(src->format) || !isLumaFormat(dst->format)) {
        return MOX_ERR_UNSUPPORTED;
    }
    if (src->data[0] == nullptr || dst->data[0] == nullptr || !isAcceptedAngle(angle)) {
        return MOX_ERR_PARAM;
    }
    return rotateLumaKernel(dst, src, normaliseAngle(angle), rowStart, rowEnd);
}

int moxRotateYRestrictAngle(const VImage* src, VImage* dst, int32_t angle) {
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    return moxRotateYRestrictAngleRows(src, dst, angle, 0, static_cast<int32_t>(dst->height));
}

int moxRotateUVRestrictAngleRows(const VImage* src, VImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd) {
    const int ret = checkPair(src, dst);
    if (ret != MOX_OK) {
        return ret;
    }
    if (src->format != kVIFormatUV8 || dst->format != kVIFormatUV8) {
        return MOX_ERR_UNSUPPORTED;
    }
    if (src->data[0] == nullptr || dst->data[0] == nullptr || !isAcceptedAngle(angle)) {
        return MOX_ERR_PARAM;
    }
    return rotateChromaKernel(dst, src, normaliseAngle(angle), rowStart, rowEnd);
}

int moxRotateBandTask(const MoxRotateBandTask& task) {
    const int64_t i = task.index;
    const int64_t n = task.count;
    const int32_t h = static_cast<int32_t>(task.dst->height);
    const int32_t hc = static_cast<int32_t>(task.dstUV.height);
    VImage dstUV = task.dstUV;
    const int luma = moxRotateYRestrictAngleRows(task.src, task.dst, task.angle, static_cast<int32_t>(h * i / n),
                                                 static_cast<int32_t>(h * (i + 1) / n));
    const int chroma = moxRotateUVRestrictAngleRows(&task.srcUV, &dstUV, task.angle, static_cast<int32_t>(hc * i / n),
                                                    static_cast<int32_t>(hc * (i + 1) / n));
    return luma | chroma;
}

int moxRotateNV21orNV12RestrictAngle(const VImage* src, VImage* dst, int32_t angle, const uint8_t* coreList,
                                     uint32_t coreLen) {
    if (src == nullptr || dst == nullptr) {
        MOX_LOG_PTR(src == nullptr ? static_cast<const void*>(src) : static_cast<const void*>(dst));
        return MOX_ERR_NOMEM;
    }
    if (coreLen > 128) {
        return MOX_ERR_PARAM;
    }
    int ret = checkPair(src, dst);
    if (ret != MOX_OK) {
        return ret;
    }
    const VImage srcUV = chromaView(src);
    VImage dstUV = chromaView(dst);
    if (coreList == nullptr || coreLen == 0) {
        return moxRotateYRestrictAngleRows(src, dst, angle, 0, static_cast<int32_t>(dst->height)) |
               moxRotateUVRestrictAngleRows(&srcUV, &dstUV, angle, 0, static_cast<int32_t>(dst->height / 2));
    }
    uint32_t selected = 0;
    for (uint32_t k = 0; k < coreLen; ++k) {
        selected += coreList[k] != 0 ? 1u : 0u;
    }
    // Nothing thrown by the pool (a core count it refuses, a thread that cannot start, a failed
    // task) leaves this call: it becomes a parameter error.
    try {
        MultiThreadPool pool(selected, coreList, coreLen, "MultiThreadPool", 0, 0, 2000);
        const int32_t n = static_cast<int32_t>(4 * selected);
        pool.futures.clear();
        try {
            pool.futures.reserve(static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return MOX_ERR_NOMEM;
        }
        for (int32_t i = 0; i < n; ++i) {
            const MoxRotateBandTask task{i, n, src, dst, angle, srcUV, dstUV};
            pool.futures.push_back(pool.enqueue([task]() { return moxRotateBandTask(task); }));
        }
        ret = 0;
        for (auto& f : pool.futures) {
            ret |= f.get();
        }
        pool.futures.clear();
    } catch (...) {
        MOX_LOG_RET(MOX_ERR_PARAM);
        return MOX_ERR_PARAM;
    }
    if (ret != 0) {
        MOX_LOG_RET(ret);
    }
    return ret;
}

int zamuRotateYRestrictAngle(const VImage* src, VImage* dst, int32_t angle) {
    return moxRotateYRestrictAngle(src, dst, angle);
}

int zamuRotateNV21orNV12RestrictAngle(const VImage* src, VImage* dst, int32_t angle, const uint8_t* coreList,
                                      uint32_t coreLen) {
    return moxRotateNV21orNV12RestrictAngle(src, dst, angle, coreList, coreLen);
}
