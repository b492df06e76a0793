// A turn's marks, guards, liveness frames and metric against the fake relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <set>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "nostr/nip44.hpp"
#include "platform/log.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/pool/turn.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = platform::rt;
namespace pool = tw_harness::pool;
using nlohmann::json;

const auto kTurnChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

std::string hex_id(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n);
  return buf;
}

std::vector<std::string> messages_at(const platform::log::CaptureGuard& guard, std::string_view target,
                                     platform::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : guard.records())
    if (r.target == target && r.level == level) out.push_back(r.message);
  return out;
}

struct TurnRelay : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();

  tw_harness::relay::RestClient rest(asio::io_context& io, rt::Clock& clock) {
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.connect_timeout = 5s;
    return {relay.http_url(), std::nullopt, *platform::http::Client::create(io.get_executor(), o), agent.secret, clock};
  }
  pool::ReactionClient reactions(asio::io_context& io, rt::Clock& clock) {
    return {rest(io, clock), agent.secret, &clock};
  }

  // The relay's stored events of one kind, in the order it processed them.
  std::vector<nostr::Event> stored(std::uint16_t kind) const {
    std::vector<nostr::Event> out;
    for (const auto& text : relay.stored()) {
      auto e = nostr::event_from_json(text);
      if (e && e->kind == kind) out.push_back(*e);
    }
    return out;
  }

  void seed_reaction(const std::string& target, std::string_view emoji, std::uint64_t at) {
    relay.seed(tw_test::make_event(agent, 7, std::string(emoji), {{"e", target}}, at));
  }

  static std::string e_tag(const nostr::Event& e) {
    for (const auto& t : e.tags)
      if (t.size() >= 2 && t[0] == "e") return t[1];
    return {};
  }
};

template <typename F>
void run(asio::io_context& io, F body) {
  asio::co_spawn(io, body(), asio::detached);
  io.run();
}

// Groups of ten: a group starts only after the previous one ended, so the
// one slow addition of the first group is still stored before the second.
TEST_F(TurnRelay, WorkingMarksAndClearingGoTenAtATime) {
  relay_test::FastClock clock(0.1);  // the limits stretch to seconds of real time
  tw_test::Fault slow;
  slow.method = "POST";
  slow.path = "/events";
  slow.hold = true;  // unanswered until the test has looked
  relay.add_fault(slow);
  std::vector<std::string> ids;
  for (int i = 1; i <= 25; ++i) ids.push_back(hex_id(i));
  asio::io_context io;
  auto client = reactions(io, clock);
  asio::co_spawn(io, pool::add_working_reactions(client, ids), asio::detached);
  std::thread runner([&] { io.run(); });
  // While the slow addition of the first group is unanswered, nothing of
  // the second group reaches the relay.
  auto answered = [](const tw_test::FakeRelay& r) {
    std::size_t n = 0;
    for (const auto& q : r.requests()) n += q.status != 0;
    return n >= 9;
  };
  ASSERT_TRUE(relay.wait_until(answered));
  auto early = relay.requests();
  EXPECT_EQ(std::count_if(early.begin(), early.end(), [](const auto& q) { return q.status == 0; }), 1);
  EXPECT_EQ(early.size(), 10u);
  relay.release_held();
  runner.join();

  auto added = stored(7);
  ASSERT_EQ(added.size(), 25u);
  // Received in groups: the n-th group's ids are the n-th ten requests.
  auto received = relay.requests();
  ASSERT_EQ(received.size(), 25u);
  for (std::size_t group = 0; group < 3; ++group) {
    std::set<std::string> expected(ids.begin() + group * 10, ids.begin() + std::min<std::size_t>(25, group * 10 + 10));
    std::set<std::string> got;
    for (std::size_t i = group * 10; i < std::min<std::size_t>(25, group * 10 + 10); ++i)
      got.insert(e_tag(*nostr::event_from_json(received[i].body)));
    EXPECT_EQ(got, expected) << "group " << group;
  }
  for (const auto& e : added) EXPECT_EQ(e.content, pool::kWorkingMark);

  // Clearing: every id loses both marks. The working marks are named by
  // their own ids; the seen marks, which this process never signed, are
  // looked up: one lookup and one deletion for the 50 marks.
  for (const auto& id : ids) seed_reaction(id, pool::kSeenMark, 1000);
  relay.clear_logs();
  slow.hold = false;
  slow.delay = 300ms;  // a slow deletion, answered by itself
  relay.add_fault(slow);
  asio::io_context io2;
  auto client2 = reactions(io2, clock);
  run(io2, [&]() -> rt::Task<void> { co_await pool::clear_reactions(client2, ids); });
  std::size_t queries = 0;
  for (const auto& r : relay.requests()) queries += r.path() == "/query";
  EXPECT_EQ(queries, 1u);
  EXPECT_EQ(stored(5).size(), 1u);
  EXPECT_TRUE(stored(7).empty());
}

