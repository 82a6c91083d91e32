/*
 * Brings up OpenCL for the process and hands out buffers, images and 2D kernel runs on it.
 * getInstance builds one shared OpenclContext on first use: the constructor checks that the entry
 * points were loaded, then init picks a device, reads its properties, and makes the context, queue
 * and programs in that order, since each step uses results of earlier ones. The device strings are
 * also hashed into a key by a local copy of libc++'s string hash. Where the device can't make
 * two-channel images, the image methods quietly switch to one-channel images of twice the width.
 */
#include "runtime/opencl_context.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/exception.h"

namespace ubo {

namespace {

constexpr cl_context_properties kPriorityHintQcom = 0x40C9;     // CL_CONTEXT_PRIORITY_HINT_QCOM
constexpr cl_context_properties kPriorityHintLowQcom = 0x40CC;  // CL_PRIORITY_HINT_LOW_QCOM
constexpr cl_perf_hint_qcom kPerfHintNormalQcom = 0x40C4;       // CL_PERF_HINT_NORMAL_QCOM

// The instance pointer and its mutex. Made after the entry-point table so that an instance
// still alive at exit is destroyed while the table can release its objects.
struct InstanceSlot {
    // Atomic so that getInstance can read it without the mutex once an instance is published;
    // creation and release() still take the mutex.
    std::atomic<OpenclContext*> pointer{nullptr};
    std::mutex mutex;
    ~InstanceSlot() { delete pointer.exchange(nullptr); }
};

// Function-local statics are destroyed in the reverse order of their completed construction.
// Touching the entry-point table inside the initialiser therefore makes it outlive the slot, even
// when this is the first OpenCL use in the process.
InstanceSlot& instanceSlot() {
    static InstanceSlot& slot = []() -> InstanceSlot& {
        OpenclSymbols::getInstance();
        static InstanceSlot instance;
        return instance;
    }();
    return slot;
}

// Asks for the size first, then for the text. The buffer is one byte longer and zero-filled, so
// assign finds a terminator even if the driver writes none. On failure *out keeps its old value.
cl_int deviceString(cl_device_id device, cl_device_info param, std::string* out) {
    size_t size = 0;
    cl_int err = clGetDeviceInfo(device, param, 0, nullptr, &size);
    if (err != CL_SUCCESS) return err;
    std::vector<char> text(size + 1, '\0');
    err = clGetDeviceInfo(device, param, size, text.data(), nullptr);
    if (err != CL_SUCCESS) return err;
    out->assign(text.data());
    return CL_SUCCESS;
}

// libc++'s CityHash64 variant (include/__functional/hash.h, 64-bit size_t).
struct LibcxxCityHash {
    static constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
    static constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
    static constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
    static constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

    // Builds the value byte by byte, lowest address as lowest byte, so the result depends on
    // neither host byte order nor alignment: bytes 01 02 followed by six zeros give 0x0201.
    static uint64_t load64(const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    static uint32_t load32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    // Shift 0 is handled apart because v << 64 would be undefined.
    static uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }
    // Has no test for zero, so shift must be 1 to 63; its caller passes a length of 9 to 16.
    static uint64_t rotateByAtLeast1(uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }
    static uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }

    static uint64_t hashLen16(uint64_t u, uint64_t v) {
        const uint64_t mul = 0x9ddfea08eb382d69ULL;
        uint64_t a = (u ^ v) * mul;
        a ^= (a >> 47);
        uint64_t b = (v ^ a) * mul;
        b ^= (b >> 47);
        return b * mul;
    }

