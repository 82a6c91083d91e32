// The C interface of libzamu_bilta.so from the caller's side: argument checks, the order of
// calls, several handles, abort from a second thread, destroy while initialised. Only the
// public header is used; the library's log lines are read from its standard error.
#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_interface_util.h"
#include "zamu_bilta.h"

namespace {

const std::string kSkinConfig = ZB_TEST_DATA_DIR "/config/bilta_skin.xml";

// Everything written to standard error while it lives.
class StderrCapture {
public:
    // The flush sends text buffered before this point to the old standard error. The file is
    // unlinked at once and lives on through its descriptor, so nothing is left in /tmp even if the
    // test aborts; mkstemp needs the writable array because it fills in the X characters.
    StderrCapture() {
        std::fflush(stderr);
        char path[] = "/tmp/zb_lifecycle_stderr_XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    // The flush has to come before dup2, or lines still buffered would land on the restored
    // standard error. saved_ is the way back to the old target, so it is closed only after the
    // dup2.
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }
    // dup2 makes descriptor 2 share one file offset with fd_. Plain reads would move that offset,
    // and a log line written after a partial read would land in the wrong place, so the text is
    // read with pread at an offset of its own. This also lets text() be called repeatedly, each
    // time from the start.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        ssize_t got;
        off_t offset = 0;
        while ((got = pread(fd_, buffer, sizeof(buffer), offset)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return out;
    }
    // Counts matches that do not overlap, as the search goes on after the end of each one. part
    // must not be empty: the position would then not advance and the loop would not end.
    int count(const std::string& part) const {
        const std::string all = text();
        int n = 0;
        for (size_t pos = all.find(part); pos != std::string::npos; pos = all.find(part, pos + part.size())) ++n;
        return n;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// The record holds only the pointer, so the path's string has to live until create has returned;
// the default is a string that lives for the whole program.
BiltaCreateParam createParam(const char* confPath = kSkinConfig.c_str()) {
    BiltaCreateParam p{};
    p.confPath = confPath;
    p.logLevel = 5;  // debug lines ("kernel exist") pass
    return p;
}

void* create() {
    const BiltaCreateParam p = createParam();
    return zamuBiltaCreate(&p);
}

// A frame that the skin configuration accepts: ISO 100, zoom 1 (first effect configuration).
struct InitRecord {
    // param points to face, and face to the buffers of the two vectors. A copied record would
    // still point at the old one's face, and a vector that grows would leave its pointer stale, so
    // the tests build the record in place and edit only existing elements.
    std::vector<int32_t> points{300, 300, 420, 300, 360, 440};
    std::vector<float> confs{0.95f};
    BiltaFaceInfo face{};
    BiltaInitParam param{};

    InitRecord() {
        face.faceID = 1;
        face.faceRect[0] = 280;
        face.faceRect[1] = 280;
        face.faceRect[2] = 440;
        face.faceRect[3] = 460;
        face.keyPoints = points.data();
        // Three points are six integers, x and y in turn, and all lie inside the rectangle
        // 280..440 by 280..460. One confidence and one key part of 3 points go with them.
        face.keyPointNum = 3;
        face.keyPointConfs = confs.data();
        face.keyPointConfsNum = 1;
        face.keyPartNum = 1;
        face.keyPartType[0] = 1;
        face.keyPartPointNum[0] = 3;
        param.format = kVIFormatNV21;
        param.width = 1280;
        param.height = 960;
        param.isoValue = 100;
        param.luxIndex = 200.f;
        param.uiZoom = 1.f;
        param.faceNum = 1;
        param.pFaceInfos = &face;
    }
};

// The condition is the library's source expression as text, so each expected string has to match
// it to the last space.
std::string checkText(const std::string& cond) { return "check cond '" + cond + "' failed!"; }

TEST(CInterface, VersionRecord) {
    const BiltaVersion* v = zamuBiltaGetVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, zamuBiltaGetVersion());
    EXPECT_EQ(v->major, 3);
    EXPECT_EQ(v->minor, 5);
    EXPECT_EQ(v->patch, 0);
    EXPECT_EQ(v->build, 13);
    EXPECT_STREQ(v->versionText, "libzamu_bilta V3.5.0.13");
    // "Compiled on Mmm dd yyyy at hh:mm:ss", the compiler's date and time.
    const std::string build = v->buildText;
    // Only the length of the sample counts: 12 characters of prefix, 11 of date, 4 for " at " and
    // 8 of time make 35, with the colons at 29 and 32. The length is fixed because __DATE__ pads a
    // one-digit day with a space. The assert guards the indexing below.
    ASSERT_EQ(build.size(), std::strlen("Compiled on Aug 26 2026 at 21:14:20")) << build;
    EXPECT_EQ(build.compare(0, 12, "Compiled on "), 0) << build;
    EXPECT_EQ(build.compare(23, 4, " at "), 0) << build;
    EXPECT_EQ(build[29], ':') << build;
    EXPECT_EQ(build[32], ':') << build;
}

TEST(CInterface, ChecksRefuseWithTheirConditionText) {
    REQUIRE_OPENCL();
    // One handle serves the whole table, which works only as long as a refused call leaves it in
    // the created state; the init at the end relies on that.
    void* h = create();
    ASSERT_NE(h, nullptr);
    int32_t value = 7;
    const BiltaCreateParam noPath{};
    InitRecord good;

    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t ret;
        std::string cond;
    };
    const std::string initCond = "handle != NULL && param != NULL";
    // Each call builds its own valid record and applies one edit, so the edit is the only reason
    // for a refusal. edit is captured by copy because the argument is gone when initWith returns;
    // h is captured by reference, so the cases must run inside this test.
    auto initWith = [&](std::function<void(InitRecord&)> edit) {
        return [&, edit]() {
            InitRecord r;
            edit(r);
            return zamuBiltaInit(h, &r.param);
        };
    };
    std::vector<Case> cases = {
        {"create without a record", [] { return zamuBiltaCreate(nullptr) ? 0 : 3; }, 3,
         "param != NULL && param->confPath != NULL"},
        {"create without a path", [&] { return zamuBiltaCreate(&noPath) ? 0 : 3; }, 3,
         "param != NULL && param->confPath != NULL"},
        {"set-param without a handle", [&] { return zamuBiltaSetParam(nullptr, kBiltaKeySliderVal, &value); }, 3,
         "handle && value"},
        {"get-param without a handle", [&] { return zamuBiltaGetParam(nullptr, 0, &value); }, 3, "handle && value"},
        {"get-param without a value", [&] { return zamuBiltaGetParam(h, 0, nullptr); }, 3, "handle && value"},
        {"init without a handle", [&] { return zamuBiltaInit(nullptr, &good.param); }, 3, initCond},
        {"init without a record", [&] { return zamuBiltaInit(h, nullptr); }, 3, initCond},
        {"width 0", initWith([](InitRecord& r) { r.param.width = 0; }), 3, "param->width > 0 && param->height > 0"},
        {"height -1", initWith([](InitRecord& r) { r.param.height = -1; }), 3,
         "param->width > 0 && param->height > 0"},
        {"iso 0", initWith([](InitRecord& r) { r.param.isoValue = 0; }), 3, "param->isoValue > 0"},
        {"two faces without records", initWith([](InitRecord& r) {
             r.param.faceNum = 2;
             r.param.pFaceInfos = nullptr;
         }),
         3, "!(param->faceNum > 0 && param->pFaceInfos == NULL)"},
        {"eleven key parts", initWith([](InitRecord& r) { r.face.keyPartNum = 11; }), 3, "face.keyPartNum <= 10"},
        {"key points missing", initWith([](InitRecord& r) { r.face.keyPoints = nullptr; }), 3,
         "!(face.keyPointNum > 0 && face.keyPoints == NULL)"},
        {"abort without a handle", [] { return zamuBiltaAbort(nullptr); }, 3, "handle != NULL"},
        {"uninit without a handle", [] { return zamuBiltaUninit(nullptr); }, 3, "handle != NULL"},
        {"destroy without a handle", [] { return zamuBiltaDestroy(nullptr); }, 3, "handle != NULL"},
    };
    // Floats that must be finite and coordinates that must stay within kBiltaMaxCoord, each at the
    // extremes of its type and just past its bound.
    const float inf = std::numeric_limits<float>::infinity();
    const std::string floatsCond =
        "finite(param->luxIndex) && finite(param->drcGain) && finite(param->lensRatio) && "
        "finite(param->digitalZoom) && finite(param->uiZoom)";
    using Edit = std::function<void(InitRecord&, float)>;
    const std::pair<const char*, Edit> floatFields[] = {
        {"luxIndex", [](InitRecord& r, float v) { r.param.luxIndex = v; }},
        {"drcGain", [](InitRecord& r, float v) { r.param.drcGain = v; }},
        {"lensRatio", [](InitRecord& r, float v) { r.param.lensRatio = v; }},
        {"digitalZoom", [](InitRecord& r, float v) { r.param.digitalZoom = v; }},
        {"uiZoom", [](InitRecord& r, float v) { r.param.uiZoom = v; }},
        {"confidence", [](InitRecord& r, float v) { r.face.confidence = v; }},
        {"keyPoses", [](InitRecord& r, float v) { r.face.keyPoses[2] = v; }},
        {"keyPointConfs", [](InitRecord& r, float v) { r.confs[0] = v; }},
    };
    for (const auto& f : floatFields) {
        for (float v : {std::nanf(""), inf, -inf}) {
            // The name decides the expected text: "confidence" and names starting with "key" are
            // fields of the face and fail faceOk, the others belong to the frame and fail the
            // shared finite check. A new face field with another kind of name needs a change here.
            const bool face = std::string(f.first).rfind("key", 0) == 0 || std::string(f.first) == "confidence";
            cases.push_back({f.first, initWith([edit = f.second, v](InitRecord& r) { edit(r, v); }), 3,
                             face ? "faceOk(face)" : floatsCond});
        }
    }
    using CoordEdit = std::function<void(InitRecord&, int32_t)>;
    // Index 2 is the x of the second point and index 5 the y of the third, so a check that stops
    // after the first point would miss both.
    const std::pair<const char*, CoordEdit> coordFields[] = {
        {"faceRect left", [](InitRecord& r, int32_t v) { r.face.faceRect[0] = v; }},
        {"faceRect bottom", [](InitRecord& r, int32_t v) { r.face.faceRect[3] = v; }},
        {"key point x", [](InitRecord& r, int32_t v) { r.points[2] = v; }},
        {"key point y", [](InitRecord& r, int32_t v) { r.points[5] = v; }},
    };
    for (const auto& f : coordFields) {
        for (int32_t v : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                          -kBiltaMaxCoord - 1, kBiltaMaxCoord + 1}) {
            cases.push_back({f.first, initWith([edit = f.second, v](InitRecord& r) { edit(r, v); }), 3,
                             "faceOk(face)"});
        }
    }
    cases.push_back({"key point confidences missing", initWith([](InitRecord& r) { r.face.keyPointConfs = nullptr; }),
                     3, "!(face.keyPointConfsNum > 0 && face.keyPointConfs == NULL)"});
    // Counts: a negative one is refused before anything reads by it (-2004318072 doubled wraps to
    // a positive count in 32 bits); a huge one still has its points checked (doubled in 32 bits
    // it wraps below 0 and checks none), so a bad first point refuses it.
    const std::string countsCond = "face.keyPointNum >= 0 && face.keyPointConfsNum >= 0 && face.keyPartNum >= 0";
    using CountEdit = std::function<void(InitRecord&)>;
    // Doubling -2004318072 gives -4008636144, which wraps in 32 bits to 286331152. That row also
    // takes the points away, so a loop run with such a count would read through a null pointer.
    const std::pair<const char*, CountEdit> negativeCounts[] = {
        {"keyPointNum -1", [](InitRecord& r) { r.face.keyPointNum = -1; }},
        {"keyPointNum -2004318072, no points", [](InitRecord& r) {
             r.face.keyPointNum = -2004318072;
             r.face.keyPoints = nullptr;
         }},
        {"keyPointNum INT32_MIN", [](InitRecord& r) { r.face.keyPointNum = std::numeric_limits<int32_t>::min(); }},
        {"keyPointConfsNum -1", [](InitRecord& r) { r.face.keyPointConfsNum = -1; }},
        {"keyPartNum -1", [](InitRecord& r) { r.face.keyPartNum = -1; }},
    };
    for (const auto& n : negativeCounts) cases.push_back({n.first, initWith(n.second), 3, countsCond});
    // 2 to the power 30 doubled wraps to INT32_MIN, and INT32_MAX doubled wraps to -2. The vector
    // holds only six values, so the check has to stop at the bad first one and not run on to the
    // claimed count.
    for (int32_t count : {int32_t{1} << 30, std::numeric_limits<int32_t>::max()}) {
        cases.push_back({"huge keyPointNum, first point outside", initWith([count](InitRecord& r) {
                             r.face.keyPointNum = count;
                             r.points[0] = kBiltaMaxCoord + 1;
                         }),
                         3, "faceOk(face)"});
    }
    // -90 and 450 are multiples of 90 outside 0 to 360; 45 and 91 are inside but not multiples.
    // Each value breaks just one half of the rule.
    for (int32_t rotation : {-90, 45, 450, 91}) {
        cases.push_back({"devRotation", initWith([rotation](InitRecord& r) { r.param.devRotation = rotation; }), 3,
                         "param->devRotation >= 0 && param->devRotation <= 360 && param->devRotation % 90 == 0"});
    }
    // A null value is refused for every key, those the C layer handles itself included.
    for (int32_t key : std::initializer_list<int32_t>{kBiltaKeyReserved, kBiltaKeyDumpPrefix, kBiltaKeyFaceAttrs, kBiltaKeySliderVal,
                        kBiltaKeyMoleSwitch, kBiltaKeyUIHDRatio, kBiltaKeyUISPRatio, kBiltaKeySilkwormInfo,
                        kBiltaKeyGlassesInfo, kBiltaKeyDepthInfo, kBiltaKeyGainmapInfo, 0x2010A}) {
        cases.push_back({"set-param without a value", [h, key] { return zamuBiltaSetParam(h, key, nullptr); }, 3,
                         "handle && value"});
    }
    for (const Case& c : cases) {
        StderrCapture err;
        EXPECT_EQ(c.call(), c.ret) << c.what;
        EXPECT_EQ(err.count(checkText(c.cond)), 1) << c.what << "\n" << err.text();
        EXPECT_TRUE(err.contains("zamu_bilta.cpp:")) << c.what << ": the C layer refuses";
    }
    // Nothing above changed the handle: it still initialises.
    EXPECT_EQ(zamuBiltaInit(h, &good.param), 0);
    EXPECT_EQ(zamuBiltaUninit(h), 0);
    EXPECT_EQ(zamuBiltaDestroy(h), 0);
}

TEST(CInterface, AcceptedEdgesOfTheInitChecks) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        void (*edit)(InitRecord&);
    };
    // Each row sits on the permitted side of a limit from the refusal table, such as 360 degrees,
    // ten key parts, or coordinates at plus and minus kBiltaMaxCoord. Null pointers are fine as
    // long as the matching count is 0.
    const Case cases[] = {
        {"devRotation 360", [](InitRecord& r) { r.param.devRotation = 360; }},
        {"devRotation 270", [](InitRecord& r) { r.param.devRotation = 270; }},
        {"no faces and no records", [](InitRecord& r) {
             r.param.faceNum = 0;
             r.param.pFaceInfos = nullptr;
         }},
        {"ten key parts", [](InitRecord& r) {
             r.face.keyPartNum = 10;
             for (int i = 1; i < 10; ++i) r.face.keyPartType[i] = 2;
         }},
        {"key points absent with none claimed", [](InitRecord& r) {
             r.face.keyPoints = nullptr;
             r.face.keyPointNum = 0;
         }},
        {"coordinates at the bound", [](InitRecord& r) {
             r.face.faceRect[0] = -kBiltaMaxCoord;
             r.points[4] = kBiltaMaxCoord;
         }},
    };
    void* h = create();
    ASSERT_NE(h, nullptr);
    for (const Case& c : cases) {
        InitRecord r;
        c.edit(r);
        EXPECT_EQ(zamuBiltaInit(h, &r.param), 0) << c.what;
        EXPECT_EQ(zamuBiltaUninit(h), 0) << c.what;
        // After uninit only destroy remains; the next case takes a new handle.
        EXPECT_EQ(zamuBiltaDestroy(h), 0) << c.what;
        h = create();
        ASSERT_NE(h, nullptr);
    }
    // The loop ends by making a fresh handle for a next row, so after the last row one unused
    // handle is left to destroy. It has never been initialised, and destroy takes it all the same.
    EXPECT_EQ(zamuBiltaDestroy(h), 0);
}

