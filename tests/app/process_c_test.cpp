// Frames through the C interface of libzamu_bilta.so: the checks of both frame calls, frames
// without admitted faces in the skin and HD modes, abort before a frame, and the recorded
// parameters with their dumps. The library is reached through the public header; the bilinear
// resize of the image library is the oracle of the different-size frames.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config_writer.h"
#include "mox/mox.h"
#include "c_interface_util.h"
#include "zamu_bilta.h"

namespace {

// Runs whole frames through a library handle and judges them by return code, by the destination's
// pixels or by the files left in a dump folder. A test writes an edited configuration into a
// Folder, opens a Handle on it, calls init, and passes a ProcRecord that joins two Frames with
// three masks to one of the frame calls. The image records hold plain pointers into the Frames and
// Masks, so those objects must outlive the call. The order is create, init, frames, uninit, with
// the destroy left to the Handle's destructor.
const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";

// A folder of its own, removed with its files.
class Folder {
public:
    Folder() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal. On failure the path stays empty, and files() then returns an
        // empty list because opendir fails.
        char path[] = "/tmp/zb_process_c_XXXXXX";
        path_ = mkdtemp(path) ? path : "";
    }
    // Files go first because rmdir removes only an empty folder. The clean-up is one level deep: a
    // subfolder with content would stay and keep this folder alive too.
    ~Folder() {
        for (const std::string& f : files()) std::remove((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // Names come back without the folder and in the order readdir gives them, which is not sorted.
    // Callers therefore count matches, or index the list only after checking that it has one
    // entry.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR* dir = opendir(path_.c_str());
        if (!dir) return out;
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(dir);
        return out;
    }
    std::vector<std::string> filesWith(const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& f : files()) {
            if (f.find(part) != std::string::npos) out.push_back(f);
        }
        return out;
    }

private:
    std::string path_;
};

// A file that can't be opened gives an empty string, not an error, so it shows up in a test as a
// node that was not found.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that don't overlap, since the search resumes behind the last hit: "aa" is found
// twice in "aaaa". The part must not be empty, because the search would then never advance.
int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// An NV12/NV21 frame over its own bytes, or a view into another frame's bytes.
struct Frame {
    std::vector<uint8_t> bytes;
    // Points into bytes of the same object. A copied Frame would still point at the original's
    // bytes, so pass frames on as VImage views and keep the Frame itself alive.
    VImage img{};

    // The padding makes the stride differ from the width, so code that mixes up the two shows. For
    // 64x48 with the default padding the stride is 72, chroma starts at 72 * 48 = 3456 and the
    // buffer has 72 * 72 = 5184 bytes. The chroma row count rounds up, so the odd heights used
    // below still have storage: 63 rows of luma get 32 of chroma.
    Frame(uint32_t w, uint32_t h, uint32_t format, uint8_t seed, uint32_t pad = 8) {
        const uint32_t stride = w + pad;
        bytes.resize(static_cast<size_t>(stride) * (h + (h + 1) / 2));
        // The seed shifts the whole pattern: at equal index, seeds 1 and 2 differ by 31 modulo 256
        // in every byte. A stray copy of the source into a destination of the same layout
        // therefore can't go unnoticed.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 9)) & 0xFF);
        img.format = format;
        img.width = w;
        img.height = h;
        img.data[0] = bytes.data();
        img.data[1] = bytes.data() + static_cast<size_t>(stride) * h;
        img.stride[0] = static_cast<int32_t>(stride);
        img.stride[1] = static_cast<int32_t>(stride);
    }
    // The first w x h of the same bytes, with this frame's strides.
    VImage view(uint32_t w, uint32_t h) const {
        VImage v = img;
        v.width = w;
        v.height = h;
        // Chroma has to follow the view's own h rows, not the frame's. A 96x64 view of an unpadded
        // 192x128 frame has its chroma at 192 * 64 = 12288, which is inside the luma plane of the
        // full frame.
        v.data[1] = img.data[0] + static_cast<size_t>(img.stride[0]) * h;
        return v;
    }
};

struct Mask {
    std::vector<uint8_t> bytes;
    VImage img{};
    Mask(uint32_t w, uint32_t h, uint8_t value) : bytes(static_cast<size_t>(w) * h, value) {
        img.format = kVIFormatGray;
        img.width = w;
        img.height = h;
        img.data[0] = bytes.data();
        img.stride[0] = static_cast<int32_t>(w);
    }
};

// The visible rows of both planes.
std::vector<uint8_t> pixels(const VImage& v) {
    // Rows are packed without their padding, so images with different strides can be compared
    // directly. A 96x64 image gives 6144 luma bytes followed by 32 rows of 96 interleaved chroma
    // bytes, 9216 in all.
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < v.height; ++y) {
        const uint8_t* row = v.data[0] + static_cast<size_t>(y) * v.stride[0];
        out.insert(out.end(), row, row + v.width);
    }
    for (uint32_t y = 0; y < v.height / 2; ++y) {
        const uint8_t* row = v.data[1] + static_cast<size_t>(y) * v.stride[1];
        out.insert(out.end(), row, row + v.width);
    }
    return out;
}

