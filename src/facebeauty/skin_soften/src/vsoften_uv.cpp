// The chroma side of the band pipeline: the split of the interleaved rows into two planes, their
// Laplacian pyramids with signed 16-bit residuals, the synthesis and the merge back.
#include <algorithm>
#include <climits>
#include <cstring>

#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "skin_soften/vsoften_band.h"
#include "vsoften_band_internal.h"

namespace {

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
// The pointer is to 16-bit samples, so pitch counts samples here, not bytes.
inline int16_t* rowOf(const VMaskS16* m, int64_t y) { return m->data + y * m->pitch; }

// Row s of n rows, mirrored about the frame's edges (edge row repeated).
inline int32_t mirrorRow(int64_t s, int64_t n) {
    while (s < 0 || s >= n) s = s < 0 ? -1 - s : 2 * n - 1 - s;
    // One reflection can land beyond the opposite edge, hence the loop: with n = 4, row -6 becomes
    // 5 and then 2. n must be at least 1 or the loop would not end; VSplitUVRows checks this
    // before calling.
    return static_cast<int32_t>(s);
}

void diffRow(const uint8_t* fine, const uint8_t* up, int16_t* res, int32_t w, bool neon) {
    int32_t x = 0;
    if (neon) {
        for (; x + 8 <= w; x += 8) {
            // The widening subtraction wraps modulo 65536, and reading the result as signed
            // restores the sign: 10 - 12 gives 0xFFFE, which is -2.
            vst1q_s16(res + x, vreinterpretq_s16_u16(vsubl_u8(vld1_u8(fine + x), vld1_u8(up + x))));
        }
    }
    // Finishes the last w % 8 samples, or the whole row when NEON is off. Differences span
    // -255..255, which is why residuals need 16 bits.
    for (; x < w; ++x) res[x] = static_cast<int16_t>(fine[x] - up[x]);
}

void addRow(const int16_t* res, const uint8_t* up, uint8_t* fine, int32_t w, bool neon) {
    int32_t x = 0;
    if (neon) {
        for (; x + 8 <= w; x += 8) {
            const int16x8_t v = vaddq_s16(vld1q_s16(res + x), vreinterpretq_s16_u16(vmovl_u8(vld1_u8(up + x))));
            // The narrowing saturates to 0..255, matching the clamp of the scalar loop below, so a
            // row's result doesn't depend on where the vector part ends.
            vst1_u8(fine + x, vqmovun_s16(v));
        }
    }
    for (; x < w; ++x) fine[x] = static_cast<uint8_t>(std::min(std::max(res[x] + up[x], 0), 255));
}

}  // namespace

