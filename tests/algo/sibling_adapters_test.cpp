// The image-quality and moire adapters over the stand-in libraries: what each call sends, read
// back by the stand-ins at the records' byte offsets, and what the answers write into the faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "algo/sibling_adapters.h"
#include "face_fixture.h"
#include "sibling_test_support.h"
#include "test_support.h"

namespace {

using zbtest::fnOf;
using zbtest::flagOf;
using zbtest::numOf;
using zbtest::ptrText;
using zbtest::SiblingRun;
using zbtest::textOf;

// Keeps the order of the calls, so one comparison covers missing, extra and swapped calls.
std::vector<std::string> fnNames(const std::vector<cJSON*>& calls) {
    std::vector<std::string> out;
    for (const cJSON* c : calls) out.push_back(fnOf(c));
    return out;
}

// Returns null when the function was not called, which lets the tests use the result as a
// condition and skip the checks of calls that a failing row never reaches.
const cJSON* firstCall(const std::vector<cJSON*>& calls, const std::string& fn) {
    for (const cJSON* c : calls) {
        if (fnOf(c) == fn) return c;
    }
    return nullptr;
}

std::vector<double> numbers(const cJSON* array) {
    std::vector<double> out;
    const cJSON* v = nullptr;
    // The macro accepts a null array, so a missing key gives an empty vector and a failed
    // comparison instead of a crash.
    cJSON_ArrayForEach(v, array) out.push_back(v->valuedouble);
    return out;
}

std::vector<std::string> texts(const cJSON* array) {
    std::vector<std::string> out;
    const cJSON* v = nullptr;
    // The items have to be strings: for other types valuestring is null, and a std::string must
    // not be built from null.
    cJSON_ArrayForEach(v, array) out.push_back(v->valuestring);
    return out;
}

// A frame with a byte pattern, its chroma plane ending with its allocation.
std::unique_ptr<zbtest::TestImage> patternFrame(uint32_t w, uint32_t h, uint32_t format) {
    auto t = zbtest::makeTestImage(w, h, format);
    // Neighbouring bytes differ by 7, and the added i / 640 shifts the pattern from row to row:
    // byte 0 is 0, byte 1 is 7 and byte 640 is 4481 % 251 = 214. A crop read from the wrong place
    // therefore meets different bytes.
    for (size_t i = 0; i < t->bytes.size(); ++i) t->bytes[i] = static_cast<uint8_t>((i * 7 + i / 640) % 251);
    return t;
}

void checkCreate(const cJSON* create, const SiblingRun& run) {
    // A failed ASSERT leaves only this helper, not the calling test, but it keeps the lines below
    // from reading a null record.
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(textOf(create, "allocCtx"), "0x5150");
    EXPECT_EQ(textOf(create, "path"), run.path);
    EXPECT_EQ(textOf(create, "dumpDir"), run.dumpDir);
    EXPECT_EQ(textOf(create, "dumpName"), run.dump);
    EXPECT_TRUE(flagOf(create, "unsetZero"));
    EXPECT_EQ(numOf(create, "logLevel"), 4);
}

// ---- image quality

struct TondRow {
    const char* what;
    int faces;
    const char* settings;  // null: no settings file
    int ret;
    // The whole expected sequence, so clean-up after a failure is checked along with the calls
    // before it.
    std::vector<std::string> calls;
    // When not empty it needs one entry per face, since it is indexed by face.
    std::vector<float> scores;  // empty: every score stays 2.0
    const char* log;            // a line the call must write, or null
};

TEST(TondProcess, SendsTheFramesFacesAndReadsTheScores) {
    const std::vector<std::string> full = {"GetVersion", "Create", "Init", "Process", "GetParam", "Uninit", "Destroy"};
    // A result count that differs from the number of faces, or a count without items, is logged
    // but still returns 0 and leaves the scores alone. Failures of the library's own calls are
    // returned as they are. Once Create has succeeded, Uninit and Destroy follow even when Init
    // failed; without an instance the call returns 2.
    const TondRow rows[] = {
        {"three results in record order", 3, R"({"count": 3, "scores": [0.25, 0.5, 0.75]})", 0, full,
         {0.25f, 0.5f, 0.75f}, "face[2] iqaScore 0.750000"},
        {"70 records send 64; 64 results do not match", 70, "{}", 0, full, {},
         "The number of results does not match. in 70, out 64"},
        {"a count short of the records", 3, R"({"count": 2, "scores": [0.1, 0.2]})", 0, full, {},
         "The number of results does not match. in 3, out 2"},
        {"a count without items", 3, R"({"count": 3, "nullItems": true})", 0, full, {},
         "The number of results does not match. in 3, out 3"},
        {"no faces: no library call", 0, "{}", 0, {}, {}, nullptr},
        {"no instance", 2, R"({"createNull": true})", 2, {"GetVersion", "Create"}, {}, "zamuTondCreate failed!"},
        {"no settings file: no instance", 2, nullptr, 2, {}, {}, "zamuTondCreate failed!"},
        {"failed init", 2, R"({"initRet": 5})", 5, {"GetVersion", "Create", "Init", "Uninit", "Destroy"}, {},
         "zamuTondInit failed! ret 5"},
        {"failed process", 2, R"({"processRet": 7})", 7,
         {"GetVersion", "Create", "Init", "Process", "Uninit", "Destroy"}, {}, "zamuTondProcess failed! ret 7"},
        {"failed result", 2, R"({"getParamRet": 9, "count": 2})", 9, full, {}, "zamuTondGetParam failed! ret 9"},
    };
    auto frame = patternFrame(640, 480, kVIFormatNV21);
    for (const TondRow& row : rows) {
        SCOPED_TRACE(row.what);
        zbtest::LogCapture log;
        // Each row gets its own run, so its settings and recorded calls do not mix with those of
        // the row before. Null settings mean that there is no settings file.
        SiblingRun run("tond.json", row.settings, "P_iqa");
        std::vector<FaceItem> faces = zbtest::siblingFaces(row.faces);
        EXPECT_EQ(tondProcess(TondHelper::getInstance(), &frame->img, 270, faces, &run.req), row.ret);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.all();
        }

        const std::vector<cJSON*> calls = run.calls();
        EXPECT_EQ(fnNames(calls), row.calls);
        // Goes over all faces and not just the 64 that were sent, so with 70 faces the last six
        // are checked to be untouched as well.
        for (size_t i = 0; i < faces.size(); ++i) {
            EXPECT_FLOAT_EQ(faces[i].iqaScore, row.scores.empty() ? 2.0f : row.scores[i]) << "face " << i;
        }
        // Without a library call there is no Create record, and checkCreate would fail on the null
        // pointer.
        if (calls.empty()) continue;
        checkCreate(firstCall(calls, "Create"), run);
        if (const cJSON* init = firstCall(calls, "Init")) {
            EXPECT_EQ(numbers(cJSON_GetObjectItem(init, "words")), (std::vector<double>{1, 18, 640, 480}));
        }
        if (const cJSON* proc = firstCall(calls, "Process")) {
            // One call carries at most 64 records; 70 faces send the first 64 and the rest are
            // left out.
            const int sent = std::min(row.faces, 64);
            EXPECT_EQ(numOf(proc, "lead"), 0);
            EXPECT_EQ(numOf(proc, "format"), 18);
            EXPECT_EQ(numOf(proc, "width"), 640);
            EXPECT_EQ(numOf(proc, "height"), 480);
            // Comparing addresses shows that the library is given the frame's own planes and not a
            // copy. NV21 has two planes, so the other two entries stay null.
            EXPECT_EQ(texts(cJSON_GetObjectItem(proc, "planes")),
                      (std::vector<std::string>{ptrText(frame->img.data[0]), ptrText(frame->img.data[1]), "0x0", "0x0"}));
            // The interleaved chroma plane has half the rows but as many bytes per row as the luma
            // plane, hence the same stride twice.
            EXPECT_EQ(numbers(cJSON_GetObjectItem(proc, "strides")), (std::vector<double>{640, 640, 0, 0}));
            EXPECT_EQ(numOf(proc, "faceNum"), sent);
            EXPECT_EQ(numOf(proc, "rotation"), 270);
            EXPECT_TRUE(flagOf(proc, "zeroElsewhere"));
            const cJSON* boxes = cJSON_GetObjectItem(proc, "boxes");
            const std::vector<double> rolls = numbers(cJSON_GetObjectItem(proc, "rolls"));
            // The sizes are asserted first because the loop below indexes both lists up to sent.
            ASSERT_EQ(cJSON_GetArraySize(boxes), sent);
            ASSERT_EQ(rolls.size(), static_cast<size_t>(sent));
            for (int i = 0; i < sent; ++i) {
                const FaceItem& f = faces[static_cast<size_t>(i)];
                // The rectangle goes out as it is in the face, neither clipped nor widened to even
                // edges as the moire crops are. The casts are there because cJSON keeps numbers as
                // doubles.
                EXPECT_EQ(numbers(cJSON_GetArrayItem(boxes, i)),
                          (std::vector<double>{static_cast<double>(f.faceRect[0]), static_cast<double>(f.faceRect[1]),
                                               static_cast<double>(f.faceRect[2]), static_cast<double>(f.faceRect[3])}));
                EXPECT_EQ(rolls[static_cast<size_t>(i)], f.roll);
            }
        }
        if (const cJSON* get = firstCall(calls, "GetParam")) {
            EXPECT_EQ(numOf(get, "key"), 0x20100);
            EXPECT_TRUE(flagOf(get, "resultZero"));
        }
    }
}

