// The CPU soften: the frame cut into bands, each band's luma Laplacian pyramid filtered from coarse
// to fine under the engine's masks, its chroma pyramids, and the write back once every band has read
// its input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "facebeauty/vfilter.h"
#include "facebeauty/vpyramid.h"
#include "facebeauty/vtaskpool.h"
#include "skin_soften/vsoften_band.h"
#include "skin_soften/vsoften_cf.h"
#include "skin_soften/vsoften_colorblk.h"
#include "skin_soften/vsoften_mask.h"
#include "vsoften_band_internal.h"

namespace {

// Unit of the band split: at the coarsest level a band's height is cut in multiples of 8 rows.
// yuvSoften_MThread also hands the value to the bands as the padding mark of a side that has a
// neighbour.
constexpr int32_t kMinBandRows = 8;
// Black-head strength of levels 0..4; deeper levels get none.
constexpr int32_t kBlackHeadLevel[5] = {0, 50, 90, 50, 0};
// Gain and offset of the coarse-feature capture.
constexpr int32_t kCFGainCtrl[10] = {0, 24, 71, 24, 132, 24, 188, 24, 255, 24};
// Five pairs of table position and value, interpolated into a 256-entry table by
// SkinSoften_CF_Ext_TableByCtrl_Capture: the offset is -7 up to 132, -9 at 188 and -20 at 255.
constexpr int32_t kCFOffsetCtrl[10] = {0, -7, 71, -7, 132, -7, 188, -9, 255, -20};
constexpr int32_t kCFRegionRows = 12;

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
// Division by 2^s rounded up, so an odd size keeps its last sample: 5 at s = 1 gives 3. The sum is
// taken in 64 bits so that a large v cannot overflow.
inline int32_t ceilShift(int32_t v, int32_t s) { return static_cast<int32_t>((static_cast<int64_t>(v) + (1 << s) - 1) >> s); }
// Reflection that repeats the edge sample: with n = 4, -1 gives 0, -2 gives 1 and 4 gives 3. The
// loop reflects again while the result is still outside, so -6 becomes 5 and then 2. n must be at
// least 1, or the loop never ends.
inline int32_t mirrorIndex(int64_t i, int64_t n) {
    while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
    return static_cast<int32_t>(i);
}

// The release store pairs with the acquire load in waitForBands: a band that sees the 1 knows the
// reads made before it are finished, and may overwrite the rows they came from.
inline void setFlag(int32_t* flags, int32_t id) {
    if (flags != nullptr) __atomic_store_n(&flags[id], 1, __ATOMIC_RELEASE);
}

// The source placed at (margins[0], margins[1]) of dst, every margin mirrored however wide it is.
void padMirror(VMask* dst, const VMask* src, const int32_t* margins) {
    const int32_t left = margins[0], top = margins[1];
    for (int32_t y = 0; y < dst->height; ++y) {
        const uint8_t* s = rowOf(src, mirrorIndex(y - top, src->height));
        uint8_t* d = rowOf(dst, y);
        // Clipped to the room right of the left margin. A negative count is turned into 0 below,
        // since memcpy would take it as a huge size.
        const int32_t n = std::min(src->width, dst->width - left);
        memcpy(d + left, s, static_cast<size_t>(std::max(n, 0)));
        // Both side margins read from the source row s and not from d, so the result does not
        // depend on the order of filling. Column left - 1 takes s[0], and the first column after
        // the copied part takes the last source sample.
        for (int32_t x = 0; x < left; ++x) d[x] = s[mirrorIndex(x - left, src->width)];
        for (int32_t x = left + n; x < dst->width; ++x) d[x] = s[mirrorIndex(x - left, src->width)];
    }
}

// rect is left, top, right, bottom. The view shares the samples of m, and the filter steps count
// on this: they write into the view and copy nothing back to the level.
VMask maskView(const VMask* m, const int32_t* rect) {
    const VMaskRect r = {rect[0], rect[1], rect[2], rect[3]};
    return VMaskGetROI(m, &r);
}

// Every record one band allocates.
struct Band {
    // Allocator handle used by the destructor, so it has to be set before the first record is
    // created.
    void* mem = nullptr;
    VMask y[kSoftenLevelNum];
    // Chroma records are indexed by slot and not by pyramid level: the levels flagged in uvFlags
    // take slots 0, 1, 2 and so on, from fine to coarse.
    VMask u[kSoftenLevelNum];
    VMask v[kSoftenLevelNum];
    // Chroma residuals between slot j and slot j + 1, so the last slot in use has none.
    VMaskS16 ures[kSoftenLevelNum];
    VMaskS16 vres[kSoftenLevelNum];
    // Filled when a level is turned into its residual and needed again when the same level is
    // rebuilt, so the record of level i must live until the synthesis of level i.
    VPyrClips clips[kSoftenLevelNum];
    VMask scratch;  // a copy of the level under analysis
    VMask edge;
    VMask cfTex;   // coarse-texture mask of level 1
    VMask cfCopy;  // the region's copy for the light curve
    // The band's own rectangle inside the padded buffer of the level. abs is the same rectangle in
    // frame coordinates at that level, and masks are addressed through it.
    int32_t valid[kSoftenLevelNum][4];
    int32_t abs[kSoftenLevelNum][4];
    // The texture rectangle cut to the band, in frame coordinates of the level.
    int32_t tex[kSoftenLevelNum][4];
    // Mixed coordinates: the columns are those of the frame, because chroma has no side margins,
    // while the rows are those of the padded luma level.
    int32_t uvIn[kSoftenLevelNum][4];
    int64_t uvFlags[kSoftenLevelNum];
    // Everything starts zeroed because runBand can return after any allocation, and the destructor
    // then frees records that were never created.
    Band() {
        memset(y, 0, sizeof(y));
        memset(u, 0, sizeof(u));
        memset(v, 0, sizeof(v));
        memset(ures, 0, sizeof(ures));
        memset(vres, 0, sizeof(vres));
        memset(clips, 0, sizeof(clips));
        memset(&scratch, 0, sizeof(scratch));
        memset(&edge, 0, sizeof(edge));
        memset(&cfTex, 0, sizeof(cfTex));
        memset(&cfCopy, 0, sizeof(cfCopy));
        memset(valid, 0, sizeof(valid));
        memset(abs, 0, sizeof(abs));
        memset(tex, 0, sizeof(tex));
        memset(uvIn, 0, sizeof(uvIn));
        memset(uvFlags, 0, sizeof(uvFlags));
    }
    // Releases whatever the band still holds on success and on early return. Records that runBand
    // has already freed, such as scratch and cfTex, come through here again, which relies on a
    // free leaving its record empty.
    ~Band() {
        for (int32_t i = 0; i < kSoftenLevelNum; ++i) {
            VMaskFree(mem, &y[i]);
            VMaskFree(mem, &u[i]);
            VMaskFree(mem, &v[i]);
            VMaskFreeS16(mem, &ures[i]);
            VMaskFreeS16(mem, &vres[i]);
            VPyrClipsFree(mem, &clips[i]);
        }
        VMaskFree(mem, &scratch);
        VMaskFree(mem, &edge);
        VMaskFree(mem, &cfTex);
        VMaskFree(mem, &cfCopy);
    }
    // A copy would hold the same buffers and free them a second time.
    Band(const Band&) = delete;
    Band& operator=(const Band&) = delete;
};

// Returns from the enclosing function on the first failure. The Band destructor then frees the
// buffers, and oneBlk still raises the band's flag.
#define BAND_CHECK(call)                                        \
    do {                                                        \
        const int _rc = (call);                                 \
        if (_rc != V_OK) {                                      \
            VLOG_FAIL_NAME("_PyNL_U8_OneBlk", _rc);             \
            return _rc;                                         \
        }                                                       \
    } while (0)

// Waits until every band has read its input; 2 after the time-out.
int waitForBands(const int32_t* flags, int32_t n) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int32_t sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += __atomic_load_n(&flags[i], __ATOMIC_ACQUIRE);
        // A flag is 0 or 1, so the sum is the number of bands that no longer need their input.
        if (sum >= n) return V_OK;
        BLOGI("usleep 100 us");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        if (us >= kSoftenBandWaitUs) {
            BLOGE("Invalid Time");
            return V_ERR_PARAM;
        }
    }
}

