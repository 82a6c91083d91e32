// The template masks, drawn once over the template landmarks: regions filled with their levels,
// features cut out, every boundary blurred by a linear ramp of the mask's width, everything outside
// the mask's box left at its background.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "facebeauty/vfacetempl.h"

namespace {

constexpr int32_t kW = FACE_TEMPL_WIDTH;
constexpr int32_t kH = FACE_TEMPL_HEIGHT;
constexpr int32_t kTemplSize = kW * kH;
constexpr float kPi = 3.14159265358979f;

struct Pt {
    float x, y;
};

// A closed polygon, or an open polyline (a stroke), grown outward by grow pixels.
struct Shape {
    std::vector<Pt> pts;
    bool closed = true;
    float grow = 0.0f;
};

// How the weight a of a pixel at signed distance d from the outline (negative inside) is found:
// centred ramps run from d = edge / 2 outside to d = -edge / 2, inward ones from the outline to
// d = -edge.
enum class Ramp { Centred, Inward };
// Over replaces toward the level; Darken only lowers the canvas, Lighten only raises it.
enum class Blend { Over, Darken, Lighten };

struct Box {
    int32_t x0, y0, x1, y1;  // inclusive
};

using Canvas = std::vector<float>;

float segDist2(Pt p, Pt a, Pt b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    float t = len2 > 0.0f ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0.0f;
    t = std::min(1.0f, std::max(0.0f, t));
    const float ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return ex * ex + ey * ey;
}

float signedDist(const Shape& s, Pt p) {
    const size_t n = s.pts.size();
    const size_t segs = s.closed ? n : n - 1;
    float best = 1e30f;
    bool inside = false;
    for (size_t i = 0; i < segs; ++i) {
        const Pt a = s.pts[i], b = s.pts[(i + 1) % n];
        best = std::min(best, segDist2(p, a, b));
        if (s.closed && ((a.y > p.y) != (b.y > p.y)) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) {
            inside = !inside;
        }
    }
    const float d = std::sqrt(best);
    return (inside ? -d : d) - s.grow;
}

float weightAt(float d, float edge, Ramp ramp) {
    const float a = ramp == Ramp::Centred ? 0.5f - d / edge : -d / edge;
    return std::min(1.0f, std::max(0.0f, a));
}

void blendPixel(float* v, float a, float level, Blend blend) {
    float target = level;
    if (blend == Blend::Darken) target = std::min(*v, level);
    if (blend == Blend::Lighten) target = std::max(*v, level);
    *v += a * (target - *v);
}

// Works in blocks of 8 x 8: the distance changes by at most the block's half diagonal from its
// centre, so a block wholly outside the ramp takes one weight for all its pixels.
void paint(Canvas* c, const Shape& s, float level, float edge, Ramp ramp, Blend blend) {
    constexpr int32_t kBlock = 8;
    const float halfDiagonal = 0.5f * std::sqrt(2.0f) * (kBlock - 1);
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (const Pt& p : s.pts) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    const float reach = s.grow + edge + 1.0f;
    const int32_t c0 = std::max(0, static_cast<int32_t>(std::floor(x0 - reach)));
    const int32_t r0 = std::max(0, static_cast<int32_t>(std::floor(y0 - reach)));
    const int32_t c1 = std::min(kW - 1, static_cast<int32_t>(std::ceil(x1 + reach)));
    const int32_t r1 = std::min(kH - 1, static_cast<int32_t>(std::ceil(y1 + reach)));
    for (int32_t by = r0; by <= r1; by += kBlock) {
        const int32_t ey = std::min(r1 + 1, by + kBlock);
        for (int32_t bx = c0; bx <= c1; bx += kBlock) {
            const int32_t ex = std::min(c1 + 1, bx + kBlock);
            const float dc = signedDist(s, {0.5f * (bx + ex - 1), 0.5f * (by + ey - 1)});
            const float near = weightAt(dc - halfDiagonal, edge, ramp), far = weightAt(dc + halfDiagonal, edge, ramp);
            if (near == far) {
                if (near <= 0.0f) continue;
                for (int32_t y = by; y < ey; ++y) {
                    for (int32_t x = bx; x < ex; ++x) blendPixel(&(*c)[y * kW + x], near, level, blend);
                }
                continue;
            }
            for (int32_t y = by; y < ey; ++y) {
                for (int32_t x = bx; x < ex; ++x) {
                    const float a = weightAt(signedDist(s, {static_cast<float>(x), static_cast<float>(y)}), edge, ramp);
                    if (a > 0.0f) blendPixel(&(*c)[y * kW + x], a, level, blend);
                }
            }
        }
    }
}

// The landmarks of one mask's drawing and the shapes made from them.
class Face {
public:
    explicit Face(const int32_t* xy) {
        for (int32_t i = 0; i < kTemplPts95Num; ++i) p_[i] = {static_cast<float>(xy[2 * i]), static_cast<float>(xy[2 * i + 1])};
    }
    Pt at(int32_t i) const { return p_[i]; }
    Shape run(int32_t first, int32_t last, bool closed = true, float grow = 0.0f) const {
        Shape s;
        for (int32_t i = first; i <= last; ++i) s.pts.push_back(p_[i]);
        s.closed = closed;
        s.grow = grow;
        return s;
    }
    Shape browL(float grow = 0.0f) const { return run(19, 28, true, grow); }
    Shape browR(float grow = 0.0f) const { return run(29, 38, true, grow); }
    Shape eyeL(float grow = 0.0f) const { return run(39, 50, true, grow); }
    Shape eyeR(float grow = 0.0f) const { return run(51, 62, true, grow); }
    Shape lips(float grow = 0.0f) const { return run(75, 86, true, grow); }
    Shape innerLips() const { return run(87, 94); }
    // Wing to wing under the nose.
    Shape nostrils(float halfWidth) const { return run(65, 72, false, halfWidth); }
    // The jaw line, closed by a straight cut at row top.
    Shape jawRegion(float top) const {
        Shape s = run(0, 18);
        s.pts.push_back({p_[18].x, top});
        s.pts.push_back({p_[0].x, top});
        return s;
    }
    // The jaw line closed over the forehead by a half ellipse reaching row top; wave makes the
    // hairline uneven.
    Shape faceOval(float top, float wave = 0.0f) const {
        Shape s = run(0, 18);
        const float cx = 0.5f * (p_[0].x + p_[18].x), cy = 0.5f * (p_[0].y + p_[18].y);
        const float a = 0.5f * (p_[18].x - p_[0].x), b = cy - top;
        constexpr int kSteps = 32;
        for (int k = 1; k < kSteps; ++k) {
            const float t = kPi * static_cast<float>(k) / kSteps;
            const float r = 1.0f + wave * std::sin(5.0f * t) * std::sin(t);
            s.pts.push_back({cx + a * std::cos(t), cy - b * r * std::sin(t)});
        }
        return s;
    }

private:
    Pt p_[kTemplPts95Num];
};

Shape ellipse(float cx, float cy, float rx, float ry) {
    Shape s;
    constexpr int kSteps = 64;
    for (int k = 0; k < kSteps; ++k) {
        const float t = 2.0f * kPi * static_cast<float>(k) / kSteps;
        s.pts.push_back({cx + rx * std::cos(t), cy - ry * std::sin(t)});
    }
    return s;
}

Shape polygon(std::initializer_list<Pt> pts) {
    Shape s;
    s.pts = pts;
    return s;
}

// The shape mirrored about the face's vertical axis.
Shape mirrored(Shape s) {
    for (Pt& p : s.pts) p.x = static_cast<float>(kW - 1) - p.x;
    return s;
}

// Stretches the shape so that its points span the box, half a pixel out: the pixels on the box's
// border lie just inside the outline.
Shape fitted(Shape s, const Box& box) {
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (const Pt& p : s.pts) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    const float tx0 = box.x0 - 0.45f, ty0 = box.y0 - 0.45f, tx1 = box.x1 + 0.45f, ty1 = box.y1 + 0.45f;
    for (Pt& p : s.pts) {
        p.x = tx0 + (p.x - x0) * (tx1 - tx0) / (x1 - x0);
        p.y = ty0 + (p.y - y0) * (ty1 - ty0) / (y1 - y0);
    }
    return s;
}

void finish(const Canvas& c, const Box& box, uint8_t background, uint8_t* out) {
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const bool in = x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1;
            const float v = std::min(255.0f, std::max(0.0f, std::round(c[y * kW + x])));
            out[y * kW + x] = in ? static_cast<uint8_t>(v) : background;
        }
    }
}

