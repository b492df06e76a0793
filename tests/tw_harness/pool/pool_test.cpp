// The agent pool's bookkeeping and turn control, with in-memory agents.
#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using acp_test::logged;
using tw_harness::pool::AgentPool;
using tw_harness::pool::ControlSignal;
using tw_harness::pool::HoldDecision;
using tw_harness::pool::ModelSwitchOutcome;
using tw_harness::pool::OwnedAgent;
using tw_harness::pool::SendSteerResult;
using tw_harness::pool::SteerAck;
using tw_harness::pool::SteerRequest;
using tw_harness::pool::TaskMeta;
using tw_harness::scope::SessionScope;
namespace asio = boost::asio;
namespace rt = platform::rt;

const auto kPoolChannel = *platform::uuid::Uuid::parse("11111111-1111-1111-1111-111111111111");
const auto kPoolOther = *platform::uuid::Uuid::parse("22222222-2222-2222-2222-222222222222");
const SessionScope kPoolConv = SessionScope::conversation(kPoolChannel);
const SessionScope kThreadA = SessionScope::thread(kPoolChannel, std::string(64, 'a'));
const SessionScope kThreadB = SessionScope::thread(kPoolChannel, std::string(64, 'b'));
const SessionScope kElsewhere = SessionScope::conversation(kPoolOther);

using Pool = pool_test::PoolFixture;

TEST_F(Pool, ReturnAgentDropsOnlySessionsWhoseOwnershipMoved) {
  platform::log::CaptureGuard capture;
  AgentPool pool = pool_of(2);
  own(pool, 0, kThreadA, "sa");
  own(pool, 0, kThreadB, "sb");
  OwnedAgent out = std::move(*pool.slots[0]);
  pool.slots[0].reset();
  // Thread A was re-dispatched to slot 1 while agent 0 was out.
  own(pool, 1, kThreadA, "sa2");
  pool.return_agent(std::move(out));
  ASSERT_TRUE(pool.slots[0]);
  EXPECT_EQ(pool.slots[0]->session_state.sessions, (std::map<SessionScope, std::string>{{kThreadB, "sb"}}));
  EXPECT_FALSE(pool.slots[0]->session_state.owner_generations.contains(kThreadA));
  EXPECT_TRUE(logged(capture, "discarding stale session after ownership changed"));

  // Returning into an occupied slot replaces the occupant.
  pool.return_agent(agent(1));
  EXPECT_TRUE(logged(capture, "BUG: return_agent called for slot 1 which is already occupied: overwriting"));
  EXPECT_TRUE(pool.slots[1]->session_state.sessions.empty());
}

TEST_F(Pool, BusyOwnerHolds) {
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(2);
    own(pool, 0, kPoolConv, "c");
    own(pool, 0, kThreadA, "t");
    const auto start = clock.now();
    // Owner idle: nothing is held.
    EXPECT_EQ(pool.hold_decision(kThreadA, start, 30s).kind, HoldDecision::Kind::NotHeld);
    running(pool, 0, kThreadB);
    // A conversation is never held; a thread whose owner runs is.
    EXPECT_EQ(pool.hold_decision(kPoolConv, start, 30s).kind, HoldDecision::Kind::NotHeld);
    auto first = pool.hold_decision(kThreadA, start + 5s, 30s);
    EXPECT_EQ(first.kind, HoldDecision::Kind::Hold);
    EXPECT_EQ(first.owner, 0u);
    EXPECT_EQ(first.waited, 0s);
    EXPECT_EQ(pool.next_hold_deadline(30s), start + 35s);
    auto later = pool.hold_decision(kThreadA, start + 35s, 30s);
    EXPECT_EQ(later.kind, HoldDecision::Kind::HoldExpired);
    EXPECT_EQ(later.waited, 30s);
    // With every slot empty there is no deadline to wake for.
    pool.slots[1].reset();
    EXPECT_EQ(pool.next_hold_deadline(30s), std::nullopt);
    co_await pool.tasks->shutdown();
  });
}

