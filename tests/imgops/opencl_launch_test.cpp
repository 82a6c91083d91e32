// The launch frame common to every launcher: kernels made through the create path, missing
// kernels, refused launches, launches from several threads, and the programs' second prelude
// variant.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "opencl_launch_util.h"
#include "runtime/program_registry.h"
#include "test_support.h"

namespace {

using zbtest::Plane8;

class LaunchFrameTest : public zbtest::LaunchTest {};

// Compares the built-in table with a list written out here, then creates the kernels from an empty
// map. Adding, renaming or moving a kernel means changing this list and the counts of 47.
TEST_F(LaunchFrameTest, CreatesEveryKernelOfTheSevenPrograms) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {"resize",
         {"resizeNV21", "resizeNV212YUV444", "resizeGray", "resizeRGB", "resizeLanczosNV21CL",
          "lanczosHorizontalGrayUNorm", "lanczosVerticalGrayUNorm", "lanczosHorizontalRUint82GrayUNorm",
          "lanczosHorizontal", "lanczosVertical", "lanczosHorizontalUNormYUV4202YUV444",
          "lanczosVerticalUNormYUV4202YUV444"}},
        {"rotate",
         {"rotate_yuv_90", "rotate_yuv_180", "rotate_yuv_270", "rotate_yuv444_90", "rotate_yuv444_180",
          "rotate_yuv444_270", "rotate_gray_90", "rotate_gray_180", "rotate_gray_270"}},
        {"convert",
         {"yuv2rgbNV21", "yuv2rgbNV12", "yuv4442yuv420", "yuv4442rgbNV21", "yuv4442rgbNV12", "rgb2yuvNV21",
          "rgb2yuvNV12", "rgb8882rgbF32", "rgbF322rgb888", "getBodyNetIn"}},
        {"blend",
         {"faceBlend", "struBlend", "skinBlend", "faceBlendHD", "hairBlend", "bodyBlend", "moleAreaDespotBlend"}},
        {"detail", {"addDetail", "addDetailLanczos"}},
        {"addNormlization", {"calcMeanAndVar", "addNormlization", "imageNormalization"}},
        {"wavelet",
         {"waveletBlurAddSub_C3", "waveletBlurAddSubHigh0_C3", "waveletBlurAddSubHigh1_C3", "waveletAdd_C3"}},
    };
    // Sets of program and kernel pairs make the comparison independent of the table's order and
    // report a kernel listed under the wrong program.
    std::set<std::pair<std::string, std::string>> listed;
    for (const ubo::BuiltinKernel& k : ubo::builtinKernels()) listed.emplace(k.program, k.kernel);
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto& program : expected) {
        for (const std::string& kernel : program.second) wanted.emplace(program.first, kernel);
    }
    EXPECT_EQ(listed, wanted);
    // A set folds duplicates, so the size is checked on the table itself: 12 + 9 + 10 + 7 + 2 + 3
    // + 4 = 47.
    EXPECT_EQ(ubo::builtinKernels().size(), 47u);

    // Every program of the table is a built-in program, and the sources have no other.
    std::set<std::string> programs;
    for (const auto& entry : ubo::kernelSources()) programs.insert(entry.first);
    std::set<std::string> wantedPrograms;
    for (const auto& program : expected) wantedPrograms.insert(program.first);
    EXPECT_EQ(programs, wantedPrograms);

    // Kernels already in the map would be kept and logged as existing, so the first create has to
    // start from an empty map.
    ubo::getKernelMap().clear();
    {
        zbtest::LogCapture log;
        ASSERT_EQ(ubo::createBuiltinKernels(&ctx()), 0);
        EXPECT_EQ(log.count("kernel exist"), 0) << log.all();
    }
    // The map is keyed by kernel name alone. Reaching 47 entries also shows that no two programs
    // share a kernel name.
    EXPECT_EQ(ubo::getKernelMap().size(), 47u);
    for (const auto& pair : wanted) {
        auto found = ubo::getKernelMap().find(pair.second);
        ASSERT_NE(found, ubo::getKernelMap().end()) << pair.second;
        std::string name;
        // Asks the kernel object for its function name, which catches an entry that sits under the
        // wrong key.
        ASSERT_EQ(found->second.getInfo(CL_KERNEL_FUNCTION_NAME, &name), CL_SUCCESS);
        EXPECT_EQ(name, pair.second);
    }

    // A second create keeps every kernel and says so once per kernel.
    zbtest::LogCapture log(6);
    ASSERT_EQ(ubo::createBuiltinKernels(&ctx()), 0);
    EXPECT_EQ(log.count("kernel exist: "), 47) << log.all();
    EXPECT_EQ(ubo::getKernelMap().size(), 47u);
}

