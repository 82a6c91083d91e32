// Per-pixel colour moves of the HSV engine: the consistency curves over the analysed skin colour
// and the by-mask consistency step of the skin-soften colour hook.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/vcommon.h"
#include "hsv_lanes.h"
#include "mox/mox_cpu.h"
#include "skin_color/mox_skincolor.h"

namespace {

using torv::F1;
using torv::F4;
using torv::Quad;
using torv::quadThrough;
using torv::rinvSq;

// A call-constant quadratic, evaluated on any lane type.
struct QuadF {
    // Anchor point xa, ya, the slope s there and the factor c of the squared distance from xa.
    // Plain floats let one call-wide setup serve both one and four lanes.
    float xa, ya, s, c;
};
template <typename T>
inline T evalQ(const QuadF& q, T x) {
    return Quad<T>{T(q.xa), T(q.ya), T(q.s), T(q.c)}.at(x);
}
// The parabola through (xa, ya) with slope s that also passes through (xb, yb). It divides by the
// squared span, so xa and xb must differ; the callers test their pivots for this.
inline QuadF quadF(float xa, float ya, float s, float xb, float yb) {
    const Quad<F1> q = quadThrough<F1>(xa, ya, s, xb, yb, rinvSq(xa, xb));
    return {q.xa.v, q.ya.v, q.s.v, q.c.v};
}
// Lets a neighbouring piece start with the slope this one has at their shared knot, so the joined
// curve has no kink.
inline float slopeF(const QuadF& q, float x) { return Quad<F1>{q.xa, q.ya, q.s, q.c}.slope(x).v; }

template <typename T>
inline T clamp01(T x) {
    return torv::vmin(torv::vmax(x, T(0.0f)), T(1.0f));
}
// Corrects by a single turn, so it suits sums between -1 and 2: 1.02 becomes 0.02. Exactly 1 stays
// 1.
template <typename T>
inline T wrap01(T x) {
    return sel(x < T(0.0f), x + T(1.0f), sel(x > T(1.0f), x - T(1.0f), x));
}

// Lanes of four pixels of interleaved H, S, V.
inline void load3(const float* p, F4* h, F4* s, F4* v) {
    // Reads twelve floats and splits them into one register per channel; store3 interleaves them
    // again.
    const float32x4x3_t t = vld3q_f32(p);
    *h = F4(t.val[0]);
    *s = F4(t.val[1]);
    *v = F4(t.val[2]);
}
inline void store3(float* p, F4 h, F4 s, F4 v) {
    float32x4x3_t t;
    t.val[0] = h.v;
    t.val[1] = s.v;
    t.val[2] = v.v;
    vst3q_f32(p, t);
}
// The one-lane overloads share the names of the four-lane ones, so the same pixel templates can
// finish the end of a row.
inline void load3(const float* p, F1* h, F1* s, F1* v) {
    *h = F1(p[0]);
    *s = F1(p[1]);
    *v = F1(p[2]);
}
inline void store3(float* p, F1 h, F1 s, F1 v) {
    p[0] = h.v;
    p[1] = s.v;
    p[2] = v.v;
}
inline F4 load4(const float* p) { return F4(vld1q_f32(p)); }

// ================================================================ consistency by mask

struct ByMaskCall {
    float dH, dS, dV, lH, lS, lV;
    // A channel whose flag is off has no usable curve and moves with weight 1.
    bool hue, sat, val;  // curves built
    bool hueNeg;
    float hA, hK;        // hue pieces split at a and k (d < 0) or c and a (d > 0)
    QuadF h0, h1, h2;
    float sP;
    QuadF s0, s1;
    float vC, vP;
    QuadF v0, v1, v2;
};

// Computes once per call what does not depend on the pixel. The curves are stored as output y
// against input x, and weight3 later turns their distance from y = x into a weight.
ByMaskCall byMaskCall(const ColorHsvCtx& c) {
    ByMaskCall k;
    // Clears the flags and pieces, so a channel skipped below stays marked as having no curve.
    memset(&k, 0, sizeof(k));
    k.dH = c.f32DeltaH;
    k.dS = c.f32DeltaS;
    k.dV = c.f32DeltaV;
    k.lH = static_cast<float>(c.i64LevelH);
    k.lS = static_cast<float>(c.i64LevelS);
    k.lV = static_cast<float>(c.i64LevelV);
    const float a = c.f32PivotH, d = k.dH;
    // A pivot of 0 or 1 would give a piece of zero length and a division by zero.
    if (d != 0.0f && a != 0.0f && a != 1.0f) {
        k.hue = true;
        if (d < 0.0f) {
            k.hueNeg = true;
            // Upper knot at four fifths of the way from the pivot to 1. With a = 0.1 and d = -0.05
            // it lies at 0.82 and moves by the full 0.05, while the pivot moves from 0.1 to 0.07,
            // weight 0.6. The ends 0 and 1 stay where they are.
            const float kk = a + 0.8f * (1.0f - a);
            const float ya = a + 0.6f * d, yk = kk + d;
            k.h1 = quadF(kk, yk, 0.7f, a, ya);  // (a, k]
            // Must follow h1, whose slope at the pivot it takes over.
            k.h0 = quadF(a, ya, slopeF(k.h1, a), 0.0f, 0.0f);
            k.h2 = quadF(kk, yk, 0.7f, 1.0f, 1.0f);
            k.hA = a;
            k.hK = kk;
        } else {
            // Mirror case for a rising hue: the full move sits at a fifth of the pivot and falls
            // to weight 0.6 at the pivot itself.
            const float cc = 0.2f * a;
            const float yc = cc + d, ya = a + 0.6f * d;
            k.h0 = quadF(cc, yc, 0.7f, 0.0f, 0.0f);
            k.h1 = quadF(cc, yc, 0.7f, a, ya);
            k.h2 = quadF(a, ya, slopeF(k.h1, a), 1.0f, 1.0f);
            k.hA = cc;
            k.hK = a;
        }
    }
    const float s = c.f32PivotS, ds = k.dS;
    if (ds < 0.0f && s != 0.0f && 1.0f + ds != s) {
        k.sat = true;
        // Weight 0.65 at the pivot, 0.4 at saturation 0 and 1 at saturation 1, so strongly
        // saturated pixels lose the most.
        const float ys = s + 0.65f * ds;
        k.s0 = quadF(s, ys, 0.6f, 0.0f, 0.4f * ds);
        k.s1 = quadF(s, ys, 0.6f, 1.0f, 1.0f + ds);
        k.sP = s;
    }
    const float v = c.f32PivotV, dv = k.dV, c3 = 0.3f * v;
    if (dv > 0.0f && v != 1.0f && c3 != 0.0f && c3 != v) {
        k.val = true;
        // Weight 0.7 at three tenths of the pivot and 1 at the pivot, while black and white keep
        // their value.
        const float yc = c3 + 0.7f * dv, yv = v + dv;
        k.v1 = quadF(v, yv, 0.8f, c3, yc);
        // Built after v1 because it starts from that piece's slope at c3.
        k.v0 = quadF(c3, yc, slopeF(k.v1, c3), 0.0f, 0.0f);
        k.v2 = quadF(v, yv, 0.8f, 1.0f, 1.0f);
        k.vC = c3;
        k.vP = v;
    }
    return k;
}

// |y(x) - x| / |d| on three pieces split at p and q; 1 outside 0..1.
template <typename T>
inline T weight3(T x, float p, float q, const QuadF& a, const QuadF& b, const QuadF& c, float d) {
    // All three pieces are evaluated and the right one is selected per lane, since lanes cannot
    // branch separately. At the falling hue pivot from above, x = 0.1 and y = 0.07 give 0.03 /
    // 0.05 = 0.6.
    const T y = sel(x <= T(p), evalQ(a, x), sel(x <= T(q), evalQ(b, x), evalQ(c, x)));
    const T w = torv::vabs(y - x) / T(std::fabs(d));
    return sel((x >= T(0.0f)) & (x <= T(1.0f)), w, T(1.0f));
}

template <typename T>
inline void byMaskPixel(const ByMaskCall& k, T& H, T& S, T& V, T m) {
    const T wH = k.hue ? weight3(H, k.hA, k.hK, k.h0, k.h1, k.h2, k.dH) : T(1.0f);
    // Saturation has just two pieces; a second split at 2 lies beyond the valid range, so the
    // repeated s1 fills the third place.
    const T wS = k.sat ? weight3(S, k.sP, 2.0f, k.s0, k.s1, k.s1, k.dS) : T(1.0f);
    const T wV = k.val ? weight3(V, k.vC, k.vP, k.v0, k.v1, k.v2, k.dV) : T(1.0f);
    // The mask is scaled by 256 and the level by 50, so level 50 applies the delta as given and
    // 100 doubles it. For saturation, a delta of -0.1 with mask 128, weight 0.65 and level 50
    // moves by -0.0325.
    H = wrap01(H + T(k.dH) * m * wH / T(256.0f) * T(k.lH) / T(50.0f));
    S = clamp01(S + T(k.dS) * m * wS / T(256.0f) * T(k.lS) / T(50.0f));
    V = clamp01(V + T(k.dV) * m * wV / T(256.0f) * T(k.lV) / T(50.0f));
}

// ================================================================ consistency curves

// A three-piece curve whose knots and slopes are affine in a per-pixel weight u: piece i is
// y(x) = P_i(x) + u Q_i(x), both quadratics in dx = x - xa_i, taken for x <= k1, x <= k2 and above.
// The factor is max(x - y, 0) / |d| (a move down) or max(y - x, 0) / d (up) on the curve's range.
struct Curve3 {
    float k1, k2;
    // Four floats per coefficient, because the four-lane lookup loads a whole register; the spare
    // one stays 0 and is not picked.
    float xa[4], pa[4], ps[4], pc[4], qa[4], qs[4], qc[4];  // pieces 0..2 and a spare lane
    float invD;
    bool rise;
};

struct ConsCall {
    float Ha, Sa, Va, Ht, St, Vt;
    float kH, kS, kV, dH, dS, dV;
    // h and q are how much the hue and saturation slopes at the pivot drop as u goes from 0 to 1;
    // fp scales u for falling saturation when much of the skin is pale.
    float h, q, fp;
    float invDV, invDS, invDH;  // 1 / |d| of each channel, per call
    bool vCurve, sCurve, hCurve;
    QuadF g0, g1;
    // Laid out for piecePick, which reads coefficients by piece number.
    float gxa[4], gya[4], gs[4], gc[4];  // g0 as piece 0, g1 as pieces 1 and 2
    float r0, r1, r2;  // reciprocal squared spans of the saturation pieces
    float t0, t1, t2;  // and of the hue pieces
    Curve3 sc, hc;     // the saturation and hue curves over their u
    float wy[256];
};

// Curve3 from the pieces at u = 0 and u = 1 (every knot and slope is affine in u).
template <typename Pieces>
Curve3 curve3(float k1, float k2, float invD, bool rise, Pieces pieces) {
    Curve3 c;
    memset(&c, 0, sizeof(c));
    c.k1 = k1;
    c.k2 = k2;
    c.invD = invD;
    c.rise = rise;
    Quad<F1> at0[3], at1[3];
    pieces(F1(0.0f), at0);
    pieces(F1(1.0f), at1);
    for (int i = 0; i < 3; ++i) {
        // The anchor is taken from u = 0 only, so the pieces callback must not let its knots' x
        // positions depend on u.
        c.xa[i] = at0[i].xa.v;
        c.pa[i] = at0[i].ya.v;
        c.ps[i] = at0[i].s.v;
        c.pc[i] = at0[i].c.v;
        // The difference between u = 1 and u = 0 is the part that grows with u. This reproduces
        // the curve exactly in between only while heights and slopes stay linear in u.
        c.qa[i] = at1[i].ya.v - at0[i].ya.v;
        c.qs[i] = at1[i].s.v - at0[i].s.v;
        c.qc[i] = at1[i].c.v - at0[i].c.v;
    }
    return c;
}

// Pieces of a move down: knots y(0) = y0, y(t) = yt, y(a) = ya with the slope there, y(1) = 1 + d;
// [0, t], (t, a], (a, 1] with reciprocal squared spans r0, r1, r2.
inline void fallPieces(F1 t, F1 a, F1 y0, F1 yt, F1 ya, F1 slope, float d, float r0, float r1, float r2,
                       Quad<F1> out[3]) {
    const F1 one(1.0f), zero(0.0f);
    // The middle piece comes first, because the lower piece needs its slope at t to join smoothly.
    out[1] = quadThrough<F1>(a, ya, slope, t, yt, F1(r1));
    out[0] = quadThrough<F1>(t, yt, out[1].slope(t), zero, y0, F1(r0));
    out[2] = quadThrough<F1>(a, ya, slope, one, one + F1(d), F1(r2));
}
// Pieces of a move up: knots y(0) = y0, y(a) = ya with the slope, y(t) = yt, y(1) = 1; (0, a],
// (a, t], (t, 1].
inline void risePieces(F1 t, F1 a, F1 y0, F1 yt, F1 ya, F1 slope, float r0, float r1, float r2, Quad<F1> out[3]) {
    const F1 one(1.0f), zero(0.0f);
    out[0] = quadThrough<F1>(a, ya, slope, zero, y0, F1(r0));
    out[1] = quadThrough<F1>(a, ya, slope, t, yt, F1(r1));
    // Here it is the upper piece that depends on the middle one, so it is built last.
    out[2] = quadThrough<F1>(t, yt, out[1].slope(t), one, one, F1(r2));
}

// The piece of each lane (x <= k1: 0, else x <= k2: 1, else 2; k1 < k2) and the lookup of a
// coefficient of that piece: an index on one lane, a byte shuffle of the three pieces on four.
struct Pick1 {
    int32_t p;
    F1 operator()(const float v[4]) const { return F1(v[p]); }
};
inline Pick1 piecePick(torv::M1 m1, torv::M1 m2) { return {m1.b ? 0 : (m2.b ? 1 : 2)}; }
struct Pick4 {
    uint8x16_t bytes;
    F4 operator()(const float v[4]) const {
        return F4(vreinterpretq_f32_u8(vqtbl1q_u8(vreinterpretq_u8_f32(vld1q_f32(v)), bytes)));
    }
};
inline Pick4 piecePick(torv::M4 m1, torv::M4 m2) {
    // Piece = number of the two tests that fail (a mask is all ones, -1, where a test holds).
    const uint32x4_t piece = vsubq_u32(vsubq_u32(vdupq_n_u32(0), vmvnq_u32(m1.m)), vmvnq_u32(m2.m));
    // Turns the piece number into the four byte positions of its float: piece 2 gives 0x0B0A0908,
    // which picks bytes 8 to 11.
    const uint32x4_t b = vmlaq_u32(vdupq_n_u32(0x03020100u), piece, vdupq_n_u32(0x04040404u));
    return {vreinterpretq_u8_u32(b)};
}

template <typename T>
inline T curveFactor(const Curve3& c, T x, T u) {
    const T zero(0.0f), one(1.0f);
    // Passing only the second test means piece 1, which holds because k1 is below k2.
    const auto pick = piecePick(x <= T(c.k1), x <= T(c.k2));
    const T dx = x - pick(c.xa);
    const T P = pick(c.pa) + dx * (pick(c.ps) + pick(c.pc) * dx);
    const T Q = pick(c.qa) + dx * (pick(c.qs) + pick(c.qc) * dx);
    const T y = P + u * Q;
    // The maximum with 0 drops any stretch where the curve lies on the wrong side of y = x, so a
    // pixel is not moved backwards. Input 0 gets no move when rising, but is in range when
    // falling.
    if (c.rise) return sel((x > zero) & (x <= one), torv::vmax(y - x, zero) * T(c.invD), zero);
    return sel((x >= zero) & (x <= one), torv::vmax(x - y, zero) * T(c.invD), zero);
}

// Does the per-call work: strength terms, curve coefficients and the luma table. A curve is built
// only where its spans are not zero, and consPixel checks the flags before using it.
ConsCall consCall(const TORV_SkinStat* stat, float Ha, float Sa, float Va, float kH, float kS, float kV, float dH,
                  float dS, float dV) {
    ConsCall k;
    memset(&k, 0, sizeof(k));
    k.Ha = Ha;
    k.Sa = Sa;
    k.Va = Va;
    k.Ht = Ha + dH;
    k.St = Sa + dS;
    k.Vt = Va + dV;
    k.kH = kH;
    k.kS = kS;
    k.kV = kV;
    k.dH = dH;
    k.dS = dS;
    k.dV = dV;
    const float a = std::fabs(dH), b = std::fabs(dS);
    // A zero delta makes these infinite, which does no harm because they are used only by curves
    // that need a nonzero delta.
    k.invDV = 1.0f / std::fabs(dV);
    k.invDS = 1.0f / b;
    k.invDH = 1.0f / a;
    // Grows with the size of the hue move: 0.15 at 0.006 and 0.3 from 0.01 on, where the two lines
    // meet the constant.
    k.h = a < 0.006f ? 25.0f * a : (a < 0.01f ? 37.5f * a - 0.075f : 0.3f);
    k.q = b < 0.008f ? 12.5f * b : (b < 0.015f ? torv::line<F1>(b, 0.008f, 0.015f, 0.1f, 0.2f).v : 0.2f);
    k.fp = 1.0f;
    if (dS < 0.0f) {
        // The larger the hue move, the more pale skin counts: t is 0.05 at a hue move of 0.0015
        // and 1 from 0.008. With t = 1, fp is 0.5 at a pale share of 0.05, 0.08 at 0.09 and 0.0001
        // from 0.1 on.
        const float t = a < 0.0015f ? 33.266666f * a + 0.0001f : (a <= 0.008f ? 146.15384f * a - 0.16923076f : 1.0f);
        const float b1 = 1.0f - 0.5f * t, b2 = 1.0f - 0.92f * t;
        const float b3 = std::min(1.0f - t + 0.0001f, 1.0f);
        const float p = stat->f32FracPale;
        if (p < 0.01f) {
            k.fp = 1.0f;
        } else if (p < 0.05f) {
            k.fp = torv::line<F1>(p, 0.01f, 0.05f, 1.0f, b1).v;
        } else if (p < 0.09f) {
            k.fp = torv::line<F1>(p, 0.05f, 0.09f, b1, b2).v;
        } else if (p < 0.1f) {
            k.fp = torv::line<F1>(p, 0.09f, 0.1f, b2, b3).v;
        } else {
            k.fp = b3;
        }
    }
    if (dV > 0.0f && Va != 0.0f && Va != 1.0f) {
        k.vCurve = true;
        // Both pieces share the knot (Va, Vt) and its slope, so the full value move happens at the
        // analysed value and fades to nothing at 0 and 1.
        k.g0 = quadF(Va, k.Vt, 0.9f, 0.0f, 0.0f);
        k.g1 = quadF(Va, k.Vt, 0.9f, 1.0f, 1.0f);
        for (int i = 0; i < 3; ++i) {
            // g1 is stored as pieces 1 and 2, since a single split leads piecePick to 0 or 2.
            const QuadF& g = i == 0 ? k.g0 : k.g1;
            k.gxa[i] = g.xa;
            k.gya[i] = g.ya;
            k.gs[i] = g.s;
            k.gc[i] = g.c;
        }
    }
    const float Ht = k.Ht, St = k.St;
    // Besides the ends, St and Sa must differ after rounding: a very small dS can leave the sum
    // equal to Sa, and the middle span would then be 0.
    if (dS < 0.0f && Sa != 1.0f && St != 0.0f && St != Sa) {
        k.sCurve = true;
        k.r0 = rinvSq(0.0f, St);
        // The spans follow the knots in rising order, so target and pivot swap places between a
        // fall and a rise.
        k.r1 = rinvSq(St, Sa);
        k.r2 = rinvSq(Sa, 1.0f);
    } else if (dS > 0.0f && St != 1.0f && Sa != 0.0f && St != Sa) {
        k.sCurve = true;
        k.r0 = rinvSq(0.0f, Sa);
        k.r1 = rinvSq(Sa, St);
        k.r2 = rinvSq(St, 1.0f);
    }
    if (dH > 0.0f && Ht != 1.0f && Ha != 0.0f && Ht != Ha) {
        k.hCurve = true;
        k.t0 = rinvSq(0.0f, Ha);
        k.t1 = rinvSq(Ha, Ht);
        k.t2 = rinvSq(Ht, 1.0f);
    } else if (dH < 0.0f && Ha != 1.0f && Ht != 0.0f && Ht != Ha) {
        k.hCurve = true;
        k.t0 = rinvSq(0.0f, Ht);
        k.t1 = rinvSq(Ht, Ha);
        k.t2 = rinvSq(Ha, 1.0f);
    }
    const F1 one(1.0f);
    if (k.sCurve) {
        const F1 Saf(Sa), Stf(St), d(dS), q(k.q);
        const float r0 = k.r0, r1 = k.r1, r2 = k.r2;
        if (dS < 0.0f) {
            k.sc = curve3(St, Sa, k.invDS, false, [&](F1 u, Quad<F1> out[3]) {
                // At u = 0 this is the line x + d, a full move over the whole range. At u = 1,
                // with Sa = 0.5 and dS = -0.1, the knots 0, 0.4 and 0.5 give factors 0.1, 0.4 and
                // 0.9, while saturation 1 still moves fully.
                fallPieces(Stf, Saf, d * (one - F1(0.9f) * u), Stf + d * (one - F1(0.6f) * u),
                           Saf + d * (one - F1(0.1f) * u), one - q * u, dS, r0, r1, r2, out);
            });
        } else {
            k.sc = curve3(Sa, St, k.invDS, true, [&](F1 u, Quad<F1> out[3]) {
                // When rising, u = 1 leaves a factor of 0.8 at Sa and 0.2 at the target, so pixels
                // already near the target gain little. Saturation 1 does not move for either u.
                risePieces(Stf, Saf, d, Stf + d * (one - F1(0.8f) * u), Saf + d * (one - F1(0.2f) * u), one - q * u,
                           r0, r1, r2, out);
            });
        }
    }
    if (k.hCurve) {
        const F1 Haf(Ha), Htf(Ht), d(dH), hh(k.h);
        const float t0 = k.t0, t1 = k.t1, t2 = k.t2;
        if (dH > 0.0f) {
            k.hc = curve3(Ha, Ht, k.invDH, true, [&](F1 u, Quad<F1> out[3]) {
                const F1 t08(static_cast<float>(1.0 - 0.8 * static_cast<double>(u.v)));
                risePieces(Htf, Haf, d, Htf + d * t08, Haf + d * (one - F1(0.2f) * u), one - hh * u, t0, t1, t2, out);
            });
        } else {
            k.hc = curve3(Ht, Ha, k.invDH, false, [&](F1 u, Quad<F1> out[3]) {
                // Unlike the saturation fall, the lower end is fixed at 0, so hue 0 stays in
                // place.
                fallPieces(Htf, Haf, F1(0.0f), Htf + d * (one - F1(0.8f) * u), Haf + d * (one - F1(0.2f) * u),
                           one - hh * u, dH, t0, t1, t2, out);
            });
        }
    }
    for (int32_t y = 0; y < 256; ++y) {
        // Luma 190 gives about 0.84, and at 205 the parabola reaches 0.0001, where the constant
        // takes over. lumaWeight4 holds the same rule for four lanes; change both together, or the
        // end of a row will differ from the rest.
        const float d = static_cast<float>(y - 180);
        k.wy[y] = y <= 180 ? 1.0f : (y <= 205 ? 1.0f - 0.00159984f * d * d : 0.0001f);
    }
    return k;
}

// One pixel of the consistency move; m is the mask weight (0..256) and w the luma weight.
template <typename T>
inline void consPixel(const ConsCall& k, T& H, T& S, T& V, T m, T w) {
    // Works in the order value, saturation, hue. The saturation part may lower w, and the hue
    // curve then uses that lowered weight, so the two cannot be swapped.
    const T one(1.0f), zero(0.0f);
    // Value.
    T wV(0.0f);
    // With dV at or below 0 the weight stays 0 and the value is only clamped.
    if (k.dV > 0.0f) {
        wV = T(k.kV);
        if (k.vCurve) {
            const auto below = V <= T(k.Va);
            const auto pick = piecePick(below, below);
            const T g = Quad<T>{pick(k.gxa), pick(k.gya), pick(k.gs), pick(k.gc)}.at(V);
            const T cw = T(k.kV) * torv::vabs(g - V) * T(k.invDV);
            // Outside 0 to 1 the curve does not apply and the plain strength kV is used.
            wV = sel((V >= zero) & (V <= one), cw, wV);
        }
    }
    // Saturation.
    const T e = T(k.St) - S, f = T(k.Ht) - H;
    T B(1.0f);
    if (k.dS != 0.0f) {
        // 0.0001 for a pixel above the target saturation, rising to 1 at a distance of 0.015,
        // where the parabola is flat and meets the constant.
        const T c = sel(e < zero, T(0.0001f),
                        sel(e < T(0.015f), T(-4444.0f) * e * e + T(133.31999f) * e + T(0.000100017176f), one));
        const T kk = k.dS < 0.0f ? one + T(0.15f) * c : one - T(0.15f) * c;
        const T fd = f - T(0.005f);
        // B goes from 1 at the target hue to kk at a distance of 0.005. Well below both targets it
        // is 1.15 for a falling saturation and 0.85 for a rising one.
        B = sel(f < zero, one, sel(f < T(0.005f), kk + (one - kk) * T(1.0f / 0.000025f) * fd * fd, kk));
        if (k.dS < 0.0f) {
            const T g2 = sel(e < zero, T(0.0001f),
                             sel(e < T(0.01f), T(49.99f) * e + T(0.0001f), sel(e < T(0.02f), T(50.0f) * e, one)));
            const T j1 = one - T(0.4f) * g2, j2 = one - T(0.6f) * g2;
            const T lin = j1 + (f - T(0.06f)) * ((j2 - j1) * T(1.0f / 0.04f));
            // Lowers the luma weight for pixels below the target hue: with g2 = 1 it is 0.6 at a
            // distance of 0.06, 0.5 at 0.08 and 0.4 from 0.1 on. A lower weight brings the curves
            // closer to the full move.
            const T fac = sel(f < zero, one,
                              sel(f < T(0.06f), one + (j1 - one) * T(1.0f / 0.0036f) * f * f, sel(f < T(0.1f), lin, j2)));
            w = w * fac;
        }
    }
    T wS = B * T(k.kS);
    if (k.sCurve) wS = wS * curveFactor(k.sc, S, k.dS < 0.0f ? w * T(k.fp) : w);
    // Hue.
    T wH(k.kH);
    if (k.hCurve) wH = wH * curveFactor(k.hc, H, w);
    const T M = m * T(1.0f / 256.0f);  // exact: a power of two
    // The maximum with 0 stops a negative strength from reversing the move. With no hue delta H is
    // left alone, not even wrapped.
    if (k.dH != 0.0f) H = wrap01(H + T(k.dH) * torv::vmax(wH, zero) * M);
    S = clamp01(S + T(k.dS) * torv::vmax(wS, zero) * M);
    V = clamp01(V + T(k.dV) * torv::vmax(wV, zero) * M);
}

// The move of a pixel whose mask weight is 0: zeros of the moves' signs are added, H wraps once,
// S and V clamp to 0..1.
template <typename T>
inline void zeroMove(const ConsCall& k, T& H, T& S, T& V) {
    const T zero(0.0f);
    if (k.dH != 0.0f) H = wrap01(H + T(k.dH) * zero);
    // The clamp still works here, so a saturation or value outside 0 to 1 changes even where the
    // mask is 0.
    S = clamp01(S + T(k.dS) * zero);
    V = clamp01(V + T(k.dV) * zero);
}

// The luma table's rule on four luma bytes: 1 up to 180, 1 - 0.00159984 (y - 180)^2 up to 205,
// 0.0001 above (the same products as the table's).
inline F4 lumaWeight4(const uint8_t* p) {
    // Copies exactly four bytes, with no alignment needed and no read past the end of a row.
    uint32_t four;
    memcpy(&four, p, 4);
    const uint16x4_t y16 = vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(four))));
    const float32x4_t y = vcvtq_f32_u32(vmovl_u16(y16));
    const float32x4_t d = vsubq_f32(y, vdupq_n_f32(180.0f));
    const float32x4_t curve = vsubq_f32(vdupq_n_f32(1.0f), vmulq_f32(vmulq_f32(vdupq_n_f32(0.00159984f), d), d));
    // Sets the values above 205 first; the final selection then overrides those up to 180 with 1.
    const float32x4_t wy = vbslq_f32(vcleq_f32(y, vdupq_n_f32(205.0f)), curve, vdupq_n_f32(0.0001f));
    return F4(vbslq_f32(vcleq_f32(y, vdupq_n_f32(180.0f)), vdupq_n_f32(1.0f), wy));
}

}  // namespace

