// Table-driven parser for vorn's grammar: each word is matched against the rows of cli/table.cpp, and the record is
// built from the parsed values field by field, by name.
#include "cli/parse.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "cli/help.hpp"
#include "cli/table.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace cli {

namespace {

using Type = ArgType;
using Arg = ArgInfo;
using Command = CommandInfo;

// ---- parsed values ----

using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>>;
using Values = std::vector<Value>;  // one per Arg of the command

// Strict unsigned decimal: digits only, no sign, no blanks, no radix prefix, within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---- errors ----

// The text for an error message: bytes that are not UTF-8 become U+FFFD, so the message itself stays text.
std::string shown(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (len <= text.size() - i && platform::is_valid_utf8(text.substr(i, len))) {
            out += text.substr(i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Where an error was met: the usage line shown with it and the help that explains more.
struct Scope {
    std::string usage;  // "Usage: vorn send [OPTIONS] <TARGET> [FROM]"
    std::string help;   // "vorn help send"
};

Scope top_scope() { return {"Usage: vorn [COMMAND]", "vorn help"}; }

// `path` is the command as named after "vorn": "send", "live", "live start".
Scope scope_of(const std::string& path, const Command& command) {
    return {usage_line("vorn " + path, &command, command.subcommands != nullptr), "vorn help " + path};
}

// A word from the command line inside a message: as text, its control characters escaped (a word may carry a
// terminal's escape sequences), and cut when long.
constexpr std::size_t kQuotedChars = 80;
std::string in_quotes(std::string_view word) { return "'" + common::text::printable(shown(word), kQuotedChars) + "'"; }

// Edits that turn `a` into `b`: an insertion, a deletion, a substitution or a swap of two neighbours counts one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// What a mistyped word most likely meant, as "'send'" or "'stop' or 'setup'"; empty when nothing is close. The
// nearest candidates by edit distance count when near enough to be a slip (one edit in a word of up to four
// letters, two in a longer one, and fewer edits than the word has letters), else the one candidate that begins
// with the word (three letters at least). Leading hyphens take no part, so that "all" finds "--all".
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    constexpr std::size_t kLongest = 64;
    auto bare = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('-'), s.size())); };
    const auto typed = bare(word);
    if (typed.empty() || typed.size() > kLongest) return {};
    const std::size_t limit = std::min<std::size_t>(typed.size() <= 4 ? 1 : 2, typed.size() - 1);
    std::size_t best = limit + 1;
    std::vector<std::string_view> nearest;
    for (const auto& candidate : candidates) {
        auto d = edit_distance(typed, bare(candidate));
        if (d > limit || d > best) continue;
        if (d < best) nearest.clear();
        best = d;
        if (std::find(nearest.begin(), nearest.end(), candidate) == nearest.end()) nearest.push_back(candidate);
    }
    if (nearest.empty() && typed.size() >= 3) {
        for (const auto& candidate : candidates) {
            if (bare(candidate).starts_with(typed)) nearest.push_back(candidate);
        }
        if (nearest.size() != 1) nearest.clear();
    }
    std::string out;
    for (std::size_t i = 0; i < nearest.size(); ++i) out += (i == 0 ? "'" : " or '") + std::string(nearest[i]) + "'";
    return out;
}

// "vorn: error: <message>", what was probably meant when something is close, then the usage line and where to
// read more.
ParseError invalid(const std::string& message, const Scope& scope, const std::string& meant = {}) {
    std::string text = "vorn: error: " + shown(message) + "\n";
    if (!meant.empty()) text += "  did you mean " + meant + "?\n";
    text += "\n" + scope.usage + "\n\nFor more information, try '" + scope.help + "'.\n";
    return ParseError{ParseError::Kind::Invalid, std::move(text)};
}

ParseError not_utf8(const Arg& arg, std::string_view value, const Scope& scope) {
    return invalid("invalid UTF-8 was found in the value " + in_quotes(value) + " of '" + std::string(arg.form) + "'",
                   scope);
}

ParseError help(std::string text) { return ParseError{ParseError::Kind::Help, std::move(text)}; }

