// The exported C interface: argument checks, the process-wide set-up at creation, and the
// forwarding of every call to the application object behind the handle.
#include "zamu_bilta.h"

#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "app/bilta_app.h"
#include "app_checks.h"
#include "app/exception_barrier.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "mox/mox_base.h"
#include "runtime/thread_pool.h"

namespace {

const BiltaVersion kVersion = {3, 5, 0, 13, "libzamu_bilta V3.5.0.13", "Compiled on " __DATE__ " at " __TIME__};

constexpr const char* kLogLevelProperty = "vendor.zamu.bilta.log_level";
constexpr const char* kDumpEnableProperty = "vendor.zamu.bilta.dump_enable";
constexpr uint32_t kCpuFlagNum = 8;

BiltaApp* toApp(void* handle) { return static_cast<BiltaApp*>(handle); }

void* createHandle(const BiltaCreateParam* param) {
    kel::Debugger* debugger = kel::Default::getDebugger();
    debugger->setLogLevel(param->logLevel, kLogLevelProperty);
    BLOGI("debugger %p logLevel %d version %s %s", static_cast<void*>(debugger), debugger->logLevel.load(),
          kVersion.versionText, kVersion.buildText);
    if (param->dumpPath != nullptr) {
        debugger->setDumpEnable(kDumpEnableProperty);
        debugger->setDumpPath(param->dumpPath);
        debugger->setDumpFilePrefix(std::string("bilta_") + kel::TimeStamp::getTimestamp());
        BLOGI("debugger %p dumpEnable %d dumpPath %s", static_cast<void*>(debugger), debugger->dumpLevel.load(),
              debugger->dumpPath().c_str());
    }

    ubo::resetGlobalThreadPool(ubo::globalThreadPool(), 2);
    // The pool above already runs, so its worker keeps its affinity; later threads inherit this one.
    if (param->pCpuFlags != nullptr) moxSetThreadAffinity(param->pCpuFlags, kCpuFlagNum);

    BiltaApp* app = new BiltaApp();
    int ret = BILTA_OK;
    try {
        ret = app->create(*param, kVersion);
    } catch (...) {
        delete app;
        throw;
    }
    if (ret != BILTA_OK) {
        delete app;
        return nullptr;
    }
    return app;
}

using zbapp::coordOk;
using zbapp::finite;

// Every float of a face record is finite and every box corner and point a usable coordinate.
bool faceOk(const BiltaFaceInfo& face) {
    for (int32_t c : face.faceRect) {
        if (!coordOk(c)) return false;
    }
    if (!finite(face.confidence)) return false;
    for (float v : face.keyPoses) {
        if (!finite(v)) return false;
    }
    // Counts are checked non-negative before this; up to 2^31 - 1 pairs, in 64 bits.
    for (int64_t i = 0; i < 2 * static_cast<int64_t>(face.keyPointNum); ++i) {
        if (!coordOk(face.keyPoints[i])) return false;
    }
    for (int32_t i = 0; i < face.keyPointConfsNum; ++i) {
        if (!finite(face.keyPointConfs[i])) return false;
    }
    return true;
}

// Source, then destination: a frame of NV12 or NV21 with both planes.
int checkFrames(const BiltaProcParam& param) {
    const VImage& sImg = param.srcImg;
    const VImage& dImg = param.dstImg;
    BILTA_CHECK_RET(sImg.width > 0 && sImg.height > 0 &&
                        (sImg.format == kVIFormatNV21 || sImg.format == kVIFormatNV12) && sImg.data[0] && sImg.data[1],
                    BILTA_ERR_PARAM);
    BILTA_CHECK_RET(dImg.width > 0 && dImg.height > 0 &&
                        (dImg.format == kVIFormatNV21 || dImg.format == kVIFormatNV12) && dImg.data[0] && dImg.data[1],
                    BILTA_ERR_PARAM);
    return BILTA_OK;
}

}  // namespace

