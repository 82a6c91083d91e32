/*
 * Works out byte sizes, strides and plane addresses for images from their numeric format code, and
 * allocates, wraps, checks and releases them. A constant table drives nearly everything: a format
 * code is looked up once per call, and the row found picks the branch for checking, wrapping or
 * creating. Images come from two routes, which differ in allocator and in the codes they accept,
 * so each must be paired with its own release function. An image's planes lie in one block, with
 * data[0] at its start unless padding has moved it inwards. Failure to produce an image shows as a
 * null data[0], so callers test that rather than the other fields.
 */
#include "mox/mox_image.h"

#include <cstring>

#include "mox/mox_mem.h"

namespace {

// Selects which strides and plane pointers moxImageCheck tests. A covers one plane, C two planes
// with equal minimum strides, D three planes of at least width bytes per row, E three planes where
// the last two need half the row bytes. kCheckNone tests no stride or pointer.
enum CheckGroup : uint8_t { kCheckNone, kCheckA, kCheckC, kCheckD, kCheckE };

enum WrapKind : uint8_t {
    kWrapNone,
    kWrapOne,        // one plane, stride N x pw
    kWrapTwo,        // luma plane and half-height chroma plane, both N x pw
    kWrapThreeFull,  // three full planes, each N x pw
    kWrapThree420,   // luma plane and two half-height planes of half the stride
};

// Used only by moxCreateImage, separately from WrapKind, because the two routes accept different
// codes: 16387 can be created but not wrapped, while 36 can be wrapped but not created.
enum CreateKind : uint8_t {
    kCreateNone,
    kCreateOne,        // one plane, stride N x w
    kCreateNV,         // codes 17, 18: w, w; 3wh/2
    kCreateNV16,       // codes 10, 11: 2w, 2w; 3wh
    kCreateThreeFull,  // codes 19, 34, 35: w, w, w; 3wh
    kCreateI420,       // codes 8, 20: w, w/2, w/2; 3wh/2
    kCreateTwoFull,    // codes 50, 51: w, w; 2wh
};

struct FormatLayout {
    uint32_t code;
    // When false, computeLayout keeps the caller's bytes per pixel and plane factor instead of the
    // values in this row.
    bool hasLayout;  // N and F given
    int32_t bytesPerPixel;
    // Total size of all planes relative to the first one: 1.5 for a full plane plus half as much
    // again, 3 for three full planes.
    float planeFactor;
    CheckGroup check;
    WrapKind wrap;
    CreateKind create;
    int8_t infoPlanes;  // 0: not supported by moxImageGetFormatInfo
    int8_t infoChannels;
    int8_t infoBytes;
};

// Codes must be unique, since findLayout stops at the first match. The columns of a row have to
// agree: the wrap kind places planes inside a block whose size comes from bytesPerPixel and
// planeFactor.
constexpr FormatLayout kLayouts[] = {
    {1, true, 3, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 3, 1},
    {2, true, 3, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 3, 1},
    {4, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 0, 0, 0},
    {6, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 0, 0, 0},
    {7, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 0, 0, 0},
    {8, true, 1, 1.5f, kCheckE, kWrapThree420, kCreateI420, 0, 0, 0},
    {9, true, 1, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 1},
    {10, true, 2, 1.5f, kCheckC, kWrapTwo, kCreateNV16, 0, 0, 0},
    {11, true, 2, 1.5f, kCheckC, kWrapTwo, kCreateNV16, 0, 0, 0},
    {17, true, 1, 1.5f, kCheckC, kWrapTwo, kCreateNV, 0, 0, 0},
    {18, true, 1, 1.5f, kCheckC, kWrapTwo, kCreateNV, 1, 1, 1},
    {19, true, 1, 3.0f, kCheckD, kWrapThreeFull, kCreateThreeFull, 3, 1, 1},
    {20, true, 1, 1.5f, kCheckE, kWrapThree420, kCreateI420, 0, 0, 0},
    {21, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 4},
    {22, true, 2, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 2},
    {23, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 4},
    {24, true, 2, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 2},
    {25, true, 4, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 4},
    {26, true, 8, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 1, 8},
    {33, true, 3, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 3, 1},
    {34, true, 1, 3.0f, kCheckD, kWrapThreeFull, kCreateThreeFull, 0, 0, 0},
    {35, true, 1, 3.0f, kCheckD, kWrapThreeFull, kCreateThreeFull, 3, 1, 1},
    {36, true, 8, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {37, true, 4, 3.0f, kCheckNone, kWrapNone, kCreateNone, 0, 0, 0},
    {38, true, 12, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {39, true, 16, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {40, true, 4, 1.5f, kCheckC, kWrapTwo, kCreateNone, 0, 0, 0},
    {41, true, 2, 1.0f, kCheckA, kWrapOne, kCreateNone, 1, 2, 1},
    {42, true, 8, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {43, true, 4, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {44, true, 2, 1.0f, kCheckA, kWrapOne, kCreateOne, 0, 0, 0},
    {45, true, 12, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {46, true, 2, 3.0f, kCheckNone, kWrapThreeFull, kCreateNone, 0, 0, 0},
    {47, true, 8, 1.0f, kCheckA, kWrapOne, kCreateNone, 0, 0, 0},
    {50, false, 1, 1.0f, kCheckNone, kWrapNone, kCreateTwoFull, 0, 0, 0},
    {51, false, 1, 1.0f, kCheckNone, kWrapNone, kCreateTwoFull, 0, 0, 0},
    {52, true, 8, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 4, 2},
    {53, true, 8, 1.0f, kCheckA, kWrapOne, kCreateOne, 1, 4, 2},
    {54, true, 6, 1.0f, kCheckNone, kWrapOne, kCreateNone, 0, 0, 0},
    {55, true, 6, 1.0f, kCheckNone, kWrapOne, kCreateNone, 0, 0, 0},
    {8193, true, 2, 1.5f, kCheckC, kWrapTwo, kCreateNone, 0, 0, 0},
    {8194, true, 2, 1.5f, kCheckC, kWrapTwo, kCreateNone, 0, 0, 0},
    {12289, true, 2, 1.0f, kCheckNone, kWrapOne, kCreateNone, 0, 0, 0},
    {16387, true, 8, 1.0f, kCheckA, kWrapNone, kCreateOne, 0, 0, 0},
};

// Linear search returning a pointer into the constant table, so the result stays valid and must
// not be freed. An unknown code gives null, which callers turn into the matching "None" kind or an
// error.
const FormatLayout* findLayout(uint32_t format) {
    for (const FormatLayout& layout : kLayouts) {
        if (layout.code == format) {
            return &layout;
        }
    }
    return nullptr;
}

// These are exactly the codes with plane factor 1.5 in kLayouts. A new row with that factor has to
// be added here too, or odd sides would be accepted and the half-size planes would not divide
// evenly.
bool isFourTwoZero(uint32_t format) {
    switch (format) {
    case 8: case 10: case 11: case 17: case 18: case 20: case 40: case 8193: case 8194:
        return true;
    default:
        return false;
    }
}

struct Layout {
    int64_t paddedWidth;
    int64_t paddedHeight;
    int32_t bytesPerPixel;
    float planeFactor;
    int64_t size;
};

// The layout in 64 bits; N and F keep the given values for a format without a layout.
Layout computeLayout(int32_t width, int32_t height, uint32_t format, int32_t padW, int32_t padH,
                     int32_t bytesPerPixel, float planeFactor) {
    Layout out{};
    out.paddedWidth = width;
    // Only a padded width is rounded up to a multiple of 8; without horizontal padding rows stay
    // tightly packed. For width 100 and padW 4, 108 + 7 = 115 is masked down to 112.
    if (padW != 0) {
        out.paddedWidth = (static_cast<int64_t>(width) + 2 * static_cast<int64_t>(padW) + 7) & ~int64_t{7};
    }
    out.paddedHeight = static_cast<int64_t>(height) + 2 * static_cast<int64_t>(padH);
    out.bytesPerPixel = bytesPerPixel;
    out.planeFactor = planeFactor;
    if (const FormatLayout* layout = findLayout(format)) {
        if (layout->hasLayout) {
            out.bytesPerPixel = layout->bytesPerPixel;
            out.planeFactor = layout->planeFactor;
        }
    }
    // Size 0 is the signal for an odd side, tested on the unpadded width and height. The other
    // fields are already filled in, so moxImageCheck can still use bytesPerPixel from this result.
    if (isFourTwoZero(format) && ((width & 1) != 0 || (height & 1) != 0)) {
        out.size = 0;
        return out;
    }
    // Exact for every plane factor of the table (1, 1.5, 3), where single precision is not.
    const double pixels = static_cast<double>(out.paddedWidth * out.paddedHeight * out.bytesPerPixel);
    // Adding 0.5 before the cast rounds to the nearest integer. With 64 x 48, one byte per pixel
    // and factor 1.5, 3072 becomes 4608.
    out.size = static_cast<int64_t>(pixels * static_cast<double>(out.planeFactor) + 0.5);
    return out;
}

// A value that does not fit becomes 0 rather than being cut to its low 32 bits, so an oversized
// dimension cannot pass as a plausible small one.
int32_t fitI32(int64_t v) { return (v > INT32_MAX || v < INT32_MIN) ? 0 : static_cast<int32_t>(v); }

// Keeps the requested format and sides but leaves strides and planes zero, so a caller can still
// see what was asked for when no memory is attached.
VImage emptyRecord(uint32_t format, int32_t width, int32_t height) {
    VImage img;
    std::memset(&img, 0, sizeof(img));
    img.format = format;
    img.width = static_cast<uint32_t>(width);
    img.height = static_cast<uint32_t>(height);
    return img;
}

VImage zeroRecord() {
    VImage img;
    std::memset(&img, 0, sizeof(img));
    return img;
}

}  // namespace

int moxImageCheck(const VImage* img) {
    if (img == nullptr) {
        return MOX_ERR_PARAM;
    }
    // The sides are unsigned in the record. Read as signed, values from 2^31 upwards turn negative
    // and fail the lower bound below.
    const int32_t width = static_cast<int32_t>(img->width);
    const int32_t height = static_cast<int32_t>(img->height);
    if (width < 1 || width > kMoxMaxImageSide || height < 1 || height > kMoxMaxImageSide) {
        return MOX_ERR_PARAM;
    }
    // Called without padding, with 1 and 1.0 as fallbacks for codes that have no layout. The size
    // matters here only as zero or non-zero, which tells odd sides from even ones.
    const Layout layout = computeLayout(width, height, img->format, 0, 0, 1, 1.0f);
    const int64_t rowBytes = static_cast<int64_t>(width) * layout.bytesPerPixel;
    const FormatLayout* format = findLayout(img->format);
    const CheckGroup group = format != nullptr ? format->check : kCheckNone;
    bool ok = true;
    switch (group) {
    case kCheckA:
        ok = img->stride[0] >= rowBytes && img->data[0] != nullptr;
        break;
    // The size test refuses odd sides, because the second plane has half the rows of the first.
    case kCheckC:
        ok = img->stride[0] >= rowBytes && img->stride[1] >= rowBytes && img->data[0] != nullptr &&
             layout.size != 0 && img->data[1] != nullptr;
        break;
    case kCheckD:
        ok = img->stride[0] >= width && img->stride[1] >= width && img->stride[2] >= width &&
             img->data[0] != nullptr && img->data[1] != nullptr && img->data[2] != nullptr;
        break;
    case kCheckE:
        ok = img->stride[0] >= rowBytes && img->stride[1] >= rowBytes / 2 && img->stride[2] >= rowBytes / 2 &&
             img->data[0] != nullptr && img->data[1] != nullptr && layout.size != 0 && img->data[2] != nullptr;
        break;
    // Unknown codes also land here, so for them MOX_OK means only that the sides are within range.
    // Code that reads the planes must test the pointers itself.
    case kCheckNone:
        break;
    }
    return ok ? MOX_OK : MOX_ERR_PARAM;
}

int32_t moxImageGetLayout(int32_t width, int32_t height, uint32_t format, int32_t padW, int32_t padH,
                          int32_t* paddedWidth, int32_t* paddedHeight, int32_t* bytesPerPixel,
                          float* planeFactor) {
    // Both pointers are input as well as output: their values are used for a format without a
    // layout, so callers must initialise them before the call.
    const Layout layout = computeLayout(width, height, format, padW, padH, bytesPerPixel ? *bytesPerPixel : 1,
                                        planeFactor ? *planeFactor : 1.0f);
    if (paddedWidth != nullptr) {
        *paddedWidth = fitI32(layout.paddedWidth);
    }
    if (paddedHeight != nullptr) {
        *paddedHeight = fitI32(layout.paddedHeight);
    }
    if (bytesPerPixel != nullptr) {
        *bytesPerPixel = layout.bytesPerPixel;
    }
    if (planeFactor != nullptr) {
        *planeFactor = layout.planeFactor;
    }
    // Sizes a 32-bit allocation cannot hold are refused.
    if (layout.size > INT32_MAX || layout.size < 0) {
        return 0;
    }
    return static_cast<int32_t>(layout.size);
}

// The range is half-open and must not be empty: with height 100, rows 0 to 100 pass, while 50 to
// 50 is refused.
int moxCheckRowRange(int32_t height, int32_t rowStart, int32_t rowEnd) {
    if (rowStart < 0 || rowStart >= rowEnd || rowEnd > height || rowEnd > kMoxMaxImageSide) {
        return MOX_ERR_PARAM;
    }
    return MOX_OK;
}

// Lays planes over the given buffer, or over a newly allocated block when buffer is null. The
// returned image points at the first real pixel inside the padding, while baseImage keeps the
// start of the block. With non-zero padding, baseImage is therefore the record to keep for
// releasing the memory.
VImage moxImageWrap(int32_t width, int32_t height, uint32_t format, int32_t padW, int32_t padH,
                    VImage* baseImage, void* buffer, int32_t bufferSize) {
    VImage result = emptyRecord(format, width, height);
    int32_t pw = 0;
    int32_t ph = 0;
    int32_t n = 1;
    float factor = 1.0f;
    const int32_t size = moxImageGetLayout(width, height, format, padW, padH, &pw, &ph, &n, &factor);
    // A size below 1 stands for an odd side in a half-height format, an empty image or one too
    // large for 32 bits. bufferSize matters only when a buffer is supplied.
    if (size < 1 || (buffer != nullptr && size > bufferSize)) {
        if (baseImage != nullptr) {
            *baseImage = result;
        }
        return result;
    }
    const FormatLayout* layout = findLayout(format);
    const WrapKind kind = layout != nullptr ? layout->wrap : kWrapNone;
    // A code may have a size but no known plane arrangement. This is decided before allocating, so
    // nothing has to be freed, and baseImage is not written on this path.
    if (kind == kWrapNone) {
        return zeroRecord();
    }
    auto* block = static_cast<uint8_t*>(buffer);
    if (block == nullptr) {
        block = static_cast<uint8_t*>(moxMallocGuarded(size));
    }
    if (block == nullptr) {
        if (baseImage != nullptr) {
            *baseImage = result;
            baseImage->width = static_cast<uint32_t>(width + 2 * padW * n);
            baseImage->height = static_cast<uint32_t>(height + 2 * padH);
        }
        return zeroRecord();
    }

    const int32_t rowStride = n * pw;
    result.data[0] = block;
    result.stride[0] = rowStride;
    switch (kind) {
    case kWrapOne:
        break;
    case kWrapTwo:
        result.stride[1] = rowStride;
        result.data[1] = block + static_cast<int64_t>(ph) * rowStride;
        break;
    case kWrapThreeFull:
        for (int i = 1; i < 3; ++i) {
            result.stride[i] = rowStride;
            result.data[i] = block + static_cast<int64_t>(i) * ph * rowStride;
        }
        break;
    case kWrapThree420:
        result.stride[1] = pw / 2;
        result.stride[2] = pw / 2;
        result.data[1] = block + static_cast<int64_t>(ph) * rowStride;
        // Each smaller plane has half the stride and half the rows. For an unpadded 64 x 48 image,
        // data[1] starts at 3072 and data[2] at 3072 + 48 * 32 / 2 = 3840, and the last plane ends
        // at 4608, the full size.
        result.data[2] = result.data[1] + (static_cast<int64_t>(ph) * result.stride[1]) / 2;
        break;
    case kWrapNone:
        break;
    }
    // The copy has to be taken before the offsets below are added, as it must hold the unshifted
    // plane starts.
    if (baseImage != nullptr) {
        *baseImage = result;
        baseImage->width = static_cast<uint32_t>(width + 2 * padW * n);
        baseImage->height = static_cast<uint32_t>(height + 2 * padH);
    }

    // Skips padH whole rows and then padW pixels. With width 100, padW 4, padH 2 and one byte per
    // pixel, the stride is 112 and the offset is 4 + 224 = 228.
    const int64_t lumaOffset = static_cast<int64_t>(padW) * n + static_cast<int64_t>(padH) * result.stride[0];
    result.data[0] += lumaOffset;
    switch (kind) {
    case kWrapThreeFull:
        result.data[1] += lumaOffset;
        result.data[2] += lumaOffset;
        break;
    case kWrapTwo:
        // The second plane has half the rows but the same bytes per row, so only the vertical
        // padding is halved. The figures used for the first plane give 4 + 112 = 116 here.
        result.data[1] += static_cast<int64_t>(padW) * n + static_cast<int64_t>(padH / 2) * result.stride[1];
        break;
    case kWrapThree420: {
        const int64_t chromaOffset =
            static_cast<int64_t>(n) * (padW / 2) + static_cast<int64_t>(padH / 2) * result.stride[1];
        result.data[1] += chromaOffset;
        result.data[2] += chromaOffset;
        break;
    }
    default:
        break;
    }
    return result;
}

VImage moxImageCreateV2(void* memCtx, int32_t width, int32_t height, uint32_t format, int32_t padW,
                        int32_t padH, VImage* baseImage) {
    VImage result = emptyRecord(format, width, height);
    if (width < 1 || height < 1) {
        if (baseImage != nullptr) {
            *baseImage = result;
        }
        return result;
    }
    int32_t pw = 0;
    int32_t ph = 0;
    int32_t n = 1;
    float factor = 1.0f;
    const int32_t size = moxImageGetLayout(width, height, format, padW, padH, &pw, &ph, &n, &factor);
    void* block = moxMallocEx(memCtx, size, 0, 0, "zamuCV_3_1_30_moxImageCreateV2", 453);
    if (block == nullptr) {
        return result;
    }
    // The wrap repeats the same layout calculation, so size matches exactly, and because block is
    // not null it does not allocate a second one.
    result = moxImageWrap(width, height, format, padW, padH, baseImage, block, size);
    // A null first plane means the wrap refused the format or size, so no returned record owns the
    // block and it must go back to memCtx here.
    if (result.data[0] == nullptr) {
        moxFreeEx(memCtx, block);
    }
    return result;
}

VImage moxImageCreateV2NoPad(void* memCtx, int32_t width, int32_t height, uint32_t format) {
    return moxImageCreateV2(memCtx, width, height, format, 0, 0, nullptr);
}

// Expects the memCtx used at creation and an image whose data[0] is the start of the block. One
// free covers the planes that share it, and clearing data[0] makes a second release return an
// error instead of freeing twice.
int moxImageReleaseV2(void* memCtx, VImage* img) {
    if (img == nullptr || img->data[0] == nullptr) {
        return MOX_ERR_PARAM;
    }
    moxFreeEx(memCtx, img->data[0]);
    img->data[0] = nullptr;
    return MOX_OK;
}

// Allocates without padding through the guarded allocator, so the result belongs with
// moxReleaseImage. Refused odd sides return a record that keeps format and sides; other failures
// return an all-zero record.
VImage moxCreateImage(int32_t width, int32_t height, uint32_t format) {
    VImage img = emptyRecord(format, width, height);
    const bool oddWidth = (width & 1) != 0;
    const bool oddHeight = (height & 1) != 0;
    switch (format) {
    case 8: case 10: case 11: case 17: case 18: case 20:
        if (oddWidth || oddHeight) {
            return img;
        }
        break;
    // These codes need only an even width; their second plane has as many rows as the first, so an
    // odd height is accepted.
    case 50: case 51:
        if (oddWidth) {
            return img;
        }
        break;
    default:
        break;
    }
    const FormatLayout* layout = findLayout(format);
    const CreateKind kind = layout != nullptr ? layout->create : kCreateNone;
    // Sizes are taken in 64 bits; a negative side or a block above 2^31-1 is not made.
    if (kind == kCreateNone || width < 1 || height < 1) {
        return zeroRecord();
    }
    const int64_t w = width;
    const int64_t area = w * height;
    int64_t blockSize = 0;
    switch (kind) {
    case kCreateOne:
        blockSize = area * layout->bytesPerPixel;
        break;
    case kCreateNV:
    case kCreateI420:
        // Exact, because both sides were found to be even above and the area is therefore a
        // multiple of 4. The area / 4 used to place the third plane relies on the same fact.
        blockSize = area * 3 / 2;
        break;
    case kCreateNV16:
    case kCreateThreeFull:
        blockSize = area * 3;
        break;
    case kCreateTwoFull:
        blockSize = area * 2;
        break;
    case kCreateNone:
        break;
    }
    if (blockSize > INT32_MAX) {
        return zeroRecord();
    }
    auto* block = static_cast<uint8_t*>(moxMallocGuarded(static_cast<int32_t>(blockSize)));
    if (block == nullptr) {
        return zeroRecord();
    }
    img.data[0] = block;
    switch (kind) {
    case kCreateOne:
        img.stride[0] = static_cast<int32_t>(w * layout->bytesPerPixel);
        break;
    case kCreateNV:
    case kCreateTwoFull:
        img.stride[0] = width;
        img.stride[1] = width;
        img.data[1] = block + area;
        break;
    case kCreateNV16:
        img.stride[0] = 2 * width;
        img.stride[1] = 2 * width;
        img.data[1] = block + 2 * area;
        break;
    case kCreateThreeFull:
        for (int i = 0; i < 3; ++i) {
            img.stride[i] = width;
            img.data[i] = block + i * area;
        }
        break;
    case kCreateI420:
        img.stride[0] = width;
        img.stride[1] = width / 2;
        img.stride[2] = width / 2;
        img.data[1] = block + area;
        img.data[2] = block + area + area / 4;
        break;
    case kCreateNone:
        break;
    }
    return img;
}

// Counterpart of moxCreateImage, and of moxImageWrap when that allocated the block itself. As in
// moxImageReleaseV2, data[0] must be the block start.
int moxReleaseImage(VImage* img) {
    if (img == nullptr || img->data[0] == nullptr) {
        return MOX_ERR_PARAM;
    }
    moxFreeGuarded(img->data[0]);
    img->data[0] = nullptr;
    return MOX_OK;
}

// The three output pointers must not be null, since they are set to 1 before anything is checked.
// An unsupported format or null image therefore returns an error with 1, 1, 1 in place.
int moxImageGetFormatInfo(const VImage* img, int32_t* planes, int32_t* channels, int32_t* bytesPerChannel) {
    *planes = 1;
    *channels = 1;
    *bytesPerChannel = 1;
    const FormatLayout* layout = img != nullptr ? findLayout(img->format) : nullptr;
    if (layout == nullptr || layout->infoPlanes == 0) {
        return MOX_ERR_UNSUPPORTED;
    }
    *planes = layout->infoPlanes;
    *channels = layout->infoChannels;
    *bytesPerChannel = layout->infoBytes;
    return MOX_OK;
}
