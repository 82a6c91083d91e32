// Row kernels of the resizes: every NEON kernel against its scalar reference, bit for bit, on
// random data over widths below one vector block, at the block, with an overlapped last block
// and with a scalar tail; and the documented values of each formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mox/mox_resize_kernels.h"
#include "resize_test_util.h"

namespace {

using rsztest::randomVector;

// The sweeps give a scalar kernel and its NEON twin the same random input and compare the outputs,
// padding included where Plane is used, so a stray write by one of them shows up as well. Plane
// lays out the images, and outPlane gives both outputs the same fill before the calls. Since two
// variants could agree on a wrong value, other checks compare small inputs with fixed expected
// results. The index table from moxResizeFillLinerTable_C also feeds the row lerp and the gather,
// so an error in it reaches that test too.
const int kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 100, 127, 128, 129};

// A plane of rows × stride samples whose last row ends at the end of the allocation.
template <typename T>
struct Plane {
    std::vector<T> buf;
    int stride = 0;
    Plane(int rows, int rowLen, int pad, uint32_t seed, int64_t lo, int64_t hi) : stride(rowLen + pad) {
        // The last row gets no padding, so an access past its end leaves the allocation. With 3
        // rows of 4 samples and pad 2, the stride is 6 and the buffer holds 6·2 + 4 = 16 samples.
        buf = randomVector<T>((size_t)stride * (rows - 1) + rowLen, seed, lo, hi);
    }
    T* row(int r) { return buf.data() + r * (ptrdiff_t)stride; }
};

// The zero range given to the constructor just sizes the buffer; the fill then replaces the zeros.
// Two planes made with the same arguments start out equal, so their whole buffers can be compared,
// including padding and rows outside the written range.
template <typename T>
Plane<T> outPlane(int rows, int rowLen, int pad) {
    Plane<T> p(rows, rowLen, pad, 0, 0, 0);
    std::fill(p.buf.begin(), p.buf.end(), (T)0x5A);
    return p;
}

TEST(ResizeKernels, LinerTableVectorMatchesScalar) {
    // The two lists mix upscales, downscales and equal lengths such as 16 and 16, and the
    // destination lengths fall below, on and just past multiples of eight.
    for (int S : {1, 2, 3, 7, 16, 33, 100, 640, 4000}) {
        for (int D : {1, 2, 5, 8, 9, 16, 17, 31, 64, 333, 1920}) {
            // One buffer holds three arrays of D entries in a row: the fraction, the first index
            // and the second index. A single comparison then covers all three.
            std::vector<uint16_t> c(3 * D, 7), n(3 * D, 7);
            moxResizeFillLinerTable_C(c.data(), c.data() + D, c.data() + 2 * D, S, D);
            moxResizeFillLinerTable_NEON(n.data(), n.data() + D, n.data() + 2 * D, S, D);
            ASSERT_EQ(c, n) << S << " -> " << D;
            // The row lerp relies on these bounds. The indices stay inside the source row, and a
            // fraction of at most 255 leaves the first sample a weight of at least 1. The weights
            // sum to 256, so a cell is at most 255·256 = 65280 and fits 16 bits.
            for (int i = 0; i < D; ++i) {
                ASSERT_LE(c[D + i], c[2 * D + i]) << S << " -> " << D << " at " << i;
                ASSERT_LE(c[2 * D + i], S - 1);
                ASSERT_LE(c[i], 255);
            }
        }
    }
}

TEST(ResizeKernels, LinerTableDocumentedEntries) {
    std::vector<uint16_t> t(3 * 8);
    // Equal lengths: (i, i+1, 0), the last entry (S−1, S−1, 0).
    moxResizeFillLinerTable_C(t.data(), t.data() + 8, t.data() + 16, 8, 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t[i], 0);
        EXPECT_EQ(t[8 + i], i);
        // At i = 7 the second index would be 8, one past the row, so it is held at 7.
        EXPECT_EQ(t[16 + i], std::min(i + 1, 7));
    }
    // Upscale 1 → 4: both indices 0, fraction |p|·256.
    moxResizeFillLinerTable_C(t.data(), t.data() + 4, t.data() + 8, 1, 4);
    // Output centres map to (i + 0.5)/4 − 0.5, which is −0.375, −0.125, 0.125 and 0.375; their
    // magnitudes times 256 are 96, 32, 32 and 96. With both indices 0 the fraction cannot change
    // the blended sample.
    const uint16_t frac14[] = {96, 32, 32, 96};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i], frac14[i]) << i;
        EXPECT_EQ(t[4 + i], 0);
        EXPECT_EQ(t[8 + i], 0);
    }
    // Downscale 4 → 1: c = 2, p = 1.5.
    moxResizeFillLinerTable_C(t.data(), t.data() + 1, t.data() + 2, 4, 1);
    // The centre 1.5 lies halfway between samples 1 and 2, hence the fraction 0.5·256 = 128.
    EXPECT_EQ(t[0], 128);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], 2);
}

