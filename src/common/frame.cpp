/*
 * Turns text into a length-prefixed frame and back. decode_frame judges the bytes at hand without
 * doing any I/O, and read_frame drives it in a loop with a buffer that grows to exactly the size
 * the decoder last asked for.
 */
#include "common/frame.hpp"

#include <span>
#include <utility>

namespace common::listener {

std::string encode_frame(std::string_view text) {
    auto n = static_cast<std::uint32_t>(text.size());
    // Most significant byte first: 258 bytes of text give the prefix 00 00 01 02.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out.append(text);
}

FrameDecode decode_frame(std::string_view bytes) {
    constexpr std::size_t kHeader = 4;
    if (bytes.size() < kHeader) return {FrameDecode::Status::NeedMore, kHeader, {}, {}};
    std::uint32_t length = 0;
    // Without the cast, a byte such as 0xFF could be sign-extended and set all the higher bits of
    // the length.
    for (char c : bytes.substr(0, kHeader)) length = (length << 8) | static_cast<unsigned char>(c);
    if (length > kMaxFrameBytes) {
        return {FrameDecode::Status::Invalid, 0, {}, "Message too large: " + std::to_string(length) + " bytes"};
    }
    if (bytes.size() < kHeader + length) return {FrameDecode::Status::NeedMore, kHeader + length, {}, {}};
    auto text = bytes.substr(kHeader, length);
    if (!platform::is_valid_utf8(text)) {
        return {FrameDecode::Status::Invalid, 0, {}, "stream did not contain valid UTF-8"};
    }
    return {FrameDecode::Status::Complete, 0, std::string(text), {}};
}

// decode_frame applied to the bytes read so far: read what it says is missing, until it has a verdict.
Result<std::string> read_frame(platform::Stream& stream) {
    // Taken once, before the loop, so header and text share one time limit.
    auto deadline = std::chrono::steady_clock::now() + kFrameReadLimit;
    std::string bytes;
    for (;;) {
        auto decoded = decode_frame(bytes);
        switch (decoded.status) {
            case FrameDecode::Status::Complete: return std::move(decoded.text);
            case FrameDecode::Status::Invalid:
                return std::unexpected(platform::Error{decoded.error, platform::ErrorKind::InvalidData});
            case FrameDecode::Status::NeedMore: break;
        }
        auto have = bytes.size();
        // The need exceeds what is held, so each pass asks for at least one byte. For a 5-byte
        // text the first pass reads 4, then the need is 9 and the second reads 5; an empty text is
        // complete after the header.
        bytes.resize(decoded.need);
        if (auto got = stream.read_exact(std::span(bytes).subspan(have), deadline); !got) {
            return std::unexpected(got.error());
        }
    }
}

}  // namespace common::listener