struct Handle {
    void* h = nullptr;
    // The configuration path may be a temporary string that ends with the caller's statement, so
    // its pointer is used only within this constructor. A failed create leaves h null, which
    // callers must check before init.
    explicit Handle(const std::string& conf, const char* dumpPath = nullptr) {
        BiltaCreateParam p{};
        p.confPath = conf.c_str();
        p.dumpPath = dumpPath;
        p.logLevel = 3;
        h = zamuBiltaCreate(&p);
    }
    // Locals are destroyed in reverse order, so a Handle declared after its Folders is closed
    // while the configuration and dump folders still exist.
    ~Handle() {
        if (h) zamuBiltaDestroy(h);
    }
    // No face: every frame keeps only its frame steps.
    int init(int32_t w, int32_t h0) {
        BiltaInitParam p{};
        p.format = kVIFormatNV21;
        p.width = w;
        // The parameter is called h0 because h is already the handle. Fields not set here stay
        // zero, which is what leaves the face list empty.
        p.height = h0;
        p.isoValue = 100;
        p.luxIndex = 200.f;
        p.uiZoom = 1.f;
        return zamuBiltaInit(h, &p);
    }
};

struct ProcRecord {
    // The record owns its masks, and param only points at them, so it has to stay in scope until
    // the frame call returns. The mask size is fixed and independent of the frame size. Only the
    // second mask is 0 throughout, which marks the whole frame as skin.
    Mask m0{160, 120, 255}, m1{160, 120, 0}, m2{160, 120, 255};
    BiltaProcParam param{};
    ProcRecord(const VImage& src, const VImage& dst) {
        param.srcImg = src;
        param.dstImg = dst;
        param.segMasks[0] = m0.img;
        param.segMasks[1] = m1.img;
        param.segMasks[2] = m2.img;
    }
};

// Softening is the switch between the two kinds of test: off, a frame without faces must equal its
// source; on, it must differ. The file name is fixed, so a second call on the same folder would
// use the same name.
std::string skinConfig(const Folder& dir, bool soften) {
    return zbtest::writeConfig(dir.path(), "skin.xml", kConfigDir + "/bilta_skin.xml", {zbtest::skinSoftenUse(soften)});
}

