// The mask stage: the base skin mask at the coarsest pyramid size, then four tasks that fill the
// colour, skin, quality and de-colour masks.
#include <cstring>

#include "facebeauty/vskinmask.h"
#include "skin_color_lab/skincolorlab.h"
#include "skin_soften/vsoften_mask.h"

namespace {

// Indices into the caller's mask array, which must hold at least 14 entries because the highest
// index is 13. Number 9 is not used here. Optional slots are filled only when their feature flag
// is on, so an index being listed does not mean its mask has data.
enum Slot : int32_t {
    kSkin = 0,
    kLSkin = 1,
    kSkinQ = 2,
    kCF = 3,
    kColorLab = 4,
    kColor = 5,
    kDecolor = 6,
    kSegConsistency = 7,
    kBayesConsistency = 8,
    kDetailWeight = 10,
    kSharpen = 11,
    kBrighten = 12,
    kBH = 13,
};

// Turns a slot whose data is null into a null pointer, so the engine sees an absent mask as null.
// This relies on the caller passing slots with null data, since a skipped slot is never cleared
// here.
inline VMask* made(VMask* m) { return m->data != nullptr ? m : nullptr; }

int createZero(void* mem, VMask* m, int32_t w, int32_t h) {
    int res = VMaskCreate(mem, m, w, h);
    // Clears whole rows including the padding, as pitch can exceed width. The cast comes first so
    // the product is computed in size_t.
    if (res == V_OK) memset(m->data, 0, static_cast<size_t>(m->pitch) * m->height);
    return res;
}

// The copy takes its size from the source. If the copy step fails after creation, the mask stays
// allocated and the caller has to free it.
int createCopy(void* mem, VMask* m, const VMask* src) {
    int res = VMaskCreate(mem, m, src->width, src->height);
    if (res == V_OK) res = VMaskCopy(src, m);
    return res;
}

int32_t faceCountOf(const FaceOutlines* o) { return o != nullptr ? o->faceCount : 0; }

bool hasFacePoints(const FaceOutlines* o) {
    return o != nullptr && o->points != nullptr && o->faceCount >= 1 && o->pointsPerFace >= 1;
}

// Mode field of a skin-colour handle, refreshed from its parameter record while it is not 1.
template <typename H>
bool asksBayes(H* h) {
    if (h == nullptr) return false;
    // Once the mode is 1 it sticks and the parameter record is no longer read, until the mask
    // stage sets it back to 0 when it falls back to the Bayes mask.
    if (h->i32Mode != 1 && h->pParam != nullptr) h->i32Mode = h->pParam->i32Mode;
    return h->i32Mode == 1;
}

// Evaluated twice per frame: once to allocate the warp images and once in the colour task to fill
// them. Nothing may change these fields in between, or the task would warp into images that were
// not created.
bool labWantsTemplates(const TORVLAB_Handle* lab) {
    return lab != nullptr && lab->i32Mode == 1 && lab->pInsSeg != nullptr && lab->pParam != nullptr &&
           lab->pParam->i32Enable == 1 && lab->pInsSeg->i64Count >= 1;
}

// What every task reads of the engine and the frame.
struct TaskView {
    SkinSoftenEngine* e;
    void* mem;
    SkinSoftenParam* p;
    const FaceOutlines* o;
    int32_t W, H;
    // Dereferences the engine and image unchecked; _GetCurrentMask_Single rejects null ones first.
    // Members initialise in declaration order, so e must stay declared ahead of mem, p and o.
    explicit TaskView(const MaskTask* t)
        : e(t->pEngine),
          mem(e->hMemory),
          p(e->pParam),
          o(e->pOutlines),
          W(static_cast<int32_t>(t->pImage->width)),
          H(static_cast<int32_t>(t->pImage->height)) {}
};

// The step picks the name column: 0 before the colour masks are computed, 1 after. Other values
// would read outside the table.
void dumpColourMasks(const MaskTask* t, int32_t step) {
    const char* names[3][2] = {{"calcmask_pmskColorTmp_0", "calcmask_pmskColorTmp_1"},
                               {"calcmask_pmskColor_0", "calcmask_pmskColor_1"},
                               {"calcmask_pmskColorProY_0", "calcmask_pmskColorProY_1"}};
    for (int32_t i = 0; i < 3; ++i) VDumpMask(names[i][step], t->pmsk[i]);
}

int colourTask(MaskTask* t) {
    SkinSoftenEngine* e = t->pEngine;
    dumpColourMasks(t, 0);
    const int res = _VGetSkinColorMsk(e, t->pImage, t->pmsk[0], t->lColorMode, t->pmsk[1], t->pmsk[2]);
    dumpColourMasks(t, 1);
    // Colour-block removal is switched off for a frame without a segmentation mask, even when the
    // colour step itself failed.
    if (e->pParam->bSkinSegDone == 0) e->pParam->bEnableDeColorBlock = 0;
    TORVLAB_Handle* lab = t->hSkinColorLab;
    if (res != V_OK || !labWantsTemplates(lab)) return res;
    const VMask* colorLab = t->pmsk[1];
    // Same cap as the allocation loop in VGetCurrentMask_MultiThread, so no more templates are
    // requested than images were created.
    const int64_t n = lab->pInsSeg->i64Count < kSoftenWarpImgNum ? lab->pInsSeg->i64Count : kSoftenWarpImgNum;
    // The doubled width and height match the size at which the warp images were created from the
    // base mask.
    return TORVLAB_GetWarpLTemplFaces(e->hMemory, nullptr, t->pImage, e->pOutlines, lab->pTemplOutline,
                                      2 * int64_t{colorLab->width}, 2 * int64_t{colorLab->height}, colorLab, n,
                                      lab->pFaceWeights, lab->pLTempl, t->pImgWarp);
}

int skinTask(MaskTask* t) {
    const TaskView v(t);
    VMask* skin = t->pmsk[0];
    VMask* lskin = t->pmsk[1];
    VUpdateSkinMask(v.mem, skin, v.o, v.W, v.H, v.p);
    // The order matters: the sharpen and low-frequency masks branch off after the face update of
    // the skin mask, but before the per-face scaling below. The sharpen mask therefore never
    // receives that scaling.
    int res = VMaskCopy(skin, t->pmsk[2]);
    if (res == V_OK) res = VMaskCopy(skin, lskin);
    if (res != V_OK) return res;
    VUpdateLowFreqSkinMask(v.mem, lskin, v.o, v.W, v.H, v.p);
    _VAdjustMskByLumin(v.mem, t->pImage, lskin, v.p->lumaWeightCurve, lskin);
    _removeGlassByBlur(v.mem, lskin, t->pImage, v.e->pGlassOutlines, faceCountOf(v.o));
    VMask* bright = t->pmsk[3];
    memset(bright->data, 0, static_cast<size_t>(bright->pitch) * bright->height);
    // Built from the skin mask before the per-face scaling, so that scaling does not reach the
    // brighten mask either.
    _VUpdateBrightenMsk(skin, v.o, v.W, v.H, bright);
    if (v.p->bEnableDiffFace != 0 && faceCountOf(v.o) >= 2) {
        VMask diff = {nullptr, 0, 0, 0};
        res = VMaskCreate(v.mem, &diff, skin->width, skin->height);
        if (res != V_OK) return res;
        // 255 is the neutral factor for VMaskMulNorm, so pixels that the next call leaves
        // untouched keep their skin value.
        memset(diff.data, 255, static_cast<size_t>(diff.pitch) * diff.height);
        _GenDiffFaceMsk(v.mem, &diff, v.o, v.W, v.H, v.p);
        VMaskMulNorm(skin, &diff, skin);
        VMaskMulNorm(lskin, &diff, lskin);
        VMaskFree(v.mem, &diff);
    }
    return V_OK;
}

int qualityTask(MaskTask* t) {
    const TaskView v(t);
    const int32_t* glasses = v.e->pGlassOutlines;
    // The quality and black-head slots are allocated under the same two flags tested here. A flag
    // changed between allocation and this task would hand over a mask without data.
    if (v.p->bValidDeCoarseTex != 0) VUpdateSkinQualityMask(v.mem, t->pmsk[0], v.o, glasses, v.W, v.H, v.p);
    VUpdateCFMask(v.mem, t->pmsk[1], v.o, v.W, v.H);
    _removeGlassByOutline(v.mem, t->pmsk[1], v.W, v.H, glasses, faceCountOf(v.o));
    if (v.p->bValidDeBlackHead != 0) VUpdateBlackHeadMask(v.mem, t->pmsk[2], v.o, glasses, v.W, v.H, v.p);
    return V_OK;
}

int decolourTask(MaskTask* t) {
    const TaskView v(t);
    _VGetSkinDecolorMsk(v.e, t->pImage, t->pmsk[0], t->pmsk[0]);
    _removeHairByDiff(v.mem, t->pmsk[0], t->pImage, v.o);
    if (v.p->bEnableAddTexture == 0) return V_OK;
    if (VUpdateDetailWeightMask(v.mem, t->pmsk[1], v.o, v.W, v.H) != V_OK) {
        // A failure here is not fatal: texture adding is turned off for later stages and the task
        // still reports success. A failure of the light adjustment below is returned instead.
        v.p->bEnableAddTexture = 0;
        return V_OK;
    }
    const int res = VUpdataMskByLight(v.mem, t->pImage, t->pmsk[1]);
    if (res != V_OK) return res;
    _removeGlassByOutline(v.mem, t->pmsk[1], v.W, v.H, v.e->pGlassOutlines, faceCountOf(v.o));
    return V_OK;
}

// The base skin mask from the segmentation input: slot 0 made and true, or false.
int segmentationMask(SkinSoftenEngine* e, const VImage* in, VMask* slot0, int32_t cw, int32_t ch, bool postRequest,
                     bool* done) {
    void* mem = e->hMemory;
    const SkinSoftenParam* p = e->pParam;
    *done = false;
    const bool post = postRequest || p->bUseSkinSegPost == 1;
    const VMask* src = post ? e->pmskSkinSegForPost : e->pmskSkinSeg;
    // A missing segmentation is no error: done stays false with V_OK, and the caller then builds
    // the base mask with Bayes.
    if (src == nullptr || src->data == nullptr) return V_OK;
    int res = createZero(mem, slot0, cw, ch);
    if (res == V_OK) res = VMaskResize(mem, src, slot0, 1);
    if (res != V_OK) {
        VLOG_FAIL_NAME("VGetCurrentMask_MultiThread", res);
        return res;
    }
    if (post) {
        if (hasFacePoints(e->pOutlines)) {
            VMask seg = {nullptr, 0, 0, 0};
            // The post step gets a separate copy as its source because its result goes into slot0.
            res = createCopy(mem, &seg, slot0);
            if (res == V_OK) res = _VUpdateSkinSegPostMask(mem, in, e->pOutlines, &seg, slot0);
            // Freed before the result is checked, so success and failure both release the copy.
            VMaskFree(mem, &seg);
            if (res != V_OK) {
                VLOG_FAIL_NAME("VGetCurrentMask_MultiThread", res);
                return res;
            }
        } else {
            // Without face points the resized segmentation stands as it is and still counts as
            // done.
            BLOGI("Outlines FacesNum is 0 skip UpdateSkinSegPostMask.");
        }
    }
    *done = true;
    return V_OK;
}

// Picks a shift that brings the shorter side to between 100 and 199 pixels for sides from 200 to
// 3199. For 1080x1920 the shorter side is 1080, the shift is 3, and the result is 135x240 before
// the even rounding.
int32_t bayesShiftBySize(uint32_t w, uint32_t h) {
    const uint32_t s = w < h ? w : h;
    if (s < 200) return 0;
    if (s < 400) return 1;
    if (s < 800) return 2;
    if (s < 1600) return 3;
    return 4;
}

}  // namespace

