// The exported Lab skin-colour engine: handle lifecycle, parameters, the skin segmentation mask, the
// analysis of a frame and its output; the outline rules and L-template warps the soften engine uses.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vskinsegment.h"
#include "facebeauty/vwarp.h"
#include "skin_color/mox_skincolor.h"
#include "skin_color_lab/skincolorlab.h"

namespace {

// Analyses the skin colour of a frame into one statistics record in the handle, and supplies the
// outline and template warps for applying it. A frame passes through a sampling mask, Y, U and V
// histograms, medians and percentiles, strength and target rules, and a final check before it is
// committed. Preview handles analyse only some frames, blend each result with the previous one and
// fade the effect by a ramp counter; capture handles store each result as it is. Parameters must
// be set before the first preview analysis, and the output read after it.
constexpr int32_t kSegSide = 320;
constexpr int32_t kRampFrames = 30;

using Clock = std::chrono::steady_clock;

inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

// Record used by capture handles, which own no parameters; analyse and TORVLAB_GetOutputParam both
// fall back to it, so they agree on the values.
void defaults(TORVLAB_Param* p) {
    p->i32Enable = 1;
    p->i32Mode = 1;
    p->f32HueTarget = 0.42f;
    p->f32ChromaTarget = 0.27f;
    p->f32LCeiling = 0.85f;
    p->i32ColorLevel = 100;
    p->i32ConsistLevel = 100;
    p->i32LightLevel = 100;
    p->i32SpareLevel0 = 100;
    p->i32SpareLevel1 = 50;
    p->i32ContrastLevel = 75;
    p->i32AreaWeight = 0;
}

// Frames analysed as they are; others are converted to NV21 first.
inline bool nativeFormat(const VImage* img) {
    return img->format == kVIFormatNV12 || img->format == kVIFormatNV21 || img->format == kVIFormatYV12;
}

// The targets and levels of a record inside the ranges of torvlab.h; the other fields take any value.
bool paramInRange(const TORVLAB_Param* p) {
    // The isfinite test keeps NaN and infinity out, which would otherwise persist in the blended
    // preview parameters.
    auto in = [](float v, float hi) { return std::isfinite(v) && v >= 0.0f && v <= hi; };
    auto percent = [](int32_t v) { return v >= 0 && v <= 100; };
    return in(p->f32HueTarget, 3.6f) && in(p->f32ChromaTarget, 1.0f) && in(p->f32LCeiling, 1.0f) &&
           percent(p->i32ColorLevel) && percent(p->i32ConsistLevel) && percent(p->i32LightLevel) &&
           percent(p->i32SpareLevel0) && percent(p->i32SpareLevel1) && percent(p->i32ContrastLevel);
}

// Record state after creation and after the reset of the first analysis.
void resetStat(TORVLAB_FaceStat* s) {
    // Target and median start equal, so the reported colour shift is (20 - 20) * 1 = 0 until an
    // analysis is committed. The histograms are left alone.
    s->f32StrengthLow = s->f32StrengthHigh = 0.0f;
    s->i64LLow01 = s->i64LLow5 = 0;
    s->i64LHigh5 = s->i64LHigh05 = 100;
    s->f32TargetA = s->f32TargetB = 20.0f;
    s->f32ColorStrength = 1.0f;
    s->f32MedianL = 0.0f;
    s->f32MedianA = s->f32TargetA;
    s->f32MedianB = s->f32TargetB;
    s->f32SpareLevel = 0.0f;
    s->i64SingleFace = 0;
}

// Stricter than the outlinesPresent test in analyse, which accepts a negative face count or no
// points per face. This one decides whether the preview ramp rises or falls.
inline bool hasFaces(const FaceOutlines* o) {
    return o != nullptr && o->points != nullptr && o->faceCount >= 1 && o->pointsPerFace >= 1;
}

// Writes row by row, so padding bytes between width and pitch are left untouched.
void fillMask(VMask* m, uint8_t v) {
    for (int32_t y = 0; y < m->height; ++y) memset(m->data + static_cast<int64_t>(y) * m->pitch, v, m->width);
}

// YV12 keeps two separate chroma planes, while NV12 and NV21 interleave both in plane 1.
bool chromaReady(const VImage* img) {
    if (img->format == kVIFormatYV12) return img->data[1] != nullptr && img->data[2] != nullptr;
    return img->data[1] != nullptr;
}

// Temporaries of one analysis, released on every path.
struct Work {
    // Stays zeroed when the input is already in a native format, since analyse then reads the
    // caller's image directly.
    VImage conv;
    VMask mask;
    // The outline path takes four blocks: clamped points, their values, and both again at mask
    // scale. block() does not check the bound, so raise the size before adding more than two
    // allocations.
    void* blocks[6];
    int32_t n = 0;
    Work() {
        memset(&conv, 0, sizeof(conv));
        memset(&mask, 0, sizeof(mask));
        memset(blocks, 0, sizeof(blocks));
    }
    ~Work() {
        VImgFree(nullptr, &conv);
        VMaskFree(nullptr, &mask);
        for (void* b : blocks) VMemFree(nullptr, b);
    }
    void* block(int64_t bytes) {
        void* p = VMemAlloc(nullptr, bytes);
        if (p != nullptr) blocks[n++] = p;
        return p;
    }
};

}  // namespace

void _LabYuv2Lab(float y, float u, float v, float* l, float* a, float* b) {
    float R, G, B, X, Y, Z;
    // VYuv2RgbPix delivers blue first while VRgb2XyzPix takes red first; swapping the order would
    // exchange red and blue in every statistic.
    VYuv2RgbPix(&B, &G, &R, y, u, v);
    VRgb2XyzPix(&X, &Y, &Z, R, G, B);
    VXyz2LabPix(l, a, b, X, Y, Z, kLabWhiteX, kLabWhiteY, kLabWhiteZ);
}

// ================================================================ lifecycle and parameters

int32_t TORVLAB_Create(TORVLAB_Handle** out, int32_t isPreview) {
    // Only the failure to allocate the handle itself sets the output to null. Later failures
    // return V_ERR_NOMEM with the partly built handle already handed out, so the caller still has
    // to pass it to TORVLAB_Release.
    if (out == nullptr) {
        VLOG_FAIL_NAME("TORVLAB_Create", V_ERR_NULL);
        return V_ERR_NULL;
    }
    TORVLAB_Handle* h = static_cast<TORVLAB_Handle*>(VMemAlloc(nullptr, sizeof(TORVLAB_Handle)));
    if (h == nullptr) {
        VLOG_ALLOC(1);
        *out = nullptr;
        return V_ERR_NOMEM;
    }
    // Zeroing makes every pointer null and every counter zero, which Release relies on for a
    // partly built handle and analyse for recognising the first frame.
    memset(h, 0, sizeof(*h));
    *out = h;
    h->i64IsPreview = isPreview;
    h->f32Ramp = 1.0f;
    h->f32AreaWeight = 1.0f;
    // Capture reserves eight records, but the analysis in this engine writes only the first.
    const int32_t records = isPreview != 0 ? 1 : 8;
    if (isPreview != 0) {
        // Only preview handles own parameters. A null pParam makes TORVLAB_SetPreviewParam refuse
        // a capture handle.
        h->pParam = static_cast<TORVLAB_Param*>(VMemAlloc(nullptr, sizeof(TORVLAB_Param)));
        if (h->pParam == nullptr) {
            VLOG_ALLOC(1);
            return V_ERR_NOMEM;
        }
        memset(h->pParam, 0, sizeof(TORVLAB_Param));
        h->i32ParamNum = 1;
    }
    h->pFaceStat = static_cast<TORVLAB_FaceStat*>(VMemAlloc(nullptr, records * sizeof(TORVLAB_FaceStat)));
    if (h->pFaceStat == nullptr) {
        VLOG_ALLOC(records);
        return V_ERR_NOMEM;
    }
    memset(h->pFaceStat, 0, records * sizeof(TORVLAB_FaceStat));
    // Set only once the records exist, so the count never promises more than was allocated.
    h->i32StatNum = records;
    h->pFaceWeights = static_cast<float*>(VMemAlloc(nullptr, 4 * sizeof(float)));
    if (h->pFaceWeights == nullptr) {
        VLOG_ALLOC(4);
        return V_ERR_NOMEM;
    }
    memset(h->pFaceWeights, 0, 4 * sizeof(float));
    TORVLAB_FaceStat* s = h->pFaceStat;
    // Neutral values for the first record, so reading the output before any analysis gives a zero
    // colour shift. Further records stay zero.
    s->f32ColorStrength = 1.0f;
    s->f32TargetA = s->f32TargetB = 20.0f;
    s->f32MedianA = s->f32MedianB = 20.0f;
    s->i64LHigh5 = s->i64LHigh05 = 100;
    return V_OK;
}

