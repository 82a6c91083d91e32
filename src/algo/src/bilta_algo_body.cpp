// The body stage of both graphs: the luma of a face's body box through the body net, scaled and
// turned back, with the crop's own detail, blended into the working frame under the body mask.
// Only luma changes.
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
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "runtime/saturate.h"
#include "runtime/time_cost.h"

using facestage::freeImage;
using facestage::mallocImage;
using facestage::mallocMask;
using facestage::preFailed;
using facestage::queueOf;
using facestage::rwImage;
using facestage::stepFailed;
using facestage::stepName;
using ubo::elapsedMs;

namespace {

// The body steps work on a face with a body net and a body box to crop.
bool bodyWork(const FaceItem& face) {
    // calcBodyBox zeroes the box of a face whose body it did not find, so a face can carry a body
    // net and still have nothing to crop. The steps that test this return BILTA_OK when it is
    // false, so a face without a body is no error and does not stop the graph.
    return face.bodyNetId != INVALID_NID && boxWidth(face.bodyBox) > 0 && boxHeight(face.bodyBox) > 0;
}

}  // namespace

// netInit calls this after the model has loaded, when its tensors can be inspected, and passes a
// refusal on with &face.bodyNetRes. The steps after it test that code before they touch the
// images.
int BiltaAlgo::checkBodyTensors(FaceItem& face, NetModel& model) {
    const int32_t nid = face.bodyNetId;
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    // The counts come first because the lines below index ins[0], outs[0] and outs[1]. Both
    // outputs must exist although bodyNetProcOut reads just the first, since bodyNetForward binds
    // an image to each.
    if (ins.empty() || outs.size() < 2) {
        BLOGE("face[%d] body nid %d has %d inputs and %d outputs, needs 1 and 2", face.index, nid,
              static_cast<int>(ins.size()), static_cast<int>(outs.size()));
        return BILTA_ERR_INVALID;
    }
    // The runner reads dense rows; the images' rows are padded to 64 pixels.
    const int64_t pitch = facestage::rowPitch(model.getConfig()->width, kVIFormatR8G8B8);
    // One pitch serves the three tensors because bodyNetProcIn allocates bodyNetIn and both
    // bodyNetOuts with the net's input width and the same format.
    const kel::ZDNNBuff* tensors[] = {&ins[0], &outs[0], &outs[1]};
    for (int i = 0; i < 3; ++i) {
        const int64_t row = facestage::tensorRowBytes(*tensors[i]);
        // The rows must be equal, not merely fit. A 512 pixel wide net has 1536-byte rows on both
        // sides; with 500 pixels the padded image row is also 1536 bytes but a dense row is 1500,
        // so each row would start 36 bytes further off than the one before and the picture would
        // shear.
        if (row != pitch) {
            BLOGE("face[%d] body nid %d tensor %d row %lld bytes, image row %lld bytes", face.index, nid, i,
                  static_cast<long long>(row), static_cast<long long>(pitch));
            return BILTA_ERR_INVALID;
        }
    }
    return BILTA_OK;
}

// A face without body work leaves its model unloaded. bodyNetForward uses the same test, so it
// does not reach its isInited check for such a face. The false argument keeps the outputs out of
// the runner's hands, as bodyNetForward binds its own images to them.
int BiltaAlgo::bodyNetInit(FaceItem& face) {
    if (!bodyWork(face)) return BILTA_OK;
    return netInit(face, face.bodyNetId, &face.bodyNetRes, "bodyNetInit", false, &BiltaAlgo::checkBodyTensors);
}

int BiltaAlgo::bodyNetDeinit(FaceItem& face) { return netDeinit(face, face.bodyNetId, "bodyNetDeinit"); }

