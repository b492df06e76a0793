// The relay connection against the loopback fake relay: NIP-42 login over ws
// and wss, the initial connect ladder, the handle's queueing and shutdown,
// the REST client and channel discovery. Limits and ladders run at their real
// values on a manual clock the test steps through each wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "nostr/nip98.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/net/net_test_ca.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

namespace {

using namespace tw_harness::relay;
using nlohmann::json;
using platform::uuid::Uuid;
using relay_test::StepClock;
using relay_test::run_bounded;
using relay_test::run_stepping;
using relay_test::step;
using relay_test::step_all;
using relay_test::relay_messages;
using relay_test::run_io;
using relay_test::both;
using relay_test::describe_waiting;
using relay_test::eventually;
namespace asio = boost::asio;
namespace rt = platform::rt;
using Task = asio::awaitable<void>;
using namespace std::chrono_literals;

// Exercises login, the connection handle, the REST client and channel discovery from the outside:
// a test scripts the fake relay with openings, faults, routes or seeded events, runs a coroutine,
// then judges the returned value, the relay's recorded requests and frames, and the captured log
// lines. run_stepping takes the list of waits a call should make and steps the clock through them;
// run_bounded serves tests that expect no wait or move the clock themselves; run_io is used where
// no stepping is needed. Requests, faults and logs pile up within a test, so loops clear them or
// use fresh objects per case.
OwnerAttestation attestation_for(const tw_test::KeyPair& owner, const tw_test::KeyPair& agent) {
  return *tw_sdk::nip_oa::parse_auth_tag_fields(tw_test::make_attestation(owner, agent).json);
}


// A websocket opening and a read of the information document are both GET on "/", so the upgrade
// flag is what tells them apart. Callers that count connection attempts have to pass true.
std::size_t count_requests(const tw_test::FakeRelay& relay, std::string_view method, std::string_view path,
                           bool upgrade = false) {
  std::size_t n = 0;
  for (const auto& r : relay.requests())
    if (r.method == method && r.path() == path && r.websocket_upgrade == upgrade) ++n;
  return n;
}

// Plain HTTP calls in the order the relay logged them. Upgrades are left out, so a socket opened
// on the same path does not shift the indexes.
std::vector<tw_test::LoggedRequest> requests_to(const tw_test::FakeRelay& relay, std::string_view path) {
  std::vector<tw_test::LoggedRequest> out;
  for (const auto& r : relay.requests())
    if (r.path() == path && !r.websocket_upgrade) out.push_back(r);
  return out;
}

// The AUTH events the relay received, in order.
std::vector<nostr::Event> auth_events(const tw_test::FakeRelay& relay) {
  std::vector<nostr::Event> out;
  for (const auto& f : relay.frames()) {
    // The relay's own challenge frame starts with the same text, so direction has to be checked
    // along with the prefix.
    if (!f.incoming || !f.text.starts_with("[\"AUTH\"")) continue;
    auto j = json::parse(f.text);
    // Element 1 of the frame is the signed event. A frame that does not parse would be
    // dereferenced empty here, so this helper suits frames the client is known to have formed
    // well.
    out.push_back(*nostr::event_from_json(j[1].dump()));
  }
  return out;
}

struct RelayTest : ::testing::Test {
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  // Captures for the whole test. Tests that loop over cases add a guard of their own, so that line
  // counts stay per case.
  platform::log::CaptureGuard logs;
};

// ---------------------------------------------------------------- login

TEST_F(RelayTest, ConnectLogsInOverWsAndWssWithAndWithoutAttestation) {
  const auto& ca = platform::net_test::test_ca();
  for (bool tls : {false, true}) {
    tw_test::FakeRelayOptions o;
    if (tls) {
      o.tls_certificate_file = ca.server_cert;
      o.tls_private_key_file = ca.server_key;
    }
    // One relay per transport serves both attestation runs, hence the log clearing inside the
    // inner loop: the check below expects exactly one AUTH.
    tw_test::FakeRelay relay(o);
    for (bool with_attestation : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "wss" : "ws") + (with_attestation ? " with attestation" : " without"));
      relay.clear_logs();
      // Lives outside the coroutine because its tag is compared after run_io has returned.
      std::optional<OwnerAttestation> att;
      if (with_attestation) att = attestation_for(owner, agent);
      RelayOptions options;
      // The test CA is passed explicitly here, so this test does not depend on the environment's
      // trust settings.
      if (tls) options.connect.extra_ca_file = ca.ca_cert;
      std::optional<rt::Receiver<nostr::Event>> control;
      run_io([&]() -> Task {
        auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, att, options);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        if (!r) co_return;
        EXPECT_EQ(r->relay_url(), relay.ws_url());
        // The control receiver can be taken once; a second call gives nothing. Moving it out of
        // the handle lets the test watch the channel close after shutdown has consumed the handle.
        control = r->take_control_rx();
        EXPECT_FALSE(r->take_control_rx());
        co_await std::move(*r).shutdown();
        // The background task ended and closed its channels.
        EXPECT_FALSE(co_await control->recv());
      });
      auto auths = auth_events(relay);
      ASSERT_EQ(auths.size(), 1u);
      const auto& ev = auths[0];
      // 22242 is the NIP-42 authentication kind.
      EXPECT_EQ(ev.kind, 22242);
      EXPECT_EQ(ev.content, "");
      EXPECT_EQ(ev.pubkey, agent.pubkey);
      // Tag order is part of what is checked: relay, challenge, attestation when attested, but
      // challenge, relay when not. Reordering the tags in the login code breaks these indexes.
      if (with_attestation) {
        ASSERT_EQ(ev.tags.size(), 3u);
        EXPECT_EQ(ev.tags[0], (nostr::Tag{"relay", relay.ws_url()}));
        EXPECT_EQ(ev.tags[1][0], "challenge");
        EXPECT_EQ(ev.tags[2], att->to_tag());
      } else {
        ASSERT_EQ(ev.tags.size(), 2u);
        EXPECT_EQ(ev.tags[0][0], "challenge");
        EXPECT_EQ(ev.tags[1], (nostr::Tag{"relay", relay.ws_url()}));
      }
      // The relay's own NIP-42 (and attestation) check accepted it.
      bool authed = false;
      // Looks for the relay's answer by exact frame: the OK has to carry this event's id, true and
      // an empty reason.
      for (const auto& f : relay.frames())
        if (!f.incoming && f.text == tw_test::frames::ok(ev.id, true, "")) authed = true;
      EXPECT_TRUE(authed);
      // Shutdown wrote a Close frame.
      EXPECT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) {
        // Held in a local so that begin and end below come from the same container. The
        // surrounding wait is needed because the relay may read the Close after shutdown has
        // returned on the client side.
        auto frames = r.frames();
        return std::any_of(frames.begin(), frames.end(),
                           [](const auto& f) { return f.incoming && f.text.starts_with("<close"); });
      }));
    }
  }
}

// Logs in against an opening that never completes and expects the login to
// fail with `text` after the real 20 s wait, once `ready` holds.
void expect_login_fails_after_twenty_seconds(const tw_test::Opening& opening, const nostr::SecretKey& secret,
                                             std::string_view text, std::function<bool(const StepClock&)> ready) {
  tw_test::FakeRelay relay;
  relay.push_opening(opening);
  StepClock clock;
  ConnectEnv env;
  // The environment keeps a pointer, so the clock is declared before it and lives through the
  // whole login.
  env.clock = &clock;
  const auto start = clock.now();
  run_bounded([&]() -> Task {
    // Login and clock driver have to run side by side: the login blocks on a wait that nothing
    // else would end.
    auto login = [&]() -> Task {
      auto r = co_await do_connect(relay.ws_url(), secret, std::nullopt, env);
      EXPECT_FALSE(r);
      if (!r) { EXPECT_EQ(r.error().message(), text); }
    };
    auto drive = [&]() -> Task {
      // The step is held back until `ready` is true. Stepping at an earlier 20 s wait would time
      // out a different read and give a different error text.
      EXPECT_TRUE(co_await step(clock, 20s, 0, [&] { return ready(clock); }));
    };
    co_await relay_test::both(login(), drive());
  });
  // Exactly 20 s in total shows that one wait ran out and that waits answered in time did not move
  // the clock.
  EXPECT_EQ(clock.now() - start, 20s);
}

