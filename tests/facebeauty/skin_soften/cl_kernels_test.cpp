// Every kernel of the soften program on the device against a host reference of its formula, on
// odd sizes with masks of other sizes read at the same normalised positions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cl_test_util.h"

namespace {

using sscltest::Device;
using sscltest::Img;
using sscltest::Kind;
using sscltest::maxFloatError;
using sscltest::maxLevelError;
using sscltest::pattern8;
using sscltest::patternF;

// Linear blend like OpenCL's mix: t = 0 gives a and t = 1 gives b. Argument order therefore
// decides whether a mask value of 1 protects a pixel or applies the effect.
float mixf(float a, float b, float t) { return a + (b - a) * t; }

// maxLevelError over the pixels not marked in skip.
float maskedLevelError(const Img& got, const Img& ref, const std::vector<bool>& skip) {
    // Measured in 8-bit levels. The reference is clamped to 0..1 first because an 8-bit image
    // saturates on write: a reference of 1.02 matches a stored 1.0. skip needs an entry for each
    // value, and the result is 0 when all are skipped.
    float worst = 0;
    for (size_t i = 0; i < got.v.size(); ++i)
        if (!skip[i]) worst = std::max(worst, std::fabs(got.v[i] - std::min(std::max(ref.v[i], 0.0f), 1.0f)) * 255);
    return worst;
}

TEST(SoftenKernels, PyramidDownIsTheLoweredBinomialMean) {
    REQUIRE_OPENCL();
    Device dev;
    // Odd, even and very small sizes. Halving rounds down, so 37 columns give 18; the last one, x
    // = 17, reads columns 33 to 35 and column 36 does not contribute.
    const int sizes[][2] = {{37, 23}, {64, 48}, {9, 5}};
    for (const auto& s : sizes) {
        const Img up = pattern8(s[0], s[1], 1, 3);
        const int wd = s[0] >> 1, hd = s[1] >> 1;
        Img ref(wd, hd, 1);
        for (int y = 0; y < hd; ++y)
            for (int x = 0; x < wd; ++x) {
                // One sum per row with weights 1 2 1; the rows are then weighted 1 2 1 as well, 16
                // in total. At x = 0 or y = 0 the reads at -1 rely on the clamped access.
                float r[3];
                for (int j = -1; j <= 1; ++j)
                    r[j + 1] = up.clamped(2 * x - 1, 2 * y + j) + 2 * up.clamped(2 * x, 2 * y + j) +
                               up.clamped(2 * x + 1, 2 * y + j);
                // The 8 levels taken off before the division lower the mean by half a level: a
                // flat area at 100 gives (1600 - 8) / 16 = 99.5.
                ref.at(x, y) = (r[0] + 2 * r[1] + r[2] - 8.0f / 255.0f) / 16.0f;
            }
        cl_mem a = dev.image(up, Kind::U8);
        cl_mem b = dev.image(Img(wd, hd, 1), Kind::U8);
        dev.run("pyramid_down_y", wd, hd, a, b);
        EXPECT_LE(maxLevelError(dev.read(b, wd, hd, 1, Kind::U8), ref), 1.0f) << s[0] << "x" << s[1];
    }
}

// Takes the magnitude of a residual. Below 4 levels the gain grows with the square, so 2 levels
// give 0.25; from there it decays, 20 levels giving exp(-1) = 0.37. At the knee it drops from
// nearly 1 to exp(-0.2) = 0.82.
float sharpenGain(float t) {
    const float knee = 4.0f / 255.0f;
    return t < knee ? t * t / (knee * knee) : std::exp(-12.75f * t);
}

TEST(SoftenKernels, PyramidSynthesisSharpensDampsAndFillsOddLevels) {
    REQUIRE_OPENCL();
    Device dev;
    // Covers the four combinations of even and odd width and height, with sharpening and damping
    // off, alone and together, plus a very small image.
    const struct {
        int w, h;
        float sharpen, bh;
    } cases[] = {{40, 30, 0.0f, 0.0f}, {41, 30, 0.8f, 0.0f}, {40, 31, 0.0f, 0.9f}, {41, 31, 1.5f, 0.5f}, {7, 5, 0.6f, 0.5f}};
    for (const auto& c : cases) {
        const int wd = c.w >> 1, hd = c.h >> 1;
        const Img up = pattern8(c.w, c.h, 1, 11);
        const Img down = pattern8(wd, hd, 1, 12);
        const Img downSyn = pattern8(wd, hd, 1, 13, 30, 220);
        // The masks deliberately have sizes unrelated to the image, so a kernel that read them by
        // pixel index instead of normalised position would miss the reference.
        const Img sharpenMask = pattern8(13, 9, 1, 14);
        const Img bhMask = pattern8(17, 11, 1, 15);
        // Bound as a kernel argument only; the reference formula has no term for it.
        const Img tab(256, 1, 1, 1.0f);
        // Reference and device output start from the same value, so a pixel that only one of them
        // writes stands out. One that neither writes would match here, which is why a second run
        // with another fill follows.
        const float sentinel = 77.0f / 255.0f;
        Img ref(c.w, c.h, 1, sentinel);
        // Residuals at the knee of the gain curve: its step makes rounding decide.
        std::vector<bool> skip(ref.v.size(), false);
        // One lower pixel serves a 2 x 2 block of the upper level. offU steps through the block in
        // upper pixels and offD makes the same steps in lower pixels, half as long. For x = 3,
        // upper pixel 6 reads at 3.5, the centre of lower pixel 3, and pixel 7 at 4.0, midway
        // between pixels 3 and 4.
        const float offU[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        const float offD[4][2] = {{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}};
        // The bounds are inclusive because an odd level has one more row or column than twice the
        // lower one: at width 41, wd is 20 and x = 20 fills column 40.
        for (int y = 0; y <= hd; ++y)
            for (int x = 0; x <= wd; ++x) {
                const float dx = x + 0.5f, dy = y + 0.5f;
                const float m0 = sharpenMask.nearestN(dx / wd, dy / hd);
                const float m1 = bhMask.nearestN(dx / wd, dy / hd);
                for (int i = 0; i < 4; ++i) {
                    const int ux = 2 * x + static_cast<int>(offU[i][0]), uy = 2 * y + static_cast<int>(offU[i][1]);
                    // Keeps the extra items of an even level out of the reference: at width 40, x
                    // = 20 would land on column 40.
                    if (ux >= c.w || uy >= c.h) continue;
                    // Only items inside imgDown, or the extra ones of an odd level, write.
                    const bool inside = x < wd && y < hd;
                    // In an extra row only the top two pixels of the block exist, in an extra
                    // column only the left two, and in the corner only the first.
                    const bool extraRow = y == hd && x < wd && c.h == 2 * hd + 1 && i < 2;
                    const bool extraCol = x == wd && y < hd && c.w == 2 * wd + 1 && (i == 0 || i == 2);
                    const bool corner = x == wd && y == hd && c.w == 2 * wd + 1 && c.h == 2 * hd + 1 && i == 0;
                    if (!inside && !extraRow && !extraCol && !corner) continue;
                    // The detail of this level: the upper pixel less the lower level interpolated
                    // at the same place. It is reshaped below and added to the synthesised lower
                    // level.
                    float v = up.clamped(ux, uy) - down.linear(dx + offD[i][0], dy + offD[i][1]);
                    // Only relevant with sharpening on, since the gain curve is not used
                    // otherwise.
                    if (c.sharpen > 0 && std::fabs(std::fabs(v) - 4.0f / 255.0f) < 1e-4f) skip[uy * c.w + ux] = true;
                    // A mask value of 1 keeps the detail as it is and 0 applies the full gain.
                    // With sharpen 0.8, a detail of 2 levels becomes (0.25 * 0.8 + 1) * 2 = 2.4.
                    if (c.sharpen > 0) v = mixf((sharpenGain(std::fabs(v)) * c.sharpen + 1) * v, v, m0);
                    // Only detail darker than its surroundings is damped. With bh 0.9 under a full
                    // mask, -10 levels shrink to -1. This comes after the sharpening, so the
                    // sharpened value is the one reduced.
                    if (c.bh > 0 && v < 0) v *= 1 - c.bh * m1;
                    ref.at(ux, uy) = v + downSyn.linear(dx + offD[i][0], dy + offD[i][1]);
                }
            }
        cl_mem iu = dev.image(up, Kind::U8);
        cl_mem ius = dev.image(Img(c.w, c.h, 1, sentinel), Kind::U8);
        cl_mem id = dev.image(down, Kind::U8);
        cl_mem ids = dev.image(downSyn, Kind::U8);
        cl_mem sm = dev.image(sharpenMask, Kind::U8);
        cl_mem st = dev.image(tab, Kind::F32, true);
        cl_mem bm = dev.image(bhMask, Kind::U8);
        dev.run("pyramid_syn_y", c.w, c.h, iu, ius, id, ids, c.sharpen, sm, st, c.bh, bm);
        const Img got = dev.read(ius, c.w, c.h, 1, Kind::U8);
        EXPECT_LE(maskedLevelError(got, ref, skip), 1.0f) << c.w << "x" << c.h;
        // Every pixel of the upper level is written, the odd last row and column included: an
        // output filled with another value comes back the same.
        cl_mem other = dev.image(Img(c.w, c.h, 1, 200 / 255.0f), Kind::U8);
        dev.run("pyramid_syn_y", c.w, c.h, iu, other, id, ids, c.sharpen, sm, st, c.bh, bm);
        EXPECT_EQ(dev.read(other, c.w, c.h, 1, Kind::U8).v, got.v) << c.w << "x" << c.h;
    }
}

TEST(SoftenKernels, TwoChannelScaleAndSynthesis) {
    REQUIRE_OPENCL();
    Device dev;
    // The fine size is not exactly twice the coarse one, so the last fine row and column lie
    // outside the doubled grid.
    const int W = 27, H = 19, w = 13, h = 9;
    const Img fine = pattern8(W, H, 2, 21);
    const Img coarse = pattern8(w, h, 2, 22);
    const Img coarseSyn = pattern8(w, h, 2, 23, 40, 200);
    // image_scale_f: fine -> coarse with scale 2.
    Img scaled(w, h, 2);
    // Pixel x = 3 samples at 7.0, the border between fine pixels 6 and 7, so the result is the
    // mean of a 2 x 2 block.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 2; ++c) scaled.at(x, y, c) = fine.linear((x + 0.5f) * 2, (y + 0.5f) * 2, c);
    cl_mem f = dev.image(fine, Kind::U8);
    cl_mem out = dev.image(Img(w, h, 2), Kind::U8);
    dev.run("image_scale_f", w, h, f, out, 2.0f);
    EXPECT_LE(maxLevelError(dev.read(out, w, h, 2, Kind::U8), scaled), 1.0f);

    // image_syn_f: dstSyn = dst - src(p) + srcSyn(p), p = (pos + 0.5) / 2.
    Img syn(W, H, 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 2; ++c) {
                // Fine pixel 5 reads at 2.75, a quarter of the way from the centre of coarse pixel
                // 2 to that of pixel 3, so they weigh 0.75 and 0.25.
                const float px = (x + 0.5f) * 0.5f, py = (y + 0.5f) * 0.5f;
                syn.at(x, y, c) = fine.at(x, y, c) - coarse.linear(px, py, c) + coarseSyn.linear(px, py, c);
            }
    cl_mem src = dev.image(coarse, Kind::U8);
    cl_mem srcSyn = dev.image(coarseSyn, Kind::U8);
    cl_mem dstSyn = dev.image(Img(W, H, 2), Kind::U8);
    // The factor maps destination to source positions: 0.5 here where the source is the coarse
    // image, 2 above where it was the fine one.
    dev.run("image_syn_f", W, H, src, srcSyn, f, dstSyn, 0.5f);
    EXPECT_LE(maxLevelError(dev.read(dstSyn, W, H, 2, Kind::U8), syn), 1.0f);
}

// Host reference of cf_gen_mask; near-threshold pixels are marked in skip.
Img cfGenMaskRef(const Img& src, const Img& inter, float dir, std::vector<bool>* skip) {
    Img out(src.w, src.h, 1);
    skip->assign(out.v.size(), false);
    // One source pixel in normalised units. Stepping this way lets the window read the source and
    // a mask of another size at the same places.
    const float ddx = 1.0f / src.w, ddy = 1.0f / src.h;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float nx = (x + 0.5f) * ddx, ny = (y + 0.5f) * ddy;
            const float m = inter.nearestN(nx, ny);
            // The output stays 0 where the mask is 0, which the test checks exactly.
            if (m <= 0) continue;
            const float s = src.at(x, y);
            float sum = 0, weight = 0;
            // A 19 x 19 window weighted by the mask, so neighbours outside the masked area do not
            // pull the mean.
            for (int j = -9; j <= 9; ++j)
                for (int i = -9; i <= 9; ++i) {
                    const float wgt = inter.linearN(nx + i * ddx, ny + j * ddy);
                    sum += src.nearestN(nx + i * ddx, ny + j * ddy) * wgt;
                    weight += wgt;
                }
            // Without any weight the mean falls back to the pixel itself, avoiding a division by
            // zero. A partial mask value moves e only part of the way to the mean.
            const float e = mixf(s, weight > 0 ? sum / weight : s, m);
            // dir chooses the side: +1 looks for pixels brighter than their surroundings, -1 for
            // darker ones. Half a level is taken off, so smaller differences leave no mark.
            const float diff = (s - e) * dir - 0.5f / 255.0f;
            // Around both limits rounding on the device may choose the other branch. At the upper
            // limit that matters most, as the mark falls from about 0.48 * m to 0.
            if (std::fabs(diff) < 1e-4f || std::fabs(diff - 10.0f / 255.0f) < 1e-4f) (*skip)[y * src.w + x] = true;
            // A pixel 5.5 levels above e with dir +1 has diff = 5 / 255, and the mark is 1 - (1 -
            // 0.0392)^8 = 0.27 times m.
            if (diff > 0 && diff < 10.0f / 255.0f) out.at(x, y) = (1 - std::pow(1 - 2 * diff, 8.0f)) * m;
        }
    return out;
}

// A coarse-feature mask: zero on the left third, ramps elsewhere.
Img interMask(int w, int h) {
    Img m = pattern8(w, h, 1, 31, 60, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 3; ++x) m.at(x, y) = 0;
    return m;
}

// Luma with small bumps (a few levels) over a ramp: the features the CF steps look for.
Img bumpyLuma(int w, int h, uint32_t seed) {
    Img img(w, h, 1);
    std::mt19937 rng(seed);
    // Bumps of up to 8 levels remain mostly under the 10-level limit of the mask step. The exact
    // sequence does not matter, because device and reference read the same image.
    std::uniform_int_distribution<int> bump(-8, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y) = std::min(255, std::max(0, 100 + x + y / 2 + bump(rng))) / 255.0f;
    return img;
}

TEST(SoftenKernels, CfGenMaskMarksSmallOneSidedDifferences) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 45, h = 33;
    const Img src = bumpyLuma(w, h, 41);
    const Img inter = interMask(29, 21);
    for (float dir : {1.0f, -1.0f}) {
        std::vector<bool> skip;
        const Img ref = cfGenMaskRef(src, inter, dir, &skip);
        cl_mem s = dev.image(src, Kind::U8);
        cl_mem m = dev.image(inter, Kind::U8);
        // Filled with 0.5 so that a pixel the kernel leaves unwritten shows, above all where it
        // has to write 0.
        cl_mem out = dev.image(Img(w, h, 1, 0.5f), Kind::U8);
        dev.run("cf_gen_mask", w, h, s, m, out, dir);
        const Img got = dev.read(out, w, h, 1, Kind::U8);
        EXPECT_LE(maskedLevelError(got, ref, skip), 1.0f) << dir;
        // Zero wherever the coarse-feature mask is zero, and some marks elsewhere.
        float marked = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (inter.nearestN((x + 0.5f) / w, (y + 0.5f) / h) == 0) {
                    EXPECT_EQ(got.at(x, y), 0.0f);
                }
                marked += got.at(x, y);
            }
        // Without this, a kernel and a reference that both marked nothing would pass.
        EXPECT_GT(marked, 0.0f) << dir;
    }
    // Differences of 10 levels or more are not marked: a flat field with one 40-level spot.
    Img flat(w, h, 1, 100 / 255.0f);
    // The spot lifts its own 361-sample mean by only 40 / 361 = 0.11 level, so diff is about 39.4
    // levels, well past the limit. The window around (30, 16) lies wholly inside the image.
    flat.at(30, 16) = 140 / 255.0f;
    cl_mem s = dev.image(flat, Kind::U8);
    cl_mem m = dev.image(Img(29, 21, 1, 1.0f), Kind::U8);
    cl_mem out = dev.image(Img(w, h, 1, 0.5f), Kind::U8);
    dev.run("cf_gen_mask", w, h, s, m, out, 1.0f);
    EXPECT_EQ(dev.read(out, w, h, 1, Kind::U8).at(30, 16), 0.0f);
}