TEST(ResizeKernels, BlendRowsVectorMatchesScalar) {
    for (int n : kWidths) {
        // The fraction f weighs the second row and 256 − f the first, so 0 and 256 each select one
        // row. The value 256 does not fit in a byte, which a vector path has to allow for.
        for (int f : {0, 1, 77, 128, 255, 256}) {
            // 255·256 is the largest cell the horizontal pass can produce from 8-bit samples.
            const auto a8 = randomVector<uint16_t>(n, 1 + n, 0, 255 * 256);
            const auto b8 = randomVector<uint16_t>(n, 2 + n, 0, 255 * 256);
            std::vector<uint8_t> c(n, 1), v(n, 1);
            moxResizeBlendRowsU8_C(a8.data(), b8.data(), c.data(), n, f);
            moxResizeBlendRowsU8_NEON(a8.data(), b8.data(), v.data(), n, f);
            ASSERT_EQ(c, v) << "U8 n=" << n << " f=" << f;
            moxResizeBlendRowsU8Trunc_C(a8.data(), b8.data(), c.data(), n, f);
            moxResizeBlendRowsU8Trunc_NEON(a8.data(), b8.data(), v.data(), n, f);
            ASSERT_EQ(c, v) << "U8 trunc n=" << n << " f=" << f;

            // Any 32-bit cells, also beyond 65535·256: the blend saturates instead of wrapping.
            const auto a16 = randomVector<uint32_t>(n, 3 + n, 0, UINT32_MAX);
            const auto b16 = randomVector<uint32_t>(n, 4 + n, 0, UINT32_MAX);
            std::vector<uint16_t> c16(n, 1), v16(n, 1);
            moxResizeBlendRowsU16_C(a16.data(), b16.data(), c16.data(), n, f);
            moxResizeBlendRowsU16_NEON(a16.data(), b16.data(), v16.data(), n, f);
            ASSERT_EQ(c16, v16) << "U16 n=" << n << " f=" << f;
            for (int i = 0; i < n; ++i) {
                // The reference is computed in 64 bits because a full 32-bit cell times 256
                // overflows 32 bits. With both cells at UINT32_MAX the rounded shift gives
                // 16777216, which the limit brings down to 65535.
                const uint64_t x = (uint64_t)a16[i] * (256 - f) + (uint64_t)b16[i] * f;
                ASSERT_EQ(c16[i], std::min<uint64_t>((x + 32768) >> 16, 65535));
            }

            const auto as = randomVector<int32_t>(n, 5 + n, -32768 * 256, 32767 * 256);
            const auto bs = randomVector<int32_t>(n, 6 + n, -32768 * 256, 32767 * 256);
            std::vector<int16_t> cs(n, 1), vs(n, 1);
            moxResizeBlendRowsS16_C(as.data(), bs.data(), cs.data(), n, f);
            moxResizeBlendRowsS16_NEON(as.data(), bs.data(), vs.data(), n, f);
            ASSERT_EQ(cs, vs) << "S16 n=" << n << " f=" << f;

            // Both passes use weights that sum to 4096 here. The largest blend is 255·4096·4096 =
            // 4278190080, which still fits an unsigned 32-bit value but not a signed one.
            const auto a12 = randomVector<uint32_t>(n, 7 + n, 0, 255 * 4096);
            const auto b12 = randomVector<uint32_t>(n, 8 + n, 0, 255 * 4096);
            for (int w : {0, 1, 2048, 4095, 4096}) {
                moxResizeBlendRows12_C(a12.data(), b12.data(), c.data(), n, w);
                moxResizeBlendRows12_NEON(a12.data(), b12.data(), v.data(), n, w);
                ASSERT_EQ(c, v) << "12-bit n=" << n << " w=" << w;
            }
        }
    }
}

