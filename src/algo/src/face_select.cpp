// Box expansion and the size classes of faces and bodies.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <string>

#include "algo/face_select.h"
#include "kel/kel_debugger.h"
#include "runtime/kel_image_ops.h"
#include "runtime/saturate.h"

using ubo::truncToInt;

namespace {

// Fits boxes to the image and picks the networks for each face and body by size. expandBox grows a
// box by per-side ratios, clamps it, then aligns its size and slides it back inside the image. The
// selectors measure the box upright, reject it above a maximum, and take the first match going
// from the largest class down. For faces, the class supplies the network ids, additional
// conditions may override some of them, and only then are the ids the mode needs checked.
constexpr int kInvalidType = -1;

// Takes 64 bits because an int32_t edge plus or minus its margin can leave the 32-bit range before
// it is clamped.
int32_t clampCoord(int64_t v, int32_t limit) {
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(v, limit)));
}

// Rounds up to a multiple of align, or takes the largest multiple within limit when there is no
// room. With align 16 and limit 1080, 100 becomes 112 and 1070 becomes 1072. The result can be
// smaller than size: with limit 1070, 1070 becomes 1056.
int32_t alignedSize(int32_t size, int32_t limit, int32_t align) {
    if (align <= 0) return 0;
    if (static_cast<int64_t>(size) + align > limit) return (limit / align) * align;
    return static_cast<int32_t>(((static_cast<int64_t>(size) + align - 1) / align) * align);
}

// Also holds for negative values, where the remainder is -1: -3 becomes -2.
int32_t roundUpEven(int32_t v) { return (v % 2 != 0) ? v + 1 : v; }

// Width and height of the upright face or body, and their product.
struct UprightSize {
    int32_t wid;
    int32_t hei;
    int64_t size;
};

// The box is in frame orientation, so a quarter turn swaps its sides: 300 by 200 at rotation 90
// measures 200 wide and 300 high.
UprightSize uprightSize(const int32_t box[4], int32_t rotation) {
    int32_t w = box[2] - box[0];
    int32_t h = box[3] - box[1];
    if (rotation == 90 || rotation == 270) std::swap(w, h);
    return {w, h, static_cast<int64_t>(w) * h};
}

// Size limits are configured as a side length but compared with an area, so a minSize of 200 means
// 40000 pixels, which a 300 by 150 box reaches.
int64_t square(int32_t side) { return static_cast<int64_t>(side) * side; }

// Any one of the three limits suffices.
bool sizeMatches(const UprightSize& s, int32_t minSize, int32_t minWid, int32_t minHei) {
    return s.size >= square(minSize) || s.wid >= minWid || s.hei >= minHei;
}

// Replaces four ids only; hairNetId and SRNetId keep the values of the size class.
void takeAddCond(FaceItem& face, const AddCond& a) {
    face.faceHDNetId = a.faceHDNetId;
    face.faceNetId = a.faceNetId;
    face.moleNetId = a.moleNetId;
    face.sutNetId = a.sutNetId;
}

struct AddCondMarks {
    bool iqaValid;
    bool iqaHit;
    bool sizeValid;
    bool sizeHit;
};

AddCondMarks markAddCond(const AddCond& a, const UprightSize& s, float iqaScore) {
    AddCondMarks m{};
    // A negative minimum or an empty range means the entry sets no score condition. The range is
    // half open: with 0.3 to 0.6, a score of 0.6 misses, so adjacent ranges do not overlap.
    m.iqaValid = a.minIQAScore >= 0.f && a.maxIQAScore > a.minIQAScore;
    m.iqaHit = m.iqaValid && a.minIQAScore <= iqaScore && iqaScore < a.maxIQAScore;
    // One negative limit is enough to switch off the size condition of the whole entry.
    m.sizeValid = a.minSize >= 0 && a.minWid >= 0 && a.minHei >= 0;
    m.sizeHit = m.sizeValid && sizeMatches(s, a.minSize, a.minWid, a.minHei);
    return m;
}

void applyAddConds(FaceItem& face, const FaceCond& cond, const UprightSize& s, bool iqaUse) {
    // The cap keeps the count within both the marks array and the configured entries.
    const int n = std::max(0, std::min<int32_t>(cond.addCondNum, MAX_ADD_COND_NUM));
    if (n == 0) return;
    AddCondMarks marks[MAX_ADD_COND_NUM];
    for (int i = 0; i < n; ++i) marks[i] = markAddCond(cond.addConds[i], s, face.iqaScore);

    // Each pass takes the last qualifying entry; a later pass overrides an earlier one.
    auto pass = [&](bool (*qualifies)(const AddCondMarks&)) {
        for (int i = n - 1; i >= 0; --i) {
            if (qualifies(marks[i])) {
                takeAddCond(face, cond.addConds[i]);
                return;
            }
        }
    };
    // Without score use, an entry's score range is ignored and size alone decides.
    if (!iqaUse) {
        pass([](const AddCondMarks& m) { return m.sizeHit; });
        return;
    }
    // Pass order sets the priority, lowest first: both conditions met, then score-only entries,
    // then size-only entries. If entry 0 meets both and entry 1 is size-only and hit, entry 1
    // wins. When nothing qualifies, the ids of the size class stay.
    pass([](const AddCondMarks& m) { return m.sizeHit && m.iqaHit; });
    pass([](const AddCondMarks& m) { return m.iqaHit && !m.sizeValid; });
    pass([](const AddCondMarks& m) { return m.sizeHit && !m.iqaValid; });
}

