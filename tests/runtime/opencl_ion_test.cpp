// Share buffers, dma-buf buffers and ION images over the stand-in libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "opencl_test_util.h"
#include "runtime/DirectIoHelper.h"
#include "runtime/IonHelper.h"
#include "runtime/bilta_utils.h"
#include "runtime/exception.h"
#include "runtime/kernel_map.h"
#include "runtime/library_candidates.h"
#include "runtime/opencl_context.h"
#include "test_support.h"

namespace {

// Hooks of the share-buffer stand-in (the same library the helper loaded).
struct ShareBufferHooks {
    ShareBufferHooks() {
        // Opening a library that is already loaded returns the same instance and raises its
        // reference count, so these functions see the counters that the helper's own calls move.
        handle = dlopen(ZB_PLATFORM_LIB_DIR "/libzamu.mempool.so", RTLD_NOW);
        // The member initialisers below have already run, so after a failure the pointers are
        // null. Tests check liveCount before they call through it.
        if (!handle) return;
        liveCount = reinterpret_cast<int (*)()>(dlsym(handle, "zamuShareBufTestLiveCount"));
        refuseNext = reinterpret_cast<void (*)(int)>(dlsym(handle, "zamuShareBufTestRefuseNext"));
        syncCounts = reinterpret_cast<void (*)(int*, int*)>(dlsym(handle, "zamuShareBufTestSyncCounts"));
    }
    ~ShareBufferHooks() {
        // Gives back this object's reference only; the helper's own keeps the library loaded.
        if (handle) dlclose(handle);
    }
    void* handle = nullptr;
    // Buffers allocated and not yet released. Tests compare it with an earlier reading and do not
    // expect an absolute number.
    int (*liveCount)() = nullptr;
    // Called with 1, it makes the next allocation fail, so it belongs directly before the call
    // that should see the refusal.
    void (*refuseNext)(int) = nullptr;
    // Writes the running totals of sync starts and sync ends, in that order; they are not reset
    // between tests, so a baseline has to be read first.
    void (*syncCounts)(int*, int*) = nullptr;
};

// A function-local static: the library is opened at the first use and then shared by the tests,
// not opened while the program starts.
ShareBufferHooks& hooks() {
    static ShareBufferHooks instance;
    return instance;
}

TEST(IonHelper, LoadsTheStandInAndAllocates) {
    // The capture has to be open before the helper is fetched, because the messages about loading
    // are expected in it. An earlier use of the singleton in the same process would have logged
    // them already.
    zbtest::LogCapture logs(6);
    ubo::IonHelper& ion = ubo::IonHelper::getInstance();
    ASSERT_TRUE(ion.hasHandler()) << logs.all();
    // The Android paths come first, each that does not open with its own error line; the build's
    // own library is found after them, and nothing else is an error.
    EXPECT_TRUE(logs.contains("Failed to dlopen /vendor/lib64/libzamu.mempool.so")) << logs.all();
    EXPECT_TRUE(logs.contains("Failed to dlopen /vendor/lib64/libzamu_platform_common.so")) << logs.all();
    EXPECT_TRUE(logs.contains("use mempool")) << logs.all();
    // Level 6 marks an error. It is required for the vendor paths and forbidden for other lines,
    // so an unexpected error fails the test even if loading succeeds.
    for (const zbtest::LogCapture::Line& line : logs.lines()) {
        if (line.text.find("Failed to dlopen /vendor/lib64/") != std::string::npos) {
            EXPECT_EQ(line.level, 6) << line.text;
        } else {
            EXPECT_LT(line.level, 6) << line.text;
        }
    }
    // Fatal, since the next statement calls through this pointer.
    ASSERT_NE(hooks().liveCount, nullptr);

    const int before = hooks().liveCount();
    int fd = -1;
    void* address = nullptr;
    ASSERT_EQ(ion.allocate(4096, &fd, &address, "test"), 0);
    EXPECT_GE(fd, 3);
    ASSERT_NE(address, nullptr);
    // Writing the full 4096 bytes shows that the mapping is writable over the length asked for,
    // not merely non-null.
    std::memset(address, 0xab, 4096);
    EXPECT_EQ(hooks().liveCount(), before + 1);
    EXPECT_EQ(ion.cpuSyncStart(&fd), 0);
    EXPECT_EQ(ion.cpuSyncEnd(&fd), 0);
    EXPECT_EQ(ion.release(&fd, &address), 0);
    EXPECT_EQ(hooks().liveCount(), before);

    // Refusals of the library come back as 6 with its code in the log.
    hooks().refuseNext(1);
    fd = -1;
    address = nullptr;
    EXPECT_EQ(ion.allocate(4096, &fd, &address, "test"), 6);
    EXPECT_TRUE(logs.contains("zamuShareBufAllocWithCache failed. ret -12")) << logs.all();
    // A descriptor number the library did not hand out. Both release and cpuSyncEnd have to report
    // it as 6, the same value as a refused allocation.
    int unknown = 1234;
    void* nothing = nullptr;
    EXPECT_EQ(ion.release(&unknown, &nothing), 6);
    EXPECT_TRUE(logs.contains("zamuShareBufRelease failed. ret ")) << logs.all();
    EXPECT_EQ(ion.cpuSyncEnd(&unknown), 6);
}

// Candidate lists: each path that does not open is passed to miss, in order, with the loader's
// reason; each that opens to accept, and the walk ends at the first one accept takes.
TEST(LibraryCandidates, MissesReportedInOrderAndTheFirstAcceptedKept) {
    // This path exists in the build tree and opens; the two below lie in a directory that does not
    // exist, so the loader itself supplies the failure.
    const std::string real = ZB_PLATFORM_LIB_DIR "/libzamu.mempool.so";
    const std::string a = "/nonexistent/liba.so", b = "/nonexistent/libb.so";
    struct Case {
        std::vector<std::string> paths;
        int refused;                      // libraries accept turns down before taking one
        int taken;                        // index, -1 none
        std::vector<std::string> missed;  // in the order tried
        int offered;                      // libraries passed to accept
    };
    // In {real, a, real} with one refusal, index 0 opens and is turned down, index 1 is a miss,
    // and index 2 is taken, so two libraries were offered. In {real, b} the refusal is followed by
    // a miss and the result is -1: a refused library is not reported as missed.
    const Case cases[] = {
        {{a, real}, 0, 1, {a}, 1},
        {{real, a}, 0, 0, {}, 1},
        {{a, b}, 0, -1, {a, b}, 0},
        {{a, b, real}, 0, 2, {a, b}, 1},
        {{real, a, real}, 1, 2, {a}, 2},
        {{real, b}, 1, -1, {b}, 1},
        {{}, 0, -1, {}, 0},
    };
    for (const Case& c : cases) {
        std::string list;
        for (const std::string& p : c.paths) list += p + " ";
        SCOPED_TRACE("paths " + list + "refused " + std::to_string(c.refused));
        std::vector<std::string> missed;
        // Turns false once a miss comes without a reason text, and stays true when there were no
        // misses.
        bool reasons = true;
        int offered = 0;
        void* kept = nullptr;
        const int taken = ubo::openCandidate(
            c.paths,
            [&](const std::string& path, const char* why) {
                missed.push_back(path);
                reasons = reasons && why != nullptr && why[0] != '\0';
            },
            [&](void* lib, const std::string& path) {
                EXPECT_EQ(path, real);
                // The counter is compared before it rises: with refused = 1 the first library sees
                // 0 < 1 and is turned down, the second sees 1 < 1 and is kept.
                if (offered++ < c.refused) {
                    // The callback owns the handle it is given: it closes the one it turns down,
                    // and the one it keeps is closed after the walk.
                    dlclose(lib);
                    return false;
                }
                kept = lib;
                return true;
            });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(kept != nullptr, c.taken >= 0);
        if (kept != nullptr) dlclose(kept);
        EXPECT_EQ(missed, c.missed);
        EXPECT_EQ(offered, c.offered);
        EXPECT_TRUE(reasons);
    }
}

// Frees descriptor 0 on purpose, since the system hands out the lowest free number, and then
// checks that the buffer still gets 3 or higher. A buffer on 0, 1 or 2 would be mixed up with the
// standard streams.
TEST(IonHelper, DescriptorsAreNeverStandardStreams) {
    ubo::IonHelper& ion = ubo::IonHelper::getInstance();
    ASSERT_TRUE(ion.hasHandler());
    // With descriptor 0 free, a new file would take it; the buffer must not.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    int fd = -1;
    void* address = nullptr;
    // The result is only stored here. A fatal assertion before dup2 would leave the function early
    // and the rest of the process without its standard input.
    const int ret = ion.allocate(64, &fd, &address, "test");
    dup2(savedStdin, 0);
    close(savedStdin);
    ASSERT_EQ(ret, 0);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(ion.release(&fd, &address), 0);
}

// Builds the allocator, descriptor and mapping by hand through the heap library, then checks that
// one call to free() gives back all three and resets the caller's variables.
TEST(DirectIoHelper, FreeReleasesEveryPart) {
    ubo::DirectIoHelper& helper = ubo::DirectIoHelper::getInstance();
    ASSERT_TRUE(helper.loaded());
    void* lib = dlopen(ZB_PLATFORM_LIB_DIR "/libdmabufheap.so", RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto create = reinterpret_cast<void* (*)()>(dlsym(lib, "CreateDmabufHeapBufferAllocator"));
    auto alloc = reinterpret_cast<int (*)(void*, const char*, size_t, unsigned, size_t)>(
        dlsym(lib, "DmabufHeapAllocFileBackend"));
    auto live = reinterpret_cast<int (*)()>(dlsym(lib, "DmabufHeapTestLiveAllocators"));
    // Fatal, as the three pointers are called below and dlsym returns null for a name it cannot
    // find.
    ASSERT_TRUE(create && alloc && live);

    const int before = live();
    void* allocator = create();
    int fd = alloc(allocator, "system", 8192, 0, 0);
    ASSERT_GE(fd, 3);
    void* address = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(address, MAP_FAILED);
    // free() sets fd to -1, so the number is kept aside to check that it was really closed.
    const int oldFd = fd;
    // Unmapping needs the length, which the pointer does not carry, so the 8192 given to mmap is
    // passed again.
    EXPECT_EQ(helper.free(&allocator, &fd, &address, 8192), 0);
    EXPECT_EQ(allocator, nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(address, nullptr);
    // fcntl fails with -1 on a closed descriptor. The check holds because no other file is opened
    // in between that could reuse the number.
    EXPECT_EQ(fcntl(oldFd, F_GETFD), -1);
    EXPECT_EQ(live(), before);

    // Nothing to release: nothing happens.
    void* none = nullptr;
    int noFd = -1;
    void* noAddress = nullptr;
    // Empty values and null pointers are both accepted and count as success.
    EXPECT_EQ(helper.free(&none, &noFd, &noAddress, 0), 0);
    EXPECT_EQ(helper.free(nullptr, nullptr, nullptr, 0), 0);
    // Comes last, because live() points into this library and must not be called once it may be
    // unloaded.
    dlclose(lib);
}

class IonImageTest : public ::testing::Test {
protected:
    // Sets the program sources before the first SetUp() asks for the context, so the kernels
    // created later come from the test set.
    static void SetUpTestSuite() { ubo::ProgramRegistry::instance().setSources(&zbtest::testProgramSources()); }
    static void TearDownTestSuite() {
        // Kernels hold references to their program and context, so the map is emptied before the
        // context is released.
        ubo::getKernelMap().clear();
        ubo::OpenclContext::release();
    }
    void SetUp() override {
        ZB_REQUIRE_OPENCL();
        ctx = ubo::OpenclContext::getInstance("");
        // A fatal failure in SetUp() makes the framework skip the test body, so the tests use ctx
        // and the hooks without checking them again.
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(hooks().liveCount, nullptr);
    }
    // Borrowed from the singleton; the fixture does not delete it, and release() ends it after the
    // last test of the suite.
    ubo::OpenclContext* ctx = nullptr;
};

// Looks at the raw bytes, so padding inside a struct has to be zero too. A length of 0 gives true.
bool isZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

TEST_F(IonImageTest, LayoutOfEachFormatAndDoubleFree) {
    struct Case {
        uint32_t format;
        uint32_t width, height;
        // The width to put into the VImage; -1 means the allocated width. With 90 for a width of
        // 100 the stride stays 128, so it narrows the visible part and not the memory.
        int reported;
        cl_channel_type type;
        // The width is rounded up to 64 pixels and then multiplied by the bytes per pixel: 65
        // becomes 128, and times 3 gives 384. Rounding the 195 bytes instead would give 256.
        int32_t stride;
        uint32_t vimageWidth;
        // The view has one channel per element, so interleaved channels widen it: 65 pixels of
        // three channels are 195 elements, and 10 float pixels are 30.
        size_t clWidth;
    };
    const Case cases[] = {
        {kVIFormatGray, 100, 10, -1, CL_UNSIGNED_INT8, 128, 100, 100},
        {kVIFormatGray, 100, 10, 90, CL_UNSIGNED_INT8, 128, 90, 90},
        {kVIFormatGray, 64, 3, -1, CL_UNORM_INT8, 64, 64, 64},
        {kVIFormatR8G8B8, 64, 4, -1, CL_UNSIGNED_INT8, 192, 64, 192},
        {kVIFormatR8G8B8, 65, 2, -1, CL_UNSIGNED_INT8, 384, 65, 195},
        {kVIFormatRF32GF32BF32, 10, 3, -1, CL_FLOAT, 768, 10, 30},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        const int live = hooks().liveCount();
        VImage image;
        cl_mem_ion_host_ptr ion{};
        std::shared_ptr<cl::Image2D> view;
        ASSERT_EQ(ubo::mallocION(c.width, c.height, c.format, CL_MEM_READ_WRITE, CL_R, c.type, &image, &ion, &view,
                                 "test", c.reported),
                  0)
            << label;
        EXPECT_EQ(hooks().liveCount(), live + 1) << label;
        EXPECT_EQ(image.format, c.format);
        EXPECT_EQ(image.width, c.vimageWidth) << label;
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.stride[0], c.stride) << label;
        ASSERT_NE(image.data[0], nullptr);
        // Both structs name the same memory; ion is what the OpenCL side gets and image is what
        // the CPU uses.
        EXPECT_EQ(ion.ion_hostptr, image.data[0]);
        EXPECT_GE(ion.ion_filedesc, 3);
        ASSERT_TRUE(view);
        EXPECT_EQ(zbtest::imageInfo(*view, CL_IMAGE_WIDTH), c.clWidth) << label;
        EXPECT_EQ(zbtest::imageInfo(*view, CL_IMAGE_HEIGHT), c.height);
        // The pitch has to equal the CPU stride, or the kernel and the CPU would disagree on where
        // the second row begins.
        EXPECT_EQ(zbtest::imageInfo(*view, CL_IMAGE_ROW_PITCH), static_cast<size_t>(c.stride)) << label;
        // The whole buffer is there: aligned rows times the height.
        std::memset(image.data[0], 0x5c, static_cast<size_t>(c.stride) * c.height);

        // The view lies over the share buffer, so it goes before the memory under it is released.
        view.reset();
        EXPECT_EQ(ubo::freeION(&image, &ion), 0);
        EXPECT_EQ(hooks().liveCount(), live) << label;
        // Clearing the structs is what lets the second call below find nothing to release.
        EXPECT_TRUE(isZero(&image, sizeof(image)));
        EXPECT_EQ(ion.ion_hostptr, nullptr);
        EXPECT_EQ(ubo::freeION(&image, &ion), 0);  // a second release does nothing
        EXPECT_EQ(hooks().liveCount(), live) << label;
    }
}

// Runs the ways mallocIONOn can fail, some with a returned code and some with an exception, and
// checks after each that the share buffer is gone and the outputs are empty. Device descriptions
// are edited copies, so branches for other GPUs run on the device at hand.
TEST_F(IonImageTest, FailuresLeaveNothingAllocated) {
    const ubo::OpenclDeviceInfo real = ctx->device_info();
    ubo::OpenclDeviceInfo mali = real;
    // Cleared along with the GPU type, since the device that runs the tests may be a CPU and the
    // copy has to pass for a GPU.
    mali.cpuDevice = false;
    mali.gpuType = ubo::kGpuMali;  // the import entry point is missing here
    ubo::OpenclDeviceInfo adreno = real;
    adreno.cpuDevice = false;
    adreno.gpuType = ubo::kGpuAdreno;  // the vendor host-pointer flags are refused here
    ubo::OpenclDeviceInfo unknownVendor = real;
    unknownVendor.cpuDevice = false;
    unknownVendor.vendor = "Intel(R) Corporation ";  // not exactly the Intel vendor
    struct Case {
        const char* label;
        const ubo::OpenclDeviceInfo* info;
        uint32_t format, width, height;
        int ret;          // when no exception
        // Decides which half of the loop body runs: text means an exception is expected and ret is
        // not looked at, null means a return code and a log line.
        const char* what;  // start of the exception text, or null
        const char* log;
    };
    // The last row needs 40000 x 12 x 20000 = 9,600,000,000 bytes, far above the 2,147,483,647 an
    // int can hold, so it ends with 5. The width row is one pixel over the limit but two rows
    // high, so its memory need stays small and the width check is what fails.
    const Case cases[] = {
        {"unsupported format", &real, kVIFormatNV12, 64, 64, 4, nullptr, "unsupported image format! format 0x11"},
        {"unsupported GPU", &unknownVendor, kVIFormatGray, 64, 64, 4, nullptr, "unsupported opencl DeviceType!"},
        {"image wider than the device allows", &real, kVIFormatGray,
         static_cast<uint32_t>(real.maxImage2DWidth + 1), 2, 0,
         "Expected width <= device_info().maxImage2DWidth to be True, but got False.", nullptr},
        {"dma-buf import fails", &mali, kVIFormatGray, 64, 64, 0, "clImportMemoryARM failed, err -59", nullptr},
        {"host-pointer buffer refused", &adreno, kVIFormatGray, 64, 64, 0, "allocateBuffer failed, err ", nullptr},
        {"size beyond the allocator's int", &real, kVIFormatRF32GF32BF32, 40000, 20000, 5, nullptr,
         "allocate ion buffer failed! Maybe no memory!"},
    };
    for (const Case& c : cases) {
        const int live = hooks().liveCount();
        zbtest::LogCapture logs(6);
        VImage image;
        // Filled with a pattern so that the zero check after an exception proves the struct was
        // cleared and not merely left as it came.
        std::memset(&image, 0x77, sizeof(image));
        cl_mem_ion_host_ptr ion{};
        std::shared_ptr<cl::Image2D> view;
        if (c.what) {
            try {
                ubo::mallocIONOn(*ctx, *c.info, c.width, c.height, c.format, CL_MEM_READ_WRITE, CL_R,
                                 CL_UNSIGNED_INT8, &image, &ion, &view, "test");
                // Reached only if the call returns normally; without it a missing exception would
                // go unnoticed.
                ADD_FAILURE() << c.label << ": no exception";
            } catch (const ubo::Error& e) {
                // rfind with position 0 tests for a prefix, so the text after it, such as an error
                // number that varies by driver, is left open.
                EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << c.label << ": " << e.what();
            }
            EXPECT_TRUE(isZero(&image, sizeof(image))) << c.label;
        } else {
            EXPECT_EQ(ubo::mallocIONOn(*ctx, *c.info, c.width, c.height, c.format, CL_MEM_READ_WRITE, CL_R,
                                       CL_UNSIGNED_INT8, &image, &ion, &view, "test"),
                      c.ret)
                << c.label;
            EXPECT_TRUE(logs.contains(c.log)) << c.label << "\n" << logs.all();
        }
        EXPECT_EQ(hooks().liveCount(), live) << c.label << ": the share buffer stayed allocated";
        EXPECT_EQ(ion.ion_hostptr, nullptr) << c.label;
        EXPECT_FALSE(view) << c.label;
        // A caller may release after a failed call as well: ion holds no host pointer, so this
        // returns 0 and the live count stays put.
        EXPECT_EQ(ubo::freeION(&image, &ion), 0) << c.label;
        EXPECT_EQ(hooks().liveCount(), live) << c.label;
    }

    // The allocator refusing: its code is passed on.
    hooks().refuseNext(1);
    zbtest::LogCapture logs(6);
    VImage image{};
    cl_mem_ion_host_ptr ion{};
    std::shared_ptr<cl::Image2D> view;
    EXPECT_EQ(ubo::mallocION(64, 64, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &image, &ion, &view,
                             "test"),
              6);
    EXPECT_TRUE(logs.contains("allocate ion buffer failed! ret 6")) << logs.all();
}

// The On variants take the GPU type as an argument, which lets the Mali path run here; the
// library's counters show which sync call was made.
TEST_F(IonImageTest, CacheMaintenanceOnlyOnMali) {
    VImage image{};
    cl_mem_ion_host_ptr ion{};
    std::shared_ptr<cl::Image2D> view;
    ASSERT_EQ(ubo::mallocION(64, 2, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &image, &ion, &view,
                             "test"),
              0);
    const int fd = ion.ion_filedesc;
    int starts0 = 0, ends0 = 0, starts = 0, ends = 0;
    // Baseline for the comparisons below, since earlier tests have moved the counters already.
    hooks().syncCounts(&starts0, &ends0);

    // This device, Adreno and the other GPUs: nothing is called.
    EXPECT_EQ(ubo::syncCPU2DDR(fd), 0);
    EXPECT_EQ(ubo::syncDDR2CPU(fd), 0);
    EXPECT_EQ(ubo::syncCPU2DDROn(ubo::kGpuAdreno, fd), 0);
    EXPECT_EQ(ubo::syncDDR2CPUOn(ubo::kGpuOther, fd), 0);
    hooks().syncCounts(&starts, &ends);
    EXPECT_EQ(starts, starts0);
    EXPECT_EQ(ends, ends0);

    // Mali: CPU writes end with a clean (sync end), CPU reads start with an invalidate.
    EXPECT_EQ(ubo::syncCPU2DDROn(ubo::kGpuMali, fd), 0);
    hooks().syncCounts(&starts, &ends);
    // One call in this direction raises the ends by one and leaves the starts alone; a swap of the
    // two directions would show here.
    EXPECT_EQ(ends, ends0 + 1);
    EXPECT_EQ(starts, starts0);
    EXPECT_EQ(ubo::syncDDR2CPUOn(ubo::kGpuMali, fd), 0);
    hooks().syncCounts(&starts, &ends);
    EXPECT_EQ(starts, starts0 + 1);

    zbtest::LogCapture logs(6);
    // The library does not know this number. The error appears because Mali reaches the library;
    // the types tested above return 0 without asking it.
    EXPECT_EQ(ubo::syncCPU2DDROn(ubo::kGpuMali, 4321), 6);
    EXPECT_TRUE(logs.contains("syncCPU2DDR failed! ret 6")) << logs.all();
    EXPECT_EQ(ubo::syncDDR2CPUOn(ubo::kGpuMali, 4321), 6);
    EXPECT_TRUE(logs.contains("syncDDR2CPU failed! ret 6")) << logs.all();

    view.reset();
    ubo::freeION(&image, &ion);
}

TEST_F(IonImageTest, KernelOnIonImagesWithoutCopies) {
    // The rows are 128 bytes long, leaving 28 padding columns. Neither 100 nor 21 is a multiple of
    // the 32 x 32 group size used below, so work that falls short or spills over at the edges
    // would show.
    const uint32_t w = 100;
    const uint32_t h = 21;
    VImage src{}, dst{};
    cl_mem_ion_host_ptr srcIon{}, dstIon{};
    std::shared_ptr<cl::Image2D> srcView, dstView;
    ASSERT_EQ(ubo::mallocION(w, h, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &src, &srcIon, &srcView,
                             "src"),
              0);
    ASSERT_EQ(ubo::mallocION(w, h, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &dst, &dstIon, &dstView,
                             "dst"),
              0);
    // The CPU writes the source in place, padding columns included.
    for (uint32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < src.stride[0]; ++x) src.data[0][y * src.stride[0] + x] = static_cast<uint8_t>(x * 3 + y * 7);
        // A known filler in the target: pixels the kernel skipped and padding it wrote to both
        // stand out later.
        std::memset(dst.data[0] + y * dst.stride[0], 0xee, static_cast<size_t>(dst.stride[0]));
    }
    // The order matters on devices that need cache maintenance: CPU writes go out to memory before
    // the kernel reads them, and the matching call for the result follows the kernel.
    ASSERT_EQ(ubo::syncCPU2DDR(srcIon.ion_filedesc), 0);

    ubo::getKernelMap()["ion_invert"] = ctx->createKernel("alpha", "ion_invert");
    {
        // A copied cl::Kernel still refers to the same kernel object, so the arguments are shared.
        // The lock is held from the lookup to the end of the run so that another user cannot
        // change them in between.
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        cl::Kernel kernel = ubo::getKernelMap().at("ion_invert");
        kernel.setArg(0, *srcView);
        kernel.setArg(1, *dstView);
        ctx->enqueueKernel2D(kernel, {static_cast<int>(w), static_cast<int>(h)}, {32, 32}, nullptr);
        // Enqueuing does not wait. Without this the CPU could read the target before the kernel
        // has written it.
        ASSERT_EQ(clFinish(ctx->getQueue()()), CL_SUCCESS);
    }
    ASSERT_EQ(ubo::syncDDR2CPU(dstIon.ion_filedesc), 0);

    // The CPU reads the result where the kernel wrote it; the padding is untouched.
    for (uint32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < dst.stride[0]; ++x) {
            const uint8_t got = dst.data[0][y * dst.stride[0] + x];
            // The source value wraps to a byte before it is inverted: at x = 99, y = 20 the sum is
            // 437, which becomes 181, and 255 - 181 = 74. From x = 100 on the filler must still be
            // there.
            const uint8_t want = static_cast<uint32_t>(x) < w ? static_cast<uint8_t>(255 - static_cast<uint8_t>(x * 3 + y * 7))
                                                                : 0xee;
            ASSERT_EQ(got, want) << "at " << x << "," << y;
        }
    }
    // Taken apart from the top down: first the kernel that was given the images, then the views,
    // and last the memory under them.
    ubo::getKernelMap().clear();
    srcView.reset();
    dstView.reset();
    EXPECT_EQ(ubo::freeION(&src, &srcIon), 0);
    EXPECT_EQ(ubo::freeION(&dst, &dstIon), 0);
}

}  // namespace
