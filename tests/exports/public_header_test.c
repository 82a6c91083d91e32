/* The public header is valid C11: records, keys and the declared calls. */
#include "zamu_bilta.h"
#include "torv.h"
#include "torvlab.h"

#include <stdio.h>

/* Nested members of the retouch record, in i32 units. */
_Static_assert(offsetof(QIVFaceParam, bodyNetParam.bodydetailRatios) == 8 * 4, "bodydetailRatios");
/* Each expected offset is a field index times four bytes, so this one is byte 92. Inserting,
   resizing or moving a member ahead of it shifts the offset and stops the build here. */
_Static_assert(offsetof(QIVFaceParam, hdNetParam.blendRatios) == 23 * 4, "hd blendRatios");
_Static_assert(offsetof(QIVFaceParam, faceNetParam.fiveSenseRatios) == 35 * 4, "fiveSenseRatios");
_Static_assert(offsetof(QIVFaceParam, faceNetParam.struFusionRatios) == 67 * 4, "struFusionRatios");
_Static_assert(offsetof(QIVFaceParam, faceNetParam.blendRatios) == 71 * 4, "face blendRatios");
_Static_assert(offsetof(QIVFaceParam, moleNetParam.c1) == 81 * 4, "c1");
_Static_assert(offsetof(QIVFaceParam, fusion.sharpenWeights) == 90 * 4, "sharpenWeights");

/* The calls have the signatures callers are built against (checked without referencing them). */
#define HAS_TYPE(fn, type) _Generic(&(fn), type: 1, default: 0)
/* _Generic looks only at the type of the function's address: a match picks 1, anything else falls
   to default and gives 0, which fails the assert. The operand is not evaluated, so nothing is
   called. A changed return type or parameter, or a const dropped from a pointed-to record, is
   enough to lose the match. */
_Static_assert(HAS_TYPE(zamuBiltaCreate, void* (*)(const BiltaCreateParam*)), "create");
_Static_assert(HAS_TYPE(zamuBiltaSetParam, int32_t (*)(void*, int32_t, void*)), "setParam");
_Static_assert(HAS_TYPE(zamuBiltaGetParam, int32_t (*)(void*, int32_t, void*)), "getParam");
_Static_assert(HAS_TYPE(zamuBiltaInit, int32_t (*)(void*, const BiltaInitParam*)), "init");
_Static_assert(HAS_TYPE(zamuBiltaProcess, int32_t (*)(void*, const BiltaProcParam*)), "process");
_Static_assert(HAS_TYPE(zamuQIVToolProcess, int32_t (*)(void*, const BiltaProcParam*, const QIVParams*)), "qiv");
_Static_assert(HAS_TYPE(zamuBiltaAbort, int32_t (*)(void*)), "abort");
_Static_assert(HAS_TYPE(zamuBiltaUninit, int32_t (*)(void*)), "uninit");
_Static_assert(HAS_TYPE(zamuBiltaDestroy, int32_t (*)(void*)), "destroy");
_Static_assert(HAS_TYPE(zamuBiltaGetVersion, const BiltaVersion* (*)(void)), "getVersion");
_Static_assert(HAS_TYPE(TORV_GetVersion, const TORV_Version* (*)(void)), "TORV_GetVersion");
/* The handle comes back through the first argument and the return value is an int32_t, whereas
   zamuBiltaCreate returns its pointer directly. The double pointer in this type pins that
   difference. */
_Static_assert(HAS_TYPE(TORV_Create, int32_t (*)(TORV_Handle**, int32_t)), "TORV_Create");
_Static_assert(HAS_TYPE(TORV_Release, int32_t (*)(TORV_Handle*)), "TORV_Release");
_Static_assert(HAS_TYPE(TORV_GetDefaultParam, int32_t (*)(TORV_Handle*, TORV_Param*)), "TORV_GetDefaultParam");
_Static_assert(HAS_TYPE(TORV_SetPreviewParam, int32_t (*)(TORV_Handle*, const TORV_Param*)), "TORV_SetPreviewParam");
_Static_assert(HAS_TYPE(TORV_GetOutputParam, int32_t (*)(TORV_Handle*, TORV_OutputParam*)), "TORV_GetOutputParam");
_Static_assert(HAS_TYPE(TORV_GetSkinSegMask,
                        int32_t (*)(TORV_Handle*, const VImage*, const FaceOutlines*, VImage*)), "TORV_GetSkinSegMask");
_Static_assert(HAS_TYPE(TORV_Preprocess,
                        int32_t (*)(TORV_Handle*, const VImage*, const FaceOutlines*, const VImage*)), "TORV_Preprocess");
_Static_assert(HAS_TYPE(TORV_RunSkinColor, int32_t (*)(TORV_Handle*, const VImage*, VImage*, TORV_Param*)),
               "TORV_RunSkinColor");