int classifyFace(FaceItem& face, const EffectConfig& effect, int32_t algoMode, bool iqaUse) {
    face.childMode = 0;
    const int policies = std::max(0, std::min<int32_t>(effect.faceTypePolicyNum, MAX_FACE_TYPE_POLICY_NUM));
    int policy = -1;
    for (int i = 0; i < policies; ++i) {
        if (effect.faceTypeConfigs[i].ageType == face.ageType) {
            policy = i;
            break;
        }
    }
    // Needs a policy that matches age type 1; falling back to entry 0 does not turn child mode on.
    if (policy >= 0 && algoMode == 0 && face.ageType == 1) face.childMode = 1;
    // An age type without its own policy uses the first entry.
    const FaceTypeConfig& types = effect.faceTypeConfigs[policy >= 0 ? policy : 0];

    const UprightSize s = uprightSize(face.faceBox, face.rotation);
    if (s.size > square(types.maxSupportSize)) {
        BLOGW("face too big! faceSize %" PRId64 " maxSupportSize %" PRId64, s.size, square(types.maxSupportSize));
        return BILTA_ERR_INVALID;
    }

    face.faceType = kInvalidType;
    int cls = kInvalidType;
    // Scans from the highest class down because a large face usually meets the lower limits too.
    // One met limit is enough to stop.
    for (int c = FACE_CLASS_NUM - 1; c >= 0; --c) {
        const FaceCond& cond = types.faceConds[c];
        if (sizeMatches(s, cond.minSize, cond.minWid, cond.minHei)) {
            cls = c;
            break;
        }
    }
    // The score is tested against the chosen class only; a face that fails it is rejected, not
    // moved to a lower class.
    if (cls < 0 || face.faceScore < types.faceConds[cls].minScore) {
        BLOGE("Invalid faceType %d! faceBox %s faceSize %" PRId64 " faceWid %d faceHei %d faceScore %f", kInvalidType,
              rectToString(face.faceBox).c_str(), s.size, s.wid, s.hei, face.faceScore);
        return BILTA_ERR_INVALID;
    }

    const FaceCond& cond = types.faceConds[cls];
    face.faceType = cls;
    face.faceNetId = cond.faceNetId;
    face.moleNetId = cond.moleNetId;
    face.sutNetId = cond.sutNetId;
    face.hairNetId = cond.hairNetId;
    face.faceHDNetId = cond.faceHDNetId;
    face.SRNetId = cond.SRNetId;
    applyAddConds(face, cond, s, iqaUse);

    // Has to follow applyAddConds, which may fill in or replace these ids. Modes that are neither
    // HD nor skin pass without an id check.
    if (isHDMode(algoMode)) {
        if (face.faceHDNetId == INVALID_NID) {
            BLOGE("Invalid nidId! HD mode requires faceHDNetId %d", face.faceHDNetId);
            return BILTA_ERR_INVALID;
        }
    } else if (isSkinMode(algoMode)) {
        if (face.faceNetId == INVALID_NID || face.moleNetId == INVALID_NID || face.sutNetId == INVALID_NID) {
            BLOGE("Invalid nidId! faceNetId %d moleNetId %d sutNetId %d", face.faceNetId, face.moleNetId,
                  face.sutNetId);
            return BILTA_ERR_INVALID;
        }
    }
    return BILTA_OK;
}

}  // namespace

const char* faceClassName(int32_t faceType) {
    switch (faceType) {
        case kFaceClassMin: return "min_face";
        case kFaceClassMid: return "mid_face";
        case kFaceClassMax: return "max_face";
        case kFaceClassSup: return "sup_face";
        default: return "unknown_face";
    }
}

