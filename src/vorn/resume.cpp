/*
 * Splits an identifier at its last "-w" and checks both sides, so "a-w1-w2" is judged by the final
 * "2".
 */
#include "vorn/resume.hpp"

#include <algorithm>

namespace vorn::resume {

bool is_worker_perch(std::string_view id) {
    auto pos = id.rfind("-w");
    if (pos == std::string_view::npos || pos == 0) return false;
    auto suffix = id.substr(pos + 2);
    return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vorn::resume
