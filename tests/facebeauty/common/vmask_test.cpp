// Mask records: creation and refusal, copy, views, mirrored margins, lines, flood fill, separable filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fb_test_util.h"
#include "test_support.h"

namespace {

using fbt::Mask;

TEST(VMaskTest, CreateSetsPitchAndRefusesWhatItCannotOwn) {
    // The record starts zeroed because creation refuses one whose data pointer is already set, as
    // the second call below shows.
    VMask m = {nullptr, 0, 0, 0};
    ASSERT_EQ(VMaskCreate(nullptr, &m, 5, 3), 0);
    // The pitch is wider than the row: 5 bytes take 8 here, as 6 floats take 8 and 3 shorts take 4
    // further down. Offsets between rows must therefore use pitch, not width.
    EXPECT_EQ(m.pitch, 8);
    // The write covers 8 * 3 = 24 bytes of rows plus a 128-byte tail, so an allocation without
    // that tail would be overrun here.
    memset(m.data, 1, 8 * 3 + 128);  // rows and the tail are ours
    // A record that already holds data keeps it and is refused.
    uint8_t* held = m.data;
    {
        zbtest::LogCapture log;
        EXPECT_EQ(VMaskCreate(nullptr, &m, 9, 9), -2);
        EXPECT_TRUE(log.contains("Error! Alloc")) << log.all();
    }
    EXPECT_EQ(m.data, held);
    EXPECT_EQ(m.width, 5);
    EXPECT_EQ(VMaskFree(nullptr, &m), 0);
    EXPECT_EQ(m.data, nullptr);
    // The first free cleared the data pointer, so a second free of the same record still returns
    // 0. Only a null record pointer gives -1.
    EXPECT_EQ(VMaskFree(nullptr, &m), 0);
    EXPECT_EQ(VMaskFree(nullptr, nullptr), -1);
    EXPECT_EQ(VMaskCreate(nullptr, nullptr, 4, 4), -1);

    ASSERT_EQ(VMaskCreate(nullptr, &m, 0, 0), 0);  // the tail alone
    VMaskFree(nullptr, &m);

    VMaskF32 f = {nullptr, 0, 0, 0};
    zbtest::LogCapture log;
    // The float variant differs from the byte variant above: a 0 x 0 request is refused with -2
    // instead of yielding a buffer that is only a tail.
    EXPECT_EQ(VMaskCreateF32(nullptr, &f, 0, 0), -2);
    ASSERT_EQ(VMaskCreateF32(nullptr, &f, 6, 2), 0);
    EXPECT_EQ(f.pitch, 8);
    // Index 15 is the last float of the second padded row, so the write reaches the end of pitch *
    // height samples and not just of the width.
    f.data[8 * 2 - 1] = 1.0f;
    VMaskFreeF32(nullptr, &f);
    VMaskS16 s = {nullptr, 0, 0, 0};
    ASSERT_EQ(VMaskCreateS16(nullptr, &s, 3, 3), 0);
    EXPECT_EQ(s.pitch, 4);
    s.data[4 * 3 - 1] = -3;
    VMaskFreeS16(nullptr, &s);
    // Byte counts beyond 2^31 - 1 are refused, not wrapped.
    EXPECT_EQ(VMaskCreateF32(nullptr, &f, 40000, 40000), -2);
    // 40000 * 40000 is 1.6e9 samples, which still fits a signed 32-bit integer; only the factor of
    // four bytes per float takes it past the limit. The refusal must leave the record empty, so
    // that nothing needs freeing.
    EXPECT_EQ(f.data, nullptr);
}

// A part laid into an accumulator by maximum at any origin, clipped on every side; then the
// accumulator as the upper limit of a mask.
TEST(VMaskTest, MaxAtOriginClipsAndMinWithLimits) {
    const int32_t W = 9, H = 7, w = 4, h = 3;
    // In turn: wholly inside at the corner, wholly inside, cut at the left and top, cut at the
    // right and bottom, then three parts wholly outside to the left, right and top. At {7, 5} only
    // part columns 0 and 1 and rows 0 and 1 land in the 9 x 7 accumulator.
    const int32_t origins[][2] = {{0, 0}, {2, 3}, {-2, -1}, {7, 5}, {-4, 0}, {9, 2}, {3, -3}};
    for (const auto& o : origins) {
        Mask acc(W, H), part(w, h);
        // The two ramps are chosen so that either side can win. With origin {0, 0}, pixel (0, 0)
        // compares 40 with 30 and keeps the accumulator, while (3, 2) compares 59 with 130 and
        // takes the part.
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) acc.at(x, y) = static_cast<uint8_t>(40 + 3 * x + 5 * y);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) part.at(x, y) = static_cast<uint8_t>(20 * (x + y) + 30);
        // VMaskMaxAt changes the accumulator in place, so the expected values need a snapshot
        // taken before the call.
        Mask before(W, H);
        ASSERT_EQ(VMaskCopy(acc.get(), before.get()), 0);
        ASSERT_EQ(VMaskMaxAt(acc.get(), part.get(), o), 0);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const int32_t px = x - o[0], py = y - o[1];
                const bool inside = px >= 0 && px < w && py >= 0 && py < h;
                const int expect = inside ? std::max(before.at(x, y), part.at(px, py)) : before.at(x, y);
                ASSERT_EQ(acc.at(x, y), expect) << "origin " << o[0] << "," << o[1] << " at " << x << "," << y;
            }
        }
    }
    Mask m(5, 2), limit(5, 2), other(4, 2);
    for (int32_t x = 0; x < 5; ++x) {
        m.at(x, 0) = m.at(x, 1) = static_cast<uint8_t>(50 * x);
        limit.at(x, 0) = limit.at(x, 1) = static_cast<uint8_t>(100);
    }
    ASSERT_EQ(VMaskMinWith(m.get(), limit.get()), 0);
    // The limit cuts 0, 50, 100, 150, 200 to 0, 50, 100, 100, 100. The second row is checked
    // because reaching it depends on stepping by pitch.
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(m.at(x, 1), std::min(50 * x, 100));
    EXPECT_EQ(VMaskMinWith(m.get(), other.get()), 2);
    EXPECT_EQ(VMaskMinWith(m.get(), nullptr), -1);
    EXPECT_EQ(VMaskMaxAt(m.get(), nullptr, origins[0]), -1);
}

