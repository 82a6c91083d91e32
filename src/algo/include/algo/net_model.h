// Network models over the network runner: the plain model with its optional data blob, the
// shared weights of the diffusion models, and the diffusion chain (encoder, UNet, decoder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/bilta_cnf.h"
#include "kel/zdnn_helper.h"

namespace kel {
class MemAlloctor;
}

// A share buffer handed to a network's init for its working memory; all 0 when none.
struct NetSharedBuffer {
    int32_t fd;
    int32_t size;  // bytes
    void* address;
};

// One configured network around its own runner. Loaded on demand, reference counted by the faces
// of a frame, released by the deinit that brings the count from 1 to 0.
class NetModel {
public:
    // modelPath, inputNames and outputNames point into the configuration record and must outlive
    // the model; names are separated by spaces.
    NetModel(const ModelConfig* config, const char* modelPath, const char* inputNames, const char* outputNames,
             const std::string& name = std::string());
    virtual ~NetModel();
    NetModel(const NetModel&) = delete;
    NetModel& operator=(const NetModel&) = delete;

    virtual int init(kel::MemAlloctor* allocator, bool inputsByRunner, bool outputsByRunner,
                     const NetSharedBuffer* shared);
    virtual int forward();
    virtual int deinit(bool enforce);
    virtual void addRef();
    virtual void release();
    virtual void* getData();
    // Bytes of the data blob; 0 without one.
    virtual size_t getDataBytes() const;
    virtual std::vector<kel::ZDNNBuff>& getIBuffs();
    virtual std::vector<kel::ZDNNBuff>& getOBuffs();
    virtual bool isInited() const;
    virtual bool isSD() const;
    virtual int loadBaseData();

    int refNum() const { return mRefNum; }
    const std::string& getName() const { return name; }
    const ModelConfig* getConfig() const { return config; }
    const char* getModelPath() const { return modelPath; }
    const kel::ZDNNInitParam& getInitParam() const { return param; }

    // Set by the face-net step before each forward; read by the diffusion models.
    int32_t algoMode = 0;
    // Sent to the runner with key 262 when 0 or more.
    int32_t modelIndex = -1;
    // The first input tensor must have the configured width and height.
    bool checkInputSize = true;

protected:
    // Releases the runner and empties the tensor lists without touching the count.
    void releaseRunner();

    int32_t mRefNum = 0;
    bool inited = false;
    kel::ZDNNHelper runner;
    kel::ZDNNInitParam param{};
    std::vector<kel::ZDNNBuff> iBuffs;
    std::vector<kel::ZDNNBuff> oBuffs;
    const ModelConfig* config;
    bool inputsByRunner = false;
    bool outputsByRunner = false;
    std::string name;
    const char* modelPath;
    const char* inputNames;
    const char* outputNames;
};

// A plain network (kind 0) with the optional data file of "BinPath", read whole at init.
class GanNetModel : public NetModel {
public:
    explicit GanNetModel(const ModelConfig* config);
    ~GanNetModel() override;

    int init(kel::MemAlloctor* allocator, bool inputsByRunner, bool outputsByRunner,
             const NetSharedBuffer* shared) override;
    int deinit(bool enforce) override;
    void* getData() override;
    size_t getDataBytes() const override;

private:
    void freeBlob();

    const ModelConfig* ganConfig;
    uint8_t* blob = nullptr;
    int64_t blobCapacity = 0;  // bytes the blob can hold
};

// One loaded data file in a share buffer.
struct BinBuffer {
    int64_t size;  // file size after a successful read, 0 before
    int32_t fd;    // 0 when there is no buffer
    void* address;
};

// Reads the whole file into record's share buffer, allocating it when the record has none.
// 0; 18 for an empty path, a missing, empty, too large or short file, or a size other than the
// record's known one; the allocator's code (6) when no share buffer can be had.
int readBinFile(const char* path, BinBuffer* record);

// The data files shared by the diffusion models of one SD base model configuration.
class SDBaseData {
public:
    enum Kind { kStatic = 0, kTimestep = 1, kText = 2, kLoraAlpha = 3 };

    explicit SDBaseData(const SDBaseModelConfig* config);
    ~SDBaseData();
    SDBaseData(const SDBaseData&) = delete;
    SDBaseData& operator=(const SDBaseData&) = delete;

    // Mode 0 reads every configured file; any other mode skips the static weights.
    int load(int mode);
    int unload();
    void addRef() { ++mRefNum; }

    // 1 timestep embedding, 2 text embedding, 3 LoRA alpha, any other the static weights.
    const BinBuffer& getBuffer(int kind) const;
    int refNum() const { return mRefNum; }
    bool isLoaded() const { return mLoaded; }

private:
    void releaseBuffers();

    int32_t mRefNum = 0;
    bool mLoaded = false;
    const SDBaseModelConfig* config;
    BinBuffer staticBuffer{};
    BinBuffer timestepBuffer{};
    BinBuffer textBuffer{};
    BinBuffer loraBuffer{};
};

// Encoder or decoder of a diffusion chain.
class SDSubNetModel : public NetModel {
public:
    SDSubNetModel(const SDModelConfig* config, const SDSubModelConfig* sub, const std::string& name,
                  bool checkInputSize);
};

// Diffusion chain: encoder -> UNet (this object) -> decoder. To the caller it is one network
// whose inputs are the encoder's and whose outputs are the decoder's.
class SDNetModel : public NetModel {
public:
    SDNetModel(const SDModelConfig* config, SDBaseData* baseData);
    ~SDNetModel() override;

    int init(kel::MemAlloctor* allocator, bool inputsByRunner, bool outputsByRunner,
             const NetSharedBuffer* shared) override;
    int forward() override;
    int deinit(bool enforce) override;
    void addRef() override;
    std::vector<kel::ZDNNBuff>& getIBuffs() override;
    std::vector<kel::ZDNNBuff>& getOBuffs() override;
    bool isSD() const override;
    int loadBaseData() override;

    SDSubNetModel* getEncoder() const { return encoder; }
    SDSubNetModel* getDecoder() const { return decoder; }
    const NetSharedBuffer& getSharedBuffer() const { return shared; }

protected:
    int forwardChain();
    void dropSubModels();
    void releaseShared();
    // Encoder, UNet and decoder inits in order; on failure the sub-models and the UNet's runner are
    // released again and the failing step's code returned.
    int initChain(kel::MemAlloctor* allocator, bool inRunner, bool decoderOutRunner, const NetSharedBuffer* shared);
    // The timestep or text embedding (SDBaseData kinds): the model's own file when configured, else the
    // base data's; null, with the kind's error logged, when neither holds a buffer.
    const BinBuffer* embedding(int kind);
    static const char* embeddingError(int kind);
    // The encoder's forward; fails (logged) when it fails or leaves no output.
    int runEncoder();

    const SDModelConfig* sdConfig;
    SDBaseData* baseData;
    SDSubNetModel* encoder = nullptr;
    SDSubNetModel* decoder = nullptr;
    BinBuffer timestepEmbedding{};
    BinBuffer textEmbedding{};
    NetSharedBuffer shared{};
    std::vector<kel::ZDNNBuff> noBuffs;  // what getIBuffs/getOBuffs give while not inited
};
