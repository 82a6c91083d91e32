// The luma pyramid kernels, the masked blend, the black-head damping and the chroma pyramids:
// against references written from their rules, and the vector paths against the scalar ones.
#include <gtest/gtest.h>

#include <cstring>

#include "skin_soften/vsoften_band.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

// Checks the pyramid, blend, damping and chroma split and merge kernels on small images. fill,
// toPlane and grayOf carry pixels between the packed reference planes and the pitched masks the
// kernels take, row by row so that padding stays out of the comparisons. Several tests run their
// body through ssc::scalarThenVector, which covers both code paths, and compare with ssc
// references or values worked out by hand. Analysis and synthesis overwrite their input, so the
// tests keep the source apart and refill the masks. Bad arguments are told apart by exact return
// code.
void fill(sst::Mask& m, const ssc::Plane& p) {
    for (int32_t y = 0; y < p.h; ++y) memcpy(m.m.data + static_cast<int64_t>(y) * m.m.pitch, &p.px[static_cast<size_t>(y) * p.w], p.w);
}

ssc::Plane toPlane(const VMask& m) {
    ssc::Plane p(m.width, m.height);
    for (int32_t y = 0; y < m.height; ++y) memcpy(&p.px[static_cast<size_t>(y) * p.w], m.data + static_cast<int64_t>(y) * m.pitch, m.width);
    return p;
}

// The image shares the mask's pixels: reduce relies on this when it reads the results back from
// src and dst.
VImage grayOf(sst::Mask& m) { return VMaskToImg(m.get()); }

struct Reduced {
    ssc::Plane residual, reduced;
};

// pyrDownU8 in place (residual over the source) of a copy of p.
Reduced reduce(const ssc::Plane& p) {
    // Halves round up, so an odd last column or row keeps a coarse pixel: 37 x 21 reduces to 19 x
    // 11.
    sst::Mask src(p.w, p.h), dst((p.w + 1) / 2, (p.h + 1) / 2);
    fill(src, p);
    VImage s = grayOf(src), d = grayOf(dst);
    pyrDownU8(&s, &s, &d);
    return {toPlane(src.m), toPlane(dst.m)};
}

TEST(PyramidKernels, TwoByTwoReducesToOnePixelWithClippedResiduals) {
    ssc::Plane p(2, 2);
    p.px = {0, 255, 255, 0};
    ssc::scalarThenVector([&](bool) {
        const Reduced r = reduce(p);
        EXPECT_EQ(r.reduced.at(0, 0), 95);
        // The single coarse pixel up-samples to 95 everywhere, so the residuals are 0 - 95 = -95
        // and 255 - 95 = 160, which clips to 127. They are signed bytes kept in an unsigned plane,
        // hence the cast.
        const int8_t* res = reinterpret_cast<const int8_t*>(r.residual.px.data());
        EXPECT_EQ(res[0], -95);
        EXPECT_EQ(res[1], 127);
        EXPECT_EQ(res[2], 127);
        EXPECT_EQ(res[3], -95);
    });
}

