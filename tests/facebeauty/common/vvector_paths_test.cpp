// Vector bodies of the toolkit against their scalar references, bit for bit: every public call runs
// once with NEON masked off and once with it on, over widths that cover whole vector blocks, the
// overlapped last block, the scalar tail and rows narrower than one block. Each plane's last row
// ends at the end of its own allocation, so a read or write past it trips AddressSanitizer, and
// the destinations start from the same random bytes, so a stray write shows up as a difference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "facebeauty/moxresize_neon.h"
#include "fb_test_util.h"

namespace {

// A Gray or NV21 image (or the plane of a mask) whose planes are separate heap blocks ending with
// their last row; pad bytes after each row make odd pitches.
struct EndImage {
    VImage v{};
    std::vector<std::vector<uint8_t>> planes;

    EndImage(uint32_t format, int32_t w, int32_t h, int32_t pad, uint32_t seed) {
        v.format = format;
        v.width = static_cast<uint32_t>(w);
        v.height = static_cast<uint32_t>(h);
        const int np = format == kVIFormatNV21 ? 2 : 1;
        std::mt19937 rng(seed);
        for (int p = 0; p < np; ++p) {
            const int32_t rows = p == 0 ? h : h / 2;
            const int32_t pitch = w + pad;
            planes.emplace_back(rows > 0 ? static_cast<size_t>(pitch) * (rows - 1) + w : 0);
            for (uint8_t& b : planes.back()) b = static_cast<uint8_t>(rng());
            v.data[p] = planes.back().data();
            v.stride[p] = pitch;
        }
    }
    VMask mask() { return VMask{v.data[0], v.stride[0], static_cast<int32_t>(v.width), static_cast<int32_t>(v.height)}; }
};

// "" when equal, else where the first byte differs and the two values.
std::string firstDiff(const EndImage& a, const EndImage& b) {
    for (size_t p = 0; p < a.planes.size(); ++p) {
        for (size_t i = 0; i < a.planes[p].size(); ++i) {
            if (a.planes[p][i] != b.planes[p][i]) {
                const int32_t pitch = a.v.stride[p];
                return "plane " + std::to_string(p) + " row " + std::to_string(i / pitch) + " byte " +
                       std::to_string(i % pitch) + ": " + std::to_string(a.planes[p][i]) + " vs " +
                       std::to_string(b.planes[p][i]);
            }
        }
    }
    return "";
}

// Runs call(dst) on two copies of dst, the first with NEON masked off; both results must agree.
template <typename Call>
void expectPathsAgree(const EndImage& dst, Call call, const std::string& what) {
    EndImage scalar = dst, vector = dst;
    for (EndImage* e : {&scalar, &vector}) {
        for (size_t p = 0; p < e->planes.size(); ++p) e->v.data[p] = e->planes[p].data();
    }
    int rs, rv;
    {
        fbt::ScalarOnly off;
        rs = call(&scalar);
    }
    rv = call(&vector);
    EXPECT_EQ(rs, rv) << what;
    EXPECT_EQ(firstDiff(scalar, vector), "") << what << " (scalar vs vector)";
}

std::string dims(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
    return fbt::shape(sw, sh) + " -> " + fbt::shape(dw, dh);
}

TEST(VectorPathsTest, FourTimesRebuildMatchesScalar) {
    // Low-resolution width w (full 4w); luma groups need 9 low columns, chroma 9 low pairs.
    struct Case {
        int32_t w, h, r0, rows;  // rows of the full stripe
        bool inPlace;
    };
    const Case cases[] = {
        {2, 2, 0, 8, false},   {4, 2, 0, 8, false},   {8, 4, 0, 16, false},  {10, 4, 0, 16, false},
        {16, 2, 0, 8, false},  {18, 4, 0, 16, false}, {20, 2, 0, 8, false},  {34, 4, 0, 14, false},
        {36, 6, 2, 16, true},  {48, 6, 2, 14, false}, {66, 4, 0, 16, true},  {20, 6, 4, 6, false},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        const int32_t W = 4 * c.w;
        EndImage low(kVIFormatNV21, c.w, c.h, 1, ++seed), done(kVIFormatNV21, c.w, c.h, 3, ++seed);
        EndImage full(kVIFormatNV21, W, c.rows, 2, ++seed), out(kVIFormatNV21, W, c.rows, 0, ++seed);
        const std::string what = "low " + fbt::shape(c.w, c.h) + " r0 " + std::to_string(c.r0) + " stripe " +
                                 fbt::shape(W, c.rows) + (c.inPlace ? " in place" : "");
        if (c.inPlace) {
            expectPathsAgree(full, [&](EndImage* f) {
                return VImgRebuild(nullptr, &f->v, &low.v, &done.v, c.r0, 1, &f->v, nullptr);
            }, what);
        } else {
            expectPathsAgree(out, [&](EndImage* o) {
                return VImgRebuild(nullptr, &full.v, &low.v, &done.v, c.r0, 1, &o->v, nullptr);
            }, what);
        }
    }
}

TEST(VectorPathsTest, HsvToNv21MatchesScalar) {
    // Hues around the sector edges and the wrap, near-grey saturations, values that clamp or land on
    // the rounding edge, and hues far outside 0..1.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    auto pixel = [&](float* px) {
        float H = unit(rng), S = unit(rng), V = unit(rng);
        switch (rng() % 10) {
            case 0: H = 0.5f + static_cast<float>(rng() % 7) / 6.0f; break;
            case 1: H = 0.5f - std::ldexp(1.0f, -static_cast<int>(20 + rng() % 8)); break;
            case 2: S = (rng() % 2 ? 1.0f : -1.0f) * FLT_EPSILON * unit(rng); break;
            case 3: V = (static_cast<float>(rng() % 256) + 0.5f) / 255.0f, S = 0.0f; break;
            case 4: S = unit(rng) * 1.5f - 0.25f, V = unit(rng) * 1.5f - 0.25f; break;
            case 5: H = unit(rng) * 2.5f - 0.4f; break;  // one wrap step, or past it
            case 6: H = rng() % 2 ? std::numeric_limits<float>::infinity() : 7.0f; break;
            case 7: H = std::numeric_limits<float>::quiet_NaN(), S = 0.0f; break;
            default: break;
        }
        px[0] = H, px[1] = S, px[2] = V;
    };
    const int32_t widths[] = {2, 6, 7, 8, 9, 14, 16, 17, 24, 30, 33};
    for (int32_t w : widths) {
        for (int32_t h : {2, 4, 6}) {
            std::vector<float> hsv(static_cast<size_t>(w) * h * 3);
            for (size_t i = 0; i < hsv.size(); i += 3) pixel(&hsv[i]);
            EndImage dst(kVIFormatNV21, w, h, w % 3, static_cast<uint32_t>(w * 10 + h));
            expectPathsAgree(dst, [&](EndImage* d) { return VImgHSVToNV21_neon(hsv.data(), &d->v); }, fbt::shape(w, h));
        }
    }
}

