// Face records from the caller's faces, box expansion, and the face and body classes.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "algo/face_select.h"
#include "test_support.h"

namespace {

using Box = std::array<int32_t, 4>;

std::string boxText(const Box& b) {
    return std::to_string(b[0]) + " " + std::to_string(b[1]) + " " + std::to_string(b[2]) + " " +
           std::to_string(b[3]);
}

// Copies the four values out of a raw array, because comparing C arrays directly with EXPECT_EQ
// would compare addresses instead of contents. The pointer must have at least four elements behind
// it.
Box boxOf(const int32_t* b) { return {b[0], b[1], b[2], b[3]}; }

// ---------------------------------------------------------------- expandBox

TEST(ExpandBox, GrowsClipsAlignsAndCentres) {
    // The ratios are given in the order left, top, right, bottom, each a fraction of the box's own
    // width or height. In the case with 0.5 and 0.25, a 20 x 20 box gains 10 on the left and right
    // and 5 above and below, giving 40 x 30. Alignment to 16 makes that 48 x 32, and centring on
    // 50, 50 gives 26..74 by 34..66.
    struct Case {
        const char* what;
        Box in;
        std::array<float, 4> ratio;
        int32_t width, height, align;
        int ret;
        Box out;
    };
    // Centring and clipping interact in the first rows. Width 90 becomes 96 about x = 50, so
    // 2..98, while height 30 becomes 32 about y = 25, whose top 9 is rounded up to the even 10. In
    // the second row a height of 64 about y = 25 would start at -7, so the box is moved down to
    // 0..64 without losing size.
    const Case cases[] = {
        // 90 + 16 does not fit in 100: the largest multiple of 16 that fits; height rounds up.
        {"width 90 of 100", {5, 10, 95, 40}, {0, 0, 0, 0}, 100, 100, 16, 0, {2, 10, 98, 42}},
        {"width 99 of 100, centred top above 0", {0, 0, 99, 50}, {0, 0, 0, 0}, 100, 100, 16, 0, {2, 0, 98, 64}},
        {"ratios grow each side by its own size", {40, 40, 60, 60}, {0.5f, 0.25f, 0.5f, 0.25f}, 200, 200, 16, 0,
         {26, 34, 74, 66}},
        {"odd centred left rounds up", {7, 0, 39, 32}, {0, 0, 0, 0}, 100, 100, 16, 0, {8, 0, 40, 32}},
        {"grown past the right edge moves left", {80, 0, 100, 20}, {0, 0, 0.5f, 0}, 100, 100, 16, 0,
         {68, 0, 100, 32}},
        {"alignment 0 gives size 0", {10, 10, 50, 50}, {0, 0, 0, 0}, 100, 100, 0, 0, {30, 30, 30, 30}},
        {"negative ratios empty the box", {10, 10, 20, 20}, {-1, 0, -1, 0}, 100, 100, 16, 3, {-7, -7, -7, -7}},
        {"box beyond the image", {150, 150, 160, 160}, {0, 0, 0, 0}, 100, 100, 16, 3, {-7, -7, -7, -7}},
    };
    for (const Case& c : cases) {
        zbtest::LogCapture log(6);
        // The value -7 marks an untouched output. The cases that return 3 expect it in all four
        // places, so a rejected box must not leave a partial result behind.
        int32_t out[4] = {-7, -7, -7, -7};
        EXPECT_EQ(expandBox(out, c.in.data(), c.ratio.data(), c.width, c.height, c.align), c.ret) << c.what;
        EXPECT_EQ(boxOf(out), c.out) << c.what << ": " << boxText(boxOf(out));
        // Only the rejected cases are tied to the log message; a success is judged by its box
        // alone.
        if (c.ret != 0) {
            EXPECT_TRUE(log.contains("invalid box! img_wh")) << c.what;
        }
    }
}

// ---------------------------------------------------------------- initFaceItem

// A caller face whose key points come as a part of type 0 (two points) and the landmark part.
struct FaceFixture {
    std::vector<int32_t> keyPoints;
    std::vector<float> confs{0.9f, 0.8f};
    BiltaFaceInfo info{};
    BiltaInitParam param{};