TEST(CInterface, StateMachine) {
    REQUIRE_OPENCL();
    void* h = create();
    ASSERT_NE(h, nullptr);
    InitRecord good;
    InitRecord dark;
    dark.param.isoValue = 10;  // below the global range of the configuration
    InitRecord zoomed;
    zoomed.param.uiZoom = 500.f;  // no effect configuration
    int32_t slider = 40;
    int32_t out = 1234;

    struct Step {
        const char* what;
        std::function<int32_t()> call;
        int32_t ret;
        std::string text;  // a line the call must log, empty for none
    };
    auto unsupported = [&] { return zamuBiltaSetParam(h, 0x2010A, &slider); };
    auto setSlider = [&] { return zamuBiltaSetParam(h, kBiltaKeySliderVal, &slider); };
    auto getParam = [&] { return zamuBiltaGetParam(h, kBiltaKeySliderVal, &out); };
    // The rows run in order on one handle and each relies on the state the ones before it left.
    // The two failed inits do not use up the created state, a good one does, and after uninit no
    // init is accepted, so a handle goes through created, initialised and uninitialised once. The
    // unsupported key returns 4 in each of the three.
    const Step steps[] = {
        {"abort before init", [&] { return zamuBiltaAbort(h); }, 6, checkText("mState == INITED")},
        {"uninit before init", [&] { return zamuBiltaUninit(h); }, 6, checkText("mState == INITED")},
        {"unsupported key when created", unsupported, 4, "unsupported key 0x2010a"},
        {"set-param when created", setSlider, 0, ""},
        {"get-param when created", getParam, 0, ""},
        {"lum below the global range", [&] { return zamuBiltaInit(h, &dark.param); }, 3,
         "lumValue 10.000000 is out of range[50 ~ 6400)!"},
        {"no effect configuration", [&] { return zamuBiltaInit(h, &zoomed.param); }, 3, "mAlgo->init failed! ret 3"},
        {"init after failed inits", [&] { return zamuBiltaInit(h, &good.param); }, 0, ""},
        {"second init", [&] { return zamuBiltaInit(h, &good.param); }, 6, checkText("mState == CREATED")},
        {"unsupported key when initialised", unsupported, 4, "unsupported key 0x2010a"},
        {"set-param when initialised", setSlider, 0, ""},
        {"abort when initialised", [&] { return zamuBiltaAbort(h); }, 0, ""},
        {"abort again", [&] { return zamuBiltaAbort(h); }, 0, ""},
        {"uninit", [&] { return zamuBiltaUninit(h); }, 0, ""},
        {"second uninit", [&] { return zamuBiltaUninit(h); }, 6, checkText("mState == INITED")},
        {"init after uninit", [&] { return zamuBiltaInit(h, &good.param); }, 6, checkText("mState == CREATED")},
        {"abort after uninit", [&] { return zamuBiltaAbort(h); }, 6, checkText("mState == INITED")},
        {"unsupported key when uninitialised", unsupported, 4, "unsupported key 0x2010a"},
        {"get-param when uninitialised", getParam, 0, ""},
    };
    for (const Step& s : steps) {
        StderrCapture err;
        EXPECT_EQ(s.call(), s.ret) << s.what;
        if (!s.text.empty()) {
            EXPECT_TRUE(err.contains(s.text)) << s.what << "\n" << err.text();
        }
    }
    EXPECT_EQ(out, 1234) << "get-param writes nothing";
    EXPECT_EQ(zamuBiltaDestroy(h), 0);
}

