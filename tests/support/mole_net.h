// A stand-in mole detector: its nine output tensors (four scales of 3 anchors on grids 16, 8, 4,
// 2, their coefficients and the prototype map) and the offset and anchor tables of its data
// block, built by hand, for the mole mask decoder and the mole net of the algorithm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/zdnn_helper.h"
#include "model_writer.h"

namespace zbtest {

constexpr int32_t kMoleIn = 64;     // mole network input, square
constexpr int32_t kMoleProto = 32;  // prototype map side
constexpr int32_t kMoleCoefs = 20;  // coefficient channels: one block of 16 and a tail
constexpr float kMoleScale = 0.0625f;

class MoleNet {
public:
    MoleNet() {
        for (int l = 0; l < 4; ++l) {
            const int32_t g = 16 >> l;
            scales[l].assign(static_cast<size_t>(g * g * 21), 0);
            coefs[l].assign(static_cast<size_t>(g * g * 3 * kMoleCoefs), static_cast<uint8_t>(coefZero));
            offsets[l].assign(static_cast<size_t>(g * g * 6), 0.0f);
            anchors[l].assign(static_cast<size_t>(g * g * 6), 0.0f);
        }
        proto.assign(static_cast<size_t>(kMoleProto * kMoleProto * kMoleCoefs), static_cast<uint8_t>(protoZero));
    }

    // A candidate in anchor cell (x, y) of scale l with box centre (cx, cy) and size (w, h) in
    // input pixels; the coefficient channel 0 is 1 above its zero point.
    void add(int l, int32_t cell, uint8_t objectness, uint8_t s0, uint8_t s1, float cx, float cy, float w, float h) {
        uint8_t* q = scales[l].data() + static_cast<size_t>(cell) * 7;
        // 2 * s * q == 1 for q == 8: centre = A * stride, half = B / 2.
        q[0] = 0;
        q[1] = 0;
        q[2] = 8;
        q[3] = 8;
        q[4] = objectness;
        q[5] = s0;
        q[6] = s1;
        const float stride = static_cast<float>(4 << l);
        offsets[l][2 * cell] = cx / stride;
        offsets[l][2 * cell + 1] = cy / stride;
        anchors[l][2 * cell] = w;
        anchors[l][2 * cell + 1] = h;
        coefs[l][static_cast<size_t>(cell) * kMoleCoefs] = 1 + coefZero;
    }
    void fillProto(int8_t diff) {
        for (size_t i = 0; i < proto.size(); i += kMoleCoefs) proto[i] = static_cast<uint8_t>(protoZero + diff);
    }

    std::vector<kel::ZDNNBuff> buffs() {
        std::vector<kel::ZDNNBuff> b(9);
        for (int l = 0; l < 4; ++l) {
            const int32_t g = 16 >> l;
            b[l] = kel::ZDNNBuff{1, g, g, 21, 0, 0, 0, scales[l].data(), kMoleScale, 0};
            b[l + 4] = kel::ZDNNBuff{1, g, g, 3 * kMoleCoefs, 0, 0, 0, coefs[l].data(), 1.0f, coefZero};
        }
        b[8] = kel::ZDNNBuff{1, kMoleProto, kMoleProto, kMoleCoefs, 0, 0, 0, proto.data(), 1.0f, protoZero};
        return b;
    }
    std::vector<float> data() const {
        std::vector<float> d;
        for (int t = 0; t < 4; ++t) d.insert(d.end(), offsets[t].begin(), offsets[t].end());
        for (int t = 0; t < 4; ++t) d.insert(d.end(), anchors[t].begin(), anchors[t].end());
        return d;
    }

    // The nine outputs as raw tensor files and the data block as the BinPath file, in folder;
    // the model record (input "in", inSize square, u8) has nid and the written paths.
    ModelSpec writeModel(const std::string& folder, const std::string& prefix, int nid, int inSize = kMoleIn) const {
        std::vector<TensorSpec> outs;
        auto out = [&](const std::string& name, int g, int c, const std::vector<uint8_t>& bytes, float scale,
                       int zero) {
            TensorSpec t = fileTensor(name, g, g, c, writeBytes(folder, prefix + name + ".raw", bytes), "u8");
            t.scale = scale;
            t.zeroPoint = zero;
            outs.push_back(t);
        };
        for (int l = 0; l < 4; ++l) out("s" + std::to_string(l), 16 >> l, 21, scales[l], kMoleScale, 0);
        for (int l = 0; l < 4; ++l) out("c" + std::to_string(l), 16 >> l, 3 * kMoleCoefs, coefs[l], 1.0f, coefZero);
        out("p", kMoleProto, kMoleCoefs, proto, 1.0f, protoZero);
        const std::vector<TensorSpec> ins = {inputTensor("in", inSize, inSize, 3, "u8")};
        ModelSpec netSpec;
        netSpec.nid = nid;
        netSpec.width = netSpec.height = inSize;
        netSpec.modelPath = zbtest::writeModel(folder, prefix + ".json", ins, outs);
        netSpec.binPath = writeFloats(folder, prefix + ".bin", data());
        netSpec.inputNode = nodeNames(ins);
        netSpec.outputNode = nodeNames(outs);
        return netSpec;
    }

    int32_t coefZero = 3, protoZero = 5;
    std::vector<uint8_t> scales[4], coefs[4], proto;
    std::vector<float> offsets[4], anchors[4];
};

}  // namespace zbtest
