// The debug form of the records, written from their field lists.
#include "cli/debug.hpp"

#include "common/text.hpp"

namespace cli {

namespace {

// Turns a parsed command into one line of text by recursion over its records. debug visits the
// chosen alternative, debug_record walks that record's field list, and the debug_value overload
// for each member's type appends the value. All of them append to one shared string, so text comes
// out in call order.
void debug_value(std::string& out, const std::string& v) { out += common::text::debug_quote(v); }
void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void debug_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void debug_value(std::string& out, const std::filesystem::path& v) { out += common::text::debug_quote(v.string()); }
// Declared early because the two depend on each other: a record can hold a LiveCommand, whose
// printing calls debug_record again. The template finds only overloads declared before it.
void debug_value(std::string& out, const LiveCommand& v);
template <class T>
void debug_value(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_value(out, *v);
    out += ")";
}
void debug_value(std::string& out, const std::vector<std::string>& v) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        debug_value(out, v[i]);
    }
    out += "]";
}

template <class T>
void debug_record(std::string& out, const T& record) {
    out += T::kName;
    // Delays the brace until a field is written: a record without fields prints as its bare name,
    // one with two as "Name { a: 1, b: None }".
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                out += first ? " { " : ", ";
                first = false;
                out += f.name;
                out += ": ";
                debug_value(out, record.*(f.member));
            };
            (one(field), ...);
        },
        T::fields());
    if (!first) out += " }";
}

void debug_value(std::string& out, const LiveCommand& v) {
    std::visit([&](const auto& record) { debug_record(out, record); }, v);
}

}  // namespace

std::string debug(const CliCommand& command) {
    std::string out;
    std::visit([&](const auto& record) { debug_record(out, record); }, command);
    return out;
}

std::string debug(const Cli& cli) {
    return "Cli { command: " + (cli.command ? "Some(" + debug(*cli.command) + ")" : std::string("None")) + " }";
}

}  // namespace cli
