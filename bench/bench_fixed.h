// Fixed-iteration mode of the benchmark programs: "--fixed_iterations=N" makes every benchmark run
// exactly N iterations once, with no calibration runs, so that two runs of a program (N = 1 and
// N = 3) differ by exactly two calls. scripts/icount.sh costs AArch64 instructions that way.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace zbbench {

inline int& fixedIterations() {
    static int n = 0;
    return n;
}

// Takes "--fixed_iterations=N" out of the arguments (before benchmark::Initialize sees them).
inline void takeFixedIterations(int* argc, char** argv) {
    static const char kFlag[] = "--fixed_iterations=";
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
            fixedIterations() = std::atoi(argv[i] + sizeof(kFlag) - 1);
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

// Registers a benchmark timed in milliseconds, in the fixed-iteration mode when it is on.
template <class Fn, class... Args>
benchmark::internal::Benchmark* add(const std::string& name, Fn&& fn, Args&&... args) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn), std::forward<Args>(args)...);
    b->Unit(benchmark::kMillisecond);
    if (fixedIterations() > 0) b->Iterations(fixedIterations());
    return b;
}

}  // namespace zbbench
