// The apply steps of the Lab engine on float planes, with masks and L templates set as the soften
// mask stage sets them, against double-precision evaluations of their rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "facebeauty/vseams.h"
#include "mox/mox_cpu.h"
#include "portrait_fixture.h"
#include "skin_color_lab/skincolorlab.h"
#include "torvlab_test_util.h"

namespace {

using labtest::Mask;
using labtest::Plane;

// A preview handle with its records replaced by faces records of the test's own and the apply
// inputs set; the handle's own records come back before the release.
struct ApplyHandle {
    // Stays null until the constructor has called TORVLAB_Create; the destructor releases it. The
    // tests reach the engine's inputs through this pointer.
    TORVLAB_Handle* h = nullptr;
    // The record arrays the handle came with. The destructor puts both pointers back before the
    // release, so that TORVLAB_Release sees its own arrays and not the memory of the vectors
    // below.
    TORVLAB_Param* ownParam = nullptr;
    TORVLAB_FaceStat* ownStat = nullptr;
    // The vectors own the replacement records, and the handle holds raw pointers into them. They
    // must not be resized once the constructor has stored those pointers.
    std::vector<TORVLAB_Param> params;
    std::vector<TORVLAB_FaceStat> stats;
    TORVLAB_InsSeg seg{1};
    VImage templ[4]{};
    explicit ApplyHandle(int32_t faces = 1) : params(faces), stats(faces) {
        // EXPECT is used because the fatal ASSERT macros return from the enclosing function and do
        // not compile in a constructor.
        EXPECT_EQ(TORVLAB_Create(&h, 1), 0);
        ownParam = h->pParam;
        ownStat = h->pFaceStat;
        for (int32_t f = 0; f < faces; ++f) {
            EXPECT_EQ(TORVLAB_GetDefaultParam(nullptr, &params[f]), 0);
            TORVLAB_FaceStat& s = stats[f];
            // Zeroing leaves the L* and chroma histograms empty, so a test that needs the contrast
            // step fills the bins itself.
            memset(&s, 0, sizeof(s));
            s.f32StrengthLow = 5.0f;
            s.f32StrengthHigh = 10.0f;
            s.f32ColorStrength = 1.0f;
            s.f32MedianL = 60.0f;
            s.f32TargetL = 64.0f;
            // The faces get different moves, so a pixel that follows the wrong tables shows up.
            // Face 0 goes from (14, 18) to (18, 15), a shift of +4 and -3; face 1 goes from (18,
            // 18) to (18, 12), a shift of 0 and -6.
            s.f32MedianA = 14.0f + 4.0f * f;
            s.f32MedianB = 18.0f;
            s.f32TargetA = 18.0f;
            s.f32TargetB = 15.0f - 3.0f * f;
            // The four L* percentiles must rise in this order for the tone curve: refTone divides
            // by the first minus the last and by 30 squared. One edge case below makes the outer
            // two equal and expects return code 2.
            s.i64LLow01 = 10;
            s.i64LLow5 = 30;
            s.i64LHigh5 = 85;
            s.i64LHigh05 = 95;
            // The contrast step leaves the planes as they are when this is 0, so the contrast
            // tests use a one-face handle.
            s.i64SingleFace = faces == 1 ? 1 : 0;
        }
        h->pParam = params.data();
        h->pFaceStat = stats.data();
        h->i32ParamNum = h->i32StatNum = faces;
        h->i32InsSegNum = faces;
        h->pInsSeg = &seg;
        h->f32Ramp = 1.0f;
        // Light level 16 and tone level 60 are the numbers the reference calls repeat, as q in
        // refBlend and as level in refTone. A change here has to be made there too.
        for (int32_t k = 0; k < 4; ++k) {
            h->i64LightLevel[k] = 16;
            h->i64FullToneLevel[k] = k < faces ? 60 : 0;
        }
        h->i64ToneLevel = 60;
        // The templates start zeroed, and a test fills entry 0 with makeTemplate when it needs
        // one.
        h->pInsLTempl = templ;
    }
    // The order matters: the handle gets its own arrays back, then it is released, then the
    // templates are freed. A template may have been relabelled as gray by makeTemplate, so the
    // format it was allocated with is restored before VImgFree sees it.
    ~ApplyHandle() {
        h->pParam = ownParam;
        h->pFaceStat = ownStat;
        TORVLAB_Release(h);
        for (VImage& t : templ) {
            t.format = kVIFormatB8G8R8;
            VImgFree(nullptr, &t);
        }
    }
    // A copy would release the same handle twice, and its handle would still point into the
    // vectors and templates of the first object.
    ApplyHandle(const ApplyHandle&) = delete;
    ApplyHandle& operator=(const ApplyHandle&) = delete;
};

// L 0..100 and a*, b* over -128..127, negatives included, with a few values on the integers.
struct Planes {
    Plane L, a, b;
    // The values depend on the size and the seed alone, so two objects built with the same
    // arguments start equal. The tests use this to get an input and a separate copy for the
    // expected result.
    Planes(int32_t w, int32_t h, uint32_t seed) : L(w, h), a(w, h), b(w, h) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> ul(0.0f, 100.0f), uab(-128.0f, 127.0f), near(-30.0f, 40.0f);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // On one diagonal in seven L* is a whole number, which gives an interpolation
                // fraction of exactly 0.
                L.at(x, y) = (x + y) % 7 == 0 ? std::floor(ul(rng)) : ul(rng);
                const bool wide = (x * 3 + y) % 5 == 0;
                // Every sixth column gets a whole number from -39 to 30, whatever wide says; the
                // other columns draw from the full range on one pixel in five and from -30 to 40
                // otherwise. The full range reaches the ends of the tables, the narrow one the
                // neighbourhood of the medians and targets.
                a.at(x, y) = (x % 6 == 5) ? -std::floor(near(rng)) : (wide ? uab(rng) : near(rng));
                b.at(x, y) = wide ? uab(rng) : near(rng);
            }
        }
    }
    // The order is L, a, b. Comparisons that allow L* a different tolerance rely on it: indices
    // below the size of one plane are L*.
    std::vector<float> all() const {
        std::vector<float> v(L.v);
        v.insert(v.end(), a.v.begin(), a.v.end());
        v.insert(v.end(), b.v.begin(), b.v.end());
        return v;
    }
};

// A mask with a pattern of values 0..255.
void pattern(Mask* m, int32_t salt) {
    for (int32_t y = 0; y < m->m.height; ++y) {
        for (int32_t x = 0; x < m->m.width; ++x) {
            // Remainders 256 to 299 are stored as 0, so about 15 percent of the weights are zero
            // and unmasked pixels lie among masked ones. For example x = 7, y = 0, salt 1 gives
            // 259 + 13 = 272, stored as 0.
            const int32_t v = (x * 37 + y * 91 + salt * 13) % 300;
            m->at(x, y) = static_cast<uint8_t>(v > 255 ? 0 : v);
        }
    }
}

// ---- the a*/b* move in double precision

struct RefColour {
    // A and B map an input a* or b* to its shifted value, entry i standing for i - 128. C holds an
    // (a, b) pair for each whole L*, at 2 * L and 2 * L + 1.
    std::vector<double> A, B, C;
    double alpha, beta;
};

