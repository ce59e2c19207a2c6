/*
 * Reads the host name through gethostname.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

#include <climits>

namespace platform {

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The withheld last byte stays zero, so even a truncated name is terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace platform