// The guided step of level i over the band's rows and as many neighbour rows as the radius reaches.
int guideStep(Band& b, int32_t i, const int32_t* pyPad, const SkinSoftenParam* prm, const VMask* mask) {
    const int32_t r = prm->guideRadius[i];
    const int32_t* R = b.valid[i];
    VMask* level = &b.y[i];
    // Neighbour rows are taken only on a side that has a neighbour band, and no more than the
    // padded buffer holds there. With them the filter sees the same samples on both sides of a
    // seam.
    const int32_t a = pyPad[1] > 0 ? std::min(R[1], r) : 0;
    const int32_t c = pyPad[3] > 0 ? std::min(level->height - R[3], r) : 0;
    const int32_t rect[4] = {R[0], R[1] - a, R[2], R[3] + c};
    VMask region = maskView(level, rect);
    // A third of the radius, at least 1: radius 5 gives 1 and radius 9 gives 3. Regions under 33
    // samples on a side, and level 0 regions with an odd size, use 1.
    int32_t s = r < 3 ? 1 : r / 3;
    if (region.width < 33 || region.height < 33) s = 1;
    if (i == 0 && ((region.width & 1) != 0 || (region.height & 1) != 0)) s = 1;
    // The filtered rows go to a buffer of their own because the blend below still needs the
    // unfiltered region as its second input.
    VMask filtered{nullptr, 0, 0, 0};
    int rc = VMaskCreate(b.mem, &filtered, region.width, region.height);
    if (rc != V_OK) return rc;
    const VImage geo = VMaskToImg(&region);
    VImage outImg = VMaskToImg(&filtered);
    // The region is both guide and input. guideLevel counts in steps of 1e-5, so 40 is passed as
    // 0.0004.
    rc = VGuidedfilter_U8Blk(&geo, &geo, &outImg, r, s, static_cast<float>(prm->guideLevel[i]) * 1e-5f);
    // A region too small for the filter is not a failure: the level stays as it was and the band
    // goes on.
    if (rc == V_ERR_UNSUPPORTED) {
        BLOGW("level %d region %dx%d too small for the guided radius %d scale %d", i, region.width, region.height, r,
              s);
        VMaskFree(b.mem, &filtered);
        return V_OK;
    }
    if (rc == V_OK) {
        // Only the top is filled in: the frame row of the region's first row, which lies a rows
        // above the band. Without it the mask would be read a rows too low.
        const int32_t brect[4] = {0, b.abs[i][1] - a, 0, 0};
        rc = _BlendWithMask_U8(&filtered, &region, mask, brect, &region);
    }
    VMaskFree(b.mem, &filtered);
    return rc;
}

// Built once per band in runBand and then shared by all of its levels.
struct CFTables {
    float gain[256];
    float offset[256];
    uint8_t sCurve[256];
};

// Capture and light curve of level i over the band's rows and up to 12 rows of each neighbour, never
// beyond the frame's rows of the level (rows, the frame height at level i).
int coarseStep(Band& b, SkinSoftenEngine* engine, int32_t i, const int32_t* pyPad, const CFTables& t, bool capture,
               bool light, int32_t rows) {
    const SkinSoftenParam* prm = engine->pParam;
    const int32_t* R = b.valid[i];
    // Limited by the rows that exist in the frame above the band. A band starting at row 8 of the
    // coarsest level borrows 8 rows and not 12, so mirrored rows stay out of the region.
    const int32_t a = pyPad[1] > 0 ? std::max(std::min(kCFRegionRows, b.abs[i][1]), 0) : 0;
    const int32_t c = pyPad[3] > 0 ? std::max(std::min(kCFRegionRows, rows - b.abs[i][3]), 0) : 0;
    const int32_t rect[4] = {R[0], R[1] - a, R[2], R[3] + c};
    VMask region = maskView(&b.y[i], rect);
    const int32_t absTop = b.abs[i][1] - a;
    // Copied before the capture changes the region, so the light curve starts from the luma as it
    // was and its result is then blended over the captured rows. When neither step is on, the
    // level is left unchanged.
    int rc = VMaskCreate(b.mem, &b.cfCopy, region.width, region.height);
    if (rc == V_OK) rc = VMaskCopy(&region, &b.cfCopy);
    if (rc == V_OK && capture) {
        // Cut with the same rectangle as the region, so cfTex must have the padded size of the
        // level.
        const VMask guide = maskView(&b.cfTex, rect);
        rc = SkinSoften_CF_Ext_Blk_Capture_neon(b.mem, &region, 3, 100, t.sCurve, t.gain, t.offset, &guide, 10.0f);
    }
    if (rc == V_OK && light) {
        const int32_t band[4] = {0, absTop, 0, absTop + region.height};
        rc = CFLightCurvePorcess_opt(b.mem, &b.cfCopy, engine->pmskCF, band, t.sCurve, prm->cfCurveUp,
                                     prm->cfCurveDown, static_cast<uint32_t>(prm->cfLevel[i]));
        if (rc == V_OK) {
            const int32_t brect[4] = {0, absTop, 0, 0};
            // The mask follows the same split by level as in runBand: pmskSkin for levels 0 and 1,
            // pmskLSkin for coarser ones.
            rc = _BlendWithMask_U8(&b.cfCopy, &region, i <= 1 ? engine->pmskSkin : engine->pmskLSkin, brect, &region);
        }
    }
    // Freed on failure too, because the next level creates this record again at another size.
    VMaskFree(b.mem, &b.cfCopy);
    return rc;
}

