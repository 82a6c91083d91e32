// Helpers of the CPU soften tests: the pyramid model, the scalar / vector switch and the dump
// settings.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel_debugger.h"
#include "mox/mox_cpu.h"
#include "pyramid_model.h"

namespace ssc {

// Runs f with the vector paths off, then on; restores the CPU flags.
template <typename F>
void scalarThenVector(F f) {
    const uint32_t saved = moxMaskCpuFlags(0);
    f(false);
    moxMaskCpuFlags(~0u);
    f(true);
    moxMaskCpuFlags(saved);
}

class DumpSettings {
public:
    DumpSettings(int level, const std::string& path) {
        kel::Debugger* d = kel::Default::getDebugger();
        savedLevel_ = d->dumpLevel.load();
        savedPath_ = d->dumpPath();
        d->setDumpLevel(level);
        d->setDumpPath(path);
    }
    ~DumpSettings() {
        kel::Debugger* d = kel::Default::getDebugger();
        d->setDumpLevel(savedLevel_);
        d->setDumpPath(savedPath_);
    }
    DumpSettings(const DumpSettings&) = delete;
    DumpSettings& operator=(const DumpSettings&) = delete;

private:
    int savedLevel_;
    std::string savedPath_;
};

}  // namespace ssc
