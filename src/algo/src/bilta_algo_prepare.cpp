// Frame preparation: the gain map and the face boxes on its grid, the three frame images, the
// caller's landmarks; mask refinement: the caller's masks at the work size, each face's
// portrait label, the glasses cut out of the skin mask.
#include <algorithm>
#include <cstring>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"
#include "runtime/kel_image_ops.h"
#include "runtime/saturate.h"
#include "runtime/time_cost.h"

using ubo::clampCount;

using ubo::elapsedMs;

namespace {

// Prepares a frame in two steps, prevProcess and then refineMask. The first checks the gain map,
// moves the face boxes onto its grid, decides which buffers serve as source, work and destination
// image, and attaches the caller's landmarks to the faces. The second scales the masks into
// workImages, drops faces without a portrait label and derives from the remaining labels whether
// hair and body boxes are computed. Both change mFaceItems in place, so later stages see adjusted
// boxes and possibly fewer faces. On failure prevProcess releases the frame images itself, whereas
// refineMask leaves that to its caller.
constexpr int32_t kHistogramBins = 256;
// Mask value that is left out of the label count.
constexpr int32_t kNoPortrait = 255;

// v rounded up to a multiple of m.
int32_t roundUp(int32_t v, int32_t m) { return v <= 0 ? 0 : ((v + m - 1) / m) * m; }

// One axis of a box on the gain map's grid: start and size multiples of m, inside 0..limit.
void alignAxis(int32_t* lo, int32_t* hi, int32_t limit, int32_t m) {
    // The largest multiple of m that fits, so even a box wider than the frame gets a size on the
    // grid.
    const int32_t room = (limit / m) * m;
    const int32_t size = std::min(roundUp(*hi - *lo, m), room);
    int32_t start = roundUp(*lo, m);
    // Shifts a box that would cross the limit back, keeping its size. With limit 1000, m 16 and a
    // range of 905 to 1000, size is 96 and start 912; 1008 is too far, so start becomes 896 and
    // the range ends at 992.
    if (start + size > limit) start = ((limit - size) / m) * m;
    *lo = start;
    *hi = start + size;
}

// Copies the first record of that face id, its counts clamped to the face record's capacity.
void copyLandmarks(FaceLandmarkExt& out, const BiltaLandmarkInfo* infos, int32_t num, int32_t faceID) {
    const int32_t n = clampCount(num, MAX_FACE_NUM);
    for (int32_t i = 0; i < n; ++i) {
        const BiltaLandmarkInfo& info = infos[i];
        // If no record carries the id, out keeps what it held before the call.
        if (info.faceID != faceID) continue;
        out.labelNum = clampCount(info.labelNum, 2);
        out.pointNum = clampCount(info.pointNum, FACE_EXT_MAX_POINTS);
        out.confidenceNum = clampCount(info.confidenceNum, 2);
        // A record without points still sets the three counts, but its labels and confidences are
        // not copied.
        if (out.pointNum >= 1) {
            std::memcpy(out.points, info.points, sizeof(int32_t) * 2 * static_cast<size_t>(out.pointNum));
            std::memcpy(out.label, info.label, sizeof(int32_t) * static_cast<size_t>(out.labelNum));
            std::memcpy(out.confidences, info.confidences, sizeof(float) * static_cast<size_t>(out.confidenceNum));
        }
        return;
    }
}

// Mask columns (or rows) of the frame range [lo, hi] at the mask's scale, at least one.
void maskRange(int32_t lo, int32_t hi, int32_t frame, int32_t mask, int32_t* first, int32_t* last) {
    // The product is taken in 64 bits, and frame must not be zero. With a frame of 4000 and a mask
    // of 256, the range 1000 to 2000 becomes 64 to 128.
    const int64_t a = static_cast<int64_t>(mask) * lo / frame;
    const int64_t b = static_cast<int64_t>(mask) * hi / frame;
    *first = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(a, mask)));
    *last = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(b, mask)));
    // A range that collapses is widened to one cell so that there is something to count: 64 to 64
    // becomes 64 to 65, and at the far edge 256 to 256 becomes 255 to 256.
    if (*first == *last) {
        if (*last >= mask) {
            *first = mask - 1;
            *last = mask;
        } else {
            *last = *first + 1;
        }
    }
}

