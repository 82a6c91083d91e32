// The record of one face of the frame: geometry, landmarks, net ids, per-stage result codes,
// quality values, effect ratios and the images of the face's stages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/bilta_cnf.h"  // INVALID_NID
#include "runtime/opencl_context.h"
#include "vimage.h"

constexpr int32_t FACE_MAX_POINTS = 128;
constexpr int32_t FACE_MAX_CONFIDENCES = 10;
constexpr int32_t FACE_EXT_MAX_POINTS = 24;
constexpr int32_t FACE_NET_OUT_MAX = 4;
constexpr int32_t REGION_WEIGHT_NUM = 7;

// Order of the region weights: hair, eye, eyebrow, mouth, skin, portrait, background.
enum RegionWeightIndex : int32_t {
    kRegionHair = 0,
    kRegionEye = 1,
    kRegionEyebrow = 2,
    kRegionMouth = 3,
    kRegionSkin = 4,
    kRegionPortrait = 5,
    kRegionBackground = 6,
};

// A table of region weights with its use flag.
struct RegionWeights {
    int32_t use;
    float weights[REGION_WEIGHT_NUM];
};

// Per-image channel gains of the face-net outputs.
struct FaceSkinGain {
    int32_t use;
    int32_t rgains[4];
    int32_t ggains[4];
    int32_t bgains[4];
};

// The caller's silkworm (under-eye) or glasses landmarks of one face.
struct FaceLandmarkExt {
    int32_t labelNum;
    int32_t label[2];
    int32_t pointNum;
    int32_t points[FACE_EXT_MAX_POINTS][2];
    int32_t confidenceNum;
    float confidences[2];
};

// A stage's result code. Steps the graph leaves unordered read the code another step of the
// same face may be storing (a failing net init while the masks are built), so every access is
// atomic; relaxed order suffices, the graph's edges order the data the codes guard.
class StageCode {
public:
    StageCode(int32_t code = 0) : code_(code) {}
    StageCode(const StageCode& other) : code_(other.load()) {}
    StageCode& operator=(const StageCode& other) { return *this = other.load(); }
    StageCode& operator=(int32_t code) {
        code_.store(code, std::memory_order_relaxed);
        return *this;
    }
    StageCode& operator|=(int32_t code) {
        code_.fetch_or(code, std::memory_order_relaxed);
        return *this;
    }
    operator int32_t() const { return load(); }
    int32_t load() const { return code_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> code_;
};

// An image on a share buffer: the CPU view, the buffer record and the OpenCL view of the same
// memory. Copies share the buffer; only the stages' release steps free it.
struct IonImage {
    VImage img;
    cl_mem_ion_host_ptr ion;
    std::shared_ptr<cl::Image2D> cl;
};

struct FaceItem {
    uint8_t valid;
    int32_t index;
    int32_t faceType;
    int32_t faceID;
    int32_t roll, yaw, pitch;
    int32_t rotation;
    int32_t faceRect[4];
    int32_t landmarkBox[4];
    int32_t faceBox[4];
    int32_t faceBoxOut[4];
    int32_t gainmapBox[4];
    int32_t hairBox[4];
    int32_t hairSearchBox[4];
    float faceScore;
    int32_t pointNum;
    int32_t points[FACE_MAX_POINTS][2];
    int32_t confidenceNum;
    float confidences[FACE_MAX_CONFIDENCES];
    int32_t keyPoses[3];
    int32_t resizeMethod;
    int32_t netInResizeMethod;
    int32_t blendPath;
    int32_t colorFix;
    int32_t moire;
    int32_t ageType;
    int32_t genderType;
    uint8_t childMode;
    uint8_t hairFound;
    FaceLandmarkExt silkworm;
    FaceLandmarkExt glasses;
    int32_t moleRemoval;
    int32_t skinSoftenVal;
    float fiveSenseRatios[4];
    float faceSkinRatios[4];
    float faceHairRatios[4];
    float bodyOtherRatios[4];
    float silkwormRatios[4];
    FaceSkinGain faceSkinGain;
    float struFusionRatios[4];
    RegionWeights skinFusionRatios;
    RegionWeights HDSkinFusionRatios;
    float moleFusionRatios[4];  // score threshold, iou threshold, c0, c1
    int32_t maxDet;
    int32_t blurRadius;
    RegionWeights detailWeight;
    RegionWeights SRDetailWeight;
    RegionWeights SRFusionWeight;
    RegionWeights sharpenWeight;
    float hairFusionRatio;
    int32_t bodyType;
    int32_t bodyNetId;
    StageCode bodyNetRes;
    int32_t bodyBox[4];
    int32_t bodySearchBox[4];
    RegionWeights bodyFusionRatios;
    RegionWeights bodyDetailWeight;
    float hdFusionRatios[REGION_WEIGHT_NUM];
    int32_t faceHDNetId;
    int32_t faceNetId;
    int32_t moleNetId;
    int32_t sutNetId;
    int32_t hairNetId;
    int32_t SRNetId;
    StageCode faceHDNetRes;
    int32_t faceHDNetFallback;
    StageCode faceNetRes;
    StageCode moleNetRes;
    StageCode sutNetRes;
    StageCode hairNetRes;
    StageCode SRNetRes;
    StageCode gainmapRes;
    int32_t laplacianUsed;
    float laplacian;
    int32_t portMaskVal;
    int32_t iqaUsed;
    float iqaRatio;
    float iqaRatioSkin;
    float iqaScore;
    float distanceFactor;

