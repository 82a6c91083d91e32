/*
 * Drives an encoder, UNet and decoder chain, with the weight and embedding files it loads, through
 * success and failure paths, and checks results, log messages, reference counts and share buffers.
 * Small generated models do simple arithmetic per element, so expectedChain can recompute the
 * output the networks should give. Chain owns one such setup; its prepare takes a count, loads the
 * base data, initialises the networks and binds the caller's memory, in that order. A forward then
 * gives back the base data's count and deinit gives back the model's. SDTest compares the live
 * share buffers with a baseline, so a leak on any tested path fails the test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/net_model.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "runtime/IonHelper.h"
#include "test_support.h"

namespace {

// Hooks of the share-buffer stand-in, reached through the library the helper loaded.
struct ShareBufferHooks {
    // Both stay null when the library or a symbol is not found; SetUp asserts on them before a
    // test body runs.
    int (*liveCount)() = nullptr;
    void (*refuseNext)(int) = nullptr;

    static ShareBufferHooks& get() {
        // A static initialised by a lambda, so the library lookup happens once and later calls
        // reuse the same two pointers.
        static ShareBufferHooks hooks = [] {
            ShareBufferHooks h;
            // The helper must be constructed first: RTLD_NOLOAD below yields a handle only for a
            // library already in the process, so without this call the lookup could depend on test
            // order.
            ubo::IonHelper::getInstance();
            // RTLD_NOLOAD ties the hooks to the instance the helper uses, instead of loading a
            // separate one whose count would stay unrelated. The handle is not closed, which keeps
            // the function pointers valid.
            void* lib = dlopen(ZB_PLATFORM_LIB_DIR "/libzamu.mempool.so", RTLD_NOW | RTLD_NOLOAD);
            if (lib) {
                h.liveCount = reinterpret_cast<int (*)()>(dlsym(lib, "zamuShareBufTestLiveCount"));
                h.refuseNext = reinterpret_cast<void (*)(int)>(dlsym(lib, "zamuShareBufTestRefuseNext"));
            }
            return h;
        }();
        return hooks;
    }
};

int liveBuffers() { return ShareBufferHooks::get().liveCount(); }

// Every test here compares against baseline and not against zero, so buffers that were alive
// before the test do not disturb its counts.
struct SDTest : ::testing::Test {
    zbtest::TempDir dir;
    zbtest::LogCapture log;
    int baseline = 0;

    void SetUp() override {
        // Runner counters are global and outlive a test; tests that loop over cases and check
        // counts reset them again per case.
        kel::zdnnResetCounters();
        ASSERT_NE(ShareBufferHooks::get().liveCount, nullptr);
        ASSERT_NE(ShareBufferHooks::get().refuseNext, nullptr);
        baseline = liveBuffers();
    }
    // Runs after the locals of the test body are destroyed, so buffers released by the destructors
    // of Chain and SDBaseData already count as released here.
    void TearDown() override { EXPECT_EQ(liveBuffers(), baseline) << "share buffers left behind"; }
};

std::vector<uint8_t> fileBytes(const std::string& path) {
    const std::string s = zbtest::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Copies the bytes out, so the result can be compared after the buffer is released. A null address
// gives an empty vector whatever the size says.
std::vector<uint8_t> recordBytes(const BinBuffer& r) {
    const uint8_t* p = static_cast<const uint8_t*>(r.address);
    return p ? std::vector<uint8_t>(p, p + r.size) : std::vector<uint8_t>();
}

// A record counts as empty when all three fields are back at zero; a stale size or descriptor next
// to a null address fails the check.
bool empty(const BinBuffer& r) { return r.size == 0 && r.fd == 0 && r.address == nullptr; }

// ---------------------------------------------------------------- readBinFile and SDBaseData

TEST_F(SDTest, ReadBinFileChecksPathSizeAndAllocation) {
    zbtest::writeBytes(dir.path(), "f512.bin", std::vector<uint8_t>(512, 0x5a));
    zbtest::writeBytes(dir.path(), "zero.bin", {});
    {
        // A file the share-buffer allocator cannot take (2 GiB), made sparse.
        const std::string huge = dir.file("huge.bin");
        zbtest::writeBytes(dir.path(), "huge.bin", {});
        // 1 << 31 is 2147483648, one more than the largest signed 32-bit value 2147483647. The
        // shift is done in int64_t because it would not fit an int. truncate only moves the end of
        // the file, so no 2 GiB are written.
        ASSERT_EQ(truncate(huge.c_str(), int64_t(1) << 31), 0);
    }
    // One call of readBinFile per row. knownSize is passed in through the record's size field,
    // where 0 accepts a file of any length; message is a piece of the expected log line, null when
    // the read should succeed.
    struct Case {
        const char* what;
        std::string path;
        int64_t knownSize;
        bool refuseAllocation;
        int ret;
        const char* message;
    };
    const Case cases[] = {
        {"empty path", "", 0, false, 18, "The file name is empty!"},
        {"missing file", dir.file("none.bin"), 0, false, 18, "is zero!"},
        {"zero-byte file", dir.file("zero.bin"), 0, false, 18, "is zero!"},
        {"known size differs", dir.file("f512.bin"), 1024, false, 18, "is incorrect! Correct size: 1024"},
        {"too large for a share buffer", dir.file("huge.bin"), 0, false, 18, "is too large!"},
        {"allocator refuses", dir.file("f512.bin"), 0, true, 6, "allocate ion buffer failed! ret 6"},
        {"any size accepted", dir.file("f512.bin"), 0, false, 0, nullptr},
        {"known size matches", dir.file("f512.bin"), 512, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        log.clear();
        // The size field is both input and output: it goes in as the expected size and comes back
        // as the size read. A row with 0 and a row with 512 therefore both end at 512.
        BinBuffer record{c.knownSize, 0, nullptr};
        // Armed right before the call, so that the refusal meets this read's own allocation and
        // not an earlier one.
        if (c.refuseAllocation) ShareBufferHooks::get().refuseNext(1);
        EXPECT_EQ(readBinFile(c.path.c_str(), &record), c.ret) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
        }
        if (c.ret == 0) {
            EXPECT_EQ(record.size, 512);
            // Descriptors 0 to 2 are the standard streams, so a real share buffer has to lie above
            // them.
            EXPECT_GT(record.fd, 2);
            EXPECT_EQ(recordBytes(record), fileBytes(c.path)) << c.what;
            // The caller owns the buffer after a successful read; without this release TearDown
            // would report it as left behind.
            ubo::IonHelper::getInstance().release(&record.fd, &record.address);
        } else {
            // On failure the record must not look like it owns something, since a caller that
            // releases by descriptor or address would act on it.
            EXPECT_EQ(record.fd, 0) << c.what;
            EXPECT_EQ(record.address, nullptr) << c.what;
            EXPECT_EQ(liveBuffers(), baseline) << c.what;
        }
    }
}

struct BaseFiles {
    zbtest::SDBaseSpec modelDesc;
    SDBaseModelConfig config;
};

// The four files differ in content, so two buffers swapped by the loader fail the byte comparison
// even where the lengths agree: the static file and the text file are both 64 bytes long (16
// floats of 4 bytes).
BaseFiles writeBase(const zbtest::TempDir& dir) {
    BaseFiles f;
    f.modelDesc.nid = 20;
    f.modelDesc.staticPath = zbtest::writeBytes(dir.path(), "static.bin", std::vector<uint8_t>(64, 3));
    f.modelDesc.textEmbedding = zbtest::writeFloats(dir.path(), "text.bin", std::vector<float>(16, 0.5f));
    f.modelDesc.timestepEmbedding = zbtest::writeFloats(dir.path(), "timestep.bin", std::vector<float>(8, 0.25f));
    f.modelDesc.loraAlpha = zbtest::writeFloats(dir.path(), "lora.bin", std::vector<float>(4, 2.f));
    f.config = zbtest::makeSDBaseModelConfig(f.modelDesc);
    return f;
}

// Follows the count through 2, 1, 0, -1 and -2. The count moves with addRef and unload but not
// with load: after two addRef and two load calls, the first unload leaves 1.
TEST_F(SDTest, BaseDataLoadsOncePerFrameAndReleasesWithTheLastUnload) {
    BaseFiles f = writeBase(dir);
    SDBaseData base(&f.config);
    base.addRef();
    base.addRef();
    ASSERT_EQ(base.load(0), 0);
    EXPECT_TRUE(base.isLoaded());
    // One share buffer for each of the four files.
    EXPECT_EQ(liveBuffers(), baseline + 4);
    EXPECT_EQ(recordBytes(base.getBuffer(SDBaseData::kStatic)), fileBytes(f.modelDesc.staticPath));
    EXPECT_EQ(recordBytes(base.getBuffer(SDBaseData::kText)), fileBytes(f.modelDesc.textEmbedding));
    EXPECT_EQ(recordBytes(base.getBuffer(SDBaseData::kTimestep)), fileBytes(f.modelDesc.timestepEmbedding));
    EXPECT_EQ(recordBytes(base.getBuffer(SDBaseData::kLoraAlpha)), fileBytes(f.modelDesc.loraAlpha));
    // Index 7 is answered with the static record. Addresses are compared, so this is the same
    // object and not a copy with equal contents.
    EXPECT_EQ(&base.getBuffer(7), &base.getBuffer(SDBaseData::kStatic));

    // The second face's load reads nothing.
    ASSERT_EQ(base.load(0), 0);
    EXPECT_TRUE(log.contains("sd base model 20 has been loaded! bypass it")) << log.all();
    EXPECT_EQ(liveBuffers(), baseline + 4);

    base.unload();
    EXPECT_TRUE(base.isLoaded());
    EXPECT_EQ(base.refNum(), 1);
    base.unload();
    EXPECT_FALSE(base.isLoaded());
    EXPECT_EQ(base.refNum(), 0);
    EXPECT_EQ(liveBuffers(), baseline);
    EXPECT_TRUE(empty(base.getBuffer(SDBaseData::kStatic)));

    // Not loaded: only the count moves; loaded with the count already at 0: nothing is released.
    base.unload();
    EXPECT_EQ(base.refNum(), -1);
    // Loading works with the count at -1, but the following unload goes from -1 to -2 and does not
    // arrive at 0, so the four buffers remain. TearDown then confirms that the destructor released
    // them.
    ASSERT_EQ(base.load(0), 0);
    base.unload();
    EXPECT_EQ(base.refNum(), -2);
    EXPECT_TRUE(base.isLoaded());
    EXPECT_EQ(liveBuffers(), baseline + 4);
}  // the destructor releases what is still loaded

TEST_F(SDTest, BaseDataModesAndMissingFiles) {
    BaseFiles f = writeBase(dir);
    // ret is the expected result of load and buffers the number of share buffers alive after it. A
    // failing row expects 0, as a partial load must be undone.
    struct Case {
        const char* what;
        int mode;
        bool noStatic, noLora, missingText;
        int ret;
        int buffers;
    };
    const Case cases[] = {
        {"mode 0 reads all", 0, false, false, false, 0, 4},
        {"mode 1 skips the static weights", 1, false, false, false, 0, 3},
        {"mode 1 with no static path", 1, true, false, false, 0, 3},
        {"mode 0 with no static path", 0, true, false, false, 6, 0},
        {"no LoRA alpha", 0, false, true, false, 0, 3},
        {"text file missing after the static weights", 0, false, false, true, 18, 0},
    };
    for (const Case& c : cases) {
        log.clear();
        // Each row edits its own copy of the configuration, so a blanked path does not carry over
        // to the next row. The copy is declared before base and so outlives it, which matters
        // because base reads the paths through the pointer.
        SDBaseModelConfig cfg = f.config;
        if (c.noStatic) cfg.StaticPath[0] = '\0';
        if (c.noLora) cfg.LoraAlpha[0] = '\0';
        if (c.missingText) std::snprintf(cfg.TextEmbedding, CONFIG_PATH_LEN, "%s", dir.file("gone.bin").c_str());
        SDBaseData base(&cfg);
        base.addRef();
        EXPECT_EQ(base.load(c.mode), c.ret) << c.what;
        EXPECT_EQ(base.isLoaded(), c.ret == 0) << c.what;
        EXPECT_EQ(liveBuffers(), baseline + c.buffers) << c.what;
        // The static record is filled only by a successful mode 0 load: mode 1 skips it even when
        // a path is configured.
        EXPECT_EQ(empty(base.getBuffer(SDBaseData::kStatic)), c.mode != 0 || c.ret != 0) << c.what;
        EXPECT_EQ(empty(base.getBuffer(SDBaseData::kLoraAlpha)), c.noLora || c.ret != 0) << c.what;
        if (c.ret == 6) {
            EXPECT_TRUE(log.contains("unet base file is empty!")) << log.all();
        }
        if (c.missingText) {
            EXPECT_TRUE(log.contains(std::string(cfg.TextEmbedding) + " loading failed!")) << log.all();
            // The static weights had been read before the text file failed, and the zero buffer
            // count above shows they were given back; the later records must be empty too.
            EXPECT_TRUE(empty(base.getBuffer(SDBaseData::kTimestep)));
            EXPECT_TRUE(empty(base.getBuffer(SDBaseData::kText)));
            // The next load reads everything again.
            std::snprintf(cfg.TextEmbedding, CONFIG_PATH_LEN, "%s", f.modelDesc.textEmbedding.c_str());
            ASSERT_EQ(base.load(0), 0);
            EXPECT_EQ(liveBuffers(), baseline + 4);
        }
        // Matches the single addRef of the row. Where the load failed there is nothing to release
        // and just the count goes down.
        base.unload();
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
    }
}

// ---------------------------------------------------------------- the diffusion chain

struct Chain {
    // Members are destroyed in reverse order: model first, then base, then the configurations they
    // were given pointers to. Moving a declaration can leave one of them with a dangling pointer
    // during destruction.
    zbtest::SDChainFiles files;
    std::unique_ptr<SDModelConfig> config;
    SDBaseModelConfig baseConfig{};
    std::unique_ptr<SDBaseData> base;
    std::unique_ptr<SDNetModel> model;

    Chain(const zbtest::TempDir& dir, const zbtest::SDChainShape& shape, float scalingFactor = 1.f,
          int sharedMB = 0, const std::string& prefix = "sd") {
        files = zbtest::writeSDChain(dir.path(), prefix, shape);
        files.modelDesc.nid = 21;
        files.modelDesc.engine = 2;
        files.modelDesc.scalingFactor = scalingFactor;
        files.modelDesc.sharedBufferMB = sharedMB;
        config = zbtest::makeSDModelConfig(files.modelDesc);
        baseConfig = zbtest::makeSDBaseModelConfig(files.base);
        base = std::make_unique<SDBaseData>(&baseConfig);
        model = std::make_unique<SDNetModel>(config.get(), base.get());
    }
    // The three paths also serve as the keys under which the runner keeps counters and injected
    // failures.
    const std::string& encoderPath() const { return files.modelDesc.encoder.modelPath; }
    const std::string& unetPath() const { return files.modelDesc.unet.modelPath; }
    const std::string& decoderPath() const { return files.modelDesc.decoder.modelPath; }

    // One face's steps up to the forward: count, load, init, bind the caller's memory.
    int prepare(std::vector<float>& image, std::vector<std::vector<float>>& outputs,
                const std::function<void()>& beforeInit = {}) {
        // This count reaches the base data as well: in the two-face test, two calls on the model
        // give a base refNum of 2. It therefore has to come before the load, or the first forward
        // would not bring the base count back to 0.
        model->addRef();
        if (int ret = model->loadBaseData()) return ret;
        // Runs after the base data has taken its share buffers, so an allocation refused from here
        // hits the one made by init.
        if (beforeInit) beforeInit();
        if (int ret = model->init(nullptr, false, false, nullptr)) return ret;
        // The networks work directly on the caller's memory, so image and outputs must stay alive
        // and must not be resized until the forward has returned.
        model->getIBuffs()[0].buff = image.data();
        outputs.clear();
        for (kel::ZDNNBuff& out : model->getOBuffs()) {
            // The fill value -42 lies outside the clamped range 0 to 1, so an element the forward
            // did not write stands out. When outputs grows, the inner vectors are moved and keep
            // their heap storage, so the pointers bound earlier remain valid.
            outputs.emplace_back(size_t(out.n) * out.h * out.w * out.c, -42.f);
            out.buff = outputs.back().data();
        }
        return 0;
    }
};

// Fills an h by w image of 3 channels with a repeatable pattern that covers lo to hi. With lo -1
// and hi 1, element 0 gives -1, element 1 gives 37 / 100 of the way, -0.26, and element 30 gives
// 1110 % 101 = 100, which is exactly 1.
std::vector<float> image(int h, int w, float lo, float hi) {
    std::vector<float> v(size_t(h) * w * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = lo + (hi - lo) * float((i * 37) % 101) / 100.f;
    return v;
}

// Maps -1..1 to 0..1 and cuts off the rest: 0.5 becomes 0.75, while 3 becomes 2 and is cut to 1.
float clamp01(float v) { return std::max(0.f, std::min(1.f, v * 0.5f + 0.5f)); }

// The chain's output by the formula of the fixture, float step by float step.
std::vector<float> expectedChain(const zbtest::SDChainShape& sh, float s, const std::vector<float>& img) {
    // The order of the operations and the casts to float matter: the two-face test compares this
    // result for exact equality, so an algebraically equal rewrite can break it.
    const int h = sh.height, w = sh.width, lh = sh.latentH, lw = sh.latentW, c0 = sh.latentChannels;
    std::vector<float> unet(size_t(lh) * lw * c0);
    for (int y = 0; y < lh; ++y) {
        for (int x = 0; x < lw; ++x) {
            // Picks the nearest source pixel by integer division. For an image height of 8 and a
            // latent height of 4, rows 0, 1, 2, 3 read image rows 0, 2, 4, 6.
            const int sy = y * h / lh, sx = x * w / lw;
            for (int k = 0; k < c0; ++k) {
                // The image has 3 channels, so latent channels from index 2 on all repeat the
                // third one.
                const float e = float(sh.encMul * img[(size_t(sy) * w + sx) * 3 + std::min(k, 2)] + sh.encAdd);
                const float latent = s * e;
                const float noise = float(sh.unetMul * latent + sh.unetAdd);
                // The noise is subtracted in the scaled space and the scale divided out after.
                // With s = 1, the factors of the next test and a pixel of 1: e = 1.75, noise =
                // 0.25 * 1.75 + 0.125 = 0.5625, result 1.1875.
                unet[(size_t(y) * lw + x) * c0 + k] = (latent - noise) / s;
            }
        }
    }
    std::vector<float> out(size_t(h) * w * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int sy = y * lh / h, sx = x * lw / w;
            for (int k = 0; k < 3; ++k) {
                // When the latent has fewer than 3 channels, its last one fills the remaining
                // outputs; with 2 channels, outputs 1 and 2 are equal. Continuing the example
                // above, 2 * 1.1875 - 0.5 = 1.875, which clamps to 1.
                const float d = float(sh.decMul * unet[(size_t(sy) * lw + sx) * c0 + std::min(k, c0 - 1)] + sh.decAdd);
                out[(size_t(y) * w + x) * 3 + k] = clamp01(d);
            }
        }
    }
    return out;
}

TEST_F(SDTest, ChainOutputFollowsEncoderUNetAndDecoder) {
    struct Case {
        const char* what;
        float scaling;
        int encoderChannels, latentChannels;
        int latent;
    };
    // The rows vary the scale, an encoder with more channels than the latent uses, and the latent
    // size, where 8 equals the image size and no resampling takes place.
    const Case cases[] = {
        {"scaling 1: plain difference", 1.f, 4, 4, 4},
        {"8 encoder channels, 4 taken", 0.18215f, 8, 4, 4},
        {"2 of 4 channels, latent at image size", 0.5f, 4, 2, 8},
    };
    for (const Case& c : cases) {
        // The first two rows write their files under the same prefix, sd4, so without the reset
        // the run counts of the second would add to the first.
        kel::zdnnResetCounters();
        zbtest::SDChainShape shape;
        shape.encoderChannels = c.encoderChannels;
        shape.latentChannels = c.latentChannels;
        shape.latentW = shape.latentH = c.latent;
        shape.encMul = 1.5;
        shape.encAdd = 0.25;
        shape.unetMul = 0.25;
        shape.unetAdd = 0.125;
        shape.decMul = 2.0;
        shape.decAdd = -0.5;
        Chain chain(dir, shape, c.scaling, 0, "sd" + std::to_string(c.latentChannels));
        std::vector<float> img = image(8, 8, -1.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0) << c.what;
        ASSERT_EQ(outputs.size(), 1u);
        ASSERT_EQ(chain.model->forward(), 0) << c.what << "\n" << log.all();
        const std::vector<float> want = expectedChain(shape, c.scaling, img);
        int saturated = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(outputs[0][i], want[i], 1e-5f) << c.what << " element " << i;
            // Counts expected values that sit on a limit of the clamp; with none of them the
            // comparison would pass even if the chain did not clamp.
            saturated += want[i] == 0.f || want[i] == 1.f;
        }
        EXPECT_GT(saturated, 0) << "the fixture should reach the clamp";
        // Working buffers and the base data are gone once the forward returns.
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
        // prepare took a single count and the forward gave it back, so the base data is released
        // before deinit is called.
        EXPECT_FALSE(chain.base->isLoaded());
        EXPECT_EQ(chain.model->deinit(false), 0);
        EXPECT_FALSE(chain.model->isInited());
        EXPECT_EQ(chain.model->getEncoder(), nullptr);
        EXPECT_EQ(chain.model->getDecoder(), nullptr);
        for (const std::string* p : {&chain.encoderPath(), &chain.unetPath(), &chain.decoderPath()}) {
            kel::ZDNNCounters n = kel::zdnnCounters(*p);
            EXPECT_EQ(n.init, 1) << *p;
            EXPECT_EQ(n.run, 1) << *p;
            EXPECT_EQ(n.deinit, 1) << *p;
        }
    }
}

// Two faces use one model in turn. The networks must be initialised once and run twice, and the
// base data must stay until the second forward.
TEST_F(SDTest, TwoFacesShareTheChainAndTheBaseData) {
    zbtest::SDChainShape shape;
    Chain chain(dir, shape, 0.5f);
    std::vector<float> a = image(8, 8, 0.f, 1.f), b = image(8, 8, -1.f, 0.f);
    std::vector<std::vector<float>> outA, outB;
    chain.model->addRef();  // the second face's count, taken while the graph is built
    ASSERT_EQ(chain.prepare(a, outA), 0);
    EXPECT_EQ(chain.base->refNum(), 2);
    ASSERT_EQ(chain.model->forward(), 0);
    EXPECT_TRUE(chain.base->isLoaded());  // the second face still needs it
    chain.model->deinit(false);
    EXPECT_TRUE(chain.model->isInited());

    // The second face repeats the steps by hand because prepare would take a third count, which
    // nobody would give back.
    ASSERT_EQ(chain.model->loadBaseData(), 0);
    ASSERT_EQ(chain.model->init(nullptr, false, false, nullptr), 0);
    // Rebinding replaces the memory of the first face; its result is already in outA and must not
    // change during the second run.
    chain.model->getIBuffs()[0].buff = b.data();
    outB.assign(1, std::vector<float>(8 * 8 * 3));
    chain.model->getOBuffs()[0].buff = outB[0].data();
    ASSERT_EQ(chain.model->forward(), 0);
    EXPECT_FALSE(chain.base->isLoaded());
    chain.model->deinit(false);
    EXPECT_FALSE(chain.model->isInited());
    EXPECT_EQ(outA[0], expectedChain(shape, 0.5f, a));
    EXPECT_EQ(outB[0], expectedChain(shape, 0.5f, b));
    EXPECT_EQ(kel::zdnnCounters(chain.unetPath()).init, 1);
    EXPECT_EQ(kel::zdnnCounters(chain.unetPath()).run, 2);
}

TEST_F(SDTest, DecoderInputsFollowTheModeAndTheEncoderOutputs) {
    // Where a decoder input comes from: the image, the UNet result, or the encoder's second
    // output, which carries the negated image here.
    enum Src { kImage, kUNet, kSkip };
    struct Case {
        int algoMode;
        int encoderOutputs;
        Src in0, in1;
    };
    // In these rows the second encoder output reaches the decoder when there are two outputs and
    // algoMode is 7 or 8. Mode 7 with one output and mode 2 with two both fall back to the image
    // and the UNet result.
    const Case cases[] = {
        {7, 1, kImage, kUNet},
        {8, 2, kUNet, kSkip},
        {7, 2, kUNet, kSkip},
        {2, 2, kImage, kUNet},
    };
    for (const Case& c : cases) {
        zbtest::SDChainShape shape;
        // With equal image and latent sizes and 3 channels throughout, element i of the image ends
        // up at element i of the output, so source needs no resampling.
        shape.width = shape.height = shape.latentW = shape.latentH = 4;
        shape.encoderChannels = 3;
        shape.latentChannels = 3;
        shape.encoderOutputs = c.encoderOutputs;
        shape.decoderInputs = 2;
        shape.encAdd = 0.25;
        shape.unetMul = 0.5;
        Chain chain(dir, shape, 1.f, 0, "route" + std::to_string(c.algoMode) + std::to_string(c.encoderOutputs));
        chain.model->algoMode = c.algoMode;
        std::vector<float> img = image(4, 4, 0.1f, 0.9f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0);
        ASSERT_EQ(outputs.size(), 2u);
        ASSERT_EQ(chain.model->forward(), 0) << log.all();
        auto source = [&](Src s) {
            std::vector<float> v(img.size());
            for (size_t i = 0; i < img.size(); ++i) {
                // For a pixel of 0.5 this gives 0.75 - 0.375 = 0.375. After the clamp the three
                // sources are 0.75 for the image, 0.6875 for the UNet and 0.25 for the skip, so a
                // wrong route shows.
                const float unet = (img[i] + 0.25f) - 0.5f * (img[i] + 0.25f);
                v[i] = clamp01(s == kImage ? img[i] : s == kUNet ? unet : -img[i]);
            }
            return v;
        };
        const std::string what = "algoMode " + std::to_string(c.algoMode) + " encoder outputs " +
                                 std::to_string(c.encoderOutputs);
        EXPECT_EQ(outputs[0], source(c.in0)) << what;
        EXPECT_EQ(outputs[1], source(c.in1)) << what;
        chain.model->deinit(false);
    }
}

TEST_F(SDTest, DecoderOutputIsClampedIntoUnitRange) {
    struct Case {
        double value;
        float want;
    };
    for (const Case& c : {Case{3.0, 1.f}, Case{-3.0, 0.f}, Case{0.0, 0.5f}, Case{0.5, 0.75f}, Case{1.0, 1.f}}) {
        zbtest::SDChainShape shape;
        // A factor of 0 removes the influence of the image, so the decoder emits the value of the
        // case everywhere. The expected numbers are exact in binary, which allows the equality
        // check: -3 becomes -1 and is cut to 0, and 0 becomes 0.5.
        shape.decMul = 0.0;
        shape.decAdd = c.value;
        Chain chain(dir, shape, 1.f);
        std::vector<float> img = image(8, 8, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0);
        ASSERT_EQ(chain.model->forward(), 0);
        for (float v : outputs[0]) ASSERT_EQ(v, c.want) << "decoder value " << c.value;
        chain.model->deinit(false);
    }
}

TEST_F(SDTest, SharedBufferIsGivenToTheThreeNetworksWhenConfigured) {
    struct Case {
        const char* what;
        int mb;
        bool refuse;
        int runnerSize;
    };
    // runnerSize is the size the three networks should be told: 1 << 20 bytes for 1 MB, and 0 when
    // there is no buffer, including when its allocation was refused.
    const Case cases[] = {
        {"none configured", 0, false, 0},
        {"1 MB", 1, false, 1 << 20},
        {"allocation refused: init goes on without", 1, true, 0},
    };
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        Chain chain(dir, zbtest::SDChainShape{}, 1.f, c.mb);
        std::vector<float> img = image(8, 8, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs,
                                [&] {
                                    // Refusing earlier, before prepare, would hit the base data's
                                    // allocation and fail the load instead of testing init.
                                    if (c.refuse) ShareBufferHooks::get().refuseNext(1);
                                }),
                  0)
            << c.what;
        // The size keeps the configured value even when the allocation was refused, so the address
        // is what tells whether a buffer exists.
        EXPECT_EQ(chain.model->getSharedBuffer().size, c.mb << 20) << c.what;
        EXPECT_EQ(chain.model->getSharedBuffer().address != nullptr, c.runnerSize > 0) << c.what;
        for (const std::string* p : {&chain.encoderPath(), &chain.unetPath(), &chain.decoderPath()}) {
            EXPECT_EQ(kel::zdnnCounters(*p).sharedSize, c.runnerSize) << c.what << " " << *p;
        }
        ASSERT_EQ(chain.model->forward(), 0) << c.what;
        // Unlike the working buffers, the shared buffer outlives the forward and is released by
        // the deinit that drops the last count.
        EXPECT_EQ(liveBuffers(), baseline + (c.runnerSize > 0 ? 1 : 0)) << c.what;
        chain.model->deinit(false);
        EXPECT_EQ(chain.model->getSharedBuffer().address, nullptr);
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
    }
}

TEST_F(SDTest, ForwardRefusesChainsThatDoNotFit) {
    struct Case {
        const char* what;
        int unetInputs;
        int encoderChannels, latentChannels;
        const char* message;
    };
    // The first row has a UNet with one input too few. In the second the encoder delivers 2
    // channels where the latent needs 4.
    const Case cases[] = {
        {"UNet with 3 inputs", 3, 4, 4, "Wrong number(3:4) of iBuffs"},
        {"latent wider than the encoder output", 4, 2, 4, "does not match encoder output"},
    };
    for (const Case& c : cases) {
        zbtest::SDChainShape shape;
        shape.unetInputs = c.unetInputs;
        shape.encoderChannels = c.encoderChannels;
        shape.latentChannels = c.latentChannels;
        Chain chain(dir, shape);
        // The second frame shows that a refused forward gave back its counts: if one were left
        // over, the base data would still be loaded after the next forward.
        for (int frame = 0; frame < 2; ++frame) {
            log.clear();
            std::vector<float> img = image(8, 8, 0.f, 1.f);
            std::vector<std::vector<float>> outputs;
            ASSERT_EQ(chain.prepare(img, outputs), 0) << c.what;
            EXPECT_EQ(chain.model->forward(), 2) << c.what;
            EXPECT_TRUE(log.contains(c.message)) << log.all();
            EXPECT_FALSE(chain.base->isLoaded()) << c.what;
            EXPECT_EQ(chain.base->refNum(), 0) << c.what;
            EXPECT_EQ(liveBuffers(), baseline) << c.what;
            chain.model->deinit(false);
        }
    }
}

// An encoder without inputs (a list the configuration loader would refuse) fails the forward where
// the decoder's first input would be taken from it, instead of reading past the empty list.
TEST_F(SDTest, EncoderWithoutInputsFailsTheForward) {
    zbtest::SDChainShape shape;
    shape.width = shape.height = shape.latentW = shape.latentH = 4;
    shape.encoderChannels = shape.latentChannels = 3;
    shape.decoderInputs = 2;
    Chain chain(dir, shape, 1.f, 0, "noin");
    // Replaces the encoder file written by the Chain constructor with one that has no inputs and a
    // constant output. It has to happen before init, which opens the file.
    zbtest::writeModel(dir.path(), "noin_encoder.json", {}, {zbtest::constantTensor("latent", 4, 4, 3, 0.5)});
    chain.config->encoder.InputNode[0] = '\0';
    // With two decoder inputs, mode 2 takes the first from the encoder's input, which is the case
    // that has to be refused here.
    chain.model->algoMode = 2;
    // The steps of prepare are written out because prepare binds element 0 of the input list, and
    // that list is empty in this test.
    chain.model->addRef();
    ASSERT_EQ(chain.model->loadBaseData(), 0);
    ASSERT_EQ(chain.model->init(nullptr, false, false, nullptr), 0) << log.all();
    ASSERT_TRUE(chain.model->getIBuffs().empty());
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

TEST_F(SDTest, MissingEmbeddingsFailTheForward) {
    struct Case {
        const char* what;
        bool ownTimestepMissing;
        bool baseText;
        bool baseStatic;
        const char* message;
    };
    // The first row keeps the base data's embeddings in place and still expects a failure: a
    // configured file of the model's own that cannot be read is not replaced by the base data's.
    const Case cases[] = {
        {"own timestep file missing", true, true, true, "TimestepEmbedding data error"},
        {"no text embedding anywhere", false, false, true, "TextEmbedding data error"},
    };
    for (const Case& c : cases) {
        log.clear();
        Chain chain(dir, zbtest::SDChainShape{});
        if (c.ownTimestepMissing) {
            std::snprintf(chain.config->timestepEmbedding, CONFIG_PATH_LEN, "%s", dir.file("gone.bin").c_str());
        }
        // An empty path is allowed when the base data loads, so prepare succeeds and the gap shows
        // up in the forward.
        if (!c.baseText) chain.baseConfig.TextEmbedding[0] = '\0';
        std::vector<float> img = image(8, 8, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0) << c.what;
        EXPECT_EQ(chain.model->forward(), 2) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        EXPECT_FALSE(chain.base->isLoaded());
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
        chain.model->deinit(false);
    }

    // The model's own embedding files take the place of the base data's and are released after.
    Chain chain(dir, zbtest::SDChainShape{});
    std::snprintf(chain.config->timestepEmbedding, CONFIG_PATH_LEN, "%s", chain.files.base.timestepEmbedding.c_str());
    std::snprintf(chain.config->textEmbedding, CONFIG_PATH_LEN, "%s", chain.files.base.textEmbedding.c_str());
    // With the base paths blanked, the forward can succeed only by reading the model's own files,
    // although these are the same files on disk. TearDown checks that their buffers were released.
    chain.baseConfig.TimestepEmbedding[0] = '\0';
    chain.baseConfig.TextEmbedding[0] = '\0';
    std::vector<float> img = image(8, 8, 0.f, 1.f);
    std::vector<std::vector<float>> outputs;
    ASSERT_EQ(chain.prepare(img, outputs), 0);
    EXPECT_EQ(chain.model->forward(), 0) << log.all();
    chain.model->deinit(false);
}

TEST_F(SDTest, ForwardBeforeInitGivesState) {
    Chain chain(dir, zbtest::SDChainShape{});
    // No count was taken and nothing was loaded, so there is nothing to give back afterwards.
    EXPECT_EQ(chain.model->forward(), 6);
    EXPECT_TRUE(log.contains("net 21 is not inited!"));
    EXPECT_TRUE(chain.model->getIBuffs().empty());
    EXPECT_TRUE(chain.model->getOBuffs().empty());
    EXPECT_TRUE(chain.model->isSD());
}

TEST_F(SDTest, FailedInitLeavesNothingAndTheNextFrameLoadsNormally) {
    struct Case {
        const char* what;
        int part;  // 0 encoder, 1 UNet, 2 decoder
        kel::ZDNNFailPoint point;
        int code;
        const char* message;
    };
    // Failures at the first, second and third network, so that the rollback has none, one or two
    // earlier networks to undo. The injected codes have to come back from init unchanged.
    const Case cases[] = {
        {"encoder init", 0, kel::kZDNNFailInit, -3, "encoder failed! ret = -3"},
        {"UNet getBuff", 1, kel::kZDNNFailGetBuff, 41, "unet failed! ret = 41"},
        {"decoder init", 2, kel::kZDNNFailInit, -5, "decoder failed! ret = -5"},
    };
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        log.clear();
        // The 1 MB shared buffer is configured so that the rollback has to release that too.
        Chain chain(dir, zbtest::SDChainShape{}, 1.f, 1);
        const std::string paths[] = {chain.encoderPath(), chain.unetPath(), chain.decoderPath()};
        kel::zdnnInjectFailure(paths[c.part], c.point, c.code);
        chain.model->addRef();
        // loadBaseData is left out, so the buffers counted below can come only from init itself.
        EXPECT_EQ(chain.model->init(nullptr, false, false, nullptr), c.code) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        EXPECT_FALSE(chain.model->isInited());
        EXPECT_EQ(chain.model->getEncoder(), nullptr);
        EXPECT_EQ(chain.model->getDecoder(), nullptr);
        EXPECT_EQ(chain.model->getSharedBuffer().address, nullptr);
        EXPECT_EQ(liveBuffers(), baseline) << c.what;
        for (const std::string& p : paths) {
            // Equal counts hold both for a network that was set up and torn down again and for one
            // that init did not reach, with 0 on both sides.
            EXPECT_EQ(kel::zdnnCounters(p).init, kel::zdnnCounters(p).deinit) << c.what << " " << p;
        }
        chain.model->deinit(false);  // the face's own deinit step
        EXPECT_EQ(chain.model->refNum(), 0) << c.what;
        // addRef counted for the base data too. If that count stayed, the next frame would start
        // from 2, and its forward would leave the base data loaded.
        chain.base->unload();        // its forward was skipped: give the base data's count back

        // Next frame: one face loads, runs and releases everything.
        kel::zdnnInjectFailure(paths[c.part], c.point, 0);
        std::vector<float> img = image(8, 8, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0) << c.what;
        ASSERT_EQ(chain.model->forward(), 0) << c.what;
        chain.model->deinit(false);
        EXPECT_FALSE(chain.model->isInited()) << c.what;
        EXPECT_EQ(chain.model->getEncoder(), nullptr) << c.what;
        for (const std::string& p : paths) {
            EXPECT_EQ(kel::zdnnCounters(p).init, kel::zdnnCounters(p).deinit) << c.what << " " << p;
        }
    }
}

TEST_F(SDTest, EncoderInputOfAnotherSizeThanConfiguredFailsInit) {
    Chain chain(dir, zbtest::SDChainShape{});
    // The encoder file keeps its width of 8, so the configuration and the model now disagree. The
    // exact code is left open; the test asks for a failure that names the encoder.
    chain.config->width = 16;
    chain.model->addRef();
    EXPECT_NE(chain.model->init(nullptr, false, false, nullptr), 0);
    EXPECT_TRUE(log.contains("encoder failed!")) << log.all();
    EXPECT_FALSE(chain.model->isInited());
    chain.model->deinit(false);
}

TEST_F(SDTest, RunnerFailuresInTheChainPassUpUnchanged) {
    struct Case {
        int part;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {0, -7, "encoder forward failed! ret -7"},
        {1, 99, "unet forward failed! ret 99"},
        {2, -2, "decoder forward failed! ret -2"},
    };
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        log.clear();
        Chain chain(dir, zbtest::SDChainShape{});
        // Listed in the order that part indexes: encoder, UNet, decoder.
        const std::string paths[] = {chain.encoderPath(), chain.unetPath(), chain.decoderPath()};
        std::vector<float> img = image(8, 8, 0.f, 1.f);
        std::vector<std::vector<float>> outputs;
        ASSERT_EQ(chain.prepare(img, outputs), 0);
        // Injected after prepare, so the networks are initialised and the failure happens inside
        // the forward, at the run of the chosen part.
        kel::zdnnInjectFailure(paths[c.part], kel::kZDNNFailRun, c.code);
        EXPECT_EQ(chain.model->forward(), c.code) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // A forward that stops midway still has to give back the base data and its working
        // buffers, whichever of the three networks failed.
        EXPECT_FALSE(chain.base->isLoaded());
        EXPECT_EQ(liveBuffers(), baseline) << c.message;
        chain.model->deinit(false);
    }
}

}  // namespace
