/*
 * Checks the functions that derive settings from an agent command and those that build session
 * titles. A command is reduced to a short identity, from which default arguments, environment
 * entries and the network setting for a relay URL follow. Captured log records confirm what is
 * reported along the way. The title tests cover cleaning, joining with a channel label and a key
 * suffix, and cutting to a limit counted in characters rather than bytes.
 */
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"

namespace {

using namespace tw_harness::config;
using platform::log::CaptureGuard;
using platform::log::Level;

TEST(AgentIdentity, Identities) {
  // The identity is the last non-empty path component, with either slash accepted, trimmed and in
  // lower case. At most one known extension is removed, so "x.cmd.exe" becomes "x.cmd" and
  // "run.sh" stays whole. Trimming includes the non-ASCII blanks U+00A0 and U+3000.
  const std::pair<std::string, std::string> cases[] = {
      {"  /usr/local/bin/Goose \t", "goose"},
      {"C:\\Program Files\\Codex\\Codex.EXE", "codex"},
      {"claude-agent-acp/", "claude-agent-acp"},
      {"/", ""},
      {"", ""},
      {"x.cmd.exe", "x.cmd"},
      {".bat", ""},
      {"run.sh", "run.sh"},
      {"tool.BAT", "tool"},
      {"\u00a0hermes-ACP\u3000", "hermes-acp"},
      {"dir//", "dir"},
  };
  for (const auto& [command, identity] : cases) {
    EXPECT_EQ(normalize_agent_command_identity(command), identity) << command;
  }
}

TEST(AgentIdentity, Arguments) {
  using V = std::vector<std::string>;
  struct Case {
    std::string command;
    V args;
    V expected;
  };
  // Arguments are trimmed and blank ones dropped before the command is considered. "goose" then
  // gets "acp" if nothing is left, while the claude and codex commands lose "acp" only when it
  // stands alone: {"acp", "--x"} is kept. For "my-agent" the arguments pass through.
  const Case cases[] = {
      {"goose", {}, {"acp"}},
      {"goose", {"ACP"}, {"ACP"}},
      {"goose", {"", "  "}, {"acp"}},
      {"goose", {"  run  "}, {"run"}},
      {"claude-agent-acp", {"acp"}, {}},
      {"claude-agent-acp", {" AcP "}, {}},
      {"claude-agent-acp", {"acp", "--x"}, {"acp", "--x"}},
      {"/bin/Codex.exe", {"acp"}, {}},
      {"tw-agent", {}, {}},
      {"codex-acp", {"", "acp", " "}, {}},
      {"my-agent", {"acp"}, {"acp"}},
      {"my-agent", {}, {}},
      {"hermes", {" acp "}, {"acp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_agent_args(c.command, c.args), c.expected) << c.command;
  }
}

TEST(AgentIdentity, DefaultEnvironment) {
  for (const char* command : {"hermes-acp", "/opt/HERMES-ACP", "Hermes-Agent.exe", "hermes"}) {
    auto env = default_agent_env(command);
    ASSERT_EQ(env.size(), 1u) << command;
    EXPECT_EQ(env[0].first, "HERMES_ACP_SKIP_CONFIGURED_MCP");
    EXPECT_EQ(env[0].second, "1");
  }
  // "hermes-x" shows that the whole identity must match; a common prefix is not enough.
  for (const char* command : {"goose", "codex", "hermes-x", ""}) {
    EXPECT_TRUE(default_agent_env(command).empty()) << command;
  }
}

TEST(AgentIdentity, CodexNetworkEnvironment) {
  EXPECT_EQ(kCodexNetworkAccessJson.size(), 51u);
  for (const char* url : {"ws://127.0.0.1:3000", "wss://relay.example.com/path"}) {
    // A new guard in each round starts with no records, so the exact count below refers to this
    // URL only.
    CaptureGuard guard;
    auto entry = codex_network_env("codex", url);
    ASSERT_TRUE(entry.has_value()) << url;
    EXPECT_EQ(entry->first, "CODEX_CONFIG");
    EXPECT_EQ(entry->second, R"({"sandbox_workspace_write":{"network_access":true}})");
    auto records = guard.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::debug);
    EXPECT_EQ(records[0].message, "injecting CODEX_CONFIG network_access for relay host");
  }

  struct Case {
    std::string command;
    std::string url;
    std::optional<std::string> warning;
  };
  // The mailto address parses but has no host, which gives a different warning from text that does
  // not parse. For a command outside the codex group even an unparsable URL must stay silent.
  const Case cases[] = {
      {"codex-acp", "not a url", "codex network config: failed to parse relay URL: skipping injection"},
      {"codex", "mailto:agent@example.com",
       "codex network config: no host in relay URL: skipping injection"},
      {"claude-agent-acp", "wss://relay.example.com", std::nullopt},
      {"claude-agent-acp", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.url);
    CaptureGuard guard;
    EXPECT_EQ(codex_network_env(c.command, c.url), std::nullopt);
    auto records = guard.records();
    if (!c.warning) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[0].target, "tw_harness::config");
    EXPECT_EQ(records[0].message, *c.warning);
    ASSERT_FALSE(records[0].fields.empty());
    EXPECT_EQ(records[0].fields[0].key, "relay_url");
    EXPECT_EQ(records[0].fields[0].value, c.url);
  }
}

TEST(SessionTitles, Sanitize) {
  EXPECT_EQ(sanitize_session_title(" My\tagent\n\nhas   words "), "My agent has words");
  EXPECT_EQ(sanitize_session_title("\x01\x02 \t\n\x7f \u0085 \u0090"), std::nullopt);
  // The literal is split because a hex escape takes in as many hex digits as follow, and 'b' is
  // one. The removed control character leaves no blank behind, unlike a tab or line break.
  EXPECT_EQ(sanitize_session_title("a\x01" "b"), "ab");
  EXPECT_EQ(sanitize_session_title(std::string(100, 'x')), std::string(80, 'x'));
  // The 80th character ends a word followed by more words: no trailing blank.
  std::string title = std::string(79, 'a') + " bbbb cc";
  EXPECT_EQ(sanitize_session_title(title), std::string(79, 'a'));
  // Characters outside the BMP count once.
  std::string emoji;
  for (int i = 0; i < 90; ++i) emoji += "\U0001F600";
  auto cut = sanitize_session_title(emoji);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 80u * 4);
}

