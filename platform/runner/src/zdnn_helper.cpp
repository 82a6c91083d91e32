/*
 * Runs small tensor operations described by a JSON model file. init() parses the requested nodes
 * into Bindings, setBuff() attaches caller memory to those the runner does not own, and run()
 * checks every buffer before compute() fills the outputs one by one. Values pass between element
 * types as real numbers through loadValue() and storeValue(). Counters and injected failures live
 * in one process-wide Hooks object behind a mutex, keyed by model path or parameter key, so they
 * outlast single helpers.
 */
#include "kel/zdnn_helper.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"

namespace kel {

namespace {

enum class Elem { U8, U16, F32 };

// The defaults make a missing "mul" or "add" an identity step, and kind None with value 0 fills
// its output with real zero.
struct Op {
    enum Kind { None, Copy, Affine, Constant, File } kind = None;
    std::string from;
    double mul = 1.0, add = 0.0, value = 0.0;
    std::string path;
};

struct Node {
    std::string name;
    int32_t n = 1, h = 1, w = 1, c = 1;
    Elem elem = Elem::U8;
    // Passed to callers through getBuff(); sizes and arithmetic here depend on elem instead.
    int32_t typeCode = 0;
    float scale = 1.f;
    int32_t zeroPoint = 0;
    Op op;

    // Widening the first factor makes the whole product 64-bit: 50000 x 50000 gives 2500000000,
    // which would overflow int32.
    int64_t count() const { return int64_t(n) * h * w * c; }
    int64_t bytes() const { return count() * (elem == Elem::U8 ? 1 : elem == Elem::U16 ? 2 : 4); }
};

// buff points either into owned or at caller memory. Moving a Binding keeps it valid, since a
// moved vector keeps its heap block; a copy would still point into the source's block.
struct Binding {
    Node desc;
    bool runnerOwned = false;
    std::vector<uint8_t> owned;  // runner-owned memory
    void* buff = nullptr;
    int32_t fd = 0;
};

struct Hooks {
    std::mutex mutex;
    std::map<std::string, ZDNNCounters> counters;
    std::map<std::pair<std::string, int>, int> failures;
    std::map<int, int> initParamFailures;  // by key, for every runner
};

// Built on first use and shared by every helper in the process, so access goes through its mutex.
Hooks& hooks() {
    static Hooks h;
    return h;
}

// Looks the code up without using it up, so an injected failure repeats until it is cleared.
int injected(const std::string& model, ZDNNFailPoint point) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    auto it = hooks().failures.find({model, point});
    return it == hooks().failures.end() ? 0 : it->second;
}

// f runs with the mutex held and must not call anything that locks the hooks again, as std::mutex
// is not recursive. The first use of a path creates its entry.
template <typename F>
void withCounters(const std::string& model, F f) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    f(hooks().counters[model]);
}

// Absent numbers take defaults, giving a 1x1x1x1 u8 tensor with scale 1. A missing name, a
// dimension below 1, or an unknown type or op kind rejects the node, possibly after some fields
// are already set.
bool parseNode(const cJSON* j, Node* node, const std::string& folder) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(j, "name");
    if (!cJSON_IsString(name)) return false;
    node->name = name->valuestring;
    auto num = [&](const char* key, double def) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, key);
        return cJSON_IsNumber(v) ? v->valuedouble : def;
    };
    node->n = static_cast<int32_t>(num("n", 1));
    node->h = static_cast<int32_t>(num("h", 1));
    node->w = static_cast<int32_t>(num("w", 1));
    node->c = static_cast<int32_t>(num("c", 1));
    node->scale = static_cast<float>(num("scale", 1.0));
    node->zeroPoint = static_cast<int32_t>(num("zeroPoint", 0));
    node->typeCode = static_cast<int32_t>(num("typeCode", 0));
    // The byte limit lets getBuff() report the size in its int32 len.
    if (node->n < 1 || node->h < 1 || node->w < 1 || node->c < 1 || node->bytes() > 0x7fffffff) return false;
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(j, "type");
    std::string t = cJSON_IsString(type) ? type->valuestring : "u8";
    if (t == "u8") node->elem = Elem::U8;
    else if (t == "u16") node->elem = Elem::U16;
    else if (t == "f32") node->elem = Elem::F32;
    else return false;
    const cJSON* op = cJSON_GetObjectItemCaseSensitive(j, "op");
    if (cJSON_IsObject(op)) {
        const cJSON* kind = cJSON_GetObjectItemCaseSensitive(op, "kind");
        const cJSON* from = cJSON_GetObjectItemCaseSensitive(op, "from");
        // An op object without a kind string ends up as "" and is refused below, whereas a node
        // with no op object at all is accepted as kind None.
        std::string k = cJSON_IsString(kind) ? kind->valuestring : "";
        if (cJSON_IsString(from)) node->op.from = from->valuestring;
        auto opNum = [&](const char* key, double def) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(op, key);
            return cJSON_IsNumber(v) ? v->valuedouble : def;
        };
        if (k == "copy") node->op.kind = Op::Copy;
        else if (k == "affine") node->op.kind = Op::Affine;
        else if (k == "constant") node->op.kind = Op::Constant;
        else if (k == "file") node->op.kind = Op::File;
        else return false;
        node->op.mul = opNum("mul", 1.0);
        node->op.add = opNum("add", 0.0);
        node->op.value = opNum("value", 0.0);
        const cJSON* path = cJSON_GetObjectItemCaseSensitive(op, "path");
        if (node->op.kind == Op::File) {
            if (!cJSON_IsString(path)) return false;
            std::string p = path->valuestring;
            node->op.path = (!p.empty() && p[0] == '/') ? p : folder + "/" + p;
        }
        if ((node->op.kind == Op::Copy || node->op.kind == Op::Affine) && node->op.from.empty()) return false;
    }
    return true;
}