int32_t TORVLAB_Release(TORVLAB_Handle* h) {
    if (h == nullptr) return V_OK;
    // Frees what this engine allocated: the segmentation mask, weights, statistics and parameters.
    // The masks, templates and outlines that others hang on the handle are not released here.
    VMaskFree(nullptr, &h->mskSkinSeg);
    VMemFree(nullptr, h->pFaceWeights);
    VMemFree(nullptr, h->pFaceStat);
    VMemFree(nullptr, h->pParam);
    VMemFree(nullptr, h);
    return V_OK;
}

int32_t TORVLAB_GetDefaultParam(TORVLAB_Handle* /*handle*/, TORVLAB_Param* p) {
    if (p == nullptr) {
        VLOG_FAIL_NAME("TORVLAB_GetDefaultParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    defaults(p);
    return V_OK;
}

// Stores the first record whole and eases later ones in, so that a moved slider does not make the
// preview jump. Out-of-range input leaves the stored parameters unchanged.
int32_t TORVLAB_SetPreviewParam(TORVLAB_Handle* h, const TORVLAB_Param* p) {
    if (h == nullptr || p == nullptr || h->pParam == nullptr) {
        VLOG_FAIL_NAME("TORVLAB_SetPreviewParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    if (!paramInRange(p)) {
        VLOG_FAIL_NAME("TORVLAB_SetPreviewParam", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    TORVLAB_Param* c = h->pParam;
    // The count rises only after a committed or a skipped frame, so until then there is nothing on
    // screen to blend from and the record is copied as it is.
    if (h->i64FrameCount < 1) {
        if (c != p) *c = *p;
        return V_OK;
    }
    // Weights 80/256 old and 176/256 new: a target going from 0 to 1 reads 0.6875 after one call.
    auto f = [](float old, float now) { return (old * 80.0f + now * 176.0f) / 256.0f; };
    auto level = [](int32_t old, int32_t now) {
        // The cast drops the fraction, so a level going from 0 to 100 becomes 68 after the first
        // call and 90 after the second.
        return static_cast<int32_t>((static_cast<float>(now) * 176.0f + static_cast<float>(old) * 80.0f) / 256.0f);
    };
    c->i32Enable = p->i32Enable;
    c->f32HueTarget = f(c->f32HueTarget, p->f32HueTarget);
    c->f32ChromaTarget = f(c->f32ChromaTarget, p->f32ChromaTarget);
    c->f32LCeiling = f(c->f32LCeiling, p->f32LCeiling);
    c->i32ColorLevel = level(c->i32ColorLevel, p->i32ColorLevel);
    c->i32ConsistLevel = level(c->i32ConsistLevel, p->i32ConsistLevel);
    c->i32LightLevel = level(c->i32LightLevel, p->i32LightLevel);
    c->i32SpareLevel0 = level(c->i32SpareLevel0, p->i32SpareLevel0);
    c->i32SpareLevel1 = level(c->i32SpareLevel1, p->i32SpareLevel1);
    c->i32ContrastLevel = level(c->i32ContrastLevel, p->i32ContrastLevel);
    return V_OK;
}

// Returns a view, not a copy: out points into the handle's mask. It stays valid until the next
// call that passes the argument checks or until TORVLAB_Release, and the caller must not free it.
int32_t TORVLAB_GetSkinSegMask(TORVLAB_Handle* h, const VImage* img, const FaceOutlines* o, VImage* out) {
    int res = V_OK;
    if (h == nullptr || img == nullptr || o == nullptr || out == nullptr || img->data[0] == nullptr ||
        o->points == nullptr || o->perFace == nullptr) {
        res = V_ERR_NULL;
    } else if (W(img) < 1 || H(img) < 1 || o->pointsPerFace < 1 || o->faceCount < 1 ||
               !_OutlinesNearFrame(o, W(img), H(img))) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_GetSkinSegMask", res);
        return res;
    }
    // Frees the previous mask first, which ends the life of any view returned earlier. Rejected
    // arguments return before this point and keep the old mask.
    VMaskFree(nullptr, &h->mskSkinSeg);
    memset(out, 0, sizeof(*out));
    res = VMaskCreate(nullptr, &h->mskSkinSeg, kSegSide, kSegSide);
    if (res == V_OK) res = VSegRot_BasedOutlineAndAngle(nullptr, img, &h->mskSkinSeg, o, 0);
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_GetSkinSegMask", res);
        // out is already zeroed here, so no pointer to the freed mask gets out.
        VMaskFree(nullptr, &h->mskSkinSeg);
        return res;
    }
    out->format = kVIFormatGray;
    out->width = kSegSide;
    out->height = kSegSide;
    out->data[0] = h->mskSkinSeg.data;
    out->stride[0] = h->mskSkinSeg.pitch;
    return V_OK;
}

// Reports the first record only. In preview these are the blended values, which lag behind the
// latest frame.
int32_t TORVLAB_GetOutputParam(TORVLAB_Handle* h, TORVLAB_OutputParam* out) {
    if (h == nullptr || out == nullptr || h->pFaceStat == nullptr) {
        VLOG_FAIL_NAME("TORVLAB_GetOutputParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    const TORVLAB_FaceStat* s = h->pFaceStat;
    memset(out, 0, sizeof(*out));
    // Distance from the skin's median to the target, scaled by the colour strength: target 24,
    // median 20 and strength 0.5 give a shift of 2.
    out->f32ShiftA = (s->f32TargetA - s->f32MedianA) * s->f32ColorStrength;
    out->f32ShiftB = (s->f32TargetB - s->f32MedianB) * s->f32ColorStrength;
    out->f32StrengthLow = s->f32StrengthLow;
    out->f32StrengthHigh = s->f32StrengthHigh;
    out->i32LLow01 = static_cast<int32_t>(s->i64LLow01);
    out->i32LHigh05 = static_cast<int32_t>(s->i64LHigh05);
    out->i32FullToneLevel = static_cast<int32_t>(h->i64FullToneLevel[0]);
    out->f32Ramp = h->f32Ramp;
    out->f32TargetA = s->f32TargetA;
    out->f32TargetB = s->f32TargetB;
    out->f32TargetL = s->f32TargetL;
    for (int32_t i = 0; i < 101; ++i) {
        out->u32HistL[i] = static_cast<uint32_t>(s->i64HistL[i]);
        out->u32HistChroma[i] = static_cast<uint32_t>(s->i64HistChroma[i]);
    }
    out->i64SingleFace = s->i64SingleFace;
    if (h->pParam != nullptr) {
        // The unscaled record, with targets such as 0.42 rather than the 42 that analyse works
        // with.
        out->param = *h->pParam;
    } else {
        defaults(&out->param);
    }
    return V_OK;
}

// ================================================================ analysis

int32_t _LabSampleStep(int32_t side) { return side >= 300 ? side / 150 / 2 * 2 : 1; }

namespace {

// The sampling grid of the analysis: calls fn(x, y, Y, U, V) for every position whose mask value
// is at least threshold.
template <typename Fn>
int sampleSkin(const VImage* img, const VMask* mask, int32_t xstep, int32_t ystep, uint8_t threshold, bool chroma,
               Fn fn) {
    // Chroma planes are demanded only when the callback uses them, so a luma histogram works on an
    // image without any.
    if (img == nullptr || mask == nullptr || img->data[0] == nullptr || mask->data == nullptr ||
        (chroma && !chromaReady(img))) {
        return V_ERR_NULL;
    }
    if (W(img) < 1 || H(img) < 1 || mask->width < 1 || mask->height < 1 || xstep < 1 || ystep < 1) {
        return V_ERR_PARAM;
    }
    if (img->format != kVIFormatNV12 && img->format != kVIFormatNV21 && img->format != kVIFormatYV12) {
        return V_ERR_FORMAT;
    }
    const int32_t w = W(img), h = H(img);
    // Frame-to-mask ratio with 15 fraction bits, rounded down. A mask 100 wide over 1920 pixels
    // gives 1706, and x = 960 then reads mask column 49.
    const int32_t rx = static_cast<int32_t>((mask->width << 15) / w);
    const int32_t ry = static_cast<int32_t>((mask->height << 15) / h);
    const bool nv12 = img->format == kVIFormatNV12;
    // The last position is side - step, so a leftover strip narrower than one step is not sampled.
    for (int32_t y = 0; y <= h - ystep; y += ystep) {
        const int64_t my = std::min<int64_t>((int64_t{y} * ry) >> 15, mask->height - 1);
        const uint8_t* mrow = mask->data + my * mask->pitch;
        const uint8_t* yrow = img->data[0] + static_cast<int64_t>(y) * img->stride[0];
        for (int32_t x = 0; x <= w - xstep; x += xstep) {
            const int64_t mx = std::min<int64_t>((int64_t{x} * rx) >> 15, mask->width - 1);
            if (mrow[mx] < threshold) continue;
            // Neutral chroma, passed on when the caller asked for luma only.
            uint8_t U = 128, V = 128;
            if (chroma) {
                if (img->format == kVIFormatYV12) {
                    // In YV12 plane 1 holds V and plane 2 holds U, so the plane numbers look
                    // reversed here.
                    U = img->data[2][static_cast<int64_t>(y / 2) * img->stride[2] + x / 2];
                    V = img->data[1][static_cast<int64_t>(y / 2) * img->stride[1] + x / 2];
                } else {
                    // 2 * (x / 2) finds the start of the byte pair shared by two pixels: x = 7
                    // reads bytes 6 and 7.
                    const uint8_t* c = img->data[1] + static_cast<int64_t>(y / 2) * img->stride[1] + 2 * (x / 2);
                    U = nv12 ? c[0] : c[1];
                    V = nv12 ? c[1] : c[0];
                }
            }
            fn(yrow[x], U, V);
        }
    }
    return V_OK;
}

}  // namespace

int _GetHistY(const VImage* image, const VMask* mask, int32_t xstep, int32_t ystep, uint32_t hist[256],
              uint64_t* count) {
    // Adds to hist and count without clearing them, so the caller must zero both. Mask values from
    // 129 on count here, against 201 in the colour analysis.
    if (hist == nullptr || count == nullptr) return V_ERR_NULL;
    return sampleSkin(image, mask, xstep, ystep, 129, false, [&](uint8_t Y, uint8_t, uint8_t) {
        ++*count;
        ++hist[Y];
    });
}

// Fills the three channel histograms in one pass, and the L* and chroma histograms as well for a
// single face. Everything is added to what is already there, so the buffers must start at zero.
int _GetHistLab_YUV(const VImage* image, const VMask* mask, int32_t xstep, int32_t ystep, uint32_t histY[256],
                    uint32_t histU[256], uint32_t histV[256], uint64_t* count, TORVLAB_FaceStat* stat) {
    if (histY == nullptr || histU == nullptr || histV == nullptr || count == nullptr || stat == nullptr) {
        return V_ERR_NULL;
    }
    // The flag has to be set in stat before the call. With several faces, the Lab conversion of
    // each sample is skipped and both histograms stay as they were.
    const bool lab = stat->i64SingleFace == 1;
    return sampleSkin(image, mask, xstep, ystep, 201, true, [&](uint8_t Y, uint8_t U, uint8_t V) {
        ++*count;
        ++histY[Y];
        ++histU[U];
        ++histV[V];
        if (!lab) return;
        float l, a, b;
        _LabYuv2Lab(Y, U, V, &l, &a, &b);
        // Rounded to the nearest bin, so 49.6 lands in bin 50. The clamp keeps the index inside
        // the 101 entries.
        const int64_t li = std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(l + 0.5f), 0), 100);
        // Chroma is the length of (a, b), truncated rather than rounded: a = 10 and b = 10 give
        // 14.14 and bin 14. Anything above 100 shares the last bin.
        const int64_t ci =
            std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(std::fabs(sqrtf(a * a + b * b))), 0), 100);
        ++stat->i64HistL[li];
        ++stat->i64HistChroma[ci];
    });
}

// ratio says how full the sampling grid was. With few skin samples the percentiles mean little, so
// the full range 0 to 100 is used instead, while the medians are still taken.
int _GetMedianLab(const uint32_t histY[256], const uint32_t histU[256], const uint32_t histV[256], uint64_t count,
                  float ratio, TORVLAB_FaceStat* s) {
    if (histY == nullptr || histU == nullptr || histV == nullptr || s == nullptr) return V_ERR_NULL;
    // Percent of full-scale Y, not L*: bin 128 gives 50.
    auto pct = [](int32_t bin) { return static_cast<int64_t>(static_cast<float>(bin) / 255.0f * 100.0f); };
    const float n = static_cast<float>(count);
    if (ratio > 0.006f) {
        // Sample counts at which the walk stops, from the dark end or, with true, from the bright
        // end. For 5000 samples they are 5, 250, 250 and 25.
        const int32_t b0 = VHistWalk(histY, static_cast<int64_t>(n * 0.001f), false);
        const int32_t b1 = VHistWalk(histY, static_cast<int64_t>(n * 0.05f), false);
        const int32_t b2 = VHistWalk(histY, static_cast<int64_t>(n * 0.05f), true);
        const int32_t b3 = VHistWalk(histY, static_cast<int64_t>(n * 0.005f), true);
        // A negative walk result means no bin was found, and the field then keeps its earlier
        // value.
        if (b0 >= 0) s->i64LLow01 = pct(b0);
        if (b1 >= 0) s->i64LLow5 = pct(b1);
        if (b2 >= 0) s->i64LHigh5 = pct(b2);
        if (b3 >= 0) s->i64LHigh05 = pct(b3);
    } else {
        s->i64LLow01 = s->i64LLow5 = 0;
        s->i64LHigh5 = s->i64LHigh05 = 100;
    }
    const int64_t half = static_cast<int64_t>(n * 0.5f);
    // Each channel has its own median, so the resulting colour need not occur in the frame. A walk
    // that finds nothing counts as bin 0, which keeps the conversion input in range.
    const int32_t mY = std::max(VHistWalk(histY, half, false), 0);
    const int32_t mU = std::max(VHistWalk(histU, half, false), 0);
    const int32_t mV = std::max(VHistWalk(histV, half, false), 0);
    _LabYuv2Lab(mY, mU, mV, &s->f32MedianL, &s->f32MedianA, &s->f32MedianB);
    return V_OK;
}

// Derives both strengths from the spread of the dark and bright percentiles. Needs the four
// percentile fields filled by _GetMedianLab first.
int _GetLStrength(TORVLAB_FaceStat* s) {
    if (s == nullptr) return V_ERR_NULL;
    s->f32StrengthLow = 3.5f;
    const float lo01 = static_cast<float>(s->i64LLow01), lo5 = static_cast<float>(s->i64LLow5);
    const float hi5 = static_cast<float>(s->i64LHigh5), hi05 = static_cast<float>(s->i64LHigh05);
    const float d = lo5 - lo01;
    if (d >= 0.0f) {
        // Quarter of an ellipse with half-axes 41 for lo01 above 4 and 50 for the spread above 10,
        // giving 3.5 to 7. With lo01 = 4 and lo5 = 14, q is 0 and the strength 7; with 29 and 39,
        // q is about 0.372 and the strength about 6.27. Outside the ellipse the 3.5 set above
        // remains.
        const float A = std::max(d - 10.0f, 0.0f), B = std::max(lo01 - 4.0f, 0.0f);
        const float q = B * B * 0.000594884f + A * A * 0.0004f;
        if (q <= 1.0f) s->f32StrengthLow = 3.5f + sqrtf((1.0f - q) / 0.08163265f);
    }
    const float e = hi05 - hi5;
    if (e >= 0.0f) {
        const float F = 100.0f - hi05;
        // Ellipse with half-axes 36 for the distance of hi05 from 100 and 14 for the bright
        // spread. Inside it r reaches at most 0.7, at the centre.
        const float q2 = F * F * 0.00077160494f + e * e * 0.0051020407f;
        float r = q2 <= 1.0f ? sqrtf((1.0f - q2) / 2.0408163f) : 0.0f;
        r = std::min(r, 1.0f);
        // Runs from 7.65 at r = 0.7 to 15 at r = 0, but stays at least 1 above the low strength:
        // with r = 0.7 and a low strength of 7 the result is 8.
        s->f32StrengthHigh = std::max(15.0f * (1.0f - r * r), s->f32StrengthLow + 1.0f);
    }
    return V_OK;
}

// Runs histograms, medians and strengths in that order, since each step reads what the one before
// wrote. histY and count go back to the caller, who must pass them in zeroed; mem serves only the
// U and V histograms.
int GetParamLAB_YUV(void* mem, const VImage* img, const VMask* mask, uint32_t histY[256], uint64_t* count,
                    TORVLAB_FaceStat* stat) {
    int res = V_OK;
    if (img == nullptr || mask == nullptr || histY == nullptr || count == nullptr || stat == nullptr ||
        img->data[0] == nullptr || mask->data == nullptr) {
        res = V_ERR_NULL;
    } else if (W(img) < 1 || H(img) < 1 || mask->width < 1 || mask->height < 1) {
        res = V_ERR_PARAM;
    } else if (img->format != kVIFormatNV12 && img->format != kVIFormatNV21 && img->format != kVIFormatYV12) {
        res = V_ERR_FORMAT;
    }
    if (res != V_OK) {
        VLOG_FAIL(res);
        return res;
    }
    uint32_t* histU = static_cast<uint32_t*>(VMemAlloc(mem, 256 * sizeof(uint32_t)));
    uint32_t* histV = static_cast<uint32_t*>(VMemAlloc(mem, 256 * sizeof(uint32_t)));
    if (histU == nullptr || histV == nullptr) {
        VLOG_ALLOC(256);
        VMemFree(mem, histU);
        VMemFree(mem, histV);
        return V_ERR_NOMEM;
    }
    memset(histU, 0, 256 * sizeof(uint32_t));
    memset(histV, 0, 256 * sizeof(uint32_t));
    res = _GetHistLab_YUV(img, mask, _LabSampleStep(W(img)), _LabSampleStep(H(img)), histY, histU, histV, count, stat);
    if (res == V_OK) {
        // Share of the grid that was skin, measured against at most 150 x 150 positions. For a
        // frame with both sides of 150 or more, the 0.006 limit in _GetMedianLab means more than
        // 135 samples.
        const float ratio = static_cast<float>(*count) /
                            static_cast<float>(std::min(W(img), 150) * std::min(H(img), 150));
        res = _GetMedianLab(histY, histU, histV, *count, ratio, stat);
    }
    if (res == V_OK && _GetLStrength(stat) != V_OK) res = V_ERR_NULL;
    if (res != V_OK) VLOG_FAIL(res);
    VMemFree(mem, histU);
    VMemFree(mem, histV);
    return res;
}

// Sole step of the analysis that writes the statistics, levels and weights into the handle;
// analyse calls it after the record has passed its check, so a rejected frame leaves the previous
// result in force.
int _CommitFaceStat(TORVLAB_Handle* h, const TORVLAB_FaceStat* n, const int64_t light[4], int64_t tone,
                    const float fw[3], float w) {
    if (h == nullptr || n == nullptr || light == nullptr || fw == nullptr || h->pFaceStat == nullptr ||
        h->pFaceWeights == nullptr) {
        return V_ERR_NULL;
    }
    TORVLAB_FaceStat* o = h->pFaceStat;
    if (h->i64IsPreview == 1 && h->i64FrameCount >= 1) {
        // Weights 206/256 old and 50/256 new, so a new value enters by about a fifth: a target
        // going from 20 to 30 reads about 21.95 after one analysed frame.
        auto f = [](float old, float now) { return (old * 206.0f + now * 50.0f) / 256.0f; };
        auto i = [](int64_t old, int64_t now) {
            // Same weights with the fraction dropped: a level going from 100 to 0 becomes 80.
            return static_cast<int64_t>((static_cast<float>(now) * 50.0f + static_cast<float>(old) * 206.0f) / 256.0f);
        };
        // Taken over unblended, unlike the other medians.
        o->f32MedianL = n->f32MedianL;
        o->f32TargetL = f(o->f32TargetL, n->f32TargetL);
        o->f32TargetA = f(o->f32TargetA, n->f32TargetA);
        o->f32TargetB = f(o->f32TargetB, n->f32TargetB);
        o->f32ColorStrength = f(o->f32ColorStrength, n->f32ColorStrength);
        o->f32StrengthLow = f(o->f32StrengthLow, n->f32StrengthLow);
        o->f32StrengthHigh = f(o->f32StrengthHigh, n->f32StrengthHigh);
        o->f32SpareLevel = f(o->f32SpareLevel, n->f32SpareLevel);
        o->f32MedianA = f(o->f32MedianA, n->f32MedianA);
        o->f32MedianB = f(o->f32MedianB, n->f32MedianB);
        o->i64LLow01 = i(o->i64LLow01, n->i64LLow01);
        o->i64LLow5 = i(o->i64LLow5, n->i64LLow5);
        o->i64LHigh5 = i(o->i64LHigh5, n->i64LHigh5);
        o->i64LHigh05 = i(o->i64LHigh05, n->i64LHigh05);
        for (int32_t k = 0; k < 101; ++k) {
            o->i64HistL[k] = i(o->i64HistL[k], n->i64HistL[k]);
            o->i64HistChroma[k] = i(o->i64HistChroma[k], n->i64HistChroma[k]);
        }
        for (int32_t k = 0; k < 4; ++k) h->i64LightLevel[k] = i(h->i64LightLevel[k], light[k]);
        h->i64ToneLevel = i(h->i64ToneLevel, tone);
        for (int32_t k = 0; k < 3; ++k) h->pFaceWeights[k] = f(h->pFaceWeights[k], fw[k]);
    } else {
        *o = *n;
        // First preview result, or any capture result: nothing to blend with, so every value is
        // taken over directly. The handle has four weights, of which three are written.
        for (int32_t k = 0; k < 3; ++k) h->pFaceWeights[k] = fw[k];
        for (int32_t k = 0; k < 4; ++k) h->i64LightLevel[k] = light[k];
        h->i64ToneLevel = tone;
        h->i64FullToneLevel[0] = tone;
    }
    // Stored without blending on both paths.
    h->f32AreaWeight = w;
    return V_OK;
}

namespace {

// Ramp counter step of a skipped or faceless preview frame, clamped to 0..30.
void stepRamp(TORVLAB_Handle* h, bool faces) {
    // Moves the counter only. f32Ramp keeps its value until the next frame that is not skipped.
    h->i64RampCount = std::min<int64_t>(std::max<int64_t>(h->i64RampCount + (faces ? 1 : -1), 0), kRampFrames);
}

// Order matters: the enable test comes before any state change, the skip rule before the ramp, and
// the commit last. A failure after the ramp step leaves the ramp moved but the statistics
// untouched.
int analyse(TORVLAB_Handle* h, const VImage* image, const FaceOutlines* outlines, const VImage* pmskFace,
            const TORVLAB_InsSegBoxes* boxes, bool* logEnd) {
    const bool outlinesPresent = outlines != nullptr && outlines->points != nullptr && outlines->faceCount != 0;
    const bool boxesPresent = boxes != nullptr && boxes->boxes != nullptr;
    const bool facesPresent = hasFaces(outlines);
    if (outlines != nullptr) {
        BLOGI("\t%s Start! with W=%d, H=%d, fmt=X%0x, face num=%d, outline Pts=%d ", "TORVLAB_Preprocess", W(image),
              H(image), image->format, outlines->faceCount, outlines->pointsPerFace);
    }
    const bool maskValid = pmskFace != nullptr && pmskFace->data[0] != nullptr;
    if (maskValid) {
        BLOGI("\tpmskFace w=%d, h=%d\n", W(pmskFace), H(pmskFace));
    } else {
        BLOGI("\tpmskFace inValid\n");
    }
    TORVLAB_Param prm;
    if (h->pParam != nullptr) {
        prm = *h->pParam;
    } else {
        defaults(&prm);
    }
    // Scales a local copy to percent, 0.42 to 42, leaving the handle's parameters in their public
    // range.
    prm.f32HueTarget *= 100.0f;
    prm.f32ChromaTarget *= 100.0f;
    prm.f32LCeiling *= 100.0f;
    // A disabled engine reports success and touches neither the frame count nor the ramp.
    if (prm.i32Enable == 0) return V_OK;
    const bool preview = h->i64IsPreview == 1;
    if (h->i64FrameCount != 0) {
        // Counts 0, 1 and 2 are analysed, then only multiples of 4: 3 is skipped, 4 analysed, 5 to
        // 7 skipped, 8 analysed. Skipped frames still advance the count, or the next multiple
        // would never be reached.
        if (preview && h->i64FrameCount >= 3 && h->i64FrameCount % 4 != 0) {
            ++h->i64FrameCount;
            stepRamp(h, facesPresent);
            return V_OK;
        }
    } else {
        // No frame has been committed or skipped yet, so leftovers of an earlier failed attempt
        // are cleared.
        resetStat(h->pFaceStat);
        memset(h->i64LightLevel, 0, sizeof(h->i64LightLevel));
        h->i64ToneLevel = 0;
    }
    *logEnd = !preview;
    float ramp = 1.0f;
    if (preview) {
        // The steps below may leave the counter at -1 or 31, so it is clamped before use. Count 0
        // gives ramp 0, 15 gives 0.5 and 30 gives 1.
        h->i64RampCount = std::min<int64_t>(std::max<int64_t>(h->i64RampCount, 0), kRampFrames);
        ramp = static_cast<float>(h->i64RampCount) / static_cast<float>(kRampFrames);
        // Returns without raising the frame count. The count therefore stays on an analysed
        // position, and the first frame with a face afterwards is analysed at once instead of
        // being skipped.
        if (!facesPresent) {
            --h->i64RampCount;
            h->f32Ramp = ramp;
            return V_OK;
        }
        ++h->i64RampCount;
    }
    // Capture has no fade-in and stores the full ramp of 1.
    h->f32Ramp = ramp;

    // Owns every temporary below, so each early return releases them.
    Work wk;
    const VImage* frame = image;
    int res = V_OK;
    if (!nativeFormat(image)) {
        BLOGE("Input image's format is WRONG!!");
        res = VImgCreate(nullptr, &wk.conv, W(image), H(image), kVIFormatNV21);
        if (res == V_OK) res = VImgConvert(image, &wk.conv);
        if (res != V_OK) {
            VLOG_FAIL_NAME("TORVLAB_Preprocess", res);
            return res;
        }
        frame = &wk.conv;
    }
    const int32_t fw = W(frame), fh = H(frame);

    TORVLAB_FaceStat stat;
    // The record must start at zero because the histogram step adds to its bins.
    memset(&stat, 0, sizeof(stat));
    FaceOutlines copy;
    memset(&copy, 0, sizeof(copy));
    if (outlinesPresent) {
        if (outlines->pointsPerFace > kLabMaxPoints) {
            VLOG_FAIL_NAME("TORVLAB_Preprocess", V_ERR_UNSUPPORTED);
            return V_ERR_UNSUPPORTED;
        }
        int32_t* pts = static_cast<int32_t*>(wk.block(kLabMaxFaces * kLabMaxPoints * 2 * sizeof(int32_t)));
        if (pts == nullptr) {
            VLOG_ALLOC(kLabMaxFaces * kLabMaxPoints);
            return V_ERR_NOMEM;
        }
        // Faces past the eighth are dropped, which also keeps the copy inside the block allocated
        // for 8 x 120 points.
        const int32_t faces = std::min(std::max(outlines->faceCount, 0), kLabMaxFaces);
        const int32_t ppf = std::max(outlines->pointsPerFace, 0);
        for (int64_t i = 0; i < int64_t{faces} * ppf; ++i) {
            // Clamped into the frame, so that after scaling each point also lies inside the mask
            // and passes the range test of _CheckOutlineForMask.
            pts[2 * i] = std::min(std::max(outlines->points[2 * i], 0), fw - 1);
            pts[2 * i + 1] = std::min(std::max(outlines->points[2 * i + 1], 0), fh - 1);
        }
        copy.points = pts;
        copy.pointsPerFace = ppf;
        copy.faceCount = faces;
        // Values are copied only with a stride of 1 to 20, the width reserved per face. Otherwise
        // perFace stays null and the copy carries no confidences.
        if (outlines->perFace != nullptr && outlines->stride >= 1 && outlines->stride <= kLabMaxValues) {
            float* v = static_cast<float*>(wk.block(kLabMaxFaces * kLabMaxValues * sizeof(float)));
            if (v == nullptr) {
                VLOG_ALLOC(kLabMaxFaces * kLabMaxValues);
                return V_ERR_NOMEM;
            }
            memcpy(v, outlines->perFace, static_cast<size_t>(faces) * outlines->stride * sizeof(float));
            copy.perFace = v;
            copy.stride = outlines->stride;
        }
        // Uses the caller's face count, not the clamped one, and must be set before the
        // histograms, which read it to decide whether to fill the Lab bins.
        if (outlines->faceCount == 1) stat.i64SingleFace = 1;
    }

    VMask* mask = &wk.mask;
    // Preview ignores pmskFace and starts from a small, fully set mask that the face outlines then
    // cut down.
    if (preview) {
        res = VMaskCreate(nullptr, mask, 100, 100);
        if (res == V_OK) fillMask(mask, 255);
    } else if (maskValid) {
        res = VMaskCreate(nullptr, mask, W(pmskFace), H(pmskFace));
        // Copied by rows because source stride and mask pitch may differ. The copy is needed
        // because the steps below lower the mask.
        for (int32_t y = 0; res == V_OK && y < mask->height; ++y) {
            memcpy(mask->data + static_cast<int64_t>(y) * mask->pitch,
                   pmskFace->data[0] + static_cast<int64_t>(y) * pmskFace->stride[0], mask->width);
        }
    } else {
        res = VMaskCreate(nullptr, mask, 200, 200);
        if (res == V_OK) fillMask(mask, 255);
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", res);
        return res;
    }
    const int64_t sw = fw < 2 ? 1 : fw, sh = fh < 2 ? 1 : fh;
    if (outlinesPresent) {
        const int64_t pts = int64_t{copy.faceCount} * copy.pointsPerFace;
        // Zero when no usable values were copied. The analysis then ends at the check below, since
        // the mask update needs a confidence for each face.
        const int64_t vals = copy.perFace != nullptr ? int64_t{copy.faceCount} * copy.stride : 0;
        int32_t* sp = pts > 0 ? static_cast<int32_t*>(wk.block(pts * 2 * sizeof(int32_t))) : nullptr;
        if (sp == nullptr) {
            VLOG_ALLOC(pts);
            return V_ERR_NOMEM;
        }
        float* sv = vals > 0 ? static_cast<float*>(wk.block(vals * sizeof(float))) : nullptr;
        if (sv == nullptr) {
            VLOG_ALLOC(vals);
            return V_ERR_NOMEM;
        }
        for (int64_t i = 0; i < pts; ++i) {
            // Scales from frame to mask in 64 bits: x = 960 of 1920 in a mask 100 wide becomes 50.
            sp[2 * i] = static_cast<int32_t>(mask->width * int64_t{copy.points[2 * i]} / sw);
            sp[2 * i + 1] = static_cast<int32_t>(mask->height * int64_t{copy.points[2 * i + 1]} / sh);
        }
        memcpy(sv, copy.perFace, static_cast<size_t>(vals) * sizeof(float));
        FaceOutlines scaled = copy;
        scaled.points = sp;
        scaled.perFace = sv;
        // A point count the face template cannot be warped onto is refused; a face the mask update
        // cannot use is skipped there, so its status (the last face's) says nothing of the frame.
        if (copy.pointsPerFace < kLabTemplMinPoints || copy.pointsPerFace > kLabTemplMaxPoints) {
            VLOG_FAIL_NAME("TORVLAB_Preprocess", V_ERR_PARAM);
            return V_ERR_PARAM;
        }
        UpdateMaskForCalc98pt(mask, &scaled);
    } else if (boxesPresent) {
        if (boxes->count < 1) {
            VLOG_ALLOC(boxes->count);
            return V_ERR_NOMEM;
        }
        int32_t* bx = static_cast<int32_t*>(wk.block(int64_t{boxes->count} * 4 * sizeof(int32_t)));
        if (bx == nullptr) {
            VLOG_ALLOC(boxes->count);
            return V_ERR_NOMEM;
        }
        for (int64_t i = 0; i < int64_t{boxes->count} * 4; ++i) {
            // Boxes are stored as x, y, x, y, so even entries scale with the width and odd ones
            // with the height.
            const bool isX = i % 2 == 0;
            bx[i] = static_cast<int32_t>((isX ? mask->width : mask->height) * int64_t{boxes->boxes[i]} / (isX ? sw : sh));
        }
        const TorvlabRects rects = {bx, boxes->count};
        _UpdateMaskByRects(mask, &rects);
    }
    // Decisive for capture, which needs outlines or boxes; a preview frame without faces has
    // already returned at the ramp step.
    if ((preview && !outlinesPresent) || (!outlinesPresent && !boxesPresent)) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", V_ERR_PARAM);
        return V_ERR_PARAM;
    }

    uint32_t histY[256];
    memset(histY, 0, sizeof(histY));
    uint64_t count = 0;
    res = GetParamLAB_YUV(nullptr, frame, mask, histY, &count, &stat);
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", res);
        return res;
    }
    // At most three faces, the number of weights. Without outlines the check above guarantees that
    // boxes is set.
    const int32_t n = std::min(3, outlinesPresent ? outlines->faceCount : boxes->count);
    float weights[3] = {1.0f, 1.0f, 1.0f};
    int64_t light[4];
    // All four light levels start from the same parameter; the weights below scale them alike.
    for (int64_t& l : light) l = _GetLightLevel(prm.i32LightLevel);
    int64_t tone = _GetToneLevel(prm.i32LightLevel);
    float zoomY = 1.0f;
    // The zoom step may change weights and zoomY, and the ceiling step then adjusts both, so their
    // order matters. When only boxes were given, copy holds no points.
    _GetAdaptionZoomForY(frame, &copy, mask, n, histY, count, preview ? 1 : 0, weights, &zoomY);
    _LimitByLCeiling(&prm, &stat, tone, weights, &zoomY);
    float w = 1.0f;
    // Preview keeps w at 1, so the scaling by w changes nothing there.
    if (!preview) _GetFaceEntropyWeight(frame, mask, &copy, &w);
    for (int64_t& l : light) l = static_cast<int64_t>(static_cast<float>(l) * w);
    // 2w - w * w equals 1 - (1 - w)^2, so tone drops more slowly than the light levels. With w =
    // 0.5, zoom 1 and both at 80, the lights fall to 40 and tone to 60.
    tone = static_cast<int64_t>(zoomY * static_cast<float>(tone) * (2.0f * w - w * w));
    if (prm.i32AreaWeight == 1) {
        // Optional second scaling, measured on the caller's outlines in frame coordinates. Each
        // scaling truncates to whole levels.
        const float A = _GetFaceAreaWeight(fw, fh, outlines, kTorvFaceAreaKnots);
        for (int64_t& l : light) l = static_cast<int64_t>(static_cast<float>(l) * A);
        tone = static_cast<int64_t>(static_cast<float>(tone) * A);
    }
    // Needs the final tone and the median from the histograms, so it cannot move above the weight
    // steps.
    _GetToneCurveL(&stat, tone, &stat.f32TargetL, stat.f32MedianL);
    if (_GetTargetAB(&stat, &prm) != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", V_ERR_NULL);
        return V_ERR_NULL;
    }
    // Checked before the commit, because in preview a bad value blended into the handle would
    // linger over many later frames.
    res = _CheckFaceStat(&stat);
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", res);
        return res;
    }
    if (_CommitFaceStat(h, &stat, light, tone, weights, w) != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", V_ERR_NULL);
        return V_ERR_NULL;
    }
    // Raised only on success, so after a failed first frame the next one is again stored directly
    // instead of being blended.
    ++h->i64FrameCount;
    return V_OK;
}

}  // namespace

