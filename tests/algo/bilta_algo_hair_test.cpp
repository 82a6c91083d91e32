// The hair and body boxes from the masks, and the hair stage on the host's OpenCL: each step
// called directly in the graph's order, on the synthetic face with a stand-in hair net.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "queue_spy.h"
#include "require_opencl.h"
#include "runtime/kernel_map.h"
#include "test_support.h"

namespace {

using zbtest::TensorSpec;

// The one net id used for hair. BoxFace turns it on or off per face, hairModel registers the model
// under it, and HairRig::model() looks it up again, so all three must agree.
constexpr int32_t kHairNid = 21;

// ---- boxes

struct Paint {
    // paintMask fills x1 - x0 bytes per row without clipping, so a rectangle must lie inside the
    // mask and have x1 >= x0.
    int32_t x0, y0, x1, y1;  // mask coordinates, right and bottom exclusive
    uint8_t value;
};

// What a case sets on a FaceItem. The label is the value that marks this person in the port mask,
// and two faces may carry the same one.
struct BoxFace {
    int32_t box[4];
    int32_t rotation;
    int32_t label;
    bool hairNet;
};

// Expected per face; search boxes are checked unless their right is -1. A raw box is the
// found box before growth, (0, 0, 0, 0) for none.
struct BoxExpect {
    // Search boxes are in mask coordinates, raw boxes in frame coordinates. With a 100 x 75 mask
    // on a 400 x 300 frame the factor is 4, so mask column 35 is frame column 140.
    int32_t hairSearch[4];
    int32_t hairRaw[4];
    // Also the expected hairFound. A box that does not reach past the face box is neither grown
    // nor counted as found.
    bool hairGrown;
    int32_t bodySearch[4];
    int32_t bodyRaw[4];
    bool bodyGrown;
};

// One frame and mask size with its painted rectangles. faces and expect run in parallel, so expect
// needs an entry for each face.
struct BoxCase {
    const char* name;
    int32_t frameW, frameH, maskW, maskH;
    std::vector<Paint> port, hair;
    std::vector<BoxFace> faces;
    std::vector<BoxExpect> expect;
};

// The -1 sits at index 2, the right edge, which is the element the test looks at before it
// compares a search box.
constexpr int32_t kAny[4] = {0, 0, -1, 0};

// The mask starts at 255, which is background in the port mask and "not hair" in the hair mask.
// Paints are applied in order, so a later rectangle overwrites an earlier one.
std::unique_ptr<zbtest::TestImage> paintMask(int32_t w, int32_t h, const std::vector<Paint>& paints) {
    std::unique_ptr<zbtest::TestImage> m = zbtest::makeTestImage(w, h, kVIFormatGray, 3, 255);
    for (const Paint& p : paints) {
        for (int32_t y = p.y0; y < p.y1; ++y) std::memset(m->img.data[0] + y * m->img.stride[0] + p.x0, p.value, p.x1 - p.x0);
    }
    return m;
}

// Comparing boxes as text makes a failed expectation print all four coordinates at once.
std::string boxText(const int32_t b[4]) {
    return std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "," + std::to_string(b[3]);
}

// The array parameters decay to pointers, so the sizes are taken from the members of e. sizeof on
// a parameter would give the size of a pointer and copy too little or too much.
BoxExpect expect(const int32_t hs[4], const int32_t hr[4], bool hg, const int32_t bs[4], const int32_t br[4], bool bg) {
    BoxExpect e{};
    std::memcpy(e.hairSearch, hs, sizeof(e.hairSearch));
    std::memcpy(e.hairRaw, hr, sizeof(e.hairRaw));
    std::memcpy(e.bodySearch, bs, sizeof(e.bodySearch));
    std::memcpy(e.bodyRaw, br, sizeof(e.bodyRaw));
    e.hairGrown = hg;
    e.bodyGrown = bg;
    return e;
}

// Most cases use f0, whose face box covers mask columns 40 to 60 and rows 25 to 45. Expected raw
// boxes are the painted pixels cut to the search region and scaled to the frame.
std::vector<BoxCase> boxCases() {
    const int32_t none[4] = {0, 0, 0, 0};
    const BoxFace f0 = {{160, 100, 240, 180}, 0, 1, true};
    // The person below and around the face, hair above the face box.
    const std::vector<Paint> person = {{30, 20, 70, 75, 1}};
    // Value 0 marks hair. The cap lies inside the person rectangle and starts above the face box,
    // so the hair box reaches out of the face and is grown.
    const std::vector<Paint> hairCap = {{35, 20, 65, 28, 0}};
    const int32_t hairRaw[4] = {140, 80, 260, 112};
    // The person is painted down to mask row 75, but the body search ends at row 57, so the raw
    // box ends at 57 x 4 = 228 and not at 300.
    const int32_t bodyRaw[4] = {120, 80, 280, 228};
    // For the 80 x 80 face the region reaches 120 to the left and right and 40 above: 160 - 120 =
    // 40 is mask column 10, 100 - 40 = 60 is row 15. The body search stops 48 below the face, at
    // 228, which is row 57.
    const int32_t s0h[4] = {10, 15, 90, 75}, s0b[4] = {10, 15, 90, 57};
    std::vector<BoxCase> c;
    // Both masks stay empty here, so no box is found, yet the search regions must still have been
    // written to the face.
    auto rotated = [&](const char* name, int32_t rot, const int32_t hs[4], const int32_t bs[4]) {
        BoxFace f = f0;
        f.rotation = rot;
        c.push_back({name, 400, 300, 100, 75, {}, {}, {f}, {expect(hs, none, false, bs, none, false)}});
    };
    {
        // The short side of the region turns with the face. At 90 it is the left, 160 - 40 = 120
        // or mask column 30, and the body limit moves to the right, 240 + 48 = 288 or column 72.
        // The top, 100 - 120, is clipped to 0.
        const int32_t h90[4] = {30, 0, 90, 75}, b90[4] = {30, 0, 72, 75};
        const int32_t h180[4] = {10, 0, 90, 55}, b180[4] = {10, 13, 90, 55};
        const int32_t h270[4] = {10, 0, 70, 75}, b270[4] = {28, 0, 70, 75};
        rotated("search region, rotation 0", 0, s0h, s0b);
        rotated("search region, rotation 90", 90, h90, b90);
        rotated("search region, rotation 180", 180, h180, b180);
        rotated("search region, rotation 270", 270, h270, b270);
    }
    c.push_back({"hair and body found and grown", 400, 300, 100, 75, person, hairCap, {f0},
                 {expect(s0h, hairRaw, true, s0b, bodyRaw, true)}});
    {
        // Same masks as the case before. Without a hair net the hair must be ignored even though
        // it is there, while the body box does not depend on the net.
        BoxFace noNet = f0;
        noNet.hairNet = false;
        c.push_back({"no hair net, no hair box", 400, 300, 100, 75, person, hairCap, {noNet},
                     {expect(kAny, none, false, kAny, bodyRaw, true)}});
    }
    // Together with the next case this pins the threshold: 255 is the one value tested as not
    // hair, and its neighbour 254 already counts.
    c.push_back({"hair mask 255 is not hair", 400, 300, 100, 75, person, {{35, 20, 65, 28, 255}}, {f0},
                 {expect(kAny, none, false, kAny, bodyRaw, true)}});
    c.push_back({"hair mask 254 is hair", 400, 300, 100, 75, person, {{35, 20, 65, 28, 254}}, {f0},
                 {expect(kAny, hairRaw, true, kAny, bodyRaw, true)}});
    {
        // Both inside the face box (160, 100, 240, 180).
        const int32_t inside[4] = {168, 108, 232, 172};
        c.push_back({"inside the face box", 400, 300, 100, 75, {{42, 27, 58, 43, 1}}, {{42, 27, 58, 43, 0}}, {f0},
                     {expect(kAny, inside, false, kAny, inside, false)}});
    }
    {
        // The searches overlap, but each face collects pixels of its own label. Face a searches
        // frame columns 0 to 320 and still ends at 200, where label 1 stops.
        const BoxFace a = {{120, 100, 200, 180}, 0, 1, true}, b = {{200, 100, 280, 180}, 0, 2, true};
        const int32_t rawA[4] = {80, 80, 200, 228}, rawB[4] = {200, 80, 320, 228};
        c.push_back({"two labels, overlapping searches, disjoint bodies", 400, 300, 100, 75,
                     {{20, 20, 50, 75, 1}, {50, 20, 80, 75, 2}}, {}, {a, b},
                     {expect(kAny, none, false, kAny, rawA, true), expect(kAny, none, false, kAny, rawB, true)}});
        // With one label the pixels cannot be told apart, so both faces get the whole painted
        // width, 80 to 320.
        BoxFace b1 = b;
        b1.label = 1;
        const int32_t shared[4] = {80, 80, 320, 228};
        c.push_back({"two faces of one label share the pixels", 400, 300, 100, 75, {{20, 20, 80, 75, 1}}, {}, {a, b1},
                     {expect(kAny, none, false, kAny, shared, true), expect(kAny, none, false, kAny, shared, true)}});
    }
    {
        // 400 / 96: left and top truncated, right and bottom rounded, both clipped to the frame.
        const BoxFace a = {{0, 0, 85, 85}, 0, 1, true}, b = {{316, 216, 400, 300}, 0, 1, true};
        // Face a is 85 wide: 85 + 127.5 = 212.5, divided by 400 / 96 gives 51. Its body ends at 85
        // + 51 = 136, which is 32.6 and rounds to 33. Face b starts at 316 - 126 = 190, which is
        // 45.6 and truncates to 45.
        const int32_t ha[4] = {0, 0, 51, 51}, ba[4] = {0, 0, 51, 33}, hb[4] = {45, 41, 96, 72};
        c.push_back({"clipped search regions", 400, 300, 96, 72, {}, {}, {a, b},
                     {expect(ha, none, false, ba, none, false), expect(hb, none, false, hb, none, false)}});
    }
    {
        // Mask column 99 of 100 ends the box at frame column 400.
        const BoxFace f = {{240, 100, 400, 200}, 0, 1, true};
        // The right edge is exclusive, so column 99 gives (99 + 1) x 4 = 400. That equals the
        // right edge of the face box and does not pass it, so the box is not grown.
        const int32_t raw[4] = {320, 120, 400, 160};
        c.push_back({"last mask column", 400, 300, 100, 75, {{80, 30, 100, 40, 1}}, {{80, 30, 100, 40, 0}}, {f},
                     {expect(kAny, raw, false, kAny, raw, false)}});
    }
    {
        // The search region does include row 0, but a box whose pixels all lie in row 0 is
        // expected to count as nothing found.
        const BoxFace f = {{160, 0, 240, 80}, 0, 1, true};
        c.push_back({"pixels in row 0 only", 400, 300, 100, 75, {{40, 0, 60, 1, 1}}, {{40, 0, 60, 1, 0}}, {f},
                     {expect(kAny, none, false, kAny, none, false)}});
    }
    return c;
}

// Runs the two box steps on each case and rebuilds the expected box with expandBox. The raw box
// and the growth ratios are therefore checked here, while expandBox itself is taken as given.
TEST(HairBodyBoxes, FromTheMasks) {
    REQUIRE_OPENCL();
    // No model is loaded. The box steps need a hair net id on the face, not the net behind it.
    zbtest::AlgoHarness h{std::vector<std::unique_ptr<ModelConfig>>{}};
    ASSERT_EQ(h.createStatus, 0);
    for (const BoxCase& c : boxCases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<zbtest::TestImage> frame = zbtest::makeTestImage(c.frameW, c.frameH, kVIFormatNV12);
        std::unique_ptr<zbtest::TestImage> port = paintMask(c.maskW, c.maskH, c.port);
        std::unique_ptr<zbtest::TestImage> hair = paintMask(c.maskW, c.maskH, c.hair);
        // The source image supplies the frame size the boxes are scaled and clipped to; its pixels
        // play no part in the expectations.
        BiltaAlgoTestAccess::srcImage(*h.algo) = frame->img;
        // The port mask also fills the second slot, which takes the skin mask in HairRig.
        h.setMasks(port->img, port->img, hair->img);
        std::vector<FaceItem> faces;
        for (size_t i = 0; i < c.faces.size(); ++i) {
            FaceItem f{};
            f.index = static_cast<int32_t>(i);
            std::memcpy(f.faceBox, c.faces[i].box, sizeof(f.faceBox));
            f.rotation = c.faces[i].rotation;
            f.portMaskVal = c.faces[i].label;
            f.hairNetId = c.faces[i].hairNet ? kHairNid : INVALID_NID;
            faces.push_back(f);
        }
        h.setFaces(faces);
        ASSERT_EQ(h.algo->calcHairBox(), 0);
        ASSERT_EQ(h.algo->calcBodyBox(), 0);
        for (size_t i = 0; i < c.faces.size(); ++i) {
            SCOPED_TRACE(i);
            const BoxExpect& e = c.expect[i];
            const FaceItem& f = h.face(i);
            if (e.hairSearch[2] != -1) {
                EXPECT_EQ(boxText(f.hairSearchBox), boxText(e.hairSearch));
            }
            if (e.bodySearch[2] != -1) {
                EXPECT_EQ(boxText(f.bodySearchBox), boxText(e.bodySearch));
            }
            // The two boxes differ when nothing is grown: the hair box is expected to keep its raw
            // value, as in the "inside the face box" case, while the body box is expected to be
            // all zero. So just hairBox is preset from the raw box.
            int32_t hairBox[4] = {0, 0, 0, 0}, bodyBox[4] = {0, 0, 0, 0};
            std::memcpy(hairBox, e.hairRaw, sizeof(hairBox));
            // The hair box grows by a tenth on each side, the body box by 0.06.
            const float hairRatio[4] = {0.1f, 0.1f, 0.1f, 0.1f}, bodyRatio[4] = {0.06f, 0.06f, 0.06f, 0.06f};
            if (e.hairGrown) {
                ASSERT_EQ(expandBox(hairBox, e.hairRaw, hairRatio, c.frameW, c.frameH, 16), 0);
            }
            if (e.bodyGrown) {
                ASSERT_EQ(expandBox(bodyBox, e.bodyRaw, bodyRatio, c.frameW, c.frameH, 16), 0);
            }
            EXPECT_EQ(f.hairFound, e.hairGrown ? 1 : 0);
            EXPECT_EQ(boxText(f.hairBox), boxText(hairBox));
            EXPECT_EQ(boxText(f.bodyBox), boxText(bodyBox));
        }
    }
}

// ---- the hair stage

struct HairNet {
    // Input and output share this size. 128 is a multiple of 64, so an image row has no padding
    // and matches the tensor row.
    int w = 128, h = 96;
    // One raw step is worth 2 / 127.5 in the net's range, which is 2 levels of an 8-bit pixel.
    float scale = 2.0f / 127.5f;
    // The raw value that stands for 0. A net that gives it everywhere leaves the hair as it was,
    // which makes it the baseline of the tests below.
    int zeroPoint = 100;
    int k = 0;               // raw output zeroPoint + k: the hair up by 2k
    int inC = 3, outC = 3;   // tensor channels
    std::string file;        // raw output bytes instead of the constant
};

// Writes a model with one input and one output into dir and returns its config. The path also goes
// to the caller, because the run counters and injected failures are looked up by it.
std::unique_ptr<ModelConfig> hairModel(const zbtest::TempDir& dir, const HairNet& n, std::string* path) {
    std::vector<TensorSpec> ins = {zbtest::inputTensor("in", n.h, n.w, n.inC, "u8")};
    // The constant is given as a real number, k x scale, and reaches raw zeroPoint + k through the
    // scale and zero point set on the spec below. A file is given as raw bytes.
    TensorSpec out = n.file.empty() ? zbtest::constantTensor("hair", n.h, n.w, n.outC, n.k * double(n.scale), "u8")
                                    : zbtest::fileTensor("hair", n.h, n.w, n.outC, n.file, "u8");
    out.scale = n.scale;
    out.zeroPoint = n.zeroPoint;
    zbtest::ModelSpec netSpec;
    netSpec.nid = kHairNid;
    netSpec.width = n.w;
    netSpec.height = n.h;
    netSpec.modelPath = zbtest::writeModel(dir.path(), "hair.json", ins, {out});
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames({out});
    *path = netSpec.modelPath;
    return zbtest::makeModelConfig(netSpec);
}

using Step = int (BiltaAlgo::*)(FaceItem&);
// The name serves three ends: it selects a step to skip, forms the code string of run(), and lets
// a test call the steps in another order.
struct NamedStep {
    const char* name;
    Step step;
};
// The order is a contract. run() walks the table from top to bottom, and its after hook depends on
// the blend mask being built before the output step.
const NamedStep kHairSteps[] = {
    {"hairNetInit", &BiltaAlgo::hairNetInit},         {"hairNetProcIn", &BiltaAlgo::hairNetProcIn},
    {"calcHairBlendMask", &BiltaAlgo::calcHairBlendMask}, {"hairNetForward", &BiltaAlgo::hairNetForward},
    {"hairNetProcOut", &BiltaAlgo::hairNetProcOut},   {"hairNetDeinit", &BiltaAlgo::hairNetDeinit},
};

uint8_t lumaAt(const VImage& img, int32_t x, int32_t y) { return img.data[0][y * img.stride[0] + x]; }

// One face over the fixture frame with a hair net; the hair box from the fixture's masks.
struct HairRig {
    // Members are destroyed in reverse order, so the harness goes first, while the frames, the
    // masks and the model file it was given still exist. Keep h last.
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::string modelPath;
    std::unique_ptr<zbtest::TestImage> work;
    std::unique_ptr<zbtest::AlgoHarness> h;