// Turns a stored element into its real value: with scale 0.5 and zero point 10, a raw 30 gives (30
// - 10) * 0.5 = 10. Floats are returned as they are, ignoring both.
double loadValue(const Node& d, const void* p, int64_t i) {
    switch (d.elem) {
        case Elem::U8: return (static_cast<const uint8_t*>(p)[i] - d.zeroPoint) * double(d.scale);
        case Elem::U16: return (static_cast<const uint16_t*>(p)[i] - d.zeroPoint) * double(d.scale);
        case Elem::F32: return static_cast<const float*>(p)[i];
    }
    return 0.0;
}

void storeValue(const Node& d, void* p, int64_t i, double v) {
    if (d.elem == Elem::F32) {
        static_cast<float*>(p)[i] = static_cast<float>(v);
        return;
    }
    // The inverse of loadValue(): with scale 0.5 and zero point 10, 10.2 becomes 30.4 and is
    // stored as 30. A scale of 0 would divide by zero, so the zero point is stored instead.
    double q = d.scale != 0.f ? std::nearbyint(v / d.scale + d.zeroPoint) : d.zeroPoint;
    double hi = d.elem == Elem::U8 ? 255.0 : 65535.0;
    // Clamped before the cast, because converting an out-of-range double to an integer type is
    // undefined; 300 is stored as 255 in a u8 node.
    q = std::min(std::max(q, 0.0), hi);
    if (d.elem == Elem::U8) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(q);
    else static_cast<uint16_t*>(p)[i] = static_cast<uint16_t>(q);
}

struct Mapping {
    uintptr_t start, end;
    uint64_t offset, inode;
    unsigned devMajor, devMinor;
};

// The process's file mappings, read once per check round.
std::vector<Mapping> readMappings() {
    std::vector<Mapping> maps;
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return maps;
    char* line = nullptr;
    size_t cap = 0;
    // getline() grows one buffer and reuses it for each line, so it is freed once, after the loop.
    while (getline(&line, &cap, f) > 0) {
        unsigned long start, end, offset, inode;
        unsigned major, minor;
        char perms[8];
        if (std::sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) ==
            7) {
            maps.push_back({start, end, offset, inode, major, minor});
        }
    }
    std::free(line);
    std::fclose(f);
    return maps;
}

// [addr, addr + bytes) must lie in one mapping of the descriptor's file and inside the file, so
// a descriptor bound with another buffer's address, or a range running past the share buffer, is
// refused instead of written.
bool insideShareBuffer(int fd, const void* addr, int64_t bytes, const std::vector<Mapping>& maps) {
    struct stat st {};
    // fstat() also rejects a descriptor that is closed or invalid.
    if (fstat(fd, &st) != 0 || st.st_size < bytes) return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    for (const Mapping& m : maps) {
        if (a < m.start || a >= m.end) continue;
        // Mappings do not overlap, so the one holding the address settles the answer. The device
        // is compared too, because inode numbers are unique only within one file system.
        if (m.inode != st.st_ino || m.devMajor != major(st.st_dev) || m.devMinor != minor(st.st_dev)) return false;
        // With a mapping that starts at 0x1000 and shows the file from 0x2000, address 0x1100 is
        // file offset 0x2100.
        const uint64_t fileOffset = m.offset + (a - m.start);
        // Both limits matter: mappings cover whole pages and may reach past the end of the file,
        // while a file may be longer than its mapping.
        return uint64_t(bytes) <= m.end - a && fileOffset + uint64_t(bytes) <= uint64_t(st.st_size);
    }
    return false;
}

