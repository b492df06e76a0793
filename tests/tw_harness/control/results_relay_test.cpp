// What admission and turn results post to the relay: the seen mark of a
// queued event (none for an event the queue refused), its removal after a
// successful native steer, and the failure notices of dead-lettered batches,
// byte for byte, against the loopback fake relay.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "../acp/memory_agent.hpp"
#include "../test_support.hpp"
#include "support/factories.hpp"
#include "support/fake_relay.hpp"
#include "tw_harness/control/admission.hpp"
#include "tw_harness/control/results.hpp"
#include "tw_harness/pool/failure_notice.hpp"
#include "tw_harness/relay/relay_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tw_harness;
namespace asio = boost::asio;
namespace rt = platform::rt;
using nlohmann::json;
using scope::SessionScope;

const auto kResultsChannel = *platform::uuid::Uuid::parse("0f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

// Gives the tests a loopback relay, a REST client that signs as the agent, and a direct way into
// an event queue. Incoming messages go to the queue through admit() and are not posted to the
// relay, so what stored() finds there was sent by the code under test. The keys have to be
// declared before config, which reads agent_keys while it is being constructed.
struct RelayResults : ::testing::Test {
  tw_test::FakeRelay relay;
  tw_test::KeyPair agent_keys = tw_test::agent_keys();
  tw_test::KeyPair someone = tw_test::agent_keys();
  rt::ManualClock queue_clock;  // the queue's backoff, moved by the test
  // The relay URL here is not the fake relay's: requests go through rest(), which asks the fake
  // relay for its own address. The maximum turn duration does show in a result, as the "(600s)" of
  // the hard-timeout notice.
  config::Config config = *config::Config::from_cli(
      tw_harness_test::argv_of({"--relay-url", "ws://127.0.0.1:1", "--max-turn-duration", "600", "--idle-timeout", "300"}),
      tw_harness_test::env_of({{"TW_PRIVATE_KEY", agent_keys.secret_hex()}}));

  relay::RestClient rest(const asio::any_io_executor& exec) {
    platform::http::ClientOptions o;
    o.timeout = 10s;
    o.connect_timeout = 5s;
    return relay::RestClient(relay.http_url(), std::nullopt, *platform::http::Client::create(exec, o),
                             agent_keys.secret);
  }

  // The agent's stored events of `kind`, once there are `count` (at most 10 s).
  asio::awaitable<std::vector<json>> stored(int kind, std::size_t count) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<json> out;
    // Up to 200 rounds with a 50 ms pause each make the 10 s limit. The pause is an awaited timer,
    // not a sleeping thread, so other coroutines on this executor, such as those that post to the
    // relay, can run meanwhile.
    for (int i = 0; i < 200; ++i) {
      // Each round reads the whole store again, so the finds of the round before are thrown away;
      // otherwise one event seen twice would count as two.
      out.clear();
      for (const auto& text : relay.stored()) {
        auto e = json::parse(text);
        if (e["pubkey"] == agent_keys.pubkey && e["kind"] == kind) out.push_back(e);
      }
      // More than the wanted count is returned as well, and after a timeout the shorter list comes
      // back without an error. The callers therefore check the exact size themselves.
      if (out.size() >= count) break;
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return out;
  }

  // Wraps the event as a channel message that mentions the agent and pushes it into the queue. The
  // result tells whether the queue took it and carries mark_seen(). The clock passed here is the
  // one the tests give their queues, so both go by the same time.
  QueuedNormalListenerEvent admit(queue::EventQueue& queue, const nostr::Event& e, const SessionScope& scope) {
    NormalListenerIngress ingress{relay::TwEvent{e, 0, kResultsChannel, false}, someone.pubkey, "@mention"};
    return std::move(ingress).push(scope, queue, queue_clock);
  }
};

}  // namespace