    // Leaves the rig with the hair box calculated and no step run. Tests check createStatus and
    // hairFound themselves, as nothing is asserted here.
    explicit HairRig(const HairNet& net = HairNet{}, int32_t rotation = 0,
                     zbtest::FaceShape shape = {320.0f, 230.0f, 90.0f, 120.0f})
        : fx(640, 480, 320, 240, shape) {
        std::vector<std::unique_ptr<ModelConfig>> models;
        models.push_back(hairModel(dir, net, &modelPath));
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        h->cfg.baseConfig.algoMode = 0;
        // At this rate the blend at the edge of the hair box takes 5 % of the box width; the
        // tolerances and windows of the tests rely on it.
        h->cfg.baseConfig.blendRate = 10;
        // Without a colour fix the net's lift stays visible. A fix would pull the output back to
        // the input's colours.
        h->cfg.baseConfig.hairColorFix = 0;
        FaceItem f = fx.face;
        // Just the hair model is loaded, so the face must not refer to other nets.
        f.faceNetId = f.moleNetId = f.sutNetId = INVALID_NID;
        f.hairNetId = kHairNid;
        f.rotation = rotation;
        // The face's own box, so that the hair above it makes a hair box.
        std::memcpy(f.faceBox, f.faceRect, sizeof(f.faceBox));
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        // The working frame starts as the source: what the hair stage writes shows against it.
        work = zbtest::makeTestImage(640, 480, kVIFormatNV12, 0, 0);
        // Source and working frame start byte for byte equal, which is what lets diff() and
        // changedOutsideBox() show the stage's own writes.
        work->bytes = fx.frame->bytes;
        BiltaAlgoTestAccess::srcImage(algo()) = fx.frame->img;
        BiltaAlgoTestAccess::workFrame(algo()) = work->img;
        BiltaAlgoTestAccess::srcCopyPending(algo()) = 1;
        // Nothing is due back into the source, so hairNetProcIn crops the source as it stands.
        BiltaAlgoTestAccess::workCopyPending(algo()) = 0;
        // The hair steps read hairFound and hairBox, so the box must exist before run().
        algo().calcHairBox();
        // Counts start here, so a test sees the net calls of its own steps.
        kel::zdnnResetCounters();
    }
    FaceItem& face() { return h->face(0); }
    BiltaAlgo& algo() { return *h->algo; }
    NetModel& model() { return *algo().netModels().at(kHairNid); }
    // The six steps in the graph's order, each whatever the others returned, as the graph runs
    // them; after is called once the blend mask is built. "step=code" of each non-zero code.
    std::string run(const std::function<void()>& after = nullptr, const std::string& skip = "") {
        // hairNetDeinit gives up one reference, so one is taken first. After a full run the count
        // is back at 0.
        model().addRef();
        std::string codes;
        for (const NamedStep& s : kHairSteps) {
            // A skipped step has no code, and skipping calcHairBlendMask would skip the after hook
            // as well.
            if (skip == s.name) continue;
            const int r = (algo().*s.step)(face());
            // Each entry ends in a space, the last one too, so expected strings need it:
            // "hairNetInit=8 hairNetProcIn=8 ".
            if (r != 0) codes += std::string(s.name) + "=" + std::to_string(r) + " ";
            if (after && std::string(s.name) == "calcHairBlendMask") after();
        }
        return codes;
    }
    // The whole hair box under full weight of the mask.
    void fullMask() {
        VImage& m = face().hairBlendMask.img;
        for (uint32_t y = 0; y < m.height; ++y) std::memset(m.data[0] + y * m.stride[0], 255, m.width);
    }
    const int32_t* box() { return face().hairBox; }
    // Luma of the working frame minus luma of the source.
    int diff(int32_t x, int32_t y) const { return lumaAt(work->img, x, y) - lumaAt(fx.frame->img, x, y); }
    // Counts changed luma pixels plus changed chroma pairs outside the hair box. Right and bottom
    // of the box are exclusive.
    int changedOutsideBox() {
        const int32_t* b = box();
        int n = 0;
        for (int32_t y = 0; y < 480; ++y) {
            for (int32_t x = 0; x < 640; ++x) {
                const bool inside = x >= b[0] && x < b[2] && y >= b[1] && y < b[3];
                if (!inside && diff(x, y) != 0) ++n;
                // NV12 has one interleaved chroma pair per 2 x 2 pixels, so it is looked at on
                // even x and y. For x = 10 the pair is at bytes 10 and 11 of row y / 2, which is
                // why x is used as the offset unhalved.
                if (!inside && x % 2 == 0 && y % 2 == 0) {
                    const uint8_t* cw = work->img.data[1] + (y / 2) * work->img.stride[1] + x;
                    const uint8_t* cs = fx.frame->img.data[1] + (y / 2) * fx.frame->img.stride[1] + x;
                    n += cw[0] != cs[0] || cw[1] != cs[1];
                }
            }
        }
        return n;
    }
    // Mean luma difference over a window of the hair box given in fractions of its size.
    double meanDiff(double fx0, double fy0, double fx1, double fy1) {
        const int32_t* b = box();
        const int32_t w = b[2] - b[0], hh = b[3] - b[1];
        double sum = 0;
        int n = 0;
        for (int32_t y = b[1] + int32_t(fy0 * hh); y < b[1] + int32_t(fy1 * hh); ++y) {
            for (int32_t x = b[0] + int32_t(fx0 * w); x < b[0] + int32_t(fx1 * w); ++x) {
                sum += diff(x, y);
                ++n;
            }
        }
        return sum / n;
    }
};

// A flat net must leave the frame nearly as it was, and a second net lifted by 20 is then measured
// against it, so that losses common to both runs cancel out.
TEST(HairStage, ZeroPointKeepsTheFrameAndAnOffsetLiftsTheHair) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    ASSERT_NE(hooks.liveCount, nullptr);
    HairNet flat;
    HairRig base(flat);
    ASSERT_EQ(base.h->createStatus, 0);
    ASSERT_EQ(base.face().hairFound, 1);
    // Taken after the rig is built, so the later comparison covers the buffers that the six steps
    // allocate and release.
    const int live = hooks.liveCount();
    zbtest::LogCapture logs;
    ASSERT_EQ(base.run(), "") << logs.all();
    EXPECT_EQ(hooks.liveCount(), live);
    EXPECT_TRUE(logs.contains("hairNetProcOutHD         face[0] timecost")) << logs.all();
    EXPECT_EQ(base.changedOutsideBox(), 0);
    // Not exactly 0: the crop is scaled to the net's size and back, which costs a little even when
    // the net changes nothing.
    EXPECT_LE(std::abs(base.meanDiff(0, 0, 1, 1)), 1.5);
    EXPECT_EQ(BiltaAlgoTestAccess::workCopyPending(base.algo()), 1);

