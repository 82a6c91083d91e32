// Single-thread guided filter: 8-bit bilinear reduction, exact integer box sums, single-precision
// coefficients and their box means, bilinear upscale in single precision and the output rule.
#define MOX_LOG_SRC "src/imgproc/mox_guidedfilter"

#include <cmath>
#include <cstring>

#include "mox/mox_guidedfilter.h"
#include "mox/mox_image.h"
#include "mox_window_sum.h"

namespace {

// Reflection without repeating the edge sample, folded as often as a small size needs.
inline int32_t reflect(int32_t i, int32_t n) {
    // With one sample the fold 2 * (n - 1) - i only flips the sign of i (1, -1, 1, ...), so the
    // loop below would never end.
    if (n == 1) {
        return 0;
    }
    // One fold can land outside on the other side, hence the loop: for n = 4, -2 becomes 2 and 5
    // becomes 1; for n = 2, 3 becomes -1 and then 1.
    while (i < 0 || i >= n) {
        i = i < 0 ? -i : 2 * (n - 1) - i;
    }
    return i;
}

// One axis of the 8-bit reduction: first sample and its 8-bit weight (the rest on the next one).
struct Tap8 {
    int32_t i0;
    int32_t i1;
    // Counts 256ths and lies in 0..256; sample i1 gets 256 - w0, so the two weights sum to 256.
    int32_t w0;
};

// Aligns sample centres, not corners: reducing 8 samples to 2 gives ratio 4, so output 0 sits at s
// = 1.5 and takes samples 1 and 2 with weight 128 each. The caller provides room for dst entries.
void linearTable(int32_t src, int32_t dst, Tap8* taps) {
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    for (int32_t i = 0; i < dst; ++i) {
        const float s = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
        const int32_t i0 = static_cast<int32_t>(std::floor(s));
        if (i0 < 0) {
            taps[i] = {0, 0, 256};
        } else if (i0 >= src - 1) {
            // Both indices name the last sample, so the read through i1 stays inside the row. At
            // ratio 1, where s equals i, the last output lands here.
            taps[i] = {src - 1, src - 1, 256};
        } else {
            taps[i] = {i0, i0 + 1, static_cast<int32_t>((static_cast<float>(i0) - s + 1.f) * 256.f)};
        }
    }
}

// Bilinear reduction of one 8-bit plane: every source row horizontally into work, then rows.
void reducePlane(const uint8_t* src, int32_t srcStride, int32_t h, uint8_t* dst, int32_t dw, int32_t dh,
                 const Tap8* xt, const Tap8* yt, uint8_t* work) {
    // All h rows are narrowed first, so work must hold dw * h bytes. Each pass rounds back to 8
    // bits, at most (256 * 255 + 128) >> 8 = 255, so the cast loses nothing; swapping the passes
    // could change the rounding.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + static_cast<intptr_t>(y) * srcStride;
        uint8_t* o = work + static_cast<intptr_t>(y) * dw;
        for (int32_t x = 0; x < dw; ++x) {
            o[x] = static_cast<uint8_t>((xt[x].w0 * s[xt[x].i0] + (256 - xt[x].w0) * s[xt[x].i1] + 128) >> 8);
        }
    }
    for (int32_t y = 0; y < dh; ++y) {
        const uint8_t* r0 = work + static_cast<intptr_t>(yt[y].i0) * dw;
        const uint8_t* r1 = work + static_cast<intptr_t>(yt[y].i1) * dw;
        uint8_t* o = dst + static_cast<intptr_t>(y) * dw;
        for (int32_t x = 0; x < dw; ++x) {
            o[x] = static_cast<uint8_t>((yt[y].w0 * r0[x] + (256 - yt[y].w0) * r1[x] + 128) >> 8);
        }
    }
}

