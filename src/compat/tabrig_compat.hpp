// Where the terminal multiplexer executable lives; only the check build asks.
#pragma once

#include <filesystem>

#include "common/tabrig.hpp"
#include "platform/platform.hpp"

namespace common::tabrig {

struct Tabrig {
    std::filesystem::path path;

    // bin_dir()/tabrig (tabrig.exe on Windows) when something exists there; otherwise a NotFound error
    // "tabrig.exe not found at <path>".
    static platform::Result<Tabrig> create();
};

}  // namespace common::tabrig
