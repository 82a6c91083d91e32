// The CPU soften of the skin-soften engine: the entry, the dispatch, the band pipeline over the luma
// Laplacian pyramid and the chroma pyramids, and their kernels.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_soften/moxcss_param.h"

// ---- entry and dispatch (moxcss_process.cpp)
// Softens out (a copy of in when their planes differ) under the engine's masks. 0; -1 null; 2 sizes
// differ; -4 formats differ; 3 no levels, a side below 16 or odd; -2 memory; a stage's status.
int MOXCSS_Process(SkinSoftenEngine* engine, const VImage* in, VImage* out);
// The soften stage over the masks of the mask stage; only an NV21 working format is processed.
int VProCurrentSkinArea(SkinSoftenEngine* engine, const VImage* in, VImage* out);
// The OpenCL road over an NV21 output in place (vsoften_gpu.cpp). 0; 2 bad level count or a failed
// pipeline run; 3 the road cannot take the frame (the caller softens on the CPU); -2 memory; the
// status of a failed preparation step.
int yuvSoften_CL(SkinSoftenEngine* engine, VImage* out);

// ---- band pipeline (vsoften_band.cpp)
struct SoftenTask {
    VMask pblkIn;                // the whole input luma plane
    VImage pimgOut;              // the output descriptor
    int32_t prtOutputValid[4];   // frame rows this band writes (left, top, right, bottom)
    int32_t prtPyPad[4];         // sides with a neighbour band: 8, else 0
    int64_t lPadW;
    int64_t lPadH;
    int32_t taskID;
    int32_t* pFlag;              // one per band: the band has read its input (atomic access)
    SkinSoftenEngine* pEngine;
    int64_t lResult;             // the band's status
    VImage pimgIn;               // the frame whose chroma the band reads when set, else pimgOut
};

// Longest wait of a band for its neighbours, in microseconds.
constexpr int64_t kSoftenBandWaitUs = 2000000;

int yuvSoften_MThread(SkinSoftenEngine* engine, const VImage* src, VImage* dst);
// The first failing band's status in index order, else 0; -5 a frame too small for the bands.
int _LuminThreadSeg(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* out, SoftenTask* tasks,
                    int32_t* flags);
int _PyNL_U8_OneBlkTask(void* tasks, uint32_t index, uint32_t reserved);
int _PyNL_U8_OneBlk(SkinSoftenEngine* engine, const VMask* blkIn, const VImage* out, const int32_t* outputValid,
                    const int32_t* pyPad, int64_t padW, int64_t padH, int32_t taskID, int32_t* flags);
// flags: one per level, zeroed by the caller; count zeroed by the caller.
int VGetUVProcFlags(void* mem, const int32_t* deColorBlockLevel, int64_t enableSkinColor, int32_t levels,
                    int64_t* flags, int32_t* count);
// outRect in chroma rows; uvRect: the level-0 chroma rectangle (its top is the first valid row).
int VMergeUV(void* mem, const int32_t* outRect, const int32_t* uvRect, const VMask* v, const VMask* u,
             uint8_t* chroma, int32_t pitch);
// The input rows a band reads (view) and the margins to mirror (left, top, right, bottom).
int VGetBandBlock(const VMask* blkIn, const int32_t* outputValid, const int32_t* pyPad, int64_t padW, int64_t padH,
                  VMask* view, int32_t* margins);
// Band starts (n + 1 rows, the last = height) of the split; 0 or -5.
int VSoftenBandRows(int32_t height, int32_t width, int32_t levels, int32_t tasks, int32_t* starts);

// ---- pyramid kernels (vsoften_pyramid.cpp)
// dst = 3x3 binomial reduction of src; res = src - up-sampled dst as signed bytes (res may be src).
void pyrDownU8(const VImage* src, VImage* res, VImage* dst);
// *levels null: n levels are made here (free with VImgFree and VMemFree(nullptr, *levels)).
int buildGaussPyramid(const VImage* src, VImage** levels, int32_t n);
int _VPyrLaplacian(void* mem, uint8_t* data, int32_t pitch, int32_t width, int32_t height, int32_t nextWidth,
                   int32_t nextHeight, uint8_t* nextData, int32_t nextPitch);
// out = residual + up-sampled coarse, clamped to 0..255 (out may be res).
int pyrUpAddU8(const VImage* res, const void* unused0, const void* unused1, const VImage* coarse, VImage* out);
int _VPySynthesisBlk_U8(uint8_t* data, int32_t pitch, int32_t width, int32_t height, const uint8_t* nextData,
                        int32_t nextPitch, int32_t nextWidth, int32_t nextHeight);
// Pixels of a level whose residual byte could not hold the difference to the up-sampled coarser
// level: their offsets (row x pitch + column) and what the byte fell short by.
struct VPyrClips {
    int32_t num;
    int32_t* offset;
    int16_t* excess;
};
// _VPyrLaplacian of level into next, noting the residuals that clip; scratch (at least the level's
// size) takes a copy of the level. 0; -1 null; 2 scratch too small; -2 memory.
int VPyrLaplacianClips(void* mem, VMask* level, VMask* next, VMask* scratch, VPyrClips* clips);
// _VPySynthesisBlk_U8 of level from next, then every clipped residual that no step has changed since
// gets back its shortfall, so an untouched level comes back exactly.
int VPySynthesisClips(VMask* level, const VMask* next, VPyrClips* clips);
void VPyrClipsFree(void* mem, VPyrClips* clips);
// out = (b (255 - m) + a m) / 255 with the mask sampled at b's scale from row rect[1] on.
int _BlendWithMask_U8(const VMask* a, const VMask* b, const VMask* mask, const int32_t* rect, VMask* out);
int _VDeBlackHead(VMask* res, const VMask* mskBH, const int32_t* rect, const int32_t* absRect, int32_t strength);

// ---- non-local filters (vsoften_nl.cpp)
// Rectangles: the band's area in the level, its neighbour flags, its absolute area.
int VFilter_NL_U8_Ext(void* mem, VMask* level, const int32_t* valid, const int32_t* pad, const int32_t* absRect,
                      const VMask* mask, int32_t step, int32_t radius, int32_t weight, int32_t detailLevel);
int VFilter_SNL_U8_Ext(void* mem, VMask* level, const int32_t* valid, const int32_t* pad, const int32_t* absRect,
                       const VMask* mask, int32_t step, int32_t radius, int32_t weight, int32_t detailLevel);

// ---- chroma pyramids (vsoften_uv.cpp)
int VSplitUV(void* mem, const uint8_t* chroma, int32_t pitch, const int32_t* pyPad, const int32_t* outRect,
             const int32_t* uvIn, VMask* first, VMask* second);
int VGetPyramid_neon(void* mem, int32_t levels, VMask* second, VMask* first, VMaskS16* secondRes,
                     VMaskS16* firstRes);
int _VAnalysisBlock_i16_neon(void* mem, const VMask* fine, const VMask* coarse, VMaskS16* res);
int VSynthesisBlk_i16_neon(void* mem, const VMaskS16* res, const VMask* coarse, VMask* fine);
