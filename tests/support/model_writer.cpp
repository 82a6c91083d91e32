/*
 * Builds fixtures for network models: JSON model descriptions, raw data blobs, and the
 * configuration that names them, either as filled records or as XML elements. Callers describe
 * tensors with the small builder functions, writeModel turns them into a file through cJSON, and
 * the returned path goes into a spec. From one spec the make functions fill a record and the Xml
 * functions print an element, so values that both carry must be kept in step. writeSDChain ties
 * the pieces together, writing three matching models and four data files and returning specs that
 * already hold their paths. The functions share no state beyond the files they write.
 */
#include "model_writer.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zbtest {

namespace {

// Common start of the public builders. It leaves op empty, which marks an input, and n, scale,
// zeroPoint and typeCode at their TensorSpec defaults, so a quantised tensor has to have its scale
// and zero point set afterwards.
TensorSpec tensor(const std::string& name, int h, int w, int c, const std::string& type) {
    TensorSpec t;
    t.name = name;
    t.h = h;
    t.w = w;
    t.c = c;
    t.type = type;
    return t;
}

// Returns an unattached object: the caller owns it until it adds it to an array, after which
// deleting the root frees it too.
cJSON* tensorJson(const TensorSpec& t) {
    cJSON* j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "name", t.name.c_str());
    cJSON_AddNumberToObject(j, "n", t.n);
    cJSON_AddNumberToObject(j, "h", t.h);
    cJSON_AddNumberToObject(j, "w", t.w);
    cJSON_AddNumberToObject(j, "c", t.c);
    cJSON_AddStringToObject(j, "type", t.type.c_str());
    cJSON_AddNumberToObject(j, "scale", t.scale);
    cJSON_AddNumberToObject(j, "zeroPoint", t.zeroPoint);
    cJSON_AddNumberToObject(j, "typeCode", t.typeCode);
    // An empty op means an input, which gets no "op" object. For an output, mul, add and value are
    // written whatever the kind, so a copy carries the defaults 1, 0 and 0, while from and path
    // appear only when set.
    if (!t.op.empty()) {
        cJSON* op = cJSON_AddObjectToObject(j, "op");
        cJSON_AddStringToObject(op, "kind", t.op.c_str());
        if (!t.from.empty()) cJSON_AddStringToObject(op, "from", t.from.c_str());
        cJSON_AddNumberToObject(op, "mul", t.mul);
        cJSON_AddNumberToObject(op, "add", t.add);
        cJSON_AddNumberToObject(op, "value", t.value);
        if (!t.path.empty()) cJSON_AddStringToObject(op, "path", t.path.c_str());
    }
    return j;
}

// Replaces an existing file, since it opens with trunc. Binary mode keeps bytes with the value 10
// from being widened to two on platforms that translate line ends. A path that cannot be opened,
// for instance in a folder that does not exist, throws.
void writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Copies text into a fixed configuration field, always terminated.
void copyField(char* field, const std::string& text) {
    // The terminator needs one byte, so the longest accepted text has CONFIG_PATH_LEN - 1
    // characters. The check relies on the constant, not on the field itself, so a field passed
    // here must be at least CONFIG_PATH_LEN long. An empty text copies just the terminator.
    if (text.size() >= size_t(CONFIG_PATH_LEN)) throw std::runtime_error("configuration text too long: " + text);
    std::memcpy(field, text.c_str(), text.size() + 1);
}

// Fills the part that plain and diffusion records share; kind is left to the caller. The fixed
// values for use, device, bilta and the paddings are repeated as literals in the XML writers, so a
// change here has to be made there as well.
void fillCommon(ModelConfig* c, int nid, int engine, int thread, int width, int height, int outWidth, int outHeight,
                int dataType) {
    c->use = 1;
    c->nid = nid;
    c->device = 0;
    c->engine = engine;
    c->bilta = 1;
    c->thread = thread;
    c->width = width;
    c->height = height;
    // Zero or a negative output size means the same as the input: width 64 with outWidth 0 gives
    // 64, with outWidth 32 it gives 32.
    c->outWidth = outWidth > 0 ? outWidth : width;
    c->outHeight = outHeight > 0 ? outHeight : height;
    c->inRPadding = 0;
    c->outRPadding = 0;
    c->dataType = dataType;
}

