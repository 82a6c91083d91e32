// The body stage on the host's OpenCL: each step called directly in the graphs' order on the
// fixture's portrait with stand-in body nets, then whole frames through the skin and HD graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "face_fixture.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "require_opencl.h"
#include "runtime/kernel_map.h"
#include "runtime/opencl_symbols.h"
#include "test_support.h"

namespace {

using zbtest::TensorSpec;

// The tests look for "body nid 20" in the logs as literal text, so a new value here has to be
// carried over there.
constexpr int32_t kBodyNid = 20;
constexpr int32_t kHdNid = 21;

// Width and height size the net's input tensor. The output size goes into the model's
// configuration only; the output tensors get their size from the specs passed beside it, so a test
// can make the two differ.
struct NetShape {
    int width = 256, height = 256;
    int outWidth = 0, outHeight = 0;
};

// Writes a model file into dir and returns the configuration that points at it. The tests use the
// path handed out through path as the key for the net's init and run counters.
std::unique_ptr<ModelConfig> netModel(const zbtest::TempDir& dir, int32_t nid, const std::string& file,
                                      const NetShape& s, const std::vector<TensorSpec>& outs,
                                      std::string* path = nullptr) {
    const std::vector<TensorSpec> ins = {zbtest::inputTensor("in", s.height, s.width, 3, "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = s.width;
    netSpec.height = s.height;
    netSpec.outWidth = s.outWidth;
    netSpec.outHeight = s.outHeight;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    if (path) *path = netSpec.modelPath;
    return zbtest::makeModelConfig(netSpec);
}

// The two outputs of a body net: out0 = in + add (its first channel is the new luma), out1 = in.
std::vector<TensorSpec> bodyOuts(double add, int h = 256, int w = 256) {
    // h and w have to match the input of the net, since both outputs are derived from "in": a net
    // 200 wide needs bodyOuts(0.0, 256, 200).
    return {zbtest::affineTensor("out0", h, w, 3, "in", 1.0, add, "u8"), zbtest::copyTensor("out1", h, w, 3, "in", "u8")};
}

using Step = int (BiltaAlgo::*)(FaceItem&);
// The name both selects a range of steps in BodyRig::run and labels the step that failed, as in
// "bodyNetProcIn=6".
struct NamedStep {
    const char* name;
    Step step;
};
// The body steps in the order the graphs run them.
const NamedStep kBodySteps[] = {
    {"bodyNetInit", &BiltaAlgo::bodyNetInit},       {"calcBodyBlendMasks", &BiltaAlgo::calcBodyBlendMasks},
    {"bodyNetProcIn", &BiltaAlgo::bodyNetProcIn},   {"bodyNetForward", &BiltaAlgo::bodyNetForward},
    {"bodyReresize", &BiltaAlgo::bodyReresize},     {"bodyNetProcOut", &BiltaAlgo::bodyNetProcOut},
    {"bodyNetDeinit", &BiltaAlgo::bodyNetDeinit},
};

// Does no bounds check; flatAround skips coordinates outside the image before it calls this.
uint8_t lumaAt(const VImage& img, int32_t x, int32_t y) { return img.data[0][y * img.stride[0] + x]; }

// The right and bottom sides are exclusive, so {95, 50, 545, 480} covers 450 x 430 pixels and a
// box of no height contains none.
bool inside(const int32_t box[4], int32_t x, int32_t y) {
    return x >= box[0] && x < box[2] && y >= box[1] && y < box[3];
}

// The chroma plane of an NV12 image of the fixture's size.
std::vector<uint8_t> chroma(const VImage& img) {
    // NV12 keeps its interleaved chroma in half as many rows as the luma. Whole strides are
    // copied, so two results compare equal only if the images share their stride and padding too.
    return std::vector<uint8_t>(img.data[1], img.data[1] + size_t(img.stride[1]) * img.height / 2);
}

// The region blend's fall-off along one axis of a crop of size at pos (blend.cl's rule).
double fallOff(int32_t pos, int32_t size, bool touchesStart, bool touchesEnd, int rate) {
    // With size 320 and rate 12, pos 0 gives 0, pos 8 gives 0.025 * 200 / 12 = 0.42, and from pos
    // 20 on the weight is 1. The ramp thus takes 6 percent of the size at each end.
    if (rate <= 0) return 1.0;
    const int32_t middle = size / 2;
    // A side lying on the frame's border has no neighbour to blend into, so its half of the crop
    // keeps full weight.
    if ((touchesStart && pos < middle) || (touchesEnd && pos > middle)) return 1.0;
    const double t = double(pos) / double(size);
    return std::min(std::max((0.5 - std::fabs(t - 0.5)) * 200.0 / rate, 0.0), 1.0);
}

// The source luma is constant over the (2r + 1)^2 pixels around (x, y): the resizes keep it.
bool flatAround(const VImage& img, int32_t x, int32_t y, int32_t r) {
    // With r = 8 the window is 17 x 17 pixels. Near the frame's border only the part inside the
    // frame is compared, so border pixels can count as flat as well.
    const uint8_t v = lumaAt(img, x, y);
    for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
            const int32_t px = x + dx, py = y + dy;
            if (px < 0 || py < 0 || px >= int32_t(img.width) || py >= int32_t(img.height)) continue;
            if (lumaAt(img, px, py) != v) return false;
        }
    }
    return true;
}

// Kernel name erased from the kernel map while it lives; its launcher fails with 6.
class ErasedKernel {
public:
    explicit ErasedKernel(const std::string& name) : name_(name) {
        // The mutex is held for the change alone and not for the object's life, so code run in
        // between can lock the map itself.
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        // at() throws for an unknown name, so a misspelt kernel stops the test here instead of
        // letting it pass without an erased kernel. The copy keeps the kernel alive for the
        // destructor to put back.
        kernel_ = ubo::getKernelMap().at(name);
        ubo::getKernelMap().erase(name);
    }
    ~ErasedKernel() {
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        ubo::getKernelMap().emplace(name_, kernel_);
    }

private:
    std::string name_;
    cl::Kernel kernel_;
};

// One face with a body net over the fixture's portrait. The working frame starts as the source;
// orig keeps the source as it came, since the blend also writes the source through its view.
struct BodyRig {
    // Members are destroyed in reverse order: the harness goes first, while the images it was
    // given and the directory with the model files still exist.
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::string modelPath;
    std::unique_ptr<zbtest::TestImage> orig, work;
    std::unique_ptr<zbtest::AlgoHarness> h;

