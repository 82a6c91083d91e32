// The super-resolution stage of the skin graph: the SR input from the structure output, the net,
// the fusion of its output with its input, the final blend of the result, and the release.
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"

using namespace facestage;
using ubo::elapsedMs;

namespace {

using ImagePtr = std::shared_ptr<cl::Image2D>;

// A failed operation of the SR input or output: logged, the code into SRNetRes.
int failed(FaceItem& face, const char* what, int code) {
    BLOGE("%s failed! ret %d", what, code);
    face.SRNetRes = code;
    return code;
}

}  // namespace

// One input and one output, each with the row layout of the R8G8B8 image bound to it.
int BiltaAlgo::checkSRTensors(FaceItem& face, NetModel& model) {
    const Geometry g = geometryOf(*model.getConfig());
    const int32_t nid = face.SRNetId;
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    if (ins.empty() || outs.empty()) {
        BLOGE("face[%d] nid %d has %d inputs and %d outputs, needs 1 and 1", face.index, nid,
              static_cast<int>(ins.size()), static_cast<int>(outs.size()));
        return BILTA_ERR_INVALID;
    }
    // Tensors and widths are parallel arrays: the input is checked against W and the output
    // against OW, which may differ.
    const kel::ZDNNBuff* tensors[] = {&ins[0], &outs[0]};
    const int32_t widths[] = {g.W, g.OW};
    return checkTensorRows(face, nid, tensors, widths, 2, kVIFormatR8G8B8);
}

