/*
 * Loads a sample portrait with its skin mask and face description and derives from them what the
 * tests need: NV21 frames at one and four times the size, outlines of facial regions, a face
 * record and a segmentation input. The constructor does the loading in steps and stops at the
 * first failure, leaving a message in error_ and the later members unfilled, so a test should
 * check ok() before using the data. The outlines are polygons over the face points in portrait
 * pixels, and regionPixels maps them to any image size. PortraitFixture::get shares one constant
 * instance, so the files are read once per process.
 */
#include "portrait_fixture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "cjson/cJSON.h"

namespace zbtest {

namespace {

constexpr int32_t kScale4 = 4;

// Returns false so that a caller can report and leave in one statement; a null error drops the
// message.
bool fail(std::string* error, const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
}

// Reads n numbers of a JSON array into out.
template <typename T>
bool readArray(const cJSON* parent, const char* key, int32_t n, T* out) {
    const cJSON* a = cJSON_GetObjectItemCaseSensitive(parent, key);
    if (!cJSON_IsArray(a) || cJSON_GetArraySize(a) != n) return false;
    for (int32_t i = 0; i < n; ++i) {
        const cJSON* v = cJSON_GetArrayItem(a, i);
        if (!cJSON_IsNumber(v)) return false;
        out[i] = static_cast<T>(v->valuedouble);
    }
    return true;
}

bool readInt(const cJSON* parent, const char* key, int32_t* out) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(parent, key);
    if (!cJSON_IsNumber(v)) return false;
    *out = v->valueint;
    return true;
}

// The checks are chained with &&, so the first failure skips the rest and a null f is never
// dereferenced. On failure face may be partly filled.
bool parseFace(const std::string& path, PortraitFace* face, std::string* error) {
    std::ifstream in(path);
    if (!in) return fail(error, "cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    cJSON* root = cJSON_Parse(text.str().c_str());
    if (root == nullptr) return fail(error, path + ": not JSON");
    const cJSON* faces = cJSON_GetObjectItemCaseSensitive(root, "faces");
    // Anything but exactly one face gives null, which ends in the same message as a missing field.
    const cJSON* f = cJSON_IsArray(faces) && cJSON_GetArraySize(faces) == 1 ? cJSON_GetArrayItem(faces, 0) : nullptr;
    bool ok = f != nullptr && readArray(f, "box", 4, face->box) && readInt(f, "roll", &face->roll) &&
              readInt(f, "yaw", &face->yaw) && readInt(f, "pitch", &face->pitch) &&
              readArray(f, "confidences", 8, face->confidences) && readArray(f, "keyPoses", 3, face->keyPoses);
    const cJSON* pts = f != nullptr ? cJSON_GetObjectItemCaseSensitive(f, "points") : nullptr;
    ok = ok && cJSON_IsArray(pts) && cJSON_GetArraySize(pts) == PortraitFixture::kPointNum;
    for (int32_t i = 0; ok && i < PortraitFixture::kPointNum; ++i) {
        const cJSON* p = cJSON_GetArrayItem(pts, i);
        ok = cJSON_IsArray(p) && cJSON_GetArraySize(p) == 2 && cJSON_IsNumber(cJSON_GetArrayItem(p, 0)) &&
             cJSON_IsNumber(cJSON_GetArrayItem(p, 1));
        if (ok) {
            face->points[i][0] = cJSON_GetArrayItem(p, 0)->valueint;
            face->points[i][1] = cJSON_GetArrayItem(p, 1)->valueint;
        }
    }
    // f, pts and the point nodes all lie inside this tree, so it is deleted only after the last
    // point has been copied, on the failing path too.
    cJSON_Delete(root);
    return ok || fail(error, path + ": one face with box, roll, yaw, pitch, 8 confidences, 3 key poses and " +
                                 std::to_string(PortraitFixture::kPointNum) + " points expected");
}

// Rounds before clamping, and clamps before the cast, because converting an out-of-range float to
// a byte is undefined: 255.5 rounds to 256 and becomes 255, -0.4 becomes 0.
uint8_t clampByte(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(v)))); }

