// Shared pieces of the sibling-adapter tests: a request over a settings file in a fresh folder,
// the call record the stand-ins write beside it, and face records.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/sibling_adapters.h"
#include "test_support.h"

namespace zbtest {

// A request whose library settings are the given JSON text (no file when settings is null).
struct SiblingRun {
    SiblingRun(const char* file, const char* settings, const char* dumpName) : name(file), dump(dumpName) {
        if (settings != nullptr) dir.write(file, settings);
        path = dir.file(file);
        dumpDir = dir.path() + "/";
        req.pAllocCtx = reinterpret_cast<void*>(uintptr_t{0x5150});
        req.path = path.c_str();
        req.dumpDir = dumpDir.c_str();
        req.dumpName = dump.c_str();
        req.logLevel = 4;
    }
    std::string recordPath() const { return path + ".calls.json"; }
    // The calls the library recorded; empty when it wrote nothing.
    std::vector<cJSON*> calls() {
        doc.reset(cJSON_Parse(readFile(recordPath()).c_str()));
        std::vector<cJSON*> out;
        cJSON* list = cJSON_GetObjectItemCaseSensitive(doc.get(), "calls");
        cJSON* call = nullptr;
        cJSON_ArrayForEach(call, list) out.push_back(call);
        return out;
    }

    TempDir dir;
    std::string name, dump, path, dumpDir;
    AdapterRequest req{};
    std::unique_ptr<cJSON, void (*)(cJSON*)> doc{nullptr, cJSON_Delete};
};

inline std::string fnOf(const cJSON* call) {
    const cJSON* fn = cJSON_GetObjectItemCaseSensitive(call, "fn");
    return cJSON_IsString(fn) ? fn->valuestring : "";
}

inline double numOf(const cJSON* call, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(call, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -12345.0;
}

inline std::string textOf(const cJSON* call, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(call, name);
    return cJSON_IsString(v) ? v->valuestring : "<none>";
}

inline bool flagOf(const cJSON* call, const char* name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(call, name));
}

inline std::string ptrText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// n faces with distinct rectangles and rolls, each at its position, scored 2.0 as init leaves them.
inline std::vector<FaceItem> siblingFaces(int n) {
    std::vector<FaceItem> faces(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        FaceItem& f = faces[static_cast<size_t>(i)];
        f.valid = 1;
        f.index = i;
        f.faceRect[0] = 10 + i;
        f.faceRect[1] = 20 + 2 * i;
        f.faceRect[2] = 110 + 3 * i;
        f.faceRect[3] = 140 + i;
        f.roll = 5 * i - 7;
        f.iqaScore = 2.0f;
    }
    return faces;
}

}  // namespace zbtest
