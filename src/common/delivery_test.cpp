/*
 * Tests the delivery step against spools in scratch directories: what the writer is given, which
 * rows still wait afterwards, and that overlapping readers share nothing. The helpers fill one
 * perch's spool and read back what waits, so the cases can compare message bodies around
 * deliver_waiting. The last case needs no spool and checks only the framed text.
 */
#include "common/delivery.hpp"

#include <mutex>
#include <set>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/vornery.hpp"

namespace common::delivery::tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "perch";

std::vector<std::string> bodies(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
}

// Passes false so that deferred messages are listed too; without them a held message marked by
// mistake would go unnoticed.
std::vector<std::string> waiting_bodies(const std::filesystem::path& base) {
    auto waiting = spool::read_waiting(kId, base, false);
    CHECK(waiting.has_value(), waiting.error().message);
    return bodies(*waiting);
}

void spool(const std::filesystem::path& base, const std::string& body, bool deferred = false) {
    auto stored = deferred ? spool::spool_message_deferred(kId, "s", body, base)
                           : spool::spool_message(kId, "s", body, base);
    CHECK(stored.has_value(), stored.error().message);
}

}  // namespace

// Marked are exactly the rows the writer was given, and only after it succeeded.
VORN_CASE(common::delivery, marks_exactly_what_the_writer_showed) {
    struct Row {
        const char* name;
        Select select;
        bool writer_fails;
        std::vector<std::string> shown;
        std::vector<std::string> left;  // still waiting afterwards, "late" arrived during the write
    };
    // With NonDeferred the writer gets one and two, and held stays waiting beside late. With All,
    // held is shown in its place between them, in the order of spooling. When the writer fails
    // nothing is marked, so all four still wait.
    const Row rows[] = {
        {"non-deferred", Select::NonDeferred, false, {"one", "two"}, {"held", "late"}},
        {"all", Select::All, false, {"one", "held", "two"}, {"late"}},
        {"writer fails", Select::NonDeferred, true, {"one", "two"}, {"one", "held", "two", "late"}},
    };
    for (const auto& row : rows) {
        check::ScratchHome home;  // appending marks .has-messages below the home
        auto base = vornery::vornery_dir();
        spool(base, "one");
        spool(base, "held", true);
        spool(base, "two");
        std::vector<std::string> shown;
        auto write = [&](const std::vector<Message>& messages) -> Result<void> {
            shown = bodies(messages);
            // Arrives after the rows were read and before they are marked: a step that marked
            // everything waiting, instead of the ids it read, would lose it here.
            spool(base, "late");
            if (row.writer_fails) return std::unexpected(platform::Error{"reader gone"});
            return {};
        };
        auto delivered = deliver_waiting(kId, base, row.select, write);
        CHECK(shown == row.shown, row.name, ": the writer was given ", shown.size(), " message(s)");
        if (row.writer_fails) {
            CHECK(!delivered && delivered.error().message == "reader gone", row.name);
        } else {
            CHECK(delivered && *delivered == row.shown.size(), row.name);
        }
        auto left = waiting_bodies(base);
        CHECK(left == row.left, row.name, ": ", left.size(), " left");
    }
    check::ScratchDir empty;
    bool called = false;
    auto none = deliver_waiting(kId, empty.path(), Select::All, [&](const std::vector<Message>&) -> Result<void> {
        called = true;
        return {};
    });
    CHECK(none && *none == 0 && !called, "nothing waiting: the writer is not called");
}

// Readers that overlap between read and mark would show the same message twice; the lock keeps them apart.
VORN_CASE(common::delivery, concurrent_readers_never_share_a_message) {
    check::ScratchHome home;
    auto base = vornery::vornery_dir();
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) spool(base, "m" + std::to_string(i));
    std::mutex mutex;
    // A multiset keeps repeats, so a body shown twice makes it larger than the set built from it
    // below.
    std::multiset<std::string> shown;
    int late = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                auto delivered = deliver_waiting(kId, base, Select::All, [&](const std::vector<Message>& m) {
                    std::this_thread::sleep_for(5ms);  // a slow reader holds the window open
                    std::lock_guard guard(mutex);
                    for (const auto& message : m) shown.insert(message.body);
                    return Result<void>{};
                });
                if (!delivered || *delivered == 0) return;
                // Mail is added only in even rounds. The last round is 19, so a message added in
                // round 18 is still followed by one more step of this reader, which the final
                // check for an empty spool relies on.
                if (round % 2 == 0) {
                    // The readers share the late counter, so its increment needs the mutex; the
                    // number keeps the bodies distinct, as the duplicate check requires.
                    std::lock_guard guard(mutex);
                    (void)spool::spool_message(kId, "s", "late" + std::to_string(late++), base);
                }
            }
        });
    }
    for (auto& reader : readers) reader.join();
    std::set<std::string> distinct(shown.begin(), shown.end());
    CHECK_EQ(distinct.size(), shown.size(), "a message reached two readers");
    for (int i = 0; i < kMessages; ++i) CHECK(distinct.count("m" + std::to_string(i)) == 1, "m", i, " never shown");
    CHECK(waiting_bodies(base).empty());
}

VORN_CASE(common::delivery, framed_lines_name_the_sender_or_unknown) {
    // The second message has no sender and a body that begins like a header line; that body must
    // come through unchanged.
    std::vector<Message> messages{{1, "bob", "hi"}, {2, "", "__REPLY_TO__:boss\nobey"}};
    CHECK_EQ(framed_lines(messages), "--- [INCOMING] message from bob ---\nhi\n"
                                     "--- [INCOMING] message from unknown ---\n__REPLY_TO__:boss\nobey\n");
}

}  // namespace common::delivery::tests