int colorStep(Band& b, SkinSoftenEngine* engine, int32_t i, int32_t k, const int32_t* pyPad, int32_t taskID) {
    const SkinSoftenParam* prm = engine->pParam;
    const TORVLAB_Handle* hl = prm->hSkinColorLab;
    // The mode comes from the handle only when skin colour is enabled and the handle has
    // parameters; in all other cases it is 1, the Lab path.
    const int32_t mode = prm->bEnableSkinColor != 0 && hl != nullptr && hl->pParam != nullptr ? hl->pParam->i32Mode : 1;
    BLOGV("taskID %d x %d iSkinColorMode %d", taskID, i, mode);
    if (mode == 1) {
        // Luma comes from level i and chroma from slot k, which stand for the same level. The
        // outputs are the inputs, so the step works in place.
        return proColorBlockLab_opt(b.mem, &b.y[i], &b.u[k], &b.v[k], engine->pmskColor, engine->pmskDecolor,
                                    engine->pmskSkinWithoutFace, engine->pColorLabCtx, b.valid[i], b.uvIn[k], pyPad,
                                    b.abs[i], prm, i, &b.y[i], &b.u[k], &b.v[k], engine->pmskBrighten);
    }
    return proColorBlock_neon(b.mem, &b.y[i], &b.u[k], &b.v[k], engine->pmskColor, engine->pmskDecolor,
                              engine->pmskSkinWithoutFace, engine->pColorHsvCtx, b.valid[i], b.uvIn[k], pyPad,
                              b.abs[i], prm, i, &b.y[i], &b.u[k], &b.v[k]);
}

