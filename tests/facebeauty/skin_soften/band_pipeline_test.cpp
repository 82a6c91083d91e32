// The CPU band pipeline: the band split, the chroma level flags, the band's input rows, the round
// trip with every strength 0 against a model of the pyramid, and a band that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "facebeauty/vfilter.h"
#include "facebeauty/vtaskpool.h"
#include "skin_soften/vsoften_band.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

// An engine whose every strength is 0, its skin masks 255 at the coarsest size.
struct CpuEngine {
    SkinSoftenParam param;
    SkinSoftenEngine e{};
    sst::Mask skin, lskin, colour;
    CpuEngine(int32_t w, int32_t h, int32_t levels, int32_t tasks)
        : skin(w >> (levels - 1), h >> (levels - 1), 255),
          lskin(w >> (levels - 1), h >> (levels - 1), 255),
          colour(w >> (levels - 1), h >> (levels - 1), 255) {
        memcpy(&param, &kSkinSoftenDefaultParam, sizeof(param));
        for (int32_t i = 0; i < kSoftenLevelNum; ++i) {
            param.softenLevel[i] = param.guideLevel[i] = param.sharpenLevel[i] = param.cfLevel[i] = 0;
            param.deColorBlockLevel[i] = param.textureLevel[i] = 0;
        }
        param.bEnableAddTexture = param.bValidDeBlackHead = param.bValidDeCoarseTex = 0;
        param.bEnableGPU = 0;
        param.lCurrentPyNum = levels;
        param.lTaskNum = tasks;
        e.pParam = &param;
        e.pmskSkin = skin.get();
        e.pmskLSkin = lskin.get();
        e.pmskColor = e.pmskDecolor = colour.get();
    }
};

ssc::Plane lumaOf(const VImage& f) {
    ssc::Plane p(static_cast<int32_t>(f.width), static_cast<int32_t>(f.height));
    for (int32_t y = 0; y < p.h; ++y) memcpy(&p.at(0, y), f.data[0] + static_cast<int64_t>(y) * f.stride[0], p.w);
    return p;
}

std::vector<uint8_t> chromaOf(const VImage& f) {
    std::vector<uint8_t> c;
    for (uint32_t y = 0; y < f.height / 2; ++y) c.insert(c.end(), f.data[1] + y * f.stride[1], f.data[1] + y * f.stride[1] + f.width);
    return c;
}

void setLuma(VImage& f, const ssc::Plane& p) {
    for (int32_t y = 0; y < p.h; ++y) memcpy(f.data[0] + static_cast<int64_t>(y) * f.stride[0], &p.px[static_cast<size_t>(y) * p.w], p.w);
}

void randomChroma(VImage& f, uint32_t seed) {
    const ssc::Plane c = ssc::randomPlane(static_cast<int32_t>(f.width), static_cast<int32_t>(f.height / 2), seed, 60, 200);
    for (int32_t y = 0; y < c.h; ++y) memcpy(f.data[1] + static_cast<int64_t>(y) * f.stride[1], &c.px[static_cast<size_t>(y) * c.w], c.w);
}

// A smooth frame: no residual of any level clips.
ssc::Plane smoothPlane(int32_t w, int32_t h) {
    ssc::Plane p(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) p.at(x, y) = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07));
    }
    return p;
}

TEST(BandSplit, RowsOfTheBandsAndFramesTooSmall) {
    struct Case {
        int32_t h, w, levels, tasks, res;
        std::vector<int32_t> starts;
    } cases[] = {
        {3000, 4000, 5, 4, 0, {0, 768, 1536, 2304, 3000}},
        {3000, 4000, 5, 1, 0, {0, 3000}},
        {1080, 1920, 3, 4, 0, {0, 288, 544, 800, 1080}},
        {16, 16, 2, 1, 0, {0, 16}},
        {496, 4000, 5, 4, -5, {}},   // 31 coarse rows < 8 x 4
        {512, 4000, 5, 4, 0, {0, 128, 256, 384, 512}},
        {4000, 100, 5, 1, -5, {}},   // 7 coarse columns
    };
    for (const Case& c : cases) {
        std::vector<int32_t> starts(static_cast<size_t>(c.tasks + 1), -1);
        ASSERT_EQ(VSoftenBandRows(c.h, c.w, c.levels, c.tasks, starts.data()), c.res) << c.h << " " << c.tasks;
        if (c.res == 0) {
            EXPECT_EQ(starts, c.starts) << c.h << " " << c.tasks;
        }
    }
    CpuEngine ce(64, 32, 3, 2);  // 8 coarse rows for 2 bands
    sst::Frame f(64, 32);
    EXPECT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), -5);
}

