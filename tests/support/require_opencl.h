// The OpenCL tests of the library's own objects: they run in the host and asan builds; only the
// emulated cross build may lack an OpenCL library.
#pragma once

#include <gtest/gtest.h>

#include "runtime/opencl_symbols.h"

#ifdef ZB_TEST_CROSS
#define REQUIRE_OPENCL()                                                                    \
    do {                                                                                    \
        if (!ubo::OpenclSymbols::getInstance().loaded) GTEST_SKIP() << "no OpenCL library"; \
    } while (0)
#else
#define REQUIRE_OPENCL() ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library"
#endif
