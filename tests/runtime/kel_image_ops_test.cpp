/*
 * Exercises image layout and allocation, the text helpers, plane rotation and the drawing of
 * rectangles, points and text. A drawing test builds an image with makeImage, makes its call, then
 * compares changedPixels with a set worked out separately by outline or boxes, or with the glyph
 * drawAlone yields. Guard bytes around each plane reveal writes beyond it. Expected return codes
 * are 0 for success, 3 for a refused argument, 4 for a refused format or size and 5 for a failed
 * allocation. The failure armed through failAfter is shared state, so tests that arm it reset it
 * to 0.
 */
#include "runtime/kel_image_ops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel_utils.h"
#include "test_support.h"

namespace {

// Looks at raw bytes, so padding inside a struct counts as well. Several callers fill the struct
// with 0x5a first; a call that leaves a field unwritten then fails the check.
bool allZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

// Text and tag have to match on the same line. A line with the right text under another tag does
// not count, even if the tag appears elsewhere in the capture.
bool loggedWithTag(const zbtest::LogCapture& cap, const std::string& part, const std::string& tag) {
    for (const auto& line : cap.lines()) {
        if (line.text.find(part) != std::string::npos && line.tag == tag) return true;
    }
    return false;
}

// A plane inside a larger block: margins before and after and padding at the end of every row hold
// kGuard, so any write outside the plane shows.
constexpr uint8_t kGuard = 0xa5;
// Bytes kept before the first row and after the last. A stray write further out than this lands
// outside mem, where guardsIntact cannot see it.
constexpr int kMargin = 64;

struct GuardedPlane {
    // These stay declared before mem, because members are initialised in declaration order and the
    // size of mem is computed from stride and rows.
    int rowBytes, rows, stride;
    std::vector<uint8_t> mem;
    // The block starts out as guard bytes throughout, then the rows are filled, which leaves the
    // row padding as guard. With rowBytes 20, pad 5 and 12 rows the stride is 25 and the block
    // takes 2 * 64 + 25 * 12 = 428 bytes.
    GuardedPlane(int rowBytes_, int rows_, int pad, uint8_t fill)
        : rowBytes(rowBytes_), rows(rows_), stride(rowBytes_ + pad),
          mem(static_cast<size_t>(2 * kMargin + stride * rows), kGuard) {
        for (int y = 0; y < rows; ++y) std::memset(data() + y * stride, fill, static_cast<size_t>(rowBytes));
    }
    uint8_t* data() { return mem.data() + kMargin; }
    uint8_t at(int x, int y) const { return mem[static_cast<size_t>(kMargin + y * stride + x)]; }
    // Detects a stray write by its value, so tests have to paint with something other than kGuard
    // for it to show.
    bool guardsIntact() const {
        for (size_t i = 0; i < mem.size(); ++i) {
            // Signed, so that the front margin gives negative offsets instead of wrapping to huge
            // ones.
            const long off = static_cast<long>(i) - kMargin;
            // The sign test comes first, so the remainder is taken of non-negative offsets. With
            // stride 25 and rowBytes 20, offset 22 is padding and offset 25 is the first pixel of
            // row 1.
            const bool inside = off >= 0 && off < static_cast<long>(stride) * rows && off % stride < rowBytes;
            if (!inside && mem[i] != kGuard) return false;
        }
        return true;
    }
};

// img holds plain pointers into the memory of planes, so it is usable only while planes lives. The
// unique_ptr elements keep each block where it is when the struct is moved, for instance on return
// from makeImage.
struct TestImage {
    VImage img{};
    std::vector<std::unique_ptr<GuardedPlane>> planes;
    GuardedPlane& luma() { return *planes[0]; }
};

// Gray, B8G8R8, R8G8B8, NV12 or NV21 with padded rows; chroma filled with chromaFill.
TestImage makeImage(uint32_t format, int w, int h, uint8_t fill, uint8_t chromaFill = 128, int pad = 5) {
    TestImage t;
    // Gives the row length in bytes; the formats other than the two packed ones use one byte per
    // luma or gray pixel.
    const int bpp = (format == kVIFormatB8G8R8 || format == kVIFormatR8G8B8) ? 3 : 1;
    t.planes.push_back(std::make_unique<GuardedPlane>(w * bpp, h, pad, fill));
    if (format == kVIFormatNV12 || format == kVIFormatNV21) {
        // Rows are rounded up, so 11 luma rows get 6 chroma rows. The row length stays w even when
        // w is odd, which leaves half a chroma pair at the end; writing a full pair there hits the
        // padding. The extra 2 bytes of padding make the chroma stride differ from the luma
        // stride, so code that mixes them up misplaces its writes.
        t.planes.push_back(std::make_unique<GuardedPlane>(w, (h + 1) / 2, pad + 2, chromaFill));
    }
    t.img.format = format;
    t.img.width = static_cast<uint32_t>(w);
    t.img.height = static_cast<uint32_t>(h);
    for (size_t i = 0; i < t.planes.size(); ++i) {
        t.img.data[i] = t.planes[i]->data();
        t.img.stride[i] = t.planes[i]->stride;
    }
    return t;
}

// Pixels of plane 0 that differ from a uniform value, as a set of (x, y).
std::set<std::pair<int, int>> changedPixels(const GuardedPlane& p, uint8_t background) {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < p.rows; ++y) {
        // x counts bytes, not pixels, so a three-byte format yields up to three entries per pixel
        // and the caller has to divide by 3. A pixel painted with the background value goes
        // unnoticed, hence the fill values that differ from the ink.
        for (int x = 0; x < p.rowBytes; ++x) {
            if (p.at(x, y) != background) out.insert({x, y});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Layout and allocation

struct LayoutCase {
    uint32_t format;
    uint32_t w, h;
    int planes;
    // Entries beyond the plane count are left zero by the initialiser. The tests cover a fourth
    // slot too, which has no entry here and has to be checked without reading these arrays.
    int32_t stride[3];
    uint32_t rows[3];
    // Sum of stride times rows over the planes. For NV12 at 7x5 the strides are 8 and the rows 5
    // and 3, so the block is 8 * 5 + 8 * 3 = 64 bytes.
    uint32_t dataSize;
};

// Puts each case through createImg, createImage and ImageBuffer and demands the same layout from
// the three. Strides in the table are multiples of 8: three R8G8B8 pixels take 9 bytes and get a
// stride of 16, while eight take 24 and need no padding.
TEST(ImageLayout, PlanesStridesRowsAndBlockPerFormat) {
    const LayoutCase cases[] = {
        {kVIFormatNV12, 7, 5, 2, {8, 8}, {5, 3}, 64},
        {kVIFormatNV21, 8, 4, 2, {8, 8}, {4, 2}, 48},
        {kVIFormatR8G8B8, 3, 2, 1, {16}, {2}, 32},
        {kVIFormatR8G8B8, 8, 1, 1, {24}, {1}, 24},
        {kVIFormatB8G8R8, 5, 1, 1, {16}, {1}, 16},
        {kVIFormatB8G8R8A8, 3, 3, 1, {16}, {3}, 48},
        {kVIFormatA8R8G8B8, 2, 1, 1, {8}, {1}, 8},
        {kVIFormatR8G8B8A8, 4, 2, 1, {16}, {2}, 32},
        {kVIFormatGray, 1, 1, 1, {8}, {1}, 8},
        {kVIFormatI420, 10, 6, 3, {16, 16, 16}, {6, 2, 2}, 160},
        {kVIFormatYV12, 10, 5, 3, {16, 16, 16}, {5, 2, 2}, 144},
        {kVIFormatYUV, 4, 3, 3, {8, 8, 8}, {3, 3, 3}, 72},
        {kVIFormatGrayS32, 2, 1, 1, {8}, {1}, 8},
        {kVIFormatGrayS16, 5, 2, 1, {16}, {2}, 32},
        {kVIFormatGrayU32, 3, 2, 1, {16}, {2}, 32},
        {kVIFormatGrayU16, 4, 1, 1, {8}, {1}, 8},
        {kVIFormatGrayFLOAT, 2, 2, 1, {8}, {2}, 16},
        {kVIFormatB8G8R8_P, 9, 2, 3, {16, 16, 16}, {2, 2, 2}, 96},
        {kVIFormatR8G8B8_P, 8, 1, 3, {8, 8, 8}, {1, 1, 1}, 24},
        {kVIFormatR16G16B16_P, 3, 1, 3, {8, 8, 8}, {1, 1, 1}, 24},
        {kVIFormatR12G12B12P_P, 5, 2, 3, {8, 8, 8}, {2, 2, 2}, 48},
        {kVIFormatR16G16B16, 3, 1, 1, {24}, {1}, 24},
        {kVIFormatRF32GF32BF32, 1, 2, 1, {16}, {2}, 32},
        {kVIFormatYUV_422_SP, 6, 2, 2, {8, 8}, {2, 2}, 32},
        {kVIFormatYVU_422_SP, 9, 3, 2, {16, 16}, {3, 3}, 96},
        {kVIFormatYUYV_422, 3, 1, 1, {8}, {1}, 8},
        {kVIFormatYVYU_422, 4, 2, 1, {8}, {2}, 16},
        {kVIFormatP010, 5, 3, 2, {16, 16}, {3, 2}, 80},
        {kVIFormatP016, 4, 1, 2, {8, 8}, {1, 1}, 16},
    };
    kel::MemAlloctor alloc(nullptr, "test", "test");
    bool useAlloc = false;
    for (const LayoutCase& c : cases) {
        // Flipped before use, so the first case runs with the allocator, the second with the C
        // heap, and so on in turn. Inserting a row therefore swaps the path taken by the rows
        // after it.
        useAlloc = !useAlloc;
        kel::MemAlloctor* a = useAlloc ? &alloc : nullptr;
        const std::string what = formatName(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        ImageLayout lay;
        // Garbage up front proves that createImg writes the unused planes and the reserved field
        // itself rather than relying on a cleared struct.
        std::memset(&lay, 0x5a, sizeof(lay));
        ASSERT_EQ(createImg(a, c.w, c.h, c.format, &lay), 0) << what;
        EXPECT_EQ(lay.image.format, c.format) << what;
        EXPECT_EQ(lay.image.width, c.w) << what;
        EXPECT_EQ(lay.image.height, c.h) << what;
        EXPECT_EQ(lay.image.reserved, 0u) << what;
        EXPECT_EQ(lay.dataSize, c.dataSize) << what;
        // Running byte offset of the next plane. Planes have to follow each other without gaps,
        // and after the loop the offset has to equal the size of the whole block.
        size_t offset = 0;
        for (int i = 0; i < 4; ++i) {
            // c.stride and c.rows have three entries while the descriptor has four slots, so they
            // are read only under this condition.
            if (i < c.planes) {
                EXPECT_EQ(lay.image.stride[i], c.stride[i]) << what << " plane " << i;
                EXPECT_EQ(lay.scanline[i], c.rows[i]) << what << " plane " << i;
                EXPECT_EQ(lay.image.data[i], lay.image.data[0] + offset) << what << " plane " << i;
                offset += static_cast<size_t>(c.stride[i]) * c.rows[i];
            } else {
                EXPECT_EQ(lay.image.stride[i], 0) << what << " plane " << i;
                EXPECT_EQ(lay.scanline[i], 0u) << what << " plane " << i;
                EXPECT_EQ(lay.image.data[i], nullptr) << what << " plane " << i;
            }
        }
        EXPECT_EQ(offset, c.dataSize) << what;
        // The whole block is writable (AddressSanitizer checks the bound).
        std::memset(lay.image.data[0], 1, lay.dataSize);
        // The allocator passed here is the one the image was created with, null included, because
        // it decides where the block goes back to.
        EXPECT_EQ(deleteImg(a, &lay.image), 0);

        VImage desc;
        ASSERT_EQ(createImage(a, c.w, c.h, c.format, &desc), 0) << what;
        EXPECT_EQ(desc.stride[0], c.stride[0]) << what;
        // The last used plane; for a single-plane format this is plane 0 again.
        EXPECT_EQ(desc.stride[c.planes - 1], c.stride[c.planes - 1]) << what;
        deleteImg(a, &desc);

        ImageBuffer buf(a, c.w, c.h, c.format);
        ASSERT_NE(buf.data[0], nullptr) << what;
        EXPECT_EQ(buf.format, c.format);
        EXPECT_EQ(buf.width, c.w);
        EXPECT_EQ(buf.height, c.h);
        EXPECT_EQ(buf.bytesPerPixel, bytesPerPixel(c.format));
        EXPECT_EQ(buf.allocator, a);
        EXPECT_TRUE(buf.owned);
        // The descriptor returned by image() has to point at the buffer's own planes, which the
        // loop checks by comparing addresses, not contents.
        const VImage view = buf.image();
        offset = 0;
        for (int i = 0; i < 4; ++i) {
            const bool used = i < c.planes;
            // ImageBuffer keeps unsigned strides while VImage keeps signed ones, hence the cast on
            // the table value here and none for the view below.
            EXPECT_EQ(buf.stride[i], used ? static_cast<uint32_t>(c.stride[i]) : 0u) << what << " plane " << i;
            EXPECT_EQ(buf.scanline[i], used ? c.rows[i] : 0u) << what << " plane " << i;
            EXPECT_EQ(buf.planeSize[i], used ? static_cast<uint32_t>(c.stride[i]) * c.rows[i] : 0u) << what;
            EXPECT_EQ(buf.data[i], used ? buf.data[0] + offset : nullptr) << what << " plane " << i;
            EXPECT_EQ(view.data[i], buf.data[i]) << what;
            EXPECT_EQ(view.stride[i], used ? c.stride[i] : 0) << what;
            if (used) offset += static_cast<size_t>(c.stride[i]) * c.rows[i];
        }
        EXPECT_EQ(view.format, c.format);
        EXPECT_EQ(view.width, c.w);
        EXPECT_EQ(view.height, c.h);
    }
}

// One request that has to be turned down before memory is asked for. A null log means that only
// the general refusal line is checked, not its numbers.
struct RefusedCase {
    uint32_t w, h, format;
    const char* log;  // expected part of the refusal line, or null
};

// The large sizes sit close to the limits. Gray at 46341x46341 has a stride of 46344 and needs
// 2147627304 bytes, which is above INT_MAX although 32 unsigned bits could hold it. NV12 at
// 65536x32767 needs 2147418112 bytes for plane 0, just below INT_MAX, and the chroma takes the sum
// past it. The RF32GF32BF32 row is 4294967295 * 12 bytes, rounded up to 51539607544, so the logged
// stride has to be computed in 64 bits.
TEST(ImageLayout, RefusesZeroSizesUncreatableCodesAndBlocksTheRecordsCannotHold) {
    const RefusedCase cases[] = {
        {0, 4, kVIFormatGray, "unsupported format! format 0x9 width 0 height 4 planeNum 1 stride 0 scanline 4"},
        {4, 0, kVIFormatGray, "unsupported format! format 0x9 width 4 height 0 planeNum 1 stride 8 scanline 0"},
        {0, 0, kVIFormatNV12, "unsupported format! format 0x11 width 0 height 0 planeNum 2 stride 0 scanline 0"},
        {8, 8, kVIFormatUBWC, "unsupported format! format 0x2003 width 8 height 8 planeNum 0 stride 0 scanline 0"},
        {8, 8, kVIFormatRawUnpacked14C4, nullptr},
        {8, 8, 4101, "unsupported format! format 0x1005 width 8 height 8 planeNum 0 stride 0 scanline 0"},
        {8, 8, 3, nullptr},
        {8, 8, 26, nullptr},
        {8, 8, kVIFormatUV8, nullptr},
        // Sizes beyond what i32 strides and the 32-bit block size hold.
        {46341, 46341, kVIFormatGray, nullptr},
        {0x80000000u, 1, kVIFormatGray, "stride 2147483648 scanline 1"},
        {0xffffffffu, 1, kVIFormatRF32GF32BF32, "stride 51539607544 scanline 1"},
        {8, 0xffffffffu, kVIFormatGray, "height 4294967295 planeNum 1 stride 8 scanline 4294967295"},
        {65536, 32767, kVIFormatNV12, nullptr},  // plane 0 fits, the chroma does not
        {0x7ffffff8u, 2, kVIFormatGray, nullptr},
    };
    kel::MemAlloctor alloc(nullptr, "test", "test");
    for (const RefusedCase& c : cases) {
        const std::string what = std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
        zbtest::LogCapture cap;
        // An allocation attempt would fail and turn the result into 5.
        kel::MemAlloctor::failAfter(1);
        ImageLayout lay;
        // The struct must come back zeroed on refusal too, so it starts out as garbage.
        std::memset(&lay, 0x5a, sizeof(lay));
        EXPECT_EQ(createImg(&alloc, c.w, c.h, c.format, &lay), 4) << what;
        EXPECT_TRUE(allZero(&lay, sizeof(lay))) << what;
        VImage desc;
        std::memset(&desc, 0x5a, sizeof(desc));
        EXPECT_EQ(createImage(&alloc, c.w, c.h, c.format, &desc), 4) << what;
        EXPECT_TRUE(allZero(&desc, sizeof(desc))) << what;
        // A constructor has no return code, so a refusal shows as a null first plane, and the view
        // made from the buffer has to be empty as well.
        ImageBuffer buf(&alloc, c.w, c.h, c.format);
        EXPECT_EQ(buf.data[0], nullptr) << what;
        EXPECT_EQ(buf.image().data[0], nullptr) << what;
        // The armed failure was not used up, because nothing was allocated. Left pending, it would
        // hit the next allocation made through an allocator.
        kel::MemAlloctor::failAfter(0);
        EXPECT_TRUE(loggedWithTag(cap, "unsupported format!", "ALGO_BASE")) << what << "\n" << cap.all();
        // Together with the return code 4 this shows that the refusal came before the attempt to
        // allocate.
        EXPECT_FALSE(cap.contains("malloc memory failed!")) << what;
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << what << "\n" << cap.all();
        }
    }
}

// Valid requests whose single allocation fails have to return 5, leave a zeroed result and log the
// cause. The failure is armed again before each of the three ways to create an image.
TEST(ImageLayout, AllocationFailureLeavesNothingBehind) {
    kel::MemAlloctor alloc(nullptr, "test", "test");
    for (uint32_t format : {kVIFormatGray, kVIFormatNV21, kVIFormatI420, kVIFormatRF32GF32BF32}) {
        zbtest::LogCapture cap;
        kel::MemAlloctor::failAfter(1);
        ImageLayout lay;
        std::memset(&lay, 0x5a, sizeof(lay));
        EXPECT_EQ(createImg(&alloc, 16, 8, format, &lay), 5) << format;
        EXPECT_TRUE(allZero(&lay, sizeof(lay))) << format;
        EXPECT_TRUE(loggedWithTag(cap, "malloc memory failed! memAlloctor", "ALGO_BASE")) << cap.all();

        kel::MemAlloctor::failAfter(1);
        VImage desc;
        EXPECT_EQ(createImage(&alloc, 16, 8, format, &desc), 5);
        EXPECT_TRUE(allZero(&desc, sizeof(desc)));

        kel::MemAlloctor::failAfter(1);
        {
            // Scoped so that the destructor runs right here, on a buffer that never got its block,
            // and not at the end of the loop body.
            ImageBuffer buf(&alloc, 16, 8, format);
            EXPECT_EQ(buf.data[0], nullptr);
            // The layout was valid, yet the stride has to read 0, so a failed buffer does not look
            // like one with a size and no memory.
            EXPECT_EQ(buf.stride[0], 0u);
            EXPECT_EQ(buf.image().stride[0], 0);
        }  // the destructor frees nothing
        kel::MemAlloctor::failAfter(0);
    }
    // Without an allocator the C heap serves the block: the pending failure is not consumed.
    kel::MemAlloctor::failAfter(1);
    ImageBuffer heap(nullptr, 16, 8, kVIFormatGray);
    EXPECT_NE(heap.data[0], nullptr);
    // This request meets the failure armed above, which proves it was still pending and that the
    // null-allocator buffer did not go through MemAlloctor.
    EXPECT_EQ(alloc.malloc(8), nullptr);
    kel::MemAlloctor::failAfter(0);
}

// Deleting twice has to be harmless: the first call zeroes the descriptor, so the second finds a
// null data pointer and has nothing to free.
TEST(ImageLayout, DeleteFreesOnceAndZeroesTheDescriptor) {
    kel::MemAlloctor alloc(nullptr, "test", "test");
    zbtest::LogCapture cap;
    // The cast gives both list elements the same type; a bare nullptr beside a pointer would leave
    // the list without a deducible type.
    for (kel::MemAlloctor* a : {&alloc, static_cast<kel::MemAlloctor*>(nullptr)}) {
        // Empties the capture so the count of log lines below belongs to this pass alone.
        cap.clear();
        VImage img;
        ASSERT_EQ(createImage(a, 7, 5, kVIFormatNV12, &img), 0);
        // A field that plays no part in freeing, set to show that the entire descriptor is wiped.
        img.reserved = 77;
        EXPECT_EQ(deleteImg(a, &img), 0);
        EXPECT_TRUE(allZero(&img, sizeof(img)));
        EXPECT_EQ(deleteImg(a, &img), 0);  // a second free would trip AddressSanitizer
        EXPECT_TRUE(allZero(&img, sizeof(img)));
        // Exactly one line for two calls: the second call, with no block to free, stays silent.
        EXPECT_EQ(cap.count("deleteImg memAlloctor"), 1) << cap.all();
        // The line shows width 7, height 5 and stride 8, so the descriptor has to be logged before
        // it is zeroed.
        EXPECT_TRUE(loggedWithTag(cap, "img wid    7 hei    5 str    8 data", "ALGO_BASE")) << cap.all();
    }
    // No block but leftover fields: the call still has to clear them and report success.
    VImage stale{};
    stale.width = 3;
    stale.stride[1] = 9;
    EXPECT_EQ(deleteImg(nullptr, &stale), 0);
    EXPECT_TRUE(allZero(&stale, sizeof(stale)));
}

// The codes are written as numbers, which pins their values as well as their names. A code that is
// not known gives UNKNOWN and 0 bytes per pixel, and the list includes gaps between known codes
// and the largest 32-bit value.
TEST(ImageLayout, NamesAndBytesPerPixel) {
    const struct {
        uint32_t code;
        const char* name;
        uint32_t bpp;
    } table[] = {
        {1, "B8G8R8", 3},        {2, "R8G8B8", 3},           {4, "B8G8R8A8", 4},       {6, "A8R8G8B8", 4},
        {7, "R8G8B8A8", 4},      {8, "I420", 0},             {9, "Gray", 1},           {17, "NV12", 1},
        {18, "NV21", 1},         {19, "YUV", 0},             {20, "YV12", 0},          {21, "GrayS32", 4},
        {22, "GrayS16", 2},      {23, "GrayS16", 4},         {24, "GrayU16", 2},       {25, "GrayFLOAT", 4},
        {4096, "B8G8R8_P", 0},   {4097, "R8G8B8_P", 0},      {4098, "R16G16B16_P", 0}, {4099, "R12G12B12P_P", 0},
        {4100, "R16G16B16", 6},  {4102, "RF32GF32BF32", 12}, {4352, "YUV_422_SP", 0},  {4353, "YVU_422_SP", 0},
        {4354, "YUYV_422", 0},   {4355, "YVYU_422", 0},      {8193, "P010", 0},        {8194, "P016", 0},
        {8195, "UBWC", 0},       {16387, "RawUnpacked14C4", 0},
        {0, "UNKNOWN", 0},       {3, "UNKNOWN", 0},          {5, "UNKNOWN", 0},        {26, "UNKNOWN", 0},
        {41, "UNKNOWN", 0},      {4101, "UNKNOWN", 0},       {0xffffffffu, "UNKNOWN", 0},
    };
    for (const auto& t : table) {
        EXPECT_EQ(formatName(t.code), t.name) << t.code;
        EXPECT_EQ(bytesPerPixel(t.code), t.bpp) << t.code;
    }
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(ImageText, DescriptorAndRectangleLines) {
    VImage img{};
    img.format = kVIFormatNV12;
    img.width = 7;
    img.height = 5;
    img.stride[0] = 8;
    // Numbers are right-aligned to four columns. The (nil) text is how glibc prints a null pointer
    // with %p, so this expectation is tied to that C library.
    EXPECT_EQ(imageToString(img), "wid    7 hei    5 str    8 data (nil) (nil) fmt NV12");
    img.format = 5;
    // Five digits do not fit the four columns; the field has to grow rather than cut the number.
    img.width = 12345;
    EXPECT_EQ(imageToString(img), "wid 12345 hei    5 str    8 data (nil) (nil) fmt UNKNOWN");
    uint8_t bytes[2];
    img.data[0] = &bytes[0];
    img.data[1] = &bytes[1];
    char expected[64];
    // Addresses are known only at run time, so the expected part is printed with the same %p
    // conversion and then searched for.
    std::snprintf(expected, sizeof(expected), "data %p %p fmt", static_cast<void*>(&bytes[0]),
                  static_cast<void*>(&bytes[1]));
    EXPECT_NE(imageToString(img).find(expected), std::string::npos) << imageToString(img);

    // Width and height are right minus left and bottom minus top: 110 - 10 = 100 and 70 - 20 = 50.
    const int r1[4] = {10, 20, 110, 70};
    EXPECT_EQ(rectToString(r1), "ltrd   10   20  110   70 w  100 h   50");
    const int r2[4] = {-5, 0, 12345, 3};
    EXPECT_EQ(rectToString(r2), "ltrd   -5    0 12345    3 w 12350 h    3");
    // An inverted rectangle is printed as it is, with negative sizes: 3 - 9 = -6 and 2 - 8 = -6.
    const int r3[4] = {9, 8, 3, 2};
    EXPECT_EQ(rectToString(r3), "ltrd    9    8    3    2 w   -6 h   -6");
}

// Each thread formats its own numbers over and over. If rectToString built its text in storage
// shared between threads, one thread would sooner or later get digits of another and count a
// mismatch.
TEST(ImageText, RectangleLinesFromSeveralThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::vector<std::string> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const int r[4] = {t, 100 * t, 1000 + t, 5000 + 7 * t};
        // Computed before the threads start, so the reference text is made without any
        // concurrency.
        expected[t] = rectToString(r);
    }
    // One counter per thread. The threads write to different elements and the totals are read
    // after the joins, so no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the thread runs; the two
        // vectors outlive the threads and are captured by reference.
        threads.emplace_back([t, &expected, &mismatches] {
            const int r[4] = {t, 100 * t, 1000 + t, 5000 + 7 * t};
            for (int i = 0; i < kRounds; ++i) mismatches[t] += rectToString(r) != expected[t];
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(ImageText, SameSizeComparesWidthAndHeightOnly) {
    VImage a{}, b{};
    // Format and stride differ between the two on purpose; neither may influence the result.
    a.format = kVIFormatNV12, a.width = 8, a.height = 6, a.stride[0] = 8;
    b.format = kVIFormatGray, b.width = 8, b.height = 6, b.stride[0] = 64;
    EXPECT_TRUE(isSameSize(a, b));
    b.height = 7;
    EXPECT_FALSE(isSameSize(a, b));
    b.height = 6, b.width = 6;
    EXPECT_FALSE(isSameSize(a, b));
}

// ---------------------------------------------------------------------------------------------
// Rotation

TEST(RotatePlane, QuarterTurnsFollowTheIndexFormulas) {
    // Unequal sides, so that mixing up width and height cannot go unnoticed. The turned plane is 3
    // wide and 5 high.
    const int W = 5, H = 3;
    TestImage src = makeImage(kVIFormatGray, W, H, 0, 0, 4);
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) src.img.data[0][y * src.img.stride[0] + x] = static_cast<uint8_t>(rng());
    }
    auto s = [&](int x, int y) { return src.luma().at(x, y); };
    for (int angle : {90, 270}) {
        TestImage dst = makeImage(kVIFormatGray, H, W, 0, 0, 6);
        rotatePlane(src.img, dst.img, angle);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                if (angle == 90) {
                    // For 90 the source pixel (0, 0) lands at (0, 4) and (4, 0) lands at (0, 0):
                    // the top right corner becomes the top left, a counterclockwise turn.
                    EXPECT_EQ(dst.luma().at(y, W - 1 - x), s(x, y)) << x << "," << y;
                } else {
                    // For 270 the source pixel (0, 0) lands at (2, 0), so the top left corner
                    // becomes the top right, a clockwise turn.
                    EXPECT_EQ(dst.luma().at(H - 1 - y, x), s(x, y)) << x << "," << y;
                }
            }
        }
        EXPECT_TRUE(dst.luma().guardsIntact());
        TestImage back = makeImage(kVIFormatGray, W, H, 0, 0, 3);
        // The opposite turn has to restore the source exactly, which also ties the two formulas to
        // each other.
        rotatePlane(dst.img, back.img, angle == 90 ? 270 : 90);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) EXPECT_EQ(back.luma().at(x, y), s(x, y));
        }
    }
    // Angles other than 90 and 270 leave the destination as it was; -90 is not taken as 270, nor
    // 360 as 0 with a copy.
    for (int angle : {0, 180, -90, 360}) {
        TestImage dst = makeImage(kVIFormatGray, H, W, 9);
        rotatePlane(src.img, dst.img, angle);
        EXPECT_EQ(changedPixels(dst.luma(), 9).size(), 0u) << angle;
    }
    // A destination too small for the turned plane is left alone.
    zbtest::LogCapture cap;
    // The turned plane needs 5 rows and this one has 4. The call must refuse as a whole instead of
    // copying the part that fits.
    TestImage small = makeImage(kVIFormatGray, H, W - 1, 9);
    rotatePlane(src.img, small.img, 90);
    EXPECT_EQ(changedPixels(small.luma(), 9).size(), 0u);
    EXPECT_TRUE(small.luma().guardsIntact());
    EXPECT_TRUE(loggedWithTag(cap, "check cond", "ALGO_BASE")) << cap.all();
}

