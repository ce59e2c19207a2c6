// Internal to the POSIX files of the platform layer: the stop pipe that every wait polls (stop_posix.cpp).
#pragma once

#include <atomic>

#include "platform/internal.hpp"

namespace platform {

// Set by the stop signal handler; never cleared. An atomic, not a volatile sig_atomic_t: other threads read it.
extern std::atomic<bool> stop_flag;
// The read end of the stop pipe, or -1 before install_stop_signals made it.
extern std::atomic<int> stop_read_fd;

// poll() on one descriptor and the stop pipe: 1 when fd has an event, 0 on time-out, -1 (errno set) on failure,
// -2 when a stop was requested.
int poll_or_stop(int fd, short events, int timeout_ms, short* revents);

}  // namespace platform
