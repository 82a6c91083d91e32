// Image-quality stand-in. Settings (JSON, all optional): "createNull", "initRet", "processRet",
// "getParamRet"; "count" results (default: the faces sent) with "scores" by face position
// (default 0); "nullItems" answers the count with no items.
#include <cstring>
#include <vector>

#include "sibling_record.h"

namespace {

using namespace sibling;

constexpr uint32_t kKeyGetResult = 0x20100;
constexpr size_t kItemBytes = 256;

struct TondInstance : Instance {
    using Instance::Instance;
    // Face count of the last Process, used as the default number of results; it is 0 until then.
    int32_t facesSent = 0;
    // Backs the pointer that GetParam hands out, so it must not change while the caller still
    // reads the items.
    std::vector<uint8_t> items;
};

}  // namespace

SIBLING_EXPORT void* zamuTondCreate(void* createRecord) { return createInstance<TondInstance>(createRecord); }

SIBLING_EXPORT int32_t zamuTondSetDebugLevel(int32_t) { return 0; }

// Records the key alone; the value is not read, so it may be null.
SIBLING_EXPORT int32_t zamuTondSetParam(void* handle, uint32_t key, void*) {
    TondInstance* inst = instanceOf<TondInstance>(handle);
    if (inst == nullptr) return -1;
    cJSON* call = newCall("SetParam");
    cJSON_AddNumberToObject(call, "key", key);
    inst->record.add(call);
    return 0;
}

SIBLING_EXPORT int32_t zamuTondInit(void* handle, void* initRecord) {
    TondInstance* inst = instanceOf<TondInstance>(handle);
    if (inst == nullptr) return -1;
    cJSON* call = newCall("Init");
    cJSON* words = cJSON_AddArrayToObject(call, "words");
    // Four ints, at 0, 4, 8 and 12.
    for (size_t off = 0; off < 16; off += 4) cJSON_AddItemToArray(words, cJSON_CreateNumber(i32At(initRecord, off)));
    inst->record.add(call);
    return intOr(inst->settings, "initRet", 0);
}

SIBLING_EXPORT int32_t zamuTondProcess(void* handle, void* processRecord) {
    TondInstance* inst = instanceOf<TondInstance>(handle);
    if (inst == nullptr) return -1;
    const void* r = processRecord;
    cJSON* call = newCall("Process");
    addImageBlock(call, r, 0);
    const int32_t n = i32At(r, 136);
    cJSON_AddNumberToObject(call, "faceNum", n);
    cJSON_AddNumberToObject(call, "rotation", i32At(r, 152));
    // Covers the bytes that are not recorded as fields of their own: planes 2 and 3 from 32,
    // strides 2 and 3 from 56 and on to 128, and the gaps after the face count at 140 and after
    // the rotation at 156.
    const bool zero = zeroRange(r, 32, 48) && zeroRange(r, 56, 128) && zeroRange(r, 140, 144) &&
                      zeroRange(r, 156, 160);
    cJSON_AddBoolToObject(call, "zeroElsewhere", zero);
    const void* boxes = ptrAt(r, 128);
    const void* rolls = ptrAt(r, 144);
    cJSON* boxList = cJSON_AddArrayToObject(call, "boxes");
    cJSON* rollList = cJSON_AddArrayToObject(call, "rolls");
    // A null array or a count below 1 leaves both lists empty, while faceNum still shows the count
    // that was sent.
    for (int32_t i = 0; i < n && boxes != nullptr && rolls != nullptr; ++i) {
        cJSON* box = cJSON_CreateArray();
        // Boxes are four ints each, 16 bytes apart: the third int of box 2 is at 2 * 16 + 8 = 40.
        for (int k = 0; k < 4; ++k) cJSON_AddItemToArray(box, cJSON_CreateNumber(i32At(boxes, 16 * i + 4 * k)));
        cJSON_AddItemToArray(boxList, box);
        cJSON_AddItemToArray(rollList, cJSON_CreateNumber(i32At(rolls, 4 * i)));
    }
    // Stored even when processRet reports a failure, so the default count follows the latest call
    // either way.
    inst->facesSent = n;
    inst->record.add(call);
    return intOr(inst->settings, "processRet", 0);
}

SIBLING_EXPORT int32_t zamuTondGetParam(void* handle, uint32_t key, void* value) {
    TondInstance* inst = instanceOf<TondInstance>(handle);
    if (inst == nullptr) return -1;
    cJSON* call = newCall("GetParam");
    cJSON_AddNumberToObject(call, "key", key);
    // Has to come before the writes to value below, or it would see the answer instead of what the
    // caller passed in.
    cJSON_AddBoolToObject(call, "resultZero", zeroRange(value, 0, 16));
    inst->record.add(call);
    // Tested after recording, so a call with another key still leaves its entry.
    if (key != kKeyGetResult) return -2;
    const int32_t ret = intOr(inst->settings, "getParamRet", 0);
    if (ret != 0) return ret;
    const int32_t count = intOr(inst->settings, "count", inst->facesSent);
    const cJSON* scores = cJSON_GetObjectItemCaseSensitive(inst->settings, "scores");
    // One zeroed block for all items, 768 bytes for a count of 3; a negative count gives an empty
    // one.
    inst->items.assign(static_cast<size_t>(count > 0 ? count : 0) * kItemBytes, 0);
    for (int32_t i = 0; i < count; ++i) {
        const cJSON* s = cJSON_GetArrayItem(scores, i);
        const float score = cJSON_IsNumber(s) ? static_cast<float>(s->valuedouble) : 0.0f;
        // The score sits 4 bytes into its item, so that of item 2 is at 2 * 256 + 4 = 516. The
        // rest of the item stays zero.
        std::memcpy(inst->items.data() + kItemBytes * i + 4, &score, sizeof(score));
    }
    putI32(value, 0, count);
    // The pointer holds until a later GetParam refills the items or Destroy ends the instance.
    putPtr(value, 8, flagOr(inst->settings, "nullItems") ? nullptr : inst->items.data());
    return 0;
}

SIBLING_EXPORT int32_t zamuTondAbort(void* handle) { return instanceOf<TondInstance>(handle) != nullptr ? 0 : -1; }

SIBLING_EXPORT int32_t zamuTondUninit(void* handle) { return recordOnly<TondInstance>(handle, "Uninit"); }

SIBLING_EXPORT int32_t zamuTondDestroy(void* handle) { return recordOnly<TondInstance>(handle, "Destroy"); }

SIBLING_EXPORT int32_t zamuTondGetLastError(void*) { return 0; }

#ifndef SIBLING_WITHOUT_VERSION
SIBLING_EXPORT const void* zamuTondGetVersion() {
    // Waits in the pending list and so stands ahead of the Create entry in the next instance's
    // record.
    Recorder::addPending(newCall("GetVersion"));
    return versionRecord("tond-standin", "1.0.0");
}
#endif
