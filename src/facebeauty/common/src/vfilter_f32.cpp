// Self-guided filter of float planes at a reduced resolution, with an optional blend under an
// 8-bit weight mask.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/varm_estimate.h"
#include "facebeauty/vfilter.h"
#include "facebeauty/vseams.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

// The pitch counts floats, not bytes, since it is added to a float pointer. The row product is
// taken in 64 bits so that large planes do not overflow. A const mask still yields a writable row.
inline float* rowOf(const VMaskF32* m, int32_t y) { return m->data + static_cast<int64_t>(y) * m->pitch; }
// Compares only the dimensions. Pitches may differ, so callers must walk planes row by row through
// rowOf.
inline bool sameSize(const VMaskF32* a, const VMaskF32* b) { return a->width == b->width && a->height == b->height; }

inline bool useNeon() { return moxTestCpuFlag(kMoxCpuHasNeon); }

// Element-wise row loops: whole blocks of four, then one block aligned to the row end that may
// overlap the one before (the kernels only read what they do not write); rows below four and
// the scalar path run the scalar body.
template <typename Vec, typename One>
inline void rowBlocks(int32_t n, bool neon, Vec vec, One one) {
    // With n = 10 the blocks start at 0, 4 and then 6, so elements 6 and 7 are computed twice.
    // That is harmless only while a kernel's result does not depend on its own earlier output; an
    // in-place kernel must not go through here.
    int32_t x = 0;
    if (neon && n >= 4) {
        for (; x + 4 <= n; x += 4) vec(x);
        if (x < n) vec(n - 4);
        return;
    }
    for (; x < n; ++x) one(x);
}

// The size is in bytes: callers multiply their element count by 4 for floats and by 2 for the
// 16-bit column table.
void* allocF(void* mem, int64_t bytes) { return VMemAlloc(mem, bytes); }

int createPlane(void* mem, VMaskF32* m, int32_t w, int32_t h) {
    return VMaskCreateF32(mem, m, w, h);
}

