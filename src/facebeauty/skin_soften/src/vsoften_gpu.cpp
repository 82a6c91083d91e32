// The soften stage's OpenCL road: the masks, light curves and records of the GPU pipeline, and the
// answer 3 that sends a frame the road cannot take to the CPU road.
#include <atomic>
#include <cstring>

#include "skin_soften/skin_soften_cl.h"
#include "skin_soften/vsoften_band.h"
#include "skin_soften/vsoften_cf.h"
#include "skin_soften/vsoften_colorblk.h"

namespace {

// Checks whether a frame can go through OpenCL, computes the inputs that are still made on the
// CPU, and packs them into the records SkinSoftenCL_process takes. The parameter, context and mask
// checks run before the light points, curves, eroded mask and colour weight, because those steps
// read masks the checks have proved present. The records borrow image, engine and scratch memory,
// and GpuScratch releases the scratch part when yuvSoften_CL returns. Refusals with
// V_ERR_UNSUPPORTED come before the GPU call, while the image is still unchanged.
#define GPU_FAIL(res) VLOG_FAIL_NAME("yuvSoften_CL", res)

bool hasData(const VMask* m) { return m != nullptr && m->data != nullptr && m->width > 0 && m->height > 0; }

// The records yuvSoften_CL allocates, freed on every path.
struct GpuScratch {
    void* mem;
    // The members start empty so that the destructor sees defined values when yuvSoften_CL returns
    // before filling them.
    int64_t* uvFlags = nullptr;
    VMask cfErode{nullptr, 0, 0, 0};
    VMask weight{nullptr, 0, 0, 0};
    explicit GpuScratch(void* m) : mem(m) {}
    ~GpuScratch() {
        VMemFree(mem, uvFlags);
        VMaskFree(mem, &cfErode);
        VMaskFree(mem, &weight);
    }
    // A copy would hold the same pointers, and both destructors would release them.
    GpuScratch(const GpuScratch&) = delete;
    GpuScratch& operator=(const GpuScratch&) = delete;
};

// A context without queue, program or kernels fails every frame for the life of the process.
bool gpuRoadUsable() {
    static std::atomic<bool> reported{false};
    if (SkinSoftenCL::getInstance().usable()) return true;
    // exchange returns the previous value, so one caller alone logs the message even when several
    // threads arrive together.
    if (!reported.exchange(true)) BLOGW("SkinSoften GPU road unusable (no queue, program or kernels): CPU road\n");
    return false;
}

}  // namespace

