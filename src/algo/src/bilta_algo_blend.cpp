// The final blend of a skin-graph face: the beautified face back to frame orientation and the
// destination crop's size, detail, the masked blend into the destination, and sharpening.
#include <memory>
#include <string>

#include "algo/bilta_algo.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"

using facestage::clHeight;
using facestage::clWidth;
using facestage::colourFix;
using facestage::dumpPlanes;
using facestage::readBack;
using facestage::rwImage;
using facestage::stepName;
using ubo::elapsedMs;

namespace {

using ImagePtr = std::shared_ptr<cl::Image2D>;

}  // namespace

namespace {

// The destination crop sharpened under the face's sharpen mask, when the mask was built.
int sharpenFace(FaceItem& face, VImage& crop, float weight) {
    // A face without a sharpen weight or mask counts as success, so the callers can call this for
    // every face that reaches their end.
    if (face.sharpenWeight.use == 0 || !facestage::isAllocated(face.sharpenMask)) return BILTA_OK;
    kel::ScopeTrace trace("weightSharpen");
    const int ret = weightSharpen(&crop, &face.sharpenMask.img, weight);
    if (ret != BILTA_OK) BLOGE("weightSharpen failed! ret %d", ret);
    return ret;
}

// The face's planes (outY, outUV, the destination crop's size) over the source planes under
// mask, feathered into the destination crop, and read back into it.
int blendIntoFrame(const FaceItem& face, cl::Image2D& outY, cl::Image2D& outUV, const cl::Image2D& mask,
                   const VImage& dstCrop, int32_t SW, int32_t SH, const VImage& frame, int rate, const char* name) {
    // Source planes, face planes and mask are blended pixel by pixel at the destination crop's
    // size, DW x DH. The result is left in outY and outUV, which are then copied into the crop, so
    // their earlier contents are lost.
    const int32_t DW = static_cast<int32_t>(dstCrop.width), DH = static_cast<int32_t>(dstCrop.height);
    ImagePtr srcY = face.srcCroppedYCL, srcUV = face.srcCroppedUVCL;
    int ret = BILTA_OK;
    // Scaled copies replace only the local pointers; the face keeps its own source planes at SW x
    // SH. The chroma plane has half the size in both directions and two channels: for a 1200 x 800
    // crop it is 600 x 400.
    if (DW != SW || DH != SH) {
        srcY = rwImage(DW, DH, CL_R);
        srcUV = rwImage(DW / 2, DH / 2, CL_RG);
        ret = ubo::resizeYUVBilinearCL(*face.srcCroppedYCL, *face.srcCroppedUVCL, *srcY, *srcUV, SW, SH, DW, DH);
        if (ret != BILTA_OK) {
            BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
            return ret;
        }
    }
    ImagePtr dstCropY, dstCropUV;
    facestage::planeViews(dstCrop, CL_MEM_READ_WRITE, &dstCropY, &dstCropUV);
    // The box elements go in as 0, 2, 1, 3, which pairs the two limits of each axis and differs
    // from their stored order.
    ret = ubo::skinBlendWithFaceCL(outY, outUV, *srcY, *srcUV, *dstCropY, *dstCropUV, mask, DW, DH,
                                   static_cast<int>(frame.width), static_cast<int>(frame.height), face.faceBoxOut[0],
                                   face.faceBoxOut[2], face.faceBoxOut[1], face.faceBoxOut[3], rate);
    if (ret != BILTA_OK) {
        BLOGE("%s failed! ret %d", name, ret);
        return ret;
    }
    // sharpenFace works on the crop's own pixels afterwards, so the blended planes have to be back
    // in it first.
    readBack(outY, outUV, dstCrop);
    return BILTA_OK;
}

}  // namespace

