// The mole blend mask: decoding of the mole detector's quantised outputs on four scales,
// greedy suppression, painting of the instance masks, expansion, blur and resize.
#include <algorithm>
#include <cmath>
#include <vector>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

using imgops::clearGray;
using imgops::row;
using imgops::TempImage;

namespace {

constexpr int kScales = 4;
// Buffers 0 to 3 hold the cell outputs of the four scales, 4 to 7 their mask coefficients, and 8
// the prototypes shared by every scale.
constexpr int kBuffers = 9;
constexpr int kCellChannels = 7;  // x, y, w, h, objectness, class-0 and class-1 scores

// One decoded candidate box in net-input pixels. coef points into a coefficient buffer and is not
// owned, so the buffers must outlive the list; level is that buffer's index, 4 to 7. A score set
// to zero marks the element as suppressed.
struct MoleElem {
    uint32_t level;
    const uint8_t* coef;
    float x1, y1, x2, y2;
    int32_t obj1000;
    float score;
    uint32_t cls;
};

// Sum over the channels of (coef - zc) * (proto - zp), as unsigned 32-bit arithmetic.
uint32_t coefDotC(const uint8_t* coef, const uint8_t* proto, int32_t n, int32_t zc, int32_t zp) {
    uint32_t s = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The differences are taken in 64 bits, so any int32 zero point works, and the sum wraps
        // modulo 2^32. coefDotNeon must give the same bits, because the caller picks either one.
        s += static_cast<uint32_t>((static_cast<int64_t>(coef[i]) - zc) * (static_cast<int64_t>(proto[i]) - zp));
    }
    return s;
}

// Handles 16 channels per step and leaves the rest to coefDotC: with n = 40, two steps cover 32
// channels and the scalar loop the last 8. Zero points must lie in 0 to 255, which the caller
// checks.
uint32_t coefDotNeon(const uint8_t* coef, const uint8_t* proto, int32_t n, int32_t zc, int32_t zp) {
    int32_t i = 0;
    uint32_t s = 0;
    if (n >= 16) {
        const int16x8_t vzc = vdupq_n_s16(static_cast<int16_t>(zc));
        const int16x8_t vzp = vdupq_n_s16(static_cast<int16_t>(zp));
        uint32x4_t acc = vdupq_n_u32(0);
        for (; i + 16 <= n; i += 16) {
            const uint8x16_t c = vld1q_u8(coef + i);
            const uint8x16_t p = vld1q_u8(proto + i);
            const int16x8_t c0 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(c))), vzc);
            const int16x8_t c1 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(c))), vzc);
            const int16x8_t p0 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(p))), vzp);
            const int16x8_t p1 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(p))), vzp);
            // With byte zero points each difference is at most 255 in magnitude, so a product is
            // at most 65025 and the four products added per lane reach 260100, far inside int32.
            // Only the accumulation over steps can wrap, and it does so unsigned.
            int32x4_t prod = vmull_s16(vget_low_s16(c0), vget_low_s16(p0));
            prod = vmlal_s16(prod, vget_high_s16(c0), vget_high_s16(p0));
            prod = vmlal_s16(prod, vget_low_s16(c1), vget_low_s16(p1));
            prod = vmlal_s16(prod, vget_high_s16(c1), vget_high_s16(p1));
            acc = vaddq_u32(acc, vreinterpretq_u32_s32(prod));
        }
        s = vgetq_lane_u32(acc, 0) + vgetq_lane_u32(acc, 1) + vgetq_lane_u32(acc, 2) + vgetq_lane_u32(acc, 3);
    }
    return s + coefDotC(coef + i, proto + i, n - i, zc, zp);
}

bool buffOk(const kel::ZDNNBuff& b) { return b.buff && b.h > 0 && b.w > 0 && b.c > 0; }

