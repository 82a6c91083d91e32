// How strongly each channel may move toward its target: damping rules over the analysed skin
// colour, the face position and size, and the luma of skin and background.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hsv_lanes.h"
#include "skin_color/mox_skincolor.h"

// Turns measurements of skin, faces and frame into factors for the strengths of a hue, saturation
// and value move. Two of the functions scale three strengths held by the caller in place, one from
// the gap between analysed and target colour, the other from luma histograms of skin and
// background; the two face functions return a weight from outline points instead. The factors are
// lines, parabolas and exponentials that mostly meet at their knots, so changing one constant
// usually means changing its neighbour too. Unusable input leaves the strengths as they are or
// gives a weight of 1.
const float kTorvFaceAreaKnots[6] = {0.005f, 0.0033f, 0.0025f, 1.0f, 0.45f, 0.0f};

namespace {

// Ramp that gives p at x = a and q at x = b; L(0.485, 0.35, 0.62, 0.45, 1) is halfway and gives
// 0.725.
inline float L(float x, float a, float b, float p, float q) { return torv::line<torv::F1>(x, a, b, p, q).v; }

// Indexed by the hue gap in whole degrees: full strength up to 14, 0.80 at 20 and 0.16 at 31.
// Larger gaps have no entry, so the caller must test the index first.
const float kHueTable[32] = {1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,  1.0f,
                             1.0f,  1.0f,  1.0f,  1.0f,  0.98f, 0.95f, 0.92f, 0.88f, 0.84f, 0.80f, 0.76f,
                             0.72f, 0.68f, 0.63f, 0.58f, 0.51f, 0.44f, 0.37f, 0.30f, 0.23f, 0.16f};

// Area ratios of the jaw boxes (first 19 points) of the first n faces, clamped to the frame.
int32_t jawRatios(int64_t width, int64_t height, const FaceOutlines* o, int32_t n, float* ratio) {
    // The ratio array must hold n values; the returned count tells how many were filled, and faces
    // after the first n are ignored.
    const int32_t faces = std::min(o->faceCount, n);
    for (int32_t i = 0; i < faces; ++i) {
        const int32_t* p = o->points + 2 * static_cast<int64_t>(i) * o->pointsPerFace;
        int64_t x0 = p[0], x1 = p[0], y0 = p[1], y1 = p[1];
        for (int32_t j = 1; j < 19; ++j) {
            x0 = std::min<int64_t>(x0, p[2 * j]);
            x1 = std::max<int64_t>(x1, p[2 * j]);
            y0 = std::min<int64_t>(y0, p[2 * j + 1]);
            y1 = std::max<int64_t>(y1, p[2 * j + 1]);
        }
        // The box corners are clamped, not the points, so a box wholly outside the frame shrinks
        // to area 0. In a frame 100 wide, a box from -20 to 150 becomes 0 to 99.
        auto cx = [&](int64_t v) { return std::min(std::max<int64_t>(v, 0), width - 1); };
        auto cy = [&](int64_t v) { return std::min(std::max<int64_t>(v, 0), height - 1); };
        const float area = static_cast<float>((cx(x1) - cx(x0)) * (cy(y1) - cy(y0)));
        const float r = area / (static_cast<float>(width) * static_cast<float>(height));
        ratio[i] = std::min(std::max(r, 0.0f), 1.0f);
    }
    return faces;
}

}  // namespace