TEST(ProcessCInterface, ChecksLeaveTheDestinationAsItWas) {
    REQUIRE_OPENCL();
    Folder dir;
    Handle app(skinConfig(dir, false));
    ASSERT_NE(app.h, nullptr);
    Frame src(64, 48, kVIFormatNV21, 1);
    Frame dst(64, 48, kVIFormatNV21, 2);
    const std::vector<uint8_t> before = pixels(dst.img);
    QIVParams qiv{};
    qiv.qivParamNum = 1;

    // Before init every frame call is refused with the state.
    {
        // The record is valid here, so the missing init is the only reason for a refusal.
        ProcRecord r(src.img, dst.img);
        EXPECT_EQ(zamuBiltaProcess(app.h, &r.param), BILTA_ERR_STATE);
        EXPECT_EQ(zamuQIVToolProcess(app.h, &r.param, &qiv), BILTA_ERR_STATE);
    }
    ASSERT_EQ(app.init(64, 48), 0);

    struct Case {
        const char* what;
        std::function<void(ProcRecord&)> edit;
        bool qiv;
        int32_t qivNum;
        bool nullRecord;
    };
    // Each entry breaks one thing in an otherwise valid call. The fields after the edit choose the
    // retouch call, its face record count and whether a null record is passed. The counts 0 and 31
    // lie outside the accepted range, while 1 is the valid count the other entries use.
    const Case cases[] = {
        {"no record", nullptr, false, 1, true},
        {"gray source", [](ProcRecord& r) { r.param.srcImg.format = kVIFormatGray; }, false, 1, false},
        {"source chroma missing", [](ProcRecord& r) { r.param.srcImg.data[1] = nullptr; }, false, 1, false},
        {"destination of width 0", [](ProcRecord& r) { r.param.dstImg.width = 0; }, false, 1, false},
        {"formats differ", [](ProcRecord& r) { r.param.dstImg.format = kVIFormatNV12; }, false, 1, false},
        {"third mask NV21", [](ProcRecord& r) { r.param.segMasks[2].format = kVIFormatNV21; }, false, 1, false},
        {"first mask without plane", [](ProcRecord& r) { r.param.segMasks[0].data[0] = nullptr; }, false, 1, false},
        {"retouch: no record", nullptr, true, 1, true},
        {"retouch: gray destination", [](ProcRecord& r) { r.param.dstImg.format = kVIFormatGray; }, true, 1, false},
        {"retouch: formats differ", [](ProcRecord& r) { r.param.srcImg.format = kVIFormatNV12; }, true, 1, false},
        {"retouch: no face record", nullptr, true, 0, false},
        {"retouch: 31 face records", nullptr, true, 31, false},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps one case's edit from reaching the next; the edits
        // change only the record's copies of the image descriptions, not the frames.
        ProcRecord r(src.img, dst.img);
        // An entry with nullptr holds an empty function, and calling that would throw.
        if (c.edit) c.edit(r);
        qiv.qivParamNum = c.qivNum;
        const BiltaProcParam* p = c.nullRecord ? nullptr : &r.param;
        const int32_t ret = c.qiv ? zamuQIVToolProcess(app.h, p, &qiv) : zamuBiltaProcess(app.h, p);
        EXPECT_EQ(ret, BILTA_ERR_PARAM) << c.what;
        EXPECT_EQ(pixels(dst.img), before) << c.what;
    }
    // A null face list and a null handle have no column in the table, so they are checked apart,
    // again with a valid record.
    ProcRecord r(src.img, dst.img);
    EXPECT_EQ(zamuQIVToolProcess(app.h, &r.param, nullptr), BILTA_ERR_PARAM);
    EXPECT_EQ(zamuBiltaProcess(nullptr, &r.param), BILTA_ERR_PARAM);
    EXPECT_EQ(pixels(dst.img), before);
    zamuBiltaUninit(app.h);
}