    HairNet lift;
    lift.k = 10;  // 10 x scale x 127.5 = 20
    HairRig up(lift);
    std::vector<uint8_t> mask;
    int32_t pitch = 0;
    // The mask is copied in the hook, so the check below does not depend on the image still being
    // there after the output step.
    ASSERT_EQ(up.run([&] {
        const VImage& m = up.face().hairBlendMask.img;
        pitch = m.stride[0];
        mask.assign(m.data[0], m.data[0] + size_t(m.stride[0]) * m.height);
    }),
              "");
    EXPECT_EQ(up.changedOutsideBox(), 0);
    // Against the flat net: the lift under the blend mask, nothing where the mask is 0.
    const int32_t* b = up.box();
    int lifted = 0, kept = 0;
    for (int32_t y = b[1]; y < b[3]; ++y) {
        for (int32_t x = b[0]; x < b[2]; ++x) {
            // Both rigs have the same fixture and so the same hair box. Subtracting the flat run
            // removes the resampling loss and leaves the net's lift.
            const int d = up.diff(x, y) - base.diff(x, y);
            // The mask has one byte per frame pixel and starts at the top left corner of the hair
            // box, hence the offsets by b[0] and b[1].
            const uint8_t m = mask[size_t(y - b[1]) * pitch + (x - b[0])];
            const float rx = float(x - b[0]) / float(b[2] - b[0]), ry = float(y - b[1]) / float(b[3] - b[1]);
            // Stays 6 % away from the box edges, just beyond the 5 % blend, where full mask weight
            // must give the full lift. Pixels of partial weight are not compared.
            const bool core = rx > 0.06f && rx < 0.94f && ry > 0.06f && ry < 0.94f;
            if (m == 0) {
                ASSERT_EQ(d, 0) << x << "," << y;
                ++kept;
            } else if (m == 255 && core) {
                ASSERT_NEAR(d, 20, 2) << x << "," << y;
                ++lifted;
            }
        }
    }
    // Guards against an empty pass: without enough pixels of both kinds the loop would have
    // checked next to nothing.
    EXPECT_GT(lifted, 500);
    EXPECT_GT(kept, 500);
}

