// Helpers shared by the HSV and Lab colour-block steps.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_soften/moxcss_param.h"

namespace cblk {

inline float* rowF(const VMaskF32* m, int64_t y) { return m->data + y * m->pitch; }
inline bool sameF(const VMaskF32* a, const VMaskF32* b) { return a->width == b->width && a->height == b->height; }
inline bool planeOk(const VMaskF32* m) { return m != nullptr && m->data != nullptr; }
inline uint8_t toByte(float v) {
    const float c = v + 0.5f;
    return c <= 0.0f ? 0 : c >= 255.0f ? 255 : static_cast<uint8_t>(c);
}

// The arguments both colour-block steps require: -1 missing, 2 a level outside 0..N. The masks are
// checked once a step has work to do.
int checkBlock(const VMask* y, const VMask* u, const VMask* v, const int32_t* valid, const int32_t* uvIn,
               const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
               const VMask* y2, const VMask* u2, const VMask* v2);
// Three float planes of the view's size, freed with the record.
struct Planes {
    void* mem;
    VMaskF32 p[3];
    explicit Planes(void* h);
    ~Planes();
    int create(int32_t w, int32_t h);
    Planes(const Planes&) = delete;
    Planes& operator=(const Planes&) = delete;
};
// YUV (format 19) to R, G, B of one pixel, floats.
inline void yuvToRgb(float Y, float U, float V, float* r, float* g, float* b) {
    const float u = U - 128.0f, v = V - 128.0f;
    *r = Y + 1.402f * v;
    *g = Y - 0.34413f * u - 0.71414f * v;
    *b = Y + 1.772f * u;
}
// The view's pixel from B, G, R.
inline void storeRgb(const VImage* view, int32_t x, int32_t y, float b, float g, float r) {
    float Y, U, V;
    VRgb2YuvPix(&Y, &U, &V, b, g, r);
    view->data[0][static_cast<int64_t>(y) * view->stride[0] + x] = toByte(Y);
    view->data[1][static_cast<int64_t>(y) * view->stride[1] + x] = toByte(U);
    view->data[2][static_cast<int64_t>(y) * view->stride[2] + x] = toByte(V);
}

}  // namespace cblk
