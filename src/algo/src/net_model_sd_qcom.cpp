/*
 * Runs a three-stage image pass, encoder then UNet then decoder, where the UNet and decoder
 * exchange u16 quantised tensors while the encoder output and the caller's results are floats.
 * init builds the chain and prepares float output entries; the caller puts its own memory into
 * those entries before forward. forward starts from unbound tensors, hands the LoRA path to the
 * runner, lets forwardQcom allocate and fill tensors stage by stage, and then releases the working
 * memory whatever the outcome. The UNet output tensor also serves as the decoder's first input, so
 * those two share one allocation and must be released once.
 */
#include "algo/net_model_sd_qcom.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "imgops/bilta_img_ops.h"
#include "algo/net_tensor.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/IonHelper.h"

using nettensor::elementCount;
using nettensor::releaseRecord;
using nettensor::releaseTensor;
using nettensor::unbind;

namespace {

constexpr const char* kTensorTag = "bilta_sd_qcom";

constexpr int kMaxEncoderOutputs = 4;
constexpr int kMaxDecoderOutputs = 4;

// The tensor's memory holds count elements of elementBytes each.
bool holds(const kel::ZDNNBuff& b, int64_t count, int64_t elementBytes) {
    // The product is formed in 64 bits, so a large element count cannot wrap and pass the check.
    // For example, 16384 elements of 2 bytes need a len of at least 32768. A negative count is
    // refused, while a count of 0 passes if the pointer is set.
    return b.buff != nullptr && count >= 0 && int64_t(b.len) >= count * elementBytes;
}

// Quantises count floats of src into the u16 tensor dst with dst's own zero point and scale.
// The sizes of both sides are checked first: a configuration whose networks disagree fails.
int quantizeInto(const float* src, int64_t srcBytes, int64_t count, kel::ZDNNBuff* dst, const char* what) {
    // Source values are 4-byte floats and target values 2-byte integers, so a count of 4096 needs
    // 16384 source bytes and 8192 tensor bytes. Either side may be larger than needed. The
    // INT32_MAX limit protects the narrowing cast passed to quantizeU16.
    if (src == nullptr || srcBytes < count * 4 || !holds(*dst, count, 2) || count > INT32_MAX) {
        BLOGE("%s: %lld values do not fit (source %lld bytes, tensor %d bytes)", what, static_cast<long long>(count),
              static_cast<long long>(srcBytes), dst->len);
        return BILTA_ERR_EXCEPTION;
    }
    quantizeU16(src, static_cast<uint16_t*>(dst->buff), static_cast<int32_t>(count), dst->zeroPoint, dst->scale);
    return 0;
}

}  // namespace

// The network loaded as the model comes from staticPath, while the configured UNet path is kept as
// the LoRA path and given to the runner on each forward. Only the pointer is stored, so that
// string must outlive this object.
SDQcomNetModel::SDQcomNetModel(const SDModelConfig* config, SDBaseData* baseData)
    : SDNetModel(config, baseData), loraPath(config->unet.ModelPath) {
    modelPath = config->staticPath;
    modelIndex = config->modelIndex;
}

SDQcomNetModel::~SDQcomNetModel() { floatOutputs.clear(); }

int SDQcomNetModel::init(kel::MemAlloctor* allocator, bool inRunner, bool, const NetSharedBuffer*) {
    kel::ScopeTrace trace("SDNetModel::init");
    if (inited) {
        BLOGD("net %d has been inited! bypass it", sdConfig->nid);
        return 0;
    }
    // Sub-models left by an enforced deinit while faces still held the model.
    dropSubModels();

    // Forward binds the decoder's outputs itself, whatever the caller asked for.
    const int ret = initChain(allocator, inRunner, false, nullptr);
    // A failed chain returns before floatOutputs is touched, because the decoder's output list is
    // needed to rebuild it.
    if (ret != 0) return ret;
    floatOutputs.clear();
    for (const kel::ZDNNBuff& out : decoder->getOBuffs()) {
        // Each entry copies the decoder output's description but not its memory. The caller binds
        // a float buffer to it, which forward later fills.
        kel::ZDNNBuff entry = out;
        unbind(&entry);
        floatOutputs.push_back(entry);
    }
    return 0;
}

