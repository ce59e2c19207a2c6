// The complete command grammar of vorn: the records a parse produces and the types of the command table. Parsing
// is a pure function of the argument list: it reads no environment and no file. The tables in cli/table.cpp are the
// single source of names, forms, defaults and help texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace cli {

inline constexpr std::string_view kVersion = "1.9.1";

// A named member of a command record; the tables below list each record's fields in order.
template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
};

#define VORN_CLI_RECORD(Type, Name, ...)                                          \
    static constexpr std::string_view kName = Name;                               \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); }       \
    bool operator==(const Type&) const = default
#define VORN_F(Type, member) ::cli::Field<Type, decltype(Type::member)>{#member, &Type::member}

using Text = std::string;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using Words = std::vector<std::string>;

namespace live {
struct Start { Text id; OptU64 period; VORN_CLI_RECORD(Start, "Start", VORN_F(Start, id), VORN_F(Start, period)); };
struct Stop { OptText id; bool all = false; VORN_CLI_RECORD(Stop, "Stop", VORN_F(Stop, id), VORN_F(Stop, all)); };
struct List { VORN_CLI_RECORD(List, "List"); };
struct Commune { OptText self_id; VORN_CLI_RECORD(Commune, "Commune", VORN_F(Commune, self_id)); };
struct PulseWait { std::uint64_t seconds = 0; VORN_CLI_RECORD(PulseWait, "PulseWait", VORN_F(PulseWait, seconds)); };
struct ListPsyches { VORN_CLI_RECORD(ListPsyches, "ListPsyches"); };
struct ContextSave {
    Text self_id;
    Words summary;
    VORN_CLI_RECORD(ContextSave, "ContextSave", VORN_F(ContextSave, self_id), VORN_F(ContextSave, summary));
};
struct PsycheDownload { OptText self_id; VORN_CLI_RECORD(PsycheDownload, "PsycheDownload", VORN_F(PsycheDownload, self_id)); };
struct ClearPsyche { OptText self_id; VORN_CLI_RECORD(ClearPsyche, "ClearPsyche", VORN_F(ClearPsyche, self_id)); };
struct Revive { Text id; OptU64 period; VORN_CLI_RECORD(Revive, "Revive", VORN_F(Revive, id), VORN_F(Revive, period)); };
struct BootSpine { Text id; VORN_CLI_RECORD(BootSpine, "BootSpine", VORN_F(BootSpine, id)); };
struct Signoff {
    Text id;
    OptText has_psyche;
    OptText message;
    VORN_CLI_RECORD(Signoff, "Signoff", VORN_F(Signoff, id), VORN_F(Signoff, has_psyche), VORN_F(Signoff, message));
};
struct AmendSignoff {
    Text self_id;
    Words message;
    VORN_CLI_RECORD(AmendSignoff, "AmendSignoff", VORN_F(AmendSignoff, self_id), VORN_F(AmendSignoff, message));
};
}  // namespace live

// In the order of the grammar table.
using LiveCommand = std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait, live::ListPsyches,
                                 live::ContextSave, live::PsycheDownload, live::ClearPsyche, live::Revive,
                                 live::BootSpine, live::Signoff, live::AmendSignoff>;