// Both eyes, both brows and the lips darkened to their levels with one edge.
struct Features {
    float eye, brow, lips, edge;
    float grow = 2.0f;
};

void darkenFeatures(Canvas* c, const Face& f, const Features& ft) {
    for (const Shape& s : {f.browL(ft.grow), f.browR(ft.grow)}) paint(c, s, ft.brow, ft.edge, Ramp::Centred, Blend::Darken);
    for (const Shape& s : {f.eyeL(ft.grow), f.eyeR(ft.grow)}) paint(c, s, ft.eye, ft.edge, Ramp::Centred, Blend::Darken);
    paint(c, f.lips(ft.grow * 0.5f), ft.lips, ft.edge, Ramp::Centred, Blend::Darken);
}

// Masks of background 255 whose content lowers the skin: features, a light band along the jaw
// line from the temples, a shadow under the chin. A negative level leaves its feature out.
struct SkinLike {
    Box box;
    Features features;
    float innerLips, nostrils, band, bandHalfWidth, neck;
    float face = -1.0f, bridge = -1.0f, eyeArea = -1.0f;
};

void drawSkinLike(const Face& f, const SkinLike& m, uint8_t* out) {
    constexpr float kSoft = 16.0f;
    Canvas c(kTemplSize, 255.0f);
    const Box& b = m.box;
    if (m.face >= 0.0f) paint(&c, f.jawRegion(static_cast<float>(b.y0)), m.face, 20.0f, Ramp::Inward, Blend::Darken);
    const float chin = f.at(9).y;
    paint(&c, ellipse(f.at(9).x, 0.5f * (chin - 10.0f + b.y1 + 10.0f), 75.0f, 0.5f * (b.y1 - chin + 20.0f)), m.neck,
          20.0f, Ramp::Centred, Blend::Darken);
    Shape band = f.run(0, 18, false, m.bandHalfWidth);
    band.pts.insert(band.pts.begin(), {b.x0 + 0.5f * m.bandHalfWidth, b.y0 - 3.0f});
    band.pts.push_back({b.x1 - 0.5f * m.bandHalfWidth, b.y0 - 3.0f});
    paint(&c, band, m.band, kSoft, Ramp::Centred, Blend::Darken);
    if (m.bridge >= 0.0f) {
        Shape bridge;
        bridge.pts = {{0.5f * (f.at(63).x + f.at(74).x), 0.5f * (f.at(63).y + f.at(74).y)},
                      {0.5f * (f.at(64).x + f.at(73).x), 0.5f * (f.at(64).y + f.at(73).y)}};
        bridge.closed = false;
        bridge.grow = 8.0f;
        paint(&c, bridge, m.bridge, 12.0f, Ramp::Centred, Blend::Darken);
    }
    if (m.nostrils >= 0.0f) paint(&c, f.nostrils(5.0f), m.nostrils, 8.0f, Ramp::Centred, Blend::Darken);
    if (m.eyeArea >= 0.0f) {
        for (const Shape& s : {f.eyeL(10.0f), f.eyeR(10.0f)}) paint(&c, s, m.eyeArea, 12.0f, Ramp::Centred, Blend::Darken);
    }
    darkenFeatures(&c, f, m.features);
    paint(&c, f.innerLips(), m.innerLips, 6.0f, Ramp::Centred, Blend::Darken);
    finish(c, b, 255, out);
}