/* The skin-colour parameter records: twelve 32-bit fields, the colour mode second. */
_Static_assert(offsetof(TORV_Param, f32TargetH) == 2 * 4, "TORV_Param f32TargetH");
_Static_assert(offsetof(TORV_Param, i32Reserved) == 10 * 4, "TORV_Param i32Reserved");
_Static_assert(offsetof(TORVLAB_Param, f32LCeiling) == 4 * 4, "TORVLAB_Param f32LCeiling");
_Static_assert(offsetof(TORVLAB_Param, i32SpareLevel1) == 9 * 4, "TORVLAB_Param i32SpareLevel1");
/* The Lab output record in natural layout: the i64 after four bytes of padding, the parameters last. */
_Static_assert(offsetof(TORVLAB_OutputParam, u32HistChroma) == 44 + 101 * 4, "TORVLAB_OutputParam chroma");
/* u32HistChroma starts at byte 44 + 404 = 448, so 416 bytes lie between its start and this member.
   A change to a field in that span moves param and fails here even when the chroma offset still
   holds. */
_Static_assert(offsetof(TORVLAB_OutputParam, param) == 864, "TORVLAB_OutputParam param");
_Static_assert(HAS_TYPE(TORVLAB_Create, int32_t (*)(TORVLAB_Handle**, int32_t)), "lab create");
_Static_assert(HAS_TYPE(TORVLAB_Preprocess, int32_t (*)(TORVLAB_Handle*, const VImage*, const FaceOutlines*,
                                                          const VImage*, const TORVLAB_InsSegBoxes*)),
               "lab preprocess");
_Static_assert(HAS_TYPE(TORVLAB_GetOutputParam, int32_t (*)(TORVLAB_Handle*, TORVLAB_OutputParam*)), "lab output");

/* The definition is in the C++ test file and has C linkage, so this plain C prototype links to it.
   It returns the sum of six record sizes as the C++ compiler sees them. */
int publicHeaderCxxLayout(void); /* the same header seen by C++ */

/* The layout and signature asserts have already held once this runs. What is left for run time is
   the constant table and the comparison with the C++ object file, which a single compilation
   cannot see. */
int main(void) {
    static const struct {
        /* Both columns are long so that they match the %ld in the failure message, whatever
           integer type the header gives a constant. */
        long value, expected;
    } constants[] = {
        {BILTA_OK, 0},
        {BILTA_ERR_EXCEPTION, 2},
        {BILTA_ERR_PARAM, 3},
        {BILTA_ERR_UNSUPPORTED, 4},
        {BILTA_ERR_NOMEM, 5},
        {BILTA_ERR_STATE, 6},
        {BILTA_ERR_INVALID, 8},
        {BILTA_ERR_FILE, 18},
        {BILTA_ERR_ABORTED, 4096},
        {kBiltaKeyReserved, 0x10100},
        {kBiltaKeyDumpPrefix, 0x20100},
        {kBiltaKeyFaceAttrs, 0x20101},
        {kBiltaKeySliderVal, 0x20102},
        {kBiltaKeyMoleSwitch, 0x20103},
        {kBiltaKeyUIHDRatio, 0x20104},
        {kBiltaKeyUISPRatio, 0x20105},
        {kBiltaKeySilkwormInfo, 0x20106},
        {kBiltaKeyGlassesInfo, 0x20107},
        {kBiltaKeyDepthInfo, 0x20108},
        {kBiltaKeyGainmapInfo, 0x20109},
        {MAX_FACE_NUM, 5},
        {MAX_QIV_FACE_NUM, 30},
    };
    /* Failures are counted rather than ending the run, so one run reports each constant that
       differs. */
    int failures = 0;
    for (size_t i = 0; i < sizeof(constants) / sizeof(constants[0]); ++i) {
        if (constants[i].value != constants[i].expected) {
            /* The message gives the zero-based row, not the name: "constant 9" is
               kBiltaKeyReserved. Inserting a row shifts the numbers of those after it. */
            printf("constant %zu is %ld, expected %ld\n", i, constants[i].value, constants[i].expected);
            ++failures;
        }
    }
    /* The C and C++ views of a record agree. */
    if (publicHeaderCxxLayout() != (int)(sizeof(QIVParams) + sizeof(BiltaFaceInfo) + sizeof(BiltaInitParam) +
                                         sizeof(TORV_Param) + sizeof(TORVLAB_Param) +
                                         sizeof(TORVLAB_OutputParam))) {
        /* The comparison is between two totals, so the message cannot tell which of the six
           records differs. */
        printf("C and C++ record sizes differ\n");
        ++failures;
    }
    /* The exit status repeats the printed verdict, so a test runner needs only the status: 0 with
       no failures, otherwise 1. */
    printf("%s\n", failures ? "FAILED" : "OK");
    return failures ? 1 : 0;
}
