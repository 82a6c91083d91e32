// The exported HSV skin-colour engine: handle lifecycle, parameters, the analysis of a frame and
// the apply step (whole frame in preview, four quarter-size stripes rebuilt at full size in capture).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "facebeauty/vdelaunay.h"
#include "facebeauty/vfacetempl.h"
#include "facebeauty/vfilter.h"
#include "facebeauty/vimg.h"
#include "facebeauty/vskinmask.h"
#include "facebeauty/vskinsegment.h"
#include "facebeauty/vtaskpool.h"
#include "facebeauty/vwarp.h"
#include "skin_color/mox_skincolor.h"

namespace {

constexpr const char* kVersionText = "MOX_SkinColor_2.0.8";
const TORV_Version kVersion = {2, 0, 8, 0, kVersionText, __DATE__};

constexpr float kDefaultH = 0.52f, kDefaultS = 0.21f, kDefaultV = 0.85f;
// The handle's outline copy has a fixed room of 960 points. preprocess refuses outlines with more
// than 120 points per face and drops the faces after the eighth, so the copy fits.
constexpr int32_t kOutlineFaces = 8, kOutlinePoints = 120, kOutlinePairs = kOutlineFaces * kOutlinePoints;
// Number of analysed preview frames over which the effect fades in when a face appears and out
// when it is gone.
constexpr int32_t kRampFrames = 60;
constexpr int32_t kSegSide = 200;

using Clock = std::chrono::steady_clock;
inline double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

// Formats outside the list pass with their first plane alone, so code that reads chroma has to
// check the format as well.
bool planesReady(const VImage* img) {
    if (img->data[0] == nullptr) return false;
    switch (img->format) {
        case kVIFormatNV12:
        case kVIFormatNV21:
            return img->data[1] != nullptr;
        case kVIFormatYV12:
            return img->data[1] != nullptr && img->data[2] != nullptr;
        default:
            return true;
    }
}

// Temporaries of one call, released on every path.
struct Scratch {
    // The slots are handed out by counters that only go up. One Scratch serves at most 4 images, 3
    // masks and 8 blocks; code that needs more must enlarge the arrays first.
    VImage imgs[4];
    VMask masks[3];
    void* blocks[8];
    int32_t nImg = 0, nMask = 0, nBlock = 0;
    // The destructor passes all slots to the free functions, used or not, so they have to start as
    // zeros.
    Scratch() {
        memset(imgs, 0, sizeof(imgs));
        memset(masks, 0, sizeof(masks));
        memset(blocks, 0, sizeof(blocks));
    }
    ~Scratch() {
        for (VImage& i : imgs) VImgFree(nullptr, &i);
        for (VMask& m : masks) VMaskFree(nullptr, &m);
        for (void* b : blocks) VMemFree(nullptr, b);
    }
    VImage* img() { return &imgs[nImg++]; }
    VMask* mask() { return &masks[nMask++]; }
    void* block(int64_t bytes) {
        void* p = VMemAlloc(nullptr, bytes);
        if (p != nullptr) blocks[nBlock++] = p;
        return p;
    }
    // Takes a block out of the automatic release and hands it back, so that the handle can own it.
    // Without this the destructor would free memory the handle still points to. A null pointer
    // passes through unchanged.
    void* release(void* p) {
        for (void*& b : blocks) {
            if (b == p) b = nullptr;
        }
        return p;
    }
};

inline bool hasFaces(const FaceOutlines* o) {
    return o != nullptr && o->points != nullptr && o->pointsPerFace >= 1 && o->faceCount >= 1;
}

// A copy of the outlines with every point scaled by (nx / dx, ny / dy), integer arithmetic.
int scaleOutlines(Scratch* s, const FaceOutlines* o, int64_t nx, int64_t dx, int64_t ny, int64_t dy,
                  FaceOutlines* out) {
    // The scaled points belong to the Scratch and live as long as it does. The caller makes sure
    // beforehand that the outlines hold at least one point.
    memset(out, 0, sizeof(*out));
    const int64_t pts = static_cast<int64_t>(o->pointsPerFace) * o->faceCount;
    int32_t* p = static_cast<int32_t*>(s->block(8 * pts));
    if (p == nullptr) {
        VLOG_ALLOC(pts);
        return V_ERR_NOMEM;
    }
    for (int64_t i = 0; i < pts; ++i) {
        // The divisor and factor are 64-bit, so the product is formed in 64 bits before the
        // division. For a frame 1920 wide and a mask 200 wide, x = 960 becomes 960 x 200 / 1920 =
        // 100.
        p[2 * i] = static_cast<int32_t>(o->points[2 * i] * nx / dx);
        p[2 * i + 1] = static_cast<int32_t>(o->points[2 * i + 1] * ny / dy);
    }
    out->points = p;
    out->pointsPerFace = o->pointsPerFace;
    out->faceCount = o->faceCount;
    return V_OK;
}

// Fills row by row over the width, so the padding between width and pitch is left alone.
void fillMask(VMask* m, uint8_t v) {
    for (int32_t y = 0; y < m->height; ++y) memset(m->data + static_cast<int64_t>(y) * m->pitch, v, m->width);
}

// The targets and levels of a record inside the ranges of torv.h; the other fields take any value.
bool paramInRange(const TORV_Param* p) {
    auto unit = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
    auto percent = [](int32_t v) { return v >= 0 && v <= 100; };
    return unit(p->f32TargetH) && unit(p->f32TargetS) && unit(p->f32TargetV) && percent(p->i32LevelH) &&
           percent(p->i32LevelS) && percent(p->i32LevelV) && percent(p->i32Skin) && percent(p->i32BackG);
}

}  // namespace

// ================================================================ lifecycle and parameters

bool _OutlinesNearFrame(const FaceOutlines* o, int64_t width, int64_t height) {
    if (o == nullptr || o->points == nullptr || o->pointsPerFace < 1 || o->faceCount < 1) return true;
    const int64_t n = static_cast<int64_t>(o->pointsPerFace) * o->faceCount;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t x = o->points[2 * i], y = o->points[2 * i + 1];
        // For a frame 100 wide, x from -100 to 199 is accepted. Outlines of a face partly outside
        // the frame therefore still pass, while one far point rejects the whole set.
        if (x < -width || x >= 2 * width || y < -height || y >= 2 * height) return false;
    }
    return true;
}

const TORV_Version* TORV_GetVersion(void) { return &kVersion; }

int32_t TORV_Create(TORV_Handle** out, int32_t isPreview) {
    if (out == nullptr) {
        VLOG_FAIL_NAME("TORV_Create", V_ERR_NULL);
        return V_ERR_NULL;
    }
    TORV_Handle* h = static_cast<TORV_Handle*>(VMemAlloc(nullptr, sizeof(TORV_Handle)));
    if (h == nullptr) {
        VLOG_ALLOC(1);
        *out = nullptr;
        return V_ERR_NOMEM;
    }
    // Zero is a meaningful start for the counters: a frame count of 0 makes the first analysis
    // take its values unsmoothed, and a ramp count of 0 starts the fade-in from nothing.
    memset(h, 0, sizeof(*h));
    h->i64IsPreview = isPreview != 0 ? 1 : 0;
    // Only preview gets a record of its own. A capture handle keeps a null pParam until its first
    // apply stores the caller's pointer, and until then the analysis works with the default
    // targets.
    if (h->i64IsPreview == 1) {
        h->pParam = static_cast<TORV_Param*>(VMemAlloc(nullptr, sizeof(TORV_Param)));
        if (h->pParam == nullptr) {
            VLOG_ALLOC(1);
            *out = h;
            // The handle goes out together with the error code, so the caller still has to pass it
            // to TORV_Release, which copes with the null record.
            return V_ERR_NOMEM;
        }
        memset(h->pParam, 0, sizeof(TORV_Param));
    }
    h->f32SkinH = kDefaultH;
    h->f32SkinS = kDefaultS;
    h->f32SkinV = kDefaultV;
    h->stat.f32OffsetH = 0.04f;
    h->stat.f32OffsetS = 0.11f;
    h->stat.f32OffsetV = 0.14f;
    h->f32LumaWeight = 1.0f;
    *out = h;
    return V_OK;
}

int32_t TORV_Release(TORV_Handle* h) {
    if (h == nullptr) return V_OK;
    VMaskFree(nullptr, &h->mskSkinSeg);
    VMemFree(nullptr, h->outlines.points);
    VMemFree(nullptr, h->pOutlineSpare);
    VMaskFree(nullptr, &h->mskWork);
    // Only a preview handle owns its record; a capture handle holds the caller's.
    if (h->i64IsPreview == 1) VMemFree(nullptr, h->pParam);
    VMemFree(nullptr, h);
    return V_OK;
}