// 4:2:0 chroma needs even sides: a source or destination with an odd side is refused by both
// frame calls, on the path without a resize and on the one with, before anything is written.
TEST(ProcessCInterface, OddSidesAreRefusedBeforeAnythingIsWritten) {
    REQUIRE_OPENCL();
    Folder dir;
    Handle app(skinConfig(dir, false));
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.init(96, 64), 0);
    struct Case {
        const char* what;
        uint32_t sw, sh, dw, dh;
        int32_t ret;
    };
    // The handle was initialised for 96x64, yet 2x2 and 48x32 are expected to pass. A refusal thus
    // comes from an odd side and not from a small frame, a size unlike the init's or the resize
    // itself.
    const Case cases[] = {
        {"1x1", 1, 1, 1, 1, BILTA_ERR_PARAM},
        {"3x3", 3, 3, 3, 3, BILTA_ERR_PARAM},
        {"640x1", 640, 1, 640, 1, BILTA_ERR_PARAM},
        {"odd source, even destination", 95, 63, 96, 64, BILTA_ERR_PARAM},
        {"source of odd height only, even destination", 96, 63, 96, 64, BILTA_ERR_PARAM},
        {"destination 48x33", 96, 64, 48, 33, BILTA_ERR_PARAM},
        {"destination 49x32", 96, 64, 49, 32, BILTA_ERR_PARAM},
        {"destination 47x31", 96, 64, 47, 31, BILTA_ERR_PARAM},
        {"destination 97x65", 96, 64, 97, 65, BILTA_ERR_PARAM},
        {"destination 192x129", 96, 64, 192, 129, BILTA_ERR_PARAM},
        {"even sides are resized", 96, 64, 48, 32, BILTA_OK},
        {"2x2", 2, 2, 2, 2, BILTA_OK},
    };
    QIVParams qiv{};
    qiv.qivParamNum = 1;
    for (const Case& c : cases) {
        for (bool retouch : {false, true}) {
            const std::string what = std::string(c.what) + (retouch ? ", retouch" : "");
            Frame src(c.sw, c.sh, kVIFormatNV21, 12);
            Frame dst(c.dw, c.dh, kVIFormatNV21, 13);
            // The whole buffer is kept, not just pixels(), so a write into the row padding would
            // be caught as well.
            const std::vector<uint8_t> before = dst.bytes;
            ProcRecord r(src.img, dst.img);
            const int32_t ret = retouch ? zamuQIVToolProcess(app.h, &r.param, &qiv) : zamuBiltaProcess(app.h, &r.param);
            EXPECT_EQ(ret, c.ret) << what;
            // One check for both outcomes: a refused call must leave every byte alone, and an
            // accepted one must change something. The different seeds make sure that even a plain
            // 2x2 copy counts as a change.
            EXPECT_EQ(dst.bytes == before, c.ret != BILTA_OK) << what;
        }
    }
    EXPECT_EQ(zamuBiltaUninit(app.h), 0);
}

// A frame without a face whose skin mask (0 on skin) covers it all is softened.
TEST(ProcessCInterface, FramesWithoutFacesAreSoftenedUnderTheSkinMask) {
    REQUIRE_OPENCL();
    Folder dir;
    Handle app(skinConfig(dir, true));
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.init(96, 64), 0);
    Frame source(96, 64, kVIFormatNV21, 3);
    Frame dst(96, 64, kVIFormatNV21, 4, 0);
    ProcRecord r(source.img, dst.img);
    ASSERT_EQ(zamuBiltaProcess(app.h, &r.param), 0);
    // The next test expects equality with softening off, so together the two tie the difference to
    // the softening step.
    EXPECT_NE(pixels(dst.img), pixels(source.img));
    EXPECT_EQ(zamuBiltaUninit(app.h), 0);
}