TEST_F(TurnRelay, RemovalDeletesOnlyTheFirstMatchingReaction) {
  relay_test::FastClock clock(1);
  const std::string target = hex_id(7);
  seed_reaction(target, pool::kSeenMark, 1000);
  seed_reaction(target, pool::kWorkingMark, 1001);
  seed_reaction(target, pool::kWorkingMark, 1002);
  platform::log::CaptureGuard guard;
  asio::io_context io;
  auto client = reactions(io, clock);
  run(io, [&]() -> rt::Task<void> {
    co_await pool::reaction_remove(client, target, std::string(pool::kWorkingMark));
    co_await pool::reaction_remove(client, hex_id(8), std::string(pool::kWorkingMark));
  });
  auto left = stored(7);
  ASSERT_EQ(left.size(), 2u);
  std::multiset<std::string> contents{left[0].content, left[1].content};
  EXPECT_EQ(contents, (std::multiset<std::string>{std::string(pool::kSeenMark), std::string(pool::kWorkingMark)}));
  EXPECT_EQ(stored(5).size(), 1u);
  EXPECT_EQ(messages_at(guard, "tw_harness::pool", platform::log::Level::debug),
            std::vector<std::string>{"reaction remove: no reaction event found"});
}

TEST_F(TurnRelay, InvalidIdAndTimeLimits) {
  relay_test::FastClock clock(100);  // a 300 ms relay delay is 30 s of clock time, past each limit
  platform::log::CaptureGuard guard;
  tw_test::Fault slow;
  slow.method = "POST";
  slow.delay = 300ms;
  slow.times = 3;  // both tries of the addition and the first of the deletion
  slow.path = "/events";
  relay.add_fault(slow);
  slow.path = "/query";
  slow.times = 1;
  relay.add_fault(slow);
  asio::io_context io;
  auto client = reactions(io, clock);
  run(io, [&]() -> rt::Task<void> {
    co_await pool::reaction_add(client, "xyz", std::string(pool::kWorkingMark));
    co_await pool::reaction_add(client, hex_id(1), std::string(pool::kWorkingMark));
    // A mark of an earlier run: looked up.
    co_await pool::reaction_remove(client, hex_id(2), std::string(pool::kWorkingMark));
    // The mark whose addition timed out may have reached the relay: its
    // deletion names it, and is tried again when it times out too.
    co_await pool::reaction_remove(client, hex_id(1), std::string(pool::kWorkingMark));
  });
  auto debug = messages_at(guard, "tw_harness::pool", platform::log::Level::debug);
  ASSERT_EQ(debug.size(), 5u);
  EXPECT_EQ(debug[0], "reaction add: invalid event ID: expected 64 hex characters, got 3");
  // An addition that failed goes once more.
  EXPECT_EQ(debug[1], "reaction add timed out: trying once more");
  // A removal that failed waits and tries again.
  EXPECT_EQ(debug[2], "reaction remove: query timed out: will retry");
  EXPECT_EQ(debug[3], "reaction remove: no reaction event found");
  EXPECT_EQ(debug[4], "reaction remove timed out: will retry");
  EXPECT_TRUE(stored(7).empty());
  // A reaction lost for good, after its second try, is counted at WARN.
  auto warn = messages_at(guard, "tw_harness::pool", platform::log::Level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "reaction lost: reaction add timed out (2 tries)");
  // The limits asked of the clock: 10 s for each try of the addition and for each lookup.
  std::vector<rt::Clock::duration> limits;
  for (auto d : clock.requested) {  // the clock moved on a little before each wait began
    if (d > 9s && d <= 10s) limits.push_back(10s);
  }
  EXPECT_EQ(limits, (std::vector<rt::Clock::duration>{pool::kReactionAddLimit, pool::kReactionAddLimit,
                                                      pool::kReactionRemoveLimit, pool::kReactionRemoveLimit,
                                                      pool::kReactionRemoveLimit, pool::kReactionRemoveLimit}));
  for (const auto& r : guard.records())
    if (r.target == "tw_harness::pool") {
      const bool lost = r.level == platform::log::Level::warn;
      ASSERT_EQ(r.fields.size(), lost ? 3u : 2u);
      EXPECT_EQ(r.fields[0].key, "event_id");
      EXPECT_EQ(r.fields[1].key, "emoji");
      if (lost) { EXPECT_EQ(r.fields[2].key, "reactions_lost"); }
    }
}

