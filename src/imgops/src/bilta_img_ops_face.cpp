// Per-face blend masks drawn from the landmarks: the face-aligned five-sense, silkworm and
// structure masks, the frame-level skin, hair and gain masks carried into the face, the
// region-weight masks, and the body, hair and glasses masks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"

using imgops::clampByte;
using imgops::clearGray;
using imgops::row;
using imgops::TempImage;

namespace {

// Side of the square frame in which the five-sense, silkworm and structure masks are drawn. Their
// expansion and blur radii are pixels of this frame, so their effect scales with the size of the
// face.
constexpr int32_t kCropSize = 160;

// First landmark and point count of the closed polygons.
struct Polygon {
    int32_t first;
    int32_t count;
};
// The ranges are 19 to 28 and 29 to 38 for the brows, 39 to 50 and 51 to 62 for the eyes, 66 to 71
// for the nostrils and 75 to 86 for the mouth. Each must end below kLandmarksUsed, because toMask
// and toCrop fill no further.
constexpr Polygon kEyebrow1{19, 10};
constexpr Polygon kEyebrow2{29, 10};
constexpr Polygon kEye1{39, 12};
constexpr Polygon kEye2{51, 12};
constexpr Polygon kNostrils{66, 6};
constexpr Polygon kMouth{75, 12};
constexpr int32_t kLandmarksUsed = 88;
// The face contour closed over the brows.
constexpr int32_t kNasPoints[25] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 33, 32, 31, 22, 21, 20};

// Landmarks mapped into a target frame: mask coordinates or the 160 x 160 face crop.
struct Landmarks {
    float xy[kLandmarksUsed * 2];
    // The pointer leads into xy, so it lives as long as this object; the caller passes p.count
    // alongside it.
    const float* at(const Polygon& p) const { return xy + 2 * p.first; }
};

// Scales from the refW x refH frame to a w x h mask, each axis on its own. Fractions are kept: x
// 960 in a frame 1920 wide becomes 240 in a mask 480 wide. refW and refH must not be 0, which the
// callers check first.
void toMask(const FaceItem& face, int32_t refW, int32_t refH, uint32_t w, uint32_t h, Landmarks* out) {
    for (int32_t i = 0; i < kLandmarksUsed; ++i) {
        out->xy[2 * i] = static_cast<float>(face.points[i][0]) * static_cast<float>(w) / static_cast<float>(refW);
        out->xy[2 * i + 1] = static_cast<float>(face.points[i][1]) * static_cast<float>(h) / static_cast<float>(refH);
    }
}

// For a box starting at 200 with width 320, x 360 becomes 80. Points outside the face box map
// below 0 or above 160 and are cut later by the clip of holeDigging. The division needs hasFaceBox
// to have passed.
inline float cropX(const FaceItem& face, int32_t x) {
    return static_cast<float>(x - face.faceBox[0]) * static_cast<float>(kCropSize) /
           static_cast<float>(boxWidth(face.faceBox));
}
// Height is scaled independently of width, so a face box that is not square is squeezed into the
// square crop.
inline float cropY(const FaceItem& face, int32_t y) {
    return static_cast<float>(y - face.faceBox[1]) * static_cast<float>(kCropSize) /
           static_cast<float>(boxHeight(face.faceBox));
}

// The crop keeps the orientation of the frame; the face rotation is applied later, by
// rotateAndResize.
void toCrop(const FaceItem& face, Landmarks* out) {
    for (int32_t i = 0; i < kLandmarksUsed; ++i) {
        out->xy[2 * i] = cropX(face, face.points[i][0]);
        out->xy[2 * i + 1] = cropY(face, face.points[i][1]);
    }
}

// A box of the face record scaled into mask coordinates, each side truncated.
void boxToMask(const int32_t box[4], int32_t refW, int32_t refH, uint32_t w, uint32_t h, int32_t out[4]) {
    // The result is not limited to the mask, since cropRotateAndResize clips it. Truncation can
    // empty a tiny box: at scale 0.25, 8 to 11 becomes 2 to 2, and the crop then returns 3.
    const float sx = static_cast<float>(w) / static_cast<float>(refW);
    const float sy = static_cast<float>(h) / static_cast<float>(refH);
    out[0] = static_cast<int32_t>(static_cast<float>(box[0]) * sx);
    out[1] = static_cast<int32_t>(static_cast<float>(box[1]) * sy);
    out[2] = static_cast<int32_t>(static_cast<float>(box[2]) * sx);
    out[3] = static_cast<int32_t>(static_cast<float>(box[3]) * sy);
}

// Guards the divisions in cropX and cropY and must hold before toCrop is called.
bool hasFaceBox(const FaceItem& face) { return boxWidth(face.faceBox) > 0 && boxHeight(face.faceBox) > 0; }

// The frame-level masks read together must exist and share one size.
bool masksUsable(const VImage& a, const VImage& b) { return a.data[0] && b.data[0] && isSameSize(a, b); }

// Right and bottom are exclusive, as digHole treats them, so the full size includes the last
// column and row.
void fullClip(const VImage& img, float clip[4]) {
    clip[0] = 0.0f;
    clip[1] = 0.0f;
    clip[2] = static_cast<float>(img.width);
    clip[3] = static_cast<float>(img.height);
}

// Turns src into tmp by the face rotation when it is not 0, then resizes into dst.
int rotateAndResize(const VImage& src, const VImage& tmp, const VImage& dst, int32_t rotation) {
    // These are copies of the descriptors for the library's pointer arguments; the pixels written
    // through out are those of dst.
    VImage in = src, turned = tmp, out = dst;
    const VImage* from = &in;
    // tmp must have the size of the turned image. The callers pass square crop buffers, which fit
    // at every quarter turn. With rotation 0 tmp is left untouched.
    if (rotation != 0) {
        const int ret = zamuRotateYRestrictAngle(&in, &turned, rotation);
        if (ret != 0) {
            BLOGE("zamuRotateYRestrictAngle failed! ret %d", ret);
            return ret;
        }
        from = &turned;
    }
    const int ret = zamuResizeBilinear(from, &out, nullptr);
    if (ret != 0) BLOGE("zamuResizeBilinear failed! ret %d", ret);
    return ret;
}