// Reduction, residual and synthesis against the reference over sizes around the vector blocks.
TEST(PyramidKernels, AnalysisAndSynthesisMatchTheReferenceOnBothPaths) {
    const int32_t widths[] = {1, 2, 3, 15, 16, 17, 18, 31, 32, 33, 34, 47, 64, 101};
    const int32_t heights[] = {1, 2, 3, 8, 9};
    for (int32_t w : widths) {
        for (int32_t h : heights) {
            const ssc::Plane p = ssc::randomPlane(w, h, static_cast<uint32_t>(w * 31 + h));
            const ssc::Plane ref = ssc::refReduce(p);
            ssc::scalarThenVector([&](bool neon) {
                const Reduced r = reduce(p);
                ASSERT_EQ(r.reduced.px, ref.px) << w << "x" << h << " neon " << neon;
                for (int32_t y = 0; y < h; ++y) {
                    for (int32_t x = 0; x < w; ++x) {
                        const int d = std::min(std::max(p.at(x, y) - ssc::refUp(ref, x, y), -128), 127);
                        ASSERT_EQ(static_cast<int8_t>(r.residual.at(x, y)), d) << w << "x" << h << " at " << x << "," << y;
                    }
                }
                // Synthesis writes over its residual, so it works on copies. The result is held
                // against a two-level reference round trip and not against p, because residuals
                // clipped to -128 .. 127 lose what lies beyond.
                sst::Mask res(w, h), coarse(ref.w, ref.h);
                fill(res, r.residual);
                fill(coarse, r.reduced);
                ASSERT_EQ(_VPySynthesisBlk_U8(res.m.data, res.m.pitch, w, h, coarse.m.data, coarse.m.pitch, ref.w, ref.h), 0);
                EXPECT_EQ(toPlane(res.m).px, ssc::refRoundTrip(p, 2).px) << w << "x" << h << " neon " << neon;
            });
        }
    }
}

// The clip-keeping analysis and synthesis: the residuals are the kernel's, the clipped ones are
// noted with their shortfall, and an untouched level comes back exactly; a clipped residual that a
// step changes in between keeps the changed value.
TEST(PyramidKernels, ClippedResidualsComeBackUnlessAStepChangedThem) {
    for (const auto& wh : {std::make_pair(2, 2), std::make_pair(17, 9), std::make_pair(64, 33), std::make_pair(101, 40)}) {
        const int32_t w = wh.first, h = wh.second;
        const ssc::Plane p = ssc::randomPlane(w, h, static_cast<uint32_t>(w + h));
        const ssc::Plane ref = ssc::refReduce(p);
        ssc::scalarThenVector([&](bool neon) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " neon " << neon);
            // The scratch need not match the level, only be large enough: here it is 3 columns and
            // 1 row bigger, while the 8 x 7 scratch for an 8 x 8 level further down is refused
            // with 2.
            sst::Mask level(w, h), next(ref.w, ref.h), scratch(w + 3, h + 1);
            fill(level, p);
            VPyrClips clips{};
            ASSERT_EQ(VPyrLaplacianClips(nullptr, level.get(), next.get(), scratch.get(), &clips), 0);
            ASSERT_EQ(toPlane(next.m).px, ref.px);
            int32_t expected = 0, firstClip = -1;
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const int d = p.at(x, y) - ssc::refUp(ref, x, y);
                    ASSERT_EQ(static_cast<int8_t>(level.at(x, y)), std::min(std::max(d, -128), 127)) << x << "," << y;
                    // Exactly -128 and 127 fit a signed byte and are not clips; a difference of
                    // 160 is one, with 33 left over after 127.
                    if (d < -128 || d > 127) {
                        if (firstClip < 0) firstClip = y * w + x;
                        ++expected;
                    }
                }
            }
            ASSERT_EQ(clips.num, expected);
            // At least one clip is needed: without it the exact rebuild below would prove nothing
            // about the clip list, and firstClip would stay -1 and name no pixel to change.
            ASSERT_GT(expected, 0);
            ASSERT_EQ(VPySynthesisClips(level.get(), next.get(), &clips), 0);
            EXPECT_EQ(toPlane(level.m).px, p.px);
            VPyrClipsFree(nullptr, &clips);
            EXPECT_EQ(clips.num, 0);
            // The first clipped residual set to 0 by a step: it rebuilds to the up-sampled value alone.
            const int32_t cx = firstClip % w, cy = firstClip / w;
            fill(level, p);
            ASSERT_EQ(VPyrLaplacianClips(nullptr, level.get(), next.get(), scratch.get(), &clips), 0);
            // The clipped value stored here was 127 or -128. Once it is 0, the noted shortfall
            // must not be added, so only the up-sampled value is left, while the other clips are
            // still restored.
            level.at(cx, cy) = 0;
            ASSERT_EQ(VPySynthesisClips(level.get(), next.get(), &clips), 0);
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const int want = x == cx && y == cy ? ssc::refUp(ref, x, y) : p.at(x, y);
                    ASSERT_EQ(level.at(x, y), want) << x << "," << y;
                }
            }
            VPyrClipsFree(nullptr, &clips);
        });
    }
    sst::Mask a(8, 8), b(4, 4), small(8, 7);
    VPyrClips clips{};
    EXPECT_EQ(VPyrLaplacianClips(nullptr, nullptr, b.get(), a.get(), &clips), -1);
    EXPECT_EQ(VPyrLaplacianClips(nullptr, a.get(), b.get(), nullptr, &clips), -1);
    EXPECT_EQ(VPyrLaplacianClips(nullptr, a.get(), b.get(), a.get(), nullptr), -1);
    EXPECT_EQ(VPyrLaplacianClips(nullptr, a.get(), b.get(), small.get(), &clips), 2);
    EXPECT_EQ(VPySynthesisClips(a.get(), nullptr, &clips), -1);
}

