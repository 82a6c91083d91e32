// Building a face record from the caller's face, and choosing each face's size class and
// networks: box expansion, face and body classification.
#pragma once

#include <cstdint>

#include "config/face_item.h"
#include "config/bilta_cnf.h"
#include "zamu_bilta.h"

enum FaceClass : int32_t { kFaceClassMin = 0, kFaceClassMid = 1, kFaceClassMax = 2, kFaceClassSup = 3 };

// "min_face", "mid_face", "max_face", "sup_face"; "unknown_face" for any other value.
const char* faceClassName(int32_t faceType);

// Fills item from face number index of param: key points of the landmark part, rotation from the
// roll, landmark box and the face box grown by cropRatio (left, top, right, bottom) and aligned
// to 16. 0, or 3 for a face without usable landmarks or box (item keeps valid = 1).
int initFaceItem(FaceItem& item, int32_t index, const BiltaInitParam& param, const float cropRatio[4]);

// Grows in by ratio x its size on each side, clips it to the image, gives it a size that is a
// multiple of align (the largest that fits near the image size) and even corners, centred on
// the clipped box. 0, or 3 when the clipped box is empty (out is then not written).
int expandBox(int32_t out[4], const int32_t in[4], const float ratio[4], int32_t width, int32_t height,
              int32_t align);

// Size class and net ids of an admitted face from the effect configuration's face conditions.
// 0, or 8 when the face is too big, fits no class, scores too low or lacks a net its mode needs.
int selectFaceNetModel(FaceItem& face, const EffectConfig& effect, int32_t algoMode, bool iqaUse);

// Body type and body net id from the body box. 0, or 8 (bodyNetId then -1).
int selectBodyNetModel(FaceItem& face, const BodyEffectConfig& body);
