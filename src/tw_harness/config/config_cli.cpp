// The command-line layer: the shared parser reads the syntax of the
// arguments; this file adds the environment fallbacks, the value rules, the
// conflicts, our help pages and usage errors (status 2; help status 0).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "platform/args.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"

namespace tw_harness::config {

namespace {

// ---------------------------------------------------------------- option tables

enum class ValueKind { Text, Path, List, U32, U64, U32List, Flag, Enum };

// One accepted value of an Enum option. parse_command stores the entry's position in its table,
// and parse_cli_args casts that position straight to the matching enum class, so the order of each
// table has to follow the numeric order of the enumerators. Inserting or moving an entry without
// changing the enum alters what users select.
struct EnumValue {
  std::string_view spelling;
  // Second spelling accepted on input only; help pages and error texts list just the main
  // spelling.
  std::string_view alias;  // "" when none
  // A single non-empty help in a table is enough to switch the long help page from a one-line list
  // to a bulleted list of values.
  std::string_view help;   // "" when none
};

// Describes one option for the scanner, the value rules and the help page alike. The string views
// and the span own nothing, so they have to refer to literals or static tables. The tables use
// designated initializers, which must follow the declaration order of these fields.
struct OptDef {
  std::string_view name;        // long name without the dashes
  std::string_view value_name;  // placeholder; empty for flags
  // When empty, parse_command doesn't call the environment lookup, and the missing-option message
  // leaves out its "(nor VAR)" part.
  std::string_view env;         // environment variable; empty when none
  ValueKind kind;
  // An absent optional option ends up with Parsed::present false, which the opt_ helpers turn into
  // nullopt. Making an option optional therefore also means removing the unchecked dereference of
  // its helper call in parse_cli_args.
  bool optional = false;         // absent unless given (no default)
  // Takes the same path as a typed value, including the UTF-8, number, range and enum checks. A
  // default that breaks its own option's rules makes every start without that option fail with a
  // usage error.
  std::string_view default_text;  // used when not optional
  // Checked before optional, so a missing required option is an error whatever the other field
  // says. Required options also appear in the usage line.
  bool required = false;
  // Takes effect only when max is nonzero; a minimum on its own isn't checked.
  std::uint64_t min = 0;
  std::uint64_t max = 0;  // 0 = no range beyond the type's
  std::span<const EnumValue> values;
  std::string_view help;       // short help; empty = none
  std::string_view long_help;  // long help; empty = the short help
  // Affects the help page only; a hidden option is still parsed, validated and reported in errors
  // by name.
  bool hidden = false;
};

// Positions are cast to SubscribeMode: "mentions" is 0, "all" is 1 and "config" is 2.
constexpr EnumValue kSubscribeValues[] = {{"mentions", "", ""}, {"all", "", ""}, {"config", "", ""}};
constexpr EnumValue kDedupValues[] = {{"drop", "", ""}, {"queue", "", ""}};
constexpr EnumValue kSessionPolicyValues[] = {
    {"channel", "",
     "One provider session per channel; every event of a channel shares the channel's "
     "conversation scope"},
    {"thread", "",
     "Thread-scoped: each canonical channel thread gets an isolated provider session. DMs remain "
     "conversation-scoped"},
};
constexpr EnumValue kMehValues[] = {
    {"queue", "",
     "New events are queued while a turn is in flight and delivered after it completes"},
    {"steer", "",
     "Cancel the turn in flight and re-dispatch a merged prompt that frames the new events as a "
     "steering message: one that arrived while the agent was working and is woven into the task "
     "in progress rather than replacing it. Applies to any author the inbound author gate "
     "admits. The default mid-turn path. Requires --dedup=queue"},
    {"interrupt", "",
     "Cancel the turn in flight and re-dispatch a merged prompt of the original and the new "
     "events framed as a supersede (the new request replaces the old), for any new mention. "
     "Requires --dedup=queue"},
    {"owner-interrupt", "",
     "Cancel only when the new mention comes from the agent's owner; other authors queue "
     "normally. Requires --dedup=queue"},
};
// The aliases let the camel-case spellings through: "acceptEdits" and "accept-edits" both give
// index 2. Where the alias equals the spelling it changes nothing.
constexpr EnumValue kPermissionValues[] = {
    {"default", "default", "Agent default \u2014 permission requests per tool call"},
    {"auto", "auto",
     "Fully autonomous execution, gated on a model that supports supportsAutoMode; falls back to "
     "default when the session's model does not"},
    {"accept-edits", "acceptEdits", "Auto-approve file edits, still ask for other tools"},
    {"bypass-permissions", "bypassPermissions", "Skip the permission flow entirely"},
    {"dont-ask", "dontAsk", "Never prompt; reject anything that would require permission"},
    {"plan", "plan", "Planning-only mode (no tool execution)"},
};
// No entry has a help text, so both help forms print these as a single "[possible values: ...]"
// note.
constexpr EnumValue kRespondToValues[] = {
    {"owner-only", "", ""}, {"allowlist", "", ""}, {"anyone", "", ""}, {"nobody", "", ""}};

using VK = ValueKind;

// The service's options, in help order.
const std::vector<OptDef>& harness_options() {
  // Built once on first use and then copied into the layout of harness_command. The order also
  // decides which error a user sees when several values are wrong, because parse_command stops at
  // the first failing option in table order and not in command-line order. A new entry has no
  // effect on the program until parse_cli_args reads it by the same name.
  static const std::vector<OptDef> table = {
      {.name = "relay-url", .value_name = "RELAY_URL", .env = "TW_SERVER_URL", .kind = VK::Text,
       .default_text = kDefaultRelayUrl},
      {.name = "private-key", .value_name = "PRIVATE_KEY", .env = "TW_PRIVATE_KEY",
       .kind = VK::Text, .required = true},
      {.name = "agent-owner", .value_name = "AGENT_OWNER", .env = "TW_ACP_AGENT_OWNER",
       .kind = VK::Text, .optional = true,
       .help = "Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate"},
      {.name = "agent-command", .value_name = "AGENT_COMMAND", .env = "TW_ACP_AGENT_COMMAND",
       .kind = VK::Text, .default_text = "goose"},
      {.name = "agent-args", .value_name = "AGENT_ARGS", .env = "TW_ACP_AGENT_ARGS",
       .kind = VK::List, .default_text = "acp"},
      {.name = "mcp-command", .value_name = "MCP_COMMAND", .env = "TW_ACP_MCP_COMMAND",
       .kind = VK::Text, .default_text = ""},
      {.name = "idle-timeout", .value_name = "IDLE_TIMEOUT", .env = "TW_ACP_IDLE_TIMEOUT",
       .kind = VK::U64, .optional = true,
       .help = "Idle timeout: max seconds of silence before killing a turn. Resets on any agent "
               "stdout activity"},
      {.name = "max-turn-duration", .value_name = "MAX_TURN_DURATION",
       .env = "TW_ACP_MAX_TURN_DURATION", .kind = VK::U64, .default_text = "7200",
       .help = "Absolute wall-clock cap per turn (safety valve)"},
      {.name = "turn-timeout", .value_name = "TURN_TIMEOUT", .env = "TW_ACP_TURN_TIMEOUT",
       .kind = VK::U64, .optional = true,
       .help = "Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins",
       .hidden = true},
      {.name = "system-prompt", .value_name = "SYSTEM_PROMPT", .env = "TW_ACP_SYSTEM_PROMPT",
       .kind = VK::Text, .optional = true},
      {.name = "system-prompt-file", .value_name = "SYSTEM_PROMPT_FILE",
       .env = "TW_ACP_SYSTEM_PROMPT_FILE", .kind = VK::Path, .optional = true},
      {.name = "agents", .value_name = "AGENTS", .env = "TW_ACP_AGENTS", .kind = VK::U32,
       .default_text = "1", .min = 1, .max = 32, .help = "Number of parallel agent subprocesses"},
      {.name = "heartbeat-interval", .value_name = "HEARTBEAT_INTERVAL",
       .env = "TW_ACP_HEARTBEAT_INTERVAL", .kind = VK::U64, .default_text = "0",
       .help = "Seconds between heartbeat prompts. 0 = disabled"},
      {.name = "turn-liveness-secs", .value_name = "TURN_LIVENESS_SECS",
       .env = "TW_ACP_TURN_LIVENESS_SECS", .kind = VK::U64, .default_text = "10",
       .help = "Seconds between per-turn liveness pings (the crash backstop signal, distinct from "
               "heartbeat self-prompting). 0 = disabled"},
      {.name = "heartbeat-prompt", .value_name = "HEARTBEAT_PROMPT",
       .env = "TW_ACP_HEARTBEAT_PROMPT", .kind = VK::Text, .optional = true,
       .help = "Heartbeat prompt text. Conflicts with --heartbeat-prompt-file"},
      {.name = "heartbeat-prompt-file", .value_name = "HEARTBEAT_PROMPT_FILE",
       .env = "TW_ACP_HEARTBEAT_PROMPT_FILE", .kind = VK::Path, .optional = true,
       .help = "Read heartbeat prompt from file"},
      {.name = "initial-message", .value_name = "INITIAL_MESSAGE", .env = "TW_ACP_INITIAL_MESSAGE",
       .kind = VK::Text, .optional = true},
      {.name = "subscribe", .value_name = "SUBSCRIBE", .env = "TW_ACP_SUBSCRIBE",
       .kind = VK::Enum, .default_text = "mentions", .values = kSubscribeValues},
      {.name = "kinds", .value_name = "KINDS", .env = "TW_ACP_KINDS", .kind = VK::U32List,
       .optional = true},
      {.name = "channels", .value_name = "CHANNELS", .env = "TW_ACP_CHANNELS", .kind = VK::List,
       .optional = true},
      {.name = "no-mention-filter", .env = "TW_ACP_NO_MENTION_FILTER", .kind = VK::Flag,
       .default_text = "false"},
      {.name = "config", .value_name = "CONFIG", .env = "TW_ACP_CONFIG", .kind = VK::Path,
       .default_text = "./tw-harness.toml"},
      {.name = "dedup", .value_name = "DEDUP", .env = "TW_ACP_DEDUP", .kind = VK::Enum,
       .default_text = "queue", .values = kDedupValues},
      {.name = "session-policy", .value_name = "SESSION_POLICY", .env = "TW_ACP_SESSION_POLICY",
       .kind = VK::Enum, .default_text = "channel", .values = kSessionPolicyValues,
       .help = "How ACP provider sessions are scoped in channels",
       .long_help = "How ACP provider sessions are scoped in channels: channel (the default) keeps "
                    "one provider session per channel; thread keeps one isolated provider session "
                    "per canonical channel thread. Direct messages stay conversation-scoped either "
                    "way"},
      {.name = "multiple-event-handling", .value_name = "MULTIPLE_EVENT_HANDLING",
       .env = "TW_ACP_MULTIPLE_EVENT_HANDLING", .kind = VK::Enum, .default_text = "steer",
       .values = kMehValues,
       .help = "How to handle new mentions while a turn is already in flight"},
      {.name = "no-ignore-self", .env = "TW_ACP_NO_IGNORE_SELF", .kind = VK::Flag,
       .default_text = "false"},
      {.name = "context-message-limit", .value_name = "CONTEXT_MESSAGE_LIMIT",
       .env = "TW_ACP_CONTEXT_MESSAGE_LIMIT", .kind = VK::U32, .default_text = "12", .min = 0,
       .max = 100,
       .help = "Maximum number of context messages included for thread replies and DMs. 0 "
               "disables the automatic context fetch. Max 100"},
      {.name = "max-turns-per-session", .value_name = "MAX_TURNS_PER_SESSION",
       .env = "TW_ACP_MAX_TURNS_PER_SESSION", .kind = VK::U32, .default_text = "0",
       .help = "Maximum turns per session before a proactive session rotation. 0 disables it: "
               "sessions then rotate only on the stop reasons max tokens and max turn requests"},
      {.name = "no-presence", .env = "TW_ACP_NO_PRESENCE", .kind = VK::Flag,
       .default_text = "false", .help = "Disable automatic presence (online/offline) status"},
      {.name = "no-typing", .env = "TW_ACP_NO_TYPING", .kind = VK::Flag, .default_text = "false",
       .help = "Disable typing indicators while agent is processing"},
      {.name = "memory", .env = "TW_ACP_MEMORY", .kind = VK::Flag, .default_text = "true",
       .help = "Enable NIP-AE agent core memory injection",
       .long_help =
           "Enable NIP-AE agent core memory injection\n\n"
           "On by default. When on, the harness fetches the agent's per-session core engram and "
           "renders it as a <core-memory> prompt section, or the onboarding nudge when the relay "
           "confirms that no core engram exists. The `tw mem` commands and the relay's acceptance "
           "of kind 30174 records are unaffected.\n\n"
           "Pass `--no-memory` / `TW_ACP_NO_MEMORY=true` to disable."},
      {.name = "no-memory", .env = "TW_ACP_NO_MEMORY", .kind = VK::Flag, .default_text = "false",
       .help = "Disable NIP-AE agent core memory injection",
       .long_help = "Disable NIP-AE agent core memory injection\n\n"
                    "Injection is on by default; this flag (or TW_ACP_NO_MEMORY=true) opts out."},
      {.name = "no-base-prompt", .env = "TW_ACP_NO_BASE_PROMPT", .kind = VK::Flag,
       .default_text = "false",
       .help = "Leave out the <base> platform-context section that is otherwise prepended to "
               "every prompt, so that agents receive only the persona <agent-instructions> prompt "
               "with no Tarnwick orientation"},
      {.name = "base-prompt-file", .value_name = "BASE_PROMPT_FILE",
       .env = "TW_ACP_BASE_PROMPT_FILE", .kind = VK::Path, .optional = true,
       .help = "Path to a custom base prompt file. Overrides the compiled-in default. Mutually "
               "exclusive with --no-base-prompt"},
      {.name = "model", .value_name = "MODEL", .env = "TW_ACP_MODEL", .kind = VK::Text,
       .optional = true,
       .help = "Desired LLM model id, applied to every new ACP session after its creation. "
               "`tw-harness models` lists the ids an agent offers"},
      {.name = "effort-level", .value_name = "EFFORT_LEVEL", .env = "TW_ACP_EFFORT_LEVEL",
       .kind = VK::Text, .optional = true,
       .help = "Persisted effort level such as \"high\", \"medium\" or \"low\", applied through "
               "session/set_config_option when the first session is created",
       .long_help = "Persisted effort level such as \"high\", \"medium\" or \"low\", applied "
                    "through session/set_config_option when the first session is created. The "
                    "configuration id comes from the adapter's advertised thought_level "
                    "capability; an adapter without it ignores the value silently and the "
                    "persisted effort is not overwritten"},
      {.name = "session-title", .value_name = "SESSION_TITLE", .env = "TW_ACP_SESSION_TITLE",
       .kind = VK::Text, .optional = true,
       .help = "Title of the agent's ACP sessions, passed out of band in the _meta of "
               "session/new. Adapters that know it name the session after it, others ignore it; "
               "it never enters the prompt"},
      {.name = "permission-mode", .value_name = "PERMISSION_MODE", .env = "TW_ACP_PERMISSION_MODE",
       .kind = VK::Enum, .default_text = "bypass-permissions", .values = kPermissionValues,
       .help = "Permission mode for agents that accept session/set_config_option with the "
               "configuration id \"mode\" (such as claude-agent-acp)",
       .long_help = "Permission mode for agents that accept session/set_config_option with the "
                    "configuration id \"mode\" (such as claude-agent-acp).\n\n"
                    "The default bypassPermissions skips the per-tool-call permission flow; "
                    "default restores the agent's own behaviour."},
      {.name = "respond-to", .value_name = "RESPOND_TO", .env = "TW_ACP_RESPOND_TO",
       .kind = VK::Enum, .default_text = "owner-only", .values = kRespondToValues,
       .help = "Inbound author gate: whose events the harness forwards. Modes: owner-only (the "
               "default), allowlist, anyone, nobody"},
      {.name = "respond-to-allowlist", .value_name = "RESPOND_TO_ALLOWLIST",
       .env = "TW_ACP_RESPOND_TO_ALLOWLIST", .kind = VK::List, .optional = true,
       .help = "Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is always "
               "implicitly included"},
      {.name = "allowed-respond-to", .value_name = "ALLOWED_RESPOND_TO",
       .env = "TW_ACP_ALLOWED_RESPOND_TO", .kind = VK::List, .optional = true,
       .help = "The --respond-to modes this deployment permits; when set, start-up is refused if "
               "--respond-to is not among them. Not set means every mode is allowed. Example: "
               "TW_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist"},
      {.name = "team-instructions", .value_name = "TEAM_INSTRUCTIONS",
       .env = "TW_ACP_TEAM_INSTRUCTIONS", .kind = VK::Text, .optional = true,
       .help = "Team-owned instructions layered after `<agent-instructions>` and before agent "
               "memory"},
      {.name = "relay-observer", .env = "TW_ACP_SERVER_OBSERVER", .kind = VK::Flag,
       .default_text = "false", .help = "Publish encrypted ACP observer frames over the relay"},
      {.name = "exit-after-inactivity", .value_name = "EXIT_AFTER_INACTIVITY",
       .env = "TW_ACP_EXIT_AFTER_INACTIVITY", .kind = VK::U64, .default_text = "0",
       .help = "Exit after this many seconds with no dispatched events and no turn in flight. 0 "
               "disables the self-termination"},
      {.name = "lazy-pool", .env = "TW_ACP_LAZY_POOL", .kind = VK::Flag, .default_text = "false",
       .help = "Connect and subscribe before starting the ACP/LLM subprocess pool"},
      {.name = "idle-pool-sleep", .value_name = "IDLE_POOL_SLEEP", .env = "TW_ACP_IDLE_POOL_SLEEP",
       .kind = VK::U64, .default_text = "0",
       .help = "Tear the woken pool back down to the lazy empty-slot state after this many "
               "seconds with no turn in flight and an empty queue. Requires `--lazy-pool`; "
               "ignored otherwise. 0 disables",
       .long_help = "Tear the woken pool back down to the lazy empty-slot state after this many "
                    "seconds with no turn in flight and an empty queue, releasing the agent "
                    "processes until the next accepted event wakes it again. Requires "
                    "`--lazy-pool`; ignored otherwise. 0 disables"},
      {.name = "replay-floor", .value_name = "REPLAY_FLOOR", .env = "TW_ACP_REPLAY_FLOOR",
       .kind = VK::U64, .optional = true,
       .help = "Replay floor (Unix seconds) for the start-up watermark",
       .long_help = "Replay floor (Unix seconds) for the start-up watermark. A launcher that "
                    "publishes the triggering message first and then starts the harness passes "
                    "the send time here, so that the first subscription replays past that "
                    "message however long the start takes. A floor more than 15 minutes before "
                    "the start-up time is raised to 15 minutes before it; a floor in the future "
                    "is ignored"},
  };
  return table;
}

// Pairs refused when both sides are given on the command line or through variables. Defaults don't
// count, so --no-memory alone passes although memory defaults to "true". The value doesn't matter
// either: TW_ACP_MEMORY=false together with --no-memory is still a conflict. A name that matches
// no option would simply never trigger.
constexpr std::pair<std::string_view, std::string_view> kHarnessConflicts[] = {
    {"system-prompt", "system-prompt-file"},
    {"heartbeat-prompt", "heartbeat-prompt-file"},
    {"memory", "no-memory"},
    {"base-prompt-file", "no-base-prompt"},
};

// The subcommands use these copies instead of the entries in harness_options, to which they add
// help texts. The variables and defaults are repeated there, so a change to one has to be made in
// both places or the service and its subcommands will pick different agents.
const OptDef kAgentCommandOpt{
    .name = "agent-command", .value_name = "AGENT_COMMAND", .env = "TW_ACP_AGENT_COMMAND",
    .kind = VK::Text, .default_text = "goose",
    .help = "Agent binary to spawn (e.g. \"goose\", \"claude-agent-acp\", \"codex-acp\")"};
const OptDef kAgentArgsOpt{.name = "agent-args", .value_name = "AGENT_ARGS",
                            .env = "TW_ACP_AGENT_ARGS", .kind = VK::List, .default_text = "acp",
                            .help = "Arguments passed to the agent binary"};
// Has no variable, so only the command line can turn it on.
const OptDef kJsonOpt{.name = "json", .kind = VK::Flag, .default_text = "false",
                       .help = "Output structured JSON instead of human-readable text"};
// Required and without a variable, so it has to be on the command line; its label also shows up in
// the usage line of the subcommand that includes it.
const OptDef kMethodIdOpt{.name = "method-id", .value_name = "METHOD_ID", .kind = VK::Text,
                           .required = true,
                           .help = "Adapter-advertised auth method id to invoke"};

// Everything parse_command needs to know about one command. The options are owned copies, but the
// conflicts are only a span, so the pairs must live in static storage.
struct CommandLayout {
  // Also handed to the shared parser as the command's name and printed in the usage line.
  std::string_view program;  // "tw-harness", "tw-harness models"
  std::string_view about;
  std::vector<OptDef> options;
  std::span<const std::pair<std::string_view, std::string_view>> conflicts;
};

// ---------------------------------------------------------------- parsed values

struct Parsed {
  bool present = false;  // given (command line or variable) or defaulted
  bool given = false;    // command line or variable (for conflicts)
  std::vector<std::string> texts;  // Text/Path: one; List: entries
  // U32 values are held in 64 bits too, but were checked against the 32-bit limit, so the later
  // narrowing casts lose nothing.
  std::vector<std::uint64_t> numbers;
  bool flag = false;
  // Position in OptDef::values. It is 0 by default, so for an option that was never parsed it
  // can't be told apart from the first entry without looking at present.
  std::size_t enum_index = 0;
};

// Gives "--agents <AGENTS>" for an option with a value and "--no-typing" for a flag. Help, usage
// line and most error texts share it, so they name an option the same way.
std::string option_label(const OptDef& o) {
  std::string s = "--" + std::string(o.name);
  if (o.kind != VK::Flag) s += " <" + std::string(o.value_name) + ">";
  return s;
}

// For the service this gives "Usage: tw-harness [OPTIONS] --private-key <PRIVATE_KEY>"; options
// that may be left out are covered by "[OPTIONS]".
std::string usage_line(const CommandLayout& cmd) {
  std::string s = "Usage: " + std::string(cmd.program) + " [OPTIONS]";
  for (const auto& o : cmd.options) {
    if (o.required) s += " " + option_label(o);
  }
  return s;
}

// Leaves the standard output text empty, so exit_with prints the message to standard error alone.
// The message comes without the "error: " prefix, which is added here.
CliExit usage_error(const CommandLayout& cmd, const std::string& message) {
  return CliExit{2, "",
                 "error: " + message + "\n\n" + usage_line(cmd) +
                     "\n\nFor more information, try '--help'.\n"};
}

// Pads each non-empty line and ends every line with a newline. Blank lines get no padding, so
// paragraph breaks carry no trailing spaces: "a", blank, "b" comes out as padded "a", an empty
// line and padded "b". An empty text still yields one newline, which is why help_page checks for
// an empty help first.
std::string indent_lines(std::string_view text, std::string_view pad) {
  std::string out;
  std::size_t start = 0;
  // The comparison includes the end position so that a text ending in a newline gets one last
  // empty line. The loop ends at the break, once no further newline is found.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Builds the text for -h (short) and --help (long). The short form puts the help and its notes on
// one line per option; the long form separates options with blank lines, uses the longer help and
// can list each enum value with its meaning.
std::string help_page(const CommandLayout& cmd, bool long_form) {
  constexpr std::string_view kPad = "          ";
  std::string out(cmd.about);
  out += "\n\n" + usage_line(cmd) + "\n\nOptions:\n";
  // A copy, because the help entry is appended for display only. The command's own options must
  // not contain it: the scan in parse_command handles help before any option lookup.
  auto options = cmd.options;
  options.push_back(OptDef{.name = "help", .kind = VK::Flag,
                            .help = long_form ? "Print help (see a summary with '-h')"
                                              : "Print help (see more with '--help')"});
  bool first = true;
  for (const auto& o : options) {
    if (o.hidden) continue;
    // The hidden check comes first, so a skipped option leaves no stray blank line and doesn't use
    // up the exception for the first one printed.
    if (long_form && !first) out += '\n';
    first = false;
    out += o.name == "help" ? "  -h, --help\n" : "      " + option_label(o) + "\n";
    std::string_view help = long_form && !o.long_help.empty() ? o.long_help : o.help;
    std::vector<std::string> notes;
    if (!o.env.empty()) notes.push_back("[env: " + std::string(o.env) + "]");
    // Flags and empty defaults get no note, so --mcp-command shows only its variable and not an
    // empty "[default: ]".
    if (!o.optional && !o.required && o.kind != VK::Flag && !o.default_text.empty()) {
      notes.push_back("[default: " + std::string(o.default_text) + "]");
    }
    // Decides between the two long layouts: bulleted values when at least one entry has a help
    // text, otherwise a compact note like that of the short form.
    bool values_with_help = std::any_of(o.values.begin(), o.values.end(),
                                        [](const EnumValue& v) { return !v.help.empty(); });
    if (long_form) {
      if (!help.empty()) out += indent_lines(help, kPad);
      if (!o.values.empty() && values_with_help) {
        if (!help.empty()) out += '\n';
        out += std::string(kPad) + "Possible values:\n";
        for (const auto& v : o.values) {
          out += std::string(kPad) + "- " + std::string(v.spelling);
          if (!v.help.empty()) out += ": " + std::string(v.help);
          out += '\n';
        }
      } else if (!o.values.empty()) {
        std::string list;
        for (const auto& v : o.values) list += (list.empty() ? "" : ", ") + std::string(v.spelling);
        notes.push_back("[possible values: " + list + "]");
      }
      if (!notes.empty()) {
        // The blank line separates the notes from a body above them. Without a help text or value
        // list the notes directly follow the option's label.
        if (!help.empty() || values_with_help) out += '\n';
        for (const auto& n : notes) out += std::string(kPad) + n + '\n';
      }
    } else {
      if (!o.values.empty()) {
        std::string list;
        for (const auto& v : o.values) list += (list.empty() ? "" : ", ") + std::string(v.spelling);
        notes.push_back("[possible values: " + list + "]");
      }
      std::string line(help);
      // Joins the parts with single spaces and no leading one. For --dedup, which has no help
      // text, the line is "[env: TW_ACP_DEDUP] [default: queue] [possible values: drop, queue]".
      for (const auto& n : notes) line += (line.empty() ? "" : " ") + n;
      if (!line.empty()) out += std::string(kPad) + line + '\n';
    }
  }
  return out;
}

// Keeps empty parts and trims nothing: "a,,b" gives "a", "" and "b", and an empty string gives one
// empty entry, not an empty list. For List options such entries reach the caller; for U32List they
// are refused, because parse_unsigned rejects empty text.
std::vector<std::string> split_commas(const std::string& value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts decimal digits only, so signs, spaces and prefixes such as "0x" fail. Returns false on
// bad input or on a value above max and leaves out untouched in that case. The callers pass the
// 32-bit or 64-bit maximum; max must be at least 9, or the subtraction in the overflow check could
// wrap.
bool parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards
  // this length too.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the arithmetic can't wrap. With the 32-bit maximum 4294967295
    // and 429496729 read so far, a final 5 passes since (4294967295 - 5) / 10 is 429496729, while
    // a final 6 fails since the quotient drops to 429496728.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

void wipe_strings(std::vector<std::string>& values) {
  // The wipe has to come before clear, which destroys the strings without overwriting their bytes.
  for (auto& s : values) wipe_secret_text(s);
  values.clear();
}

// The command's syntax for the shared parser: every option repeatable and
// unchecked, with no environment or default, so that the values keep their
// sources, rules and texts below.
platform::args::CommandDef syntax_of(const CommandLayout& cmd) {
  namespace args = platform::args;
  args::CommandDef c;
  c.name = std::string(cmd.program);
  // The option's name serves as both the parser's id and its long name, which is what lets
  // parse_command look up the matches by OptDef::name.
  for (const auto& o : cmd.options) {
    const std::string name(o.name);
    if (o.kind == VK::Flag) {
      c.arg(args::ArgDef::flag(name, name, "").many());
    } else {
      // Repeats are let through here so that parse_command can join repeated lists and refuse
      // repeated single values with its own message. Values starting with a hyphen are let through
      // because the scan in parse_command has already refused the separate tokens that look like
      // options.
      c.arg(args::ArgDef::option(name, name, std::string(o.value_name), "").many().hyphen_values());
    }
  }
  return c;
}

// The message of a parser error: its first line without "error: ".
std::string parser_message(const std::string& text) {
  // The prefix and the usage text are cut off because usage_error adds its own; keeping them would
  // print "error: " twice.
  std::string_view t = text;
  if (t.starts_with("error: ")) t.remove_prefix(7);
  return std::string(t.substr(0, t.find('\n')));
}

// Parses argv against the command: the shared parser for the syntax, then
// each option's value from the command line, the variable or the default.
std::expected<std::map<std::string_view, Parsed>, CliExit> parse_command(
    const CommandLayout& cmd, std::span<const std::string> argv, const EnvLookup& env) {
  // A separate value that looks like an option is a missing value, so that
  // "--system-prompt --no-typing" cannot swallow the flag; attached values
  // ("--agent-args=--x") and negative numbers (refused later as numbers)
  // are taken as written. The first help flag asks for its page.
  auto looks_like_option = [](std::string_view token) {
    // A lone "-" counts as a value, and so does "-5", since a digit follows the dash. "-x",
    // "--model" and also "--" count as options, so none of them can be the separate value of an
    // option.
    return token.size() > 1 && token[0] == '-' && !(token[1] >= '0' && token[1] <= '9');
  };
  // Starts at 1 because the first element is the program name. The scan runs from left to right
  // and stops at the first thing it can decide: "--help --no-typing=1" prints help, while
  // "--no-typing=1 --help" is a usage error. As it comes before all value checks, help works
  // without a private key and next to invalid values.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view token = argv[i];
    // Nothing after the terminator is treated as a help request or an option here; those tokens
    // are left to the shared parser.
    if (token == "--") break;
    if (token == "-h") return std::unexpected(CliExit{0, help_page(cmd, false), ""});
    if (token == "--help") return std::unexpected(CliExit{0, help_page(cmd, true), ""});
    // Positional tokens, other short options and, further down, unknown long names are passed over
    // without an error, so that the shared parser reports them.
    if (!token.starts_with("--")) continue;
    std::size_t eq = token.find('=');
    // For "--dedup=drop" the equals sign is at index 7, so the name is the 5 characters after the
    // dashes, "dedup".
    std::string_view name = token.substr(2, eq == std::string_view::npos ? token.npos : eq - 2);
    auto o = std::find_if(cmd.options.begin(), cmd.options.end(),
                          [&](const OptDef& s) { return name == s.name; });
    if (o == cmd.options.end()) continue;
    if (o->kind == VK::Flag) {
      // Flags take no value on the command line, not even "--flag=true".
      if (eq == std::string_view::npos) continue;
      return std::unexpected(usage_error(cmd, "unexpected value '" +
                                                  std::string(token.substr(eq + 1)) + "' for '--" +
                                                  std::string(o->name) +
                                                  "' found; no more were expected"));
    }
    // An attached value is complete in its token, even when it is empty as in "--model=", so the
    // next token isn't looked at.
    if (eq != std::string_view::npos) continue;
    if (i + 1 >= argv.size() || looks_like_option(argv[i + 1])) {
      return std::unexpected(usage_error(
          cmd, "a value is required for '" + option_label(*o) + "' but none was supplied"));
    }
    ++i;
  }

  auto syntax = syntax_of(cmd);
  // Keeps the shared parser away from the environment. Variables are read below instead, where the
  // error texts can name the variable a bad value came from.
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto matched = platform::args::parse(syntax, argv, no_env);
  if (!matched) return std::unexpected(usage_error(cmd, parser_message(matched.error().text)));

  // The keys are views of the OptDef names, which refer to string literals and so outlive the map.
  // On success every option of the command has an entry, including the absent ones.
  std::map<std::string_view, Parsed> out;
  for (const auto& o : cmd.options) {
    Parsed p;
    const std::string id(o.name);
    std::vector<std::string> values;
    std::string source;  // " (from VAR)" for values of a variable
    // Sources in order: command line, variable, then error, absence or default. The first one that
    // applies wins outright, so a variable is neither merged with a command-line value nor checked
    // when one is given.
    if (matched->contains(id)) {
      if (o.kind == VK::Flag) {
        // Repeating a flag is allowed and changes nothing. The command line can only turn a flag
        // on; turning one off takes its variable set to "false".
        values = {"true"};
      } else {
        values = matched->take_values(id);
        // Only the list kinds may be repeated. After this check a single-valued option has no
        // second value that could be dropped silently.
        if (values.size() > 1 && o.kind != VK::List && o.kind != VK::U32List) {
          return std::unexpected(usage_error(
              cmd, "the option '" + option_label(o) + "' cannot be used multiple times"));
        }
      }
      p.given = true;
    } else if (auto value = o.env.empty() ? std::nullopt : env(o.env)) {
      // A variable that is set but empty counts as given: TW_ACP_AGENTS= is refused as a number
      // and doesn't fall back to the default of 1, while for a Text option it yields an empty
      // string.
      values = {std::move(*value)};
      source = " (from " + std::string(o.env) + ")";
      p.given = true;
    } else if (o.required) {
      std::string msg = "the required option '" + option_label(o) + "' was not provided";
      if (!o.env.empty()) msg += " (nor " + std::string(o.env) + ")";
      return std::unexpected(usage_error(cmd, msg));
    } else if (o.optional) {
      // Stores the entry with present false and skips the value checks, which would have no value
      // to work on.
      out[o.name] = p;
      continue;
    } else {
      values = {std::string(o.default_text)};
    }
    p.present = true;
    for (const auto& v : values) {
      // Runs for every kind and source before a value is interpreted. The message names the option
      // and the source but doesn't repeat the malformed bytes.
      if (!platform::utf8::is_valid(v)) {
        return std::unexpected(
            usage_error(cmd, "invalid UTF-8 in the value of '" + option_label(o) + "'" + source));
      }
    }
    // Gives texts such as "invalid value '40' for '--agents <AGENTS>' (from TW_ACP_AGENTS): must
    // be between 1 and 32". It captures the current option and source by reference, so it is only
    // usable within this loop pass.
    auto bad_value = [&](const std::string& v, const std::string& why) {
      return std::unexpected(usage_error(
          cmd, "invalid value '" + v + "' for '" + option_label(o) + "'" + source + ": " + why));
    };
    // The cases that read values[0] rely on at least one value being there. A variable or default
    // supplies exactly one, and a flag from the command line was set to "true" above.
    switch (o.kind) {
      case VK::Text:
      case VK::Path:
        // Taken as written: no trimming, no check for empty text and, for Path, no look at the
        // file system.
        p.texts = std::move(values);
        break;
      case VK::List:
        // Repeated options and commas add up in order: "--agent-args acp --agent-args=--x,y" gives
        // "acp", "--x" and "y". A comma can't be escaped, so an entry never contains one.
        for (const auto& v : values) {
          auto parts = split_commas(v);
          p.texts.insert(p.texts.end(), std::make_move_iterator(parts.begin()),
                         std::make_move_iterator(parts.end()));
        }
        break;
      case VK::U32:
      case VK::U64: {
        std::uint64_t limit = o.kind == VK::U32 ? 0xFFFFFFFFULL : ~0ULL;
        std::uint64_t n = 0;
        if (!parse_unsigned(values[0], limit, n)) {
          return bad_value(values[0], o.kind == VK::U32 ? "expected an unsigned 32-bit number"
                                                         : "expected an unsigned 64-bit number");
        }
        // With --agents the bounds are 1 and 32, so 0 and 33 are refused and both ends accepted.
        // Options without a max accept the full range of their type.
        if (o.max != 0 && (n < o.min || n > o.max)) {
          return bad_value(values[0], "must be between " + std::to_string(o.min) + " and " +
                                          std::to_string(o.max));
        }
        p.numbers = {n};
        break;
      }
      case VK::U32List:
        for (const auto& v : values) {
          for (const auto& part : split_commas(v)) {
            std::uint64_t n = 0;
            // Each part is checked on its own and the message quotes only the failing one: "1,x"
            // complains about 'x'. A trailing comma leaves an empty part and is refused as well.
            if (!parse_unsigned(part, 0xFFFFFFFFULL, n)) {
              return bad_value(part, "expected an unsigned 32-bit number");
            }
            p.numbers.push_back(n);
          }
        }
        break;
      case VK::Flag:
        // Only these exact spellings count, so a variable set to "1", "yes" or "TRUE" is an error
        // and doesn't quietly turn the flag on or off.
        if (values[0] == "true") {
          p.flag = true;
        } else if (values[0] == "false") {
          p.flag = false;
        } else {
          return bad_value(values[0], "expected \"true\" or \"false\"");
        }
        break;
      case VK::Enum: {
        bool found = false;
        for (std::size_t i = 0; i < o.values.size(); ++i) {
          // The comparison is case-sensitive. The test for an empty alias matters: without it an
          // empty value would equal the missing alias of the first entry, and TW_ACP_DEDUP= would
          // silently select "drop".
          if (values[0] == o.values[i].spelling ||
              (!o.values[i].alias.empty() && values[0] == o.values[i].alias)) {
            p.enum_index = i;
            found = true;
            break;
          }
        }
        if (!found) {
          // Builds its own message instead of using bad_value, since the accepted spellings go on
          // a second line and not after a colon.
          std::string list;
          for (const auto& v : o.values) list += (list.empty() ? "" : ", ") + std::string(v.spelling);
          return std::unexpected(usage_error(cmd, "invalid value '" + values[0] + "' for '" +
                                                      option_label(o) + "'" + source +
                                                      "\n  [possible values: " + list + "]"));
        }
        break;
      }
    }
    if (o.name == "private-key") wipe_strings(values);
    out[o.name] = std::move(p);
  }

  // Has to wait until all options are read, because it needs the final given state of both sides.
  // An invalid value in either option is therefore reported before the conflict.
  for (const auto& [a, b] : cmd.conflicts) {
    if (out[a].given && out[b].given) {
      return std::unexpected(
          usage_error(cmd, "the option '--" + std::string(a) + "' cannot be used with '--" +
                               std::string(b) + "'"));
    }
  }
  return out;
}

// The static layout is built on first call and shared by later ones; parse_command only reads it.
const CommandLayout& harness_command() {
  static const CommandLayout cmd{"tw-harness", "ACP harness that bridges Tarnwick events to AI agents",
                               harness_options(), kHarnessConflicts};
  return cmd;
}

// Moves the text out of the map, so each name may be read only once; a second call would still
// report a value but return a moved-from string. An absent or unknown name gives nullopt. Asking
// for an option that isn't Text or Path throws from at(0), as it has no texts.
std::optional<std::string> opt_text(std::map<std::string_view, Parsed>& m, std::string_view name) {
  auto& p = m[name];
  if (!p.present) return std::nullopt;
  return std::move(p.texts.at(0));
}

// Also moves its result out, so it is for a single read. Nullopt means the option was not given,
// which differs from a list holding one empty entry.
std::optional<std::vector<std::string>> opt_list(std::map<std::string_view, Parsed>& m,
                                                 std::string_view name) {
  auto& p = m[name];
  if (!p.present) return std::nullopt;
  return std::move(p.texts);
}

// Copies the number and can be called again, unlike the two helpers above. It only reads the first
// number; the U32List option "kinds" is read from the map directly.
std::optional<std::uint64_t> opt_number(std::map<std::string_view, Parsed>& m,
                                        std::string_view name) {
  auto& p = m[name];
  if (!p.present) return std::nullopt;
  return p.numbers.at(0);
}

}  // namespace

// Unset gives nullopt and set-but-empty gives an empty string, a difference parse_command relies
// on. The name is copied because getenv needs a terminated string and a view may not have one; the
// value is copied so that later changes to the environment don't affect it.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Turns the parsed map into typed fields. The error side also carries help requests, with status
// 0, so a caller can't treat every error as a failure. Rules between options beyond the conflict
// pairs aren't applied here: idle_timeout and turn_timeout, for example, are both passed on as
// given.
std::expected<CliArgs, CliExit> parse_cli_args(std::span<const std::string> argv,
                                               const EnvLookup& env) {
  auto parsed = parse_command(harness_command(), argv, env);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& m = *parsed;
  CliArgs a;
  // The unchecked dereference is valid only for options that are required or have a default,
  // because parse_command then always leaves a value. Optional ones are assigned as optionals or
  // tested first. A misspelled name would give nullopt and make the dereference undefined
  // behaviour.
  a.relay_url = *opt_text(m, "relay-url");
  a.private_key = *opt_text(m, "private-key");
  a.agent_owner = opt_text(m, "agent-owner");
  a.agent_command = *opt_text(m, "agent-command");
  a.agent_args = *opt_list(m, "agent-args");
  a.mcp_command = *opt_text(m, "mcp-command");
  a.idle_timeout = opt_number(m, "idle-timeout");
  a.max_turn_duration = *opt_number(m, "max-turn-duration");
  a.turn_timeout = opt_number(m, "turn-timeout");
  a.system_prompt = opt_text(m, "system-prompt");
  // The parsed text is a string and the field is assigned only when the option was given, so an
  // omitted file leaves it in its initial state.
  if (auto p = opt_text(m, "system-prompt-file")) a.system_prompt_file = *p;
  a.agents = static_cast<std::uint32_t>(*opt_number(m, "agents"));
  a.heartbeat_interval = *opt_number(m, "heartbeat-interval");
  a.turn_liveness_secs = *opt_number(m, "turn-liveness-secs");
  a.heartbeat_prompt = opt_text(m, "heartbeat-prompt");
  if (auto p = opt_text(m, "heartbeat-prompt-file")) a.heartbeat_prompt_file = *p;
  a.initial_message = opt_text(m, "initial-message");
  // Relies on kSubscribeValues having the order of SubscribeMode; the other enum casts below
  // depend on their tables in the same way. The compiler doesn't check this.
  a.subscribe = static_cast<SubscribeMode>(m["subscribe"].enum_index);
  if (m["kinds"].present) {
    // Creates the list before filling it, so that a given option is distinguishable from an
    // omitted one, which leaves the field without a list.
    a.kinds.emplace();
    for (auto n : m["kinds"].numbers) a.kinds->push_back(static_cast<std::uint32_t>(n));
  }
  a.channels = opt_list(m, "channels");
  a.no_mention_filter = m["no-mention-filter"].flag;
  a.config = *opt_text(m, "config");
  a.dedup = static_cast<DedupMode>(m["dedup"].enum_index);
  a.session_policy = static_cast<SessionPolicy>(m["session-policy"].enum_index);
  a.multiple_event_handling =
      static_cast<MultipleEventHandling>(m["multiple-event-handling"].enum_index);
  a.no_ignore_self = m["no-ignore-self"].flag;
  a.context_message_limit = static_cast<std::uint32_t>(*opt_number(m, "context-message-limit"));
  a.max_turns_per_session = static_cast<std::uint32_t>(*opt_number(m, "max-turns-per-session"));
  a.no_presence = m["no-presence"].flag;
  a.no_typing = m["no-typing"].flag;
  // Both flags are passed on unmerged. With --no-memory alone, memory is still true from its
  // default and no_memory is true as well, so a reader of these fields has to consult both.
  a.memory = m["memory"].flag;
  a.no_memory = m["no-memory"].flag;
  a.no_base_prompt = m["no-base-prompt"].flag;
  if (auto p = opt_text(m, "base-prompt-file")) a.base_prompt_file = *p;
  a.model = opt_text(m, "model");
  a.effort_level = opt_text(m, "effort-level");
  a.session_title = opt_text(m, "session-title");
  a.permission_mode = static_cast<PermissionMode>(m["permission-mode"].enum_index);
  a.respond_to = static_cast<RespondTo>(m["respond-to"].enum_index);
  a.respond_to_allowlist = opt_list(m, "respond-to-allowlist");
  a.allowed_respond_to = opt_list(m, "allowed-respond-to");
  a.team_instructions = opt_text(m, "team-instructions");
  a.relay_observer = m["relay-observer"].flag;
  a.exit_after_inactivity = *opt_number(m, "exit-after-inactivity");
  a.lazy_pool = m["lazy-pool"].flag;
  a.idle_pool_sleep = *opt_number(m, "idle-pool-sleep");
  a.replay_floor = opt_number(m, "replay-floor");
  return a;
}

namespace {

// Shared by the three subcommands. Args decides at compile time which extra fields are filled, and
// the layout decides which options are accepted, so the two have to agree: a type with method_id
// needs kMethodIdOpt in its layout, or the dereference below has no value.
template <typename Args>
std::expected<Args, CliExit> parse_auth_agent(const CommandLayout& cmd,
                                              std::span<const std::string> argv,
                                              const EnvLookup& env) {
  auto parsed = parse_command(cmd, argv, env);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& m = *parsed;
  Args a;
  a.agent_command = *opt_text(m, "agent-command");
  a.agent_args = *opt_list(m, "agent-args");
  // The branch is dropped for types without the field, so a type lacking json or method_id still
  // compiles.
  if constexpr (requires { a.json; }) a.json = m["json"].flag;
  if constexpr (requires { a.method_id; }) a.method_id = *opt_text(m, "method-id");
  return a;
}

}  // namespace

std::expected<ModelsArgs, CliExit> parse_models_args(std::span<const std::string> argv,
                                                     const EnvLookup& env) {
  // Empty conflicts, as these options can be combined freely. The service's other options are
  // unknown here, so passing --relay-url, for instance, is left to the shared parser to refuse.
  static const CommandLayout cmd{"tw-harness models",
                               "Query available models from the configured agent",
                               {kAgentCommandOpt, kAgentArgsOpt, kJsonOpt},
                               {}};
  return parse_auth_agent<ModelsArgs>(cmd, argv, env);
}

std::expected<AuthMethodsArgs, CliExit> parse_auth_methods_args(
    std::span<const std::string> argv, const EnvLookup& env) {
  static const CommandLayout cmd{"tw-harness auth-methods",
                               "Query adapter-advertised ACP authentication methods",
                               {kAgentCommandOpt, kAgentArgsOpt, kJsonOpt},
                               {}};
  return parse_auth_agent<AuthMethodsArgs>(cmd, argv, env);
}

std::expected<AuthenticateArgs, CliExit> parse_authenticate_args(
    std::span<const std::string> argv, const EnvLookup& env) {
  // Takes the method id in place of --json, matching the fields that parse_auth_agent fills for
  // AuthenticateArgs.
  static const CommandLayout cmd{"tw-harness authenticate",
                               "Start an adapter-owned ACP authentication flow",
                               {kAgentCommandOpt, kAgentArgsOpt, kMethodIdOpt},
                               {}};
  return parse_auth_agent<AuthenticateArgs>(cmd, argv, env);
}

// Prints whichever texts are set and ends the process; it doesn't return. std::exit runs static
// destructors and atexit handlers but not the destructors of objects still on the callers' stacks,
// so nothing that depends on those may be pending.
void exit_with(const CliExit& exit) {
  if (!exit.out.empty()) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!exit.err.empty()) {
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stderr);
  }
  std::exit(exit.status);
}

