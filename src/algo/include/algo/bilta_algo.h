// The portrait algorithm behind one handle: network models, face records, work images, the GPU
// set-up shared by every live handle, and the helpers that the pipeline stages share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/face_item.h"
#include "algo/net_model.h"
#include "config/bilta_cnf.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/opencl_context.h"
#include "runtime/task_flow.h"
#include "vimage.h"
#include "zamu_bilta.h"

// What create hands to the image-quality and moire adapters.
struct AdapterCreateBlock {
    void* pAllocCtx;
    int32_t logLevel;
};

constexpr int32_t kWorkImageNum = 4;
constexpr uint32_t kWorkImageSize = 512;

class BiltaAlgo {
public:
    // Makes one model object per configuration record; loads nothing.
    BiltaAlgo(BiltaConfig* config, void* allocCtx);
    virtual ~BiltaAlgo();
    BiltaAlgo(const BiltaAlgo&) = delete;
    BiltaAlgo& operator=(const BiltaAlgo&) = delete;

    // OpenCL context, kernels and work images: 0, 5 or 6; OpenCL failures throw ubo::Error.
    int create(const BiltaCreateParam& param);
    int destroy();
    // Effect configurations and face records: 0 or 3.
    int init(const BiltaInitParam& param);
    int initFaceItems(const BiltaInitParam& param);
    int deinit();
    int abort();

    static std::string netModelToString(const NetModel& model);

    // Writes the image under name when the algorithm's dump flag is set.
    void dumpImage(const std::string& name, const VImage& image, bool flag) const;

    int32_t effectIdx() const { return mEffectIdx; }
    int32_t bodyEffectIdx() const { return mBodyEffectIdx; }
    bool dumpEnabled() const { return mDumpEnable != 0; }
    bool aborted() const { return mAbort.load() != 0; }
    int32_t getDevRotation() const { return devRotation; }
    const std::vector<FaceItem>& faceItems() const { return mFaceItems; }
    const std::unordered_map<int32_t, std::unique_ptr<NetModel>>& netModels() const { return mNetModels; }
    const std::unordered_map<int32_t, SDBaseData>& sdBaseData() const { return mSDBaseData; }
    const VImage& workImage(int i) const { return workImages[i]; }
    const AdapterCreateBlock& iqaCreateBlock() const { return mIqaCreate; }
    const AdapterCreateBlock& rixCreateBlock() const { return mRixCreate; }

    // Handles whose create holds the OpenCL context and the kernel map; the last destroy
    // releases both.
    static int32_t gpuHolderCount();

    // Published by a frame graph while it runs, under the task-flow mutex.
    void setTaskFlow(std::unique_ptr<ubo::TaskFlow>* flow);

private:
    // Drops this handle's hold on the OpenCL state; the last holder clears the kernel map and
    // releases the context.
    void releaseGpu();
    void deleteWorkImages();

    kel::MemAlloctor allocator;
    BiltaConfig* config;
    int32_t mEffectIdx = -1;
    int32_t mBodyEffectIdx = -1;
    uint8_t mDumpEnable = 0;
    std::vector<FaceItem> mFaceItems;
    std::unordered_map<int32_t, std::unique_ptr<NetModel>> mNetModels;
    std::unordered_map<int32_t, SDBaseData> mSDBaseData;
    ubo::ArrayHolder arrayHolders[4];
    VImage workImages[kWorkImageNum]{};
    AdapterCreateBlock mIqaCreate{};
    AdapterCreateBlock mRixCreate{};
    int32_t devRotation = 0;
    std::unique_ptr<ubo::TaskFlow>* mTaskFlow = nullptr;
    std::mutex mTaskFlowMutex;
    std::atomic<uint8_t> mAbort{0};

    bool mHoldsGpu = false;
};

// A window of src (NV12, NV21, R8G8B8 or Gray) as a view sharing its planes; rect is left, top,
// right, bottom with right and bottom exclusive.
void cropImageView(const VImage& src, VImage& view, const int32_t rect[4]);
// Float RGB in [-1, 1] (3 floats per pixel) to 8-bit RGB: (x + 1) x 127.5, clamped, truncated.
void rgbFloatToU8(const VImage& src, VImage& dst);
// A 2-D image on the OpenCL context; two-channel images follow the device's form.
std::shared_ptr<cl::Image2D> createCLImage2D(size_t width, size_t height, cl_channel_order order,
                                             cl_channel_type type, cl_mem_flags flags, int rowPitch, void* hostPtr);
// Colour fix "UV": image keeps its own luma and takes the chroma of reference (both OpenCL RGB
// images of width x height); format NV12 or NV21 selects the conversion kernels.
void convertRgbYuvCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height, int format);