// Checks the arguments, runs analyse and logs the time of capture runs. It returns only a status;
// results are read with TORVLAB_GetOutputParam.
int32_t TORVLAB_Preprocess(TORVLAB_Handle* h, const VImage* image, const FaceOutlines* outlines,
                           const VImage* pmskFace, const TORVLAB_InsSegBoxes* boxes) {
    int res = V_OK;
    if (h == nullptr || image == nullptr || image->data[0] == nullptr || h->pFaceStat == nullptr ||
        h->pFaceWeights == nullptr) {
        res = V_ERR_NULL;
    } else if (W(image) < 1 || H(image) < 1 || !_OutlinesNearFrame(outlines, W(image), H(image))) {
        // Before the enable, skip-frame and ramp steps: a bad record is refused alike on every frame
        // and format, and leaves the handle as it was.
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_Preprocess", res);
        return res;
    }
    const Clock::time_point start = Clock::now();
    // Set by analyse once a capture run is past the enable test, so disabled and preview runs log
    // nothing here.
    bool logEnd = false;
    res = analyse(h, image, outlines, pmskFace, boxes, &logEnd);
    if (logEnd) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        BLOGI("\tcapture %s End! res=%d, time=%.2fms\n", "TORVLAB_Preprocess", res, ms);
    }
    return res;
}

