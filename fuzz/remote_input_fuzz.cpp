// What arrives from other machines and from a credentials file: a directory entry (under the key "laptop") and a
// NATS credentials file's user JWT. Never a crash; an entry that is read names the machine of its key and valid
// perch ids only, and reads back equal from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/config.hpp"
#include "common/directory.hpp"
#include "common/id_validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto entry = common::directory::decode(input, "laptop")) {
        if (entry->name != "laptop") std::abort();
        for (const auto& perch : entry->perches) {
            if (!common::id_validate::validate_id(perch.id) || !common::id_validate::validate_id(perch.state)) {
                std::abort();
            }
        }
        auto again = common::directory::decode(common::directory::encode(*entry), "laptop");
        if (!again || *again != *entry) std::abort();
    }
    (void)bridge::credentials_user(std::string(input));
    return 0;
}
