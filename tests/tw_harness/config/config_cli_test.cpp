/*
 * Drives the command line parsers with argument vectors and an environment handed in by the test,
 * then compares either the filled options or the early exit with its status, out text and err
 * text. An early exit covers usage errors, which end with status 2, and help pages, which end with
 * status 0. The accepted and refused inputs sit in two tables run by one loop per table, so a new
 * rule usually needs just a new row. The last test works on the real process environment instead,
 * because the copying of legacy variables reads and writes it, and so it has to set up and clear
 * its variables itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "../test_support.hpp"
#include "tw_harness/config/config.hpp"

namespace {

using namespace tw_harness::config;
using tw_harness_test::argv_of;
using tw_harness_test::Env;
using tw_harness_test::env_of;
using tw_harness_test::kSecretHex;

// The argument vector is kept in a named local so that it outlives the call to parse_cli_args.
// Leaving out the second parameter means that no variable is set, which the "no key" row of
// UsageErrors depends on.
std::expected<CliArgs, CliExit> parse(std::vector<std::string> args, Env env = {}) {
  auto argv = argv_of(std::move(args));
  return parse_cli_args(argv, env_of(std::move(env)));
}

// The private key is the one option without a default, so it has to be supplied before the other
// defaults can be seen at all.
TEST(HarnessCli, DefaultsWithOnlyTheKeyVariable) {
  auto a = parse({}, {{"TW_PRIVATE_KEY", kSecretHex}});
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(a.has_value()) << a.error().err;
  EXPECT_EQ(a->relay_url, "ws://localhost:3000");
  EXPECT_EQ(a->private_key, kSecretHex);
  // An absent optional tells the next stage that nothing was given. For idle_timeout,
  // Config::from_args needs that difference to choose between the deprecated turn timeout and its
  // own default of 1500 seconds.
  EXPECT_EQ(a->agent_owner, std::nullopt);
  EXPECT_EQ(a->agent_command, "goose");
  EXPECT_EQ(a->agent_args, std::vector<std::string>{"acp"});
  // This option is a plain string, so not given and given as empty look the same here, unlike the
  // optional fields around it.
  EXPECT_EQ(a->mcp_command, "");
  EXPECT_EQ(a->idle_timeout, std::nullopt);
  EXPECT_EQ(a->max_turn_duration, 7200u);
  EXPECT_EQ(a->turn_timeout, std::nullopt);
  EXPECT_EQ(a->agents, 1u);
  EXPECT_EQ(a->heartbeat_interval, 0u);
  EXPECT_EQ(a->turn_liveness_secs, 10u);
  EXPECT_EQ(a->subscribe, SubscribeMode::Mentions);
  EXPECT_EQ(a->kinds, std::nullopt);
  EXPECT_EQ(a->channels, std::nullopt);
  EXPECT_EQ(a->config, "./tw-harness.toml");
  EXPECT_EQ(a->dedup, DedupMode::Queue);
  EXPECT_EQ(a->session_policy, SessionPolicy::Channel);
  EXPECT_EQ(a->multiple_event_handling, MultipleEventHandling::Steer);
  EXPECT_EQ(a->context_message_limit, 12u);
  EXPECT_EQ(a->max_turns_per_session, 0u);
  // The parser keeps memory and no_memory as two separate fields and does not combine them.
  // Config::from_args later folds them into one value, so a reader of CliArgs has to look at both.
  EXPECT_TRUE(a->memory);
  EXPECT_FALSE(a->no_memory);
  EXPECT_FALSE(a->no_typing);
  EXPECT_FALSE(a->relay_observer);
  EXPECT_EQ(a->permission_mode, PermissionMode::BypassPermissions);
  EXPECT_EQ(a->respond_to, RespondTo::OwnerOnly);
  EXPECT_EQ(a->replay_floor, std::nullopt);
}

// One accepted command line. The env member is the complete environment of the row, so it must
// contain the key variable unless args passes --private-key; otherwise parsing fails before check
// is reached.
struct OkCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::function<void(const CliArgs&)> check;
};

TEST(HarnessCli, AcceptedValues) {
  const Env key{{"TW_PRIVATE_KEY", kSecretHex}};
  // Adds the key to a row's own variables, so that the required option is met and the row's
  // outcome depends on the variable it is about.
  auto with_key = [&](Env e) {
    e.insert(key.begin(), key.end());
    return e;
  };
  // Several rows work in pairs. Precedence is shown with --agents 2 against a variable of 4,
  // giving 2, and then the variable alone, giving 4 instead of the default 1. Lists split at
  // commas, keep blanks and grow with repetition: "a, b" followed by "c" gives "a", " b", "c". The
  // default "acp" is replaced by given values, not extended.
  const std::vector<OkCase> cases = {
      {"agents 1", {"--agents", "1"}, key, [](auto& a) { EXPECT_EQ(a.agents, 1u); }},
      {"agents 32", {"--agents=32"}, key, [](auto& a) { EXPECT_EQ(a.agents, 32u); }},
      {"context limit 0", {"--context-message-limit", "0"}, key,
       [](auto& a) { EXPECT_EQ(a.context_message_limit, 0u); }},
      {"context limit 100", {"--context-message-limit", "100"}, key,
       [](auto& a) { EXPECT_EQ(a.context_message_limit, 100u); }},
      {"command line beats variable", {"--agents", "2"}, with_key({{"TW_ACP_AGENTS", "4"}}),
       [](auto& a) { EXPECT_EQ(a.agents, 2u); }},
      {"variable beats default", {}, with_key({{"TW_ACP_AGENTS", "4"}}),
       [](auto& a) { EXPECT_EQ(a.agents, 4u); }},
      {"flag variable true", {}, with_key({{"TW_ACP_NO_TYPING", "true"}}),
       [](auto& a) { EXPECT_TRUE(a.no_typing); }},
      {"flag variable false", {}, with_key({{"TW_ACP_NO_TYPING", "false"}}),
       [](auto& a) { EXPECT_FALSE(a.no_typing); }},
      {"memory variable false, no conflict", {}, with_key({{"TW_ACP_MEMORY", "false"}}),
       [](auto& a) { EXPECT_FALSE(a.memory); }},
      {"no-memory alone", {"--no-memory"}, key, [](auto& a) {
         // The default of true must not count as a given --memory. If it did, --no-memory alone
         // would run into the conflict that UsageErrors expects when both options are really
         // given.
         EXPECT_TRUE(a.memory);
         EXPECT_TRUE(a.no_memory);
       }},
      {"permission alias", {"--permission-mode", "bypassPermissions"}, key,
       [](auto& a) { EXPECT_EQ(a.permission_mode, PermissionMode::BypassPermissions); }},
      {"permission spelling", {"--permission-mode", "accept-edits"}, key,
       [](auto& a) { EXPECT_EQ(a.permission_mode, PermissionMode::AcceptEdits); }},
      {"permission alias from variable", {}, with_key({{"TW_ACP_PERMISSION_MODE", "dontAsk"}}),
       [](auto& a) { EXPECT_EQ(a.permission_mode, PermissionMode::DontAsk); }},
      {"lists accumulate untrimmed", {"--agent-args", "a, b", "--agent-args", "c"}, key,
       [](auto& a) { EXPECT_EQ(a.agent_args, (std::vector<std::string>{"a", " b", "c"})); }},
      {"list from variable", {}, with_key({{"TW_ACP_AGENT_ARGS", "x,y"}}),
       [](auto& a) { EXPECT_EQ(a.agent_args, (std::vector<std::string>{"x", "y"})); }},
      {"kinds", {"--kinds", "9,40007"}, key,
       [](auto& a) { EXPECT_EQ(a.kinds, (std::vector<std::uint32_t>{9, 40007})); }},
      {"hidden turn-timeout accepted", {"--turn-timeout", "30"}, key,
       [](auto& a) { EXPECT_EQ(a.turn_timeout, 30u); }},
      {"relay observer variable", {}, with_key({{"TW_ACP_SERVER_OBSERVER", "true"}}),
       [](auto& a) { EXPECT_TRUE(a.relay_observer); }},
      {"relay observer has no own-name variable", {},
       with_key({{"TW_ACP_RELAY_OBSERVER", "true"}}),
       [](auto& a) { EXPECT_FALSE(a.relay_observer); }},
      {"enums", {"--subscribe", "config", "--dedup", "drop", "--session-policy", "thread",
                 "--multiple-event-handling", "owner-interrupt", "--respond-to", "allowlist"},
       key, [](auto& a) {
         // Enum values are written in lower case with hyphens, so owner-interrupt becomes
         // OwnerInterrupt. The values chosen here differ from the defaults, so a parser that
         // ignored an option would fail its line.
         EXPECT_EQ(a.subscribe, SubscribeMode::Config);
         EXPECT_EQ(a.dedup, DedupMode::Drop);
         EXPECT_EQ(a.session_policy, SessionPolicy::Thread);
         EXPECT_EQ(a.multiple_event_handling, MultipleEventHandling::OwnerInterrupt);
         EXPECT_EQ(a.respond_to, RespondTo::Allowlist);
       }},
      {"optional texts and u64 maximum",
       {"--agent-owner", " AB ", "--replay-floor", "18446744073709551615", "--config", "x.toml"},
       key, [](auto& a) {
         // The blanks and capitals survive parsing. Trimming and lower-casing the owner belongs to
         // Config::from_args, so the parser must hand the text on unchanged.
         EXPECT_EQ(a.agent_owner, " AB ");
         // This is 2^64 - 1, the largest value the field can hold. The "u64 overflow" row of
         // UsageErrors adds one to it and expects a refusal.
         EXPECT_EQ(a.replay_floor, 18446744073709551615ull);
         EXPECT_EQ(a.config, "x.toml");
       }},
      {"empty variable is a given empty value", {}, with_key({{"TW_ACP_MODEL", ""}}),
       [](auto& a) { EXPECT_EQ(a.model, ""); }},
      {"attached values may look like options", {"--agent-args=--x,-y", "--system-prompt=-"},
       key, [](auto& a) {
         // A value joined with '=' may begin with a dash, because there is no doubt that it
         // belongs to the option. The comma split still applies to it. As a separate argument,
         // "-v" is refused in UsageErrors.
         EXPECT_EQ(a.agent_args, (std::vector<std::string>{"--x", "-y"}));
         EXPECT_EQ(a.system_prompt, "-");
       }},
      {"a lone dash is a value", {"--system-prompt", "-"}, key,
       [](auto& a) { EXPECT_EQ(a.system_prompt, "-"); }},
      {"key on the command line", {"--private-key", "abc"}, {},
       [](auto& a) { EXPECT_EQ(a.private_key, "abc"); }},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported inside this pass, including those raised within
    // check, which otherwise would show just a line in a shared lambda.
    SCOPED_TRACE(c.name);
    auto a = parse(c.args, c.env);
    // Dereferencing a result that holds an error is undefined, so the test has to stop here on
    // failure. That also means that the rows after a failing one are not run.
    ASSERT_TRUE(a.has_value()) << a.error().err;
    c.check(*a);
  }
}

// One refused command line. The message is the part between "error: " and the blank line before
// the usage text; the loop adds both ends. For enum options it continues on a second line with the
// possible values.
struct ErrCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string message;  // the first line of the error text
};

TEST(HarnessCli, UsageErrors) {
  const Env key{{"TW_PRIVATE_KEY", kSecretHex}};
  auto with_key = [&](Env e) {
    e.insert(key.begin(), key.end());
    return e;
  };
  // Limits are tested one step outside the range: 0 and 33 for agents, 101 for the context limit,
  // 4294967296 (2^32) for a 32-bit number. A message names the variable when the bad value came
  // from one. Conflicts count options given by any source, so a variable can clash with an
  // argument. "-5" is taken as a value and fails the number check, whereas "-v" and "--foo" leave
  // the option before them without a value.
  const std::vector<ErrCase> cases = {
      {"no key", {}, {}, "the required option '--private-key <PRIVATE_KEY>' was not provided (nor TW_PRIVATE_KEY)"},
      {"agents 0", {"--agents", "0"}, key,
       "invalid value '0' for '--agents <AGENTS>': must be between 1 and 32"},
      {"agents 33", {"--agents", "33"}, key,
       "invalid value '33' for '--agents <AGENTS>': must be between 1 and 32"},
      {"context limit 101", {"--context-message-limit", "101"}, key,
       "invalid value '101' for '--context-message-limit <CONTEXT_MESSAGE_LIMIT>': must be "
       "between 0 and 100"},
      {"negative seconds", {"--idle-timeout", "-5"}, key,
       "invalid value '-5' for '--idle-timeout <IDLE_TIMEOUT>': expected an unsigned 64-bit number"},
      {"fractional seconds", {"--max-turn-duration", "1.5"}, key,
       "invalid value '1.5' for '--max-turn-duration <MAX_TURN_DURATION>': expected an unsigned "
       "64-bit number"},
      {"u64 overflow", {"--replay-floor", "18446744073709551616"}, key,
       "invalid value '18446744073709551616' for '--replay-floor <REPLAY_FLOOR>': expected an "
       "unsigned 64-bit number"},
      {"u32 overflow", {"--max-turns-per-session", "4294967296"}, key,
       "invalid value '4294967296' for '--max-turns-per-session <MAX_TURNS_PER_SESSION>': "
       "expected an unsigned 32-bit number"},
      {"flag variable 1", {}, with_key({{"TW_ACP_NO_TYPING", "1"}}),
       "invalid value '1' for '--no-typing' (from TW_ACP_NO_TYPING): expected \"true\" or \"false\""},
      {"flag variable TRUE", {}, with_key({{"TW_ACP_LAZY_POOL", "TRUE"}}),
       "invalid value 'TRUE' for '--lazy-pool' (from TW_ACP_LAZY_POOL): expected \"true\" or "
       "\"false\""},
      {"flag with a value", {"--no-typing=false"}, key,
       "unexpected value 'false' for '--no-typing' found; no more were expected"},
      {"flag with the value true", {"--memory=true"}, key,
       "unexpected value 'true' for '--memory' found; no more were expected"},
      {"flag with an empty value", {"--lazy-pool="}, key,
       "unexpected value '' for '--lazy-pool' found; no more were expected"},
      {"memory conflict", {"--memory", "--no-memory"}, key,
       "the option '--memory' cannot be used with '--no-memory'"},
      {"memory conflict from variable", {"--no-memory"}, with_key({{"TW_ACP_MEMORY", "true"}}),
       "the option '--memory' cannot be used with '--no-memory'"},
      {"prompt conflict across sources", {"--system-prompt", "x"},
       with_key({{"TW_ACP_SYSTEM_PROMPT_FILE", "p.txt"}}),
       "the option '--system-prompt' cannot be used with '--system-prompt-file'"},
      {"heartbeat conflict", {"--heartbeat-prompt", "x", "--heartbeat-prompt-file", "y"}, key,
       "the option '--heartbeat-prompt' cannot be used with '--heartbeat-prompt-file'"},
      {"base prompt conflict", {"--base-prompt-file", "b", "--no-base-prompt"}, key,
       "the option '--base-prompt-file' cannot be used with '--no-base-prompt'"},
      {"permission mode case", {"--permission-mode", "Plan"}, key,
       "invalid value 'Plan' for '--permission-mode <PERMISSION_MODE>'\n  [possible values: "
       "default, auto, accept-edits, bypass-permissions, dont-ask, plan]"},
      {"respond-to case", {"--respond-to", "OWNER-ONLY"}, key,
       "invalid value 'OWNER-ONLY' for '--respond-to <RESPOND_TO>'\n  [possible values: "
       "owner-only, allowlist, anyone, nobody]"},
      {"enum from variable", {}, with_key({{"TW_ACP_SUBSCRIBE", "Mentions"}}),
       "invalid value 'Mentions' for '--subscribe <SUBSCRIBE>' (from TW_ACP_SUBSCRIBE)\n  "
       "[possible values: mentions, all, config]"},
      {"kinds entry", {"--kinds", "9,x"}, key,
       "invalid value 'x' for '--kinds <KINDS>': expected an unsigned 32-bit number"},
      {"kinds entries untrimmed", {}, with_key({{"TW_ACP_KINDS", "9, 7"}}),
       "invalid value ' 7' for '--kinds <KINDS>' (from TW_ACP_KINDS): expected an unsigned "
       "32-bit number"},
      {"unknown option", {"--json"}, key, "unexpected argument '--json' found"},
      {"positional", {"models"}, key, "unexpected argument 'models' found"},
      {"after the separator", {"--", "--agents"}, key, "unexpected argument '--agents' found"},
      {"missing value", {"--agents"}, key,
       "a value is required for '--agents <AGENTS>' but none was supplied"},
      {"an option is not a value", {"--system-prompt", "--no-typing"}, key,
       "a value is required for '--system-prompt <SYSTEM_PROMPT>' but none was supplied"},
      {"an unknown option is not a value", {"--relay-url", "--foo", "--agents", "2"}, key,
       "a value is required for '--relay-url <RELAY_URL>' but none was supplied"},
      {"a short option is not a value", {"--agent-args", "-v"}, key,
       "a value is required for '--agent-args <AGENT_ARGS>' but none was supplied"},
      {"single value repeated", {"--agents", "2", "--agents", "3"}, key,
       "the option '--agents <AGENTS>' cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse(c.args, c.env);
    // Has to come before the error() calls below, since reading the error of a successful result
    // is undefined.
    ASSERT_FALSE(a.has_value());
    // Status 2 marks a usage error and separates it from a help request, which also arrives as a
    // CliExit but with status 0.
    EXPECT_EQ(a.error().status, 2);
    // Error text belongs in err alone. Help is the reverse case and fills out.
    EXPECT_EQ(a.error().out, "");
    // The whole text is compared, so the usage line and the closing hint are part of the contract.
    // A change to either one breaks every row of the table at once.
    EXPECT_EQ(a.error().err,
              "error: " + c.message +
                  "\n\nUsage: tw-harness [OPTIONS] --private-key <PRIVATE_KEY>\n\nFor more "
                  "information, try '--help'.\n");
  }
}

// Help comes back through the error side of the result, since there are no options to run with.
// Both pages are built from the same options, but the short one leaves out longer explanations.
TEST(HarnessCli, HelpPages) {
  // No key is supplied here, so help has to be recognised before the check for required options.
  // Otherwise a user without a key would get a usage error instead of the page.
  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help.has_value());
  EXPECT_EQ(short_help.error().status, 0);
  EXPECT_EQ(short_help.error().err, "");
  // A key is set on purpose, to prove that the page prints the name of the variable and not its
  // current value.
  auto long_help = parse({"--help"}, {{"TW_PRIVATE_KEY", "secret-value-never-shown"}});
  ASSERT_FALSE(long_help.has_value());
  EXPECT_EQ(long_help.error().status, 0);

  // These references point into short_help and long_help, which live until the end of the test, so
  // the pages are not copied.
  const std::string& s = short_help.error().out;
  const std::string& l = long_help.error().out;
  EXPECT_TRUE(s.starts_with("ACP harness that bridges Tarnwick events to AI agents\n"));
  EXPECT_TRUE(l.starts_with("ACP harness that bridges Tarnwick events to AI agents\n"));
  EXPECT_EQ(l.find("secret-value-never-shown"), std::string::npos);
  // The option is still parsed, as the "hidden turn-timeout accepted" row shows, but neither page
  // may mention it, not even inside the help text of another option.
  EXPECT_EQ(s.find("--turn-timeout"), std::string::npos);
  EXPECT_EQ(l.find("--turn-timeout"), std::string::npos);

  // Texts that both pages carry word for word.
  const char* both[] = {
      "--relay-url <RELAY_URL>",
      "[env: TW_PRIVATE_KEY]",
      "Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate",
      "Idle timeout: max seconds of silence before killing a turn. Resets on any agent stdout "
      "activity",
      "Absolute wall-clock cap per turn (safety valve)",
      "Number of parallel agent subprocesses",
      "Seconds between heartbeat prompts. 0 = disabled",
      "Heartbeat prompt text. Conflicts with --heartbeat-prompt-file",
      "Read heartbeat prompt from file",
      "Max 100",
      "Disable automatic presence (online/offline) status",
      "Disable typing indicators while agent is processing",
      "Enable NIP-AE agent core memory injection",
      "Disable NIP-AE agent core memory injection",
      "Path to a custom base prompt file. Overrides the compiled-in default. Mutually exclusive "
      "with --no-base-prompt",
      "Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is always implicitly "
      "included",
      "Team-owned instructions layered after `<agent-instructions>` and before agent memory",
      "Publish encrypted ACP observer frames over the relay",
      "Connect and subscribe before starting the ACP/LLM subprocess pool",
      "Requires `--lazy-pool`; ignored otherwise",
      "[env: TW_ACP_SERVER_OBSERVER]",
      "--context-message-limit <CONTEXT_MESSAGE_LIMIT>",
  };
  // Each text must occur as one unbroken run. Wrapping the help at a fixed width would put line
  // breaks inside the longer ones and make the search fail.
  for (const char* text : both) {
    EXPECT_NE(s.find(text), std::string::npos) << "short help lacks: " << text;
    EXPECT_NE(l.find(text), std::string::npos) << "long help lacks: " << text;
  }
  // Texts of the long page only.
  const char* long_only[] = {
      "Pass `--no-memory` / `TW_ACP_NO_MEMORY=true` to disable.",
      "Thread-scoped: each canonical channel thread gets an isolated provider session. DMs "
      "remain conversation-scoped",
      "Agent default \u2014 permission requests per tool call",
      "Auto-approve file edits, still ask for other tools",
      "Skip the permission flow entirely",
      "Never prompt; reject anything that would require permission",
      "Planning-only mode (no tool execution)",
      "The default bypassPermissions skips the per-tool-call permission flow",
  };
  // The absence check on the short page matters as much as the presence on the long one: without
  // it, a parser that printed the long page for both would pass.
  for (const char* text : long_only) {
    EXPECT_EQ(s.find(text), std::string::npos) << "short help has: " << text;
    EXPECT_NE(l.find(text), std::string::npos) << "long help lacks: " << text;
  }
  // Options appear in table order.
  auto at = [&](const char* option) { return s.find(std::string("\n      ") + option + " "); };
  // The search text is a line break, six spaces, the option and a space. That finds the line where
  // an option is introduced and skips mentions in prose as well as longer names that start the
  // same way.
  EXPECT_LT(at("--relay-url"), at("--private-key"));
  EXPECT_LT(at("--private-key"), at("--agent-owner"));
  EXPECT_LT(at("--agent-owner"), at("--agent-command"));
  EXPECT_LT(at("--idle-pool-sleep"), at("--replay-floor"));
  // npos is the largest size_t, so a missing --replay-floor would satisfy the comparison above.
  // This line rules that out.
  EXPECT_NE(at("--replay-floor"), std::string::npos);
}

// The three subcommands have parsers of their own that share the agent command and agent
// arguments. They are called directly here, without going through parse_cli_args.
TEST(HarnessCli, Subcommands) {
  // Puts the program name in front, followed directly by the options. The subcommand's own word is
  // not part of what these parsers receive.
  auto argv = [](std::vector<std::string> a) {
    a.insert(a.begin(), "tw-harness");
    return a;
  };
  // Neither a key nor a relay is needed.
  auto models = parse_models_args(argv({"--json", "--agent-args", "x,y"}), env_of({}));
  ASSERT_TRUE(models.has_value());
  EXPECT_TRUE(models->json);
  EXPECT_EQ(models->agent_command, "goose");
  EXPECT_EQ(models->agent_args, (std::vector<std::string>{"x", "y"}));

  auto methods = parse_auth_methods_args(argv({}), env_of({{"TW_ACP_AGENT_COMMAND", "codex"}}));
  ASSERT_TRUE(methods.has_value());
  EXPECT_FALSE(methods->json);
  EXPECT_EQ(methods->agent_command, "codex");
  // The parser keeps its default "acp" even though the command is codex. Adapting the arguments to
  // the command happens later: in config_test.cpp, Config::from_args turns the same "acp" into an
  // empty list for a codex command.
  EXPECT_EQ(methods->agent_args, std::vector<std::string>{"acp"});

  auto auth = parse_authenticate_args(argv({"--method-id", "oauth"}), env_of({}));
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->method_id, "oauth");

  // Unlike the missing private key, this message names no variable, and the usage line shows
  // --method-id as the required option of the subcommand.
  auto missing = parse_authenticate_args(argv({}), env_of({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 2);
  EXPECT_EQ(missing.error().err,
            "error: the required option '--method-id <METHOD_ID>' was not provided\n\n"
            "Usage: tw-harness authenticate [OPTIONS] --method-id <METHOD_ID>\n\n"
            "For more information, try '--help'.\n");

  // --json is an option of the other two subcommands. This call also lacks --method-id, so the
  // status is pinned and the wording is left open.
  auto json_on_authenticate = parse_authenticate_args(argv({"--json"}), env_of({}));
  ASSERT_FALSE(json_on_authenticate.has_value());
  EXPECT_EQ(json_on_authenticate.error().status, 2);

  // Takes the parser as a parameter because the three functions return different types. A failed
  // ASSERT leaves just this lambda, so the calls for the other subcommands still run.
  auto help = [&](auto parser, const char* about, const char* option_help) {
    auto r = parser(argv({"--help"}), env_of({}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_TRUE(r.error().out.starts_with(about)) << r.error().out;
    EXPECT_NE(r.error().out.find(option_help), std::string::npos) << r.error().out;
    EXPECT_NE(r.error().out.find("Agent binary to spawn (e.g. \"goose\", \"claude-agent-acp\", "
                                 "\"codex-acp\")"),
              std::string::npos);
    EXPECT_NE(r.error().out.find("Arguments passed to the agent binary"), std::string::npos);
  };
  help(parse_models_args, "Query available models from the configured agent",
       "Output structured JSON instead of human-readable text");
  help(parse_auth_methods_args, "Query adapter-advertised ACP authentication methods",
       "Output structured JSON instead of human-readable text");
  help(parse_authenticate_args, "Start an adapter-owned ACP authentication flow",
       "Adapter-advertised auth method id to invoke");
  // The shared agent options come first, as in the other two subcommands.
  auto auth_help = parse_authenticate_args(argv({"-h"}), env_of({}));
  ASSERT_FALSE(auth_help.has_value());
  const std::string& page = auth_help.error().out;
  // The search ends in " <", so it matches options that are listed with a value placeholder. page
  // refers into auth_help, which must therefore stay alive.
  auto at = [&](const char* option) { return page.find(std::string("\n      ") + option + " <"); };
  EXPECT_LT(at("--agent-command"), at("--agent-args"));
  EXPECT_LT(at("--agent-args"), at("--method-id"));
  // As on the main help page, npos would pass the comparison above, so the presence of the last
  // option is checked separately.
  EXPECT_NE(at("--method-id"), std::string::npos);
}

TEST(HarnessCli, LegacyVariablesAreCopiedFirst) {
  ::unsetenv("TW_PRIVATE_KEY");
  ::unsetenv("TW_API_TOKEN");
  ::setenv("TW_ACP_PRIVATE_KEY", "legacy-key", 1);
  ::setenv("TW_ACP_API_TOKEN", "legacy-token", 1);
  // At this point the new names are unset and the legacy ones are set, so both values have to be
  // copied across.
  propagate_legacy_env_vars();
  EXPECT_STREQ(std::getenv("TW_PRIVATE_KEY"), "legacy-key");
  EXPECT_STREQ(std::getenv("TW_API_TOKEN"), "legacy-token");
  // The legacy variable is copied, not moved. The later steps of this test rely on it still being
  // there.
  EXPECT_STREQ(std::getenv("TW_ACP_PRIVATE_KEY"), "legacy-key");

  // The parser then finds the key in the process environment.
  auto argv = argv_of({});
  // Runs after the copying on purpose: TW_PRIVATE_KEY was removed at the start, so the key found
  // here can have come only from the legacy variable.
  auto a = parse_cli_args(argv, process_env());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->private_key, "legacy-key");

  // A set variable keeps its own value.
  ::setenv("TW_PRIVATE_KEY", "own-key", 1);
  ::setenv("TW_API_TOKEN", "own-token", 1);
  // The legacy variables still hold their old values, so this second run would overwrite the new
  // ones if it did not first look whether they are set.
  propagate_legacy_env_vars();
  EXPECT_STREQ(std::getenv("TW_PRIVATE_KEY"), "own-key");
  EXPECT_STREQ(std::getenv("TW_API_TOKEN"), "own-token");

  // A new name holding invalid UTF-8 counts as unset.
  ::setenv("TW_PRIVATE_KEY", "\xff\xfe", 1);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The variable exists but cannot be read
  // as text, so the legacy value takes its place.
  propagate_legacy_env_vars();
  EXPECT_STREQ(std::getenv("TW_PRIVATE_KEY"), "legacy-key");

  // The environment belongs to the whole process. Left in place, these values would be visible to
  // tests that run later in the same program.
  for (const char* n : {"TW_PRIVATE_KEY", "TW_API_TOKEN", "TW_ACP_PRIVATE_KEY", "TW_ACP_API_TOKEN"}) {
    ::unsetenv(n);
  }
}

}  // namespace
