// The gain-map stage of the skin graph on the host's OpenCL: its three steps called directly
// after the face chain of one synthetic face, on NV12 and NV21 gain maps at whole fractions of
// the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_utils.h"
#include "require_opencl.h"
#include "runtime/kel_image_ops.h"
#include "skin_face_rig.h"
#include "test_support.h"

namespace {

using namespace skinface;
using zbtest::TestImage;

// On the grid of every scale below (multiples of 2 x 4): the gain-map box has even corners.
const int32_t kGainBox[4] = {192, 104, 448, 360};
// Taller than wide, for the turned faces.
const int32_t kTallBox[4] = {192, 88, 448, 408};

// A textured gain map: a gradient with a pattern the radius-9 blur visibly smooths, its colours
// inside the RGB cube so the conversions there and back only round.
std::unique_ptr<TestImage> texturedGainmap(uint32_t w, uint32_t h, uint32_t format) {
    std::unique_ptr<TestImage> g = zbtest::makeTestImage(w, h, format);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = 40 + x * 120 / w + ((x / 3 + y / 2) % 4) * 15;
            g->img.data[0][y * g->img.stride[0] + x] = static_cast<uint8_t>(v);
        }
    }
    for (uint32_t y = 0; y < h / 2; ++y) {
        for (uint32_t x = 0; x < w / 2; ++x) {
            g->img.data[1][y * g->img.stride[1] + 2 * x] = static_cast<uint8_t>(118 + (y + (x % 5) * 3) % 20);
            g->img.data[1][y * g->img.stride[1] + 2 * x + 1] = static_cast<uint8_t>(138 - (x * 2) % 20);
        }
    }
    return g;
}

std::unique_ptr<TestImage> copyOf(const TestImage& t) {
    std::unique_ptr<TestImage> c = zbtest::makeTestImage(t.img.width, t.img.height, t.img.format);
    c->bytes = t.bytes;
    return c;
}

// Bytes of both planes of two images of one layout that differ inside and outside a box (the
// chroma of a pair at its even corner).
struct Changes {
    int inside = 0, outside = 0;
};
Changes changesOf(const VImage& a, const VImage& b, const int32_t box[4]) {
    Changes c;
    for (int p = 0; p < 2; ++p) {
        const uint32_t rows = p == 0 ? a.height : a.height / 2;
        const uint32_t k = p == 0 ? 1 : 2;
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < a.width; ++x) {
                const int32_t fx = int32_t(p == 0 ? x : (x / 2) * 2), fy = int32_t(y * k);
                const bool in = fx >= box[0] && fx < box[2] && fy >= box[1] && fy < box[3];
                const bool diff = a.data[p][y * a.stride[p] + x] != b.data[p][y * b.stride[p] + x];
                (in ? c.inside : c.outside) += diff;
            }
        }
    }
    return c;
}

// Largest and mean byte difference of the box of a against the whole of b (the box's size).
struct Diff {
    int worst = 0;
    double mean = 0;
};
Diff regionDiff(const VImage& a, const int32_t box[4], const VImage& b, int plane) {
    VImage view{};
    cropImageView(a, view, box);
    Diff d;
    const uint32_t rows = plane == 0 ? b.height : b.height / 2;
    double sum = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < b.width; ++x) {
            const int v = std::abs(view.data[plane][y * view.stride[plane] + x] - b.data[plane][y * b.stride[plane] + x]);
            d.worst = std::max(d.worst, v);
            sum += v;
        }
    }
    d.mean = sum / (double(rows) * b.width);
    return d;
}

bool gainImagesReleased(const FaceItem& f) {
    for (const VImage* img : {&f.gainmapFaceMask, &f.gainmapBlendMask, &f.gainmapFaceIn, &f.gainmapFaceBlur,
                              &f.gainmapFaceRotated}) {
        if (img->data[0] != nullptr) return false;
    }
    return true;
}

void fillGray(const VImage& img, uint8_t v) {
    for (uint32_t y = 0; y < img.height; ++y) std::memset(img.data[0] + y * img.stride[0], v, img.width);
}

// A structure net that brightens: the difference mask has something to stretch.
Nets brightening() {
    Nets nets;
    nets.sut = {addOut("s0", 40)};
    return nets;
}

// The face of SkinRig with a gain map of frame / scale handed to the algorithm and copied by the
// frame step, as a frame with a usable gain map has it.
struct GainRig {
    SkinRig rig;
    std::unique_ptr<TestImage> gain, before;

