// The example program on the bundled sample, run as a separate process: what it writes, what it
// refuses, and the committed stand-in networks against a fresh generation.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "portrait_fixture.h"
#include "require_opencl.h"
#include "zamu_bilta.h"

namespace {

// The sample folder is fixed at compile time. The tests treat it as read-only: whatever they break
// or rescale goes into a folder from makeFolder first.
const std::string kData = ZB_SAMPLE_DATA_DIR;

struct ProcessRun {
    // Stays -1 unless the command exited normally. A real exit status lies in 0 to 255, so -1
    // cannot be taken for one.
    int exitCode = -1;
    std::string out, err;
};

// Reads the whole file unchanged, in binary mode. A file that cannot be opened gives an empty
// string, the same as an empty file, so a caller that cares about the difference has to check for
// it.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Runs a command line with its output streams in files of folder.
ProcessRun runCommand(const std::string& command, const std::string& folder) {
    const std::string outPath = folder + "/stdout.txt", errPath = folder + "/stderr.txt";
    // The shell sets up both redirections before it starts the command, so folder must already
    // exist. Nothing is quoted here: paths and arguments must be free of spaces and shell
    // characters.
    const int status = std::system((command + " >" + outPath + " 2>" + errPath).c_str());
    ProcessRun r;
    // WEXITSTATUS has a meaning only when WIFEXITED holds. Any other end, or a failure of system
    // itself, becomes -1, which none of the tests expects.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readText(outPath);
    r.err = readText(errPath);
    // The streams are in memory by now. Removing their files leaves in the folder only what the
    // command and the test put there.
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

// Makes a new folder with a unique name on each call, so repeated or parallel test runs do not see
// each other's pictures. The result is an empty string if the folder could not be made.
std::string makeFolder(const std::string& name) {
    const char* tmp = std::getenv("ZB_TEST_TMP");
    const std::string base = tmp != nullptr ? tmp : "/tmp";
    std::system(("mkdir -p " + base).c_str());
    std::string pattern = base + "/example_" + name + "_XXXXXX";
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer with its own terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

// The temporary stream is closed at the end of the statement, so the copy is complete on return.
// An unreadable source leaves an empty target.
void copyFile(const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << readText(from);
}

// A data folder of its own: the sample's files, the configuration and models left where they are.
std::string copySample(const std::string& folder) {
    const std::string data = folder + "/data";
    std::system(("mkdir -p " + data).c_str());
    for (const char* f : {"astronaut.png", "faces.json", "portrait_mask.png", "skin_mask.png", "hair_mask.png"}) {
        copyFile(kData + "/" + f, data + "/" + f);
    }
    return data;
}

// The configuration comes from kData even when data is a copy, because copySample does not bring
// it along. extra goes last: the tests that pass a second --config rely on the later one taking
// effect.
std::string exampleCommand(const std::string& data, const std::string& out, const std::string& extra = "") {
    return std::string(ZB_EXAMPLE_RUN) + " --data " + data + " --config " + kData + "/skin_example.xml --out " + out +
           (extra.empty() ? "" : " " + extra);
}

// The same with the library's debug lines on (the per-face step timings among them).
std::string verboseCommand(const std::string& data, const std::string& out, const std::string& extra = "") {
    // The assignment in front of the command is shell syntax and sets the variable for that one
    // process only. The runs whose log is searched for step or network lines need it.
    return "VENDOR_ZAMU_BILTA_LOG_LEVEL=4 " + exampleCommand(data, out, extra);
}

// The lines of a log that the library wrote at error level, but for the share-buffer loaders'
// lines about Android library paths that this machine does not have.
std::string errorLines(const std::string& log) {
    std::istringstream lines(log);
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
        // compare works on at most the characters present, so an empty or one-character line is
        // simply unequal and gets skipped.
        if (line.compare(0, 2, "E/") != 0) continue;
        // The two exceptions match whole phrases with their paths, so a failed dlopen of any other
        // library still counts as an error.
        if (line.find("Failed to dlopen /vendor/lib64/") != std::string::npos) continue;
        if (line.find("dlopen /vendor/lib64/libdmabufheap.so failed") != std::string::npos) continue;
        errors += line + "\n";
    }
    return errors;
}

// Writes through libpng's simplified interface and returns true on success. pixels must hold w * h
// * channels bytes for the given format, with no padding between rows.
bool writePng(const std::string& path, int32_t w, int32_t h, int32_t format, const std::vector<uint8_t>& pixels) {
    png_image image;
    // libpng requires the structure to be zeroed before version and the other fields are set,
    // since it also holds an internal pointer.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = static_cast<png_uint_32>(format);
    // The first 0 asks for no conversion to 8 bits, which the samples already have. The second is
    // the row stride, where 0 means tightly packed rows.
    return png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

// Clamping has to come before the cast, because converting a float outside the range of uint8_t is
// undefined. For example 260.2 rounds to 260 and becomes 255, and -3.0 becomes 0.
uint8_t clampByte(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(v)))); }

