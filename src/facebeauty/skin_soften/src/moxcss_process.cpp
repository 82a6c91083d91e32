// The engine's entry: argument checks, the copy into the output, the mask dumps, the parameter
// adaptation, the mask stage and the soften stage on the OpenCL road or the CPU.
#include <cstring>

#include "skin_soften/vsoften_band.h"
#include "skin_soften/vsoften_mask.h"

namespace {

// Only logs and does not return, so a failing stage in MOXCSS_Process still reaches the restore
// and the releases at its end.
#define ENTRY_FAIL(res)                                  \
    do {                                                 \
        VLOG_FAIL_NAME("MOXCSS_Process", res);           \
    } while (0)

// The suffix separates the two rounds of one frame: "0" shows the masks as the caller set them and
// "1" those in place after the mask stage. Null masks may be passed on, since VDumpMask checks for
// them.
void dumpMasks(const SkinSoftenEngine* e, const char* suffix) {
    const struct {
        const char* name;
        const VMask* mask;
    } list[] = {{"pmskSkin", e->pmskSkin},       {"pmskLSkin", e->pmskLSkin},
                {"pmskSkinQ", e->pmskSkinQ},     {"pmskCF", e->pmskCF},
                {"pmskColor", e->pmskColor},     {"pmskDecolor", e->pmskDecolor},
                {"pmskDetailWeight", e->pmskDetailWeight}, {"pmskSharpen", e->pmskSharpen},
                {"pmskBrighten", e->pmskBrighten}, {"pmskSpotProtect", e->pmskSpotProtect},
                {"pmskBH", e->pmskBH}};
    char name[64];
    for (const auto& m : list) {
        snprintf(name, sizeof(name), "%s_%s", m.name, suffix);
        VDumpMask(name, m.mask);
    }
}

}  // namespace

int VProCurrentSkinArea(SkinSoftenEngine* engine, const VImage* in, VImage* out) {
    BLOGV("%s ...E", "VProCurrentSkinArea");
    if (engine == nullptr || in == nullptr || out == nullptr || in->data[0] == nullptr || out->data[0] == nullptr ||
        engine->pParam == nullptr) {
        return V_ERR_NULL;
    }
    if (in->format != out->format) return V_ERR_FORMAT;
    if (engine->pParam->bEnableGPU != 0) {
        BLOGI("SkinSoften Enable GPU!\n");
        // The OpenCL road works in place on NV21 only, so both planes of in and out must be the
        // same memory.
        if (engine->pParam->lWorkFormat == kVIFormatNV21 && out->format == kVIFormatNV21 &&
            in->data[0] == out->data[0] && in->data[1] == out->data[1]) {
            const int res = yuvSoften_CL(engine, out);
            // Any status but unsupported is final, errors included; only unsupported goes on to
            // the CPU.
            if (res != V_ERR_UNSUPPORTED) return res;
            BLOGI("SkinSoften Fallback CPU!\n");
        }
    }
    // This compares the image records and not their pixels. MOXCSS_Process passes out twice,
    // having filled it already, so nothing is copied then.
    if (in != out) VImgCopy(in, out);
    if (engine->pParam->lWorkFormat != kVIFormatNV21) return V_OK;
    BLOGV("%s process yuv E", "VProCurrentSkinArea");
    int res = V_OK;
    if (out->format == kVIFormatNV21) {
        // Copies the record but not the pixels, so softening work changes out itself.
        VImage work = *out;
        res = yuvSoften_MThread(engine, &work, &work);
    } else {
        VImage work;
        // Zeroed first because VImgFree is called on it even when VImgCreate fails.
        memset(&work, 0, sizeof(work));
        res = VImgCreate(engine->hMemory, &work, static_cast<int32_t>(out->width), static_cast<int32_t>(out->height),
                         kVIFormatNV21);
        if (res == V_OK) res = VImgConvert(out, &work);
        if (res != V_OK) {
            VLOG_FAIL_NAME("VProCurrentSkinArea", res);
            VImgFree(engine->hMemory, &work);
            return res;
        }
        res = yuvSoften_MThread(engine, &work, &work);
        // A failed softening is not converted back, so out then keeps the unsoftened picture.
        if (res == V_OK) {
            res = VImgConvert(&work, out);
            if (res != V_OK) VLOG_FAIL_NAME("VProCurrentSkinArea", res);
        }
        VImgFree(engine->hMemory, &work);
        if (res != V_OK) return res;
    }
    if (res != V_OK) VLOG_FAIL_NAME("VProCurrentSkinArea", res);
    return res;
}