// Edits packed HSV rows in place, with a weight interpolated between four mask pixels. Returns
// V_OK without touching anything when all three deltas are 0.
int VSkinConsistencyByMask_neon(void* mem, float* hsv, int64_t width, int64_t height, const VMask* mask,
                                const ColorHsvCtx* ctx) {
    if (hsv == nullptr || mask == nullptr || ctx == nullptr || mask->data == nullptr) return V_ERR_PARAM;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return V_ERR_PARAM;
    // Two columns are needed because each pixel reads a mask column and the one to its right.
    if (mask->width < 2 || mask->height < 1) return V_ERR_PARAM;
    if (ctx->f32DeltaH == 0.0f && ctx->f32DeltaS == 0.0f && ctx->f32DeltaV == 0.0f) return V_OK;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const int32_t mw = mask->width, mh = mask->height;
    uint16_t* cols = static_cast<uint16_t*>(VMemAlloc(mem, 2 * width));
    if (cols == nullptr) {
        VLOG_ALLOC(width);
        return V_ERR_NOMEM;
    }
    float* frac = static_cast<float*>(VMemAlloc(mem, 4 * width));
    if (frac == nullptr) {
        VLOG_ALLOC(2 * width);
        VMemFree(mem, cols);
        return V_ERR_NOMEM;
    }
    for (int32_t x = 0; x < w; ++x) {
        const float fx = static_cast<float>(static_cast<int64_t>(x) * mw) / static_cast<float>(w);
        // Stops at mw - 2 so that c + 1 stays inside the row. A mask 4 wide over a frame 8 wide
        // maps x = 3 to 1.5, which is column 1 with fraction 0.5.
        const int32_t c = std::min(static_cast<int32_t>(fx), mw - 2);
        cols[x] = static_cast<uint16_t>(c);
        frac[x] = fx - static_cast<float>(c);
    }
    const ByMaskCall k = byMaskCall(*ctx);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    float mv[4];
    for (int32_t y = 0; y < h; ++y) {
        const float fy = static_cast<float>(static_cast<int64_t>(y) * mh) / static_cast<float>(h);
        // On the last mask row r1 equals r0, so the row is mixed with itself and no row beyond the
        // mask is read.
        const int32_t r0 = static_cast<int32_t>(fy), r1 = std::min(r0 + 1, mh - 1);
        const float g = fy - static_cast<float>(r0);
        const uint8_t* m0 = mask->data + static_cast<int64_t>(r0) * mask->pitch;
        const uint8_t* m1 = mask->data + static_cast<int64_t>(r1) * mask->pitch;
        auto weightAt = [&](int32_t x) {
            const int32_t c = cols[x];
            const float f = frac[x];
            return (1.0f - g) * (1.0f - f) * m0[c] + (1.0f - g) * f * m0[c + 1] + g * (1.0f - f) * m1[c] +
                   g * f * m1[c + 1];
        };
        float* row = hsv + static_cast<int64_t>(y) * w * 3;
        int32_t x = 0;
        if (neon) {
            for (; x + 4 <= w; x += 4) {
                // The weights come from the same scalar function as in the tail loop, so both
                // paths use identical mask values.
                for (int i = 0; i < 4; ++i) mv[i] = weightAt(x + i);
                F4 H, S, V;
                load3(row + 3 * x, &H, &S, &V);
                byMaskPixel(k, H, S, V, load4(mv));
                store3(row + 3 * x, H, S, V);
            }
        }
        // Finishes the pixels left over from groups of four, or the whole row when NEON is not
        // available.
        for (; x < w; ++x) {
            F1 H, S, V;
            load3(row + 3 * x, &H, &S, &V);
            byMaskPixel(k, H, S, V, F1(weightAt(x)));
            store3(row + 3 * x, H, S, V);
        }
    }
    VMemFree(mem, frac);
    VMemFree(mem, cols);
    return V_OK;
}

