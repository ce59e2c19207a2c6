/*
 * Builds a listing in stages: local perches are filtered by their records and sorted, their facts
 * are gathered by up to four threads, and those not online are dropped last if the filter asks.
 * The directory mirror's perches are then added on request. A registry or mirror that cannot be
 * read is noted in the listing and does not end it. The search for shared ids works on a finished
 * listing, so it sees just what the filter let through.
 */
#include "ops/list.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/directory.hpp"
#include "common/registry.hpp"
#include "vorn/perch.hpp"

namespace vorn::ops {
namespace {

// Threads reading perches at once, and the perches that make one worth starting.
constexpr std::size_t kMaxReaders = 4;
constexpr std::size_t kPerchesPerReader = 32;

}  // namespace

Listing list(const Context& context, const ListFilter& filter) {
    auto vornery = context.vornery();
    auto pulses = context.home->pulses();
    Listing listing;
    auto registry = common::listener::registrations_read_only(vornery);
    if (!registry) listing.registry_error = registry.error().message;
    const std::vector<common::listener::Registration> no_rows;
    std::vector<perch::Entry> entries;
    for (auto& entry : perch::all(context)) {
        // A perch without a record cannot count as working and is dropped; the parent is looked at
        // only together with working_only.
        if (filter.working_only &&
            !(entry.record && entry.record->state == common::types::PerchState::Working &&
              (!filter.parent || entry.record->parent_id == filter.parent))) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const perch::Entry& a, const perch::Entry& b) { return status::natural_less(a.id, b.id); });
    // Each perch is read on its own (a record, a spool, a pulse file), mostly waiting on the system: a long list
    // is read by a few threads at once, each taking the next perch.
    std::vector<std::optional<status::PerchFacts>> gathered(entries.size());
    std::atomic<std::size_t> next{0};
    std::mutex failing;
    std::exception_ptr failure;  // the first exception of any thread, thrown again once all have ended
    auto work = [&] {
        try {
            // fetch_add gives each index to one thread, so the slots are written without a lock
            // and keep the sorted order whichever thread ends first.
            for (std::size_t i; (i = next.fetch_add(1)) < entries.size();) {
                gathered[i] = status::gather(entries[i], registry ? *registry : no_rows, vornery, pulses);
            }
        } catch (...) {
            // Moves the counter to the end so that the other threads stop after the perch they are
            // on.
            next = entries.size();
            std::lock_guard lock(failing);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        // Leaving this scope joins the helpers, so failure and gathered are read only after the
        // last write.
        std::vector<std::jthread> helpers;
        // The calling thread reads too: 70 perches give 70 / 32 = 2, so one helper; fewer than 64
        // start none, and 128 or more start three.
        const std::size_t wanted = std::min<std::size_t>(kMaxReaders, entries.size() / kPerchesPerReader);
        for (std::size_t t = 1; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // no thread to be had: fewer readers
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
    // With no exception thrown, every slot has been filled, so each can be dereferenced.
    for (auto& facts : gathered) {
        if (filter.online_only && !facts->online) continue;
        listing.perches.push_back(std::move(*facts));
    }
    if (filter.other_machines && !filter.working_only) {
        auto machines = common::directory::read(context.home->root);
        auto now = common::clock::now();
        if (!machines) listing.directory_error = machines.error().message;
        for (const auto& machine : machines ? *machines : std::vector<common::directory::Machine>{}) {
            // Without a clock reading every machine counts as stale, so online_only then lists no
            // remote perch.
            const bool stale = !now || common::directory::stale(machine, *now);
            for (const auto& p : machine.perches) {
                if (filter.online_only && (stale || !p.online)) continue;
                listing.remote.push_back({p.id, machine.name, p.state, p.online, stale});
            }
        }
    }
    return listing;
}

std::vector<std::pair<std::string, std::vector<std::string>>> shared_ids(const Listing& listing) {
    std::map<std::string, std::vector<std::string>> where;
    for (const auto& p : listing.perches) where[p.id].push_back("");
    for (const auto& r : listing.remote) {
        // An id here and on a fresh machine "b" gives {"", "b"}; a stale machine does not make an
        // id shared.
        if (!r.stale) where[r.id].push_back(r.machine);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> shared;
    for (auto& [id, machines] : where) {
        if (machines.size() > 1) shared.emplace_back(id, std::move(machines));
    }
    return shared;
}

}  // namespace vorn::ops
