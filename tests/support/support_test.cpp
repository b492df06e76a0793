// The subprocess runner, the factories and the tw-fake-relay program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nostr/event.hpp"
#include "nostr/nip98.hpp"
#include "support/acp_driver.hpp"
#include "support/factories.hpp"
#include "support/subprocess.hpp"
#include "platform/fs.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/process.hpp"
#include "tw_core/nip_oa.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace tw_test;
using namespace std::chrono_literals;

// Each row states the whole result, so a stray byte on either stream fails it. Fields a row leaves
// out keep the RunRequest defaults, including the 60 s limit.
TEST(Subprocess, ArgvEnvStdinAndStatus) {
  struct Case {
    const char* label;
    RunRequest request;
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  // No shell stands between `run` and `printf`, so `$HOME` arrives as plain text. The format `%s|`
  // is reused for each argument, and the empty last one still prints its bar: `a b|`, `$HOME|` and
  // `|` join to `a b|$HOME||`. In the cleared row, `${HOME-unset}` yields `unset` only if HOME is
  // absent; an empty HOME would print nothing.
  std::vector<Case> cases = {
      {"stdin to stdout", {.program = "cat", .stdin_text = std::string("line 1\nline 2\n")}, 0, "line 1\nline 2\n", ""},
      {"argv kept apart", {.program = "printf", .args = {"%s|", "a b", "$HOME", ""}}, 0, "a b|$HOME||", ""},
      {"environment", {.program = "sh", .args = {"-c", "printf %s \"$TW_X\""}, .env = {{"TW_X", "v 1"}}}, 0, "v 1", ""},
      {"cleared environment",
       {.program = "/bin/sh", .args = {"-c", "printf %s \"${HOME-unset}\""}, .clear_env = true}, 0, "unset", ""},
      {"stderr and exit code", {.program = "sh", .args = {"-c", "echo oops >&2; exit 3"}}, 3, "", "oops\n"},
      {"no stdin means /dev/null", {.program = "cat"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.request);
    EXPECT_EQ(r.spawn_error, "") << c.label;
    EXPECT_EQ(r.exit_code, c.code) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_FALSE(r.timed_out) << c.label;
  }

  // Large input and output do not deadlock.
  std::string big(1 << 20, 'x');
  // 1 MiB is more than a pipe usually buffers. `cat` stops reading once its own output pipe is
  // full, so `run` must drain the output while it is still feeding the input, or both sides wait
  // for each other.
  auto r = run({.program = "cat", .stdin_text = big});
  EXPECT_EQ(r.out.size(), big.size());

  // A program that does not read its input.
  r = run({.program = "true", .stdin_text = big});
  // `true` exits with most of the input unwritten. The broken pipe this causes must neither end
  // the test process nor hide the child's own status.
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Subprocess, TimeLimitKillsTheGroupAndMissingProgram) {
  // The shell leaves one `sleep` in the background and waits for another, and both inherit its
  // output pipes. Killing the shell alone would leave those pipes open for up to 30 s; killing the
  // group closes them.
  auto r = run({.program = "sh", .args = {"-c", "sleep 30 & sleep 30"}, .time_limit = 200ms});
  EXPECT_TRUE(r.timed_out);
  // A child ended by a signal has no exit status, so exactly one of the two fields is filled.
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_TRUE(r.signal.has_value());

  // A failed start is reported through `spawn_error` with no exit code, so it can't be confused
  // with a program that ran and returned an error status.
  auto missing = run({.program = "/nonexistent/tw-no-such-program"});
  EXPECT_NE(missing.spawn_error, "");
  EXPECT_FALSE(missing.exit_code.has_value());
}

TEST(Factories, KeysEventsAndAttestations) {
  auto owner = owner_keys(), agent = agent_keys();
  EXPECT_NE(owner.pubkey, agent.pubkey);
  EXPECT_EQ(seeded_keys(7).pubkey, seeded_keys(7).pubkey);
  // Seed 7 gives a secret of 32 bytes that are each 0x07, which is `07` written 32 times, or 64
  // hex digits.
  std::string sevens;
  for (int i = 0; i < 32; ++i) sevens += "07";
  EXPECT_EQ(seeded_keys(7).secret_hex(), sevens);

  // The kinds include 0 and 65535, the two ends of what `std::uint16_t` can hold.
  for (std::uint16_t kind : {0, 1, 5, 20002, 24242, 30023, 65535}) {
    auto e = make_event(agent, kind, "c", {{"t", "x"}}, 1234);
    EXPECT_TRUE(nostr::verify_event(e)) << kind;
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.created_at, 1234u);
    EXPECT_EQ(e.pubkey, agent.pubkey);
  }

  auto att = make_attestation(owner, agent, "kind=1&created_at<1900000000");
  ASSERT_EQ(att.tag.size(), 4u);
  EXPECT_EQ(att.tag[0], "auth");
  EXPECT_EQ(att.tag[1], owner.pubkey);
  EXPECT_EQ(att.tag[2], "kind=1&created_at<1900000000");
  // Comparing parsed values ignores spacing in the JSON text but still checks the order of the
  // four elements.
  EXPECT_EQ(nlohmann::json::parse(att.json), nlohmann::json(att.tag));
  // Verification returns the key that attested, here the owner's. The tag is bound to the agent's
  // key: the same text checked against the owner's own key is refused below.
  auto verified = tw_sdk::nip_oa::verify_auth_tag(att.json, agent.secret.public_key());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->to_hex(), owner.pubkey);
  EXPECT_FALSE(tw_sdk::nip_oa::verify_auth_tag(att.json, owner_keys().secret.public_key()));

  auto header = nip98_header(agent, "http://h/x?y=1", "POST", std::string_view("{}"));
  // The verifier gets the same URL with its query, method and body that the header was made for.
  // It also needs the current time, because a NIP-98 event is accepted only close to its creation
  // time.
  auto ok = nostr::nip98::verify_header(header, {"http://h/x?y=1", "POST", std::string_view("{}"), unix_now()});
  EXPECT_TRUE(ok);
}

