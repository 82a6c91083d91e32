// The end of a frame: release of every face's stage images, of the private frame images, and
// the optional parameter overlay.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/time_cost.h"

using ubo::elapsedMs;

namespace {

// Closes a frame: optional debug marks first, then release of the images the frame owned
// privately. A nonzero system property makes postProcess draw on a copy of the source and dump it;
// two of its bits also write text into the caller's destination. The release compares plane
// pointers with the caller's images, so memory that belongs to the caller is left alone. The same
// release runs from the unwind guard when an exception leaves the frame. Stage images of a face go
// through their own function, which waits for the OpenCL queue first.
constexpr const char* kWaterMarkProperty = "vendor.zamu.bilta.water_mark";
constexpr int kTextMax = 128;
constexpr int kPointRadius = 3;

// Bits of the property value, free to combine: 5 = 1 + 4 draws the face boxes and puts the first
// text line on both the overlay and the destination.
enum WaterMarkBit : int32_t {
    kMarkFaceBox = 1,
    kMarkPoints = 2,
    kMarkLine1Dst = 4,
    kMarkLine2Dst = 8,
    kMarkSilkworm = 16,
    kMarkGlasses = 32,
    kMarkFocus = 64,
    kMarkLine1 = 128,
    kMarkLine2 = 256,
};

// The table is indexed by the mode number, so its order is fixed: 3 gives "front_hd". Values
// outside 0..8, such as -1, give "unknown_mode" instead of reading past the table.
const char* modeName(int32_t algoMode) {
    static const char* const names[] = {"rear_beauty", "front_beauty", "rear_hd",          "front_hd",      "rear_night",
                                        "rear_tele",   "rear_stage",   "rear_beauty_night", "rear_beauty_hp"};
    return algoMode >= 0 && algoMode <= 8 ? names[algoMode] : "unknown_mode";
}

// Points first..last of a landmark list, as (x, y) pairs.
void drawExtPoints(const VImage& img, const FaceLandmarkExt& ext, int32_t first, int32_t last, uint32_t colour) {
    // last is inclusive, hence the + 1. With first 5, last 9 and pointNum 8, end is 8 and points 5
    // to 7 are drawn; with pointNum 5 or less nothing is.
    const int32_t end = std::min(ext.pointNum, last + 1);
    if (end > first) drawPoints(img, &ext.points[first][0], end - first, colour, kPointRadius);
}

}  // namespace

int BiltaAlgo::destroyFaceItemImages(FaceItem& face) {
    // Kernels still queued may read any of the stages' share buffers.
    facestage::waitQueue();
    BLOGV("face[%d] release images", face.index);
    // The results are OR-ed instead of tested one by one, so a failing release does not keep the
    // later ones from running. A nonzero return may therefore mix several error codes.
    int ret = destroyBodyImageInFaceItem(face);
    ret |= destroyHairImageInFaceItem(face);
    ret |= destoryHDNetImage(face);
    ret |= destroyImageInFaceItem(face);
    ret |= destroySRImageInFaceItem(face);
    return ret;
}

void BiltaAlgo::releaseFrameImages(const BiltaProcParam& param) {
    // mSrcImage is either a plain view of the caller's source or the private copy prevProcess
    // makes when source and destination share memory. Only the copy may be freed here.
    if (mSrcImage.data[0] != nullptr && mSrcImage.data[0] != param.srcImg.data[0]) deleteImg(&allocator, &mSrcImage);
    if (mGainmapImage.data[0] != nullptr) deleteImg(&allocator, &mGainmapImage);
    // The work image is the caller's destination when the sizes match, and a private buffer
    // otherwise.
    if (mWorkImage.data[0] != nullptr && mWorkImage.data[0] != param.dstImg.data[0]) {
        deleteImg(&allocator, &mWorkImage);
    }
}

BiltaAlgo::FrameImagesOnUnwind::~FrameImagesOnUnwind() {
    // A normal exit leaves the release to postProcess. The guard acts only if more exceptions are
    // in flight than exceptions_ holds.
    if (std::uncaught_exceptions() <= exceptions_) return;
    // Queued kernels may still read them. Neither step allocates: the exception may be a bad_alloc.
    try {
        facestage::waitQueue();
        algo_.releaseFrameImages(param_);
    } catch (const std::exception& e) {
        // An exception that escaped a destructor during unwinding would terminate the process, so
        // both handlers log and swallow it.
        BLOGE("frame images not released: %s", e.what());
    } catch (...) {
        BLOGE("frame images not released");
    }
}