    // Each length class reads from both ends and lets the reads overlap, so no byte is missed and
    // none outside the input is touched. At length 9 the two 8-byte reads start at 0 and 1; at
    // length 5 the two 4-byte reads do the same. Empty input reads nothing and gives k2.
    static uint64_t hashLen0to16(const uint8_t* s, uint64_t len) {
        if (len > 8) {
            const uint64_t a = load64(s);
            const uint64_t b = load64(s + len - 8);
            return hashLen16(a, rotateByAtLeast1(b + len, static_cast<int>(len))) ^ b;
        }
        if (len >= 4) {
            const uint32_t a = load32(s);
            const uint32_t b = load32(s + len - 4);
            // The shift stays in 32 bits, as in libc++'s default ABI.
            return hashLen16(len + static_cast<uint32_t>(a << 3), b);
        }
        if (len > 0) {
            // The first, middle and last byte cover lengths 1 to 3, with repeats for the shorter
            // ones. For "abc", y is 0x61 + 0x6200 = 0x6261 and z is 3 + (0x63 << 2) = 399.
            const uint32_t y = static_cast<uint32_t>(s[0]) + (static_cast<uint32_t>(s[len >> 1]) << 8);
            const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(s[len - 1]) << 2);
            return shiftMix(y * k2 ^ z * k3) * k2;
        }
        return k2;
    }

    // Four 8-byte reads, two from the front and two from the back, cover the input. At length 17
    // they start at 0, 8, 9 and 1; at length 32 they meet without overlap. Below 16 bytes the
    // reads from the end would start before s.
    static uint64_t hashLen17to32(const uint8_t* s, uint64_t len) {
        const uint64_t a = load64(s) * k1;
        const uint64_t b = load64(s + 8);
        const uint64_t c = load64(s + len - 8) * k2;
        const uint64_t d = load64(s + len - 16) * k0;
        return hashLen16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
    }

    // Folds 32 bytes, given as four words, into the two running values a and b. The long-input
    // loop carries such pairs from block to block.
    static std::pair<uint64_t, uint64_t> weakHash32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                    uint64_t b) {
        a += w;
        b = rotate(b + a + z, 21);
        const uint64_t c = a;
        a += x;
        a += y;
        b += rotate(a, 44);
        return {a + z, b + c};
    }
    static std::pair<uint64_t, uint64_t> weakHash32(const uint8_t* s, uint64_t a, uint64_t b) {
        return weakHash32(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
    }

    // Mixes the first 32 bytes into vf and vs, and the last 32 into wf and ws, then joins the two
    // halves. At length 33 the halves share 31 bytes; at 64 they just meet.
    static uint64_t hashLen33to64(const uint8_t* s, uint64_t len) {
        uint64_t z = load64(s + 24);
        uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
        uint64_t b = rotate(a + z, 52);
        uint64_t c = rotate(a, 37);
        a += load64(s + 8);
        c += rotate(a, 7);
        a += load64(s + 16);
        const uint64_t vf = a + z;
        const uint64_t vs = b + rotate(a, 31) + c;
        a = load64(s + 16) + load64(s + len - 32);
        z += load64(s + len - 8);
        b = rotate(a + z, 52);
        c = rotate(a, 37);
        a += load64(s + len - 24);
        c += rotate(a, 7);
        a += load64(s + len - 16);
        const uint64_t wf = a + z;
        const uint64_t ws = b + rotate(a, 31) + c;
        const uint64_t r = shiftMix((vf + ws) * k2 + (wf + vs) * k0);
        return shiftMix(r * k0 + vs) * k2;
    }

    // Picks the routine by length. Above 64 bytes the state is seeded from the last 64 bytes, and
    // the loop then runs over whole blocks from the front, so no separate tail step is needed.
    static uint64_t hash(const uint8_t* s, uint64_t len) {
        if (len <= 32) return len <= 16 ? hashLen0to16(s, len) : hashLen17to32(s, len);
        if (len <= 64) return hashLen33to64(s, len);

        uint64_t x = load64(s + len - 40);
        uint64_t y = load64(s + len - 16) + load64(s + len - 56);
        uint64_t z = hashLen16(load64(s + len - 48) + len, load64(s + len - 24));
        std::pair<uint64_t, uint64_t> v = weakHash32(s + len - 64, len, z);
        std::pair<uint64_t, uint64_t> w = weakHash32(s + len - 32, y + k1, x);
        x = x * k1 + load64(s);

        // Rounds down to a multiple of 64 but leaves out the final block when the length is an
        // exact multiple, since the seeding has already read it: 65 gives 64, 128 gives 64, 129
        // gives 128. The result is at least 64 here, which the do-while needs to end at zero.
        len = (len - 1) & ~static_cast<uint64_t>(63);
        do {
            x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
            y = rotate(y + v.second + load64(s + 48), 42) * k1;
            x ^= w.second;
            y += v.first + load64(s + 40);
            z = rotate(z + w.first, 33) * k1;
            v = weakHash32(s, v.second * k1, x + w.first);
            w = weakHash32(s + 32, z + w.second, y + load64(s + 16));
            std::swap(z, x);
            s += 64;
            len -= 64;
        } while (len != 0);
        return hashLen16(hashLen16(v.first, w.first) + shiftMix(y) * k1 + z, hashLen16(v.second, w.second) + x);
    }
};

}  // namespace

