/*
 * Loads networks into an inference runner, binds their tensors and runs them, either as a single
 * network or as a chain of encoder, UNet and decoder. A caller inits a model, takes its tensor
 * lists by reference, points the entries at memory and calls forward, which hands the current
 * addresses to the runner again. The chain owns its encoder and decoder, allocates its working
 * tensors for one run, and borrows weights and possibly embeddings from reference-counted base
 * data. That base data has to be loaded before a run, and a completed run counts it down by one.
 */
#include "algo/net_model.h"

#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "algo/net_tensor.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/IonHelper.h"

namespace {

// Ids for the runner's setInitParam. In init a failure on the first ends the load, on the second
// only warns, and on the third ends it just for engine 6.
constexpr int kInitParamFastLoad = 260;
constexpr int kInitParamMemLimit = 261;
constexpr int kInitParamModelIndex = 262;
constexpr int kBuffParamSync = 258;
constexpr int kMemLimit = 0x2000000;

// Names separated by runs of spaces; no empty names.
void appendNodes(const char* names, bool runnerOwned, std::vector<kel::ZDNNNode>* nodes) {
    // A null list gives no nodes. With "a  b" the scan pushes "a" from 0 to 1, steps over both
    // spaces, then finds no further space and takes "b" up to the end of the text.
    const std::string text = names ? names : "";
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        nodes->push_back({text.substr(pos, end - pos), runnerOwned, 0});
        pos = end;
    }
}

// The cast on the first factor makes the whole product 64-bit, so large shapes do not overflow
// int.
int64_t pixelCount(const kel::ZDNNBuff& b) { return int64_t(b.n) * b.h * b.w; }

// The tensor has memory for count floats.
bool holdsFloats(const kel::ZDNNBuff& b, int64_t count) { return b.buff && int64_t(b.len) >= count * 4; }

// Lends memory: only the descriptor and address change, while the target keeps its own shape, type
// and length. Ownership stays with the source, so a tensor filled this way must later be unbound,
// not released.
void bind(kel::ZDNNBuff* to, const kel::ZDNNBuff& from) {
    to->fd = from.fd;
    to->buff = from.buff;
}

void bind(kel::ZDNNBuff* to, const BinBuffer& from) {
    to->fd = from.fd;
    to->buff = from.address;
}

}  // namespace

namespace nettensor {

// Takes the size from b->len, which the runner reported at init. The results go through locals, so
// a failed allocation leaves the tensor as it was.
int allocateTensor(kel::ZDNNBuff* b, const char* tag) {
    int fd = 0;
    void* address = nullptr;
    const int ret = ubo::IonHelper::getInstance().allocate(b->len, &fd, &address, tag);
    if (ret != 0) {
        BLOGE("allocate ion buffer failed! ret %d", ret);
        return ret;
    }
    b->fd = fd;
    b->buff = address;
    return 0;
}

// Descriptor 0 means the tensor has no memory here, so this may be called on tensors that a failed
// run never got round to allocating.
void releaseTensor(kel::ZDNNBuff* b) {
    if (b->fd != 0) ubo::IonHelper::getInstance().release(&b->fd, &b->buff);
    unbind(b);
}

// Goes by the address and then resets the whole record, size included. A later readBinFile on it
// therefore no longer expects the earlier file's size.
void releaseRecord(BinBuffer* r) {
    if (r->address) ubo::IonHelper::getInstance().release(&r->fd, &r->address);
    *r = BinBuffer{};
}

}  // namespace nettensor

using nettensor::elementCount;
using nettensor::releaseRecord;
using nettensor::releaseTensor;
using nettensor::unbind;

// ---------------------------------------------------------------- NetModel

NetModel::NetModel(const ModelConfig* config, const char* modelPath, const char* inputNames,
                   const char* outputNames, const std::string& name)
    : runner(config->engine),
      config(config),
      name(name),
      modelPath(modelPath),
      inputNames(inputNames),
      outputNames(outputNames) {}

// Frees a runner that is still live whatever the reference count says, so a model may be deleted
// without a deinit before it.
NetModel::~NetModel() {
    if (inited) {
        BLOGD("deinit netModel nid %d mRefNum %d helper %p param %p(%s)", config->nid, mRefNum,
              static_cast<void*>(&runner), static_cast<void*>(&param), name.c_str());
        runner.deinit();
    }
}

// The tensor lists go together with the runner because their entries describe its tensors.
// Clearing inited lets init load the network again.
void NetModel::releaseRunner() {
    runner.deinit();
    inited = false;
    iBuffs.clear();
    oBuffs.clear();
}

