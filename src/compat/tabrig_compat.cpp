/*
 * Looks for the tabrig executable in the bin directory and gives a Tabrig for it, or a NotFound
 * error that names the full path tried.
 */
#include "compat/tabrig_compat.hpp"

#include "compat/vornery_compat.hpp"

namespace common::tabrig {

platform::Result<Tabrig> Tabrig::create() {
    auto name = platform::executable_name("tabrig");
    auto path = vornery::bin_dir() / name;
    if (!platform::exists(path)) {
        return std::unexpected(platform::Error{name + " not found at " + path.string(), platform::ErrorKind::NotFound});
    }
    return Tabrig{path};
}

}  // namespace common::tabrig
