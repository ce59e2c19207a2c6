/*
 * Turns finished benchmark runs into a Markdown table that sets measured paths beside their
 * floors. While the benchmarks run, Collector::ReportRuns stores a time, counters or an error
 * under the benchmark's name; afterwards summary_table walks the fixed list in rows(), looks the
 * names up with Collector::find and writes one line per row. The two halves meet only in those
 * names. Stored times are in seconds whatever unit a benchmark reports in, while counters keep the
 * unit they were set in.
 */
#include "summary.hpp"

#include <cstdio>

#include "benchmarks.hpp"

namespace bench {
namespace {

// Picks how summary_table derives a row's figures and whether it judges them. Ratio, Counter and
// PerPerch rows can end in yes or no; Info and Rate rows end in "info".
enum class Goal {
    Ratio,     // vorn / floor ≤ target
    Counter,   // a counter of the vorn benchmark / the floor counter of the same benchmark (both ms) ≤ target
    PerPerch,  // (vorn − floor) / kListPerches in milliseconds ≤ target
    Info,      // shown with its ratio (if it has a floor), no target
    Rate,      // a counter (messages per second) shown as it is, no floor, no target
};

struct Row {
    // Goes into the table cell as it stands, so a '|' in it would split the cell.
    const char* path;
    // Looked up as registered, without suffixes such as the iteration count. A name that matches
    // nothing shows up as "not run".
    const char* vorn;
    std::vector<const char*> floor;  // summed
    // Printed in brackets after the floor's time, and left out when the row has no floor.
    const char* floor_text;
    Goal goal;
    // A factor for Ratio and Counter, milliseconds per perch for PerPerch. 0 means no target: the
    // cell shows a dash and no verdict is given.
    double target = 0;
    // Read by Counter and Rate rows only; the floor counter below by Counter rows only.
    const char* counter = "";
    const char* floor_counter = "";
};

// The rows, in the order of the issue that set the targets.
const std::vector<Row>& rows() {
    // A benchmark may serve several rows, and its column does not fix its kind:
    // vorn/spool_append_alone is measured in one row and the floor of another, and a floor/
    // benchmark can stand in the vorn column.
    static const std::vector<Row> table = {
        {"spool append, no other connection open (`spool_message` as `send` runs it)", "vorn/spool_append_alone",
         {"floor/insert_persistent_full"}, "one INSERT, persistent connection, WAL, synchronous FULL", Goal::Ratio, 2.5},
        {"spool append, another connection holds the spool", "vorn/spool_append_held",
         {"floor/insert_persistent_full"}, "the same INSERT", Goal::Ratio, 1.5},
        {"SQLite alone: open + the same INSERT + close, another connection holds the file (the least a held append "
         "that opens pays)",
         "floor/insert_fresh_connection_held", {"floor/insert_persistent_full"}, "the same INSERT", Goal::Info},
        {"spool append, a real `vorn poll` of the perch waiting", "vorn/spool_append_poll_waiting",
         {"floor/insert_persistent_full"}, "the same INSERT", Goal::Info},
        {"wake: registry lookup + connect + frame + accept + read", "vorn/wake", {"floor/raw_wake"},
         "loopback connect + 4-byte write + accept + read", Goal::Ratio, 5},
        {"`vorn send` → waiting `vorn poll` prints, p50", "proc/send_to_poll", {},
         "median of exec + FULL insert + raw wake, timed in the same rounds", Goal::Counter, 2, "p50_ms", "floor_p50_ms"},
        {"`vorn send` → waiting `vorn poll` prints, p99", "proc/send_to_poll", {},
         "median of exec + FULL insert + raw wake, timed in the same rounds", Goal::Counter, 3, "p99_ms", "floor_p50_ms"},
        {"one `vorn poll` drains and prints 1000 queued messages", "proc/poll_drain_1000",
         {"floor/exec_true", "floor/drain_1000_one_transaction"}, "exec + drain of 1000 rows in one transaction",
         Goal::Info},
        {"idle poll-loop drain, 100k delivered rows", "vorn/idle_drain_100k", {"vorn/idle_drain_empty"},
         "the same on an empty spool", Goal::Ratio, 1.5},
        {"`pending_count`, 100k delivered rows", "vorn/pending_count_100k", {"vorn/pending_count_empty"},
         "the same on an empty spool", Goal::Ratio, 1.5},
        {"`vorn list`, 500 perches", "proc/list_500", {"proc/list_empty"}, "`vorn list` in an empty home",
         Goal::PerPerch, 0.2},
        {"`vorn --version`", "proc/version", {"floor/exec_true"}, "`/bin/true`", Goal::Ratio, 1.3},
        {"hook with no mail (`vorn hook-prompt`, 20 perches of the session)", "proc/hook_prompt_no_mail",
         {"floor/exec_true"}, "`/bin/true`", Goal::Ratio, 1.5},
        {"`vorn-mcp`: `tools/call send` round trip, nobody listening (request line written → response line read)",
         "mcp/send_round_trip", {"vorn/spool_append_alone"},
         "the append the send makes: `spool_message` with no other connection, as the server holds none", Goal::Ratio,
         1.5},
        {"`vorn-mcp`: a `wait` ended by a send (`ops::send` → the wait's response line read)",
         "mcp/wait_woken_by_send", {"floor/raw_wake", "vorn/spool_append_poll_waiting"},
         "raw loopback wake + the append while another process holds the spool, as the claim does", Goal::Ratio, 2},
        {"between machines: `vorn send bob@server` → waiting `vorn poll` on the other machine prints, p50",
         "bridge/send_to_poll", {},
         "median of the local floor (exec + FULL insert + raw wake) + raw JetStream publish and fetch, timed in the "
         "same rounds",
         Goal::Counter, 2, "p50_ms", "floor_p50_ms"},
        {"between machines: `vorn send bob@server` → waiting `vorn poll` prints, p99", "bridge/send_to_poll", {},
         "the same floor's median", Goal::Counter, 0, "p99_ms", "floor_p50_ms"},
        {"between machines: throughput, 1 bridge (messages per second)", "bridge/throughput_1", {}, "—", Goal::Rate,
         0, "msgs_per_s"},
        {"between machines: throughput, 2 bridges", "bridge/throughput_2", {}, "—", Goal::Rate, 0, "msgs_per_s"},
        {"between machines: throughput, 4 bridges", "bridge/throughput_4", {}, "—", Goal::Rate, 0, "msgs_per_s"},
        {"fdatasync of 4 KiB (the durability floor)", "floor/fdatasync_4k", {}, "—", Goal::Info},
    };
    return table;
}

// The pattern must take exactly one double. Text beyond 63 bytes is cut off.
std::string format(const char* pattern, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}

// Three significant figures in the unit that suits the value.
std::string duration(double seconds) {
    auto sig3 = [](double v, const char* unit) {
        // Fewer decimals as the number grows: 0.00125 s gives "1.25 ms", 0.0125 s "12.5 ms" and
        // 0.125 s "125 ms".
        const char* pattern = v >= 100 ? "%.0f %s" : v >= 10 ? "%.1f %s" : "%.2f %s";
        char buf[64];
        std::snprintf(buf, sizeof buf, pattern, v, unit);
        return std::string(buf);
    };
    if (seconds < 1e-3) return sig3(seconds * 1e6, "µs");
    if (seconds < 1) return sig3(seconds * 1e3, "ms");
    return sig3(seconds, "s");
}

}  // namespace

void Collector::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
        // The bare name, without the parts the library appends for settings: a benchmark
        // registered with Iterations(200) is still found as proc/send_to_poll.
        auto name = run.run_name.function_name;
        if (run.error_occurred) {
            // An error sticks. Later good runs of the same name are passed over below, and a time
            // stored earlier is ignored because summary_table looks at the error first.
            results_[name].error = run.error_message;
            continue;
        }
        // Without repetitions the one iteration run is the result. With several, the single runs
        // are skipped and only the library's median aggregate is kept, so that a stray repetition
        // does not decide a verdict.
        bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (!single && !median) continue;
        Result& result = results_[name];
        if (result.error) continue;
        // The adjusted time is per iteration in the run's own unit, and the multiplier is that
        // unit's count per second: 2.5 in milliseconds becomes 2.5 / 1000 = 0.0025 s.
        result.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        for (const auto& [key, counter] : run.counters) result.counters[key] = counter.value;
    }
    // Outside the loop, so that failed runs and single repetitions passed over above are still
    // printed.
    ConsoleReporter::ReportRuns(runs);
}

