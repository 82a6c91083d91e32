// Incremental Delaunay triangulation: a super-triangle, point insertion by containing triangle or
// shared edge, Lawson flips, and removal of the triangles that touch the super-triangle.
#include <cmath>
#include <cstdlib>

#include "facebeauty/vdelaunay.h"
#include "facebeauty/vseams.h"

namespace {

// Builds a triangle mesh over integer points and returns it as index triples. VCreateTriDelaunay
// keeps the live triangles in a doubly linked list of TriNode and adds the points one by one:
// newTri links the replacements, unlink removes the old triangle, and legalise flips edges outward
// from the new point. Triangles keep their vertices in the order that makes turn positive, and
// each one made around a new point holds that point in v[2], which legalise relies on. Since flips
// free nodes, callers hold pending triangles as Noted and test them with stillLinked before use.
struct TriNode {
    int32_t v[3];
    TriNode* next;
    TriNode* prev;
    uint64_t serial;  // tells a live node from a later one at the same address
};

// Working state of one triangulation. The serial counter only grows, and allocFailed, once set,
// stays set and makes the whole call fail at the end.
struct Mesh {
    int64_t n;
    float* pts;  // x, y of n + 3 points; 0..2 the super-triangle
    TriNode* head;
    uint64_t serial;
    bool allocFailed;
};

inline float px(const Mesh& m, int32_t i) { return m.pts[2 * i]; }
inline float py(const Mesh& m, int32_t i) { return m.pts[2 * i + 1]; }

// (B - A) x (C - B) with one fused multiply-add.
inline float turn(const Mesh& m, int32_t a, int32_t b, int32_t c) {
    // Positive for a left turn with y pointing up: (0, 0), (4, 0), (0, 4) gives 16. Zero means the
    // three points lie on a line.
    return fmaf(px(m, b) - px(m, a), py(m, c) - py(m, b), -((py(m, b) - py(m, a)) * (px(m, c) - px(m, b))));
}

// Links a triangle behind after, or makes it the head when after is null. Null comes back both for
// a flat triangle, which is normal, and for a failed allocation; only the latter sets allocFailed.
TriNode* newTri(Mesh* m, TriNode* after, int32_t a, int32_t b, int32_t c) {
    if (turn(*m, a, b, c) == 0.0f) return nullptr;  // collinear: no area
    if (fbtk::vAllocationFails()) {
        m->allocFailed = true;
        return nullptr;
    }
    TriNode* t = static_cast<TriNode*>(malloc(sizeof(TriNode)));
    if (t == nullptr) {
        m->allocFailed = true;
        return nullptr;
    }
    t->v[0] = a;
    t->v[1] = b;
    t->v[2] = c;
    t->serial = ++m->serial;
    if (after == nullptr) {
        t->next = t->prev = nullptr;
        m->head = t;
    } else {
        t->prev = after;
        t->next = after->next;
        if (after->next != nullptr) after->next->prev = t;
        after->next = t;
    }
    return t;
}

// Frees the node as well, so its next pointer must be read beforehand.
void unlink(Mesh* m, TriNode* t) {
    if (t->prev != nullptr) t->prev->next = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    if (m->head == t) m->head = t->next;
    free(t);
}

struct Noted {
    TriNode* node;
    uint64_t serial;
};

// Compares addresses along the list before reading anything from the node, because the noted one
// may already be freed. The serial settles the case where malloc handed the same address to a
// newer triangle.
bool stillLinked(const Mesh& m, const Noted& n) {
    if (n.node == nullptr) return false;
    for (const TriNode* t = m.head; t != nullptr; t = t->next) {
        if (t == n.node) return t->serial == n.serial;
    }
    return false;
}

inline Noted note(TriNode* t) { return {t, t != nullptr ? t->serial : 0}; }

// Restores the empty-circumcircle property across edge (a, b) of the triangle (a, b, k).
void legalise(Mesh* m, TriNode* tri) {
    const int32_t a = tri->v[0], b = tri->v[1], k = tri->v[2];
    int32_t d = -1;
    TriNode* stop = nullptr;
    for (TriNode* t = m->head; t != nullptr; t = t->next) {
        if (d < 0) {
            int matched = 0, rest = -1;
            for (int i = 0; i < 3; ++i) {
                if (t->v[i] == a || t->v[i] == b) {
                    ++matched;
                } else {
                    rest = i;
                }
            }
            // The neighbour shares two vertices and has its third on the other side of a-b. The
            // triangle itself is passed over, as its own k lies on the positive side.
            if (matched == 2 && rest >= 0 && turn(*m, a, b, t->v[rest]) < 0.0f) d = t->v[rest];
        }
        if (d >= 0) {
            const float dx = px(*m, d), dy = py(*m, d);
            const float adx = px(*m, a) - dx, ady = py(*m, a) - dy;
            const float bdx = px(*m, b) - dx, bdy = py(*m, b) - dy;
            const float kdx = px(*m, k) - dx, kdy = py(*m, k) - dy;
            // In-circle determinant, positive when d lies inside the circle through a, b and k.
            // For a = (0, 0), b = (2, 0), k = (1, 1), a d of (1, -0.5) gives 1.5 and flips; (1,
            // -1) lies on the circle, gives 0 and keeps the edge.
            const float det = (adx * adx + ady * ady) * (bdx * kdy - bdy * kdx) +
                              (bdx * bdx + bdy * bdy) * (kdx * ady - kdy * adx) +
                              (kdx * kdx + kdy * kdy) * (adx * bdy - ady * bdx);
            if (det > 0.0f) stop = t;
            break;
        }
    }
    if (stop == nullptr) return;
    // The flip swaps edge a-b for d-k. Both halves keep k last, so the recursion goes on to the
    // outer edges a-d and d-b.
    TriNode* t1 = newTri(m, tri, a, d, k);
    TriNode* t2 = t1 != nullptr ? newTri(m, t1, d, b, k) : nullptr;
    if (t1 == nullptr || t2 == nullptr) {
        // Without both halves the flip would leave a hole: keep the pair as it is.
        if (t1 != nullptr) unlink(m, t1);
        return;
    }
    unlink(m, tri);
    unlink(m, stop);
    // Noted before the recursion, since flips started from t1 may free t2.
    const Noted n2 = note(t2);
    legalise(m, t1);
    if (stillLinked(*m, n2)) legalise(m, t2);
}

// Replaces node by the triangles (a, b, k), (b, c, k), (c, a, k) that have area.
void splitOnEdge(Mesh* m, TriNode* node, int32_t k) {
    // For a point on one of the edges, the triangle over that edge is flat and newTri refuses it,
    // leaving two pieces.
    const int32_t a = node->v[0], b = node->v[1], c = node->v[2];
    TriNode* at = node;
    Noted made[3];
    int count = 0;
    const int32_t tri[3][3] = {{a, b, k}, {b, c, k}, {c, a, k}};
    for (const auto& t : tri) {
        TriNode* x = newTri(m, at, t[0], t[1], t[2]);
        if (x != nullptr) {
            made[count++] = note(x);
            at = x;
        }
    }
    // The old node goes only now, because it served as the insertion place for the new ones.
    unlink(m, node);
    for (int i = 0; i < count; ++i) {
        if (stillLinked(*m, made[i])) legalise(m, made[i].node);
    }
}

void freeAll(Mesh* m) {
    while (m->head != nullptr) unlink(m, m->head);
}

}  // namespace

