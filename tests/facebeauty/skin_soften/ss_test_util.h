// Helpers of the skin-soften tests: owned masks and frames, mask statistics, and face outlines.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "facebeauty/vfacetempl.h"
#include "skin_soften/vsoften_mask.h"

namespace sst {

struct Mask {
    VMask m{nullptr, 0, 0, 0};
    Mask() = default;
    Mask(int32_t w, int32_t h, uint8_t fill = 0) {
        rc = VMaskCreate(nullptr, &m, w, h);
        if (rc == 0) memset(m.data, fill, static_cast<size_t>(m.pitch) * m.height);
    }
    ~Mask() { VMaskFree(nullptr, &m); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    VMask* get() { return &m; }
    uint8_t& at(int32_t x, int32_t y) { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
    uint8_t at(int32_t x, int32_t y) const { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
    std::vector<uint8_t> pixels() const {
        std::vector<uint8_t> v;
        for (int32_t y = 0; y < m.height; ++y) v.insert(v.end(), m.data + y * m.pitch, m.data + y * m.pitch + m.width);
        return v;
    }
    int rc = 0;
};

struct Frame {
    VImage v{};
    explicit Frame(int32_t w, int32_t h, uint8_t luma = 128, uint32_t format = kVIFormatNV21) {
        rc = VImgCreate(nullptr, &v, w, h, format);
        if (rc == 0) VImgSetValue(&v, 128);
        if (rc == 0 && format == kVIFormatNV21) {
            for (int32_t y = 0; y < h; ++y) memset(v.data[0] + static_cast<int64_t>(y) * v.stride[0], luma, w);
        }
    }
    ~Frame() { VImgFree(nullptr, &v); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    uint8_t& y(int32_t x, int32_t row) { return v.data[0][static_cast<int64_t>(row) * v.stride[0] + x]; }
    int rc = 0;
};

// The 14 mask and 4 image records of the mask stage, released at the end.
struct StageRecords {
    VMask masks[kSoftenMaskNum];
    VImage imgs[kSoftenWarpImgNum];
    StageRecords() {
        memset(masks, 0, sizeof(masks));
        memset(imgs, 0, sizeof(imgs));
    }
    ~StageRecords() {
        for (VMask& m : masks) VMaskFree(nullptr, &m);
        for (VImage& i : imgs) VImgFree(nullptr, &i);
    }
    StageRecords(const StageRecords&) = delete;
    StageRecords& operator=(const StageRecords&) = delete;
};

// Mean of the mask over the listed pixels (index y * width + x).
inline double meanOver(const VMask& m, const std::vector<int32_t>& idx) {
    if (idx.empty()) return -1.0;
    double s = 0;
    for (int32_t i : idx) s += m.data[static_cast<int64_t>(i / m.width) * m.pitch + i % m.width];
    return s / static_cast<double>(idx.size());
}


// Faces made of the template landmarks, each scaled and moved into the frame, with their own record.
struct Faces {
    std::vector<int32_t> points;
    std::vector<float> perFace;
    std::vector<float> angles;
    FaceOutlines rec{};
    // n points per face (95 or 103); per face: scale, dx, dy. Face values 1.0 (stride 8), angle 0.
    Faces(int32_t n, const std::vector<std::vector<float>>& placements) {
        const int32_t* t = n == kTemplPts103Num ? GetTemplPts103pt() : GetTemplPts95pt();
        for (const auto& p : placements) {
            for (int32_t i = 0; i < n; ++i) {
                points.push_back(static_cast<int32_t>(t[2 * i] * p[0] + p[1]));
                points.push_back(static_cast<int32_t>(t[2 * i + 1] * p[0] + p[2]));
            }
            perFace.insert(perFace.end(), 8, 1.0f);
            angles.insert(angles.end(), 3, 0.0f);
        }
        rec.points = points.data();
        rec.pointsPerFace = n;
        rec.faceCount = static_cast<int32_t>(placements.size());
        rec.perFace = perFace.data();
        rec.stride = 8;
        rec.angles = angles.data();
        rec.angleStride = 3;
    }
    Faces(const Faces&) = delete;
    Faces& operator=(const Faces&) = delete;
};

}  // namespace sst