// The photo after the example's RGB to NV21 to RGB round trip (full-range BT.601).
std::vector<uint8_t> roundTrip(const zbtest::PngImage& rgb) {
    const zbtest::Nv21Frame f = zbtest::rgbToNv21(rgb.pixels.data(), rgb.width, rgb.height);
    const int32_t w = rgb.width, h = rgb.height;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float luma = f.img.data[0][y * w + x];
            // One V, U pair serves a block of 2 x 2 pixels. With w = 512, the pixel x = 5, y = 3
            // reads at 1 * 512 + 2 * 2 = 516, as do its neighbours at x = 4 and in row 2.
            const uint8_t* vu = f.img.data[1] + (y / 2) * w + (x / 2) * 2;
            // V comes before U in NV21, and both are stored with 128 as zero.
            const float v = vu[0] - 128.0f, u = vu[1] - 128.0f;
            uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 3];
            // With luma 100, V stored as 138 and U as 128, red is 100 + 14.02 = 114, green 100 -
            // 7.14 = 93 and blue stays 100.
            p[0] = clampByte(luma + 1.402f * v);
            p[1] = clampByte(luma - 0.344136f * u - 0.714136f * v);
            p[2] = clampByte(luma + 1.772f * u);
        }
    }
    return out;
}

// The outputs of the example on the sample, with and without the skin-colour engine, and on the
// sample with its face left out of the face file; run once.
struct SampleRuns {
    std::string plainDir, colourDir, noFaceDir;
    ProcessRun plain, colour, noFace;
    // The first caller builds the object and so starts the three processes; later callers share
    // the results. This way each test also works alone or in another order, and none of them may
    // change the folders.
    static const SampleRuns& get() {
        static SampleRuns runs;
        return runs;
    }

private:
    SampleRuns() {
        plainDir = makeFolder("plain");
        colourDir = makeFolder("colour");
        noFaceDir = makeFolder("noface");
        // Only this one of the three runs is verbose, because the test of the face path's steps
        // reads its log.
        plain = runCommand(verboseCommand(kData, plainDir), plainDir);
        colour = runCommand(exampleCommand(kData, colourDir, "--skin-colour"), colourDir);
        // The copy must come before the empty face list is written, as it creates the data folder
        // and brings the original faces.json with it. Photo and masks stay the same, so a
        // difference from the plain run comes from the face alone.
        const std::string data = copySample(noFaceDir);
        std::ofstream(data + "/faces.json") << "{\"faces\": []}";
        noFace = runCommand(exampleCommand(data, noFaceDir), noFaceDir);
    }
};

// Pixels of the skin mask eroded by r (all of the (2r+1)^2 neighbourhood skin).
std::vector<int32_t> erodedSkin(const zbtest::PngImage& skin, int32_t r) {
    // The result holds pixel indices, y * width + x, not byte offsets. Staying r pixels inside the
    // skin keeps blended mask edges out of the statistics.
    std::vector<int32_t> out;
    // Starting at r and stopping r short of the end keeps the window inside the picture, so pixels
    // near the border are never returned.
    for (int32_t y = r; y < skin.height - r; ++y) {
        for (int32_t x = r; x < skin.width - r; ++x) {
            bool all = true;
            // The mask value 0 means skin. Both loops test all first, so the first pixel that is
            // not skin ends the search; with r = 4 a full window has 81 pixels.
            for (int32_t dy = -r; all && dy <= r; ++dy) {
                for (int32_t dx = -r; all && dx <= r; ++dx) all = skin.pixels[(y + dy) * skin.width + x + dx] == 0;
            }
            if (all) out.push_back(y * skin.width + x);
        }
    }
    return out;
}

struct SkinStats {
    // The variance stands for how rough the skin is, since smoothing lowers it. The mean of R - B
    // stands for its warmth: it rises toward red and falls toward blue or grey.
    double lumaVariance, redMinusBlue;
};

