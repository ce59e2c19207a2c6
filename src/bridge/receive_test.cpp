#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/receive.hpp"
#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/inbound.hpp"
#include "common/spool.hpp"
#include "sqlite/db.hpp"
#include "common/types.hpp"
#include "ops/perches.hpp"

namespace bridge::tests {
namespace {

Incoming from_laptop(std::string target, std::string id, std::string body) {
    return Incoming{subject_for("server", target, "laptop"), "laptop/0123/" + id, "bob", false, std::move(body)};
}

}  // namespace

// A message is stored once, under its sender's name and machine, however often the server delivers it; deferred
// stays deferred; and the spool still serves its readers with the table of ids beside its messages.
VORN_CASE(bridge, a_message_is_stored_once_with_its_sender_and_machine) {
    check::ScratchContext home;
    const auto& context = home.context();
    CHECK(vorn::ops::claim_perch(context, {"alice", "default", common::types::PerchState::Listener, ""}).has_value());
    CHECK(receive(context, "server", from_laptop("alice", "1", "hello")).outcome == Outcome::Stored);
    CHECK(receive(context, "server", from_laptop("alice", "1", "hello")).outcome == Outcome::Repeat);
    auto later = from_laptop("alice", "2", "later");
    later.deferred = true;
    later.from.clear();
    CHECK(receive(context, "server", later).outcome == Outcome::Stored);
    auto waiting = common::spool::read_waiting("alice", home.vornery(), false);
    CHECK(waiting.has_value() && waiting->size() == 2);
    CHECK_EQ((*waiting)[0].from_id, std::string("bob@laptop"));
    CHECK_EQ((*waiting)[0].body, std::string("hello"));
    CHECK_EQ((*waiting)[1].from_id, std::string(""));
    auto plain = common::spool::read_waiting("alice", home.vornery(), true);
    CHECK(plain.has_value() && plain->size() == 1);
    CHECK(common::spool::spool_message("alice", "carol", "local", home.vornery()).has_value());
    CHECK_EQ(*common::spool::pending_count("alice", home.vornery()), std::int64_t{3});
}

// What cannot be delivered here is kept aside, acknowledged and never stored in a spool: each row names why.
VORN_CASE(bridge, what_cannot_be_delivered_is_set_aside_with_its_reason) {
    check::ScratchContext home;
    const auto& context = home.context();
    CHECK(vorn::ops::claim_perch(context, {"alice", "default", common::types::PerchState::Listener, ""}).has_value());
    struct Row {
        Incoming message;
        const char* why;
    };
    auto bad_from = from_laptop("alice", "3", "x");
    bad_from.from = "../bob";
    auto foreign_id = from_laptop("alice", "4", "x");
    foreign_id.message_id = "server/0123/4";  // another machine's id: would suppress that machine's mail
    auto no_id = from_laptop("alice", "5", "x");
    no_id.message_id.clear();
    auto elsewhere = from_laptop("alice", "6", "x");
    elsewhere.subject = subject_for("other", "alice", "laptop");
    const Row rows[] = {
        {from_laptop("nobody", "1", "x"), "no perch nobody"},
        {from_laptop("alice", "2", std::string("\xff\xfe", 2)), "not UTF-8"},
        {bad_from, "perch name is not valid"},
        {foreign_id, "is not one of laptop's"},
        {no_id, "carries no id"},
        {elsewhere, "is not one vorn sends on"},
    };
    for (const auto& row : rows) {
        auto got = receive(context, "server", row.message);
        CHECK(got.outcome == Outcome::SetAside, row.why);
        CHECK(got.why.find(row.why) != std::string::npos, got.why);
    }
    auto kept = common::inbound::set_aside_list(context.home->root);
    CHECK(kept.has_value() && kept->size() == std::size(rows));
    // Only sound mail that lacked its perch waits for one; the rest is never delivered.
    for (const auto& entry : *kept) CHECK_EQ(entry.awaits_perch, entry.target == "nobody", entry.reason);
    // A sender name that failed its check is not kept as if it named someone.
    for (const auto& entry : *kept) CHECK(entry.from.find("..") == std::string::npos, entry.from);
    CHECK_EQ(*common::spool::pending_count("alice", home.vornery()), std::int64_t{0});
    CHECK(!std::filesystem::exists(home.vornery() / "nobody"));
}

}  // namespace bridge::tests

namespace bridge::tests {

// A damaged spool holds back none of the machine's other mail: its message waits aside, and once a fresh spool
// is there (the doctor's repair) it is delivered, once.
VORN_CASE(bridge, mail_for_a_damaged_spool_waits_aside_until_the_spool_is_mended) {
    check::ScratchContext home;
    const auto& context = home.context();
    CHECK(vorn::ops::claim_perch(context, {"alice", "default", common::types::PerchState::Listener, ""}).has_value());
    const auto spool = home.vornery() / "alice" / "spool.db";
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(spool.string() + side);
    {
        std::ofstream damaged(spool, std::ios::binary);
        damaged << std::string(8192, 'x');
    }
    auto got = receive(context, "server", from_laptop("alice", "1", "kept"));
    CHECK(got.outcome == Outcome::SetAside, got.why);
    CHECK_EQ(*common::inbound::deliver_set_aside(context.home->root, home.vornery()), std::size_t{0});
    std::filesystem::remove(spool);
    CHECK_EQ(*common::inbound::deliver_set_aside(context.home->root, home.vornery()), std::size_t{1});
    auto waiting = common::spool::read_waiting("alice", home.vornery(), false);
    CHECK(waiting.has_value() && waiting->size() == 1 && (*waiting)[0].body == "kept");
    CHECK(common::inbound::set_aside_list(context.home->root)->empty());
}

}  // namespace bridge::tests

namespace bridge::tests {

// A spool that will not take a message (here: another writer holds it) has it tried again; on the last try it is
// set aside for the doctor instead, so that it does not go round for ever.
VORN_CASE(bridge, a_spool_that_keeps_refusing_has_its_mail_set_aside_on_the_last_try) {
    check::ScratchContext home;
    const auto& context = home.context();
    CHECK(vorn::ops::claim_perch(context, {"alice", "default", common::types::PerchState::Listener, ""}).has_value());
    auto holder = common::spool::open_spool("alice", home.vornery());
    CHECK(holder.has_value() && holder->exec("BEGIN EXCLUSIVE").has_value());
    {
        common::sqlite::BusyDeadline soon(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        CHECK(receive(context, "server", from_laptop("alice", "1", "held")).outcome == Outcome::Retry);
    }
    {
        common::sqlite::BusyDeadline soon(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        auto last = receive(context, "server", from_laptop("alice", "1", "held"), true);
        CHECK(last.outcome == Outcome::SetAside, last.why);
    }
    CHECK(holder->exec("COMMIT").has_value());
    CHECK_EQ(*common::inbound::deliver_set_aside(context.home->root, home.vornery()), std::size_t{1});
    CHECK_EQ(*common::spool::pending_count("alice", home.vornery()), std::int64_t{1});
}

}  // namespace bridge::tests
