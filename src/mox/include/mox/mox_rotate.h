// Rotation of gray planes, luma planes and NV12/NV21 frames by quarter turns.
#pragma once

#include <cstdint>

#include "vimage.h"

// Angles: 90, -270 (clockwise), 180, -180, 270, -90 (counter-clockwise); rows are destination rows.
int moxRotateYRestrictAngle(const VImage* src, VImage* dst, int32_t angle);
int moxRotateYRestrictAngleRows(const VImage* src, VImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd);
// Two interleaved chroma views (width counted in pairs); a pair moves as one unit.
int moxRotateUVRestrictAngleRows(const VImage* src, VImage* dst, int32_t angle, int32_t rowStart, int32_t rowEnd);
// Whole NV12 or NV21 frame; with a core list the frame is cut into 4 bands per selected core.
int moxRotateNV21orNV12RestrictAngle(const VImage* src, VImage* dst, int32_t angle, const uint8_t* coreList,
                                     uint32_t coreLen);

struct MoxRotateBandTask {
    int32_t index;
    int32_t count;
    const VImage* src;
    VImage* dst;
    int32_t angle;
    VImage srcUV;
    VImage dstUV;
};

// Band index of count of both planes: luma rows H*i/n..H*(i+1)/n and the chroma rows likewise.
int moxRotateBandTask(const MoxRotateBandTask& task);