TEST(FakeRelayProgram, PrintsItsPortAndStopsAtStdinEof) {
  const std::string program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-relay";
  // An empty `stdin_text` differs from none: it is an input that is supplied and ends at once,
  // which the flag turns into a stop. The printed port can therefore be checked after the program
  // has ended.
  auto r = run({.program = program, .args = {"--exit-on-stdin-eof"}, .stdin_text = std::string(), .time_limit = 20s});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // This has to be an ASSERT, since `back()` on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // `stoi` stops at the newline, and it throws if the line doesn't start with a number.
  const int port = std::stoi(r.out);
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);

  auto bad = run({.program = program, .args = {"--port", "x"}, .time_limit = 20s});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("invalid --port"), std::string::npos);
}

TEST(FakeRelayProgram, ServesUntilSigtermWithStdinClosedUnderItsOwnKey) {
  // Sixty-three zeros and a 7 make 64 hex digits for the number 7. The value must not be zero,
  // which is no valid secp256k1 secret key.
  const std::string secret = std::string(63, '0') + "7";
  // Standard input at its end at once: must not stop it without the flag.
  auto relay = StartedProcess::start({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-relay",
                                      .args = {"--self-secret", secret},
                                      .time_limit = 30s});
  ASSERT_TRUE(relay.spawn_error().empty()) << relay.spawn_error();
  // The empty text is contained in any line, so this waits for the first complete line without
  // knowing the port in advance.
  ASSERT_TRUE(relay.wait_for_line("", 20s)) << relay.err();
  // `out()` holds all that has been read so far, which may be more than the first line, hence the
  // cut at the newline.
  const std::string port = relay.out().substr(0, relay.out().find('\n'));

  platform::http::ClientOptions o;
  o.timeout = 10s;
  // A proxy set in the environment of the machine could otherwise take the loopback request.
  o.use_env_proxy = false;
  auto client = platform::http::BlockingClient::create(o);
  ASSERT_TRUE(client);
  auto info = client->send(platform::http::Request::get("http://127.0.0.1:" + port + "/info"));
  ASSERT_TRUE(info) << info.error().chain_text();
  EXPECT_EQ(info->status, 200u);
  EXPECT_EQ(nlohmann::json::parse(info->body).at("self").get<std::string>(),
            nostr::SecretKey::parse(secret)->public_key_hex());

  ASSERT_TRUE(relay.send_signal(SIGTERM));
  // Exit code 0 after SIGTERM means that the program handled the signal and returned; dying from
  // it would leave `exit_code` empty.
  auto r = relay.wait(20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);

  auto bad = run({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-relay",
                  .args = {"--self-secret", "xyz"},
                  .time_limit = 20s});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--self-secret needs a 64-hex secret key"), std::string::npos);
}