TEST(CInterface, CreateFailsWithoutAConfiguration) {
    REQUIRE_OPENCL();
    StderrCapture err;
    // The string is kept in a variable because createParam stores only its address. The caller
    // just gets null, so the log line is where the reason, parse status 18, can be seen.
    const std::string missing = ZB_TEST_DATA_DIR "/config/no_such_file.xml";
    const BiltaCreateParam p = createParam(missing.c_str());
    EXPECT_EQ(zamuBiltaCreate(&p), nullptr);
    EXPECT_TRUE(err.contains("parseConfig failed! ret 18")) << err.text();
}

// Kernels are shared by every live handle: a create finds the ones made before it, and only the
// last destroy clears them (and releases the OpenCL context).
TEST(CInterface, HandlesShareTheKernelsUntilTheLastDestroy) {
    REQUIRE_OPENCL();
    // Both orders are tried, so that neither the handle that made the kernels nor the one that
    // found them turns out to be their sole owner.
    for (bool firstGoesFirst : {true, false}) {
        const std::string order = firstGoesFirst ? "first destroyed first" : "second destroyed first";
        void* a;
        {
            StderrCapture err;
            a = create();
            ASSERT_NE(a, nullptr);
            // The line is logged for each kernel that is already there, so 0 means a fresh set. A
            // handle leaked by an earlier test or by the previous round would show up here.
            EXPECT_EQ(err.count("kernel exist: "), 0) << order << ": the kernels of an earlier handle were released";
        }
        void* b;
        {
            StderrCapture err;
            b = create();
            ASSERT_NE(b, nullptr);
            // One create finds 47 existing kernels. The same number is expected from the third
            // handle below, so both places change together when the set of kernels does.
            EXPECT_EQ(err.count("kernel exist: "), 47) << order;
            EXPECT_EQ(err.count("kernel exist: resizeNV21\n"), 1);
            EXPECT_EQ(err.count("kernel exist: waveletAdd_C3\n"), 1);
        }
        InitRecord r;
        ASSERT_EQ(zamuBiltaInit(a, &r.param), 0);
        ASSERT_EQ(zamuBiltaInit(b, &r.param), 0);
        void* first = firstGoesFirst ? a : b;
        void* second = firstGoesFirst ? b : a;
        EXPECT_EQ(zamuBiltaUninit(first), 0);
        EXPECT_EQ(zamuBiltaDestroy(first), 0);
        {
            // The survivor still holds them: a third handle finds all 47.
            StderrCapture err;
            void* c = create();
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(err.count("kernel exist: "), 47) << order;
            EXPECT_EQ(zamuBiltaDestroy(c), 0);
        }
        EXPECT_EQ(zamuBiltaAbort(second), 0) << order;
        EXPECT_EQ(zamuBiltaUninit(second), 0) << order;
        EXPECT_EQ(zamuBiltaDestroy(second), 0) << order;
    }
}

