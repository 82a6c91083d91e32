/* Public C interface of libzamu_bilta: records, set-param keys, status codes and the ten calls. */
#ifndef ZAMU_BILTA_H
#define ZAMU_BILTA_H

#include <stddef.h>
#include <stdint.h>

#include "vimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BILTA_API __attribute__((visibility("default")))

#define MAX_FACE_NUM 5
#define MAX_QIV_FACE_NUM 30

/* Face boxes, key points and landmark points lie within -kBiltaMaxCoord..kBiltaMaxCoord; every
 * float of the records is finite. A call given anything else returns BILTA_ERR_PARAM and stores
 * nothing. */
#define kBiltaMaxCoord 65536
/* kBiltaKeyUIHDRatio and kBiltaKeyUISPRatio take 0..kBiltaMaxUIRatio. */
#define kBiltaMaxUIRatio 100.0f
/* The ratios and weights of a QIVFaceParam, in percent, lie within -kBiltaMaxQIVRatio..kBiltaMaxQIVRatio,
 * the -1000..1000 of the configuration file's ratio and weight lists; a retouch-tool call given
 * anything else returns BILTA_ERR_PARAM and writes nothing. */
#define kBiltaMaxQIVRatio 100000

/* Status codes of every call; other codes of the library pass up unchanged. */
enum BiltaStatus {
    BILTA_OK = 0,
    BILTA_ERR_EXCEPTION = 2,   /* an exception reached the interface */
    BILTA_ERR_PARAM = 3,       /* invalid argument or image */
    BILTA_ERR_UNSUPPORTED = 4, /* unsupported key or data type */
    BILTA_ERR_NOMEM = 5,
    BILTA_ERR_STATE = 6,   /* wrong state, missing configuration element, kernel or net */
    BILTA_ERR_INVALID = 8, /* invalid configuration record, or no network for a face */
    BILTA_ERR_FILE = 18,   /* configuration or model file missing, rejected or invalid */
    BILTA_ERR_ABORTED = 4096
};

/* Keys of zamuBiltaSetParam and the records their values point to. */
enum BiltaParamKey {
    kBiltaKeyReserved = 0x10100,     /* any value; nothing done */
    kBiltaKeyDumpPrefix = 0x20100,   /* const char*: dump file prefix */
    kBiltaKeyFaceAttrs = 0x20101,    /* BiltaFaceAttrList */
    kBiltaKeySliderVal = 0x20102,    /* int32_t, clamped to 0..100 */
    kBiltaKeyMoleSwitch = 0x20103,   /* int32_t */
    kBiltaKeyUIHDRatio = 0x20104,    /* float, 0..kBiltaMaxUIRatio */
    kBiltaKeyUISPRatio = 0x20105,    /* float, 0..kBiltaMaxUIRatio */
    kBiltaKeySilkwormInfo = 0x20106, /* BiltaLandmarkList */
    kBiltaKeyGlassesInfo = 0x20107,  /* BiltaLandmarkList */
    kBiltaKeyDepthInfo = 0x20108,    /* BiltaDepthInfo */
    kBiltaKeyGainmapInfo = 0x20109   /* BiltaGainmapInfo */
};

/* Read only during zamuBiltaCreate. */
typedef struct BiltaCreateParam {
    void* pAllocCtx;          /* caller's allocator context, may be null */
    const char* confPath;     /* XML configuration file, required */
    const char* dumpPath;     /* dump folder; null keeps the process-wide dump settings */
    const uint8_t* pCpuFlags; /* eight bytes, CPU 0 to 7, nonzero admits the CPU; may be null */
    int32_t logLevel;
} BiltaCreateParam;

/* One face of the camera's face detector. */
typedef struct BiltaFaceInfo {
    int32_t faceID;
    int32_t faceRect[4]; /* left, top, right, bottom */
    float confidence;
    int32_t roll;
    int32_t yaw;
    int32_t pitch;
    int32_t gauzeMaskFlag;
    int32_t gauzeMask[4];
    const int32_t* keyPoints; /* keyPointNum x, y pairs; the parts' points one after another */
    int64_t reserved;         /* not read */
    int32_t keyPointNum;
    const float* keyPointConfs;
    int32_t keyPointConfsNum;
    float keyPoses[3];
    int32_t keyPartNum;
    int32_t keyPartType[10];
    int32_t keyPartPointNum[10];
} BiltaFaceInfo;

typedef struct BiltaInitParam {
    int32_t reserved; /* not read */
    int32_t format;   /* frame format, recorded only */
    int32_t width;
    int32_t height;
    int32_t devRotation; /* 0, 90, 180, 270 or 360 */
    int32_t isoValue;
    float luxIndex;
    float drcGain;
    float lensRatio;
    float digitalZoom;
    float uiZoom;
    int32_t faceNum;
    const BiltaFaceInfo* pFaceInfos; /* faceNum records; required when faceNum > 0 */
} BiltaInitParam;

