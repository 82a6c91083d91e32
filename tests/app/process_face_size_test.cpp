// Faces of every size a 12 MP camera gives, through the C interface on the example configuration
// and its stand-in nets, which copy their input: the bundled portrait, its masks and its face
// record scaled together, so each face must come back as it went in, up to the resampling to the
// net size and back, the colour fix and the sharpening; and nothing outside the person moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "c_interface_util.h"
#include "portrait_fixture.h"
#include "test_support.h"
#include "zamu_bilta.h"

namespace {

const std::string kData = ZB_SAMPLE_DATA_DIR;
const std::string kConfig = kData + "/skin_example.xml";

// The portrait, its three masks (portrait, skin, hair) and its face record, read once.
struct Sample {
    const zbtest::PortraitFixture& portrait = zbtest::PortraitFixture::get();
    zbtest::PngImage masks[3];
    bool ok = false;

    Sample() {
        const char* names[3] = {"portrait_mask.png", "skin_mask.png", "hair_mask.png"};
        ok = portrait.ok();
        for (int i = 0; i < 3; ++i) {
            masks[i] = zbtest::readPng(kData + "/" + names[i], 1);
            ok = ok && masks[i].width == zbtest::PortraitFixture::kSize;
        }
    }
    static const Sample& get() {
        static const Sample sample;
        return sample;
    }
    int32_t boxWidth() const { return portrait.face.box[2] - portrait.face.box[0]; }
};

// One frame: copies of the portrait side by side, each scaled by s and cut to a window around
// its face; the masks cut alike (portrait label 1 + copy index), the face records scaled.
struct Scene {
    int32_t w = 0, h = 0;
    uint32_t format = kVIFormatNV21;
    std::vector<uint8_t> frame;  // luma, then interleaved chroma; strides = w
    std::vector<uint8_t> masks[3];
    std::vector<std::array<int32_t, 4>> boxes;
    std::vector<std::vector<int32_t>> points;
    std::vector<std::vector<float>> confs;
    std::vector<BiltaFaceInfo> faces;

    VImage image(uint8_t* bytes) const {
        VImage v{};
        v.format = format;
        v.width = static_cast<uint32_t>(w);
        v.height = static_cast<uint32_t>(h);
        v.data[0] = bytes;
        v.data[1] = bytes + static_cast<size_t>(w) * h;
        v.stride[0] = v.stride[1] = w;
        return v;
    }
    VImage mask(int i) const {
        VImage v{};
        v.format = kVIFormatGray;
        v.width = static_cast<uint32_t>(w);
        v.height = static_cast<uint32_t>(h);
        v.data[0] = const_cast<uint8_t*>(masks[i].data());
        v.stride[0] = w;
        return v;
    }
    uint8_t luma(const std::vector<uint8_t>& bytes, int32_t x, int32_t y) const {
        return bytes[static_cast<size_t>(y) * w + x];
    }
};

int32_t even(double v) { return static_cast<int32_t>(v) & ~1; }

// Where pixel i of an image scaled by s samples the source of size pixels: the two texels of a
// bilinear read at its centre with the second's weight, and the nearest texel.
struct Taps {
    int32_t lo, hi, nearest;
    double w;
};
Taps taps(int32_t i, double s, int32_t size) {
    const double v = (i + 0.5) / s - 0.5;
    Taps t{};
    t.lo = std::max(0, std::min(size - 1, static_cast<int32_t>(std::floor(v))));
    t.hi = std::min(size - 1, t.lo + 1);
    t.w = std::max(0.0, std::min(1.0, v - t.lo));
    t.nearest = std::min(size - 1, static_cast<int32_t>((i + 0.5) / s));
    return t;
}

// Turns w x h pixels of n bytes clockwise by a quarter turns.
std::vector<uint8_t> turn(const std::vector<uint8_t>& src, int32_t w, int32_t h, int n, int quarters) {
    std::vector<uint8_t> dst(src.size());
    const int32_t dw = quarters % 2 != 0 ? h : w;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t tx = quarters == 1 ? h - 1 - y : quarters == 2 ? w - 1 - x : quarters == 3 ? y : x;
            const int32_t ty = quarters == 1 ? x : quarters == 2 ? h - 1 - y : quarters == 3 ? w - 1 - x : y;
            std::memcpy(&dst[(static_cast<size_t>(ty) * dw + tx) * n], &src[(static_cast<size_t>(y) * w + x) * n], n);
        }
    }
    return dst;
}