TEST(VectorPathsTest, Nv21NearestMatchesScalar) {
    // Enlargements (16-byte windows), reductions by 2 and 3 (32-byte windows), by 5 (per sample),
    // sources narrower than one window and destinations below, at and just past one block.
    // With equal heights the last source row is sampled, where a window past the row end would
    // leave the allocation.
    const int32_t shapes[][4] = {
        {8, 8, 32, 32},  {16, 4, 40, 6},  {40, 6, 20, 4}, {60, 6, 20, 4}, {100, 4, 20, 2}, {10, 4, 24, 8},
        {30, 8, 18, 4},  {6, 2, 8, 2},    {34, 6, 16, 4}, {34, 6, 34, 10}, {64, 8, 10, 6}, {200, 4, 34, 2},
        {4, 2, 6, 4},    {48, 4, 2, 2},
        // windows moved back to end at the row end, on the last source row
        {60, 4, 20, 4},  {20, 4, 34, 4},  {40, 4, 24, 4},
    };
    uint32_t seed = 300;
    for (const auto& s : shapes) {
        EndImage src(kVIFormatNV21, s[0], s[1], 3, ++seed), dst(kVIFormatNV21, s[2], s[3], 1, ++seed);
        expectPathsAgree(dst, [&](EndImage* d) { return VImgResizeNearestNV21(&src.v, &d->v); },
                         dims(s[0], s[1], s[2], s[3]));
    }
}

TEST(VectorPathsTest, Nv21FrontEndResizeMatchesScalar) {
    // Destination widths below, at and past one 16-byte block and with a tail, for luma (dw) and
    // chroma (dw bytes of pairs); reductions, enlargements and equal widths.
    const int32_t shapes[][4] = {
        {40, 30, 26, 18}, {64, 8, 14, 4},  {64, 8, 16, 6},  {64, 8, 18, 6},   {20, 6, 32, 8},
        {20, 6, 34, 10},  {100, 12, 48, 6}, {34, 4, 34, 8}, {400, 20, 126, 14}, {4, 2, 2, 2},
        {2, 2, 66, 4},
        // exact quarters: whole blocks, a chroma tail, a luma and a chroma tail, below one block
        {128, 8, 32, 2}, {192, 8, 48, 2}, {136, 16, 34, 4}, {8, 8, 2, 2},
    };
    uint32_t seed = 900;
    for (const auto& s : shapes) {
        EndImage src(kVIFormatNV21, s[0], s[1], 3, ++seed), dst(kVIFormatNV21, s[2], s[3], 1, ++seed);
        expectPathsAgree(dst, [&](EndImage* d) { return fbtk::moxResizeNV21_neon(&src.v, &d->v); },
                         dims(s[0], s[1], s[2], s[3]));
    }
}

