// Guided filter front end and the sub-sampled fixed-point filter, directly or on a worker pool.
#define MOX_LOG_SRC "src/imgproc/mox_guidedfilter"

#include "mox/mox_guidedfilter.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "mox/mox.h"
#include "mox/mox_boxblurV1.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_mtpool.h"
#include "mox/mox_resize.h"
#include "mox_window_sum.h"

namespace {

// The work images and record arrays of one call; everything is released when it goes away,
// also when a pool task's exception leaves the call. It keeps its own copy of every record it
// releases, so the caller's records may end before it does.
class WorkSet {
public:
    // memCtx is kept only to be passed to the allocation and release hooks.
    explicit WorkSet(void* memCtx) : memCtx_(memCtx) {}
    ~WorkSet() {
        for (VImage& img : images_) {
            moxImageReleaseV2(memCtx_, &img);
        }
        for (void* block : blocks_) {
            moxFreeEx(memCtx_, block);
        }
    }
    WorkSet(const WorkSet&) = delete;
    WorkSet& operator=(const WorkSet&) = delete;

    // An image of the given size; with padW, release goes through the base record. False (after
    // the log line) when it could not be made.
    bool create(VImage* img, VImage* base, int32_t width, int32_t height, uint32_t format, int32_t padW) {
        *img = VImage{};
        // Both records are cleared first, so a failed creation leaves null plane pointers for the
        // check below to find.
        if (base != nullptr) {
            *base = VImage{};
        }
        if (!moxFilterAllocationFails()) {
            *img = moxImageCreateV2(memCtx_, width, height, format, padW, 0, base);
        }
        // The record that has to be released is noted before the checks, so an image that exists
        // but fails them is still freed by the destructor.
        const VImage* owner = base != nullptr ? base : img;
        if (owner->data[0] != nullptr) {
            images_.push_back(*owner);
        }
        // The casts turn sizes above the int32_t range negative, which rejects them.
        const bool ok = img->data[0] != nullptr && static_cast<int32_t>(img->width) >= 0 &&
                        static_cast<int32_t>(img->height) >= 0 &&
                        img->stride[0] >= static_cast<int32_t>(img->width);
        if (!ok) {
            moxLogPrint(MOX_LOG_ERROR, "%s %d zamuImage.data[0]=%p\n", MOX_LOG_SRC, __LINE__,
                        static_cast<const void*>(img->data[0]));
        }
        return ok;
    }

