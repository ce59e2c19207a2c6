// How an incoming message is shown to an agent, and where the terminal multiplexer executable lives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace common::tabrig {

inline constexpr std::string_view INCOMING_MARKER = "--- [INCOMING]";

// "--- [INCOMING] message from <from> ---\n<body>", body unchanged, no trailing line feed.
std::string frame_message(std::string_view from, std::string_view body);

struct Tabrig {
    std::filesystem::path path;

    // bin_dir()/tabrig (tabrig.exe on Windows) when something exists there; otherwise a NotFound error
    // "tabrig.exe not found at <path>".
    static platform::Result<Tabrig> create();
};

}  // namespace common::tabrig
