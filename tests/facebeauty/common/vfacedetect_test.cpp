// Template outline text and its reader, and the turned box around a point set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "facebeauty/vfacedetect.h"

namespace {

// Checks the reader of the landmark JSON against the built-in text, malformed texts and refused
// arguments, and checks the turned box against a separate double-precision calculation. The reader
// tests work on a zeroed record whose destructor hands its point buffer to VMemFree, so a test
// that puts another pointer there has to clear it before the scope ends. The box tests rely on one
// corner order, starting at the low end of both turned axes and going first along the second axis.
// The point lists hold x and y alternately, so point i sits at 2 * i and 2 * i + 1.
struct Outline {
    FaceOutlines o;
    Outline() { memset(&o, 0, sizeof(o)); }
    ~Outline() { VMemFree(nullptr, o.points); }
};

TEST(VOutlineText, IsTheBuiltInNinetyFivePointFace) {
    const std::string text = GetTemplOutlineJson();
    EXPECT_EQ(text.size(), 1070u);
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.substr(text.size() - 2), "}\f");
    Outline r;
    ASSERT_EQ(VLoadOutlinesFromJsonStr(nullptr, text.c_str(), &r.o), 0);
    EXPECT_EQ(r.o.pointsPerFace, 95);
    EXPECT_EQ(r.o.faceCount, 1);
    const int32_t* p = r.o.points;
    struct Pt {
        int idx, x, y;
    };
    // These entries pin the numbering as well as the values: other tests read landmarks by index,
    // so a shifted or reordered list has to fail here.
    for (Pt e : {Pt{0, 88, 195}, Pt{9, 200, 377}, Pt{18, 314, 196}, Pt{24, 178, 183}, Pt{29, 224, 183},
                 Pt{63, 188, 206}, Pt{75, 163, 305}, Pt{94, 182, 311}}) {
        EXPECT_EQ(p[2 * e.idx], e.x) << e.idx;
        EXPECT_EQ(p[2 * e.idx + 1], e.y) << e.idx;
    }
    // Inner lips: 92 repeats 90, 94 repeats 88, 93 sits three rows below 89.
    EXPECT_EQ(p[2 * 92], p[2 * 90]);
    EXPECT_EQ(p[2 * 92 + 1], p[2 * 90 + 1]);
    EXPECT_EQ(p[2 * 94], p[2 * 88]);
    EXPECT_EQ(p[2 * 93], p[2 * 89]);
    EXPECT_EQ(p[2 * 93 + 1], p[2 * 89 + 1] + 3);
    // The jaw runs left to right over the chin.
    for (int j = 1; j < 19; ++j) EXPECT_GT(p[2 * j], p[2 * (j - 1)]) << j;
}

TEST(VOutlineText, ReaderStatuses) {
    struct Case {
        const char* name;
        const char* text;
        int rc;
        bool buffer;  // a zeroed buffer stays in the record
    };
    // A count the text does not back with entries is refused before any buffer is made.
    const Case cases[] = {
        {"not JSON", "{\"Num\": 2,", 2, false},
        {"no Num", "{\"Pts\": [[1, 2]]}", 2, false},
        {"Num 0", "{\"Num\": 0, \"Pts\": []}", -2, false},
        {"negative Num", "{\"Num\": -3, \"Pts\": []}", -2, false},
        {"no Pts", "{\"Num\": 2}", 2, false},
        {"short Pts", "{\"Num\": 3, \"Pts\": [[1, 2], [3, 4]]}", 2, false},
        {"huge Num, short text", "{\"Num\": 268435455, \"Pts\": [[1, 2]]}", 2, false},
        {"Pts not an array", "{\"Num\": 1, \"Pts\": 5}", 2, false},
        {"entry of one number", "{\"Num\": 2, \"Pts\": [[1, 2], [3]]}", 2, true},
        {"entry not numeric", "{\"Num\": 2, \"Pts\": [[1, 2], [\"a\", 4]]}", 2, true},
    };
    // The codes separate a count of zero or less (-2) from text that does not parse or does not
    // match its count (2). The huge count asks for 268435455 * 2 * 4 = 2147483640 bytes, still
    // below 2^31, so its refusal must come from the missing entries and not from an overflowing
    // size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outline r;
        // The 7 is a marker: a failed read must leave faceCount as it was.
        r.o.faceCount = 7;
        EXPECT_EQ(VLoadOutlinesFromJsonStr(nullptr, c.text, &r.o), c.rc);
        EXPECT_EQ(r.o.faceCount, 7);
        if (c.buffer) {
            ASSERT_NE(r.o.points, nullptr);
            // The first entry of both buffered cases, [1, 2], is well formed, so zeros here show
            // that no part of a rejected list stays visible.
            for (int32_t i = 0; i < 2 * r.o.pointsPerFace; ++i) EXPECT_EQ(r.o.points[i], 0);
        } else {
            EXPECT_EQ(r.o.points, nullptr);
        }
    }
}