// Background 130: a head-and-shoulders silhouette rising to 255 through a wide ramp, the face's
// content inside.
void drawWeight(const Face& f, bool lowFreq, uint8_t* out) {
    constexpr float kRamp = 50.0f;
    Canvas c(kTemplSize, 130.0f);
    paint(&c, ellipse(200.0f, 210.0f, 165.0f, 198.45f), 255.0f, kRamp, Ramp::Inward, Blend::Lighten);
    paint(&c, polygon({{130, 380}, {270, 380}, {410, 470}, {380, 620}, {20, 620}, {-10, 470}}), 255.0f, kRamp,
          Ramp::Inward, Blend::Lighten);
    const float chin = f.at(9).y;
    const Shape neck = ellipse(f.at(9).x, chin + 70.0f, 60.0f, 65.0f);
    if (lowFreq) {
        paint(&c, f.jawRegion(150.0f), 205.0f, 20.0f, Ramp::Inward, Blend::Darken);
        paint(&c, neck, 143.0f, 30.0f, Ramp::Centred, Blend::Darken);
        for (const Shape& s : {f.eyeL(10.0f), f.eyeR(10.0f)}) paint(&c, s, 80.0f, 12.0f, Ramp::Centred, Blend::Darken);
        darkenFeatures(&c, f, {0.0f, 55.0f, 140.0f, 8.0f});
    } else {
        paint(&c, neck, 200.0f, 30.0f, Ramp::Centred, Blend::Darken);
        paint(&c, f.nostrils(5.0f), 128.0f, 8.0f, Ramp::Centred, Blend::Darken);
        darkenFeatures(&c, f, {0.0f, 30.0f, 150.0f, 8.0f});
    }
    finish(c, {0, 12, kW - 1, kH - 1}, 130, out);
}

