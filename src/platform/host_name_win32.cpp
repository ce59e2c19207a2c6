/*
 * Reads the DNS host name through GetComputerNameExA.
 */
#include "platform/host_name.hpp"

#include <windows.h>

namespace platform {

std::optional<std::string> host_name() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size) || size == 0) return std::nullopt;
    // On success size no longer counts the terminating null, so it is the name's length.
    return std::string(name, size);
}

}  // namespace platform