// Pixel-centre bilinear resampling of a float plane; equal sizes copy.
int resampleF(void* mem, const VMaskF32* src, VMaskF32* dst) {
    if (src->data == nullptr || dst->data == nullptr) return V_ERR_REFUSED;
    const int32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    // Reached when scale is 1. Rows are copied one at a time because the two pitches may differ.
    if (sw == dw && sh == dh) {
        for (int32_t y = 0; y < sh; ++y) memcpy(rowOf(dst, y), rowOf(src, y), 4 * static_cast<size_t>(sw));
        return V_OK;
    }
    // Column table (x0, x1, f), row table, two horizontal rows.
    const int64_t floats = 3 * static_cast<int64_t>(dw) + 3 * static_cast<int64_t>(dh) + 2 * static_cast<int64_t>(dw);
    // One block holds all the tables and both row buffers, which works because int32_t and float
    // are both four bytes wide. The total must match the pointers carved below: three runs of dw,
    // three of dh, then two more of dw.
    float* t = static_cast<float*>(allocF(mem, floats * 4));
    if (t == nullptr) {
        VLOG_ALLOC(floats);
        return V_ERR_NOMEM;
    }
    int32_t* cx0 = reinterpret_cast<int32_t*>(t);
    int32_t* cx1 = cx0 + dw;
    float* cf = reinterpret_cast<float*>(cx1 + dw);
    int32_t* ry0 = reinterpret_cast<int32_t*>(cf + dw);
    int32_t* ry1 = ry0 + dh;
    float* rf = reinterpret_cast<float*>(ry1 + dh);
    float* top = rf + dh;
    float* bottom = top + dw;
    // Maps each output centre to two source samples and the weight of the second. For s = 4, d =
    // 8: x = 1 gives fx = 0.75, samples 0 and 1, weight 0.25. At x = 0 both indexes clamp to 0, so
    // the weight no longer matters. Only two samples are ever mixed, even when shrinking: s = 8, d
    // = 2 averages samples 1 and 2 for the first output and skips 0 and 3.
    auto table = [](int32_t s, int32_t d, int32_t* i0, int32_t* i1, float* f) {
        const float scale = static_cast<float>(s) / static_cast<float>(d);
        for (int32_t x = 0; x < d; ++x) {
            const float fx = scale * (static_cast<float>(x) + 0.5f);
            i0[x] = static_cast<int32_t>(std::max(fx - 0.5f, 0.0f));
            i1[x] = static_cast<int32_t>(std::min(fx + 0.5f, static_cast<float>(s - 1)));
            f[x] = std::fabs(fx - 0.5f - static_cast<float>(i0[x]));
        }
    };
    table(sw, dw, cx0, cx1, cf);
    table(sh, dh, ry0, ry1, rf);
    // Stretches one source row to the output width, so the vertical pass only has to mix two
    // finished rows.
    auto hrow = [&](int32_t y, float* out) {
        const float* s = rowOf(src, y);
        for (int32_t x = 0; x < dw; ++x) out[x] = (1.0f - cf[x]) * s[cx0[x]] + cf[x] * s[cx1[x]];
    };
    // Source row numbers currently held in top and bottom; -1 means nothing usable. Neighbouring
    // output rows often share source rows, so a row is stretched again only when its number
    // changes.
    int32_t haveTop = -1, haveBottom = -1;
    const bool neon = useNeon();
    for (int32_t y = 0; y < dh; ++y) {
        if (ry0[y] != haveTop) {
            if (ry0[y] == haveBottom) {
                std::swap(top, bottom);
                // After the swap, bottom holds the old top row, so its number must be dropped. At
                // the lower edge with 4 rows enlarged to 8, the pair goes from (2, 3) to (3, 3);
                // keeping the 3 here would leave row 2 in bottom and mix it in.
                haveBottom = -1;
            } else {
                hrow(ry0[y], top);
            }
            haveTop = ry0[y];
        }
        if (ry1[y] != haveBottom) {
            hrow(ry1[y], bottom);
            haveBottom = ry1[y];
        }
        float* o = rowOf(dst, y);
        const float fy = rf[y];
        const float32x4_t vfy = vdupq_n_f32(fy);
        rowBlocks(
            dw, neon,
            [&](int32_t x) {
                const float32x4_t t = vld1q_f32(top + x);
                vst1q_f32(o + x, vaddq_f32(t, vmulq_f32(vfy, vsubq_f32(vld1q_f32(bottom + x), t))));
            },
            [&](int32_t x) { o[x] = top[x] + fy * (bottom[x] - top[x]); });
    }
    VMemFree(mem, t);
    return V_OK;
}