TEST(SessionTitles, Compose) {
  const std::string sep = " \u00b7 ";
  EXPECT_EQ(compose_session_title_with_limit("Agent", "general", 80), "Agent" + sep + "#general");
  // "Agent" takes 5 characters, the separator 3 and '#' 1, so a limit of 11 leaves 2 for the
  // label. At 9 no label character fits, and separator and '#' are dropped too.
  EXPECT_EQ(compose_session_title_with_limit("Agent", "general", 11), "Agent" + sep + "#ge");
  EXPECT_EQ(compose_session_title_with_limit("Agent", "general", 9), "Agent");
  EXPECT_EQ(compose_session_title_with_limit("Agent", "\x01\t", 80), "Agent");
  EXPECT_EQ(compose_session_title_with_limit("Agent", std::nullopt, 80), "Agent");
  // Three characters remain for the label; "ab " is cut from it and loses its trailing blank.
  EXPECT_EQ(compose_session_title_with_limit("Agent", "ab cd", 12), "Agent" + sep + "#ab");

  std::string key(64, 'f');
  // The suffix is the first eight characters of the key, or the whole key if shorter; an empty key
  // adds neither suffix nor separator.
  EXPECT_EQ(compose_scoped_session_title("Agent", std::nullopt, key), "Agent" + sep + "ffffffff");
  EXPECT_EQ(compose_scoped_session_title("Agent", std::nullopt, "abcde"), "Agent" + sep + "abcde");
  EXPECT_EQ(compose_scoped_session_title("Agent", "dev", ""), "Agent" + sep + "#dev");
  EXPECT_EQ(compose_scoped_session_title("Agent", "dev", key),
            "Agent" + sep + "#dev" + sep + "ffffffff");

  // A base of 80 characters is cut to 69 (80 - 11), trailing blanks removed;
  // a label then gets no room.
  std::string base = std::string(68, 'b') + " " + std::string(11, 'c');
  std::string scoped = compose_scoped_session_title(base, "general", key);
  EXPECT_EQ(scoped, std::string(68, 'b') + sep + "ffffffff");
  std::string full(80, 'b');
  EXPECT_EQ(compose_scoped_session_title(full, "general", key), std::string(69, 'b') + sep + "ffffffff");
  // Counts characters because the middle dot takes two bytes: 69 + 3 + 8 is 80 characters, but
  // size() would give 81.
  EXPECT_EQ(platform::utf8::count_chars(compose_scoped_session_title(full, "general", key)), 80u);
}

}  // namespace