// Window sums over rows y-hb..y+ha and columns x-hb..x+ha of a mirrored plane, in double with
// running column sums (integer inputs stay exact), O(1) per sample whatever the window.
template <class Sample>
void boxSums(int32_t w, int32_t h, int32_t hb, int32_t ha, Sample sample, double* column, double* out) {
    // column[x] starts as the vertical sum for output row 0, with mirrored rows counted as often
    // as the window meets them.
    for (int32_t x = 0; x < w; ++x) {
        double s = 0;
        for (int32_t k = -hb; k <= ha; ++k) {
            s += sample(x, reflect(k, h));
        }
        column[x] = s;
    }
    for (int32_t y = 0; y < h; ++y) {
        // Going from row y - 1 to y the window gains row y + ha and loses row y - 1 - hb. Both go
        // through reflect(), so a source row that was counted twice is also removed one count at a
        // time.
        if (y > 0) {
            const int32_t enter = reflect(y + ha, h);
            const int32_t leave = reflect(y - 1 - hb, h);
            for (int32_t x = 0; x < w; ++x) {
                column[x] += sample(x, enter) - sample(x, leave);
            }
        }
        // The horizontal sum is built anew for each output row, so only the column sums carry
        // state from row to row.
        double s = 0;
        for (int32_t k = -hb; k <= ha; ++k) {
            s += column[reflect(k, w)];
        }
        double* o = out + static_cast<intptr_t>(y) * w;
        o[0] = s;
        for (int32_t x = 1; x < w; ++x) {
            s += column[reflect(x + ha, w)] - column[reflect(x - 1 - hb, w)];
            o[x] = s;
        }
    }
}

// One axis of the float upscale.
struct TapF {
    int32_t i0;
    int32_t i1;
    float w0;
};

// Same centre alignment as linearTable, with the weight kept in float. For small = 2 and large =
// 8, output 2 sits at s = 0.125 and takes 0.875 of sample 0; outputs 0 and 7 fall beyond the outer
// centres and copy the nearest sample.
void upscaleTable(int32_t small, int32_t large, TapF* taps) {
    const float ratio = static_cast<float>(small) / static_cast<float>(large);
    for (int32_t i = 0; i < large; ++i) {
        const float s = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
        const int32_t i0 = static_cast<int32_t>(std::floor(s));
        if (i0 < 0) {
            taps[i] = {0, 0, 1.f};
        } else if (i0 >= small - 1) {
            taps[i] = {small - 1, small - 1, 1.f};
        } else {
            taps[i] = {i0, i0 + 1, static_cast<float>(i0) - s + 1.f};
        }
    }
}

}  // namespace

