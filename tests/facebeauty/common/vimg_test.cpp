// Image records: layouts by format, refusals, release, copy, fill and views; the allocator pair.
#include <gtest/gtest.h>

#include "fb_test_util.h"
#include "mox/mox_mem.h"
#include "test_support.h"

namespace {

using fbt::Img;

// A memory-manager handle: a real manager when the legacy library is loaded, else any non-null value
// (the heap path ignores it).
struct MemHandle {
    int dummy = 0;
    // Points at dummy so that the handle is non-null without a manager. The members are
    // initialised before the constructor body runs, so mgr is already set when it is tested there.
    void* handle = &dummy;
    moxLegacyMemMgr* mgr = moxLegacyMemMgr::get();
    MemHandle() {
        if (mgr) handle = mgr->memMgrCreate(1 << 24, "vimg_test");
    }
    ~MemHandle() {
        // Only a handle made by the manager is destroyed; the address of dummy must not be passed
        // to it.
        if (mgr && handle) mgr->memMgrDestroy(handle);
    }
};

TEST(VMemTest, SizesOutsideOneTo2GiBAreRefusedOnBothPaths) {
    MemHandle handle;
    ASSERT_NE(handle.handle, nullptr);
    // Null selects one allocation path and the handle the other; both must keep the same limits.
    // Each block is freed with the handle it was allocated from.
    for (void* mem : {static_cast<void*>(nullptr), handle.handle}) {
        EXPECT_EQ(VMemAlloc(mem, 0), nullptr);
        EXPECT_EQ(VMemAlloc(mem, -7), nullptr);
        // A count that a 32-bit size would wrap into a small block.
        EXPECT_EQ(VMemAlloc(mem, (int64_t{1} << 32) + 16), nullptr);
        EXPECT_EQ(VMemAlloc(mem, kVMemMaxBytes + 1), nullptr);
        void* p = VMemAlloc(mem, 100);
        ASSERT_NE(p, nullptr);
        memset(p, 0x5a, 100);
        VMemFree(mem, p);
        VMemFree(mem, nullptr);
    }
}

struct LayoutCase {
    uint32_t format;
    int32_t w, h;
    // The expected stride of each plane, where 0 also means that the plane must have no data
    // pointer.
    int32_t pitch[3];
};

TEST(VImgTest, CreateLaysOutPlanesByFormat) {
    // Strides are rounded up: 5 three-byte pixels need 15 bytes and get 16, and YV12 at width 10
    // gets 12 for luma and 8 for its 5 chroma samples. YUV is rounded more coarsely, from 9 to 16.
    // NV21S16 strides count 16-bit samples, not bytes.
    const LayoutCase cases[] = {
        {kVIFormatB8G8R8, 5, 3, {16, 0, 0}},   {kVIFormatR8G8B8, 4, 2, {12, 0, 0}},
        {kVIFormatB8G8R8A8, 5, 2, {20, 0, 0}}, {kVIFormatR8G8B8A8, 3, 2, {12, 0, 0}},
        {kVIFormatGrayS32, 3, 2, {12, 0, 0}},  {kVIFormatGray, 5, 3, {8, 0, 0}},
        {kVIFormatNV21, 640, 480, {640, 640, 0}}, {kVIFormatNV12, 6, 4, {8, 8, 0}},
        {kVIFormatYUV, 9, 2, {16, 16, 16}},    {kVIFormatYV12, 10, 4, {12, 8, 8}},
        {kVIFormatNV21S16, 6, 4, {8, 8, 0}},
    };
    for (const LayoutCase& c : cases) {
        Img img(c.w, c.h, c.format);
        SCOPED_TRACE(std::to_string(c.format) + " " + fbt::shape(c.w, c.h));
        ASSERT_EQ(img.rc, 0);
        EXPECT_EQ(img->format, c.format);
        EXPECT_EQ(static_cast<int32_t>(img->width), c.w);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(img->stride[p], c.pitch[p]) << "plane " << p;
            EXPECT_EQ(img->data[p] != nullptr, c.pitch[p] != 0) << "plane " << p;
        }
        EXPECT_EQ(img->data[3], nullptr);
        // Every row and the 128-byte tail of the 8-bit planes are writable (AddressSanitizer checks it).
        for (int p = 0; p < 3 && img->data[p]; ++p) {
            int64_t bytes = static_cast<int64_t>(fbt::planeStrideBytes(img.v, p)) * fbt::planeRows(img.v, p);
            if (c.format == kVIFormatGray || c.format == kVIFormatNV21 || c.format == kVIFormatNV12 ||
                c.format == kVIFormatYV12) {
                bytes += 128;
            }
            memset(img->data[p], 1, static_cast<size_t>(bytes));
        }
    }
}