// ---- moire

struct RixFace {
    // Left, top, right, bottom, with right and bottom exclusive; it may reach outside the frame.
    std::array<int32_t, 4> rect;
    // Names the face in the dump name and in the settings. It is separate from the position in the
    // list: the first row has a single face with index 3.
    int32_t index;
};

struct RixRow {
    const char* what;
    uint32_t frameW, frameH, format;
    std::vector<RixFace> faces;
    const char* settings;
    // The process code of the last face that was run, or the error of a failed init. A failed
    // process on an earlier face and a failed or malformed result are only logged, so those rows
    // expect 0.
    int ret;
    // The crops sent, face by face; a face without one is skipped before Process.
    std::vector<std::array<int32_t, 4>> crops;
    // One flag per face. It is 1 only when the result holds two values and the second is not zero:
    // {7, 0} gives 0 and {0, 5} gives 1. A face whose process or result fails gets 0.
    std::vector<int32_t> moire;
    std::vector<std::string> faceCalls;  // after Init: SetParam, Process, GetParam per face
    const char* log;
};

// Sum of the crop's bytes from the frame's own rows.
double cropSum(const zbtest::TestImage& t, const std::array<int32_t, 4>& c) {
    const VImage& im = t.img;
    double sum = 0;
    // Right and bottom are exclusive, so the crop {2, 4, 100, 102} covers 98 by 98 luma bytes.
    for (int32_t y = c[1]; y < c[3]; ++y) {
        for (int32_t x = c[0]; x < c[2]; ++x) sum += im.data[0][y * im.stride[0] + x];
    }
    if (im.format == kVIFormatNV12 || im.format == kVIFormatNV21) {
        // Chroma has half the rows, but its interleaved pairs take as many bytes per row as luma,
        // so only y is halved. The crop {2, 4, 100, 102} adds chroma rows 2 to 50, each 98 bytes
        // wide. A grey frame has no such plane.
        for (int32_t y = c[1] / 2; y < c[1] / 2 + (c[3] - c[1]) / 2; ++y) {
            for (int32_t x = c[0]; x < c[2]; ++x) sum += im.data[1][y * im.stride[1] + x];
        }
    }
    return sum;
}

