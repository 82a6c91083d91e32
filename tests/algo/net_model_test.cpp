/*
 * Drives a GanNetModel through its cycle: addRef for each holder, init to load the runner, buffers
 * bound through getIBuffs and getOBuffs, forward, then deinit for each holder. The fixture writes
 * a small affine model and a byte file into a temporary directory, so outputs can be checked
 * against values worked out from the inputs. Loads, runs and releases are read from the counters
 * kel keeps for the model's path, and refusals from the captured log. Those counters outlive a
 * model object, so the fixture resets them, and tests that count per case reset them again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/net_model.h"
#include "kel/zdnn_helper.h"
#include "model_writer.h"
#include "runtime/IonHelper.h"
#include "test_support.h"

namespace {

using zbtest::TensorSpec;

// The expected log texts below spell this id out as 5, so the two have to change together.
constexpr int kNid = 5;

// A plain network: out = 2 * img + 1, both 4x4x3 floats.
struct PlainNetTest : ::testing::Test {
    zbtest::TempDir dir;
    // One capture serves the whole test, so lines of earlier cases stay in it unless a case clears
    // it or remembers where it began.
    zbtest::LogCapture log;
    std::string modelPath;

    void SetUp() override {
        kel::zdnnResetCounters();
        // The three inputs have one shape, so node lists of different lengths can be tried on the
        // same file. Only img enters out; det does not depend on the inputs at all.
        modelPath = zbtest::writeModel(dir.path(), "plain.json",
                                       {zbtest::inputTensor("img", 4, 4, 3), zbtest::inputTensor("aux", 4, 4, 3),
                                        zbtest::inputTensor("extra", 4, 4, 3)},
                                       {zbtest::affineTensor("out", 4, 4, 3, "img", 2.0, 1.0),
                                        zbtest::fileTensor("det", 1, 8, 1, "det.bin", "u8")});
        // Eight bytes for the eight u8 elements of det.
        zbtest::writeBytes(dir.path(), "det.bin", {9, 8, 7, 6, 5, 4, 3, 2});
    }

    // The defaults name one input and one output; a test that needs more passes names separated by
    // spaces. The size must stay 4 x 4, as init compares it with the input tensors.
    zbtest::ModelSpec modelDesc(const std::string& inputs = "img", const std::string& outputs = "out") const {
        zbtest::ModelSpec s;
        s.nid = kNid;
        s.engine = 2;
        s.thread = 3;
        s.width = 4;
        s.height = 4;
        s.modelPath = modelPath;
        s.inputNode = inputs;
        s.outputNode = outputs;
        return s;
    }
    kel::ZDNNCounters counters() const { return kel::zdnnCounters(modelPath); }
};

std::vector<float> ramp(size_t n, float start, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

// Binds the caller's buffers, runs, and checks out = 2 * in + 1 element by element.
void forwardAndCheck(NetModel& model, std::vector<float>& in, const std::string& what) {
    // The filler makes an element that the run did not write fail the check: 2 * in + 1 is -99
    // only for in = -50, and the ramps used here stay between -2 and 43.5.
    std::vector<float> out(in.size(), -99.f);
    // The output buffer is local, so the pointer bound here is of no use after the return, and a
    // later forward needs a new binding.
    model.getIBuffs()[0].buff = in.data();
    model.getOBuffs()[0].buff = out.data();
    // A failed ASSERT leaves this helper only; the calling test goes on after it.
    ASSERT_EQ(model.forward(), 0) << what;
    for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], 2.f * in[i] + 1.f) << what << " element " << i;
}

// The holders are counted before the first init, so the count goes 3, 2, 1, 0 over the three
// deinits and the runner is released on the last. Without the counting up front, the first face's
// deinit would release the runner and the second face would load it again.
TEST_F(PlainNetTest, ThreeFacesShareOneLoadThreeRunsAndOneRelease) {
    auto cfg = zbtest::makeModelConfig(modelDesc());
    GanNetModel model(cfg.get());
    for (int face = 0; face < 3; ++face) model.addRef();
    EXPECT_EQ(model.refNum(), 3);

    for (int face = 0; face < 3; ++face) {
        const std::string what = "face " + std::to_string(face);
        ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0) << what;
        // Each face binds its own memory: the binding is made again on every forward.
        std::vector<float> in = ramp(48, float(face) * 10.f, 0.5f);
        forwardAndCheck(model, in, what);
        EXPECT_EQ(model.deinit(false), 0);
        EXPECT_EQ(model.isInited(), face != 2) << what;
        EXPECT_EQ(counters().deinit, face == 2 ? 1 : 0) << what;
    }
    EXPECT_EQ(counters().init, 1);
    EXPECT_EQ(counters().run, 3);
    EXPECT_EQ(model.refNum(), 0);
    // The inits of the second and third face find the runner loaded and leave it as it is.
    EXPECT_EQ(log.count("net 5 has been inited! bypass it"), 2) << log.all();
    EXPECT_TRUE(model.getIBuffs().empty());

    // The next frame loads it again.
    model.addRef();
    ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
    // The last deinit gave the runner back, so this init is a real load and not a bypass: the load
    // counter goes from 1 to 2.
    EXPECT_EQ(counters().init, 2);
}

// Deinit takes one off the count in every case, whatever else it does. The runner is released when
// it is loaded and either the call is enforced or the count has just reached 0; a count that goes
// from 0 to -1 does not qualify.
TEST_F(PlainNetTest, DeinitLowersTheCountAndReleasesOnTheLastHolderOrWhenEnforced) {
    struct Case {
        int refs;
        bool init;
        bool enforce;
        bool released;
        int countAfter;
    };
    const Case cases[] = {
        {5, true, true, true, 4},     // enforced with holders left
        {1, true, false, true, 0},    // last holder
        {2, true, false, false, 1},   // a holder is left
        {0, true, false, false, -1},  // never counted: only the count moves
        {3, false, false, false, 2},  // never inited
        {1, false, true, false, 0},
    };
    auto cfg = zbtest::makeModelConfig(modelDesc());
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        GanNetModel model(cfg.get());
        for (int i = 0; i < c.refs; ++i) model.addRef();
        if (c.init) {
            ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
        }
        EXPECT_EQ(model.deinit(c.enforce), 0);
        const std::string what = "refs " + std::to_string(c.refs) + " enforce " + std::to_string(c.enforce);
        EXPECT_EQ(counters().deinit, c.released ? 1 : 0) << what;
        EXPECT_EQ(model.isInited(), c.init && !c.released) << what;
        EXPECT_EQ(model.refNum(), c.countAfter) << what;
        // Applies to the enforced case: 5 holders become 4 with the runner gone, and the next
        // deinit makes it 3 without a second release.
        if (c.released && c.countAfter > 0) {
            // A later deinit only lowers the count.
            EXPECT_EQ(model.deinit(false), 0);
            EXPECT_EQ(model.refNum(), c.countAfter - 1);
            EXPECT_EQ(counters().deinit, 1) << what;
        }
    }
}

// Covers both ways of not being loaded: before the first init and after the last holder's deinit.
// The run counter stays 0, so the call returns before it reaches the runner.
TEST_F(PlainNetTest, ForwardOfAModelNotLoadedGivesState) {
    auto cfg = zbtest::makeModelConfig(modelDesc());
    GanNetModel model(cfg.get());
    EXPECT_EQ(model.forward(), 6);
    EXPECT_TRUE(log.contains("net 5 is not inited!")) << log.all();
    model.addRef();
    ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
    model.deinit(false);
    EXPECT_EQ(model.forward(), 6);
    EXPECT_EQ(counters().run, 0);
}

// Names are split at spaces, and leading, trailing or repeated spaces give no empty name. Each
// case runs three load and release rounds because the lists must be rebuilt and not extended: "img
// aux" has to give 2 inputs each time, not 2, 4 and 6.
TEST_F(PlainNetTest, NodeListsFollowTheConfiguredNamesOnEveryLoad) {
    struct Case {
        const char* inputs;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"img", {"img"}},
        {"img  aux", {"img", "aux"}},
        {"  img aux   extra ", {"img", "aux", "extra"}},
        {"img     extra", {"img", "extra"}},
    };
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        auto cfg = zbtest::makeModelConfig(modelDesc(c.inputs, "out det"));
        GanNetModel model(cfg.get());
        for (int frame = 0; frame < 3; ++frame) {
            model.addRef();
            ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0) << c.inputs;
            std::vector<std::string> got;
            for (const kel::ZDNNNode& n : model.getInitParam().inputs) got.push_back(n.name);
            EXPECT_EQ(got, c.names) << c.inputs;
            EXPECT_EQ(model.getIBuffs().size(), c.names.size()) << c.inputs << " frame " << frame;
            EXPECT_EQ(model.getOBuffs().size(), 2u) << c.inputs << " frame " << frame;
            EXPECT_EQ(model.getInitParam().outputs.size(), 2u);
            model.deinit(false);
        }
        // Splitting has to work on a copy: a terminator written into the record after "img" would
        // hide "aux" from the next load.
        EXPECT_STREQ(cfg->InputNode, c.inputs);  // the record stays as configured
        // Each round counts one holder up and down again, so each is a load of its own.
        EXPECT_EQ(counters().init, 3);
    }
}

// The blob is read after the runner is loaded, so a failure at that point has to undo the load. A
// missing file and an empty one are treated alike: both give 18 and the message about a size of
// zero.
TEST_F(PlainNetTest, BlobOfBinPath) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    zbtest::writeBytes(dir.path(), "blob.bin", bytes);
    zbtest::writeBytes(dir.path(), "empty.bin", {});
    struct Case {
        const char* what;
        std::string binPath;
        int ret;
        bool data;
    };
    const Case cases[] = {
        {"no BinPath", "", 0, false},
        {"blob", dir.file("blob.bin"), 0, true},
        {"zero-byte file", dir.file("empty.bin"), 18, false},
        {"missing file", dir.file("missing.bin"), 18, false},
    };
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        zbtest::ModelSpec s = modelDesc();
        s.binPath = c.binPath;
        auto cfg = zbtest::makeModelConfig(s);
        GanNetModel model(cfg.get());
        model.addRef();
        EXPECT_EQ(model.init(nullptr, false, false, nullptr), c.ret) << c.what;
        EXPECT_EQ(model.getData() != nullptr, c.data) << c.what;
        if (c.data) {
            // Compares the 16 bytes of the file; the getter gives no length to check.
            EXPECT_EQ(std::memcmp(model.getData(), bytes.data(), bytes.size()), 0);
        }
        if (c.ret != 0) {
            // The runner was loaded, then given back; the next init starts over.
            EXPECT_FALSE(model.isInited()) << c.what;
            EXPECT_EQ(counters().init, 1) << c.what;
            EXPECT_EQ(counters().deinit, 1) << c.what;
            EXPECT_TRUE(log.contains("of binPath " + c.binPath + " is zero!")) << log.all();
        }
        // A failed init does not take back the addRef, so this deinit is needed in the failing
        // cases too.
        model.deinit(false);
        EXPECT_EQ(model.getData(), nullptr) << c.what;  // freed with the last holder
    }
}

// The blob's lifetime follows the holders and the runner's follows the load, so an enforced
// release can leave a blob from an earlier file. The next init must fit it to the file as it is
// now, here 256 bytes where 4 were kept.
TEST_F(PlainNetTest, BlobKeptAcrossAnEnforcedReleaseFollowsTheFileSize) {
    zbtest::writeBytes(dir.path(), "blob.bin", {1, 2, 3, 4});
    zbtest::ModelSpec s = modelDesc();
    s.binPath = dir.file("blob.bin");
    auto cfg = zbtest::makeModelConfig(s);
    GanNetModel model(cfg.get());
    model.addRef();
    model.addRef();
    ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
    model.deinit(true);  // runner released, a holder is left: the blob stays
    ASSERT_NE(model.getData(), nullptr);
    std::vector<uint8_t> bigger(256);
    // The new bytes run 255, 254, 253, 252 and on down to 0, so even the first four differ from
    // the old blob and a stale one cannot pass.
    for (size_t i = 0; i < bigger.size(); ++i) bigger[i] = static_cast<uint8_t>(255 - i);
    zbtest::writeBytes(dir.path(), "blob.bin", bigger);
    // The enforced release unloaded the runner, so this init runs in full instead of being
    // bypassed, which is what makes it look at the file again.
    ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
    ASSERT_NE(model.getData(), nullptr);
    EXPECT_EQ(std::memcmp(model.getData(), bigger.data(), bigger.size()), 0);
}

// The configured width of 8 meets tensors that are 4 wide. The tensor sizes come from the loaded
// runner, so the refusal comes after the load: init has to release the runner and empty the node
// lists again.
TEST_F(PlainNetTest, InputOfAnotherSizeThanConfiguredFailsInit) {
    zbtest::ModelSpec s = modelDesc("img aux");
    s.width = 8;
    auto cfg = zbtest::makeModelConfig(s);
    GanNetModel model(cfg.get());
    model.addRef();
    EXPECT_NE(model.init(nullptr, false, false, nullptr), 0);
    EXPECT_FALSE(model.isInited());
    EXPECT_TRUE(log.contains("buff buffWid 4    buffHei 4    not equal to config netInW 8    netInH 4   !"))
        << log.all();
    EXPECT_EQ(counters().deinit, 1);
    EXPECT_TRUE(model.getIBuffs().empty());
}

// Negative and positive codes are both tried, so a test for negative values alone or a mapping to
// one common code would be caught. Every case ends with a retry on the same object, which shows
// that the failure left nothing behind.
TEST_F(PlainNetTest, RunnerFailureCodesPassUpUnchanged) {
    struct Case {
        kel::ZDNNFailPoint point;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {kel::kZDNNFailInit, -3, "zdnnHelper.init on nid 5 failed! ret -3"},
        {kel::kZDNNFailInit, 1234, "zdnnHelper.init on nid 5 failed! ret 1234"},
        {kel::kZDNNFailGetBuff, -8, "helper.getBuff failed! ret -8"},
        {kel::kZDNNFailRun, 77, "runModel failed! nid 5 ret 77"},
        {kel::kZDNNFailRun, -6, "runModel failed! nid 5 ret -6"},
    };
    auto cfg = zbtest::makeModelConfig(modelDesc());
    for (const Case& c : cases) {
        kel::zdnnResetCounters();
        // Cases share most of their message text, so lines of the previous case must not be left
        // to satisfy this one.
        log.clear();
        GanNetModel model(cfg.get());
        model.addRef();
        kel::zdnnInjectFailure(modelPath, c.point, c.code);
        // A failed run needs a loaded model with bound buffers, while the other two points fail
        // inside init.
        if (c.point == kel::kZDNNFailRun) {
            ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
            std::vector<float> in(48), out(48);
            model.getIBuffs()[0].buff = in.data();
            model.getOBuffs()[0].buff = out.data();
            EXPECT_EQ(model.forward(), c.code);
            // A failed run does not unload the model, so the init of the retry below is a bypass
            // in these cases and a full load in the others.
            EXPECT_TRUE(model.isInited());
        } else {
            EXPECT_EQ(model.init(nullptr, false, false, nullptr), c.code);
            EXPECT_FALSE(model.isInited());
            EXPECT_TRUE(model.getIBuffs().empty());
            // A runner that was loaded is given back.
            EXPECT_EQ(counters().deinit, counters().init) << c.message;
        }
        EXPECT_TRUE(log.contains(c.message)) << log.all();
        // Code 0 takes the injected failure away, so that the retry can succeed.
        kel::zdnnInjectFailure(modelPath, c.point, 0);
        ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0) << c.message;
        std::vector<float> in = ramp(48, -2.f, 0.25f);
        forwardAndCheck(model, in, c.message);
        // Still one input after the retry: a failed init that had left its node in the list would
        // give 2.
        EXPECT_EQ(model.getIBuffs().size(), 1u);
    }
}

// The second and third arguments of init decide who provides the memory of the inputs and of the
// outputs. The case with both false is what the other tests run.
TEST_F(PlainNetTest, RunnerOwnedTensorsAreUsedWithoutBinding) {
    struct Case {
        bool inputsByRunner;
        bool outputsByRunner;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
        kel::zdnnResetCounters();
        auto cfg = zbtest::makeModelConfig(modelDesc("img", "out det"));
        GanNetModel model(cfg.get());
        model.addRef();
        ASSERT_EQ(model.init(nullptr, c.inputsByRunner, c.outputsByRunner, nullptr), 0);
        std::vector<float> ownIn = ramp(48, 1.f, 1.f);
        std::vector<float> ownOut(48);
        std::vector<uint8_t> ownDet(8);
        // The references are taken after init, which fills the two lists; on the runner's side the
        // buffer addresses are already set in them.
        std::vector<kel::ZDNNBuff>& in = model.getIBuffs();
        std::vector<kel::ZDNNBuff>& out = model.getOBuffs();
        if (c.inputsByRunner) {
            ASSERT_NE(in[0].buff, nullptr);
            // The data is copied into the runner's memory. Putting another pointer in its place
            // would leave the runner reading its own, unfilled tensor.
            std::memcpy(in[0].buff, ownIn.data(), ownIn.size() * sizeof(float));
        } else {
            in[0].buff = ownIn.data();
        }
        if (c.outputsByRunner) {
            ASSERT_NE(out[0].buff, nullptr);
            ASSERT_NE(out[1].buff, nullptr);
        } else {
            out[0].buff = ownOut.data();
            out[1].buff = ownDet.data();
        }
        // The runner refuses a binding of its own tensors, so a forward that bound them would fail.
        ASSERT_EQ(model.forward(), 0) << c.inputsByRunner << c.outputsByRunner;
        // Read through the list entry, which holds the right address whoever owns the memory.
        const float* o = static_cast<const float*>(out[0].buff);
        for (int i = 0; i < 48; ++i) ASSERT_FLOAT_EQ(o[i], 2.f * ownIn[i] + 1.f);
        const uint8_t* det = static_cast<const uint8_t*>(out[1].buff);
        EXPECT_EQ(std::vector<uint8_t>(det, det + 8), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));
    }
}

// Share buffers bound by descriptor and address are checked against the buffer itself, so a wrong
// binding fails the forward with the runner's code instead of writing past the memory.
TEST_F(PlainNetTest, WrongShareBufferBindingFailsTheForward) {
    ubo::IonHelper& ion = ubo::IonHelper::getInstance();
    ASSERT_TRUE(ion.hasHandler());
    struct Buf {
        int fd = 0;
        void* address = nullptr;
    };
    Buf in, out, small, other;
    // The tensor has 4 * 4 * 3 = 48 floats of 4 bytes, 192 bytes in all; the small buffer below
    // holds 4 floats.
    ASSERT_EQ(ion.allocate(48 * 4, &in.fd, &in.address, "t"), 0);
    ASSERT_EQ(ion.allocate(48 * 4, &out.fd, &out.address, "t"), 0);
    ASSERT_EQ(ion.allocate(16, &small.fd, &small.address, "t"), 0);
    ASSERT_EQ(ion.allocate(48 * 4, &other.fd, &other.address, "t"), 0);
    struct Case {
        const char* what;
        int fd;
        void* address;
        int ret;
    };
    // The valid binding comes first, so that the output buffer holds real results before the
    // refused ones are tried. In the last case 192 bytes from offset 4 would end at 196, 4 bytes
    // past the buffer.
    const Case cases[] = {
        {"own buffer", out.fd, out.address, 0},
        {"buffer smaller than the tensor", small.fd, small.address, kel::kZDNNErrBuffer},
        {"descriptor of one buffer, address of another", out.fd, other.address, kel::kZDNNErrBuffer},
        {"address inside, tensor runs past the end", out.fd, static_cast<uint8_t*>(out.address) + 4,
         kel::kZDNNErrBuffer},
    };
    auto cfg = zbtest::makeModelConfig(modelDesc());
    GanNetModel model(cfg.get());
    model.addRef();
    ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
    float* input = static_cast<float*>(in.address);
    for (int i = 0; i < 48; ++i) input[i] = float(i);
    // One load serves all the cases; what changes between forwards is the output binding, so it
    // has to be checked on each forward and not once at init.
    for (const Case& c : cases) {
        model.getIBuffs()[0].fd = in.fd;
        model.getIBuffs()[0].buff = in.address;
        model.getOBuffs()[0].fd = c.fd;
        model.getOBuffs()[0].buff = c.address;
        EXPECT_EQ(model.forward(), c.ret) << c.what;
    }
    const float* result = static_cast<const float*>(out.address);
    // Element 47 is 2 * 47 + 1 = 95, left by the first case. Had the shifted binding been run, the
    // value of element 46, which is 93, would stand here.
    EXPECT_FLOAT_EQ(result[47], 95.f);
    for (Buf* b : {&in, &out, &small, &other}) ion.release(&b->fd, &b->address);
}

// Each refused init parameter takes its own branch: the fast-load key and, on engine 6, the model
// index fail the init before the runner loads; the mapped load, the memory limit and the model index
// of other engines only warn.
TEST_F(PlainNetTest, RefusedInitParameters) {
    struct Case {
        const char* what;
        int key, engine, modelIndex;
        int ret, level;
        const char* message;  // null: nothing logged for the key
        bool loaded;
    };
    // A refusal that fails the init returns the injected 77 and logs at level 6; one that is
    // tolerated returns 0 and logs at level 5. Key 262 appears with both outcomes, since the
    // engine decides which applies, and with index -1 the key is not set at all.
    const Case cases[] = {
        {"fast load", 260, 2, -1, 77, 6, "zdnnHelper.setInitParam on nid 5 failed! ret 77", false},
        {"memory limit", 261, 2, -1, 0, 5, "zdnnHelper.setInitParam(261, 33554432) on nid 5 failed! ret 77", true},
        {"model index on engine 6", 262, 6, 2, 77, 6, "zdnnHelper.setInitParam(262, 2) on nid 5 failed! ret 77",
         false},
        {"model index elsewhere", 262, 1, 3, 0, 5, "zdnnHelper.setInitParam(262, 3) on nid 5 failed! ret 77", true},
        {"model index not asked", 262, 6, -1, 0, 5, nullptr, true},
        {"mapped load", kel::kZDNNInitParamMmapModel, 6, -1, 0, 5,
         "zdnnHelper.setInitParam(kZDNNInitParamMmapModel) on nid 5 failed! ret 77", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset also drops the refusal injected by the previous case. With key 260 still
        // refused, the memory limit case would fail its init instead of warning.
        kel::zdnnResetCounters();
        kel::zdnnInjectInitParamFailure(c.key, 77);
        zbtest::ModelSpec s = modelDesc();
        s.engine = c.engine;
        auto cfg = zbtest::makeModelConfig(s);
        GanNetModel model(cfg.get());
        // The index is a member of the model and not of the configuration record, and has to be
        // set before init, which passes it on.
        model.modelIndex = c.modelIndex;
        model.addRef();
        // The capture runs across the cases, so the scan below starts at the lines this case adds.
        const size_t before = log.lines().size();
        EXPECT_EQ(model.init(nullptr, false, false, nullptr), c.ret);
        EXPECT_EQ(model.isInited(), c.ret == 0);
        EXPECT_EQ(counters().init, c.loaded ? 1 : 0);
        int found = 0;
        const auto lines = log.lines();
        for (size_t k = before; k < lines.size(); ++k) {
            const auto& line = lines[k];
            if (line.text.find("setInitParam") == std::string::npos) continue;
            ++found;
            ASSERT_NE(c.message, nullptr) << line.text;
            EXPECT_NE(line.text.find(c.message), std::string::npos) << line.text;
            EXPECT_EQ(line.level, c.level) << line.text;
        }
        // Exactly one line for a refused key: one refusal must not set off complaints about the
        // other parameters.
        EXPECT_EQ(found, c.message ? 1 : 0) << log.all();
        if (c.key == kel::kZDNNInitParamMmapModel) {
            EXPECT_FALSE(counters().mmap) << "read, not mapped";
        }
    }
    // Leaves no refused key behind for whatever runs next in this process.
    kel::zdnnResetCounters();
}

TEST_F(PlainNetTest, InitParametersReachTheRunner) {
    struct Case {
        int engine;
        int modelIndex;
        bool mmap;
    };
    // Mapped loading goes with engine 6 alone here, whatever the model index; the index arrives on
    // engines 1 and 6 alike, and -1 is what the counters show when none was passed.
    for (const Case& c : {Case{2, -1, false}, Case{6, -1, true}, Case{6, 2, true}, Case{1, 3, false}}) {
        kel::zdnnResetCounters();
        zbtest::ModelSpec s = modelDesc();
        s.engine = c.engine;
        auto cfg = zbtest::makeModelConfig(s);
        GanNetModel model(cfg.get());
        model.modelIndex = c.modelIndex;
        model.addRef();
        ASSERT_EQ(model.init(nullptr, false, false, nullptr), 0);
        EXPECT_EQ(counters().mmap, c.mmap) << "engine " << c.engine;
        EXPECT_EQ(counters().modelIndex, c.modelIndex) << "engine " << c.engine;
        // The thread count set in modelDesc.
        EXPECT_EQ(counters().threadNum, 3);
        EXPECT_EQ(model.getInitParam().backend, "default");
        EXPECT_EQ(model.getInitParam().engine, c.engine);
    }

    // A shared working buffer reaches the runner only when it has memory.
    ubo::IonHelper& ion = ubo::IonHelper::getInstance();
    NetSharedBuffer real{};
    ASSERT_EQ(ion.allocate(4096, &real.fd, &real.address, "t"), 0);
    real.size = 4096;
    struct SharedCase {
        const char* what;
        const NetSharedBuffer* shared;
        int size;
    };
    const NetSharedBuffer empty{0, 0, nullptr};
    // A size without an address, as after a failed allocation: the size alone must not make the
    // runner believe it has 4096 bytes.
    const NetSharedBuffer noMemory{0, 4096, nullptr};
    const SharedCase cases[] = {
        {"none", nullptr, 0},
        {"size 0", &empty, 0},
        {"allocation failed", &noMemory, 0},
        {"share buffer", &real, 4096},
    };
    for (const SharedCase& c : cases) {
        kel::zdnnResetCounters();
        auto cfg = zbtest::makeModelConfig(modelDesc());
        GanNetModel model(cfg.get());
        model.addRef();
        ASSERT_EQ(model.init(nullptr, false, false, c.shared), 0) << c.what;
        EXPECT_EQ(counters().sharedSize, c.size) << c.what;
    }
    // Released after the loop, when the models that were given the buffer have been destroyed.
    ion.release(&real.fd, &real.address);
}

}  // namespace
