// Synthetic inputs of the skin-colour benchmarks: an NV21 frame with a skin-coloured ellipse on a
// noisy background, and the template outline placed over the ellipse.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vfacetempl.h"
#include "vimage.h"

namespace skinbench {

struct FrameLook {
    unsigned seed;
    double rx, ry;                 // ellipse radii as fractions of width and height
    int32_t skinY, backY, noise;   // luma levels and the noise span added to them
    uint8_t skinV, skinU, backV, backU;
};

struct Frame {
    std::vector<uint8_t> bytes;
    VImage img{};
    Frame(int32_t w, int32_t h, const FrameLook& look) : bytes(static_cast<size_t>(w) * h * 3 / 2) {
        std::mt19937 rng(look.seed);
        const double cx = w / 2.0, cy = h / 2.0, rx = w * look.rx, ry = h * look.ry;
        uint8_t* Y = bytes.data();
        uint8_t* VU = Y + static_cast<size_t>(w) * h;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                const bool skin = dx * dx + dy * dy < 1;
                Y[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>((skin ? look.skinY : look.backY) + rng() % look.noise);
                if ((x | y) % 2 == 0) {
                    uint8_t* p = VU + static_cast<size_t>(y / 2) * w + x;
                    p[0] = skin ? look.skinV : look.backV;
                    p[1] = skin ? look.skinU : look.backU;
                }
            }
        }
        img.format = kVIFormatNV21;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = Y;
        img.data[1] = VU;
        img.stride[0] = img.stride[1] = w;
    }
};

// The template outline over the ellipse; every face value is value.
struct Face {
    std::vector<int32_t> points;
    std::vector<float> values;
    FaceOutlines rec{};
    Face(int32_t w, int32_t h, float value) : values(8, value) {
        FaceOutlines t{};
        VLoadOutlinesFromJsonStr(nullptr, GetTemplOutlineJson(), &t);
        const double s = h * 0.6 / 240.0;  // the template face is about 240 rows high
        for (int32_t i = 0; i < t.pointsPerFace; ++i) {
            points.push_back(static_cast<int32_t>(w / 2.0 + (t.points[2 * i] - 200) * s));
            points.push_back(static_cast<int32_t>(h / 2.0 + (t.points[2 * i + 1] - 280) * s));
        }
        rec.points = points.data();
        rec.pointsPerFace = t.pointsPerFace;
        rec.faceCount = 1;
        rec.perFace = values.data();
        rec.stride = 8;
        VMemFree(nullptr, t.points);
    }
};

}  // namespace skinbench
