// A frame without faces through zamuBiltaProcess (skin mode with softening off, and HD mode)
// against libyuv's NV12 copy (same size) and NV12Scale with bilinear filtering (half size), on
// NV21 frames of 1920x1080 and 4000x3000 in the same run. After the runs a table of our time
// over theirs is printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "best_time_reporter.h"
#include "zamu_bilta.h"

namespace {

const std::string kConfigDir = ZB_BENCH_CONFIG_DIR;

// `img` holds raw pointers into `bytes`, so the pixels live only as long as the Frame. Moving a
// Frame keeps them valid because the vector hands over its buffer; a copy would get its own bytes
// while its `img` still pointed at the original's.
struct Frame {
    VImage img{};
    std::vector<uint8_t> bytes;

    // An NV21 buffer holds the full-size Y plane followed by interleaved chroma rows at half
    // height, both with stride w: 1920x1080 takes 2073600 + 1036800 = 3110400 bytes. Any other
    // format is laid out as one plane of a byte per pixel. The size_t cast comes first so that the
    // whole product is computed in size_t.
    Frame(int w, int h, uint32_t format = kVIFormatNV21, uint8_t fill = 0) {
        const bool nv = format == kVIFormatNV21;
        bytes.assign(nv ? (size_t)w * h * 3 / 2 : (size_t)w * h, fill);
        img.format = format;
        img.width = (uint32_t)w;
        img.height = (uint32_t)h;
        img.data[0] = bytes.data();
        img.stride[0] = w;
        if (nv) {
            img.data[1] = bytes.data() + (size_t)w * h;
            img.stride[1] = w;
        }
    }
};

// `half` halves each side of the output, so 4000x3000 becomes 2000x1500, a quarter of the pixels.
struct Case {
    std::string name;
    std::string mode;  // "skin" or "hd"
    int w, h;
    bool half;
};

const Case kCases[] = {
    {"skin_1920x1080_same", "skin", 1920, 1080, false}, {"skin_1920x1080_half", "skin", 1920, 1080, true},
    {"hd_1920x1080_same", "hd", 1920, 1080, false},     {"hd_1920x1080_half", "hd", 1920, 1080, true},
    {"skin_4000x3000_same", "skin", 4000, 3000, false}, {"skin_4000x3000_half", "skin", 4000, 3000, true},
    {"hd_4000x3000_same", "hd", 4000, 3000, false},     {"hd_4000x3000_half", "hd", 4000, 3000, true},
};

// The bundled configuration of the mode, written next to it with softening off.
std::string configFor(const std::string& mode) {
    std::ifstream in(kConfigDir + (mode == "skin" ? "/bilta_skin.xml" : "/bilta_hd.xml"));
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string on = "<SkinSoftenConfig use=\"1\">";
    const size_t pos = xml.find(on);
    if (pos != std::string::npos) xml.replace(pos, on.size(), "<SkinSoftenConfig use=\"0\">");
    // The copy goes to /tmp under the process id, so two runs at the same time do not overwrite
    // each other's file. The caller deletes it.
    const std::string path = "/tmp/zb_app_process_bench_" + mode + "_" + std::to_string(getpid()) + ".xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path) << xml;
    return path;
}

Frame makeSource(const Case& c) {
    Frame f(c.w, c.h);
    // The seed depends only on the case, so ours and libyuv read identical pixels: 1920 seeds the
    // same-size frame and 1921 the half-size one. Noise also keeps the input from being a flat
    // picture.
    std::mt19937 rng(c.w + (c.half ? 1 : 0));
    for (auto& b : f.bytes) b = (uint8_t)rng();
    return f;
}

void ours(benchmark::State& state, const Case& c) {
    const std::string conf = configFor(c.mode);
    BiltaCreateParam cp{};
    cp.confPath = conf.c_str();
    cp.logLevel = 0;
    void* h = zamuBiltaCreate(&cp);
    // Deleted before the handle is checked, so a failed create leaves no file behind either.
    // `conf` itself stays in scope because `cp.confPath` points into it.
    std::remove(conf.c_str());
    if (!h) {
        state.SkipWithError("create failed");
        return;
    }
    BiltaInitParam ip{};
    ip.format = kVIFormatNV21;
    ip.width = c.w;
    ip.height = c.h;
    ip.isoValue = 100;
    ip.luxIndex = 200.f;
    ip.uiZoom = 1.f;
    if (zamuBiltaInit(h, &ip) != 0) {
        state.SkipWithError("init failed");
        zamuBiltaDestroy(h);
        return;
    }
    const Frame src = makeSource(c);
    Frame dst(c.half ? c.w / 2 : c.w, c.half ? c.h / 2 : c.h);
    Frame portrait(256, 192, kVIFormatGray, 255), skin(256, 192, kVIFormatGray, 0), hair(256, 192, kVIFormatGray, 255);
    BiltaProcParam p{};
    // Only the descriptors are copied into `p`; the pixels stay in the Frames above, which must
    // outlive the loop. All of this setup is done before the loop and is not timed.
    p.srcImg = src.img;
    p.dstImg = dst.img;
    p.segMasks[0] = portrait.img;
    p.segMasks[1] = skin.img;
    p.segMasks[2] = hair.img;
    for (auto _ : state) {
        if (zamuBiltaProcess(h, &p) != 0) state.SkipWithError("process failed");
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    zamuBiltaUninit(h);
    zamuBiltaDestroy(h);
}

void withLibyuv(benchmark::State& state, const Case& c) {
    const Frame src = makeSource(c);
    const int dw = c.half ? c.w / 2 : c.w, dh = c.half ? c.h / 2 : c.h;
    Frame dst(dw, dh);
    for (auto _ : state) {
        // The NV12 routines suit NV21 data because they treat the two interleaved chroma bytes
        // alike, so their order does not change the work.
        if (c.half) {
            libyuv::NV12Scale(src.img.data[0], src.img.stride[0], src.img.data[1], src.img.stride[1], c.w, c.h,
                              dst.img.data[0], dst.img.stride[0], dst.img.data[1], dst.img.stride[1], dw, dh,
                              libyuv::kFilterBilinear);
        } else {
            libyuv::NV12Copy(src.img.data[0], src.img.stride[0], src.img.data[1], src.img.stride[1],
                             dst.img.data[0], dst.img.stride[0], dst.img.data[1], dst.img.stride[1], c.w, c.h);
        }
        benchmark::DoNotOptimize(dst.bytes.data());
    }
}

// The fastest real time per iteration by name, and the table of ratios.
class RatioReporter : public BestTimeReporter {
public:
    void printRatios() const {
        std::printf("\n%-24s %10s %10s %8s %8s\n", "case", "ours ms", "libyuv ms", "/libyuv", "limit");
        for (const Case& c : kCases) {
            const double o = get(c.name + "/ours"), y = get(c.name + "/libyuv");
            // A case left out by the benchmark filter, or whose runs all failed, has no recorded
            // time and reads as 0.
            if (o <= 0) continue;
            // A missing libyuv time prints a ratio of 0.00. The limit is only shown next to the
            // ratio and does not change the exit status: 2.6 ms against 2.0 ms gives 1.30, just at
            // the same-size limit.
            std::printf("%-24s %10.3f %10.3f %8.2f %8.2f\n", c.name.c_str(), o, y, y > 0 ? o / y : 0.0,
                        c.half ? 1.5 : 1.3);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        // The suffixes "/ours" and "/libyuv" are the keys that printRatios looks up, so both
        // places must change together.
        benchmark::RegisterBenchmark((c.name + "/ours").c_str(), ours, c)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((c.name + "/libyuv").c_str(), withLibyuv, c)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
