// Runs libzamu_bilta on a portrait: reads the photo (PNG or JPEG), its face file and its three
// segmentation masks, converts the photo to NV21 (full-range BT.601), runs create, init, process,
// uninit and destroy on a configuration, optionally the HSV skin-colour engine on the result, and
// writes out.png and compare.png (before | after | the difference amplified 8 times around mid-grey).
//
// Usage: zamu_bilta_example [--skin-colour] [--data DIR] [--config FILE] [--out DIR] [--slider N]
//   DIR holds astronaut.png (or --image FILE), faces.json, portrait_mask.png, skin_mask.png and
//   hair_mask.png. Exit codes: 0 success, 2 bad input or output file, else the failing call's status.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "cjson/cJSON.h"
#include "torv.h"
#include "zamu_bilta.h"

#ifndef ZB_SAMPLE_DATA_DIR
// Used when the build does not define the folder; being relative, it resolves against the working
// directory.
#define ZB_SAMPLE_DATA_DIR "examples/data"
#endif

namespace {

// Also the code for output files that cannot be written, not just for input.
constexpr int kBadInput = 2;
// A face with any other number of points is refused by readFaces, and the skin-colour call passes
// the same count as its stride per face.
constexpr int kPointNum = 103;
constexpr int kConfidenceNum = 8;
constexpr int kDiffGain = 8;

// A failure that ends the program with its code after the message.
struct Failure {
    // main turns this into the exit status, so a failing library call passes its own status here.
    int code;
    std::string message;
};

struct Rgb {
    int32_t width = 0;
    int32_t height = 0;
    // Rows follow each other without padding, so pixel (x, y) starts at (y * width + x) * 3.
    std::vector<uint8_t> pixels;  // packed R, G, B
};

struct Grey {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;
};

// Only the end of s is lowered, so tail must be given in lower case: "photo.JPG" matches ".jpg",
// but nothing matches ".JPG".
bool endsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    std::string end = s.substr(s.size() - tail.size());
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == tail;
}

// PNG through the simplified interface; grey requests an 8-bit grey file and refuses any other.
bool readPng(const std::string& path, bool grey, std::vector<uint8_t>* pixels, int32_t* w, int32_t* h,
             std::string* why) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *why = image.message;
        return false;
    }
    // This has to look at the format found in the header before it is replaced by the requested
    // one below. A colour mask is refused instead of converted, since conversion would change the
    // mask values.
    if (grey && (image.format != PNG_FORMAT_GRAY || (image.flags & PNG_IMAGE_FLAG_16BIT_sRGB) != 0)) {
        png_image_free(&image);
        *why = "not an 8-bit grey PNG";
        return false;
    }
    image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    // The size macro works from the format and dimensions in the record, so the format must be set
    // first; otherwise the buffer would be sized for the file's own layout.
    pixels->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    *w = static_cast<int32_t>(image.width);
    *h = static_cast<int32_t>(image.height);
    return true;
}

struct JpegError {
    // Must stay the first member: onJpegError gets a pointer to mgr and casts it to the whole
    // struct to reach the jump buffer and the text.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return, and its default one ends the process. The
// message is formatted first, while the decoder state is still there, then control goes back to
// the setjmp in readJpeg.
void onJpegError(j_common_ptr cinfo) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    longjmp(err->jump, 1);
}

