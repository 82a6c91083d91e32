// The hair stage: the hair box of the source frame upright as the net's RGB input, the net's
// correction added to it, colour-fixed, turned back and blended into the working frame through
// the hair blend mask.
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"

using facestage::clHeight;
using facestage::clWidth;
using facestage::colourFix;
using facestage::freeImage;
using facestage::mallocImage;
using facestage::mallocMask;
using facestage::planeViews;
using facestage::preFailed;
using facestage::queueOf;
using facestage::quarterTurn;
using facestage::readBack;
using facestage::rwImage;
using facestage::stepFailed;
using facestage::stepName;
using ubo::elapsedMs;

namespace {

using ImagePtr = std::shared_ptr<cl::Image2D>;

// Steps guarded by this return BILTA_OK without doing anything, so a graph may hold hair steps for
// a face with no hair or no hair net.
bool hairWork(const FaceItem& face) { return face.hairFound != 0 && face.hairNetId != INVALID_NID; }

}  // namespace

// The result goes into hairNetRes, which the input and forward steps check before they start.
int BiltaAlgo::hairNetInit(FaceItem& face) {
    if (!hairWork(face)) return BILTA_OK;
    return netInit(face, face.hairNetId, &face.hairNetRes, "hairNetInit", false, &BiltaAlgo::checkHairTensors);
}

// Has no hairWork guard: runFrameGraph takes a reference for any valid hair net id, whether or not
// hair was found, and that reference must be given back either way.
int BiltaAlgo::hairNetDeinit(FaceItem& face) { return netDeinit(face, face.hairNetId, "hairNetDeinit"); }