// uvIn: the frame whose chroma the band reads (out itself unless the bands run on a copy).
int runBand(Band& b, SkinSoftenEngine* engine, const VMask* blkIn, const VImage* uvIn, const VImage* out,
            const int32_t* ov, const int32_t* pyPad, int64_t padW, int64_t padH, int32_t taskID, int32_t* flags) {
    const SkinSoftenParam* prm = engine->pParam;
    const int32_t L = prm->lCurrentPyNum;
    const int32_t W = blkIn->width, Hb = ov[3] - ov[1];
    const int32_t pw = static_cast<int32_t>(padW), ph = static_cast<int32_t>(padH);
    char name[256];
    int32_t uvNum = 0;
    BAND_CHECK(VGetUVProcFlags(b.mem, prm->deColorBlockLevel, prm->bEnableSkinColor, L, b.uvFlags, &uvNum));
    // Colour work needs at least two chroma slots, one to filter and a coarser one to rebuild
    // from, and more than two luma levels.
    const bool colour = uvNum > 1 && L > 2;
    bool texFlag = prm->bEnableAddTexture != 0;
    BLOGV("taskID %d currentPyramidLevel %d uvPyNum %d lMaxPyNum %d bIsEnableColorProc %d bAddTextureFlag %d", taskID,
          L, uvNum, kSoftenLevelNum, colour ? 1 : 0, texFlag ? 1 : 0);
    const int32_t* rt = prm->rtABSTexure;
    int32_t k = 0;
    for (int32_t x = 0; x < L; ++x) {
        // With padding of 7 << L the margins divide exactly at each level. For L = 5 and W = 720
        // the padding is 224: level 2 is 1168 / 4 = 292 wide, its margin is 56 and its valid
        // columns are 56 to 236, which is 180 = 720 / 4.
        const int32_t lw = ceilShift(W + 2 * pw, x), lh = ceilShift(Hb + 2 * ph, x);
        const int32_t mx = pw >> x, my = ph >> x;
        int32_t* V = b.valid[x];
        V[0] = mx;
        V[1] = my;
        V[2] = lw - mx;
        V[3] = lh - my;
        for (int32_t j = 0; j < 4; ++j) b.abs[x][j] = ceilShift(ov[j], x);
        if (texFlag) {
            const int32_t t[4] = {std::max(ov[0], rt[0]), std::max(ov[1], rt[1]), std::min(ov[2], rt[2]),
                                  std::min(ov[3], rt[3])};
            // An empty intersection at one level turns the texture off for the whole band, so no
            // later step sees a rectangle without area.
            if (t[2] <= t[0] || t[3] <= t[1]) {
                texFlag = false;
            } else {
                for (int32_t j = 0; j < 4; ++j) b.tex[x][j] = ceilShift(t[j], x);
                if (b.tex[x][2] <= b.tex[x][0] || b.tex[x][3] <= b.tex[x][1]) texFlag = false;
            }
        }
        BLOGV("taskID %d x %d lPadW %-4d lPadH %-4d lPydW %-4d lPydH %-4d lWidth %-4d lHeight %-4d pUVFlag %d", taskID,
              x, mx, my, lw, lh, V[2] - V[0], V[3] - V[1], static_cast<int>(b.uvFlags[x]));
        BLOGV("taskID %d prtValid[%d]_ltrb      %-4d %-4d %-4d %-4d", taskID, x, V[0], V[1], V[2], V[3]);
        BLOGV("taskID %d prtABSValid[%d]_ltrb   %-4d %-4d %-4d %-4d", taskID, x, b.abs[x][0], b.abs[x][1],
              b.abs[x][2], b.abs[x][3]);
        BLOGV("taskID %d   rtABSTexure[%d]_ltrb %-4d %-4d %-4d %-4d", taskID, x, rt[0], rt[1], rt[2], rt[3]);
        BAND_CHECK(VMaskCreate(b.mem, &b.y[x], lw, lh));
        if (colour && b.uvFlags[x] != 0) {
            // Chroma keeps the band's plain width but takes the padded height, so its rows line up
            // with those of the luma level.
            const int32_t uw = b.abs[x][2] - b.abs[x][0];
            BAND_CHECK(VMaskCreate(b.mem, &b.u[k], uw, lh));
            BAND_CHECK(VMaskCreate(b.mem, &b.v[k], uw, lh));
            int32_t* in = b.uvIn[k];
            in[0] = b.abs[x][0];
            in[1] = V[1];
            in[2] = b.abs[x][2];
            in[3] = V[3];
            BLOGV("taskID %d prtUVIn[%d]_ltrb %-4d %-4d %-4d %-4d", taskID, k, in[0], in[1], in[2], in[3]);
            ++k;
        }
    }
    // Rows are halved for the half-height chroma plane. Columns are not, because a row of
    // interleaved pairs has as many bytes as a luma row.
    const int32_t chromaRect[4] = {ov[0], ov[1] / 2, ov[2], ov[3] / 2};
    if (colour) {
        // The planes are passed as v, then u. VMergeUV at the end must get them in the same order,
        // or the two would be swapped in the output.
        BAND_CHECK(VSplitUVRows(b.mem, uvIn->data[1], uvIn->stride[1], pyPad, chromaRect, b.uvIn[0], &b.v[0], &b.u[0],
                                static_cast<int32_t>(out->height / 2)));
        for (int32_t j = 0; j + 1 < uvNum; ++j) {
            BAND_CHECK(VMaskCreateS16(b.mem, &b.ures[j], b.u[j].width, b.u[j].height));
            BAND_CHECK(VMaskCreateS16(b.mem, &b.vres[j], b.u[j].width, b.u[j].height));
        }
    }
    VMask view{nullptr, 0, 0, 0};
    int32_t margins[4] = {0, 0, 0, 0};
    BAND_CHECK(VGetBandBlock(blkIn, ov, pyPad, padW, padH, &view, margins));
    padMirror(&b.y[0], &view, margins);
    // The chroma was split and the luma copied above, so from here the band reads nothing more of
    // its input. A read moved below this line could meet rows another band has already written.
    setFlag(flags, taskID);
    snprintf(name, sizeof(name), "pblkPyramid_tid_%d_0", taskID);
    VDumpMask(name, &b.y[0]);
    snprintf(name, sizeof(name), "pblkUPyramid_tid_%d_0", taskID);
    VDumpMask(name, &b.u[0]);
    snprintf(name, sizeof(name), "pblkVPyramid_tid_%d_0", taskID);
    VDumpMask(name, &b.v[0]);
    BLOGV("pParam->u32SharpenMode %d pEngine->pParam->bValidDeBlackHead %d", static_cast<int>(prm->u32SharpenMode),
          static_cast<int>(prm->bValidDeBlackHead));

    // Extra samples around the texture rectangle at level L - 3, kept for the synthesis, which
    // must use the same margin to find its place in the edge mask.
    int32_t texMargin = 0;
    BAND_CHECK(VMaskCreate(b.mem, &b.scratch, b.y[0].width, b.y[0].height));
    for (int32_t i = 0; i + 1 < L; ++i) {
        VMask* lv = &b.y[i];
        // The edge mask is taken now because the level still holds an image; the Laplacian step
        // below replaces it with its residual.
        if (texFlag && i == L - 3) {
            const int32_t* T = b.tex[i];
            // Frame coordinates become buffer coordinates by taking off the band's frame origin
            // and adding the margin.
            int32_t r[4] = {T[0] - b.abs[i][0] + b.valid[i][0], T[1] - b.abs[i][1] + b.valid[i][1],
                            T[2] - b.abs[i][0] + b.valid[i][0], T[3] - b.abs[i][1] + b.valid[i][1]};
            if (r[0] - 8 >= 0 && r[1] - 8 >= 0 && r[2] + 8 <= lv->width && r[3] + 8 <= lv->height) {
                texMargin = 8;
                r[0] -= 8;
                r[1] -= 8;
                r[2] += 8;
                r[3] += 8;
            }
            BAND_CHECK(VCreateEdgeProtect_U8(b.mem, lv, r, &b.edge));
        }
        // Leaves the residual in lv and the next coarser image in y[i + 1], which the next pass
        // splits in turn. scratch has the size of level 0, so it is large enough for all levels.
        BAND_CHECK(VPyrLaplacianClips(b.mem, lv, &b.y[i + 1], &b.scratch, &b.clips[i]));
        const uint32_t vr[4] = {static_cast<uint32_t>(b.valid[i][0]), static_cast<uint32_t>(b.valid[i][1]),
                                static_cast<uint32_t>(b.valid[i][2]), static_cast<uint32_t>(b.valid[i][3])};
        const uint32_t ar[4] = {static_cast<uint32_t>(b.abs[i][0]), static_cast<uint32_t>(b.abs[i][1]),
                                static_cast<uint32_t>(b.abs[i][2]), static_cast<uint32_t>(b.abs[i][3])};
        // From here until the synthesis the bytes of the level are signed differences and not
        // luma.
        int8_t* res = reinterpret_cast<int8_t*>(lv->data);
        // Sharpen mode 1 passes no mask. The shifted padding is the margin at the coarsest level,
        // 224 >> 4 = 14 for five levels. V_ERR_NOTHING means there was nothing to do and is
        // accepted.
        const int rc = VPySharpen(b.mem, res, res, lv->pitch, vr, prm->u32SharpenMode == 1 ? nullptr : engine->pmskSharpen,
                                  ar, pyPad, static_cast<uint32_t>(ph >> (L - 1)), prm->sharpenLevel[i]);
        if (rc != V_OK && rc != V_ERR_NOTHING) {
            VLOG_FAIL_NAME("_PyNL_U8_OneBlk", rc);
            return rc;
        }
        if (prm->bValidDeBlackHead != 0) {
            // The test keeps the index inside the five-entry table when the pyramid is deeper.
            BAND_CHECK(_VDeBlackHead(lv, engine->pmskBH, b.valid[i], b.abs[i], i < 5 ? kBlackHeadLevel[i] : 0));
        }
    }
    VMaskFree(b.mem, &b.scratch);
    for (int32_t i = 0; i < L; ++i) {
        snprintf(name, sizeof(name), "pblkPyramid_tid_%d_%d", taskID, i);
        VDumpMask(name, &b.y[i]);
    }
    // Slot 0 holds the chroma split from the frame; the coarser slots and the residuals between
    // them are derived from it.
    if (colour) BAND_CHECK(VGetPyramid_neon(b.mem, uvNum, b.u, b.v, b.ures, b.vres));
    CFTables cft;
    BAND_CHECK(SkinSoften_CF_Ext_TableByCtrl_Capture(b.mem, kCFGainCtrl, 5, cft.gain));
    BAND_CHECK(SkinSoften_CF_Ext_TableByCtrl_Capture(b.mem, kCFOffsetCtrl, 5, cft.offset));
    BAND_CHECK(SkinSoften_CF_SCurveTable(cft.sCurve));

    BLOGV("cfLevel     %-3d %-3d %-3d %-3d %-3d %-3d", prm->cfLevel[0], prm->cfLevel[1], prm->cfLevel[2],
          prm->cfLevel[3], prm->cfLevel[4], prm->cfLevel[5]);
    BLOGV("softenLevel %-3d %-3d %-3d %-3d %-3d %-3d", prm->softenLevel[0], prm->softenLevel[1], prm->softenLevel[2],
          prm->softenLevel[3], prm->softenLevel[4], prm->softenLevel[5]);
    BLOGV("levelSoften %-3d %-3d %-3d %-3d %-3d %-3d", prm->levelSoften[0], prm->levelSoften[1], prm->levelSoften[2],
          prm->levelSoften[3], prm->levelSoften[4], prm->levelSoften[5]);
    BLOGV("guideLevel  %-3d %-3d %-3d %-3d %-3d %-3d", prm->guideLevel[0], prm->guideLevel[1], prm->guideLevel[2],
          prm->guideLevel[3], prm->guideLevel[4], prm->guideLevel[5]);
    BLOGV("guideRadius %-3d %-3d %-3d %-3d %-3d %-3d", prm->guideRadius[0], prm->guideRadius[1], prm->guideRadius[2],
          prm->guideRadius[3], prm->guideRadius[4], prm->guideRadius[5]);
    BLOGV("filterType  %-3d %-3d %-3d %-3d %-3d %-3d", prm->filterType[0], prm->filterType[1], prm->filterType[2],
          prm->filterType[3], prm->filterType[4], prm->filterType[5]);
    BLOGV("taskID %d bAddTextureFlag %d bIsEnableColorProc %d bValidDeCoarseTex %d", taskID, texFlag ? 1 : 0,
          colour ? 1 : 0, static_cast<int>(prm->bValidDeCoarseTex));

    // k is the last chroma slot finished, and uvNum means none yet. With L = 5 and flags on levels
    // 1 and 3, level 3 skips the rebuild and filters slot 1; level 1 then rebuilds slot 0 from
    // slot 1 and filters it.
    k = uvNum;
    for (int32_t i = L - 1; i >= 0; --i) {
        VMask* lv = &b.y[i];
        const VMask* mask = i <= 1 ? engine->pmskSkin : engine->pmskLSkin;
        bool didTex = false, didY = false, didUV = false, didNL = false, didGuide = false;
        if (texFlag && (i == L - 2 || i == L - 3)) {
            // The rectangle is half as large at the coarser of the two levels, so a margin of 8
            // becomes 4. This runs before the synthesis, while lv is still a residual.
            const int32_t m = i == L - 2 ? texMargin / 2 : texMargin;
            BAND_CHECK(VAddTexture(b.mem, b.tex[i], m, engine->pmskDetailWeight, b.abs[i], b.valid[i], &b.edge, lv,
                                   static_cast<float>(prm->textureLevel[i]), static_cast<float>(prm->lDetailEnhance)));
            didTex = true;
        }
        // The coarsest level is already an image. The others are rebuilt from the filtered level
        // above, which carries coarse changes down to level 0; the filters below need this
        // finished because they work on luma.
        if (i < L - 1) {
            BAND_CHECK(VPySynthesisClips(lv, &b.y[i + 1], &b.clips[i]));
            didY = true;
        }
        if (colour && k < uvNum && b.uvFlags[i] != 0) {
            BAND_CHECK(VSynthesisBlk_i16_neon(b.mem, &b.ures[k - 1], &b.u[k], &b.u[k - 1]));
            BAND_CHECK(VSynthesisBlk_i16_neon(b.mem, &b.vres[k - 1], &b.v[k], &b.v[k - 1]));
            didUV = true;
        }
        // The coarse-texture mask exists for level 1 alone and is made from its freshly rebuilt
        // luma, before coarseStep reads it.
        const bool coarseTex = prm->bValidDeCoarseTex != 0 && i == 1;
        if (coarseTex) {
            BAND_CHECK(createSkinCoarseTextureMask(b.mem, lv, engine->pmskSkin, engine->pmskSkinQ, b.valid[1], pyPad,
                                                   b.abs[1], 30, 10, prm->lumaWeightCurve, &b.cfTex));
        }
        const bool light = prm->cfLevel[i] >= 1;
        if (light || prm->bValidDeCoarseTex != 0) {
            BAND_CHECK(coarseStep(b, engine, i, pyPad, cft, coarseTex, light,
                                  ceilShift(static_cast<int32_t>(out->height), i)));
        }
        VMaskFree(b.mem, &b.cfTex);
        bool didColor = false;
        if (colour && b.uvFlags[i] != 0 && i > 0) {
            // Moved only after the synthesis above, which needs k to name the coarser slot that is
            // already filtered.
            --k;
            BAND_CHECK(colorStep(b, engine, i, k, pyPad, taskID));
            didColor = true;
        }
        const int32_t type = prm->filterType[i];
        if (prm->softenLevel[i] >= 1 && type >= 1 && type <= 4) {
            // Both strengths are inverted for the filter: softenLevel 30 gives detail 70, and
            // nlWeight 50 gives 100 - 49 = 51. The 99 / 100 keeps the weight at 1 when nlWeight is
            // 100.
            const int32_t detail = 100 - prm->softenLevel[i];
            const int32_t weight = 100 - prm->nlWeight[i] * 99 / 100;
            const int32_t radius = prm->nlRadius[i];
            // Types 1 and 2 run the NL filter and types 3 and 4 the SNL filter; within each pair
            // the first uses step 4 and the second step 8.
            const int32_t step = (type == 1 || type == 3) ? 4 : 8;
            BLOGV("taskID %d nlFilter %d lDetailLevel %d lWeight %d lRaduis %d lStep %d", taskID, 1, detail, weight,
                  radius, step);
            if (type <= 2) {
                BAND_CHECK(VFilter_NL_U8_Ext(b.mem, lv, b.valid[i], pyPad, b.abs[i], mask, step, radius, weight, detail));
            } else {
                BAND_CHECK(VFilter_SNL_U8_Ext(b.mem, lv, b.valid[i], pyPad, b.abs[i], mask, step, radius, weight, detail));
            }
            didNL = true;
        }
        if (prm->guideLevel[i] >= 1 && prm->guideRadius[i] >= 1) {
            BAND_CHECK(guideStep(b, i, pyPad, prm, mask));
            didGuide = true;
        }
        BLOGV("taskID %d x %d addTexture %d synthesisBlkY %d synthesisBlkUV %d createCFMask %d cfCapture %d "
              "cfLightCurve %d colorBlock %d nlFilter %d guideFilter %d",
              taskID, i, didTex, didY, didUV, coarseTex, coarseTex, light, didColor, didNL, didGuide);
    }
    // Nothing is written before this point. The output can be the memory other bands read from,
    // since chroma is taken from the output frame and the source may be the same image.
    BAND_CHECK(waitForBands(flags, prm->lTaskNum));
    const int32_t* V0 = b.valid[0];
    uint8_t* dst = out->data[0];
    for (int32_t y = V0[1]; y < V0[3]; ++y) {
        // Drops the margins: buffer row V0[1] goes to frame row ov[1]. The neighbour rows that
        // were filtered along are not written, as they belong to other bands.
        memcpy(dst + static_cast<int64_t>(ov[1] + y - V0[1]) * out->stride[0], rowOf(&b.y[0], y) + V0[0],
               static_cast<size_t>(W));
    }
    if (colour) {
        BAND_CHECK(VMergeUV(b.mem, chromaRect, b.uvIn[0], &b.v[0], &b.u[0], out->data[1], out->stride[1]));
    }
    return V_OK;
}

}  // namespace

