// The skin-soften adapter: prepares the frame, the skin mask and the faces' outlines for the
// soften engine and runs it.
#pragma once

#include <cstdint>
#include <vector>

#include "config/face_item.h"
#include "vimage.h"

// Softens the skin of src (NV12 or NV21) into dst of the same size. levels[0] is the frame's
// level, levels[i] that of face i (0..20). 0, or a non-zero status; dst then need not hold the
// frame.
int skinSoftenProcess(const std::vector<FaceItem>& faces, const std::vector<int32_t>& levels, const VImage& src,
                      const VImage& skinMask, const VImage& dst);
