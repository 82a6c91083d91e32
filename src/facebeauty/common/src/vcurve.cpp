// Natural cubic spline through control points, with chord-length knot spacing.
#include <cmath>
#include <cstring>

#include "facebeauty/vcurve.h"

namespace {

// Samples a smooth curve through integer control points. CurveByPointsF builds one tridiagonal
// system from the segment lengths, and solveJacobi solves it twice, for the x and the y tangents,
// before the segments are evaluated as cubic Hermite pieces. CurveByPoints wraps this and
// truncates the samples to integers. guardDiag puts 1 in place of a near-zero diagonal, which
// repeated control points produce, so that no division blows up.
inline float guardDiag(float b) { return fabsf(b) <= 1e-6f ? 1.0f : b; }

// Ten Jacobi sweeps over the tridiagonal system (a, b, c) with right-hand side d; the estimate
// replaces d. The fixed sweep count is part of the curve's shape.
int solveJacobi(void* mem, const float* a, const float* b, const float* c, float* d, int64_t n) {
    // One block holds both estimates: cur is being written while prev keeps the last sweep.
    float* cur = static_cast<float*>(VMemAlloc(mem, 2 * n * 4));
    if (cur == nullptr) {
        VLOG_ALLOC(2 * n);
        return V_ERR_NOMEM;
    }
    float* prev = cur + n;
    for (int64_t i = 0; i < n; ++i) cur[i] = d[i] / guardDiag(b[i]);
    memcpy(prev, cur, static_cast<size_t>(n) * 4);
    for (int sweep = 0; sweep < 10; ++sweep) {
        if (fabsf(b[0]) > 1e-6f) cur[0] = fmaf(-c[0], prev[1], d[0]) / b[0];
        for (int64_t i = 1; i < n - 1; ++i) {
            const float num = fmaf(-c[i], prev[i + 1], fmaf(-a[i], prev[i - 1], d[i]));
            cur[i] = num / guardDiag(b[i]);
        }
        cur[n - 1] = fmaf(-a[n - 1], prev[n - 2], d[n - 1]) / guardDiag(b[n - 1]);
        // Copied only after a full sweep. Reading values already updated within the sweep would
        // give other tangents after ten rounds, and so another curve.
        memcpy(prev, cur, static_cast<size_t>(n) * 4);
    }
    memcpy(d, cur, static_cast<size_t>(n) * 4);
    VMemFree(mem, cur);
    return V_OK;
}

}  // namespace