// A case-sensitive substring match, so a longer device name such as "Mali-G78" still counts as
// kGpuMali.
int32_t gpuTypeFromName(const std::string& name) {
    if (name.find("Adreno") != std::string::npos) return kGpuAdreno;
    if (name.find("Mali") != std::string::npos) return kGpuMali;
    return kGpuOther;
}

// Computed by the code above and not by std::hash, so the value stays the same whichever standard
// library the program is built with.
uint64_t libcxxStringHash(const void* data, size_t length) {
    return LibcxxCityHash::hash(static_cast<const uint8_t*>(data), length);
}

// The four strings are joined in this order without separators. Changing the order or adding a
// separator gives the same device a different key.
uint64_t computeDeviceKey(const std::string& name, const std::string& vendor, const std::string& version,
                          const std::string& driverVersion) {
    const std::string all = name + vendor + version + driverVersion;
    return libcxxStringHash(all.data(), all.size());
}

// The list holds name and value pairs and must end in a zero: three entries without the priority
// hint, five with it. The hint is added only when the extension is reported, as a driver may
// refuse a property it doesn't know.
std::vector<cl_context_properties> makeContextProperties(cl_platform_id platform, const std::string& extensions) {
    std::vector<cl_context_properties> properties = {CL_CONTEXT_PLATFORM,
                                                     reinterpret_cast<cl_context_properties>(platform)};
    if (extensions.find("cl_qcom_priority_hint") != std::string::npos) {
        BLOGD("CL_CONTEXT_PRIORITY_HINT_QCOM: CL_PRIORITY_HINT_LOW_QCOM\n");
        properties.push_back(kPriorityHintQcom);
        properties.push_back(kPriorityHintLowQcom);
    }
    properties.push_back(0);
    return properties;
}

// Returns the published instance without locking when there is one. cacheDir matters only to the
// call that builds the instance; later calls ignore it.
OpenclContext* OpenclContext::getInstance(const std::string& cacheDir) {
    InstanceSlot& slot = instanceSlot();
    if (OpenclContext* existing = slot.pointer.load(std::memory_order_acquire)) return existing;
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Checked again under the lock, because another thread may have finished building while this
    // one waited.
    if (OpenclContext* existing = slot.pointer.load(std::memory_order_acquire)) return existing;
    // Held by the unique_ptr until init returns. If init throws, the half-built object is
    // destroyed and the slot stays null, so a later call starts afresh.
    std::unique_ptr<OpenclContext> made(new OpenclContext());
    made->init(cacheDir);
    OpenclContext* published = made.release();
    slot.pointer.store(published, std::memory_order_release);
    return published;
}

// Pointers obtained from getInstance earlier are invalid after this. The next getInstance builds a
// new instance.
void OpenclContext::release() {
    InstanceSlot& slot = instanceSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    delete slot.pointer.exchange(nullptr, std::memory_order_acq_rel);
}

OpenclContext::OpenclContext() {
    if (!OpenclSymbols::getInstance().loaded) UBO_THROW("Failed to load OPENCL symbols");
}

// Waits for queued work before anything it may use is released, then drops the objects in the
// reverse order of their creation. The tests on queue matter when init threw before the queue
// existed.
OpenclContext::~OpenclContext() {
    if (queue && (*queue)()) queue->finish();
    programs.clear();
    queue.reset();
    context.reset();
    device.reset();
}

