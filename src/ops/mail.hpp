// Reading a session's waiting mail for a model: read, hand over, then mark. The rows are read under each perch's
// delivery lock, rendered (a message too long for the context is saved to a file and previewed), handed to the
// caller's writer, and exactly the rows the written text carries are marked delivered. A failed write marks nothing,
// and a perch whose marker was cleared gets it back while mail still waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "sqlite/db.hpp"
#include "vorn/hook_context.hpp"
#include "vorn/session.hpp"

namespace vorn::ops {

// The one deadline of a run that must answer in time (a host's hook): past it, nothing more is read and the mail
// waits for the next run. While it lives, SQLite connections of this thread wait no longer than it.
struct Deadline {
    using Clock = std::chrono::steady_clock;
    explicit Deadline(Clock::time_point until) : at(until), busy(until) {}

    Clock::time_point at;
    common::sqlite::BusyDeadline busy;

    bool passed() const { return Clock::now() >= at; }
    // How long to wait for one perch's delivery lock: a perch whose reader stalls while holding it costs the
    // others little.
    Clock::time_point lock_until() const;
};

// The perches whose mail a session's reader gets. A subagent (its agent id given) gets its own worker's mail and
// nothing else; without one, the session's own perches and its workers' mail all go to the main context.
std::vector<std::string> mail_targets(const std::vector<session::SessionPerch>& perches,
                                      const std::optional<std::string>& agent);

// Writes the text (the preface, then the rendered mail) where the reader gets it; `notice` is a one-line summary
// for the person at the screen, empty when no mail is carried. False when the text did not get through.
using Emit = std::function<bool(const std::string& text, const std::string& notice)>;

// Hands the waiting mail of `ids` over through `emit`, prefixed by `preface` (which is written even without mail).
// Past the deadline only the preface is written.
void hand_over(const common::context::Home& home, std::vector<std::string> ids, const std::string& preface,
               const Deadline& deadline, const Emit& emit,
               const hook_context::Wording& wording = hook_context::hook_wording());

// What one hand-over carries: the rendered text, and the messages it carries (oldest first per perch, perches in
// id order), for a reader that also wants each sender and body apart.
struct Handed {
    std::string text;    // the rendered mail; empty when none is carried
    std::string notice;  // as for Emit
    std::vector<hook_context::PerchMail> carried;
    std::vector<hook_context::SavedCopy> saved;  // the carried messages cut to a preview, and their files
    std::size_t left_waiting = 0;             // rows read but not carried (no room); they stay waiting
    std::vector<std::string> passed_over;     // perches not read this time (busy, unreadable, out of time)
};
// True when the reader has the text; only then are its rows marked delivered.
using EmitHanded = std::function<bool(const Handed& handed)>;

// hand_over for a reader with its own wording and no preface; `emit` is called even when no mail waits (with an
// empty text), so that the reader can answer either way.
void hand_over(const common::context::Home& home, std::vector<std::string> ids, const Deadline& deadline,
               const hook_context::Wording& wording, const EmitHanded& emit);

}  // namespace vorn::ops
