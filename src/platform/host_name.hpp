// This machine's name as the system knows it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The host name; empty when the system gives none.
std::optional<std::string> host_name();

}  // namespace platform