TEST_F(Pool, SendSteerAndRecordSuccessfulSteer) {
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(3);
    auto request = [] { return SteerRequest{{"more"}, std::nullopt}; };
    EXPECT_EQ(pool.send_steer(kThreadA, request()).kind, SendSteerResult::Kind::NoInFlightTurn);
    running(pool, 0, std::nullopt);  // a heartbeat turn
    EXPECT_EQ(pool.send_steer(kThreadA, request()).kind, SendSteerResult::Kind::NoInFlightTurn);
    running(pool, 1, kThreadA);  // no steer channel
    auto no_channel = pool.send_steer(kThreadA, request());
    EXPECT_EQ(no_channel.kind, SendSteerResult::Kind::Failed);
    EXPECT_EQ(no_channel.failure, "steer_tx not installed");
    std::optional<rt::Receiver<SteerRequest>> steer_rx;
    running(pool, 2, kThreadB, &steer_rx);
    EXPECT_EQ(pool.send_steer(kThreadB, request()).kind, SendSteerResult::Kind::Sent);
    EXPECT_EQ(pool.send_steer(kThreadB, request()).failure, "no available capacity");
    steer_rx.reset();
    EXPECT_EQ(pool.send_steer(kThreadB, request()).failure, "channel closed");

    // A running turn collects the steer; an idle owner's delivery record
    // takes it after the turn returned; otherwise it is lost.
    EXPECT_TRUE(pool.record_successful_steer(kThreadB, "e1", "s1"));
    bool found = false;
    for (const auto& [id, meta] : pool.task_meta) {
      if (meta.scope == kThreadB) found = meta.successful_steers.contains({"e1", "s1"});
    }
    EXPECT_TRUE(found);
    co_await pool.tasks->shutdown();
    pool.task_meta.clear();
    pool.slots[0] = agent(0);
    own(pool, 0, kPoolConv, "sc");
    EXPECT_TRUE(pool.record_successful_steer(kPoolConv, "e2", "sc"));
    EXPECT_TRUE(pool.slots[0]->session_state.delivery.at(kPoolConv).delivered.contains("e2"));
    EXPECT_FALSE(pool.record_successful_steer(kPoolConv, "e3", "other-session"));
  });
}