// Brings both frames up to date, then crops the hair box, resizes it to the net's size, turns it
// upright and converts it to RGB in hairNetIn. The YUV work is done by OpenCL, and the result is
// synced for the CPU at the end.
int BiltaAlgo::hairNetProcIn(FaceItem& face) {
    if (!hairWork(face)) return BILTA_OK;
    if (face.hairNetRes != BILTA_OK) return preFailed(face, "faceItem.hairNetRes", face.hairNetRes);
    kel::ScopeTrace trace(stepName("hairNetProcIn", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // The stored code makes hairNetForward refuse to run and hairNetProcOut go straight to its
    // clean-up.
    auto fail = [&](const char* what, int code) {
        BLOGE("%s failed! ret %d", what, code);
        face.hairNetRes = code;
        return code;
    };

    // hairNetProcOut blends into the working frame, which must hold the source picture by then.
    // The flag is cleared only after a good copy.
    if (mSrcCopyPending) {
        const int ret = yuvCopy(mSrcImage, mWorkImage);
        if (ret != BILTA_OK) return fail("yuvCopy", ret);
        mSrcCopyPending = 0;
    }
    int copyBack = BILTA_OK;
    // The crop below reads the source frame, so changes made in the working frame have to be
    // copied back first. A failure is kept in copyBack and ends the step further down.
    if (mWorkCopyPending) {
        copyBack = yuvCopy(mWorkImage, mSrcImage);
        if (copyBack != BILTA_OK) BLOGE("yuvCopy failed! ret %d", copyBack);
        mWorkCopyPending = 0;
    }

    cropImageView(mSrcImage, face.hairCropped, face.hairBox);
    const int32_t cw = static_cast<int32_t>(face.hairCropped.width);
    const int32_t ch = static_cast<int32_t>(face.hairCropped.height);
    const ModelConfig& mc = *mNetModels.at(face.hairNetId)->getConfig();
    const int32_t inW = mc.width, inH = mc.height;
    const bool turned = quarterTurn(face.rotation);
    // The resize happens before the turn, so its target has the net's sides swapped for a quarter
    // turn. For a net input of 256x384 the crop is resized to 384x256 and then turned to 256x384.
    const int32_t rw = turned ? inH : inW;
    const int32_t rh = turned ? inW : inH;

    // Starts from copyBack, so a failed copy-back leaves by the same exit as a failed allocation.
    // Codes joined by OR show that something failed, but not reliably what.
    int ret = copyBack;
    ret |= mallocImage(face.hairNetIn, inW, inH, kVIFormatR8G8B8, -1, "hairNetIn");
    ret |= mallocImage(face.hairNetOut, inW, inH, kVIFormatR8G8B8, -1, "hairNetOut");
    if (ret != BILTA_OK) return fail("mallocION", ret);

    ImagePtr cropY, cropUV;
    planeViews(face.hairCropped, CL_MEM_READ_WRITE, &cropY, &cropUV);
    const ImagePtr resizedY = rwImage(rw, rh, CL_R);
    // Chroma has half the width and height of luma, with its two components in one two-channel
    // image.
    const ImagePtr resizedUV = rwImage(rw / 2, rh / 2, CL_RG);
    const ImagePtr uprightY = rwImage(inW, inH, CL_R);
    const ImagePtr uprightUV = rwImage(inW / 2, inH / 2, CL_RG);

    ret = ubo::resizeYUVBilinearCL(*cropY, *cropUV, *resizedY, *resizedUV, cw, ch, rw, rh);
    if (ret != BILTA_OK) return fail("resizeYUVBilinearCL", ret);
    const bool rotate = face.rotation != 0;
    if (rotate) {
        ret = ubo::rotateYUVRestrictAngleCL(*resizedY, *resizedUV, *uprightY, *uprightUV, inW, inH, face.rotation, 0,
                                            0);
        if (ret != BILTA_OK) return fail("rotateYUVRestrictAngleCL", ret);
    }
    ret = ubo::yuv2rgbCL(rotate ? *uprightY : *resizedY, rotate ? *uprightUV : *resizedUV, *face.hairNetIn.cl,
                         static_cast<int>(face.hairNetIn.img.width), static_cast<int>(face.hairNetIn.img.height),
                         static_cast<int>(face.hairCropped.format));
    if (ret != BILTA_OK) return fail("yuv2rgbCL", ret);
    // The conversion is only queued until this returns; syncing earlier could show the CPU an
    // unfinished input.
    clFinish(queueOf());
    ret = ubo::syncDDR2CPU(face.hairNetIn.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.hairNetRes);

    BLOGD("hairNetProcIn     face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    dumpImage(std::to_string(face.index) + "_hair_net_in", face.hairNetIn.img, false);
    return BILTA_OK;
}

// Makes the mask in the size and orientation of the hair box in the frame, not of the net, because
// the blend takes place in the frame.
int BiltaAlgo::calcHairBlendMask(FaceItem& face) {
    if (!hairWork(face)) return BILTA_OK;
    const int64_t start = kel::TimeCounter::getUTime();
    int ret = mallocMask(face.hairBlendMask, boxWidth(face.hairBox), boxHeight(face.hairBox), "hairBlendMask");
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        face.hairNetRes = ret;
        return ret;
    }
    ret = ::calcHairBlendMask(face, static_cast<int32_t>(mSrcImage.width), static_cast<int32_t>(mSrcImage.height),
                              workImages[0], workImages[3]);
    if (ret != BILTA_OK) return stepFailed(face, "calcHairBlendMask", ret, &face.hairNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "calcHairBlendMask", face.index, elapsedMs(start));
    // The CPU wrote the mask and hairBlendCL reads it through OpenCL, so it must be flushed to
    // memory first.
    ret = ubo::syncCPU2DDR(face.hairBlendMask.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.hairNetRes);
    dumpImage(std::to_string(face.index) + "_hair_blend_mask", face.hairBlendMask.img, false);
    return BILTA_OK;
}

// Runs the net directly on the face's own input and output images. It needs hairNetInit and
// hairNetProcIn to have succeeded.
int BiltaAlgo::hairNetForward(FaceItem& face) {
    if (!hairWork(face)) return BILTA_OK;
    if (face.hairNetRes != BILTA_OK) return preFailed(face, "faceItem.hairNetRes", face.hairNetRes);
    kel::ScopeTrace trace(stepName("hairNetForward", face));
    NetModel& model = *mNetModels.at(face.hairNetId);
    if (!model.isInited()) {
        BLOGE("face[%d] nid %d is not initialized", face.index, face.hairNetId);
        face.hairNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    // Must come before forward(), which otherwise would not read hairNetIn or write hairNetOut.
    if (!facestage::bindInOut(model, face.hairNetIn, face.hairNetOut)) {
        BLOGE("face[%d] nid %d tensors do not fit hairNetIn and hairNetOut", face.index, face.hairNetId);
        face.hairNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "hairNetForward", ret, &face.hairNetRes);
    // Kept on the face because hairNetProcOut needs both values to turn the raw output back into
    // pixel levels.
    const kel::ZDNNBuff& o = model.getOBuffs()[0];
    face.hairOutScale = o.scale;
    face.hairOutZeroPoint = o.zeroPoint;
    BLOGD("%-20s face[%d] timecost %8.3f ms", "hairNetForward", face.index, elapsedMs(start));
    return BILTA_OK;
}

// Adds the net's correction to its input, fixes the colours, resizes and turns the result back to
// the frame and blends it through the mask. The work is done in hairNetOut and temporary images,
// so a failure before the blend leaves the working frame as it was.
int BiltaAlgo::hairNetProcOut(FaceItem& face) {
    if (!hairWork(face)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("hairNetProcOut", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // Every way out releases the stage's images; only a failed blend gives its code.
    cl_command_queue queue = queueOf();
    auto finish = [&](int code) {
        // Nothing queued may still use the images.
        facestage::waitQueue();
        destroyHairImageInFaceItem(face);
        BLOGD("hairNetProcOutHD         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
        return code;
    };
    // The failure was already recorded by the step that met it, so only the images are released
    // here.
    if (face.hairNetRes != BILTA_OK) return finish(BILTA_OK);

    const std::string idx = std::to_string(face.index);
    VImage dst{};
    cropImageView(mWorkImage, dst, face.hairBox);
    dumpImage(idx + "_hair_dst_cropped_src", dst, false);
    const int32_t cw = static_cast<int32_t>(dst.width);
    const int32_t ch = static_cast<int32_t>(dst.height);
    const bool turned = quarterTurn(face.rotation);
    // The box's size with the face upright: a 300x200 box becomes 200x300 for a quarter turn.
    const int32_t rw = turned ? ch : cw;
    const int32_t rh = turned ? cw : ch;
    IonImage& out = face.hairNetOut;
    IonImage& in = face.hairNetIn;
    // RGB is stored as a one-channel image with three texels per pixel, so an image 768 texels
    // wide is 256 pixels wide.
    const int32_t outW = clWidth(*out.cl) / 3;
    const int32_t outH = clHeight(*out.cl);
    const int format = static_cast<int>(mSrcImage.format);

    const ImagePtr hairY = rwImage(cw, ch, CL_R);
    const ImagePtr hairUV = rwImage(cw / 2, ch / 2, CL_RG);
    const ImagePtr rgb = rwImage(3 * rw, rh, CL_R, CL_UNSIGNED_INT8);
    // Target width but source height, as the resize goes through the width first. From 256x384 to
    // 200x300 this image is 600 texels by 384 rows.
    const ImagePtr lanczosTmp = rwImage(3 * rw, outH, CL_R, CL_UNSIGNED_INT8);
    ImagePtr dstY, dstUV;
    planeViews(dst, CL_MEM_READ_WRITE, &dstY, &dstUV);

    auto dumpOut = [&](const char* suffix) {
        // Leaves before the queue is drained, so a frame without dumps does not pay for the wait.
        if (!dumpEnabled()) return;
        clFinish(queue);
        ubo::syncDDR2CPU(out.ion.ion_filedesc);
        dumpImage(idx + suffix, out.img, false);
    };

    // The result replaces the raw output in hairNetOut, and the steps below read it from there.
    // The scale is passed on multiplied by 127.5, half of the 8-bit range: 0.02 becomes 2.55.
    int ret = ubo::imageNormalizationCL(*out.cl, *in.cl, outW, outH, face.hairOutScale * 127.5f,
                                        static_cast<float>(face.hairOutZeroPoint));
    if (ret != BILTA_OK) {
        BLOGE("imageNormalization failed! ret %d", ret);
        return finish(BILTA_OK);
    }
    dumpOut("_hair_net_out");
    // Done before the resize, while the output and the input it is compared with still have the
    // same size.
    colourFix(config->baseConfig.hairColorFix, "", *out.cl, *in.cl, outW, outH, format);
    dumpOut("_hair_color_fix");

    ret = ubo::resizeRGBLanczosCL(*out.cl, *lanczosTmp, *rgb, outW, outH, rw, rh);
    if (ret != BILTA_OK) {
        BLOGE("resizeRGBLanczosCL failed! ret %d", ret);
        return finish(BILTA_OK);
    }
    ret = facestage::rgbToFrameYuv(*rgb, face.rotation, format, cw, ch, *hairY, *hairUV);
    if (ret != BILTA_OK) {
        BLOGE("rgb2yuvCL failed! ret %d", ret);
        return finish(BILTA_OK);
    }

    const int32_t* box = face.hairBox;
    // First write to the working frame in this step: dstY and dstUV belong to the crop of
    // mWorkImage.
    ret = ubo::hairBlendCL(*dstY, *dstUV, *hairY, *hairUV, *face.hairBlendMask.cl, cw, ch,
                           static_cast<int>(mWorkImage.width), static_cast<int>(mWorkImage.height), box[0], box[2],
                           box[1], box[3], config->baseConfig.blendRate);
    if (ret != BILTA_OK) {
        BLOGE("hairBlendCL failed! ret %d", ret);
        return finish(ret);
    }
    readBack(*dstY, *dstUV, dst);
    dumpImage(idx + "_hair_dst_cropped", dst, false);
    // The working frame is now newer than the source. The next hairNetProcIn, for a second face
    // say, sees the flag and copies it back before it crops.
    if (isSkinMode(config->baseConfig.algoMode)) mWorkCopyPending = 1;
    return finish(BILTA_OK);
}

// Also called after an early failure, when some of the three images may never have been allocated,
// so freeImage has to accept an empty one. Each is tried even if the one before it failed.
int BiltaAlgo::destroyHairImageInFaceItem(FaceItem& face) {
    if (face.hairFound == 0) return BILTA_OK;
    int ret = freeImage(face.hairNetIn);
    ret |= freeImage(face.hairNetOut);
    ret |= freeImage(face.hairBlendMask);
    return ret;
}