// The option names of a command, as a mistyped option or a stray word may have meant them.
std::vector<std::string> option_names(const Command& command) {
    std::vector<std::string> names;
    for (const auto& arg : command.args) {
        if (arg.is_option()) names.push_back("--" + std::string(arg.long_name()));
    }
    names.emplace_back("--help");
    return names;
}

// A word that names no command of `table` (nullptr: the command before it has none), offered the visible
// commands and the group's options.
ParseError unknown_command(const std::string& word, const std::vector<Command>* table, const Scope& scope,
                           bool top_level) {
    std::vector<std::string> names;
    if (table != nullptr) {
        for (const auto& command : *table) {
            if (!command.hidden) names.emplace_back(command.name);
        }
        names.emplace_back("help");
        names.emplace_back("--help");
        if (top_level) names.emplace_back("--version");
    }
    if (table != nullptr && word.size() > 1 && word[0] == '-') {
        return invalid("unexpected argument " + in_quotes(word) + " found", scope, suggestion(word, names));
    }
    return invalid("unrecognized subcommand " + in_quotes(word), scope, suggestion(word, names));
}

// `vorn help PATH...`; `vorn live help X` comes here as the path {"live", X}.
ParseError help_of(std::span<const std::string> path, const std::vector<std::string>& not_in_build) {
    auto text = help_for(path, not_in_build);
    if (text) return help(std::move(*text));
    const std::size_t at = text.error();
    if (at == 0) return unknown_command(path[0], &commands(), top_scope(), true);
    // The words before the unknown one name a command: its scope, and its sub-commands when it has any.
    const Command* known = find_command(path.first(at));
    std::string named;
    for (std::size_t i = 1; i <= at; ++i) named += (i > 1 ? " " : "") + std::string(find_command(path.first(i))->name);
    return unknown_command(path[at], known->subcommands, scope_of(named, *known), false);
}

// ---- parsing one command's arguments ----

