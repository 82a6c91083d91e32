/*
 * Exercises the kel support layer: what gets logged, how settings are looked up, how files, XML
 * and JSON are read and written, and where dumps may land. The tests share one process and with it
 * a single debugger and one set of in-process properties, so a test that changes them puts them
 * back before it ends. Log text is read back through a capture object, and files are written to
 * temporary folders. The check of the debugger's defaults has to run before any test that sets
 * them.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "test_support.h"

namespace {

// Runs first in this process: the debugger's state before anything sets it.
TEST(Debugger, FirstUseDefaults) {
    // Both calls give the same object, so changes outlive the test that makes them. GoogleTest
    // runs suites in the order they first appear, so shuffling, or a test above this one that sets
    // the debugger, would spoil the defaults checked here.
    kel::Debugger* dbg = kel::Default::getDebugger();
    EXPECT_EQ(dbg, kel::Default::getDebugger());
    EXPECT_EQ(dbg->logLevel, 3);
    EXPECT_EQ(dbg->dumpLevel, 0);
    EXPECT_EQ(dbg->dumpPath(), "");
    EXPECT_EQ(dbg->dumpFilePrefix(), "");
}

TEST(Logger, LevelRule) {
    // A message is written when level plus logLevel exceeds 6: 3 + 4 passes, 3 + 3 does not.
    // Raising logLevel thus admits lower levels, and at 0 even level 6 is silent.
    struct Case {
        int logLevel, level;
        bool written;
    } cases[] = {
        {3, 3, false}, {3, 4, true}, {3, 6, true}, {4, 3, true}, {4, 2, false}, {5, 2, true}, {0, 6, false}, {1, 6, true},
    };
    for (const auto& c : cases) {
        zbtest::LogCapture cap(c.logLevel);
        kel::Default::logger(c.level, "KEL_BILTA", "msg %d", c.level);
        EXPECT_EQ(cap.count("msg"), c.written ? 1 : 0) << "logLevel " << c.logLevel << " level " << c.level;
    }
}

TEST(Logger, CutsAt1023CharactersAndKeepsTag) {
    zbtest::LogCapture cap;
    std::string longText(2000, 'x');
    kel::Default::logger(6, "KEL_BILTA", "%s", longText.c_str());
    auto lines = cap.lines();
    // The overlong message is cut, not continued on a second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(1023, 'x'));
    EXPECT_EQ(lines[0].tag, "KEL_BILTA");
    EXPECT_EQ(lines[0].level, 6);
}

TEST(Logger, PrefixMacroUsesBaseNameAndLine) {
    zbtest::LogCapture cap;
    // Has to stay directly above the BLOGE call, whose line number it predicts.
    int line = __LINE__ + 1;
    BLOGE("value %d", 42);
    EXPECT_EQ(cap.lines().at(0).text, "[kel_test.cpp:" + std::to_string(line) + "] value 42");
}

TEST(Logger, CheckMacroLogsConditionText) {
    zbtest::LogCapture cap;
    // The macro returns from the function around it, so it is wrapped in a lambda that returns
    // int. Its log line quotes the condition as written, so renaming handle changes the text
    // expected below.
    auto check = [](const void* handle) -> int {
        BILTA_CHECK_RET(handle != nullptr, 3);
        return 0;
    };
    EXPECT_EQ(check(nullptr), 3);
    EXPECT_TRUE(cap.contains("check cond 'handle != nullptr' failed!")) << cap.all();
    EXPECT_EQ(check(&cap), 0);
}

// Lookup order is the in-process value, then the environment variable, then the default passed by
// the caller.
TEST(Properties, EnvironmentSetterAndDefault) {
    const char* name = "vendor.zamu.bilta.test_value";
    EXPECT_EQ(kel::propertyEnvName(name), "VENDOR_ZAMU_BILTA_TEST_VALUE");
    // Clears a value inherited from the shell, which would hide the default.
    unsetenv("VENDOR_ZAMU_BILTA_TEST_VALUE");
    EXPECT_EQ(kel::getIntProperty(name, 7), 7);
    setenv("VENDOR_ZAMU_BILTA_TEST_VALUE", "5", 1);
    EXPECT_EQ(kel::getIntProperty(name, 7), 5);
    kel::setProperty(name, "0x10");
    EXPECT_EQ(kel::getIntProperty(name, 7), 16);  // the in-process value wins
    kel::setProperty(name, "abc");
    // A set value that is no number gives the caller's default, not the 5 still in the
    // environment: the in-process value hides the variable even when it cannot be parsed.
    EXPECT_EQ(kel::getIntProperty(name, 7), 7);
    // Null removes the in-process value, and the environment shows through again.
    kel::setProperty(name, nullptr);
    EXPECT_EQ(kel::getIntProperty(name, 7), 5);
    unsetenv("VENDOR_ZAMU_BILTA_TEST_VALUE");
}

TEST(Debugger, LogLevelTakesTheLargerOfCallerAndProperty) {
    kel::Debugger* dbg = kel::Default::getDebugger();
    int saved = dbg->logLevel;
    const char* prop = "vendor.zamu.bilta.log_level";
    kel::setProperty(prop, "5");
    dbg->setLogLevel(2, prop);
    EXPECT_EQ(dbg->logLevel, 5);
    dbg->setLogLevel(6, prop);
    EXPECT_EQ(dbg->logLevel, 6);
    // The property has to go first: with 5 still set, a smaller saved level would lose to it and
    // not be restored.
    kel::setProperty(prop, nullptr);
    dbg->setLogLevel(saved, prop);
    EXPECT_EQ(dbg->logLevel, saved);
}

TEST(FileOps, PathsAndFiles) {
    EXPECT_EQ(kel::FileOps::dirname("/a/b/c.xml"), "/a/b");
    EXPECT_EQ(kel::FileOps::dirname("c.xml"), ".");
    EXPECT_EQ(kel::FileOps::dirname("/c.xml"), "/");
    EXPECT_EQ(kel::FileOps::basename("/a/b/c.xml"), "c.xml");
    EXPECT_EQ(kel::FileOps::basename("c.xml"), "c.xml");

    zbtest::TempDir dir;
    // A missing and an empty file both give less than 1, so one comparison covers both.
    EXPECT_LT(kel::FileOps::size(dir.file("missing")), 1);
    dir.write("empty", "");
    EXPECT_LT(kel::FileOps::size(dir.file("empty")), 1);
    dir.write("data", "hello");
    EXPECT_EQ(kel::FileOps::size(dir.file("data")), 5);
    // Zeroed and larger than the data, so the five bytes read end in a terminator for the string
    // comparison.
    char buf[8] = {};
    EXPECT_EQ(kel::FileOps::read(dir.file("data"), buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(kel::FileOps::read(dir.file("data"), buf, 8), 5);  // short read reports what it got
    EXPECT_TRUE(kel::FileOps::makeDirs(dir.file("x/y/z")));
    EXPECT_TRUE(kel::FileOps::exists(dir.file("x/y/z")));
}

TEST(MemAlloctor, AllocatesAndInjectsFailure) {
    kel::MemAlloctor alloc(nullptr, "bilta", "bilta");
    void* a = alloc.malloc(64);
    ASSERT_NE(a, nullptr);
    alloc.free(a);
    EXPECT_EQ(alloc.malloc(-1), nullptr);
    // Counts from this call: the first allocation succeeds, the second fails, and the third
    // succeeds again, so the failure happens once and leaves nothing to reset.
    kel::MemAlloctor::failAfter(2);
    void* first = alloc.malloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(alloc.malloc(8), nullptr);
    void* third = alloc.malloc(8);
    EXPECT_NE(third, nullptr);
    alloc.free(first);
    alloc.free(third);
}

TEST(XmlReader, ReadsARealFile) {
    zbtest::TempDir dir;
    dir.write("conf.xml",
              "<?xml version=\"1.0\"?>\n"
              "<root version=\"3.5.0.13\">\n"
              "  <BaseConfig mode=\"7\" ratio=\"0.25\" list=\"1\t2\n3\">\n"
              "    <AlgoMode>8</AlgoMode>\n"
              "    <USM.Sigma>1.5</USM.Sigma>\n"
              "    <Path>models/a.bin</Path>\n"
              "    <Empty></Empty>\n"
              "    <Item id=\"1\"/><Other/><Item id=\"2\"/><Item id=\"3\"/>\n"
              "  </BaseConfig>\n"
              "</root>\n");
    kel::XmlReader reader;
    kel::XmlNode root = reader.load(dir.file("conf.xml"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(reader.getStringAttribute(root, "version", ""), "3.5.0.13");
    kel::XmlNode base = reader.getNode(root, "BaseConfig");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reader.getIntAttribute(base, "mode", -1), 7);
    EXPECT_FLOAT_EQ(reader.getFloatAttribute(base, "ratio", -1.f), 0.25f);
    EXPECT_EQ(reader.getIntAttribute(base, "missing", -1), -1);
    // Tab and newline survive inside the attribute, where a normalising XML parser would turn them
    // into spaces.
    EXPECT_EQ(reader.getStringAttribute(base, "list", ""), "1\t2\n3");  // unnormalised
    EXPECT_EQ(reader.getIntSubData(base, "AlgoMode", -1), 8);
    EXPECT_FLOAT_EQ(reader.getFloatSubData(base, "USM.Sigma", 0.f), 1.5f);
    EXPECT_EQ(reader.getStringSubData(base, "Path", ""), "models/a.bin");
    // An element that is present but empty counts as missing and gives the default.
    EXPECT_EQ(reader.getStringSubData(base, "Empty", "def"), "def");
    EXPECT_EQ(reader.getStringSubData(base, "Nothing", "def"), "def");
    EXPECT_EQ(reader.getNode(base, "Nothing"), nullptr);

    int ids[4] = {};
    int n = 0;
    // The sibling step goes by name and passes over the Other element between the items. The bound
    // on n keeps a faulty walk from writing past ids.
    for (kel::XmlNode it = reader.getNode(base, "Item"); it && n < 4; it = reader.getNextSiblingNode(it, "Item")) {
        ids[n++] = reader.getIntAttribute(it, "id", 0);
    }
    EXPECT_EQ(n, 3);
    // Packs the three ids into one number, so their order is checked too.
    EXPECT_EQ(ids[0] * 100 + ids[1] * 10 + ids[2], 123);
}

// Integers beyond 32 bits saturate (as the configuration's number lists do) instead of wrapping.
TEST(XmlReader, IntegersSaturateToThirtyTwoBits) {
    // Wrapping would turn 4294967297 into 1, so that row tells the two behaviours apart. Digits
    // before other text count (12abc is 12), and text without digits gives 0, unlike
    // getIntProperty, which returns the default.
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"2147483647", INT32_MAX},   {"2147483648", INT32_MAX},  {"4294967297", INT32_MAX},
        {"-2147483648", INT32_MIN},  {"-2147483649", INT32_MIN}, {"-4294967295", INT32_MIN},
        {"99999999999999999999999", INT32_MAX}, {"-99999999999999999999999", INT32_MIN},
        {"12abc", 12},               {"abc", 0},                 {" -7", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zbtest::TempDir dir;
        dir.write("n.xml", std::string("<root v=\"") + c.text + "\"><N>" + c.text + "</N></root>");
        kel::XmlReader reader;
        kel::XmlNode root = reader.load(dir.file("n.xml"));
        ASSERT_NE(root, nullptr);
        // No row wants 5, so a reader that fell back to the default would be noticed.
        EXPECT_EQ(reader.getIntAttribute(root, "v", 5), c.want);
        EXPECT_EQ(reader.getIntSubData(root, "N", 5), c.want);
    }
}

TEST(XmlReader, MissingOrBrokenFileGivesNull) {
    zbtest::TempDir dir;
    kel::XmlReader reader;
    EXPECT_EQ(reader.load(dir.file("none.xml")), nullptr);
    dir.write("bad.xml", "<root><open></root>");
    EXPECT_EQ(reader.load(dir.file("bad.xml")), nullptr);
    // Lookups accept a null node, so a caller can chain them after a failed load and still get
    // null or the default.
    EXPECT_EQ(reader.getNode(nullptr, "x"), nullptr);
    EXPECT_EQ(reader.getIntSubData(nullptr, "x", 4), 4);
}

// Names are not merged: a second node called procParam becomes its own entry, and the members come
// out in the order they were added.
TEST(JsonWriter, KeepsDuplicateNamesInOrder) {
    kel::JsonWriter w;
    const void* a = w.newNode(w.root(), "procParam");
    w.setIntSubNode(a, "width", 640);
    w.newNode(w.root(), "procParam");
    const void* b = w.newNode(w.root(), "extra");
    int ints[3] = {1, 2, 3};
    // Both values are exact in binary, so the expected text does not depend on rounding.
    float floats[2] = {0.5f, 1.25f};
    const char* strs[2] = {"a", "b"};
    w.setIntSubArray(b, "ints", ints, 3);
    w.setFloatSubArray(b, "floats", floats, 2);
    w.setStringSubArray(b, "names", strs, 2);
    w.setStringSubNode(b, "name", "x");
    w.setFloatSubNode(b, "f", 0.5f);
    EXPECT_EQ(w.toString(false),
              "{\"procParam\":{\"width\":640},\"procParam\":{},\"extra\":{\"ints\":[1,2,3],\"floats\":[0.5,1.25],"
              "\"names\":[\"a\",\"b\"],\"name\":\"x\",\"f\":0.5}}");
}

TEST(Dumps, JsonAndImageFilesLandInTheDumpFolder) {
    zbtest::TempDir dir;
    kel::Debugger* dbg = kel::Default::getDebugger();
    dbg->setDumpPath(dir.path());
    dbg->setDumpFilePrefix("bilta_t_");
    kel::JsonWriter w;
    w.setIntSubNode(w.root(), "a", 1);
    std::string path = dbg->dumpJsonFile("param", w);
    EXPECT_EQ(path, dir.file("bilta_t_param.json"));
    EXPECT_NE(zbtest::readFile(path).find("\"a\""), std::string::npos);

    // 4x2 NV12 with stride 6: only the visible bytes of each row are written.
    uint8_t y[12] = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8, 99, 99};
    // The 99s are row padding and must not reach the file.
    uint8_t uv[6] = {10, 11, 12, 13, 99, 99};
    VImage img {};
    img.format = kVIFormatNV12;
    img.width = 4;
    img.height = 2;
    img.data[0] = y;
    img.data[1] = uv;
    img.stride[0] = 6;
    img.stride[1] = 6;
    std::string imgPath = dbg->dumpImage("srcImg", img, false);
    ASSERT_FALSE(imgPath.empty());
    // The 8 luma bytes come first, then the 4 chroma bytes. The explicit length of 12 fixes how
    // many bytes are compared.
    EXPECT_EQ(zbtest::readFile(imgPath), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d", 12));
    std::string lumaPath = dbg->dumpImage("luma", img, true);
    EXPECT_EQ(zbtest::readFile(lumaPath).size(), 8u);

    // An empty path turns dumping off, so the next call returns an empty name; it also resets the
    // shared debugger for later tests.
    dbg->setDumpPath("");
    dbg->setDumpFilePrefix("");
    EXPECT_EQ(dbg->dumpImage("srcImg", img, false), "");
}

// A prefix or a name that would lead out of the dump folder writes nothing anywhere; a refused
// prefix leaves the stored one as it was.
TEST(Dumps, PrefixesAndNamesStayInsideTheDumpFolder) {
    zbtest::TempDir outer;
    // The dump folder sits inside another temporary folder, so a name that climbs one level up
    // would land where the listing below finds it.
    const std::string folder = outer.file("dumps");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    kel::Debugger* dbg = kel::Default::getDebugger();
    dbg->setDumpPath(folder);
    ASSERT_TRUE(dbg->setDumpFilePrefix("p_"));
    uint8_t pixels[4] = {1, 2, 3, 4};
    VImage img {};
    img.format = kVIFormatGray;
    img.width = 2;
    img.height = 2;
    img.data[0] = pixels;
    img.stride[0] = 2;
    kel::JsonWriter w;
    w.setIntSubNode(w.root(), "a", 1);
    struct Case {
        const char* text;
        bool accepted;
    };
    // Refused are names with a slash and the exact names "." and "..". Dots elsewhere are fine, so
    // "..x", "a..b" and "..." pass, as does the empty text.
    const Case cases[] = {
        {"bilta_", true}, {"", true}, {"..x", true}, {"a..b", true}, {"...", true},
        {"../escaped_", false}, {"a/b", false}, {"/tmp/abs_", false}, {"..", false}, {".", false}, {"x/", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kel::isDumpFileName(c.text), c.accepted);
        // As a prefix.
        EXPECT_EQ(dbg->setDumpFilePrefix(c.text), c.accepted);
        EXPECT_EQ(dbg->dumpFilePrefix(), c.accepted ? c.text : "p_");
        // Back to the known prefix, so the name checks below do not depend on the text just tried.
        ASSERT_TRUE(dbg->setDumpFilePrefix("p_"));
        // As a name.
        const std::string image = dbg->dumpImage(c.text, img, false);
        const std::string json = dbg->dumpJsonFile(c.text, w);
        if (c.accepted) {
            // Prefix, name, size and format make up the file name: "bilta_" gives
            // p_bilta__2x2.gray.
            EXPECT_EQ(image, folder + "/p_" + c.text + "_2x2.gray");
            EXPECT_EQ(json, folder + "/p_" + c.text + ".json");
        } else {
            EXPECT_EQ(image, "");
            // Unlike dumpImage, the JSON dump answers a refusal with a message instead of an empty
            // string, so its result is not always a path.
            EXPECT_EQ(json, std::string("dump name refused: ") + c.text);
        }
    }
    // Nothing landed beside the dump folder.
    DIR* d = opendir(outer.path().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
        // readdir also returns the folder itself and its parent, which are left out of the
        // comparison.
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") entries.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(entries, std::vector<std::string>{"dumps"});
    dbg->setDumpPath("");
    dbg->setDumpFilePrefix("");
}

}  // namespace