// ---------------------------------------------------------------------------------------------
// Rectangles

// Pixels of the outline of [l, r) x [t, b) that lie in a w x h image.
std::set<std::pair<int, int>> outline(int64_t l, int64_t t, int64_t r, int64_t b, int w, int h) {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // An empty or inverted rectangle has no x or y that satisfies this, so it yields an
            // empty set. The 64-bit parameters keep r - 1 and b - 1 from overflowing when an edge
            // is INT_MIN.
            const bool inside = x >= l && x < r && y >= t && y < b;
            // Sides beyond the image are dropped, not moved to its border. For {-5, -5, 8, 6} only
            // column 7 and row 5 remain, and for {-10, -10, 40, 40} nothing does.
            if (inside && (x == l || x == r - 1 || y == t || y == b - 1)) out.insert({x, y});
        }
    }
    return out;
}

TEST(DrawRect, OutlineClippedToTheImage) {
    const int W = 20, H = 12;
    const int rects[][4] = {
        {2, 3, 9, 8},      {0, 0, 20, 12},     {5, 5, 6, 6},     {-5, -5, 8, 6},       {15, 3, 30, 20},
        {-10, -10, 40, 40}, {3, -4, 9, 2},     {25, 0, 30, 5},   {-9, -9, -1, -1},     {0, 11, 20, 30},
        {5, 5, 5, 9},      {9, 5, 3, 8},       {INT_MIN, INT_MIN, INT_MAX, INT_MAX},   {INT_MIN, 2, 4, INT_MAX},
    };
    for (uint32_t format : {kVIFormatGray, kVIFormatNV12, kVIFormatNV21}) {
        for (const auto& rc : rects) {
            const std::string what = formatName(format) + " " + rectToString(rc);
            // The fill of 10 differs from the 0xef that gets painted, so each painted pixel shows
            // up as changed.
            TestImage t = makeImage(format, W, H, 10, 128);
            EXPECT_EQ(drawRect(t.img, rc, 0xabcdef), 0) << what;
            const auto changed = changedPixels(t.luma(), 10);
            EXPECT_EQ(changed, outline(rc[0], rc[1], rc[2], rc[3], W, H)) << what;
            // Only the low byte of the colour reaches the luma plane: 0xabcdef paints 0xef.
            for (const auto& p : changed) EXPECT_EQ(t.luma().at(p.first, p.second), 0xef) << what;
            for (auto& plane : t.planes) EXPECT_TRUE(plane->guardsIntact()) << what;
            if (t.planes.size() > 1) {
                // Rectangles are drawn in luma only, so the chroma plane has to keep its fill.
                EXPECT_EQ(changedPixels(*t.planes[1], 128).size(), 0u) << what;
            }
        }
    }
}