// Prepares the net's input from sutNetOut, either by a plain RGB resize or by a detour through YUV
// that adds the crop's detail. The images of the earlier stages must still be in place. SRNetRes
// is left as the go-ahead that SRNetForward tests.
int BiltaAlgo::SRNetProcIn(FaceItem& face) {
    if (face.SRNetId == INVALID_NID) return BILTA_OK;
    kel::ScopeTrace trace(stepName("SRNetProcIn", face));
    // Only the fusion mask's builder writes the code before this step: its failure is kept.
    face.SRFusionMaskFailed = face.SRNetRes != BILTA_OK ? 1 : 0;
    // Overwrites the code that the line above has just taken note of. The OR is nonzero as soon as
    // one stage failed, but two different failures may merge into a value that is neither code.
    face.SRNetRes = face.faceNetRes | face.sutNetRes | face.moleNetRes;
    if (face.SRNetRes != BILTA_OK) return preFailed(face, "faceItem.SRNetRes", face.SRNetRes);

    const Geometry g = geometryOf(*mNetModels.at(face.SRNetId)->getConfig());
    int ret = mallocImage(face.SRNetIn, g.W, g.H, kVIFormatR8G8B8, -1, "SRNetIn");
    if (ret != BILTA_OK) return failed(face, "mallocION", ret);
    const int32_t inW = g.W, inH = g.H;
    // The RGB image holds one byte per texel, three texels to a pixel, so 1536 texels across are
    // 512 pixels.
    const int32_t sW = clWidth(*face.sutNetOut.cl) / 3, sH = clHeight(*face.sutNetOut.cl);
    const int format = static_cast<int>(mSrcImage.format);
    const std::string idx = std::to_string(face.index);
    cl_command_queue queue = queueOf();

    // Runs before the two paths split because both of them read sutNetOut.
    colourFix(face.colorFix, "", *face.sutNetOut.cl, *face.faceNetIn.cl, sW, sH, format);
    if (dumpEnabled()) {
        clFinish(queue);
        ubo::syncDDR2CPU(face.sutNetOut.ion.ion_filedesc);
        dumpImage(idx + "_face_color_fix", face.sutNetOut.img, false);
    }

    // Without a detail weight or a mask there is nothing to add, and a single RGB resize is
    // enough.
    if (face.detailWeight.use == 0 || !face.detailMask.cl) {
        ret = ubo::resizeRGBBilinearCL(*face.sutNetOut.cl, *face.SRNetIn.cl, sW, sH, inW, inH);
        if (ret != BILTA_OK) return failed(face, "resizeRGBBilinearCL", ret);
    } else {
        // The structure output to the crop in frame orientation, the crop's detail added, then
        // to the SR input in net orientation.
        const bool turned = quarterTurn(face.rotation);
        // A quarter turn swaps the sides: a 512 by 640 net image is 640 by 512 in the frame. The
        // crop already has frame orientation, and the SR size is turned the same way below.
        const int32_t fw = turned ? sH : sW, fh = turned ? sW : sH;
        const int32_t cw = clWidth(*face.srcCroppedYCL), ch = clHeight(*face.srcCroppedYCL);
        const int32_t rw = turned ? inH : inW, rh = turned ? inW : inH;
        const int srcFormat = static_cast<int>(face.srcCropped.format);
        // Chroma has two channels at half the width and half the height, as in 4:2:0.
        ImagePtr frameY = rwImage(fw, fh, CL_R), frameUV = rwImage(fw / 2, fh / 2, CL_RG);
        ret = rgbToFrameYuv(*face.sutNetOut.cl, face.rotation, format, fw, fh, *frameY, *frameUV);
        if (ret != BILTA_OK) return failed(face, "rgb2yuvCL", ret);
        ImagePtr cropY = rwImage(cw, ch, CL_R), cropUV = rwImage(cw / 2, ch / 2, CL_RG);
        // The structure output is brought to the crop's size first, so that it matches
        // srcCroppedYCL when the detail is added.
        ret = ubo::resizeYUVBilinearCL(*frameY, *frameUV, *cropY, *cropUV, fw, fh, cw, ch);
        if (ret != BILTA_OK) return failed(face, "resizeYUVBilinearCL", ret);
        dumpPlanes(*this, idx + "_stru_blend_resize", *cropY, *cropUV, cw, ch);
        // resizedYCL is sampled at its own size, the face net's input in frame orientation.
        const cl::Image2D& low = *face.resizedYCL;
        // The detail goes into the luma plane; the chroma plane is passed on without it.
        ret = ubo::addDetailCL(*face.srcCroppedYCL, low, *face.detailMask.cl, *cropY, cw, ch, clWidth(low),
                               clHeight(low));
        if (ret != BILTA_OK) return failed(face, "addDetail", ret);
        dumpPlanes(*this, idx + "_stru_blend_resize_detail", *cropY, *cropUV, cw, ch);
        ImagePtr srY = rwImage(rw, rh, CL_R), srUV = rwImage(rw / 2, rh / 2, CL_RG);
        ret = ubo::resizeYUVBilinearCL(*cropY, *cropUV, *srY, *srUV, cw, ch, rw, rh);
        if (ret != BILTA_OK) return failed(face, "resizeYUVBilinearCL", ret);
        ImagePtr uprightY = srY, uprightUV = srUV;
        // The planes have the SR size here but still frame orientation. A rotation needs a second
        // pair as its target; at rotation 0 the first pair is used directly.
        if (face.rotation != 0) {
            uprightY = rwImage(inW, inH, CL_R);
            uprightUV = rwImage(inW / 2, inH / 2, CL_RG);
            ret = ubo::rotateYUVRestrictAngleCL(*srY, *srUV, *uprightY, *uprightUV, inW, inH, face.rotation, 0, 0);
            if (ret != BILTA_OK) return failed(face, "rotateYUVRestrictAngleCL", ret);
        }
        ret = ubo::yuv2rgbCL(*uprightY, *uprightUV, *face.SRNetIn.cl, inW, inH, srcFormat);
        if (ret != BILTA_OK) return failed(face, "yuv2rgbCL", ret);
        // The luma with the added detail outlives this method at crop size and at SR size, until
        // destroySRImageInFaceItem drops both. The plain resize path does not set them.
        face.SRDetailSrcYCL = cropY;
        face.SRDetailResizedYCL = srY;
    }

    // The kernels above may still be running. They have to finish before the sync, or the net
    // could read an input that is half written.
    clFinish(queue);
    ret = ubo::syncDDR2CPU(face.SRNetIn.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncDDR2CPU", ret, &face.SRNetRes);
    dumpImage(idx + "_sr_net_in", face.SRNetIn.img, false);
    return BILTA_OK;
}

// Hands netInit the address of SRNetRes and the tensor check of this stage, so an SR problem is
// kept apart from the codes of the other nets.
int BiltaAlgo::SRNetInit(FaceItem& face) {
    return netInit(face, face.SRNetId, &face.SRNetRes, "SRNetInit", false, &BiltaAlgo::checkSRTensors);
}

int BiltaAlgo::SRNetDeinit(FaceItem& face) { return netDeinit(face, face.SRNetId, "SRNetDeinit"); }

// Allocates the output, binds both images to the tensors and runs the net. A failure on the way is
// kept in SRNetRes; SRNetProcOut then leaves out the fusion but still calls skinBlend and releases
// the images.
int BiltaAlgo::SRNetForward(FaceItem& face) {
    if (face.SRNetId == INVALID_NID) return BILTA_OK;
    if (face.SRNetRes != BILTA_OK) return preFailed(face, "faceItem.SRNetRes", face.SRNetRes);
    kel::ScopeTrace trace(stepName("SRNetForward", face));
    NetModel& model = *mNetModels.at(face.SRNetId);
    if (!model.isInited()) {
        BLOGE("nid %d is not initialized", face.SRNetId);
        face.SRNetRes = BILTA_ERR_STATE;
        return BILTA_ERR_STATE;
    }
    const Geometry g = geometryOf(*model.getConfig());
    int ret = mallocImage(face.SRNetOut, g.OW, g.OH, kVIFormatR8G8B8, -1, "SRNetOut");
    if (ret != BILTA_OK) return failed(face, "mallocION", ret);
    if (!bindInOut(model, face.SRNetIn, face.SRNetOut)) {
        BLOGE("face[%d] nid %d tensors do not fit SRNetIn and SRNetOut", face.index, face.SRNetId);
        face.SRNetRes = BILTA_ERR_INVALID;
        return BILTA_ERR_INVALID;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    ret = model.forward();
    if (ret != BILTA_OK) return stepFailed(face, "SRNetForward", ret, &face.SRNetRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "SRNetForward", face.index, elapsedMs(start));
    // Makes the net's output visible to the OpenCL kernels that read it next in SRNetProcOut.
    ret = ubo::syncCPU2DDR(face.SRNetOut.ion.ion_filedesc);
    if (ret != BILTA_OK) return stepFailed(face, "syncCPU2DDR", ret, &face.SRNetRes);
    dumpImage(std::to_string(face.index) + "_sr_net_out", face.SRNetOut.img, false);
    return BILTA_OK;
}

// Ends the SR stage with the fusion where possible, then skinBlend, then the release. With an SR
// net set, each way out passes through destroySRImageInFaceItem, and a new early return has to do
// the same.
int BiltaAlgo::SRNetProcOut(FaceItem& face) {
    if (face.SRNetId == INVALID_NID) return BILTA_OK;
    // Blended already, without the SR result.
    if (face.blendPath != 0) {
        destroySRImageInFaceItem(face);
        return BILTA_OK;
    }
    // Set before the blend, so that another call for this face takes the branch above and does not
    // blend a second time.
    face.blendPath = 2;
    const bool fusion = face.SRFusionWeight.use != 0 && isAllocated(face.SRFusionMask);
    // A failed mask costs the fusion alone; skinBlend below still runs.
    if (fusion && face.SRFusionMaskFailed != 0) {
        BLOGW("face[%d] SR fusion mask failed, fusion skipped", face.index);
    } else if (fusion && face.SRNetRes == BILTA_OK) {
        IonImage& out = face.SRNetOut;
        const int w = static_cast<int>(out.img.width), h = static_cast<int>(out.img.height);
        const int inW = static_cast<int>(face.SRNetIn.img.width), inH = static_cast<int>(face.SRNetIn.img.height);
        // An enlarging net: its input resampled to the output's size.
        ImagePtr in = face.SRNetIn.cl;
        int ret = BILTA_OK;
        // With an input 512 wide and an output 1024 wide, the temporary image is 3072 texels wide,
        // three to a pixel.
        if (inW != w || inH != h) {
            in = rwImage(3 * w, h, CL_R, CL_UNSIGNED_INT8);
            ret = ubo::resizeRGBBilinearCL(*face.SRNetIn.cl, *in, inW, inH, w, h);
            // There is no return here: the code goes into SRNetRes and control continues to
            // skinBlend and the release.
            if (ret != BILTA_OK) failed(face, "resizeRGBBilinearCL", ret);
        }
        if (ret == BILTA_OK) {
            // The net's output is both source and target, so the fused picture takes its place.
            ret = ubo::faceBlendHDCL(*out.cl, *out.cl, *in, *face.SRFusionMask.cl, w, h);
            if (ret != BILTA_OK) failed(face, "faceBlendHDCL", ret);
        }
        if (dumpEnabled()) {
            clFinish(queueOf());
            ret = ubo::syncDDR2CPU(out.ion.ion_filedesc);
            if (ret != BILTA_OK) {
                stepFailed(face, "syncDDR2CPU", ret, &face.SRNetRes);
                // The graph's clean-up runs only after a failed frame: release here.
                destroySRImageInFaceItem(face);
                return ret;
            }
            dumpImage(std::to_string(face.index) + "_sr_blend", out.img, false);
        }
    }
    // The caller gets the code of the blend; the code of the release is not passed on.
    const int ret = skinBlend(face);
    destroySRImageInFaceItem(face);
    return ret;
}

int BiltaAlgo::destroySRImageInFaceItem(FaceItem& face) {
    const facestage::ReleaseTrace trace("destroySRImageInFaceItem", face);
    // Queued kernels may still use these images, so the queue has to drain before they are freed.
    facestage::waitQueue();
    int ret = freeImage(face.skinBlendMask);
    // An optional mask is freed only while the flag of its weight is set, so clearing a flag
    // before this point would leave its mask allocated. The codes are ORed, and one failure does
    // not stop the remaining releases.
    if (face.detailWeight.use != 0) ret |= freeImage(face.detailMask);
    if (face.SRDetailWeight.use != 0) ret |= freeImage(face.detailSRMask);
    if (face.SRFusionWeight.use != 0) ret |= freeImage(face.SRFusionMask);
    if (face.sharpenWeight.use != 0) ret |= freeImage(face.sharpenMask);
    ret |= freeImage(face.SRNetIn);
    ret |= freeImage(face.SRNetOut);
    // These are shared pointers: reset gives up the face's share, and an image goes with its last
    // holder.
    face.srcCroppedYCL.reset();
    face.srcCroppedUVCL.reset();
    face.resizedYCL.reset();
    face.SRDetailSrcYCL.reset();
    face.SRDetailResizedYCL.reset();
    return ret;
}
