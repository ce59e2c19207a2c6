// Table-driven parser for vorn's grammar: each word is matched against the rows of cli/table.cpp, and the record is
// built from the parsed values field by field, by name.
#include "cli/parse.hpp"

#include <array>
#include <span>
#include <utility>

#include "cli/help.hpp"
#include "cli/table.hpp"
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

ParseError invalid(const std::string& message, const std::string& usage) {
    return ParseError{ParseError::Kind::Invalid,
                      "error: " + shown(message) + "\n\n" + usage + "\n\nFor more information, try '--help'.\n"};
}

ParseError not_utf8(const Arg& arg, const std::string& usage) {
    return invalid("invalid UTF-8 was found in the value of '" + std::string(arg.form) + "'", usage);
}

ParseError help(std::string text) { return ParseError{ParseError::Kind::Help, std::move(text)}; }

// ---- parsing one command's arguments ----

std::expected<Values, ParseError> parse_args(const Command& command, const std::string& path,
                                             std::span<const std::string> words,
                                             const std::vector<std::string>& not_in_build) {
    const std::string usage = usage_line(path, &command, false);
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
            return invalid("the argument '" + std::string(arg.form) + "' cannot be used multiple times", usage);
        }
        if (arg.type == Type::Flag) {
            if (value) return invalid("unexpected value '" + std::string(*value) + "' for '" + std::string(spelled) +
                                      "' found; no more were expected", usage);
            values[index] = true;
            return std::nullopt;
        }
        if (!value) {
            return invalid("a value is required for '" + std::string(arg.form) + "' but none was supplied", usage);
        }
        if (arg.type == Type::U64 || arg.type == Type::OptU64 || arg.type == Type::U32) {
            auto n = parse_unsigned(*value, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) return invalid("invalid value '" + std::string(*value) + "' for '" + std::string(arg.form) +
                                   "': expected an unsigned decimal number", usage);
            values[index] = *n;
        } else {
            if (arg.must_be_utf8() && !platform::is_valid_utf8(*value)) return not_utf8(arg, usage);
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
        if (option_like && (word == "-h" || word == "--help")) return std::unexpected(help(command_help(path, command, not_in_build)));
        if (option_like) {
            std::optional<std::size_t> index;
            std::optional<std::string_view> value;
            std::string spelled = word;
            if (word.starts_with("--")) {
                std::string_view body = std::string_view(word).substr(2);
                auto eq = body.find('=');
                std::string_view name = body.substr(0, eq);
                if (eq != std::string_view::npos) value = body.substr(eq + 1);
                spelled = "--" + std::string(name);
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].is_option() && command.args[i].long_name() == name) index = i;
                }
            } else {
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].short_name() == word[1]) index = i;
                }
                spelled = word.substr(0, 2);
                if (index && word.size() > 2) value = std::string_view(word).substr(word[2] == '=' ? 3 : 2);
            }
            if (!index) return std::unexpected(invalid("unexpected argument '" + spelled + "' found", usage));
            if (!value && command.args[*index].type != Type::Flag && w + 1 < words.size()) {
                const std::string& next = words[w + 1];
                // A following option-like word is not taken as the value; a lone "-" is.
                if (!(next.size() > 1 && next[0] == '-')) value = words[++w];
            }
            if (auto error = store_option(*index, value, spelled)) return std::unexpected(*error);
            continue;
        }
        if (next_positional >= positional_slots.size()) {
            return std::unexpected(invalid("unexpected argument '" + word + "' found", usage));
        }
        std::size_t slot = positional_slots[next_positional];
        const Arg& arg = command.args[slot];
        if (arg.must_be_utf8() && !platform::is_valid_utf8(word)) return std::unexpected(not_utf8(arg, usage));
        if (arg.is_list()) {
            if (!list_started) values[slot] = std::vector<std::string>{};
            list_started = true;
            std::get<std::vector<std::string>>(values[slot]).push_back(word);
            continue;
        }
        if (arg.type == Type::U64 || arg.type == Type::U32) {
            auto n = parse_unsigned(word, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) {
                return std::unexpected(invalid("invalid value '" + word + "' for '" + std::string(arg.form) +
                                               "': expected an unsigned decimal number" +
                                               (arg.type == Type::U32 ? " in 0..=4294967295" : ""), usage));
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
        return std::unexpected(invalid("the following required arguments were not provided:" + missing, usage));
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

std::expected<Cli, ParseError> from_build(std::expected<CliCommand, BuildError> built) {
    if (!built) return std::unexpected(ParseError{ParseError::Kind::Invalid, "error: " + built.error().message + "\n"});
    return Cli{std::move(*built)};
}

std::expected<Cli, ParseError> parse_live(std::span<const std::string> words, const std::vector<std::string>& not_in_build) {
    const auto& table = live_commands();
    const std::string usage = "Usage: vorn live <COMMAND>";
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, live_help(not_in_build)});
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help(live_help(not_in_build)));
    if (first == "help") {
        std::vector<std::string> path{"live"};
        path.insert(path.end(), words.begin() + 1, words.end());
        auto text = help_for(path, not_in_build);
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* sub = find_in(table, first, &index);
    if (sub == nullptr) {
        if (first.size() > 1 && first[0] == '-') return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    auto values = parse_args(*sub, "vorn live " + std::string(sub->name), words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    auto live = build<LiveCommand>(index, *sub, *values);
    if (!live) return std::unexpected(ParseError{ParseError::Kind::Invalid, "error: " + live.error().message + "\n"});
    return Cli{CliCommand(std::in_place_type<Live>, Live{std::move(*live)})};
}

}  // namespace

std::expected<Cli, ParseError> parse(const std::vector<std::string>& args, const std::vector<std::string>& not_in_build) {
    const auto& table = commands();
    std::span<const std::string> words(args);
    if (!words.empty()) words = words.subspan(1);
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, top_help(not_in_build)});
    const std::string& first = words[0];
    const std::string usage = "Usage: vorn [COMMAND]";
    if (first == "-h" || first == "--help") return std::unexpected(help(top_help(not_in_build)));
    if (first == "-V" || first == "--version") {
        return std::unexpected(ParseError{ParseError::Kind::Version, "vorn " + std::string(kVersion) + "\n"});
    }
    if (first == "help") {
        auto text = help_for(words.subspan(1), not_in_build);
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* command = find_in(table, first, &index);
    if (command == nullptr) {
        if (first.size() > 1 && first[0] == '-') {
            return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        }
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    if (command->subcommands != nullptr) return parse_live(words.subspan(1), not_in_build);
    auto values = parse_args(*command, "vorn " + std::string(command->name), words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    return from_build(build<CliCommand>(index, *command, *values));
}

}  // namespace cli