TEST(VImgTest, CreateRefusesBadSizesAndUnknownFormats) {
    struct Case {
        int32_t w, h;
        uint32_t format;
        int rc;
        // Sizes of zero or less and unserved formats clear the header. An odd side for a 4:2:0
        // format, or a failed allocation, leaves the requested format in it.
        bool keepsHeader;
    } cases[] = {
        {0, 4, kVIFormatGray, -1, false},         {4, -1, kVIFormatGray, -1, false},
        {641, 480, kVIFormatNV21, -1, true},      {6, 5, kVIFormatNV21S16, -1, true},
        {8, 8, kVIFormatI420, -4, false},         {8, 8, 12345, -4, false},
        {60000, 60000, kVIFormatB8G8R8A8, -2, true},  // 14.4e9 bytes: refused, not wrapped
    };
    for (const Case& c : cases) {
        VImage v;
        // The garbage fill proves that the call itself writes the null pointers and cleared
        // fields. Without it, a record that happened to start as zeros would pass.
        memset(&v, 0xab, sizeof(v));
        zbtest::LogCapture log;
        EXPECT_EQ(VImgCreate(nullptr, &v, c.w, c.h, c.format), c.rc) << c.w << "x" << c.h << " " << c.format;
        EXPECT_EQ(v.data[0], nullptr);
        EXPECT_EQ(v.data[1], nullptr);
        if (c.keepsHeader) {
            EXPECT_EQ(v.format, c.format);
        } else {
            EXPECT_EQ(v.format, 0u);
            EXPECT_EQ(v.width, 0u);
        }
        if (c.rc == -2) {
            EXPECT_TRUE(log.contains("Error! Alloc")) << log.all();
        }
        // A record left by a failed create must still be accepted by the release call.
        EXPECT_EQ(VImgFree(nullptr, &v), 0);
    }
}

TEST(VImgTest, CreateWithHandleUsesTheMemoryHooks) {
    MemHandle handle;
    ASSERT_NE(handle.handle, nullptr);
    VImage v;
    ASSERT_EQ(VImgCreate(handle.handle, &v, 16, 8, kVIFormatNV21), 0);
    // Fills the luma rows and then the half-height interleaved chroma rows, each with the 128-byte
    // tail.
    memset(v.data[0], 7, 16 * 8 + 128);
    memset(v.data[1], 7, 16 * 4 + 128);
    EXPECT_EQ(VImgFree(handle.handle, &v), 0);
    EXPECT_EQ(v.data[0], nullptr);
    // The first release nulls the pointers, so a repeated release of the same record does nothing
    // and still returns 0.
    EXPECT_EQ(VImgFree(handle.handle, &v), 0);
    EXPECT_EQ(VImgFree(nullptr, nullptr), 0);
}

TEST(VImgTest, CopyRowsOfEveryServedFormat) {
    for (uint32_t f : {kVIFormatB8G8R8, kVIFormatR8G8B8, kVIFormatB8G8R8A8, kVIFormatR8G8B8A8, kVIFormatGray,
                       kVIFormatNV12, kVIFormatNV21, kVIFormatYUV, kVIFormatYV12}) {
        Img a(10, 6, f), b(10, 6, f);
        fbt::fillRandom(a.get(), f);
        EXPECT_EQ(VImgCopy(a.get(), b.get()), 0) << f;
        EXPECT_EQ(fbt::samples(a.v), fbt::samples(b.v)) << f;
    }
    // The 16-bit format can be created but not copied between separate buffers.
    Img a(10, 6, kVIFormatNV21S16), b(10, 6, kVIFormatNV21S16);
    EXPECT_EQ(VImgCopy(a.get(), b.get()), -4);
    EXPECT_EQ(VImgCopy(a.get(), a.get()), 0);  // same planes: nothing to do, any format
    Img c(10, 6, kVIFormatGray), d(10, 8, kVIFormatGray), e(10, 6, kVIFormatNV21);
    // A height mismatch gives 2, while different formats of equal size give -4.
    EXPECT_EQ(VImgCopy(c.get(), d.get()), 2);
    EXPECT_EQ(VImgCopy(c.get(), e.get()), -4);
}