// The attributes that open both network elements, without a leading space: the caller's tag text
// has to end with one. The output size is not among them because only the plain element can carry
// it.
std::string attributes(int nid, int engine, int thread, int width, int height) {
    std::ostringstream s;
    s << "use=\"1\" nid=\"" << nid << "\" engine=\"" << engine << "\" device=\"0\" bilta=\"1\" thread=\"" << thread
      << "\" width=\"" << width << "\" height=\"" << height << "\"";
    return s.str();
}

// The text goes in unescaped, so names and paths used in fixtures must not contain characters that
// XML reserves, such as an ampersand or a less-than sign.
std::string element(const std::string& name, const std::string& text) {
    return "<" + name + ">" + text + "</" + name + ">";
}

// A path inside dir, relative to it; any other path unchanged.
std::string relative(const std::string& path, const std::string& dir) {
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    return !prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// One part of a diffusion element. Whatever is in extra must already be complete XML, as it is
// placed after the node names inside the same tag; the UNet uses it for its embeddings.
std::string subXml(const char* name, const SDSubSpec& s, const std::string& dir,
                   const std::string& extra = std::string()) {
    return std::string("<") + name + ">" + element("ModelPath", relative(s.modelPath, dir)) +
           element("InputNode", s.inputNode) + element("OutputNode", s.outputNode) + extra + "</" + name + ">";
}

}  // namespace

TensorSpec inputTensor(const std::string& name, int h, int w, int c, const std::string& type) {
    return tensor(name, h, w, c, type);
}

// The source is recorded by name only and not checked here, so from has to match the name of an
// input in the same model.
TensorSpec copyTensor(const std::string& name, int h, int w, int c, const std::string& from, const std::string& type) {
    TensorSpec t = tensor(name, h, w, c, type);
    t.op = "copy";
    t.from = from;
    return t;
}

// The output is mul * from + add: with mul 0.5 and add 1, an input value of 4 gives 3.
TensorSpec affineTensor(const std::string& name, int h, int w, int c, const std::string& from, double mul, double add,
                        const std::string& type) {
    TensorSpec t = tensor(name, h, w, c, type);
    t.op = "affine";
    t.from = from;
    t.mul = mul;
    t.add = add;
    return t;
}

// from stays empty, so tensorJson leaves it out and the description names no source tensor.
TensorSpec constantTensor(const std::string& name, int h, int w, int c, double value, const std::string& type) {
    TensorSpec t = tensor(name, h, w, c, type);
    t.op = "constant";
    t.value = value;
    return t;
}

// The file's length has to fit the shape and type: an 8 x 8 x 3 tensor of f32 needs 192 values, or
// 768 bytes, and the same shape in u8 needs 192 bytes.
TensorSpec fileTensor(const std::string& name, int h, int w, int c, const std::string& path, const std::string& type) {
    TensorSpec t = tensor(name, h, w, c, type);
    t.op = "file";
    t.path = path;
    return t;
}

// The order of both vectors is the order of the tensors in the file, and nodeNames on the same
// vectors gives names in that same order. The folder must exist already.
std::string writeModel(const std::string& folder, const std::string& file, const std::vector<TensorSpec>& inputs,
                       const std::vector<TensorSpec>& outputs) {
    cJSON* root = cJSON_CreateObject();
    cJSON* in = cJSON_AddArrayToObject(root, "inputs");
    // The array takes ownership of the object that tensorJson returns, so the single cJSON_Delete
    // of the root releases the whole tree.
    for (const TensorSpec& t : inputs) cJSON_AddItemToArray(in, tensorJson(t));
    cJSON* out = cJSON_AddArrayToObject(root, "outputs");
    for (const TensorSpec& t : outputs) cJSON_AddItemToArray(out, tensorJson(t));
    // The printed text is a separate allocation made by cJSON, independent of the tree. It
    // therefore needs its own cJSON_free, and its length comes from strlen so that the terminator
    // stays out of the file.
    char* text = cJSON_Print(root);
    const std::string path = folder + "/" + file;
    writeFile(path, text, std::strlen(text));
    cJSON_free(text);
    cJSON_Delete(root);
    return path;
}