// Takes packed RGB and the indices from erodedSkin, which must come from a mask of the same size
// as the picture. An empty list would divide zero by zero.
SkinStats skinStats(const std::vector<uint8_t>& rgb, const std::vector<int32_t>& pixels) {
    double sum = 0, sum2 = 0, rb = 0;
    for (int32_t i : pixels) {
        const uint8_t* p = &rgb[static_cast<size_t>(i) * 3];
        const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        sum += y, sum2 += y * y, rb += p[0] - p[2];
    }
    const double n = static_cast<double>(pixels.size());
    // Variance as the mean of the squares less the square of the mean: lumas 100 and 110 give
    // 22100 / 2 - 105 * 105 = 25.
    return {sum2 / n - (sum / n) * (sum / n), rb / n};
}

TEST(ExampleSample, EveryRunExitsZeroAndWritesItsPictures) {
    REQUIRE_OPENCL();
    const SampleRuns& runs = SampleRuns::get();
    const struct {
        const ProcessRun* run;
        std::string dir;
        const char* admitted;
    } all[] = {{&runs.plain, runs.plainDir, "faces admitted: 1 of 1"},
               {&runs.colour, runs.colourDir, "faces admitted: 1 of 1"},
               {&runs.noFace, runs.noFaceDir, "faces admitted: 0 of 0"}};
    for (const auto& [run, dir, admitted] : all) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
        // These are texts the program prints on stdout, each library call with its status. Finding
        // them shows that the run got as far as the destroy call, which the exit code alone would
        // not.
        for (const char* call : {"zamuBiltaInit: 0", "zamuBiltaProcess: 0", admitted, "zamuBiltaDestroy: 0"}) {
            EXPECT_NE(run->out.find(call), std::string::npos) << call << "\n" << run->out;
        }
        // A good run, with or without a face, logs no error.
        EXPECT_EQ(errorLines(run->err), "");
        const zbtest::PngImage out = zbtest::readPng(dir + "/out.png", 3);
        const zbtest::PngImage compare = zbtest::readPng(dir + "/compare.png", 3);
        EXPECT_EQ(out.width, zbtest::PortraitFixture::kSize);
        // The comparison picture is three pictures wide: before, after and their difference.
        EXPECT_EQ(compare.width, 3 * zbtest::PortraitFixture::kSize);
        EXPECT_EQ(compare.height, zbtest::PortraitFixture::kSize);
    }
    EXPECT_NE(runs.colour.out.find("TORV_RunSkinColor: 0"), std::string::npos) << runs.colour.out;
    EXPECT_NE(runs.colour.out.find("skin HSV"), std::string::npos) << runs.colour.out;
    // Without --skin-colour no call of the skin-colour engine may show up, which proves that the
    // option is what switches it on.
    EXPECT_EQ(runs.plain.out.find("TORV_"), std::string::npos) << runs.plain.out;
}

// The sample's face goes through every stage of the face path and is blended back.
TEST(ExampleSample, FaceRunsEveryStepOfTheFacePath) {
    REQUIRE_OPENCL();
    const std::string& log = SampleRuns::get().plain.err;
    for (const char* step : {"faceHDNetForward", "faceHDNetProcOut", "faceNetForward", "faceNetProcOut", "moleNetForward",
                             "calcMoleBlendMask", "sutNetForward", "sutNetProcOut", "skinBlend"}) {
        // The step's timing line: "[file:line] <step> <spaces>face[0] timecost ...".
        bool timed = false;
        std::istringstream lines(log);
        for (std::string line; !timed && std::getline(lines, line);) {
            // The bracket and space in front and the space behind make this match the complete
            // step name, so a longer name that merely contains it does not count.
            const size_t at = line.find(std::string("] ") + step + " ");
            // The npos test must come first, and the second search starts at the step, so the
            // face[0] timing has to follow the name on the same line.
            timed = at != std::string::npos && line.find("face[0] timecost", at) != std::string::npos;
        }
        EXPECT_TRUE(timed) << step << "\n" << log;
    }
}

