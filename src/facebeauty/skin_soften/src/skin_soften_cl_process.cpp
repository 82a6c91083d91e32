// The skin-soften GPU pipeline: the whole NV21 frame through the luma and chroma pyramids on the
// device, collapsed level by level with the soften kernels, and read back in place.
#include <cmath>
#include <cstring>
#include <vector>

#include "skin_soften/skin_soften_cl.h"
#include "skin_soften/vsoften_colorblk.h"
#include "skin_soften/vsoften_flare_table.h"
#include "ss_cl_log.h"

namespace {

// Runs one frame through the device: uploads luma and chroma, builds the smaller levels, then
// walks from the coarsest level back to level 0, filtering each result before the next finer level
// uses it. Pipeline wraps the OpenCL calls and throws a Failure on an error, which process turns
// into -1. Launches go to the context's queue but maps to the wrapper's queue, so work on one must
// be finished before the other touches the same image. The host planes are written only at the
// end, once the results are mapped.
constexpr int kMaxLevels = 8;

// Every memory object and event of one call; released when the call ends, on every path.
struct CallObjects {
    std::vector<cl_mem> images;
    std::vector<cl_event> events;
    ~CallObjects() {
        for (cl_mem m : images) clReleaseMemObject(m);
        for (cl_event e : events) clReleaseEvent(e);
    }
    // Gives an image back before the call ends. The last handle fills the gap, which upsets the
    // iteration, hence the immediate return; a handle that is not held is left alone.
    void release(cl_mem m) {
        for (cl_mem& held : images) {
            if (held == m) {
                clReleaseMemObject(held);
                held = images.back();
                images.pop_back();
                return;
            }
        }
    }
};

struct Failure {
    cl_int status;
    // A number chosen at the call site to tell failures apart in the log, not a source line.
    // Helpers that make several calls add 1 for the next one.
    int line;
};

class Pipeline {
public:
    Pipeline(SkinSoftenCL& ctx) : cl(ctx) {}
    ~Pipeline() {
        // Mappings a failure left open, before their images are released.
        for (const Mapped& m : open) clEnqueueUnmapMemObject(cl.wrapper->queue, m.img, m.data, 0, nullptr, nullptr);
        // This body runs before the members are destroyed, so the unmaps complete while
        // CallObjects still holds the images.
        if (!open.empty()) clFinish(cl.wrapper->queue);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // A 2D image; two-channel ones become CL_R images twice as wide where CL_RG is missing.
    // host: rows of rowPitch bytes copied into a read-only image; null: a read-write work image.
    cl_mem image2d(int w, int h, int channels, cl_channel_type type, const void* host, size_t rowPitch, int line) {
        cl_image_format format{channels == 2 ? static_cast<cl_channel_order>(CL_RG) : CL_R, type};
        size_t width = static_cast<size_t>(w);
        if (channels == 2 && !cl.rgImages) {
            format.image_channel_order = CL_R;
            // A 960 x 540 two-channel image becomes 1920 x 540.
            width *= 2;
        }
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = width;
        desc.image_height = static_cast<size_t>(h);
        cl_mem_flags flags = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;
        if (host) {
            flags = CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR;
            // OpenCL demands a row pitch of 0 when there is no host pointer, so it is set only
            // here.
            desc.image_row_pitch = rowPitch;
        }
        return create(format, desc, flags, const_cast<void*>(host), line);
    }

    cl_mem image2d(int w, int h, int channels, cl_channel_type type, int line) {
        return image2d(w, h, channels, type, nullptr, 0, line);
    }

    // The data is copied during creation, so callers may pass arrays that go out of scope soon
    // after.
    cl_mem image1d(int w, cl_channel_type type, const void* data, int line) {
        cl_image_format format{CL_R, type};
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE1D;
        desc.image_width = static_cast<size_t>(w);
        return create(format, desc, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, const_cast<void*>(data), line);
    }

    cl_mem mask(const VMask& m, int line) {
        return image2d(m.width, m.height, 1, CL_UNORM_INT8, m.data, static_cast<size_t>(m.pitch), line);
    }

    // A blocking map of w x h of an image on the wrapper's queue; a null mapping that the runtime
    // reports as success fails like any other.
    uint8_t* mapImage(cl_mem img, cl_map_flags flags, size_t w, size_t h, size_t* rowPitch, int line) {
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {w, h, 1};
        cl_int err = CL_SUCCESS;
        // No wait list is given and launches run on another queue, so the caller must first wait
        // for the work that writes this image.
        void* mapped = clEnqueueMapImage(cl.wrapper->queue, img, CL_TRUE, flags, origin, region, rowPitch, nullptr, 0,
                                         nullptr, nullptr, &err);
        if (err == CL_SUCCESS && mapped == nullptr) err = CL_MAP_FAILURE;
        check(err, line);
        return static_cast<uint8_t*>(mapped);
    }

    // A blocking map of a whole float plane on the wrapper's queue, as a VMaskF32 view.
    VMaskF32 mapPlane(cl_mem img, int w, int h, int line) {
        size_t rowPitch = 0;
        uint8_t* mapped = mapImage(img, CL_MAP_READ | CL_MAP_WRITE, static_cast<size_t>(w), static_cast<size_t>(h),
                                   &rowPitch, line);
        // Recorded once the map has succeeded, so the destructor can unmap it if a later step
        // throws.
        open.push_back({img, mapped, rowPitch, static_cast<size_t>(h)});
        return {reinterpret_cast<float*>(mapped), static_cast<int32_t>(rowPitch / sizeof(float)), w, h};
    }

    void unmap(cl_mem img, void* mapped, int line) {
        // Taken off the list before the call, so the destructor does not repeat an unmap that
        // failed. Mappings made by transfer are not listed, and the loop then finds nothing.
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].data == mapped) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        cl_event done = nullptr;
        check(clEnqueueUnmapMemObject(cl.wrapper->queue, img, mapped, 0, nullptr, &done), line);
        // The wait lets launches on the other queue see what the host wrote. The event is released
        // before the check, because check may throw.
        const cl_int waited = clWaitForEvents(1, &done);
        clReleaseEvent(done);
        check(waited, line + 1);
    }

