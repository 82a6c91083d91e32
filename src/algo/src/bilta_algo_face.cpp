// The face stage of the skin graph: the face net's images, forward and region blend, the blend
// masks, the mole and structure nets, and the dispatch to the final blend.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "mox/mox.h"
#include "runtime/bilta_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"

using facestage::Geometry;
using facestage::freeImage;
using facestage::geometryOf;
using facestage::isAllocated;
using facestage::mallocImage;
using facestage::mallocMask;
using facestage::preFailed;
using facestage::queueOf;
using facestage::stepFailed;
using facestage::stepName;
using ubo::elapsedMs;

namespace {

// The smallest mole mask that sutNetProcOut expands and smooths. Below 32 columns or 24 rows it
// skips the mole step and keeps the blended result.
constexpr int32_t kMoleMaskMinW = 32;
constexpr int32_t kMoleMaskMinH = 24;
// Mask values from this level up become 255 and lower ones 0: 21 is kept, 20 is dropped.
constexpr uint8_t kMoleMaskLevel = 21;

cl_float4 rateOf(const float r[4]) {
    cl_float4 v;
    for (int i = 0; i < 4; ++i) v.s[i] = r[i];
    return v;
}

// Copies the whole of src's OpenCL image into dst's (both R8G8B8 of src's size).
cl_int copyRgb(const IonImage& src, const IonImage& dst) {
    const size_t origin[3] = {0, 0, 0};
    // OpenCL sees an R8G8B8 image as single bytes, three texels to a pixel, so a 512 pixel row is
    // 1536 texels wide. The copy is only queued: the caller has to finish the queue before the CPU
    // or a net reads dst.
    const size_t region[3] = {3 * static_cast<size_t>(src.img.width), static_cast<size_t>(src.img.height), 1};
    return clEnqueueCopyImage(queueOf(), (*src.cl)(), (*dst.cl)(), origin, origin, region, 0, nullptr, nullptr);
}

// Resamples the picture of one R8G8B8 image (its described width x height) onto another's:
// Lanczos for reductions beyond two in either direction, bilinear otherwise.
int resizeRgb(const IonImage& src, IonImage& dst) {
    const int sw = static_cast<int>(src.img.width), sh = static_cast<int>(src.img.height);
    const int dw = static_cast<int>(dst.img.width), dh = static_cast<int>(dst.img.height);
    // Bilinear sampling reads just the nearest neighbours, so beyond a factor of two it would skip
    // source pixels and alias. The bound is strict: 1024 to 512 stays bilinear, 1030 to 512 takes
    // Lanczos. One direction over the bound is enough.
    if (sw > 2 * dw || sh > 2 * dh) {
        // Holds the result of the first pass: already the target width, at three texels per pixel,
        // but still the source height.
        std::shared_ptr<cl::Image2D> tmp = facestage::rwImage(3 * dw, sh, CL_R, CL_UNSIGNED_INT8);
        const int ret = ubo::resizeRGBLanczosCL(*src.cl, *tmp, *dst.cl, sw, sh, dw, dh);
        if (ret != BILTA_OK) BLOGE("resizeRGBLanczosCL failed! ret %d", ret);
        return ret;
    }
    const int ret = ubo::resizeRGBBilinearCL(*src.cl, *dst.cl, sw, sh, dw, dh);
    if (ret != BILTA_OK) BLOGE("resizeRGBBilinearCL failed! ret %d", ret);
    return ret;
}

}  // namespace

// ---- init and deinit

int BiltaAlgo::netInit(FaceItem& face, int32_t nid, StageCode* res, const char* name, bool outputsByRunner,
                       int (BiltaAlgo::*check)(FaceItem&, NetModel&)) {
    // The shared loader of the nets. A face without the net has nothing to load and succeeds;
    // other failures go through stepFailed with the caller's result slot, which is how the later
    // steps of that net learn of them.
    if (nid == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName(name, face));
    const int64_t start = kel::TimeCounter::getUTime();
    NetModel& model = *mNetModels.at(nid);
    int ret = model.init(&allocator, false, outputsByRunner, nullptr);
    // The face net is recognised by its result slot. It needs one output less than the graph mode,
    // because slot 0 of faceNetOuts is filled with the net's input: mode 4 needs 3 outputs. The
    // max keeps mode 0 from turning into a huge size_t. faceNetForward indexes the outputs on the
    // strength of this test.
    if (ret == BILTA_OK && res == &face.faceNetRes) {
        const size_t need = static_cast<size_t>(std::max(mGraphMode - 1, 0));
        if (model.getIBuffs().empty() || model.getOBuffs().size() < need) {
            BLOGE("face[%d] nid %d has %d outputs, needs %d", face.index, nid,
                  static_cast<int>(model.getOBuffs().size()), static_cast<int>(need));
            ret = BILTA_ERR_INVALID;
        }
    }
    // The check compares tensor rows, so it can only run on a model that has loaded. A refusal
    // leaves the model initialised, which is why the forward steps test the result code before
    // isInited.
    if (ret == BILTA_OK && check != nullptr) ret = (this->*check)(face, model);
    if (ret != BILTA_OK) return stepFailed(face, name, ret, res);
    BLOGD("%-20s face[%d] timecost %8.3f ms", name, face.index, elapsedMs(start));
    return BILTA_OK;
}

int BiltaAlgo::netDeinit(FaceItem& face, int32_t nid, const char* name) {
    if (nid == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName(name, face));
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = mNetModels.at(nid)->deinit(false);
    // No result slot is passed: the code is returned to the caller, but the net's stored result is
    // not handed over for change.
    if (ret != BILTA_OK) return stepFailed(face, name, ret, nullptr);
    BLOGD("%-20s face[%d] timecost %8.3f ms", name, face.index, elapsedMs(start));
    return BILTA_OK;
}

namespace {

// The first input and the first outs outputs of a loaded model against the rows of the images
// they are bound to: inW and outW pixels wide in format. 8, logged, when one differs.
int checkBoundRows(const FaceItem& face, int32_t nid, NetModel& model, int32_t inW, int32_t outW, size_t outs,
                   uint32_t format) {
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& os = model.getOBuffs();
    // Tested before ins[0] and os[j] are taken below. A model with more outputs than needed is
    // accepted and the extra ones are not compared.
    if (ins.empty() || os.size() < outs) {
        BLOGE("face[%d] nid %d has %d inputs and %d outputs, needs 1 and %d", face.index, nid,
              static_cast<int>(ins.size()), static_cast<int>(os.size()), static_cast<int>(outs));
        return BILTA_ERR_INVALID;
    }
    // tensors and widths run in parallel: entry 0 is the input, entry j + 1 is output j. The
    // pointers refer into the model's own vectors, which must not be resized before
    // checkTensorRows returns.
    std::vector<const kel::ZDNNBuff*> tensors = {&ins[0]};
    std::vector<int32_t> widths = {inW};
    for (size_t j = 0; j < outs; ++j) {
        tensors.push_back(&os[j]);
        widths.push_back(outW);
    }
    return facestage::checkTensorRows(face, nid, tensors.data(), widths.data(), static_cast<int>(tensors.size()),
                                      format);
}

}  // namespace

int BiltaAlgo::checkFaceTensors(FaceItem& face, NetModel& model) {
    const Geometry g = geometryOf(*model.getConfig());
    // Follows the choice of faceNetForward, which binds float images for a diffusion net or data
    // type 1 and 8-bit images otherwise. The two have to agree, or the rows would be checked
    // against images that are not bound.
    const bool wide = model.isSD() || model.getConfig()->dataType == 1;
    // Slot 0 takes no tensor, so of the slots in use one less is checked: mode 4 uses slots 0 to 3
    // and binds 3 outputs.
    const size_t outs = static_cast<size_t>(std::max(std::min<int32_t>(mGraphMode, FACE_NET_OUT_MAX) - 1, 0));
    return checkBoundRows(face, face.faceNetId, model, g.W, g.OW, outs,
                          wide ? kVIFormatRF32GF32BF32 : kVIFormatR8G8B8);
}

