// Guarded heap, pool memory context and the allocation hooks with the legacy memory manager loaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox_log_capture.h"

namespace {

using moxtest::MoxLogCapture;

// Reads a 32-bit field from the 32 bytes that sit in front of a guarded block. The offset counts
// from the start of that header: 0 holds the requested size, 8 a second field, and bytes 16 to 31
// are the head guard. The copy through memcpy avoids reading an int through a byte pointer.
int32_t headerInt(const void* block, int offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t*>(block) - 32 + offset, sizeof(v));
    return v;
}

// Sizes 1, 10 and 17 are not multiples of 16, so they show that the tail guard starts right after
// the last requested byte, with no rounding. Both guards hold 2, 4, 6 and so on up to 32.
TEST(MoxGuardedHeap, BlockLayout) {
    for (int32_t size : {1, 10, 17, 4096}) {
        auto* p = static_cast<uint8_t*>(moxMallocGuarded(size));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        EXPECT_EQ(headerInt(p, 0), size);
        EXPECT_EQ(headerInt(p, 8), 1);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(p[-16 + i], 2 * (i + 1)) << "head " << i;
            EXPECT_EQ(p[size + i], 2 * (i + 1)) << "tail " << i;
        }
        moxFreeGuarded(p);
    }
    auto* q = static_cast<uint8_t*>(moxMalloc(5));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(headerInt(q, 0), 5);
    moxFree(q);
}

// The 48 extra bytes are the 32-byte header plus the 16-byte tail guard. INT32_MAX - 47 is the
// smallest size refused for being too large, since adding 48 gives exactly 2^31.
TEST(MoxGuardedHeap, RefusedSizes) {
    EXPECT_EQ(moxMallocGuarded(0), nullptr);
    EXPECT_EQ(moxMallocGuarded(-5), nullptr);
    // The block with its 48 guard bytes must stay within 2^31-1 bytes.
    EXPECT_EQ(moxMallocGuarded(INT32_MAX - 47), nullptr);
    EXPECT_EQ(moxMallocGuarded(INT32_MAX), nullptr);
    EXPECT_EQ(moxMalloc(0), nullptr);
    // Freeing null has to be a no-op on both entry points; the test passes simply by getting past
    // these calls.
    moxFreeGuarded(nullptr);
    moxFree(nullptr);
}

TEST(MoxGuardedHeap, GuardDamageIsReportedAndBlockStillFreed) {
    struct Case {
        const char* what;
        int offset;  // from the block start; negative for the head guard
        uint8_t value;
        const char* expected;  // the lines, in order
    };
    // Offsets are relative to a 10-byte block. Its tail guard covers 10 to 25, so offset 25 is the
    // sixteenth guard byte, expected to be 32. Offset -28 lies in the header between the size and
    // the field at 8, where a change must produce no report.
    const Case cases[] = {
        {"byte after a 10-byte block", 10, 0, "error, memory out of tail bounds  2 to 0\n"},
        {"last tail byte", 25, 0xFF, "error, memory out of tail bounds  32 to 255\n"},
        {"byte before the block", -1, 7, "error, memory out of head bounds  32 to 7\n"},
        {"first head byte", -16, 9, "error, memory out of head bounds  2 to 9\n"},
        {"header size field is outside the guards", -32 + 4, 0x77, ""},
    };
    for (const Case& c : cases) {
        MoxLogCapture log;
        auto* p = static_cast<uint8_t*>(moxMallocGuarded(10));
        ASSERT_NE(p, nullptr);
        // Filling all ten bytes shows that writes inside the block leave the guards intact, so the
        // one damaged byte is the only thing to report.
        std::memset(p, 0xEE, 10);
        p[c.offset] = c.value;
        // Each report goes to the log and to stdout, so both are captured and compared with the
        // same text. For the header case both must stay empty.
        testing::internal::CaptureStdout();
        moxFreeGuarded(p);
        const std::string out = testing::internal::GetCapturedStdout();
        std::string texts;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.priority, 6) << c.what;
            EXPECT_EQ(line.tag, "LOG_DBG") << c.what;
            texts += line.text;
        }
        EXPECT_EQ(texts, c.expected) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
    // Damage on both sides at the same position: head first, then tail, for every position.
    MoxLogCapture log;
    // Guard index 0 is damaged on both sides and index 1 on the head only. The expected head,
    // tail, head order holds only if the check walks both guards together; scanning the whole head
    // first would put the tail line last.
    auto* p = static_cast<uint8_t*>(moxMallocGuarded(4));
    ASSERT_NE(p, nullptr);
    p[-16] = 0;
    p[4] = 1;
    p[-15] = 0;
    testing::internal::CaptureStdout();
    moxFreeGuarded(p);
    // The text is dropped here because the log is what gets compared, but the capture still has to
    // be ended.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.all(),
              "6/LOG_DBG: error, memory out of head bounds  2 to 0\n"
              "6/LOG_DBG: error, memory out of tail bounds  2 to 1\n"
              "6/LOG_DBG: error, memory out of head bounds  4 to 0\n");
}

