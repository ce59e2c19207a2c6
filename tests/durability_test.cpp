// A message that `vorn send` reported as stored stays stored when the processes around it die: closes leave the
// committed log in place (nothing is checkpointed on the way out), so the next opener must find it there.
#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "compat/spool_compat.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace durability::tests {

using namespace std::chrono_literals;
using vorn_home::Home;

// The waiting poll holds the spool and the registry open while two deferred messages arrive (the poll leaves
// them waiting); then the poll is killed. Both must be there for the next reader.
VORN_CASE(durability, messages_survive_kill_of_the_process_holding_the_spool) {
    Home home;
    home.setup("alpha");
    home.setup("beta");
    auto poll = home.poll("alpha");
    auto sent = home.run({"send", "alpha", "beta", "--deferred"}, "kept through the kill");
    CHECK_EQ(sent.status, 0, sent.err);
    sent = home.run({"send", "alpha", "beta", "--deferred"}, "and this one");
    CHECK_EQ(sent.status, 0, sent.err);
    poll.send_kill();
    CHECK(poll.wait_for(10s).has_value(), "the poll did not die");
    auto wal = home.vornery() / "alpha" / "spool.db-wal";
    CHECK(platform::file_size(wal).value_or(0) > 0, "the messages were expected in the log");
    auto waiting = common::spool::peek_all("alpha", home.vornery());
    CHECK(waiting.has_value(), waiting.error().message);
    CHECK_EQ(waiting->size(), 2u);
    CHECK_EQ((*waiting)[0].body, "kept through the kill");
    CHECK_EQ((*waiting)[1].body, "and this one");
    CHECK_EQ((*waiting)[1].from_id, "beta");
}

}  // namespace durability::tests