// The socket and the REST client trust the CA the environment names (the
// usual OpenSSL variables) alike; an address is never matched against a
// certificate's CN, and a refused REST call reaches nothing.
TEST_F(RelayTest, SocketAndRestTrustTheEnvironmentsCaAlike) {
  using platform::net_test::tls_server_options;
  // Two servers that differ in their certificate; each trust case picks one through its cn_only
  // flag.
  tw_test::FakeRelay good(tls_server_options<tw_test::FakeRelayOptions>(false));
  tw_test::FakeRelay cn_only(tls_server_options<tw_test::FakeRelayOptions>(true));
  auto set = [](const char* name, const std::optional<std::string>& v) {
    // A case without a value removes the variable, so the setting of the case before it cannot
    // leak in.
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  for (const auto& c : platform::net_test::trust_cases()) {
    SCOPED_TRACE(c.name);
    tw_test::FakeRelay* relay_used = c.cn_only ? &cn_only : &good;
    set("SSL_CERT_FILE", c.cert_file);
    set("SSL_CERT_DIR", c.cert_dir);
    // Both relays are reused over the cases, and the refusal check below needs an empty log to
    // mean that nothing arrived in this case.
    relay_used->clear_logs();
    const auto att = attestation_for(owner, agent);
    run_io([&]() -> Task {
      auto exec = co_await asio::this_coro::executor;
      platform::http::ClientOptions o;
      o.timeout = std::chrono::seconds(20);
      o.connect_timeout = std::chrono::seconds(20);
      RestClient rest(relay_used->http_url(), tw_test::make_attestation(owner, agent).json,
                      *platform::http::Client::create(exec, o), agent.secret);
      // One default filter, with no condition set; parentheses make a vector of one element.
      std::vector<nostr::Filter> any(1);
      auto counted = co_await rest.count(std::move(any));
      // A refused case ends here: the message has to contain the expected reason, and the socket
      // half is not tried.
      if (c.refusal) {
        EXPECT_FALSE(counted);
        if (!counted) { EXPECT_NE(counted.error().message().find(*c.refusal), std::string::npos) << counted.error().message(); }
        co_return;
      }
      EXPECT_TRUE(counted) << (counted ? "" : counted.error().message());
      // The harness's own pair: its socket logs in, its REST client reads.
      auto r = co_await HarnessRelay::connect(relay_used->ws_url(), agent.pubkey, agent.secret, att);
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
      if (!r) co_return;
      // The handle hands out a REST client of its own, so this read covers the trust settings it
      // was built with, not those of the client made above.
      RestClient own = r->rest_client();
      std::vector<nostr::Filter> all(1);
      auto q = co_await own.count(std::move(all));
      EXPECT_TRUE(q) << (q ? "" : q.error().message());
      co_await std::move(*r).shutdown();
    });
    // No request was logged, so the connection was given up before any HTTP was sent.
    if (c.refusal) { EXPECT_TRUE(relay_used->requests().empty()); }
  }
  // The environment belongs to the process, so a value left behind would reach later tests.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST_F(RelayTest, NoChallengeTimesOutAfterTwentySeconds) {
  tw_test::Opening opening;
  opening.send_challenge = false;
  // The wait for the challenge is the first 20 s read, so the clock may be stepped as soon as it
  // appears.
  expect_login_fails_after_twenty_seconds(opening, agent.secret, "No auth challenge received",
                                          [](const StepClock&) { return true; });
}

TEST_F(RelayTest, RefusalGivesItsExactTextAndStopsTheLadder) {
  tw_test::FakeRelay relay;
  tw_test::Opening opening;
  opening.refuse_auth = "restricted: agent is not allowed here";
  // A default opening applies to later connections as well, unlike a pushed one, so a second
  // attempt would be refused too and would show up in the request count.
  relay.set_default_opening(opening);
  StepClock clock;
  RelayOptions options;
  options.connect.clock = &clock;
  // Nothing steps the clock here: if the refusal were taken as temporary, the ladder would sit in
  // its first wait and the bound would end the test.
  run_bounded([&]() -> Task {
    auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt, options);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().message(), "Auth failed: restricted: agent is not allowed here"); }
  });
  EXPECT_EQ(count_requests(relay, "GET", "/", true), 1u);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "initial relay connect failed with terminal error: ").size(),
            1u);
}

TEST_F(RelayTest, HandshakeBufferKeepsEarlyFramesAndOnlyOurOkCounts) {
  tw_test::FakeRelay relay;
  auto e1 = tw_test::make_event(owner, 9, "one");
  auto e2 = tw_test::make_event(owner, 9, "two");
  const std::string other_id(64, 'a');
  tw_test::Opening opening;
  // Four frames go out ahead of the challenge: two events, a notice and an OK for a foreign id.
  // The login has to set them aside in arrival order.
  opening.before_challenge = {tw_test::frames::event("ch-x", nostr::to_json(e1)),
                              tw_test::frames::event("ch-x", nostr::to_json(e2)), tw_test::frames::notice("hello"),
                              tw_test::frames::ok(other_id, true, "")};
  relay.push_opening(opening);
  run_io([&]() -> Task {
    auto r = co_await do_connect(relay.ws_url(), agent.secret, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    auto& b = r->buffer;
    EXPECT_EQ(b.size(), 4u);
    // EXPECT does not stop the body, so the size is tested again before indexing.
    if (b.size() != 4) co_return;
    EXPECT_TRUE(b[0].get<RelayMessage::Event>() && b[0].get<RelayMessage::Event>()->event.id == e1.id);
    EXPECT_TRUE(b[1].get<RelayMessage::Event>() && b[1].get<RelayMessage::Event>()->event.id == e2.id);
    EXPECT_TRUE(b[2].get<RelayMessage::Notice>() && b[2].get<RelayMessage::Notice>()->message == "hello");
    // The early OK names another event: it is kept, not taken as the answer.
    EXPECT_TRUE(b[3].get<RelayMessage::Ok>() && b[3].get<RelayMessage::Ok>()->event_id == other_id);
  });
}

TEST_F(RelayTest, OnlyOksForOtherIdsTimeOut) {
  tw_test::Opening opening;
  // An acceptance for an id that is not our AUTH event's; taking it as the answer would make the
  // login succeed wrongly.
  opening.before_challenge = {tw_test::frames::ok(std::string(64, 'b'), true, "")};
  opening.stop_reading_after = 0;  // our AUTH is never read, so never answered
  // The wait for the OK is the third 20 s read: the wait for the challenge
  // read the early OK, then the challenge.
  expect_login_fails_after_twenty_seconds(opening, agent.secret, "Timeout", [](const StepClock& clock) {
    const auto& all = clock.sleeps();
    // Releasing the step at the first or second 20 s read would end the wait for the challenge,
    // whose error is "No auth challenge received" and not the "Timeout" expected here.
    return std::count_if(all.begin(), all.end(), [](const auto& s) { return s.requested == 20s; }) == 3;
  });
}

TEST_F(RelayTest, PingDuringTheChallengeWaitIsAnsweredAndTheWaitGoesOn) {
  tw_test::FakeRelay relay;
  tw_test::Opening opening;
  opening.send_challenge = false;
  relay.push_opening(opening);
  // A real thread is needed because run_io occupies the test's own. It waits until the relay sees
  // a connection, since the frames are injected into a live one.
  std::thread injector([&relay] {
    if (!relay.wait_until([](const tw_test::FakeRelay& r) { return !r.connections().empty(); })) return;
    tw_test::Injection ping;
    ping.kind = tw_test::Injection::Kind::ping;
    ping.text = "are-you-there";
    relay.inject(ping);
    // Sent after the ping, so the login meets the ping while it is still waiting for its
    // challenge.
    tw_test::Injection auth;
    auth.text = tw_test::frames::auth("late-challenge");
    relay.inject(auth);
  });
  run_io([&]() -> Task {
    auto r = co_await do_connect(relay.ws_url(), agent.secret, std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      // The ping must not end up among the frames kept for later.
      EXPECT_TRUE(r->buffer.empty());
    }
  });
  // Joined before the thread object goes out of scope, as destroying a joinable thread terminates
  // the program.
  injector.join();
  auto auths = auth_events(relay);
  ASSERT_EQ(auths.size(), 1u);
  // The tag repeats the injected challenge, which proves that the login used the late one.
  EXPECT_EQ(auths[0].tags[0], (nostr::Tag{"challenge", "late-challenge"}));
}

TEST_F(RelayTest, NonJsonFrameFailsTheLogin) {
  tw_test::FakeRelay relay;
  tw_test::Opening opening;
  opening.before_challenge = {"hello there"};
  relay.push_opening(opening);
  run_io([&]() -> Task {
    auto r = co_await do_connect(relay.ws_url(), agent.secret, std::nullopt);
    EXPECT_FALSE(r);
    // A frame that is not JSON ends the login with a Json error, in contrast to unrelated but
    // well-formed frames, which are buffered.
    if (!r) { EXPECT_EQ(r.error().kind(), RelayError::Kind::Json); }
  });
}

TEST_F(RelayTest, InitialLadderStopsOnTerminalError) {
  tw_test::FakeRelay relay;
  tw_test::Fault f;
  f.websocket_upgrade = true;
  f.status = 401;
  // Ten refusals would outlast the whole ladder, so the single request counted below comes from
  // stopping and not from a retry that succeeded.
  f.times = 10;
  relay.add_fault(f);
  StepClock clock;
  RelayOptions options;
  options.connect.clock = &clock;
  run_bounded([&]() -> Task {
    auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt, options);
    EXPECT_FALSE(r);
    if (!r) {
      // The handshake refusal is a WebSocket error that still carries the HTTP status; that status
      // is what separates this 401 from the 503 that is retried further down.
      EXPECT_EQ(r.error().kind(), RelayError::Kind::WebSocket);
      EXPECT_TRUE(r.error().ws_error());
      if (r.error().ws_error()) { EXPECT_EQ(r.error().ws_error()->http_status(), 401u); }
    }
  });
  EXPECT_EQ(count_requests(relay, "GET", "/", true), 1u);
  EXPECT_TRUE(relay_messages(logs, platform::log::Level::info, "retrying initial relay connect").empty());
}