// The face box of the portrait spans about boxPx pixels; each copy's window is at most
// maxW / copies x maxH, centred on the face as far as the scaled portrait allows. With a
// rotation the frame is turned clockwise after it is made (a phone held sideways), the face
// records with it, within maxH x maxW.
Scene makeScene(double boxPx, int32_t maxW, int32_t maxH, int copies, uint32_t format, int32_t rotation) {
    const int quarters = rotation / 90 % 4;
    if (quarters % 2 != 0) std::swap(maxW, maxH);
    const Sample& sample = Sample::get();
    const zbtest::PortraitFixture& p = sample.portrait;
    const int32_t size = zbtest::PortraitFixture::kSize;
    const double s = boxPx / sample.boxWidth();
    const int32_t scaled = static_cast<int32_t>(size * s);
    Scene sc;
    sc.format = format;
    const int32_t w1 = std::min(even(static_cast<double>(maxW) / copies), even(scaled));
    sc.w = w1 * copies;
    sc.h = std::min(maxH, even(scaled));
    const double cx = 0.5 * (p.face.box[0] + p.face.box[2]) * s, cy = 0.5 * (p.face.box[1] + p.face.box[3]) * s;
    const int32_t ox = std::max(0, std::min(scaled - w1, static_cast<int32_t>(std::lround(cx - w1 / 2))));
    const int32_t oy = std::max(0, std::min(scaled - sc.h, static_cast<int32_t>(std::lround(cy - sc.h / 2))));

    // Bilinear RGB and nearest masks at the frame's pixel centres.
    std::vector<uint8_t> rgb(static_cast<size_t>(sc.w) * sc.h * 3);
    for (int i = 0; i < 3; ++i) sc.masks[i].resize(static_cast<size_t>(sc.w) * sc.h);
    for (int32_t y = 0; y < sc.h; ++y) {
        const Taps ty = taps(y + oy, s, size);
        for (int32_t x = 0; x < w1; ++x) {
            const Taps tx = taps(x + ox, s, size);
            for (int k = 0; k < copies; ++k) {
                const size_t at = static_cast<size_t>(y) * sc.w + k * w1 + x;
                for (int c = 0; c < 3; ++c) {
                    auto px = [&](int32_t xx, int32_t yy) { return p.rgb.pixels[(static_cast<size_t>(yy) * size + xx) * 3 + c]; };
                    const double top = px(tx.lo, ty.lo) * (1 - tx.w) + px(tx.hi, ty.lo) * tx.w;
                    const double bottom = px(tx.lo, ty.hi) * (1 - tx.w) + px(tx.hi, ty.hi) * tx.w;
                    rgb[at * 3 + c] = static_cast<uint8_t>(std::lround(top * (1 - ty.w) + bottom * ty.w));
                }
                for (int i = 0; i < 3; ++i) {
                    const uint8_t m = sample.masks[i].pixels[static_cast<size_t>(ty.nearest) * size + tx.nearest];
                    sc.masks[i][at] = (i == 0 && m != 255) ? static_cast<uint8_t>(m + k) : m;
                }
            }
        }
    }
    std::vector<std::array<int32_t, 4>> boxes;
    for (int k = 0; k < copies; ++k) {
        std::array<int32_t, 4> box{};
        for (int i = 0; i < 4; ++i) {
            box[i] = static_cast<int32_t>(std::lround(p.face.box[i] * s)) + (i % 2 == 0 ? k * w1 - ox : -oy);
        }
        box[0] = std::max(box[0], k * w1), box[2] = std::min(box[2], (k + 1) * w1);
        box[1] = std::max(box[1], 0), box[3] = std::min(box[3], sc.h);
        boxes.push_back(box);
        std::vector<int32_t> pts;
        for (int i = 0; i < zbtest::PortraitFixture::kPointNum; ++i) {
            pts.push_back(static_cast<int32_t>(std::lround(p.face.points[i][0] * s)) + k * w1 - ox);
            pts.push_back(static_cast<int32_t>(std::lround(p.face.points[i][1] * s)) - oy);
        }
        sc.points.push_back(pts);
    }
    if (quarters != 0) {
        rgb = turn(rgb, sc.w, sc.h, 3, quarters);
        for (int i = 0; i < 3; ++i) sc.masks[i] = turn(sc.masks[i], sc.w, sc.h, 1, quarters);
        const int32_t w = sc.w, h = sc.h;
        // A point (x, y) lands where turn() puts the pixel at (x, y); a box by its corners.
        auto at = [&](int32_t x, int32_t y) {
            return quarters == 1 ? std::array<int32_t, 2>{h - y, x}
                   : quarters == 2 ? std::array<int32_t, 2>{w - x, h - y}
                                   : std::array<int32_t, 2>{y, w - x};
        };
        for (std::array<int32_t, 4>& b : boxes) {
            const std::array<int32_t, 2> a = at(b[0], b[1]), c = at(b[2], b[3]);
            b = {std::min(a[0], c[0]), std::min(a[1], c[1]), std::max(a[0], c[0]), std::max(a[1], c[1])};
        }
        for (std::vector<int32_t>& pts : sc.points) {
            for (size_t i = 0; i < pts.size(); i += 2) {
                const std::array<int32_t, 2> a = at(pts[i], pts[i + 1]);
                pts[i] = a[0], pts[i + 1] = a[1];
            }
        }
        if (quarters % 2 != 0) std::swap(sc.w, sc.h);
    }
    sc.boxes = boxes;

    zbtest::Nv21Frame nv = zbtest::rgbToNv21(rgb.data(), sc.w, sc.h);
    sc.frame = std::move(nv.bytes);
    if (format == kVIFormatNV12) {
        const size_t luma = static_cast<size_t>(sc.w) * sc.h;
        for (size_t i = luma; i + 1 < sc.frame.size(); i += 2) std::swap(sc.frame[i], sc.frame[i + 1]);
    }

    for (int k = 0; k < copies; ++k) {
        const std::array<int32_t, 4>& box = sc.boxes[k];
        sc.confs.emplace_back(p.face.confidences, p.face.confidences + 8);
        BiltaFaceInfo f{};
        f.faceID = k;
        std::copy(box.begin(), box.end(), f.faceRect);
        f.confidence = p.face.confidences[0];
        f.roll = p.face.roll + rotation;
        f.yaw = p.face.yaw;
        f.pitch = p.face.pitch;
        std::copy(p.face.keyPoses, p.face.keyPoses + 3, f.keyPoses);
        f.keyPointNum = zbtest::PortraitFixture::kPointNum;
        f.keyPointConfsNum = 8;
        f.keyPartNum = 1;
        f.keyPartType[0] = 1;
        f.keyPartPointNum[0] = zbtest::PortraitFixture::kPointNum;
        sc.faces.push_back(f);
    }
    for (size_t k = 0; k < sc.faces.size(); ++k) {
        sc.faces[k].keyPoints = sc.points[k].data();
        sc.faces[k].keyPointConfs = sc.confs[k].data();
    }
    return sc;
}

