/*
 * Checks the step after parsing, where Config::from_args consumes a CliArgs, applies limits,
 * derives values and reads the prompt files, and returns either a Config or a ConfigError. Tests
 * start from a small valid set of options and change the fields they are about, so an outcome can
 * be traced to that change. Most rules live in one table that also compares the logged warnings,
 * because many inputs are corrected with a warning instead of being refused. Separate tests cover
 * prompt files, the handling of the secret key and the one-line summary.
 */
#include <gtest/gtest.h>

#include <functional>

#include "../test_support.hpp"
#include "platform/log.hpp"
#include "tw_harness/config/config.hpp"

namespace {

using namespace tw_harness::config;
using platform::log::CaptureGuard;
using platform::log::Level;
using tw_harness_test::kPubkeyHex;
using tw_harness_test::kSecretHex;
using tw_harness_test::TempDir;

// Returns a fresh object on each call, which matters because from_args takes the options over.
// Fields that are not set here keep the defaults of CliArgs itself, such as a maximum turn of 7200
// seconds.
CliArgs base_args() {
  CliArgs a;
  a.relay_url = "ws://localhost:3000";
  a.private_key = kSecretHex;
  a.agent_command = "goose";
  a.agent_args = {"acp"};
  return a;
}

// Keeps the messages in the order they were logged, so comparing the result with a list checks
// their number and order as well as their wording. Other targets and levels are dropped, so
// unrelated log lines do not disturb a test.
std::vector<std::string> config_warnings(const CaptureGuard& guard) {
  std::vector<std::string> out;
  for (const auto& r : guard.records()) {
    if (r.target == "tw_harness::config" && r.level == Level::warn) out.push_back(r.message);
  }
  return out;
}

// One row of the table. If error is set, from_args must fail with exactly that text, and check is
// not used. The warnings are compared in both outcomes, so an empty list claims that nothing was
// warned about.
struct Case {
  const char* name;
  std::function<void(CliArgs&)> edit;
  std::optional<std::string> error;  // display text of the ConfigError
  std::vector<std::string> warnings;
  // May be left empty when success and the warnings are all that a row has to show.
  std::function<void(const Config&)> check;
};

TEST(HarnessConfig, FromArgsTable) {
  const std::string key_a(64, 'a');
  // 63 capitals and one lower-case letter make 64 hex digits, the required length. The capitals
  // let the allowlist row show that keys are stored in lower case.
  const std::string key_b = std::string(63, 'B') + "c";
  // Limits are tested on both sides: a heartbeat of 10 is kept and 9 is refused, 86400 is kept and
  // 90000 is capped to 86400 with a warning. Lambdas that use key_a or key_b capture them by
  // reference, so both strings must outlive the table.
  const std::vector<Case> cases = {
      {"defaults", [](CliArgs&) {}, std::nullopt, {},
       [](const Config& c) {
         // The options hold no idle timeout at all in this row, so 1500 is supplied by from_args
         // and not by the parser.
         EXPECT_EQ(c.idle_timeout, 1500u);
         EXPECT_EQ(c.max_turn_duration, 7200u);
         EXPECT_TRUE(c.ignore_self);
         EXPECT_TRUE(c.presence);
         EXPECT_TRUE(c.typing);
         EXPECT_TRUE(c.memory);
         EXPECT_EQ(c.agent_args, std::vector<std::string>{"acp"});
         EXPECT_TRUE(c.agent_env.empty());
         EXPECT_FALSE(c.codex_network_access);
         // The public key is derived from the private key text in base_args, so this line also
         // proves that the key was parsed correctly.
         EXPECT_EQ(c.keys.public_key_hex(), tw_harness_test::kPubkeyHex);
       }},
      {"heartbeat 10 kept", [](CliArgs& a) { a.heartbeat_interval = 10; }, std::nullopt, {},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 10u); }},
      {"heartbeat 86400 kept", [](CliArgs& a) { a.heartbeat_interval = 86400; }, std::nullopt, {},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 86400u); }},
      {"heartbeat 9 fails", [](CliArgs& a) { a.heartbeat_interval = 9; },
       "config file error: heartbeat interval must be 0 (disabled) or \u226510 seconds", {}, {}},
      {"heartbeat 90000 capped", [](CliArgs& a) { a.heartbeat_interval = 90000; }, std::nullopt,
       {"heartbeat interval exceeds 24h: capping at 86400s"},
       [](const Config& c) { EXPECT_EQ(c.heartbeat_interval, 86400u); }},
      {"liveness 4 fails", [](CliArgs& a) { a.turn_liveness_secs = 4; },
       "config file error: turn liveness interval must be 0 (disabled) or \u22655 seconds", {}, {}},
      {"liveness 5 kept, 0 stays", [](CliArgs& a) { a.turn_liveness_secs = 5; }, std::nullopt, {},
       [](const Config& c) { EXPECT_EQ(c.turn_liveness_secs, 5u); }},
      {"liveness 0 stays", [](CliArgs& a) { a.turn_liveness_secs = 0; }, std::nullopt, {},
       [](const Config& c) { EXPECT_EQ(c.turn_liveness_secs, 0u); }},
      {"liveness capped", [](CliArgs& a) { a.turn_liveness_secs = 86401; }, std::nullopt,
       {"turn liveness interval exceeds 24h: capping at 86400s"},
       [](const Config& c) { EXPECT_EQ(c.turn_liveness_secs, 86400u); }},
      {"idle 0 with max 1", [](CliArgs& a) {
         // The correction runs before the comparison: 0 is raised to 1 with a warning, and then 1
         // is not less than the maximum of 1. The row therefore expects a warning and an error
         // together.
         a.idle_timeout = 0;
         a.max_turn_duration = 1;
       },
       "config file error: idle_timeout (1s) must be less than max_turn_duration (1s)",
       {"idle timeout of 0 is invalid: using 1s minimum"}, {}},
      {"max turn 604800 accepted", [](CliArgs& a) { a.max_turn_duration = 604800; }, std::nullopt,
       {}, [](const Config& c) { EXPECT_EQ(c.max_turn_duration, 604800u); }},
      {"max turn 604801 fails", [](CliArgs& a) { a.max_turn_duration = 604801; },
       "config file error: max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)", {}, {}},
      {"max turn 0 becomes 60", [](CliArgs& a) {
         // The maximum of 0 is raised to 60. The idle timeout has to be set as well, since its
         // default of 1500 would not be less than 60 and the row would fail for another reason.
         a.max_turn_duration = 0;
         a.idle_timeout = 30;
       },
       std::nullopt, {"max turn duration of 0 is invalid: using 60s minimum"},
       [](const Config& c) { EXPECT_EQ(c.max_turn_duration, 60u); }},
      {"default idle timeout vs a short maximum", [](CliArgs& a) { a.max_turn_duration = 1500; },
       "config file error: idle_timeout (1500s) must be less than max_turn_duration (1500s)", {},
       {}},
      {"deprecated turn timeout used", [](CliArgs& a) { a.turn_timeout = 30; }, std::nullopt,
       {"--turn-timeout / TW_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
        "TW_ACP_IDLE_TIMEOUT instead"},
       [](const Config& c) { EXPECT_EQ(c.idle_timeout, 30u); }},
      {"deprecated turn timeout ignored", [](CliArgs& a) {
         // With both options given, the newer one wins and 40 is used. The warning differs from
         // the row above, where the deprecated value of 30 is still applied.
         a.turn_timeout = 30;
         a.idle_timeout = 40;
       },
       std::nullopt,
       {"--turn-timeout / TW_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
        "TW_ACP_IDLE_TIMEOUT is also set"},
       [](const Config& c) { EXPECT_EQ(c.idle_timeout, 40u); }},
      {"allowlist required", [](CliArgs& a) { a.respond_to = RespondTo::Allowlist; },
       "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least "
       "one pubkey",
       {}, {}},
      {"allowlist empty", [](CliArgs& a) {
         a.respond_to = RespondTo::Allowlist;
         // Creates a list that is present but has no entries. It must give the same error as a
         // list that was never given.
         a.respond_to_allowlist.emplace();
       },
       "config file error: --respond-to=allowlist requires --respond-to-allowlist with at least "
       "one pubkey",
       {}, {}},
      {"allowlist upper case stored lower, duplicates collapse", [&](CliArgs& a) {
         // The first and third entries are the same key once blanks are trimmed and capitals
         // lowered, so three inputs leave two keys in the set.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{" " + key_b + " ", key_a,
                                                           std::string(63, 'b') + "c"};
       },
       std::nullopt, {}, [&](const Config& c) {
         EXPECT_EQ(c.respond_to_allowlist,
                   (std::set<std::string>{key_a, std::string(63, 'b') + "c"}));
       }},
      {"allowlist 63 characters", [](CliArgs& a) {
         // One digit short, while the next row is one digit too long. Together they show that the
         // length has to be exactly 64 and not merely at least or at most that.
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{std::string(63, 'a')};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: '" + std::string(63, 'a') +
           "' (must be exactly 64 hex characters)",
       {}, {}},
      {"allowlist 65 characters", [](CliArgs& a) {
         a.respond_to = RespondTo::Allowlist;
         a.respond_to_allowlist = std::vector<std::string>{std::string(65, 'a')};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: '" + std::string(65, 'a') +
           "' (must be exactly 64 hex characters)",
       {}, {}},
      {"allowlist non-hex shown as given", [](CliArgs& a) {
         a.respond_to = RespondTo::Allowlist;
         // After trimming, this entry has the right length but ends in a letter that is not hex.
         // The message quotes it with its blank and capitals, so users can find it as they typed
         // it.
         a.respond_to_allowlist = std::vector<std::string>{" " + std::string(63, 'A') + "g"};
       },
       "config file error: invalid pubkey in --respond-to-allowlist: ' " + std::string(63, 'A') +
           "g' (must be exactly 64 hex characters)",
       {}, {}},
      {"allowlist ignored outside allowlist mode", [&](CliArgs& a) {
         // respond_to stays at its default of owner-only, so the list has no effect. It is dropped
         // from the result with a warning instead of being kept unused.
         a.respond_to_allowlist = std::vector<std::string>{key_a};
       },
       std::nullopt, {"--respond-to-allowlist is ignored when --respond-to is not 'allowlist'"},
       [](const Config& c) { EXPECT_TRUE(c.respond_to_allowlist.empty()); }},
      {"deployment list entry unknown", [](CliArgs& a) {
         // The comparison ignores the leading blank, but "everyone" is still no known mode. The
         // message quotes the entry with the blank, as it was given.
         a.allowed_respond_to = std::vector<std::string>{"owner-only", " everyone"};
       },
       "config file error: invalid value in TW_ACP_ALLOWED_RESPOND_TO: ' everyone' (valid values: "
       "owner-only, allowlist, anyone, nobody)",
       {}, {}},
      {"deployment list: stored Anyone is not the spelling", [](CliArgs& a) {
         a.respond_to = RespondTo::Anyone;
         // The entry gets past the check for known values, yet it is stored as "Anyone", and the
         // mode is looked up by its exact spelling "anyone". The mode is therefore not found and
         // is refused. The message shows the list as given, blanks included.
         a.allowed_respond_to = std::vector<std::string>{" Anyone ", "owner-only"};
       },
       "config file error: respond_to 'anyone' is not permitted on this deployment "
       "(TW_ACP_ALLOWED_RESPOND_TO= Anyone ,owner-only)",
       {}, {}},
      {"deployment list passes for owner-only", [](CliArgs& a) {
         a.allowed_respond_to = std::vector<std::string>{" Anyone ", "owner-only"};
       },
       std::nullopt, {}, [](const Config& c) {
         // Stored entries are trimmed but keep their capitals, which is what makes the row above
         // fail.
         EXPECT_EQ(c.allowed_respond_to, (std::vector<std::string>{"Anyone", "owner-only"}));
       }},
      {"meh queue with drop", [](CliArgs& a) {
         // Queueing does not cancel a running turn, so it may be combined with dropping. The next
         // row leaves the default of steer in place, and there the same dedup mode is refused.
         a.multiple_event_handling = MultipleEventHandling::Queue;
         a.dedup = DedupMode::Drop;
       },
       std::nullopt, {}, {}},
      {"meh steer with drop", [](CliArgs& a) { a.dedup = DedupMode::Drop; },
       "config file error: --multiple-event-handling=steer (or interrupt/owner-interrupt) requires "
       "--dedup=queue. DedupMode::Drop discards events during the cancel drain window, producing "
       "incomplete merged prompts.",
       {}, {}},
      {"agent command of spaces", [](CliArgs& a) { a.agent_command = "   "; },
       "config file error: agent_command must not be empty", {}, {}},
      {"agent command kept with blanks", [](CliArgs& a) { a.agent_command = " goose "; },
       std::nullopt, {}, [](const Config& c) {
         // Blanks are ignored when testing for an empty command, but a command that passes is
         // stored with them.
         EXPECT_EQ(c.agent_command, " goose ");
         EXPECT_EQ(c.agent_args, std::vector<std::string>{"acp"});
       }},
      {"team instructions of spaces", [](CliArgs& a) { a.team_instructions = "  \t "; },
       std::nullopt, {}, [](const Config& c) { EXPECT_EQ(c.team_instructions, std::nullopt); }},
      {"team instructions trimmed", [](CliArgs& a) { a.team_instructions = " be kind \n"; },
       std::nullopt, {}, [](const Config& c) { EXPECT_EQ(c.team_instructions, "be kind"); }},
      {"owner trimmed and lower-cased", [](CliArgs& a) { a.agent_owner = " ABCdef "; },
       std::nullopt, {}, [](const Config& c) { EXPECT_EQ(c.agent_owner, "abcdef"); }},
      {"blank owner becomes empty", [](CliArgs& a) { a.agent_owner = "  "; }, std::nullopt, {},
       [](const Config& c) { EXPECT_EQ(c.agent_owner, ""); }},
      {"session title sanitized", [](CliArgs& a) { a.session_title = " My\tAgent \x01 "; },
       std::nullopt, {}, [](const Config& c) { EXPECT_EQ(c.session_title, "My Agent"); }},
      {"config mode warnings", [](CliArgs& a) {
         // The four fields are set together so that one row pins the order of the three warnings.
         // An empty channel list still counts as given. The ignored kinds stay in the Config;
         // ignoring them is left to the code that uses it.
         a.subscribe = SubscribeMode::Config;
         a.kinds = std::vector<std::uint32_t>{9};
         a.channels = std::vector<std::string>{};
         a.no_mention_filter = true;
       },
       std::nullopt,
       {"--kinds is ignored in config mode", "--channels is ignored in config mode",
        "--no-mention-filter is ignored in config mode"},
       [](const Config& c) { EXPECT_EQ(c.kinds, std::vector<std::uint32_t>{9}); }},
      {"bad channel entries kept", [](CliArgs& a) {
         // A bad entry causes a warning, not an error, and stays in the list, so code that reads
         // channels must expect texts that are not UUIDs.
         a.channels = std::vector<std::string>{"not-a-uuid", "123e4567-e89b-12d3-a456-426614174000"};
       },
       std::nullopt, {"--channels entry is not a valid UUID and will be ignored"},
       [](const Config& c) { EXPECT_EQ(c.channels->size(), 2u); }},
      {"codex gets network access", [](CliArgs& a) {
         // A full path still counts as the codex command, so the directory part does not matter
         // for choosing these settings.
         a.agent_command = "/opt/bin/codex";
         a.relay_url = "wss://relay.example.com";
       },
       std::nullopt, {}, [](const Config& c) {
         // Must stop the row on failure, since the next line reads the first element.
         ASSERT_EQ(c.agent_env.size(), 1u);
         EXPECT_EQ(c.agent_env[0].first, "CODEX_CONFIG");
         EXPECT_TRUE(c.codex_network_access);
         EXPECT_TRUE(c.agent_args.empty());
       }},
      {"flags derived", [](CliArgs& a) {
         // The options are phrased as negatives and the Config as positives, so each value is
         // inverted on the way. A missing inversion would show up here and in the "defaults" row.
         a.no_ignore_self = true;
         a.no_presence = true;
         a.no_typing = true;
         a.no_memory = true;
       },
       std::nullopt, {}, [](const Config& c) {
         EXPECT_FALSE(c.ignore_self);
         EXPECT_FALSE(c.presence);
         EXPECT_FALSE(c.typing);
         EXPECT_FALSE(c.memory);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each row keeps the warnings of earlier rows out of the comparison. It has to
    // exist before from_args runs, because that is when the warnings are logged.
    CaptureGuard guard;
    CliArgs args = base_args();
    c.edit(args);
    auto r = Config::from_args(std::move(args));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), *c.error);
      // Every failing row of this table is a fault in the settings, so the kind is the same
      // throughout. A row that fails through a file or a key does not fit here; those have tests
      // of their own.
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::ConfigFile);
      EXPECT_EQ(r.error().debug_name(), "ConfigFile");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Calling an empty std::function throws, so rows without a check need this test.
      if (c.check) c.check(*r);
    }
    // Stands after both branches on purpose: warnings logged before a failure count too, as in the
    // "idle 0 with max 1" row.
    EXPECT_EQ(config_warnings(guard), c.warnings);
  }
}