TEST_F(LaunchFrameTest, MissingKernelGivesSixAndTouchesNothing) {
    const int w = 19, h = 11;
    const Plane8 rgb = zbtest::photoPattern(w, h, 3, 401);
    const Plane8 luma = zbtest::photoPattern(w, h, 1, 402);
    const Plane8 mask = zbtest::randomPlane(w, h, 403);
    // Launchers over packed RGB: out, two inputs, a mask.
    struct Case {
        const char* kernel;
        // One signature for launchers whose parameters differ. The lambdas put the arguments in
        // each launcher's order: moleAreaDespotBlendCL takes its output after the mask, and
        // imageNormalizationCL uses neither the second input nor the mask.
        std::function<int(cl::Image2D&, const cl::Image2D&, const cl::Image2D&, const cl::Image2D&)> run;
    };
    const Case cases[] = {
        {"faceBlendHD", [&](cl::Image2D& out, const cl::Image2D& a, const cl::Image2D& b,
                            const cl::Image2D& m) { return ubo::faceBlendHDCL(out, a, b, m, w, h); }},
        {"moleAreaDespotBlend",
         [&](cl::Image2D& out, const cl::Image2D& a, const cl::Image2D& b, const cl::Image2D& m) {
             return ubo::moleAreaDespotBlendCL(a, b, m, out, w, h, 1.0f);
         }},
        {"imageNormalization", [&](cl::Image2D& out, const cl::Image2D& a, const cl::Image2D&,
                                   const cl::Image2D&) { return ubo::imageNormalizationCL(out, a, w, h, 1.0f, 0.0f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kernel);
        zbtest::LogCapture log;
        zbtest::HiddenKernel away(c.kernel);
        // The output starts as a constant 5, so a write by the launcher would stand out.
        Image out = u8Image(Plane8(3 * w, h, 5)), a = u8Image(rgb), b = u8Image(rgb), m = u8Image(mask);
        EXPECT_EQ(c.run(*out, *a, *b, *m), 6);
        // The launcher's file and line, and the same line again.
        const std::string all = log.all();
        // The message carries the line number twice, as in "cpp:210] can not find kernel name:
        // faceBlendHD, line: 210". The number is cut out from between head and middle, and as many
        // characters are then read after middle, so the test does not depend on the actual line.
        const std::string head = "[bilta_img_ops_opencl.cpp:";
        const std::string middle = std::string("] can not find kernel name: ") + c.kernel + ", line: ";
        const size_t start = all.find(head);
        ASSERT_NE(start, std::string::npos) << all;
        const size_t lineAt = start + head.size();
        const size_t middleAt = all.find(middle, lineAt);
        ASSERT_NE(middleAt, std::string::npos) << all;
        const std::string fileLine = all.substr(lineAt, middleAt - lineAt);
        const std::string again = all.substr(middleAt + middle.size(), fileLine.size());
        EXPECT_EQ(again, fileLine) << all;
        ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
        EXPECT_EQ(read8(*out).data, Plane8(3 * w, h, 5).data);
    }

    // Luma and chroma launchers.
    {
        zbtest::LogCapture log;
        zbtest::HiddenKernel away("rotate_gray_270");
        // A quarter turn swaps the sides: the source is 19 x 11, the target 11 x 19, and the
        // launcher is given the target's size. The angle -90 selects rotate_gray_270.
        Image src = lumaImage(luma), dst = lumaImage(Plane8(h, w, 5));
        EXPECT_EQ(ubo::rotateGrayRestrictAngleCL(*src, *dst, h, w, -90, 0, 0), 6);
        EXPECT_TRUE(log.contains("can not find kernel name: rotate_gray_270")) << log.all();
        EXPECT_EQ(read8(*dst).data, Plane8(h, w, 5).data);
    }
    {
        zbtest::LogCapture log;
        zbtest::HiddenKernel away("skinBlend");
        // Chroma has half the size in both directions, with two bytes per position. For 19 x 11
        // that is 9 pairs, 18 bytes, by 5 rows; the integer division drops the odd column and row.
        Image y = lumaImage(luma), uv = chromaImage(Plane8(2 * (w / 2), h / 2, 9)), m = u8Image(mask);
        // The same y and uv images fill all three image roles, so comparing y with luma covers the
        // output as well.
        EXPECT_EQ(ubo::skinBlendWithFaceCL(*y, *uv, *y, *uv, *y, *uv, *m, w, h, w, h, 0, w, 0, h, 10), 6);
        EXPECT_TRUE(log.contains("can not find kernel name: skinBlend")) << log.all();
        EXPECT_EQ(read8(*y).data, luma.data);
    }
}

// Provokes two failures at different steps, enqueueing and argument binding. Both must come back
// as kLaunchFailed with the kernel's name in the log, and neither may write to out.
TEST_F(LaunchFrameTest, RefusedLaunchGivesAFailureCodeInsteadOfSuccess) {
    const int w = 9, h = 7;
    const Plane8 rgb = zbtest::photoPattern(w, h, 3, 411);
    Image a = u8Image(rgb), m = u8Image(zbtest::randomPlane(w, h, 412)), out = u8Image(Plane8(3 * w, h, 5));
    {
        // An empty launch size cannot be enqueued.
        zbtest::LogCapture log;
        // Starts at the success value, so a call that throws before assigning ret also fails the
        // check on the code.
        int ret = 0;
        EXPECT_NO_THROW(ret = ubo::faceBlendHDCL(*out, *a, *a, *m, 0, h));
        EXPECT_EQ(ret, ubo::kLaunchFailed);
        EXPECT_TRUE(log.contains("kernel faceBlendHD not enqueued")) << log.all();
    }
    {
        // An argument the driver refuses: under the name, a kernel of three arguments.
        zbtest::LogCapture log;
        ubo::KernelMap& map = ubo::getKernelMap();
        // The copy holds its own reference to the kernel, which keeps it alive while its map entry
        // points to another one.
        const cl::Kernel saved = map.at("faceBlendHD");
        // Arguments 0 to 2 exist in the three-argument kernel, so index 3 is the first one
        // refused, and the log must name it.
        map["faceBlendHD"] = map.at("waveletAdd_C3");
        const int ret = ubo::faceBlendHDCL(*out, *a, *a, *m, w, h);
        // Restored before any check, because the map is shared and later launches look the kernel
        // up by this name.
        map["faceBlendHD"] = saved;
        EXPECT_EQ(ret, ubo::kLaunchFailed);
        EXPECT_TRUE(log.contains("clSetKernelArg failed, kernel faceBlendHD arg 3")) << log.all();
    }
    ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
    EXPECT_EQ(read8(*out).data, Plane8(3 * w, h, 5).data);
}

// The lock makes argument binding and enqueue one step, so launchers on shared kernel objects
// from several threads each get their own arguments.
TEST_F(LaunchFrameTest, LaunchersFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    const int w = 23, h = 13;
    // Filled completely before the first thread starts. After that each thread uses only its own
    // index, so the vectors need no lock.
    std::vector<Plane8> inputs;
    std::vector<Image> src, mask, out;
    for (int t = 0; t < kThreads; ++t) {
        inputs.push_back(zbtest::photoPattern(w, h, 1, 420 + t));
        src.push_back(lumaImage(inputs.back()));
        // The mask value identifies the thread: 0, 10, 20 and 30. If thread 2 were launched with
        // the mask of thread 1, its output would hold 10 in place of 20.
        mask.push_back(u8Image(Plane8(w, h, static_cast<uint8_t>(10 * t))));
        out.push_back(u8Image(Plane8(3 * w, h, 0)));
    }
    // Each thread counts in its own element and the totals are read only after join, so plain ints
    // are enough.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run;
        // everything else is shared by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                if (ubo::getBodyNetInCL(*src[t], *mask[t], *out[t], w, h) != 0) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // join only shows that the launches were submitted. The queue must also be drained before the
    // images are compared.
    ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        const Plane8 got = read8(*out[t]);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The first byte of each pixel comes from the luma and the third from the mask, so
                // these two checks cover both input arguments of the launch.
                ASSERT_EQ(got.at(3 * x, y), inputs[t].at(x, y)) << "thread " << t;
                ASSERT_EQ(got.at(3 * x + 2, y), 10 * t) << "thread " << t;
            }
        }
    }
}