TEST(ResizeKernels, BlendRowsRounding) {
    // f = 0 and f = 256 give the rounded cell of one row.
    const uint16_t a[] = {128, 127, 255 * 256};
    // With f = 256 these cells stand for 1.496 and 1.5, on either side of the rounding point, so
    // they give 1 and 2.
    const uint16_t b[] = {383, 384, 0};
    uint8_t out[3];
    moxResizeBlendRowsU8_C(a, b, out, 3, 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 255);
    moxResizeBlendRowsU8_C(a, b, out, 3, 256);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(out[2], 0);
    // Signed halves away from zero: x = −32768 → −1, −32767 → 0, 32768 → 1 (f = 0, x = A·256).
    const int32_t sa[] = {-128, -32767, 128, -32768 * 256};
    const int32_t sb[] = {0, 0, 0, 0};
    int16_t so[4];
    // The count of 3 leaves out the fourth cell, which the NEON call below takes on its own.
    moxResizeBlendRowsS16_C(sa, sb, so, 3, 0);
    EXPECT_EQ(so[0], -1);
    EXPECT_EQ(so[1], -128);  // x = −8388352 → −(8421120 >> 16)
    EXPECT_EQ(so[2], 1);
    const int32_t sc[] = {0};
    const int32_t sd[] = {-32767};
    // With f = 255 the first row has weight 1, so x can be a value that is not a multiple of 256.
    // The magnitude 32767 plus 32768 is 65535, one short of reaching 1 after the shift.
    moxResizeBlendRowsS16_C(sd, sc, so, 1, 255);  // x = −32767 → 0
    EXPECT_EQ(so[0], 0);
    // Here x = −32768·65536 = −2^31, whose magnitude does not fit a signed 32-bit lane. Rounding
    // by magnitude must still end at −32768.
    moxResizeBlendRowsS16_NEON(sa + 3, sb, so, 1, 0);  // the most negative cell
    EXPECT_EQ(so[0], -32768);
    // The 12-bit blend drops 24 bits: w = 4096 gives rowB >> 12, w = 0 rowA >> 12.
    const uint32_t ra[] = {4095 * 255};
    const uint32_t rb[] = {8191};
    uint8_t o12;
    moxResizeBlendRows12_C(ra, rb, &o12, 1, 4096);
    EXPECT_EQ(o12, 1);
    moxResizeBlendRows12_C(ra, rb, &o12, 1, 0);
    EXPECT_EQ(o12, 254);
    // count 0 writes nothing.
    out[0] = 99;
    moxResizeBlendRowsU8_NEON(a, b, out, 0, 7);
    EXPECT_EQ(out[0], 99);
}

TEST(ResizeKernels, BlendRowsU8VectorMatchesScalarForAnyCells) {
    // Cells above 255·256 never come from a horizontal pass, but both paths keep the same low
    // byte of the result for them too.
    for (int n : kWidths) {
        for (int f : {0, 1, 100, 128, 255, 256}) {
            auto a = randomVector<uint16_t>(n, 11 + n, 0, 65535);
            auto b = randomVector<uint16_t>(n, 12 + n, 0, 65535);
            // Forces the extreme in both rows. At any f the rounded blend is (65535·256 + 32768)
            // >> 16 = 256, whose low byte is 0, so a vector path that saturated to 255 would fail.
            a[0] = b[0] = 65535;
            // The different starting values make an element that both kernels leave unwritten show
            // up as a mismatch.
            std::vector<uint8_t> c(n, 1), v(n, 2);
            moxResizeBlendRowsU8_C(a.data(), b.data(), c.data(), n, f);
            moxResizeBlendRowsU8_NEON(a.data(), b.data(), v.data(), n, f);
            ASSERT_EQ(c, v) << "U8 n=" << n << " f=" << f;
            moxResizeBlendRowsU8Trunc_C(a.data(), b.data(), c.data(), n, f);
            moxResizeBlendRowsU8Trunc_NEON(a.data(), b.data(), v.data(), n, f);
            ASSERT_EQ(c, v) << "U8 trunc n=" << n << " f=" << f;
        }
    }
}

TEST(ResizeKernels, LerpRowAndGatherVectorMatchScalar) {
    // Source and destination lengths whose groups of eight outputs span up to 16, 32 or 64 bytes
    // or more, rows shorter than one window, and fewer than eight outputs. Each source row ends
    // at the last sample the table names, so a read past it trips AddressSanitizer.
    const int lengths[][2] = {
        {1, 9},    {5, 40},     {16, 17},  {100, 333}, {17, 16},  {48, 32},  {4000, 2666}, {512, 342},
        {61, 20},  {300, 97},   {30, 10},  {130, 20},  {640, 101}, {400, 20}, {1000, 77},  {9, 8},
        {20, 7},   {64, 8},     {3, 1},    {1920, 1280},
    };
    for (const auto& len : lengths) {
        const int S = len[0], D = len[1];
        std::vector<uint16_t> t(3 * D);
        moxResizeFillLinerTable_C(t.data(), t.data() + D, t.data() + 2 * D, S, D);
        const uint16_t* fraction = t.data();
        const uint16_t* first = t.data() + D;
        const uint16_t* second = t.data() + 2 * D;
        // The indices do not decrease along the row, so the last second index is the largest one
        // read. For a 4 -> 1 table, whose entry is (1, 2), this gives 3 samples and leaves the
        // fourth out of the allocation.
        const int used = second[D - 1] + 1;
        for (int ch : {1, 3, 4}) {
            const auto src = randomVector<uint8_t>((size_t)used * ch, S + D + ch, 0, 255);
            std::vector<uint16_t> c((size_t)D * ch, 1), n((size_t)D * ch, 2);
            moxResizeLerpRowU8_C(src.data(), c.data(), D, ch, first, second, fraction);
            moxResizeLerpRowU8_NEON(src.data(), n.data(), D, ch, first, second, fraction);
            ASSERT_EQ(c, n) << S << " -> " << D << " channels " << ch;
            const int x = D - 1, k = ch - 1;  // the formula at the last cell
            // Checks the last channel of the last column, the cell most exposed to mistakes in
            // tail handling. Indices count pixels, so they are multiplied by ch before the channel
            // is added.
            ASSERT_EQ(c[x * ch + k],
                      (256 - fraction[x]) * src[first[x] * ch + k] + fraction[x] * src[second[x] * ch + k]);
        }
        // The nearest sample of each column, 16-bit samples over a row ending at the last one picked.
        std::vector<uint16_t> pick(D);
        // A fraction of exactly 128 picks the second sample, so a centre of 1.5 takes sample 2.
        for (int i = 0; i < D; ++i) pick[i] = fraction[i] < 128 ? first[i] : second[i];
        // The row ends at the last picked sample, which can be one short of what the lerp needs
        // when the first index wins. The kernel is given this length along with the row.
        const int picked = pick[D - 1] + 1;
        const auto row = randomVector<uint16_t>(picked, 3 * S + D, 0, 65535);
        std::vector<uint16_t> gc(D, 1), gn(D, 2);
        moxResizeGatherU16_C(row.data(), picked, gc.data(), pick.data(), D);
        moxResizeGatherU16_NEON(row.data(), picked, gn.data(), pick.data(), D);
        ASSERT_EQ(gc, gn) << "gather " << S << " -> " << D;
        for (int i = 0; i < D; ++i) ASSERT_EQ(gc[i], row[pick[i]]) << "gather " << S << " -> " << D << " at " << i;
    }
}

