// The super-resolution stage on the host's OpenCL: after the face stage of one synthetic face,
// the dispatch and the SR steps called directly in the skin graph's order, with stand-in SR nets
// that copy or brighten their input, enlarging it or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_harness.h"
#include "hidden_kernel.h"
#include "kel/kel_debugger.h"
#include "kel/zdnn_helper.h"
#include "require_opencl.h"
#include "runtime/opencl_context.h"
#include "runtime/opencl_symbols.h"
#include "queue_spy.h"
#include "skin_face_rig.h"
#include "test_support.h"

namespace {

using namespace skinface;

// An SR net of w x h to outW x outH: a copy (nearest, so an enlarged copy keeps its input's
// pixels) or mul x in + add.
Nets srNets(int w, int h, int outW, int outH, double add = 0.0, double mul = 1.0) {
    Nets nets;
    // The tensor is declared rows first, the reverse of this function's argument order. With mul 1
    // and add 50 a byte of 100 leaves the net as 150.
    nets.sr = {zbtest::affineTensor("sr", outH, outW, 3, "in", mul, add, "u8")};
    nets.srW = w;
    nets.srH = h;
    nets.srOutW = outW;
    nets.srOutH = outH;
    return nets;
}

// From the dispatch to the end of the SR stage, in the graph's order.
const NamedStep kSrSteps[] = {
    {"beautyNetsProcOut", &BiltaAlgo::beautyNetsProcOut},
    {"destroyImageInFaceItem", &BiltaAlgo::destroyImageInFaceItem},
    {"faceNetDeinit", &BiltaAlgo::faceNetDeinit},
    {"sutNetDeinit", &BiltaAlgo::sutNetDeinit},
    {"SRNetInit", &BiltaAlgo::SRNetInit},
    {"SRNetForward", &BiltaAlgo::SRNetForward},
    {"SRNetProcOut", &BiltaAlgo::SRNetProcOut},
    {"SRNetDeinit", &BiltaAlgo::SRNetDeinit},
};

using Codes = std::map<std::string, int>;
using StepRun = std::function<int()>;
using Around = std::function<int(const std::string&, const StepRun&)>;

// Every step of kSrSteps from first, whatever the earlier ones returned (as in the graph);
// around(step, run) may wrap a step.
Codes runSr(SkinRig& rig, const std::string& first = "beautyNetsProcOut", const Around& around = nullptr) {
    Codes codes;
    bool on = false;
    for (const NamedStep& s : kSrSteps) {
        // Stays set once first has been met, so every later step runs too. A name that is not in
        // the list runs nothing, and the empty map then makes a caller's codes.at throw.
        on = on || first == s.name;
        if (!on) continue;
        // Holds s and rig by reference, so around has to call it during this iteration and not
        // keep it.
        const StepRun run = [&] { return (rig.algo().*s.step)(rig.face()); };
        codes[s.name] = around ? around(s.name, run) : run();
    }
    return codes;
}

// Wraps only the step named step.
Around at(const std::string& step, const std::function<int(const StepRun&)>& wrap) {
    // Takes step and wrap by value, as the returned function is called after this one's arguments
    // are gone.
    return [step, wrap](const std::string& name, const StepRun& run) { return name == step ? wrap(run) : run(); };
}

std::string str(const Codes& codes) {
    std::string s;
    for (const auto& c : codes) s += c.first + "=" + std::to_string(c.second) + " ";
    return s;
}

std::string srModelPath(const SkinRig& rig) { return rig.dir.file("sr.json"); }

void setWeights(RegionWeights& w, int32_t use, float value) {
    w.use = use;
    for (float& v : w.weights) v = value;
}

// The rig with the skin mask full over the face, so the middle of the face is the SR result.
struct SrRig : SkinRig {
    explicit SrRig(const Nets& nets, int32_t rotation = 0) : SkinRig(nets, kBox, rotation) {
        setWeights(face().skinFusionRatios, 1, 1.0f);
    }
};

int32_t clW(const cl::Image2D& image) {
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_WIDTH, sizeof(v), &v, nullptr);
    return static_cast<int32_t>(v);
}

int32_t clH(const cl::Image2D& image) {
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_HEIGHT, sizeof(v), &v, nullptr);
    return static_cast<int32_t>(v);
}