// The mole net's outputs stay where the runner keeps them: only its input is bound.
int BiltaAlgo::checkMoleTensors(FaceItem& face, NetModel& model) {
    return checkBoundRows(face, face.moleNetId, model, model.getConfig()->width, 0, 0, kVIFormatR8G8B8);
}

int BiltaAlgo::checkSutTensors(FaceItem& face, NetModel& model) {
    // The net's own geometry is right even when the face net's output has another size:
    // faceNetProcOut then makes the scaled structure images in this geometry, and sutNetForward
    // binds those.
    const Geometry g = geometryOf(*model.getConfig());
    return checkBoundRows(face, face.sutNetId, model, g.W, g.OW, 1, kVIFormatR8G8B8);
}

// hairNetOut has the input's size.
int BiltaAlgo::checkHairTensors(FaceItem& face, NetModel& model) {
    const int32_t w = model.getConfig()->width;
    return checkBoundRows(face, face.hairNetId, model, w, w, 1, kVIFormatR8G8B8);
}

int BiltaAlgo::faceNetInit(FaceItem& face) {
    return netInit(face, face.faceNetId, &face.faceNetRes, "faceNetInit", false, &BiltaAlgo::checkFaceTensors);
}
int BiltaAlgo::moleNetInit(FaceItem& face) {
    // The true argument leaves the outputs with the runner. moleNetForward binds only the input
    // and lets calcMoleBlendMask read the output buffers from the model.
    return netInit(face, face.moleNetId, &face.moleNetRes, "moleNetInit", true, &BiltaAlgo::checkMoleTensors);
}
int BiltaAlgo::sutNetInit(FaceItem& face) {
    return netInit(face, face.sutNetId, &face.sutNetRes, "sutNetInit", false, &BiltaAlgo::checkSutTensors);
}
int BiltaAlgo::faceNetDeinit(FaceItem& face) { return netDeinit(face, face.faceNetId, "faceNetDeinit"); }
int BiltaAlgo::moleNetDeinit(FaceItem& face) { return netDeinit(face, face.moleNetId, "moleNetDeinit"); }
int BiltaAlgo::sutNetDeinit(FaceItem& face) { return netDeinit(face, face.sutNetId, "sutNetDeinit"); }

// ---- images

int BiltaAlgo::createImageInFaceItem(FaceItem& face) {
    // Allocates the face net's images and chooses the resampling methods; the pixels come later.
    // With an HD net the input side is left to the HD stage, so only the output images and any
    // float images are made here.
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("createImageInFaceItem", face));
    const bool hd = face.faceHDNetId != INVALID_NID;
    const NetModel& model = *mNetModels.at(face.faceNetId);
    const Geometry g = geometryOf(*model.getConfig());
    const bool isFloat = model.getConfig()->dataType == 1;
    // With an HD net, srcCropped must have been set already, since the crop's size is read from it
    // below either way.
    if (!hd) cropImageView(mSrcImage, face.srcCropped, face.faceBox);
    const bool turned = facestage::quarterTurn(face.rotation);
    // Size of the resampled crop before it is turned. For a 512x640 net picture and a quarter turn
    // it is 640x512, which the rotation makes 512x640. inW is the picture's width; W is the width
    // the tensor rows are checked with.
    const int32_t cropW = turned ? g.H : g.inW;
    const int32_t cropH = turned ? g.inW : g.H;
    const int32_t faceW = static_cast<int32_t>(face.srcCropped.width);
    const int32_t faceH = static_cast<int32_t>(face.srcCropped.height);

    int ret = BILTA_OK;
    // With an HD net the HD stage makes the input and writes it.
    if (!hd && !isAllocated(face.faceNetIn)) {
        ret |= mallocImage(face.faceNetIn, g.W, g.H, kVIFormatR8G8B8, g.inW, "faceNetIn");
    }
    if (isFloat) ret |= mallocImage(face.faceNetInFloat, g.W, g.H, kVIFormatRF32GF32BF32, g.inW, "faceNetInFloat");
    // The graph mode sets how many output slots are used, capped by the array's size.
    const int32_t slots = std::min<int32_t>(mGraphMode, FACE_NET_OUT_MAX);
    for (int32_t i = 0; i < slots; ++i) {
        ret |= mallocImage(face.faceNetOuts[i], g.OW, g.OH, kVIFormatR8G8B8, g.outW, "faceNetOuts");
        // A float net gets both kinds of output: it writes the float images, and faceNetProcOut
        // converts them into the 8-bit ones that the blend reads.
        if (isFloat) {
            ret |= mallocImage(face.faceNetOutsFloat[i], g.OW, g.OH, kVIFormatRF32GF32BF32, g.outW, "faceNetOutsFloat");
        }
    }
    if (model.isSD()) {
        ret |= mallocImage(face.faceNetInAigc, g.W, g.H, kVIFormatRF32GF32BF32, g.inW, "faceNetInAigc");
        for (int32_t i = 0; i < slots; ++i) {
            ret |= mallocImage(face.faceNetOutsAigc[i], g.OW, g.OH, kVIFormatRF32GF32BF32, g.outW, "faceNetOutsAigc");
        }
    }
    if (!hd) {
        facestage::planeViews(face.srcCropped, CL_MEM_READ_ONLY, &face.srcCroppedYCL, &face.srcCroppedUVCL);
        face.resizedYCL = facestage::rwImage(cropW, cropH, CL_R);
        // Chroma has half the luma's size in both directions, as in the source frame; the 444
        // images hold it at full size.
        face.resizedUVCL = facestage::rwImage(cropW / 2, cropH / 2, CL_RG);
        face.resizedUV444CL = facestage::rwImage(cropW, cropH, CL_RG);
        face.rotatedYCL = facestage::rwImage(g.inW, g.H, CL_R);
        face.rotatedUVCL = facestage::rwImage(g.inW / 2, g.H / 2, CL_RG);
        face.rotatedUV444CL = facestage::rwImage(g.inW, g.H, CL_RG);
    }

    // One side smaller than the net's picture is enough to count as enlarging.
    const bool enlarge = faceW < cropW || faceH < cropH;
    const int32_t algoMode = config->baseConfig.algoMode;
    face.resizeMethod = 0;
    // Lanczos (1) is meant for small faces that have to be enlarged. Modes 0, 1, 7 and 8 go by the
    // face's class, and only without an SR net; mode -1 goes by the crop's area. In the other
    // modes the method stays bilinear (0).
    if (algoMode == 0 || algoMode == 1 || algoMode == 7 || algoMode == 8) {
        if (face.faceType == kFaceClassMin && enlarge && face.SRNetId == INVALID_NID) face.resizeMethod = 1;
    } else if (algoMode == -1) {
        // The area is computed in 64 bits so that the product of a very large crop cannot
        // overflow. A face exactly at the threshold still counts as small.
        if (int64_t(faceW) * faceH <= config->baseConfig.smallFaceAreaThresh && enlarge) face.resizeMethod = 1;
    }
    BLOGD("face[%d] type %s resizeMethod %s", face.index, faceClassName(face.faceType),
          face.resizeMethod == 1 ? "Lanczos" : "Bilinear");
    // The bound is that of resizeRgb: a crop 1200 wide for 512 is a factor of 2.34 and takes
    // Lanczos, 1024 for 512 is exactly 2 and stays bilinear. Both sizes are in the crop's
    // orientation, before the turn.
    const bool shrink = static_cast<float>(faceW) / static_cast<float>(cropW) > 2.0f ||
                        static_cast<float>(faceH) / static_cast<float>(cropH) > 2.0f;
    face.netInResizeMethod = shrink ? 1 : 0;
    BLOGD("face[%d] type %s netInResizeMethod %s", face.index, faceClassName(face.faceType),
          shrink ? "Lanczos" : "Bilinear");
    // Reported only here, after the views and both methods have been set. The code in faceNetRes
    // makes calcBlendMasks, faceNetForward and faceNetProcOut stop before they use an image that
    // was not made.
    if (ret != BILTA_OK) {
        face.faceNetRes = ret;
        return ret;
    }
    return BILTA_OK;
}

