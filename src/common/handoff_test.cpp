/*
 * Runs a table of Windows path pairs through is_same_file and compares each answer with the
 * expected one.
 */
#include "common/handoff.hpp"

#include "check/harness.hpp"

namespace common::handoff::tests {

VORN_CASE(common::handoff, is_same_file_backslash_paths) {
    // On other systems a backslash is an ordinary file name character, so a pair with mixed
    // separators would not match.
    check::only_on({"windows", "wine"}, "the backslash separates path components only on Windows");
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    // None of these exist, so only the component comparison can answer true.
    const Row rows[] = {
        {R"(C:\no\such\dir\vorn.exe)", R"(C:\no\such\dir\vorn.exe)", true},
        {R"(C:\no\such\dir\vorn.exe)", "C:/no/such/dir/vorn.exe", true},
        {R"(C:\no\such\.\dir\vorn.exe)", R"(C:\no\such\dir\vorn.exe)", true},
        {R"(C:\no\such\\dir\vorn.exe)", R"(C:\no/such\dir\vorn.exe)", true},
        {R"(C:\no\such\dir\vorn.exe)", R"(C:\no\such\DIR\vorn.exe)", false},
        {R"(C:\no\such\a\vorn.exe)", R"(C:\no\such\b\vorn.exe)", false},
        {R"(C:\no\such\dir\vorn.exe)", R"(D:\no\such\dir\vorn.exe)", false},
    };
    // Letter case counts in the DIR row because components are compared exactly, and canonical
    // cannot settle the matter for files that do not exist.
    for (const auto& row : rows) CHECK_EQ(is_same_file(row.a, row.b), row.same, row.a, " vs ", row.b);
}

}  // namespace common::handoff::tests
