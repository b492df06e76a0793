// The observer publisher task on a manual clock, with the relay connection
// replaced by its command channel.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/scrub.hpp"
#include "platform/utf8.hpp"
#include "tw_core/observer.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/observer/observer_publisher.hpp"
#include "tw_harness/observer/observer_queue.hpp"

using namespace tw_harness;
namespace rt = platform::rt;
using relay::RelayCommand;

namespace {

// One frame as the owner reads it: the decrypted JSON and its arrival time on the manual clock.
struct Received {
  rt::Clock::duration at;  // since the task started
  nlohmann::json plain;
};

// Holds both ends of the command channel, so the test reads what the publisher would hand to the
// relay. The clock must be declared before the bus, which is built with it. Failed checks are kept
// as strings because gtest's ASSERT macros return from the function, which a coroutine does not
// allow.
struct Fixture {
  boost::asio::io_context io;
  rt::ManualClock clock;
  observer::ObserverHandle bus = observer::ObserverHandle::in_process(clock);
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey owner = nostr::SecretKey::generate();
  std::pair<rt::Sender<RelayCommand>, rt::Receiver<RelayCommand>> cmd = rt::channel<RelayCommand>(8);
  std::vector<Received> frames;
  std::vector<std::string> problems;

  // Runs the publisher, collecting `count` frames (then a quiet spell of
  // `quiet`) while `during` emits more events at given times.
  void run(std::size_t count, std::function<rt::Task<void>(Fixture&)> during = nullptr,
           rt::Clock::duration quiet = std::chrono::seconds(3)) {
    const auto start = clock.now();
    auto handle = spawn_relay_observer_publisher(io.get_executor(), bus, relay::RelayEventPublisher(cmd.first),
                                                 agent, owner.public_key(), clock);
    if (during) boost::asio::co_spawn(io, during(*this), boost::asio::detached);
    // The lambda captures this frame's locals by reference. That holds because run() does not
    // return before the io loop below has finished.
    boost::asio::co_spawn(
        io,
        [&, start, handle]() mutable -> rt::Task<void> {
          while (frames.size() < count) {
            // The 30 seconds pass on the manual clock and cost no real waiting. They turn a frame
            // that fails to come into a recorded problem instead of an endless wait. An empty
            // outer result is the timeout, an empty inner one a receive without a command.
            auto got = co_await rt::with_timeout(clock, std::chrono::seconds(30), cmd.second.recv());
            if (!got || !*got) {
              problems.push_back("no frame");
              break;
            }
            collect(std::move(**got), clock.now() - start);
          }
          // The quiet spell has to span more than one publishing tick of a second, or a surplus
          // frame could still be waiting for its turn.
          auto extra = co_await rt::with_timeout(clock, quiet, cmd.second.recv());
          if (extra) problems.push_back("unexpected frame");
          // The fixture still holds the bus and the channel, so neither closes to end the
          // publisher task; it has to be stopped here.
          co_await handle.abort();
        },
        boost::asio::detached);
    rt::run_auto_advance(io, clock);
  }