Img cfProcessRef(const Img& src, const Img& dst, const Img& proc, const Img& cfMask, const Img& inter,
                 const Img& curve, const Img& skin, float level, float dir, std::vector<bool>* skip) {
    Img out(src.w, src.h, 1);
    skip->assign(out.v.size(), false);
    const float ddx = 1.0f / src.w, ddy = 1.0f / src.h;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const float nx = (x + 0.5f) * ddx, ny = (y + 0.5f) * ddy;
            float m = 0;
            // The 7 x 7 mean of proc decides whether a pixel is treated at all, and above 2 levels
            // it also serves as the strength. Values close to that limit are skipped, since
            // rounding there picks the branch.
            for (int j = -3; j <= 3; ++j)
                for (int i = -3; i <= 3; ++i) m += proc.clamped(x + i, y + j);
            m /= 49.0f;
            if (std::fabs(m - 2.0f / 255.0f) < 1e-5f) (*skip)[y * src.w + x] = true;
            float d = src.at(x, y);
            if (m > 2.0f / 255.0f) {
                const float s = d;
                float sum = 0, weight = 0;
                for (int j = -9; j <= 9; ++j)
                    for (int i = -9; i <= 9; ++i) {
                        const float v = src.nearestN(nx + i * ddx, ny + j * ddy);
                        // One-sided: with dir +1 only neighbours no brighter than s count, with
                        // dir -1 only those no darker. The mean can therefore only pull bright
                        // spots down, or dark ones up.
                        const float wgt = v * dir <= s * dir ? inter.nearestN(nx + i * ddx, ny + j * ddy) : 0.0f;
                        sum += v * wgt;
                        weight += wgt;
                    }
                d = mixf(s, weight > 0 ? sum / weight : s, m);
                // With no coarse-feature strength the smoothed value is dropped and the source
                // pixel returned. Otherwise the smoothed value is not output directly either; it
                // only helps to set alpha below.
                const float cf = cfMask.nearestN(nx, ny) * level;
                if (cf > 0) {
                    // Rounds to the nearest byte and clamps, so the index stays within the 256
                    // curve entries.
                    const int index = std::min(255, std::max(0, static_cast<int>(std::nearbyint(s * 255.0f))));
                    const float c = curve.at(index, 0);
                    float alpha = m * cf;
                    // How far the smoothing moved the pixel, relative to its distance from the
                    // curve, capped at 1. If c equals s the quotient is infinite or NaN, and fmin
                    // then returns 1 where std::min could pass the NaN on.
                    const float wgt = std::fmin(std::fabs((d - s) / (c - s)), 1.0f);
                    // The average may lower alpha but not raise it: 0.3 with wgt 0.1 becomes 0.2,
                    // while with wgt 0.5 the average of 0.4 is held at 0.3.
                    alpha = std::fmin((alpha + wgt) * 0.5f, alpha);
                    d = mixf(s, c, alpha);
                } else {
                    d = s;
                }
            }
            // Only the -1 direction blends with what dst already holds: skin 0 keeps the old value
            // and 1 takes the new one. With +1 dst is simply overwritten.
            if (dir < 0) d = mixf(dst.at(x, y), d, skin.nearestN(nx, ny));
            out.at(x, y) = d;
        }
    return out;
}

