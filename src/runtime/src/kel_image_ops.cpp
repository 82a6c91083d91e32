// Image descriptors: format table, one-block images, the owning temporary, text helpers and the
// debug drawing of the overlay. Logs with the tag "ALGO_BASE".
#include "runtime/kel_image_ops.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"

// The ## before __VA_ARGS__ drops the comma when a call passes no values, as IMG_LOGE("invalid
// param!") does.
#define IMG_LOGV(fmt, ...) KEL_LOG_TAG(2, "ALGO_BASE", fmt, ##__VA_ARGS__)
#define IMG_LOGE(fmt, ...) KEL_LOG_TAG(6, "ALGO_BASE", fmt, ##__VA_ARGS__)
// On failure this logs the text of the condition and returns ret from the enclosing function, so
// it fits only functions that return a value; rotatePlane returns void and spells its check out.
// The do/while makes the macro a single statement, so it also works between an if and its else.
#define IMG_CHECK_RET(cond, ret)                        \
    do {                                                \
        if (!(cond)) {                                  \
            IMG_LOGE("check cond '%s' failed!", #cond); \
            return ret;                                 \
        }                                               \
    } while (0)

namespace {

// Largest block an image may take: strides are i32 and sizes travel as signed 32-bit values.
constexpr int64_t kMaxImageBytes = 0x7fffffff;

// Every plane of a format shares one stride, which is why a chroma plane of half width and half
// height counts as a quarter of the rows: for 640x480 I420, 320 * 240 = 76800 bytes equals 120
// rows of 640.
enum RowRule : uint8_t { kRowsFull, kRowsHalf, kRowsQuarter };

// createImg derives the whole layout from one such record, so a new format needs just a row in
// kFormats to become creatable. The drawing functions keep their own lists of accepted formats.
struct FormatInfo {
    uint32_t code;
    const char* name;
    // May be 0 for a listed format, and bytesPerPixel then returns the same 0 as for an unknown
    // code. Strides do not depend on it; they come from strideMul and strideDiv.
    uint32_t bpp;
    int planes;         // 0: not creatable
    uint32_t strideMul;  // stride of every plane = width * strideMul / strideDiv
    uint32_t strideDiv;
    // Only the first "planes" entries are read.
    RowRule rows[3];  // rows of planes 0, 1, 2
};

// The search takes the first match, so each code may appear once. Entries with 0 planes give a
// format a printable name while createImg still refuses it.
constexpr FormatInfo kFormats[] = {
    {kVIFormatB8G8R8, "B8G8R8", 3, 1, 3, 1, {kRowsFull}},
    {kVIFormatR8G8B8, "R8G8B8", 3, 1, 3, 1, {kRowsFull}},
    {kVIFormatB8G8R8A8, "B8G8R8A8", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatA8R8G8B8, "A8R8G8B8", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatR8G8B8A8, "R8G8B8A8", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatI420, "I420", 0, 3, 1, 1, {kRowsFull, kRowsQuarter, kRowsQuarter}},
    {kVIFormatGray, "Gray", 1, 1, 1, 1, {kRowsFull}},
    {kVIFormatNV12, "NV12", 1, 2, 1, 1, {kRowsFull, kRowsHalf}},
    {kVIFormatNV21, "NV21", 1, 2, 1, 1, {kRowsFull, kRowsHalf}},
    {kVIFormatYUV, "YUV", 0, 3, 1, 1, {kRowsFull, kRowsFull, kRowsFull}},
    {kVIFormatYV12, "YV12", 0, 3, 1, 1, {kRowsFull, kRowsQuarter, kRowsQuarter}},
    {kVIFormatGrayS32, "GrayS32", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatGrayS16, "GrayS16", 2, 1, 2, 1, {kRowsFull}},
    // The 4-byte grey format keeps the printed name of the 16-bit one; log readers know it so.
    {kVIFormatGrayU32, "GrayS16", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatGrayU16, "GrayU16", 2, 1, 2, 1, {kRowsFull}},
    {kVIFormatGrayFLOAT, "GrayFLOAT", 4, 1, 4, 1, {kRowsFull}},
    {kVIFormatB8G8R8_P, "B8G8R8_P", 0, 3, 1, 1, {kRowsFull, kRowsFull, kRowsFull}},
    {kVIFormatR8G8B8_P, "R8G8B8_P", 0, 3, 1, 1, {kRowsFull, kRowsFull, kRowsFull}},
    {kVIFormatR16G16B16_P, "R16G16B16_P", 0, 3, 2, 1, {kRowsFull, kRowsFull, kRowsFull}},
    {kVIFormatR12G12B12P_P, "R12G12B12P_P", 0, 3, 3, 2, {kRowsFull, kRowsFull, kRowsFull}},
    {kVIFormatR16G16B16, "R16G16B16", 6, 1, 6, 1, {kRowsFull}},
    {kVIFormatRF32GF32BF32, "RF32GF32BF32", 12, 1, 12, 1, {kRowsFull}},
    // 4:2:2 semi-planar: interleaved chroma of full height after the luma.
    {kVIFormatYUV_422_SP, "YUV_422_SP", 0, 2, 1, 1, {kRowsFull, kRowsFull}},
    {kVIFormatYVU_422_SP, "YVU_422_SP", 0, 2, 1, 1, {kRowsFull, kRowsFull}},
    {kVIFormatYUYV_422, "YUYV_422", 0, 1, 2, 1, {kRowsFull}},
    {kVIFormatYVYU_422, "YVYU_422", 0, 1, 2, 1, {kRowsFull}},
    {kVIFormatP010, "P010", 0, 2, 2, 1, {kRowsFull, kRowsHalf}},
    {kVIFormatP016, "P016", 0, 2, 2, 1, {kRowsFull, kRowsHalf}},
    {kVIFormatUBWC, "UBWC", 0, 0, 0, 1, {kRowsFull}},
    {kVIFormatRawUnpacked14C4, "RawUnpacked14C4", 0, 0, 0, 1, {kRowsFull}},
};

// The result points into the constant table and stays valid for the whole run. An unknown code
// gives null, which callers have to test.
const FormatInfo* findFormat(uint32_t format) {
    for (const FormatInfo& f : kFormats) {
        if (f.code == format) return &f;
    }
    return nullptr;
}

// Returns a string literal and never null, so the result can go straight into a %s without
// allocating; deleteImg relies on that.
const char* nameOf(uint32_t format) {
    const FormatInfo* f = findFormat(format);
    return f ? f->name : "UNKNOWN";
}

// Rounds up so that a partial row still gets storage: height 5 gives 3 rows for kRowsHalf and 2
// for kRowsQuarter. The 64-bit height keeps the added 1 or 3 from wrapping at the largest 32-bit
// value.
int64_t rowsOf(RowRule rule, int64_t height) {
    switch (rule) {
        case kRowsHalf:
            return (height + 1) >> 1;
        case kRowsQuarter:
            return (height + 3) >> 2;
        default:
            return height;
    }
}

// Built-in 8x16 font. The sheet below holds the glyphs 0x20 to 0x7f, eight per band, twelve art
// rows each ('#' ink); the art lands on rows 2 to 13 of the 16-row cell. Codes below 0x20 are
// blank; codes from 0x80 take the box of 0x7f.
constexpr int kFontArtRows = 12;
// kFontArtTop + kFontArtRows must not exceed 16, the rows of a glyph in FontTable. At 2 + 12 = 14,
// rows 14 and 15 stay blank.
constexpr int kFontArtTop = 2;
constexpr int kFontFirst = 0x20;
constexpr int kFontBox = 0x7f;

// buildFont parses this text at run time, so its layout matters: a glyph is eight characters wide,
// glyphs start nine characters apart, and lines starting with ';' are headings that do not count.
// One art line too many or too few would shift every glyph after it.
const char* const kFontSheet = R"font(
; 20       21 !     22 "     23 #     24 $     25 %     26 &     27 '
........ ........ ........ ........ ........ ........ ........ ........
........ ...#.... ..#.#... ........ ...#.... .##..... ..##.... ...#....
........ ...#.... ..#.#... ..#.#... ..####.. .##..#.. .#..#... ...#....
........ ...#.... ..#.#... ..#.#... .#.#.... ....#... .#..#... ..#.....
........ ...#.... ........ .#####.. .#.#.... ....#... ..##.... ........
........ ...#.... ........ ..#.#... ..###... ...#.... .#.#..#. ........
........ ...#.... ........ .#####.. ...#.#.. ..#..... .#..#.#. ........
........ ...#.... ........ ..#.#... ...#.#.. ..#..... .#...#.. ........
........ ........ ........ ..#.#... .####... .#..##.. .#..#.#. ........
........ ...#.... ........ ........ ...#.... ....##.. ..##...# ........
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 28 (     29 )     2a *     2b +     2c ,     2d -     2e .     2f /
........ ........ ........ ........ ........ ........ ........ ........
....#... ..#..... ........ ........ ........ ........ ........ .....#..
...#.... ...#.... ........ ........ ........ ........ ........ .....#..
..#..... ....#... ...#.... ...#.... ........ ........ ........ ....#...
..#..... ....#... .#.#.#.. ...#.... ........ ........ ........ ....#...
..#..... ....#... ..###... .#####.. ........ .#####.. ........ ...#....
..#..... ....#... .#.#.#.. ...#.... ........ ........ ........ ..#.....
..#..... ....#... ...#.... ...#.... ........ ........ ........ ..#.....
...#.... ...#.... ........ ........ ...##... ........ ...##... .#......
....#... ..#..... ........ ........ ...##... ........ ...##... .#......
........ ........ ........ ........ ....#... ........ ........ ........
........ ........ ........ ........ ...#.... ........ ........ ........
; 30 0     31 1     32 2     33 3     34 4     35 5     36 6     37 7
........ ........ ........ ........ ........ ........ ........ ........
..###... ...#.... ..###... ..###... ....#... .#####.. ...##... .#####..
.#...#.. ..##.... .#...#.. .#...#.. ...##... .#...... ..#..... .....#..
.#...#.. .#.#.... .....#.. .....#.. ..#.#... .#...... .#...... ....#...
.#..##.. ...#.... .....#.. .....#.. .#..#... .####... .#...... ....#...
.#.#.#.. ...#.... ....#... ...##... .#..#... .....#.. .####... ...#....
.##..#.. ...#.... ...#.... .....#.. .#####.. .....#.. .#...#.. ...#....
.#...#.. ...#.... ..#..... .....#.. ....#... .....#.. .#...#.. ..#.....
.#...#.. ...#.... .#...... .#...#.. ....#... .#...#.. .#...#.. ..#.....
..###... .#####.. .#####.. ..###... ....#... ..###... ..###... ..#.....
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 38 8     39 9     3a :     3b ;     3c <     3d =     3e >     3f ?
........ ........ ........ ........ ........ ........ ........ ........
..###... ..###... ........ ........ ........ ........ ........ ..###...
.#...#.. .#...#.. ........ ........ .....#.. ........ .#...... .#...#..
.#...#.. .#...#.. ...##... ...##... ....#... ........ ..#..... .....#..
.#...#.. .#...#.. ...##... ...##... ...#.... .#####.. ...#.... ....#...
..###... ..####.. ........ ........ ..#..... ........ ....#... ...#....
.#...#.. .....#.. ........ ........ ...#.... .#####.. ...#.... ...#....
.#...#.. .....#.. ...##... ...##... ....#... ........ ..#..... ...#....
.#...#.. ....#... ...##... ...##... .....#.. ........ .#...... ........
..###... ..##.... ........ ....#... ........ ........ ........ ...#....
........ ........ ........ ...#.... ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 40 @     41 A     42 B     43 C     44 D     45 E     46 F     47 G
........ ........ ........ ........ ........ ........ ........ ........
..###... ..###... .####... ..###... .####... .#####.. .#####.. ..###...
.#...#.. .#...#.. .#...#.. .#...#.. .#...#.. .#...... .#...... .#...#..
.#..##.. .#...#.. .#...#.. .#...... .#...#.. .#...... .#...... .#......
.#.#.#.. .#...#.. .#...#.. .#...... .#...#.. .#...... .#...... .#......
.#.#.#.. .#####.. .####... .#...... .#...#.. .####... .####... .#..##..
.#..##.. .#...#.. .#...#.. .#...... .#...#.. .#...... .#...... .#...#..
.#...... .#...#.. .#...#.. .#...... .#...#.. .#...... .#...... .#...#..
.#...#.. .#...#.. .#...#.. .#...#.. .#...#.. .#...... .#...... .#...#..
..###... .#...#.. .####... ..###... .####... .#####.. .#...... ..####..
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 48 H     49 I     4a J     4b K     4c L     4d M     4e N     4f O
........ ........ ........ ........ ........ ........ ........ ........
.#...#.. ..###... ....###. .#...#.. .#...... #.....#. .#...#.. ..###...
.#...#.. ...#.... .....#.. .#...#.. .#...... ##...##. .##..#.. .#...#..
.#...#.. ...#.... .....#.. .#..#... .#...... #.#.#.#. .##..#.. .#...#..
.#...#.. ...#.... .....#.. .#.#.... .#...... #..#..#. .#.#.#.. .#...#..
.#####.. ...#.... .....#.. .##..... .#...... #.....#. .#.#.#.. .#...#..
.#...#.. ...#.... .....#.. .#.#.... .#...... #.....#. .#..##.. .#...#..
.#...#.. ...#.... .....#.. .#..#... .#...... #.....#. .#..##.. .#...#..
.#...#.. ...#.... .#...#.. .#...#.. .#...... #.....#. .#...#.. .#...#..
.#...#.. ..###... ..###... .#...#.. .#####.. #.....#. .#...#.. ..###...
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 50 P     51 Q     52 R     53 S     54 T     55 U     56 V     57 W
........ ........ ........ ........ ........ ........ ........ ........
.####... ..###... .####... ..###... .#####.. .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .#...#.. .#...#.. ...#.... .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .#...#.. .#...... ...#.... .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .#...#.. .#...... ...#.... .#...#.. .#...#.. #.....#.
.####... .#...#.. .####... ..###... ...#.... .#...#.. .#...#.. #.....#.
.#...... .#...#.. .#.#.... .....#.. ...#.... .#...#.. .#...#.. #..#..#.
.#...... .#.#.#.. .#..#... .....#.. ...#.... .#...#.. ..#.#... #.#.#.#.
.#...... .#..#... .#...#.. .#...#.. ...#.... .#...#.. ..#.#... ##...##.
.#...... ..##.#.. .#...#.. ..###... ...#.... ..###... ...#.... #.....#.
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
; 58 X     59 Y     5a Z     5b [     5c \     5d ]     5e ^     5f _
........ ........ ........ ........ ........ ........ ........ ........
.#...#.. .#...#.. .#####.. ..###... .#...... ..###... ...#.... ........
.#...#.. .#...#.. .....#.. ..#..... .#...... ....#... ..#.#... ........
..#.#... ..#.#... ....#... ..#..... ..#..... ....#... .#...#.. ........
..#.#... ..#.#... ....#... ..#..... ..#..... ....#... ........ ........
...#.... ...#.... ...#.... ..#..... ...#.... ....#... ........ ........
..#.#... ...#.... ..#..... ..#..... ....#... ....#... ........ ........
..#.#... ...#.... ..#..... ..#..... ....#... ....#... ........ ........
.#...#.. ...#.... .#...... ..#..... .....#.. ....#... ........ ........
.#...#.. ...#.... .#####.. ..###... .....#.. ..###... ........ ........
........ ........ ........ ........ ........ ........ ........ #######.
........ ........ ........ ........ ........ ........ ........ ........
; 60 `     61 a     62 b     63 c     64 d     65 e     66 f     67 g
........ ........ ........ ........ ........ ........ ........ ........
..#..... ........ .#...... ........ .....#.. ........ ...##... ........
...#.... ........ .#...... ........ .....#.. ........ ..#..#.. ........
........ ........ .#...... ........ .....#.. ........ ..#..... ........
........ ..###... .####... ..###... ..####.. ..###... .####... ..####..
........ .....#.. .#...#.. .#...#.. .#...#.. .#...#.. ..#..... .#...#..
........ ..####.. .#...#.. .#...... .#...#.. .#####.. ..#..... .#...#..
........ .#...#.. .#...#.. .#...... .#...#.. .#...... ..#..... .#...#..
........ .#...#.. .#...#.. .#...#.. .#...#.. .#...#.. ..#..... .#...#..
........ ..####.. .####... ..###... ..####.. ..###... ..#..... ..####..
........ ........ ........ ........ ........ ........ ........ .....#..
........ ........ ........ ........ ........ ........ ........ ..###...
; 68 h     69 i     6a j     6b k     6c l     6d m     6e n     6f o
........ ........ ........ ........ ........ ........ ........ ........
.#...... ........ ........ .#...... ..##.... ........ ........ ........
.#...... ...#.... ....#... .#...... ...#.... ........ ........ ........
.#...... ........ ........ .#...... ...#.... ........ ........ ........
.#.##... ..##.... ...##... .#...#.. ...#.... ###.##.. .#.##... ..###...
.##..#.. ...#.... ....#... .#..#... ...#.... #..#..#. .##..#.. .#...#..
.#...#.. ...#.... ....#... .###.... ...#.... #..#..#. .#...#.. .#...#..
.#...#.. ...#.... ....#... .#..#... ...#.... #..#..#. .#...#.. .#...#..
.#...#.. ...#.... ....#... .#...#.. ...#.... #..#..#. .#...#.. .#...#..
.#...#.. ..###... ....#... .#...#.. ..###... #..#..#. .#...#.. ..###...
........ ........ .#..#... ........ ........ ........ ........ ........
........ ........ ..##.... ........ ........ ........ ........ ........
; 70 p     71 q     72 r     73 s     74 t     75 u     76 v     77 w
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ........ ........ ........ ........
........ ........ ........ ........ ..#..... ........ ........ ........
........ ........ ........ ........ ..#..... ........ ........ ........
.####... ..####.. .#.##... ..####.. .####... .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .##..#.. .#...... ..#..... .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .#...... ..###... ..#..... .#...#.. .#...#.. #.....#.
.#...#.. .#...#.. .#...... .....#.. ..#..... .#...#.. ..#.#... #..#..#.
.#...#.. .#...#.. .#...... .....#.. ..#..... .#...#.. ..#.#... #.#.#.#.
.####... ..####.. .#...... .####... ...##... ..####.. ...#.... .#...#..
.#...... .....#.. ........ ........ ........ ........ ........ ........
.#...... .....#.. ........ ........ ........ ........ ........ ........
; 78 x     79 y     7a z     7b {     7c |     7d }     7e ~     7f
........ ........ ........ ........ ........ ........ ........ #######.
........ ........ ........ ....##.. ...#.... .##..... ........ #.....#.
........ ........ ........ ...#.... ...#.... ...#.... ........ #.....#.
........ ........ ........ ...#.... ...#.... ...#.... ........ #.....#.
.#...#.. .#...#.. .#####.. ...#.... ...#.... ...#.... ..##..#. #.....#.
..#.#... .#...#.. ....#... ..#..... ...#.... ....#... .#..##.. #.....#.
...#.... .#...#.. ...#.... ...#.... ...#.... ...#.... ........ #.....#.
...#.... .#...#.. ..#..... ...#.... ...#.... ...#.... ........ #.....#.
..#.#... .#...#.. .#...... ...#.... ...#.... ...#.... ........ #.....#.
.#...#.. ..####.. .#####.. ....##.. ...#.... .##..... ........ #.....#.
........ .....#.. ........ ........ ...#.... ........ ........ #.....#.
........ ..###... ........ ........ ........ ........ ........ #######.
)font";

using FontTable = std::array<std::array<uint8_t, 16>, 256>;

// The running count artRow alone decides where a line lands: divided by 12 it gives the band, and
// the remainder gives the row. For 'A' (0x41) the band is 4 and k is 1, since 32 + 4 * 8 + 1 = 65.
// Art row 49 is row 1 of that band, so its "..###..." is stored as 0x38 in cell row 3.
FontTable buildFont() {
    FontTable font{};
    int artRow = 0;  // art rows read so far
    const char* p = kFontSheet;
    while (*p) {
        const char* end = std::strchr(p, '\n');
        if (!end) end = p + std::strlen(p);
        // The raw string opens with a newline, so its first line is empty. Neither empty lines nor
        // headings may advance artRow.
        if (end > p && *p != ';') {
            const int band = artRow / kFontArtRows;
            const int row = artRow % kFontArtRows + kFontArtTop;
            // A glyph is read only if all its eight characters lie before end, so a short line
            // leaves the missing glyphs blank in that row.
            for (int k = 0; k < 8 && p + k * 9 + 8 <= end; ++k) {
                uint8_t bits = 0;
                for (int c = 0; c < 8; ++c) {
                    // The leftmost character goes to the highest bit, the order in which drawGlyph
                    // tests them.
                    if (p[k * 9 + c] == '#') bits |= static_cast<uint8_t>(0x80 >> c);
                }
                const int code = kFontFirst + band * 8 + k;
                // Keeps extra bands from writing past the table. The twelve bands present end at
                // 32 + 11 * 8 + 7 = 127.
                if (code < 256) font[code][row] = bits;
            }
            ++artRow;
        }
        // Steps over the newline, but stays on the terminator so that the loop ends there.
        p = *end ? end + 1 : end;
    }
    // Has to follow the parsing, because it copies the finished box glyph.
    for (int code = kFontBox + 1; code < 256; ++code) font[code] = font[kFontBox];
    return font;
}

// The local static is built on the first call, and the language makes other threads wait until
// that is done. Afterwards the table is only read.
const FontTable& fontTable() {
    static const FontTable table = buildFont();
    return table;
}

// View of one plane, with 64-bit fields so that y * stride is not computed in 32 bits. row()
// checks no bounds; callers clip y first. width counts pixels, so drawPoints multiplies x by 3 for
// the three-byte formats.
struct Plane {
    uint8_t* data;
    int64_t stride;
    int64_t width;
    int64_t height;
    uint8_t* row(int64_t y) const { return data + y * stride; }
};

// One glyph in a cell of 16s x 32s pixels at (x, y); the cell lies inside the plane.
void drawGlyph(const Plane& plane, int64_t x, int64_t y, uint8_t code, int64_t s) {
    const int64_t cellW = 16 * s;
    const int64_t cellH = 32 * s;
    // The whole cell is averaged before anything is drawn, so the ink is chosen against the
    // background and not against strokes already written.
    int64_t sum = 0;
    for (int64_t r = 0; r < cellH; ++r) {
        const uint8_t* src = plane.row(y + r) + x;
        for (int64_t c = 0; c < cellW; ++c) sum += src[c];
    }
    // The integer division drops the fraction: an average of 127.9 counts as 127 and gives white
    // ink, while 128 gives black.
    const uint8_t ink = sum / (cellW * cellH) < 128 ? 255 : 0;
    const std::array<uint8_t, 16>& glyph = fontTable()[code];
    // Each font bit becomes a square of 2s pixels, so the 8x16 glyph fills the cell exactly: with
    // s = 2 the block is 4 and the cell 32 x 64.
    const int64_t block = 2 * s;
    for (int gr = 0; gr < 16; ++gr) {
        for (int gc = 0; gc < 8; ++gc) {
            // Clear bits write nothing, so the picture shows through between the strokes.
            if (!(glyph[gr] & (0x80 >> gc))) continue;
            for (int64_t r = 0; r < block; ++r) {
                std::memset(plane.row(y + gr * block + r) + x + gc * block, ink, static_cast<size_t>(block));
            }
        }
    }
}

// Covers x0 up to but not including x1. The test matters because clipping can leave x1 below x0,
// and the negative length would become a huge size_t.
void fillSpan(uint8_t* row, int64_t x0, int64_t x1, uint8_t value) {
    if (x1 > x0) std::memset(row + x0, value, static_cast<size_t>(x1 - x0));
}

}  // namespace

uint32_t bytesPerPixel(uint32_t format) {
    const FormatInfo* f = findFormat(format);
    return f ? f->bpp : 0;
}

std::string formatName(uint32_t format) { return nameOf(format); }

// Puts all planes back to back in one block. For 641x481 NV12 both planes get stride 648 and have
// 481 and 241 rows, so the block takes 648 * 722 = 467856 bytes and the chroma starts at offset
// 648 * 481 = 311688. Returns 0 on success, 3 for a null out, 4 for a refused format or size, and
// 5 when allocation fails. The caller then owns the block and releases it through deleteImg with
// the same allocator.
int createImg(kel::MemAlloctor* allocator, uint32_t width, uint32_t height, uint32_t format, ImageLayout* out) {
    IMG_CHECK_RET(out, 3);
    // Cleared first, so each later failure leaves null pointers and zero sizes behind.
    std::memset(out, 0, sizeof(*out));

    const FormatInfo* f = findFormat(format);
    // An unknown code counts as 0 planes. The loop below then never touches the null f, and the
    // code meets the same refusal as a listed format that is not creatable.
    const int planes = f ? f->planes : 0;
    int64_t stride[4] = {};
    int64_t rows[4] = {};
    for (int i = 0; i < planes; ++i) {
        // Widened before the multiplication, since a large 32-bit width times 12 would wrap.
        const int64_t s = static_cast<int64_t>(width) * f->strideMul / f->strideDiv;
        // Adding 7 and clearing the low three bits rounds up to a multiple of 8: 641 becomes 648,
        // and 640 stays 640.
        stride[i] = (s + 7) & ~int64_t{7};
        rows[i] = rowsOf(f->rows[i], height);
    }

    // Sizes in 64 bits: a block the records cannot describe is refused like a format.
    bool fits = stride[0] <= kMaxImageBytes && rows[0] <= kMaxImageBytes;
    int64_t dataSize = 0;
    // All planes share the stride of plane 0 and none has more rows, so the test on plane 0 bounds
    // each product below 2^62. The 64-bit sum therefore cannot overflow before fits is updated,
    // and the loop stops at the first plane that passes the limit.
    for (int i = 0; fits && i < planes; ++i) {
        dataSize += stride[i] * rows[i];
        fits = dataSize <= kMaxImageBytes;
    }
    // A zero width shows up as stride 0. A zero height leaves the stride intact and would ask for
    // an empty block, so it has its own test.
    if (planes == 0 || stride[0] == 0 || height == 0 || !fits) {
        IMG_LOGE("unsupported format! format 0x%x width %u height %u planeNum %d stride %lld scanline %lld", format,
                 width, height, planes, static_cast<long long>(stride[0]), static_cast<long long>(rows[0]));
        return 4;
    }

    IMG_LOGV("createImg memAlloctor %p width %d height %d format 0x%x stride %d scanline %d planeNum %d dataSize %d",
             static_cast<void*>(allocator), static_cast<int>(width), static_cast<int>(height), format,
             static_cast<int>(stride[0]), static_cast<int>(rows[0]), planes, static_cast<int>(dataSize));
    // A null allocator means the C heap, and deleteImg makes the same choice. The casts keep the
    // value, because dataSize is at most kMaxImageBytes here.
    void* block = allocator ? allocator->malloc(static_cast<long>(dataSize)) : std::malloc(static_cast<size_t>(dataSize));
    if (!block) {
        IMG_LOGE("malloc memory failed! memAlloctor %p dataSize %d", static_cast<void*>(allocator),
                 static_cast<int>(dataSize));
        return 5;
    }
    IMG_LOGV(
        "createImg memAlloctor %p width %d height %d format 0x%x stride %d scanline %d planeNum %d dataSize %d data %p",
        static_cast<void*>(allocator), static_cast<int>(width), static_cast<int>(height), format,
        static_cast<int>(stride[0]), static_cast<int>(rows[0]), planes, static_cast<int>(dataSize), block);

    VImage& img = out->image;
    img.format = format;
    img.width = width;
    img.height = height;
    // Plane 0 starts at the address of the block itself, which is what deleteImg later frees. The
    // narrowing casts in the loop lose nothing, thanks to the size check above.
    uint8_t* plane = static_cast<uint8_t*>(block);
    for (int i = 0; i < planes; ++i) {
        img.data[i] = plane;
        img.stride[i] = static_cast<int32_t>(stride[i]);
        out->scanline[i] = static_cast<uint32_t>(rows[i]);
        plane += stride[i] * rows[i];
    }
    out->dataSize = static_cast<uint32_t>(dataSize);
    return 0;
}

// For callers that need just the descriptor: the row counts and the total size are dropped, and
// the codes of createImg are passed on. Ownership of the block goes to out, which stays zeroed on
// failure.
int createImage(kel::MemAlloctor* allocator, uint32_t width, uint32_t height, uint32_t format, VImage* out) {
    IMG_CHECK_RET(out, 3);
    std::memset(out, 0, sizeof(*out));
    ImageLayout layout;
    const int ret = createImg(allocator, width, height, format, &layout);
    if (ret == 0) *out = layout.image;
    return ret;
}

// A null img, or one without data, is not an error and also returns 0. The allocator must be the
// one used for creation, with null standing for the C heap. Only data[0] is freed, as the other
// planes lie in the same block.
int deleteImg(kel::MemAlloctor* allocator, VImage* img) {
    if (!img) return 0;
    if (img->data[0]) {
        // The text of imageToString without its string: a release must not allocate.
        IMG_LOGV("deleteImg memAlloctor %p img wid %4d hei %4d str %4d data %p %p fmt %s", static_cast<void*>(allocator),
                 static_cast<int>(img->width), static_cast<int>(img->height), img->stride[0],
                 static_cast<void*>(img->data[0]), static_cast<void*>(img->data[1]), nameOf(img->format));
        if (allocator) {
            allocator->free(img->data[0]);
        } else {
            std::free(img->data[0]);
        }
    }
    // Dropping the pointers makes a second call with the same descriptor free nothing. Copies of
    // the descriptor still hold the old address and must not be used any more.
    std::memset(img, 0, sizeof(*img));
    return 0;
}

// A constructor cannot return the code of createImg, so callers look at data[0] afterwards, as
// drawText does; format and size keep the requested values even on failure. The leading :: selects
// the free function, which the member of the same name would otherwise hide.
ImageBuffer::ImageBuffer(kel::MemAlloctor* alloc, uint32_t w, uint32_t h, uint32_t fmt)
    : format(fmt), width(w), height(h), bytesPerPixel(::bytesPerPixel(fmt)), allocator(alloc), owned(true) {
    ImageLayout layout;
    if (createImg(alloc, w, h, fmt, &layout) != 0) return;
    for (int i = 0; i < 4; ++i) {
        // Stride 0 marks a plane that the format lacks, since createImg zeroes the layout first.
        if (layout.image.stride[i] == 0) continue;
        stride[i] = static_cast<uint32_t>(layout.image.stride[i]);
        data[i] = layout.image.data[i];
        scanline[i] = layout.scanline[i];
        // Fits in 32 bits, because createImg limits the sum of all planes to kMaxImageBytes.
        planeSize[i] = stride[i] * scanline[i];
    }
}

// Releases through a temporary descriptor, so deleteImg clears that one and not the members.
// Descriptors obtained earlier from image() dangle from here on.
ImageBuffer::~ImageBuffer() {
    if (owned && data[0]) {
        VImage img = image();
        deleteImg(allocator, &img);
    }
}

// The result borrows the memory of this object: it must not be used after the buffer is gone, and
// passing it to deleteImg would free an owned block twice.
VImage ImageBuffer::image() const {
    VImage img{};
    img.format = format;
    img.width = width;
    img.height = height;
    for (int i = 0; i < 4; ++i) {
        if (!data[i]) continue;
        img.data[i] = data[i];
        img.stride[i] = static_cast<int32_t>(stride[i]);
    }
    return img;
}

// deleteImg repeats this layout in its own log call, so a change here belongs there too. snprintf
// cuts the text at 127 characters.
std::string imageToString(const VImage& img) {
    char text[128];
    std::snprintf(text, sizeof(text), "wid %4d hei %4d str %4d data %p %p fmt %s", static_cast<int>(img.width),
                  static_cast<int>(img.height), img.stride[0], static_cast<void*>(img.data[0]),
                  static_cast<void*>(img.data[1]), nameOf(img.format));
    return text;
}

// Expects left, top, right, bottom: {10, 20, 110, 70} prints w 100 h 50. The subtraction runs in
// 64 bits because extreme coordinates would overflow an int, which is undefined.
std::string rectToString(const int rect[4]) {
    char text[128];
    std::snprintf(text, sizeof(text), "ltrd %4d %4d %4d %4d w %4d h %4d", rect[0], rect[1], rect[2], rect[3],
                  static_cast<int>(static_cast<int64_t>(rect[2]) - rect[0]),
                  static_cast<int>(static_cast<int64_t>(rect[3]) - rect[1]));
    return text;
}

bool isSameSize(const VImage& a, const VImage& b) { return a.width == b.width && a.height == b.height; }

// Draws an outline one pixel thick into plane 0 only, so NV12 and NV21 keep their chroma. The
// right and bottom values are exclusive: {10, 10, 20, 15} marks rows 10 and 14 and columns 10 and
// 19.
int drawRect(const VImage& img, const int rect[4], uint32_t rgbVal) {
    IMG_CHECK_RET(img.data[0] && (img.format == kVIFormatGray || img.format == kVIFormatNV12 || img.format == kVIFormatNV21), 3);
    IMG_CHECK_RET(rect, 3);
    IMG_LOGV("img %s rect %s rgbVal 0x%x", imageToString(img).c_str(), rectToString(rect).c_str(), rgbVal);

    const Plane plane{img.data[0], img.stride[0], img.width, img.height};
    const int64_t left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
    // An empty or reversed rectangle counts as success with nothing drawn.
    if (left >= right || top >= bottom) return 0;
    // Only the low byte of rgbVal is used, written as brightness.
    const uint8_t value = static_cast<uint8_t>(rgbVal & 0xff);
    // Every edge is clipped to the image on its own: edges outside are not drawn.
    const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(right, plane.width);
    const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(bottom, plane.height);
    // In an 8x8 image, {-5, 2, 4, 6} draws rows 2 and 5 over columns 0 to 3. The left edge at -5
    // is skipped below, and the right edge falls on column 3, rows 2 to 5.
    for (int64_t y : {top, bottom - 1}) {
        if (y >= 0 && y < plane.height) fillSpan(plane.row(y), x0, x1, value);
    }
    for (int64_t x : {left, right - 1}) {
        if (x < 0 || x >= plane.width) continue;
        for (int64_t y = y0; y < y1; ++y) plane.row(y)[x] = value;
    }
    return 0;
}

// Fills a square around each point, reading points as x, y pairs, so it must hold 2 * pointNum
// values. A square runs from px - radius up to but not including px + radius: radius 2 at 10
// covers 8 to 11, and a radius of 0 or less draws nothing.
int drawPoints(const VImage& img, const int* points, int pointNum, uint32_t rgbVal, int radius) {
    IMG_CHECK_RET(img.data[0] && (img.format == kVIFormatGray || img.format == kVIFormatB8G8R8 || img.format == kVIFormatR8G8B8 || img.format == kVIFormatNV21 || img.format == kVIFormatNV12), 3);
    IMG_CHECK_RET((img.format != kVIFormatNV12 && img.format != kVIFormatNV21) || img.data[1], 3);
    // A null points is accepted when pointNum is 0 or negative, because the loop then reads
    // nothing.
    IMG_CHECK_RET(points || pointNum <= 0, 3);
    IMG_LOGV("img %s pointNum %d rgbVal 0x%x radius %d", imageToString(img).c_str(), pointNum, rgbVal, radius);

    const uint8_t r = (rgbVal >> 16) & 0xff, g = (rgbVal >> 8) & 0xff, b = rgbVal & 0xff;
    // Clamping is needed because a result can leave the byte range: 0xff0000 gives 0.5 * 255 + 128
    // = 255.5 for vv, stored as 255. The cast drops fractions, so yv becomes 76 and uv 84.
    auto toByte = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v))); };
    const uint8_t yv = toByte(0.299 * r + 0.587 * g + 0.114 * b);
    const uint8_t uv = toByte(-0.169 * r - 0.331 * g + 0.5 * b + 128);
    const uint8_t vv = toByte(0.5 * r - 0.419 * g - 0.081 * b + 128);
    const bool nv = img.format == kVIFormatNV12 || img.format == kVIFormatNV21;
    // NV12 stores U before V in each chroma pair, NV21 V before U.
    const uint8_t first = img.format == kVIFormatNV12 ? uv : vv;
    const uint8_t second = img.format == kVIFormatNV12 ? vv : uv;

    const Plane plane{img.data[0], img.stride[0], img.width, img.height};
    for (int i = 0; i < pointNum; ++i) {
        const int64_t px = points[2 * i], py = points[2 * i + 1];
        // px and py are 64-bit, so applying the radius cannot overflow. Clamping both ends to the
        // same range collapses a square outside the image to an empty span.
        int64_t x0 = std::clamp<int64_t>(px - radius, 0, plane.width);
        int64_t x1 = std::clamp<int64_t>(px + radius, 0, plane.width);
        int64_t y0 = std::clamp<int64_t>(py - radius, 0, plane.height);
        int64_t y1 = std::clamp<int64_t>(py + radius, 0, plane.height);
        if (nv) {
            // Whole 2x2 luma blocks with their chroma pair; rounding down keeps them inside.
            x0 &= ~int64_t{1}, x1 &= ~int64_t{1}, y0 &= ~int64_t{1}, y1 &= ~int64_t{1};
            // All four bounds are even now, so y + 1 and x + 1 stay below y1 and x1. A point at 10
            // with radius 3 spans 7 to 13, which becomes 6 to 12 and fills 6 to 11.
            for (int64_t y = y0; y < y1; y += 2) {
                fillSpan(plane.row(y), x0, x1, yv);
                fillSpan(plane.row(y + 1), x0, x1, yv);
                // One chroma row serves two luma rows, and one pair of two bytes serves two luma
                // columns, so the pair for an even column x starts at byte x.
                uint8_t* chroma = img.data[1] + (y / 2) * static_cast<int64_t>(img.stride[1]);
                for (int64_t x = x0; x < x1; x += 2) {
                    chroma[x] = first;
                    chroma[x + 1] = second;
                }
            }
        } else if (img.format == kVIFormatGray) {
            // Grey images take the low byte of rgbVal as it is, not the computed yv.
            for (int64_t y = y0; y < y1; ++y) fillSpan(plane.row(y), x0, x1, b);
        } else {
            for (int64_t y = y0; y < y1; ++y) {
                uint8_t* row = plane.row(y);
                for (int64_t x = x0; x < x1; ++x) {
                    row[3 * x] = r;
                    row[3 * x + 1] = g;
                    row[3 * x + 2] = b;
                }
            }
        }
    }
    return 0;
}

// Draws into the luma plane only; the unnamed parameter has no effect. With rotate set, pos and
// the line layout refer to the image turned 90 degrees counterclockwise, so in the final picture
// the text runs downwards. Returns 3 for bad arguments and 5 when the temporary cannot be created,
// otherwise 0, even if no cell fits.
int drawText(const VImage& img, const std::string& text, const int pos[2], int scale, int, bool rotate) {
    if (!((img.format == kVIFormatNV12 || img.format == kVIFormatNV21) && img.data[0] && img.data[1] && !text.empty() &&
          pos)) {
        IMG_LOGE("invalid param!");
        IMG_LOGE("img wid %4d hei %4d str %4d data %p %p text %s", static_cast<int>(img.width),
                 static_cast<int>(img.height), img.stride[0], static_cast<void*>(img.data[0]),
                 static_cast<void*>(img.data[1]), text.c_str());
        return 3;
    }
    // Height and width are swapped because this buffer receives the luma after a quarter turn. Its
    // destructor frees it on each return below.
    ImageBuffer work(nullptr, img.height, img.width, kVIFormatGray);
    if (!work.data[0]) {
        IMG_LOGE("createImage failed!");
        return 5;
    }
    // Has to come before the cell sizes are used, since they are divisors and would be zero or
    // negative.
    if (scale < 1) return 0;

    Plane plane{img.data[0], img.stride[0], img.width, img.height};
    if (rotate) {
        rotatePlane(img, work.image(), 90);
        // All placement below goes through plane, so replacing it here is enough to move the
        // drawing to the turned copy.
        plane = Plane{work.data[0], work.stride[0], work.width, work.height};
    }
    const int64_t s = scale;
    const int64_t cellW = 16 * s;
    const int64_t cellH = 32 * s;
    const int64_t linePitch = cellH + 16;
    // Each coordinate is tested on its own: one that is outside becomes 0 and the other is kept.
    // At least one pixel of room remains on both axes, so the counts below cannot be negative.
    const int64_t x0 = pos[0] >= 0 && pos[0] < plane.width ? pos[0] : 0;
    const int64_t y0 = pos[1] >= 0 && pos[1] < plane.height ? pos[1] : 0;
    // Only whole cells inside the plane: no column or no line when the room is short of a cell.
    const int64_t columns = (plane.width - x0) / cellW;
    const int64_t roomY = plane.height - y0;
    // The last line needs no gap beneath it. With 1080 rows of room and scale 2, cellH is 64 and
    // linePitch 80, so (1080 - 64) / 80 + 1 gives 13 lines; the last ends at 1024, and a 14th
    // would need 1104.
    const int64_t lines = roomY < cellH ? 0 : (roomY - cellH) / linePitch + 1;
    if (columns == 0 || lines == 0) return 0;

    int64_t line = 0;
    int64_t column = 0;
    for (char ch : text) {
        // char may be signed, and the cast turns bytes from 0x80 up into 128 to 255 instead of
        // negative indexes. Text is taken byte by byte, so a three-byte UTF-8 character fills
        // three cells with the box.
        const uint8_t code = static_cast<uint8_t>(ch);
        if (code == 0) break;
        if (code == '\n') {
            ++line;
            column = 0;
            if (line >= lines) break;
            continue;
        }
        if (column >= columns) {
            ++line;
            column = 0;
            // Leaves the loop rather than the function, so a rotated image still gets the text
            // drawn so far.
            if (line >= lines) break;
        }
        drawGlyph(plane, x0 + column * cellW, y0 + line * linePitch, code, s);
        ++column;
    }
    // This turn undoes the first one exactly, so pixels without ink return to their places with
    // their old values.
    if (rotate) rotatePlane(work.image(), img, 270);
    return 0;
}

// Turns plane 0 with one byte per pixel: 90 is counterclockwise and 270 its inverse. In a 4x3
// image the pixel at x 1, y 2 goes to row 4 - 1 - 1 = 2, column 2; turning the 3x4 result by 270
// brings it back to row 2, column 4 - 1 - 2 = 1. The two planes must not overlap, because pixels
// are written while others are still to be read.
void rotatePlane(const VImage& src, const VImage& dst, int angle) {
    // Other angles leave dst untouched and log nothing.
    if (angle != 90 && angle != 270) return;
    const int64_t w = src.width, h = src.height;
    // dst may be larger than the turned image; the area beyond it is not written.
    if (!src.data[0] || !dst.data[0] || dst.width < h || dst.height < w) {
        IMG_LOGE("check cond '%s' failed!", "src.data[0] && dst.data[0] && dst.width >= src.height && dst.height >= src.width");
        return;
    }
    const int64_t ss = src.stride[0], ds = dst.stride[0];
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = src.data[0] + y * ss;
        if (angle == 90) {
            for (int64_t x = 0; x < w; ++x) dst.data[0][(w - 1 - x) * ds + y] = s[x];
        } else {
            for (int64_t x = 0; x < w; ++x) dst.data[0][x * ds + (h - 1 - y)] = s[x];
        }
    }
}
