// Row kernels of the CPU image operations: each vector kernel beside the scalar reference whose
// arithmetic defines its result. The public operations pick one by the CPU feature word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgops {

// Face gain of n pixels (n a multiple of 16 for the vector kernel): channel c becomes
// fma(factor[c], mask, c), truncated and saturated.
void faceGainRow_C(uint8_t* px, const uint8_t* mask, int32_t n, const float factor[3]);
void faceGainRow_NEON(uint8_t* px, const uint8_t* mask, int32_t n, const float factor[3]);
// Integer form of the pixels [from, to): c + gain * mask / 255, clamped.
void faceGainTail(uint8_t* px, const uint8_t* mask, int32_t from, int32_t to, const int32_t gain[3]);

// Horizontal [1 4 6 4 1] / 16 of a row of w >= 4 pixels, neighbours mirrored at the ends.
void sharpenHRow_C(const uint8_t* src, uint8_t* dst, int32_t w);
void sharpenHRow_NEON(const uint8_t* src, uint8_t* dst, int32_t w);
// Vertical [1 4 6 4 1] / 16 of the five rows r, then clamp((3 p - v) >> 1).
void sharpenVRow_C(const uint8_t* const r[5], const uint8_t* p, uint8_t* s, int32_t w);
void sharpenVRow_NEON(const uint8_t* const r[5], const uint8_t* p, uint8_t* s, int32_t w);
// d = fma(-k, b, (1 + k) a), truncated and saturated, over n bytes.
void unsharpRun_C(const uint8_t* a, const uint8_t* b, uint8_t* d, size_t n, float k);
void unsharpRun_NEON(const uint8_t* a, const uint8_t* b, uint8_t* d, size_t n, float k);
// Two-mask mix of n RGB pixels into dst (which may be src): per channel, with integer division,
// t = (src (255 - m1) + second m1) / 255 and dst = min(((255 - m2) src + m2 t) / 255, 255).
void gainmapBlendRow_C(const uint8_t* src, const uint8_t* second, const uint8_t* m1, const uint8_t* m2,
                       uint8_t* dst, int32_t n);
void gainmapBlendRow_NEON(const uint8_t* src, const uint8_t* second, const uint8_t* m1, const uint8_t* m2,
                          uint8_t* dst, int32_t n);
// Running minimum and maximum of n bytes.
void minMaxRow_C(const uint8_t* s, int32_t n, uint8_t* lo, uint8_t* hi);
void minMaxRow_NEON(const uint8_t* s, int32_t n, uint8_t* lo, uint8_t* hi);

// Sums of the Laplacian and its square: rows of at least 18 pixels put blocks of 16 interior
// pixels into four wrapping 32-bit lanes (pixel i of a block into lane i % 4), the rest of the
// row into the floats.
struct LaplacianSums {
    uint32_t laneL[4];
    uint32_t laneL2[4];
    float sumL;
    float sumL2;
};
void laplacianRow_C(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t w, LaplacianSums* sums);
void laplacianRow_NEON(const uint8_t* up, const uint8_t* mid, const uint8_t* down, int32_t w, LaplacianSums* sums);

}  // namespace imgops