// A seen mark still waiting for a connection when its event's removal
// comes is sent all the same, then deleted: every admitted event shows it
// was seen, however long the marks before it take. It used to be dropped
// unsent, so that of a backlog behind a far relay most events never showed
// one.
TEST_F(TurnRelay, ASeenMarkStillWaitingForAConnectionIsSentThenDeleted) {
  relay_test::FastClock clock(1);
  tw_test::Fault held;
  held.method = "POST";
  held.path = "/events";
  held.hold = true;
  held.times = 6;
  relay.add_fault(held);
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; ++i) ids.push_back(hex_id(200 + i));
  asio::io_context io;
  auto client = reactions(io, clock);
  auto work = asio::make_work_guard(io);
  std::optional<pool::SeenMarks> marks;
  asio::post(io, [&] {
    marks.emplace(io.get_executor(), client);
    for (const auto& id : ids) marks->add(id);
  });
  std::thread runner([&] { io.run(); });
  // The first marks are held at the relay; the last waits in the client.
  EXPECT_TRUE(relay.wait_until([](const tw_test::FakeRelay& r) { return r.requests().size() >= 4; }));
  asio::post(io, [&] { marks->remove({ids.back()}); });
  auto deleted = [&](const tw_test::FakeRelay& r) {
    for (const auto& req : r.requests())
      if (req.path() == "/events" && req.status == 200u && req.body.find("\"kind\":5") != std::string::npos) return true;
    return false;
  };
  relay.clear_faults();
  relay.release_held();
  EXPECT_TRUE(relay.wait_until(deleted));
  work.reset();
  runner.join();
  asio::post(io, [&] { marks.reset(); });
  io.restart();
  io.run();
  // The last mark reached the relay before its deletion, which names it.
  std::optional<std::string> last_mark;
  bool deletion_after_it = false;
  for (const auto& req : relay.requests()) {
    if (req.path() != "/events" || req.status != 200u) continue;
    auto e = nostr::event_from_json(req.body);
    if (!e) continue;
    if (e->kind == 7 && e_tag(*e) == ids.back()) last_mark = e->id;
    if (e->kind == 5 && last_mark)
      for (const auto& t : e->tags) deletion_after_it |= t.size() >= 2 && t[0] == "e" && t[1] == *last_mark;
  }
  EXPECT_TRUE(last_mark);
  EXPECT_TRUE(deletion_after_it);
  std::set<std::string> standing;
  for (const auto& e : stored(7)) standing.insert(e_tag(e));
  EXPECT_EQ(standing, std::set<std::string>(ids.begin(), ids.end() - 1));
}

// The relay task's side of the marks that go over the WebSocket, played by
// the test: each EVENT is answered with `answer` (nothing: its connection
// was lost before the OK). The test's relay serves the REST side.
rt::Task<void> play_socket(rt::Receiver<tw_harness::relay::RelayCommand> commands,
                           std::optional<tw_harness::relay::PublishAnswer> answer,
                           std::vector<nostr::Event>* carried) {
  while (auto cmd = co_await commands.recv()) {
    auto* publish = std::get_if<tw_harness::relay::RelayCommand::PublishEvent>(&cmd->value);
    if (!publish) continue;
    carried->push_back(publish->event);
    if (answer && publish->answer) (void)publish->answer->send(*answer);
  }
}

