// The image-quality and moire sibling libraries: their request blocks and the per-frame calls
// that score the faces or flag their moire.
#pragma once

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

// The loaded image-quality library; no library is loaded yet.
class TondHelper {
public:
    static TondHelper& getInstance();
    void* mLibHandle = nullptr;
};

// The loaded moire library; no library is loaded yet.
class RIXHelper {
public:
    static RIXHelper& getInstance();
    void* mLibHandle = nullptr;
};

// Writes each face's iqaScore. 0 without faces; 6 without the library.
int tondProcess(TondHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
                AdapterRequest* create);
// Sets each face's moire flag. 0 without faces; 6 without the library.
int rixProcess(RIXHelper& adapter, const VImage* frame, int32_t deviceRotation, std::vector<FaceItem>& faces,
               AdapterRequest* create);