TEST_F(Pool, AmbiguityModelSwitchAndInvalidation) {
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(3);
    own(pool, 0, kPoolConv, "c");
    EXPECT_FALSE(pool.channel_control_is_ambiguous(kPoolChannel));
    EXPECT_EQ(pool.switch_idle_agent_model(kPoolOther, "m", std::nullopt), ModelSwitchOutcome::NoIdleSession);
    // Capabilities unknown: any model is taken. It is the channel's, not
    // the agent's: whichever agent serves the channel next opens its
    // session on it, and the agent's other channels keep theirs.
    pool.slots[0]->configured_model = "m-start";
    pool.slots[0]->desired_model = "m-start";
    EXPECT_EQ(pool.switch_idle_agent_model(kPoolChannel, "any-model", "req-1"), ModelSwitchOutcome::Switched);
    EXPECT_EQ(pool.slots[0]->desired_model, "m-start");
    CO_ASSERT_TRUE(pool.channel_models.contains(kPoolChannel));
    EXPECT_EQ(pool.channel_models.at(kPoolChannel).model_id, "any-model");
    EXPECT_EQ(pool.channel_models.at(kPoolChannel).request_id, "req-1");
    EXPECT_FALSE(pool.channel_models.at(kPoolChannel).report);  // answered "switched" now, once
    EXPECT_FALSE(pool.scope_owners().contains(kPoolConv));
    EXPECT_TRUE(pool.slots[0]->session_state.sessions.empty());
    for (std::size_t i : {0u, 2u}) {
      auto& served = *pool.slots[i];
      served.configured_model = "m-start";
      pool.prepare_agent_model(served, kPoolChannel);
      EXPECT_EQ(served.desired_model, "any-model") << i;
      EXPECT_TRUE(served.model_overridden) << i;
      EXPECT_FALSE(served.report_session_config) << i;
      pool.prepare_agent_model(served, kPoolOther);
      EXPECT_EQ(served.desired_model, "m-start") << i;
      EXPECT_FALSE(served.model_overridden) << i;
      EXPECT_FALSE(served.switch_request_id) << i;
      pool.prepare_agent_model(served, std::nullopt);  // a heartbeat
      EXPECT_EQ(served.desired_model, "m-start") << i;
    }
    // A switch sent into a running turn waits for its answer: the first
    // turn of the channel takes it; when that turn set up no session it
    // goes back for the next one, and a newer request is not overwritten.
    pool.record_switch_in_flight(kPoolOther, "m-late", "req-2");
    auto& first = *pool.slots[1];
    pool.prepare_agent_model(first, kPoolOther);
    EXPECT_TRUE(first.report_session_config);
    EXPECT_EQ(first.switch_request_id, "req-2");
    EXPECT_FALSE(pool.channel_models.at(kPoolOther).report);
    pool.settle_agent_model(first, kPoolOther);
    EXPECT_TRUE(pool.channel_models.at(kPoolOther).report);
    pool.prepare_agent_model(first, kPoolOther);
    first.report_session_config = false;  // its session answered
    pool.settle_agent_model(first, kPoolOther);
    EXPECT_FALSE(pool.channel_models.at(kPoolOther).report);
    pool.record_switch_in_flight(kPoolOther, "m-late", "req-2b");
    pool.prepare_agent_model(first, kPoolOther);
    EXPECT_TRUE(first.report_session_config);
    pool.record_switch_in_flight(kPoolOther, "m-newer", "req-3");
    pool.prepare_agent_model(*pool.slots[2], kPoolOther);  // another turn takes the newer one
    pool.settle_agent_model(first, kPoolOther);
    EXPECT_FALSE(pool.channel_models.at(kPoolOther).report);
    EXPECT_EQ(pool.channel_models.at(kPoolOther).request_id, "req-3");
    // A turn that had already ended when the switch came (its result not
    // yet taken): its agent comes back without the channel's old session.
    own(pool, 0, kElsewhere, "old-model");
    auto out = std::move(*pool.slots[0]);
    pool.slots[0].reset();
    pool.record_switch_in_flight(kPoolOther, "m-late", "req-4");
    pool.return_agent(std::move(out));
    CO_ASSERT_TRUE(pool.slots[0].has_value());
    EXPECT_FALSE(pool.slots[0]->session_state.sessions.contains(kElsewhere));
    pool.channel_models.clear();
    // Known capabilities: only what the catalog offers.
    own(pool, 0, kPoolConv, "c2");
    pool.slots[0]->model_capabilities = tw_harness::pool::AgentModelCapabilities{
        {}, tw_harness::acp::json::parse(R"({"availableModels":[{"modelId":"m1"}]})"), std::nullopt};
    EXPECT_EQ(pool.switch_idle_agent_model(kPoolChannel, "m9", std::nullopt), ModelSwitchOutcome::UnsupportedModel);
    EXPECT_EQ(pool.slots[0]->session_state.sessions.size(), 1u);
    EXPECT_EQ(pool.switch_idle_agent_model(kPoolChannel, "m1", std::nullopt), ModelSwitchOutcome::Switched);

    // Idle thread A and a running thread B of one channel: ambiguous.
    own(pool, 1, kThreadA, "ta");
    own(pool, 2, kThreadB, "tb");
    running(pool, 2, kThreadB);
    EXPECT_TRUE(pool.channel_control_is_ambiguous(kPoolChannel));
    EXPECT_EQ(pool.switch_idle_agent_model(kPoolChannel, "m1", std::nullopt), ModelSwitchOutcome::Ambiguous);

    // Invalidating the channel leaves nothing of it.
    own(pool, 0, kElsewhere, "x");
    pool.held_scopes[kThreadA] = clock.now();
    pool.held_scopes[kElsewhere] = clock.now();
    EXPECT_EQ(pool.invalidate_channel_sessions(kPoolChannel), 1u);
    for (const auto& [scope, owner] : pool.scope_owners()) EXPECT_NE(scope.channel_id(), kPoolChannel);
    for (const auto& [scope, since] : pool.held_scopes) EXPECT_NE(scope.channel_id(), kPoolChannel);
    for (const auto& slot : pool.slots) {
      if (!slot) continue;
      for (const auto& [scope, s] : slot->session_state.sessions) EXPECT_NE(scope.channel_id(), kPoolChannel);
    }
    EXPECT_TRUE(pool.scope_owners().contains(kElsewhere));
    co_await pool.tasks->shutdown();
  });
}