// `name` is the command as named after "vorn": "send", "live start".
std::expected<Values, ParseError> parse_args(const Command& command, const std::string& name,
                                             std::span<const std::string> words,
                                             const std::vector<std::string>& not_in_build) {
    const Scope scope = scope_of(name, command);
    Values values(command.args.size());
    std::vector<std::size_t> positional_slots;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        if (!command.args[i].is_option()) positional_slots.push_back(i);
    }
    std::size_t next_positional = 0;
    bool list_started = false;
    bool options_ended = false;

    auto store_option = [&](std::size_t index, std::optional<std::string_view> value,
                            std::string_view spelled) -> std::optional<ParseError> {
        const Arg& arg = command.args[index];
        if (!std::holds_alternative<std::monostate>(values[index])) {
            return invalid("the argument '" + std::string(arg.form) + "' cannot be used multiple times", scope);
        }
        if (arg.type == Type::Flag) {
            if (value) return invalid("unexpected value " + in_quotes(*value) + " for '" + std::string(spelled) +
                                      "' found; it takes no value", scope);
            values[index] = true;
            return std::nullopt;
        }
        if (!value) {
            return invalid("a value is required for '" + std::string(arg.form) + "' but none was supplied", scope);
        }
        if (arg.type == Type::U64 || arg.type == Type::OptU64 || arg.type == Type::U32) {
            auto n = parse_unsigned(*value, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) return invalid("invalid value " + in_quotes(*value) + " for '" + std::string(arg.form) +
                                   "': expected an unsigned decimal number", scope);
            values[index] = *n;
        } else {
            if (arg.must_be_utf8() && !platform::is_valid_utf8(*value)) return not_utf8(arg, *value, scope);
            values[index] = std::string(*value);
        }
        return std::nullopt;
    };

    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::string& word = words[w];
        bool option_like = !options_ended && !list_started && word.size() > 1 && word[0] == '-';
        if (option_like && word == "--") {
            options_ended = true;
            continue;
        }
        if (option_like && (word == "-h" || word == "--help")) {
            return std::unexpected(help(command_help("vorn " + name, command, not_in_build)));
        }
        if (option_like) {
            std::optional<std::size_t> index;
            std::optional<std::string_view> value;
            std::string spelled = word;
            if (word.starts_with("--")) {
                std::string_view body = std::string_view(word).substr(2);
                auto eq = body.find('=');
                std::string_view long_name = body.substr(0, eq);
                if (eq != std::string_view::npos) value = body.substr(eq + 1);
                spelled = "--" + std::string(long_name);
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].is_option() && command.args[i].long_name() == long_name) index = i;
                }
            } else {
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].short_name() == word[1]) index = i;
                }
                // An unknown one is named whole: "-all" was more likely meant as "--all" than as "-a".
                spelled = index ? word.substr(0, 2) : word.substr(0, word.find('='));
                if (index && word.size() > 2) value = std::string_view(word).substr(word[2] == '=' ? 3 : 2);
            }
            if (!index) {
                return std::unexpected(invalid("unexpected argument " + in_quotes(spelled) + " found", scope,
                                               suggestion(spelled, option_names(command))));
            }
            if (!value && command.args[*index].type != Type::Flag && w + 1 < words.size()) {
                const std::string& next = words[w + 1];
                // A following option-like word is not taken as the value; a lone "-" is.
                if (!(next.size() > 1 && next[0] == '-')) value = words[++w];
            }
            if (auto error = store_option(*index, value, spelled)) return std::unexpected(*error);
            continue;
        }
        if (next_positional >= positional_slots.size()) {
            // A stray word may be an option typed without its hyphens: "vorn list online".
            return std::unexpected(invalid("unexpected argument " + in_quotes(word) + " found", scope,
                                           suggestion(word, option_names(command))));
        }
        std::size_t slot = positional_slots[next_positional];
        const Arg& arg = command.args[slot];
        if (arg.must_be_utf8() && !platform::is_valid_utf8(word)) return std::unexpected(not_utf8(arg, word, scope));
        if (arg.is_list()) {
            if (!list_started) values[slot] = std::vector<std::string>{};
            list_started = true;
            std::get<std::vector<std::string>>(values[slot]).push_back(word);
            continue;
        }
        if (arg.type == Type::U64 || arg.type == Type::U32) {
            auto n = parse_unsigned(word, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) {
                return std::unexpected(invalid("invalid value " + in_quotes(word) + " for '" + std::string(arg.form) +
                                               "': expected an unsigned decimal number" +
                                               (arg.type == Type::U32 ? " in 0..=4294967295" : ""), scope));
            }
            values[slot] = *n;
        } else {
            values[slot] = word;
        }
        ++next_positional;
    }

    std::string missing;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const Arg& arg = command.args[i];
        if (!std::holds_alternative<std::monostate>(values[i])) continue;
        if (arg.is_required()) {
            missing += "\n  " + std::string(arg.form);
        } else if (!arg.default_value.empty()) {
            if (arg.type == Type::U64) {
                values[i] = *parse_unsigned(arg.default_value, UINT64_MAX);
            } else {
                values[i] = std::string(arg.default_value);
            }
        }
    }
    if (!missing.empty()) {
        return std::unexpected(invalid("the following required arguments were not provided:" + missing, scope));
    }
    return values;
}

// ---- building the records ----

struct BuildError {
    std::string message;
};

template <class M>
std::expected<void, BuildError> assign(M& member, const Value& value, std::string_view field) {
    bool absent = std::holds_alternative<std::monostate>(value);
    if constexpr (std::is_same_v<M, std::string>) {
        if (absent) return std::unexpected(BuildError{"the following required argument was not provided: " + std::string(field)});
        member = std::get<std::string>(value);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        if (!absent) member = std::get<std::string>(value);
    } else if constexpr (std::is_same_v<M, bool>) {
        member = !absent && std::get<bool>(value);
    } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::uint32_t>) {
        if (absent) return std::unexpected(BuildError{"the following required argument was not provided: " + std::string(field)});
        member = static_cast<M>(std::get<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
        if (!absent) member = std::get<std::uint64_t>(value);
    } else if constexpr (std::is_same_v<M, std::optional<std::filesystem::path>>) {
        if (!absent) member = std::filesystem::path(std::get<std::string>(value));
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (!absent) member = std::get<std::vector<std::string>>(value);
    } else if constexpr (std::is_same_v<M, LiveCommand>) {
        // `live` is parsed through its own table; reaching here means no sub-command was chosen.
        return std::unexpected(BuildError{"a subcommand is required but one was not provided"});
    } else {
        static_assert(sizeof(M) == 0, "unsupported field type");
    }
    return {};
}

