// Mask records: creation, release, copy, views, mirrored margins, lines, flood fill and the
// separable filter.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/vmask.h"

namespace {

// A width of 5 becomes 8 and 8 stays 8. The 64-bit type keeps widths close to INT32_MAX from
// overflowing.
inline int64_t alignUp4(int64_t v) { return (v + 3) / 4 * 4; }

// Shared by the three create calls: bytes = count * elemSize + tail.
template <typename M>
int createMask(void* mem, M* mask, int32_t width, int32_t height, int64_t elemSize, int64_t tail) {
    if (mask == nullptr) return V_ERR_NULL;
    // The pitch counts elements, not bytes; elemSize enters only into the byte total. A 5x2 mask
    // of 16-bit samples has pitch 8, 16 elements and 32 bytes.
    const int64_t pitch = alignUp4(width);
    const int64_t count = pitch * height;
    const int64_t bytes = count * elemSize + tail;
    // A record that already holds data keeps it: the caller still owns that block.
    if (mask->data != nullptr) {
        VLOG_ALLOC(tail > 0 ? bytes : count);
        return V_ERR_NOMEM;
    }
    // The size is written before the allocation. A record whose allocation failed therefore
    // carries its size with a null data pointer, and data is the field that tells whether it can
    // be used.
    mask->width = width;
    mask->height = height;
    mask->pitch = pitch > INT32_MAX ? 0 : static_cast<int32_t>(pitch);
    void* p = nullptr;
    // With a tail the byte total decides, so an empty 8-bit mask still gets a block. Without one
    // the element count decides, and an empty 16-bit or float mask ends in V_ERR_NOMEM.
    if ((tail > 0 ? bytes : count) >= 1) p = VMemAlloc(mem, bytes);
    if (p == nullptr) {
        VLOG_ALLOC(tail > 0 ? bytes : count);
        return V_ERR_NOMEM;
    }
    mask->data = static_cast<decltype(mask->data)>(p);
    return V_OK;
}

// Zeroing the whole record clears data, which createMask requires to be null before it fills a
// record again. A view from VMaskGetROI must not be passed here, because its data points into a
// block that another record owns.
template <typename M>
int freeMask(void* mem, M* mask) {
    if (mask == nullptr) return V_ERR_NULL;
    VMemFree(mem, mask->data);
    memset(mask, 0, sizeof(*mask));
    return V_OK;
}

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }

}  // namespace

int VMaskCreate(void* mem, VMask* mask, int32_t width, int32_t height) {
    // 128 spare bytes follow the last row: a 5x2 mask takes 8 * 2 + 128 = 144 bytes.
    return createMask(mem, mask, width, height, 1, 128);
}
int VMaskCreateS16(void* mem, VMaskS16* mask, int32_t width, int32_t height) {
    return createMask(mem, mask, width, height, 2, 0);
}
int VMaskCreateF32(void* mem, VMaskF32* mask, int32_t width, int32_t height) {
    return createMask(mem, mask, width, height, 4, 0);
}
int VMaskFree(void* mem, VMask* mask) { return freeMask(mem, mask); }
int VMaskFreeS16(void* mem, VMaskS16* mask) { return freeMask(mem, mask); }
int VMaskFreeF32(void* mem, VMaskF32* mask) { return freeMask(mem, mask); }

