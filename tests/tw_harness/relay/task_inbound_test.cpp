// The relay task's procedures one call at a time, on a socket logged in to
// the loopback fake relay, with a manual clock: inbound messages, the frames
// it writes, the rate-limit gate, the paced drain and the overflow replay.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/relay/relay_test_util.hpp"
#include "tw_harness/relay/rest.hpp"
#include "tw_harness/relay/task.hpp"

namespace {

using namespace tw_harness::relay;
using nlohmann::json;
using platform::uuid::Uuid;
using relay_test::relay_messages;
using relay_test::run_io;
namespace asio = boost::asio;
namespace rt = platform::rt;
namespace ws = platform::ws;
using Task = asio::awaitable<void>;
using namespace std::chrono_literals;

const Uuid kA = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const Uuid kB = *Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
constexpr std::uint64_t kNow = 1'700'000'000;

// The task's context on a fresh login, plus the far ends of its channels.
struct Rig {
  std::unique_ptr<TaskContext> ctx;
  rt::Receiver<EventItem> events;
  rt::Receiver<nostr::Event> control;
  rt::Sender<RelayCommand> commands;
};

asio::awaitable<Rig> make_rig(const tw_test::FakeRelay& relay, const tw_test::KeyPair& agent, rt::Clock& clock,
                              std::size_t capacity = 8) {
  ConnectEnv env;
  env.clock = &clock;
  auto connected = co_await do_connect(relay.ws_url(), agent.secret, std::nullopt, env);
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().message());
  auto [etx, erx] = rt::channel<EventItem>(capacity);
  auto [ctx_tx, ctx_rx] = rt::channel<nostr::Event>(capacity);
  auto [cmd_tx, cmd_rx] = rt::channel<RelayCommand>(64);
  auto exec = co_await asio::this_coro::executor;
  auto ctx = std::make_unique<TaskContext>(exec, std::move(*connected), std::move(cmd_rx), std::move(etx),
                                           std::move(ctx_tx), relay.ws_url(), agent.pubkey, agent.secret,
                                           std::nullopt, env);
  co_return Rig{std::move(ctx), std::move(erx), std::move(ctx_rx), std::move(cmd_tx)};
}

ws::Message text_frame(std::string text) {
  ws::Message m;
  m.kind = ws::Message::Kind::text;
  m.data = std::move(text);
  return m;
}

RelayCommand subscribe_cmd(const Uuid& channel, std::optional<std::uint64_t> since, ChannelFilter filter = {}) {
  return RelayCommand{RelayCommand::Subscribe{channel, std::move(filter), since}};
}
RelayCommand publish_cmd(nostr::Event e) { return RelayCommand{RelayCommand::PublishEvent{std::move(e)}}; }
RelayCommand membership_cmd() { return RelayCommand{RelayCommand::SubscribeMembership{}}; }

std::string event_frame(std::string_view sub, const nostr::Event& e) {
  return tw_test::frames::event(sub, nostr::to_json(e));
}

// One text frame through the handler (values built outside the co_await:
// g++ 12 mishandles class temporaries inside one).
asio::awaitable<bool> feed(TaskContext& ctx, const std::string& text) {
  ws::Message m = text_frame(text);
  co_return co_await handle_ws_message(ctx, std::move(m));
}

asio::awaitable<bool> exec(TaskContext& ctx, const RelayCommand& command) {
  RelayCommand copy = command;
  co_return co_await execute_connected_command(ctx, std::move(copy));
}

// Client frames the relay received on live connections, AUTH left out.
std::vector<std::string> client_frames(const tw_test::FakeRelay& relay) {
  std::vector<std::string> out;
  for (const auto& f : relay.frames())
    if (f.incoming && !f.text.starts_with("[\"AUTH\"")) out.push_back(f.text);
  return out;
}

// Blocks (bounded) until the relay logged `n` client frames; the relay runs
// on its own thread, so the io thread may wait here.
bool wait_frames(const tw_test::FakeRelay& relay, std::size_t n) {
  return relay.wait_until([n](const tw_test::FakeRelay& r) { return client_frames(r).size() >= n; });
}


std::vector<TwEvent> drain(rt::Receiver<EventItem>& rx) {
  std::vector<TwEvent> out;
  while (auto item = rx.try_recv())
    if (*item) out.push_back(std::move(**item));
  return out;
}

// Reads frames from the socket into the handler until `done` holds (bounded);
// a frame that does not come within the suite's limit fails the test, naming
// what was awaited.
constexpr std::chrono::seconds kFrameWait{60};
asio::awaitable<void> pump_until(TaskContext& ctx, std::string_view what, const std::function<bool()>& done,
                                 int max_frames = 50) {
  for (int i = 0; i < max_frames && !done(); ++i) {
    auto item = co_await rt::with_timeout(rt::real_clock(), kFrameWait, ctx.socket_items().recv());
    if (!item) {
      ADD_FAILURE() << "no frame from the relay within " << kFrameWait.count() << " s, waiting for " << what;
      co_return;
    }
    if (!*item || !(*item)->frame) break;
    SocketItem taken = std::move(**item);
    (void)co_await handle_socket_frame(ctx, std::move(taken));
  }
}

tw_test::FakeRelayOptions relay_at_manual_time() {
  tw_test::FakeRelayOptions o;
  o.now = [] { return kNow; };  // the manual clock's wall time, for the login's time window
  return o;
}

// The relay holds the live subscription of `channel` (every kind, no
// mention asked) on the test's connection, as a written Subscribe leaves it.
void hold_channel(TaskContext& ctx, const Uuid& channel) {
  BgState& st = ctx.state;
  st.subscription_ids[channel] = channel_sub_id(channel);
  st.channel_filters[channel] = ChannelFilter{};
  st.place_channel(channel);
  const std::size_t slot = st.slot_of.at(channel);
  st.slots[slot].written = st.slot_sub_id(slot);
  st.slots[slot].dirty = false;
  st.slot_by_sub[st.slots[slot].written] = slot;
}

struct TaskInbound : ::testing::Test {
  tw_test::FakeRelay relay{relay_at_manual_time()};
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair author = tw_test::seeded_keys(7);
  rt::ManualClock clock;  // wall clock 1700000000.0: jitter factor 0.8
  platform::log::CaptureGuard logs;
};

// ---------------------------------------------------------------- inbound events

TEST_F(TaskInbound, EventsAreVerifiedDeduplicatedAndCarryTheGeneration) {
  auto good = tw_test::make_event(author, 9, "hello", {{"h", kA.to_string()}}, kNow - 100);
  auto bad_id = good;
  bad_id.id = std::string(64, 'a');
  auto bad_sig = tw_test::make_event(author, 9, "forged", {{"h", kA.to_string()}}, kNow - 90);
  bad_sig.sig[0] = bad_sig.sig[0] == '0' ? '1' : '0';
  auto notice = tw_test::make_event(author, 44100, "", {{"h", kB.to_string()}, {"p", agent.pubkey}}, kNow - 80);
  // A's event again on A, then on B's subscription (a relay that matches
  // no tags live sends it there too): once a duplicate, once outside B's
  // filter, neither delivered.
  const std::vector<std::string> texts = {
      event_frame("ch-" + kA.to_string(), bad_id), event_frame("ch-" + kA.to_string(), bad_sig),
      event_frame("ch-" + kA.to_string(), good),   event_frame("ch-" + kA.to_string(), good),
      event_frame("ch-" + kB.to_string(), good),   event_frame("membership-notif", notice),
      event_frame("membership-notif", notice),     event_frame("mystery", good)};
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    hold_channel(ctx, kA);
    hold_channel(ctx, kB);
    ctx.state.generation = 3;
    for (const auto& text : texts) EXPECT_TRUE(co_await feed(ctx, text));
    auto got = drain(rig.events);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() != 2) co_return;
    EXPECT_EQ(got[0].event.id, good.id);
    EXPECT_EQ(got[0].channel_id, kA);
    EXPECT_EQ(got[0].generation, 3u);
    EXPECT_FALSE(got[0].from_membership);
    EXPECT_EQ(got[1].event.id, notice.id);
    EXPECT_EQ(got[1].channel_id, kB);
    EXPECT_TRUE(got[1].from_membership);
    // The duplicate on ch-B did not move B's since mark; the membership
    // watermark followed the delivered notice.
    EXPECT_FALSE(ctx.state.newest_seen.contains(kB));
    EXPECT_EQ(ctx.state.newest_seen.at(kA), kNow - 100);
    EXPECT_EQ(ctx.state.membership_since, kNow - 80);
  });
  auto warns = logs.records();
  std::vector<std::string> verification_errors;
  for (const auto& r : warns) {
    if (r.message != "relay event failed NIP-01 verification: dropping") continue;
    for (const auto& f : r.fields)
      if (f.key == "error") verification_errors.push_back(f.value);
  }
  ASSERT_EQ(verification_errors.size(), 2u);
  EXPECT_TRUE(verification_errors[0].starts_with("invalid event id: computed " + good.id)) << verification_errors[0];
  EXPECT_EQ(verification_errors[1], "invalid schnorr signature");
  EXPECT_EQ(relay_messages(logs, platform::log::Level::debug, "dropping duplicate event"),
            std::vector<std::string>{"dropping duplicate event for channel " + kA.to_string()});
  EXPECT_EQ(relay_messages(logs, platform::log::Level::debug, "dropping event "),
            std::vector<std::string>{"dropping event " + good.id + " outside the filter of subscription ch-" +
                                     kB.to_string()});
  EXPECT_EQ(relay_messages(logs, platform::log::Level::debug, "duplicate membership").size(), 1u);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "received EVENT for unknown"),
            std::vector<std::string>{"received EVENT for unknown subscription mystery"});
}