// Mean luma change of the destination inside the middle of the face.
double interiorChange(SkinRig& rig) {
    double sum = 0;
    int n = 0;
    const VImage& d = rig.dst->img;
    const VImage& b = rig.before->img;
    for (int32_t y = 0; y < int32_t(d.height); ++y) {
        for (int32_t x = 0; x < int32_t(d.width); ++x) {
            if (!rig.fx.insideEllipse(float(x), float(y), 0.5f)) continue;
            sum += lumaAt(d, x, y) - lumaAt(b, x, y);
            ++n;
        }
    }
    // With no pixel inside, 0.0 / 0 is NaN and the callers' EXPECT_GE fails instead of passing by
    // accident.
    return sum / n;
}

// Mean absolute luma change over the face box.
double boxChange(SkinRig& rig) {
    const int32_t* box = rig.face().faceBoxOut;
    double sum = 0;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) {
            // Absolute, so a lighter and a darker pixel cannot cancel. The box's right and bottom
            // edges are exclusive.
            sum += std::abs(lumaAt(rig.dst->img, x, y) - lumaAt(rig.before->img, x, y));
        }
    }
    return sum / (double(boxWidth(box)) * boxHeight(box));
}

// Share buffers of the stand-in allocator alive now.
int live() { return zbtest::ShareBufferHooks::get().liveCount(); }

// What the SR stage leaves of a face once its output step ran: nothing.
void expectReleased(const FaceItem& f) {
    // An empty host pointer is taken as the mark of a released share buffer; the three luma images
    // below are OpenCL images held by pointers, which have to be null.
    EXPECT_FALSE(f.SRNetIn.ion.ion_hostptr);
    EXPECT_FALSE(f.SRNetOut.ion.ion_hostptr);
    EXPECT_FALSE(f.skinBlendMask.ion.ion_hostptr);
    EXPECT_FALSE(f.SRFusionMask.ion.ion_hostptr);
    EXPECT_FALSE(f.srcCroppedYCL);
    EXPECT_FALSE(f.SRDetailSrcYCL);
    EXPECT_FALSE(f.SRDetailResizedYCL);
}