TEST(VectorPathsTest, MaskExactRatiosMatchScalar) {
    // 2x and 4x enlargements need rows of 9 source samples for a block; the 4:1 reduction 8 outputs.
    uint32_t seed = 500;
    for (int32_t factor : {2, 4}) {
        for (int32_t sw : {1, 2, 8, 9, 10, 16, 17, 33}) {
            for (int32_t sh : {1, 2, 3}) {
                EndImage src(kVIFormatGray, sw, sh, 1, ++seed), dst(kVIFormatGray, factor * sw, factor * sh, 2, ++seed);
                VMask s = src.mask();
                expectPathsAgree(dst, [&](EndImage* d) {
                    VMask m = d->mask();
                    return VMaskResize(nullptr, &s, &m, 1);
                }, dims(sw, sh, factor * sw, factor * sh));
            }
        }
    }
    for (int32_t dw : {1, 7, 8, 9, 16, 17}) {
        for (int32_t dh : {1, 2}) {
            EndImage src(kVIFormatGray, 4 * dw, 4 * dh, 3, ++seed), dst(kVIFormatGray, dw, dh, 1, ++seed);
            VMask s = src.mask();
            expectPathsAgree(dst, [&](EndImage* d) {
                VMask m = d->mask();
                return VMaskResize(nullptr, &s, &m, 1);
            }, dims(4 * dw, 4 * dh, dw, dh));
        }
    }
}

TEST(VectorPathsTest, ResizerExactRatioKernelsMatchScalar) {
    uint32_t seed = 700;
    // 4x enlargement with each choice of edge rows and partial row counts.
    for (int32_t w : {2, 8, 9, 10, 17, 33}) {
        for (int32_t h : {1, 2, 3}) {
            for (int flags = 0; flags < 4; ++flags) {
                const bool top = flags & 1, bottom = flags & 2;
                for (int32_t rows : {4 * h, 4 * h - 2}) {
                    EndImage src(kVIFormatGray, w, h, 1, ++seed), dst(kVIFormatGray, 4 * w, 4 * h, 3, ++seed);
                    expectPathsAgree(dst, [&](EndImage* d) {
                        fbtk::resizeUp4Plane(src.v.data[0], src.v.stride[0], w, h, d->v.data[0], d->v.stride[0], rows,
                                             top, bottom);
                        return 0;
                    }, "up4 " + fbt::shape(w, h) + " rows " + std::to_string(rows) + " flags " + std::to_string(flags));
                }
            }
        }
    }
    for (int32_t w : {1, 2, 8, 9, 10, 17, 40}) {
        for (int32_t h : {1, 2, 3}) {
            EndImage src(kVIFormatGray, w, h, 2, ++seed), dst(kVIFormatGray, 2 * w, 2 * h, 1, ++seed);
            expectPathsAgree(dst, [&](EndImage* d) {
                fbtk::resizeUp2Plane(src.v.data[0], src.v.stride[0], w, h, d->v.data[0], d->v.stride[0]);
                return 0;
            }, "up2 " + fbt::shape(w, h));
        }
    }
    // 4:1 luma (8 outputs per block) and chroma (8 output pairs: 64 source bytes per block).
    for (int32_t w : {4, 28, 32, 36, 64, 68, 100}) {
        for (int32_t h : {4, 8, 9}) {
            EndImage src(kVIFormatGray, w, h, 1, ++seed), dst(kVIFormatGray, w / 4, h / 4, 2, ++seed);
            expectPathsAgree(dst, [&](EndImage* d) {
                fbtk::resizeDown4Plane(src.v.data[0], src.v.stride[0], w, h, d->v.data[0], d->v.stride[0]);
                return 0;
            }, "down4 " + fbt::shape(w, h));
        }
    }
    for (int32_t pairs : {4, 28, 32, 36, 64, 68}) {
        for (int32_t rows : {8, 9, 12}) {
            EndImage src(kVIFormatGray, 2 * pairs, rows, 3, ++seed), dst(kVIFormatGray, 2 * (pairs / 4), rows / 4, 1, ++seed);
            expectPathsAgree(dst, [&](EndImage* d) {
                fbtk::resizeDown4Chroma(src.v.data[0], src.v.stride[0], pairs, rows, d->v.data[0], d->v.stride[0]);
                return 0;
            }, "down4 chroma " + std::to_string(pairs) + " pairs x " + std::to_string(rows));
        }
    }
    // NV21 4x through row jobs (chroma split into channel images and merged back) and 4:1.
    for (int32_t sw : {16, 18, 32, 40}) {
        const int32_t sh = 8, dw = 4 * sw, dh = 4 * sh;
        EndImage src(kVIFormatNV21, sw, sh, 2, ++seed), dst(kVIFormatNV21, dw, dh, 1, ++seed);
        expectPathsAgree(dst, [&](EndImage* d) {
            int r = 0;
            for (uint32_t y = 0; y < static_cast<uint32_t>(dh); y += 16) {
                const fbtk::moxResizeJob job = {&src.v, &d->v, 2, y, y + 16};
                r |= fbtk::moxResizeBilinear_neon(&job);
            }
            return r;
        }, "nv21 up4 " + dims(sw, sh, dw, dh));
        EndImage big(kVIFormatNV21, dw, dh, 3, ++seed), small(kVIFormatNV21, sw, sh, 0, ++seed);
        expectPathsAgree(small, [&](EndImage* d) { return fbtk::moxResize_neon(&big.v, &d->v, 2); },
                         "nv21 down4 " + dims(dw, dh, sw, sh));
    }
}

