/* Image descriptor shared by every public interface of the library. */
#ifndef ZAMU_VIMAGE_H
#define ZAMU_VIMAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Image format codes. */
enum VIFormat {
    kVIFormatB8G8R8 = 1,
    kVIFormatR8G8B8 = 2,
    kVIFormatB8G8R8A8 = 4,
    kVIFormatA8R8G8B8 = 6,
    kVIFormatR8G8B8A8 = 7,
    kVIFormatI420 = 8,
    kVIFormatGray = 9,
    kVIFormatNV12 = 17,
    kVIFormatNV21 = 18,
    kVIFormatYUV = 19,
    kVIFormatYV12 = 20,
    kVIFormatGrayS32 = 21,
    kVIFormatGrayS16 = 22,
    kVIFormatGrayU32 = 23, /* 4-byte grey; printed as "GrayS16" */
    kVIFormatGrayU16 = 24,
    kVIFormatGrayFLOAT = 25,
    kVIFormatUV8 = 41,  /* interleaved 8-bit chroma pairs, width in pairs */
    kVIFormatUV16 = 43, /* interleaved 16-bit chroma pairs */
    kVIFormatB8G8R8_P = 4096,
    kVIFormatR8G8B8_P = 4097,
    kVIFormatR16G16B16_P = 4098,
    kVIFormatR12G12B12P_P = 4099,
    kVIFormatR16G16B16 = 4100,
    kVIFormatRF32GF32BF32 = 4102,
    kVIFormatYUV_422_SP = 4352,
    kVIFormatYVU_422_SP = 4353,
    kVIFormatYUYV_422 = 4354,
    kVIFormatYVYU_422 = 4355,
    kVIFormatP010 = 8193,
    kVIFormatP016 = 8194,
    kVIFormatUBWC = 8195,
    kVIFormatRawUnpacked14C4 = 16387
};

/* 64 bytes: format, size, four planes and their row strides in bytes. Never owns its memory. */
typedef struct VImage {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t reserved;
    uint8_t* data[4];
    int32_t stride[4];
} VImage;

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(VImage) == 64, "VImage layout");
static_assert(offsetof(VImage, data) == 16, "VImage layout");
static_assert(offsetof(VImage, stride) == 48, "VImage layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VImage) == 64, "VImage layout");
#endif

#endif