// starts needs room for tasks + 1 entries; band i covers the rows from starts[i] up to starts[i +
// 1]. Inner starts are multiples of 2^(levels - 1), so a band's first row divides exactly at each
// level.
int VSoftenBandRows(int32_t height, int32_t width, int32_t levels, int32_t tasks, int32_t* starts) {
    if (starts == nullptr || tasks < 1 || levels < 1 || levels > 30) return V_ERR_NOTHING;
    const int64_t s = int64_t{1} << (levels - 1);
    const int64_t hc = (height + s - 1) / s;
    if (hc < int64_t{kMinBandRows} * tasks || (width + s - 1) / s < kMinBandRows) return V_ERR_NOTHING;
    // Height 1280 with 5 levels and 4 tasks: s = 16, hc = 80, and 20 rows per band round down to
    // 16, so base = 256. The 256 rows left over make two bands longer by 128, giving starts 0,
    // 384, 768, 1024 and 1280.
    const int64_t base = ((hc + tasks - 1) / tasks) / kMinBandRows * kMinBandRows * s;
    const int64_t rest = height - base * tasks;
    // rest is negative when the share was rounded up: height 496 with 2 tasks and s = 16 gives
    // base 256 and rest -16. No band is lengthened then, and the last one is shorter, 240 rows.
    const int64_t longer = rest > 0 ? rest / (kMinBandRows * s) : 0;
    starts[0] = 0;
    for (int32_t i = 0; i + 1 < tasks; ++i) {
        starts[i + 1] = static_cast<int32_t>(starts[i] + base + (i < longer ? kMinBandRows * s : 0));
    }
    starts[tasks] = height;
    // Rounding up over many tasks can use up all rows early: 17 tasks over hc = 256 take 16 each,
    // so the last band would start at the frame's end. Such a split is refused.
    if (starts[tasks] <= starts[tasks - 1]) return V_ERR_NOTHING;
    return V_OK;
}

