// The skin-soften OpenCL context: singletons, the program build thread and the launch helpers.
#include "skin_soften/skin_soften_cl.h"

#include <sys/time.h>

#include <string>

#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"
#include "ss_cl_log.h"

namespace sscl {
// Sets up and holds the OpenCL state of the soften kernels: one wrapper and one SkinSoftenCL
// instance, both function-local statics. The constructor creates a queue and starts a thread that
// builds the program from a cached binary or, failing that, from the embedded sources, and then
// fills the kernel map. Program and kernels may be read only after waitForBuild has joined that
// thread; usable takes the mutex and joins before it looks at them. The free functions pick launch
// sizes, log and release events, and count references on held memory objects.
const ubo::ProgramSources& embeddedSoftenSources();
}  // namespace sscl

cl_wrapper* getClWrapper() {
    static cl_wrapper wrapper;
    return &wrapper;
}

const char* const* softenProgramSources() {
    // The array keeps raw pointers into the strings behind embeddedSoftenSources, so those strings
    // must outlive it and stay unchanged.
    static const char* const texts[kSoftenProgramCount] = {
        sscl::embeddedSoftenSources().sources.at("pyramid").c_str(),
        sscl::embeddedSoftenSources().sources.at("color").c_str(),
    };
    return texts;
}

// An empty result means a version below 120, and buildProgram gives up on it. Version 210 with a
// limit of 256 and no two-channel images gives "-cl-std=CL2.0 -D MAX_WORK_GROUP_SIZE=256
// -DZB_RG_AS_R".
std::string softenBuildOptions(int32_t version, size_t maxWorkGroupSize, bool rgImages) {
    std::string options;
    if (version >= 300) {
        options = "-cl-std=CL3.0";
    } else if (version >= 200) {
        options = "-cl-std=CL2.0";
    } else if (version >= 120) {
        options = "-cl-std=CL1.2";
    } else {
        return std::string();
    }
    options += " -D MAX_WORK_GROUP_SIZE=" + std::to_string(maxWorkGroupSize);
    // The prelude's two-channel helpers then address CL_R images of twice the width.
    if (!rgImages) options += " -DZB_RG_AS_R";
    return options;
}

namespace {

std::string cachePath() { return std::string(ubo::kProgramCacheDir) + "/" + kSoftenBinaryFileName; }

}  // namespace

SkinSoftenCL& SkinSoftenCL::getInstance() {
    static SkinSoftenCL instance;
    return instance;
}

SkinSoftenCL::SkinSoftenCL()
    : wrapper(getClWrapper()),
      device(wrapper->device),
      context(wrapper->context),
      queue(nullptr),
      program(nullptr),
      startTime(0.0),
      rgImages(false) {
    // Without a context or queue no build starts; usable then returns false and process returns
    // -1.
    queue = context ? wrapper->createQueue() : nullptr;
    if (!queue) {
        SSCL_LOG("[SkinSoftenCL] Error: CL invalid!\n");
        return;
    }
    rgImages = ubo::supportsTwoChannelImages(context);
    // Started last, because buildProgram reads device, wrapper and rgImages from its own thread
    // without a lock.
    buildThread = std::thread(&SkinSoftenCL::buildProgram, this);
    SSCL_LOG("[SkinSoftenCL] Initialized!\n");
}

SkinSoftenCL::~SkinSoftenCL() {
    // The join comes first: the thread may still be writing program and kernels, and destroying a
    // joinable std::thread ends the process.
    if (buildThread.joinable()) buildThread.join();
    if (queue) clReleaseCommandQueue(queue);
    for (auto& entry : kernels) clReleaseKernel(entry.second);
    if (program) clReleaseProgram(program);
    SSCL_LOG("[SkinSoftenCL] Terminated!\n");
}

// The first call joins and later ones return at once. Two threads must not join together, so call
// it with the mutex held.
void SkinSoftenCL::waitForBuild() {
    if (buildThread.joinable()) buildThread.join();
}

