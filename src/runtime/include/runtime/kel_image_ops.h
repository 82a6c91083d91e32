// Image descriptors: format table, creation and release of images in one block, the owning
// temporary image, log-line text helpers and the debug drawing helpers of the overlay.
#pragma once

#include <cstdint>
#include <string>

#include "vimage.h"

namespace kel {
class MemAlloctor;
}

// Bytes per pixel of a packed format; 0 for planar, semi-planar and unknown codes.
uint32_t bytesPerPixel(uint32_t format);
// Printed name of a format code, "UNKNOWN" for codes outside the table.
std::string formatName(uint32_t format);

// Result of createImg: the descriptor, the rows of every plane and the size of the one block.
struct ImageLayout {
    VImage image;
    uint32_t scanline[4];  // rows of each plane, 0 for planes not in use
    uint32_t dataSize;     // bytes of the block that starts at image.data[0]
};

// Lays out and allocates an image whose planes lie in one block (from the allocator when given,
// else the C heap). Every stride is a multiple of 8. Returns 0; 4 for a format that cannot be
// created, a zero size, or a size the records cannot hold (block above 2^31 - 1 bytes); 5 when
// the block cannot be allocated. The record is all zero on failure.
int createImg(kel::MemAlloctor* allocator, uint32_t width, uint32_t height, uint32_t format, ImageLayout* out);
// createImg into a local layout; the descriptor part is copied out (all zero on failure).
int createImage(kel::MemAlloctor* allocator, uint32_t width, uint32_t height, uint32_t format, VImage* out);
// Frees the block at data[0] (when set) and zeroes the descriptor. Always 0.
int deleteImg(kel::MemAlloctor* allocator, VImage* img);

// Owning temporary image. data[0] is null when the creation failed; that is what callers test.
// Members are read-only after construction.
class ImageBuffer {
public:
    ImageBuffer(kel::MemAlloctor* allocator, uint32_t width, uint32_t height, uint32_t format);
    ~ImageBuffer();
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    VImage image() const;

    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 0;
    uint32_t stride[4] = {};
    uint32_t scanline[4] = {};  // rows of each plane in use
    uint8_t* data[4] = {};
    uint32_t planeSize[4] = {};  // stride x rows of each plane in use
    kel::MemAlloctor* allocator = nullptr;
    bool owned = false;
};

// "wid %4d hei %4d str %4d data %p %p fmt %s", cut at 127 characters.
std::string imageToString(const VImage& img);
// Rectangle left, top, right, bottom: "ltrd %4d %4d %4d %4d w %4d h %4d", cut at 127 characters.
std::string rectToString(const int rect[4]);
// Equal width and height; format and strides are not compared.
bool isSameSize(const VImage& a, const VImage& b);

// Outline of rect (right and bottom exclusive) in plane 0 of a Gray, NV12 or NV21 image with the
// low byte of rgbVal, clipped to the image. 0, or 3 for a missing plane or another format.
int drawRect(const VImage& img, const int rect[4], uint32_t rgbVal);
// Filled squares [x - radius, x + radius) x [y - radius, y + radius) around each (x, y) pair, in
// 0xRRGGBB on Gray, B8G8R8, R8G8B8, NV21 or NV12 (converted to YUV), clipped to the image.
// 0, or 3 for a missing plane or another format.
int drawPoints(const VImage& img, const int* points, int pointNum, uint32_t rgbVal, int radius);
// Text with the built-in 8x16 font on the luma of an NV12 or NV21 frame, each font bit a block of
// 2 scale x 2 scale pixels, ink chosen against the cell's mean; with rotate the text runs on the
// frame turned by 90 degrees. Only whole glyph cells inside the plane are drawn. The fifth
// argument is ignored. 0, 3 for an invalid frame or empty text, 5 when the work plane is not made.
int drawText(const VImage& img, const std::string& text, const int pos[2], int scale, int, bool rotate);
// 8-bit plane 0 of src (W x H) turned into plane 0 of dst (H x W): angle 90 or 270, others do nothing.
void rotatePlane(const VImage& src, const VImage& dst, int angle);