    GainRig(const Nets& nets, uint32_t format, int32_t scale, const int32_t box[4] = kGainBox, int32_t rotation = 0)
        : rig(nets, box, rotation) {
        gain = texturedGainmap(640 / scale, 480 / scale, format);
        before = copyOf(*gain);
        rig.h->cfg.extraParam.gainmapInfo.gainmap = &gain->img;
        BiltaAlgoTestAccess::gainmapValid(rig.algo()) = 1;
        EXPECT_EQ(rig.algo().prevProcessGainmap(), 0);
        // Strength 2: the difference mask spans 0..255.
        rig.face().faceSkinRatios[0] = 0.0f;
    }
    ~GainRig() {
        BiltaProcParam p{};
        p.srcImg = rig.algo().srcImage();
        rig.algo().releaseFrameImages(p);
    }
    FaceItem& face() { return rig.face(); }
    BiltaAlgo& algo() { return rig.algo(); }
    // The face's steps before the gain-map steps; "" when all of them ran.
    std::string runFace() {
        if (rig.h->createStatus != 0) return "create=" + std::to_string(rig.h->createStatus);
        return rig.runTo();
    }
    // The two steps before the blend, in the graph's order.
    void prepare(int* mask, int* in) {
        *mask = algo().calcGainmapBlendMask(face());
        *in = algo().processGainmapIn(face());
    }
    // The face's steps and the two gain-map steps before the blend; "" when all of them ran.
    std::string runToBlend() {
        const std::string face = runFace();
        if (!face.empty()) return face;
        int mask = -1, in = -1;
        prepare(&mask, &in);
        if (mask != 0) return "calcGainmapBlendMask=" + std::to_string(mask);
        if (in != 0) return "processGainmapIn=" + std::to_string(in);
        return "";
    }
};

TEST(GainmapStage, BlendsTheFaceBoxAtEachScaleAndFormat) {
    REQUIRE_OPENCL();
    struct Case {
        uint32_t format;
        int32_t scale;
    };
    const Case cases[] = {{kVIFormatNV12, 1}, {kVIFormatNV12, 2}, {kVIFormatNV12, 4},
                          {kVIFormatNV21, 1}, {kVIFormatNV21, 2}, {kVIFormatNV21, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " 1/" + std::to_string(c.scale));
        GainRig g(brightening(), c.format, c.scale);
        zbtest::LogCapture logs;
        ASSERT_EQ(g.runToBlend(), "") << logs.all();
        FaceItem& f = g.face();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(f.gainmapBox[i], kGainBox[i] / c.scale);
        const uint32_t gw = uint32_t(boxWidth(kGainBox) / c.scale), gh = uint32_t(boxHeight(kGainBox) / c.scale);
        for (const VImage* img : {&f.gainmapFaceMask, &f.gainmapBlendMask, &f.gainmapFaceIn, &f.gainmapFaceBlur}) {
            EXPECT_EQ(img->width, gw);
            EXPECT_EQ(img->height, gh);
        }
        EXPECT_EQ(f.gainmapFaceRotated.data[0], nullptr);
        // The blur against a direct 19 x 19 mean of the face (radius 9), away from the borders.
        const int32_t r = 9;
        int interior = 0;
        for (int32_t y = r; y + r < int32_t(gh); ++y) {
            for (int32_t x = r; x + r < int32_t(gw); ++x) {
                ++interior;
                for (int ch = 0; ch < 3; ++ch) {
                    int64_t sum = 0;
                    for (int32_t dy = -r; dy <= r; ++dy) {
                        for (int32_t dx = -r; dx <= r; ++dx) sum += byteAt(f.gainmapFaceIn, x + dx, y + dy, ch);
                    }
                    const double mean = double(sum) / double((2 * r + 1) * (2 * r + 1));
                    ASSERT_NEAR(byteAt(f.gainmapFaceBlur, x, y, ch), mean, 1.0) << x << "," << y;
                }
            }
        }
        if (c.scale == 1) {
            EXPECT_GT(interior, 1000);
        }
        // The direct formula over the stage's images, then the conversion to the gain map's format.
        std::unique_ptr<TestImage> rgb = zbtest::makeTestImage(gw, gh, kVIFormatR8G8B8);
        for (uint32_t y = 0; y < gh; ++y) {
            for (uint32_t x = 0; x < gw; ++x) {
                const int m1 = lumaAt(f.gainmapBlendMask, x, y), m2 = lumaAt(f.gainmapFaceMask, x, y);
                for (int ch = 0; ch < 3; ++ch) {
                    const int a = byteAt(f.gainmapFaceIn, x, y, ch), b = byteAt(f.gainmapFaceBlur, x, y, ch);
                    const int t = (a * (255 - m1) + b * m1) / 255;
                    rgb->img.data[0][y * rgb->img.stride[0] + 3 * x + ch] =
                        uint8_t(std::min(((255 - m2) * a + m2 * t) / 255, 255));
                }
            }
        }
        std::unique_ptr<TestImage> want = zbtest::makeTestImage(gw, gh, c.format);
        ASSERT_EQ(rgb2yuv(rgb->img, want->img), 0);
        ASSERT_EQ(g.algo().gainmapBlend(f), 0) << logs.all();
        EXPECT_EQ(f.gainmapRes, 0);
        EXPECT_TRUE(gainImagesReleased(f));
        EXPECT_TRUE(logs.contains("gainmapBlend         face[0] timecost")) << logs.all();
        for (int p = 0; p < 2; ++p) EXPECT_EQ(regionDiff(g.gain->img, f.gainmapBox, want->img, p).worst, 0) << p;
        const Changes ch = changesOf(g.gain->img, g.before->img, f.gainmapBox);
        EXPECT_EQ(ch.outside, 0);
        EXPECT_GT(ch.inside, int(gw * gh) / 10);
    }
}