// A membership notice dated in the future moves the membership watermark only
// to the time it was received, so a bad clock on the sender cannot make a
// resubscription skip the notices stored after it.
TEST_F(TaskInbound, FutureMembershipNoticeStopsTheWatermarkAtItsReceipt) {
  auto notice = [&](std::uint64_t at, std::string content) {
    return tw_test::make_event(author, 44100, std::move(content), {{"h", kB.to_string()}, {"p", agent.pubkey}}, at);
  };
  struct Case {
    std::uint64_t created_at;
    std::uint64_t want;
  } cases[] = {{kNow - 80, kNow - 80}, {kNow + 86'400, kNow}, {kNow + 30, kNow}, {kNow + 61, kNow}};
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    int n = 0;
    for (const auto& c : cases) {
      const std::string text = event_frame("membership-notif", notice(c.created_at, "n" + std::to_string(n++)));
      EXPECT_TRUE(co_await feed(ctx, text));
      EXPECT_EQ(ctx.state.membership_since, c.want) << c.created_at;
    }
    EXPECT_EQ(drain(rig.events).size(), std::size(cases));
  });
}

// Frames read by the socket reader take the path whose parse and check run
// ahead on the pool: the same outcomes, in arrival order.
TEST_F(TaskInbound, ReaderPathParsesAndChecksAheadInOrder) {
  std::vector<nostr::Event> good;
  for (int i = 0; i < 3; ++i)
    good.push_back(tw_test::make_event(author, 9, "g" + std::to_string(i), {{"h", kA.to_string()}}, kNow - 30 + i));
  auto forged = good[1];
  forged.content = "changed after signing";
  const std::string a = "ch-" + kA.to_string();
  const std::vector<std::string> sent = {event_frame(a, good[0]), event_frame(a, forged), R"(["EVENT","ch-x"])",
                                         event_frame(a, good[2]), tw_test::frames::notice("after")};
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    hold_channel(ctx, kA);
    for (const auto& text : sent) relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, text});
    bool noticed = false;
    co_await pump_until(ctx, "the NOTICE sent after the other frames", [&] {
      for (const auto& r : logs.records()) noticed = noticed || r.message == "relay NOTICE: after";
      return noticed;
    });
    EXPECT_TRUE(noticed);
    auto got = drain(rig.events);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      EXPECT_EQ(got[0].event.id, good[0].id);
      EXPECT_EQ(got[1].event.id, good[2].id);
    }
  });
  std::vector<std::string> order;
  for (const auto& r : logs.records())
    if (r.level == platform::log::Level::warn) order.push_back(r.message.substr(0, 40));
  EXPECT_EQ(order, (std::vector<std::string>{"relay event failed NIP-01 verification: ", "failed to parse relay message: Unexpecte",
                                             "relay NOTICE: after"}));
}

// Frames that are no relay message, however long: one warning each whose
// line stays short and gives the frame's length, and the connection reads on.
TEST_F(TaskInbound, HugeUnparsableFramesGiveBoundedLines) {
  const std::size_t big = 8u << 20;
  const std::vector<std::string> sent = {
      std::string(big, 'x'),                                   // not JSON
      "\"" + std::string(big, 'y') + "\"",                    // JSON, quoted whole by the parser's text
      "[1,\"" + std::string(big, 'z') + "\"]",                // no message type, quoted whole too
  };
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    for (const auto& text : sent) relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, text});
    relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, tw_test::frames::notice("after")});
    bool noticed = false;
    co_await pump_until(ctx, "the NOTICE sent after the other frames", [&] {
      for (const auto& r : logs.records()) noticed = noticed || r.message == "relay NOTICE: after";
      return noticed;
    });
    EXPECT_TRUE(noticed);
  });
  std::vector<std::string> unparsed;
  for (const auto& r : logs.records())
    if (r.message.starts_with("failed to parse relay message: ")) unparsed.push_back(r.message);
  ASSERT_EQ(unparsed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_LT(unparsed[i].size(), 2048u) << unparsed[i].substr(0, 200);
    EXPECT_TRUE(unparsed[i].ends_with(": raw: " + sent[i].substr(0, platform::log::kPeerTextLimit) + " \u2026 (" +
                                      std::to_string(sent[i].size()) + " bytes in all)"))
        << unparsed[i].substr(0, 200);
  }
}

TEST_F(TaskInbound, FullChannelDropsForgetsAndMarksForReplay) {
  std::vector<nostr::Event> evs;
  for (int i = 0; i < 4; ++i)
    evs.push_back(tw_test::make_event(author, 9, "m" + std::to_string(i), {{"h", kA.to_string()}}, kNow - 50 + i));
  auto future = tw_test::make_event(author, 9, "future", {{"h", kA.to_string()}}, kNow + 86'400);
  std::vector<std::string> texts;
  for (const auto& e : evs) texts.push_back(event_frame("ch-" + kA.to_string(), e));
  const std::string future_text = event_frame("ch-" + kA.to_string(), future);
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock, 1);
    TaskContext& ctx = *rig.ctx;
    hold_channel(ctx, kA);
    // Capacity 1: the first is delivered, the next two dropped; the
    // earliest dropped created_at is the mark and the ids are forgotten.
    for (int i : {0, 2, 1}) EXPECT_TRUE(co_await feed(ctx, texts[i]));
    EXPECT_EQ(ctx.state.recovery_marks.at(kA), kNow - 49);
    EXPECT_FALSE(ctx.state.dedup.contains(evs[1].id));
    EXPECT_FALSE(ctx.state.dedup.contains(evs[2].id));
    EXPECT_FALSE(ctx.state.channel_window_ids.at(kA).contains(evs[1].id));
    EXPECT_EQ(drain(rig.events).size(), 1u);
    // Replayed later, the dropped one is delivered (not a duplicate).
    EXPECT_TRUE(co_await feed(ctx, texts[1]));
    EXPECT_EQ(drain(rig.events).size(), 1u);
    // A future-dated event moves the newest mark only to the time it was received.
    (void)drain(rig.events);
    EXPECT_TRUE(co_await feed(ctx, future_text));
    EXPECT_EQ(ctx.state.newest_seen.at(kA), kNow);
    // A closed inbound channel replaces the connection.
    rig.events.close();
    EXPECT_FALSE(co_await feed(ctx, texts[3]));
  });
  // The backlog in a few lines, not one per event: the 80 % warning each
  // time the channel fills (twice here: before the drops and at the end),
  // the first event it could not take, and once it has drained the count of
  // those. It used to warn on every offer and every drop.
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "event channel at").size(), 2u);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "event channel full").size(), 1u);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "event channel drained: 2 event(s) held back").size(), 1u);
}

// ---------------------------------------------------------------- CLOSED, OK, NOTICE, AUTH