// Bilinear enlargement of packed RGB by an integer factor, pixel centres aligned.
std::vector<uint8_t> enlarge(const PngImage& src, int32_t k) {
    const int32_t w = src.width * k, h = src.height * k;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    for (int32_t y = 0; y < h; ++y) {
        // Maps the centre of an output pixel back to the source. With k = 4, y = 5 gives 5.5 / 4 -
        // 0.5 = 0.875, a blend of one eighth row 0 and seven eighths row 1. y = 0 gives -0.375,
        // which is raised to 0, so the border repeats the edge pixel.
        const float sy = std::max(0.0f, (y + 0.5f) / k - 0.5f);
        // The second row is held at the last one, so at the bottom edge y0 and y1 coincide and the
        // blend returns that row instead of reading past the image.
        const int32_t y0 = std::min(static_cast<int32_t>(sy), src.height - 1), y1 = std::min(y0 + 1, src.height - 1);
        const float fy = sy - y0;
        for (int32_t x = 0; x < w; ++x) {
            const float sx = std::max(0.0f, (x + 0.5f) / k - 0.5f);
            const int32_t x0 = std::min(static_cast<int32_t>(sx), src.width - 1), x1 = std::min(x0 + 1, src.width - 1);
            const float fx = sx - x0;
            for (int32_t c = 0; c < 3; ++c) {
                auto at = [&](int32_t yy, int32_t xx) { return static_cast<float>(src.pixels[(yy * src.width + xx) * 3 + c]); };
                const float top = at(y0, x0) + fx * (at(y0, x1) - at(y0, x0));
                const float bottom = at(y1, x0) + fx * (at(y1, x1) - at(y1, x0));
                out[(static_cast<size_t>(y) * w + x) * 3 + c] = clampByte(top + fy * (bottom - top));
            }
        }
    }
    return out;
}

float lerp(float a, float b, float t) { return a + t * (b - a); }

}  // namespace

std::string sampleDataDir() { return ZB_SAMPLE_DATA_DIR; }

// A failure returns the default PngImage with the reason in error; width, height and pixels are
// set only after the whole read has succeeded.
PngImage readPng(const std::string& path, int32_t channels, std::string* error) {
    PngImage out;
    if (channels != 1 && channels != 3) {
        fail(error, "channels must be 1 or 3");
        return out;
    }
    png_image image;
    memset(&image, 0, sizeof(image));
    // libpng's simplified interface requires a zeroed structure with the version set before the
    // first call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        fail(error, path + ": " + image.message);
        return out;
    }
    // The format must be chosen before PNG_IMAGE_SIZE is used, since the macro takes the channel
    // count from it: 3 bytes per pixel for RGB, 1 for grey. libpng converts the file's own format
    // to this one.
    image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        fail(error, path + ": " + image.message);
        png_image_free(&image);
        return out;
    }
    out.width = static_cast<int32_t>(image.width);
    out.height = static_cast<int32_t>(image.height);
    out.channels = channels;
    out.pixels = std::move(pixels);
    return out;
}

// Width and height must be even, as a chroma pair stands for a 2 x 2 block. A 4 x 2 image gives 8
// luma bytes followed by 4 chroma bytes.
Nv21Frame rgbToNv21(const uint8_t* rgb, int32_t width, int32_t height) {
    Nv21Frame f;
    const size_t luma = static_cast<size_t>(width) * height;
    f.bytes.assign(luma + luma / 2, 0);
    uint8_t* y = f.bytes.data();
    uint8_t* vu = y + luma;
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const uint8_t* p = rgb + (static_cast<size_t>(r) * width + c) * 3;
            // The three weights add up to 1, so a grey pixel keeps its value and white stays 255.
            y[r * width + c] = clampByte(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]);
        }
    }
    for (int32_t r = 0; r < height / 2; ++r) {
        for (int32_t c = 0; c < width / 2; ++c) {
            float sr = 0.0f, sg = 0.0f, sb = 0.0f;
            for (int32_t k = 0; k < 4; ++k) {
                // k / 2 selects the row and k % 2 the column, so k from 0 to 3 visits the four
                // pixels of the block at (2c, 2r).
                const uint8_t* p = rgb + (static_cast<size_t>(2 * r + k / 2) * width + 2 * c + k % 2) * 3;
                sr += p[0], sg += p[1], sb += p[2];
            }
            sr *= 0.25f, sg *= 0.25f, sb *= 0.25f;
            // NV21 stores V before U. The weights in either formula cancel for grey, which gives
            // 128 in both. Pure red gives V = 128 + 127.5, clamped to 255, and U = 84.97, stored
            // as 85.
            vu[r * width + 2 * c] = clampByte(128.0f + 0.5f * sr - 0.418688f * sg - 0.081312f * sb);
            vu[r * width + 2 * c + 1] = clampByte(128.0f - 0.168736f * sr - 0.331264f * sg + 0.5f * sb);
        }
    }
    f.img.format = kVIFormatNV21;
    f.img.width = static_cast<uint32_t>(width);
    f.img.height = static_cast<uint32_t>(height);
    // The planes point into f.bytes, so the image is valid only as long as that buffer is. Moving
    // the vector keeps its buffer and with it these pointers; resizing it could not be relied on
    // to do so.
    f.img.data[0] = y;
    f.img.data[1] = vu;
    f.img.stride[0] = f.img.stride[1] = width;
    return f;
}