// Face skin from a straight cut down to the chin inside the jaw line, the five organs cut out hard:
// a first ramp to step, then a second one to 255 over the wider width.
struct CutSkin {
    Box box;
    float step, stepEdge, fullEdge;
};

void drawCutSkin(const Face& f, const CutSkin& m, uint8_t* out) {
    Canvas c(kTemplSize, 0.0f);
    const Shape skin = fitted(f.jawRegion(static_cast<float>(m.box.y0)), m.box);
    paint(&c, skin, m.step, m.stepEdge, Ramp::Inward, Blend::Lighten);
    paint(&c, skin, 255.0f, m.fullEdge, Ramp::Inward, Blend::Lighten);
    darkenFeatures(&c, f, {0.0f, 0.0f, 0.0f, 2.0f, 0.0f});
    paint(&c, f.nostrils(2.0f), 0.0f, 2.0f, Ramp::Centred, Blend::Darken);
    finish(c, m.box, 0, out);
}

// A canvas of background 0 holding the whole face with its forehead, 255 inside, fitted to the box.
Canvas faceOval(const Face& f, const Box& box, float edge, float wave = 0.0f) {
    Canvas c(kTemplSize, 0.0f);
    paint(&c, fitted(f.faceOval(static_cast<float>(box.y0), wave), box), 255.0f, edge, Ramp::Inward, Blend::Lighten);
    return c;
}

void drawDetailWeight(const Face& f, uint8_t* out) {
    const Box box{88, 72, 319, 381};
    Canvas c = faceOval(f, box, 4.0f, 0.04f);
    darkenFeatures(&c, f, {35.0f, 35.0f, 35.0f, 3.0f, 1.0f});
    paint(&c, f.nostrils(3.0f), 35.0f, 3.0f, Ramp::Centred, Blend::Darken);
    finish(c, box, 0, out);
}

void drawFace(const Face& f, uint8_t* out) {
    const Box box{80, 64, 319, 382};
    Canvas c = faceOval(f, box, 10.0f);
    finish(c, box, 0, out);
}