TEST_F(RelayResults, SeenMarksFollowTheQueue) {
  relay_test::run_io([&]() -> asio::awaitable<void> {
    auto exec = co_await asio::this_coro::executor;
    pool::PromptContext context{.rest = rest(exec), .keys = agent_keys.secret};
    pool::SeenMarks seen(exec, pool::reaction_client(context));
    const auto scope = SessionScope::conversation(kResultsChannel);
    // Drop mode with a turn in flight: refused, so no mark.
    queue::EventQueue drop(config::DedupMode::Drop, 600s, queue_clock);
    auto first = tw_test::make_event(someone, 9, "first", {{"h", kResultsChannel.to_string()}});
    // The same call is made for an accepted and for a refused event; the admission result decides
    // whether a mark is posted.
    admit(drop, first, scope).mark_seen(seen);
    // Flushing takes the first event out as a batch and leaves its scope in flight. That is the
    // state in which drop mode refuses a further event of the scope.
    CO_ASSERT_TRUE(drop.flush_next().has_value());
    auto refused = tw_test::make_event(someone, 9, "refused", {{"h", kResultsChannel.to_string()}});
    auto not_queued = admit(drop, refused, scope);
    EXPECT_FALSE(not_queued.queued);
    not_queued.mark_seen(seen);
    auto marks = co_await stored(7, 1);
    CO_ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0]["content"], "\U0001F440");
    EXPECT_EQ(marks[0]["tags"], json::parse(R"([["e",")" + first.id + R"("]])"));
    // A successful steer removes the mark of the steered event.
    pool::AgentPool pool = pool::AgentPool::from_slots(exec, {});
    // Imitates a running turn: task 1 is recorded with the scope of the steered message, although
    // no task was spawned for it.
    pool::TaskMeta meta;
    meta.scope = scope;
    pool.task_meta.emplace(1, std::move(meta));
    apply_steer_ack(pool::SteerAckEvent{first.id, scope, kResultsChannel, pool::SteerAck::success("s")}, drop, pool, 600,
                    exec, context);
    // Kind 5 is a Nostr deletion. It has to name the id of the reaction event, taken from
    // marks[0], and not the id of the message that was steered.
    auto deletions = co_await stored(5, 1);
    CO_ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0]["tags"], json::parse(R"([["e",")" + marks[0]["id"].get<std::string>() + R"("]])"));
  });
}

// Seen marks of events that will never be prompted go in one deletion that
// names them all, also when they are taken away while their additions are
// still on their way; the mark of another event stays.
TEST_F(RelayResults, SeenMarksOfDroppedEventsGoInOneDeletion) {
  relay_test::run_io([&]() -> asio::awaitable<void> {
    auto exec = co_await asio::this_coro::executor;
    pool::PromptContext context{.rest = rest(exec), .keys = agent_keys.secret};
    pool::SeenMarks seen(exec, pool::reaction_client(context));
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
      ids.push_back(tw_test::make_event(someone, 9, "m" + std::to_string(i), {{"h", kResultsChannel.to_string()}}).id);
    for (const auto& id : ids) seen.add(id);
    // No co_await stands between the additions and this call, so the removal is requested before
    // the coroutine gives way to others. ids[3] is left out and has to keep its mark.
    seen.remove({ids[0], ids[1], ids[2]});
    auto deletions = co_await stored(5, 1);
    CO_ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0]["tags"].size(), 3u) << deletions[0].dump();
    auto marks = co_await stored(7, 1);
    CO_ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0]["tags"], json::parse(R"([["e",")" + ids[3] + R"("]])"));
    for (const auto& tag : deletions[0]["tags"]) {
      EXPECT_EQ(tag[0], "e");
      EXPECT_NE(tag[1], marks[0]["id"]);
    }
  });
}