// Even-odd test: counts the polygon edges crossed by a ray going right from the point, and an odd
// count means inside. The last point is joined to the first, so an outline need not repeat its
// start. An empty outline contains nothing.
bool Region::contains(float x, float y) const {
    bool inside = false;
    const size_t n = xy.size() / 2;
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const float xi = xy[2 * i], yi = xy[2 * i + 1], xj = xy[2 * j], yj = xy[2 * j + 1];
        // The first condition holds only when the edge's ends lie on different sides of y, so yj -
        // yi cannot be zero in the division. Horizontal edges are skipped by it.
        if ((yi > y) != (yj > y) && x < xi + (y - yi) * (xj - xi) / (yj - yi)) inside = !inside;
    }
    return inside;
}

PortraitFixture::PortraitFixture() {
    const std::string dir = sampleDataDir();
    rgb = readPng(dir + "/astronaut.png", 3, &error_);
    if (!ok()) return;
    skinMask = readPng(dir + "/skin_mask.png", 1, &error_);
    if (!ok()) return;
    // The mask and the face points are used in the portrait's pixel coordinates, so both images
    // have to have the expected size before anything is derived from them.
    if (rgb.width != kSize || rgb.height != kSize || skinMask.width != kSize || skinMask.height != kSize) {
        error_ = "the portrait and its skin mask must be " + std::to_string(kSize) + " x " + std::to_string(kSize);
        return;
    }
    if (!parseFace(dir + "/faces.json", &face, &error_)) return;
    nv21 = rgbToNv21(rgb.pixels.data(), kSize, kSize);
    const std::vector<uint8_t> big = enlarge(rgb, kScale4);
    nv21x4 = rgbToNv21(big.data(), kSize * kScale4, kSize * kScale4);

    auto pt = [this](int32_t i) { return std::make_pair(static_cast<float>(face.points[i][0]), static_cast<float>(face.points[i][1])); };
    // first and last are both included, so 39 to 50 gives an eye outline of 12 points. The points
    // must follow the contour in index order, since contains joins neighbours.
    auto run = [&](const char* name, int32_t first, int32_t last) {
        Region r;
        r.name = name;
        for (int32_t i = first; i <= last; ++i) r.xy.insert(r.xy.end(), {pt(i).first, pt(i).second});
        return r;
    };
    regions.eyes = {run("left eye", 39, 50), run("right eye", 51, 62)};
    regions.brows = {run("left brow", 19, 28), run("right brow", 29, 38)};
    regions.lips = run("lips", 75, 86);
    // A cheek: between the jaw and the nose side, from the eye's lower level to the nose wing.
    auto cheek = [&](const char* name, int32_t jawTop, int32_t noseTop, int32_t jawBottom, int32_t noseBottom) {
        Region r;
        r.name = name;
        // The corners go jaw side, nose side, then nose side, jaw side one level lower, which
        // walks round the quadrilateral. Listing both levels in the same direction would make its
        // edges cross. t = 0.25 is a quarter of the way from jaw to nose.
        for (auto [a, b, t] : {std::make_tuple(jawTop, noseTop, 0.25f), std::make_tuple(jawTop, noseTop, 0.7f),
                               std::make_tuple(jawBottom, noseBottom, 0.7f), std::make_tuple(jawBottom, noseBottom, 0.25f)}) {
            r.xy.push_back(lerp(pt(a).first, pt(b).first, t));
            r.xy.push_back(lerp(pt(a).second, pt(b).second, t));
        }
        return r;
    };
    regions.cheeks = {cheek("left cheek", 2, 64, 4, 66), cheek("right cheek", 16, 73, 14, 71)};
    // Hair: a band above the forehead, as wide as the brows, 0.45 to 0.85 eye distances above them.
    const float unit = std::hypot(pt(99).first - pt(96).first, pt(99).second - pt(96).second);
    // y grows downwards, so the smallest y over both brows is their highest point. With browTop
    // 200 and unit 100 the band runs from y 115 to 155.
    float browTop = 1e9f;
    for (int32_t i = 19; i <= 38; ++i) browTop = std::min(browTop, pt(i).second);
    const float x0 = pt(19).first, x1 = pt(34).first;
    regions.hair.name = "hair";
    regions.hair.xy = {x0, browTop - 0.85f * unit, x1, browTop - 0.85f * unit, x1, browTop - 0.45f * unit,
                       x0, browTop - 0.45f * unit};
}

