/*
 * Ends the process listening for a perch and clears the file that marks the perch ready. The
 * checks and the signal sit in end_listener, and the other functions go through it: stop_perch
 * also removes the ready file, stop_all runs stop_perch over the sorted entries, and
 * end_session_waiters signals a session's waiters and then watches them let go. Evidence is taken
 * in order from the record, the registry row and the socket, and the first piece that falls short
 * ends the attempt with a reason and no signal.
 */
#include "ops/stop.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/registry.hpp"
#include "common/wake.hpp"
#include "common/perch_files.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/perch.hpp"
#include "vorn/session.hpp"
#include "vorn/status.hpp"

namespace vorn::ops {
namespace {

using common::perch_files::PerchDir;
using Outcome = StopResult::Outcome;
using namespace std::chrono_literals;

// How long a listener may take to accept the probe that stands in for proof where the system cannot name a
// socket's holder.
constexpr auto kProbeTimeout = 300ms;

}  // namespace

StopResult end_listener(const Context& context, const std::string& id) {
    auto dir = perch::dir(context, id);
    std::error_code ec;
    // An error here reads as "not a link", so a missing directory goes on to the record check
    // instead of failing.
    if (std::filesystem::is_symlink(dir, ec)) {
        return {Outcome::Failed, ": its directory is a symbolic link, and nothing is changed through one"};
    }
    auto process = cleanup::recorded_process(dir);
    auto pid_text = process.pid ? std::to_string(*process.pid) : std::string();
    // NotRunning stands unless `owner` is set below, so each check that fails only has to fill in
    // `how`. That text is a suffix for the caller's own words, hence its leading space.
    StopResult result{Outcome::NotRunning, ""};
    bool owner = false;
    switch (process.provenance) {
        case cleanup::Provenance::NoPid: result.how = " (no running process recorded)"; break;
        case cleanup::Provenance::NotRunning:
            result.how = " (recorded pid " + pid_text + " is not running; not signalled)";
            break;
        case cleanup::Provenance::StartedAfterRecord:
            result.how = " (pid " + pid_text + " now names a process started after the record was written; not signalled)";
            break;
        case cleanup::Provenance::Proven: {
            auto row = common::listener::lookup_registration(id, context.vornery());
            // A failed lookup and an absent row count alike: without a row naming this very pid,
            // nothing is signalled.
            if (!row || !*row || (*row)->pid != static_cast<std::int64_t>(*process.pid)) {
                result.how = " (recorded pid " + pid_text + " has no listener registered for this perch; not signalled)";
                break;
            }
            const auto& address = (*row)->address;
            auto port = common::listener::loopback_port(address);
            // Three answers are possible: yes, no, or empty when the system cannot tell. An
            // address without a loopback port is a plain no, so it never reaches the probe.
            auto holds = port ? platform::process_listens_on(*process.pid, *port) : std::optional<bool>(false);
            // Where the system cannot say who holds a socket, a listener that answers is the best evidence left.
            if (!holds) holds = common::listener::accepts(address, kProbeTimeout);
            if (!*holds) {
                result.how = " (recorded pid " + pid_text + " does not hold the listener at " + address + "; not signalled)";
                break;
            }
            owner = true;
            break;
        }
    }
    if (owner) {
        // The pid is filled in only on success; end_session_waiters relies on it to know which
        // process to watch.
        result = platform::terminate_process(*process.pid)
                     ? StopResult{Outcome::Stopped, " (signalled pid " + pid_text + ")", process.pid}
                     : StopResult{Outcome::Failed, " (pid " + pid_text + " could not be signalled)"};
    }
    return result;
}

// A stopped perch is no longer ready.
StopResult stop_perch(const Context& context, const std::string& id) {
    auto result = end_listener(context, id);
    std::error_code ec;
    auto ready = PerchDir(perch::dir(context, id)).ready();
    // symlink_status looks at the entry itself, so a link or directory under that name is left
    // alone. A failed removal is not reported: the result speaks for the listener only.
    if (std::filesystem::symlink_status(ready, ec).type() == std::filesystem::file_type::regular) {
        std::filesystem::remove(ready, ec);
    }
    return result;
}

// How long the SessionEnd of a cleared session waits for its waiters to let go of their perches.
constexpr std::chrono::milliseconds kWaiterExit{600};

void end_session_waiters(const Context& context, const std::string& session_id) {
    const auto vornery = context.vornery();
    std::vector<std::pair<std::string, std::uint32_t>> ended;
    for (const auto& p : session::perches_of(session_id, vornery)) {
        // Perches without this file are passed over, and their listeners keep running.
        if (!platform::exists(PerchDir(vornery, p.id).host_waits())) continue;
        if (auto result = end_listener(context, p.id); result.outcome == Outcome::Stopped && result.pid) {
            ended.emplace_back(p.id, *result.pid);
        }
    }
    // Let go: its record no longer names it (a released listener writes "BUSY"), or it is gone.
    auto holds = [&](const std::string& id, std::uint32_t pid) {
        auto record = common::types::read_info(PerchDir(vornery, id).record());
        // An unreadable record counts as let go, so a perch that has vanished does not use up the
        // wait.
        return record && record->pid == common::types::PidValue::number(pid) && platform::process_exists(pid);
    };
    // One deadline covers all waiters, which were all signalled before the first wait: three slow
    // ones share 600 ms rather than taking 1800. Once it has passed, each remaining one costs a
    // single check and no sleep.
    auto until = std::chrono::steady_clock::now() + kWaiterExit;
    for (const auto& [id, pid] : ended) {
        while (holds(id, pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::vector<PerchStopped> stop_all(const Context& context) {
    auto entries = perch::all(context);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const perch::Entry& a, const perch::Entry& b) { return status::natural_less(a.id, b.id); });
    std::vector<PerchStopped> stopped;
    for (const auto& entry : entries) {
        // An entry without a record is left out of the report too.
        if (entry.record) stopped.push_back({entry.id, stop_perch(context, entry.id)});
    }
    return stopped;
}

}  // namespace vorn::ops