// Runs the whole stage per case and judges it by the luma it changed. An identity net may move the
// box by 0.5 on average, or by 1.5 where the input was halved and enlarged again; a net that adds
// 50 must lift the middle of the face by at least 35. The single skinBlend log line and blendPath
// 2 show that the output step blended and that the dispatch did not blend as well.
TEST(SRFace, ResultReplacesTheFaceOnce) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int w, h, outW, outH;
        double add;
        int32_t rotation;
        // A minimum of -1 means that none is checked, and a maximum of 255 lets any change pass.
        double minChange, maxBoxChange;
    };
    const Case cases[] = {
        {"identity at the input size", 256, 256, 256, 256, 0.0, 0, -1.0, 0.5},
        {"identity enlarging 2x", 128, 128, 256, 256, 0.0, 0, -1.0, 1.5},
        {"brightening enlarging 2x", 128, 128, 256, 256, 50.0, 0, 35.0, 255.0},
        {"brightening, rotation 90, 128x64 to 256x128", 128, 64, 256, 128, 50.0, 90, 35.0, 255.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        SrRig rig(srNets(c.w, c.h, c.outW, c.outH, c.add), c.rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        // Counted before the face stage, so the final comparison also covers the share buffers
        // that stage makes.
        const int before = live();
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        const Codes codes = runSr(rig);
        for (const auto& s : codes) EXPECT_EQ(s.second, 0) << str(codes) << logs.all();
        EXPECT_EQ(rig.face().blendPath, 2);
        EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
        EXPECT_TRUE(logs.contains("SRNetForward         face[0] timecost")) << logs.all();
        EXPECT_EQ(kel::zdnnCounters(srModelPath(rig)).run, 1);
        if (c.minChange > 0) {
            EXPECT_GE(interiorChange(rig), c.minChange);
        }
        EXPECT_LE(boxChange(rig), c.maxBoxChange);
        EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
        expectReleased(rig.face());
        EXPECT_EQ(live(), before);
    }
}

// A weight of 0 builds a zero fusion mask and 1 a full one of 255, so brightened tells which side
// of the mix reached the frame. A missing kernel in the output step is not fatal: the step returns
// 0, SRNetRes keeps the code 6, and the face is still blended once from the net's input.
TEST(SRFace, FusionTakesTheInputWhereItsMaskIsZero) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int w, outW;
        int32_t use;
        float weight;
        bool maskFailed;
        const char* hidden;  // kernel missing in the output step
        bool brightened;
        int32_t srRes;
        const char* log;
    };
    // The net brightens by 50: where the fusion mask is 0 the face keeps the net's input.
    const Case cases[] = {
        {"fusion off", 256, 256, 0, 0.0f, false, nullptr, true, 0, nullptr},
        {"mask 0, equal sizes", 256, 256, 1, 0.0f, false, nullptr, false, 0, nullptr},
        {"mask 0, enlarging 2x", 128, 256, 1, 0.0f, false, nullptr, false, 0, nullptr},
        {"mask 255, enlarging 2x", 128, 256, 1, 1.0f, false, nullptr, true, 0, nullptr},
        {"mask failed: unfused", 128, 256, 1, 0.0f, true, nullptr, true, 0, "SR fusion mask failed, fusion skipped"},
        {"fusion kernel missing: the input", 256, 256, 1, 1.0f, false, "faceBlendHD", false, 6,
         "faceBlendHDCL failed! ret 6"},
        {"input resample missing: the input", 128, 256, 1, 1.0f, false, "resizeRGB", false, 6,
         "resizeRGBBilinearCL failed! ret 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        SrRig rig(srNets(c.w, c.w, c.outW, c.outW, 50.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        setWeights(rig.face().SRFusionWeight, c.use, c.weight);
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        if (c.use != 0) {
            // The mask is there before the dispatch and has the width of the net's output: 256
            // columns for a net that enlarges 128 to 256.
            EXPECT_EQ(rig.face().SRFusionMask.img.width, uint32_t(c.outW));
        }
        // The mask on the face was built with weight 0, so using it would leave the face
        // unbrightened; the expected brightening proves that it was skipped. The code must be set
        // after runTo and is back to 0 at the end.
        if (c.maskFailed) rig.face().SRNetRes = 3;  // as a failed fusion-mask builder leaves it
        const Codes codes = runSr(rig, "beautyNetsProcOut", at("SRNetProcOut", [&](const StepRun& run) {
                                      std::unique_ptr<zbtest::HiddenKernel> away;
                                      // Hidden for this step only, because the dispatch needs
                                      // resizeRGB too, to make the net's input.
                                      if (c.hidden) away.reset(new zbtest::HiddenKernel(c.hidden));
                                      return run();
                                  }));
        EXPECT_EQ(codes.at("SRNetProcOut"), 0) << str(codes);
        EXPECT_EQ(rig.face().SRNetRes, c.srRes);
        EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        }
        if (c.brightened) {
            EXPECT_GE(interiorChange(rig), 35.0);
        } else {
            EXPECT_LE(boxChange(rig), 1.5);
        }
        EXPECT_EQ(changedOutside(rig.dst->img, rig.before->img, rig.face().faceBoxOut), 0);
        expectReleased(rig.face());
    }
}

// Luma checker of amplitude k over the box of the source frame: detail the SR input's reduction
// loses.
void paintChecker(SkinRig& rig, const int32_t box[4], int k) {
    VImage& img = rig.fx.frame->img;
    for (int32_t y = box[1]; y < box[3]; ++y) {
        for (int32_t x = box[0]; x < box[2]; ++x) {
            uint8_t& v = img.data[0][y * img.stride[0] + x];
            // Clamped before the cast: a luma of 10 on a square that takes 20 away becomes 0,
            // where a plain cast of -10 would give 246.
            v = static_cast<uint8_t>(std::min(255, std::max(0, v + ((x + y) % 2 == 0 ? k : -k))));
        }
    }
}

// The checker's amplitude in the destination's face middle, and its mean absolute difference
// there from the painted source.
void checkerIn(SkinRig& rig, double* amplitude, double* error) {
    double a = 0, e = 0;
    int n = 0;
    const VImage& d = rig.dst->img;
    const VImage& s = rig.fx.frame->img;
    for (int32_t y = 0; y < int32_t(d.height); ++y) {
        for (int32_t x = 0; x < int32_t(d.width); ++x) {
            if (!rig.fx.insideEllipse(float(x), float(y), 0.5f)) continue;
            const int v = lumaAt(d, x, y);
            // Adding even squares and subtracting odd ones cancels smooth luma: 120 and 80 around
            // a level of 100 give (120 - 80) / 2 = 20, while a flat 100 gives 0. A pattern of
            // reversed phase gives a negative value.
            a += (x + y) % 2 == 0 ? v : -v;
            e += std::abs(v - lumaAt(s, x, y));
            ++n;
        }
    }
    *amplitude = a / n;
    *error = e / n;
}