// Create, init, one process (or retouch) call, uninit, destroy, as the example program does.
// The destination, or empty when a call failed; log gets every line of the run.
std::vector<uint8_t> run(const Scene& sc, int32_t devRotation, const QIVParams* qiv, std::string* log) {
    zbtest::LogCapture capture(4);
    BiltaCreateParam cp{};
    cp.confPath = kConfig.c_str();
    cp.logLevel = 4;
    void* handle = zamuBiltaCreate(&cp);
    if (handle == nullptr) return {};
    BiltaInitParam init{};
    init.format = static_cast<int32_t>(sc.format);
    init.width = sc.w;
    init.height = sc.h;
    init.devRotation = devRotation;
    init.isoValue = 100;
    init.luxIndex = 200.f;
    init.drcGain = init.lensRatio = init.digitalZoom = init.uiZoom = 1.f;
    init.faceNum = static_cast<int32_t>(sc.faces.size());
    init.pFaceInfos = sc.faces.data();
    int32_t slider = 100;
    std::vector<uint8_t> src = sc.frame, dst(sc.frame.size(), 0);
    int ret = zamuBiltaSetParam(handle, kBiltaKeySliderVal, &slider);
    if (ret == 0) ret = zamuBiltaInit(handle, &init);
    if (ret == 0) {
        BiltaProcParam proc{};
        proc.srcImg = sc.image(src.data());
        proc.dstImg = sc.image(dst.data());
        for (int i = 0; i < 3; ++i) proc.segMasks[i] = sc.mask(i);
        ret = qiv != nullptr ? zamuQIVToolProcess(handle, &proc, qiv) : zamuBiltaProcess(handle, &proc);
    }
    zamuBiltaUninit(handle);
    zamuBiltaDestroy(handle);
    *log = capture.all();
    if (ret != 0) {
        ADD_FAILURE() << "status " << ret;
        return {};
    }
    return dst;
}

