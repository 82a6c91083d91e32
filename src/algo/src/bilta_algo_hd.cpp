// The face-HD stage of the HD graph: shared data and model, the stage's images, the net input,
// the HD masks, the forward, the output back into the destination frame, and the release.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"
#include "face_stage.h"

using ubo::elapsedMs;

using namespace facestage;

namespace {

// Pairs the one input image with the first element of a two-image output array, so the forward can
// bind a network without knowing which pixel format it takes. Both pointers refer into the
// FaceItem, which keeps ownership.
struct HdSet {
    IonImage* in;
    IonImage* outs;
};

// Picks the images the network reads and writes. The isSD() test comes first, so such a model gets
// the Aigc set even when its dataType is 1; a dataType of 1 otherwise selects the float set, and
// the rest use the 8-bit set. checkHDTensors makes the same split when it chooses a format, so the
// two have to change together.
HdSet boundSet(FaceItem& face, const NetModel& model) {
    if (model.isSD()) return {&face.faceHDNetInAigc, face.faceHDNetOutsAigc};
    if (model.getConfig()->dataType == 1) return {&face.faceHDNetInFloat, face.faceHDNetOutsFloat};
    return {&face.faceHDNetIn, face.faceHDNetOuts};
}

}  // namespace

namespace facestage {

// Compares the bytes per row of each tensor with the pitch of an image of the given width and
// format, and stops at the first mismatch. The network works directly in the image memory, so a
// differing pitch would shift each row further than the one before. Row count is not looked at
// here; faceHDNetForward compares total lengths.
int checkTensorRows(const FaceItem& face, int32_t nid, const kel::ZDNNBuff* const tensors[], const int32_t widths[],
                    int n, uint32_t format) {
    for (int i = 0; i < n; ++i) {
        // Both values are 64-bit, and the casts to long long in the log keep them matched to %lld
        // on platforms where int64_t is a plain long.
        const int64_t row = tensorRowBytes(*tensors[i]);
        const int64_t pitch = rowPitch(widths[i], format);
        if (row != pitch) {
            BLOGE("face[%d] nid %d tensor %d row %lld bytes, image row %lld bytes", face.index, nid, i,
                  static_cast<long long>(row), static_cast<long long>(pitch));
            return BILTA_ERR_INVALID;
        }
    }
    return BILTA_OK;
}

}  // namespace facestage

// The model stays owned by mNetModels; callers get a borrowed pointer. at() throws for an id that
// has no entry, which is why the steps here return early on INVALID_NID before they call this.
NetModel* BiltaAlgo::hdModel(const FaceItem& face) { return mNetModels.at(face.faceHDNetId).get(); }

// Loads the base data of one model per face. When both ids are set, the HD id wins and the face
// net's model is not loaded by this call. A failure goes back to the caller but is not stored in
// the face's result fields.
int BiltaAlgo::faceNetLoadData(FaceItem& face) {
    const bool hd = face.faceHDNetId != INVALID_NID;
    if (!hd && face.faceNetId == INVALID_NID) return BILTA_OK;
    const char* name = hd ? "faceNetHDLoadData" : "faceNetLoadData";
    kel::ScopeTrace trace(stepName("faceNetLoadData", face));
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = mNetModels.at(hd ? face.faceHDNetId : face.faceNetId)->loadBaseData();
    if (ret != BILTA_OK) {
        BLOGE("%s face[%d] failed! ret %d", name, face.index, ret);
        return ret;
    }
    BLOGD("%-20s face[%d] timecost %8.3f ms", name, face.index, elapsedMs(start));
    return BILTA_OK;
}

// Verifies that an initialised model fits the images this stage allocates. It relies on the tensor
// lists being filled, so faceHDNetInit calls it after init().
int BiltaAlgo::checkHDTensors(FaceItem& face, NetModel& model) {
    const Geometry g = geometryOf(*model.getConfig());
    const int32_t nid = face.faceHDNetId;
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    // Has to precede the indexing of ins[0], outs[0] and outs[1] below, and faceHDNetForward later
    // indexes the same three without counting them again.
    if (ins.empty() || outs.size() < 2) {
        BLOGE("face[%d] nid %d has %d inputs and %d outputs, needs 1 and 2", face.index, nid,
              static_cast<int>(ins.size()), static_cast<int>(outs.size()));
        return BILTA_ERR_INVALID;
    }
    // The colour fix in faceNetProcOutHD passes the output's width and height together with the
    // network's input image, so an output larger than the input would address pixels the input
    // does not have. Equal sizes pass.
    if (g.outW > g.inW || g.OH > g.H) {
        BLOGE("face[%d] nid %d output %dx%d larger than its input %dx%d", face.index, nid, g.outW, g.OH, g.inW, g.H);
        return BILTA_ERR_INVALID;
    }
    // Must name the format of the set boundSet returns for the same model: float RGB for an isSD()
    // model or a dataType of 1, 8-bit RGB otherwise.
    const uint32_t format =
        model.isSD() || model.getConfig()->dataType == 1 ? kVIFormatRF32GF32BF32 : kVIFormatR8G8B8;
    const kel::ZDNNBuff* tensors[] = {&ins[0], &outs[0], &outs[1]};
    // These are the widths createHDNetImage hands to mallocImage as the image width, not inW and
    // outW, because the row pitch follows the allocated width.
    const int32_t widths[] = {g.W, g.OW, g.OW};
    return checkTensorRows(face, nid, tensors, widths, 3, format);
}