TEST(GainmapStage, MasksChooseBetweenTheMapAndItsBlur) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        double sutAdd;
        int blendMask, faceMask;  // -1: as the stage made it
        bool blurred;             // else the gain map within conversion rounding
    };
    const Case cases[] = {
        {"both masks 255", 40, 255, 255, true},
        {"blend mask 0", 40, 0, -1, false},
        {"face mask 0", 40, -1, 0, false},
        {"nets that change nothing", 0, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nets nets;
        nets.sut = {addOut("s0", c.sutAdd)};
        GainRig g(nets, kVIFormatNV12, 4);
        ASSERT_EQ(g.runToBlend(), "");
        FaceItem& f = g.face();
        if (c.sutAdd == 0) {
            uint8_t lo = 255, hi = 0;
            minMaxGray(f.gainmapBlendMask, &lo, &hi);
            EXPECT_EQ(hi, 0) << "a difference mask without a difference";
        }
        if (c.blendMask >= 0) fillGray(f.gainmapBlendMask, uint8_t(c.blendMask));
        if (c.faceMask >= 0) fillGray(f.gainmapFaceMask, uint8_t(c.faceMask));
        std::unique_ptr<TestImage> blur = zbtest::makeTestImage(f.gainmapFaceBlur.width, f.gainmapFaceBlur.height, kVIFormatNV12);
        ASSERT_EQ(rgb2yuv(f.gainmapFaceBlur, blur->img), 0);
        VImage original{};
        cropImageView(g.before->img, original, f.gainmapBox);
        ASSERT_EQ(g.algo().gainmapBlend(f), 0);
        for (int p = 0; p < 2; ++p) {
            SCOPED_TRACE(p);
            if (c.blurred) {
                EXPECT_EQ(regionDiff(g.gain->img, f.gainmapBox, blur->img, p).worst, 0);
                EXPECT_GT(regionDiff(g.gain->img, f.gainmapBox, original, p).mean, 1.0);
            } else {
                const Diff d = regionDiff(g.gain->img, f.gainmapBox, original, p);
                EXPECT_LE(d.worst, 3);
                EXPECT_LE(d.mean, 1.0);
            }
        }
        EXPECT_EQ(changesOf(g.gain->img, g.before->img, f.gainmapBox).outside, 0);
    }
}

