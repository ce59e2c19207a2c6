// A child for the fault tests: rewrites the perch record at argv[1] in a loop, alternating two records of
// different lengths, until it is killed. A kill at any moment must leave a record that parses.
#include <string>

#include "common/types.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        platform::err_line("usage: vorn-record-writer <info.json>");
        return 64;
    }
    using common::types::InfoJson;
    auto shorter = InfoJson::create("alpha", "listen", 1, "", common::types::PerchState::Listener, std::nullopt);
    auto longer = shorter;
    longer.session_id = std::string(3000, 's');
    for (unsigned long n = 0;; ++n) {
        if (auto written = common::types::write_info(argv[1], n % 2 == 0 ? longer : shorter); !written) {
            platform::err_line("vorn-record-writer: " + written.error().message);
            return 1;
        }
    }
}