bool readJpeg(const std::string& path, Rgb* out, std::string* why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onJpegError;
    // Armed before the first decoder call, because any call below may fail and land here. It
    // returns 0 when armed and 1 after an error; the error branch then releases the decoder and
    // the file.
    if (setjmp(err.jump)) {
        *why = err.text;
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header fills in a default output format and starting the decoder fixes it, so
    // the request for RGB belongs between the two.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = static_cast<int32_t>(cinfo.output_width);
    out->height = static_cast<int32_t>(cinfo.output_height);
    out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
    // Each read advances output_scanline, which both ends the loop and selects the next row's
    // place in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

Rgb readPhoto(const std::string& path) {
    Rgb rgb;
    std::string why;
    // The name alone picks the decoder; anything without a JPEG ending is read as PNG.
    const bool jpeg = endsWith(path, ".jpg") || endsWith(path, ".jpeg");
    const bool ok = jpeg ? readJpeg(path, &rgb, &why) : readPng(path, false, &rgb.pixels, &rgb.width, &rgb.height, &why);
    if (!ok) throw Failure{kBadInput, path + ": " + why};
    // NV21 keeps one chroma pair for each 2 x 2 block, so an odd side would leave a row or column
    // without a full block.
    if (rgb.width < 2 || rgb.height < 2 || rgb.width % 2 != 0 || rgb.height % 2 != 0) {
        throw Failure{kBadInput, path + ": width and height must be even, not " + std::to_string(rgb.width) + " x " +
                                     std::to_string(rgb.height)};
    }
    return rgb;
}

Grey readMask(const std::string& path, int32_t width, int32_t height) {
    Grey g;
    std::string why;
    if (!readPng(path, true, &g.pixels, &g.width, &g.height, &why)) throw Failure{kBadInput, path + ": " + why};
    // The masks go to the library beside the frame without any scaling, so each must match the
    // photo pixel for pixel.
    if (g.width != width || g.height != height) {
        throw Failure{kBadInput, path + ": " + std::to_string(g.width) + " x " + std::to_string(g.height) +
                                     ", the photo is " + std::to_string(width) + " x " + std::to_string(height)};
    }
    return g;
}

// The faces of a face file and the arrays their records point to.
struct Faces {
    // The three lists run in parallel: record i points into points[i] and confidences[i]. Moving
    // the struct keeps these pointers good, but a copy's records would still point into the
    // original's arrays.
    std::vector<BiltaFaceInfo> infos;
    std::vector<std::vector<int32_t>> points;
    std::vector<std::vector<float>> confidences;
};

// Succeeds only when the key holds an array of exactly n numbers. A missing key counts as no array
// and gives false; after a false return the content of out must not be used.
bool numbers(const cJSON* parent, const char* key, size_t n, std::vector<double>* out) {
    const cJSON* a = cJSON_GetObjectItemCaseSensitive(parent, key);
    if (!cJSON_IsArray(a) || static_cast<size_t>(cJSON_GetArraySize(a)) != n) return false;
    out->clear();
    for (const cJSON* v = a->child; v != nullptr; v = v->next) {
        if (!cJSON_IsNumber(v)) return false;
        out->push_back(v->valuedouble);
    }
    return true;
}

Faces readFaces(const std::string& path, int32_t width, int32_t height) {
    std::ifstream in(path);
    if (!in) throw Failure{kBadInput, path + ": " + std::strerror(errno)};
    std::stringstream text;
    text << in.rdbuf();
    cJSON* root = cJSON_Parse(text.str().c_str());
    if (root == nullptr) throw Failure{kBadInput, path + ": not JSON"};
    Faces faces;
    // Errors inside the loop are collected here instead of thrown, so that the JSON tree is
    // deleted on every path before the exception leaves.
    std::string why;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "faces");
    if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > MAX_FACE_NUM) {
        why = "\"faces\" must be an array of at most " + std::to_string(MAX_FACE_NUM) + " faces";
    }
    // Does not start if the list itself was refused. An empty array passes and yields no faces,
    // which is not an error.
    for (const cJSON* f = why.empty() ? list->child : nullptr; f != nullptr && why.empty(); f = f->next) {
        const std::string at = "face " + std::to_string(faces.infos.size()) + ": ";
        std::vector<double> box, conf, poses, angles(3);
        const char* angleKeys[3] = {"roll", "yaw", "pitch"};
        bool ok = numbers(f, "box", 4, &box) && numbers(f, "confidences", kConfidenceNum, &conf) &&
                  numbers(f, "keyPoses", 3, &poses);
        // Stops at the first missing or non-numeric angle, and does nothing if one of the arrays
        // above already failed.
        for (int i = 0; ok && i < 3; ++i) {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(f, angleKeys[i]);
            ok = cJSON_IsNumber(v);
            if (ok) angles[i] = v->valuedouble;
        }
        if (!ok) {
            why = at + "box (4), roll, yaw, pitch, confidences (" + std::to_string(kConfidenceNum) +
                  ") and keyPoses (3) expected";
            break;
        }
        const cJSON* pts = cJSON_GetObjectItemCaseSensitive(f, "points");
        const int n = cJSON_IsArray(pts) ? cJSON_GetArraySize(pts) : -1;
        // Anything that is not an array counts as -1, which the message shows as 0 points found.
        if (n != kPointNum) {
            why = at + std::to_string(kPointNum) + " points expected, found " + std::to_string(std::max(n, 0));
            break;
        }
        std::vector<int32_t> xy;
        for (const cJSON* p = pts->child; p != nullptr; p = p->next) {
            if (!cJSON_IsArray(p) || cJSON_GetArraySize(p) != 2 || !cJSON_IsNumber(p->child) ||
                !cJSON_IsNumber(p->child->next)) {
                why = at + "every point must be [x, y]";
                break;
            }
            // Coordinates are rounded to the nearest pixel and stored as x, y pairs, so a face
            // holds 2 * 103 = 206 integers.
            xy.push_back(static_cast<int32_t>(std::lround(p->child->valuedouble)));
            xy.push_back(static_cast<int32_t>(std::lround(p->child->next->valuedouble)));
        }
        // The break inside the point loop leaves only that loop; this one leaves the face loop
        // too, before a half-read face is stored.
        if (!why.empty()) break;
        // The box is left, top, right, bottom. Right and bottom may equal the photo's size: on a
        // 512 x 512 photo, [0, 0, 512, 512] is accepted, while a box whose left equals its right
        // is refused.
        if (box[0] < 0 || box[1] < 0 || box[2] > width || box[3] > height || box[0] >= box[2] || box[1] >= box[3]) {
            why = at + "the box must lie inside the photo";
            break;
        }
        BiltaFaceInfo info{};
        info.faceID = static_cast<int32_t>(faces.infos.size());
        for (int i = 0; i < 4; ++i) info.faceRect[i] = static_cast<int32_t>(box[i]);
        // The face as a whole takes the first of its eight confidences.
        info.confidence = static_cast<float>(conf[0]);
        // The casts drop the fraction, so a roll of 12.9 becomes 12; keyPoses below keeps its
        // fractions.
        info.roll = static_cast<int32_t>(angles[0]);
        info.yaw = static_cast<int32_t>(angles[1]);
        info.pitch = static_cast<int32_t>(angles[2]);
        info.keyPointNum = kPointNum;
        info.keyPointConfsNum = kConfidenceNum;
        for (int i = 0; i < 3; ++i) info.keyPoses[i] = static_cast<float>(poses[i]);
        info.keyPartNum = 1;
        info.keyPartType[0] = 1;
        info.keyPartPointNum[0] = kPointNum;
        faces.infos.push_back(info);
        faces.points.push_back(std::move(xy));
        faces.confidences.emplace_back(conf.begin(), conf.end());
    }
    cJSON_Delete(root);
    if (!why.empty()) throw Failure{kBadInput, path + ": " + why};
    // The pointers are set once all faces are stored, when the lists no longer grow.
    for (size_t i = 0; i < faces.infos.size(); ++i) {
        faces.infos[i].keyPoints = faces.points[i].data();
        faces.infos[i].keyPointConfs = faces.confidences[i].data();
    }
    return faces;
}