    explicit FaceFixture(const std::vector<std::array<int32_t, 2>>& landmarks, int32_t width = 1000,
                         int32_t height = 1000) {
        // These two points belong to the part of type 0 and come first in the flat x, y list, so
        // the landmarks begin at point 2, which is integer 4. A reader that ignores the part sizes
        // would pick up 1, 1 and 2, 2 as landmarks.
        keyPoints = {1, 1, 2, 2};
        for (const auto& p : landmarks) {
            keyPoints.push_back(p[0]);
            keyPoints.push_back(p[1]);
        }
        info.faceID = 17;
        info.faceRect[0] = 1;
        info.faceRect[1] = 2;
        info.faceRect[2] = 3;
        info.faceRect[3] = 4;
        info.keyPartNum = 2;
        info.keyPartType[0] = 0;
        info.keyPartPointNum[0] = 2;
        info.keyPartType[1] = 1;
        info.keyPartPointNum[1] = static_cast<int32_t>(landmarks.size());
        // The fractions are chosen to tell truncation from rounding and flooring: 1.9 has to
        // become 1, and -2.7 has to become -2.
        info.keyPoses[0] = 1.9f;
        info.keyPoses[1] = -2.7f;
        info.keyPoses[2] = 0.f;
        param.width = width;
        param.height = height;
        param.faceNum = 1;
        sync();
    }
    // Has to run again after a vector changes its size, since growth can move its storage and the
    // counts are taken from the sizes. It overwrites the pointers and counts in info, so a test
    // that spoils one of those must do so afterwards. Writing to an existing element needs no new
    // call.
    void sync() {
        info.keyPoints = keyPoints.data();
        info.keyPointNum = static_cast<int32_t>(keyPoints.size() / 2);
        info.keyPointConfs = confs.data();
        info.keyPointConfsNum = static_cast<int32_t>(confs.size());
        param.pFaceInfos = &info;
    }
};

// Zero crop ratios add no margin of their own, so what remains in faceBox comes from the
// landmarks, the yaw term and the alignment.
const float kNoCrop[4] = {0, 0, 0, 0};

// The item starts with a stale result code to prove that filling a record also clears it. The
// remaining expectations cover values copied from the caller, values converted to integers and the
// defaults a new record starts with, such as moleRemoval -1 and iqaScore 2.
TEST(InitFaceItem, FillsTheRecordFromTheLandmarkPart) {
    FaceFixture f({{100, 100}, {160, 160}, {130, 120}});
    FaceItem item{};
    item.faceNetRes = 9;  // leftovers of an earlier use are reset
    f.param.faceNum = 1;
    ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0);
    EXPECT_EQ(item.valid, 1);
    EXPECT_EQ(item.index, 0);
    EXPECT_EQ(item.faceID, 17);
    EXPECT_EQ(boxOf(item.faceRect), (Box{1, 2, 3, 4}));
    // Stops the test on a wrong count, because the lines below read points up to index 2.
    ASSERT_EQ(item.pointNum, 3);  // the two points of the part before it are skipped
    EXPECT_EQ(item.points[0][0], 100);
    EXPECT_EQ(item.points[2][1], 120);
    EXPECT_EQ(item.confidenceNum, 2);
    EXPECT_FLOAT_EQ(item.faceScore, 0.9f);
    EXPECT_EQ(item.keyPoses[0], 1);
    EXPECT_EQ(item.keyPoses[1], -2);
    EXPECT_EQ(item.ageType, 0);
    EXPECT_EQ(item.genderType, 1);
    EXPECT_EQ(item.moleRemoval, -1);
    EXPECT_FLOAT_EQ(item.iqaScore, 2.f);
    EXPECT_EQ(item.faceNetRes, 0);
    EXPECT_EQ(boxOf(item.landmarkBox), (Box{100, 100, 160, 160}));
}

