#include "common/tabrig.hpp"

#include "common/vornery.hpp"

namespace common::tabrig {

std::string frame_message(std::string_view from, std::string_view body) {
    std::string out(INCOMING_MARKER);
    out.append(" message from ").append(from).append(" ---\n").append(body);
    return out;
}

platform::Result<Tabrig> Tabrig::create() {
    auto name = platform::executable_name("tabrig");
    auto path = vornery::bin_dir() / name;
    if (!platform::exists(path)) {
        return std::unexpected(platform::Error{name + " not found at " + path.string(), platform::ErrorKind::NotFound});
    }
    return Tabrig{path};
}

}  // namespace common::tabrig
