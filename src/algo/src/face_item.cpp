// The face record built from one face of the caller's init record.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "config/face_item.h"
#include "algo/face_select.h"
#include "kel/kel_debugger.h"
#include "runtime/saturate.h"

using ubo::truncToInt;

namespace {

// Turns one face of the caller's init record into a FaceItem and derives its boxes. The landmark
// points are copied out, their bounds are clamped to the image, and those bounds are widened by
// yaw-dependent crop ratios before expandBox turns them into the aligned faceBox. Rotation has to
// be derived from roll before the ratios, because it decides which ratio lands on which side. A
// face that cannot be used is logged and reported through the return code.
constexpr int32_t kLandmarkPartType = 1;
constexpr int32_t kMaxKeyParts = 10;
constexpr int32_t kFaceBoxAlign = 16;
constexpr float kDefaultIqaScore = 2.f;
constexpr double kPi = 3.14159265358979323846;

// The unsigned cast turns a negative roll into a huge value, which passes every range and yields
// 0, as do 0 to 74 and 285 and above. For example, 80 gives 90 and 140 gives 180.
int32_t rotationFromRoll(int32_t roll) {
    const uint32_t r = static_cast<uint32_t>(roll);
    if (r >= 75 && r <= 134) return 90;
    if (r >= 135 && r <= 224) return 180;
    if (r >= 225 && r <= 284) return 270;
    return 0;
}

// Crop ratios widened on the side the face turns away from, then turned with the face.
void faceCropRatios(const float cropRatio[4], int32_t yaw, int32_t rotation, float out[4]) {
    // Widening to 64 bits first keeps the absolute value defined even for the smallest int32_t.
    const int64_t absYaw = std::llabs(static_cast<int64_t>(yaw));
    float c;
    if (absYaw > 80) {
        c = 0.f;
    } else if (absYaw <= 19) {
        c = 1.f;
    } else {
        c = static_cast<float>(std::cos(static_cast<double>(yaw) * kPi / 180.0));
    }
    // With c between 0 and 1 the divisor is never below 1. A yaw of 60 gives c = 0.5 and e = 1/3,
    // yaw within 19 degrees adds nothing, and beyond 80 degrees e is a full 1.
    const float e = (1.f - c) / (1.f + c);
    float r[4] = {cropRatio[0], cropRatio[1], cropRatio[2], cropRatio[3]};
    if (yaw <= 0) {
        r[2] += e;
    } else {
        r[0] += e;
    }
    // The ratio that lands on each side of the box in frame orientation.
    int first = 0;
    // Ratios are in left, top, right, bottom order, so the start index shifts them cyclically: at
    // 90 the output is r[1], r[2], r[3], r[0].
    if (rotation == 90) first = 1;
    if (rotation == 180) first = 2;
    if (rotation == 270) first = 3;
    for (int i = 0; i < 4; ++i) out[i] = r[(first + i) % 4];
}

int failBox(int32_t index, int ret) {
    BLOGW("skip face[%d], calcFaceBox     failed! ret %d", index, ret);
    return ret;
}

}  // namespace

