// The portrait algorithm behind one handle: network models, face records, work images, the GPU
// set-up shared by every live handle, and the helpers that the pipeline stages share.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/face_item.h"
#include "algo/bilta_graph.h"
#include "algo/net_model.h"
#include "algo/sibling_adapters.h"
#include "config/bilta_cnf.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/opencl_context.h"
#include "runtime/task_flow.h"
#include "vimage.h"
#include "zamu_bilta.h"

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
    // Effect configurations and face records: 0, 3, or 8 when a face class of the picked effect
    // pairs an HD net and a face net of different sizes.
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
    const AdapterRequest& iqaCreateBlock() const { return mIqaCreate; }
    const AdapterRequest& rixCreateBlock() const { return mRixCreate; }

    // Handles whose create holds the OpenCL context and the kernel map; the last destroy
    // releases both.
    static int32_t gpuHolderCount();

    // Published by a frame graph while it runs, under the task-flow mutex.
    void setTaskFlow(std::unique_ptr<ubo::TaskFlow>* flow);
    bool taskFlowPublished();

    // ---- the frame: driver, preparation, ratios, frame steps, release and overlay

    // One frame: 0, 4096 after an abort, 6 for an unsupported algoMode, else the failing step's code.
    int process(const BiltaProcParam& param);
    // The retouch-tool frame: 0 once the skin graph ran, 4096 after an abort, else the code of
    // frame preparation or mask refinement.
    int processQIVTool(const BiltaProcParam& param, const QIVParams& qivParams);

    int processFocusInfo(const BiltaProcParam& param, VImage& distance, int32_t focusPoint[2]);
    float calcFocusDistance(const VImage& distance, int32_t width, int32_t height);
    bool checkFaceDistance(FaceItem& face, const VImage& distance, float& faceDistance, int32_t width,
                           int32_t height, float focusDistance);

    int prevProcess(const BiltaProcParam& param);
    int refineMask(const BiltaProcParam& param);
    // Hair and body boxes of the faces from the portrait and hair masks; always 0.
    int calcHairBox();
    int calcBodyBox();

    int applyFaceConfigParams();

    int processSkin(BiltaProcParam& param);
    int processHD(BiltaProcParam& param);

    int skinSoften(BiltaProcParam& param);
    int toOutImage();
    int copyImage();
    int prevProcessGainmap();

    // ---- the hair stage, one face per call; a face whose hairFound is 0 gives 0 at once (deinit:
    // a face without a hair net)
    int hairNetInit(FaceItem& face);
    // The hair box of the source frame, upright, as the net's RGB input.
    int hairNetProcIn(FaceItem& face);
    int calcHairBlendMask(FaceItem& face);
    // 8 for tensors that do not fit the stage's images.
    int hairNetForward(FaceItem& face);
    // The corrected hair blended into the working frame; only a failed blend returns its code.
    int hairNetProcOut(FaceItem& face);
    int hairNetDeinit(FaceItem& face);

    // ---- the face-HD stage, one face per call; a face without an HD net gives 0 at once
    int faceNetLoadData(FaceItem& face);
    // Loads the HD model and checks its tensors against the stage's images: 8 when they differ.
    int faceHDNetInit(FaceItem& face);
    int createHDNetImage(FaceItem& face);
    // The crop as the RGB input of the face's HD net, or of its face net without one.
    int faceNetProcIn(FaceItem& face);
    int calcBlendMasksHD(FaceItem& face);
    // The face luma re-resized from the net size to the face box, for the detail pass.
    int reresizeHD(FaceItem& face);
    int faceHDNetForward(FaceItem& face);
    // The fused HD result blended into the destination at faceBoxOut.
    int faceNetProcOutHD(FaceItem& face);
    int faceHDNetDeinit(FaceItem& face);

    // ---- the face, mole and structure stages of the skin graph, one face per call
    int calcPreBlendMasks(FaceItem& face);
    int faceHDNetProcIn(FaceItem& face);
    // The fused HD result into faceNetIn, the face net's input.
    int faceHDNetProcOut(FaceItem& face);
    // Fails with 8 for a face model with fewer outputs than the graph's slots need.
    int faceNetInit(FaceItem& face);
    int moleNetInit(FaceItem& face);
    int sutNetInit(FaceItem& face);
    int createImageInFaceItem(FaceItem& face);
    int calcBlendMasks(FaceItem& face);
    int calcBlendMasksStep(FaceItem& face);
    int faceNetProcInStep(FaceItem& face);
    int faceNetForward(FaceItem& face);
    // Outputs to 8 bits, the face gain and the region blend into sutNetIn.
    int faceNetProcOut(FaceItem& face);
    int moleNetProcIn(FaceItem& face);
    int moleNetForward(FaceItem& face);
    int sutNetForward(FaceItem& face);
    // The structure blend, then the mole fix when mole removal is on.
    int sutNetProcOut(FaceItem& face);
    int moleBlend(FaceItem& face);
    int beautyNetsProcOut(FaceItem& face);
    int faceNetDeinit(FaceItem& face);
    int moleNetDeinit(FaceItem& face);
    int sutNetDeinit(FaceItem& face);
    // The face back into the destination at faceBoxOut; 3 for a box that does not fit it.
    int skinBlend(FaceItem& face);
    int skinBlendHDOnly(FaceItem& face);

    // ---- the body stage, one face per call: the body box's luma through the body net and back
    // into the working frame. A face without a body net, or with an empty bodyBox, gives 0 at
    // once; bodyNetDeinit still runs for it and balances the graph's reference on the model.
    // Loads the body model and checks its tensors against the stage's images: 8 when they differ.
    int bodyNetInit(FaceItem& face);
    int calcBodyBlendMasks(FaceItem& face);
    int bodyNetProcIn(FaceItem& face);
    int bodyNetForward(FaceItem& face);
    // The net-size luma back at the body box's size, the low-pass reference of the detail.
    int bodyReresize(FaceItem& face);
    // The net's luma blended into the working frame; releases the stage's images.
    int bodyNetProcOut(FaceItem& face);
    int bodyNetDeinit(FaceItem& face);

    // ---- the gain-map stage of the skin graph, one face per call; 0 at once without a usable
    // gain map or for a face without face and structure nets
    // The face cut from the gain-map copy, upright as RGB, and its blur; 3 for a gain-map box
    // outside the copy, with an odd corner or of another size than the face's.
    int processGainmapIn(FaceItem& face);
    // The difference mask of the face net's input and the structure output; the face stages'
    // codes join gainmapRes first.
    int calcGainmapBlendMask(FaceItem& face);
    // The blurred face under both masks back into the caller's gain map; releases the images.
    int gainmapBlend(FaceItem& face);

    // ---- the super-resolution stage, one face per call; a face without an SR net gives 0 at once
    // The SR input from the structure output; beautyNetsProcOut blends the face itself when it fails.
    int SRNetProcIn(FaceItem& face);
    // Loads the SR model and checks its tensors against the stage's images: 8 when they differ.
    int SRNetInit(FaceItem& face);
    int SRNetForward(FaceItem& face);
    // The fusion of the SR output with its input, the final blend of the result and the release.
    int SRNetProcOut(FaceItem& face);
    int SRNetDeinit(FaceItem& face);

    int destroyFaceItemImages(FaceItem& face);
    // The release steps of the stages; each tolerates images that were never made.
    int destroyBodyImageInFaceItem(FaceItem& face);
    int destroyHairImageInFaceItem(FaceItem& face);
    int destoryHDNetImage(FaceItem& face);
    int destroyImageInFaceItem(FaceItem& face);
    int destroySRImageInFaceItem(FaceItem& face);
    int postProcess(const BiltaProcParam& param);
    // The frame images that are not the caller's: the source copy, the gain-map copy, the
    // private working image.
    void releaseFrameImages(const BiltaProcParam& param);

    // Clears what one frame's stages leave in the face records, so no failure reaches the next.
    void resetFrameState();
    // The body of a face step whose stage is not built yet: logs and returns 4.
    int stepNotBuilt(const char* step);

    int32_t graphMode() const { return mGraphMode; }
    bool portraitSeparable() const { return mPortraitSeparable != 0; }
    bool focusValid() const { return mFocusValid != 0; }
    int32_t focusFaceIdx() const { return mFocusFaceIdx; }
    const int32_t* focusPoint() const { return mFocusPoint; }
    const VImage& srcImage() const { return mSrcImage; }
    const VImage& workImageOfFrame() const { return mWorkImage; }
    const VImage& dstImage() const { return mDstImage; }
    const VImage& gainmapImage() const { return mGainmapImage; }
    bool srcCopyPending() const { return mSrcCopyPending != 0; }
    bool workCopyPending() const { return mWorkCopyPending != 0; }
    bool gainmapValid() const { return mGainmapValid != 0; }
    std::vector<FaceItem>& faceItemsForFrame() { return mFaceItems; }
    kel::MemAlloctor* memAllocator() { return &allocator; }

    // ---- the retouch-tool frame

    // Net ids and ratios of one face from its record; always 0.
    int applyQIVParams(FaceItem& face, const QIVFaceParam& rec);
    // Record types to net ids through the configuration's model map; -1 when there is none.
    int32_t convertQIVHDNetType(int type) const;
    int32_t convertQIVFaceNetType(int type) const;
    int32_t convertQIVSutNetType(int type) const;
    int32_t convertQIVMoleNetType(int type) const;
    int32_t convertQIVBodyNetType(int type) const;