// Takes the scalar and NEON kernels as fc and fn, so one body serves each sample type and channel
// count. Sizes are passed as destination rows and columns, and strides count samples of T, not
// bytes.
template <typename T, typename FC, typename FN>
void compareDown2(FC fc, FN fn, int ch, int64_t lo, int64_t hi) {
    for (int dw : kWidths) {
        const int rows = 3;
        Plane<T> src(2 * rows, 2 * dw * ch, 3, dw, lo, hi);
        Plane<T> c = outPlane<T>(rows, dw * ch, 2), n = outPlane<T>(rows, dw * ch, 2);
        fc(src.buf.data(), c.buf.data(), rows, dw, src.stride, c.stride);
        fn(src.buf.data(), n.buf.data(), rows, dw, src.stride, n.stride);
        ASSERT_EQ(c.buf, n.buf) << "dstWidth " << dw << " channels " << ch;
        // The rounded mean of the 2×2 block.
        for (int k = 0; k < ch; ++k) {
            // Output row 1 comes from source rows 2 and 3, so this also checks the row stepping.
            // Samples k and ch + k are the same channel in neighbouring pixels.
            const int64_t s = (int64_t)src.row(2)[k] + src.row(2)[ch + k] + src.row(3)[k] + src.row(3)[ch + k];
            ASSERT_EQ(c.row(1)[k], (T)((s + 2) >> 2));
        }
    }
}

TEST(ResizeKernels, Down2VectorMatchesScalar) {
    compareDown2<uint8_t>(moxResizeDown2U8C1_C, moxResizeDown2U8C1_NEON, 1, 0, 255);
    compareDown2<uint16_t>(moxResizeDown2U16C1_C, moxResizeDown2U16C1_NEON, 1, 0, 65535);
    compareDown2<int16_t>(moxResizeDown2S16C1_C, moxResizeDown2S16C1_NEON, 1, -32768, 32767);
    compareDown2<uint16_t>(moxResizeDown2U16C4_C, moxResizeDown2U16C4_NEON, 4, 0, 65535);
}