// Frames without a face, no softening: the destination is the source, or its bilinear resize.
TEST(ProcessCInterface, FramesWithoutFacesGiveTheSourceOrItsResize) {
    REQUIRE_OPENCL();
    struct Mode {
        const char* what;
        std::string base;
        std::vector<zbtest::ConfigEdit> edits;
    };
    const Mode modes[] = {
        {"skin, soften off", "bilta_skin.xml", {zbtest::skinSoftenUse(false)}},
        {"HD", "bilta_hd.xml", {}},
    };
    struct Shape {
        const char* what;
        uint32_t dw, dh;
        bool inPlace;
    };
    const Shape shapes[] = {
        {"same size", 96, 64, false},
        {"in place", 96, 64, true},
        {"half size", 48, 32, false},
        {"double size", 192, 128, false},
        {"in place, double size", 192, 128, true},
    };
    for (const Mode& mode : modes) {
        Folder dir;
        const std::string conf = zbtest::writeConfig(dir.path(), "c.xml", kConfigDir + "/" + mode.base, mode.edits);
        ASSERT_FALSE(conf.empty()) << mode.what;
        Handle app(conf);
        ASSERT_NE(app.h, nullptr) << mode.what;
        ASSERT_EQ(app.init(96, 64), 0) << mode.what;
        for (const Shape& s : shapes) {
            const std::string what = std::string(mode.what) + ", " + s.what;
            Frame source(96, 64, kVIFormatNV21, 3);
            Frame big(s.dw, s.dh, kVIFormatNV21, 4, 0);
            VImage src = source.img;
            if (s.inPlace) {
                // The source lies in the destination's own bytes, with the destination's strides.
                src = big.view(96, 64);
                const std::vector<uint8_t> orig = pixels(source.img);
                // The packed copy has rows of 96 bytes with chroma from 96 * 64 on, while the view
                // keeps the destination's stride, so rows are copied one by one. At double size
                // the view's chroma lies under the destination's luma, and the result is right
                // only if the source is read before that area is overwritten.
                for (uint32_t y = 0; y < 64; ++y) std::memcpy(src.data[0] + y * src.stride[0], &orig[y * 96], 96);
                for (uint32_t y = 0; y < 32; ++y) {
                    std::memcpy(src.data[1] + y * src.stride[1], &orig[96 * 64 + y * 96], 96);
                }
            }
            Frame want(s.dw, s.dh, kVIFormatNV21, 5, 0);
            // Among these shapes a width of 96 means the same size, so the source itself is the
            // expected image. For the others the resize fills the bytes of want. The source frame
            // is separate from the destination even in the in-place shapes, so the expected pixels
            // can't be disturbed.
            if (s.dw == 96) {
                want.img = source.img;
            } else {
                ASSERT_EQ(zamuResizeBilinear(&source.img, &want.img, nullptr), 0) << what;
            }
            const std::vector<uint8_t> expected = pixels(want.img);
            ProcRecord r(src, big.img);
            ASSERT_EQ(zamuBiltaProcess(app.h, &r.param), 0) << what;
            EXPECT_EQ(pixels(big.img), expected) << what;
        }
        EXPECT_EQ(zamuBiltaUninit(app.h), 0);
    }
}

TEST(ProcessCInterface, AbortBeforeAFrameAbandonsIt) {
    REQUIRE_OPENCL();
    Folder dir;
    Handle app(skinConfig(dir, false));
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.init(64, 48), 0);
    Frame src(64, 48, kVIFormatNV21, 6);
    Frame dst(64, 48, kVIFormatNV21, 7);
    const std::vector<uint8_t> before = pixels(dst.img);
    ASSERT_EQ(zamuBiltaAbort(app.h), 0);
    ProcRecord r(src.img, dst.img);
    EXPECT_EQ(zamuBiltaProcess(app.h, &r.param), BILTA_ERR_ABORTED);
    // The second call shows that the abort stays in force and is not used up by the first refused
    // frame.
    EXPECT_EQ(zamuBiltaProcess(app.h, &r.param), BILTA_ERR_ABORTED);
    EXPECT_EQ(pixels(dst.img), before);
    EXPECT_EQ(zamuBiltaUninit(app.h), 0);
}

