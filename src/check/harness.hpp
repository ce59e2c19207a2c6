// The case harness shared by vorn-check and vorn-tests: registration under full names, assertions, and the
// runner (filters, worker threads, per-case capture, libtest-style report, exit 0 / 101).
#pragma once

#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace check {

using CaseFn = void (*)();

// Registers a case; returns a dummy so registration can run during static initialisation.
int register_case(std::string full_name, CaseFn fn);

// Runs the registered cases as the command line asks and returns the process exit status.
int run(int argc, char** argv);

// Thrown by a failing assertion; fails the running case only.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message, const char* file, int line);

// Thrown by a case that cannot run on this system; reported as "ignored" with its reason, never as passed.
class Ignored : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends the running case as ignored, with the reason, unless the system is one of `systems` (names as
// platform::system_name gives them, e.g. "linux", "windows").
void only_on(std::initializer_list<std::string_view> systems, const std::string& reason);

// Renders a value for failure messages: strings quoted, everything else through operator<<.
template <class T>
std::string show(const T& value) {
    std::ostringstream out;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out << '"' << std::string_view(value) << '"';
    } else {
        out << value;
    }
    return out.str();
}

// Concatenates any streamable pieces into one message.
template <class... Ts>
std::string cat(const Ts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

}  // namespace check

#define VORN_CAT2(a, b) a##b
#define VORN_CAT(a, b) VORN_CAT2(a, b)

// Defines and registers a case as `<module>::tests::<name>`; write it inside `namespace <module>::tests`.
#define VORN_CASE(module, name)                                                                           \
    static void name();                                                                                   \
    [[maybe_unused]] static const int VORN_CAT(name, _registered) =                                       \
        ::check::register_case(#module "::tests::" #name, &name);                                         \
    static void name()

// CHECK(cond) or CHECK(cond, message pieces...).
#define CHECK(cond, ...)                                                                                  \
    do {                                                                                                  \
        if (!(cond)) ::check::fail(::check::cat("assertion failed: " #cond __VA_OPT__(, "\n  ", ) __VA_ARGS__), \
                                   __FILE__, __LINE__);                                                   \
    } while (0)

#define CHECK_EQ(a, b, ...)                                                                               \
    do {                                                                                                  \
        const auto vorn_a_ = (a);                                                                        \
        const auto vorn_b_ = (b);                                                                        \
        if (!(vorn_a_ == vorn_b_))                                                                        \
            ::check::fail(::check::cat("assertion failed: " #a " == " #b "\n  left: ", ::check::show(vorn_a_), \
                                       "\n right: ", ::check::show(vorn_b_) __VA_OPT__(, "\n  ", ) __VA_ARGS__), \
                          __FILE__, __LINE__);                                                            \
    } while (0)