// ================================================================ outline rules

int _GetOutline98pt(void* mem, const FaceOutlines* in, FaceOutlines* out, bool heap) {
    // Gives every face exactly 98 points: the first 95 as they are, then three derived above the
    // contour ends. Points from 95 on in the input are ignored. out must arrive with null points,
    // and afterwards owns only those; perFace is shared with the input.
    if (in == nullptr || out == nullptr) return V_ERR_NULL;
    if (in->points == nullptr || in->faceCount < 1 || in->pointsPerFace < 95 || out->points != nullptr) {
        return V_ERR_PARAM;
    }
    const int64_t total = int64_t{in->faceCount} * 98;
    const int64_t bytes = total * 2 * static_cast<int64_t>(sizeof(int32_t));
    int32_t* p = static_cast<int32_t*>(heap ? VLabAllocHeap(bytes) : VMemAlloc(mem, bytes));
    if (p == nullptr) {
        VLOG_ALLOC(total);
        return V_ERR_NOMEM;
    }
    for (int32_t f = 0; f < in->faceCount; ++f) {
        const int32_t* s = in->points + int64_t{f} * in->pointsPerFace * 2;
        int32_t* d = p + int64_t{f} * 98 * 2;
        memcpy(d, s, 95 * 2 * sizeof(int32_t));
        int32_t S1[2], S2[2], B[2], M[2];
        for (int32_t c = 0; c < 2; ++c) {
            // Sums of four points on each side; B adds their two rounded averages, so (B + 1) / 2
            // is the midpoint between both groups.
            S1[c] = s[2 * 21 + c] + s[2 * 22 + c] + s[2 * 26 + c] + s[2 * 27 + c];
            S2[c] = s[2 * 31 + c] + s[2 * 32 + c] + s[2 * 36 + c] + s[2 * 37 + c];
            B[c] = (S1[c] + 2) / 4 + (S2[c] + 2) / 4;
            M[c] = s[2 * 88 + c] + s[2 * 89 + c];
            // Mirrors the midpoint of points 88 and 89 through the midpoint between the groups. In
            // one coordinate, with both groups at 100 and points 88 and 89 at 160, point 95 lands
            // at 2 * 100 - 160 = 40.
            d[2 * 95 + c] = ((B[c] + 1) / 2) * 2 - (M[c] + 1) / 2;
        }
        const int32_t x95 = d[190], y95 = d[191], x0 = s[0], y0 = s[1], x18 = s[36], y18 = s[37];
        // Starts at the midpoint of point 95 and contour end 0, then shifts it sideways by half
        // its offset from that end, which bows the line outwards. With point 0 at (0, 100) and
        // point 95 at (100, 0), Q is (50, 50) and point 96 becomes (25, 25).
        const int32_t Qx = (x95 + 1 + x0) / 2, Qy = (y95 + 1 + y0) / 2;
        d[192] = Qx + (Qy - y0) / 2;
        d[193] = Qy - (Qx - x0) / 2;
        // Same construction for contour end 18 with the turn reversed: from (200, 100) and (100,
        // 0), R is (150, 50) and point 97 becomes (175, 25).
        const int32_t Rx = (x95 + 1 + x18) / 2, Ry = (y95 + 1 + y18) / 2;
        d[194] = Rx - (Ry - y18) / 2;
        d[195] = Ry + (Rx - x18) / 2;
    }
    out->points = p;
    out->pointsPerFace = 98;
    out->faceCount = in->faceCount;
    // Borrowed, so the input's values must outlive the converted outline.
    out->perFace = in->perFace;
    out->stride = in->stride;
    return V_OK;
}