    explicit BodyRig(const std::vector<TensorSpec>& outs, int32_t rotation = 0, const NetShape& shape = {},
                     bool hdNet = false) {
        std::vector<std::unique_ptr<ModelConfig>> models;
        models.push_back(netModel(dir, kBodyNid, "body.json", shape, outs, &modelPath));
        // The HD net copies its input to both outputs, so it adds no change of its own. Only the
        // whole-frame tests ask for it.
        if (hdNet) {
            models.push_back(netModel(dir, kHdNid, "hd.json", {},
                                      {zbtest::copyTensor("h0", 256, 256, 3, "in", "u8"),
                                       zbtest::copyTensor("h1", 256, 256, 3, "in", "u8")}));
        }
        h.reset(new zbtest::AlgoHarness(std::move(models)));
        // The blend test derives its expected fall-off from this value: 10 x 1.2 gives the rate of
        // 12 used there.
        h->cfg.baseConfig.blendRate = 10;
        FaceItem f = fx.face;
        // With the other nets off, luma changes in the step tests come from the body stage alone.
        f.faceNetId = f.moleNetId = f.sutNetId = INVALID_NID;
        f.faceHDNetId = hdNet ? kHdNid : INVALID_NID;
        f.bodyNetId = kBodyNid;
        f.rotation = rotation;
        f.bodyFusionRatios.use = 1;
        // Full weights let the blend mask reach 255, the value at which the tests can predict the
        // net's share of a pixel exactly. Detail stays off until a test turns it on.
        for (float& w : f.bodyFusionRatios.weights) w = 1.0f;
        f.bodyDetailWeight.use = 0;
        // The face is copied into the list, so later changes have to go through face() and not
        // through f.
        h->setFaces({f});
        h->setMasks(fx.portMask->img, fx.skinMask->img, fx.hairMask->img);
        // Taken before any step has run; the checks compare against this copy.
        orig = copyOf(fx.frame->img);
        work = zbtest::makeTestImage(uint32_t(fx.frameW), uint32_t(fx.frameH), kVIFormatNV12);
        h->setFrame(fx.frame->img, work->img);
        BiltaAlgoTestAccess::workFrame(algo()) = work->img;
    }
    // Handles two-plane images with half-height chroma. The source's strides size both copies, so
    // makeTestImage has to give the same strides for the same size and format.
    static std::unique_ptr<zbtest::TestImage> copyOf(const VImage& img) {
        std::unique_ptr<zbtest::TestImage> c = zbtest::makeTestImage(img.width, img.height, img.format);
        std::memcpy(c->img.data[0], img.data[0], size_t(img.stride[0]) * img.height);
        std::memcpy(c->img.data[1], img.data[1], size_t(img.stride[1]) * img.height / 2);
        return c;
    }
    FaceItem& face() { return h->face(0); }
    BiltaAlgo& algo() { return *h->algo; }
    void setDetail(bool on) {
        // The weights are set to 1 in both cases; use alone decides whether the detail pass is
        // wanted.
        face().bodyDetailWeight.use = on ? 1 : 0;
        for (float& w : face().bodyDetailWeight.weights) w = 1.0f;
    }
    // The steps from first up to and including last; "" or "step=code" of the first failure.
    std::string run(const std::string& first = "bodyNetInit", const std::string& last = "bodyNetDeinit") {
        // Steps before first are passed over, and the run ends at the first failure without the
        // remaining steps, bodyNetDeinit included. A first that matches no name runs nothing and
        // also returns "", so a typing error there looks like success.
        bool on = false;
        for (const NamedStep& s : kBodySteps) {
            on = on || first == s.name;
            if (!on) continue;
            const int r = (algo().*s.step)(face());
            if (r != 0) return std::string(s.name) + "=" + std::to_string(r);
            if (last == s.name) break;
        }
        return "";
    }
    // The body blend mask as calcBodyBlendMasks made it, before procOut releases it.
    std::vector<uint8_t> blendMask() const {
        const VImage& m = h->face(0).bodyBlendMask.img;
        std::vector<uint8_t> out;
        // Rows are joined without their stride padding, so the tests address the mask as y * crop
        // width + x, relative to the body box.
        for (uint32_t y = 0; y < m.height; ++y) out.insert(out.end(), m.data[0] + y * m.stride[0], m.data[0] + y * m.stride[0] + m.width);
        return out;
    }
};

// Tests take this count once the rig exists and compare it again after the steps, which shows
// whether the stage gave back the buffers it took.
int liveBuffers() { return zbtest::ShareBufferHooks::get().liveCount(); }

// ---- the blend

TEST(BodyStage, NetLumaLandsUnderTheBlendMaskWithTheFallOff) {
    // Each pixel is judged by its place. Outside the box or under a mask of 0 nothing may change,
    // and under a full mask in a flat area the change must be the net's addition times the
    // fall-off. Pixels at edges are held to a looser bound, and only in the detail case.
    REQUIRE_OPENCL();
    constexpr int k = 40;
    struct Case {
        const char* name;
        double add;
        bool detail;
        int32_t box[4];
    };
    const Case cases[] = {
        // The detail pass puts back what the round trip through the net size smooths.
        {"identity with detail", 0.0, true, {95, 50, 545, 480}},
        {"identity without detail", 0.0, false, {95, 50, 545, 480}},
        // The person runs through both inner sides of this box; its bottom is the frame's.
        {"brightened", double(k), false, {160, 50, 480, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        BodyRig rig(bodyOuts(c.add));
        ASSERT_EQ(rig.h->createStatus, 0);
        std::memcpy(rig.face().bodyBox, c.box, sizeof(c.box));
        rig.setDetail(c.detail);
        const int live = liveBuffers();
        // Stops ahead of bodyNetProcOut, which releases the blend mask, so that the mask can be
        // copied first. The next run finishes the stage.
        ASSERT_EQ(rig.run("bodyNetInit", "bodyReresize"), "") << logs.all();
        const std::vector<uint8_t> mask = rig.blendMask();
        ASSERT_EQ(rig.run("bodyNetProcOut"), "") << logs.all();
        EXPECT_EQ(liveBuffers(), live);
        EXPECT_TRUE(logs.contains("bodyNetProcOut         face[0] timecost")) << logs.all();

        const VImage& out = rig.work->img;
        const VImage& src = rig.orig->img;
        EXPECT_EQ(chroma(out), chroma(src));
        const int32_t cw = boxWidth(c.box), ch = boxHeight(c.box);
        const int rate = 12;  // blendRate 10 x 1.2
        int full = 0, none = 0, ramp = 0, worst = 0, blended = 0;
        double sum = 0;
        for (int32_t y = 0; y < rig.fx.frameH; ++y) {
            for (int32_t x = 0; x < rig.fx.frameW; ++x) {
                const int d = int(lumaAt(out, x, y)) - int(lumaAt(src, x, y));
                // The last column and row of the box are exclusive, so pixels at c.box[2] or
                // c.box[3] already have to be untouched.
                if (!inside(c.box, x, y)) {
                    ASSERT_EQ(d, 0) << x << "," << y;
                    continue;
                }
                const int32_t bx = x - c.box[0], by = y - c.box[1];
                const int m = mask[size_t(by) * cw + bx];
                if (m == 0) {
                    ++none;
                    ASSERT_EQ(d, 0) << x << "," << y;
                    continue;
                }
                // Gathered before the flat-area filter, so the edges, where resizing does the most
                // harm, are part of the worst and mean difference.
                if (c.detail) {
                    worst = std::max(worst, std::abs(d));
                    sum += std::abs(d);
                    ++blended;
                }
                // Partly masked pixels and pixels near an edge are left out, since their value
                // depends on the mask's ramp and the resize filters as well.
                if (m != 255 || !flatAround(src, x, y, 8)) continue;
                // In the brightened case the crop is 320 wide. At bx = 8 and mid-height the weight
                // is 0.42 x 1, so a net adding 40 should raise the luma by about 17.
                const double w = fallOff(bx, cw, c.box[0] == 0, c.box[2] == rig.fx.frameW, rate) *
                                 fallOff(by, ch, c.box[1] == 0, c.box[3] == rig.fx.frameH, rate);
                // The net's u8 output stops at 255: a source luma of 230 can rise by 25 at most,
                // even when the net adds 40.
                const int room = 255 - lumaAt(src, x, y);
                ASSERT_NEAR(d, w * std::min<double>(c.add, room), 2.0) << x << "," << y << " weight " << w;
                if (w == 1.0) ++full;
                if (w > 0.0 && w < 1.0) ++ramp;
            }
        }
        // These counts prove that the loop met enough pixels of each kind; an empty mask would
        // otherwise pass the checks above without testing them.
        EXPECT_GT(full, 1000);
        EXPECT_GT(none, 1000);
        if (c.add > 0) {
            EXPECT_GT(ramp, 100);
        }
        // Lanczos overshoot at the steep edges beside the face box.
        if (c.detail) {
            EXPECT_LE(worst, 4);
            EXPECT_LE(sum / blended, 0.5);
        }
        // Without a fall-off on the frame's border the last row takes the whole change.
        if (c.add > 0) {
            // This is row 429 of a crop 430 high. With a fall-off at the bottom its weight would
            // be about 0.04 and the change under 2 instead of 40.
            const int32_t x = 320, y = rig.fx.frameH - 1;
            ASSERT_EQ(mask[size_t(y - c.box[1]) * cw + (x - c.box[0])], 255);
            EXPECT_NEAR(lumaAt(out, x, y) - lumaAt(src, x, y), k, 2);
        }
    }
}

// The detail pass goes by the detail mask, not the blend mask: detail weights of 0 under full
// blend weights give the frame of no detail pass at all, and weights of 1 a different one.
TEST(BodyStage, DetailFollowsItsOwnMask) {
    REQUIRE_OPENCL();
    const int32_t box[4] = {95, 50, 545, 480};
    // Builds a fresh rig for each call, so the frames differ by the detail settings alone. The net
    // adds 0, which leaves the resize loss and the detail pass as the only sources of change.
    auto frameWith = [&](int32_t use, float weight) {
        BodyRig rig(bodyOuts(0.0));
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void and this lambda returns the frame.
        EXPECT_EQ(rig.h->createStatus, 0);
        std::memcpy(rig.face().bodyBox, box, sizeof(box));
        rig.face().bodyDetailWeight.use = use;
        for (float& w : rig.face().bodyDetailWeight.weights) w = weight;
        EXPECT_EQ(rig.run(), "");
        return rig.work->bytes;
    };
    const std::vector<uint8_t> none = frameWith(0, 0.0f);
    // Compared inside EXPECT_TRUE so that a failure does not print whole frames.
    EXPECT_TRUE(frameWith(1, 0.0f) == none);
    // Guards the line above: if the detail pass never changed anything, equal frames there would
    // prove nothing.
    EXPECT_FALSE(frameWith(1, 1.0f) == none);
}

TEST(BodyStage, CopyFlagsFollowTheMode) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t algoMode;
        bool copyPending;
        bool workChanged;  // mWorkCopyPending after the blend
    };
    // In mode 2 the blend leaves the working frame's copy flag clear, in modes 0 and 7 it sets it.
    // Only the mode 0 case starts with the source copy still pending.
    const Case cases[] = {{2, false, false}, {0, true, true}, {7, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algoMode);
        BodyRig rig(bodyOuts(40.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.h->cfg.baseConfig.algoMode = c.algoMode;
        BiltaAlgo& a = rig.algo();
        if (c.copyPending) {
            // The source still has to reach the working frame: the first body step copies it.
            std::memset(rig.work->bytes.data(), 0, rig.work->bytes.size());
            BiltaAlgoTestAccess::srcCopyPending(a) = 1;
        }
        ASSERT_EQ(rig.run(), "");
        // Has to be 0 in all three cases, whether the flag was raised above or was clear from the
        // start.
        EXPECT_EQ(BiltaAlgoTestAccess::srcCopyPending(a), 0);
        EXPECT_EQ(BiltaAlgoTestAccess::workCopyPending(a) != 0, c.workChanged);
        // In the pending case the working frame was zeroed before, so equal chroma shows that the
        // source was really copied and not just that the flag was cleared.
        EXPECT_EQ(chroma(rig.work->img), chroma(rig.orig->img));
        EXPECT_EQ(lumaAt(rig.work->img, 10, 10), lumaAt(rig.orig->img, 10, 10));
        // The net adds 40; asking for more than 30 leaves room for the blend and the resizing.
        EXPECT_GT(lumaAt(rig.work->img, 320, 440), lumaAt(rig.orig->img, 320, 440) + 30);
    }
}

TEST(BodyStage, RotatedBodyComesBackUpright) {
    REQUIRE_OPENCL();
    // A net of 256 x 192 whose first output is white on its left half, black on its right.
    constexpr int W = 256, H = 192;
    // Rows of 256 pixels with three interleaved channels. Width and height differ on purpose, so
    // that swapped sides show up in the size checks below.
    std::vector<uint8_t> bytes(size_t(W) * H * 3, 0);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W / 2; ++x) std::memset(&bytes[(size_t(y) * W + x) * 3], 255, 3);
    }
    struct Case {
        int32_t rotation;
        int side;  // of the body box that turns white: 0 left, 1 right, 2 top, 3 bottom
    };
    // The net sees an upright body, so its white left half has to be turned back into the frame's
    // orientation. At 90 degrees it lands on the bottom half of the box, at 180 on the right and
    // at 270 on the top.
    const Case cases[] = {{0, 0}, {90, 3}, {180, 1}, {270, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        zbtest::LogCapture logs;
        zbtest::TempDir files;
        // Has to exist before the rig is built, since the rig's model refers to this file for its
        // first output.
        zbtest::writeBytes(files.path(), "left.bin", bytes);
        NetShape shape;
        shape.width = W;
        shape.height = H;
        BodyRig rig({zbtest::fileTensor("out0", H, W, 3, files.file("left.bin"), "u8"),
                     zbtest::copyTensor("out1", H, W, 3, "in", "u8")},
                    c.rotation, shape);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        ASSERT_EQ(rig.run("bodyNetInit", "bodyNetProcIn"), "") << logs.all();
        // The luma at the net's size in frame orientation, then upright.
        const bool turned = c.rotation == 90 || c.rotation == 270;
        size_t rw = 0, rh = 0;
        clGetImageInfo((*f.bodyResizedYCL)(), CL_IMAGE_WIDTH, sizeof(rw), &rw, nullptr);
        clGetImageInfo((*f.bodyResizedYCL)(), CL_IMAGE_HEIGHT, sizeof(rh), &rh, nullptr);
        // A quarter turn swaps the sides: at 90 degrees the resized luma is 192 wide and 256 high,
        // at 180 it is 256 x 192 again.
        EXPECT_EQ(rw, size_t(turned ? H : W));
        EXPECT_EQ(rh, size_t(turned ? W : H));
        ASSERT_EQ(rig.run("bodyNetForward", "bodyReresize"), "") << logs.all();
        const std::vector<uint8_t> mask = rig.blendMask();
        ASSERT_EQ(rig.run("bodyNetProcOut"), "") << logs.all();
        const int32_t* box = f.bodyBox;
        const int32_t cw = boxWidth(box), ch = boxHeight(box);
        const int32_t midX = box[0] + cw / 2, midY = box[1] + ch / 2;
        int agree = 0, n = 0;
        for (int32_t y = box[1]; y < box[3]; ++y) {
            for (int32_t x = box[0]; x < box[2]; ++x) {
                // Only pixels that take the net's luma in full are judged. A partial mask or
                // weight would mix in the source and give values between black and white.
                if (mask[size_t(y - box[1]) * cw + (x - box[0])] != 255) continue;
                // The edge between white and black runs along one of the two middle lines and is
                // softened by the resize, so a band around both is skipped.
                if (std::abs(x - midX) < 12 || std::abs(y - midY) < 12) continue;
                // The fixture's body box is taken to end on the frame's bottom border and on no
                // other, hence the single true.
                const double w = fallOff(x - box[0], cw, false, false, 12) * fallOff(y - box[1], ch, false, true, 12);
                if (w < 1.0) continue;
                const bool white[4] = {x < midX, x >= midX, y < midY, y >= midY};
                const int v = lumaAt(rig.work->img, x, y);
                ++n;
                // White has to arrive as 240 or more and black as 15 or less. The 95 percent asked
                // for below leaves room for some pixels that miss this.
                agree += white[c.side] ? v >= 240 : v <= 15;
            }
        }
        ASSERT_GT(n, 1000);
        EXPECT_GT(agree, n * 95 / 100) << agree << " of " << n;
    }
}

// ---- steps that do nothing

TEST(BodyStage, FaceWithoutWorkRunsNoStep) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t nid;
        int32_t box[4];
        int refAfter;  // the model's count after the graph's reference and the steps
    };
    // The first case keeps the count of 1 because a face without a body net has nothing to give
    // back. In the other two bodyNetDeinit drops it to 0 although no other step did any work.
    const Case cases[] = {
        {"no body net", INVALID_NID, {95, 50, 545, 480}, 1},
        // bodyNetDeinit still balances the graph's reference.
        {"empty body box", kBodyNid, {0, 0, 0, 0}, 0},
        {"body box of no height", kBodyNid, {95, 50, 545, 50}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyRig rig(bodyOuts(40.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        f.bodyNetId = c.nid;
        std::memcpy(f.bodyBox, c.box, sizeof(c.box));
        // Turned on so that bodyReresize would have work to do if it overlooked the missing net or
        // the empty box.
        rig.setDetail(true);
        NetModel& model = *rig.algo().netModels().at(kBodyNid);
        // Takes the reference that a graph would hold while the steps run.
        model.addRef();
        const int live = liveBuffers();
        // Starts after the rig was built, so log lines from creating the algorithm cannot disturb
        // the timecost counts.
        zbtest::LogCapture logs;
        EXPECT_EQ(rig.run(), "");
        EXPECT_EQ(liveBuffers(), live);
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).init, 0);
        EXPECT_FALSE(model.isInited());
        EXPECT_EQ(model.refNum(), c.refAfter);
        EXPECT_EQ(f.bodyNetRes, 0);
        EXPECT_FALSE(f.bodyCroppedYCL);
        // Only bodyNetDeinit works, and only for a face with a body net.
        const int deinits = c.nid == INVALID_NID ? 0 : 1;
        // The total equals the count of bodyNetDeinit's own line below, so no other step has
        // logged a time.
        EXPECT_EQ(logs.count("timecost"), deinits) << logs.all();
        EXPECT_EQ(logs.count("bodyNetDeinit        face[0] timecost"), deinits) << logs.all();
        EXPECT_EQ(rig.work->bytes, rig.orig->bytes);
        EXPECT_EQ(BiltaAlgoTestAccess::workCopyPending(rig.algo()), 0);
        // Gives back the reference taken above, which bodyNetDeinit leaves alone for a face
        // without a body net.
        if (c.nid == INVALID_NID) model.release();
    }
}

TEST(BodyStage, ReresizeRunsOnlyForTheDetail) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool detail;
        NetShape shape;
        bool made;
    };
    NetShape smallOut;
    // Only the configured output size shrinks to 128; the tensors from bodyOuts stay 256 x 256. A
    // resize that went by the configured size would read the wrong extent.
    smallOut.outWidth = smallOut.outHeight = 128;
    const Case cases[] = {
        {"no detail weights", false, {}, false},
        {"detail weights", true, {}, true},
        // The luma is resized from its own size, not the net's output size.
        {"output size other than the input's", true, smallOut, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        BodyRig rig(bodyOuts(0.0), 0, c.shape);
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.setDetail(c.detail);
        FaceItem& f = rig.face();
        ASSERT_EQ(rig.run("bodyNetInit", "bodyReresize"), "") << logs.all();
        // Expected without detail weights too: the step logs its time even when it makes no image.
        EXPECT_TRUE(logs.contains("reresize         face[0] timecost")) << logs.all();
        ASSERT_EQ(bool(f.bodyReresizedYCL), c.made);
        if (c.made) {
            // The low-pass crop matches the source where the source is flat.
            const int32_t* box = f.bodyBox;
            const int32_t cw = boxWidth(box), ch = boxHeight(box);
            std::vector<uint8_t> back(size_t(cw) * ch);
            const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(cw), size_t(ch), 1};
            cl_command_queue q = ubo::OpenclContext::getInstance(std::string())->getQueue()();
            // The read is blocking, so back is filled before the comparison. Its row pitch is the
            // crop width, as the image has one byte per pixel and the buffer no padding.
            ASSERT_EQ(clEnqueueReadImage(q, (*f.bodyReresizedYCL)(), CL_TRUE, origin, region, size_t(cw), 0,
                                         back.data(), 0, nullptr, nullptr),
                      CL_SUCCESS);
            int n = 0;
            // A sample of each third row and column keeps the 17 x 17 flatness test affordable;
            // the count below makes sure that enough samples remain.
            for (int32_t y = 0; y < ch; y += 3) {
                for (int32_t x = 0; x < cw; x += 3) {
                    if (!flatAround(rig.orig->img, box[0] + x, box[1] + y, 8)) continue;
                    ++n;
                    // The net adds nothing, so resizing down and up again may move a flat area by
                    // one step of rounding at most.
                    ASSERT_NEAR(back[size_t(y) * cw + x], lumaAt(rig.orig->img, box[0] + x, box[1] + y), 1)
                        << x << "," << y;
                }
            }
            EXPECT_GT(n, 1000);
        }
        // Finishes the stage, bodyNetDeinit included.
        EXPECT_EQ(rig.run("bodyNetProcOut"), "");
    }
}