// Reduces both planes, fits the coefficients per window, averages them, and applies the upscaled
// averages to the full-size guide. Output is written only in the last loop, so a call that returns
// MOX_ERR_NOMEM leaves it untouched, and each failure path frees what was allocated before it.
int moxGuidedFilterSingleThread(const uint8_t* guide, const uint8_t* input, uint8_t* output, int32_t width,
                                int32_t height, int32_t guideStride, int32_t inputStride, int32_t outputStride,
                                int32_t radius, int32_t scale, float epsScaled) {
    const int32_t sw = width / scale;
    const int32_t sh = height / scale;
    // n is the whole window side in reduced samples, not its half. An even side leans to the left
    // and top: radius 16 at scale 4 gives n = 4, hb = 2, ha = 1, so the window runs from -2 to +1.
    const int32_t n = radius / scale;
    const int32_t hb = n / 2;
    const int32_t ha = (n - 1) / 2;
    const int64_t small = static_cast<int64_t>(sw) * sh;

    // Reduced planes, box sums, coefficients and their means in one block.
    const int64_t planeBytes = 2 * small + 6 * small * static_cast<int64_t>(sizeof(double)) +
                               4 * small * static_cast<int64_t>(sizeof(float)) +
                               static_cast<int64_t>(width > sw ? width : sw) * static_cast<int64_t>(sizeof(double)) +
                               64;
    uint8_t* block = static_cast<uint8_t*>(mox::filterAlloc(planeBytes));
    if (block == nullptr) {
        MOX_LOG_PTR(block);
        return MOX_ERR_NOMEM;
    }
    // The block is cut in the order doubles, floats, one line of doubles, bytes. The four float
    // planes take 16 * small bytes, so the column line still starts at a multiple of 8 from the
    // block start. Keep planeBytes in step with any change here.
    double* sumI = reinterpret_cast<double*>(block);
    double* sumII = sumI + small;
    double* sumP = sumII + small;
    double* sumIP = sumP + small;
    double* sumA = sumIP + small;
    double* sumB = sumA + small;
    float* coefA = reinterpret_cast<float*>(sumB + small);
    float* coefB = coefA + small;
    float* meanA = coefB + small;
    float* meanB = meanA + small;
    double* column = reinterpret_cast<double*>(meanB + small);
    uint8_t* reducedI = reinterpret_cast<uint8_t*>(column + (width > sw ? width : sw));
    uint8_t* reducedP = reducedI + small;

    // Reduction of the guide and the input.
    {
        const int64_t workBytes = static_cast<int64_t>(sw) * height +
                                  static_cast<int64_t>(sw + sh) * static_cast<int64_t>(sizeof(Tap8));
        uint8_t* work = static_cast<uint8_t*>(mox::filterAlloc(workBytes));
        if (work == nullptr) {
            MOX_LOG_PTR(work);
            moxFreeGuarded(block);
            return MOX_ERR_NOMEM;
        }
        // The tables come before the byte rows so that their 4-byte members do not start at an odd
        // offset.
        Tap8* xt = reinterpret_cast<Tap8*>(work);
        Tap8* yt = xt + sw;
        uint8_t* rows = reinterpret_cast<uint8_t*>(yt + sh);
        linearTable(width, sw, xt);
        linearTable(height, sh, yt);
        reducePlane(guide, guideStride, height, reducedI, sw, sh, xt, yt, rows);
        reducePlane(input, inputStride, height, reducedP, sw, sh, xt, yt, rows);
        moxFreeGuarded(work);
    }

    auto at = [sw](const uint8_t* p, int32_t x, int32_t y) { return static_cast<double>(p[static_cast<intptr_t>(y) * sw + x]); };
    // Window sums of I, I*I, P and I*P. The products are whole numbers up to 65025, which double
    // holds exactly, so no error builds up in the running sums.
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return at(reducedI, x, y); }, column, sumI);
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return at(reducedI, x, y) * at(reducedI, x, y); }, column,
            sumII);
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return at(reducedP, x, y); }, column, sumP);
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return at(reducedI, x, y) * at(reducedP, x, y); }, column,
            sumIP);

    // Coefficients in single precision.
    const float n2 = static_cast<float>(n * n);
    const float invN2 = static_cast<float>(1.0 / static_cast<double>(n * n));
    const float epsTerm = n2 * epsScaled;
    // Works on sums instead of means: den and num are n^2 times (variance + eps) and covariance,
    // so the factor cancels in a but stays in coefB. For n = 2, eps = 1 and I = P = {0, 0, 2, 2}:
    // den = 4 + 8 - 4 = 8, num = 4, a = 0.5 and b = 4 - 0.5 * 4 = 2, four times the plain offset
    // 0.5.
    for (int64_t i = 0; i < small; ++i) {
        const float sI = static_cast<float>(sumI[i]);
        const float sP = static_cast<float>(sumP[i]);
        const float meanI = sI * invN2;
        float den = epsTerm + static_cast<float>(sumII[i]) - meanI * sI;
        // The negated comparison also catches NaN. In a flat window with eps 0 the floor gives a =
        // 0 and b = sP, the plain window sum of the input.
        if (!(den >= 1.f)) {
            den = 1.f;  // a non-positive eps must not divide by zero
        }
        const float num = static_cast<float>(sumIP[i]) - meanI * sP;
        const float a = num / den;
        coefA[i] = a;
        coefB[i] = sP - a * sI;
    }
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return static_cast<double>(coefA[static_cast<intptr_t>(y) * sw + x]); },
            column, sumA);
    boxSums(sw, sh, hb, ha, [&](int32_t x, int32_t y) { return static_cast<double>(coefB[static_cast<intptr_t>(y) * sw + x]); },
            column, sumB);
    const float n4 = n2 * n2;
    for (int64_t i = 0; i < small; ++i) {
        // sumA carries one factor n^2 from its own box sum; sumB carries a second one from coefB,
        // hence the division by n^4.
        meanA[i] = static_cast<float>(sumA[i]) / n2;
        meanB[i] = static_cast<float>(sumB[i]) / n4;
    }

    // Upscale: every sub-sampled row horizontally, then the output rows from two of them.
    const int64_t upBytes = (2 * static_cast<int64_t>(sh) * width + 2 * static_cast<int64_t>(width)) *
                                static_cast<int64_t>(sizeof(float)) +
                            static_cast<int64_t>(width + height) * static_cast<int64_t>(sizeof(TapF));
    uint8_t* up = static_cast<uint8_t*>(mox::filterAlloc(upBytes));
    if (up == nullptr) {
        MOX_LOG_PTR(up);
        moxFreeGuarded(block);
        return MOX_ERR_NOMEM;
    }
    float* rowsA = reinterpret_cast<float*>(up);
    float* rowsB = rowsA + static_cast<intptr_t>(sh) * width;
    float* lineA = rowsB + static_cast<intptr_t>(sh) * width;
    float* lineB = lineA + width;
    TapF* xt = reinterpret_cast<TapF*>(lineB + width);
    TapF* yt = xt + width;
    upscaleTable(sw, width, xt);
    upscaleTable(sh, height, yt);
    // Widening all sh rows beforehand lets each output row be a blend of just two finished lines,
    // however many output rows share them.
    for (int32_t y = 0; y < sh; ++y) {
        const float* ma = meanA + static_cast<intptr_t>(y) * sw;
        const float* mb = meanB + static_cast<intptr_t>(y) * sw;
        float* ra = rowsA + static_cast<intptr_t>(y) * width;
        float* rb = rowsB + static_cast<intptr_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            const TapF& t = xt[x];
            ra[x] = t.w0 * ma[t.i0] + (1.f - t.w0) * ma[t.i1];
            rb[x] = t.w0 * mb[t.i0] + (1.f - t.w0) * mb[t.i1];
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        const TapF& t = yt[y];
        const float* a0 = rowsA + static_cast<intptr_t>(t.i0) * width;
        const float* a1 = rowsA + static_cast<intptr_t>(t.i1) * width;
        const float* b0 = rowsB + static_cast<intptr_t>(t.i0) * width;
        const float* b1 = rowsB + static_cast<intptr_t>(t.i1) * width;
        const uint8_t* g = guide + static_cast<intptr_t>(y) * guideStride;
        uint8_t* o = output + static_cast<intptr_t>(y) * outputStride;
        for (int32_t x = 0; x < width; ++x) {
            lineA[x] = t.w0 * a0[x] + (1.f - t.w0) * a1[x];
            lineB[x] = t.w0 * b0[x] + (1.f - t.w0) * b1[x];
            // The added 0.5 makes the later truncation round to nearest: 99.6 becomes 100.1 and
            // then 100. The clamp comes before the conversion so that the integer cast always sees
            // a value in 0..255.
            float q = (lineB[x] + 0.5f) + lineA[x] * static_cast<float>(g[x]);
            q = q < 0.f ? 0.f : (q > 255.f ? 255.f : q);
            o[x] = static_cast<uint8_t>(static_cast<int32_t>(q));
        }
    }
    moxFreeGuarded(up);
    moxFreeGuarded(block);
    return MOX_OK;
}
