#pragma once
// Runs the real `tw` as a process against the loopback relay, with the
// helpers that read what reached the relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace tw_test {

// The relay's own key is fixed so that tests can sign what the relay signs
// (its archived-identities snapshot).
inline KeyPair relay_self_keys() { return seeded_keys(200); }
// Tags as the JSON array an event carries them in.
inline nlohmann::json tagj(nostr::Tags tags) { return nlohmann::json(tags); }

inline FakeRelayOptions process_relay_options() {
  FakeRelayOptions o;
  o.self_secret_hex = relay_self_keys().secret_hex();
  return o;
}

class TwProcessTest : public testing::Test {
 protected:
  using json = nlohmann::json;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tw-process-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::create_symlink(std::filesystem::path(TW_BINARY_DIR) / "tests/tw_cli/tw_cli_test_tw", dir_ / "tw");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  struct Result {
    int code = -1;
    std::string out, err;
    json error() const { return json::parse(err); }
  };

  // `tw` as the agent against the relay; `auth_tag` as TW_AUTH_TAG, `env`
  // added (the variables removed below are unset unless given here),
  // `stdin_text` as standard input (none: /dev/null).
  Result tw(std::vector<std::string> args, std::optional<std::string> auth_tag = std::nullopt,
            std::vector<std::pair<std::string, std::string>> env = {},
            std::optional<std::string> stdin_text = std::nullopt) {
    RunRequest req;
    req.program = (dir_ / "tw").string();
    args.insert(args.begin(), "--relay=" + relay.http_url());
    req.args = std::move(args);
    req.env_remove = {"TW_SERVER_URL", "TW_AUTH_TAG", "TW_GIT_ORIGIN_CHANNEL_ID", "TW_GIT_ORIGIN_AGENT_NAME",
                      "TW_ACP_ALLOWED_CHANNEL_ADD_POLICIES", "LANG"};
    // Its own state folder, away from the user's.
    req.env = {{"TW_PRIVATE_KEY", agent.secret_hex()}, {"XDG_STATE_HOME", (dir_ / "state").string()}};
    if (auth_tag) req.env.push_back({"TW_AUTH_TAG", *auth_tag});
    for (auto& e : env) req.env.push_back(std::move(e));
    req.stdin_text = std::move(stdin_text);
    req.time_limit = std::chrono::seconds(30);
    auto r = run(req);
    EXPECT_TRUE(r.exit_code) << r.spawn_error;
    return {r.exit_code.value_or(-1), r.out, r.err};
  }

  // `tw` with nothing in its environment: no key, no relay.
  Result bare(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    RunRequest req;
    req.program = (dir_ / "tw").string();
    req.args = std::move(args);
    req.clear_env = true;
    req.stdin_text = std::move(stdin_text);
    req.time_limit = std::chrono::seconds(30);
    auto r = run(req);
    EXPECT_TRUE(r.exit_code) << r.spawn_error;
    return {r.exit_code.value_or(-1), r.out, r.err};
  }

  void expect_error(const Result& r, int code, std::string_view message) {
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.error()["message"], message);
  }

  std::vector<json> bodies(std::string_view path) const {
    std::vector<json> out;
    for (const auto& r : relay.requests())
      if (r.path() == path && r.method == "POST") out.push_back(json::parse(r.body));
    return out;
  }
  // The single filter of each /query request (a standing write's read back
  // adds a second one, asking for the version sent by its id).
  std::vector<json> filters() const {
    std::vector<json> out;
    for (const auto& b : bodies("/query")) {
      const bool read_back = b.size() == 2 && b[1].contains("ids");
      EXPECT_TRUE(b.size() == 1u || read_back) << b.dump();
      if (!b.empty()) out.push_back(b[0]);
    }
    return out;
  }
  std::vector<json> posted() const { return bodies("/events"); }
  json posted_event() const {
    auto b = posted();
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? json() : b.back();
  }

  FakeRelay relay{process_relay_options()};
  KeyPair agent = agent_keys();
  KeyPair owner = owner_keys();
  static std::filesystem::path dir_;
};
inline std::filesystem::path TwProcessTest::dir_;

}  // namespace tw_test