// The two flags say which side's tensors live in the runner's own memory; forward binds only the
// sides where the flag is false. Calling init on a loaded model returns 0 and ignores the new
// arguments.
int NetModel::init(kel::MemAlloctor* allocator, bool inRunner, bool outRunner, const NetSharedBuffer* sharedBuf) {
    const int nid = config->nid;
    if (inited) {
        BLOGD("net %d has been inited! bypass it", nid);
        return 0;
    }
    param.modelPath = modelPath ? modelPath : "";
    param.backend = "default";
    param.engine = config->engine;
    param.threadNum = config->thread;
    param.reserved0 = 0;
    param.reserved1 = 100;
    param.reserved2 = 2;
    param.shared = kel::ZDNNSharedBuffer{};
    inputsByRunner = inRunner;
    outputsByRunner = outRunner;
    // A record whose allocation failed keeps its size but has no memory: the networks get none.
    if (sharedBuf && sharedBuf->size >= 1 && sharedBuf->address) {
        param.shared = kel::ZDNNSharedBuffer{sharedBuf->fd, sharedBuf->size, 0, sharedBuf->address};
    }

    bool fastLoad = true;
    int ret = runner.setInitParam(kInitParamFastLoad, &fastLoad);
    if (ret != 0) {
        BLOGE("zdnnHelper.setInitParam on nid %d failed! ret %d", nid, ret);
        return ret;
    }
    kel::ZDNNLoadType loadType = kel::kZDNNLoadRead;
    // Only engine 6 tries to map the model file. If the runner refuses, the load falls back to
    // reading it, so a refusal costs a warning and not the init.
    if (config->engine == 6) {
        bool mmapModel = true;
        ret = runner.setInitParam(kel::kZDNNInitParamMmapModel, &mmapModel);
        if (ret == 0) {
            loadType = kel::kZDNNLoadMmap;
        } else {
            BLOGW("zdnnHelper.setInitParam(kZDNNInitParamMmapModel) on nid %d failed! ret %d", nid, ret);
        }
    }
    int memLimit = kMemLimit;
    ret = runner.setInitParam(kInitParamMemLimit, &memLimit);
    if (ret != 0) {
        BLOGW("zdnnHelper.setInitParam(%d, %u) on nid %d failed! ret %d", kInitParamMemLimit,
              static_cast<unsigned>(kMemLimit), nid, ret);
    }
    // A negative modelIndex means none was chosen, and the runner is not told of one.
    if (modelIndex >= 0) {
        int index = modelIndex;
        ret = runner.setInitParam(kInitParamModelIndex, &index);
        if (ret != 0) {
            if (config->engine == 6) {
                BLOGE("zdnnHelper.setInitParam(%d, %u) on nid %d failed! ret %d", kInitParamModelIndex,
                      static_cast<unsigned>(index), nid, ret);
                return ret;
            }
            BLOGW("zdnnHelper.setInitParam(%d, %u) on nid %d failed! ret %d", kInitParamModelIndex,
                  static_cast<unsigned>(index), nid, ret);
        }
    }

    // The lists are rebuilt from the name strings on each attempt, so a second init after a
    // releaseRunner does not add the nodes twice.
    param.inputs.clear();
    param.outputs.clear();
    appendNodes(inputNames, inputsByRunner, &param.inputs);
    appendNodes(outputNames, outputsByRunner, &param.outputs);

    const int64_t start = kel::TimeCounter::getUTime();
    ret = runner.init(param, allocator, loadType);
    if (ret != 0) {
        BLOGE("zdnnHelper.init on nid %d failed! ret %d", nid, ret);
        // inited is still false at this point and the destructor skips the runner in that state,
        // so the failure paths from here on have to release it themselves.
        releaseRunner();
        return ret;
    }
    BLOGD("initNetModel nid %d modelPath %s timecost %6.3f ms", nid, param.modelPath.c_str(),
          (kel::TimeCounter::getUTime() - start) / 1000.0);

    iBuffs.clear();
    oBuffs.clear();
    // One buffer is pushed for each node, in node order. forward pairs buffers and names by index,
    // and the diffusion chain addresses its UNet inputs by position, so the order in the name
    // string matters.
    for (size_t i = 0; i < param.inputs.size(); ++i) {
        kel::ZDNNBuff b{};
        ret = runner.getBuff(b, kel::kZDNNBuffInput, -1, param.inputs[i].name.c_str());
        if (ret != 0) {
            BLOGE("helper.getBuff failed! ret %d", ret);
            releaseRunner();
            return ret;
        }
        if (checkInputSize && (b.w != config->width || b.h != config->height)) {
            BLOGE("buff buffWid %-4d buffHei %-4d not equal to config netInW %-4d netInH %-4d!", b.w, b.h,
                  config->width, config->height);
            releaseRunner();
            return BILTA_ERR_INVALID;
        }
        BLOGD("  iBuffs[%d] nchw %d %-10d %-6d %-4d type %d len %-10d buff %p scale %f zeroPoint %d",
              static_cast<int>(i), b.n, b.c, b.h, b.w, b.type, b.len, b.buff, b.scale, b.zeroPoint);
        iBuffs.push_back(b);
    }
    for (size_t i = 0; i < param.outputs.size(); ++i) {
        kel::ZDNNBuff b{};
        ret = runner.getBuff(b, kel::kZDNNBuffOutput, -1, param.outputs[i].name.c_str());
        if (ret != 0) {
            BLOGE("helper.getBuff failed! ret %d", ret);
            releaseRunner();
            return ret;
        }
        BLOGD("  oBuffs[%d] nchw %d %-10d %-6d %-4d type %d len %-10d buff %p scale %f zeroPoint %d",
              static_cast<int>(i), b.n, b.c, b.h, b.w, b.type, b.len, b.buff, b.scale, b.zeroPoint);
        oBuffs.push_back(b);
    }
    BLOGD("nid %d helper %p param %p", nid, static_cast<void*>(&runner), static_cast<void*>(&param));
    // Set last: forward and the early return above rely on it to mean that the runner is loaded
    // and both tensor lists are complete.
    inited = true;
    return 0;
}