// Prefers a GPU. Only with acceptAnyType does an error or empty GPU list lead to a second query
// for all device types; otherwise it ends in throwError.
cl::Device OpenclContext::selectDevice(const cl::Platform& platform, bool acceptAnyType) {
    std::vector<cl::Device> devices;
    cl_int err = platform.getDevices(CL_DEVICE_TYPE_GPU, &devices);
    if ((err != CL_SUCCESS || devices.empty()) && acceptAnyType) {
        devices.clear();
        err = platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
        if (err == CL_SUCCESS && !devices.empty()) {
            BLOGI("no GPU device on the platform, using its first device of any type");
        }
    }
    if (err != CL_SUCCESS || devices.empty()) throwError("init", __FILE__, __LINE__, "Failed to get OPENCL devices");
    return devices.front();
}

// The order is fixed by what each step needs: the extensions decide the context properties, the
// image probe needs the context, and the probe's answer must be in buildOptions before the
// programs are built. Only the first platform is considered.
void OpenclContext::init(const std::string& cacheDir) {
    std::vector<cl::Platform> platforms;
    cl_int err = cl::Platform::get(&platforms);
    if (err != CL_SUCCESS || platforms.empty()) UBO_THROW("Failed to get OPENCL platforms");

    cl::Device first = selectDevice(platforms.front(), kAcceptAnyDevice);
    if (!first()) UBO_THROW("Failed to create cl::Device");
    device.reset(new cl::Device(first));

    queryDeviceInfos();

    const std::vector<cl_context_properties> properties =
        makeContextProperties(platforms.front()(), deviceInfo.extensions);
    context.reset(new cl::Context(*device, properties.data(), nullptr, nullptr, &err));
    if (err != CL_SUCCESS || !(*context)()) UBO_THROW("Failed to create cl::Context");

    buildOptions = "-cl-std=CL2.0 -cl-mad-enable";
    deviceInfo.rgImages = probeTwoChannelImages();
    if (!deviceInfo.rgImages) {
        // The prelude's two-channel helpers then address CL_R images of twice the width.
        buildOptions += " -DZB_RG_AS_R";
        BLOGD("two-channel images are CL_R images of twice the width");
    }

    // Properties of 0 give an in-order queue without profiling.
    queue.reset(new cl::CommandQueue(*context, *device, 0, &err));
    if (err != CL_SUCCESS || !(*queue)()) UBO_THROW("Failed to create cl::CommandQueue");

    if (!buildPrograms(cacheDir)) UBO_THROW("Failed to build OPENCL program sources\n");

    // The slot is tested first because the forwarder for an empty one would answer
    // kMissingEntryPoint instead of a driver status. When the hint is available, its failure fails
    // the whole init.
    if (deviceInfo.gpuType == kGpuAdreno && OpenclSymbols::getInstance().clSetPerfHintQCOM) {
        if (clSetPerfHintQCOM((*context)(), kPerfHintNormalQcom) != CL_SUCCESS) {
            UBO_THROW("Failed to set PerfHintQCOM normal");
        }
    }
}