// Builds the masks that the later body steps read, so it must run before bodyNetProcIn.
// bodyNetMask has the net's size and goes into the net input; the blend and detail masks have the
// crop's size and are used by bodyNetProcOut on the way back.
int BiltaAlgo::calcBodyBlendMasks(FaceItem& face) {
    kel::ScopeTrace trace("calcBodyBlendMasks");
    if (!bodyWork(face)) return BILTA_OK;
    const ModelConfig& mc = *mNetModels.at(face.bodyNetId)->getConfig();
    const int32_t cw = boxWidth(face.bodyBox), ch = boxHeight(face.bodyBox);
    BLOGD("bodySrc %dx%d, net %dx%d", cw, ch, mc.width, mc.height);
    // The codes are ORed so that one test covers the three allocations. If two fail differently
    // the result is a mix of both codes: only zero or non-zero can be relied on.
    int ret = mallocMask(face.bodyBlendMask, cw, ch, "bodyBlendMask");
    ret |= mallocMask(face.bodyDetailMask, cw, ch, "bodyDetailMask");
    ret |= mallocMask(face.bodyNetMask, mc.width, mc.height, "bodyNetMask");
    if (ret != BILTA_OK) {
        BLOGE("mallocION failed! ret %d", ret);
        // Storing the code is what stops the rest: bodyNetProcIn and bodyNetForward return through
        // preFailed, and bodyNetProcOut releases the images and leaves the frame's luma alone.
        face.bodyNetRes = ret;
        return ret;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    ret = calcBodyBlendMask(face, static_cast<int32_t>(mSrcImage.width), static_cast<int32_t>(mSrcImage.height),
                            workImages[0], workImages[1], workImages[3]);
    if (ret != BILTA_OK) return stepFailed(face, "calcBodyBlendMask", ret, &face.bodyNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "calcBodyBlendMask", face.index, elapsedMs(start));
    const std::string idx = std::to_string(face.index);
    const bool detail = face.bodyDetailWeight.use != 0;
    struct Out {
        bool on;
        IonImage* mask;
        const char* suffix;
    };
    const Out outs[] = {{true, &face.bodyBlendMask, "_body_blend_mask"},
                        {true, &face.bodyNetMask, "_body_net_mask"},
                        {detail, &face.bodyDetailMask, "_body_detail_mask"}};
    for (const Out& o : outs) {
        if (!o.on) continue;
        // The masks were just filled through the CPU and are next read by OpenCL kernels through
        // their cl images, so the data has to be pushed to memory here. The detail mask is pushed
        // only when its weight is in use, the condition under which bodyNetProcOut reads it.
        ret = ubo::syncCPU2DDR(o.mask->ion.ion_filedesc);
        if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.bodyNetRes);
        dumpImage(idx + o.suffix, o.mask->img, false);
    }
    return BILTA_OK;
}