// Writes nOut x, y pairs to out and needs at least two control points. The last control point
// itself isn't emitted, since each segment stops short of t = 1.
int CurveByPointsF(void* mem, const int32_t* points, int64_t n, float* out, int64_t nOut) {
    if (n < 2) return V_ERR_PARAM;
    float* work = static_cast<float*>(VMemAlloc(mem, 10 * n * 4));
    if (work == nullptr) {
        VLOG_ALLOC(10 * n);
        return V_ERR_NOMEM;
    }
    memset(work, 0, static_cast<size_t>(10 * n) * 4);
    float* dx = work;
    float* dy = work + n;
    float* tx = work + 2 * n;
    float* ty = work + 3 * n;
    float* ex = work + 4 * n;
    float* ey = work + 5 * n;
    float* r = work + 6 * n;
    float* a = work + 7 * n;
    float* b = work + 8 * n;
    float* c = work + 9 * n;
    for (int64_t i = 0; i + 1 < n; ++i) {
        dx[i] = static_cast<float>(points[2 * (i + 1)] - points[2 * i]);
        dy[i] = static_cast<float>(points[2 * (i + 1) + 1] - points[2 * i + 1]);
    }
    // Length ratio of each segment to the next; the last ratio is 1.
    for (int64_t i = 0; i + 2 < n; ++i) {
        const float li = sqrtf(dx[i] * dx[i] + dy[i] * dy[i]);
        const float ln = sqrtf(dx[i + 1] * dx[i + 1] + dy[i + 1] * dy[i + 1]);
        // A zero-length next segment gets ratio 0 rather than a division by zero.
        r[i] = ln < 1e-6f ? 0.0f : li / ln;
    }
    r[n - 2] = 1.0f;
    // The first row, 2 * T0 + r0 * T1 = 3 * d0, makes the curvature vanish at the start; the last
    // row does the same at the end.
    b[0] = 2.0f;
    c[0] = r[0];
    tx[0] = 3.0f * dx[0];
    ty[0] = 3.0f * dy[0];
    // Inner rows make the second derivative continuous across a control point. With equal segment
    // lengths q is 1 and the row becomes the familiar 1, 4, 1 with right-hand side 3 * (dx[i - 1]
    // + dx[i]).
    for (int64_t i = 1; i + 1 < n; ++i) {
        const float q = r[i - 1];
        const float q2 = q * q;
        a[i] = 1.0f;
        b[i] = 2.0f * q * (q + 1.0f);
        c[i] = q2 * r[i];
        tx[i] = 3.0f * fmaf(q2, dx[i], dx[i - 1]);
        ty[i] = 3.0f * fmaf(q2, dy[i], dy[i - 1]);
    }
    a[n - 1] = 1.0f;
    b[n - 1] = 2.0f * r[n - 2];
    tx[n - 1] = 3.0f * dx[n - 2];
    ty[n - 1] = 3.0f * dy[n - 2];
    int res = solveJacobi(mem, a, b, c, tx, n);
    if (res == V_OK) res = solveJacobi(mem, a, b, c, ty, n);
    if (res != V_OK) {
        VLOG_FAIL_NAME("CurveByPointsF", res);
        VMemFree(mem, work);
        return res;
    }
    for (int64_t i = 0; i + 1 < n; ++i) {
        // Each tangent is scaled to the segment that starts at its point, so the length ratio
        // converts it for use as the end tangent of the segment before.
        ex[i] = r[i] * tx[i + 1];
        ey[i] = r[i] * ty[i + 1];
    }
    const int64_t per = nOut / (n - 1);
    int64_t o = 0;
    for (int64_t i = 0; i + 1 < n; ++i) {
        // The last segment takes the remainder: 100 samples over 18 segments give 5 each and 15 to
        // the last. With fewer samples than segments, per is 0 and only the last segment is drawn.
        const int64_t m = (i == n - 2) ? nOut - per * (n - 2) : per;
        if (m < 1) continue;
        const float x0 = static_cast<float>(points[2 * i]);
        const float y0 = static_cast<float>(points[2 * i + 1]);
        out[2 * o] = x0;
        out[2 * o + 1] = y0;
        ++o;
        const float inv = 1.0f / static_cast<float>(m);
        for (int64_t j = 1; j < m; ++j) {
            const float t = static_cast<float>(j) * inv;
            // Hermite weights: h moves from start to end point, g0 and g1 carry the start and end
            // tangents. At t = 0.5 they are 0.5, 0.125 and -0.125.
            const float h = t * t * (3.0f - 2.0f * t);
            const float g0 = t * (t - 1.0f) * (t - 1.0f);
            const float g1 = t * t * (t - 1.0f);
            out[2 * o] = fmaf(g1, ex[i], fmaf(g0, tx[i], fmaf(h, dx[i], x0)));
            out[2 * o + 1] = fmaf(g1, ey[i], fmaf(g0, ty[i], fmaf(h, dy[i], y0)));
            ++o;
        }
    }
    VMemFree(mem, work);
    return V_OK;
}

int CurveByPoints(void* mem, const int32_t* points, int64_t n, int32_t* out, int64_t nOut) {
    float* f = nOut >= 1 ? static_cast<float*>(VMemAlloc(mem, nOut * 8)) : nullptr;
    if (f == nullptr) {
        VLOG_ALLOC(nOut);
        return V_ERR_NOMEM;
    }
    const int res = CurveByPointsF(mem, points, n, f, nOut);
    if (res != V_OK) {
        VLOG_FAIL_NAME("CurveByPoints", res);
        VMemFree(mem, f);
        return res;
    }
    // The cast drops the fraction toward zero, so 7.9 becomes 7.
    for (int64_t i = 0; i < 2 * nOut; ++i) out[i] = static_cast<int32_t>(f[i]);
    VMemFree(mem, f);
    return V_OK;
}

int VNoop() { return 0; }