    // A blocking read map of w x h of an image on the wrapper's queue, held open until unmap.
    struct Mapped {
        cl_mem img = nullptr;
        uint8_t* data = nullptr;
        size_t rowPitch = 0, rows = 0;
    };
    Mapped map(cl_mem img, size_t w, size_t h, int line) {
        Mapped m;
        m.data = mapImage(img, CL_MAP_READ, w, h, &m.rowPitch, line);
        m.img = img;
        m.rows = h;
        open.push_back(m);
        return m;
    }
    // Each side steps by its own pitch and only rowBytes are copied, so padding in the host plane
    // stays as it was.
    static void copyOut(const Mapped& m, const SoftenClPlane& plane, size_t rowBytes) {
        for (size_t y = 0; y < m.rows; ++y) {
            std::memcpy(plane.data + y * static_cast<size_t>(plane.pitch), m.data + y * m.rowPitch, rowBytes);
        }
    }

    // Rows of bytes between a plane and an image through a blocking map on the wrapper's queue.
    void transfer(cl_mem img, const SoftenClPlane& plane, size_t rowBytes, size_t w, size_t h, bool toImage,
                  int line) {
        size_t rowPitch = 0;
        // w counts texels and rowBytes counts bytes: for two-channel images they differ, while in
        // the CL_R fallback they are equal.
        uint8_t* mapped = mapImage(img, toImage ? CL_MAP_WRITE : CL_MAP_READ, w, h, &rowPitch, line);
        for (size_t y = 0; y < h; ++y) {
            uint8_t* row = plane.data + y * static_cast<size_t>(plane.pitch);
            if (toImage) {
                std::memcpy(mapped + y * rowPitch, row, rowBytes);
            } else {
                std::memcpy(row, mapped + y * rowPitch, rowBytes);
            }
        }
        unmap(img, mapped, line + 1);
    }

    // Arguments are bound in the order given, which must be the kernel's parameter order. setArg
    // takes only images and floats, so an integer argument would be converted to float.
    template <typename... Args>
    void launch(const char* name, size_t gx, size_t gy, int line, Args... args) {
        cl_kernel k = cl.kernel(name);
        cl_uint index = 0;
        // After the first failure the fold leaves the remaining arguments unset and keeps that
        // error.
        cl_int err = CL_SUCCESS;
        ((err = err == CL_SUCCESS ? setArg(k, index++, args) : err), ...);
        check(k ? err : CL_INVALID_KERNEL, line);
        size_t global[3], local[3];
        getWorkSize(k, gx, gy, global, local);
        cl_event event = nullptr;
        // Without a wait list, a launch relies on the order of the queue to see the results of
        // earlier ones.
        check(clEnqueueNDRangeKernel(cl.queue, k, 2, nullptr, global, local, 0, nullptr, &event), line + 1);
        objects.events.push_back(event);
    }

