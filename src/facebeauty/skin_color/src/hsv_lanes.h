// One formula, two widths: the per-pixel curve arithmetic of the skin-colour moves is written once
// over a lane type, F1 (one float, the scalar reference) or F4 (four NEON lanes), so both paths
// run the same operations in the same order and agree bit for bit.
#pragma once

#include <cstdint>

#include "mox/mox_neon.h"

namespace torv {

struct M1 {
    bool b;
};
struct F1 {
    float v;
    F1() : v(0.0f) {}
    F1(float x) : v(x) {}  // NOLINT: broadcast
};
inline F1 operator+(F1 a, F1 b) { return F1(a.v + b.v); }
inline F1 operator-(F1 a, F1 b) { return F1(a.v - b.v); }
inline F1 operator*(F1 a, F1 b) { return F1(a.v * b.v); }
inline F1 operator/(F1 a, F1 b) { return F1(a.v / b.v); }
inline M1 operator<(F1 a, F1 b) { return M1{a.v < b.v}; }
inline M1 operator<=(F1 a, F1 b) { return M1{a.v <= b.v}; }
inline M1 operator>(F1 a, F1 b) { return M1{a.v > b.v}; }
inline M1 operator>=(F1 a, F1 b) { return M1{a.v >= b.v}; }
inline M1 operator&(M1 a, M1 b) { return M1{a.b && b.b}; }
inline M1 operator|(M1 a, M1 b) { return M1{a.b || b.b}; }
inline M1 operator!(M1 a) { return M1{!a.b}; }
inline F1 sel(M1 m, F1 a, F1 b) { return m.b ? a : b; }
inline F1 vmax(F1 a, F1 b) { return F1(a.v > b.v ? a.v : b.v); }
inline F1 vmin(F1 a, F1 b) { return F1(a.v < b.v ? a.v : b.v); }
inline F1 vabs(F1 a) { return F1(a.v < 0.0f ? -a.v : a.v); }
template <typename Fn>
inline F1 lanewise(F1 a, Fn fn) {
    return F1(fn(a.v));
}

struct M4 {
    uint32x4_t m;
};
struct F4 {
    float32x4_t v;
    F4() : v(vdupq_n_f32(0.0f)) {}
    F4(float x) : v(vdupq_n_f32(x)) {}  // NOLINT: broadcast
    explicit F4(float32x4_t x) : v(x) {}
};
inline F4 operator+(F4 a, F4 b) { return F4(vaddq_f32(a.v, b.v)); }
inline F4 operator-(F4 a, F4 b) { return F4(vsubq_f32(a.v, b.v)); }
inline F4 operator*(F4 a, F4 b) { return F4(vmulq_f32(a.v, b.v)); }
inline F4 operator/(F4 a, F4 b) { return F4(vdivq_f32(a.v, b.v)); }
inline M4 operator<(F4 a, F4 b) { return M4{vcltq_f32(a.v, b.v)}; }
inline M4 operator<=(F4 a, F4 b) { return M4{vcleq_f32(a.v, b.v)}; }
inline M4 operator>(F4 a, F4 b) { return M4{vcgtq_f32(a.v, b.v)}; }
inline M4 operator>=(F4 a, F4 b) { return M4{vcgeq_f32(a.v, b.v)}; }
inline M4 operator&(M4 a, M4 b) { return M4{vandq_u32(a.m, b.m)}; }
inline M4 operator|(M4 a, M4 b) { return M4{vorrq_u32(a.m, b.m)}; }
inline M4 operator!(M4 a) { return M4{vmvnq_u32(a.m)}; }
inline F4 sel(M4 m, F4 a, F4 b) { return F4(vbslq_f32(m.m, a.v, b.v)); }
// Written as compare and select so that the result matches F1 for every input, NaN included.
inline F4 vmax(F4 a, F4 b) { return sel(a > b, a, b); }
inline F4 vmin(F4 a, F4 b) { return sel(a < b, a, b); }
inline F4 vabs(F4 a) { return sel(a < F4(0.0f), F4(vnegq_f32(a.v)), a); }
template <typename Fn>
inline F4 lanewise(F4 a, Fn fn) {
    float x[4];
    vst1q_f32(x, a.v);
    for (float& e : x) e = fn(e);
    return F4(vld1q_f32(x));
}

// The quadratic through (xa, ya) with slope s there and through (xb, yb), kept in the form
// ya + (x - xa) (s + c (x - xa)); rinv2 = 1 / (xb - xa)^2.
template <typename T>
struct Quad {
    T xa, ya, s, c;
    T at(T x) const {
        const T d = x - xa;
        return ya + d * (s + c * d);
    }
    T slope(T x) const { return s + T(2.0f) * c * (x - xa); }
};
template <typename T>
inline Quad<T> quadThrough(T xa, T ya, T s, T xb, T yb, T rinv2) {
    return {xa, ya, s, (yb - ya - s * (xb - xa)) * rinv2};
}
// 1 / (b - a)^2 in f32.
inline float rinvSq(float a, float b) { return 1.0f / ((b - a) * (b - a)); }

// Straight line through (a, p) and (b, q) at x.
template <typename T>
inline T line(T x, float a, float b, float p, float q) {
    return T(p) + (x - T(a)) * T((q - p) / (b - a));
}

}  // namespace torv
