// The OpenCL context on the host's OpenCL implementation: device choice, setup, launches,
// memory objects, the kernel map and the prelude's helpers.
#if !defined(__aarch64__) && defined(__clang__)
#include <immintrin.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kel/kel_utils.h"
#include "opencl_test_util.h"
#include "runtime/exception.h"
#include "runtime/kernel_map.h"
#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"
#include "test_support.h"

namespace {

// Rounding through IEEE half precision: the compiler's half type, or on x86 under clang (no
// _Float16 before clang 15) the F16C conversions of x86-64-v3, which round the same way.
#if defined(__aarch64__)
float throughHalf(float v) { return static_cast<float>(static_cast<__fp16>(v)); }
#elif defined(__clang__)
float throughHalf(float v) { return _cvtsh_ss(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT)); }
#else
float throughHalf(float v) { return static_cast<float>(static_cast<_Float16>(v)); }
#endif

// The suite shares one cache folder, and getInstance returns the existing context until release()
// is called. A test may therefore find a context left by an earlier one, and those that look at
// setup itself release it first. The folder is held by a static pointer because the suite hooks
// create and delete it while no fixture object exists.
class OpenclContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ubo::ProgramRegistry::instance().setSources(&zbtest::testProgramSources());
        cacheDir_ = new zbtest::TempDir();
    }
    static void TearDownTestSuite() {
        // Kernels in the global map refer to the context, so they go first. The folder goes last,
        // when no context uses it any more.
        ubo::getKernelMap().clear();
        ubo::OpenclContext::release();
        delete cacheDir_;
        cacheDir_ = nullptr;
    }
    void SetUp() override { ZB_REQUIRE_OPENCL(); }

    static ubo::OpenclContext* context() { return ubo::OpenclContext::getInstance(cacheDir_->path()); }
    static std::string cacheFile() { return cacheDir_->file(ubo::kProgramCacheFileName); }

    static zbtest::TempDir* cacheDir_;
};

zbtest::TempDir* OpenclContextTest::cacheDir_ = nullptr;

// Returns the text of the ubo::Error that f throws, or a marker that fits none of the expected
// texts, so one comparison catches both a wrong message and a missing exception. Exceptions of
// other types pass through to gtest.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ubo::Error& e) {
        return e.what();
    }
    return "<no ubo::Error>";
}

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

TEST_F(OpenclContextTest, SetupOnTheFallbackDevice) {
    // An earlier test may have set up the context already. Releasing it and starting the capture
    // before context() makes the device lines appear again where they can be checked.
    ubo::OpenclContext::release();
    zbtest::LogCapture logs(6);
    ubo::OpenclContext* ctx = context();
    ASSERT_NE(ctx, nullptr);
    const ubo::OpenclDeviceInfo& info = ctx->device_info();

    // The platform has only a CPU device: it is taken with an info line, as an "other" GPU.
    EXPECT_TRUE(logs.contains("no GPU device on the platform, using its first device of any type")) << logs.all();
    EXPECT_TRUE(info.cpuDevice);
    EXPECT_EQ(info.gpuType, ubo::kGpuOther);
    EXPECT_FALSE(info.name.empty());
    EXPECT_TRUE(logs.contains("CL_DEVICE_NAME: " + info.name)) << logs.all();
    EXPECT_TRUE(logs.contains("CL_DRIVER_VERSION: " + info.driverVersion)) << logs.all();
    EXPECT_TRUE(logs.contains("CL_DEVICE_MAX_COMPUTE_UNITS: ")) << logs.all();
    EXPECT_FALSE(logs.contains("CL_CONTEXT_PRIORITY_HINT_QCOM"));
    // The key is computed from these four strings, which ties a cache file to the device and to
    // the driver version that compiled its binaries.
    EXPECT_EQ(info.deviceKey, ubo::computeDeviceKey(info.name, info.vendor, info.version, info.driverVersion));
    EXPECT_GE(info.maxImage2DWidth, 2048u);
    EXPECT_EQ(info.maxWorkItemSizes.size(), 3u);
    EXPECT_GE(info.maxComputeUnits, 1u);

    // No cl_khr_fp16 and no CL_RG images here: the precision type is float and two-channel
    // images are twice-as-wide CL_R images, told to the prelude by the build options.
    EXPECT_FALSE(info.fp16);
    EXPECT_TRUE(startsWith(ctx->getBuildOptions(), "-cl-std=CL2.0 -cl-mad-enable")) << ctx->getBuildOptions();
    // The define is passed exactly when the device has no two-channel images, and the width scale
    // is 2 in the same case. If the two disagreed, kernels and host code would count columns
    // differently.
    EXPECT_EQ(ctx->getBuildOptions().find("-DZB_RG_AS_R") != std::string::npos, !info.rgImages);
    EXPECT_EQ(ctx->twoChannelScale(), info.rgImages ? 1u : 2u);

    // The first setup of the process found no file, compiled and wrote it.
    EXPECT_TRUE(kel::FileOps::exists(cacheFile()));
    // With a context in place the folder argument has no effect: the empty name neither turns the
    // cache off nor sets up a second context.
    EXPECT_EQ(ubo::OpenclContext::getInstance(""), ctx);
}

