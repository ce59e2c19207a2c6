#include "common/tabrig.hpp"

namespace common::tabrig {

std::string frame_message(std::string_view from, std::string_view body) {
    std::string out(INCOMING_MARKER);
    out.append(" message from ");
    for (char c : from) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    out.append(" ---\n");
    // A body line that looks like a header would pass for a second message from whoever it names.
    for (std::size_t start = 0;;) {
        if (body.substr(start).starts_with(INCOMING_MARKER)) out.append(FORGED_LINE_PREFIX);
        auto end = body.find_first_of("\n\r", start);
        if (end == std::string_view::npos) {
            out.append(body.substr(start));
            return out;
        }
        out.append(body.substr(start, end + 1 - start));
        start = end + 1;
    }
}

}  // namespace common::tabrig
