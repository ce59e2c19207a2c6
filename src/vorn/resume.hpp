// Worker perches are told apart by their identifier alone: a base name, "-w" and decimal digits.
#pragma once

#include <string_view>

namespace vorn::resume {

// True when the text after the last "-w" (lower-case) is one or more ASCII digits and something precedes it.
bool is_worker_perch(std::string_view id);

}  // namespace vorn::resume