// Box mean of half-width r, borders reflected with the edge repeated, running sums.
int boxMean(void* mem, const VMaskF32* src, VMaskF32* dst, int32_t r) {
    // The source and destination must be different planes, because rows up to r + 1 above the
    // current one are read again after their output has been written.
    const int32_t w = src->width, h = src->height;
    const int64_t n = static_cast<int64_t>(w) + 2 * r + 101;
    float* col = static_cast<float*>(allocF(mem, n * 4));
    if (col == nullptr) {
        VLOG_ALLOC(n);
        return V_ERR_NOMEM;
    }
    // Index -1 maps to 0, -2 to 1, and len to len - 1. A single fold is enough only while r does
    // not exceed the plane's width or height, which the caller's window check ensures.
    auto refl = [](int32_t i, int32_t len) {
        if (i < 0) return -i - 1;
        if (i >= len) return 2 * len - 1 - i;
        return i;
    };
    // Reciprocal of the sample count: r = 2 covers 5 x 5 samples and gives 1 / 25. With r = 0 the
    // window is one sample and the mean is the plane itself.
    const float k = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
    // col[x + r] holds the column sum of source column refl(x) over the window rows.
    for (int32_t x = -r; x < w + r; ++x) {
        const int32_t cx = refl(x, w);
        float s = 0.0f;
        for (int32_t dy = -r; dy <= r; ++dy) s += rowOf(src, refl(dy, h))[cx];
        col[x + r] = s;
    }
    const bool neon = useNeon();
    for (int32_t y = 0; y < h; ++y) {
        // Moves the window down one row by adding the row that enters and subtracting the one that
        // leaves. With r = 2 and y = 1, row 3 enters and row -2, reflected to row 1, leaves. The
        // sums carry over from row to row, so rows must be processed in order.
        if (y > 0) {
            const float* out = rowOf(src, refl(y - 1 - r, h));
            const float* in = rowOf(src, refl(y + r, h));
            int32_t x = -r;
            for (; x < 0; ++x) col[x + r] += in[refl(x, w)] - out[refl(x, w)];
            // Inside the plane the columns are the samples themselves.
            if (neon) {
                for (; x + 4 <= w; x += 4) {
                    float* c = col + x + r;
                    vst1q_f32(c, vaddq_f32(vld1q_f32(c), vsubq_f32(vld1q_f32(in + x), vld1q_f32(out + x))));
                }
            }
            for (; x < w + r; ++x) {
                const int32_t cx = refl(x, w);
                col[x + r] += in[cx] - out[cx];
            }
        }
        // The first 2r + 1 column sums form the window centred on x = 0. Each later step adds the
        // column on the right and drops the one on the left, so the cost per pixel does not grow
        // with r.
        float s = 0.0f;
        for (int32_t k2 = 0; k2 <= 2 * r; ++k2) s += col[k2];
        float* o = rowOf(dst, y);
        o[0] = s * k;
        for (int32_t x = 1; x < w; ++x) {
            s += col[x + 2 * r] - col[x - 1];
            o[x] = s * k;
        }
    }
    VMemFree(mem, col);
    return V_OK;
}

// 3 x 3 mean, borders reflected without the edge; the four-wide blocks multiply by 1 / 9.
int mean3(const VMaskF32* src, VMaskF32* dst) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return V_ERR_NULL;
    if (!sameSize(src, dst)) return V_ERR_UNSUPPORTED;
    const int32_t w = src->width, h = src->height;
    // Index -1 maps to 1 and len to len - 2, so the edge sample is not repeated as it is in
    // boxMean. A plane one sample wide or high has no neighbour and uses index 0.
    auto refl = [](int32_t i, int32_t len) {
        if (len == 1) return 0;
        if (i < 0) return 1;
        if (i >= len) return len - 2;
        return i;
    };
    const float ninth = 1.0f / 9.0f;
    const bool neon = useNeon();
    const float32x4_t vNinth = vdupq_n_f32(ninth);
    for (int32_t y = 0; y < h; ++y) {
        const float* r[3] = {rowOf(src, refl(y - 1, h)), rowOf(src, y), rowOf(src, refl(y + 1, h))};
        float* o = rowOf(dst, y);
        const int32_t body = w / 4 * 4;
        auto one = [&](int32_t x) {
            float s = 0.0f;
            for (const float* rr : r) s += rr[refl(x - 1, w)] + rr[x] + rr[refl(x + 1, w)];
            // Columns below body multiply by the rounded ninth and the rest divide, whether or not
            // the vector blocks run. With w = 10, columns 0 to 7 multiply and columns 8 and 9
            // divide. This ties the arithmetic to the column rather than to the path taken.
            o[x] = x < body ? s * ninth : s / 9.0f;
        };
        int32_t x = 0;
        if (neon && w >= 6) {
            // The first and last columns reflect; the blocks between read their neighbours directly.
            one(x++);
            // The limit w - 1 keeps the load at x + 1 inside the row. For w = 10 one block covers
            // columns 1 to 4 and the scalar loop finishes 5 to 9.
            for (; x + 4 <= std::min(body, w - 1); x += 4) {
                float32x4_t s = vdupq_n_f32(0.0f);
                for (const float* rr : r) {
                    const float32x4_t pair = vaddq_f32(vld1q_f32(rr + x - 1), vld1q_f32(rr + x));
                    s = vaddq_f32(s, vaddq_f32(pair, vld1q_f32(rr + x + 1)));
                }
                vst1q_f32(o + x, vmulq_f32(s, vNinth));
            }
        }
        for (; x < w; ++x) one(x);
    }
    return V_OK;
}

}  // namespace