// Rebuilds the argument list from Linux's /proc, where every argument is followed by a zero byte.
// This lets from_cli() work without main handing over its argv. If the file can't be read the
// result is empty, and parsing goes on as if no arguments were given.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Covers a last argument without a terminator. With one, start moves to the end of the text
    // and the loop stops, so the final zero byte adds no extra empty argument, while a real empty
    // argument between two zero bytes is kept.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Copies the older variable names to the current ones when the current ones are unusable.
// Config::from_cli doesn't call this, so it has to run before it to have an effect on the private
// key. Since setenv changes the whole process environment, it belongs before any thread that might
// read variables.
void propagate_legacy_env_vars() {
  // Unset and malformed UTF-8 both count as missing. An empty string counts as valid, so an empty
  // TW_PRIVATE_KEY keeps the older variable from being used.
  auto valid = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || !platform::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
  };
  if (!valid("TW_PRIVATE_KEY")) {
    // Overwriting (the final 1) is needed because the current variable may exist with malformed
    // bytes; with 0, setenv would leave it in place.
    if (auto legacy = valid("TW_ACP_PRIVATE_KEY")) ::setenv("TW_PRIVATE_KEY", legacy->c_str(), 1);
  }
  if (!valid("TW_API_TOKEN")) {
    if (auto legacy = valid("TW_ACP_API_TOKEN")) ::setenv("TW_API_TOKEN", legacy->c_str(), 1);
  }
}

// Help requests and usage errors end the process here and never reach the caller; the returned
// ConfigError can only come from from_args, which receives the parsed arguments by move.
std::expected<Config, ConfigError> Config::from_cli(std::span<const std::string> argv,
                                                    const EnvLookup& env) {
  auto args = parse_cli_args(argv, env);
  if (!args) exit_with(args.error());
  return from_args(std::move(*args));
}

std::expected<Config, ConfigError> Config::from_cli() {
  // Kept in a local variable because from_cli takes only a span, which must stay valid until
  // parsing is done.
  auto argv = process_arguments();
  return from_cli(argv, process_env());
}

}  // namespace tw_harness::config