// A bound buffer must exist and, when it lies in a share buffer, fit inside it.
bool bufferUsable(const Binding& b, const std::vector<Mapping>& maps) {
    if (!b.buff) return false;
    // Descriptors 0 to 2, including the default 0 of runner-owned memory, mean plain memory, for
    // which only the null test applies.
    return b.fd <= 2 || insideShareBuffer(b.fd, b.buff, b.desc.bytes(), maps);
}

}  // namespace

struct ZDNNHelper::Impl {
    int engine;
    bool inited = false;
    bool mmapRequested = false;
    int modelIndex = -1;
    std::string modelPath;
    std::string loraPath;
    std::vector<Binding> inputs, outputs;

    std::vector<Binding>& list(ZDNNBuffType t) { return t == kZDNNBuffInput ? inputs : outputs; }

    // An index of 0 or more decides alone, and one past the end gives null even if a name is
    // passed. A negative index selects by name and takes the first match.
    Binding* find(ZDNNBuffType t, int index, const char* name) {
        auto& l = list(t);
        if (index >= 0) return index < static_cast<int>(l.size()) ? &l[index] : nullptr;
        if (!name) return nullptr;
        for (auto& b : l) {
            if (b.desc.name == name) return &b;
        }
        return nullptr;
    }

    int compute(Binding& out) {
        const Node& d = out.desc;
        const int64_t count = d.count();
        switch (d.op.kind) {
            case Op::None:
            case Op::Constant:
                // Goes through storeValue(), so a quantized output is filled with the quantized
                // form of the value: real 0 is written as the zero point, not as raw 0.
                for (int64_t i = 0; i < count; ++i) storeValue(d, out.buff, i, d.op.value);
                return 0;
            case Op::File: {
                int64_t size = FileOps::size(d.op.path);
                // A longer file is accepted and its first bytes() bytes are used. They are copied
                // raw, with no scale or zero point applied.
                if (size < d.bytes()) return kZDNNErrFile;
                return FileOps::read(d.op.path, out.buff, d.bytes()) == d.bytes() ? 0 : kZDNNErrFile;
            }
            case Op::Copy:
            case Op::Affine: {
                Binding* in = find(kZDNNBuffInput, -1, d.op.from.c_str());
                if (!in) return kZDNNErrNode;
                const Node& s = in->desc;
                const double mul = d.op.kind == Op::Affine ? d.op.mul : 1.0;
                const double add = d.op.kind == Op::Affine ? d.op.add : 0.0;
                for (int32_t b = 0; b < d.n; ++b) {
                    // Batches past the source's last repeat it: with one source batch, all output
                    // batches read batch 0.
                    int32_t sb = std::min(b, s.n - 1);
                    for (int32_t y = 0; y < d.h; ++y) {
                        // Scaling 4 rows to 8 maps row 5 to 5 * 4 / 8 = 2. The product is taken in
                        // 64 bits so large sizes cannot overflow.
                        int32_t sy = static_cast<int32_t>(int64_t(y) * s.h / d.h);
                        for (int32_t x = 0; x < d.w; ++x) {
                            int32_t sx = static_cast<int32_t>(int64_t(x) * s.w / d.w);
                            for (int32_t k = 0; k < d.c; ++k) {
                                int32_t sk = std::min(k, s.c - 1);
                                // Elements are laid out n, h, w, c with the channel changing
                                // fastest. For h=2, w=3, c=4, the position (0, 1, 2, 3) is ((0 * 2
                                // + 1) * 3 + 2) * 4 + 3 = 23, the last of 24.
                                int64_t si = ((int64_t(sb) * s.h + sy) * s.w + sx) * s.c + sk;
                                int64_t di = ((int64_t(b) * d.h + y) * d.w + x) * d.c + k;
                                storeValue(d, out.buff, di, mul * loadValue(s, in->buff, si) + add);
                            }
                        }
                    }
                }
                return 0;
            }
        }
        return kZDNNErrModel;
    }
};

ZDNNHelper::ZDNNHelper(int engine) : impl_(new Impl) { impl_->engine = engine; }

ZDNNHelper::~ZDNNHelper() {
    // Going through deinit() keeps the model's deinit counter in step with its init counter.
    if (impl_->inited) deinit();
    delete impl_;
}