TEST(DrawRect, RefusesMissingPlaneAndOtherFormats) {
    const int rc[4] = {1, 1, 4, 4};
    zbtest::LogCapture cap;
    TestImage rgb = makeImage(kVIFormatB8G8R8, 8, 8, 3);
    // B8G8R8 is accepted by drawPoints but not by drawRect, which has to return 3 and paint
    // nothing.
    EXPECT_EQ(drawRect(rgb.img, rc, 0xff), 3);
    EXPECT_EQ(changedPixels(rgb.luma(), 3).size(), 0u);
    EXPECT_TRUE(loggedWithTag(cap,
                              "check cond 'img.data[0] && (img.format == kVIFormatGray || img.format == kVIFormatNV12 "
                              "|| img.format == kVIFormatNV21)' failed!",
                              "ALGO_BASE"))
        << cap.all();
    TestImage gray = makeImage(kVIFormatGray, 8, 8, 3);
    // Clears the descriptor's pointer only. The plane still owns its memory, so the test can look
    // at the pixels afterwards.
    gray.img.data[0] = nullptr;
    EXPECT_EQ(drawRect(gray.img, rc, 0xff), 3);
    EXPECT_EQ(changedPixels(gray.luma(), 3).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Points

// Box [x - r, x + r) x [y - r, y + r) of every point, clipped to w x h.
std::set<std::pair<int, int>> boxes(const std::vector<int>& pts, int r, int w, int h, bool evenCorners) {
    std::set<std::pair<int, int>> out;
    // Coordinates come in pairs of x and y; the i + 1 test keeps the loop from reading past the
    // end.
    for (size_t i = 0; i + 1 < pts.size(); i += 2) {
        // hi itself is allowed because the upper corner of a box is exclusive: a box may end at w
        // without touching column w.
        auto clampTo = [](int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
        // The sums are made in 64 bits, as a coordinate of INT_MAX plus a radius of INT_MAX
        // overflows int. A radius of 0 or less gives x1 <= x0, and the loops below then add
        // nothing.
        int64_t x0 = clampTo(pts[i] - int64_t{r}, w), x1 = clampTo(pts[i] + int64_t{r}, w);
        int64_t y0 = clampTo(pts[i + 1] - int64_t{r}, h), y1 = clampTo(pts[i + 1] + int64_t{r}, h);
        // Both corners round down to even, which keeps the box on whole 2x2 blocks. Point 5 with
        // radius 2 spans [3, 7) and becomes [2, 6). In a 19-wide image an end of 19 becomes 18, so
        // the last odd column stays unpainted.
        if (evenCorners) x0 -= x0 % 2, x1 -= x1 % 2, y0 -= y0 % 2, y1 -= y1 % 2;
        for (int64_t y = y0; y < y1; ++y) {
            for (int64_t x = x0; x < x1; ++x) out.insert({static_cast<int>(x), static_cast<int>(y)});
        }
    }
    return out;
}

// pts alternates x and y, so the number of points passed to drawPoints is half its size.
struct PointsCase {
    std::vector<int> pts;
    int radius;
};

// Colour 0x00ff00 is chosen against the fills of 1 and 128: its luma, its chroma and its separate
// bytes all differ from them, so no painted byte can hide in the background.
TEST(DrawPoints, BoxesClippedToTheImage) {
    const int W = 19, H = 11;  // odd sizes: the 4:2:0 blocks must stay inside
    const PointsCase cases[] = {
        {{5, 5}, 2},
        {{5, 5}, 0},   // empty box
        {{5, 5}, -3},  // empty box
        {{0, 0}, 3},
        {{18, 10}, 3},
        {{-10, 4}, 12},
        {{100, 100}, 1},
        {{-1, -1}, 1},
        {{3, 3, 12, 7, 18, 0}, 2},
        {{9, 5}, 40},
        {{INT_MAX, INT_MIN}, INT_MAX},
        {{6, 4}, 3},
    };
    for (uint32_t format : {kVIFormatGray, kVIFormatNV12, kVIFormatNV21, kVIFormatB8G8R8, kVIFormatR8G8B8}) {
        const bool nv = format == kVIFormatNV12 || format == kVIFormatNV21;
        const bool rgb = format == kVIFormatB8G8R8 || format == kVIFormatR8G8B8;
        for (const PointsCase& c : cases) {
            const std::string what = formatName(format) + " first point " + std::to_string(c.pts[0]) + "," +
                                     std::to_string(c.pts[1]) + " radius " + std::to_string(c.radius);
            TestImage t = makeImage(format, W, H, 1, 128);
            EXPECT_EQ(drawPoints(t.img, c.pts.data(), static_cast<int>(c.pts.size() / 2), 0x00ff00, c.radius), 0)
                << what;
            const auto expected = boxes(c.pts, c.radius, W, H, nv);
            std::set<std::pair<int, int>> changed;
            // Byte columns of the three-byte formats are folded back to pixels: columns 6, 7 and 8
            // all become pixel 2.
            for (const auto& p : changedPixels(t.luma(), 1)) changed.insert({rgb ? p.first / 3 : p.first, p.second});
            EXPECT_EQ(changed, expected) << what;
            for (auto& plane : t.planes) EXPECT_TRUE(plane->guardsIntact()) << what;
            if (nv) {
                // Chroma pairs of the changed 2x2 blocks, nothing else.
                std::set<std::pair<int, int>> chroma;
                // A chroma pair covers two luma columns with its two bytes, so the column number
                // carries over and only the row is halved. The luma block (4..5, 6..7) belongs to
                // chroma bytes 4 and 5 of row 3.
                for (const auto& p : expected) chroma.insert({p.first, p.second / 2});
                EXPECT_EQ(changedPixels(*t.planes[1], 128), chroma) << what;
            }
        }
    }
}

TEST(DrawPoints, ColourBytesPerFormat) {
    const int pt[2] = {2, 2};
    // 0xRRGGBB -> Y, U, V through the BT.601 weights, truncated.
    const struct {
        // For pure blue, Y is 0.114 * 255 = 29.07, cut to 29; U is 128 + 0.5 * 255 = 255.5, cut to
        // 255; V is 128 - 0.0813 * 255 = 107.3, cut to 107. Rounding to nearest would have pushed
        // U to 256, out of a byte.
        uint32_t rgb;
        uint8_t y, u, v;
    } colours[] = {
        {0x0000ff, 29, 255, 107},  // pure blue
        {0xff0000, 76, 84, 255},
        {0x00ff00, 149, 43, 21},
        {0x000000, 0, 128, 128},
    };
    for (const auto& c : colours) {
        for (uint32_t format : {kVIFormatNV12, kVIFormatNV21}) {
            // Luma and chroma are both filled with 1, a value that none of the expected bytes has.
            TestImage t = makeImage(format, 8, 8, 1, 1);
            ASSERT_EQ(drawPoints(t.img, pt, 1, c.rgb, 1), 0);
            // Box [1, 3) rounds to [0, 2): one block with its chroma pair.
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 2; ++x) EXPECT_EQ(t.luma().at(x, y), c.y) << std::hex << c.rgb;
            }
            const bool nv12 = format == kVIFormatNV12;
            // The formats differ only in the order within the pair: NV12 stores U first, NV21
            // stores V first.
            EXPECT_EQ(t.planes[1]->at(0, 0), nv12 ? c.u : c.v) << std::hex << c.rgb << " " << formatName(format);
            EXPECT_EQ(t.planes[1]->at(1, 0), nv12 ? c.v : c.u) << std::hex << c.rgb << " " << formatName(format);
        }
    }
    for (uint32_t format : {kVIFormatB8G8R8, kVIFormatR8G8B8}) {
        TestImage t = makeImage(format, 4, 4, 0);
        ASSERT_EQ(drawPoints(t.img, pt, 1, 0x123456, 1), 0);
        // The box [1, 3) starts at pixel 1, whose three bytes are columns 3 to 5 of the row. The
        // colour's high byte is expected first in both formats.
        EXPECT_EQ(t.luma().at(3, 1), 0x12) << formatName(format);
        EXPECT_EQ(t.luma().at(4, 1), 0x34) << formatName(format);
        EXPECT_EQ(t.luma().at(5, 1), 0x56) << formatName(format);
    }
    TestImage gray = makeImage(kVIFormatGray, 4, 4, 0);
    ASSERT_EQ(drawPoints(gray.img, pt, 1, 0x123456, 1), 0);
    // A gray image takes just the low byte of the colour, with no conversion to luma.
    EXPECT_EQ(gray.luma().at(1, 1), 0x56);
}

TEST(DrawPoints, RefusesMissingPlanesAndOtherFormats) {
    const int pt[2] = {2, 2};
    zbtest::LogCapture cap;
    TestImage i420 = makeImage(kVIFormatGray, 8, 8, 3);
    // A gray image relabelled as I420: its first plane is present, so the format alone has to
    // cause the refusal.
    i420.img.format = kVIFormatI420;
    EXPECT_EQ(drawPoints(i420.img, pt, 1, 0xff, 2), 3);
    EXPECT_TRUE(cap.contains("check cond 'img.data[0] && (img.format == kVIFormatGray || img.format == "
                             "kVIFormatB8G8R8 || img.format == kVIFormatR8G8B8 || img.format == kVIFormatNV21 || "
                             "img.format == kVIFormatNV12)' failed!"))
        << cap.all();
    TestImage nv = makeImage(kVIFormatNV21, 8, 8, 3);
    nv.img.data[1] = nullptr;
    EXPECT_EQ(drawPoints(nv.img, pt, 1, 0xff, 2), 3);
    // A missing chroma plane has to be noticed before the luma is painted, otherwise the image
    // would be left half drawn.
    EXPECT_EQ(changedPixels(nv.luma(), 3).size(), 0u);
    // The format is checked even when there are no points to draw.
    EXPECT_EQ(drawPoints(i420.img, nullptr, 0, 0xff, 2), 3);
    TestImage gray = makeImage(kVIFormatGray, 8, 8, 3);
    // A null point list is refused when the count says there are points, and accepted with a count
    // of 0, as the next line shows.
    EXPECT_EQ(drawPoints(gray.img, nullptr, 2, 0xff, 2), 3);
    EXPECT_EQ(drawPoints(gray.img, nullptr, 0, 0xff, 2), 0);
}

// ---------------------------------------------------------------------------------------------
// Text

// Ink pixels of one cell, relative to the cell's corner.
std::set<std::pair<int, int>> cellInk(const std::set<std::pair<int, int>>& ink, int x0, int y0, int w, int h) {
    std::set<std::pair<int, int>> out;
    for (const auto& p : ink) {
        // Half-open on both axes, so adjoining cells never share a pixel. The origin may be
        // negative, which shifts the ink right and down instead.
        if (p.first >= x0 && p.first < x0 + w && p.second >= y0 && p.second < y0 + h)
            out.insert({p.first - x0, p.second - y0});
    }
    return out;
}

// Reference glyph: one character drawn at the origin of an image exactly one cell large, 16 by 32
// pixels times the scale. Since it comes from drawText itself, comparing with it proves where a
// glyph lands, not that its shape is right. The fill of 50 is dark and so takes white ink.
std::set<std::pair<int, int>> drawAlone(uint8_t ch, int scale) {
    TestImage t = makeImage(kVIFormatNV12, 16 * scale, 32 * scale, 50);
    const int pos[2] = {0, 0};
    // The count-and-character constructor builds a one-byte string for any nonzero byte, including
    // those from 0x80 up.
    EXPECT_EQ(drawText(t.img, std::string(1, static_cast<char>(ch)), pos, scale, 0, false), 0);
    EXPECT_TRUE(t.luma().guardsIntact());
    return changedPixels(t.luma(), 50);
}

TEST(DrawText, LinesCellsAndNewline) {
    TestImage t = makeImage(kVIFormatNV12, 80, 100, 50, 90);
    const int pos[2] = {0, 0};
    ASSERT_EQ(drawText(t.img, "AB\nC", pos, 1, 0, false), 0);
    const auto ink = changedPixels(t.luma(), 50);
    for (const auto& p : ink) EXPECT_EQ(t.luma().at(p.first, p.second), 255);  // dark cells take white ink
    // Cells are 16 wide, so B starts at column 16. Lines are 48 rows apart, one and a half times
    // the cell height, which puts C at row 48.
    const auto a = cellInk(ink, 0, 0, 16, 32), b = cellInk(ink, 16, 0, 16, 32), c = cellInk(ink, 0, 48, 16, 32);
    EXPECT_EQ(a, drawAlone('A', 1));
    EXPECT_EQ(b, drawAlone('B', 1));
    EXPECT_EQ(c, drawAlone('C', 1));
    // The three cells do not overlap, so their ink adds up to the total only if nothing was
    // painted elsewhere.
    EXPECT_EQ(a.size() + b.size() + c.size(), ink.size()) << "ink outside the three cells";
    EXPECT_EQ(changedPixels(*t.planes[1], 90).size(), 0u);
    for (auto& plane : t.planes) EXPECT_TRUE(plane->guardsIntact());

    // Wrapping: 40 pixels hold two columns; the third character starts the next line.
    TestImage w = makeImage(kVIFormatNV21, 40, 100, 50);
    ASSERT_EQ(drawText(w.img, "ABC", pos, 1, 0, false), 0);
    const auto wink = changedPixels(w.luma(), 50);
    EXPECT_EQ(cellInk(wink, 0, 48, 16, 32), drawAlone('C', 1));
    EXPECT_EQ(cellInk(wink, 0, 0, 16, 32).size() + cellInk(wink, 16, 0, 16, 32).size() +
                  cellInk(wink, 0, 48, 16, 32).size(),
              wink.size());

    // One line of room: the text stops where the lines end; the origin moves the cells.
    TestImage one = makeImage(kVIFormatNV12, 40, 60, 50);
    // From column 8 and row 20 there is room for two columns and one line. A second line would
    // start at row 68, below the 60 rows of the frame, so B is not drawn.
    const int off[2] = {8, 20};
    ASSERT_EQ(drawText(one.img, "A\nB", off, 1, 0, false), 0);
    // cellInk is used backwards here: the origin (-8, -20) adds 8 and 20 to each reference pixel,
    // moving the glyph to where it should be. The 100x100 window is large enough to keep all of
    // it.
    EXPECT_EQ(changedPixels(one.luma(), 50), cellInk(drawAlone('A', 1), -8, -20, 100, 100));
    TestImage two = makeImage(kVIFormatNV12, 40, 60, 50);
    // Row 4 leaves 56 rows. The line that C wraps to would span rows 52 to 84 and does not fit, so
    // the text ends after B.
    const int off2[2] = {8, 4};
    ASSERT_EQ(drawText(two.img, "ABC", off2, 1, 0, false), 0);  // C would wrap to a second line
    const auto oink = changedPixels(two.luma(), 50);
    EXPECT_EQ(cellInk(oink, 8, 4, 16, 32), drawAlone('A', 1));
    EXPECT_EQ(cellInk(oink, 24, 4, 16, 32), drawAlone('B', 1));
    // One 32x32 window spans both cells, so equal counts mean there is no ink outside them.
    EXPECT_EQ(cellInk(oink, 8, 4, 32, 32).size(), oink.size());

    // A zero byte ends the text.
    TestImage z = makeImage(kVIFormatNV12, 64, 40, 50);
    // The explicit length keeps the bytes after the zero in the string; a plain literal would
    // already end at A and prove nothing.
    ASSERT_EQ(drawText(z.img, std::string("A\0B", 3), pos, 1, 0, false), 0);
    EXPECT_EQ(changedPixels(z.luma(), 50), drawAlone('A', 1));
}

// The ink is picked per cell from the brightness beneath it: white on a background of 50, black on
// one of 200. The shape of the glyph must not depend on that choice.
TEST(DrawText, InkAgainstTheCellMeanAndScale) {
    TestImage bright = makeImage(kVIFormatNV12, 32, 32, 200);
    const int pos[2] = {0, 0};
    ASSERT_EQ(drawText(bright.img, "W", pos, 1, 0, false), 0);
    const auto ink = changedPixels(bright.luma(), 200);
    ASSERT_FALSE(ink.empty());
    for (const auto& p : ink) EXPECT_EQ(bright.luma().at(p.first, p.second), 0);
    EXPECT_EQ(ink, drawAlone('W', 1));

    // Scale 2: every pixel of the scale-1 glyph becomes a 2x2 block.
    for (uint8_t ch : {'A', 'g', '%'}) {
        const auto one = drawAlone(ch, 1);
        std::set<std::pair<int, int>> doubled;
        for (const auto& p : one) {
            // d runs over the four pixels of a block as right offset d % 2 and down offset d / 2.
            // Pixel (3, 5) turns into (6, 10), (7, 10), (6, 11) and (7, 11).
            for (int d = 0; d < 4; ++d) doubled.insert({2 * p.first + d % 2, 2 * p.second + d / 2});
        }
        EXPECT_EQ(drawAlone(ch, 2), doubled) << ch;
    }
    // Scale below 1 paints nothing.
    TestImage t = makeImage(kVIFormatNV12, 64, 64, 50);
    // A scale of 0 or below is not an error: the call returns 0 and leaves the image alone, with
    // and without rotation.
    EXPECT_EQ(drawText(t.img, "AB", pos, 0, 0, false), 0);
    EXPECT_EQ(drawText(t.img, "AB", pos, -2, 0, true), 0);
    EXPECT_EQ(changedPixels(t.luma(), 50).size(), 0u);
}

// Goes through the printable characters and checks that each has ink, that no two look alike, and
// that the glyphs are built from blocks.
TEST(DrawText, FontGlyphsAreDistinctAndBlocksOfTwoPixels) {
    std::set<std::set<std::pair<int, int>>> seen;
    for (int ch = 0x21; ch <= 0x7e; ++ch) {
        const auto ink = drawAlone(static_cast<uint8_t>(ch), 1);
        EXPECT_FALSE(ink.empty()) << static_cast<char>(ch);
        // insert reports false when the same set of pixels is already there, which means two
        // characters share a glyph.
        EXPECT_TRUE(seen.insert(ink).second) << static_cast<char>(ch) << " looks like an earlier glyph";
        for (const auto& p : ink) {
            // Font bits map to 2x2 blocks aligned to even pixels.
            EXPECT_TRUE(ink.count({p.first ^ 1, p.second}) && ink.count({p.first, p.second ^ 1}))
                << static_cast<char>(ch);
        }
    }
    // Space and the control codes tried here leave no ink, while 0x80 and 0xff share one visible
    // glyph.
    EXPECT_TRUE(drawAlone(' ', 1).empty());
    EXPECT_TRUE(drawAlone(0x01, 1).empty());
    EXPECT_TRUE(drawAlone(0x1f, 1).empty());
    EXPECT_FALSE(drawAlone(0x80, 1).empty());
    EXPECT_EQ(drawAlone(0xff, 1), drawAlone(0x80, 1));
}

TEST(DrawText, NeverWritesOutsideThePlane) {
    // Each row gives the frame size, the text origin, the scale and the text. A glyph is drawn
    // whole or not at all, so most rows sit one pixel around the 16x32 cell. At {33, 66} with
    // origin (1, 2) and scale 2, exactly 32 by 64 pixels remain, enough for one cell. The scale of
    // 1000000000 makes a cell of 16000000000 pixels across, more than an int can hold.
    const struct {
        int w, h, x, y, scale;
        const char* text;
        // Checked below as zero or not zero: with 0 the luma has to stay untouched, otherwise some
        // ink has to appear.
        size_t glyphs;  // whole cells drawn
    } cases[] = {
        {20, 40, 8, 0, 1, "AB", 0},     // 12 columns of room, a cell needs 16
        {16, 31, 0, 0, 1, "A", 0},      // 31 rows of room, a cell needs 32
        {15, 100, 0, 0, 1, "A", 0},     // frame narrower than a cell
        {48, 64, 32, 32, 1, "AB", 1},   // exactly one cell at the corner
        {48, 64, 33, 33, 1, "A", 0},
        {40, 50, 100, 100, 1, "AB", 2}, // position outside: origin 0
        {30, 70, 0, 0, 2, "A", 0},      // scale 2 cell is 32 x 64
        {33, 66, 1, 2, 2, "A\nB", 1},
        {64, 64, 0, 0, 1000000000, "A", 0},
        {17, 200, 0, 0, 1, "ABCDEF", 4},  // one column, lines at 0, 48, 96, 144
    };
    for (const auto& c : cases) {
        for (bool rotate : {false, true}) {
            // With rotate the text runs on the turned frame: swap the frame's sides.
            const int fw = rotate ? c.h : c.w, fh = rotate ? c.w : c.h;
            const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                                     std::to_string(c.x) + "," + std::to_string(c.y) + " scale " +
                                     std::to_string(c.scale) + (rotate ? " rotated" : "");
            TestImage t = makeImage(kVIFormatNV12, fw, fh, 50, 77);
            const int pos[2] = {c.x, c.y};
            EXPECT_EQ(drawText(t.img, c.text, pos, c.scale, 0, rotate), 0) << what;
            // The guards are checked for the chroma plane too, although text should not write to
            // it at all.
            for (auto& plane : t.planes) EXPECT_TRUE(plane->guardsIntact()) << what;
            EXPECT_EQ(changedPixels(*t.planes[1], 77).size(), 0u) << what;
            const auto ink = changedPixels(t.luma(), 50);
            if (c.glyphs == 0) {
                EXPECT_EQ(ink.size(), 0u) << what;
            } else {
                EXPECT_FALSE(ink.empty()) << what;
            }
        }
    }
    // Exactly one cell at the corner lands at (32, 32).
    TestImage t = makeImage(kVIFormatNV12, 48, 64, 50);
    const int pos[2] = {32, 32};
    ASSERT_EQ(drawText(t.img, "AB", pos, 1, 0, false), 0);
    const auto ink = changedPixels(t.luma(), 50);
    EXPECT_EQ(cellInk(ink, 32, 32, 16, 32), drawAlone('A', 1));
    EXPECT_EQ(cellInk(ink, 32, 32, 16, 32).size(), ink.size());
}

// Rotated drawing must equal three separate steps: turn the luma by 90, draw upright text, turn it
// back by 270. The frame is wider than high, so the text runs along the turned frame of 40 by 64.
TEST(DrawText, RotatedTextIsTheTextOfTheTurnedFrame) {
    const int W = 64, H = 40;
    TestImage frame = makeImage(kVIFormatNV21, W, H, 30, 60);
    std::mt19937 rng(3);
    for (int y = 0; y < H; ++y) {
        // Random pixels give each cell its own mean, so the choice of ink has to agree between the
        // two routes as well.
        for (int x = 0; x < W; ++x) frame.img.data[0][y * frame.img.stride[0] + x] = static_cast<uint8_t>(rng() % 256);
    }
    TestImage turned = makeImage(kVIFormatNV21, H, W, 0, 60);
    // Taken from the frame before any text is on it. The rotated call further down draws into the
    // frame in place, so the expected image has to be finished first.
    rotatePlane(frame.img, turned.img, 90);
    const int pos[2] = {4, 2};
    // From (4, 2), two cells end at column 36 and fit. The second line would end at row 2 + 48 +
    // 32 = 82, past the 64 rows, so the 7 is left out on both routes.
    ASSERT_EQ(drawText(turned.img, "Hi\n7", pos, 1, 0, false), 0);
    TestImage expected = makeImage(kVIFormatNV21, W, H, 0, 60);
    rotatePlane(turned.img, expected.img, 270);

    ASSERT_EQ(drawText(frame.img, "Hi\n7", pos, 1, 0, true), 0);
    for (int y = 0; y < H; ++y) {
        // ASSERT stops at the first difference, which avoids thousands of reports when the whole
        // image is off.
        for (int x = 0; x < W; ++x) ASSERT_EQ(frame.luma().at(x, y), expected.luma().at(x, y)) << x << "," << y;
    }
    EXPECT_EQ(changedPixels(*frame.planes[1], 60).size(), 0u);
    for (auto& plane : frame.planes) EXPECT_TRUE(plane->guardsIntact());
}

TEST(DrawText, RefusesInvalidFrameOrEmptyText) {
    const int pos[2] = {0, 0};
    zbtest::LogCapture cap;
    // drawRect and drawPoints accept a gray image, but text needs NV12 or NV21 with both planes
    // present.
    TestImage gray = makeImage(kVIFormatGray, 32, 32, 50);
    EXPECT_EQ(drawText(gray.img, "A", pos, 1, 0, false), 3);
    EXPECT_TRUE(loggedWithTag(cap, "invalid param!", "ALGO_BASE")) << cap.all();
    // The log has to carry the descriptor for diagnosis; stride 37 is the width of 32 plus the 5
    // bytes of padding from makeImage.
    EXPECT_TRUE(cap.contains("img wid   32 hei   32 str   37 data")) << cap.all();
    EXPECT_TRUE(cap.contains("text A")) << cap.all();
    EXPECT_EQ(changedPixels(gray.luma(), 50).size(), 0u);

    TestImage nv = makeImage(kVIFormatNV12, 32, 32, 50);
    // Empty text counts as an invalid argument and returns 3, unlike text that merely does not
    // fit, which returns 0.
    EXPECT_EQ(drawText(nv.img, "", pos, 1, 0, false), 3);
    nv.img.data[1] = nullptr;
    EXPECT_EQ(drawText(nv.img, "A", pos, 1, 0, false), 3);
    // Puts the chroma pointer back so that the missing luma is the only reason left for the next
    // refusal.
    nv.img.data[1] = nv.planes[1]->data();
    nv.img.data[0] = nullptr;
    EXPECT_EQ(drawText(nv.img, "A", pos, 1, 0, false), 3);
    // Reads the plane's own memory, which is still there although the descriptor's pointer is
    // null.
    EXPECT_EQ(changedPixels(nv.luma(), 50).size(), 0u);
}

}  // namespace