// Builds the expected tables for face f from the records as they stand now, so any edit to the
// handle has to come before this call.
RefColour refTables(const TORVLAB_Handle* h, int32_t f) {
    const TORVLAB_FaceStat& s = h->pFaceStat[f];
    RefColour r;
    // For face 0 the shift is da = 4 and db = -3, which gives the moved median (18, 15) and its
    // chroma C1 of about 23.43.
    const double da = (double(s.f32TargetA) - s.f32MedianA) * s.f32ColorStrength;
    const double db = (double(s.f32TargetB) - s.f32MedianB) * s.f32ColorStrength;
    const double a1 = s.f32MedianA + da, b1 = s.f32MedianB + db, C1 = std::hypot(a1, b1);
    // The shift fades out towards neutral: it is 0 at x = 0 and reaches its full size at three
    // times its own magnitude. With sh = 4 the fade spans 12, so x = 6 gets 4 * (1 - 0.5^2.2),
    // about 3.13, and becomes 9.13. With sh = 0 the span is 0, the first branch is not taken,
    // nothing is divided by 0 and the table is the identity.
    auto shift = [](double sh) {
        // Entry 256 stays 0 and exists so that the lookup of i + 1 is in range when i is clamped
        // to 255.
        std::vector<double> t(257, 0.0);
        for (int32_t i = 0; i < 256; ++i) {
            const double x = i - 128, r = 3 * std::fabs(sh);
            t[i] = std::fabs(x) < r ? x + sh * (1 - std::pow(1 - std::fabs(x) / r, 2.2)) : x + sh;
        }
        return t;
    };
    r.A = shift(da * h->f32Ramp);
    r.B = shift(db * h->f32Ramp);
    // The target chroma falls in a straight line as L* rises. With target 64, k is about -3.67, so
    // the chroma is about 40.9 at L* 0, 23.43 at L* 64 and 13.6 at L* 100. Cm is the chroma that
    // line has at tL - 70.
    const double tL = s.f32TargetL, k = (tL - 150) / (C1 + 1e-6), Cm = C1 - 70 / k;
    // There are 102 pairs: L* 0 to 100, and one zero pair that serves as the upper neighbour of L*
    // 100.
    r.C.assign(204, 0.0);
    for (int32_t L = 0; L <= 100; ++L) {
        // The second branch starts from Cm where the first one ends, so the two meet without a
        // step. With the fixture's target of 64 the join lies at -6, below the table, and the
        // first branch covers every entry.
        const double c = L >= tL - 70 ? C1 + (L - tL) / k : Cm + (L - (tL - 70)) * Cm / (tL + 80);
        // Scaling (a1, b1) by c / C1 changes the chroma and keeps the hue. The small term keeps
        // the division defined when C1 is 0.
        r.C[2 * L] = a1 * std::max(c, 0.0) / (C1 + 1e-6);
        r.C[2 * L + 1] = b1 * std::max(c, 0.0) / (C1 + 1e-6);
    }
    // These make the pull weight in refColourPixel run from beta at distance 0.1 up to 1 at
    // distance 2.0, since 1.9 is the width of that band. Level 0 gives beta 1 and alpha 0, which
    // is no pull.
    r.beta = 1 - h->pParam[f].i32ConsistLevel / 100.0;
    r.alpha = (1 - r.beta) / 1.9;
    return r;
}

// Moves one pixel in place: table shift, pull towards the table C colour for its L*, then a mix
// with the input by mask weight m out of 255. L* only selects the C pair and is not changed.
void refColourPixel(const RefColour& t, double m, double L, float* pa, float* pb) {
    auto tab = [](const std::vector<double>& v, double x) {
        // Floor rather than truncation keeps the fraction positive for negative input: -0.5 takes
        // entry 127, which stands for -1, with fraction 0.5.
        const double fl = std::floor(x);
        const int32_t i = std::min(std::max(int32_t(fl) + 128, 0), 255);
        return v[i] + (x - fl) * (v[i + 1] - v[i]);
    };
    // Both lookups read the incoming values before either output is written.
    double aT = tab(t.A, *pa), bT = tab(t.B, *pb);
    const int32_t j = std::min(std::max(int32_t(L), 0), 100);
    const double u = L - int32_t(L);
    const double ca = t.C[2 * j] + u * (t.C[2 * j + 2] - t.C[2 * j]);
    const double cb = t.C[2 * j + 1] + u * (t.C[2 * j + 3] - t.C[2 * j + 1]);
    const double da = aT - ca, db = bT - cb;
    // The distance from the C colour is weighted by direction: 10 units of a* alone count as
    // sqrt(0.5316), about 0.73.
    const double dist = std::sqrt(0.005316 * da * da + 0.00371 * da * db + 0.001997 * db * db);
    // Pixels at 0.1 or closer, and at 2.0 or farther, keep their shifted colour. In between, the
    // part beyond the point at distance 0.1 is shrunk by w. With consistency level 50 and da = 10,
    // db = 0, that point is 1.37 from ca, w is about 0.666, and aT ends about 7.11 from ca instead
    // of 10. The weight reaches 1 at distance 2.0, so the outer edge has no step.
    if (dist > 0.1 && dist < 2.0) {
        const double ca1 = ca + 0.1 * da / dist, cb1 = cb + 0.1 * db / dist;
        const double w = t.beta + t.alpha * (dist - 0.1);
        aT = ca1 + w * (aT - ca1);
        bT = cb1 + w * (bT - cb1);
    }
    *pa = float(std::min(std::max(*pa + m / 255 * (aT - *pa), -128.0), 127.0));
    *pb = float(std::min(std::max(*pb + m / 255 * (bT - *pb), -128.0), 127.0));
}

TEST(TorvlabApply, ColourMoveAgainstDoublePrecision) {
    // Widths 1 to 33 cover every row tail; the working mask at the plane size and at half of it, and
    // a rect that places the planes inside a larger frame.
    struct Layout {
        int32_t maskDiv;
        bool rect;
    };
    for (const Layout& lay : {Layout{1, false}, Layout{2, false}, Layout{1, true}}) {
        for (int32_t w = 1; w <= 33; ++w) {
            SCOPED_TRACE(testing::Message() << "width " << w << " mask / " << lay.maskDiv << " rect " << lay.rect);
            const int32_t hgt = 5;
            ApplyHandle ah;
            Planes p(w, hgt, w);
            // The rect is left, top, right, bottom with the last two exclusive, so it spans
            // exactly w by hgt.
            const int32_t rect[4] = {3, 2, 3 + w, 2 + hgt};
            // In the rect layout the mask is a square of side w + 6, which contains the rect even
            // at width 1. The lower bound of 1 keeps the halved mask from vanishing there.
            const int32_t mw = lay.rect ? (w + 6) : std::max(w / lay.maskDiv, 1);
            const int32_t mh = lay.rect ? (w + 6) : std::max(hgt / lay.maskDiv, 1);
            Mask wm(mw, mh, 0);
            pattern(&wm, w);
            ah.h->pWorkMask = wm.get();
            // Built with the seed of p, so it starts as the same input and the loop below turns it
            // into the expected output.
            Planes want(w, hgt, w);
            const RefColour t = refTables(ah.h, 0);
            for (int32_t y = 0; y < hgt; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    int64_t mx, my;
                    if (lay.rect) {
                        // Mask positions use a ratio with 15 fraction bits. With a rect, one
                        // ratio, mask width over plane width, serves both axes and is applied to
                        // the frame position. For w = 10 the mask is 16 wide and r is 52428, so
                        // column 0 sits at frame column 3 and reads mask column 157284 >> 15 = 4.
                        const int64_t r = (int64_t{mw} << 15) / w;
                        mx = std::min(((rect[0] + x) * r) >> 15, int64_t{mw - 1});
                        my = std::min(((rect[1] + y) * r) >> 15, int64_t{mh - 1});
                    } else {
                        // Without a rect each axis has its own ratio. For w = 5 and a mask 2 wide
                        // the ratio is 13107, so columns 0 to 2 read mask column 0 and columns 3
                        // and 4 read column 1. The clamp keeps the last index inside the mask.
                        mx = std::min((x * ((int64_t{mw} << 15) / w)) >> 15, int64_t{mw - 1});
                        my = std::min((y * ((int64_t{mh} << 15) / hgt)) >> 15, int64_t{mh - 1});
                    }
                    const uint8_t m = wm.at(int32_t(mx), int32_t(my));
                    // Weight 0 leaves the pixel exactly as it came in.
                    if (m > 0) refColourPixel(t, m, want.L.at(x, y), &want.a.at(x, y), &want.b.at(x, y));
                }
            }
            ASSERT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, lay.rect ? rect : nullptr), 0);
            for (int32_t y = 0; y < hgt; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    // The engine's values are floats and the reference works in doubles, hence a
                    // tolerance for a* and b*. L* is an input of this step and has to come back
                    // bit-equal.
                    ASSERT_NEAR(p.a.at(x, y), want.a.at(x, y), 2e-3f) << x << "," << y;
                    ASSERT_NEAR(p.b.at(x, y), want.b.at(x, y), 2e-3f) << x << "," << y;
                    ASSERT_EQ(p.L.at(x, y), want.L.at(x, y));
                }
            }
        }
    }
}

