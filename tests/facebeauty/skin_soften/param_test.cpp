// The default parameters, their adaptation to the frame, and the mask dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "kel/kel_debugger.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

// The parameter record the image-operations adapter fills carries these defaults.
TEST(SoftenParamDefault, MatchesTheAdapterTable) {
    const SkinSoftenParam& p = kSkinSoftenDefaultParam;
    EXPECT_EQ(p.lCurrentPyNum, 5);
    EXPECT_EQ(p.lTaskNum, 4);
    EXPECT_EQ(p.lDetailEnhance, 0);
    // The curve is 255 for indices 0 to 163; these 92 values cover the rest, so index 164 reads
    // 254 and index 255 reads 0.
    const int32_t tail[92] = {254, 253, 253, 252, 252, 251, 250, 249, 249, 248, 247, 247, 246, 245, 244, 244,
                              243, 242, 241, 240, 239, 238, 237, 236, 235, 234, 233, 232, 231, 230, 228, 227,
                              225, 224, 222, 221, 219, 217, 215, 213, 211, 209, 206, 204, 202, 199, 196, 193,
                              190, 187, 184, 181, 178, 174, 171, 167, 163, 160, 156, 152, 148, 144, 140, 135,
                              131, 127, 122, 118, 113, 109, 104, 100, 95,  90,  85,  80,  76,  71,  66,  61,
                              56,  51,  46,  41,  35,  30,  25,  20,  15,  10,  5,   0};
    for (int i = 0; i < 256; ++i) EXPECT_EQ(p.lumaWeightCurve[i], i < 164 ? 255 : tail[i - 164]) << i;
    struct Table {
        const char* name;
        // Points into the record itself, which lets the loop below recognise nlRadius by its
        // address.
        const int32_t* values;
        int32_t expect[5];
    };
    const Table tables[] = {
        {"filterType", p.filterType, {2, 4, 2, 1, 1}},
        {"softenLevel", p.softenLevel, {0, 12, 0, 0, 0}},
        {"sharpenLevel", p.sharpenLevel, {0, 0, 0, 0, 0}},
        {"nlWeight", p.nlWeight, {0, 82, 18, 42, 30}},
        {"cfLevel", p.cfLevel, {0, 0, 0, 15, 0}},
        {"nlRadius", p.nlRadius, {3, 3, 3, 3, 3}},
        {"guideLevel", p.guideLevel, {58, 0, 2, 48, 12}},
        {"guideRadius", p.guideRadius, {12, 0, 12, 6, 6}},
        {"deColorBlockRadius", p.deColorBlockRadius, {12, 12, 12, 6, 6}},
        {"deColorBlockLevel", p.deColorBlockLevel, {0, 0, 0, 23, 19}},
        {"textureLevel", p.textureLevel, {0, 0, 0, 0, 0}},
    };
    for (const Table& t : tables) {
        for (int i = 0; i < kSoftenLevelNum; ++i) {
            // Past level 4 only the radius is set.
            const int32_t want = i < 5 ? t.expect[i] : (t.values == p.nlRadius ? 3 : 0);
            EXPECT_EQ(t.values[i], want) << t.name << "[" << i << "]";
        }
    }
    EXPECT_EQ(p.u32SharpenMode, 0u);
    EXPECT_EQ(p.lWorkFormat, 18);
    EXPECT_EQ(p.bEnableMask, 1);
    EXPECT_EQ(p.bValidDeCoarseTex, 0);
    EXPECT_EQ(p.bValidDeBlackHead, 0);
    EXPECT_EQ(p.bEnableAddTexture, 1);
    EXPECT_EQ(p.bEnableGPU, 1);
    EXPECT_EQ(p.bEnableDeColorBlock, 1);
    EXPECT_EQ(p.bEnableDiffFace, 0);
    EXPECT_EQ(p.bUseSkinSegPost, 0);
    for (int i = 0; i < kSoftenFaceNum; ++i) EXPECT_EQ(p.levelSoften[i], 20);
    EXPECT_EQ(p.hSkinColor, nullptr);
    EXPECT_EQ(p.hSkinColorLab, nullptr);
    EXPECT_EQ(p.bEnableSkinColor, 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.rtABSTexure[i], 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(p.cfCurveUp[i] + p.cfCurveDown[i], 0.0f);
}

// Pool of three threads for the band count.
struct Pool {
    VTaskPool* p = VTaskPoolCreate(3, 2);
    ~Pool() { VTaskPoolDestroy(p); }
};

// One frame size with the expected results: adj is the pyramid depth and tasks the band count
// after adjustment.
struct AdjustCase {
    const char* name;
    uint32_t w, h;
    bool pool;
    int32_t adj;
    int32_t tasks;
};

TEST(AdjustSoftenParam, PyramidDepthTablesAndBands) {
    // Starting from five levels, the expected depths fit the rounded log2 of the short side minus
    // 7, with a floor of 2: 1080 gives 10 - 7 = 3, and 240 would give 1 but stays at 2. The sizes
    // 2896 and 2897 lie on either side of 2048 times the square root of two, about 2896.3, and so
    // pin the switch from 4 to 5.
    const AdjustCase cases[] = {
        {"4000x3000", 4000, 3000, false, 5, 1},
        {"1920x1080", 1920, 1080, false, 3, 1},
        {"640x480", 640, 480, false, 2, 1},
        {"320x240", 320, 240, false, 2, 1},
        {"short 2897", 4000, 2897, false, 5, 1},
        {"short 2896", 4000, 2896, false, 4, 1},
        {"4000x3000 pool", 4000, 3000, true, 5, 3},
        {"rows below 8 at the coarsest level", 64, 28, true, 2, 1},
        {"few bands", 200, 160, true, 2, 3},
        {"two bands", 400, 64, true, 2, 2},
    };
    // One pool serves all the cases and is destroyed when the test ends, also when an assertion
    // returns early.
    Pool pool;
    ASSERT_NE(pool.p, nullptr);
    for (const AdjustCase& c : cases) {
        SCOPED_TRACE(c.name);
        SkinSoftenParam src = kSkinSoftenDefaultParam;
        src.bValidDeCoarseTex = 1;
        // The default texture levels are all 0, which would hide a wrong shift; 10 to 14 make each
        // slot distinct.
        for (int i = 0; i < 5; ++i) src.textureLevel[i] = 10 + i;
        const SkinSoftenParam before = src;
        SkinSoftenParam dst;
        ASSERT_EQ(VAdjustSoftenParam(nullptr, c.pool ? pool.p : nullptr, &src, nullptr, c.w, c.h, &dst), 0);
        EXPECT_EQ(memcmp(&src, &before, sizeof(src)), 0) << "source written";
        EXPECT_EQ(dst.lCurrentPyNum, c.adj);
        // Without a pool there is one band. With it the counts fit one band per 8 rows at a
        // quarter of the height, capped by the three threads: 160 rows give 40 and so 3 bands, 64
        // give 16 and so 2, and 28 give 7 and so 1.
        EXPECT_EQ(dst.lTaskNum, c.tasks);
        // A shallower pyramid drops the first s entries of the shifted tables and keeps the last
        // ones. With three levels s is 2, and nlWeight {0, 82, 18, 42, 30} becomes {18, 42, 30, 0,
        // 0}.
        const int32_t s = 5 - c.adj;
        for (int i = 0; i < 5; ++i) {
            if (i < c.adj) {
                EXPECT_EQ(dst.filterType[i], src.filterType[i + s]) << i;
                EXPECT_EQ(dst.nlWeight[i], src.nlWeight[i + s]) << i;
                EXPECT_EQ(dst.guideRadius[i], src.guideRadius[i + s]) << i;
                EXPECT_EQ(dst.textureLevel[i], src.textureLevel[i + s]) << i;
            } else {
                EXPECT_EQ(dst.softenLevel[i], 0) << i;
                EXPECT_EQ(dst.nlWeight[i], 0) << i;
                EXPECT_EQ(dst.guideLevel[i], 0) << i;
                EXPECT_EQ(dst.textureLevel[i], 0) << i;
                // Unlike the strengths, the filter type is not cleared past the last level; the
                // source value stays in its slot.
                EXPECT_EQ(dst.filterType[i], src.filterType[i]) << i;
            }
            // These keep their places.
            EXPECT_EQ(dst.cfLevel[i], src.cfLevel[i]) << i;
            EXPECT_EQ(dst.nlRadius[i], src.nlRadius[i]) << i;
            EXPECT_EQ(dst.sharpenLevel[i], src.sharpenLevel[i]) << i;
        }
        // Both flags are 1 in the source, so a 0 here can only come from the adjustment, which
        // turns them off below four levels.
        EXPECT_EQ(dst.bEnableAddTexture, c.adj >= 4 ? 1 : 0);
        EXPECT_EQ(dst.bValidDeCoarseTex, c.adj >= 4 ? 1 : 0);
        EXPECT_EQ(dst.bEnableDeColorBlock, c.adj == 2 ? 0 : 1);
        if (c.adj == 3) {
            // The shift alone would carry the level 23 from index 3 to index 1. The expected 0
            // shows that the first two levels are cleared as well, while the 19 from index 4
            // survives at index 2.
            EXPECT_EQ(dst.deColorBlockRadius[0] + dst.deColorBlockRadius[1], 0);
            EXPECT_EQ(dst.deColorBlockLevel[0] + dst.deColorBlockLevel[1], 0);
            EXPECT_EQ(dst.deColorBlockLevel[2], 19);
        }
        // No outlines: the default rectangle stays and clears the black-head damping.
        EXPECT_EQ(dst.rtABSTexure[2], 0);
        EXPECT_EQ(dst.bValidDeBlackHead, 0);
    }
}

TEST(AdjustSoftenParam, TextureRectangleFromTheFirstFace) {
    struct Case {
        const char* name;
        std::vector<int32_t> pts;  // first face; a second face follows far away
        uint32_t w, h;
        int32_t rect[4];
        int64_t blackHead;
    };
    // The edges are cut to whole pixels after widening, then clamped to the frame. In the second
    // case 5 % of 990 is 49.5, so the left edge is 2950.5, cut to 2950, and the right edge 4039.5
    // is clamped to 3999. The widened width decides blackHead: 1100, 1049 and 1060 keep the flag,
    // 440 clears it although the height is still 1600.
    const Case cases[] = {
        // Box 1000..2000 x 1000..2000: 5 % of the width, 30 % of the height on each side.
        {"inside", {1000, 1000, 2000, 2000, 1500, 1200}, 4000, 3000, {950, 700, 2050, 2300}, 1},
        {"right and bottom edge", {3000, 2000, 3990, 2990, 3500, 2500}, 4000, 3000, {2950, 1703, 3999, 2999}, 1},
        {"left and top edge", {10, 10, 1010, 1010, 500, 500}, 4000, 3000, {0, 0, 1060, 1310}, 1},
        {"narrow after widening", {1000, 1000, 1400, 2000, 1200, 1500}, 4000, 3000, {980, 700, 1420, 2300}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> pts = c.pts;
        // A box taken over both faces would reach up to the top left corner and fail the expected
        // rectangles. The insertion must come before data() is read below, because it may move the
        // vector's storage.
        pts.insert(pts.end(), {5, 5, 6, 6, 7, 7});
        FaceOutlines o{};
        o.points = pts.data();
        // Three x, y pairs make one face, so the first six integers are the first face.
        o.pointsPerFace = 3;
        o.faceCount = 2;
        SkinSoftenParam src = kSkinSoftenDefaultParam;
        // The default is 0, so the flag is raised here to make its clearing visible.
        src.bValidDeBlackHead = 1;
        SkinSoftenParam dst;
        ASSERT_EQ(VAdjustSoftenParam(nullptr, nullptr, &src, &o, c.w, c.h, &dst), 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.rtABSTexure[i], c.rect[i]) << i;
        EXPECT_EQ(dst.bValidDeBlackHead, c.blackHead);
    }
}

TEST(AdjustSoftenParam, ArgumentChecks) {
    SkinSoftenParam dst = kSkinSoftenDefaultParam;
    // Null source or destination gives -1; a zero width or height gives 2.
    EXPECT_EQ(VAdjustSoftenParam(nullptr, nullptr, nullptr, nullptr, 64, 64, &dst), -1);
    EXPECT_EQ(VAdjustSoftenParam(nullptr, nullptr, &kSkinSoftenDefaultParam, nullptr, 64, 64, nullptr), -1);
    EXPECT_EQ(VAdjustSoftenParam(nullptr, nullptr, &kSkinSoftenDefaultParam, nullptr, 0, 64, &dst), 2);
    EXPECT_EQ(VAdjustSoftenParam(nullptr, nullptr, &kSkinSoftenDefaultParam, nullptr, 64, 0, &dst), 2);
    // More levels than the tables hold are refused before any shift by the count.
    for (int32_t levels : {21, 32, 40, INT32_MAX}) {
        SkinSoftenParam src = kSkinSoftenDefaultParam;
        src.lCurrentPyNum = levels;
        EXPECT_EQ(VAdjustSoftenParam(nullptr, nullptr, &src, nullptr, 4000, 3000, &dst), 2) << levels;
    }
    SkinSoftenParam src = kSkinSoftenDefaultParam;
    // The largest accepted count: the tables are used to their last slot, and at this frame size
    // no level is taken away.
    src.lCurrentPyNum = kSoftenLevelNum;
    ASSERT_EQ(VAdjustSoftenParam(nullptr, nullptr, &src, nullptr, 4000, 3000, &dst), 0);
    EXPECT_EQ(dst.lCurrentPyNum, kSoftenLevelNum);
}

// Dump level and folder set for one test, restored after.
class DumpSettings {
public:
    // The old values are read before the new ones are set, and the path is copied into a string of
    // its own, so the later change cannot reach it.
    DumpSettings(int level, const std::string& path) {
        kel::Debugger* d = kel::Default::getDebugger();
        savedLevel_ = d->dumpLevel.load();
        savedPath_ = d->dumpPath();
        d->setDumpLevel(level);
        d->setDumpPath(path);
    }
    // Runs at the end of the enclosing block even when an assertion leaves it early, so later
    // tests see the former settings.
    ~DumpSettings() {
        kel::Debugger* d = kel::Default::getDebugger();
        d->setDumpLevel(savedLevel_);
        d->setDumpPath(savedPath_);
    }

private:
    int savedLevel_;
    std::string savedPath_;
};

TEST(DumpMask, WritesPitchRowsOnlyWhenMaskDumpsAreOn) {
    zbtest::TempDir dir;
    sst::Mask m(10, 3, 7);  // pitch 12
    ASSERT_EQ(m.m.pitch, 12);
    const std::string file = dir.file("pmskSkin_0_10x3.gray");
    {
        // 7 sets bits 1, 2 and 4, leaving out 8, the bit that turns mask dumps on.
        DumpSettings off(7, dir.path());  // other dump bits only
        zbtest::LogCapture log(6);
        VDumpMask("pmskSkin_0", m.get());
        VDumpMask("pmskSkin_0", nullptr);
        EXPECT_EQ(fopen(file.c_str(), "rb"), nullptr);
        // The null mask must stay silent too: with mask dumps off, not even the complaint about a
        // missing mask is logged.
        EXPECT_FALSE(log.contains("filename")) << log.all();
    }
    {
        DumpSettings on(8, dir.path());
        zbtest::LogCapture log(6);
        VDumpMask("pmskSkin_0", m.get());
        const std::string bytes = zbtest::readFile(file);
        // 3 rows of pitch 12 make 36 bytes; rows written at the width of 10 would make 30.
        EXPECT_EQ(bytes.size(), 36u);
        VDumpMask("pmskBH_0", nullptr);
        // A mask object without pixel data is treated like a null mask: its name is logged once
        // and, despite the 4x4 size, no file is made.
        VMask empty{nullptr, 0, 4, 4};
        VDumpMask("pmskCF_0", &empty);
        EXPECT_EQ(log.count("filename pmskBH_0 mask"), 1) << log.all();
        EXPECT_EQ(log.count("filename pmskCF_0 mask"), 1) << log.all();
        EXPECT_EQ(fopen(dir.file("pmskBH_0_4x4.gray").c_str(), "rb"), nullptr);
    }
}

}  // namespace
