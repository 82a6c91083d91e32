// OpenCV counterparts the Debian arm64 packages lack, composed of the core and imgproc
// operations the missing module itself is made of.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zbbench {

// Single-channel guided filter in float, box means of radius r (the contrib module's algorithm):
// a = cov(I, p) / (var(I) + eps), b = mean(p) - a mean(I), out = mean(a) I + mean(b).
inline void guidedFilterFromBoxes(const cv::Mat& guide, const cv::Mat& input, cv::Mat& out, int r, double eps) {
    const cv::Size k(2 * r + 1, 2 * r + 1);
    auto mean = [&](const cv::Mat& m) {
        cv::Mat o;
        cv::boxFilter(m, o, CV_32F, k, cv::Point(-1, -1), true, cv::BORDER_REFLECT);
        return o;
    };
    cv::Mat I, p;
    guide.convertTo(I, CV_32F);
    input.convertTo(p, CV_32F);
    const cv::Mat meanI = mean(I), meanP = mean(p);
    const cv::Mat corrI = mean(I.mul(I)), corrIp = mean(I.mul(p));
    const cv::Mat varI = corrI - meanI.mul(meanI);
    const cv::Mat covIp = corrIp - meanI.mul(meanP);
    cv::Mat a = covIp / (varI + eps);
    cv::Mat b = meanP - a.mul(meanI);
    const cv::Mat q = mean(a).mul(I) + mean(b);
    q.convertTo(out, out.type());
}

}  // namespace zbbench