// Multiplies two masks as fractions of 255. Null or differently sized masks make it return
// silently with the output untouched. The output may be one of the inputs, because each pixel is
// read before it is written.
void VMaskMulNorm(const VMask* a, const VMask* b, VMask* out) {
    if (a == nullptr || b == nullptr || out == nullptr || a->data == nullptr || b->data == nullptr ||
        out->data == nullptr || a->width != b->width || a->height != b->height || a->width != out->width ||
        a->height != out->height) {
        return;
    }
    for (int32_t y = 0; y < a->height; ++y) {
        const uint8_t* pa = a->data + static_cast<int64_t>(y) * a->pitch;
        const uint8_t* pb = b->data + static_cast<int64_t>(y) * b->pitch;
        uint8_t* po = out->data + static_cast<int64_t>(y) * out->pitch;
        for (int32_t x = 0; x < a->width; ++x) {
            // Truncates instead of rounding: 200 times 128 over 255 is 100.39 and gives 100, while
            // a factor of 255 gives back 200.
            const int32_t v = static_cast<int32_t>(static_cast<float>(pa[x]) * static_cast<float>(pb[x]) / 255.0f);
            po[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    }
}

// Pool callback that runs one entry of the task array. It returns 0 even when the work fails; the
// outcome goes into lResult, which the caller gathers after the wait.
int _GetCurrentMask_Single(void* tasks, uint32_t index, uint32_t reserved) {
    (void)reserved;
    MaskTask* t = static_cast<MaskTask*>(tasks) + index;
    if (t->pEngine == nullptr || t->pImage == nullptr || t->pEngine->pParam == nullptr) {
        t->lResult = V_ERR_NULL;
        return 0;
    }
    switch (t->lTaskIndex) {
        case 0:
            t->lResult = colourTask(t);
            break;
        case 1:
            t->lResult = skinTask(t);
            break;
        case 2:
            t->lResult = qualityTask(t);
            break;
        case 3:
            t->lResult = decolourTask(t);
            break;
        default:
            t->lResult = V_OK;
            break;
    }
    return 0;
}

int VGetCurrentMask_MultiThread(SkinSoftenEngine* engine, const VImage* in, VMask* masks, VImage* imgs) {
    BLOGV("%s ...E", __func__);
    if (engine == nullptr || in == nullptr || masks == nullptr || imgs == nullptr || in->data[0] == nullptr ||
        engine->pParam == nullptr) {
        return V_ERR_NULL;
    }
    SkinSoftenParam* p = engine->pParam;
    if (p->bEnableMask == 0) return V_ERR_NOTHING;
    BLOGV("ENABLE_SKINSEGMENT ...E");
    void* mem = engine->hMemory;
    TORV_Handle* hsv = p->hSkinColor;
    TORVLAB_Handle* lab = p->hSkinColorLab;
    int32_t mode = 0;
    bool postRequest = false;
    if (hsv != nullptr && hsv->pParam != nullptr) {
        mode = hsv->pParam->i32Mode;
        postRequest = hsv->pParam->i32AreaWeight != 0;
    }
    // Cleared before any mask work so that a flag left from an earlier frame cannot steer the
    // choices below.
    p->bSkinSegDone = 0;
    const int32_t L = p->lCurrentPyNum;
    if (L < 1 || L > kSoftenLevelNum) return V_ERR_PARAM;
    // The coarsest level is the frame shifted by L - 1: at L = 3, 1080x1920 becomes 270x480. Small
    // frames can shift down to 0, hence the check that follows.
    const int32_t cw = static_cast<int32_t>(in->width >> (L - 1)), ch = static_cast<int32_t>(in->height >> (L - 1));
    if (cw < 1 || ch < 1) return V_ERR_PARAM;
    VMask* slot0 = &masks[kSkin];
    int res = V_OK;
    if (engine->bEnableSkinSeg != 0) {
        bool done = false;
        res = segmentationMask(engine, in, slot0, cw, ch, postRequest, &done);
        if (res != V_OK) return res;
        if (done) p->bSkinSegDone = 1;
    }
    VDumpMask("pmskSkinSeg", slot0);

    // Both calls are made up front, since a short-circuiting test could skip the second and leave
    // that handle's mode stale.
    const bool hsvAsks = asksBayes(hsv);
    const bool labAsks = asksBayes(lab);
    const bool request = (hsv != nullptr || lab != nullptr) && (hsvAsks || labAsks);
    // Without segmentation Bayes is the only source of the base mask, so it must run. With
    // segmentation it runs only when a handle asks for it.
    bool bayes = true;
    // From L = 3 upward this keeps the Bayes mask about four times the coarsest size per side, and
    // it is scaled down later.
    int32_t movBit = L - 3 < 0 ? 0 : L - 3;
    if (p->bSkinSegDone != 0) {
        bayes = request;
        movBit = request ? bayesShiftBySize(in->width, in->height) : 0;
    }
    BLOGV("bBayesMaskDone %d movBit %d zoomBit %d", bayes ? 1 : 0, movBit, L - 1);

    VMask bayesMask = {nullptr, 0, 0, 0}, colorTmp = {nullptr, 0, 0, 0};
    // Releases only the two local masks. Slots and images already created stay with the caller,
    // which owns both arrays.
    auto fail = [&](int r) {
        VLOG_FAIL_NAME("VGetCurrentMask_MultiThread", r);
        VMaskFree(mem, &bayesMask);
        VMaskFree(mem, &colorTmp);
        return r;
    };
    if (bayes) {
        BLOGV("%s 111 ...E", __func__);
        // Halving and doubling rounds each side down to an even number, so 135 becomes 134.
        res = VMaskCreate(mem, &bayesMask, static_cast<int32_t>(in->width >> movBit) / 2 * 2,
                          static_cast<int32_t>(in->height >> movBit) / 2 * 2);
        if (res == V_OK) {
            memset(bayesMask.data, 255, static_cast<size_t>(bayesMask.pitch) * bayesMask.height);
            res = VSkinMask_Bayes_RGB(mem, in, &bayesMask);
        }
        if (res != V_OK) return fail(res);
        VDumpMask("mskSkinTmp", &bayesMask);
        if (p->bSkinSegDone != 0) {
            BLOGV("%s 333 ...E", __func__);
            // The base mask stays the segmentation; both results are stored side by side, each at
            // its own size.
            res = createCopy(mem, &masks[kBayesConsistency], &bayesMask);
            if (res == V_OK) res = createCopy(mem, &masks[kSegConsistency], slot0);
        } else {
            BLOGV("%s 222 ...E", __func__);
            res = createZero(mem, slot0, cw, ch);
            if (res == V_OK) {
                // The sizes agree only at L = 1 with even frame sides; otherwise the mask is
                // resized.
                res = bayesMask.width == cw && bayesMask.height == ch ? VMaskCopy(&bayesMask, slot0)
                                                                      : VMaskResize(mem, &bayesMask, slot0, 2);
            }
            VDumpMask("mskSkinTmp", slot0);
            // Resetting the modes lets asksBayes read the parameter record again next time. It
            // also makes labWantsTemplates false, so no warp images are made this frame.
            if (hsv != nullptr) hsv->i32Mode = 0;
            if (lab != nullptr) lab->i32Mode = 0;
        }
        if (res != V_OK) return fail(res);
    }
    VDumpMask("pmskSkin", slot0);

    const int32_t mw = slot0->width, mh = slot0->height;
    // The colour task reads this private copy because the skin task rewrites slot0 at the same
    // time.
    res = createCopy(mem, &colorTmp, slot0);
    if (res == V_OK) res = createZero(mem, &masks[kColorLab], mw, mh);
    if (res == V_OK) res = createZero(mem, &masks[kColor], mw, mh);
    if (res == V_OK && labWantsTemplates(lab)) {
        const int64_t n = lab->pInsSeg->i64Count < kSoftenWarpImgNum ? lab->pInsSeg->i64Count : kSoftenWarpImgNum;
        for (int64_t i = 0; i < n && res == V_OK; ++i) {
            res = VImgCreate(mem, &imgs[i], 2 * mw, 2 * mh, kVIFormatB8G8R8);
            if (res == V_OK) res = VImgSetValue(&imgs[i], 0);
        }
    }
    if (res == V_OK) res = createZero(mem, &masks[kLSkin], mw, mh);
    if (res == V_OK && p->bValidDeCoarseTex != 0) res = createZero(mem, &masks[kSkinQ], mw, mh);
    if (res == V_OK && p->bValidDeBlackHead != 0) res = createZero(mem, &masks[kBH], mw, mh);
    if (res == V_OK) {
        // Copied before the tasks start, so it begins from the base mask and not from the skin
        // task's updated one.
        res = createCopy(mem, &masks[kCF], slot0);
        VDumpMask("pmskCF", &masks[kCF]);
    }
    if (res == V_OK) res = createZero(mem, &masks[kDecolor], mw, mh);
    if (res == V_OK && p->bEnableAddTexture != 0) res = createCopy(mem, &masks[kDetailWeight], slot0);
    if (res == V_OK) res = createZero(mem, &masks[kSharpen], mw, mh);
    if (res == V_OK) res = createZero(mem, &masks[kBrighten], mw, mh);
    if (res != V_OK) return fail(res);

    BLOGV("lCurrentMaskThreadNum %d", kSoftenMaskTaskNum);
    MaskTask tasks[kSoftenMaskTaskNum];
    // Zeroing leaves unassigned mask pointers, handles and results at null or 0.
    memset(tasks, 0, sizeof(tasks));
    for (int32_t i = 0; i < kSoftenMaskTaskNum; ++i) {
        tasks[i].pEngine = engine;
        tasks[i].pImage = in;
        tasks[i].lColorMode = mode;
        tasks[i].lTaskIndex = i;
    }
    tasks[0].hSkinColorLab = lab;
    // Each mask is given to exactly one task, so the tasks can write them in any order. Keep it
    // that way when adding a slot.
    tasks[0].pmsk[0] = &colorTmp;
    tasks[0].pmsk[1] = &masks[kColorLab];
    tasks[0].pmsk[2] = &masks[kColor];
    tasks[0].pImgWarp = imgs;
    tasks[1].pmsk[0] = slot0;
    tasks[1].pmsk[1] = &masks[kLSkin];
    tasks[1].pmsk[2] = &masks[kSharpen];
    tasks[1].pmsk[3] = &masks[kBrighten];
    tasks[2].pmsk[0] = &masks[kSkinQ];
    tasks[2].pmsk[1] = &masks[kCF];
    tasks[2].pmsk[2] = &masks[kBH];
    tasks[3].pmsk[0] = &masks[kDecolor];
    tasks[3].pmsk[1] = &masks[kDetailWeight];
    const uint32_t id = VTaskPoolRun(engine->pTaskPool, _GetCurrentMask_Single, tasks, kSoftenMaskTaskNum);
    if (engine->pTaskPool != nullptr && id == kVTaskPoolNoJob) {
        // The pool took no job: the tasks run here, in index order.
        BLOGW("task pool took no job, mask tasks run inline");
        VTaskPoolRun(nullptr, _GetCurrentMask_Single, tasks, kSoftenMaskTaskNum);
    } else {
        // The tasks array and colorTmp live on this stack frame, so the function must not go on to
        // free or return before the job ends.
        VTaskPoolWait(engine->pTaskPool, static_cast<int32_t>(id));
    }
    int64_t status = 0;
    // Results are merged by bits, so two different failures can give a value equal to neither. The
    // pointers below are published even when a task failed.
    for (const MaskTask& t : tasks) status |= t.lResult;

    if (lab != nullptr) {
        lab->pInsLTempl = imgs;
        lab->pWorkMask = &masks[kColor];
        lab->pApplyMaskB = &masks[kColorLab];
    }
    // These point into the caller's array, which must outlive the engine's use of them. Optional
    // slots that were not created become null.
    engine->pmskSkin = made(slot0);
    engine->pmskLSkin = made(&masks[kLSkin]);
    engine->pmskSkinQ = made(&masks[kSkinQ]);
    engine->pmskCF = made(&masks[kCF]);
    engine->pmskColor = made(&masks[kColor]);
    engine->pmskDecolor = made(&masks[kDecolor]);
    engine->pmskSegConsistency = made(&masks[kSegConsistency]);
    engine->pmskBayesConsistency = made(&masks[kBayesConsistency]);
    engine->pmskDetailWeight = made(&masks[kDetailWeight]);
    engine->pmskSharpen = made(&masks[kSharpen]);
    engine->pmskBrighten = made(&masks[kBrighten]);
    engine->pmskBH = made(&masks[kBH]);
    VMaskFree(mem, &bayesMask);
    VMaskFree(mem, &colorTmp);
    return static_cast<int>(status);
}
