// The text a hook hands the model as additional context: each waiting message in the incoming-message frame,
// under a cap the host will not truncate. What does not fit stays waiting and the text says how much; a single
// message too long for any context is handed over as a preview with the path of a file holding all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::hook_context {

// The host replaces context of more than about 10,000 characters by a preview; stay well below.
inline constexpr std::size_t kContextCap = 9000;
inline constexpr std::size_t kPreviewChars = 500;

struct Message {
    std::int64_t row;
    std::string from_id;  // empty: no reply address
    std::string body;
};

struct PerchMail {
    std::string perch;
    std::vector<Message> messages;  // oldest first
};

// Saves a message too long for the context; returns the file's path, or empty when it could not be saved (the
// message then stays waiting).
using Spill = std::function<std::optional<std::filesystem::path>(const std::string& perch, const Message& message)>;

struct Carried {
    std::string perch;
    std::vector<std::int64_t> rows;
};

// A carried message cut to a preview, and the file that holds all of it.
struct SavedCopy {
    std::string perch;
    std::int64_t row;
    std::filesystem::path path;
};

struct Context {
    std::string text;              // empty when nothing is handed over
    std::vector<Carried> carried;  // the rows the text carries, to be marked delivered once it is written
    std::size_t left_waiting = 0;
    std::vector<SavedCopy> saved = {};  // the carried messages cut to a preview
};

// What a message cut to a preview keeps: its first kPreviewChars characters.
std::string preview(const std::string& body);

// The lines around the frames that tell the reader how to answer and that more mail waits; the frames themselves
// are the same for every reader.
struct Wording {
    std::function<std::string(const std::string& perch)> header;
    std::function<std::string(std::size_t left_waiting)> trailer;
};
// For a host's hooks: answer through the shell, the rest follows at the next prompt or tool call.
const Wording& hook_wording();
// For Codex CLI's hooks, whose shell may not reach vorn from its sandbox: answer through the MCP server's tool.
const Wording& codex_hook_wording();

// Renders mail into at most `cap` bytes (bytes bound characters from above). Messages of one perch keep their
// order: the first that does not fit ends that perch's part.
Context render(const std::vector<PerchMail>& mail, std::size_t cap, const Spill& spill,
               const Wording& wording = hook_wording());

// One short line for the person at the screen, who does not see the context: how many messages the context
// carries for each perch and from whom ("vorn: 2 messages for alpha from bob"). Never a body; empty when the
// context carries nothing.
std::string user_notice(const std::vector<PerchMail>& mail, const Context& context);

}  // namespace vorn::hook_context
