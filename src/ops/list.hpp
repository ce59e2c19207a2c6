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
};

struct Listing {
    std::vector<status::PerchFacts> perches;   // in natural order (agent2 before agent10)
    std::optional<std::string> registry_error;  // the registry could not be read: no perch shows as online
};

Listing list(const Context& context, const ListFilter& filter);

}  // namespace vorn::ops