TEST(TorvlabApply, ColourMoveEdgeCases) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and the cases
        // fit in a constant array.
        void (*edit)(ApplyHandle*);
        bool unchanged;
    };
    const Case cases[] = {
        // No shift and no consistency pull: tables A and B are the identity.
        {"on target", [](ApplyHandle* a) {
             // Equal median and target give a zero shift. The consistency level has to be 0 as
             // well, because the pull towards table C would still move the pixels.
             a->stats[0].f32TargetA = a->stats[0].f32MedianA;
             a->stats[0].f32TargetB = a->stats[0].f32MedianB;
             a->params[0].i32ConsistLevel = 0;
         }, true},
        {"ramp 0", [](ApplyHandle* a) {
             // The ramp scales the shifts of tables A and B but not table C, so the consistency
             // level is cleared here too.
             a->h->f32Ramp = 0.0f;
             a->params[0].i32ConsistLevel = 0;
         }, true},
        {"levels 0", [](ApplyHandle* a) { a->params[0].i32ColorLevel = a->params[0].i32ConsistLevel = 0; }, true},
        {"disabled", [](ApplyHandle* a) { a->params[0].i32Enable = 0; }, true},
        {"moving", [](ApplyHandle*) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyHandle ah;
        c.edit(&ah);
        // Full weight everywhere lets any move reach the output undiminished.
        Mask wm(16, 8, 255);
        ah.h->pWorkMask = wm.get();
        Planes p(16, 8, 3);
        const std::vector<float> before = p.all();
        ASSERT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, nullptr), 0);
        const std::vector<float> after = p.all();
        double worst = 0;
        // The largest difference over all three planes, L* included.
        for (size_t i = 0; i < before.size(); ++i) worst = std::max(worst, double(std::fabs(after[i] - before[i])));
        if (c.unchanged) {
            // A small tolerance instead of equality, since a lookup in an identity table can still
            // round.
            EXPECT_LT(worst, 1e-4);
        } else {
            EXPECT_GT(worst, 0.5);
        }
    }
}

TEST(TorvlabApply, ColourMoveTwoFacesByMaskA) {
    // Face 1 where mask A's top bits say 1: each pixel follows its own face's tables.
    ApplyHandle ah(2);
    Mask wm(12, 6, 200), mA(12, 6, 0);
    for (int32_t y = 0; y < 6; ++y) {
        // The top two bits hold the face: 0x45 >> 6 is 1. The low bits are set to 5 to show that
        // they do not take part in the choice.
        for (int32_t x = 6; x < 12; ++x) mA.at(x, y) = 0x40 | 5;
    }
    ah.h->pWorkMask = wm.get();
    ah.h->pApplyMaskA = mA.get();
    Planes p(12, 6, 9), want(12, 6, 9);
    const RefColour t[2] = {refTables(ah.h, 0), refTables(ah.h, 1)};
    for (int32_t y = 0; y < 6; ++y) {
        // The reference picks its tables by column, matching the half of mask A that was set
        // above.
        for (int32_t x = 0; x < 12; ++x) refColourPixel(t[x >= 6], 200, want.L.at(x, y), &want.a.at(x, y), &want.b.at(x, y));
    }
    ASSERT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, nullptr), 0);
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 12; ++x) {
            ASSERT_NEAR(p.a.at(x, y), want.a.at(x, y), 2e-3f) << x;
            ASSERT_NEAR(p.b.at(x, y), want.b.at(x, y), 2e-3f) << x;
        }
    }
    // Without mask A two faces cannot be told apart.
    ah.h->pApplyMaskA = nullptr;
    EXPECT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, nullptr), -1);
}

TEST(TorvlabApply, ColourMoveVectorBodyEqualsScalar) {
    // One face, or two by mask A, mask values 0 included, a*, b* across -128..127: masks a little
    // wider than the planes or half as wide, every width from 1 to 33 and a rect, bit for bit.
    for (int32_t w = 1; w <= 33; ++w) {
        for (int32_t faces : {1, 2}) {
        for (bool half : {false, true}) {
        for (bool rect : {false, true}) {
            SCOPED_TRACE(testing::Message() << "width " << w << " faces " << faces << " half " << half << " rect " << rect);
            // The mask width is either larger than the plane or about half of it, so steps below
            // and above one mask pixel per plane pixel both occur. At w = 9 the two widths are 5
            // and 14.
            const int32_t hgt = 3, r[4] = {1, 2, 1 + w, 2 + hgt}, mw = half ? w / 2 + 1 : w + 5;
            ApplyHandle ah(faces);
            Mask wm(mw, w + 5, 0), mA(mw, w + 5, 0);
            pattern(&wm, w);
            for (int32_t y = 0; y < w + 5; ++y) {
                // 0x7F >> 6 is 1 and 0x12 >> 6 is 0, so the face changes every pixel or two along
                // a row, inside a vector as well as between vectors. The other bits are noise.
                for (int32_t x = 0; x < mw; ++x) mA.at(x, y) = static_cast<uint8_t>((x + y) % 3 == 0 ? 0x7F : 0x12);
            }
            ah.h->pWorkMask = wm.get();
            ah.h->pApplyMaskA = mA.get();
            Planes vec(w, hgt, 40 + w), ref(w, hgt, 40 + w);
            ASSERT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &vec.L.p, &vec.a.p, &vec.b.p, rect ? r : nullptr), 0);
            // Masking the CPU flags to 0 sends the second call down the scalar body. The old flags
            // are put back before rc is asserted, because a failing ASSERT returns at once and
            // would leave later tests on the scalar path.
            const uint32_t saved = moxMaskCpuFlags(0);
            const int rc = TORVLAB_ImgTuneL_opt(ah.h, &ref.L.p, &ref.a.p, &ref.b.p, rect ? r : nullptr);
            moxMaskCpuFlags(saved);
            ASSERT_EQ(rc, 0);
            // A byte comparison is stricter than comparing floats: it also tells 0 from -0.
            ASSERT_EQ(memcmp(vec.a.v.data(), ref.a.v.data(), vec.a.v.size() * sizeof(float)), 0);
            ASSERT_EQ(memcmp(vec.b.v.data(), ref.b.v.data(), vec.b.v.size() * sizeof(float)), 0);
        }
        }
        }
    }
}