int32_t TORV_GetDefaultParam(TORV_Handle* /*handle*/, TORV_Param* out) {
    if (out == nullptr) {
        VLOG_FAIL_NAME("TORV_GetDefaultParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    out->i32Enable = 1;
    out->i32Mode = 0;
    out->f32TargetH = kDefaultH;
    out->f32TargetS = kDefaultS;
    out->f32TargetV = kDefaultV;
    out->i32LevelH = 100;
    out->i32LevelS = 100;
    out->i32LevelV = 100;
    // 50 is the neutral contrast level; with both at 50, VContrastVRows_HSV returns before
    // touching a pixel.
    out->i32Skin = 50;
    out->i32BackG = 50;
    out->i32AreaWeight = 0;
    return V_OK;
}

int32_t TORV_SetPreviewParam(TORV_Handle* h, const TORV_Param* p) {
    if (h == nullptr || p == nullptr || h->pParam == nullptr) {
        VLOG_FAIL_NAME("TORV_SetPreviewParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    if (!paramInRange(p)) {
        VLOG_FAIL_NAME("TORV_SetPreviewParam", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    TORV_Param* c = h->pParam;
    // Until an analysis has completed there is nothing on screen to keep steady, so the record is
    // taken over whole. The pointer test covers a caller that passes the handle's own record.
    if (h->i64IsPreview != 1 || h->i64FrameCount < 1) {
        if (c != p) *c = *p;
        return V_OK;
    }
    // Later changes move 176/256 of the way per call, so a slider does not make the picture jump.
    // A target going from 0.4 to 0.8 becomes 0.675 at first, and repeated calls with the same
    // record bring it closer.
    auto target = [](float old, float now) { return (old * 80.0f + now * 176.0f) / 256.0f; };
    // The sum is formed in 64 bits and the result is cut to a whole number. A level going from 50
    // to 100 gives 21600 / 256 = 84.4, stored as 84.
    auto level = [](int32_t old, int32_t now) {
        return static_cast<int32_t>(static_cast<float>(int64_t{old} * 80 + int64_t{now} * 176) * (1.0f / 256.0f));
    };
    // The switch is not blended: it takes effect with the next analysis.
    c->i32Enable = p->i32Enable;
    c->f32TargetH = target(c->f32TargetH, p->f32TargetH);
    c->f32TargetS = target(c->f32TargetS, p->f32TargetS);
    c->f32TargetV = target(c->f32TargetV, p->f32TargetV);
    c->i32LevelH = level(c->i32LevelH, p->i32LevelH);
    c->i32LevelS = level(c->i32LevelS, p->i32LevelS);
    c->i32LevelV = level(c->i32LevelV, p->i32LevelV);
    c->i32Skin = level(c->i32Skin, p->i32Skin);
    c->i32BackG = level(c->i32BackG, p->i32BackG);
    return V_OK;
}

int32_t TORV_GetOutputParam(TORV_Handle* h, TORV_OutputParam* out) {
    if (h == nullptr || out == nullptr || h->pParam == nullptr) {
        VLOG_FAIL_NAME("TORV_GetOutputParam", V_ERR_NULL);
        return V_ERR_NULL;
    }
    const TORV_SkinStat& s = h->stat;
    out->f32SkinH = h->f32SkinH;
    out->f32SkinS = h->f32SkinS;
    out->f32SkinV = h->f32SkinV;
    out->f32OffsetH = s.f32OffsetH;
    out->f32OffsetS = s.f32OffsetS;
    out->f32OffsetV = s.f32OffsetV;
    out->f32Ramp = s.f32Ramp;
    out->i32YClipLow = h->u8YClipLow;
    out->i32YClipHigh = h->u8YClipHigh;
    out->f32FracPale = s.f32FracPale;
    out->f32FracHueLow = s.f32FracHueLow;
    out->f32FracHueHigh = s.f32FracHueHigh;
    out->f32FracSatHigh = s.f32FracSatHigh;
    out->f32MaxH = s.f32MaxH;
    out->f32MaxS = s.f32MaxS;
    out->f32MaxV = s.f32MaxV;
    out->f32MinH = s.f32MinH;
    out->f32MinS = s.f32MinS;
    out->f32MinV = s.f32MinV;
    // The record is copied first and its three levels are then overwritten with the strengths of
    // the last analysis. The caller thus sees what is really applied, after smoothing and weights,
    // and not the levels that were asked for.
    out->param = *h->pParam;
    out->param.i32LevelH = static_cast<int32_t>(s.i64StrengthH);
    out->param.i32LevelS = static_cast<int32_t>(s.i64StrengthS);
    out->param.i32LevelV = static_cast<int32_t>(s.i64StrengthV);
    return V_OK;
}

int32_t TORV_GetSkinSegMask(TORV_Handle* h, const VImage* img, const FaceOutlines* outlines, VImage* out) {
    if (img == nullptr || out == nullptr || h == nullptr) {
        VLOG_FAIL_NAME("TORV_GetSkinSegMask", V_ERR_NULL);
        return V_ERR_NULL;
    }
    BLOGI("\t%s Start! with W=%d, H=%d, fmt=X%0x\n", "TORV_GetSkinSegMask", W(img), H(img), img->format);
    if (!_OutlinesNearFrame(outlines, W(img), H(img))) {
        VLOG_FAIL_NAME("TORV_GetSkinSegMask", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    // Frees the pixels of the previous call, so an image filled in by that call must no longer be
    // read once this point is reached.
    VMaskFree(nullptr, &h->mskSkinSeg);
    memset(out, 0, sizeof(*out));
    int res = VMaskCreate(nullptr, &h->mskSkinSeg, kSegSide, kSegSide);
    if (res == V_OK) res = VSegRot_BasedOutlineAndAngle(nullptr, img, &h->mskSkinSeg, outlines, 0);
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORV_GetSkinSegMask", res);
        VMaskFree(nullptr, &h->mskSkinSeg);
        return res;
    }
    out->width = kSegSide;
    out->height = kSegSide;
    // The output borrows the handle's pixels. They stay valid until the next call of this function
    // or TORV_Release, and the caller must not free them.
    out->data[0] = h->mskSkinSeg.data;
    out->stride[0] = h->mskSkinSeg.pitch;
    return V_OK;
}

// ================================================================ analysis helpers


void _GetYRange(const uint32_t hist[256], int64_t n, uint8_t* low, uint8_t* high) {
    // On an empty histogram the outputs keep their values, as they do below when a walk returns a
    // negative bin, so the caller sets defaults first.
    if (hist == nullptr || n < 1) return;
    // The low bound leaves out 15 % of the counts and the high bound 5 %; for n = 10000 the walks
    // get 1500 and 500.
    const int32_t lo = VHistWalk(hist, static_cast<int32_t>(static_cast<double>(n) * 0.15), false);
    const int32_t hi = VHistWalk(hist, static_cast<int32_t>(static_cast<double>(n) * 0.05), true);
    if (lo >= 0 && low != nullptr) *low = static_cast<uint8_t>(lo);
    if (hi >= 0 && high != nullptr) *high = static_cast<uint8_t>(hi);
}

int VGetHist_NV21(const VImage* img, int64_t step, uint32_t hist[256]) {
    int res = V_OK;
    if (img == nullptr || img->data[0] == nullptr || hist == nullptr) {
        res = V_ERR_NULL;
    } else if (step < 1) {
        res = V_ERR_PARAM;
    } else if (img->format != kVIFormatNV21) {
        res = V_ERR_FORMAT;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("VGetHist_NV21", res);
        return res;
    }
    // Takes one pixel from each step x step cell; an incomplete cell at the right or bottom edge
    // is left out.
    const int64_t rows = img->height / step, cols = img->width / step;
    // Four partial counts, so that equal neighbours do not wait on one counter.
    uint32_t part[4][256];
    memset(part, 0, sizeof(part));
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* p = img->data[0] + r * step * img->stride[0];
        int64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            ++part[0][p[c * step]];
            ++part[1][p[(c + 1) * step]];
            ++part[2][p[(c + 2) * step]];
            ++part[3][p[(c + 3) * step]];
        }
        for (; c < cols; ++c) ++part[0][p[c * step]];
    }
    // Adds to what hist already holds, so the caller clears it before the first image.
    for (int32_t i = 0; i < 256; ++i) hist[i] += part[0][i] + part[1][i] + part[2][i] + part[3][i];
    return V_OK;
}

void VGetHistClipRange(const uint32_t hist[256], int64_t width, int64_t height, uint8_t out[2]) {
    if (hist == nullptr || out == nullptr) return;
    // About 1 % of the pixels at each end, some 1296 for an image of 480 x 270, so a few stray
    // dark or bright pixels do not set the contrast range. A walk that returns a negative bin
    // leaves its bound as the caller set it.
    const int32_t r = static_cast<int32_t>(static_cast<float>(width) * 0.01f * static_cast<float>(height));
    const int32_t lo = VHistWalk(hist, r, false), hi = VHistWalk(hist, r, true);
    if (lo >= 0) out[0] = static_cast<uint8_t>(lo);
    if (hi >= 0) out[1] = static_cast<uint8_t>(hi);
}

// Warps the template mask onto each face and lowers the analysis mask to the result. The points
// must be in the mask's own coordinates, and the first 95 of each face have to correspond to the
// template's 95.
int _WipeOffFiveOrgan(VMask* mask, const FaceOutlines* outlines, int64_t isPreview) {
    if (mask == nullptr || mask->data == nullptr || outlines == nullptr || outlines->points == nullptr) {
        return V_ERR_NULL;
    }
    if (mask->height < 1 || mask->width < 1 || outlines->faceCount < 1 || outlines->pointsPerFace < 95 ||
        outlines->pointsPerFace > 200) {
        return V_ERR_PARAM;
    }
    FaceOutlines templ;
    memset(&templ, 0, sizeof(templ));
    int res = VLoadOutlinesFromJsonStr(nullptr, GetTemplOutlineJson(), &templ);
    if (res == V_OK && templ.pointsPerFace < kTemplPts95Num) res = V_ERR_PARAM;
    if (res != V_OK) {
        VLOG_FAIL_NAME("_WipeOffFiveOrgan", res);
        VMemFree(nullptr, templ.points);
        return res;
    }
    // A view on constant template data. The cast only satisfies the VMask type; the pixels are
    // neither written nor freed here.
    const VMask organs = {const_cast<uint8_t*>(GetTemplFiveOrganMsk()), FACE_TEMPL_WIDTH, FACE_TEMPL_WIDTH,
                          FACE_TEMPL_HEIGHT};
    VTriList tris = {nullptr, 0};
    const int32_t* triData = kTemplTriFiveOrgan;
    int64_t triCount = kTemplTriFiveOrganNum;
    // Preview takes the prepared triangle table and saves the triangulation on each frame. Capture
    // triangulates the template points; in preview tris stays empty, so the release at the end has
    // nothing to free.
    if (isPreview == 0) {
        res = VCreateTriDelaunay(nullptr, templ.points, kTemplPts95Num, &tris);
        // Its work points not allocated: a memory failure like any other.
        if (res == V_ERR_REFUSED) res = V_ERR_NOMEM;
        triData = tris.tris;
        triCount = tris.count;
    }
    VMask acc = {nullptr, 0, 0, 0};
    if (res == V_OK) res = VMaskCreate(nullptr, &acc, mask->width, mask->height);
    if (res != V_OK) {
        VLOG_FAIL_NAME("_WipeOffFiveOrgan", res);
    } else {
        fillMask(&acc, 0);
        for (int32_t f = 0; f < outlines->faceCount; ++f) {
            const int32_t* pts = outlines->points + 2 * static_cast<int64_t>(f) * outlines->pointsPerFace;
            VMask warped = {nullptr, 0, 0, 0};
            int32_t origin[2] = {0, 0};
            res = CreateWarpedMaskByTriSeries(nullptr, nullptr, templ.points, pts, kTemplPts95Num, triData, triCount,
                                              &organs, 0, &warped, origin);
            // The maximum unites the faces: where two warped masks overlap, the later one cannot
            // erase the earlier. A face without a warped mask adds nothing.
            if (res == V_OK && warped.data != nullptr) VMaskMaxAt(&acc, &warped, origin);
            VMaskFree(nullptr, &warped);
        }
        // The minimum can only lower the mask. Whatever no warped face covers drops to 0, so the
        // statistics afterwards see face skin and no background.
        VMaskMinWith(mask, &acc);
    }
    VMaskFree(nullptr, &acc);
    VMemFree(nullptr, tris.tris);
    VMemFree(nullptr, templ.points);
    return res;
}

// Visits each mask cell and reads the nearest image pixel, so the cost depends on the mask's size
// and not on the frame's. The outlines have to be in mask coordinates, because the split line is
// compared with mask rows and columns. hueWeight is written only when both sides of that line have
// samples; otherwise the caller's value stands.
int _CalcSkinStat_HSV(const VImage* img, const VMask* mask, const FaceOutlines* outlines, int64_t isPreview,
                      uint32_t* medianYUV, TORV_SkinStat* stat, float* hueWeight, float targetH, float targetS) {
    if (img == nullptr || mask == nullptr || hueWeight == nullptr || medianYUV == nullptr || stat == nullptr) {
        return V_ERR_NULL;
    }
    if (mask->width < 1 || mask->height < 1 || img->width < 1 || img->height < 1) return V_ERR_PARAM;
    if (img->data[0] == nullptr || img->data[1] == nullptr || mask->data == nullptr) return V_ERR_NULL;
    const uint32_t fmt = img->format;
    if (fmt != kVIFormatNV12 && fmt != kVIFormatNV21 && fmt != kVIFormatYV12) return V_ERR_FORMAT;
    if (fmt == kVIFormatYV12 && img->data[2] == nullptr) return V_ERR_NULL;
    const int32_t mw = mask->width, mh = mask->height, iw = W(img), ih = H(img);
    // Split line through face 0's points 0 and 17 (preview).
    bool split = false;
    int64_t k = 0, c = 0;
    if (isPreview != 0 && outlines != nullptr && outlines->points != nullptr && outlines->faceCount >= 1 &&
        outlines->pointsPerFace >= 95 && outlines->pointsPerFace <= 200) {
        const int64_t x0 = outlines->points[0], y0 = outlines->points[1];
        const int64_t x17 = outlines->points[34], y17 = outlines->points[35];
        // The line is kept as row = k x column + c in whole numbers. Points with the same x have
        // no such slope, so the split is left out. Points (20, 40) and (80, 46) give k = 0 and c =
        // 40, a level line at row 40.
        if (x0 != x17) {
            split = true;
            k = (y0 - y17) / (x0 - x17);
            c = y0 - k * x0;
        }
    }
    const int64_t n = static_cast<int64_t>(mw) * mh;
    Scratch s;
    uint32_t* hueUp = static_cast<uint32_t*>(s.block(101 * 4));
    uint32_t* hueLow = static_cast<uint32_t*>(s.block(101 * 4));
    if (hueUp == nullptr || hueLow == nullptr) {
        VLOG_ALLOC(101);
        return V_ERR_NOMEM;
    }
    uint32_t* lumaHist = static_cast<uint32_t*>(s.block(256 * 4));
    if (lumaHist == nullptr) {
        VLOG_ALLOC(256);
        return V_ERR_NOMEM;
    }
    // One block holds three planes of n bytes and the other three planes of n floats, sized for
    // the case that the whole mask yields samples.
    uint8_t* sy = static_cast<uint8_t*>(s.block(3 * n));
    float* sh = static_cast<float*>(s.block(12 * n));
    if (sy == nullptr || sh == nullptr) {
        VLOG_ALLOC(n);
        return V_ERR_NOMEM;
    }
    uint8_t *su = sy + n, *sv = sy + 2 * n;
    float *fs = sh + n, *fv = sh + 2 * n;
    memset(hueUp, 0, 101 * 4);
    memset(hueLow, 0, 101 * 4);
    memset(lumaHist, 0, 256 * 4);
    const float rx = static_cast<float>(iw) / static_cast<float>(mw);
    const float ry = static_cast<float>(ih) / static_cast<float>(mh);
    int64_t counted = 0, samples = 0, nUp = 0, nLow = 0;
    for (int32_t row = 0; row < mh; ++row) {
        // The limit keeps a rounding error of the float product from reaching past the last row;
        // the column below is held back in the same way.
        const int32_t y = std::min(static_cast<int32_t>(static_cast<float>(row) * ry), ih - 1);
        const uint8_t* mrow = mask->data + static_cast<int64_t>(row) * mask->pitch;
        const uint8_t* yrow = img->data[0] + static_cast<int64_t>(y) * img->stride[0];
        for (int32_t col = 0; col < mw; ++col) {
            const uint8_t m = mrow[col];
            if (m < 128) continue;
            const int32_t x = std::min(static_cast<int32_t>(static_cast<float>(col) * rx), iw - 1);
            const uint8_t Y = yrow[x];
            // The luma histogram and the skin area take pixels of any brightness, and are
            // therefore counted before the luma test that follows.
            if (m >= 129) {
                ++counted;
                ++lumaHist[Y];
            }
            // Very dark and very bright pixels carry little reliable colour, so they stay out of
            // the hue and saturation figures and the median.
            if (Y < 80 || Y > 230) continue;
            uint8_t U, V;
            // YV12 keeps V in plane 1 and U in plane 2. NV21 interleaves V before U, NV12 U before
            // V.
            if (fmt == kVIFormatYV12) {
                U = img->data[2][static_cast<int64_t>(y / 2) * img->stride[2] + x / 2];
                V = img->data[1][static_cast<int64_t>(y / 2) * img->stride[1] + x / 2];
            } else {
                const uint8_t* p = img->data[1] + static_cast<int64_t>(y / 2) * img->stride[1] + 2 * (x / 2);
                U = fmt == kVIFormatNV21 ? p[1] : p[0];
                V = fmt == kVIFormatNV21 ? p[0] : p[1];
            }
            float B, G, R, Hh, Ss, Vv;
            VYuv2RgbPix(&B, &G, &R, Y, U, V);
            VRgb2HsvPix(&Hh, &Ss, &Vv, B, G, R, 0.5f);
            sy[samples] = Y;
            su[samples] = U;
            sv[samples] = V;
            sh[samples] = Hh;
            fs[samples] = Ss;
            fv[samples] = Vv;
            ++samples;
            if (split) {
                // Bins of 0.01 in hue; the limits keep values at or beyond the ends inside the 101
                // counters.
                const int32_t bin = std::min(std::max(static_cast<int32_t>(Hh * 100.0f), 0), 100);
                // Positive means that the row lies above the line in the image, since rows count
                // downwards.
                if (k * col + c - row > 0) {
                    ++hueUp[bin];
                    ++nUp;
                } else {
                    ++hueLow[bin];
                    ++nLow;
                }
            }
        }
    }
    if (nUp > 0 && nLow > 0) {
        // Walks up until half of the counts are used up. With 10 samples and counts 3, 4, 3 in
        // three neighbouring bins, 5 falls to 2 and then to -2, so the middle bin is the median.
        auto median = [](const uint32_t* hist, int64_t count) {
            int64_t rest = static_cast<int64_t>(static_cast<double>(count) * 0.5);
            for (int32_t i = 0; i <= 100; ++i) {
                rest -= hist[i];
                if (rest < 1) return i;
            }
            return 0;
        };
        const int32_t d = std::abs(median(hueUp, nUp) - median(hueLow, nLow));
        float w;
        // The further apart the hues of the two sides are, the weaker the effect, as under
        // coloured side light. The pieces join: a difference of 15 gives 0.72, 18 gives 0.3 from
        // either formula, 24 gives 0.15, and from 30 on the weight is 0.
        if (d <= 13) {
            w = 1.0f;
        } else if (d <= 18) {
            w = 1.0f - 0.14f * static_cast<float>(d - 13);
        } else if (d <= 30) {
            w = 0.3f - 0.025f * static_cast<float>(d - 18);
        } else {
            w = 0.0f;
        }
        *hueWeight = w;
    }
    // The extremes start at the opposite ends of the range, so the first sample replaces them.
    float maxH = 0.0f, maxS = 0.0f, maxV = 0.0f, minH = 1.0f, minS = 1.0f, minV = 1.0f;
    int64_t pale = 0, hueLowN = 0, hueHighN = 0, satHigh = 0;
    // The fixed limits keep a minimum width around the usual skin hue. For a target of 0.52 the
    // low limit is 0.48 from the target, while the high one is 0.58, because 0.56 would be too
    // narrow.
    const float lowHue = std::min(targetH - 0.04f, 0.49f), highHue = std::max(targetH + 0.04f, 0.58f);
    for (int64_t i = 0; i < samples; ++i) {
        const float Hh = sh[i], Ss = fs[i], Vv = fv[i];
        maxH = std::max(maxH, Hh);
        maxS = std::max(maxS, Ss);
        maxV = std::max(maxV, Vv);
        minH = std::min(minH, Hh);
        minS = std::min(minS, Ss);
        minV = std::min(minV, Vv);
        if (Ss < targetS - 0.03f && Hh < targetH - 0.02f) ++pale;
        if (Hh < lowHue) ++hueLowN;
        if (Hh > highHue) ++hueHighN;
        if (Ss > targetS + 0.04f) ++satHigh;
    }
    // Equal defaults make the range 0 when no pixel was counted.
    uint8_t yLow = 200, yHigh = 200;
    _GetYRange(lumaHist, counted, &yLow, &yHigh);
    auto frac = [&](int64_t count) {
        return samples == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(samples);
    };
    auto c01 = [](float v) { return std::min(std::max(v, 0.0f), 1.0f); };
    stat->f32FracPale = c01(frac(pale));
    stat->f32FracHueLow = c01(frac(hueLowN));
    stat->f32FracHueHigh = c01(frac(hueHighN));
    stat->f32FracSatHigh = c01(frac(satHigh));
    stat->f32SkinArea = c01(static_cast<float>(counted) / static_cast<float>(n));
    stat->f32YRange = c01(static_cast<float>(yHigh - yLow) / 255.0f);
    stat->f32MaxH = c01(maxH);
    stat->f32MaxS = c01(maxS);
    stat->f32MaxV = c01(maxV);
    stat->f32MinH = c01(minH);
    stat->f32MinS = c01(minS);
    stat->f32MinV = c01(minV);
    if (samples == 0) {
        *medianYUV = 0;
        // The statistics are already written at this point, so the caller can keep them although
        // there is no median colour.
        return -100;
    }
    *medianYUV = VGetMedian_U8(sy, samples) << 16 | VGetMedian_U8(su, samples) << 8 | VGetMedian_U8(sv, samples);
    return V_OK;
}

// ================================================================ analysis

namespace {

// What an analysis writes into the handle; committed only when the call gets that far.
struct Analysis {
    // Starts as a copy of the handle's values, so whatever an analysis does not reach is committed
    // unchanged.
    float skinH, skinS, skinV;
    TORV_SkinStat stat;
    int64_t rampCount;
    bool outlineSet;
    FaceOutlines outlines;  // the new outline copy (points owned until committed)
    bool workSet;
    VMask work;  // the new work mask (owned until committed)
    uint8_t clipLow, clipHigh;
    float lumaWeight;
    int64_t frameCount;
};

// Ownership moves to the handle, so the points must have been released from the Scratch before;
// otherwise they would be freed twice. The old points go first.
void commitOutlines(TORV_Handle* h, Analysis* a) {
    VMemFree(nullptr, h->outlines.points);
    h->outlines = a->outlines;
    a->outlines.points = nullptr;
}

// The part that an analysis ending early may commit as well. Work mask, clip bounds, luma weight
// and frame count are not in it, so an early end does not count as a completed analysis.
void commitPre(TORV_Handle* h, Analysis* a) {
    h->f32SkinH = a->skinH;
    h->f32SkinS = a->skinS;
    h->f32SkinV = a->skinV;
    h->stat = a->stat;
    h->i64RampCount = a->rampCount;
    if (a->outlineSet) commitOutlines(h, a);
}

// Collects all results in an Analysis and writes the handle at the end, so an ordinary error
// leaves the handle as it was. Three early ends still commit a part: preview without a face, a
// frame without usable skin samples, and a median colour outside the valid range.
int preprocess(TORV_Handle* h, const VImage* img, const FaceOutlines* outlines, const VImage* pmskFace) {
    const TORV_Param* p = h->pParam;
    const bool preview = h->i64IsPreview == 1;
    const int32_t enable = p != nullptr ? p->i32Enable : 1;
    const float Ht = p != nullptr ? p->f32TargetH : kDefaultH;
    const float St = p != nullptr ? p->f32TargetS : kDefaultS;
    const float Vt = p != nullptr ? p->f32TargetV : kDefaultV;
    const float LH = static_cast<float>(p != nullptr ? p->i32LevelH : 100);
    const float LS = static_cast<float>(p != nullptr ? p->i32LevelS : 100);
    const float LV = static_cast<float>(p != nullptr ? p->i32LevelV : 100);
    // A switched-off preview changes nothing, the ramp included, and continues from the same state
    // when switched on again. Capture does not look at the switch.
    if (preview && enable == 0) return V_OK;
    if (!planesReady(img)) return V_ERR_NULL;

    Analysis a;
    memset(&a, 0, sizeof(a));
    a.skinH = h->f32SkinH;
    a.skinS = h->f32SkinS;
    a.skinV = h->f32SkinV;
    a.stat = h->stat;
    a.rampCount = h->i64RampCount;
    a.clipLow = h->u8YClipLow;
    a.clipHigh = h->u8YClipHigh;
    a.lumaWeight = h->f32LumaWeight;
    // Before the first measurement the targets stand in for the skin colour. The distance from
    // skin to target is then 0, so an apply before any colour was found asks for no move.
    if (h->i64FrameCount == 0) {
        a.skinH = Ht;
        a.skinS = St;
        a.skinV = Vt;
    }
    a.stat.f32Ramp = 1.0f;
    const bool faces = hasFaces(outlines);
    if (preview) {
        // The ramp is taken from the count before this frame changes it. A stored 30 gives 0.5,
        // and the first frame with a face gives 0. The limits also bring back a stored -1 or 61.
        const int64_t count = std::min<int64_t>(std::max<int64_t>(a.rampCount, 0), kRampFrames);
        a.stat.f32Ramp = static_cast<float>(count) / static_cast<float>(kRampFrames);
        if (!faces) {
            // Without a face the count runs down again and the last skin colour, strengths and
            // outlines are kept, so the effect fades out over the following frames and does not
            // break off at once.
            a.rampCount = count - 1;
            commitPre(h, &a);
            return V_OK;
        }
        a.rampCount = count + 1;
    }
    const bool withPoints = outlines != nullptr && outlines->points != nullptr;
    // More points per face would overrun the fixed outline copy below.
    if (withPoints && outlines->pointsPerFace > kOutlinePoints) return V_ERR_UNSUPPORTED;
    const bool faceMask = pmskFace != nullptr && pmskFace->data[0] != nullptr && pmskFace->width >= 1 &&
                          pmskFace->height >= 1;
    // Capture can work from a face mask or from outlines, but needs one of them. In preview the
    // faces are known to be there at this point.
    if (!faceMask && !faces) return V_ERR_PARAM;

    Scratch s;
    int res = V_OK;
    // Formats read directly; any other is converted to NV21.
    const uint32_t fmt = img->format;
    // Preview statistics read three formats. Capture goes on to VGetHist_NV21, which refuses
    // anything but NV21.
    const bool direct = preview ? (fmt == kVIFormatNV12 || fmt == kVIFormatNV21 || fmt == kVIFormatYV12)
                                : fmt == kVIFormatNV21;
    const VImage* frame = img;
    if (!direct) {
        if (preview) BLOGE("Input image's format is WRONG!!!");
        VImage* t = s.img();
        res = VImgCreate(nullptr, t, W(img), H(img), kVIFormatNV21);
        if (res == V_OK) res = VImgConvert(img, t);
        if (res != V_OK) return res;
        frame = t;
    }
    // Outline copy: at most 8 faces of at most 120 points.
    a.outlineSet = true;
    if (withPoints) {
        int32_t* pts = static_cast<int32_t*>(s.block(8 * kOutlinePairs));
        if (pts == nullptr) {
            VLOG_ALLOC(kOutlinePairs);
            return V_ERR_NOMEM;
        }
        const int32_t n = std::max(std::min(outlines->faceCount, kOutlineFaces), 0);
        const int32_t ppf = std::max(outlines->pointsPerFace, 0);
        memset(pts, 0, 8 * kOutlinePairs);
        // At most 8 faces of 120 points, so the copy stays within the block. The rest of the block
        // remains zero.
        memcpy(pts, outlines->points, 8 * static_cast<size_t>(n) * ppf);
        // The Scratch still owns the points, so the error returns from here on free them without
        // further care.
        a.outlines.points = pts;
        a.outlines.pointsPerFace = ppf;
        a.outlines.faceCount = n;
    }
    const bool copyFaces = hasFaces(&a.outlines);
    // Analysis image.
    const VImage* small = frame;
    // Capture analyses a quarter-size copy to save time, with even sides for the chroma plane:
    // 1086 rows give 271, made 270. Smaller frames are used as they are. Preview reads the frame
    // directly, since it samples 100 x 100 cells at most.
    if (!preview && W(frame) >= 200 && H(frame) >= 200) {
        VImage* t = s.img();
        res = VImgCreate(nullptr, t, (W(frame) / 4) & ~1, (H(frame) / 4) & ~1, kVIFormatNV21);
        if (res == V_OK) res = VImgResize(nullptr, frame, t, 1);
        if (res != V_OK) return res;
        small = t;
    }
    // Analysis mask.
    VMask* mask = s.mask();
    // Preview starts from a full mask even when a face mask is given, and leaves the selection to
    // the outlines. A capture face mask is copied, because the next step changes it and the
    // caller's pixels must stay as they are.
    if (preview || !faceMask) {
        const int32_t side = preview ? 100 : kSegSide;
        res = VMaskCreate(nullptr, mask, side, side);
        if (res != V_OK) return res;
        fillMask(mask, 255);
    } else {
        res = VMaskCreate(nullptr, mask, W(pmskFace), H(pmskFace));
        if (res != V_OK) return res;
        for (int32_t y = 0; y < mask->height; ++y) {
            memcpy(mask->data + static_cast<int64_t>(y) * mask->pitch,
                   pmskFace->data[0] + static_cast<int64_t>(y) * pmskFace->stride[0], mask->width);
        }
    }
    FaceOutlines maskOutlines;
    memset(&maskOutlines, 0, sizeof(maskOutlines));
    if (copyFaces) {
        // The outlines are in frame coordinates and are brought to the mask's grid, which both the
        // warp and the split line of the statistics expect.
        res = scaleOutlines(&s, &a.outlines, mask->width, W(img), mask->height, H(img), &maskOutlines);
        if (res != V_OK) return res;
        res = _WipeOffFiveOrgan(mask, &maskOutlines, h->i64IsPreview);
        if (res != V_OK) {
            VLOG_FAIL_NAME("_WipeOffFiveOrgan", res);
            return res;
        }
    }
    float hueWeight = 1.0f;
    uint32_t median = 0;
    res = _CalcSkinStat_HSV(small, mask, copyFaces ? &maskOutlines : nullptr, h->i64IsPreview, &median, &a.stat,
                            &hueWeight, Ht, St);
    if (res != V_OK) {
        // Without a colour sample the ramp, the statistics and the outlines are still kept, while
        // the skin colour stays as before. The code is passed on, so the caller can tell this case
        // from a success.
        if (res == -100) {
            a.outlines.points = static_cast<int32_t*>(s.release(a.outlines.points));
            commitPre(h, &a);
        }
        return res;
    }
    float b, g, r, Hm, Sm, Vm;
    // Unpacks the medians: luma from bit 16 up, then U, then V. They are taken per channel, so the
    // triple need not occur in any pixel.
    VYuv2RgbPix(&b, &g, &r, static_cast<float>(median >> 16), static_cast<float>((median >> 8) & 255),
                static_cast<float>(median & 255));
    VRgb2HsvPix(&Hm, &Sm, &Vm, b, g, r, 0.5f);
    auto in01 = [](float v) { return v >= 0.0f && v <= 1.0f; };
    // A median colour that cannot be used ends the call without an error. The skin colour stays at
    // its old value and the frame count stands still, so the next frame is still treated as the
    // first if none has completed.
    if (median == 0 || !in01(Hm) || !in01(Sm) || !in01(Vm)) {
        a.outlines.points = static_cast<int32_t*>(s.release(a.outlines.points));
        commitPre(h, &a);
        return V_OK;
    }
    VMask* work = s.mask();
    if (!preview) {
        a.skinH = Hm;
        a.skinS = Sm;
        a.skinV = Vm;
        res = faceMask ? VMaskCreate(nullptr, work, W(pmskFace), H(pmskFace))
                       : VMaskCreate(nullptr, work, kSegSide, kSegSide);
        if (res == V_OK) res = VSkinMask_Bayes_YUV(nullptr, small, work);
        // The maximum adds the face mask to the colour-based skin mask, so that face areas whose
        // colour was not recognised are treated as well.
        if (res == V_OK && faceMask) {
            for (int32_t y = 0; y < work->height; ++y) {
                uint8_t* d = work->data + static_cast<int64_t>(y) * work->pitch;
                const uint8_t* f = pmskFace->data[0] + static_cast<int64_t>(y) * pmskFace->stride[0];
                for (int32_t x = 0; x < work->width; ++x) d[x] = std::max(d[x], f[x]);
            }
        }
        // Softens the mask borders, so that the moves fade out at the edge of the skin.
        if (res == V_OK) res = VBlkSmooth_opt(nullptr, work, work, 3, 1);
        if (res != V_OK) return res;
        a.workSet = true;
    } else {
        // The first completed frame takes the measured colour as it is, so the effect does not
        // start from the defaults.
        if (h->i64FrameCount < 1) {
            a.skinH = Hm;
            a.skinS = Sm;
            a.skinV = Vm;
        } else {
            // The hue step is limited to 0.1 before blending, so one bad frame shifts it by less
            // than 0.008. The blend takes 20/256 of the new value: a saturation of 0.20 with 0.30
            // measured becomes about 0.208.
            const float hc = std::min(std::max(Hm, h->f32SkinH - 0.1f), h->f32SkinH + 0.1f);
            a.skinH = (h->f32SkinH * 236.0f + hc * 20.0f) / 256.0f;
            a.skinS = (h->f32SkinS * 236.0f + Sm * 20.0f) / 256.0f;
            a.skinV = (h->f32SkinV * 236.0f + Vm * 20.0f) / 256.0f;
        }
        // Preview replaces the work mask when a face mask is given. Otherwise the handle keeps the
        // one it has.
        if (faceMask) {
            res = VMaskCreate(nullptr, work, W(pmskFace), H(pmskFace));
            if (res != V_OK) return res;
            for (int32_t y = 0; y < work->height; ++y) {
                memcpy(work->data + static_cast<int64_t>(y) * work->pitch,
                       pmskFace->data[0] + static_cast<int64_t>(y) * pmskFace->stride[0], work->width);
            }
            a.workSet = true;
        }
    }
    if (!preview) {
        uint32_t* hist = static_cast<uint32_t*>(s.block(256 * 4));
        if (hist == nullptr) {
            VLOG_ALLOC(256);
            return V_ERR_NOMEM;
        }
        // VGetHist_NV21 adds to the counters, so they have to be cleared.
        memset(hist, 0, 256 * 4);
        res = VGetHist_NV21(small, 1, hist);
        if (res != V_OK) return res;
        uint8_t clip[2] = {a.clipLow, a.clipHigh};
        VGetHistClipRange(hist, W(small), H(small), clip);
        a.stat.f32Ramp = 1.0f;
        // The bounds are held to 5..30 and 225..250. An image with little contrast therefore
        // cannot bring them close together, which would make the contrast maps very steep.
        // Measured bounds of 2 and 253 become 5 and 250.
        a.clipLow = std::min<uint8_t>(std::max<uint8_t>(clip[0], 5), 30);
        a.clipHigh = std::min<uint8_t>(std::max<uint8_t>(clip[1], 225), 250);
    }
    // Strengths with this frame's skin colour.
    TORV_Handle now = *h;
    now.f32SkinH = a.skinH;
    now.f32SkinS = a.skinS;
    now.f32SkinV = a.skinV;
    float sH = 1.0f, sS = 1.0f, sV = 1.0f;
    if (p != nullptr) _CalcAdjustStrength(&now, &a.stat, &sH, &sS, &sV);
    const float pos = _GetFacePosWeight(W(img), H(img), outlines);
    // All weights multiply, so a single 0, for instance from strongly different face sides,
    // switches the effect off.
    sH = pos * (sH * hueWeight);
    sS = pos * (sS * hueWeight);
    sV = pos * (sV * hueWeight);
    if (p != nullptr && p->i32AreaWeight == 1) {
        const float area = _GetFaceAreaWeight(W(img), H(img), outlines, kTorvFaceAreaKnots);
        sH *= area;
        sS *= area;
        sV *= area;
    }
    // The outlines are scaled once more, this time to the analysis image, whose luma is read here.
    // The step may lower or raise all three strengths and is left out in preview.
    if (!preview && copyFaces && mask->data != nullptr) {
        FaceOutlines scaled;
        res = scaleOutlines(&s, &a.outlines, W(small), W(img), H(small), H(img), &scaled);
        if (res != V_OK) return res;
        float lw = 1.0f;
        // The distance is measured from V without its offset. A measured V of 0.70 gives 0.56, and
        // with a target of 0.85 the call gets 0.29.
        const float Ve = a.skinV - a.stat.f32OffsetV;
        _GetLumaWeight(small, mask, &scaled, &sH, &sS, &sV, &lw, Vt - Ve);
        a.lumaWeight = lw;
    }
    // Preview blends the strengths over time like the colour, and capture takes them directly.
    // With an old strength of 80, a level of 100 and a weight of 0.5 the result is (18880 + 1000)
    // / 256 = 77.7, stored as 77.
    auto level = [&](int64_t old, float L, float st) -> int64_t {
        if (preview && h->i64FrameCount >= 1) {
            return static_cast<int64_t>((static_cast<float>(old * 236) + 20.0f * L * st) / 256.0f);
        }
        return static_cast<int64_t>(L * st);
    };
    a.stat.i64StrengthH = level(h->stat.i64StrengthH, LH, sH);
    a.stat.i64StrengthS = level(h->stat.i64StrengthS, LS, sS);
    a.stat.i64StrengthV = level(h->stat.i64StrengthV, LV, sV);
    // Commit.
    a.outlines.points = static_cast<int32_t*>(s.release(a.outlines.points));
    // The points were released from the Scratch just before; in the other order both owners would
    // free them.
    commitPre(h, &a);
    if (a.workSet) {
        VMaskFree(nullptr, &h->mskWork);
        h->mskWork = *work;
        // Clearing the slot keeps the Scratch from freeing the pixels that the handle has just
        // taken over.
        memset(work, 0, sizeof(*work));
    }
    h->u8YClipLow = a.clipLow;
    h->u8YClipHigh = a.clipHigh;
    h->f32LumaWeight = a.lumaWeight;
    // From the first completed analysis on, this count turns on the blending of colour, strengths
    // and parameters in preview.
    h->i64FrameCount += 1;
    return V_OK;
}

}  // namespace

// Checks the input that preprocess relies on, and passes its result on unchanged, including the
// -100 of a frame without skin samples.
int32_t TORV_Preprocess(TORV_Handle* h, const VImage* img, const FaceOutlines* outlines, const VImage* pmskFace) {
    int res = V_OK;
    if (img == nullptr) {
        res = V_ERR_NULL;
    } else if (img->height < 1 || img->width < 1) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORV_Preprocess", res);
        return res;
    }
    if (outlines != nullptr) {
        BLOGI("\t%s Start! with W=%d, H=%d, fmt=X%0x, face num=%d, outline Pts=%d ", "TORV_Preprocess", W(img),
              H(img), img->format, outlines->faceCount, outlines->pointsPerFace);
        if (pmskFace != nullptr) {
            BLOGI("\tpmskFace w=%d, h=%d\n", W(pmskFace), H(pmskFace));
        } else {
            BLOGI("\tpmskFace = null\n");
        }
    }
    const Clock::time_point start = Clock::now();
    if (h == nullptr) {
        res = V_ERR_NULL;
    } else if ((h->pParam != nullptr && !paramInRange(h->pParam)) || !_OutlinesNearFrame(outlines, W(img), H(img))) {
        // A capture handle reads the caller's record, which may have changed since it was stored.
        res = V_ERR_PARAM;
    } else {
        res = preprocess(h, img, outlines, pmskFace);
    }
    if (res != V_OK) VLOG_FAIL_NAME("TORV_Preprocess", res);
    BLOGI("\t%s End! res=%d, time=%.2fms\n", "TORV_Preprocess", res, msSince(start));
    return res;
}

// ================================================================ apply

namespace {

// VSkinColorAdjust_HSV on rows [y0, y1) of the frame, held in hsvRows.
int adjustRows(float* hsvRows, int64_t width, int64_t height, int64_t y0, int64_t y1, const VMask* luma,
               const VMask* mask, const TORV_SkinStat* stat, const TORV_Param* param, float Ha, float Sa, float Va) {
    if (hsvRows == nullptr || stat == nullptr || param == nullptr) return V_ERR_NULL;
    if (width < 1 || height < 1) return V_ERR_PARAM;
    // The three shares combine the fade-in with the strengths of the analysis: a ramp of 0.5 and a
    // strength of 77 give 0.385. At ramp 0 all three are 0.
    const float ramp = stat->f32Ramp;
    const float kH = ramp * static_cast<float>(stat->i64StrengthH) / 100.0f;
    const float kS = ramp * static_cast<float>(stat->i64StrengthS) / 100.0f;
    const float kV = ramp * static_cast<float>(stat->i64StrengthV) / 100.0f;
    // The moves get the distance from the analysed colour to the target, so they vanish when the
    // skin already has the target colour.
    return VSkinConsistencyRows_F32(hsvRows, width, height, y0, y1, luma, mask, stat, Ha, Sa, Va, kH, kS, kV,
                                    param->f32TargetH - Ha, param->f32TargetS - Sa, param->f32TargetV - Va);
}

// Rows of HSV worked on at a time: the float rows stay in cache between the conversions and the moves.
constexpr int32_t kHsvBandRows = 16;

// NV21 to HSV, moves(band, y0, y1) and back, band by band over the frame (bands of even height, so
// each starts on a chroma row). dst may be src itself, band for band.
template <typename Moves>
int hsvBands(const VImage* src, VImage* dst, float* band, int32_t bandRows, Moves moves) {
    const int32_t h = static_cast<int32_t>(src->height);
    int res = V_OK;
    // bandRows has to be even, or a later band would start in the middle of a chroma row. On an
    // error the loop stops, and bands already written stay in dst.
    for (int32_t y0 = 0; y0 < h && res == V_OK; y0 += bandRows) {
        const int32_t y1 = std::min(y0 + bandRows, h);
        VImage in = VImgGetOffset(src, 0, y0);
        // in and out are views with a shortened height on the images' own pixels. A band is read
        // completely before it is written back, which is what allows dst to be src.
        in.height = static_cast<uint32_t>(y1 - y0);
        VImage out = VImgGetOffset(dst, 0, y0);
        out.height = in.height;
        res = VImgNV21ToHSV_neon(&in, band);
        if (res == V_OK) res = moves(band, y0, y1);
        if (res == V_OK) res = VImgHSVToNV21_neon(band, &out);
    }
    return res;
}

}  // namespace

int VSkinColorAdjust_HSV(float* hsv, int64_t width, int64_t height, const VMask* luma, const VMask* mask,
                         const TORV_SkinStat* stat, const TORV_Param* param, float Ha, float Sa, float Va) {
    return adjustRows(hsv, width, height, 0, height, luma, mask, stat, param, Ha, Sa, Va);
}

void _StripeRows(int32_t height, int32_t rows[kTorvStripeNum][2]) {
    const int32_t s = (height - 3) / 4;
    int32_t y0 = 0;
    for (int32_t k = 0; k < kTorvStripeNum; ++k) {
        // Inner bounds are rounded up to multiples of 8, which are whole pairs of quarter rows. A
        // height of 1080 gives s = 269 and bounds 272, 544, 816 and 1080. At a height of 8 the
        // first stripe takes all rows and the others are empty.
        const int32_t y1 = k == kTorvStripeNum - 1 ? height : std::min((y0 + s + 7) / 8 * 8, height);
        rows[k][0] = y0;
        rows[k][1] = std::max(y1, y0);
        y0 = rows[k][1];
    }
}

namespace {

inline VMask lumaView(const VImage* img) {
    return {img->data[0], img->stride[0], W(img), H(img)};
}

// Rows [from, to) of plane p set to row src.
void repeatRow(VImage* img, int p, int32_t src, int32_t from, int32_t to, int32_t bytes) {
    // The source row must lie outside [from, to), since memcpy may not copy a row onto itself. An
    // empty range writes nothing.
    const uint8_t* s = img->data[p] + static_cast<int64_t>(src) * img->stride[p];
    for (int32_t y = from; y < to; ++y) memcpy(img->data[p] + static_cast<int64_t>(y) * img->stride[p], s, bytes);
}

// Shrinks the stripe to a quarter of its size, applies contrast and colour moves there, and lets
// VImgRebuild make the full-size rows from the input, the unmoved quarter image and the moved one.
// The float work is thus done on about a sixteenth of the pixels.
int pyramidHSV(TorvStripeTask* t) {
    const VImage* in = t->imgIn;
    VImage* out = t->imgOut;
    if (in == nullptr || out == nullptr || t->mskWork == nullptr || t->param == nullptr || t->stat == nullptr ||
        t->clip == nullptr) {
        return V_ERR_NULL;
    }
    if (in->width != out->width || in->height != out->height || t->mskWork->data == nullptr) return V_ERR_NULL;
    if (in->format != kVIFormatNV21 || out->format != kVIFormatNV21) return V_ERR_FORMAT;
    const int32_t Wf = W(in), Hf = H(in), y0 = t->y0, y1 = t->y1;
    int res = V_OK;
    if (t->x0 != 0 || t->x1 != Wf || y0 < 0 || y1 > Hf || y0 > y1) res = V_ERR_PARAM;
    if (res == V_OK && y0 == y1) return V_OK;  // an empty stripe has nothing to do
    // Stripe bounds on whole quarter-row pairs; the last stripe ends at the frame's last row.
    if (res == V_OK && (y0 % 8 != 0 || (y1 != Hf && y1 % 8 != 0))) res = V_ERR_PARAM;
    // Rounded down to even for the chroma plane. The width must still divide by it to 4: 1082
    // gives 270 and passes, while 14 gives 2 and a factor of 7 and is refused.
    const int32_t wq = (Wf / 4) & ~1;
    if (res == V_OK && (Wf % 2 != 0 || Hf % 2 != 0 || Hf < 8 || wq < 2 || (Wf != 4 * wq && Wf / wq != 4))) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("_Pyramid_HSV", res);
        return res;
    }
    // Quarter rows with margins; rows past the last whole quarter row repeat it.
    const int32_t Hq = Hf / 4;
    // Two quarter rows of margin on each inner side give the rebuild neighbours across the stripe
    // border. r0 stays even, so it falls on a chroma row. For the stripe from 272 to 544 of a
    // 1080-row frame, r0 is 66 and r1 is 138.
    const int32_t r0 = y0 < 8 ? 0 : y0 / 4 - 2;
    const int32_t r1 = std::min(Hq, y1 / 4 + 2);
    const int32_t n = r1 - r0;
    // The quarter image needs an even height and has to cover the stripe's last rows. In a frame
    // of 1084 rows the last stripe starts at 816: r0 is 202, r1 is 271 and n is 69, so qh becomes
    // 70.
    const int32_t qh = std::max(n + (n & 1), 2 * ((y1 + 7) / 8) - r0);
    Scratch s;
    VImage* Q = s.img();
    res = VImgCreate(t->mem, Q, wq, qh, kVIFormatNV21);
    float* hsv = nullptr;
    const int32_t bandRows = std::min(n + (n & 1), kHsvBandRows);
    if (res == V_OK) {
        hsv = static_cast<float*>(s.block(12 * static_cast<int64_t>(wq) * bandRows));
        if (hsv == nullptr) {
            VLOG_ALLOC(3 * static_cast<int64_t>(wq) * bandRows);
            res = V_ERR_NOMEM;
        }
    }
    // Source rows of the quarter image: the frame where it has them, else a copy that repeats its
    // last luma and chroma rows.
    VImage A = VImgGetOffset(in, 0, 4 * r0);
    // This view can run past the end of the frame; the next branch then replaces it before it is
    // read. With 1084 rows it would need row 1088, so 276 real rows are copied and the last one is
    // repeated up to 280.
    A.height = static_cast<uint32_t>(4 * qh);
    if (res == V_OK && 4 * (r0 + qh) > Hf) {
        VImage* ext = s.img();
        res = VImgCreate(t->mem, ext, Wf, 4 * qh, kVIFormatNV21);
        if (res == V_OK) {
            const int32_t rows = Hf - 4 * r0;
            VImage src = A;
            src.height = static_cast<uint32_t>(rows);
            VImage dst = *ext;
            dst.height = static_cast<uint32_t>(rows);
            res = VImgCopy(&src, &dst);
            repeatRow(ext, 0, rows - 1, rows, 4 * qh, Wf);
            repeatRow(ext, 1, rows / 2 - 1, rows / 2, 2 * qh, Wf);
            A = *ext;
        }
    }
    VImage* Q0 = s.img();
    if (res == V_OK) res = VImgResize(t->mem, &A, Q, 1);
    if (res == V_OK) res = VImgCreate(t->mem, Q0, wq, qh, kVIFormatNV21);
    // Q0 keeps the quarter image from before the moves, because the rebuild needs both states. The
    // copy has to be made before the bands below change Q.
    if (res == V_OK) res = VImgCopy(Q, Q0);
    // Mask rows of the stripe.
    const VMask* mw = t->mskWork;
    const int32_t M = mw->height;
    // Cuts out the mask rows that belong to quarter rows r0 to r1. With 200 mask rows and 270
    // quarter rows, 66 and 138 become 48 and 102. At least one row is kept when the mask is very
    // low.
    const int32_t m0 = static_cast<int32_t>(static_cast<int64_t>(M) * r0 / Hq);
    const int32_t m1 = std::max(static_cast<int32_t>(static_cast<int64_t>(M) * r1 / Hq), std::min(m0 + 1, M));
    const VMask mview = {mw->data + static_cast<int64_t>(m0) * mw->pitch, mw->pitch, mw->width, m1 - m0};
    VImage Qv = *Q;
    // Shares its pixels with Q, so the moves change Q in place, but only its n real rows.
    Qv.height = static_cast<uint32_t>(n);
    const VMask qluma = lumaView(&Qv);
    if (res == V_OK) {
        res = hsvBands(&Qv, &Qv, hsv, bandRows, [&](float* band, int32_t r0b, int32_t r1b) {
            // Contrast comes first and the colour move works on its result. Both are told a height
            // of n, which matches the cut-out mask, so row 0 of the quarter image meets row 0 of
            // the view. The luma view still shows the band's values from before the contrast, as a
            // band is written back after both moves.
            int rc = VContrastVRows_HSV(band, wq, n, r0b, r1b, &mview, t->clip, t->param->i32BackG,
                                        t->param->i32Skin);
            if (rc == V_OK) {
                rc = adjustRows(band, wq, n, r0b, r1b, &qluma, &mview, t->stat, t->param, t->f32SkinH,
                                t->f32SkinS, t->f32SkinV);
            }
            return rc;
        });
    }
    if (res == V_OK) {
        // Whole chroma quarter rows of this stripe: those covering four frame chroma rows.
        const int32_t nc = std::min(Hf / 8 - r0 / 2, qh / 2);
        // Rows of Q from n on have not gone through the moves, so they repeat the last row that
        // has. Q0 is filled in the same way, so both images still correspond row for row. With n =
        // 69 and qh = 70, luma row 69 copies row 68.
        for (VImage* q : {Q0, Q}) {
            repeatRow(q, 0, n - 1, n, qh, wq);
            repeatRow(q, 1, nc - 1, nc, qh / 2, wq);
        }
        VImage In = VImgGetOffset(in, 0, y0);
        In.height = static_cast<uint32_t>(y1 - y0);
        VImage Out = VImgGetOffset(out, 0, y0);
        Out.height = static_cast<uint32_t>(y1 - y0);
        // y0 / 4 - r0 is where the stripe starts within the quarter images: 0 for the first stripe
        // and 2, the margin, for the later ones.
        res = VImgRebuild(t->mem, &In, Q0, Q, y0 / 4 - r0, 1, &Out, &t->band);
    }
    if (res != V_OK) VLOG_FAIL_NAME("_Pyramid_HSV", res);
    return res;
}

// Adapts the stripe to the pool's callback form. The outcome stays in the task's result field,
// where runCapture picks it up after waiting.
int stripeTask(void* ctx, uint32_t index, uint32_t /*reserved*/) {
    _Pyramid_HSV(static_cast<TorvStripeTask*>(ctx), static_cast<int32_t>(index));
    return 0;
}

// Compares the byte ranges of all plane pairs, row padding included. Luma of one image lying on
// chroma of the other counts too, and ranges that merely touch do not.
bool overlaps(const VImage* a, const VImage* b) {
    for (int p = 0; p < 2; ++p) {
        const uint8_t* a0 = a->data[p];
        const uint8_t* a1 = a0 + static_cast<int64_t>(a->stride[p]) * (p == 0 ? a->height : (a->height + 1) / 2);
        for (int q = 0; q < 2; ++q) {
            const uint8_t* b0 = b->data[q];
            const uint8_t* b1 = b0 + static_cast<int64_t>(b->stride[q]) * (q == 0 ? b->height : (b->height + 1) / 2);
            if (a0 < b1 && b0 < a1) return true;
        }
    }
    return false;
}

// Capture needs an analysis and a frame of even sides of at least 8 whose quarter width (kept even)
// enlarges by 4.
int captureReady(const TORV_Handle* h, const VImage* imgIn) {
    const int32_t Wf = W(imgIn), Hf = H(imgIn);
    if (Wf % 2 != 0 || Hf % 2 != 0 || Wf < 8 || Hf < 8) return V_ERR_PARAM;
    const int32_t wq = (Wf / 4) & ~1;
    if (Wf != 4 * wq && Wf / wq != 4) return V_ERR_PARAM;
    // The work mask exists only after a completed analysis, so this also catches an apply that
    // comes too early.
    return h->mskWork.data == nullptr ? V_ERR_NULL : V_OK;
}

int runCapture(TORV_Handle* h, const VImage* imgIn, VImage* imgOut, const TORV_Param* param) {
    const int32_t Wf = W(imgIn), Hf = H(imgIn);
    // In place, every stripe reads the untouched frame.
    Scratch s;
    const VImage* src = imgIn;
    // The stripes run side by side and read margin rows that belong to their neighbours. Without
    // the copy, one stripe could read rows that another has already written.
    if (overlaps(imgIn, imgOut)) {
        VImage* copy = s.img();
        int res = VImgCreate(nullptr, copy, Wf, Hf, kVIFormatNV21);
        if (res == V_OK) res = VImgCopy(imgIn, copy);
        if (res != V_OK) return res;
        src = copy;
    }
    // One set of flags is shared by all stripes through their band records, and must be zero
    // before the first stripe starts.
    std::atomic<int64_t> flags[kTorvStripeNum];
    for (auto& f : flags) f.store(0);
    int32_t rows[kTorvStripeNum][2];
    _StripeRows(Hf, rows);
    const uint8_t clip[2] = {h->u8YClipLow, h->u8YClipHigh};
    TorvStripeTask tasks[kTorvStripeNum];
    for (int32_t k = 0; k < kTorvStripeNum; ++k) {
        TorvStripeTask& t = tasks[k];
        memset(static_cast<void*>(&t), 0, sizeof(t));
        t.mem = nullptr;
        t.imgIn = src;
        t.imgOut = imgOut;
        t.x0 = 0;
        t.y0 = rows[k][0];
        t.x1 = Wf;
        t.y1 = rows[k][1];
        t.mskWork = &h->mskWork;
        t.stat = &h->stat;
        t.clip = clip;
        t.param = param;
        t.f32SkinH = h->f32SkinH;
        t.f32SkinS = h->f32SkinS;
        t.f32SkinV = h->f32SkinV;
        t.band = {flags, k, kTorvStripeNum};
    }
    const uint32_t id = VTaskPoolRun(h->pPool, stripeTask, tasks, kTorvStripeNum);
    // The tasks, clip bounds, flags and a possible copy of the frame are local, so the function
    // may not return while a stripe is still running.
    VTaskPoolWait(h->pPool, static_cast<int32_t>(id));
    int64_t res = 0;
    // The combined value is V_OK only if all stripes succeeded. The output can then be partly
    // written when one of them failed.
    for (const TorvStripeTask& t : tasks) res |= t.result;
    return static_cast<int>(res);
}

int runPreview(TORV_Handle* h, const VImage* imgIn, VImage* imgOut, const TORV_Param* param) {
    // Band by band unless the output overlaps the input other than as the same planes: then every
    // row is read before any is written.
    const bool same = imgIn->data[0] == imgOut->data[0] && imgIn->data[1] == imgOut->data[1] &&
                      imgIn->stride[0] == imgOut->stride[0] && imgIn->stride[1] == imgOut->stride[1];
    // Bands of up to 16 rows, or fewer for a low frame, rounded up to even. In the overlapping
    // case one band holds the whole frame, which costs more memory but needs no copy of the image.
    const int32_t rows = same || !overlaps(imgIn, imgOut) ? std::min(H(imgIn) + (H(imgIn) & 1), kHsvBandRows)
                                                          : H(imgIn);
    const int64_t count = static_cast<int64_t>(W(imgIn)) * rows * 3;
    float* hsv = static_cast<float*>(VMemAlloc(nullptr, 4 * count));
    if (hsv == nullptr) {
        VLOG_ALLOC(count);
        return V_ERR_NOMEM;
    }
    const VMask luma = lumaView(imgIn);
    // Preview applies the colour move alone; the contrast levels for skin and background have no
    // effect here. Colour, statistics and mask come from the handle as the last analysis left
    // them.
    const int res = hsvBands(imgIn, imgOut, hsv, rows, [&](float* band, int32_t y0, int32_t y1) {
        return adjustRows(band, W(imgIn), H(imgIn), y0, y1, &luma, &h->mskWork, &h->stat, param, h->f32SkinH,
                          h->f32SkinS, h->f32SkinV);
    });
    VMemFree(nullptr, hsv);
    return res;
}

}  // namespace

void _Pyramid_HSV(TorvStripeTask* tasks, int32_t index) {
    if (tasks == nullptr) return;
    tasks[index].result = pyramidHSV(&tasks[index]);
}

// Applies the results of the last TORV_Preprocess to a frame. The input image and the record are
// checked before the rest, because the start message already reads them.
int32_t TORV_RunSkinColor(TORV_Handle* h, const VImage* imgIn, VImage* imgOut, TORV_Param* param) {
    if (imgIn == nullptr || param == nullptr) {
        VLOG_FAIL_NAME("TORV_RunSkinColor", V_ERR_NULL);
        return V_ERR_NULL;
    }
    BLOGI("\t%s Start! %s. With W=%d, H=%d, fmt=X%0x, HSV=(%f, %f, %f), Level=(%d, %d, %d), BackG=%d, Skin=%d\n",
          "TORV_RunSkinColor", kVersionText, W(imgIn), H(imgIn), imgIn->format,
          static_cast<double>(param->f32TargetH), static_cast<double>(param->f32TargetS),
          static_cast<double>(param->f32TargetV), param->i32LevelH, param->i32LevelS, param->i32LevelV,
          param->i32BackG, param->i32Skin);
    const Clock::time_point start = Clock::now();
    int res = V_OK;
    if (h == nullptr || imgOut == nullptr) {
        res = V_ERR_NULL;
    } else if (imgIn->format != kVIFormatNV21 || imgOut->format != kVIFormatNV21) {
        res = V_ERR_FORMAT;
    } else if (!planesReady(imgIn) || !planesReady(imgOut)) {
        res = V_ERR_NULL;
    } else if (imgIn->width != imgOut->width || imgIn->height != imgOut->height || imgIn->width < 1 ||
               imgIn->height < 1 || !paramInRange(param)) {
        res = V_ERR_PARAM;
    } else if (h->i64IsPreview == 1) {
        // The targets come from this call's record, while the strengths were set by the analysis
        // from the handle's own record. A changed level therefore shows only after
        // TORV_SetPreviewParam and another analysis.
        res = runPreview(h, imgIn, imgOut, param);
    } else {
        res = captureReady(h, imgIn);
        // The record is kept by pointer and not copied, and later analyses read it. The caller
        // must keep it alive for as long as the handle is in use. It is stored only once the frame
        // and the analysis have passed the check.
        if (res == V_OK) {
            // A capture handle keeps the caller's record from its first apply on.
            if (h->pParam == nullptr) h->pParam = param;
            res = runCapture(h, imgIn, imgOut, param);
        }
    }
    if (res != V_OK) VLOG_FAIL_NAME("TORV_RunSkinColor", res);
    BLOGI("\t%s End! res=%d, time=%.2fms\n", "TORV_RunSkinColor", res, msSince(start));
    return res;
}