// Initialises the HD model and then checks its tensors, in that order. A failure of either lands
// in faceNetRes, which faceHDNetForward tests before running, so a model that initialised but does
// not match the images is still not run.
int BiltaAlgo::faceHDNetInit(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("faceHDNetInit", face));
    const int64_t start = kel::TimeCounter::getUTime();
    NetModel* model = hdModel(face);
    int ret = model->init(&allocator, false, false, nullptr);
    if (ret == BILTA_OK) ret = checkHDTensors(face, *model);
    if (ret != BILTA_OK) {
        face.faceNetRes = ret;
        BLOGE("%s face[%d] failed! ret %d", "faceHDNetInit", face.index, ret);
        return ret;
    }
    BLOGD("%-20s face[%d] timecost %8.3f ms", "faceHDNetInit", face.index, elapsedMs(start));
    return BILTA_OK;
}

// Sets up the images the later steps work on: the crop view, the network's inputs and outputs, and
// the OpenCL planes for resizing and turning. Images for the 8-bit, float and Aigc sets are all
// allocated, whichever the model uses; boundSet makes the choice later.
int BiltaAlgo::createHDNetImage(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("createHDNetImage", face));
    const Geometry g = geometryOf(*hdModel(face)->getConfig());
    cropImageView(mSrcImage, face.srcCropped, face.faceBox);
    const int32_t CW = static_cast<int32_t>(face.srcCropped.width);
    const int32_t CH = static_cast<int32_t>(face.srcCropped.height);
    const bool turned = quarterTurn(face.rotation);
    // Resizing happens before turning, so a quarter turn swaps the target size. With an input of
    // 512x640 the crop is first resized to 640x512, and the turn then gives 512x640. Without a
    // quarter turn both steps share the same size.
    const int32_t RW = turned ? g.H : g.inW;
    const int32_t RH = turned ? g.inW : g.H;

    int ret = BILTA_OK;
    // The 8-bit face-net input may already exist for this face; allocating it again would lose the
    // earlier buffer.
    if (!isAllocated(face.faceNetIn)) ret |= mallocImage(face.faceNetIn, g.W, g.H, kVIFormatR8G8B8, g.inW, "faceNetIn");
    // Lanczos is taken when either axis shrinks by more than 2. A crop 1200 wide going to 512 has
    // a ratio of 2.34 and qualifies; 1024 to 512 is exactly 2.0 and does not, yet faceNetProcIn
    // still sends that case down its full-chroma path because its own test uses >=.
    const bool lanczos = static_cast<float>(CW) / static_cast<float>(RW) > 2.0f ||
                         static_cast<float>(CH) / static_cast<float>(RH) > 2.0f;
    face.netInResizeMethod = lanczos ? 1 : 0;
    BLOGD("face[%d] createHDNetImage netInResizeMethod %s", face.index, lanczos ? "Lanczos" : "Bilinear");

    // One row per image; the out flag decides whether the output or the input geometry sizes it.
    struct Alloc {
        IonImage* image;
        bool out;
        uint32_t format;
        const char* tag;
    };
    const Alloc allocs[] = {
        {&face.faceHDNetIn, false, kVIFormatR8G8B8, "faceHDNetIn"},
        {&face.faceHDNetOuts[0], true, kVIFormatR8G8B8, "faceHDNetOuts0"},
        {&face.faceHDNetOuts[1], true, kVIFormatR8G8B8, "faceHDNetOuts1"},
        {&face.faceHDNetInFloat, false, kVIFormatRF32GF32BF32, "faceHDNetInFloat"},
        {&face.faceHDNetOutsFloat[0], true, kVIFormatRF32GF32BF32, "faceHDNetOutsFloat0"},
        {&face.faceHDNetOutsFloat[1], true, kVIFormatRF32GF32BF32, "faceHDNetOutsFloat1"},
        {&face.faceHDNetInAigc, false, kVIFormatRF32GF32BF32, "faceHDNetInAigc"},
        {&face.faceHDNetOutsAigc[0], true, kVIFormatRF32GF32BF32, "faceHDNetOutsAigc0"},
        {&face.faceHDNetOutsAigc[1], true, kVIFormatRF32GF32BF32, "faceHDNetOutsAigc1"},
    };
    // The loop goes on after a failure and ORs the codes together. The result is therefore nonzero
    // if any allocation failed, but with several failures it need not equal one particular error
    // code.
    for (const Alloc& a : allocs) {
        ret |= a.out ? mallocImage(*a.image, g.OW, g.OH, a.format, g.outW, a.tag)
                     : mallocImage(*a.image, g.W, g.H, a.format, g.inW, a.tag);
    }

    planeViews(face.srcCropped, CL_MEM_READ_ONLY, &face.srcCroppedYCL, &face.srcCroppedUVCL);
    // The turned crop is the net's valid input: its padding columns stay out.
    face.rotatedYCL = rwImage(g.inW, g.H, CL_R);
    face.rotatedUVCL = rwImage(g.inW / 2, g.H / 2, CL_RG);
    // The UV444 planes carry chroma at full luma size, while the plain UV planes are half size on
    // both axes. faceNetProcIn fills one kind or the other, depending on the resize path.
    face.rotatedUV444CL = rwImage(g.inW, g.H, CL_RG);
    // Sized before turning, so this luma keeps the crop's orientation. reresizeHD depends on that
    // when it scales it back to the crop's size.
    face.resizedYCL = rwImage(RW, RH, CL_R);
    face.resizedUVCL = rwImage(RW / 2, RH / 2, CL_RG);
    face.resizedUV444CL = rwImage(RW, RH, CL_RG);

    // Stored in faceNetRes so that faceNetProcIn, faceHDNetForward and faceNetProcOutHD refuse to
    // work on missing images.
    if (ret != BILTA_OK) {
        face.faceNetRes = ret;
        return ret;
    }
    return BILTA_OK;
}