TEST(ResizeKernels, Down4VectorMatchesScalar) {
    for (int dw : kWidths) {
        for (int extra : {0, 3}) {  // source width 4·dw, or wider than the blocks use
            // The kernels get the source width and must arrive at dw columns themselves. For dw =
            // 5 and extra = 3, the width 23 still holds 5 whole blocks, and the last 3 columns
            // take no part.
            const int sw = 4 * dw + extra, rows = 3, sh = 4 * rows;
            Plane<uint8_t> src(sh, sw, 5, 10 + dw, 0, 255);
            Plane<uint8_t> c = outPlane<uint8_t>(rows, dw, 1), n = outPlane<uint8_t>(rows, dw, 1);
            // The range is output rows 1 up to but not including 3. The destination pointer is
            // already that of the first row in the range, while the source pointer stays at the
            // start of the plane.
            moxResizeDown4U8C1_C(src.buf.data(), c.row(1), sw, sh, src.stride, c.stride, 1, rows);
            moxResizeDown4U8C1_NEON(src.buf.data(), n.row(1), sw, sh, src.stride, n.stride, 1, rows);
            ASSERT_EQ(c.buf, n.buf) << "U8C1 " << sw;
            EXPECT_EQ(c.row(0)[0], 0x5A) << "row before the range untouched";
            // The destination comes first here, unlike in the U8C1 call above. The range starts at
            // 0, so row 0 is filled this time.
            moxResizeDown4MidGray_C(c.row(0), src.buf.data(), sw, sh, src.stride, c.stride, 0, rows);
            moxResizeDown4MidGray_NEON(n.row(0), src.buf.data(), sw, sh, src.stride, n.stride, 0, rows);
            ASSERT_EQ(c.buf, n.buf) << "MidGray " << sw;
            // Output row 2 covers source rows 8 to 11, whose middle rows are 9 and 10. The last
            // block starts at column 4·dw − 4, so its middle columns are 4·dw − 3 and 4·dw − 2. No
            // rounding term is added before the shift.
            EXPECT_EQ(c.row(2)[dw - 1], (src.row(9)[4 * dw - 3] + src.row(9)[4 * dw - 2] + src.row(10)[4 * dw - 3] +
                                         src.row(10)[4 * dw - 2]) >> 2);

            Plane<uint8_t> uv(sh, 2 * sw, 4, 20 + dw, 0, 255);  // even rows: pairs load as 16-bit lanes
            Plane<uint8_t> cu = outPlane<uint8_t>(rows, 2 * dw, 1), nu = outPlane<uint8_t>(rows, 2 * dw, 1);
            moxResizeDown4MidUV_C(cu.row(0), uv.buf.data(), sw, sh, uv.stride, cu.stride, 0, rows);
            moxResizeDown4MidUV_NEON(nu.row(0), uv.buf.data(), sw, sh, uv.stride, nu.stride, 0, rows);
            ASSERT_EQ(cu.buf, nu.buf) << "MidUV " << sw;

            Plane<uint16_t> s16(sh, 4 * sw, 2, 30 + dw, 0, 65535);
            Plane<uint16_t> c16 = outPlane<uint16_t>(rows, 4 * dw, 1), n16 = outPlane<uint16_t>(rows, 4 * dw, 1);
            moxResizeDown4U16C4_C(s16.buf.data(), c16.row(0), sw, s16.stride, c16.stride, 0, rows);
            moxResizeDown4U16C4_NEON(s16.buf.data(), n16.row(0), sw, s16.stride, n16.stride, 0, rows);
            ASSERT_EQ(c16.buf, n16.buf) << "U16C4 " << sw;

            Plane<uint8_t> g = outPlane<uint8_t>(rows, dw, 1), gn = outPlane<uint8_t>(rows, dw, 1);
            // This variant takes no row range: all 12 source rows are reduced to 3.
            moxResizeDown4Gray_C(g.row(0), src.buf.data(), sw, sh, src.stride, g.stride);
            moxResizeDown4Gray_NEON(gn.row(0), src.buf.data(), sw, sh, src.stride, gn.stride);
            ASSERT_EQ(g.buf, gn.buf) << "Down4Gray " << sw;

            // rowBytes is the chroma row length: 4·dw pairs.
            Plane<uint8_t> d2 = outPlane<uint8_t>(rows, 2 * dw, 1), d2n = outPlane<uint8_t>(rows, 2 * dw, 1);
            moxResizeDown4UV_C(d2.row(0), uv.buf.data(), 8 * dw, sh, uv.stride, d2.stride);
            moxResizeDown4UV_NEON(d2n.row(0), uv.buf.data(), 8 * dw, sh, uv.stride, d2n.stride);
            ASSERT_EQ(d2.buf, d2n.buf) << "Down4UV " << sw;

            // Halving 12 source rows gives 6, hence 2·rows here. The row length of 4·dw bytes is
            // 2·dw pairs, which become dw output pairs, or 2·dw bytes.
            Plane<uint8_t> e = outPlane<uint8_t>(2 * rows, 2 * dw, 1), en = outPlane<uint8_t>(2 * rows, 2 * dw, 1);
            moxResizeDown2UV_C(e.row(0), uv.buf.data(), 4 * dw, sh, uv.stride, e.stride);
            moxResizeDown2UV_NEON(en.row(0), uv.buf.data(), 4 * dw, sh, uv.stride, en.stride);
            ASSERT_EQ(e.buf, en.buf) << "Down2UV " << sw;
        }
    }
}

