// The runner: selects cases by substring (or exact) filters, starts them in alphabetical order on worker threads,
// captures each case's console output and shows it only when the case failed.
#include "check/harness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

namespace check {
namespace {

struct Case {
    std::string name;
    CaseFn fn;
};

// A function-local static is built on first use, so cases can register during the static
// initialisation of any source file, whatever the order.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// An ignored case keeps `passed` true, so the totals must count `ignored` separately.
struct Outcome {
    bool passed = true;
    std::optional<std::string> ignored;  // the reason, when the case cannot run here
    std::string output;
};

struct Options {
    std::vector<std::string> filters;
    bool exact = false;
    bool list = false;
    bool nocapture = false;
    // 0 means not given; `run` then chooses by the hardware.
    unsigned threads = 0;
};

constexpr const char* kUsage =
    "usage: [FILTER...] [--exact] [--list] [--test-threads N] [--nocapture]";

bool parse_options(int argc, char** argv, Options& opts, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        // The joined form is split and `arg` rewritten, so "--test-threads=4" and "--test-threads
        // 4" share the checks below; 15 is the length of the prefix with its equals sign.
        if (arg.starts_with("--test-threads=")) {
            value = arg.substr(15);
            has_value = true;
            arg = "--test-threads";
        }
        if (arg == "--exact") {
            opts.exact = true;
        } else if (arg == "--list") {
            opts.list = true;
        } else if (arg == "--nocapture") {
            opts.nocapture = true;
        } else if (arg == "--test-threads") {
            if (!has_value) {
                if (i + 1 >= argc) {
                    error = "--test-threads needs a value";
                    return false;
                }
                value = argv[++i];
            }
            unsigned n = 0;
            // At most five digits are taken, so the largest value is 99999 and the sum below
            // cannot overflow.
            bool ok = !value.empty() && value.size() < 6;
            for (char c : value) ok = ok && c >= '0' && c <= '9';
            if (ok) {
                for (char c : value) n = n * 10 + static_cast<unsigned>(c - '0');
            }
            if (!ok || n == 0) {
                error = "--test-threads must be a positive number, got '" + std::string(value) + "'";
                return false;
            }
            opts.threads = n;
        } else if (arg.starts_with("-")) {
            // Comes after the known options, so what is left with a leading dash is a mistake and
            // a filter can never start with one.
            error = "unknown option '" + std::string(arg) + "'";
            return false;
        } else {
            opts.filters.emplace_back(arg);
        }
    }
    return true;
}

// One matching filter is enough. The filter "spool" picks each name containing it, but with
// `--exact` only a case named precisely "spool".
bool selected(const std::string& name, const Options& opts) {
    if (opts.filters.empty()) return true;
    return std::any_of(opts.filters.begin(), opts.filters.end(), [&](const std::string& f) {
        return opts.exact ? name == f : name.find(f) != std::string::npos;
    });
}

// Call this only from inside a catch block: the bare `throw` raises the current exception again to
// sort it by type, and with none active it would terminate the process.
std::string describe_exception() {
    try {
        throw;
    } catch (const Failure& e) {
        return e.what();
    } catch (const platform::Stop& e) {
        return std::string("stopped: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("exception escaped the case: ") + e.what();
    } catch (...) {
        return "unknown exception escaped the case";
    }
}

// Nothing a case throws gets past this function, which matters because an exception leaving a
// worker thread would end the whole run. With `nocapture` the output holds only the failure
// reason, as the case's own text was not collected.
Outcome run_one(const Case& c, bool nocapture) {
    Outcome outcome;
    std::string* previous = nocapture ? nullptr : platform::set_thread_capture(&outcome.output);
    try {
        c.fn();
    } catch (const Ignored& e) {
        outcome.ignored = e.what();
    } catch (...) {
        outcome.passed = false;
        outcome.output += describe_exception();
        outcome.output += '\n';
    }
    // The capture points into the local `outcome`, so it must be put back before the function
    // returns.
    if (!nocapture) platform::set_thread_capture(previous);
    return outcome;
}

// The report bypasses case capture: it is written only while no case runs on the calling thread.
void print(const std::string& text) { platform::out_text(text); }

}  // namespace

// Names are not checked for duplicates; two cases with the same name both run.
int register_case(std::string full_name, CaseFn fn) {
    registry().push_back(Case{std::move(full_name), fn});
    return 0;
}

void fail(const std::string& message, const char* file, int line) {
    throw Failure(message + "\n  at " + file + ":" + std::to_string(line));
}

void only_on(std::initializer_list<std::string_view> systems, const std::string& reason) {
    // `run_one` catches `Ignored` apart from failures, so the case is reported with its reason and
    // does not fail the run.
    if (std::find(systems.begin(), systems.end(), platform::system_name()) == systems.end()) throw Ignored(reason);
}

// Returns 101 for bad options or when a case failed, otherwise 0, also when the filters leave
// nothing to run.
int run(int argc, char** argv) {
    Options opts;
    std::string error;
    if (!parse_options(argc, argv, opts, error)) {
        platform::err_line("error: " + error);
        platform::err_line(kUsage);
        return 101;
    }
    // Resolve the temporary directory before any case changes the environment.
    (void)platform::temp_dir();

    std::vector<Case> cases = registry();
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    std::vector<Case> chosen;
    for (const auto& c : cases) {
        if (selected(c.name, opts)) chosen.push_back(c);
    }
    std::size_t filtered_out = cases.size() - chosen.size();

    if (opts.list) {
        for (const auto& c : chosen) print(c.name + ": test\n");
        return 0;
    }

    // `hardware_concurrency` may report 0, hence the floor of one.
    unsigned threads = opts.threads != 0 ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
    // No more threads than cases: 8 cores and 3 chosen cases give 3 threads. With no cases one
    // thread still starts and finds nothing to do.
    threads = std::min<unsigned>(threads, std::max<std::size_t>(1, chosen.size()));

    print("\nrunning " + std::to_string(chosen.size()) + (chosen.size() == 1 ? " test\n" : " tests\n"));
    auto started = std::chrono::steady_clock::now();
    // Sized in advance so that each worker writes its own element without a lock and the vector
    // never reallocates under them.
    std::vector<Outcome> outcomes(chosen.size());
    std::atomic<std::size_t> next{0};
    std::mutex report_mutex;
    auto worker = [&] {
        // `fetch_add` hands out each index once. A worker stops at the first index past the end,
        // so 3 cases on 2 threads leave `next` at 5.
        for (std::size_t i; (i = next.fetch_add(1)) < chosen.size();) {
            outcomes[i] = run_one(chosen[i], opts.nocapture);
            // Taken only after the case has finished, so cases run in parallel while their result
            // lines are printed one at a time.
            std::lock_guard lock(report_mutex);
            const auto& o = outcomes[i];
            print("test " + chosen[i].name + " ... " +
                  (o.ignored ? "ignored, " + *o.ignored + "\n" : o.passed ? "ok\n" : "FAILED\n"));
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    // The outcomes may be read only after all workers have been joined.
    for (auto& t : pool) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::size_t failed = 0, ignored = 0;
    std::string details, names;
    // Walks by index, so failures are listed alphabetically, not in the order they finished.
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        // Counted before the `passed` test, which skips ignored cases along with passing ones.
        if (outcomes[i].ignored) ++ignored;
        if (outcomes[i].passed) continue;
        ++failed;
        details += "\n---- " + chosen[i].name + " ----\n" + outcomes[i].output;
        names += "    " + chosen[i].name + "\n";
    }
    if (failed > 0) print("\nfailures:\n" + details + "\nfailures:\n" + names);
    char summary[256];
    // Passed is what remains: 10 chosen, 2 failed and 1 ignored give 7.
    std::snprintf(summary, sizeof summary,
                  "\ntest result: %s. %zu passed; %zu failed; %zu ignored; 0 measured; %zu filtered out; "
                  "finished in %.2fs\n\n",
                  failed == 0 ? "ok" : "FAILED", chosen.size() - failed - ignored, failed, ignored, filtered_out,
                  secs);
    print(summary);
    return failed == 0 ? 0 : 101;
}

}  // namespace check
