// The whole relay background task against the loopback fake relay: pings,
// both reconnect ladders at their real waits, resubscription after a
// reconnect, shutdown, and replay of events lost to a full inbound channel.
// The clock runs 100 times faster than real time (so the 10 s pong limit is
// still 100 ms of real time) with its wall clock fixed, so every jitter
// factor is 0.8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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
using relay_test::FastClock;
using relay_test::relay_messages;
using relay_test::run_io;
namespace asio = boost::asio;
namespace rt = platform::rt;
using Task = asio::awaitable<void>;
using namespace std::chrono_literals;

const Uuid kA = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const Uuid kB = *Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");


std::size_t count_of(const platform::log::CaptureGuard& guard, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : guard.records()) n += r.target == "tw_harness::relay" && r.message.starts_with(prefix);
  return n;
}

// Polls `pred` on the io thread every few real milliseconds, at most `limit`.
asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Client text frames of one connection, AUTH left out.
std::vector<std::string> client_frames(const tw_test::FakeRelay& relay, std::uint64_t connection) {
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

struct TaskLoop : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair author = tw_test::seeded_keys(9);
  FastClock clock{100};
  platform::log::CaptureGuard logs;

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
};

TEST_F(TaskLoop, APingAtStartAndNoPongByTheNextTickReconnects) {
  tw_test::Opening deaf;
  deaf.stop_reading_after = 1;  // reads our AUTH, then nothing: our Ping goes unanswered
  relay.push_opening(deaf);
  run_io([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "autonomous reconnect succeeded") == 1; }));
    // The lost connection was announced with the empty marker.
    auto marker = handle->events().try_recv();
    EXPECT_TRUE(marker && !marker->has_value());
    co_await std::move(*handle).shutdown();
  });
  // One Ping on the deaf connection, then the dead-connection warning.
  std::vector<std::string> order;
  for (const auto& r : logs.records()) {
    if (r.message == "sent ping to relay" || r.message.starts_with("no pong received") ||
        r.message.starts_with("autonomous reconnect attempt 1/5"))
      order.push_back(r.message);
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "sent ping to relay");
  EXPECT_EQ(order[1], "no pong received within 10s: connection dead, reconnecting");
  EXPECT_TRUE(order[2].starts_with("autonomous reconnect attempt 1/5 to " + relay.ws_url()));
}

TEST_F(TaskLoop, LaddersResubscribeAndKeepOrResetTheRung) {
  // Observer frames get no OK, so one stays in flight across the drop.
  tw_test::FrameScript silent;
  silent.kind = 24200;
  silent.answer = tw_test::FrameScript::Answer::none;
  relay.add_frame_script(silent);
  auto frame = tw_test::make_event(agent, 24200, "in flight");
  ChannelFilter filter;
  auto live = tw_test::make_event(author, 9, "after reconnect", {{"h", kA.to_string()}});
  const std::string live_frame = tw_test::frames::event("ch-" + kA.to_string(), nostr::to_json(live));
  std::vector<std::string> first_ladder;
  run_io([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    EXPECT_TRUE(co_await handle->set_startup_watermark(1'700'000'000));
    EXPECT_TRUE(co_await handle->subscribe_channel(kA, filter));
    EXPECT_TRUE(co_await handle->subscribe_channel(kB, filter));
    EXPECT_TRUE(co_await handle->subscribe_membership_notifications());
    EXPECT_TRUE(co_await handle->subscribe_observer_control());
    auto publisher = handle->event_publisher();
    EXPECT_TRUE(co_await publisher.publish_event(frame));
    const std::uint64_t first = newest_connection(relay);
    EXPECT_TRUE(co_await until([&] { return client_frames(relay, first).size() == 5; }));

    // Relay down: the connection drops and 13 upgrades are refused.
    relay.add_fault(upgrade_503(13));
    relay.drop_connections();
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "relay reconnected to ") == 1; }, 30s));
    const std::uint64_t second = newest_connection(relay);
    EXPECT_TRUE(co_await until([&] { return client_frames(relay, second).size() >= 5; }));
    auto sent = client_frames(relay, second);
    EXPECT_EQ(sent.size(), 5u);
    if (sent.size() == 5) {
      EXPECT_TRUE(sent[0].starts_with(R"(["REQ","ch-)" + kA.to_string())) << sent[0];
      EXPECT_TRUE(sent[1].starts_with(R"(["REQ","ch-)" + kB.to_string())) << sent[1];
      EXPECT_TRUE(sent[2].starts_with(R"(["REQ","membership-notif")")) << sent[2];
      EXPECT_TRUE(sent[3].starts_with(R"(["REQ","agent-observer-control")")) << sent[3];
      EXPECT_NE(sent[4].find(frame.id), std::string::npos) << sent[4];  // the in-flight frame again
    }
    // Paced 125 ms apart: after each channel REQ and before membership and control.
    // (a sleep is asked for a moment after its deadline was set: a little under 125 ms)
    EXPECT_GE(std::count_if(clock.requested.begin(), clock.requested.end(),
                            [](rt::Clock::duration d) { return d > 100ms && d <= 125ms; }),
              3);
    // Events now carry generation 1.
    relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, live_frame}, second);
    std::optional<TwEvent> got;
    EXPECT_TRUE(co_await until([&] {
      while (auto item = handle->events().try_recv())
        if (*item) got = std::move(**item);
      return got.has_value();
    }));
    if (got) {
      EXPECT_EQ(got->event.id, live.id);
      EXPECT_EQ(got->generation, 1u);
    }
    first_ladder = relay_messages(logs, platform::log::Level::warn, "retrying reconnect in ");

    // Lost again within 60 s: the short ladder gives up, the main ladder's
    // first attempt fails and it waits on the rung it had.
    relay.add_fault(upgrade_503(6));
    relay.drop_connections();
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "relay reconnected to ") == 2; }, 30s));
    // After more than 60 s of connection the ladder starts again at 1 s.
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "connection stable for >60s") >= 1; }, 30s));
    relay.add_fault(upgrade_503(6));
    relay.drop_connections();
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "relay reconnected to ") == 3; }, 30s));
    co_await std::move(*handle).shutdown();
  });
  EXPECT_EQ(first_ladder, (std::vector<std::string>{"retrying reconnect in 0.8s", "retrying reconnect in 1.6s",
                                                    "retrying reconnect in 3.2s", "retrying reconnect in 6.4s",
                                                    "retrying reconnect in 12.8s", "retrying reconnect in 25.6s",
                                                    "retrying reconnect in 48.0s", "retrying reconnect in 48.0s"}));
  auto all_main = relay_messages(logs, platform::log::Level::warn, "retrying reconnect in ");
  ASSERT_EQ(all_main.size(), 10u);
  EXPECT_EQ(all_main[8], "retrying reconnect in 48.0s");  // rung kept
  EXPECT_EQ(all_main[9], "retrying reconnect in 0.8s");   // rung reset
  auto short_waits = relay_messages(logs, platform::log::Level::info, "retrying autonomous reconnect in ");
  ASSERT_GE(short_waits.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(short_waits.begin(), short_waits.begin() + 4),
            (std::vector<std::string>{"retrying autonomous reconnect in 0.8s", "retrying autonomous reconnect in 1.6s",
                                      "retrying autonomous reconnect in 3.2s", "retrying autonomous reconnect in 6.4s"}));
  auto attempts = relay_messages(logs, platform::log::Level::info, "autonomous reconnect attempt ");
  ASSERT_GE(attempts.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(attempts[i].starts_with("autonomous reconnect attempt " + std::to_string(i + 1) + "/5 to ")) << i;
}