// ---- failures

TEST(BodyStage, TensorsThatDoNotFitTheImagesAreRefused) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        NetShape shape;
        std::vector<TensorSpec> outs;
        const char* step;
        const char* log;
    };
    NetShape narrow;
    // A net 200 wide with three u8 channels has rows of 600 bytes, the figure the second case
    // expects in the log.
    narrow.width = 200;
    // The first two cases are refused when the net is initialised. The third, with 300 output rows
    // where the first output has 256, passes that step and is refused in bodyNetForward.
    const Case cases[] = {
        {"one output", {}, {zbtest::copyTensor("out0", 256, 256, 3, "in", "u8")}, "bodyNetInit",
         "has 1 inputs and 1 outputs, needs 1 and 2"},
        {"rows other than the image's", narrow, bodyOuts(0.0, 256, 200), "bodyNetInit",
         "row 600 bytes, image row 768 bytes"},
        {"output above its image", {}, {zbtest::copyTensor("out0", 256, 256, 3, "in", "u8"),
                                        zbtest::copyTensor("out1", 300, 256, 3, "in", "u8")},
         "bodyNetForward", "tensors do not fit bodyNetIn and bodyNetOuts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        BodyRig rig(c.outs, 0, c.shape);
        ASSERT_EQ(rig.h->createStatus, 0);
        const int live = liveBuffers();
        std::string failed;
        // Unlike BodyRig::run this goes on after a failure, as the later steps must cope with it
        // and the buffers must still be released. The first failure is the one recorded.
        for (const NamedStep& s : kBodySteps) {
            const int r = (rig.algo().*s.step)(rig.face());
            if (r != 0 && failed.empty()) failed = std::string(s.name) + "=" + std::to_string(r);
        }
        EXPECT_EQ(failed, std::string(c.step) + "=8");
        EXPECT_EQ(rig.face().bodyNetRes, BILTA_ERR_INVALID);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_TRUE(logs.contains("body nid 20")) << logs.all();
        // The refusal has to come before the net runs, so no output is written past an image.
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 0);
        EXPECT_EQ(liveBuffers(), live);
        EXPECT_EQ(rig.work->bytes, rig.orig->bytes);
    }
}