TEST(VMaskTest, HistogramWalkFromEitherEnd) {
    // The bins hold 11 counts in total. The walk returns the bin where the running sum first
    // reaches the requested count: from the bottom, 5 is met in bin 3, while 6 needs bin 10.
    uint32_t hist[256] = {};
    hist[3] = 5;
    hist[10] = 2;
    hist[250] = 4;
    struct Case {
        int64_t rest;
        bool fromTop;
        int32_t bin;
    };
    // A count of 12 exceeds the total and gives -1. A count of 0 is met before any bin is added,
    // so the answer is the starting end itself, 0 or 255, although both bins are empty.
    const Case cases[] = {{1, false, 3}, {5, false, 3}, {6, false, 10}, {7, false, 10}, {8, false, 250},
                          {12, false, -1}, {0, false, 0}, {4, true, 250}, {5, true, 10}, {11, true, 3},
                          {12, true, -1}, {0, true, 255}};
    for (const Case& c : cases) EXPECT_EQ(VHistWalk(hist, c.rest, c.fromTop), c.bin) << c.rest << " " << c.fromTop;
}

TEST(VMaskTest, CopyBetweenPitchesAndViews) {
    VMask a = {nullptr, 0, 0, 0}, b = {nullptr, 0, 0, 0};
    ASSERT_EQ(VMaskCreate(nullptr, &a, 7, 4), 0);
    ASSERT_EQ(VMaskCreate(nullptr, &b, 11, 4), 0);
    fbt::fillRandom(&a, 1);
    // This is a second header over the same pixels as b. It is narrowed to match the source width,
    // and the buffer is released once, through b.
    VMask b7 = b;
    b7.width = 7;  // pitches 8 and 12, width 7
    EXPECT_EQ(VMaskCopy(&a, &b7), 0);
    EXPECT_EQ(fbt::samples(a), fbt::samples(b7));
    VMask shorter = b7;
    shorter.height = 3;
    EXPECT_EQ(VMaskCopy(&a, &shorter), 2);
    EXPECT_EQ(VMaskCopy(nullptr, &b7), -1);
    EXPECT_EQ(VMaskCopy(&a, &a), 0);

    // The rectangle is left, top, right, bottom with the last two exclusive, so the view is 6 - 2
    // = 4 wide and 4 - 1 = 3 high.
    const VMaskRect r = {2, 1, 6, 4};
    // The view borrows the pixels of a and keeps its pitch, so its rows are not contiguous. It is
    // not freed, and it must not be read once a has been released.
    VMask v = VMaskGetROI(&a, &r);
    EXPECT_EQ(v.data, a.data + 2 + a.pitch);
    EXPECT_EQ(v.width, 4);
    EXPECT_EQ(v.height, 3);
    EXPECT_EQ(v.pitch, a.pitch);
    EXPECT_EQ(VMaskGetROI(&a, nullptr).data, nullptr);
    VMaskFree(nullptr, &a);
    VMaskFree(nullptr, &b);
}

