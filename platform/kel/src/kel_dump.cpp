// Image and JSON dumps into the debugger's dump folder.
#include <cstdio>
#include <string>

#include "kel/kel_debugger.h"
#include "kel/kel_json.h"
#include "kel/kel_utils.h"

namespace kel {

namespace {

// Filled by planeShape from format and size alone; strides come in only when dumpImage walks the
// rows.
struct PlaneShape {
    int planes;
    uint32_t rowBytes[4];
    uint32_t rows[4];
};

// Bytes and rows of each plane as the dump writes them; planes 0 when the format is not dumpable.
PlaneShape planeShape(const VImage& img) {
    PlaneShape s {};
    uint32_t w = img.width, h = img.height;
    switch (img.format) {
        case kVIFormatGray: s = {1, {w}, {h}}; break;
        case kVIFormatGrayS16: case kVIFormatGrayU16: s = {1, {2 * w}, {h}}; break;
        case kVIFormatGrayS32: case kVIFormatGrayU32: case kVIFormatGrayFLOAT: s = {1, {4 * w}, {h}}; break;
        case kVIFormatB8G8R8: case kVIFormatR8G8B8: s = {1, {3 * w}, {h}}; break;
        case kVIFormatB8G8R8A8: case kVIFormatA8R8G8B8: case kVIFormatR8G8B8A8: s = {1, {4 * w}, {h}}; break;
        // Chroma rows round up so that an odd height keeps its last row: h = 5 gives 3.
        case kVIFormatNV12: case kVIFormatNV21: s = {2, {w, w}, {h, (h + 1) / 2}}; break;
        case kVIFormatI420: case kVIFormatYV12:
            s = {3, {w, (w + 1) / 2, (w + 1) / 2}, {h, (h + 1) / 2, (h + 1) / 2}};
            break;
        default: break;
    }
    return s;
}

// Some formats that planeShape can size, such as I420 and the 16-bit greys, also end up as "raw",
// so the extension alone does not identify them.
const char* extension(uint32_t format) {
    switch (format) {
        case kVIFormatGray: return "gray";
        case kVIFormatNV12: return "nv12";
        case kVIFormatNV21: return "nv21";
        case kVIFormatB8G8R8: return "bgr";
        case kVIFormatR8G8B8: return "rgb";
        default: return "raw";
    }
}

}  // namespace

std::string Debugger::dumpImage(const std::string& name, const VImage& image, bool flag) const {
    std::string folder = dumpPath();
    if (folder.empty() || !image.data[0] || !isDumpFileName(name)) return std::string();
    PlaneShape shape = planeShape(image);
    if (shape.planes == 0) {
        // Unknown layouts dump their first plane as bytes.
        shape = {1, {image.stride[0] > 0 ? static_cast<uint32_t>(image.stride[0]) : image.width}, {image.height}};
    }
    if (flag) shape.planes = 1;
    char suffix[96];
    std::snprintf(suffix, sizeof(suffix), "_%ux%u.%s", image.width, image.height, extension(image.format));
    std::string path = folder + "/" + dumpFilePrefix() + name + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::string();
    bool ok = true;
    for (int p = 0; p < shape.planes && ok; ++p) {
        // A null later plane ends the dump early but still counts as success, with the planes
        // before it in the file.
        if (!image.data[p]) break;
        for (uint32_t y = 0; y < shape.rows[p] && ok; ++y) {
            // Rows are written one at a time to leave stride padding out: a grey image of width
            // 640 and stride 704 writes 640 bytes per row. Widening y first keeps the offset
            // signed and 64-bit, which a negative stride needs.
            const uint8_t* row = image.data[p] + static_cast<int64_t>(y) * image.stride[p];
            ok = std::fwrite(row, 1, shape.rowBytes[p], f) == shape.rowBytes[p];
        }
    }
    // fclose stands first so that it runs even after a failed write; its result matters because
    // buffered data may fail to reach the file only here.
    ok = (std::fclose(f) == 0) && ok;
    return ok ? path : std::string();
}

// Success and failure both return text, so a caller cannot test for empty as with dumpImage; a
// short write counts as failure.
std::string Debugger::dumpJsonFile(const std::string& name, const JsonWriter& writer) const {
    std::string folder = dumpPath();
    if (folder.empty()) return "dump path not set";
    if (!isDumpFileName(name)) return "dump name refused: " + name;
    std::string path = folder + "/" + dumpFilePrefix() + name + ".json";
    std::string text = writer.toString(true);
    if (FileOps::write(path, text.data(), static_cast<int64_t>(text.size())) != static_cast<int64_t>(text.size())) {
        return "failed to write " + path;
    }
    return path;
}

}  // namespace kel