// Callers hand in two different buffers and a radius of at least 1; the configured radii are
// raised to 1 before they get here.
int blurV1(const VImage& src, const VImage& dst, int32_t radius) {
    VImage in = src, out = dst;
    const int ret = zamuBoxBlurGrayV1(&in, &out, radius);
    if (ret != 0) BLOGE("zamuBoxBlurGrayV1 failed! ret %d", ret);
    return ret;
}

// Draws the silkworm polygons whose label is set and whose confidence beats minScore, in crop
// coordinates; *drawn tells whether any was drawn.
int drawSilkworms(const FaceItem& face, const VImage& dst, float minScore, int32_t rx, int32_t ry, bool* drawn) {
    *drawn = false;
    float pts[FACE_EXT_MAX_POINTS * 2];
    // All points are converted, though the two polygons below use the first ten.
    for (int32_t i = 0; i < FACE_EXT_MAX_POINTS; ++i) {
        pts[2 * i] = cropX(face, face.silkworm.points[i][0]);
        pts[2 * i + 1] = cropY(face, face.silkworm.points[i][1]);
    }
    float clip[4];
    fullClip(dst, clip);
    int ret = 0;
    for (int k = 0; k < 2; ++k) {
        if (face.silkworm.label[k] != 0 && face.silkworm.confidences[k] > minScore) {
            // Each polygon has five points: k = 0 takes points 0 to 4 and k = 1 takes 5 to 9,
            // hence the step of ten floats. A negative radius is drawn as 0 here, and the caller
            // applies the shrinking afterwards with shrinkDrawn.
            ret |= holeDigging(dst, clip, 5, pts + 10 * k, 255, std::max(rx, 0), std::max(ry, 0));
            *drawn = true;
        }
    }
    return ret;
}

// A negative radius shrinks what was drawn: the 0 region grows into it.
int shrinkDrawn(const VImage& s, const VImage& work, int32_t swX) {
    // swX must be negative here; its magnitude is the size of the step, and swY plays no part in
    // shrinking. work is scratch and loses its content.
    VImage in = s, out = work;
    const int ret = zamuImgExpandV2(&in, &out, -swX, 0, 255);
    if (ret != 0) {
        BLOGE("zamuImgExpandV2 failed! ret %d", ret);
        return ret;
    }
    // The result goes back into s, so the caller continues with the same buffer whether or not it
    // shrank.
    imgops::copyGray(s, work);
    return 0;
}

}  // namespace