// The net copies its input, so a lost checker has to come back through the detail pass. A checker
// that alternates every pixel averages out when 256 columns shrink to 128; with both detail
// weights on, at least 0.7 * 20 = 14 of its amplitude has to return, and otherwise at most 6 may
// remain.
TEST(SRFace, DetailRestoresWhatTheReducedInputLoses) {
    REQUIRE_OPENCL();
    constexpr int k = 20;
    struct Case {
        const char* name;
        int32_t detail, srDetail;
        int w, h, outW, outH;
        int32_t rotation;
        bool restored;
        int lumaW, lumaH;  // the SR input's luma in frame orientation; 0: not made
    };
    const Case cases[] = {
        {"no detail weight: straight resize", 0, 0, 128, 128, 256, 256, 0, false, 0, 0},
        {"detail, enlarging 2x", 1, 1, 128, 128, 256, 256, 0, true, 128, 128},
        {"detail, rotation 90, 128x64 to 256x128", 1, 1, 128, 64, 256, 128, 90, true, 64, 128},
        {"detail without its SR mask: no SR pass", 1, 0, 128, 128, 256, 256, 0, false, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        SrRig rig(srNets(c.w, c.h, c.outW, c.outH), c.rotation);
        ASSERT_EQ(rig.h->createStatus, 0);
        paintChecker(rig, kBox, k);
        FaceItem& f = rig.face();
        setWeights(f.detailWeight, c.detail, 1.0f);
        setWeights(f.SRDetailWeight, c.srDetail, 1.0f);
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        // Called on its own so that the luma images can be inspected before later steps release
        // them; runSr then resumes at the next step, as a second dispatch would repeat its work.
        ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0) << logs.all();
        if (c.lumaW == 0) {
            EXPECT_FALSE(f.SRDetailSrcYCL);
            EXPECT_FALSE(f.SRDetailResizedYCL);
        } else {
            ASSERT_TRUE(f.SRDetailSrcYCL && f.SRDetailResizedYCL);
            EXPECT_EQ(clW(*f.SRDetailSrcYCL), 256);
            // The second image has the net input's size turned back to the frame's orientation:
            // 128 x 64 at rotation 90 gives 64 x 128.
            EXPECT_EQ(clW(*f.SRDetailResizedYCL), c.lumaW);
            EXPECT_EQ(clH(*f.SRDetailResizedYCL), c.lumaH);
        }
        const Codes codes = runSr(rig, "destroyImageInFaceItem");
        for (const auto& s : codes) EXPECT_EQ(s.second, 0) << str(codes) << logs.all();
        double amplitude = 0, error = 0;
        checkerIn(rig, &amplitude, &error);
        if (c.restored) {
            EXPECT_GE(amplitude, 0.7 * k);
            EXPECT_LE(error, 6.0);
        } else {
            EXPECT_LE(std::fabs(amplitude), 0.3 * k);
        }
        expectReleased(f);
    }
}

// A final blend that stops with work queued (its detail kernel missing): the SR output step
// waits for the queue before it releases the stage's share buffers.
TEST(SRFace, ReleaseAfterAStoppedBlendWaitsForTheQueue) {
    REQUIRE_OPENCL();
    zbtest::LogCapture logs;
    SrRig rig(srNets(128, 128, 256, 256));
    ASSERT_EQ(rig.h->createStatus, 0);
    FaceItem& f = rig.face();
    setWeights(f.detailWeight, 1, 1.0f);
    setWeights(f.SRDetailWeight, 1, 1.0f);
    ASSERT_EQ(rig.runTo(), "") << logs.all();
    ASSERT_EQ(rig.algo().beautyNetsProcOut(f), 0) << logs.all();
    // Starts at -1 so that the check below fails if the wrapper never ran.
    int unsafe = -1;
    const Codes codes = runSr(rig, "destroyImageInFaceItem", at("SRNetProcOut", [&](const StepRun& run) {
                                  zbtest::KernelOut out("addDetail");
                                  zbtest::QueueSpy spy;
                                  const int r = run();
                                  unsafe = spy.unsafeReleases();
                                  return r;
                              }));
    EXPECT_NE(codes.at("SRNetProcOut"), 0) << str(codes);
    EXPECT_TRUE(logs.contains("addDetail failed!")) << logs.all();
    EXPECT_EQ(unsafe, 0);
    expectReleased(f);
}

