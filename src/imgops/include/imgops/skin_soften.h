// The skin-soften adapter: prepares the frame, the skin mask and the faces' outlines for the
// soften engine and runs it.
#pragma once

#include <cstdint>
#include <vector>

#include "config/face_item.h"
#include "vimage.h"

// Softens the skin of src (NV12 or NV21) into dst of the same size. levels[0] is the frame's
// level, levels[i] that of face i. skinMask: Gray, 0 on skin, any size. 0; 3 a skin mask without
// plane 0 or not Gray; 5 a temporary not made; the nearest resize's or the engine's status.
int skinSoftenProcess(const std::vector<FaceItem>& faces, const std::vector<int32_t>& levels, const VImage& src,
                      const VImage& skinMask, const VImage& dst);

struct FaceOutlines;
struct SkinSoftenParam;

// Words of the adapter's outline block: 5 faces x 103 points x 2, 5 x 8 face values, 5 x 3 poses.
constexpr int32_t kSoftenOutlineWords = 1085;
constexpr int32_t kSoftenMaxFaces = 5;

// The outline record over block (kSoftenOutlineWords words, zeroed here) for at most 5 faces.
void skinSoftenFillOutlines(const std::vector<FaceItem>& faces, int32_t* block, FaceOutlines* outlines);
// The engine's parameters for faceCount faces at the levels: the default scaled by levels[0].
void skinSoftenFillParam(int32_t faceCount, const std::vector<int32_t>& levels, SkinSoftenParam* param);