int VGetUVProcFlags(void* mem, const int32_t* deColorBlockLevel, int64_t enableSkinColor, int32_t levels,
                    int64_t* flags, int32_t* count) {
    (void)mem;
    if (deColorBlockLevel == nullptr || flags == nullptr || count == nullptr) return V_ERR_NULL;
    // Returns without touching flags or count, so the caller must have zeroed both. Later code
    // sets flags but does not clear them.
    if (levels < 3) return V_OK;
    const int32_t L = std::min(levels, kSoftenLevelNum);
    int32_t n = 0;
    for (int32_t i = 1; i < L; ++i) {
        if (deColorBlockLevel[i] >= 1) {
            flags[i] = 1;
            ++n;
        }
    }
    // Slot 0 is read straight from the frame's chroma plane, which has the size of level 1. That
    // level therefore needs a slot even when its own strength is 0.
    if (n > 0 && deColorBlockLevel[1] == 0) {
        flags[1] = 1;
        ++n;
    }
    if (enableSkinColor != 0) {
        // The second level for skin colour is L - 2, or 2 when L is 3, because L - 2 would then be
        // level 1 again and give one slot where two are counted.
        const int32_t extra = L == 3 ? 2 : L - 2;
        if (n == 0) {
            flags[1] = 1;
            flags[extra] = 1;
            n = 2;
        } else if (flags[extra] == 0) {
            flags[extra] = 1;
            ++n;
        }
    }
    *count = n;
    return V_OK;
}

int VGetBandBlock(const VMask* blkIn, const int32_t* outputValid, const int32_t* pyPad, int64_t padW, int64_t padH,
                  VMask* view, int32_t* margins) {
    if (blkIn == nullptr || outputValid == nullptr || pyPad == nullptr || view == nullptr || margins == nullptr) {
        return V_ERR_NULL;
    }
    // The frame must be larger than the padding in both directions: with five levels and padding
    // 224, a width of 224 is refused.
    if (padW < 1 || padH < 1 || blkIn->data == nullptr || blkIn->height <= padH || blkIn->width <= padW) {
        return V_ERR_PARAM;
    }
    const int64_t top = outputValid[1], bottom = outputValid[3];
    // Real neighbour rows are used as far as the frame has them, and the margins make up the rest.
    // With padH = 224 and a band starting at row 128, the view starts at row 0 and the top margin
    // is 224 - 128 = 96.
    const int64_t r0 = std::max<int64_t>(top - (pyPad[1] > 0 ? padH : 0), 0);
    const int64_t r1 = std::min<int64_t>(bottom + (pyPad[3] > 0 ? padH : 0), blkIn->height);
    const VMaskRect r = {0, static_cast<int32_t>(r0), blkIn->width, static_cast<int32_t>(r1)};
    *view = VMaskGetROI(blkIn, &r);
    margins[0] = static_cast<int32_t>(padW);
    margins[1] = static_cast<int32_t>(padH - (top - r0));
    // padMirror reads just the first two margins and gets the right and bottom ones from the size
    // of its destination.
    margins[2] = static_cast<int32_t>(padW);
    margins[3] = static_cast<int32_t>(padH - (r1 - bottom));
    return V_OK;
}