TEST_F(OpenclContextTest, DeviceChoiceWithAndWithoutFallback) {
    std::vector<cl::Platform> platforms;
    ASSERT_EQ(cl::Platform::get(&platforms), CL_SUCCESS);
    ASSERT_FALSE(platforms.empty());

    // Without the fallback a platform without a GPU device fails as the context's setup does.
    zbtest::LogCapture logs(6);
    const std::string message = messageOf([&] { ubo::OpenclContext::selectDevice(platforms.front(), false); });
    EXPECT_TRUE(startsWith(message, "Failed to get OPENCL devices\nException raised from init at ")) << message;
    EXPECT_TRUE(logs.contains("Failed to get OPENCL devices")) << logs.all();

    cl::Device device = ubo::OpenclContext::selectDevice(platforms.front(), true);
    ASSERT_NE(device(), nullptr);
    cl_device_type type = 0;
    clGetDeviceInfo(device(), CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
    // The device type is a bit field that may carry further bits, such as the default one, so it
    // is masked rather than compared.
    EXPECT_NE(type & CL_DEVICE_TYPE_CPU, 0u);
}

TEST_F(OpenclContextTest, NewContextAfterReleaseReadsNoFile) {
    ubo::OpenclContext* first = context();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(kel::FileOps::exists(cacheFile()));
    // With the file gone, a setup that relied on it would have to compile and write it again.
    // Either would show below, in the log or as a new file.
    std::remove(cacheFile().c_str());

    ubo::OpenclContext::release();
    zbtest::LogCapture logs(6);
    ubo::OpenclContext* second = context();
    ASSERT_NE(second, nullptr);
    // The registry still holds the binaries: no file read, none written, kernels still made.
    EXPECT_FALSE(logs.contains("Trying to compile from sources")) << logs.all();
    EXPECT_FALSE(kel::FileOps::exists(cacheFile()));
    EXPECT_NO_THROW(second->createKernel("beta", "add_one"));
}

TEST_F(OpenclContextTest, ConcurrentFirstCallsMakeOneContext) {
    ubo::OpenclContext::release();
    zbtest::LogCapture logs(6);
    constexpr int kThreads = 4;
    // The counter holds each thread until all four are running, so that their first calls overlap
    // as far as the scheduler allows. Each thread writes just its own slot of a vector sized
    // beforehand, so the slots need no lock, and the joins come before the checks read them.
    std::atomic<int> ready{0};
    std::vector<ubo::OpenclContext*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            seen[i] = context();
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
    EXPECT_NE(seen[0], nullptr);
    // Equal pointers alone would miss a context that was set up and then thrown away; a second
    // setup would log the device name again.
    EXPECT_EQ(logs.count("CL_DEVICE_NAME: "), 1) << logs.all();
}

TEST_F(OpenclContextTest, CreateKernelBuildsEachProgramOnce) {
    ubo::OpenclContext* ctx = context();
    cl::Kernel fill = ctx->createKernel("alpha", "fill_value");
    cl::Kernel sizes = ctx->createKernel("alpha", "global_size");
    cl_program a = nullptr;
    cl_program b = nullptr;
    // The query adds no reference to the program, so there is nothing to release. Equal handles
    // mean that the second createKernel reused the program built for the first.
    clGetKernelInfo(fill(), CL_KERNEL_PROGRAM, sizeof(a), &a, nullptr);
    clGetKernelInfo(sizes(), CL_KERNEL_PROGRAM, sizeof(b), &b, nullptr);
    EXPECT_EQ(a, b);

    // The two failures stay distinguishable: a known program without such a kernel fails at kernel
    // creation, an unknown one already at the lookup of its binary.
    const std::string missingKernel = messageOf([&] { ctx->createKernel("alpha", "no_such_kernel"); });
    EXPECT_TRUE(startsWith(missingKernel, "Failed to create kernel no_such_kernel, program alpha\n")) << missingKernel;
    EXPECT_NE(missingKernel.find("raised from createKernel"), std::string::npos) << missingKernel;
    const std::string missingProgram = messageOf([&] { ctx->createKernel("gamma", "x"); });
    EXPECT_TRUE(startsWith(missingProgram, "Failed to find program binary gamma\n")) << missingProgram;
}

// Launches the size probe through the kernel map, as a launcher does, and returns what it saw.
std::vector<int> launchedSizes(ubo::OpenclContext* ctx, const std::vector<int>& global, const std::vector<int>& local) {
    // The four slots are the launched global width and height, then the local ones. A -1 that is
    // still there at the end was not written by the kernel.
    std::vector<int> out(4, -1);
    cl::Buffer buffer(ctx->getContext(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, out.size() * sizeof(int), out.data());
    {
        // Copying a cl::Kernel copies the handle, not the kernel object, so the argument set here
        // is visible to other users of the map. The lock is held from the lookup until clFinish,
        // so that no other launcher changes it in between.
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        auto found = ubo::getKernelMap().find("global_size");
        if (found == ubo::getKernelMap().end()) {
            ADD_FAILURE() << "can not find kernel name: global_size";
            return out;
        }
        cl::Kernel kernel = found->second;
        kernel.setArg(0, buffer);
        ctx->enqueueKernel2D(kernel, global, local, nullptr);
        EXPECT_EQ(clFinish(ctx->getQueue()()), CL_SUCCESS);
    }
    EXPECT_EQ(zbtest::readBuffer(*ctx, buffer, out.size() * sizeof(int), out.data()), CL_SUCCESS);
    return out;
}

TEST_F(OpenclContextTest, EnqueueRoundsGlobalSizeToWholeGroups) {
    ubo::OpenclContext* ctx = context();
    ubo::getKernelMap()["global_size"] = ctx->createKernel("alpha", "global_size");
    struct Case {
        std::vector<int> global, local, launched;
    };
    // Each global size is rounded up to a multiple of its local size: 100 in groups of 16 needs 7
    // groups and becomes 112, and 37 becomes 48. 64 over 32 stays, 1 grows to a full group of 32,
    // and a local size of 1 leaves 7 as it is.
    const Case cases[] = {
        {{100, 37}, {16, 16}, {112, 48, 16, 16}},
        {{64, 32}, {32, 32}, {64, 32, 32, 32}},
        {{1, 1}, {32, 32}, {32, 32, 32, 32}},
        {{33, 7}, {32, 1}, {64, 7, 32, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launchedSizes(ctx, c.global, c.local), c.launched) << c.global[0] << "x" << c.global[1];
    }
    ubo::getKernelMap().clear();
}

TEST_F(OpenclContextTest, EnqueueChecksSizesBeforeLaunching) {
    ubo::OpenclContext* ctx = context();
    cl::Kernel kernel = ctx->createKernel("alpha", "global_size");
    std::vector<int> out(4, -1);
    cl::Buffer buffer(ctx->getContext(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, out.size() * sizeof(int), out.data());
    kernel.setArg(0, buffer);
    struct Case {
        std::vector<int> global, local;
        const char* message;
    };
    // One rule is broken per case: both lists need exactly two sizes, and each size must be above
    // zero. Sizes are signed, so -3 is refused by the same check as 0 instead of becoming a huge
    // unsigned size.
    const Case cases[] = {
        {{8, 8, 8}, {8, 8}, "Expected N == globalSize.size() to be True, but got False."},
        {{8, 8}, {8}, "Expected N == localSize.size() to be True, but got False."},
        {{0, 8}, {8, 8}, "Expected globalSize[i] > 0 to be True, but got False."},
        {{8, 8}, {8, 0}, "Expected localSize[i] > 0 to be True, but got False."},
        {{8, -3}, {8, 8}, "Expected globalSize[i] > 0 to be True, but got False."},
    };
    for (const Case& c : cases) {
        const std::string message = messageOf([&] { ctx->enqueueKernel2D(kernel, c.global, c.local, nullptr); });
        EXPECT_TRUE(startsWith(message, std::string(c.message) + "\nException raised from enqueueKernel2D at "))
            << message;
    }
    // Had a refused call queued the kernel after all, clFinish would let it write first, so the -1
    // values read back show that nothing ran.
    ASSERT_EQ(clFinish(ctx->getQueue()()), CL_SUCCESS);
    ASSERT_EQ(zbtest::readBuffer(*ctx, buffer, out.size() * sizeof(int), out.data()), CL_SUCCESS);
    EXPECT_EQ(out, std::vector<int>(4, -1)) << "a refused launch ran";
}

TEST_F(OpenclContextTest, ImageAllocationChecksLimitsAndFormats) {
    ubo::OpenclContext* ctx = context();
    const size_t maxW = ctx->device_info().maxImage2DWidth;
    const size_t maxH = ctx->device_info().maxImage2DHeight;

    std::string message =
        messageOf([&] { ctx->allocateImage2D(maxW + 1, 4, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr); });
    EXPECT_TRUE(startsWith(message, "Expected width <= device_info().maxImage2DWidth to be True, but got False.\n"
                                    "Exception raised from allocateImage2D"))
        << message;
    message = messageOf([&] { ctx->allocateImage2D(4, maxH + 1, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr); });
    EXPECT_TRUE(startsWith(message, "Expected height <= device_info().maxImage2DHeight to be True, but got False."))
        << message;
    // The size checks pass here, and 0 is no channel order, so the error code comes from the image
    // creation in OpenCL.
    message = messageOf([&] { ctx->allocateImage2D(4, 4, 0, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr); });
    EXPECT_TRUE(startsWith(message, "allocateImage2Dfailed, err -")) << message;

    std::shared_ptr<cl::Image2D> plain = ctx->allocateImage2D(maxW, 2, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    EXPECT_EQ(zbtest::imageInfo(*plain, CL_IMAGE_WIDTH), maxW);

    // A two-channel request becomes what the device has, with the width in columns.
    std::shared_ptr<cl::Image2D> chroma = ctx->allocateImage2D(10, 4, CL_RG, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    // The width is requested in pairs: 10 pairs take 10 columns as CL_RG or 20 columns as CL_R.
    EXPECT_EQ(zbtest::imageInfo(*chroma, CL_IMAGE_WIDTH), 10 * ctx->twoChannelScale());
    cl_image_format format{};
    clGetImageInfo((*chroma)(), CL_IMAGE_FORMAT, sizeof(format), &format, nullptr);
    EXPECT_EQ(format.image_channel_order, ctx->device_info().rgImages ? CL_RG : CL_R);

    message = messageOf([&] { ctx->allocateBuffer(64, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, nullptr); });
    EXPECT_TRUE(startsWith(message, "allocateBuffer failed, err -")) << message;
}

TEST_F(OpenclContextTest, WrappedMemoryIsReleasedOnce) {
    ubo::OpenclContext* ctx = context();
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(ctx->getContext()(), CL_MEM_READ_WRITE, 256, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clRetainMemObject(mem), CL_SUCCESS);  // the test's own reference
    // Creation gives one reference and the retain above a second. The wrapper takes over one of
    // them, both shared_ptr copies share it, and the last reset gives it back, which leaves 1. The
    // test's own reference keeps mem valid for the query that follows.
    std::shared_ptr<cl::Buffer> wrapped = ctx->wrapBuffer(mem);
    std::shared_ptr<cl::Buffer> copy = wrapped;
    wrapped.reset();
    copy.reset();
    cl_uint references = 0;
    ASSERT_EQ(ubo::OpenclSymbols::getInstance().clGetMemObjectInfo(mem, CL_MEM_REFERENCE_COUNT, sizeof(references),
                                                                   &references, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(references, 1u);
    clReleaseMemObject(mem);
}

// CPU reference of the linear filter of OpenCL images (pair centres at +0.5, edges clamped).
float sampleReference(const std::vector<uint8_t>& pairs, int w, int h, float x, float y, int channel) {
    auto at = [&](int px, int py) {
        // Positions outside the image take the nearest edge pair, and the byte is scaled to 0..1
        // as a CL_UNORM_INT8 image delivers it.
        px = std::min(std::max(px, 0), w - 1);
        py = std::min(std::max(py, 0), h - 1);
        return pairs[(py * w + px) * 2 + channel] / 255.0f;
    };
    const float fx = x - 0.5f;
    const float fy = y - 0.5f;
    // A plain cast would turn -0.5 into 0, so floor is needed. For x = 0 the column is -1 with a =
    // 0.5; column -1 clamps to 0, both neighbours are the edge pair, and the result is its own
    // value.
    const int x0 = static_cast<int>(std::floor(fx));
    const int y0 = static_cast<int>(std::floor(fy));
    const float a = fx - x0;
    const float b = fy - y0;
    return (1 - a) * (1 - b) * at(x0, y0) + a * (1 - b) * at(x0 + 1, y0) + (1 - a) * b * at(x0, y0 + 1) +
           a * b * at(x0 + 1, y0 + 1);
}

TEST_F(OpenclContextTest, PreludeTwoChannelHelpers) {
    ubo::OpenclContext* ctx = context();
    const int w = 37;
    const int h = 13;
    std::mt19937 rng(7);
    std::vector<uint8_t> pairs(w * h * 2);
    for (uint8_t& v : pairs) v = static_cast<uint8_t>(rng() & 255);

    // The read below counts in columns, 37 or 74 of them depending on the form the device uses. A
    // host row is w * 2 = 74 bytes either way, so the data and the row pitch are the same for
    // both.
    const size_t columns = w * ctx->twoChannelScale();
    std::shared_ptr<cl::Image2D> src = ctx->allocateImage2D(w, h, CL_RG, CL_UNORM_INT8,
                                                            CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, w * 2, pairs.data());
    std::shared_ptr<cl::Image2D> dst = ctx->allocateImage2D(w, h, CL_RG, CL_UNORM_INT8, CL_MEM_WRITE_ONLY, 0, nullptr);

    cl::Kernel swap = ctx->createKernel("rgtest", "rg_swap");
    swap.setArg(0, *src);
    swap.setArg(1, *dst);
    // The launch is rounded up to 64 x 32 items for an image of 37 x 13, so items beyond its edges
    // run as well.
    ctx->enqueueKernel2D(swap, {w, h}, {32, 32}, nullptr);
    std::vector<uint8_t> swapped(w * h * 2, 0);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {columns, static_cast<size_t>(h), 1};
    ASSERT_EQ(clEnqueueReadImage(ctx->getQueue()(), (*dst)(), CL_TRUE, origin, region, w * 2, 0, swapped.data(), 0,
                                 nullptr, nullptr),
              CL_SUCCESS);
    for (int i = 0; i < w * h; ++i) {
        ASSERT_EQ(swapped[2 * i], pairs[2 * i + 1]) << "pair " << i;
        ASSERT_EQ(swapped[2 * i + 1], pairs[2 * i]) << "pair " << i;
    }

    // Bilinear samples at scaled and shifted positions, reaching past every edge.
    struct Case {
        int outW, outH;
        float offset;
    };
    // With 20 output columns sx is 1.85, and the first sample lies at 0.5 * 1.85 - 1.3 = -0.375,
    // left of the image. With 74 columns the last one lies at 73.5 * 0.5 + 0.7 = 37.45, beyond the
    // right edge at 37.
    for (const Case c : {Case{53, 19, 0.0f}, Case{20, 7, -1.3f}, Case{74, 26, 0.7f}}) {
        const float sx = static_cast<float>(w) / c.outW;
        const float sy = static_cast<float>(h) / c.outH;
        std::vector<float> out(c.outW * c.outH * 2, -1.0f);
        cl::Buffer buffer(ctx->getContext(), CL_MEM_WRITE_ONLY, out.size() * sizeof(float));
        cl::Kernel sample = ctx->createKernel("rgtest", "rg_sample");
        sample.setArg(0, *src);
        sample.setArg(1, buffer);
        sample.setArg(2, c.outW);
        sample.setArg(3, c.outH);
        sample.setArg(4, sx);
        sample.setArg(5, sy);
        sample.setArg(6, c.offset);
        ctx->enqueueKernel2D(sample, {c.outW, c.outH}, {16, 16}, nullptr);
        ASSERT_EQ(zbtest::readBuffer(*ctx, buffer, out.size() * sizeof(float), out.data()), CL_SUCCESS);
        for (int y = 0; y < c.outH; ++y) {
            for (int x = 0; x < c.outW; ++x) {
                for (int ch = 0; ch < 2; ++ch) {
                    // An output pixel is sampled at its centre: index plus 0.5, scaled, then
                    // shifted. The kernel has to follow the same mapping for the values to agree.
                    const float expected =
                        sampleReference(pairs, w, h, (x + 0.5f) * sx + c.offset, (y + 0.5f) * sy + c.offset, ch);
                    // The tolerance is far below one 8-bit step of 1/255, about 0.0039, so small
                    // errors in position or weights show.
                    ASSERT_NEAR(out[(y * c.outW + x) * 2 + ch], expected, 1e-5f)
                        << c.outW << "x" << c.outH << " at " << x << "," << y << " channel " << ch;
                }
            }
        }
    }
}

TEST_F(OpenclContextTest, PreludeRoundsThroughHalfPrecision) {
    ubo::OpenclContext* ctx = context();
    // The fixed values sit around the limits of half precision: 65504 is its largest finite value,
    // 70000 becomes infinity, and 1e-6 and 6.1e-5 are subnormal. Between 2048 and 4096 its step is
    // 2, so 2049 and 2051 are ties that go to the even neighbours 2048 and 2052.
    std::vector<float> in = {0.0f, 1.0f, -2.5f, 0.1f, 1.0f / 3.0f, 65504.0f, 70000.0f, 1e-6f, 6.1e-5f, 2049.0f,
                             2051.0f, -0.0009765625f * 1.5f};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> any(-300.0f, 300.0f);
    for (int i = 0; i < 500; ++i) in.push_back(any(rng));
    std::vector<float> out(in.size(), 0.0f);
    cl::Buffer input(ctx->getContext(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, in.size() * sizeof(float), in.data());
    cl::Buffer output(ctx->getContext(), CL_MEM_WRITE_ONLY, out.size() * sizeof(float));
    cl::Kernel round = ctx->createKernel("rgtest", "round_half");
    round.setArg(0, input);
    round.setArg(1, output);
    // Groups of 1 x 1 keep the launch at exactly the 12 + 500 = 512 inputs, and would do so for
    // any other count, so no item runs past the buffers.
    ctx->enqueueKernel2D(round, {static_cast<int>(in.size()), 1}, {1, 1}, nullptr);
    ASSERT_EQ(zbtest::readBuffer(*ctx, output, out.size() * sizeof(float), out.data()), CL_SUCCESS);
    for (size_t i = 0; i < in.size(); ++i) {
        const float expected = throughHalf(in[i]);
        // Comparing bits makes the sign of a zero count and leaves no tolerance that could hide a
        // wrong rounding.
        EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0) << in[i] << " -> " << out[i] << " not " << expected;
    }
}

}  // namespace