std::string writeBytes(const std::string& folder, const std::string& file, const std::vector<uint8_t>& bytes) {
    const std::string path = folder + "/" + file;
    writeFile(path, bytes.data(), bytes.size());
    return path;
}

// The floats are written as they lie in memory, four bytes apiece in the machine's byte order and
// without a header or count, so a reader must know the length.
std::string writeFloats(const std::string& folder, const std::string& file, const std::vector<float>& values) {
    const std::string path = folder + "/" + file;
    writeFile(path, values.data(), values.size() * sizeof(float));
    return path;
}

std::string nodeNames(const std::vector<TensorSpec>& tensors) {
    std::string names;
    // The separator goes in front of a name only once something has been written, so there is no
    // space at either end: in0 and in1 give "in0 in1", and an empty list gives an empty string. A
    // name containing a space would read as two nodes.
    for (const TensorSpec& t : tensors) names += (names.empty() ? "" : " ") + t.name;
    return names;
}

// Paths are copied as given, unlike in modelConfigXml, because no loader will join them to a
// folder. A text too long for its field throws from copyField, and the unique_ptr then frees the
// half-filled record.
std::unique_ptr<ModelConfig> makeModelConfig(const ModelSpec& modelDesc) {
    auto c = std::make_unique<ModelConfig>();
    c->kind = 0;
    fillCommon(c.get(), modelDesc.nid, modelDesc.engine, modelDesc.thread, modelDesc.width, modelDesc.height, modelDesc.outWidth, modelDesc.outHeight,
               modelDesc.dataType);
    copyField(c->ModelPath, modelDesc.modelPath);
    copyField(c->BinPath, modelDesc.binPath);
    copyField(c->InputNode, modelDesc.inputNode);
    copyField(c->OutputNode, modelDesc.outputNode);
    return c;
}

std::string modelConfigXml(const ModelSpec& modelDesc, const std::string& configDir) {
    std::ostringstream s;
    s << "<ModelConfig " << attributes(modelDesc.nid, modelDesc.engine, modelDesc.thread, modelDesc.width, modelDesc.height);
    // An output size of 0 leaves the attribute out, so the element depends on the reader's default
    // where makeModelConfig fills in the input size itself.
    if (modelDesc.outWidth > 0) s << " outWidth=\"" << modelDesc.outWidth << "\"";
    if (modelDesc.outHeight > 0) s << " outHeight=\"" << modelDesc.outHeight << "\"";
    s << " inRPadding=\"0\" outRPadding=\"0\" dataType=\"" << modelDesc.dataType << "\">"
      << element("ModelPath", relative(modelDesc.modelPath, configDir));
    if (!modelDesc.binPath.empty()) s << element("BinPath", relative(modelDesc.binPath, configDir));
    s << element("InputNode", modelDesc.inputNode) << element("OutputNode", modelDesc.outputNode) << "</ModelConfig>\n";
    return s.str();
}

std::unique_ptr<SDModelConfig> makeSDModelConfig(const SDSpec& modelDesc) {
    auto c = std::make_unique<SDModelConfig>();
    c->kind = 1;
    // The zeros make the output size follow the input size. The last argument is dataType 1, the
    // value sdModelConfigXml prints as a literal.
    fillCommon(c.get(), modelDesc.nid, modelDesc.engine, modelDesc.thread, modelDesc.width, modelDesc.height, 0, 0, 1);
    c->baseModelId = modelDesc.baseModelId;
    c->Timesteps = modelDesc.timesteps;
    c->ScalingFactor = modelDesc.scalingFactor;
    c->SharedBuffer = modelDesc.sharedBufferMB;
    c->modelIndex = modelDesc.modelIndex;
    // Pairs a part of the record with its part of the spec, so that one loop copies the three
    // texts for encoder, decoder and UNet alike. The pointers refer into c and modelDesc, which
    // both outlive the loop.
    const std::pair<SDSubModelConfig*, const SDSubSpec*> subs[] = {
        {&c->encoder, &modelDesc.encoder}, {&c->decoder, &modelDesc.decoder}, {&c->unet, &modelDesc.unet}};
    for (const auto& s : subs) {
        copyField(s.first->ModelPath, s.second->modelPath);
        copyField(s.first->InputNode, s.second->inputNode);
        copyField(s.first->OutputNode, s.second->outputNode);
    }
    copyField(c->textEmbedding, modelDesc.textEmbedding);
    copyField(c->timestepEmbedding, modelDesc.timestepEmbedding);
    return c;
}