TEST(BodyStage, FailuresBeforeTheBlendKeepTheBody) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        const char* kernel;  // erased for the whole run, or empty
        const char* fails;   // "step=code" expected, or empty when the stage returns 0
        const char* log;
    };
    // The first two kernels are needed before the net runs, and their loss is returned by
    // bodyNetProcIn. The other two are needed after it; there every step returns 0 and only the
    // log tells.
    const Case cases[] = {
        {"input resize", "lanczosHorizontalGrayUNorm", "bodyNetProcIn=6", "resizeGrayUNormLanczosCL failed! ret 6"},
        {"net input", "getBodyNetIn", "bodyNetProcIn=6", "getBodyNetInCL failed! ret 6"},
        // Late failures are logged and the body keeps its luma.
        {"output resize", "lanczosHorizontalRUint82GrayUNorm", "",
         "resizeRUInt82GrayUNormLanczosCL failed! ret 6"},
        {"detail", "addDetailLanczos", "", "addDetailLanczos failed! ret 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyRig rig(bodyOuts(40.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.setDetail(true);
        const int live = liveBuffers();
        zbtest::LogCapture logs;
        std::string failed;
        {
            // Lives for the loop only, so the kernel is back in the map before the checks and the
            // next case.
            ErasedKernel erased(c.kernel);
            for (const NamedStep& s : kBodySteps) {
                const int r = (rig.algo().*s.step)(rig.face());
                if (r != 0 && failed.empty()) failed = std::string(s.name) + "=" + std::to_string(r);
            }
        }
        EXPECT_EQ(failed, c.fails) << logs.all();
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_EQ(liveBuffers(), live);
        EXPECT_FALSE(rig.face().bodyCroppedYCL);
        EXPECT_EQ(rig.work->bytes, rig.orig->bytes);
        // bodyNetProcOut runs to its end even after an earlier failure, and the released crop and
        // buffer count checked above rely on that.
        EXPECT_TRUE(logs.contains("bodyNetProcOut         face[0] timecost")) << logs.all();
    }
}

