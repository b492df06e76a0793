// The whole relay background task against the loopback fake relay: pings,
// both reconnect ladders at their real waits, resubscription after a
// reconnect, shutdown, and replay of events lost to a full inbound channel.
// The clock is a manual one the test steps through each wait once the task
// waits on it alone; its wall clock stands still, so every jitter factor is
// 0.8 and every wait is checked to the nanosecond.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

namespace {

using namespace tw_harness::relay;
using nlohmann::json;
using platform::uuid::Uuid;
using relay_test::StepClock;
using relay_test::eventually;
using relay_test::step;
using relay_test::step_all;
using relay_test::relay_messages;
using relay_test::run_io;
namespace asio = boost::asio;
namespace rt = platform::rt;
using Task = asio::awaitable<void>;
using namespace std::chrono_literals;

const Uuid kLoopA = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const Uuid kLoopB = *Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");


std::size_t count_of(const platform::log::CaptureGuard& guard, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : guard.records()) n += r.target == "tw_harness::relay" && r.message.starts_with(prefix);
  return n;
}

// Client text frames of one connection, AUTH left out.
std::vector<std::string> frames_of_connection(const tw_test::FakeRelay& relay, std::uint64_t connection) {
  std::vector<std::string> out;
  for (const auto& f : relay.frames())
    if (f.incoming && f.connection == connection && !f.text.starts_with("[\"AUTH\"")) out.push_back(f.text);
  return out;
}

std::uint64_t newest_connection(const tw_test::FakeRelay& relay) {
  auto c = relay.connections();
  return c.empty() ? 0 : *std::max_element(c.begin(), c.end());
}

tw_test::Fault upgrade_503(std::size_t times) {
  tw_test::Fault f;
  f.websocket_upgrade = true;
  f.status = 503;
  f.times = times;
  return f;
}