TEST(BandSplit, ChromaLevelFlags) {
    struct Case {
        std::vector<int32_t> decolor;
        int64_t skinColour;
        int32_t levels;
        std::vector<int64_t> flags;
        int32_t count;
    } cases[] = {
        {{0, 0, 0, 23, 19}, 1, 5, {0, 1, 0, 1, 1}, 3},
        {{0, 0, 0, 0, 0}, 0, 5, {0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 0}, 1, 3, {0, 1, 1, 0, 0}, 2},
        {{0, 0, 0, 0, 0}, 1, 5, {0, 1, 0, 1, 0}, 2},
        {{0, 0, 5, 0, 0}, 0, 4, {0, 1, 1, 0, 0}, 2},
        {{0, 7, 0, 0, 0}, 1, 5, {0, 1, 0, 1, 0}, 2},
        {{9, 0, 0, 9, 9}, 1, 2, {0, 0, 0, 0, 0}, 0},  // below three levels
    };
    for (const Case& c : cases) {
        int32_t table[kSoftenLevelNum] = {};
        std::copy(c.decolor.begin(), c.decolor.end(), table);
        int64_t flags[kSoftenLevelNum] = {};
        int32_t count = 0;
        ASSERT_EQ(VGetUVProcFlags(nullptr, table, c.skinColour, c.levels, flags, &count), 0);
        EXPECT_EQ(std::vector<int64_t>(flags, flags + 5), c.flags) << c.levels << " " << c.skinColour;
        EXPECT_EQ(count, c.count);
    }
    int64_t flags[4] = {};
    int32_t count = 0;
    EXPECT_EQ(VGetUVProcFlags(nullptr, nullptr, 1, 4, flags, &count), -1);
}

TEST(BandSplit, InputRowsAndMarginsOfEachKindOfBand) {
    sst::Mask in(40, 100);
    struct Case {
        int32_t top, bottom, padTop, padBottom;
        int32_t r0, r1;
        int32_t margins[4];
    } cases[] = {
        {0, 100, 0, 0, 0, 100, {12, 12, 12, 12}},   // one band
        {0, 40, 0, 8, 0, 52, {12, 12, 12, 0}},       // first
        {40, 70, 8, 8, 28, 82, {12, 0, 12, 0}},      // middle
        {70, 100, 8, 0, 58, 100, {12, 0, 12, 12}},   // last
        {5, 95, 8, 8, 0, 100, {12, 7, 12, 7}},       // neighbours closer than the margin
    };
    for (const Case& c : cases) {
        const int32_t valid[4] = {0, c.top, 40, c.bottom}, pad[4] = {0, c.padTop, 0, c.padBottom};
        VMask view{nullptr, 0, 0, 0};
        int32_t margins[4] = {};
        ASSERT_EQ(VGetBandBlock(in.get(), valid, pad, 12, 12, &view, margins), 0);
        EXPECT_EQ(view.data, in.m.data + c.r0 * in.m.pitch) << c.top;
        EXPECT_EQ(view.height, c.r1 - c.r0) << c.top;
        EXPECT_EQ(std::vector<int32_t>(margins, margins + 4), std::vector<int32_t>(c.margins, c.margins + 4)) << c.top;
    }
    const int32_t valid[4] = {0, 0, 40, 100}, pad[4] = {};
    VMask view{nullptr, 0, 0, 0};
    int32_t margins[4] = {};
    EXPECT_EQ(VGetBandBlock(in.get(), valid, pad, 0, 12, &view, margins), 2);
    EXPECT_EQ(VGetBandBlock(in.get(), valid, pad, 12, 100, &view, margins), 2);
    EXPECT_EQ(VGetBandBlock(in.get(), valid, pad, 40, 12, &view, margins), 2);
    EXPECT_EQ(VGetBandBlock(nullptr, valid, pad, 12, 12, &view, margins), -1);
}