// Fills the five-sense mask, the silkworm mask in skin mode, and the face skin and hair masks. The
// first two are drawn from landmarks in the 160 x 160 crop, the last two cut from frame-level
// masks. The outputs are written one after another, so an error return can leave some already
// updated.
int calcFaceBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask, const FaceMaskConfig* config, const float* minScore, int32_t algoMode) {
    BILTA_CHECK_RET(refW > 0 && refH > 0 && hasFaceBox(face), 3);
    BILTA_CHECK_RET(masksUsable(portMask, skinMask) && masksUsable(portMask, hairMask), 3);
    // m takes the drawing and n its blurred copy; once blurred, m serves again as scratch for the
    // rotation.
    TempImage m(kCropSize, kCropSize, kVIFormatGray), n(kCropSize, kCropSize, kVIFormatGray);
    if (!m.ok() || !n.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(m.img);

    const FaceMaskConfig cfg = config ? *config : FaceMaskConfig{};
    const bool ex = cfg.expandUse != 0;
    // Configured radii apply when expandUse is set, the built-in ones otherwise. They are raised
    // to at least 0, except swX and swY, whose sign must survive because a negative swX asks for
    // shrinking.
    const int32_t eyeX = ex ? std::max(cfg.eyeX, 0) : 4, eyeY = ex ? std::max(cfg.eyeY, 0) : 4;
    const int32_t mouthX = ex ? std::max(cfg.mouthX, 0) : 2, mouthY = ex ? std::max(cfg.mouthY, 0) : 2;
    const int32_t browX = ex ? std::max(cfg.EyebrowX, 0) : 2, browY = ex ? std::max(cfg.EyebrowY, 0) : 2;
    const int32_t nosX = ex ? std::max(cfg.nostrilX, 0) : 1, nosY = ex ? std::max(cfg.nostrilY, 0) : 1;
    const int32_t swX = ex ? cfg.swX : 2, swY = ex ? cfg.swY : 2;
    // A configured radius of 0 or less becomes 1, so the blur cannot be switched off here.
    const int32_t fsBlur = cfg.fsBlurUse ? std::max(cfg.fsBlurRadius, 1) : 3;
    const int32_t swBlur = cfg.swBlurUse ? std::max(cfg.swBlurRadius, 1) : 3;
    // Without a threshold the limit is 0, and drawSilkworms compares strictly, so a confidence of
    // exactly 0 is not drawn.
    const float score = minScore ? *minScore : 0.0f;
    BLOGD("expand eyeX %d eyeY %d mouthX %d mouthY %d nosX %d nosY %d eyebrowX %d eyebreoY %d swX %d swY %d", eyeX,
          eyeY, mouthX, mouthY, nosX, nosY, browX, browY, swX, swY);
    BLOGD("fiveSenseBlurRadius %d silkwormBlurRadius %d", fsBlur, swBlur);

    Landmarks lm;
    toCrop(face, &lm);
    float clip[4];
    fullClip(m.img, clip);
    // All shapes are drawn with 255, so their order does not matter. The codes are ORed and tested
    // once after the last; a 3 and a 5 would be reported as 7.
    int ret = holeDigging(m.img, clip, kEyebrow1.count, lm.at(kEyebrow1), 255, browX, browY);
    ret |= holeDigging(m.img, clip, kEyebrow2.count, lm.at(kEyebrow2), 255, browX, browY);
    ret |= holeDigging(m.img, clip, kEye1.count, lm.at(kEye1), 255, eyeX, eyeY);
    ret |= holeDigging(m.img, clip, kEye2.count, lm.at(kEye2), 255, eyeX, eyeY);
    ret |= holeDigging(m.img, clip, kNostrils.count, lm.at(kNostrils), 255, nosX, nosY);
    ret |= holeDigging(m.img, clip, kMouth.count, lm.at(kMouth), 255, mouthX, mouthY);
    if (ret != 0) {
        BLOGE("holeDigging failed! ret %d", ret);
        return ret;
    }

    // Outside skin mode the silkworm output of the face is not touched.
    if (isSkinMode(algoMode)) {
        TempImage s(kCropSize, kCropSize, kVIFormatGray), x(kCropSize, kCropSize, kVIFormatGray);
        if (!s.ok() || !x.ok()) {
            BLOGE("createImage failed!");
            return 5;
        }
        // A face without silkworm points still passes through the blur and resize below with this
        // blank image, so its output does not keep an earlier shape.
        clearGray(s.img);
        if (face.silkworm.pointNum >= 1) {
            bool drawn = false;
            ret = drawSilkworms(face, s.img, score, swX, swY, &drawn);
            if (ret != 0) {
                BLOGE("holeDigging failed! ret %d", ret);
                return ret;
            }
            // Shrinking is done before the blur, while the shape still has hard edges, and skipped
            // when nothing was drawn.
            if (drawn && swX < 0 && (ret = shrinkDrawn(s.img, x.img, swX)) != 0) return ret;
        }
        if ((ret = blurV1(s.img, x.img, swBlur)) != 0) return ret;
        // s has been consumed by the blur, so it can be the rotation scratch.
        if ((ret = rotateAndResize(x.img, s.img, face.silkwormBlendMask.img, face.rotation)) != 0) return ret;
    }

    // Where the skin mask of the face is full skin, nothing of the five senses stays.
    int32_t maskBox[4];
    // All three frame masks share one size, so this box also serves the skin and hair crops at the
    // end.
    boxToMask(face.faceBox, refW, refH, skinMask.width, skinMask.height, maskBox);
    {
        TempImage t(kCropSize, kCropSize, kVIFormatGray);
        // Angle 0, because m is still in frame orientation at this point. If the temporary image
        // or the crop fails, the suppression is skipped and the mask continues as drawn.
        if (t.ok() && cropRotateAndResize(t.img, skinMask, maskBox, 0) == 0) {
            for (uint32_t y = 0; y < kCropSize; ++y) {
                uint8_t* mm = row(m.img, y);
                const uint8_t* tt = row(t.img, y);
                for (uint32_t xx = 0; xx < kCropSize; ++xx) {
                    // The test is for exactly 255: a resized edge value of 254 leaves the drawn
                    // pixel in place.
                    if (tt[xx] == 255) mm[xx] = 0;
                }
            }
        }
    }
    // Blurring after the suppression softens the edges it cut as well as those of the polygons.
    if ((ret = blurV1(m.img, n.img, fsBlur)) != 0) return ret;
    if ((ret = rotateAndResize(n.img, m.img, face.fiveSenseBlendMask.img, face.rotation)) != 0) return ret;

    TempImage k(portMask.width, portMask.height, kVIFormatGray), l(portMask.width, portMask.height, kVIFormatGray);
    if (!k.ok() || !l.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(k.img);
    clearGray(l.img);
    for (uint32_t y = 0; y < portMask.height; ++y) {
        const uint8_t* p = row(portMask, y);
        const uint8_t* sk = row(skinMask, y);
        const uint8_t* h = row(hairMask, y);
        uint8_t* kk = row(k.img, y);
        uint8_t* ll = row(l.img, y);
        for (uint32_t xx = 0; xx < portMask.width; ++xx) {
            // portMaskVal selects the pixels of this person; those of others and the background
            // keep the 0 from clearGray. The source masks are inverted on the way, so 55 becomes
            // 200.
            if (p[xx] == face.portMaskVal) {
                kk[xx] = static_cast<uint8_t>(255 - sk[xx]);
                ll[xx] = static_cast<uint8_t>(255 - h[xx]);
            }
        }
    }
    // The hair crop runs after the skin crop succeeds, and ret holds the code of the one that
    // failed.
    if ((ret = cropRotateAndResize(face.faceSkinBlendMask.img, k.img, maskBox, face.rotation)) != 0 ||
        (ret = cropRotateAndResize(face.faceHairBlendMask.img, l.img, maskBox, face.rotation)) != 0) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
        return ret;
    }
    return 0;
}

// Draws the face contour, eyes and mouth with their fusion ratios as grey values, blurs them,
// blends the silkworm on top and writes the result turned by the face rotation. It works from the
// face record alone, without any frame-level mask.
int calcStruBlendMask(FaceItem& face, int32_t refW, int32_t refH, const StruMaskConfig* config,
                      const float* minScore) {
    BILTA_CHECK_RET(refW > 0 && refH > 0 && hasFaceBox(face), 3);
    // r holds the polygons, b their blurred copy and s the silkworm; e is scratch for shrinking
    // and later the blurred silkworm.
    TempImage r(kCropSize, kCropSize, kVIFormatGray), s(kCropSize, kCropSize, kVIFormatGray);
    TempImage e(kCropSize, kCropSize, kVIFormatGray), b(kCropSize, kCropSize, kVIFormatGray);
    if (!r.ok() || !s.ok() || !e.ok() || !b.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(r.img);
    clearGray(s.img);

    const StruMaskConfig cfg = config ? *config : StruMaskConfig{};
    const bool ex = cfg.expandUse != 0;
    const int32_t eyeX = ex ? std::max(cfg.eyeX, 0) : 11, eyeY = ex ? std::max(cfg.eyeY, 0) : 11;
    const int32_t mouthX = ex ? std::max(cfg.mouthX, 0) : 8, mouthY = ex ? std::max(cfg.mouthY, 0) : 8;
    const int32_t nasX = ex ? std::max(cfg.nasX, 0) : 0, nasY = ex ? std::max(cfg.nasY, 0) : 0;
    const int32_t swX = ex ? cfg.swX : 0, swY = ex ? cfg.swY : 0;
    const int32_t blur = cfg.blurUse ? std::max(cfg.blurRadius, 1) : 3;
    const int32_t swBlur = cfg.swBlurUse ? std::max(cfg.swBlurRadius, 1) : 1;
    const float score = minScore ? *minScore : 0.0f;
    // Ratios become mask values by truncation: 0.5 gives 127.
    const int32_t eyeVal = static_cast<int32_t>(face.struFusionRatios[0] * 255.0f);
    const int32_t mouthVal = static_cast<int32_t>(face.struFusionRatios[1] * 255.0f);
    const int32_t nasVal = static_cast<int32_t>(face.struFusionRatios[2] * 255.0f);
    const int32_t swVal = static_cast<int32_t>(face.struFusionRatios[3] * 255.0f);
    BLOGD("eyeVal %d mouthVal %d nasVal %d swVal %d expand eyeX %d eyeY %d mouthX %d mouthY %d nasX %d nasY %d swX %d "
          "swY %d",
          eyeVal, mouthVal, nasVal, swVal, eyeX, eyeY, mouthX, mouthY, nasX, nasY, swX, swY);

    Landmarks lm;
    toCrop(face, &lm);
    float nas[25 * 2];
    // The contour indices are not consecutive, and holeDigging wants adjacent points in outline
    // order, so they are gathered here. After 18 the outline returns through 33, 32, 31, 22, 21
    // and 20.
    for (int i = 0; i < 25; ++i) {
        nas[2 * i] = lm.xy[2 * kNasPoints[i]];
        nas[2 * i + 1] = lm.xy[2 * kNasPoints[i] + 1];
    }
    float clip[4];
    fullClip(r.img, clip);
    // The contour has to come first: it covers the eyes and mouth, and drawn later it would
    // overwrite their values.
    int ret = holeDigging(r.img, clip, 25, nas, nasVal, nasX, nasY);
    ret |= holeDigging(r.img, clip, kEye1.count, lm.at(kEye1), eyeVal, eyeX, eyeY);
    ret |= holeDigging(r.img, clip, kEye2.count, lm.at(kEye2), eyeVal, eyeX, eyeY);
    ret |= holeDigging(r.img, clip, kMouth.count, lm.at(kMouth), mouthVal, mouthX, mouthY);
    bool drawn = false;
    if (face.silkworm.pointNum >= 1) {
        // The silkworm goes into its own image with 255, not swVal, because it acts as a blend
        // weight further down.
        ret |= drawSilkworms(face, s.img, score, swX, swY, &drawn);
        if (ret == 0 && drawn && swX < 0) {
            const int er = shrinkDrawn(s.img, e.img, swX);
            if (er != 0) return er;
        }
    }
    if (ret != 0) {
        BLOGE("holeDigging failed! ret %d", ret);
        return ret;
    }

    BLOGD("struMask blurRadius %d", blur);
    // The polygons are blurred before the silkworm is mixed in, so the silkworm keeps the softness
    // of its own radius.
    if ((ret = blurV1(r.img, b.img, blur)) != 0) return ret;
    if (drawn) {
        if ((ret = blurV1(s.img, e.img, swBlur)) != 0) return ret;
        for (uint32_t y = 0; y < kCropSize; ++y) {
            const uint8_t* ee = row(e.img, y);
            uint8_t* bb = row(b.img, y);
            for (uint32_t x = 0; x < kCropSize; ++x) {
                const int32_t w = ee[x];
                // Weighted mean of the silkworm value and the mask: weight 128, swVal 200 and mask
                // 100 give (25600 + 12700) / 255 = 150. Where the weight is 0 the mask stays as it
                // is.
                if (w > 0) bb[x] = clampByte((w * swVal + (255 - w) * bb[x]) / 255);
            }
        }
    }
    return rotateAndResize(b.img, r.img, face.struBlendMask.img, face.rotation);
}

// Inverts the skin mask within this person's pixels, cuts brows, eyes, nostrils and mouth out of
// it, softens the result and carries the face box into the gain mask. The work is done at frame
// mask size, so landmarks go through toMask, not toCrop.
int calcFaceGainMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask) {
    BILTA_CHECK_RET(refW > 0 && refH > 0 && hasFaceBox(face), 3);
    BILTA_CHECK_RET(masksUsable(portMask, skinMask), 3);
    TempImage a(portMask.width, portMask.height, kVIFormatGray), b(portMask.width, portMask.height, kVIFormatGray);
    if (!a.ok() || !b.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(a.img);
    for (uint32_t y = 0; y < portMask.height; ++y) {
        const uint8_t* p = row(portMask, y);
        const uint8_t* s = row(skinMask, y);
        uint8_t* o = row(a.img, y);
        for (uint32_t x = 0; x < portMask.width; ++x) {
            if (p[x] == face.portMaskVal) o[x] = static_cast<uint8_t>(255 - s[x]);
        }
    }
    Landmarks lm;
    toMask(face, refW, refH, portMask.width, portMask.height, &lm);
    float clip[4];
    fullClip(a.img, clip);
    int ret = 0;
    for (const Polygon& p : {kEyebrow1, kEyebrow2, kEye1, kEye2, kNostrils, kMouth}) {
        // Value 0 with radii 0 erases the bare polygon without growing it.
        ret |= holeDigging(a.img, clip, p.count, lm.at(p), 0, 0, 0);
    }
    if (ret != 0) {
        BLOGE("holeDigging failed! ret %d", ret);
        return ret;
    }
    // The blur comes before the crop, so its radius of 2 is in frame mask pixels and pixels
    // outside the face box contribute at the border.
    if ((ret = blurV1(a.img, b.img, 2)) != 0) return ret;
    int32_t maskBox[4];
    boxToMask(face.faceBox, refW, refH, portMask.width, portMask.height, maskBox);
    if ((ret = cropRotateAndResize(face.faceSkinGainMask.img, b.img, maskBox, face.rotation)) != 0) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
        return ret;
    }
    return 0;
}

// ---- Region-weight masks -------------------------------------------------------------------------

namespace {

// Label compares the portrait byte with the person's label and gives a hard edge. PortraitValue
// ignores the label and uses the byte as a blend weight, 0 giving the portrait value and 255 the
// background.
enum class FirstStep { Label, PortraitValue };

// The region chain: the person's or the background value, then hair, then skin. The products in
// 64 bits: a weight times a UI ratio reaches 255 * 1000 * 100 before the 255 of a mask byte.
void fillRegionChain(const VImage& t, const VImage& port, const VImage& skin, const VImage& hair, int32_t label,
                     const int32_t val[REGION_WEIGHT_NUM], FirstStep first) {
    for (uint32_t y = 0; y < t.height; ++y) {
        const uint8_t* p = row(port, y);
        const uint8_t* s = row(skin, y);
        const uint8_t* h = row(hair, y);
        uint8_t* o = row(t, y);
        for (uint32_t x = 0; x < t.width; ++x) {
            int64_t v;
            if (first == FirstStep::Label) {
                v = p[x] == label ? val[kRegionPortrait] : val[kRegionBackground];
            } else {
                // With background 0, portrait 100 and p 51 this is 100 * 204 / 255 = 80.
                v = (int64_t{val[kRegionBackground]} * p[x] + int64_t{val[kRegionPortrait]} * (255 - p[x])) / 255;
            }
            // A mask byte is the share of the earlier value that remains: 255 leaves it alone, 0
            // replaces it. From 200 with a hair value of 50 and h 51, the result is (10200 +
            // 10200) / 255 = 80. Skin comes last, so where its byte is 0 it overrides hair
            // completely.
            if (h[x] < 255) v = (v * h[x] + int64_t{val[kRegionHair]} * (255 - h[x])) / 255;
            if (s[x] < 255) v = (v * s[x] + int64_t{val[kRegionSkin]} * (255 - s[x])) / 255;
            // The clamp waits until the end, so values above 255 still take their full part in the
            // blends.
            o[x] = clampByte(v);
        }
    }
}

// Options of drawRegions. eyeDilation widens the eye polygons; skinExclusion restricts all the
// polygons to pixels where the mask passed as skin is 0, and without it that mask is not read.
struct RegionDraw {
    bool eyeDilation;
    bool skinExclusion;
};

// Draws the features over the finished region chain. Their values replace what is there instead of
// blending with it, so this has to follow fillRegionChain.
int drawRegions(const FaceItem& face, int32_t refW, int32_t refH, const VImage& t, const VImage& skin,
                const int32_t val[REGION_WEIGHT_NUM], RegionDraw how) {
    Landmarks lm;
    toMask(face, refW, refH, t.width, t.height, &lm);
    float clip[4];
    fullClip(t, clip);
    // The eyes grow by 10 along one axis and 2 along the other. Drawing happens before the face is
    // turned, so for a rotation of 90 or 270 the two radii change places.
    const bool upright = face.rotation == 90 || face.rotation == 270;
    const int32_t ex = how.eyeDilation ? (upright ? 2 : 10) : 0;
    const int32_t ey = how.eyeDilation ? (upright ? 10 : 2) : 0;
    auto dig = [&](const Polygon& p, int32_t v, int32_t rx, int32_t ry) {
        return how.skinExclusion ? holeDigging(t, clip, p.count, lm.at(p), v, rx, ry, skin)
                                 : holeDigging(t, clip, p.count, lm.at(p), v, rx, ry);
    };
    int ret = dig(kEyebrow1, val[kRegionEyebrow], 0, 0);
    ret |= dig(kEyebrow2, val[kRegionEyebrow], 0, 0);
    ret |= dig(kEye1, val[kRegionEye], ex, ey);
    ret |= dig(kEye2, val[kRegionEye], ex, ey);
    ret |= dig(kMouth, val[kRegionMouth], 0, 0);
    if (ret != 0) BLOGE("holeDigging failed! ret %d", ret);
    return ret;
}

bool regionInputsUsable(const FaceItem& face, int32_t refW, int32_t refH, const VImage& port, const VImage& skin,
                        const VImage& hair) {
    return refW > 0 && refH > 0 && hasFaceBox(face) && masksUsable(port, skin) && masksUsable(port, hair);
}

// One mask of the region chain, drawn and carried into out.
int buildRegionMask(const FaceItem& face, int32_t refW, int32_t refH, const VImage& port, const VImage& skin,
                    const VImage& hair, const int32_t val[REGION_WEIGHT_NUM], const VImage& out, int32_t angle,
                    FirstStep first, RegionDraw how) {
    TempImage t(port.width, port.height, kVIFormatGray);
    if (!t.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    // The chain writes every pixel of t, which is why t needs no clearing first.
    fillRegionChain(t.img, port, skin, hair, face.portMaskVal, val, first);
    int ret = drawRegions(face, refW, refH, t.img, skin, val, how);
    // drawRegions has already logged the failure.
    if (ret != 0) return ret;
    int32_t maskBox[4];
    boxToMask(face.faceBox, refW, refH, port.width, port.height, maskBox);
    if ((ret = cropRotateAndResize(out, t.img, maskBox, angle)) != 0) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
    }
    return ret;
}

// w(i) * 255 * f1 * f2, or one value for every region and 0 for the background.
void weightedValues(const RegionWeights& table, float f1, float f2, int32_t val[REGION_WEIGHT_NUM]) {
    // With a table, weight 0.5 and factors 1 and 0.5 give 63.75, stored as 63. Without one, every
    // entry gets 255 * f1 * f2. Values are not limited to a byte here; that happens when a pixel
    // is written.
    for (int i = 0; i < REGION_WEIGHT_NUM; ++i) {
        val[i] = table.use ? static_cast<int32_t>(table.weights[i] * 255.0f * f1 * f2)
                           : static_cast<int32_t>(255.0f * f1 * f2);
    }
    // The loop has given the background the common value too, so it is reset afterwards.
    if (!table.use) val[kRegionBackground] = 0;
}

}  // namespace

// Common path of the skin and HD masks, for callers that bring their own region values. skinMask
// is used twice: as the last blend of the chain and as the exclusion that keeps brows, eyes and
// mouth off pixels where it is not 0.
int calcFaceRegionMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                       const VImage& hairMask, const int32_t vals[REGION_WEIGHT_NUM], const VImage& out,
                       int32_t angle) {
    BILTA_CHECK_RET(regionInputsUsable(face, refW, refH, portMask, skinMask, hairMask), 3);
    return buildRegionMask(face, refW, refH, portMask, skinMask, hairMask, vals, out, angle, FirstStep::Label,
                           RegionDraw{true, true});
}

