// Whole-image operations: the pooled bilinear resize, the NV12/NV21 copy and the conversions
// between R8G8B8 and NV12/NV21; the temporaries shared by the other operations.
#include "imgops/bilta_img_ops.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops_seams.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"
#include "runtime/kel_image_ops.h"
#include "runtime/thread_pool.h"

namespace {

// Countdown set by imgOpsFailAllocAfter: 0 is off, a positive n makes the n-th call of
// allocationAllowed from now answer false.
std::atomic<long> gFailAllocAfter{0};

// The code of the failing tile with the lowest first row: the same answer whatever the order
// in which the pool ran the tiles.
class FirstFailure {
public:
    // A code of 0 is dropped before the lock, so successful tiles cost nothing. If the tiles from
    // rows 16 and 8 fail with codes 5 and 3, code() gives 3 whichever of them came first.
    void record(size_t start, int code) {
        if (code == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (!failed || start < firstStart) {
            failed = true;
            firstStart = start;
            firstCode = code;
        }
    }
    // Reads without the lock, so it may be called only once the tiles have finished; the callers
    // here do so after parallelFor has returned.
    int code() const { return failed ? firstCode : 0; }

private:
    std::mutex mutex;
    bool failed = false;
    size_t firstStart = 0;
    int firstCode = 0;
};

constexpr size_t kResizeTile = 8;
constexpr size_t kColorTile = 16;

}  // namespace

void imgOpsFailAllocAfter(long n) { gFailAllocAfter.store(n < 0 ? 0 : n); }

namespace imgops {

bool allocationAllowed() {
    // The caller that moves the count from 1 to 0 gets the refusal. With n = 3 the next calls
    // answer true, true, false, and then true again because the count stays at 0.
    long n = gFailAllocAfter.load();
    while (n > 0) {
        // A failed exchange reloads n, so the loop retries with the fresh count and ends with true
        // if another thread has used up the countdown meanwhile.
        if (gFailAllocAfter.compare_exchange_weak(n, n - 1)) return n != 1;
    }
    return true;
}

TempImage::TempImage(uint32_t width, uint32_t height, uint32_t format) {
    // A refused allocation leaves img unset, just as a buffer without plane 0 does, so callers
    // test ok() once for both cases.
    if (!allocationAllowed()) return;
    buffer = std::make_unique<ImageBuffer>(nullptr, width, height, format);
    if (buffer->data[0]) img = buffer->image();
}

}  // namespace imgops

int resizeBilinear(const VImage& src, const VImage& dst) {
    FirstFailure status;
    // A copy of the descriptor, since the row function takes a non-const image; the pixels written
    // are still those of dst.
    VImage out = dst;
    // Tiles split the destination rows, and a tile is given the half-open range [start, start +
    // count). A failing tile does not stop the others.
    ubo::parallelFor(dst.height, kResizeTile, [&](size_t, size_t start, size_t count) {
        const int ret = zamuResizeBilinearRows(&src, &out, static_cast<int32_t>(start),
                                               static_cast<int32_t>(start + count), nullptr);
        status.record(start, ret);
    });
    return status.code();
}

void copyYuvPlanes(const VImage& src, const VImage& dst) {
    // Equal pitches copy one block; it ends with the last row's pixels, not its padding.
    auto copyPlane = [&](int p, size_t rows) {
        // Without this, rows - 1 would wrap around in size_t and the block copy would get a huge
        // length.
        if (rows == 0) return;
        // The same byte count serves both planes: at an even width a chroma row holds width / 2
        // pairs of two bytes.
        const size_t w = src.width;
        if (src.stride[p] == dst.stride[p]) {
            // With a pitch of 64, width 60 and 4 rows this copies 64 * 3 + 60 = 252 bytes, the
            // padding between rows included.
            std::memcpy(dst.data[p], src.data[p], static_cast<size_t>(src.stride[p]) * (rows - 1) + w);
            return;
        }
        for (size_t y = 0; y < rows; ++y) {
            std::memcpy(dst.data[p] + y * dst.stride[p], src.data[p] + y * src.stride[p], w);
        }
    };
    copyPlane(0, src.height);
    // An odd height has a last chroma row of its own.
    copyPlane(1, (src.height + 1) / 2);
}

int yuvCopy(const VImage& src, const VImage& dst) {
    if (src.format != dst.format || src.width != dst.width || src.height != dst.height || !src.data[0] ||
        !src.data[1] || !dst.data[0] || !dst.data[1]) {
        BLOGE("invalid image!");
        BLOGE("srcImg %s", imageToString(src).c_str());
        BLOGE("dstImg %s", imageToString(dst).c_str());
        return 8;
    }
    // Reached only by matching images, so a mismatch gives 8 and a matching pair of another format
    // gives 4.
    if (src.format != kVIFormatNV12 && src.format != kVIFormatNV21) {
        BLOGE("unsupported image format! srcImg.format 0x%x", src.format);
        return 4;
    }
    // Copying an image onto itself is a success without work; memcpy on overlapping ranges would
    // be undefined.
    if (src.data[0] == dst.data[0] && src.data[1] == dst.data[1]) return 0;
    copyYuvPlanes(src, dst);
    return 0;
}

namespace {

inline uint8_t toByteF(float v) {
    // Written as a negated test so that NaN also gives 0. Both limits come before the cast because
    // converting an out-of-range float to a byte is undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

// Runs on the calling thread, one 2 x 2 block at a time: four luma bytes and one chroma pair. Both
// sizes must be even, which rgb2yuv checks beforehand.
void rgbToNV12(const VImage& rgb, const VImage& yuv) {
    for (uint32_t y = 0; y < rgb.height; y += 2) {
        const uint8_t* s0 = imgops::row(rgb, y);
        const uint8_t* s1 = imgops::row(rgb, y + 1);
        uint8_t* y0 = imgops::row(yuv, y);
        uint8_t* y1 = imgops::row(yuv, y + 1);
        uint8_t* uv = imgops::row(yuv, y / 2, 1);
        for (uint32_t x = 0; x < rgb.width; x += 2) {
            const uint8_t* px[4] = {s0 + 3 * x, s0 + 3 * (x + 1), s1 + 3 * x, s1 + 3 * (x + 1)};
            uint8_t* lum[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
            int sum[3] = {0, 0, 0};
            // The 0.5 in the luma sum turns the truncation of toByteF into rounding: pure red
            // gives 76.245 + 0.5 = 76.745, stored as 76.
            for (int i = 0; i < 4; ++i) {
                const int r = px[i][0], g = px[i][1], b = px[i][2];
                *lum[i] = toByteF(0.299f * r + 0.587f * g + 0.114f * b + 0.5f);
                sum[0] += r;
                sum[1] += g;
                sum[2] += b;
            }
            // Chroma comes from the block's mean colour, with the fraction dropped: a sum of 1022
            // gives 255.
            const int r = sum[0] >> 2, g = sum[1] >> 2, b = sum[2] >> 2;
            // 128.5 is the chroma centre 128 plus the rounding half. The weights of a row add up
            // to 0, so grey gives 128; pure blue reaches 127.5 + 128.5 = 256 and is clamped to
            // 255.
            uv[x] = toByteF(-0.1687f * r - 0.3313f * g + 0.5f * b + 128.5f);
            uv[x + 1] = toByteF(0.5f * r - 0.4187f * g - 0.0813f * b + 128.5f);
        }
    }
}

}  // namespace

int rgb2yuv(const VImage& rgb, const VImage& yuv) {
    const bool nv = yuv.format == kVIFormatNV12 || yuv.format == kVIFormatNV21;
    // The NV12 loop works on 2 x 2 blocks: an odd size would reach past the image.
    const bool oddNV12 = yuv.format == kVIFormatNV12 && ((yuv.width | yuv.height) & 1u);
    if (rgb.format != kVIFormatR8G8B8 || !nv || rgb.width != yuv.width || rgb.height != yuv.height || oddNV12) {
        BLOGE("invalid image!");
        BLOGE("yuvImg %s", imageToString(yuv).c_str());
        BLOGE("rgbImg %s", imageToString(rgb).c_str());
        return 3;
    }
    if (yuv.format == kVIFormatNV12) {
        rgbToNV12(rgb, yuv);
        return 0;
    }
    std::atomic<int> status{0};
    VImage out = yuv;
    ubo::parallelFor(yuv.height, kColorTile, [&](size_t, size_t start, size_t count) {
        // The OR does not depend on the order of the tiles and is 0 only when each tile returned
        // 0. Different failure codes merge bitwise, so test the result against 0.
        status.fetch_or(zamuRGBToNV21Rows(&rgb, &out, static_cast<int32_t>(start), static_cast<int32_t>(start + count)));
    });
    return status.load();
}

// Unlike rgb2yuv, both chroma orders go through the pool here, and the code returned is that of
// the failing tile nearest the top.
int yuv2rgb(const VImage& yuv, const VImage& rgb) {
    const bool nv = yuv.format == kVIFormatNV12 || yuv.format == kVIFormatNV21;
    if (rgb.format != kVIFormatR8G8B8 || !nv || rgb.width != yuv.width || rgb.height != yuv.height) {
        BLOGE("invalid image!");
        BLOGE("yuvImg %s", imageToString(yuv).c_str());
        BLOGE("rgbImg %s", imageToString(rgb).c_str());
        return 3;
    }
    const bool nv12 = yuv.format == kVIFormatNV12;
    FirstFailure status;
    VImage out = rgb;
    ubo::parallelFor(yuv.height, kColorTile, [&](size_t, size_t start, size_t count) {
        const int32_t s = static_cast<int32_t>(start), e = static_cast<int32_t>(start + count);
        status.record(start, nv12 ? zamuNV12ToRGBRows(&yuv, &out, s, e) : zamuNV21ToRGBRows(&yuv, &out, s, e));
    });
    return status.code();
}