TEST(TorvlabApply, Gathers) {
    uint8_t row[64];
    // The 64 bytes are all different, 200 down to 137, so a wrong index cannot give a right value
    // by chance.
    for (int32_t i = 0; i < 64; ++i) row[i] = static_cast<uint8_t>(200 - i);
    // The indices are out of order, repeat one entry and include the last byte of the row.
    const int16_t idx[8] = {0, 5, 5, 63, 12, 1, 30, 2};
    uint8_t out[8], o0[8], o1[8], o2[8];
    _GatherU8x8(idx, row, out);
    // These are byte offsets, not pixel numbers: 60 reads bytes 60, 61 and 62 into the three
    // outputs.
    const int16_t idx3[8] = {0, 3, 6, 9, 60, 30, 3, 0};
    _GatherU8x3x8(idx3, row, o0, o1, o2);
    for (int32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(out[k], row[idx[k]]);
        EXPECT_EQ(o0[k], row[idx3[k]]);
        EXPECT_EQ(o1[k], row[idx3[k] + 1]);
        EXPECT_EQ(o2[k], row[idx3[k] + 2]);
    }
}

// ---- lightness shaping in double precision

double refW(int32_t which, double L) {
    // Weight 1 is 0 up to L* 11, climbs to 21/22 at 32 and is 1 from 33. Weight 2 is 1 up to 73,
    // falls to 0.75 at 80, then by 0.0625 a step to 0.5 at 84.
    auto w = [&](int32_t i) -> double {
        if (which == 1) return i <= 11 ? 0 : (i <= 32 ? (i - 11) / 22.0 : 1);
        return i <= 73 ? 1 : (i <= 80 ? 1 - (i - 73) / 28.0 : (i < 84 ? 0.75 - (i - 80) * 0.0625 : 0.5));
    };
    // The weights are defined on whole L* and interpolated in between, so the value at 11.5 is
    // half of 1/22.
    const int32_t j = std::min(std::max(int32_t(L), 0), 100);
    return w(j) + (L - j) * (w(j + 1) - w(j));
}

// Expected lightness after blending with template value c at weight s and light level q. Values of
// c below 128 darken. With L = 50, c = 64, s = 255 and q = 16, y is about 95.75, or 37.5 on the L*
// scale; omega is 0.16 and the result is about 48.0.
double refBlend(double L, int32_t c, int32_t s, double q) {
    const double x = L / 100;
    double y;
    if (c < 128) {
        const double B = 255.0 / 128 * (x - x * x);
        y = 255 * x + 2 * (c - 128) * B * B;
    } else {
        const double r = std::sqrt(x) - x, A = (2 * c - 255) * r;
        y = 255 * x + r * (2 * (2 * refW(2, L) * A + 128) - 255);
    }
    // The product s * q is divided by its largest value, 255 * 100. The first weight makes omega 0
    // for L* up to 11, so the darkest pixels are not blended.
    const double omega = std::min(refW(1, L) * s * q / (255 * 100), 1.0);
    return std::min(std::max(L + omega * (y * 100 / 255 - L), 0.0), 100.0);
}

// Expected tone curve in three pieces: a straight line in the middle and a quadratic at each end
// that meets it with the same value and slope. With the fixture's records and level 60, L* 10 maps
// to 13 and 95 to 101 on the line, m is about 1.035 and K is 85.25.
double refTone(const TORVLAB_FaceStat& s, int64_t level, double x) {
    const double lo = s.i64LLow01, p5 = s.i64LLow5, hi = s.i64LHigh05, t = level / 100.0;
    const double nLo = lo + s.f32StrengthLow * t, nHi = hi + s.f32StrengthHigh * t, m = (nLo - nHi) / (lo - hi);
    const double K = hi - 0.15 * (hi - p5), C1 = s.f32StrengthLow * t;
    auto f = [&](double v) { return nHi + m * (v - hi); };
    if (x < p5) {
        // The low piece starts at C1, which is 3 here, and joins the line at p5, where both give
        // about 33.7. Taking the maximum with x means that this end does not darken.
        const double A1 = (C1 - f(p5) + m * p5) / (p5 * p5), B1 = m - 2 * A1 * p5;
        return std::max(A1 * x * x + B1 * x + C1, x);
    }
    if (x > K) {
        // The line alone would pass 100 before L* 95. This quadratic leaves it at K, at about
        // 90.9, and bends to arrive at exactly 100 for x = 100.
        const double A2 = (100 - f(K) - m * (100 - K)) / ((100 - K) * (100 - K)), B2 = m - 2 * A2 * K;
        return A2 * x * x + B2 * x + 100 - 100 * B2 - 10000 * A2;
    }
    return f(x);
}

// An L template of 3 bytes a pixel: byte 1 the blend value, byte 2 the weight.
void makeTemplate(VImage* t, int32_t w, int32_t h, uint32_t format = kVIFormatB8G8R8) {
    // The memory is laid out for three bytes a pixel whatever format is asked for; only the label
    // changes afterwards. ApplyHandle's destructor undoes the label before freeing.
    ASSERT_EQ(VImgCreate(nullptr, t, w, h, kVIFormatB8G8R8), 0);
    t->format = format;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = t->data[0] + y * t->stride[0] + 3 * x;
            // The reference does not read byte 0, so a constant is enough.
            p[0] = 7;
            p[1] = static_cast<uint8_t>((x * 53 + y * 17) % 256);
            // At least one pixel in three gets weight 0, which puts unblended pixels between
            // blended ones.
            p[2] = static_cast<uint8_t>((x * 29 + y * 71) % 3 == 0 ? 0 : (x * 29 + y * 71) % 256);
        }
    }
}

