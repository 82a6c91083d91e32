// Console output as usual, and the fastest real time per iteration (in the runs' unit) kept by
// benchmark name: with repetitions, the run least disturbed by other load. Also the main of the
// programs that time our steps against OpenCV.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class BestTimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.run_name.function_name;
            const double t = r.GetAdjustedRealTime();
            auto it = times_.find(name);
            if (it == times_.end() || t < it->second) times_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // 0 when the benchmark did not run.
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

// Microseconds per step of our code over all iterations, by step name.
inline std::map<std::string, double>& stepTimes() {
    static std::map<std::string, double> t;
    return t;
}

// The main of a program that times our steps (BM_Ours) against OpenCV (BM_OpenCV): runs the
// benchmarks, then prints our fastest time over OpenCV's and, when given, each step's share of
// our time (any unit).
inline int runOursAgainstOpenCV(int argc, char** argv, const std::map<std::string, double>* stepTimes = nullptr) {
    benchmark::Initialize(&argc, argv);
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.get("BM_Ours");
    const double cv = reporter.get("BM_OpenCV");
    if (ours > 0 && cv > 0) std::printf("\nours / OpenCV: %.2f (%.3f ms / %.3f ms)\n", ours / cv, ours, cv);
    double total = 0;
    if (stepTimes) {
        for (const auto& s : *stepTimes) total += s.second;
    }
    if (total > 0) {
        std::printf("shares of our steps:\n");
        for (const auto& s : *stepTimes) std::printf("  %-22s %5.1f %%\n", s.first.c_str(), 100.0 * s.second / total);
    }
    benchmark::Shutdown();
    return 0;
}