// Covers failures that come before the net can run. The dispatch then blends the face itself,
// marked by blendPath 1, and leaves the cause in SRNetRes; SRNetForward returns that code without
// running the net, and SRNetProcOut returns 0 and must not blend a second time, but the stage's
// images still have to be released.
TEST(SRFace, FailedInputIsBlendedOnceByTheDispatch) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        std::function<void(SkinRig&)> setUp;  // before the dispatch
        bool refuse;                         // the dispatch's first share buffer refused
        const char* hidden;                  // kernel missing in the dispatch
        int code;                            // SRNetRes, returned by SRNetForward
        const char* log;
    };
    const Case cases[] = {
        {"structure failed", [](SkinRig& r) { r.face().sutNetRes = 5; }, false, nullptr, 5,
         "pre-processing failed, faceItem.SRNetRes 5"},
        {"SR input refused", nullptr, true, nullptr, -1, "mallocION failed! ret"},
        {"SR input resize missing", nullptr, false, "resizeRGB", 6, "resizeRGBBilinearCL failed! ret 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        SrRig rig(srNets(128, 128, 256, 256, 50.0));
        ASSERT_EQ(rig.h->createStatus, 0);
        const int before = live();
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        if (c.setUp) c.setUp(rig);
        const Codes codes = runSr(rig, "beautyNetsProcOut", at("beautyNetsProcOut", [&](const StepRun& run) {
                                      if (c.refuse) zbtest::ShareBufferHooks::get().refuseNext(1);
                                      std::unique_ptr<zbtest::HiddenKernel> away;
                                      if (c.hidden) away.reset(new zbtest::HiddenKernel(c.hidden));
                                      const int r = run();
                                      // Clears a refusal that was not used up, so it cannot hit an
                                      // allocation of a later step.
                                      zbtest::ShareBufferHooks::get().refuseNext(0);
                                      return r;
                                  }));
        // A case code of -1 stands for any failure: the value is then taken from the face, must
        // not be 0, and still has to match what SRNetForward returned.
        const int code = c.code >= 0 ? c.code : rig.face().SRNetRes.load();
        EXPECT_NE(code, 0);
        EXPECT_EQ(rig.face().SRNetRes, code);
        EXPECT_EQ(codes.at("beautyNetsProcOut"), 0) << str(codes);
        EXPECT_EQ(codes.at("SRNetForward"), code) << str(codes);
        EXPECT_EQ(codes.at("SRNetProcOut"), 0) << str(codes);
        EXPECT_EQ(rig.face().blendPath, 1);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
        EXPECT_EQ(kel::zdnnCounters(srModelPath(rig)).run, 0);
        // Blended without the brightening SR net.
        EXPECT_LE(boxChange(rig), 1.0);
        expectReleased(rig.face());
        EXPECT_EQ(live(), before);
    }
}