// The sample scaled by factor, photo (bilinear), masks (nearest) and face file together, into
// folder/data.
std::string scaledSample(const std::string& folder, int32_t factor) {
    const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
    const int32_t n = zbtest::PortraitFixture::kSize, w = n * factor;
    const std::string data = folder + "/data";
    std::system(("mkdir -p " + data).c_str());
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * w * 3);
    for (int32_t y = 0; y < w; ++y) {
        // Maps pixel centres, not corners, so the picture does not shift. With factor 4, y = 0
        // gives -0.375 and is held at 0, while y = 5 gives 0.875: one eighth of row 0 and seven
        // eighths of row 1.
        const float v = std::max(0.0f, (y + 0.5f) / factor - 0.5f);
        // At the far edge both rows become n - 1, so the last row is repeated instead of being
        // read past. With factor 4 the last y maps to n - 0.625.
        const int32_t y0 = std::min(n - 1, static_cast<int32_t>(v)), y1 = std::min(n - 1, y0 + 1);
        for (int32_t x = 0; x < w; ++x) {
            const float u = std::max(0.0f, (x + 0.5f) / factor - 0.5f);
            const int32_t x0 = std::min(n - 1, static_cast<int32_t>(u)), x1 = std::min(n - 1, x0 + 1);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int32_t xx, int32_t yy) { return float(p.rgb.pixels[(static_cast<size_t>(yy) * n + xx) * 3 + c]); };
                const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * (u - x0);
                const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * (u - x0);
                rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = clampByte(top + (bottom - top) * (v - y0));
            }
        }
    }
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and this
    // one returns the folder.
    EXPECT_TRUE(writePng(data + "/astronaut.png", w, w, PNG_FORMAT_RGB, rgb));
    for (const char* name : {"portrait_mask.png", "skin_mask.png", "hair_mask.png"}) {
        const zbtest::PngImage m = zbtest::readPng(kData + "/" + name, 1);
        std::vector<uint8_t> big(static_cast<size_t>(w) * w);
        for (int32_t y = 0; y < w; ++y) {
            // Integer division repeats each mask pixel factor times in both directions.
            // Interpolating would invent values between the labels.
            for (int32_t x = 0; x < w; ++x) big[static_cast<size_t>(y) * w + x] = m.pixels[(y / factor) * n + x / factor];
        }
        EXPECT_TRUE(writePng(data + "/" + name, w, w, PNG_FORMAT_GRAY, big));
    }
    std::ostringstream json;
    const zbtest::PortraitFace& f = p.face;
    // Only the box and the points are in pixels and grow with the picture; angles, key poses and
    // confidences are written as they are.
    json << "{\"faces\": [{\"box\": [" << f.box[0] * factor << ", " << f.box[1] * factor << ", " << f.box[2] * factor
         << ", " << f.box[3] * factor << "], \"roll\": " << f.roll << ", \"yaw\": " << f.yaw << ", \"pitch\": " << f.pitch
         << ", \"keyPoses\": [" << f.keyPoses[0] << ", " << f.keyPoses[1] << ", " << f.keyPoses[2]
         << "], \"keyParts\": [{\"type\": 1, \"pointNum\": 103}], \"confidences\": [";
    for (int i = 0; i < 8; ++i) json << (i ? ", " : "") << f.confidences[i];
    json << "], \"points\": [";
    for (int i = 0; i < zbtest::PortraitFixture::kPointNum; ++i) {
        json << (i ? ", " : "") << "[" << f.points[i][0] * factor << ", " << f.points[i][1] * factor << "]";
    }
    json << "]}]}";
    std::ofstream(data + "/faces.json") << json.str();
    return data;
}

// At four times its size the sample's face (a 396 px box) takes the configuration's 512 x 512
// face and HD nets and a structure net of 256 x 256; the stand-in nets copy, so the face comes
// back as it went in, up to the resampling to the nets' sizes, the colour fix and the sharpening.
TEST(ExampleSample, LargeFaceOnTheBigNetsComesBackAsItWentIn) {
    REQUIRE_OPENCL();
    const int32_t factor = 4;
    const std::string dir = makeFolder("large");
    const std::string data = scaledSample(dir, factor);
    const ProcessRun run = runCommand(verboseCommand(data, dir, "--image " + data + "/astronaut.png"), dir);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("faces admitted: 1 of 1"), std::string::npos) << run.out;
    // The log line with the chosen nets is what shows that the large ones ran. Without it, the
    // closeness checks below could also pass on the small ones.
    EXPECT_NE(run.err.find("faceNetId 1 moleNetId 5 sutNetId 4 hairNetId -1 faceHDNetId 12"), std::string::npos)
        << run.err;
    const zbtest::PngImage in = zbtest::readPng(data + "/astronaut.png", 3);
    const zbtest::PngImage out = zbtest::readPng(dir + "/out.png", 3);
    ASSERT_EQ(out.width, in.width);
    // This is the box at the sample's original size, so the loops multiply it by factor just as
    // scaledSample did for the face file.
    const int32_t* box = zbtest::PortraitFixture::get().face.box;
    std::vector<int> d;
    double sum = 0;
    for (int32_t y = box[1] * factor; y < box[3] * factor; ++y) {
        for (int32_t x = box[0] * factor; x < box[2] * factor; ++x) {
            auto luma = [&](const zbtest::PngImage& im) {
                const uint8_t* q = &im.pixels[(static_cast<size_t>(y) * im.width + x) * 3];
                return 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
            };
            const int v = static_cast<int>(std::lround(std::fabs(luma(out) - luma(in))));
            d.push_back(v);
            sum += v;
        }
    }
    // The percentile below is read by position, which needs sorted values.
    std::sort(d.begin(), d.end());
    // The mean catches a shift of the whole face, and the percentile below catches local damage
    // that a mean would hide.
    EXPECT_LE(sum / static_cast<double>(d.size()), 2.0);
    // With 1000 differences this reads index 990, so at most the 9 largest may be above 10.
    EXPECT_LE(d[d.size() * 99 / 100], 10);
}

