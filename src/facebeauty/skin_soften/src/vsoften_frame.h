// Frames in the format a mask step reads: the frame itself, or a converted copy owned by the step.
#pragma once

#include <cstring>

#include "facebeauty/vimg.h"

// *use becomes image when it has the format, else *work (made here; the caller frees it with
// VImgFree, which ignores an empty record). Failures are logged with name and returned.
inline int VFrameAsFormat(void* mem, const VImage* image, uint32_t format, VImage* work, const VImage** use,
                          const char* name) {
    memset(work, 0, sizeof(*work));
    *use = image;
    if (image->format == format) return V_OK;
    int res = VImgCreate(mem, work, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height), format);
    if (res == V_OK) res = VImgConvert(image, work);
    if (res != V_OK) {
        VLOG_FAIL_NAME(name, res);
        VImgFree(mem, work);
        return res;
    }
    *use = work;
    return V_OK;
}
