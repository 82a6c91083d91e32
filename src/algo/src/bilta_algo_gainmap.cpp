// The gain-map stage of the skin graph: inside each face whose nets changed it, the caller's
// gain map takes a blurred version of itself where the face net's input and the structure
// output differ.
#include <cstring>
#include <string>

#include "algo/bilta_algo.h"
#include "face_stage.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "mox/mox.h"
#include "runtime/bilta_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "runtime/time_cost.h"

using facestage::preFailed;
using facestage::queueOf;
using facestage::stepFailed;
using facestage::stepName;
using ubo::elapsedMs;

namespace {

// Counted in pixels of the gain map, not of the source frame, as boxBlur runs on the face at
// gain-map resolution: with a scale of 4 the radius of 9 reaches 36 source pixels.
constexpr int32_t kGainmapBlurRadius = 9;

// The face at gain-map resolution: the scale, the face's size there, its upright size and its box.
struct GainGeometry {
    // Whole number of source pixels per gain-map pixel. 0 means that no scale was found, and
    // gainBoxUsable then refuses the face.
    int32_t s = 0;
    int32_t gw = 0, gh = 0;
    int32_t uw = 0, uh = 0;
    int32_t box[4] = {0, 0, 0, 0};
};

// Scales the face box down by the truncated width ratio. A source 4000 wide with a gain map 1000
// wide gives s = 4, so a box value of 406 becomes 101. Both early returns leave the sizes and the
// box at zero, so callers must pass the result through gainBoxUsable before they use it.
GainGeometry gainGeometryOf(const FaceItem& face, const VImage& src, const VImage& gain) {
    GainGeometry g;
    if (gain.width == 0) return g;
    // Integer division: a gain map wider than the source gives 0, which would be a zero divisor
    // below.
    g.s = static_cast<int32_t>(src.width / gain.width);
    if (g.s < 1) return g;
    g.gw = boxWidth(face.faceBox) / g.s;
    g.gh = boxHeight(face.faceBox) / g.s;
    const bool turned = facestage::quarterTurn(face.rotation);
    // A quarter turn swaps the sides, so a face of 100x120 in the gain map is 120x100 when
    // upright.
    g.uw = turned ? g.gh : g.gw;
    g.uh = turned ? g.gw : g.gh;
    for (int i = 0; i < 4; ++i) g.box[i] = face.faceBox[i] / g.s;
    return g;
}

// The box must lie in the gain map with even corners (whole chroma pairs) and the face's size.
bool gainBoxUsable(const GainGeometry& g, const VImage& gain) {
    // Size and corners were divided by s separately, each with its own truncation, so they can
    // disagree by a pixel. Comparing them keeps the upright images and the crop from having
    // different sizes.
    return g.s >= 1 && facestage::boxInside(g.box, gain) && boxWidth(g.box) == g.gw && boxHeight(g.box) == g.gh;
}

// Keeps the code on the face as well as returning it, so that the later gain-map steps stop at
// their own gainmapRes check.
int storeFailed(FaceItem& face, const char* what, int code) {
    BLOGE("%s failed! ret %d", what, code);
    face.gainmapRes = code;
    return code;
}

// A face without the face and structure nets has no difference to smooth.
bool gainStageOn(const FaceItem& face, uint8_t valid) {
    return valid != 0 && face.faceNetId != INVALID_NID && face.sutNetId != INVALID_NID;
}

}  // namespace