    void copy(cl_mem from, cl_mem to, size_t w, size_t h, int line) {
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {w, h, 1};
        cl_event event = nullptr;
        check(clEnqueueCopyImage(cl.queue, from, to, origin, origin, region, 0, nullptr, &event), line);
        objects.events.push_back(event);
    }

    void check(cl_int err, int line) {
        if (err != CL_SUCCESS) throw Failure{err, line};
    }

    void checkpoint(int number) const {
        SSCL_LOG("[SkinSoftenCL] %s %d: %lf ms\n", "process", number, getTimeMs() - cl.startTime);
    }

    SkinSoftenCL& cl;
    CallObjects objects;

private:
    std::vector<Mapped> open;

    cl_mem create(const cl_image_format& format, const cl_image_desc& desc, cl_mem_flags flags, void* host,
                  int line) {
        cl_int err = CL_SUCCESS;
        cl_mem m = clCreateImage(cl.context, flags, &format, &desc, host, &err);
        // Stored before the check, so a handle that comes with an error is still released. A null
        // handle reported as success becomes CL_INVALID_MEM_OBJECT.
        if (m) objects.images.push_back(m);
        check(m ? err : (err == CL_SUCCESS ? CL_INVALID_MEM_OBJECT : err), line);
        return m;
    }
    static cl_int setArg(cl_kernel k, cl_uint i, cl_mem m) { return clSetKernelArg(k, i, sizeof(m), &m); }
    static cl_int setArg(cl_kernel k, cl_uint i, float f) { return clSetKernelArg(k, i, sizeof(f), &f); }
};

bool hasData(const VMask& m) { return m.data != nullptr && m.width > 0 && m.height > 0; }

// A face record asks for the flare step: a non-zero strength and every level one the table has.
bool flareLevels(const TORVLAB_FaceStat* f) {
    if (f == nullptr || f->f32SpareLevel == 0.0f) return false;
    for (float l : f->f32FlareLevel) {
        if (!flareLevelUsable(l)) return false;
    }
    return true;
}

}  // namespace

int skinColorLabOnCpu(const SoftenClColor* color, VMaskF32* L, VMaskF32* a, VMaskF32* b) {
    const int32_t rect[4] = {0, 0, L->width, L->height};
    return VProSkinColorLab_opt(color->hMemory, color->hSkinColorLab, color->mskSkinWithoutFace, color->pColorLabCtx,
                                rect, L, a, b, color->mskBrighten);
}

// The first call may create the instance, which starts the program build; process then waits for
// it.
int SkinSoftenCL_process(const SoftenClPlane* luma, const SoftenClPlane* chroma, const SoftenClPyramid* pyr,
                         const SoftenClCF* cf, const SoftenClColor* color, const SoftenClNL* nl,
                         const SoftenClGuide* guide) {
    SSCL_LOG("[%s:%d] %s Start! %s, %s.\n", "SkinSoftenCL", __LINE__, "SkinSoftenCL_process", __DATE__, __TIME__);
    return SkinSoftenCL::getInstance().process(luma, chroma, pyr, cf, color, nl, guide);
}