// Marks go over the WebSocket and take no REST place; one the socket could
// not deliver goes once more, by REST, and one lost there too is named.
TEST_F(TurnRelay, MarksGoOverTheSocketAndOnceMoreByRestWhenItFails) {
  using tw_harness::relay::PublishAnswer;
  struct Case {
    std::string label;
    std::optional<PublishAnswer> socket;  // nothing: the connection ends before the OK
    bool rest_refuses;
    std::size_t rest_marks;               // marks the REST side took
    std::vector<std::string> debug;       // the mark's log lines
    std::vector<std::string> warn;        // "reaction lost: reaction add failed: ..." ending so
  };
  const std::string refused = "reaction add failed: relay refused: blocked: not today";
  const std::string ended = "reaction add failed: the relay connection ended before its answer";
  const std::vector<Case> cases = {
      {"taken over the socket", PublishAnswer{true, ""}, false, 0, {}, {}},
      {"refused, then taken by REST", PublishAnswer{false, "blocked: not today"}, false, 1,
       {refused + ": trying once more"}, {}},
      {"connection lost, then taken by REST", std::nullopt, false, 1, {ended + ": trying once more"}, {}},
      {"held back for the rate: REST, no failure", PublishAnswer{false, "rate-limited: slow down"}, false, 1, {}, {}},
      {"refused by both", PublishAnswer{false, "blocked: not today"}, true, 0, {refused + ": trying once more"},
       {"returned HTTP 400 Bad Request: blocked: no (2 tries)"}},
  };
  int target = 300;  // one event per case: the same mark signed in the same second is the same event
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++target;
    relay.clear_faults();
    relay.clear_logs();
    relay.clear_store();
    if (c.rest_refuses) {
      tw_test::Fault no;
      no.method = "POST";
      no.path = "/events";
      no.status = 400;
      no.body = R"({"accepted":false,"message":"blocked: no"})";
      relay.add_fault(no);
    }
    relay_test::FastClock clock(1);
    platform::log::CaptureGuard guard;
    asio::io_context io;
    auto client = reactions(io, clock);
    auto [tx, rx] = rt::channel<tw_harness::relay::RelayCommand>(8);
    client.socket.emplace(std::move(tx));
    std::vector<nostr::Event> carried;
    auto socket = rt::spawn(io.get_executor(), play_socket(std::move(rx), c.socket, &carried));
    run(io, [&]() -> rt::Task<void> {
      co_await pool::reaction_add(client, hex_id(target), std::string(pool::kSeenMark));
      client.socket.reset();  // the socket's channel closes and its player ends
    });
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].kind, 7);
    EXPECT_EQ(e_tag(carried[0]), hex_id(target));
    std::size_t rest_marks = 0;
    for (const auto& r : relay.requests()) rest_marks += r.path() == "/events" && r.status == 200u;
    EXPECT_EQ(rest_marks, c.rest_marks);
    // The mark that goes again is the same signed event.
    if (c.rest_marks) { EXPECT_EQ(stored(7).at(0).id, carried[0].id); }
    EXPECT_EQ(messages_at(guard, "tw_harness::pool", platform::log::Level::debug), c.debug);
    auto warn = messages_at(guard, "tw_harness::pool", platform::log::Level::warn);
    ASSERT_EQ(warn.size(), c.warn.size());
    for (std::size_t i = 0; i < warn.size(); ++i) {
      EXPECT_TRUE(warn[i].starts_with("reaction lost: reaction add failed: ")) << warn[i];
      EXPECT_TRUE(warn[i].ends_with(c.warn[i])) << warn[i];
    }
  }
}

// A turn that ends while its working marks are still on their way: the
// clearing waits for them, so no "💬" is left behind.
TEST_F(TurnRelay, ClearingWaitsForTheWorkingMarks) {
  relay_test::FastClock clock(0.1);
  const std::vector<std::string> ids{hex_id(1), hex_id(2), hex_id(3)};
  for (const auto& id : ids) seed_reaction(id, pool::kSeenMark, 1000);
  tw_test::Fault slow;
  slow.method = "POST";
  slow.path = "/events";
  slow.delay = 200ms;
  slow.times = 3;
  relay.add_fault(slow);
  asio::io_context io;
  auto client = reactions(io, clock);
  {
    pool::ReactionGuard guard(io.get_executor(), ids, client);
    guard.start_working_marks();
  }
  io.run();
  EXPECT_TRUE(stored(7).empty());
  EXPECT_EQ(stored(5).size(), 1u);
}