TEST(VMaskTest, PadMirrorRepeatsTheEdgeInBothDirections) {
    Mask src(3, 1), dst(7, 1);
    src.at(0, 0) = 'a';
    src.at(1, 0) = 'b';
    src.at(2, 0) = 'c';
    // Margins are given as left, top, right, bottom: 2 + 3 + 2 columns fill the 7 of the
    // destination.
    const int32_t m[4] = {2, 0, 2, 0};
    ASSERT_EQ(VMaskPadMirror(dst.get(), src.get(), m), 0);
    // The edge sample itself is repeated: the left margin reads b, a before the row a, b, c, and
    // the right margin reads c, b after it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst.m.data), 7), "baabccb");

    Mask s2(3, 2), d2(5, 6);
    fbt::fillRandom(s2.get(), 2);
    const int32_t m2[4] = {1, 2, 1, 2};
    ASSERT_EQ(VMaskPadMirror(d2.get(), s2.get(), m2), 0);
    for (int32_t y = 0; y < 6; ++y) {
        // Source row for destination row y with the edge repeated: -2 -> 1, -1 -> 0, 2 -> 1, 3 -> 0.
        const int32_t sy = y < 2 ? 1 - y : (y < 4 ? y - 2 : 5 - y);
        for (int32_t x = 0; x < 5; ++x) {
            const int32_t sx = x == 0 ? 0 : (x == 4 ? 2 : x - 1);
            EXPECT_EQ(d2.at(x, y), s2.at(sx, sy)) << x << "," << y;
        }
    }
    // A mirrored margin can't be wider than the source: 4 columns are asked of a row of 3,
    // although the 9 columns of the destination would have room for them.
    const int32_t tooWide[4] = {4, 0, 0, 0};
    Mask wide(9, 1);
    EXPECT_EQ(VMaskPadMirror(wide.get(), src.get(), tooWide), 2);
    const int32_t neg[4] = {-1, 0, 0, 0};
    EXPECT_EQ(VMaskPadMirror(wide.get(), src.get(), neg), 2);
    // Each margin of 3 fits the source, but 3 + 3 + 3 = 9 columns do not fit the destination's 7.
    const int32_t over[4] = {3, 0, 3, 0};
    EXPECT_EQ(VMaskPadMirror(dst.get(), src.get(), over), 2);
    EXPECT_EQ(VMaskPadMirror(dst.get(), src.get(), nullptr), -1);
}

// Collects the (x, y) of non-zero pixels row by row, left to right. Comparisons with this list
// depend on that order.
std::vector<std::pair<int, int>> setPixels(Mask& m) {
    std::vector<std::pair<int, int>> out;
    for (int32_t y = 0; y < m.m.height; ++y) {
        for (int32_t x = 0; x < m.m.width; ++x) {
            if (m.at(x, y)) out.push_back({x, y});
        }
    }
    return out;
}