// The output stays in frame orientation, hence angle 0.
int calcSkinBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask) {
    int32_t val[REGION_WEIGHT_NUM];
    weightedValues(face.skinFusionRatios, face.distanceFactor, face.iqaRatioSkin, val);
    return calcFaceRegionMask(face, refW, refH, portMask, skinMask, hairMask, val, face.skinBlendMask.img, 0);
}

int calcHDBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                    const VImage& hairMask) {
    int32_t val[REGION_WEIGHT_NUM];
    // There is no use flag for these ratios, so the background entry counts as given. The factor
    // is iqaRatio alone, without the distance factor.
    for (int i = 0; i < REGION_WEIGHT_NUM; ++i) {
        val[i] = static_cast<int32_t>(face.hdFusionRatios[i] * 255.0f * face.iqaRatio);
    }
    return calcFaceRegionMask(face, refW, refH, portMask, skinMask, hairMask, val, face.hdOutBlendMask.img,
                              face.rotation);
}

int calcHDSkinBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask,
                        const VImage& skinMask, const VImage& hairMask) {
    int32_t val[REGION_WEIGHT_NUM];
    weightedValues(face.HDSkinFusionRatios, face.distanceFactor, face.iqaRatioSkin, val);
    // The mask is turned with the face when faceNetId is set; with INVALID_NID it stays in frame
    // orientation.
    const int32_t angle = face.faceNetId != INVALID_NID ? face.rotation : 0;
    return calcFaceRegionMask(face, refW, refH, portMask, skinMask, hairMask, val, face.hdSkinBlendMask.img, angle);
}

