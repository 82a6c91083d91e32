// The skin-soften adapter: the faces as the engine's outline record, the caller's skin mask inverted
// and refined by a guided filter on the frame's luma, the parameters scaled by the soften level, and
// the engine's run.
#include "imgops/skin_soften.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "kel/kel_debugger.h"
#include "mox/mox.h"
#include "runtime/kel_image_ops.h"
#include "skin_soften/moxcss_param.h"
#include "skin_soften/vsoften_band.h"

namespace {

// Prepares one call of the soften engine for a frame and its faces. skinSoftenProcess checks the
// gray skin mask, allocates work images at the mask's size, packs the faces into one integer
// block, builds the refined mask, derives the parameters from the levels and then runs the engine.
// The block, both work images, the outline record and the parameters are all owned by that call,
// and the engine gets only pointers to them, so they must live until it returns. Failures come
// back as non-zero statuses, except that a failed guided filter falls back to the unrefined mask.
constexpr int32_t kPointsPerFace = 103;
constexpr int32_t kFaceValueStride = 8;
constexpr int32_t kPoseValueStride = 3;
// Word offsets into the outline block. Five faces of 103 x,y pairs fill words 0 to 1029, and their
// 5 * 8 values fill 1030 to 1069, so poses start at 1070. A change to a per-face count or to the
// number of faces moves both offsets.
constexpr int32_t kFaceValueWord = 1030;
constexpr int32_t kPoseValueWord = 1070;
constexpr int32_t kTableLevels = 5;

// Strengths of levels 0..4 at soften level 50 and 100.
struct StrengthTable {
    int32_t t50[kTableLevels];
    int32_t t100[kTableLevels];
};
constexpr StrengthTable kSoftenTab = {{0, 30, 0, 0, 0}, {0, 0, 0, 0, 0}};
constexpr StrengthTable kGuideTab = {{10, 0, 5, 0, 30}, {90, 0, 0, 80, 0}};
constexpr StrengthTable kDeColorTab = {{0, 0, 0, 20, 10}, {0, 0, 0, 25, 25}};
constexpr StrengthTable kNlWeightTab = {{0, 70, 0, 0, 0}, {0, 90, 30, 70, 50}};

// Piecewise linear in level: from zero up to t50 at 50, then from t50 to t100 at 100, and flat
// above that. Integer division truncates, so a t50 of 5 at level 25 gives 2. With between false,
// levels 51 to 99 leave out untouched.
void scaleTable(const StrengthTable& t, int32_t level, bool between, int32_t* out) {
    for (int32_t i = 0; i < kTableLevels; ++i) {
        if (level == 50) {
            out[i] = t.t50[i];
        } else if (level < 50) {
            out[i] = t.t50[i] * level / 50;
        } else if (level >= 100) {
            out[i] = t.t100[i];
        } else if (between) {
            out[i] = (t.t50[i] * (100 - level) + t.t100[i] * (level - 50)) / 50;
        }
    }
}

// The result borrows the image's plane, so the image must outlive the mask.
VMask maskOf(const VImage& img) {
    return VMask{img.data[0], img.stride[0], static_cast<int32_t>(img.width), static_cast<int32_t>(img.height)};
}

void logImage(const char* name, const VImage& img) {
    BLOGW("%s fmt 0x%x wid %-3d hei %-3d str %-3d data %p", name, img.format, static_cast<int>(img.width),
          static_cast<int>(img.height), img.stride[0], static_cast<void*>(img.data[0]));
}

// The caller's mask inverted into seg, refined into matting on the frame's luma. 0 or a status.
int segMatting(const std::vector<FaceItem>& faces, int32_t faceCount, const VImage& src, const VImage& skinMask,
               const VImage& seg, const VImage& matting) {
    ImageBuffer gray(nullptr, skinMask.width, skinMask.height, kVIFormatGray);
    if (gray.data[0] == nullptr) {
        BLOGE("createImage failed!");
        return 5;
    }
    for (uint32_t y = 0; y < skinMask.height; ++y) {
        const uint8_t* s = skinMask.data[0] + static_cast<int64_t>(y) * skinMask.stride[0];
        uint8_t* d = seg.data[0] + static_cast<int64_t>(y) * seg.stride[0];
        for (uint32_t x = 0; x < skinMask.width; ++x) d[x] = static_cast<uint8_t>(255 - s[x]);
    }
    // Stays 0 when there are no faces, which makes the ratio 0 and selects the small-face settings
    // below.
    int64_t maxFaceArea = 0;
    for (int32_t i = 0; i < faceCount; ++i) {
        const FaceItem& f = faces[static_cast<size_t>(i)];
        // The box starts inverted, so the first point already pulls the sides into place. It is
        // not clipped to the frame: points outside it widen the box.
        int32_t l = static_cast<int32_t>(src.width), t = static_cast<int32_t>(src.height), r = 0, b = 0;
        for (int32_t k = 0; k < kPointsPerFace; ++k) {
            l = std::min(l, f.points[k][0]);
            t = std::min(t, f.points[k][1]);
            r = std::max(r, f.points[k][0]);
            b = std::max(b, f.points[k][1]);
        }
        BLOGV("face[%d] pptOutlines %p points %p box_ltrb %-4d %-4d %-4d %-4d", i, static_cast<const void*>(&faces),
              static_cast<const void*>(f.points[0]), l, t, r, b);
        // Sides in 64 bits; only two positive sides can overflow the product, which then saturates.
        const int64_t bw = int64_t{r} - l, bh = int64_t{b} - t;
        const int64_t area = bw > 0 && bh > 0 && bw > INT64_MAX / bh ? INT64_MAX : bw * bh;
        maxFaceArea = std::max(maxFaceArea, area);
    }
    const int64_t imgArea = static_cast<int64_t>(src.width) * src.height;
    const float ratio = static_cast<float>(maxFaceArea) / static_cast<float>(imgArea);
    // The largest face picks the filter window. In a 1280x720 frame, a 90x90 box is about 0.009 of
    // the area and gets radius 5, scale 2; a 200x200 box is about 0.043 and gets 12 and 4.
    const bool small = ratio <= 0.01f;
    const int32_t radius = small ? 5 : 12, scale = small ? 2 : 4;
    BLOGD("maxFaceArea %d imgArea %d ratio %.4f radius %d scale %d", static_cast<int>(std::min<int64_t>(maxFaceArea, INT32_MAX)),
          static_cast<int>(imgArea), static_cast<double>(ratio), radius, scale);
    // Relabelling a copy of the record as gray makes the resize read plane 0 alone, so src must
    // keep its luma there. The resize brings the guide to the mask's size, whatever the frame's
    // size is.
    VImage luma = src;
    luma.format = kVIFormatGray;
    VImage grayImg = gray.image();
    int res = zamuResizeNearest(&luma, &grayImg, nullptr);
    if (res != 0) {
        BLOGE("zamuResizeNearest failed! ret %d", res);
        return res;
    }
    VImage segImg = seg, matImg = matting;
    // Mode 0 is the fast fixed-point variant, without dither. The filter scales eps by 255^2, so
    // 0.05 acts as 3251.25 on 8-bit samples.
    res = zamuGuidedfilterV1(nullptr, &grayImg, &segImg, &matImg, radius, scale, 0, nullptr, 0.05f);
    if (res != 0) {
        BLOGW("radius %-3d scale %-3d", radius, scale);
        logImage("srcResizedGray", grayImg);
        logImage("skinSeg       ", seg);
        logImage("skinSegMatting", matting);
        BLOGW("zamuGuidedfilterV1 failed! ret %d", res);
        // The unrefined inverted mask stands in for the filter's output, and the function still
        // reports success. Copying by row allows the two strides to differ.
        for (uint32_t y = 0; y < seg.height; ++y) {
            memcpy(matting.data[0] + static_cast<int64_t>(y) * matting.stride[0],
                   seg.data[0] + static_cast<int64_t>(y) * seg.stride[0], seg.width);
        }
    }
    return 0;
}

}  // namespace

