// The configuration record: what the XML configuration file gives, and the block that
// set-param writes between frames.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zamu_bilta.h"

constexpr int MAX_MODEL_CONFIG_NUM = 24;    // ModelConfig and SDModelConfig records together
constexpr int MAX_EFFECT_CONFIG_NUM = 16;   // EffectConfig records; also BodyEffectConfig records
constexpr int MAX_SD_BASE_MODEL_NUM = 2;
constexpr int MAX_FACE_TYPE_POLICY_NUM = 2;  // FaceTypeConfig records per EffectConfig
constexpr int MAX_ADD_COND_NUM = 5;          // AddCond records per face condition
constexpr int MAX_IQA_SEG_NUM = 10;          // image-quality segments per face configuration
constexpr int AGE_GROUP_NUM = 7;
constexpr int GENDER_NUM = 2;                // 0 female, 1 male
constexpr int FACE_CLASS_NUM = 4;            // 0 Min, 1 Mid, 2 Max, 3 Sup
constexpr int CONFIG_PATH_LEN = 512;         // every path and node-name field, terminator included
constexpr int INVALID_NID = -1;

// By age group, gender and four region values.
using FusionRatioTable = float[AGE_GROUP_NUM][GENDER_NUM][4];
// By age group, gender and seven weights.
using FusionWeightTable = float[AGE_GROUP_NUM][GENDER_NUM][7];

// ---------------------------------------------------------------- base configuration

struct GlobalRunCondition {
    int32_t use;      // not read from the file
    int32_t lumType;  // 0: luminance is the ISO value, else the lux index
    int32_t minLum;
    int32_t maxLum;
    int32_t minRoll;
    int32_t maxRoll;
    int32_t minYaw;
    int32_t maxYaw;
    int32_t minPitch;
    int32_t maxPitch;
};

struct FaceBoxConfig {
    float faceCropRatio[4];  // left, top, right, bottom
};

struct SharpenConfig {
    int32_t method;
    float usmSigma;
    float usmWeight;
    int32_t usmThreshold;
    int32_t pyramidLevelNum;
    int32_t pyramidLevels[4];
};

struct SkinSoftenConfig {
    int32_t use;
    int32_t defaultSoftenLevel;
    int32_t procMode;  // frame-step order of the skin graph
};

struct StruMaskConfig {
    int32_t expandUse;
    int32_t eyeX, eyeY;
    int32_t mouthX, mouthY;
    int32_t nasX, nasY;
    int32_t swX, swY;
    int32_t blurUse;
    int32_t blurRadius;
    int32_t swBlurUse;
    int32_t swBlurRadius;
};

struct FaceMaskConfig {
    int32_t expandUse;
    int32_t eyeX, eyeY;
    int32_t mouthX, mouthY;
    int32_t EyebrowX, EyebrowY;
    int32_t nostrilX, nostrilY;
    int32_t swX, swY;
    int32_t fsBlurUse;
    int32_t fsBlurRadius;
    int32_t swBlurUse;
    int32_t swBlurRadius;
};

struct SilkwormConfig {
    float minScore;
};

struct MoleMaskConfig {
    int32_t expandUse;
    int32_t expandRadius[2];  // small face, big face
    int32_t blurUse;
    int32_t blurRadius[2];
};

// Image-quality (IQA) and moire (RIX) library settings.
struct IQAConfig {
    int32_t use;
    char path[CONFIG_PATH_LEN];
};

struct RIXConfig {
    int32_t use;
    char path[CONFIG_PATH_LEN];
};

struct BaseConfig {
    int32_t algoMode;
    int32_t maxFaceNum;
    int32_t useDrcGain;
    int32_t blendRate;
    GlobalRunCondition globalRunCond;
    FaceBoxConfig faceBoxConfig;
    SharpenConfig sharpenConfig;
    SkinSoftenConfig skinSoftenConfig;  // skin modes only
    StruMaskConfig struMaskConfig;      // skin modes only
    FaceMaskConfig faceMaskConfig;
    SilkwormConfig silkwormConfig;  // skin modes only
    MoleMaskConfig moleMaskConfig;  // skin modes only
    IQAConfig iqaConfig;
    RIXConfig rixConfig;
    int32_t colorFix;
    int32_t srColorFix;
    int32_t hairColorFix;
    int32_t smallFaceAreaThresh;
};

// ---------------------------------------------------------------- model configurations

// One configured network. A diffusion network's record is an SDModelConfig (kind 1) stored in
// the same slot; read it through static_cast after checking kind.
struct ModelConfig {
    virtual ~ModelConfig() = default;

