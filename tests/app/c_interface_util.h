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

// The handle's OpenCL set-up runs in every build, the cross build on the unpacked arm64 PoCL.
#define REQUIRE_OPENCL() ASSERT_TRUE(zbtest::openclAvailable()) << "no OpenCL library"