template <class T>
std::expected<T, BuildError> build_record(const Command& command, const Values& values) {
    T record{};
    std::optional<BuildError> error;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                if (error) return;
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].field != f.name) continue;
                    if (auto done = assign(record.*(f.member), values[i], f.name); !done) error = done.error();
                    return;
                }
                error = BuildError{"the following required argument was not provided: " + std::string(f.name)};
            };
            (one(field), ...);
        },
        T::fields());
    if (error) return std::unexpected(*error);
    return record;
}

template <class Variant, std::size_t... I>
std::expected<Variant, BuildError> build_variant(std::size_t index, const Command& command, const Values& values,
                                                 std::index_sequence<I...>) {
    using Builder = std::expected<Variant, BuildError> (*)(const Command&, const Values&);
    static constexpr std::array<Builder, sizeof...(I)> builders = {
        +[](const Command& c, const Values& v) -> std::expected<Variant, BuildError> {
            auto record = build_record<std::variant_alternative_t<I, Variant>>(c, v);
            if (!record) return std::unexpected(record.error());
            return Variant(std::in_place_index<I>, std::move(*record));
        }...};
    return builders[index](command, values);
}

template <class Variant>
std::expected<Variant, BuildError> build(std::size_t index, const Command& command, const Values& values) {
    return build_variant<Variant>(index, command, values, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

std::expected<Cli, ParseError> parse_live(std::span<const std::string> words, const std::vector<std::string>& not_in_build) {
    const auto& table = live_commands();
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, live_help(not_in_build)});
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help(live_help(not_in_build)));
    if (first == "help") {
        std::vector<std::string> path{"live"};
        path.insert(path.end(), words.begin() + 1, words.end());
        return std::unexpected(help_of(path, not_in_build));
    }
    std::size_t index = 0;
    const Command* sub = find_in(table, first, &index);
    if (sub == nullptr) {
        const Command& live = *find_command(std::vector<std::string>{"live"});
        return std::unexpected(unknown_command(first, &table, scope_of("live", live), false));
    }
    const std::string name = "live " + std::string(sub->name);
    auto values = parse_args(*sub, name, words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    auto live = build<LiveCommand>(index, *sub, *values);
    if (!live) return std::unexpected(invalid(live.error().message, scope_of(name, *sub)));
    return Cli{CliCommand(std::in_place_type<Live>, Live{std::move(*live)})};
}

}  // namespace

std::expected<Cli, ParseError> parse(const std::vector<std::string>& args, const std::vector<std::string>& not_in_build) {
    const auto& table = commands();
    std::span<const std::string> words(args);
    if (!words.empty()) words = words.subspan(1);
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, top_help(not_in_build)});
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help(top_help(not_in_build)));
    if (first == "-V" || first == "--version") {
        return std::unexpected(ParseError{ParseError::Kind::Version, "vorn " + std::string(kVersion) + "\n"});
    }
    if (first == "help") return std::unexpected(help_of(words.subspan(1), not_in_build));
    std::size_t index = 0;
    const Command* command = find_in(table, first, &index);
    if (command == nullptr) return std::unexpected(unknown_command(first, &table, top_scope(), true));
    if (command->subcommands != nullptr) return parse_live(words.subspan(1), not_in_build);
    const std::string name(command->name);
    auto values = parse_args(*command, name, words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    auto built = build<CliCommand>(index, *command, *values);
    if (!built) return std::unexpected(invalid(built.error().message, scope_of(name, *command)));
    return Cli{std::move(*built)};
}

}  // namespace cli