// Releases what the face stage made for one face. When the face has an SR net, the skin, detail,
// SR detail and sharpen masks, the source views and resizedYCL are kept, because beautyNetsProcOut
// may have left the face to the SR steps.
int BiltaAlgo::destroyImageInFaceItem(FaceItem& face) {
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    const facestage::ReleaseTrace trace("destroyImageInFaceItem", face);
    // Kernels still in the queue may read or write these images, so it has to run empty before the
    // first one is freed.
    facestage::waitQueue();
    const bool sr = face.SRNetId != INVALID_NID;
    int ret = BILTA_OK;
    for (IonImage* m : {&face.fiveSenseBlendMask, &face.faceSkinBlendMask, &face.faceHairBlendMask,
                        &face.silkwormBlendMask, &face.struBlendMask}) {
        ret |= freeImage(*m);
    }
    if (!sr) ret |= freeImage(face.skinBlendMask);
    if (isAllocated(face.faceHDNetIn)) ret |= freeImage(face.faceHDNetIn);
    ret |= freeImage(face.faceNetIn);
    ret |= freeImage(face.faceNetInFloat);
    ret |= freeImage(face.sutNetIn);
    ret |= freeImage(face.sutNetInScaled);
    for (int32_t i = 0; i < FACE_NET_OUT_MAX; ++i) {
        ret |= freeImage(face.faceNetOuts[i]);
        ret |= freeImage(face.faceNetOutsFloat[i]);
    }
    ret |= freeImage(face.faceNetInAigc);
    for (int32_t i = 0; i < FACE_NET_OUT_MAX; ++i) ret |= freeImage(face.faceNetOutsAigc[i]);
    ret |= freeImage(face.moleNetIn);
    ret |= freeImage(face.moleBlendMask);
    ret |= freeImage(face.sutNetOut);
    ret |= freeImage(face.sutNetOutScaled);
    // The three masks are freed under the same weights that made calcBlendMasks allocate them, so
    // the weights must not change between the two calls.
    if (!sr) {
        if (face.detailWeight.use != 0) ret |= freeImage(face.detailMask);
        if (face.SRDetailWeight.use != 0) ret |= freeImage(face.detailSRMask);
        if (face.sharpenWeight.use != 0) ret |= freeImage(face.sharpenMask);
    }
    ret |= freeImage(face.faceSkinGainMask);
    ret |= freeImage(face.hdOutBlendMask);
    ret |= freeImage(face.hdSkinBlendMask);
    facestage::deleteGainmapImages(&allocator, face);
    // The views and resizedYCL are shared pointers: a reset drops this face's reference, and the
    // OpenCL image goes with the last one.
    if (!sr) {
        face.srcCroppedYCL.reset();
        face.srcCroppedUVCL.reset();
        face.resizedYCL.reset();
    }
    face.resizedUVCL.reset();
    face.resizedUV444CL.reset();
    face.rotatedYCL.reset();
    face.rotatedUVCL.reset();
    face.rotatedUV444CL.reset();
    return ret;
}

// ---- masks

int BiltaAlgo::calcBlendMasks(FaceItem& face) {
    // Allocates every mask the face needs, then builds them one after another and stops at the
    // first failure, so the later ones stay allocated but unfilled. The code lands in the result
    // slot of the net that uses the mask, which is what the following steps test.
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    kel::ScopeTrace trace(stepName("calcBlendMasks", face));
    const Geometry g = geometryOf(*mNetModels.at(face.faceNetId)->getConfig());
    // Masks come in two scales. The region masks have the face net's output size, while the skin,
    // detail and sharpen masks have the size of a box in the frame: the output box for skin and
    // sharpen, the source box for the detail masks.
    const int32_t boxW = boxWidth(face.faceBox), boxH = boxHeight(face.faceBox);
    const int32_t outBoxW = boxWidth(face.faceBoxOut), outBoxH = boxHeight(face.faceBoxOut);
    const bool hdSkin = face.HDSkinFusionRatios.use != 0;
    const bool detail = face.detailWeight.use != 0;
    const bool detailSR = face.SRDetailWeight.use != 0;
    // The SR fusion mask takes the SR net's size: only a face with that net has one.
    const bool srFusion = face.SRFusionWeight.use != 0 && face.SRNetId != INVALID_NID;
    const bool sharpen = face.sharpenWeight.use != 0;
    // The gain mask is needed for the face's own skin gains or for a valid gain map, so it can
    // exist while faceSkinGain is unused.
    const bool gain = face.faceSkinGain.use != 0 || mGainmapValid != 0;

    int ret = BILTA_OK;
    ret |= mallocMask(face.fiveSenseBlendMask, g.outW, g.OH, "fiveSenseBlendMask");
    ret |= mallocMask(face.faceSkinBlendMask, g.outW, g.OH, "faceSkinBlendMask");
    ret |= mallocMask(face.faceHairBlendMask, g.outW, g.OH, "faceHairBlendMask");
    ret |= mallocMask(face.silkwormBlendMask, g.outW, g.OH, "silkwormBlendMask");
    ret |= mallocMask(face.hdOutBlendMask, g.outW, g.OH, "hdOutBlendMask");
    if (hdSkin) ret |= mallocMask(face.hdSkinBlendMask, g.outW, g.OH, "hdSkinBlendMask");
    ret |= mallocMask(face.struBlendMask, g.outW, g.OH, "struBlendMask");
    ret |= mallocMask(face.skinBlendMask, outBoxW, outBoxH, "skinBlendMask");
    if (detail) ret |= mallocMask(face.detailMask, boxW, boxH, "detailMask");
    if (detailSR) ret |= mallocMask(face.detailSRMask, boxW, boxH, "detailSRMask");
    if (srFusion) {
        const ModelConfig& sr = *mNetModels.at(face.SRNetId)->getConfig();
        ret |= mallocMask(face.SRFusionMask, sr.outWidth, sr.outHeight, "SRFusionMask");
    }
    if (sharpen) ret |= mallocMask(face.sharpenMask, outBoxW, outBoxH, "sharpenMask");
    if (gain) ret |= mallocMask(face.faceSkinGainMask, g.outW, g.OH, "faceSkinGainMask");
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        face.faceNetRes = ret;
        return ret;
    }

    const int32_t frameW = static_cast<int32_t>(mSrcImage.width);
    const int32_t frameH = static_cast<int32_t>(mSrcImage.height);
    const VImage& port = workImages[0];
    const VImage& skin = workImages[1];
    const VImage& hair = workImages[3];
    const BaseConfig& base = config->baseConfig;
    // The silkworm settings' minimum score also serves calcStruBlendMask further down.
    const float* minScore = &base.silkwormConfig.minScore;
    const std::string idx = std::to_string(face.index);
    struct Out {
        IonImage* mask;
        const char* suffix;
    };
    // One builder: its code into res, then sync and dump of each of its masks.
    auto build = [&](const char* name, StageCode* res, int code, std::initializer_list<Out> outs,
                     int64_t start) -> int {
        // code is the builder's result, computed while the arguments were evaluated, so on failure
        // its masks are neither synced nor dumped.
        if (code != BILTA_OK) return stepFailed(face, name, code, res);
        BLOGD("%-20s face[%d] timecost %8.3f ms", name, face.index, elapsedMs(start));
        for (const Out& o : outs) {
            // The builders write through the CPU and the blends read through OpenCL, so each mask
            // is pushed to memory before a kernel can see it. A failed push counts as a failure of
            // the builder's net.
            const int r = ubo::syncCPU2DDR(o.mask->ion.ion_filedesc);
            if (r != BILTA_OK) return stepFailed(face, "syncCPU2DDR", r, res);
            dumpImage(idx + o.suffix, o.mask->img, false);
        }
        return BILTA_OK;
    };
    // The clock is read in a statement of its own because the builder runs as an argument of
    // build: a start taken inside build would miss the work.
    int64_t t = kel::TimeCounter::getUTime();
    ret = build("calcFaceBlendMask", &face.faceNetRes,
                calcFaceBlendMask(face, frameW, frameH, port, skin, hair, &base.faceMaskConfig, minScore,
                                  base.algoMode),
                {{&face.fiveSenseBlendMask, "_five_sense_blend_mask"},
                 {&face.faceSkinBlendMask, "_face_skin_blend_mask"},
                 {&face.faceHairBlendMask, "_face_hair_blend_mask"},
                 {&face.silkwormBlendMask, "_silkworm_blend_mask"}},
                t);
    if (ret != BILTA_OK) return ret;
    t = kel::TimeCounter::getUTime();
    // HD mask failures go to faceHDNetRes and not to faceNetRes, although they also end this
    // method before the structure and skin masks. carryHDFailure later copies the code over so
    // that the face net does not run on unfilled masks.
    ret = build("calcHDBlendMask", &face.faceHDNetRes, calcHDBlendMask(face, frameW, frameH, port, skin, hair),
                {{&face.hdOutBlendMask, "_hdout_blend_mask"}}, t);
    if (ret != BILTA_OK) return ret;
    if (hdSkin) {
        t = kel::TimeCounter::getUTime();
        ret = build("calcHDSkinBlendMask", &face.faceHDNetRes,
                    calcHDSkinBlendMask(face, frameW, frameH, port, skin, hair),
                    {{&face.hdSkinBlendMask, "_hd_skin_blend_mask"}}, t);
        if (ret != BILTA_OK) return ret;
    }
    if (gain) {
        t = kel::TimeCounter::getUTime();
        ret = build("calcFaceGainMask", &face.faceNetRes, calcFaceGainMask(face, frameW, frameH, port, skin),
                    {{&face.faceSkinGainMask, "_face_skin_gain_mask"}}, t);
        if (ret != BILTA_OK) return ret;
    }
    t = kel::TimeCounter::getUTime();
    ret = build("calcStruBlendMask", &face.faceNetRes,
                calcStruBlendMask(face, frameW, frameH, &base.struMaskConfig, minScore),
                {{&face.struBlendMask, "_stru_blend_mask"}}, t);
    if (ret != BILTA_OK) return ret;
    t = kel::TimeCounter::getUTime();
    ret = build("calcSkinBlendMask", &face.faceNetRes, calcSkinBlendMask(face, frameW, frameH, port, skin, hair),
                {{&face.skinBlendMask, "_skin_blend_mask"}}, t);
    if (ret != BILTA_OK) return ret;
    if (detail || detailSR) {
        t = kel::TimeCounter::getUTime();
        // One call computes both detail masks, so it runs once even when both weights are in use.
        // The branches below sync and dump only the masks whose weight is set, as the other was
        // not allocated.
        const int code = calcDetailMask(face, frameW, frameH, port, skin, hair);
        if (detail && detailSR) {
            ret = build("calcDetailMask", &face.faceNetRes, code,
                        {{&face.detailMask, "_detail_mask"}, {&face.detailSRMask, "_detail_sr_mask"}}, t);
        } else if (detail) {
            ret = build("calcDetailMask", &face.faceNetRes, code, {{&face.detailMask, "_detail_mask"}}, t);
        } else {
            ret = build("calcDetailMask", &face.faceNetRes, code, {{&face.detailSRMask, "_detail_sr_mask"}}, t);
        }
        if (ret != BILTA_OK) return ret;
    }
    if (srFusion) {
        t = kel::TimeCounter::getUTime();
        // The overload with the extra skin argument fills SRFusionMask. Its code goes to SRNetRes,
        // as the mask serves the SR net.
        ret = build("calcDetailMask", &face.SRNetRes, calcDetailMask(face, frameW, frameH, port, skin, hair, skin),
                    {{&face.SRFusionMask, "_sr_fusion_mask"}}, t);
        if (ret != BILTA_OK) return ret;
    }
    if (sharpen) {
        t = kel::TimeCounter::getUTime();
        ret = build("calcSharpenMask", &face.faceNetRes, calcSharpenMask(face, frameW, frameH, port, skin, hair),
                    {{&face.sharpenMask, "_sharpen_mask"}}, t);
        if (ret != BILTA_OK) return ret;
    }
    return BILTA_OK;
}