// Rounds first, then limits to 0..255: 84.97 gives 85, 255.5 gives 255 and -3 gives 0.
uint8_t clampByte(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(v)))); }

// Full-range BT.601; the chroma of each 2 x 2 block is the mean of its four pixels.
std::vector<uint8_t> rgbToNv21(const Rgb& rgb) {
    const int32_t w = rgb.width, h = rgb.height;
    // One byte of luma per pixel plus half as many of chroma: a 4 x 2 image takes 8 + 4 = 12
    // bytes.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
    for (int32_t i = 0; i < w * h; ++i) {
        const uint8_t* p = &rgb.pixels[static_cast<size_t>(i) * 3];
        out[i] = clampByte(0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]);
    }
    uint8_t* vu = out.data() + static_cast<size_t>(w) * h;
    for (int32_t y = 0; y < h / 2; ++y) {
        for (int32_t x = 0; x < w / 2; ++x) {
            float r = 0, g = 0, b = 0;
            for (int32_t k = 0; k < 4; ++k) {
                // k walks the block row by row: k / 2 is the row offset and k % 2 the column
                // offset, so k = 3 is the lower right pixel.
                const uint8_t* p = &rgb.pixels[(static_cast<size_t>(2 * y + k / 2) * w + 2 * x + k % 2) * 3];
                r += p[0], g += p[1], b += p[2];
            }
            r *= 0.25f, g *= 0.25f, b *= 0.25f;
            // V comes before U in NV21. Pure red (255, 0, 0) gives luma 76, V 255 after clamping
            // and U 85.
            vu[y * w + 2 * x] = clampByte(128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b);
            vu[y * w + 2 * x + 1] = clampByte(128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b);
        }
    }
    return out;
}