namespace {

// The colour-fixed image's dump, once the queue has written it.
void dumpFixed(BiltaAlgo& algo, const IonImage& image, const std::string& name) {
    // The early return also spares a normal frame the clFinish, which would stall until the whole
    // queue is done. When dumping, the queue has to finish and the buffer be synchronised before
    // the CPU reads it.
    if (!algo.dumpEnabled()) return;
    clFinish(facestage::queueOf());
    ubo::syncDDR2CPU(image.ion.ion_filedesc);
    algo.dumpImage(name, image.img, false);
}

// The SR result (mid, FW x FH, frame orientation) to the destination crop's size, through the
// crop's size with the SR detail when its mask and lumas were made. The detail's low-pass
// image is sampled at its own size, the SR input's.
int srToCrop(BiltaAlgo& algo, const FaceItem& face, const cl::Image2D& midY, const cl::Image2D& midUV,
             cl::Image2D& outY, cl::Image2D& outUV, int32_t FW, int32_t FH, int32_t DW, int32_t DH, int32_t SW,
             int32_t SH) {
    // The detail step needs the weight, the mask and both lumas. If one is missing, the SR result
    // is scaled to the destination in a single resize.
    const bool detail = face.detailWeight.use != 0 && face.detailSRMask.cl && face.SRDetailSrcYCL &&
                        face.SRDetailResizedYCL;
    int ret = BILTA_OK;
    if (!detail) {
        ret = ubo::resizeYUVBilinearCL(midY, midUV, outY, outUV, FW, FH, DW, DH);
        if (ret != BILTA_OK) BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
        return ret;
    }
    const std::string idx = std::to_string(face.index);
    // The detail's source luma and mask have the crop's size, so the SR result is brought there
    // first and to the destination after. A 1024 x 1024 result for an 800 x 800 crop and a 1200 x
    // 1200 destination goes 1024, 800, detail, 1200.
    ImagePtr srY = rwImage(SW, SH, CL_R), srUV = rwImage(SW / 2, SH / 2, CL_RG);
    ret = ubo::resizeYUVBilinearCL(midY, midUV, *srY, *srUV, FW, FH, SW, SH);
    if (ret != BILTA_OK) {
        BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
        return ret;
    }
    dumpPlanes(algo, idx + "_sr_detail_before", *srY, *srUV, SW, SH);
    const cl::Image2D& low = *face.SRDetailResizedYCL;
    // Detail is added to the luma in place; srUV passes through unchanged.
    ret = ubo::addDetailCL(*face.SRDetailSrcYCL, low, *face.detailSRMask.cl, *srY, SW, SH, clWidth(low),
                           clHeight(low));
    if (ret != BILTA_OK) {
        BLOGE("addDetail failed! ret %d", ret);
        return ret;
    }
    dumpPlanes(algo, idx + "_sr_detail_after", *srY, *srUV, SW, SH);
    ret = ubo::resizeYUVBilinearCL(*srY, *srUV, outY, outUV, SW, SH, DW, DH);
    if (ret != BILTA_OK) BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
    return ret;
}

}  // namespace

