// The default parameters, their adaptation to a frame, and the mask dump.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "skin_soften/moxcss_param.h"

namespace {

// Weights of luma 164..255; 255 below.
constexpr int32_t kLumaTail[92] = {
    254, 253, 253, 252, 252, 251, 250, 249, 249, 248, 247, 247, 246, 245, 244, 244, 243, 242, 241,
    240, 239, 238, 237, 236, 235, 234, 233, 232, 231, 230, 228, 227, 225, 224, 222, 221, 219, 217,
    215, 213, 211, 209, 206, 204, 202, 199, 196, 193, 190, 187, 184, 181, 178, 174, 171, 167, 163,
    160, 156, 152, 148, 144, 140, 135, 131, 127, 122, 118, 113, 109, 104, 100, 95,  90,  85,  80,
    76,  71,  66,  61,  56,  51,  46,  41,  35,  30,  25,  20,  15,  10,  5,   0};

SkinSoftenParam makeDefault() {
    SkinSoftenParam p;
    // Whatever is not set below stays 0, including the texture rectangle, the texture levels and
    // bValidDeBlackHead.
    memset(&p, 0, sizeof(p));
    p.lCurrentPyNum = 5;
    p.lTaskNum = 4;
    // The weight is flat up to luma 163 and then falls: 164 gives 254 and 255 gives 0.
    for (int i = 0; i < 256; ++i) p.lumaWeightCurve[i] = i < 164 ? 255 : kLumaTail[i - 164];
    const int32_t filterType[5] = {2, 4, 2, 1, 1};
    const int32_t softenLevel[5] = {0, 12, 0, 0, 0};
    const int32_t nlWeight[5] = {0, 82, 18, 42, 30};
    const int32_t cfLevel[5] = {0, 0, 0, 15, 0};
    const int32_t guideLevel[5] = {58, 0, 2, 48, 12};
    const int32_t guideRadius[5] = {12, 0, 12, 6, 6};
    const int32_t deColorBlockRadius[5] = {12, 12, 12, 6, 6};
    const int32_t deColorBlockLevel[5] = {0, 0, 0, 23, 19};
    for (int i = 0; i < 5; ++i) {
        p.filterType[i] = filterType[i];
        p.softenLevel[i] = softenLevel[i];
        p.nlWeight[i] = nlWeight[i];
        p.cfLevel[i] = cfLevel[i];
        p.guideLevel[i] = guideLevel[i];
        p.guideRadius[i] = guideRadius[i];
        p.deColorBlockRadius[i] = deColorBlockRadius[i];
        p.deColorBlockLevel[i] = deColorBlockLevel[i];
    }
    for (int i = 0; i < kSoftenLevelNum; ++i) p.nlRadius[i] = 3;
    p.lWorkFormat = kVIFormatNV21;
    p.bEnableMask = 1;
    p.bMultiFaceTempl = 1;
    p.bSingleFaceWeight = 1;
    p.bSkinSegDone = 1;
    p.bEnableDeColorBlock = 1;
    p.bEnableAddTexture = 1;
    p.bEnableGPU = 1;
    for (int i = 0; i < kSoftenFaceNum; ++i) p.levelSoften[i] = 20;
    p.bEnableSkinColor = 1;
    return p;
}

}  // namespace

// Filled during static initialisation, so static initialisers in other source files must not rely
// on its values.
const SkinSoftenParam kSkinSoftenDefaultParam = makeDefault();

