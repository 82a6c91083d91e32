// Helpers of the HSV engine tests that need only the public header.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "torv.h"

namespace torvtest {

// A handle released when the test ends.
struct Handle {
    TORV_Handle* h = nullptr;
    int rc;
    explicit Handle(int32_t preview) { rc = TORV_Create(&h, preview); }
    ~Handle() { TORV_Release(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

inline TORV_Param defaults() {
    TORV_Param p;
    memset(&p, 0, sizeof(p));
    EXPECT_EQ(TORV_GetDefaultParam(nullptr, &p), 0);
    return p;
}

}  // namespace torvtest