TEST_F(Pool, ControlSignals) {
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(4);
    rt::OneshotReceiver<ControlSignal> a_rx, b_rx, c_rx;
    running(pool, 0, kThreadA, nullptr, &a_rx);
    running(pool, 1, kThreadB, nullptr, &b_rx);
    // Two running thread turns in one channel: the channel cancel reaches neither.
    EXPECT_FALSE(tw_harness::pool::signal_in_flight_task(pool, kPoolChannel, ControlSignal{}));
    EXPECT_FALSE(a_rx.ready());
    EXPECT_FALSE(b_rx.ready());
    // Scope-exact signals are delivered once.
    EXPECT_TRUE(tw_harness::pool::signal_in_flight_task_for_scope(pool, kThreadA, ControlSignal{}));
    EXPECT_FALSE(tw_harness::pool::signal_in_flight_task_for_scope(pool, kThreadA, ControlSignal{}));
    auto got = a_rx.try_recv();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, ControlSignal::Kind::Cancel);
    // A turn that already has its answer (its receiver gone) takes nothing:
    // the signal would be lost, so it does not count as sent.
    running(pool, 2, kElsewhere, nullptr, &c_rx);
    c_rx = {};
    EXPECT_FALSE(tw_harness::pool::signal_in_flight_task(pool, kPoolOther, ControlSignal::switch_model("m", std::nullopt)));
    co_await pool.tasks->shutdown();
  });
}

using SystemTime = std::chrono::system_clock::time_point;
SystemTime at_second(std::int64_t s, std::chrono::milliseconds ms = 0ms) {
  return SystemTime(std::chrono::seconds(s)) + ms;
}