TEST(PyramidKernels, AResidualOfTwoHundredIsStoredAs127) {
    // A bright pixel over a dark coarse value: the synthesis gives 73 less than the source.
    sst::Mask res(2, 2), coarse(1, 1, 55), out(2, 2);
    // 255 over 55 is a difference of 200, held as 127, so the sum is 55 + 127 = 182. Pixel (1, 1)
    // has no residual and keeps the coarse 55.
    res.at(0, 0) = 127;
    VImage r = grayOf(res), c = grayOf(coarse), o = grayOf(out);
    EXPECT_EQ(pyrUpAddU8(&r, nullptr, nullptr, &c, &o), 0);
    EXPECT_EQ(out.at(0, 0), 255 - 73);
    EXPECT_EQ(out.at(1, 1), 55);
}

TEST(PyramidKernels, GaussPyramidMakesItsLevelsAndRefusesBadArguments) {
    const ssc::Plane p = ssc::randomPlane(37, 21, 5);
    sst::Mask src(p.w, p.h);
    fill(src, p);
    VImage s = grayOf(src);
    VImage* levels = nullptr;
    EXPECT_EQ(buildGaussPyramid(nullptr, &levels, 3), 5);
    EXPECT_EQ(buildGaussPyramid(&s, &levels, 1), 5);
    ASSERT_EQ(buildGaussPyramid(&s, &levels, 3), 0);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(levels[1].width, 19u);
    EXPECT_EQ(levels[2].width, 10u);
    EXPECT_EQ(levels[2].height, 6u);
    ssc::Plane top(10, 6);
    for (int32_t y = 0; y < 6; ++y) memcpy(&top.px[static_cast<size_t>(y) * 10], levels[2].data[0] + y * levels[2].stride[0], 10);
    EXPECT_EQ(top.px, ssc::refReduce(ssc::refReduce(p)).px);
    // The caller owns the level images and frees them first; freeing the array before them would
    // leave the loop reading released memory.
    for (int i = 0; i < 3; ++i) VImgFree(nullptr, &levels[i]);
    VMemFree(nullptr, levels);
}

// m = 255 gives a, m = 0 gives b, and the 127 rounds to nearest. With a = 200, b = 10, m = 128:
// (1270 + 25600 + 127) / 255 = 105.
uint8_t blendRef(uint8_t a, uint8_t b, uint8_t m) { return static_cast<uint8_t>((b * (255 - m) + a * m + 127) / 255); }

