// The object behind every handle of the C interface: the configuration record, the algorithm
// object, the order of calls, the recorded parameters and the exception barrier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/bilta_cnf.h"
#include "kel/kel_json.h"
#include "vimage.h"
#include "zamu_bilta.h"

class BiltaAlgo;

enum BiltaAppState : int32_t { CREATED = 0, INITED = 1, DEINITED = 2, DESTROYED = 3 };

class BiltaApp {
public:
    BiltaApp();
    ~BiltaApp();
    BiltaApp(const BiltaApp&) = delete;
    BiltaApp& operator=(const BiltaApp&) = delete;

    int create(const BiltaCreateParam& param, const BiltaVersion& version);
    int init(const BiltaInitParam& param);
    int setParam(int32_t key, void* value);
    int process(const BiltaProcParam& param);
    int processQIVTool(const BiltaProcParam& param, const QIVParams& qivParams);
    int abort();
    int deinit();
    int destroy();

    // Read from any thread: abort comes from a second thread while a frame runs.
    int32_t state() const { return mState.load(); }
    const BiltaConfig& getConfig() const { return config; }
    BiltaAlgo* getAlgo() const { return mAlgo.get(); }
    // The parameters recorded so far (empty unless the dump flag was set at construction).
    const kel::JsonWriter& paramRecord() const { return mParamRecord; }
    bool dumpEnabled() const { return mDumpEnable; }

    void recordParam(const BiltaCreateParam& param, const BiltaVersion& version);
    void recordParam(const BiltaInitParam& param);
    // "procParam", then "extraParam", "depthInfo" and "gainmapInfo".
    void recordParam(const BiltaProcParam& param);
    void recordParam(const QIVParams& param);
    void recordExtraParam();
    void recordDepthInfo();
    void recordGainmapInfo();
    // Path of the written file, or an empty text with the dump flag off.
    std::string dumpImage(const std::string& name, const VImage& image, bool flag) const;

private:
    // The image's "width", "height", "format", "stride" and, with a dump name, "name".
    void recordImage(const void* node, const VImage& image, const std::string& dumpName, bool withName);
    // Writes the record as "param" and logs its path.
    void dumpParamRecord();

    std::unique_ptr<BiltaAlgo> mAlgo;
    BiltaConfig config;
    std::atomic<int32_t> mState{DESTROYED};
    kel::JsonWriter mParamRecord;
    bool mDumpEnable = false;
};