// The graphs do not order the output step with the model's release: run after it, the output
// step gives the same frame as before it.
TEST(HairStage, OutputAfterTheModelsReleaseKeepsTheNetsScale) {
    REQUIRE_OPENCL();
    HairNet lift;
    lift.k = 10;
    // Two rigs with the same net, one run in table order and one with the output step last. Their
    // frames must agree byte for byte.
    HairRig inOrder(lift), late(lift);
    ASSERT_EQ(inOrder.h->createStatus, 0);
    ASSERT_EQ(late.h->createStatus, 0);
    ASSERT_EQ(inOrder.run(), "");
    // This rig does not go through run(), so it has to take the reference that hairNetDeinit gives
    // up.
    late.model().addRef();
    for (const char* name : {"hairNetInit", "hairNetProcIn", "calcHairBlendMask", "hairNetForward", "hairNetDeinit",
                             "hairNetProcOut"}) {
        for (const NamedStep& s : kHairSteps) {
            if (std::string(s.name) == name) {
                ASSERT_EQ((late.algo().*s.step)(late.face()), 0) << name;
            }
        }
        if (std::string(name) == "hairNetDeinit") {
            // Released: no tensor left, and no storage behind the cleared list either.
            ASSERT_FALSE(late.model().isInited());
            ASSERT_TRUE(late.model().getOBuffs().empty());
            // Clearing a vector keeps its memory, where old values could still be read by
            // accident. The swap frees it, so an output step that still used the tensor list could
            // not pass by luck.
            std::vector<kel::ZDNNBuff>().swap(late.model().getOBuffs());
        }
    }
    // Shows that the lift really reached the frame. Otherwise two untouched frames would also
    // compare equal on the next line.
    EXPECT_GT(std::abs(inOrder.meanDiff(0.2, 0.2, 0.8, 0.8)), 3.0);
    EXPECT_EQ(late.work->bytes, inOrder.work->bytes);
}

