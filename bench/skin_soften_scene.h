// The sample portrait stretched to w x h for the skin-soften benchmarks: the NV21 frame, its face as
// the engine's outline record, the segmentation input at half size and the luma as an OpenCV image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vmask.h"
#include "portrait_fixture.h"

namespace skinsoftenbench {

struct Scene {
    zbtest::Nv21Frame frame;
    std::vector<int32_t> points;
    std::vector<float> perFace, angles;
    FaceOutlines outlines{};
    std::vector<uint8_t> seg;
    VMask segMask{};
    cv::Mat luma;
    bool ok = false;

    Scene(int32_t w, int32_t h) {
        const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
        if (!p.ok()) {
            fprintf(stderr, "portrait: %s\n", p.error().c_str());
            return;
        }
        cv::Mat src(p.rgb.height, p.rgb.width, CV_8UC3, const_cast<uint8_t*>(p.rgb.pixels.data()));
        cv::Mat big;
        cv::resize(src, big, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        frame = zbtest::rgbToNv21(big.data, w, h);
        auto o = p.outlines(1);
        points = o->points;
        for (size_t i = 0; i < points.size(); i += 2) {
            points[i] = points[i] * w / zbtest::PortraitFixture::kSize;
            points[i + 1] = points[i + 1] * h / zbtest::PortraitFixture::kSize;
        }
        perFace = o->perFace;
        angles = o->angles;
        outlines = o->rec;
        outlines.points = points.data();
        outlines.perFace = perFace.data();
        outlines.angles = angles.data();
        seg = p.segInput(w / 2, h / 2);
        segMask = VMask{seg.data(), w / 2, w / 2, h / 2};
        luma = cv::Mat(h, w, CV_8UC1, frame.img.data[0], frame.img.stride[0]).clone();
        ok = true;
    }
};

// One scene per size, made at first use.
inline Scene& scene(int32_t w, int32_t h) {
    static std::map<int64_t, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[static_cast<int64_t>(w) << 32 | h];
    if (!s) s = std::make_unique<Scene>(w, h);
    return *s;
}

}  // namespace skinsoftenbench