TEST(ResizeKernels, DownscaleDocumentedValues) {
    // Two rounded levels: quadrant means 0, 4, 8, 12 → 6.
    uint8_t block[4][4] = {{0, 0, 4, 4}, {0, 0, 4, 4}, {8, 8, 12, 12}, {8, 8, 12, 12}};
    uint8_t out = 0;
    moxResizeDown4Gray_C(&out, &block[0][0], 4, 4, 4, 1);
    EXPECT_EQ(out, 6);
    // Quadrant sums 2, 2, 2, 0 give 1, where a one-level mean of the 16 samples gives 0.
    uint8_t q[4][4] = {{1, 1, 0, 1}, {0, 0, 1, 0}, {2, 0, 0, 0}, {0, 0, 0, 0}};
    // The first three quadrants round up, (2 + 2) >> 2 = 1, and the last gives 0. The second level
    // is then (3 + 2) >> 2 = 1, whereas a single level would be (6 + 8) >> 4 = 0.
    moxResizeDown4Gray_NEON(&out, &q[0][0], 4, 4, 4, 1);
    EXPECT_EQ(out, 1);
    // Middle 2×2 of 1, 2 / 2, 2: 1 truncated for 8-bit, 2 rounded for U16C4.
    uint8_t m[4][4] = {{9, 9, 9, 9}, {9, 1, 2, 9}, {9, 2, 2, 9}, {9, 9, 9, 9}};
    // The middle samples sum to 7, so 7 >> 2 = 1 here and (7 + 2) >> 2 = 2 in the 16-bit case. The
    // surrounding nines would raise the result if an outer sample were read.
    moxResizeDown4U8C1_C(&m[0][0], &out, 4, 4, 4, 1, 0, 1);
    EXPECT_EQ(out, 1);
    uint16_t m16[4][16] = {};
    const uint16_t mid[2][2] = {{1, 2}, {2, 2}};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            // The offsets of one row and one pixel place the 2×2 values in the middle of the
            // block, repeated over four channels.
            for (int k = 0; k < 4; ++k) m16[r + 1][(c + 1) * 4 + k] = mid[r][c];
        }
    }
    uint16_t o16[4];
    moxResizeDown4U16C4_C(&m16[0][0], o16, 4, 16, 4, 0, 1);
    EXPECT_EQ(o16[0], 2);
    // 2:1 of 10, 11 / 12, 13 gives 12; signed −1, −1 / −1, −2 gives −1.
    const uint8_t d2[2][2] = {{10, 11}, {12, 13}};
    // The sum is 46, so the mean 11.5 rounds up: (46 + 2) >> 2 = 12.
    moxResizeDown2U8C1_C(&d2[0][0], &out, 1, 1, 2, 1);
    EXPECT_EQ(out, 12);
    const int16_t s2[2][2] = {{-1, -1}, {-1, -2}};
    int16_t so = 0;
    // The sum is −5 and (−5 + 2) >> 2 = −1. The shift has to be arithmetic for negative samples.
    moxResizeDown2S16C1_NEON(&s2[0][0], &so, 1, 1, 2, 1);
    EXPECT_EQ(so, -1);
    // Chroma 4:1 of the middle pairs (10, 20) … (70, 80) in both middle rows: (40, 50).
    uint8_t uv[4][8] = {};
    const uint8_t pairs[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    for (int r = 1; r <= 2; ++r) std::copy(pairs, pairs + 8, uv[r]);
    uint8_t ouv[2];
    // The middle pairs are (30, 40) and (50, 60). Averaging each component on its own gives 40 and
    // 50; the outer pairs have the same averages.
    moxResizeDown4MidUV_C(ouv, &uv[0][0], 4, 4, 8, 2, 0, 1);
    EXPECT_EQ(ouv[0], 40);
    EXPECT_EQ(ouv[1], 50);
}

TEST(ResizeKernels, Up2VectorMatchesScalar) {
    for (int W : kWidths) {
        const int count = 3;
        Plane<uint8_t> src(count + 1, W, 3, 40 + W, 0, 255);
        Plane<uint8_t> c = outPlane<uint8_t>(2 * count + 1, 2 * W, 2), n = outPlane<uint8_t>(2 * count + 1, 2 * W, 2);
        // The pointers name the lower row of the first pair; the row above each is used too. With
        // count 3 the kernel reads source rows 0 to 3 and writes output rows 1 to 6, so row 0
        // keeps its fill.
        moxResizeUp2U8C1Rows_C(src.row(1), c.row(2), W, count, src.stride, c.stride);
        moxResizeUp2U8C1Rows_NEON(src.row(1), n.row(2), W, count, src.stride, n.stride);
        ASSERT_EQ(c.buf, n.buf) << "U8C1 rows W=" << W;

        // Bit 0 is top and bit 1 is bottom, so the loop covers the four combinations.
        for (int flags = 0; flags < 4; ++flags) {
            const bool top = flags & 1, bottom = flags & 2;
            Plane<uint16_t> s16(3, W, 1, 50 + W, 0, 65535);
            Plane<uint16_t> c16 = outPlane<uint16_t>(2, 2 * W, 3), n16 = outPlane<uint16_t>(2, 2 * W, 3);
            // The middle of three source rows is passed, so a neighbour exists above and below
            // whenever top or bottom is clear.
            moxResizeUp2U16C1Row_C(s16.row(1), c16.row(0), W, s16.stride, c16.stride, top, bottom);
            moxResizeUp2U16C1Row_NEON(s16.row(1), n16.row(0), W, s16.stride, n16.stride, top, bottom);
            ASSERT_EQ(c16.buf, n16.buf) << "U16C1 W=" << W << " flags " << flags;

            Plane<uint16_t> s4(3, 4 * W, 1, 60 + W, 0, 65535);
            Plane<uint16_t> c4 = outPlane<uint16_t>(2, 8 * W, 3), n4 = outPlane<uint16_t>(2, 8 * W, 3);
            moxResizeUp2U16C4Row_C(s4.row(1), c4.row(0), W, s4.stride, c4.stride, top, bottom);
            moxResizeUp2U16C4Row_NEON(s4.row(1), n4.row(0), W, s4.stride, n4.stride, top, bottom);
            ASSERT_EQ(c4.buf, n4.buf) << "U16C4 W=" << W << " flags " << flags;

            Plane<uint8_t> pc = outPlane<uint8_t>(3, 2 * W, 1), pn = outPlane<uint8_t>(3, 2 * W, 1);
            // Row 1 of three output rows is passed, which leaves one row on each side of the
            // pointer inside the buffer.
            moxResizeUp2PlaneRows_C(pc.row(1), src.row(1), W, src.stride, pc.stride, top, bottom);
            moxResizeUp2PlaneRows_NEON(pn.row(1), src.row(1), W, src.stride, pn.stride, top, bottom);
            ASSERT_EQ(pc.buf, pn.buf) << "plane rows W=" << W << " flags " << flags;
        }
    }
}

