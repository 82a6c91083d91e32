// The built-in face data: the template masks against their described regions, levels and edges, the
// landmark sets, and the triangle meshes as tilings of their point sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vwarp.h"

namespace {

// Checks the built-in masks, landmark sets and triangle lists by measuring them instead of
// comparing stored copies. One table describes each mask by its box, background, edge width and
// named levels, and the mask tests loop over it, finding features through landmark indices. A
// second table pairs each triangle list with the points its indices refer to, so that areas,
// shared edges and index use can be checked together. The masks and the 98-point mesh are shared
// data behind getters, and the first test calls those getters from several threads before the rest
// of the file reads them.
constexpr int32_t kW = FACE_TEMPL_WIDTH;
constexpr int32_t kH = FACE_TEMPL_HEIGHT;

using Getter = const uint8_t* (*)();

struct Pt {
    double x, y;
};

// The landmarks a mask is drawn against: the template landmarks, or the points of the outline text.
using Points = std::vector<Pt>;

// n counts points, so 2 * n integers are read. Doubles hold these coordinates exactly, which the
// later tests for zero area depend on.
Points toPoints(const int32_t* xy, int32_t n) {
    Points p;
    for (int32_t i = 0; i < n; ++i) p.push_back({double(xy[2 * i]), double(xy[2 * i + 1])});
    return p;
}

Points outlineText() {
    FaceOutlines o;
    memset(&o, 0, sizeof(o));
    EXPECT_EQ(VLoadOutlinesFromJsonStr(nullptr, GetTemplOutlineJson(), &o), 0);
    // The points are copied out before the reader's buffer is freed. After a failed read with no
    // buffer the result is empty, so callers that index it must check the size first.
    Points p = o.points != nullptr ? toPoints(o.points, o.pointsPerFace) : Points{};
    VMemFree(nullptr, o.points);
    return p;
}

// Both ends are included: 39 to 50 averages 12 points.
Pt centroid(const Points& p, int32_t first, int32_t last) {
    Pt c{0, 0};
    for (int32_t i = first; i <= last; ++i) c.x += p[i].x, c.y += p[i].y;
    return {c.x / (last - first + 1), c.y / (last - first + 1)};
}

// Where a named level is read: a feature of the landmarks or a fixed point of the frame.
enum class At { EyeL, EyeR, BrowL, BrowR, Lips, Nostrils, Jaw, Point };

// The index ranges follow the 95-point numbering, which the template landmarks and the outline
// text share, so one mapping serves both. p matters only for At::Point.
Pt where(const Points& lm, At at, Pt p) {
    switch (at) {
        case At::EyeL: return centroid(lm, 39, 50);
        case At::EyeR: return centroid(lm, 51, 62);
        case At::BrowL: return centroid(lm, 19, 28);
        case At::BrowR: return centroid(lm, 29, 38);
        case At::Lips: return centroid(lm, 75, 86);
        case At::Nostrils: return lm[68];
        case At::Jaw: return lm[3];
        case At::Point: return p;
    }
    return p;
}

struct Level {
    const char* what;
    At at;
    int level;
    Pt p = {0, 0};
};

// One row drives three tests: the box and background are compared exactly, the levels within 15,
// and the ramp within a factor of 1.5. Changing a mask's drawing usually means measuring several
// of these fields again.
struct Templ {
    const char* name;
    Getter get;
    uint8_t background;
    int32_t x0, y0, x1, y1;  // box, inclusive
    int32_t rampRow;         // across the image-left cheek
    double ramp;             // edge width in pixels
    std::vector<Level> levels;
    bool outlineText = false;  // drawn against the outline text's points
};

const Pt kNeck{200, 450};
const Pt kCheekL{130, 260};

// The table stores getters and not mask pointers, so building it draws nothing; the threads of the
// first test can then be the first callers. A function-local static is initialised once even when
// they arrive here together.
const std::vector<Templ>& templates() {
    static const std::vector<Templ> t = {
        {"FaceSkin", GetTemplFaceSkinMsk, 0, 88, 136, 319, 375, 260, 8,
         {{"eye", At::EyeL, 0}, {"eye", At::EyeR, 0}, {"brow", At::BrowL, 0}, {"brow", At::BrowR, 0},
          {"lips", At::Lips, 0}, {"nostrils", At::Nostrils, 0}, {"forehead", At::Point, 255, {200, 150}},
          {"cheek", At::Point, 255, kCheekL}}},
        {"SkinColor", GetTemplSkinColorMsk, 255, 72, 154, 329, 518, 260, 15,
         {{"eye", At::EyeL, 17}, {"eye", At::EyeR, 17}, {"brow", At::BrowL, 75}, {"lips", At::Lips, 65},
          {"nostrils", At::Nostrils, 215}, {"jaw band", At::Jaw, 225}, {"neck", At::Point, 215, kNeck},
          {"cheek", At::Point, 255, kCheekL}}},
        {"DetailWeight", GetTemplDetailWeightMsk, 0, 88, 72, 319, 381, 260, 4,
         {{"eye", At::EyeL, 35}, {"brow", At::BrowR, 35}, {"lips", At::Lips, 35}, {"nostrils", At::Nostrils, 35},
          {"forehead", At::Point, 255, {200, 100}}, {"cheek", At::Point, 255, kCheekL}}},
        {"Face", GetTemplFaceMsk, 0, 80, 64, 319, 382, 260, 10,
         {{"eye", At::EyeL, 255}, {"lips", At::Lips, 255}, {"forehead", At::Point, 255, {200, 90}},
          {"cheek", At::Point, 255, kCheekL}}},
        {"Skin", GetTemplSkinMsk, 255, 60, 153, 342, 518, 260, 15,
         {{"eye", At::EyeL, 0}, {"eye", At::EyeR, 0}, {"brow", At::BrowL, 55}, {"lips", At::Lips, 87},
          {"nostrils", At::Nostrils, 128}, {"jaw band", At::Jaw, 200}, {"neck", At::Point, 184, kNeck},
          {"cheek", At::Point, 255, kCheekL}}},
        {"SkinWeight", GetTemplSkinWeightMsk, 130, 0, 12, kW - 1, kH - 1, 260, 50,
         {{"eye", At::EyeL, 0}, {"brow", At::BrowR, 30}, {"lips", At::Lips, 150}, {"nostrils", At::Nostrils, 128},
          {"forehead", At::Point, 255, {200, 110}}, {"cheek", At::Point, 255, kCheekL},
          {"neck", At::Point, 200, kNeck}}},
        {"LowFreqWeight", GetTemplLowFreqWeightMsk, 130, 0, 12, kW - 1, kH - 1, 260, 50,
         {{"eye", At::EyeL, 0}, {"brow", At::BrowL, 55}, {"cheek", At::Point, 205, kCheekL}, {"lips", At::Lips, 140},
          {"neck", At::Point, 143, kNeck}}},
        {"BlackHead", GetTemplBlackHeadMsk, 0, 96, 168, 303, 287, 240, 16,
         {{"nose band", At::Point, 255, {200, 220}}, {"left wing", At::Point, 255, {135, 250}},
          {"right wing", At::Point, 255, {264, 250}}, {"eye", At::EyeL, 0}, {"forehead", At::Point, 0, {200, 150}}}},
        {"CF", GetTemplCFMsk, 0, 72, 56, 330, 391, 260, 18,
         {{"forehead", At::Point, 255, {200, 110}}, {"cheek", At::Point, 240, {135, 265}},
          {"chin", At::Point, 215, {200, 352}}, {"eye", At::EyeL, 0}, {"nose", At::Point, 47, {200, 245}},
          {"nostrils", At::Nostrils, 0}, {"lips", At::Lips, 0}, {"brow", At::BrowL, 20}}},
        {"SkinColor2", GetTemplSkinColorMsk2, 255, 72, 154, 329, 518, 260, 15,
         {{"eye", At::EyeL, 0}, {"eye", At::EyeR, 0}, {"brow", At::BrowL, 75}, {"lips", At::Lips, 15},
          {"nostrils", At::Nostrils, 215}, {"neck", At::Point, 215, kNeck}}},
        {"Decolor", GetTemplDecolorMsk, 0, 80, 64, 319, 382, 260, 8,
         {{"forehead", At::Point, 255, {200, 110}}, {"eye", At::EyeR, 0}, {"nose", At::Point, 0, {200, 250}},
          {"brow", At::BrowL, 55}, {"lips", At::Lips, 87}, {"cheek", At::Point, 255, kCheekL}}},
        {"LowFreq", GetTemplLowFreqMsk, 255, 52, 152, 351, 518, 260, 15,
         {{"eye", At::EyeL, 0}, {"brow", At::BrowR, 55}, {"nose bridge", At::Point, 190, {202, 228}},
          {"cheek", At::Point, 205, kCheekL}, {"lips", At::Lips, 98}, {"jaw band", At::Jaw, 190},
          {"neck", At::Point, 143, kNeck}}},
        {"SkinQuality", GetTemplSkinQualityMsk, 0, 80, 80, 319, 295, 260, 12,
         {{"forehead", At::Point, 255, {200, 110}}, {"upper cheek", At::Point, 255, {120, 250}},
          {"eye", At::EyeL, 0}, {"brow", At::BrowR, 0}, {"under the nose", At::Point, 0, {200, 290}}}},
        {"FiveOrgan", GetTemplFiveOrganMsk, 0, 80, 144, 311, 375, 260, 2,
         {{"eye", At::EyeL, 0}, {"brow", At::BrowR, 0}, {"lips", At::Lips, 0}, {"nostrils", At::Nostrils, 0},
          {"forehead", At::Point, 255, {200, 160}}, {"cheek", At::Point, 255, {150, 260}}},
         true},
    };
    return t;
}

// The median of the 3 x 3 pixels around p.
int median3(const uint8_t* m, Pt p) {
    // Landmark centroids are fractional, so they are rounded to the nearest pixel. There is no
    // bounds check: p must lie at least one pixel inside the frame.
    const int32_t cx = static_cast<int32_t>(std::lround(p.x)), cy = static_cast<int32_t>(std::lround(p.y));
    std::vector<int> v;
    for (int32_t y = cy - 1; y <= cy + 1; ++y) {
        for (int32_t x = cx - 1; x <= cx + 1; ++x) v.push_back(m[y * kW + x]);
    }
    // Index 4 of the nine values is the median, so up to four stray pixels, such as those of a
    // nearby edge, cannot pull the reading away.
    std::nth_element(v.begin(), v.begin() + 4, v.end());
    return v[4];
}

// The first concurrent calls draw the masks once: every thread sees the same bytes.
TEST(VFaceTemplMasks, DrawnOnceForConcurrentCallers) {
    constexpr int kThreads = 4;
    std::vector<std::vector<const uint8_t*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // Each thread appends only to its own list, so no lock is needed; k is captured by value
        // because the loop changes it while threads run.
        threads.emplace_back([&seen, k] {
            for (const Templ& t : templates()) seen[k].push_back(t.get());
            // The 98-point mesh is also built on first use, so it joins the race. Only its address
            // is compared, which makes the cast harmless.
            seen[k].push_back(reinterpret_cast<const uint8_t*>(GetTemplTri98pt()));
        });
    }
    for (std::thread& t : threads) t.join();
    // These lists hold addresses, so equality means that all threads were given the same buffers,
    // not merely equal copies.
    for (int k = 1; k < kThreads; ++k) EXPECT_EQ(seen[k], seen[0]);
    // The copy is taken so that a later call that drew the mask again with other bytes would show
    // up; comparing the buffer with itself could not.
    const std::vector<uint8_t> first(GetTemplCFMsk(), GetTemplCFMsk() + kW * kH);
    EXPECT_EQ(memcmp(first.data(), GetTemplCFMsk(), first.size()), 0);
}

