// What the C-interface tests share: whether the process can open an OpenCL library, and a handle
// initialised for one face.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zamu_bilta.h"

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

// A handle made from conf and initialised for one face on a w x h NV12 frame; null (with a
// failure recorded) when the create is refused.
inline void* createOneFaceHandle(const std::string& conf, int32_t w, int32_t h, BiltaFaceInfo* face) {
    BiltaCreateParam cp{};
    cp.confPath = conf.c_str();
    cp.logLevel = 5;
    void* handle = zamuBiltaCreate(&cp);
    EXPECT_NE(handle, nullptr);
    BiltaInitParam p{};
    p.format = kVIFormatNV12;
    p.width = w;
    p.height = h;
    p.isoValue = 100;
    p.luxIndex = 200.f;
    p.uiZoom = 1.f;
    p.faceNum = 1;
    p.pFaceInfos = face;
    if (handle) {
        EXPECT_EQ(zamuBiltaInit(handle, &p), 0);
    }
    return handle;
}

// Uninitialises and destroys a handle made above; null does nothing.
inline void closeHandle(void* handle) {
    if (handle) {
        zamuBiltaUninit(handle);
        zamuBiltaDestroy(handle);
    }
}

}  // namespace zbtest

// The handle's OpenCL set-up runs in every build, the cross build on the unpacked arm64 PoCL.
#define REQUIRE_OPENCL() ASSERT_TRUE(zbtest::openclAvailable()) << "no OpenCL library"