// The element counterpart of makeSDModelConfig. Scalars that the record keeps as fields are split
// here between attributes and child elements.
std::string sdModelConfigXml(const SDSpec& modelDesc, const std::string& configDir) {
    std::ostringstream s;
    s << "<SDModelConfig " << attributes(modelDesc.nid, modelDesc.engine, modelDesc.thread, modelDesc.width, modelDesc.height)
      << " inRPadding=\"0\" outRPadding=\"0\" baseModelId=\"" << modelDesc.baseModelId << "\" dataType=\"1\" modelIndex=\""
      << modelDesc.modelIndex << "\">" << element("Timesteps", std::to_string(modelDesc.timesteps))
      << element("ScalingFactor", std::to_string(modelDesc.scalingFactor))
      << element("SharedBuffer", std::to_string(modelDesc.sharedBufferMB)) << subXml("Encoder", modelDesc.encoder, configDir);
    // The embeddings belong to the UNet element, not to the outer one, and are left out when the
    // spec has none, where the record would hold empty texts.
    std::string extra;
    if (!modelDesc.textEmbedding.empty()) extra += element("TextEmbedding", relative(modelDesc.textEmbedding, configDir));
    if (!modelDesc.timestepEmbedding.empty()) {
        extra += element("TimestepEmbedding", relative(modelDesc.timestepEmbedding, configDir));
    }
    s << subXml("UNet", modelDesc.unet, configDir, extra) << subXml("Decoder", modelDesc.decoder, configDir)
      << "</SDModelConfig>\n";
    return s.str();
}

SDBaseModelConfig makeSDBaseModelConfig(const SDBaseSpec& modelDesc) {
    SDBaseModelConfig c{};
    c.use = 1;
    c.nid = modelDesc.nid;
    copyField(c.StaticPath, modelDesc.staticPath);
    copyField(c.TextEmbedding, modelDesc.textEmbedding);
    copyField(c.TimestepEmbedding, modelDesc.timestepEmbedding);
    copyField(c.LoraAlpha, modelDesc.loraAlpha);
    return c;
}

// The data files sit inside a UNet element instead of directly under the base element. StaticPath
// is written even when it is empty, while the other three are written only when set.
std::string sdBaseModelConfigXml(const SDBaseSpec& modelDesc, const std::string& configDir) {
    std::string unet;
    if (!modelDesc.timestepEmbedding.empty()) {
        unet += element("TimestepEmbedding", relative(modelDesc.timestepEmbedding, configDir));
    }
    if (!modelDesc.textEmbedding.empty()) unet += element("TextEmbedding", relative(modelDesc.textEmbedding, configDir));
    unet += element("StaticPath", relative(modelDesc.staticPath, configDir));
    if (!modelDesc.loraAlpha.empty()) unet += element("LoraAlpha", relative(modelDesc.loraAlpha, configDir));
    return "<SDBaseModelConfig use=\"1\" nid=\"" + std::to_string(modelDesc.nid) + "\">" + element("UNet", unet) +
           "</SDBaseModelConfig>\n";
}

