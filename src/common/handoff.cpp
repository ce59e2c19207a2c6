/*
 * Looks up an install path in a parsed manifest and decides whether two paths mean the same file.
 * The lookup checks the type at each level before going deeper, so a manifest of the wrong shape
 * gives an empty result instead of an exception. The comparison works on lists of path components,
 * first as given and then in canonical form.
 */
#include "common/handoff.hpp"

#include <system_error>
#include <vector>

namespace common::handoff {
namespace {

// Components with empty and interior "." parts dropped; a leading "." of a relative path is kept.
std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> parts;
    // The generic form uses '/' for every separator the system knows (the backslash too, on Windows).
    const std::u8string generic = p.generic_u8string();
    const std::string s(generic.begin(), generic.end());
    // The root is a component of its own, so "/a" gives {"/", "a"} and differs from the relative
    // "a".
    if (!s.empty() && s.front() == '/') parts.emplace_back("/");
    std::size_t pos = 0;
    while (pos <= s.size()) {
        auto next = s.find('/', pos);
        if (next == std::string::npos) next = s.size();
        std::string part = s.substr(pos, next - pos);
        // ".." is kept, because dropping it together with its parent could change the meaning of a
        // path through a symbolic link.
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(std::move(part));
        pos = next + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    auto entries = plugins->find(std::string(kPluginKey));
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
    const auto& first = entries->front();
    if (!first.is_object()) return std::nullopt;
    auto install = first.find("installPath");
    if (install == first.end() || !install->is_string()) return std::nullopt;
    return install->get<std::string>();
}

bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (components(a) == components(b)) return true;
    std::error_code ec;
    // canonical fails for a path that does not exist, so two different spellings of a missing file
    // count as different.
    auto ca = std::filesystem::canonical(a, ec);
    if (ec) return false;
    auto cb = std::filesystem::canonical(b, ec);
    if (ec) return false;
    return components(ca) == components(cb);
}

}  // namespace common::handoff