TEST(RixProcess, SendsEachFaceCropAndReadsItsFlag) {
    const std::vector<std::string> one = {"SetParam", "Process", "GetParam"};
    const std::vector<std::string> two = {"SetParam", "Process", "GetParam", "SetParam", "Process", "GetParam"};
    // Left and top are rounded down to even and right and bottom up, so {3, 5, 100, 101} becomes
    // {2, 4, 100, 102}. Crops are also cut to the frame: {601, 441, 700, 520} becomes {600, 440,
    // 640, 480}. In a 641 by 481 frame the limits are 640 and 480, since the cut edges have to
    // stay even too. A rectangle wholly outside leaves nothing to send, and its face is skipped.
    const RixRow rows[] = {
        {"odd rectangle widened to even edges; dump name by face index", 640, 480, kVIFormatNV12,
         {{{3, 5, 100, 101}, 3}}, "{}", 0, {{2, 4, 100, 102}}, {0}, one, "face[3] moire 0"},
        {"count 1 is a result error", 640, 480, kVIFormatNV12, {{{10, 10, 60, 60}, 0}},
         R"({"faces": {"0": {"count": 1, "values": [1]}}})", 0, {{10, 10, 60, 60}}, {0}, one,
         "face[0] rix result error count=1"},
        {"only the second value counts", 640, 480, kVIFormatNV12, {{{10, 10, 60, 60}, 0}, {{100, 50, 180, 150}, 1}},
         R"({"faces": {"0": {"values": [7, 0]}, "1": {"values": [0, 5]}}})", 0,
         {{10, 10, 60, 60}, {100, 50, 180, 150}}, {0, 1}, two, "face[1] moire 1"},
        {"a failed process on the first face still runs the second", 640, 480, kVIFormatNV21,
         {{{10, 10, 60, 60}, 0}, {{100, 50, 180, 150}, 1}},
         R"({"faces": {"0": {"processRet": 4, "values": [0, 1]}, "1": {"values": [0, 1]}}})", 0,
         {{10, 10, 60, 60}, {100, 50, 180, 150}}, {0, 1}, {"SetParam", "Process", "SetParam", "Process", "GetParam"},
         "face[0] zamuRixProcess failed! ret 4"},
        {"the call returns the last face's process code", 640, 480, kVIFormatNV12,
         {{{10, 10, 60, 60}, 0}, {{100, 50, 180, 150}, 1}}, R"({"faces": {"1": {"processRet": 11}}})", 11,
         {{10, 10, 60, 60}, {100, 50, 180, 150}}, {0, 0}, {"SetParam", "Process", "GetParam", "SetParam", "Process"},
         "face[1] zamuRixProcess failed! ret 11"},
        {"a failed result", 640, 480, kVIFormatNV12, {{{10, 10, 60, 60}, 0}},
         R"({"faces": {"0": {"getParamRet": 6, "values": [0, 1]}}})", 0, {{10, 10, 60, 60}}, {0}, one,
         "face[0] zamuRixGetParam failed! ret 6"},
        {"a count without values", 640, 480, kVIFormatNV12, {{{10, 10, 60, 60}, 0}},
         R"({"faces": {"0": {"count": 2, "nullValues": true}}})", 0, {{10, 10, 60, 60}}, {0}, one,
         "face[0] rix result error count=2"},
        {"over the top-left corner: clipped to the frame", 640, 480, kVIFormatNV12, {{{-5, -3, 51, 61}, 0}},
         R"({"faces": {"0": {"values": [0, 1]}}})", 0, {{0, 0, 52, 62}}, {1}, one, nullptr},
        {"over the bottom-right corner, flush with the allocation", 640, 480, kVIFormatNV12,
         {{{601, 441, 700, 520}, 0}}, R"({"faces": {"0": {"values": [0, 1]}}})", 0, {{600, 440, 640, 480}}, {1},
         one, nullptr},
        {"odd frame size: the clipped edges stay even", 641, 481, kVIFormatGray, {{{600, 440, 700, 500}, 0}}, "{}", 0,
         {{600, 440, 640, 480}}, {0}, one, nullptr},
        {"outside the frame: skipped before process", 640, 480, kVIFormatNV12,
         {{{700, 500, 800, 600}, 0}, {{10, 10, 60, 60}, 1}}, R"({"faces": {"1": {"values": [0, 1]}}})", 0,
         {{}, {10, 10, 60, 60}}, {0, 1}, one, "face[0] crop of ltrd  700  500  800  600"},
        {"failed init ends the call", 640, 480, kVIFormatNV12, {{{10, 10, 60, 60}, 0}}, R"({"initRet": 3})", 3, {},
         {1}, {}, "zamuRixInit failed! ret 3"},
    };
    for (const RixRow& row : rows) {
        SCOPED_TRACE(row.what);
        zbtest::LogCapture log;
        // Made anew for each row because size and format vary. It has to outlive the checks below,
        // which compare addresses inside it.
        auto frame = patternFrame(row.frameW, row.frameH, row.format);
        SiblingRun run("rix.json", row.settings, "P_rix");
        std::vector<FaceItem> faces;
        for (const RixFace& rf : row.faces) {
            FaceItem f{};
            f.valid = 1;
            f.index = rf.index;
            std::copy(rf.rect.begin(), rf.rect.end(), f.faceRect);
            f.moire = 1;  // every path writes the flag
            faces.push_back(f);
        }
        EXPECT_EQ(rixProcess(RIXHelper::getInstance(), &frame->img, 90, faces, &run.req), row.ret);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.all();
        }
        // After a failed init no face is run, so that row expects the preset 1 to remain.
        for (size_t i = 0; i < faces.size(); ++i) EXPECT_EQ(faces[i].moire, row.moire[i]) << "face " << i;

        const std::vector<cJSON*> calls = run.calls();
        // These four calls open every row of this table and the last two close it, also when Init
        // fails; only the calls per face in between vary.
        std::vector<std::string> expected = {"GetVersion", "Create", "SetParam", "Init"};
        expected.insert(expected.end(), row.faceCalls.begin(), row.faceCalls.end());
        expected.insert(expected.end(), {"Uninit", "Destroy"});
        // Asserted, not just expected, because the checks below pick records by position.
        ASSERT_EQ(fnNames(calls), expected);
        checkCreate(calls[1], run);
        // This SetParam belongs to the instance and comes before Init. The ones for single faces
        // come after Init and use another key.
        EXPECT_EQ(numOf(calls[2], "key"), 0x10003);
        EXPECT_EQ(numOf(calls[2], "value"), 2);
        EXPECT_EQ(numOf(calls[3], "magic"), 1024);
        // Init gets the size of the whole frame, while each Process call gets the size of its
        // crop.
        EXPECT_EQ(numOf(calls[3], "width"), row.frameW);
        EXPECT_EQ(numOf(calls[3], "height"), row.frameH);
        EXPECT_EQ(numOf(calls[3], "format"), row.format);
        EXPECT_TRUE(flagOf(calls[3], "zeroElsewhere"));

        // Each face that was sent: its name, then its crop.
        size_t next = 4;
        // The walk starts after the four opening calls and stops before Uninit and Destroy. In the
        // failed-init row it is not entered at all, which matters because that row has no crops to
        // index.
        for (size_t i = 0; i < faces.size() && next < calls.size() - 2; ++i) {
            // An empty entry is all zeros, and a crop that was sent has a right edge above 0. A
            // skipped face has no SetParam either, so next stays where it is.
            if (row.crops[i][2] == 0) continue;  // skipped face
            const std::array<int32_t, 4>& c = row.crops[i];
            const cJSON* name = calls[next];
            const cJSON* proc = calls[next + 1];
            EXPECT_EQ(numOf(name, "key"), 0x20001);
            EXPECT_EQ(textOf(name, "name"), "P_rix_" + std::to_string(faces[i].index));
            const VImage& im = frame->img;
            const bool nv = im.format == kVIFormatNV12 || im.format == kVIFormatNV21;
            EXPECT_EQ(numOf(proc, "rotation"), 90);
            EXPECT_EQ(numOf(proc, "format"), row.format);
            EXPECT_EQ(numOf(proc, "width"), c[2] - c[0]);
            EXPECT_EQ(numOf(proc, "height"), c[3] - c[1]);
            // The crop is passed in place, as pointers into the frame. With a stride of 640, {2,
            // 4, 100, 102} starts at luma byte 4 * 640 + 2 = 2562 and chroma byte 2 * 640 + 2 =
            // 1282. The even left edge keeps the chroma pointer at the start of a pair.
            EXPECT_EQ(texts(cJSON_GetObjectItem(proc, "planes")),
                      (std::vector<std::string>{ptrText(im.data[0] + c[1] * im.stride[0] + c[0]),
                                                nv ? ptrText(im.data[1] + c[1] / 2 * im.stride[1] + c[0]) : "0x0",
                                                "0x0", "0x0"}));
            // The strides are those of the frame, not the crop's width, because the rows still lie
            // in the full image.
            EXPECT_EQ(numbers(cJSON_GetObjectItem(proc, "strides")),
                      (std::vector<double>{static_cast<double>(im.stride[0]), nv ? static_cast<double>(im.stride[1]) : 0,
                                           0, 0}));
            EXPECT_TRUE(flagOf(proc, "zeroElsewhere"));
            // The sum covers every byte of the crop, so a wrong stride or chroma offset shows even
            // when the sizes are right.
            EXPECT_EQ(numOf(proc, "byteSum"), cropSum(*frame, c));
            next += 2;
            // GetParam is called only after a successful Process, so the record is looked at
            // first; otherwise next already points at the following face's SetParam.
            if (next < calls.size() && fnOf(calls[next]) == "GetParam") {
                EXPECT_EQ(numOf(calls[next], "key"), 0x20109);
                EXPECT_TRUE(flagOf(calls[next], "resultZero"));
                ++next;
            }
        }
    }
}