TEST(OwnerSignalAim, OnlyTheWorkThatRanWhenTheSignalWasSent) {
  using tw_harness::pool::owner_signal_aims_at;
  struct Case {
    const char* what;
    std::uint64_t sent;
    SystemTime started;
    std::optional<SystemTime> previous_end;
    bool aimed;
  };
  const Case cases[] = {
      {"work begun in the signal's second", 100, at_second(100, 900ms), std::nullopt, true},
      {"work begun seconds before", 100, at_second(90), std::nullopt, true},
      {"work begun the second after", 100, at_second(101, 10ms), std::nullopt, false},
      {"a turn that ended in the signal's second came before", 100, at_second(100, 500ms), at_second(100, 400ms), false},
      {"a signal sent 300 ms before that turn ended, taken later", 100, at_second(101, 50ms), at_second(101), false},
      {"a second click the second after the first turn ended", 101, at_second(100, 950ms), at_second(100, 900ms), false},
      {"two seconds after the previous turn ended", 102, at_second(100, 950ms), at_second(100, 900ms), true},
      {"long after the previous turn ended", 200, at_second(150), at_second(50), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(owner_signal_aims_at(c.sent, c.started, c.previous_end), c.aimed) << c.what;
}

nostr::Event pool_event(std::string id) {
  nostr::Event e;
  e.id = std::move(id);
  e.kind = 9;
  return e;
}

TEST_F(Pool, OwnerCancelsReachTheWorkTheyWereSentFor) {
  using tw_harness::pool::OwnerSignalOutcome;
  using tw_harness::pool::signal_owner_control;
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(3);
    const ControlSignal cancel{};
    const ControlSignal rotate{ControlSignal::Kind::Rotate};
    const ControlSignal interrupt{ControlSignal::Kind::Interrupt};
    // A turn that began after a turn of its scope ended at 100.9: a signal
    // sent in second 101 was meant for that one; one from 102 is for it.
    rt::OneshotReceiver<ControlSignal> rx;
    auto id = running(pool, 0, kPoolConv, nullptr, &rx);
    pool.task_meta.at(id).work_started = at_second(100, 950ms);
    pool.task_meta.at(id).previous_end = at_second(100, 900ms);
    EXPECT_EQ(signal_owner_control(pool, kPoolChannel, cancel, 101), OwnerSignalOutcome::NotAimed);
    EXPECT_FALSE(rx.ready());
    // A rotation meant for that turn: the running one keeps going in its
    // session, which goes after it; unless the owner ended that turn (its
    // session is gone already).
    pool.task_meta.at(id).previous_ended_by_owner = true;
    EXPECT_EQ(signal_owner_control(pool, kPoolChannel, rotate, 101), OwnerSignalOutcome::NotAimed);
    EXPECT_FALSE(pool.task_meta.at(id).rotate_after);
    pool.task_meta.at(id).previous_ended_by_owner = false;
    EXPECT_EQ(signal_owner_control(pool, kPoolChannel, rotate, 101), OwnerSignalOutcome::RotateAfter);
    EXPECT_TRUE(pool.task_meta.at(id).rotate_after);
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(signal_owner_control(pool, kPoolChannel, cancel, 102), OwnerSignalOutcome::Signalled);
    EXPECT_TRUE(rx.ready());
    // A second cancel of that turn changes nothing.
    EXPECT_EQ(signal_owner_control(pool, kPoolChannel, cancel, 102), OwnerSignalOutcome::AlreadySignalled);
    // An event arriving after the owner's cancel does not join that work.
    tw_harness::pool::note_merging_event(pool, kPoolConv, "late");
    EXPECT_TRUE(pool.task_meta.at(id).merging.empty());

    // A turn whose prompt has its answer no longer listens.
    rt::OneshotReceiver<ControlSignal> answered_rx;
    auto answered = running(pool, 1, kElsewhere, nullptr, &answered_rx);
    pool.task_meta.at(answered).work_started = at_second(100);
    answered_rx = {};
    EXPECT_EQ(signal_owner_control(pool, kElsewhere, rotate, 105), OwnerSignalOutcome::TurnAnswered);

    // Interrupted for a merge: the owner's cancel takes the merge too; a
    // rotation after it changes nothing.
    rt::OneshotReceiver<ControlSignal> merging_rx;
    auto merging = running(pool, 2, kThreadA, nullptr, &merging_rx);
    pool.task_meta.at(merging).work_started = at_second(100);
    EXPECT_TRUE(tw_harness::pool::signal_in_flight_task_for_scope(pool, kThreadA, interrupt));
    tw_harness::pool::note_merging_event(pool, kThreadA, "b");
    EXPECT_EQ(signal_owner_control(pool, kThreadA, rotate, 101), OwnerSignalOutcome::AlreadySignalled);
    EXPECT_EQ(signal_owner_control(pool, kThreadA, cancel, 101), OwnerSignalOutcome::WorkCancelled);
    EXPECT_TRUE(pool.task_meta.at(merging).owner_cancelled);
    EXPECT_EQ(pool.task_meta.at(merging).merging, std::set<std::string>{"b"});
    EXPECT_EQ(signal_owner_control(pool, kThreadA, cancel, 101), OwnerSignalOutcome::AlreadySignalled);
    co_await pool.tasks->shutdown();
  });
}