int VSkinConsistency_F32_neon(float* hsv, int64_t width, int64_t height, const VMask* luma, const VMask* mask,
                              const TORV_SkinStat* stat, float Ha, float Sa, float Va, float kH, float kS, float kV,
                              float dH, float dS, float dV) {
    return VSkinConsistencyRows_F32(hsv, width, height, 0, height, luma, mask, stat, Ha, Sa, Va, kH, kS, kV, dH, dS,
                                    dV);
}

// hsvRows points at row rowStart, whereas luma and mask start at the top of the frame. The scale
// uses the full height, so a frame split into bands samples the mask at the same positions as one
// call does.
int VSkinConsistencyRows_F32(float* hsvRows, int64_t width, int64_t height, int64_t rowStart, int64_t rowEnd,
                             const VMask* luma, const VMask* mask, const TORV_SkinStat* stat, float Ha, float Sa,
                             float Va, float kH, float kS, float kV, float dH, float dS, float dV) {
    if (hsvRows == nullptr || stat == nullptr) return V_ERR_NULL;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return V_ERR_PARAM;
    if (rowStart < 0 || rowStart > rowEnd || rowEnd > height) return V_ERR_PARAM;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    const ConsCall k = consCall(stat, Ha, Sa, Va, kH, kS, kV, dH, dS, dV);
    const bool useMask = mask != nullptr && mask->data != nullptr && mask->width >= 1 && mask->height >= 1;
    // Luma must match the frame size exactly; otherwise it is ignored and the luma weight is 1.
    const bool useLuma = luma != nullptr && luma->data != nullptr && luma->width == w && luma->height == h;
    const float sx = useMask ? static_cast<float>(mask->width) / static_cast<float>(w) : 0.0f;
    const float sy = useMask ? static_cast<float>(mask->height) / static_cast<float>(h) : 0.0f;
    // The two mask rows of a frame row interpolated along x, kept while the frame rows map to the
    // same mask rows.
    float* cache = nullptr;
    if (useMask) {
        // One block holds two rows of floats, hence eight bytes per column.
        cache = static_cast<float*>(VMemAlloc(nullptr, 8 * width));
        if (cache == nullptr) {
            VLOG_ALLOC(2 * width);
            return V_ERR_NOMEM;
        }
    }
    float* hTop = cache;
    float* hBot = cache != nullptr ? cache + w : nullptr;
    auto mixRow = [&](const uint8_t* m, float* out) {
        for (int32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) * sx;
            const int32_t c0 = static_cast<int32_t>(fx), c1 = std::min(c0 + 1, mask->width - 1);
            const float a = fx - static_cast<float>(c0);
            out[x] = (1.0f - a) * m[c0] + a * m[c1];
        }
    };
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // No mask row is numbered -1, so the first frame row fills both buffers.
    int32_t cachedR0 = -1, cachedR1 = -1;
    for (int32_t y = static_cast<int32_t>(rowStart); y < static_cast<int32_t>(rowEnd); ++y) {
        const uint8_t* lrow = useLuma ? luma->data + static_cast<int64_t>(y) * luma->pitch : nullptr;
        float b = 0.0f;
        if (useMask) {
            const float fy = static_cast<float>(y) * sy;
            const int32_t r0 = static_cast<int32_t>(fy), r1 = std::min(r0 + 1, mask->height - 1);
            b = fy - static_cast<float>(r0);
            if (r0 != cachedR0 || r1 != cachedR1) {
                // When the frame moves down one mask row, the old lower row becomes the upper one
                // and only one row is mixed. With a mask 4 high over 8 rows, y = 2 goes from rows
                // 0, 1 to 1, 2 and mixes just row 2.
                if (r0 == cachedR1) {
                    std::swap(hTop, hBot);
                } else {
                    mixRow(mask->data + static_cast<int64_t>(r0) * mask->pitch, hTop);
                }
                if (r1 == r0) {
                    memcpy(hBot, hTop, 4 * width);
                } else {
                    mixRow(mask->data + static_cast<int64_t>(r1) * mask->pitch, hBot);
                }
                cachedR0 = r0;
                cachedR1 = r1;
            }
        }
        auto maskAt = [&](int32_t x) -> float {
            // Without a mask the weight is 256, which consPixel scales to exactly 1; a mask byte
            // of 255 gives slightly less.
            if (!useMask) return 256.0f;
            const float v = (1.0f - b) * hTop[x] + b * hBot[x];
            // trunc(v + 0.5) with the sum exact (as in double precision): v's fraction is exact in f32.
            const float t = static_cast<float>(static_cast<int32_t>(v));
            return v - t >= 0.5f ? t + 1.0f : t;
        };
        auto lumaAt = [&](int32_t x) { return useLuma ? k.wy[lrow[x]] : 1.0f; };
        // Counted from rowStart, unlike the luma and mask rows.
        float* row = hsvRows + (y - rowStart) * w * 3;
        int32_t x = 0;
        if (neon) {
            const float32x4_t b4 = vdupq_n_f32(b), nb4 = vdupq_n_f32(1.0f - b);
            for (; x + 4 <= w; x += 4) {
                F4 M(256.0f);
                bool none = false;
                if (useMask) {
                    // maskAt on four lanes: the same products and sums in the same order.
                    const float32x4_t v = vaddq_f32(vmulq_f32(nb4, vld1q_f32(hTop + x)), vmulq_f32(b4, vld1q_f32(hBot + x)));
                    const float32x4_t t = vcvtq_f32_s32(vcvtq_s32_f32(v));
                    const uint32x4_t up = vcgeq_f32(vsubq_f32(v, t), vdupq_n_f32(0.5f));
                    M = F4(vbslq_f32(up, vaddq_f32(t, vdupq_n_f32(1.0f)), t));
                    // Four empty lanes skip the costly curves and take the cheap path below.
                    none = vmaxvq_f32(M.v) == 0.0f;
                }
                F4 H, S, V;
                load3(row + 3 * x, &H, &S, &V);
                if (none) {
                    zeroMove(k, H, S, V);
                } else {
                    F4 W(1.0f);
                    if (useLuma) W = lumaWeight4(lrow + x);
                    // consPixel overwrites its arguments, so the originals are kept for lanes
                    // whose mask is 0.
                    F4 H0 = H, S0 = S, V0 = V;
                    consPixel(k, H, S, V, M, W);
                    if (useMask) {
                        zeroMove(k, H0, S0, V0);
                        // In a mixed group the lanes with mask 0 take the zeroMove result, just as
                        // the scalar loop does for single pixels.
                        const torv::M4 zero = M <= F4(0.0f);
                        H = sel(zero, H0, H);
                        S = sel(zero, S0, S);
                        V = sel(zero, V0, V);
                    }
                }
                store3(row + 3 * x, H, S, V);
            }
        }
        for (; x < w; ++x) {
            F1 H, S, V;
            load3(row + 3 * x, &H, &S, &V);
            const float m = maskAt(x);
            if (m == 0.0f) {
                zeroMove(k, H, S, V);
            } else {
                consPixel(k, H, S, V, F1(m), F1(lumaAt(x)));
            }
            store3(row + 3 * x, H, S, V);
        }
    }
    // Frees the original pointer and not hTop, which may point to the second half of the block
    // after a swap.
    VMemFree(nullptr, cache);
    return V_OK;
}
