// Delaunay triangulation: counts, orientation, the empty-circumcircle property against a double
// precision determinant, allocation failures and the built-in template mesh rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "facebeauty/vdelaunay.h"
#include "facebeauty/vseams.h"

namespace {

using Pts = std::vector<int32_t>;

// Runs the triangulation in the constructor, keeps the return code for the test to assert, and
// releases the list at the end of scope. The list starts empty because a preset one is refused. Do
// not copy a Tris: both copies would free the same array.
struct Tris {
    VTriList list{nullptr, 0};
    int rc = 0;
    Tris(const Pts& p) { rc = VCreateTriDelaunay(nullptr, p.data(), static_cast<int64_t>(p.size() / 2), &list); }
    ~Tris() { VMemFree(nullptr, list.tris); }
    std::array<int32_t, 3> at(int64_t i) const { return {list.tris[3 * i], list.tris[3 * i + 1], list.tris[3 * i + 2]}; }
};

// Returns twice the signed area of a, b, c: (0,0), (10,0), (0,10) gives 100, and swapping two
// corners gives -100. One factor is widened first so that the product is formed in 64 bits.
int64_t cross2(const Pts& p, int32_t a, int32_t b, int32_t c) {
    return static_cast<int64_t>(p[2 * b] - p[2 * a]) * (p[2 * c + 1] - p[2 * a + 1]) -
           static_cast<int64_t>(p[2 * c] - p[2 * a]) * (p[2 * b + 1] - p[2 * a + 1]);
}

// Exact in-circle test of d against the positively oriented (a, b, c), in 128-bit integers.
__int128 inCircle(const Pts& p, int32_t a, int32_t b, int32_t c, int32_t d) {
    // Coordinates are taken relative to d. The result is positive inside the circle, zero on it
    // and negative outside: for (0,0), (10,0), (10,10) and d = (5,5) it is 5000. A negatively
    // oriented triangle would flip the sign.
    const __int128 adx = p[2 * a] - p[2 * d], ady = p[2 * a + 1] - p[2 * d + 1];
    const __int128 bdx = p[2 * b] - p[2 * d], bdy = p[2 * b + 1] - p[2 * d + 1];
    const __int128 cdx = p[2 * c] - p[2 * d], cdy = p[2 * c + 1] - p[2 * d + 1];
    return (adx * adx + ady * ady) * (bdx * cdy - bdy * cdx) + (bdx * bdx + bdy * bdy) * (cdx * ady - cdy * adx) +
           (cdx * cdx + cdy * cdy) * (adx * bdy - ady * bdx);
}

// Every triangle positive, no point strictly inside any circumcircle, no triangle twice; the
// doubled area sum is returned.
int64_t checkMesh(const Pts& p, const Tris& t) {
    const int32_t n = static_cast<int32_t>(p.size() / 2);
    std::set<std::array<int32_t, 3>> seen;
    int64_t area2 = 0;
    for (int64_t i = 0; i < t.list.count; ++i) {
        auto v = t.at(i);
        for (int32_t x : v) {
            EXPECT_GE(x, 0);
            EXPECT_LT(x, n);
        }
        const int64_t c = cross2(p, v[0], v[1], v[2]);
        EXPECT_GT(c, 0) << "triangle " << i << " not positive";
        // Since each area should be positive, the sum cannot hide an overlap by cancelling it
        // against a reversed triangle.
        area2 += c;
        for (int32_t d = 0; d < n; ++d) {
            if (d == v[0] || d == v[1] || d == v[2]) continue;
            // Zero is accepted because co-circular points, such as the corners of a square, allow
            // more than one valid triangulation.
            EXPECT_LE(inCircle(p, v[0], v[1], v[2], d), 0) << "point " << d << " inside circle of triangle " << i;
        }
        // Sorting the corners makes rotations of one triangle compare equal, so the set catches
        // repeats whatever corner comes first.
        auto s = v;
        std::sort(s.begin(), s.end());
        EXPECT_TRUE(seen.insert(s).second) << "triangle " << i << " repeated";
    }
    return area2;
}

TEST(VDelaunay, SmallSetsGiveTheirTriangleCounts) {
    struct Case {
        const char* name;
        Pts pts;
        int64_t count;
    };
    // With n distinct points and h of them on the hull, a full triangulation has 2n - 2 - h
    // triangles. The square with its centre gives 10 - 2 - 4 = 4. A duplicate does not count
    // towards n.
    const Case cases[] = {
        {"triangle", {0, 0, 10, 0, 0, 10}, 1},
        {"convex quad", {0, 0, 10, 1, 11, 9, 1, 10}, 2},
        {"square with centre", {0, 0, 10, 0, 10, 10, 0, 10, 5, 5}, 4},
        {"duplicate point", {0, 0, 10, 0, 0, 10, 10, 0}, 1},
        {"two inner points (2n - 2 - h)", {0, 0, 10, 0, 10, 10, 0, 10, 3, 7, 5, 5}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tris t(c.pts);
        ASSERT_EQ(t.rc, 0);
        EXPECT_EQ(t.list.count, c.count);
        checkMesh(c.pts, t);
    }
}

TEST(VDelaunay, DuplicateIsInsertedOnce) {
    const Pts pts = {0, 0, 10, 0, 0, 10, 10, 0};
    Tris t(pts);
    ASSERT_EQ(t.rc, 0);
    ASSERT_EQ(t.list.count, 1);
    auto v = t.at(0);
    // Point 3 repeats point 1, so the triangle must use the first copy and never index 3.
    EXPECT_EQ(std::count(v.begin(), v.end(), 3), 0);
}

TEST(VDelaunay, EdgePointSplitsBothNeighbours) {
    // A square split along a diagonal, then a point on that diagonal: two more triangles.
    const Pts base = {0, 0, 10, 0, 10, 10, 0, 11};
    // The corner at (0, 11) lies outside the circle through the other three, whose centre is (5,
    // 5), so the diagonal is not a tie: it runs between points 0 and 2.
    Tris a(base);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.list.count, 2);
    // The two corners found in both triangles are the ends of the shared diagonal. The search does
    // not rely on the order in which triangles or corners are listed.
    int32_t da = -1, db = -1;
    for (int64_t i = 0; i < 2; ++i) {
        for (int64_t j = 0; j < 2; ++j) {
            if (i == j) continue;
            for (int32_t x : a.at(i)) {
                for (int32_t y : a.at(j)) {
                    if (x == y && da < 0) da = x;
                    else if (x == y && x != da) db = x;
                }
            }
        }
    }
    ASSERT_GE(da, 0);
    ASSERT_GE(db, 0);
    Pts more = base;
    more.push_back((base[2 * da] + base[2 * db]) / 2);
    more.push_back((base[2 * da + 1] + base[2 * db + 1]) / 2);
    // Only a midpoint with integer coordinates lies exactly on the diagonal.
    ASSERT_EQ(cross2(more, da, db, 4), 0);
    Tris b(more);
    ASSERT_EQ(b.rc, 0);
    // Five points with four on the hull give 10 - 2 - 4 = 4, so the triangle on each side of the
    // diagonal was split in two.
    EXPECT_EQ(b.list.count, 4);
    checkMesh(more, b);
}

TEST(VDelaunay, DegenerateSetsFail) {
    // No points, one point, four points on a line and one point three times: none of them spans an
    // area.
    const Pts cases[] = {{}, {5, 5}, {0, 0, 1, 1, 2, 2, 7, 7}, {3, 3, 3, 3, 3, 3}};
    for (const Pts& p : cases) {
        // The count starts at 7 so that the check below proves a failed call resets it.
        VTriList out{nullptr, 7};
        EXPECT_EQ(VCreateTriDelaunay(nullptr, p.data(), static_cast<int64_t>(p.size() / 2), &out), -2);
        EXPECT_EQ(out.tris, nullptr);
        EXPECT_EQ(out.count, 0);
    }
}

TEST(VDelaunay, OutputAlreadySetIsRefusedAndKept) {
    const Pts p = {0, 0, 10, 0, 0, 10};
    // A non-null list could still belong to the caller, so the call must fail without replacing
    // the pointer.
    int32_t mine[3] = {9, 9, 9};
    VTriList out{mine, 1};
    EXPECT_EQ(VCreateTriDelaunay(nullptr, p.data(), 3, &out), -2);
    EXPECT_EQ(out.tris, mine);
}

TEST(VDelaunay, EveryAllocationFailureIsReported) {
    Pts p;
    // The x values are all different, because 37 * i modulo 23 does not repeat for i below 23, so
    // the set holds no duplicate points.
    for (int i = 0; i < 12; ++i) {
        p.push_back((i * 37) % 23);
        p.push_back((i * 53) % 19);
    }
    fbtk::vFailAllocationAt(-1);
    // A run with no injected failure gives the triangle count that the last pass of the loop is
    // compared with.
    Tris ok(p);
    ASSERT_EQ(ok.rc, 0);
    // Each pass makes one allocation fail, starting with number 0, and the loop has no fixed
    // limit. It ends once the chosen number is not reached, so it adapts if the triangulation
    // allocates more or less often.
    for (int32_t at = 0;; ++at) {
        fbtk::vFailAllocationAt(at);
        VTriList out{nullptr, 0};
        const int rc = VCreateTriDelaunay(nullptr, p.data(), 12, &out);
        const int32_t made = fbtk::vAllocationCount();
        // Injection is switched off before the expectations and the free below, so it cannot
        // affect them.
        fbtk::vFailAllocationAt(-1);
        if (at >= made) {
            // Past the last allocation: the normal result.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out.count, ok.list.count);
            VMemFree(nullptr, out.tris);
            break;
        }
        // Failure of the first allocation has its own code, 4; later ones report -2. In both cases
        // no list may be handed out.
        EXPECT_EQ(rc, at == 0 ? 4 : -2) << "allocation " << at;
        EXPECT_EQ(out.tris, nullptr);
    }
}

// The 98-point template set of the Lab engine: 95 landmarks (92, 93, 94 repeat 90, 89, 88) and
// three points above the forehead and the temples.
const Pts kTempl98 = {
    84, 199, 85, 224, 90, 247, 95, 268, 102, 290, 112, 313, 128, 337, 149, 355, 169, 366, 198, 373, 227, 367, 248, 356,
    268, 337, 284, 317, 294, 293, 301, 272, 308, 247, 311, 222, 313, 195, 108, 181, 119, 173, 134, 168, 151, 168, 165,
    171, 178, 181, 165, 181, 148, 179, 134, 179, 118, 180, 225, 181, 236, 171, 252, 167, 268, 168, 281, 173, 293, 181,
    279, 179, 266, 178, 251, 178, 238, 179, 131, 204, 135, 200, 144, 196, 152, 195, 160, 197, 167, 202, 170, 207, 164,
    211, 156, 212, 149, 212, 143, 210, 136, 207, 230, 208, 235, 201, 241, 196, 250, 194, 259, 196, 264, 198, 270, 203,
    265, 207, 259, 210, 250, 212, 243, 211, 235, 210, 190, 202, 190, 232, 181, 254, 169, 267, 179, 278, 193, 278, 209,
    278, 222, 278, 231, 267, 221, 255, 215, 231, 215, 202, 159, 303, 178, 304, 191, 302, 200, 306, 208, 302, 225, 304,
    240, 303, 228, 314, 216, 320, 201, 324, 184, 319, 172, 313, 162, 304, 181, 310, 200, 313, 219, 309, 236, 305, 219,
    309, 200, 313, 181, 310, 211, 36, 108, 86, 301, 91};

TEST(VDelaunay, TemplateSetGivesTheBuiltInMeshRule) {
    // 98 points of two coordinates each; this catches a number lost or added when the table is
    // edited.
    ASSERT_EQ(kTempl98.size(), 196u);
    Tris t(kTempl98);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.list.count, 166);
    const int64_t area2 = checkMesh(kTempl98, t);
    // The doubled area is an exact integer, so a hole or an overlap shows even when the triangle
    // count happens to be right.
    EXPECT_EQ(area2, 2 * 59350);
    std::set<std::array<int32_t, 3>> tris;
    for (int64_t i = 0; i < t.list.count; ++i) {
        auto v = t.at(i);
        for (int32_t x : v) {
            // Points 92 to 94 repeat earlier ones, and as with the small duplicate case only the
            // first copy may appear.
            EXPECT_TRUE(x < 92 || x > 94) << "repeated lip point " << x << " used";
        }
        // Corners are sorted so that the lookups below can name a triangle by its indices in
        // rising order.
        std::sort(v.begin(), v.end());
        tris.insert(v);
    }
    // The four co-circular points 54, 55, 59, 60 are split along 54-59.
    EXPECT_EQ(tris.count({54, 59, 60}), 1u);
    // Either diagonal of these four points passes the circle check in checkMesh, so the choice has
    // to be pinned separately. A change in tie-breaking would fail here and nowhere earlier in
    // this test.
    EXPECT_EQ(tris.count({54, 55, 59}), 1u);
}

TEST(VDelaunay, SuperTriangleFollowsTheLargestCoordinate) {
    // Points on both axes at -5 and +5 (M = 5): the mesh is the diamond's two halves.
    const Pts p = {-5, 0, 0, -5, 5, 0, 0, 5};
    // All four points lie on the circle of radius 5 about the origin, so either diagonal is valid
    // and the test does not fix which one is used.
    Tris t(p);
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.list.count, 2);
    // The diamond has diagonals of 10 and 10, hence an area of 50; checkMesh returns it doubled.
    EXPECT_EQ(checkMesh(p, t), 2 * 50);
}

}  // namespace