TEST_F(TaskInbound, ClosedReasons) {
  struct Case {
    std::string label;
    std::string sub;
    std::string message;
    bool keeps;
    bool a_subscribed;  // channel A still subscribed afterwards
    bool repair;        // a delayed re-send is scheduled for `sub`
    bool gated;
  };
  const std::string a = "ch-" + kA.to_string();
  const std::vector<Case> cases = {
      {"member", a, "restricted: not a channel member", true, false, false, false},
      {"revoked", a, "restricted: channel access revoked", true, false, false, false},
      // Only the two exact access texts drop a channel; any other restriction
      // asks for a new login and keeps the channel.
      {"other restricted replaces", a, "restricted: archived", false, true, false, false},
      {"revoked with a full stop", a, "restricted: channel access revoked.", false, true, false, false},
      {"revoked capitalised", a, "restricted: Channel access revoked", false, true, false, false},
      {"restricted with a retry hint", a, "restricted: too many channels, retry in 5s", false, true, false, false},
      {"paid relay", a, "restricted: paid relay, subscribe at https://relay.example", false, true, false, false},
      {"member with a trailing blank", a, "restricted: not a channel member ", false, true, false, false},
      {"auth-required replaces", a, "auth-required: log in", false, true, false, false},
      {"containing auth is repaired later", a, "error: author unknown", true, true, true, false},
      {"plain reason repaired later", a, "error: shutting down", true, true, true, false},
      {"restricted membership retried later", "membership-notif", "restricted: nope", true, true, true, false},
      {"control repaired later", "agent-observer-control", "error: x", true, true, true, false},
      {"rate-limited parks the channel", a, "rate-limited: slow down, retry in 30", true, true, false, true},
      {"unknown id", "who", "error: x", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::log::CaptureGuard local;
    const std::string text = tw_test::frames::closed(c.sub, c.message);
    run_io([&]() -> Task {
      Rig rig = co_await make_rig(relay, agent, clock);
      TaskContext& ctx = *rig.ctx;
      apply_command_to_state(ctx.state, subscribe_cmd(kA, kNow - 10));
      apply_command_to_state(ctx.state, subscribe_cmd(kB, kNow - 10));
      ctx.state.membership_wanted = true;
      relay.clear_logs();
      EXPECT_EQ(co_await feed(ctx, text), c.keeps);
      EXPECT_EQ(ctx.state.subscription_ids.contains(kA), c.a_subscribed);
      EXPECT_TRUE(ctx.state.subscription_ids.contains(kB));  // only that channel is dropped
      const auto repair = ctx.state.closed_repairs.find(c.sub);
      EXPECT_EQ(repair != ctx.state.closed_repairs.end() && repair->second.due.has_value(), c.repair);
      EXPECT_EQ(ctx.state.check_rate_gate().has_value(), c.gated);
      if (c.gated) { EXPECT_TRUE(ctx.state.rate_limited_pending.contains(kA)); }
      EXPECT_TRUE(client_frames(relay).empty());  // never re-sent at once
    });
  }
}

TEST_F(TaskInbound, ClosedRepairWaitsDoublesAndEoseResets) {
  const std::string a = "ch-" + kA.to_string();
  const std::string busy = tw_test::frames::closed(a, "error: busy");
  const std::string eose = tw_test::frames::eose(a);
  const RelayCommand sub = subscribe_cmd(kA, kNow - 10);
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    co_await exec(ctx, sub);
    EXPECT_TRUE(wait_frames(relay, 1)) << "the relay to log the REQ";
    relay.clear_logs();
    std::vector<double> waits;
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(co_await feed(ctx, busy));
      const auto due = *ctx.state.closed_repairs.at(a).due;
      waits.push_back(std::chrono::duration<double>(due - clock.now()).count());
      auto next = co_await drain_pass(ctx, std::nullopt);
      EXPECT_EQ(next, due);  // the pass is scheduled for the repair, nothing written before
      EXPECT_TRUE(client_frames(relay).empty());
      clock.set(due);
      (void)co_await drain_pass(ctx, next);
      EXPECT_TRUE(wait_frames(relay, 1));
      relay.clear_logs();
    }
    // 1, 2, 4 s at the jitter of the moment (0.8 to 1.2).
    EXPECT_EQ(waits.size(), 3u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], 0.8 * (1 << i));
      EXPECT_LE(waits[i], 1.2 * (1 << i));
    }
    // The subscription's EOSE starts the next refusal from 1 s again.
    EXPECT_TRUE(co_await feed(ctx, eose));
    EXPECT_TRUE(co_await feed(ctx, busy));
    const double again = std::chrono::duration<double>(*ctx.state.closed_repairs.at(a).due - clock.now()).count();
    EXPECT_LE(again, 1.2);
  });
}

TEST_F(TaskInbound, RateLimitedArmsTheGateFromClosedOkAndNotice) {
  struct Case {
    std::string label;
    std::string frame;
    double seconds;  // gate length at the 0.8 factor
  };
  const std::vector<Case> cases = {
      {"CLOSED, hint 1 counts as 5", tw_test::frames::closed("ch-" + kA.to_string(), "rate-limited: retry in 1"), 4.0},
      {"OK, hint 30", tw_test::frames::ok(std::string(64, 'e'), false, "rate-limited: retry in 30"), 24.0},
      {"NOTICE without hint", tw_test::frames::notice("rate-limited: too fast"), 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    run_io([&]() -> Task {
      Rig rig = co_await make_rig(relay, agent, clock);
      TaskContext& ctx = *rig.ctx;
      EXPECT_TRUE(co_await feed(ctx, c.frame));
      auto gate = ctx.state.check_rate_gate();
      EXPECT_TRUE(gate);
      if (gate) { EXPECT_EQ(*gate - clock.now(), std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(c.seconds))); }
      // A later, longer gate stays when a short hint arrives.
      ctx.state.set_rate_limit_gate(100);
      const auto longer = *ctx.state.check_rate_gate();
      EXPECT_TRUE(co_await feed(ctx, c.frame));
      EXPECT_EQ(*ctx.state.check_rate_gate(), longer);
    });
  }
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "rate-limit gate armed via NOTICE").front(),
            "rate-limit gate armed via NOTICE until ~4.0s from now");
}

// The AUTH answers the relay received, in order.
std::vector<std::string> auth_answers(const tw_test::FakeRelay& r) {
  std::vector<std::string> out;
  for (const auto& f : r.frames())
    if (f.incoming && f.text.starts_with("[\"AUTH\"")) out.push_back(f.text);
  return out;
}

TEST_F(TaskInbound, MidSessionAuthIsAnsweredAndOnlyItsRefusalReplaces) {
  const std::string challenge = tw_test::frames::auth("second-challenge");
  auto frame = tw_test::make_event(agent, 24200, "observer frame");
  std::optional<nostr::Event> answer;
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    relay.clear_logs();
    EXPECT_TRUE(co_await feed(ctx, challenge));
    EXPECT_TRUE(relay.wait_until([&](const tw_test::FakeRelay& r) { return !auth_answers(r).empty(); }))
        << "the relay to log the AUTH answer";
    auto answers = auth_answers(relay);
    if (answers.size() != 1) {
      ADD_FAILURE() << answers.size() << " AUTH answers";
      co_return;
    }
    auto parsed = nostr::event_from_json(json::parse(answers[0])[1].dump());
    if (!parsed) {
      ADD_FAILURE() << "the AUTH answer is no event";
      co_return;
    }
    answer = *parsed;
    // Our own event refused "auth-required:" on a connection whose login was
    // taken: dropped like any refused event (not kept to be sent again), and
    // the connection stays.
    const std::string own = tw_test::frames::ok(frame.id, false, "auth-required: who are you?");
    const std::string other = tw_test::frames::ok(std::string(64, 'c'), false, "auth-required: again");
    const std::string login = tw_test::frames::ok(answer->id, false, "auth-required: again");
    ctx.state.track_observer_in_flight(frame);
    EXPECT_TRUE(co_await feed(ctx, own));
    EXPECT_TRUE(ctx.state.observer_in_flight.empty());
    EXPECT_TRUE(ctx.state.parked_observer_frames.empty());
    EXPECT_TRUE(co_await feed(ctx, other));
    // The refusal of our answer to the challenge is a failed login.
    EXPECT_FALSE(co_await feed(ctx, login));
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->pubkey, agent.pubkey);
  bool answered = false;
  for (const auto& t : answer->tags)
    answered = answered || (t.size() >= 2 && t[0] == "challenge" && t[1] == "second-challenge");
  EXPECT_TRUE(answered);
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "relay refused event "),
            (std::vector<std::string>{"relay refused event " + frame.id + ": auth-required: who are you?: dropping it",
                                      "relay refused event " + std::string(64, 'c') + ": auth-required: again: dropping it"}));
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "mid-session AUTH rejected").size(), 1u);
}