// Most frequent label of the portrait mask under the face's points 78, 96 and 99; -1 for none.
int32_t portraitLabel(const FaceItem& face, const VImage& port, int32_t width, int32_t height) {
    // Index 99 is read below, so at least 100 stored points are required.
    if (std::min(face.pointNum, FACE_MAX_POINTS) <= 99) return -1;
    const int32_t ids[3] = {78, 96, 99};
    // Bounding box of the three points in frame coordinates; the mask is sampled over this whole
    // rectangle, not just at the points.
    int32_t minX = face.points[78][0], maxX = minX, minY = face.points[78][1], maxY = minY;
    for (int32_t id : ids) {
        minX = std::min(minX, face.points[id][0]);
        maxX = std::max(maxX, face.points[id][0]);
        minY = std::min(minY, face.points[id][1]);
        maxY = std::max(maxY, face.points[id][1]);
    }
    int32_t x0, x1, y0, y1;
    maskRange(minX, maxX, width, static_cast<int32_t>(port.width), &x0, &x1);
    maskRange(minY, maxY, height, static_cast<int32_t>(port.height), &y0, &y1);
    int32_t histogram[kHistogramBins] = {};
    int32_t counted = 0;
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* row = port.data[0] + static_cast<int64_t>(y) * port.stride[0];
        for (int32_t x = x0; x < x1; ++x) {
            // Skipping this value keeps uncovered pixels from outvoting a label. If nothing else
            // lies in the rectangle, the result is -1 and refineMask drops the face.
            if (row[x] == kNoPortrait) continue;
            ++histogram[row[x]];
            ++counted;
        }
    }
    if (counted == 0) return -1;
    int32_t best = 0;
    for (int32_t v = 1; v < kHistogramBins; ++v) {
        // The strict comparison lets the smaller label win a tie: with 5 hits each for 2 and 7,
        // the result is 2.
        if (histogram[v] > histogram[best]) best = v;
    }
    return best;
}

}  // namespace

// Sets up mSrcImage to read from, mWorkImage at source size and mDstImage for the caller's output.
// The work image is the destination itself if the sizes match; otherwise it is a private buffer.
// On an error return no private frame image is left for the caller to release.
int BiltaAlgo::prevProcess(const BiltaProcParam& param) {
    kel::ScopeTrace trace("prevProcess");
    const int64_t start = kel::TimeCounter::getUTime();
    const VImage& src = param.srcImg;
    const VImage& dst = param.dstImg;
    const int32_t W = static_cast<int32_t>(src.width);
    const int32_t H = static_cast<int32_t>(src.height);

    // A gain map divides the frame evenly on both axes by one factor, and has its chroma plane.
    const VImage* gain = config->extraParam.gainmapInfo.gainmap;
    mGainmapValid = 0;
    if (gain != nullptr && gain->data[0] != nullptr) {
        mGainmapValid = 1;
        const int32_t gw = static_cast<int32_t>(gain->width);
        const int32_t gh = static_cast<int32_t>(gain->height);
        // The size tests come first because the modulo tests would otherwise divide by zero. For a
        // 4000x3000 frame, a 1000x750 map passes with factor 4, while 1000x1500 fails because 4
        // differs from 2.
        if (gw < 1 || gh < 1 || (gain->format != kVIFormatNV12 && gain->format != kVIFormatNV21) ||
            gain->data[1] == nullptr || W % gw != 0 || H % gh != 0 || W / gw != H / gh) {
            BLOGE("unsupport gainmap size(%dx%d), image size(%dx%d)", gw, gh, W, H);
            // An unsuitable map is only switched off; the frame carries on without it and the face
            // boxes stay as they are.
            mGainmapValid = 0;
        }
    }
    if (mGainmapValid) {
        // Twice the factor, because the map's chroma is itself halved. With factor 4, m is 8:
        // eight frame pixels are two map pixels and one chroma pair, so an aligned box starts on a
        // whole pair.
        const int32_t m = 2 * (W / static_cast<int32_t>(gain->width));
        for (FaceItem& face : mFaceItems) {
            BLOGD("face %d before correct: %s", face.index, rectToString(face.faceBox).c_str());
            alignAxis(&face.faceBox[0], &face.faceBox[2], W, m);
            alignAxis(&face.faceBox[1], &face.faceBox[3], H, m);
            BLOGD("face %d after  correct: %s", face.index, rectToString(face.faceBox).c_str());
        }
    }

    // Clears what the previous frame left. The null work image is tested further down to tell
    // whether the in-place branch has already chosen one.
    mSrcCopyPending = 0;
    mWorkImage = VImage{};
    // Without an admitted face only the frame steps write: they make the copy, or resize the
    // source straight into a destination of another size.
    const bool deferCopy =
        isSkinMode(config->baseConfig.algoMode) || config->baseConfig.algoMode == -1 || mFaceItems.empty();
    mSrcImage = src;
    // Source and destination share memory, so writing the result would destroy input that is still
    // to be read. The private copy becomes the source instead.
    if (src.data[0] == dst.data[0]) {
        VImage copy{};
        int ret = createImage(&allocator, src.width, src.height, src.format, &copy);
        if (ret != BILTA_OK) {
            BLOGE("createImage failed! ret %d", ret);
            return ret;
        }
        ret = yuvCopy(src, copy);
        if (ret != BILTA_OK) {
            // The copy is not stored in mSrcImage yet, so releaseFrameImages could not find it and
            // it has to be freed here.
            deleteImg(&allocator, &copy);
            BLOGE("yuvCopy failed! ret %d", ret);
            return ret;
        }
        mSrcImage = copy;
        // The destination already holds the source pixels, so it serves as work image without a
        // copy and nothing is left pending.
        if (isSameSize(src, dst)) {
            mWorkImage = dst;
            mDstImage = dst;
        }
    }
    if (mWorkImage.data[0] == nullptr) {
        if (isSameSize(src, dst)) {
            mWorkImage = dst;
        } else {
            int ret = createImage(&allocator, src.width, src.height, src.format, &mWorkImage);
            if (ret != BILTA_OK) {
                BLOGE("createImage failed! ret %d", ret);
                VImage out = dst;
                // Without a work buffer the frame cannot be processed, but the destination still
                // receives the resized source before the error is returned.
                zamuResizeBilinear(&mSrcImage, &out, nullptr);
                releaseFrameImages(param);
                return ret;
            }
        }
        mDstImage = dst;
        if (deferCopy) {
            // Marks that the work image does not contain the source pixels yet; a later step has
            // to supply them.
            mSrcCopyPending = 1;
        } else {
            const int ret = yuvCopy(mSrcImage, mWorkImage);
            if (ret != BILTA_OK) {
                BLOGE("yuvCopy failed! ret %d", ret);
                releaseFrameImages(param);
                return ret;
            }
        }
    }

    const BiltaExtraParam& extra = config->extraParam;
    for (FaceItem& face : mFaceItems) {
        copyLandmarks(face.silkworm, extra.silkwormInfos, extra.silkwormFaceNum, face.faceID);
        copyLandmarks(face.glasses, extra.glassesInfos, extra.glassesFaceNum, face.faceID);
    }
    BLOGD("prevProcess               timecost %8.3f ms", elapsedMs(start));
    return BILTA_OK;
}

