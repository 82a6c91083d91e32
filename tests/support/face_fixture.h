// A synthetic face for the tests of the mask builders and the algorithm: a face record with a full
// landmark set, boxes and angles over a synthetic portrait frame and its segmentation masks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/face_item.h"
#include "vimage.h"
#include "zamu_bilta.h"

namespace zbtest {

// An image over its own bytes; the last row of each plane ends without padding (with the
// allocation for single-plane images, so an over-read trips AddressSanitizer).
struct TestImage {
    std::vector<uint8_t> bytes;
    VImage img{};
};

// Gray, R8G8B8, NV12/NV21, GrayU16 or GrayFLOAT; rows of width * bpp + pad bytes.
std::unique_ptr<TestImage> makeTestImage(uint32_t width, uint32_t height, uint32_t format, uint32_t pad = 0,
                                         uint8_t fill = 0);

// Geometry, in frame coordinates, of the synthetic face: an upright ellipse with the features at
// fixed fractions of its radii.
struct FaceShape {
    float cx, cy;  // centre
    float rx, ry;  // half width, half height of the outline
};

// The landmark scheme: outline 0..18 (left temple, chin, right temple), brows 19..28 and
// 29..38, eyes 39..50 and 51..62, nose bridge 63..65, nostrils 66..71, nose 72..74, mouth
// 75..86, and points 87..102 inside the face (pupils, cheeks 96 and 99, centre).
constexpr int32_t kFixturePointNum = 103;

class FaceFixture {
public:
    // A face of the given shape in a frame of frameW x frameH, masks of maskW x maskH.
    FaceFixture(int32_t frameW = 640, int32_t frameH = 480, uint32_t maskW = 320, uint32_t maskH = 240,
                FaceShape shape = {320.0f, 230.0f, 90.0f, 120.0f});

    static constexpr uint8_t kPersonLabel = 1;  // the face's person in the portrait mask
    static constexpr uint8_t kOtherLabel = 2;   // a second person at the left edge
    static constexpr uint8_t kNoPerson = 255;
    static constexpr int kFeather = 4;  // mask pixels of the linear ramps at the mask edges

    // Gives every mask image of the face record an image of w x h; the hair and body masks take the
    // sizes of the hair and body boxes in frame pixels divided by boxDiv.
    void attachOutputs(uint32_t w, uint32_t h, uint32_t boxDiv = 2);
    // Turns the face by a quarter-turn angle for the builders (the landmarks stay upright).
    void setRotation(int32_t angle) { face.rotation = angle; }

    // The caller's record of this face: its landmarks written into points (x, y pairs), which
    // with confidence must outlive the record.
    BiltaFaceInfo faceInfo(std::vector<int32_t>* points, const float* confidence) const;
    // A process call on the frame into dst, with the portrait, unrefined skin and hair masks.
    BiltaProcParam frameParam(const VImage& dst) const;

    // The outline polygon in frame coordinates, points 0..18 closed over the brows.
    bool insideOutline(float x, float y) const;
    // Inside the outline ellipse scaled by k about its centre.
    bool insideEllipse(float x, float y, float k = 1.0f) const;
    // Mask coordinates of a frame point.
    float maskX(float x) const { return x * static_cast<float>(maskW) / static_cast<float>(frameW); }
    float maskY(float y) const { return y * static_cast<float>(maskH) / static_cast<float>(frameH); }

    int32_t frameW, frameH;
    uint32_t maskW, maskH;
    FaceShape shape;
    FaceItem face{};
    std::unique_ptr<TestImage> frame;              // NV12 portrait
    std::unique_ptr<TestImage> portMask;           // labels per person, 255 none
    std::unique_ptr<TestImage> skinMask;           // 0 on the face's skin, 255 elsewhere, feathered
    std::unique_ptr<TestImage> unrefinedSkinMask;  // as the skin mask before any refinement
    std::unique_ptr<TestImage> hairMask;           // 0 on the hair above the forehead, 255 elsewhere

private:
    std::vector<std::unique_ptr<TestImage>> outputs;
};

}  // namespace zbtest
