// Network runner stand-in: a deterministic runner over JSON model descriptions.
//
// A model file is a JSON object {"inputs": [node...], "outputs": [node...]}; a node is
// {"name", "n", "h", "w", "c", "type": "u8"|"u16"|"f32", "scale", "zeroPoint", "typeCode"} and an
// output also has "op": {"kind": "copy", "from": <input>} (nearest resampling, channel k from
// min(k, c-1)), {"kind": "affine", "from", "mul", "add"}, {"kind": "constant", "value"} or
// {"kind": "file", "path"} (raw tensor bytes; a relative path is taken from the model's folder).
// Values cross node types through each node's scale and zero point.
// run() refuses a node without memory; a node bound with a share-buffer descriptor (fd > 2) must
// have its whole tensor inside a mapping of that very buffer. init() applies the same rule to the
// shared working buffer of the parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel {

class MemAlloctor;

enum ZDNNBuffType { kZDNNBuffInput = 0, kZDNNBuffOutput = 1 };
enum ZDNNLoadType { kZDNNLoadMmap = 0, kZDNNLoadRead = 1 };

constexpr int kZDNNBuffParamSync = 258;
constexpr int kZDNNInitParamFastLoad = 260;
constexpr int kZDNNInitParamMemLimit = 261;
constexpr int kZDNNInitParamModelIndex = 262;
constexpr int kZDNNInitParamMmapModel = 263;
constexpr int kZDNNRunParamLoraPath = 513;

// Runner status codes (0 is success).
enum ZDNNStatus {
    kZDNNOk = 0,
    kZDNNErrParam = -1,
    kZDNNErrFile = -2,
    kZDNNErrModel = -3,
    kZDNNErrNode = -4,
    kZDNNErrState = -5,
    kZDNNErrBuffer = -6,
    kZDNNErrKey = -7,
    kZDNNErrNoMem = -8,
};

struct ZDNNBuff {
    int32_t n, h, w, c;
    int32_t type;
    int32_t len;
    int32_t fd;
    void* buff;
    float scale;
    int32_t zeroPoint;
};

struct ZDNNNode {
    std::string name;
    bool runnerOwned;
    int32_t reserved;
};

struct ZDNNSharedBuffer {
    int32_t fd;
    int32_t size;
    int32_t reserved;
    void* addr;
};

struct ZDNNInitParam {
    std::string modelPath;
    std::string backend;
    int32_t engine;
    std::vector<ZDNNNode> inputs;
    std::vector<ZDNNNode> outputs;
    int32_t threadNum;
    int32_t reserved0;
    int32_t reserved1;
    int32_t reserved2;
    ZDNNSharedBuffer shared;
};

class ZDNNHelper {
public:
    explicit ZDNNHelper(int engine);
    ~ZDNNHelper();
    ZDNNHelper(const ZDNNHelper&) = delete;
    ZDNNHelper& operator=(const ZDNNHelper&) = delete;

    int setInitParam(int key, void* value);
    int init(const ZDNNInitParam& param, MemAlloctor* allocator, ZDNNLoadType loadType);
    int getBuff(ZDNNBuff& buff, ZDNNBuffType type, int index, const char* name);
    int setBuff(ZDNNBuff& buff, ZDNNBuffType type, int index, const char* name);
    int setBuffParam(int key, void* value, ZDNNBuffType type, int index, const char* name);
    int setRunParam(int key, void* value);
    int run();
    int deinit();

    struct Impl;

private:
    Impl* impl_;
};

// Test hooks, keyed by model path.
struct ZDNNCounters {
    int init = 0;
    int run = 0;
    int deinit = 0;
    int modelIndex = -1;       // last key-262 value
    bool mmap = false;         // last init was a mapped load
    int sharedSize = 0;        // shared working buffer given to the last init (bytes)
    int threadNum = 0;         // thread count given to the last init
    std::string loraPath;      // LoRA path of the last run
};
enum ZDNNFailPoint { kZDNNFailInit, kZDNNFailGetBuff, kZDNNFailRun };

ZDNNCounters zdnnCounters(const std::string& modelPath);
void zdnnResetCounters();
// The next calls at that point on that model return code (0 clears).
void zdnnInjectFailure(const std::string& modelPath, ZDNNFailPoint point, int code);
// setInitParam with that key returns code on every runner (0 clears).
void zdnnInjectInitParamFailure(int key, int code);

}  // namespace kel
