// The context a hook hands over: the cap holds, order holds, nothing is carried that the text does not show,
// and an oversized message becomes a preview of a saved copy.
#include "check/harness.hpp"
#include "vorn/hook_context.hpp"

namespace vorn::hook_context::tests {
namespace {

// Every message comes from "bob". The rows are taken by value so that their bodies can be moved
// out.
PerchMail box(const std::string& perch, std::vector<std::pair<std::int64_t, std::string>> rows) {
    PerchMail mail{perch, {}};
    for (auto& [row, body] : rows) mail.messages.push_back({row, "bob", std::move(body)});
    return mail;
}

// render adds no entry for a perch with nothing carried, so an empty result means that none of its
// mail was handed over.
std::vector<std::int64_t> rows_of(const Context& c, const std::string& perch) {
    for (const auto& carried : c.carried) {
        if (carried.perch == perch) return carried.rows;
    }
    return {};
}

}  // namespace

VORN_CASE(vorn::hook_context, everything_fits_in_order_with_frames) {
    // An empty spill is enough here, as it is consulted just for a message that cannot fit even
    // alone.
    auto c = render({box("alpha", {{1, "one"}, {2, "two"}})}, kContextCap, {});
    CHECK(c.text.find("--- [INCOMING] message from bob ---\none") != std::string::npos, c.text);
    CHECK(c.text.find("one") < c.text.find("two"), c.text);
    CHECK(rows_of(c, "alpha") == std::vector<std::int64_t>({1, 2}));
    CHECK_EQ(c.left_waiting, std::size_t{0});
    CHECK(c.text.find("more message") == std::string::npos, c.text);
}

VORN_CASE(vorn::hook_context, the_cap_keeps_the_rest_waiting_and_says_so) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    // 40 bodies of 400 bytes make 16000, well over the cap, while each would fit alone; so the
    // surplus is left waiting and no spill is needed.
    for (int i = 1; i <= 40; ++i) rows.push_back({i, std::string(400, static_cast<char>('a' + i % 26))});
    auto c = render({box("alpha", rows), box("beta", {{7, "short"}})}, kContextCap, {});
    CHECK(c.text.size() <= kContextCap, c.text.size());
    auto carried = rows_of(c, "alpha");
    CHECK(!carried.empty() && carried.size() < 40, carried.size());
    for (std::size_t i = 0; i < carried.size(); ++i) CHECK_EQ(carried[i], static_cast<std::int64_t>(i + 1), "in order");
    // beta may or may not find room behind alpha, so the sum takes its count as found: with 20 of
    // alpha's carried and beta's one in, 40 - 20 + 1 - 1 leaves 20.
    std::size_t beta = rows_of(c, "beta").size();
    CHECK_EQ(c.left_waiting, 40 - carried.size() + 1 - beta);
    CHECK(c.text.find(std::to_string(c.left_waiting) + " more message(s) wait") != std::string::npos, c.text);
}

VORN_CASE(vorn::hook_context, an_oversized_message_is_a_preview_of_a_saved_copy) {
    // Three bytes replace three, so the size stays 20000. The 500-character preview is then the
    // euro sign and 499 times x, 502 bytes, which is why the whole text can stay under 1200.
    std::string huge(20000, 'x');
    huge.replace(0, 3, "\xE2\x82\xAC");  // a multi-byte character must not be cut in half
    std::vector<std::int64_t> spilled;
    // Notes the row and returns a path without writing a file; render just puts the path into the
    // text.
    auto spill = [&](const std::string&, const Message& m) -> std::optional<std::filesystem::path> {
        spilled.push_back(m.row);
        return std::filesystem::path("/home/x/mail-" + std::to_string(m.row) + ".txt");
    };
    // The preview leaves ample room, so row 4 still follows in the same context.
    auto c = render({box("alpha", {{3, huge}, {4, "after"}})}, kContextCap, spill);
    CHECK(spilled == std::vector<std::int64_t>({3}));
    CHECK(rows_of(c, "alpha") == std::vector<std::int64_t>({3, 4}));
    CHECK(c.text.find("/home/x/mail-3.txt") != std::string::npos, c.text);
    CHECK(c.text.size() < 1200, c.text.size());

    // The loop stops at index 0, so both messages count as waiting. "after" would fit, but
    // carrying it would put it ahead of an older message.
    auto unsaved = render({box("alpha", {{3, huge}, {4, "after"}})}, kContextCap, {});
    CHECK(unsaved.carried.empty(), "a message that could not be saved is not carried, nor anything after it");
    CHECK_EQ(unsaved.left_waiting, std::size_t{2});
}

VORN_CASE(vorn::hook_context, the_user_notice_counts_what_the_context_carries_and_names_no_body) {
    // Each body contains "secret", the word the loop at the end searches the notice for.
    auto from = [](std::int64_t row, const char* sender) { return Message{row, sender, "secret body " + std::to_string(row)}; };
    struct Row {
        const char* note;
        std::vector<PerchMail> mail;
        Context context;
        std::string notice;
    };
    // The contexts are built by hand, so user_notice is checked apart from render. In the third
    // entry bob's second message raises the count to 3 but does not repeat his name; in the fifth
    // the escape character makes the sender invalid, so both messages are counted and nobody is
    // named.
    const Row rows[] = {
        {"one sender", {{"alpha", {from(1, "bob"), from(2, "bob")}}}, {"x", {{"alpha", {1, 2}}}, 0},
         "vorn: 2 messages for alpha from bob"},
        {"only the carried rows count", {{"alpha", {from(1, "bob"), from(2, "carol")}}}, {"x", {{"alpha", {1}}}, 1},
         "vorn: 1 message for alpha from bob"},
        {"several perches and senders",
         {{"alpha", {from(1, "bob"), from(2, "carol"), from(3, "bob")}}, {"alpha-w1", {from(9, "dave")}}},
         {"x", {{"alpha", {1, 2, 3}}, {"alpha-w1", {9}}}, 0},
         "vorn: 3 messages for alpha from bob and carol; 1 for alpha-w1 from dave"},
        {"many senders", {{"alpha", {from(1, "a"), from(2, "b"), from(3, "c"), from(4, "d"), from(5, "e")}}},
         {"x", {{"alpha", {1, 2, 3, 4, 5}}}, 0}, "vorn: 5 messages for alpha from a, b, c and 2 more"},
        {"no reply address, and a sender that is no id",
         {{"alpha", {from(1, ""), from(2, "bob\x1b[2J")}}}, {"x", {{"alpha", {1, 2}}}, 0},
         "vorn: 2 messages for alpha"},
        {"nothing carried", {{"alpha", {from(1, "bob")}}}, {"", {}, 1}, ""},
    };
    for (const auto& row : rows) {
        auto notice = user_notice(row.mail, row.context);
        CHECK_EQ(notice, row.notice, row.note);
        CHECK(notice.find("secret") == std::string::npos, row.note);
    }
}

}  // namespace vorn::hook_context::tests