TEST(VMaskTest, DrawLineInFixedPointAndWithWidth) {
    using P = std::vector<std::pair<int, int>>;
    // With r = 0 the end point is part of the line: (0, 0) to (3, 1) sets both (3, 0) and (3, 1).
    // With r = 1 the line widens across its direction but not beyond its ends, so (1, 0) to (1, 2)
    // leaves row 3 empty. A single point with r = 1 draws nothing.
    struct Case {
        int32_t p0[2], p1[2], r;
        P pixels;
    } cases[] = {
        {{0, 0}, {3, 1}, 0, P{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}}},
        {{2, 2}, {2, 2}, 0, P{{2, 2}}},
        {{1, 0}, {1, 3}, 0, P{{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {{0, 3}, {3, 0}, 0, P{{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
        {{2, 2}, {2, 2}, 1, P{}},
        {{0, 1}, {4, 1}, 1, P{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1},
                              {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
        {{1, 0}, {1, 2}, 1, P{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
    };
    for (const Case& c : cases) {
        Mask m(5, 4);
        // Any non-zero byte counts as drawn, so the mask has to be cleared before the line goes
        // in.
        memset(m.m.data, 0, static_cast<size_t>(m.m.pitch) * 4);
        ASSERT_EQ(VMaskDrawLine(m.get(), c.p0, c.p1, 9, c.r), 0);
        P got = setPixels(m);
        P want = c.pixels;
        // The cases list pixels in a convenient order, not a fixed one. Sorting by row and then
        // column gives the order in which setPixels reports them.
        std::sort(want.begin(), want.end(), [](auto a, auto b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
        EXPECT_EQ(got, want) << "(" << c.p0[0] << "," << c.p0[1] << ")-(" << c.p1[0] << "," << c.p1[1] << ") r" << c.r;
    }
    Mask m(5, 4);
    memset(m.m.data, 0, static_cast<size_t>(m.m.pitch) * 4);
    // Column 5 is one past the last of a mask 5 wide. The whole line is refused, so not even its
    // valid start point may be set.
    const int32_t a[2] = {0, 0}, out[2] = {5, 1};
    EXPECT_EQ(VMaskDrawLine(m.get(), a, out, 9, 0), -4);
    EXPECT_TRUE(setPixels(m).empty());
    EXPECT_EQ(VMaskDrawLine(m.get(), a, nullptr, 9, 0), -1);
}

TEST(VMaskTest, FloodFillCountsAndChecksItsSeed) {
    Mask m(4, 4);
    memset(m.m.data, 0, static_cast<size_t>(m.m.pitch) * 4);
    // Source and output may be the same mask. The return value is the number of pixels filled,
    // here all 4 * 4.
    EXPECT_EQ(VMaskFloodFill(nullptr, m.get(), m.get(), 0, 0, 0, 255), 16);
    EXPECT_EQ(fbt::samples(m.m), std::vector<uint8_t>(16, 255));

    // A wall splits the mask: only the seed's side is filled, into a separate output.
    Mask src(6, 3), out(6, 3);
    memset(src.m.data, 0, static_cast<size_t>(src.m.pitch) * 3);
    memset(out.m.data, 0, static_cast<size_t>(out.m.pitch) * 3);
    for (int32_t y = 0; y < 3; ++y) src.at(2, y) = 1;
    // The seed (5, 1) lies right of the wall in column 2, so the fill covers columns 3 to 5 over 3
    // rows, which is 9 pixels.
    EXPECT_EQ(VMaskFloodFill(nullptr, src.get(), out.get(), 5, 1, 0, 7), 9);
    EXPECT_EQ(out.at(1, 1), 0);
    EXPECT_EQ(out.at(3, 0), 7);
    EXPECT_EQ(src.at(3, 0), 0);

    zbtest::LogCapture log;
    // A seed outside the mask fills nothing, and the result is the count 0 rather than an error
    // code. The values 6 and 3 equal the width and height and so test the first positions past the
    // end.
    for (auto seed : {std::pair<int, int>{-1, 0}, {6, 0}, {0, 3}, {0, -5}}) {
        EXPECT_EQ(VMaskFloodFill(nullptr, src.get(), out.get(), seed.first, seed.second, 0, 9), 0);
    }
    EXPECT_EQ(out.at(0, 0), 0);
}

// Direct double-precision separable filter with renormalised borders.
std::vector<double> refSep(const std::vector<double>& in, int w, int h, const std::vector<double>& k, bool rows) {
    const int hk = static_cast<int>(k.size()) / 2;
    std::vector<double> out(in.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int c = rows ? x : y, n = rows ? w : h;
            double s = 0, t = 0;
            // The window is clipped to the image, and t adds up only the taps that were used. For
            // kernel 1, 2, 1 at position 0 the result is (2 * a + b) / 3, so borders do not
            // darken. The division needs a non-zero t, which the kernels passed in ensure by
            // having a positive centre tap.
            for (int i = std::max(c - hk, 0); i < std::min(c + hk + 1, n); ++i) {
                const double v = rows ? in[y * w + i] : in[i * w + x];
                s += v * k[i - c + hk];
                t += k[i - c + hk];
            }
            out[y * w + x] = s / t;
        }
    }
    return out;
}

TEST(VMaskTest, SepFilterMatchesDirectSumsBordersIncluded) {
    struct Case {
        std::vector<float> kernel;
        int32_t w, h;
    } cases[] = {{{1, 2, 1}, 9, 7}, {{1, 4, 6, 4, 1}, 12, 5}, {{1, 1}, 6, 4}, {{3}, 5, 5}, {{1, 2, 3, 2, 1}, 3, 2}};
    for (const Case& c : cases) {
        Mask src(c.w, c.h), dst(c.w, c.h);
        fbt::fillRandom(src.get(), static_cast<uint32_t>(c.w));
        ASSERT_EQ(VMaskSepFilter(nullptr, src.get(), dst.get(), c.kernel.data(), static_cast<int32_t>(c.kernel.size())), 0);
        std::vector<double> k(c.kernel.begin(), c.kernel.end());
        // With the extra tap, (1, 1) becomes (1, 1, 0) with half-width 1, so its two weights fall
        // on the previous and the current sample.
        if (k.size() % 2 == 0) k.push_back(0.0);  // even kernels gain a zero last tap
        std::vector<double> in;
        for (uint8_t v : fbt::samples(src.m)) in.push_back(v);
        // Rows are filtered first and the unrounded result goes through the columns. The reference
        // rounds once at the end, which is why the comparison allows a difference of one level.
        const std::vector<double> ref = refSep(refSep(in, c.w, c.h, k, true), c.w, c.h, k, false);
        const std::vector<uint8_t> got = fbt::samples(dst.m);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], std::floor(ref[i] + 0.5), 1) << "kernel size " << c.kernel.size() << " at " << i;
        }
    }
    // Constant in, constant out.
    Mask flat(10, 6), res(10, 6);
    memset(flat.m.data, 131, static_cast<size_t>(flat.m.pitch) * 6);
    const float k121[3] = {1, 2, 1};
    ASSERT_EQ(VMaskSepFilter(nullptr, flat.get(), res.get(), k121, 3), 0);
    EXPECT_EQ(fbt::samples(res.m), std::vector<uint8_t>(60, 131));
    // Even kernel (1, 1): mean of the pixel and its left, then upper, neighbour.
    Mask row(4, 1), rout(4, 1);
    const uint8_t vals[4] = {10, 20, 40, 80};
    memcpy(row.m.data, vals, 4);
    const float k11[2] = {1, 1};
    // The first pixel has no left neighbour and stays 10; then (10 + 20) / 2 = 15, 30 and 60. With
    // a single row the upper tap is always outside, so the column pass changes nothing.
    ASSERT_EQ(VMaskSepFilter(nullptr, row.get(), rout.get(), k11, 2), 0);
    EXPECT_EQ(fbt::samples(rout.m), (std::vector<uint8_t>{10, 15, 30, 60}));
    // Border samples whose in-image taps cancel keep their own value rather than garbage.
    Mask z(5, 1), zout(5, 1);
    const uint8_t zv[5] = {50, 60, 70, 80, 90};
    memcpy(z.m.data, zv, 5);
    // The fill pattern makes an output sample that was never written show up in the comparison.
    memset(zout.m.data, 0xcd, 5);
    const float shift[5] = {1, 0, 0, 0, 0};  // only the far-left tap
    // The only weight sits two samples to the left. Positions 0 and 1 have no weight inside the
    // row and keep 50 and 60; positions 2 to 4 read 50, 60 and 70. In the column pass no row has
    // any weight, so the values stay.
    ASSERT_EQ(VMaskSepFilter(nullptr, z.get(), zout.get(), shift, 5), 0);
    EXPECT_EQ(fbt::samples(zout.m), (std::vector<uint8_t>{50, 60, 50, 60, 70}));
    Mask other(4, 6);
    EXPECT_EQ(VMaskSepFilter(nullptr, flat.get(), other.get(), k121, 3), 2);
}

}  // namespace
