// Image records of the image library: status codes, logging, format layouts, image checks,
// creation, wrapping, release and the plane-by-plane copy.
#pragma once

#include <cstdint>

#include "vimage.h"

// Status codes. Operations that run in parts OR the codes of their parts; callers test for non-zero.
enum MoxStatus : int {
    MOX_OK = 0,
    MOX_ERR_PARAM = 3,        // null record or plane, failed image check, mismatched images, bad rows
    MOX_ERR_UNSUPPORTED = 4,  // format, mode or size the operation does not handle
    MOX_ERR_NOMEM = 5,        // allocation failed
};

// Largest width, height and row end an image of the library may have.
constexpr int32_t kMoxMaxImageSide = 32760;

// Log priorities of the printf-style log call.
enum MoxLogPriority : int {
    MOX_LOG_DEBUG = 3,
    MOX_LOG_ERROR = 6,
};

// Logs through the log library with the tag "LOG_DBG", then printf's the same text to stdout.
void moxLogPrint(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Each file that logs defines MOX_LOG_SRC, the source path named in its log lines, before the
// include; there is no default, so a file that forgets it does not build.

// A failing step: "<path> <line> ret=<code>".
#define MOX_LOG_RET(ret) moxLogPrint(MOX_LOG_ERROR, "%s %d ret=%d\n", MOX_LOG_SRC, __LINE__, (int)(ret))
// A missing pointer or allocation: "<path> <line> ptr=<pointer>".
#define MOX_LOG_PTR(ptr) \
    moxLogPrint(MOX_LOG_ERROR, "%s %d ptr=%p\n", MOX_LOG_SRC, __LINE__, (const void*)(ptr))
// Runs a check; a failing code is logged at the call site and returned.
#define MOX_RETURN_IF_FAIL(expr)              \
    do {                                      \
        const int moxRet_ = (expr);           \
        if (moxRet_ != MOX_OK) {              \
            MOX_LOG_RET(moxRet_);             \
            return moxRet_;                   \
        }                                     \
    } while (0)

// 0 when the record is usable for its format, else 3. Never logs.
int moxImageCheck(const VImage* img);

// Padded size and byte size of an image. Callers set *bytesPerPixel to 1 and *planeFactor to 1.0
// first; a format without a layout keeps them. Returns 0 for odd 4:2:0 sizes and for sizes above
// 2^31-1.
int32_t moxImageGetLayout(int32_t width, int32_t height, uint32_t format, int32_t padW, int32_t padH,
                          int32_t* paddedWidth, int32_t* paddedHeight, int32_t* bytesPerPixel,
                          float* planeFactor);

// 0 when 0 <= rowStart < rowEnd <= height and rowEnd <= 32760, else 3.
int moxCheckRowRange(int32_t height, int32_t rowStart, int32_t rowEnd);

// Lays out an image over buffer (or a guarded block when buffer is null). baseImage, when given,
// receives the unpadded record whose data[0] is the block start.
VImage moxImageWrap(int32_t width, int32_t height, uint32_t format, int32_t padW, int32_t padH,
                    VImage* baseImage, void* buffer, int32_t bufferSize);

// An image in one block from moxMallocEx; with padding, release baseImage, not the result.
VImage moxImageCreateV2(void* memCtx, int32_t width, int32_t height, uint32_t format, int32_t padW,
                        int32_t padH, VImage* baseImage);
VImage moxImageCreateV2NoPad(void* memCtx, int32_t width, int32_t height, uint32_t format);
// Frees data[0] with moxFreeEx; 3 for a null record or plane.
int moxImageReleaseV2(void* memCtx, VImage* img);

// An unpadded image in one guarded block; an all-zero record when it cannot be made.
VImage moxCreateImage(int32_t width, int32_t height, uint32_t format);
// Frees data[0] with moxFreeGuarded; 3 for a null record or plane.
int moxReleaseImage(VImage* img);

// Planes, channels and bytes per channel of the formats the copy handles; 4 for the others.
int moxImageGetFormatInfo(const VImage* img, int32_t* planes, int32_t* channels, int32_t* bytesPerChannel);

// Copies rows [rowStart, rowEnd) of every plane (rows rounded up to even for 4:2:0 formats).
int moxCopyRows(VImage* dst, const VImage* src, int32_t rowStart, int32_t rowEnd);
// Copies every row.
int moxCopy(VImage* dst, const VImage* src);
