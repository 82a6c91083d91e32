// Rebuild of a full-resolution NV21 image from an effect run at low resolution:
// out = full + up(lowDone) - up(low), whole or per stripe with neighbour waits.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "facebeauty/vimg.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace {

inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

void diffRow_C(const uint8_t* f, const uint8_t* u, int16_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) d[x] = static_cast<int16_t>(f[x] - u[x]);
}
void diffRow_NEON(const uint8_t* f, const uint8_t* u, int16_t* d, int32_t n) {
    int32_t x = 0;
    // The widening subtraction wraps modulo 65536 and the reinterpretation as signed gives the
    // true difference: 10 - 20 is 65526, read as -10. The result matches the scalar row for every
    // pair of bytes.
    for (; x + 8 <= n; x += 8) vst1q_s16(d + x, vreinterpretq_s16_u16(vsubl_u8(vld1_u8(f + x), vld1_u8(u + x))));
    // The last n % 8 samples take the scalar rule, so nothing past the n samples of a row is read
    // or written.
    diffRow_C(f + x, u + x, d + x, n - x);
}
void addRow_C(const uint8_t* u, const int16_t* d, uint8_t* o, int32_t n) {
    // The sum is formed in int before the clamp. The base here need not be the one the difference
    // was taken from, so it can run from -255 to 510.
    for (int32_t x = 0; x < n; ++x) o[x] = static_cast<uint8_t>(std::min(std::max(u[x] + d[x], 0), 255));
}
void addRow_NEON(const uint8_t* u, const int16_t* d, uint8_t* o, int32_t n) {
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const int16x8_t s = vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(u + x))), vld1q_s16(d + x));
        // The saturating narrow to unsigned does the clamp of addRow_C: negative lanes become 0
        // and lanes above 255 become 255. The 16-bit sum before it cannot overflow for differences
        // made by diffRow.
        vst1_u8(o + x, vqmovun_s16(s));
    }
    addRow_C(u + x, d + x, o + x, n - x);
}

// Rows of plane p of a 16-bit image: pitch counts samples.
inline int16_t* rowS16(const VImage* i, int p, int64_t y) {
    // The cast comes before the offset, so y * stride advances by samples of two bytes. Adding the
    // stride to the byte pointer would land halfway to the wanted row.
    return reinterpret_cast<int16_t*>(i->data[p]) + y * i->stride[p];
}
inline const uint8_t* row8(const VImage* i, int p, int64_t y) { return i->data[p] + y * i->stride[p]; }
inline uint8_t* row8(VImage* i, int p, int64_t y) { return i->data[p] + y * i->stride[p]; }

// The bilinear 4x sample in sixteenths, rounded half up.
inline int32_t up4(const uint8_t* a, const uint8_t* b, int32_t i0, int32_t i1, int32_t j, int32_t m) {
    // The weights of the four neighbours add up to 16. With a[i0] = 100, a[i1] = 200, j = 0 and m
    // = 2 the sum is 4 * (200 + 400) + 8 = 2408, and the shift gives 150. At j = 0 and m = 0 the
    // result is exactly a[i0], so low-resolution samples sit on output columns and rows that are
    // multiples of 4.
    return ((4 - j) * ((4 - m) * a[i0] + m * a[i1]) + j * ((4 - m) * b[i0] + m * b[i1]) + 8) >> 4;
}

