// The wake-up frame: a 4-byte big-endian length, then that many bytes of UTF-8 text, one per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace common::listener {

using platform::Result;

// Frames up to 16 MiB are accepted; a longer announced length is refused.
constexpr std::uint32_t kMaxFrameBytes = 0x1000000;
// A peer that connects and then stalls cannot hold a waiter longer than this.
constexpr std::chrono::seconds kFrameReadLimit{2};

// The frame of `text`. The caller keeps the text within kMaxFrameBytes.
std::string encode_frame(std::string_view text);

// What the bytes received from a peer so far amount to. Pure; bytes past the frame are ignored (one frame per
// connection), and an announced length above kMaxFrameBytes is refused before its bytes are awaited.
struct FrameDecode {
    enum class Status { NeedMore, Complete, Invalid };
    Status status;
    std::size_t need = 0;  // NeedMore: bytes the frame needs in all, header included (always more than given)
    std::string text;      // Complete: the frame's text
    std::string error;     // Invalid: "Message too large: <n> bytes" or "stream did not contain valid UTF-8"
};
FrameDecode decode_frame(std::string_view bytes);

// Reads one frame from `stream` within kFrameReadLimit and returns its text. An invalid frame is InvalidData
// (its message that of FrameDecode); a peer that closes or stalls before the frame is whole is the stream's error.
Result<std::string> read_frame(platform::Stream& stream);

}  // namespace common::listener