TEST_F(TaskLoop, ShutdownAndCommandsDuringWaits) {
  ChannelFilter filter;
  run_io([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    // A Subscribe queued during a ladder wait is subscribed after the reconnect.
    relay.add_fault(upgrade_503(2));
    relay.drop_connections();
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "retrying autonomous reconnect in ") >= 1; }));
    EXPECT_TRUE(co_await handle->subscribe_channel(kB, filter));
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "autonomous reconnect succeeded") == 1; }));
    const std::uint64_t second = newest_connection(relay);
    EXPECT_TRUE(co_await until([&] { return !client_frames(relay, second).empty(); }));
    auto sent = client_frames(relay, second);
    if (!sent.empty()) { EXPECT_TRUE(sent[0].starts_with(R"(["REQ","ch-)" + kB.to_string())) << sent[0]; }

    // Shutdown during a wait stops at once: no further attempt.
    relay.add_fault(upgrade_503(100));
    relay.drop_connections();
    EXPECT_TRUE(co_await until([&] { return count_of(logs, "retrying autonomous reconnect in ") >= 2; }));
    const std::size_t upgrades = relay.requests().size();
    co_await std::move(*handle).shutdown();
    EXPECT_EQ(relay.requests().size(), upgrades);
  });
  EXPECT_EQ(count_of(logs, "relay background task did not finish"), 0u);
  relay.clear_faults();

  // Shutdown while connected: one Close frame, and the inbound channel ends.
  platform::log::CaptureGuard local;
  relay.clear_logs();
  run_io([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    auto events = std::move(handle->events());
    co_await std::move(*handle).shutdown();
    auto end = co_await rt::with_timeout(rt::real_clock(), 5s, events.recv());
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

TEST_F(TaskLoop, FiftyStoredEventsReachASlowConsumerExactlyOnceThroughReplays) {
  ::setenv("TW_ACP_EVENT_BUFFER", "4", 1);
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  std::set<std::string> stored;
  for (int i = 0; i < 50; ++i) {
    auto e = tw_test::make_event(author, 9, "stored " + std::to_string(i), {{"h", kA.to_string()}}, now - 500 + i * 3);
    relay.seed(e);
    stored.insert(e.id);
  }
  ChannelFilter filter;
  std::vector<std::string> received;
  run_io([&]() -> Task {
    auto handle = co_await connect();
    if (!handle) co_return;
    EXPECT_TRUE(co_await handle->subscribe_channel_from(kA, filter, now - 1000));
    // The consumer takes one event per 200 ms of clock time.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (received.size() < 50 && std::chrono::steady_clock::now() < end) {
      auto item = co_await rt::with_timeout(rt::real_clock(), 2s, handle->events().recv());
      if (!item || !*item) break;
      if (**item) received.push_back((**item)->event.id);
      co_await clock.sleep_for(std::chrono::milliseconds(200));
    }
    co_await std::move(*handle).shutdown();
  });
  ::unsetenv("TW_ACP_EVENT_BUFFER");
  EXPECT_EQ(received.size(), 50u);
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), stored);
  EXPECT_GE(count_of(logs, "attempting targeted overflow replay"), 1u);
  EXPECT_GE(count_of(logs, "event channel full, dropping event for channel"), 1u);
}

}  // namespace
