#include <string>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/clock.hpp"
#include "common/directory.hpp"
#include "common/types.hpp"
#include "ops/perches.hpp"
#include "ops/remote.hpp"

namespace common::directory::tests {

// An entry survives the trip through its text; one that names another machine than its key, or carries a perch
// name that is no id, is no entry at all.
VORN_CASE(common::directory, an_entry_is_read_back_only_for_its_own_machine) {
    const Machine laptop{"laptop", 1700000000, {{"alice", "listener", true}, {"bob", "live", false}}};
    auto back = decode(encode(laptop), "laptop");
    CHECK(back.has_value() && *back == laptop);
    CHECK(!decode(encode(laptop), "server").has_value());
    const Machine odd{"a.b", 1, {}};
    CHECK(!decode(encode(odd), "a.b").has_value(), "a machine name is an id too");
    for (const char* text : {
             R"({"machine":"laptop","updated":1,"perches":[{"id":"../x","state":"listener","online":true}]})",
             R"({"machine":"laptop","updated":1,"perches":[{"id":"a","state":"a b","online":true}]})",
             R"({"machine":"laptop","updated":1,"perches":[{"id":"a","state":"listener","online":1}]})",
             R"({"machine":"laptop","updated":"1","perches":[]})",
             R"({"machine":"laptop","perches":[]})",
             R"([1,2])",
             "not json",
         }) {
        CHECK(!decode(text, "laptop").has_value(), text);
    }
}

// The mirror is replaced whole and read without being written; a bare name is routed to the one machine whose
// fresh entry holds it, a perch of this machine wins, a name on two machines is refused, a stale entry is unused.
VORN_CASE(common::directory, a_bare_name_reaches_the_one_machine_that_has_it) {
    check::ScratchContext home;
    const auto& context = home.context();
    const auto root = context.home->root;
    CHECK(read(root).has_value() && read(root)->empty());
    const auto now = *common::clock::now();
    const auto old = now - kStaleAfter.count() - 1;
    CHECK(store(root, {{"laptop", old, {{"gone", "listener", true}}}}).has_value());
    CHECK(store(root, {{"build", now, {{"carol", "listener", false}, {"dave", "live", true}}},
                       {"server", now, {{"dave", "listener", false}, {"erin", "listener", true}}},
                       {"laptop", old, {{"frank", "listener", true}}}})
              .has_value());
    auto machines = read(root);
    CHECK(machines.has_value() && machines->size() == 3);
    CHECK((*machines)[0].name == "build" && (*machines)[0].perches.size() == 2);
    CHECK(vorn::ops::claim_perch(context, {"erin", "default", common::types::PerchState::Listener, ""}).has_value());

    auto carol = vorn::ops::route(context, "carol", "<TARGET>");
    CHECK(carol.has_value() && *carol && (*carol)->machine == "build");
    auto erin = vorn::ops::route(context, "erin", "<TARGET>");
    CHECK(erin.has_value() && !*erin, "a perch of this machine wins");
    auto dave = vorn::ops::route(context, "dave", "<TARGET>");
    CHECK(!dave.has_value() && dave.error().kind == platform::ErrorKind::Usage);
    if (!dave) CHECK(dave.error().message.find("several machines (build, server)") != std::string::npos, dave.error().message);
    for (const char* unknown : {"frank", "gone", "nobody"}) {
        auto got = vorn::ops::route(context, unknown, "<TARGET>");
        CHECK(!got.has_value() && got.error().kind == platform::ErrorKind::NotFound, unknown);
    }
    auto named = vorn::ops::route(context, "frank@laptop", "<TARGET>");
    CHECK(named.has_value() && *named && (*named)->machine == "laptop", "NAME@MACHINE needs no directory");
}

}  // namespace common::directory::tests
