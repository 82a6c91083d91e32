// Sibling libraries that do not load: each failure in a process of its own, since the libraries
// are looked for once. TOND_CANDIDATE and RIX_CANDIDATE name what the loaders are pointed at,
// TOND_MESSAGE and RIX_MESSAGE the start of the line each failed load must write.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/sibling_adapters.h"
#include "face_fixture.h"
#include "sibling_test_support.h"
#include "test_support.h"

namespace {

using zbtest::SiblingRun;

template <class Helper, class Run>
void expectNoLibrary(const char* candidate, const char* message, const char* helperLine, Run run) {
    zbtest::LogCapture log;
    auto frame = zbtest::makeTestImage(64, 48, kVIFormatNV12);
    SiblingRun request("lib.json", "{}", "P");
    std::vector<FaceItem> faces = zbtest::siblingFaces(2);
    for (FaceItem& f : faces) f.moire = 1;

    Helper& helper = Helper::getInstance();
    EXPECT_EQ(helper.mLibHandle, nullptr);
    EXPECT_TRUE(log.contains(message)) << log.all();
    EXPECT_TRUE(log.contains(helperLine)) << log.all();
    // A library lacking a symbol is closed again.
    if (std::strchr(candidate, '/') != nullptr) {
        EXPECT_EQ(dlopen(candidate, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }

    // Every call with faces refuses and writes nothing; without faces there is nothing to do.
    for (int call = 0; call < 2; ++call) {
        log.clear();
        EXPECT_EQ(run(helper, frame->img, faces, request.req), 6);
        EXPECT_TRUE(log.contains("mLibHandle == nullptr")) << log.all();
    }
    std::vector<FaceItem> none;
    EXPECT_EQ(run(helper, frame->img, none, request.req), 0);
    for (const FaceItem& f : faces) {
        EXPECT_FLOAT_EQ(f.iqaScore, 2.0f);
        EXPECT_EQ(f.moire, 1);
    }
    // No call reached the library.
    std::FILE* record = std::fopen(request.recordPath().c_str(), "rb");
    EXPECT_EQ(record, nullptr);
    if (record != nullptr) std::fclose(record);
}

TEST(SiblingLoadFailure, ImageQualityLibrary) {
    const char* candidates[] = {TOND_CANDIDATE};
    tondSetCandidates(candidates, 1);
    expectNoLibrary<TondHelper>(TOND_CANDIDATE, TOND_MESSAGE, "TondHelper loadSymbol failed",
                                [](TondHelper& h, VImage& frame, std::vector<FaceItem>& faces, AdapterRequest& req) {
                                    return tondProcess(h, &frame, 0, faces, &req);
                                });
}

TEST(SiblingLoadFailure, MoireLibrary) {
    const char* candidates[] = {RIX_CANDIDATE};
    rixSetCandidates(candidates, 1);
    expectNoLibrary<RIXHelper>(RIX_CANDIDATE, RIX_MESSAGE, "RIXHelper loadSymbol failed",
                               [](RIXHelper& h, VImage& frame, std::vector<FaceItem>& faces, AdapterRequest& req) {
                                   return rixProcess(h, &frame, 0, faces, &req);
                               });
}

}  // namespace
