// Strength rules and targets of the Lab engine: lightness and tone levels, the adaptive Y zoom, the
// L ceiling, the entropy face weight, the tone curve, the target colour and the record range test.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "skin_color_lab/skincolorlab.h"

namespace {

// Turns luma histograms, face outlines and Lab statistics into the weights, curves and colours
// that steer a skin lightness and colour effect. The adaptive zoom and the ceiling rule multiply
// the caller's face weights and zoom in place, so they can be applied one after the other.
// Histogram mean and percentiles feed the zoom rule, and the smallest zoom that the histograms ask
// for wins. The ceiling rule runs the median through the shared tone curve to see how far it would
// be lifted. The target colour is worked out from the target lightness in the same record, so that
// value has to be set first.
inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

// Bounded as a 64-bit integer before the conversion to float: -5 gives 0 and 250 gives 100.
float clampLevel(int64_t level) { return static_cast<float>(std::min<int64_t>(std::max<int64_t>(level, 0), 100)); }

// Scales f by the piecewise-linear factor of r through the knots (t1, t2, t3) and values (a, b).
float knotFactor(float r, float t1, float t2, float t3, float a, float b) {
    // The knots must rise strictly, since their differences are divisors. With knots 0.27, 0.31,
    // 0.46 and values 0.45, 0.2, r = 0.29 gives 1 - 0.55 * 0.5 = 0.725 and r = 0.385 gives 0.45 -
    // 0.25 * 0.5 = 0.325.
    if (r <= t1) return 1.0f;
    if (r <= t2) return 1.0f - (1.0f - a) * (r - t1) / (t2 - t1);
    if (r <= t3) return a - (a - b) * (r - t2) / (t3 - t2);
    return b;
}

// Owns one block for the length of a scope, so early returns release it too. The user has to test
// p for null after construction. Copying is deleted because two owners would free the same block.
struct Buf {
    void* p;
    explicit Buf(int64_t bytes) : p(VMemAlloc(nullptr, bytes)) {}
    ~Buf() { VMemFree(nullptr, p); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
};

}  // namespace

// Maps 0..100 to 0..16 along a line that bends at 50: slope 0.24 up to 12, then 0.08 up to 16.
// Level 60 gives 0.08 * 60 + 8 = 12.8, cut to 12.
int64_t _GetLightLevel(int64_t level) {
    const float L = clampLevel(level);
    float v;
    if (L <= 25.0f) {
        v = fmaf(L, 0.24f, 0.0f);
    } else if (L <= 50.0f) {
        // The 6 added inside the fused step and taken off again cancels in exact arithmetic. It
        // only moves the point of rounding, which matters because the return truncates.
        v = fmaf(L, 0.24f, 6.0f) - 6.0f;
    } else if (L <= 75.0f) {
        v = fmaf(L, 0.08f, 12.0f) - 4.0f;
    } else {
        v = fmaf(L, 0.08f, 14.0f) - 6.0f;
    }
    return static_cast<int64_t>(v);
}

// All four pieces have slope 0.6, so 0..100 becomes 0..60. Level 33 gives 19.8, cut to 19.
int64_t _GetToneLevel(int64_t level) {
    const float L = clampLevel(level);
    float v;
    if (L <= 25.0f) {
        v = fmaf(L, 0.6f, 0.0f);
    } else if (L <= 50.0f) {
        v = fmaf(L, 0.6f, 15.0f) - 15.0f;
    } else if (L <= 75.0f) {
        v = fmaf(L, 0.6f, 30.0f) - 30.0f;
    } else {
        v = fmaf(L, 0.6f, 45.0f) - 45.0f;
    }
    return static_cast<int64_t>(v);
}

// Multiplies the factors instead of setting them, so the caller starts them at 1. Modes 0 and 1
// can change all three, mode 2 only X6, and other modes change nothing.
void _GetZoomByHist(int64_t mean, int64_t lo, int64_t hi, int64_t range, float* X4, float* X5, float* X6,
                    int32_t mode) {
    if (X4 == nullptr || X5 == nullptr || X6 == nullptr) return;
    const float r = static_cast<float>(range) / 255.0f;
    const float m = static_cast<float>(mean);
    if (mode == 0 || mode == 1) {
        // A dark mean lowers X4 without a jump: 0 up to 50, 0.5 at 80, 1 at 100 and unchanged
        // above. A mean of 65 gives 65 / 60 - 0.8333 = 0.25.
        if (mean <= 50) {
            *X4 *= 0.0f;
        } else if (mean <= 80) {
            *X4 *= m * 0.016666668f - 0.8333333f;
        } else if (mean <= 100) {
            *X4 *= m * 0.025f + 0.5f - 2.0f;
        }
    }
    const float l = static_cast<float>(lo), h = static_cast<float>(hi);
    // f, from 0.6 to 1, sets how much of the cuts below is applied. It is largest when the low
    // percentile is dark and the high one bright: lo = 118 gives 0.8, hi = 188 gives about 0.81,
    // so f = 0.8.
    const float fLo = lo < 116 ? 1.0f : (lo <= 121 ? (l * -0.06666666f + 1.0f) + 7.666666f : 0.6f);
    const float fHi = hi < 181 ? 0.6f : (hi <= 195 ? (h * 0.026666665f + 0.6f) - 4.7999997f : 1.0f);
    const float f = std::min(fLo, fHi);
    if (mode == 0 || mode == 1) {
        // The ramps join at r = 0.31 and 0.38. For lo = 100 and hi = 200 the range 100 gives r =
        // 0.392 and f = 1, so X5 is multiplied by 0.45.
        if (r > 0.38f) {
            *X5 *= 1.0f - 0.55f * f;
        } else if (r > 0.31f) {
            *X5 *= (1.0f - 0.3f * f) - 0.25f * f * (r - 0.31f) / 0.06999999f;
        } else if (r > 0.27f) {
            *X5 *= 1.0f - 0.3f * f * (r - 0.27f) / 0.03999999f;
        }
    }
    // One row per mode: two cut depths, then the three spread thresholds. With range 100 and f =
    // 1, mode 0 passes the values 0.45 and 0.2, and X6 is multiplied by about 0.31.
    static const float kKnots[3][5] = {
        {0.55f, 0.8f, 0.27f, 0.31f, 0.46f}, {0.35f, 0.6f, 0.27f, 0.31f, 0.41f}, {0.25f, 0.4f, 0.28f, 0.32f, 0.42f}};
    if (mode < 0 || mode > 2) return;
    const float* k = kKnots[mode];
    *X6 *= knotFactor(r, k[2], k[3], k[4], 1.0f - k[0] * f, 1.0f - k[1] * f);
}

int _GetHistPercentile(const uint32_t hist[256], uint64_t count, int64_t* lo, int64_t* hi, float pLo, float pHi) {
    if (hist == nullptr || lo == nullptr || hi == nullptr) return V_ERR_NULL;
    // The negated form also turns away NaN fractions, for which the comparisons are false.
    if (!(pLo >= 0.0f && pLo <= 1.0f && pHi >= 0.0f && pHi <= 1.0f) || count < 1) return V_ERR_PARAM;
    const int32_t l = VHistWalk(hist, static_cast<int64_t>(static_cast<float>(count) * pLo), false);
    const int32_t h = VHistWalk(hist, static_cast<int64_t>(static_cast<float>(count) * pHi), true);
    // A negative walk result leaves the caller's value standing although the call returns V_OK, so
    // callers preset lo and hi.
    if (l >= 0) *lo = l;
    if (h >= 0) *hi = h;
    return V_OK;
}

int _GetHistMean(const uint32_t hist[256], int64_t* mean) {
    if (hist == nullptr || mean == nullptr) return V_ERR_NULL;
    int64_t sum = 0, n = 0;
    for (int32_t i = 0; i < 256; ++i) {
        sum += static_cast<int64_t>(i) * hist[i];
        n += hist[i];
    }
    // An empty histogram has no mean; *mean then keeps what the caller put there.
    if (n == 0) return V_ERR_PARAM;
    *mean = std::min<int64_t>(sum / n, 255);
    return V_OK;
}

// Lowers the first n face weights and the zoom by how dark and how spread the luma is. Both
// outputs are written only at the very end, so a failure on the way leaves them as they came.
void _GetAdaptionZoomForY(const VImage* image, const FaceOutlines* o, const VMask* mask, int32_t n,
                          const uint32_t histY[256], uint64_t count, int64_t isPreview, float faceWeights[3],
                          float* zoomY) {
    if (image == nullptr || o == nullptr || mask == nullptr || histY == nullptr || faceWeights == nullptr ||
        zoomY == nullptr || image->data[0] == nullptr || o->points == nullptr || mask->data == nullptr) {
        return;
    }
    if (W(image) < 1 || H(image) < 1 || mask->width < 1 || mask->height < 1 || o->faceCount < 1 ||
        o->pointsPerFace < 95 || o->pointsPerFace > 200 || n < 1 || count < 1) {
        return;
    }
    // wbuf and faceWeights have room for three entries.
    n = std::min(n, 3);
    FaceOutlines ext;
    memset(&ext, 0, sizeof(ext));
    const FaceOutlines* f98 = o;
    if (o->pointsPerFace != 98) {
        const int res = _GetOutline98pt(nullptr, o, &ext);
        if (res != V_OK) {
            VLOG_FAIL(res);
            return;
        }
        f98 = &ext;
    }
    // Declared before the next possible return, so the converted 98-point outline is released on
    // each exit from here on. ext was zeroed because its points are read here even when no
    // conversion took place.
    struct Release {
        FaceOutlines* e;
        ~Release() { VMemFree(nullptr, e->points); }
    } release{&ext};
    Buf hist(256 * sizeof(uint32_t));
    Buf wbuf(3 * sizeof(float));
    if (hist.p == nullptr || wbuf.p == nullptr) {
        VLOG_ALLOC(hist.p == nullptr ? 256 : 3);
        return;
    }
    float* wf = static_cast<float*>(wbuf.p);
    for (int32_t i = 0; i < n; ++i) {
        wf[i] = 1.0f;
        if (o->perFace != nullptr && i < o->faceCount) {
            const float v = o->perFace[static_cast<int64_t>(i) * o->stride];
            // A logistic curve centred on 0.6 turns the face's value into a weight: 0.4 gives
            // about 0.04, 0.6 gives 0.5 and 0.8 about 0.96. Entries without a value keep 1.
            wf[i] = 1.0f / (1.0f + expf(-16.0f * (v - 0.6f)));
        }
    }
    // Factors of one luma histogram.
    auto factors = [](const uint32_t* h, uint64_t cnt, int32_t mode, float* X4, float* X5, float* X6) {
        // These presets are neutral. Mean 200 leaves X4 alone and a range of 0 leaves X5 and X6
        // alone, so a histogram that the helpers reject yields factors of 1.
        int64_t mean = 200, lo = 200, hi = 200;
        _GetHistMean(h, &mean);
        _GetHistPercentile(h, cnt, &lo, &hi, 0.15f, 0.05f);
        *X4 = *X5 = *X6 = 1.0f;
        _GetZoomByHist(mean, lo, hi, hi - lo, X4, X5, X6, mode);
    };
    float X4, X5, X6, z;
    const int32_t faces = std::min(n, o->faceCount);
    // One histogram decides for every face here. A single face takes mode 0, several take mode 1,
    // whose cuts are shallower.
    if (o->perFace == nullptr || n == 1 || isPreview != 0) {
        factors(histY, count, n == 1 ? 0 : 1, &X4, &X5, &X6);
        for (int32_t i = 0; i < n; ++i) wf[i] = std::min(wf[i], X4 * X5);
        z = std::min(X4 * X6, 1.0f);
    } else {
        float acc = 1.0f;
        uint32_t* fh = static_cast<uint32_t*>(hist.p);
        // Each face is judged by a histogram of its own, taken from the bounding box of its 98
        // points. acc keeps the smallest zoom among them.
        for (int32_t i = 0; i < faces; ++i) {
            const int32_t* p = f98->points + static_cast<int64_t>(i) * 98 * 2;
            int32_t bx[2] = {p[0], p[0]}, by[2] = {p[1], p[1]};
            for (int32_t k = 1; k < 98; ++k) {
                bx[0] = std::min(bx[0], p[2 * k]);
                bx[1] = std::max(bx[1], p[2 * k]);
                by[0] = std::min(by[0], p[2 * k + 1]);
                by[1] = std::max(by[1], p[2 * k + 1]);
            }
            // Edges are pulled into the image and down to even numbers: -3 becomes 0 and 141
            // becomes 140. The limit itself is used as it is, even when odd.
            auto even = [](int32_t v, int32_t lim) { return std::min(std::max(v, 0) / 2 * 2, lim); };
            VRect r = {even(bx[0], W(image)), even(by[0], H(image)), even(bx[1], W(image)), even(by[1], H(image))};
            auto mx = [&](int32_t v) { return std::min(mask->width, static_cast<int32_t>(int64_t{mask->width} * v / W(image))); };
            auto my = [&](int32_t v) { return std::min(mask->height, static_cast<int32_t>(int64_t{mask->height} * v / H(image))); };
            VMaskRect mr = {mx(r.left), my(r.top), mx(r.right), my(r.bottom)};
            const VImage roi = VImgGetROI(image, &r);
            const VMask mroi = VMaskGetROI(mask, &mr);
            // The buffer is shared by all faces, so the counts of the previous one must be
            // cleared.
            memset(fh, 0, 256 * sizeof(uint32_t));
            uint64_t c = 0;
            const int32_t bw = r.right - r.left, bh = r.bottom - r.top;
            const int res = _GetHistY(&roi, &mroi, std::max(bw / 140, 1), std::max(bh / 140, 1), fh, &c);
            if (res != V_OK) {
                VLOG_FAIL(res);
                return;
            }
            factors(fh, c, 0, &X4, &X5, &X6);
            wf[i] = std::min(wf[i], X4 * X5);
            acc = std::min(acc, X4 * X6);
        }
        // Mode 2 changes only X6, so the whole-image histogram can lower the zoom further while
        // the weights stay as the faces set them.
        factors(histY, count, 2, &X4, &X5, &X6);
        for (int32_t i = 0; i < n; ++i) wf[i] = std::min(wf[i], X4 * X5);
        z = std::min(acc, X4 * X6);
    }
    for (int32_t i = 0; i < n; ++i) faceWeights[i] *= wf[i];
    *zoomY *= z;
}

// Scales weights and zoom by the share of the curve's lift that fits under the ceiling. A median
// of 60 lifted to 70 under a ceiling of 65 gives 5 / 10 = 0.5; a median at the ceiling gives 0.
void _LimitByLCeiling(const TORVLAB_Param* param, const TORVLAB_FaceStat* stat, int64_t toneLevel,
                      float faceWeights[3], float* zoomY) {
    if (param == nullptr || stat == nullptr || faceWeights == nullptr || zoomY == nullptr) return;
    // Preset because _GetToneCurveL does not write its output when it rejects the record.
    float tL = stat->f32MedianL;
    _GetToneCurveL(stat, toneLevel, &tL, stat->f32MedianL);
    const float d = std::max(tL - stat->f32MedianL, 0.0f);
    const float f = d > 0.0f ? std::min(std::max(param->f32LCeiling - stat->f32MedianL, 0.0f) / d, 1.0f) : 0.0f;
    for (int32_t i = 0; i < 3; ++i) faceWeights[i] *= f;
    *zoomY *= f;
}

// Rates the luma variety inside the mask on a sampling grid and damps the rating for a bright
// background. *w is written only in the cases at the end, so the caller has to set it beforehand.
void _GetFaceEntropyWeight(const VImage* frame, const VMask* mask, const FaceOutlines* o, float* w) {
    if (frame == nullptr || mask == nullptr || o == nullptr || w == nullptr || frame->data[0] == nullptr ||
        mask->data == nullptr || o->points == nullptr || o->pointsPerFace < 1 || o->pointsPerFace > 200 ||
        o->faceCount < 1 || W(frame) < 1 || H(frame) < 1 || mask->width < 1 || mask->height < 1) {
        return;
    }
    const int32_t w0 = W(frame), h0 = H(frame);
    const int32_t xs = w0 < 400 ? 1 : w0 / 400, ys = h0 < 400 ? 1 : h0 / 400;
    // Frame to mask ratio with 15 fraction bits, rounded down: 128 over 1280 gives 3276, and
    // column 1279 lands on 127.
    const int32_t rx = static_cast<int32_t>((int64_t{mask->width} << 15) / w0);
    const int32_t ry = static_cast<int32_t>((int64_t{mask->height} << 15) / h0);
    const bool jaw = o->pointsPerFace > 10;
    int64_t histA[256] = {0}, histB[256] = {0};
    int64_t nA = 0, nB = 0;
    for (int32_t y = 0; y <= h0 - ys; y += ys) {
        const uint8_t* mrow = mask->data + static_cast<int64_t>(std::min((y * int64_t{ry}) >> 15, int64_t{mask->height - 1})) * mask->pitch;
        const uint8_t* yrow = frame->data[0] + static_cast<int64_t>(y) * frame->stride[0];
        for (int32_t x = 0; x <= w0 - xs; x += xs) {
            const uint8_t m = mrow[std::min((x * int64_t{rx}) >> 15, int64_t{mask->width - 1})];
            const uint8_t Y = yrow[x];
            if (m > 250) {
                ++histA[Y];
                ++nA;
                continue;
            }
            bool below = false;
            for (int32_t f = 0; jaw && f < o->faceCount && !below; ++f) {
                const int32_t* p = o->points + static_cast<int64_t>(f) * o->pointsPerFace * 2;
                // A line runs through outline points 8 and 10, and point 9 tells which side is
                // meant. The two cross products agree in sign when the pixel lies on point 9's
                // side, and such pixels enter neither histogram. The jaw flag guarantees that
                // point 10 exists.
                const int64_t dx = p[20] - p[16], dy = p[21] - p[17];
                const int64_t c1 = dx * (y - p[17]) - dy * (x - p[16]);
                const int64_t c2 = dx * (p[19] - p[17]) - dy * (p[18] - p[16]);
                below = c1 * c2 > 0;
            }
            if (!below) {
                ++histB[Y];
                ++nB;
            }
        }
    }
    if (nA == 0 || nB == 0) return;
    int64_t bright = 0;
    for (int32_t i = 248; i < 256; ++i) bright += histB[i];
    const int32_t over = static_cast<int32_t>(100 * bright / nB);
    float E = 0.0f;
    for (int32_t i = 0; i < 256; ++i) {
        const float p = static_cast<float>(histA[i]) / static_cast<float>(nA);
        // The small addend keeps the logarithm finite for empty bins, whose term is then 0. With
        // 256 bins and base 10 the sum peaks near 2.41.
        E -= p * log10f(p + 1e-6f);
    }
    float v;
    if (E < 1.5f) {
        v = 0.0f;
    } else if (E < 1.65f) {
        // The two parabolas meet each other and the flat ends without a jump: 0 at 1.5, 0.72 at
        // 1.65 and 1 at 1.72.
        v = 32.00001f * E * E - 96.00003f * E + 72.00002f;
    } else if (E < 1.72f) {
        v = -57.142765f * E * E + 196.57112f * E - 168.05116f;
    } else {
        v = 1.0f;
    }
    // For E = 1.6 and over = 20, v is 0.32 and *w becomes 0.32 * 0.96 = 0.307. With over below 13
    // and E above 1.63 nothing is written.
    if (E < 1.74f && over >= 13) {
        *w = over <= 34 ? v * (1.04f - 0.004f * static_cast<float>(over)) : v * 0.9f;
    } else if (E <= 1.63f) {
        *w = v;
    }
}

int _GetToneCurveL(const TORVLAB_FaceStat* s, int64_t level, float* y, float x) {
    if (s == nullptr || y == nullptr) return V_ERR_NULL;
    // The low point must lie below the high one because their difference is a divisor. On an error
    // *y is not written, so callers preset it.
    if (level < 0 || level > 100 || s->i64LLow01 >= s->i64LHigh05 || s->i64LLow5 > s->i64LHigh05) return V_ERR_PARAM;
    const float lo = static_cast<float>(s->i64LLow01), p5 = static_cast<float>(s->i64LLow5);
    const float hi = static_cast<float>(s->i64LHigh05), t = static_cast<float>(level) / 100.0f;
    const float newLo = lo + s->f32StrengthLow * t, newHi = hi + s->f32StrengthHigh * t;
    // m is the slope of the line taking lo to newLo and hi to newHi. With lo = 20, p5 = 30, hi =
    // 80, strengths 10 and 5 and level 100, m = 55 / 60, K = 72.5 and x = 50 gives 57.5.
    const float m = (newLo - newHi) / (lo - hi);
    const float K = hi - 0.15f * (hi - p5);
    auto line = [&](float v) { return newHi + m * (v - hi); };
    const float C1 = s->f32StrengthLow * t;
    if (x < 0.0f) {
        *y = C1;
    } else if (x > 100.0f) {
        *y = 100.0f;
    } else if (p5 != 0.0f && x < p5) {
        // A parabola from (0, C1) that meets the line at p5 in value and slope. The max keeps it
        // from lowering x.
        const float A1 = (C1 - line(p5) + m * p5) / (p5 * p5);
        const float B1 = m - 2.0f * A1 * p5;
        *y = std::max(A1 * x * x + B1 * x + C1, x);
    } else if (K != 100.0f && x > K) {
        // The same kind of joint at K, bent so that x = 100 gives exactly 100. K = 100 is excluded
        // above because it would divide by zero.
        const float A2 = (100.0f - line(K) - m * (100.0f - K)) / ((100.0f - K) * (100.0f - K));
        const float B2 = m - 2.0f * A2 * K;
        const float C2 = 100.0f - 100.0f * B2 - 10000.0f * A2;
        *y = A2 * x * x + B2 * x + C2;
    } else {
        *y = line(x);
    }
    return V_OK;
}

int _GetTargetAB(TORVLAB_FaceStat* s, const TORVLAB_Param* p) {
    if (s == nullptr || p == nullptr) return V_ERR_NULL;
    const float tL = s->f32TargetL, c = p->f32ChromaTarget, h0 = p->f32HueTarget;
    const float alpha = static_cast<float>(p->i32ColorLevel) / 100.0f, beta = 1.0f - alpha;
    double N, D;
    // N / D is the target chroma. It rises to c at lightness 50, falls to 38 / 58 of c at 70 and
    // stays there: c = 29 and tL = 60 give 48 * 29 / 58 = 24. The small addend covers c = 0.
    if (tL <= 50.0f) {
        N = tL + 36.0f;
        D = 86.0 / (c + 1e-6);
    } else if (tL <= 70.0f) {
        N = tL - 108.0f;
        D = -58.0 / (c + 1e-6);
    } else {
        N = -38.0;
        D = -58.0 / (c + 1e-6);
    }
    const float Ct = std::max(static_cast<float>(N / D), 0.0f);
    const float C = std::fabs(sqrtf(s->f32MedianA * s->f32MedianA + s->f32MedianB * s->f32MedianB));
    const float dC = Ct - C, adC = std::fabs(dC);
    float Cn = C;
    if (dC != 0.0f) {
        // g is the part of the distance that remains. At colour level 0 it equals adC in both
        // branches, so the chroma stays; at level 100 a distance of 6 leaves 36 / 15 = 2.4 and
        // moves 3.6.
        const float g = adC < 15.0f ? (alpha / 15.0f) * dC * dC + beta * adC
                                    : alpha * 15.0f * 0.81f + (adC - 13.5f) + beta * 15.0f * 0.9f;
        Cn = C + (dC > 0.0f ? 1.0f : -1.0f) * (adC - g);
    }
    const float h = atan2f(s->f32MedianB, s->f32MedianA) * 180.0f / 3.1415926f;
    const float dh = h0 - h, adh = std::fabs(dh);
    float hn = h0;
    if (dh != 0.0f) {
        // The hue, in degrees, follows the same scheme. At level 100 a distance of 20 leaves 400 /
        // 40 = 10, so it moves halfway; at level 0 it stays.
        const float k = adh < 36.0f ? (alpha / 40.0f) * dh * dh + beta * adh
                                    : alpha * 40.0f * 0.81f + (adh - 36.0f) + beta * 40.0f * 0.9f;
        hn = h + (dh > 0.0f ? 1.0f : -1.0f) * (adh - k);
    }
    s->f32TargetA = Cn * cosf(hn / 180.0f * 3.1415926f);
    s->f32TargetB = Cn * sinf(hn / 180.0f * 3.1415926f);
    s->f32ColorStrength = 1.0f;
    return V_OK;
}

int _CheckFaceStat(const TORVLAB_FaceStat* s) {
    if (s == nullptr) return V_ERR_NULL;
    auto in = [](float v, float lo, float hi) { return v >= lo && v <= hi; };  // false for NaN
    // Casting the signed percentiles to unsigned turns negative values into huge ones, so one
    // comparison covers both ends of 0..100.
    const bool ok = in(s->f32StrengthLow, 0, 100) && in(s->f32StrengthHigh, 0, 100) && in(s->f32MedianL, 0, 100) &&
                    in(s->f32TargetL, 0, 100) && in(s->f32SpareLevel, 0, 100) &&
                    static_cast<uint64_t>(s->i64LLow01) <= 100 && static_cast<uint64_t>(s->i64LLow5) <= 100 &&
                    static_cast<uint64_t>(s->i64LHigh5) <= 100 && static_cast<uint64_t>(s->i64LHigh05) <= 100 &&
                    in(s->f32TargetA, -50, 50) && in(s->f32TargetB, -50, 50) && in(s->f32ColorStrength, 0, 1) &&
                    in(s->f32MedianA, -70, 70) && in(s->f32MedianB, -70, 70);
    return ok ? V_OK : V_ERR_PARAM;
}