TEST(VImgTest, SetValueFillsSamplesOrRefuses) {
    Img nv(6, 4, kVIFormatNV21), s16(6, 4, kVIFormatNV21S16), gray(6, 4, kVIFormatGray), bgr(3, 2, kVIFormatB8G8R8);
    // Known contents show that the refused fill on the next line changes nothing.
    memset(gray->data[0], 9, static_cast<size_t>(gray->stride[0]) * 4);
    EXPECT_EQ(VImgSetValue(gray.get(), 200), -4);
    EXPECT_EQ(fbt::samples(gray.v), std::vector<uint8_t>(24, 9));
    EXPECT_EQ(VImgSetValue(nv.get(), 77), 0);
    // 24 luma bytes plus 12 interleaved chroma bytes make the 36 samples.
    EXPECT_EQ(fbt::samples(nv.v), std::vector<uint8_t>(36, 77));
    EXPECT_EQ(VImgSetValue(bgr.get(), 3), 0);
    EXPECT_EQ(fbt::samples(bgr.v), std::vector<uint8_t>(18, 3));
    EXPECT_EQ(VImgSetValue(s16.get(), 0x12), 0);
    const int16_t* p = reinterpret_cast<const int16_t*>(s16->data[1]);
    // The value is written to each byte, so a 16-bit sample reads 0x1212 and not 0x12.
    EXPECT_EQ(p[5], 0x1212);
}

TEST(VImgTest, ViewsMovePlanesByFormat) {
    Img nv(16, 12, kVIFormatNV21);
    // The rectangle holds left, top, right and bottom, with the last two exclusive: 10 - 2 = 8
    // wide and 9 - 3 = 6 high.
    const VRect r = {2, 3, 10, 9};
    VImage v = VImgGetROI(nv.get(), &r);
    EXPECT_EQ(v.width, 8u);
    EXPECT_EQ(v.height, 6u);
    EXPECT_EQ(v.data[0], nv->data[0] + 2 + 3 * nv->stride[0]);
    // Chroma rows are halved (3 / 2 = 1), but the byte column stays 2 because each U and V pair
    // spans two luma columns.
    EXPECT_EQ(v.data[1], nv->data[1] + 2 + 1 * nv->stride[1]);

    Img bgra(8, 8, kVIFormatB8G8R8A8), yv(16, 8, kVIFormatYV12), gray(9, 9, kVIFormatGray);
    const VRect r2 = {4, 2, 8, 6};
    EXPECT_EQ(VImgGetROI(bgra.get(), &r2).data[0], bgra->data[0] + 16 + 2 * bgra->stride[0]);
    VImage yr = VImgGetROI(yv.get(), &r2);
    // Planar chroma is halved both ways: column 4 / 2 = 2 and row 2 / 2 = 1.
    EXPECT_EQ(yr.data[2], yv->data[2] + 2 + 1 * yv->stride[2]);
    EXPECT_EQ(VImgGetROI(gray.get(), &r2).data[0], gray->data[0] + 4 + 2 * gray->stride[0]);

    Img s16(12, 8, kVIFormatNV21S16);
    VImage o = VImgGetOffset(s16.get(), 4, 2);
    // The stride counts 16-bit samples while the pointer counts bytes, so the whole offset is
    // doubled.
    EXPECT_EQ(o.data[0], s16->data[0] + 2 * (4 + 2 * s16->stride[0]));
    EXPECT_EQ(o.data[1], s16->data[1] + 2 * (4 + 1 * s16->stride[1]));
    EXPECT_EQ(o.width, 8u);
    EXPECT_EQ(o.height, 6u);
    Img bgr(8, 4, kVIFormatB8G8R8);
    EXPECT_EQ(VImgGetOffset(bgr.get(), 1, 1).data[0], bgr->data[0] + 3 + bgr->stride[0]);

    // Formats without a view rule give an empty view instead of planes at the wrong pixels.
    Img yuv(8, 8, kVIFormatYUV);
    EXPECT_EQ(VImgGetROI(yuv.get(), &r2).data[0], nullptr);
    // Grey images have a rule for rectangles, tested above, but none for plain offsets.
    EXPECT_EQ(VImgGetOffset(gray.get(), 1, 1).data[0], nullptr);

    fbt::Mask m(5, 3);
    const VImage mv = VMaskToImg(m.get());
    EXPECT_EQ(mv.format, static_cast<uint32_t>(kVIFormatGray));
    EXPECT_EQ(mv.width, 5u);
    EXPECT_EQ(mv.stride[0], 8);
    // The image shares the mask's memory, so the view is valid only while the mask lives and must
    // not be released on its own.
    EXPECT_EQ(mv.data[0], m.m.data);
}

}  // namespace