// The sectors are not equally wide: 75 to 134 gives 90, 135 to 224 gives 180, 225 to 284 gives
// 270, and the rest gives 0. Each pair of neighbouring values pins one boundary. Roll is not
// wrapped into a full turn first, so -90 gives 0 and not 270.
TEST(InitFaceItem, RotationFromRoll) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 0},     {74, 0},    {75, 90},   {90, 90},  {134, 90},
                                                 {135, 180}, {224, 180}, {225, 270}, {284, 270}, {285, 0},
                                                 {-90, 0},   {360, 0}};
    for (const auto& c : cases) {
        FaceFixture f({{100, 100}, {160, 160}});
        f.info.roll = c.first;
        FaceItem item{};
        ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0) << "roll " << c.first;
        EXPECT_EQ(item.rotation, c.second) << "roll " << c.first;
    }
}

TEST(InitFaceItem, FaceBoxFollowsYawAndRotation) {
    // Landmark box 100..160 in both directions, no configured crop: the box grows only by the
    // yaw term e = (1 - cos yaw) / (1 + cos yaw) of the landmark box size, on the far side.
    struct Case {
        const char* what;
        int32_t yaw, roll;
        Box faceBox;
    };
    // At yaw 60 the term is 0.5 / 1.5 = 1/3, so the 60 wide box gains 20 and spans 80..160,
    // already a multiple of 16, while its height 60 becomes 64 about 130, giving 98..162. At yaw
    // -85 a full box width is added: 100..220 is 120 wide and becomes 128 about 160, giving
    // 96..224. With roll 90 the same growth of 20 moves from the left side to the bottom.
    const Case cases[] = {
        {"yaw 19 adds nothing", 19, 0, {98, 98, 162, 162}},
        {"yaw 60 adds 1/3 to the left", 60, 0, {80, 98, 160, 162}},
        {"yaw -85 adds 1 to the right", -85, 0, {96, 98, 224, 162}},
        {"yaw 60 turned by 90 lands at the bottom", 60, 90, {98, 100, 162, 180}},
    };
    for (const Case& c : cases) {
        FaceFixture f({{100, 100}, {160, 160}});
        f.info.yaw = c.yaw;
        f.info.roll = c.roll;
        FaceItem item{};
        ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0) << c.what;
        EXPECT_EQ(boxOf(item.faceBox), c.faceBox) << c.what << ": " << boxText(boxOf(item.faceBox));
    }
}

TEST(InitFaceItem, LandmarkBoxAndPointLimits) {
    {
        // Each edge is rounded down to an even number, the right and bottom ones included: 7
        // becomes 6, 13 becomes 12 and 41 becomes 40.
        FaceFixture f({{7, 30}, {13, 41}});
        FaceItem item{};
        ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0);
        EXPECT_EQ(boxOf(item.landmarkBox), (Box{6, 30, 12, 40}));
    }
    {
        // Clipped to the frame before rounding down to even.
        FaceFixture f({{-5, -3}, {251, 99}}, 250, 99);
        FaceItem item{};
        ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0);
        EXPECT_EQ(boxOf(item.landmarkBox), (Box{0, 0, 250, 98}));
    }
    {
        std::vector<std::array<int32_t, 2>> many;
        // The points run on steadily, so the box reveals how many were used. The last one kept,
        // index 127, is 227, 163, which gives the edges 226 and 162; all 200 points would reach x
        // = 299.
        for (int i = 0; i < 200; ++i) many.push_back({100 + i, 100 + i / 2});
        FaceFixture f(many);
        f.confs.assign(12, 0.7f);
        // Needed because assigning 12 confidences changed the size of the vector and may have
        // moved its data.
        f.sync();
        FaceItem item{};
        ASSERT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 0);
        EXPECT_EQ(item.pointNum, 128);
        EXPECT_EQ(item.points[127][0], 227);
        // Twelve confidences were supplied, and the record keeps at most 10 of them.
        EXPECT_EQ(item.confidenceNum, 10);
        EXPECT_EQ(boxOf(item.landmarkBox), (Box{100, 100, 226, 162}));
    }
}