// Needs a successful init. For a side not owned by the runner, the current entries of iBuffs or
// oBuffs are bound first, so callers must have put valid memory there before the call.
int NetModel::forward() {
    const int nid = config->nid;
    if (!inited) {
        BLOGE("net %d is not inited!", nid);
        return BILTA_ERR_STATE;
    }
    // Bound again on every run: a caller may have moved a tensor to other memory.
    struct Side {
        bool byRunner;
        kel::ZDNNBuffType type;
        std::vector<kel::ZDNNBuff>* buffs;
        const std::vector<kel::ZDNNNode>* nodes;
        const char* log;
    };
    const Side sides[] = {
        {inputsByRunner, kel::kZDNNBuffInput, &iBuffs, &param.inputs, "setInBuff"},
        {outputsByRunner, kel::kZDNNBuffOutput, &oBuffs, &param.outputs, "setOutBuff"},
    };
    for (const Side& side : sides) {
        if (side.byRunner) continue;
        BLOGV("%s for nid %d", side.log, nid);
        for (size_t i = 0; i < side.buffs->size(); ++i) {
            const char* node = (*side.nodes)[i].name.c_str();
            int ret = runner.setBuff((*side.buffs)[i], side.type, -1, node);
            if (ret != 0) {
                BLOGE("setBuff failed! nid %d ret %d", nid, ret);
                return ret;
            }
            bool sync = false;
            ret = runner.setBuffParam(kBuffParamSync, &sync, side.type, -1, node);
            if (ret != 0) {
                BLOGE("setBuffParam failed! nid %d ret %d", nid, ret);
                return ret;
            }
        }
    }
    const int ret = runner.run();
    if (ret != 0) {
        BLOGE("runModel failed! nid %d ret %d", nid, ret);
        return ret;
    }
    return 0;
}

// Drops one reference and frees the runner when it was the last. With two holders the first call
// goes from 2 to 1 and keeps it, the second goes from 1 to 0 and frees it. An enforced call frees
// at once but still counts down by only one, so the other holders' later calls just lower the
// count.
int NetModel::deinit(bool enforce) {
    const int before = mRefNum--;
    if (inited && (before == 1 || enforce)) {
        BLOGD("deinit netModel nid %d helper %p param %p(%s), enforce=%d", config->nid, static_cast<void*>(&runner),
              static_cast<void*>(&param), name.c_str(), enforce);
        releaseRunner();
    }
    return 0;
}

void NetModel::addRef() { ++mRefNum; }
// Unlike deinit, this lowers the count without freeing the runner, even when the count reaches 0.
void NetModel::release() { --mRefNum; }
void* NetModel::getData() { return nullptr; }
// The list itself is returned so that callers can set descriptor and address in place; the next
// forward picks the change up. References to single entries become invalid when releaseRunner
// clears the list.
std::vector<kel::ZDNNBuff>& NetModel::getIBuffs() { return iBuffs; }
std::vector<kel::ZDNNBuff>& NetModel::getOBuffs() { return oBuffs; }
bool NetModel::isInited() const { return inited; }
bool NetModel::isSD() const { return false; }
int NetModel::loadBaseData() { return 0; }

// ---------------------------------------------------------------- GanNetModel

GanNetModel::GanNetModel(const ModelConfig* config)
    : NetModel(config, config->ModelPath, config->InputNode, config->OutputNode), ganConfig(config) {}

GanNetModel::~GanNetModel() { freeBlob(); }

// The capacity is reset along with the pointer, since init compares it with the file size before
// reusing a blob.
void GanNetModel::freeBlob() {
    std::free(blob);
    blob = nullptr;
    blobCapacity = 0;
}