namespace {

int oneBlk(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* uvIn, const VImage* out,
           const int32_t* outputValid, const int32_t* pyPad, int64_t padW, int64_t padH, int32_t taskID,
           int32_t* flags) {
    BLOGV("taskID %d pEngine %p pblkIn %p pimgOut %p prtOutputValid %p prtPyPad %p lPadW %d lPadH %d pFlag %d", taskID,
          static_cast<void*>(engine), static_cast<const void*>(blkIn), static_cast<const void*>(out),
          static_cast<const void*>(outputValid), static_cast<const void*>(pyPad), static_cast<int>(padW),
          static_cast<int>(padH), flags != nullptr ? __atomic_load_n(&flags[taskID], __ATOMIC_ACQUIRE) : 0);
    if (outputValid != nullptr) {
        BLOGV("taskID %d prtOutputValid_ltrb %-4d %-4d %-4d %-4d", taskID, outputValid[0], outputValid[1],
              outputValid[2], outputValid[3]);
    }
    if (pyPad != nullptr) {
        BLOGV("taskID %d prtPyPad_ltrb       %-4d %-4d %-4d %-4d", taskID, pyPad[0], pyPad[1], pyPad[2], pyPad[3]);
    }
    char name[256];
    snprintf(name, sizeof(name), "pblkIn_tid_%d", taskID);
    VDumpMask(name, blkIn);
    int res = V_OK;
    // The upper bound on the level count protects the fixed arrays of Band, and runBand reads the
    // parameters and planes without testing them again.
    if (engine == nullptr || blkIn == nullptr || out == nullptr || pyPad == nullptr || outputValid == nullptr ||
        blkIn->data == nullptr || out->data[0] == nullptr || engine->pmskSkin == nullptr ||
        engine->pParam == nullptr || engine->pParam->lCurrentPyNum < 2 ||
        engine->pParam->lCurrentPyNum > kSoftenLevelNum) {
        res = V_ERR_PARAM;
        VLOG_FAIL_NAME("_PyNL_U8_OneBlk", res);
    } else {
        // Lives in this block so that its buffers are freed before the function returns, however
        // runBand ended.
        Band band;
        band.mem = engine->hMemory;
        res = runBand(band, engine, blkIn, uvIn != nullptr ? uvIn : out, out, outputValid, pyPad, padW, padH, taskID,
                      flags);
    }
    // Raised on failure as well, so that the other bands do not wait for this one until the
    // time-out. After a success it is set already and the store changes nothing.
    setFlag(flags, taskID);
    return res;
}

}  // namespace

int _PyNL_U8_OneBlk(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* out, const int32_t* outputValid,
                    const int32_t* pyPad, int64_t padW, int64_t padH, int32_t taskID, int32_t* flags) {
    return oneBlk(engine, blkIn, out, out, outputValid, pyPad, padW, padH, taskID, flags);
}

int _PyNL_U8_OneBlkTask(void* tasks, uint32_t index, uint32_t reserved) {
    (void)reserved;
    SoftenTask* t = static_cast<SoftenTask*>(tasks) + index;
    // pimgIn has a chroma plane only when runBandsInline has put its copy there; otherwise the
    // band reads chroma from the output frame. This needs the task records to start zeroed.
    const VImage* uvIn = t->pimgIn.data[1] != nullptr ? &t->pimgIn : &t->pimgOut;
    t->lResult = oneBlk(t->pEngine, &t->pblkIn, uvIn, &t->pimgOut, t->prtOutputValid, t->prtPyPad, t->lPadW, t->lPadH,
                        t->taskID, t->pFlag);
    return static_cast<int>(t->lResult);
}

namespace {

// The frame's coarse-feature light curves into the parameter record.
int lightCurves(SkinSoftenEngine* engine, const VImage* out) {
    VDumpMask("mask_CF_4", engine->pmskCF);
    uint32_t up[2] = {0, 0}, down[2] = {0, 0};
    // Measured on the output frame, so it has to run before a band writes there.
    int rc = GenLightPoint_Img(engine->hMemory, out, engine->pmskCF, up, down, 0.3f, 0.55f, 0.7f, 0.55f);
    if (rc != V_OK) {
        VLOG_FAIL_NAME("_LuminThreadSeg", rc);
        return rc;
    }
    VDumpMask("mask_CF_5", engine->pmskCF);
    BLOGV("PointUp x %-3d y %-3d PointDown x %-3d y %-3d", up[0], up[1], down[0], down[1]);
    // Three control points: the ends stay fixed at 0 and 255, and the measured point bends the
    // curve between them. The bands share the resulting tables in the parameter record.
    const int32_t cu[6] = {0, 0, static_cast<int32_t>(up[0]), static_cast<int32_t>(up[1]), 255, 255};
    const int32_t cd[6] = {0, 0, static_cast<int32_t>(down[0]), static_cast<int32_t>(down[1]), 255, 255};
    rc = SkinSoften_CF_Ext_TableByCtrl_Capture(engine->hMemory, cu, 3, engine->pParam->cfCurveUp);
    if (rc == V_OK) rc = SkinSoften_CF_Ext_TableByCtrl_Capture(engine->hMemory, cd, 3, engine->pParam->cfCurveDown);
    if (rc != V_OK) VLOG_FAIL_NAME("_LuminThreadSeg", rc);
    return rc;
}

// Several bands one after another: each reads a copy of its input taken before any band writes (the
// source's luma and the output's chroma, as the pooled bands read them), so none has to wait for the
// others.
int runBandsInline(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* out, SoftenTask* tasks, int32_t* flags,
                   int32_t T) {
    BLOGW("%d bands run inline", T);
    VImage copy;
    memset(&copy, 0, sizeof(copy));
    int rc = V_OK;
    // A single band needs no copy, because it reads all of its input before it writes.
    if (T > 1) {
        // Joins the planes the bands would read, the source's luma and the output's chroma, in one
        // image record so that a single VImgCopy takes both.
        VImage input = *out;
        input.data[0] = blkIn->data;
        input.stride[0] = blkIn->pitch;
        rc = VImgCreate(engine->hMemory, &copy, static_cast<int32_t>(out->width), static_cast<int32_t>(out->height),
                        out->format);
        if (rc == V_OK) rc = VImgCopy(&input, &copy);
        if (rc != V_OK) {
            VLOG_FAIL_NAME("_LuminThreadSeg", rc);
            VImgFree(engine->hMemory, &copy);
            return rc;
        }
        const VMask luma{copy.data[0], copy.stride[0], blkIn->width, blkIn->height};
        for (int32_t i = 0; i < T; ++i) {
            tasks[i].pblkIn = luma;
            tasks[i].pimgIn = copy;
            // Set in advance because the bands run on one thread: the first would otherwise wait
            // for bands that cannot start until it returns, and end with the time-out.
            flags[i] = 1;
        }
    }
    // The return value is dropped here; each band leaves its result in lResult, which
    // _LuminThreadSeg checks afterwards.
    for (int32_t i = 0; i < T; ++i) _PyNL_U8_OneBlkTask(tasks, static_cast<uint32_t>(i), 0);
    VImgFree(engine->hMemory, &copy);
    return V_OK;
}

}  // namespace