TEST_F(TaskInbound, FramesBeforeTheChallengeAreHandledInOrderAfterLogin) {
  auto first = tw_test::make_event(author, 9, "one", {{"h", kA.to_string()}}, kNow - 20);
  auto second = tw_test::make_event(author, 9, "two", {{"h", kA.to_string()}}, kNow - 19);
  tw_test::Opening opening;
  opening.before_challenge = {event_frame("ch-" + kA.to_string(), first), event_frame("ch-" + kA.to_string(), second),
                              tw_test::frames::notice("hello early")};
  relay.push_opening(opening);
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    hold_channel(*rig.ctx, kA);
    EXPECT_EQ(rig.ctx->handshake.size(), 3u);
    EXPECT_TRUE(co_await process_handshake_buffer(*rig.ctx));
    auto got = drain(rig.events);
    EXPECT_EQ(got.size(), 2u);
    if (got.size() == 2) {
      EXPECT_EQ(got[0].event.id, first.id);
      EXPECT_EQ(got[1].event.id, second.id);
    }
  });
  auto debug = relay_messages(logs, platform::log::Level::debug, "processing ");
  EXPECT_EQ(debug, std::vector<std::string>{"processing 3 buffered handshake message(s)"});
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, "relay NOTICE"), std::vector<std::string>{"relay NOTICE: hello early"});
}

// A relay chattering 1,000 NOTICEs a second for 30 s (the manual clock moves
// 1 ms a NOTICE) among the mentions: the log stays readable (at most 100 lines
// of the relay's target in any second), every NOTICE is on a line or in a
// count once the task ends, and every mention is delivered once.
TEST_F(TaskInbound, NoticeFloodIsLoggedInBoundedForm) {
  constexpr int kSeconds = 30;
  constexpr int kPerSecond = 1000;
  const std::string sub = "ch-" + kA.to_string();
  // Mostly one text, some rate-limit ones (which also arm the gate), and
  // every third one a text of its own.
  auto notice_text = [](int i) -> std::string {
    if (i % 3 == 0) return "error: bad filter #" + std::to_string(i);
    if (i % 10 == 1) return "rate-limited: slow down";
    return "please slow down";
  };
  std::vector<std::size_t> lines_per_second;
  std::set<std::string> posted;
  std::map<std::string, int> delivered;
  auto shown_lines = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      if (r.target == "tw_harness::relay" && r.level >= platform::log::Level::info) ++n;
    return n;
  };
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock, 64);
    TaskContext& ctx = *rig.ctx;
    hold_channel(ctx, kA);
    int sent = 0;
    for (int second = 0; second < kSeconds; ++second) {
      const std::size_t before = shown_lines();
      std::vector<std::string> frames;
      for (int i = 0; i < kPerSecond; ++i) {
        frames.push_back(tw_test::frames::notice(notice_text(sent++)));
        if (i % 400 == 0) {
          auto mention = tw_test::make_event(author, 9, "mention " + std::to_string(posted.size()),
                                             {{"h", kA.to_string()}, {"p", agent.pubkey}}, kNow - 100);
          posted.insert(mention.id);
          frames.push_back(event_frame(sub, mention));
        }
      }
      for (const auto& text : frames) relay.inject(tw_test::Injection{tw_test::Injection::Kind::text, text});
      for (const auto& text : frames) {
        auto item = co_await rt::with_timeout(rt::real_clock(), kFrameWait, ctx.socket_items().recv());
        if (!item || !*item || !(*item)->frame) {
          ADD_FAILURE() << "frame missing in second " << second;
          co_return;
        }
        SocketItem taken = std::move(**item);
        EXPECT_TRUE(co_await handle_socket_frame(ctx, std::move(taken)));
        if (text.starts_with("[\"NOTICE\"")) clock.advance(1ms);
      }
      for (auto& e : drain(rig.events)) ++delivered[e.event.id];
      lines_per_second.push_back(shown_lines() - before);
    }
  });
  for (std::size_t s = 0; s < lines_per_second.size(); ++s) EXPECT_LE(lines_per_second[s], 100u) << "second " << s;
  EXPECT_EQ(delivered.size(), posted.size());
  for (const auto& [id, n] : delivered) {
    EXPECT_TRUE(posted.contains(id));
    EXPECT_EQ(n, 1) << id;
  }
  // Each NOTICE counted once: a line of its own, or in a count of repeats
  // or of texts left out.
  std::uint64_t accounted = 0;
  for (const auto& m : relay_messages(logs, platform::log::Level::warn)) {
    unsigned long long n = 0;
    if (m.starts_with("relay NOTICE: ")) ++accounted;
    else if (std::sscanf(m.c_str(), "relay NOTICE repeated %llu more time", &n) == 1) accounted += n;
    else if (std::sscanf(m.c_str(), "%llu other relay NOTICE", &n) == 1) accounted += n;
  }
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kSeconds * kPerSecond));
}

// ---------------------------------------------------------------- frames written