// Ratios apply to the box's own width and height in left, top, right, bottom order. out is written
// only at the end, so it keeps its old contents on failure.
int expandBox(int32_t out[4], const int32_t in[4], const float ratio[4], int32_t width, int32_t height,
              int32_t align) {
    const int32_t w = in[2] - in[0];
    const int32_t h = in[3] - in[1];
    BLOGV("box_ltrb_wh %-4d %-4d %-4d %-4d %-4d %-4d ratio %-4.2f %-4.2f %-4.2f %-4.2f", in[0], in[1], in[2], in[3],
          w, h, ratio[0], ratio[1], ratio[2], ratio[3]);

    const int32_t l = clampCoord(static_cast<int64_t>(in[0]) - truncToInt(ratio[0] * static_cast<float>(w)), width);
    const int32_t t = clampCoord(static_cast<int64_t>(in[1]) - truncToInt(ratio[1] * static_cast<float>(h)), height);
    const int32_t r = clampCoord(static_cast<int64_t>(in[2]) + truncToInt(ratio[2] * static_cast<float>(w)), width);
    const int32_t b = clampCoord(static_cast<int64_t>(in[3]) + truncToInt(ratio[3] * static_cast<float>(h)), height);
    if (r <= l || b <= t) {
        BLOGW("invalid box! img_wh %-4d %-4d boxBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", width, height, l, t, r, b,
              r - l, b - t);
        return BILTA_ERR_PARAM;
    }
    BLOGV("1 boxBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", l, t, r, b, r - l, b - t);

    const int32_t aw = alignedSize(r - l, width, align);
    const int32_t ah = alignedSize(b - t, height, align);
    // Centres the aligned size on the clamped box, with an even start. Edges 101 and 200 at align
    // 16 give aw = 112 and cl = 94, so the box runs from 94 to 206.
    const int32_t cl = roundUpEven(((l + r) - aw) / 2);
    const int32_t ct = roundUpEven(((t + b) - ah) / 2);
    const int32_t cr = cl + aw;
    const int32_t cb = ct + ah;
    BLOGV("2 boxBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", cl, ct, cr, cb, aw, ah);

    // An overhanging box is shifted, not cut, so the aligned size survives. In a width of 1080, 0
    // to 100 becomes 0 to 112, and 980 to 1080 becomes 968 to 1080. This fits because aw never
    // exceeds width.
    out[0] = cl < 0 ? 0 : (cr > width ? width - aw : cl);
    out[1] = ct < 0 ? 0 : (cb > height ? height - ah : ct);
    out[2] = cl < 0 ? aw : std::min(cr, width);
    out[3] = ct < 0 ? ah : std::min(cb, height);
    BLOGV("3 boxBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", out[0], out[1], out[2], out[3], out[2] - out[0],
          out[3] - out[1]);
    return BILTA_OK;
}

int selectFaceNetModel(FaceItem& face, const EffectConfig& effect, int32_t algoMode, bool iqaUse) {
    const int ret = classifyFace(face, effect, algoMode, iqaUse);
    if (ret != BILTA_OK) BLOGW("skip face[%d], selectNetModel  failed! ret %d", face.index, ret);
    return ret;
}

// Both fields are reset first, so each error return leaves bodyType invalid. bodyBox and rotation
// must already be set.
int selectBodyNetModel(FaceItem& face, const BodyEffectConfig& body) {
    face.bodyType = kInvalidType;
    face.bodyNetId = INVALID_NID;
    const BodyTypeConfig& types = body.bodyTypeConfig;
    const UprightSize s = uprightSize(face.bodyBox, face.rotation);
    if (s.size > square(types.maxSupportSize)) {
        BLOGW("body too big! bodySize %" PRId64 " maxSupportSize %" PRId64, s.size, square(types.maxSupportSize));
        return BILTA_ERR_INVALID;
    }

    const BodyCond* cond = nullptr;
    int32_t type = kInvalidType;
    // The larger condition is tried first; a body that meets both gets type 1.
    if (sizeMatches(s, types.maxBodyCond.minSize, types.maxBodyCond.minWid, types.maxBodyCond.minHei)) {
        cond = &types.maxBodyCond;
        type = 1;
    } else if (sizeMatches(s, types.minBodyCond.minSize, types.minBodyCond.minWid, types.minBodyCond.minHei)) {
        cond = &types.minBodyCond;
        type = 0;
    }
    if (cond == nullptr) {
        BLOGE("Invalid bodyType %d! bodyBox %s bodySize %" PRId64 " bodyWid %d bodyHei %d", kInvalidType,
              rectToString(face.bodyBox).c_str(), s.size, s.wid, s.hei);
        return BILTA_ERR_INVALID;
    }

    face.bodyType = type;
    face.bodyNetId = cond->bodyNetId;
    // A matching size is not enough: without a network the type is withdrawn again.
    if (face.bodyNetId == INVALID_NID) {
        BLOGE("Invalid nidId! bodyNetId %d", face.bodyNetId);
        face.bodyType = kInvalidType;
        return BILTA_ERR_INVALID;
    }
    return BILTA_OK;
}
