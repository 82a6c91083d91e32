// The hair and body boxes of the faces: a search region around each face box, the face's own
// pixels of the portrait mask (hair: also marked in the hair mask) bounded inside it, the box
// grown and aligned in the frame.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"

namespace {

// Selects the search ratios and, in scanMask, which search box of the face is filled and whether
// hairFound is cleared.
enum class BoxKind { hair, body };

struct SideRatios {
    float left, top, right, bottom;
};

// Search-region ratios of face box width (left, right) and height (top, bottom) by rotation.
SideRatios searchRatios(BoxKind kind, int32_t rotation) {
    // The short 0.5 side moves with the rotation: top when upright, left at 90, bottom at 180,
    // right at 270. Hair and body differ on the side opposite to it, where hair reaches 1.5 face
    // sizes and the body 0.6.
    const bool hair = kind == BoxKind::hair;
    switch (rotation) {
        case 90: return hair ? SideRatios{0.5f, 1.5f, 1.5f, 1.5f} : SideRatios{0.5f, 1.5f, 0.6f, 1.5f};
        case 270: return hair ? SideRatios{1.5f, 1.5f, 0.5f, 1.5f} : SideRatios{0.6f, 1.5f, 0.5f, 1.5f};
        case 180: return hair ? SideRatios{1.5f, 1.5f, 1.5f, 0.5f} : SideRatios{1.5f, 0.6f, 1.5f, 0.5f};
        default: return hair ? SideRatios{1.5f, 0.5f, 1.5f, 1.5f} : SideRatios{1.5f, 0.5f, 1.5f, 0.6f};
    }
}

int32_t scaled(float ratio, int32_t size) { return static_cast<int32_t>(ratio * static_cast<float>(size)); }

// The face's search region in mask coordinates: clipped to the frame, left and top truncated,
// right and bottom rounded to nearest.
void searchRegion(const FaceItem& face, BoxKind kind, int32_t frameW, int32_t frameH, float sx, float sy,
                  int32_t out[4]) {
    // Upright body example: face box (400, 300, 600, 560) in a 1000x800 frame is 200x260, so the
    // region is 400-300, 300-130, 600+300 and 560+156, that is (100, 170, 900, 716). A 250x200
    // mask (sx and sy 4) makes it (25, 42, 225, 179).
    const SideRatios r = searchRatios(kind, face.rotation);
    const int32_t* b = face.faceBox;
    const int32_t w = b[2] - b[0], h = b[3] - b[1];
    const int32_t left = std::max(b[0] - scaled(r.left, w), 0);
    const int32_t top = std::max(b[1] - scaled(r.top, h), 0);
    const int32_t right = std::min(b[2] + scaled(r.right, w), frameW);
    const int32_t bottom = std::min(b[3] + scaled(r.bottom, h), frameH);
    out[0] = static_cast<int32_t>(static_cast<float>(left) / sx);
    out[1] = static_cast<int32_t>(static_cast<float>(top) / sy);
    // Right and bottom are exclusive. An edge clipped to the frame maps to the mask's own width or
    // height, so the region ends with the mask.
    out[2] = static_cast<int32_t>(static_cast<double>(static_cast<float>(right) / sx) + 0.5);
    out[3] = static_cast<int32_t>(static_cast<double>(static_cast<float>(bottom) / sy) + 0.5);
}

// Shared edges count as inside. Both box methods use this to drop a find that does not reach
// beyond the face box.
bool insideBox(const int32_t box[4], const int32_t outer[4]) {
    return box[0] >= outer[0] && box[2] <= outer[2] && box[1] >= outer[1] && box[3] <= outer[3];
}

using Box = std::array<int32_t, 4>;

// Fills each face's search box and returns, per face, the box of its counting pixels in frame
// coordinates, or (0, 0, 0, 0) when none counted or only in mask column 0 or row 0. hair is
// null for body boxes.
std::vector<Box> scanMask(std::vector<FaceItem>& faces, BoxKind kind, int32_t frameW, int32_t frameH,
                          const VImage& port, const VImage* hair) {
    const int32_t maskW = static_cast<int32_t>(port.width);
    const int32_t maskH = static_cast<int32_t>(port.height);
    if (frameW < 1 || frameH < 1 || maskW < 1 || maskH < 1) {
        // No frame (or mask) to scale between: no search box and nothing found.
        for (FaceItem& face : faces) {
            int32_t* s = kind == BoxKind::hair ? face.hairSearchBox : face.bodySearchBox;
            std::fill(s, s + 4, 0);
            if (kind == BoxKind::hair) face.hairFound = 0;
        }
        return std::vector<Box>(faces.size(), Box{0, 0, 0, 0});
    }
    const float sx = static_cast<float>(frameW) / static_cast<float>(maskW);
    const float sy = static_cast<float>(frameH) / static_cast<float>(maskH);
    // An inverted box: the minimums start past the last column and row and the maximums at -1, so
    // the first counted pixel sets all four sides.
    std::vector<Box> found(faces.size(), Box{maskW, maskH, -1, -1});
    for (FaceItem& face : faces) {
        searchRegion(face, kind, frameW, frameH, sx, sy, kind == BoxKind::hair ? face.hairSearchBox : face.bodySearchBox);
        if (kind == BoxKind::hair) face.hairFound = 0;
    }
    for (int32_t y = 0; y < maskH; ++y) {
        const uint8_t* p = port.data[0] + static_cast<size_t>(y) * port.stride[0];
        // The hair mask is read at the portrait mask's x and y, with its own stride, so it must be
        // at least as large as that mask.
        const uint8_t* hr = hair != nullptr ? hair->data[0] + static_cast<size_t>(y) * hair->stride[0] : nullptr;
        for (int32_t x = 0; x < maskW; ++x) {
            // One pass over the mask serves all faces. Where search regions overlap, a pixel is
            // tested for each face on its own.
            for (size_t i = 0; i < faces.size(); ++i) {
                const FaceItem& face = faces[i];
                const int32_t* s = kind == BoxKind::hair ? face.hairSearchBox : face.bodySearchBox;
                if (y < s[1] || y >= s[3] || x < s[0] || x >= s[2]) continue;
                // Keeps a neighbour's pixels out of the box when they lie in this face's region
                // but carry another value.
                if (static_cast<int32_t>(p[x]) != face.portMaskVal) continue;
                // With a hair mask, a face that has no hair net counts no pixels and ends as not
                // found. A hair mask value of exactly 255 rules the pixel out; other values let it
                // count.
                if (hr != nullptr && (face.hairNetId == INVALID_NID || hr[x] == 255)) continue;
                Box& f = found[i];
                if (x < f[0]) f[0] = x;
                if (y < f[1]) f[1] = y;
                if (x > f[2]) f[2] = x;
                if (y > f[3]) f[3] = y;
            }
        }
    }
    // Back to frame coordinates, right and bottom past the last column and row.
    for (Box& f : found) {
        if (f[2] < 1 || f[3] < 1) {
            f = Box{0, 0, 0, 0};
            continue;
        }
        // With sx 4, columns 30 to 99 become left 120 and right 400: one is added to the last
        // column before scaling, so the right edge is exclusive.
        f[0] = static_cast<int32_t>(sx * static_cast<float>(f[0]));
        f[1] = static_cast<int32_t>(sy * static_cast<float>(f[1]));
        f[2] = static_cast<int32_t>(static_cast<double>(sx * static_cast<float>(f[2] + 1)) + 0.5);
        f[3] = static_cast<int32_t>(static_cast<double>(sy * static_cast<float>(f[3] + 1)) + 0.5);
    }
    return found;
}

// scanMask returns a zero box for a face without a find, so the right edge alone tells.
bool boxFound(const Box& f) { return f[2] > 0; }

}  // namespace