TEST(InitFaceItem, RejectedFaces) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas in the table capture nothing. Each
        // one damages a single aspect of a fixture that is otherwise valid.
        void (*spoil)(FaceFixture&);
        const char* message;
    };
    // All the cases return 3, so the message is what tells the reasons apart. The fixture holds
    // four points, two in each part: a landmark part of 3 would need point 5, and a first part of
    // 40 would put the landmarks far past the end. A negative size would move their start
    // backwards, so it is refused with the same message.
    const Case cases[] = {
        {"no key points", [](FaceFixture& f) { f.info.keyPointNum = 0; }, "convertFaceInfo failed! ret 3"},
        {"no confidences", [](FaceFixture& f) { f.info.keyPointConfsNum = 0; }, "convertFaceInfo failed! ret 3"},
        {"null confidences", [](FaceFixture& f) { f.info.keyPointConfs = nullptr; }, "convertFaceInfo failed! ret 3"},
        {"negative first confidence", [](FaceFixture& f) { f.confs[0] = -0.1f; }, "convertFaceInfo failed! ret 3"},
        {"no landmark part", [](FaceFixture& f) { f.info.keyPartType[1] = 2; }, "invalid box! img_wh"},
        {"no parts", [](FaceFixture& f) { f.info.keyPartNum = 0; }, "invalid box! img_wh"},
        {"landmark part beyond the points", [](FaceFixture& f) { f.info.keyPartPointNum[1] = 3; },
         "beyond keyPointNum"},
        {"part before it beyond the points", [](FaceFixture& f) { f.info.keyPartPointNum[0] = 40; },
         "beyond keyPointNum"},
        {"negative part size", [](FaceFixture& f) { f.info.keyPartPointNum[0] = -2; }, "beyond keyPointNum"},
        {"landmarks on one point outside the frame",
         [](FaceFixture& f) {
             // Starts at integer 4 to leave the two points of the first part alone. With every
             // landmark at 5000 in a 1000 x 1000 frame, no area is left after clipping.
             for (size_t i = 4; i < f.keyPoints.size(); ++i) f.keyPoints[i] = 5000;
         },
         "invalid box! img_wh"},
    };
    for (const Case& c : cases) {
        FaceFixture f({{100, 100}, {160, 160}});
        // Runs after the constructor has called sync, which would otherwise restore the counts and
        // pointers that some cases damage.
        c.spoil(f);
        zbtest::LogCapture log(6);
        FaceItem item{};
        EXPECT_EQ(initFaceItem(item, 0, f.param, kNoCrop), 3) << c.what;
        EXPECT_EQ(item.valid, 1) << c.what;  // the caller turns it into a placeholder
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
    }
}

// ---------------------------------------------------------------- face classes

FaceCond faceCond(int32_t side, float minScore, int32_t firstId) {
    FaceCond c{};
    c.minSize = c.minWid = c.minHei = side;
    c.minScore = minScore;
    c.faceNetId = firstId;
    c.moleNetId = firstId + 1;
    c.sutNetId = firstId + 2;
    c.hairNetId = firstId + 3;
    c.faceHDNetId = firstId + 4;
    c.SRNetId = firstId + 5;
    return c;
}

// The order of ids differs from faceCond: the HD net comes first here, followed by the face, mole
// and structure nets. A negative minIqa turns the quality test off, and a negative side turns the
// size test off, which is how the tests build conditions of a single kind.
AddCond addCond(float minIqa, float maxIqa, int32_t side, int32_t firstId) {
    AddCond a{};
    a.minIQAScore = minIqa;
    a.maxIQAScore = maxIqa;
    a.minSize = a.minWid = a.minHei = side;
    a.faceHDNetId = firstId;
    a.faceNetId = firstId + 1;
    a.moleNetId = firstId + 2;
    a.sutNetId = firstId + 3;
    return a;
}