int BiltaAlgo::postProcess(const BiltaProcParam& param) {
    kel::ScopeTrace trace("postProcess");
    const int64_t start = kel::TimeCounter::getUTime();
    int result = BILTA_OK;
    const int32_t mark = kel::getIntProperty(kWaterMarkProperty, 0);
    if (mark != 0) {
        const VImage& src = param.srcImg;
        const VImage& dst = param.dstImg;
        // The marks go onto a copy of the source size, which keeps the source pixels unmarked. A
        // failed allocation costs the overlay and sets the return code, but the release at the end
        // still runs.
        ImageBuffer overlay(&allocator, src.width, src.height, src.format);
        if (overlay.data[0] == nullptr) {
            BLOGE("createImage failed!");
            result = BILTA_ERR_NOMEM;
        } else {
            const VImage img = overlay.image();
            yuvCopy(src, img);
            // Either bit of a pair builds the text line; only the Dst bit also draws it into the
            // destination. So 128 marks the overlay alone, while 4 marks both images.
            const bool line1 = (mark & (kMarkLine1Dst | kMarkLine1)) != 0;
            const bool line2 = (mark & (kMarkLine2Dst | kMarkLine2)) != 0;
            for (const FaceItem& face : mFaceItems) {
                if (mark & kMarkFaceBox) drawRect(img, face.faceBox, 0x0000FF);
                if (mark & kMarkPoints) {
                    // The point count is capped at the array's capacity before it reaches the
                    // drawing call.
                    drawPoints(img, &face.points[0][0], std::min(face.pointNum, FACE_MAX_POINTS), 0, kPointRadius);
                }
                if ((mark & kMarkSilkworm) && face.silkworm.pointNum > 0) {
                    // The points form two groups of five, told apart by colour.
                    drawExtPoints(img, face.silkworm, 0, 4, 0x00FFFF);
                    drawExtPoints(img, face.silkworm, 5, 9, 0xFF00FF);
                }
                if ((mark & kMarkGlasses) && face.glasses.pointNum > 0) {
                    drawExtPoints(img, face.glasses, 0, 11, 0x0000FF);
                    drawExtPoints(img, face.glasses, 12, 23, 0xFF0000);
                }
                if ((mark & kMarkFocus) && mFocusValid) drawPoints(img, mFocusPoint, 1, 0x00FF00, kPointRadius);

                const int corner[2] = {face.faceBox[0], face.faceBox[1]};
                // Scales the box corner from source to destination size in 64 bits: x 1000 in a
                // 4000 wide source becomes 500 in a 2000 wide destination. The max with 1 prevents
                // a division by zero.
                const int dstCorner[2] = {
                    static_cast<int>(static_cast<int64_t>(corner[0]) * dst.width / std::max(1u, src.width)),
                    static_cast<int>(static_cast<int64_t>(corner[1]) * dst.height / std::max(1u, src.height))};
                char text[kTextMax];
                if (line1) {
                    std::snprintf(text, sizeof(text), "fid %d type %s roll %d yaw %d age %d gender %d HDnid %d beautynid %d",
                                  face.index, faceClassName(face.faceType), face.roll, face.yaw, face.ageType,
                                  face.genderType, face.faceHDNetId, face.faceNetId);
                    const int pos[2] = {corner[0] + 8, corner[1] + 8};
                    drawText(img, text, pos, 1, 0, false);
                    if (mark & kMarkLine1Dst) {
                        const int dpos[2] = {dstCorner[0] + 8, dstCorner[1] + 8};
                        drawText(dst, text, dpos, 1, 0, false);
                    }
                }
                if (line2) {
                    // Cuts to three decimals before printing, because the format alone would
                    // round: 0.9876 shows as 0.987, not 0.988.
                    const float score = std::trunc(face.iqaScore * 1000.f) / 1000.f;
                    std::snprintf(text, sizeof(text), "use %d lap %.2f; iqa use %d score %.3f(%.3f s:%.3f); %s",
                                  face.laplacianUsed, face.laplacian, face.iqaUsed, score, face.iqaRatio,
                                  face.iqaRatioSkin, modeName(config->baseConfig.algoMode));
                    // Sits 40 pixels below the first line, so the two texts can be shown together.
                    const int pos[2] = {corner[0] + 8, corner[1] + 48};
                    drawText(img, text, pos, 1, 0, false);
                    if (mark & kMarkLine2Dst) {
                        const int dpos[2] = {dstCorner[0] + 8, dstCorner[1] + 48};
                        drawText(dst, text, dpos, 1, 0, false);
                    }
                }
            }
            kel::Default::getDebugger()->dumpImage("watermark", img, false);
        }
    }
    releaseFrameImages(param);
    BLOGD("postProcess               timecost %8.3f ms", elapsedMs(start));
    return result;
}