void drawBlackHead(uint8_t* out) {
    const Box box{96, 168, 303, 287};
    Canvas c(kTemplSize, 0.0f);
    const Shape wing = polygon({{95.55f, 228}, {112, 212}, {160, 210}, {172, 238}, {168, 287.45f}, {128, 282}, {102, 258}});
    paint(&c, wing, 255.0f, 16.0f, Ramp::Inward, Blend::Lighten);
    paint(&c, mirrored(wing), 255.0f, 16.0f, Ramp::Inward, Blend::Lighten);
    paint(&c, polygon({{187, 168}, {212, 168}, {214, 262}, {206, 272}, {193, 272}, {185, 262}}), 255.0f, 8.0f,
          Ramp::Centred, Blend::Lighten);
    finish(c, box, 0, out);
}

void drawCF(const Face& f, uint8_t* out) {
    const Box box{72, 56, 330, 391};
    Canvas c = faceOval(f, box, 18.0f);
    const Shape cheek = ellipse(135.0f, 265.0f, 45.0f, 35.0f);
    paint(&c, cheek, 240.0f, 30.0f, Ramp::Centred, Blend::Darken);
    paint(&c, mirrored(cheek), 240.0f, 30.0f, Ramp::Centred, Blend::Darken);
    paint(&c, ellipse(f.at(9).x, 350.0f, 50.0f, 22.0f), 215.0f, 30.0f, Ramp::Centred, Blend::Darken);
    paint(&c, polygon({{112, 188}, {288, 188}, {288, 220}, {112, 220}}), 47.0f, 10.0f, Ramp::Centred, Blend::Darken);
    paint(&c, polygon({{182, 200}, {218, 200}, {218, 270}, {182, 270}}), 47.0f, 10.0f, Ramp::Centred, Blend::Darken);
    darkenFeatures(&c, f, {0.0f, 20.0f, 0.0f, 6.0f});
    paint(&c, f.nostrils(4.0f), 0.0f, 6.0f, Ramp::Centred, Blend::Darken);
    finish(c, box, 0, out);
}

void drawDecolor(const Face& f, uint8_t* out) {
    const Box box{80, 64, 319, 382};
    Canvas c = faceOval(f, box, 8.0f);
    darkenFeatures(&c, f, {0.0f, 55.0f, 87.0f, 6.0f});
    paint(&c, polygon({{188, 188}, {212, 188}, {238, 272}, {222, 282}, {178, 282}, {162, 272}}), 0.0f, 6.0f,
          Ramp::Centred, Blend::Darken);
    finish(c, box, 0, out);
}

void drawSkinQuality(const Face& f, uint8_t* out) {
    const Box box{80, 80, 319, 295};
    Canvas c(kTemplSize, 0.0f);
    Shape upper = f.faceOval(80.0f);
    // Keep the jaw down to row 295 only, with a notch under the nose base between the cheeks.
    std::vector<Pt> pts;
    for (int32_t i = 0; i <= 4; ++i) pts.push_back(f.at(i));
    pts.insert(pts.end(), {{104, 295}, {168, 295}, {172, 284}, {228, 284}, {232, 295}, {294, 295}});
    for (int32_t i = 14; i <= 18; ++i) pts.push_back(f.at(i));
    pts.insert(pts.end(), upper.pts.begin() + 19, upper.pts.end());
    upper.pts = pts;
    paint(&c, fitted(upper, box), 255.0f, 12.0f, Ramp::Inward, Blend::Lighten);
    const Shape hole = ellipse(139.0f, 190.0f, 44.0f, 32.0f);
    paint(&c, hole, 0.0f, 12.0f, Ramp::Centred, Blend::Darken);
    paint(&c, ellipse(259.0f, 190.0f, 44.0f, 32.0f), 0.0f, 12.0f, Ramp::Centred, Blend::Darken);
    finish(c, box, 0, out);
}

enum TemplId {
    kFaceSkin,
    kSkinColor,
    kDetailWeight,
    kFace,
    kSkin,
    kSkinWeight,
    kLowFreqWeight,
    kBlackHead,
    kCF,
    kSkinColor2,
    kDecolor,
    kLowFreq,
    kSkinQuality,
    kFiveOrgan,
    kTemplCount
};