    // Images written by the blend-mask builders (Gray), made by the stages before the builders run.
    IonImage fiveSenseBlendMask;
    IonImage faceSkinBlendMask;
    IonImage faceHairBlendMask;
    IonImage silkwormBlendMask;
    IonImage hdOutBlendMask;
    IonImage hdSkinBlendMask;
    IonImage struBlendMask;
    IonImage skinBlendMask;
    IonImage detailMask;
    IonImage detailSRMask;
    IonImage SRFusionMask;
    IonImage sharpenMask;
    IonImage faceSkinGainMask;
    IonImage moleNetIn;  // R8G8B8; its size is the mole decoder's input geometry
    IonImage moleBlendMask;
    IonImage hairBlendMask;
    IonImage bodyBlendMask;
    IonImage bodyNetMask;
    IonImage bodyDetailMask;

    // The face-net input (R8G8B8) and outputs; the HD stage makes the input when the face-net
    // stage has not.
    IonImage faceNetIn;
    IonImage faceNetInFloat;
    IonImage faceNetInAigc;
    IonImage faceNetOuts[FACE_NET_OUT_MAX];
    IonImage faceNetOutsFloat[FACE_NET_OUT_MAX];
    IonImage faceNetOutsAigc[FACE_NET_OUT_MAX];
    // The face blend (structure-net input) and the structure-net output, both at the face net's
    // output size; a structure net of another size runs on the scaled pair, resampled to and from
    // them (unallocated when the sizes agree).
    IonImage sutNetIn;
    IonImage sutNetOut;
    IonImage sutNetInScaled;
    IonImage sutNetOutScaled;
    // The HD net's sets: 8-bit, float (data type 1) and diffusion; all three are made per face.
    IonImage faceHDNetIn;
    IonImage faceHDNetOuts[2];
    IonImage faceHDNetInFloat;
    IonImage faceHDNetOutsFloat[2];
    IonImage faceHDNetInAigc;
    IonImage faceHDNetOutsAigc[2];
    // The face crop inside the source frame (a view) and its OpenCL images; the resized and
    // rotated planes of the net input; the luma re-resized from the net size to the face box.
    VImage srcCropped;
    std::shared_ptr<cl::Image2D> srcCroppedYCL;
    std::shared_ptr<cl::Image2D> srcCroppedUVCL;
    std::shared_ptr<cl::Image2D> rotatedYCL;
    std::shared_ptr<cl::Image2D> rotatedUVCL;
    std::shared_ptr<cl::Image2D> rotatedUV444CL;
    std::shared_ptr<cl::Image2D> resizedYCL;
    std::shared_ptr<cl::Image2D> resizedUVCL;
    std::shared_ptr<cl::Image2D> resizedUV444CL;
    std::shared_ptr<cl::Image2D> reresizedYCL;

    // The body stage: the body box inside the source frame (a view), the net's input and its two
    // outputs (R8G8B8, net size), and the OpenCL luma images: the crop over the frame's memory,
    // at net size in frame orientation, turned upright, and back at the crop size.
    VImage bodyCropped;
    IonImage bodyNetIn;
    IonImage bodyNetOuts[2];
    std::shared_ptr<cl::Image2D> bodyCroppedYCL;
    std::shared_ptr<cl::Image2D> bodyResizedYCL;
    std::shared_ptr<cl::Image2D> bodyRotatedYCL;
    std::shared_ptr<cl::Image2D> bodyReresizedYCL;

    // The gain-map stage's CPU images, uw x uh (the face upright at gain-map resolution): the
    // face gain mask and the difference mask (Gray), the face as RGB and its blur, and the face
    // turned upright in the gain map's format when the face is turned.
    VImage gainmapFaceMask;
    VImage gainmapBlendMask;
    VImage gainmapFaceIn;
    VImage gainmapFaceBlur;
    VImage gainmapFaceRotated;

    // The hair stage: the hair box inside the source frame (a view), the net's input and output
    // (R8G8B8 at the net's input size); its blend mask is hairBlendMask.
    VImage hairCropped;
    IonImage hairNetIn;
    IonImage hairNetOut;
    // The hair net output's scale and zero point, kept at its forward: the output step may run
    // after the model's release.
    float hairOutScale = 1.0f;
    int32_t hairOutZeroPoint = 0;

    // The super-resolution stage: the net's input and output (R8G8B8), the luma of its input at
    // the crop's size and at its own size for the detail pass of the final blend, and whether
    // the frame's fusion mask failed (the net still runs, its output is taken unfused).
    IonImage SRNetIn;
    IonImage SRNetOut;
    std::shared_ptr<cl::Image2D> SRDetailSrcYCL;
    std::shared_ptr<cl::Image2D> SRDetailResizedYCL;
    uint8_t SRFusionMaskFailed;
};

inline int32_t boxWidth(const int32_t box[4]) { return box[2] - box[0]; }
inline int32_t boxHeight(const int32_t box[4]) { return box[3] - box[1]; }