int SDQcomNetModel::forward() {
    kel::ScopeTrace trace("SDNetModel::forward");
    if (!inited) {
        BLOGE("net %d is not inited!", sdConfig->nid);
        return BILTA_ERR_STATE;
    }
    // Both records are emptied before any step can fail, so the release at the end sees either an
    // empty record or one from this run, not a stale one.
    timestepEmbedding = BinBuffer{};
    textEmbedding = BinBuffer{};
    // The working tensors start empty, whatever the runner reported for them.
    for (kel::ZDNNBuff& b : iBuffs) unbind(&b);
    for (kel::ZDNNBuff& b : oBuffs) unbind(&b);
    for (kel::ZDNNBuff& b : encoder->getOBuffs()) unbind(&b);
    for (kel::ZDNNBuff& b : decoder->getIBuffs()) unbind(&b);
    for (kel::ZDNNBuff& b : decoder->getOBuffs()) unbind(&b);

    BLOGD("mUNetModelPath %s", loraPath);
    const int loraRet = runner.setRunParam(kel::kZDNNRunParamLoraPath, const_cast<char*>(loraPath));
    if (loraRet != 0) {
        BLOGE("zdnnHelper.setRunParam(kZDNNRunParamLoraPath) on nid %d failed! ret %d", sdConfig->nid, loraRet);
        return loraRet;
    }

    // The result is held back instead of returned at once, because forwardQcom leaves early from
    // many points without freeing anything. The unload and release below therefore cover success
    // and failure alike.
    const int ret = forwardQcom();

    if (baseData) baseData->unload();
    releaseWorkBuffers();
    return ret;
}

// Runs after forwardQcom even when it stopped halfway, so some tensors here may never have been
// allocated. floatOutputs is left out because its memory belongs to the caller.
void SDQcomNetModel::releaseWorkBuffers() {
    releaseRecord(&timestepEmbedding);
    releaseRecord(&textEmbedding);
    for (kel::ZDNNBuff& b : iBuffs) releaseTensor(&b);
    for (kel::ZDNNBuff& b : encoder->getOBuffs()) releaseTensor(&b);
    std::vector<kel::ZDNNBuff>& decIn = decoder->getIBuffs();
    // Decoder input 0 is the UNet output, released through it.
    if (!decIn.empty()) unbind(&decIn[0]);
    for (size_t i = 1; i < decIn.size(); ++i) releaseTensor(&decIn[i]);
    for (kel::ZDNNBuff& b : oBuffs) releaseTensor(&b);
    for (kel::ZDNNBuff& b : decoder->getOBuffs()) releaseTensor(&b);
}