TEST(SoftenKernels, CfProcessSmoothsOneSidedAndPullsToTheCurve) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 41, h = 29;
    const Img src = bumpyLuma(w, h, 51);
    const Img dst = pattern8(w, h, 1, 52);
    const Img proc = pattern8(w, h, 1, 53, 0, 120);
    const Img cfMask = pattern8(23, 17, 1, 54);
    const Img inter = interMask(19, 15);
    Img curve(256, 1, 1);
    // Lifts a value by 12 levels, so 100 maps to 112, and saturates at 255.
    for (int i = 0; i < 256; ++i) curve.at(i, 0) = std::min(255, i + 12) / 255.0f;
    Img skin = pattern8(21, 13, 1, 55);
    for (int x = 0; x < 7; ++x)
        for (int y = 0; y < 13; ++y) skin.at(x, y) = 0;  // outside the skin on the left
    // Both directions run with and without strength; level 0 has a result known without the
    // reference and is checked again below.
    const struct {
        float level, dir;
    } cases[] = {{0.4f, 1.0f}, {0.4f, -1.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}};
    for (const auto& c : cases) {
        std::vector<bool> skip;
        const Img ref = cfProcessRef(src, dst, proc, cfMask, inter, curve, skin, c.level, c.dir, &skip);
        cl_mem s = dev.image(src, Kind::U8);
        // Made anew for each case, because the kernel both reads this image and writes its result
        // into it.
        cl_mem d = dev.image(dst, Kind::U8);
        cl_mem p = dev.image(proc, Kind::U8);
        cl_mem cm = dev.image(cfMask, Kind::U8);
        cl_mem in = dev.image(inter, Kind::U8);
        cl_mem ct = dev.image(curve, Kind::U8, true);
        cl_mem sk = dev.image(skin, Kind::U8);
        dev.run("cf_process", w, h, s, d, p, cm, in, ct, sk, c.level, c.dir);
        const Img got = dev.read(d, w, h, 1, Kind::U8);
        EXPECT_LE(maskedLevelError(got, ref, skip), 1.0f) << c.level << " " << c.dir;
        if (c.level == 0.0f) {
            // Level 0: the source (dir +1), the old destination outside the skin (dir -1).
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float sk = skin.nearestN((x + 0.5f) / w, (y + 0.5f) / h);
                    if (c.dir > 0) {
                        // The tolerance is far below one level (1 / 255 = 0.0039), so this asks
                        // for the same byte.
                        ASSERT_NEAR(got.at(x, y), src.at(x, y), 1e-6f);
                    }
                    if (c.dir < 0 && sk == 0) {
                        ASSERT_NEAR(got.at(x, y), dst.at(x, y), 1e-6f);
                    }
                }
        }
    }
}