TEST(BlendWithMask, VectorEqualsScalarAndBothStayWithinOneOfTheRoundedRatio) {
    for (int32_t w : {5, 8, 16, 23, 40, 300}) {
        for (int32_t scale : {1, 2, 3, 4, 8}) {
            const int32_t mw = std::max(w / scale, 1);
            const ssc::Plane a = ssc::randomPlane(w, 7, 1), b = ssc::randomPlane(w, 7, 2), m = ssc::randomPlane(mw, 7, 3);
            std::vector<uint8_t> outs[2];
            ssc::scalarThenVector([&](bool neon) {
                sst::Mask ma(w, 7), mb(w, 7), mm(mw, 7), mo(w, 7);
                fill(ma, a);
                fill(mb, b);
                fill(mm, m);
                const int32_t rect[4] = {0, 0, w, 7};
                ASSERT_EQ(_BlendWithMask_U8(ma.get(), mb.get(), mm.get(), rect, mo.get()), 0);
                outs[neon] = toPlane(mo.m).px;
                // The ratio comes from the real widths, not from scale: w = 23 and scale 8 make a
                // mask 2 wide and s = 11. Column 22 then gives 22 / 11 = 2, which the min below
                // holds at the last mask column, 1.
                const int32_t s = std::max(w / mw, 1);
                for (int32_t y = 0; y < 7; ++y) {
                    for (int32_t x = 0; x < w; ++x) {
                        const uint8_t mv = m.at(std::min(x / s, mw - 1), std::min(y / s, 6));
                        ASSERT_NEAR(mo.at(x, y), blendRef(a.at(x, y), b.at(x, y), mv), 1) << w << " s " << scale;
                    }
                }
            });
            EXPECT_EQ(outs[0], outs[1]) << w << " scale " << scale;
        }
    }
}

TEST(BlendWithMask, FullAndEmptyMaskAndTheRowOffset) {
    sst::Mask a(16, 8, 200), b(16, 8, 10), full(16, 8, 255), none(16, 8, 0), out(16, 8);
    const int32_t rect[4] = {0, 0, 16, 8};
    ASSERT_EQ(_BlendWithMask_U8(a.get(), b.get(), full.get(), rect, out.get()), 0);
    EXPECT_EQ(out.at(3, 3), 200);
    ASSERT_EQ(_BlendWithMask_U8(a.get(), b.get(), none.get(), rect, out.get()), 0);
    EXPECT_EQ(out.at(3, 3), 10);
    // A mask half as wide: two columns per mask pixel, row (y + 10) / 2 with r0 = 10.
    sst::Mask half(8, 20, 0), o2(16, 8);
    // Output rows 2 and 3 both give mask row 6, as 12 / 2 and 13 / 2, and columns 2 and 3 give
    // mask column 1, so this one pixel covers a 2 x 2 block.
    half.at(1, 6) = 255;
    const int32_t off[4] = {0, 10, 16, 18};
    ASSERT_EQ(_BlendWithMask_U8(a.get(), b.get(), half.get(), off, o2.get()), 0);
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
            const bool set = (y == 2 || y == 3) && (x == 2 || x == 3);
            EXPECT_EQ(o2.at(x, y), set ? 200 : 10) << x << "," << y;
        }
    }
    const int32_t* nullRect = nullptr;
    EXPECT_EQ(_BlendWithMask_U8(nullptr, b.get(), full.get(), rect, out.get()), -1);
    EXPECT_EQ(_BlendWithMask_U8(a.get(), b.get(), nullptr, rect, out.get()), -1);
    EXPECT_EQ(_BlendWithMask_U8(a.get(), b.get(), full.get(), nullRect, out.get()), 2);
    sst::Mask narrow(15, 8);
    EXPECT_EQ(_BlendWithMask_U8(a.get(), narrow.get(), full.get(), rect, out.get()), 2);
}

