// The harness service: its start-up watermark and owner commands, and the
// whole program against tw-fake-relay and the fake agent, from start-up to a
// signal's shutdown.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../acp/test_util.hpp"
#include "platform/net/http.hpp"
#include "nostr/nip19.hpp"
#include "platform/utf8.hpp"
#include "support/factories.hpp"
#include "support/subprocess.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/service/entry.hpp"
#include "tw_harness/service/service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const auto kServiceChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kRelaySecret = std::string(62, '0') + "3c";

// Polls `pred` until it holds or 60 s pass (many times what the program
// needs on a loaded machine): whether it came.
bool program_reaches(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(HarnessService, StartupWatermark) {
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> floor;
    std::uint64_t watermark;
  };
  const std::vector<Case> cases = {
      {3600, std::nullopt, 3600},  // no floor: now
      {3600, 0, 2700},             // an old floor is raised to 15 minutes back
      {3600, 3601, 3600},          // a floor in the future is ignored
      {3600, 3540, 3540},          // now - 60 is kept
      {3600, 2700, 2700},          // exactly 15 minutes back
      {100, 0, 0},                 // a clock under 15 minutes past the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw_harness::startup_watermark(c.now, c.floor), c.watermark) << c.now << " " << c.floor.value_or(0);
  }
}

TEST(HarnessService, OwnerControlCommands) {
  auto agent = tw_test::agent_keys();
  auto owner = tw_test::owner_keys();
  struct Case {
    const char* name;
    std::uint16_t kind;
    std::string content;
    std::vector<std::vector<std::string>> tags;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", 9, "!shutdown", {{"p", agent.pubkey}}, true},
      {"white space around", 9, " \n!shutdown\t ", {{"p", agent.pubkey}}, true},
      {"capital letter", 9, "!Shutdown", {{"p", agent.pubkey}}, false},
      {"no p tag", 9, "!shutdown", {}, false},
      {"another agent", 9, "!shutdown", {{"p", owner.pubkey}}, false},
      {"p tag without a value", 9, "!shutdown", {{"p"}}, false},
      {"more words", 9, "!shutdown now", {{"p", agent.pubkey}}, false},
      {"other kind", 7, "!shutdown", {{"p", agent.pubkey}}, false},
  };
  for (const auto& c : cases) {
    auto e = tw_test::make_event(owner, c.kind, c.content, c.tags);
    EXPECT_EQ(tw_harness::is_owner_control_command(e, e.kind, "!shutdown", agent.pubkey), c.accepted) << c.name;
  }
}

// The program against the fake relay program and the fake agent.
class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw-service-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directory(dir / "pids");
    fs::create_directory(dir / "tmp");
    fs::create_directory(dir / "run");
    std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}}.dump();
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& p : made_outside) fs::remove_all(p, ec);
    fs::remove_all(dir);
  }

  // The harness of `as` (the fixture's agent by default) with the agent
  // script `script` (agent.json by default). TMPDIR and XDG_RUNTIME_DIR are
  // the test's own, shared by the harnesses of one test.
  tw_test::StartedProcess harness(const std::string& relay_url, std::vector<std::string> extra = {},
                                  std::optional<std::string> log_level = "tw_harness=debug",
                                  const tw_test::KeyPair* as = nullptr, std::optional<fs::path> script = {}) {
    std::vector<std::string> args = {"--relay-url", relay_url, "--agent-owner", owner.pubkey,
                                     "--agent-command", agent_command,
                                     "--agent-args", script.value_or(dir / "agent.json").string(), "--agents", agents};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::pair<std::string, std::string>> env = {{"TW_PRIVATE_KEY", key_text.value_or((as ? *as : agent).secret_hex())},
                                                            {"NO_COLOR", "1"},
                                                            {"TMPDIR", (dir / "tmp").string()},
                                                            {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                            {"XDG_STATE_HOME", (dir / "state").string()}};
    std::vector<std::string> env_remove = {"TW_AUTH_TAG", "TW_ACP_PRIVATE_KEY", "TW_ACP_SETUP_PAYLOAD"};
    if (log_level) {
      env.emplace_back("SPDLOG_LEVEL", *log_level);
    } else {
      env_remove.push_back("SPDLOG_LEVEL");
    }
    for (const auto& [name, value] : env_set) {
      std::erase_if(env, [&](const auto& e) { return e.first == name; });
      env.emplace_back(name, value);
    }
    for (const auto& name : env_drop) {
      std::erase_if(env, [&](const auto& e) { return e.first == name; });
      env_remove.push_back(name);
    }
    std::string program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness";
    if (as_user) {
      // Another user's harness: the same program under that user's ids.
      const std::string uid = std::to_string(*as_user);
      args.insert(args.begin(), {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", program});
      program = "/usr/bin/setpriv";
    }
    if (!launcher.empty()) {
      // The harness run by another program (a private mount namespace).
      args.insert(args.begin(), program);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      program = launcher.front();
    }
    if (stderr_to || stdout_to) {
      // The harness's stderr or stdout goes where the test says (a pipe it reads late).
      std::string redirect;
      if (stdout_to) redirect += " >\"" + stdout_to->string() + "\"";
      if (stderr_to) redirect += " 2>\"" + stderr_to->string() + "\"";
      args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\"" + redirect, program});
      program = "/bin/sh";
    }
    return tw_test::StartedProcess::start({.program = program,
                                           .args = args,
                                           .env = env,
                                           .env_remove = env_remove,
                                           .time_limit = 120s});
  }
  std::set<fs::path> git_dirs() const {
    std::set<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) {
      if (e.path().filename().string().starts_with("tw-harness-git-")) found.insert(e.path());
    }
    return found;
  }
  bool git_dirs_left() const { return !git_dirs().empty(); }
  // The fake relay program with the relay key below, and a client for its HTTP port.
  struct RelayProgram {
    tw_test::StartedProcess process;
    std::string port;
    platform::http::BlockingClient client;
  };
  static RelayProgram start_relay() {
    auto fake = tw_test::StartedProcess::start({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-relay",
                                                .args = {"--self-secret", kRelaySecret},
                                                .time_limit = 120s});
    EXPECT_TRUE(fake.wait_for_line("", 60s)) << fake.err();
    std::string port = fake.out().substr(0, fake.out().find('\n'));
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.use_env_proxy = false;
    return RelayProgram{std::move(fake), std::move(port), *platform::http::BlockingClient::create(o)};
  }
  // The channel, signed by the relay, with the agent and the owner as
  // members (and `also`).
  void seed_channel(RelayProgram& relay, const std::vector<std::string>& also = {}) const {
    const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kRelaySecret),
                                      nostr::SecretKey::parse(kRelaySecret)->public_key_hex()};
    std::vector<std::vector<std::string>> members = {{"d", kServiceChannel.to_string()}, {"p", agent.pubkey},
                                                     {"p", owner.pubkey}};
    for (const auto& pubkey : also) members.push_back({"p", pubkey});
    for (const auto& e :
         {tw_test::make_event(relay_keys, 39000, "", {{"d", kServiceChannel.to_string()}, {"name", "general"}}),
          tw_test::make_event(relay_keys, 39002, "", members)}) {
      auto r = relay.client.send(platform::http::Request::post("http://127.0.0.1:" + relay.port + "/_admin/seed",
                                                               nostr::to_json(e))
                                     .header("Content-Type", "application/json"));
      ASSERT_TRUE(r && r->status == 200u);
    }
  }
  // The owner's message in the channel, tagging `tagged`.
  void post_mention(RelayProgram& relay, const std::string& text, const std::vector<std::string>& tagged) const {
    const std::string base = "http://127.0.0.1:" + relay.port;
    std::vector<std::vector<std::string>> tags = {{"h", kServiceChannel.to_string()}};
    for (const auto& pubkey : tagged) tags.push_back({"p", pubkey});
    const std::string body = nostr::to_json(tw_test::make_event(owner, 9, text, tags));
    auto r = relay.client.send(platform::http::Request::post(base + "/events", body)
                                   .header("Content-Type", "application/json")
                                   .header("Authorization", tw_test::nip98_header(owner, base + "/events", "POST", body)));
    ASSERT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
  }
  // The lines of a file the fake agent appends to (0 when it is not there).
  static std::size_t lines_in(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // SIGTERM to a running harness, which ends with status 0; its end.
  static tw_test::RunResult stop(tw_test::StartedProcess& h) {
    EXPECT_TRUE(h.send_signal(SIGTERM));
    auto end = h.wait(60s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
    return end;
  }
  // The fake relay program's own clean stop.
  static void stop_relay(RelayProgram& relay) {
    EXPECT_TRUE(relay.process.send_signal(SIGTERM));
    EXPECT_EQ(relay.process.wait(60s).exit_code, 0);
  }
  // Each of `lines` in `text`, in that order.
  static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
      const std::size_t found = text.find(line, at);
      if (found == std::string::npos) {
        ADD_FAILURE() << "missing or out of order: " << line << "\n" << text;
        return;
      }
      at = found;
    }
  }
  void expect_no_agent_left() const {
    for (const auto& e : fs::directory_iterator(dir / "pids")) {
      EXPECT_TRUE(acp_test::wait_gone(std::stol(e.path().filename().string()), false)) << e.path();
    }
  }

  fs::path dir;
  std::string agent_command = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";
  std::string agents = "2";
  std::optional<fs::path> stderr_to;
  std::optional<fs::path> stdout_to;
  std::optional<std::string> key_text;  // TW_PRIVATE_KEY as given, instead of the key's hex
  // The harness's environment changed: variables set (over the fixture's)
  // and variables removed.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_drop;
  std::optional<uid_t> as_user;  // the harness runs as this user (the test runs as root)
  // The program and its first arguments that run the harness, when any.
  std::vector<std::string> launcher;
  // Paths a test made outside its folder, removed at its end.
  std::vector<fs::path> made_outside;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
};

