/*
 * Builds a deterministic face whose landmarks, boxes, masks and portrait frame all derive from one
 * ellipse, so that tests can work out expected pixels from the same geometry. The constructor
 * places the landmarks first, since the landmark box is measured from them, and then paints the
 * masks and the frame. Images are views over bytes held by TestImage objects, which the fixture
 * owns. The remaining methods pack this state into call records, attach output images to the face,
 * or answer whether a point lies inside the shape.
 */
#include "face_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zbtest {

namespace {

constexpr float kPi = 3.14159265358979f;

// Gives the size of a pixel in the first plane; NV12 and NV21 take the default, because their luma
// plane has one byte per pixel.
uint32_t bytesPerPixelOf(uint32_t format) {
    switch (format) {
        case kVIFormatR8G8B8:
        case kVIFormatB8G8R8:
            return 3;
        case kVIFormatGrayU16:
            return 2;
        case kVIFormatGrayFLOAT:
            return 4;
        default:
            return 1;
    }
}

void setPoint(FaceItem& f, int i, float x, float y) {
    f.points[i][0] = static_cast<int32_t>(std::lround(x));
    f.points[i][1] = static_cast<int32_t>(std::lround(y));
}

// n points of an ellipse, starting at angle a0 and turning by +2 pi / n.
void ellipsePoints(FaceItem& f, int first, int n, float cx, float cy, float a, float b, float a0 = 0.0f) {
    for (int k = 0; k < n; ++k) {
        // Image rows grow downward, so the points start at the rightmost one for a0 = 0 and turn
        // towards the bottom first.
        const float t = a0 + 2.0f * kPi * static_cast<float>(k) / static_cast<float>(n);
        setPoint(f, first + k, cx + a * std::cos(t), cy + b * std::sin(t));
    }
}

// Maps a distance from an edge to a mask value: 128 on the edge, 0 from half a feather inside and
// 255 from half a feather outside. With feather 4, a distance of 1 gives (0.25 + 0.5) * 255 =
// 191.25, stored as 191. The clamp must precede the cast, since far pixels lie well beyond the
// byte range.
uint8_t ramp(float signedDistance, float feather) {
    const float v = (signedDistance / feather + 0.5f) * 255.0f;
    return static_cast<uint8_t>(std::lround(std::min(std::max(v, 0.0f), 255.0f)));
}

void box(int32_t out[4], float l, float t, float r, float b, int32_t w, int32_t h) {
    auto even = [](float v, int32_t lim) {
        // Floor and the cleared low bit round all four edges down to even numbers, the right and
        // bottom ones too: 221 becomes 220 and 419 becomes 418. The clamp comes last, so an edge
        // beyond the frame ends at 0 or at the frame size itself.
        const int32_t i = static_cast<int32_t>(std::floor(v)) & ~1;
        return std::min(std::max(i, 0), lim);
    };
    out[0] = even(l, w);
    out[1] = even(t, h);
    out[2] = even(r, w);
    out[3] = even(b, h);
}

}  // namespace

std::unique_ptr<TestImage> makeTestImage(uint32_t width, uint32_t height, uint32_t format, uint32_t pad,
                                         uint8_t fill) {
    auto t = std::make_unique<TestImage>();
    const bool nv = format == kVIFormatNV12 || format == kVIFormatNV21;
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixelOf(format);
    const size_t stride = rowBytes + pad;
    // Every plane's last row ends at the plane's end: no padding after it.
    auto planeBytes = [&](uint32_t rows) { return rows == 0 ? 0 : stride * (rows - 1) + rowBytes; };
    // Luma keeps the padding of its last row, because the chroma plane starts one full stride
    // after it. For NV12 of 4 x 3 with pad 2 the stride is 6, luma takes 18 bytes and the two
    // chroma rows take 6 + 4, which makes 28.
    const size_t luma = nv ? stride * height : planeBytes(height);
    // 4:2:0 chroma: an odd height has a last chroma row of its own, as the runtime makes it.
    const size_t total = nv ? luma + planeBytes((height + 1) / 2) : luma;
    // At least one byte is allocated, so that an empty image still has a data pointer. The vector
    // must not be resized afterwards, as the plane pointers below refer to its storage.
    t->bytes.assign(std::max<size_t>(total, 1), fill);
    t->img.format = format;
    t->img.width = width;
    t->img.height = height;
    t->img.data[0] = t->bytes.data();
    t->img.stride[0] = static_cast<int32_t>(stride);
    if (nv) {
        t->img.data[1] = t->bytes.data() + luma;
        t->img.stride[1] = static_cast<int32_t>(stride);
    }
    return t;
}

