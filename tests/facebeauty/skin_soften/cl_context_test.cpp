// The soften wrapper and context on the host's OpenCL device: device strings, queues, builds,
// the program and its kernels, the work sizes, and the cache file of a real program.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cl_test_util.h"
#include "runtime/opencl_context.h"
#include "test_support.h"

namespace {

// Takes the folder from ZB_TEST_TMP, or /tmp when that is unset, and creates it. The quotes keep a
// folder name with spaces in one piece. The check is an EXPECT because ASSERT needs a function
// that returns void.
std::string tempPath(const char* name) {
    const char* dir = std::getenv("ZB_TEST_TMP");
    std::string folder = dir ? dir : "/tmp";
    std::string mk = "mkdir -p '" + folder + "'";
    EXPECT_EQ(std::system(mk.c_str()), 0);
    return folder + "/" + name;
}

// A file that cannot be opened reads as an empty string, so callers check for emptiness before
// they compare contents.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SoftenClWrapper, OpensTheDeviceAndReadsItsStrings) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    ASSERT_NE(w->platform, nullptr);
    ASSERT_NE(w->device, nullptr);
    ASSERT_NE(w->context, nullptr);
    ASSERT_NE(w->queue, nullptr);
    EXPECT_GE(w->version, 120);
    // The stored version must agree with a fresh parse of the device's own string.
    EXPECT_EQ(w->version, parseClVersion(getDeviceInfoString(w, CL_DEVICE_VERSION).c_str()));
    // The extension list keeps its terminating NUL, as the query returns it.
    ASSERT_FALSE(w->extensions.empty());
    EXPECT_EQ(w->extensions.back(), '\0');
    EXPECT_TRUE(w->hasExtension(""));
    EXPECT_FALSE(w->hasExtension("cl_no_such_extension"));
    // Four NUL-terminated strings.
    const std::string identity = w->deviceIdentity();
    // The count reaches four only if the last string keeps its terminator as well.
    EXPECT_EQ(std::count(identity.begin(), identity.end(), '\0'), 4);
    EXPECT_TRUE(deviceInfoContains(w, CL_DEVICE_VERSION, "OpenCL"));
    EXPECT_TRUE(deviceInfoContains(w, CL_DEVICE_VERSION, ""));
    EXPECT_FALSE(deviceInfoContains(w, CL_DEVICE_VENDOR, "QUALCOMM"));
}

TEST(SoftenClWrapper, ProfilingQueueHasNoPriorityWithoutTheExtension) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    // The test only means something on a device without priority hints, so it stops here on one
    // that has them.
    ASSERT_FALSE(w->hasExtension("cl_khr_priority_hints"));
    // The caller owns the new queue and releases it at the end.
    cl_command_queue q = w->createQueue();
    ASSERT_NE(q, nullptr);
    // The library has no forwarder for the queue query: taken from the loaded library.
    using QueueInfo = cl_int (*)(cl_command_queue, cl_command_queue_info, size_t, void*, size_t*);
    const auto clGetCommandQueueInfo =
        reinterpret_cast<QueueInfo>(dlsym(ubo::OpenclSymbols::getInstance().handle, "clGetCommandQueueInfo"));
    ASSERT_NE(clGetCommandQueueInfo, nullptr);
    cl_command_queue_properties props = 0;
    ASSERT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_PROPERTIES, sizeof(props), &props, nullptr), CL_SUCCESS);
    EXPECT_TRUE(props & CL_QUEUE_PROFILING_ENABLE);
    size_t bytes = 0;
    // The first call asks only for the size in bytes, which sizes the list for the second. A
    // driver that rejects this query skips the block, leaving the profiling check above as the
    // result.
    if (clGetCommandQueueInfo(q, 0x1098 /* CL_QUEUE_PROPERTIES_ARRAY */, 0, nullptr, &bytes) == CL_SUCCESS) {
        std::vector<cl_queue_properties> list(bytes / sizeof(cl_queue_properties));
        ASSERT_EQ(clGetCommandQueueInfo(q, 0x1098, bytes, list.data(), nullptr), CL_SUCCESS);
        EXPECT_EQ(std::find(list.begin(), list.end(), static_cast<cl_queue_properties>(0x1096)), list.end());
    }
    clReleaseCommandQueue(q);
}