  // A wrong command or a failed decryption records no frame, so run() keeps waiting for the count.
  // The other mismatches are noted and the frame is still kept. Tests therefore look at problems
  // before they look at frames.
  void collect(RelayCommand command, rt::Clock::duration at) {
    auto* publish = std::get_if<RelayCommand::PublishEvent>(&command.value);
    if (!publish) {
      problems.push_back("not a publish command");
      return;
    }
    const nostr::Event& e = publish->event;
    if (!tw_core::verification::verify_event(e)) problems.push_back("bad signature");
    if (e.kind != 24200) problems.push_back("kind");
    // The whole tag list is compared, so an extra tag or another order fails as well.
    nostr::Tags want{{"p", owner.public_key_hex()}, {"agent", agent.public_key_hex()}, {"frame", "telemetry"}};
    if (e.tags != want) problems.push_back("tags");
    if (e.pubkey != agent.public_key_hex()) problems.push_back("author");
    // Decrypting with the owner's secret key shows that the frame was encrypted for the owner, not
    // merely tagged with the owner's key.
    auto plain = tw_core::observer::decrypt_observer_payload(owner, e);
    if (!plain) {
      problems.push_back("decrypt: " + plain.error().message());
      return;
    }
    frames.push_back({at, std::move(*plain)});
  }
};

// Gives the bus numbers a frame carries. A frame with a single event is that event itself, without
// a batch around it; for a batch the numbers come from the events inside, not from the envelope.
std::vector<std::uint64_t> seqs(const nlohmann::json& frame) {
  if (frame["kind"] != "batch") return {frame["seq"].get<std::uint64_t>()};
  std::vector<std::uint64_t> out;
  for (const auto& e : frame["payload"]["events"]) out.push_back(e["seq"].get<std::uint64_t>());
  return out;
}

}  // namespace

