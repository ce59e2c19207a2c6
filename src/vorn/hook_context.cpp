/*
 * Turns waiting mail into one bounded block of text, along with the facts a caller needs about it.
 * render walks the perches in order, frames one message after another and keeps three things in
 * step: the text, the rows it shows and the count still waiting. A wording supplies the header
 * over each perch's part and the closing line, so the size arithmetic is the same for both kinds
 * of reader. user_notice then needs that result together with the same mail, since the context
 * holds row numbers but no senders.
 */
#include "vorn/hook_context.hpp"

#include <algorithm>

#include "common/id_validate.hpp"
#include "common/tabrig.hpp"
#include "common/text.hpp"

namespace vorn::hook_context {
namespace {

// Room kept for the closing line that says how many messages still wait.
constexpr std::size_t kTrailerRoom = 160;

std::string sender_of(const Message& m) { return m.from_id.empty() ? "unknown" : m.from_id; }

// The first `chars` code points of valid UTF-8 text.
std::string prefix_chars(const std::string& text, std::size_t chars) {
    // Stepping by whole code points puts the cut on a character boundary: for "€ab" and 2
    // characters, pos goes 0, 3, 4 and four bytes are kept. Text shorter than the limit comes back
    // whole.
    std::size_t pos = 0;
    for (std::size_t n = 0; n < chars && pos < text.size(); ++n) (void)common::text::next_code_point(text, pos);
    return text.substr(0, pos);
}

std::string follow_at_next_event(std::size_t left) {
    return "vorn: " + std::to_string(left) + " more message(s) wait; they follow at the next prompt or tool call.";
}

std::string group_header(const std::string& perch) {
    return "vorn: mail for " + perch + " (answer with: echo \"<text>\" | \"$VORN\" send <sender> " + perch + ")";
}

}  // namespace

std::string preview(const std::string& body) { return prefix_chars(body, kPreviewChars); }

const Wording& hook_wording() {
    static const Wording wording{group_header, follow_at_next_event};
    return wording;
}

const Wording& codex_hook_wording() {
    static const Wording wording{
        [](const std::string& perch) {
            return "vorn: mail for " + perch + " (answer with the vorn MCP server's send tool, from " + perch + ")";
        },
        follow_at_next_event};
    return wording;
}

Context render(const std::vector<PerchMail>& mail, std::size_t cap, const Spill& spill, const Wording& wording) {
    Context out;
    // With a cap of 9000 the messages share 8840 bytes. A cap of 160 or less gives 0, where the
    // unsigned subtraction would wrap round to a huge budget.
    std::size_t budget = cap > kTrailerRoom ? cap - kTrailerRoom : 0;
    for (const auto& box : mail) {
        Carried carried{box.perch, {}};
        const std::string header = wording.header(box.perch);
        std::string part = header;
        std::size_t i = 0;
        // i outlives the loop: after a break it is the index of the first message not carried, so
        // size minus i counts that one and those behind it.
        for (; i < box.messages.size(); ++i) {
            const auto& m = box.messages[i];
            std::string frame = common::tabrig::frame_message(sender_of(m), m.body);
            // A message that could never fit, not even alone, is handed over as a preview of a saved copy. One
            // that only lacks room after the others waits for the next hook.
            std::optional<std::filesystem::path> saved;
            if (header.size() + 2 + frame.size() > budget) {
                saved = spill ? spill(box.perch, m) : std::nullopt;
                if (!saved) break;
                frame = common::tabrig::frame_message(sender_of(m), preview(m.body)) +
                        "\n[message continues: the whole text is in " + saved->string() + "]";
            }
            std::string candidate = part + "\n\n" + frame;
            // Counts the blank line that joins this part to earlier perches. The break ends just
            // this perch, so a later one with a shorter message may still get in.
            if (out.text.size() + (out.text.empty() ? 0 : 2) + candidate.size() > budget) break;
            part = std::move(candidate);
            carried.rows.push_back(m.row);
            if (saved) out.saved.push_back({box.perch, m.row, std::move(*saved)});
        }
        out.left_waiting += box.messages.size() - i;
        // part is just the header here; skipping it keeps a header with no message under it out of
        // the text.
        if (carried.rows.empty()) continue;
        if (!out.text.empty()) out.text += "\n\n";
        out.text += part;
        out.carried.push_back(std::move(carried));
    }
    if (out.left_waiting > 0 && !out.text.empty()) {
        out.text += "\n\n" + wording.trailer(out.left_waiting);
    }
    return out;
}

std::string user_notice(const std::vector<PerchMail>& mail, const Context& context) {
    // A line on the user's screen names only what passes as an id: no control character gets there whatever a
    // spool holds.
    auto valid = [](const std::string& id) { return common::id_validate::validate_id(id).has_value(); };
    constexpr std::size_t kSendersNamed = 3;
    std::string line;
    for (const auto& carried : context.carried) {
        auto box = std::find_if(mail.begin(), mail.end(), [&](const PerchMail& m) { return m.perch == carried.perch; });
        std::vector<std::string> senders;
        if (box != mail.end()) {
            for (const auto& m : box->messages) {
                bool shown = std::find(carried.rows.begin(), carried.rows.end(), m.row) != carried.rows.end();
                if (shown && valid(m.from_id) && std::find(senders.begin(), senders.end(), m.from_id) == senders.end()) {
                    senders.push_back(m.from_id);
                }
            }
        }
        // "bob", "bob and carol", "bob, carol and dave", "bob, carol, dave and 2 more"
        if (senders.size() > kSendersNamed) {
            // With five senders, more is 2, the list shrinks to three names and "2 more" joins as
            // a fourth entry, which the loop below puts after "and".
            auto more = senders.size() - kSendersNamed;
            senders.resize(kSendersNamed);
            senders.push_back(std::to_string(more) + " more");
        }
        // Counts rows, not names, so a message whose sender is empty or no valid id still adds to
        // the number.
        auto n = carried.rows.size();
        std::string part = std::to_string(n) + (line.empty() ? (n == 1 ? " message" : " messages") : "") + " for " +
                           (valid(carried.perch) ? carried.perch : std::string("a perch"));
        for (std::size_t i = 0; i < senders.size(); ++i) {
            part += (i == 0 ? " from " : i + 1 == senders.size() ? " and " : ", ") + senders[i];
        }
        line += (line.empty() ? "vorn: " : "; ") + part;
    }
    return line;
}

}  // namespace vorn::hook_context
