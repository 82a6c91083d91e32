// The soften program cache file across processes, through the context's own build: run once over
// a file whose binary the driver rejects (rebuilt from source and rewritten), then again in a new
// process that loads the file and leaves it as it was. Each test is its own CTest run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "require_opencl.h"
#include "runtime/opencl_context.h"
#include "skin_soften/skin_soften_cl.h"

namespace {

const std::string& cacheFile() {
    static const std::string path = std::string(ubo::kProgramCacheDir) + "/" + kSoftenBinaryFileName;
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The context built, with what it printed meanwhile.
std::string buildContext() {
    testing::internal::CaptureStdout();
    SkinSoftenCL& cl = SkinSoftenCL::getInstance();
    {
        std::lock_guard<std::mutex> lock(cl.mutex);
        cl.waitForBuild();
    }
    return testing::internal::GetCapturedStdout();
}

// The options the context will use, made before it exists.
std::string expectedOptions() {
    cl_wrapper* w = getClWrapper();
    size_t maxWorkGroup = 0;
    clGetDeviceInfo(w->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(maxWorkGroup), &maxWorkGroup, nullptr);
    return softenBuildOptions(w->version, maxWorkGroup, ubo::supportsTwoChannelImages(w->context));
}

TEST(SoftenClCacheRun, RebuildsOverABinaryTheDriverRejects) {
    REQUIRE_OPENCL();
    const std::string options = expectedOptions();
    ASSERT_FALSE(options.empty());
    // Every digest matches; only the driver can tell the binary is not a program.
    const std::string seed = encodeSoftenBinary(std::string(512, '\x5a'), getClWrapper()->deviceIdentity(),
                                                softenProgramSources(), kSoftenProgramCount, options.c_str());
    writeFile(cacheFile(), seed);
    ASSERT_EQ(readFile(cacheFile()), seed);

    const std::string out = buildContext();
    EXPECT_NE(out.find("[SkinSoftenCL] Error: failed to build from binary!"), std::string::npos) << out;
    EXPECT_NE(out.find("[SkinSoftenCL] Program build time:"), std::string::npos) << out;
    SkinSoftenCL& cl = SkinSoftenCL::getInstance();
    ASSERT_NE(cl.program, nullptr);
    EXPECT_EQ(cl.kernels.size(), 15u);
    EXPECT_EQ(cl.buildOptions, options);
    const std::string rewritten = readFile(cacheFile());
    EXPECT_NE(rewritten, seed);
    EXPECT_FALSE(getClWrapper()
                     ->loadBinary(softenProgramSources(), kSoftenProgramCount, options.c_str(), cacheFile().c_str())
                     .empty());
}

TEST(SoftenClCacheRun, SecondProcessLoadsTheFileAndLeavesIt) {
    REQUIRE_OPENCL();
    const std::string before = readFile(cacheFile());
    ASSERT_FALSE(before.empty()) << "the first run writes " << cacheFile();
    const std::string out = buildContext();
    EXPECT_EQ(out.find("failed to build from binary"), std::string::npos) << out;
    EXPECT_EQ(out.find("Build error"), std::string::npos) << out;
    SkinSoftenCL& cl = SkinSoftenCL::getInstance();
    ASSERT_NE(cl.program, nullptr);
    EXPECT_EQ(cl.kernels.size(), 15u);
    EXPECT_EQ(readFile(cacheFile()), before);
}

}  // namespace