// Checks that the nine buffers and the data block fit the layout the decoder reads.
bool layoutOk(const std::vector<kel::ZDNNBuff>& buffs, size_t dataBytes) {
    if (buffs.size() < kBuffers) return false;
    for (int i = 0; i < kBuffers; ++i) {
        if (!buffOk(buffs[i])) return false;
    }
    const kel::ZDNNBuff& proto = buffs[8];
    size_t tables = 0;
    for (int l = 0; l < kScales; ++l) {
        const kel::ZDNNBuff& s = buffs[l];
        const kel::ZDNNBuff& c = buffs[l + 4];
        // Three anchors share a cell, each needing at least seven channels, so the smallest
        // accepted channel count is 21.
        if (s.c % 3 != 0 || s.c / 3 < kCellChannels) return false;
        // The coefficients per anchor must equal the prototype channels, since the dot product
        // walks both with one count. The grids must match because one cell index addresses both
        // buffers.
        if (c.h != s.h || c.w != s.w || c.c % 3 != 0 || c.c / 3 != proto.c) return false;
        // Six floats per cell are three anchors with an x and a y value. The data block holds two
        // such tables per scale, hence the factor 2 below.
        tables += static_cast<size_t>(s.h) * static_cast<size_t>(s.w) * 6;
    }
    return dataBytes / sizeof(float) >= 2 * tables;
}

// Boxes that merely touch count as overlapping. Suppression relies on this test before multiplying
// the intersection sides, as two negative sides would give a positive area.
bool overlaps(const MoleElem& a, const MoleElem& b) {
    return !(b.x1 > a.x2 || b.x2 < a.x1 || b.y1 > a.y2 || b.y2 < a.y1);
}

}  // namespace

