// The diffusion chain on the Qualcomm back end over the runner stand-in: static weights as the
// UNet's model, the UNet file as LoRA path, 16-bit tensors in and out of the UNet and decoder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/net_model_sd_qcom.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "runtime/IonHelper.h"
#include "test_support.h"

namespace {

// Hooks of the share-buffer stand-in, reached through the library the helper loaded.
int liveBuffers() {
    // The lookup runs once, on the first call, and its result is kept. RTLD_NOLOAD gives a handle
    // only to a library already in the process, so getInstance() has to come before dlopen.
    static int (*liveCount)() = [] {
        ubo::IonHelper::getInstance();
        void* lib = dlopen(ZB_PLATFORM_LIB_DIR "/libzamu.mempool.so", RTLD_NOW | RTLD_NOLOAD);
        return lib ? reinterpret_cast<int (*)()>(dlsym(lib, "zamuShareBufTestLiveCount")) : nullptr;
    }();
    // -1 means that the counter could not be reached, which keeps that case apart from a true
    // count of 0.
    return liveCount ? liveCount() : -1;
}

// Each 16-bit tensor has a scale and a zero point of its own, so that reading or requantising a
// tensor with another tensor's parameters shows in the values.
struct Quant {
    float scale;
    int zeroPoint;
};
constexpr Quant kLora{1.f / 512.f, 30000}, kLatent{1.f / 1000.f, 32000}, kTimestep{1.f / 2048.f, 33000},
    kText{1.f / 900.f, 31000}, kNoise{1.f / 1100.f, 32891}, kDecIn0{1.f / 950.f, 32500}, kDecIn1{1.f / 980.f, 33333},
    kDecOut0{1.f / 1050.f, 33100}, kDecOut1{1.f / 1020.f, 31777};

// Takes the spec by value, so the caller's tensor keeps its own type; name, shape and formula pass
// through unchanged.
zbtest::TensorSpec u16(zbtest::TensorSpec t, Quant q) {
    t.type = "u16";
    t.scale = q.scale;
    t.zeroPoint = q.zeroPoint;
    return t;
}

struct QcomShape {
    int size = 4;  // image and latent are size x size, 3 channels
    int encoderOutputs = 1;
    int decoderInputs = 1;
    // Each mul/add pair gives output = mul * input + add; with the UNet defaults a latent of 0.8
    // yields a noise of 0.4.
    double encMul = 1.0, encAdd = 0.0;
    double unetMul = 0.5, unetAdd = 0.0;
    double decMul = 1.0, decAdd = 0.0;
    // Has to match the four elements of the UNet's "lora" input; the failure test sets 3 to make
    // the data too short.
    int loraValues = 4;
    bool withLora = true;
};

// Encoder (f32) -> UNet (u16, loaded from the base's static path) -> decoder (u16).
struct QcomChain {
    // The order of the members matters: base is built from the address of baseConfig, and model
    // from raw pointers to config and base. Destruction runs in reverse, so the model goes before
    // the objects it was given.
    std::unique_ptr<SDModelConfig> config;
    SDBaseModelConfig baseConfig{};
    std::unique_ptr<SDBaseData> base;
    std::unique_ptr<SDQcomNetModel> model;
    std::string unetPath, loraPath;