// The input was made, so each of these failures leaves the face to the output step: blendPath is
// 2, as after a success, and the net's input is blended, with the code of the failed step kept in
// SRNetRes.
TEST(SRFace, FailedNetBlendsItsInput) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        Nets nets;
        kel::ZDNNFailPoint point;  // with failCode
        // 0 injects nothing: the case then fails by its tensor sizes alone, and point is not used
        // for injection.
        int failCode;
        const char* step;  // the step that fails
        int code;
        const char* log;
    };
    // The tensor has 300 rows while the rig is told 256. Its rows of 256 * 3 = 768 bytes match the
    // image, so the check in SRNetInit passes and the excess is found only in SRNetForward.
    Nets taller = srNets(256, 256, 256, 256, 50.0);
    taller.sr = {zbtest::affineTensor("sr", 300, 256, 3, "in", 1.0, 50.0, "u8")};
    // In the two row cases the tensor's rows are 96 * 3 = 288 and 200 * 3 = 600 bytes against
    // image rows of 384 and 768. Data laid out for one would be skewed in the other, so init ends
    // with code 8 before the net runs.
    const Case cases[] = {
        {"init fails", srNets(256, 256, 256, 256, 50.0), kel::kZDNNFailInit, 9, "SRNetInit", 9,
         "SRNetInit face[0] failed! ret 9"},
        {"run fails", srNets(256, 256, 256, 256, 50.0), kel::kZDNNFailRun, 9, "SRNetForward", 9,
         "SRNetForward face[0] failed! ret 9"},
        {"input rows other than the image's", srNets(96, 96, 256, 256, 50.0), kel::kZDNNFailRun, 0, "SRNetInit", 8,
         "nid 13 tensor 0 row 288 bytes, image row 384 bytes"},
        {"output rows other than the image's", srNets(256, 256, 200, 200, 50.0), kel::kZDNNFailRun, 0, "SRNetInit",
         8, "nid 13 tensor 1 row 600 bytes, image row 768 bytes"},
        {"output tensor above its image", taller, kel::kZDNNFailRun, 0, "SRNetForward", 8,
         "nid 13 tensors do not fit SRNetIn and SRNetOut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs;
        SrRig rig(c.nets);
        ASSERT_EQ(rig.h->createStatus, 0);
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        if (c.failCode != 0) kel::zdnnInjectFailure(srModelPath(rig), c.point, c.failCode);
        const Codes codes = runSr(rig);
        kel::zdnnInjectFailure(srModelPath(rig), c.point, 0);
        EXPECT_EQ(codes.at(c.step), c.code) << str(codes);
        EXPECT_EQ(rig.face().SRNetRes, c.code);
        EXPECT_TRUE(logs.contains(c.log)) << logs.all();
        // An injected run failure gets as far as the net's run, so its counter is left out; the
        // other cases have to stop before that.
        if (c.point != kel::kZDNNFailRun || c.failCode == 0) {
            EXPECT_EQ(kel::zdnnCounters(srModelPath(rig)).run, 0);
        }
        // The output step blends the SR input: the face without the brightening.
        EXPECT_EQ(codes.at("SRNetProcOut"), 0) << str(codes);
        EXPECT_EQ(rig.face().blendPath, 2);
        EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
        EXPECT_LE(boxChange(rig), 1.5);
        expectReleased(rig.face());
    }
}

// With no SR net the steps all return 0 and the dispatch blends the face at once, as blendPath 1
// shows.
TEST(SRFace, FaceWithoutSRNetRunsNoneOfTheStage) {
    REQUIRE_OPENCL();
    SrRig rig(Nets{});
    ASSERT_EQ(rig.h->createStatus, 0);
    ASSERT_EQ(rig.runTo(), "");
    // Opened after runTo so that only the stage's own steps are searched for SRNet and skinBlend
    // lines.
    zbtest::LogCapture logs;
    const Codes codes = runSr(rig);
    for (const auto& s : codes) EXPECT_EQ(s.second, 0) << str(codes);
    EXPECT_EQ(rig.face().blendPath, 1);
    EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
    EXPECT_FALSE(logs.contains("SRNet")) << logs.all();
    EXPECT_LE(boxChange(rig), 0.5);
}

// Dumps into a folder of their own while the object lives.
class DumpFolder {
public:
    explicit DumpFolder(BiltaAlgo& algo) : algo_(algo) {
        kel::Debugger* debugger = kel::Default::getDebugger();
        // The debugger is shared, so its path is kept here and put back by the destructor. The
        // object also writes the algorithm's dump flag at its end and so must not outlive it.
        saved_ = debugger->dumpPath();
        debugger->setDumpPath(dir_.path());
        BiltaAlgoTestAccess::dumpEnable(algo_) = 1;
    }
    ~DumpFolder() {
        BiltaAlgoTestAccess::dumpEnable(algo_) = 0;
        // Done in the body, before dir_ is destroyed, so the debugger does not keep pointing at
        // the folder.
        kel::Default::getDebugger()->setDumpPath(saved_);
    }
    DumpFolder(const DumpFolder&) = delete;
    DumpFolder& operator=(const DumpFolder&) = delete;

    // Whether an image dumped under name (index and suffix) is in the folder.
    bool has(const std::string& name) const {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            if (entry.path().filename().string().find(name + "_") != std::string::npos) return true;
        }
        return false;
    }

private:
    BiltaAlgo& algo_;
    zbtest::TempDir dir_;
    std::string saved_;
};