// Settings are stored for a later init(), so they must be set before it; deinit() does not reset
// them. value is read as the type the key implies, an int for the model index and a bool for
// mapping. An injected code is returned before the key is examined.
int ZDNNHelper::setInitParam(int key, void* value) {
    if (!value) return kZDNNErrParam;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        auto it = hooks().initParamFailures.find(key);
        if (it != hooks().initParamFailures.end()) return it->second;
    }
    switch (key) {
        case kZDNNInitParamFastLoad:
        case kZDNNInitParamMemLimit:
            return 0;
        case kZDNNInitParamModelIndex:
            impl_->modelIndex = *static_cast<int*>(value);
            return 0;
        case kZDNNInitParamMmapModel:
            if (impl_->engine != 6) return kZDNNErrKey;  // only the engine-6 back end maps models
            impl_->mmapRequested = *static_cast<bool*>(value);
            return 0;
        default:
            return kZDNNErrKey;
    }
}

int ZDNNHelper::init(const ZDNNInitParam& param, MemAlloctor*, ZDNNLoadType loadType) {
    // A repeated init() first drops the old bindings, so if it then fails the helper is left
    // uninitialised.
    if (impl_->inited) deinit();
    if (int code = injected(param.modelPath, kZDNNFailInit)) return code;
    // A shared working buffer must be real memory of the size it claims.
    if (param.shared.size > 0) {
        const ZDNNSharedBuffer& sh = param.shared;
        const bool usable = sh.addr && (sh.fd <= 2 || insideShareBuffer(sh.fd, sh.addr, sh.size, readMappings()));
        if (!usable) {
            BLOGE("zdnn: shared buffer fd %d size %d addr %p of %s is not usable", param.shared.fd, param.shared.size,
                  param.shared.addr, param.modelPath.c_str());
            return kZDNNErrParam;
        }
    }
    int64_t size = FileOps::size(param.modelPath);
    if (size < 1) return kZDNNErrFile;
    std::string text(static_cast<size_t>(size), '\0');
    if (FileOps::read(param.modelPath, &text[0], size) != size) return kZDNNErrFile;
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root) return kZDNNErrModel;
    const std::string folder = FileOps::dirname(param.modelPath);

    // Bindings follow the order of the requested nodes, not of the model file, so the indexes
    // taken by getBuff() and setBuff() refer to the lists in param.
    auto bindList = [&](const char* key, const std::vector<ZDNNNode>& nodes, std::vector<Binding>* out) -> int {
        const cJSON* arr = cJSON_GetObjectItemCaseSensitive(root.get(), key);
        out->clear();
        for (const ZDNNNode& wanted : nodes) {
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, arr) {
                const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
                if (cJSON_IsString(name) && wanted.name == name->valuestring) break;
            }
            // The loop leaves item null when it runs out of nodes, or when the array is absent,
            // and non-null only after the break on a match.
            if (!item) {
                BLOGE("zdnn: node %s missing in %s", wanted.name.c_str(), param.modelPath.c_str());
                return kZDNNErrNode;
            }
            Binding b;
            if (!parseNode(item, &b.desc, folder)) return kZDNNErrModel;
            b.runnerOwned = wanted.runnerOwned;
            if (b.runnerOwned) {
                b.owned.assign(static_cast<size_t>(b.desc.bytes()), 0);
                b.buff = b.owned.data();
            }
            out->push_back(std::move(b));
        }
        return 0;
    };
    int ret = bindList("inputs", param.inputs, &impl_->inputs);
    if (ret == 0) ret = bindList("outputs", param.outputs, &impl_->outputs);
    if (ret != 0) {
        // Drops whatever was bound before the failing node, so no partial lists remain.
        impl_->inputs.clear();
        impl_->outputs.clear();
        return ret;
    }
    impl_->modelPath = param.modelPath;
    impl_->inited = true;
    // Affects the counters only; the model text has already been read into memory either way.
    const bool mapped = loadType == kZDNNLoadMmap && impl_->mmapRequested;
    const int index = impl_->modelIndex;
    withCounters(param.modelPath, [&](ZDNNCounters& c) {
        ++c.init;
        c.mmap = mapped;
        c.modelIndex = index;
        c.sharedSize = param.shared.size;
        c.threadNum = param.threadNum;
    });
    return 0;
}