// Multiplies the caller's strengths by one factor after another. The order matters: the hue
// strength must be final before the last step, which stops the whole move when it is exactly 0.
void _CalcAdjustStrength(const TORV_Handle* h, const TORV_SkinStat* stat, float* sH, float* sS, float* sV) {
    if (h == nullptr || stat == nullptr || h->pParam == nullptr || sH == nullptr || sS == nullptr || sV == nullptr) {
        return;
    }
    const float Ht = h->pParam->f32TargetH, St = h->pParam->f32TargetS, Vt = h->pParam->f32TargetV;
    const float Ha = h->f32SkinH, Sa = h->f32SkinS, Va = h->f32SkinV;
    const float dH = Ht - Ha, dS = St - Sa;
    // The value gap is measured from the analysed value less its offset, and the dark skin rule in
    // step 8 uses the same corrected value.
    const float Ve = Va - stat->f32OffsetV, dVe = Vt - Ve;
    // Whole degrees, truncated, with no wrap around the hue circle: 0.98 against 0.02 counts as
    // 345 degrees. From 32 degrees on the hue strength becomes 0, and step 9 then cancels
    // saturation and value as well.
    const int32_t hd = static_cast<int32_t>(std::fabs(dH * 360.0f));
    // 1. Value only upward.
    if (dVe <= 0.0f) *sV = 0.0f;
    // 2. Hue damping.
    float fH = 1.0f;
    // Applies when hue must fall on skin more saturated than the target; an excess up to 0.10
    // costs nothing.
    if (dH < 0.0f && Sa > St) {
        const float u = Sa - St;
        if (u > 0.10f && u <= 0.15f) {
            fH = L(u, 0.10f, 0.15f, 1.0f, 0.95f);
        } else if (u > 0.15f && u <= 0.21f) {
            fH = L(u, 0.15f, 0.21f, 0.95f, 0.85f);
        } else if (u > 0.21f) {
            // Continues from 0.85 with an exponential fall: an excess of 0.33 gives 0.85 *
            // exp(-1.447), about 0.20.
            fH = static_cast<float>(
                0.85f * (static_cast<double>(std::exp(-(1.446919f / 0.12f) * (u - 0.21f))) + 0.000001));
        }
    }
    *sH = hd < 32 ? fH * *sH * kHueTable[hd] : 0.0f;
    // 3. Saturation factors by case.
    float f1 = 1.0f, f2 = 1.0f;
    // f1 depends on the saturation gap and f2 on the hue gap; step 4 applies both to the
    // saturation strength. Here f1 first rises to 1.05 for an excess of 0.10 to 0.16, then falls
    // through 0.64 at 0.28 to 0 at 0.45.
    if (dH < 0.0f && Sa > St) {
        const float u = Sa - St;
        if (u <= 0.05f) {
            f1 = 1.0f;
        } else if (u <= 0.08f) {
            f1 = L(u, 0.05f, 0.08f, 1.0f, 1.01f);
        } else if (u <= 0.10f) {
            f1 = L(u, 0.08f, 0.10f, 1.01f, 1.05f);
        } else if (u <= 0.16f) {
            f1 = 1.05f;
        } else if (u <= 0.19f) {
            f1 = L(u, 0.16f, 0.19f, 1.05f, 1.0f);
        } else if (u <= 0.28f) {
            f1 = L(u, 0.19f, 0.28f, 1.0f, 0.64f);
        } else if (u <= 0.45f) {
            f1 = L(u, 0.28f, 0.45f, 0.64f, 0.0f);
        } else {
            f1 = 0.0f;
        }
        if (hd <= 22) {
            f2 = 1.0f;
        } else if (hd <= 26) {
            // Reaches about 0.30 at 26 degrees, which is where the steeper fall of the next branch
            // starts; at 31 degrees that one is down to about 0.026.
            f2 = static_cast<float>(std::exp((22 - hd) * 0.3009932) + 0.000001);
        } else {
            f2 = static_cast<float>(0.3 * (std::exp((26 - hd) * 0.48588535) + 0.000001));
        }
    } else if (dH > 0.0f && Sa < St && Sa < St - 0.05f && hd >= 24) {
        // Skin too pale by more than 0.05 with a hue gap of 24 degrees or more. With St = 0.4 the
        // knots are 0.3, 0.325 and 0.35, so Sa = 0.3125 gives f1 = 0.75. f2 runs from 0.95 at 24
        // degrees to 0.55 at 32.
        const float x1 = St - 0.05f, xm = St - 0.075f, x2 = St - 0.1f;
        f1 = Sa < x2 ? 0.6f : (Sa < xm ? L(Sa, x2, xm, 0.6f, 0.9f) : L(Sa, xm, x1, 0.9f, 1.0f));
        f2 = hd <= 32 ? 2.15f - 0.05f * static_cast<float>(hd) : 0.55f;
    } else if (dH > 0.0f && Sa < St && Sa < St - 0.05f && hd >= 9 && hd <= 23) {
        // Same knots for a gap of 9 to 23 degrees, but with lower factors and no hue term.
        const float x1 = St - 0.05f, xm = St - 0.075f, x2 = St - 0.1f;
        f1 = Sa < x2 ? 0.5f : (Sa < xm ? L(Sa, x2, xm, 0.5f, 0.8f) : L(Sa, xm, x1, 0.8f, 1.0f));
        f2 = 1.0f;
    } else if (dH < 0.0f && Sa < St) {
        // In this case the hue strength is scaled by f1 and f2 too, not just saturation. When the
        // inner test fails both are still 1 and nothing changes.
        if (Sa < St - 0.03f && hd >= 15) {
            f1 = Sa < St - 0.06f ? 0.5f : L(Sa, St - 0.06f, St - 0.03f, 0.5f, 1.0f);
            const float d = static_cast<float>(hd);
            // 0.875 at 15 degrees, 0.5 at 18, 0.49 at 19 and 0.4 from 28 on.
            f2 = hd <= 18 ? 2.75f - 0.125f * d : (hd <= 28 ? 0.68f - 0.01f * d : 0.4f);
        }
        *sH = f2 * *sH * f1;
    }
    // 4. Saturation by level.
    float g = 0.0f;
    // Full effect for saturation from 0.1 to 0.6, with ramps down to 0 at 0.06 and 0.65. Below
    // 0.06 no branch is taken and g keeps its 0.
    if (Sa >= 0.65f) {
        g = 0.0f;
    } else if (Sa >= 0.6f) {
        g = L(Sa, 0.6f, 0.65f, 1.0f, 0.0f);
    } else if (Sa >= 0.1f) {
        g = 1.0f;
    } else if (Sa >= 0.06f) {
        g = L(Sa, 0.06f, 0.1f, 0.0f, 1.0f);
    }
    *sS = std::min(g * f2 * f1 * *sS, 1.0f);
    // 5. Value against saturated skin and large moves.
    float fV = 1.0f;
    if (dVe > 0.0f && Sa > St) {
        const float u = Sa - St;
        if (u > 0.03f && u <= 0.14f) {
            fV = L(u, 0.03f, 0.14f, 1.0f, 0.95f);
        } else if (u > 0.14f && u <= 0.23f) {
            fV = L(u, 0.14f, 0.23f, 0.95f, 0.87f);
        } else if (u > 0.23f) {
            // Falls from 0.87 at an excess of 0.23 to about 0.5 at 0.35.
            fV = static_cast<float>(0.87 / (std::exp((0.5538851 / 0.12) * (u - 0.23f)) + 0.000001));
        }
    }
    // The value gap in hundredths. The pieces meet at 0.78 for a gap of 22 and at 0.2 for 40; by
    // 55 the factor is under 0.005, and beyond that it is 0.
    const double e = std::fabs(dVe * 100.0f);
    double fD;
    if (e <= 17) {
        fD = 1.0;
    } else if (e <= 22) {
        fD = 1.0 / (std::exp((e - 17) * 0.04969228) + 0.000001);
    } else if (e <= 40) {
        fD = 0.78 / (std::exp((e - 22) * 0.0756098) + 0.000001);
    } else if (e <= 55) {
        fD = 0.2 * (std::exp((40 - e) * 0.24964435) + 0.000001);
    } else {
        fD = 0.0;
    }
    *sV = static_cast<float>(fD) * fV * *sV;
    // 6. Saturation against already saturated skin.
    if (dS > 0.0f) {
        float q;
        if (dS < 0.02f) {
            q = 0.0001f;
        } else if (dS <= 0.06f) {
            q = L(dS, 0.02f, 0.06f, 0.0001f, 0.25f);
        } else if (dS <= 0.1f) {
            q = L(dS, 0.06f, 0.1f, 0.25f, 0.65f);
        } else if (dS <= 0.14f) {
            q = L(dS, 0.1f, 0.14f, 0.65f, 1.0f);
        } else {
            q = 1.0f;
        }
        // q grows with the saturation still to be added, and a1, a2, a3 are the factors reached as
        // the highly saturated share p hits 0.04, 0.07 and 0.12. With dS = 0.12, q is 0.825, so p
        // = 0.07 gives a2 = 0.34. With q = 1 and p above 0.12 saturation does not move at all.
        const float a1 = 1.0f - 0.55f * q;
        const float a2 = static_cast<float>(1.0 - 0.8 * static_cast<double>(q));
        const float a3 = 1.0f - q;
        const float p = stat->f32FracSatHigh;
        float f = 1.0f;
        if (p <= 0.02f) {
            f = 1.0f;
        } else if (p <= 0.04f) {
            f = L(p, 0.02f, 0.04f, 1.0f, a1);
        } else if (p <= 0.07f) {
            f = L(p, 0.04f, 0.07f, a1, a2);
        } else if (p <= 0.12f) {
            f = L(p, 0.07f, 0.12f, a2, a3);
        } else {
            f = a3;
        }
        *sS *= f;
    }
    // 7. Small or flat skin.
    if (Sa > St) {
        const float u = Sa - St;
        const float r1 = u <= 0.02f ? L(u, 0.0f, 0.02f, 0.0001f, 0.3f) : (u <= 0.06f ? L(u, 0.02f, 0.06f, 0.3f, 1.0f) : 1.0f);
        const float a = stat->f32SkinArea;
        const float r2 = a <= 0.02f ? 0.0001f : (a <= 0.025f ? L(a, 0.02f, 0.025f, 0.0001f, 1.0f) : 1.0f);
        // The weaker of the two reasons decides how far f may drop. An excess of 0.04 gives r1 =
        // 0.65; with area 0.03 r2 is 1, so r = 0.65, and a luma range of 0.5 gives f = 0.74. f
        // never falls below 0.6.
        const float r = std::min(r1, r2);
        const float y = stat->f32YRange;
        float f = 1.0f;
        if (y <= 0.3f) {
            f = 1.0f;
        } else if (y <= 0.35f) {
            f = L(y, 0.3f, 0.35f, 1.0f, 1.0f - 0.3f * r);
        } else if (y <= 0.5f) {
            f = L(y, 0.35f, 0.5f, 1.0f - 0.3f * r, 1.0f - 0.4f * r);
        } else {
            f = 1.0f - 0.4f * r;
        }
        *sS *= f;
        *sH *= f;
        *sV *= f;
    }
    // 8. Dark skin.
    *sS *= Ve <= 0.26f ? 0.0f : (Ve <= 0.35f ? L(Ve, 0.26f, 0.35f, 0.0f, 1.0f) : 1.0f);
    // 9. No hue move, no move at all.
    if (*sH == 0.0f) {
        *sS = 0.0f;
        *sV = 0.0f;
    }
}