// Takes the chosen net image through colour fix, conversion to YUV, rotation back to the frame and
// scaling, then adds detail, blends and sharpens. When faceNetRes already holds a failure, all of
// this but the sharpening is skipped and the destination keeps its pixels.
int BiltaAlgo::skinBlend(FaceItem& face) {
    kel::ScopeTrace trace(stepName("skinBlend", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // The crop below is a view into mDstImage, so a box that reaches outside would make the later
    // steps write beyond the image.
    if (!facestage::boxInside(face.faceBoxOut, mDstImage)) {
        BLOGE("face[%d] faceBoxOut %d %d %d %d does not fit the destination %ux%u", face.index, face.faceBoxOut[0],
              face.faceBoxOut[1], face.faceBoxOut[2], face.faceBoxOut[3], mDstImage.width, mDstImage.height);
        return BILTA_ERR_PARAM;
    }
    VImage dstCrop{};
    cropImageView(mDstImage, dstCrop, face.faceBoxOut);
    const std::string idx = std::to_string(face.index);
    int ret = BILTA_OK;
    if (face.faceNetRes == BILTA_OK) {
        const int32_t DW = static_cast<int32_t>(dstCrop.width), DH = static_cast<int32_t>(dstCrop.height);
        const int32_t SW = clWidth(*face.srcCroppedYCL), SH = clHeight(*face.srcCroppedYCL);
        // Called by the SR output step: the SR result, or the SR input when the net failed.
        const bool sr = face.blendPath == 2;
        const bool srOk = sr && face.SRNetRes == BILTA_OK;
        // Both nets have to succeed for sutNetOut to be used. Otherwise the net's input is blended
        // instead, so the face still goes through the same path without the net's changes.
        const bool netOk = face.sutNetRes == BILTA_OK && face.moleNetRes == BILTA_OK;
        IonImage& F = sr ? (srOk ? face.SRNetOut : face.SRNetIn) : (netOk ? face.sutNetOut : face.sutNetIn);
        // Outside the SR path the size comes from sutNetOut even when F is sutNetIn, so the two
        // images must have the same size.
        const cl::Image2D& sized = sr ? *F.cl : *face.sutNetOut.cl;
        // The RGB image is single-channel with three columns per pixel, so an image width of 3072
        // means 1024 pixels.
        const int32_t fW = clWidth(sized) / 3, fH = clHeight(sized);
        const bool turned = facestage::quarterTurn(face.rotation);
        // fW x fH is the net's orientation, FW x FH the frame's. At rotation 90 a 768 x 1024 net
        // image becomes 1024 x 768 in the frame.
        const int32_t FW = turned ? fH : fW, FH = turned ? fW : fH;
        // The reverse mapping: the destination's size as the net sees it. At rotation 90 a 600 x
        // 800 crop is 800 x 600 here.
        const int32_t DWn = turned ? DH : DW, DHn = turned ? DW : DH;
        // The SR path keeps its planes at FW x FH whatever the face's resize method.
        const bool lanczos = !sr && face.resizeMethod == 1;
        const int format = static_cast<int>(mSrcImage.format);

        ImagePtr netY = rwImage(fW, fH, CL_R), netUV = rwImage(fW / 2, fH / 2, CL_RG);
        // The mid planes differ by path. With Lanczos they hold the already scaled image, still in
        // the net's orientation; otherwise they hold the unscaled image, already turned to the
        // frame.
        ImagePtr midY = lanczos ? rwImage(DWn, DHn, CL_R) : rwImage(FW, FH, CL_R);
        ImagePtr midUV = lanczos ? rwImage(DWn / 2, DHn / 2, CL_RG) : rwImage(FW / 2, FH / 2, CL_RG);
        ImagePtr outY = rwImage(DW, DH, CL_R), outUV = rwImage(DW / 2, DH / 2, CL_RG);

        // A failed colour fix is remembered here and merged after the conversion, where it ends
        // the blend.
        int fixRet = BILTA_OK;
        const int32_t srColorFix = config->baseConfig.srColorFix;
        if (srOk && srColorFix != 0) {
            fixRet = colourFix(srColorFix, "", *face.SRNetOut.cl, *face.SRNetIn.cl, fW, fH, format);
            if (fixRet == BILTA_OK) dumpFixed(*this, face.SRNetOut, idx + "_sr_net_color_fix");
        } else if (!sr && netOk) {
            // With an HD net the face net's input is already the HD result, so the HD net's input
            // serves as the colour reference instead.
            const IonImage& reference = face.faceHDNetId != INVALID_NID ? face.faceHDNetIn : face.faceNetIn;
            fixRet = colourFix(face.colorFix, "", *face.sutNetOut.cl, *reference.cl, fW, fH, format);
            if (fixRet == BILTA_OK) dumpFixed(*this, face.sutNetOut, idx + "_face_color_fix");
        }

        if (lanczos) {
            ImagePtr outRGB = rwImage(3 * DWn, DHn, CL_R, CL_UNSIGNED_INT8);
            // The intermediate has the new width and the old height, since the two directions are
            // scaled one after the other. From 1024 x 1024 to 600 x 800 it is 1800 x 1024 and the
            // output 1800 x 800, counting three columns per pixel.
            ImagePtr lanczosTmp = rwImage(3 * DWn, fH, CL_R, CL_UNSIGNED_INT8);
            const int64_t t = kel::TimeCounter::getUTime();
            ret = ubo::resizeRGBLanczosCL(*F.cl, *lanczosTmp, *outRGB, fW, fH, DWn, DHn);
            if (ret != BILTA_OK) {
                face.faceNetRes = ret;
                BLOGE("%s face[%d] failed! ret %d", "resizeRGBLanczosCL", face.index, ret);
                return ret;
            }
            BLOGD("%-20s face[%d] timecost %8.3f ms", "resizeRGBLanczosCL", face.index, elapsedMs(t));
            if (face.rotation != 0) {
                ret = ubo::rgb2yuvCL(*outRGB, *midY, *midUV, DWn, DHn, format, 0, 0);
                // Turning by 360 - rotation completes the circle: a face at 90 is turned by
                // another 270 and stands upright in the frame again. The two codes are OR-ed, so a
                // failure of either call survives, but the logged number may mix both.
                ret |= ubo::rotateYUVRestrictAngleCL(*midY, *midUV, *outY, *outUV, DW, DH, 360 - face.rotation, 0, 0);
            } else {
                ret = ubo::rgb2yuvCL(*outRGB, *outY, *outUV, DW, DH, format, 0, 0);
            }
        } else if (face.rotation != 0) {
            // Here the image is converted and turned at the net's size, and the scaling follows
            // further down. Without rotation FW x FH equals fW x fH, so the conversion can write
            // the mid planes directly.
            ret = ubo::rgb2yuvCL(*F.cl, *netY, *netUV, fW, fH, format, 0, 0);
            ret |= ubo::rotateYUVRestrictAngleCL(*netY, *netUV, *midY, *midUV, FW, FH, 360 - face.rotation, 0, 0);
        } else {
            ret = ubo::rgb2yuvCL(*F.cl, *midY, *midUV, FW, FH, format, 0, 0);
        }
        ret |= fixRet;
        if (ret != BILTA_OK) {
            BLOGE("rgb2yuvCL failed! ret %d", ret);
            return ret;
        }

        if (sr) {
            ret = srToCrop(*this, face, *midY, *midUV, *outY, *outUV, FW, FH, DW, DH, SW, SH);
            if (ret != BILTA_OK) return ret;
        } else {
            if (!lanczos) {
                if (face.netInResizeMethod == 1) {
                    // This resize yields chroma at full size, which a second step halves. From 512
                    // x 512 to 800 x 900 the intermediates are 800 x 512, the full chroma is 800 x
                    // 900 and outUV ends at 400 x 450.
                    ImagePtr tmpY = rwImage(DW, FH, CL_R), tmpUV = rwImage(DW, FH, CL_RG);
                    ImagePtr outUV444 = rwImage(DW, DH, CL_RG);
                    ret = ubo::resizeNV212YUV444LanczosCL(*midY, *midUV, *tmpY, *tmpUV, *outY, *outUV444, FW, FH, DW,
                                                          DH);
                    if (ret != BILTA_OK) {
                        BLOGE("resizeNV212YUV444LanczosCL failed! ret %d", ret);
                        face.faceNetRes = ret;
                        return ret;
                    }
                    ret = ubo::yuv4442yuv420CL(*outUV444, *outUV, DW / 2, DH / 2);
                    if (ret != BILTA_OK) {
                        BLOGE("yuv4442yuv420CL failed! ret %d", ret);
                        face.faceNetRes = ret;
                        return ret;
                    }
                } else {
                    ret = ubo::resizeYUVBilinearCL(*midY, *midUV, *outY, *outUV, FW, FH, DW, DH);
                    if (ret != BILTA_OK) {
                        BLOGE("resizeYUVBilinearCL failed! ret %d", ret);
                        return ret;
                    }
                }
            }
            dumpPlanes(*this, idx + "_stru_blend_resize", *outY, *outUV, DW, DH);
            // The source luma has the crop's size, so detail is added only when the destination
            // crop has that size too; a scaled face goes without it.
            if (face.detailWeight.use != 0 && DW == SW && DH == SH && face.detailMask.cl) {
                // The low-pass luma is sampled at its own size, the net input's.
                const cl::Image2D& low = *face.resizedYCL;
                ret = ubo::addDetailCL(*face.srcCroppedYCL, low, *face.detailMask.cl, *outY, DW, DH, clWidth(low),
                                       clHeight(low));
                if (ret != BILTA_OK) {
                    BLOGE("addDetail failed! ret %d", ret);
                    return ret;
                }
            }
        }

        ret = blendIntoFrame(face, *outY, *outUV, *face.skinBlendMask.cl, dstCrop, SW, SH, mDstImage,
                             config->baseConfig.blendRate, "skinBlendWithFaceCL");
        if (ret != BILTA_OK) return ret;
        dumpImage(idx + "_dst_cropped", dstCrop, false);
    }
    // Outside the block above, so a face whose net failed is still sharpened, on the pixels the
    // destination already holds.
    ret = sharpenFace(face, dstCrop, config->baseConfig.sharpenConfig.usmWeight);
    if (ret != BILTA_OK) return ret;
    BLOGD("skinBlend         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return BILTA_OK;
}

// The counterpart of skinBlend for a face whose HD net output is itself the result. It scales with
// Lanczos regardless of resizeMethod and blends under hdSkinBlendMask. Without a usable HD result
// only the sharpening is done.
int BiltaAlgo::skinBlendHDOnly(FaceItem& face) {
    kel::ScopeTrace trace(stepName("skinBlendHDOnly", face));
    const int64_t start = kel::TimeCounter::getUTime();
    if (!facestage::boxInside(face.faceBoxOut, mDstImage)) {
        BLOGE("face[%d] faceBoxOut %d %d %d %d does not fit the destination %ux%u", face.index, face.faceBoxOut[0],
              face.faceBoxOut[1], face.faceBoxOut[2], face.faceBoxOut[3], mDstImage.width, mDstImage.height);
        return BILTA_ERR_PARAM;
    }
    VImage dstCrop{};
    cropImageView(mDstImage, dstCrop, face.faceBoxOut);
    const std::string idx = std::to_string(face.index);
    int ret = BILTA_OK;
    // A failed or fallen-back HD stage: the face keeps the frame steps' pixels.
    if (face.faceNetRes == BILTA_OK && face.faceHDNetRes == BILTA_OK && face.faceHDNetFallback == 0) {
        const int32_t DW = static_cast<int32_t>(dstCrop.width), DH = static_cast<int32_t>(dstCrop.height);
        const int32_t SW = clWidth(*face.srcCroppedYCL), SH = clHeight(*face.srcCroppedYCL);
        IonImage& out0 = face.faceHDNetOuts[0];
        // Three image columns make one pixel here too, so the width is divided by 3 while the
        // height is taken as it is.
        const int32_t OW = clWidth(*out0.cl) / 3, OH = clHeight(*out0.cl);
        const bool turned = facestage::quarterTurn(face.rotation);
        const int32_t DWn = turned ? DH : DW, DHn = turned ? DW : DH;
        const int format = static_cast<int>(mSrcImage.format);
        ImagePtr outY = rwImage(DW, DH, CL_R), outUV = rwImage(DW / 2, DH / 2, CL_RG);
        ImagePtr outRGB = rwImage(3 * DWn, DHn, CL_R, CL_UNSIGNED_INT8);
        ImagePtr lanczosTmp = rwImage(3 * DWn, OH, CL_R, CL_UNSIGNED_INT8);

        colourFix(face.colorFix, "HD Only ", *out0.cl, *face.faceHDNetIn.cl, OW, OH, format);
        if (dumpEnabled() && face.colorFix != 0) {
            // The colour fix may still be queued, so the queue is drained before the CPU reads the
            // buffer for the dump.
            clFinish(ubo::OpenclContext::getInstance(std::string())->getQueue()());
            ubo::syncDDR2CPU(out0.ion.ion_filedesc);
            dumpImage(idx + "_face_color_fix", out0.img, false);
        }
        const int64_t t = kel::TimeCounter::getUTime();
        ret = ubo::resizeRGBLanczosCL(*out0.cl, *lanczosTmp, *outRGB, OW, OH, DWn, DHn);
        if (ret != BILTA_OK) {
            // The failure is also recorded in the face, so a later check of faceNetRes sees it.
            face.faceNetRes = ret;
            BLOGE("%s face[%d] failed! ret %d", "resizeRGBLanczosCL", face.index, ret);
            return ret;
        }
        BLOGD("%-20s face[%d] timecost %8.3f ms", "resizeRGBLanczosCL", face.index, elapsedMs(t));
        // outRGB has the destination's size in the net's orientation, DWn x DHn; this call gives
        // planes of DW x DH turned back to the frame.
        ret = facestage::rgbToFrameYuv(*outRGB, face.rotation, format, DW, DH, *outY, *outUV);
        if (ret != BILTA_OK) {
            BLOGE("rgb2yuvCL failed! ret %d", ret);
            return ret;
        }
        // Besides equal sizes this needs reresizedYCL. The call receives only DW and DH, with no
        // separate size for the low-pass luma as addDetailCL has.
        if (face.detailWeight.use != 0 && DW == SW && DH == SH && face.reresizedYCL && face.detailMask.cl) {
            ret = ubo::addDetailLanczosCL(*face.srcCroppedYCL, *face.reresizedYCL, *face.detailMask.cl, *outY, DW, DH);
            if (ret != BILTA_OK) {
                BLOGE("addDetailLanczos failed! ret %d", ret);
                return ret;
            }
        }
        ret = blendIntoFrame(face, *outY, *outUV, *face.hdSkinBlendMask.cl, dstCrop, SW, SH, mDstImage,
                             config->baseConfig.blendRate, "skinBlend");
        if (ret != BILTA_OK) return ret;
        dumpImage(idx + "_dst_cropped", dstCrop, false);
    }
    ret = sharpenFace(face, dstCrop, config->baseConfig.sharpenConfig.usmWeight);
    if (ret != BILTA_OK) return ret;
    BLOGD("skinBlendHDOnly  face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return BILTA_OK;
}
