// Diffusion chain on the Qualcomm back end (engine 6): the UNet runner loads the base model's
// static weights and takes the configured UNet file as its LoRA path; UNet and decoder tensors
// are 16-bit codes, converted with each tensor's zero point and scale.
#pragma once

#include <vector>

#include "algo/net_model.h"

class SDQcomNetModel : public SDNetModel {
public:
    // config->staticPath must already hold the base model's static weights path.
    SDQcomNetModel(const SDModelConfig* config, SDBaseData* baseData);
    ~SDQcomNetModel() override;

    int init(kel::MemAlloctor* allocator, bool inputsByRunner, bool outputsByRunner,
             const NetSharedBuffer* shared) override;
    int forward() override;
    // The float outputs: one entry per decoder output; the caller sets fd and buff of each.
    std::vector<kel::ZDNNBuff>& getOBuffs() override;
    int loadBaseData() override;

    const char* getLoraPath() const { return loraPath; }

private:
    int forwardQcom();
    void releaseWorkBuffers();

    const char* loraPath;
    std::vector<kel::ZDNNBuff> floatOutputs;
};