TEST_F(ServiceProgram, StartsInOrderAndStopsOnSigterm) {
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kRelaySecret),
                                    nostr::SecretKey::parse(kRelaySecret)->public_key_hex()};
  auto relay = start_relay();
  auto& client = relay.client;
  const std::string port = relay.port;
  for (const auto& e : {tw_test::make_event(relay_keys, 39000, "", {{"d", kServiceChannel.to_string()}, {"name", "general"}}),
                        tw_test::make_event(relay_keys, 39002, "", {{"d", kServiceChannel.to_string()}, {"p", agent.pubkey}})}) {
    auto r = client.send(platform::http::Request::post("http://127.0.0.1:" + port + "/_admin/seed", nostr::to_json(e))
                             .header("Content-Type", "application/json"));
    ASSERT_TRUE(r && r->status == 200u);
  }

  auto h = harness("ws://127.0.0.1:" + port);
  ASSERT_TRUE(h.wait_for_line("presence set to online", 60s)) << h.out() << h.err();
  // Start-up in its order.
  const std::vector<std::string> order = {"tw-harness starting: ",
                                          "agent_pool_ready agents=2",
                                          "connected to relay at ws://127.0.0.1:" + port,
                                          "subscribed to membership notifications",
                                          "agent owner: " + owner.pubkey,
                                          "discovered 1 channel(s)",
                                          "subscribed to channel " + kServiceChannel.to_string(),
                                          "presence set to online"};
  expect_in_order(h.out(), order);
  EXPECT_TRUE(git_dirs_left());

  ASSERT_TRUE(h.send_signal(SIGTERM));
  // A second signal during the shutdown changes nothing.
  (void)h.send_signal(SIGTERM);
  auto end = h.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
  expect_in_order(end.out, {"shutting down", "shutdown: waiting for in-flight prompts", "presence set to offline",
                            "tw-harness stopped"});
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
  stop_relay(relay);
}