// Builds two policies, for age types 0 and 1, with four classes each. The ids tell both apart: the
// classes start at 10, 20, 30 and 40, and the second policy adds 100, so 110 is the smallest class
// of the child policy.
EffectConfig faceEffect() {
    EffectConfig e{};
    e.faceTypePolicyNum = 2;
    for (int p = 0; p < 2; ++p) {
        FaceTypeConfig& t = e.faceTypeConfigs[p];
        t.maxSupportSize = 1000;
        t.ageType = p == 0 ? 0 : 1;
        t.faceConds[0] = faceCond(40, 0.5f, 10 + 100 * p);
        t.faceConds[1] = faceCond(100, 0.5f, 20 + 100 * p);
        t.faceConds[2] = faceCond(200, 0.6f, 30 + 100 * p);
        t.faceConds[3] = faceCond(400, 0.9f, 40 + 100 * p);
        // Puts the height limit of the largest class out of reach of the ordinary cases. A 50 x
        // 410 box then reaches this class only when a rotation of 90 turns the 410 into its width;
        // unrotated, its height gets it no further than the class below.
        t.faceConds[3].minHei = 9999;
    }
    return e;
}

// The box starts at 10, 20 and not at the origin, so code that took the right or bottom edge for
// the width or height would give other sizes. Index 4 is what the skip message prints.
FaceItem classFace(int32_t w, int32_t h, float score, int32_t rotation = 0) {
    FaceItem f{};
    f.index = 4;
    f.faceBox[0] = 10;
    f.faceBox[1] = 20;
    f.faceBox[2] = 10 + w;
    f.faceBox[3] = 20 + h;
    f.faceScore = score;
    f.rotation = rotation;
    f.iqaScore = 2.f;
    return f;
}