// With every strength 0 one band mirrors its margins on all sides: the luma comes back exactly, also
// where the model's round trip of the mirrored frame clips a residual; the chroma (split, pyramid,
// synthesis, merge) comes back bit for bit.
TEST(BandPipeline, ZeroStrengthsRoundTripTheLumaAndKeepTheChroma) {
    for (int32_t levels : {2, 3, 4}) {
        const int32_t w = 160, h = 128;
        CpuEngine ce(w, h, levels, 1);
        sst::Frame f(w, h);
        const ssc::Plane luma = ssc::randomPlane(w, h, static_cast<uint32_t>(levels));
        setLuma(f.v, luma);
        randomChroma(f.v, 9);
        const std::vector<uint8_t> chroma = chromaOf(f.v);
        ssc::scalarThenVector([&](bool neon) {
            setLuma(f.v, luma);
            ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
            EXPECT_EQ(ce.e.lPadRadius, 7 << levels);
            const int32_t m = 7 << levels;
            const ssc::Plane model = ssc::refRoundTrip(ssc::refPad(luma, m), levels);
            const ssc::Plane out = lumaOf(f.v);
            int clipped = 0;
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    ASSERT_EQ(out.at(x, y), luma.at(x, y)) << "L " << levels << " neon " << neon << " at " << x << "," << y;
                    clipped += model.at(x + m, y + m) != luma.at(x, y);
                }
            }
            EXPECT_GT(clipped, 0);  // random bytes: some residuals clip
            EXPECT_EQ(chromaOf(f.v), chroma) << "L " << levels;
        });
    }
}

// Several bands on a pool, a frame whose residuals never clip: every row comes back exactly.
TEST(BandPipeline, BandsOnAPoolStitchWithoutSeams) {
    VTaskPool* pool = VTaskPoolCreate(4, 4);
    ASSERT_NE(pool, nullptr);
    const int32_t w = 192, h = 640;
    CpuEngine ce(w, h, 4, 4);
    ce.e.pTaskPool = pool;
    sst::Frame f(w, h);
    const ssc::Plane luma = smoothPlane(w, h);
    setLuma(f.v, luma);
    randomChroma(f.v, 4);
    const std::vector<uint8_t> chroma = chromaOf(f.v);
    ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
    EXPECT_EQ(lumaOf(f.v).px, luma.px);
    EXPECT_EQ(chromaOf(f.v), chroma);
    VTaskPoolDestroy(pool);
}