SDChainFiles writeSDChain(const std::string& folder, const std::string& prefix, const SDChainShape& shape) {
    const int h = shape.height, w = shape.width, lh = shape.latentH, lw = shape.latentW;
    // The two-input decoder takes tensors of h x w x 3, so the latent must have just that shape.
    // The default 8 x 8 image with a 4 x 4 latent of 4 channels is refused; latentW and latentH 8
    // with latentChannels 3 pass. The check comes first, so a refused shape leaves no files
    // behind.
    if (shape.decoderInputs == 2 && (lh != h || lw != w || shape.latentChannels != 3)) {
        throw std::runtime_error("a two-input decoder needs a latent of the image's shape with 3 channels");
    }
    SDChainFiles files;
    SDSpec& modelDesc = files.modelDesc;
    modelDesc.width = w;
    modelDesc.height = h;

    std::vector<TensorSpec> encIn = {inputTensor("image", h, w, 3, shape.imageType)};
    std::vector<TensorSpec> encOut = {
        affineTensor("latent", lh, lw, shape.encoderChannels, "image", shape.encMul, shape.encAdd)};
    // The second output keeps the image's size and negates it, so a test can tell it from the
    // latent by its sign.
    if (shape.encoderOutputs >= 2) encOut.push_back(affineTensor("skip", h, w, 3, "image", -1.0, 0.0));
    modelDesc.encoder = {writeModel(folder, prefix + "_encoder.json", encIn, encOut), nodeNames(encIn), nodeNames(encOut)};

    std::vector<TensorSpec> unetIn = {inputTensor("latent", lh, lw, shape.latentChannels),
                                      inputTensor("timestep", 1, 8, 1), inputTensor("text", 1, 16, 1),
                                      inputTensor("weights", 1, 32, 1, "u8")};
    // Keeps the first unetInputs tensors: 1 leaves only the latent, 3 drops the weights. The count
    // should stay between 1 and 4, since 0 would remove the latent that noise is computed from and
    // a larger count would append nameless default tensors.
    unetIn.resize(static_cast<size_t>(shape.unetInputs));
    std::vector<TensorSpec> unetOut = {
        affineTensor("noise", lh, lw, shape.latentChannels, "latent", shape.unetMul, shape.unetAdd)};
    modelDesc.unet = {writeModel(folder, prefix + "_unet.json", unetIn, unetOut), nodeNames(unetIn), nodeNames(unetOut)};

    std::vector<TensorSpec> decIn, decOut;
    if (shape.decoderInputs == 2) {
        decIn = {inputTensor("in0", h, w, 3), inputTensor("in1", h, w, 3)};
        // Plain copies under separate names, so a test can tell from the outputs which tensor was
        // bound to which decoder input.
        decOut = {copyTensor("out0", h, w, 3, "in0"), copyTensor("out1", h, w, 3, "in1")};
    } else {
        decIn = {inputTensor("latent", lh, lw, shape.latentChannels)};
        decOut = {affineTensor("image_out", h, w, 3, "latent", shape.decMul, shape.decAdd)};
    }
    modelDesc.decoder = {writeModel(folder, prefix + "_decoder.json", decIn, decOut), nodeNames(decIn), nodeNames(decOut)};

    // The lengths repeat the widths of the UNet inputs above (8, 16 and, for the weights, 32) and
    // must change together with them.
    std::vector<float> timestep(8), text(16), lora(4);
    for (size_t i = 0; i < timestep.size(); ++i) timestep[i] = 0.25f * float(i);
    // Runs from -1 to 0.875. The steps here and in the other float tables are sums of powers of
    // two, so the values are exact and can be compared without a tolerance.
    for (size_t i = 0; i < text.size(); ++i) text[i] = -1.f + 0.125f * float(i);
    for (size_t i = 0; i < lora.size(); ++i) lora[i] = 1.f + float(i);
    std::vector<uint8_t> weights(32);
    // The largest value is 7 * 31 + 1 = 218, so the cast to a byte loses nothing and the 32
    // weights are all different.
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(7 * i + 1);
    // The data paths go into files.base only; the embedding paths in files.modelDesc stay empty,
    // so a test that wants them in the network record has to set them itself.
    files.base.timestepEmbedding = writeFloats(folder, prefix + "_timestep.bin", timestep);
    files.base.textEmbedding = writeFloats(folder, prefix + "_text.bin", text);
    files.base.staticPath = writeBytes(folder, prefix + "_static.bin", weights);
    files.base.loraAlpha = writeFloats(folder, prefix + "_lora_alpha.bin", lora);
    return files;
}

}  // namespace zbtest