    int32_t kind;  // 0 plain network, 1 diffusion network
    int32_t use;
    int32_t nid;
    int32_t device;
    int32_t engine;  // back end of the network runner; 6 is the Qualcomm back end
    int32_t bilta;
    int32_t thread;
    int32_t width;
    int32_t height;
    int32_t outWidth;
    int32_t outHeight;
    int32_t inRPadding;
    int32_t outRPadding;
    int32_t dataType;
    char ModelPath[CONFIG_PATH_LEN];
    char BinPath[CONFIG_PATH_LEN];
    char InputNode[CONFIG_PATH_LEN];   // node names separated by blanks
    char OutputNode[CONFIG_PATH_LEN];
};

struct SDSubModelConfig {
    char ModelPath[CONFIG_PATH_LEN];
    char InputNode[CONFIG_PATH_LEN];
    char OutputNode[CONFIG_PATH_LEN];
};

// The ModelConfig texts stay empty in a diffusion record: its files are in the sub-models.
struct SDModelConfig : ModelConfig {
    int32_t baseModelId;  // index into sdBaseModelConfigs
    int32_t Timesteps;
    float ScalingFactor;
    int32_t SharedBuffer;  // MB
    int32_t modelIndex;
    SDSubModelConfig encoder;
    SDSubModelConfig decoder;
    SDSubModelConfig unet;
    char textEmbedding[CONFIG_PATH_LEN];
    char timestepEmbedding[CONFIG_PATH_LEN];
    char staticPath[CONFIG_PATH_LEN];  // not read from the file; set by the algorithm for engine 6
};

struct SDBaseModelConfig {
    int32_t use;
    int32_t nid;
    char StaticPath[CONFIG_PATH_LEN];
    char TextEmbedding[CONFIG_PATH_LEN];
    char TimestepEmbedding[CONFIG_PATH_LEN];
    char LoraAlpha[CONFIG_PATH_LEN];
};

// ---------------------------------------------------------------- face effect configurations

struct AddCond {
    float minIQAScore;
    float maxIQAScore;
    int32_t minSize, minWid, minHei;
    int32_t faceHDNetId;
    int32_t faceNetId;
    int32_t moleNetId;
    int32_t sutNetId;
};

struct FaceCond {
    int32_t minSize, minWid, minHei;
    float minScore;
    int32_t faceNetId;
    int32_t moleNetId;
    int32_t sutNetId;
    int32_t hairNetId;
    int32_t faceHDNetId;
    int32_t SRNetId;
    int32_t addCondNum;
    AddCond addConds[MAX_ADD_COND_NUM];
};

struct FaceTypeConfig {
    int32_t maxSupportSize;
    int32_t ageType;                    // age group the policy is for, 0 to 6
    FaceCond faceConds[FACE_CLASS_NUM];  // by face class
};

struct IQASegment {
    float lessThan;
    float ratio;
    float ratioSkin;
};

struct FaceConfig {
    int32_t runUse;
    float MinLaplacian;
    int32_t iqaUse;
    int32_t segNum;
    IQASegment segments[MAX_IQA_SEG_NUM];  // ascending lessThan
    int32_t rixUse;
    FusionRatioTable fiveSenseRatios;
    FusionRatioTable faceSkinRatios;
    FusionRatioTable faceHairRatios;
    FusionRatioTable bodyWithoutFaceRatios;
    FusionRatioTable silkwormRatios;
    int32_t faceGainUse;
    int32_t faceGains[3][GENDER_NUM][4];  // r, g, b
    float moleRatios[AGE_GROUP_NUM][2];
    FusionRatioTable struRatios;
    int32_t skinWeightsUse;
    FusionWeightTable skinWeights;
    int32_t hdSkinWeightsUse;
    FusionWeightTable hdSkinWeights;
    float moleScore;
    float moleIou;
    int32_t detailWeightsUse;
    FusionWeightTable detailWeights;
    int32_t srDetailWeightsUse;
    FusionWeightTable srDetailWeights;
    int32_t srWeightsUse;
    FusionWeightTable srWeights;
    int32_t sharpenWeightsUse;
    FusionWeightTable sharpenWeights;
    float HairNetFusionRatio;
    FusionWeightTable hdWeights;
};

struct DepthConfig {
    int32_t use;
    int32_t reduceStart;
    int32_t reduceEnd;
};