int BiltaAlgo::calcHairBox() {
    kel::ScopeTrace trace("calcHairBox");
    const int32_t W = static_cast<int32_t>(mSrcImage.width);
    const int32_t H = static_cast<int32_t>(mSrcImage.height);
    const std::vector<Box> found = scanMask(mFaceItems, BoxKind::hair, W, H, workImages[0], &workImages[3]);
    const float ratio[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    for (size_t i = 0; i < mFaceItems.size(); ++i) {
        FaceItem& face = mFaceItems[i];
        if (!boxFound(found[i])) continue;
        int32_t* box = face.hairBox;
        for (int k = 0; k < 4; ++k) box[k] = found[i][k];
        BLOGD("step1: face[%d] hairBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", face.index, box[0], box[1], box[2],
              box[3], box[2] - box[0], box[3] - box[1]);
        // hairBox is already overwritten at this point, and also stays so when expandBox fails.
        // Readers must go by hairFound, which is set only after the box has been expanded.
        if (insideBox(box, face.faceBox)) continue;
        const int ret = expandBox(box, box, ratio, W, H, 16);
        if (ret != BILTA_OK) {
            BLOGW("expandBox for hairBox failed! ret %d", ret);
            continue;
        }
        face.hairFound = 1;
        BLOGD("step2: face[%d] hairBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", face.index, box[0], box[1], box[2],
              box[3], box[2] - box[0], box[3] - box[1]);
    }
    return BILTA_OK;
}

int BiltaAlgo::calcBodyBox() {
    kel::ScopeTrace trace("calcBodyBox");
    const int32_t W = static_cast<int32_t>(mSrcImage.width);
    const int32_t H = static_cast<int32_t>(mSrcImage.height);
    const std::vector<Box> found = scanMask(mFaceItems, BoxKind::body, W, H, workImages[0], nullptr);
    const float ratio[4] = {0.06f, 0.06f, 0.06f, 0.06f};
    for (size_t i = 0; i < mFaceItems.size(); ++i) {
        FaceItem& face = mFaceItems[i];
        int32_t* box = face.bodyBox;
        // There is no found flag for bodies: the box itself is the signal, and bodyWork reads its
        // size. It is therefore zeroed first, worked out in the local b, and copied over only
        // after expandBox has succeeded. A rejected find thus leaves no half-finished box behind.
        for (int k = 0; k < 4; ++k) box[k] = 0;
        if (!boxFound(found[i])) continue;
        int32_t b[4] = {found[i][0], found[i][1], found[i][2], found[i][3]};
        BLOGD("step1: face[%d] bodyBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", face.index, b[0], b[1], b[2], b[3],
              b[2] - b[0], b[3] - b[1]);
        if (insideBox(b, face.faceBox)) continue;
        const int ret = expandBox(b, b, ratio, W, H, 16);
        if (ret != BILTA_OK) {
            BLOGW("expandBox for bodyBox failed! ret %d", ret);
            continue;
        }
        for (int k = 0; k < 4; ++k) box[k] = b[k];
        BLOGD("step2: face[%d] bodyBox_ltrb %-4d %-4d %-4d %-4d w %-4d h %-4d", face.index, box[0], box[1], box[2],
              box[3], box[2] - box[0], box[3] - box[1]);
    }
    return BILTA_OK;
}
