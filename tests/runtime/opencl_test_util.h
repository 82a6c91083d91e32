// Shared pieces of the OpenCL runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"

namespace zbtest {

// The test programs (opencl_programs/*.cl with the common prelude): alpha, beta, rgtest.
const ubo::ProgramSources& testProgramSources();

// Reads a buffer through the table slot (the library itself has no forwarder for it).
inline cl_int readBuffer(ubo::OpenclContext& ctx, const cl::Buffer& buffer, size_t bytes, void* out) {
    return ubo::OpenclSymbols::getInstance().clEnqueueReadBuffer(ctx.getQueue()(), buffer(), CL_TRUE, 0, bytes, out,
                                                                 0, nullptr, nullptr);
}

inline size_t imageInfo(const cl::Image2D& image, cl_image_info param) {
    size_t value = 0;
    clGetImageInfo(image(), param, sizeof(value), &value, nullptr);
    return value;
}

}  // namespace zbtest

// OpenCL runs in every build, the cross build on the unpacked arm64 PoCL: no library is a failure.
#define ZB_REQUIRE_OPENCL() \
    ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library loaded"
