// Listing perches: what is known about each, gathered without changing anything on disk (no spool, registry or
// pulse file is created or written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "vorn/status.hpp"

namespace vorn::ops {

using common::context::Context;

struct ListFilter {
    bool online_only = false;
    bool working_only = false;
    std::optional<std::string> parent;  // with working_only: the workers of this perch only
    bool other_machines = false;        // also the perches of other machines (the directory mirror)
};

struct Listing {
    std::vector<status::PerchFacts> perches;   // in natural order (agent2 before agent10)
    std::optional<std::string> registry_error;  // the registry could not be read: no perch shows as online
    std::vector<status::RemoteFacts> remote;    // by machine, then id
    std::optional<std::string> directory_error;  // the mirror could not be read: no other machine's perch shows
};

// The ids that name a perch on more than one machine (this one included), each with those machines ("" for this
// one), so that mail to them must say which.
std::vector<std::pair<std::string, std::vector<std::string>>> shared_ids(const Listing& listing);

Listing list(const Context& context, const ListFilter& filter);

}  // namespace vorn::ops