struct FaceDiff {
    double mean;
    int p99;
};

FaceDiff faceDiff(const Scene& sc, const std::vector<uint8_t>& out, const std::array<int32_t, 4>& box) {
    std::vector<int> d;
    double sum = 0;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) {
            const int v = std::abs(sc.luma(out, x, y) - sc.luma(sc.frame, x, y));
            d.push_back(v);
            sum += v;
        }
    }
    std::sort(d.begin(), d.end());
    return {sum / static_cast<double>(d.size()), d[d.size() * 99 / 100]};
}

// The largest luma change where every mask says background, farther than margin pixels from
// any pixel that is not background in one of them.
int backgroundChange(const Scene& sc, const std::vector<uint8_t>& out, int32_t margin) {
    std::vector<uint8_t> near(static_cast<size_t>(sc.w) * sc.h, 0);
    for (int32_t y = 0; y < sc.h; ++y) {
        for (int32_t x = 0; x < sc.w; ++x) {
            const size_t at = static_cast<size_t>(y) * sc.w + x;
            if (sc.masks[0][at] == 255 && sc.masks[1][at] == 255 && sc.masks[2][at] == 255) continue;
            for (int32_t yy = std::max(0, y - margin); yy <= std::min(sc.h - 1, y + margin); ++yy) {
                std::memset(&near[static_cast<size_t>(yy) * sc.w + std::max(0, x - margin)], 1,
                            static_cast<size_t>(std::min(sc.w - 1, x + margin) - std::max(0, x - margin) + 1));
            }
        }
    }
    int worst = 0;
    for (int32_t y = 0; y < sc.h; ++y) {
        for (int32_t x = 0; x < sc.w; ++x) {
            if (near[static_cast<size_t>(y) * sc.w + x] != 0) continue;
            worst = std::max(worst, std::abs(sc.luma(out, x, y) - sc.luma(sc.frame, x, y)));
        }
    }
    return worst;
}

struct Case {
    double boxPx;
    uint32_t format;
    int32_t devRotation;
    int copies;
};

std::string caseName(const Case& c) {
    char text[96];
    std::snprintf(text, sizeof(text), "box %.0f px, %s, rotation %d, %d face(s)", c.boxPx,
                  c.format == kVIFormatNV12 ? "NV12" : "NV21", c.devRotation, c.copies);
    return text;
}