TEST(VFaceTemplMasks, BackgroundOutsideTheBoxAndTheBoxReached) {
    for (const Templ& t : templates()) {
        SCOPED_TRACE(t.name);
        const uint8_t* m = t.get();
        ASSERT_NE(m, nullptr);
        for (Pt c : {Pt{0, 0}, Pt{kW - 1, 0}, Pt{0, kH - 1}, Pt{kW - 1, kH - 1}}) {
            EXPECT_EQ(m[int(c.y) * kW + int(c.x)], t.background) << "corner " << c.x << ", " << c.y;
        }
        // The box starts inside out, so a mask that is background everywhere ends with -1 as its
        // far edges and fails the comparison.
        int32_t bx0 = kW, by0 = kH, bx1 = -1, by1 = -1;
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                if (m[y * kW + x] == t.background) continue;
                bx0 = std::min(bx0, x), by0 = std::min(by0, y);
                bx1 = std::max(bx1, x), by1 = std::max(by1, y);
            }
        }
        EXPECT_EQ(bx0, t.x0);
        EXPECT_EQ(by0, t.y0);
        EXPECT_EQ(bx1, t.x1);
        EXPECT_EQ(by1, t.y1);
    }
}

TEST(VFaceTemplMasks, NamedLevelsWithinFifteen) {
    const Points templ = toPoints(GetTemplPts95pt(), kTemplPts95Num), text = outlineText();
    // where() indexes up to point 86, so a failed read has to stop the test here.
    ASSERT_EQ(text.size(), 95u);
    for (const Templ& t : templates()) {
        for (const Level& l : t.levels) {
            const Pt p = where(t.outlineText ? text : templ, l.at, l.p);
            EXPECT_NEAR(median3(t.get(), p), l.level, 15) << t.name << " " << l.what << " at " << p.x << ", " << p.y;
        }
    }
}