// Fits out = a * plane + b per window on a reduced copy, then applies the enlarged coefficients to
// the full-size plane. Where the variance is far below eps, a nears 0 and the local mean is
// returned; where it is far above, a nears 1 and the sample passes through. Each failure is
// detected before the first write to out, so an error leaves its samples as they were.
int vmoxGuidedfilter_F32Blk(void* mem, const VMaskF32* plane, const VMaskF32* second, const VMask* weight,
                            const int32_t* rect, VMaskF32* out, int32_t radius, int32_t scale, float eps) {
    if (plane == nullptr || second == nullptr || out == nullptr) return V_ERR_NULL;
    if (plane->data == nullptr || out->data == nullptr) return V_ERR_REFUSED;
    if (!sameSize(plane, second) || !sameSize(plane, out)) {
        VLOG_FAIL(V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    if (scale < 1) return V_ERR_PARAM;
    const int32_t W = plane->width, H = plane->height;
    const int32_t w = W / scale, h = H / scale;
    // The radius acts as a full window width in source pixels, and d is that width on the reduced
    // plane, made odd so that it has a centre. Radius 8 at scale 2 gives 4, lowered to 3; radius
    // 20 at scale 4 gives 5, a half-width of 2.
    int32_t d = radius / scale;
    if (d > 1 && d % 2 == 0) d -= 1;
    // A window below one sample, or one whose half-width passes half the reduced plane, has no
    // defined reflection.
    if (w < 1 || h < 1 || d < 1 || d / 2 > w / 2 || d / 2 > h / 2) {
        VLOG_FAIL(V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    // All ten start zeroed because the cleanup at the end visits each of them, even when creation
    // stopped part-way. The order in planes matters: the first seven are created at reduced size,
    // the last three at full size.
    VMaskF32 g = {}, mean = {}, g2 = {}, mean2 = {}, var = {}, a = {}, b = {}, A = {}, B = {}, P = {};
    VMaskF32* planes[] = {&g, &mean, &g2, &mean2, &var, &a, &b, &A, &B, &P};
    uint16_t* cols = nullptr;
    int res = V_OK;
    for (int i = 0; i < 7 && res == V_OK; ++i) res = createPlane(mem, planes[i], w, h);
    for (int i = 7; i < 10 && res == V_OK; ++i) res = createPlane(mem, planes[i], W, H);
    const bool neon = useNeon();
    if (res == V_OK) res = resampleF(mem, plane, &g);
    if (res == V_OK) {
        // The mean of the squares is needed next to the mean, since the variance is taken as their
        // difference.
        for (int32_t y = 0; y < h; ++y) {
            const float* s = rowOf(&g, y);
            float* o = rowOf(&g2, y);
            rowBlocks(
                w, neon,
                [&](int32_t x) {
                    const float32x4_t v = vld1q_f32(s + x);
                    vst1q_f32(o + x, vmulq_f32(v, v));
                },
                [&](int32_t x) { o[x] = s[x] * s[x]; });
        }
        // A window of three uses mean3, whose border rule and rounding differ from boxMean with r
        // = 1, so the two are not interchangeable.
        if (d == 3) {
            res = mean3(&g, &mean);
            if (res == V_OK) res = mean3(&g2, &mean2);
        } else {
            res = boxMean(mem, &g, &mean, d / 2);
            if (res == V_OK) res = boxMean(mem, &g2, &mean2, d / 2);
        }
    }
    if (res == V_OK) {
        // Example: mean 0.5 and mean square 0.29 give variance 0.04; with eps 0.01, a = 0.8 and b
        // = 0.1, so a sample of 0.7 becomes 0.66.
        for (int32_t y = 0; y < h; ++y) {
            const float* m = rowOf(&mean, y);
            const float* m2 = rowOf(&mean2, y);
            float* v = rowOf(&var, y);
            float* ar = rowOf(&a, y);
            float* br = rowOf(&b, y);
            const int32_t body = w / 4 * 4;
            int32_t x = 0;
            if (neon) {
                const float32x4_t veps = vdupq_n_f32(eps);
                for (; x < body; x += 4) {
                    const float32x4_t mv = vld1q_f32(m + x);
                    const float32x4_t vv = vsubq_f32(vld1q_f32(m2 + x), vmulq_f32(mv, mv));
                    const float32x4_t den = vaddq_f32(vv, veps);
                    // A reciprocal estimate refined twice stands in for the division.
                    float32x4_t r = fbtk::vrecpeqArm(den);
                    r = vmulq_f32(r, fbtk::vrecpsqArm(den, r));
                    r = vmulq_f32(r, fbtk::vrecpsqArm(den, r));
                    const float32x4_t av = vmulq_f32(vv, r);
                    vst1q_f32(v + x, vv);
                    vst1q_f32(ar + x, av);
                    vst1q_f32(br + x, vsubq_f32(mv, vmulq_f32(av, mv)));
                }
            }
            for (; x < w; ++x) {
                v[x] = m2[x] - m[x] * m[x];
                // Repeats the vector arithmetic for the columns the blocks would cover, while
                // columns from body onward divide on both paths. A change to one branch needs the
                // same change in the vector loop, or results will depend on the processor flag.
                if (x < body) {
                    const float den = v[x] + eps;
                    float r = fbtk::armRecipEstimate(den);
                    r = r * fbtk::armRecipStep(den, r);
                    r = r * fbtk::armRecipStep(den, r);
                    ar[x] = v[x] * r;
                    br[x] = m[x] - ar[x] * m[x];
                } else {
                    ar[x] = v[x] / (v[x] + eps);
                    br[x] = m[x] * (1.0f - ar[x]);
                }
            }
        }
        // The coefficients are enlarged, not a filtered image, so fine detail still comes from the
        // full-size plane.
        res = resampleF(mem, &a, &A);
        if (res == V_OK) res = resampleF(mem, &b, &B);
    }
    if (res == V_OK) {
        // This is the last read of plane, and the product goes to its own buffer before out is
        // touched, so out may share its samples with plane.
        for (int32_t y = 0; y < H; ++y) {
            const float* ar = rowOf(&A, y);
            const float* ir = rowOf(plane, y);
            float* pr = rowOf(&P, y);
            rowBlocks(
                W, neon, [&](int32_t x) { vst1q_f32(pr + x, vmulq_f32(vld1q_f32(ar + x), vld1q_f32(ir + x))); },
                [&](int32_t x) { pr[x] = ar[x] * ir[x]; });
        }
        // A missing or empty mask, or a missing rect, is not an error: the filtered result then
        // replaces the whole output.
        const bool blend = weight != nullptr && rect != nullptr && weight->data != nullptr && weight->width >= 1 &&
                           weight->height >= 1;
        const float inv255 = 1.0f / 255.0f;
        if (!blend) {
            for (int32_t y = 0; y < H; ++y) {
                const float* pr = rowOf(&P, y);
                const float* br = rowOf(&B, y);
                float* o = rowOf(out, y);
                rowBlocks(
                    W, neon, [&](int32_t x) { vst1q_f32(o + x, vaddq_f32(vld1q_f32(pr + x), vld1q_f32(br + x))); },
                    [&](int32_t x) { o[x] = pr[x] + br[x]; });
            }
        } else {
            const int32_t span = rect[2] - rect[0];
            // Mask pixels per rect pixel in 1/256 steps, taken from the widths and used for rows
            // as well. A mask 128 wide over a rect 256 wide gives 128, so x = 101 reads mask
            // column 50. A zero span gives 0, and each lookup lands on column 0 and row 0.
            const int32_t ratio = span == 0 ? 0 : weight->width * 256 / span;
            const bool direct = ratio == 256 && weight->width == W && weight->height == H;
            if (!direct) {
                // The column mapping is the same for each row, so it is worked out once. Entries
                // are 16 bits wide, which limits the mask columns that can be addressed to 65535.
                cols = static_cast<uint16_t*>(allocF(mem, static_cast<int64_t>(W) * 2));
                if (cols == nullptr) {
                    VLOG_ALLOC(W);
                    res = V_ERR_NOMEM;
                } else {
                    for (int32_t x = 0; x < W; ++x) {
                        cols[x] = static_cast<uint16_t>(std::min((static_cast<int64_t>(x) * ratio) >> 8,
                                                                 static_cast<int64_t>(weight->width - 1)));
                    }
                }
            }
            for (int32_t y = 0; y < H && res == V_OK; ++y) {
                // The rect's top is added before scaling: with rect[1] = 20, y = 10 and ratio 128,
                // mask row 15 is read. Clamping repeats the first or last mask row outside the
                // mask.
                const int64_t my = direct ? y
                                          : std::max<int64_t>(0, std::min((static_cast<int64_t>(rect[1]) + y) * ratio >> 8,
                                                                          static_cast<int64_t>(weight->height - 1)));
                const uint8_t* mrow = weight->data + my * weight->pitch;
                const float* pr = rowOf(&P, y);
                const float* br = rowOf(&B, y);
                float* o = rowOf(out, y);
                int32_t x = 0;
                if (neon) {
                    // The blend reads the output it writes, so the blocks never overlap.
                    const float32x4_t k255 = vdupq_n_f32(255.0f), vInv = vdupq_n_f32(inv255);
                    // Mixes four pixels as (m * filtered + (255 - m) * old) / 255, so out must
                    // hold valid samples before the call. A weight of 255 gives the filtered
                    // value, 0 keeps the old one, and 51 takes a fifth of the filtered value.
                    // Copying exactly four bytes avoids reading past the mask row and needs no
                    // alignment.
                    auto blend4 = [&](int32_t at, const uint8_t* m4) {
                        uint32_t word;
                        memcpy(&word, m4, 4);
                        const uint16x4_t m16 = vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(word))));
                        const float32x4_t mv = vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(m16)));
                        const float32x4_t pb = vaddq_f32(vld1q_f32(pr + at), vld1q_f32(br + at));
                        const float32x4_t keep = vmulq_f32(vsubq_f32(k255, mv), vld1q_f32(o + at));
                        vst1q_f32(o + at, vmulq_f32(vaddq_f32(vmulq_f32(mv, pb), keep), vInv));
                    };
                    if (direct) {
                        for (; x + 4 <= W; x += 4) blend4(x, mrow + x);
                    } else {
                        for (; x + 4 <= W; x += 4) {
                            // Mapped columns need not be adjacent, so the four weights are
                            // gathered one by one.
                            const uint8_t m4[4] = {mrow[cols[x]], mrow[cols[x + 1]], mrow[cols[x + 2]], mrow[cols[x + 3]]};
                            blend4(x, m4);
                        }
                    }
                }
                for (; x < W; ++x) {
                    const float m = static_cast<float>(mrow[direct ? x : cols[x]]);
                    o[x] = (m * (pr[x] + br[x]) + (255.0f - m) * o[x]) * inv255;
                }
            }
        }
    }
    if (res != V_OK) VLOG_FAIL_NAME("vmoxGuidedfilter_F32Blk", res);
    // Success and failure both pass through here once the planes are declared; a return added
    // above would leak them.
    VMemFree(mem, cols);
    for (VMaskF32* m : planes) VMaskFreeF32(mem, m);
    return res;
}

// Forwards its arguments unchanged and logs a failure under its own name as well.
int VGuidedfilter_F32Blk(void* mem, const VMaskF32* plane, const VMaskF32* second, const VMask* weight,
                         const int32_t* rect, VMaskF32* out, int32_t radius, int32_t scale, float eps) {
    const int res = vmoxGuidedfilter_F32Blk(mem, plane, second, weight, rect, out, radius, scale, eps);
    if (res != V_OK) VLOG_FAIL_NAME("VGuidedfilter_F32Blk", res);
    return res;
}