// The inverse of rgbToNv21, with each chroma pair repeated over its 2 x 2 block. Rounding and
// clamping lose a little: the 76, 255, 85 of pure red come back as (254, 0, 0).
Rgb nv21ToRgb(const std::vector<uint8_t>& nv21, int32_t w, int32_t h) {
    Rgb rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.pixels.resize(static_cast<size_t>(w) * h * 3);
    const uint8_t* vu = nv21.data() + static_cast<size_t>(w) * h;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float luma = nv21[static_cast<size_t>(y) * w + x];
            // Halving x and doubling it again lands on the V byte of the pair: columns 4 and 5
            // both read offsets 4 and 5 of the chroma row.
            const float v = vu[(y / 2) * w + (x / 2) * 2] - 128.0f, u = vu[(y / 2) * w + (x / 2) * 2 + 1] - 128.0f;
            uint8_t* p = &rgb.pixels[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = clampByte(luma + 1.402f * v);
            p[1] = clampByte(luma - 0.344136f * u - 0.714136f * v);
            p[2] = clampByte(luma + 1.772f * u);
        }
    }
    return rgb;
}

// The image only points into the vector, so the vector must outlive it and must not be resized
// meanwhile. The chroma plane starts right after w * h luma bytes, and its rows are also w bytes
// long.
VImage nv21Image(std::vector<uint8_t>* bytes, int32_t w, int32_t h) {
    VImage img{};
    img.format = kVIFormatNV21;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.data[0] = bytes->data();
    img.data[1] = bytes->data() + static_cast<size_t>(w) * h;
    img.stride[0] = img.stride[1] = w;
    return img;
}

// Points into the mask's own pixels like nv21Image, with a single plane and no row padding.
VImage greyImage(Grey* g) {
    VImage img{};
    img.format = kVIFormatGray;
    img.width = static_cast<uint32_t>(g->width);
    img.height = static_cast<uint32_t>(g->height);
    img.data[0] = g->pixels.data();
    img.stride[0] = g->width;
    return img;
}

void writePng(const std::string& path, const Rgb& rgb) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(rgb.width);
    image.height = static_cast<png_uint_32>(rgb.height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows are tightly packed, which is how Rgb stores
    // them.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.pixels.data(), 0, nullptr)) {
        throw Failure{kBadInput, path + ": " + image.message};
    }
}

// before | after | 128 + 8 (after - before), side by side.
Rgb comparison(const Rgb& before, const Rgb& after) {
    Rgb out;
    const int32_t w = before.width;
    out.width = 3 * w;
    out.height = before.height;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (int32_t y = 0; y < out.height; ++y) {
        uint8_t* row = &out.pixels[static_cast<size_t>(y) * out.width * 3];
        const uint8_t* b = &before.pixels[static_cast<size_t>(y) * w * 3];
        const uint8_t* a = &after.pixels[static_cast<size_t>(y) * w * 3];
        std::memcpy(row, b, static_cast<size_t>(w) * 3);
        std::memcpy(row + w * 3, a, static_cast<size_t>(w) * 3);
        // The bytes are subtracted as integers, so a darker result goes below mid-grey: +5 shows
        // as 168 and -5 as 88. Changes of 16 or more in either direction saturate.
        for (int32_t i = 0; i < w * 3; ++i) row[2 * w * 3 + i] = clampByte(128.0f + kDiffGain * (a[i] - b[i]));
    }
    return out;
}