TEST_F(Pool, CancelOfAWaitingMergedPromptDropsItAndWhatAskedToJoinIt) {
  using tw_harness::pool::OwnerSignalOutcome;
  using tw_harness::queue::BatchEvent;
  using tw_harness::queue::CancelMode;
  using tw_harness::queue::EventQueue;
  using tw_harness::queue::FlushBatch;
  using tw_harness::queue::QueuedEvent;
  run([&]() -> asio::awaitable<void> {
    AgentPool pool = pool_of(1);
    EventQueue queue(tw_harness::config::DedupMode::Queue, 3600s, clock);
    auto queued = [&](std::string id) { return QueuedEvent{pool_event(std::move(id)), "@mention", kPoolConv, clock.now(), kPoolChannel}; };
    // Turn A ran from 100 and was interrupted by B; its batch waits for the
    // merged re-prompt, with C (an ordinary waiting mention) beside it.
    tw_harness::pool::TaskMeta ended;
    ended.work_started = at_second(100);
    ended.merging = {"b"};
    queue.push(queued("a"));
    auto batch = queue.flush_next();
    CO_ASSERT_TRUE(batch);
    queue.push(queued("b"));
    queue.push(queued("c"));
    queue.requeue_as_cancelled(std::move(*batch), CancelMode::Supersede);
    queue.mark_complete(kPoolConv);
    pool.note_turn_end(kPoolConv, ended, true, at_second(101));
    CO_ASSERT_TRUE(pool.merges.contains(kPoolConv));

    // A cancel sent before that work began reaches nothing.
    EXPECT_EQ(tw_harness::pool::signal_owner_control(pool, kPoolConv, ControlSignal{}, 99), OwnerSignalOutcome::NotAimed);
    EXPECT_EQ(tw_harness::pool::signal_owner_control(pool, kPoolConv, ControlSignal{}, 101),
              OwnerSignalOutcome::WorkCancelled);
    pool.drop_cancelled_work(queue);
    EXPECT_TRUE(pool.merges.empty());
    EXPECT_EQ(pool.dropped_unanswered, std::vector<std::string>{"b"});
    auto next = queue.flush_next();
    CO_ASSERT_TRUE(next);
    EXPECT_TRUE(next->cancelled_events.empty());
    CO_ASSERT_EQ(next->events.size(), 1u);
    EXPECT_EQ(next->events[0].event.id, "c");
    EXPECT_FALSE(next->cancel_mode);

    // A merged re-prompt that does start continues the interrupted work.
    queue.mark_complete(kPoolConv);
    queue.push(queued("d"));
    auto d = queue.flush_next();
    CO_ASSERT_TRUE(d);
    queue.requeue_as_cancelled(std::move(*d), CancelMode::Supersede);
    queue.mark_complete(kPoolConv);
    pool.note_turn_end(kPoolConv, ended, true, at_second(103));
    auto merged = queue.flush_next();
    CO_ASSERT_TRUE(merged);
    TaskMeta meta;
    pool.stamp_dispatch(meta, *merged, at_second(104));
    EXPECT_EQ(meta.work_started, at_second(100));
    EXPECT_FALSE(meta.previous_end);
    EXPECT_TRUE(pool.merges.empty());
    // A new batch's work begins at its dispatch, after the scope's last turn.
    FlushBatch fresh{{BatchEvent{pool_event("e"), "@mention", clock.now()}}, {}, kPoolConv, kPoolChannel, std::nullopt};
    TaskMeta next_meta;
    pool.stamp_dispatch(next_meta, fresh, at_second(105));
    EXPECT_EQ(next_meta.work_started, at_second(105));
    EXPECT_EQ(next_meta.previous_end, at_second(103));
  });
}

TEST_F(Pool, NativeSteerAcknowledgements) {
  run([&]() -> asio::awaitable<void> {
    auto [events_tx, events_rx] = rt::unbounded_channel<tw_harness::pool::SteerAckEvent>();
    auto [answered_tx, answered_rx] = rt::oneshot<SteerAck>();
    auto [dropped_tx, dropped_rx] = rt::oneshot<SteerAck>();
    (void)answered_tx.send(SteerAck::success("s"));
    dropped_tx = {};
    co_await tw_harness::pool::try_native_steer("e1", kThreadA, kPoolChannel, std::move(answered_rx), events_tx);
    co_await tw_harness::pool::try_native_steer("e2", kThreadA, kPoolChannel, std::move(dropped_rx), events_tx);
    auto first = events_rx.try_recv();
    auto second = events_rx.try_recv();
    CO_ASSERT_TRUE(first);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(first->ack, SteerAck::success("s"));
    EXPECT_EQ(second->event_id, "e2");
    EXPECT_EQ(second->ack, std::nullopt);
  });
}

}  // namespace
