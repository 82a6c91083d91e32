// Moire stand-in. Settings (JSON, all optional): "createNull", "initRet"; "faces" by face index
// (the number after the last "_" of the dump name) with "processRet", "getParamRet", "count"
// (default 2), "values" (default 0s) and "nullValues". Every crop byte is summed.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sibling_record.h"

namespace {

using namespace sibling;

constexpr uint32_t kKeyDumpName = 0x20001;
constexpr uint32_t kKeyGetOptResult = 0x20109;
constexpr int32_t kFormatR8G8B8 = 2;
constexpr int32_t kFormatNV12 = 17;
constexpr int32_t kFormatNV21 = 18;

// Carries state from one call to the next: the dump name set last picks the face whose settings
// Process and GetParam then use.
struct RixInstance : Instance {
    using Instance::Instance;
    // The settings of the face named last, or null.
    const cJSON* face() const {
        // cJSON lookups accept a null object, so a missing "faces" or an unknown face gives null,
        // and intOr then falls back to its default.
        return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(settings, "faces"),
                                                faceName.c_str());
    }
    std::string faceName;
    // Backs the pointer that GetParam hands out, which holds until a later GetParam refills the
    // list or Destroy ends the instance.
    std::vector<int32_t> values;
};

// Sum of the crop's bytes: rows of width pixels in plane 0 and, for NV12 and NV21, half as many
// chroma rows in plane 1.
double cropSum(const void* block) {
    const int32_t format = i32At(block, 4);
    const int32_t width = i32At(block, 8);
    const int32_t height = i32At(block, 12);
    // Three bytes a pixel for R8G8B8 and one for other formats: a width of 640 gives 1920 or 640.
    const int64_t rowBytes = static_cast<int64_t>(width) * (format == kFormatR8G8B8 ? 3 : 1);
    double sum = 0;
    auto plane = [&](int index, int32_t rows) {
        const uint8_t* p = static_cast<const uint8_t*>(ptrAt(block, 16 + 8 * index));
        const int32_t stride = i32At(block, 48 + 4 * index);
        if (p == nullptr) return;
        for (int32_t y = 0; y < rows; ++y) {
            // Only the row's own bytes are added; the stride leads to the next row, so padding is
            // not counted. The row offset is computed in 64 bits to keep large planes from
            // overflowing.
            for (int64_t x = 0; x < rowBytes; ++x) sum += p[static_cast<int64_t>(y) * stride + x];
        }
    };
    plane(0, height);
    // These formats interleave two half-width chroma samples, so a chroma row is also width bytes
    // long; a height of 480 adds 240 rows.
    if (format == kFormatNV12 || format == kFormatNV21) plane(1, height / 2);
    return sum;
}

}  // namespace

SIBLING_EXPORT void* zamuRixCreate(void* createRecord) { return createInstance<RixInstance>(createRecord); }

SIBLING_EXPORT int32_t zamuRixSetDebugLevel(int32_t) { return 0; }

SIBLING_EXPORT int32_t zamuRixSetParam(void* handle, uint32_t key, void* value) {
    RixInstance* inst = instanceOf<RixInstance>(handle);
    if (inst == nullptr) return -1;
    cJSON* call = newCall("SetParam");
    cJSON_AddNumberToObject(call, "key", key);
    if (key == kKeyDumpName) {
        const char* name = static_cast<const char*>(value);
        cJSON_AddStringToObject(call, "name", name);
        // "crop_12" selects face "12"; a name without "_" is used whole.
        const char* cut = std::strrchr(name, '_');
        inst->faceName = cut != nullptr ? cut + 1 : name;
    } else {
        // For the other keys, value must point to at least four readable bytes.
        cJSON_AddNumberToObject(call, "value", i32At(value, 0));
    }
    inst->record.add(call);
    return 0;
}