    // The prefix keeps the files of several chains in one directory apart. A test that repeats a
    // prefix in a loop writes the same paths again for each new chain.
    QcomChain(const zbtest::TempDir& dir, const std::string& prefix, const QcomShape& sh) {
        using namespace zbtest;
        const int n = sh.size;
        const std::string folder = dir.path();
        SDSpec modelDesc;
        // ForwardBeforeInitGivesState looks for this number in the log line, so the two change
        // together.
        modelDesc.nid = 22;
        modelDesc.engine = 6;
        modelDesc.modelIndex = 0;
        modelDesc.width = modelDesc.height = n;

        std::vector<TensorSpec> encIn = {inputTensor("image", n, n, 3)};
        std::vector<TensorSpec> encOut = {affineTensor("latent", n, n, 3, "image", sh.encMul, sh.encAdd)};
        // The second output is the negated image, so a decoder input taken from it differs in sign
        // from one taken from the encoder's input.
        if (sh.encoderOutputs >= 2) encOut.push_back(affineTensor("skip", n, n, 3, "image", -1.0, 0.0));
        modelDesc.encoder = {writeModel(folder, prefix + "_encoder.json", encIn, encOut), nodeNames(encIn),
                        nodeNames(encOut)};

        // The sizes of "timestep" (8) and "text" (16) match the float files written below. The
        // noise is computed from "latent" alone, so wrong values in the other three inputs would
        // not show in the output.
        std::vector<TensorSpec> unetIn = {u16(inputTensor("lora", 1, 4, 1), kLora),
                                          u16(inputTensor("latent", n, n, 3), kLatent),
                                          u16(inputTensor("timestep", 1, 8, 1), kTimestep),
                                          u16(inputTensor("text", 1, 16, 1), kText)};
        std::vector<TensorSpec> unetOut = {
            u16(affineTensor("noise", n, n, 3, "latent", sh.unetMul, sh.unetAdd), kNoise)};
        unetPath = writeModel(folder, prefix + "_unet_static.json", unetIn, unetOut);
        // Only the path is made here, no file is written. The chain test checks that it arrives as
        // the LoRA path and is not opened as a model.
        loraPath = folder + "/" + prefix + "_unet_lora.bin";
        modelDesc.unet = {loraPath, nodeNames(unetIn), nodeNames(unetOut)};

        std::vector<TensorSpec> decIn, decOut;
        // The two-input decoder copies each input to its own output, so each output tells which
        // tensor was bound to that input. decMul and decAdd act only in the one-input form.
        if (sh.decoderInputs == 2) {
            decIn = {u16(inputTensor("in0", n, n, 3), kDecIn0), u16(inputTensor("in1", n, n, 3), kDecIn1)};
            decOut = {u16(copyTensor("out0", n, n, 3, "in0"), kDecOut0),
                      u16(copyTensor("out1", n, n, 3, "in1"), kDecOut1)};
        } else {
            decIn = {u16(inputTensor("latent", n, n, 3), kDecIn0)};
            decOut = {u16(affineTensor("image_out", n, n, 3, "latent", sh.decMul, sh.decAdd), kDecOut0)};
        }
        modelDesc.decoder = {writeModel(folder, prefix + "_decoder.json", decIn, decOut), nodeNames(decIn),
                        nodeNames(decOut)};

        SDBaseSpec baseSpec;
        baseSpec.nid = 20;
        baseSpec.staticPath = unetPath;
        baseSpec.timestepEmbedding = writeFloats(folder, prefix + "_timestep.bin", std::vector<float>(8, 0.25f));
        baseSpec.textEmbedding = writeFloats(folder, prefix + "_text.bin", std::vector<float>(16, -0.5f));
        if (sh.withLora) {
            baseSpec.loraAlpha =
                writeFloats(folder, prefix + "_lora_alpha.bin", std::vector<float>(size_t(sh.loraValues), 1.5f));
        }
        config = makeSDModelConfig(modelDesc);
        // Both configurations name the same UNet file. snprintf cuts a path that does not fit, and
        // a cut path would no longer match the one the counters are looked up by.
        std::snprintf(config->staticPath, CONFIG_PATH_LEN, "%s", unetPath.c_str());
        baseConfig = makeSDBaseModelConfig(baseSpec);
        base = std::make_unique<SDBaseData>(&baseConfig);
        model = std::make_unique<SDQcomNetModel>(config.get(), base.get());
    }