int ZDNNHelper::getBuff(ZDNNBuff& buff, ZDNNBuffType type, int index, const char* name) {
    if (!impl_->inited) return kZDNNErrState;
    if (int code = injected(impl_->modelPath, kZDNNFailGetBuff)) return code;
    Binding* b = impl_->find(type, index, name);
    if (!b) return kZDNNErrNode;
    const Node& d = b->desc;
    // Values follow the field order of ZDNNBuff. For a node the runner does not own, the address
    // stays null until setBuff() supplies one.
    buff = ZDNNBuff{d.n, d.h, d.w, d.c, d.typeCode, static_cast<int32_t>(d.bytes()), b->fd, b->buff, d.scale,
                    d.zeroPoint};
    return 0;
}

int ZDNNHelper::setBuff(ZDNNBuff& buff, ZDNNBuffType type, int index, const char* name) {
    if (!impl_->inited) return kZDNNErrState;
    Binding* b = impl_->find(type, index, name);
    if (!b) return kZDNNErrNode;
    if (b->runnerOwned) return kZDNNErrParam;
    // Only the address and descriptor are taken; run() uses the node's own size, whatever
    // dimensions buff carries. The memory stays the caller's and must remain valid through run().
    b->buff = buff.buff;
    b->fd = buff.fd;
    return 0;
}

// Checks the state, key and node but changes nothing.
int ZDNNHelper::setBuffParam(int key, void* value, ZDNNBuffType type, int index, const char* name) {
    if (!impl_->inited) return kZDNNErrState;
    if (key != kZDNNBuffParamSync || !value) return kZDNNErrKey;
    return impl_->find(type, index, name) ? 0 : kZDNNErrNode;
}

int ZDNNHelper::setRunParam(int key, void* value) {
    if (key != kZDNNRunParamLoraPath || !value) return kZDNNErrKey;
    // Copied into a string, so the caller's text need not outlive the call. It also works before
    // init().
    impl_->loraPath = static_cast<const char*>(value);
    return 0;
}

int ZDNNHelper::run() {
    if (!impl_->inited) return kZDNNErrState;
    if (int code = injected(impl_->modelPath, kZDNNFailRun)) return code;
    std::vector<Mapping> maps;
    for (const auto* l : {&impl_->inputs, &impl_->outputs}) {
        for (const Binding& b : *l) {
            // The process map is read only if some node has a share-buffer descriptor, and one
            // successful read serves them all.
            if (b.fd > 2 && maps.empty()) maps = readMappings();
        }
    }
    // All nodes are checked before anything is computed, so a refused run leaves every output
    // untouched.
    for (const auto* l : {&impl_->inputs, &impl_->outputs}) {
        for (const Binding& b : *l) {
            if (!bufferUsable(b, maps)) {
                BLOGE("zdnn: node %s of %s has no usable buffer", b.desc.name.c_str(), impl_->modelPath.c_str());
                return kZDNNErrBuffer;
            }
        }
    }
    for (Binding& out : impl_->outputs) {
        // Stops at the first failing output: earlier outputs are already written, and the run is
        // not counted.
        if (int ret = impl_->compute(out)) return ret;
    }
    const std::string lora = impl_->loraPath;
    withCounters(impl_->modelPath, [&](ZDNNCounters& c) {
        ++c.run;
        c.loraPath = lora;
    });
    return 0;
}

int ZDNNHelper::deinit() {
    // Makes repeated calls harmless and keeps them out of the counter.
    if (!impl_->inited) return 0;
    impl_->inputs.clear();
    impl_->outputs.clear();
    impl_->inited = false;
    // modelPath is not cleared above, as the counter is looked up by it.
    withCounters(impl_->modelPath, [](ZDNNCounters& c) { ++c.deinit; });
    return 0;
}

ZDNNCounters zdnnCounters(const std::string& modelPath) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    auto it = hooks().counters.find(modelPath);
    // Returns a copy, so the caller can read it without the lock. An unknown path gives default
    // counters without creating an entry.
    return it == hooks().counters.end() ? ZDNNCounters{} : it->second;
}

void zdnnResetCounters() {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().counters.clear();
    // Injected failures go along with the counts, so they must be set again after a reset.
    hooks().failures.clear();
    hooks().initParamFailures.clear();
}

void zdnnInjectFailure(const std::string& modelPath, ZDNNFailPoint point, int code) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    if (code == 0) {
        // Removing the entry makes injected() return 0, which its callers take as no failure.
        hooks().failures.erase({modelPath, point});
    } else {
        hooks().failures[{modelPath, point}] = code;
    }
}

void zdnnInjectInitParamFailure(int key, int code) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    if (code == 0) {
        // Erased rather than stored as 0, because setInitParam() returns whatever entry it finds
        // and would then report success without applying the value.
        hooks().initParamFailures.erase(key);
    } else {
        hooks().initParamFailures[key] = code;
    }
}

}  // namespace kel
