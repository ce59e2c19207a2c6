// What this build's system offers beyond the common ground.
#pragma once

namespace platform {

// The bridge to other machines (vorn-bridge) is built for Linux only.
#ifdef _WIN32
inline constexpr bool kBridgeRuns = false;
#else
inline constexpr bool kBridgeRuns = true;
#endif

}  // namespace platform
