// The per-frame driver with the stand-in sibling libraries: quality scores become the face's
// quality ratios or drop it, and a moire flag drops it where the face class asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo_rig.h"
#include "sibling_test_support.h"
#include "test_support.h"

namespace {

using zbtest::AlgoRig;
using zbtest::LogCapture;

TEST(DriverSiblings, QualityRatiosAndMoireOfTheAdmittedFaces) {
    ZB_REQUIRE_OPENCL();
    const struct {
        const char* what;
        const char* tond;
        const char* rix;
        // Here 0.5 lies halfway between the segment starts 0.3 and 0.7, so the ratios land halfway
        // too: 0.2 to 0.6 gives 0.4, and 0.5 to 0.9 gives 0.7.
        IQASegment segments[2];
        int32_t rixUse;
        bool kept;
        float iqaRatio, iqaRatioSkin;
        int32_t moire;
        const char* log;
    } rows[] = {
        {"a score between two segments", R"({"scores": [0.5]})", "{}", {{0.3f, 0.2f, 0.5f}, {0.7f, 0.6f, 0.9f}}, 1, true,
         0.4f, 0.7f, 0, "iqaRatio 0.400000 iqaRatioSkin 0.700000"},
        {"no skin ratio in the first segment", R"({"scores": [0.1]})", "{}", {{0.3f, 0.2f, 0.f}, {0.7f, 0.6f, 0.9f}},
         1, false, 0.f, 0.f, 0, "bypass face[0] since iqaScore value not valid! iqaScore 0.100000"},
        {"moire where the class asks", R"({"scores": [0.5]})", R"({"faces": {"0": {"values": [0, 1]}}})",
         {{0.3f, 0.2f, 0.5f}, {0.7f, 0.6f, 0.9f}}, 1, false, 0.f, 0.f, 1, "bypass face[0] since moire"},
        {"moire where the class does not ask", R"({"scores": [0.5]})", R"({"faces": {"0": {"values": [0, 1]}}})",
         {{0.3f, 0.2f, 0.5f}, {0.7f, 0.6f, 0.9f}}, 0, true, 0.4f, 0.7f, 1, "face[0] moire 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        AlgoRig rig;
        ASSERT_TRUE(rig.load("bilta_skin.xml", {zbtest::withHDNets(),
                                                {"faceNetId=\"1\" moleNetId", "faceNetId=\"1\" faceHDNetId=\"11\" moleNetId"},
                                                {"faceNetId=\"3\" moleNetId", "faceNetId=\"3\" faceHDNetId=\"13\" moleNetId"},
                                                {"path=\"iqa/tond_quality.bin\"", "path=\"tond.json\""},
                                                {"path=\"rix/rix_moire.bin\"", "path=\"rix.json\""}}));
        rig.dir.write("tond.json", row.tond);
        rig.dir.write("rix.json", row.rix);
        BiltaConfig& cfg = *rig.cfg;
        // Every face class of every effect gets the same settings, so the result doesn't depend on
        // which one the frame selects. This has to come before make() and create().
        for (int32_t e = 0; e < cfg.effectConfigNum; ++e) {
            for (FaceConfig& fc : cfg.effectConfigs[e].faceConfigs) {
                fc.runUse = 0;
                fc.iqaUse = 1;
                fc.segNum = 2;
                fc.segments[0] = row.segments[0];
                fc.segments[1] = row.segments[1];
                fc.rixUse = row.rixUse;
            }
        }
        rig.make();
        ASSERT_EQ(rig.create(), 0);
        rig.addFace({320.f, 250.f, 90.f, 120.f});
        ASSERT_EQ(rig.init(), 0);

        LogCapture log;
        EXPECT_EQ(rig.algo->process(rig.frame()), 0);
        EXPECT_TRUE(log.contains(row.log)) << log.all();
        // A fatal check, because faceItems()[0] is read below when the face is kept.
        ASSERT_EQ(rig.algo->faceItems().size(), row.kept ? 1u : 0u) << log.all();
        if (row.kept) {
            const FaceItem& f = rig.algo->faceItems()[0];
            EXPECT_FLOAT_EQ(f.iqaScore, 0.5f);
            EXPECT_NEAR(f.iqaRatio, row.iqaRatio, 1e-6f);
            EXPECT_NEAR(f.iqaRatioSkin, row.iqaRatioSkin, 1e-6f);
            EXPECT_EQ(f.moire, row.moire);
            EXPECT_EQ(f.iqaUsed, 1);
        }

        // Both libraries saw the frame and the face, under the configured paths and dump names.
        for (const char* lib : {"tond.json", "rix.json"}) {
            // Null settings write no file; the helper is only borrowed for its record reader, and
            // the next line turns it to the rig's folder.
            zbtest::SiblingRun record(lib, nullptr, "");
            record.path = rig.dir.file(lib);
            const std::vector<cJSON*> calls = record.calls();
            ASSERT_GE(calls.size(), 5u) << lib;
            const std::string dumpName = zbtest::textOf(calls[1], "dumpName");
            EXPECT_EQ(dumpName.substr(dumpName.size() - 4), std::string(lib).substr(0, 4) == "tond" ? "_iqa" : "_rix");
            EXPECT_EQ(zbtest::textOf(calls[1], "path"), rig.dir.file(lib));
            // The rig is still alive at this point, so the library's handle was already destroyed
            // before the rig's own teardown.
            EXPECT_EQ(zbtest::fnOf(calls.back()), "Destroy");
        }
    }
}

}  // namespace
