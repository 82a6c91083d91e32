// Shared parts of the sibling stand-ins: reading records at byte offsets, the settings file and
// the call record written beside it.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define SIBLING_EXPORT extern "C" __attribute__((visibility("default")))

namespace sibling {

int32_t i32At(const void* record, size_t offset);
uint64_t u64At(const void* record, size_t offset);
const void* ptrAt(const void* record, size_t offset);
void putI32(void* record, size_t offset, int32_t value);
void putPtr(void* record, size_t offset, const void* value);
// Whether bytes [from, to) of the record are all zero.
bool zeroRange(const void* record, size_t from, size_t to);
// "0x..." of the address, "0x0" for null.
std::string ptrText(const void* p);

// The settings document at path; null when the file is missing or not JSON.
cJSON* loadSettings(const char* path);
// An int member of object, or fallback.
int32_t intOr(const cJSON* object, const char* name, int32_t fallback);
bool flagOr(const cJSON* object, const char* name);

// A call entry {"fn": name}.
cJSON* newCall(const char* name);

// The calls of one instance, rewritten to "<settings path>.calls.json" after every call. Calls
// made before the instance exists (GetVersion) wait in a pending list taken by the next instance.
class Recorder {
public:
    explicit Recorder(const char* settingsPath);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    void add(cJSON* call);

    static void addPending(cJSON* call);
    static void dropPending();

private:
    void write() const;
    std::string path_;
    cJSON* doc_;
    cJSON* calls_;
};

// The create record's fields, read at their offsets: allocator context, three texts, the unset
// eight bytes and the log level.
cJSON* createCall(const void* record);
// The text at +8 of the create record, or null.
const char* settingsPath(const void* record);

// The image block at offset of a record: leading word, format, size, planes and strides.
void addImageBlock(cJSON* call, const void* record, size_t offset);

// One library instance: its settings and its call record; a library has at most one live.
struct Instance {
    Instance(const char* path, cJSON* s) : settings(s), record(path) {}
    virtual ~Instance() { cJSON_Delete(settings); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    cJSON* settings;
    Recorder record;
};

template <class T>
T*& liveInstance() {
    static T* live = nullptr;
    return live;
}

// The live instance behind handle; null for any other handle.
template <class T>
T* instanceOf(void* handle) {
    T* live = liveInstance<T>();
    return handle != nullptr && handle == live ? live : nullptr;
}

// Create: records the call beside the settings; null without settings or when they ask for it.
template <class T>
void* createInstance(void* createRecord) {
    cJSON* call = createCall(createRecord);
    const char* path = settingsPath(createRecord);
    cJSON* settings = loadSettings(path);
    if (settings == nullptr) {
        cJSON_Delete(call);
        Recorder::dropPending();
        return nullptr;
    }
    T* inst = new T(path, settings);
    inst->record.add(call);
    if (flagOr(settings, "createNull")) {
        delete inst;
        return nullptr;
    }
    liveInstance<T>() = inst;
    return inst;
}

// A call that only records its name; Destroy also ends the instance.
template <class T>
int32_t recordOnly(void* handle, const char* fn) {
    T* inst = instanceOf<T>(handle);
    if (inst == nullptr) return -1;
    inst->record.add(newCall(fn));
    if (std::string(fn) == "Destroy") {
        delete inst;
        liveInstance<T>() = nullptr;
    }
    return 0;
}

// A static version record whose texts at +16 and +24 are name and version.
const void* versionRecord(const char* name, const char* version);

}  // namespace sibling
