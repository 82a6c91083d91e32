// The fixture writer's records and XML elements must describe the same models, as the
// configuration loader reads them, so tests can use either.
#include <gtest/gtest.h>

#include <string>

#include "config/bilta_cnf.h"
#include "model_writer.h"
#include "test_support.h"

namespace {

// Describes a plain model, an SD model and its SD base once as specs, then sends each spec down
// two paths: through the XML writers and parseConfig, and straight through the make functions. The
// XML path splices the three elements into the bundled skin configuration, so the loader reads a
// whole file with the sections it expects around them. The two results are then compared field by
// field, with the made record as the wanted side. A field that a writer drops or the loader reads
// otherwise shows up as a difference between the two.
TEST(ModelWriter, XmlElementsLoadIntoTheRecordsTheWriterMakes) {
    zbtest::TempDir dir;
    zbtest::ModelSpec plain;
    plain.nid = 4;
    plain.engine = 1;
    plain.thread = 3;
    plain.width = 64;
    plain.height = 32;
    plain.outWidth = 128;
    // Neither of the two files is written here: the paths are compared as strings, and parseConfig
    // has to return 0 without the files.
    plain.modelPath = dir.file("plain.json");
    plain.binPath = dir.file("blob.bin");
    // Two spaces between the names, so a loader or writer that collapsed them would differ from
    // the record.
    plain.inputNode = "a  b";
    plain.outputNode = "out";
    zbtest::SDChainFiles chain = zbtest::writeSDChain(dir.path(), "sd", zbtest::SDChainShape{});
    chain.modelDesc.nid = 21;
    chain.modelDesc.engine = 2;
    chain.modelDesc.scalingFactor = 0.25f;
    chain.modelDesc.sharedBufferMB = 3;
    chain.modelDesc.modelIndex = 1;
    chain.modelDesc.timestepEmbedding = dir.file("own_timestep.bin");
    chain.base.nid = 20;

    // The base comes first in the list although it is loaded into an array of its own.
    const std::string list = "<ModelConfigList>\n" + zbtest::sdBaseModelConfigXml(chain.base, dir.path()) +
                             zbtest::modelConfigXml(plain, dir.path()) +
                             zbtest::sdModelConfigXml(chain.modelDesc, dir.path()) +
                             "</ModelConfigList>";
    std::string xml = zbtest::readFile(ZB_TEST_DATA_DIR "/config/bilta_skin.xml");
    const size_t from = xml.find("<ModelConfigList>");
    const std::string endTag = "</ModelConfigList>";
    const size_t to = xml.find(endTag);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The replaced span runs from the opening tag to the end of the closing one, hence the added
    // tag length; both positions must have been found for it to make sense.
    xml.replace(from, to + endTag.size() - from, list);
    dir.write("bilta.xml", xml);

    BiltaConfig config;
    ASSERT_EQ(parseConfig(dir.file("bilta.xml").c_str(), &config), 0);
    // Three elements give two models and one base, so the plain model is at index 0 and the SD
    // model at 1.
    ASSERT_EQ(config.modelConfigNum, 2);
    ASSERT_EQ(config.sdBaseModelConfigNum, 1);

    const ModelConfig& got = *config.modelConfigs[0];
    auto want = zbtest::makeModelConfig(plain);
    EXPECT_EQ(got.kind, 0);
    EXPECT_EQ(got.nid, want->nid);
    EXPECT_EQ(got.engine, want->engine);
    EXPECT_EQ(got.thread, want->thread);
    EXPECT_EQ(got.width, want->width);
    EXPECT_EQ(got.height, want->height);
    EXPECT_EQ(got.outWidth, want->outWidth);
    EXPECT_EQ(got.outHeight, want->outHeight);
    EXPECT_STREQ(got.ModelPath, want->ModelPath);
    EXPECT_STREQ(got.BinPath, want->BinPath);
    EXPECT_STREQ(got.InputNode, want->InputNode);
    EXPECT_STREQ(got.OutputNode, want->OutputNode);

    // static_cast checks nothing at run time, so the kind has to be asserted before the record is
    // read as an SDModelConfig.
    ASSERT_EQ(config.modelConfigs[1]->kind, 1);
    const auto& sd = static_cast<const SDModelConfig&>(*config.modelConfigs[1]);
    auto wantSd = zbtest::makeSDModelConfig(chain.modelDesc);
    EXPECT_EQ(sd.nid, wantSd->nid);
    EXPECT_EQ(sd.engine, wantSd->engine);
    EXPECT_EQ(sd.width, wantSd->width);
    EXPECT_EQ(sd.height, wantSd->height);
    EXPECT_EQ(sd.baseModelId, wantSd->baseModelId);
    EXPECT_EQ(sd.modelIndex, wantSd->modelIndex);
    EXPECT_EQ(sd.Timesteps, wantSd->Timesteps);
    EXPECT_FLOAT_EQ(sd.ScalingFactor, wantSd->ScalingFactor);
    EXPECT_EQ(sd.SharedBuffer, wantSd->SharedBuffer);
    for (auto sub : {&SDModelConfig::encoder, &SDModelConfig::unet, &SDModelConfig::decoder}) {
        EXPECT_STREQ((sd.*sub).ModelPath, ((*wantSd).*sub).ModelPath);
        EXPECT_STREQ((sd.*sub).InputNode, ((*wantSd).*sub).InputNode);
        EXPECT_STREQ((sd.*sub).OutputNode, ((*wantSd).*sub).OutputNode);
    }
    EXPECT_STREQ(sd.timestepEmbedding, wantSd->timestepEmbedding);
    EXPECT_STREQ(sd.textEmbedding, "");

    const SDBaseModelConfig& base = config.sdBaseModelConfigs[0];
    const SDBaseModelConfig wantBase = zbtest::makeSDBaseModelConfig(chain.base);
    EXPECT_EQ(base.nid, wantBase.nid);
    EXPECT_STREQ(base.StaticPath, wantBase.StaticPath);
    EXPECT_STREQ(base.TextEmbedding, wantBase.TextEmbedding);
    EXPECT_STREQ(base.TimestepEmbedding, wantBase.TimestepEmbedding);
    EXPECT_STREQ(base.LoraAlpha, wantBase.LoraAlpha);
}

}  // namespace