// Turns the YUV crop into the network's RGB input by resizing, turning if needed, converting to
// 8-bit RGB and, for float or isSD() models, converting once more to float. It serves faces with
// an HD net, a face net or both; with both, the HD input is the one filled.
int BiltaAlgo::faceNetProcIn(FaceItem& face) {
    const bool hd = face.faceHDNetId != INVALID_NID;
    const bool faceNet = face.faceNetId != INVALID_NID;
    if (!hd && !faceNet) return BILTA_OK;
    if (face.faceNetRes != BILTA_OK) {
        BLOGE("face[%d] pre-processing failed, %s %d", face.index, "faceItem.faceNetRes", face.faceNetRes.load());
        return face.faceNetRes;
    }
    kel::ScopeTrace trace(stepName("faceNetProcIn", face));
    const int64_t start = kel::TimeCounter::getUTime();
    dumpImage(std::to_string(face.index) + "_src_cropped", face.srcCropped, false);

    IonImage& dst = hd ? face.faceHDNetIn : face.faceNetIn;
    const int32_t CW = static_cast<int32_t>(face.srcCropped.width);
    const int32_t CH = static_cast<int32_t>(face.srcCropped.height);
    // The target sizes are read back from the images themselves, so they follow whatever the
    // allocation step chose, including the swap for quarter turns.
    const int32_t RW = clWidth(*face.resizedYCL);
    const int32_t RH = clHeight(*face.resizedYCL);
    const int32_t NW = clWidth(*face.rotatedYCL);
    const int32_t NH = clHeight(*face.rotatedYCL);
    const int32_t DW = static_cast<int32_t>(dst.img.width);
    const int32_t DH = static_cast<int32_t>(dst.img.height);
    const int format = static_cast<int>(face.srcCropped.format);
    const bool rotate = face.rotation != 0;
    const cl::Image2D& srcY = *face.srcCroppedYCL;
    const cl::Image2D& srcUV = *face.srcCroppedUVCL;

    // Records the error for each network the face has, so with both ids set neither network's
    // later steps go on with a half-built input.
    auto fail = [&](int code) {
        if (faceNet) face.faceNetRes = code;
        if (hd) face.faceHDNetRes = code;
        return code;
    };
    int ret = BILTA_OK;
    // The source chroma has half the luma resolution. Once the crop is at least twice the target
    // on an axis, that chroma still covers the target's full width or height: a 1200-wide crop has
    // 600 chroma columns for a 512-wide target. Going through 4:4:4 keeps that detail, where the
    // half-size path would cut it to 256 columns.
    const bool ratio2 = static_cast<float>(CW) / static_cast<float>(RW) >= 2.0f ||
                        static_cast<float>(CH) / static_cast<float>(RH) >= 2.0f;
    if (face.netInResizeMethod != 1 && !ratio2) {
        ret = ubo::resizeYUVBilinearCL(srcY, srcUV, *face.resizedYCL, *face.resizedUVCL, CW, CH, RW, RH);
        if (ret != BILTA_OK) {
            BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
            return fail(ret);
        }
        // With a rotation of 0 this pass is skipped and the converter reads the resized planes
        // directly, which then already have the network's size. A half turn still goes through
        // here, although it does not swap the sizes.
        if (rotate) {
            ret = ubo::rotateYUVRestrictAngleCL(*face.resizedYCL, *face.resizedUVCL, *face.rotatedYCL,
                                                *face.rotatedUVCL, NW, NH, face.rotation, 0, 0);
            if (ret != BILTA_OK) {
                BLOGE("rotateYUVRestrictAngleCL failed! ret %d", ret);
                return fail(ret);
            }
        }
        ret = ubo::yuv2rgbCL(rotate ? *face.rotatedYCL : *face.resizedYCL,
                             rotate ? *face.rotatedUVCL : *face.resizedUVCL, *dst.cl, DW, DH, format);
        if (ret != BILTA_OK) {
            BLOGE("yuv2rgbCL failed! ret %d", ret);
            return fail(ret);
        }
    } else {
        if (face.netInResizeMethod == 1) {
            // The scratch planes have the target's width and the source's height, as a resize that
            // works first across and then down needs. Giving them up at the end of this block does
            // not disturb queued kernels, since OpenCL keeps a released image until the commands
            // using it have finished.
            std::shared_ptr<cl::Image2D> tmpY = rwImage(RW, CH, CL_R);
            std::shared_ptr<cl::Image2D> tmpUV = rwImage(RW, CH, CL_RG);
            ret = ubo::resizeNV212YUV444LanczosCL(srcY, srcUV, *tmpY, *tmpUV, *face.resizedYCL, *face.resizedUV444CL,
                                                  CW, CH, RW, RH);
            if (ret != BILTA_OK) {
                BLOGE("resizeNV212YUV444LanczosCL failed! ret %d", ret);
                return fail(ret);
            }
        } else {
            BLOGD("use resizeNV212YUV444BilinearCL");
            ret = ubo::resizeNV212YUV444BilinearCL(srcY, srcUV, *face.resizedYCL, *face.resizedUV444CL, CW, CH, RW,
                                                   RH);
            if (ret != BILTA_OK) {
                BLOGE("resizeNV212YUV444BilinearCL failed! ret %d", ret);
                return fail(ret);
            }
        }
        if (rotate) {
            ret = ubo::rotateYUV444RestrictAngleCL(*face.resizedYCL, *face.resizedUV444CL, *face.rotatedYCL,
                                                   *face.rotatedUV444CL, NW, NH, face.rotation, 0, 0);
            if (ret != BILTA_OK) {
                BLOGE("rotateYUV444RestrictAngleCL failed! ret %d", ret);
                return fail(ret);
            }
        }
        ret = ubo::yuv4442rgbCL(rotate ? *face.rotatedYCL : *face.resizedYCL,
                                rotate ? *face.rotatedUV444CL : *face.resizedUV444CL, *dst.cl, DW, DH, format);
        if (ret != BILTA_OK) {
            BLOGE("yuv4442rgbCL failed! ret %d", ret);
            return fail(ret);
        }
    }

    // Float copies for float and diffusion networks.
    const NetModel& model = *mNetModels.at(hd ? face.faceHDNetId : face.faceNetId);
    const bool sd = model.isSD();
    const bool isFloat = model.getConfig()->dataType == 1;
    IonImage* floatIn = nullptr;
    int32_t floatW = 0, floatH = 0;
    // The float image is made from the finished 8-bit one, so both the 8-bit and the float input
    // exist afterwards. A model that takes 8-bit input leaves floatIn null and skips the
    // conversion.
    if (hd && (sd || isFloat)) {
        floatIn = sd ? &face.faceHDNetInAigc : &face.faceHDNetInFloat;
        floatW = static_cast<int32_t>(floatIn->img.width);
        floatH = static_cast<int32_t>(floatIn->img.height);
    } else if (!hd && (sd || isFloat)) {
        floatIn = sd ? &face.faceNetInAigc : &face.faceNetInFloat;
        const IonImage& sizeOf = sd ? face.faceNetInAigc : face.faceNetIn;
        floatW = static_cast<int32_t>(sizeOf.img.width);
        floatH = static_cast<int32_t>(sizeOf.img.height);
    }
    if (floatIn != nullptr) {
        ret = ubo::rgb8882rgbF32CL(*dst.cl, *floatIn->cl, floatW, floatH);
        if (ret != BILTA_OK) {
            BLOGE("rgb8882rgbF32CL failed! ret %d", ret);
            (hd ? face.faceHDNetRes : face.faceNetRes) = ret;
            return ret;
        }
    }
    // The kernels must have finished before the cache syncs below; syncing earlier could expose
    // pixels that are still being written.
    clFinish(ubo::OpenclContext::getInstance(std::string())->getQueue()());

    struct Sync {
        const IonImage* image;
        const char* tag;
    };
    // Lists the input images to hand over from the device to the CPU side. An HD isSD() model
    // syncs just its Aigc input, while the other HD cases sync the 8-bit input and, if used, the
    // float one. The face-net case includes the 8-bit input whatever the model.
    std::vector<Sync> syncs;
    if (hd) {
        if (sd) {
            syncs.push_back({&face.faceHDNetInAigc, "syncDDR2CPU HDNetInAigc"});
        } else {
            syncs.push_back({&face.faceHDNetIn, "syncDDR2CPU HDNetIn"});
            if (isFloat) syncs.push_back({&face.faceHDNetInFloat, "syncDDR2CPU HDNetIn"});
        }
    } else {
        if (sd) syncs.push_back({&face.faceNetInAigc, "syncDDR2CPU NetInAigc"});
        else if (isFloat) syncs.push_back({&face.faceNetInFloat, "syncDDR2CPU NetInFloat"});
        syncs.push_back({&face.faceNetIn, "syncDDR2CPU NetIn"});
    }
    for (const Sync& s : syncs) {
        ret = ubo::syncDDR2CPU(s.image->ion.ion_filedesc);
        if (ret != BILTA_OK) {
            (hd ? face.faceHDNetRes : face.faceNetRes) = ret;
            BLOGE("%s face[%d] failed! ret %d", s.tag, face.index, ret);
            return ret;
        }
    }

    // These intermediates are finished with. resizedYCL is deliberately not among them, because
    // reresizeHD reads it later, and the source crop views stay for faceNetProcOutHD.
    face.resizedUVCL.reset();
    face.resizedUV444CL.reset();
    face.rotatedYCL.reset();
    face.rotatedUVCL.reset();
    face.rotatedUV444CL.reset();
    BLOGD("faceNetProcIn     face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    // The dump reads the 8-bit image on the CPU, and for an HD isSD() model that image was not in
    // the sync list above.
    if (dumpEnabled()) {
        ubo::syncDDR2CPU(dst.ion.ion_filedesc);
        dumpImage(std::to_string(face.index) + (hd ? "_face_HD_Net_in" : "_face_net_in"), dst.img, false);
    }
    return BILTA_OK;
}

// Allocates and fills the masks on the CPU, then syncs each to the device for the kernels of
// faceNetProcOutHD. Errors go to faceHDNetRes, which that step tests before it uses any mask.
int BiltaAlgo::calcBlendMasksHD(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("calcBlendMasksHD", face));
    const Geometry g = geometryOf(*hdModel(face)->getConfig());
    const int32_t boxW = boxWidth(face.faceBoxOut);
    const int32_t boxH = boxHeight(face.faceBoxOut);
    const bool detail = face.detailWeight.use != 0;
    const bool sharpen = face.sharpenWeight.use != 0;
    // This mask is applied to the network's raw outputs, so it has their size. The others are
    // applied after the face has been scaled to the output box and take the box's size instead.
    int ret = mallocMask(face.hdOutBlendMask, g.outW, g.OH, "hdOutBlendMask");
    ret |= mallocMask(face.hdSkinBlendMask, boxW, boxH, "hdSkinBlendMask");
    if (detail) ret |= mallocMask(face.detailMask, boxW, boxH, "detailMask");
    if (sharpen) ret |= mallocMask(face.sharpenMask, boxW, boxH, "sharpenMask");
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        face.faceHDNetRes = ret;
        return ret;
    }

    const int32_t frameW = static_cast<int32_t>(mSrcImage.width);
    const int32_t frameH = static_cast<int32_t>(mSrcImage.height);
    const VImage& port = workImages[0];
    const VImage& skin = workImages[1];
    const VImage& hair = workImages[3];
    // A row of the mask table. The builders share one signature, so the loop can run them and
    // handle their errors alike; the lambda below captures nothing and therefore converts to the
    // plain function pointer.
    struct Build {
        bool on;
        const char* name;
        IonImage* mask;
        const char* suffix;
        int (*builder)(FaceItem&, int32_t, int32_t, const VImage&, const VImage&, const VImage&);
    };
    const Build builds[] = {
        {true, "calcHDBlendMask", &face.hdOutBlendMask, "_hd_blend_mask", &calcHDBlendMask},
        {true, "calcHDSkinBlendMask", &face.hdSkinBlendMask, "_skin_blend_mask", &calcHDSkinBlendMask},
        // Only the detail half: no SR stage follows this mask step.
        {detail, "calcDetailMask", &face.detailMask, "_detail_mask",
         [](FaceItem& f, int32_t w, int32_t h, const VImage& p, const VImage& s, const VImage& hm) {
             // The flag is cleared in the face itself for the length of the call and put back
             // whatever the builder returns, so later steps see the original setting.
             const int32_t srUse = f.SRDetailWeight.use;
             f.SRDetailWeight.use = 0;
             const int r = calcDetailMask(f, w, h, p, s, hm);
             f.SRDetailWeight.use = srUse;
             return r;
         }},
        {sharpen, "calcSharpenMask", &face.sharpenMask, "_sharpen_mask", &calcSharpenMask},
    };
    // Rows whose weight is off are skipped, and their masks were not allocated above either, so
    // the flags in the table must match the allocation conditions. The first failure ends the
    // loop.
    for (const Build& b : builds) {
        if (!b.on) continue;
        const int64_t start = kel::TimeCounter::getUTime();
        ret = b.builder(face, frameW, frameH, port, skin, hair);
        if (ret != BILTA_OK) {
            face.faceHDNetRes = ret;
            BLOGE("%s face[%d] failed! ret %d", b.name, face.index, ret);
            return ret;
        }
        BLOGD("%-20s face[%d] timecost %8.3f ms", b.name, face.index, elapsedMs(start));
        // The builder wrote through the CPU mapping; without this sync the OpenCL kernels could
        // read stale memory.
        ret = ubo::syncCPU2DDR(b.mask->ion.ion_filedesc);
        if (ret != BILTA_OK) {
            face.faceHDNetRes = ret;
            BLOGE("%s face[%d] failed! ret %d", "syncCPU2DDR", face.index, ret);
            return ret;
        }
        dumpImage(std::to_string(face.index) + b.suffix, b.mask->img, false);
    }
    return BILTA_OK;
}

