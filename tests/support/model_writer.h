// Fixtures for the network models: runner model descriptions, data blobs, diffusion files and
// the configuration records (or XML elements) that name them, written into a folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/bilta_cnf.h"

namespace zbtest {

// One tensor of a runner model description. An output also names how the runner computes it:
// "copy" (nearest resampling of input `from`), "affine" (mul * from + add, resampled),
// "constant" (value) or "file" (raw tensor bytes from path, relative to the model's folder).
struct TensorSpec {
    std::string name;
    int n = 1, h = 1, w = 1, c = 1;
    std::string type = "f32";  // u8, u16 or f32
    float scale = 1.f;
    int zeroPoint = 0;
    int typeCode = 0;
    std::string op;  // empty for an input
    std::string from;
    double mul = 1.0, add = 0.0, value = 0.0;
    std::string path;

    int64_t count() const { return int64_t(n) * h * w * c; }
};

TensorSpec inputTensor(const std::string& name, int h, int w, int c, const std::string& type = "f32");
TensorSpec copyTensor(const std::string& name, int h, int w, int c, const std::string& from,
                      const std::string& type = "f32");
TensorSpec affineTensor(const std::string& name, int h, int w, int c, const std::string& from, double mul,
                        double add, const std::string& type = "f32");
TensorSpec constantTensor(const std::string& name, int h, int w, int c, double value,
                          const std::string& type = "f32");
TensorSpec fileTensor(const std::string& name, int h, int w, int c, const std::string& path,
                      const std::string& type = "f32");

// Writes folder/file as a runner model description and returns its path.
std::string writeModel(const std::string& folder, const std::string& file, const std::vector<TensorSpec>& inputs,
                       const std::vector<TensorSpec>& outputs);
// Writes raw bytes or floats and returns the path.
std::string writeBytes(const std::string& folder, const std::string& file, const std::vector<uint8_t>& bytes);
std::string writeFloats(const std::string& folder, const std::string& file, const std::vector<float>& values);
// Node names of the tensors, separated by single spaces.
std::string nodeNames(const std::vector<TensorSpec>& tensors);

// A plain network record (kind 0) as the configuration loader leaves it: texts copied into the
// fixed fields, outWidth/outHeight defaulting to the input size.
struct ModelSpec {
    int nid = 0;
    int engine = 0;
    int thread = 2;
    int width = 0, height = 0;
    int outWidth = 0, outHeight = 0;
    int dataType = 0;
    std::string modelPath, binPath, inputNode, outputNode;
};
std::unique_ptr<ModelConfig> makeModelConfig(const ModelSpec& modelDesc);
// The XML elements name files relative to configDir, the folder of the configuration file that
// will hold them (the loader joins every path to that folder).
std::string modelConfigXml(const ModelSpec& modelDesc, const std::string& configDir);

struct SDSubSpec {
    std::string modelPath, inputNode, outputNode;
};
struct SDSpec {
    int nid = 0;
    int engine = 0;
    int thread = 2;
    int width = 0, height = 0;
    int baseModelId = 0;
    int modelIndex = -1;
    int timesteps = 249;
    float scalingFactor = 1.f;
    int sharedBufferMB = 0;
    SDSubSpec encoder, unet, decoder;
    std::string textEmbedding, timestepEmbedding;
};
std::unique_ptr<SDModelConfig> makeSDModelConfig(const SDSpec& modelDesc);
std::string sdModelConfigXml(const SDSpec& modelDesc, const std::string& configDir);

struct SDBaseSpec {
    int nid = 0;
    std::string staticPath, textEmbedding, timestepEmbedding, loraAlpha;
};
SDBaseModelConfig makeSDBaseModelConfig(const SDBaseSpec& modelDesc);
std::string sdBaseModelConfigXml(const SDBaseSpec& modelDesc, const std::string& configDir);

// A diffusion chain whose output follows from its input by a formula:
//   encoder  image (h x w x 3) -> latent (lh x lw x encoderChannels) = encMul * image + encAdd
//            (channel k of the latent copies image channel min(k, 2)); with encoderOutputs 2 also
//            "skip" (h x w x 3) = -image
//   UNet     latent (lh x lw x c), timestep, text, static -> noise = unetMul * latent + unetAdd
//   decoder  decoderInputs 1: latent -> image_out (h x w x 3) = decMul * latent + decAdd
//            decoderInputs 2: in0, in1 -> out0 = in0, out1 = in1 (h x w x 3 each)
// and the four base-data files (timestep, text, static, LoRA alpha) of the UNet's input lengths.
struct SDChainShape {
    int width = 8, height = 8;          // image size (encoder input, decoder output)
    int latentW = 4, latentH = 4;
    int encoderChannels = 4;            // channels of encoder output 0
    int latentChannels = 4;             // channels of UNet input 0
    int encoderOutputs = 1;
    int decoderInputs = 1;
    int unetInputs = 4;
    std::string imageType = "f32";      // element type of the encoder's input
    double encMul = 1.0, encAdd = 0.0;
    double unetMul = 0.5, unetAdd = 0.0;
    double decMul = 1.0, decAdd = 0.0;
};
struct SDChainFiles {
    SDSpec modelDesc;      // nid 0, engine 0; paths filled
    SDBaseSpec base;  // paths filled
};
SDChainFiles writeSDChain(const std::string& folder, const std::string& prefix, const SDChainShape& shape);

}  // namespace zbtest
