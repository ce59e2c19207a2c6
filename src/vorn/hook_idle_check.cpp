/*
 * Checks the idle sentinel against real files in a scratch home. One case meets every condition
 * and expects the file; each of the others takes away a single condition, keeps the rest, and
 * expects no file. The fixture's helpers must run before the call under test, since they put the
 * record and the ready file in place.
 */
#include "vorn/hook_idle.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "compat/hook_idle_compat.hpp"
#include "compat/vornery_compat.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_idle::tests {
namespace {

using common::types::PerchState;

// A home of its own; the record of `alpha` and the psyche's ready file as the case wants.
struct IdleFixture {
    check::ScratchHome home{"VORN_ECHO_COMMUNE"};

    // Makes the directory first, then writes the record into it. The CHECK matters for the
    // negative cases: if the write failed unnoticed, they would pass because the record was
    // missing and not for the reason they name.
    void perch(PerchState state, const std::string& session) const {
        std::filesystem::create_directories(common::vornery::vornery_dir() / "alpha");
        common::types::InfoJson record{"alpha", "1970-01-01T00:00:00+00:00", "test",
                                       common::types::PidValue::number(0), session, state, {}, {}, {}};
        CHECK(common::types::write_info(common::vornery::info_file("alpha"), record).has_value());
    }

    // The content is empty because the existence of the file is all that counts.
    void psyche_ready() const {
        std::filesystem::create_directories(common::vornery::vornery_dir() / "alpha-psyche");
        CHECK(platform::write_file(common::vornery::ready_file("alpha-psyche"), "").has_value());
    }

    // Just names the path and creates nothing, so a case can test for absence.
    std::filesystem::path sentinel() const { return common::vornery::vornery_dir() / "alpha-psyche" / ".more-done"; }
};

}  // namespace

VORN_CASE(vorn::hook_idle, sentinel_created_for_live_with_psyche_ready) {
    IdleFixture f;
    f.perch(PerchState::Live, "sess-uuid-1");
    f.psyche_ready();
    write_more_done_sentinel("alpha");
    CHECK(std::filesystem::exists(f.sentinel()), "sentinel must be created");
    // The file is a bare mark: its presence is the whole message.
    CHECK(std::filesystem::file_size(f.sentinel()) == 0, "sentinel must be zero bytes per D-02");
    CHECK(!std::filesystem::exists(common::vornery::vornery_dir() / "alpha" / ".more-done"),
          "the sentinel belongs to the psyche, not the live perch");
}

VORN_CASE(vorn::hook_idle, no_sentinel_when_vorn_echo_commune_guard_set) {
    IdleFixture f;
    f.perch(PerchState::Live, "sess-uuid-1");
    f.psyche_ready();
    // The record and the ready file are both in place by now, so the variable alone can account
    // for the missing sentinel.
    platform::env_set("VORN_ECHO_COMMUNE", "1");
    write_more_done_sentinel("alpha");
    CHECK(!std::filesystem::exists(f.sentinel()), "guard must skip sentinel write (D-04)");
}

VORN_CASE(vorn::hook_idle, no_sentinel_when_perch_not_live) {
    IdleFixture f;
    // The session id is filled in, which leaves the state as the one condition not met.
    f.perch(PerchState::Listener, "sess-uuid-1");
    f.psyche_ready();
    write_more_done_sentinel("alpha");
    CHECK(!std::filesystem::exists(f.sentinel()), "non-Live perch must not produce sentinel");
}

VORN_CASE(vorn::hook_idle, no_sentinel_when_psyche_ready_absent) {
    IdleFixture f;
    // Not even the psyche's directory exists here, so a write that skipped the ready test would
    // have no place prepared for it.
    f.perch(PerchState::Live, "sess-uuid-1");
    write_more_done_sentinel("alpha");
    CHECK(!std::filesystem::exists(f.sentinel()), "missing Psyche ready must skip sentinel");
}

VORN_CASE(vorn::hook_idle, no_sentinel_when_info_missing) {
    IdleFixture f;
    // No record is written for `alpha`, so the code under test must stop before it looks at a
    // state or session id.
    f.psyche_ready();
    write_more_done_sentinel("alpha");
    CHECK(!std::filesystem::exists(f.sentinel()), "missing info.json must not panic nor create sentinel");
}

VORN_CASE(vorn::hook_idle, no_sentinel_when_session_id_empty) {
    IdleFixture f;
    // The state is Live and the record is readable; just the empty session id stands in the way.
    f.perch(PerchState::Live, "");
    f.psyche_ready();
    write_more_done_sentinel("alpha");
    CHECK(!std::filesystem::exists(f.sentinel()), "empty session_id must skip sentinel (legacy safety)");
}

}  // namespace vorn::hook_idle::tests