// Null when nothing was stored under the name. The pointer leads into the collector's own map, so
// it must not outlive the collector.
const Collector::Result* Collector::find(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
}

std::string summary_table(const Collector& collected) {
    std::string out = "| path | vorn | floor | ratio | target | met? |\n|---|---|---|---|---|---|\n";
    for (const auto& row : rows()) {
        // Each row calls this exactly once, whichever branch it takes, so the table has as many
        // lines as rows() has entries.
        auto cells = [&](std::string vorn, std::string floor, std::string ratio, std::string target, std::string met) {
            out += "| " + std::string(row.path) + " | " + vorn + " | " + floor + " | " + ratio + " | " + target +
                   " | " + met + " |\n";
        };
        std::string target = row.goal == Goal::Info || row.goal == Goal::Rate || row.target == 0 ? "—"
                             : row.goal == Goal::PerPerch ? format("≤ %.2g ms/perch", row.target)
                                                          : format("≤ %.2g×", row.target);
        const auto* vorn = collected.find(row.vorn);
        // Holds the first problem met, the vorn benchmark before the floors in their order;
        // value_or below keeps it from being overwritten by a later one.
        std::optional<std::string> missing;
        if (!vorn) missing = std::string("not run: ") + row.vorn;
        else if (vorn->error) missing = "failed: " + *vorn->error;
        // The parts add up: the floor of the 1000-message drain is one exec plus one transaction.
        // One missing part voids the whole row, since a partial sum would make the ratio look
        // worse than it is.
        double floor = 0;
        for (const char* name : row.floor) {
            const auto* part = collected.find(name);
            if (!part) missing = missing.value_or(std::string("not run: ") + name);
            else if (part->error) missing = missing.value_or("failed: " + *part->error);
            else floor += part->seconds;
        }
        if (missing) {
            cells("—", "—", "—", target, *missing);
            continue;
        }
        double value = vorn->seconds;
        bool has_floor = !row.floor.empty();
        if (row.goal == Goal::Rate) {
            auto it = vorn->counters.find(row.counter);
            cells(it == vorn->counters.end() ? "—" : format("%.0f msg/s", it->second), "—", "—", target, "info");
            continue;
        }
        if (row.goal == Goal::Counter) {
            auto it = vorn->counters.find(row.counter);
            auto floor_it = vorn->counters.find(row.floor_counter);
            if (it == vorn->counters.end() || floor_it == vorn->counters.end()) {
                cells("—", "—", "—", target, std::string("no counter ") + row.counter);
                continue;
            }
            // Counter rows list no floor benchmarks, so both sides come from the same run here.
            // The counters are in milliseconds and duration() wants seconds: 6 and 4 become 0.006
            // and 0.004, a ratio of 1.50×.
            value = it->second / 1e3;
            floor = floor_it->second / 1e3;
            has_floor = true;
        }
        std::string floor_cell = has_floor ? duration(floor) + " (" + row.floor_text + ")" : "—";
        if (row.goal == Goal::PerPerch) {
            // Taking off the empty-home run leaves the cost of the perches alone: 60 ms against 10
            // ms over 500 perches is 0.100 ms/perch.
            double per_perch_ms = (value - floor) / kListPerches * 1e3;
            cells(duration(value), floor_cell, format("%.3f ms/perch", per_perch_ms), target,
                  per_perch_ms <= row.target ? "yes" : "**no**");
            continue;
        }
        // No ratio without a positive floor to divide by.
        std::string ratio = !has_floor || floor <= 0 ? "—" : format("%.2f×", value / floor);
        if (row.goal == Goal::Info) {
            cells(duration(value), floor_cell, ratio, target, "info");
        } else if (row.target == 0) {
            // A Counter row may have no target, as the p99 between machines: its ratio is shown
            // but not judged.
            cells(duration(value), floor_cell, ratio, target, "info");
        } else {
            // Judged on the unrounded ratio: 1.504 against a target of 1.5 prints as 1.50× and is
            // still not met.
            cells(duration(value), floor_cell, ratio, target, value / floor <= row.target ? "yes" : "**no**");
        }
    }
    return out;
}

}  // namespace bench