protected:
    // The rules of a retouch face after its record: false drops it; some ids become -1.
    bool checkQIVFace(FaceItem& face) const;
    void dumpQIVFace(const FaceItem& face) const;

    // One face of the admission loop: true when it stays for the frame.
    bool admitFace(FaceItem& face, const VImage& src, const VImage& distance, float focusDistance, int32_t width,
                   int32_t height);
    // The bounds and ratios of the segments a quality score fell between (0 beyond every one).
    struct QualitySection {
        float lo, hi, ratioLo, ratioHi, skinLo, skinHi;
    };
    // iqaRatio and iqaRatioSkin from the quality segments of the face's class.
    QualitySection applyQualityRatios(FaceItem& face, const FaceConfig& faceConfig);
    // The graph of the frame; a face with a net id outside mNetModels is erased first.
    int runFrameGraph(BiltaProcParam& param, bool hd);
    // A face with a net id that mNetModels lacks (HD: also without an HD net) leaves the list.
    void eraseFacesWithoutModels(bool hd);
    // The frame steps of a frame without faces.
    int frameWithoutFaces(BiltaProcParam& param, bool skin);

    // Binds the graph's steps; null binds the algorithm's own members.
    StepBinder* mStepBinder = nullptr;

    // The frame images and flags, set per frame.
    VImage mSrcImage{};
    VImage mWorkImage{};
    VImage mDstImage{};
    VImage mGainmapImage{};
    uint8_t mSrcCopyPending = 0;
    uint8_t mWorkCopyPending = 0;
    uint8_t mGainmapValid = 0;
    int32_t mGraphMode = 4;
    uint8_t mPortraitSeparable = 0;
    uint8_t mFocusValid = 0;
    int32_t mFocusPoint[2] = {0, 0};
    int32_t mFocusFaceIdx = -1;