TEST(SoftenClWrapper, FailedBuildPrintsTheLogAndReturnsNull) {
    REQUIRE_OPENCL();
    const char* broken[1] = {"kernel void broken(global int* p) { p[0] = undefined_name; }\n"};
    testing::internal::CaptureStdout();
    // The build runs between the start and end of the capture, and the checks come after it, so
    // their own failure messages are not swallowed.
    cl_program p = getClWrapper()->buildFromSource(broken, 1, "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    const size_t error = out.find("with clBuildProgram.");
    const size_t log = out.find("Build error:\n");
    ASSERT_NE(error, std::string::npos) << out;
    ASSERT_NE(log, std::string::npos) << out;
    // The line that names the failed call must come before the compiler's log.
    EXPECT_LT(error, log);
    // Finding the undeclared name shows that the device compiler's own text is passed on.
    EXPECT_NE(out.find("undefined_name"), std::string::npos) << out;
    // A binary the driver does not know fails the same way.
    const uint8_t junk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // GoogleTest allows one stdout capture at a time, so this one can start only because the first
    // has been collected.
    testing::internal::CaptureStdout();
    EXPECT_EQ(getClWrapper()->buildFromBinary(junk, sizeof(junk)), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error"), std::string::npos);
}

TEST(SoftenClContext, BuildsEveryKernelOfBothTexts) {
    REQUIRE_OPENCL();
    SkinSoftenCL& cl = SkinSoftenCL::getInstance();
    {
        // The wait is made with the context's mutex held, and the inner block releases it before
        // the checks. Program, kernels and options are read only after the wait.
        std::lock_guard<std::mutex> lock(cl.mutex);
        cl.waitForBuild();
    }
    ASSERT_NE(cl.queue, nullptr);
    ASSERT_NE(cl.program, nullptr);
    const char* names[] = {"pyramid_down_y", "pyramid_syn_y", "image_scale_f", "image_syn_f", "cf_gen_mask",
                           "cf_process", "guide_gen_inter", "guide_process", "color_yuv2lab", "color_lab2yuv",
                           "deblock_ab_pre", "deblock_ab_post", "deblock_lab_pre", "deblock_lab_post", "pro_flare"};
    // The count together with the lookups of 15 distinct names shows that there is no kernel
    // beyond those listed.
    EXPECT_EQ(cl.kernels.size(), 15u);
    for (const char* n : names) EXPECT_NE(cl.kernel(n), nullptr) << n;
    // An unknown name gives null instead of failing, so a misspelt kernel name shows up only if
    // the caller checks.
    EXPECT_EQ(cl.kernel("missing"), nullptr);
    // The device has no CL_RG images here, so the options carry the double-width form.
    EXPECT_EQ(cl.buildOptions.find("-DZB_RG_AS_R") != std::string::npos, !cl.rgImages);
    EXPECT_NE(cl.buildOptions.find(" -D MAX_WORK_GROUP_SIZE="), std::string::npos);
}

// One kernel fixes its work-group size in the source and the other leaves it open, to cover both
// ways the local size is chosen. In both, the global size is rounded up to a multiple of the local
// size.
TEST(SoftenClContext, WorkSizesFollowTheKernel) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    const char* text[1] = {
        "__attribute__((reqd_work_group_size(16, 32, 1))) kernel void fixed(global int* p) { p[0] = 1; }\n"
        "kernel void free_size(global int* p) { p[0] = 2; }\n"};
    cl_program p = w->buildFromSource(text, 1, "-cl-std=CL1.2");
    ASSERT_NE(p, nullptr);
    std::vector<cl_kernel> ks = w->createKernels(p);
    ASSERT_EQ(ks.size(), 2u);
    // The kernels are told apart by name, because OpenCL promises no order for the kernels of a
    // program.
    for (cl_kernel k : ks) {
        char name[64] = {};
        // The buffer starts zeroed and its last byte is held back, so the name is terminated in
        // any case.
        clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
        size_t global[3], local[3];
        getWorkSize(k, 1000, 700, global, local);
        if (std::string(name) == "fixed") {
            EXPECT_EQ(local[0], 16u);
            EXPECT_EQ(local[1], 32u);
            // 1000 / 16 is 62.5, so 63 groups give 1008; 700 / 32 is just under 22, so 22 groups
            // give 704.
            EXPECT_EQ(global[0], 1008u);
            EXPECT_EQ(global[1], 704u);
            EXPECT_EQ(global[2], 1u);
        } else {
            // With no size in the source, the local size is expected to be the split of the
            // kernel's preferred multiple. It is queried here because it depends on the device.
            size_t multiple = 0;
            clGetKernelWorkGroupInfo(k, w->device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof(multiple),
                                     &multiple, nullptr);
            size_t lx = 0, ly = 0;
            splitWorkGroup(multiple, &lx, &ly);
            EXPECT_EQ(local[0], lx);
            EXPECT_EQ(local[1], ly);
            EXPECT_EQ(global[0] % lx, 0u);
            EXPECT_EQ(global[1] % ly, 0u);
            EXPECT_GE(global[0], 1000u);
            // Exactly one multiple of lx lies from 1000 up to, but not including, 1000 + lx. With
            // the remainder check above, this pins the result to the next multiple and rules out
            // an extra group.
            EXPECT_LT(global[0], 1000u + lx);
        }
        clReleaseKernel(k);
    }
    clReleaseProgram(p);
}

TEST(SoftenClCache, SavesAndLoadsARealProgram) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    const char* sources[2] = {"kernel void one(global int* p) { p[0] = 1; }\n", "kernel void two(global int* p) { p[0] = 2; }\n"};
    const char* options = "-cl-std=CL1.2";
    cl_program p = w->buildFromSource(sources, 2, options);
    ASSERT_NE(p, nullptr);
    const std::string path = tempPath("soften_cache_roundtrip.bin");
    // A file left by an earlier run would be loaded and spoil the missing-file check that follows.
    std::remove(path.c_str());
    EXPECT_EQ(w->loadBinary(sources, 2, options, path.c_str()), "");  // missing file
    w->saveBinary(p, sources, 2, options, path.c_str());
    const std::string file = readFile(path);
    ASSERT_FALSE(file.empty());
    const std::string binary = w->loadBinary(sources, 2, options, path.c_str());
    ASSERT_FALSE(binary.empty());
    // Encoding the loaded binary again must give the same bytes, which ties three things together:
    // what the save wrote, what the load returned and the format itself.
    EXPECT_EQ(encodeSoftenBinary(binary, w->deviceIdentity(), sources, 2, options), file);
    // Matching digests do not prove that the driver takes the binary, so it is built again and
    // must yield both kernels.
    cl_program again = w->buildFromBinary(reinterpret_cast<const uint8_t*>(binary.data()), binary.size());
    ASSERT_NE(again, nullptr);
    const std::vector<cl_kernel> kernels = w->createKernels(again);
    EXPECT_EQ(kernels.size(), 2u);
    for (cl_kernel k : kernels) clReleaseKernel(k);
    clReleaseProgram(again);
    // Other options: not used. A missing folder: nothing written, nothing fails.
    EXPECT_EQ(w->loadBinary(sources, 2, "-cl-std=CL2.0", path.c_str()), "");
    // The program is still needed for this save, so it is released only afterwards.
    w->saveBinary(p, sources, 2, options, "/nonexistent_folder_zb/x.bin");
    clReleaseProgram(p);
}

}  // namespace