// Returns 1 when the outlines cannot be used. The lowest score among the larger of the first three
// faces decides, so one poorly scored big face weakens the move for the whole frame.
float _GetFacePosWeight(int64_t width, int64_t height, const FaceOutlines* o) {
    if (o == nullptr || width < 1 || height < 1 || o->points == nullptr || o->pointsPerFace < 95 ||
        o->pointsPerFace > 200 || o->faceCount < 1 || o->perFace == nullptr || o->stride < 8) {
        return 1.0f;
    }
    float ratio[3];
    const int32_t faces = jawRatios(width, height, o, 3, ratio);
    float largest = 0.0f;
    for (int32_t i = 0; i < faces; ++i) largest = std::max(largest, ratio[i]);
    // The stride counts floats, and index 7 is why it must be at least 8.
    auto score = [&](int32_t i) {
        const float* v = o->perFace + static_cast<int64_t>(i) * o->stride;
        return 0.33f * v[6] + 0.33f * v[0] + 0.33f * v[7];
    };
    // Starting from face 0 keeps m defined even if no face passes the size test, as when all
    // ratios are 0.
    float m = score(0);
    for (int32_t i = 0; i < faces; ++i) {
        // Only faces with more than half the largest jaw area can lower the score.
        if (ratio[i] > 0.5f * (largest + 0.00001f)) m = std::min(m, score(i));
    }
    // 0 below 0.2, then 0.45 at 0.35 and 1 from 0.62; a score of 0.3 gives 0.3.
    if (m < 0.2f) return 0.0f;
    if (m < 0.35f) return 3.0f * m - 0.6f;
    if (m < 0.62f) return L(m, 0.35f, 0.62f, 0.45f, 1.0f);
    return 1.0f;
}