std::vector<rt::Clock::duration> joined(std::initializer_list<std::vector<rt::Clock::duration>> parts) {
  std::vector<rt::Clock::duration> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The short ladder's waits (1, 2, 4, 8 s) and the main ladder's (1, 2, 4, 8,
// 16, 32, 60, 60 s), each times the jitter factor 0.8.
const std::vector<rt::Clock::duration> kShortWaits = {800ms, 1600ms, 3200ms, 6400ms};
const std::vector<rt::Clock::duration> kMainWaits = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 48s, 48s};
// After a reconnect: one pacing wait after each channel REQ, one before the
// membership REQ and one before the observer-control REQ.
const std::vector<rt::Clock::duration> kResubscribeWaits = {125ms, 125ms, 125ms, 125ms};
// Lost within 60 s of the reconnect (its relay refusing one login): the
// main ladder at once, which waits on the rung it reached before the first
// attempt and again after the refused one.
const std::vector<rt::Clock::duration> kRungKept = joined({{48s, 48s}, kResubscribeWaits});
// Lost after more than 60 s: the short ladder, then the main ladder from 1 s.
const std::vector<rt::Clock::duration> kRungReset = joined({kShortWaits, {800ms}, kResubscribeWaits});

// Shuts the handle down; should the task not stop, the handle's 5 s wait is
// stepped so the test still ends (and fails).
Task shut_down(HarnessRelay handle, StepClock& clock) {
  auto done = std::make_shared<bool>(false);
  auto exec = co_await asio::this_coro::executor;
  asio::co_spawn(
      exec,
      [](HarnessRelay h, std::shared_ptr<bool> d) -> Task {
        co_await std::move(h).shutdown();
        *d = true;
      }(std::move(handle), done),
      asio::detached);
  if (co_await eventually([&] { return *done; })) co_return;
  ADD_FAILURE() << "the background task did not stop on Shutdown";
  clock.advance(5s);
  (void)co_await eventually([&] { return *done; });
}

struct TaskLoop : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair author = tw_test::seeded_keys(9);
  StepClock clock;
  platform::log::CaptureGuard logs;
  std::size_t barriers = 0;

  RelayOptions options() {
    RelayOptions o;
    o.connect.clock = &clock;
    return o;
  }
  asio::awaitable<std::optional<HarnessRelay>> connect() {
    auto r = co_await HarnessRelay::connect(relay.ws_url(), agent.pubkey, agent.secret, std::nullopt, options());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  // Returns once the task has handled the Pong to every Ping it sent so far,
  // so that the clock can pass the next ping tick. A Pong cannot be seen, but
  // the relay answers a Ping before it reads the next frame: the typing
  // event published after the Ping is answered with a NOTICE that follows
  // the Pong on the wire, and the task logs that NOTICE.
  asio::awaitable<bool> pongs_handled(HarnessRelay& handle) {
    const std::string text = "pong barrier " + std::to_string(++barriers);
    tw_test::FrameScript notice;
    notice.kind = 20002;
    notice.answer = tw_test::FrameScript::Answer::notice;
    notice.message = text;
    relay.add_frame_script(notice);
    auto publisher = handle.event_publisher();
    const auto typing = tw_test::make_event(agent, 20002);
    EXPECT_TRUE(co_await publisher.publish_event(typing));
    const bool handled = co_await eventually([&] { return count_of(logs, "relay NOTICE: " + text) == 1; });
    EXPECT_TRUE(handled) << text;
    co_return handled;
  }
};

TEST_F(TaskLoop, APingAtStartAndNoPongByTheNextTickReconnects) {
  tw_test::Opening deaf;
  deaf.stop_reading_after = 1;  // reads our AUTH, then nothing: our Ping goes unanswered
  relay.push_opening(deaf);
  const auto start = clock.now();
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    // The Ping goes out at loop start, before the clock moves; then the task
    // waits for the next tick, 30 s on.
    EXPECT_TRUE(co_await step(clock, 30s, 0, [&] { return count_of(logs, "sent ping to relay") == 1; }));
    // Lost 30 s after it opened, the connection counts as a failed attempt:
    // the main ladder waits its first rung before logging in again.
    EXPECT_TRUE(co_await step(clock, 800ms));
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "relay reconnected to ") == 1; }));
    EXPECT_EQ(clock.now() - start, 30800ms);
    // The lost connection was announced with the empty marker.
    auto marker = handle->events().try_recv();
    EXPECT_TRUE(marker && !marker->has_value());
    co_await shut_down(std::move(*handle), clock);
  });
  // One Ping on the deaf connection and none while it was outstanding, then
  // the dead-connection warning at the tick.
  std::vector<std::string> order;
  for (const auto& r : logs.records()) {
    if (r.message == "sent ping to relay" || r.message.starts_with("no pong received") ||
        r.message.starts_with("retrying reconnect in ") || r.message.starts_with("attempting relay reconnect to "))
      order.push_back(r.message);
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], "sent ping to relay");
  EXPECT_EQ(order[1], "no pong received within 10s: connection dead, reconnecting");
  EXPECT_EQ(order[2], "retrying reconnect in 0.8s");
  EXPECT_TRUE(order[3].starts_with("attempting relay reconnect to " + relay.ws_url()));
}