TEST(DeBlackHead, DampsDarkResidualsOnlyAndChecksItsArguments) {
    sst::Mask res(8, 4), bh(8, 4, 255);
    auto set = [&](int32_t x, int32_t y, int8_t v) { res.at(x, y) = static_cast<uint8_t>(v); };
    set(1, 1, -50);
    set(2, 1, 50);
    set(3, 1, -128);
    const int32_t rect[4] = {0, 0, 8, 4}, abs[4] = {0, 0, 8, 4};
    // Under a full mask, strength 90 keeps a tenth of a dark residual: -50 becomes -5 and -128
    // becomes -12, the fraction of -12.8 being dropped toward zero. The bright 50 stays.
    ASSERT_EQ(_VDeBlackHead(res.get(), bh.get(), rect, abs, 90), 0);
    EXPECT_EQ(static_cast<int8_t>(res.at(1, 1)), -5);
    EXPECT_EQ(static_cast<int8_t>(res.at(2, 1)), 50);
    EXPECT_EQ(static_cast<int8_t>(res.at(3, 1)), -12);
    // Strength 0, an empty mask and a zero mask change nothing.
    set(1, 1, -50);
    EXPECT_EQ(_VDeBlackHead(res.get(), bh.get(), rect, abs, 0), 0);
    sst::Mask zero(8, 4, 0);
    EXPECT_EQ(_VDeBlackHead(res.get(), zero.get(), rect, abs, 90), 0);
    {
        // The capture has to exist before the call that logs. A mask without data is not an error:
        // the call returns 0 and leaves the residual alone.
        zbtest::LogCapture log(6);
        VMask empty{nullptr, 0, 8, 4};
        EXPECT_EQ(_VDeBlackHead(res.get(), &empty, rect, abs, 90), 0);
        EXPECT_TRUE(log.contains("mskBH is invalid !")) << log.all();
    }
    EXPECT_EQ(static_cast<int8_t>(res.at(1, 1)), -50);
    // One rectangle is a column wider than the residual, the other starts above row 0. Null
    // arguments give 2 here as well, unlike the -1 of the blend.
    const int32_t wide[4] = {0, 0, 9, 4}, low[4] = {0, -1, 8, 4};
    EXPECT_EQ(_VDeBlackHead(res.get(), bh.get(), wide, abs, 90), 2);
    EXPECT_EQ(_VDeBlackHead(res.get(), bh.get(), low, abs, 90), 2);
    EXPECT_EQ(_VDeBlackHead(nullptr, bh.get(), rect, abs, 90), 2);
    EXPECT_EQ(_VDeBlackHead(res.get(), bh.get(), nullptr, abs, 90), 2);
}