bool SkinSoftenCL::usable() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!queue) return false;
    waitForBuild();
    return program != nullptr && !kernels.empty();
}

// Takes no lock, so the build must have been joined before. An unknown name gives null, and the
// map keeps ownership of the handle.
cl_kernel SkinSoftenCL::kernel(const std::string& name) const {
    const auto found = kernels.find(name);
    return found == kernels.end() ? nullptr : found->second;
}

void SkinSoftenCL::buildProgram() {
    size_t maxWorkGroup = 0;
    clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(maxWorkGroup), &maxWorkGroup, nullptr);
    const std::string options = softenBuildOptions(wrapper->version, maxWorkGroup, rgImages);
    if (options.empty()) {
        SSCL_LOG("[SkinSoftenCL] Error: invalid OpenCL version\n");
        return;
    }
    buildOptions = options;
    const double start = getTimeMs();
    const std::string path = cachePath();
    const char* const* sources = softenProgramSources();
    std::string binary = wrapper->loadBinary(sources, kSoftenProgramCount, options.c_str(), path.c_str());
    if (!binary.empty()) {
        program = wrapper->buildFromBinary(reinterpret_cast<const uint8_t*>(binary.data()), binary.size());
        if (!program) {
            // Emptied so that the save below runs and stores the program built from source
            // instead.
            binary.clear();
            SSCL_LOG("[SkinSoftenCL] Error: failed to build from binary!\n");
        }
    }
    if (!program) {
        program = wrapper->buildFromSource(sources, kSoftenProgramCount, options.c_str());
        if (!program) {
            SSCL_LOG("[SkinSoftenCL] Error: failed to create program!\n");
            return;
        }
    }
    // Empty here means the program came from source; a cached binary that just worked is not
    // written again.
    if (binary.empty()) wrapper->saveBinary(program, sources, kSoftenProgramCount, options.c_str(), path.c_str());
    for (cl_kernel k : wrapper->createKernels(program)) {
        char name[128] = {};
        clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
        const auto placed = kernels.emplace(name, k);
        // The map owns one handle per name, so a second kernel of the same name is released here
        // or it would leak.
        if (!placed.second) clReleaseKernel(k);
    }
    SSCL_LOG("[SkinSoftenCL] Program build time: %lf ms\n", getTimeMs() - start);
}

double getTimeMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_usec) / 1000.0;
}

// Waits for the last event only, then logs the completed ones in milliseconds, counted from the
// moment event 0 was queued. It releases the handles and empties the vector, so the caller must
// not release them again.
void syncEvents(std::vector<cl_event>& events) {
    if (events.empty()) return;
    SSCL_LOG("[SkinSoftenCL] Sync %d event\n", static_cast<int>(events.size()));
    clWaitForEvents(1, &events.back());
    double reference = 0.0;
    bool haveReference = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const int index = static_cast<int>(i);
        cl_int status = 0;
        const cl_int err =
            clGetEventInfo(events[i], CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr);
        if (err != CL_SUCCESS) {
            SSCL_LOG("[SkinSoftenCL] Error: Event[%d] clGetEventInfo failed %d\n", index, err);
            continue;
        }
        if (status != CL_COMPLETE) {
            SSCL_LOG("[SkinSoftenCL] Error: Event[%d] status=%d\n", index, status);
            continue;
        }
        const cl_profiling_info which[4] = {CL_PROFILING_COMMAND_QUEUED, CL_PROFILING_COMMAND_SUBMIT,
                                            CL_PROFILING_COMMAND_START, CL_PROFILING_COMMAND_END};
        double t[4] = {};
        for (int j = 0; j < 4; ++j) {
            cl_ulong value = 0;
            const cl_int e = clGetEventProfilingInfo(events[i], which[j], sizeof(value), &value, nullptr);
            if (e != CL_SUCCESS) SSCL_LOG("[SkinSoftenCL] Error: Event[%d] clGetEventProfilingInfo %d failed %d\n", index, j, e);
            t[j] = static_cast<double>(value);
        }
        if (i == 0) {
            reference = t[0];
            haveReference = true;
            SSCL_LOG("[SkinSoftenCL] Time ref: %.3lf\n", reference / 1e6);
        }
        // If event 0 was skipped above there is no reference, and later times are logged as
        // absolute device times.
        const double base = haveReference ? reference : 0.0;
        SSCL_LOG("[SkinSoftenCL] Event[%d] %.3lf - %.3lf - %.3lf - %.3lf time: %.3lf\n", index, (t[0] - base) / 1e6,
                 (t[1] - base) / 1e6, (t[2] - base) / 1e6, (t[3] - base) / 1e6, (t[3] - t[2]) / 1e6);
    }
    for (cl_event event : events) clReleaseEvent(event);
    events.clear();
}

