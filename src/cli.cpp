// Table-driven parser for vorn's grammar. The tables mirror the grammar exactly (names, variants, hidden flags,
// aliases, about texts, argument forms, types, defaults, help texts); the records of cli.hpp are built from the
// values parsed against them, field by field, by name.
#include "cli.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace cli {
namespace {

// Text must be UTF-8, so that no handler meets bytes it cannot store or print; paths are the system's own bytes.
// RawWords is a word list handed on as typed: the alarm command judges its body itself, with its own refusal.
enum class Type { Text, OptText, Flag, U64, OptU64, U32, OptPath, Words, RawWords };

struct Arg {
    std::string_view field;
    std::string_view form;  // "<ID>", "[MODE]", "[MESSAGE]...", "--setup", "--timeout <TIMEOUT>", "-m, --message <MESSAGE>"
    Type type;
    std::string_view default_value = {};
    std::string_view help = {};

    bool is_option() const { return form.starts_with("-"); }
    bool is_list() const { return form.ends_with("..."); }
    bool must_be_utf8() const { return type == Type::Text || type == Type::OptText || type == Type::Words; }
    bool is_required() const { return form.starts_with("<"); }
    // "--timeout <TIMEOUT>" -> "timeout"; "-m, --message <MESSAGE>" -> "message".
    std::string_view long_name() const {
        auto at = form.find("--");
        auto name = form.substr(at + 2);
        return name.substr(0, name.find(' '));
    }
    char short_name() const { return form.starts_with("-") && !form.starts_with("--") ? form[1] : '\0'; }
};

struct Command {
    std::string_view name;
    bool hidden;
    std::string_view alias;
    std::string_view about;
    std::vector<Arg> args;
};

constexpr std::string_view kAbout = "Dorerav vorn messaging for Claude Code";

const std::vector<Command>& top_commands() {
    static const std::vector<Command> table = {
        {"setup", false, "", "Register a perch (listener inbox)",
         {{"id", "<ID>", Type::Text}, {"mode", "[MODE]", Type::Text, "listen"}}},
        {"poll", false, "", "Poll for incoming messages",
         {{"id", "<ID>", Type::Text},
          {"mode", "[MODE]", Type::Text, "listen"},
          {"setup", "--setup", Type::Flag},
          {"live", "--live", Type::Flag},
          {"psyche", "--psyche", Type::Flag},
          {"timeout", "--timeout <TIMEOUT>", Type::U64, "500", "TCP accept timeout in milliseconds (default: 500)"},
          {"session_id", "--session-id <SESSION_ID>", Type::OptText, "",
           "Use this session ID instead of generating one (accepts Claude Code UUID)"},
          {"pulse_interval", "--pulse-interval <PULSE_INTERVAL>", Type::OptU64, "",
           "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"}}},
        {"send", false, "deliver", "Send a message to a target perch (fire-and-forget)",
         {{"target", "<TARGET>", Type::Text},
          {"from", "[FROM]", Type::OptText},
          {"reply_to", "--reply-to <REPLY_TO>", Type::OptText, "", "Reply to a sender (formerly standalone reply command)"},
          {"deferred", "--deferred", Type::Flag, "",
           "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}}},
        {"ring", false, "ask", "Send a message and wait for reply (alias: ask)",
         {{"target", "<TARGET>", Type::Text}, {"from", "[FROM]", Type::OptText}}},
        {"list", false, "", "List active perches", {{"online", "--online", Type::Flag, "", "Show only online perches"}}},
        {"whoami", false, "", "Identify which active perch belongs to this session", {}},
        {"stop", false, "", "Stop a perch or all perches", {{"id", "[ID]", Type::OptText}, {"all", "--all", Type::Flag}}},
        {"cleanup-session", false, "", "Clean up a session", {{"session_id", "[SESSION_ID]", Type::OptText}}},
        {"zoq-setup", false, "", "Set up ZOQ workflow", {}},
        {"reboot", false, "", "Reboot an agent", {{"id", "[ID]", Type::OptText}}},
        {"signoff", true, "", "Deprecated: use `live signoff` instead",
         {{"id", "<ID>", Type::Text}, {"has_psyche", "[HAS_PSYCHE]", Type::OptText}}},
        {"stash", true, "", "Deprecated: use signoff instead",
         {{"id", "<ID>", Type::Text}, {"has_psyche", "[HAS_PSYCHE]", Type::OptText}}},
        {"reply", true, "", "Deprecated: use `send --reply-to` instead",
         {{"sender", "<SENDER>", Type::Text}, {"my_id", "[MY_ID]", Type::OptText}}},
        {"session-resume", false, "", "Resume a session", {}},
        {"plugin-session-start", false, "", "Plugin SessionStart hook handler (env var injection + session-resume)", {}},
        {"live", false, "", "Live agent subcommands", {}},
        {"new-alarm", false, "",
         "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $VORN "
         "because the Self listener owns firing. See Phase 18.7)",
         {{"self_id", "<SELF_ID>", Type::Text},
          {"time_spec", "<TIME_SPEC>", Type::Text},
          {"message_file", "--message-file <MESSAGE_FILE>", Type::OptPath, "",
           "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when set. "
           "Positional message args still win over both (MSYS-safe transports, D-14)"},
          {"message", "[MESSAGE]...", Type::RawWords}}},
        {"hook-subagent-start", true, "", "Hidden: SubagentStart hook handler (reads stdin JSON)", {}},
        {"hook-subagent-stop", true, "", "Hidden: SubagentStop hook handler (reads stdin JSON)", {}},
        {"list-working", false, "", "List active working perches", {{"self_id", "[SELF_ID]", Type::OptText}}},
        {"_psyche-wrapper", true, "", "Hidden: Psyche wrapper loop (spawned by live start)",
         {{"self_id", "<SELF_ID>", Type::Text},
          {"period", "<PERIOD>", Type::U64},
          {"gen", "<GEN>", Type::U32},
          {"session_name", "<SESSION_NAME>", Type::Text}}},
        {"_spine-wrapper", true, "", "Hidden: Spine wrapper loop (spawned by boot-spine)",
         {{"spine_id", "<SPINE_ID>", Type::Text}, {"touch_id", "<TOUCH_ID>", Type::Text}}},
        {"_touch-wrapper", true, "", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
         {{"spine_id", "<SPINE_ID>", Type::Text}, {"touch_id", "<TOUCH_ID>", Type::Text}}},
        {"hook-check", true, "", "Hidden: PreToolUse hook handler (reads stdin JSON)", {}},
        {"hook-idle", true, "", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", {}},
        {"hook-prompt", true, "", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", {}},
        {"doctor", false, "", "Run diagnostic checks on vorn/kiv health",
         {{"fix", "--fix", Type::Flag, "", "Auto-fix issues (clean stale perches, registry entries)"}}},
        {"_echo-commune", true, "", "Hidden: Echo commune handler (spawned by Stop hook)",
         {{"session_uuid", "<SESSION_UUID>", Type::Text},
          {"self_id", "<SELF_ID>", Type::Text},
          {"psyche_id", "<PSYCHE_ID>", Type::Text}}},
    };
    return table;
}

const std::vector<Command>& live_commands() {
    static const std::vector<Command> table = {
        {"start", false, "", "Start a live agent", {{"id", "<ID>", Type::Text}, {"period", "--period <PERIOD>", Type::OptU64}}},
        {"stop", false, "", "Stop a live agent or all live agents",
         {{"id", "[ID]", Type::OptText}, {"all", "--all", Type::Flag}}},
        {"list", false, "", "List live agents", {}},
        {"commune", false, "", "Send a communal update (reads message body from stdin)",
         {{"self_id", "[SELF_ID]", Type::OptText}}},
        {"pulse-wait", false, "", "Wait for a pulse", {{"seconds", "<SECONDS>", Type::U64}}},
        {"list-psyches", false, "", "List psyche processes", {}},
        {"context-save", false, "", "Save context for a live agent",
         {{"self_id", "<SELF_ID>", Type::Text}, {"summary", "[SUMMARY]...", Type::Words}}},
        {"psyche-download", false, "", "Download psyche state", {{"self_id", "[SELF_ID]", Type::OptText}}},
        {"clear-psyche", false, "", "Clear psyche state", {{"self_id", "[SELF_ID]", Type::OptText}}},
        {"revive", false, "", "Revive a live agent", {{"id", "<ID>", Type::Text}, {"period", "--period <PERIOD>", Type::OptU64}}},
        {"boot-spine", false, "", "Start the Spine supervisor", {{"id", "<ID>", Type::Text}}},
        {"signoff", false, "", "Graceful signoff with INIT_SIGNOFF",
         {{"id", "<ID>", Type::Text},
          {"has_psyche", "[HAS_PSYCHE]", Type::OptText},
          {"message", "-m, --message <MESSAGE>", Type::OptText, "", "Optional final commune message bundled with signoff"}}},
        {"amend-signoff", false, "", "Amend Psyche context after signoff with additional notes",
         {{"self_id", "<SELF_ID>", Type::Text}, {"message", "[MESSAGE]...", Type::Words}}},
    };
    return table;
}

static_assert(std::variant_size_v<CliCommand> == 28);
static_assert(std::variant_size_v<LiveCommand> == 13);

// ---- parsed values ----

using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>>;
using Values = std::vector<Value>;  // one per Arg of the command

const Command* find_command(const std::vector<Command>& table, std::string_view word, std::size_t* index) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].name == word || (!table[i].alias.empty() && table[i].alias == word)) {
            *index = i;
            return &table[i];
        }
    }
    return nullptr;
}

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

// ---- help ----

std::string usage_line(const std::string& path, const Command* command, bool has_subcommands) {
    std::string usage = "Usage: " + path;
    if (has_subcommands) return usage + (command == nullptr ? " [COMMAND]" : " <COMMAND>");
    if (command == nullptr) return usage;
    bool has_options = std::any_of(command->args.begin(), command->args.end(), [](const Arg& a) { return a.is_option(); });
    if (has_options) usage += " [OPTIONS]";
    for (const auto& arg : command->args) {
        if (!arg.is_option()) usage += " " + std::string(arg.form);
    }
    return usage;
}

std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, right] : rows) {
        std::string line = "  " + left;
        if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
        out += line + "\n";
    }
    return out;
}