// Measures the lift along one row of the box. It has to fade towards an inner edge but stay full
// where the box ends at the frame border, since no neighbouring pixels remain there to blend with.
TEST(HairStage, EdgeFallOffExceptAtTheFrameBorder) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        float cx;
        bool leftAtBorder;
    };
    const Case cases[] = {{"inner box", 320.0f, false}, {"box at the left border", 60.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HairNet up;
        up.k = 10;
        HairRig rig(up, 0, {c.cx, 230.0f, 90.0f, 120.0f});
        ASSERT_EQ(rig.h->createStatus, 0);
        ASSERT_EQ(rig.face().hairFound, 1);
        HairNet flat;
        HairRig base(flat, 0, {c.cx, 230.0f, 90.0f, 120.0f});
        // Full weight everywhere takes the hair mask out of the result, so any fall-off seen comes
        // from the box edge.
        ASSERT_EQ(rig.run([&] { rig.fullMask(); }), "");
        ASSERT_EQ(base.run([&] { base.fullMask(); }), "");
        const int32_t* b = rig.box();
        EXPECT_EQ(b[0] == 0, c.leftAtBorder);
        // The middle row is far from the top and bottom edges, whose own fall-off would otherwise
        // mix in.
        const int32_t w = b[2] - b[0], y = (b[1] + b[3]) / 2;
        auto lift = [&](int32_t x) { return rig.diff(x, y) - base.diff(x, y); };
        // 5 % of the width at rate 10: 0 at the inner edge, half way at 2.5 %, full from 5 %.
        EXPECT_NEAR(lift(b[0]), c.leftAtBorder ? 20 : 0, 2);
        // The tolerance is wider on the slope. With a box 200 wide the ramp is 10 pixels, 2 levels
        // per pixel, so one pixel of rounding already shifts the value by 2.
        EXPECT_NEAR(lift(b[0] + w / 40), c.leftAtBorder ? 20 : 10, 3);
        EXPECT_NEAR(lift(b[0] + w / 10), 20, 2);
        EXPECT_NEAR(lift(b[0] + w / 2), 20, 2);
        // The right edge is an inner edge in both cases, so it must fade even when the left does
        // not.
        EXPECT_NEAR(lift(b[2] - 1), 0, 2);
        EXPECT_NEAR(lift(b[2] - 1 - w / 40), 10, 3);
    }
}

