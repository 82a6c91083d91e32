// Writes the stand-in networks that the example configuration names (examples/data/models/): the
// face nets and the HD nets (small and big), the structure net and the mole net, every tensor u8 as
// the model records' data type 0 says. The face, HD and structure nets copy their RGB input; the
// mole net's candidates all score 0, so it finds no mole.
// Usage: make_models [output folder] (default: examples/data/models).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "model_writer.h"
#include "mole_net.h"

namespace {

using zbtest::constantTensor;
using zbtest::copyTensor;
using zbtest::inputTensor;
using zbtest::TensorSpec;

// A net of one u8 RGB input of size x size whose outputs copy it.
void writeCopyNet(const std::string& dir, const std::string& file, int size, const std::vector<std::string>& outs) {
    std::vector<TensorSpec> outputs;
    for (const std::string& name : outs) outputs.push_back(copyTensor(name, size, size, 3, "input_rgb", "u8"));
    zbtest::writeModel(dir, file, {inputTensor("input_rgb", size, size, 3, "u8")}, outputs);
}

void writeAll(const std::string& dir) {
    const std::vector<std::string> face = {"out_face1", "out_face2", "out_face3"};
    const std::vector<std::string> hd = {"out_hd0", "out_hd1"};
    writeCopyNet(dir, "face_net_small.json", 256, face);
    writeCopyNet(dir, "face_net_big.json", 512, face);
    writeCopyNet(dir, "face_hd_small.json", 256, hd);
    writeCopyNet(dir, "face_hd_big.json", 512, hd);
    writeCopyNet(dir, "sut_net.json", 256, {"out_stru"});
    // The mole detector's layout: four scales of 3 anchors (grids 16, 8, 4, 2), their
    // coefficients and the prototype map; every objectness is 0.
    std::vector<TensorSpec> mole;
    for (int l = 0; l < 4; ++l) {
        TensorSpec t = constantTensor("s" + std::to_string(l), 16 >> l, 16 >> l, 21, 0.0, "u8");
        t.scale = zbtest::kMoleScale;
        mole.push_back(t);
    }
    for (int l = 0; l < 4; ++l) {
        mole.push_back(constantTensor("c" + std::to_string(l), 16 >> l, 16 >> l, 3 * zbtest::kMoleCoefs, 0.0, "u8"));
    }
    mole.push_back(constantTensor("p", zbtest::kMoleProto, zbtest::kMoleProto, zbtest::kMoleCoefs, 0.0, "u8"));
    zbtest::writeModel(dir, "mole_net.json", {inputTensor("input_rgb", zbtest::kMoleIn, zbtest::kMoleIn, 3, "u8")}, mole);
    zbtest::writeFloats(dir, "mole_net.bin", zbtest::MoleNet().data());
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