// The same face runs without dumps and then with them, and the two destinations must be equal byte
// for byte. Detail, fusion and the colour fix are all switched on, because their images are dumped
// only if they are made.
TEST(SRFace, DumpsNameEveryImageAndChangeNothing) {
    REQUIRE_OPENCL();
    std::vector<uint8_t> frames[2];
    for (int dump = 0; dump < 2; ++dump) {
        SCOPED_TRACE(dump);
        zbtest::LogCapture logs;
        SrRig rig(srNets(128, 128, 256, 256, 30.0), 90);
        ASSERT_EQ(rig.h->createStatus, 0);
        FaceItem& f = rig.face();
        setWeights(f.detailWeight, 1, 1.0f);
        setWeights(f.SRDetailWeight, 1, 1.0f);
        setWeights(f.SRFusionWeight, 1, 0.5f);
        rig.h->cfg.baseConfig.srColorFix = 1;
        // Made after the rig and so destroyed before it, while the algorithm whose flag it resets
        // still exists.
        std::unique_ptr<DumpFolder> folder(dump ? new DumpFolder(rig.algo()) : nullptr);
        ASSERT_EQ(rig.runTo(), "") << logs.all();
        const Codes codes = runSr(rig);
        for (const auto& s : codes) EXPECT_EQ(s.second, 0) << str(codes) << logs.all();
        EXPECT_EQ(rig.face().blendPath, 2);
        frames[dump] = rig.dst->bytes;
        if (!folder) continue;
        for (const char* name : {"0_face_color_fix", "0_stru_blend_resize", "0_stru_blend_resize_detail", "0_sr_net_in",
                                 "0_sr_net_out", "0_sr_blend", "0_sr_net_color_fix", "0_sr_detail_before",
                                 "0_sr_detail_after", "0_dst_cropped"}) {
            EXPECT_TRUE(folder->has(name)) << name;
        }
    }
    EXPECT_EQ(frames[0], frames[1]);
}

// The context's device taken for one whose share buffers need cache syncs, while it lives.
class SyncingDevice {
public:
    // Casts away const to write into the context's own device record, so other users of that
    // context see the changed type as well while the object lives; keep its scope to the calls
    // under test.
    SyncingDevice() : info_(const_cast<ubo::OpenclDeviceInfo&>(ubo::OpenclContext::getInstance("")->device_info())) {
        saved_ = info_.gpuType;
        info_.gpuType = ubo::kGpuMali;
    }
    ~SyncingDevice() { info_.gpuType = saved_; }
    SyncingDevice(const SyncingDevice&) = delete;
    SyncingDevice& operator=(const SyncingDevice&) = delete;

private:
    ubo::OpenclDeviceInfo& info_;
    int32_t saved_ = 0;
};

// Unlike a missing fusion kernel, a failed sync ends the output step: it returns 6, does not blend
// and leaves the destination as it was. Even then the images and share buffers have to be
// released.
TEST(SRFace, FailedSyncAfterTheFusionReleasesTheImages) {
    REQUIRE_OPENCL();
    zbtest::ShareBufferHooks& hooks = zbtest::ShareBufferHooks::get();
    ASSERT_NE(hooks.failSyncs, nullptr);
    zbtest::LogCapture logs;
    SrRig rig(srNets(128, 128, 256, 256, 50.0));
    ASSERT_EQ(rig.h->createStatus, 0);
    BiltaAlgoTestAccess::dumpEnable(rig.algo()) = 1;  // the fusion's read-back syncs
    setWeights(rig.face().SRFusionWeight, 1, 1.0f);
    const int before = live();
    ASSERT_EQ(rig.runTo(), "") << logs.all();
    const Codes codes = runSr(rig, "beautyNetsProcOut", at("SRNetProcOut", [&](const StepRun& run) {
                                  // The changed device type and the failing sync cover this step
                                  // alone; the steps before it run with the real type, and the
                                  // count is set back to 0 afterwards.
                                  SyncingDevice device;
                                  hooks.failSyncs(1);
                                  const int r = run();
                                  hooks.failSyncs(0);
                                  return r;
                              }));
    EXPECT_EQ(codes.at("SRNetProcOut"), 6) << str(codes) << logs.all();
    EXPECT_EQ(rig.face().SRNetRes, 6);
    EXPECT_TRUE(logs.contains("syncDDR2CPU face[0] failed! ret 6")) << logs.all();
    EXPECT_FALSE(logs.contains("skinBlend         face[0] timecost")) << logs.all();
    EXPECT_EQ(rig.dst->bytes, rig.before->bytes);
    expectReleased(rig.face());
    EXPECT_EQ(live(), before);
}

}  // namespace