TEST(ObserverPublisherTest, ReplaysThenPublishesOncePerTick) {
  Fixture f;
  // Three channels: three frames. Emitted before the task started.
  f.bus.emit("a", 0, {"11111111-1111-1111-1111-111111111111", std::nullopt, std::nullopt, std::nullopt}, {{"n", 1}});
  f.bus.emit("b", 0, {"22222222-2222-2222-2222-222222222222", std::nullopt, std::nullopt, std::nullopt}, {{"n", 2}});
  f.run(4, [](Fixture& fx) -> rt::Task<void> {
    fx.bus.emit("c", 1, {"33333333-3333-3333-3333-333333333333", std::nullopt, std::nullopt, std::nullopt},
                {{"n", 3}});
    // Channels a, b and c take the ticks at 1, 2 and 3 s. Emitting d at 3.5 s puts it between
    // ticks, so its frame is due at 4 s.
    co_await fx.clock.sleep_for(std::chrono::milliseconds(3500));
    fx.bus.emit("d", 1, {}, {{"n", 4}});
  });
  ASSERT_TRUE(f.problems.empty()) << f.problems.front();
  ASSERT_EQ(f.frames.size(), 4u);
  std::vector<std::uint64_t> all;
  for (std::size_t i = 0; i < f.frames.size(); ++i) {
    EXPECT_EQ(f.frames[i].at, std::chrono::seconds(i + 1)) << i;  // one per tick, the first after 1 s
    for (auto s : seqs(f.frames[i].plain)) all.push_back(s);
  }
  // Each number appears once and in order, so the events replayed from before the start are not
  // published a second time as live ones.
  EXPECT_EQ(all, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  const auto& first = f.frames[0].plain;
  EXPECT_EQ(first["kind"], "a");
  EXPECT_EQ(first["agentIndex"], 0);
  EXPECT_EQ(first["payload"], (nlohmann::json{{"n", 1}}));
  // An unset session is written as null, while an unset start time leaves its key out.
  EXPECT_TRUE(first["sessionId"].is_null());
  EXPECT_FALSE(first.contains("startedAt"));
}

TEST(ObserverPublisherTest, EventsOfOneChannelShareAFrame) {
  Fixture f;
  // The empty context gives the events no channel; they still count as one group. All five are
  // waiting before the first tick, so they leave together.
  for (int i = 0; i < 5; ++i) f.bus.emit("acp_write", 0, {}, {{"i", i}});
  f.run(1);
  ASSERT_TRUE(f.problems.empty()) << f.problems.front();
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].plain["kind"], "batch");
  EXPECT_EQ(seqs(f.frames[0].plain), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// A tool that prints the agent's key (its shell has it): the frames carry the
// output with every form of the key masked, also where a long string is
// shortened right across the key.
TEST(ObserverPublisherTest, TheAgentKeyNeverLeavesInAFrame) {
  Fixture f;
  // Registers the key for masking. This must come before the publisher runs, since masking works
  // on registered secrets.
  nostr::nip19::scrub_secret_key(f.agent);
  const std::string hex = platform::hex::encode(std::span<const std::uint8_t>(f.agent.bytes()));
  const std::string nsec = nostr::nip19::encode_nsec(f.agent);
  const std::string output = "HOME=/home/agent\nPATH=/usr/bin\nTW_PRIVATE_KEY=" + nsec + "\nAS_HEX=" +
                             platform::utf8::to_ascii_upper(hex) + "\nTW_SERVER_URL=ws://127.0.0.1:7777\n";
  nlohmann::json update = {{"method", "session/update"},
                           {"params", {{"update", {{"sessionUpdate", "tool_call_update"},
                                                   {"toolCallId", "call_1"},
                                                   {"rawOutput", output}}}}}};
  f.bus.emit("acp_read", 0, {"11111111-1111-1111-1111-111111111111", std::nullopt, std::nullopt, std::nullopt},
             update);
  // Too long for a frame: its middle goes, and the head's cut falls inside the key.
  const std::string big = std::string(kObserverElideKeep - 20, 'a') + hex + std::string(70000, 'b') + nsec;
  f.bus.emit("acp_read", 0, {"22222222-2222-2222-2222-222222222222", std::nullopt, std::nullopt, std::nullopt},
             {{"text", big}});
  f.run(2);
  // The registered secrets outlive the fixture. They are cleared before the first ASSERT, which
  // could return early and leave them set for later tests.
  platform::scrub::clear_secrets();
  ASSERT_TRUE(f.problems.empty()) << f.problems.front();
  ASSERT_EQ(f.frames.size(), 2u);
  const std::string first = f.frames[0].plain.dump();
  const std::string second = f.frames[1].plain.dump();
  for (const std::string& text : {first, second}) {
    const std::string lower = platform::utf8::to_ascii_lower(text);
    // Not even a part of the key is left.
    for (std::size_t at = 0; at + 12 <= hex.size(); at += 4) EXPECT_EQ(lower.find(hex.substr(at, 12)), std::string::npos);
    // Starts at 5 to skip the fixed "nsec1" prefix, which holds no key data. Windows of 12
    // characters in steps of 4 catch a leftover run of 15 or more, wherever it begins.
    for (std::size_t at = 5; at + 12 <= nsec.size(); at += 4)
      EXPECT_EQ(lower.find(nsec.substr(at, 12)), std::string::npos);
  }
  EXPECT_EQ(f.frames[0].plain["payload"]["params"]["update"]["rawOutput"],
            "HOME=/home/agent\nPATH=/usr/bin\nTW_PRIVATE_KEY=***\nAS_HEX=***\nTW_SERVER_URL=ws://127.0.0.1:7777\n");
  const std::string shortened = f.frames[1].plain["payload"]["text"].get<std::string>();
  // Masking came first: the whole key became "***" and the cut then fell in the run of b's after
  // it.
  EXPECT_TRUE(shortened.starts_with(std::string(kObserverElideKeep - 20, 'a') + "***")) << shortened.substr(0, 100);
  EXPECT_TRUE(shortened.ends_with("b***")) << shortened.substr(shortened.size() - 100);
}

TEST(ObserverPublisherTest, AFrameThatCannotBeEncryptedIsDropped) {
  platform::log::CaptureGuard logs;
  Fixture f;
  // These bytes are not valid UTF-8. The bus accepts them, and the failure shows only when the
  // publisher writes the event out as JSON.
  f.bus.emit("bad", 0, {"11111111-1111-1111-1111-111111111111", std::nullopt, std::nullopt, std::nullopt},
             {{"text", "\xff\xfe"}});
  f.bus.emit("good", 0, {"22222222-2222-2222-2222-222222222222", std::nullopt, std::nullopt, std::nullopt},
             {{"n", 1}});
  f.run(1);
  ASSERT_TRUE(f.problems.empty()) << f.problems.front();
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].plain["kind"], "good");
  // The dropped frame used up the tick at 1 s, so the good one goes out at 2 s.
  EXPECT_EQ(f.frames[0].at, std::chrono::seconds(2));
  int warned = 0;
  for (const auto& r : logs.records())
    if (r.message.starts_with("failed to encrypt relay observer event: JSON error: ")) ++warned;
  // Exactly one warning: the failed frame is not tried again on a later tick.
  EXPECT_EQ(warned, 1);
}