namespace {

// A process that has ended, for a temporary whose writer died before renaming it.
pid_t endedProcess() {
    // The child leaves through _exit so that it does not run the parent's exit handlers or flush
    // its copied output buffers. The wait reaps it: an unreaped child would still hold its process
    // id and could pass for a running writer. The id stays unused only until the system hands it
    // out again.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST(SoftenClCache, OnlyARegularFileIsRead) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    const char* sources[2] = {"kernel void one(global int* p) { p[0] = 1; }\n", "kernel void two(global int* p) { p[0] = 2; }\n"};
    const char* options = "-cl-std=CL1.2";
    zbtest::TempDir dir;
    const std::string fifo = dir.file("fifo.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Starts non-empty so that the empty result below proves the load ran and returned.
    std::string loaded = "x";
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none does
    // here. The load must return by itself.
    EXPECT_TRUE(zbtest::returnsWithoutAReader(fifo, [&] { loaded = w->loadBinary(sources, 2, options, fifo.c_str()); }))
        << "blocked on the FIFO";
    EXPECT_EQ(loaded, "");
    EXPECT_EQ(w->loadBinary(sources, 2, options, dir.path().c_str()), "");  // a folder
    // Above the size limit: refused as a file that does not parse, without reading it.
    const std::string large = dir.file("large.bin");
    { std::ofstream(large, std::ios::binary); }
    // Extends the empty file to one byte above the limit without writing data, so the test stays
    // quick and needs hardly any disk space.
    ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(kSoftenBinaryMaxBytes) + 1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(w->loadBinary(sources, 2, options, large.c_str()), "");
    // Missing, unusable and oversized files all return an empty string; the message shows which
    // way this one was refused.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to parse binary!"), std::string::npos);
}

// A FIFO where the save puts its temporary: the save returns at once without a file, logs the
// failed open and leaves the FIFO to the clean-up of stale temporaries; once the FIFO is gone the
// next save writes the file.
TEST(SoftenClCache, SaveDoesNotBlockOnAFifoAtItsTemporary) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    const char* sources[2] = {"kernel void one(global int* p) { p[0] = 1; }\n", "kernel void two(global int* p) { p[0] = 2; }\n"};
    const char* options = "-cl-std=CL1.2";
    cl_program p = w->buildFromSource(sources, 2, options);
    ASSERT_NE(p, nullptr);
    zbtest::TempDir dir;
    const std::string path = dir.file("cache.bin");
    // This must match the name the save builds, the cache path plus ".tmp" and the process id.
    // With any other name the save would not meet the FIFO and the test would prove nothing.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(temporary.c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zbtest::returnsWithoutAReader(temporary, [&] { w->saveBinary(p, sources, 2, options, path.c_str()); }))
        << "blocked on the FIFO";
    const std::string out = testing::internal::GetCapturedStdout();
    // The temporary's name begins with the cache path, so this search matches whichever of the two
    // the message names.
    EXPECT_NE(out.find("Error: failed to open " + path), std::string::npos) << out;
    // A non-zero result from access means that no cache file was created.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    struct stat st {};
    // The type is read with lstat, which does not open the file and so cannot block on the FIFO.
    // It also shows that the save has not replaced it with a regular file.
    ASSERT_EQ(lstat(temporary.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(std::remove(temporary.c_str()), 0);
    w->saveBinary(p, sources, 2, options, path.c_str());
    EXPECT_FALSE(w->loadBinary(sources, 2, options, path.c_str()).empty());
    clReleaseProgram(p);
}

// A temporary is removed only if it belongs to this cache path, ends in a process id, and that
// process has ended. The three other files each break one of these conditions and must survive.
TEST(SoftenClCache, SaveRemovesTemporariesOfEndedWriters) {
    REQUIRE_OPENCL();
    cl_wrapper* w = getClWrapper();
    const char* sources[2] = {"kernel void one(global int* p) { p[0] = 1; }\n", "kernel void two(global int* p) { p[0] = 2; }\n"};
    const char* options = "-cl-std=CL1.2";
    cl_program p = w->buildFromSource(sources, 2, options);
    ASSERT_NE(p, nullptr);
    zbtest::TempDir dir;
    const std::string path = dir.file("cache.bin");
    const std::string ended = path + ".tmp" + std::to_string(endedProcess());
    // Process 1 exists as long as the system runs, so its file stands for a writer still at work.
    const std::string running = path + ".tmp1";          // a live process: its file stays
    // Its writer has ended too, so only the different cache name protects it.
    const std::string other = dir.file("other.bin.tmp" + std::to_string(endedProcess()));  // another cache
    const std::string named = path + ".tmpx";             // not a writer's temporary
    // Each stream is a temporary that closes at once, so the files are complete on disk before the
    // save looks at the folder.
    for (const std::string& f : {ended, running, other, named}) std::ofstream(f, std::ios::binary) << "half";
    w->saveBinary(p, sources, 2, options, path.c_str());
    // The clean-up must not cost the save its own result, so the new cache file has to load.
    EXPECT_FALSE(w->loadBinary(sources, 2, options, path.c_str()).empty());
    EXPECT_NE(access(ended.c_str(), F_OK), 0) << ended;
    for (const std::string& f : {running, other, named}) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
    clReleaseProgram(p);
}