// The crop is turned upright for the net and its output turned back. A net that lifts just its
// left half shows where that half lands in the frame.
TEST(HairStage, TurnedCropComesBackUpright) {
    REQUIRE_OPENCL();
    // The net's left half lifted by 20, its right half at the zero point.
    HairNet file;
    std::vector<uint8_t> bytes(size_t(file.w) * file.h * 3, uint8_t(file.zeroPoint));
    // A row is 128 x 3 = 384 interleaved bytes. The first 128 / 2 x 3 = 192 of them, the left 64
    // pixels, are raised by 10 raw steps, or 20 levels.
    for (int y = 0; y < file.h; ++y) std::memset(&bytes[size_t(y) * file.w * 3], file.zeroPoint + 10, file.w / 2 * 3);
    struct Case {
        int32_t rotation;
        int bright;  // side of the hair box: 0 left, 1 right, 2 top, 3 bottom
    };
    // At 90 the chin points right in the frame, as the body search in boxCases shows, so the left
    // of the upright crop comes out at the bottom. At 270 it is the other way round, at the top.
    const Case cases[] = {{0, 0}, {90, 3}, {180, 1}, {270, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        // Declared before the rig, so the file with the raw output outlives the model that refers
        // to it.
        zbtest::TempDir files;
        HairNet net = file;
        net.file = zbtest::writeBytes(files.path(), "left.bin", bytes);
        HairRig rig(net, c.rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        zbtest::LogCapture logs;
        ASSERT_EQ(rig.run([&] { rig.fullMask(); }), "") << logs.all();
        // The windows keep 10 % from the box edges to avoid the fall-off, and end at 0.4 or start
        // at 0.6 to stay off the seam between the two halves.
        const double side[4] = {rig.meanDiff(0.1, 0.1, 0.4, 0.9), rig.meanDiff(0.6, 0.1, 0.9, 0.9),
                                rig.meanDiff(0.1, 0.1, 0.9, 0.4), rig.meanDiff(0.1, 0.6, 0.9, 0.9)};
        const int opposite[4] = {1, 0, 3, 2};
        EXPECT_NEAR(side[c.bright], 20.0, 3.0);
        EXPECT_NEAR(side[opposite[c.bright]], 0.0, 3.0);
        EXPECT_EQ(rig.face().hairNetIn.img.width, 0u);  // released by procOut
    }
}

// With hairFound 0 the steps must return 0 and leave net and buffers alone. hairNetDeinit is the
// exception: it still has to give up the reference, or the count would never return to 0.
TEST(HairStage, FaceWithoutHairBoxRunsOnlyTheDeinit) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    HairRig rig;
    ASSERT_EQ(rig.h->createStatus, 0);
    rig.face().hairFound = 0;
    const int live = hooks.liveCount();
    zbtest::LogCapture logs;
    ASSERT_EQ(rig.run(), "");
    EXPECT_EQ(hooks.liveCount(), live);
    const kel::ZDNNCounters n = kel::zdnnCounters(rig.modelPath);
    EXPECT_EQ(n.init, 0);
    EXPECT_EQ(n.run, 0);
    EXPECT_EQ(rig.model().refNum(), 0);
    EXPECT_TRUE(logs.contains("hairNetDeinit" + std::string(8, ' ') + "face[0] timecost")) << logs.all();
    EXPECT_EQ(BiltaAlgoTestAccess::srcCopyPending(rig.algo()), 1);
}

// Checks both ends of the pending copy: hairNetProcIn settles one left by an earlier stage, and
// hairNetProcOut leaves a new one in some modes and none in others.
TEST(HairStage, CopyFlagsOfTheWorkingFrame) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t algoMode;
        uint8_t after;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 1}, {2, 0}, {6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algoMode);
        HairRig rig;
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.algoMode = c.algoMode;
        // A copy still due back into the source: procIn makes it before it crops.
        BiltaAlgoTestAccess::srcCopyPending(rig.algo()) = 0;
        BiltaAlgoTestAccess::workCopyPending(rig.algo()) = 1;
        // Changes the first ten luma rows of the working frame, so that the two frames can be
        // equal below only if the copy was really made.
        std::memset(rig.work->img.data[0], 77, rig.work->img.stride[0] * 10);
        ASSERT_EQ(rig.algo().hairNetInit(rig.face()), 0);
        ASSERT_EQ(rig.algo().hairNetProcIn(rig.face()), 0);
        EXPECT_EQ(BiltaAlgoTestAccess::workCopyPending(rig.algo()), 0);
        EXPECT_EQ(rig.fx.frame->bytes, rig.work->bytes);
        ASSERT_EQ(rig.algo().calcHairBlendMask(rig.face()), 0);
        ASSERT_EQ(rig.algo().hairNetForward(rig.face()), 0);
        ASSERT_EQ(rig.algo().hairNetProcOut(rig.face()), 0);
        EXPECT_EQ(BiltaAlgoTestAccess::workCopyPending(rig.algo()), c.after);
        // The steps were called directly, without the reference run() takes, so it is added just
        // before hairNetDeinit gives it up.
        rig.model().addRef();
        rig.algo().hairNetDeinit(rig.face());
    }
}