float _GetFaceAreaWeight(int64_t width, int64_t height, const FaceOutlines* o, const float knots[6]) {
    if (o == nullptr || knots == nullptr || width < 1 || height < 1 || o->points == nullptr || o->pointsPerFace < 19 ||
        o->faceCount < 1) {
        return 1.0f;
    }
    float ratio[8];
    const int32_t faces = jawRatios(width, height, o, 8, ratio);
    float lo = ratio[0], hi = ratio[0];
    for (int32_t i = 1; i < faces; ++i) {
        lo = std::min(lo, ratio[i]);
        hi = std::max(hi, ratio[i]);
    }
    // Midpoint of the smallest and largest face, not the mean of them all.
    const float m = (hi + lo) / 2.0f;
    // Area knots u, c, l must run from high to low, since the tests below go upwards from l; vu,
    // vc, vl are the weights at those areas.
    const float u = knots[0], c = knots[1], l = knots[2], vu = knots[3], vc = knots[4], vl = knots[5];
    if (m <= l) return vl;
    // A parabola flat at l, joined at c by one flat at u. With the values of kTorvFaceAreaKnots, m
    // = 0.0029 is halfway from l to c and gives 0.45 / 4 = 0.1125.
    if (m <= c) return vl + (vc - vl) * (m - l) * (m - l) / ((l - c) * (l - c));
    if (m <= u) return vu + (vc - vu) * (m - u) * (m - u) / ((u - c) * (u - c));
    return 1.0f;
}