// The block must hold kSoftenOutlineWords words and outlive outlines, which keeps pointers into
// it. Faces beyond kSoftenMaxFaces are dropped.
void skinSoftenFillOutlines(const std::vector<FaceItem>& faces, int32_t* block, FaceOutlines* outlines) {
    memset(block, 0, sizeof(int32_t) * kSoftenOutlineWords);
    const int32_t n = static_cast<int32_t>(std::min<size_t>(faces.size(), kSoftenMaxFaces));
    // The values and poses are stored as floats inside the same int32_t block, which works because
    // both types take four bytes.
    float* faceValues = reinterpret_cast<float*>(block + kFaceValueWord);
    float* poseValues = reinterpret_cast<float*>(block + kPoseValueWord);
    memset(outlines, 0, sizeof(*outlines));
    outlines->points = block;
    outlines->faceCount = n;
    outlines->perFace = faceValues;
    outlines->angles = poseValues;
    // Without faces the counts and strides stay 0 from the memset, while the pointers still refer
    // to the zeroed block.
    if (n > 0) {
        outlines->pointsPerFace = kPointsPerFace;
        outlines->stride = kFaceValueStride;
        outlines->angleStride = kPoseValueStride;
    }
    for (int32_t i = 0; i < n; ++i) {
        const FaceItem& f = faces[static_cast<size_t>(i)];
        // Each face takes 206 words, x at even and y at odd offsets, so face 1 starts at word 206.
        int32_t* pts = block + 2 * kPointsPerFace * i;
        BLOGV("face[%d] pptOutlines %p points %p", i, static_cast<void*>(block), static_cast<void*>(pts));
        for (int32_t k = 0; k < kPointsPerFace; ++k) {
            pts[2 * k] = f.points[k][0];
            pts[2 * k + 1] = f.points[k][1];
        }
        for (int32_t k = 0; k < kFaceValueStride; ++k) faceValues[kFaceValueStride * i + k] = f.confidences[k];
        for (int32_t k = 0; k < kPoseValueStride; ++k) {
            poseValues[kPoseValueStride * i + k] = static_cast<float>(f.keyPoses[k]);
        }
    }
}