const PortraitFixture& PortraitFixture::get() {
    // Built on the first call, and only once even if several threads ask together. A failed load
    // is kept as well, so later calls see the same error.
    static const PortraitFixture fixture;
    return fixture;
}

// Builds the record for a frame enlarged by scale: 1 goes with nv21, 4 with nv21x4. Only the
// points are scaled; confidences and angles do not depend on size.
std::unique_ptr<PortraitOutlines> PortraitFixture::outlines(int32_t scale) const {
    auto o = std::make_unique<PortraitOutlines>();
    for (int32_t i = 0; i < kPointNum; ++i) {
        o->points.push_back(face.points[i][0] * scale);
        o->points.push_back(face.points[i][1] * scale);
    }
    o->perFace.assign(face.confidences, face.confidences + 8);
    // Key poses reach the face record as integers.
    for (float k : face.keyPoses) o->angles.push_back(static_cast<float>(static_cast<int32_t>(k)));
    // The record borrows the vectors' buffers. The pointers are taken after the last push_back,
    // which could have moved the data, and the holder lives on the heap so that passing it on
    // leaves them valid.
    o->rec.points = o->points.data();
    o->rec.pointsPerFace = kPointNum;
    o->rec.faceCount = 1;
    o->rec.perFace = o->perFace.data();
    o->rec.stride = 8;
    o->rec.angles = o->angles.data();
    o->rec.angleStride = 3;
    return o;
}

std::vector<uint8_t> PortraitFixture::segInput(int32_t width, int32_t height) const {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y) {
        // Takes the nearest lower source row. The product is formed in 64 bits and y stays below
        // height, so the index is within the mask.
        const int32_t sy = static_cast<int32_t>(static_cast<int64_t>(y) * skinMask.height / height);
        for (int32_t x = 0; x < width; ++x) {
            const int32_t sx = static_cast<int32_t>(static_cast<int64_t>(x) * skinMask.width / width);
            // The mask is inverted: full skin, 255, becomes 0 and background becomes 255.
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(255 - skinMask.pixels[sy * skinMask.width + sx]);
        }
    }
    return out;
}

// Returns row-major indexes, in ascending order, of the pixels whose centres fall inside the
// region.
std::vector<int32_t> PortraitFixture::regionPixels(const Region& region, int32_t width, int32_t height) {
    std::vector<int32_t> out;
    const float kx = static_cast<float>(kSize) / width, ky = static_cast<float>(kSize) / height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Converts the pixel centre to portrait coordinates, where whole numbers are pixel
            // centres. At half size the factor is 2, and pixel 0 maps to 0.5 * 2 - 0.5 = 0.5,
            // midway between portrait pixels 0 and 1.
            if (region.contains((x + 0.5f) * kx - 0.5f, (y + 0.5f) * ky - 0.5f)) out.push_back(y * width + x);
        }
    }
    return out;
}

}  // namespace zbtest