TEST(HarnessConfig, PromptFiles) {
  TempDir dir;
  // 1048576 bytes is 1024 * 1024 and is still accepted. The next file is one byte longer and is
  // refused, which fixes the limit as inclusive.
  auto exact = dir.write("base-exact.txt", std::string(1048576, 'x'));
  auto over = dir.write("base-over.txt", std::string(1048577, 'x'));
  auto sys = dir.write("system.txt", "persona text\n");
  auto bad = dir.write("bad.txt", "\xff\xfe");

  CliArgs a = base_args();
  a.base_prompt_file = exact;
  a.system_prompt_file = sys;
  // Text given directly and text read from a file end up in the same kind of field, so the three
  // prompts can be checked alike below.
  a.heartbeat_prompt = "beat";
  auto ok = Config::from_args(std::move(a));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->base_prompt->size(), 1048576u);
  EXPECT_EQ(ok->system_prompt, "persona text\n");
  EXPECT_EQ(ok->heartbeat_prompt, "beat");

  // The previous contents were moved into from_args, so the object is filled anew before it is
  // used again.
  a = base_args();
  a.base_prompt_file = over;
  auto too_big = Config::from_args(std::move(a));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "config file error: base prompt file " + over.string() +
                                           " exceeds 1 MB limit (1048577 bytes)");

  a = base_args();
  a.base_prompt_file = over;
  a.no_base_prompt = true;  // the file is not read at all
  auto skipped = Config::from_args(std::move(a));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->base_prompt, std::nullopt);

  a = base_args();
  // A file that cannot be opened gives the Io kind, not ConfigFile, and the message carries the
  // system's own error text.
  a.heartbeat_prompt_file = dir.path() / "missing.txt";
  auto missing = Config::from_args(std::move(a));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().message(),
            "failed to read file: No such file or directory (os error 2)");

  a = base_args();
  // The file holds nothing but the bytes 0xff 0xfe, which is the UTF-16 little-endian byte-order
  // mark. The message can therefore suggest how to save the file instead of merely reporting bad
  // UTF-8.
  a.system_prompt_file = bad;
  auto not_utf8 = Config::from_args(std::move(a));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(),
            "failed to read file: " + bad.string() + ": UTF-16 byte-order mark at line 1 column 1: save it as UTF-8");
  EXPECT_EQ(not_utf8.error().debug_name(), "Io");
}