int VMaskCopy(const VMask* src, VMask* dst) {
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    if (src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    // This comes before the null check, so copying between two records without data succeeds, as
    // does copying a mask onto itself.
    if (src->data == dst->data) return V_OK;
    if (src->data == nullptr || dst->data == nullptr) return V_ERR_NULL;
    if (src->width <= 0 || src->height <= 0) return V_OK;
    // The single block copy is allowed only when neither side has padding. Otherwise the bytes
    // between width and pitch must stay as they are: for a view they are pixels of the surrounding
    // mask, as in VMaskPadMirror.
    if (src->pitch == src->width && dst->pitch == dst->width) {
        memcpy(dst->data, src->data, static_cast<size_t>(src->width) * static_cast<size_t>(src->height));
        return V_OK;
    }
    for (int32_t y = 0; y < src->height; ++y) memcpy(rowOf(dst, y), rowOf(src, y), static_cast<size_t>(src->width));
    return V_OK;
}

int VMaskMaxAt(VMask* acc, const VMask* part, const int32_t* origin) {
    if (acc == nullptr || part == nullptr || origin == nullptr || acc->data == nullptr || part->data == nullptr) {
        return V_ERR_NULL;
    }
    // origin is the place of part's first pixel in acc and may be negative. With origin x = -3, a
    // part 10 wide and an acc 100 wide, columns 0 to 6 are touched, starting from part column 3.
    // Without an overlap the loops do not run and the result is V_OK.
    const int64_t x0 = std::max<int64_t>(origin[0], 0), y0 = std::max<int64_t>(origin[1], 0);
    const int64_t x1 = std::min<int64_t>(int64_t{origin[0]} + part->width, acc->width);
    const int64_t y1 = std::min<int64_t>(int64_t{origin[1]} + part->height, acc->height);
    for (int64_t y = y0; y < y1; ++y) {
        // The source pointer is shifted back by origin[0], so the same x indexes both rows.
        const uint8_t* s = part->data + (y - origin[1]) * part->pitch - origin[0];
        uint8_t* d = acc->data + y * acc->pitch;
        for (int64_t x = x0; x < x1; ++x) d[x] = std::max(d[x], s[x]);
    }
    return V_OK;
}

// Lowers each pixel to the limit at the same place: a limit of 0 clears it and 255 leaves it
// alone.
int VMaskMinWith(VMask* mask, const VMask* limit) {
    if (mask == nullptr || limit == nullptr || mask->data == nullptr || limit->data == nullptr) return V_ERR_NULL;
    if (mask->width != limit->width || mask->height != limit->height) return V_ERR_PARAM;
    for (int32_t y = 0; y < mask->height; ++y) {
        uint8_t* d = mask->data + static_cast<int64_t>(y) * mask->pitch;
        const uint8_t* l = limit->data + static_cast<int64_t>(y) * limit->pitch;
        for (int32_t x = 0; x < mask->width; ++x) d[x] = std::min(d[x], l[x]);
    }
    return V_OK;
}

// Finds the bin at which the running count reaches rest, from either end. With hist[0] = 5,
// hist[1] = 10 and rest = 8, bin 0 leaves 3 and bin 1 leaves -7, so the result is 1. A rest of 0
// or less returns the first bin visited, and -1 means the histogram holds fewer than rest entries.
int32_t VHistWalk(const uint32_t hist[256], int64_t rest, bool fromTop) {
    for (int32_t k = 0; k < 256; ++k) {
        const int32_t i = fromTop ? 255 - k : k;
        rest -= hist[i];
        if (rest < 1) return i;
    }
    return -1;
}

VMask VMaskGetROI(const VMask* mask, const VMaskRect* rect) {
    VMask v = {nullptr, 0, 0, 0};
    if (mask == nullptr || rect == nullptr || mask->data == nullptr) return v;
    // The view borrows the mask's pixels and keeps its pitch, so it is valid only as long as the
    // mask and must not be freed. x1 and y1 are exclusive. The rectangle is not clipped, so the
    // caller has to keep it inside the mask.
    v.data = mask->data + rect->x0 + static_cast<int64_t>(rect->y0) * mask->pitch;
    v.pitch = mask->pitch;
    v.width = rect->x1 - rect->x0;
    v.height = rect->y1 - rect->y0;
    return v;
}

int VMaskPadMirror(VMask* dst, const VMask* src, const int32_t* margins) {
    if (dst == nullptr || src == nullptr || margins == nullptr || dst->data == nullptr || src->data == nullptr) {
        return V_ERR_NULL;
    }
    const int32_t left = margins[0], top = margins[1], right = margins[2], bottom = margins[3];
    const int64_t sw = src->width, sh = src->height;
    // A margin may not be larger than the source side it mirrors, since the reflection reads that
    // many pixels inwards from the edge.
    if (left + right + sw > dst->width || top + bottom + sh > dst->height || left < 0 || top < 0 || right < 0 ||
        bottom < 0 || left > sw || right > sw || top > sh || bottom > sh) {
        return V_ERR_PARAM;
    }
    const VMaskRect inner = {left, top, left + src->width, top + src->height};
    VMask view = VMaskGetROI(dst, &inner);
    VMaskCopy(src, &view);
    const int32_t W = dst->width, H = dst->height;
    for (int32_t y = 0; y < src->height; ++y) {
        const uint8_t* s = rowOf(src, y);
        uint8_t* d = rowOf(dst, y + top);
        // The edge pixel itself is repeated: a row a b c with left = 2 starts b a a b c, and with
        // right = 2 it ends a b c c b. The right margin is placed from dst's right edge, so it
        // touches the copied pixels when the margins and the source width add up to dst->width.
        for (int32_t c = 0; c < left; ++c) d[c] = s[left - 1 - c];
        for (int32_t k = 0; k < right; ++k) d[W - right + k] = s[src->width - 1 - k];
    }
    // Whole rows are mirrored after the side margins are in place, which fills the corners as
    // well. With top = 2, row 0 takes row 3 and row 1 takes row 2.
    for (int32_t r = 0; r < top; ++r) memcpy(rowOf(dst, r), rowOf(dst, 2 * top - 1 - r), static_cast<size_t>(W));
    for (int32_t k = 0; k < bottom; ++k) {
        // With H = 10 and bottom = 2, row 8 takes row 7 and row 9 takes row 6.
        memcpy(rowOf(dst, H - bottom + k), rowOf(dst, H - bottom - 1 - k), static_cast<size_t>(W));
    }
    return V_OK;
}

int VMaskDrawLine(VMask* mask, const int32_t* p0, const int32_t* p1, uint8_t value, int32_t halfWidth) {
    if (mask == nullptr || p0 == nullptr || p1 == nullptr || mask->data == nullptr) return V_ERR_NULL;
    const int32_t x0 = p0[0], y0 = p0[1], x1 = p1[0], y1 = p1[1];
    const int32_t W = mask->width, H = mask->height;
    // Both endpoints must lie inside the mask. The thin line depends on this, because it does no
    // clipping of its own: its points stay between the two endpoints.
    if (x0 < 0 || x0 >= W || x1 < 0 || x1 >= W || y0 < 0 || y0 >= H || y1 < 0 || y1 >= H) return V_ERR_FORMAT;
    auto set = [&](int64_t x, int64_t y) { rowOf(mask, y)[x] = value; };
    const int64_t dx = std::llabs(static_cast<int64_t>(x1) - x0);
    const int64_t dy = std::llabs(static_cast<int64_t>(y1) - y0);
    if (halfWidth == 0) {
        if (x0 == x1 && y0 == y1) {
            set(x0, y0);
            return V_OK;
        }
        // The line steps along its longer axis so that no gaps appear. The endpoints differ here,
        // so dy is at least 1 in this branch and dx at least 1 in the other, and neither division
        // is by zero.
        if (dx <= dy) {
            // Stepped by rows from the endpoint with the smaller y.
            const bool firstLower = y0 > y1;
            const int64_t xb = firstLower ? x0 : x1, yb = firstLower ? y0 : y1;
            const int64_t xa = firstLower ? x1 : x0, ya = firstLower ? y1 : y0;
            set(xb, yb);
            // The step has 15 fraction bits and is truncated, so the walk can stop short of the
            // far endpoint. From (0, 0) to (1, 3) the step is 10922, and at y = 3 the sum 32766
            // still gives x = 0. That is why the endpoint (xb, yb) is set separately.
            const int64_t step = (xb - xa) * 32768 / (yb - ya);
            int64_t acc = xa * 32768;
            for (int64_t y = ya; y <= yb; ++y) {
                set(acc >> 15, y);
                acc += step;
            }
        } else {
            const bool firstRight = x0 > x1;
            const int64_t xb = firstRight ? x0 : x1, yb = firstRight ? y0 : y1;
            const int64_t xa = firstRight ? x1 : x0, ya = firstRight ? y1 : y0;
            set(xb, yb);
            const int64_t step = (yb - ya) * 32768 / (xb - xa);
            int64_t acc = ya * 32768;
            for (int64_t x = xa; x <= xb; ++x) {
                set(x, acc >> 15);
                acc += step;
            }
        }
        return V_OK;
    }
    // With a half width, equal endpoints leave the mask unchanged, whereas the thin line sets its
    // single pixel. A negative half width draws nothing either, as its spans below are empty.
    if (dx == 0 && dy == 0) return V_OK;
    const int64_t r = halfWidth;
    if (dx < dy) {
        for (int64_t y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
            // The centre is computed afresh for each row, so no error builds up. From (2, 0) to
            // (5, 9), row 4 gives (18 + 12) / 9 = 3, and a half width of 1 paints columns 2 to 4.
            // The thickness is measured along the row, not across the line.
            const int64_t c = (static_cast<int64_t>(x0) * (y1 - y0) + static_cast<int64_t>(x1 - x0) * (y - y0)) / (y1 - y0);
            // The endpoints are inside the mask but the band around them may not be, hence the
            // clipping on both sides.
            for (int64_t x = std::max<int64_t>(c - r, 0); x < std::min<int64_t>(c + r + 1, W); ++x) set(x, y);
        }
    } else {
        // Needed only for exact diagonals, where y changes by one per column and no division is
        // required. From (0, 5) to (5, 0) the directions differ, so column 2 gets the centre 5 - 2
        // = 3.
        const bool together = (x1 - x0 > 0) == (y1 - y0 > 0);
        for (int64_t x = std::min(x0, x1); x <= std::max(x0, x1); ++x) {
            int64_t c;
            if (dx > dy) {
                c = (static_cast<int64_t>(y0) * (x1 - x0) + static_cast<int64_t>(y1 - y0) * (x - x0)) / (x1 - x0);
            } else {
                c = together ? y0 + (x - x0) : y0 - (x - x0);
            }
            for (int64_t y = std::max<int64_t>(c - r, 0); y < std::min<int64_t>(c + r + 1, H); ++y) set(x, y);
        }
    }
    return V_OK;
}

// Fills the region of src pixels equal to match that is connected to the seed through the four
// direct neighbours, and returns the number of pixels newly written. out also serves as the record
// of visited pixels and is not cleared here, so pixels that already hold fill stop the spread. A
// return of 0 can mean an error as well as nothing to fill. out must be at least as large as src.
int64_t VMaskFloodFill(void* mem, const VMask* src, VMask* out, int32_t seedX, int32_t seedY, uint8_t match,
                       uint8_t fill) {
    if (src == nullptr || out == nullptr || src->data == nullptr || out->data == nullptr) return 0;
    const int64_t n = static_cast<int64_t>(src->width) * src->height;
    struct Pt {
        int32_t x, y;
    };
    Pt* stack = nullptr;
    // A pixel is filled at most once and then pushes at most four neighbours, which is where the
    // room for 4 * n points comes from. The explicit stack also keeps large regions from causing
    // deep recursion.
    if (n > 0) stack = static_cast<Pt*>(VMemAlloc(mem, 4 * n * static_cast<int64_t>(sizeof(Pt))));
    if (stack == nullptr) {
        VLOG_ALLOC(4 * n);
        return 0;
    }
    if (seedX < 0 || seedX >= src->width || seedY < 0 || seedY >= src->height) {
        BLOGE("flood fill seed (%d, %d) outside the %dx%d mask", seedX, seedY, src->width, src->height);
        VMemFree(mem, stack);
        return 0;
    }
    const int64_t cap = 4 * n;
    int64_t size = 0;
    int64_t count = 0;
    stack[size++] = {seedX, seedY};
    while (size > 0) {
        const Pt p = stack[--size];
        const uint8_t s = rowOf(src, p.y)[p.x];
        uint8_t* o = rowOf(out, p.y) + p.x;
        // A pixel can be on the stack several times, pushed by different neighbours. The later
        // copies find fill in out and are dropped, so the count stays right and the loop ends.
        if (s != match || *o == fill) continue;
        *o = fill;
        ++count;
        // The four pushes below are made without further checks, so there must be room for all of
        // them. On a one-pixel mask cap is 4 and the loop continues here, with no neighbours to
        // visit.
        if (size + 1 > cap - 4) continue;
        if (p.x >= 1) stack[size++] = {p.x - 1, p.y};
        if (p.x < src->width - 1) stack[size++] = {p.x + 1, p.y};
        if (p.y >= 1) stack[size++] = {p.x, p.y - 1};
        if (p.y < src->height - 1) stack[size++] = {p.x, p.y + 1};
    }
    VMemFree(mem, stack);
    return count;
}

namespace {

// Horizontal pass over one row. Border samples (only when h > 0) use the taps inside the row,
// renormalised; a sample whose in-row taps sum to 1e-6 or less keeps its own value.
void filterRow(const uint8_t* in, int32_t len, const float* taps, int32_t h, float* out) {
    const int32_t K = 2 * h + 1;
    for (int32_t x = 0; x < len; ++x) {
        // With h = 2 and len = 10, columns 2 to 7 have a full window. Column 0 uses samples 0 to 2
        // with taps 2 to 4.
        if (x >= h && x < len - h) {
            float acc = 0.0f;
            const uint8_t* p = in + x - h;
            for (int32_t t = 0; t < K; ++t) acc = fmaf(static_cast<float>(p[t]), taps[t], acc);
            out[x] = acc;
            continue;
        }
        const int32_t a = std::max(x - h, 0);
        const int32_t b = std::min(x + h + 1, len);
        float acc = 0.0f;
        float tapSum = 0.0f;
        for (int32_t i = a; i < b; ++i) {
            const float tap = taps[i - x + h];
            // Dividing by the sum of the taps used keeps flat areas flat at the border. With taps
            // 0.25, 0.5, 0.25 and samples of 100, column 0 collects 75 over 0.75, which is 100
            // again.
            acc = fmaf(static_cast<float>(in[i]), tap, acc);
            tapSum += tap;
        }
        out[x] = static_cast<double>(tapSum) > 1e-6 ? acc / tapSum : static_cast<float>(in[x]);
    }
}

}  // namespace

// Filters the rows into a float plane and then the columns of that plane into dst, so rounding to
// bytes happens just once. The first pass has read the whole of src before dst is written, so both
// may share their pixels.
int VMaskSepFilter(void* mem, const VMask* src, VMask* dst, const float* kernel, int32_t n) {
    if (src == nullptr || dst == nullptr || kernel == nullptr || src->data == nullptr || dst->data == nullptr) {
        return V_ERR_NULL;
    }
    if (src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    // The window has an odd length. A kernel of 4 taps gives h = 2 and K = 5, and the fifth tap is
    // filled with 0 below; a kernel of 5 is used as it is.
    const int32_t h = n / 2;
    const int32_t K = 2 * h + 1;
    float* taps = K >= 1 ? static_cast<float*>(VMemAlloc(mem, static_cast<int64_t>(K) * 4)) : nullptr;
    if (taps == nullptr) {
        VLOG_ALLOC(K);
        return V_ERR_NOMEM;
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += kernel[i];
    // The taps are scaled to add up to 1, so the caller may pass any scale, but the kernel's sum
    // must not be zero.
    for (int32_t i = 0; i < n; ++i) taps[i] = kernel[i] / sum;
    for (int32_t i = n; i < K; ++i) taps[i] = 0.0f;
    const int32_t W = src->width, H = src->height;
    const int64_t count = static_cast<int64_t>(W) * H;
    float* plane = count >= 1 ? static_cast<float*>(VMemAlloc(mem, count * 4)) : nullptr;
    if (plane == nullptr) {
        VLOG_ALLOC(count);
        VMemFree(mem, taps);
        return V_ERR_NOMEM;
    }
    for (int32_t y = 0; y < H; ++y) filterRow(rowOf(src, y), W, taps, h, plane + static_cast<int64_t>(y) * W);
    // Adding 0.5 and truncating rounds halves up: 99.5 becomes 100. There is no clamp, so the
    // value has to lie within the byte range, as averages with non-negative taps do.
    auto storeB = [](uint8_t* o, float v) {
        *o = static_cast<uint8_t>(static_cast<int32_t>(std::trunc(static_cast<double>(v) + 0.5)));
    };
    for (int32_t x = 0; x < W; ++x) {
        // Column x of the float plane into column x of the destination (different strides).
        float* col = plane + x;
        uint8_t* dcol = dst->data + x;
        for (int32_t y = 0; y < H; ++y) {
            // The same border rule as in filterRow, applied to rows.
            const bool full = y >= h && y < H - h;
            float v;
            if (full) {
                float acc = 0.0f;
                for (int32_t t = 0; t < K; ++t) acc = fmaf(col[static_cast<int64_t>(y - h + t) * W], taps[t], acc);
                v = acc;
            } else {
                const int32_t a = std::max(y - h, 0);
                const int32_t b = std::min(y + h + 1, H);
                float acc = 0.0f, tapSum = 0.0f;
                for (int32_t i = a; i < b; ++i) {
                    const float tap = taps[i - y + h];
                    acc = fmaf(col[static_cast<int64_t>(i) * W], tap, acc);
                    tapSum += tap;
                }
                // The value kept here is the result of the horizontal pass, not the original
                // pixel.
                v = static_cast<double>(tapSum) > 1e-6 ? acc / tapSum : col[static_cast<int64_t>(y) * W];
            }
            storeB(dcol + static_cast<int64_t>(y) * dst->pitch, v);
        }
    }
    VMemFree(mem, plane);
    VMemFree(mem, taps);
    return V_OK;
}