TEST_F(TurnRelay, DisarmedGuardSendsNothing) {
  relay_test::FastClock clock(1);
  asio::io_context io;
  {
    pool::ReactionGuard guard(io.get_executor(), {}, reactions(io, clock));
    EXPECT_FALSE(guard.armed());
    guard.start_working_marks();
  }
  io.run();
  EXPECT_TRUE(relay.requests().empty());
}

// ---- liveness and completion

TEST(TurnLiveness, FramesEachPeriodAfterTheFirst) {
  struct Case {
    const char* what;
    std::chrono::seconds period;
    bool observer;
    std::chrono::seconds turn;
    std::size_t frames;
    std::size_t with_session;  // frames after the session became known at 40 s
  };
  const std::vector<Case> cases = {
      {"95 s turn, 30 s period", 30s, true, 95s, 3, 2},
      {"period zero", 0s, true, 95s, 0, 0},
      {"no observer", 30s, false, 95s, 0, 0},
      {"shorter than a period", 30s, true, 20s, 0, 0},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    asio::io_context io;
    auto bus = tw_harness::observer::ObserverHandle::in_process(clock);
    std::optional<tw_harness::observer::ObserverHandle> observer;
    if (c.observer) observer = bus;
    asio::co_spawn(
        io,
        [&]() -> rt::Task<void> {
          auto state = std::make_shared<pool::LivenessState>();
          auto ctx = tw_harness::observer::context_for_turn(kTurnChannel, std::nullopt, "t1", "2025-01-01T00:00:00Z");
          auto ticker =
              rt::spawn(io.get_executor(), pool::run_turn_liveness(ctx, 2u, c.period, state, observer, clock));
          {
            pool::TurnCompletionGuard done(2u, "t1", observer, kTurnChannel);
            pool::LivenessGuard guard(ticker, state);
            for (auto t = 0s; t < c.turn; t += 1s) {
              if (t == 40s) guard.set_session_id("s-1");
              clock.advance(1s);
              for (int i = 0; i < 5; ++i) co_await asio::post(io.get_executor(), asio::use_awaitable);
            }
          }
          // Time goes on after the turn: no frame follows.
          clock.advance(120s);
          for (int i = 0; i < 5; ++i) co_await asio::post(io.get_executor(), asio::use_awaitable);
        },
        asio::detached);
    io.run();
    std::size_t frames = 0, with_session = 0, completed = 0;
    for (const auto& e : bus.snapshot()) {
      if (e.kind == "turn_liveness") {
        ++frames;
        EXPECT_EQ(e.agent_index, 2u);
        with_session += e.session_id == std::optional<std::string>("s-1");
      }
      if (e.kind == "turn_completed") {
        ++completed;
        EXPECT_EQ(e.payload_value(), json::object());
        EXPECT_FALSE(e.session_id);
        EXPECT_EQ(e.turn_id, "t1");
        EXPECT_EQ(e.channel_id, kTurnChannel.to_string());
      }
    }
    EXPECT_EQ(frames, c.frames) << c.what;
    EXPECT_EQ(with_session, c.with_session) << c.what;
    EXPECT_EQ(completed, c.observer ? 1u : 0u) << c.what;
    if (!frames) continue;
    EXPECT_EQ(bus.snapshot().back().kind, "turn_completed") << c.what;
  }
}

// ---- turn metric

tw_harness::usage::TurnUsage sample_usage(bool reliable) {
  tw_harness::usage::TurnUsage u;
  u.turn.input_tokens = 10;
  u.turn.output_tokens = 5;
  u.cumulative.input_tokens = 100;
  u.cumulative.cost_usd = 0.25;
  u.session_id = "sess-1";
  u.model = "m-1";
  u.turn_number = 4;
  u.delta_reliable = reliable;
  return u;
}

struct MetricRelay : TurnRelay {
  void publish(relay_test::FastClock& clock, std::optional<tw_harness::usage::TurnUsage> usage, bool with_owner,
               std::optional<platform::uuid::Uuid> channel, std::uint8_t stop) {
    asio::io_context io;
    pool::PromptContext context{.rest = rest(io, clock), .keys = agent.secret};
    context.clock = &clock;
    context.agent_identity = "goose";
    if (with_owner) context.owner_pubkey = *nostr::PublicKey::from_hex(owner.pubkey);
    run(io, [&]() -> rt::Task<void> {
      co_await pool::publish_agent_turn_metric(std::move(usage), context, "turn-9", channel, stop);
    });
  }
};

