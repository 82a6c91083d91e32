// The skin-soften adapter. The soften engine is not built yet: every call refuses, and the
// frame step falls back to a plain copy.
#include "imgops/skin_soften.h"

#include "kel/kel_debugger.h"
#include "zamu_bilta.h"

int skinSoftenProcess(const std::vector<FaceItem>& faces, const std::vector<int32_t>& levels, const VImage& src,
                      const VImage& skinMask, const VImage& dst) {
    (void)faces;
    (void)src;
    (void)skinMask;
    (void)dst;
    BLOGE("skin soften engine not built yet, %zu levels not applied", levels.size());
    return BILTA_ERR_UNSUPPORTED;
}