TEST(TorvlabApply, LightnessShapingAgainstDoublePrecision) {
    struct Layout {
        int32_t templDiv, maskBDiv;  // divisors of the plane width (1: as wide)
        uint32_t format;
        // Whether the call handles the last instance. Only then does the expected result include
        // the tone curve and the final clamp.
        bool last;
    };
    // The second layout takes the direct-indexed path.
    const Layout layouts[] = {{2, 3, kVIFormatB8G8R8, true},
                              {1, 2, kVIFormatB8G8R8, true},
                              {1, 2, kVIFormatGray, true},
                              {2, 2, kVIFormatB8G8R8, false}};
    for (const Layout& lay : layouts) {
        for (int32_t w = 2; w <= 33; w += 1) {
            SCOPED_TRACE(testing::Message() << "width " << w << " templ / " << lay.templDiv << " format " << lay.format
                                            << " last " << lay.last);
            const int32_t hgt = 4;
            ApplyHandle ah;
            // The call below passes instance 0, so a count of 1 makes it the last instance and a
            // count of 2 leaves one to follow.
            ah.seg.i64Count = lay.last ? 1 : 2;
            const int32_t tw = std::max(w / lay.templDiv, 1), bw = std::max(w / lay.maskBDiv, 1);
            makeTemplate(&ah.templ[0], tw, hgt, lay.format);
            // Mask A is 0 throughout, which assigns each pixel to face 0. The template and both
            // masks are as tall as the planes, so only columns need mapping.
            Mask mA(w, hgt, 0), mB(bw, hgt, 0);
            pattern(&mB, w);
            ah.h->pApplyMaskA = mA.get();
            ah.h->pApplyMaskB = mB.get();
            Planes p(w, hgt, 100 + w), want(w, hgt, 100 + w);
            const TORVLAB_FaceStat& s = ah.stats[0];
            std::vector<double> tone(102);
            // The curve is tabulated at whole L* and interpolated, as in the expectation below.
            // Evaluating refTone at the fractional L* instead would give slightly different values
            // on the curved ends.
            for (int32_t l = 0; l <= 100; ++l) tone[l] = std::max(refTone(s, 60, l), 0.0);
            // The upper neighbour for L* 100, so that tone[j + 1] is in range.
            tone[101] = 100;
            const VImage& t = ah.templ[0];
            for (int32_t y = 0; y < hgt; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    // The same column mapping with 15 fraction bits as in the colour test, once
                    // for the template and once for mask B, since their widths differ.
                    const int64_t tx = std::min((x * ((int64_t{tw} << 15) / w)) >> 15, int64_t{tw - 1});
                    const int64_t bx = std::min((x * ((int64_t{bw} << 15) / w)) >> 15, int64_t{bw - 1});
                    const uint8_t* px = t.data[0] + y * t.stride[0] + 3 * tx;
                    double L = want.L.at(x, y);
                    // The blend comes first and the tone curve then works on the blended L*;
                    // swapping them would change the result. A template labelled gray is skipped,
                    // and 16 is the light level set by ApplyHandle.
                    if (lay.format == kVIFormatB8G8R8 && px[2] > 0) L = refBlend(L, px[1], px[2], 16);
                    if (lay.last) {
                        const double mb = mB.at(int32_t(bx), y);
                        if (mb > 0) {
                            const int32_t j = std::min(int32_t(L), 100);
                            const double u = std::min(L - j, 1.0);
                            // Mask B mixes the blended value with its toned value, so 0 leaves it
                            // and 255 takes the curve fully.
                            L = L * (1 - mb / 255) + (tone[j] + u * (tone[j + 1] - tone[j])) * mb / 255;
                        }
                        L = std::min(std::max(L, 0.0), 100.0);
                    }
                    want.L.at(x, y) = float(L);
                }
            }
            ASSERT_EQ(TORVLAB_ImgTuneLMultifaces_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, 0, nullptr), 0);
            for (int32_t y = 0; y < hgt; ++y) {
                for (int32_t x = 0; x < w; ++x) ASSERT_NEAR(p.L.at(x, y), want.L.at(x, y), 2e-3f) << x << "," << y;
            }
            // This step changes lightness alone; a* has to come back exactly.
            EXPECT_EQ(p.a.v, want.a.v);
        }
    }
}

TEST(TorvlabApply, LightnessShapingVectorBodyEqualsScalar) {
    // Two faces by mask A, templates of their own width or the planes' (direct indexing), the last
    // instance and an earlier one: every width from 1 to 33, bit for bit; one wide plane whose L*
    // runs over 0..102 in quarter steps reaches every piece of the weight rules.
    // One face too, and template and masks half as wide as the planes.
    struct Layout {
        bool direct, last, half;
        int32_t faces;
    };
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 33; ++w) widths.push_back(w);
    // Column 409 gives 102.25 on row 0, so this width carries the L* ramp past 100 and through the
    // clamps too.
    widths.push_back(410);
    for (const Layout& lay : {Layout{false, true, false, 2}, Layout{true, true, false, 2}, Layout{false, false, false, 2},
                              Layout{false, true, true, 2}, Layout{false, true, true, 1}, Layout{true, true, false, 1}}) {
        for (int32_t w : widths) {
            SCOPED_TRACE(testing::Message() << "width " << w << " direct " << lay.direct << " last " << lay.last
                                            << " half " << lay.half << " faces " << lay.faces);
            const int32_t hgt = 3, hw = w / 2 + 1;
            ApplyHandle ah(lay.faces);
            ah.seg.i64Count = lay.last ? 1 : 2;
            // A template as wide as the planes selects direct indexing. The other two widths, w +
            // 3 and w / 2 + 1, need a column mapping that skips or repeats template pixels.
            makeTemplate(&ah.templ[0], lay.direct ? w : (lay.half ? hw : w + 3), hgt);
            Mask mA(lay.half ? hw : w, hgt, 0), mB(lay.direct ? std::max(w / 2, 1) : (lay.half ? hw : w + 1), hgt, 0);
            pattern(&mB, w);
            for (int32_t x = 0; x < mA.m.width; ++x) mA.at(x, 1) = 0xC0;  // face 1 (and 3, clamped) on row 1
            ah.h->pApplyMaskA = mA.get();
            ah.h->pApplyMaskB = mB.get();
            // Face 1 gets a level other than the 16 of face 0, so a body that took the level of
            // the wrong face would differ from the other one.
            ah.h->i64LightLevel[1] = 9;
            Planes vec(w, hgt, 300 + w), ref(w, hgt, 300 + w);
            if (w == 410) {
                for (int32_t y = 0; y < hgt; ++y) {
                    // The row offset of 0.08 moves rows 1 and 2 off the quarter steps, so they
                    // sample the weight rules between those points.
                    for (int32_t x = 0; x < w; ++x) vec.L.at(x, y) = ref.L.at(x, y) = 0.25f * x + 0.08f * y;
                }
            }
            ASSERT_EQ(TORVLAB_ImgTuneLMultifaces_opt(ah.h, &vec.L.p, &vec.a.p, &vec.b.p, 0, nullptr), 0);
            const uint32_t saved = moxMaskCpuFlags(0);
            const int rc = TORVLAB_ImgTuneLMultifaces_opt(ah.h, &ref.L.p, &ref.a.p, &ref.b.p, 0, nullptr);
            moxMaskCpuFlags(saved);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(memcmp(vec.L.v.data(), ref.L.v.data(), vec.L.v.size() * sizeof(float)), 0);
        }
    }
}

