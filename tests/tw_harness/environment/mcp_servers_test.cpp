// The MCP server list of session/new.
#include "tw_harness/environment/mcp_servers.hpp"

#include <gtest/gtest.h>

#include "../test_support.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "tw_harness/acp/messages.hpp"

namespace {

using tw_harness::acp::EnvVar;
using tw_harness_test::env_of;
using tw_harness_test::kSecretHex;

// Builds the config through from_cli instead of setting fields, so the relay URL and the key have
// been parsed by the time build_mcp_servers reads them. The environment holds only the key; tests
// set agent_env afterwards.
tw_harness::config::Config config_running(std::string mcp_command) {
  auto cfg = tw_harness::config::Config::from_cli(
      tw_harness_test::argv_of({"--relay-url", "ws://localhost:3000", "--mcp-command", mcp_command}),
      env_of({{"TW_PRIVATE_KEY", kSecretHex}}));
  EXPECT_TRUE(cfg) << cfg.error().message();
  return std::move(*cfg);
}

// Keeps order and duplicates, so comparing the result also catches an entry that is repeated or
// out of place.
std::vector<std::string> names_of(const std::vector<EnvVar>& env) {
  std::vector<std::string> names;
  for (const auto& v : env) names.push_back(v.name);
  return names;
}

TEST(McpServers, NameIsTheCommandsFileStem) {
  struct Case {
    std::string command;
    std::string name;
  };
  // Only the last extension is cut, so pack.tar.gz gives pack.tar, and a trailing slash is
  // ignored. A leading dot starts no extension. A path ending in ".." has no file name to use, so
  // the name falls back to "mcp".
  for (const Case& c : std::vector<Case>{{"/opt/x/tw-dev-mcp", "tw-dev-mcp"},
                                         {"run.sh", "run"},
                                         {"tools/pack.tar.gz", "pack.tar"},
                                         {"..", "mcp"},
                                         {"/srv/tool/", "tool"},
                                         {"/srv/..", "mcp"},
                                         {".hidden", ".hidden"}}) {
    auto servers = tw_harness::build_mcp_servers(config_running(c.command), env_of({}));
    ASSERT_EQ(servers.size(), 1u) << c.command;
    EXPECT_EQ(servers[0].name, c.name) << c.command;
    EXPECT_EQ(servers[0].command, c.command);
    EXPECT_TRUE(servers[0].args.empty());
  }
  // An empty command means no server at all, not one with the fallback name.
  EXPECT_TRUE(tw_harness::build_mcp_servers(config_running(""), env_of({})).empty());
}

TEST(McpServers, EnvironmentWithoutManagedEntries) {
  auto cfg = config_running("tw-dev-mcp");
  // FOO is absent from the full list expected below: an agent entry outside the managed names is
  // not passed on.
  cfg.agent_env = {{"FOO", "bar"}};
  auto with_optional = tw_harness::build_mcp_servers(
      cfg, env_of({{"TW_AUTH_TAG", "[\"auth\"]"}, {"TW_ACP_DISPLAY_NAME", "Zir"}}));
  // The config was given the key as hex, but the server's entry carries the nsec form, so the
  // expected value is encoded from the same key.
  const std::string nsec = nostr::nip19::encode_nsec(*nostr::SecretKey::parse(kSecretHex));
  EXPECT_EQ(with_optional[0].env, (std::vector<EnvVar>{{"TW_SERVER_URL", "ws://localhost:3000"},
                                                       {"TW_PRIVATE_KEY", nsec},
                                                       {"TW_AUTH_TAG", "[\"auth\"]"},
                                                       {"TW_ACP_DISPLAY_NAME", "Zir"}}));
  // An empty attestation adds nothing.
  auto empty_tag = tw_harness::build_mcp_servers(cfg, env_of({{"TW_AUTH_TAG", ""}}));
  EXPECT_EQ(names_of(empty_tag[0].env), (std::vector<std::string>{"TW_SERVER_URL", "TW_PRIVATE_KEY"}));
}

TEST(McpServers, ManagedEntriesReplaceAndMoveToTheEnd) {
  auto cfg = config_running("tw-dev-mcp");
  cfg.agent_env = {{"GIT_CONFIG_COUNT", "1"},
                   {"GIT_CONFIG_KEY_0", "user.name"},
                   {"PATH", "/first"},
                   {"UNMANAGED", "x"},
                   {"GIT_CONFIG_VALUE_0", "Zir"},
                   {"PATH", "/later"},
                   {"GIT_TERMINAL_PROMPT", "0"},
                   {"TW_PRIVATE_KEY", kSecretHex},
                   {"TW_SERVER_URL", "ws://localhost:3000"}};
  auto servers = tw_harness::build_mcp_servers(cfg, env_of({{"TW_AUTH_TAG", "tag"}}));
  // Only TW_AUTH_TAG keeps its place: the agent's TW_SERVER_URL and TW_PRIVATE_KEY replace the
  // built entries and follow the agent's order, with the key left as hex. Of the two PATH entries
  // the later one wins, and UNMANAGED is dropped.
  EXPECT_EQ(servers[0].env, (std::vector<EnvVar>{{"TW_AUTH_TAG", "tag"},
                                                 {"GIT_CONFIG_COUNT", "1"},
                                                 {"GIT_CONFIG_KEY_0", "user.name"},
                                                 {"GIT_CONFIG_VALUE_0", "Zir"},
                                                 {"PATH", "/later"},
                                                 {"GIT_TERMINAL_PROMPT", "0"},
                                                 {"TW_PRIVATE_KEY", kSecretHex},
                                                 {"TW_SERVER_URL", "ws://localhost:3000"}}));
  // The JSON form keeps the env order and sorts the entry's keys.
  EXPECT_EQ(tw_harness::acp::to_json(servers[0]).dump().substr(0, 40), R"({"args":[],"command":"tw-dev-mcp","env":)");
}

}  // namespace