TEST(BodyStage, FailedBlendReleasesTheImages) {
    REQUIRE_OPENCL();
    BodyRig rig(bodyOuts(40.0));
    ASSERT_EQ(rig.h->createStatus, 0);
    const int live = liveBuffers();
    zbtest::LogCapture logs;
    ASSERT_EQ(rig.run("bodyNetInit", "bodyReresize"), "");
    // With detail off, six share buffers are held between bodyReresize and bodyNetProcOut. A step
    // that keeps one more or one less changes this number.
    EXPECT_EQ(liveBuffers(), live + 6);
    {
        ErasedKernel erased("bodyBlend");
        // The step reports the failure and still has to release the images, which the checks below
        // confirm.
        EXPECT_EQ(rig.algo().bodyNetProcOut(rig.face()), 6);
    }
    EXPECT_TRUE(logs.contains("bodyBlend failed! ret 6")) << logs.all();
    EXPECT_EQ(liveBuffers(), live);
    EXPECT_FALSE(rig.face().bodyCroppedYCL);
    EXPECT_EQ(rig.work->bytes, rig.orig->bytes);
    // Called by hand, because the steps here were not run through to the end.
    EXPECT_EQ(rig.algo().bodyNetDeinit(rig.face()), 0);
}

TEST(BodyStage, EarlierFailureStopsTheLaterSteps) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    // Without this hook the allocation case could not be provoked, so the test stops here instead
    // of calling a null pointer.
    ASSERT_NE(hooks.refuseNext, nullptr);
    struct Case {
        const char* name;
        bool refuseMask;  // the first mask's share buffer refused
        bool skipInit;    // the model never loaded
        // A value of -1 asks for any code other than 0, the same one from each step that follows
        // the failure.
        int code;         // in bodyNetRes after the failing step
        const char* log;
    };
    const Case cases[] = {
        {"mask allocation refused", true, false, -1, "mallocION failed!"},
        {"net not loaded", false, true, BILTA_ERR_STATE, "face[0] body nid 20 is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyRig rig(bodyOuts(40.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        rig.setDetail(true);
        FaceItem& f = rig.face();
        BiltaAlgo& a = rig.algo();
        const int live = liveBuffers();
        zbtest::LogCapture logs;
        if (!c.skipInit) {
            ASSERT_EQ(a.bodyNetInit(f), 0);
        }
        // Armed right before the masks are made, so the first buffer requested there is the one
        // refused.
        if (c.refuseMask) hooks.refuseNext(1);
        const int masks = a.calcBodyBlendMasks(f);
        // Disarmed in both cases, so that no later allocation is refused by a leftover count.
        hooks.refuseNext(0);
        const int in = a.bodyNetProcIn(f);
        const int fwd = a.bodyNetForward(f);
        const int code = f.bodyNetRes;
        if (c.code >= 0) {
            EXPECT_EQ(code, c.code);
        } else {
            // The exact code is left open, but the mask step, bodyNetProcIn and bodyNetForward
            // must all return the one stored in bodyNetRes.
            EXPECT_NE(code, 0);
            EXPECT_EQ(masks, code);
            EXPECT_EQ(in, code);
            EXPECT_TRUE(logs.contains("pre-processing failed, faceItem.bodyNetRes")) << logs.all();
        }
        EXPECT_EQ(fwd, code);
        // From here on the steps return 0 despite the stored failure. They make no new image and
        // only clean up, so a graph can run them unconditionally.
        EXPECT_EQ(a.bodyReresize(f), 0);
        EXPECT_FALSE(f.bodyReresizedYCL);
        EXPECT_EQ(a.bodyNetProcOut(f), 0);
        // Has to succeed even in the case where bodyNetInit was never called.
        EXPECT_EQ(a.bodyNetDeinit(f), 0);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 0);
        EXPECT_EQ(liveBuffers(), live);
        EXPECT_EQ(rig.work->bytes, rig.orig->bytes);
    }
}