TEST(VOutlineText, NullArgumentsAndACallersBuffer) {
    Outline r;
    EXPECT_EQ(VLoadOutlinesFromJsonStr(nullptr, nullptr, &r.o), -1);
    EXPECT_EQ(VLoadOutlinesFromJsonStr(nullptr, "{}", nullptr), -1);
    int32_t mine[2] = {5, 6};
    r.o.points = mine;
    // The text is valid, so the -2 can come only from the record already holding a buffer, which
    // the reader must neither replace nor write to.
    EXPECT_EQ(VLoadOutlinesFromJsonStr(nullptr, "{\"Num\": 1, \"Pts\": [[1, 2]]}", &r.o), -2);
    EXPECT_EQ(r.o.points, mine);
    EXPECT_EQ(mine[0], 5);
    // mine lives on the stack; without this reset the destructor would pass it to VMemFree.
    r.o.points = nullptr;
}

// Box corners in double precision: turn by theta, widen, turn back.
std::vector<double> boxOracle(const std::vector<int32_t>& pts, double theta, double l, double r, double t, double b) {
    // The turn is u = x cos - y sin, v = y cos + x sin, so at theta 0 the u and v axes are x and
    // y. pts must not be empty, or the extremes keep their starting values.
    const double c = cos(theta), s = sin(theta);
    double umin = 1e30, umax = -1e30, vmin = 1e30, vmax = -1e30;
    for (size_t i = 0; i < pts.size(); i += 2) {
        const double u = pts[i] * c - pts[i + 1] * s, v = pts[i + 1] * c + pts[i] * s;
        umin = std::min(umin, u);
        umax = std::max(umax, u);
        vmin = std::min(vmin, v);
        vmax = std::max(vmax, v);
    }
    const double du = umax - umin, dv = vmax - vmin;
    // Margins are fractions of the box's own extent: with u from 10 to 40 and l = 0.5, the low
    // side moves to 10 - 15 = -5.
    const double us[4] = {umin - du * l, umin - du * l, umax + du * r, umax + du * r};
    const double vs[4] = {vmin - dv * t, vmax + dv * b, vmax + dv * b, vmin - dv * t};
    std::vector<double> out;
    for (int k = 0; k < 4; ++k) {
        // This is the inverse turn; putting u and v back in gives x (cos^2 + sin^2) = x.
        out.push_back(us[k] * c + vs[k] * s);
        out.push_back(vs[k] * c - us[k] * s);
    }
    return out;
}

TEST(VRotRect, CornersFollowTheSegmentAngle) {
    const std::vector<int32_t> pts = {10, 20, 40, 25, 30, 60, 15, 50, 22, 33};
    struct Case {
        const char* name;
        int32_t seg[4];
        // Equals atan2(dx, dy) of the segment, the angle that turns it onto the positive v axis.
        // For (0, 0) to (10, 4) that is pi/2 - atan(0.4); swapping the ends shifts it by pi, which
        // also swaps the sides the margins apply to.
        double theta;
        float l, r, t, b;
    };
    const Case cases[] = {
        {"horizontal", {0, 0, 10, 0}, 1.5707963, 0, 0, 0, 0},
        {"vertical down", {5, 10, 5, 0}, 3.1415925, 0, 0, 0, 0},
        {"vertical up", {5, 0, 5, 10}, 0.0, 0, 0, 0, 0},
        {"tilted with margins", {0, 0, 10, 4}, 1.5707963 - atan(0.4), 0.5f, 0.1f, 0.2f, 0.3f},
        {"right to left", {10, 4, 0, 0}, -1.5707963 - atan(0.4), 0.0f, 0.5f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t corners[8];
        ASSERT_EQ(VGetRotRectByPts(nullptr, pts.data(), 5, c.seg, corners, c.l, c.r, c.t, c.b), 0);
        const auto want = boxOracle(pts, c.theta, c.l, c.r, c.t, c.b);
        // Truncation makes a tiny rounding difference cost a whole pixel, 39.9999 becoming 39 and
        // 40.0001 becoming 40, hence the tolerance of one.
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(corners[i], std::trunc(want[i]), 1.0) << i;
    }
}

TEST(VRotRect, UprightBoxIsExactAndMarginGrowsOneSide) {
    const std::vector<int32_t> pts = {10, 20, 40, 25, 30, 60};
    const int32_t seg[4] = {5, 0, 5, 10};  // theta 0
    int32_t corners[8];
    ASSERT_EQ(VGetRotRectByPts(nullptr, pts.data(), 3, seg, corners, 0, 0, 0, 0), 0);
    const int32_t tight[8] = {10, 20, 10, 60, 40, 60, 40, 20};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], tight[i]) << i;
    // The width is 40 - 10 = 30, so a left margin of 0.5 moves only the two left corners, from 10
    // to -5.
    ASSERT_EQ(VGetRotRectByPts(nullptr, pts.data(), 3, seg, corners, 0.5f, 0, 0, 0), 0);
    const int32_t wide[8] = {-5, 20, -5, 60, 40, 60, 40, 20};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], wide[i]) << i;
}

TEST(VRotRect, Refusals) {
    const int32_t pts[2] = {1, 1}, seg[4] = {0, 0, 1, 0};
    int32_t corners[8];
    EXPECT_EQ(VGetRotRectByPts(nullptr, nullptr, 1, seg, corners, 0, 0, 0, 0), -1);
    EXPECT_EQ(VGetRotRectByPts(nullptr, pts, 1, nullptr, corners, 0, 0, 0, 0), -1);
    EXPECT_EQ(VGetRotRectByPts(nullptr, pts, 1, seg, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(VGetRotRectByPts(nullptr, pts, 0, seg, corners, 0, 0, 0, 0), 2);
}

}  // namespace