// A skin mask that ends a few rows above the bottom edge, the frame softened under it at levels 0
// and 1. Below it, isolated light pixels on dark ground and dark pixels on light ground, whose
// residuals clip, sit in the last rows: every pixel out of the mask's reach comes back exactly.
TEST(BandPipeline, ClippedPixelsOutsideTheMaskComeBackExactly) {
    struct Case {
        int32_t w, h, levels, tasks;
    } cases[] = {
        {96, 66, 2, 1},    // one band, levels of 61 and 31 rows
        {80, 98, 3, 2},    // bands of 64 and 34 rows
        {96, 142, 3, 3},   // bands of 64, 32 and 46 rows
        {128, 202, 4, 2},  // bands of 128 and 74 rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " L " << c.levels << " bands " << c.tasks);
        const int32_t s = 1 << (c.levels - 1);
        const int32_t mw = (c.w + s - 1) / s, mh = (c.h + s - 1) / s;
        const int32_t maskRows = (c.h - 19) / s;  // the mask's end in frame rows: maskRows x s
        const int32_t far = maskRows * s + 16;     // beyond the reach of levels 0 and 1
        CpuEngine ce(c.w, c.h, c.levels, c.tasks);
        sst::Mask skin(mw, mh, 0), lskin(mw, mh, 0);
        for (int32_t y = 0; y < maskRows; ++y) {
            memset(&skin.at(0, y), 255, mw);
            memset(&lskin.at(0, y), 255, mw);
        }
        ce.e.pmskSkin = skin.get();
        ce.e.pmskLSkin = lskin.get();
        ce.param.softenLevel[0] = 100;
        ce.param.filterType[0] = 2;
        ce.param.nlWeight[0] = 82;
        ce.param.guideLevel[1] = 50;
        ce.param.guideRadius[1] = 4;
        VTaskPool* pool = c.tasks > 1 ? VTaskPoolCreate(c.tasks, 4) : nullptr;
        ce.e.pTaskPool = pool;
        ssc::Plane luma = ssc::randomPlane(c.w, c.h, static_cast<uint32_t>(c.h), 90, 170);
        int spots = 0;
        for (int32_t y = maskRows * s; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                const bool light = x < c.w / 2;
                const int32_t ground = (x + y) % 7;
                luma.at(x, y) = static_cast<uint8_t>(light ? 20 + ground : 235 - ground);
                if (y >= far && (c.h - 1 - y) % 2 == 0 && (x % 6 == 3 * (y & 1) || x == c.w - 1)) {
                    luma.at(x, y) = light ? 255 : 0;
                    ++spots;
                }
            }
        }
        sst::Frame f(c.w, c.h);
        randomChroma(f.v, 5);
        const std::vector<uint8_t> chroma = chromaOf(f.v);
        const int32_t m = 7 << c.levels;
        const ssc::Plane model = ssc::refRoundTrip(ssc::refPad(luma, m), c.levels);
        ssc::scalarThenVector([&](bool neon) {
            setLuma(f.v, luma);
            ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
            const ssc::Plane out = lumaOf(f.v);
            int clipped = 0, softened = 0;
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    if (y < maskRows * s - 8) softened += out.at(x, y) != luma.at(x, y);
                    if (y < far) continue;
                    clipped += model.at(x + m, y + m) != luma.at(x, y);
                    ASSERT_EQ(out.at(x, y), luma.at(x, y)) << "neon " << neon << " at " << x << "," << y;
                }
            }
            EXPECT_GE(clipped, spots / 2);  // most spots clip
            EXPECT_GT(softened, c.w * maskRows * s / 4);
            EXPECT_EQ(chromaOf(f.v), chroma);
        });
        if (pool != nullptr) VTaskPoolDestroy(pool);
    }
}

// Texture with a negative strength fails only in the band that meets the texture rectangle: that
// band's status comes back, its rows keep the input, the other band is softened.
TEST(BandPipeline, AFailingBandReturnsItsStatusAndKeepsItsRows) {
    VTaskPool* pool = VTaskPoolCreate(2, 4);
    ASSERT_NE(pool, nullptr);
    const int32_t w = 256, h = 512;
    CpuEngine ce(w, h, 4, 2);
    ce.e.pTaskPool = pool;
    ce.param.guideLevel[0] = 90;
    ce.param.guideRadius[0] = 6;
    ce.param.bEnableAddTexture = 1;
    ce.param.textureLevel[2] = -1;
    const int32_t tex[4] = {0, 300, 256, 400};
    memcpy(ce.param.rtABSTexure, tex, sizeof(tex));
    sst::Frame f(w, h);
    const ssc::Plane luma = ssc::randomPlane(w, h, 77, 100, 140);
    setLuma(f.v, luma);
    ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 2);
    const ssc::Plane out = lumaOf(f.v);
    int changedTop = 0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (y >= 256) {
                ASSERT_EQ(out.at(x, y), luma.at(x, y)) << x << "," << y;
            } else {
                changedTop += out.at(x, y) != luma.at(x, y);
            }
        }
    }
    EXPECT_GT(changedTop, 256 * 200);
    VTaskPoolDestroy(pool);
}

