// The process-wide OpenCL context of the skin-soften GPU road: its queue, the program built once
// on a thread of its own (from the cache file when it matches), the kernels by name, and the
// helpers of its launches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facebeauty/vmask.h"
#include "skin_color_lab/torvlab_handle.h"
#include "skin_soften/cl_wrapper.h"

// ---- records of the GPU pipeline (owned by the caller)
struct SoftenClPlane {
    uint8_t* data;
    int32_t pitch;
    int32_t width;  // luma: pixels; chroma: V, U pairs
    int32_t height;
};

struct SoftenClPyramid {
    int32_t lCurrentPyNum;
    const int64_t* uvFlags;  // per luma level
    const int32_t* sharpenLevel;
    uint32_t u32SharpenMode;
    int32_t bValidDeBlackHead;
    VMask mskSkin;
    VMask mskLSkin;
    VMask mskSharpen;
    VMask mskBH;
};

struct SoftenClCF {
    const int32_t* cfLevel;
    const float* cfCurveUp;
    const float* cfCurveDown;
    VMask mskCF;
    VMask mskCFErode;
};

// Colour-block removal in Lab, the Lab skin-colour step on the CPU and the flare correction.
struct SoftenClColor {
    int32_t bEnableSkinColor;
    int32_t bEnableDeColorBlock;
    const int32_t* deColorBlockLevel;
    const int32_t* deColorBlockRadius;
    VMask mskWeight;  // colour x decolour
    const TORVLAB_FaceStat* faceStat;  // first face of an enabled Lab handle, else null
    void* hMemory;
    const VMask* mskSkinWithoutFace;
    const VMask* mskBrighten;
    const float* pColorLabCtx;
    TORVLAB_Handle* hSkinColorLab;
};

struct SoftenClNL {
    const int32_t* softenLevel;
    const int32_t* nlWeight;
    const int32_t* nlRadius;
};

struct SoftenClGuide {
    const int32_t* guideLevel;
    const int32_t* guideRadius;
};

// The process-wide wrapper, made at the first call.
cl_wrapper* getClWrapper();

// The two program texts in build order (pyramid, then colour), the prelude in front of the first.
const char* const* softenProgramSources();
constexpr int32_t kSoftenProgramCount = 2;

// Build options for an OpenCL version (major x 100 + minor x 10); empty below 120.
std::string softenBuildOptions(int32_t version, size_t maxWorkGroupSize, bool rgImages);

class SkinSoftenCL {
public:
    static SkinSoftenCL& getInstance();
    ~SkinSoftenCL();
    SkinSoftenCL(const SkinSoftenCL&) = delete;
    SkinSoftenCL& operator=(const SkinSoftenCL&) = delete;

    // Body of the build thread.
    void buildProgram();
    // Joins the build thread while it is still joinable (under the caller's lock of mutex).
    void waitForBuild();
    // After the build: a queue, a program and its kernels. Without them every process call fails.
    bool usable();
    // The whole NV21 frame through the OpenCL pyramid, in place; 0 or -1 (the frame is written
    // only by the final read-back). cf, color, nl and guide may be null.
    int process(const SoftenClPlane* luma, const SoftenClPlane* chroma, const SoftenClPyramid* pyr,
                const SoftenClCF* cf, const SoftenClColor* color, const SoftenClNL* nl, const SoftenClGuide* guide);
    // The kernel of that function name; null when the program lacks it.
    cl_kernel kernel(const std::string& name) const;

    cl_wrapper* wrapper;
    cl_device_id device;
    cl_context context;
    cl_command_queue queue;
    cl_program program;
    std::map<std::string, cl_kernel> kernels;
    std::thread buildThread;
    std::mutex mutex;
    double startTime;
    // CL_RG images exist; otherwise two-channel images are CL_R images twice as wide.
    bool rgImages;
    std::string buildOptions;

private:
    SkinSoftenCL();
};

// The engine's GPU entry: process on the singleton.
int SkinSoftenCL_process(const SoftenClPlane* luma, const SoftenClPlane* chroma, const SoftenClPyramid* pyr,
                         const SoftenClCF* cf, const SoftenClColor* color, const SoftenClNL* nl,
                         const SoftenClGuide* guide);

// The Lab skin-colour hook over whole planes (rectangle 0, 0, width, height).
int skinColorLabOnCpu(const SoftenClColor* color, VMaskF32* L, VMaskF32* a, VMaskF32* b);

double getTimeMs();
// Waits for, reports and releases the events of a failed run; empties the vector.
void syncEvents(std::vector<cl_event>& events);

// The split of a work-group total n into (lx, ly): (1, n) below 2, else doubling lx and halving
// ly until lx >= ly.
void splitWorkGroup(size_t n, size_t* lx, size_t* ly);
// Total work-group size of a kernel without a required size.
size_t chooseWorkGroupTotal(bool qualcomm, size_t preferredMultiple, size_t kernelWorkGroupSize);
void getWorkSize(cl_kernel kernel, size_t gx, size_t gy, size_t global[3], size_t local[3]);

// A memory object holder of the pipeline.
struct ClObjectHolder {
    cl_mem mem = nullptr;
};
void releaseClObject(ClObjectHolder* holder);
void assignClObject(ClObjectHolder* a, const ClObjectHolder* b);