// Membership notices move subscriptions only when the relay signed them; the
// owner's "!shutdown" (tagging the agent) ends the service like a signal.
TEST_F(ServiceProgram, MembershipNoticesAndTheOwnersShutdown) {
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kRelaySecret),
                                    nostr::SecretKey::parse(kRelaySecret)->public_key_hex()};
  auto relay = start_relay();
  auto& client = relay.client;
  const std::string port = relay.port;
  const std::string base = "http://127.0.0.1:" + port;
  auto submit = [&](const tw_test::KeyPair& by, const nostr::Event& e) {
    const std::string body = nostr::to_json(e);
    auto r = client.send(platform::http::Request::post(base + "/events", body)
                             .header("Content-Type", "application/json")
                             .header("Authorization", tw_test::nip98_header(by, base + "/events", "POST", body)));
    ASSERT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
  };
  auto h = harness("ws://127.0.0.1:" + port, {"--no-presence"});
  ASSERT_TRUE(h.wait_for_line("discovered 0 channel(s)", 60s)) << h.out() << h.err();

  const auto other = *platform::uuid::Uuid::parse("4f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // Signed by a channel member, not by the relay: dropped.
  submit(owner, tw_test::make_event(owner, 44100, "", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  ASSERT_TRUE(h.wait_for_line("dropping membership notification", 60s)) << h.out();
  EXPECT_EQ(h.out().find("subscribing to new channel"), std::string::npos);
  submit(relay_keys, tw_test::make_event(relay_keys, 44100, "", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  ASSERT_TRUE(h.wait_for_line("membership notification: subscribing to new channel channel_id=" + other.to_string(),
                              30s))
      << h.out();

  // "!shutdown" from someone else is an ordinary message; from the owner it ends the service.
  const auto stranger = tw_test::owner_keys();
  submit(stranger, tw_test::make_event(stranger, 9, "!shutdown", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  submit(owner, tw_test::make_event(owner, 9, " !shutdown\n", {{"h", other.to_string()}, {"p", agent.pubkey}}));
  auto end = h.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
  const std::size_t command = end.out.find("shutdown command from owner: exiting gracefully");
  ASSERT_NE(command, std::string::npos) << end.out;
  EXPECT_NE(end.out.find("sender=" + owner.pubkey, command), std::string::npos);
  EXPECT_NE(end.out.find("tw-harness stopped", command), std::string::npos);
  EXPECT_EQ(end.out.find("presence set to offline"), std::string::npos);  // --no-presence
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
  stop_relay(relay);
}

// A lazy pool starts no agent before there is work, and its service stops
// cleanly while the pool sleeps.
TEST_F(ServiceProgram, LazyPoolStartsNoAgentBeforeWork) {
  auto relay = start_relay();
  auto h = harness("ws://127.0.0.1:" + relay.port, {"--lazy-pool", "--idle-pool-sleep", "60", "--no-presence"});
  ASSERT_TRUE(h.wait_for_line("discovered 0 channel(s)", 60s)) << h.out() << h.err();
  EXPECT_EQ(h.out().find("agent_pool_ready"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "pids"));
  auto end = stop(h);
  EXPECT_NE(end.out.find("tw-harness stopped"), std::string::npos) << end.out;
  EXPECT_TRUE(fs::is_empty(dir / "pids"));
  EXPECT_FALSE(git_dirs_left());
  stop_relay(relay);
}

// A signal while the eager pool's agents are still initialising abandons
// the start-up: exit 0, no shutdown sequence, no agent and no git directory left.
TEST_F(ServiceProgram, SigtermDuringEagerStartup) {
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()},
                                            {"methods", {{"initialize", {{"silent", true}}}}}}
                                           .dump();
  // The pool starts before the relay connection: no relay needed.
  auto h = harness("ws://127.0.0.1:9", {"--no-presence"});
  ASSERT_TRUE(program_reaches([&] { return !fs::is_empty(dir / "pids"); })) << "an agent to start\n" << h.out() << h.err();
  EXPECT_TRUE(git_dirs_left());
  auto end = stop(h);
  EXPECT_EQ(end.out.find("agent_pool_ready"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("tw-harness stopped"), std::string::npos) << end.out;
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
}

// Three agents each leave a process in a session of its own that holds
// their stderr open: SIGTERM still ends the harness, with status 0, once the
// agents' stderr is drained (under one deadline for all of them, which the
// client's own test proves on its clock), and every agent's last line has
// reached the harness's stderr.
TEST_F(ServiceProgram, SigtermWaitsForEveryAgentsStderrTogether) {
  auto relay = start_relay();
  agent_command = (dir / "agent.sh").string();
  acp_test::write_stderr_holding_agent(agent_command, dir / "held");
  acp_test::StderrHolders holders{dir / "held"};
  agents = "3";

  auto h = harness("ws://127.0.0.1:" + relay.port, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(h.wait_for_line("discovered 0 channel(s)", 60s)) << h.out() << h.err();
  ASSERT_NE(h.out().find("agent_pool_ready agents=3"), std::string::npos) << h.out();
  ASSERT_EQ(std::distance(fs::directory_iterator(dir / "held"), fs::directory_iterator()), 3);
  auto end = stop(h);
  EXPECT_NE(end.out.find("tw-harness stopped"), std::string::npos) << end.out;
  std::size_t agents_seen = 0;
  for (const auto& e : fs::directory_iterator(dir / "pids")) {
    ++agents_seen;
    EXPECT_NE(end.err.find("last line of agent " + e.path().filename().string() + "\n"), std::string::npos)
        << e.path() << "\n" << end.err;
  }
  EXPECT_EQ(agents_seen, 3u);
  expect_no_agent_left();
  stop_relay(relay);
}

// Nothing reads the harness's stderr while one agent writes 20 MiB of lines
// holding the key to its stderr: the harness goes on (the other work
// reaches an agent: start-up, a prompt for a message; the observer frame
// telling of that turn reaches the relay), and once its stderr is read again
// it shows how many lines of which agent were dropped, and no form of the
// key. The test waits for events, not for the outlet's second of no reading
// nor its exit flush: the agent marks the end of its flood (all of it went
// through the harness, far more than its buffer holds, so lines were
// dropped whenever the stall was seen), and the notice is read before the
// signal, not left to the second the exit grants.
TEST_F(ServiceProgram, UnreadStderrStallsNothing) {
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kRelaySecret),
                                    nostr::SecretKey::parse(kRelaySecret)->public_key_hex()};
  auto relay = start_relay();
  const std::string port = relay.port;
  const std::string base = "http://127.0.0.1:" + port;
  for (const auto& e :
       {tw_test::make_event(relay_keys, 39000, "", {{"d", kServiceChannel.to_string()}, {"name", "general"}}),
        tw_test::make_event(relay_keys, 39002, "",
                            {{"d", kServiceChannel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}})}) {
    auto r = relay.client.send(platform::http::Request::post(base + "/_admin/seed", nostr::to_json(e))
                                   .header("Content-Type", "application/json"));
    ASSERT_TRUE(r && r->status == 200u);
  }
  const std::string hex = agent.secret_hex();
  const std::string upper = platform::utf8::to_ascii_upper(hex);
  const std::string nsec = nostr::nip19::encode_nsec(*nostr::SecretKey::parse(hex));
  const fs::path stamps = dir / "prompt_stamps";
  const fs::path flooded = dir / "flooded";
  std::ofstream(dir / "agent.json")
      << json{{"pid_dir", (dir / "pids").string()},
              {"prompt_stamps", stamps.string()},
              {"on_start",
               {{{"nth",
                  {{"counter", (dir / "starts").string()},
                   {"n", 1},
                   {"then",
                    {{{"stderr_lines", {{"n", 80 * 1024}, {"text", "noise " + hex + " " + upper + " " + nsec + std::string(60, '.')}}}},
                     {{"stamp", flooded.string()}}}}}}}}}}
             .dump();
  // A pipe the test opens first and reads only later.
  const fs::path fifo = dir / "stderr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int err_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(err_fd, 0);
  stderr_to = fifo;
  auto h = harness("ws://127.0.0.1:" + port, {"--no-presence", "--relay-observer"}, "tw_harness=info");
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s))
      << "the harness did not come up while its stderr was unread\n" << h.out();

  const std::string body = nostr::to_json(
      tw_test::make_event(owner, 9, "hello", {{"h", kServiceChannel.to_string()}, {"p", agent.pubkey}}));
  auto posted = relay.client.send(platform::http::Request::post(base + "/events", body)
                                      .header("Content-Type", "application/json")
                                      .header("Authorization", tw_test::nip98_header(owner, base + "/events", "POST", body)));
  ASSERT_TRUE(posted && posted->status == 200u) << (posted ? posted->body : posted.error().chain_text());
  auto stamped = [&] {
    std::ifstream in(stamps);
    std::string line;
    return static_cast<bool>(std::getline(in, line));
  };
  ASSERT_TRUE(program_reaches(stamped)) << "the prompt never reached an agent while the harness's stderr was unread\n" << h.out();
  // The observer events of the owner's frames that the relay has taken.
  auto observed_turn = [&] {
    auto log = relay.client.send(platform::http::Request::get(base + "/_admin/log"));
    if (!log || log->status != 200u) return false;
    const json frames = json::parse(log->body)["frames"];
    for (const auto& f : frames) {
      if (!f["incoming"].get<bool>()) continue;
      auto frame = json::parse(f["text"].get<std::string>(), nullptr, false);
      if (!frame.is_array() || frame.size() < 2 || frame[0] != "EVENT") continue;
      auto e = nostr::event_from_json(frame[1].dump());
      if (!e || e->kind != 24200) continue;
      auto plain = tw_core::observer::decrypt_observer_payload(owner.secret, *e);
      if (!plain) continue;
      json events = (*plain)["kind"] == "batch" ? (*plain)["payload"]["events"] : json::array({*plain});
      for (const auto& x : events) {
        if (x["kind"] == "turn_started" && x["channelId"] == kServiceChannel.to_string()) return true;
      }
    }
    return false;
  };
  // Frames leave about once a second.
  ASSERT_TRUE(program_reaches(observed_turn)) << "no observer frame of the turn reached the relay while the harness's stderr was unread\n"
                               << h.out();

  ASSERT_TRUE(program_reaches([&] { return fs::exists(flooded); }))
      << "the agent's whole stderr to pass through the harness while its stderr was unread\n" << h.out();

  // Reading resumes; the count of dropped lines comes while the harness runs.
  ::fcntl(err_fd, F_SETFL, 0);
  std::mutex mutex;
  std::string err;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      err.append(buf, static_cast<std::size_t>(n));
    }
  });
  const std::string told_text = " stderr dropped: the harness's stderr was not being read\n";
  const bool told_before_signal = program_reaches([&] {
    std::lock_guard lock(mutex);
    return err.find(told_text) != std::string::npos;
  });
  EXPECT_TRUE(told_before_signal) << "the count of dropped lines once stderr is read";
  ASSERT_TRUE(h.send_signal(SIGTERM));
  auto end = h.wait(60s);
  reader.join();
  ::close(err_fd);
  EXPECT_EQ(end.exit_code, 0) << end.out;
  const std::size_t told = err.find(told_text);
  ASSERT_NE(told, std::string::npos) << err.substr(0, 300);
  const std::size_t line_start = err.rfind('\n', told) + 1;
  unsigned long long count = 0;
  unsigned index = 0, pid = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + line_start, "tw-harness: %llu lines of agent %u (pid %u)", &count, &index, &pid), 3)
      << err.substr(line_start, 200);
  EXPECT_GT(count, 0u);
  EXPECT_LT(index, 2u);
  const std::string lower = platform::utf8::to_ascii_lower(err);
  EXPECT_EQ(lower.find(hex), std::string::npos);
  EXPECT_EQ(lower.find(platform::utf8::to_ascii_lower(nsec)), std::string::npos);
  EXPECT_NE(err.find("noise *** *** ***"), std::string::npos);
  expect_no_agent_left();
  stop_relay(relay);
}