// Loads the network first and then the optional data file, as one unit: if the file cannot be read
// the runner is released again, so inited never stays true without its data.
int GanNetModel::init(kel::MemAlloctor* allocator, bool inRunner, bool outRunner, const NetSharedBuffer* sharedBuf) {
    if (inited) {
        BLOGD("net %d has been inited! bypass it", ganConfig->nid);
        return 0;
    }
    int ret = NetModel::init(allocator, inRunner, outRunner, sharedBuf);
    if (ret != 0) return ret;
    const char* binPath = ganConfig->BinPath;
    // An empty path is a valid setup without extra data; getData then returns whatever blob holds,
    // which is null if none was ever loaded.
    if (!binPath[0]) return 0;

    const int64_t size = kel::FileOps::size(binPath);
    if (size < 1) {
        BLOGE("fileSize %d of binPath %s is zero!", static_cast<int>(size), binPath);
        releaseRunner();
        return BILTA_ERR_FILE;
    }
    // A blob kept from an earlier load is reused only when the file still has its size.
    if (blob && blobCapacity != size) freeBlob();
    if (!blob) {
        blob = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (!blob) {
            BLOGE("Out of memory!");
            releaseRunner();
            return BILTA_ERR_NOMEM;
        }
        blobCapacity = size;
    }
    const int64_t got = kel::FileOps::read(binPath, blob, size);
    if (got == size) {
        BLOGD("data %p size %d binPath %s", static_cast<void*>(blob), static_cast<int>(size), binPath);
        return 0;
    }
    BLOGE("readSize %d of binPath %s is not equal to fileSize %d", static_cast<int>(got), binPath,
          static_cast<int>(size));
    // A short read may have overwritten part of the blob, so it is dropped and not kept for a
    // later init to reuse.
    freeBlob();
    releaseRunner();
    return BILTA_ERR_FILE;
}

int GanNetModel::deinit(bool enforce) {
    NetModel::deinit(enforce);
    // After an enforced deinit with holders left, the count is not 0 and the blob stays. A pointer
    // from getData then remains valid, and a new init can read into the same memory.
    if (mRefNum == 0) freeBlob();
    return 0;
}

void* GanNetModel::getData() { return blob; }

// ---------------------------------------------------------------- diffusion base data

int readBinFile(const char* path, BinBuffer* record) {
    if (!path || !path[0]) {
        BLOGE("The file name is empty!");
        return BILTA_ERR_FILE;
    }
    const int64_t fileSize = kel::FileOps::size(path);
    if (fileSize < 1) {
        BLOGE("fileSize %ld of path %s is zero!", static_cast<long>(fileSize), path);
        return BILTA_ERR_FILE;
    }
    if (record->size >= 1 && record->size != fileSize) {
        BLOGE("fileSize %ld of path %s is incorrect! Correct size: %ld", static_cast<long>(fileSize), path,
              static_cast<long>(record->size));
        return BILTA_ERR_FILE;
    }
    // The share-buffer allocator takes a 32-bit byte count.
    if (fileSize > INT_MAX) {
        BLOGE("fileSize %ld of path %s is too large!", static_cast<long>(fileSize), path);
        return BILTA_ERR_FILE;
    }
    // Remembers who made the memory: on a short read only a buffer from this call is released,
    // while one the record brought along stays with it.
    bool allocated = false;
    if (!record->address) {
        int fd = 0;
        void* address = nullptr;
        const int ret = ubo::IonHelper::getInstance().allocate(static_cast<int>(fileSize), &fd, &address, "bilta_sd");
        if (ret != 0) {
            BLOGE("allocate ion buffer failed! ret %d", ret);
            return ret;
        }
        record->fd = fd;
        record->address = address;
        allocated = true;
    }
    const int64_t got = kel::FileOps::read(path, record->address, fileSize);
    if (got == fileSize) {
        // Stored only after a full read, so a failed first read does not set an expected size for
        // the next attempt.
        record->size = fileSize;
        return 0;
    }
    if (allocated) {
        ubo::IonHelper::getInstance().release(&record->fd, &record->address);
        record->fd = 0;
        record->address = nullptr;
    }
    BLOGE("readSize %d of binPath %s is not equal to fileSize %d", static_cast<int>(got), path,
          static_cast<int>(fileSize));
    return BILTA_ERR_FILE;
}

SDBaseData::SDBaseData(const SDBaseModelConfig* config) : config(config) {}

SDBaseData::~SDBaseData() {
    if (mLoaded) {
        BLOGD("unload base model data");
        releaseBuffers();
    }
}

void SDBaseData::releaseBuffers() {
    for (BinBuffer* r : {&staticBuffer, &timestepBuffer, &textBuffer, &loraBuffer}) releaseRecord(r);
}