// The device here takes one prelude variant; the programs also build with the other one.
TEST_F(LaunchFrameTest, EveryProgramBuildsWithEitherTwoChannelLayout) {
    const std::string options = ctx().getBuildOptions();
    // The leading space is part of the flag. Appending it then needs no separator, and removing it
    // from "-A -DZB_RG_AS_R -B" leaves "-A -B".
    const std::string flag = " -DZB_RG_AS_R";
    const size_t at = options.find(flag);
    // Toggles the flag: added when the context's options lack it, cut out when they have it. The
    // other options stay the same, so only the layout differs from the normal build.
    const std::string other =
        at == std::string::npos ? options + flag : options.substr(0, at) + options.substr(at + flag.size());
    for (const auto& entry : ubo::kernelSources()) {
        SCOPED_TRACE(entry.first);
        cl_int err = CL_SUCCESS;
        // false stops the constructor from building, so the only build is the one below with the
        // toggled options. The program is local and does not replace one the launchers use.
        cl::Program program(ctx().getContext(), entry.second, false, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        err = program.build(std::vector<cl::Device>{ctx().getDevice()}, other.c_str());
        std::string log;
        // Fetched before the check so that a failed build can print the compiler's messages
        // together with the options used.
        program.getBuildInfo(ctx().getDevice(), CL_PROGRAM_BUILD_LOG, &log);
        EXPECT_EQ(err, CL_SUCCESS) << other << "\n" << log;
    }
}

}  // namespace