// Fits the settings to the frame size and the first face. It may run in place with dst equal to
// src, so the old level count is read before the new one is stored at the end.
int VAdjustSoftenParam(void* mem, const VTaskPool* pool, const SkinSoftenParam* src, const FaceOutlines* outlines,
                       uint32_t width, uint32_t height, SkinSoftenParam* dst) {
    (void)mem;
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    if (width == 0 || height == 0) return V_ERR_PARAM;
    // The level tables bound the level count (and keep the shifts below defined).
    if (src->lCurrentPyNum > kSoftenLevelNum) return V_ERR_PARAM;
    if (src != dst) memcpy(dst, src, sizeof(*dst));

    const int32_t cur = src->lCurrentPyNum;
    const uint32_t shortSide = width < height ? width : height;
    // Adding 0.5 before the cast rounds log2 of the short side: 1080 gives 10.08, so 10 and a
    // difference of -2, while 3000 gives 11.55, so 12 and 0.
    const int32_t lDiff = static_cast<int32_t>(std::log2(static_cast<double>(static_cast<float>(shortSide))) + 0.5) - 12;
    // A small frame gets fewer levels and a large one never more than asked, but 2 is the floor: 5
    // levels at 1080 become 3. A request for 1 level is raised to 2.
    const int32_t adj = cur + lDiff < 2 ? 2 : (cur + lDiff < cur ? cur + lDiff : cur);
    if (adj < 4) dst->bEnableAddTexture = 0;

    if (outlines != nullptr && outlines->points != nullptr && outlines->faceCount > 0 && outlines->pointsPerFace > 0) {
        const int32_t* pts = outlines->points;
        // Only the first face is measured, from its x, y pairs. Without outlines the rectangle
        // copied from src stays as it is.
        int32_t x0 = pts[0], y0 = pts[1], x1 = pts[0], y1 = pts[1];
        for (int32_t i = 1; i < outlines->pointsPerFace; ++i) {
            const int32_t x = pts[2 * i], y = pts[2 * i + 1];
            x0 = x < x0 ? x : x0;
            x1 = x > x1 ? x : x1;
            y0 = y < y0 ? y : y0;
            y1 = y > y1 ? y : y1;
        }
        const float sw = static_cast<float>(x1 - x0), sh = static_cast<float>(y1 - y0);
        // The box grows by 5 percent of its width on each side and 30 percent of its height above
        // and below. A face at x 1000 to 2000, y 800 to 1800 gives 950, 500, 2050, 2100 before
        // clamping to the frame.
        int32_t right = static_cast<int32_t>(static_cast<float>(x1) + 0.05f * sw);
        int32_t bottom = static_cast<int32_t>(static_cast<float>(y1) + 0.3f * sh);
        // Comparing in 64 bits keeps a negative coordinate from turning into a huge unsigned
        // number.
        if (right >= static_cast<int64_t>(width)) right = static_cast<int32_t>(width) - 1;
        if (bottom >= static_cast<int64_t>(height)) bottom = static_cast<int32_t>(height) - 1;
        int32_t left = static_cast<int32_t>(static_cast<float>(x0) - 0.05f * sw);
        int32_t top = static_cast<int32_t>(static_cast<float>(y0) - 0.3f * sh);
        dst->rtABSTexure[0] = left > 0 ? left : 0;
        dst->rtABSTexure[1] = top > 0 ? top : 0;
        dst->rtABSTexure[2] = right;
        dst->rtABSTexure[3] = bottom;
    }
    const int32_t* rt = dst->rtABSTexure;
    // This can only switch the flag off; a rectangle of 500 or more each way leaves the caller's
    // choice.
    if (rt[2] - rt[0] < 500 || rt[3] - rt[1] < 500) dst->bValidDeBlackHead = 0;
    BLOGV("lCurrentPyNum %d lDiff %d lAdjustPyNum %d rtABSTexure_ltrb %-4d %-4d %-4d %-4d", cur, lDiff, adj, rt[0],
          rt[1], rt[2], rt[3]);

    // The first s entries of each table drop out and the rest move down. With 5 levels cut to 3,
    // nlWeight 0, 82, 18, 42, 30 becomes 18, 42, 30, 0, 0.
    const int32_t s = cur - adj;
    int32_t* shifted[] = {dst->filterType,         dst->softenLevel,       dst->nlWeight,
                          dst->guideLevel,         dst->guideRadius,       dst->deColorBlockRadius,
                          dst->deColorBlockLevel,  dst->textureLevel};
    for (int32_t* t : shifted) {
        for (int32_t i = 0; i < adj; ++i) {
            // Going upwards reads each entry before it is overwritten. When 1 level was raised to
            // 2, s is -1, and the lower bound keeps entry 0 from reading ahead of the table.
            if (i + s >= 0 && i + s < kSoftenLevelNum) t[i] = t[i + s];
        }
    }
    for (int32_t* t : shifted) {
        // filterType keeps its old values past the new count, while the other tables are zeroed
        // there.
        if (t == dst->filterType) continue;
        for (int32_t i = adj; i < cur && i < kSoftenLevelNum; ++i) {
            if (i >= 0) t[i] = 0;
        }
    }
    if (adj < 4) {
        dst->bValidDeCoarseTex = 0;
        if (adj == 3) {
            // With 3 levels only the last entry keeps its block decolouring: the default levels,
            // shifted to 0, 23, 19, end as 0, 0, 19. With 2 levels the step is switched off
            // altogether.
            dst->deColorBlockRadius[0] = dst->deColorBlockRadius[1] = 0;
            dst->deColorBlockLevel[0] = dst->deColorBlockLevel[1] = 0;
        } else if (adj == 2) {
            dst->bEnableDeColorBlock = 0;
        }
    }
    for (int32_t i = 0; i < cur && i < kSoftenLevelNum; ++i) {
        BLOGV("param [%-2d] deColorBlockRadius %d deColorBlockLevel %d", i, dst->deColorBlockRadius[i],
              dst->deColorBlockLevel[i]);
    }
    const int32_t r = static_cast<int32_t>(height >> adj);
    int32_t tasks = 1;
    if (r >= 8) {
        const int32_t threads = VTaskPoolThreadNum(pool);
        // One task per 8 rows of the height halved adj times, capped by the pool: 1080 rows at 3
        // levels leave 135, enough for 16 tasks, so a pool of 4 threads gets 4. Below 8 rows there
        // is a single task.
        tasks = (r >> 3) < threads ? (r >> 3) : threads;
    }
    dst->lTaskNum = tasks;
    dst->lCurrentPyNum = adj;
    BLOGV("lAdjustThreadNum %d lAdjustPyNum %d", tasks, adj);
    return V_OK;
}

// A debugging aid without a status: a file that cannot be opened or written fully is given up
// silently. The dump bit is tested first, so arguments are not even looked at while dumping is
// off.
void VDumpMask(const char* name, const VMask* mask) {
    kel::Debugger* dbg = kel::Default::getDebugger();
    if ((dbg->dumpLevel.load() & 8) == 0) return;
    if (name == nullptr || mask == nullptr || mask->data == nullptr) {
        BLOGI("filename %s mask %p mask->data %p", name != nullptr ? name : "(null)", static_cast<const void*>(mask),
              mask != nullptr ? static_cast<const void*>(mask->data) : nullptr);
        return;
    }
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s_%dx%d.gray", dbg->dumpPath().c_str(), name, mask->width, mask->height);
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return;
    for (int32_t y = 0; y < mask->height; ++y) {
        if (fwrite(mask->data + static_cast<int64_t>(y) * mask->pitch, 1, static_cast<size_t>(mask->pitch), f) !=
            static_cast<size_t>(mask->pitch)) {
            break;
        }
    }
    fclose(f);
}