TEST(ChromaPyramid, SplitMirrorsTheTopOfTheFirstBandAndReadsRealRowsInTheMiddle) {
    // 4 chroma rows of 8 pairs: row r holds V = 10 r + j, U = 100 + 10 r + j; pad p = 2.
    const int32_t pairs = 8, rows = 8, pitch = 2 * pairs;
    std::vector<uint8_t> chroma(static_cast<size_t>(pitch) * rows);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t j = 0; j < pairs; ++j) {
            chroma[r * pitch + 2 * j] = static_cast<uint8_t>(10 * r + j);
            chroma[r * pitch + 2 * j + 1] = static_cast<uint8_t>(100 + 10 * r + j);
        }
    }
    const int32_t p = 2;
    {
        sst::Mask v(pairs, 4 + 2 * p), u(pairs, 4 + 2 * p);
        // out counts source bytes and rows, in counts plane pixels and rows: chroma rows 0 .. 3
        // land on plane rows 2 .. 5. With pad[1] = 0 there is nothing above to read, so plane rows
        // 0 and 1 are mirrored; pad[3] = 8 lets plane rows 6 and 7 come from chroma rows 4 and 5.
        const int32_t pad[4] = {0, 0, 0, 8}, out[4] = {0, 0, pitch, 4}, in[4] = {0, p, pairs, p + 4};
        ASSERT_EQ(VSplitUV(nullptr, chroma.data(), pitch, pad, out, in, v.get(), u.get()), 0);
        EXPECT_EQ(v.at(3, p), 3);           // frame row 0
        EXPECT_EQ(u.at(3, p + 3), 133);      // frame row 3
        EXPECT_EQ(v.at(3, 0), v.at(3, 2 * p - 1));  // mirrored from rows p .. 2p - 1
        EXPECT_EQ(v.at(3, 1), v.at(3, p));
        EXPECT_EQ(u.at(5, p + 5), 100 + 50 + 5);  // real rows below
    }
    {
        sst::Mask v(pairs, 2 + 2 * p), u(pairs, 2 + 2 * p);
        const int32_t pad[4] = {0, 8, 0, 8}, out[4] = {0, 3, pitch, 5}, in[4] = {0, p, pairs, p + 2};
        ASSERT_EQ(VSplitUV(nullptr, chroma.data(), pitch, pad, out, in, v.get(), u.get()), 0);
        // Plane row 2 holds chroma row 3, so plane row r holds chroma row r + 1, and both margins
        // are real rows: r = 0 is chroma row 1, r = 5 is row 6.
        for (int32_t r = 0; r < 2 + 2 * p; ++r) EXPECT_EQ(v.at(1, r), 10 * (r + 1) + 1) << r;
        // The last band mirrors below its valid rows.
        const int32_t lastPad[4] = {0, 8, 0, 0}, lastOut[4] = {0, 5, pitch, 7}, lastIn[4] = {0, p, pairs, p + 2};
        // Chroma row 7 exists in the buffer, but pad[3] = 0 keeps it out: plane row 4 repeats row
        // 3 (chroma row 6) and plane row 5 repeats row 2 (chroma row 5).
        ASSERT_EQ(VSplitUV(nullptr, chroma.data(), pitch, lastPad, lastOut, lastIn, v.get(), u.get()), 0);
        EXPECT_EQ(v.at(0, p + 2), v.at(0, p + 1));
        EXPECT_EQ(v.at(0, p + 3), v.at(0, p));
    }
    sst::Mask v(pairs, 4), u(pairs, 4);
    const int32_t pad[4] = {0, 0, 0, 0}, in[4] = {0, 0, pairs, 4};
    const int32_t tooMany[4] = {0, 0, pitch, 5}, tooWide[4] = {0, 0, pitch + 2, 4};
    EXPECT_EQ(VSplitUV(nullptr, chroma.data(), pitch, pad, tooMany, in, v.get(), u.get()), 2);
    EXPECT_EQ(VSplitUV(nullptr, chroma.data(), pitch, pad, tooWide, in, v.get(), u.get()), 2);
    EXPECT_EQ(VSplitUV(nullptr, chroma.data(), 0, pad, in, in, v.get(), u.get()), 2);
    EXPECT_EQ(VSplitUV(nullptr, nullptr, pitch, pad, in, in, v.get(), u.get()), -1);
}

