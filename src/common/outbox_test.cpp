#include <string>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/outbox.hpp"
#include "ops/remote.hpp"
#include "ops/send.hpp"
#include "platform/features.hpp"
#include "platform/platform.hpp"

namespace common::outbox::tests {

// Rows leave in the order they were stored, and each keeps what the sender gave; a sent row is not offered again.
VORN_CASE(common::outbox, rows_are_offered_in_order_until_marked_sent) {
    check::ScratchDir home;
    auto outbox = Outbox::open(home.path());
    CHECK(outbox.has_value(), outbox.error().message);
    auto first = outbox->append({"server", "bob", "alice", "one", false});
    auto second = outbox->append({"other", "carol", "", "two\nlines", true});
    CHECK(first.has_value() && second.has_value() && *second > *first);
    auto rows = outbox->unsent(10);
    CHECK(rows.has_value() && rows->size() == 2);
    CHECK_EQ((*rows)[0].message.body, std::string("one"));
    CHECK_EQ((*rows)[1].message.machine, std::string("other"));
    CHECK_EQ((*rows)[1].message.from, std::string(""));
    CHECK((*rows)[1].message.deferred && !(*rows)[0].message.deferred);
    CHECK(outbox->mark_sent(*first).has_value());
    rows = outbox->unsent(10);
    CHECK(rows.has_value() && rows->size() == 1 && (*rows)[0].row == *second);
    CHECK_EQ(*outbox->unsent_count(), std::int64_t{1});
    auto third = outbox->append({"server", "bob", "alice", "three", false});
    CHECK(outbox->mark_sent(std::vector<std::int64_t>{*second, *third}).has_value());
    CHECK_EQ(*outbox->unsent_count(), std::int64_t{0});
    CHECK(outbox->append({"server", "bob", "alice", "four", false}).has_value());
    // A row set aside while its round was being sent stays set aside when the round is marked.
    auto fifth = outbox->append({"server", "bob", "alice", "five", false});
    CHECK(outbox->set_aside(*fifth).has_value() && outbox->mark_sent(std::vector<std::int64_t>{*fifth}).has_value());
    CHECK_EQ(*outbox->set_aside_count(), std::int64_t{1});
    CHECK(outbox->forget_sent(INT64_MAX).has_value());
    CHECK_EQ(*outbox->unsent_count(), std::int64_t{1});
}

// The identity is made once with the outbox and kept; an outbox made again at the same place gets a new one, so
// its row numbers, which start again, travel under ids no earlier message used.
VORN_CASE(common::outbox, a_recreated_outbox_never_reuses_message_ids) {
    check::ScratchDir home;
    std::string before;
    {
        auto outbox = Outbox::open(home.path());
        CHECK(outbox.has_value(), outbox.error().message);
        before = outbox->identity();
        CHECK_EQ(before.size(), std::size_t{32});
        CHECK_EQ(before.find_first_not_of("0123456789abcdef"), std::string::npos, before);
        auto again = Outbox::open(home.path());
        CHECK(again.has_value() && again->identity() == before);
    }
    for (const char* file : {"outbox.db", "outbox.db-wal", "outbox.db-shm"}) {
        std::filesystem::remove(federation_dir(home.path()) / file);
    }
    auto fresh = Outbox::open(home.path());
    CHECK(fresh.has_value(), fresh.error().message);
    CHECK(fresh->identity() != before);
    auto rows = fresh->unsent(10);
    CHECK(fresh->append({"server", "bob", "alice", "x", false}).has_value());
    CHECK(fresh->append({"server", "bob", "alice", "x", false}).has_value());
    rows = fresh->unsent(10);
    CHECK(rows.has_value() && rows->size() == 2);
    // Each id is the machine's, the outbox's and the row's, with a random token no other machine can foresee.
    const auto first = message_id("laptop", fresh->identity(), (*rows)[0]);
    const auto second = message_id("laptop", fresh->identity(), (*rows)[1]);
    CHECK(first.starts_with("laptop/" + fresh->identity() + "/" + std::to_string((*rows)[0].row) + "/"), first);
    CHECK_EQ(first.size(), second.size());
    CHECK((*rows)[0].token.size() == 32 && (*rows)[0].token != (*rows)[1].token);
}

// NAME@MACHINE is queued for that machine, never looked for here, and the status says whether a bridge was rung;
// anything else with '@' is refused before a row is stored.
VORN_CASE(common::outbox, a_send_to_another_machine_is_queued_in_the_outbox) {
    check::ScratchContext home;
    auto sent = vorn::ops::send(home.context(), {"bob@server", "alice", "hello", false});
    if constexpr (!platform::kBridgeRuns) {
        // Nothing could ever carry it: refused, and nothing stored.
        CHECK(!sent.has_value() && sent.error().kind == platform::ErrorKind::Config);
        CHECK(!std::filesystem::exists(federation_dir(home.context().home->root)));
        return;
    }
    CHECK(sent.has_value(), sent.error().message);
    CHECK(sent->doorbell == vorn::ops::Doorbell::NoBridge);
    CHECK_EQ(sent->machine, std::string("server"));
    for (const char* bad : {"@server", "bob@", "bob@server@x", "bob@ser.ver", "../x@server", "bob@../x"}) {
        auto refused = vorn::ops::send(home.context(), {bad, "alice", "x", false});
        CHECK(!refused.has_value() && refused.error().kind == platform::ErrorKind::Usage, bad);
    }
    // More than a server takes is refused here, not stored to block the machine's later mail.
    auto large = vorn::ops::send(home.context(), {"bob@server", "alice", std::string(kMaxBodyBytes + 1, 'x'), false});
    CHECK(!large.has_value() && large.error().message.find("at most") != std::string::npos);
    auto outbox = Outbox::open(home.context().home->root);
    auto rows = outbox->unsent(10);
    CHECK(rows.has_value() && rows->size() == 1);
    CHECK_EQ((*rows)[0].message.target, std::string("bob"));
    CHECK_EQ((*rows)[0].message.from, std::string("alice"));
}

}  // namespace common::outbox::tests
