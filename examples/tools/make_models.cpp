// Writes the stand-in networks that the example configuration names (examples/data/models/): the
// face nets (small and big), the HD-free structure net and the mole net. The face and structure
// nets copy their RGB input; the mole net scores every anchor 0, so it finds no mole.
// Usage: make_models [output folder] (default: examples/data/models).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "model_writer.h"

namespace {

using zbtest::constantTensor;
using zbtest::copyTensor;
using zbtest::inputTensor;
using zbtest::TensorSpec;

constexpr int kMoleSize = 320;
constexpr int kMoleAnchors = 3;  // one output triple per detection level
constexpr int kMoleStrides[kMoleAnchors] = {8, 16, 32};

std::vector<TensorSpec> faceOutputs(int size) {
    std::vector<TensorSpec> out;
    for (int i = 0; i < 4; ++i) out.push_back(copyTensor("out_face" + std::to_string(i), size, size, 3, "input_rgb"));
    return out;
}

void writeAll(const std::string& dir) {
    zbtest::writeModel(dir, "face_net_small.json", {inputTensor("input_rgb", 256, 256, 3)}, faceOutputs(256));
    zbtest::writeModel(dir, "face_net_big.json", {inputTensor("input_rgb", 512, 512, 3)}, faceOutputs(512));
    zbtest::writeModel(dir, "sut_net.json", {inputTensor("input_rgb", 256, 256, 3), inputTensor("input_mask", 256, 256, 1)},
                       {copyTensor("out_stru", 256, 256, 3, "input_rgb")});
    std::vector<TensorSpec> mole;
    for (const char* kind : {"cls", "box", "ldm"}) {
        const int channels = kind[0] == 'c' ? 2 : (kind[0] == 'b' ? 4 : 10);
        for (int i = 0; i < kMoleAnchors; ++i) {
            const int side = kMoleSize / kMoleStrides[i];
            mole.push_back(constantTensor(kind + std::to_string(i), side, side, channels, 0.0));
        }
    }
    zbtest::writeModel(dir, "mole_net.json", {inputTensor("input_rgb", kMoleSize, kMoleSize, 3)}, mole);
    // One anchor box (cx, cy, w, h) per cell of each level.
    std::vector<float> anchors;
    for (int stride : kMoleStrides) {
        const int side = kMoleSize / stride;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                anchors.insert(anchors.end(), {(x + 0.5f) * stride, (y + 0.5f) * stride, 2.0f * stride, 2.0f * stride});
            }
        }
    }
    zbtest::writeFloats(dir, "mole_anchors.bin", anchors);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ZB_SAMPLE_DATA_DIR "/models";
    try {
        writeAll(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_models: %s\n", e.what());
        return 2;
    }
    std::printf("models written into %s\n", dir.c_str());
    return 0;
}