// Nothing reads the harness's stdout (its log) while an agent streams
// 60,000 updates, each logged, far more than the pipe and the log's buffer
// hold: the harness serves on (a second message reaches the agent), and
// SIGTERM or the owner's "!shutdown" ends it, with status 0, while stdout is
// still unread; or reading resumes, and one line tells how many log lines
// were dropped, every line that came out whole.
TEST_F(ServiceProgram, UnreadStdoutStallsNothing) {
  enum class End { read_then_sigterm, sigterm_unread, shutdown_unread };
  for (const End how : {End::read_then_sigterm, End::sigterm_unread, End::shutdown_unread}) {
    SCOPED_TRACE(how == End::read_then_sigterm ? "read, then SIGTERM"
                 : how == End::sigterm_unread  ? "SIGTERM while unread"
                                               : "\"!shutdown\" while unread");
    auto relay = start_relay();
    const std::string base = "http://127.0.0.1:" + relay.port;
    seed_channel(relay);
    // Only this round's agents are looked for: an earlier round's pid may
    // belong to another process by now.
    fs::remove_all(dir / "pids");
    fs::create_directory(dir / "pids");
    const fs::path stamps = dir / "prompt_stamps";
    fs::remove(stamps);
    fs::remove(dir / "prompts");
    const std::string pad(40, '.');
    const json flood = {{"updates",
                         {{"n", 60000},
                          {"update",
                           {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-{i}-" + pad}, {"status", "in_progress"}}}}}};
    std::ofstream(dir / "agent.json")
        << json{{"pid_dir", (dir / "pids").string()},
                {"prompt_stamps", stamps.string()},
                {"methods",
                 {{"session/prompt",
                   {{"steps", {{{"nth", {{"counter", (dir / "prompts").string()}, {"n", 1}, {"then", {flood}}}}}}},
                    {"result", {{"stopReason", "end_turn"}}}}}}}}
               .dump();
    // A pipe the test opens first and reads only later.
    const fs::path fifo = dir / "stdout";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int out_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out_fd, 0);
    stdout_to = fifo;
    // The second message waits for the flood's turn: steered in, it would
    // cancel the turn, and an agent still flooding past the cancel's grace
    // (a loaded machine) is ended with updates it never sent, which no count
    // of dropped lines could cover.
    auto h = harness("ws://127.0.0.1:" + relay.port, {"--no-presence", "--multiple-event-handling", "queue"},
                     "tw_harness=info,acp=info");
    auto relay_saw = [&](const std::string& a, const std::string& b) {
      auto log = relay.client.send(platform::http::Request::get(base + "/_admin/log"));
      if (!log || log->status != 200u) return false;
      const json frames = json::parse(log->body)["frames"];
      for (const auto& f : frames) {
        const std::string text = f["text"].get<std::string>();
        if (f["incoming"].get<bool>() && text.find(a) != std::string::npos && text.find(b) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(program_reaches([&] { return relay_saw("\"REQ\"", kServiceChannel.to_string()); }))
        << "the harness to subscribe to the channel while its stdout is unread\n" << h.err();
    auto post = [&](const std::string& text) {
      const std::string body =
          nostr::to_json(tw_test::make_event(owner, 9, text, {{"h", kServiceChannel.to_string()}, {"p", agent.pubkey}}));
      auto r = relay.client.send(platform::http::Request::post(base + "/events", body)
                                     .header("Content-Type", "application/json")
                                     .header("Authorization", tw_test::nip98_header(owner, base + "/events", "POST", body)));
      ASSERT_TRUE(r && r->status == 200u) << (r ? r->body : r.error().chain_text());
    };
    auto prompts = [&] {
      std::ifstream in(stamps);
      std::size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    };
    post("flood");
    ASSERT_TRUE(program_reaches([&] { return prompts() >= 1; })) << "the first prompt to reach the agent\n" << h.err();
    // Taken in turn once the flood's turn has ended.
    post("after the flood");
    ASSERT_TRUE(program_reaches([&] { return prompts() >= 2; }))
        << "the second prompt to reach the agent while the harness's stdout was unread\n" << h.err();

    std::mutex mutex;
    std::string out;
    bool done = false;
    std::thread reader;
    auto start_reading = [&] {
      ::fcntl(out_fd, F_SETFL, 0);
      reader = std::thread([&] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::read(out_fd, buf, sizeof buf);
          std::lock_guard lock(mutex);
          if (n <= 0) break;
          out.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex);
        done = true;
      });
    };
    const std::string told_text = " log lines dropped: stdout was not being read";
    if (how == End::read_then_sigterm) {
      start_reading();
      ASSERT_TRUE(program_reaches([&] {
        std::lock_guard lock(mutex);
        return out.find(told_text) != std::string::npos;
      })) << "the count of dropped lines once stdout is read";
      ASSERT_TRUE(h.send_signal(SIGTERM));
    } else if (how == End::sigterm_unread) {
      ASSERT_TRUE(h.send_signal(SIGTERM));
    } else {
      post("!shutdown");
    }
    auto end = h.wait(60s);
    EXPECT_FALSE(end.timed_out) << "the harness to end";
    EXPECT_EQ(end.exit_code, 0) << end.err;
    if (how != End::read_then_sigterm) start_reading();
    reader.join();
    ::close(out_fd);
    ASSERT_TRUE(done);
    expect_no_agent_left();
    stop_relay(relay);
    if (how != End::read_then_sigterm) continue;

    // Every line whole: a log line, and each update's line with its whole
    // call id, in order; the count told covers at least the updates missing.
    std::uint64_t told = 0;
    int next = 0;
    std::uint64_t missing = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t nl = out.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "a last line without its end: " << out.substr(at, 200);
      const std::string line = out.substr(at, nl - at);
      at = nl + 1;
      ASSERT_TRUE(line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z') << line;
      const std::size_t update = line.find(" INFO acp::tool: tool_call_update: call-");
      if (update != std::string::npos) {
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + update, " INFO acp::tool: tool_call_update: call-%d-", &n), 1) << line;
        ASSERT_TRUE(line.ends_with("call-" + std::to_string(n) + "-" + pad + " \u2192 in_progress")) << line;
        ASSERT_GE(n, next) << line;
        missing += static_cast<std::uint64_t>(n - next);
        next = n + 1;
      } else if (const std::size_t t = line.find(told_text); t != std::string::npos) {
        unsigned long long count = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(' ', t - 1) + 1, "%llu", &count), 1) << line;
        told += count;
      }
    }
    missing += static_cast<std::uint64_t>(60000 - next);
    EXPECT_GT(told, 0u);
    EXPECT_GE(told, missing);
  }
}

TEST_F(ServiceProgram, RelayConnectErrorEndsStartup) {
  // A port nobody listens on.
  auto h = harness("ws://127.0.0.1:9", {"--no-presence"});
  auto end = h.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_TRUE(end.err.starts_with("Error: relay connect error: ")) << end.err;
  EXPECT_EQ(end.out.find("presence set to online"), std::string::npos);
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
}

// A TMPDIR the private git directory cannot be made in ends the start with
// the step and the path named, before any agent or relay connection.
TEST_F(ServiceProgram, UnusableTmpdirNamesTheStepAndThePath) {
  fs::create_directory_symlink(dir / "removed", dir / "dangling");
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    const char* name;
    fs::path tmpdir;
    std::string cause;
  } cases[] = {
      {"missing", dir / "missing", "No such file or directory (os error 2)"},
      {"dangling link", dir / "dangling", "No such file or directory (os error 2)"},
      {"a file", dir / "a-file", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto end = tw_test::run({.program = std::string(TW_BINARY_DIR) + "/src/programs/tw-harness",
                             .args = {"--relay-url", "ws://127.0.0.1:9", "--agent-owner", owner.pubkey,
                                      "--agent-command", std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent",
                                      "--agent-args", (dir / "agent.json").string()},
                             .env = {{"TW_PRIVATE_KEY", agent.secret_hex()}, {"NO_COLOR", "1"},
                                     {"TMPDIR", c.tmpdir.string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()}},
                             .env_remove = {"TW_AUTH_TAG", "TW_ACP_PRIVATE_KEY", "TW_ACP_SETUP_PAYLOAD"},
                             .time_limit = 60s});
    EXPECT_EQ(end.exit_code, 1) << c.name << ": " << end.err;
    EXPECT_EQ(end.err, "Error: failed to create the private temp directory for the agents' git setup under TMPDIR=" +
                           c.tmpdir.string() + ": " + c.cause + "\n")
        << c.name;
    EXPECT_EQ(end.out.find("connected to relay"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "pids"));
}

// Without SPDLOG_LEVEL the harness shows INFO of its own targets and of the
// pool's, but neither DEBUG nor the ACP wire targets; a set SPDLOG_LEVEL
// replaces that filter.
TEST_F(ServiceProgram, DefaultLogFilter) {
  struct Case {
    const char* name;
    std::optional<std::string> level;
    bool pool_info;   // pool::session "created session …"
    bool debug;       // tw_harness::relay "queued subscribe for channel …"
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, true, false},
      {"set", "tw_harness=debug", false, true},
  };
  const tw_test::KeyPair relay_keys{*nostr::SecretKey::parse(kRelaySecret),
                                    nostr::SecretKey::parse(kRelaySecret)->public_key_hex()};
  for (const auto& c : cases) {
    const fs::path input = dir / (std::string(c.name) + "-input.log");
    std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}, {"log_input", input.string()}}.dump();
    auto relay = start_relay();
    const std::string base = "http://127.0.0.1:" + relay.port;
    for (const auto& e :
         {tw_test::make_event(relay_keys, 39000, "", {{"d", kServiceChannel.to_string()}, {"name", "general"}}),
          tw_test::make_event(relay_keys, 39002, "", {{"d", kServiceChannel.to_string()}, {"p", agent.pubkey}, {"p", owner.pubkey}})}) {
      auto r = relay.client.send(platform::http::Request::post(base + "/_admin/seed", nostr::to_json(e))
                                     .header("Content-Type", "application/json"));
      ASSERT_TRUE(r && r->status == 200u);
    }
    auto h = harness("ws://127.0.0.1:" + relay.port, {"--no-presence"}, c.level);
    ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << c.name << h.out() << h.err();
    const auto message = tw_test::make_event(owner, 9, "hello", {{"h", kServiceChannel.to_string()}, {"p", agent.pubkey}});
    const std::string body = nostr::to_json(message);
    auto r = relay.client.send(platform::http::Request::post(base + "/events", body)
                                   .header("Content-Type", "application/json")
                                   .header("Authorization", tw_test::nip98_header(owner, base + "/events", "POST", body)));
    ASSERT_TRUE(r && r->status == 200u);
    auto prompted = [&] {
      std::ifstream in(input);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("\"session/prompt\"") != std::string::npos;
    };
    ASSERT_TRUE(program_reaches(prompted)) << "the agent to be prompted: " << c.name << h.out();
    auto end = stop(h);
    EXPECT_NE(end.out.find("tw-harness starting: "), std::string::npos) << c.name << end.out;
    EXPECT_EQ(end.out.find("created session ") != std::string::npos, c.pool_info) << c.name << end.out;
    EXPECT_EQ(end.out.find("queued subscribe for channel") != std::string::npos, c.debug) << c.name << end.out;
    EXPECT_EQ(end.out.find("session created: "), std::string::npos) << c.name << end.out;  // acp::session
    expect_no_agent_left();
    stop_relay(relay);
  }
}