TEST(CInterface, AbortFromASecondThread) {
    REQUIRE_OPENCL();
    void* h = create();
    ASSERT_NE(h, nullptr);
    InitRecord r;
    ASSERT_EQ(zamuBiltaInit(h, &r.param), 0);
    // Starting from -1 exposes a thread that did not write its result. The vector keeps its size
    // and each thread writes its own element, so no lock is needed; the results are read after the
    // joins.
    std::vector<int32_t> results(4, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([h, &results, i] { results[i] = zamuBiltaAbort(h); });
    }
    for (std::thread& t : threads) t.join();
    for (int32_t ret : results) EXPECT_EQ(ret, 0);
    // The joins above have to be done before uninit, because an abort that arrives later returns
    // 6, as the late thread shows.
    ASSERT_EQ(zamuBiltaUninit(h), 0);
    int32_t afterUninit = -1;
    std::thread late([h, &afterUninit] { afterUninit = zamuBiltaAbort(h); });
    late.join();
    EXPECT_EQ(afterUninit, 6);
    EXPECT_EQ(zamuBiltaDestroy(h), 0);
}

TEST(CInterface, DestroyWhileInitialisedReleasesEverything) {
    REQUIRE_OPENCL();
    void* h = create();
    ASSERT_NE(h, nullptr);
    InitRecord r;
    ASSERT_EQ(zamuBiltaInit(h, &r.param), 0);
    {
        StderrCapture err;
        // Destroy succeeds from the initialised state here, although BiltaApp::destroy refuses
        // INITED with 6, so a caller of the C interface need not call uninit first.
        EXPECT_EQ(zamuBiltaDestroy(h), 0);
        EXPECT_TRUE(err.contains("destroy total timecost")) << err.text();
    }
    // Kernels and context went with the only handle: a new one makes them again.
    StderrCapture err;
    void* next = create();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(err.count("kernel exist: "), 0);
    EXPECT_EQ(zamuBiltaDestroy(next), 0);
}