TEST_F(RelayResults, DeadLettersPostTheirNotice) {
  relay_test::run_io([&]() -> asio::awaitable<void> {
    auto exec = co_await asio::this_coro::executor;
    rt::ManualClock agent_clock;
    std::optional<relay::RestClient> client = rest(exec);
    std::optional<observer::ObserverHandle> no_observer;
    std::set<platform::uuid::Uuid> removed;
    std::vector<pool::SlotCircuit> circuits(1);
    auto [respawn_tx, respawn_rx] = rt::channel<pool::RespawnResult>(4);
    rt::TaskSet<void> respawns(exec);
    pool::RespawnSettings settings;
    settings.agent_command = "/nonexistent/tw-agent-for-tests";
    settings.client_options.clock = &agent_clock;
    bool heartbeat = false;
    // The handlers work on the locals named here, not on copies: the panic test below reads
    // heartbeat and circuits back after its call. The locals have to outlive this state and the
    // respawn tasks.
    ResultHandling state{.executor = exec,
                         .heartbeat_in_flight = heartbeat,
                         .removed_channels = removed,
                         .circuits = circuits,
                         .respawn_tx = respawn_tx,
                         .respawn_tasks = respawns,
                         .observer = no_observer,
                         .rest = client,
                         .respawn = &settings};
    const auto scope = SessionScope::conversation(kResultsChannel);
    queue::EventQueue queue(config::DedupMode::Queue, 600s, queue_clock);
    // Ends one turn with the given outcome. The event that is to fail must be admitted first,
    // because flush_next() takes whatever batch is ready. Pool and agent are made anew for each
    // call while the queue is shared, so retry counts and in-flight scopes carry over from one
    // call to the next.
    auto finish = [&](pool::PromptOutcome outcome) {
      std::vector<std::optional<pool::OwnedAgent>> slots(1);
      pool::AgentPool pool = pool::AgentPool::from_slots(exec, std::move(slots));
      auto [client_end, peer] = acp_test::memory_client(exec, agent_clock);
      pool::PromptResult result{pool::OwnedAgent{.client = std::move(client_end), .index = 0}, "t",
                                queue.flush_next(), scope, std::move(outcome)};
      (void)handle_prompt_result(pool, queue, config, std::move(result), state);
    };
    auto root = tw_test::make_event(someone, 9, "root", {{"h", kResultsChannel.to_string()}});
    // No recent activity at the hard cap: dead-lettered at once.
    admit(queue, root, scope);
    finish(pool::PromptOutcome{.kind = pool::PromptOutcome::Kind::TimedOut,
                               .timeout = pool::PromptOutcome::Timeout::Hard});
    // The model is missing at the provider.
    admit(queue, tw_test::make_event(someone, 9, "two", {{"h", kResultsChannel.to_string()}}), scope);
    finish(pool::PromptOutcome{.kind = pool::PromptOutcome::Kind::Failed,
                               .error = acp::AcpError::agent_reported("model not found", -32002)});
    // Ten requeues, then the eleventh failure hands the batch back.
    admit(queue, tw_test::make_event(someone, 9, "three", {{"h", kResultsChannel.to_string()},
                                                           {"e", root.id, "", "root"},
                                                           {"e", root.id, "", "reply"}}),
        scope);
    // Each round flushes the batch, gives it back, frees the scope and moves the clock past the
    // backoff, which makes the same batch ready for the next round. Without the completion the
    // scope would stay in flight, and without the clock step the batch would still be held back.
    for (int i = 0; i < 10; ++i) {
      auto batch = queue.flush_next();
      CO_ASSERT_TRUE(batch.has_value());
      // An empty result means that the queue kept the batch. Once the retries are spent the batch
      // itself comes back, which is the case finish() meets after the loop.
      CO_ASSERT_FALSE(queue.requeue(std::move(*batch)).has_value());
      queue.mark_complete(scope);
      queue_clock.advance(400s);
    }
    finish(pool::PromptOutcome{.kind = pool::PromptOutcome::Kind::Exited});
    auto notices = co_await stored(9, 3);
    CO_ASSERT_EQ(notices.size(), 3u);
    // Compared as a multiset: the order in which the notices were stored does not matter, but a
    // doubled or absent one still shows.
    std::multiset<std::string> texts;
    for (const auto& n : notices) texts.insert(n["content"].get<std::string>());
    EXPECT_EQ(texts, (std::multiset<std::string>{
                         "\u26A0\uFE0F I couldn't process the last request (the turn exceeded the maximum duration "
                         "(600s)). Please re-send if it's still needed.",
                         std::string(kModelNotFoundNotice),
                         "\u26A0\uFE0F I couldn't process the last request after multiple retries (the agent process "
                         "exited). Please re-send if it's still needed."}));
    // The notice of the threaded event lands in its thread.
    for (const auto& n : notices) {
      if (n["content"].get<std::string>().find("multiple retries") == std::string::npos) continue;
      bool in_thread = false;
      for (const auto& t : n["tags"]) in_thread |= t[0] == "e" && t[1] == root.id;
      EXPECT_TRUE(in_thread);
    }
    // The respawn tasks are ended before the settings, clock and channel declared above go out of
    // scope.
    co_await respawns.shutdown();
  });
}