// The three prompt files from any editor reach the agent as their author
// meant them: Notepad's byte-order mark and CRLF, an old editor's lone CRs
// are read as line feeds; a file that is not UTF-8 is named with the place.
TEST(HarnessConfig, PromptFilesFromAnyEditorReadAsWritten) {
  TempDir dir;
  const std::string meant = "You are Scout.\nBe brief.\n";
  // Three spellings of the same two lines. The byte-order mark must disappear, and both CRLF and a
  // lone CR must become one line feed, so each one ends up equal to meant.
  const std::pair<const char*, std::string> forms[] = {
      {"notepad", "\xEF\xBB\xBFYou are Scout.\r\nBe brief.\r\n"},
      {"cr", "You are Scout.\rBe brief.\r"},
      {"lf", meant},
  };
  for (const auto& [name, text] : forms) {
    auto file = dir.write(std::string(name) + ".txt", text);
    CliArgs a = base_args();
    // The same file is given to all three options, to show that each of them goes through the same
    // conversion.
    a.system_prompt_file = file;
    a.heartbeat_prompt_file = file;
    a.base_prompt_file = file;
    auto c = Config::from_args(std::move(a));
    ASSERT_TRUE(c.has_value()) << name << ": " << c.error().message();
    EXPECT_EQ(c->system_prompt, meant) << name;
    EXPECT_EQ(c->heartbeat_prompt, meant) << name;
    EXPECT_EQ(c->base_prompt, meant) << name;
  }

  // The fault is the part of the message after the file's path. The start of the message is the
  // same for each row and is added in the loop.
  struct Refused {
    std::string text;
    std::string fault;
  };
  // In the first text the bad byte follows the five letters of "Perch", hence column 6, and the
  // CRLF before it counts as one line end. The other two contain zero bytes, so their lengths are
  // spelled out; otherwise the strings would end at the first zero. The UTF-32 mark begins with
  // the UTF-16 one, so the longer mark has to be tested first.
  const Refused refused[] = {
      {"Sei gentile.\r\nPerch\xE9 no.\r\n", "invalid UTF-8 byte #xe9 at line 2 column 6"},
      {std::string("\xFF\xFEY\0o\0", 6), "UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {std::string("\xFF\xFE\0\0Y\0\0\0", 8), "UTF-32 byte-order mark at line 1 column 1: save it as UTF-8"},
  };
  for (const auto& c : refused) {
    auto file = dir.write("refused.txt", c.text);
    // Repeats the case for the system, heartbeat and base prompt options in turn. The number is
    // printed on failure to show which one went wrong.
    for (int which = 0; which < 3; ++which) {
      CliArgs a = base_args();
      (which == 0 ? a.system_prompt_file : which == 1 ? a.heartbeat_prompt_file : a.base_prompt_file) = file;
      auto r = Config::from_args(std::move(a));
      ASSERT_FALSE(r.has_value()) << c.fault;
      EXPECT_EQ(r.error().message(), "failed to read file: " + file.string() + ": " + c.fault) << which;
    }
  }
}

TEST(HarnessConfig, KeyErrorNeverEchoesTheKey) {
  const std::string secret = "nsec1notreallyakeybutsecretlookingtext";
  // Covers text that is no key at all, text of the right length with one wrong letter, and an
  // empty key. They must fail in the same way, whatever reason follows the common prefix of the
  // message.
  for (const std::string& key : {secret, std::string(63, 'a') + "z", std::string("")}) {
    CliArgs a = base_args();
    a.private_key = key;
    auto r = Config::from_args(std::move(a));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::KeyParse);
    EXPECT_TRUE(r.error().message().starts_with("failed to parse nostr keys: "));
    // Searching for an empty string succeeds at position 0, so the check below would fail for the
    // empty key without this condition.
    if (!key.empty()) {
      EXPECT_EQ(r.error().message().find(key), std::string::npos);
    }
  }
}

