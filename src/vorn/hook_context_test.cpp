// The context a hook hands over: the cap holds, order holds, nothing is carried that the text does not show,
// and an oversized message becomes a preview of a saved copy.
#include "check/harness.hpp"
#include "vorn/hook_context.hpp"

namespace vorn::hook_context::tests {
namespace {

PerchMail box(const std::string& perch, std::vector<std::pair<std::int64_t, std::string>> rows) {
    PerchMail mail{perch, {}};
    for (auto& [row, body] : rows) mail.messages.push_back({row, "bob", std::move(body)});
    return mail;
}

std::vector<std::int64_t> rows_of(const Context& c, const std::string& perch) {
    for (const auto& carried : c.carried) {
        if (carried.perch == perch) return carried.rows;
    }
    return {};
}

}  // namespace

VORN_CASE(vorn::hook_context, everything_fits_in_order_with_frames) {
    auto c = render({box("alpha", {{1, "one"}, {2, "two"}})}, kContextCap, {});
    CHECK(c.text.find("--- [INCOMING] message from bob ---\none") != std::string::npos, c.text);
    CHECK(c.text.find("one") < c.text.find("two"), c.text);
    CHECK(rows_of(c, "alpha") == std::vector<std::int64_t>({1, 2}));
    CHECK_EQ(c.left_waiting, std::size_t{0});
    CHECK(c.text.find("more message") == std::string::npos, c.text);
}

VORN_CASE(vorn::hook_context, the_cap_keeps_the_rest_waiting_and_says_so) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (int i = 1; i <= 40; ++i) rows.push_back({i, std::string(400, static_cast<char>('a' + i % 26))});
    auto c = render({box("alpha", rows), box("beta", {{7, "short"}})}, kContextCap, {});
    CHECK(c.text.size() <= kContextCap, c.text.size());
    auto carried = rows_of(c, "alpha");
    CHECK(!carried.empty() && carried.size() < 40, carried.size());
    for (std::size_t i = 0; i < carried.size(); ++i) CHECK_EQ(carried[i], static_cast<std::int64_t>(i + 1), "in order");
    std::size_t beta = rows_of(c, "beta").size();
    CHECK_EQ(c.left_waiting, 40 - carried.size() + 1 - beta);
    CHECK(c.text.find(std::to_string(c.left_waiting) + " more message(s) wait") != std::string::npos, c.text);
}

VORN_CASE(vorn::hook_context, an_oversized_message_is_a_preview_of_a_saved_copy) {
    std::string huge(20000, 'x');
    huge.replace(0, 3, "\xE2\x82\xAC");  // a multi-byte character must not be cut in half
    std::vector<std::int64_t> spilled;
    auto spill = [&](const std::string&, const Message& m) -> std::optional<std::filesystem::path> {
        spilled.push_back(m.row);
        return std::filesystem::path("/home/x/mail-" + std::to_string(m.row) + ".txt");
    };
    auto c = render({box("alpha", {{3, huge}, {4, "after"}})}, kContextCap, spill);
    CHECK(spilled == std::vector<std::int64_t>({3}));
    CHECK(rows_of(c, "alpha") == std::vector<std::int64_t>({3, 4}));
    CHECK(c.text.find("/home/x/mail-3.txt") != std::string::npos, c.text);
    CHECK(c.text.size() < 1200, c.text.size());

    auto unsaved = render({box("alpha", {{3, huge}, {4, "after"}})}, kContextCap, {});
    CHECK(unsaved.carried.empty(), "a message that could not be saved is not carried, nor anything after it");
    CHECK_EQ(unsaved.left_waiting, std::size_t{2});
}

}  // namespace vorn::hook_context::tests