// The library's log lines during one call: stderr goes to a scratch file meanwhile and is passed
// on unchanged afterwards.
class StderrCopy {
public:
    StderrCopy() : file_(std::tmpfile()) {
        // Text still buffered belongs to the time before the call, so it is flushed to the real
        // stderr before the descriptor is switched.
        std::fflush(stderr);
        // Without a scratch file nothing is redirected: saved_ stays -1, the log goes straight to
        // stderr and text() returns an empty string.
        saved_ = file_ != nullptr ? dup(STDERR_FILENO) : -1;
        if (saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
    }
    // Puts stderr back even when the scope is left without a call to text(); after such a call it
    // does nothing more.
    ~StderrCopy() { text(); }
    StderrCopy(const StderrCopy&) = delete;
    StderrCopy& operator=(const StderrCopy&) = delete;

    // Ends the copy (once) and returns what was written.
    const std::string& text() {
        if (saved_ >= 0) {
            // Pushes the last buffered lines into the scratch file; after the switch back they
            // would go to the real stderr and be missing from the copy.
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            // Marks the redirection as ended, so a second call skips this block and returns the
            // same text.
            saved_ = -1;
            // Both descriptors share one file position, which stands at the end after the writes.
            std::rewind(file_);
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof(buf), file_)) > 0;) text_.append(buf, n);
            std::fputs(text_.c_str(), stderr);
        }
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    FILE* file_;
    int saved_ = -1;
    std::string text_;
};

// Faces of the frame that the library left out: every way out logs "skip face[i]" or
// "bypass face[i]" (admission) or "face[i] erased before the graph".
int32_t facesLeftOut(const std::string& log) {
    // A set, because a face may be named by several lines but must count once.
    std::set<int32_t> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = std::string::npos;
        for (const char* mark : {"skip face[", "bypass face["}) {
            // The position just past the bracket is kept, where the index begins. The first phrase
            // that matches wins.
            if (at == std::string::npos && line.find(mark) != std::string::npos) at = line.find(mark) + std::strlen(mark);
        }
        if (at == std::string::npos && line.find("erased before the graph") != std::string::npos) {
            at = line.find("face[") + std::strlen("face[");
        }
        // atoi stops at the closing bracket, so "skip face[2]" adds 2.
        if (at != std::string::npos) out.insert(std::atoi(line.c_str() + at));
    }
    return static_cast<int32_t>(out.size());
}

// Prints the status before testing it, so the output also shows the call that failed; a nonzero
// status then ends the run through Failure.
void check(const char* call, int32_t status) {
    std::printf("%s: %d\n", call, status);
    if (status != 0) throw Failure{status, std::string(call) + " failed"};
}

struct Options {
    std::string dataDir = ZB_SAMPLE_DATA_DIR;
    // An empty image or config means not given; parse fills it in from the data folder.
    std::string image, config, outDir = ".";
    bool skinColour = false;
    int32_t slider = 100;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Failure{kBadInput, a + " needs a value"};
            return argv[++i];
        };
        if (a == "--skin-colour") {
            o.skinColour = true;
        } else if (a == "--data") {
            o.dataDir = value();
        } else if (a == "--image") {
            o.image = value();
        } else if (a == "--config") {
            o.config = value();
        } else if (a == "--out") {
            o.outDir = value();
        } else if (a == "--slider") {
            // atoi gives 0 for text that is not a number; no range is checked here.
            o.slider = std::atoi(value().c_str());
        } else {
            throw Failure{kBadInput, "unknown argument " + a +
                                         "; usage: zamu_bilta_example [--skin-colour] [--data DIR] [--image FILE] "
                                         "[--config FILE] [--out DIR] [--slider N]"};
        }
    }
    // Filled in after the loop, so that --data takes effect wherever it stands on the command
    // line.
    if (o.image.empty()) o.image = o.dataDir + "/astronaut.png";
    if (o.config.empty()) o.config = o.dataDir + "/skin_example.xml";
    return o;
}