// Fills workImages: 0 portrait labels, 1 skin mask for use, 2 skin mask as resized, 3 hair mask.
// Faces without a label leave mFaceItems, and the order of the others is kept.
int BiltaAlgo::refineMask(const BiltaProcParam& param) {
    kel::ScopeTrace trace("refineMask");
    const int64_t start = kel::TimeCounter::getUTime();
    // No face reads the masks of this frame; the dumps still show them.
    if (mFaceItems.empty() && !mDumpEnable) {
        mPortraitSeparable = 0;
        return BILTA_OK;
    }
    // Labels need nearest sampling: blending 2 and 4 would produce 3, which may stand for a
    // different portrait. The other two masks are interpolated.
    const int r0 = zamuResizeNearest(&param.segMasks[0], &workImages[0], nullptr);
    const int r1 = zamuResizeBilinear(&param.segMasks[1], &workImages[2], nullptr);
    const int r2 = zamuResizeBilinear(&param.segMasks[2], &workImages[3], nullptr);
    if ((r0 | r1 | r2) != 0) {
        BLOGE("zamuResizeBilinear failed! ret %d", r0 | r1 | r2);
        return r0 | r1 | r2;
    }

    const int32_t W = static_cast<int32_t>(param.srcImg.width);
    const int32_t H = static_cast<int32_t>(param.srcImg.height);
    // The list is moved out so that mFaceItems can be refilled with the faces that keep a label.
    std::vector<FaceItem> faces = std::move(mFaceItems);
    mFaceItems.clear();
    for (FaceItem& face : faces) {
        face.portMaskVal = portraitLabel(face, workImages[0], W, H);
        BLOGV("face[%d] portMaskVal %d", face.index, face.portMaskVal);
        if (face.portMaskVal < 0) {
            BLOGW("bypass face[%d] because portMask are not valid", face.index);
            continue;
        }
        mFaceItems.push_back(std::move(face));
    }

    mPortraitSeparable = 0;
    // A single face counts as separable. With several, one label different from the first is
    // enough: 3, 3 gives 0, while 3, 3, 5 gives 1. An empty list stays at 0.
    if (mFaceItems.size() == 1) mPortraitSeparable = 1;
    for (const FaceItem& face : mFaceItems) {
        if (face.portMaskVal != mFaceItems.front().portMaskVal) mPortraitSeparable = 1;
    }

    // Copies whole rows including padding, so both buffers must agree in stride and height. It has
    // to precede the loop, because a later copy would overwrite the glasses cut-outs.
    std::memcpy(workImages[1].data[0], workImages[2].data[0],
                static_cast<size_t>(workImages[2].height) * static_cast<size_t>(workImages[2].stride[0]));
    for (FaceItem& face : mFaceItems) {
        calcGlassesHoleMask(face, W, H, workImages[0], workImages[2], workImages[3], workImages[1]);
    }
    // Hair and body boxes are computed only when the labels can tell the portraits apart.
    if (mPortraitSeparable) {
        calcHairBox();
        if (config->bodyEffectUse != 0) calcBodyBox();
    }

    // Logged before the dumps, so their cost is not part of the reported time.
    BLOGD("refineMask                timecost %8.3f ms", elapsedMs(start));
    dumpImage("port_mask", workImages[0], true);
    dumpImage("skin_mask", workImages[1], true);
    dumpImage("skin_mask_ori", workImages[2], true);
    dumpImage("hair_mask", workImages[3], true);
    return BILTA_OK;
}