// A class is reached when width, height or area is large enough, and any one of them will do; the
// area is compared with the square of the configured side. A 410 x 50 face reaches the top class
// by width, although its area of 20500 is far below 400 * 400. The score is then tested for that
// class alone, so a 420 x 420 face with score 0.7 is refused instead of falling back to the class
// that asks for 0.6.
TEST(SelectFaceNetModel, SizeClassesScoresAndModes) {
    struct Case {
        const char* what;
        FaceItem face;
        int32_t algoMode;
        void (*edit)(EffectConfig&);
        int ret;
        int32_t faceType;
        int32_t firstId;  // faceNetId; sut, hair and SR follow it at +2, +3, +5
        const char* message;
    };
    auto none = [](EffectConfig&) {};
    // The large sizes exceed 2147483647, the highest signed 32-bit value, both as areas (100000 *
    // 30000 = 3000000000) and as squared limits (60000 * 60000 = 3600000000). Arithmetic in 32
    // bits would wrap, and the logged numbers would not match.
    const Case cases[] = {
        {"small face", classFace(50, 50, 0.9f), 0, none, 0, 0, 10, nullptr},
        {"width alone reaches sup", classFace(410, 50, 0.95f), 0, none, 0, 3, 40, nullptr},
        {"upright width by rotation", classFace(50, 410, 0.95f, 90), 0, none, 0, 3, 40, nullptr},
        {"same box unrotated is max by height", classFace(50, 410, 0.95f), 0, none, 0, 2, 30, nullptr},
        {"sup by size with a low score is not tried as max", classFace(420, 420, 0.7f), 0, none, 8, -1, 0,
         "Invalid faceType -1!"},
        {"too big", classFace(1001, 1000, 0.9f), 0, none, 8, 0, 0, "face too big! faceSize 1001000 maxSupportSize 1000000"},
        {"matches no class", classFace(10, 10, 0.9f), 0, none, 8, -1, 0, "Invalid faceType -1!"},
        // Sizes beyond 32 bits are logged as they are.
        {"too big beyond 32 bits", classFace(100000, 30000, 0.9f), 0, none, 8, 0, 0,
         "face too big! faceSize 3000000000 maxSupportSize 1000000"},
        {"limit beyond 32 bits", classFace(70000, 70000, 0.9f), 0,
         [](EffectConfig& e) { e.faceTypeConfigs[0].maxSupportSize = 60000; }, 8, 0, 0,
         "face too big! faceSize 4900000000 maxSupportSize 3600000000"},
        {"low score beyond 32 bits", classFace(50000, 50000, 0.1f), 0,
         [](EffectConfig& e) { e.faceTypeConfigs[0].maxSupportSize = 60000; }, 8, -1, 0,
         "faceSize 2500000000 faceWid 50000 faceHei 50000"},
        {"HD mode needs an HD net", classFace(120, 120, 0.9f), 2,
         [](EffectConfig& e) { e.faceTypeConfigs[0].faceConds[1].faceHDNetId = -1; }, 8, 1, 20,
         "HD mode requires faceHDNetId -1"},
        {"skin mode needs a mole net", classFace(120, 120, 0.9f), 7,
         [](EffectConfig& e) { e.faceTypeConfigs[0].faceConds[1].moleNetId = -1; }, 8, 1, 20,
         "Invalid nidId! faceNetId 20 moleNetId -1 sutNetId 22"},
        {"other modes are not checked here", classFace(120, 120, 0.9f), 9,
         [](EffectConfig& e) { e.faceTypeConfigs[0].faceConds[1].faceNetId = -1; }, 0, 1, -1, nullptr},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that an edit such as a removed net cannot leak into the
        // next one.
        EffectConfig effect = faceEffect();
        c.edit(effect);
        FaceItem face = c.face;
        zbtest::LogCapture log(6);
        EXPECT_EQ(selectFaceNetModel(face, effect, c.algoMode, false), c.ret) << c.what;
        // A face rejected before its class was searched keeps the type it had (0 here).
        EXPECT_EQ(face.faceType, c.faceType) << c.what;
        // A firstId of 0 means that the ids are not checked. The cases refused for a missing HD or
        // mole net still carry an id here, because the ids of the class are already in the face
        // when the mode check fails.
        if (c.faceType >= 0 && c.firstId != 0) {
            EXPECT_EQ(face.faceNetId, c.firstId) << c.what;
            // With firstId -1 only the face net was removed, so the other ids cannot be derived
            // from it.
            if (c.firstId >= 0) {
                EXPECT_EQ(face.sutNetId, c.firstId + 2) << c.what;
                EXPECT_EQ(face.hairNetId, c.firstId + 3) << c.what;
                EXPECT_EQ(face.SRNetId, c.firstId + 5) << c.what;
            }
        }
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
        }
        if (c.ret != 0) {
            EXPECT_TRUE(log.contains("skip face[4], selectNetModel  failed! ret 8")) << c.what;
        }
    }
}

// A child gets the child policy's net 110 in mode 0 and in mode 1, but childMode is set to 1 only
// in mode 0. Without a matching policy the first one is used and childMode stays 0.
TEST(SelectFaceNetModel, AgePolicyAndChildMode) {
    struct Case {
        const char* what;
        int32_t ageType;
        int32_t algoMode;
        bool childPolicy;
        uint8_t childMode;
        int32_t faceNetId;
    };
    const Case cases[] = {
        {"child in mode 0 with a child policy", 1, 0, true, 1, 110},
        {"child in mode 1", 1, 1, true, 0, 110},
        {"child without a child policy takes the first", 1, 0, false, 0, 10},
        {"adult", 0, 0, true, 0, 10},
    };
    for (const Case& c : cases) {
        EffectConfig effect = faceEffect();
        // Gives the second policy an age type that no face in these cases has, so the search for a
        // child policy finds nothing.
        if (!c.childPolicy) effect.faceTypeConfigs[1].ageType = 5;
        FaceItem face = classFace(50, 50, 0.9f);
        face.ageType = c.ageType;
        // Starts from a value that no case expects, which proves that childMode is written on the
        // paths that leave it 0 as well.
        face.childMode = 7;
        ASSERT_EQ(selectFaceNetModel(face, effect, c.algoMode, false), 0) << c.what;
        EXPECT_EQ(face.childMode, c.childMode) << c.what;
        EXPECT_EQ(face.faceNetId, c.faceNetId) << c.what;
    }
}