// ---- whole frames

TEST(BodyGraphs, FramesTakeTheBodyThroughBothGraphs) {
    REQUIRE_OPENCL();
    constexpr int k = 40;
    struct Case {
        const char* name;
        bool hd;
        double add;
    };
    const Case cases[] = {
        {"skin graph, identity", false, 0.0},
        {"skin graph, brightened", false, double(k)},
        {"HD graph, identity", true, 0.0},
        {"HD graph, brightened", true, double(k)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        // Both graphs get the HD net as well, so the rig is the same in all four cases and only
        // the mode and the addition differ.
        BodyRig rig(bodyOuts(c.add), 0, {}, true);
        ASSERT_EQ(rig.h->createStatus, 0);
        BiltaAlgo& a = rig.algo();
        // Has to agree with the entry point called below: mode 2 goes with processHD, mode 0 with
        // processSkin.
        rig.h->cfg.baseConfig.algoMode = c.hd ? 2 : 0;
        rig.setDetail(true);
        if (!c.hd) {
            // As a skin frame's preparation leaves it: the copy into the working frame pending.
            std::memset(rig.work->bytes.data(), 0, rig.work->bytes.size());
            BiltaAlgoTestAccess::srcCopyPending(a) = 1;
        }
        NetModel& model = *a.netModels().at(kBodyNid);
        BiltaProcParam p{};
        p.srcImg = rig.fx.frame->img;
        p.dstImg = rig.work->img;
        ASSERT_EQ(c.hd ? a.processHD(p) : a.processSkin(p), 0) << logs.all();
        // One run per frame. The two checks after it show that the graph gave back its reference
        // and that the net was unloaded again.
        EXPECT_EQ(kel::zdnnCounters(rig.modelPath).run, 1) << logs.all();
        EXPECT_EQ(model.refNum(), 0);
        EXPECT_FALSE(model.isInited());
        EXPECT_FALSE(rig.face().bodyCroppedYCL);
        EXPECT_TRUE(logs.contains("bodyNetProcOut         face[0] timecost")) << logs.all();

        const VImage& out = rig.work->img;
        const VImage& src = rig.orig->img;
        // Read after the frame was processed, so the checks use the box as the face holds it then.
        const int32_t* body = rig.face().bodyBox;
        int32_t faceBox[4];
        std::memcpy(faceBox, rig.face().faceBox, sizeof(faceBox));
        int brightened = 0;
        for (int32_t y = 0; y < rig.fx.frameH; ++y) {
            for (int32_t x = 0; x < rig.fx.frameW; ++x) {
                const int d = int(lumaAt(out, x, y)) - int(lumaAt(src, x, y));
                if (!inside(body, x, y)) {
                    ASSERT_EQ(d, 0) << x << "," << y;
                } else if (inside(faceBox, x, y)) {
                    continue;  // the face stage's, tested with its own stage
                } else if (c.add == 0.0) {
                    // The identity net with detail may still overshoot at steep edges, so the same
                    // bound of 4 applies as in the blend test.
                    ASSERT_LE(std::abs(d), 4) << x << "," << y;
                } else if (y > 380 && std::abs(x - 320) < 150 && flatAround(src, x, y, 8)) {
                    ++brightened;
                    ASSERT_NEAR(d, k, 2) << x << "," << y;
                }
            }
        }
        if (c.add > 0) {
            // Shows that the window above was not empty, since its checks run only on flat pixels.
            EXPECT_GT(brightened, 1000);
        }
    }
}

}  // namespace