// Across the image-left cheek, from the box's edge inward: the distance from 10% to 90% of the way
// from the background to the value farthest from it.
TEST(VFaceTemplMasks, EdgeWidthsWithinAFactorOfOneAndAHalf) {
    for (const Templ& t : templates()) {
        SCOPED_TRACE(t.name);
        const uint8_t* row = t.get() + t.rampRow * kW;
        // The scan starts at the box edge and leaves room for the ramp plus some plateau: for
        // FaceSkin it ends at 88 + 3 * 8 + 40 = 152, or at half the width if that comes first,
        // which keeps it on the image-left side.
        const int32_t end = std::min(kW / 2, t.x0 + static_cast<int32_t>(3 * t.ramp) + 40);
        int far = 0;
        for (int32_t x = t.x0; x < end; ++x) far = std::max(far, std::abs(row[x] - t.background));
        // On a nearly flat row the 10% and 90% marks would fall within a few grey levels and the
        // width would mean nothing.
        ASSERT_GE(far, 20);
        int32_t x10 = -1, x90 = -1;
        for (int32_t x = t.x0; x < end && x90 < 0; ++x) {
            const int d = std::abs(row[x] - t.background);
            // With background 0 and a farthest value of 255, x10 is the first pixel of 26 or more
            // and x90 the first of 230 or more. The peak lies inside the scanned range, so both
            // are found.
            if (x10 < 0 && d > 0.1 * far) x10 = x;
            if (d >= 0.9 * far) x90 = x;
        }
        const double width = x90 - x10 + 1;
        // A ramp of 8 allows widths from 6 to 12 pixels. For a ramp of 2 the limit is 3, and no
        // lower bound applies, since such an edge may be a plain step.
        EXPECT_LE(width, std::max(3.0, 1.5 * t.ramp)) << x10 << " .. " << x90;
        if (t.ramp > 2) {
            EXPECT_GE(width, t.ramp / 1.5) << x10 << " .. " << x90;
        }
    }
}