struct EffectConfig {
    int32_t valid;
    float minUIZoomRatio;  // UI-zoom range, upper end excluded
    float maxUIZoomRatio;
    int32_t lumType;
    int32_t minLum;  // luminance range, upper end excluded
    int32_t maxLum;
    int32_t faceTypePolicyNum;
    FaceTypeConfig faceTypeConfigs[MAX_FACE_TYPE_POLICY_NUM];
    FaceConfig faceConfigs[FACE_CLASS_NUM];  // by face class
    DepthConfig depthConfig;
};

// ---------------------------------------------------------------- body effect configurations

struct BodyCond {
    int32_t minSize, minWid, minHei;
    int32_t bodyNetId;
};

struct BodyTypeConfig {
    int32_t maxSupportSize;
    BodyCond minBodyCond;
    BodyCond maxBodyCond;
};

struct BodyEffectConfig {
    int32_t valid;
    float minUIZoomRatio;
    float maxUIZoomRatio;
    int32_t lumType;
    int32_t minLum;
    int32_t maxLum;
    BodyTypeConfig bodyTypeConfig;
    int32_t bodyFusionUse;
    FusionWeightTable bodyFusionWeights;
    int32_t bodyDetailUse;
    FusionWeightTable bodyDetailWeights;
};

// ---------------------------------------------------------------- the record

// Written by set-param between frames, read by every later frame.
struct BiltaExtraParam {
    int32_t faceNum;
    BiltaFaceAttr faceAttrs[MAX_FACE_NUM];
    int32_t sliderVal;
    int32_t moleSwitch;
    float uiHDRatio;
    float uiSPRatio;
    int32_t silkwormFaceNum;
    BiltaLandmarkInfo silkwormInfos[MAX_FACE_NUM];
    int32_t glassesFaceNum;
    BiltaLandmarkInfo glassesInfos[MAX_FACE_NUM];
    BiltaDepthInfo depthInfo;
    BiltaGainmapInfo gainmapInfo;
};

// Zero-filled at construction. The model records are owned: releaseModelConfigs frees them
// (the destructor too, for whatever is left).
struct BiltaConfig {
    BiltaConfig();
    ~BiltaConfig();
    BiltaConfig(const BiltaConfig&) = delete;
    BiltaConfig& operator=(const BiltaConfig&) = delete;

    int32_t version[4]{};  // major, minor, patch, build
    BaseConfig baseConfig{};
    int32_t modelConfigNum = 0;
    ModelConfig* modelConfigs[MAX_MODEL_CONFIG_NUM]{};  // ascending nid
    int32_t effectConfigNum = 0;
    EffectConfig effectConfigs[MAX_EFFECT_CONFIG_NUM]{};
    BiltaExtraParam extraParam{};
    int32_t sdBaseModelConfigNum = 0;
    SDBaseModelConfig sdBaseModelConfigs[MAX_SD_BASE_MODEL_NUM]{};
    int32_t bodyEffectUse = 0;
    int32_t bodyEffectConfigNum = 0;
    BodyEffectConfig bodyEffectConfigs[MAX_EFFECT_CONFIG_NUM]{};
    std::map<std::string, int32_t> modelSelectMap;  // retouch-tool "type:key" -> net id
};

// Reads the XML configuration file at path into config. 0, or the status of the failure that
// stopped the load (3, 4, 6, 8 or 18); model records made before a failure stay in config.
int parseConfig(const char* path, BiltaConfig* config);

// Frees every model record slot by slot and nulls it; modelConfigNum is left as it was.
void releaseModelConfigs(BiltaConfig* config);

// Up to n numbers from a space-separated text, each read as atof reads it; targets beyond the
// items given keep their values.
void parseIntArray(const char* text, int32_t* target, int n);
// Up to n numbers from a space-separated text; a value of magnitude past 1000, or not a number, is
// stored as 0 and the call returns 3.
int parseFloatArray(const char* text, float* target, int n);

// 0 when every row of four values sums to 1 within 0.001, else 3 after logging the first bad row.
int checkAgeRatioSums(const char* name, const FusionRatioTable& table);

// Element names of the age groups ("Unknown", "Child", ...) and their names in logs.
const char* ageGroupElementName(int ageGroup);
const char* ageGroupLogName(int ageGroup);

// Algorithm modes 0, 1, 7 and 8 run the skin graph, 2 to 6 the HD graph.
inline bool isSkinMode(int32_t algoMode) { return algoMode == 0 || algoMode == 1 || algoMode == 7 || algoMode == 8; }
inline bool isHDMode(int32_t algoMode) { return algoMode >= 2 && algoMode <= 6; }