std::string subcommand_listing(const std::vector<Command>& table) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : table) {
        if (!c.hidden) rows.emplace_back(c.name, c.about);
    }
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    return "Commands:\n" + two_columns(rows);
}

std::string top_help() {
    return std::string(kAbout) + "\n\nUsage: vorn [COMMAND]\n\n" + subcommand_listing(top_commands()) +
           "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
}

std::string live_help() {
    const Command& live = top_commands()[15];
    return std::string(live.about) + "\n\n" + usage_line("vorn live", &live, true) + "\n\n" +
           subcommand_listing(live_commands()) + "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}});
}

std::string command_help(const std::string& path, const Command& command) {
    std::string out = std::string(command.about) + "\n\n" + usage_line(path, &command, false) + "\n";
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& arg : command.args) {
        std::string help(arg.help);
        if (!arg.default_value.empty()) help += (help.empty() ? "" : " ") + std::string("[default: ") +
                                                std::string(arg.default_value) + "]";
        if (arg.is_option()) {
            std::string left = arg.short_name() != '\0' ? std::string(arg.form) : "    " + std::string(arg.form);
            options.emplace_back(left, help);
        } else {
            positionals.emplace_back(std::string(arg.form), help);
        }
    }
    options.emplace_back("-h, --help", "Print help");
    if (!positionals.empty()) out += "\nArguments:\n" + two_columns(positionals);
    out += "\nOptions:\n" + two_columns(options);
    return out;
}