// Mode 0 requires the static file and puts it first; other modes leave it out. The three other
// files are optional, and an empty path just leaves that record empty. Loading takes no reference,
// so holders have to call addRef separately.
int SDBaseData::load(int mode) {
    BLOGD("SDBaseData::load: mLoaded %d, mRefNum %d", mLoaded, mRefNum);
    if (mLoaded) {
        BLOGD("sd base model %d has been loaded! bypass it", config->nid);
        return 0;
    }
    struct File {
        const char* path;
        BinBuffer* record;
    };
    std::vector<File> files;
    if (mode == 0) {
        if (!config->StaticPath[0]) {
            BLOGE("unet base file is empty!");
            return BILTA_ERR_STATE;
        }
        files.push_back({config->StaticPath, &staticBuffer});
    }
    for (const File& f : {File{config->TextEmbedding, &textBuffer}, File{config->TimestepEmbedding, &timestepBuffer},
                          File{config->LoraAlpha, &loraBuffer}}) {
        if (f.path[0]) files.push_back(f);
    }
    for (const File& f : files) {
        const int ret = readBinFile(f.path, f.record);
        if (ret != 0) {
            // Frees what earlier files of this list had already read. mLoaded stays false, so the
            // next load starts from the beginning.
            releaseBuffers();
            BLOGE("%s loading failed!", f.path);
            return ret;
        }
    }
    mLoaded = true;
    return 0;
}

// Counts down even when nothing is loaded. The buffers go only when the count lands exactly on 0,
// after which a new load is needed before getBuffer returns data again.
int SDBaseData::unload() {
    BLOGD("SDBaseData::unload: mLoaded %d, mRefNum %d", mLoaded, mRefNum);
    --mRefNum;
    if (mLoaded && mRefNum == 0) {
        BLOGD("unload base model data");
        releaseBuffers();
        mLoaded = false;
    }
    return 0;
}

const BinBuffer& SDBaseData::getBuffer(int kind) const {
    switch (kind) {
        case kTimestep: return timestepBuffer;
        case kText: return textBuffer;
        case kLoraAlpha: return loraBuffer;
        // Any kind not named above, kStatic included, gives the static weights.
        default: return staticBuffer;
    }
}

// ---------------------------------------------------------------- diffusion models

SDSubNetModel::SDSubNetModel(const SDModelConfig* config, const SDSubModelConfig* sub, const std::string& name,
                             bool checkSize)
    : NetModel(config, sub->ModelPath, sub->InputNode, sub->OutputNode, name) {
    // Tells init whether to hold every input against the configured width and height. The chain
    // passes true for the encoder and false for the decoder, which is fed the UNet's result, and
    // that need not have the configured size.
    checkInputSize = checkSize;
}

SDNetModel::SDNetModel(const SDModelConfig* config, SDBaseData* baseData)
    : NetModel(config, config->unet.ModelPath, config->unet.InputNode, config->unet.OutputNode, "SDUNet"),
      sdConfig(config),
      baseData(baseData) {
    // The UNet takes a latent, two embeddings and the weights, so a check against the configured
    // picture size would reject inputs that are right.
    checkInputSize = false;
}

SDNetModel::~SDNetModel() {
    dropSubModels();
    releaseShared();
}

// The enforced deinit frees each runner whatever its count. The pointers are nulled so that
// getIBuffs and getOBuffs fall back to the empty list.
void SDNetModel::dropSubModels() {
    for (SDSubNetModel** sub : {&encoder, &decoder}) {
        if (!*sub) continue;
        (*sub)->deinit(true);
        delete *sub;
        *sub = nullptr;
    }
}

void SDNetModel::releaseShared() {
    if (shared.address) ubo::IonHelper::getInstance().release(&shared.fd, &shared.address);
    shared = NetSharedBuffer{};
}

// The caller's shared buffer is ignored: the chain allocates its own and offers it to all three
// networks. inRunner applies to the encoder's inputs and outRunner to the decoder's outputs; the
// tensors in between are bound by forward.
int SDNetModel::init(kel::MemAlloctor* allocator, bool inRunner, bool outRunner, const NetSharedBuffer*) {
    kel::ScopeTrace trace("SDNetModel::init");
    if (inited) {
        BLOGD("net %d has been inited! bypass it", sdConfig->nid);
        return 0;
    }
    // Sub-models left by an enforced deinit while faces still held the model.
    dropSubModels();
    releaseShared();
    {
        kel::ScopeTrace step("alloc_sharebuffer");
        if (sdConfig->SharedBuffer >= 1) {
            // The setting counts units of 2^20 bytes and is widened before the shift. 64 gives
            // 67108864 bytes; 2047 is the largest value that passes the INT_MAX check, as 2048
            // gives 2147483648.
            const int64_t size = int64_t(sdConfig->SharedBuffer) << 20;
            if (size > INT_MAX) {
                BLOGE("allocate shared buffer failed! ret %d, shared_buffer_size=%d", BILTA_ERR_PARAM, INT_MAX);
            } else {
                shared.size = static_cast<int32_t>(size);
                int fd = 0;
                void* address = nullptr;
                const int ret = ubo::IonHelper::getInstance().allocate(shared.size, &fd, &address, "bilta_sd_shared");
                // A failed allocation does not end init. The address stays null, and
                // NetModel::init then passes no shared buffer to the runner.
                if (ret != 0) {
                    BLOGE("allocate shared buffer failed! ret %d, shared_buffer_size=%d", ret, shared.size);
                    shared.address = nullptr;
                } else {
                    shared.fd = fd;
                    shared.address = address;
                }
            }
        }
    }

    const int ret = initChain(allocator, inRunner, outRunner, &shared);
    // initChain has already torn down its networks when it fails, so none of them still uses the
    // buffer.
    if (ret != 0) releaseShared();
    return ret;
}

