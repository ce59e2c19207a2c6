// The wake-up frame decoder on arbitrary bytes: it must give a verdict or name the bytes it still needs, never
// crash; a frame it completes must be exactly what the encoder writes for that text; given the bytes it named,
// it must reach a verdict or want strictly more (so the reader ends); any text a sender may send survives the
// round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/frame.hpp"
#include "platform/platform.hpp"

namespace {

using common::listener::decode_frame;
using common::listener::encode_frame;
using Status = common::listener::FrameDecode::Status;

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_frame(bytes);
    switch (decoded.status) {
        case Status::NeedMore: {
            require(decoded.need > bytes.size());
            if (decoded.need > (1u << 16)) break;  // the same logic; padding megabytes only slows the search
            std::string padded(bytes);
            padded.resize(decoded.need, 'a');
            auto next = decode_frame(padded);
            require(next.status != Status::NeedMore || next.need > decoded.need);
            break;
        }
        case Status::Complete: {
            require(platform::is_valid_utf8(decoded.text));
            auto frame = encode_frame(decoded.text);
            require(bytes.substr(0, frame.size()) == frame);
            require(decode_frame(bytes.substr(0, frame.size() - 1)).status == Status::NeedMore);
            break;
        }
        case Status::Invalid: require(!decoded.error.empty()); break;
    }
    if (size <= common::listener::kMaxFrameBytes && platform::is_valid_utf8(bytes)) {
        auto round = decode_frame(encode_frame(bytes));
        require(round.status == Status::Complete && round.text == bytes);
    }
    return 0;
}