// Softened luma and chroma of a frame of random luma and chroma, bands as the engine says.
std::vector<uint8_t> softenBands(CpuEngine& ce, int32_t w, int32_t h, int* res) {
    sst::Frame f(w, h);
    setLuma(f.v, ssc::randomPlane(w, h, 31, 80, 180));
    randomChroma(f.v, 8);
    *res = yuvSoften_MThread(&ce.e, &f.v, &f.v);
    std::vector<uint8_t> b = lumaOf(f.v).px;
    const std::vector<uint8_t> c = chromaOf(f.v);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Filters on every level that read neighbour rows, and colour processing on.
void strongFilters(CpuEngine& ce) {
    ce.param.softenLevel[0] = 100;
    ce.param.filterType[0] = 2;
    ce.param.nlWeight[0] = 82;
    ce.param.guideLevel[1] = 50;
    ce.param.guideRadius[1] = 4;
    ce.param.guideLevel[2] = 50;
    ce.param.guideRadius[2] = 6;
    ce.param.deColorBlockLevel[2] = 23;
}

// Several bands without a pool, or on a pool that takes no job, run one after another without
// waiting: each reads the frame as it came in, so the result is the pool's.
TEST(BandPipeline, BandsRunInlineGiveThePoolsResult) {
    const int32_t w = 96, h = 192;
    VTaskPool* workers = VTaskPoolCreate(3, 4);
    ASSERT_NE(workers, nullptr);
    CpuEngine pooled(w, h, 3, 3);
    strongFilters(pooled);
    pooled.e.pTaskPool = workers;
    int res = -100;
    const std::vector<uint8_t> want = softenBands(pooled, w, h, &res);
    ASSERT_EQ(res, 0);
    VTaskPoolDestroy(workers);
    VTaskPool* full = VTaskPoolCreate(0, 1);
    ASSERT_NE(full, nullptr);
    auto idle = [](void*, uint32_t, uint32_t) { return 0; };
    for (int i = 0; i < 64 && VTaskPoolRun(full, idle, nullptr, 1) != kVTaskPoolNoJob; ++i) {
    }
    for (VTaskPool* pool : {static_cast<VTaskPool*>(nullptr), full}) {
        SCOPED_TRACE(pool == nullptr ? "no pool" : "full ring");
        CpuEngine ce(w, h, 3, 3);
        strongFilters(ce);
        ce.e.pTaskPool = pool;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<uint8_t> got = softenBands(ce, w, h, &res);
        EXPECT_EQ(res, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_TRUE(got == want);
    }
    VTaskPoolWait(full, -1);
    VTaskPoolDestroy(full);
}

// A source other than the destination: the bands read the source's luma and the destination's
// chroma on every road, so a pool, no pool and a pool that takes no job give the same bytes, and
// those of the destination softened in place with the source's luma.
TEST(BandPipeline, BandsReadTheSourceLumaOnEveryRoad) {
    const int32_t w = 96, h = 192;
    auto run = [&](VTaskPool* pool, bool inPlace) {
        CpuEngine ce(w, h, 3, 3);
        strongFilters(ce);
        ce.e.pTaskPool = pool;
        sst::Frame src(w, h), dst(w, h);
        setLuma(src.v, ssc::randomPlane(w, h, 31, 80, 180));
        randomChroma(src.v, 8);
        setLuma(dst.v, ssc::randomPlane(w, h, 77, 60, 200));
        randomChroma(dst.v, 5);
        if (inPlace) setLuma(dst.v, lumaOf(src.v));
        EXPECT_EQ(yuvSoften_MThread(&ce.e, inPlace ? &dst.v : &src.v, &dst.v), 0);
        std::vector<uint8_t> b = lumaOf(dst.v).px;
        const std::vector<uint8_t> c = chromaOf(dst.v);
        b.insert(b.end(), c.begin(), c.end());
        return b;
    };
    VTaskPool* workers = VTaskPoolCreate(3, 4);
    ASSERT_NE(workers, nullptr);
    const std::vector<uint8_t> want = run(workers, true);
    EXPECT_TRUE(run(workers, false) == want) << "pooled";
    VTaskPoolDestroy(workers);
    VTaskPool* full = VTaskPoolCreate(0, 1);
    ASSERT_NE(full, nullptr);
    auto idle = [](void*, uint32_t, uint32_t) { return 0; };
    for (int i = 0; i < 64 && VTaskPoolRun(full, idle, nullptr, 1) != kVTaskPoolNoJob; ++i) {
    }
    EXPECT_TRUE(run(nullptr, false) == want) << "no pool";
    EXPECT_TRUE(run(full, false) == want) << "full ring";
    VTaskPoolWait(full, -1);
    VTaskPoolDestroy(full);
}

// The second band of a 128-row frame at four levels starts 8 rows down at level 3, fewer than the
// 12 neighbour rows of the light-curve region: the region and its coarse-feature rows stay inside
// the frame (the coarse-feature mask starts its own allocation, so the sanitizer build sees any read
// above it).
TEST(BandPipeline, LightCurveRegionsStayInsideTheFrame) {
    const int32_t w = 128, h = 128;
    // Runs: one band, two bands, two bands without the light curve.
    const struct {
        int32_t tasks, strength;
    } runs[] = {{1, 100}, {2, 100}, {2, 0}};
    std::vector<uint8_t> out[3];
    for (int r = 0; r < 3; ++r) {
        VTaskPool* pool = VTaskPoolCreate(runs[r].tasks, 4);
        ASSERT_NE(pool, nullptr);
        CpuEngine ce(w, h, 4, runs[r].tasks);
        std::vector<uint8_t> cfBytes(static_cast<size_t>(w / 8) * (h / 8));
        for (size_t k = 0; k < cfBytes.size(); ++k) cfBytes[k] = (k / (w / 8)) % 3 == 0 ? 100 : 255;  // rows differ
        VMask cf{cfBytes.data(), w / 8, w / 8, h / 8};
        ce.e.pmskCF = &cf;
        ce.param.cfLevel[3] = runs[r].strength;
        ce.e.pTaskPool = pool;
        int res = -100;
        out[r] = softenBands(ce, w, h, &res);
        EXPECT_EQ(res, 0) << r;
        VTaskPoolDestroy(pool);
    }
    EXPECT_TRUE(out[1] == out[0]);
    EXPECT_FALSE(out[1] == out[2]);
}

// One band of two levels with only the non-local filter of level 0 on: the band's output is that
// filter run on the frame with its mirrored margin, the weight 100 - trunc(nlWeight x 99 / 100), the
// detail 100 - softenLevel and the block size of the filter type.
TEST(BandPipeline, LevelZeroNonLocalFilterWithTheWeightOfItsTable) {
    const int32_t w = 96, h = 80, m = 7 << 2;
    const ssc::Plane luma = ssc::randomPlane(w, h, 17, 90, 150);
    const struct {
        int32_t type, soften, nlWeight, step;
    } cases[] = {{2, 100, 82, 8}, {1, 40, 90, 4}, {2, 70, 100, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " soften " << c.soften << " weight " << c.nlWeight);
        CpuEngine ce(w, h, 2, 1);
        for (int32_t y = 0; y < ce.skin.m.height; ++y) {
            for (int32_t x = 0; x < ce.skin.m.width; ++x) ce.skin.at(x, y) = static_cast<uint8_t>(x * 5);  // a ramp
        }
        ce.param.softenLevel[0] = c.soften;
        ce.param.filterType[0] = c.type;
        ce.param.nlWeight[0] = c.nlWeight;
        ce.param.nlRadius[0] = 3;
        sst::Frame f(w, h);
        setLuma(f.v, luma);
        ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
        const ssc::Plane padded = ssc::refPad(luma, m);
        sst::Mask ref(padded.w, padded.h);
        for (int32_t y = 0; y < padded.h; ++y) memcpy(&ref.at(0, y), &padded.px[static_cast<size_t>(y) * padded.w], padded.w);
        const int32_t R[4] = {m, m, m + w, m + h}, P[4] = {0, 0, 0, 0}, A[4] = {0, 0, w, h};
        ASSERT_EQ(VFilter_NL_U8_Ext(nullptr, ref.get(), R, P, A, ce.skin.get(), c.step, 3, 100 - c.nlWeight * 99 / 100,
                                    100 - c.soften),
                  0);
        const ssc::Plane out = lumaOf(f.v);
        int changed = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(out.at(x, y), ref.at(x + m, y + m)) << x << "," << y;
                changed += out.at(x, y) != luma.at(x, y);
            }
        }
        EXPECT_GT(changed, w * h / 8);
    }
}