TEST(ExampleSample, ComparisonShowsTheDifferenceEightTimesAroundMidGrey) {
    REQUIRE_OPENCL();
    const SampleRuns& runs = SampleRuns::get();
    const zbtest::PngImage out = zbtest::readPng(runs.colourDir + "/out.png", 3);
    const zbtest::PngImage compare = zbtest::readPng(runs.colourDir + "/compare.png", 3);
    ASSERT_EQ(compare.width, 3 * out.width);
    // The example measures its difference from the photo after the NV21 round trip, so comparing
    // with the original pixels would count conversion loss as an error.
    const std::vector<uint8_t> before = roundTrip(zbtest::PortraitFixture::get().rgb);
    int64_t bad = 0;
    for (int32_t y = 0; y < out.height; ++y) {
        for (int32_t x = 0; x < out.width * 3; ++x) {
            const size_t i = static_cast<size_t>(y) * out.width * 3 + x;
            const uint8_t* row = &compare.pixels[static_cast<size_t>(y) * compare.width * 3];
            // A change from 97 to 100 shows as 128 + 24 = 152. From 16 levels up the value is held
            // at 255, and from 16 down at 0.
            const int32_t expectDiff = std::min(255, std::max(0, 128 + 8 * (out.pixels[i] - before[i])));
            // Each row holds the three pictures one after another, so the same byte lies out.width
            // * 3 further on in the next one. A position counts once even if more than one of its
            // three values is wrong.
            bad += row[x] != before[i] || row[out.width * 3 + x] != out.pixels[i] || row[2 * out.width * 3 + x] != expectDiff;
        }
    }
    EXPECT_EQ(bad, 0);
}

// Where every mask says background (the sample's skin mask reaches past the person's label at the
// suit ring), one pixel away from anything else (the face's blend masks are resampled to the face
// box, so their edges spread by a pixel), neither the soften nor the face path changes the picture.
TEST(ExampleSample, PictureOutsideThePersonKeepsItsLevelsWithoutSkinColour) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& sample = zbtest::PortraitFixture::get();
    ASSERT_TRUE(sample.ok()) << sample.error();
    const zbtest::PngImage person = zbtest::readPng(kData + "/portrait_mask.png", 1);
    const zbtest::PngImage skinMask = zbtest::readPng(kData + "/skin_mask.png", 1);
    const zbtest::PngImage hairMask = zbtest::readPng(kData + "/hair_mask.png", 1);
    const zbtest::PngImage out = zbtest::readPng(SampleRuns::get().plainDir + "/out.png", 3);
    ASSERT_EQ(out.width, sample.rgb.width);
    const std::vector<uint8_t> before = roundTrip(sample.rgb);
    int32_t worst = 0;
    size_t worstAt = 0;
    int64_t outside = 0;
    const int32_t w = person.width, h = person.height;
    auto background = [&](int32_t x, int32_t y) {
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                // Coordinates are clamped to the picture, so a border pixel is judged by the
                // neighbours it has, with the edge repeated.
                const size_t j = static_cast<size_t>(std::min(std::max(y + dy, 0), h - 1)) * w +
                                 std::min(std::max(x + dx, 0), w - 1);
                // 255 is the background value in all three masks, and a single other value among
                // the nine positions rules the pixel out.
                if (person.pixels[j] != 255 || skinMask.pixels[j] != 255 || hairMask.pixels[j] != 255) return false;
            }
        }
        return true;
    };
    for (size_t i = 0; i < person.pixels.size(); ++i) {
        if (!background(static_cast<int32_t>(i % w), static_cast<int32_t>(i / w))) continue;
        ++outside;
        for (int c = 0; c < 3; ++c) {
            const int32_t d = std::abs(out.pixels[i * 3 + c] - before[i * 3 + c]);
            if (d > worst) worst = d, worstAt = i;
        }
    }
    // Without enough background pixels worst would stay 0 and the check below would pass having
    // compared next to nothing.
    EXPECT_GT(outside, 10000);
    // One level is allowed for rounding. The coordinates in the message are those of the pixel
    // with the largest difference.
    EXPECT_LE(worst, 1) << "at x " << worstAt % person.width << ", y " << worstAt / person.width;
}