extern "C" {

BILTA_API void* zamuBiltaCreate(const BiltaCreateParam* param) {
    BILTA_CHECK_RET(param != NULL && param->confPath != NULL, nullptr);
    void* handle = nullptr;
    exceptionBarrier([&]() {
        handle = createHandle(param);
        return BILTA_OK;
    });
    return handle;
}

BILTA_API int32_t zamuBiltaSetParam(void* handle, int32_t key, void* value) {
    BILTA_CHECK_RET(handle && value, BILTA_ERR_PARAM);
    if (key == kBiltaKeyReserved) return BILTA_OK;
    if (key == kBiltaKeyDumpPrefix) {
        const char* prefix = static_cast<const char*>(value);
        return exceptionBarrier([&]() {
            // A prefix that would lead out of the dump folder is refused and nothing is stored.
            BILTA_CHECK_RET(kel::isDumpFileName(prefix), BILTA_ERR_PARAM);
            kel::Default::getDebugger()->setDumpFilePrefix(prefix);
            return BILTA_OK;
        });
    }
    return exceptionBarrier([&]() { return toApp(handle)->setParam(key, value); });
}

BILTA_API int32_t zamuBiltaGetParam(void* handle, int32_t key, void* value) {
    (void)key;
    BILTA_CHECK_RET(handle && value, BILTA_ERR_PARAM);
    return BILTA_OK;
}

BILTA_API int32_t zamuBiltaInit(void* handle, const BiltaInitParam* param) {
    BILTA_CHECK_RET(handle != NULL && param != NULL, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param->width > 0 && param->height > 0, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param->devRotation >= 0 && param->devRotation <= 360 && param->devRotation % 90 == 0,
                    BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param->isoValue > 0, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(finite(param->luxIndex) && finite(param->drcGain) && finite(param->lensRatio) &&
                        finite(param->digitalZoom) && finite(param->uiZoom),
                    BILTA_ERR_PARAM);
    BILTA_CHECK_RET(!(param->faceNum > 0 && param->pFaceInfos == NULL), BILTA_ERR_PARAM);
    // Every later reader walks the part arrays and the points by these counts.
    for (int32_t i = 0; i < param->faceNum; ++i) {
        const BiltaFaceInfo& face = param->pFaceInfos[i];
        BILTA_CHECK_RET(face.keyPointNum >= 0 && face.keyPointConfsNum >= 0 && face.keyPartNum >= 0, BILTA_ERR_PARAM);
        BILTA_CHECK_RET(face.keyPartNum <= 10, BILTA_ERR_PARAM);
        BILTA_CHECK_RET(!(face.keyPointNum > 0 && face.keyPoints == NULL), BILTA_ERR_PARAM);
        BILTA_CHECK_RET(!(face.keyPointConfsNum > 0 && face.keyPointConfs == NULL), BILTA_ERR_PARAM);
        BILTA_CHECK_RET(faceOk(face), BILTA_ERR_PARAM);
    }
    return exceptionBarrier([&]() { return toApp(handle)->init(*param); });
}

BILTA_API int32_t zamuBiltaProcess(void* handle, const BiltaProcParam* param) {
    BILTA_CHECK_RET(handle != NULL && param != NULL, BILTA_ERR_PARAM);
    if (checkFrames(*param) != BILTA_OK) return BILTA_ERR_PARAM;
    return exceptionBarrier([&]() { return toApp(handle)->process(*param); });
}

BILTA_API int32_t zamuQIVToolProcess(void* handle, const BiltaProcParam* procParam, const QIVParams* qivParams) {
    BILTA_CHECK_RET(handle != NULL, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(procParam != NULL, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(qivParams != NULL, BILTA_ERR_PARAM);
    if (checkFrames(*procParam) != BILTA_OK) return BILTA_ERR_PARAM;
    return exceptionBarrier([&]() { return toApp(handle)->processQIVTool(*procParam, *qivParams); });
}

BILTA_API int32_t zamuBiltaAbort(void* handle) {
    BILTA_CHECK_RET(handle != NULL, BILTA_ERR_PARAM);
    return exceptionBarrier([&]() { return toApp(handle)->abort(); });
}

BILTA_API int32_t zamuBiltaUninit(void* handle) {
    BILTA_CHECK_RET(handle != NULL, BILTA_ERR_PARAM);
    return exceptionBarrier([&]() { return toApp(handle)->deinit(); });
}

BILTA_API int32_t zamuBiltaDestroy(void* handle) {
    BILTA_CHECK_RET(handle != NULL, BILTA_ERR_PARAM);
    BiltaApp* app = toApp(handle);
    exceptionBarrier([&]() {
        // A handle still initialised is closed as uninit would close it, so that destroy can
        // release the algorithm, its models, the work images and the OpenCL state.
        if (app->state() == INITED) app->deinit();
        return app->destroy();
    });
    // The object's destructor releases whatever a failed destroy left behind.
    delete app;
    return BILTA_OK;
}

BILTA_API const BiltaVersion* zamuBiltaGetVersion(void) { return &kVersion; }

}  // extern "C"