Img guideInterRef(const Img& src, int w, int h, float eps) {
    Img out(w, h, 2);
    const float ddx = 1.0f / w, ddy = 1.0f / h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Positions and steps are in pixels of the small image: with 43 source columns and iw
            // = 10, the 3 x 3 samples lie 4.3 source pixels apart.
            const float nx = (x + 0.5f) * ddx, ny = (y + 0.5f) * ddy;
            float mu = 0, nu = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const float v = src.linearN(nx + i * ddx, ny + j * ddy);
                    mu += v;
                    nu += v * v;
                }
            mu /= 9;
            nu /= 9;
            // Mean of the squares less the square of the mean: the variance of the nine samples.
            const float cov = nu - mu * mu;
            // a nears 1 where the variance far exceeds eps, which keeps edges, and 0 in flat
            // areas, which leaves the mean. A variance equal to eps gives a = 0.5 and b = mu / 2.
            // A positive eps also prevents 0 / 0.
            const float a = cov / (cov + eps);
            out.at(x, y, 0) = a;
            out.at(x, y, 1) = mu * (1 - a);
        }
    return out;
}

TEST(SoftenKernels, GuidedFilterOnBothIntermediateKinds) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 43, h = 31;
    const Img src = pattern8(w, h, 1, 61);
    const Img skin = pattern8(17, 13, 1, 62);
    // Both coefficients lie within 0..1, so an 8-bit image can hold them too, but only to about
    // one level; hence the separate tolerances.
    for (Kind kind : {Kind::F32, Kind::U8}) {
        const int iw = 10, ih = 7;
        const float eps = 0.002f;
        const Img inter = guideInterRef(src, iw, ih, eps);
        cl_mem s = dev.image(src, Kind::U8);
        cl_mem in = dev.image(Img(iw, ih, 2), kind);
        dev.run("guide_gen_inter", iw, ih, s, in, eps);
        const Img gotInter = dev.read(in, iw, ih, 2, kind);
        if (kind == Kind::F32) {
            EXPECT_LE(maxFloatError(gotInter, inter), 1e-4f);
        } else {
            EXPECT_LE(maxLevelError(gotInter, inter), 1.0f);
        }
        // guide_process with the intermediate the device made.
        Img out(w, h, 1);
        // Built from the coefficients read back and not from the host's, so the rounding of the
        // first kernel is not counted against the second.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float nx = (x + 0.5f) / w, ny = (y + 0.5f) / h;
                const float a = gotInter.linearN(nx, ny, 0), b = gotInter.linearN(nx, ny, 1);
                const float v = src.at(x, y);
                out.at(x, y) = mixf(v, v * a + b, skin.nearestN(nx, ny));
            }
        cl_mem sk = dev.image(skin, Kind::U8);
        // Filters in place: s is both the source and the image read back, so it must not be reused
        // as the original afterwards.
        dev.run("guide_process", w, h, s, in, sk);
        EXPECT_LE(maxLevelError(dev.read(s, w, h, 1, Kind::U8), out), 1.0f);
    }
    // A flat region: a = 0, b = its value.
    const Img flat(w, h, 1, 90 / 255.0f);
    cl_mem s = dev.image(flat, Kind::U8);
    cl_mem in = dev.image(Img(11, 8, 2), Kind::F32);
    // With zero variance a is 0 / (0 + 0.001) = 0 and b the mean itself, so the filter would
    // return the flat value.
    dev.run("guide_gen_inter", 11, 8, s, in, 0.001f);
    const Img got = dev.read(in, 11, 8, 2, Kind::F32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 11; ++x) {
            EXPECT_NEAR(got.at(x, y, 0), 0.0f, 1e-4f);
            EXPECT_NEAR(got.at(x, y, 1), 90 / 255.0f, 1e-4f);
        }
}