    // n zeroed records from the memory hooks.
    VImage* records(int32_t n, int32_t line) {
        // Counted like the image allocations; a null return tells the caller to give up with
        // MOX_ERR_NOMEM.
        if (moxFilterAllocationFails()) {
            return nullptr;
        }
        void* block = moxMallocEx(memCtx_, n * static_cast<int32_t>(sizeof(VImage)), 0, 0, "UpScaleGetResultImgV1",
                                  line);
        if (block == nullptr) {
            return nullptr;
        }
        std::memset(block, 0, static_cast<size_t>(n) * sizeof(VImage));
        // The block belongs to the set from here on, so callers must not free it or use it after
        // the set ends.
        blocks_.push_back(block);
        return static_cast<VImage*>(block);
    }

private:
    void* memCtx_;
    std::vector<VImage> images_;
    std::vector<void*> blocks_;
};

// Runs one step: inline over all rows without a pool, else as `tasks` pool tasks over the row
// bands [R*i/n, R*(i+1)/n). A task with no rows does nothing. Returns the first failing status.
// fn(task, r0, r1) returns the status of its rows.
template <class Fn>
int runStep(MultiThreadPool* pool, int32_t tasks, int32_t rows, Fn fn) {
    // The inline run is task 0, so a caller with buffers per task needs just one of them.
    if (pool == nullptr) {
        return rows > 0 ? fn(0, 0, rows) : MOX_OK;
    }
    // The list of futures belongs to the pool, so two steps must not run on the same pool at once.
    pool->futures.clear();
    try {
        // Room is reserved before anything is submitted. Otherwise push_back could throw after a
        // task was queued, and its future, the only means of waiting for it, would be lost.
        pool->futures.reserve(static_cast<size_t>(tasks));
    } catch (const std::bad_alloc&) {
        return MOX_ERR_NOMEM;
    }
    std::exception_ptr failure;
    for (int32_t i = 0; i < tasks && !failure; ++i) {
        // The product is formed in 64 bits. Since one band's end is computed like the next one's
        // start, no row is lost or done twice: 10 rows over 4 tasks split at 0, 2, 5, 7 and 10.
        const int32_t r0 = static_cast<int32_t>(static_cast<int64_t>(rows) * i / tasks);
        const int32_t r1 = static_cast<int32_t>(static_cast<int64_t>(rows) * (i + 1) / tasks);
        try {
            // The task holds its own copy of fn, but what fn captured by reference lives in the
            // caller; that holds because the step waits for its tasks.
            pool->futures.push_back(pool->enqueue([fn, i, r0, r1]() { return r1 > r0 ? fn(i, r0, r1) : MOX_OK; }));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Every submitted task finishes before the step ends, so none outlives the work images.
    int ret = MOX_OK;
    // get() blocks until the task is done, and the loop goes on after a failure so that every task
    // is waited for. The status kept is the first bad one in task order, not in time.
    for (auto& f : pool->futures) {
        try {
            const int status = f.get();
            if (ret == MOX_OK) {
                ret = status;
            }
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    pool->futures.clear();
    // Thrown only now that no task is running, because unwinding releases the images the tasks
    // were using. An exception takes precedence over a status.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return ret;
}

// Plane 0 of an image seen as a Gray image of the same size and stride.
VImage grayView(const VImage* img) {
    // The view borrows the plane: it is never put into a WorkSet and must not outlive the image.
    VImage v{};
    v.format = kVIFormatGray;
    v.width = img->width;
    v.height = img->height;
    v.data[0] = img->data[0];
    v.stride[0] = img->stride[0];
    return v;
}

}  // namespace

// Works at reduced size: sub-samples the planes, derives the coefficient images A and B there,
// then enlarges them and applies them to the full-size guide. Each runStep finishes before the
// next begins, as later steps read what earlier ones wrote, beyond their own band too. scale must
// not be zero; moxGuidedfilterV1 sees to that.
int moxGuidedfilterFast(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                        int32_t radius, int32_t scale, int32_t variant, int32_t dither, void* memCtx,
                        float epsScaled) {
    const int32_t W = static_cast<int32_t>(guide->width);
    const int32_t H = static_cast<int32_t>(guide->height);
    if (variant == 2 && (static_cast<int64_t>(input->width) * scale != W ||
                         static_cast<int64_t>(input->height) * scale != H)) {
        return MOX_ERR_PARAM;
    }
    // In this variant the guide also stands in for the input, so the input images are neither made
    // nor read.
    const bool self = variant == 1;
    // All sizes round down. W = 640, H = 480, scale 4 and radius 16 give sw = 160, sh = 120, rs =
    // 4 and rb = 2. rb is the half-width of an odd window: rs = 4 or 5 both give 2 * 2 + 1 = 5
    // samples.
    const int32_t sw = W / scale;
    const int32_t sh = H / scale;
    const int32_t rs = radius / scale;
    const int32_t rb = (rs | 1) >> 1;
    // Also the number of buffer pairs needed further down, since a task index never reaches n.
    const int32_t n = pool != nullptr ? static_cast<int32_t>(pool->threadCount()) : 1;
    // The coefficient steps use four bands whatever the thread count.
    const int32_t kBandTasks = 4;

    // Outlives all steps below, so each early return releases the images without further code.
    WorkSet work(memCtx);
    VImage A{};
    VImage B{};
    VImage C{};
    VImage D{};
    // The images are allocated larger than their content. With sw = 160, sh = 120 and rs = 4 they
    // get 166 by 130 samples.
    const int32_t bigW = sw + 2 * (rs / 2) + 2;
    const int32_t bigH = sh + 2 * rs + 2;
    VImage* const big[4] = {&A, &B, &C, &D};
    const uint32_t bigFormats[4] = {kVIFormatGrayS16, kVIFormatGrayS16, kVIFormatGray, kVIFormatGray};
    // D holds the sub-sampled input, so the self case stops after A, B and C.
    for (int k = 0; k < (self ? 3 : 4); ++k) {
        if (!work.create(big[k], nullptr, bigW, bigH, bigFormats[k], 0)) {
            return MOX_ERR_NOMEM;
        }
        // Only the local record shrinks to the content size; the stride stays, and the set's own
        // copy keeps the allocated size for the release.
        big[k]->width = static_cast<uint32_t>(sw);
        big[k]->height = static_cast<uint32_t>(sh);
    }

    // Sub-sample the guide (and the input) into C (and D).
    const VImage guideGray = grayView(guide);
    const VImage inputGray = grayView(input);
    // The row bands count sub-sampled rows, those of the destination C.
    int ret = runStep(pool, n, sh, [&](int32_t, int32_t r0, int32_t r1) {
        return moxResizeBilinearBaseRows(&guideGray, &C, kMoxResizeBilinear, r0, r1);
    });
    if (ret == MOX_OK && !self) {
        ret = runStep(pool, n, sh, [&](int32_t, int32_t r0, int32_t r1) {
            return moxResizeBilinearBaseRows(&inputGray, &D, kMoxResizeBilinear, r0, r1);
        });
    }
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }

    {
        // Coefficient stage: means, correlations, a and b, then their smoothing.
        WorkSet stage(memCtx);
        // E and G take the box means of C and the box sums of C times C; F and Hc take the same
        // for D and for C times D. They belong to stage, so they are freed at the end of this
        // block, before the full-size buffers are made.
        VImage E{};
        VImage F{};
        VImage G{};
        VImage Hc{};
        VImage a{};
        VImage b{};
        if (!stage.create(&E, nullptr, sw, sh, kVIFormatGrayU16, 0) ||
            !stage.create(&G, nullptr, sw, sh, kVIFormatGrayU32, 0)) {
            return MOX_ERR_NOMEM;
        }
        if (!self && (!stage.create(&F, nullptr, sw, sh, kVIFormatGrayU16, 0) ||
                      !stage.create(&Hc, nullptr, sw, sh, kVIFormatGrayU32, 0))) {
            return MOX_ERR_NOMEM;
        }
        ret = runStep(pool, kBandTasks, sh, [&](int32_t, int32_t r0, int32_t r1) {
            // A band writes only its own rows of E and G, while C is complete and merely read. The
            // product sums are skipped if the means fail.
            const int s = moxGuidedFilterBoxMean(&C, &E, rb, r0, r1);
            return s != MOX_OK ? s : moxGuidedBoxSumProduct(&C, &C, &G, rb, r0, r1);
        });
        if (ret == MOX_OK && !self) {
            ret = runStep(pool, kBandTasks, sh, [&](int32_t, int32_t r0, int32_t r1) {
                const int s = moxGuidedFilterBoxMean(&D, &F, rb, r0, r1);
                return s != MOX_OK ? s : moxGuidedBoxSumProduct(&C, &D, &Hc, rb, r0, r1);
            });
        }
        if (ret != MOX_OK) {
            MOX_LOG_RET(ret);
            return ret;
        }
        if (!self && (!stage.create(&a, nullptr, sw, sh, kVIFormatGrayS16, 0) ||
                      !stage.create(&b, nullptr, sw, sh, kVIFormatGrayS16, 0))) {
            return MOX_ERR_NOMEM;
        }
        // In the self case the coefficients go straight into A and B without smoothing. Otherwise
        // they land in a and b first, because the blur needs a source apart from its destination:
        // neighbouring bands read across each other's borders.
        VImage* aDst = self ? &A : &a;
        VImage* bDst = self ? &B : &b;
        // Without an input of its own, the self case passes the guide's mean and product sums a
        // second time.
        const VImage* meanP = self ? &E : &F;
        const VImage* corrIp = self ? &G : &Hc;
        ret = runStep(pool, kBandTasks, sh, [&](int32_t, int32_t r0, int32_t r1) {
            // This call yields no status to pass on, so the step reports success.
            moxGuidedCovariance(&E, &G, meanP, corrIp, aDst, bDst, sw, variant, r0, r1, epsScaled);
            return MOX_OK;
        });
        if (ret == MOX_OK && !self) {
            ret = runStep(pool, kBandTasks, sh, [&](int32_t, int32_t r0, int32_t r1) {
                // Smooths with the same radius rb as the means; b is left out once a has failed.
                const int s = moxBoxBlurGrayRowsV1(&a, &A, rb, r0, r1);
                return s != MOX_OK ? s : moxBoxBlurGrayRowsV1(&b, &B, rb, r0, r1);
            });
        }
        if (ret != MOX_OK) {
            MOX_LOG_RET(ret);
            return ret;
        }
    }

    // Full-size output from A, B and the guide.
    VImage* bases = work.records(n, __LINE__);
    VImage* spare = bases != nullptr ? work.records(n, __LINE__) : nullptr;
    if (bases == nullptr || spare == nullptr) {
        return MOX_ERR_NOMEM;
    }
    const uint8_t* guidePlane = guide->data[0];
    uint8_t* outPlane = output->data[0];
    const int32_t gs = guide->stride[0];
    const int32_t os = output->stride[0];
    // With exact multiples of 4, each sub-sampled row stands for four output rows, so small
    // buffers of W by 4 per task replace two full-size images. W = 640 qualifies; W = 642 takes
    // the other branch.
    if (scale == 4 && W % 4 == 0 && H % 4 == 0) {
        VImage* bufA = work.records(n, __LINE__);
        VImage* bufB = bufA != nullptr ? work.records(n, __LINE__) : nullptr;
        if (bufA == nullptr || bufB == nullptr) {
            return MOX_ERR_NOMEM;
        }
        for (int32_t i = 0; i < n; ++i) {
            // All buffers are made before the step starts, so no task has to allocate and a
            // failure returns before any output is written.
            if (!work.create(&bufA[i], &bases[i], W, 4, kVIFormatGrayS16, 2) ||
                !work.create(&bufB[i], &spare[i], W, 4, kVIFormatGrayS16, 2)) {
                return MOX_ERR_NOMEM;
            }
        }
        // Bands run over the sh sub-sampled rows here, not over output rows. The task index i
        // picks the buffers, which keeps concurrent tasks apart.
        ret = runStep(pool, n, sh, [&, bufA, bufB](int32_t i, int32_t r0, int32_t r1) {
            // Each task has its own buffer pair.
            moxGuidedUpScaleApply(&A, &B, &bufA[i], &bufB[i], guidePlane, outPlane, sh, sw, W, gs, os, dither, r0, r1);
            return MOX_OK;
        });
    } else {
        // Both choices come to the full size: at scale 2 with W = 640, sw is 320 and uw is 640.
        const bool half = scale == 2 && W % 2 == 0 && H % 2 == 0;
        const int32_t uw = half ? 2 * sw : W;
        const int32_t uh = half ? 2 * sh : H;
        VImage upA;
        VImage upB;
        if (!work.create(&upA, &bases[0], uw, uh, kVIFormatGrayS16, 2) ||
            !work.create(&upB, &spare[0], uw, uh, kVIFormatGrayS16, 2)) {
            return MOX_ERR_NOMEM;
        }
        // Enlarges A and B completely first. The next step then reads only row y of each, so its
        // bands are independent.
        ret = runStep(pool, n, uh, [&](int32_t, int32_t r0, int32_t r1) {
            const int s = moxResize(&A, &upA, kMoxResizeBilinear, r0, r1, nullptr);
            return s != MOX_OK ? s : moxResize(&B, &upB, kMoxResizeBilinear, r0, r1, nullptr);
        });
        if (ret == MOX_OK) {
            // One stride serves both images, which relies on upA and upB being created with the
            // same size, format and padding.
            const intptr_t us = upA.stride[0];
            ret = runStep(pool, n, uh, [&](int32_t, int32_t r0, int32_t r1) {
                for (int32_t y = r0; y < r1; ++y) {
                    // y is the row number in the whole image, not in the band, so the call gets
                    // the same arguments however the rows are split.
                    moxGuidedApplyRow(reinterpret_cast<const int16_t*>(upA.data[0] + y * us),
                                      reinterpret_cast<const int16_t*>(upB.data[0] + y * us),
                                      guidePlane + static_cast<intptr_t>(y) * gs,
                                      outPlane + static_cast<intptr_t>(y) * os, W, y, dither);
                }
                return MOX_OK;
            });
        }
    }
    // Output rows may already have been written when a step fails.
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
    }
    return ret;
}

// Checks the arguments, unpacks mode and picks the filter. The filters take only plane 0 of each
// image, so any chroma planes of the output are left to the caller.
int moxGuidedfilterV1(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                      int32_t radius, int32_t scale, int32_t mode, void* memCtx, float eps) {
    const VImage* images[3] = {guide, input, output};
    for (const VImage* img : images) {
        MOX_RETURN_IF_FAIL(moxImageCheck(img));
    }
    if (input->width != guide->width || input->height != guide->height || input->format != guide->format ||
        output->width != guide->width || output->height != guide->height || output->format != guide->format) {
        return MOX_ERR_PARAM;
    }
    // Must come before the size check below, which divides by scale.
    if (scale < 2) {
        std::printf("scale must big than 1 \n");
        return -1;
    }
    const int32_t W = static_cast<int32_t>(guide->width);
    const int32_t H = static_cast<int32_t>(guide->height);
    if (W < 1 || H < 1) {
        return MOX_ERR_PARAM;
    }
    // At least 8 sub-sampled rows and a reduced radius of 2 are needed: at scale 4, H = 31 gives 7
    // and radius 7 gives 1, and both are turned down. The output is handed the input instead, but
    // the caller still gets an error status.
    if (W < scale || H / scale < 8 || radius / scale < 2) {
        moxCopy(output, input);
        return MOX_ERR_PARAM;
    }
    // Planes of 8-bit samples only: float samples are not read as bytes.
    const uint32_t format = guide->format;
    if (format != kVIFormatI420 && format != kVIFormatGray && format != kVIFormatNV12 && format != kVIFormatNV21) {
        return MOX_ERR_UNSUPPORTED;
    }
    // The low byte selects the filter and bit 0x100 the dither: 0x102 means filter 2 with dither.
    // Other bits are ignored.
    const int32_t filter = mode & 0xff;
    if (filter > 3) {
        return MOX_ERR_PARAM;
    }
    // 65025 is 255 * 255, the factor that takes a squared value from a 0..1 sample range to 8-bit
    // samples: eps = 0.01 becomes 650.25.
    const float epsScaled = eps * 65025.f;
    const int32_t dither = (mode & 0x100) != 0 ? 1 : 0;
    // The mode number is not the variant number: mode 2 runs variant 1, the self case. Mode 1
    // makes no use of the pool, memCtx or dither.
    switch (filter) {
        case 0:
            return moxGuidedfilterFast(pool, guide, input, output, radius, scale, 0, dither, memCtx, epsScaled);
        case 1:
            return moxGuidedFilterSingleThread(guide->data[0], input->data[0], output->data[0], W, H,
                                               guide->stride[0], input->stride[0], output->stride[0], radius, scale,
                                               epsScaled);
        case 2:
            return moxGuidedfilterFast(pool, guide, input, output, radius, scale, 1, dither, memCtx, epsScaled);
        default:
            return moxGuidedfilterFast(pool, guide, input, output, radius, scale, 2, dither, memCtx, epsScaled);
    }
}

int zamuGuidedfilterV1(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                       int32_t radius, int32_t scale, int32_t mode, void* memCtx, float eps) {
    return moxGuidedfilterV1(pool, guide, input, output, radius, scale, mode, memCtx, eps);
}
