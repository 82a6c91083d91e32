// The allocation hooks when the legacy memory manager does not load: its own process, since the
// library is looked for once. MOX_LEGACY_CANDIDATE names what the loader is pointed at and
// MOX_EXPECTED_MESSAGE the one line the failed load must write.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mox/mox_mem.h"
#include "mox/mox_test_seams.h"
#include "mox_log_capture.h"

namespace {

using moxtest::MoxLogCapture;

TEST(MoxLegacyMemMgrFallback, GuardedHeapServesTheHooks) {
    const char* candidates[] = {MOX_LEGACY_CANDIDATE};
    moxLegacyMemMgrSetCandidates(candidates, 1);

    MoxLogCapture log;
    testing::internal::CaptureStdout();
    void* ctx = reinterpret_cast<void*>(uintptr_t{0x1234});  // ignored on the guarded path
    auto* block = static_cast<uint8_t*>(moxMallocEx(ctx, 100, 0, 0, "GuardedHeapServesTheHooks", __LINE__));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(moxLegacyMemMgr::get(), nullptr);

    // A guarded block: its size and guards in place.
    int32_t size = 0;
    std::memcpy(&size, block - 32, sizeof(size));
    EXPECT_EQ(size, 100);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(block[100 + i], 2 * (i + 1));
    }
    std::memset(block, 0x11, 100);
    moxFreeEx(ctx, block);
    EXPECT_EQ(moxMallocEx(ctx, 0, 0, 0, "GuardedHeapServesTheHooks", __LINE__), nullptr);
    moxFreeEx(ctx, nullptr);

    // The failed load is written once, however many hooks follow.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].tag, "LOG_DBG");
    EXPECT_EQ(lines[0].text, MOX_EXPECTED_MESSAGE);
    EXPECT_EQ(out, MOX_EXPECTED_MESSAGE);

    // An incomplete library is closed again.
    if (std::strchr(MOX_LEGACY_CANDIDATE, '/') != nullptr) {
        EXPECT_EQ(dlopen(MOX_LEGACY_CANDIDATE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

}  // namespace