// Runs one frame on a private copy of the parameters. The engine record is rewritten during the
// call and restored at the end, so two calls must not use one engine at the same time.
int MOXCSS_Process(SkinSoftenEngine* engine, const VImage* in, VImage* out) {
    if (engine == nullptr || in == nullptr || out == nullptr) return V_ERR_NULL;
    if (in->height != out->height || in->width != out->width) return V_ERR_PARAM;
    if (in->data[0] == nullptr || out->data[0] == nullptr) return V_ERR_NULL;
    if (in->format != out->format) return V_ERR_FORMAT;
    if (engine->pParam == nullptr) return V_ERR_NULL;
    VDumpMask("pmskSegConsistency", engine->pmskSegConsistency);
    VDumpMask("pmskBayesConsistency", engine->pmskBayesConsistency);
    VDumpMask("pmskSkinWithoutFace", engine->pmskSkinWithoutFace);
    VDumpMask("pmskSkinSeg", engine->pmskSkinSeg);
    VDumpMask("pmskSkinSegForPost", engine->pmskSkinSegForPost);
    dumpMasks(engine, "0");
    const SkinSoftenParam* caller = engine->pParam;
    const uint32_t w = in->width, h = in->height;
    // NV21 stores chroma at half size both ways, hence the even sides.
    if (caller->lCurrentPyNum < 1 || caller->lCurrentPyNum > kSoftenLevelNum || w < 16 || h < 16 || (w & 1) != 0 ||
        (h & 1) != 0) {
        return V_ERR_UNSUPPORTED;
    }
    if (in->data[0] != out->data[0]) VImgCopy(in, out);

    // Snapshot of the whole record, taken before the stages below redirect its parameter and mask
    // pointers.
    const SkinSoftenEngine entry = *engine;
    void* mem = engine->hMemory;
    VMask masks[kSoftenMaskNum];
    VImage imgs[kSoftenWarpImgNum];
    // The mask stage expects zeroed masks, and the clean-up walks all slots even if that stage
    // never ran.
    memset(masks, 0, sizeof(masks));
    memset(imgs, 0, sizeof(imgs));
    SkinSoftenParam* param = static_cast<SkinSoftenParam*>(VMemAlloc(mem, sizeof(SkinSoftenParam)));
    if (param == nullptr) {
        VLOG_ALLOC(sizeof(SkinSoftenParam));
        return V_ERR_NOMEM;
    }
    memcpy(param, caller, sizeof(*param));
    int res = VAdjustSoftenParam(mem, engine->pTaskPool, caller, engine->pOutlines, w, h, param);
    if (res != V_OK) {
        ENTRY_FAIL(res);
    } else {
        // Has to come before the mask stage, because the stages read their settings through the
        // engine and need the adapted level count.
        engine->pParam = param;
        res = VGetCurrentMask_MultiThread(engine, in, masks, imgs);
        if (res != V_OK) {
            ENTRY_FAIL(res);
        } else {
            dumpMasks(engine, "1");
            // Passing out as both images meets the in-place condition of the OpenCL road. If the
            // mask stage failed, this is skipped and out holds the plain copy of the input.
            res = VProCurrentSkinArea(engine, out, out);
            if (res != V_OK) ENTRY_FAIL(res);
        }
    }
    // The mask pointers would refer to records released here: the record leaves as it came.
    *engine = entry;
    for (VImage& img : imgs) VImgFree(mem, &img);
    for (VMask& m : masks) VMaskFree(mem, &m);
    // Released last, when the engine already points at the caller's parameters again.
    VMemFree(mem, param);
    return res;
}