// Builds up to two masks, each switched by the use flag of its weight table. With both off it
// returns 0 before checking any input, and a switched-off output is not touched.
int calcDetailMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                   const VImage& hairMask) {
    const bool detail = face.detailWeight.use != 0;
    const bool sr = face.SRDetailWeight.use != 0;
    if (!detail && !sr) return 0;
    BILTA_CHECK_RET(regionInputsUsable(face, refW, refH, portMask, skinMask, hairMask), 3);
    TempImage td(portMask.width, portMask.height, kVIFormatGray), ts(portMask.width, portMask.height, kVIFormatGray);
    // Both images are requested, but a failed one matters just when its mask is switched on.
    if ((detail && !td.ok()) || (sr && !ts.ok())) {
        BLOGE("createImage failed!");
        return 5;
    }
    int32_t dv[REGION_WEIGHT_NUM], sv[REGION_WEIGHT_NUM];
    weightedValues(face.detailWeight, 1.0f, 1.0f, dv);
    weightedValues(face.SRDetailWeight, 1.0f, 1.0f, sv);
    // Eyes are widened, and without exclusion the features are drawn even where the skin mask is
    // not 0.
    const RegionDraw how{true, false};
    int ret = 0;
    if (detail) {
        fillRegionChain(td.img, portMask, skinMask, hairMask, face.portMaskVal, dv, FirstStep::Label);
        ret |= drawRegions(face, refW, refH, td.img, skinMask, dv, how);
    }
    if (sr) {
        fillRegionChain(ts.img, portMask, skinMask, hairMask, face.portMaskVal, sv, FirstStep::Label);
        ret |= drawRegions(face, refW, refH, ts.img, skinMask, sv, how);
    }
    if (ret != 0) return ret;
    int32_t maskBox[4];
    boxToMask(face.faceBox, refW, refH, portMask.width, portMask.height, maskBox);
    // Each crop depends on its switch, and a failure of the first skips the second.
    if ((detail && (ret = cropRotateAndResize(face.detailMask.img, td.img, maskBox, 0)) != 0) ||
        (sr && (ret = cropRotateAndResize(face.detailSRMask.img, ts.img, maskBox, 0)) != 0)) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
        return ret;
    }
    return 0;
}