TEST(Subprocess, StartedProcessWaitsForALineAndBoundsTheEnd) {
  // A line that never comes and a process that ignores the signal: both
  // waits end at their bound, and the group is killed.
  auto p = StartedProcess::start({.program = "sh",
                                  .args = {"-c", "trap '' TERM; echo ready; sleep 30"},
                                  .time_limit = 20s});
  ASSERT_TRUE(p.spawn_error().empty());
  // The 60 s here can't be used up, because the 20 s `time_limit` bounds every wait. The script
  // sets its trap before it prints, so seeing `ready` also proves that TERM is already ignored.
  EXPECT_TRUE(p.wait_for_line("ready", 60s));
  EXPECT_FALSE(p.wait_for_line("never", 200ms));
  // True says that the signal was sent, not that it was obeyed. `sleep` inherits the ignored TERM
  // from the shell, so the whole group lives on.
  EXPECT_TRUE(p.send_signal(SIGTERM));
  auto r = p.wait(300ms);
  EXPECT_TRUE(r.timed_out);
  // SIGKILL can't be ignored, so it ends the group despite the trap.
  EXPECT_EQ(r.signal, SIGKILL);
  // The result includes output that the earlier `wait_for_line` calls had already read.
  EXPECT_EQ(r.out, "ready\n");
  // The child has been reaped and its pid may be reused, so a late signal must be refused.
  EXPECT_FALSE(p.send_signal(SIGTERM));
}

TEST(FakeLlmProgram, ScriptsRepliesOverAdminRoutes) {
  namespace proc = platform::process;
  proc::Command cmd;
  cmd.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-llm";
  cmd.stdin_mode = proc::Stdio::Null;
  cmd.stdout_mode = proc::Stdio::Piped;
  auto child = proc::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto out = child->take_stdout();
  std::string line;
  // The program keeps running and holds its output open, so the loop takes one byte at a time and
  // stops at the newline instead of reading to the end.
  char ch = 0;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  ASSERT_FALSE(line.empty());
  const std::string base = "http://127.0.0.1:" + line;

  platform::http::ClientOptions o;
  o.timeout = 10s;
  o.use_env_proxy = false;
  auto client = platform::http::BlockingClient::create(o);
  ASSERT_TRUE(client);
  auto post = [&](std::string path, std::string body) {
    auto r = client->send(platform::http::Request::post(base + path, std::move(body)));
    EXPECT_TRUE(r) << r.error().chain_text();
    // An empty response stands in for a failed request, so the checks in the caller fail normally
    // instead of reading a value that isn't there.
    return r ? *r : platform::http::FullResponse{};
  };
  // The scripted reply serves one request: the first completion call gets the 429, and the second
  // falls back to the default `ok` answer.
  post("/_admin/reply", R"({"path":"/v1/chat/completions","status":429,"body":"slow","headers":{"Retry-After":"3"}})");
  auto limited = post("/v1/chat/completions", "{}");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "slow");
  EXPECT_EQ(limited.header("retry-after"), "3");
  auto served = post("/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(served.body)["choices"][0]["message"]["content"], "ok");

  auto log = client->send(platform::http::Request::get(base + "/_admin/requests"));
  ASSERT_TRUE(log);
  auto entries = nlohmann::json::parse(log->body);
  // Two entries for three posts: calls to the admin routes are not logged. Bodies are kept as raw
  // text, so the entry is compared with a string and not with an object.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["body"], R"({"model":"m"})");
  EXPECT_EQ(entries[0]["status"], 429);

  ASSERT_TRUE(child->signal_group(SIGTERM));
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
}

}  // namespace

namespace {

TEST(FakeAcpAgentProgram, StampsTheMomentItReadsEachPromptRequest) {
  auto dir = platform::fs::TempDir::create("tw-stamps-");
  ASSERT_TRUE(dir);
  const std::string stamps = (dir->path() / "stamps").string();
  const std::string script = (dir->path() / "script.json").string();
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the program opens it.
  std::ofstream(script) << nlohmann::json{{"prompt_stamps", stamps}}.dump();
  // Four messages: `initialize`, a prompt without an `id`, which makes it a notification, and two
  // prompt requests with ids 2 and 3.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/prompt","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"sess-1"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"sess-1"}})"
      "\n";
  // The program's clock and ours are the same CLOCK_MONOTONIC.
  auto monotonic_ns = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened before multiplying: 5 s and 7 ns give 5,000,000,007, which doesn't fit
    // in 32 bits.
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  };
  const long long before = monotonic_ns();
  auto r = run({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent",
                .args = {script},
                .stdin_text = input,
                .time_limit = 20s});
  const long long after = monotonic_ns();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Two requests, two stamps in reading order; the notification and initialize have none.
  std::ifstream in(stamps);
  std::vector<long long> read;
  for (long long v; in >> v;) read.push_back(v);
  ASSERT_EQ(read.size(), 2u);
  // Taken before the start and after the end, the two readings must enclose both stamps. Equal
  // values are allowed because the clock may not tick in between.
  EXPECT_LE(before, read[0]);
  EXPECT_LE(read[0], read[1]);
  EXPECT_LE(read[1], after);
}

}  // namespace

