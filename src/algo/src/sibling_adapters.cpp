// The sibling-library adapters. Loading the libraries is not built yet, so no library is
// present and every call with faces refuses as an unloaded library does.
#include "algo/sibling_adapters.h"

#include "kel/kel_debugger.h"
#include "zamu_bilta.h"

namespace {

// Until the libraries load, a frame with faces meets an adapter without a library.
int refuseWithoutLibrary(const void* handle, const std::vector<FaceItem>& faces) {
    if (faces.empty()) return BILTA_OK;
    if (handle == nullptr) {
        BLOGE("mLibHandle == nullptr");
        return BILTA_ERR_STATE;
    }
    return BILTA_OK;
}

}  // namespace

TondHelper& TondHelper::getInstance() {
    static TondHelper helper;
    return helper;
}

RIXHelper& RIXHelper::getInstance() {
    static RIXHelper helper;
    return helper;
}

int tondProcess(TondHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
                AdapterRequest* create) {
    (void)frame;
    (void)deviceRotation;
    (void)create;
    return refuseWithoutLibrary(adapter.mLibHandle, faces);
}

int rixProcess(RIXHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
               AdapterRequest* create) {
    (void)frame;
    (void)deviceRotation;
    (void)create;
    return refuseWithoutLibrary(adapter.mLibHandle, faces);
}
