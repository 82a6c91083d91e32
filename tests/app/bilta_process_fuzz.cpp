// libFuzzer target: one frame through the C interface with the example configuration on the fixed
// sample portrait. The input gives the set-param values, the frame parameters, the face records
// (count, boxes, key points, angles, scores, parts), the landmark and depth records and the mask
// contents; every buffer is as large as the record says. With -zb_write_seeds=<dir> it writes
// seeds made from the example's face record and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kel/kel_debugger.h"
#include "portrait_fixture.h"
#include "zamu_bilta.h"

namespace {

using zbtest::PortraitFixture;

// Decodes the fuzz input in one fixed order into init parameters, set-param values, faces and
// masks, then takes a handle through create, set-param, init, process, uninit and destroy. The
// seed functions write the same fields in the same order and widths, so a change to the reading
// side needs the matching change in seed(), putFace() or both. Flags choose which parameters are
// handed over but never what is read, which keeps the offsets of later fields independent of them.
constexpr int32_t kSize = PortraitFixture::kSize;
// The limits are inclusive: counts are reduced modulo the limit plus one, so a stored 300 becomes
// 300 % 257 = 43 points.
constexpr int32_t kMaxPoints = 256;
constexpr int32_t kMaxConfs = 16;
constexpr int32_t kMaxRects = 4;
constexpr int32_t kDepthSide = 64;

// The writer of the same layout, for the seeds.
struct Writer {
    std::string bytes;
    template <typename T>
    void put(const T& v) {
        // Copies the value's raw bytes, so T must be trivially copyable and have the same size as
        // the type the reader asks for. That is why callers spell out the type, as in
        // put<uint8_t>.
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
};

// One bit for each optional zamuBiltaSetParam call. The values behind a cleared bit are still
// present in the input and are read and ignored.
enum Flags : uint8_t {
    kSlider = 1,
    kMole = 2,
    kHDRatio = 4,
    kSPRatio = 8,
    kFaceAttrs = 16,
    kSilkworm = 32,
    kGlasses = 64,
    kDepth = 128,
};

// Once readFace has run, info points into points and confs. Resizing either vector afterwards, or
// copying a Face and dropping the original, would leave those pointers dangling.
struct Face {
    BiltaFaceInfo info{};
    std::vector<int32_t> points;
    std::vector<float> confs;
};

// img points into this object's own bytes, so a copied Mask would still refer to the original's
// pixels. The masks therefore stay in a fixed array and are filled in place.
struct Mask {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(static_cast<size_t>(kSize) * kSize);
    VImage img{};
    Mask() {
        img.format = kVIFormatGray;
        img.width = kSize;
        img.height = kSize;
        img.data[0] = bytes.data();
        img.stride[0] = kSize;
    }
};

// Fills the mask with one background value, then paints up to four rectangles in input order,
// later ones over earlier ones.
void readMask(zbfuzz::Reader* r, Mask* m) {
    std::fill(m->bytes.begin(), m->bytes.end(), r->get<uint8_t>());
    const int32_t rects = r->get<uint8_t>() % (kMaxRects + 1);
    for (int32_t i = 0; i < rects; ++i) {
        // Edges may equal kSize because the rectangle is half-open: x0 = 0 with x1 = kSize covers
        // a whole row. Separate declarators are evaluated left to right, which fixes the stored
        // order as x0, y0, x1, y1.
        const int32_t x0 = r->get<uint16_t>() % (kSize + 1), y0 = r->get<uint16_t>() % (kSize + 1);
        const int32_t x1 = r->get<uint16_t>() % (kSize + 1), y1 = r->get<uint16_t>() % (kSize + 1);
        const uint8_t v = r->get<uint8_t>();
        // An inverted or empty width would turn into a huge size_t length in memset. The value
        // byte has been read by now, so skipping doesn't shift the next rectangle; an inverted
        // height just makes the loop run zero times.
        if (x1 <= x0) continue;
        for (int32_t y = y0; y < y1; ++y) {
            std::memset(m->bytes.data() + static_cast<size_t>(y) * kSize + x0, v, static_cast<size_t>(x1 - x0));
        }
    }
}

void readFace(zbfuzz::Reader* r, Face* f) {
    BiltaFaceInfo& i = f->info;
    i.faceID = r->get<int32_t>();
    for (int32_t& c : i.faceRect) c = r->get<int32_t>();
    i.confidence = r->get<float>();
    i.roll = r->get<int32_t>();
    i.yaw = r->get<int32_t>();
    i.pitch = r->get<int32_t>();
    i.gauzeMaskFlag = r->get<int32_t>();
    for (int32_t& c : i.gauzeMask) c = r->get<int32_t>();
    for (float& v : i.keyPoses) v = r->get<float>();
    // The part count and the per-part point counts stay raw, so they can be negative or disagree
    // with keyPointNum, which is bounded below.
    i.keyPartNum = r->get<int32_t>();
    for (int32_t& v : i.keyPartType) v = r->get<int32_t>();
    for (int32_t& v : i.keyPartPointNum) v = r->get<int32_t>();
    // The counts size the buffers: a record never claims more than it carries.
    i.keyPointNum = r->get<uint16_t>() % (kMaxPoints + 1);
    i.keyPointConfsNum = r->get<uint8_t>() % (kMaxConfs + 1);
    // Two integers per point, x then y.
    f->points.resize(2 * static_cast<size_t>(i.keyPointNum));
    for (int32_t& v : f->points) v = r->get<int32_t>();
    f->confs.resize(static_cast<size_t>(i.keyPointConfsNum));
    for (float& v : f->confs) v = r->get<float>();
    // Set only after both resizes, since resizing can move the storage. A count of zero is passed
    // as a null pointer.
    i.keyPoints = f->points.empty() ? nullptr : f->points.data();
    i.keyPointConfs = f->confs.empty() ? nullptr : f->confs.data();
}

std::string configPath() { return zbtest::sampleDataDir() + "/skin_example.xml"; }

// ---------------------------------------------------------------- seeds

void putFace(Writer* w, const zbtest::PortraitFace& pf, int32_t dx) {
    // Every seed face has ID 1, the ID that the attribute and landmark records carry, so those
    // records refer to a face that is present.
    w->put<int32_t>(1);
    // Even indexes hold the x coordinates of the box; only those move.
    for (int k = 0; k < 4; ++k) w->put<int32_t>(pf.box[k] + (k % 2 == 0 ? dx : 0));
    w->put<float>(pf.confidences[0]);
    w->put<int32_t>(pf.roll);
    w->put<int32_t>(pf.yaw);
    w->put<int32_t>(pf.pitch);
    for (int k = 0; k < 5; ++k) w->put<int32_t>(0);  // gauze mask flag and box
    for (float v : pf.keyPoses) w->put<float>(v);
    w->put<int32_t>(1);  // one key part of every point
    w->put<int32_t>(1);
    for (int k = 1; k < 10; ++k) w->put<int32_t>(0);
    w->put<int32_t>(PortraitFixture::kPointNum);
    for (int k = 1; k < 10; ++k) w->put<int32_t>(0);
    // Must not exceed kMaxPoints: the reader's modulo would change a larger count, and everything
    // after it would be read from the wrong offset.
    w->put<uint16_t>(PortraitFixture::kPointNum);
    // Must equal the number of entries in pf.confidences, as the last loop writes all of them.
    w->put<uint8_t>(8);
    for (const auto& p : pf.points) {
        w->put<int32_t>(p[0] + dx);
        w->put<int32_t>(p[1]);
    }
    for (float c : pf.confidences) w->put<float>(c);
}

// Landmarks of both eyes of the sample, five points each, as the silkworm and glasses records.
BiltaLandmarkInfo eyeLandmarks(const zbtest::PortraitFace& pf) {
    BiltaLandmarkInfo l;
    // The record goes into the seed as raw bytes, so zeroing it first gives the fields not set
    // below a defined value.
    std::memset(&l, 0, sizeof(l));
    l.faceID = 1;
    l.labelNum = 2;
    l.label[0] = l.label[1] = 1;
    l.pointNum = 10;
    // The modulo keeps the index within 52 to 71: k = 19 takes point 71, and k = 23 wraps round to
    // 55. Entries from 10 on lie beyond pointNum.
    for (int k = 0; k < 24; ++k) {
        l.points[k][0] = pf.points[52 + k % 20][0];
        l.points[k][1] = pf.points[52 + k % 20][1] + 6;
    }
    l.confidenceNum = 2;
    l.confidences[0] = l.confidences[1] = 0.9f;
    return l;
}

// Builds a whole input in the order LLVMFuzzerTestOneInput reads it. All parameter values are
// written whatever the flags say.
std::string seed(const zbtest::PortraitFace& pf, uint8_t flags, int32_t faces, int32_t rotation) {
    Writer w;
    w.put<uint8_t>(flags);
    w.put<int32_t>(rotation);
    w.put<int32_t>(100);    // iso
    w.put<float>(200.0f);   // lux
    w.put<float>(1.0f);     // drc gain
    w.put<float>(1.0f);     // lens ratio
    w.put<float>(1.0f);     // digital zoom
    w.put<float>(1.0f);     // UI zoom
    w.put<int32_t>(60);     // slider
    w.put<int32_t>(1);      // mole switch
    w.put<float>(1.0f);     // HD ratio
    w.put<float>(1.5f);     // SP ratio
    BiltaFaceAttr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.faceID = 1;
    attr.ageType = 3;
    attr.ageScores[3] = 0.8f;
    attr.genderScores[0] = 0.7f;
    w.put(attr);
    const BiltaLandmarkInfo eyes = eyeLandmarks(pf);
    // Written twice: first as the silkworm record, then as the glasses record.
    w.put(eyes);
    w.put(eyes);
    w.put<int32_t>(0);  // depth type
    w.put<float>(4.0f);
    w.put<int32_t>(pf.points[60][0]);
    w.put<int32_t>(pf.points[60][1]);
    for (int k = 0; k < 4; ++k) w.put<int32_t>(pf.box[k]);
    w.put<uint8_t>(static_cast<uint8_t>(faces));
    for (int32_t i = 0; i < faces; ++i) putFace(&w, pf, i * 20);
    // Portrait: the face box and below; skin: 0 on the face box; hair: above it.
    const int32_t* b = pf.box;
    // The casts need coordinates that are not negative, so the box must lie at least 30 pixels
    // from the left edge and 20 from the top.
    const uint16_t portrait[4] = {static_cast<uint16_t>(b[0] - 30), static_cast<uint16_t>(b[1] - 20),
                                  static_cast<uint16_t>(b[2] + 30), kSize};
    // Each mask is a background value, a rectangle count, four edges and a fill value. This one is
    // 0 with a rectangle of 255.
    w.put<uint8_t>(0);
    w.put<uint8_t>(1);
    for (uint16_t v : portrait) w.put(v);
    w.put<uint8_t>(255);
    w.put<uint8_t>(255);
    w.put<uint8_t>(1);
    for (int k = 0; k < 4; ++k) w.put(static_cast<uint16_t>(b[k]));
    w.put<uint8_t>(0);
    w.put<uint8_t>(0);
    w.put<uint8_t>(1);
    for (uint16_t v : {static_cast<uint16_t>(b[0]), static_cast<uint16_t>(b[1] - 20), static_cast<uint16_t>(b[2]),
                       static_cast<uint16_t>(b[1] + 10)}) {
        w.put(v);
    }
    w.put<uint8_t>(255);
    return w.bytes;
}

// Writes one .bin file per table row into dir, which must already exist, and ends the process with
// code 1 if the portrait cannot be loaded.
void writeSeeds(const std::string& dir) {
    const PortraitFixture& f = PortraitFixture::get();
    if (!f.ok()) {
        std::fprintf(stderr, "%s\n", f.error().c_str());
        std::exit(1);
    }
    struct Seed {
        const char* name;
        uint8_t flags;
        int32_t faces, rotation;
    } seeds[] = {
        {"example_face", kSlider | kHDRatio | kSPRatio, 1, 0},
        {"example_face_records", 0xFF, 1, 90},
        {"two_faces", kSlider | kFaceAttrs | kSilkworm, 2, 0},
        {"no_face", kSlider | kMole, 0, 0},
    };
    for (const Seed& s : seeds) {
        std::ofstream out(dir + "/" + s.name + ".bin", std::ios::binary);
        out << seed(f.face, s.flags, s.faces, s.rotation);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Comes first so that a seed-writing run is handled before any fuzzing setup.
    zbfuzz::writeSeedsIfAsked(*argc, *argv, &writeSeeds);
    zbfuzz::quietLogs();
    zbfuzz::require(PortraitFixture::get().ok(), "the sample portrait loads");
    return 0;
}

// Result codes of set-param and process are ignored, since arbitrary values may be refused; only a
// failed create or destroy counts as an error besides a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PortraitFixture& portrait = PortraitFixture::get();
    zbfuzz::Reader r{data, size};
    const uint8_t flags = r.get<uint8_t>();
    BiltaInitParam init{};
    init.format = kVIFormatNV21;
    init.width = kSize;
    init.height = kSize;
    init.devRotation = r.get<int32_t>();
    init.isoValue = r.get<int32_t>();
    init.luxIndex = r.get<float>();
    init.drcGain = r.get<float>();
    init.lensRatio = r.get<float>();
    init.digitalZoom = r.get<float>();
    init.uiZoom = r.get<float>();
    int32_t slider = r.get<int32_t>(), mole = r.get<int32_t>();
    float hd = r.get<float>(), sp = r.get<float>();
    BiltaFaceAttr attr = r.get<BiltaFaceAttr>();
    BiltaLandmarkInfo silkworm = r.get<BiltaLandmarkInfo>(), glasses = r.get<BiltaLandmarkInfo>();
    BiltaDepthInfo depth{};
    depth.type = r.get<int32_t>();
    depth.fb = r.get<float>();
    for (int32_t& v : depth.focusPoint) v = r.get<int32_t>();
    for (int32_t& v : depth.focusRect) v = r.get<int32_t>();
    std::vector<uint16_t> depthBytes(static_cast<size_t>(kDepthSide) * kDepthSide);
    // Depth is a fixed pattern from 200 to 3199, not taken from the input: i = 100 gives 200 +
    // 3700 % 3000 = 900.
    for (size_t i = 0; i < depthBytes.size(); ++i) depthBytes[i] = static_cast<uint16_t>(200 + (i * 37) % 3000);
    VImage depthImage{};
    depthImage.format = kVIFormatGrayU16;
    depthImage.width = kDepthSide;
    depthImage.height = kDepthSide;
    depthImage.data[0] = reinterpret_cast<uint8_t*>(depthBytes.data());
    // Stride is in bytes, two per 16-bit sample.
    depthImage.stride[0] = 2 * kDepthSide;
    depth.depth = &depthImage;

    // The range runs to MAX_FACE_NUM + 1, so a list one face over the maximum is tried as well.
    const int32_t faceNum = r.get<uint8_t>() % (MAX_FACE_NUM + 2);
    std::vector<Face> faces(static_cast<size_t>(faceNum));
    for (Face& f : faces) readFace(&r, &f);
    std::vector<BiltaFaceInfo> infos;
    // Copies the records only; their point and confidence pointers still lead into faces, which
    // must outlive the handle's use of them.
    for (const Face& f : faces) infos.push_back(f.info);
    init.faceNum = faceNum;
    init.pFaceInfos = infos.empty() ? nullptr : infos.data();
    Mask masks[3];
    for (Mask& m : masks) readMask(&r, &m);

    BiltaCreateParam create{};
    const std::string conf = configPath();
    create.confPath = conf.c_str();
    create.logLevel = 6;
    void* h = zamuBiltaCreate(&create);
    zbfuzz::require(h != nullptr, "the example configuration creates a handle");
    if ((flags & kSlider) != 0) zamuBiltaSetParam(h, kBiltaKeySliderVal, &slider);
    if ((flags & kMole) != 0) zamuBiltaSetParam(h, kBiltaKeyMoleSwitch, &mole);
    if ((flags & kHDRatio) != 0) zamuBiltaSetParam(h, kBiltaKeyUIHDRatio, &hd);
    if ((flags & kSPRatio) != 0) zamuBiltaSetParam(h, kBiltaKeyUISPRatio, &sp);
    if ((flags & kFaceAttrs) != 0) {
        BiltaFaceAttrList list{1, &attr};
        zamuBiltaSetParam(h, kBiltaKeyFaceAttrs, &list);
    }
    if ((flags & kSilkworm) != 0) {
        BiltaLandmarkList list{1, &silkworm};
        zamuBiltaSetParam(h, kBiltaKeySilkwormInfo, &list);
    }
    if ((flags & kGlasses) != 0) {
        BiltaLandmarkList list{1, &glasses};
        zamuBiltaSetParam(h, kBiltaKeyGlassesInfo, &list);
    }
    if ((flags & kDepth) != 0) zamuBiltaSetParam(h, kBiltaKeyDepthInfo, &depth);

    // When init refuses the parameters, process and uninit are skipped, but the handle is still
    // destroyed below.
    if (zamuBiltaInit(h, &init) == BILTA_OK) {
        // The frame is a fresh copy for each run, so nothing written to it can carry over into the
        // next input through the shared portrait.
        std::vector<uint8_t> in = portrait.nv21.bytes, out(portrait.nv21.bytes.size(), 0);
        // The plane offset carries the portrait's layout over to both new buffers; it relies on
        // data[0] being the start of nv21.bytes.
        const ptrdiff_t chroma = portrait.nv21.img.data[1] - portrait.nv21.img.data[0];
        BiltaProcParam proc{};
        proc.srcImg = portrait.nv21.img;
        proc.srcImg.data[0] = in.data();
        proc.srcImg.data[1] = in.data() + chroma;
        proc.dstImg = portrait.nv21.img;
        proc.dstImg.data[0] = out.data();
        proc.dstImg.data[1] = out.data() + chroma;
        for (int i = 0; i < 3; ++i) proc.segMasks[i] = masks[i].img;
        zamuBiltaProcess(h, &proc);
        zamuBiltaUninit(h);
    }
    zbfuzz::require(zamuBiltaDestroy(h) == BILTA_OK, "destroy");
    return 0;
}