// The relay refuses the first two logins as rate-limited: start-up waits
// what it asked for each time (longer than the ladder's first rungs), logs
// in and receives its events.
TEST_F(RelayTest, RateLimitedLoginsAtStartAreRetriedAfterTheRelaysHint) {
  tw_test::FakeRelay relay;
  tw_test::Opening limited;
  // The wait is read from the refusal text. Without the hint the first two waits would be 0.8 s
  // and 1.6 s.
  limited.refuse_auth = "rate-limited: too many logins, retry in 5s";
  relay.push_opening(limited);
  // Each pushed opening serves one connection: two refusals, then the third login gets the normal
  // opening.
  relay.push_opening(limited);
  const Uuid channel = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  StepClock clock;
  // Taken from the test clock before it is stepped, so the mention and the subscription start are
  // measured on the same time scale.
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  // Five seconds old, while the subscription below starts 60 s back, so the stored event falls
  // inside the window.
  auto mention = tw_test::make_event(owner, 9, "hello agent", {{"h", channel.to_string()}, {"p", agent.pubkey}}, now - 5);
  relay.seed(mention);
  RelayOptions options;
  options.connect.clock = &clock;
  std::optional<std::string> got;
  run_stepping(clock, {5s, 5s}, [&]() -> Task {
    auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt, options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    ChannelFilter filter;
    EXPECT_TRUE(co_await r->subscribe_channel_from(channel, filter, now - 60));
    EXPECT_TRUE(co_await relay_test::eventually([&] {
      // Drains what has arrived so far; an item can be empty, hence the check before its event is
      // read.
      while (auto item = r->events().try_recv())
        if (*item) got = (*item)->event.id;
      return got.has_value();
    }));
    co_await std::move(*r).shutdown();
  });
  EXPECT_EQ(got, mention.id);
  // Two refused logins and the accepted one.
  EXPECT_EQ(count_requests(relay, "GET", "/", true), 3u);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::info, "retrying initial relay connect"),
            (std::vector<std::string>{"retrying initial relay connect (attempt 1) in 5.0s",
                                      "retrying initial relay connect (attempt 2) in 5.0s"}));
  EXPECT_TRUE(relay_messages(logs, platform::log::Level::warn, "initial relay connect failed with terminal error").empty());
}

TEST_F(RelayTest, InitialLadderRetries503SixTimes) {
  // The ladder makes six attempts. Six failures use all of them up and return the last error; five
  // let the sixth succeed. The waits between attempts are the same in both runs.
  for (std::size_t failures : {std::size_t{6}, std::size_t{5}}) {
    SCOPED_TRACE(failures);
    // A guard per round, since the fixture's would still hold the lines of the round before.
    platform::log::CaptureGuard local;
    tw_test::FakeRelay relay;
    tw_test::Fault f;
    f.websocket_upgrade = true;
    f.status = 503;
    f.times = failures;
    relay.add_fault(f);
    StepClock clock;
    RelayOptions options;
    options.connect.clock = &clock;
    // Waits of 1, 2, 4, 8 and 16 s, times the jitter factor 0.8.
    run_stepping(clock, {800ms, 1600ms, 3200ms, 6400ms, 12800ms}, [&]() -> Task {
      auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt, options);
      if (failures == 6) {
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().ws_error()->http_status(), 503u); }
      } else {
        EXPECT_TRUE(r);
        if (r) co_await std::move(*r).shutdown();
      }
    });
    EXPECT_EQ(count_requests(relay, "GET", "/", true), 6u);
    EXPECT_EQ(relay_messages(local, platform::log::Level::info, "retrying initial relay connect"),
              (std::vector<std::string>{"retrying initial relay connect (attempt 1) in 0.8s",
                                        "retrying initial relay connect (attempt 2) in 1.6s",
                                        "retrying initial relay connect (attempt 3) in 3.2s",
                                        "retrying initial relay connect (attempt 4) in 6.4s",
                                        "retrying initial relay connect (attempt 5) in 12.8s"}));
    auto failed = relay_messages(local, platform::log::Level::warn, "initial relay connect attempt ");
    // One warning per failed attempt. Failures are numbered from 0 and retries from 1, so "attempt
    // 0 failed" is followed by "attempt 1" in 0.8 s, and the last of six failures reads "attempt
    // 5".
    ASSERT_EQ(failed.size(), failures);
    EXPECT_TRUE(failed[0].starts_with("initial relay connect attempt 0 failed: WebSocket error: ")) << failed[0];
    EXPECT_TRUE(failed.back().starts_with("initial relay connect attempt " + std::to_string(failures - 1) + " failed"));
  }
}

// ---------------------------------------------------------------- handle

// A background task that never reads its commands; it tells when it has
// started and notes its end.
Task idle_task(rt::Receiver<RelayCommand> rx, std::shared_ptr<bool> ended, rt::OneshotSender<bool> started) {
  // The destructor sets the flag, so it is raised however the coroutine ends, including when an
  // abort unwinds it in the middle of its wait.
  struct Flag {
    std::shared_ptr<bool> f;
    ~Flag() { *f = true; }
  } flag{std::move(ended)};
  (void)started.send(true);
  // An hour of real time, far beyond any test, so an abort is what ends this task. The receiver
  // stays alive in the coroutine meanwhile, unread, which is what lets the command queue fill up.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  (void)rx;
}

struct Parts {
  RelayParts parts;
  // The sending ends of the handle's event and control channels. The test holds them in place of
  // the background task.
  rt::Sender<EventItem> event_tx;
  rt::Sender<nostr::Event> control_tx;
  rt::OneshotReceiver<bool> started;  // the background task is running
};

// Builds a handle's parts around the idle task, with no relay behind them: the address is just
// text and nothing here connects to it. The flag is shared because the task has its own lifetime,
// apart from the caller's. A null clock suits tests that make no timed wait.
asio::awaitable<Parts> make_parts(const tw_test::KeyPair& agent, std::shared_ptr<bool> ended, rt::Clock* clock) {
  auto exec = co_await asio::this_coro::executor;
  auto [etx, erx] = rt::channel<EventItem>(4);
  auto [ctx, crx] = rt::channel<nostr::Event>(4);
  // Uses the real capacity, so the full-queue test can fill the queue with exactly that many
  // commands.
  auto [cmd_tx, cmd_rx] = rt::channel<RelayCommand>(kCommandChannelCapacity);
  auto [started_tx, started_rx] = rt::oneshot<bool>();
  // The task handle goes into the parts, which gives the relay handle ownership of the task and so
  // the means to end it.
  auto task = rt::spawn(exec, idle_task(std::move(cmd_rx), std::move(ended), std::move(started_tx)));
  RelayParts p{"ws://127.0.0.1:1",
               agent.secret,
               std::nullopt,
               std::move(erx),
               std::move(crx),
               std::move(cmd_tx),
               std::move(task),
               *platform::http::Client::create(exec),
               clock,
               std::chrono::seconds(5)};
  co_return Parts{std::move(p), std::move(etx), std::move(ctx), std::move(started_rx)};
}

TEST_F(RelayTest, TryPublishOnFullQueueAndDropEndsTheTask) {
  auto ended = std::make_shared<bool>(false);
  run_io([&]() -> Task {
    auto parts = co_await make_parts(agent, ended, nullptr);
    {
      // The inner block limits the handle's life: it is dropped at the closing brace, while the io
      // context is still running and can deliver the abort.
      auto relay = HarnessRelay::from_parts(std::move(parts.parts));
      // Dropping the handle must end a task that is running, not one that
      // never began.
      auto running = co_await parts.started.recv();
      EXPECT_TRUE(running);
      // No command is read, so exactly this many publishes fit in the queue.
      for (std::size_t i = 0; i < kCommandChannelCapacity; ++i)
        EXPECT_TRUE(relay.try_publish_event(tw_test::make_event(agent, 20002)));
      // One more is refused at once instead of waiting for room. A full queue gives the same text
      // as a connection that has ended.
      auto full = relay.try_publish_event(tw_test::make_event(agent, 20002));
      EXPECT_FALSE(full);
      if (!full) { EXPECT_EQ(full.error().message(), "Connection closed"); }
    }
  });
  // run_io returns once every handler has run, the aborted task's included.
  EXPECT_TRUE(*ended);
}

TEST_F(RelayTest, ShutdownAbortsATaskThatIgnoresShutdown) {
  auto ended = std::make_shared<bool>(false);
  StepClock clock;
  const auto start = clock.now();
  // The single wait is the 5 s that make_parts set as the shutdown limit.
  run_stepping(clock, {5s}, [&]() -> Task {
    auto parts = co_await make_parts(agent, ended, &clock);
    auto relay = HarnessRelay::from_parts(std::move(parts.parts));
    co_await std::move(relay).shutdown();
    // Checked right after shutdown returns: it has to see the aborted task through to its end, not
    // merely ask for the abort.
    EXPECT_TRUE(*ended);
  });
  EXPECT_EQ(clock.now() - start, 5s);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "relay background task"),
            (std::vector<std::string>{"relay background task did not finish in 5s: aborting"}));
}

TEST_F(RelayTest, QueueingAfterTheTaskEndedGivesConnectionClosed) {
  tw_test::FakeRelay relay;
  run_io([&]() -> Task {
    auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt);
    EXPECT_TRUE(r);
    if (!r) co_return;
    const Uuid ch = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    // Every queueing method succeeds while the background task is alive; a result here says that
    // the command was queued, not what the relay made of it.
    EXPECT_TRUE(co_await r->subscribe_channel(ch, ChannelFilter{}));
    EXPECT_TRUE(co_await r->set_startup_watermark(1700000000));
    EXPECT_TRUE(co_await r->subscribe_membership_notifications());
    EXPECT_TRUE(co_await r->subscribe_observer_control());
    EXPECT_TRUE(co_await r->unsubscribe_channel(ch));
    // Taken before shutdown consumes the handle, so there is still something to publish with
    // afterwards.
    auto publisher = r->event_publisher();
    EXPECT_TRUE(co_await publisher.publish_event(tw_test::make_event(agent, 20002)));
    auto control = r->take_control_rx();
    co_await std::move(*r).shutdown();
    // The closed control channel confirms that the task is gone before the last publish is tried.
    EXPECT_FALSE(co_await control->recv());
    auto closed = co_await publisher.publish_event(tw_test::make_event(agent, 20002));
    EXPECT_FALSE(closed);
    if (!closed) { EXPECT_EQ(closed.error().kind(), RelayError::Kind::ConnectionClosed); }
  });
  EXPECT_EQ(relay_messages(logs, platform::log::Level::debug, "queued subscribe for channel "),
            (std::vector<std::string>{"queued subscribe for channel 11111111-1111-4111-8111-111111111111"}));
}

