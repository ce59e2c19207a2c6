// The benchmark families of vorn-bench, registered by main in this order.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

// The body every spooled message carries, vorn's and the floors' alike.
inline constexpr const char* kMessageBody = "a message body of moderate size, as a session would send it";
// The queue a single poll drains.
inline constexpr int kDrainMessages = 1000;

void register_floors();     // floors.cpp: raw SQLite, sockets, exec, fdatasync
void register_paths();      // paths.cpp: vorn's own functions, in this process
void register_processes();  // processes.cpp: the vorn binary, as sessions and hooks run it
void register_micro();      // micro.cpp: parsing and small files, without floors

}  // namespace bench
