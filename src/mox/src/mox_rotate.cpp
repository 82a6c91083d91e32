// Quarter-turn rotations over destination row ranges, with tile transposes and 16-byte reversals.
#define MOX_LOG_SRC "src/imgproc/mox_filter"

#include "mox/mox_rotate.h"

#include <algorithm>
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

// Kernels are inlined into their tile loops so that the tile stays in registers.
#define MOX_KERNEL inline __attribute__((always_inline))

// Transposes a square tile held as one vector per row. Each round interleaves row k with row
// k + n/2 (n rows): the pair (row, column) of a lane, written as one 2 log2(n)-bit number, turns
// left by one bit, so log2(n) rounds swap row and column.
MOX_KERNEL void transpose16x16_u8(uint8x16_t r[16]) {
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        uint8x16_t t[16];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            t[2 * k] = vzip1q_u8(r[k], r[k + 8]);
            t[2 * k + 1] = vzip2q_u8(r[k], r[k + 8]);
        }
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            r[k] = t[k];
        }
    }
}

// The same for 8x8 tiles of 2-byte units.
MOX_KERNEL void transpose8x8_u16(uint16x8_t r[8]) {
#pragma GCC unroll 3
    for (int round = 0; round < 3; ++round) {
        uint16x8_t t[8];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            t[2 * k] = vzip1q_u16(r[k], r[k + 4]);
            t[2 * k + 1] = vzip2q_u16(r[k], r[k + 4]);
        }
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            r[k] = t[k];
        }
    }
}

// Tile of side n units: source rows in + k * inStep (n units each) and destination rows
// out + i * outStep, with destination row i, unit k = source row k, unit i.
template <int U>
MOX_KERNEL void turnTile_NEON(const uint8_t* in, intptr_t inStep, uint8_t* out, intptr_t outStep) {
    if constexpr (U == 1) {
        uint8x16_t r[16];
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            r[k] = vld1q_u8(in + k * inStep);
        }
        transpose16x16_u8(r);
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            vst1q_u8(out + k * outStep, r[k]);
        }
    } else {
        uint16x8_t r[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            r[k] = vreinterpretq_u16_u8(vld1q_u8(in + k * inStep));
        }
        transpose8x8_u16(r);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            vst1q_u8(out + k * outStep, vreinterpretq_u8_u16(r[k]));
        }
    }
}

// The tile at destination (y, x).
template <int U>
MOX_KERNEL void turnTileAt_NEON(const Plane& dst, const Plane& src, int32_t angle, int32_t y, int32_t x) {
    constexpr int32_t n = U == 1 ? 16 : 8;
    if (angle == 90) {
        // Destination (y+i, x+k) reads source row H-1-x-k, column y+i.
        turnTile_NEON<U>(src.at(src.height - 1 - x, y, U), -src.stride, dst.at(y, x, U), dst.stride);
    } else {
        // Destination (y+n-1-i, x+k) reads source row x+k, column W-n-y+i.
        turnTile_NEON<U>(src.at(x, src.width - n - y, U), src.stride, dst.at(y + n - 1, x, U), -dst.stride);
    }
}

// Whole tiles of 16x16 bytes or 8x8 pairs. The last tile of a row of tiles, and the last row of
// tiles of the range, are moved back so that they end at the edge: they overlap their neighbour
// and rewrite the same bytes, so no scalar tail is left. Tiles are visited in blocks of 128 bytes
// of destination rows by 128 units of columns: a block reads whole cache lines from 128 source
// rows, where a full-width sweep would read 16 bytes from every row of a large image and miss
// its cache lines and pages. Needs the range and the width to hold one tile; returns false when
// they do not.
template <int U>
bool quarterTurn_NEON(const Plane& dst, const Plane& src, int32_t angle, int32_t rowStart, int32_t rowEnd) {
    constexpr int32_t n = U == 1 ? 16 : 8;
    constexpr int32_t blockRows = 128 / U;
    constexpr int32_t blockCols = 128;
    if (dst.width < n || rowEnd - rowStart < n) {
        return false;
    }
    for (int32_t by = rowStart; by < rowEnd; by += blockRows) {
        const int32_t byEnd = std::min(by + blockRows, rowEnd);
        for (int32_t bx = 0; bx < dst.width; bx += blockCols) {
            const int32_t bxEnd = std::min(bx + blockCols, dst.width);
            for (int32_t y = by; y < byEnd; y += n) {
                for (int32_t x = bx; x < bxEnd; x += n) {
                    turnTileAt_NEON<U>(dst, src, angle, std::min(y, rowEnd - n), std::min(x, dst.width - n));
                }
            }
        }
    }
    return true;
}

void quarterTurn(const Plane& dst, const Plane& src, int32_t angle, int32_t rowStart, int32_t rowEnd, int u) {
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        const bool done = u == 1 ? quarterTurn_NEON<1>(dst, src, angle, rowStart, rowEnd)
                                 : quarterTurn_NEON<2>(dst, src, angle, rowStart, rowEnd);
        if (done) {
            return;
        }
    }  // NEON tiles
    rotateRows_C(dst, src, angle, rowStart, rowEnd, 0, u);
}

// Byte order of a reversed 16-byte run, for 1-byte and for 2-byte units.
constexpr uint8_t kReverse[2][16] = {{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
                                     {14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1}};

// One row reversed in runs of 16 bytes with a table lookup, four runs a step; a row that is no
// multiple of 16 ends with a run that overlaps the previous one. Needs 16 bytes.
template <int U>
void halfTurnRow_NEON(uint8_t* d, const uint8_t* s, int32_t rowBytes) {
    const uint8x16_t order = vld1q_u8(kReverse[U - 1]);
    // Destination bytes b .. b+15 from source bytes rowBytes-16-b .. rowBytes-1-b.
    auto run = [&](int32_t b) { vst1q_u8(d + b, vqtbl1q_u8(vld1q_u8(s + rowBytes - 16 - b), order)); };
    int32_t b = 0;
    for (; b + 64 <= rowBytes; b += 64) {
        const uint8_t* p = s + rowBytes - 64 - b;
        const uint8x16_t r0 = vld1q_u8(p);
        const uint8x16_t r1 = vld1q_u8(p + 16);
        const uint8x16_t r2 = vld1q_u8(p + 32);
        const uint8x16_t r3 = vld1q_u8(p + 48);
        vst1q_u8(d + b, vqtbl1q_u8(r3, order));
        vst1q_u8(d + b + 16, vqtbl1q_u8(r2, order));
        vst1q_u8(d + b + 32, vqtbl1q_u8(r1, order));
        vst1q_u8(d + b + 48, vqtbl1q_u8(r0, order));
    }
    for (; b + 16 <= rowBytes; b += 16) {
        run(b);
    }
    if (b < rowBytes) {
        run(rowBytes - 16);
    }
}

void halfTurn(const Plane& dst, const Plane& src, int32_t rowStart, int32_t rowEnd, int u) {
    const int32_t rowBytes = dst.width * u;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && rowBytes >= 16;
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        const uint8_t* s = src.at(src.height - 1 - y, 0, u);
        uint8_t* d = dst.at(y, 0, u);
        if (neon) {
            if (u == 1) {
                halfTurnRow_NEON<1>(d, s, rowBytes);
            } else {
                halfTurnRow_NEON<2>(d, s, rowBytes);
            }
            continue;
        }  // NEON runs
        for (int32_t x = 0; x < dst.width; ++x) {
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
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    return MOX_OK;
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
