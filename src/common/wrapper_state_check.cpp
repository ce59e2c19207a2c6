/*
 * Takes the record through real files in a scratch directory: stored and loaded back, absent,
 * malformed, and checked for leftovers. Each case makes its own directory, so none depends on what
 * another left.
 */
#include "common/wrapper_state.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace common::wrapper_state::tests {

VORN_CASE(common::wrapper_state, roundtrip) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "wrapper-state.json";
    WrapperHandoffState state{"abc-123", 42, 1714000000};
    auto written = write_atomic(path, state);
    CHECK(written.has_value(), written.error().message);
    CHECK(std::filesystem::exists(path));
    auto loaded = load_and_delete(path);
    CHECK(loaded.has_value());
    // The defaulted comparison covers all three fields, so a value lost in render or parse shows
    // here.
    CHECK(*loaded == state);
    CHECK(!std::filesystem::exists(path), "the record is delivered once");
}

VORN_CASE(common::wrapper_state, load_missing_returns_none) {
    check::ScratchDir scratch;
    CHECK(!load_and_delete(scratch.path() / "missing.json").has_value());
}

VORN_CASE(common::wrapper_state, load_malformed_deletes_file_and_returns_none) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "bad.json";
    // Written directly, since write_atomic could only produce a well-formed record.
    CHECK(platform::write_file(path, "not json").has_value());
    CHECK(!load_and_delete(path).has_value());
    CHECK(!std::filesystem::exists(path), "malformed state file should be removed on load failure");
}

VORN_CASE(common::wrapper_state, write_atomic_no_stray_tmp) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "wrapper-state.json";
    CHECK(write_atomic(path, WrapperHandoffState{"x", 0, 0}).has_value());
    // This is the name write_atomic derives by swapping the extension; a change there must be
    // followed here, or the check passes without looking at the real temporary.
    CHECK(!std::filesystem::exists(scratch.path() / "wrapper-state.json.tmp"), "tmp file should be gone after atomic rename");
    CHECK(std::filesystem::exists(path), "final file must exist");
}

}  // namespace common::wrapper_state::tests