    // One face's steps up to the forward: count, load, init, bind the caller's memory.
    int prepare(std::vector<float>& image, std::vector<std::vector<float>>& outputs) {
        // Each frame needs its own reference and load, because the tests expect forward() to leave
        // the base data unloaded, on success as on failure.
        model->addRef();
        if (int ret = model->loadBaseData()) return ret;
        if (int ret = model->init(nullptr, false, false, nullptr)) return ret;
        // Only the pointer is stored, so the image has to stay alive and keep its size until
        // forward() has run.
        model->getIBuffs()[0].buff = image.data();
        outputs.clear();
        for (kel::ZDNNBuff& out : model->getOBuffs()) {
            // -42 lies outside the 0 to 1 range of the results, so an element that forward() does
            // not write fails the comparison. Growing the outer vector moves the inner ones
            // without moving their storage, so pointers bound earlier in the loop stay valid.
            outputs.emplace_back(size_t(out.n) * out.h * out.w * out.c, -42.f);
            out.buff = outputs.back().data();
        }
        return 0;
    }
};

std::vector<float> image(int n, float lo, float hi) {
    std::vector<float> v(size_t(n) * n * 3);
    // The remainder runs from 0 to 100, so the values spread over lo to hi without following the
    // element order. For n = 4 there are 48 elements: element 0 gives lo and element 30 gives hi
    // (30 * 37 = 1110, remainder 100).
    for (size_t i = 0; i < v.size(); ++i) v[i] = lo + (hi - lo) * float((i * 37) % 101) / 100.f;
    return v;
}

// Maps -1..1 onto 0..1 and then clamps: 0 gives 0.5, 2 gives 1.5 and ends as 1, -3 gives -1 and
// ends as 0.
float clamp01(double v) { return float(std::max(0.0, std::min(1.0, v * 0.5 + 0.5))); }

// A few 16-bit steps of about 1/1000 on the way, halved by the last step.
constexpr float kTolerance = 4.f / 1024.f;

struct QcomTest : ::testing::Test {
    zbtest::TempDir dir;
    zbtest::LogCapture log;
    int baseline = 0;
    void SetUp() override {
        // The counters outlive a single test, so they are cleared for the exact counts checked
        // later to belong to this test alone.
        kel::zdnnResetCounters();
        baseline = liveBuffers();
        // Without this check a missing counter would give -1 both here and in TearDown, and the
        // leak comparison would pass without having counted anything.
        ASSERT_GE(baseline, 0) << "share-buffer stand-in not loaded";
    }
    // Runs after the test body, when its local chains are already destroyed, so buffers that a
    // chain frees only in its destructor are not reported.
    void TearDown() override { EXPECT_EQ(liveBuffers(), baseline) << "share buffers left behind"; }
};

// The factors drive the result past both ends. Image 1 gives latent 1.75, noise 0.5625, difference
// 1.1875 and decoder value 1.875, which clamps to 1; image -1 gives decoder value -2.625, which
// clamps to 0.
TEST_F(QcomTest, ChainOutputThroughQuantisedUNetAndDecoder) {
    QcomShape sh;
    sh.encMul = 1.5;
    sh.encAdd = 0.25;
    sh.unetMul = 0.25;
    sh.unetAdd = 0.125;
    sh.decMul = 2.0;
    sh.decAdd = -0.5;
    QcomChain chain(dir, "q", sh);
    // The second frame reuses the same objects after deinit(), so it shows that a chain can be
    // loaded and initialised again.
    for (int frame = 0; frame < 2; ++frame) {
        std::vector<float> img = image(sh.size, -1.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0) << log.all();
        // Made at the real init of each frame: one float entry per decoder output.
        ASSERT_EQ(outputs.size(), 1u) << "frame " << frame;
        EXPECT_FALSE(chain.base->getBuffer(SDBaseData::kLoraAlpha).fd == 0);
        EXPECT_EQ(chain.base->getBuffer(SDBaseData::kStatic).fd, 0) << "the UNet runner reads the static file itself";
        ASSERT_EQ(chain.model->forward(), 0) << log.all();
        int saturated = 0;
        for (size_t i = 0; i < img.size(); ++i) {
            const double latent = sh.encMul * img[i] + sh.encAdd;
            const double noise = sh.unetMul * latent + sh.unetAdd;
            const float want = clamp01(sh.decMul * (latent - noise) + sh.decAdd);
            ASSERT_NEAR(outputs[0][i], want, kTolerance) << "frame " << frame << " element " << i;
            // Comparing floats exactly is fine here, since the clamp returns the constants 0 and 1
            // themselves.
            saturated += want == 0.f || want == 1.f;
        }
        EXPECT_GT(saturated, 0) << "the fixture should reach the clamp";
        // Checked before deinit(), so the buffers have to be given back by forward() itself.
        EXPECT_EQ(liveBuffers(), baseline) << "frame " << frame;
        EXPECT_FALSE(chain.base->isLoaded());
        chain.model->deinit(false);
        EXPECT_FALSE(chain.model->isInited());
        EXPECT_EQ(chain.model->getEncoder(), nullptr);
    }
    // Counters are kept by model path, and the UNet is counted under its static file. Two frames
    // give two inits and two runs.
    const kel::ZDNNCounters unet = kel::zdnnCounters(chain.unetPath);
    EXPECT_EQ(unet.init, 2);
    EXPECT_EQ(unet.run, 2);
    EXPECT_EQ(unet.loraPath, chain.loraPath);
    EXPECT_EQ(unet.modelIndex, 0);
    EXPECT_TRUE(unet.mmap);
    EXPECT_EQ(unet.sharedSize, 0);
    EXPECT_EQ(kel::zdnnCounters(chain.loraPath).init, 0) << "the UNet file is never loaded as a model";
}

TEST_F(QcomTest, DecoderSecondInputFollowsTheMode) {
    struct Case {
        int algoMode;
        int encoderOutputs;
        bool skip;  // decoder input 1 is encoder output 1 (else encoder input 0)
    };
    // The skip output needs both a fitting mode and a second encoder output: mode 7 with one
    // output and mode 2 with two both fall back to the encoder's input image.
    for (const Case& c : {Case{8, 2, true}, Case{7, 2, true}, Case{7, 1, false}, Case{2, 2, false}}) {
        QcomShape sh;
        sh.encoderOutputs = c.encoderOutputs;
        sh.decoderInputs = 2;
        sh.encAdd = 0.25;
        sh.unetMul = 0.5;
        QcomChain chain(dir, "r" + std::to_string(c.algoMode) + std::to_string(c.encoderOutputs), sh);
        chain.model->algoMode = c.algoMode;
        // The values stay away from 0, where the image and its negation would give the same
        // result. For 0.5 the two outcomes are 0.75 and 0.25, far more than the tolerance apart.
        std::vector<float> img = image(sh.size, 0.1f, 0.9f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0);
        ASSERT_EQ(outputs.size(), 2u);
        ASSERT_EQ(chain.model->forward(), 0) << log.all();
        const std::string what = "algoMode " + std::to_string(c.algoMode);
        for (size_t i = 0; i < img.size(); ++i) {
            const double latent = img[i] + 0.25;
            ASSERT_NEAR(outputs[0][i], clamp01(latent - 0.5 * latent), kTolerance) << what << " element " << i;
            ASSERT_NEAR(outputs[1][i], clamp01(c.skip ? -img[i] : img[i]), kTolerance) << what << " element " << i;
        }
        chain.model->deinit(false);
    }
}

TEST_F(QcomTest, DecoderValuesAreClampedIntoUnitRange) {
    for (double value : {2.0, -3.0, 0.0}) {
        QcomShape sh;
        // With a factor of 0 the decoder gives the same value for every element, whatever the UNet
        // produced. The value 0 falls on the tensor's zero point, so even the unclamped 0.5 can be
        // compared exactly.
        sh.decMul = 0.0;
        sh.decAdd = value;
        QcomChain chain(dir, "c", sh);
        std::vector<float> img = image(sh.size, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0);
        ASSERT_EQ(chain.model->forward(), 0);
        for (float v : outputs[0]) ASSERT_EQ(v, clamp01(value)) << "decoder value " << value;
        chain.model->deinit(false);
    }
}

TEST_F(QcomTest, ForwardFailuresReleaseEverything) {
    struct Case {
        const char* what;
        QcomShape shape;
        const char* message;
    };
    QcomShape noLora;
    noLora.withLora = false;
    QcomShape shortLora;
    shortLora.loraValues = 3;
    const Case cases[] = {
        {"no LoRA alpha", noLora, "LoraAlpha data error"},
        {"LoRA alpha shorter than its input", shortLora, "values do not fit"},
    };
    for (const Case& c : cases) {
        QcomChain chain(dir, "f", c.shape);
        std::vector<float> img = image(c.shape.size, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        // Preparation succeeds in both cases; the bad LoRA data is noticed only in forward(). The
        // log is cleared next so that the message can only come from there.
        ASSERT_EQ(chain.prepare(img, outputs), 0) << c.what;
        log.clear();
        EXPECT_EQ(chain.model->forward(), 2) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
        EXPECT_EQ(chain.base->refNum(), 0) << c.what;
        EXPECT_FALSE(chain.base->isLoaded()) << c.what;
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
        // The failure has to stop the chain before the UNet runs.
        EXPECT_EQ(kel::zdnnCounters(chain.unetPath).run, 0) << c.what;
        chain.model->deinit(false);
    }
}

// An encoder without inputs (a list the configuration loader would refuse) fails the forward where
// the decoder's second input would be taken from it, instead of reading past the empty list.
TEST_F(QcomTest, EncoderWithoutInputsFailsTheForward) {
    QcomShape sh;
    sh.decoderInputs = 2;
    QcomChain chain(dir, "noin", sh);
    // Replaces the encoder file that the constructor wrote, before init() reads it. A constant
    // output needs no input, and clearing the first character of InputNode empties the list of
    // names to match.
    zbtest::writeModel(dir.path(), "noin_encoder.json", {}, {zbtest::constantTensor("latent", sh.size, sh.size, 3, 0.5)});
    chain.config->encoder.InputNode[0] = '\0';
    chain.model->algoMode = 2;
    // The steps of prepare() are repeated by hand because prepare() writes to the first encoder
    // input, which does not exist here.
    chain.model->addRef();
    ASSERT_EQ(chain.model->loadBaseData(), 0);
    ASSERT_EQ(chain.model->init(nullptr, false, false, nullptr), 0) << log.all();
    ASSERT_TRUE(chain.model->getEncoder()->getIBuffs().empty());
    std::vector<std::vector<float>> outputs;
    for (kel::ZDNNBuff& out : chain.model->getOBuffs()) {
        outputs.emplace_back(size_t(out.n) * out.h * out.w * out.c, -42.f);
        out.buff = outputs.back().data();
    }
    log.clear();
    EXPECT_EQ(chain.model->forward(), 2);
    EXPECT_TRUE(log.contains("Wrong number(0:1) of encoder in buffs")) << log.all();
    EXPECT_FALSE(chain.base->isLoaded());
    EXPECT_EQ(liveBuffers(), baseline);
    chain.model->deinit(false);
}

TEST_F(QcomTest, ForwardBeforeInitGivesState) {
    QcomChain chain(dir, "s", QcomShape{});
    // The state error 6 differs from the 2 that a failure within the chain returns. Before init()
    // there are no output buffers to bind either.
    EXPECT_EQ(chain.model->forward(), 6);
    EXPECT_TRUE(log.contains("net 22 is not inited!"));
    EXPECT_TRUE(chain.model->getOBuffs().empty());
}

}  // namespace
