// The summary that `make bench` ends with: every vorn path beside its floor from the same run, the ratio, the
// target and whether it is met, as a Markdown table ready to paste into docs/PERFORMANCE.md.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Prints every run as the console reporter does and keeps what the summary needs: seconds per iteration (the
// median when repeated) and user counters, by benchmark name.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : benchmark::ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override;

    struct Result {
        double seconds = 0;
        std::map<std::string, double> counters;
        std::optional<std::string> error;
    };
    const Result* find(const std::string& name) const;

private:
    std::map<std::string, Result> results_;
};

// The Markdown table; rows whose benchmarks did not run (filtered out, or failed) say so.
std::string summary_table(const Collector& collected);

}  // namespace bench