// Rebuild of one plane (luma, or chroma with step 2 and channel offset c), output columns from
// x0 on.
void rebuild4Plane_C(const VImage* full, const VImage* low, const VImage* done, VImage* out, int p, int32_t rows,
                     int32_t cols, int32_t lowRows, int32_t lowCols, int32_t r0, int32_t step, int32_t x0 = 0) {
    for (int32_t y = 0; y < rows; ++y) {
        // r0 shifts the stripe inside the low-resolution image. With r0 = 10, output row 7 lies
        // between low rows 11 and 12 at phase 3, so row 12 weighs 3/4. Only the lower row k1 is
        // clamped, which repeats the last row at the bottom edge. The caller must make sure that k
        // itself is inside.
        const int32_t k = r0 + y / 4, k1 = std::min(k + 1, lowRows - 1), j = y % 4;
        const uint8_t *la = row8(low, p, k), *lb = row8(low, p, k1);
        const uint8_t *da = row8(done, p, k), *db = row8(done, p, k1);
        const uint8_t* f = row8(full, p, y);
        uint8_t* o = row8(out, p, y);
        for (int32_t x = x0; x < cols; ++x) {
            const int32_t i = x / 4, m = x % 4;
            // Past the last low-resolution column the right neighbour is the column itself, so the
            // edge is repeated rather than read beyond the row.
            const int32_t i1 = std::min(i + 1, lowCols - 1);
            for (int32_t c = 0; c < step; ++c) {
                // For chroma, i and i1 count pairs, so the neighbour of a byte is two bytes away
                // and the two channels are not mixed.
                const int32_t a0 = step * i + c, a1 = step * i1 + c;
                // Where low and done agree on the neighbours in use, both upsampled terms are
                // equal and the full sample comes out unchanged, so untouched areas keep their
                // full detail.
                const int32_t v = f[step * x + c] - up4(la, lb, a0, a1, j, m) + up4(da, db, a0, a1, j, m);
                o[step * x + c] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
            }
        }
    }
}

// Horizontal phases (4 - m) a + m b, m = 0..3, of 8 samples and their right neighbours.
inline void phases4(uint8x8_t a, uint8x8_t b, uint16x8_t h[4]) {
    // The products stay within 4 * 255 = 1020. The weights 4:0, 3:1, 2:2 and 1:3 are formed with
    // shifts and one multiplication by 3 each.
    h[0] = vshll_n_u8(a, 2);
    h[1] = vaddw_u8(vmull_u8(a, vdup_n_u8(3)), b);
    h[2] = vshlq_n_u16(vaddl_u8(a, b), 1);
    h[3] = vaddw_u8(vmull_u8(b, vdup_n_u8(3)), a);
}

// The 8 values of phase m at vertical phase j: ((4 - j) top + j bottom + 8) >> 4.
inline int16x8_t up4Vec(uint16x8_t top, uint16x8_t bottom, uint16_t j) {
    // The largest value is 4 * 1020 = 4080, which fits 16 bits. The rounding shift adds the 8 of
    // up4 itself, so the lanes equal the scalar result.
    const uint16x8_t v = vmlaq_n_u16(vmulq_n_u16(top, static_cast<uint16_t>(4 - j)), bottom, j);
    return vreinterpretq_s16_u16(vrshrq_n_u16(v, 4));
}

// clamp(full - up(low) + up(lowDone), 0, 255).
inline uint8x8_t rebuildVec(uint8x8_t f, int16x8_t upLow, int16x8_t upDone) {
    // The intermediate lies between -255 and 510, so signed 16-bit lanes hold it and the clamp can
    // wait for the final narrow.
    const int16x8_t v = vaddq_s16(vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(f)), upLow), upDone);
    return vqmovun_s16(v);
}
inline uint8x16_t rebuildVec(uint8x16_t f, int16x8_t lowL, int16x8_t lowH, int16x8_t doneL, int16x8_t doneH) {
    return vcombine_u8(rebuildVec(vget_low_u8(f), lowL, doneL), rebuildVec(vget_high_u8(f), lowH, doneH));
}

