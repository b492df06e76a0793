// The `tw` process: exit codes, stdout and the one JSON error line on
// stderr, and the order of the start-up checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the `tw` binary as a child process and checks what a caller sees: exit code, stdout and
// stderr. The suite makes a link to the binary in a folder named by process id; tw() starts that
// link with a chosen environment, and its Result goes to expect_error() or to direct checks. The
// tests go from help and usage errors, through the order of the key and attestation checks, to
// commands that run without a key. Each test gets its own relay, but the link folder is shared, so
// it must exist from the first tw() call to the last.
class TwProcessTest : public testing::Test {
 protected:
  // The process id keeps two runs at the same time apart. create_symlink throws if the link is
  // already there, so a leftover folder with the same id makes the set-up fail.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("tw-cli-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::create_symlink(fs::path(TW_BINARY_DIR) / "tests/tw_cli/tw_cli_test_tw", dir_ / "tw");
  }
  // remove_all deletes the link itself and does not follow it, so the built binary stays.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  struct Result {
    int code = -1;
    std::string out, err;
    // Parses all of stderr and throws if it is empty or holds other text, so call it after
    // expect_error() has passed.
    nlohmann::json error() const { return nlohmann::json::parse(err); }
  };

  Result tw(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    tw_test::RunRequest req;
    req.program = (dir_ / "tw").string();
    req.args = std::move(args);
    req.env = std::move(env);
    // Values inherited from the developer's shell would change the outcome: a TW_PRIVATE_KEY set
    // there would get the "no key" case past its check.
    req.env_remove = {"TW_SERVER_URL", "TW_PRIVATE_KEY", "TW_AUTH_TAG", "TW_GIT_ORIGIN_CHANNEL_ID",
                      "TW_GIT_ORIGIN_AGENT_NAME"};
    req.time_limit = std::chrono::seconds(30);
    auto r = tw_test::run(req);
    // A function that returns a value cannot use ASSERT, so a failed start is recorded here and
    // the code becomes -1, which no test expects.
    EXPECT_TRUE(r.exit_code) << r.spawn_error;
    return {r.exit_code.value_or(-1), r.out, r.err};
  }

  // One compact JSON object and a line feed on stderr.
  static void expect_error(const Result& r, int code, std::string_view category, std::string_view message_prefix) {
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_EQ(r.out, "");
    // ASSERT leaves only this helper, not the calling test; it stops before the parse below would
    // throw on empty text.
    ASSERT_TRUE(r.err.ends_with("\n"));
    // Line feeds inside a message are escaped in JSON, so even a help text of many lines must give
    // a count of one.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    auto e = r.error();
    // Parsing and dumping again gives the same bytes only if the line has no extra spaces and its
    // keys are in sorted order, as nlohmann::json writes them.
    EXPECT_EQ(e.dump(), r.err.substr(0, r.err.size() - 1));
    EXPECT_EQ(e["error"], category);
    EXPECT_EQ(e["retryable"], false);
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(message_prefix)) << e["message"];
  }

  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  static fs::path dir_;
};
fs::path TwProcessTest::dir_;

}  // namespace