TEST_F(TaskLoop, LaddersResubscribeAndKeepOrResetTheRung) {
  // Observer frames get no OK, so one stays in flight across the drop.
  tw_test::FrameScript silent;
  silent.kind = 24200;
  silent.answer = tw_test::FrameScript::Answer::none;
  relay.add_frame_script(silent);
  auto frame = tw_test::make_event(agent, 24200, "in flight");
  ChannelFilter filter;
  auto live = tw_test::make_event(author, 9, "after reconnect", {{"h", kLoopA.to_string()}});
  const std::string live_frame = tw_test::frames::event("ch-" + kLoopA.to_string(), nostr::to_json(live));
  std::vector<std::string> first_ladder;
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    // Serves the connection for more than 60 s: three ping ticks, the Pongs
    // of each handled first. `pings` is the count of Pings before the
    // connection's first.
    std::size_t stables = 0;
    auto serve = [&](std::size_t pings) -> asio::awaitable<bool> {
      for (std::size_t tick = 1; tick <= 3; ++tick) {
        if (!co_await eventually([&] { return count_of(logs, "sent ping to relay") == pings + tick; })) co_return false;
        if (!co_await pongs_handled(*handle)) co_return false;
        EXPECT_EQ(count_of(logs, "connection stable for >60s"), stables);
        if (!co_await step(clock, 30s)) co_return false;
      }
      ++stables;
      co_return co_await eventually([&] {
        return count_of(logs, "connection stable for >60s") == stables &&
               count_of(logs, "sent ping to relay") == pings + 4;
      });
    };
    EXPECT_TRUE(co_await handle->set_startup_watermark(1'700'000'000));
    EXPECT_TRUE(co_await handle->subscribe_channel(kLoopA, filter));
    EXPECT_TRUE(co_await handle->subscribe_channel(kLoopB, filter));
    EXPECT_TRUE(co_await handle->subscribe_membership_notifications());
    EXPECT_TRUE(co_await handle->subscribe_observer_control());
    auto publisher = handle->event_publisher();
    EXPECT_TRUE(co_await publisher.publish_event(frame));
    const std::uint64_t first = newest_connection(relay);
    EXPECT_TRUE(co_await eventually([&] { return frames_of_connection(relay, first).size() == 5; }));
    if (!co_await serve(0)) co_return;

    // Relay down after a connection that served well: the connection drops
    // and 13 upgrades are refused. The short ladder makes attempts 1/5 to
    // 5/5, then the main ladder climbs to its cap.
    relay.add_fault(upgrade_503(13));
    relay.drop_connections();
    const auto down = joined({kShortWaits, kMainWaits});
    if (!co_await step_all(clock, down)) co_return;
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "relay reconnected to ") == 1; }));
    // Relay back: the subscriptions are restored from their marks, paced.
    if (!co_await step_all(clock, kResubscribeWaits)) co_return;
    const std::uint64_t second = newest_connection(relay);
    EXPECT_TRUE(co_await eventually([&] { return frames_of_connection(relay, second).size() >= 5; }));
    auto sent = frames_of_connection(relay, second);
    EXPECT_EQ(sent.size(), 5u);
    if (sent.size() == 5) {
      EXPECT_TRUE(sent[0].starts_with(R"(["REQ","ch-)" + kLoopA.to_string())) << sent[0];
      EXPECT_TRUE(sent[1].starts_with(R"(["REQ","ch-)" + kLoopB.to_string())) << sent[1];
      EXPECT_TRUE(sent[2].starts_with(R"(["REQ","membership-notif")")) << sent[2];
      EXPECT_TRUE(sent[3].starts_with(R"(["REQ","agent-observer-control")")) << sent[3];
      EXPECT_NE(sent[4].find(frame.id), std::string::npos) << sent[4];  // the in-flight frame again
    }
    // Events now carry generation 1.
    relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, live_frame}, second);
    std::optional<TwEvent> got;
    EXPECT_TRUE(co_await eventually([&] {
      while (auto item = handle->events().try_recv())
        if (*item) got = std::move(**item);
      return got.has_value();
    }));
    if (got) {
      EXPECT_EQ(got->event.id, live.id);
      EXPECT_EQ(got->generation, 1u);
    }
    first_ladder = relay_messages(logs, platform::log::Level::warn, "retrying reconnect in ");
    // The overdue tick's Ping on the new connection.
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "sent ping to relay") == 5; }));

    // Lost again within 60 s: that connection was a failed attempt too, so
    // the main ladder waits on the rung it reached before logging in again.
    relay.add_fault(upgrade_503(1));
    relay.drop_connections();
    if (!co_await step_all(clock, kRungKept)) co_return;
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "relay reconnected to ") == 2; }));
    // Connected for more than 60 s, its Pings answered, the ladder starts
    // again at 1 s, with the short ladder first.
    if (!co_await serve(5)) co_return;
    EXPECT_EQ(count_of(logs, "no pong received"), 0u);
    relay.add_fault(upgrade_503(6));
    relay.drop_connections();
    if (!co_await step_all(clock, kRungReset)) co_return;
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "relay reconnected to ") == 3; }));
    co_await shut_down(std::move(*handle), clock);
  });
  EXPECT_EQ(first_ladder, (std::vector<std::string>{"retrying reconnect in 0.8s", "retrying reconnect in 1.6s",
                                                    "retrying reconnect in 3.2s", "retrying reconnect in 6.4s",
                                                    "retrying reconnect in 12.8s", "retrying reconnect in 25.6s",
                                                    "retrying reconnect in 48.0s", "retrying reconnect in 48.0s"}));
  auto all_main = relay_messages(logs, platform::log::Level::warn, "retrying reconnect in ");
  ASSERT_EQ(all_main.size(), 11u);
  EXPECT_EQ(all_main[8], "retrying reconnect in 48.0s");  // rung kept, before the first attempt
  EXPECT_EQ(all_main[9], "retrying reconnect in 48.0s");
  EXPECT_EQ(all_main[10], "retrying reconnect in 0.8s");  // rung reset
  auto short_waits = relay_messages(logs, platform::log::Level::info, "retrying autonomous reconnect in ");
  ASSERT_EQ(short_waits.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(short_waits.begin(), short_waits.begin() + 4),
            (std::vector<std::string>{"retrying autonomous reconnect in 0.8s", "retrying autonomous reconnect in 1.6s",
                                      "retrying autonomous reconnect in 3.2s", "retrying autonomous reconnect in 6.4s"}));
  auto attempts = relay_messages(logs, platform::log::Level::info, "autonomous reconnect attempt ");
  ASSERT_EQ(attempts.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(attempts[i].starts_with("autonomous reconnect attempt " + std::to_string(i % 5 + 1) + "/5 to ")) << i;
}