TEST(TaskFrames, ReqTextsAreByteExact) {
  const std::string pk(64, 'b');
  const std::string h = kA.to_string();
  ChannelFilter plain;
  ChannelFilter mention;
  mention.require_mention = true;
  mention.kinds = std::vector<std::uint32_t>{9, 46010};
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {channel_req_text(kA, plain, pk, 3, kNow), R"(["REQ","ch-)" + h + R"(",{"#h":[")" + h + R"("],"since":0}])"},
      {channel_req_text(kA, plain, pk, 1000, kNow), R"(["REQ","ch-)" + h + R"(",{"#h":[")" + h + R"("],"since":995}])"},
      {channel_req_text(kA, plain, pk, std::nullopt, kNow),
       R"(["REQ","ch-)" + h + R"(",{"#h":[")" + h + R"("],"since":1700000000}])"},
      {channel_req_text(kA, mention, pk, 1000, kNow),
       R"(["REQ","ch-)" + h + R"(",{"#h":[")" + h + R"("],"#p":[")" + pk + R"("],"kinds":[9,46010],"since":995}])"},
      {membership_req_text(pk, 10, kNow), R"(["REQ","membership-notif",{"#p":[")" + pk + R"("],"kinds":[44100,44101],"since":5}])"},
      {membership_req_text(pk, std::nullopt, kNow),
       R"(["REQ","membership-notif",{"#p":[")" + pk + R"("],"kinds":[44100,44101],"since":1700000000}])"},
      {observer_control_req_text(pk, kNow),
       R"(["REQ","agent-observer-control",{"#p":[")" + pk + R"("],"kinds":[24200],"since":1700000000}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(TaskInbound, SubscribeWritesFromTheRightSince) {
  const RelayCommand a1000 = subscribe_cmd(kA, 1000), b_none = subscribe_cmd(kB, std::nullopt),
                     a1 = subscribe_cmd(kA, 1), member = membership_cmd(),
                     unsub{RelayCommand::Unsubscribe{kB}};
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    relay.clear_logs();
    EXPECT_TRUE(co_await exec(ctx, a1000));
    // No since and no startup watermark: the base since is now, the REQ starts 5 s before.
    EXPECT_TRUE(co_await exec(ctx, b_none));
    EXPECT_EQ(ctx.state.subscribe_since.at(kB), kNow);
    // A second Subscribe keeps the first base since; with events seen, the
    // REQ reaches 120 s (and its own 5 s) behind the newest.
    ctx.state.newest_seen[kA] = 5000;
    EXPECT_TRUE(co_await exec(ctx, a1));
    EXPECT_EQ(ctx.state.subscribe_since.at(kA), 1000u);
    EXPECT_TRUE(co_await exec(ctx, member));
    EXPECT_FALSE(ctx.state.membership_since);  // no watermark: subscribed from now, left unset
    EXPECT_TRUE(co_await exec(ctx, unsub));
    EXPECT_TRUE(wait_frames(relay, 5)) << "the relay to log the five frames";
  });
  auto sent = client_frames(relay);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[0].find(R"("since":995)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("since":1699999995)"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(R"("since":4875)"), std::string::npos) << sent[2];
  EXPECT_NE(sent[3].find(R"("since":1700000000)"), std::string::npos) << sent[3];
  EXPECT_EQ(sent[4], R"(["CLOSE","ch-)" + kB.to_string() + R"("])");
}

// ---------------------------------------------------------------- gate and paced drain

TEST_F(TaskInbound, GateDefersThenTheDrainWritesOneFramePer125ms) {
  std::vector<nostr::Event> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(tw_test::make_event(agent, 24200, "frame " + std::to_string(i)));
  auto typing = tw_test::make_event(agent, 20002, "", {{"h", kA.to_string()}});
  // The relay refuses the first observer frame once with a rate limit.
  tw_test::FrameScript refuse;
  refuse.frame = tw_test::FrameScript::Frame::event;
  refuse.kind = 24200;
  refuse.answer = tw_test::FrameScript::Answer::ok_false;
  refuse.message = "rate-limited: slow down";
  relay.add_frame_script(refuse);
  std::vector<RelayCommand> commands;
  commands.push_back(publish_cmd(typing));
  for (const auto& f : frames) commands.push_back(publish_cmd(f));
  commands.push_back(subscribe_cmd(kA, kNow - 100));
  commands.push_back(membership_cmd());
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    relay.clear_logs();
    const auto gate = st.set_rate_limit_gate(10);  // 8 s at the 0.8 factor
    for (const auto& c : commands) EXPECT_TRUE(co_await exec(ctx, c));
    EXPECT_EQ(st.parked_observer_frames.size(), 3u);
    EXPECT_EQ(st.rate_limited_pending.at(kA), gate);
    EXPECT_TRUE(st.membership_pending);
    // While gated, a pass writes nothing and waits for the gate.
    EXPECT_EQ(co_await drain_pass(ctx, std::nullopt), gate);
    EXPECT_TRUE(client_frames(relay).empty());

    // Gate down: one frame per pass, passes 125 ms apart.
    clock.set(gate);
    std::vector<std::size_t> written;
    std::optional<BgState::Deadline> next;
    for (int pass = 0; pass < 6; ++pass) {
      next = co_await drain_pass(ctx, next);
      if (pass < 5) { EXPECT_EQ(next, clock.now() + kPacing); }
      if (pass < 5) { EXPECT_TRUE(wait_frames(relay, written.size() + 1)) << "the relay to log frame " << written.size() + 1; }
      written.push_back(client_frames(relay).size());
      clock.advance(kPacing);
    }
    EXPECT_EQ(written, (std::vector<std::size_t>{1, 2, 3, 4, 5, 5}));
    // The refused first frame (its OK came back "rate-limited:") was put back in front.
    co_await pump_until(ctx, "the relay's rate-limited OK", [&] { return st.check_rate_gate().has_value(); });
    EXPECT_TRUE(st.check_rate_gate());
    EXPECT_FALSE(st.parked_observer_frames.empty());
    if (!st.parked_observer_frames.empty()) { EXPECT_EQ(st.parked_observer_frames.front().id, frames[0].id); }
  });
  auto sent = client_frames(relay);
  ASSERT_GE(sent.size(), 5u);
  EXPECT_TRUE(sent[0].starts_with(R"(["REQ","membership-notif")")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with(R"(["REQ","ch-)" + kA.to_string())) << sent[1];
  for (int i = 0; i < 3; ++i) EXPECT_NE(sent[2 + i].find(frames[i].id), std::string::npos) << i;
  for (const auto& s : sent) EXPECT_EQ(s.find(typing.id), std::string::npos);  // the typing indicator was dropped
}

TEST_F(TaskInbound, EveryParkedSubscriptionGetsItsTurnWhenTheGateOpens) {
  const Uuid kC = *Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  struct Case {
    std::string label;
    std::string refused;  // the subscription the relay refuses "rate-limited:" for ever
  };
  const std::vector<Case> cases = {
      {"membership refused for ever", "membership-notif"},
      {"one channel of three refused for ever", "ch-" + kA.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    platform::log::CaptureGuard local;
    tw_test::FakeRelay own{relay_at_manual_time()};
    std::map<std::string, Uuid> mention_channel;
    for (const auto& ch : {kA, kB, kC}) {
      auto e = tw_test::make_event(author, 9, "mention", {{"h", ch.to_string()}, {"p", agent.pubkey}}, kNow - 5);
      own.seed(e);
      mention_channel[e.id] = ch;
    }
    tw_test::FrameScript refuse;
    refuse.frame = tw_test::FrameScript::Frame::req;
    refuse.sub_prefix = c.refused;
    refuse.times = 1000;
    refuse.answer = tw_test::FrameScript::Answer::closed;
    refuse.message = "rate-limited: slow down";
    own.add_frame_script(refuse);
    const bool membership = c.refused == "membership-notif";
    std::vector<TwEvent> delivered;
    run_io([&]() -> Task {
      Rig rig = co_await make_rig(own, agent, clock);
      TaskContext& ctx = *rig.ctx;
      BgState& st = ctx.state;
      auto eoses = [&] {
        std::size_t n = 0;
        for (const auto& r : local.records()) n += r.message.starts_with("EOSE for subscription ch-");
        return n;
      };
      // The refused subscription goes first (as the membership REQ does at
      // start-up); its refusal shuts the gate and the others park behind it.
      const RelayCommand first = membership ? membership_cmd() : subscribe_cmd(kA, kNow - 100);
      EXPECT_TRUE(co_await exec(ctx, first));
      co_await pump_until(ctx, "the refusal", [&] { return st.check_rate_gate().has_value(); });
      for (const auto& ch : {kA, kB, kC}) {
        if (!membership && ch == kA) continue;
        const RelayCommand sub = subscribe_cmd(ch, kNow - 100);
        EXPECT_TRUE(co_await exec(ctx, sub));
      }
      EXPECT_EQ(st.rate_limited_pending.size(), 3u);
      // Nothing else is due: the next pass is the moment the gate opens.
      EXPECT_EQ(co_await drain_pass(ctx, std::nullopt), st.rate_gate_until);
      // Six openings of the gate: enough for every parked subscription to go
      // out once and the refused one to be refused again.
      for (int round = 0; round < 6; ++round) {
        if (auto gate = st.check_rate_gate()) clock.set(*gate);
        else clock.advance(kPacing);
        const std::size_t before = eoses();
        (void)co_await drain_pass(ctx, std::nullopt);
        // The relay's answer: a refusal shuts the gate again; a served REQ ends with EOSE.
        co_await pump_until(ctx, "the relay's answer",
                            [&] { return st.check_rate_gate().has_value() || eoses() > before; });
        for (auto& e : drain(rig.events)) delivered.push_back(std::move(e));
      }
    });
    // Every channel the relay serves was subscribed and its mention came
    // once; the refused one was tried again after the others.
    std::set<std::string> ids;
    for (const auto& e : delivered) {
      ids.insert(e.event.id);
      EXPECT_EQ(e.channel_id, mention_channel[e.event.id]);
      EXPECT_NE(channel_sub_id(e.channel_id), c.refused);
    }
    const std::size_t served = membership ? 3 : 2;
    EXPECT_EQ(delivered.size(), served);
    EXPECT_EQ(ids.size(), served);
    std::size_t refused_reqs = 0;
    for (const auto& f : client_frames(own)) refused_reqs += f.starts_with("[\"REQ\",\"" + c.refused + "\"");
    EXPECT_GE(refused_reqs, 3u);
  }
}

// ---------------------------------------------------------------- overflow replay

TEST_F(TaskInbound, ReplayNeedsHalfTheChannelFreeAndWaitsFiveSeconds) {
  for (std::size_t capacity : {std::size_t{1}, std::size_t{5}, std::size_t{256}})
    EXPECT_EQ(replay_room(capacity), capacity == 1 ? 1u : capacity == 5 ? 3u : 128u);
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock, 4);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    apply_command_to_state(st, subscribe_cmd(kA, kNow - 100));
    apply_command_to_state(st, subscribe_cmd(kB, kNow - 100));
    // Two events of A did not reach the main loop, and one of B.
    st.mark_for_replay(kA, "a1", kNow - 45);
    st.mark_for_replay(kA, "a2", kNow - 50);
    st.mark_for_replay(kB, "b1", kNow - 40);
    relay.clear_logs();
    // Three of four slots taken: no replay.
    for (int i = 0; i < 3; ++i) (void)ctx.event_tx.try_send(EventItem());
    EXPECT_EQ(recovery_deadline(st), clock.now());
    co_await recovery::recover_one(ctx);
    EXPECT_TRUE(client_frames(relay).empty());
    (void)drain(rig.events);
    // Room again: the never-attempted A first, then 5 s later B.
    co_await recovery::recover_one(ctx);
    EXPECT_EQ(recovery_deadline(st), clock.now() + kReplayGap);
    co_await recovery::recover_one(ctx);  // too early: nothing
    clock.advance(kReplayGap);
    co_await recovery::recover_one(ctx);
    EXPECT_TRUE(wait_frames(relay, 2)) << "the relay to log both replay REQs";
    EXPECT_FALSE(st.recovery_marks.contains(kA));
    EXPECT_FALSE(st.recovery_marks.contains(kB));
    EXPECT_FALSE(recovery_deadline(st));
  });
  // Each replay reads from its channel's mark up to its ceiling on a read
  // of its own, the live subscription left as it is.
  auto sent = client_frames(relay);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(R"(["REQ","pg-)" + kA.to_string())) << sent[0];
  EXPECT_NE(sent[0].find(R"("since":1699999950,"until":1699999955)"), std::string::npos) << sent[0];
  EXPECT_TRUE(sent[1].starts_with(R"(["REQ","pg-)" + kB.to_string())) << sent[1];
  EXPECT_NE(sent[1].find(R"("since":1699999960,"until":1699999960)"), std::string::npos) << sent[1];
  EXPECT_EQ(relay_messages(logs, platform::log::Level::info, "attempting targeted overflow replay").size(), 2u);
}

// An event the main loop hands back is forgotten and marks its channel for
// replay, as one the inbound channel had no room for. While the main loop
// holds an event no channel replay goes out (membership notices still come
// back); once it lets go, the replay brings the handed-back event again. A
// hand-back for a channel left meanwhile leaves no mark.
TEST_F(TaskInbound, HandedBackEventsComeAgainOnceTheHoldEnds) {
  const auto e = tw_test::make_event(author, 9, "more work", {{"h", kA.to_string()}}, kNow - 30);
  relay.seed(e);
  const RelayCommand subscribe = subscribe_cmd(kA, kNow - 100), hold{RelayCommand::HoldReplays{true}},
                     let_go{RelayCommand::HoldReplays{false}}, back{RelayCommand::HandBack{kA, e.id, e.created_at}},
                     back_of_left{RelayCommand::HandBack{kB, e.id, e.created_at}};
  std::vector<TwEvent> delivered;
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    auto delivered_n = [&](std::size_t n) {
      return [&, n] {
        for (auto& x : drain(rig.events)) delivered.push_back(std::move(x));
        return delivered.size() >= n;
      };
    };
    relay.clear_logs();
    EXPECT_TRUE(co_await exec(ctx, subscribe));
    co_await pump_until(ctx, "the stored event", delivered_n(1));
    EXPECT_TRUE(co_await exec(ctx, hold));
    EXPECT_TRUE(co_await exec(ctx, back));
    EXPECT_TRUE(co_await exec(ctx, back_of_left));
    EXPECT_EQ(st.recovery_marks.at(kA), kNow - 30);
    EXPECT_FALSE(st.recovery_marks.contains(kB));
    EXPECT_FALSE(st.dedup.contains(e.id));
    EXPECT_FALSE(st.channel_window_ids.at(kA).contains(e.id));
    // Held: no replay is due, however long it waits.
    EXPECT_FALSE(recovery_deadline(st));
    clock.advance(kReplayGap * 3);
    co_await recovery::recover_one(ctx);
    EXPECT_TRUE(st.recovery_marks.contains(kA));
    st.membership_wanted = true;
    st.membership_recovery_mark = kNow - 20;
    EXPECT_EQ(recovery::next_channel(st), ReplayTarget(MembershipTarget{}));
    st.membership_recovery_mark.reset();
    // Let go: the replay is due at once and brings the event again.
    EXPECT_TRUE(co_await exec(ctx, let_go));
    EXPECT_EQ(recovery_deadline(st), clock.now());
    co_await recovery::recover_one(ctx);
    co_await pump_until(ctx, "the replayed event", delivered_n(2));
  });
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].event.id, e.id);
  EXPECT_EQ(delivered[1].channel_id, kA);
  // The relay answered the replay, so it had every frame written before it:
  // of the channel, its subscription (and the read below its answer) and
  // the one replay, nothing while held; the replay asks no more than the
  // second handed back, the live subscription left as it is.
  std::vector<std::string> reqs, replays;
  const std::string second = std::to_string(kNow - 30);
  for (const auto& f : client_frames(relay)) {
    if (f.starts_with(R"(["REQ","ch-)" + kA.to_string())) reqs.push_back(f);
    if (f.starts_with(R"(["REQ","pg-)" + kA.to_string()) && f.find("\"since\":" + second) != std::string::npos)
      replays.push_back(f);
  }
  EXPECT_EQ(reqs.size(), 1u);
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_NE(replays[0].find("\"since\":" + second + ",\"until\":" + second), std::string::npos) << replays[0];
  EXPECT_EQ(relay_messages(logs, platform::log::Level::info, "attempting targeted overflow replay").size(), 1u);
}

