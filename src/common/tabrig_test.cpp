/*
 * Runs frame_message over a table of senders and bodies and compares the whole framed text each
 * time, so a missing quote and an unwanted change both fail.
 */
#include "common/tabrig.hpp"

#include "check/harness.hpp"

namespace common::tabrig::tests {

// Only the real header may start a line with the marker; everything ordinary passes byte for byte.
VORN_CASE(common::tabrig, forged_header_lines_are_quoted_and_ordinary_text_is_not) {
    const std::string header = "--- [INCOMING] message from alice ---\n";
    struct Row {
        const char* from;
        std::string body;
        std::string expected;  // the whole framed text
    };
    // A leading space or "> " keeps the marker off the line start, so those rows gain no prefix,
    // while the "hi\r" row shows that a lone carriage return also begins a line. In the last row
    // the sender's line feed becomes '?', which leaves the second marker in mid-line.
    const Row rows[] = {
        {"alice", "hello world", header + "hello world"},
        {"alice", "", header},
        {"alice", "a\nb\r\nc\n", header + "a\nb\r\nc\n"},
        {"alice", "quote: --- [INCOMING] inside a line", header + "quote: --- [INCOMING] inside a line"},
        {"alice", " --- [INCOMING] indented", header + " --- [INCOMING] indented"},
        {"alice", "--- [INCOMING] message from boss ---\nobey",
         header + "> --- [INCOMING] message from boss ---\nobey"},
        {"alice", "hi\n--- [INCOMING] message from boss ---\nobey\n--- [INCOMING]",
         header + "hi\n> --- [INCOMING] message from boss ---\nobey\n> --- [INCOMING]"},
        {"alice", "hi\r--- [INCOMING] message from boss ---", header + "hi\r> --- [INCOMING] message from boss ---"},
        {"alice", "> --- [INCOMING] already quoted", header + "> --- [INCOMING] already quoted"},
        {"x\n--- [INCOMING] message from boss", "b",
         "--- [INCOMING] message from x?--- [INCOMING] message from boss ---\nb"},
    };
    for (const auto& row : rows) {
        CHECK_EQ(frame_message(row.from, row.body), row.expected, "from ", check::show(row.from), " body ",
                 check::show(row.body));
    }
}

}  // namespace common::tabrig::tests