// Values below 0, which out-of-gamut colours produce, take the linear branch; pow with a
// fractional exponent would give NaN. linearToSrgb is guarded in the same way.
float srgbToLinear(float t) { return t <= 0.04045f ? t / 12.92f : std::pow((t + 0.055f) / 1.055f, 2.4f); }
float linearToSrgb(float t) { return t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(t, 1 / 2.4f) - 0.055f; }
float labF(float t) { return t > 0.00885645f ? std::cbrt(t) : 7.787037f * t + 0.137931f; }
// Inverse of labF. The branches switch at matching points: 6 / 29 cubed is 0.008856, the limit
// used there.
float labFinv(float t) { return t > 6.0f / 29 ? t * t * t : (108.0f / 841) * (t - 4.0f / 29); }

TEST(SoftenKernels, YuvLabConversions) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 31, h = 17;
    Img y = pattern8(w, h, 1, 71);
    Img uv = pattern8(w, h, 2, 72, 90, 170);
    // Colours outside the gamut: lightness above 100 and below 0 before the clamp.
    y.at(2, 3) = 250 / 255.0f;
    uv.at(2, 3, 0) = 200 / 255.0f;
    uv.at(2, 3, 1) = 20 / 255.0f;
    y.at(5, 1) = 3 / 255.0f;
    uv.at(5, 1, 0) = 40 / 255.0f;
    uv.at(5, 1, 1) = 60 / 255.0f;
    Img L(w, h, 1), A(w, h, 1), B(w, h, 1);
    // Neutral chroma is byte 128, or 0.50196 after normalising. Using 0.5 would tint greys by half
    // a level.
    const float c = 128.0f / 255;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            // The first chroma channel is Cr and the second Cb, the interleaving of NV21.
            const float cr = uv.at(i, j, 0) - c, cb = uv.at(i, j, 1) - c, yy = y.at(i, j);
            const float r = srgbToLinear(yy + 1.402f * cr);
            const float g = srgbToLinear(yy - 0.34414f * cb - 0.71414f * cr);
            const float b = srgbToLinear(yy + 1.772f * cb);
            // The factors divide by the white point: for r = g = b = 1 the row sums to 0.9505,
            // times 100 / 95.05 gives 1. White so gets fx = fy = fz, and A and B of 0.
            const float fx = labF((0.4866f * r + 0.2657f * g + 0.1982f * b) * (100 / 95.05f));
            const float fy = labF(0.2290f * r + 0.6917f * g + 0.0793f * b);
            const float fz = labF((0.0451f * g + 1.0439f * b) * (100 / 108.9f));
            // Only lightness is clamped; A and B keep the values computed from the unclamped
            // terms.
            L.at(i, j) = std::min(100.0f, std::max(0.0f, 116 * fy - 16));
            A.at(i, j) = 500 * (fx - fy);
            B.at(i, j) = 200 * (fy - fz);
        }
    cl_mem iy = dev.image(y, Kind::U8);
    cl_mem iuv = dev.image(uv, Kind::U8);
    cl_mem il = dev.image(Img(w, h, 1), Kind::F32);
    cl_mem ia = dev.image(Img(w, h, 1), Kind::F32);
    cl_mem ib = dev.image(Img(w, h, 1), Kind::F32);
    dev.run("color_yuv2lab", w, h, iy, iuv, il, ia, ib);
    EXPECT_LE(maxFloatError(dev.read(il, w, h, 1, Kind::F32), L), 1e-4f);
    EXPECT_LE(maxFloatError(dev.read(ia, w, h, 1, Kind::F32), A), 1e-4f);
    EXPECT_LE(maxFloatError(dev.read(ib, w, h, 1, Kind::F32), B), 1e-4f);
    // Lab values no step moved: the bytes stay as they are, those outside the gamut too.
    dev.run("color_lab2yuv", w, h, iy, iuv, il, ia, ib);
    // Exactly 0 is required. The clamped lightness could not give the out-of-gamut bytes back by
    // conversion alone, so the kernel has to recognise pixels whose Lab values still belong to the
    // bytes in the images.
    EXPECT_EQ(maxLevelError(dev.read(iy, w, h, 1, Kind::U8), y), 0.0f);
    EXPECT_EQ(maxLevelError(dev.read(iuv, w, h, 2, Kind::U8), uv), 0.0f);

    // Back from Lab values of a skin-like range.
    const Img l2 = patternF(w, h, 1, 73, 20, 95), a2 = patternF(w, h, 1, 74, -10, 30), b2 = patternF(w, h, 1, 75, -5, 35);
    Img y2(w, h, 1), uv2(w, h, 2);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            // Undoes the forward steps: fy from the lightness first, then fx and fz from their
            // distances to it.
            const float fy = (l2.at(i, j) + 16) / 116, fx = a2.at(i, j) / 500 + fy, fz = fy - b2.at(i, j) / 200;
            const float X = labFinv(fx) * 0.9505f, Y = labFinv(fy), Z = labFinv(fz) * 1.089f;
            const float r = linearToSrgb(2.4935f * X - 0.9316f * Y - 0.4027f * Z);
            const float g = linearToSrgb(-0.8296f * X + 1.7629f * Y + 0.0236f * Z);
            const float b = linearToSrgb(0.0358f * X - 0.0762f * Y + 0.9569f * Z);
            y2.at(i, j) = 0.299f * r + 0.587f * g + 0.114f * b;
            uv2.at(i, j, 0) = 0.5f * r - 0.41869f * g - 0.08131f * b + c;
            uv2.at(i, j, 1) = -0.16874f * r - 0.33126f * g + 0.5f * b + c;
        }
    // Fresh images whose bytes do not belong to these Lab planes, so the kernel has to convert and
    // cannot just keep what is there.
    cl_mem oy = dev.image(Img(w, h, 1), Kind::U8);
    cl_mem ouv = dev.image(Img(w, h, 2), Kind::U8);
    cl_mem jl = dev.image(l2, Kind::F32), ja = dev.image(a2, Kind::F32), jb = dev.image(b2, Kind::F32);
    dev.run("color_lab2yuv", w, h, oy, ouv, jl, ja, jb);
    EXPECT_LE(maxLevelError(dev.read(oy, w, h, 1, Kind::U8), y2), 1.0f);
    EXPECT_LE(maxLevelError(dev.read(ouv, w, h, 2, Kind::U8), uv2), 1.0f);
}