// Each face within its bounds (100 px and more: mean 2, 99th percentile 10; below, where the
// resampling alone costs more: 3 and 14), every face blended, the background kept.
void expectFacesComeBack(const Case& c, const QIVParams* qiv) {
    SCOPED_TRACE(caseName(c));
    ASSERT_TRUE(Sample::get().ok) << Sample::get().portrait.error();
    const Scene sc = makeScene(c.boxPx, 4000, 3000, c.copies, c.format, c.devRotation);
    std::string log;
    const std::vector<uint8_t> out = run(sc, c.devRotation, qiv, &log);
    ASSERT_FALSE(out.empty()) << log;
    const bool small = c.boxPx < 100;
    for (size_t k = 0; k < sc.boxes.size(); ++k) {
        EXPECT_NE(log.find("skinBlend         face[" + std::to_string(k) + "] timecost"), std::string::npos)
            << "face " << k << " not blended";
        const FaceDiff d = faceDiff(sc, out, sc.boxes[k]);
        std::printf("%s, %dx%d: face %zu mean %.2f p99 %d\n", caseName(c).c_str(), sc.w, sc.h, k, d.mean, d.p99);
        EXPECT_LE(d.mean, small ? 3.0 : 2.0) << "face " << k;
        EXPECT_LE(d.p99, small ? 14 : 10) << "face " << k;
    }
    // The masks are refined at 512 x 512: their edges move by up to one such pixel in the frame.
    const int32_t margin = (std::max(sc.w, sc.h) + 511) / 512 + 1;
    EXPECT_LE(backgroundChange(sc, out, margin), 1);
}

class FaceSizes : public ::testing::TestWithParam<Case> {};

TEST_P(FaceSizes, FaceComesBackAsItWentIn) {
    REQUIRE_OPENCL();
    expectFacesComeBack(GetParam(), nullptr);
}

std::vector<Case> sweep() {
    std::vector<Case> cases;
    for (double box : {40.0, 100.0, 200.0, 300.0, 310.0, 320.0, 400.0, 600.0, 1000.0, 1500.0}) {
        for (uint32_t format : {kVIFormatNV21, kVIFormatNV12}) {
            for (int32_t rotation : {0, 90}) cases.push_back({box, format, rotation, 1});
        }
    }
    for (int32_t rotation : {180, 270}) cases.push_back({1000.0, kVIFormatNV21, rotation, 1});
    for (double box : {200.0, 600.0}) cases.push_back({box, kVIFormatNV21, 0, 2});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaceSizes, ::testing::ValuesIn(sweep()));

// The retouch tool's record for one face of net type faceNetType: the face net's copy (des) in
// every region, the structure net's output under its mask, the whole face blended back.
QIVParams retouchRecord(int32_t faceNetType, int faces) {
    QIVParams q{};
    q.qivParamNum = faces;
    for (int k = 0; k < faces; ++k) {
        QIVFaceParam& r = q.qivFaceParams[k];
        r.bodyNetParam.bodyNetType = -1;
        r.hdNetParam.hdNetType = -1;
        QIVFaceNetParam& f = r.faceNetParam;
        f.faceNetType = faceNetType;
        f.moleRemoval = -1;
        for (int32_t* row : {f.fiveSenseRatios, f.faceSkinRatios, f.faceHairRatios, f.bodyOtherRatios, f.silkwormRatios}) {
            row[1] = 100;
        }
        for (int32_t& v : f.struFusionRatios) v = 100;
        for (int i = 0; i < 6; ++i) f.blendRatios[i] = 100;
        r.moleNetParam.moleNetType = 0;
        r.fusion.colorFix = 1;
    }
    return q;
}

TEST(RetouchFaceSizes, FaceComesBackAsItWentIn) {
    REQUIRE_OPENCL();
    // "Min" runs the 256 face net, "Sup" the 512 one.
    const struct {
        Case c;
        int32_t faceNetType;
    } cases[] = {{{200.0, kVIFormatNV21, 0, 1}, 0}, {{1000.0, kVIFormatNV21, 0, 1}, 3}};
    for (const auto& row : cases) {
        const QIVParams q = retouchRecord(row.faceNetType, row.c.copies);
        expectFacesComeBack(row.c, &q);
    }
}

}  // namespace