// Row jobs of the NV21 4x enlargement: a job that stops above the bottom writes its middle rows
// up to two rows past its end (the next job writes them again with the same values); the chroma
// channel images it works in must hold them. Split jobs give the whole-image result on both paths.
TEST(VectorPathsTest, Nv21FourTimesRowJobsGiveTheWholeImage) {
    uint32_t seed = 800;
    for (bool neon : {false, true}) {
        const uint32_t saved = moxMaskCpuFlags(neon ? ~0u : 0u);
        for (int32_t sw : {16, 24}) {
            for (uint32_t step : {8u, 16u, 24u}) {
                const int32_t sh = 12, dw = 4 * sw, dh = 4 * sh;
                EndImage src(kVIFormatNV21, sw, sh, 1, ++seed), whole(kVIFormatNV21, dw, dh, 0, ++seed);
                EndImage split = whole;
                for (size_t p = 0; p < split.planes.size(); ++p) split.v.data[p] = split.planes[p].data();
                ASSERT_EQ(fbtk::moxResize_neon(&src.v, &whole.v, 2), 0);
                for (uint32_t y = 0; y < static_cast<uint32_t>(dh); y += step) {
                    const fbtk::moxResizeJob job = {&src.v, &split.v, 2, y, std::min(y + step, static_cast<uint32_t>(dh))};
                    ASSERT_EQ(fbtk::moxResizeBilinear_neon(&job), 0);
                }
                EXPECT_EQ(firstDiff(whole, split), "")
                    << dims(sw, sh, dw, dh) << " jobs of " << step << " rows" << (neon ? " vector" : " scalar");
            }
        }
        moxMaskCpuFlags(saved);
    }
}

TEST(VectorPathsTest, AreaModeMatchesScalar) {
    const int32_t shapes[][4] = {
        // whole blocks: 2x2, 3x2, 4x4, 4x2, below one vector block, one past it, 5x2 (scalar only)
        {16, 10, 8, 5}, {24, 6, 8, 3}, {40, 12, 10, 3}, {40, 8, 10, 4}, {10, 10, 5, 5}, {36, 8, 9, 4}, {50, 10, 10, 5},
        {68, 16, 17, 8},
        // 2x2 blocks 16 at a time: one block, one and an overlapped block
        {32, 4, 16, 2}, {38, 6, 19, 3},
        // area weights
        {100, 100, 30, 30}, {37, 23, 11, 7}, {64, 9, 17, 5}, {41, 40, 7, 13},
        // fixed-point bilinear: enlargements, a horizontal reduction, a source narrower than one window
        {30, 30, 45, 45}, {20, 8, 61, 19}, {40, 10, 20, 30}, {8, 8, 50, 50}, {100, 6, 37, 7}, {17, 5, 9, 11},
    };
    uint32_t seed = 900;
    for (const auto& s : shapes) {
        EndImage src(kVIFormatGray, s[0], s[1], 1, ++seed), dst(kVIFormatGray, s[2], s[3], 3, ++seed);
        expectPathsAgree(dst, [&](EndImage* d) { return fbtk::moxResize_neon(&src.v, &d->v, fbtk::kResizeArea); },
                         dims(s[0], s[1], s[2], s[3]));
    }
}

}  // namespace