TEST(HarnessConfig, KeyTextIsWipedAfterParsing) {
  std::string text = kSecretHex;
  // Tests the helper alone first; the loop below then checks that from_args leaves the caller's
  // text in the same state.
  wipe_secret_text(text);
  EXPECT_TRUE(text.empty());

  // Both on success and on a parse failure the options' key text is gone.
  for (const std::string& key : {kSecretHex, std::string("not-a-key")}) {
    CliArgs a = base_args();
    a.private_key = key;
    (void)Config::from_args(std::move(a));
    // The parameter is a reference to this very object, so what from_args does to the key text can
    // be seen here after the call.
    EXPECT_TRUE(a.private_key.empty());  // NOLINT(bugprone-use-after-move): from_args takes &&
    // An empty string may still own the buffer that held its old text. Having the capacity of a
    // new string shows that such a buffer was given up as well.
    EXPECT_EQ(a.private_key.capacity(), std::string().capacity());
  }
}

// The full line is compared, so the order of the fields and the spelling of each value are fixed.
// Most options are set away from their defaults here, and the second half repeats the check with
// the defaults.
TEST(HarnessConfig, Summary) {
  CliArgs a = base_args();
  a.agent_command = "claude-agent-acp";
  // The blanks around the second argument are gone in the expected line, which shows "--x y".
  a.agent_args = {"--x", " y "};
  a.mcp_command = "tw-dev-mcp";
  a.model = "opus";
  a.permission_mode = PermissionMode::AcceptEdits;
  a.respond_to = RespondTo::Allowlist;
  // The summary shows how many keys are on the list, here "allowlist(2)", and not the keys
  // themselves.
  a.respond_to_allowlist = std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')};
  // The mode must itself be on this list, or from_args would refuse it. The expected line shows
  // the entries trimmed and sorted by byte value, which puts "Anyone" before "allowlist" because
  // capitals come first.
  a.allowed_respond_to = std::vector<std::string>{"owner-only", " allowlist", "Anyone"};
  a.multiple_event_handling = MultipleEventHandling::OwnerInterrupt;
  a.session_policy = SessionPolicy::Thread;
  a.subscribe = SubscribeMode::Config;
  a.no_typing = true;
  // The expected line has no place for the prompt, so comparing the whole text also proves that
  // its contents are not shown.
  a.system_prompt = "secret prompt";
  auto c = Config::from_args(std::move(a));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Spellings are mixed and have to stay so: subscribe, dedup and meh use the enumerator names,
  // while session_policy and respond_to use the command line spelling and permission_mode prints
  // acceptEdits.
  EXPECT_EQ(c->summary(),
            "relay=ws://localhost:3000 pubkey=" + kPubkeyHex +
                " agent_cmd=claude-agent-acp --x y mcp_cmd=tw-dev-mcp idle_timeout=1500s "
                "max_turn=7200s agents=1 heartbeat=0s subscribe=Config dedup=Queue "
                "session_policy=thread meh=OwnerInterrupt ignore_self=true context_limit=12 "
                "max_turns_per_session=0 presence=true typing=false memory=true model=opus "
                "permission_mode=acceptEdits respond_to=allowlist(2) "
                "allowed_respond_to=[Anyone,allowlist,owner-only]");

  auto d = Config::from_args(base_args());
  ASSERT_TRUE(d.has_value());
  // Without a deployment list the allowed_respond_to part is missing altogether. An unset model is
  // shown as "(agent default)", while an empty MCP command leaves nothing after its equals sign.
  EXPECT_EQ(d->summary(),
            "relay=ws://localhost:3000 pubkey=" + kPubkeyHex +
                " agent_cmd=goose acp mcp_cmd= idle_timeout=1500s max_turn=7200s agents=1 "
                "heartbeat=0s subscribe=Mentions dedup=Queue session_policy=channel meh=Steer "
                "ignore_self=true context_limit=12 max_turns_per_session=0 presence=true "
                "typing=true memory=true model=(agent default) permission_mode=bypassPermissions "
                "respond_to=owner-only");
  // The summary identifies the agent by its public key. This line states separately that the
  // private key must stay out, so the rule survives if the expected text above is ever changed.
  EXPECT_EQ(d->summary().find(kSecretHex), std::string::npos);
}

}  // namespace
