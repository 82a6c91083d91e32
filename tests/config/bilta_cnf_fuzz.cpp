// libFuzzer target: the configuration loader on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/bilta_cnf.h"
#include "fuzz_support.h"
#include "kel/kel_debugger.h"

namespace {

using zbfuzz::require;

// One anonymous in-memory file serves the whole run: it is created once at start-up, refilled for
// each input and read back through gPath, because parseConfig takes a path rather than a buffer.
int gFd = -1;
char gPath[64];

// The search stops after CONFIG_PATH_LEN bytes, so an unterminated field fails the check instead
// of being read past that length.
void requireText(const char* field, const char* what) { require(std::memchr(field, '\0', CONFIG_PATH_LEN), what); }

// What later code relies on after any load, successful or not.
void checkRecord(const BiltaConfig& cfg) {
    // Checked before the loop, which uses the count as its index bound.
    require(cfg.modelConfigNum >= 0 && cfg.modelConfigNum <= MAX_MODEL_CONFIG_NUM, "modelConfigNum");
    for (int i = 0; i < cfg.modelConfigNum; ++i) {
        const ModelConfig* m = cfg.modelConfigs[i];
        require(m != nullptr, "model slot");
        require(m->kind == 0 || m->kind == 1, "model kind");
        require(m->dataType == 0 || m->dataType == 1, "model dataType");
        requireText(m->ModelPath, "ModelPath");
        requireText(m->BinPath, "BinPath");
        requireText(m->InputNode, "InputNode");
        requireText(m->OutputNode, "OutputNode");
        // The downcast below is valid only for kind 1. With no base models, no baseModelId can
        // pass.
        if (m->kind == 1) {
            const SDModelConfig* sd = static_cast<const SDModelConfig*>(m);
            require(sd->baseModelId >= 0 && sd->baseModelId < cfg.sdBaseModelConfigNum, "baseModelId");
            requireText(sd->unet.ModelPath, "UNet ModelPath");
            requireText(sd->textEmbedding, "textEmbedding");
        }
    }
    require(cfg.sdBaseModelConfigNum >= 0 && cfg.sdBaseModelConfigNum <= MAX_SD_BASE_MODEL_NUM, "sdBase count");
    require(cfg.effectConfigNum >= 0 && cfg.effectConfigNum <= MAX_EFFECT_CONFIG_NUM, "effectConfigNum");
    for (int i = 0; i < cfg.effectConfigNum; ++i) {
        const EffectConfig& e = cfg.effectConfigs[i];
        // Unlike the model and effect counts, this one may not be zero.
        require(e.faceTypePolicyNum >= 1 && e.faceTypePolicyNum <= MAX_FACE_TYPE_POLICY_NUM, "policy count");
        for (int p = 0; p < e.faceTypePolicyNum; ++p) {
            require(e.faceTypeConfigs[p].ageType >= 0 && e.faceTypeConfigs[p].ageType < AGE_GROUP_NUM, "ageType");
            for (const FaceCond& c : e.faceTypeConfigs[p].faceConds) {
                require(c.addCondNum >= 0 && c.addCondNum <= MAX_ADD_COND_NUM, "addCondNum");
            }
        }
        // Goes through the whole array, so entries the input never mentions must hold a valid
        // segNum too.
        for (const FaceConfig& fc : e.faceConfigs) {
            require(fc.segNum >= 0 && fc.segNum <= MAX_IQA_SEG_NUM, "segNum");
        }
    }
    require(cfg.bodyEffectConfigNum >= 0 && cfg.bodyEffectConfigNum <= MAX_EFFECT_CONFIG_NUM, "body count");
    requireText(cfg.baseConfig.iqaConfig.path, "iqa path");
    requireText(cfg.baseConfig.rixConfig.path, "rix path");
    require(cfg.baseConfig.maxFaceNum <= MAX_FACE_NUM, "maxFaceNum");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zbfuzz::quietLogs();
    gFd = memfd_create("bilta_cnf_fuzz", 0);
    if (gFd < 0) std::abort();
    // Descriptor 3, for example, gives /proc/self/fd/3.
    std::snprintf(gPath, sizeof(gPath), "/proc/self/fd/%d", gFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without this, a 10-byte input after a 100-byte one would keep 90 stale bytes at its end.
    if (ftruncate(gFd, 0) != 0) std::abort();
    // An empty input leaves the file empty; a short write aborts, so the parser never sees a
    // partial input.
    if (size > 0 && pwrite(gFd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    // A new record for each input keeps results independent of earlier ones.
    std::unique_ptr<BiltaConfig> cfg(new BiltaConfig());
    parseConfig(gPath, cfg.get());
    checkRecord(*cfg);
    return 0;
}
