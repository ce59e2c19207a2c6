// The crash of fault injection on Windows: the process terminates itself.
#include "testing/kill_self.hpp"

#include <cstdlib>

#include "platform/win32_util.hpp"

namespace platform {

void kill_self() {
    // As Child::send_kill ends a process: at once, with the exit status of a kill on Linux.
    ::TerminateProcess(::GetCurrentProcess(), 128 + 9);
    std::abort();
}

}  // namespace platform