// The numeric limits and strings are mandatory and throw when they can't be read. Half-float
// support and device type are optional: a failed query just counts as no fp16 or not a CPU.
void OpenclContext::queryDeviceInfos() {
    const cl_device_id id = (*device)();
    cl_uint computeUnits = 0;
    const cl_int errUnits = clGetDeviceInfo(id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(cl_uint), &computeUnits, nullptr);
    const cl_int errWidth = clGetDeviceInfo(id, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(size_t),
                                            &deviceInfo.maxImage2DWidth, nullptr);
    const cl_int errHeight = clGetDeviceInfo(id, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(size_t),
                                             &deviceInfo.maxImage2DHeight, nullptr);
    deviceInfo.maxComputeUnits = computeUnits;
    BLOGD("CL_DEVICE_MAX_COMPUTE_UNITS: %lu, CL_DEVICE_IMAGE2D_MAX_WIDTH: %zu, CL_DEVICE_IMAGE2D_MAX_HEIGHT: %zu\n",
          static_cast<unsigned long>(computeUnits), deviceInfo.maxImage2DWidth, deviceInfo.maxImage2DHeight);

    // The driver reports the size in bytes of an array with one size_t per dimension: 24 bytes
    // make 3 entries where size_t is 8 bytes wide.
    size_t sizesBytes = 0;
    cl_int errSizes = clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, 0, nullptr, &sizesBytes);
    if (errSizes == CL_SUCCESS) {
        deviceInfo.maxWorkItemSizes.assign(sizesBytes / sizeof(size_t), 0);
        errSizes = clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizesBytes, deviceInfo.maxWorkItemSizes.data(),
                                   nullptr);
    }
    if (errUnits != CL_SUCCESS || errWidth != CL_SUCCESS || errHeight != CL_SUCCESS || errSizes != CL_SUCCESS) {
        UBO_THROW("Failed to get device infos");
    }

    cl_device_fp_config halfConfig = 0;
    deviceInfo.fp16 = clGetDeviceInfo(id, CL_DEVICE_HALF_FP_CONFIG, sizeof(halfConfig), &halfConfig, nullptr) ==
                          CL_SUCCESS &&
                      halfConfig != 0;

    if (deviceString(id, CL_DEVICE_NAME, &deviceInfo.name) != CL_SUCCESS) UBO_THROW("Failed to get device name");
    BLOGD("CL_DEVICE_NAME: %s\n", deviceInfo.name.c_str());
    if (deviceString(id, CL_DEVICE_VENDOR, &deviceInfo.vendor) != CL_SUCCESS) UBO_THROW("Failed to get device vendor");
    BLOGD("CL_DEVICE_VENDOR: %s\n", deviceInfo.vendor.c_str());
    if (deviceString(id, CL_DEVICE_VERSION, &deviceInfo.version) != CL_SUCCESS) {
        UBO_THROW("Failed to get device version");
    }
    BLOGD("CL_DEVICE_VERSION: %s\n", deviceInfo.version.c_str());
    if (deviceString(id, CL_DRIVER_VERSION, &deviceInfo.driverVersion) != CL_SUCCESS) {
        UBO_THROW("Failed to get driver version");
    }
    BLOGD("CL_DRIVER_VERSION: %s\n", deviceInfo.driverVersion.c_str());
    if (deviceString(id, CL_DEVICE_EXTENSIONS, &deviceInfo.extensions) != CL_SUCCESS) {
        UBO_THROW("Failed to get device extensions");
    }
    BLOGD("CL_DEVICE_EXTENSIONS: %s\n", deviceInfo.extensions.c_str());

    // The type is a bit field, hence the mask. A CPU device is classed as kGpuOther whatever its
    // name contains, which also keeps it away from the Adreno performance hint in init.
    cl_device_type type = 0;
    deviceInfo.cpuDevice = clGetDeviceInfo(id, CL_DEVICE_TYPE, sizeof(type), &type, nullptr) == CL_SUCCESS &&
                           (type & CL_DEVICE_TYPE_CPU) != 0;
    deviceInfo.gpuType = deviceInfo.cpuDevice ? kGpuOther : gpuTypeFromName(deviceInfo.name);
    deviceInfo.deviceKey =
        computeDeviceKey(deviceInfo.name, deviceInfo.vendor, deviceInfo.version, deviceInfo.driverVersion);
}

// Finds out by making a 2x2 CL_RG image of 8-bit channels and releasing it at once. A null context
// counts as no support.
bool supportsTwoChannelImages(cl_context context) {
    if (!context) return false;
    cl_image_format format{CL_RG, CL_UNORM_INT8};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 2;
    desc.image_height = 2;
    cl_int err = CL_SUCCESS;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
    if (image) clReleaseMemObject(image);
    return err == CL_SUCCESS && image != nullptr;
}

bool OpenclContext::probeTwoChannelImages() { return supportsTwoChannelImages((*context)()); }

// Leaves other channel orders alone. A CL_RG image 100 wide becomes a CL_R image 200 wide, which
// holds the same bytes per row, so a row pitch given by the caller still fits.
void OpenclContext::mapTwoChannel(size_t* width, cl_channel_order* order) const {
    if (*order == CL_RG && !deviceInfo.rgImages) {
        *order = CL_R;
        *width *= 2;
    }
}