TEST(ResizeKernels, UpscaleDocumentedValues) {
    uint8_t out[8];
    const uint8_t edge[2] = {0, 255};
    moxResizeUp2RowU8(edge, out, 2);
    // The inner values match two rounded averages in turn: avg(0, 255) = 128, then avg(0, 128) =
    // 64 and avg(255, 128) = 192. A single (3·255 + 0 + 2) >> 2 would give 191, so the order of
    // rounding matters.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 64, 192, 255}));
    // Rows 0, 255 / 0, 255 give 0, 64, 192, 255 in both output rows.
    uint8_t two[2][2] = {{0, 255}, {0, 255}};
    uint8_t rows[2][4] = {};
    moxResizeUp2U8C1Rows_NEON(two[1], rows[1], 2, 1, 2, 4);
    EXPECT_EQ(std::vector<uint8_t>(rows[0], rows[0] + 4), (std::vector<uint8_t>{0, 64, 192, 255}));
    EXPECT_EQ(std::vector<uint8_t>(rows[1], rows[1] + 4), (std::vector<uint8_t>{0, 64, 192, 255}));
    // One source row 10 20 with top and bottom: two rows 10 13 18 20.
    const uint8_t one[2] = {10, 20};
    uint8_t up[2][4] = {};
    // With both flags set there is no neighbour row to mix in, so both output rows are the
    // horizontal result. The inner values 12.5 and 17.5 round up to 13 and 18.
    moxResizeUp2Gray(up[0], one, 2, 1, 2, 4, true, true);
    for (int r = 0; r < 2; ++r) EXPECT_EQ(std::vector<uint8_t>(up[r], up[r] + 4), (std::vector<uint8_t>{10, 13, 18, 20}));
    // Exact weights with top clear: A = 0 0, B = 16 16.
    uint8_t ab[2][2] = {{0, 0}, {16, 16}};
    uint8_t pr[2][4] = {};
    // Inner columns mix the two rows 3:1, giving (3·0 + 16)/4 = 4 and (3·16 + 0)/4 = 12. The edge
    // columns copy the nearer row unmixed, hence 0 and 16.
    moxResizeUp2PlaneRows_C(pr[1], ab[1], 2, 2, 4, false, false);
    EXPECT_EQ(std::vector<uint8_t>(pr[0], pr[0] + 4), (std::vector<uint8_t>{0, 4, 4, 0}));
    EXPECT_EQ(std::vector<uint8_t>(pr[1], pr[1] + 4), (std::vector<uint8_t>{16, 12, 12, 16}));
    // 16-bit 2x with bottom: row 2k+1 is the horizontal 2x of row k alone.
    const uint16_t c16[2][2] = {{100, 200}, {0, 1000}};
    uint16_t o16[2][4];
    // Row 0 of the output is not checked here. With bottom set, row 1 depends on the samples 0 and
    // 1000 alone, whose 3:1 mixes are 250 and 750.
    moxResizeUp2U16C1Row_C(c16[1], o16[0], 2, 2, 4, false, true);
    EXPECT_EQ(std::vector<uint16_t>(o16[1], o16[1] + 4), (std::vector<uint16_t>{0, 250, 750, 1000}));
    // In the middle: the edge columns of row 2k+1 are those of source row k+1.
    const uint16_t m16[3][2] = {{0, 0}, {0, 0}, {800, 1600}};
    moxResizeUp2U16C1Row_NEON(m16[1], o16[0], 2, 2, 4, false, false);
    EXPECT_EQ(o16[1][0], 800);
    EXPECT_EQ(o16[1][3], 1600);
    // The 1000 is row k+1 after its own horizontal step: avg(800, avg(800, 1600)) = avg(800,
    // 1200).
    EXPECT_EQ(o16[1][1], 250);  // leans 3:1 towards row k: avg(0, avg(0, 1000))
    // U16C4 on a constant image returns the constant.
    std::vector<uint16_t> k4(3 * 8, 4321), ko(2 * 16, 0);
    // The offset of 8 samples is one row of two 4-channel pixels, so the kernel has a row above
    // and one below. Any set of weights that does not sum to one would shift the constant.
    moxResizeUp2U16C4Row_C(k4.data() + 8, ko.data(), 2, 8, 16, false, false);
    for (uint16_t v : ko) EXPECT_EQ(v, 4321);
    // 4x S16: the horizontal sums −4 and −5 (7·0 + X[0]) give 0 and −1; with P = C = N the
    // vertical pass returns the horizontal value.
    for (int first : {-4, -5}) {
        std::vector<int16_t> s(8, 0), so(4 * 32, 7);
        s[0] = (int16_t)first;
        // Column 5 has its centre at 5.5/4 − 0.5 = 0.875, hence weight 7 for X[1] and 1 for X[0].
        // Rounding is (sum + 4) >> 3, so −4 gives 0 and −5 gives −1. Halves go upwards here, not
        // away from zero as in the signed row blend.
        moxResizeUp4S16C1Row_C(s.data(), s.data(), s.data(), so.data(), 8, 32, true, true);
        EXPECT_EQ(so[5], first == -4 ? 0 : -1) << first;
        EXPECT_EQ(so[32 + 5], so[5]);
    }
    // 4x with W = 7 writes nothing.
    std::vector<uint16_t> w7(7, 9), wo(4 * 28, 3);
    moxResizeUp4U16C1Row_NEON(w7.data(), w7.data(), w7.data(), wo.data(), 7, 28, false, false);
    for (uint16_t v : wo) EXPECT_EQ(v, 3);
}