int SDNetModel::initChain(kel::MemAlloctor* allocator, bool inRunner, bool decoderOutRunner,
                          const NetSharedBuffer* sharedBuf) {
    int ret = 0;
    do {
        {
            kel::ScopeTrace step("encoderInit");
            encoder = new (std::nothrow) SDSubNetModel(sdConfig, &sdConfig->encoder, "SDEncoder", true);
            if (!encoder) {
                BLOGE("Out of memory!");
                ret = BILTA_ERR_NOMEM;
                break;
            }
            // The encoder's outputs are not left to the runner because forwardChain allocates
            // them, reads the latent from the first and may lend the second to the decoder.
            ret = encoder->init(allocator, inRunner, false, sharedBuf);
            if (ret != 0) {
                BLOGE("encoder failed! ret = %d", ret);
                break;
            }
        }
        {
            kel::ScopeTrace step("unetInit");
            // The qualified call loads only the UNet; a plain init would enter the chain again. It
            // also sets inited before the decoder exists, which is why the clean-up below has to
            // release this runner.
            ret = NetModel::init(allocator, false, false, sharedBuf);
            if (ret != 0) {
                BLOGE("unet failed! ret = %d", ret);
                break;
            }
        }
        {
            kel::ScopeTrace step("decoderInit");
            decoder = new (std::nothrow) SDSubNetModel(sdConfig, &sdConfig->decoder, "SDDecoder", false);
            if (!decoder) {
                BLOGE("Out of memory!");
                ret = BILTA_ERR_NOMEM;
                break;
            }
            ret = decoder->init(allocator, false, decoderOutRunner, sharedBuf);
            if (ret != 0) {
                BLOGE("decoder failed! ret = %d", ret);
                break;
            }
        }
        // References are taken only once all three networks are ready, so the failure path finds
        // none of its own to undo.
        encoder->addRef();
        decoder->addRef();
        return 0;
    } while (false);

    for (SDSubNetModel** sub : {&encoder, &decoder}) {
        if (!*sub) continue;
        // deinit(false) frees a runner only if the count was 1 before the call, so a reference is
        // added first.
        if ((*sub)->isInited()) {
            (*sub)->addRef();
            (*sub)->deinit(false);
        }
        delete *sub;
        *sub = nullptr;
    }
    // The runner goes, the faces' count stays: their deinit steps still follow.
    if (inited) releaseRunner();
    return ret;
}

// Brackets forwardChain with setup and clean-up, so the chain may return at any step without
// freeing anything. Tensors are cleared first so that the releases afterwards see only memory made
// during this run. The encoder's inputs and the decoder's outputs belong to the caller or the
// runner and are left alone.
int SDNetModel::forward() {
    kel::ScopeTrace trace("SDNetModel::forward");
    if (!inited) {
        BLOGE("net %d is not inited!", sdConfig->nid);
        return BILTA_ERR_STATE;
    }
    timestepEmbedding = BinBuffer{};
    textEmbedding = BinBuffer{};
    // The working tensors start empty, whatever the runner reported for them.
    if (!iBuffs.empty()) unbind(&iBuffs[0]);
    for (kel::ZDNNBuff& b : oBuffs) unbind(&b);
    for (kel::ZDNNBuff& b : encoder->getOBuffs()) unbind(&b);

    const int ret = forwardChain();

    // Gives back the base data reference that addRef took, one per run and also when the chain
    // failed. The last holder's run frees the base data.
    if (baseData) baseData->unload();
    releaseRecord(&timestepEmbedding);
    releaseRecord(&textEmbedding);
    if (!iBuffs.empty()) releaseTensor(&iBuffs[0]);
    // Inputs 1 to 3 only borrow the embeddings and weights, so they are unbound; releasing them
    // would free memory that a record or the base data owns. The same goes for the decoder's
    // inputs below.
    for (size_t i = 1; i < iBuffs.size(); ++i) unbind(&iBuffs[i]);
    for (kel::ZDNNBuff& b : oBuffs) releaseTensor(&b);
    for (kel::ZDNNBuff& b : encoder->getOBuffs()) releaseTensor(&b);
    for (kel::ZDNNBuff& b : decoder->getIBuffs()) unbind(&b);
    return ret;
}

