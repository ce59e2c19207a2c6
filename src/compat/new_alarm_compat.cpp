/*
 * Adapts the alarm functions to plain string errors and fires due alarms straight from a list in
 * memory. drain_due_into_cache passes its cache to fire_expired_inline, which spools what is due
 * and returns the rest; if anything fired, the rest becomes the cache and goes through write_back
 * to the pulse file. An entry leaves the cache only after its spool write succeeded. Trace lines
 * go to stderr and do not change what is fired.
 */
#include "compat/new_alarm_compat.hpp"

#include "compat/clock_compat.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vornery.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::new_alarm {
namespace {

// Serves the trace line only; no entries give [].
std::string render_cache(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += "(" + std::to_string(entries[i].epoch) + ", " + common::text::debug_quote(entries[i].message) + ")";
    }
    return out + "]";
}

}  // namespace

std::int64_t now_secs() { return common::clock::now_secs(); }

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec) {
    return parse_time_spec(time_spec, now_secs());
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec, std::int64_t now) {
    auto due = due_time(time_spec, now);
    if (!due) return std::unexpected(std::move(due.error().message));
    return *due;
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file) {
    auto body = alarm_body(words, message_file);
    if (!body) return std::unexpected(std::move(body.error().message));
    return std::move(*body);
}

std::string render_pulses(const std::vector<PulseEntry>& entries) { return pulse_store::render(entries).value_or(""); }

void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
    (void)pulse_store::save(path, entries);
}

FireResult fire_expired_inline(const std::vector<PulseEntry>& entries, const std::string& self_id) {
    // Read once, so one moment decides for the whole list, however long the spooling takes.
    auto now = now_secs();
    bool tracing = common::trace::enabled();
    FireResult result;
    for (const auto& entry : entries) {
        // An entry is due from its own second on: with now at 20, epochs 10 and 20 go to the spool
        // and 30 is kept.
        if (entry.epoch > now) {
            result.remaining.push_back(entry);
            continue;
        }
        if (tracing) platform::err_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " message=" + entry.message);
        // The clock is read again here, so the text carries the time of this firing, not the start
        // of the loop.
        auto text = firing_text(now_secs(), entry.message);
        auto base = common::vornery::vornery_dir();
        // Set only by a successful write, so an error result and an exception both end in the
        // branch that keeps the entry.
        bool spooled = false;
        try {
            auto written = common::spool::spool_message(self_id, self_id, text, base);
            if (written) {
                spooled = true;
                if (tracing) platform::err_line("[FIRE] spooled to " + self_id);
            } else {
                platform::err_line("[FIRE-ERROR] spool write failed for " + self_id + ": " + written.error().message +
                                   "; kept for the next attempt");
            }
        } catch (...) {
            // The cause is deliberately not inspected: one bad write must not end the firing loop.
            platform::err_line("[FIRE-PANIC] " + self_id + ": spool write aborted; kept for the next attempt");
        }
        if (spooled) {
            ++result.fired;
        } else {
            // An alarm that never reached the spool has not fired: it stays, in its place, and is tried again.
            result.remaining.push_back(entry);
        }
    }
    return result;
}

void drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& self_id,
                          const std::filesystem::path& pulse_path) {
    bool tracing = common::trace::enabled();
    if (tracing) platform::err_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries");
    if (cache.empty()) {
        if (tracing) platform::err_line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    // Used by the trace only; fire_expired_inline reads its own time.
    auto now = now_secs();
    if (tracing) {
        platform::err_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + render_cache(cache));
    }
    auto result = fire_expired_inline(cache, self_id);
    if (tracing) {
        platform::err_line("[DRAIN-DEBUG] fired=" + std::to_string(result.fired) +
                           ", remaining=" + std::to_string(result.remaining.size()));
    }
    // With nothing fired the remaining list equals the cache, so the file needs no rewrite. The
    // write comes after the spooling, so an alarm is not dropped from the file before its message
    // has reached the spool.
    if (result.fired > 0) {
        cache = std::move(result.remaining);
        write_back(pulse_path, cache);
    }
}

}  // namespace vorn::new_alarm
