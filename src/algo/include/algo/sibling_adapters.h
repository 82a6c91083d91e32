// The image-quality and moire sibling libraries: their records, the loaded entry points and the
// per-frame calls that score the faces or flag their moire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/face_item.h"
#include "vimage.h"

// The create record handed to both libraries. Allocator context and log level are set at
// create; the three texts before every frame.
struct AdapterRequest {
    void* pAllocCtx;
    const char* path;      // the library's configuration file
    const char* dumpDir;   // the debugger's dump path followed by "/"
    const char* dumpName;  // the debugger's dump-file prefix followed by "_iqa" or "_rix"
    uint8_t unused[8];
    int32_t logLevel;
    int32_t pad;
};
static_assert(sizeof(AdapterRequest) == 48, "AdapterRequest layout");
static_assert(offsetof(AdapterRequest, path) == 8, "AdapterRequest layout");
static_assert(offsetof(AdapterRequest, dumpDir) == 16, "AdapterRequest layout");
static_assert(offsetof(AdapterRequest, dumpName) == 24, "AdapterRequest layout");
static_assert(offsetof(AdapterRequest, unused) == 32, "AdapterRequest layout");
static_assert(offsetof(AdapterRequest, logLevel) == 40, "AdapterRequest layout");

// The image block both libraries read: a leading word, format, size, planes and strides.
struct SiblingImageBlock {
    int32_t lead;
    int32_t format;
    int32_t width;
    int32_t height;
    uint8_t* planes[4];
    int32_t strides[4];
};
static_assert(sizeof(SiblingImageBlock) == 64, "SiblingImageBlock layout");
static_assert(offsetof(SiblingImageBlock, planes) == 16, "SiblingImageBlock layout");
static_assert(offsetof(SiblingImageBlock, strides) == 48, "SiblingImageBlock layout");

// The version record of both libraries; the two texts are logged.
struct SiblingVersion {
    uint8_t head[16];
    const char* name;
    const char* version;
};
static_assert(offsetof(SiblingVersion, name) == 16, "SiblingVersion layout");
static_assert(offsetof(SiblingVersion, version) == 24, "SiblingVersion layout");

// ---- image-quality library

constexpr uint32_t kTondKeyGetResult = 0x20100;
constexpr int32_t kTondMaxFaces = 64;

struct TondInitRecord {
    int32_t one;  // always 1
    int32_t format;
    int32_t width;
    int32_t height;
};
static_assert(sizeof(TondInitRecord) == 16, "TondInitRecord layout");

struct TondProcessRecord {
    SiblingImageBlock image;
    uint8_t reserved[64];
    const int32_t* boxes;  // faceNum boxes of left, top, right, bottom
    int32_t faceNum;
    int32_t pad0;
    const int32_t* rolls;  // faceNum roll angles
    int32_t rotation;      // device rotation in degrees
    int32_t pad1;
};
static_assert(sizeof(TondProcessRecord) == 160, "TondProcessRecord layout");
static_assert(offsetof(TondProcessRecord, boxes) == 128, "TondProcessRecord layout");
static_assert(offsetof(TondProcessRecord, faceNum) == 136, "TondProcessRecord layout");
static_assert(offsetof(TondProcessRecord, rolls) == 144, "TondProcessRecord layout");
static_assert(offsetof(TondProcessRecord, rotation) == 152, "TondProcessRecord layout");

struct TondResultItem {
    int32_t lead;
    float score;
    uint8_t rest[248];
};
static_assert(sizeof(TondResultItem) == 256, "TondResultItem layout");
static_assert(offsetof(TondResultItem, score) == 4, "TondResultItem layout");

struct TondResult {
    int32_t count;
    int32_t pad;
    const TondResultItem* items;
};
static_assert(offsetof(TondResult, items) == 8, "TondResult layout");

// ---- moire library

constexpr uint32_t kRixKeySetMode = 0x10003;
constexpr uint32_t kRixKeySetDumpName = 0x20001;
constexpr uint32_t kRixKeyGetOptResult = 0x20109;

struct RixInitRecord {
    uint64_t magic;  // always 1024
    int32_t width;
    int32_t height;
    int32_t format;
    uint8_t reserved[68];
};
static_assert(sizeof(RixInitRecord) == 88, "RixInitRecord layout");
static_assert(offsetof(RixInitRecord, width) == 8, "RixInitRecord layout");
static_assert(offsetof(RixInitRecord, format) == 16, "RixInitRecord layout");

struct RixProcessRecord {
    int32_t rotation;  // device rotation in degrees
    uint8_t reserved0[12];
    SiblingImageBlock image;  // the face crop
    uint8_t reserved1[416];
};
static_assert(sizeof(RixProcessRecord) == 496, "RixProcessRecord layout");
static_assert(offsetof(RixProcessRecord, image) == 16, "RixProcessRecord layout");
static_assert(offsetof(RixProcessRecord, image) + offsetof(SiblingImageBlock, strides) == 64,
              "RixProcessRecord layout");

struct RixResult {
    int32_t count;
    int32_t pad;
    const int32_t* values;
    uint8_t reserved[64];
};
static_assert(sizeof(RixResult) == 80, "RixResult layout");
static_assert(offsetof(RixResult, values) == 8, "RixResult layout");

// ---- the loaded libraries

// The eleven entry points of a sibling library, in the order they are looked up.
class SiblingLibrary {
public:
    using CreateFn = void* (*)(void* createRecord);
    using SetDebugLevelFn = int32_t (*)(int32_t level);
    using ParamFn = int32_t (*)(void* handle, uint32_t key, void* value);
    using RecordFn = int32_t (*)(void* handle, void* record);
    using HandleFn = int32_t (*)(void* handle);
    // The library declares no record type: it returns an address laid out as SiblingVersion.
    using VersionFn = const void* (*)();

    SiblingLibrary(const SiblingLibrary&) = delete;
    SiblingLibrary& operator=(const SiblingLibrary&) = delete;

    CreateFn create = nullptr;
    SetDebugLevelFn setDebugLevel = nullptr;
    ParamFn setParam = nullptr;
    ParamFn getParam = nullptr;
    RecordFn init = nullptr;
    RecordFn process = nullptr;
    HandleFn abortRun = nullptr;
    HandleFn uninit = nullptr;
    HandleFn destroy = nullptr;
    HandleFn getLastError = nullptr;
    VersionFn getVersion = nullptr;
    void* mLibHandle = nullptr;

protected:
    SiblingLibrary() = default;
    ~SiblingLibrary();
    // Opens fileName from the candidates in order and binds the eleven names: 0, or 6 with the
    // library closed again.
    int loadLibrary(const char* fileName, const std::vector<const char*>& candidates, const char* const names[11]);
};

class TondHelper : public SiblingLibrary {
public:
    static TondHelper& getInstance();
    int loadSymbol();

private:
    TondHelper();
};

class RIXHelper : public SiblingLibrary {
public:
    static RIXHelper& getInstance();
    int loadSymbol();

private:
    RIXHelper();
};

// Replace the paths the libraries are looked for under (the bare name, then the build's library
// folder). Only before the first getInstance of the process.
void tondSetCandidates(const char* const* paths, int32_t count);
void rixSetCandidates(const char* const* paths, int32_t count);

// Writes each face's iqaScore. 0 without faces; 6 without the library; 2 when the library makes
// no instance; else the code of its failing call.
int tondProcess(TondHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
                AdapterRequest* create);
// Sets each face's moire flag. 0 without faces; 6 without the library; 2 when the library makes
// no instance; the code of a failed init; else the code of the last face's process.
int rixProcess(RIXHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
               AdapterRequest* create);
