/*
 * Checks is_worker_perch against names it must accept and near misses it must reject, covering an
 * absent marker, an empty suffix and a wrong one.
 */
#include "vorn/resume.hpp"

#include "check/harness.hpp"

namespace vorn::resume::tests {

VORN_CASE(vorn::resume, is_worker_perch_true_cases) {
    CHECK(is_worker_perch("foo-w1"), "foo-w1 should be worker");
    CHECK(is_worker_perch("bar-w42"), "bar-w42 should be worker");
    CHECK(is_worker_perch("agent-w0"), "agent-w0 should be worker");
}

VORN_CASE(vorn::resume, is_worker_perch_false_cases) {
    CHECK(!is_worker_perch("plainname"), "plainname has no -w");
    // Here "-w" is found, but the suffix "idget" fails the digit test.
    CHECK(!is_worker_perch("my-widget"), "my-widget has no digits after -w");
    CHECK(!is_worker_perch("foo-psyche"), "foo-psyche is not worker");
    CHECK(!is_worker_perch("w1"), "w1 has no prefix before -w");
    CHECK(!is_worker_perch("foo-w"), "foo-w has no digits after -w");
    CHECK(!is_worker_perch("foo-W1"), "foo-W1 is uppercase, case sensitive");
}

}  // namespace vorn::resume::tests