TEST_F(RelayTest, QueueingMethodsOnAnEndedTask) {
  run_io([&]() -> Task {
    auto exec = co_await asio::this_coro::executor;
    auto [etx, erx] = rt::channel<EventItem>(4);
    auto [ctx, crx] = rt::channel<nostr::Event>(4);
    auto [cmd_tx, cmd_rx] = rt::channel<RelayCommand>(kCommandChannelCapacity);
    cmd_rx.close();  // as when the task has ended
    // Has no task at all, which together with the closed receiver stands in for one that already
    // ended.
    RelayParts p{"ws://127.0.0.1:1", agent.secret, std::nullopt, std::move(erx), std::move(crx), std::move(cmd_tx),
                 std::nullopt, *platform::http::Client::create(exec), nullptr, std::chrono::seconds(5)};
    auto relay = HarnessRelay::from_parts(std::move(p));
    // Starts after the handle is built, so the counts cover the two calls below and nothing
    // earlier.
    platform::log::CaptureGuard local;
    auto r = co_await relay.subscribe_channel(*Uuid::parse("11111111-1111-4111-8111-111111111111"), ChannelFilter{});
    EXPECT_FALSE(r);
    // A subscribe that could not be queued leaves no "queued subscribe" line, as that would report
    // something that did not happen.
    EXPECT_TRUE(local.records().empty());
    r = co_await relay.reconnect();
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().message(), "Connection closed"); }
    auto recs = local.records();
    // Reconnect, unlike subscribe, logs its warning even when the command cannot be queued.
    EXPECT_EQ(recs.size(), 1u);
    if (recs.size() != 1) co_return;
    EXPECT_EQ(recs[0].message, "relay connection lost: reconnecting\xE2\x80\xA6");
    EXPECT_EQ(recs[0].level, platform::log::Level::warn);
  });
}

TEST_F(RelayTest, TypingEventTags) {
  run_io([&]() -> Task {
    // Building an event needs just the handle's keys; the task idles and its flag is of no
    // interest here.
    auto parts = co_await make_parts(agent, std::make_shared<bool>(false), nullptr);
    auto relay = HarnessRelay::from_parts(std::move(parts.parts));
    const Uuid ch = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    const std::string h = ch.to_string();
    const std::string root(64, '1'), reply(64, '2');
    struct Case {
      std::optional<std::string> root, reply;
      nostr::Tags tags;
    };
    // Without a reply target a root is ignored and the "h" tag stands alone. When root and reply
    // are the same id, or no root is given, one "reply" tag is enough; when they differ, the root
    // tag comes first.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {{"h", h}}},
        {root, std::nullopt, {{"h", h}}},
        {reply, reply, {{"h", h}, {"e", reply, "", "reply"}}},
        {root, reply, {{"h", h}, {"e", root, "", "root"}, {"e", reply, "", "reply"}}},
        {std::nullopt, reply, {{"h", h}, {"e", reply, "", "reply"}}},
    };
    for (const auto& c : cases) {
      auto ev = relay.build_typing_event(ch, c.root, c.reply);
      EXPECT_TRUE(ev);
      if (!ev) continue;
      EXPECT_EQ(ev->kind, 20002);
      EXPECT_EQ(ev->content, "");
      EXPECT_EQ(ev->tags, c.tags);
      EXPECT_EQ(ev->pubkey, agent.pubkey);
      // Checks that the tags were in place before signing: a tag added later would no longer match
      // the id.
      EXPECT_TRUE(tw_core::verification::verify_event(*ev));
    }
  });
}

// ---------------------------------------------------------------- REST

struct RestTest : RelayTest {
  tw_test::FakeRelay relay;
  // One clock for all clients of a test, and it is not set back between cases, so expectations are
  // given as waits and not as absolute times.
  StepClock clock;

  // Each call makes a new client with its own HTTP connections, but with the same key. The HTTP
  // time-outs run in real time, as the HTTP client is not given the test clock.
  asio::awaitable<RestClient> client(std::optional<std::string> auth_tag = std::nullopt,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto exec = co_await asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = timeout;
    o.connect_timeout = std::chrono::seconds(5);
    co_return RestClient(relay.http_url(), std::move(auth_tag), *platform::http::Client::create(exec, o),
                         agent.secret, clock);
  }
  // The relay's next `times` queries answer `status`, on a relay cleared of
  // earlier faults and logs.
  void fail_queries(unsigned status, std::size_t times) {
    // Clearing first makes the request count of each case start at zero and removes faults an
    // earlier case did not use up.
    relay.clear_logs();
    relay.clear_faults();
    tw_test::Fault f;
    f.method = "POST";
    f.path = "/query";
    f.status = status;
    f.times = times;
    // The text "scripted" turns up again in the expected errors of refusals whose reason is passed
    // on.
    f.body = R"({"error":"scripted"})";
    relay.add_fault(f);
  }
};

// Reads and writes share the kept-alive connection: the relay accepts one.
TEST_F(RestTest, CallsReuseOneConnection) {
  run_bounded([&]() -> Task {
    auto cl = co_await client(tw_test::make_attestation(owner, agent).json);
    for (int i = 0; i < 3; ++i) {
      // Built anew each round, because count takes the vector over.
      std::vector<nostr::Filter> any(1);
      auto q = co_await cl.count(std::move(any));
      EXPECT_TRUE(q) << (q ? "" : q.error().message());
      auto ev = tw_test::make_event(agent, 9, "n" + std::to_string(i));
      auto r = co_await cl.submit_event(std::move(ev));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    }
  });
  auto seen = relay.requests();
  // Three rounds of one read and one write.
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection) << r.method << " " << r.target;
}

// A call the relay redirects to another origin (another port, plain http) is
// not followed: its signature, attestation and body stay home and the error
// names the status and the target. A redirect within the origin is followed.
TEST_F(RestTest, ARedirectElsewhereIsNotFollowed) {
  // A second relay listens on another port, which is enough to make it another origin.
  tw_test::FakeRelay elsewhere;
  // 307 and 308 tell a client to repeat the same method and body, so following one would send the
  // signed request to the other host.
  for (unsigned status : {307u, 308u}) {
    SCOPED_TRACE(status);
    relay.clear_routes();
    elsewhere.clear_logs();
    tw_test::Route away;
    away.method = "POST";
    away.path = "/count";
    away.status = status;
    away.signed_request = false;
    away.headers = {{"Location", elsewhere.http_url() + "/count"}};
    relay.add_route(away);
    run_bounded([&]() -> Task {
      auto cl = co_await client(tw_test::make_attestation(owner, agent).json);
      std::vector<nostr::Filter> any(1);
      auto n = co_await cl.count(std::move(any));
      EXPECT_FALSE(n);
      if (!n) {
        const std::string text = n.error().message();
        EXPECT_NE(text.find(platform::http::status_text(status) + " to " + elsewhere.http_url() + "/count"),
                  std::string::npos)
            << text;
      }
    });
    // The real proof: the target saw no request, whatever the error text says.
    EXPECT_TRUE(elsewhere.requests().empty());
  }
  relay.clear_routes();
}

TEST_F(RestTest, QueryCarriesNip98AndAttestation) {
  auto ev = tw_test::make_event(owner, 9, "stored");
  relay.seed(ev);
  const std::string att = tw_test::make_attestation(owner, agent).json;
  run_bounded([&]() -> Task {
    auto c = co_await client(att);
    nostr::Filter f;
    f.kinds = std::vector<std::uint16_t>{9};
    std::vector<nostr::Filter> filters;
    filters.push_back(f);
    auto r = co_await c.query(std::move(filters));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    EXPECT_TRUE(r->is_array());
    EXPECT_EQ(r->size(), 1u);
    if (r->size() == 1) { EXPECT_EQ((*r)[0]["id"], ev.id); }
  });
  auto reqs = requests_to(relay, "/query");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 200u);
  // The attestation travels in a header as the exact JSON text given to the client.
  EXPECT_EQ(reqs[0].header("x-auth-tag"), att);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  auto auth = reqs[0].header("Authorization");
  ASSERT_TRUE(auth);
  ASSERT_TRUE(auth->starts_with("Nostr "));
  auto decoded = nostr::nip98::decode_header(*auth);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, 27235);
  EXPECT_EQ(decoded->pubkey, agent.pubkey);
  // Positions matter here as in the login event: address, method, nonce, payload.
  ASSERT_EQ(decoded->tags.size(), 4u);
  // The signed address has to be the one actually called, path included.
  EXPECT_EQ(decoded->tags[0], (nostr::Tag{"u", relay.http_url() + "/query"}));
  EXPECT_EQ(decoded->tags[1], (nostr::Tag{"method", "POST"}));
  EXPECT_EQ(decoded->tags[2][0], "nonce");
  // The nonce changes from call to call, so only its shape as a UUID is checked.
  EXPECT_TRUE(Uuid::parse(decoded->tags[2][1]));
  // The hash is over the body bytes as the relay received them; a client that serialised the JSON
  // again after signing could fail this.
  EXPECT_EQ(decoded->tags[3], (nostr::Tag{"payload", platform::crypto::sha256_hex(reqs[0].body)}));
}

// The retry waits of 0.5, 1 and 2 s, times the jitter factor 0.8.
const std::vector<rt::Clock::duration> kRetryWaits = {400ms, 800ms, 1600ms};

