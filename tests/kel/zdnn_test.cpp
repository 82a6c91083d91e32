/*
 * Runs a small model through kel::ZDNNHelper and checks the outputs, the error codes and the
 * recorded counters. The fixture writes the model and one raw file to a temporary directory and
 * fills the init parameters that the tests then vary. Control follows one order: init loads the
 * model, setBuff binds caller memory to named nodes, and run checks those bindings and fills the
 * outputs. Counters and injected failures are keyed by model path and live outside the runners, so
 * separate runners on one path share them.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kel/zdnn_helper.h"
#include "test_support.h"

namespace {

// Tensor sizes follow from n x h x w x c x element size: img 48 bytes, half 16, aff 64, konst 12
// and raw 4. The buffers in the tests are sized from these numbers, so a changed shape needs new
// buffer sizes too.
const char* kModel = R"({
  "inputs": [
    {"name": "img", "n": 1, "h": 4, "w": 4, "c": 3, "type": "u8", "scale": 0.5, "zeroPoint": 10, "typeCode": 1}
  ],
  "outputs": [
    {"name": "half", "n": 1, "h": 2, "w": 2, "c": 1, "type": "f32", "op": {"kind": "copy", "from": "img"}},
    {"name": "aff", "n": 1, "h": 4, "w": 4, "c": 2, "type": "u16", "scale": 0.25, "zeroPoint": 100,
     "op": {"kind": "affine", "from": "img", "mul": 2, "add": 1}},
    {"name": "konst", "h": 1, "w": 3, "c": 1, "type": "f32", "op": {"kind": "constant", "value": 0.75}},
    {"name": "raw", "h": 1, "w": 4, "c": 1, "type": "u8", "op": {"kind": "file", "path": "raw.bin"}}
  ]
})";

struct RunnerTest : ::testing::Test {
    zbtest::TempDir dir;
    std::string model;
    kel::ZDNNInitParam param{};

    void SetUp() override {
        // The counters outlast a runner, so they are cleared here; otherwise exact counts such as
        // run == 1 could include earlier tests.
        kel::zdnnResetCounters();
        dir.write("net.json", kModel);
        dir.write("raw.bin", std::string("\x01\x02\x03\x04", 4));
        model = dir.file("net.json");
        param.modelPath = model;
        param.backend = "default";
        param.engine = 2;
        param.inputs = {{"img", false, 0}};
        // The flag is true only for konst, the one output whose memory the runner supplies itself;
        // the other three must be bound before run.
        param.outputs = {{"half", false, 0}, {"aff", false, 0}, {"konst", true, 0}, {"raw", false, 0}};
    }
};

TEST_F(RunnerTest, ComputesEveryOutputKindFromBoundBuffers) {
    kel::ZDNNHelper runner(2);
    ASSERT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 0);
    kel::ZDNNBuff in{}, half{}, aff{}, konst{}, raw{};
    ASSERT_EQ(runner.getBuff(in, kel::kZDNNBuffInput, -1, "img"), 0);
    // 48 is 1 x 4 x 4 x 3 one-byte samples. The null address below shows that getBuff only
    // describes img until the caller binds memory.
    EXPECT_EQ(in.len, 48);
    EXPECT_EQ(in.type, 1);
    EXPECT_EQ(in.zeroPoint, 10);
    EXPECT_EQ(in.buff, nullptr);
    ASSERT_EQ(runner.getBuff(half, kel::kZDNNBuffOutput, -1, "half"), 0);
    ASSERT_EQ(runner.getBuff(aff, kel::kZDNNBuffOutput, -1, "aff"), 0);
    ASSERT_EQ(runner.getBuff(konst, kel::kZDNNBuffOutput, -1, "konst"), 0);
    ASSERT_EQ(runner.getBuff(raw, kel::kZDNNBuffOutput, -1, "raw"), 0);
    ASSERT_NE(konst.buff, nullptr);  // runner-owned

    std::vector<uint8_t> img(48);
    // Starting at the zero point makes sample i dequantise to i * 0.5, so expected values can be
    // read from the index alone.
    for (int i = 0; i < 48; ++i) img[i] = static_cast<uint8_t>(10 + i);
    std::vector<float> halfOut(4);
    std::vector<uint16_t> affOut(32);
    std::vector<uint8_t> rawOut(4);
    in.buff = img.data();
    half.buff = halfOut.data();
    aff.buff = affOut.data();
    raw.buff = rawOut.data();
    for (auto* b : {&in}) ASSERT_EQ(runner.setBuff(*b, kel::kZDNNBuffInput, -1, "img"), 0);
    ASSERT_EQ(runner.setBuff(half, kel::kZDNNBuffOutput, -1, "half"), 0);
    ASSERT_EQ(runner.setBuff(aff, kel::kZDNNBuffOutput, -1, "aff"), 0);
    ASSERT_EQ(runner.setBuff(raw, kel::kZDNNBuffOutput, -1, "raw"), 0);
    bool sync = false;
    EXPECT_EQ(runner.setBuffParam(kel::kZDNNBuffParamSync, &sync, kel::kZDNNBuffInput, -1, "img"), 0);
    ASSERT_EQ(runner.run(), 0);

    // half(y, x) = img(2y, 2x, channel 0) dequantised: (q - 10) * 0.5.
    EXPECT_FLOAT_EQ(halfOut[0], 0.0f);
    // Output (0, 1) reads pixel 2, whose channel 0 is sample 6, giving 3.0. Output (1, 0) reads
    // pixel 8, sample 24, giving 12.0.
    EXPECT_FLOAT_EQ(halfOut[1], (2 * 3) * 0.5f);
    EXPECT_FLOAT_EQ(halfOut[2], (8 * 3) * 0.5f);
    // aff(p, k) = quantise(2 * img(p, k) + 1) with scale 0.25, zero point 100.
    int i = 5 * 3 + 1;  // pixel 5, channel 1
    // Sample 16 holds 26, which dequantises to 8; 2 * 8 + 1 = 17, and 17 / 0.25 + 100 = 168.
    EXPECT_EQ(affOut[5 * 2 + 1], static_cast<uint16_t>((2 * (img[i] - 10) * 0.5 + 1) / 0.25 + 100));
    EXPECT_FLOAT_EQ(static_cast<float*>(konst.buff)[2], 0.75f);
    EXPECT_EQ(rawOut, (std::vector<uint8_t>{1, 2, 3, 4}));

    kel::ZDNNCounters c = kel::zdnnCounters(model);
    EXPECT_EQ(c.init, 1);
    EXPECT_EQ(c.run, 1);
    EXPECT_EQ(runner.deinit(), 0);
    EXPECT_EQ(kel::zdnnCounters(model).deinit, 1);
}

TEST_F(RunnerTest, RefusesMissingNodesUnboundAndShortBuffers) {
    {
        kel::ZDNNHelper runner(2);
        // One unknown output name makes the whole init fail, and the runner then refuses to run.
        // The entry is popped again because the second runner uses the same param.
        param.outputs.push_back({"nope", false, 0});
        EXPECT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), kel::kZDNNErrNode);
        EXPECT_EQ(runner.run(), kel::kZDNNErrState);
        param.outputs.pop_back();
    }
    kel::ZDNNHelper runner(2);
    ASSERT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 0);
    EXPECT_EQ(runner.run(), kel::kZDNNErrBuffer);  // nothing bound

    // A share buffer smaller than the tensor is refused through its descriptor.
    int fd = memfd_create("t", 0);
    ASSERT_GT(fd, 2);
    ASSERT_EQ(ftruncate(fd, 16), 0);
    std::vector<uint8_t> mem(64);
    kel::ZDNNBuff b{};
    b.fd = fd;
    b.buff = mem.data();
    // setBuff accepts the binding although the descriptor holds 16 bytes and img needs 48; the
    // refusal comes only from run.
    ASSERT_EQ(runner.setBuff(b, kel::kZDNNBuffInput, -1, "img"), 0);
    kel::ZDNNBuff o{};
    o.buff = mem.data();
    for (const char* n : {"half", "aff", "raw"}) ASSERT_EQ(runner.setBuff(o, kel::kZDNNBuffOutput, -1, n), 0);
    EXPECT_EQ(runner.run(), kel::kZDNNErrBuffer);
    // Now the size fits exactly, which leaves the heap address as the only reason for the next
    // refusal.
    ASSERT_EQ(ftruncate(fd, 48), 0);
    std::vector<uint8_t> big(256);
    o.buff = big.data();
    for (const char* n : {"half", "aff", "raw"}) ASSERT_EQ(runner.setBuff(o, kel::kZDNNBuffOutput, -1, n), 0);
    EXPECT_EQ(runner.run(), kel::kZDNNErrBuffer);  // large enough, but the address is not the buffer's
    void* mapped = mmap(nullptr, 48, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    b.buff = mapped;
    ASSERT_EQ(runner.setBuff(b, kel::kZDNNBuffInput, -1, "img"), 0);
    EXPECT_EQ(runner.run(), 0);
    // The mapping has to stay in place until the last run, because the runner works on the bound
    // address.
    munmap(mapped, 48);
    close(fd);
}

TEST_F(RunnerTest, FailureInjectionAndParameters) {
    kel::ZDNNHelper runner(2);
    bool yes = true;
    EXPECT_NE(runner.setInitParam(kel::kZDNNInitParamMmapModel, &yes), 0);  // engine 6 only
    kel::ZDNNHelper qnn(6);
    EXPECT_EQ(qnn.setInitParam(kel::kZDNNInitParamMmapModel, &yes), 0);
    int index = 3;
    EXPECT_EQ(qnn.setInitParam(kel::kZDNNInitParamModelIndex, &index), 0);
    ASSERT_EQ(qnn.init(param, nullptr, kel::kZDNNLoadMmap), 0);
    EXPECT_TRUE(kel::zdnnCounters(model).mmap);
    EXPECT_EQ(kel::zdnnCounters(model).modelIndex, 3);
    char lora[] = "/x/unet.bin";
    EXPECT_EQ(qnn.setRunParam(kel::kZDNNRunParamLoraPath, lora), 0);
    EXPECT_NE(qnn.setRunParam(999, lora), 0);

    // No buffer is bound here, yet run returns 77 and not the buffer error, so an injected code
    // wins over the binding checks.
    kel::zdnnInjectFailure(model, kel::kZDNNFailRun, 77);
    EXPECT_EQ(qnn.run(), 77);
    kel::zdnnInjectFailure(model, kel::kZDNNFailGetBuff, 55);
    kel::ZDNNBuff b{};
    EXPECT_EQ(qnn.getBuff(b, kel::kZDNNBuffInput, -1, "img"), 55);
    // The failure is set by path, so it hits runner as well as qnn. Code 0 clears it, and the same
    // runner can then init normally.
    kel::zdnnInjectFailure(model, kel::kZDNNFailInit, 66);
    EXPECT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 66);
    kel::zdnnInjectFailure(model, kel::kZDNNFailInit, 0);
    EXPECT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 0);

    // An absent file and an unparsable one give different codes, so a caller can tell a wrong path
    // from a damaged model.
    param.modelPath = dir.file("missing.json");
    EXPECT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), kel::kZDNNErrFile);
    dir.write("bad.json", "{not json");
    param.modelPath = dir.file("bad.json");
    EXPECT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), kel::kZDNNErrModel);
}

// Share-buffer bindings are checked against the buffer itself: the whole tensor must lie inside a
// mapping of the bound descriptor, so a mismatched fd/address pair cannot be written through.
TEST_F(RunnerTest, ShareBufferBindingsMustLieInsideTheirOwnBuffer) {
    // Uses EXPECT because the fatal ASSERT macros return without a value and cannot be used in a
    // lambda that returns the descriptor.
    auto makeBuffer = [](size_t size, void** addr) {
        int fd = memfd_create("zdnn_test", 0);
        EXPECT_GT(fd, 2);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_NE(*addr, MAP_FAILED);
        return fd;
    };
    void* a = nullptr;
    void* b = nullptr;
    const int fdA = makeBuffer(64, &a);
    const int fdB = makeBuffer(64, &b);
    std::vector<uint8_t> heap(256);
    std::vector<uint8_t> outMem(256);

    struct Case {
        const char* what;
        int fd;
        void* addr;
        bool ok;
    };
    // img needs 48 of the 64 bytes, so offset 16 ends exactly at 64 and offset 17 would end at 65.
    // Memory is mapped in whole pages, so that extra byte would not fault by itself. Descriptor 0
    // means plain memory, which has no buffer to be compared with.
    const Case cases[] = {
        {"own buffer", fdA, a, true},
        {"offset, tensor ends at the buffer's end", fdA, static_cast<uint8_t*>(a) + 16, true},
        {"offset, tensor runs one byte past", fdA, static_cast<uint8_t*>(a) + 17, false},
        {"another share buffer's address", fdA, b, false},
        {"heap address", fdA, heap.data(), false},
        {"heap memory without descriptor", 0, heap.data(), true},
    };
    kel::ZDNNHelper runner(2);
    ASSERT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 0);
    kel::ZDNNBuff o{};
    o.buff = outMem.data();
    for (const char* n : {"half", "aff", "raw"}) ASSERT_EQ(runner.setBuff(o, kel::kZDNNBuffOutput, -1, n), 0);
    // One runner serves all the cases and only its input is rebound, so the last case also shows
    // that refused runs do not block a later good one.
    for (const Case& c : cases) {
        kel::ZDNNBuff in{};
        in.fd = c.fd;
        in.buff = c.addr;
        ASSERT_EQ(runner.setBuff(in, kel::kZDNNBuffInput, -1, "img"), 0);
        EXPECT_EQ(runner.run(), c.ok ? 0 : kel::kZDNNErrBuffer) << c.what;
    }

    // The shared working buffer of init follows the same rule.
    struct SharedCase {
        const char* what;
        kel::ZDNNSharedBuffer shared;
        bool ok;
    };
    const SharedCase shared[] = {
        {"none", {0, 0, 0, nullptr}, true},
        {"whole share buffer", {fdA, 64, 0, a}, true},
        {"larger than the buffer", {fdA, 128, 0, a}, false},
        {"size without memory", {0, 16, 0, nullptr}, false},
        {"heap memory", {0, 16, 0, heap.data()}, true},
    };
    for (const SharedCase& c : shared) {
        // Without this reset the 64 recorded by the accepted share buffer could still be there
        // when the next, refused case expects 0.
        kel::zdnnResetCounters();
        param.shared = c.shared;
        kel::ZDNNHelper r(2);
        EXPECT_EQ(r.init(param, nullptr, kel::kZDNNLoadRead), c.ok ? 0 : kel::kZDNNErrParam) << c.what;
        EXPECT_EQ(kel::zdnnCounters(model).sharedSize, c.ok ? c.shared.size : 0) << c.what;
    }
    munmap(a, 64);
    munmap(b, 64);
    close(fdA);
    close(fdB);
}

TEST_F(RunnerTest, LoraPathOfARunIsRecorded) {
    kel::ZDNNHelper runner(6);
    ASSERT_EQ(runner.init(param, nullptr, kel::kZDNNLoadRead), 0);
    std::vector<uint8_t> mem(256);
    kel::ZDNNBuff b{};
    b.buff = mem.data();
    ASSERT_EQ(runner.setBuff(b, kel::kZDNNBuffInput, -1, "img"), 0);
    // All tensors share one block here, since only the recorded path and the run count matter, not
    // the output values.
    for (const char* n : {"half", "aff", "raw"}) ASSERT_EQ(runner.setBuff(b, kel::kZDNNBuffOutput, -1, n), 0);
    char first[] = "/m/unet_a.bin";
    char second[] = "/m/unet_b.bin";
    ASSERT_EQ(runner.setRunParam(kel::kZDNNRunParamLoraPath, first), 0);
    ASSERT_EQ(runner.run(), 0);
    EXPECT_EQ(kel::zdnnCounters(model).loraPath, "/m/unet_a.bin");
    // A new path replaces the earlier one for the following run; the runner needs no second init.
    ASSERT_EQ(runner.setRunParam(kel::kZDNNRunParamLoraPath, second), 0);
    ASSERT_EQ(runner.run(), 0);
    EXPECT_EQ(kel::zdnnCounters(model).loraPath, "/m/unet_b.bin");
    EXPECT_EQ(kel::zdnnCounters(model).run, 2);
}

}  // namespace
