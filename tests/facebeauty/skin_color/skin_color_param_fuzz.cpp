// libFuzzer target: both skin-colour engines on the sample portrait with parameter records and
// outlines from the input (buffers as large as the outline record says), in preview or capture.
// With -zb_write_seeds=<dir> it writes seeds made from the sample's face and the defaults and exits.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kel/kel_debugger.h"
#include "portrait_fixture.h"
#include "torv.h"
#include "torvlab.h"

namespace {

using zbtest::PortraitFixture;

// Both maxima lie above the eight faces that the HSV engine analyses and the 120 points per face
// that it accepts, so inputs fall on both sides of its limits.
constexpr int32_t kMaxFaces = 10;
constexpr int32_t kMaxPoints = 130;
constexpr int32_t kStride = 8;

// rec points into the two vectors, so they must have their final size before its pointers are set.
struct Outlines {
    std::vector<int32_t> points;
    std::vector<float> perFace;
    FaceOutlines rec{};
};

void writeSeeds(const std::string& dir) {
    const PortraitFixture& f = PortraitFixture::get();
    if (!f.ok()) {
        std::fprintf(stderr, "%s\n", f.error().c_str());
        std::exit(1);
    }
    TORV_Param torv;
    std::memset(&torv, 0, sizeof(torv));
    TORV_GetDefaultParam(nullptr, &torv);
    TORVLAB_Param lab;
    TORVLAB_GetDefaultParam(nullptr, &lab);
    // Bit 0 of mode chooses preview and bit 1 leaves the outlines out, so the four files cover
    // each pairing.
    for (uint8_t mode : {0, 1, 2, 3}) {
        std::string s;
        auto put = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
        put(&mode, 1);
        put(&torv, sizeof(torv));
        put(&lab, sizeof(lab));
        put(&torv, sizeof(torv));  // the second record of a preview handle
        put(&lab, sizeof(lab));
        const uint8_t faces = 1, points = PortraitFixture::kPointNum;
        put(&faces, 1);
        put(&points, 1);
        for (const auto& p : f.face.points) put(p, 8);
        put(f.face.confidences, sizeof(f.face.confidences));
        std::ofstream(dir + "/mode" + std::to_string(mode) + ".bin", std::ios::binary) << s;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Comes before the portrait check, as writeSeeds reports a missing portrait itself and exits
    // with 1.
    zbfuzz::writeSeedsIfAsked(*argc, *argv, &writeSeeds);
    zbfuzz::quietLogs();
    zbfuzz::require(PortraitFixture::get().ok(), "the sample portrait loads");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PortraitFixture& portrait = PortraitFixture::get();
    zbfuzz::Reader r{data, size};
    const uint8_t mode = r.get<uint8_t>();
    const int32_t preview = mode & 1;
    // Braced initialisers run left to right, so the records are taken from the input in array
    // order.
    TORV_Param torv[2] = {r.get<TORV_Param>(), r.get<TORV_Param>()};
    TORVLAB_Param lab[2] = {r.get<TORVLAB_Param>(), r.get<TORVLAB_Param>()};
    Outlines o;
    // The remainder by kMaxFaces + 1 gives 0 to 10, both included; a byte of 25 gives 3.
    o.rec.faceCount = r.get<uint8_t>() % (kMaxFaces + 1);
    o.rec.pointsPerFace = r.get<uint8_t>() % (kMaxPoints + 1);
    o.points.resize(2 * static_cast<size_t>(o.rec.faceCount) * o.rec.pointsPerFace);
    for (int32_t& v : o.points) v = r.get<int32_t>();
    o.perFace.resize(static_cast<size_t>(o.rec.faceCount) * kStride);
    for (float& v : o.perFace) v = r.get<float>();
    o.rec.points = o.points.empty() ? nullptr : o.points.data();
    o.rec.perFace = o.perFace.empty() ? nullptr : o.perFace.data();
    o.rec.stride = kStride;
    const FaceOutlines* outlines = (mode & 2) != 0 ? nullptr : &o.rec;

    const VImage& img = portrait.nv21.img;
    // A new output buffer for each input, so the fixture's frame stays the same from run to run.
    std::vector<uint8_t> out = portrait.nv21.bytes;
    VImage outImg = img;
    outImg.data[0] = out.data();
    outImg.data[1] = out.data() + (img.data[1] - img.data[0]);

    // Two frames each, so that the preview handles smooth the second record into the first.
    TORV_Handle* h = nullptr;
    TORV_Create(&h, preview);
    TORV_OutputParam to;
    // Result codes are ignored, since many records are refused by design. A capture handle keeps
    // the address of the record it first applied, so the second analysis can read the first
    // record; torv has to outlive the handle.
    for (TORV_Param& p : torv) {
        TORV_SetPreviewParam(h, &p);
        TORV_Preprocess(h, &img, outlines, nullptr);
        TORV_RunSkinColor(h, &img, &outImg, &p);
        TORV_GetOutputParam(h, &to);
    }
    TORV_Release(h);

    TORVLAB_Handle* l = nullptr;
    TORVLAB_Create(&l, preview);
    TORVLAB_OutputParam lo;
    for (TORVLAB_Param& p : lab) {
        TORVLAB_SetPreviewParam(l, &p);
        TORVLAB_Preprocess(l, &img, outlines, nullptr, nullptr);
        TORVLAB_GetOutputParam(l, &lo);
    }
    TORVLAB_Release(l);
    return 0;
}