// The agent is killed three times within a minute, each time in a turn: the
// third crash opens its circuit, no agent is left, and the harness stops in
// its orderly way but with a failure status, so a supervisor that restarts
// failed services brings it back.
TEST_F(ServiceProgram, AgentKilledThreeTimesEndsInFailure) {
  auto relay = start_relay();
  seed_channel(relay);
  agents = "1";
  const fs::path stamps = dir / "prompt_stamps";
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()},
                                            {"prompt_stamps", stamps.string()},
                                            {"methods", {{"session/prompt", {{"silent", true}}}}}}
                                           .dump();
  auto h = harness("ws://127.0.0.1:" + relay.port, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << h.out() << h.err();
  post_mention(relay, "hello", {agent.pubkey});
  std::set<long> killed;
  for (std::size_t turn = 1; turn <= 3; ++turn) {
    // The turn has reached the agent; the one agent not yet killed has it.
    ASSERT_TRUE(program_reaches([&] { return lines_in(stamps) >= turn; })) << "turn " << turn << "\n" << h.out();
    long pid = 0;
    for (const auto& e : fs::directory_iterator(dir / "pids")) {
      const long p = std::stol(e.path().filename().string());
      if (!killed.contains(p)) pid = p;
    }
    ASSERT_GT(pid, 0) << "turn " << turn;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    killed.insert(pid);
  }
  auto end = h.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 1) << end.out << end.err;
  EXPECT_EQ(end.err, "Error: all agents dead: cannot continue\n");
  expect_in_order(end.out, {"circuit open: not respawning", "all agents dead: exiting",
                            "shutdown: waiting for in-flight prompts", "tw-harness stopped"});
  EXPECT_EQ(killed.size(), 3u);
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
  stop_relay(relay);
}