struct Setup { Text id; Text mode; VORN_CLI_RECORD(Setup, "Setup", VORN_F(Setup, id), VORN_F(Setup, mode)); };
struct Poll {
    Text id;
    Text mode;
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 500;
    OptText session_id;
    OptU64 pulse_interval;
    VORN_CLI_RECORD(Poll, "Poll", VORN_F(Poll, id), VORN_F(Poll, mode), VORN_F(Poll, setup), VORN_F(Poll, live),
                    VORN_F(Poll, psyche), VORN_F(Poll, timeout), VORN_F(Poll, session_id),
                    VORN_F(Poll, pulse_interval));
};
struct Send {
    Text target;
    OptText from;
    OptText reply_to;
    bool deferred = false;
    VORN_CLI_RECORD(Send, "Send", VORN_F(Send, target), VORN_F(Send, from), VORN_F(Send, reply_to),
                    VORN_F(Send, deferred));
};
struct Ring { Text target; OptText from; VORN_CLI_RECORD(Ring, "Ring", VORN_F(Ring, target), VORN_F(Ring, from)); };
struct List { bool online = false; VORN_CLI_RECORD(List, "List", VORN_F(List, online)); };
struct Whoami { VORN_CLI_RECORD(Whoami, "Whoami"); };
struct Stop { OptText id; bool all = false; VORN_CLI_RECORD(Stop, "Stop", VORN_F(Stop, id), VORN_F(Stop, all)); };
struct CleanupSession { OptText session_id; VORN_CLI_RECORD(CleanupSession, "CleanupSession", VORN_F(CleanupSession, session_id)); };
struct ZoqSetup { VORN_CLI_RECORD(ZoqSetup, "ZoqSetup"); };
struct Reboot { OptText id; VORN_CLI_RECORD(Reboot, "Reboot", VORN_F(Reboot, id)); };
struct Signoff { Text id; OptText has_psyche; VORN_CLI_RECORD(Signoff, "Signoff", VORN_F(Signoff, id), VORN_F(Signoff, has_psyche)); };
struct Stash { Text id; OptText has_psyche; VORN_CLI_RECORD(Stash, "Stash", VORN_F(Stash, id), VORN_F(Stash, has_psyche)); };
struct Reply { Text sender; OptText my_id; VORN_CLI_RECORD(Reply, "Reply", VORN_F(Reply, sender), VORN_F(Reply, my_id)); };
struct SessionResume { VORN_CLI_RECORD(SessionResume, "SessionResume"); };
struct PluginSessionStart { VORN_CLI_RECORD(PluginSessionStart, "PluginSessionStart"); };
struct Live { LiveCommand command; VORN_CLI_RECORD(Live, "Live", VORN_F(Live, command)); };
struct NewAlarm {
    Text self_id;
    Text time_spec;
    std::optional<std::filesystem::path> message_file;
    Words message;
    VORN_CLI_RECORD(NewAlarm, "NewAlarm", VORN_F(NewAlarm, self_id), VORN_F(NewAlarm, time_spec),
                    VORN_F(NewAlarm, message_file), VORN_F(NewAlarm, message));
};
struct HookSubagentStart { VORN_CLI_RECORD(HookSubagentStart, "HookSubagentStart"); };
struct HookSubagentStop { VORN_CLI_RECORD(HookSubagentStop, "HookSubagentStop"); };
struct ListWorking { OptText self_id; VORN_CLI_RECORD(ListWorking, "ListWorking", VORN_F(ListWorking, self_id)); };
struct PsycheWrapper {
    Text self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    Text session_name;
    VORN_CLI_RECORD(PsycheWrapper, "PsycheWrapper", VORN_F(PsycheWrapper, self_id), VORN_F(PsycheWrapper, period),
                    VORN_F(PsycheWrapper, gen), VORN_F(PsycheWrapper, session_name));
};
struct SpineWrapper {
    Text spine_id;
    Text touch_id;
    VORN_CLI_RECORD(SpineWrapper, "SpineWrapper", VORN_F(SpineWrapper, spine_id), VORN_F(SpineWrapper, touch_id));
};
struct TouchWrapper {
    Text spine_id;
    Text touch_id;
    VORN_CLI_RECORD(TouchWrapper, "TouchWrapper", VORN_F(TouchWrapper, spine_id), VORN_F(TouchWrapper, touch_id));
};
struct HookCheck { VORN_CLI_RECORD(HookCheck, "HookCheck"); };
struct HookIdle { VORN_CLI_RECORD(HookIdle, "HookIdle"); };
struct HookPrompt { VORN_CLI_RECORD(HookPrompt, "HookPrompt"); };
struct Doctor { bool fix = false; VORN_CLI_RECORD(Doctor, "Doctor", VORN_F(Doctor, fix)); };
struct EchoCommune {
    Text session_uuid;
    Text self_id;
    Text psyche_id;
    VORN_CLI_RECORD(EchoCommune, "EchoCommune", VORN_F(EchoCommune, session_uuid), VORN_F(EchoCommune, self_id),
                    VORN_F(EchoCommune, psyche_id));
};

#undef VORN_CLI_RECORD
#undef VORN_F

// In the order of the grammar table.
using CliCommand =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, ZoqSetup, Reboot, Signoff, Stash, Reply,
                 SessionResume, PluginSessionStart, Live, NewAlarm, HookSubagentStart, HookSubagentStop, ListWorking,
                 PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;

struct Cli {
    std::optional<CliCommand> command;
    bool operator==(const Cli&) const = default;
};

// ---- the grammar as data ----------------------------------------------------------------------------------------
// A read-only view of the command table: the parser, the help texts and the generator of the man page and the shell
// completion all read this one table.

// How a value is taken from the command line. Text must be UTF-8, so that no handler meets bytes it cannot store or
// print; paths are the system's own bytes; RawWords is a word list handed on as typed (the alarm command judges its
// body itself, with its own refusal).
enum class ArgType { Text, OptText, Flag, U64, OptU64, U32, OptPath, Words, RawWords };

struct ArgInfo {
    std::string_view field;
    std::string_view form;  // "<ID>", "[MODE]", "[MESSAGE]...", "--setup", "--timeout <TIMEOUT>", "-m, --message <MESSAGE>"
    ArgType type;
    std::string_view default_value = {};
    std::string_view help = {};  // the grammar's own help text, word for word; most arguments have none
    std::string_view note = {};  // our explanation, shown where the grammar gives no help text

    bool is_option() const { return form.starts_with("-"); }
    bool is_flag() const { return type == ArgType::Flag; }
    bool is_list() const { return form.ends_with("..."); }
    bool is_required() const { return form.starts_with("<"); }
    bool must_be_utf8() const { return type == ArgType::Text || type == ArgType::OptText || type == ArgType::Words; }
    // "--timeout <TIMEOUT>" -> "timeout"; "-m, --message <MESSAGE>" -> "message"; empty for a positional.
    std::string_view long_name() const;
    // 'm' for "-m, --message <MESSAGE>"; '\0' when there is no short form.
    char short_name() const;
    // "TIMEOUT" for "--timeout <TIMEOUT>", "ID" for "<ID>", "MESSAGE" for "[MESSAGE]..."; empty for a flag.
    std::string_view value_name() const;
    // The text shown beside the argument: the grammar's help, else our note, then the default once (the grammar's
    // text may already name it, as "(default: 500)" does).
    std::string described() const;
};

struct CommandInfo {
    std::string_view name;
    bool hidden;
    std::string_view alias;  // a second name, never listed in help
    std::string_view about;  // the grammar's about text, word for word
    std::vector<ArgInfo> args;
    std::string_view details = {};                // what it does, where its input comes from; paragraphs split by "\n\n"
    std::vector<std::string_view> examples = {};  // command lines as typed in a shell
    const std::vector<CommandInfo>* subcommands = nullptr;  // the table of `live`

    bool has_options() const;
};

inline constexpr std::string_view kAbout = "Dorerav vorn messaging for Claude Code";

}  // namespace cli
