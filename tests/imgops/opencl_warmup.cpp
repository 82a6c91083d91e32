// Builds every kernel program once, through the algorithm's create path and its program cache.
// In the emulated build the OpenCL tests wait for it and then find the programs in the program
// cache and PoCL's kernel cache instead of each compiling them under qemu.
#include <gtest/gtest.h>

#include "imgops/bilta_img_ops_opencl.h"
#include "runtime/opencl_context.h"
#include "runtime/opencl_symbols.h"

TEST(OpenclWarmUp, BuildsEveryKernelProgram) {
    ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library loaded";
    ubo::OpenclContext* ctx = ubo::OpenclContext::getInstance(ubo::kProgramCacheDir);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ubo::createBuiltinKernels(ctx), 0);
}