// Without a face only the frame's skin soften runs: the skin is smoother. With the face, the face
// path puts back what the stand-in nets return (the source), so the face box is not smoothed.
TEST(ExampleSample, SkinIsSmootherWithoutTheFace) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& sample = zbtest::PortraitFixture::get();
    ASSERT_TRUE(sample.ok()) << sample.error();
    const std::vector<int32_t> skin = erodedSkin(sample.skinMask, 4);
    // A smaller skin area would make the variance unreliable, and an empty one would leave
    // skinStats without a result.
    ASSERT_GT(skin.size(), 2000u);
    // The reference is the round-tripped photo, so the smoothing that halved chroma brings along
    // is not credited to the library.
    const SkinStats before = skinStats(roundTrip(sample.rgb), skin);
    const zbtest::PngImage out = zbtest::readPng(SampleRuns::get().noFaceDir + "/out.png", 3);
    ASSERT_EQ(out.width, sample.rgb.width);
    EXPECT_LT(skinStats(out.pixels, skin).lumaVariance, before.lumaVariance);
}

TEST(ExampleSample, SkinIsWarmer) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& sample = zbtest::PortraitFixture::get();
    ASSERT_TRUE(sample.ok()) << sample.error();
    const std::vector<int32_t> skin = erodedSkin(sample.skinMask, 4);
    const SkinStats before = skinStats(roundTrip(sample.rgb), skin);
    const zbtest::PngImage out = zbtest::readPng(SampleRuns::get().plainDir + "/out.png", 3);
    const zbtest::PngImage noFace = zbtest::readPng(SampleRuns::get().noFaceDir + "/out.png", 3);
    ASSERT_EQ(out.width, sample.rgb.width);
    ASSERT_EQ(noFace.width, sample.rgb.width);
    // The face gain (R + 4, G + 2 under its mask) is the face path's: the frame steps alone add none.
    const double warm = skinStats(out.pixels, skin).redMinusBlue, cold = skinStats(noFace.pixels, skin).redMinusBlue;
    // Red raised by 4 with blue unchanged lifts R - B by 4 where the face mask is full. The mean
    // also takes in skin outside that mask, so only a rise above 0.5 is required.
    EXPECT_GT(warm, before.redMinusBlue + 0.5) << warm << " vs " << before.redMinusBlue;
    EXPECT_GT(warm, cold + 0.5) << warm << " vs " << cold;
}

// The sample's skin is more saturated (S 0.27) than the engine's default target (0.21): the colour
// run moves it toward grey, so R - B falls on the skin.
TEST(ExampleSample, SkinColourDesaturatesTheSkinTowardItsTarget) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& sample = zbtest::PortraitFixture::get();
    ASSERT_TRUE(sample.ok()) << sample.error();
    const std::vector<int32_t> skin = erodedSkin(sample.skinMask, 4);
    const zbtest::PngImage plain = zbtest::readPng(SampleRuns::get().plainDir + "/out.png", 3);
    const zbtest::PngImage colour = zbtest::readPng(SampleRuns::get().colourDir + "/out.png", 3);
    ASSERT_EQ(plain.width, sample.rgb.width);
    ASSERT_EQ(colour.width, sample.rgb.width);
    const SkinStats a = skinStats(plain.pixels, skin), b = skinStats(colour.pixels, skin);
    // HSV saturation is (max - min) / max. At a maximum of 200, going from 0.27 to 0.21 shrinks
    // the spread from 54 to 42, about 12 levels of R - B when red is highest and blue lowest, so a
    // drop of 5 is a cautious bound.
    EXPECT_LT(b.redMinusBlue, a.redMinusBlue - 5.0) << "R - B " << a.redMinusBlue << " -> " << b.redMinusBlue;
}