// ---------------------------------------------------------------- shared live subscriptions


// The n-th of many channels (kA and kB aside).
Uuid many_channel(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

// The REQ frames the relay was sent under `sub`.
std::vector<json> reqs_of(const tw_test::FakeRelay& relay, const std::string& sub) {
  std::vector<json> out;
  for (const auto& f : client_frames(relay)) {
    json frame = json::parse(f, nullptr, false);
    if (frame.is_array() && frame.size() > 2 && frame[0] == "REQ" && frame[1] == sub) out.push_back(std::move(frame));
  }
  return out;
}

// A REQ the relay answers with nothing: its stored answer is fed by the test.
tw_test::FrameScript unanswered(std::string sub_prefix) {
  tw_test::FrameScript s;
  s.frame = tw_test::FrameScript::Frame::req;
  s.sub_prefix = std::move(sub_prefix);
  s.answer = tw_test::FrameScript::Answer::none;
  return s;
}

// At the default limit of 20 subscriptions, 15 channels each have their own;
// the 16th shares a slot, so a channel's subscription is rewritten under
// another id (or replaced under its own, or closed when a refusal lowers the
// limit) while its stored answer, newest first, is still arriving. What that
// answer had still to bring is asked again by the channel's next REQ, from
// the floor of the answer given up: every stored event is delivered, once.
// The next REQ used to ask from the newest seen less 120 s only, and the
// older events were never read.
TEST_F(TaskInbound, AnAnswerCutByARewrittenSubscriptionIsAskedAgainFromItsFloor) {
  const auto newest = tw_test::make_event(author, 9, "newest", {{"h", kA.to_string()}}, kNow - 1000);
  const auto middle = tw_test::make_event(author, 9, "middle", {{"h", kA.to_string()}}, kNow - 2000);
  const auto oldest = tw_test::make_event(author, 9, "oldest", {{"h", kA.to_string()}}, kNow - 3000);
  const std::string a_sub = channel_sub_id(kA);
  enum class Cut { joined, replaced, refused };
  struct Case {
    std::string label;
    Cut cut;
  };
  const std::vector<Case> cases = {
      {"a 16th channel joins its slot: ch- becomes chs-", Cut::joined},
      {"a 31st channel joins its shared slot: chs- replaced under its id", Cut::replaced},
      {"a refusal lowers the limit: its slot closed and merged", Cut::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tw_test::FakeRelay local{relay_at_manual_time()};
    for (const auto* e : {&newest, &middle, &oldest}) local.seed(*e);
    local.add_frame_script(unanswered(a_sub));
    if (c.cut == Cut::replaced) local.add_frame_script(unanswered("chs-0"));
    std::map<std::string, int> delivered;
    std::string cut_sub = a_sub;
    std::string next_sub;
    run_io([&]() -> Task {
      Rig rig = co_await make_rig(local, agent, clock, 64);
      TaskContext& ctx = *rig.ctx;
      BgState& st = ctx.state;
      auto subscribe = [&](const Uuid& channel, std::uint64_t since) -> asio::awaitable<void> {
        const RelayCommand command = subscribe_cmd(channel, since);
        EXPECT_TRUE(co_await exec(ctx, command));
      };
      auto feed_on = [&](const std::string& sub, const nostr::Event& e) -> asio::awaitable<void> {
        const std::string text = event_frame(sub, e);
        EXPECT_TRUE(co_await feed(ctx, text));
      };
      int n = 1;
      if (c.cut == Cut::refused) {
        for (; n <= 14; ++n) co_await subscribe(many_channel(n), kNow - 10);
        co_await subscribe(kA, kNow - 4000);  // the last of 15 slots
      } else {
        co_await subscribe(kA, kNow - 4000);  // slot 0
        for (; n <= 14; ++n) co_await subscribe(many_channel(n), kNow - 10);
      }
      EXPECT_EQ(st.slots.size(), 15u);
      if (c.cut == Cut::replaced) {
        co_await subscribe(many_channel(n++), kNow - 10);  // into slot 0: chs-0, its answer fed here
        cut_sub = "chs-0";
      }
      EXPECT_EQ(st.slots[st.slot_of.at(kA)].written, cut_sub);
      co_await feed_on(cut_sub, newest);
      EXPECT_EQ(st.newest_seen.at(kA), kNow - 1000);
      if (c.cut == Cut::refused) {
        const std::string refusal =
            tw_test::frames::closed(channel_sub_id(many_channel(1)), "error: too many subscriptions");
        EXPECT_TRUE(co_await feed(ctx, refusal));
        for (int pass = 0; pass < 40 && std::ranges::any_of(st.slots, [](const auto& s) { return s.dirty; }); ++pass)
          (void)co_await drain_pass(ctx, std::nullopt);
      } else {
        if (c.cut == Cut::replaced)
          for (; n <= 29; ++n) co_await subscribe(many_channel(n), kNow - 10);
        co_await subscribe(many_channel(n), kNow - 10);  // into A's slot
      }
      next_sub = st.slots[st.slot_of.at(kA)].written;
      EXPECT_NE(next_sub, "");
      // The rest of the answer given up: still on its way on a closed id, or
      // never sent after its REQ was replaced.
      if (c.cut != Cut::replaced)
        for (const auto* e : {&middle, &oldest}) co_await feed_on(cut_sub, *e);
      co_await pump_until(ctx, "the new REQ's stored answer", [&] {
        for (auto& x : drain(rig.events)) ++delivered[x.event.id];
        return !st.shared_reads.contains(next_sub);
      });
      for (auto& x : drain(rig.events)) ++delivered[x.event.id];
      EXPECT_FALSE(st.stored_reads.contains(kA));  // no read of the closed id left behind
    });
    EXPECT_EQ(delivered, (std::map<std::string, int>{{newest.id, 1}, {middle.id, 1}, {oldest.id, 1}}));
    const auto reqs = reqs_of(local, next_sub);
    ASSERT_FALSE(reqs.empty());
    // Asked from the first REQ's floor, not from the newest seen less 120 s.
    std::uint64_t floor = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 2; i < reqs.back().size(); ++i)
      for (const auto& h : reqs.back()[i]["#h"])
        if (h == kA.to_string()) floor = reqs.back()[i]["since"].get<std::uint64_t>();
    EXPECT_EQ(floor, kNow - 4005) << reqs.back().dump();
  }
}

// Reads the relay's information document for the test's connection, as the
// task does beside its events, and waits (bounded) until it was read.
asio::awaitable<void> read_document(TaskContext& ctx, const tw_test::FakeRelay& relay) {
  auto exec = co_await asio::this_coro::executor;
  ctx.information_client = std::make_shared<const RestClient>(
      relay.http_url(), std::nullopt, *platform::http::Client::create(exec), tw_test::agent_keys().secret);
  ctx.read_information();
  asio::steady_timer tick(exec);
  for (int i = 0; i < 3000 && !ctx.limitation(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(ctx.limitation()) << "the information document within 30 s";
}

// Reads the relay's document, then subscribes to each channel from ten
// seconds ago.
asio::awaitable<void> read_document_and_subscribe(TaskContext& ctx, const tw_test::FakeRelay& relay,
                                                  std::vector<Uuid> channels) {
  co_await read_document(ctx, relay);
  for (const Uuid& channel : channels) {
    const RelayCommand command = subscribe_cmd(channel, kNow - 10);
    EXPECT_TRUE(co_await exec(ctx, command));
  }
}


// A relay closes a shared subscription because one of its channels is no
// longer the agent's. Only that channel is dropped, as it would be alone:
// the channels of the slot are asked one at a time, the refused one is
// forgotten and the others are subscribed again, without it. The shared
// REQ holding it used to be sent again and again (a WARN each time, up to a
// minute apart), and the other channels of the slot got nothing meanwhile.
TEST_F(TaskInbound, AChannelRefusedInASharedSubscriptionIsDroppedAndTheOthersServed) {
  const Uuid kZ = *Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  tw_test::FakeRelayOptions o = relay_at_manual_time();
  o.info_extras = R"({"limitation":{"max_subscriptions":5}})";  // two live slots
  tw_test::FakeRelay local{o};
  tw_test::FrameScript refuse;
  refuse.frame = tw_test::FrameScript::Frame::req;
  refuse.sub_prefix = "ck-" + kZ.to_string();
  refuse.answer = tw_test::FrameScript::Answer::closed;
  refuse.message = "restricted: not a channel member";
  local.add_frame_script(refuse);
  std::string shared;
  std::size_t refused_at = 0;
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(local, agent, clock);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    const std::vector<Uuid> channels{kA, kB, kZ};
    co_await read_document_and_subscribe(ctx, local, channels);
    EXPECT_EQ(st.slot_of.at(kA), st.slot_of.at(kZ));
    shared = st.slots[st.slot_of.at(kA)].written;
    EXPECT_TRUE(shared.starts_with("chs-")) << shared;
    EXPECT_TRUE(wait_frames(local, 4)) << "the relay to log the REQs";
    refused_at = client_frames(local).size();
    const std::string closed = tw_test::frames::closed(shared, "restricted: not a channel member");
    EXPECT_TRUE(co_await feed(ctx, closed));
    auto served = [&] {
      auto slot = st.slot_of.find(kA);
      return !st.subscription_ids.contains(kZ) && slot != st.slot_of.end() && !st.slots[slot->second].dirty &&
             !st.slots[slot->second].written.empty();
    };
    for (int round = 0; round < 20 && !served() && !HasFailure(); ++round) {
      (void)co_await drain_pass(ctx, std::nullopt);
      if (served()) break;
      co_await pump_until(ctx, "the answer to a check of one channel", [&, frames = 0]() mutable {
        return served() || frames++ > 0;
      });
    }
    EXPECT_TRUE(served());
    EXPECT_TRUE(st.subscription_ids.contains(kA));
    EXPECT_TRUE(st.subscription_ids.contains(kB));
    const auto repair = st.closed_repairs.find(shared);
    EXPECT_FALSE(repair != st.closed_repairs.end() && repair->second.due.has_value());
  });
  // After the refusal, a live REQ holds A again, and none holds Z.
  auto live_reqs_since_refusal = [&](const tw_test::FakeRelay& r) {
    std::vector<std::string> out;
    const auto sent = client_frames(r);
    for (std::size_t i = refused_at; i < sent.size(); ++i) {
      const json frame = json::parse(sent[i]);
      if (frame[0] == "REQ" && !frame[1].get<std::string>().starts_with("ck-")) out.push_back(frame.dump());
    }
    return out;
  };
  EXPECT_TRUE(local.wait_until([&](const tw_test::FakeRelay& r) {
    for (const auto& text : live_reqs_since_refusal(r))
      if (text.find(kA.to_string()) != std::string::npos) return true;
    return false;
  })) << "a live REQ of A after the refusal";
  for (const auto& text : live_reqs_since_refusal(local))
    EXPECT_EQ(text.find(kZ.to_string()), std::string::npos) << text;
  const std::string dropped = "channel " + kZ.to_string() + " access denied";
  EXPECT_EQ(relay_messages(logs, platform::log::Level::warn, dropped).size(), 1u);
}

// A shared subscription refused for access whose channels are each still
// answered alone is written again; refused again before any answer, the
// refusal is no one channel's: it waits like any closed subscription (1 s,
// doubling) instead of checking its channels again at once, for ever.
TEST_F(TaskInbound, ASharedRefusalNoChannelExplainsWaitsInsteadOfCheckingAgain) {
  const Uuid kC = *Uuid::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  tw_test::FakeRelayOptions o = relay_at_manual_time();
  o.info_extras = R"({"limitation":{"max_subscriptions":5}})";  // two live slots
  tw_test::FakeRelay local{o};
  auto checks = [&] {
    std::size_t n = 0;
    for (const auto& f : client_frames(local)) n += f.starts_with(R"(["REQ","ck-)") ? 1 : 0;
    return n;
  };
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(local, agent, clock);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    const std::vector<Uuid> channels{kA, kB, kC};
    co_await read_document_and_subscribe(ctx, local, channels);
    const std::string shared = st.slots[st.slot_of.at(kA)].written;
    EXPECT_EQ(shared, st.slots[st.slot_of.at(kC)].written);
    // The relay's own answers to the first REQs are read first: it closes
    // the shared one later (as it does when a channel's access is revoked).
    co_await pump_until(ctx, "the first answers", [&] { return st.shared_reads.empty() && st.stored_reads.empty(); });
    const std::string closed = tw_test::frames::closed(shared, "restricted: channel access revoked");
    EXPECT_TRUE(co_await feed(ctx, closed));
    auto rewritten = [&] { return st.slots[st.slot_of.at(kA)].written == shared; };
    for (int round = 0; round < 20 && !rewritten() && !HasFailure(); ++round) {
      (void)co_await drain_pass(ctx, std::nullopt);
      if (rewritten()) break;
      co_await pump_until(ctx, "the answer to a check of one channel", [&, frames = 0]() mutable {
        return rewritten() || frames++ > 0;
      });
    }
    EXPECT_TRUE(rewritten());
    EXPECT_TRUE(local.wait_until([&](const tw_test::FakeRelay&) { return checks() == 2; }));
    EXPECT_TRUE(co_await feed(ctx, closed));
    for (int pass = 0; pass < 3; ++pass) (void)co_await drain_pass(ctx, std::nullopt);
    for (const Uuid& channel : {kA, kB, kC}) EXPECT_TRUE(st.subscription_ids.contains(channel));
    const auto repair = st.closed_repairs.find(shared);
    EXPECT_TRUE(repair != st.closed_repairs.end() && repair->second.due.has_value());
  });
  EXPECT_EQ(checks(), 2u);
}