int _CheckOutlineForMask(const int32_t* points, int32_t minCount, int32_t n, int32_t width, int32_t height,
                         float confidence) {
    // Bad geometry gives V_ERR_PARAM and low confidence V_ERR_UNSUPPORTED. A single point outside
    // the mask rejects the whole face.
    if (n < minCount || points == nullptr || n < 1 || width < 1 || height < 1) return V_ERR_PARAM;
    int32_t sx = 0, sy = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t x = points[2 * i], y = points[2 * i + 1];
        if (x < 0 || x >= width || y < 0 || y >= height) return V_ERR_PARAM;
        // Summed as unsigned because signed overflow would be undefined behaviour; only a
        // comparison with zero follows.
        sx = static_cast<int32_t>(static_cast<uint32_t>(sx) + static_cast<uint32_t>(x));
        sy = static_cast<int32_t>(static_cast<uint32_t>(sy) + static_cast<uint32_t>(y));
    }
    if (sx == 0 || sy == 0) return V_ERR_PARAM;
    if (confidence < 0.45f) return V_ERR_UNSUPPORTED;
    return V_OK;
}

// Clears the mask outside the union of the boxes. Pixels inside keep their own value, so a soft
// mask stays soft.
int _UpdateMaskByRects(VMask* mask, const TorvlabRects* rects) {
    if (mask == nullptr || rects == nullptr || mask->data == nullptr || rects->boxes == nullptr) return V_ERR_NULL;
    if (mask->width < 1 || mask->height < 1 || rects->count < 1) return V_ERR_PARAM;
    VMask keep = {nullptr, 0, 0, 0};
    if (VMaskCreate(nullptr, &keep, mask->width, mask->height) != V_OK) {
        VLOG_ALLOC(mask->width * mask->height);
        return V_ERR_NOMEM;
    }
    fillMask(&keep, 0);
    for (int32_t i = 0; i < rects->count; ++i) {
        const int32_t* b = rects->boxes + 4 * i;
        // Clips inclusive boxes to the mask: 0 to 9 covers ten columns, hence the + 1 in the fill
        // length. A box entirely outside yields an empty range and adds nothing.
        const int32_t x0 = std::max(b[0], 0), y0 = std::max(b[1], 0);
        const int32_t x1 = std::min(b[2], mask->width - 1), y1 = std::min(b[3], mask->height - 1);
        for (int32_t y = y0; y <= y1; ++y) {
            if (x1 >= x0) memset(keep.data + static_cast<int64_t>(y) * keep.pitch + x0, 255, x1 - x0 + 1);
        }
    }
    for (int32_t y = 0; y < mask->height; ++y) {
        uint8_t* m = mask->data + static_cast<int64_t>(y) * mask->pitch;
        const uint8_t* k = keep.data + static_cast<int64_t>(y) * keep.pitch;
        for (int32_t x = 0; x < mask->width; ++x) {
            if (k[x] < 255) m[x] = 0;
        }
    }
    VMaskFree(nullptr, &keep);
    return V_OK;
}