TEST(ObserverPublisherTest, ClosedRelayDropsTheFrame) {
  platform::log::CaptureGuard logs;
  boost::asio::io_context io;
  rt::ManualClock clock;
  auto [tx, rx] = rt::channel<RelayCommand>(1);
  // Closed before anything is sent, so the publish has to report failure instead of waiting for
  // room.
  rx.close();
  relay::RelayEventPublisher publisher(tx);
  ObserverPublisherKeys keys(nostr::SecretKey::generate(), nostr::SecretKey::generate().public_key());
  observer::ObserverEvent e;
  e.seq = 1;
  e.kind = "k";
  e.set_payload(nlohmann::json::object());
  // Starts as true, so a false afterwards can come only from the coroutine having run to its
  // result.
  bool sent = true;
  boost::asio::co_spawn(
      io, [&]() -> rt::Task<void> { sent = co_await publish_relay_observer_event(e, keys, publisher, clock); },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(sent);
  bool logged = false;
  for (const auto& r : logs.records())
    if (r.message == "relay observer event dropped: Connection closed") logged = true;
  EXPECT_TRUE(logged);
}

// Whole tool results of megabytes, more of them than the bus holds at once:
// a publisher that keeps up still publishes every one, shortened to fit its
// frame, and reports nothing lost.
TEST(ObserverPublisherTest, BigEventsReachAPublisherThatKeepsUp) {
  platform::log::CaptureGuard logs;
  Fixture f;
  constexpr int kBig = 8;
  constexpr std::size_t kSize = std::size_t{6} << 20;
  // Eight texts of 6 MiB make 48 MiB. If the bus limit grows past that, the test no longer proves
  // anything, and this line stops the build.
  static_assert(kBig * kSize > observer::kBusByteLimit);
  f.run(kBig, [](Fixture& fx) -> rt::Task<void> {
    for (int i = 0; i < kBig; ++i) {
      // One channel each: one frame each.
      observer::ObserverContext context;
      context.channel_id = std::string(8, static_cast<char>('1' + i)) + "-0000-4000-8000-000000000000";
      fx.bus.emit("acp_read", 0, context, {{"text", std::string(kSize, static_cast<char>('a' + i))}});
      // Gives the publisher a turn on the shared io loop. Eight emits without a pause would push
      // the oldest events out of the bus before it could read them. All eight are still emitted
      // well before the first tick.
      co_await fx.clock.sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(f.problems.empty()) << f.problems.front();
  ASSERT_EQ(f.frames.size(), static_cast<std::size_t>(kBig));
  for (int i = 0; i < kBig; ++i) {
    const auto& frame = f.frames[static_cast<std::size_t>(i)].plain;
    // One number per frame, in order, shows that no event was lost or batched with another.
    EXPECT_EQ(seqs(frame), (std::vector<std::uint64_t>{static_cast<std::uint64_t>(i + 1)}));
    const std::string text = frame["payload"]["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with(std::string(kObserverElideKeep, static_cast<char>('a' + i)) + "\u2026[elided "))
        << text.substr(0, kObserverElideKeep + 40);
  }
  // A lag would mean the publisher had missed events, even if the frames that did arrive looked
  // right.
  for (const auto& r : logs.records()) EXPECT_NE(r.message, "relay observer publisher lagged");
}
