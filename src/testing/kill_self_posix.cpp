// The crash of fault injection on POSIX: SIGKILL to ourselves.
#include "testing/kill_self.hpp"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace platform {

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    std::abort();  // not reached: SIGKILL cannot be caught
}

}  // namespace platform