TEST_F(RestTest, BridgePostRetryLadder) {
  const std::string url = relay.http_url() + "/query";
  struct Case {
    // The status the relay answers, then how often it does so, then the number of requests the
    // call should make in all.
    unsigned status;
    std::size_t times;
    std::size_t requests;
    std::string error;  // empty: success
  };
  // A call has four attempts, so two 503s end in success on the third request and four use them
  // all up. 400 and 404 are final at the first answer, and their error passes the relay's reason
  // on, while the exhausted 503 gives the status alone.
  const std::vector<Case> cases = {
      {429, 1, 2, ""},
      {502, 1, 2, ""},
      {503, 2, 3, ""},
      {504, 1, 2, ""},
      {503, 4, 4, "HTTP error: POST " + url + " returned HTTP 503 Service Unavailable"},
      {400, 1, 1, "HTTP error: POST " + url + " returned HTTP 400 Bad Request: scripted"},
      {404, 1, 1, "HTTP error: POST " + url + " returned HTTP 404 Not Found: scripted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.times));
    platform::log::CaptureGuard local;
    fail_queries(c.status, c.times);
    // There is one wait fewer than there are requests: three requests use 400 and 800 ms, and a
    // single request uses none.
    const std::vector<rt::Clock::duration> waits(kRetryWaits.begin(), kRetryWaits.begin() + (c.requests - 1));
    run_stepping(clock, waits, [&]() -> Task {
      auto cl = co_await client();
      auto r = co_await cl.query_json(json::parse(R"([{"kinds":[1]}])"));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
      } else {
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().message(), c.error); }
      }
    });
    EXPECT_EQ(requests_to(relay, "/query").size(), c.requests);
    auto retries = relay_messages(local, platform::log::Level::debug, "retrying POST ");
    ASSERT_EQ(retries.size(), c.requests - 1);
    if (!retries.empty()) { EXPECT_EQ(retries[0], "retrying POST " + url + " (attempt 1) in 0.4s"); }
    // The warning about a retriable status belongs to the statuses on the ladder; the table's 400
    // and 404 are left out of this check.
    if (c.status != 400 && c.status != 404) {
      EXPECT_EQ(relay_messages(local, platform::log::Level::warn, "POST ")[0],
                "POST " + url + " returned retriable HTTP " + platform::http::status_text(c.status));
    }
  }
}

// A connection that closes before any answer (a kept connection a proxy
// dropped, a relay restarting) is asked again on the ladder, as a timeout
// is; a write whose answer was lost is sent again under its own id, which
// the relay keeps once. It used to end the call at once: one cut during
// start-up ended the harness.
TEST_F(RestTest, BridgePostRetriesAConnectionClosedBeforeAnyAnswer) {
  struct Case {
    std::string path;
    std::size_t drops;
    // The harder case for a write: it took effect, but the client cannot know that.
    bool served;  // the relay served the request before dropping
    std::size_t requests;
    bool ok;
  };
  // Three drops leave the fourth attempt to succeed, and a fourth drop ends the call.
  const std::vector<Case> cases = {
      {"/query", 1, false, 2, true},
      {"/query", 3, false, 4, true},
      {"/query", 4, false, 4, false},
      {"/events", 1, true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " dropped x" + std::to_string(c.drops));
    relay.clear_logs();
    relay.clear_faults();
    platform::log::CaptureGuard local;
    tw_test::Fault f;
    f.method = "POST";
    f.path = c.path;
    f.drop = true;
    f.serve_before_drop = c.served;
    f.times = c.drops;
    relay.add_fault(f);
    // Signed once per case, so a repeated submit carries the same id and the relay can recognise
    // it.
    const nostr::Event note = tw_test::make_event(agent, 1, "once");
    const std::vector<rt::Clock::duration> waits(kRetryWaits.begin(), kRetryWaits.begin() + (c.requests - 1));
    run_stepping(clock, waits, [&]() -> Task {
      auto cl = co_await client();
      if (c.path == "/query") {
        auto r = co_await cl.query_json(json::parse(R"([{"kinds":[1]}])"));
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!r) { EXPECT_TRUE(r.error().message().starts_with("HTTP error: error sending request")) << r.error().message(); }
        // Not lasting: a caller with a ladder of its own may ask again.
        if (!r) { EXPECT_FALSE(r.error().lasting()); }
      } else {
        auto r = co_await cl.submit_event(note);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
      }
    });
    EXPECT_EQ(requests_to(relay, c.path).size(), c.requests);
    // Each dropped attempt gets its warning, including the last one, which is followed by no
    // retry.
    EXPECT_EQ(relay_messages(local, platform::log::Level::warn, "POST ").size(), c.drops) << c.path;
    if (c.path == "/events") {
      std::size_t kept = 0;
      // Adds one for each stored event with the note's id. The relay was asked twice, yet one copy
      // is expected.
      for (const auto& text : relay.stored()) kept += json::parse(text).value("id", "") == note.id;
      EXPECT_EQ(kept, 1u);
    }
  }
}

// Start-up's discovery asks again what may pass (a 5xx, a dropped
// connection past the call's own ladder) on the initial connect's ladder,
// and stops at once on a refusal that asking again cannot change.
TEST_F(RestTest, StartUpDiscoveryRetriesWhatMayPassAndStopsOnALastingRefusal) {
  auto relay_keys = tw_test::seeded_keys(7);
  const Uuid a = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  // Discovery needs both events: the member list (39002) names the agent in "p", and the metadata
  // (39000) for the same "d" gives the name.
  relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", a.to_string()}, {"p", agent.pubkey}}));
  relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", a.to_string()}, {"name", "general"}}));
  struct Case {
    unsigned status;
    std::size_t times;
    std::vector<rt::Clock::duration> waits;  // the ladder's, times the test jitter of 0.8
    std::string error;                        // empty: found
  };
  const std::string url = relay.http_url() + "/query";
  // Two ladders are nested. A 500 is not retried inside a call, so its wait is the outer 800 ms.
  // Four 503s use the call's own 400, 800 and 1600 ms, then one outer wait of 800 ms, and the
  // second call succeeds. Six 500s fail six calls with five outer waits between them, and the last
  // error is returned. 401 and 403 cause no wait at all.
  const std::vector<Case> cases = {
      {500, 1, {800ms}, ""},
      {503, 4, {400ms, 800ms, 1600ms, 800ms}, ""},
      {502, 2, {400ms, 800ms}, ""},  // within one call's own ladder
      {500, 6, {800ms, 1600ms, 3200ms, 6400ms, 12800ms},
       "HTTP error: POST " + url + " returned HTTP 500 Internal Server Error: scripted"},
      {401, 1, {}, "HTTP error: POST " + url + " returned HTTP 401 Unauthorized: scripted"},
      {403, 1, {}, "HTTP error: POST " + url + " returned HTTP 403 Forbidden: scripted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.times));
    platform::log::CaptureGuard local;
    // Each fault answers the given number of queries; after that the relay serves the seeded
    // events.
    fail_queries(c.status, c.times);
    run_stepping(clock, c.waits, [&]() -> Task {
      auto cl = co_await client();
      auto r = co_await discover_channels_retrying(cl, agent.pubkey, clock);
      if (c.error.empty()) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        if (r) { EXPECT_EQ(r->at(a).name, "general"); }
      } else {
        EXPECT_FALSE(r);
        if (!r) { EXPECT_EQ(r.error().message(), c.error); }
      }
    });
  }
}