typedef struct BiltaProcParam {
    VImage srcImg;      /* camera frame, NV12 or NV21 */
    VImage dstImg;      /* output frame, NV12 or NV21 */
    VImage segMasks[3]; /* grey segmentation masks of the same scene; the skin mask is 0 on skin */
} BiltaProcParam;

/* Retouch-tool record of one face; ratios and weights are integers in percent (kBiltaMaxQIVRatio). */
typedef struct QIVBodyNetParam {
    int32_t bodyNetType; /* -1: no body network */
    int32_t bodyNetOutRatios[7];
    int32_t bodydetailRatios[7];
} QIVBodyNetParam;

typedef struct QIVHDNetParam {
    int32_t hdNetType;
    int32_t hdNetOutRatios[7];
    int32_t blendRatios[7];
} QIVHDNetParam;

typedef struct QIVFaceNetParam {
    int32_t faceNetType;
    int32_t skinSoften;
    int32_t depouch;
    int32_t deblemish;
    int32_t moleRemoval;
    int32_t fiveSenseRatios[4];
    int32_t faceSkinRatios[4];
    int32_t faceHairRatios[4];
    int32_t bodyOtherRatios[4];
    int32_t silkwormRatios[4];
    int32_t faceGainR[4];
    int32_t faceGainG[4];
    int32_t faceGainB[4];
    int32_t struFusionRatios[4];
    int32_t blendRatios[7];
} QIVFaceNetParam;

typedef struct QIVMoleNetParam {
    int32_t moleNetType;
    int32_t score;
    int32_t c0;
    int32_t c1;
} QIVMoleNetParam;

typedef struct QIVFusionParam {
    int32_t colorFix;
    int32_t detailFusionRatios[7];
    int32_t sharpenWeights[7];
} QIVFusionParam;

typedef struct QIVFaceParam {
    QIVBodyNetParam bodyNetParam;
    QIVHDNetParam hdNetParam;
    QIVFaceNetParam faceNetParam;
    QIVMoleNetParam moleNetParam;
    QIVFusionParam fusion;
} QIVFaceParam;

/* qivParamNum (1 to MAX_QIV_FACE_NUM) records follow the count; record i applies to face i. */
typedef struct QIVParams {
    int32_t qivParamNum;
    QIVFaceParam qivFaceParams[MAX_QIV_FACE_NUM];
} QIVParams;

/* Static record returned by zamuBiltaGetVersion. */
typedef struct BiltaVersion {
    int32_t major;
    int32_t minor;
    int32_t patch;
    int32_t build;
    const char* versionText; /* "libzamu_bilta V3.5.0.13" */
    const char* buildText;   /* "Compiled on <date> at <time>" */
} BiltaVersion;

typedef struct BiltaFaceAttr {
    int32_t faceID;
    int32_t ageType; /* age class 0 to 6 */
    float ageScores[7];
    int32_t genderType;
    float genderScores[2];
} BiltaFaceAttr;

/* Under-eye (silkworm) or glasses landmarks of one face. */
typedef struct BiltaLandmarkInfo {
    int32_t faceID;
    int32_t labelNum; /* at most 2 */
    int32_t label[2];
    int32_t pointNum; /* at most 24 */
    int32_t points[24][2];
    int32_t confidenceNum; /* at most 2 */
    float confidences[2];
} BiltaLandmarkInfo;

typedef struct BiltaDepthInfo {
    int32_t type;
    float fb; /* finite, at least 0 */
    int32_t focusPoint[2];
    int32_t focusRect[4];
    VImage* depth; /* only the pointer is kept: the image must outlive the process calls using it */
} BiltaDepthInfo;

typedef struct BiltaGainmapInfo {
    int32_t type;
    VImage* gainmap; /* kept like BiltaDepthInfo.depth; written in place by process */
} BiltaGainmapInfo;

/* Values of kBiltaKeyFaceAttrs and of kBiltaKeySilkwormInfo / kBiltaKeyGlassesInfo. */
typedef struct BiltaFaceAttrList {
    int32_t num; /* at most MAX_FACE_NUM are kept */
    const BiltaFaceAttr* attrs;
} BiltaFaceAttrList;

typedef struct BiltaLandmarkList {
    int32_t num; /* at most MAX_FACE_NUM are kept */
    const BiltaLandmarkInfo* infos;
} BiltaLandmarkList;

BILTA_API void* zamuBiltaCreate(const BiltaCreateParam* param);
BILTA_API int32_t zamuBiltaSetParam(void* handle, int32_t key, void* value);
BILTA_API int32_t zamuBiltaGetParam(void* handle, int32_t key, void* value);
BILTA_API int32_t zamuBiltaInit(void* handle, const BiltaInitParam* param);
BILTA_API int32_t zamuBiltaProcess(void* handle, const BiltaProcParam* param);
BILTA_API int32_t zamuQIVToolProcess(void* handle, const BiltaProcParam* procParam, const QIVParams* qivParams);
BILTA_API int32_t zamuBiltaAbort(void* handle);
BILTA_API int32_t zamuBiltaUninit(void* handle);
BILTA_API int32_t zamuBiltaDestroy(void* handle);
BILTA_API const BiltaVersion* zamuBiltaGetVersion(void);