TEST(ProcessCInterface, DumpsRecordEveryFrame) {
    REQUIRE_OPENCL();
    Folder dir;
    Folder dumps;
    const std::string conf = skinConfig(dir, false);
    // The variable is set only while the handle is created, and the frames below must still be
    // dumped, so the switch has to be taken at create. Removing it right away also keeps it from
    // later tests in the same process.
    setenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE", "1", 1);
    Handle app(conf, dumps.path().c_str());
    unsetenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE");
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.init(64, 48), 0);
    BiltaFaceAttr attr{};
    attr.faceID = 9;
    for (int i = 0; i < 7; ++i) attr.ageScores[i] = 0.1f * static_cast<float>(i + 1);
    BiltaFaceAttrList attrs{1, &attr};
    ASSERT_EQ(zamuBiltaSetParam(app.h, kBiltaKeyFaceAttrs, &attrs), 0);

    Frame src(64, 48, kVIFormatNV21, 8);
    Frame dst(64, 48, kVIFormatNV21, 9);
    for (int frame = 0; frame < 3; ++frame) {
        ProcRecord r(src.img, dst.img);
        ASSERT_EQ(zamuBiltaProcess(app.h, &r.param), 0) << frame;
    }
    // All frames share one parameter file, so three frames give one file in which each node
    // appears three times.
    std::vector<std::string> params = dumps.filesWith("param.json");
    ASSERT_EQ(params.size(), 1u);
    std::string json = readText(dumps.path() + "/" + params[0]);
    for (const char* node : {"\"procParam\"", "\"extraParam\"", "\"depthInfo\"", "\"gainmapInfo\""}) {
        EXPECT_EQ(countOf(json, node), 3) << node;
    }
    // Only the start of the number is matched, because 0.1f is not exactly 0.1 and may be printed
    // with more digits.
    EXPECT_NE(json.find("\"ageScores\":\t[0.1"), std::string::npos) << json.substr(0, 2000);
    EXPECT_EQ(dumps.filesWith("srcImg").size(), 1u);
    EXPECT_EQ(dumps.filesWith("dstImg").size(), 1u);
    EXPECT_EQ(dumps.filesWith("segMask_1").size(), 1u);

    // The retouch call records a mask without plane 0 as an empty node; without faces no step
    // reads it and the frame runs.
    for (const std::string& f : dumps.filesWith("segMask_1")) std::remove((dumps.path() + "/" + f).c_str());
    ProcRecord r(src.img, dst.img);
    r.param.segMasks[1].data[0] = nullptr;
    QIVParams qiv{};
    qiv.qivParamNum = 1;
    EXPECT_EQ(zamuQIVToolProcess(app.h, &r.param, &qiv), BILTA_OK);
    // The file is read again because the retouch call adds to it. The match below includes tabs
    // and line breaks, so it depends on the layout of the JSON printer as well as on the content.
    json = readText(dumps.path() + "/" + params[0]);
    EXPECT_NE(json.find("\"segMasks_1\":\t{\n\t\t}"), std::string::npos) << json.substr(json.rfind("procParam"), 600);
    // The three plain frames record no such node, so the single one belongs to the retouch call.
    EXPECT_EQ(countOf(json, "\"qivParams\""), 1);
    EXPECT_TRUE(dumps.filesWith("segMask_1").empty());
    EXPECT_EQ(zamuBiltaUninit(app.h), 0);
}

TEST(ProcessCInterface, DumpsOffWriteNothing) {
    REQUIRE_OPENCL();
    Folder dir;
    Folder dumps;
    // Clears a value that may come from the environment of the test run. The handle still gets a
    // dump path, which shows that a path alone does not turn dumps on.
    unsetenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE");
    Handle app(skinConfig(dir, false), dumps.path().c_str());
    ASSERT_NE(app.h, nullptr);
    ASSERT_EQ(app.init(64, 48), 0);
    Frame src(64, 48, kVIFormatNV21, 10);
    Frame dst(64, 48, kVIFormatNV21, 11);
    ProcRecord r(src.img, dst.img);
    ASSERT_EQ(zamuBiltaProcess(app.h, &r.param), 0);
    EXPECT_TRUE(dumps.files().empty());
    EXPECT_EQ(zamuBiltaUninit(app.h), 0);
}

}  // namespace