// A harness killed with SIGKILL leaves its git directory, key file and all;
// the next start removes it, and keeps the directory of a harness (of
// another agent) that still runs.
TEST_F(ServiceProgram, KilledHarnessesGitDirectoryGoesAtTheNextStart) {
  auto relay = start_relay();
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const auto other_agent = tw_test::agent_keys();
  auto running = harness(url, {"--no-presence"}, "tw_harness=info", &other_agent);
  ASSERT_TRUE(running.wait_for_line("discovered 0 channel(s)", 60s)) << running.out() << running.err();
  const auto running_dirs = git_dirs();
  ASSERT_EQ(running_dirs.size(), 1u);

  auto killed = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(killed.wait_for_line("discovered 0 channel(s)", 60s)) << killed.out() << killed.err();
  ASSERT_TRUE(killed.send_signal(SIGKILL));
  EXPECT_EQ(killed.wait(60s).signal, SIGKILL);
  std::set<fs::path> left;
  for (const auto& d : git_dirs()) {
    if (!running_dirs.contains(d)) left.insert(d);
  }
  ASSERT_EQ(left.size(), 1u);
  const fs::path abandoned = *left.begin();
  ASSERT_TRUE(fs::exists(abandoned / ".nostr-key"));

  auto again = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(again.wait_for_line("discovered 0 channel(s)", 60s)) << again.out() << again.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned))) << abandoned;
  EXPECT_NE(again.out().find("removed a git directory an earlier harness left path=" + abandoned.string()),
            std::string::npos)
      << again.out();
  for (const auto& d : running_dirs) EXPECT_TRUE(fs::exists(d / ".nostr-key")) << d;
  EXPECT_EQ(git_dirs().size(), 2u);  // the running one's and the new one's

  stop(running);
  stop(again);
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
  stop_relay(relay);
}

// One agent key, one harness: a second start with the key (as hex or as
// nsec) ends at once, naming the harness that serves it, and each mention is
// answered once.
TEST_F(ServiceProgram, SecondHarnessOfOneKeyEndsAtOnce) {
  auto relay = start_relay();
  seed_channel(relay);
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const fs::path stamps = dir / "prompt_stamps";
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}, {"prompt_stamps", stamps.string()}}.dump();
  auto first = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(first.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << first.out() << first.err();

  const std::string npub = nostr::nip19::encode_npub(agent.secret.public_key());
  struct Case {
    const char* name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"hex", agent.secret_hex()},
      {"nsec", nostr::nip19::encode_nsec(agent.secret)},
  };
  std::vector<tw_test::StartedProcess> seconds;
  for (const auto& c : cases) {
    key_text = c.key;
    seconds.push_back(harness(url, {"--no-presence"}, "tw_harness=info"));
    // It ends before it serves: its output ends without a subscription.
    EXPECT_FALSE(seconds.back().wait_for_line("subscribed to channel", 60s)) << c.name << "\n" << seconds.back().out();
  }
  key_text.reset();

  // Each mention reaches one agent once (one at a time: mentions that come
  // together may share a turn).
  for (std::size_t n = 1; n <= 2; ++n) {
    post_mention(relay, "hello " + std::to_string(n), {agent.pubkey});
    ASSERT_TRUE(program_reaches([&] { return lines_in(stamps) >= n; })) << first.out();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto end = seconds[i].wait(60s);
    EXPECT_FALSE(end.timed_out) << cases[i].name;
    EXPECT_EQ(end.exit_code, 1) << cases[i].name;
    EXPECT_EQ(end.err, "Error: another tw-harness is already serving agent " + npub + " (pid " +
                           std::to_string(first.pid()) + ")\n")
        << cases[i].name;
    EXPECT_EQ(end.out.find("tw-harness starting"), std::string::npos) << cases[i].name << "\n" << end.out;
  }
  EXPECT_EQ(git_dirs().size(), 1u);
  stop(first);
  EXPECT_EQ(lines_in(stamps), 2u);
  // The lock went with its harness: the key serves again.
  auto next = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(next.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << next.out() << next.err();
  stop(next);
  expect_no_agent_left();
  stop_relay(relay);
}

