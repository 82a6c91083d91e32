// Loading the OpenCL entry points at run time, and the forwarders over them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opencl_test_util.h"
#include "runtime/opencl_symbols.h"
#include "test_support.h"

namespace {

const std::string kStubDir = ZB_OPENCL_TEST_LIB_DIR;
const std::string kFull = kStubDir + "/libcl_stub_full.so";
const std::string kNoExtensions = kStubDir + "/libcl_stub_noext.so";
const std::string kNoGetMemInfo = kStubDir + "/libcl_stub_no_getmeminfo.so";

const void* symbolOf(const std::string& library, const char* name) {
    void* handle = dlopen(library.c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << library;
    const void* address = handle ? dlsym(handle, name) : nullptr;
    if (handle) dlclose(handle);
    return address;
}

TEST(OpenclSymbols, CandidateListPicksFirstCompleteLibrary) {
    struct Case {
        std::vector<std::string> candidates;
        bool loaded;
        std::string from;  // the library whose entry points fill the table
        std::vector<std::string> logs;
        std::vector<size_t> emptySlots;
    };
    const std::vector<Case> cases = {
        // The two vendor extensions are optional.
        {{kNoExtensions}, true, kNoExtensions, {}, {38, 41}},
        // A required name missing (one without a forwarder too): rejected, the next one used.
        {{kNoGetMemInfo, kFull}, true, kFull, {"Failed to load symbol clGetMemObjectInfo"}, {}},
        // First candidate absent: the second one.
        {{"/nonexistent/libOpenCL.so", kFull}, true, kFull, {"Failed to dlopen /nonexistent/libOpenCL.so"}, {}},
        {{kNoGetMemInfo}, false, "", {"Failed to load symbol clGetMemObjectInfo"}, {}},
        {{}, false, "", {}, {}},
    };
    for (const Case& c : cases) {
        zbtest::LogCapture logs(6);
        ubo::OpenclSymbols table(c.candidates);
        const std::string label = c.candidates.empty() ? "no candidates" : c.candidates.front();
        EXPECT_EQ(table.loaded, c.loaded) << label;
        for (const std::string& line : c.logs) EXPECT_TRUE(logs.contains(line)) << label << "\n" << logs.all();
        for (size_t i = 0; i < ubo::OpenclSymbols::kSlotCount; ++i) {
            const bool empty = !c.loaded || std::find(c.emptySlots.begin(), c.emptySlots.end(), i) != c.emptySlots.end();
            if (empty) {
                EXPECT_EQ(table.slot(i), nullptr) << label << " slot " << i;
            } else {
                EXPECT_EQ(table.slot(i), symbolOf(c.from, ubo::OpenclSymbols::slotName(i)))
                    << label << " slot " << i << " " << ubo::OpenclSymbols::slotName(i);
            }
        }
        EXPECT_EQ(table.handle != nullptr, c.loaded) << label;
    }
}

TEST(OpenclSymbols, ProcessTableAndForwarders) {
    ZB_REQUIRE_OPENCL();
    ubo::OpenclSymbols& table = ubo::OpenclSymbols::getInstance();

    // Calls reach the loaded library.
    cl_uint platforms = 0;
    EXPECT_EQ(clGetPlatformIDs(0, nullptr, &platforms), CL_SUCCESS);
    EXPECT_GE(platforms, 1u);

    // The system library has neither vendor extension: the forwarders report an error code
    // instead of calling an empty slot.
    ASSERT_EQ(table.clSetPerfHintQCOM, nullptr);
    ASSERT_EQ(table.clImportMemoryARM, nullptr);
    EXPECT_EQ(clSetPerfHintQCOM(nullptr, 0x40C4), ubo::kMissingEntryPoint);
    cl_int err = CL_SUCCESS;
    int fd = 3;
    EXPECT_EQ(clImportMemoryARM(nullptr, CL_MEM_READ_WRITE, nullptr, &fd, 64, &err), nullptr);
    EXPECT_EQ(err, ubo::kMissingEntryPoint);
    EXPECT_EQ(clImportMemoryARM(nullptr, CL_MEM_READ_WRITE, nullptr, &fd, 64, nullptr), nullptr);
}

}  // namespace