// Interleaved chroma: 32 output pairs as 16-bit lanes split by phase (pair index modulo 4), and back.
inline void splitPhases(const uint8_t* s, uint8x16_t out[4]) {
    // Unzipping 16-bit lanes keeps the two channel bytes of a pair together. The first round
    // separates even from odd pairs, the second splits the even ones into phases 0 and 2 and the
    // odd ones into 1 and 3. out[1], for example, ends up with pairs 1, 5, 9 and so on up to 29.
    const uint16x8x2_t u = vuzpq_u16(vreinterpretq_u16_u8(vld1q_u8(s)), vreinterpretq_u16_u8(vld1q_u8(s + 16)));
    const uint16x8x2_t v = vuzpq_u16(vreinterpretq_u16_u8(vld1q_u8(s + 32)), vreinterpretq_u16_u8(vld1q_u8(s + 48)));
    const uint16x8x2_t even = vuzpq_u16(u.val[0], v.val[0]);
    const uint16x8x2_t odd = vuzpq_u16(u.val[1], v.val[1]);
    out[0] = vreinterpretq_u8_u16(even.val[0]);
    out[1] = vreinterpretq_u8_u16(odd.val[0]);
    out[2] = vreinterpretq_u8_u16(even.val[1]);
    out[3] = vreinterpretq_u8_u16(odd.val[1]);
}
inline void joinPhases(const uint8x16_t in[4], uint8_t* d) {
    // The inverse of splitPhases: zipping phase 0 with 2 and 1 with 3 restores the even and the
    // odd pairs, and zipping those two restores the order 0, 1, 2, 3. Pairing 0 with 1 first would
    // scramble the columns.
    const uint16x8x2_t z02 = vzipq_u16(vreinterpretq_u16_u8(in[0]), vreinterpretq_u16_u8(in[2]));
    const uint16x8x2_t z13 = vzipq_u16(vreinterpretq_u16_u8(in[1]), vreinterpretq_u16_u8(in[3]));
    const uint16x8x2_t lo = vzipq_u16(z02.val[0], z13.val[0]);
    const uint16x8x2_t hi = vzipq_u16(z02.val[1], z13.val[1]);
    vst1q_u8(d, vreinterpretq_u8_u16(lo.val[0]));
    vst1q_u8(d + 16, vreinterpretq_u8_u16(lo.val[1]));
    vst1q_u8(d + 32, vreinterpretq_u8_u16(hi.val[0]));
    vst1q_u8(d + 48, vreinterpretq_u8_u16(hi.val[1]));
}