// Prompt files saved by Notepad (a byte-order mark, CRLF) or an old editor
// (lone CRs) reach the agent as their author meant them; one that is not
// UTF-8 stops the start with exit 1, naming the file and the place.
TEST_F(ServiceProgram, PromptFilesFromAnyEditorReachTheAgentAsWritten) {
  const fs::path system_file = dir / "system.txt";
  const fs::path base_file = dir / "base.txt";
  std::ofstream(system_file, std::ios::binary) << "\xEF\xBB\xBFYou are Scout.\r\nBe brief.\r\n";
  std::ofstream(base_file, std::ios::binary) << "Team rules.\rNo secrets.\r";
  const fs::path input = dir / "input.log";
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}, {"log_input", input.string()}}.dump();
  auto relay = start_relay();
  seed_channel(relay);
  auto h = harness("ws://127.0.0.1:" + relay.port,
                   {"--no-presence", "--system-prompt-file", system_file.string(), "--base-prompt-file", base_file.string()},
                   "tw_harness=info");
  ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << h.out() << h.err();
  post_mention(relay, "hello", {agent.pubkey});
  std::string prompt;
  auto prompted = [&] {
    std::ifstream in(input);
    for (std::string line; std::getline(in, line);) {
      const json message = json::parse(line, nullptr, false);
      if (!message.is_object() || message.value("method", "") != "session/prompt") continue;
      for (const auto& block : message["params"]["prompt"])
        if (block.value("type", "") == "text") prompt += block.value("text", "");
      return true;
    }
    return false;
  };
  ASSERT_TRUE(program_reaches(prompted)) << h.out();
  EXPECT_NE(prompt.find("You are Scout.\nBe brief.\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Team rules.\nNo secrets.\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find('\r'), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("\xEF\xBB\xBF"), std::string::npos) << prompt;
  stop(h);
  expect_no_agent_left();

  // A prompt file from an old Windows editor, a rules file from PowerShell's `>`.
  const fs::path latin = dir / "latin.txt";
  std::ofstream(latin, std::ios::binary) << "Sei gentile.\r\nPerch\xE9 no.\r\n";
  const fs::path rules = dir / "rules.toml";
  std::ofstream(rules, std::ios::binary) << std::string("\xFF\xFE[\0[\0r\0", 8);
  struct Refused {
    std::vector<std::string> options;
    std::string message;
  };
  const Refused refused[] = {
      {{"--system-prompt-file", latin.string()}, latin.string() + ": invalid UTF-8 byte #xe9 at line 2 column 6"},
      {{"--subscribe", "config", "--config", rules.string()},
       rules.string() + ": UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {{"--heartbeat-prompt-file", rules.string()},
       rules.string() + ": UTF-16 byte-order mark at line 1 column 1: save it as UTF-8"},
      {{"--base-prompt-file", latin.string()}, latin.string() + ": invalid UTF-8 byte #xe9 at line 2 column 6"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> options = {"--no-presence"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto started = harness("ws://127.0.0.1:" + relay.port, options);
    auto end = started.wait(60s);
    EXPECT_EQ(end.exit_code, 1) << c.message;
    EXPECT_NE(end.err.find(c.message), std::string::npos) << end.err;
  }
  expect_no_agent_left();
  stop_relay(relay);
}

// A home mounted read-only (a service's ProtectHome=read-only) where an
// earlier run made the harness's state folder: the harness starts and
// serves from the shared temporary folder, and a second start of the key
// in the same mount namespace meets its lock there and names it. The home
// and /tmp are the test's own, in a private mount namespace: whatever this
// machine's /tmp holds is not looked at.
TEST_F(ServiceProgram, ReadOnlyHomeWithAnEarlierStateFolderServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (tw_test::run({.program = "/usr/bin/unshare", .args = {"-m", "true"}}).exit_code != 0)
    GTEST_SKIP() << "unshare cannot make a mount namespace here";
  const struct passwd* me = ::getpwuid(0);
  ASSERT_NE(me, nullptr);
  const fs::path home = dir / "home";
  const fs::path earlier = home / ".local" / "state" / "tw-harness";
  fs::create_directories(earlier);
  fs::permissions(earlier, fs::perms::owner_all, fs::perm_options::replace);
  // A fresh /tmp, holding at their usual places this test's folder and the
  // build and source trees when they lie in /tmp (a checkout made there).
  const fs::path fresh_tmp = dir / "fresh-tmp";
  ASSERT_EQ(dir.parent_path(), fs::path("/tmp"));
  std::string script = "set -e; mount --bind '" + home.string() + "' '" + me->pw_dir + "'; mount -o remount,bind,ro '" +
                       me->pw_dir + "'; ";
  std::set<std::string> kept;
  for (const fs::path& p : {dir, fs::path(TW_BINARY_DIR), fs::path(TW_TEST_DATA_DIR)}) {
    const fs::path whole = fs::weakly_canonical(p);
    auto part = whole.begin();
    if (part == whole.end() || *part != "/" || ++part == whole.end() || *part != "tmp" || ++part == whole.end()) continue;
    if (!kept.insert(part->string()).second) continue;
    fs::create_directories(fresh_tmp / *part);
    script += "mount --bind '/tmp/" + part->string() + "' '" + (fresh_tmp / *part).string() + "'; ";
  }
  script += "mount --rbind '" + fresh_tmp.string() + "' /tmp; exec \"$0\" \"$@\"";

  auto relay = start_relay();
  seed_channel(relay);
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const fs::path stamps = dir / "prompt_stamps";
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}, {"prompt_stamps", stamps.string()}}.dump();
  launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script};
  // The state folder is found as the lock's is: in the fresh /tmp too.
  env_drop.push_back("XDG_STATE_HOME");
  auto first = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(first.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << first.out() << first.err();
  // Its lock is in the fresh /tmp's folder of the user; the home holds nothing new.
  const std::string lock_name = "tw-harness-" + agent.pubkey + ".lock";
  EXPECT_TRUE(fs::exists(fresh_tmp / "tw-harness-0" / lock_name));
  EXPECT_TRUE(fs::is_empty(earlier));

  // A second start of the key in the same namespace ends at once, naming the first.
  launcher = {"/usr/bin/nsenter", "-t", std::to_string(first.pid()), "-m", "--"};
  auto second = harness(url, {"--no-presence"}, "tw_harness=info");
  auto end = second.wait(60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.err, "Error: another tw-harness is already serving agent " +
                         nostr::nip19::encode_npub(agent.secret.public_key()) + " (pid " + std::to_string(first.pid()) +
                         ")\n");

  // It serves: a mention reaches its agent.
  post_mention(relay, "hello", {agent.pubkey});
  ASSERT_TRUE(program_reaches([&] { return lines_in(stamps) >= 1; })) << first.out();
  stop(first);
  EXPECT_EQ(lines_in(stamps), 1u);
  expect_no_agent_left();
  stop_relay(relay);
}

// Harnesses of two keys run side by side: one message mentioning both
// agents reaches each harness's agent once.
TEST_F(ServiceProgram, HarnessesOfTwoKeysBothServe) {
  const auto second_agent = tw_test::agent_keys();
  auto relay = start_relay();
  seed_channel(relay, {second_agent.pubkey});
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const fs::path stamps[2] = {dir / "stamps-1", dir / "stamps-2"};
  std::vector<tw_test::StartedProcess> harnesses;
  for (int i = 0; i < 2; ++i) {
    const fs::path script = dir / ("agent-" + std::to_string(i) + ".json");
    std::ofstream(script) << json{{"pid_dir", (dir / "pids").string()}, {"prompt_stamps", stamps[i].string()}}.dump();
    harnesses.push_back(harness(url, {"--no-presence"}, "tw_harness=info", i == 0 ? &agent : &second_agent, script));
    ASSERT_TRUE(harnesses.back().wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s))
        << harnesses.back().out() << harnesses.back().err();
  }
  post_mention(relay, "hello both", {agent.pubkey, second_agent.pubkey});
  for (const auto& file : stamps) ASSERT_TRUE(program_reaches([&] { return lines_in(file) >= 1; })) << file;
  for (auto& h : harnesses) stop(h);
  for (const auto& file : stamps) EXPECT_EQ(lines_in(file), 1u) << file;
  EXPECT_FALSE(git_dirs_left());
  expect_no_agent_left();
  stop_relay(relay);
}

// One lock per user and key, whatever a launch's environment says (cron and
// `sudo -u` give no XDG_RUNTIME_DIR, TMPDIR and HOME differ between shells):
// a second harness of the key ends at once naming the first, and a mention
// gets one turn.
TEST_F(ServiceProgram, SecondHarnessMeetsTheLockWhateverItsEnvironment) {
  auto relay = start_relay();
  seed_channel(relay);
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const fs::path stamps = dir / "prompt_stamps";
  std::ofstream(dir / "agent.json") << json{{"pid_dir", (dir / "pids").string()}, {"prompt_stamps", stamps.string()}}.dump();
  auto first = harness(url, {"--no-presence"}, "tw_harness=info");
  ASSERT_TRUE(first.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s)) << first.out() << first.err();

  for (const char* sub : {"tmp-2", "run-2", "home-2"}) fs::create_directory(dir / sub);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> drop;
  };
  const std::vector<Case> cases = {
      {"no runtime folder, another TMPDIR", {{"TMPDIR", (dir / "tmp-2").string()}}, {"XDG_RUNTIME_DIR"}},
      {"another runtime folder, no TMPDIR", {{"XDG_RUNTIME_DIR", (dir / "run-2").string()}}, {"TMPDIR"}},
      {"another HOME and state folder",
       {{"HOME", (dir / "home-2").string()}, {"XDG_STATE_HOME", (dir / "home-2").string()}},
       {}},
  };
  const std::string npub = nostr::nip19::encode_npub(agent.secret.public_key());
  for (const auto& c : cases) {
    env_set = c.set;
    env_drop = c.drop;
    auto second = harness(url, {"--no-presence"}, "tw_harness=info");
    EXPECT_FALSE(second.wait_for_line("subscribed to channel", 60s)) << c.name << "\n" << second.out();
    auto end = second.wait(60s);
    EXPECT_EQ(end.exit_code, 1) << c.name;
    EXPECT_EQ(end.err, "Error: another tw-harness is already serving agent " + npub + " (pid " +
                           std::to_string(first.pid()) + ")\n")
        << c.name;
  }
  env_set.clear();
  env_drop.clear();
  post_mention(relay, "hello", {agent.pubkey});
  ASSERT_TRUE(program_reaches([&] { return lines_in(stamps) >= 1; })) << first.out();
  stop(first);
  EXPECT_EQ(lines_in(stamps), 1u);
  for (const char* sub : {"tmp-2", "run-2", "home-2"}) EXPECT_TRUE(fs::is_empty(dir / sub)) << sub;
  // The lock file went with its harness.
  auto lock = tw_harness::agent_lock_path(agent.pubkey);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(*lock))) << *lock;
  expect_no_agent_left();
  stop_relay(relay);
}