// The library's calls from create to destroy on one frame; the handle goes on every path.
void runLibrary(const Options& o, const Faces& faces, std::vector<uint8_t>* frame, std::vector<uint8_t>* out,
                Grey* masks, int32_t w, int32_t h) {
    BiltaCreateParam create{};
    create.confPath = o.config.c_str();
    create.logLevel = 2;
    void* handle = zamuBiltaCreate(&create);
    std::printf("zamuBiltaCreate: %s\n", handle != nullptr ? "handle" : "null");
    // There is no status to pass on when creation fails, so the state error code stands in for it.
    if (handle == nullptr) throw Failure{BILTA_ERR_STATE, "zamuBiltaCreate failed on " + o.config};
    try {
        BiltaInitParam init{};
        init.format = kVIFormatNV21;
        init.width = w;
        init.height = h;
        init.isoValue = 100;
        init.luxIndex = 200.0f;
        init.drcGain = 1.0f;
        init.lensRatio = 1.0f;
        init.digitalZoom = 1.0f;
        init.uiZoom = 1.0f;
        init.faceNum = static_cast<int32_t>(faces.infos.size());
        // The library gets a pointer to the caller's records, which in turn point into the lists
        // of faces, so faces must stay alive and unchanged during the calls.
        init.pFaceInfos = faces.infos.data();
        int32_t slider = o.slider;
        check("zamuBiltaSetParam(slider)", zamuBiltaSetParam(handle, kBiltaKeySliderVal, &slider));
        check("zamuBiltaInit", zamuBiltaInit(handle, &init));
        BiltaProcParam proc{};
        proc.srcImg = nv21Image(frame, w, h);
        proc.dstImg = nv21Image(out, w, h);
        // The order is fixed by the array built in run: portrait, skin, hair.
        for (int i = 0; i < 3; ++i) proc.segMasks[i] = greyImage(&masks[i]);
        int32_t status;
        std::string log;
        {
            StderrCopy copy;
            // The status is only stored here and checked after the block, once stderr is back in
            // place, so a failure is reported on the real stream.
            status = zamuBiltaProcess(handle, &proc);
            log = copy.text();
        }
        check("zamuBiltaProcess", status);
        // Three faces of which the log names one, even twice, print as 2 of 3.
        std::printf("faces admitted: %d of %d\n", init.faceNum - facesLeftOut(log), init.faceNum);
        check("zamuBiltaUninit", zamuBiltaUninit(handle));
    } catch (...) {
        // Reached when any call above throws; the handle is destroyed and the first error travels
        // on.
        zamuBiltaDestroy(handle);
        throw;
    }
    // Outside the try block, so that a failing destroy is not followed by a second one on the same
    // handle.
    check("zamuBiltaDestroy", zamuBiltaDestroy(handle));
}

