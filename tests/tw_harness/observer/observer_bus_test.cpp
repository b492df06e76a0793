// The observer bus: numbering, the replay buffer, the event JSON and lag.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/rt/rt_core.hpp"
#include "tw_harness/observer/observer.hpp"

using namespace tw_harness::observer;

namespace {

platform::rt::ManualClock clock_at(std::uint32_t nanos) {
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(nanos);
  return platform::rt::ManualClock(std::chrono::steady_clock::time_point{}, sys);
}

}  // namespace

TEST(ObserverBusTest, SequenceAndReplayBuffer) {
  auto bus = ObserverHandle::in_process();
  for (int i = 0; i < 1000; ++i) bus.emit("acp_write", std::nullopt, {}, nlohmann::json{{"i", i}});
  auto snap = bus.snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  EXPECT_EQ(snap.front().seq, 1u);
  EXPECT_EQ(snap.back().seq, 1000u);
  bus.emit("acp_read", 2, {}, nlohmann::json::object());
  snap = bus.snapshot();
  ASSERT_EQ(snap.size(), 1000u);
  EXPECT_EQ(snap.front().seq, 2u);
  EXPECT_EQ(snap.front().payload_value()["i"], 1);
  EXPECT_EQ(snap.back().seq, 1001u);
  EXPECT_EQ(snap.back().kind, "acp_read");
  // Copies reach the same bus.
  ObserverHandle copy = bus;
  copy.emit("x", std::nullopt, {}, nullptr);
  EXPECT_EQ(bus.snapshot().back().seq, 1002u);
}

TEST(ObserverBusTest, EventJson) {
  auto clock = clock_at(0);
  auto bus = ObserverHandle::in_process(clock);
  bus.emit("turn_completed", std::nullopt, {}, nlohmann::json{{"b", 1}, {"a", 2}});
  auto channel = platform::uuid::Uuid::parse("0F8E4B7A1C2D4E5F8A9B0C1D2E3F4A5B");
  ASSERT_TRUE(channel);
  bus.emit("turn_started", 3, context_for_turn(*channel, "sess", "turn-1", "2026-01-02T03:04:05.5+00:00"),
           nlohmann::json::array({1}));
  auto snap = bus.snapshot();
  EXPECT_EQ(to_json_text(snap[0]),
            R"({"seq":1,"timestamp":"2026-01-02T03:04:05+00:00","kind":"turn_completed","agentIndex":null,)"
            R"("channelId":null,"sessionId":null,"turnId":null,"payload":{"a":2,"b":1}})");
  EXPECT_EQ(to_json_text(snap[1]),
            R"({"seq":2,"timestamp":"2026-01-02T03:04:05+00:00","kind":"turn_started","agentIndex":3,)"
            R"("channelId":"0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","sessionId":"sess","turnId":"turn-1",)"
            R"("startedAt":"2026-01-02T03:04:05.5+00:00","payload":[1]})");
  // As a value (inside a batch) the keys are sorted.
  EXPECT_EQ(to_json_value(snap[1]).dump(),
            R"({"agentIndex":3,"channelId":"0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","kind":"turn_started",)"
            R"("payload":[1],"seq":2,"sessionId":"sess","startedAt":"2026-01-02T03:04:05.5+00:00",)"
            R"("timestamp":"2026-01-02T03:04:05+00:00","turnId":"turn-1"})");
  auto ctx = context_for(std::nullopt, std::nullopt, "t");
  EXPECT_EQ(ctx, (ObserverContext{std::nullopt, std::nullopt, "t", std::nullopt}));
}

TEST(ObserverBusTest, TimestampDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-01-02T03:04:05+00:00"},
      {120000000, "2026-01-02T03:04:05.120+00:00"},
      {123456000, "2026-01-02T03:04:05.123456+00:00"},
      {123456789, "2026-01-02T03:04:05.123456789+00:00"},
      {1, "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    auto clock = clock_at(c.nanos);
    auto bus = ObserverHandle::in_process(clock);
    bus.emit("k", std::nullopt, {}, nullptr);
    EXPECT_EQ(bus.snapshot().at(0).timestamp, c.text) << c.nanos;
  }
}

TEST(ObserverBusTest, SubscribersLagAndClose) {
  std::optional<ObserverHandle> bus = ObserverHandle::in_process();
  bus->emit("before", std::nullopt, {}, nullptr);
  ObserverReceiver rx = bus->subscribe();
  // Only events emitted after subscribing arrive.
  bus->emit("a", std::nullopt, {}, nullptr);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "a");
  EXPECT_EQ(first->seq, 2u);
  // 1005 events behind: five were lost and the receiver is told so.
  for (int i = 0; i < 1005; ++i) bus->emit("b", std::nullopt, {}, nullptr);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, platform::rt::BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().lagged, 5u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 8u);
  // Once the last handle is gone, the rest drains and then the bus is closed.
  bus.reset();
  std::size_t drained = 1;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) {
      EXPECT_EQ(r.error().kind, platform::rt::BroadcastRecvError::Kind::Closed);
      break;
    }
    ++drained;
  }
  EXPECT_EQ(drained, 1000u);
}

// Whole agent lines of megabytes: what the bus keeps for replay and for a
// subscriber behind stays within the byte bound, the oldest dropped first; a
// subscriber that keeps up still gets every event, and small events are kept
// by the count again once the big ones are pushed out.
TEST(ObserverBusTest, BigEventsAreKeptWithinTheByteBound) {
  auto bus = ObserverHandle::in_process();
  ObserverReceiver behind = bus.subscribe();
  ObserverReceiver keeping_up = bus.subscribe();
  const std::size_t big = 3u << 20;
  auto text_of = [](const ObserverEvent& e) {
    const auto& p = e.payload_value();
    return p.contains("text") ? p["text"].get<std::string>().size() : std::size_t{0};
  };
  std::uint64_t emitted = 0;
  for (int i = 0; i < 40; ++i) {
    bus.emit("acp_read", 0, {}, nlohmann::json{{"text", std::string(big, static_cast<char>('a' + i % 26))}});
    bus.emit("acp_write", 0, {}, nlohmann::json{{"i", i}});
    for (int k = 0; k < 2; ++k) {
      auto got = keeping_up.try_recv();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->seq, ++emitted);
    }
  }
  auto snap = bus.snapshot();
  std::size_t held = 0;
  std::size_t texts = 0;
  for (const auto& e : snap) {
    EXPECT_GE(observer_event_bytes(e), text_of(e));
    held += observer_event_bytes(e);
    texts += text_of(e);
  }
  EXPECT_LE(held, kBusByteLimit);
  EXPECT_LE(texts, kBusByteLimit);
  // Only the oldest went: the kept events are the newest, in a row, as many
  // as the bound holds.
  EXPECT_GT(held, kBusByteLimit - 2 * big);
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap.back().seq, emitted);
  for (std::size_t i = 0; i < snap.size(); ++i) EXPECT_EQ(snap[i].seq, snap.front().seq + i);
  // The subscriber behind lost what the bound dropped, and is told how many.
  auto lag = behind.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().kind, platform::rt::BroadcastRecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().lagged, emitted - snap.size());
  for (const auto& kept : snap) {
    auto got = behind.try_recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->seq, kept.seq);
  }
  // Small events: the count rules again.
  for (int i = 0; i < 1000; ++i) bus.emit("acp_write", 0, {}, nlohmann::json{{"i", i}});
  snap = bus.snapshot();
  ASSERT_EQ(snap.size(), kBusCapacity);
  EXPECT_EQ(snap.front().seq, emitted + 1);
  auto next = behind.try_recv();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->seq, emitted + 1);
}
