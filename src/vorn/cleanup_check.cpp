/*
 * Checks by the files left behind what cleanup_session does to a perch in each state. A case
 * builds the fixture, writes perches whose record and ready file both exist, runs the cleanup and
 * looks again. Those two files tell the outcomes apart: both present means untouched, info.json
 * alone means soft-stopped, and a missing directory means removed.
 */
#include "vorn/cleanup.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "compat/cleanup_compat.hpp"
#include "platform/platform.hpp"

namespace vorn::cleanup::tests {
namespace {

using common::types::PerchState;

struct CleanupFixture {
    check::ScratchHome home{"VORN_SESSION_ID"};

    // A perch with a compact record (pid naming no process) and an empty ready file.
    std::filesystem::path perch(const std::string& name, PerchState state, const std::string& session) const {
        auto dir = common::vornery::vornery_dir() / name;
        std::filesystem::create_directories(dir);
        common::types::InfoJson record{name, "1970-01-01T00:00:00+00:00", "test",
                                       common::types::PidValue::number(check::unused_pid()), session, state, {}, {}, {}};
        // Cleanup selects by the session text inside info.json, so the session must be in the
        // record; the directory's name plays no part.
        CHECK(common::types::write_info(dir / "info.json", record).has_value());
        CHECK(platform::write_file(dir / "ready", "").has_value());
        return dir;
    }
};

}  // namespace

VORN_CASE(vorn::cleanup, cleanup_skips_psyche_perch_with_matching_session_id) {
    CleanupFixture f;
    const std::string session = "3f2b8c1e-9a4d-4e6f-8b21-0c5d7e9f1a2b";
    auto dir = f.perch("alpha-psyche", PerchState::Psyche, session);
    cleanup_session(session);
    // A soft stop would take ready and spare info.json, so this check is the one that tells a
    // skipped perch from a soft-stopped one.
    CHECK(std::filesystem::exists(dir / "ready"), "Psyche perch ready file was removed despite state=Psyche");
    CHECK(std::filesystem::exists(dir / "info.json"), "Psyche perch info.json was removed despite state=Psyche");
}

VORN_CASE(vorn::cleanup, cleanup_still_removes_working_perch_with_matching_session_id) {
    CleanupFixture f;
    auto dir = f.perch("worker", PerchState::Working, "sess-working-1");
    cleanup_session("sess-working-1");
    CHECK(!std::filesystem::exists(dir), "Working perch dir should have been removed");
}

VORN_CASE(vorn::cleanup, cleanup_still_soft_stops_listener_perch_with_matching_session_id) {
    CleanupFixture f;
    auto dir = f.perch("listener", PerchState::Listener, "sess-listener-1");
    cleanup_session("sess-listener-1");
    CHECK(!std::filesystem::exists(dir / "ready"), "Listener perch ready file should have been removed");
    CHECK(std::filesystem::exists(dir / "info.json"), "Listener perch info.json should have been preserved (soft-stop)");
}

VORN_CASE(vorn::cleanup, cleanup_does_not_touch_non_matching_psyche_or_listener) {
    CleanupFixture f;
    auto psyche = f.perch("alpha-psyche", PerchState::Psyche, "sess-A");
    auto listener = f.perch("other-listener", PerchState::Listener, "sess-B");
    cleanup_session("sess-Z");
    CHECK(std::filesystem::exists(psyche / "ready"));
    // The listener is the telling half: a Psyche perch is spared even when its session matches, so
    // only this one shows that sess-Z and sess-B were told apart.
    CHECK(std::filesystem::exists(listener / "ready"));
}

}  // namespace vorn::cleanup::tests