TEST(MoxMemCtx, PoolContextAndAllocations) {
    MoxLogCapture log;
    void* ctx = moxMemCtxCreate();
    ASSERT_NE(ctx, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(ctx);
    // The context is itself a guarded block of 56 bytes, and its last 16 bytes must start out
    // zero. This is read before the context is used for anything.
    for (int i = 40; i < 56; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(headerInt(ctx, 0), 56);
    void* block = moxMemCtxAlloc(ctx, 24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(headerInt(block, 0), 24);
    // The block must survive this call, because it is released with its context two lines further
    // down.
    moxMemCtxFree(nullptr, block);  // no context: left alone
    moxMemCtxFree(ctx, nullptr);
    moxMemCtxFree(ctx, block);
    EXPECT_TRUE(log.lines().empty()) << log.all();

    testing::internal::CaptureStdout();
    // Zero and negative sizes are refused with or without a context, each with one message. The
    // log was empty up to here, so exactly two lines are expected.
    EXPECT_EQ(moxMemCtxAlloc(ctx, 0), nullptr);
    EXPECT_EQ(moxMemCtxAlloc(nullptr, -8), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Malloc Creat Error!\nMalloc Creat Error!\n");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "Malloc Creat Error!\n");
    EXPECT_EQ(log.lines()[0].priority, 6);
    EXPECT_EQ(log.lines()[0].tag, "LOG_DBG");
    moxMemCtxDestroy(ctx);
    // Both guard messages contain "bounds", so a count of zero covers the head and tail of every
    // block freed in this test.
    EXPECT_EQ(log.count("bounds"), 0) << log.all();
}

TEST(MoxLegacyMemMgr, LoadedWithAllEntryPoints) {
    moxLegacyMemMgr* mgr = moxLegacyMemMgr::get();
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(moxLegacyMemMgr::get(), mgr);
    EXPECT_TRUE(mgr->loaded);
    EXPECT_NE(mgr->handle, nullptr);
    // The function pointers are cast to one common type so that a single loop can check that every
    // entry point was resolved.
    const void* entries[] = {
        reinterpret_cast<const void*>(mgr->memMgrCreate),      reinterpret_cast<const void*>(mgr->memMgrCreateV1),
        reinterpret_cast<const void*>(mgr->memMgrCreateV2),    reinterpret_cast<const void*>(mgr->memAlloc),
        reinterpret_cast<const void*>(mgr->memFree),           reinterpret_cast<const void*>(mgr->memMgrDestroy),
        reinterpret_cast<const void*>(mgr->getMaxAllocMemSize), reinterpret_cast<const void*>(mgr->memGetUsedSize),
        reinterpret_cast<const void*>(mgr->memDumpMemMgrStack),
    };
    for (const void* entry : entries) {
        EXPECT_NE(entry, nullptr);
    }
}

TEST(MoxLegacyMemMgr, HooksGoThroughTheManager) {
    moxLegacyMemMgr* mgr = moxLegacyMemMgr::get();
    ASSERT_NE(mgr, nullptr);
    MoxLogCapture log;

    // Without a manager handle: the library's heap, counted by the library.
    const int64_t before = mgr->memGetUsedSize(nullptr);
    // The library's used size must rise by exactly 100. A block from the guarded heap would leave
    // that count unchanged.
    void* block = moxMallocEx(nullptr, 100, 0, 0, "HooksGoThroughTheManager", __LINE__);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mgr->memGetUsedSize(nullptr), before + 100);
    std::memset(block, 1, 100);
    moxFreeEx(nullptr, block);
    EXPECT_EQ(mgr->memGetUsedSize(nullptr), before);

    // A manager handle reaches the library unchanged: its limit decides.
    void* ctx = mgr->memMgrCreate(1000, "hooks");
    ASSERT_NE(ctx, nullptr);
    // The manager was created with a limit of 1000. The first 600 bytes fit, the second request
    // would make 1200 and gets null, and the used size stays at 600.
    void* a = moxMallocEx(ctx, 600, 0, 0, "HooksGoThroughTheManager", __LINE__);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(moxMallocEx(ctx, 600, 0, 0, "HooksGoThroughTheManager", __LINE__), nullptr);
    EXPECT_EQ(mgr->memGetUsedSize(ctx), 600);

    // Images of the creation hooks come from the manager too.
    VImage img = moxImageCreateV2NoPad(ctx, 16, 8, kVIFormatNV21);
    ASSERT_NE(img.data[0], nullptr);
    // An NV21 image of 16 by 8 without padding takes 128 bytes of luma and 64 of chroma, 192 in
    // all. The total of 792 still fits the limit.
    EXPECT_EQ(mgr->memGetUsedSize(ctx), 600 + 16 * 8 * 3 / 2);
    // The image and the block go back to the manager they came from, so that its used size is zero
    // before it is destroyed.
    EXPECT_EQ(moxImageReleaseV2(ctx, &img), 0);
    moxFreeEx(ctx, a);
    EXPECT_EQ(mgr->memGetUsedSize(ctx), 0);
    EXPECT_EQ(mgr->memMgrDestroy(ctx), 0);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

}  // namespace
