// Built-in face data of the 400 x 560 template frame: the template masks, the template landmark
// sets and the triangle meshes over them. Everything is read-only and lives as long as the library.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"  // GetTemplOutlineJson

constexpr int32_t FACE_TEMPL_WIDTH = 400;
constexpr int32_t FACE_TEMPL_HEIGHT = 560;

// Template masks: FACE_TEMPL_WIDTH x FACE_TEMPL_HEIGHT bytes, pitch FACE_TEMPL_WIDTH. Drawn once, at
// the first call of any of them (thread-safe).
const uint8_t* GetTemplFaceSkinMsk();
const uint8_t* GetTemplSkinColorMsk();
const uint8_t* GetTemplDetailWeightMsk();
const uint8_t* GetTemplFaceMsk();
const uint8_t* GetTemplSkinMsk();
const uint8_t* GetTemplSkinWeightMsk();
const uint8_t* GetTemplLowFreqWeightMsk();
const uint8_t* GetTemplBlackHeadMsk();
const uint8_t* GetTemplCFMsk();
const uint8_t* GetTemplSkinColorMsk2();
const uint8_t* GetTemplDecolorMsk();
const uint8_t* GetTemplLowFreqMsk();
const uint8_t* GetTemplSkinQualityMsk();
const uint8_t* GetTemplFiveOrganMsk();

// Template landmarks, (x, y) pairs: 95 points, and the same 95 followed by 8 more.
constexpr int32_t kTemplPts95Num = 95;
constexpr int32_t kTemplPts103Num = 103;
const int32_t* GetTemplPts95pt();
const int32_t* GetTemplPts103pt();

// Index triples over the landmarks followed by the four box corners (95..98 or 103..106).
constexpr int32_t kTemplTri95Num = 186;
constexpr int32_t kTemplTri103Num = 202;
const int32_t* GetTemplTri95pt();
const int32_t* GetTemplTri103pt();

// Delaunay mesh of the 98-point set (the 95 landmarks, then (211, 36) above the forehead and (108, 86),
// (301, 91) above the temples; 92..94 unused), positive orientation (x right, y down), built once.
constexpr int32_t kTemplTri98Num = 166;
// Null when the mesh could not be built (its triangulation failed to allocate).
const int32_t* GetTemplTri98pt();
// Fixed mesh over the 98-point set followed by the corners of the framing box: 98 top-left,
// 99 bottom-left, 100 bottom-right, 101 top-right.
constexpr int32_t kTemplTri98CornerNum = 198;
const int32_t* GetTemplTri98ptCorner();

// Mesh over the 95 points of the template outline text (92 and 94 unused).
constexpr int32_t kTemplTriFiveOrganNum = 161;
extern const int32_t kTemplTriFiveOrgan[kTemplTriFiveOrganNum * 3];
