/*
 * Builds the home's paths from what common::context resolves, keeping no state between calls. The
 * resolve functions return failures as results; vornery_dir and pulses_dir pass theirs through
 * or_stop, which throws HomeStop.
 */
#include "common/perch_files.hpp"
#include "common/vornery.hpp"

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace common::vornery {
namespace {

// Only the NotFound kind sets the stop's unnamed flag; a directory that could not be created
// leaves it false.
std::filesystem::path or_stop(platform::Result<std::filesystem::path> path) {
    if (!path) throw HomeStop(path.error().message, path.error().kind == platform::ErrorKind::NotFound);
    return std::move(*path);
}

// An error of the home is returned unchanged; `failure` is passed on only for the directory below
// it.
platform::Result<std::filesystem::path> sub_dir(const char* name, const char* failure) {
    auto home = resolve_home();
    if (!home) return home;
    return context::ensure_dir(*home / name, failure);
}

}  // namespace

platform::Result<std::filesystem::path> resolve_home() { return context::made_root(); }

platform::Result<std::filesystem::path> resolve_vornery_dir() {
    auto home = context::resolve_home(context::HomeMode::Create);
    if (!home) return std::unexpected(home.error());
    return home->vornery();
}

std::filesystem::path vornery_dir() { return or_stop(resolve_vornery_dir()); }
std::filesystem::path pulses_dir() { return or_stop(sub_dir("pulses", "Failed to create pulse directory")); }

void touch_has_messages(const std::string& id) {
    // Every error is ignored here, a home that cannot be had among them.
    if (auto vornery = resolve_vornery_dir()) touch_has_messages_in(*vornery / id);
}

void touch_has_messages_in(const std::filesystem::path& perch_dir) {
    // A missing perch directory, or a link at the marker's path, makes the open fail: ignored like every error.
    perch_files::PerchDir(perch_dir).mark_has_messages();
}

// The pid separates processes that read the same nanosecond; two calls in one process differ only
// when the clock reading does.
platform::Result<std::string> session_id_fallback() {
    auto nanos = platform::epoch_nanos_decimal();
    if (!nanos) return std::unexpected(platform::Error{"System clock before UNIX epoch"});
    return *nanos + "-" + std::to_string(platform::process_id());
}

std::string fallback_session_id() {
    auto id = session_id_fallback();
    if (!id) platform::stop(id.error().message);
    return *id;
}

// Only joins the path: unlike pulses_dir it creates nothing.
std::filesystem::path oversize_mail_dir(const std::filesystem::path& home) { return home / "oversize-mail"; }

}  // namespace common::vornery