struct TemplSet {
    uint8_t masks[kTemplCount][kTemplSize];
};

void drawAll(TemplSet* set) {
    const Face f(GetTemplPts95pt());
    drawCutSkin(f, {{88, 136, 319, 375}, 230.0f, 8.0f, 18.0f}, set->masks[kFaceSkin]);
    drawSkinLike(f, {{72, 154, 329, 518}, {8.0f, 75.0f, 70.0f, 10.0f}, 55.0f, 215.0f, 225.0f, 10.0f, 215.0f},
                 set->masks[kSkinColor]);
    drawSkinLike(f, {{72, 154, 329, 518}, {0.0f, 75.0f, 20.0f, 10.0f}, 10.0f, 215.0f, 225.0f, 10.0f, 215.0f},
                 set->masks[kSkinColor2]);
    drawSkinLike(f, {{60, 153, 342, 518}, {0.0f, 55.0f, 87.0f, 10.0f}, 87.0f, 128.0f, 200.0f, 12.0f, 184.0f},
                 set->masks[kSkin]);
    drawSkinLike(f,
                 {{52, 152, 351, 518}, {0.0f, 55.0f, 98.0f, 10.0f}, 98.0f, -1.0f, 190.0f, 14.0f, 143.0f, 205.0f, 190.0f,
                  80.0f},
                 set->masks[kLowFreq]);
    drawDetailWeight(f, set->masks[kDetailWeight]);
    drawFace(f, set->masks[kFace]);
    drawWeight(f, false, set->masks[kSkinWeight]);
    drawWeight(f, true, set->masks[kLowFreqWeight]);
    drawBlackHead(set->masks[kBlackHead]);
    drawCF(f, set->masks[kCF]);
    drawDecolor(f, set->masks[kDecolor]);
    drawSkinQuality(f, set->masks[kSkinQuality]);

    FaceOutlines text;
    memset(&text, 0, sizeof(text));
    if (VLoadOutlinesFromJsonStr(nullptr, GetTemplOutlineJson(), &text) == 0 && text.pointsPerFace == kTemplPts95Num) {
        // Drawn against the outline text; a hard edge, then a slight shading inside the jaw.
        drawCutSkin(Face(text.points), {{80, 144, 311, 375}, 235.0f, 2.0f, 15.0f}, set->masks[kFiveOrgan]);
    } else {
        VLOG_FAIL(V_ERR_PARAM);
    }
    VMemFree(nullptr, text.points);
}

const TemplSet& templSet() {
    static TemplSet set;
    static std::once_flag once;
    std::call_once(once, [] { drawAll(&set); });
    return set;
}

}  // namespace

const uint8_t* GetTemplFaceSkinMsk() { return templSet().masks[kFaceSkin]; }
const uint8_t* GetTemplSkinColorMsk() { return templSet().masks[kSkinColor]; }
const uint8_t* GetTemplDetailWeightMsk() { return templSet().masks[kDetailWeight]; }
const uint8_t* GetTemplFaceMsk() { return templSet().masks[kFace]; }
const uint8_t* GetTemplSkinMsk() { return templSet().masks[kSkin]; }
const uint8_t* GetTemplSkinWeightMsk() { return templSet().masks[kSkinWeight]; }
const uint8_t* GetTemplLowFreqWeightMsk() { return templSet().masks[kLowFreqWeight]; }
const uint8_t* GetTemplBlackHeadMsk() { return templSet().masks[kBlackHead]; }
const uint8_t* GetTemplCFMsk() { return templSet().masks[kCF]; }
const uint8_t* GetTemplSkinColorMsk2() { return templSet().masks[kSkinColor2]; }
const uint8_t* GetTemplDecolorMsk() { return templSet().masks[kDecolor]; }
const uint8_t* GetTemplLowFreqMsk() { return templSet().masks[kLowFreq]; }
const uint8_t* GetTemplSkinQualityMsk() { return templSet().masks[kSkinQuality]; }
const uint8_t* GetTemplFiveOrganMsk() { return templSet().masks[kFiveOrgan]; }