// The HSV engine in capture, in place on the library's output.
void runSkinColour(const Faces& faces, std::vector<uint8_t>* frame, int32_t w, int32_t h) {
    // The engine takes one flat array per kind, with the faces one after another, so the vectors
    // of each face are joined. Face i then starts at 206 * i in points, 8 * i in perFace and 3 * i
    // in angles.
    std::vector<int32_t> points;
    std::vector<float> perFace, angles;
    for (size_t i = 0; i < faces.infos.size(); ++i) {
        points.insert(points.end(), faces.points[i].begin(), faces.points[i].end());
        perFace.insert(perFace.end(), faces.confidences[i].begin(), faces.confidences[i].end());
        // The angles are cut to whole numbers towards zero: 3.7 becomes 3 and -3.7 becomes -3.
        for (float k : faces.infos[i].keyPoses) angles.push_back(static_cast<float>(static_cast<int32_t>(k)));
    }
    FaceOutlines outlines{points.data(), kPointNum, static_cast<int32_t>(faces.infos.size()), perFace.data(),
                          kConfidenceNum, angles.data(), 3};
    TORV_Handle* torv = nullptr;
    check("TORV_Create", TORV_Create(&torv, 0));
    try {
        TORV_Param param{};
        check("TORV_GetDefaultParam", TORV_GetDefaultParam(torv, &param));
        VImage img = nv21Image(frame, w, h);
        check("TORV_Preprocess", TORV_Preprocess(torv, &img, &outlines, nullptr));
        // Source and destination are the same image, so the frame is overwritten.
        check("TORV_RunSkinColor", TORV_RunSkinColor(torv, &img, &img, &param));
        TORV_OutputParam o{};
        check("TORV_GetOutputParam", TORV_GetOutputParam(torv, &o));
        std::printf(
            "skin HSV %.4f %.4f %.4f, offsets %.4f %.4f %.4f, ramp %.4f, Y clip %d..%d, fractions pale %.4f hue low "
            "%.4f hue high %.4f sat high %.4f, max HSV %.4f %.4f %.4f, min HSV %.4f %.4f %.4f, levels %d %d %d\n",
            o.f32SkinH, o.f32SkinS, o.f32SkinV, o.f32OffsetH, o.f32OffsetS, o.f32OffsetV, o.f32Ramp, o.i32YClipLow,
            o.i32YClipHigh, o.f32FracPale, o.f32FracHueLow, o.f32FracHueHigh, o.f32FracSatHigh, o.f32MaxH, o.f32MaxS,
            o.f32MaxV, o.f32MinH, o.f32MinS, o.f32MinV, o.param.i32LevelH, o.param.i32LevelS, o.param.i32LevelV);
    } catch (...) {
        // Frees the engine when a call above throws, then lets the first error go on; the normal
        // release stands outside the try block, so it cannot run twice.
        TORV_Release(torv);
        throw;
    }
    check("TORV_Release", TORV_Release(torv));
}

int run(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const BiltaVersion* version = zamuBiltaGetVersion();
    std::printf("%s, %s\n", version->versionText, TORV_GetVersion()->pVersion);

    const Rgb photo = readPhoto(o.image);
    const int32_t w = photo.width, h = photo.height;
    const Faces faces = readFaces(o.dataDir + "/faces.json", w, h);
    // The order matters, since runLibrary hands these over by position.
    Grey masks[3] = {readMask(o.dataDir + "/portrait_mask.png", w, h), readMask(o.dataDir + "/skin_mask.png", w, h),
                     readMask(o.dataDir + "/hair_mask.png", w, h)};
    // Opened only to report a missing or unreadable file with the system's reason; the library is
    // given the path, not this stream.
    std::ifstream conf(o.config);
    if (!conf) throw Failure{kBadInput, o.config + ": " + std::strerror(errno)};

    std::vector<uint8_t> frame = rgbToNv21(photo);
    std::vector<uint8_t> out(frame.size());
    runLibrary(o, faces, &frame, &out, masks, w, h);
    if (o.skinColour) runSkinColour(faces, &out, w, h);

    // The photo is also taken through NV21 and back, so the comparison shows what the engines
    // changed and not the loss of the colour conversion.
    const Rgb before = nv21ToRgb(frame, w, h), after = nv21ToRgb(out, w, h);
    const std::string outPath = o.outDir + "/out.png", comparePath = o.outDir + "/compare.png";
    // Both pictures are written in full under temporary names in the output folder and renamed
    // afterwards, so a failed write leaves the earlier results as they were.
    const std::string outTmp = outPath + ".tmp.png", compareTmp = comparePath + ".tmp.png";
    try {
        writePng(outTmp, after);
        writePng(compareTmp, comparison(before, after));
        if (std::rename(outTmp.c_str(), outPath.c_str()) != 0 ||
            std::rename(compareTmp.c_str(), comparePath.c_str()) != 0) {
            throw Failure{kBadInput, o.outDir + ": " + std::strerror(errno)};
        }
    } catch (...) {
        // After a successful rename the temporary name no longer exists, and the failed removal is
        // ignored.
        std::remove(outTmp.c_str());
        std::remove(compareTmp.c_str());
        throw;
    }
    std::printf("%s\n%s\n", outPath.c_str(), comparePath.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Only Failure is turned into a message and an exit status; another exception, such as one for
    // lack of memory, would end the program abnormally.
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "zamu_bilta_example: %s\n", f.message.c_str());
        // An exit status keeps 8 bits: a code that would read as success leaves as 1.
        return (f.code & 0xFF) != 0 ? f.code : 1;
    }
}