int yuvSoften_CL(SkinSoftenEngine* engine, VImage* out) {
    BLOGI("%s Start! %s, %s.\n", "yuvSoften_CL", __DATE__, __TIME__);
    SkinSoftenParam* prm = engine->pParam;
    if (prm->bEnableAddTexture != 0 || prm->bValidDeCoarseTex != 0) {
        BLOGI("yuvSoften_CL: bEnableAddTexture %ld bValidDeCoarseTex %ld", static_cast<long>(prm->bEnableAddTexture),
              static_cast<long>(prm->bValidDeCoarseTex));
    }
    const int32_t L = prm->lCurrentPyNum;
    // L sizes the flag array below, so its range of 2 to kSoftenLevelNum is settled before the
    // allocation.
    if (L < 2 || L > kSoftenLevelNum) {
        BLOGE("yuvSoften_CL: lCurrentPyNum %d\n", L);
        return V_ERR_PARAM;
    }
    if (!gpuRoadUsable()) return V_ERR_UNSUPPORTED;
    void* mem = engine->hMemory;
    GpuScratch scratch(mem);
    scratch.uvFlags = static_cast<int64_t*>(VMemAlloc(mem, static_cast<int64_t>(sizeof(int64_t)) * L));
    if (scratch.uvFlags == nullptr) {
        VLOG_ALLOC(L);
        return V_ERR_NOMEM;
    }
    memset(scratch.uvFlags, 0, sizeof(int64_t) * static_cast<size_t>(L));
    int32_t uvNum = 0;
    int res = VGetUVProcFlags(mem, prm->deColorBlockLevel, prm->bEnableSkinColor, L, scratch.uvFlags, &uvNum);
    if (res != V_OK) {
        GPU_FAIL(res);
        return res;
    }
    TORVLAB_Handle* hl = prm->hSkinColorLab;
    // A null handle or null pParam passes this check; the frame is refused only when a mode is
    // present and differs from 1.
    if (uvNum >= 2 && prm->bEnableSkinColor != 0 && hl != nullptr && hl->pParam != nullptr &&
        hl->pParam->i32Mode != 1) {
        BLOGE("yuvSoften_CL: colour mode %d is not Lab\n", hl->pParam->i32Mode);
        return V_ERR_UNSUPPORTED;
    }
    const TORVLAB_FaceStat* faceStat =
        hl != nullptr && hl->pParam != nullptr && hl->pParam->i32Enable != 0 ? hl->pFaceStat : nullptr;

    // Each row pairs a mask with the condition under which later code needs it. The colour masks
    // depend on uvNum, so the table can be built only after VGetUVProcFlags has answered.
    const struct {
        const char* name;
        const VMask* mask;
        bool needed;
    } required[] = {{"pmskSkin", engine->pmskSkin, true},
                    {"pmskLSkin", engine->pmskLSkin, true},
                    {"pmskSharpen", engine->pmskSharpen, prm->u32SharpenMode == 0},
                    {"pmskBH", engine->pmskBH, prm->bValidDeBlackHead != 0},
                    {"pmskCF", engine->pmskCF, true},
                    {"pmskColor", engine->pmskColor, uvNum >= 2},
                    {"pmskDecolor", engine->pmskDecolor, uvNum >= 2}};
    for (const auto& r : required) {
        if (r.needed && !hasData(r.mask)) {
            BLOGE("yuvSoften_CL: %s is empty\n", r.name);
            return V_ERR_UNSUPPORTED;
        }
    }

    uint32_t up[2] = {0, 0}, down[2] = {0, 0};
    // up takes the 30% and 55% brightness points and down the 70% and 55% points of the pixels
    // selected by pmskCF.
    res = GenLightPoint_Img(mem, out, engine->pmskCF, up, down, 0.3f, 0.55f, 0.7f, 0.55f);
    // Three (x, y) control points per curve. With up = {90, 120} they are (0,0), (90,120),
    // (255,255), on or above the diagonal because up[0] never exceeds up[1]; down[0] is never
    // below down[1], so that curve's middle point lies on or below it.
    const int32_t cu[6] = {0, 0, static_cast<int32_t>(up[0]), static_cast<int32_t>(up[1]), 255, 255};
    const int32_t cd[6] = {0, 0, static_cast<int32_t>(down[0]), static_cast<int32_t>(down[1]), 255, 255};
    if (res == V_OK) res = SkinSoften_CF_Ext_TableByCtrl_Capture(mem, cu, 3, prm->cfCurveUp);
    if (res == V_OK) res = SkinSoften_CF_Ext_TableByCtrl_Capture(mem, cd, 3, prm->cfCurveDown);
    if (res == V_OK) res = VMaskCreate(mem, &scratch.cfErode, engine->pmskCF->width, engine->pmskCF->height);
    if (res == V_OK) res = _VBlkErode(mem, engine->pmskCF, &scratch.cfErode, 1);
    // This is the condition that made pmskColor and pmskDecolor required above; otherwise
    // scratch.weight stays the empty record.
    if (res == V_OK && uvNum >= 2) {
        res = VColorDecolorWeight(mem, engine->pmskColor, engine->pmskDecolor, &scratch.weight);
    }
    if (res != V_OK) {
        GPU_FAIL(res);
        return res;
    }

    SoftenClPlane luma{out->data[0], static_cast<int32_t>(out->stride[0]), static_cast<int32_t>(out->width),
                       static_cast<int32_t>(out->height)};
    SoftenClPlane chroma{out->data[1], static_cast<int32_t>(out->stride[1]), static_cast<int32_t>(out->width / 2),
                         static_cast<int32_t>(out->height / 2)};
    const VMask none{nullptr, 0, 0, 0};
    // Required masks can be dereferenced here because the loop above proved them non-null, while
    // the two optional ones fall back to the empty record. The initialisers are positional and
    // must follow the field order of the struct.
    SoftenClPyramid pyr{L,
                        scratch.uvFlags,
                        prm->sharpenLevel,
                        prm->u32SharpenMode,
                        static_cast<int32_t>(prm->bValidDeBlackHead),
                        *engine->pmskSkin,
                        *engine->pmskLSkin,
                        hasData(engine->pmskSharpen) ? *engine->pmskSharpen : none,
                        hasData(engine->pmskBH) ? *engine->pmskBH : none};
    SoftenClCF cf{prm->cfLevel, prm->cfCurveUp, prm->cfCurveDown, *engine->pmskCF, scratch.cfErode};
    SoftenClColor color{static_cast<int32_t>(prm->bEnableSkinColor),
                        static_cast<int32_t>(prm->bEnableDeColorBlock),
                        prm->deColorBlockLevel,
                        prm->deColorBlockRadius,
                        scratch.weight,
                        faceStat,
                        mem,
                        engine->pmskSkinWithoutFace,
                        engine->pmskBrighten,
                        engine->pColorLabCtx,
                        hl};
    SoftenClNL nl{prm->softenLevel, prm->nlWeight, prm->nlRadius};
    SoftenClGuide guide{prm->guideLevel, prm->guideRadius};
    // The records point into scratch, so they are valid only until this function returns. Any
    // nonzero answer becomes V_ERR_PARAM, which a caller can tell apart from the earlier
    // V_ERR_UNSUPPORTED refusals.
    if (SkinSoftenCL_process(&luma, &chroma, &pyr, &cf, &color, &nl, &guide) != 0) {
        BLOGE("SkinSoftenCL_process fail!");
        return V_ERR_PARAM;
    }
    return V_OK;
}
