// Test support: the crash of fault injection. Linked into the test builds and the fault tools (vorn_test_support),
// never into the shipped executables.
#pragma once

namespace platform {

// Ends this process at once, as a crash would (SIGKILL on POSIX): no destructors, no flushing.
[[noreturn]] void kill_self();

}  // namespace platform