// One band of two levels with only the guided filter of level 0 on: the band's output is that filter
// of the frame with its mirrored margin, run with the radius, the scale trunc(radius / 3) (1 below a
// radius of 3 and for a region narrower than 33) and eps = level x 1e-5, blended under the skin mask.
TEST(BandPipeline, LevelZeroGuidedFilterWithTheScaleOfItsRadius) {
    const int32_t h = 80, m = 7 << 2;
    const struct {
        int32_t w, radius, level, scale;
    } cases[] = {{96, 2, 58, 1}, {96, 4, 58, 1}, {96, 6, 20, 2}, {96, 12, 58, 4}, {32, 6, 58, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.w << " radius " << c.radius << " level " << c.level);
        const ssc::Plane luma = ssc::randomPlane(c.w, h, 19, 70, 180);
        CpuEngine ce(c.w, h, 2, 1);
        for (int32_t y = 0; y < ce.skin.m.height; ++y) {
            for (int32_t x = 0; x < ce.skin.m.width; ++x) ce.skin.at(x, y) = static_cast<uint8_t>(255 - x * 5);
        }
        ce.param.guideLevel[0] = c.level;
        ce.param.guideRadius[0] = c.radius;
        sst::Frame f(c.w, h);
        setLuma(f.v, luma);
        ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
        const ssc::Plane padded = ssc::refPad(luma, m);
        sst::Mask level(padded.w, padded.h), filtered(c.w, h);
        for (int32_t y = 0; y < padded.h; ++y) memcpy(&level.at(0, y), &padded.px[static_cast<size_t>(y) * padded.w], padded.w);
        const VMaskRect inner = {m, m, m + c.w, m + h};
        VMask region = VMaskGetROI(level.get(), &inner);
        const VImage geo = VMaskToImg(&region);
        VImage out = VMaskToImg(filtered.get());
        ASSERT_EQ(VGuidedfilter_U8Blk(&geo, &geo, &out, c.radius, c.scale, static_cast<float>(c.level) * 1e-5f), 0);
        const int32_t top[4] = {0, 0, 0, 0};
        ASSERT_EQ(_BlendWithMask_U8(filtered.get(), &region, ce.skin.get(), top, &region), 0);
        const ssc::Plane got = lumaOf(f.v);
        int changed = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                ASSERT_EQ(got.at(x, y), level.at(x + m, y + m)) << x << "," << y;
                changed += got.at(x, y) != luma.at(x, y);
            }
        }
        EXPECT_GT(changed, c.w * h / 8);
    }
}