TEST(SelectFaceNetModel, AdditionalConditions) {
    // On the min class of a 50 x 50 face with quality score 0.3. Ids: quality-only 50, size-only
    // 60 and 70, combined 80, and misses 90.
    const AddCond qualityOnly = addCond(0.f, 0.5f, -1, 50);
    const AddCond sizeOnly = addCond(-1.f, 0.f, 40, 60);
    const AddCond sizeOnly2 = addCond(-1.f, 0.f, 45, 70);
    const AddCond combined = addCond(0.f, 0.5f, 40, 80);
    const AddCond qualityMiss = addCond(0.5f, 0.9f, -1, 90);
    const AddCond sizeMiss = addCond(-1.f, 0.f, 60, 90);
    struct Case {
        const char* what;
        std::vector<AddCond> conds;
        bool iqa;
        int32_t faceHDNetId;  // the taken condition's first id, or the class's own HD net (14)
    };
    // With the quality flag on, the kind of condition decides and not its position: size-only,
    // then quality-only, then combined. With the flag off the quality range is ignored, and the
    // last condition whose size fits wins, so 70 replaces 60, and the failing sizeMiss after it
    // changes nothing.
    const Case cases[] = {
        {"size-only wins over quality-only", {qualityOnly, sizeOnly}, true, 60},
        {"size-only wins in either order", {sizeOnly, qualityOnly}, true, 60},
        {"quality-only wins over combined", {combined, qualityOnly}, true, 50},
        {"combined alone", {combined, qualityMiss, sizeMiss}, true, 80},
        {"without the quality flag the last size hit", {sizeOnly, qualityOnly, sizeOnly2, sizeMiss}, false, 70},
        {"without the flag a combined condition counts by size", {combined}, false, 80},
        {"nothing hits", {qualityMiss, sizeMiss}, true, 14},
    };
    for (const Case& c : cases) {
        EffectConfig effect = faceEffect();
        FaceCond& cond = effect.faceTypeConfigs[0].faceConds[0];
        cond.addCondNum = static_cast<int32_t>(c.conds.size());
        for (size_t i = 0; i < c.conds.size(); ++i) cond.addConds[i] = c.conds[i];
        FaceItem face = classFace(50, 50, 0.9f);
        // Replaces the score of 2 set by classFace, which lies above every quality range used
        // here. A score of 0.3 falls inside 0 to 0.5 and outside 0.5 to 0.9.
        face.iqaScore = 0.3f;
        ASSERT_EQ(selectFaceNetModel(face, effect, 0, c.iqa), 0) << c.what;
        const int32_t id = c.faceHDNetId;
        EXPECT_EQ(face.faceHDNetId, id) << c.what;
        // The id 14 is the class's own HD net, which means that no condition was taken. The
        // offsets below follow the numbering of addCond and would not fit the class's ids.
        if (id != 14) {
            EXPECT_EQ(face.faceNetId, id + 1) << c.what;
            EXPECT_EQ(face.moleNetId, id + 2) << c.what;
            EXPECT_EQ(face.sutNetId, id + 3) << c.what;
        }
        // Hair and super-resolution nets stay those of the class.
        EXPECT_EQ(face.hairNetId, 13) << c.what;
        EXPECT_EQ(face.SRNetId, 15) << c.what;
    }
}

