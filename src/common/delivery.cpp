// The read, write, mark step. The lock is a file lock so that it also excludes other processes (a second poll,
// a hook) and dies with its holder; the rows are marked by id, so a message that arrives while the writer works
// waits for the next step instead of being marked unseen.
#include "common/perch_files.hpp"
#include "common/delivery.hpp"

#include <algorithm>

#include "common/tabrig.hpp"

namespace common::delivery {

std::filesystem::path lock_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).delivery_lock();
}

Result<platform::FileLock> acquire_lock_until(const std::string& id, const std::filesystem::path& base,
                                              std::chrono::steady_clock::time_point deadline) {
    // Polled rather than waited for: a blocking lock cannot be given up at a time on every system.
    constexpr std::chrono::milliseconds kRetry{10};
    for (;;) {
        auto lock = platform::FileLock::try_acquire(lock_file(id, base));
        if (!lock) return std::unexpected(lock.error());
        if (*lock) return std::move(**lock);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return std::unexpected(platform::Error{"the delivery lock of " + id + " stayed taken",
                                                   platform::ErrorKind::TimedOut});
        }
        if (platform::stop_wait(std::min(left, kRetry))) {
            return std::unexpected(platform::Error{"stopped by signal", platform::ErrorKind::Stopped});
        }
    }
}

namespace {

using Read = std::function<Result<std::vector<Message>>()>;
using Mark = std::function<Result<void>(const std::vector<std::int64_t>&)>;

// The step itself, with what is to be shown read by `read` under the lock, and marked by `mark`.
Result<std::size_t> deliver(const std::string& id, const std::filesystem::path& base, const Read& read,
                            const Writer& write, const Mark& mark) {
    if (!platform::exists(base / id)) {
        if (auto made = platform::create_dirs_private(base / id); !made) return std::unexpected(made.error());
    }
    auto lock = platform::FileLock::acquire(lock_file(id, base));
    if (!lock) return std::unexpected(lock.error());
    auto waiting = read();
    if (!waiting) return std::unexpected(waiting.error());
    if (waiting->empty()) return 0;
    if (auto written = write(*waiting); !written) return std::unexpected(written.error());
    std::vector<std::int64_t> ids;
    ids.reserve(waiting->size());
    for (const auto& message : *waiting) ids.push_back(message.id);
    if (auto marked = mark(ids); !marked) {
        return std::unexpected(platform::Error{"shown " + std::to_string(ids.size()) +
                                                   " message(s) but could not mark them delivered, so they may be "
                                                   "shown again: " + marked.error().message,
                                               marked.error().kind});
    }
    return waiting->size();
}

}  // namespace

Result<std::size_t> deliver_waiting(const std::string& id, const std::filesystem::path& base, Select select,
                                    const Writer& write) {
    return deliver(id, base, [&] { return spool::read_waiting(id, base, select == Select::NonDeferred); }, write,
                   [&](const std::vector<std::int64_t>& ids) { return spool::mark_delivered(id, ids, base); });
}

Result<std::size_t> deliver_waiting(const Connection& connection, const std::string& id,
                                    const std::filesystem::path& base, Select select, const Writer& write) {
    const bool non_deferred = select == Select::NonDeferred;
    spool::Spool* held = nullptr;  // marked on the connection the rows were read on
    auto read = [&]() -> Result<std::vector<Message>> {
        held = connection();
        return held != nullptr ? held->read_waiting(non_deferred) : spool::read_waiting(id, base, non_deferred);
    };
    auto mark = [&](const std::vector<std::int64_t>& ids) {
        return held != nullptr ? held->mark_delivered(ids) : spool::mark_delivered(id, ids, base);
    };
    return deliver(id, base, read, write, mark);
}

Result<std::size_t> deliver_reply(const std::string& id, const std::filesystem::path& base, const std::string& sender,
                                  std::int64_t after_id, const Writer& write) {
    return deliver(id, base, [&]() -> Result<std::vector<Message>> {
        auto reply = spool::first_waiting_from(id, sender, after_id, base);
        if (!reply) return std::unexpected(reply.error());
        if (!*reply) return std::vector<Message>{};
        return std::vector<Message>{std::move(**reply)};
    }, write, [&](const std::vector<std::int64_t>& ids) { return spool::mark_delivered(id, ids, base); });
}

std::string framed_lines(const std::vector<Message>& messages) {
    std::string out;
    for (const auto& message : messages) {
        out.append(tabrig::frame_message(message.from_id.empty() ? "unknown" : message.from_id, message.body));
        out.push_back('\n');
    }
    return out;
}

Result<void> write_framed_to_stdout(const std::vector<Message>& messages) {
    return platform::write_stdout(framed_lines(messages));
}

}  // namespace common::delivery