// Needs out->tris to be null on entry. On success it holds count triples of zero-based indices
// into points, allocated through VMemAlloc. Input that yields no triangle, such as fewer than
// three points or points all on one line, is reported as V_ERR_NOMEM.
int VCreateTriDelaunay(void* mem, const int32_t* points, int64_t n, VTriList* out) {
    if (out == nullptr) return V_ERR_NULL;
    if (out->tris != nullptr) {
        // The caller's buffer is not ours to drop.
        VLOG_ALLOC(0);
        return V_ERR_NOMEM;
    }
    if (n > 0 && points == nullptr) return V_ERR_NULL;
    if (n < 0) n = 0;
    Mesh m = {n, nullptr, nullptr, 0, false};
    m.pts = fbtk::vAllocationFails() ? nullptr : static_cast<float*>(malloc(static_cast<size_t>(n + 3) * 8));
    if (m.pts == nullptr) {
        VLOG_FAIL_NAME("VCreateTriDelaunay", V_ERR_REFUSED);
        return V_ERR_REFUSED;
    }
    float big = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        m.pts[2 * (i + 3)] = static_cast<float>(points[2 * i]);
        m.pts[2 * (i + 3) + 1] = static_cast<float>(points[2 * i + 1]);
        big = fmaxf(big, fmaxf(fabsf(m.pts[2 * (i + 3)]), fabsf(m.pts[2 * (i + 3) + 1])));
    }
    // The super-triangle encloses the square from -big to big. For big = 100 its corners are (0,
    // 400), (-400, -400) and (400, 0), in positive order. If big is 0 it has no area, the list
    // stays empty and no point is inserted.
    m.pts[0] = 0.0f;
    m.pts[1] = 4.0f * big;
    m.pts[2] = -4.0f * big;
    m.pts[3] = -4.0f * big;
    m.pts[4] = 4.0f * big;
    m.pts[5] = 0.0f;
    newTri(&m, nullptr, 0, 1, 2);
    for (int64_t kk = 3; kk < n + 3 && m.head != nullptr; ++kk) {
        const int32_t k = static_cast<int32_t>(kk);
        const float Px = px(m, k), Py = py(m, k);
        TriNode* container = nullptr;
        TriNode* edge1 = nullptr;
        TriNode* edge2 = nullptr;
        for (TriNode* t = m.head; t != nullptr; t = t->next) {
            const float Ax = px(m, t->v[0]), Ay = py(m, t->v[0]);
            const float Bx = px(m, t->v[1]), By = py(m, t->v[1]);
            const float Cx = px(m, t->v[2]), Cy = py(m, t->v[2]);
            const float eCA = fmaf(Ax - Cx, Py - Ay, -((Ay - Cy) * (Px - Ax)));
            const float eAB = fmaf(Bx - Ax, Py - By, -((By - Ay) * (Px - Bx)));
            const float eBC = fmaf(Cx - Bx, Py - Cy, -((Cy - By) * (Px - Cx)));
            // All three positive means strictly inside. One zero with the other two of equal sign
            // means on that edge, which up to two triangles share. On a vertex two values are
            // zero, so neither test holds and a repeated point is skipped.
            if (eCA > 0.0f && eAB > 0.0f && eBC > 0.0f) {
                container = t;
            } else if (eCA * eAB * eBC == 0.0f && (eBC * eCA > 0.0f || eAB * eBC > 0.0f || eAB * eCA > 0.0f)) {
                if (edge1 == nullptr) {
                    edge1 = t;
                } else {
                    edge2 = t;
                }
            }
        }
        if (edge1 != nullptr && edge2 != nullptr) {
            // Splitting the first triangle can flip edges and free the second one, hence the note.
            const Noted second = note(edge2);
            splitOnEdge(&m, edge1, k);
            if (stillLinked(m, second)) splitOnEdge(&m, edge2, k);
        } else if (container != nullptr) {
            const int32_t a = container->v[0], b = container->v[1], c = container->v[2];
            // Each piece is linked behind the last one that was made, with the container as
            // fallback, so the container has to stay linked until all three attempts are done.
            TriNode* t1 = newTri(&m, container, a, b, k);
            TriNode* t2 = newTri(&m, t1 != nullptr ? t1 : container, b, c, k);
            TriNode* t3 = newTri(&m, t2 != nullptr ? t2 : (t1 != nullptr ? t1 : container), c, a, k);
            const Noted made[3] = {note(t1), note(t2), note(t3)};
            unlink(&m, container);
            for (const Noted& x : made) {
                if (stillLinked(m, x)) legalise(&m, x.node);
            }
        }
        // Otherwise the point coincides with a vertex (or was not located) and stays out.
    }
    for (TriNode* t = m.head; t != nullptr;) {
        TriNode* next = t->next;
        if (t->v[0] < 3 || t->v[1] < 3 || t->v[2] < 3) unlink(&m, t);
        t = next;
    }
    int64_t count = 0;
    for (const TriNode* t = m.head; t != nullptr; t = t->next) ++count;
    int res = V_OK;
    // Checked ahead of the count, so even a flip that was abandoned for lack of memory discards
    // the result.
    if (m.allocFailed) {
        // A triangle that could not be made leaves a hole in the mesh.
        out->count = 0;
        VLOG_ALLOC(3 * count);
        res = V_ERR_NOMEM;
    } else if (count == 0) {
        out->count = 0;
        VLOG_ALLOC(0);
        res = V_ERR_NOMEM;
    } else {
        int32_t* tris = static_cast<int32_t*>(VMemAlloc(mem, count * 12));
        if (tris == nullptr) {
            out->count = 0;
            VLOG_ALLOC(3 * count);
            res = V_ERR_NOMEM;
        } else {
            int64_t i = 0;
            for (const TriNode* t = m.head; t != nullptr; t = t->next, ++i) {
                // Undoes the shift for the three super-triangle points: stored index 3 is the
                // caller's point 0.
                for (int j = 0; j < 3; ++j) tris[3 * i + j] = t->v[j] - 3;
            }
            out->tris = tris;
            out->count = count;
        }
    }
    freeAll(&m);
    free(m.pts);
    return res;
}
