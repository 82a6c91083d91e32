// Rebuild of a full-resolution NV21 image from an effect run at low resolution:
// out = full + up(lowDone) - up(low), whole or per stripe with neighbour waits.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "facebeauty/vimg.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

void diffRow_C(const uint8_t* f, const uint8_t* u, int16_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) d[x] = static_cast<int16_t>(f[x] - u[x]);
}
void diffRow_NEON(const uint8_t* f, const uint8_t* u, int16_t* d, int32_t n) {
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) vst1q_s16(d + x, vreinterpretq_s16_u16(vsubl_u8(vld1_u8(f + x), vld1_u8(u + x))));
    diffRow_C(f + x, u + x, d + x, n - x);
}
void addRow_C(const uint8_t* u, const int16_t* d, uint8_t* o, int32_t n) {
    for (int32_t x = 0; x < n; ++x) o[x] = static_cast<uint8_t>(std::min(std::max(u[x] + d[x], 0), 255));
}
void addRow_NEON(const uint8_t* u, const int16_t* d, uint8_t* o, int32_t n) {
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const int16x8_t s = vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(u + x))), vld1q_s16(d + x));
        vst1_u8(o + x, vqmovun_s16(s));
    }
    addRow_C(u + x, d + x, o + x, n - x);
}

// Rows of plane p of a 16-bit image: pitch counts samples.
inline int16_t* rowS16(const VImage* i, int p, int64_t y) {
    return reinterpret_cast<int16_t*>(i->data[p]) + y * i->stride[p];
}
inline const uint8_t* row8(const VImage* i, int p, int64_t y) { return i->data[p] + y * i->stride[p]; }
inline uint8_t* row8(VImage* i, int p, int64_t y) { return i->data[p] + y * i->stride[p]; }

// The bilinear 4x sample in sixteenths, rounded half up.
inline int32_t up4(const uint8_t* a, const uint8_t* b, int32_t i0, int32_t i1, int32_t j, int32_t m) {
    return ((4 - j) * ((4 - m) * a[i0] + m * a[i1]) + j * ((4 - m) * b[i0] + m * b[i1]) + 8) >> 4;
}

// Rebuild of one plane (luma, or chroma with step 2 and channel offset c).
void rebuild4Plane(const VImage* full, const VImage* low, const VImage* done, VImage* out, int p, int32_t rows,
                   int32_t cols, int32_t lowRows, int32_t lowCols, int32_t r0, int32_t step) {
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t k = r0 + y / 4, k1 = std::min(k + 1, lowRows - 1), j = y % 4;
        const uint8_t *la = row8(low, p, k), *lb = row8(low, p, k1);
        const uint8_t *da = row8(done, p, k), *db = row8(done, p, k1);
        const uint8_t* f = row8(full, p, y);
        uint8_t* o = row8(out, p, y);
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t i = x / 4, m = x % 4;
            const int32_t i1 = std::min(i + 1, lowCols - 1);
            for (int32_t c = 0; c < step; ++c) {
                const int32_t a0 = step * i + c, a1 = step * i1 + c;
                const int32_t v = f[step * x + c] - up4(la, lb, a0, a1, j, m) + up4(da, db, a0, a1, j, m);
                o[step * x + c] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
            }
        }
    }
}

bool waitFlag(std::atomic<int64_t>* flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVRebuildWaitMs);
    while (flag->load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    return true;
}

}  // namespace

int VImgDiffS16(const VImage* full, const VImage* up, VImage* diff) {
    if (full == nullptr || up == nullptr || diff == nullptr) return V_ERR_NULL;
    if (full->format != kVIFormatNV21) return V_ERR_FORMAT;
    if (diff->format != kVIFormatNV21S16) return V_ERR_NULL;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t w = W(full);
    for (int32_t k = 0; k < H(full) / 2; ++k) {
        for (int32_t r = 0; r < 3; ++r) {
            const int p = r < 2 ? 0 : 1;
            const int32_t y = r < 2 ? 2 * k + r : k;
            if (neon) {
                diffRow_NEON(row8(full, p, y), row8(up, p, y), rowS16(diff, p, y), w);
            } else {
                diffRow_C(row8(full, p, y), row8(up, p, y), rowS16(diff, p, y), w);
            }
        }
    }
    return V_OK;
}

int VImgAddS16(const VImage* up, const VImage* diff, VImage* out) {
    if (up == nullptr || diff == nullptr || out == nullptr) return V_ERR_NULL;
    if (up->format != kVIFormatNV21) return V_ERR_FORMAT;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t w = W(out);
    for (int32_t k = 0; k < H(out) / 2; ++k) {
        for (int32_t r = 0; r < 3; ++r) {
            const int p = r < 2 ? 0 : 1;
            const int32_t y = r < 2 ? 2 * k + r : k;
            if (neon) {
                addRow_NEON(row8(up, p, y), rowS16(diff, p, y), row8(out, p, y), w);
            } else {
                addRow_C(row8(up, p, y), rowS16(diff, p, y), row8(out, p, y), w);
            }
        }
    }
    return V_OK;
}