TEST(TorvlabApply, LightnessShapingEdgeCases) {
    struct Case {
        const char* name;
        void (*edit)(ApplyHandle*);
        // The cases expect 2 for values the step cannot use, -1 for a missing pointer, and 0 when
        // it runs or has nothing to do.
        int rc;
        bool unchanged;
    };
    const Case cases[] = {
        {"ramp 0", [](ApplyHandle* a) { a->h->f32Ramp = 0.0f; }, 0, true},
        {"level 101", [](ApplyHandle* a) { a->h->i64LightLevel[0] = 101; }, 2, true},
        {"tone 101", [](ApplyHandle* a) { a->h->i64ToneLevel = 101; }, 2, true},
        {"negative level", [](ApplyHandle* a) { a->h->i64LightLevel[0] = -1; }, 2, true},
        {"bad percentiles", [](ApplyHandle* a) { a->stats[0].i64LHigh05 = a->stats[0].i64LLow01; }, 2, true},
        {"no instances", [](ApplyHandle* a) { a->seg.i64Count = 0; }, 2, true},
        {"no mask B", [](ApplyHandle* a) { a->h->pApplyMaskB = nullptr; }, -1, true},
        {"no instance record", [](ApplyHandle* a) { a->h->pInsSeg = nullptr; }, -1, true},
        {"disabled", [](ApplyHandle* a) { a->params[0].i32Enable = 0; }, 0, true},
        {"shaping", [](ApplyHandle*) {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyHandle ah;
        makeTemplate(&ah.templ[0], 8, 8);
        Mask mA(8, 8, 0), mB(8, 8, 255);
        ah.h->pApplyMaskA = mA.get();
        ah.h->pApplyMaskB = mB.get();
        // The edit comes after the masks are set, because one case clears mask B and the setup
        // would otherwise put it back.
        c.edit(&ah);
        Planes p(8, 8, 5);
        const std::vector<float> before = p.all();
        EXPECT_EQ(TORVLAB_ImgTuneLMultifaces_opt(ah.h, &p.L.p, &p.a.p, &p.b.p, 0, nullptr), c.rc);
        // An exact comparison: a rejected call must not have written a single value.
        EXPECT_EQ(p.all() == before, c.unchanged);
    }
    // Two faces counted with an empty second record: its percentiles 0 and 0 stop the last instance.
    ApplyHandle two(2);
    memset(&two.stats[1], 0, sizeof(two.stats[1]));
    makeTemplate(&two.templ[0], 8, 8);
    Mask mA(8, 8, 0), mB(8, 8, 255);
    two.h->pApplyMaskA = mA.get();
    two.h->pApplyMaskB = mB.get();
    Planes p(8, 8, 5);
    EXPECT_EQ(TORVLAB_ImgTuneLMultifaces_opt(two.h, &p.L.p, &p.a.p, &p.b.p, 0, nullptr), 2);
    // A handle that holds one record reads one face, whatever the face count says.
    ApplyHandle one;
    // The count says 3 while the vectors hold one record, so following it would read past their
    // end.
    one.h->i32InsSegNum = 3;
    makeTemplate(&one.templ[0], 8, 8);
    one.h->pApplyMaskA = mA.get();
    one.h->pApplyMaskB = mB.get();
    EXPECT_EQ(TORVLAB_ImgTuneLMultifaces_opt(one.h, &p.L.p, &p.a.p, &p.b.p, 0, nullptr), 0);
}

// ---- L contrast and spreading

TEST(TorvlabApply, HistogramRangeAndWidth) {
    int64_t h[101] = {0};
    for (int32_t i = 30; i <= 60; ++i) h[i] = 10;
    int32_t lo, hi;
    _GetLHistRange(h, &lo, &hi);
    EXPECT_EQ(lo, 30);
    EXPECT_EQ(hi, 60);
    // With the whole weight in bin 50 the low and high ends coincide, and the full range 0 to 100
    // is expected instead.
    int64_t one[101] = {0};
    one[50] = 1000;
    _GetLHistRange(one, &lo, &hi);  // a single bin: no range
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 100);
    int64_t c[101] = {0};
    // The counts fall by 3 a bin on each side of the peak: bin 14 holds 22 and bin 13 holds 19, so
    // half of 40 is crossed between them, and likewise between 26 and 27.
    for (int32_t i = 10; i <= 30; ++i) c[i] = 40 - std::abs(i - 20) * 3;  // peak 40 at 20
    _GetChromaHistFWHM(c, &lo, &hi);
    EXPECT_EQ(lo, 13);  // 19 < 20 first below half walking down
    EXPECT_EQ(hi, 27);
}

TEST(TorvlabApply, WindowRules) {
    struct LCase {
        float L, want;
    };
    // Llo 30, Lhi 70, median 50, coverage 0.05: window [30, 70] spread to [30, 76].
    for (const LCase& c : {LCase{50, 53}, LCase{70, 76}, LCase{20, 20}, LCase{30, 30}, LCase{99, 100}}) {
        // Inside the window the stretch is 46 / 40, so 50 becomes 30 + 20 * 1.15 = 53. L* 20 lies
        // below and stays. L* 99 lies above, where the 6 gained at the top would give 105, and the
        // expected value is held at 100.
        EXPECT_NEAR(_TuneLWindow(30, 70, c.L, 0, 0, 1.0f, 0.05f, 50), c.want, 1e-4f) << c.L;
    }
    // A window with equal ends has no width to stretch, and L* comes back unchanged.
    EXPECT_EQ(_TuneLWindow(70, 70, 42.0f, 0, 0, 1.0f, 0.05f, 50), 42.0f);
    struct CCase {
        float C, want;
    };
    // Clo 10, Chi 30, level 1: [10, 30] to [9.5, 30.5], window [8, 32), offset 0.6.
    for (const CCase& c : {CCase{10, 9.5f}, CCase{30, 30.5f}, CCase{5, 4.4f}, CCase{40, 40.6f}}) {
        // (0.6, -0.8) has length 1, so the pair has chroma C and a fixed hue with a negative b*.
        // The checks below can then test the new chroma and the kept ratio separately. The stretch
        // is 21 / 20 about 20, which at 8 gives 7.4, the same as the offset of 0.6 used outside
        // the window.
        float a = c.C * 0.6f, b = -c.C * 0.8f;
        _TuneChromaWindow(10, 30, &a, &b, 1.0f);
        EXPECT_NEAR(std::hypot(a, b), c.want, 1e-4f) << c.C;
        EXPECT_NEAR(b / a, -0.8f / 0.6f, 1e-4f);
    }
    float a = 3, b = 4;
    _TuneChromaWindow(30, 30, &a, &b, 1.0f);
    EXPECT_EQ(a, 3.0f);
}

TEST(TorvlabApply, ContrastPassOne) {
    // L histogram over 40..60: after the smoothing the range is 38..62 and the gamma 1 / 1.39.
    ApplyHandle ah;
    for (int32_t i = 40; i <= 60; ++i) ah.stats[0].i64HistL[i] = 100;
    ah.stats[0].i64HistChroma[20] = 100;
    // The given mask holds 255, 255, 128 and 0 and the working mask is all 0, so the first pass
    // does the work and pixel 3 belongs to neither.
    Mask given(4, 1, 0), work(4, 1, 0);
    given.at(0, 0) = 255;
    given.at(1, 0) = 255;
    given.at(2, 0) = 128;
    ah.h->pWorkMask = work.get();
    Plane L(4, 1), a(4, 1), b(4, 1);
    const float in[4] = {40.0f, 70.0f, 40.0f, 40.0f};
    for (int32_t x = 0; x < 4; ++x) {
        L.at(x, 0) = in[x];
        // Out of range on purpose: the checks below expect the clamp to -128 where the mask covers
        // the pixel and the raw -140 where it does not.
        a.at(x, 0) = -140.0f;
    }
    const int32_t rect[4] = {0, 0, 4, 1};
    ASSERT_EQ(TORVLAB_PrepareTuneL(ah.h, &L.p, &a.p, &b.p, rect, given.get()), 0);
    // The range 38 to 62 is 24 wide, so the coverage is 24 / 50 = 0.48 and the divisor 1 + 0.52 *
    // 0.75 = 1.39.
    const double g = 1 / (1 + (1 - 24 / 50.0) * 0.75);
    // The power runs from 28 to the median 60. L* 40 is at t = 12 / 32, and 0.375^0.719 is about
    // 0.494, which gives about 43.8.
    const double gamma40 = 28 + 32 * std::pow(12 / 32.0, g);
    EXPECT_NEAR(L.at(0, 0), gamma40, 1e-3);
    EXPECT_FLOAT_EQ(L.at(1, 0), 70.0f);  // above the median
    // Weight 128 mixes input and result about half and half, giving about 41.9.
    EXPECT_NEAR(L.at(2, 0), 40 * (1 - 128 / 255.0) + gamma40 * 128 / 255.0, 1e-3);
    EXPECT_EQ(L.at(3, 0), 40.0f);  // outside both masks
    EXPECT_EQ(a.at(0, 0), -128.0f);
    EXPECT_EQ(a.at(3, 0), -140.0f);

    // Contrast 0, or a multi-face analysis: nothing.
    for (int32_t k = 0; k < 2; ++k) {
        ApplyHandle off;
        if (k == 0) off.params[0].i32ContrastLevel = 0;
        if (k == 1) off.stats[0].i64SingleFace = 0;
        off.h->pWorkMask = work.get();
        // The first call has already changed this pixel, so it is reset before each case.
        L.at(0, 0) = 40.0f;
        ASSERT_EQ(TORVLAB_PrepareTuneL(off.h, &L.p, &a.p, &b.p, rect, given.get()), 0);
        EXPECT_EQ(L.at(0, 0), 40.0f);
    }
}

TEST(TorvlabApply, ContrastPowerOnEveryPathAgainstDoublePrecision) {
    // Pass one over L* from L0 = 28 to the median 60 (t = 0 and 1, tiny and near-1 t included) and
    // just outside, on the vector body and on the scalar body, against t^g in double precision.
    const int32_t w = 67;
    std::vector<double> in(w);
    // 61 points from 28 to 60 inclusive, which makes t exactly 0 at the first and 1 at the last.
    // Six extra values follow.
    for (int32_t x = 0; x < w - 6; ++x) in[x] = 28.0 + 32.0 * x / (w - 7);
    // Three values close to the ends of the range, one below it, one above it, and 44, where t is
    // 0.5.
    const double extra[6] = {28.0001, 28.001, 59.9999, 27.9, 60.5, 44.0};
    for (int32_t k = 0; k < 6; ++k) in[w - 6 + k] = extra[k];
    const double g = 1 / (1 + (1 - 24 / 50.0) * 0.75);
    for (bool neon : {true, false}) {
        SCOPED_TRACE(neon ? "vector" : "scalar");
        ApplyHandle ah;
        for (int32_t i = 40; i <= 60; ++i) ah.stats[0].i64HistL[i] = 100;
        ah.stats[0].i64HistChroma[20] = 100;
        // Full weight in the given mask shows the power undiluted, and the zero working mask keeps
        // the second pass out of the result.
        Mask given(w, 1, 255), work(w, 1, 0);
        ah.h->pWorkMask = work.get();
        Plane L(w, 1), a(w, 1), b(w, 1);
        for (int32_t x = 0; x < w; ++x) L.at(x, 0) = static_cast<float>(in[x]);
        const int32_t rect[4] = {0, 0, w, 1};
        const uint32_t saved = moxMaskCpuFlags(neon ? ~0u : 0u);
        ASSERT_EQ(TORVLAB_PrepareTuneL(ah.h, &L.p, &a.p, &b.p, rect, given.get()), 0);
        moxMaskCpuFlags(saved);
        for (int32_t x = 0; x < w; ++x) {
            // Rounded to float first, because that is the value the plane holds. The reference
            // would otherwise start from a slightly different L*, which matters next to 28 where
            // the power is steep.
            const double l = static_cast<float>(in[x]);
            const double want = l >= 28 && l <= 60 ? 28 + 32 * std::pow((l - 28) / 32, g) : l;
            ASSERT_NEAR(L.at(x, 0), want, 2e-4) << "L " << l;
        }
    }
}

TEST(TorvlabApply, ContrastVectorBodyWithinOneLevelOfScalar) {
    // Both passes with masks of their own patterns, every width from 1 to 33; the histograms give a
    // window and a chroma width. The vector body's power differs from powf in the last bits: every
    // value stays within one output level (L* 100 / 255, a* and b* 1) of the scalar body's.
    for (int32_t w = 1; w <= 33; ++w) {
        SCOPED_TRACE(testing::Message() << "width " << w);
        // The rect starts at column 2, row 1 of a larger frame, so both masks are read at an
        // offset. Their side of w + 4 contains it even at width 1.
        const int32_t hgt = 3, r[4] = {2, 1, 2 + w, 1 + hgt};
        ApplyHandle ah;
        for (int32_t i = 40; i <= 60; ++i) ah.stats[0].i64HistL[i] = 100;
        for (int32_t i = 5; i <= 35; ++i) ah.stats[0].i64HistChroma[i] = 50 - std::abs(i - 20) * 3;
        Mask given(w + 4, w + 4, 0), work(w + 4, w + 4, 0);
        pattern(&given, w);
        // Another salt gives the second mask its own pattern, so using one mask in place of the
        // other would be visible.
        pattern(&work, w + 7);
        ah.h->pWorkMask = work.get();
        Planes vec(w, hgt, 70 + w), ref(w, hgt, 70 + w);
        ASSERT_EQ(TORVLAB_PrepareTuneL(ah.h, &vec.L.p, &vec.a.p, &vec.b.p, r, given.get()), 0);
        const uint32_t saved = moxMaskCpuFlags(0);
        const int rc = TORVLAB_PrepareTuneL(ah.h, &ref.L.p, &ref.a.p, &ref.b.p, r, given.get());
        moxMaskCpuFlags(saved);
        ASSERT_EQ(rc, 0);
        const std::vector<float> a = vec.all(), b = ref.all();
        const size_t n = vec.L.v.size();
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_LE(std::fabs(a[i] - b[i]), i < n ? 100.0f / 255.0f : 1.0f) << "value " << i;
        }
        // A fresh copy of the input. Without this check, two bodies that both did nothing would
        // pass the comparison above.
        Planes in(w, hgt, 70 + w);
        EXPECT_NE(in.all(), a);
    }
}