// This overload fills SRFusionMask from SRFusionWeight and turns it with the face. Unlike in
// calcFaceRegionMask, skinMask feeds the chain while a separate mask decides where the features
// may be drawn.
int calcDetailMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                   const VImage& hairMask, const VImage& exclusion) {
    BILTA_CHECK_RET(regionInputsUsable(face, refW, refH, portMask, skinMask, hairMask), 3);
    BILTA_CHECK_RET(masksUsable(portMask, exclusion), 3);
    int32_t val[REGION_WEIGHT_NUM];
    weightedValues(face.SRFusionWeight, 1.0f, 1.0f, val);
    TempImage t(portMask.width, portMask.height, kVIFormatGray);
    if (!t.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    fillRegionChain(t.img, portMask, skinMask, hairMask, face.portMaskVal, val, FirstStep::Label);
    // exclusion takes the place of the skin argument; drawRegions uses that argument for nothing
    // else.
    int ret = drawRegions(face, refW, refH, t.img, exclusion, val, RegionDraw{true, true});
    if (ret != 0) return ret;
    int32_t maskBox[4];
    boxToMask(face.faceBox, refW, refH, portMask.width, portMask.height, maskBox);
    if ((ret = cropRotateAndResize(face.SRFusionMask.img, t.img, maskBox, face.rotation)) != 0) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
    }
    return ret;
}

int calcSharpenMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                    const VImage& hairMask) {
    BILTA_CHECK_RET(regionInputsUsable(face, refW, refH, portMask, skinMask, hairMask), 3);
    int32_t val[REGION_WEIGHT_NUM];
    // The weights are taken as they are, without looking at the use flag of the table.
    for (int i = 0; i < REGION_WEIGHT_NUM; ++i) val[i] = static_cast<int32_t>(face.sharpenWeight.weights[i] * 255.0f);
    // This log reads entries 0 to 6, so REGION_WEIGHT_NUM must be at least 7.
    BLOGV("sharpen vals: %3d %3d %3d %3d %3d %3d %3d", val[0], val[1], val[2], val[3], val[4], val[5], val[6]);
    // The portrait byte acts as a weight here, so the person's label has no influence. Features
    // are drawn without widening or exclusion.
    return buildRegionMask(face, refW, refH, portMask, skinMask, hairMask, val, face.sharpenMask.img, 0,
                           FirstStep::PortraitValue, RegionDraw{false, false});
}

// ---- Body, hair and glasses -----------------------------------------------------------------------

int calcBodyBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask) {
    // No face box check here: nothing below divides by its size, and an empty one just clears
    // nothing.
    BILTA_CHECK_RET(refW > 0 && refH > 0, 3);
    BILTA_CHECK_RET(masksUsable(portMask, skinMask) && masksUsable(portMask, hairMask), 3);
    const uint32_t w = portMask.width, h = portMask.height;
    // b becomes the blend mask, n the network's mask and d the detail mask; one pass over the
    // pixels fills all three.
    TempImage b(w, h, kVIFormatGray), n(w, h, kVIFormatGray), d(w, h, kVIFormatGray);
    if (!b.ok() || !n.ok() || !d.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    int32_t bv[REGION_WEIGHT_NUM], dv[REGION_WEIGHT_NUM];
    weightedValues(face.bodyFusionRatios, face.distanceFactor, face.iqaRatioSkin, bv);
    weightedValues(face.bodyDetailWeight, 1.0f, 1.0f, dv);
    const bool detail = face.bodyDetailWeight.use != 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = row(portMask, y);
        const uint8_t* s = row(skinMask, y);
        const uint8_t* hh = row(hairMask, y);
        uint8_t* ob = row(b.img, y);
        uint8_t* on = row(n.img, y);
        uint8_t* od = row(d.img, y);
        for (uint32_t x = 0; x < w; ++x) {
            if (p[x] != face.portMaskVal) {
                // The images were not cleared beforehand, so pixels of others must be set to 0
                // here.
                ob[x] = on[x] = od[x] = 0;
                continue;
            }
            // In the network's mask a pixel of the person is 128, or 255 as soon as the hair mask
            // is below 255. Skin does not change it. The other two values follow the same order as
            // the region chain, hair first and skin over it.
            int32_t vb = bv[kRegionPortrait], vn = 128, vd = dv[kRegionPortrait];
            if (hh[x] < 255) {
                vn = 255;
                vb = (vb * hh[x] + bv[kRegionHair] * (255 - hh[x])) / 255;
                vd = (vd * hh[x] + dv[kRegionHair] * (255 - hh[x])) / 255;
            }
            if (s[x] < 255) {
                vb = (vb * s[x] + bv[kRegionSkin] * (255 - s[x])) / 255;
                vd = (vd * s[x] + dv[kRegionSkin] * (255 - s[x])) / 255;
            }
            ob[x] = clampByte(vb);
            on[x] = static_cast<uint8_t>(vn);
            od[x] = detail ? clampByte(vd) : 0;
        }
    }
    Landmarks lm;
    toMask(face, refW, refH, w, h, &lm);
    float clip[4];
    fullClip(b.img, clip);
    int ret = 0;
    // Of the features, just the brows are drawn, and where the skin mask is 0. They count as 255
    // in the network's mask, like hair.
    for (const Polygon& p : {kEyebrow1, kEyebrow2}) {
        ret |= holeDigging(b.img, clip, p.count, lm.at(p), bv[kRegionEyebrow], 0, 0, skinMask);
        ret |= holeDigging(n.img, clip, p.count, lm.at(p), 255, 0, 0, skinMask);
        if (detail) ret |= holeDigging(d.img, clip, p.count, lm.at(p), dv[kRegionEyebrow], 0, 0, skinMask);
    }
    if (ret != 0) {
        BLOGE("holeDigging failed! ret %d", ret);
        return ret;
    }
    // The face itself is left to the face stages.
    const float sx = static_cast<float>(w) / static_cast<float>(refW);
    const float sy = static_cast<float>(h) / static_cast<float>(refH);
    // Starts are rounded up and ends down, so just the mask pixels wholly inside the face box are
    // cleared. At scale 0.25 a box from 101 to 203 gives 26 to 50, which clears 26 to 49.
    const int32_t r0 = std::max(static_cast<int32_t>(std::ceil(sy * static_cast<float>(face.faceBox[1]))), 0);
    const int32_t r1 = std::min(static_cast<int32_t>(std::floor(sy * static_cast<float>(face.faceBox[3]))),
                                static_cast<int32_t>(h));
    const int32_t c0 = std::max(static_cast<int32_t>(std::ceil(sx * static_cast<float>(face.faceBox[0]))), 0);
    const int32_t c1 = std::min(static_cast<int32_t>(std::floor(sx * static_cast<float>(face.faceBox[2]))),
                                static_cast<int32_t>(w));
    for (int32_t y = r0; y < r1; ++y) {
        // Without this test a negative width would turn into a huge size_t in memset.
        if (c1 <= c0) break;
        // The blend and detail masks lose the face; the network's mask n keeps it.
        std::memset(row(b.img, static_cast<uint32_t>(y)) + c0, 0, static_cast<size_t>(c1 - c0));
        std::memset(row(d.img, static_cast<uint32_t>(y)) + c0, 0, static_cast<size_t>(c1 - c0));
    }
    int32_t bodyBox[4];
    boxToMask(face.bodyBox, refW, refH, w, h, bodyBox);
    // The network's mask is turned with the face, while the blend and detail masks stay in frame
    // orientation.
    if ((ret = cropRotateAndResize(face.bodyBlendMask.img, b.img, bodyBox, 0)) != 0 ||
        (ret = cropRotateAndResize(face.bodyNetMask.img, n.img, bodyBox, face.rotation)) != 0 ||
        (detail && (ret = cropRotateAndResize(face.bodyDetailMask.img, d.img, bodyBox, 0)) != 0)) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
        return ret;
    }
    return 0;
}