TEST_F(TwProcessTest, BareCommandsAndHelp) {
  auto bare = tw({});
  expect_error(bare, 1, "user_error", "Tarnwick CLI — interact with a Tarnwick relay\n");
  auto bare_msg = bare.error()["message"].get<std::string>();
  EXPECT_NE(bare_msg.find("Usage: tw [OPTIONS] <COMMAND>"), std::string::npos);

  auto help = tw({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  // Same help text both ways: on request it goes to stdout with exit 0, without a command it is
  // the error message with exit 1. Only the final line feed differs.
  EXPECT_EQ(help.out, bare_msg + "\n");

  auto short_help = tw({"-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_TRUE(short_help.out.starts_with("Tarnwick CLI: interact with a Tarnwick relay\n")) << short_help.out;

  auto channels = tw({"channels"});
  expect_error(channels, 1, "user_error", "Create, configure, and manage channels\n\nUsage: tw channels");
  auto help_channels = tw({"help", "channels"});
  EXPECT_EQ(help_channels.code, 0);
  EXPECT_EQ(help_channels.out, channels.error()["message"].get<std::string>() + "\n");

  // Here the message opens with "error: ", unlike the bare commands above, whose message is the
  // help text itself.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--version"},
                                       {"channels", "list", "--format", "compact"},
                                       {"--format", "JSON", "channels", "list"},
                                       {"nosuch"}}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    expect_error(tw(bad), 1, "user_error", "error: ");
  }
}

TEST_F(TwProcessTest, HelpShowsTheRelayVariableButHidesSecrets) {
  auto r = tw({"--help"}, {{"TW_SERVER_URL", "http://relay.test:9"},
                           {"TW_PRIVATE_KEY", agent.secret_hex()},
                           {"TW_AUTH_TAG", "secret-attestation"}});
  EXPECT_EQ(r.code, 0);
  // The relay address is shown with its value, the two secrets by variable name only; the searches
  // below make sure that neither value is printed anywhere.
  EXPECT_NE(r.out.find("[env: TW_SERVER_URL=http://relay.test:9]"), std::string::npos);
  EXPECT_NE(r.out.find("[env: TW_PRIVATE_KEY]"), std::string::npos);
  EXPECT_NE(r.out.find("[env: TW_AUTH_TAG]"), std::string::npos);
  EXPECT_EQ(r.out.find(agent.secret_hex()), std::string::npos);
  EXPECT_EQ(r.out.find("secret-attestation"), std::string::npos);
}

TEST_F(TwProcessTest, StartUpChecksInOrder) {
  auto att = tw_test::make_attestation(owner, agent, "kind=9&created_at<4000000000");
  const std::string& own_sig_owner = att.tag[1];
  // The four pieces without their quotes and with uneven white space, which `tw` is expected to
  // accept.
  std::string mangled = "[" + att.tag[0] + ", " + att.tag[1] + " ,  " + att.tag[2] + ",\t" + att.tag[3] + "]";
  std::string three = "[auth, " + att.tag[1] + ", " + att.tag[3] + "]";
  // Replaces the closing bracket with ",]", which leaves an empty fifth piece.
  std::string five = mangled.substr(0, mangled.size() - 1) + ",]";
  std::string quoted = "[auth, \"" + att.tag[1] + ", " + att.tag[2] + ", " + att.tag[3] + "]";
  auto other_agent = tw_test::agent_keys();
  // Well formed, but made for another key pair, so it gets past the format check and fails only at
  // verification.
  auto foreign = tw_test::make_attestation(owner, other_agent, "");
  const std::string key = agent.secret_hex();
  const std::string relay_arg = "--relay=" + relay.http_url() + "/";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string category, message;
  };
  // Past the key and attestation checks the command runs: here it stops
  // at its own argument check, before any request.
  const std::string stops_at_its_check = "invalid UUID: nope";
  // Exit 3 means a start-up check stopped the run, exit 1 that all of them passed. Where two
  // inputs are bad, the expected category shows which check comes first. The bad key drops its
  // first character and gains an "x", so its length stays right. An empty attestation counts as
  // none, but one of white space only is malformed.
  std::vector<Case> cases = {
      {"no key", {}, 3, "auth_error", "auth error: TW_PRIVATE_KEY is required (use --private-key or set env var)"},
      {"no key, bad attestation", {{"TW_AUTH_TAG", "garbage"}}, 3, "auth_error",
       "auth error: TW_PRIVATE_KEY is required"},
      {"empty key", {{"TW_PRIVATE_KEY", ""}}, 3, "key_error", "key error: invalid TW_PRIVATE_KEY: "},
      {"bad key before bad attestation", {{"TW_PRIVATE_KEY", key.substr(1) + "x"}, {"TW_AUTH_TAG", "garbage"}}, 3,
       "key_error", "key error: invalid TW_PRIVATE_KEY: "},
      {"no attestation", {{"TW_PRIVATE_KEY", key}}, 1, "user_error", stops_at_its_check},
      {"empty attestation is none", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", ""}}, 1, "user_error", stops_at_its_check},
      {"quoted attestation", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", "\n " + att.json + " \n"}}, 1, "user_error", stops_at_its_check},
      {"mangled attestation repaired", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", mangled}}, 1, "user_error", stops_at_its_check},
      {"three pieces", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", three}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG is malformed: "},
      {"five pieces", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", five}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG is malformed: "},
      {"a quote in a piece", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", quoted}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG is malformed: "},
      {"white space only", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", "  \n "}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG is malformed: "},
      {"an object", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", "{\"auth\":1}"}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG is malformed: "},
      {"another agent's attestation", {{"TW_PRIVATE_KEY", key}, {"TW_AUTH_TAG", foreign.json}}, 3, "auth_error",
       "auth error: TW_AUTH_TAG verification failed for pubkey " + agent.pubkey + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tw({relay_arg, "channels", "get", "--channel", "nope"}, c.env);
    // The search after this leaves out the key's first character, because the remaining text is
    // part of both the good key and the spoiled one.
    expect_error(r, c.code, c.category, c.message);
    // Key texts never appear in errors.
    EXPECT_EQ(r.err.find(key.substr(1)), std::string::npos);
  }
  (void)own_sig_owner;
  // The flag wins over the environment, and its empty text is a key error too.
  expect_error(tw({relay_arg, "--private-key", "", "channels", "get", "--channel", "nope"}, {{"TW_PRIVATE_KEY", key}}), 3, "key_error",
               "key error: invalid TW_PRIVATE_KEY: ");
  // No case, not even those that pass the start-up checks, may have sent anything to the relay.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(TwProcessTest, LocalCommandsNeedNoKeyOrRelay) {
  // Both values are unusable, so a local command that looked at either one would fail with exit 3
  // instead of the results below.
  const std::vector<std::pair<std::string, std::string>> bad_identity = {{"TW_AUTH_TAG", "garbage"},
                                                                         {"TW_PRIVATE_KEY", "not-a-key"}};
  // Reaches the pack's own path check, before any key check.
  expect_error(tw({"--relay=http://127.0.0.1:1", "pack", "validate", "/nonexistent/tw-pack"}, bad_identity), 1,
               "user_error", "path does not exist: /nonexistent/tw-pack");
  auto wf = tw({"--relay=http://127.0.0.1:1", "workflows", "validate", "--yaml",
                "name: x\ntrigger: {on: webhook}\nsteps: [{id: a, action: delay, duration: 1m}]\n"},
               bad_identity);
  EXPECT_EQ(wf.code, 0) << wf.err;
  EXPECT_EQ(wf.out, "{\"name\":\"x\",\"schedule\":null,\"trigger\":{\"on\":\"webhook\"},\"valid\":true}\n");
  // The counterpart: in the same command group, `list` does need a key. The channel is a
  // well-formed UUID, so the missing key is what stops it.
  expect_error(tw({"workflows", "list", "--channel", "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}), 3, "auth_error",
               "auth error: TW_PRIVATE_KEY is required");
}