bool writeJpeg(const std::string& path, const zbtest::PngImage& rgb) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it. libjpeg's standard handler ends the process on a fatal error, so the calls below
    // return no status to test.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(rgb.width);
    cinfo.image_height = static_cast<JDIMENSION>(rgb.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that has to be set first, and the quality has to
    // follow because this call resets it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW is a pointer to non-const data although the compressor only reads the row.
        // jpeg_write_scanlines advances next_scanline, which moves the loop on.
        JSAMPROW row = const_cast<uint8_t*>(rgb.pixels.data()) + static_cast<size_t>(cinfo.next_scanline) * rgb.width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Closing comes after jpeg_finish_compress, which still writes to the file. Its result counts
    // because buffered data may fail to reach the disk only here.
    return std::fclose(f) == 0;
}

// A JPEG of the portrait goes the same road as the PNG: the picture differs only by the JPEG's loss.
TEST(ExampleSample, JpegPhotoRunsLikeThePng) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& sample = zbtest::PortraitFixture::get();
    ASSERT_TRUE(sample.ok()) << sample.error();
    const std::string folder = makeFolder("jpeg");
    ASSERT_TRUE(writeJpeg(folder + "/photo.jpg", sample.rgb));
    const ProcessRun r = runCommand(exampleCommand(kData, folder, "--image " + folder + "/photo.jpg"), folder);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const zbtest::PngImage out = zbtest::readPng(folder + "/out.png", 3);
    const zbtest::PngImage png = zbtest::readPng(SampleRuns::get().plainDir + "/out.png", 3);
    // Equal sizes must be certain before the loop, which uses one index for both pictures.
    ASSERT_EQ(out.pixels.size(), png.pixels.size());
    double sum = 0;
    for (size_t i = 0; i < out.pixels.size(); ++i) sum += std::abs(out.pixels[i] - png.pixels[i]);
    // The mean runs over all colour bytes, so single strong deviations at edges are tolerated
    // while a general shift of 3 levels is not.
    EXPECT_LT(sum / static_cast<double>(out.pixels.size()), 3.0);
}