// FNV-1a over the bits of the planes' values.
uint64_t planesHash(const std::vector<float>& v) {
    uint64_t h = 1469598103934665603ull;
    for (float f : v) {
        uint32_t u;
        memcpy(&u, &f, 4);
        // The bytes are taken by shifting, lowest first, so the hash does not depend on the byte
        // order of the machine.
        for (int k = 0; k < 4; ++k) h = (h ^ ((u >> (8 * k)) & 0xff)) * 1099511628211ull;
    }
    return h;
}

TEST(TorvlabApply, PortraitOnBothBodiesAndEveryBuild) {
    // The three steps on planes drawn from the portrait (L* from its luma, a* and b* from colour
    // differences, exact float arithmetic), its skin as the working mask and mask B: the vector and
    // scalar bodies stay within one output level, and every build gives the same values (the hash
    // is that of the x86-64 build).
    const zbtest::PortraitFixture& f = zbtest::PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    const int32_t w = f.rgb.width, h = f.rgb.height;
    Mask skin(w, h, 0);
    for (int32_t y = 0; y < h; ++y) {
        // The fixture's mask is inverted here, so its 0 becomes full weight 255.
        for (int32_t x = 0; x < w; ++x) skin.at(x, y) = static_cast<uint8_t>(255 - f.skinMask.pixels[y * w + x]);
    }
    // Zero everywhere, which assigns the whole picture to face 0; half size, so its pixels are
    // mapped and not read one to one.
    Mask faceA(w / 2, h / 2, 0);
    std::vector<float> out[2];
    // Run 0 allows all CPU flags and run 1 allows none, with the inputs built afresh each time
    // because the steps work in place.
    for (int run = 0; run < 2; ++run) {
        ApplyHandle ah;
        for (int32_t i = 30; i <= 70; ++i) ah.stats[0].i64HistL[i] = 100 - std::abs(i - 50);
        for (int32_t i = 5; i <= 35; ++i) ah.stats[0].i64HistChroma[i] = 50 - std::abs(i - 20);
        makeTemplate(&ah.templ[0], w / 2, h / 2);
        ah.h->pWorkMask = skin.get();
        ah.h->pApplyMaskA = faceA.get();
        ah.h->pApplyMaskB = skin.get();
        Plane L(w, h), a(w, h), b(w, h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* p = &f.rgb.pixels[3 * (y * w + x)];
                // The weights 1, 2, 1 sum to at most 1020 for white, which maps to 100. A pixel of
                // 200, 150, 130 gives 630 and L* of about 61.8, with a* = 25 and b* = 10.
                L.at(x, y) = static_cast<float>(p[0] + 2 * p[1] + p[2]) * (100.0f / 1020.0f);
                a.at(x, y) = 0.5f * static_cast<float>(p[0] - p[1]);
                b.at(x, y) = 0.5f * static_cast<float>(p[1] - p[2]);
            }
        }
        const int32_t rect[4] = {0, 0, w, h};
        const uint32_t saved = moxMaskCpuFlags(run == 0 ? ~0u : 0u);
        // Each step works on the planes the one before has left, and the colour move comes last
        // because it picks its target colour by the final L*. A failed step skips the rest, and
        // the flags are restored before the assertion.
        int rc = TORVLAB_PrepareTuneL(ah.h, &L.p, &a.p, &b.p, rect, skin.get());
        if (rc == 0) rc = TORVLAB_ImgTuneLMultifaces_opt(ah.h, &L.p, &a.p, &b.p, 0, nullptr);
        if (rc == 0) rc = TORVLAB_ImgTuneL_opt(ah.h, &L.p, &a.p, &b.p, nullptr);
        moxMaskCpuFlags(saved);
        ASSERT_EQ(rc, 0);
        for (Plane* pl : {&L, &a, &b}) {
            // Rows are appended one by one in the order L, a, b, so the first w * h values are L*;
            // the tolerance and the count below depend on that.
            for (int32_t y = 0; y < h; ++y) out[run].insert(out[run].end(), &pl->at(0, y), &pl->at(0, y) + w);
        }
    }
    const size_t n = static_cast<size_t>(w) * h;
    size_t moved = 0;
    for (size_t i = 0; i < out[0].size(); ++i) {
        ASSERT_LE(std::fabs(out[0][i] - out[1][i]), i < n ? 100.0f / 255.0f : 1.0f) << "value " << i;
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = &f.rgb.pixels[3 * (y * w + x)];
            // Repeats the input formula to count the pixels whose L* has changed. More than a
            // tenth must have, so that the agreement of the two runs is not that of untouched
            // planes.
            moved += out[0][y * w + x] != static_cast<float>(p[0] + 2 * p[1] + p[2]) * (100.0f / 1020.0f);
        }
    }
    EXPECT_GT(moved, n / 10);
    // Only the run with all CPU flags is hashed; the scalar run is tied to it by the tolerance
    // above.
    EXPECT_EQ(planesHash(out[0]), 1987536008263709578ull);
}