// Writes *weight only in the two cases at the end, so the caller must give it a value beforehand.
void _GetLumaWeight(const VImage* img, const VMask* mask, const FaceOutlines* o, float* sH, float* sS, float* sV,
                    float* weight, float dVe) {
    if (img == nullptr || mask == nullptr || o == nullptr || sH == nullptr || sS == nullptr || sV == nullptr ||
        weight == nullptr) {
        return;
    }
    const int64_t w = img->width, h = img->height;
    if (w < 1 || h < 1 || img->data[0] == nullptr || mask->data == nullptr || mask->width < 1 || mask->height < 1 ||
        o->points == nullptr || o->faceCount < 1 || o->pointsPerFace < 11 || o->pointsPerFace > 200) {
        return;
    }
    // Large frames are sampled at every second row and column; both histograms are normalised by
    // their own counts, so the step cancels out.
    const int64_t step = (h > 400 && w > 400) ? 2 : 1;
    const int64_t mw = mask->width, mh = mask->height;
    uint32_t A[256], B[256];
    memset(A, 0, sizeof(A));
    memset(B, 0, sizeof(B));
    uint64_t na = 0, nb = 0;
    for (int64_t y = 0; y < h + 1 - step; y += step) {
        const int64_t my = std::min(((y * mh * 32768) / h) >> 15, mh - 1);
        const uint8_t* mrow = mask->data + my * mask->pitch;
        const uint8_t* yrow = img->data[0] + y * img->stride[0];
        // (x mw 32768) / w kept as a running quotient and remainder.
        const int64_t dq = step * mw * 32768 / w, dr = step * mw * 32768 % w;
        int64_t q = 0, rem = 0;
        for (int64_t x = 0; x < w + 1 - step; x += step, q += dq, rem += dr) {
            // rem and dr are both below w, so one subtraction is enough to bring rem back into
            // range.
            if (rem >= w) {
                ++q;
                rem -= w;
            }
            const int64_t mx = std::min(q >> 15, mw - 1);
            const uint8_t Y = yrow[x];
            // Only almost full mask values count as skin. A pixel at 250 goes on to the background
            // test.
            if (mrow[mx] >= 251) {
                ++A[Y];
                ++na;
                continue;
            }
            bool belowChin = false;
            for (int32_t f = 0; f < o->faceCount && !belowChin; ++f) {
                const int32_t* p = o->points + 2 * static_cast<int64_t>(f) * o->pointsPerFace;
                const int64_t x8 = p[16], y8 = p[17], x9 = p[18], y9 = p[19], x10 = p[20], y10 = p[21];
                // Cross products tell whether the pixel lies on the same side of the line through
                // points 8 and 10 as point 9. The line has no ends, so a whole half of the frame
                // is left out, not just the neck. With points (40,90), (50,95), (60,90), pixel
                // (10,120) gives -600 against -100 and is skipped.
                const int64_t c1 = (y10 - y8) * (x - x8) - (y - y8) * (x10 - x8);
                const int64_t c2 = (y10 - y8) * (x9 - x8) - (y9 - y8) * (x10 - x8);
                belowChin = (c1 > 0 && c2 > 0) || (c1 < 0 && c2 < 0);
            }
            if (!belowChin) {
                ++B[Y];
                ++nb;
            }
        }
    }
    // Without both skin and background samples the strengths and the weight stay untouched.
    if (na == 0 || nb == 0) return;
    uint64_t bright = 0;
    for (int i = 248; i < 256; ++i) bright += B[i];
    const float p = static_cast<float>(bright) * 100.0f / static_cast<float>(nb);
    const int32_t P = static_cast<int32_t>(p);
    double E = 0.0;
    for (int i = 0; i < 256; ++i) {
        const double a = static_cast<double>(A[i]) / static_cast<double>(na);
        // Base 10 entropy of skin luma; the small term keeps the logarithm finite for empty bins,
        // which add 0. Skin spread evenly over 50 levels gives about 1.70 and wE of about 0.97.
        E -= a * std::log10(a + 0.000001);
    }
    const float wBg = P < 10 ? 1.0f : (P <= 34 ? 1.04f - 0.004f * static_cast<float>(P) : 0.9f);
    const float v = dVe * 100.0f;
    const float wV = v < 6.0f ? 1.0f
                              : (v < 25.0f ? 1.0315789f - 0.005263158f * v
                                           : (v < 34.0f ? 1.1777778f - 0.011111111f * v : 0.8f));
    const float Ef = static_cast<float>(E);
    float wE;
    if (Ef < 1.5f) {
        wE = 0.0f;
    } else if (Ef < 1.65f) {
        wE = 32.0f * (Ef - 1.5f) * (Ef - 1.5f);
    } else if (Ef < 1.72f) {
        wE = 1.0f - 57.142765f * (Ef - 1.72f) * (Ef - 1.72f);
    } else {
        wE = 1.0f;
    }
    // The background weight counts only in the first case. Otherwise low entropy alone damps the
    // move, and in between nothing changes: entropy 1.7 with v = 5 leaves the strengths alone
    // although wE is below 1.
    if (v >= 8.0f && Ef < 1.74f && P >= 13) {
        *sH = wE * wV * wBg * *sH;
        *sS = wE * wV * wBg * *sS;
        *sV = wE * wV * wBg * *sV;
        *weight = wBg * wV * wE;
    } else if (Ef <= 1.6f) {
        *sH = wE * wV * *sH;
        *sS = wE * wV * *sS;
        *sV = wE * wV * *sV;
        *weight = wV * wE;
    }
}