// The mutex is held for the whole call, since the queue, startTime and the arguments bound to the
// kernels are shared by all callers. Returns 0 on success and -1 on refused input or a failed
// step.
int SkinSoftenCL::process(const SoftenClPlane* luma, const SoftenClPlane* chroma, const SoftenClPyramid* pyr,
                          const SoftenClCF* cf, const SoftenClColor* color, const SoftenClNL* nl,
                          const SoftenClGuide* guide) {
    SSCL_LOG("[%s:%d] %s Start! %s, %s.\n", "SkinSoftenCL", __LINE__, "process", __DATE__, __TIME__);
    std::lock_guard<std::mutex> lock(mutex);
    if (!queue) return -1;
    waitForBuild();
    if (!luma || !chroma || !pyr || kernels.empty()) return -1;
    const int n = pyr->lCurrentPyNum;
    const int W = luma->width, H = luma->height;
    // The level count must fit the fixed arrays and allow at least one reduction. Chroma is
    // exactly half the luma size, so it enters at level 1 and level 0 must have none; odd luma
    // sizes are refused.
    if (n < 2 || n > kMaxLevels || pyr->uvFlags[0] != 0 || W != 2 * chroma->width || H != 2 * chroma->height) {
        return -1;
    }
    // With 5 levels this is 3, with 4 or 3 it is 2. With 2 levels it is 1, where the Lab steps are
    // skipped, so the skin colour step does not run.
    const int skinLevel = n < 4 ? n - 1 : n - 2;
    startTime = getTimeMs();

    Pipeline p(*this);
    try {
        cl_mem lumaLevel[kMaxLevels] = {};
        cl_mem chromaLevel[kMaxLevels] = {};
        for (int i = 0; i < n; ++i) {
            // Sizes are shifted down: a 1920 x 1080 frame has 240 x 135 at level 3.
            lumaLevel[i] = p.image2d(W >> i, H >> i, 1, CL_UNORM_INT8, 100 + i);
            if (i == 0) p.transfer(lumaLevel[0], *luma, static_cast<size_t>(W), W, H, true, 110);
            // Only level 1 is uploaded and the coarser ones derive from it, so a clear uvFlags[1]
            // turns chroma off at every level.
            if (pyr->uvFlags[i] && (i == 1 || pyr->uvFlags[1])) {
                chromaLevel[i] = p.image2d(W >> i, H >> i, 2, CL_UNORM_INT8, 120 + i);
                if (i == 1) {
                    const size_t cols = rgImages ? static_cast<size_t>(chroma->width) : 2u * chroma->width;
                    p.transfer(chromaLevel[1], *chroma, 2u * chroma->width, cols, chroma->height, true, 130);
                }
            }
        }
        p.checkpoint(1);
        // Each level is made from the next finer one, so i must rise.
        for (int i = 1; i < n; ++i) {
            p.launch("pyramid_down_y", W >> i, H >> i, 140, lumaLevel[i - 1], lumaLevel[i]);
        }
        // Levels without chroma are skipped and the factor grows: with images at 1 and 3 only,
        // level 3 is made from level 1 with factor 4.
        for (int i = 2, last = 1; i < n; ++i) {
            if (!chromaLevel[i] || !chromaLevel[last]) continue;
            p.launch("image_scale_f", W >> i, H >> i, 150, chromaLevel[last], chromaLevel[i],
                     static_cast<float>(1 << (i - last)));
            last = i;
        }
        p.checkpoint(2);

        const cl_mem mskSkin = p.mask(pyr->mskSkin, 160);
        const cl_mem mskLSkin = p.mask(pyr->mskLSkin, 161);
        // Mode 1 sharpens without the sharpen mask, as does a missing mask (as on the CPU road): a
        // 1 x 1 zero image protects nothing.
        static const uint8_t kNoProtection = 0;
        const VMask zeroMask{const_cast<uint8_t*>(&kNoProtection), 1, 1, 1};
        const bool sharpenMask = pyr->u32SharpenMode != 1 && hasData(pyr->mskSharpen);
        const cl_mem mskSharpen = p.mask(sharpenMask ? pyr->mskSharpen : zeroMask, 162);
        // A mask the level's factor leaves unread may be absent: the skin mask is bound instead.
        const cl_mem mskBH = hasData(pyr->mskBH) ? p.mask(pyr->mskBH, 163) : mskSkin;
        cl_mem mskCF = nullptr, mskCFErode = nullptr, curveUp = nullptr, curveDown = nullptr;
        if (cf) {
            mskCF = p.mask(cf->mskCF, 164);
            mskCFErode = p.mask(cf->mskCFErode, 165);
            uint8_t up[256], down[256];
            for (int i = 0; i < 256; ++i) {
                // Rounded, then clamped to a byte: 127.5 gives 128, 300 gives 255 and -3 gives 0.
                up[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(cf->cfCurveUp[i]))));
                down[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(cf->cfCurveDown[i]))));
            }
            curveUp = p.image1d(256, CL_UNORM_INT8, up, 166);
            curveDown = p.image1d(256, CL_UNORM_INT8, down, 167);
        }
        cl_mem weight = color && hasData(color->mskWeight) ? p.mask(color->mskWeight, 168) : nullptr;
        p.checkpoint(3);

        // Results of the coarser level for luma and chroma; null means that no such level has been
        // done yet.
        cl_mem prevS = nullptr, prevC = nullptr, flareTab = nullptr;
        int prevChromaLevel = -1;
        cl_event chromaEvent = nullptr, lumaEvent = nullptr;
        // One factor for each of levels 0 to 4; the k < 5 test below keeps the index inside the
        // table.
        const float bhFactors[5] = {0.0f, 0.5f, 0.9f, 0.5f, 0.0f};
        // Each pass needs the finished result of the coarser level, so the walk must go down; x is
        // the level number plus one.
        for (int x = n; x >= 1; --x) {
            const int k = x - 1;
            const int w = W >> k, h = H >> k;
            // 1. Luma synthesis.
            cl_mem S = k == 0 ? lumaLevel[0] : p.image2d(w, h, 1, CL_UNORM_INT8, 200);
            // The coarsest level starts as a copy. For k >= 1 the filters change S and leave
            // lumaLevel[k] alone, because the next pass needs the plain version beside the
            // filtered one.
            if (!prevS) {
                if (S != lumaLevel[k]) p.copy(lumaLevel[k], S, w, h, 201);
            } else {
                const float sharpen = pyr->sharpenLevel[k] * 255.0f / 8192.0f;
                float tab[256];
                for (int i = 0; i < 256; ++i) {
                    tab[i] = 1.0f;
                    // Up to i = 3 the boost grows as i * i / 16, then it decays: with sharpen at
                    // 1, entry 2 is 1.25 and entry 4 about 1.82. Entries from 128 up stay 1, as
                    // does the whole table when sharpen is not positive.
                    if (sharpen > 0 && i < 128) tab[i] = (i < 4 ? i * i / 16.0f : std::exp(-0.05f * i)) * sharpen + 1;
                }
                const cl_mem sharpenTab = p.image1d(256, CL_FLOAT, tab, 202);
                const float bh = pyr->bValidDeBlackHead && x < 6 && k < 5 ? bhFactors[k] : 0.0f;
                p.launch("pyramid_syn_y", w, h, 203, lumaLevel[k], S, lumaLevel[k + 1], prevS, sharpen, mskSharpen,
                         sharpenTab, bh, mskBH);
            }
            prevS = S;
            // 2. Chroma synthesis.
            cl_mem C = nullptr;
            if (chromaLevel[k]) {
                // Level 1 is changed in its own image, since no finer level needs the plain
                // version and the read-back takes it from there. Coarser levels need a separate
                // image.
                C = k <= 1 ? chromaLevel[k] : p.image2d(w, h, 2, CL_UNORM_INT8, 210);
                if (!prevC) {
                    if (k >= 2) p.copy(chromaLevel[k], C, rgImages ? w : 2 * w, h, 211);
                } else {
                    // The scale halves with each level of distance, and levels without chroma add
                    // to it: from level 3 to level 1 it is 0.25.
                    p.launch("image_syn_f", w, h, 212, chromaLevel[prevChromaLevel], prevC, chromaLevel[k], C,
                             std::ldexp(1.0f, -(prevChromaLevel - k)));
                }
                prevC = C;
                prevChromaLevel = k;
            }
            // 3. Skin mask of the level.
            const cl_mem skin = k >= 2 ? mskLSkin : mskSkin;
            // 4. Coarse features.
            if (cf && cf->cfLevel[k] >= 1) {
                const cl_mem P = p.image2d(w, h, 1, CL_UNORM_INT8, 220);
                const cl_mem T = p.image2d(w, h, 1, CL_UNORM_INT8, 221);
                const float level = cf->cfLevel[k] / 100.0f;
                // S goes to T with the down curve, then T goes back to S with the up curve and the
                // sign flipped. The second mask is made from T, and the result ends in S, where
                // the later steps expect it.
                p.launch("cf_gen_mask", w, h, 222, S, mskCFErode, P, 1.0f);
                p.launch("cf_process", w, h, 223, S, T, P, mskCF, mskCFErode, curveDown, skin, level, 1.0f);
                p.launch("cf_gen_mask", w, h, 224, T, mskCFErode, P, -1.0f);
                p.launch("cf_process", w, h, 225, T, S, P, mskCF, mskCFErode, curveUp, skin, level, -1.0f);
                // Released now; the queued launches keep them until they end.
                p.objects.release(P);
                p.objects.release(T);
            }
            // 5. Colour: the Lab steps below level 1, the flare correction at level 1.
            if (color && C && k != 1) {
                // Level 0 has no chroma image, so C is null there and this branch runs only from
                // level 2 up.
                const bool skinColor = color->bEnableSkinColor && k == skinLevel;
                const bool deblock = color->bEnableDeColorBlock && color->deColorBlockLevel[k] > 0;
                if (skinColor || deblock) {
                    const cl_mem L = p.image2d(w, h, 1, CL_FLOAT, 230);
                    const cl_mem A = p.image2d(w, h, 1, CL_FLOAT, 231);
                    const cl_mem B = p.image2d(w, h, 1, CL_FLOAT, 232);
                    p.launch("color_yuv2lab", w, h, 233, S, C, L, A, B);
                    if (skinColor) {
                        SSCL_LOG("[SkinSoftenCL] SkinColorLab on CPU\n");
                        // The maps below use the wrapper's queue, which does not wait for launches
                        // on this one. The last event belongs to color_yuv2lab.
                        p.check(clWaitForEvents(1, &p.objects.events.back()), 260);
                        VMaskF32 pl = p.mapPlane(L, w, h, 261), pa = p.mapPlane(A, w, h, 262),
                                 pb = p.mapPlane(B, w, h, 263);
                        const int rc = skinColorLabOnCpu(color, &pl, &pa, &pb);
                        // The three planes are unmapped before rc is checked, so the mappings are
                        // closed either way. The numbers step by 2 because unmap uses two of them.
                        p.unmap(B, pb.data, 264);
                        p.unmap(A, pa.data, 266);
                        p.unmap(L, pl.data, 268);
                        if (rc != 0) throw Failure{rc, 270};
                    }
                    if (deblock) {
                        // Levels count up to 100: 50 gives 0.0005, and 250 gives 0.001 like 100.
                        const float eps = std::min(color->deColorBlockLevel[k], 100) * 1e-5f;
                        const cl_mem G = p.image2d(w, h, 1, CL_FLOAT, 234);
                        const int r = color->deColorBlockRadius[k];
                        // Only radii 4 to 7 are accepted; others fail the whole call, while the
                        // host planes are still unwritten.
                        if (r < 4 || r > 7) {
                            SSCL_LOG("[SkinSoftenCL] Error: %s\n", "(radius / scale) / 2 != 1");
                            throw Failure{CL_INVALID_VALUE, 235};
                        }
                        // A 240 x 135 level gives 60 x 33; the lower limit of 1 avoids asking for
                        // an empty image.
                        const int qw = std::max(1, w / 4), qh = std::max(1, h / 4);
                        const cl_mem I = p.image2d(qw, qh, 2, CL_FLOAT, 236);
                        // A and B share G and I, so A must go through all four launches before B
                        // starts.
                        for (cl_mem plane : {A, B}) {
                            p.launch("deblock_ab_pre", w, h, 237, plane, G);
                            p.launch("guide_gen_inter", qw, qh, 238, G, I, eps);
                            p.launch("guide_process", w, h, 239, G, I, weight);
                            p.launch("deblock_ab_post", w, h, 240, plane, G);
                        }
                        // Only the coarsest level gets this second pass, over L, A and B together.
                        // Its radius is the r checked above, so s lies between 4/3 and 7/3: radius
                        // 6 turns a width of 240 into 120.
                        if (k == n - 1) {
                            const int rc = color->deColorBlockRadius[n - 1];
                            const float s = rc >= 4 ? rc / 3.0f : 1.0f;
                            const int iw = std::max(1, static_cast<int>(w / s)), ih = std::max(1, static_cast<int>(h / s));
                            const cl_mem I2 = p.image2d(iw, ih, 2, CL_FLOAT, 241);
                            p.launch("deblock_lab_pre", w, h, 242, L, A, B, G);
                            p.launch("guide_gen_inter", iw, ih, 243, G, I2, eps);
                            p.launch("guide_process", w, h, 244, G, I2, weight);
                            p.launch("deblock_lab_post", w, h, 245, L, A, B, G);
                            p.objects.release(I2);
                        }
                        p.objects.release(G);
                        p.objects.release(I);
                    }
                    p.launch("color_lab2yuv", w, h, 246, S, C, L, A, B);
                    p.objects.release(L);
                    p.objects.release(A);
                    p.objects.release(B);
                }
            } else if (color && C && k == 1 && flareLevels(color->faceStat)) {
                const float* lv = color->faceStat->f32FlareLevel;
                if (!flareTab) {
                    // The table value-major on the host; the image is one row per level.
                    const float* t = tabCorr();
                    std::vector<float> rows(static_cast<size_t>(kFlareValues) * kFlareLevels);
                    // Turns the table round: value 3 of level 1 sits at 3 * kFlareLevels + 1 and
                    // moves to kFlareValues + 3.
                    for (int l = 0; l < kFlareLevels; ++l)
                        for (int v = 0; v < kFlareValues; ++v) rows[l * kFlareValues + v] = t[v * kFlareLevels + l];
                    flareTab = p.image2d(kFlareValues, kFlareLevels, 1, CL_FLOAT, rows.data(),
                                         kFlareValues * sizeof(float), 247);
                }
                p.launch("pro_flare", w, h, 248, S, C, C, lv[0], lv[1], lv[2], flareTab);
            }
            // 6. No non-local filter on this road.
            if (nl && nl->softenLevel[k] >= 1) SSCL_LOG("[SkinSoftenCL] Warning: Skip NL! level %d\n", k);
            // 7. Guided filter.
            if (guide && guide->guideLevel[k] != 0) {
                // A level of 40 gives 0.0004. A radius of 6 halves the intermediate image, and a
                // radius below 4 keeps it at full size.
                const float eps = guide->guideLevel[k] * 1e-5f;
                const float s = guide->guideRadius[k] >= 4 ? guide->guideRadius[k] / 3.0f : 1.0f;
                const int iw = std::max(1, static_cast<int>(w / s)), ih = std::max(1, static_cast<int>(h / s));
                const cl_mem I = p.image2d(iw, ih, 2, CL_UNORM_INT8, 250);
                p.launch("guide_gen_inter", iw, ih, 251, S, I, eps);
                p.launch("guide_process", w, h, 252, S, I, skin);
            }
            // 8. The events the read-back waits for.
            cl_event last = p.objects.events.empty() ? nullptr : p.objects.events.back();
            // Level 0 launches no chroma work, so the last event of level 1 covers chroma. Both
            // handles are borrowed from objects.events, which owns them until the call ends.
            if (k == 1 && chromaLevel[1]) chromaEvent = last;
            if (k == 0) lumaEvent = last;
        }
        // Hands the queued commands to the device, so they can run before the waits below.
        clFlush(queue);
        p.checkpoint(4);
        // Both levels are mapped before either plane is written: a failing map leaves the frame.
        Pipeline::Mapped chromaBack, lumaBack;
        if (chromaLevel[1]) {
            if (chromaEvent) p.check(clWaitForEvents(1, &chromaEvent), 300);
            // Texels, not bytes: luma 1920 wide gives 960 two-channel texels or 1920 single ones.
            const size_t cols = (rgImages ? 1u : 2u) * static_cast<size_t>((W & ~1) / 2);
            p.check(clFinish(queue), 301);
            chromaBack = p.map(chromaLevel[1], cols, (H & ~1) / 2, 302);
        }
        if (lumaEvent) p.check(clWaitForEvents(1, &lumaEvent), 310);
        // The map goes through the other queue and gets no wait list, so this queue must be
        // finished first.
        p.check(clFinish(queue), 311);
        lumaBack = p.map(lumaLevel[0], W, H, 312);
        // Null data means there was no chroma level, and the host chroma plane is then left as it
        // was.
        if (chromaBack.data) p.copyOut(chromaBack, *chroma, 2u * chroma->width);
        p.copyOut(lumaBack, *luma, static_cast<size_t>(W));
        if (chromaBack.data) p.unmap(chromaLevel[1], chromaBack.data, 303);
        p.unmap(lumaLevel[0], lumaBack.data, 313);
        p.checkpoint(5);
        p.checkpoint(6);
    } catch (const Failure& f) {
        SSCL_LOG("[SkinSoftenCL] Error: %d, line: %d\n", f.status, f.line);
        // Swapped out because syncEvents releases the events; the CallObjects destructor then
        // finds an empty list and does not release them twice. The event timings are logged only
        // on this path.
        std::vector<cl_event> events;
        events.swap(p.objects.events);
        syncEvents(events);
        return -1;
    }
    SSCL_LOG("[SkinSoftenCL] SkinSoften process succeed! Time: %lf ms\n", getTimeMs() - startTime);
    return 0;
}