// Queues the kernel and returns without waiting for it; a caller who needs completion can use
// event. Both size vectors must hold exactly two positive values.
void OpenclContext::enqueueKernel2D(cl::Kernel& kernel, const std::vector<int>& globalSize,
                                    const std::vector<int>& localSize, cl::Event* event) {
    constexpr size_t N = 2;
    UBO_CHECK(N == globalSize.size());
    UBO_CHECK(N == localSize.size());
    int rounded[N];
    for (size_t i = 0; i < N; ++i) {
        UBO_CHECK(globalSize[i] > 0);
        UBO_CHECK(localSize[i] > 0);
        // Rounds up to a multiple of the local size: 100 with local size 16 gives 115 / 16 * 16 =
        // 112. The kernel thus also runs for ids from globalSize up to the rounded size.
        rounded[i] = (globalSize[i] + localSize[i] - 1) / localSize[i] * localSize[i];
    }
    const cl_int err = queue->enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange(rounded[0], rounded[1]),
                                                   cl::NDRange(localSize[0], localSize[1]), nullptr, event);
    if (err != CL_SUCCESS) UBO_THROW(concatStr("enqueueNDRangeKernel failed, err ", err));
}

// The cl::Buffer takes over the reference that clCreateBuffer returned, so the memory object is
// released with the last shared_ptr.
std::shared_ptr<cl::Buffer> OpenclContext::allocateBuffer(size_t size, cl_mem_flags flags, void* hostPtr) {
    kel::ScopeTrace trace("allocateBuffer");
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateBuffer((*context)(), flags, size, hostPtr, &err);
    if (err != CL_SUCCESS || !mem) UBO_THROW(concatStr("allocateBuffer failed, err ", err));
    return std::make_shared<cl::Buffer>(mem);
}

// Adds no retain: the caller gives up its own reference to mem to the returned wrapper.
std::shared_ptr<cl::Buffer> OpenclContext::wrapBuffer(cl_mem mem) { return std::make_shared<cl::Buffer>(mem); }

std::shared_ptr<cl::Image2D> OpenclContext::allocateImage2D(size_t width, size_t height, cl_channel_order order,
                                                            cl_channel_type type, cl_mem_flags flags, int rowPitch,
                                                            void* hostPtr) {
    kel::ScopeTrace trace("allocateImage2D");
    // Must come before the limit checks, which apply to the width really created. With a maximum
    // of 16384, a CL_RG image mapped to CL_R can be at most 8192 wide.
    mapTwoChannel(&width, &order);
    UBO_CHECK(width <= device_info().maxImage2DWidth);
    UBO_CHECK(height <= device_info().maxImage2DHeight);
    cl_image_format format{order, type};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_row_pitch = static_cast<size_t>(rowPitch);
    cl_int err = CL_SUCCESS;
    cl_mem mem = clCreateImage((*context)(), flags, &format, &desc, hostPtr, &err);
    if (err != CL_SUCCESS || !mem) UBO_THROW(concatStr("allocateImage2Dfailed, err ", err));
    return std::make_shared<cl::Image2D>(mem);
}

// Makes an image view over the memory of source and copies nothing, so writes through one show up
// in the other. rowPitch is in bytes and describes how the rows lie in the buffer.
std::shared_ptr<cl::Image2D> OpenclContext::Buffer2Image2D(size_t width, size_t height, cl_channel_order order,
                                                           cl_channel_type type, int rowPitch,
                                                           const cl::Buffer& source) {
    kel::ScopeTrace trace("Buffer2Image2D");
    mapTwoChannel(&width, &order);
    UBO_CHECK(width <= device_info().maxImage2DWidth);
    UBO_CHECK(height <= device_info().maxImage2DHeight);
    cl_image_format format{order, type};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_row_pitch = static_cast<size_t>(rowPitch);
    desc.buffer = source();
    cl_int err = CL_SUCCESS;
    // Flags of 0 let the image inherit the access flags of the buffer.
    cl_mem mem = clCreateImage((*context)(), 0, &format, &desc, nullptr, &err);
    if (err != CL_SUCCESS || !mem) UBO_THROW(concatStr("Buffer2Image2D, err ", err));
    return std::make_shared<cl::Image2D>(mem);
}

}  // namespace ubo