TEST_F(MetricRelay, EncryptedToTheOwner) {
  relay_test::FastClock clock(1, 678ms);
  publish(clock, sample_usage(true), true, kTurnChannel, pool::kStopEndTurn);
  auto metrics = stored(44200);
  ASSERT_EQ(metrics.size(), 1u);
  const auto& e = metrics[0];
  ASSERT_EQ(e.tags.size(), 2u);
  EXPECT_EQ(e.tags[0], (std::vector<std::string>{"p", owner.pubkey}));
  EXPECT_EQ(e.tags[1], (std::vector<std::string>{"agent", agent.pubkey}));
  auto plain = nostr::nip44::decrypt(owner.secret, *nostr::PublicKey::from_hex(agent.pubkey), e.content);
  ASSERT_TRUE(plain) << plain.error().message();
  auto expected = pool::turn_metric_payload(sample_usage(true), "goose", "turn-9", kTurnChannel, 0, clock.system_now());
  EXPECT_EQ(*plain, expected.to_json());
  auto j = json::parse(*plain);
  EXPECT_EQ(j["stopReason"], "end_turn");
  EXPECT_EQ(j["channelId"], kTurnChannel.to_string());
  EXPECT_EQ(j["turnSeq"], 4);
  const std::string ts = j["timestamp"];
  EXPECT_TRUE(ts.ends_with(".678Z")) << ts;
}

TEST_F(MetricRelay, PayloadCases) {
  const auto now = std::chrono::system_clock::time_point(1735787045678ms);
  auto heartbeat = json::parse(pool::turn_metric_payload(sample_usage(false), "h", "t:initial", std::nullopt,
                                                         pool::kStopCancelled, now)
                                   .to_json());
  EXPECT_TRUE(heartbeat["channelId"].is_null());
  EXPECT_TRUE(heartbeat["turn"].is_null());
  EXPECT_EQ(heartbeat["cumulative"]["inputTokens"], 100);
  EXPECT_EQ(heartbeat["deltaReliable"], false);
  EXPECT_EQ(heartbeat["stopReason"], "cancelled");
  EXPECT_EQ(heartbeat["turnId"], "t:initial");
  EXPECT_EQ(heartbeat["timestamp"], "2025-01-02T03:04:05.678Z");
  const std::vector<std::pair<std::uint8_t, const char*>> stops = {
      {0, "end_turn"}, {1, "max_tokens"}, {2, "cancelled"}, {3, "error"}, {4, "unknown"}};
  for (auto [code, text] : stops)
    EXPECT_EQ(json::parse(pool::turn_metric_payload(sample_usage(true), "h", "t", kTurnChannel, code, now).to_json())
                  ["stopReason"],
              text);
}

TEST_F(MetricRelay, NothingWithoutUsageOrOwner) {
  relay_test::FastClock clock(1);
  publish(clock, std::nullopt, true, kTurnChannel, 0);
  publish(clock, sample_usage(true), false, kTurnChannel, 0);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(MetricRelay, FailuresAreWarnings) {
  struct Case {
    const char* what;
    std::optional<tw_test::Fault> fault;
    double cost;
    std::string warning;
  };
  tw_test::Fault slow{.method = "POST", .path = "/events", .delay = 300ms};
  tw_test::Fault refused{.method = "POST", .path = "/events", .status = 400u, .body = "{\"error\":\"no\"}"};
  const std::vector<Case> cases = {
      {"slow relay", slow, 0.1, "NIP-AM: publish timed out"},
      {"negative cost", std::nullopt, -1.0, "NIP-AM: encrypt failed: "},
      {"refused", refused, 0.1, "NIP-AM: publish failed: "},
  };
  for (const auto& c : cases) {
    relay.clear_faults();
    if (c.fault) relay.add_fault(*c.fault);
    relay_test::FastClock clock(100);
    platform::log::CaptureGuard guard;
    auto usage = sample_usage(true);
    usage.cumulative.cost_usd = c.cost;
    publish(clock, usage, true, kTurnChannel, 0);
    auto warnings = messages_at(guard, "pool::metrics", platform::log::Level::warn);
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << c.what << ": " << warnings[0];
  }
}

}  // namespace
