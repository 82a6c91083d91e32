/*
 * Checks the text that ubo::Error carries, the log line throwError writes before it throws, the
 * wording a failed UBO_CHECK puts first, and the joining of mixed values into one string. The log
 * capture has to exist before the throw so that the catch block can read what was logged.
 */
#include <gtest/gtest.h>

#include "runtime/exception.h"
#include "test_support.h"

namespace {

TEST(Error, WhatHoldsMessageAndTraceLine) {
    ubo::Error e(ubo::SourceLocation{"f", "a", 7}, "x");
    EXPECT_STREQ(e.what(), "x\nException raised from f at a:7 (most recent call first):\n");
    ubo::Error empty(ubo::SourceLocation{"g", "/p/b.cpp", 12}, "");
    EXPECT_STREQ(empty.what(), "\nException raised from g at /p/b.cpp:12 (most recent call first):\n");
    ubo::Error plain("m", "t");
    EXPECT_STREQ(plain.what(), "m\nt");
}

TEST(Error, ThrowLogsBeforeItLeaves) {
    zbtest::LogCapture cap;
    try {
        ubo::throwError("createKernel", "/src/k.cpp", 42, ubo::concatStr("Failed to create kernel ", "blendYUV", ", program ", "blend"));
        FAIL() << "did not throw";
    } catch (const ubo::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to create kernel blendYUV, program blend\n"), std::string::npos);
        EXPECT_TRUE(cap.contains("] /src/k.cpp(createKernel:42): Failed to create kernel blendYUV, program blend"))
            << cap.all();
        EXPECT_TRUE(cap.contains("[exception.cpp:")) << cap.all();
    }
}

TEST(Error, CheckMacroUsesTheConditionText) {
    zbtest::LogCapture cap;
    int n = 2;
    EXPECT_THROW(
        {
            try {
                UBO_CHECK(n == 3);
            } catch (const ubo::Error& e) {
                // rfind with start position 0 can match only at the front, so this is a prefix
                // test and the rest of the message stays open.
                EXPECT_EQ(std::string(e.what()).rfind("Expected n == 3 to be True, but got False.\n", 0), 0u);
                // Passes the exception on, since EXPECT_THROW has to see it leave the block.
                throw;
            }
        },
        ubo::Error);
}

TEST(Error, ConcatStrJoinsPieces) {
    EXPECT_EQ(ubo::concatStr("allocateBuffer failed, err ", -61), "allocateBuffer failed, err -61");
    std::ostringstream ss;
    ss << ubo::SourceLocation{"fn", "file.cpp", 3};
    EXPECT_EQ(ss.str(), "fn at file.cpp:3");
}

}  // namespace