// The first level drives every strength table; the others only set their own face's entry. Levels
// {80, 20} with three faces give levelSoften 80, 20, 80 and 80 in the remaining entries, and
// softenLevel[1] becomes (30 * 20 + 0 * 30) / 50 = 12. An empty list counts as level 0.
void skinSoftenFillParam(int32_t faceCount, const std::vector<int32_t>& levels, SkinSoftenParam* param) {
    // Has to come first: the lines below overwrite only some fields, and the rest keep these
    // defaults.
    memcpy(param, &kSkinSoftenDefaultParam, sizeof(*param));
    const int32_t L = levels.empty() ? 0 : levels[0];
    for (int32_t& v : param->levelSoften) v = L;
    for (int32_t i = 0; i < std::min(faceCount, kSoftenFaceNum); ++i) {
        param->levelSoften[i] = static_cast<size_t>(i) < levels.size() ? levels[static_cast<size_t>(i)] : L;
    }
    scaleTable(kSoftenTab, L, true, param->softenLevel);
    scaleTable(kGuideTab, L, true, param->guideLevel);
    scaleTable(kDeColorTab, L, true, param->deColorBlockLevel);
    // At 50 and below, or 100 and above, nlWeight keeps the default copied at the top. At 75 its
    // second entry becomes (70 * 25 + 90 * 25) / 50 = 80.
    if (L > 50 && L < 100) scaleTable(kNlWeightTab, L, true, param->nlWeight);
}

int skinSoftenProcess(const std::vector<FaceItem>& faces, const std::vector<int32_t>& levels, const VImage& src,
                      const VImage& skinMask, const VImage& dst) {
    if (skinMask.data[0] == nullptr || skinMask.format != kVIFormatGray) {
        BLOGE("skin mask fmt 0x%x data %p is not a gray mask", skinMask.format, static_cast<void*>(skinMask.data[0]));
        return 3;
    }
    if (faces.size() > static_cast<size_t>(kSoftenMaxFaces)) {
        BLOGW("%zu faces, the first %d softened", faces.size(), kSoftenMaxFaces);
    }
    const int32_t faceCount = static_cast<int32_t>(std::min<size_t>(faces.size(), kSoftenMaxFaces));
    ImageBuffer skinSeg(nullptr, skinMask.width, skinMask.height, kVIFormatGray);
    ImageBuffer skinSegMatting(nullptr, skinMask.width, skinMask.height, kVIFormatGray);
    if (skinSeg.data[0] == nullptr || skinSegMatting.data[0] == nullptr) {
        BLOGE("createImage failed!");
        return 5;
    }
    // The array deleter is needed because shared_ptr<int32_t> would otherwise call plain delete on
    // memory from new[]. The nothrow form turns a failed allocation into the null tested next.
    std::shared_ptr<int32_t> block(new (std::nothrow) int32_t[kSoftenOutlineWords], std::default_delete<int32_t[]>());
    if (block == nullptr) {
        BLOGE("new data failed!");
        return 5;
    }
    FaceOutlines outlines;
    skinSoftenFillOutlines(faces, block.get(), &outlines);
    const VImage segImg = skinSeg.image(), matImg = skinSegMatting.image();
    const int res = segMatting(faces, faceCount, src, skinMask, segImg, matImg);
    if (res != 0) {
        BLOGE("segMatting failed! ret %d", res);
        return res;
    }
    SkinSoftenParam param;
    skinSoftenFillParam(faceCount, levels, &param);
    const VMask matting = maskOf(matImg);
    const VMask callerMask = maskOf(skinMask);
    SkinSoftenEngine engine;
    // Clears every engine field that is not set below.
    memset(&engine, 0, sizeof(engine));
    engine.pParam = &param;
    engine.pOutlines = &outlines;
    engine.bEnableSkinSeg = 1;
    // The engine gets both polarities: the inverted, refined mask here, and the caller's own mask,
    // unchanged, in the next two fields.
    engine.pmskSkinSeg = &matting;
    engine.pmskSkinSegForPost = &callerMask;
    engine.pmskSpotProtect = &callerMask;
    // The engine call takes non-const records, so it gets copies and the caller's const ones stay
    // as they are.
    VImage in = src, out = dst;
    const int rc = MOXCSS_Process(&engine, &in, &out);
    if (rc != 0) {
        BLOGE("MOXCSS_Process Failed! res %d", rc);
        return rc;
    }
    return 0;
}