// Prepares what gainmapBlend needs: the box, the upright RGB face, its blurred copy and the skin
// mask, all at gain-map resolution. The images stay with the face after this step, and
// gainmapBlend releases them at its end.
int BiltaAlgo::processGainmapIn(FaceItem& face) {
    if (!gainStageOn(face, mGainmapValid)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("processGainmapIn", face));
    if (face.gainmapRes != BILTA_OK) return preFailed(face, "faceItem.gainmapRes", face.gainmapRes);
    const int64_t start = kel::TimeCounter::getUTime();
    const GainGeometry g = gainGeometryOf(face, mSrcImage, mGainmapImage);
    // gainmapBlend reads this box again for the size of its result and for the place where it is
    // written.
    std::memcpy(face.gainmapBox, g.box, sizeof(face.gainmapBox));
    if (!gainBoxUsable(g, mGainmapImage)) {
        BLOGE("face[%d] gainmap box %s of %dx%d does not fit gainmap %ux%u", face.index,
              rectToString(g.box).c_str(), g.gw, g.gh, mGainmapImage.width, mGainmapImage.height);
        face.gainmapRes = BILTA_ERR_PARAM;
        return BILTA_ERR_PARAM;
    }
    VImage crop{};
    cropImageView(mGainmapImage, crop, face.gainmapBox);

    const uint32_t uw = static_cast<uint32_t>(g.uw), uh = static_cast<uint32_t>(g.uh);
    struct Made {
        VImage* img;
        uint32_t format;
    };
    // All three share the upright size, so the blend can pair their pixels one to one.
    const Made made[] = {{&face.gainmapFaceMask, kVIFormatGray},
                         {&face.gainmapFaceIn, kVIFormatR8G8B8},
                         {&face.gainmapFaceBlur, kVIFormatR8G8B8}};
    for (const Made& m : made) {
        const int ret = createImage(&allocator, uw, uh, m.format, m.img);
        if (ret != BILTA_OK) return storeFailed(face, "createImage", ret);
    }
    // A wider test than quarterTurn: every non-zero rotation needs a turned copy, while
    // quarterTurn only decides whether the sides swap.
    const bool turned = face.rotation != 0;
    if (turned) {
        // Keeps the gain map's own YUV format because the rotation comes before yuv2rgb.
        // gainmapBlend uses the same image again on the way back.
        int ret = createImage(&allocator, uw, uh, mGainmapImage.format, &face.gainmapFaceRotated);
        if (ret != BILTA_OK) return storeFailed(face, "createImage", ret);
        ret = zamuRotateNV21orNV12RestrictAngle(&crop, &face.gainmapFaceRotated, face.rotation, nullptr, 0);
        if (ret != BILTA_OK) {
            deleteImg(&allocator, &face.gainmapFaceRotated);
            return storeFailed(face, "zamuRotateNV21orNV12RestrictAngle", ret);
        }
    }

    const std::string idx = std::to_string(face.index);
    int ret = resizeBilinear(face.faceSkinGainMask.img, face.gainmapFaceMask);
    if (ret != BILTA_OK) {
        storeFailed(face, "resizeBilinear", ret);
    } else if ((ret = yuv2rgb(turned ? face.gainmapFaceRotated : crop, face.gainmapFaceIn)) != BILTA_OK) {
        storeFailed(face, "yuv2rgb", ret);
    } else {
        dumpImage(idx + "_face_gainmap_in", face.gainmapFaceIn, false);
        // Blurs into a second image, since the blend needs the sharp and the blurred face side by
        // side.
        ret = boxBlur(face.gainmapFaceIn, face.gainmapFaceBlur, kGainmapBlurRadius);
        if (ret != BILTA_OK) {
            storeFailed(face, "boxBlur", ret);
        } else {
            dumpImage(idx + "_face_gainmap_blur", face.gainmapFaceBlur, false);
        }
    }
    BLOGD("processGainmapIn         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return ret;
}

// Builds the mask that says where the blur may show. It has to run after the face, mole and
// structure nets, since it joins their result codes and reads the structure output.
int BiltaAlgo::calcGainmapBlendMask(FaceItem& face) {
    if (!gainStageOn(face, mGainmapValid)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("calcGainmapBlendMask", face));
    // Joined, not replaced: a failure stored by processGainmapIn stays for gainmapBlend.
    face.gainmapRes |= face.faceNetRes | face.moleNetRes | face.sutNetRes;
    if (face.gainmapRes != BILTA_OK) return preFailed(face, "faceItem.gainmapRes", face.gainmapRes);
    const int64_t start = kel::TimeCounter::getUTime();
    // Worked out again from the same inputs, so it matches the sizes in processGainmapIn. A box
    // refused there left gainmapRes set and does not get this far.
    const GainGeometry g = gainGeometryOf(face, mSrcImage, mGainmapImage);
    int ret = createImage(&allocator, static_cast<uint32_t>(g.uw), static_cast<uint32_t>(g.uh), kVIFormatGray,
                          &face.gainmapBlendMask);
    if (ret != BILTA_OK) return storeFailed(face, "createImage", ret);
    // Queued OpenCL work must have ended before the sync, or the CPU would read a structure output
    // that is still being written.
    clFinish(queueOf());
    ubo::syncDDR2CPU(face.sutNetOut.ion.ion_filedesc);
    // Falls as the skin ratio rises: a ratio of 0 gives 2.0, 0.5 gives 1.0 and 1 gives 0.
    const float strength = static_cast<float>(2.0 * (1.0 - static_cast<double>(face.faceSkinRatios[0])));
    // The leading :: picks the free function; without it the name would find this member.
    ret = ::calcGainmapBlendMask(face.faceNetIn.img, face.sutNetOut.img, face.gainmapBlendMask, strength);
    if (ret != BILTA_OK) return stepFailed(face, "calcGainmapBlendMask", ret, &face.gainmapRes);
    BLOGD("%-20s face[%d] timecost %8.3f ms", "calcGainmapBlendMask", face.index, elapsedMs(start));
    dumpImage(std::to_string(face.index) + "_gainmap_mask", face.gainmapBlendMask, false);
    return BILTA_OK;
}

int BiltaAlgo::gainmapBlend(FaceItem& face) {
    if (!gainStageOn(face, mGainmapValid)) return BILTA_OK;
    kel::ScopeTrace trace(stepName("gainmapBlend", face));
    if (face.gainmapRes != BILTA_OK) return preFailed(face, "faceItem.gainmapRes", face.gainmapRes);
    const int64_t start = kel::TimeCounter::getUTime();
    const bool turned = face.rotation != 0;
    int ret = BILTA_OK;
    {
        // Holds the result in the frame's orientation and the box's size, ready to be copied into
        // the gain map.
        ImageBuffer tmp(&allocator, static_cast<uint32_t>(boxWidth(face.gainmapBox)),
                        static_cast<uint32_t>(boxHeight(face.gainmapBox)), mGainmapImage.format);
        VImage out = tmp.image();
        // The constructor returns no code, so a null first plane is the sign of a failed
        // allocation.
        if (tmp.data[0] == nullptr) {
            BLOGE("createImage failed!");
            ret = BILTA_ERR_NOMEM;
        } else if ((ret = ::gainmapBlend(face.gainmapFaceIn, face.gainmapFaceIn, face.gainmapFaceBlur,
                                         face.gainmapBlendMask, face.gainmapFaceMask)) != BILTA_OK) {
            BLOGE("gainmapBlend failed! ret %d", ret);
        } else {
            // gainmapFaceIn was passed twice and now holds the blended face in place of the sharp
            // one.
            dumpImage(std::to_string(face.index) + "_face_gainmap_blend", face.gainmapFaceIn, false);
            // A turned face goes through gainmapFaceRotated and is then turned by the remaining
            // angle, so a rotation of 90 is undone by 270. Any other face is converted straight
            // into out.
            if ((ret = rgb2yuv(face.gainmapFaceIn, turned ? face.gainmapFaceRotated : out)) != BILTA_OK) {
                BLOGE("rgb2yuv failed! ret %d", ret);
            } else if (turned && (ret = zamuRotateNV21orNV12RestrictAngle(&face.gainmapFaceRotated, &out,
                                                                          360 - face.rotation, nullptr, 0)) != 0) {
                BLOGE("zamuRotateNV21orNV12RestrictAngle failed! ret %d", ret);
            } else {
                // A view into the caller's gain map, so the copy lands in the caller's memory. It
                // is reached only when every step before it succeeded; an earlier failure leaves
                // the gain map as it was.
                VImage dst{};
                cropImageView(*config->extraParam.gainmapInfo.gainmap, dst, face.gainmapBox);
                ret = yuvCopy(out, dst);
                if (ret != BILTA_OK) BLOGE("yuvCopy failed! ret %d", ret);
            }
        }
    }
    // Nothing is lost by overwriting, as the code was BILTA_OK on entry.
    face.gainmapRes = ret;
    facestage::deleteGainmapImages(&allocator, face);
    BLOGD("gainmapBlend         face[%d] timecost %8.3f ms", face.index, elapsedMs(start));
    return ret;
}