TEST(RetryAfter, SecondsOrADateBoundedAt30s) {
  // A fixed present, so the dates in the table have known distances from it.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> wait;
  };
  // Each value is either a whole number of seconds or an HTTP date. Numbers too long for an
  // integer are capped like any large one, while zero, negative, fractional or unreadable values
  // give no wait. For dates the wait is the distance from now: 22:13:27 less 22:13:20 is 7 s, an
  // hour ahead is cut to 30 s, and a date equal to now or earlier gives none.
  const std::vector<Case> cases = {
      {"5", 5s},
      {" 7 ", 7s},
      {"30", 30s},
      {"120", 30s},  // bounded
      {"99999999999999999999999", 30s},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      // 2023-11-14 22:13:20 GMT is 1,700,000,000.
      {"Tue, 14 Nov 2023 22:13:27 GMT", 7s},
      {"Tue, 14 Nov 2023 23:13:20 GMT", 30s},
      {"Tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_wait(c.value, now), c.wait) << "'" << c.value << "'";
}

// A relay's 429 with Retry-After opens a window for the agent's key: the
// call waits it out before its retry, and another call of the same key
// (another client copy) sends nothing to the relay until it has passed.
TEST_F(RestTest, ARetryAfterWindowHoldsEveryCallOfTheKey) {
  // A route keeps answering until it is cleared, so any call that got through during the window
  // would be refused as well.
  tw_test::Route refuse;
  refuse.method = "POST";
  refuse.path = "/query";
  refuse.status = 429;
  refuse.body = R"({"error":"rate-limited"})";
  refuse.headers = {{"Retry-After", "5"}};
  relay.add_route(refuse);
  std::size_t sent_in_window = 0;
  run_bounded([&]() -> Task {
    // Two clients with the same key and nothing else in common: the window has to be known outside
    // a single client.
    auto first = co_await client();
    auto second = co_await client();
    auto one = [&]() -> Task {
      std::vector<nostr::Filter> any(1);
      auto r = co_await first.query(std::move(any));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    };
    auto other = [&]() -> Task {
      // Starts once the first call has its 429 and waits out the window.
      EXPECT_TRUE(co_await eventually([&] {
        // The one waiter with a 5 s request is the first call, so its refusal has arrived and the
        // window is open.
        auto w = clock.waiting();
        return w.size() == 1 && w[0].requested == 5s;
      }));
      std::vector<nostr::Filter> any(1);
      auto r = co_await second.query(std::move(any));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    };
    auto drive = [&]() -> Task {
      // Both calls wait for the window's end, 5 s on.
      const bool both_wait = co_await eventually([&] {
        auto w = clock.waiting();
        // Equal deadlines show that the second call waits for the end of the same window and has
        // not opened one of its own.
        return w.size() == 2 && w[0].requested == 5s && w[1].deadline == w[0].deadline;
      });
      EXPECT_TRUE(both_wait) << describe_waiting(clock);
      // Counted before the clock moves: up to here just the refused request may have gone out.
      sent_in_window = requests_to(relay, "/query").size();
      // Has to come before the clock is moved, or the released calls would meet the 429 again.
      relay.clear_routes();
      if (both_wait) clock.move_to(clock.waiting().at(0).deadline);
    };
    co_await both(both(one(), other()), drive());
  });
  EXPECT_EQ(sent_in_window, 1u);
  // The refused request, its retry, and the one request of the second call.
  EXPECT_EQ(requests_to(relay, "/query").size(), 3u);
}

// Once a relay has refused a call for its rate, the calls of the key line
// up: when the window ends they go one at a time, each once the one before
// it was answered, deletions first; with the line empty, calls go side by
// side again. Let go at once, a line meets a relay that limits by count
// with refusals for all but its first few, and the next window on the rest.
TEST_F(RestTest, AfterAWindowTheLineGoesOneAtATimeDeletionsFirst) {
  // Used up by the first request, so the refusal hits "a" and the calls after it are served.
  tw_test::Fault refuse;
  refuse.method = "POST";
  refuse.path = "/events";
  refuse.status = 429;
  refuse.body = R"({"error":"rate-limited"})";
  refuse.headers = {{"Retry-After", "5"}};
  relay.add_fault(refuse);
  // The line's calls answered slowly, so that calls let go together overlap.
  tw_test::Fault slow;
  slow.method = "POST";
  slow.path = "/events";
  slow.delay = 30ms;
  // One for each request after the refused one: the retry of "a" and the four calls that joined
  // the line.
  slow.times = 5;
  relay.add_fault(slow);
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto submit = [&](std::uint16_t kind, std::string content) -> Task {
      auto r = co_await cl.submit_event(tw_test::make_event(agent, kind, std::move(content)));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    };
    auto rest = [&]() -> Task {
      // The others come while the first waits out its window.
      EXPECT_TRUE(co_await eventually([&] { return clock.waiting().size() == 1; }));
      // Deletions (kind 5) and reactions (kind 7) are started alternately, so the order seen later
      // cannot be mere order of arrival.
      co_await both(both(submit(7, "b"), submit(5, "d1")), both(submit(7, "c"), submit(5, "d2")));
    };
    auto drive = [&]() -> Task {
      // All five have to stand in line before the window ends, otherwise a latecomer would not be
      // sorted with the rest.
      const bool all_wait = co_await eventually([&] { return clock.waiting().size() == 5; });
      EXPECT_TRUE(all_wait) << describe_waiting(clock);
      if (all_wait) clock.move_to(clock.waiting().at(0).deadline);
    };
    co_await both(both(submit(7, "a"), rest()), drive());
  });
  auto seen = requests_to(relay, "/events");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].status, 429u);
  std::vector<int> kinds;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    kinds.push_back(json::parse(seen[i].body).value("kind", -1));
    // No request may arrive before the one ahead of it was answered. The 30 ms delay makes an
    // overlap visible here.
    EXPECT_GE(seen[i].received, seen[i - 1].answered) << "request " << i << " went out before the one before it was answered";
  }
  // The kinds are compared, not the contents, so the order among calls of the same kind is left
  // open.
  EXPECT_EQ(kinds, (std::vector<int>{5, 5, 7, 7, 7}));

  // The line is empty: two calls go out together.
  relay.clear_logs();
  // Held answers turn the check around: if the calls still took turns, the second request would
  // not come until the first was answered, and the wait for two would fail.
  relay.add_fault({.method = "POST", .path = "/events", .times = 2, .hold = true});
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto submit = [&](std::string content) -> Task {
      auto r = co_await cl.submit_event(tw_test::make_event(agent, 7, std::move(content)));
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    };
    auto release = [&]() -> Task {
      EXPECT_TRUE(co_await eventually([&] { return requests_to(relay, "/events").size() == 2; }));
      relay.release_held();
    };
    co_await both(both(submit("e"), submit("f")), release());
  });
  EXPECT_EQ(requests_to(relay, "/events").size(), 2u);
}

// The first answer comes well after the time-out, whatever the load; the
// time-out leaves the retry's whole request room on a loaded machine.
TEST_F(RestTest, BridgePostRetriesATimeout) {
  tw_test::Fault f;
  f.method = "POST";
  f.path = "/query";
  f.delay = std::chrono::milliseconds(3000);
  relay.add_fault(f);
  // A single step of the ladder: the time-out itself passes in real time and does not appear among
  // the clock's waits.
  run_stepping(clock, {400ms}, [&]() -> Task {
    auto cl = co_await client(std::nullopt, std::chrono::milliseconds(1000));
    auto r = co_await cl.query_json(json::parse(R"([{"kinds":[1]}])"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  });
  // The request that timed out still counts, as the relay had received it.
  EXPECT_EQ(requests_to(relay, "/query").size(), 2u);
  auto warns = relay_messages(logs, platform::log::Level::warn, "POST ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("POST " + relay.http_url() + "/query network error: ")) << warns[0];
}

TEST_F(RestTest, ConnectFailureIsRetriedThenReported) {
  // Nothing listens on the port of a relay that is gone.
  std::string dead_url;
  {
    tw_test::FakeRelay gone;
    // Copied before the relay goes away at the end of the block.
    dead_url = gone.http_url();
  }
  // All three waits are used: four attempts, each refused at the connection, then the error is
  // returned.
  run_stepping(clock, kRetryWaits, [&]() -> Task {
    auto exec = co_await asio::this_coro::executor;
    RestClient cl(dead_url, std::nullopt, *platform::http::Client::create(exec), agent.secret, clock);
    auto r = co_await cl.bridge_post("/events", "{}");
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().kind(), RelayError::Kind::Http); }
  });
  EXPECT_EQ(relay_messages(logs, platform::log::Level::debug, "retrying POST ").size(), 3u);
}

// The events are invented, with a filler key and signature, so they suit reads that hand events on
// without verifying them. The index makes each id unique, and adding 1 keeps it from being all
// zeros.
std::string raw_event(std::uint64_t created_at, std::size_t i) {
  // 64 hex digits and the terminating zero.
  char id[65];
  std::snprintf(id, sizeof id, "%064zx", i + 1);
  return json{{"id", id},
              {"pubkey", std::string(64, 'c')},
              {"created_at", created_at},
              {"kind", 1},
              {"tags", json::array()},
              {"content", "e"},
              {"sig", std::string(128, 'd')}}
      .dump();
}

TEST_F(RestTest, QueryRawAllPagesWithCursor) {
  // One event per second, so that each second names exactly one event and the cursor values can be
  // worked out.
  for (std::size_t i = 0; i < 1012; ++i) relay.seed_raw(raw_event(1'000'000 + i, i));
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    // The caller's limit of 3 is replaced by the page size, as the request bodies show; a read of
    // everything cannot be cut short by it.
    auto r = co_await cl.query_raw_all(json::parse(R"({"kinds":[1],"limit":3})"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->size(), 1012u);
      // The set catches a boundary event returned twice, which the count alone could hide if
      // another one were missing.
      std::set<std::string> ids;
      for (const auto& e : *r) ids.insert(e["id"].get<std::string>());
      EXPECT_EQ(ids.size(), 1012u) << "an event handed on twice";
    }
  });
  auto reqs = requests_to(relay, "/query");
  // A page shorter than one the relay gave before at the same limit is the
  // end: nothing more is asked below it.
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<json> bodies;
  for (const auto& q : reqs) bodies.push_back(json::parse(q.body)[0]);
  for (const auto& b : bodies) EXPECT_EQ(b["limit"], 500);
  EXPECT_FALSE(bodies[0].contains("until"));
  // Newest first; each page asks from the oldest second of the last,
  // inclusive (its events told apart by id).
  EXPECT_EQ(bodies[1]["until"], 1'000'512u);
  // The newest event is at 1,001,011, so the first page of 500 ends at 1,000,512. The second
  // repeats that second and adds 499, down to 1,000,013. The third repeats one and adds 13, which
  // makes 14, short of 500 and so the end: 500 + 499 + 13 = 1012.
  EXPECT_EQ(bodies[2]["until"], 1'000'013u);
  for (const auto& b : bodies) EXPECT_FALSE(b.contains("before_id"));
}

TEST_F(RestTest, QueryRawAllBound) {
  for (std::size_t i = 0; i < 10000; ++i) relay.seed_raw(raw_event(2'000'000 + i, i));
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await cl.query_raw_all(json::parse(R"({"kinds":[1]})"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // Exactly at the bound is still a success. Twenty pages bring 500 + 19 x 499 = 9981 events and
    // the twenty-first brings the remaining 19.
    if (r) { EXPECT_EQ(r->size(), 10000u); }
  });
  // 500, then 499 new a page (one shares the cursor's second), the last
  // one short of 500.
  EXPECT_EQ(requests_to(relay, "/query").size(), 21u);

  // Older than all the others, so it is found last, as event 10,001. The read then fails as a
  // whole instead of returning a list that is silently incomplete.
  relay.seed_raw(raw_event(1'000'000, 20000));
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await cl.query_raw_all(json::parse(R"({"kinds":[1]})"));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().message(), "HTTP error: query exceeded the exhaustive 10000-event bound"); }
  });
}