private:
    friend struct BiltaAlgoTestAccess;

    // Releases the frame images when an exception leaves a frame that prevProcess prepared:
    // postProcess, which releases them on every return, is skipped then.
    class FrameImagesOnUnwind {
    public:
        FrameImagesOnUnwind(BiltaAlgo& algo, const BiltaProcParam& param)
            : algo_(algo), param_(param), exceptions_(std::uncaught_exceptions()) {}
        ~FrameImagesOnUnwind();
        FrameImagesOnUnwind(const FrameImagesOnUnwind&) = delete;
        FrameImagesOnUnwind& operator=(const FrameImagesOnUnwind&) = delete;

    private:
        BiltaAlgo& algo_;
        const BiltaProcParam& param_;
        const int exceptions_;
    };

    NetModel* hdModel(const FaceItem& face);
    // The HD and face nets of every face class of an effect: 0, or 8 with the pair logged.
    int checkHDFaceNetPairs(const EffectConfig& effect) const;
    bool hdNetFeedsFaceNet(int32_t hdNid, int32_t faceNid) const;
    // check, when given, refuses a loaded model whose tensors do not fit the stage's images.
    int netInit(FaceItem& face, int32_t nid, StageCode* res, const char* name, bool outputsByRunner,
                int (BiltaAlgo::*check)(FaceItem&, NetModel&) = nullptr);
    int netDeinit(FaceItem& face, int32_t nid, const char* name);
    bool moleRemovalOn(const FaceItem& face) const;
    bool moleKeepingOn(const FaceItem& face) const;
    int checkHDTensors(FaceItem& face, NetModel& model);
    // The body stage's tensors: one input and two outputs, rows as the images' rows.
    int checkBodyTensors(FaceItem& face, NetModel& model);
    // The SR stage's tensors: one input and one output, rows as the images' rows.
    int checkSRTensors(FaceItem& face, NetModel& model);
    // The face, mole, structure and hair nets' bound tensors, rows as the images' rows.
    int checkFaceTensors(FaceItem& face, NetModel& model);
    int checkMoleTensors(FaceItem& face, NetModel& model);
    int checkSutTensors(FaceItem& face, NetModel& model);
    int checkHairTensors(FaceItem& face, NetModel& model);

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
    AdapterRequest mIqaCreate{};
    AdapterRequest mRixCreate{};
    std::string mIqaPath, mRixPath, mDumpDir, mIqaDumpName, mRixDumpName;
    int32_t devRotation = 0;
    std::unique_ptr<ubo::TaskFlow>* mTaskFlow = nullptr;
    std::mutex mTaskFlowMutex;
    std::atomic<uint8_t> mAbort{0};

    bool mHoldsGpu = false;
};

// Retouch faces by faceBox area, larger first; the retouch parameter dump's texts.
bool compareFaceArea(const FaceItem& a, const FaceItem& b);
void floatArrayToString(std::string& out, const float* values, int32_t n);
void intArray4ToString(std::string& out, const int32_t values[4]);

// Sort orders of the frame: larger face classes first; depth samples by ascending distance.
struct DepthSample {
    int32_t x, y;
    float value;
};
bool compareFaceType(const FaceItem& a, const FaceItem& b);
bool compareDepthSample(const DepthSample& a, const DepthSample& b);
// The quality ratio tolerance rule: b when |b - a| < 0.001, else a + t (b - a).
float interpolateRatio(float a, float b, float t);
// Soften levels of the frame step, and whether softening is on.
std::vector<int32_t> softenLevels(int32_t algoMode, int32_t defaultLevel, int32_t sliderVal,
                                  const std::vector<FaceItem>& faces, bool* on);
// The slider curves over four region ratios.
void applySliderToRatios(int32_t ageType, int32_t genderType, int32_t sliderVal, float ratios[4]);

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