// The counterpart of calcPreBlendMasks. A face with an HD net needs its masks before
// faceHDNetProcOut, which reads hdOutBlendMask; a face without one gets them here. The two
// conditions exclude each other, so the masks are built once per face.
int BiltaAlgo::calcBlendMasksStep(FaceItem& face) {
    if (face.faceHDNetId != INVALID_NID) return BILTA_OK;
    return calcBlendMasks(face);
}

int BiltaAlgo::calcPreBlendMasks(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    // An HD net without a face net has its own mask set, since calcBlendMasks takes its sizes from
    // the face net and would return at once.
    if (face.faceNetId == INVALID_NID) return calcBlendMasksHD(face);
    return calcBlendMasks(face);
}

// ---- the HD steps of the skin graph

int BiltaAlgo::faceHDNetProcIn(FaceItem& face) {
    // The input step is shared with the plain face net. faceNetProcInStep calls it only for faces
    // without an HD net, so it runs once for either kind.
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    return faceNetProcIn(face);
}

// Ends the HD stage by writing faceNetIn, the input of the face net, or the finished picture when
// there is no face net. It takes the HD net's outputs, converts them to 8 bits where needed and
// mixes them under the HD masks, or passes the HD input through on fallback.
int BiltaAlgo::faceHDNetProcOut(FaceItem& face) {
    if (face.faceHDNetId == INVALID_NID) return BILTA_OK;
    if (face.faceHDNetRes != BILTA_OK) return preFailed(face, "faceItem.faceHDNetRes", face.faceHDNetRes);
    // A refused HD model leaves its code here and the stage's masks unbuilt.
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    kel::ScopeTrace trace(stepName("faceHDNetProcOut", face));
    const int64_t start = kel::TimeCounter::getUTime();
    cl_command_queue queue = queueOf();
    const std::string idx = std::to_string(face.index);
    // faceNetIn is next read outside the queue, so the kernels must have ended and the data must
    // be made visible to the CPU, in that order. The int cast keeps one return type for the
    // lambda, as its other returns are int.
    auto settle = [&]() {
        int r = clFinish(queue);
        if (r != CL_SUCCESS) return stepFailed(face, "finish", r, &face.faceHDNetRes);
        r = ubo::syncDDR2CPU(face.faceNetIn.ion.ion_filedesc);
        if (r != BILTA_OK) return stepFailed(face, "syncDDR2CPU", r, &face.faceHDNetRes);
        return int(BILTA_OK);
    };
    // On fallback the net's outputs are not used: the HD input is copied unchanged, so the face
    // goes on without the enhancement instead of failing. The copy covers faceNetIn's size, which
    // both images must share.
    if (face.faceHDNetFallback != 0) {
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {3 * static_cast<size_t>(face.faceNetIn.img.width),
                                  static_cast<size_t>(face.faceNetIn.img.height), 1};
        const cl_int c = clEnqueueCopyImage(queue, (*face.faceHDNetIn.cl)(), (*face.faceNetIn.cl)(), origin, origin,
                                            region, 0, nullptr, nullptr);
        if (c != CL_SUCCESS) {
            BLOGE("faceHDNetFallback enqueueCopyImage(HDIn copy to faceNetIn) failed! cl_ret %d", c);
            face.faceHDNetRes = c;
            return c;
        }
        const int s = settle();
        if (s != BILTA_OK) return s;
        BLOGD("faceHDNetProcOut(fallback) face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
        return BILTA_OK;
    }

    const NetModel& model = *hdModel(face);
    const bool sd = model.isSD();
    // A diffusion net is handled as such whatever its data type, so isFloat excludes it.
    const bool isFloat = !sd && model.getConfig()->dataType == 1;
    int ret = BILTA_OK;
    for (int i = 0; i < 2; ++i) {
        IonImage& out = face.faceHDNetOuts[i];
        if (sd) {
            ret = ubo::rgbF322rgb888CL(*face.faceHDNetOutsAigc[i].cl, *out.cl, static_cast<int>(out.img.width),
                                       static_cast<int>(out.img.height));
            if (ret != BILTA_OK) {
                BLOGE("rgbF322rgb888CL failed! ret %d", ret);
                face.faceHDNetRes = ret;
                return ret;
            }
        } else if (isFloat) {
            // This conversion runs on the CPU, unlike the diffusion one above, so its result has
            // to be pushed to memory before the blend kernel reads it.
            rgbFloatToU8(face.faceHDNetOutsFloat[i].img, out.img);
            ret = ubo::syncCPU2DDR(out.ion.ion_filedesc);
            if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.faceHDNetRes);
        }
    }
    if ((sd || isFloat) && dumpEnabled()) {
        // The conversions may still be queued, so a dump has to wait for them. Without dumps the
        // queue keeps running.
        if (sd) clFinish(queue);
        for (int i = 0; i < 2; ++i) {
            if (sd) ubo::syncDDR2CPU(face.faceHDNetOuts[i].ion.ion_filedesc);
            dumpImage(idx + "_face_HD_Net_out_" + std::to_string(i), face.faceHDNetOuts[i].img, false);
        }
    }
    IonImage& out0 = face.faceHDNetOuts[0];
    const int w = static_cast<int>(out0.img.width), h = static_cast<int>(out0.img.height);
    // Works in place: out0 is both the target and one of the two pictures mixed under
    // hdOutBlendMask. After this, output 1 is no longer needed.
    ret = ubo::faceBlendHDCL(*out0.cl, *out0.cl, *face.faceHDNetOuts[1].cl, *face.hdOutBlendMask.cl, w, h);
    if (ret != BILTA_OK) {
        BLOGE("faceBlendHDCL(HDOut fusion) failed! ret %d", ret);
        face.faceHDNetRes = ret;
        return ret;
    }
    // With skin fusion in use, the mixed output is blended with the HD input under
    // hdSkinBlendMask, which calcBlendMasks builds under the same condition. Otherwise it is
    // copied over whole. Both ways fill faceNetIn.
    if (face.HDSkinFusionRatios.use != 0) {
        ret = ubo::faceBlendHDCL(*face.faceNetIn.cl, *out0.cl, *face.faceHDNetIn.cl, *face.hdSkinBlendMask.cl, w, h);
        if (ret != BILTA_OK) {
            BLOGE("faceBlendHDCL(HDOut HDIn blend) failed! ret %d", ret);
            face.faceHDNetRes = ret;
            return ret;
        }
    } else {
        const cl_int c = copyRgb(out0, face.faceNetIn);
        if (c != CL_SUCCESS) {
            BLOGE("enqueueCopyImage(HDOut copy to faceNetIn) failed! cl_ret %d", c);
            face.faceHDNetRes = c;
            return c;
        }
    }
    ret = settle();
    if (ret != BILTA_OK) return ret;
    BLOGD("faceHDNetProcOut         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    dumpImage(idx + (face.faceNetId == INVALID_NID ? "_face_blended" : "_face_net_in"), face.faceNetIn.img, false);
    return BILTA_OK;
}

// ---- the face net

int BiltaAlgo::faceNetProcInStep(FaceItem& face) {
    // With an HD net the HD stage has written faceNetIn; a diffusion face net's float input
    // is made by faceNetForward, which the graph orders after the HD output.
    if (face.faceHDNetId == INVALID_NID) return faceNetProcIn(face);
    return BILTA_OK;
}

namespace {

// A failed HD stage left faceNetIn unwritten; failed HD masks stopped calcBlendMasks before the
// structure and skin masks. Either way the face keeps the frame's pixels.
void carryHDFailure(FaceItem& face) {
    // An earlier code in faceNetRes is kept, so the first cause stays visible. That also makes a
    // second call do nothing, which matters because both faceNetForward and faceNetProcOut call
    // this.
    if (face.faceNetRes == BILTA_OK && face.faceHDNetRes != BILTA_OK) {
        preFailed(face, "faceItem.faceHDNetRes", face.faceHDNetRes);
        face.faceNetRes = face.faceHDNetRes;
    }
}

}  // namespace

// Binds the face's images to the model and runs it. Outputs go to slots 1 and up, in 8-bit, float
// or diffusion images depending on the model. faceNetIn must be complete by now, and
// faceNetProcOut picks the results up.
int BiltaAlgo::faceNetForward(FaceItem& face) {
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    carryHDFailure(face);
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    kel::ScopeTrace trace(stepName("faceNetForward", face));
    NetModel& model = *mNetModels.at(face.faceNetId);
    if (!model.isInited()) {
        BLOGE("face[%d] nid %d is not initialized", face.index, face.faceNetId);
        face.faceNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    model.algoMode = config->baseConfig.algoMode;
    const bool hd = face.faceHDNetId != INVALID_NID;
    const bool sd = model.isSD();
    const bool isFloat = !sd && model.getConfig()->dataType == 1;
    // The order matters for a diffusion net that also has data type 1: it uses the Aigc images,
    // and faceNetProcOut makes the same choice when it reads them.
    IonImage* in = sd ? &face.faceNetInAigc : (isFloat ? &face.faceNetInFloat : &face.faceNetIn);
    IonImage* outSet = sd ? face.faceNetOutsAigc : (isFloat ? face.faceNetOutsFloat : face.faceNetOuts);
    // faceNetIn is the HD stage's 8-bit result, so a net with float input needs it converted here.
    if (hd && (sd || isFloat)) {
        int ret = ubo::rgb8882rgbF32CL(*face.faceNetIn.cl, *in->cl, static_cast<int>(face.faceNetIn.img.width),
                                       static_cast<int>(face.faceNetIn.img.height));
        if (ret != BILTA_OK) {
            BLOGE("rgb8882rgbF32CL failed! ret %d", ret);
            face.faceNetRes = ret;
            return ret;
        }
        // The runner reads the converted input outside the queue, so the conversion must have
        // ended before the sync and the forward.
        ret = clFinish(queueOf());
        if (ret != CL_SUCCESS) return stepFailed(face, "finish", ret, &face.faceNetRes);
        ret = ubo::syncDDR2CPU(in->ion.ion_filedesc);
        if (ret != BILTA_OK) {
            return stepFailed(face, sd ? "syncDDR2CPU faceNetInAigc" : "syncDDR2CPU faceNetInFloat", ret,
                              &face.faceNetRes);
        }
    }
    const int32_t slots = std::min<int32_t>(mGraphMode, FACE_NET_OUT_MAX);
    bool fits = facestage::tensorFits(ins[0], *in);
    // Output j belongs to image j + 1: with 4 slots, outputs 0, 1 and 2 go to images 1, 2 and 3.
    // ins[0] and outs[j] exist because netInit refused a model with too few.
    for (int32_t j = 0; j + 1 < slots; ++j) fits = fits && facestage::tensorFits(outs[j], outSet[j + 1]);
    if (!fits) {
        BLOGE("face[%d] nid %d tensors do not fit their images", face.index, face.faceNetId);
        face.faceNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    // Rebinding on each run is needed since the model is found by net id and may have been bound
    // to another face's images.
    ins[0].fd = in->ion.ion_filedesc;
    ins[0].buff = in->ion.ion_hostptr;
    for (int32_t j = 0; j + 1 < slots; ++j) {
        outs[j].fd = outSet[j + 1].ion.ion_filedesc;
        outs[j].buff = outSet[j + 1].ion.ion_hostptr;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    int ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "faceNetForward", ret, &face.faceNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "faceNetForward", face.index, elapsedMs(start));
    for (int32_t i = 0; i < slots; ++i) {
        ret = ubo::syncCPU2DDR(outSet[i].ion.ion_filedesc);
        if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.faceNetRes);
    }
    // The wide formats have no 8-bit picture yet; faceNetProcOut dumps theirs after converting.
    if (!sd && !isFloat) {
        for (int32_t i = 1; i < slots; ++i) {
            dumpImage(std::to_string(face.index) + "_face_net_out_" + std::to_string(i), face.faceNetOuts[i].img,
                      false);
        }
    }
    return BILTA_OK;
}

// Turns the face net's results into the structure net's input. The outputs become 8-bit, the net's
// input joins them in slot 0, the skin gains are applied if used, and faceBlendCL mixes the four
// pictures region by region into sutNetIn.
int BiltaAlgo::faceNetProcOut(FaceItem& face) {
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    // After calcBlendMasksStep, which faceNetForward is not ordered with.
    carryHDFailure(face);
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    kel::ScopeTrace trace(stepName("faceNetProcOut", face));
    const int64_t start = kel::TimeCounter::getUTime();
    const NetModel& model = *mNetModels.at(face.faceNetId);
    const bool sd = model.isSD();
    const bool isFloat = !sd && model.getConfig()->dataType == 1;
    const int32_t slots = std::min<int32_t>(mGraphMode, FACE_NET_OUT_MAX);
    cl_command_queue queue = queueOf();
    const std::string idx = std::to_string(face.index);
    const bool gainUse = face.faceSkinGain.use != 0;
    int ret = BILTA_OK;
    if (sd) {
        for (int32_t i = 1; i < slots; ++i) {
            IonImage& out = face.faceNetOuts[i];
            ret = ubo::rgbF322rgb888CL(*face.faceNetOutsAigc[i].cl, *out.cl, static_cast<int>(out.img.width),
                                       static_cast<int>(out.img.height));
            if (ret != BILTA_OK) {
                BLOGE("rgbF322rgb888CL failed! ret %d", ret);
                face.faceNetRes = ret;
                return ret;
            }
        }
        // The gain step works on the CPU, so with gains in use the converted outputs must be
        // finished and made visible to it. Otherwise the pictures stay on the OpenCL side and no
        // wait is spent here.
        if (dumpEnabled() || gainUse) {
            clFinish(queue);
            for (int32_t i = 1; i < slots; ++i) {
                ubo::syncDDR2CPU(face.faceNetOuts[i].ion.ion_filedesc);
                dumpImage(idx + "_face_net_out_" + std::to_string(i), face.faceNetOuts[i].img, false);
            }
        }
    } else if (isFloat) {
        const float* f = reinterpret_cast<const float*>(face.faceNetOutsFloat[1].img.data[0]);
        BLOGD("face[%d] faceNetOutsFloat[1] first few values: %f %f %f %f", face.index, f[0], f[1], f[2], f[3]);
        for (int32_t i = 1; i < slots; ++i) {
            rgbFloatToU8(face.faceNetOutsFloat[i].img, face.faceNetOuts[i].img);
            ret = ubo::syncCPU2DDR(face.faceNetOuts[i].ion.ion_filedesc);
            if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.faceNetRes);
        }
        for (int32_t i = 1; i < slots && (dumpEnabled() || gainUse); ++i) {
            dumpImage(idx + "_face_net_out_" + std::to_string(i), face.faceNetOuts[i].img, false);
        }
    }

    // Slot 0 holds the net's input at the outputs' size: a net whose outputs have another size
    // than its input gets it resampled, as a copy could not fill or would not fit the slot.
    const IonImage& in = face.faceNetIn;
    IonImage& out0 = face.faceNetOuts[0];
    if (in.img.width == out0.img.width && in.img.height == out0.img.height) {
        const cl_int c = copyRgb(in, out0);
        if (c != CL_SUCCESS) {
            BLOGE("enqueueCopyImage failed! ret %d", c);
            face.faceNetRes = c;
            return c;
        }
    } else {
        ret = resizeRgb(in, out0);
        if (ret != BILTA_OK) {
            face.faceNetRes = ret;
            return ret;
        }
    }
    // Slot 0 was written by a queued copy or resample, and the gain step below reads it on the
    // CPU.
    ret = clFinish(queue);
    if (ret != CL_SUCCESS) return stepFailed(face, "finish", ret, &face.faceNetRes);
    ret = ubo::syncDDR2CPU(face.faceNetOuts[0].ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU faceNetOuts[HD]", ret, &face.faceNetRes);

    if (gainUse) {
        // Twelve values in one array, four per channel: 0 to 3 red, 4 to 7 green, 8 to 11 blue.
        int32_t gains[12];
        std::memcpy(gains, face.faceSkinGain.rgains, sizeof(int32_t) * 4);
        std::memcpy(gains + 4, face.faceSkinGain.ggains, sizeof(int32_t) * 4);
        std::memcpy(gains + 8, face.faceSkinGain.bgains, sizeof(int32_t) * 4);
        // Works in place on slots 0 to 3 under the gain mask. Like the final blend below, it
        // counts on four filled slots, so on a graph mode of at least 4.
        faceBlendCPU(face.faceNetOuts[0].img, face.faceNetOuts[1].img, face.faceNetOuts[2].img,
                     face.faceNetOuts[3].img, face.faceSkinGainMask.img, gains);
        // The CPU has just changed the four pictures, and faceBlendCL reads them through OpenCL.
        for (int32_t k = 0; k < 4; ++k) {
            ret = ubo::syncCPU2DDR(face.faceNetOuts[k].ion.ion_filedesc);
            if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.faceNetRes);
        }
        for (int32_t k = 0; k < 4 && dumpEnabled(); ++k) {
            dumpImage(idx + "_face_gain_out_" + std::to_string(k), face.faceNetOuts[k].img, false);
        }
    }

    // The structure input and output stay at the face net's output size, where the region masks,
    // the face-net outputs and the final blend read them; a structure net of another size gets
    // its tensors resampled, not the top-left corner of the face.
    const Geometry fg = geometryOf(*model.getConfig());
    // Needs a valid sutNetId: a face with a face net is expected to have a structure net too.
    const Geometry sg = geometryOf(*mNetModels.at(face.sutNetId)->getConfig());
    ret = mallocImage(face.sutNetIn, fg.OW, fg.OH, kVIFormatR8G8B8, fg.outW, "sutNetIn");
    ret |= mallocImage(face.sutNetOut, fg.OW, fg.OH, kVIFormatR8G8B8, fg.outW, "sutNetOut");
    // A scaled image is made only when the sizes differ, for example a 512x640 face output and a
    // 384x480 structure net. Its mere existence is then the signal: this method and sutNetForward
    // use isAllocated to decide whether to resample. Input and output are decided separately.
    if (sg.W != fg.OW || sg.H != fg.OH) {
        ret |= mallocImage(face.sutNetInScaled, sg.W, sg.H, kVIFormatR8G8B8, sg.inW, "sutNetInScaled");
    }
    if (sg.OW != fg.OW || sg.OH != fg.OH) {
        ret |= mallocImage(face.sutNetOutScaled, sg.OW, sg.OH, kVIFormatR8G8B8, sg.outW, "sutNetOutScaled");
    }
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        face.faceNetRes = ret;
        return ret;
    }
    const bool child = face.childMode != 0;
    // Normally the blend's first picture is slot 0, the net's input, and the second is slot 1, its
    // first output. Child mode swaps the two, so the same ratios weigh them the other way round.
    const cl::Image2D& hdImg = *face.faceNetOuts[child ? 1 : 0].cl;
    const cl::Image2D& desImg = *face.faceNetOuts[child ? 0 : 1].cl;
    // Each of the four masks has a set of ratios; bodyOtherRatios is the fifth set, without a mask
    // of its own. The order of masks and ratios must match the parameters of faceBlendCL.
    ret = ubo::faceBlendCL(*face.sutNetIn.cl, hdImg, desImg, *face.faceNetOuts[2].cl, *face.faceNetOuts[3].cl,
                           *face.fiveSenseBlendMask.cl, *face.faceSkinBlendMask.cl, *face.silkwormBlendMask.cl,
                           *face.faceHairBlendMask.cl, static_cast<int>(face.sutNetIn.img.width),
                           static_cast<int>(face.sutNetIn.img.height), rateOf(face.fiveSenseRatios),
                           rateOf(face.faceSkinRatios), rateOf(face.bodyOtherRatios), rateOf(face.silkwormRatios),
                           rateOf(face.faceHairRatios));
    if (ret != BILTA_OK) {
        BLOGE("faceBlend failed! ret %d", ret);
        face.faceNetRes = ret;
        return ret;
    }
    if (isAllocated(face.sutNetInScaled)) {
        ret = resizeRgb(face.sutNetIn, face.sutNetInScaled);
        if (ret != BILTA_OK) {
            face.faceNetRes = ret;
            return ret;
        }
    }
    // Both images are read outside the queue: sutNetForward binds one of them to the model. The
    // wait covers the blend and the resample after it.
    clFinish(queue);
    ret = ubo::syncDDR2CPU(face.sutNetIn.ion.ion_filedesc);
    if (ret == BILTA_OK && isAllocated(face.sutNetInScaled)) ret = ubo::syncDDR2CPU(face.sutNetInScaled.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.faceNetRes);
    BLOGD("faceNetProcOut    face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    dumpImage(idx + "_face_blended", face.sutNetIn.img, false);
    return BILTA_OK;
}

// ---- mole and structure nets

bool BiltaAlgo::moleRemovalOn(const FaceItem& face) const {
    // The face's own setting wins: 1 removes moles, 0 does not, and -1 means unset. Only then does
    // the global switch decide, where 0 stands for removal.
    if (face.moleRemoval != -1) return face.moleRemoval == 1;
    return config->extraParam.moleSwitch == 0;
}

// The opposite of moleRemovalOn, with the same precedence, so the two are never both true. They
// can both be false: a face value other than -1, 0 and 1 turns off removal as well as keeping.
bool BiltaAlgo::moleKeepingOn(const FaceItem& face) const {
    if (face.moleRemoval != -1) return face.moleRemoval == 0;
    return config->extraParam.moleSwitch != 0;
}

int BiltaAlgo::moleNetProcIn(FaceItem& face) {
    if (face.moleNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("moleNetProcIn", face));
    // faceNetIn is the source here, so a failed face stage leaves the mole net nothing to work on.
    // The code stays in faceNetRes and is not copied to moleNetRes.
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    const int64_t start = kel::TimeCounter::getUTime();
    const ModelConfig& mc = *mNetModels.at(face.moleNetId)->getConfig();
    int ret = mallocImage(face.moleNetIn, mc.width, mc.height, kVIFormatR8G8B8, -1, "moleNetIn");
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        face.moleNetRes = ret;
        return ret;
    }
    // The mole net sees the face net's input, including what an HD stage made of it, squeezed to
    // its own size without regard to proportions.
    ret = ubo::resizeRGBBilinearCL(*face.faceNetIn.cl, *face.moleNetIn.cl, static_cast<int>(face.faceNetIn.img.width),
                                   static_cast<int>(face.faceNetIn.img.height),
                                   static_cast<int>(face.moleNetIn.img.width),
                                   static_cast<int>(face.moleNetIn.img.height));
    if (ret != BILTA_OK) {
        BLOGE("resizeRGBBilinearCL failed! ret %d", ret);
        face.moleNetRes = ret;
        return ret;
    }
    // Wait first, then sync: the runner reads moleNetIn through its host memory.
    clFinish(queueOf());
    ret = ubo::syncDDR2CPU(face.moleNetIn.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.moleNetRes);
    BLOGD("moleNetProcIn     face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    dumpImage(std::to_string(face.index) + "_mole_net_in", face.moleNetIn.img, false);
    return BILTA_OK;
}

int BiltaAlgo::moleNetForward(FaceItem& face) {
    if (face.moleNetId == INVALID_NID) return BILTA_OK;
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    kel::ScopeTrace trace(stepName("moleNetForward", face));
    // The mask takes the face net's output size, not the mole net's, because sutNetProcOut and
    // moleBlend apply it to sutNetOut, which has that size. A face with a mole net therefore needs
    // a face net as well.
    const Geometry g = geometryOf(*mNetModels.at(face.faceNetId)->getConfig());
    int ret = mallocMask(face.moleBlendMask, g.outW, g.OH, "moleBlendMask");
    if (ret != BILTA_OK) {
        BLOGE("mallocION moleBlendMaskION failed! ret %d", ret);
        face.moleNetRes = ret;
        return ret;
    }
    // Tested after the allocation, so the mask can exist unfilled when the mole input failed. That
    // is why users of the mask test moleNetRes and not just isAllocated.
    if (face.moleNetRes != BILTA_OK) return preFailed(face, "faceItem.moleNetRes", face.moleNetRes);
    NetModel& model = *mNetModels.at(face.moleNetId);
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    if (ins.empty() || !facestage::tensorFits(ins[0], face.moleNetIn)) {
        BLOGE("face[%d] nid %d input does not fit moleNetIn", face.index, face.moleNetId);
        face.moleNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    ins[0].fd = face.moleNetIn.ion.ion_filedesc;
    ins[0].buff = face.moleNetIn.ion.ion_hostptr;
    int64_t start = kel::TimeCounter::getUTime();
    ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "moleNetForward", ret, &face.moleNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "moleNetForward", face.index, elapsedMs(start));
    start = kel::TimeCounter::getUTime();
    const BaseConfig& base = config->baseConfig;
    // Done in the same step as forward: the outputs lie in the model's buffers, and another face
    // with the same net id would run that model again.
    ret = calcMoleBlendMask(face, model.getOBuffs(), model.getData(), model.getDataBytes(), &base.moleMaskConfig,
                            base.algoMode, base.smallFaceAreaThresh);
    if (ret != BILTA_OK) return stepFailed(face, "calcMoleBlendMask", ret, &face.moleNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "calcMoleBlendMask", face.index, elapsedMs(start));
    ret = ubo::syncCPU2DDR(face.moleBlendMask.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.moleNetRes);
    dumpImage(std::to_string(face.index) + "_mole_blend_mask", face.moleBlendMask.img, false);
    return BILTA_OK;
}

int BiltaAlgo::sutNetForward(FaceItem& face) {
    if (face.sutNetId == INVALID_NID) return BILTA_OK;
    if (face.sutNetRes != BILTA_OK) return preFailed(face, "faceItem.sutNetRes", face.sutNetRes);
    // The structure net depends on both earlier results, so either failure becomes its own. With
    // two different codes the OR is a mix, good only as non-zero; the two lines below report the
    // separate codes.
    face.sutNetRes = face.faceNetRes | face.moleNetRes;
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    if (face.moleNetRes != BILTA_OK) return preFailed(face, "faceItem.moleNetRes", face.moleNetRes);
    kel::ScopeTrace trace(stepName("sutNetForward", face));
    NetModel& model = *mNetModels.at(face.sutNetId);
    if (!model.isInited()) {
        BLOGE("nid %d is not initialized", face.sutNetId);
        face.sutNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    // The scaled images exist only if faceNetProcOut found the sizes to differ; otherwise the
    // face-sized ones are bound directly. Choosing wrongly would give the net an image of another
    // size.
    IonImage& netIn = isAllocated(face.sutNetInScaled) ? face.sutNetInScaled : face.sutNetIn;
    IonImage& netOut = isAllocated(face.sutNetOutScaled) ? face.sutNetOutScaled : face.sutNetOut;
    if (!facestage::bindInOut(model, netIn, netOut)) {
        BLOGE("face[%d] nid %d tensors do not fit sutNetIn and sutNetOut", face.index, face.sutNetId);
        face.sutNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    int ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "sutNetForward", ret, &face.sutNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "sutNetForward", face.index, elapsedMs(start));
    // The runner wrote the output outside OpenCL, while the resample below and the blend in
    // sutNetProcOut read it as an OpenCL image.
    ret = ubo::syncCPU2DDR(netOut.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.sutNetRes);
    // Comparing addresses tells whether the scaled output was bound. Its picture is brought back
    // to the face net's output size, where the masks fit.
    if (&netOut != &face.sutNetOut) {
        ret = resizeRgb(netOut, face.sutNetOut);
        if (ret != BILTA_OK) {
            face.sutNetRes = ret;
            return ret;
        }
    }
    if (dumpEnabled()) {
        dumpImage(std::to_string(face.index) + "_sut_net_in", netIn.img, false);
        dumpImage(std::to_string(face.index) + "_sut_net_out", netOut.img, false);
    }
    return BILTA_OK;
}

// Mixes the structure net's output with its input under struBlendMask, leaving the result in
// sutNetOut, and then removes moles if that is switched on. Keeping moles instead is the job of
// moleBlend, which works on the same image afterwards.
int BiltaAlgo::sutNetProcOut(FaceItem& face) {
    if (face.sutNetId == INVALID_NID) return BILTA_OK;
    if (face.faceNetRes != BILTA_OK) return preFailed(face, "faceItem.faceNetRes", face.faceNetRes);
    if (face.moleNetRes != BILTA_OK) return preFailed(face, "faceItem.moleNetRes", face.moleNetRes);
    if (face.sutNetRes != BILTA_OK) return preFailed(face, "faceItem.sutNetRes", face.sutNetRes);
    kel::ScopeTrace trace(stepName("sutNetProcOut", face));
    const int64_t start = kel::TimeCounter::getUTime();
    IonImage& out = face.sutNetOut;
    const int w = static_cast<int>(out.img.width), h = static_cast<int>(out.img.height);
    int ret = ubo::faceBlendHDCL(*out.cl, *out.cl, *face.sutNetIn.cl, *face.struBlendMask.cl, w, h);
    if (ret != BILTA_OK) {
        BLOGE("struBlend failed! ret %d", ret);
        face.sutNetRes = ret;
        return ret;
    }
    // The fix reads the mole mask and the face-net output: a face without those nets has neither.
    const bool moleImages = face.moleNetId != INVALID_NID && face.faceNetId != INVALID_NID &&
                            isAllocated(face.moleBlendMask);
    if (moleRemovalOn(face) && face.moleNetRes == BILTA_OK && moleImages) {
        VImage& mask = face.moleBlendMask.img;
        if (int32_t(mask.width) < kMoleMaskMinW || int32_t(mask.height) < kMoleMaskMinH) {
            BLOGW("face[%d] mole mask %ux%u too small, mole fix skipped", face.index, mask.width, mask.height);
        } else {
            // The mask is about to be rewritten on the CPU, so kernels that might still use it
            // must end first, and the CPU must see its current content.
            clFinish(queueOf());
            ret = ubo::syncDDR2CPU(face.moleBlendMask.ion.ion_filedesc);
            if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.moleNetRes);
            for (uint32_t y = 0; y < mask.height; ++y) {
                uint8_t* row = mask.data[0] + size_t(y) * mask.stride[0];
                // Makes the mask hard, 0 or 255, so that faint responses do not take part and
                // strong ones count in full.
                for (uint32_t x = 0; x < mask.width; ++x) row[x] = row[x] < kMoleMaskLevel ? 0 : 255;
            }
            ImageBuffer tmp(&allocator, mask.width, mask.height, kVIFormatGray);
            VImage tmpImg = tmp.image();
            // The expanded mask goes to tmp and the Gaussian writes it back, which widens the mole
            // areas a little and turns their hard edge into a ramp. The original mask is lost, but
            // moleBlend, its other reader, does not work on a face with removal on.
            zamuImgExpandV2(&mask, &tmpImg, 1, 255, 0);
            zamuFilterGaussian5x5(&tmpImg, &mask);
            ret = ubo::syncCPU2DDR(face.moleBlendMask.ion.ion_filedesc);
            if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.moleNetRes);
            // The slider is held to 0 to 100 before use, so the ratio below stays between 0.6 and
            // 1.
            const float s = static_cast<float>(std::min(std::max(config->extraParam.sliderVal, 0), 100));
            const float q = s / 100.0f;
            // Computes 1 - 0.4 * q * q: slider 0 gives 1.0, 50 gives 0.9 and 100 gives 0.6, so the
            // upper half of the slider has the greater effect.
            const float moleRatio = std::fma(-0.4f, q * q, 1.0f);
            BLOGD("face[%d] mole fix: slider=%.1f, moleRatio=%.3f", face.index, s, moleRatio);
            ret = ubo::moleAreaDespotBlendCL(*out.cl, *face.faceNetOuts[1].cl, *face.moleBlendMask.cl, *out.cl, w, h,
                                             moleRatio);
            // A failure is logged but not stored: the face goes on with the structure blend and
            // its moles unchanged.
            if (ret != BILTA_OK) BLOGE("moleAreaDespotBlendCL failed! ret %d", ret);
        }
    }
    BLOGD("sutNetProcOut     face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    if (dumpEnabled()) {
        // Only a dump needs the picture on the CPU; otherwise the blend may still be in the queue
        // when this returns.
        clFinish(queueOf());
        ret = ubo::syncDDR2CPU(out.ion.ion_filedesc);
        if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.sutNetRes);
        dumpImage(std::to_string(face.index) + "_stru_blend", out.img, false);
    }
    return BILTA_OK;
}