// The log tells which fix ran. 0 and the unassigned value 4 must both leave no colorFix line at
// all.
TEST(HairStage, ColourFixBySetting) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t fix;
        const char* log;  // null: no fix
    };
    const Case cases[] = {{0, nullptr}, {1, "colorFix adain"}, {2, "colorFix wavelet"}, {3, "colorFix UV"}, {4, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fix);
        HairRig rig;
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.hairColorFix = c.fix;
        zbtest::LogCapture logs;
        ASSERT_EQ(rig.run(), "") << logs.all();
        EXPECT_EQ(logs.contains("colorFix"), c.log != nullptr) << logs.all();
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        }
        EXPECT_EQ(rig.changedOutsideBox(), 0);
    }
}

// A tensor whose rows are not the rows of its share-buffer image (channels, or a width off the
// 64-pixel row pitch) is refused at init: nothing is allocated or run.
// The hair colour fix takes the net input's colours: adain of a net output lifted by 20 against
// the input gives the hair back its own means, so the frame keeps its level.
TEST(HairStage, ColourFixTakesTheInputsMeans) {
    REQUIRE_OPENCL();
    // 0 is the control: it proves that the lift shows without the fix, so the small change at 1 is
    // due to the fix and not to a lift that never arrived.
    for (int32_t fix : {0, 1}) {
        SCOPED_TRACE(fix);
        HairNet lift;
        lift.k = 10;  // + 20
        HairRig rig(lift);
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.hairColorFix = fix;
        ASSERT_EQ(rig.run([&] { rig.fullMask(); }), "");
        const double change = rig.meanDiff(0.2, 0.2, 0.8, 0.8);
        if (fix == 0) {
            EXPECT_GT(change, 10.0);
        } else {
            EXPECT_LT(std::abs(change), 2.0);
        }
    }
}