// Groups of 32 output columns x 4 output rows: 8 low-resolution samples (or pairs) and their right
// neighbours of rows k and k + 1 serve 4 horizontal x 4 vertical phases. A group needs the sample
// after its last one, so the columns from the last whole group on take the scalar rule. Each output
// is written after its own full sample is read, so out may be full.
void rebuild4Plane_NEON(const VImage* full, const VImage* low, const VImage* done, VImage* out, int p, int32_t rows,
                        int32_t cols, int32_t lowRows, int32_t lowCols, int32_t r0, int32_t step) {
    // A group loads eight samples starting at i + 1, so i + 8 may be at most lowCols - 1. With
    // lowCols = 180 there are 22 groups covering 704 columns, and the other 16 of 720 go to the
    // scalar code. With lowCols = 8 there is no group at all.
    const int32_t groups = (lowCols - 1) / 8;
    for (int32_t y0 = 0; y0 < rows; y0 += 4) {
        // The four output rows of a block share the low rows k and k1, so the horizontal phases
        // are computed once per group and only the vertical weight j changes between rows.
        const int32_t k = r0 + y0 / 4, k1 = std::min(k + 1, lowRows - 1);
        // The last block may have fewer than four rows, since the stripe height need not be a
        // multiple of 4.
        const int32_t n = std::min(4, rows - y0);
        const uint8_t *la = row8(low, p, k), *lb = row8(low, p, k1);
        const uint8_t *da = row8(done, p, k), *db = row8(done, p, k1);
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t i = 8 * g;
            if (step == 1) {
                uint16x8_t hla[4], hlb[4], hda[4], hdb[4];
                phases4(vld1_u8(la + i), vld1_u8(la + i + 1), hla);
                phases4(vld1_u8(lb + i), vld1_u8(lb + i + 1), hlb);
                phases4(vld1_u8(da + i), vld1_u8(da + i + 1), hda);
                phases4(vld1_u8(db + i), vld1_u8(db + i + 1), hdb);
                for (int32_t j = 0; j < n; ++j) {
                    // val[m] has to hold the eight columns whose index modulo 4 is m, because it
                    // is combined with horizontal phase m below.
                    const uint8x8x4_t f = fbtk::load4x8(row8(full, p, y0 + j) + 32 * g);
                    uint8x8x4_t o;
                    for (int m = 0; m < 4; ++m) {
                        o.val[m] = rebuildVec(f.val[m], up4Vec(hla[m], hlb[m], static_cast<uint16_t>(j)),
                                              up4Vec(hda[m], hdb[m], static_cast<uint16_t>(j)));
                    }
                    fbtk::store4x8(row8(out, p, y0 + j) + 32 * g, o);
                }
            } else {
                // 16 bytes: pairs i .. i + 7, channels interleaved; low and high halves of 4 pairs.
                uint16x8_t h[4][2][4];  // low top, low bottom, done top, done bottom; half; phase
                const uint8_t* src[4] = {la, lb, da, db};
                for (int r = 0; r < 4; ++r) {
                    // b starts one pair, hence two bytes, after a, so each byte meets the same
                    // channel of its right neighbour.
                    const uint8x16_t a = vld1q_u8(src[r] + 2 * i), b = vld1q_u8(src[r] + 2 * i + 2);
                    phases4(vget_low_u8(a), vget_low_u8(b), h[r][0]);
                    phases4(vget_high_u8(a), vget_high_u8(b), h[r][1]);
                }
                for (int32_t j = 0; j < n; ++j) {
                    uint8x16_t f[4], o[4];
                    splitPhases(row8(full, p, y0 + j) + 64 * g, f);
                    const uint16_t jj = static_cast<uint16_t>(j);
                    for (int m = 0; m < 4; ++m) {
                        o[m] = rebuildVec(f[m], up4Vec(h[0][0][m], h[1][0][m], jj), up4Vec(h[0][1][m], h[1][1][m], jj),
                                          up4Vec(h[2][0][m], h[3][0][m], jj), up4Vec(h[2][1][m], h[3][1][m], jj));
                    }
                    joinPhases(o, row8(out, p, y0 + j) + 64 * g);
                }
            }
        }
    }
    rebuild4Plane_C(full, low, done, out, p, rows, cols, lowRows, lowCols, r0, step, 32 * groups);
}

void rebuild4Plane(const VImage* full, const VImage* low, const VImage* done, VImage* out, int p, int32_t rows,
                   int32_t cols, int32_t lowRows, int32_t lowCols, int32_t r0, int32_t step) {
    // Both versions use the same integer weights and rounding, so a change to the arithmetic of
    // one has to be made in the other too.
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        rebuild4Plane_NEON(full, low, done, out, p, rows, cols, lowRows, lowCols, r0, step);
    } else {
        rebuild4Plane_C(full, low, done, out, p, rows, cols, lowRows, lowCols, r0, step);
    }
}

bool waitFlag(std::atomic<int64_t>* flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVRebuildWaitMs);
    // The acquire load pairs with the release store in VImgRebuild: once the flag is seen as set,
    // the neighbour's reads of the shared image are complete and its rows may be overwritten. The
    // flag is tested before the deadline, so one that is already set succeeds at once.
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
    // Each turn handles two luma rows and the chroma row that belongs to them, for k = 1 luma rows
    // 2 and 3 and chroma row 1. The same w serves both planes, as an NV21 chroma row holds w / 2
    // pairs, which is w bytes.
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
    // The size is taken from out, so up and diff must cover at least that many rows and columns.
    // This lets up be a view into a larger image.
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