// Doubles x and halves y until x is no longer below y: 64 gives 8 x 8 and 32 gives 8 x 4. Other
// than powers of two can lose items: 6 ends as 4 x 1.
void splitWorkGroup(size_t n, size_t* lx, size_t* ly) {
    *lx = 1;
    *ly = n;
    if (n < 2) return;
    while (*lx < *ly) {
        *lx *= 2;
        *ly /= 2;
    }
}

// On Qualcomm the total is at least 64 unless the kernel allows less: a multiple of 32 gives 64,
// or 48 when the kernel limit is 48.
size_t chooseWorkGroupTotal(bool qualcomm, size_t preferredMultiple, size_t kernelWorkGroupSize) {
    if (!qualcomm) return preferredMultiple;
    const size_t wanted = preferredMultiple > 64 ? preferredMultiple : 64;
    return wanted < kernelWorkGroupSize ? wanted : kernelWorkGroupSize;
}

namespace {

size_t roundUp(size_t v, size_t step) { return step == 0 ? v : (v + step - 1) / step * step; }

}  // namespace

void getWorkSize(cl_kernel kernel, size_t gx, size_t gy, size_t global[3], size_t local[3]) {
    const cl_device_id device = getClWrapper()->device;
    size_t required[3] = {0, 0, 0};
    clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof(required), required, nullptr);
    // A size declared in the kernel source must be used as it is; zeros mean that none was
    // declared.
    if (required[0] != 0 && required[1] != 0 && required[2] != 0) {
        for (int i = 0; i < 3; ++i) local[i] = required[i];
    } else {
        size_t multiple = 0;
        size_t kernelSize = 0;
        clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof(multiple),
                                 &multiple, nullptr);
        clGetKernelWorkGroupInfo(kernel, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(kernelSize), &kernelSize, nullptr);
        const bool qualcomm = deviceInfoContains(getClWrapper(), CL_DEVICE_VENDOR, "QUALCOMM");
        splitWorkGroup(chooseWorkGroupTotal(qualcomm, multiple, kernelSize), &local[0], &local[1]);
        local[2] = 1;
    }
    // Before OpenCL 2.0 the global size must be a multiple of the local one, so a width of 540
    // with a local size of 8 launches 544 items.
    global[0] = roundUp(gx, local[0]);
    global[1] = roundUp(gy, local[1]);
    global[2] = 1;
}

void releaseClObject(ClObjectHolder* holder) {
    if (holder && holder->mem) {
        clReleaseMemObject(holder->mem);
        holder->mem = nullptr;
    }
}

// The self check matters, as releasing first could drop the last reference before it is retained.
// Afterwards each holder owns a reference of its own.
void assignClObject(ClObjectHolder* a, const ClObjectHolder* b) {
    if (a == b) return;
    releaseClObject(a);
    a->mem = b->mem;
    if (a->mem) clRetainMemObject(a->mem);
}