// The image row is the width rounded up to 64 pixels, times 3. For width 128 that is 384 bytes
// against 128 x 4 = 512 in a four-channel tensor; for width 100 it is 128 x 3 = 384 against 300.
TEST(HairStage, TensorsWithOtherRowsAreRefusedAtInit) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    struct Case {
        const char* name;
        int w, inC, outC;
        const char* log;
    };
    const Case cases[] = {
        {"input of four channels", 128, 4, 3, "tensor 0 row 512 bytes, image row 384 bytes"},
        {"output of four channels", 128, 3, 4, "tensor 1 row 512 bytes, image row 384 bytes"},
        {"width off the row pitch", 100, 3, 3, "tensor 0 row 300 bytes, image row 384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HairNet net;
        net.w = c.w;
        net.inC = c.inC;
        net.outC = c.outC;
        HairRig rig(net);
        ASSERT_EQ(rig.h->createStatus, 0);
        const int live = hooks.liveCount();
        zbtest::LogCapture logs;
        // The refusal is passed on through hairNetRes to hairNetProcIn and hairNetForward. The
        // mask, output and deinit steps return 0 and so do not appear.
        EXPECT_EQ(rig.run(), "hairNetInit=8 hairNetProcIn=8 hairNetForward=8 ") << logs.all();
        EXPECT_EQ(rig.face().hairNetRes, 8);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 0);
        EXPECT_EQ(hooks.liveCount(), live);
        EXPECT_EQ(rig.changedOutsideBox(), 0);
        EXPECT_EQ(rig.meanDiff(0, 0, 1, 1), 0.0);
    }
}

using zbtest::KernelOut;

// Makes one step fail at a time and requires the same end state in each case: no buffer left over
// and the frame untouched, whatever codes were returned.
TEST(HairStage, FailuresReleaseTheImages) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    struct Case {
        const char* name;
        const char* kernel;     // taken out of the map, or null
        bool initFails;
        const char* skip;       // a step left out
        const char* codes;      // of the six steps
        const char* log;
    };
    // The codes differ by where the failure falls. An input resize failure or a refused init also
    // stops hairNetForward, while a missing normalisation or Lanczos kernel shows in the log
    // alone, with all six steps returning 0.
    const Case cases[] = {
        {"blend kernel missing", "hairBlend", false, "", "hairNetProcOut=6 ", "hairBlendCL failed! ret 6"},
        {"normalisation kernel missing", "imageNormalization", false, "", "", "imageNormalization failed! ret 6"},
        {"Lanczos kernel missing", "lanczosHorizontal", false, "", "", "resizeRGBLanczosCL failed! ret 6"},
        {"input resize kernel missing", "resizeNV21", false, "", "hairNetProcIn=6 hairNetForward=6 ",
         "resizeYUVBilinearCL failed! ret 6"},
        {"init refused", nullptr, true, "", "hairNetInit=-2 hairNetProcIn=-2 hairNetForward=-2 ",
         "pre-processing failed, faceItem.hairNetRes -2"},
        {"forward on a model never loaded", nullptr, false, "hairNetInit", "hairNetForward=6 ",
         "face[0] nid 21 is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HairRig rig;
        ASSERT_EQ(rig.h->createStatus, 0);
        const int live = hooks.liveCount();
        std::unique_ptr<KernelOut> out;
        // Removed after the rig is built, so that the set-up and its hair box still have all
        // kernels. The kernel stays out as long as this object lives.
        if (c.kernel) out.reset(new KernelOut(c.kernel));
        if (c.initFails) kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailInit, -2);
        zbtest::LogCapture logs;
        const std::string codes = rig.run(nullptr, c.skip);
        // The injected failure is held outside the rig, under the model path, so it is cleared
        // again even if this case did not set it.
        kel::zdnnInjectFailure(rig.modelPath, kel::kZDNNFailInit, 0);
        out.reset();
        EXPECT_EQ(codes, c.codes) << logs.all();
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_EQ(hooks.liveCount(), live);
        EXPECT_EQ(rig.changedOutsideBox(), 0);
        EXPECT_EQ(rig.meanDiff(0, 0, 1, 1), 0.0);
    }
}

}  // namespace
