#include "ops/list.hpp"

#include <algorithm>

#include "common/registry.hpp"
#include "vorn/perch.hpp"

namespace vorn::ops {

Listing list(const Context& context, const ListFilter& filter) {
    auto vornery = context.vornery();
    auto pulses = context.home->pulses();
    Listing listing;
    auto registry = common::listener::registrations_read_only(vornery);
    if (!registry) listing.registry_error = registry.error().message;
    const std::vector<common::listener::Registration> no_rows;
    std::vector<perch::Entry> entries;
    for (auto& entry : perch::all(context)) {
        if (filter.working_only &&
            !(entry.record && entry.record->state == common::types::PerchState::Working &&
              (!filter.parent || entry.record->parent_id == filter.parent))) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const perch::Entry& a, const perch::Entry& b) { return status::natural_less(a.id, b.id); });
    for (const auto& entry : entries) {
        auto facts = status::gather(entry, registry ? *registry : no_rows, vornery, pulses);
        if (filter.online_only && !facts.online) continue;
        listing.perches.push_back(std::move(facts));
    }
    return listing;
}

}  // namespace vorn::ops