int _LuminThreadSeg(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* out, SoftenTask* tasks,
                    int32_t* flags) {
    BLOGV("%s E", "_LuminThreadSeg");
    if (engine == nullptr || blkIn == nullptr || out == nullptr || tasks == nullptr || flags == nullptr ||
        engine->pParam == nullptr || out->data[0] == nullptr || blkIn->data == nullptr) {
        return V_ERR_NULL;
    }
    const SkinSoftenParam* prm = engine->pParam;
    const int32_t T = prm->lTaskNum;
    if (T < 1) return V_ERR_NOTHING;
    // One entry more than there are bands, since the end of a band is read as the start of the
    // next.
    int32_t* starts = static_cast<int32_t*>(VMemAlloc(engine->hMemory, static_cast<int64_t>(T + 1) * 4));
    if (starts == nullptr) {
        VLOG_ALLOC(T + 1);
        return V_ERR_NOMEM;
    }
    int res = VSoftenBandRows(static_cast<int32_t>(out->height), static_cast<int32_t>(out->width), prm->lCurrentPyNum,
                              T, starts);
    if (res != V_OK) {
        VMemFree(engine->hMemory, starts);
        return res;
    }
    for (int32_t i = 0; i < T; ++i) {
        SoftenTask& t = tasks[i];
        t.pblkIn = *blkIn;
        t.pimgOut = *out;
        t.prtOutputValid[0] = 0;
        t.prtOutputValid[1] = starts[i];
        t.prtOutputValid[2] = static_cast<int32_t>(out->width);
        t.prtOutputValid[3] = starts[i + 1];
        const int32_t pad = static_cast<int32_t>(engine->lMinBandRows);
        t.prtPyPad[0] = 0;
        // The frame's top and bottom get 0, which makes VGetBandBlock mirror there and take no
        // neighbour rows.
        t.prtPyPad[1] = i > 0 ? pad : 0;
        t.prtPyPad[2] = 0;
        t.prtPyPad[3] = i + 1 < T ? pad : 0;
        t.lPadW = t.lPadH = engine->lPadRadius;
        t.taskID = i;
        t.pFlag = flags;
        t.pEngine = engine;
        t.lResult = 0;
    }
    VMemFree(engine->hMemory, starts);
    // Must be finished before the bands start, since coarseStep reads the curves from the shared
    // parameters.
    res = lightCurves(engine, out);
    if (res != V_OK) return res;
    uint32_t job = kVTaskPoolNoJob;
    // One band is handed over even without a pool. Nothing waits for it afterwards, so the call is
    // expected to have run it by the time it returns.
    if (engine->pTaskPool != nullptr || T == 1) {
        job = VTaskPoolRun(engine->pTaskPool, _PyNL_U8_OneBlkTask, tasks, static_cast<uint32_t>(T));
    }
    if (engine->pTaskPool != nullptr && job != kVTaskPoolNoJob) {
        VTaskPoolWait(engine->pTaskPool, static_cast<int32_t>(job));
    } else if (engine->pTaskPool != nullptr || T > 1) {
        res = runBandsInline(engine, blkIn, out, tasks, flags, T);
        if (res != V_OK) return res;
    }
    // The first failing band in frame order decides the result, after all bands have ended.
    for (int32_t i = 0; i < T; ++i) {
        if (tasks[i].lResult != V_OK) return static_cast<int>(tasks[i].lResult);
    }
    return V_OK;
}

int yuvSoften_MThread(SkinSoftenEngine* engine, const VImage* src, VImage* dst) {
    BLOGV("%s ...E", "yuvSoften_MThread");
    if (engine == nullptr || src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    // Both images must match, as the bands use one set of coordinates for source and output. Only
    // luma is read from src, so dst must already hold the chroma to work on.
    if (src->format != dst->format || src->width != dst->width || src->height != dst->height) {
        return V_ERR_UNSUPPORTED;
    }
    if (engine->pParam == nullptr) return V_ERR_NULL;
    const SkinSoftenParam* prm = engine->pParam;
    const int32_t T = prm->lTaskNum;
    if (T < 1) {
        VLOG_ALLOC(0);
        return V_ERR_NOMEM;
    }
    SoftenTask* tasks = static_cast<SoftenTask*>(VMemAlloc(engine->hMemory, static_cast<int64_t>(sizeof(SoftenTask)) * T));
    int32_t* flags = static_cast<int32_t*>(VMemAlloc(engine->hMemory, static_cast<int64_t>(sizeof(int32_t)) * T));
    if (tasks == nullptr || flags == nullptr) {
        VLOG_ALLOC(T);
        VMemFree(engine->hMemory, tasks);
        VMemFree(engine->hMemory, flags);
        return V_ERR_NOMEM;
    }
    // The zeros carry meaning: an empty pimgIn selects the output's chroma, and a flag of 0 says
    // that the band has not read its input yet.
    memset(tasks, 0, sizeof(SoftenTask) * static_cast<size_t>(T));
    memset(flags, 0, sizeof(int32_t) * static_cast<size_t>(T));
    const int32_t L = prm->lCurrentPyNum;
    // Seven samples at level L, so 14 at the coarsest level in use, L - 1: five levels give 224.
    // That covers the 12 rows coarseStep may borrow at each level.
    engine->lPadRadius = L >= 0 && L < 30 ? int64_t{7} << L : 0;
    engine->lMinBandRows = kMinBandRows;
    BLOGV("lNLFSearchRadius %d lPyGausRadius %d lCurrentPyNum %d lPadRadius %d lTaskNum %d", 6, 1, L,
          static_cast<int>(engine->lPadRadius), T);
    // A view of the source luma without a copy, so src must stay valid until the bands have
    // finished.
    VMask blkIn{src->data[0], src->stride[0],
                static_cast<int32_t>(src->width), static_cast<int32_t>(src->height)};
    const int res = _LuminThreadSeg(engine, &blkIn, dst, tasks, flags);
    // Possible here because _LuminThreadSeg returns only after the bands it started have ended;
    // they hold pointers to both arrays.
    VMemFree(engine->hMemory, tasks);
    VMemFree(engine->hMemory, flags);
    return res;
}
