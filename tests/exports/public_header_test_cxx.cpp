// The public header compiled as C++ (its static_assert checks run here).
#include "torv.h"
#include "torvlab.h"
#include "zamu_bilta.h"

extern "C" int publicHeaderCxxLayout(void) {
    return static_cast<int>(sizeof(QIVParams) + sizeof(BiltaFaceInfo) + sizeof(BiltaInitParam) + sizeof(TORV_Param) +
                            sizeof(TORVLAB_Param) + sizeof(TORVLAB_OutputParam));
}