// Brings back the moles that the nets smoothed away, by blending slot 0, the net's input, into
// sutNetOut under the mole mask. It must follow sutNetProcOut, which writes the picture it
// changes.
int BiltaAlgo::moleBlend(FaceItem& face) {
    // Keeping moles is an extra: with keeping off, a failed net or a missing image the face stays
    // as it is and the step still succeeds.
    if (!moleKeepingOn(face) || face.moleNetRes != BILTA_OK || face.sutNetRes != BILTA_OK) return BILTA_OK;
    if (face.moleNetId == INVALID_NID || face.faceNetId == INVALID_NID || face.sutNetId == INVALID_NID ||
        !isAllocated(face.moleBlendMask) || !isAllocated(face.sutNetOut)) {
        return BILTA_OK;
    }
    IonImage& out = face.sutNetOut;
    const int ret = ubo::faceBlendHDCL(*out.cl, *face.faceNetOuts[0].cl, *out.cl, *face.moleBlendMask.cl,
                                       static_cast<int>(out.img.width), static_cast<int>(out.img.height));
    // sutNetRes is left alone, so the final blend can still use the picture.
    if (ret != BILTA_OK) {
        BLOGE("faceBlend(mole) failed! ret %d", ret);
        return BILTA_OK;
    }
    if (dumpEnabled()) {
        clFinish(queueOf());
        const int r = ubo::syncDDR2CPU(out.ion.ion_filedesc);
        if (r != BILTA_OK) return stepFailed(face, "syncDDR2CPU", r, &face.sutNetRes);
        dumpImage(std::to_string(face.index) + "_mole_blend", out.img, false);
    }
    return BILTA_OK;
}

// Chooses how the face gets into the frame. With an HD net alone, its result is blended directly;
// with a face net the SR steps take over if there is an SR net, and skinBlend does it otherwise. A
// face with neither net is left alone.
int BiltaAlgo::beautyNetsProcOut(FaceItem& face) {
    if (face.faceNetId == INVALID_NID && face.faceHDNetId != INVALID_NID) {
        face.blendPath = 1;
        return skinBlendHDOnly(face);
    }
    if (face.faceNetId == INVALID_NID) return BILTA_OK;
    // With an SR net the SR steps finish the face; a failed SR input leaves it to the blend here.
    if (face.SRNetId != INVALID_NID && SRNetProcIn(face) == BILTA_OK) return BILTA_OK;
    face.blendPath = 1;
    return skinBlend(face);
}