TEST_F(TaskLoop, ShutdownAndCommandsDuringWaits) {
  ChannelFilter filter;
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    // A Subscribe queued during a ladder wait is subscribed after the reconnect.
    // (The connection is lost at once: the main ladder waits first.)
    relay.add_fault(upgrade_503(2));
    relay.drop_connections();
    if (!co_await relay_test::sleeping(clock, 800ms)) co_return;
    const std::size_t before = clock.sleeps().size();
    EXPECT_TRUE(co_await handle->subscribe_channel(kLoopB, filter));
    // The wait takes the command and goes on waiting for the same deadline.
    if (!co_await step(clock, 800ms, before)) co_return;
    const std::vector<rt::Clock::duration> then = {1600ms, 3200ms, 125ms};
    if (!co_await step_all(clock, then)) co_return;
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, "relay reconnected to ") == 1; }));
    const std::uint64_t second = newest_connection(relay);
    EXPECT_TRUE(co_await eventually([&] { return !frames_of_connection(relay, second).empty(); }));
    auto sent = frames_of_connection(relay, second);
    if (!sent.empty()) { EXPECT_TRUE(sent[0].starts_with(R"(["REQ","ch-)" + kLoopB.to_string())) << sent[0]; }

    // Shutdown during a wait stops at once: no further attempt, and the
    // clock never reaches the end of the wait.
    relay.add_fault(upgrade_503(100));
    relay.drop_connections();
    if (!co_await step(clock, 6400ms)) co_return;
    if (!co_await relay_test::sleeping(clock, 12800ms)) co_return;
    const std::size_t upgrades = relay.requests().size();
    const auto at = clock.now();
    co_await shut_down(std::move(*handle), clock);
    EXPECT_EQ(relay.requests().size(), upgrades);
    EXPECT_EQ(clock.now(), at);
  });
  EXPECT_EQ(count_of(logs, "relay background task did not finish"), 0u);
  relay.clear_faults();

  // Shutdown while connected: one Close frame, and the inbound channel ends.
  platform::log::CaptureGuard local;
  relay.clear_logs();
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    auto events = std::move(handle->events());
    co_await shut_down(std::move(*handle), clock);
    auto end = co_await rt::with_timeout(rt::real_clock(), 60s, events.recv());
    EXPECT_TRUE(end) << "the inbound channel to end within 60 s of the shutdown";
    EXPECT_TRUE(end && !end->has_value());  // closed, nothing queued
  });
  auto closes = [](const tw_test::FakeRelay& r) {
    std::size_t n = 0;
    for (const auto& f : r.frames()) n += f.incoming && f.text.starts_with("<close");
    return n;
  };
  EXPECT_TRUE(relay.wait_until([&](const tw_test::FakeRelay& r) { return closes(r) >= 1; }));
  EXPECT_EQ(closes(relay), 1u);
  EXPECT_EQ(count_of(local, "background task shutting down: sending close frame"), 1u);
}

std::size_t upgrades(const tw_test::FakeRelay& relay) {
  std::size_t n = 0;
  for (const auto& r : relay.requests()) n += r.websocket_upgrade;
  return n;
}