int SDNetModel::forwardChain() {
    // Everything below relies on this order of UNet inputs: 0 latent, 1 timestep embedding, 2 text
    // embedding, 3 static weights.
    if (iBuffs.size() != 4) {
        BLOGE("Wrong number(%d:%d) of iBuffs", static_cast<int>(iBuffs.size()), 4);
        return BILTA_ERR_EXCEPTION;
    }
    if (oBuffs.size() != 1) {
        BLOGE("Wrong number(%d:%d) of oBuffs", static_cast<int>(oBuffs.size()), 1);
        return BILTA_ERR_EXCEPTION;
    }
    kel::ZDNNBuff& latent = iBuffs[0];
    kel::ZDNNBuff& noise = oBuffs[0];
    int ret = nettensor::allocateTensor(&latent, "bilta_sd");
    if (ret == 0) ret = nettensor::allocateTensor(&noise, "bilta_sd");
    if (ret != 0) return ret;

    std::vector<kel::ZDNNBuff>& encOut = encoder->getOBuffs();
    if (encOut.size() > 4) {
        BLOGE("Wrong number(%d:%d) of  encoder out buffs", static_cast<int>(encOut.size()), 4);
        return BILTA_ERR_EXCEPTION;
    }
    for (kel::ZDNNBuff& b : encOut) {
        ret = nettensor::allocateTensor(&b, "bilta_sd");
        if (ret != 0) return ret;
    }
    // Also fails when the encoder has no outputs, which is what makes encOut[0] valid below.
    ret = runEncoder();
    if (ret != 0) return ret;

    // Latent: the first c channels of every encoder pixel, scaled.
    const kel::ZDNNBuff& enc0 = encOut[0];
    const int64_t pixels = pixelCount(enc0);
    // Keeps the copy below within both buffers: equal pixel counts, no more latent channels than
    // the encoder delivers, and memory for all floats on each side.
    if (pixelCount(latent) != pixels || latent.c > enc0.c || !holdsFloats(enc0, elementCount(enc0)) ||
        !holdsFloats(latent, elementCount(latent))) {
        BLOGE("latent %dx%dx%d does not match encoder output %dx%dx%d", latent.h, latent.w, latent.c, enc0.h, enc0.w,
              enc0.c);
        return BILTA_ERR_EXCEPTION;
    }
    const float s = sdConfig->ScalingFactor;
    {
        const float* src = static_cast<const float*>(enc0.buff);
        float* dst = static_cast<float*>(latent.buff);
        for (int64_t p = 0; p < pixels; ++p) {
            // Channels are interleaved, so each side steps by its own channel count. With 4 latent
            // and 8 encoder channels, pixel 2 copies source floats 16 to 19 into 8 to 11 and skips
            // 20 to 23.
            for (int32_t k = 0; k < latent.c; ++k) dst[p * latent.c + k] = s * src[p * enc0.c + k];
        }
    }

    // Each pair holds a record kind and the UNet input slot it goes into.
    for (const auto& e : {std::make_pair(SDBaseData::kTimestep, 1), std::make_pair(SDBaseData::kText, 2)}) {
        const BinBuffer* record = embedding(e.first);
        if (!record) return BILTA_ERR_EXCEPTION;
        bind(&iBuffs[e.second], *record);
    }
    static const BinBuffer kNone{};
    const BinBuffer& weights = baseData ? baseData->getBuffer(SDBaseData::kStatic) : kNone;
    // A missing base data object and weights that were never loaded end in the same error, since
    // descriptor 0 stands for no memory.
    if (weights.fd == 0) {
        BLOGE("UNet data error");
        return BILTA_ERR_EXCEPTION;
    }
    bind(&iBuffs[3], weights);

    {
        kel::ScopeTrace step("unetForward");
        // Qualified on purpose: a plain forward() would start the whole chain again.
        ret = NetModel::forward();
        if (ret != 0) {
            BLOGE("unet forward failed! ret %d", ret);
            return ret;
        }
    }

    // UNet output: (latent - predicted noise) / s.
    const int64_t noiseCount = elementCount(noise);
    if (noiseCount > elementCount(latent) || !holdsFloats(noise, noiseCount)) {
        BLOGE("unet output %dx%dx%d does not match its input %dx%dx%d", noise.h, noise.w, noise.c, latent.h, latent.w,
              latent.c);
        return BILTA_ERR_EXCEPTION;
    }
    {
        const float* in = static_cast<const float*>(latent.buff);
        float* out = static_cast<float*>(noise.buff);
        // Works in place, so the noise tensor holds the denoised latent from here on. With s =
        // 0.5, a latent value of 1.0 and a prediction of 0.2 give 1.6.
        for (int64_t i = 0; i < noiseCount; ++i) out[i] = (in[i] - out[i]) / s;
    }

    std::vector<kel::ZDNNBuff>& decIn = decoder->getIBuffs();
    if (decIn.size() == 2) {
        // The order of the two decoder inputs depends on the mode. Modes 7 and 8 take the UNet
        // result first and the encoder's second output after it; other modes, or an encoder with a
        // single output, take the encoder's own input first and the UNet result second.
        if ((algoMode == 7 || algoMode == 8) && encOut.size() >= 2) {
            bind(&decIn[0], noise);
            bind(&decIn[1], encOut[1]);
        } else {
            std::vector<kel::ZDNNBuff>& encIn = encoder->getIBuffs();
            if (encIn.empty()) {
                BLOGE("Wrong number(%d:%d) of encoder in buffs", 0, 1);
                return BILTA_ERR_EXCEPTION;
            }
            bind(&decIn[0], encIn[0]);
            bind(&decIn[1], noise);
        }
    } else if (!decIn.empty()) {
        bind(&decIn[0], noise);
    }
    {
        kel::ScopeTrace step("decoderForward");
        ret = decoder->forward();
        if (ret != 0) {
            BLOGE("decoder forward failed! ret %d", ret);
            return ret;
        }
    }

    // The caller receives values in [0, 1].
    for (const kel::ZDNNBuff& out : decoder->getOBuffs()) {
        const int64_t count = elementCount(out);
        if (!holdsFloats(out, count)) {
            BLOGE("decoder output %dx%dx%d len %d holds no floats", out.h, out.w, out.c, out.len);
            return BILTA_ERR_EXCEPTION;
        }
        float* v = static_cast<float*>(out.buff);
        for (int64_t i = 0; i < count; ++i) {
            // Maps [-1, 1] to [0, 1] and clamps the rest: -1 becomes 0, 0 becomes 0.5, and 1.2
            // becomes 1.1 and is cut to 1.
            const float x = v[i] * 0.5f + 0.5f;
            v[i] = x > 1.f ? 1.f : (x < 0.f ? 0.f : x);
        }
    }
    return 0;
}