// The result has null perFace and stride 0, so it fits _GetOutline98pt but would be refused as the
// outline of UpdateMaskForCalc98pt. The caller frees the points with VMemFree(nullptr).
int _LoadTemplOutlineLab(FaceOutlines* out) {
    if (out == nullptr) return V_ERR_NULL;
    memset(out, 0, sizeof(*out));
    int32_t* p = static_cast<int32_t*>(VMemAlloc(nullptr, kTemplPts95Num * 2 * sizeof(int32_t)));
    if (p == nullptr) {
        VLOG_ALLOC(kTemplPts95Num);
        return V_ERR_NOMEM;
    }
    memcpy(p, GetTemplPts95pt(), kTemplPts95Num * 2 * sizeof(int32_t));
    out->points = p;
    out->pointsPerFace = kTemplPts95Num;
    out->faceCount = 1;
    return V_OK;
}

// Tests whether the inner points 39 to 94 lie inside the closed loop drawn from points 0 to 34.
// Returns 0 for a usable outline and nonzero otherwise, including on failed allocations, so the
// caller simply skips the face.
int _IsInvalidOutline(void* mem, const int32_t* pts, int64_t n) {
    if (pts == nullptr) return V_ERR_NULL;
    // Also bounds the copy into q, which has room for 103 points.
    if (n != 95 && n != 103) return 1;
    int64_t sx = 0, sy = 0;
    int32_t minX = pts[0], maxX = pts[0], minY = pts[1], maxY = pts[1];
    for (int64_t i = 0; i < n; ++i) {
        const int32_t x = pts[2 * i], y = pts[2 * i + 1];
        if (x < 0 || y < 0) return 1;
        sx += x;
        sy += y;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    if (sx == 0 || sy == 0) return 1;
    const int64_t Wb = int64_t{maxX} + 1 - minX, Hb = int64_t{maxY} + 1 - minY;
    // 13107200 is 200 in 16-bit fixed point, so s is the scale that brings the longer side to 200.
    // A 400 x 500 box gives 26214, about 0.4, and a mask of 160 x 200.
    const int64_t s = std::min(13107200 / Wb, 13107200 / Hb);
    int32_t q[103 * 2];
    int32_t mw, mh, lx, ly;
    if (s < 65536) {
        for (int64_t i = 0; i < n; ++i) {
            q[2 * i] = static_cast<int32_t>(((pts[2 * i] - int64_t{minX}) * s) >> 16);
            q[2 * i + 1] = static_cast<int32_t>(((pts[2 * i + 1] - int64_t{minY}) * s) >> 16);
        }
        mw = static_cast<int32_t>((Wb * s) >> 16) + 1;
        mh = static_cast<int32_t>((Hb * s) >> 16) + 1;
        lx = ly = 0;
    } else {
        memcpy(q, pts, static_cast<size_t>(n) * 2 * sizeof(int32_t));
        mw = maxX + 1;
        mh = maxY + 1;
        lx = minX;
        ly = minY;
    }
    for (int64_t i = 0; i < n; ++i) {
        // Keeps rounded points inside the mask, which the line drawing and the lookups below
        // depend on.
        q[2 * i] = std::min(std::max(q[2 * i], lx), mw - 1);
        q[2 * i + 1] = std::min(std::max(q[2 * i + 1], ly), mh - 1);
    }
    VMask m = {nullptr, 0, 0, 0};
    if (VMaskCreate(mem, &m, mw, mh) != V_OK) {
        VLOG_ALLOC(int64_t{mw} * mh);
        return 1;
    }
    fillMask(&m, 0);
    int res = V_OK;
    auto line = [&](int32_t a, int32_t b) {
        if (res == V_OK) res = VMaskDrawLine(&m, q + 2 * a, q + 2 * b, 255, 0);
    };
    // The loop runs along points 0 to 18, then back over 19 to 24 and 29 to 34 to point 18. It has
    // to be closed, or the flood fill would leak inside.
    for (int32_t i = 0; i < 18; ++i) line(i, i + 1);
    line(0, 19);
    for (int32_t i = 19; i < 24; ++i) line(i, i + 1);
    line(24, 29);
    for (int32_t i = 29; i < 34; ++i) line(i, i + 1);
    line(34, 18);
    if (res != V_OK) {
        VLOG_FAIL(res);
        VMaskFree(mem, &m);
        return 1;
    }
    auto at = [&](int32_t x, int32_t y) -> uint8_t& { return m.data[static_cast<int64_t>(y) * m.pitch + x]; };
    // A fill from a pixel below 255 sets at least that pixel; none set means its scratch failed.
    bool filled = true;
    // Fills from an edge pixel with 255, the value of the drawn line, so the line stops the fill
    // and outside and line end up alike.
    auto seed = [&](int32_t x, int32_t y) {
        if (filled && at(x, y) < 255) filled = VMaskFloodFill(mem, &m, &m, x, y, at(x, y), 255) > 0;
    };
    // Every edge pixel is tried, because the loop may touch the mask edge and split the outside
    // into separate regions.
    for (int32_t x = 0; x < mw; ++x) seed(x, 0);
    for (int32_t y = 1; y < mh - 1; ++y) {
        seed(0, y);
        seed(mw - 1, y);
    }
    for (int32_t x = 0; x < mw; ++x) seed(x, mh - 1);
    if (!filled) {
        VLOG_FAIL(V_ERR_NOMEM);
        VMaskFree(mem, &m);
        return 1;
    }
    int invalid = 0;
    for (int32_t i = 39; i < 95 && invalid == 0; ++i) {
        const int32_t x = std::min(std::max(q[2 * i], 0), mw - 1), y = std::min(std::max(q[2 * i + 1], 0), mh - 1);
        // One inner point on the line or outside it is enough to reject the outline.
        if (at(x, y) == 255) invalid = 1;
    }
    VMaskFree(mem, &m);
    return invalid;
}

// ================================================================ L-template warps

int _PasteWarpLTempl(const VImage* warped, const VMask* mask, int64_t faceIndex, const int32_t origin[2], int64_t x0,
                     int64_t x1, int64_t y0, int64_t y1, VImage* out, float weight) {
    if (warped == nullptr || mask == nullptr || origin == nullptr || out == nullptr || warped->data[0] == nullptr ||
        out->data[0] == nullptr || mask->data == nullptr) {
        return V_ERR_NULL;
    }
    if (W(warped) < 1 || H(warped) < 1 || W(out) < 1 || H(out) < 1 || mask->width < 1 || mask->height < 1 ||
        x0 > x1 || y0 > y1 || x0 < 0 || y0 < 0 || faceIndex < 0 || x1 > W(out) || y1 > H(out)) {
        return V_ERR_PARAM;
    }
    // Output-to-mask ratio with 15 fraction bits, so the mask may have a different size from the
    // output.
    const int64_t rx = (int64_t{mask->width} << 15) / W(out), ry = (int64_t{mask->height} << 15) / H(out);
    for (int64_t y = y0; y < y1; ++y) {
        const int64_t sy = y - origin[1];
        if (sy < 0 || sy >= H(warped)) continue;
        const uint8_t* mrow = mask->data + std::min((y * ry) >> 15, int64_t{mask->height - 1}) * mask->pitch;
        const uint8_t* srow = warped->data[0] + sy * warped->stride[0];
        uint8_t* drow = out->data[0] + y * out->stride[0];
        for (int64_t x = x0; x < x1; ++x) {
            const int64_t sx = x - origin[0];
            if (sx < 0 || sx >= W(warped)) continue;
            const uint8_t* s = srow + 3 * sx;
            uint8_t* d = drow + 3 * x;
            const uint8_t m = mrow[std::min((x * rx) >> 15, int64_t{mask->width - 1})];
            // Weighted and saturated to a byte: 200 at weight 1.5 gives 255.
            const uint8_t sw =
                static_cast<uint8_t>(std::min(std::max(static_cast<float>(s[2]) * weight, 0.0f), 255.0f));
            // Face 0 overwrites its pixels, while later faces merge with what is there. Pixels not
            // covered by face 0 keep the caller's contents, so the outputs must arrive
            // initialised.
            if (faceIndex == 0) {
                d[1] = s[1];
                d[2] = std::min(sw, m);
            } else {
                d[1] = std::max(d[1], s[1]);
                const uint8_t v = d[2] < s[2] ? sw : d[2];
                // The mask caps byte 2 for every face, so where the mask is 0 this byte becomes 0.
                d[2] = std::min(v, m);
            }
        }
    }
    return V_OK;
}

// Warps each template onto each usable face and pastes it into the output with the same index.
// scaleX and scaleY are the size of the coordinate space to which frame points are mapped. An
// error stops the loop and leaves earlier pastes in place.
int TORVLAB_GetWarpLTemplFaces(void* mem, void* threadArg, const VImage* frame, const FaceOutlines* faces,
                               const FaceOutlines* templ, int64_t scaleX, int64_t scaleY, const VMask* mask,
                               int64_t templCount, const float* faceWeights, const VImage* templates,
                               VImage* outputs) {
    int res = V_OK;
    if (frame == nullptr || faces == nullptr || templ == nullptr || mask == nullptr || faceWeights == nullptr ||
        outputs == nullptr || templates == nullptr || frame->data[0] == nullptr || faces->points == nullptr ||
        mask->data == nullptr || templ->points == nullptr) {
        res = V_ERR_NULL;
    }
    for (int64_t j = 0; res == V_OK && j < templCount; ++j) {
        if (templates[j].data[0] == nullptr || outputs[j].data[0] == nullptr) res = V_ERR_NULL;
    }
    if (res == V_OK) {
        auto ppfBad = [](int32_t n) { return n < 95 || n > 200; };
        if (W(frame) < 1 || H(frame) < 1 || mask->width < 1 || mask->height < 1 || ppfBad(faces->pointsPerFace) ||
            ppfBad(templ->pointsPerFace) || templCount < 1 || scaleX < 1 || scaleY < 1 || faces->faceCount < 1) {
            res = V_ERR_PARAM;
        }
        for (int64_t j = 0; res == V_OK && j < templCount; ++j) {
            if (W(&templates[j]) < 1 || H(&templates[j]) < 1 || W(&outputs[j]) < 1 || H(&outputs[j]) < 1) {
                res = V_ERR_PARAM;
            }
        }
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_GetWarpLTemplFaces", res);
        return res;
    }
    FaceOutlines f98, t98;
    memset(&f98, 0, sizeof(f98));
    memset(&t98, 0, sizeof(t98));
    const FaceOutlines* F = faces;
    const FaceOutlines* T = templ;
    VImage warped;
    memset(&warped, 0, sizeof(warped));
    int32_t* scaled = nullptr;
    // Single exit once temporaries exist. The converted outlines are separate structs, so the
    // caller's own points are never freed.
    auto done = [&](int r) {
        if (r != V_OK) VLOG_FAIL_NAME("TORVLAB_GetWarpLTemplFaces", r);
        VImgFree(mem, &warped);
        VMemFree(mem, scaled);
        VMemFree(mem, f98.points);
        VMemFree(mem, t98.points);
        return r;
    };
    if (faces->pointsPerFace != 98) {
        res = _GetOutline98pt(mem, faces, &f98);
        if (res != V_OK) return done(res);
        F = &f98;
    }
    if (templ->pointsPerFace != 98) {
        res = _GetOutline98pt(mem, templ, &t98);
        if (res != V_OK) return done(res);
        T = &t98;
    }
    if (F->pointsPerFace != T->pointsPerFace) return done(V_ERR_NULL);
    scaled = static_cast<int32_t*>(VMemAlloc(mem, 98 * 2 * sizeof(int32_t)));
    if (scaled == nullptr) {
        VLOG_ALLOC(98);
        return done(V_ERR_NOMEM);
    }
    // faceWeights is read for the first three faces at most; later ones are pasted with weight 1.
    const int32_t weighted = std::min(faces->faceCount, 3);
    for (int32_t i = 0; i < faces->faceCount; ++i) {
        const int32_t* given = faces->points + int64_t{i} * faces->pointsPerFace * 2;
        // Tests the points as given, since the check accepts 95 or 103 points and not the 98-point
        // form. A rejected face is left out without making the call fail.
        if (_IsInvalidOutline(mem, given, faces->pointsPerFace) != 0) continue;
        const int32_t* p = F->points + int64_t{i} * 98 * 2;
        for (int32_t k = 0; k < 98; ++k) {
            // Maps frame to output coordinates in 64 bits: x = 960 in a 1920-wide frame with
            // scaleX 256 gives 128.
            scaled[2 * k] = static_cast<int32_t>(p[2 * k] * scaleX / W(frame));
            scaled[2 * k + 1] = static_cast<int32_t>(p[2 * k + 1] * scaleY / H(frame));
        }
        for (int64_t j = 0; j < templCount; ++j) {
            // Releases the previous warp before the next one fills the same struct.
            VImgFree(mem, &warped);
            int32_t box[4] = {0, 0, 0, 0};
            res = CreateWarpSkinColorLabTempl(mem, threadArg, &templates[j], T->points, scaled, 98, 0, &warped, box,
                                              0.25f, 0.25f, 0.07f, 0.5f);
            if (res != V_OK) return done(res);
            VImage* out = &outputs[j];
            const int32_t origin[2] = {box[0], box[1]};
            // The box of a face near the edge may start below zero or end past the output. The
            // paste refuses such ranges, so it is clipped here, and a box wholly outside is
            // skipped.
            const int64_t x0 = std::max(origin[0], 0), y0 = std::max(origin[1], 0);
            const int64_t x1 = std::min<int64_t>(int64_t{origin[0]} + W(&warped), W(out));
            const int64_t y1 = std::min<int64_t>(int64_t{origin[1]} + H(&warped), H(out));
            if (x1 <= x0 || y1 <= y0) continue;
            res = _PasteWarpLTempl(&warped, mask, i, origin, x0, x1, y0, y1, out,
                                   i < weighted ? faceWeights[i] : 1.0f);
            if (res != V_OK) return done(res);
        }
    }
    return done(V_OK);
}