// The relay answers every channel REQ of a good login with CLOSED
// "auth-required:". Each such end is a new login, but one that waits on the
// growing rungs of the main ladder: a handful of connections in 40 s, not a
// storm. The test answers each connection-lost marker with a Reconnect, as
// the harness's main loop does.
TEST_F(TaskLoop, AuthRequiredClosedAfterAGoodLoginBacksOffOnTheLadder) {
  tw_test::FrameScript refuse;
  refuse.frame = tw_test::FrameScript::Frame::req;
  refuse.sub_prefix = "ch-";
  refuse.times = 100000;
  refuse.answer = tw_test::FrameScript::Answer::closed;
  refuse.message = "auth-required: please log in again";
  relay.add_frame_script(refuse);
  // The waits the task may take on its own: pacing and the ladder's rungs.
  std::set<rt::Clock::duration> ladder(kMainWaits.begin(), kMainWaits.end());
  ladder.insert(kShortWaits.begin(), kShortWaits.end());
  ChannelFilter filter;
  constexpr std::size_t kMostConnections = 12;
  std::size_t in_span = 0;
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    const auto start = clock.now();
    EXPECT_TRUE(co_await handle->subscribe_channel(kLoopA, filter));
    for (;;) {
      while (auto item = handle->events().try_recv())
        if (!*item) {
          EXPECT_TRUE(co_await handle->reconnect());
        }
      in_span = upgrades(relay);
      if (in_span > kMostConnections) break;
      // Once the task waits on the clock alone, for a pacing or ladder wait,
      // the clock moves to that wait's end.
      const bool waits = co_await eventually([&] {
        auto w = clock.waiting();
        return w.size() == 1 && (w[0].requested == kPacing || ladder.contains(w[0].requested));
      });
      if (!waits) {
        ADD_FAILURE() << "no pacing or ladder wait; waiting: " << relay_test::describe_waiting(clock);
        break;
      }
      const auto at = clock.waiting().at(0).deadline;
      if (at - start > 40s) break;
      clock.move_to(at);
    }
    co_await shut_down(std::move(*handle), clock);
  });
  EXPECT_LE(in_span, kMostConnections) << "connections opened within 40 s";
  EXPECT_GE(in_span, 4u) << "each refusal ends the connection";
  // The waits between logins grow.
  auto waits = relay_messages(logs, platform::log::Level::warn, "retrying reconnect in ");
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], "retrying reconnect in 0.8s");
  EXPECT_EQ(waits[1], "retrying reconnect in 1.6s");
  EXPECT_EQ(waits[2], "retrying reconnect in 3.2s");
}

// The relay refuses every observer frame "auth-required:" after a good login.
// Logging in again would not change that: each frame is dropped with one
// warning, never sent again, and the connection stays.
TEST_F(TaskLoop, OwnFramesRefusedAuthRequiredAreDroppedNotSentAgain) {
  tw_test::FrameScript refuse;
  refuse.kind = 24200;
  refuse.times = 100000;
  refuse.answer = tw_test::FrameScript::Answer::ok_false;
  refuse.message = "auth-required: who are you?";
  relay.add_frame_script(refuse);
  std::vector<nostr::Event> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(tw_test::make_event(agent, 24200, "frame " + std::to_string(i)));
  constexpr std::size_t kMostConnections = 12;
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    auto publisher = handle->event_publisher();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(co_await publisher.publish_event(frames[i]));
      const std::string refused = "relay refused event " + frames[i].id;
      EXPECT_TRUE(co_await eventually([&] { return count_of(logs, refused) == 1 || upgrades(relay) > kMostConnections; }));
      if (upgrades(relay) > kMostConnections) break;
      // Half-way, 30 s pass on the connection (its Pong handled first).
      if (i == 1) {
        if (!co_await pongs_handled(*handle)) break;
        if (!co_await step(clock, 30s)) break;
      }
    }
    co_await shut_down(std::move(*handle), clock);
  });
  EXPECT_EQ(upgrades(relay), 1u);
  for (const auto& f : frames) {
    std::size_t sent = 0;
    for (const auto& lf : relay.frames()) sent += lf.incoming && lf.text.starts_with("[\"EVENT\"") && lf.text.find(f.id) != std::string::npos;
    EXPECT_EQ(sent, 1u) << f.id;
    EXPECT_EQ(count_of(logs, "relay refused event " + f.id), 1u);
  }
  EXPECT_EQ(count_of(logs, "mid-session AUTH rejected"), 0u);
}