namespace {

// A file that can't be opened gives an empty string, so a search in it finds nothing and the
// caller's check fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The ACP driver against the scripted agent: replies found among updates,
// permission requests answered by policy, a bounded wait, the exit.
TEST(AcpDriver, RepliesUpdatesPermissionsAndExit) {
  // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tw-acp-driver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string script = dir + "/script.json", input_log = dir + "/input.log";
  nlohmann::json permission = {{"method", "session/request_permission"}, {"params", {{"sessionId", "sess-1"}}}};
  // For each prompt the agent sends an update, then a permission request whose answer it awaits
  // before it returns the result. The action is listed three times below for the three prompts:
  // two in the loop and the manual one.
  nlohmann::json prompt_action = {
      {"steps", nlohmann::json::array({{{"update", {{"sessionUpdate", "agent_message_chunk"}}}},
                                       {{"request", permission}, {"await", true}}})},
      {"result", {{"stopReason", "end_turn"}}}};
  std::ofstream(script) << nlohmann::json{{"log_input", input_log},
                                          {"methods", {{"session/prompt", nlohmann::json::array({prompt_action, prompt_action, prompt_action})}}}}
                               .dump();

  tw_test::AcpDriver agent({.program = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent", .args = {script}});
  auto init = agent.request("initialize", {{"protocolVersion", 1}});
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["id"], 1);
  EXPECT_EQ((*init)["result"]["agentInfo"]["name"], "fake-agent");

  // `answer` is matched as text in the input log. Its keys are in alphabetical order because
  // `nlohmann::json` sorts them when it dumps, so `optionId` comes before `outcome`.
  struct Case {
    tw_test::PermissionPolicy policy;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {tw_test::PermissionPolicy::AllowOnce, R"({"outcome":{"optionId":"allow_once","outcome":"selected"}})"},
      {tw_test::PermissionPolicy::Cancelled, R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    // The policy has to be set first, because the driver answers the permission request while
    // `request` is still waiting for the reply.
    agent.set_permission_policy(c.policy);
    auto reply = agent.request("session/prompt", {{"sessionId", "sess-1"}, {"prompt", nlohmann::json::array()}});
    ASSERT_TRUE(reply) << agent.stderr_text();
    EXPECT_EQ((*reply)["result"]["stopReason"], "end_turn");
    auto seen = agent.take_seen();
    // Two messages on the second pass as well shows that `take_seen` empties the list it returns.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "session/update");
    EXPECT_EQ(seen[1]["method"], "session/request_permission");
    EXPECT_NE(read_file(input_log).find(R"("result":)" + c.answer), std::string::npos) << read_file(input_log);
  }

  // Manual: the request is left to the test; until it answers, nothing comes.
  agent.set_permission_policy(tw_test::PermissionPolicy::Manual);
  // `send_request` returns the id without waiting. A blocking `request` could never finish here,
  // since the test itself has to give the answer.
  const auto id = agent.send_request("session/prompt", {{"sessionId", "sess-1"}, {"prompt", nlohmann::json::array()}});
  std::vector<nlohmann::json> seen;
  for (int i = 0; i < 2; ++i) {
    auto m = agent.read();
    ASSERT_TRUE(m) << agent.stderr_text();
    seen.push_back(*m);
  }
  ASSERT_EQ(seen[1]["method"], "session/request_permission");
  EXPECT_FALSE(agent.read(std::chrono::milliseconds(100)));
  // `read` also comes back empty when the output ends; `timed_out` tells that the agent is still
  // alive and waiting.
  EXPECT_TRUE(agent.timed_out());
  // The answer must carry the id of the agent's own request, which is separate from the id of the
  // prompt in `id`.
  agent.respond(seen[1]["id"], {{"outcome", {{"outcome", "selected"}, {"optionId", "reject_once"}}}});
  auto reply = agent.wait_reply(id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["stopReason"], "end_turn");
  EXPECT_NE(read_file(input_log).find(R"("optionId":"reject_once")"), std::string::npos);
  EXPECT_EQ(agent.finish(), 0);
  EXPECT_TRUE(agent.take_seen().empty());
  std::filesystem::remove_all(dir);
}