// A runtime folder that is gone, another user's or not a folder at all (after
// `su`, in a terminal session that outlived its login) is passed over: the
// harness starts and serves.
TEST_F(ServiceProgram, StartsWhateverTheRuntimeFolder) {
  auto relay = start_relay();
  seed_channel(relay);
  const std::string url = "ws://127.0.0.1:" + relay.port;
  std::ofstream(dir / "not-a-folder") << "";
  struct Case {
    const char* name;
    fs::path runtime;
  };
  std::vector<Case> cases = {
      {"gone", dir / "gone"},
      {"a file", dir / "not-a-folder"},
  };
  if (::geteuid() == 0) {
    fs::create_directory(dir / "foreign");
    ::chmod((dir / "foreign").c_str(), 0700);
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", dir / "foreign"});
  } else {
    std::cout << "[ SKIPPED  ] another user's runtime folder: needs root to make one\n";
  }
  for (const auto& c : cases) {
    env_set = {{"XDG_RUNTIME_DIR", c.runtime.string()}};
    auto h = harness(url, {"--no-presence"}, "tw_harness=info");
    ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s))
        << c.name << "\n" << h.out() << h.err();
    stop(h);
  }
  EXPECT_FALSE(fs::exists(dir / "gone"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::is_empty(dir / "foreign"));
  }
  expect_no_agent_left();
  stop_relay(relay);
}

// What another user puts where it can write (a runtime folder or TMPDIR
// shared by all, /tmp itself), under the lock's names, stops no start and
// is left as it was.
TEST_F(ServiceProgram, OtherUsersFilesStopNoStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  const uid_t other = 65534;
  auto relay = start_relay();
  seed_channel(relay);
  const std::string url = "ws://127.0.0.1:" + relay.port;
  const std::string lock_name = "tw-harness-" + agent.pubkey + ".lock";
  auto own_lock = tw_harness::agent_lock_path(agent.pubkey);
  ASSERT_TRUE(own_lock.has_value()) << own_lock.error();
  for (const char* sub : {"shared-run", "shared-tmp"}) {
    fs::create_directory(dir / sub);
    ASSERT_EQ(::chmod((dir / sub).c_str(), 01777), 0);
  }
  auto give_away = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other, other), 0) << p; };
  struct Case {
    const char* name;
    fs::path planted;
    std::function<void(const fs::path&)> plant;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> drop;
  };
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0) << p; };
  auto file = [](const fs::path& p) { std::ofstream(p) << ""; };
  auto link = [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); };
  auto folder = [](const fs::path& p) {
    fs::create_directory(p);
    ::chmod(p.c_str(), 0700);
  };
  std::vector<Case> cases = {
      {"a FIFO in a shared runtime folder", dir / "shared-run" / lock_name, fifo,
       {{"XDG_RUNTIME_DIR", (dir / "shared-run").string()}}, {}},
      {"a file in a shared TMPDIR", dir / "shared-tmp" / lock_name, file, {{"TMPDIR", (dir / "shared-tmp").string()}},
       {"XDG_RUNTIME_DIR"}},
      {"a link in /tmp", fs::path("/tmp") / lock_name, link, {}, {"XDG_RUNTIME_DIR", "TMPDIR"}},
  };
  if (!own_lock->string().starts_with("/tmp/")) {
    // The folder a user without a home would have, taken by another.
    cases.push_back({"a folder of the user's name in /tmp", fs::path("/tmp") / ("tw-harness-" + std::to_string(::geteuid())),
                     folder, {}, {"XDG_RUNTIME_DIR", "TMPDIR"}});
  }
  for (const auto& c : cases) {
    const bool machine_wide = !c.planted.string().starts_with(dir.string());
    // A name outside the test's folder is used only as it is found: a
    // harness that ran here before may have made it, and it is not ours.
    if (machine_wide && fs::exists(fs::symlink_status(c.planted))) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.planted << " already exists\n";
      continue;
    }
    ASSERT_FALSE(fs::exists(fs::symlink_status(c.planted))) << c.planted;
    if (machine_wide) made_outside.push_back(c.planted);
    c.plant(c.planted);
    give_away(c.planted);
    env_set = c.set;
    env_drop = c.drop;
    auto h = harness(url, {"--no-presence"}, "tw_harness=info");
    ASSERT_TRUE(h.wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s))
        << c.name << "\n" << h.out() << h.err();
    stop(h);
    struct stat st {};
    ASSERT_EQ(::lstat(c.planted.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, other) << c.name;
  }
  expect_no_agent_left();
  stop_relay(relay);
}

// Harnesses of two users (the other without a home, its runtime folder not
// its own) serve side by side, each holding its own lock: the other user's
// second start of its key, from another environment, still meets its lock.
TEST_F(ServiceProgram, HarnessesOfTwoUsersBothServe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a harness as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to start a harness as another user";
  // A checkout in a private folder (mktemp -d makes it 0700) hides the
  // programs from every other user.
  for (fs::path up = fs::path(TW_BINARY_DIR); up != up.root_path() && !up.empty(); up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << "another user cannot reach the programs: " << up << " is closed to others";
    }
  }
  const uid_t other = 65534;
  const fs::path others_folder = fs::path("/tmp") / ("tw-harness-" + std::to_string(other));
  if (!fs::exists(fs::symlink_status(others_folder))) made_outside.push_back(others_folder);
  const auto second_agent = tw_test::agent_keys();
  auto relay = start_relay();
  seed_channel(relay, {second_agent.pubkey});
  const std::string url = "ws://127.0.0.1:" + relay.port;
  // What the other user's harness and agents read and write.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "pids").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "run").c_str(), 0700), 0);
  for (const char* sub : {"out", "others-tmp", "others-tmp-2", "others-home"}) {
    fs::create_directory(dir / sub);
    ASSERT_EQ(::chown((dir / sub).c_str(), other, other), 0);
  }
  const fs::path stamps[2] = {dir / "out" / "stamps-1", dir / "out" / "stamps-2"};
  std::vector<tw_test::StartedProcess> harnesses;
  for (int i = 0; i < 2; ++i) {
    const fs::path script = dir / ("agent-" + std::to_string(i) + ".json");
    std::ofstream(script) << json{{"pid_dir", (dir / "pids").string()}, {"prompt_stamps", stamps[i].string()}}.dump();
    if (i == 1) {
      as_user = other;
      env_set = {{"TMPDIR", (dir / "others-tmp").string()}, {"HOME", (dir / "others-home").string()}};
    }
    harnesses.push_back(harness(url, {"--no-presence"}, "tw_harness=info", i == 0 ? &agent : &second_agent, script));
    ASSERT_TRUE(harnesses.back().wait_for_line("subscribed to channel " + kServiceChannel.to_string(), 60s))
        << harnesses.back().out() << harnesses.back().err();
  }
  env_set = {{"TMPDIR", (dir / "others-tmp-2").string()}, {"HOME", (dir / "others-home").string()}};
  env_drop = {"XDG_RUNTIME_DIR"};
  auto again = harness(url, {"--no-presence"}, "tw_harness=info", &second_agent, dir / "agent-1.json");
  auto end = again.wait(60s);
  EXPECT_EQ(end.exit_code, 1) << end.out;
  EXPECT_EQ(end.err, "Error: another tw-harness is already serving agent " +
                         nostr::nip19::encode_npub(second_agent.secret.public_key()) + " (pid " +
                         std::to_string(harnesses[1].pid()) + ")\n");

  post_mention(relay, "hello both", {agent.pubkey, second_agent.pubkey});
  for (const auto& file : stamps) ASSERT_TRUE(program_reaches([&] { return lines_in(file) >= 1; })) << file;
  for (auto& h : harnesses) stop(h);
  for (const auto& file : stamps) EXPECT_EQ(lines_in(file), 1u) << file;
  EXPECT_TRUE(fs::is_empty(dir / "run"));
  expect_no_agent_left();
  stop_relay(relay);
}

}  // namespace