// The help of a command path, or the first word that names no (further) sub-command.
std::expected<std::string, std::string> help_for(std::span<const std::string> path) {
    if (path.empty()) return top_help();
    std::size_t index = 0;
    const Command* command = find_command(top_commands(), path[0], &index);
    if (command == nullptr) return std::unexpected(path[0]);
    if (command->name != "live") {
        if (path.size() > 1) return std::unexpected(path[1]);
        return command_help("vorn " + std::string(command->name), *command);
    }
    if (path.size() == 1) return live_help();
    const Command* sub = find_command(live_commands(), path[1], &index);
    if (sub == nullptr) return std::unexpected(path[1]);
    if (path.size() > 2) return std::unexpected(path[2]);
    return command_help("vorn live " + std::string(sub->name), *sub);
}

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
                                             std::span<const std::string> words) {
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
        if (option_like && (word == "-h" || word == "--help")) return std::unexpected(help(command_help(path, command)));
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

std::expected<Cli, ParseError> parse_live(std::span<const std::string> words) {
    const auto& table = live_commands();
    const std::string usage = "Usage: vorn live <COMMAND>";
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, live_help()});
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help(live_help()));
    if (first == "help") {
        std::vector<std::string> path{"live"};
        path.insert(path.end(), words.begin() + 1, words.end());
        auto text = help_for(path);
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* sub = find_command(table, first, &index);
    if (sub == nullptr) {
        if (first.size() > 1 && first[0] == '-') return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    auto values = parse_args(*sub, "vorn live " + std::string(sub->name), words.subspan(1));
    if (!values) return std::unexpected(values.error());
    auto live = build<LiveCommand>(index, *sub, *values);
    if (!live) return std::unexpected(ParseError{ParseError::Kind::Invalid, "error: " + live.error().message + "\n"});
    return Cli{CliCommand(std::in_place_type<Live>, Live{std::move(*live)})};
}

// ---- debug form ----

void debug_value(std::string& out, const std::string& v) { out += common::text::debug_quote(v); }
void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void debug_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void debug_value(std::string& out, const std::filesystem::path& v) { out += common::text::debug_quote(v.string()); }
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

std::expected<Cli, ParseError> parse(const std::vector<std::string>& args) {
    const auto& table = top_commands();
    std::span<const std::string> words(args);
    if (!words.empty()) words = words.subspan(1);
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, top_help()});
    const std::string& first = words[0];
    const std::string usage = "Usage: vorn [COMMAND]";
    if (first == "-h" || first == "--help") return std::unexpected(help(top_help()));
    if (first == "-V" || first == "--version") {
        return std::unexpected(ParseError{ParseError::Kind::Version, "vorn " + std::string(kVersion) + "\n"});
    }
    if (first == "help") {
        auto text = help_for(words.subspan(1));
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* command = find_command(table, first, &index);
    if (command == nullptr) {
        if (first.size() > 1 && first[0] == '-') {
            return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        }
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    if (command->name == "live") return parse_live(words.subspan(1));
    auto values = parse_args(*command, "vorn " + std::string(command->name), words.subspan(1));
    if (!values) return std::unexpected(values.error());
    return from_build(build<CliCommand>(index, *command, *values));
}

std::optional<std::string> help_text(const std::vector<std::string>& path) {
    auto text = help_for(path);
    if (!text) return std::nullopt;
    return *text;
}

std::string debug(const CliCommand& command) {
    std::string out;
    std::visit([&](const auto& record) { debug_record(out, record); }, command);
    return out;
}

std::string debug(const Cli& cli) {
    return "Cli { command: " + (cli.command ? "Some(" + debug(*cli.command) + ")" : std::string("None")) + " }";
}

}  // namespace cli