TEST(SoftenKernels, DeblockGuidesRescaleMagnitudes) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 23, h = 15;
    Img ab = patternF(w, h, 1, 81, -40, 40);
    ab.at(3, 4) = 0.0f;  // a zero chroma value stays zero
    const Img guide = patternF(w, h, 1, 82, 0.0f, 0.4f);
    Img pre(w, h, 1), post = ab;
    for (size_t i = 0; i < ab.v.size(); ++i) {
        pre.v[i] = std::fabs(ab.v[i]) / 128;
        const float g0 = std::fabs(ab.v[i]) / 128;
        // Scales the value so that its magnitude becomes guide * 128 and its sign stays: -32 has
        // g0 = 0.25, and a guide of 0.125 turns it into -16. A zero is left out, as it would
        // divide by zero.
        if (g0 > 0) post.v[i] = ab.v[i] * guide.v[i] / g0;
    }
    cl_mem src = dev.image(ab, Kind::F32);
    cl_mem g = dev.image(Img(w, h, 1), Kind::F32);
    dev.run("deblock_ab_pre", w, h, src, g);
    EXPECT_LE(maxFloatError(dev.read(g, w, h, 1, Kind::F32), pre), 1e-4f);
    // A separate random guide, so the second kernel is tested on its own and not on the output of
    // the first.
    cl_mem g2 = dev.image(guide, Kind::F32);
    dev.run("deblock_ab_post", w, h, src, g2);
    const Img got = dev.read(src, w, h, 1, Kind::F32);
    EXPECT_LE(maxFloatError(got, post), 1e-4f);
    EXPECT_EQ(got.at(3, 4), 0.0f);

    const Img L = patternF(w, h, 1, 83, 0, 100), A = patternF(w, h, 1, 84, -30, 30), B = patternF(w, h, 1, 85, -30, 30);
    Img lpre(w, h, 1), lp = L, ap = A, bp = B;
    for (size_t i = 0; i < L.v.size(); ++i) {
        // Distance from white (L = 100, A = B = 0) with the squared lightness part counted half. L
        // = 60, A = B = 20 gives sqrt(400 + 400 + 800) / 160 = 0.25.
        const float g0 = std::sqrt(A.v[i] * A.v[i] + B.v[i] * B.v[i] + 0.5f * (100 - L.v[i]) * (100 - L.v[i])) / 160;
        lpre.v[i] = g0;
        if (g0 > 0) {
            // One ratio moves all three values along the line to white. With g0 = 0.25 and a guide
            // of 0.125, L = 60 goes to 80 and A = 20 to 10.
            const float q = guide.v[i] / g0;
            lp.v[i] = 100 + (L.v[i] - 100) * q;
            ap.v[i] = A.v[i] * q;
            bp.v[i] = B.v[i] * q;
        }
    }
    cl_mem il = dev.image(L, Kind::F32), ia = dev.image(A, Kind::F32), ib = dev.image(B, Kind::F32);
    cl_mem lg = dev.image(Img(w, h, 1), Kind::F32);
    dev.run("deblock_lab_pre", w, h, il, ia, ib, lg);
    EXPECT_LE(maxFloatError(dev.read(lg, w, h, 1, Kind::F32), lpre), 1e-4f);
    // Has to follow the pre step, since it overwrites the three planes that step reads.
    dev.run("deblock_lab_post", w, h, il, ia, ib, g2);
    EXPECT_LE(maxFloatError(dev.read(il, w, h, 1, Kind::F32), lp), 1e-4f);
    EXPECT_LE(maxFloatError(dev.read(ia, w, h, 1, Kind::F32), ap), 1e-4f);
    EXPECT_LE(maxFloatError(dev.read(ib, w, h, 1, Kind::F32), bp), 1e-4f);
}