// Covers the ways in which the call ends before any face is run. Without a settings file not even
// GetVersion is called, while a failed Create comes after it; both return 2 and log the same
// message.
TEST(RixProcess, NoFacesNoInstanceNoSettings) {
    const struct {
        const char* what;
        int faces;
        const char* settings;
        int ret;
        std::vector<std::string> calls;
    } rows[] = {
        {"no faces: no library call", 0, "{}", 0, {}},
        {"no instance", 1, R"({"createNull": true})", 2, {"GetVersion", "Create"}},
        {"no settings file", 1, nullptr, 2, {}},
    };
    auto frame = patternFrame(640, 480, kVIFormatNV12);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zbtest::LogCapture log;
        SiblingRun run("rix.json", row.settings, "P_rix");
        std::vector<FaceItem> faces = zbtest::siblingFaces(row.faces);
        // The preset 1 differs from the 0 that a failed face would get, so a flag written on these
        // paths would show.
        for (FaceItem& f : faces) f.moire = 1;
        EXPECT_EQ(rixProcess(RIXHelper::getInstance(), &frame->img, 0, faces, &run.req), row.ret);
        EXPECT_EQ(fnNames(run.calls()), row.calls);
        if (row.ret == 2) {
            EXPECT_TRUE(log.contains("zamuRixCreate failed!")) << log.all();
        }
        // The flags stay as they were when no face was run.
        for (const FaceItem& f : faces) EXPECT_EQ(f.moire, 1);
    }
}

}  // namespace