// Fills both planes with the band's rows plus vertical padding. Where pyPad is positive, the
// padding comes from real neighbouring rows of the frame; where it is 0, it is mirrored from the
// band's own rows afterwards.
int VSplitUVRows(void* mem, const uint8_t* chroma, int32_t pitch, const int32_t* pyPad, const int32_t* outRect,
                 const int32_t* uvIn, VMask* first, VMask* second, int32_t frameRows) {
    (void)mem;
    if (chroma == nullptr || pyPad == nullptr || outRect == nullptr || uvIn == nullptr || first == nullptr ||
        second == nullptr || first->data == nullptr || second->data == nullptr) {
        return V_ERR_NULL;
    }
    if (pitch < 1 || frameRows < 1) return V_ERR_PARAM;
    const int32_t p = uvIn[1];
    // With outRect rows 100..200, p = 8 and padding on both sides, source rows 92..207 are read.
    // Without top padding the read starts at row 100.
    const int32_t s0 = outRect[1] - (pyPad[1] > 0 ? p : 0);
    const int32_t s1 = outRect[3] + (pyPad[3] > 0 ? p : 0);
    const int32_t w = outRect[2] - outRect[0];
    if (s1 - s0 > first->height || s1 - s0 > second->height) return V_ERR_PARAM;
    if (w > 2 * first->width || w > 2 * second->width) return V_ERR_PARAM;
    // Without real rows above, the first p plane rows are left free here and filled by the mirror
    // step below.
    const int32_t d0 = pyPad[1] > 0 ? 0 : p;
    // The rectangle's width counts interleaved bytes, two per chroma sample; an odd last byte is
    // ignored.
    const int32_t pairs = w / 2;
    for (int32_t s = s0; s < s1; ++s) {
        const uint8_t* src = chroma + static_cast<int64_t>(mirrorRow(s, frameRows)) * pitch;
        uint8_t* a = rowOf(first, d0 + s - s0);
        uint8_t* b = rowOf(second, d0 + s - s0);
        int32_t j = 0;
        if (w >= 33) {
            for (; j + 16 <= pairs; j += 16) {
                const uint8x16_t q0 = vld1q_u8(src + 2 * j), q1 = vld1q_u8(src + 2 * j + 16);
                // From 32 interleaved bytes the first unzip keeps the even positions and the
                // second the odd ones, the same split as the scalar loop.
                vst1q_u8(a + j, vuzp1q_u8(q0, q1));
                vst1q_u8(b + j, vuzp2q_u8(q0, q1));
            }
        }
        for (; j < pairs; ++j) {
            a[j] = src[2 * j];
            b[j] = src[2 * j + 1];
        }
    }
    for (VMask* m : {first, second}) {
        if (pyPad[1] == 0) {
            for (int32_t i = 0; i < p; ++i) {
                // Mirrors about the top of the content with its edge row repeated: for p = 8, row
                // 7 copies row 8 and row 0 copies row 15. The limit keeps the source inside a
                // plane too short for the full reflection.
                memcpy(rowOf(m, i), rowOf(m, std::min(2 * p - 1 - i, m->height - 1)), static_cast<size_t>(m->width));
            }
        }
        // Runs after the top fill because, in a short band, the reflection can reach up into the
        // top padding. With uvIn[3] = 40, row 40 copies row 39 and row 41 copies row 38.
        if (pyPad[3] == 0) {
            const int32_t b = uvIn[3];
            for (int32_t r = std::max(b, 0); r < m->height; ++r) {
                memcpy(rowOf(m, r), rowOf(m, std::max(2 * b - 1 - r, 0)), static_cast<size_t>(m->width));
            }
        }
    }
    return V_OK;
}

int VSplitUV(void* mem, const uint8_t* chroma, int32_t pitch, const int32_t* pyPad, const int32_t* outRect,
             const int32_t* uvIn, VMask* first, VMask* second) {
    // With this row count nothing is mirrored at the frame's bottom, so chroma must really hold
    // the rows read below outRect[3].
    return VSplitUVRows(mem, chroma, pitch, pyPad, outRect, uvIn, first, second, INT32_MAX);
}

namespace {

// Runs rows(y, up row) over the coarse level up-sampled to the fine level's size.
template <typename Rows>
int overUpsampled(void* mem, const char* name, const VMask* fine, const VMask* coarse, Rows rows) {
    // Starts out empty because the failure path frees it even when VMaskCreate did not succeed.
    VMask up{nullptr, 0, 0, 0};
    int rc = VMaskCreate(mem, &up, fine->width, fine->height);
    if (rc == V_OK) rc = VMaskResize(mem, coarse, &up, 1);
    if (rc != V_OK) {
        VLOG_FAIL_NAME(name, rc);
        VMaskFree(mem, &up);
        return rc;
    }
    // Analysis and synthesis both get their prediction from this one up-sampling; were the two to
    // differ, adding a residual back would no longer restore the fine level.
    for (int32_t y = 0; y < fine->height; ++y) rows(y, rowOf(&up, y));
    VMaskFree(mem, &up);
    return V_OK;
}

bool missing(const VMask* fine, const VMask* coarse, const VMaskS16* res) {
    return fine == nullptr || coarse == nullptr || res == nullptr || fine->data == nullptr || coarse->data == nullptr ||
           res->data == nullptr;
}

}  // namespace

// Stores fine minus the up-sampled coarse level: a sample of 120 predicted as 123 leaves -3. When
// the sizes differ, only the area common to fine and res is written.
int _VAnalysisBlock_i16_neon(void* mem, const VMask* fine, const VMask* coarse, VMaskS16* res) {
    if (missing(fine, coarse, res)) return V_ERR_NULL;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t w = std::min(fine->width, res->width);
    return overUpsampled(mem, "_VAnalysisBlock_i16_neon", fine, coarse, [&](int32_t y, const uint8_t* up) {
        if (y < res->height) diffRow(rowOf(fine, y), up, rowOf(res, y), w, neon);
    });
}