// A prompt task that dies without a result, by the shape of its record: what
// happens to its batch, its in-flight marks, the typing refresh, the observer
// and the slot's circuit.
TEST_F(RelayResults, PanickedTasksAreRecovered) {
  relay_test::run_io([&]() -> asio::awaitable<void> {
    auto exec = co_await asio::this_coro::executor;
    rt::ManualClock clock;
    std::optional<relay::RestClient> client = rest(exec);
    pool::RespawnSettings settings;
    settings.agent_command = "/nonexistent/tw-agent-for-tests";
    settings.client_options.clock = &clock;
    // 64 characters is the length of a Nostr event id in hex, so these can serve as thread roots.
    // Both threads lie in one channel, which tells recovery by scope from recovery by channel.
    const auto thread_a = SessionScope::thread(kResultsChannel, std::string(64, 'a'));
    const auto thread_b = SessionScope::thread(kResultsChannel, std::string(64, 'b'));
    const auto conversation = SessionScope::conversation(kResultsChannel);
    const auto other_channel = *platform::uuid::Uuid::parse("1f8e4b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

    // How much the record of the dead task tells: channel and scope, the channel alone, neither of
    // them nor a batch for a heartbeat, or nothing usable because the error names a task id that
    // has no record.
    enum class Record { Scope, ChannelOnly, Heartbeat, Unknown };
    // One row of the table: the inputs up to earlier_crashes, then what must be observed. Rows are
    // filled by position, so a field added in the middle shifts the values that follow it in each
    // row.
    struct Case {
      const char* name;
      Record record;
      bool channel_removed = false;
      int earlier_requeues = 0;  // of the batch, before the panic
      int earlier_crashes = 0;   // of the slot, within the crash window
      // Expected:
      std::vector<std::string> warnings;
      bool requeued = false;
      bool notice = false;
      bool respawn = true;
    };
    const std::string cleared = "cleared wedged in-flight channel " + kResultsChannel.to_string() + " from panicked agent 1";
    const std::vector<Case> cases = {
        {"scope: batch requeued", Record::Scope, false, 0, 0,
         {"requeued batch for panicked agent 1", cleared}, true},
        {"scope: retries spent, dead letter with its notice", Record::Scope, false, 10, 0, {cleared}, false, true},
        {"removed channel: batch dropped", Record::Scope, true, 0, 0, {cleared}},
        {"channel without scope", Record::ChannelOnly, false, 0, 0,
         {"requeued batch for panicked agent 1", cleared}, true},
        {"heartbeat", Record::Heartbeat, false, 0, 0, {"cleared wedged heartbeat_in_flight from panicked agent 1"}},
        {"third crash within the window opens the circuit", Record::Scope, false, 0, 2,
         {"requeued batch for panicked agent 1", cleared}, true, false, false},
        {"unknown task", Record::Unknown, false, 0, 0, {}, false, false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      platform::log::CaptureGuard capture;
      relay.clear_store();
      std::set<platform::uuid::Uuid> removed;
      if (c.channel_removed) removed.insert(kResultsChannel);
      std::vector<pool::SlotCircuit> circuits(2);
      // The clock stands still throughout, so these crashes and the panic fall into one window.
      // With two of them the panic is the third crash, which opens the circuit.
      for (int i = 0; i < c.earlier_crashes; ++i) (void)circuits[1].record_crash(clock);
      auto [respawn_tx, respawn_rx] = rt::channel<pool::RespawnResult>(4);
      rt::TaskSet<void> respawns(exec);
      std::optional<observer::ObserverHandle> observer = observer::ObserverHandle::in_process(clock);
      bool heartbeat = c.record == Record::Heartbeat;
      ResultHandling state{.executor = exec,
                           .heartbeat_in_flight = heartbeat,
                           .removed_channels = removed,
                           .circuits = circuits,
                           .respawn_tx = respawn_tx,
                           .respawn_tasks = respawns,
                           .observer = observer,
                           .rest = client,
                           .clock = &clock,
                           .respawn = &settings};
      queue::EventQueue queue(config::DedupMode::Queue, 600s, queue_clock);
      const auto scope = c.record == Record::ChannelOnly ? conversation : thread_a;
      // Three refreshes: the thread of most cases' task, another thread of the same channel, and
      // another channel. Which of them are left shows how far the recovery reached.
      TypingScopes typing{{thread_a, {}}, {thread_b, {}}, {SessionScope::conversation(other_channel), {}}};
      if (c.record != Record::Heartbeat) {
        admit(queue, tw_test::make_event(someone, 9, "work", {{"h", kResultsChannel.to_string()}}), scope);
      }
      for (int i = 0; i < c.earlier_requeues; ++i) {
        auto batch = queue.flush_next();
        CO_ASSERT_TRUE(batch.has_value());
        CO_ASSERT_FALSE(queue.requeue(std::move(*batch)).has_value());
        queue.mark_complete(scope);
        queue_clock.advance(400s);
      }
      // The turn: its batch in flight, its record in the pool, then a panic.
      pool::AgentPool pool = pool::AgentPool::from_slots(exec, std::vector<std::optional<pool::OwnedAgent>>(2));
      pool::TaskMeta meta;
      meta.slot = 1;
      meta.turn_id = "turn-7";
      if (c.record != Record::Heartbeat) {
        meta.channel = kResultsChannel;
        if (c.record != Record::ChannelOnly) meta.scope = scope;
        // The record holds the batch itself, so recovery can put it back although the task that
        // worked on it is gone. Flushing also puts the scope in flight, which recovery has to
        // undo.
        meta.batch = queue.flush_next();
        CO_ASSERT_TRUE(meta.batch.has_value());
      }
      const rt::TaskId id = pool.spawn_task(
          []() -> rt::Task<void> {
            throw std::runtime_error("agent blew up");
            // Not reached, but it makes the lambda a coroutine: the exception is then thrown
            // inside the task and reported by join_next(), not out of the call here. The lambda
            // captures nothing, so the coroutine does not depend on the temporary closure.
            co_return;
          }(),
          std::move(meta));
      auto joined = co_await pool.tasks->join_next();
      CO_ASSERT_TRUE(joined.has_value());
      CO_ASSERT_FALSE(joined->result.has_value());
      rt::JoinError error = joined->result.error();
      // One task was spawned, so its id is the sole key in task_meta and id + 1000 finds no
      // record.
      if (c.record == Record::Unknown) error.task_id = id + 1000;
      const std::size_t in_flight_before = queue.in_flight_count();

      recover_panicked_agent(pool, queue, config, error, typing, state);

      std::vector<std::string> warnings, errors;
      for (const auto& r : capture.records()) {
        if (r.target != "tw_harness") continue;
        if (r.level == platform::log::Level::warn) warnings.push_back(r.message);
        if (r.level == platform::log::Level::error) errors.push_back(r.message);
      }
      EXPECT_EQ(warnings, c.warnings);
      // An unknown task must change nothing: the record, the in-flight count, the typing scopes
      // and the circuit stay as they were, and one error line is logged. The record left behind is
      // then cleared by hand.
      if (c.record == Record::Unknown) {
        EXPECT_EQ(errors, std::vector<std::string>{"panic for unknown task " + std::to_string(id + 1000) + ": bug"});
        EXPECT_EQ(pool.task_meta.size(), 1u);
        EXPECT_EQ(queue.in_flight_count(), in_flight_before);
        EXPECT_EQ(typing.size(), 3u);
        EXPECT_TRUE(circuits[1].crashes().empty());
        EXPECT_TRUE(observer->snapshot().empty());
        pool.task_meta.clear();
        co_await respawns.shutdown();
        continue;
      }
      EXPECT_TRUE(pool.task_meta.empty());
      EXPECT_EQ(queue.in_flight_count(), 0u);
      EXPECT_FALSE(heartbeat);
      EXPECT_EQ(queue.pending_count(scope), c.requeued ? 1u : 0u);
      // The typing refresh stops for the task's scope (for every scope of the
      // channel when the record names only the channel); others keep theirs.
      std::set<SessionScope> typing_left;
      for (const auto& [s, tags] : typing) typing_left.insert(s);
      // Starts from the usual result, the task's own thread gone. A record with the channel alone
      // also takes thread_b away, and a heartbeat, which has no channel, leaves thread_a in place.
      std::set<SessionScope> expected_typing{thread_b, SessionScope::conversation(other_channel)};
      if (c.record == Record::ChannelOnly) expected_typing = {SessionScope::conversation(other_channel)};
      if (c.record == Record::Heartbeat) expected_typing.insert(thread_a);
      EXPECT_EQ(typing_left, expected_typing);
      // The observer hears of it.
      auto events = observer->snapshot();
      CO_ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, "agent_panic");
      EXPECT_EQ(events[0].agent_index, std::optional<std::uint64_t>(1));
      EXPECT_EQ(events[0].turn_id, std::optional<std::string>("turn-7"));
      EXPECT_EQ(events[0].channel_id.has_value(), c.record != Record::Heartbeat);
      EXPECT_EQ(events[0].payload_value(),
                (json{{"outcome", "panic"}, {"error", "Agent task panicked: " + error.message()}}));
      EXPECT_NE(error.message().find("agent blew up"), std::string::npos) << error.message();
      // The slot's circuit.
      EXPECT_EQ(circuits[1].respawn_pending, c.respawn);
      EXPECT_EQ(errors, c.respawn ? std::vector<std::string>{}
                                  : std::vector<std::string>{"circuit open after panic: not respawning"});
      // The dead letter's notice, in the batch's channel.
      if (c.notice) {
        auto notices = co_await stored(9, 1);
        CO_ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0]["content"],
                  "\u26A0\uFE0F I couldn't process the last request after multiple retries (repeated failures). "
                  "Please re-send if it's still needed.");
      }
      // Shutdown comes first, so no respawn task is still at work and the report must already lie
      // in the channel; try_recv() need not wait. A report is expected even though the agent
      // command is a path that does not exist.
      co_await respawns.shutdown();
      if (c.respawn) {
        auto reported = respawn_rx.try_recv();
        CO_ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(reported->slot, 1u);
      }
    }
  });
}