// Levels 0 and 1 filter under the fine skin mask, deeper levels under the low-frequency one: with one
// of the two masks 0 and the other 255, a step on level i changes the frame only under its own mask.
TEST(BandPipeline, EachLevelFiltersUnderItsOwnSkinMask) {
    const int32_t w = 128, h = 128;  // more than the margin of 112 rows
    const ssc::Plane luma = ssc::randomPlane(w, h, 23, 80, 170);
    enum Step { kGuide, kNonLocal, kLight };
    const struct {
        const char* name;
        Step step;
        int32_t level;
        bool fineMask;  // the level reads pmskSkin
    } cases[] = {
        {"guided 0", kGuide, 0, true},     {"guided 1", kGuide, 1, true},     {"guided 2", kGuide, 2, false},
        {"non-local 0", kNonLocal, 0, true}, {"non-local 1", kNonLocal, 1, true}, {"non-local 2", kNonLocal, 2, false},
        {"light 1", kLight, 1, true},      {"light 2", kLight, 2, false},
    };
    for (const auto& c : cases) {
        for (bool fineOn : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (fineOn ? ", fine mask 255" : ", low-frequency mask 255"));
            CpuEngine ce(w, h, 4, 1);
            memset(ce.skin.m.data, fineOn ? 255 : 0, static_cast<size_t>(ce.skin.m.pitch) * ce.skin.m.height);
            memset(ce.lskin.m.data, fineOn ? 0 : 255, static_cast<size_t>(ce.lskin.m.pitch) * ce.lskin.m.height);
            sst::Mask cf(w / 8, h / 8, 255);
            const int32_t i = c.level;
            if (c.step == kGuide) {
                ce.param.guideLevel[i] = 80;
                ce.param.guideRadius[i] = 4;
            } else if (c.step == kNonLocal) {
                ce.param.softenLevel[i] = 100;
                ce.param.filterType[i] = 1;
                ce.param.nlWeight[i] = 82;
            } else {
                ce.e.pmskCF = cf.get();
                ce.param.cfLevel[i] = 100;
            }
            sst::Frame f(w, h);
            setLuma(f.v, luma);
            ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
            const bool changed = lumaOf(f.v).px != luma.px;
            EXPECT_EQ(changed, fineOn == c.fineMask);
        }
    }
}