// Three channels, each refused once "rate-limited: …, retry in 10s" on a
// socket where nothing else happens: their REQs go out when the gate opens,
// not at the next ping tick, so every stored mention arrives within 20 s.
TEST_F(TaskLoop, ChannelsParkedByTheGateGoOutWhenItOpensOnAQuietSocket) {
  const Uuid kLoopC = *Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  const std::vector<Uuid> channels = {kLoopA, kLoopB, kLoopC};
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  std::set<std::string> posted;
  for (const auto& ch : channels) {
    for (int i = 0; i < 2; ++i) {
      auto e = tw_test::make_event(author, 9, "mention " + std::to_string(i), {{"h", ch.to_string()}, {"p", agent.pubkey}},
                                   now - 1);
      relay.seed(e);
      posted.insert(e.id);
    }
    // The first REQ of each channel gets no answer yet; the test sends the refusal.
    tw_test::FrameScript hold;
    hold.frame = tw_test::FrameScript::Frame::req;
    hold.sub_prefix = "ch-" + ch.to_string();
    hold.answer = tw_test::FrameScript::Answer::none;
    relay.add_frame_script(hold);
  }
  auto channel_reqs = [&] {
    std::size_t n = 0;
    for (const auto& f : relay.frames()) n += f.incoming && f.text.starts_with(R"(["REQ","ch-)");
    return n;
  };
  ChannelFilter filter;
  std::map<std::string, rt::Clock::duration> arrived;  // event id -> clock time after the refusals
  std::vector<std::string> received;
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    if (!co_await pongs_handled(*handle)) co_return;
    for (const auto& ch : channels) EXPECT_TRUE(co_await handle->subscribe_channel_from(ch, filter, now - 60));
    if (!co_await eventually([&] { return channel_reqs() == 3; })) co_return;
    const auto t0 = clock.now();
    std::size_t from = clock.sleeps().size();
    for (const auto& ch : channels) {
      const std::string closed =
          tw_test::frames::closed("ch-" + ch.to_string(), "rate-limited: too many subscriptions, retry in 10s");
      relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, closed});
    }
    if (!co_await eventually([&] { return count_of(logs, "subscription ch-") == 3; })) co_return;
    auto collect = [&] {
      while (auto item = handle->events().try_recv()) {
        if (!*item) continue;
        received.push_back((*item)->event.id);
        arrived.emplace((*item)->event.id, clock.now() - t0);
      }
    };
    for (int turn = 0; turn < 40; ++turn) {
      collect();
      if (arrived.size() >= posted.size()) break;
      // The task has handled the relay's answer to every REQ it sent (the
      // three held ones aside) and waits on the clock again: move it to the
      // earliest moment the task waits for. The REQs it sent are counted
      // where it wrote them: the relay reads them on its own thread, maybe
      // only after the task has gone back to its wait.
      const bool quiet = co_await eventually([&] {
        const std::size_t reqs = channel_reqs();
        return count_of(logs, "subscribed to channel ") == reqs &&
               count_of(logs, "EOSE for subscription ch-") + 3 == reqs && !clock.waiting(from).empty();
      });
      if (!quiet) {
        ADD_FAILURE() << "the task did not settle; waiting: " << relay_test::describe_waiting(clock);
        break;
      }
      collect();
      if (arrived.size() >= posted.size()) break;
      auto waiting = clock.waiting();
      auto at = waiting.front().deadline;
      for (const auto& w : waiting) at = std::min(at, w.deadline);
      if (at - t0 > 60s) break;
      from = clock.sleeps().size();
      clock.move_to(at);
    }
    co_await shut_down(std::move(*handle), clock);
  });
  EXPECT_EQ(received.size(), posted.size());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), posted);
  for (const auto& [id, at] : arrived)
    EXPECT_LE(at, 20s) << id << " arrived " << std::chrono::duration<double>(at).count() << " s after the refusals";
}