// A relay restarted with a larger max_limit, and no subscription limit
// published any more: a shared subscription's stored answer full of one
// second is asked again with what this connection's relay serves. Shared
// reads used to take the limits an earlier document said, for the whole
// process: the second was stepped below and a third of its mentions lost.
TEST_F(TaskInbound, ASharedAnswerIsReadWithThisConnectionsLimits) {
  tw_test::FakeRelayOptions o = relay_at_manual_time();
  o.info_extras = R"({"limitation":{"max_limit":200,"max_subscriptions":5}})";
  tw_test::FakeRelay local{o};
  std::set<std::string> stored;
  for (int i = 0; i < 300; ++i) {
    const auto e = tw_test::make_event(author, 9, "m" + std::to_string(i), {{"h", kA.to_string()}}, kNow - 500);
    local.seed(e);
    stored.insert(e.id);
  }
  local.add_frame_script(unanswered(channel_sub_id(kA)));
  std::map<std::string, int> delivered;
  run_io([&]() -> Task {
    // What the relay said before its restart.
    auto exec_ = co_await asio::this_coro::executor;
    RestClient before(local.http_url(), std::nullopt, *platform::http::Client::create(exec_), agent.secret);
    auto said = co_await before.information();
    EXPECT_TRUE(said);
    local.set_info_extras("{}");
    tw_test::QueryCaps caps;
    caps.max_limit = 1000;
    caps.default_limit = 200;
    local.set_query_caps(caps);
    Rig rig = co_await make_rig(local, agent, clock, 512);
    TaskContext& ctx = *rig.ctx;
    BgState& st = ctx.state;
    const RelayCommand a = subscribe_cmd(kA, kNow - 1000);
    EXPECT_TRUE(co_await exec(ctx, a));
    for (int n = 1; n <= 15; ++n) {
      const RelayCommand command = subscribe_cmd(many_channel(n), kNow - 10);
      EXPECT_TRUE(co_await exec(ctx, command));
    }
    EXPECT_EQ(st.subscription_limit(), kAssumedMaxSubscriptions);
    EXPECT_EQ(st.slots[st.slot_of.at(kA)].written, "chs-0");
    co_await pump_until(ctx, "the mentions of the crowded second", [&] {
      for (auto& x : drain(rig.events)) ++delivered[x.event.id];
      return delivered.size() >= stored.size() || (st.shared_reads.empty() && st.page_reads.empty());
    }, 2000);
    for (auto& x : drain(rig.events)) ++delivered[x.event.id];
  });
  EXPECT_EQ(delivered.size(), stored.size());
  for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << id;
  EXPECT_TRUE(relay_messages(logs, platform::log::Level::warn, "may be missing").empty());
}