// Create sets process-wide state from its record and the properties: the log level, the dump
// settings (kept by a later create without a dump path) and the creating thread's CPUs.
TEST(CInterface, CreateSetsUpLoggingDumpsAndAffinity) {
    REQUIRE_OPENCL();
    char folder[] = "/tmp/zb_lifecycle_dump_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("VENDOR_ZAMU_BILTA_LOG_LEVEL", "5", 1);
    setenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE", "1", 1);
    {
        StderrCapture err;
        BiltaCreateParam p = createParam();
        // The log level property set above wins over the record: 0 is asked for here and the
        // library still reports 5.
        p.logLevel = 0;
        p.dumpPath = folder;
        void* h = zamuBiltaCreate(&p);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(err.contains("logLevel 5 version libzamu_bilta V3.5.0.13 Compiled on ")) << err.text();
        EXPECT_TRUE(err.contains(std::string("dumpEnable 1 dumpPath ") + folder)) << err.text();
        EXPECT_TRUE(err.contains("BiltaApp dumpLevel 1 dumpEnable 1"));
        EXPECT_EQ(zamuBiltaDestroy(h), 0);
    }
    setenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE", "0", 1);
    {
        // No dump path: the dump settings of the earlier create stay.
        StderrCapture err;
        void* h = create();
        ASSERT_NE(h, nullptr);
        // The dump property is 0 by now, yet the level stays 1: without a dump path in the record,
        // the property has no effect on the dump settings.
        EXPECT_TRUE(err.contains("BiltaApp dumpLevel 1 dumpEnable 1")) << err.text();
        EXPECT_FALSE(err.contains("dumpPath "));
        EXPECT_EQ(zamuBiltaDestroy(h), 0);
    }
    {
        // A dump path with the property off switches the dumps off again.
        StderrCapture err;
        BiltaCreateParam p = createParam();
        p.dumpPath = folder;
        void* h = zamuBiltaCreate(&p);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(err.contains("BiltaApp dumpLevel 0 dumpEnable 0")) << err.text();
        EXPECT_EQ(zamuBiltaDestroy(h), 0);
    }
    // Both variables are process-wide and would reach later creates in this binary. The last
    // create has already left the dump level at 0, so the tests after this one do not inherit the
    // dumps either.
    unsetenv("VENDOR_ZAMU_BILTA_LOG_LEVEL");
    unsetenv("VENDOR_ZAMU_BILTA_DUMP_ENABLE");
    rmdir(folder);

    // The creating thread keeps only the flagged CPUs it was allowed before.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = -1;
    // Takes the first allowed CPU among 0 to 7, because the flags passed to create below have
    // eight entries.
    for (int i = 0; i < 8 && cpu < 0; ++i) {
        if (CPU_ISSET(i, &allowed)) cpu = i;
    }
    ASSERT_GE(cpu, 0) << "no CPU below 8 to pin to";
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    // Affinity belongs to a thread and create changes that of its caller, so this runs on a thread
    // of its own and the main test thread keeps its CPUs. The mask is read there too, since 0
    // names the calling thread.
    std::thread creator([&] {
        uint8_t flags[8] = {};
        flags[cpu] = 1;
        BiltaCreateParam p = createParam();
        p.pCpuFlags = flags;
        void* h = zamuBiltaCreate(&p);
        sched_getaffinity(0, sizeof(pinned), &pinned);
        if (h) zamuBiltaDestroy(h);
    });
    creator.join();
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &pinned));
}


}  // namespace