// The relay floods one NOTICE, 3,000 copies, then goes quiet. The first copy
// is shown at once; the count of the others is written when the second the
// burst began in is over, with nothing else arriving: the task wakes for it
// rather than waiting for the next ping tick or the next NOTICE.
TEST_F(TaskLoop, ARepeatedNoticeIsCountedWhenItsSecondIsOverOnAQuietSocket) {
  constexpr int kCopies = 3000;
  const std::string counted = "relay NOTICE repeated " + std::to_string(kCopies - 1) + " more times: slow down";
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    if (!co_await pongs_handled(*handle)) co_return;
    const auto start = clock.now();
    const std::size_t from = clock.sleeps().size();
    for (int i = 0; i < kCopies; ++i)
      relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, tw_test::frames::notice("slow down")});
    // A new text after the burst shows that the task has taken all of it.
    relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, tw_test::frames::notice("end of burst")});
    // Then it waits on the clock again.
    if (!co_await eventually([&] {
          return count_of(logs, "relay NOTICE: end of burst") == 1 && !clock.waiting(from).empty();
        }))
      co_return;
    EXPECT_EQ(count_of(logs, "relay NOTICE: slow down"), 1u);
    EXPECT_EQ(count_of(logs, "relay NOTICE repeated"), 0u) << "no count before the second is over";
    auto earliest = clock.waiting(from).front().deadline;
    for (const auto& w : clock.waiting()) earliest = std::min(earliest, w.deadline);
    EXPECT_LE(earliest, start + NoticeLog::kWindow)
        << "the task next wakes " << std::chrono::duration<double>(earliest - start).count() << " s after the burst";
    clock.move_to(start + NoticeLog::kWindow);
    EXPECT_TRUE(co_await eventually([&] { return count_of(logs, counted) == 1; }, 5s)) << counted;
    co_await shut_down(std::move(*handle), clock);
  });
}

TEST_F(TaskLoop, FiftyStoredEventsReachASlowConsumerExactlyOnceThroughReplays) {
  ::setenv("TW_ACP_EVENT_BUFFER", "4", 1);
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  std::set<std::string> stored;
  for (int i = 0; i < 50; ++i) {
    auto e = tw_test::make_event(author, 9, "stored " + std::to_string(i), {{"h", kLoopA.to_string()}}, now - 500 + i * 3);
    relay.seed(e);
    stored.insert(e.id);
  }
  ChannelFilter filter;
  std::vector<std::string> received;
  std::vector<rt::Clock::time_point> replays;  // clock time of each replay
  relay_test::run_bounded([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    EXPECT_TRUE(co_await handle->subscribe_channel_from(kLoopA, filter, now - 1000));
    const std::string eose = "EOSE for subscription ch-" + kLoopA.to_string();
    auto replays_logged = [&] { return count_of(logs, "attempting targeted overflow replay"); };
    std::size_t pings_handled = 0;
    // Every read of the channel below an answer (its subscription's, and
    // each replay, which reads on one of its own) ends "read whole".
    auto reads_open = [&] {
      return count_of(logs, "reading channel ") - count_of(logs, "channel " + kLoopA.to_string() + " read whole");
    };
    // The consumer is slow: it takes events only once the relay's whole
    // answer to the last REQ (the subscription or a replay) has been handled.
    for (int round = 0; round < 200 && received.size() < 50; ++round) {
      if (!co_await eventually([&] {
            return count_of(logs, eose) == 1 && reads_open() == 0 && count_of(logs, "reading channel ") >= replays_logged();
          }))
        co_return;
      while (replays.size() < replays_logged()) replays.push_back(clock.now());
      while (auto item = handle->events().try_recv())
        if (*item) received.push_back((*item)->event.id);
      if (received.size() >= 50) break;
      // With the channel free again, a replay follows at once when 5 s have
      // passed since the last one.
      if (replays.empty() || clock.now() - replays.back() >= 5s) {
        if (!co_await eventually([&] { return replays_logged() > replays.size(); })) co_return;
        continue;
      }
      // Otherwise the task waits for that moment (or a ping tick before it):
      // move the clock there, once the Pongs are in.
      if (const std::size_t pings = count_of(logs, "sent ping to relay"); pings > pings_handled) {
        if (!co_await pongs_handled(*handle)) co_return;
        pings_handled = pings;
      }
      const auto next_replay = replays.back() + 5s;
      if (!co_await eventually([&] {
            auto w = clock.waiting();
            return w.size() == 1 && w[0].deadline <= next_replay;
          }))
        co_return;
      clock.move_to(clock.waiting().at(0).deadline);
    }
    co_await shut_down(std::move(*handle), clock);
  });
  ::unsetenv("TW_ACP_EVENT_BUFFER");
  EXPECT_EQ(received.size(), 50u);
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), stored);
  EXPECT_GE(replays.size(), 1u);
  for (std::size_t i = 1; i < replays.size(); ++i) EXPECT_GE(replays[i] - replays[i - 1], 5s) << i;
  EXPECT_GE(count_of(logs, "event channel full, dropping event for channel"), 1u);
}

}  // namespace