// Returns 0 with a cleared mask when nothing is detected, 3 for unusable input, 5 when a temporary
// image cannot be created, and otherwise the status of the blur or the final resize.
int calcMoleBlendMask(FaceItem& face, const std::vector<kel::ZDNNBuff>& buffs, const void* data, size_t dataBytes,
                      const MoleMaskConfig* config, int32_t algoMode, int32_t smallFaceAreaThresh) {
    const VImage& out = face.moleBlendMask.img;
    const float scoreTh = face.moleFusionRatios[0], iouTh = face.moleFusionRatios[1];
    const float c0 = face.moleFusionRatios[2], c1 = face.moleFusionRatios[3];
    BLOGD("moleBlendMask %s", imageToString(out).c_str());
    BLOGV("scoreTh %-6.4f iouTh %-6.4f c0 %-6.4f c1 %-6.4f maxDet %d", scoreTh, iouTh, c0, c1, face.maxDet);
    BILTA_CHECK_RET(data && layoutOk(buffs, dataBytes), 3);
    BILTA_CHECK_RET(face.moleNetIn.img.width > 0 && face.moleNetIn.img.height > 0, 3);

    // Tables in the data block, located from the buffer sizes before the anchor reshaping.
    const float* tables[2 * kScales];
    const float* cursor = static_cast<const float*>(data);
    for (int t = 0; t < 2 * kScales; ++t) {
        tables[t] = cursor;
        // The tables come in two runs of four with the same sizes: 0 to 3 are the grid offsets
        // added to the centres, 4 to 7 the anchor sizes.
        const kel::ZDNNBuff& b = buffs[t % kScales];
        cursor += static_cast<size_t>(b.h) * static_cast<size_t>(b.w) * 6;
    }
    kel::ZDNNBuff r[8];
    // Turns the three anchors of a cell into three neighbouring columns: a buffer with w 80 and c
    // 21 is read as w 240 and c 7. Only the extents in the copies change, so buffs keeps the
    // original layout for the later steps.
    for (int i = 0; i < 8; ++i) {
        r[i] = buffs[i];
        r[i].w *= 3;
        r[i].c /= 3;
        BLOGV("rBuffs[%d] h %-3d w %-3d c %-3d", i, r[i].h, r[i].w, r[i].c);
    }

    std::vector<MoleElem> elems;
    for (int l = 0; l < kScales; ++l) {
        const kel::ZDNNBuff& b = r[l];
        const float s = b.scale;
        const int32_t z = b.zeroPoint;
        // Clamped before the conversion: a zero or tiny scale must not overflow the threshold.
        const double thD = std::min(std::max(static_cast<double>(scoreTh) / s + z, -1.0), 256.0);
        const int32_t th = static_cast<int32_t>(std::isnan(thD) ? 256.0 : thD);
        // Strides are 4, 8, 16 and 32 for the four scales.
        const float stride = static_cast<float>(1 << (l + 2));
        const float* a = tables[l];
        const float* anchor = tables[l + kScales];
        const uint8_t* base = static_cast<const uint8_t*>(b.buff);
        const uint8_t* coefBase = static_cast<const uint8_t*>(r[l + 4].buff);
        for (int32_t y = 0; y < b.h; ++y) {
            for (int32_t x = 0; x < b.w; ++x) {
                const size_t cell = static_cast<size_t>(y) * b.w + x;
                const uint8_t* q = base + cell * b.c;
                if (q[4] <= th) continue;
                auto d = [z](uint8_t v) { return static_cast<float>(static_cast<int64_t>(v) - z); };
                const float obj = s * d(q[4]);
                const float score0 = obj * s * d(q[5]);
                const float score1 = obj * s * d(q[6]);
                // Written as a negated test so that NaN scores are dropped too.
                if (!(score0 > scoreTh || score1 > scoreTh)) continue;
                MoleElem e;
                e.score = std::max(score0, score1);
                // On equal scores class 1 wins.
                e.cls = score0 > score1 ? 0 : 1;
                // Centre = (offset + 2 * value) * stride: offset 9.5, value 0.5 and stride 8 give
                // 84.
                const float cx = static_cast<float>(
                    static_cast<double>(a[2 * cell] + 2.0f * (s * d(q[0]))) * stride);
                const float cy = static_cast<float>(
                    static_cast<double>(a[2 * cell + 1] + 2.0f * (s * d(q[1]))) * stride);
                const float tw = 2.0f * (s * d(q[2]));
                const float thh = 2.0f * (s * d(q[3]));
                // Size = anchor * (2 * value)^2, then halved: a value of 0.5 keeps the anchor
                // size, so an anchor of 32 gives a half width of 16.
                const float hw = anchor[2 * cell] * (tw * tw) * 0.5f;
                const float hh = anchor[2 * cell + 1] * (thh * thh) * 0.5f;
                e.x1 = cx - hw;
                e.y1 = cy - hh;
                e.x2 = cx + hw;
                e.y2 = cy + hh;
                // Drops empty and NaN boxes, so the areas used during suppression belong to boxes
                // with positive sides.
                if (!(e.x1 < e.x2 && e.y1 < e.y2)) continue;
                e.level = static_cast<uint32_t>(l + 4);
                e.coef = coefBase + cell * r[l + 4].c;
                // Clamped before the conversion because a float outside int32 has no defined
                // result. An objectness of 0.8125 becomes 812.
                e.obj1000 = static_cast<int32_t>(std::floor(std::min(std::max(obj * 1000.0f, -2e9f), 2e9f)));
                elems.push_back(e);
            }
        }
    }
    if (elems.empty()) {
        BLOGI("elems.size %ld", static_cast<long>(elems.size()));
        clearGray(out);
        return 0;
    }

    size_t kept = 0;
    const size_t count = elems.size();
    // Elements before m are already kept, in falling score order. Each round picks the best live
    // element from m on, suppresses its rivals and swaps it into place m, until maxDet are kept or
    // none is left alive.
    for (size_t m = 0; m < count && static_cast<int64_t>(m) < face.maxDet; ++m) {
        size_t pick = count;
        for (size_t k = m; k < count; ++k) {
            if (elems[k].score > 0.0f && (pick == count || elems[k].score > elems[pick].score)) pick = k;
        }
        if (pick == count) break;
        const MoleElem& p = elems[pick];
        const float areaP = (p.x2 - p.x1) * (p.y2 - p.y1);
        for (size_t k = m; k < count; ++k) {
            MoleElem& e = elems[k];
            if (k == pick || e.cls != p.cls || !(e.score > 0.0f) || !overlaps(p, e)) continue;
            const float iw = std::min(p.x2, e.x2) - std::max(p.x1, e.x1);
            const float ih = std::min(p.y2, e.y2) - std::max(p.y1, e.y1);
            const float inter = iw * ih;
            const float areaK = (e.x2 - e.x1) * (e.y2 - e.y1);
            // Overlap ratio test without a division: two areas of 100 sharing 50 have a union of
            // 150, so a threshold of 0.3 compares 50 with 45 and suppresses the weaker box.
            if (inter >= iouTh * (areaP + areaK - inter)) e.score = 0.0f;
        }
        // The swap must follow the loop, because p refers to the slot at pick and would otherwise
        // name another element halfway through.
        std::swap(elems[m], elems[pick]);
        const MoleElem& q = elems[m];
        BLOGV("m %-6d: b_xywh %.6f %.6f %.6f %.6f %.6f %d oc %-3d", static_cast<int>(m), q.x1, q.y1, q.x2, q.y2,
              q.score, static_cast<int>(q.cls), q.obj1000);
        kept = m + 1;
    }
    BLOGV("l %d m %d", static_cast<int>(count), static_cast<int>(kept));

    const kel::ZDNNBuff& proto = buffs[8];
    const int32_t w8 = proto.w, h8 = proto.h, c8 = proto.c;
    const float wRatio = static_cast<float>(w8) / static_cast<float>(face.moleNetIn.img.width);
    const float hRatio = static_cast<float>(h8) / static_cast<float>(face.moleNetIn.img.height);
    BLOGV("cols %-3d rows %-3d wRatio %-9.6f hRatio %-9.6f", w8, h8, wRatio, hRatio);
    TempImage m(static_cast<uint32_t>(w8), static_cast<uint32_t>(h8), kVIFormatGray);
    TempImage t(static_cast<uint32_t>(w8), static_cast<uint32_t>(h8), kVIFormatGray);
    if (!m.ok() || !t.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(m.img);
    // The vector sum works in 16-bit differences: zero points of byte tensors only.
    auto byteZero = [](int32_t z) { return z >= 0 && z <= 255; };
    const bool neonCpu = moxTestCpuFlag(kMoxCpuHasNeon);
    const uint8_t* protoData = static_cast<const uint8_t*>(proto.buff);
    // Rounds an edge up and clamps it to the grid while still a float. Used for both ends it gives
    // a half-open range: 2.3 to 5.1 paints pixels 3, 4 and 5.
    auto pixelEdge = [](float v, int32_t limit) {
        const float c = std::ceil(v);
        return c <= 0.0f ? 0 : (c >= static_cast<float>(limit) ? limit : static_cast<int32_t>(c));
    };
    for (size_t k = 0; k < kept; ++k) {
        const MoleElem& e = elems[k];
        const int32_t col0 = pixelEdge(e.x1 * wRatio, w8), col1 = pixelEdge(e.x2 * wRatio, w8);
        const int32_t row0 = pixelEdge(e.y1 * hRatio, h8), row1 = pixelEdge(e.y2 * hRatio, h8);
        // The element's class selects the paint strength: a ratio of 0.5 gives 127.5, which is
        // floored to 127.
        const float strength = 255.0f * (e.cls == 0 ? c0 : c1);
        const uint8_t value = imgops::clampByte(static_cast<int64_t>(std::floor(std::min(std::max(strength, -1.0f), 256.0f))));
        const int32_t zc = buffs[e.level].zeroPoint;
        const uint32_t obj = static_cast<uint32_t>(e.obj1000);
        const bool neon = neonCpu && byteZero(zc) && byteZero(proto.zeroPoint);
        for (int32_t y = row0; y < row1; ++y) {
            uint8_t* o = row(m.img, static_cast<uint32_t>(y));
            for (int32_t x = col0; x < col1; ++x) {
                const uint8_t* p = protoData + (static_cast<size_t>(y) * w8 + x) * c8;
                const uint32_t dot = neon ? coefDotNeon(e.coef, p, c8, zc, proto.zeroPoint)
                                          : coefDotC(e.coef, p, c8, zc, proto.zeroPoint);
                // The product wraps modulo 2^32 and is then read as signed; only a positive result
                // paints the pixel.
                const int32_t sum = static_cast<int32_t>(dot * obj);
                // Zeros are stored as well, so inside its rectangle a later, lower-scored element
                // replaces what earlier ones painted.
                o[x] = sum >= 1 ? value : 0;
            }
        }
    }

    TempImage ex(static_cast<uint32_t>(w8), static_cast<uint32_t>(h8), kVIFormatGray);
    if (!ex.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    // Selects entry 1 or 0 of the radius pairs. Four modes go by the face type, the others by the
    // box area, computed in 64 bits so that the product cannot overflow.
    const bool big = (algoMode == 0 || algoMode == 1 || algoMode == 7 || algoMode == 8)
                         ? face.faceType != 0
                         : static_cast<int64_t>(boxWidth(face.faceBox)) * boxHeight(face.faceBox) > smallFaceAreaThresh;
    const MoleMaskConfig cfg = config ? *config : MoleMaskConfig{};
    if (cfg.expandUse) {
        const int32_t radius = cfg.expandRadius[big ? 1 : 0];
        BLOGD("MoleMask ExpandRadius %d", radius);
        // The sign of the radius chooses the operation: negative calls zamuImgExpandV2 with its
        // magnitude, zero copies, positive dilates. If either operation fails, the unexpanded mask
        // is used and processing goes on.
        if (radius < 0) {
            const int ret = zamuImgExpandV2(&m.img, &ex.img, -radius, 0, 255);
            if (ret != 0) {
                BLOGW("zamuImgExpandV2 failed! ret %d", ret);
                imgops::copyGray(ex.img, m.img);
            } else {
                for (uint32_t y = 0; y < ex.img.height; ++y) {
                    uint8_t* eo = row(ex.img, y);
                    const uint8_t* mo = row(m.img, y);
                    for (uint32_t x = 0; x < ex.img.width; ++x) {
                        // The expansion result serves only as a selector: where it is nonzero the
                        // painted strength is put back, elsewhere the zero stays.
                        if (eo[x] != 0) eo[x] = mo[x];
                    }
                }
            }
        } else if (radius == 0) {
            imgops::copyGray(ex.img, m.img);
        } else {
            const int ret = dilate(ex.img, m.img, radius, radius);
            if (ret != 0) {
                BLOGW("dilate failed! ret %d", ret);
                imgops::copyGray(ex.img, m.img);
            }
        }
    }
    const int32_t blur = cfg.blurUse ? cfg.blurRadius[big ? 1 : 0] : face.blurRadius;
    BLOGD("MoleMask BlurRadius %d", blur);
    // ex is filled only when expansion is on, so the blur must read m otherwise.
    int ret = zamuBoxBlurGrayV2(cfg.expandUse ? &ex.img : &m.img, &t.img, blur, 1);
    if (ret != 0) {
        BLOGE("zamuBoxBlurGrayV2 failed!");
        return ret;
    }
    BLOGD("blurMask %s", imageToString(t.img).c_str());
    BLOGD("tempMask %s", imageToString(m.img).c_str());
    BLOGD("mask     %s", imageToString(out).c_str());
    // out is const while the resizer takes a non-const pointer, so it gets a copy of the image
    // descriptor.
    VImage o = out;
    return zamuResizeBilinear(&t.img, &o, nullptr);
}