TEST(ResizeKernels, Up4VectorMatchesScalar) {
    for (int W : kWidths) {
        Plane<uint8_t> src(3, W, 2, 70 + W, 0, 255);
        Plane<uint8_t> c = outPlane<uint8_t>(10, 4 * W, 1), n = outPlane<uint8_t>(10, 4 * W, 1);
        moxResizeUp4U8C1RowPair_C(src.buf.data(), c.buf.data(), 1, W, src.stride, c.stride, 1);
        moxResizeUp4U8C1RowPair_NEON(src.buf.data(), n.buf.data(), 1, W, src.stride, n.stride, 1);
        // The comparison covers all ten rows of the planes, so it also catches a row that one
        // variant writes and the other leaves at its fill.
        ASSERT_EQ(c.buf, n.buf) << "U8 row pair W=" << W;

        for (int flags = 0; flags < 4; ++flags) {
            const bool top = flags & 1, bottom = flags & 2;
            Plane<uint16_t> s16(3, W, 1, 80 + W, 0, 65535);
            Plane<uint16_t> c16 = outPlane<uint16_t>(4, 4 * W, 2), n16 = outPlane<uint16_t>(4, 4 * W, 2);
            // The rows above, at and below the current one are separate pointers, which lets a
            // caller repeat a row at the image border. One source row yields four output rows.
            moxResizeUp4U16C1Row_C(s16.row(0), s16.row(1), s16.row(2), c16.buf.data(), W, c16.stride, top, bottom);
            moxResizeUp4U16C1Row_NEON(s16.row(0), s16.row(1), s16.row(2), n16.buf.data(), W, n16.stride, top, bottom);
            ASSERT_EQ(c16.buf, n16.buf) << "U16C1 W=" << W << " flags " << flags;

            // The full signed range checks that the intermediate sums hold at both ends, including
            // −32768.
            Plane<int16_t> ss(3, W, 1, 90 + W, -32768, 32767);
            Plane<int16_t> cs = outPlane<int16_t>(4, 4 * W, 2), ns = outPlane<int16_t>(4, 4 * W, 2);
            moxResizeUp4S16C1Row_C(ss.row(0), ss.row(1), ss.row(2), cs.buf.data(), W, cs.stride, top, bottom);
            moxResizeUp4S16C1Row_NEON(ss.row(0), ss.row(1), ss.row(2), ns.buf.data(), W, ns.stride, top, bottom);
            ASSERT_EQ(cs.buf, ns.buf) << "S16C1 W=" << W << " flags " << flags;
        }
    }
}

TEST(ResizeKernels, SplitMergeVectorMatchesScalar) {
    for (int n : kWidths) {
        const auto uv = randomVector<uint8_t>(2 * n, 100 + n, 0, 255);
        std::vector<uint8_t> uc(n), vc(n), un(n), vn(n), mc(2 * n), mn(2 * n);
        moxSplitUVRow_C(uv.data(), uc.data(), vc.data(), n);
        moxSplitUVRow_NEON(uv.data(), un.data(), vn.data(), n);
        ASSERT_EQ(uc, un);
        ASSERT_EQ(vc, vn);
        // Both merges start from the scalar split, already shown equal to the vector one. Getting
        // the interleaved input back proves that split and merge are inverses, which comparing the
        // two merges with each other would not.
        moxMergeUVRow_C(uc.data(), vc.data(), mc.data(), n);
        moxMergeUVRow_NEON(uc.data(), vc.data(), mn.data(), n);
        ASSERT_EQ(mc, uv);
        ASSERT_EQ(mn, uv);
    }
}

}  // namespace