TEST(ChromaPyramid, SynthesisAfterAnalysisReproducesEveryLevelOnBothPaths) {
    for (int32_t w : {5, 8, 13, 40}) {
        const int32_t n = 3;
        ssc::scalarThenVector([&](bool neon) {
            std::vector<VMask> u(n), v(n);
            // One residual fewer than levels, since the coarsest level has none. 16 bits hold the
            // full -255 .. 255 difference, so nothing clips and the rebuild can be compared with
            // the source itself.
            std::vector<VMaskS16> ur(n - 1), vr(n - 1);
            for (int32_t i = 0; i < n; ++i) {
                u[i] = v[i] = VMask{nullptr, 0, 0, 0};
                // Sizes here halve downward with a floor of 1, unlike the luma levels: width 5
                // gives 5, 2, 1 and height 12 gives 12, 6, 3.
                ASSERT_EQ(VMaskCreate(nullptr, &u[i], std::max(w >> i, 1), std::max(12 >> i, 1)), 0);
                ASSERT_EQ(VMaskCreate(nullptr, &v[i], std::max(w >> i, 1), std::max(12 >> i, 1)), 0);
            }
            const ssc::Plane pu = ssc::randomPlane(w, 12, 7), pv = ssc::randomPlane(w, 12, 8);
            for (int32_t y = 0; y < 12; ++y) {
                memcpy(u[0].data + y * u[0].pitch, &pu.px[y * w], w);
                memcpy(v[0].data + y * v[0].pitch, &pv.px[y * w], w);
            }
            for (int32_t i = 0; i + 1 < n; ++i) {
                ur[i] = vr[i] = VMaskS16{nullptr, 0, 0, 0};
                ASSERT_EQ(VMaskCreateS16(nullptr, &ur[i], u[i].width, u[i].height), 0);
                ASSERT_EQ(VMaskCreateS16(nullptr, &vr[i], u[i].width, u[i].height), 0);
            }
            ASSERT_EQ(VGetPyramid_neon(nullptr, n, u.data(), v.data(), ur.data(), vr.data()), 0);
            const std::vector<uint8_t> u1 = toPlane(u[1]).px;
            // Coarse to fine: each step rebuilds level k - 1 in place, and the next step reads it
            // as its coarse input. That is why u[1] was saved before the loop.
            for (int32_t k = n - 1; k >= 1; --k) {
                ASSERT_EQ(VSynthesisBlk_i16_neon(nullptr, &ur[k - 1], &u[k], &u[k - 1]), 0);
                ASSERT_EQ(VSynthesisBlk_i16_neon(nullptr, &vr[k - 1], &v[k], &v[k - 1]), 0);
                if (k == 2) {
                    EXPECT_EQ(toPlane(u[1]).px, u1);
                }
            }
            EXPECT_EQ(toPlane(u[0]).px, pu.px) << w << " neon " << neon;
            EXPECT_EQ(toPlane(v[0]).px, pv.px) << w << " neon " << neon;
            // A residual pushed beyond the range clamps.
            ur[0].data[0] = 400;
            ur[0].data[1] = -400;
            // The coarse value lies in 0 .. 255, so before the clamp the sums are at least 400 and
            // at most -145.
            ASSERT_EQ(VSynthesisBlk_i16_neon(nullptr, &ur[0], &u[1], &u[0]), 0);
            EXPECT_EQ(u[0].data[0], 255);
            EXPECT_EQ(u[0].data[1], 0);
            for (auto& m : u) VMaskFree(nullptr, &m);
            for (auto& m : v) VMaskFree(nullptr, &m);
            for (auto& m : ur) VMaskFreeS16(nullptr, &m);
            for (auto& m : vr) VMaskFreeS16(nullptr, &m);
        });
    }
    VMask one{nullptr, 0, 0, 0};
    VMaskS16 r{nullptr, 0, 0, 0};
    EXPECT_EQ(VGetPyramid_neon(nullptr, 1, &one, &one, &r, &r), 0);
    EXPECT_EQ(VGetPyramid_neon(nullptr, 0, &one, &one, &r, &r), 2);
}

TEST(ChromaPyramid, MergeWritesPairsFromTheValidRows) {
    sst::Mask v(20, 6), u(20, 6);
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            v.at(x, y) = static_cast<uint8_t>(y * 20 + x);
            u.at(x, y) = static_cast<uint8_t>(200 - x);
        }
    }
    // Prefilled with 7, a value that shows at the sampled bytes of rows 1 and 4 whether the merge
    // left its output rows.
    std::vector<uint8_t> chroma(40 * 5, 7);
    // The output rectangle limits the row count: chroma rows 2 and 3 take plane rows 1 and 2,
    // although in spans 4 rows. Column 17 should therefore hold V = 20 + 17 = 37 in row 2 and U =
    // 200 - 17 = 183 in row 3.
    const int32_t out[4] = {0, 2, 40, 4}, in[4] = {0, 1, 20, 5};
    ASSERT_EQ(VMergeUV(nullptr, out, in, v.get(), u.get(), chroma.data(), 40), 0);
    EXPECT_EQ(chroma[2 * 40 + 2 * 17], v.at(17, 1));
    EXPECT_EQ(chroma[3 * 40 + 2 * 17 + 1], u.at(17, 2));
    EXPECT_EQ(chroma[1 * 40 + 5], 7);
    EXPECT_EQ(chroma[4 * 40 + 5], 7);
    EXPECT_EQ(VMergeUV(nullptr, out, in, nullptr, u.get(), chroma.data(), 40), -1);
}

}  // namespace