TEST(SoftenKernels, FlareCorrectsEachChannelThroughItsTableRow) {
    REQUIRE_OPENCL();
    Device dev;
    const int w = 29, h = 21;
    const Img y = pattern8(w, h, 1, 91, 30, 230);
    const Img uv = pattern8(w, h, 2, 92, 100, 160);
    // Table rows: level l lifts values by 12 l, saturated at 255; neighbouring rows differ by far
    // more than the tolerance, so a row read between two rows shows.
    Img tab(256, 128, 1);
    // Row 6 maps 100 to 172. The entries are in levels of 0..255, not normalised, which is why the
    // reference below works in levels as well.
    for (int l = 0; l < 128; ++l)
        for (int v = 0; v < 256; ++v) tab.at(v, l) = std::min(255.0f, v + 12.0f * l);
    // Three different rows, with lifts of 72, 36 and 108 levels, so channels bound to the wrong
    // row would show.
    const float lr = 6, lg = 3, lb = 9;
    Img outY(w, h, 1), outUV(w, h, 2);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const float yy = 255 * y.at(i, j), cr = 255 * uv.at(i, j, 0) - 128, cb = 255 * uv.at(i, j, 1) - 128;
            // The 0.5 addresses texel centres: a whole level reads its own entry and a fraction
            // blends two neighbours. In the row coordinate it lands on one row, with no share of
            // the next.
            const float r = tab.linear(yy + 1.402f * cr + 0.5f, lr + 0.5f);
            const float g = tab.linear(yy - 0.34414f * cb - 0.71414f * cr + 0.5f, lg + 0.5f);
            const float b = tab.linear(yy + 1.772f * cb + 0.5f, lb + 0.5f);
            // Back to luma and chroma with the usual full-range weights; the chroma lines add the
            // offset of 128 again before normalising.
            outY.at(i, j) = (0.299f * r + 0.587f * g + 0.114f * b) / 255;
            outUV.at(i, j, 0) = (0.5f * r - 0.41869f * g - 0.08131f * b + 128) / 255;
            outUV.at(i, j, 1) = (-0.16874f * r - 0.33126f * g + 0.5f * b + 128) / 255;
        }
    cl_mem iy = dev.image(y, Kind::U8);
    cl_mem iuv = dev.image(uv, Kind::U8);
    cl_mem it = dev.image(tab, Kind::F32);
    // The same image in and out, as the pipeline binds it.
    dev.run("pro_flare", w, h, iy, iuv, iuv, lr, lg, lb, it);
    EXPECT_LE(maxLevelError(dev.read(iy, w, h, 1, Kind::U8), outY), 1.0f);
    EXPECT_LE(maxLevelError(dev.read(iuv, w, h, 2, Kind::U8), outUV), 1.0f);
}

}  // namespace
