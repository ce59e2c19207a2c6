// Hands a perch's waiting messages to one reader so that none is lost and none reaches two readers. Under the
// perch's delivery lock it reads the waiting rows, has a writer show them, and marks exactly those rows
// delivered once the writer reports that they reached the reader. A reader that dies between its write and the
// mark is shown the same messages again next time: at least once, never lost. (The spool's drains mark before
// anyone has seen the text, so they are not for readers that can fail.) Used by the poll loop and the hooks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "platform/platform.hpp"

namespace common::delivery {

using platform::Result;
using Message = spool::WaitingMessage;

enum class Select {
    NonDeferred,  // the poll loop: deferred messages wait for the hooks
    All,
};

// Shows the messages to the reader. Success only when all of them were written and flushed; on an error some
// may have been shown, none will be marked.
using Writer = std::function<Result<void>(const std::vector<Message>&)>;

// <base>/<id>/.delivery.lock, held by whoever is between reading and marking.
std::filesystem::path lock_file(const std::string& id, const std::filesystem::path& base);

// The perch's delivery lock, waited for until `deadline` at most: TimedOut then, Stopped on a stop request.
// For readers that must answer in time (a hook), where acquire's unbounded wait could outlast them.
Result<platform::FileLock> acquire_lock_until(const std::string& id, const std::filesystem::path& base,
                                              std::chrono::steady_clock::time_point deadline);

// One delivery step; returns how many messages were delivered, 0 when none waited (the writer is not called
// then). Waiting for the lock ends with a Stopped error on a stop request. A writer's error is returned as it is,
// with nothing marked; a mark that fails after a good write is an error saying the messages may be shown again.
// Creates the perch directory when missing, as the spool does.
Result<std::size_t> deliver_waiting(const std::string& id, const std::filesystem::path& base, Select select,
                                    const Writer& write);

// Gives the caller's own connection to the perch's spool (a waiting loop keeps one), or none.
using Connection = std::function<spool::Spool*()>;

// deliver_waiting on a connection the caller keeps, so that the step opens no database. `connection` is asked once
// the delivery lock is held, so that it can make sure the connection is to the file now at the spool's path; when it
// gives none, the step opens its own.
Result<std::size_t> deliver_waiting(const Connection& connection, const std::string& id,
                                    const std::filesystem::path& base, Select select, const Writer& write);

// One delivery step of a ring's reply: only the oldest waiting message from `sender` above `after_id`
// (spool::first_waiting_from), deferred or not, is shown and marked; every other message stays waiting. Otherwise
// as deliver_waiting.
Result<std::size_t> deliver_reply(const std::string& id, const std::filesystem::path& base, const std::string& sender,
                                  std::int64_t after_id, const Writer& write);

// Each message framed (tabrig::frame_message; the sender "unknown" when the row has none) and ended by a line
// feed, in the given order.
std::string framed_lines(const std::vector<Message>& messages);

// A Writer: framed_lines to standard output (platform::write_stdout).
Result<void> write_framed_to_stdout(const std::vector<Message>& messages);

}  // namespace common::delivery
