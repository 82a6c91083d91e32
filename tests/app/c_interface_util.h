// What the C-interface tests share: whether the process can open an OpenCL library.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace zbtest {

inline bool openclAvailable() {
    static const bool available = [] {
        void* lib = dlopen("libOpenCL.so", RTLD_NOW | RTLD_LOCAL);
        if (!lib) lib = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib) dlclose(lib);
        return lib != nullptr;
    }();
    return available;
}

}  // namespace zbtest

// The handle's OpenCL set-up must run in the host and asan builds; only the emulated cross build
// may lack an OpenCL library.
#ifdef ZB_TEST_CROSS
#define REQUIRE_OPENCL()                                                     \
    do {                                                                     \
        if (!zbtest::openclAvailable()) GTEST_SKIP() << "no OpenCL library"; \
    } while (0)
#else
#define REQUIRE_OPENCL() ASSERT_TRUE(zbtest::openclAvailable()) << "no OpenCL library"
#endif
