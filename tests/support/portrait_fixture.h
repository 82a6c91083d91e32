// The bundled portrait of examples/data/ for the tests: the photo as NV21 at its own size and enlarged
// 4x, its face from faces.json as the toolkit's outline record, its skin mask and regions of the face
// taken from the landmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "facebeauty/vfacedetect.h"
#include "vimage.h"

namespace zbtest {

// The folder of the bundled sample (astronaut.png, faces.json, skin_mask.png).
std::string sampleDataDir();

// 8-bit image read from a PNG: 1 (grey) or 3 (RGB) channels, rows packed.
struct PngImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    std::vector<uint8_t> pixels;
};
// Reads a grey, grey-alpha, RGB or RGBA PNG of 8 or 16 bits into grey (channels 1) or RGB
// (channels 3). Empty on failure, with the reason in *error when given.
PngImage readPng(const std::string& path, int32_t channels, std::string* error = nullptr);

// The face of faces.json.
struct PortraitFace {
    int32_t box[4];  // left, top, right, bottom
    int32_t roll, yaw, pitch;
    int32_t points[103][2];
    float confidences[8];
    float keyPoses[3];
};

// An NV21 frame over its own bytes (Y plane, then VU pairs; strides equal the width).
struct Nv21Frame {
    std::vector<uint8_t> bytes;
    VImage img{};
};

// The toolkit's outline record over arrays of its own, filled as the skin-soften adapter fills it:
// 103 points per face, 8 face values (the landmark confidences), 3 pose values (the key poses).
struct PortraitOutlines {
    std::vector<int32_t> points;
    std::vector<float> perFace;
    std::vector<float> angles;
    FaceOutlines rec{};
};

// A closed polygon in the portrait's own pixel frame (512 x 512).
struct Region {
    std::string name;
    std::vector<float> xy;  // x, y pairs
    bool contains(float x, float y) const;
};

// Regions of the face: both cheek patches, both eyes, both brows, the lips, and a band of hair above
// the brows.
struct PortraitRegions {
    std::vector<Region> cheeks;
    std::vector<Region> eyes;
    std::vector<Region> brows;
    Region lips;
    Region hair;
};

class PortraitFixture {
public:
    static constexpr int32_t kSize = 512;  // the portrait's width and height
    static constexpr int32_t kPointNum = 103;

    // Loaded once per process; a missing or unreadable file fails the calling test (ok() false,
    // error() says why).
    static const PortraitFixture& get();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    PngImage rgb;         // the photo, RGB
    PortraitFace face{};  // faces.json
    PngImage skinMask;    // 0 on skin, 255 elsewhere
    Nv21Frame nv21;       // 512 x 512, full-range BT.601
    Nv21Frame nv21x4;     // 2048 x 2048, the photo enlarged 4x (bilinear) before conversion
    PortraitRegions regions;

    // The outline record of the face with its points scaled by scale (1 for nv21, 4 for nv21x4).
    std::unique_ptr<PortraitOutlines> outlines(int32_t scale) const;
    // The segmentation input of the engine at width x height: the skin mask inverted (255 on skin),
    // resized by nearest neighbour. pitch = width.
    std::vector<uint8_t> segInput(int32_t width, int32_t height) const;
    // Pixels (index y * width + x) of an image of width x height whose centres, mapped back to the
    // portrait's frame, lie inside the region.
    static std::vector<int32_t> regionPixels(const Region& region, int32_t width, int32_t height);

private:
    PortraitFixture();
    std::string error_;
};

// Full-range BT.601 conversion of packed RGB to NV21 (chroma averaged over each 2 x 2 block).
Nv21Frame rgbToNv21(const uint8_t* rgb, int32_t width, int32_t height);

}  // namespace zbtest