TEST(GainmapStage, TurnedFacesAreBlendedUprightAndTurnedBack) {
    REQUIRE_OPENCL();
    // Both masks full: the region takes the blurred face, which an upright face gives as well.
    auto run = [](int32_t rotation, std::unique_ptr<TestImage>* region, uint32_t* inW, uint32_t* inH) {
        GainRig g(brightening(), kVIFormatNV21, 2, kTallBox, rotation);
        ASSERT_EQ(g.runToBlend(), "");
        FaceItem& f = g.face();
        *inW = f.gainmapFaceIn.width;
        *inH = f.gainmapFaceIn.height;
        EXPECT_EQ(f.gainmapFaceRotated.data[0] != nullptr, rotation != 0);
        fillGray(f.gainmapBlendMask, 255);
        fillGray(f.gainmapFaceMask, 255);
        ASSERT_EQ(g.algo().gainmapBlend(f), 0);
        EXPECT_TRUE(gainImagesReleased(f));
        EXPECT_EQ(changesOf(g.gain->img, g.before->img, f.gainmapBox).outside, 0);
        VImage view{};
        cropImageView(g.gain->img, view, f.gainmapBox);
        *region = zbtest::makeTestImage(view.width, view.height, view.format);
        copyYuvPlanes(view, (*region)->img);
    };
    std::unique_ptr<TestImage> upright;
    uint32_t w = 0, h = 0;
    run(0, &upright, &w, &h);
    ASSERT_TRUE(upright);
    EXPECT_EQ(w, 128u);
    EXPECT_EQ(h, 160u);
    const int32_t whole[4] = {0, 0, int32_t(upright->img.width), int32_t(upright->img.height)};
    for (int32_t rotation : {90, 180, 270}) {
        SCOPED_TRACE(rotation);
        std::unique_ptr<TestImage> turned;
        run(rotation, &turned, &w, &h);
        ASSERT_TRUE(turned);
        EXPECT_EQ(w, rotation == 180 ? 128u : 160u);
        EXPECT_EQ(h, rotation == 180 ? 160u : 128u);
        const Diff luma = regionDiff(turned->img, whole, upright->img, 0);
        const Diff chroma = regionDiff(turned->img, whole, upright->img, 1);
        EXPECT_LE(luma.mean, 1.0);
        EXPECT_LE(luma.worst, 4);
        EXPECT_LE(chroma.mean, 2.0);
    }
}

TEST(GainmapStage, StrengthFollowsTheFaceSkinRatio) {
    REQUIRE_OPENCL();
    struct Case {
        float ratio, strength;
    };
    const Case cases[] = {{1.0f, 0.0f}, {0.5f, 1.0f}, {0.0f, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        GainRig g(brightening(), kVIFormatNV12, 2);
        ASSERT_EQ(g.runFace(), "");
        FaceItem& f = g.face();
        f.faceSkinRatios[0] = c.ratio;
        ASSERT_EQ(g.algo().calcGainmapBlendMask(f), 0);
        const VImage& m = f.gainmapBlendMask;
        std::unique_ptr<TestImage> want = zbtest::makeTestImage(m.width, m.height, kVIFormatGray);
        ASSERT_EQ(calcGainmapBlendMask(f.faceNetIn.img, f.sutNetOut.img, want->img, c.strength), 0);
        uint8_t lo = 255, hi = 0;
        minMaxGray(m, &lo, &hi);
        EXPECT_EQ(hi, c.strength == 0.0f ? 0 : 255);
        for (uint32_t y = 0; y < m.height; ++y) {
            ASSERT_EQ(std::memcmp(m.data[0] + y * m.stride[0], want->img.data[0] + y * want->img.stride[0], m.width), 0)
                << "row " << y;
        }
    }
}

TEST(GainmapStage, FaceStageFailureLeavesTheMapUntouched) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        StageCode FaceItem::*code;
        int32_t value;
    };
    const Case cases[] = {
        {"face net", &FaceItem::faceNetRes, 7},
        {"mole net", &FaceItem::moleNetRes, 5},
        {"structure net", &FaceItem::sutNetRes, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GainRig g(Nets{}, kVIFormatNV12, 4);
        ASSERT_EQ(g.runFace(), "");
        FaceItem& f = g.face();
        f.*c.code = c.value;
        zbtest::LogCapture logs;
        int mask = -1, in = -1;
        g.prepare(&mask, &in);
        EXPECT_EQ(mask, c.value);
        EXPECT_EQ(in, c.value);
        EXPECT_EQ(g.algo().gainmapBlend(f), c.value);
        EXPECT_EQ(f.gainmapRes, c.value);
        EXPECT_EQ(logs.count("face[0] pre-processing failed, faceItem.gainmapRes " + std::to_string(c.value)), 3)
            << logs.all();
        EXPECT_TRUE(gainImagesReleased(f));
        EXPECT_EQ(g.gain->bytes, g.before->bytes);
        f.*c.code = 0;
    }
}