int VImgRebuild(void* mem, const VImage* full, const VImage* low, const VImage* lowDone, int32_t r0, int32_t mode,
                VImage* out, VRebuildBand* band) {
    if (full == nullptr || low == nullptr || lowDone == nullptr || out == nullptr) return V_ERR_NULL;
    if (full->data[0] == nullptr || low->data[0] == nullptr || lowDone->data[0] == nullptr || out->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    const int32_t Wf = W(full), Hf = H(full), w = W(low), h = H(low);
    if (Wf < 1 || Hf < 1 || w < 1 || h < 1) return V_ERR_PARAM;
    if (low->width != lowDone->width || low->height != lowDone->height || low->format != lowDone->format) {
        return V_ERR_PARAM;
    }
    if (full->width != out->width || full->height != out->height || full->format != out->format) return V_ERR_PARAM;
    if (r0 < 0) return V_ERR_PARAM;

    if (mode == 1 && full->format == kVIFormatNV21 && low->format == kVIFormatNV21 && Wf == 4 * w) {
        for (const VImage* i : {full, low, lowDone, static_cast<const VImage*>(out)}) {
            if (i->data[1] == nullptr) return V_ERR_NULL;
        }
        // The stripe's rows must lie inside the low-resolution images.
        const int32_t lastRow = r0 + (Hf - 1) / 4;
        const int32_t lastChroma = r0 / 2 + (Hf / 2 - 1) / 4;
        if (lastRow > h - 1 || (Hf >= 2 && lastChroma > h / 2 - 1)) {
            VLOG_FAIL_NAME("VImgRebuild", V_ERR_PARAM);
            return V_ERR_PARAM;
        }
        rebuild4Plane(full, low, lowDone, out, 0, Hf, Wf, h, w, r0, 1);
        if (Hf >= 2) rebuild4Plane(full, low, lowDone, out, 1, Hf / 2, Wf / 2, h / 2, w / 2, r0 / 2, 2);
        return V_OK;
    }

    const bool inPlace = out == full || out->data[0] == full->data[0];
    const bool useBand = inPlace && band != nullptr;
    const bool bandValid = useBand && band->flags != nullptr && band->index >= 0 && band->index < band->count;
    VImage T, D;
    memset(&T, 0, sizeof(T));
    memset(&D, 0, sizeof(D));
    int res = V_OK;
    const int32_t ratio = Wf / w;
    do {
        res = VImgCreate(mem, &T, Wf, ratio * h, full->format);
        if (res != V_OK) break;
        // The stripe must fit inside the upsampled image.
        if (static_cast<int64_t>(ratio) * r0 + Hf > static_cast<int64_t>(ratio) * h) {
            res = V_ERR_PARAM;
            break;
        }
        VImage V = VImgGetOffset(&T, 0, ratio * r0);
        V.width = static_cast<uint32_t>(Wf);
        V.height = static_cast<uint32_t>(Hf);
        if (full->format != kVIFormatNV21) {
            res = V_ERR_FORMAT;
            break;
        }
        res = VImgCreate(mem, &D, Wf, Hf, kVIFormatNV21S16);
        if (res != V_OK) break;
        res = VImgResize(mem, low, &T, mode);
        if (res != V_OK) break;
        res = VImgDiffS16(full, &V, &D);
        if (res != V_OK) break;
        if (useBand) {
            if (!bandValid) {
                res = V_ERR_PARAM;
                break;
            }
            band->flags[band->index].store(1, std::memory_order_release);
            // Neighbours overlap this stripe: wait until both have read their rows.
            if (band->index >= 1 && !waitFlag(&band->flags[band->index - 1])) {
                BLOGE("band %ld: neighbour %ld never read its rows", static_cast<long>(band->index),
                      static_cast<long>(band->index - 1));
                res = V_ERR_PARAM;
                break;
            }
            if (band->index < band->count - 1 && !waitFlag(&band->flags[band->index + 1])) {
                BLOGE("band %ld: neighbour %ld never read its rows", static_cast<long>(band->index),
                      static_cast<long>(band->index + 1));
                res = V_ERR_PARAM;
                break;
            }
        }
        res = VImgResize(mem, lowDone, &T, mode);
        if (res != V_OK) break;
        res = VImgAddS16(&V, &D, out);
    } while (false);
    if (res != V_OK) VLOG_FAIL_NAME("VImgRebuild", res);
    if (bandValid) band->flags[band->index].store(1, std::memory_order_release);
    VImgFree(mem, &T);
    VImgFree(mem, &D);
    return res;
}
