// The session's life through its hooks: SessionStart (exports, settings, the intro and the waiting mail, perches
// carried over from a cleared session), the resume listing, and SessionEnd (cleanup, or for /clear the note that
// hands the perches to the session that follows).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"
#include "hooks/hooks.hpp"
#include "hooks/support.hpp"
#include "ops/mail.hpp"
#include "ops/stop.hpp"
#include "ops/workers.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/host_setup.hpp"
#include "vorn/session.hpp"
#include "vorn/session_carry.hpp"

namespace vorn::hooks {
namespace {

// How long a session started by /clear looks for the note of the session it replaces.
constexpr std::chrono::milliseconds kNoteGrace{200};
// Of the 2 s the host gives its SessionEnd hook, what moving working perches' mail may take.
constexpr std::chrono::milliseconds kSessionEndBudget{1000};

// How the session reaches vorn. The executable is named by its path: the env file that defines $VORN is not
// loaded by every host.
struct Intro {
    std::string session_id;
    std::string listing;
    std::string exe;         // absolute, forward slashes
    bool cleared_unlinked;  // began with /clear, and the cleared session could not be told
    hook_payload::Host host;
};

// A session id the shell takes as one word, unquoted.
bool plain_word(std::string_view text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                                std::string_view::npos;
}

// Codex CLI's shell tool runs in a sandbox that may refuse writes to the home and loopback connections, so its
// model is pointed at the vorn MCP server's tools, the shell second; its hooks cannot wake an idle session.
std::string session_intro(const Intro& intro) {
    const bool codex = intro.host == hook_payload::Host::Codex;
    const bool plain = plain_word(intro.session_id);
    const std::string vorn = "\"" + intro.exe + "\"";
    std::string text = "vorn messaging is on for this session (" + intro.session_id + ").";
    if (intro.listing.empty()) {
        const std::string setup =
            (plain ? "VORN_SESSION_ID=" + intro.session_id + " " : std::string()) + vorn + " setup NAME";
        text += "\nNo perch belongs to this session yet. ";
        if (codex) {
            text += "Claim one with the vorn MCP server's claim tool (perch NAME, session_id " + intro.session_id +
                    ")" +
                    (plain ? ", or where the shell may write: " + setup : std::string()) + ".";
        } else {
            text += "Claim one with: " + setup;
        }
        if (intro.cleared_unlinked && plain) {
            text += "\nThis session began with /clear, and vorn could not tell which session was cleared: its perches "
                    "stay bound to it" +
                    std::string(codex ? " and claim refuses them. Take one over where the shell may write: "
                                      : ". Take one over with: ") +
                    vorn + " poll NAME --session-id " + intro.session_id + " --pulse-interval 1";
        }
    } else {
        text += "\nPerches of this session:" + intro.listing;
    }
    if (codex) {
        text += "\nSend with the vorn MCP server's send tool; read with inbox, wait for mail with wait."
                "\nMail for your perches also reaches you by itself: at the next prompt, between tool calls and when "
                "a turn ends.";
    } else {
        text += "\nSend with: echo \"<text>\" | " + vorn + " send TARGET FROM   (the body comes from standard input)."
                "\nMail for your perches reaches you by itself: at the next prompt, between tool calls, and when idle.";
    }
    return text;
}

// "\n- alpha (listener, 2 waiting)" for each perch.
std::string listing_of(const std::vector<ops::PerchSummary>& perches) {
    std::string lines;
    for (const auto& p : perches) {
        lines += "\n- " + p.id + " (" + std::string(common::types::to_string(p.state)) + ", " +
                 (p.waiting ? std::to_string(*p.waiting) : std::string("?")) + " waiting)";
    }
    return lines;
}

}  // namespace

int session_resume(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    std::optional<std::string> session;
    if (!platform::stdin_is_terminal()) {
        if (auto payload = hook_payload::read_from_stdin(deadline.at); payload && payload->session_id) {
            session = payload->session_id;
        }
    }
    if (!session) session = context.session_id;
    if (!session || session->empty()) {
        platform::err_line("vorn: no session to resume (give the host's payload on stdin or set VORN_SESSION_ID)");
        return 0;
    }
    if (!context.home) return 0;
    auto listing = listing_of(ops::resume_session(context, *session, deadline));
    if (!listing.empty()) platform::out_line("perches of session " + *session + ":" + listing);
    return 0;
}

int plugin_session_start(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    auto payload = payload_with_session(deadline);
    if (!payload) return 0;
    if (payload->hook_event_name != "SessionStart") {
        // Run for another event, it only hands over mail, and only where the host takes context.
        hand_mail_to_model(context, *payload, deadline);
        return 0;
    }
    Intro intro{*payload->session_id, "", "vorn", false, hook_payload::host_of(*payload)};
    // First, as the session's waiter is looking for these perches meanwhile.
    if (context.home && payload->source == "clear") {
        // The host runs the cleared id's SessionEnd to its end first; a short grace covers a slow disk.
        auto carried = session_carry::carry_over(context.vornery(), context.host.host_pid, *payload->session_id,
                                                 Clock::now() + kNoteGrace);
        if (carried) {
            hook_line("perches of the cleared session " + *carried + " carried over");
        } else {
            intro.cleared_unlinked = true;
        }
    }
    if (auto exe = platform::current_executable()) {
        // Forward slashes: the export file is read by a shell, where a backslash would need escaping.
        const auto stable = host_setup::stable_executable(context.host, *exe).generic_string();
        // The export file and settings.json are Claude Code's; a Codex session leaves them alone.
        if (intro.host == hook_payload::Host::ClaudeCode) {
            host_setup::append_exports(context.host, stable, *payload->session_id);
            host_setup::update_settings(context.host, stable);
        }
        intro.exe = stable;
    }
    auto emit = [&](const std::string& text, const std::string& notice) {
        return emit_context("SessionStart", text, notice);
    };
    if (!context.home) {
        (void)emit(session_intro(intro), "");
        return 0;
    }
    const auto vornery = context.vornery();
    intro.listing = listing_of(ops::resume_session(context, *payload->session_id, deadline));
    auto perches = session::perches_of(*payload->session_id, vornery);
    ops::hand_over(*context.home, ops::mail_targets(perches, std::nullopt), session_intro(intro), deadline, emit,
                   wording_for(*payload));
    return 0;
}

std::optional<HookPayload> payload_from_stdin() {
    if (platform::stdin_is_terminal()) return std::nullopt;
    ops::Deadline deadline(Clock::now() + kHookBudget);
    return payload_with_session(deadline);
}

int session_end(const Context& context, const HookPayload& payload) {
    if (!context.home) return 0;  // a session that never used vorn: nothing to clean up
    const auto& session_id = *payload.session_id;
    if (payload.reason == "clear") {
        // The conversation goes on under a new id; its SessionStart takes the perches over. Without a link to it
        // they keep this binding, and the new session is told how to take them.
        if (!session_carry::note_cleared(context.vornery(), context.host.host_pid, session_id)) {
            hook_line("the cleared session's perches stay bound to it: no host process to link");
        }
        // Its waiters serve the old id: they let go of their perches before the new session's hooks start, so
        // that its own waiter listens.
        ops::end_session_waiters(context, session_id);
        return 0;
    }
    std::set<std::string> kept;
    {
        // The host gives its SessionEnd hook 2 s in all; cleaning up needs the rest.
        ops::Deadline deadline(Clock::now() + kSessionEndBudget);
        kept = ops::retire_session_workers(context, session_id, deadline);
    }
    auto cleaned = cleanup::cleanup_session_in(context, session_id, kept);
    if (!cleaned) hook_line("cleanup failed: " + cleaned.error().message);
    return 0;
}

}  // namespace vorn::hooks