TEST_F(RestTest, QueryRawAllPageChecks) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Every event places the read's cursor, a short page's too.
  const std::string full_without_created_at = R"([{"id":")" + std::string(64, 'a') + R"("}])";
  // Has a created_at, so the check that fails is the one on the id; the case before has a good id
  // and lacks the time.
  const std::string full_with_bad_id = R"([{"id":"xyz","created_at":5}])";
  // In the last case the column, 28, is where the repeated member name ends. The name is rejected
  // while parsing, before either value could win.
  const std::vector<Case> cases = {
      {R"({"events":[]})", "HTTP error: query response is not an array"},
      {full_without_created_at, "HTTP error: query page event lacks created_at"},
      {full_with_bad_id, "HTTP error: query page event has invalid id"},
      {R"([{"content":"evil","content":"x"}])",
       R"(HTTP error: duplicate object member name: "content" at line 1 column 28)"},
  };
  for (const auto& c : cases) {
    relay.clear_faults();
    tw_test::Fault f;
    f.method = "POST";
    f.path = "/query";
    // Status 200 keeps the retry ladder out of it: the answers are well delivered and wrong in
    // content.
    f.status = 200;
    f.body = c.body;
    relay.add_fault(f);
    run_bounded([&]() -> Task {
      auto cl = co_await client();
      auto r = co_await cl.query_raw_all(json::parse(R"({"kinds":[1]})"));
      EXPECT_FALSE(r);
      if (!r) { EXPECT_EQ(r.error().message(), c.error); }
    });
  }
}

TEST_F(RestTest, SubmitAndCount) {
  tw_test::Fault empty;
  empty.method = "POST";
  empty.path = "/events";
  empty.status = 200;
  // A success with nothing in the body, given to the first submit.
  empty.body = "";
  relay.add_fault(empty);
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await cl.submit_event(tw_test::make_event(agent, 9, "first"));
    EXPECT_TRUE(r);
    // An empty body is accepted as a null value and not reported as a parse error.
    if (r) { EXPECT_TRUE(r->is_null()); }
    r = co_await cl.submit_event(tw_test::make_event(agent, 9, "second"));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) { EXPECT_TRUE(r->is_object()); }
    nostr::Filter f;
    f.kinds = std::vector<std::uint16_t>{9};
    std::vector<nostr::Filter> filters;
    filters.push_back(f);
    auto n = co_await cl.count(std::move(filters));
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    // One, not two: the scripted answer replaced the relay's handling of the first event, so just
    // the second was stored.
    if (n) { EXPECT_EQ((*n)["count"], 1); }
  });
}

// ---------------------------------------------------------------- discovery

TEST_F(RestTest, DiscoverChannels) {
  auto relay_keys = tw_test::seeded_keys(7);
  const Uuid a = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  const Uuid b = *Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  const Uuid c = *Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  for (const auto& ch : {a, b, c})
    relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", ch.to_string()}, {"p", agent.pubkey}}));
  // Its "d" is no UUID, so it is passed over without failing the other channels.
  relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", "not-a-uuid"}, {"p", agent.pubkey}}));
  relay.seed(tw_test::make_event(relay_keys, 39000, "",
                                 {{"d", a.to_string()}, {"name", "general"}, {"about", " hello "}, {"t", "private"}}));
  // Archived, so it is left out of the result although the agent is a member.
  relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", b.to_string()}, {"name", "old"}, {"archived", "true"}}));
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(a), (DiscoveredChannel{"general", "private", "hello"}));
    EXPECT_FALSE(r->contains(b));
    // A membership without metadata is kept, with "unknown" for name and type, so the agent does
    // not lose the channel.
    EXPECT_EQ(r->at(c), (DiscoveredChannel{"unknown", "unknown", std::nullopt}));
  });
  // Each read is whole. Its first answer is all of one second (the events
  // were written together), which is no proof of the end: that second is
  // asked again with the largest limit, then the read goes on below it.
  auto reqs = requests_to(relay, "/query");
  // Two whole reads, members and then metadata, of three requests each.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(json::parse(reqs[0].body), json::parse(R"([{"#p":[")" + agent.pubkey + R"("],"kinds":[39002]}])"));
  // Index of the first request of each read. The request after it repeats the full second, and the
  // next one starts one second lower.
  for (std::size_t first : {0u, 3u}) {
    const json again = json::parse(reqs[first + 1].body)[0];
    const json below = json::parse(reqs[first + 2].body)[0];
    ASSERT_TRUE(again.contains("until") && below.contains("until"));
    EXPECT_EQ(again["limit"], 1000);
    EXPECT_EQ(below["limit"], 1000);
    EXPECT_EQ(below["until"].get<std::uint64_t>() + 1, again["until"].get<std::uint64_t>());
  }
  auto meta = json::parse(reqs[3].body)[0];
  EXPECT_EQ(meta["kinds"], json::array({39000}));
  // The three valid ids, the archived one among them: archiving is not known until the metadata
  // has arrived.
  EXPECT_EQ(meta["#d"].size(), 3u);
  EXPECT_FALSE(meta.contains("limit"));
  EXPECT_FALSE(meta.contains("until"));
}

// A second fuller than one answer is asked again with the largest limit the
// relay publishes in its information document (`limitation.max_limit`),
// not more.
TEST_F(RestTest, AWholeReadAsksNoMoreThanTheRelayPublishes) {
  // All in one second, so the first answer cannot prove that it was complete and the second has to
  // be asked for again.
  for (int i = 0; i < 5; ++i) relay.seed(tw_test::make_event(agent, 1, "n" + std::to_string(i), {}, 1'700'000'000));
  std::size_t handed = 0;
  // Each read uses a new client and loads the information document first, since that is where the
  // limit comes from.
  auto read = [&](std::string extras) {
    relay.set_info_extras(std::move(extras));
    run_bounded([&]() -> Task {
      auto cl = co_await client();
      (void)co_await cl.relay_self();
      nostr::Filter f;
      f.kinds = std::vector<std::uint16_t>{1};
      auto r = co_await cl.query_whole(std::move(f), [&](const platform::json::Node&) { ++handed; });
      EXPECT_TRUE(r) << (r ? "" : r.error().message());
    });
  };
  read(R"({"limitation":{"max_limit":300}})");
  // The second is asked for more than once, but each event is handed on once. Later reads add to
  // the same counter, so it is checked here.
  EXPECT_EQ(handed, 5u);
  auto reqs = requests_to(relay, "/query");
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_FALSE(json::parse(reqs[0].body)[0].contains("limit"));
  EXPECT_EQ(json::parse(reqs[1].body)[0]["limit"], 300);
  // The common maximum again, as a later test that gets this port expects.
  relay.clear_logs();
  // The published limit outlives the client that read it, so this read resets it for whoever asks
  // the same address next.
  read(R"({"limitation":{"max_limit":1000}})");
  EXPECT_EQ(json::parse(requests_to(relay, "/query").at(1).body)[0]["limit"], 1000);
  // A document that no longer publishes a maximum (a relay restarted with
  // other settings): the common one, not the last one published.
  read(R"({"limitation":{"max_limit":300}})");
  relay.clear_logs();
  read("{}");
  EXPECT_EQ(json::parse(requests_to(relay, "/query").at(1).body)[0]["limit"], 1000);
}

// An agent in 1,000 channels behind a relay that refuses a filter of more
// than 256 values (a relay library's validator): discovery asks the
// metadata in filters it takes, and finds every channel. It used to ask
// for all of them in one filter, and the refusal ended start-up without
// the relay's reason; a refusal now names it.
TEST_F(RestTest, DiscoveryAsksInFiltersTheRelayTakesAndARefusalNamesItsReason) {
  tw_test::FakeRelayOptions options;
  // The relay answers 400 to a filter array of more than 256 values, so one filter with all 1,000
  // ids would fail.
  options.max_filter_values = 256;
  tw_test::FakeRelay strict(options);
  auto relay_keys = tw_test::seeded_keys(7);
  constexpr std::size_t kMany = 1000;
  const std::uint64_t at = 1'700'000'000;
  for (std::size_t i = 0; i < kMany; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i + 1);
    // Member lists are spread over seven seconds, about 143 in each, while the metadata events
    // share a single second.
    strict.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", text}, {"p", agent.pubkey}}, at + i % 7));
    strict.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", text}, {"name", "c" + std::to_string(i)}}, at));
  }
  run_bounded([&]() -> Task {
    auto exec = co_await boost::asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(5);
    // Made by hand because the fixture's client talks to the fixture's relay and not to the strict
    // one.
    RestClient cl(strict.http_url(), std::nullopt, *platform::http::Client::create(exec, o), agent.secret, clock);
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) { EXPECT_EQ(r->size(), kMany); }
  });
  // Every query has to be accepted, and each array in its first filter stays within discovery's
  // own limit. The result size alone would not show a query that was refused and then repeated.
  for (const auto& q : requests_to(strict, "/query")) {
    EXPECT_EQ(q.status, 200u) << q.body.substr(0, 200);
    // Held by name: a range-for keeps only its own range alive, not the
    // parsed body that range points into.
    const json filter = json::parse(q.body)[0];
    for (const auto& [key, value] : filter.items())
      if (value.is_array()) { EXPECT_LE(value.size(), kDiscoveryFilterValues) << key; }
  }
  // A filter the relay will not take is refused with its reason, and the
  // error names it.
  run_bounded([&]() -> Task {
    auto exec = co_await boost::asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    RestClient cl(strict.http_url(), std::nullopt, *platform::http::Client::create(exec, o), agent.secret, clock);
    json values = json::array();
    // 257 values, one more than the relay takes.
    for (int i = 0; i < 257; ++i) values.push_back(std::to_string(i));
    json filter = {{"kinds", {39000}}, {"#d", values}};
    auto r = co_await cl.query_json(filter);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "HTTP error: POST " + strict.http_url() +
                                         "/query returned HTTP 400 Bad Request: invalid: filter #d must contain at most "
                                         "256 items");
    }
  });
  // A refusal of discovery's own queries ends it with the relay's reason.
  tw_test::Fault refuse;
  refuse.method = "POST";
  refuse.path = "/query";
  refuse.status = 400;
  refuse.body = R"({"error":"invalid: filter #d must contain at most 256 items"})";
  // One fault is enough, since a 400 is not retried.
  strict.add_fault(refuse);
  run_bounded([&]() -> Task {
    auto exec = co_await boost::asio::this_coro::executor;
    platform::http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    RestClient cl(strict.http_url(), std::nullopt, *platform::http::Client::create(exec, o), agent.secret, clock);
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "HTTP error: POST " + strict.http_url() +
                                         "/query returned HTTP 400 Bad Request: invalid: filter #d must contain at most "
                                         "256 items");
    }
  });
}