// Only a refusal that names subscriptions lowers the limit: one for too
// many filters or tag values in a REQ is no sign of too many subscriptions.
TEST_F(TaskInbound, OnlyARefusalOfSubscriptionsLowersTheLimit) {
  struct Case {
    std::string message;
    bool lowers;
  };
  const std::vector<Case> cases = {
      {"error: too many subscriptions", true},
      {"error: too many concurrent REQs", true},
      {"blocked: max subscriptions reached", true},
      {"error: subscription limit exceeded", true},
      {"error: too many filters in REQ", false},
      {"invalid: REQ exceeds the limit of 10 filters", false},
      {"error: too many tag values in REQ", false},
      {"invalid: limit must be below 5000 in REQ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    run_io([&]() -> Task {
      Rig rig = co_await make_rig(relay, agent, clock);
      TaskContext& ctx = *rig.ctx;
      hold_channel(ctx, kA);
      hold_channel(ctx, kB);
      const std::string text = tw_test::frames::closed(channel_sub_id(kA), c.message);
      EXPECT_TRUE(co_await feed(ctx, text));
      EXPECT_EQ(ctx.state.refused_limit.has_value(), c.lowers);
    });
  }
}

}  // namespace

// ---------------------------------------------------------------- events awaiting their OK

// An event sent with a waiter for its OK: the relay's answer reaches the
// waiter, accepted or refused; under the rate gate the waiter hears at once
// that nothing went; a connection lost before the OK closes the waiter
// instead of leaving it to its own time limit.
TEST_F(TaskInbound, AnEventAwaitingItsOkHearsTheRelaysAnswer) {
  tw_test::FrameScript refusal;
  refusal.kind = 7;
  refusal.message = "blocked: not today";
  relay.add_frame_script(refusal);
  run_io([&]() -> Task {
    Rig rig = co_await make_rig(relay, agent, clock);
    TaskContext& ctx = *rig.ctx;
    auto awaited = [&](nostr::Event e) {
      auto [tx, rx] = rt::oneshot<PublishAnswer>();
      RelayCommand cmd{RelayCommand::PublishEvent{std::move(e), std::make_shared<rt::OneshotSender<PublishAnswer>>(std::move(tx))}};
      return std::pair{std::move(cmd), std::move(rx)};
    };
    auto [refused_cmd, refused] = awaited(tw_test::make_event(agent, 7, "+", {{"e", std::string(64, 'a')}}, kNow));
    auto [taken_cmd, taken] = awaited(tw_test::make_event(agent, 7, "+", {{"e", std::string(64, 'b')}}, kNow + 1));
    EXPECT_TRUE(co_await execute_connected_command(ctx, std::move(refused_cmd)));
    EXPECT_TRUE(co_await execute_connected_command(ctx, std::move(taken_cmd)));
    co_await pump_until(ctx, "the two OKs", [&] { return refused.ready() && taken.ready(); });
    auto no = refused.try_recv();
    EXPECT_TRUE(no && !no->accepted && no->message == "blocked: not today");
    auto yes = taken.try_recv();
    EXPECT_TRUE(yes && yes->accepted);
    EXPECT_TRUE(ctx.state.awaited_oks.empty());

    // Under the gate nothing is written, and the waiter is told so.
    ctx.state.set_rate_limit_gate(30);
    auto [gated_cmd, gated] = awaited(tw_test::make_event(agent, 7, "+", {{"e", std::string(64, 'c')}}, kNow + 2));
    EXPECT_TRUE(co_await execute_connected_command(ctx, std::move(gated_cmd)));
    auto held = gated.try_recv();
    EXPECT_TRUE(held && !held->accepted && held->message.starts_with("rate-limited"));
    ctx.state.rate_gate_until.reset();

    // Written, then its connection is lost before the OK is read.
    auto [lost_cmd, lost] = awaited(tw_test::make_event(agent, 7, "+", {{"e", std::string(64, 'd')}}, kNow + 3));
    EXPECT_TRUE(co_await execute_connected_command(ctx, std::move(lost_cmd)));
    EXPECT_EQ(ctx.state.awaited_oks.size(), 1u);
    EXPECT_FALSE(lost.ready());
    ctx.state.drop_awaited_oks();
    EXPECT_TRUE(lost.ready());
    EXPECT_EQ(lost.try_recv().error(), rt::TryRecvError::Closed);
  });
}
