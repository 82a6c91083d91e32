// Template outline reader and the turned box around a point set.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>

#include "facebeauty/vfacedetect.h"

namespace {

// An entry of "Pts" as two integers; false when it is not an array of at least two numbers.
bool readPair(const cJSON* e, int32_t* x, int32_t* y) {
    if (!cJSON_IsArray(e)) return false;
    const cJSON* ex = e->child;
    const cJSON* ey = ex != nullptr ? ex->next : nullptr;
    if (!cJSON_IsNumber(ex) || !cJSON_IsNumber(ey)) return false;
    *x = ex->valueint;
    *y = ey->valueint;
    return true;
}

// Entries of an array, counted up to limit (a text may hold far more than asked for).
int64_t entriesUpTo(const cJSON* arr, int64_t limit) {
    int64_t n = 0;
    for (const cJSON* e = arr->child; e != nullptr && n < limit; e = e->next) ++n;
    return n;
}

}  // namespace

int VLoadOutlinesFromJsonStr(void* mem, const char* text, FaceOutlines* outlines) {
    if (text == nullptr || outlines == nullptr) return V_ERR_NULL;
    cJSON* root = cJSON_Parse(text);
    if (root == nullptr) {
        VLOG_FAIL_NAME("VLoadOutlinesFromJsonStr", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    const cJSON* num = cJSON_GetObjectItem(root, "Num");
    if (!cJSON_IsNumber(num)) {
        VLOG_FAIL_NAME("VLoadOutlinesFromJsonStr", V_ERR_PARAM);
        cJSON_Delete(root);
        return V_ERR_PARAM;
    }
    const int32_t n = num->valueint;
    outlines->pointsPerFace = n;
    if (n < 1 || outlines->points != nullptr) {
        // A buffer already in the record belongs to the caller: it stays where it is.
        if (n < 1) outlines->points = nullptr;
        VLOG_ALLOC(n);
        cJSON_Delete(root);
        return V_ERR_NOMEM;
    }
    // The text must hold the points it counts before a buffer is made for them: a short text
    // cannot have gigabytes allocated.
    const cJSON* arr = cJSON_GetObjectItem(root, "Pts");
    if (!cJSON_IsArray(arr) || entriesUpTo(arr, n) < n) {
        VLOG_FAIL_NAME("VLoadOutlinesFromJsonStr", V_ERR_PARAM);
        cJSON_Delete(root);
        return V_ERR_PARAM;
    }
    const int64_t bytes = static_cast<int64_t>(n) * 8;
    int32_t* pts = static_cast<int32_t*>(VMemAlloc(mem, bytes));
    if (pts == nullptr) {
        VLOG_ALLOC(n);
        cJSON_Delete(root);
        return V_ERR_NOMEM;
    }
    memset(pts, 0, static_cast<size_t>(bytes));
    outlines->points = pts;
    // Every entry is checked before any is stored, so a bad text leaves the buffer zeroed.
    int res = V_OK;
    int32_t i = 0;
    for (const cJSON* e = arr->child; i < n && res == V_OK; e = e->next, ++i) {
        int32_t x, y;
        if (!readPair(e, &x, &y)) res = V_ERR_PARAM;
    }
    i = 0;
    for (const cJSON* e = arr->child; i < n && res == V_OK; e = e->next, ++i) readPair(e, &pts[2 * i], &pts[2 * i + 1]);
    if (res != V_OK) {
        VLOG_FAIL_NAME("VLoadOutlinesFromJsonStr", res);
        cJSON_Delete(root);
        return res;
    }
    outlines->faceCount = 1;
    cJSON_Delete(root);
    return V_OK;
}

int VGetRotRectByPts(void* mem, const int32_t* points, uint32_t count, const int32_t* segment, int32_t* corners,
                     float left, float right, float top, float bottom) {
    if (points == nullptr || segment == nullptr || corners == nullptr) return V_ERR_NULL;
    if (count < 1) return V_ERR_PARAM;
    const int32_t x0 = segment[0], y0 = segment[1], x1 = segment[2], y1 = segment[3];
    float theta;
    if (x0 != x1) {
        const float slope = static_cast<float>(y0 - y1) / static_cast<float>(x0 - x1);
        const double base = x0 > x1 ? -1.5707963 : 1.5707963;
        theta = static_cast<float>(base - static_cast<double>(atanf(slope)));
    } else {
        theta = y0 > y1 ? 3.1415925f : 0.0f;
    }
    float* uv = static_cast<float*>(VMemAlloc(mem, static_cast<int64_t>(count) * 8));
    if (uv == nullptr) {
        VLOG_ALLOC(count);
        return V_ERR_NOMEM;
    }
    const float c = cosf(theta), s = sinf(theta);
    for (uint32_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(points[2 * i]);
        const float y = static_cast<float>(points[2 * i + 1]);
        uv[2 * i] = fmaf(x, c, -(y * s));
        uv[2 * i + 1] = fmaf(y, c, x * s);
    }
    float umin = uv[0], umax = uv[0], vmin = uv[1], vmax = uv[1];
    for (uint32_t i = 1; i < count; ++i) {
        umin = fminf(umin, uv[2 * i]);
        umax = fmaxf(umax, uv[2 * i]);
        vmin = fminf(vmin, uv[2 * i + 1]);
        vmax = fmaxf(vmax, uv[2 * i + 1]);
    }
    const float du = umax - umin, dv = vmax - vmin;
    const float uLo = umin - du * left, uHi = umax + du * right;
    const float vLo = vmin - dv * top, vHi = vmax + dv * bottom;
    const float cu[4] = {uLo, uLo, uHi, uHi};
    const float cv[4] = {vLo, vHi, vHi, vLo};
    for (int k = 0; k < 4; ++k) {
        corners[2 * k] = static_cast<int32_t>(fmaf(cu[k], c, cv[k] * s));
        corners[2 * k + 1] = static_cast<int32_t>(fmaf(cv[k], c, -(cu[k] * s)));
    }
    VMemFree(mem, uv);
    return V_OK;
}