// ---- Landmarks and meshes ----

struct Mesh {
    const char* name;
    const int32_t* tris;
    int32_t count;
    // The order is part of the data: the triangle indices point into this list, so extra points
    // must be appended in the order the mesh expects.
    std::vector<Pt> pts;
    std::set<int32_t> unused;  // indices no triangle may use; every other one is used
    bool tiles;                // no overlap, no hole
    bool positive;             // every triple turned positive as stored
    int zeroArea;              // triangles joining coinciding points
};

// Twice the signed area of the triangle: (0, 0), (1, 0), (0, 1) gives 1, and swapping two corners
// gives -1. With y pointing down, positive means clockwise on the screen. Whole-number coordinates
// keep the result exact.
double cross(Pt a, Pt b, Pt c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Area of the convex hull, built as two chains over the sorted points. The list is taken by value
// because it is sorted here, and it must hold at least one point, since size() - 1 is unsigned.
double hullArea(std::vector<Pt> p) {
    std::sort(p.begin(), p.end(), [](Pt a, Pt b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Pt> h(2 * p.size());
    size_t k = 0;
    // The first chain runs from left to right. Dropping the last point at a cross product of zero
    // or less removes collinear and repeated points too, so the doubled inner-lip landmarks do no
    // harm.
    for (size_t i = 0; i < p.size(); ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    // The second chain runs back from right to left; t keeps it from removing points of the first
    // chain.
    for (size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0) --k;
        h[k++] = p[i - 1];
    }
    // The second chain ends on the starting point again, so that repeat is cut off before the area
    // is summed around the hull.
    h.resize(k - 1);
    double a = 0;
    for (size_t i = 0; i < h.size(); ++i) a += h[i].x * h[(i + 1) % h.size()].y - h[(i + 1) % h.size()].x * h[i].y;
    return std::fabs(a) / 2;
}

std::vector<Pt> templ98() {
    std::vector<Pt> p = toPoints(GetTemplPts95pt(), kTemplPts95Num);
    // These become indices 95, 96 and 97, all above the brows, and give the mesh a forehead.
    p.insert(p.end(), {{211, 36}, {108, 86}, {301, 91}});
    return p;
}

// The four corners of the turned box the face warps put around the template landmarks.
std::vector<Pt> withCorners(int32_t n) {
    const int32_t* t = n == kTemplPts95Num ? GetTemplPts95pt() : GetTemplPts103pt();
    // The segment runs from the middle of points 24 and 29 down to point 9 on the chin, so the box
    // follows the tilt of the face. Each point i is read at 2 * i and 2 * i + 1, hence 48, 58 and
    // 18.
    const int32_t seg[4] = {(t[48] + t[58]) / 2, (t[49] + t[59]) / 2, t[18], t[19]};
    int32_t corners[8];
    // The margins add 0.2 of the box's width on both sides of the segment and 0.5 of its length at
    // both ends.
    EXPECT_EQ(VGetRotRectByPts(nullptr, t, n, seg, corners, 0.2f, 0.2f, 0.5f, 0.5f), 0);
    std::vector<Pt> p = toPoints(t, n);
    // The corners take the indices right after the landmarks, 95 to 98 or 103 to 106, in the order
    // the box function returns them.
    for (int k = 0; k < 4; ++k) p.push_back({double(corners[2 * k]), double(corners[2 * k + 1])});
    return p;
}

std::vector<Mesh> meshes() {
    std::vector<Pt> corner98 = templ98();
    // The frame corners become indices 98 to 101. This list leaves no index unused, so both copies
    // of each repeated lip point take part, and six triangles between them have no area.
    corner98.insert(corner98.end(), {{0, 0}, {0, kH - 1}, {kW - 1, kH - 1}, {kW - 1, 0}});
    return {
        {"Tri95", GetTemplTri95pt(), kTemplTri95Num, withCorners(kTemplPts95Num), {88, 89, 90}, true, false, 0},
        {"Tri103", GetTemplTri103pt(), kTemplTri103Num, withCorners(kTemplPts103Num), {92, 93, 94}, true, false, 0},
        {"Tri98", GetTemplTri98pt(), kTemplTri98Num, templ98(), {92, 93, 94}, true, true, 0},
        // The fixed mesh folds at the image-right jaw: (15, 16, 18) and (16, 17, 18) lie over the
        // triangles inside the jaw line.
        {"Tri98Corner", GetTemplTri98ptCorner(), kTemplTri98CornerNum, corner98, {}, false, false, 6},
        {"FiveOrgan", kTemplTriFiveOrgan, kTemplTriFiveOrganNum, outlineText(), {92, 94}, true, true, 0},
    };
}

TEST(VFaceTemplLists, LandmarkSets) {
    const int32_t* p95 = GetTemplPts95pt();
    const int32_t* p103 = GetTemplPts103pt();
    // The larger set starts with the whole 95-point set, so an index below 95 means the same
    // landmark in both.
    EXPECT_EQ(memcmp(p95, p103, 2 * kTemplPts95Num * sizeof(int32_t)), 0);
    struct Case {
        const int32_t* set;
        int32_t index, x, y;
    };
    for (Case c : {Case{p95, 0, 84, 199}, Case{p95, 9, 198, 373}, Case{p95, 18, 313, 195}, Case{p95, 63, 190, 202},
                   Case{p95, 94, 181, 310}, Case{p103, 95, 142, 202}, Case{p103, 101, 204, 180},
                   Case{p103, 102, 204, 258}}) {
        EXPECT_EQ(c.set[2 * c.index], c.x) << c.index;
        EXPECT_EQ(c.set[2 * c.index + 1], c.y) << c.index;
    }
    // The inner lips close on themselves: 92..94 repeat 90, 89, 88.
    for (auto [a, b] : {std::make_pair(92, 90), std::make_pair(93, 89), std::make_pair(94, 88)}) {
        EXPECT_EQ(p95[2 * a], p95[2 * b]);
        EXPECT_EQ(p95[2 * a + 1], p95[2 * b + 1]);
    }
}

// Counts, index ranges and the points used; the tilings have no directed edge twice once every
// triangle is turned one way (no overlap) and their areas add up to the hull (no hole).
TEST(VFaceTemplLists, MeshesTileTheirPointSets) {
    for (const Mesh& m : meshes()) {
        SCOPED_TRACE(m.name);
        ASSERT_NE(m.tris, nullptr);
        const int32_t n = static_cast<int32_t>(m.pts.size());
        std::set<int32_t> used;
        std::set<std::pair<int32_t, int32_t>> edges;
        double area = 0;
        int zero = 0;
        for (int32_t t = 0; t < m.count; ++t) {
            int32_t v[3] = {m.tris[3 * t], m.tris[3 * t + 1], m.tris[3 * t + 2]};
            bool inRange = true;
            // Range is collected over all three corners and asserted before the indices are used
            // to read points.
            for (int32_t i : v) {
                inRange = inRange && i >= 0 && i < n;
                EXPECT_EQ(m.unused.count(i), 0u) << "triangle " << t << " uses " << i;
                used.insert(i);
            }
            ASSERT_TRUE(inRange) << "triangle " << t;
            double a = cross(m.pts[v[0]], m.pts[v[1]], m.pts[v[2]]);
            // An exact comparison with zero is sound because the coordinates are whole numbers.
            // Such triangles are counted and skipped: they have no turning direction, and their
            // edges could repeat those of real neighbours.
            if (a == 0) {
                ++zero;
                continue;
            }
            if (m.positive) {
                EXPECT_GT(a, 0) << "triangle " << t;
            }
            // Swapping two corners turns the triangle the other way without changing its shape, so
            // lists with mixed directions can share the edge test below.
            if (a < 0) std::swap(v[1], v[2]), a = -a;
            area += a / 2;
            for (int k = 0; m.tiles && k < 3; ++k) {
                // Neighbours turned the same way run along their common edge in opposite
                // directions, one adding 3-7 and the other 7-3. A directed edge seen twice
                // therefore means two triangles on the same side of it.
                EXPECT_TRUE(edges.insert({v[k], v[(k + 1) % 3]}).second) << "edge " << v[k] << "-" << v[(k + 1) % 3];
            }
        }
        std::vector<Pt> distinct;
        for (int32_t i = 0; i < n; ++i) {
            if (m.unused.count(i) == 0) distinct.push_back(m.pts[i]);
        }
        if (m.tiles) {
            // Without overlap, a sum equal to the hull area leaves no room for a hole. Both sides
            // are sums of half units, so they can be compared this tightly.
            EXPECT_DOUBLE_EQ(area, hullArea(distinct));
        } else {
            // The fold's two triangles, and (15, 18, 100) over the same sliver, cover it twice more.
            const double fold = 0.5 * (std::fabs(cross(m.pts[15], m.pts[16], m.pts[18])) +
                                       std::fabs(cross(m.pts[16], m.pts[17], m.pts[18])));
            EXPECT_DOUBLE_EQ(area, hullArea(distinct) + 2 * fold);
        }
        // Unused indices were rejected above, so equal counts prove that every other point is
        // used: 98 - 3 = 95 for Tri98.
        EXPECT_EQ(static_cast<int32_t>(used.size()), n - static_cast<int32_t>(m.unused.size()));
        EXPECT_EQ(zero, m.zeroArea);
    }
}

TEST(VFaceTemplLists, DelaunayMeshOfTheNinetyEightPointSet) {
    const std::vector<Pt> p = templ98();
    const int32_t* tris = GetTemplTri98pt();
    double area = 0;
    bool split5459 = false, split5559 = false;
    for (int32_t t = 0; t < kTemplTri98Num; ++t) {
        const int32_t a = tris[3 * t], b = tris[3 * t + 1], c = tris[3 * t + 2];
        // The sign of the circle determinant below depends on the turning direction, so a negative
        // triangle would make that test meaningless.
        ASSERT_GT(cross(p[a], p[b], p[c]), 0) << "triangle " << t << " is not turned positive";
        area += cross(p[a], p[b], p[c]) / 2;
        const std::set<int32_t> s{a, b, c};
        split5459 = split5459 || s == std::set<int32_t>{54, 59, 60};
        split5559 = split5559 || s == std::set<int32_t>{54, 55, 59};
        // No other point strictly inside the circumcircle (54, 55, 59, 60 lie on one).
        for (int32_t q = 0; q < static_cast<int32_t>(p.size()); ++q) {
            // The triangle's own corners lie on its circle, and 92 to 94 only repeat 90, 89 and
            // 88, which are tested themselves.
            if (q == a || q == b || q == c || (q >= 92 && q <= 94)) continue;
            // Moving q to the origin reduces the test to a 3 x 3 determinant: positive when q is
            // inside the circle, zero on it. Corners (1, 0), (0, 1), (-1, 0) around q give 2.
            auto d = [&](int32_t i) { return Pt{p[i].x - p[q].x, p[i].y - p[q].y}; };
            const Pt A = d(a), B = d(b), C = d(c);
            const double det = (A.x * A.x + A.y * A.y) * (B.x * C.y - C.x * B.y) -
                               (B.x * B.x + B.y * B.y) * (A.x * C.y - C.x * A.y) +
                               (C.x * C.x + C.y * C.y) * (A.x * B.y - B.x * A.y);
            EXPECT_LE(det, 0) << "point " << q << " inside the circle of triangle " << t;
        }
    }
    EXPECT_DOUBLE_EQ(area, 59350.0);
    // Four points on one circle pass the determinant test with either diagonal, so these two
    // checks pin the choice of 54-59.
    EXPECT_TRUE(split5459);
    EXPECT_TRUE(split5559);
}

// The fixed mesh joins coinciding inner-lip points; the warp takes those triangles without failing.
TEST(VFaceTemplLists, WarpAcceptsTheZeroAreaTrianglesOfTheCornerMesh) {
    std::vector<int32_t> src, dst;
    for (const Pt& q : templ98()) src.insert(src.end(), {int32_t(q.x), int32_t(q.y)});
    // The same corner order as in the mesh table, since the triangles refer to these points as 98
    // to 101; together with the landmarks they make the 102 points passed below.
    src.insert(src.end(), {0, 0, 0, kH - 1, kW - 1, kH - 1, kW - 1, 0});
    // A smaller, shifted face.
    for (size_t i = 0; i < src.size(); i += 2) dst.insert(dst.end(), {src[i] / 2 + 30, src[i + 1] / 2 + 20});
    // The cast is needed only because VMask holds a non-const pointer. This buffer is the one
    // every caller of the getter shares, so nothing may write through templ.
    VMask templ{const_cast<uint8_t*>(GetTemplFaceMsk()), kW, kW, kH};
    VMask out{};
    int32_t origin[2] = {0, 0};
    ASSERT_EQ(CreateWarpedMaskByTriSeries(nullptr, nullptr, src.data(), dst.data(), 102, GetTemplTri98ptCorner(),
                                          kTemplTri98CornerNum, &templ, 0, &out, origin),
              0);
    ASSERT_NE(out.data, nullptr);
    // The face oval lands at half size: its middle is inside, the warped corner outside.
    const int32_t cx = 200 / 2 + 30 - origin[0], cy = 220 / 2 + 20 - origin[1];
    EXPECT_EQ(out.data[cy * out.pitch + cx], 255);
    // Template pixel (10, 10) goes to (10 / 2 + 30, 10 / 2 + 20) = (35, 25). Subtracting origin
    // turns that into a position within out, which need not start at the frame's corner.
    EXPECT_EQ(out.data[(5 - origin[1] + 20) * out.pitch + (5 - origin[0] + 30)], 0);
    VMaskFree(nullptr, &out);
}

}  // namespace