// The bands' seams: each band sees its neighbours through a margin of 7 x 2^L rows, and its guided
// and light-curve regions reach into them only as far as the steps need, so several bands give the
// one-band result up to small differences in the rows next to the band bounds.
TEST(BandPipeline, SeveralBandsAgainstOneBandAtFullStrength) {
    const int32_t w = 160, h = 512, levels = 4;
    const ssc::Plane luma = ssc::randomPlane(w, h, 41, 70, 190);
    std::vector<uint8_t> out[2];
    int32_t starts[5] = {0, 0, 0, 0, 0};
    ASSERT_EQ(VSoftenBandRows(h, w, levels, 4, starts), 0);
    for (int32_t t = 0; t < 2; ++t) {
        const int32_t tasks = t == 0 ? 1 : 4;
        VTaskPool* pool = VTaskPoolCreate(tasks, 4);
        ASSERT_NE(pool, nullptr);
        CpuEngine ce(w, h, levels, tasks);
        strongFilters(ce);
        sst::Mask cf(w / 8, h / 8, 255);
        ce.e.pmskCF = cf.get();
        ce.param.cfLevel[3] = 60;
        ce.param.guideLevel[0] = 60;
        ce.param.guideRadius[0] = 12;
        ce.param.softenLevel[1] = 60;
        ce.param.filterType[1] = 4;
        ce.param.nlWeight[1] = 80;
        ce.e.pTaskPool = pool;
        sst::Frame f(w, h);
        setLuma(f.v, luma);
        ASSERT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 0);
        out[t] = lumaOf(f.v).px;
        VTaskPoolDestroy(pool);
    }
    int worst = 0, farthest = 0, differing = 0;
    for (int32_t y = 0; y < h; ++y) {
        int32_t bound = h;
        for (int32_t k = 1; k < 4; ++k) bound = std::min(bound, std::abs(y - starts[k]));
        for (int32_t x = 0; x < w; ++x) {
            const int d = std::abs(out[0][static_cast<size_t>(y) * w + x] - out[1][static_cast<size_t>(y) * w + x]);
            if (d == 0) continue;
            ++differing;
            worst = std::max(worst, d);
            farthest = std::max(farthest, bound);
        }
    }
    printf("four bands against one: %d pixels differ, by at most %d, at most %d rows from a band bound\n", differing,
           worst, farthest);
    EXPECT_LE(worst, 2);
    EXPECT_LE(farthest, 7 << levels);
}

TEST(BandPipeline, ArgumentChecks) {
    CpuEngine ce(64, 64, 2, 1);
    sst::Frame f(64, 64), g(64, 32);
    EXPECT_EQ(yuvSoften_MThread(nullptr, &f.v, &f.v), -1);
    EXPECT_EQ(yuvSoften_MThread(&ce.e, &f.v, &g.v), 3);
    ce.param.lTaskNum = 0;
    EXPECT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), -2);
    ce.param.lTaskNum = 1;
    ce.param.lCurrentPyNum = 1;
    EXPECT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 2);
    ce.param.lCurrentPyNum = 2;
    ce.e.pmskSkin = nullptr;
    EXPECT_EQ(yuvSoften_MThread(&ce.e, &f.v, &f.v), 2);
}

}  // namespace