// Turns the face's body box into the net's input: a view of the source luma is resampled to the
// net's size, turned upright if the face is rotated, and combined with bodyNetMask into bodyNetIn.
// The intermediate images stay in the face for bodyReresize and bodyNetProcOut.
int BiltaAlgo::bodyNetProcIn(FaceItem& face) {
    if (!bodyWork(face)) return BILTA_OK;
    if (face.bodyNetRes != BILTA_OK) return preFailed(face, "faceItem.bodyNetRes", face.bodyNetRes);
    kel::ScopeTrace trace(stepName("bodyNetProcIn", face));
    const int64_t start = kel::TimeCounter::getUTime();
    auto fail = [&](const char* what, int code) {
        BLOGE("%s failed! ret %d", what, code);
        face.bodyNetRes = code;
        return code;
    };
    int ret = BILTA_OK;
    // The working frame must hold the source before a face is blended into it, and must not be
    // refilled afterwards, or the blended faces would be lost. The flag drops after a successful
    // copy only, so a failed copy stays pending.
    if (mSrcCopyPending) {
        ret = yuvCopy(mSrcImage, mWorkImage);
        if (ret != BILTA_OK) return fail("yuvCopy", ret);
        mSrcCopyPending = 0;
    }
    cropImageView(mSrcImage, face.bodyCropped, face.bodyBox);
    const ModelConfig& mc = *mNetModels.at(face.bodyNetId)->getConfig();
    const int32_t inW = mc.width, inH = mc.height;
    const int32_t cw = static_cast<int32_t>(face.bodyCropped.width);
    const int32_t ch = static_cast<int32_t>(face.bodyCropped.height);
    const bool turned = facestage::quarterTurn(face.rotation);
    // The resample happens before the turn, so for a quarter turn it aims at the swapped size. A
    // 384x512 net and rotation 90 give a 512x384 luma here, which the rotation then makes 384x512.
    const int32_t rw = turned ? inH : inW, rh = turned ? inW : inH;

    ret = mallocImage(face.bodyNetIn, inW, inH, kVIFormatR8G8B8, -1, "bodyNetIn");
    ret |= mallocImage(face.bodyNetOuts[0], inW, inH, kVIFormatR8G8B8, -1, "bodyNetOuts0");
    ret |= mallocImage(face.bodyNetOuts[1], inW, inH, kVIFormatR8G8B8, -1, "bodyNetOuts1");
    if (ret != BILTA_OK) return fail("mallocION", ret);

    // Wraps the luma rows in place, with the frame's stride as row pitch. It is read-write because
    // bodyNetProcOut passes it to the blend as the target and reads the result back from it.
    face.bodyCroppedYCL = createCLImage2D(static_cast<size_t>(cw), static_cast<size_t>(ch), CL_R, CL_UNORM_INT8,
                                          CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, face.bodyCropped.stride[0],
                                          face.bodyCropped.data[0]);
    face.bodyResizedYCL = rwImage(rw, rh, CL_R);
    face.bodyRotatedYCL = rwImage(inW, inH, CL_R);
    // The Lanczos resample runs in two passes: tmp has the target width and still the crop's
    // height, so columns are reduced before rows.
    std::shared_ptr<cl::Image2D> tmp = rwImage(rw, ch, CL_R);
    ret = ubo::resizeGrayUNormLanczosCL(*face.bodyCroppedYCL, *tmp, *face.bodyResizedYCL, cw, ch, rw, rh);
    if (ret != BILTA_OK) return fail("resizeGrayUNormLanczosCL", ret);
    if (face.rotation != 0) {
        ret = ubo::rotateGrayRestrictAngleCL(*face.bodyResizedYCL, *face.bodyRotatedYCL, inW, inH, face.rotation, 0,
                                             0);
        if (ret != BILTA_OK) return fail("rotateGrayRestrictAngleCL", ret);
    }
    // With rotation 0 nothing was written to bodyRotatedYCL, so the resized luma has to be taken
    // directly.
    const cl::Image2D& luma = face.rotation != 0 ? *face.bodyRotatedYCL : *face.bodyResizedYCL;
    ret = ubo::getBodyNetInCL(luma, *face.bodyNetMask.cl, *face.bodyNetIn.cl,
                              static_cast<int>(face.bodyNetIn.img.width), static_cast<int>(face.bodyNetIn.img.height));
    if (ret != BILTA_OK) return fail("getBodyNetInCL", ret);
    // The runner reads bodyNetIn through its file descriptor and host pointer, outside the OpenCL
    // queue. The kernels must have ended before the sync, or the net could see a half-written
    // input.
    clFinish(queueOf());
    ret = ubo::syncDDR2CPU(face.bodyNetIn.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU bodyNetIn", ret, &face.bodyNetRes);
    BLOGD("bodyNetProcIn     face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    dumpImage(std::to_string(face.index) + "_body_net_in", face.bodyNetIn.img, false);
    return BILTA_OK;
}

int BiltaAlgo::bodyNetForward(FaceItem& face) {
    if (!bodyWork(face)) return BILTA_OK;
    if (face.bodyNetRes != BILTA_OK) return preFailed(face, "faceItem.bodyNetRes", face.bodyNetRes);
    kel::ScopeTrace trace(stepName("bodyNetForward", face));
    NetModel& model = *mNetModels.at(face.bodyNetId);
    if (!model.isInited()) {
        BLOGE("face[%d] body nid %d is not initialized", face.index, face.bodyNetId);
        face.bodyNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    // The emptiness and count tests stand first so that ins[0] and outs[1] are not indexed when
    // they do not exist.
    const bool fits = !ins.empty() && outs.size() >= 2 && facestage::tensorFits(ins[0], face.bodyNetIn) &&
                      facestage::tensorFits(outs[0], face.bodyNetOuts[0]) &&
                      facestage::tensorFits(outs[1], face.bodyNetOuts[1]);
    if (!fits) {
        BLOGE("face[%d] body nid %d tensors do not fit bodyNetIn and bodyNetOuts", face.index, face.bodyNetId);
        face.bodyNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    IonImage* images[] = {&face.bodyNetIn, &face.bodyNetOuts[0], &face.bodyNetOuts[1]};
    kel::ZDNNBuff* tensors[] = {&ins[0], &outs[0], &outs[1]};
    // The images belong to the face but the model is looked up by net id, and faces with the same
    // id get the same model. Binding right before forward makes it work on this face's images and
    // not on those of the face before.
    for (int i = 0; i < 3; ++i) {
        tensors[i]->fd = images[i]->ion.ion_filedesc;
        tensors[i]->buff = images[i]->ion.ion_hostptr;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "bodyNetForward", ret, &face.bodyNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "bodyNetForward", face.index, elapsedMs(start));
    dumpImage(std::to_string(face.index) + "_body_net_out", face.bodyNetOuts[0].img, false);
    return BILTA_OK;
}

int BiltaAlgo::bodyReresize(FaceItem& face) {
    if (!bodyWork(face)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("bodyReresize", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // Shrinking the crop to the net's size and enlarging it again loses fine detail.
    // bodyNetProcOut hands both the crop and this reresized luma to addDetailLanczosCL, which
    // needs the two to tell what was lost. An earlier failure skips the work and still returns
    // BILTA_OK.
    if (face.bodyDetailWeight.use != 0 && face.bodyNetRes == BILTA_OK) {
        // bodyNetProcIn creates this image, so that step must have run for the face. It is the
        // luma before the turn, which is why the result lines up with the unrotated crop.
        if (!face.bodyResizedYCL) {
            BLOGE("face[%d] bodyReresize has no bodyResizedYCL", face.index);
            face.bodyNetRes = BILTA_ERR_STATE;
            return BILTA_ERR_STATE;
        }
        VImage crop{};
        cropImageView(mSrcImage, crop, face.bodyBox);
        // From the luma's own size, the net's input size: its output size may differ.
        const int ret = facestage::reresizeLuma(*face.bodyResizedYCL, static_cast<int32_t>(crop.width),
                                                static_cast<int32_t>(crop.height), &face.bodyReresizedYCL);
        if (ret != BILTA_OK) {
            BLOGE("resizeGrayUNormLanczosCL failed! ret %d", ret);
            face.bodyNetRes = ret;
            return ret;
        }
    }
    BLOGD("reresize         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return BILTA_OK;
}

int BiltaAlgo::bodyNetProcOut(FaceItem& face) {
    if (!bodyWork(face)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("bodyNetProcOut", face));
    const int64_t start = kel::TimeCounter::getUTime();
    // Kernels still queued read the share buffers: they end before the buffers go.
    auto release = [&]() {
        facestage::waitQueue();
        destroyBodyImageInFaceItem(face);
    };
    // The body keeps its luma: the images go, the frame goes on.
    auto finish = [&]() {
        release();
        BLOGD("bodyNetProcOut         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
        return BILTA_OK;
    };
    // A body that failed earlier is not an error for the frame: the images are released and the
    // face keeps its luma. The failures below do the same, up to the blend itself, whose code is
    // returned.
    if (face.bodyNetRes != BILTA_OK) return finish();

    const std::string idx = std::to_string(face.index);
    VImage dst{};
    // dst is a view into the working frame, not a copy, so the read at the end of this method
    // writes the new luma straight into the frame.
    cropImageView(mWorkImage, dst, face.bodyBox);
    dumpImage(idx + "_body_dst_cropped_src", dst, false);
    const int32_t cw = static_cast<int32_t>(dst.width), ch = static_cast<int32_t>(dst.height);
    const IonImage& out0 = face.bodyNetOuts[0];
    const int32_t oW = static_cast<int32_t>(out0.img.width), oH = static_cast<int32_t>(out0.img.height);
    // The body box in the net's orientation.
    const bool turned = facestage::quarterTurn(face.rotation);
    // For a 600x900 box at rotation 90 the net's picture is enlarged to 900x600 first, and the
    // turn back gives 600x900.
    const int32_t fw = turned ? ch : cw, fh = turned ? cw : ch;
    std::shared_ptr<cl::Image2D> turnedY = rwImage(fw, fh, CL_R);
    std::shared_ptr<cl::Image2D> bodyY = rwImage(cw, ch, CL_R);
    std::shared_ptr<cl::Image2D> tmp = rwImage(fw, oH, CL_R);

    int ret = ubo::syncCPU2DDR(out0.ion.ion_filedesc);
    if (ret != BILTA_OK) {
        BLOGE("syncCPU2DDR failed! ret %d", ret);
        return finish();
    }
    ret = ubo::resizeRUInt82GrayUNormLanczosCL(*out0.cl, *tmp, face.rotation == 0 ? *bodyY : *turnedY, oW, oH, fw,
                                               fh);
    if (ret != BILTA_OK) {
        BLOGE("resizeRUInt82GrayUNormLanczosCL failed! ret %d", ret);
        return finish();
    }
    if (face.rotation != 0) {
        // Undoes the turn of bodyNetProcIn: 90 is answered with 270, 270 with 90 and 180 with 180.
        // Rotation 0 has written bodyY directly and skips this.
        ret = ubo::rotateGrayRestrictAngleCL(*turnedY, *bodyY, cw, ch, 360 - face.rotation, 0, 0);
        if (ret != BILTA_OK) {
            BLOGE("rotateGrayRestrictAngleCL failed! ret %d", ret);
            return finish();
        }
    }
    if (face.bodyDetailWeight.use != 0 && face.bodyReresizedYCL && face.bodyDetailMask.cl) {
        ret = ubo::addDetailLanczosCL(*face.bodyCroppedYCL, *face.bodyReresizedYCL, *face.bodyDetailMask.cl, *bodyY,
                                      cw, ch);
        if (ret != BILTA_OK) {
            BLOGE("addDetailLanczos failed! ret %d", ret);
            return finish();
        }
    }
    // The configured rate is raised by a fifth and truncated: 33 gives 39.6 and so 39, and 100
    // gives 120.
    const int rate = ubo::truncToInt(config->baseConfig.blendRate * 1.2);
    // The box goes in as left, right, top, bottom, unlike its own left, top, right, bottom order,
    // hence the indices 0, 2, 1, 3.
    ret = ubo::bodyBlendCL(*face.bodyCroppedYCL, *bodyY, *face.bodyBlendMask.cl, cw, ch,
                           static_cast<int>(mWorkImage.width), static_cast<int>(mWorkImage.height), face.bodyBox[0],
                           face.bodyBox[2], face.bodyBox[1], face.bodyBox[3], rate);
    if (ret != BILTA_OK) {
        BLOGE("bodyBlend failed! ret %d", ret);
        // The frame's clean-up runs only after a failed graph: the share buffers go now.
        release();
        return ret;
    }
    {
        kel::ScopeTrace readTrace("enqueueReadImage");
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {static_cast<size_t>(cw), static_cast<size_t>(ch), 1};
        // CL_TRUE makes the read wait, so the pixels are in the frame before finish releases the
        // image. The row pitch is the frame's stride, so only the box's pixels change in each row.
        clEnqueueReadImage(queueOf(), (*face.bodyCroppedYCL)(), CL_TRUE, origin, region,
                           static_cast<size_t>(dst.stride[0]), 0, dst.data[0], 0, nullptr, nullptr);
    }
    dumpImage(idx + "_body_dst_cropped", dst, false);
    if (isSkinMode(config->baseConfig.algoMode)) mWorkCopyPending = 1;
    dumpImage(idx + "_body_dst", mWorkImage, false);
    return finish();
}

// The caller must have emptied the queue, as bodyNetProcOut does. Resetting the views matters too:
// bodyCroppedYCL wraps frame memory through CL_MEM_USE_HOST_PTR and must not outlive it.
int BiltaAlgo::destroyBodyImageInFaceItem(FaceItem& face) {
    if (face.bodyNetId == INVALID_NID) return BILTA_OK;
    int ret = BILTA_OK;
    for (IonImage* image : {&face.bodyNetIn, &face.bodyNetOuts[0], &face.bodyNetOuts[1], &face.bodyBlendMask,
                            &face.bodyDetailMask, &face.bodyNetMask}) {
        ret |= freeImage(*image);
    }
    for (std::shared_ptr<cl::Image2D>* view :
         {&face.bodyCroppedYCL, &face.bodyResizedYCL, &face.bodyRotatedYCL, &face.bodyReresizedYCL}) {
        view->reset();
    }
    return ret;
}
