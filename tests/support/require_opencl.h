// The OpenCL tests of the library's own objects: they run in every build, the cross build on the
// unpacked arm64 PoCL; no OpenCL library is a failure.
#pragma once

#include <gtest/gtest.h>

#include "runtime/opencl_symbols.h"

#define REQUIRE_OPENCL() ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library"