TEST(TorvlabApply, ArgumentChecks) {
    ApplyHandle ah;
    Mask wm(4, 4, 255);
    ah.h->pWorkMask = wm.get();
    Plane L(4, 4), a(4, 4), b(4, 4), small(3, 4);
    // Zero width, right before left, bottom above top, and a negative left edge. Both functions
    // have to turn each of them down with 2.
    const int32_t flat[4] = {2, 0, 2, 4}, back[4] = {3, 0, 1, 4}, up[4] = {0, 3, 4, 1}, neg[4] = {-1, 0, 3, 4};
    for (const int32_t* r : {flat, back, up, neg}) {
        EXPECT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &L.p, &a.p, &b.p, r), 2);
        EXPECT_EQ(TORVLAB_PrepareTuneL(ah.h, &L.p, &a.p, &b.p, r, wm.get()), 2);
    }
    // Planes of unequal size are also a 2, while a null handle or plane is a -1.
    EXPECT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &L.p, &small.p, &b.p, nullptr), 2);
    EXPECT_EQ(TORVLAB_ImgTuneL_opt(nullptr, &L.p, &a.p, &b.p, nullptr), -1);
    EXPECT_EQ(TORVLAB_ImgTuneL_opt(ah.h, nullptr, &a.p, &b.p, nullptr), -1);
    // The contrast step needs a rect, unlike the colour move, which takes null to mean that the
    // planes are the whole frame.
    EXPECT_EQ(TORVLAB_PrepareTuneL(ah.h, &L.p, &a.p, &b.p, nullptr, wm.get()), -1);
    EXPECT_EQ(TORVLAB_ImgTuneLMultifaces_opt(ah.h, &L.p, &a.p, &b.p, -1, nullptr), -1);  // no masks A, B yet
    ah.h->pWorkMask = nullptr;
    EXPECT_EQ(TORVLAB_ImgTuneL_opt(ah.h, &L.p, &a.p, &b.p, nullptr), -1);
}

TEST(TorvlabApply, AllocationFailuresWriteNothing) {
    using Step = int (*)(ApplyHandle*, Planes*);
    const Step steps[] = {
        [](ApplyHandle* a, Planes* p) { return TORVLAB_ImgTuneL_opt(a->h, &p->L.p, &p->a.p, &p->b.p, nullptr); },
        [](ApplyHandle* a, Planes* p) {
            return TORVLAB_ImgTuneLMultifaces_opt(a->h, &p->L.p, &p->a.p, &p->b.p, 0, nullptr);
        },
    };
    for (size_t s = 0; s < 2; ++s) {
        // Fails allocation 0, then 1, and so on, with fresh inputs each time, until the chosen
        // index lies beyond what the step allocates.
        for (int32_t at = 0;; ++at) {
            SCOPED_TRACE(testing::Message() << "step " << s << " allocation " << at);
            ApplyHandle ah;
            makeTemplate(&ah.templ[0], 6, 4);
            Mask wm(12, 4, 255), mA(12, 4, 0), mB(5, 4, 200);
            ah.h->pWorkMask = wm.get();
            ah.h->pApplyMaskA = mA.get();
            ah.h->pApplyMaskB = mB.get();
            Planes p(12, 4, 1);
            const std::vector<float> before = p.all();
            // Armed after the setup and switched off right after the call, so the failure falls
            // inside the step and not in the test's own preparation.
            fbtk::vFailAllocationAt(at);
            const int rc = steps[s](&ah, &p);
            const int32_t made = fbtk::vAllocationCount();
            fbtk::vFailAllocationAt(-1);
            // No allocation was hit this time: the step has to succeed and change the planes, and
            // every earlier index has been tried, so the loop ends.
            if (at >= made) {
                EXPECT_EQ(rc, 0);
                EXPECT_NE(p.all(), before);
                break;
            }
            EXPECT_EQ(rc, -2);
            // Exact equality means that the step has to obtain its memory before it writes the
            // first pixel.
            EXPECT_EQ(p.all(), before);
            // Bounds the loop, which has no end condition of its own, should the count not be
            // reached.
            ASSERT_LT(at, 10);
        }
    }
}

}  // namespace