// There are two ways to the result. The exact 4x bilinear case computes each output sample
// directly, without temporary images. Every other case upsamples low into T, stores full minus T
// in D, then upsamples lowDone into the same T and adds D. Keeping the difference in D is what
// allows out to overwrite full. r0 is the first row of the stripe, counted in low-resolution rows.
int VImgRebuild(void* mem, const VImage* full, const VImage* low, const VImage* lowDone, int32_t r0, int32_t mode,
                VImage* out, VRebuildBand* band) {
    if (full == nullptr || low == nullptr || lowDone == nullptr || out == nullptr) return V_ERR_NULL;
    if (full->data[0] == nullptr || low->data[0] == nullptr || lowDone->data[0] == nullptr || out->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    const int32_t Wf = W(full), Hf = H(full), w = W(low), h = H(low);
    if (Wf < 1 || Hf < 1 || w < 1 || h < 1) return V_ERR_PARAM;
    // low and lowDone are read with the same indices, so their size and format have to agree.
    if (low->width != lowDone->width || low->height != lowDone->height || low->format != lowDone->format) {
        return V_ERR_PARAM;
    }
    if (full->width != out->width || full->height != out->height || full->format != out->format) return V_ERR_PARAM;
    if (r0 < 0) return V_ERR_PARAM;

    if (mode == 1 && full->format == kVIFormatNV21 && low->format == kVIFormatNV21 && Wf == 4 * w) {
        // Only plane 0 was checked so far, while this path also reads and writes chroma. It
        // returns without reading or setting band.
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
        // Chroma has half the rows and counts columns in pairs, hence step 2 and the halved sizes.
        // An even r0 maps exactly to chroma row r0 / 2.
        if (Hf >= 2) rebuild4Plane(full, low, lowDone, out, 1, Hf / 2, Wf / 2, h / 2, w / 2, r0 / 2, 2);
        return V_OK;
    }

    // Two different records over the same pixels count as in place too, because the danger lies in
    // the shared memory and not in the record.
    const bool inPlace = out == full || out->data[0] == full->data[0];
    const bool useBand = inPlace && band != nullptr;
    const bool bandValid = useBand && band->flags != nullptr && band->index >= 0 && band->index < band->count;
    VImage T, D;
    // Both records start zeroed because each way out of the loop below ends in the two VImgFree
    // calls, even when D was never created.
    memset(&T, 0, sizeof(T));
    memset(&D, 0, sizeof(D));
    int res = V_OK;
    // The vertical scale is this whole number. Wf = 1000 and w = 300 give 3, so T is 1000 wide and
    // 3 * h high.
    const int32_t ratio = Wf / w;
    do {
        res = VImgCreate(mem, &T, Wf, ratio * h, full->format);
        if (res != V_OK) break;
        // The stripe must fit inside the upsampled image.
        if (static_cast<int64_t>(ratio) * r0 + Hf > static_cast<int64_t>(ratio) * h) {
            res = V_ERR_PARAM;
            break;
        }
        // V is a view of the stripe's rows inside T and shares its pixels. After the second resize
        // into T the same view therefore shows the upsampled lowDone.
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
            // From here on full is no longer read, since D holds what is needed of it. The flag
            // goes up before the waits: if each stripe waited first, two neighbours would hold
            // each other up until the timeout.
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
        // Reusing T saves a second full-size image. This must come after the difference, which
        // needs the upsampled low that is overwritten here.
        res = VImgResize(mem, lowDone, &T, mode);
        if (res != V_OK) break;
        res = VImgAddS16(&V, &D, out);
    } while (false);
    if (res != V_OK) VLOG_FAIL_NAME("VImgRebuild", res);
    // A failure before the difference leaves the flag at 0. Raising it here lets the neighbours go
    // on at once instead of waiting for kVRebuildWaitMs. After a success the store merely repeats
    // the value.
    if (bandValid) band->flags[band->index].store(1, std::memory_order_release);
    VImgFree(mem, &T);
    VImgFree(mem, &D);
    return res;
}