SIBLING_EXPORT int32_t zamuRixInit(void* handle, void* initRecord) {
    RixInstance* inst = instanceOf<RixInstance>(handle);
    if (inst == nullptr) return -1;
    const void* r = initRecord;
    cJSON* call = newCall("Init");
    cJSON_AddNumberToObject(call, "magic", static_cast<double>(u64At(r, 0)));
    cJSON_AddNumberToObject(call, "width", i32At(r, 8));
    cJSON_AddNumberToObject(call, "height", i32At(r, 12));
    cJSON_AddNumberToObject(call, "format", i32At(r, 16));
    cJSON_AddBoolToObject(call, "zeroElsewhere", zeroRange(r, 20, 88));
    // Recorded before initRet is looked up, so a call that is set to fail is in the record too.
    inst->record.add(call);
    return intOr(inst->settings, "initRet", 0);
}

SIBLING_EXPORT int32_t zamuRixProcess(void* handle, void* processRecord) {
    RixInstance* inst = instanceOf<RixInstance>(handle);
    if (inst == nullptr) return -1;
    const uint8_t* r = static_cast<const uint8_t*>(processRecord);
    cJSON* call = newCall("Process");
    cJSON_AddStringToObject(call, "face", inst->faceName.c_str());
    cJSON_AddNumberToObject(call, "rotation", i32At(r, 0));
    addImageBlock(call, r, 16);
    // The image block takes bytes 16 to 79, so this covers the gap after the rotation and
    // everything from 80 up to 496.
    cJSON_AddBoolToObject(call, "zeroElsewhere", zeroRange(r, 4, 16) && zeroRange(r, 80, 496));
    cJSON_AddNumberToObject(call, "byteSum", cropSum(r + 16));
    inst->record.add(call);
    return intOr(inst->face(), "processRet", 0);
}

SIBLING_EXPORT int32_t zamuRixGetParam(void* handle, uint32_t key, void* value) {
    RixInstance* inst = instanceOf<RixInstance>(handle);
    if (inst == nullptr) return -1;
    cJSON* call = newCall("GetParam");
    cJSON_AddNumberToObject(call, "key", key);
    // Read before anything is written to value, so it shows whether the caller had cleared the 80
    // bytes.
    cJSON_AddBoolToObject(call, "resultZero", zeroRange(value, 0, 80));
    inst->record.add(call);
    if (key != kKeyGetOptResult) return -2;
    const cJSON* face = inst->face();
    const int32_t ret = intOr(face, "getParamRet", 0);
    if (ret != 0) return ret;
    const int32_t count = intOr(face, "count", 2);
    const cJSON* values = cJSON_GetObjectItemCaseSensitive(face, "values");
    // A negative count gives an empty list. Entries that are absent or not numbers stay 0: count 3
    // with values [5, 7] gives 5, 7, 0.
    inst->values.assign(static_cast<size_t>(count > 0 ? count : 0), 0);
    for (int32_t i = 0; i < count; ++i) {
        const cJSON* v = cJSON_GetArrayItem(values, i);
        if (cJSON_IsNumber(v)) inst->values[i] = static_cast<int32_t>(v->valuedouble);
    }
    // The count goes out as configured, even when it is negative or the pointer beside it is null.
    putI32(value, 0, count);
    putPtr(value, 8, flagOr(face, "nullValues") ? nullptr : inst->values.data());
    return 0;
}

// Leaves no entry in the call record, unlike Uninit and Destroy.
SIBLING_EXPORT int32_t zamuRixAbort(void* handle) { return instanceOf<RixInstance>(handle) != nullptr ? 0 : -1; }

SIBLING_EXPORT int32_t zamuRixUninit(void* handle) { return recordOnly<RixInstance>(handle, "Uninit"); }

SIBLING_EXPORT int32_t zamuRixDestroy(void* handle) { return recordOnly<RixInstance>(handle, "Destroy"); }

SIBLING_EXPORT int32_t zamuRixGetLastError(void*) { return 0; }

#ifndef SIBLING_WITHOUT_VERSION
SIBLING_EXPORT const void* zamuRixGetVersion() {
    // There is no handle to find a record by, so the entry goes to the pending list even while an
    // instance is live.
    Recorder::addPending(newCall("GetVersion"));
    return versionRecord("rix-standin", "1.0.0");
}
#endif