// The inverse of _VAnalysisBlock_i16_neon: prediction 123 plus residual -3 gives 120 again. With
// coarse and residuals unchanged the fine level comes back exactly; changes to either carry into
// it, clamped to 0..255. Parts of fine outside res keep their old content.
int VSynthesisBlk_i16_neon(void* mem, const VMaskS16* res, const VMask* coarse, VMask* fine) {
    if (missing(fine, coarse, res)) return V_ERR_NULL;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t w = std::min(fine->width, res->width);
    return overUpsampled(mem, "VSynthesisBlk_i16_neon", fine, coarse, [&](int32_t y, const uint8_t* up) {
        if (y < res->height) addRow(rowOf(res, y), up, rowOf(fine, y), w, neon);
    });
}

// Each plane needs levels masks and levels - 1 residuals, all allocated by the caller, since the
// sizes of the masks set the scale of each step. With levels = 1 nothing is computed. On failure,
// the levels already finished stay filled.
int VGetPyramid_neon(void* mem, int32_t levels, VMask* second, VMask* first, VMaskS16* secondRes,
                     VMaskS16* firstRes) {
    if (second == nullptr || first == nullptr || secondRes == nullptr || firstRes == nullptr) return V_ERR_NULL;
    if (levels < 1) return V_ERR_PARAM;
    for (int32_t i = 0; i + 1 < levels; ++i) {
        // The next level must exist before the residual of this one can be taken, and it is then
        // the source of the following round.
        int rc = VMaskResize(mem, &first[i], &first[i + 1], 1);
        if (rc == V_OK) rc = _VAnalysisBlock_i16_neon(mem, &first[i], &first[i + 1], &firstRes[i]);
        if (rc == V_OK) rc = VMaskResize(mem, &second[i], &second[i + 1], 1);
        if (rc == V_OK) rc = _VAnalysisBlock_i16_neon(mem, &second[i], &second[i + 1], &secondRes[i]);
        if (rc != V_OK) {
            VLOG_FAIL_NAME("VGetPyramid_neon", rc);
            return rc;
        }
    }
    return V_OK;
}

// Writes v to the even bytes and u to the odd ones. Only the rows of outRect are written, so the
// planes' vertical padding stays out of the frame.
int VMergeUV(void* mem, const int32_t* outRect, const int32_t* uvRect, const VMask* v, const VMask* u,
             uint8_t* chroma, int32_t pitch) {
    (void)mem;
    if (outRect == nullptr || uvRect == nullptr || v == nullptr || u == nullptr || chroma == nullptr ||
        v->data == nullptr || u->data == nullptr) {
        return V_ERR_NULL;
    }
    const int32_t pairs = std::min(std::min((outRect[2] - outRect[0]) / 2, v->width), u->width);
    for (int32_t r = outRect[1]; r < outRect[3]; ++r) {
        // Skips the padding: with outRect[1] = 100 and uvRect[1] = 8, chroma row 100 takes plane
        // row 8. Rows the planes don't hold leave the frame as it was.
        const int32_t sr = uvRect[1] + r - outRect[1];
        if (sr < 0 || sr >= v->height || sr >= u->height) continue;
        const uint8_t* a = rowOf(v, sr);
        const uint8_t* b = rowOf(u, sr);
        // outRect[0] is a byte offset, so it has to be even for the pairs to keep their order.
        uint8_t* d = chroma + static_cast<int64_t>(r) * pitch + outRect[0];
        int32_t j = 0;
        // Each round writes 32 bytes, and the bound on pairs keeps it from running past the
        // rectangle's right edge; the scalar loop finishes the rest.
        for (; j + 16 <= pairs; j += 16) {
            const uint8x16_t qa = vld1q_u8(a + j), qb = vld1q_u8(b + j);
            vst1q_u8(d + 2 * j, vzip1q_u8(qa, qb));
            vst1q_u8(d + 2 * j + 16, vzip2q_u8(qa, qb));
        }
        for (; j < pairs; ++j) {
            d[2 * j] = a[j];
            d[2 * j + 1] = b[j];
        }
    }
    return V_OK;
}