// A configuration the library refuses: create gives no handle, the program leaves with the state
// error and writes nothing.
TEST(ExampleSample, RefusedConfigurationExitsWithTheLibrarysStatus) {
    REQUIRE_OPENCL();
    const std::string folder = makeFolder("refused");
    // Both elements are opened and never closed, so the file exists and can be read but is not
    // well-formed XML.
    std::ofstream(folder + "/bad.xml") << "<BiltaConfig version=\"3.5.0.13\"><BaseConfig>";
    const ProcessRun r = runCommand(exampleCommand(kData, folder, "--config " + folder + "/bad.xml"), folder);
    // The exit code is the library's own status here, unlike the 2 that the bad input cases
    // expect.
    EXPECT_EQ(r.exitCode, BILTA_ERR_STATE) << r.out << r.err;
    EXPECT_NE(r.out.find("zamuBiltaCreate: null"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(folder + "/out.png"));
    EXPECT_FALSE(exists(folder + "/compare.png"));
}

// One bad input: what to break in a copy of the sample, and the file the message must name.
struct BadInput {
    // Used for the temporary folder and as the test's name, so it must be unique and may contain
    // only letters, digits and underscores.
    const char* name;
    std::function<std::string(const std::string& data)> breakIt;  // returns the file to name
    std::string extraArgs;  // DATA stands for the broken copy's folder
};

// Replaces the first occurrence only. If find does not occur, the text comes back unchanged.
std::string replaceText(const std::string& text, const std::string& find, const std::string& by) {
    std::string s = text;
    const size_t p = s.find(find);
    if (p != std::string::npos) s.replace(p, find.size(), by);
    return s;
}

class ExampleBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(ExampleBadInput, NamesTheFileExitsTwoAndWritesNothing) {
    const BadInput& c = GetParam();
    const std::string folder = makeFolder(c.name);
    const std::string data = copySample(folder);
    // Breaks the private copy, so the cases do not affect each other or the committed sample.
    const std::string named = c.breakIt(data);
    const std::string out = folder + "/out";
    // The output folder is created up front, so its absence cannot be the reason why no picture
    // appears.
    std::system(("mkdir -p " + out).c_str());
    // The data folder's name is known only at run time, so the case table writes DATA and the real
    // path is filled in here.
    std::string extra = c.extraArgs;
    for (size_t p = extra.find("DATA"); p != std::string::npos; p = extra.find("DATA")) extra.replace(p, 4, data);
    const ProcessRun r = runCommand(exampleCommand(data, out, extra), folder);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << "stderr: " << r.err;
    EXPECT_FALSE(exists(out + "/out.png"));
    EXPECT_FALSE(exists(out + "/compare.png"));
    // The names ending in .tmp.png are checked too, so that a refused run leaves no half-finished
    // picture behind either.
    EXPECT_FALSE(exists(out + "/out.png.tmp.png"));
    EXPECT_FALSE(exists(out + "/compare.png.tmp.png"));
}

// Each case breaks one thing and leaves the rest of the sample valid, so the file named on stderr
// can only be the broken one. The last case changes no file and just points --config at a path
// that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExampleBadInput,
    ::testing::Values(
        BadInput{"missing_photo",
                 [](const std::string& d) {
                     std::remove((d + "/astronaut.png").c_str());
                     return d + "/astronaut.png";
                 }, ""},
        BadInput{"unreadable_photo",
                 [](const std::string& d) {
                     std::ofstream(d + "/astronaut.png") << "not a picture";
                     return d + "/astronaut.png";
                 }, ""},
        BadInput{"unreadable_jpeg",
                 [](const std::string& d) {
                     std::ofstream(d + "/photo.jpg") << "not a picture";
                     return d + "/photo.jpg";
                 },
                 "--image DATA/photo.jpg"},
        BadInput{"odd_size",
                 [](const std::string& d) {
                     // A valid PNG whose only fault is the odd width: NV21 shares chroma between
                     // pairs of columns and rows, so both dimensions must be even.
                     writePng(d + "/astronaut.png", 511, 512, PNG_FORMAT_RGB, std::vector<uint8_t>(511 * 512 * 3, 90));
                     return d + "/astronaut.png";
                 }, ""},
        BadInput{"missing_faces",
                 [](const std::string& d) {
                     std::remove((d + "/faces.json").c_str());
                     return d + "/faces.json";
                 }, ""},
        BadInput{"wrong_point_count",
                 [](const std::string& d) {
                     const std::string json = readText(d + "/faces.json");
                     // Takes out the first point, leaving valid JSON with one point too few. The
                     // search text includes the line break and indentation of the sample's file;
                     // if that layout changes, nothing is removed and the case fails because the
                     // run succeeds.
                     std::ofstream(d + "/faces.json") << replaceText(json, "\"points\": [\n        [177, 96], ",
                                                                    "\"points\": [\n        ");
                     return d + "/faces.json";
                 }, ""},
        BadInput{"faces_not_json",
                 [](const std::string& d) {
                     std::ofstream(d + "/faces.json") << "{\"faces\": [";
                     return d + "/faces.json";
                 }, ""},
        BadInput{"missing_hair_mask",
                 [](const std::string& d) {
                     std::remove((d + "/hair_mask.png").c_str());
                     return d + "/hair_mask.png";
                 }, ""},
        BadInput{"rgb_skin_mask",
                 [](const std::string& d) {
                     // The size is right here and only the three channels are wrong, whereas
                     // small_portrait_mask has one channel and the wrong size.
                     writePng(d + "/skin_mask.png", 512, 512, PNG_FORMAT_RGB, std::vector<uint8_t>(512 * 512 * 3, 0));
                     return d + "/skin_mask.png";
                 }, ""},
        BadInput{"small_portrait_mask",
                 [](const std::string& d) {
                     writePng(d + "/portrait_mask.png", 256, 256, PNG_FORMAT_GRAY, std::vector<uint8_t>(256 * 256, 1));
                     return d + "/portrait_mask.png";
                 }, ""},
        BadInput{"missing_config",
                 [](const std::string& d) { return d + "/absent.xml"; },
                 "--config DATA/absent.xml"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(ExampleModels, CommittedModelsEqualAFreshGeneration) {
    const std::string folder = makeFolder("models");
    // The generator receives the target folder as its only argument and must write the same bytes
    // on each run, since the files are compared exactly.
    const ProcessRun r = runCommand(std::string(ZB_MAKE_MODELS_RUN) + " " + folder, folder);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* f : {"face_net_small.json", "face_net_big.json", "face_hd_small.json", "face_hd_big.json",
                          "sut_net.json", "mole_net.json", "mole_net.bin"}) {
        SCOPED_TRACE(f);
        const std::string committed = readText(kData + "/models/" + f);
        // readText gives an empty string for a missing file, so without this check two missing
        // files would count as equal.
        EXPECT_FALSE(committed.empty());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full, one of
        // which is binary.
        EXPECT_TRUE(readText(folder + "/" + f) == committed);
    }
}

}  // namespace