int initFaceItem(FaceItem& item, int32_t index, const BiltaInitParam& param, const float cropRatio[4]) {
    item = FaceItem{};
    item.valid = 1;
    item.moleRemoval = -1;
    const BiltaFaceInfo& face = param.pFaceInfos[index];
    const int32_t width = param.width;
    const int32_t height = param.height;

    // Written as a negated conjunction so that a NaN first confidence is rejected too. That value
    // later becomes faceScore.
    if (!(face.keyPointNum >= 1 && face.keyPointConfsNum >= 1 && face.keyPoints != nullptr &&
          face.keyPointConfs != nullptr && face.keyPointConfs[0] >= 0.f)) {
        BLOGW("landmark pointNum %d confidenceNum %d points %p confidence %p", face.keyPointNum,
              face.keyPointConfsNum, static_cast<const void*>(face.keyPoints),
              static_cast<const void*>(face.keyPointConfs));
        BLOGW("skip face[%d], convertFaceInfo failed! ret %d", index, BILTA_ERR_PARAM);
        return BILTA_ERR_PARAM;
    }

    item.faceID = face.faceID;
    item.roll = face.roll;
    item.yaw = face.yaw;
    item.pitch = face.pitch;
    for (int i = 0; i < 4; ++i) {
        item.faceRect[i] = face.faceRect[i];
        item.landmarkBox[i] = face.faceRect[i];
        item.faceBox[i] = face.faceRect[i];
    }

    // The landmark part's points follow the points of the parts before it. Only points that the
    // caller's array holds are read: a part that claims more makes the face unusable.
    const int32_t parts = std::max(0, std::min(face.keyPartNum, kMaxKeyParts));
    // Counted in points, in 64 bits so that adding a large count cannot overflow before the
    // comparison with keyPointNum.
    int64_t offset = 0;
    for (int32_t p = 0; p < parts; ++p) {
        const int32_t count = face.keyPartPointNum[p];
        if (count < 0 || offset + count > face.keyPointNum) {
            BLOGW("key part %d pointNum %d beyond keyPointNum %d", p, count, face.keyPointNum);
            return failBox(index, BILTA_ERR_PARAM);
        }
        if (face.keyPartType[p] == kLandmarkPartType) {
            item.pointNum = std::min(count, FACE_MAX_POINTS);
            // Points are stored as x, y pairs, hence the factor 2: after a first part of 5 points,
            // the landmarks start at element 10.
            const int32_t* src = face.keyPoints + 2 * offset;
            for (int32_t i = 0; i < item.pointNum; ++i) {
                item.points[i][0] = src[2 * i];
                item.points[i][1] = src[2 * i + 1];
            }
            break;
        }
        offset += count;
    }

    item.confidenceNum = std::min(face.keyPointConfsNum, FACE_MAX_CONFIDENCES);
    for (int32_t i = 0; i < item.confidenceNum; ++i) item.confidences[i] = face.keyPointConfs[i];
    item.faceScore = face.keyPointConfs[0];
    for (int i = 0; i < 3; ++i) item.keyPoses[i] = truncToInt(face.keyPoses[i]);
    item.ageType = 0;
    item.genderType = 1;

    item.rotation = rotationFromRoll(face.roll);
    BLOGD("img_wh %-4d %-4d roll %-3d yaw %-3d pitch %-3d", width, height, item.roll, item.yaw, item.pitch);

    // Seeded inside out so that the first point replaces both ends. With no landmark points it
    // stays inverted and is rejected below for an image of non-zero size.
    int32_t box[4] = {width, height, 0, 0};
    for (int32_t i = 0; i < item.pointNum; ++i) {
        box[0] = std::min(box[0], item.points[i][0]);
        box[1] = std::min(box[1], item.points[i][1]);
        box[2] = std::max(box[2], item.points[i][0]);
        box[3] = std::max(box[3], item.points[i][1]);
    }
    box[2] = std::min(box[2], width);
    box[3] = std::min(box[3], height);
    box[0] = std::max(box[0], 0);
    box[1] = std::max(box[1], 0);
    const int32_t boxW = box[2] - box[0];
    const int32_t boxH = box[3] - box[1];
    // Zero width or height passes here, but expandBox has nothing to scale then and returns an
    // error.
    if (boxW < 0 || boxH < 0) {
        BLOGW("invalid box! img_wh %-4d %-4d boxBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", width, height, box[0],
              box[1], box[2], box[3], boxW, boxH);
        return failBox(index, BILTA_ERR_PARAM);
    }
    // Clearing the low bit rounds each non-negative edge down to even, so 101 becomes 100. The
    // faceBox below starts from the unrounded box.
    for (int i = 0; i < 4; ++i) item.landmarkBox[i] = box[i] & ~1;

    float ratios[4];
    faceCropRatios(cropRatio, item.yaw, item.rotation, ratios);
    const int ret = expandBox(item.faceBox, box, ratios, width, height, kFaceBoxAlign);
    if (ret != BILTA_OK) {
        BLOGE("expandBox for faceBox failed! ret %d", ret);
        return failBox(index, ret);
    }

    item.index = index;
    item.iqaScore = kDefaultIqaScore;
    return BILTA_OK;
}