// Works in two stages: the inverted hair mask of this person is cropped to the hair box and
// resized into the output, then the output is scaled in place by the fusion ratio and the face's
// factors.
int calcHairBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& hairMask) {
    BILTA_CHECK_RET(refW > 0 && refH > 0 && masksUsable(portMask, hairMask), 3);
    TempImage t(portMask.width, portMask.height, kVIFormatGray);
    if (!t.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(t.img);
    for (uint32_t y = 0; y < portMask.height; ++y) {
        const uint8_t* p = row(portMask, y);
        const uint8_t* hh = row(hairMask, y);
        uint8_t* o = row(t.img, y);
        for (uint32_t x = 0; x < portMask.width; ++x) {
            if (p[x] == face.portMaskVal) o[x] = static_cast<uint8_t>(255 - hh[x]);
        }
    }
    int32_t hairBox[4];
    boxToMask(face.hairBox, refW, refH, portMask.width, portMask.height, hairBox);
    // A reference to the face's own image: the loop below reads back what the crop has just
    // written.
    const VImage& out = face.hairBlendMask.img;
    const int ret = cropRotateAndResize(out, t.img, hairBox, 0);
    if (ret != 0) {
        BLOGE("cropRotateAndResize failed! ret %d", ret);
        return ret;
    }
    for (uint32_t y = 0; y < out.height; ++y) {
        uint8_t* o = row(out, y);
        for (uint32_t x = 0; x < out.width; ++x) {
            if (o[x] == 0) continue;
            const float v = face.hairFusionRatio * static_cast<float>(o[x]) * face.distanceFactor * face.iqaRatioSkin *
                            face.iqaRatio;
            // Limited before the conversion, because a float outside the byte range must not be
            // cast. NaN fails both comparisons and becomes 0. A ratio of 0.5 with the other
            // factors at 1 turns 200 into 100.
            o[x] = v >= 255.0f ? 255 : (v > 0.0f ? static_cast<uint8_t>(v) : 0);
        }
    }
    return 0;
}

// Edits skinMask in place although it is passed as const, so masks computed from it afterwards see
// the change. Without glasses points or labels it returns 0 and leaves the mask alone.
int calcGlassesHoleMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask,
                        const VImage& unrefinedSkinMask, const VImage& hairMask, const VImage& skinMask) {
    const FaceLandmarkExt& g = face.glasses;
    if (g.pointNum < 1 || (g.label[0] == 0 && g.label[1] == 0)) return 0;
    BILTA_CHECK_RET(refW > 0 && refH > 0, 3);
    BILTA_CHECK_RET(masksUsable(portMask, unrefinedSkinMask) && masksUsable(portMask, hairMask) &&
                        masksUsable(portMask, skinMask),
                    3);
    int32_t idx[FACE_EXT_MAX_POINTS];
    int32_t n = 0;
    auto take = [&](int32_t from, int32_t to) {
        for (int32_t i = from; i <= to; ++i) idx[n++] = i;
    };
    // With both labels set the two halves are joined into one outline of 22 points: 0 to 6, 12 to
    // 22, then 8 to 11, leaving out 7 and 23. A single label uses its own twelve points. The
    // highest index is 23, so FACE_EXT_MAX_POINTS must be at least 24.
    if (g.label[0] != 0 && g.label[1] != 0) {
        take(0, 6);
        take(12, 22);
        take(8, 11);
    } else if (g.label[0] != 0) {
        take(0, 11);
    } else {
        take(12, 23);
    }
    const uint32_t w = portMask.width, h = portMask.height;
    float pts[FACE_EXT_MAX_POINTS * 2];
    for (int32_t i = 0; i < n; ++i) {
        pts[2 * i] = static_cast<float>(g.points[idx[i]][0]) * static_cast<float>(w) / static_cast<float>(refW);
        pts[2 * i + 1] = static_cast<float>(g.points[idx[i]][1]) * static_cast<float>(h) / static_cast<float>(refH);
    }
    TempImage a(w, h, kVIFormatGray), e(w, h, kVIFormatGray);
    if (!a.ok() || !e.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    clearGray(a.img);
    clearGray(e.img);
    int32_t box[4];
    // Margin and alignment are 0 because the bare extent is wanted, as the measure for the
    // expansion.
    getPointsBox(n, pts, 0, 0, box);
    const int32_t bw = box[2] - box[0], bh = box[3] - box[1];
    // Eight percent of the longer side, rounded down but at least 1: 120 x 40 gives 9, and 10 x 5
    // gives 0.8 and so 1.
    const int32_t expand =
        std::max(static_cast<int32_t>(std::floor(static_cast<double>(std::max({bw, bh, 0})) * 0.08)), 1);
    BLOGD("glasses holeBox size: %dx%d, expand=%d", bw, bh, expand);
    float clip[4];
    fullClip(a.img, clip);
    int ret = holeDigging(a.img, clip, n, pts, 255, 0, 0);
    if (ret != 0) {
        BLOGE("holeDigging failed! ret %d", ret);
        return ret;
    }
    // The outline was drawn without dilation; the growth by expand pixels happens here, from a
    // into e.
    if ((ret = zamuImgExpandV2(&a.img, &e.img, expand, 255, 0)) != 0) {
        BLOGE("zamuImgExpandV2 failed! ret %d", ret);
        return ret;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = row(portMask, y);
        const uint8_t* u = row(unrefinedSkinMask, y);
        const uint8_t* hh = row(hairMask, y);
        const uint8_t* ee = row(e.img, y);
        uint8_t* s = row(skinMask, y);
        for (uint32_t x = 0; x < w; ++x) {
            // A pixel is set to 0 when it belongs to this person, lies in the grown outline and is
            // exactly 255 in both the unrefined skin and the hair mask. In the region chain that 0
            // gives the pixel the full skin value, and it lets features be drawn there when
            // skinMask is the exclusion.
            if (p[x] == face.portMaskVal && u[x] == 255 && hh[x] == 255 && ee[x] == 255) s[x] = 0;
        }
    }
    return 0;
}