int SDNetModel::runEncoder() {
    kel::ScopeTrace step("encoderForward");
    const int ret = encoder->forward();
    if (ret != 0) {
        BLOGE("encoder forward failed! ret %d", ret);
        return ret;
    }
    if (encoder->getOBuffs().empty()) {
        BLOGE("encoder has no output");
        return BILTA_ERR_EXCEPTION;
    }
    return 0;
}

const char* SDNetModel::embeddingError(int kind) {
    return kind == SDBaseData::kTimestep ? "TimestepEmbedding data error" : "TextEmbedding data error";
}

// A path in the model's own config wins over the base data. A file read here lands in a member
// record that forward releases after the run, so it is read again each time; a base data record is
// only borrowed. Null means neither source gave memory.
const BinBuffer* SDNetModel::embedding(int kind) {
    const bool timestep = kind == SDBaseData::kTimestep;
    const char* path = timestep ? sdConfig->timestepEmbedding : sdConfig->textEmbedding;
    BinBuffer* own = timestep ? &timestepEmbedding : &textEmbedding;
    const BinBuffer* record = nullptr;
    if (path[0]) {
        // The return code is not needed: forward has reset the record, and a failed read leaves
        // its descriptor at 0, which the check below reports.
        readBinFile(path, own);
        record = own;
    } else if (baseData) {
        record = &baseData->getBuffer(kind);
    }
    if (!record || record->fd == 0) {
        BLOGE("%s", embeddingError(kind));
        return nullptr;
    }
    return record;
}

int SDNetModel::deinit(bool enforce) {
    kel::ScopeTrace trace("SDNetModel::deinit");
    NetModel::deinit(enforce);
    // The networks go before the buffer they share. If an enforced deinit leaves holders, the
    // sub-models and the buffer stay until the count reaches 0 or init runs again.
    if (mRefNum == 0) {
        dropSubModels();
        releaseShared();
    }
    return 0;
}

// Takes two references that are given back in different places: the model's by deinit, the base
// data's by the unload at the end of forward.
void SDNetModel::addRef() {
    ++mRefNum;
    if (baseData) baseData->addRef();
}

// From outside, the chain looks like one network with the encoder's inputs and the decoder's
// outputs; the UNet's own tensors stay internal. Without sub-models the list is empty, which
// bindInOut answers with false.
std::vector<kel::ZDNNBuff>& SDNetModel::getIBuffs() { return encoder ? encoder->getIBuffs() : noBuffs; }
std::vector<kel::ZDNNBuff>& SDNetModel::getOBuffs() { return decoder ? decoder->getOBuffs() : noBuffs; }
bool SDNetModel::isSD() const { return true; }

// Uses mode 0, so the static weights are mandatory. It has to succeed before forward, and again
// once the last holder's run has unloaded the data.
int SDNetModel::loadBaseData() { return baseData ? baseData->load(0) : BILTA_ERR_STATE; }