// ---------------------------------------------------------------- body classes

TEST(SelectBodyNetModel, BodyTypes) {
    struct Case {
        const char* what;
        int32_t w, h, rotation;
        void (*edit)(BodyEffectConfig&);
        int ret;
        int32_t bodyType, bodyNetId;
        const char* message;
    };
    auto none = [](BodyEffectConfig&) {};
    const Case cases[] = {
        {"min by height", 60, 120, 0, none, 0, 0, 8, nullptr},
        {"max by width", 510, 100, 0, none, 0, 1, 9, nullptr},
        {"max by upright width", 100, 510, 270, none, 0, 1, 9, nullptr},
        {"size 0 matches nothing", 0, 0, 0, none, 8, -1, -1, "Invalid bodyType -1!"},
        {"size 0 with a zero limit", 0, 0, 0, [](BodyEffectConfig& b) { b.bodyTypeConfig.minBodyCond.minWid = 0; },
         0, 0, 8, nullptr},
        {"too big", 1000, 1001, 0, none, 8, -1, -1, "body too big! bodySize 1001000 maxSupportSize 1000000"},
        {"too big beyond 32 bits", 100000, 30000, 0, none, 8, -1, -1,
         "body too big! bodySize 3000000000 maxSupportSize 1000000"},
        {"no type beyond 32 bits", 50000, 50000, 0,
         [](BodyEffectConfig& b) {
             b.bodyTypeConfig.maxSupportSize = 60000;
             b.bodyTypeConfig.minBodyCond = {60000, 60000, 60000, 8};
             b.bodyTypeConfig.maxBodyCond = {60000, 60000, 60000, 9};
         },
         8, -1, -1, "bodySize 2500000000 bodyWid 50000 bodyHei 50000"},
        {"type without a net", 510, 100, 0,
         [](BodyEffectConfig& b) { b.bodyTypeConfig.maxBodyCond.bodyNetId = -1; }, 8, -1, -1,
         "Invalid nidId! bodyNetId -1"},
    };
    for (const Case& c : cases) {
        BodyEffectConfig body{};
        body.bodyTypeConfig.maxSupportSize = 1000;
        // The values are the area side, the width, the height and the net id. A 510 x 100 body
        // reaches the larger type through the width limit of 500 alone, since its area of 51000 is
        // below 600 * 600 and its height is below 600.
        body.bodyTypeConfig.minBodyCond = {100, 50, 100, 8};
        body.bodyTypeConfig.maxBodyCond = {600, 500, 600, 9};
        c.edit(body);
        FaceItem face{};
        face.rotation = c.rotation;
        // Type and net start at 5, which no case expects, so a refusal that merely left them alone
        // would fail the test.
        face.bodyType = 5;
        face.bodyNetId = 5;
        face.bodyBox[0] = 3;
        face.bodyBox[1] = 4;
        face.bodyBox[2] = 3 + c.w;
        face.bodyBox[3] = 4 + c.h;
        zbtest::LogCapture log(6);
        EXPECT_EQ(selectBodyNetModel(face, body), c.ret) << c.what;
        EXPECT_EQ(face.bodyType, c.bodyType) << c.what;
        EXPECT_EQ(face.bodyNetId, c.bodyNetId) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
        }
    }
}

// The numbers are the indices of the classes in faceConds. Both the first value past the end and
// -1, the type of a face that matched no class, must give a usable string.
TEST(FaceClassName, Names) {
    EXPECT_STREQ(faceClassName(0), "min_face");
    EXPECT_STREQ(faceClassName(1), "mid_face");
    EXPECT_STREQ(faceClassName(2), "max_face");
    EXPECT_STREQ(faceClassName(3), "sup_face");
    EXPECT_STREQ(faceClassName(4), "unknown_face");
    EXPECT_STREQ(faceClassName(-1), "unknown_face");
}

}  // namespace