FaceFixture::FaceFixture(int32_t frameW_, int32_t frameH_, uint32_t maskW_, uint32_t maskH_, FaceShape shape_)
    : frameW(frameW_), frameH(frameH_), maskW(maskW_), maskH(maskH_), shape(shape_) {
    const float cx = shape.cx, cy = shape.cy, rx = shape.rx, ry = shape.ry;
    FaceItem& f = face;
    f.valid = 1;
    f.index = 0;
    f.faceType = 1;
    f.faceID = 7;
    f.pointNum = kFixturePointNum;

    // Outline from the left temple over the chin to the right temple.
    for (int i = 0; i <= 18; ++i) {
        // The angle falls from pi to 0 in steps of 10 degrees, passing the chin at i = 9. In the
        // default shape points 0, 9 and 18 are (230, 230), (320, 350) and (410, 230).
        const float t = kPi - static_cast<float>(i) * kPi / 18.0f;
        setPoint(f, i, cx + rx * std::cos(t), cy + ry * std::sin(t));
    }
    // Brow 1: upper arc outer to inner (19..23), lower arc inner to outer (24..28).
    const float bx = cx - 0.45f * rx, by = cy - 0.5f * ry, bl = 0.28f * rx, bt = 0.05f * ry;
    // u runs from -1 to 1, and 1 - u * u lifts both arcs most at the middle of the brow. The lower
    // arc negates u in x, which makes it run back, so the ten points go around the brow in order.
    for (int k = 0; k < 5; ++k) {
        const float u = -1.0f + 0.5f * static_cast<float>(k);
        setPoint(f, 19 + k, bx + u * bl, by - bt - 0.04f * ry * (1.0f - u * u));
        setPoint(f, 24 + k, bx - u * bl, by + bt - 0.04f * ry * (1.0f - u * u));
    }
    // Brow 2 mirrors brow 1: upper arc inner to outer (29..33), lower arc outer to inner (34..38).
    for (int k = 0; k < 5; ++k) {
        // Mirroring the stored integers about cx avoids a second rounding, so both brows match to
        // the pixel. In the default shape point 19 at x 254 gives point 33 at 640 - 254 = 386.
        f.points[29 + k][0] = static_cast<int32_t>(std::lround(2.0f * cx)) - f.points[23 - k][0];
        f.points[29 + k][1] = f.points[23 - k][1];
        f.points[34 + k][0] = static_cast<int32_t>(std::lround(2.0f * cx)) - f.points[28 - k][0];
        f.points[34 + k][1] = f.points[28 - k][1];
    }
    const float ex = 0.42f * rx, ey = cy - 0.22f * ry;
    ellipsePoints(f, 39, 12, cx - ex, ey, 0.2f * rx, 0.07f * ry);
    ellipsePoints(f, 51, 12, cx + ex, ey, 0.2f * rx, 0.07f * ry);
    for (int k = 0; k < 3; ++k) setPoint(f, 63 + k, cx, cy - 0.2f * ry + 0.12f * ry * static_cast<float>(k));
    ellipsePoints(f, 66, 6, cx, cy + 0.2f * ry, 0.16f * rx, 0.05f * ry);
    setPoint(f, 72, cx, cy + 0.14f * ry);
    setPoint(f, 73, cx - 0.1f * rx, cy + 0.17f * ry);
    setPoint(f, 74, cx + 0.1f * rx, cy + 0.17f * ry);
    ellipsePoints(f, 75, 12, cx, cy + 0.52f * ry, 0.3f * rx, 0.08f * ry);
    setPoint(f, 87, cx, cy);
    setPoint(f, 88, cx - ex, ey);
    setPoint(f, 89, cx + ex, ey);
    for (int k = 0; k < 6; ++k) setPoint(f, 90 + k, cx + (static_cast<float>(k) - 2.5f) * 0.15f * rx, cy - 0.7f * ry);
    setPoint(f, 96, cx - 0.5f * rx, cy + 0.2f * ry);
    setPoint(f, 97, cx - 0.2f * rx, cy + 0.75f * ry);
    setPoint(f, 98, cx + 0.2f * rx, cy + 0.75f * ry);
    setPoint(f, 99, cx + 0.5f * rx, cy + 0.2f * ry);
    setPoint(f, 100, cx - 0.35f * rx, cy + 0.52f * ry);
    setPoint(f, 101, cx + 0.35f * rx, cy + 0.52f * ry);
    setPoint(f, 102, cx, cy + 0.35f * ry);
    f.confidenceNum = FACE_MAX_CONFIDENCES;
    for (float& c : f.confidences) c = 0.95f;
    f.faceScore = 0.95f;

    // This box comes from the whole ellipse, while landmarkBox below is measured from the points
    // and starts lower, because no landmark sits at the top of the head. By default their top
    // edges are 110 and 146.
    box(f.faceRect, cx - rx, cy - ry, cx + rx, cy + ry, frameW, frameH);
    int32_t lo[2] = {f.points[0][0], f.points[0][1]}, hi[2] = {lo[0], lo[1]};
    for (int i = 0; i < kFixturePointNum; ++i) {
        for (int a = 0; a < 2; ++a) {
            lo[a] = std::min(lo[a], f.points[i][a]);
            hi[a] = std::max(hi[a], f.points[i][a]);
        }
    }
    box(f.landmarkBox, static_cast<float>(lo[0]), static_cast<float>(lo[1]), static_cast<float>(hi[0]),
        static_cast<float>(hi[1]), frameW, frameH);
    box(f.faceBox, cx - 1.1f * rx, cy - 1.2f * ry, cx + 1.1f * rx, cy + 1.1f * ry, frameW, frameH);
    // Both boxes start equal; a test that needs a different output box has to change faceBoxOut
    // after construction.
    std::memcpy(f.faceBoxOut, f.faceBox, sizeof(f.faceBox));
    box(f.hairBox, cx - 1.3f * rx, cy - 1.5f * ry, cx + 1.3f * rx, cy - 0.2f * ry, frameW, frameH);
    // The body box reaches down to the bottom of the frame, whatever the size of the face.
    box(f.bodyBox, cx - 2.5f * rx, cy - 1.5f * ry, cx + 2.5f * rx, static_cast<float>(frameH), frameW, frameH);
    f.hairFound = 1;

    // Silkworm areas under the eyes: five points each.
    f.silkworm.labelNum = 2;
    f.silkworm.label[0] = f.silkworm.label[1] = 1;
    f.silkworm.pointNum = 10;
    f.silkworm.confidenceNum = 2;
    f.silkworm.confidences[0] = f.silkworm.confidences[1] = 0.9f;
    for (int side = 0; side < 2; ++side) {
        const float sx = side == 0 ? cx - ex : cx + ex;
        const float sy = ey + 0.12f * ry;
        const float du[5] = {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
        for (int k = 0; k < 5; ++k) {
            // A crescent: the ends on the line below the eye, the middle points lower.
            const float drop = (k == 0 || k == 4) ? 0.0f : (k == 2 ? 0.06f * ry : 0.045f * ry);
            f.silkworm.points[5 * side + k][0] = static_cast<int32_t>(std::lround(sx + du[k] * 0.18f * rx));
            f.silkworm.points[5 * side + k][1] = static_cast<int32_t>(std::lround(sy + drop));
        }
    }
    // Glasses: per lens the upper rim (7 points, left to right) and the lower rim (5 points,
    // from the lower right to the lower left), so that points 0..6, 12..22, 8..11 outline both
    // lenses and the bridge. No label until a test sets one.
    f.glasses.labelNum = 2;
    f.glasses.pointNum = 24;
    for (int side = 0; side < 2; ++side) {
        const float gx = side == 0 ? cx - ex : cx + ex;
        for (int k = 0; k < 12; ++k) {
            // Angles 180 to 360 pass over the top of the lens, as a negative sine means a smaller
            // y, and 30 to 150 return along the bottom. So k = 3 is the highest point and k = 9
            // the lowest.
            const float deg = k <= 6 ? 180.0f + 30.0f * static_cast<float>(k) : 30.0f * static_cast<float>(k - 6);
            const float t = deg * kPi / 180.0f;
            f.glasses.points[12 * side + k][0] = static_cast<int32_t>(std::lround(gx + 0.3f * rx * std::cos(t)));
            f.glasses.points[12 * side + k][1] = static_cast<int32_t>(std::lround(ey + 0.15f * ry * std::sin(t)));
        }
    }

    f.moleRemoval = -1;
    for (int i = 0; i < 4; ++i) {
        f.fiveSenseRatios[i] = f.faceSkinRatios[i] = f.faceHairRatios[i] = f.bodyOtherRatios[i] = 1.0f;
        f.silkwormRatios[i] = 1.0f;
    }
    const float stru[4] = {1.0f, 0.8f, 0.6f, 0.5f};
    std::memcpy(f.struFusionRatios, stru, sizeof(stru));
    const float mole[4] = {0.3f, 0.5f, 1.0f, 0.5f};
    std::memcpy(f.moleFusionRatios, mole, sizeof(mole));
    f.maxDet = 10;
    f.blurRadius = 1;
    f.hairFusionRatio = 1.0f;
    for (float& w : f.hdFusionRatios) w = 1.0f;
    f.faceHDNetId = INVALID_NID;
    f.faceNetId = 0;
    f.moleNetId = 1;
    f.sutNetId = 2;
    f.hairNetId = INVALID_NID;
    f.SRNetId = INVALID_NID;
    f.bodyNetId = INVALID_NID;
    f.portMaskVal = kPersonLabel;
    f.iqaRatio = 1.0f;
    f.iqaRatioSkin = 1.0f;
    f.iqaScore = 2.0f;
    f.distanceFactor = 1.0f;

    // Masks at mask size, from frame coordinates of each mask pixel's centre.
    portMask = makeTestImage(maskW, maskH, kVIFormatGray, 8, kNoPerson);
    // Skin and hair masks start at 255, meaning neither, because the loop below writes them only
    // for pixels of the person.
    skinMask = makeTestImage(maskW, maskH, kVIFormatGray, 8, 255);
    hairMask = makeTestImage(maskW, maskH, kVIFormatGray, 8, 255);
    const float toFrameX = static_cast<float>(frameW) / static_cast<float>(maskW);
    const float toFrameY = static_cast<float>(frameH) / static_cast<float>(maskH);
    // Edge distances are turned into mask pixels with the horizontal scale alone, also for the
    // vertical hair edge. By default both scales are 2 frame pixels per mask pixel, so one factor
    // fits both directions.
    const float pxPerFrame = 1.0f / toFrameX;
    const float ox = 0.08f * static_cast<float>(frameW), oy = 0.5f * static_cast<float>(frameH);
    const float orad = 0.06f * static_cast<float>(frameW);
    for (uint32_t y = 0; y < maskH; ++y) {
        uint8_t* p = portMask->img.data[0] + y * portMask->img.stride[0];
        uint8_t* s = skinMask->img.data[0] + y * skinMask->img.stride[0];
        uint8_t* h = hairMask->img.data[0] + y * hairMask->img.stride[0];
        for (uint32_t x = 0; x < maskW; ++x) {
            // The half pixel moves the sample to the centre of the mask pixel: at a scale of 2,
            // column 0 stands for frame x 1, not 0.
            const float fx = (static_cast<float>(x) + 0.5f) * toFrameX;
            const float fy = (static_cast<float>(y) + 0.5f) * toFrameY;
            const float u = (fx - cx) / rx, v = (fy - cy) / ry;
            const float rho = std::sqrt(u * u + v * v);
            // The person is the head, an ellipse 1.15 times the outline, joined with a wide block
            // for the shoulders that starts just above the chin. The person is tested before the
            // second one, so it wins where the two overlap.
            const bool person = rho <= 1.15f || (std::fabs(fx - cx) < 2.2f * rx && fy > cy + 0.9f * ry);
            const bool other = std::hypot(fx - ox, fy - oy) <= orad;
            p[x] = person ? kPersonLabel : (other ? kOtherLabel : kNoPerson);
            if (person) {
                // (rho - 1) * rx is the distance to the outline measured along the horizontal
                // axis, so the ramp gets wider towards the chin when ry exceeds rx. By default the
                // mask reaches 255 at 2 mask pixels, or 4 frame pixels, beyond the side of the
                // face. The shoulders have a large rho and stay at 255.
                s[x] = ramp((rho - 1.0f) * rx * pxPerFrame, static_cast<float>(kFeather));
                // Hair: the cap of the person above the forehead line.
                if (rho <= 1.15f) h[x] = ramp((fy - (cy - 0.55f * ry)) * pxPerFrame, static_cast<float>(kFeather));
            }
        }
    }
    unrefinedSkinMask = makeTestImage(maskW, maskH, kVIFormatGray, 8, 255);
    // Copying the whole buffer works because both images are made with the same size, format and
    // padding.
    std::memcpy(unrefinedSkinMask->bytes.data(), skinMask->bytes.data(), skinMask->bytes.size());

    // A portrait frame: background, person, skin, darker features and hair.
    frame = makeTestImage(static_cast<uint32_t>(frameW), static_cast<uint32_t>(frameH), kVIFormatNV12);
    // Unlike the masks, the frame is sampled at whole pixel coordinates, without the half-pixel
    // offset.
    for (int32_t y = 0; y < frameH; ++y) {
        uint8_t* l = frame->img.data[0] + y * frame->img.stride[0];
        for (int32_t x = 0; x < frameW; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            const float u = (fx - cx) / rx, v = (fy - cy) / ry;
            const float rho = std::sqrt(u * u + v * v);
            // Each matching test overwrites the value before it, so the order matters: person,
            // hair, skin, then the eyes and the mouth, which lie on the skin and must come last.
            uint8_t val = 60;
            if (rho <= 1.15f || (std::fabs(fx - cx) < 2.2f * rx && fy > cy + 0.9f * ry)) val = 100;
            if (rho <= 1.15f && fy < cy - 0.55f * ry) val = 30;
            if (rho <= 1.0f && fy >= cy - 0.55f * ry) val = 170;
            // Taking the absolute distance from the centre line folds both eyes onto one ellipse
            // test.
            const float eu = (std::fabs(fx - cx) - ex) / (0.2f * rx), evv = (fy - ey) / (0.07f * ry);
            if (eu * eu + evv * evv <= 1.0f) val = 40;
            const float mu = (fx - cx) / (0.3f * rx), mv = (fy - (cy + 0.52f * ry)) / (0.08f * ry);
            if (mu * mu + mv * mv <= 1.0f) val = 110;
            l[x] = val;
        }
    }
    for (int32_t y = 0; y < frameH / 2; ++y) {
        uint8_t* c = frame->img.data[1] + y * frame->img.stride[1];
        for (int32_t x = 0; x < frameW / 2; ++x) {
            // One chroma pair covers 2 x 2 luma pixels and is decided by the upper left one. The
            // test takes the whole outline, so hair inside it gets the skin colour as well, while
            // 128 in both bytes is neutral gray.
            const bool skin = insideEllipse(static_cast<float>(2 * x), static_cast<float>(2 * y));
            c[2 * x] = skin ? 110 : 128;
            c[2 * x + 1] = skin ? 150 : 128;
        }
    }
}

// The masks go in by position: portrait, skin, hair. The pixel storage stays with the fixture,
// which therefore has to outlive the use of the returned record.
BiltaProcParam FaceFixture::frameParam(const VImage& dst) const {
    BiltaProcParam p{};
    p.srcImg = frame->img;
    p.dstImg = dst;
    p.segMasks[0] = portMask->img;
    p.segMasks[1] = unrefinedSkinMask->img;
    p.segMasks[2] = hairMask->img;
    return p;
}

void FaceFixture::attachOutputs(uint32_t w, uint32_t h, uint32_t boxDiv) {
    auto attach = [this](IonImage& member, uint32_t mw, uint32_t mh, uint32_t format) {
        // Integer division by boxDiv can give 0, hence the minimum of one pixel; boxDiv itself
        // must not be 0. The fill 0xCD makes pixels that a builder leaves unwritten recognisable.
        // A repeated call appends new images and keeps the former ones allocated.
        outputs.push_back(makeTestImage(std::max(mw, 1u), std::max(mh, 1u), format, 8, 0xCD));
        member.img = outputs.back()->img;
    };
    for (IonImage* m : {&face.fiveSenseBlendMask, &face.faceSkinBlendMask, &face.faceHairBlendMask,
                        &face.silkwormBlendMask, &face.hdOutBlendMask, &face.hdSkinBlendMask, &face.struBlendMask,
                        &face.skinBlendMask, &face.detailMask, &face.detailSRMask, &face.SRFusionMask,
                        &face.sharpenMask, &face.faceSkinGainMask, &face.moleBlendMask, &face.bodyNetMask}) {
        attach(*m, w, h, kVIFormatGray);
    }
    attach(face.moleNetIn, w, h, kVIFormatR8G8B8);
    attach(face.hairBlendMask, static_cast<uint32_t>(boxWidth(face.hairBox)) / boxDiv,
           static_cast<uint32_t>(boxHeight(face.hairBox)) / boxDiv, kVIFormatGray);
    for (IonImage* m : {&face.bodyBlendMask, &face.bodyDetailMask}) {
        attach(*m, static_cast<uint32_t>(boxWidth(face.bodyBox)) / boxDiv,
               static_cast<uint32_t>(boxHeight(face.bodyBox)) / boxDiv, kVIFormatGray);
    }
}

bool FaceFixture::insideEllipse(float x, float y, float k) const {
    const float u = (x - shape.cx) / (k * shape.rx), v = (y - shape.cy) / (k * shape.ry);
    return u * u + v * v <= 1.0f;
}

// Counts how often a ray to the right of the point crosses the polygon; an odd count means inside.
// The order runs along the outline to the right temple, back over upper brow points 33 to 31 and
// 22 to 20, and closes from 20 to 0, which is the first edge taken, with j = 24.
bool FaceFixture::insideOutline(float x, float y) const {
    static const int order[25] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                  13, 14, 15, 16, 17, 18, 33, 32, 31, 22, 21, 20};
    bool in = false;
    for (int i = 0, j = 24; i < 25; j = i++) {
        const float xi = static_cast<float>(face.points[order[i]][0]), yi = static_cast<float>(face.points[order[i]][1]);
        const float xj = static_cast<float>(face.points[order[j]][0]), yj = static_cast<float>(face.points[order[j]][1]);
        // An edge counts only if its ends lie on different sides of y, which also keeps horizontal
        // edges, and so a division by zero, out of the formula.
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

BiltaFaceInfo FaceFixture::faceInfo(std::vector<int32_t>* points, const float* confidence) const {
    // Old content is dropped first, so the same vector can serve several calls; points must not be
    // null.
    points->clear();
    for (int32_t i = 0; i < face.pointNum; ++i) {
        points->push_back(face.points[i][0]);
        points->push_back(face.points[i][1]);
    }
    BiltaFaceInfo info{};
    info.faceID = 7;
    // The caller's rectangle is the box around the landmarks, not the face's own faceRect.
    std::memcpy(info.faceRect, face.landmarkBox, sizeof(info.faceRect));
    // The pointer is taken after the last push_back, since growing the vector may move its
    // storage. For the same reason the caller must not extend the vector while the record is in
    // use.
    info.keyPoints = points->data();
    info.keyPointNum = face.pointNum;
    info.keyPointConfs = confidence;
    info.keyPointConfsNum = 1;
    info.keyPartNum = 1;
    info.keyPartType[0] = 1;
    info.keyPartPointNum[0] = face.pointNum;
    return info;
}

}  // namespace zbtest