int SDQcomNetModel::forwardQcom() {
    // The order of the four inputs is fixed by the code below: 0 takes LoraAlpha, 1 the encoder
    // latent, 2 the timestep embedding and 3 the text embedding.
    if (iBuffs.size() != 4) {
        BLOGE("Wrong number(%d:%d) of iBuffs", static_cast<int>(iBuffs.size()), 4);
        return BILTA_ERR_EXCEPTION;
    }
    if (oBuffs.size() != 1) {
        BLOGE("Wrong number(%d:%d) of oBuffs", static_cast<int>(oBuffs.size()), 1);
        return BILTA_ERR_EXCEPTION;
    }
    std::vector<kel::ZDNNBuff>& encOut = encoder->getOBuffs();
    if (encOut.size() > static_cast<size_t>(kMaxEncoderOutputs)) {
        BLOGE("Wrong number(%d:%d) of  encoder out buffs", static_cast<int>(encOut.size()), kMaxEncoderOutputs);
        return BILTA_ERR_EXCEPTION;
    }
    int ret = 0;
    for (kel::ZDNNBuff& b : iBuffs) {
        if ((ret = nettensor::allocateTensor(&b, kTensorTag)) != 0) return ret;
    }
    kel::ZDNNBuff& unetOut = oBuffs[0];
    if ((ret = nettensor::allocateTensor(&unetOut, kTensorTag)) != 0) return ret;
    // The encoder outputs need memory before runEncoder is called. They stay allocated until the
    // end of the run, since later stages read them again.
    for (kel::ZDNNBuff& b : encOut) {
        if ((ret = nettensor::allocateTensor(&b, kTensorTag)) != 0) return ret;
    }

    ret = runEncoder();
    if (ret != 0) return ret;
    // This float latent is used twice: quantised as UNet input 1, and unquantised when the
    // prediction is subtracted from it. It must not be overwritten between the two.
    const kel::ZDNNBuff& enc0 = encOut[0];

    const BinBuffer& lora = baseData ? baseData->getBuffer(SDBaseData::kLoraAlpha) : BinBuffer{};
    // An fd of 0 is taken to mean that the record is absent, and the run stops here before
    // anything is quantised.
    if (lora.fd == 0) {
        BLOGE("LoraAlpha data error");
        return BILTA_ERR_EXCEPTION;
    }
    ret = quantizeInto(static_cast<const float*>(lora.address), lora.size, elementCount(iBuffs[0]), &iBuffs[0],
                       "LoraAlpha");
    if (ret != 0) return ret;
    // The count comes from the latent here, not from the target as for the other inputs, so the
    // whole latent must fit into input 1.
    ret = quantizeInto(static_cast<const float*>(enc0.buff), enc0.len, elementCount(enc0), &iBuffs[1], "latent");
    if (ret != 0) return ret;

    // Each pair gives the record to fetch and the index of the UNet input that receives it.
    for (const auto& e : {std::make_pair(SDBaseData::kTimestep, 2), std::make_pair(SDBaseData::kText, 3)}) {
        const BinBuffer* record = embedding(e.first);
        if (!record) return BILTA_ERR_EXCEPTION;
        kel::ZDNNBuff& in = iBuffs[e.second];
        ret = quantizeInto(static_cast<const float*>(record->address), record->size, elementCount(in), &in,
                           embeddingError(e.first));
        if (ret != 0) return ret;
    }

    {
        kel::ScopeTrace step("unetForward");
        // The qualified call runs the UNet itself. A plain forward() would enter this class's
        // override again and recurse.
        ret = NetModel::forward();
        if (ret != 0) {
            BLOGE("unet forward failed! ret %d", ret);
            return ret;
        }
    }

    std::vector<kel::ZDNNBuff>& decIn = decoder->getIBuffs();
    std::vector<kel::ZDNNBuff>& decOut = decoder->getOBuffs();
    if (decOut.size() > static_cast<size_t>(kMaxDecoderOutputs)) {
        BLOGE("Wrong number(%d:%d) of decoder out buffs", static_cast<int>(decOut.size()), kMaxDecoderOutputs);
        return BILTA_ERR_EXCEPTION;
    }
    if (decIn.empty()) {
        BLOGE("Wrong number(%d:%d) of decoder in buffs", 0, 1);
        return BILTA_ERR_EXCEPTION;
    }

    // UNet output: encoder latent minus the dequantised prediction, requantised for the decoder.
    {
        const int64_t count = elementCount(unetOut);
        // The decoder's first input must have exactly as many elements as the UNet output, because
        // it will use the same memory. The latent must supply one float for each of them.
        if (!holds(unetOut, count, 2) || !holds(enc0, count, 4) || elementCount(decIn[0]) != count ||
            count > INT32_MAX) {
            BLOGE("unet output %dx%dx%d does not match the latent %dx%dx%d", unetOut.h, unetOut.w, unetOut.c, enc0.h,
                  enc0.w, enc0.c);
            return BILTA_ERR_EXCEPTION;
        }
        // At least one element is requested, so a zero count still yields a valid pointer and a
        // null result can only mean lack of memory.
        std::unique_ptr<float[]> values(new (std::nothrow) float[count > 0 ? count : 1]);
        if (!values) {
            BLOGE("Out of memory");
            return BILTA_ERR_NOMEM;
        }
        const int32_t n = static_cast<int32_t>(count);
        dequantizeU16(static_cast<const uint16_t*>(unetOut.buff), values.get(), n, unetOut.zeroPoint, unetOut.scale);
        const float* latent = static_cast<const float*>(enc0.buff);
        for (int32_t i = 0; i < n; ++i) values[i] = latent[i] - values[i];
        // The values go back into the UNet output's memory but with decoder input 0's zero point
        // and scale, so the decoder can read them in place. A latent of 0.8 with a prediction of
        // 0.3 is stored as the code for 0.5. From here on unetOut's own scale no longer describes
        // its contents.
        quantizeU16(values.get(), static_cast<uint16_t*>(unetOut.buff), n, decIn[0].zeroPoint, decIn[0].scale);
    }

    // Decoder input 0 borrows the UNet output's memory instead of copying it.
    decIn[0].fd = unetOut.fd;
    decIn[0].buff = unetOut.buff;
    if (decIn.size() == 2) {
        kel::ZDNNBuff& second = decIn[1];
        if ((ret = nettensor::allocateTensor(&second, kTensorTag)) != 0) return ret;
        // In modes 7 and 8 the second decoder input comes from the encoder's second output, if
        // there is one. In all other cases the encoder's first input is used, and its absence is
        // an error.
        const bool fromEncoderOutput = (algoMode == 7 || algoMode == 8) && encOut.size() >= 2;
        if (!fromEncoderOutput && encoder->getIBuffs().empty()) {
            BLOGE("Wrong number(%d:%d) of encoder in buffs", 0, 1);
            return BILTA_ERR_EXCEPTION;
        }
        const kel::ZDNNBuff& source = fromEncoderOutput ? encOut[1] : encoder->getIBuffs()[0];
        ret = quantizeInto(static_cast<const float*>(source.buff), source.len, elementCount(second), &second,
                           "decoder input 1");
        if (ret != 0) return ret;
    }
    for (kel::ZDNNBuff& b : decOut) {
        if ((ret = nettensor::allocateTensor(&b, kTensorTag)) != 0) return ret;
    }

    {
        kel::ScopeTrace step("decoderForward");
        ret = decoder->forward();
        if (ret != 0) {
            BLOGE("decoder forward failed! ret %d", ret);
            return ret;
        }
    }

    // The caller receives floats in [0, 1] in its own buffers.
    for (size_t i = 0; i < decOut.size() && i < floatOutputs.size(); ++i) {
        const kel::ZDNNBuff& out = decOut[i];
        kel::ZDNNBuff& dst = floatOutputs[i];
        const int64_t count = elementCount(out);
        if (!holds(out, count, 2) || dst.buff == nullptr || count > INT32_MAX) {
            BLOGE("decoder output %d has no float buffer to receive %lld values", static_cast<int>(i),
                  static_cast<long long>(count));
            return BILTA_ERR_EXCEPTION;
        }
        float* v = static_cast<float*>(dst.buff);
        const int32_t n = static_cast<int32_t>(count);
        dequantizeU16(static_cast<const uint16_t*>(out.buff), v, n, out.zeroPoint, out.scale);
        for (int32_t k = 0; k < n; ++k) {
            // Maps the decoder's range of -1 to 1 onto 0 to 1: -1 becomes 0, 0 becomes 0.5, and an
            // overshoot of 1.2 becomes 1.1 and is then clamped to 1.
            const float x = v[k] * 0.5f + 0.5f;
            v[k] = x > 1.f ? 1.f : (x < 0.f ? 0.f : x);
        }
    }
    return 0;
}

// Returns the caller-facing float entries, not the quantised tensors of the UNet or decoder.
// Buffers must be bound here after init, since init rebuilds the list.
std::vector<kel::ZDNNBuff>& SDQcomNetModel::getOBuffs() { return floatOutputs; }

// Counterpart of the unload that forward performs after each run.
int SDQcomNetModel::loadBaseData() { return baseData ? baseData->load(1) : BILTA_ERR_STATE; }