// Scales the network input's luma back up to the crop's size, so that the detail step can set it
// beside the source luma and see what the resize lost. It needs resizedYCL from faceNetProcIn.
int BiltaAlgo::reresizeHD(FaceItem& face) {
    const bool hd = face.faceHDNetId != INVALID_NID;
    const bool faceNet = face.faceNetId != INVALID_NID;
    if (!hd && !faceNet) return BILTA_OK;
    kel::ScopeTrace trace(stepName("reresizeHD", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // With at least one network present, hd != faceNet means exactly one of them is. A face with
    // both networks gets the re-resized luma when resizeMethod is 1; with no detail weight the
    // work is skipped and the step still succeeds.
    if (face.detailWeight.use != 0 && (hd != faceNet || face.resizeMethod == 1)) {
        // Tested for existence only; its size is not used.
        const IonImage& reference = faceNet ? face.faceNetOuts[0] : face.faceHDNetOuts[0];
        if (!face.resizedYCL || !reference.cl) {
            BLOGE("face[%d] reresizeHD has no %s", face.index, face.resizedYCL ? "reference image" : "resizedYCL");
            face.faceNetRes = BILTA_ERR_STATE;
            return BILTA_ERR_STATE;
        }
        VImage crop{};
        // Built from faceBox, as srcCropped was, so the result has the source crop's size rather
        // than that of faceBoxOut. faceNetProcOutHD therefore uses it only when the two sizes
        // agree.
        cropImageView(mSrcImage, crop, face.faceBox);
        const int32_t faceW = static_cast<int32_t>(crop.width);
        const int32_t faceH = static_cast<int32_t>(crop.height);
        // The luma's own size: the reference's agrees only when the net's output and input do.
        const int ret = reresizeLuma(*face.resizedYCL, faceW, faceH, &face.reresizedYCL);
        if (ret != BILTA_OK) {
            BLOGE("resizeGrayUNormLanczosCL failed! ret %d", ret);
            face.faceNetRes = ret;
            return ret;
        }
    }
    BLOGD("reresize         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return BILTA_OK;
}

// Binds the images to the model's tensors and runs it. Earlier failures are returned unchanged. A
// failing forward is not an error to the caller: it sets the fallback flag and the face keeps its
// original pixels.
int BiltaAlgo::faceHDNetForward(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    if (face.faceHDNetRes != BILTA_OK) {
        BLOGE("face[%d] pre-processing failed, %s %d", face.index, "faceItem.faceHDNetRes", face.faceHDNetRes.load());
        return face.faceHDNetRes;
    }
    // A refused model or missing images: the net is not run on them.
    if (face.faceNetRes != BILTA_OK) {
        BLOGE("face[%d] pre-processing failed, %s %d", face.index, "faceItem.faceNetRes", face.faceNetRes.load());
        return face.faceNetRes;
    }
    kel::ScopeTrace trace(stepName("faceHDNetForward", face));
    NetModel* model = hdModel(face);
    // The tensor lists indexed below are counted by checkHDTensors after a successful init, so an
    // uninitialised model has to stop here.
    if (!model->isInited()) {
        BLOGE("face[%d] nid %d is not initialized", face.index, face.faceHDNetId);
        face.faceHDNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    const HdSet set = boundSet(face, *model);
    std::vector<kel::ZDNNBuff>& ins = model->getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model->getOBuffs();
    IonImage* images[] = {set.in, &set.outs[0], &set.outs[1]};
    kel::ZDNNBuff* tensors[] = {&ins[0], &outs[0], &outs[1]};
    // All three sizes are checked before any tensor is bound, so a refusal leaves the model's
    // buffers as they were. This completes the row check in checkHDTensors: equal rows with too
    // many of them would still run past the image.
    for (int i = 0; i < 3; ++i) {
        // Widened before multiplying, so a large stride times the height cannot overflow 32 bits.
        const int64_t room = int64_t(images[i]->img.stride[0]) * images[i]->img.height;
        if (int64_t(tensors[i]->len) > room) {
            BLOGE("face[%d] nid %d tensor %d of %d bytes, its image holds %lld", face.index, face.faceHDNetId, i,
                  tensors[i]->len, static_cast<long long>(room));
            face.faceHDNetRes = BILTA_ERR_INVALID;
            return BILTA_ERR_INVALID;
        }
    }
    // The network gets the images' own memory, by descriptor and by host address, so nothing is
    // copied in or out. The images must stay allocated while the model may use these bindings.
    for (int i = 0; i < 3; ++i) {
        tensors[i]->fd = images[i]->ion.ion_filedesc;
        tensors[i]->buff = images[i]->ion.ion_hostptr;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    int ret = model->forward();
    BLOGD("%-20s face[%d] timecost %8.3f ms", "faceHDNetForward", face.index, elapsedMs(start));
    if (ret != BILTA_OK) {
        BLOGW("faceHDNetForward face[%d] failed! ret %d, fallback to original cropped face", face.index, ret);
        // faceHDNetRes stays as it is: this face's mask steps run beside the forward and may
        // have stored their failure meanwhile.
        face.faceHDNetFallback = 1;
        return BILTA_OK;
    }
    // The outputs are pushed to memory before the OpenCL kernels of faceNetProcOutHD read them
    // through their image views.
    for (int i = 0; i < 2; ++i) {
        ret = ubo::syncCPU2DDR(set.outs[i].ion.ion_filedesc);
        if (ret != BILTA_OK) {
            face.faceHDNetRes = ret;
            BLOGE("%s face[%d] failed! ret %d", "syncCPU2DDR", face.index, ret);
            return ret;
        }
    }
    // Only an 8-bit model writes straight into faceHDNetOuts. For the other models those images
    // are filled in faceNetProcOutHD, which does its own dump.
    if (!model->isSD() && model->getConfig()->dataType == 0 && dumpEnabled()) {
        for (int i = 0; i < 2; ++i) {
            dumpImage(std::to_string(face.index) + "_face_HD_Net_out_" + std::to_string(i), face.faceHDNetOuts[i].img,
                      false);
        }
    }
    return BILTA_OK;
}

// Takes the two network outputs to the destination frame: to 8 bits, fused into one,
// colour-corrected, scaled to the output box, turned back and converted to YUV, given detail,
// blended with the source by the skin mask, read back and sharpened. Fusion and colour correction
// come before scaling because their mask and reference image have the network's size and
// orientation.
int BiltaAlgo::faceNetProcOutHD(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    if (face.faceNetRes != BILTA_OK) {
        BLOGE("face[%d] pre-processing failed, %s %d", face.index, "faceItem.faceNetRes", face.faceNetRes.load());
        return face.faceNetRes;
    }
    if (face.faceHDNetRes != BILTA_OK) {
        BLOGE("face[%d] pre-processing failed, %s %d", face.index, "faceItem.faceHDNetRes", face.faceHDNetRes.load());
        return face.faceHDNetRes;
    }
    kel::ScopeTrace trace(stepName("faceNetProcOutHD", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // Logs the time and returns BILTA_OK. Several failing steps below also leave through it, so
    // for them the log is the sole sign of trouble, while others return their own code.
    auto finish = [&]() {
        BLOGD("faceNetProcOutHD         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
        return BILTA_OK;
    };
    // The forward failed, so the output images hold no usable face. Returning before any write
    // leaves the destination region as it was.
    if (face.faceHDNetFallback != 0) {
        BLOGW("faceNetProcOutHD face[%d] HDNet fallback, keep original face", face.index);
        return finish();
    }
    ubo::OpenclContext* ctx = ubo::OpenclContext::getInstance(std::string());
    cl_command_queue queue = ctx->getQueue()();
    const std::string idx = std::to_string(face.index);

    // Outputs to 8 bits.
    const NetModel& model = *hdModel(face);
    const bool sd = model.isSD();
    const bool isFloat = !sd && model.getConfig()->dataType == 1;
    int ret = BILTA_OK;
    for (int i = 0; i < 2 && sd; ++i) {
        ret = ubo::rgbF322rgb888CL(*face.faceHDNetOutsAigc[i].cl, *face.faceHDNetOuts[i].cl,
                                   static_cast<int>(face.faceHDNetOuts[i].img.width),
                                   static_cast<int>(face.faceHDNetOuts[i].img.height));
        if (ret != BILTA_OK) {
            BLOGE("rgbF322rgb888CL failed! ret %d", ret);
            return finish();
        }
    }
    for (int i = 0; i < 2 && isFloat; ++i) {
        // This conversion runs on the CPU, unlike the kernel used for isSD() models, hence the
        // sync before the fusion kernel reads the result.
        rgbFloatToU8(face.faceHDNetOutsFloat[i].img, face.faceHDNetOuts[i].img);
        ret = ubo::syncCPU2DDR(face.faceHDNetOuts[i].ion.ion_filedesc);
        if (ret != BILTA_OK) {
            BLOGE("%s face[%d] failed! ret %d", "syncCPU2DDR", face.index, ret);
            return finish();
        }
    }
    if ((sd || isFloat) && dumpEnabled()) {
        clFinish(queue);
        for (int i = 0; i < std::min(mGraphMode, 2); ++i) {
            ubo::syncDDR2CPU(face.faceHDNetOuts[i].ion.ion_filedesc);
            dumpImage(idx + "_face_net_out_" + std::to_string(i), face.faceHDNetOuts[i].img, false);
        }
    }

    // Fusion of the two outputs, in place.
    IonImage& out0 = face.faceHDNetOuts[0];
    ret = ubo::faceBlendHDCL(*out0.cl, *out0.cl, *face.faceHDNetOuts[1].cl, *face.hdOutBlendMask.cl,
                             static_cast<int>(out0.img.width), static_cast<int>(out0.img.height));
    if (ret != BILTA_OK) {
        BLOGE("faceBlendHDCL failed! ret %d", ret);
        face.faceNetRes = ret;
        return ret;
    }
    if (dumpEnabled()) {
        clFinish(queue);
        ubo::syncDDR2CPU(out0.ion.ion_filedesc);
        dumpImage(idx + "_face_blended", out0.img, false);
    }

    // The face goes to faceBoxOut, the box the masks are sized to.
    if (!boxInside(face.faceBoxOut, mDstImage)) {
        BLOGE("face[%d] faceBoxOut %d %d %d %d does not fit the destination %ux%u", face.index, face.faceBoxOut[0],
              face.faceBoxOut[1], face.faceBoxOut[2], face.faceBoxOut[3], mDstImage.width, mDstImage.height);
        return BILTA_ERR_PARAM;
    }
    VImage dstCrop{};
    cropImageView(mDstImage, dstCrop, face.faceBoxOut);
    const int32_t CW = static_cast<int32_t>(dstCrop.width);
    const int32_t CH = static_cast<int32_t>(dstCrop.height);
    // The RGB images are single-channel with three texels per pixel, so a texel width of 1536
    // means 512 pixels. faceRGB below is created with 3 * FW columns for the same reason.
    const int32_t outW = clWidth(*out0.cl) / 3;
    const int32_t outH = clHeight(*out0.cl);
    const bool turned = quarterTurn(face.rotation);
    // The face size before it is turned back. For a 300x400 box and a quarter turn the face is
    // scaled to 400x300, and rgbToFrameYuv then brings it to 300x400.
    const int32_t FW = turned ? CH : CW;
    const int32_t FH = turned ? CW : CH;
    const int format = static_cast<int>(mSrcImage.format);

    std::shared_ptr<cl::Image2D> dstCropY, dstCropUV;
    planeViews(dstCrop, CL_MEM_READ_WRITE, &dstCropY, &dstCropUV);
    std::shared_ptr<cl::Image2D> blendY = rwImage(CW, CH, CL_R);
    std::shared_ptr<cl::Image2D> blendUV = rwImage(CW / 2, CH / 2, CL_RG);
    std::shared_ptr<cl::Image2D> faceRGB = rwImage(3 * FW, FH, CL_R, CL_UNSIGNED_INT8);
    // Scratch for the Lanczos pass, with the final width but still the network output's height.
    std::shared_ptr<cl::Image2D> lanczosTmp = rwImage(3 * FW, outH, CL_R, CL_UNSIGNED_INT8);

    // Source planes at the output box's size.
    const bool sameSize = CW == static_cast<int32_t>(face.srcCropped.width) &&
                          CH == static_cast<int32_t>(face.srcCropped.height);
    std::shared_ptr<cl::Image2D> srcY = face.srcCroppedYCL;
    std::shared_ptr<cl::Image2D> srcUV = face.srcCroppedUVCL;
    // The blend works pixel by pixel at the box's size, so a source crop of another size is first
    // scaled to it. With equal sizes the existing views are used and no copy is made.
    if (!sameSize) {
        srcY = rwImage(CW, CH, CL_R);
        srcUV = rwImage(CW / 2, CH / 2, CL_RG);
        ret = ubo::resizeYUVBilinearCL(*face.srcCroppedYCL, *face.srcCroppedUVCL, *srcY, *srcUV,
                                       static_cast<int>(face.srcCropped.width),
                                       static_cast<int>(face.srcCropped.height), CW, CH);
        if (ret != BILTA_OK) {
            BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
            return finish();
        }
    }

    // The network's 8-bit input is the colour reference. Both images still share the network's
    // orientation here, which would no longer hold after the turn back. Values other than 1 to 3
    // leave the colours alone.
    switch (face.colorFix) {
        case 1:
            BLOGD("colorFix adain");
            ubo::adainColorFixCL(*out0.cl, *face.faceHDNetIn.cl, outW, outH);
            break;
        case 2:
            BLOGD("colorFix wavelet");
            ubo::WaveletCL(*out0.cl, *face.faceHDNetIn.cl, outW, outH);
            break;
        case 3:
            BLOGD("colorFix UV");
            convertRgbYuvCL(*out0.cl, *face.faceHDNetIn.cl, outW, outH, format);
            break;
        default:
            break;
    }
    if (dumpEnabled()) {
        clFinish(queue);
        ubo::syncDDR2CPU(out0.ion.ion_filedesc);
        dumpImage(idx + "_face_color_fix", out0.img, false);
    }

    const int64_t lanczosStart = kel::TimeCounter::getUTime();
    // From here on the face has the output box's size, apart from the quarter turn that
    // rgbToFrameYuv undoes.
    ret = ubo::resizeRGBLanczosCL(*out0.cl, *lanczosTmp, *faceRGB, outW, outH, FW, FH);
    if (ret != BILTA_OK) {
        face.faceNetRes = ret;
        BLOGE("%s face[%d] failed! ret %d", "resizeRGBLanczosCL", face.index, ret);
        return ret;
    }
    BLOGD("%-20s face[%d] timecost %8.3f ms", "resizeRGBLanczosCL", face.index, elapsedMs(lanczosStart));

    ret = rgbToFrameYuv(*faceRGB, face.rotation, format, CW, CH, *blendY, *blendUV);
    if (ret != BILTA_OK) {
        BLOGE("rgb2yuvCL failed! ret %d", ret);
        return finish();
    }

    // The source luma, the re-resized luma and the mask must share one size, which sameSize
    // guarantees. reresizedYCL is empty when reresizeHD had nothing to do. A missing piece skips
    // the detail and the face goes on without it.
    if (face.detailWeight.use != 0 && sameSize && face.reresizedYCL && face.detailMask.cl) {
        ret = ubo::addDetailLanczosCL(*face.srcCroppedYCL, *face.reresizedYCL, *face.detailMask.cl, *blendY, CW, CH);
        if (ret != BILTA_OK) {
            BLOGE("addDetailLanczos failed! ret %d", ret);
            return finish();
        }
    }

    // The blended result is taken from blendY and blendUV by the reads below. Note that the box
    // elements are passed in the order 0, 2, 1, 3, not by index.
    ret = ubo::skinBlendWithFaceCL(*blendY, *blendUV, *srcY, *srcUV, *dstCropY, *dstCropUV, *face.hdSkinBlendMask.cl,
                                   CW, CH, static_cast<int>(mDstImage.width), static_cast<int>(mDstImage.height),
                                   face.faceBoxOut[0], face.faceBoxOut[2], face.faceBoxOut[1], face.faceBoxOut[3],
                                   config->baseConfig.blendRate);
    if (ret != BILTA_OK) {
        BLOGE("skinBlendWithFaceCL failed! ret %d", ret);
        return finish();
    }

    {
        kel::ScopeTrace readTrace("enqueueReadImage");
        const size_t origin[3] = {0, 0, 0};
        const size_t regionY[3] = {static_cast<size_t>(CW), static_cast<size_t>(CH), 1};
        // Chroma has CW / 2 by CH / 2 pairs, and the context's scale converts that width into the
        // texel columns its two-channel images use. A 300-wide box gives 150 times the scale.
        const size_t regionUV[3] = {static_cast<size_t>(CW / 2) * ctx->twoChannelScale(), static_cast<size_t>(CH / 2),
                                    1};
        // Copies the result into the destination frame at its own strides. The luma read does not
        // block and the chroma read does, so on an in-order queue the second call returns once
        // both planes have arrived.
        clEnqueueReadImage(queue, (*blendY)(), CL_FALSE, origin, regionY, static_cast<size_t>(dstCrop.stride[0]), 0,
                           dstCrop.data[0], 0, nullptr, nullptr);
        clEnqueueReadImage(queue, (*blendUV)(), CL_TRUE, origin, regionUV, static_cast<size_t>(dstCrop.stride[1]), 0,
                           dstCrop.data[1], 0, nullptr, nullptr);
    }
    dumpImage(idx + "_dst_cropped", dstCrop, false);

    // Sharpening works on the CPU in the destination itself, so it has to follow the read-back.
    // The blended face is already in place by then, and a failure is just logged.
    if (face.sharpenWeight.use != 0) {
        kel::ScopeTrace sharpenTrace("weightSharpen");
        ret = weightSharpen(&dstCrop, &face.sharpenMask.img, config->baseConfig.sharpenConfig.usmWeight);
        if (ret != BILTA_OK) BLOGE("weightSharpen failed! ret %d", ret);
    }
    return finish();
}

// The counterpart of faceHDNetInit. A failure is returned without touching the face's result
// fields.
int BiltaAlgo::faceHDNetDeinit(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("faceHDNetDeinit", face));
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = hdModel(face)->deinit(false);
    if (ret != BILTA_OK) {
        BLOGE("%s face[%d] failed! ret %d", "faceHDNetDeinit", face.index, ret);
        return ret;
    }
    BLOGD("%-20s face[%d] timecost %8.3f ms", "faceHDNetDeinit", face.index, elapsedMs(start));
    return BILTA_OK;
}

// Releases what createHDNetImage and calcBlendMasksHD allocated. For a face that also has a face
// net it stops halfway and keeps the images and views listed after the early return.
int BiltaAlgo::destoryHDNetImage(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    // Queued kernels may still use these images, so the queue has to drain before their memory is
    // given back.
    waitQueue();
    IonImage* always[] = {&face.faceHDNetOuts[0],     &face.faceHDNetOuts[1],     &face.faceHDNetInFloat,
                          &face.faceHDNetOutsFloat[0], &face.faceHDNetOutsFloat[1], &face.faceHDNetInAigc,
                          &face.faceHDNetOutsAigc[0],  &face.faceHDNetOutsAigc[1]};
    int ret = BILTA_OK;
    // A failed release does not stop the others; the codes are ORed, so a nonzero result means at
    // least one failed.
    for (IonImage* image : always) ret |= freeImage(*image);
    if (face.faceNetId != INVALID_NID) return ret;
    ret |= freeImage(face.faceHDNetIn);
    // Tested first because createHDNetImage may have failed to allocate it.
    if (isAllocated(face.faceNetIn)) ret |= freeImage(face.faceNetIn);
    ret |= freeImage(face.hdOutBlendMask);
    ret |= freeImage(face.hdSkinBlendMask);
    // These conditions mirror the ones in calcBlendMasksHD, so the weights must not change between
    // the two steps or a mask would be left unreleased.
    if (face.detailWeight.use != 0) ret |= freeImage(face.detailMask);
    if (face.sharpenWeight.use != 0) ret |= freeImage(face.sharpenMask);
    std::shared_ptr<cl::Image2D>* views[] = {&face.srcCroppedYCL, &face.srcCroppedUVCL, &face.resizedYCL,
                                             &face.resizedUVCL,    &face.resizedUV444CL, &face.rotatedYCL,
                                             &face.rotatedUVCL,    &face.rotatedUV444CL, &face.reresizedYCL};
    // Some of these were already dropped at the end of faceNetProcIn; resetting an empty pointer
    // does nothing.
    for (std::shared_ptr<cl::Image2D>* view : views) view->reset();
    return ret;
}