// A relay that answers a filter without "limit" with its newest 100 (the
// npm relay library's default), member lists and metadata alike: all 150
// channels are found, with their names. Discovery used to take the first
// answer as the whole list.
TEST_F(RestTest, DiscoverChannelsBeyondARelaysDefaultCap) {
  auto relay_keys = tw_test::seeded_keys(7);
  tw_test::QueryCaps caps;
  // The cap of 100 applies to filters without a limit, and it is below the 150 channels seeded, so
  // a first answer cannot hold them all.
  caps.default_limit = 100;
  caps.max_limit = 1000;
  relay.set_query_caps(caps);
  constexpr std::size_t kMany = 150;
  const std::uint64_t at = 1'700'000'000;
  std::vector<Uuid> ids;
  // Three channels share a second, which makes the cut fall inside one: the newest 100 are i = 50
  // to 149, but i = 48, 49 and 50 have the same time (i / 3 = 16). Continuing strictly below that
  // second would lose two channels.
  for (std::size_t i = 0; i < kMany; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i + 1);
    ids.push_back(*Uuid::parse(text));
    // A few channels share each second, as a busy relay's store does.
    relay.seed(tw_test::make_event(relay_keys, 39002, "", {{"d", text}, {"p", agent.pubkey}}, at + i / 3));
    relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", text}, {"name", "c" + std::to_string(i)}}, at + i / 3));
  }
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    // This check finds missing channels; the loop after it compares names just for those present.
    EXPECT_EQ(r->size(), kMany);
    for (std::size_t i = 0; i < kMany; ++i)
      if (r->contains(ids[i])) { EXPECT_EQ(r->at(ids[i]).name, "c" + std::to_string(i)); }
  });
}

// Member lists as a team's relay serves them: channels of thousands of
// members, each a ["p", key] tag, in one answer of some megabytes.
TEST_F(RestTest, DiscoverChannelsOfManyMembers) {
  constexpr int kChannels = 24;
  // At roughly 73 bytes per tag, 24 lists of 2,000 members come to about 3.5 MB.
  constexpr int kMembers = 2000;
  auto relay_keys = tw_test::seeded_keys(7);
  std::vector<Uuid> ids;
  for (int ch = 0; ch < kChannels; ++ch) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "%08x-0000-4000-8000-%012x", ch + 1, ch + 1);
    ids.push_back(*Uuid::parse(uuid));
    nostr::Tags tags{{"d", uuid}, {"p", agent.pubkey}};
    // Starts at 1 because the agent itself is the first member.
    for (int m = 1; m < kMembers; ++m) {
      char key[65];
      // Four groups of 16 digits make the 64 of a key; the member number in the first group keeps
      // the keys within a channel distinct.
      std::snprintf(key, sizeof key, "%016x%016x%016x%016x", m, ch, m * 7919, ch * 104729);
      tags.push_back({"p", key});
    }
    relay.seed(tw_test::make_event(relay_keys, 39002, "", std::move(tags)));
    relay.seed(tw_test::make_event(relay_keys, 39000, "", {{"d", uuid}, {"name", "team-" + std::to_string(ch)}}));
  }
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return;
    EXPECT_EQ(r->size(), ids.size());
    // Metadata without a "t" tag gives the type "stream", whereas a channel with no metadata at
    // all is "unknown".
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(r->at(ids[i]), (DiscoveredChannel{"team-" + std::to_string(i), "stream", std::nullopt}));
  });
}

TEST_F(RestTest, DiscoverChannelsEdges) {
  tw_test::Fault f;
  f.method = "POST";
  f.path = "/query";
  f.status = 200;
  // A successful status with an object where a list belongs: it has to be an error, as reading it
  // as "no channels" would hide the fault.
  f.body = "{}";
  relay.add_fault(f);
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().message(), "HTTP error: expected JSON array from /query (members)"); }
    // No member list: an empty map and no metadata query.
    relay.clear_logs();
    // The fault is used up and nothing is seeded, so this call gets a true empty list.
    r = co_await discover_channels(cl, agent.pubkey);
    EXPECT_TRUE(r);
    if (r) { EXPECT_TRUE(r->empty()); }
  });
  // One query: with no ids there is no metadata to ask for, and an empty answer needs no
  // follow-up.
  EXPECT_EQ(requests_to(relay, "/query").size(), 1u);
}

TEST_F(RestTest, RelaySelf) {
  run_bounded([&]() -> Task {
    auto cl = co_await client();
    auto r = co_await cl.relay_self();
    EXPECT_TRUE(r);
    if (r) { EXPECT_EQ(*r, relay.self_pubkey()); }
  });
  EXPECT_EQ(requests_to(relay, "/").size(), 1u);
  EXPECT_EQ(requests_to(relay, "/").at(0).header("Accept"), "application/nostr+json");

  struct Case {
    std::vector<tw_test::Fault> faults;
    // Three outcomes in one field: a key, an empty string for a success without a key, and no
    // value when an error is expected.
    std::optional<std::string> key;  // expected key ("" = none)
    std::string error_prefix;        // expected error when set
  };
  auto fault = [](std::string path, unsigned status, std::string body = "{}", bool drop = false) {
    tw_test::Fault f;
    f.method = "GET";
    f.path = std::move(path);
    if (!drop) f.status = status;
    f.drop = drop;
    f.body = std::move(body);
    return f;
  };
  // A failed "/" leads on to "/info", which answers with the key. A valid document without "self"
  // is an answer in itself, so the 500 behind it does not turn it into an error. When both paths
  // are unusable, the error lists both reasons in the order they were tried.
  const std::vector<Case> cases = {
      {{fault("/", 404)}, relay.self_pubkey(), ""},
      {{fault("/", 200, R"({"name":"x"})"), fault("/info", 500)}, "", ""},
      {{fault("/", 200, "not json"), fault("/info", 200, R"({"self":5})")},
       std::nullopt,
       "HTTP error: failed to fetch a usable NIP-11 document: GET / returned invalid NIP-11 JSON: "},
      {{fault("/", 500), fault("/info", 200, R"({"self":"zz"})")},
       std::nullopt,
       "HTTP error: failed to fetch a usable NIP-11 document: GET / returned HTTP 500 Internal Server Error; GET "
       "/info returned an invalid NIP-11 self key: "},
      {{fault("/", 200, R"({"self":7})"), fault("/info", 503)},
       std::nullopt,
       "HTTP error: failed to fetch a usable NIP-11 document: GET / returned a non-string NIP-11 self key; GET /info "
       "returned HTTP 503 Service Unavailable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    // A case may leave its "/info" fault unused, and it would otherwise hit the next one.
    relay.clear_faults();
    for (const auto& f : c.faults) relay.add_fault(f);
    run_bounded([&]() -> Task {
      auto cl = co_await client();
      auto r = co_await cl.relay_self();
      if (c.key) {
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        // Folds a missing key into the empty string the table uses for it.
        if (r) { EXPECT_EQ(r->value_or(""), *c.key); }
      } else {
        EXPECT_FALSE(r);
        if (!r) { EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message(); }
      }
    });
  }

  // Nothing listens: both paths fail at the transport.
  std::string dead_url;
  {
    tw_test::FakeRelay gone;
    dead_url = gone.http_url();
  }
  run_bounded([&]() -> Task {
    auto exec = co_await asio::this_coro::executor;
    RestClient cl(dead_url, std::nullopt, *platform::http::Client::create(exec), agent.secret, clock);
    auto r = co_await cl.relay_self();
    EXPECT_FALSE(r);
    if (r) co_return;
    const std::string text = r.error().message();
    EXPECT_TRUE(text.starts_with("HTTP error: failed to fetch a usable NIP-11 document: GET / failed: ")) << text;
    EXPECT_NE(text.find("; GET /info failed: "), std::string::npos) << text;
    // A failed refresh hands back the key it was given, along with false, so a caller keeps
    // working with the identity it already had.
    auto [key, ok] = co_await refresh_relay_self(cl, std::string(64, 'e'), "listener");
    EXPECT_FALSE(ok);
    EXPECT_EQ(key, std::string(64, 'e'));
  });
  auto warns = relay_messages(logs, platform::log::Level::warn, "failed to refresh relay NIP-11 identity");
  // The refresh logs the warning; the earlier direct calls of relay_self returned their errors
  // without this line.
  ASSERT_EQ(warns.size(), 1u);
}

}  // namespace