TEST(GainmapStage, RefusedBoxStopsTheBlendInEitherOrder) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t box[4];  // the face box on a gain map of 1/4
        bool maskFirst;  // the graph's order: the mask step, then processGainmapIn
    };
    const Case cases[] = {
        {"odd corner", {196, 104, 452, 360}, true},
        {"odd corner, input step first", {196, 104, 452, 360}, false},
        {"outside the gain map", {400, 104, 656, 360}, true},
        // A box of even corners and another size than the face's has an odd face width, which
        // the mask step refuses first in the graph's order.
        {"other size than the face's", {194, 104, 448, 360}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GainRig g(Nets{}, kVIFormatNV12, 4);
        ASSERT_EQ(g.runFace(), "");
        FaceItem& f = g.face();
        std::memcpy(f.faceBox, c.box, sizeof(f.faceBox));
        zbtest::LogCapture logs;
        if (c.maskFirst) {
            EXPECT_EQ(g.algo().calcGainmapBlendMask(f), 0);
            EXPECT_EQ(g.algo().processGainmapIn(f), 3);
        } else {
            EXPECT_EQ(g.algo().processGainmapIn(f), 3);
            EXPECT_EQ(g.algo().calcGainmapBlendMask(f), 3);
        }
        EXPECT_EQ(g.algo().gainmapBlend(f), 3);
        EXPECT_EQ(f.gainmapRes, 3);
        EXPECT_TRUE(logs.contains("does not fit gainmap")) << logs.all();
        EXPECT_FALSE(logs.contains("gainmapBlend         face[0] timecost")) << logs.all();
        EXPECT_EQ(g.gain->bytes, g.before->bytes);
        // The face's release step frees what the stage made before it stopped.
        std::memcpy(f.faceBox, kGainBox, sizeof(f.faceBox));
        EXPECT_EQ(g.algo().destroyImageInFaceItem(f), 0);
        EXPECT_TRUE(gainImagesReleased(f));
    }
}

TEST(GainmapStage, FailedAllocationsLeaveTheMapUntouched) {
    REQUIRE_OPENCL();
    for (int32_t rotation : {0, 90}) {
        SCOPED_TRACE(rotation);
        GainRig g(brightening(), kVIFormatNV12, 4, kGainBox, rotation);
        ASSERT_EQ(g.runFace(), "");
        FaceItem& f = g.face();
        // The i-th allocation of the stage fails, for every i until the stage goes through.
        int failures = 0;
        for (long i = 1; i < 40; ++i) {
            SCOPED_TRACE(i);
            zbtest::LogCapture logs;
            int mask = -1, in = -1;
            kel::MemAlloctor::failAfter(i);
            g.prepare(&mask, &in);
            const int blend = g.algo().gainmapBlend(f);
            kel::MemAlloctor::failAfter(0);
            if (blend == 0) break;
            ++failures;
            EXPECT_EQ(blend, BILTA_ERR_NOMEM) << logs.all();
            EXPECT_EQ(f.gainmapRes, blend);
            EXPECT_EQ(g.gain->bytes, g.before->bytes);
            if (logs.contains("gainmapBlend         face[0] timecost")) {
                EXPECT_TRUE(gainImagesReleased(f));
            } else {
                EXPECT_TRUE(logs.contains("pre-processing failed, faceItem.gainmapRes 5")) << logs.all();
            }
            for (VImage* img : {&f.gainmapFaceMask, &f.gainmapBlendMask, &f.gainmapFaceIn, &f.gainmapFaceBlur,
                                &f.gainmapFaceRotated}) {
                deleteImg(g.algo().memAllocator(), img);
            }
            f.gainmapRes = 0;
        }
        // The four or five images and the blend's temporary image.
        EXPECT_GE(failures, rotation == 0 ? 5 : 6);
        EXPECT_NE(g.gain->bytes, g.before->bytes);
    }
}

TEST(GainmapStage, NothingRunsWithoutAGainMapOrTheFaceNets) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        uint8_t valid;
        bool faceNet;
    };
    const Case cases[] = {{"no gain map", 0, true}, {"no face net", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GainRig g(brightening(), kVIFormatNV12, 4);
        ASSERT_EQ(g.runFace(), "");
        FaceItem& f = g.face();
        BiltaAlgoTestAccess::gainmapValid(g.algo()) = c.valid;
        if (!c.faceNet) f.faceNetId = INVALID_NID;
        f.sutNetRes = 5;  // would be reported by a step that ran
        zbtest::LogCapture logs;
        int mask = -1, in = -1;
        g.prepare(&mask, &in);
        EXPECT_EQ(mask, 0);
        EXPECT_EQ(in, 0);
        EXPECT_EQ(g.algo().gainmapBlend(f), 0);
        EXPECT_EQ(f.gainmapRes, 0);
        EXPECT_EQ(f.gainmapBox[2], 0);
        EXPECT_TRUE(gainImagesReleased(f));
        EXPECT_FALSE(logs.contains("gainmap")) << logs.all();
        EXPECT_EQ(g.gain->bytes, g.before->bytes);
        f.faceNetId = kFaceNid;
        f.sutNetRes = 0;
    }
}

}  // namespace