#ifdef __cplusplus
}
#endif

/* Layouts the callers build by hand: checked for C and C++ alike. */
#if defined(__cplusplus)
#define BILTA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BILTA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef BILTA_STATIC_ASSERT
BILTA_STATIC_ASSERT(sizeof(QIVBodyNetParam) == 15 * 4, "QIVBodyNetParam layout");
BILTA_STATIC_ASSERT(sizeof(QIVHDNetParam) == 15 * 4, "QIVHDNetParam layout");
BILTA_STATIC_ASSERT(sizeof(QIVFaceNetParam) == 48 * 4, "QIVFaceNetParam layout");
BILTA_STATIC_ASSERT(sizeof(QIVMoleNetParam) == 4 * 4, "QIVMoleNetParam layout");
BILTA_STATIC_ASSERT(sizeof(QIVFusionParam) == 15 * 4, "QIVFusionParam layout");
BILTA_STATIC_ASSERT(sizeof(QIVFaceParam) == 97 * 4, "QIVFaceParam is 97 i32");
BILTA_STATIC_ASSERT(offsetof(QIVFaceParam, hdNetParam) == 15 * 4, "QIVFaceParam layout");
BILTA_STATIC_ASSERT(offsetof(QIVFaceParam, faceNetParam) == 30 * 4, "QIVFaceParam layout");
BILTA_STATIC_ASSERT(offsetof(QIVFaceParam, moleNetParam) == 78 * 4, "QIVFaceParam layout");
BILTA_STATIC_ASSERT(offsetof(QIVFaceParam, fusion) == 82 * 4, "QIVFaceParam layout");
BILTA_STATIC_ASSERT(offsetof(QIVParams, qivFaceParams) == 4, "records follow the count directly");
BILTA_STATIC_ASSERT(sizeof(QIVParams) == 4 + MAX_QIV_FACE_NUM * 97 * 4, "QIVParams layout");
BILTA_STATIC_ASSERT(sizeof(BiltaProcParam) == 5 * sizeof(VImage), "BiltaProcParam layout");
BILTA_STATIC_ASSERT(offsetof(BiltaProcParam, segMasks) == 2 * sizeof(VImage), "BiltaProcParam layout");
BILTA_STATIC_ASSERT(sizeof(BiltaFaceAttr) == 48, "BiltaFaceAttr layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceAttr, genderType) == 36, "BiltaFaceAttr layout");
BILTA_STATIC_ASSERT(sizeof(BiltaLandmarkInfo) == 224, "BiltaLandmarkInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaLandmarkInfo, points) == 20, "BiltaLandmarkInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaLandmarkInfo, confidenceNum) == 212, "BiltaLandmarkInfo layout");
#if UINTPTR_MAX == 0xffffffffffffffffu
/* 64-bit targets (AArch64 and the x86-64 host). */
BILTA_STATIC_ASSERT(sizeof(BiltaCreateParam) == 40, "BiltaCreateParam layout");
BILTA_STATIC_ASSERT(offsetof(BiltaCreateParam, logLevel) == 32, "BiltaCreateParam layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, keyPoints) == 56, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, reserved) == 64, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, keyPointNum) == 72, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, keyPointConfs) == 80, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, keyPoses) == 92, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaFaceInfo, keyPartPointNum) == 148, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(sizeof(BiltaFaceInfo) == 192, "BiltaFaceInfo layout");
BILTA_STATIC_ASSERT(offsetof(BiltaInitParam, uiZoom) == 40, "BiltaInitParam layout");
BILTA_STATIC_ASSERT(offsetof(BiltaInitParam, pFaceInfos) == 48, "BiltaInitParam layout");
BILTA_STATIC_ASSERT(sizeof(BiltaInitParam) == 56, "BiltaInitParam layout");
BILTA_STATIC_ASSERT(sizeof(BiltaVersion) == 32, "BiltaVersion layout");
BILTA_STATIC_ASSERT(offsetof(BiltaDepthInfo, depth) == 32, "BiltaDepthInfo layout");
BILTA_STATIC_ASSERT(sizeof(BiltaDepthInfo) == 40, "BiltaDepthInfo layout");
BILTA_STATIC_ASSERT(sizeof(BiltaGainmapInfo) == 16, "BiltaGainmapInfo layout");
BILTA_STATIC_ASSERT(sizeof(BiltaFaceAttrList) == 16, "BiltaFaceAttrList layout");
BILTA_STATIC_ASSERT(sizeof(BiltaLandmarkList) == 16, "BiltaLandmarkList layout");
#endif
#undef BILTA_STATIC_ASSERT
#endif

#endif
