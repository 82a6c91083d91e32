// libFuzzer target: the template-outline reader on arbitrary text.
// With -zb_write_seeds=<dir> it writes its seed files there (the built-in template outline and
// texts of the reader's tests) and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "facebeauty/vfacedetect.h"
#include "kel/kel_debugger.h"

namespace {

using zbfuzz::require;

void writeSeeds(const std::string& dir) {
    const char* const texts[] = {
        GetTemplOutlineJson(),
        "{\"Num\": 3, \"Pts\": [[10, 20], [30, 40], [50, 60]]}",
        "{\"Num\": 2, \"Pts\": [[1, 2], [\"a\", 4]]}",
        "{\"Num\": 1, \"Pts\": [[1.5e9, -7]], \"Extra\": {\"Num\": 4}}",
    };
    int i = 0;
    for (const char* t : texts) {
        std::ofstream out(dir + "/outline_" + std::to_string(i++) + ".json", std::ios::binary);
        out << t;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    zbfuzz::writeSeedsIfAsked(*argc, *argv, &writeSeeds);
    zbfuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated by c_str()
    FaceOutlines o;
    std::memset(&o, 0, sizeof(o));
    o.faceCount = 7;
    const int rc = VLoadOutlinesFromJsonStr(nullptr, text.c_str(), &o);
    require(rc == 0 || rc == 2 || rc == -2, "status");
    if (rc == 0) {
        require(o.points != nullptr && o.pointsPerFace >= 1 && o.faceCount == 1, "a loaded outline");
        // The whole buffer is there to be read.
        volatile int32_t last = 0;
        for (int64_t i = 0; i < 2 * static_cast<int64_t>(o.pointsPerFace); ++i) last = o.points[i];
        (void)last;
    } else {
        require(o.faceCount == 7, "a failed load keeps the face count");
    }
    VMemFree(nullptr, o.points);
    return 0;
}
