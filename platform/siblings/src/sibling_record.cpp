/*
 * Reads and writes binary records at byte offsets and keeps a JSON record of the calls made on a
 * library instance. An entry starts in newCall, gets its fields from the caller and passes to a
 * Recorder, which then owns it and rewrites its file. Entries made without an instance gather in
 * gPending until the next Recorder adopts them or dropPending frees them. Nothing here takes a
 * lock, so callers must not use it from several threads at once.
 */
#include "sibling_record.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace sibling {

namespace {

cJSON* gPending = nullptr;  // calls waiting for the next instance

}  // namespace

int32_t i32At(const void* record, size_t offset) {
    int32_t v;
    // memcpy reads at any offset, with no need for alignment or a matching type; the other
    // accessors rely on the same.
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof(v));
    return v;
}

uint64_t u64At(const void* record, size_t offset) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof(v));
    return v;
}

const void* ptrAt(const void* record, size_t offset) {
    const void* v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof(v));
    return v;
}

void putI32(void* record, size_t offset, int32_t value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(value));
}

void putPtr(void* record, size_t offset, const void* value) {
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(value));
}

bool zeroRange(const void* record, size_t from, size_t to) {
    const uint8_t* p = static_cast<const uint8_t*>(record);
    for (size_t i = from; i < to; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

std::string ptrText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

cJSON* loadSettings(const char* path) {
    if (path == nullptr) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return nullptr;
    std::vector<char> text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) text.insert(text.end(), chunk, chunk + got);
    std::fclose(f);
    // cJSON_Parse needs terminated text; an empty file becomes an empty string, which does not
    // parse and gives null.
    text.push_back('\0');
    return cJSON_Parse(text.data());
}

int32_t intOr(const cJSON* object, const char* name, int32_t fallback) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    // Fractions are cut, so 2.7 gives 2; a number in quotes is not a number here and gives the
    // fallback.
    return cJSON_IsNumber(item) ? static_cast<int32_t>(item->valuedouble) : fallback;
}

bool flagOr(const cJSON* object, const char* name) {
    // Only a JSON true counts; 1 or "true" in quotes gives false.
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, name));
}

cJSON* newCall(const char* name) {
    cJSON* call = cJSON_CreateObject();
    cJSON_AddStringToObject(call, "fn", name);
    return call;
}

// settingsPath must not be null; createInstance makes sure of that by loading the settings from it
// first.
Recorder::Recorder(const char* settingsPath)
    : path_(std::string(settingsPath) + ".calls.json"), doc_(cJSON_CreateObject()) {
    calls_ = gPending != nullptr ? gPending : cJSON_CreateArray();
    // doc_ is about to own the list, so the pending pointer is cleared; otherwise two owners would
    // delete it.
    gPending = nullptr;
    cJSON_AddItemToObject(doc_, "calls", calls_);
}

Recorder::~Recorder() { cJSON_Delete(doc_); }

void Recorder::add(cJSON* call) {
    cJSON_AddItemToArray(calls_, call);
    // Writing after each entry keeps the file current even if the process ends without a Destroy.
    write();
}

void Recorder::addPending(cJSON* call) {
    if (gPending == nullptr) gPending = cJSON_CreateArray();
    cJSON_AddItemToArray(gPending, call);
}

void Recorder::dropPending() {
    cJSON_Delete(gPending);
    gPending = nullptr;
}

void Recorder::write() const {
    char* text = cJSON_Print(doc_);
    // Returns before the file is opened, which would empty it, so the previous text stays.
    if (text == nullptr) return;
    if (FILE* f = std::fopen(path_.c_str(), "wb")) {
        std::fputs(text, f);
        std::fclose(f);
    }
    // cJSON_Print allocates through cJSON's own hooks, so the text has to go back through
    // cJSON_free.
    cJSON_free(text);
}

namespace {

void addText(cJSON* call, const char* name, const void* text) {
    // Keeps a null pointer apart from an empty text: the first is recorded as null, the second as
    // "".
    if (text == nullptr) {
        cJSON_AddNullToObject(call, name);
    } else {
        cJSON_AddStringToObject(call, name, static_cast<const char*>(text));
    }
}

}  // namespace

cJSON* createCall(const void* record) {
    cJSON* call = newCall("Create");
    cJSON_AddStringToObject(call, "allocCtx", ptrText(ptrAt(record, 0)).c_str());
    addText(call, "path", ptrAt(record, 8));
    addText(call, "dumpDir", ptrAt(record, 16));
    addText(call, "dumpName", ptrAt(record, 24));
    cJSON_AddBoolToObject(call, "unsetZero", u64At(record, 32) == 0);
    cJSON_AddNumberToObject(call, "logLevel", i32At(record, 40));
    return call;
}

const char* settingsPath(const void* record) { return static_cast<const char*>(ptrAt(record, 8)); }

// Four plane pointers start at +16 and four strides at +48, so the block is 64 bytes long. With
// offset 16, plane 1 is at 40 and stride 1 at 68.
void addImageBlock(cJSON* call, const void* record, size_t offset) {
    cJSON_AddNumberToObject(call, "lead", i32At(record, offset));
    cJSON_AddNumberToObject(call, "format", i32At(record, offset + 4));
    cJSON_AddNumberToObject(call, "width", i32At(record, offset + 8));
    cJSON_AddNumberToObject(call, "height", i32At(record, offset + 12));
    cJSON* planes = cJSON_AddArrayToObject(call, "planes");
    cJSON* strides = cJSON_AddArrayToObject(call, "strides");
    for (int i = 0; i < 4; ++i) {
        // Addresses are recorded as text because a cJSON number is a double and cannot hold every
        // 64-bit value exactly.
        cJSON_AddItemToArray(planes, cJSON_CreateString(ptrText(ptrAt(record, offset + 16 + 8 * i)).c_str()));
        cJSON_AddItemToArray(strides, cJSON_CreateNumber(i32At(record, offset + 48 + 4 * i)));
    }
}

const void* versionRecord(const char* name, const char* version) {
    struct Record {
        uint8_t head[16];
        const char* name;
        const char* version;
    };
    // One record serves all calls: a later call overwrites it, and the texts are not copied, so
    // they must outlive it.
    static Record record;
    record = Record{{}, name, version};
    return &record;
}

}  // namespace sibling
