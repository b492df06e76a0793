// Admission, dispatch and turn results on the main loop, with in-memory
// agents on a manual clock. The prompt tasks dispatch starts are never run
// here: what is checked is which agent each batch went to and what the pool
// and the queue recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../pool/pool_fixture.hpp"
#include "../test_support.hpp"
#include "support/factories.hpp"
#include "tw_harness/control/admission.hpp"
#include "tw_harness/control/dispatch.hpp"
#include "tw_harness/control/inbound_author_gate.hpp"
#include "tw_harness/control/results.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tw_harness;
using nlohmann::json;
using Mode = config::MultipleEventHandling;
namespace rt = platform::rt;

const auto kAdmissionChannel = *platform::uuid::Uuid::parse("11111111-1111-1111-1111-111111111111");
const auto kAdmissionOther = *platform::uuid::Uuid::parse("22222222-2222-2222-2222-222222222222");

// Drives the main loop's steps by hand: message builds an event, admit pushes it onto a queue, and
// the result of the push decides on steering or interrupting. The clock, the executor and the
// helpers that build agents and turns come from the base fixture.
class Main : public pool_test::PoolFixture {
 protected:
  tw_test::KeyPair agent_keys = tw_test::agent_keys();
  tw_test::KeyPair owner = tw_test::owner_keys();
  tw_test::KeyPair someone = tw_test::agent_keys();
  std::shared_ptr<pool::PromptContext> context;
  observer::ObserverHandle bus = observer::ObserverHandle::in_process(clock);
  // The channel is made in SetUp, hence the optionals. The receiver is kept beside the sender so
  // that the channel stays open; the acknowledgement test hands its events straight to
  // apply_steer_ack.
  std::optional<rt::Sender<pool::SteerAckEvent>> acks_tx;
  std::optional<rt::Receiver<pool::SteerAckEvent>> acks_rx;

  void SetUp() override {
    platform::http::ClientOptions o;
    // One second bounds any request that a tested path might make through this client.
    o.timeout = 1s;
    relay::RestClient rest("http://127.0.0.1:1", std::nullopt, *platform::http::Client::create(io.get_executor(), o),
                           agent_keys.secret, clock);
    // The context is shared with the turns that dispatch starts, but it holds only a pointer to
    // the clock, so it must not be used after the fixture is gone.
    context = std::make_shared<pool::PromptContext>(pool::PromptContext{.rest = rest, .keys = agent_keys.secret});
    context->clock = &clock;
    // Set explicitly because the dispatch test later switches the same context to Drop.
    context->dedup_mode = config::DedupMode::Queue;
    auto [tx, rx] = rt::unbounded_channel<pool::SteerAckEvent>();
    acks_tx = std::move(tx);
    acks_rx = std::move(rx);
  }

  // The queue reads the manual clock, so deadlines and holds move only when a test advances it.
  // SteerAcknowledgements passes the same 7200 s on when it expects an extended deadline.
  queue::EventQueue make_queue(config::DedupMode mode = config::DedupMode::Queue) {
    return queue::EventQueue(mode, 7200s, clock);
  }

  // The "h" tag comes first and names kAdmissionChannel, whatever scope the event is later pushed
  // to. The timestamp is the same for all events, so a test that needs one event older than
  // another advances the clock between the pushes.
  nostr::Event message(const tw_test::KeyPair& from, std::string text, nostr::Tags extra = {}) {
    nostr::Tags tags{{"h", kAdmissionChannel.to_string()}};
    for (auto& t : extra) tags.push_back(std::move(t));
    return tw_test::make_event(from, 9, std::move(text), std::move(tags), 1700000000);
  }

  // The author is passed apart from the event because it need not be the signer, as with a
  // workflow's message. Pushing uses up the ingress; the returned object then carries the event on
  // to steer_or_interrupt.
  QueuedNormalListenerEvent admit(queue::EventQueue& queue, const nostr::Event& e, const std::string& author,
                                  const scope::SessionScope& scope) {
    NormalListenerIngress ingress{relay::TwEvent{e, 0, scope.channel_id(), false}, author, "@mention"};
    return std::move(ingress).push(scope, queue, clock);
  }

  // Puts an event on the scope and takes it into a turn, so the scope is in flight.
  void in_flight(queue::EventQueue& queue, const scope::SessionScope& scope) {
    admit(queue, message(someone, "first"), someone.pubkey, scope);
    // A failed ASSERT leaves only this helper, not the calling test, and it compiles only because
    // the helper returns void.
    ASSERT_TRUE(queue.flush_next().has_value());
  }
};

}  // namespace

// Which thread an event's answer belongs in: only where one session serves
// a channel's threads (the channel policy outside direct messages).
TEST_F(Main, ReplyThreadOfAnEvent) {
  const std::string root(64, 'a');
  auto top = message(someone, "top");
  // A reply marker without a root marker: the event replied to then counts as the root, so the
  // expected thread is this id.
  auto reply = message(someone, "reply", {{"e", root, "", "reply"}});
  struct Case {
    const char* what;
    config::SessionPolicy policy;
    bool dm;
    const nostr::Event* event;
    std::optional<std::string> thread;
  };
  // Only the second row yields a thread. The last two use the same reply and differ from it in one
  // setting each, so each setting is shown to be enough to suppress the thread.
  const std::vector<Case> cases = {
      {"top-level messages share one batch", config::SessionPolicy::Channel, false, &top, std::nullopt},
      {"a reply belongs in its root's thread", config::SessionPolicy::Channel, false, &reply, root},
      {"direct messages keep one batch", config::SessionPolicy::Channel, true, &reply, std::nullopt},
      {"thread sessions are one thread already", config::SessionPolicy::Thread, false, &reply, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_thread_of(c.policy, c.dm, *c.event), c.thread) << c.what;
}

TEST_F(Main, PushAndTheMultipleEventTable) {
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  // Who wrote the new event: the owner, someone else, or the relay on behalf
  // of a workflow owned by the owner or by someone else (the author is then
  // what the gate makes of the signed event, not a value handed in).
  enum class From { Owner, Someone, OwnersWorkflow, OthersWorkflow };
  // Signs both kinds of workflow event, and its public key is what the gate is given as the
  // relay's key.
  const tw_test::KeyPair relay_keys = tw_test::seeded_keys(41);
  // One row is one attempt to reach a turn. Without a running turn nothing is sent in any mode; in
  // OwnerInterrupt mode an unknown owner also means nothing is sent, even when the owner wrote the
  // event.
  struct Case {
    Mode mode;
    bool running;
    From from;
    bool owner_known;
    const char* want;  // "none", "interrupt", "steer"
  } cases[] = {
      {Mode::Queue, false, From::Owner, true, "none"},       {Mode::Queue, true, From::Owner, true, "none"},
      {Mode::Interrupt, false, From::Someone, true, "none"}, {Mode::Interrupt, true, From::Someone, true, "interrupt"},
      {Mode::OwnerInterrupt, true, From::Owner, true, "interrupt"},
      {Mode::OwnerInterrupt, true, From::OwnersWorkflow, true, "interrupt"},
      {Mode::OwnerInterrupt, true, From::OthersWorkflow, true, "none"},
      {Mode::OwnerInterrupt, true, From::Someone, true, "none"},
      {Mode::OwnerInterrupt, true, From::Owner, false, "none"},
      {Mode::OwnerInterrupt, true, From::OwnersWorkflow, false, "none"},
      {Mode::Steer, false, From::Someone, true, "none"},     {Mode::Steer, true, From::Someone, true, "steer"},
  };
  for (const auto& c : cases) {
    AgentPool pool = pool_of(1);
    auto queue = make_queue();
    std::optional<rt::Receiver<SteerRequest>> steer_rx;
    rt::OneshotReceiver<ControlSignal> control_rx;
    // The queue and the pool must agree on a running turn: in_flight marks the scope in the queue,
    // and running puts the turn into the pool together with the receivers that the checks below
    // read.
    if (c.running) {
      in_flight(queue, scope);
      running(pool, 0, scope, &steer_rx, &control_rx);
    }
    nostr::Event e;
    switch (c.from) {
      case From::Owner: e = message(owner, "new"); break;
      case From::Someone: e = message(someone, "new"); break;
      case From::OwnersWorkflow:
      case From::OthersWorkflow: {
        // The signer is the same in both workflow rows and only the owner tag differs, so the
        // different results come from the tag.
        const std::string& workflow_owner = c.from == From::OwnersWorkflow ? owner.pubkey : someone.pubkey;
        e = message(relay_keys, "new",
                    {{"tw:workflow", "true"}, {"tw:workflow-owner", workflow_owner},
                     {"tw:workflow-mention", agent_keys.pubkey}});
        break;
      }
    }
    // Each row goes through the gate, so the author used for the decision is derived from the
    // signed event.
    const std::string author = inbound_author_gate::effective_prompt_author(e, relay_keys.pubkey, agent_keys.pubkey);
    // The push comes first because a steer takes the event back out of the queue, which it can do
    // only once the event is there.
    auto queued = admit(queue, e, author, scope);
    EXPECT_TRUE(queued.queued);
    EXPECT_EQ(queued.event_id, e.id);
    const std::optional<std::string> owner_hex = c.owner_known ? std::optional(owner.pubkey) : std::nullopt;
    // Uses up the queued event, so its id and flag have to be checked before this call.
    std::move(queued).steer_or_interrupt(io.get_executor(), c.mode, owner_hex, pool, queue, *acks_tx);
    std::string got = "none";
    if (c.running) {
      // The control signal is tried first and the steer channel only when there is none, so a row
      // gives one answer.
      if (auto signal = control_rx.try_recv()) {
        EXPECT_EQ(signal->kind, ControlSignal::Kind::Interrupt);
        got = "interrupt";
      } else if (steer_rx->try_recv()) {
        got = "steer";
      }
    }
    EXPECT_EQ(got, c.want) << config::spelling(c.mode) << " running=" << c.running
                           << " from=" << static_cast<int>(c.from) << " known=" << c.owner_known;
    // The event stays in the queue, except a steer that withholds it.
    EXPECT_EQ(queue.pending_count(scope), got == "steer" ? 0u : 1u);
  }
}

TEST_F(Main, DropModeRefusesAnEventOfARunningScope) {
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  AgentPool pool = pool_of(1);
  auto queue = make_queue(config::DedupMode::Drop);
  in_flight(queue, scope);
  std::optional<rt::Receiver<SteerRequest>> steer_rx;
  running(pool, 0, scope, &steer_rx);
  // The scope has a turn in flight, and in Drop mode that makes the push refuse the event instead
  // of letting it wait.
  auto queued = admit(queue, message(someone, "dropped"), someone.pubkey, scope);
  EXPECT_FALSE(queued.queued);
  // Steer mode would otherwise reach the running turn, so this shows that a refused event is not
  // delivered by another way.
  std::move(queued).steer_or_interrupt(io.get_executor(), Mode::Steer, owner.pubkey, pool, queue, *acks_tx);
  EXPECT_FALSE(steer_rx->try_recv());
  EXPECT_EQ(queue.pending_count(scope), 0u);
}

TEST_F(Main, SteerTextAndTheFallbacks) {
  // Starts before the steers so that the fallback's log line is among the records read at the end.
  platform::log::CaptureGuard logs;
  const auto e = message(someone, "are you there?");
  // The notice, the wrapper and the closing note are pinned word for word. The inner block comes
  // from format_event_block on both sides, so its own layout is not tested here.
  EXPECT_EQ(native_steer_text(kAdmissionChannel, e, "@mention"),
            "<new-message-arrived-while-you-were-working>\n\n</new-message-arrived-while-you-were-working>\n\n"
            "<tw-event type=\"@mention\">\n" +
                queue::format_event_block(kAdmissionChannel, std::nullopt, e, nullptr) +
                "\n</tw-event>\n\n"
                "Note: A new message arrived while you were working. Continue your in-progress work and incorporate "
                "the new message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.");

  // A second steer before the turn took the first: the channel is full, so
  // the turn is cancelled and re-prompted with both.
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  AgentPool pool = pool_of(1);
  auto queue = make_queue();
  in_flight(queue, scope);
  std::optional<rt::Receiver<SteerRequest>> steer_rx;
  rt::OneshotReceiver<ControlSignal> control_rx;
  // The steer receiver is never read in this test, so the first request stays in the channel and
  // fills it.
  running(pool, 0, scope, &steer_rx, &control_rx);
  auto first = admit(queue, message(someone, "one"), someone.pubkey, scope);
  std::move(first).steer_or_interrupt(io.get_executor(), Mode::Steer, std::nullopt, pool, queue, *acks_tx);
  // The first steer was accepted, so the turn must not be cancelled for it.
  EXPECT_FALSE(control_rx.try_recv().has_value());
  auto second = admit(queue, message(someone, "two"), someone.pubkey, scope);
  std::move(second).steer_or_interrupt(io.get_executor(), Mode::Steer, std::nullopt, pool, queue, *acks_tx);
  auto signal = control_rx.try_recv();
  ASSERT_TRUE(signal.has_value());
  // The kind tells this cancellation apart from an interrupt: the turn is stopped in order to be
  // prompted again with the new message.
  EXPECT_EQ(signal->kind, ControlSignal::Kind::Steer);
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message != "non-cancelling steer not accepted: falling back to cancel+merge") continue;
    logged = true;
    // Fields are read by position, so this line depends on the order in which the log call lists
    // them.
    EXPECT_EQ(r.fields.at(1).value, "Transport(\"no available capacity\")");
  }
  EXPECT_TRUE(logged);
  // The first is withheld, the second waits in the queue.
  EXPECT_EQ(queue.pending_count(scope), 1u);
}

TEST_F(Main, SteerAcknowledgements) {
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  // Success drops the withheld event and extends the turn. Every other answer returns the event to
  // the queue, but only a missing method or a transport fault also cancels the turn; an agent that
  // is merely busy, a turn that ended first, or no answer at all leaves it alone.
  struct Case {
    const char* name;
    // Empty stands for a steer whose answer never came.
    std::optional<pool::SteerAck> ack;
    std::size_t pending_after;  // the steered event back in the queue or not
    // Whether the running turn gets a control signal.
    bool fallback;
    bool extended;
  } cases[] = {
      {"success", pool::SteerAck::success("sess-1"), 0, false, true},
      {"method not found", pool::SteerAck::err(pool::SteerError::agent_error(-32601, "Method not found")), 1, true, false},
      {"other agent error", pool::SteerAck::err(pool::SteerError::agent_error(-32000, "busy")), 1, false, false},
      {"transport", pool::SteerAck::err(pool::SteerError::transport("closed")), 1, true, false},
      {"turn ended first", pool::SteerAck::prompt_completed_neutral(), 1, false, false},
      {"no answer", std::nullopt, 1, false, false},
  };
  for (const auto& c : cases) {
    AgentPool pool = pool_of(1);
    auto queue = make_queue();
    in_flight(queue, scope);
    std::optional<rt::Receiver<SteerRequest>> steer_rx;
    rt::OneshotReceiver<ControlSignal> control_rx;
    running(pool, 0, scope, &steer_rx, &control_rx);
    auto queued = admit(queue, message(someone, "steer me"), someone.pubkey, scope);
    const std::string id = queued.event_id;
    std::move(queued).steer_or_interrupt(io.get_executor(), Mode::Steer, std::nullopt, pool, queue, *acks_tx);
    // Must hold before the acknowledgement is applied, or a count of 1 afterwards would not show
    // that the event was given back.
    ASSERT_EQ(queue.pending_count(scope), 0u) << c.name;  // withheld
    // Read before the clock moves, so that an extension counted from the later instant differs
    // from it.
    const auto deadline = queue.in_flight_deadline(scope);
    clock.advance(60s);
    apply_steer_ack(pool::SteerAckEvent{id, scope, kAdmissionChannel, c.ack}, queue, pool, 7200, io.get_executor(), *context);
    EXPECT_EQ(queue.pending_count(scope), c.pending_after) << c.name;
    EXPECT_EQ(control_rx.try_recv().has_value(), c.fallback) << c.name;
    EXPECT_EQ(queue.in_flight_deadline(scope) != deadline, c.extended) << c.name;
    if (c.extended) {
      // The deadline is counted anew from the moment of the acknowledgement, 60 s after the steer,
      // and lies 100 s beyond the 7200 s passed in.
      EXPECT_EQ(queue.in_flight_deadline(scope), clock.now() + 7300s);
      // The delivery is recorded under the event's id and the session named in the
      // acknowledgement, not under the scope.
      EXPECT_EQ(pool.task_meta.begin()->second.successful_steers,
                (std::set<pool::SuccessfulSteerDelivery>{{id, "sess-1"}}));
    }
  }
  // A missing run id is handled like a missing method: the event is given back and the turn is
  // signalled. Releasing and dropping exclude each other here.
  auto flags = steer_ack_flags(pool::SteerAck::err(pool::SteerError::expected_run_id_missing()));
  EXPECT_TRUE(flags.release_withheld && flags.signal_fallback && !flags.drop_withheld);
}

// ---------------------------------------------------------------- dispatch

TEST_F(Main, DispatchOldestFirstWithAffinityAndExhaustion) {
  platform::log::CaptureGuard logs;
  // Two agents for three scopes, so the scope that comes last finds none.
  AgentPool pool = pool_of(2);
  auto queue = make_queue();
  const auto a = SessionScope::conversation(kAdmissionChannel);
  const auto b = SessionScope::conversation(kAdmissionOther);
  // The same channel as a but a scope of its own, so the two are queued and dispatched separately.
  const auto c = SessionScope::thread(kAdmissionChannel, std::string(64, 'c'));
  // b first, then a and c at the same instant (map order decides: a before c).
  auto eb = message(someone, "b");
  NormalListenerIngress{relay::TwEvent{eb, 0, kAdmissionOther, false}, someone.pubkey, "t"}.push(b, queue, clock);
  clock.advance(1s);
  // The root marker differs from the reply marker, so the thread checked below can only have come
  // from the root.
  admit(queue, message(someone, "a", {{"e", std::string(64, 'f'), "", "root"}, {"e", std::string(64, 'd'), "", "reply"}}),
        someone.pubkey, a);
  admit(queue, message(someone, "c"), someone.pubkey, c);
  // Slot 1 owns a's session: a goes there although slot 0 is idle too.
  own(pool, 1, a, "sa");
  pool::Instant last{};
  // The result has one entry for each turn started, in dispatch order: b waited longest, then a.
  // The scope without an agent has no entry.
  auto typing = dispatch_pending(pool, queue, context, last, bus);
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0].scope, b);
  EXPECT_EQ(typing[1].scope, a);
  EXPECT_EQ(typing[1].thread.root, std::string(64, 'f'));
  EXPECT_EQ(last, clock.now());
  // Gathered by slot because the order of task_meta follows the task ids, which say nothing about
  // the slot.
  std::map<std::uint32_t, SessionScope> claimed;
  for (const auto& [id, meta] : pool.task_meta) {
    claimed.emplace(meta.slot, *meta.scope);
    EXPECT_TRUE(meta.batch.has_value());  // queue dedup keeps a copy
    EXPECT_EQ(platform::uuid::Uuid::parse(meta.turn_id)->version(), 4);
    // A turn that serves a scope can be both cancelled and steered; the heartbeat test checks that
    // a heartbeat has neither sender.
    EXPECT_TRUE(meta.control_tx && meta.steer_tx);
  }
  EXPECT_EQ(claimed, (std::map<std::uint32_t, SessionScope>{{0, b}, {1, a}}));
  // No agent left for c: back in the queue with its instant, not in flight.
  EXPECT_FALSE(queue.is_in_flight(c));
  // The event was taken out and put back. No backoff is set, since a lack of agents is no failure
  // of the batch and it may go out as soon as one is free.
  EXPECT_EQ(queue.pending_count(c), 1u);
  EXPECT_EQ(queue.backoff_until(c), std::nullopt);
  bool affinity = false, exhausted = false;
  for (const auto& r : logs.records()) {
    // Looks at the claim of slot 1 only, the one that owned a's session; the flag is read by its
    // position among the fields.
    if (r.message == "agent_claimed" && r.fields.at(0).value == "1") affinity = r.fields.at(3).value == "true";
    if (r.message == "pool_exhausted") exhausted = r.fields.at(0).key == "pending_channels";
  }
  EXPECT_TRUE(affinity);
  EXPECT_TRUE(exhausted);
  // Drop dedup keeps the batch copy too: a turn that dies without a result
  // has its batch retried in either mode.
  AgentPool other = pool_of(1);
  auto drop_queue = make_queue(config::DedupMode::Drop);
  admit(drop_queue, message(someone, "x"), someone.pubkey, a);
  context->dedup_mode = config::DedupMode::Drop;
  // Dispatch is given no observer here and must work without one.
  dispatch_pending(other, drop_queue, context, last, std::nullopt);
  ASSERT_EQ(other.task_meta.size(), 1u);
  EXPECT_TRUE(other.task_meta.begin()->second.batch.has_value());
}

TEST_F(Main, BusyThreadOwnerHoldsThenForks) {
  platform::log::CaptureGuard logs;
  AgentPool pool = pool_of(2);
  auto queue = make_queue();
  const auto thread = SessionScope::thread(kAdmissionChannel, std::string(64, 'a'));
  const auto conversation = SessionScope::conversation(kAdmissionOther);
  // Slot 0 owns both the thread's and the conversation's session and is made busy below, while
  // slot 1 stays idle. The two scopes can therefore be compared under the same conditions.
  own(pool, 0, thread, "s");
  own(pool, 0, conversation, "c");
  running(pool, 0, SessionScope::thread(kAdmissionChannel, std::string(64, 'b')));  // the owner is busy
  admit(queue, message(someone, "t"), someone.pubkey, thread);
  pool::Instant last{};
  // Nothing starts although slot 1 is idle: the thread waits for the agent that knows its session.
  // Its event goes back to the queue and the scope is not left in flight.
  EXPECT_TRUE(dispatch_pending(pool, queue, context, last, bus).empty());
  EXPECT_EQ(queue.pending_count(thread), 1u);
  EXPECT_FALSE(queue.is_in_flight(thread));
  // A conversation never waits for its busy owner.
  admit(queue, message(someone, "c"), someone.pubkey, conversation);
  // This pass meets the held thread a second time, at the same instant, and starts only the
  // conversation, on slot 1.
  auto now = dispatch_pending(pool, queue, context, last, bus);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].scope, conversation);
  // Give the conversation's agent back; 10 s after the first hold the thread forks onto it.
  for (auto& [id, meta] : pool.task_meta)
    if (meta.scope == conversation) pool.slots[1] = agent(1);
  // The loop above finds the turn through this entry, so the entry may go only after the agent is
  // back in its slot. Both changes are needed for slot 1 to count as idle.
  std::erase_if(pool.task_meta, [&](const auto& m) { return m.second.scope == conversation; });
  // Exactly the timeout, so the hold ends when 10 s are reached and not only once they are
  // exceeded.
  clock.advance(10s);
  auto forked = dispatch_pending(pool, queue, context, last, bus);
  ASSERT_EQ(forked.size(), 1u);
  EXPECT_EQ(forked[0].scope, thread);
  std::vector<std::string> kinds;
  std::vector<json> payloads;
  for (const auto& e : bus.snapshot()) {
    kinds.push_back(e.kind);
    payloads.push_back(e.payload_value());
    // The events name the thread's channel and no agent of their own; the busy owner is given in
    // the payload instead.
    EXPECT_EQ(e.channel_id, kAdmissionChannel.to_string());
    EXPECT_EQ(e.agent_index, std::nullopt);
  }
  // One event for each pass: two holds, then the fork.
  EXPECT_EQ(kinds, (std::vector<std::string>{"busy_owner_hold", "busy_owner_hold", "busy_owner_hold_forked"}));
  // The scope appears as its telemetry label with eight characters of the root. The first hold has
  // lasted 0 s.
  EXPECT_EQ(payloads[0], (json{{"scope", "thread:aaaaaaaa"}, {"ownerIndex", 0}, {"heldForSecs", 0.0}, {"timeoutSecs", 10.0}}));
  EXPECT_EQ(payloads[2], (json{{"scope", "thread:aaaaaaaa"}, {"ownerIndex", 0}, {"heldForSecs", 10.0}}));
  // Each dispatch pass meets the hold again: the INFO line is said once, when it begins.
  std::size_t hold_lines = 0;
  for (const auto& r : logs.records())
    if (r.message == "busy-owner hold: thread session owner busy; awaiting its return" &&
        r.level == platform::log::Level::info)
      ++hold_lines;
  EXPECT_EQ(hold_lines, 1u);
  EXPECT_TRUE(acp_test::logged(logs, "busy-owner hold expired: forking fresh session on an idle worker"));
}

TEST_F(Main, HeartbeatPromptAndSkips) {
  platform::log::CaptureGuard logs;
  using std::chrono::system_clock;
  // 1700000000 s after the epoch is 2023-11-14 22:13:20 UTC, and the extra 250 ms show that the
  // prompt prints milliseconds.
  const auto at = system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  const std::string prompt = builtin_heartbeat_prompt(at);
  EXPECT_TRUE(prompt.starts_with("[System: Heartbeat]\nTime: 2023-11-14T22:13:20.250+00:00\n\nYou have been awakened"));
  EXPECT_TRUE(prompt.ends_with("Do not invent work: only act on items surfaced by the feed commands."));
  // Together with the checked start and end, the count of line ends guards the length of the
  // middle part.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 16);

  auto queue = make_queue();
  // Hides the fixture's in_flight method inside this test, so events are queued here with admit
  // alone.
  bool in_flight = false;
  pool::Instant last{};
  // The pool pointer is null while the pool is not ready, so this tick has to stop before it looks
  // at any agent.
  heartbeat_tick(false, nullptr, queue, context, last, bus, in_flight);
  EXPECT_TRUE(acp_test::logged(logs, "heartbeat_skipped_pool_not_ready"));
  AgentPool pool = pool_of(1);
  // Events waiting: dispatched instead of a heartbeat.
  admit(queue, message(someone, "x"), someone.pubkey, SessionScope::conversation(kAdmissionChannel));
  // The waiting event takes the only agent, so the one entry returned belongs to an ordinary turn.
  EXPECT_EQ(heartbeat_tick(true, &pool, queue, context, last, bus, in_flight).size(), 1u);
  EXPECT_TRUE(acp_test::logged(logs, "heartbeat_skipped_events"));
  // The flag speaks of heartbeat turns only; the turn just started must not set it.
  EXPECT_FALSE(in_flight);
  // Every agent busy.
  heartbeat_tick(true, &pool, queue, context, last, bus, in_flight);
  // The queue is empty by now and the only agent is out, so this skip can come from nothing but
  // the busy pool.
  EXPECT_TRUE(acp_test::logged(logs, "heartbeat_skipped_busy"));
  // An idle agent: one heartbeat turn, none while it runs.
  pool.slots[0] = agent(0);
  heartbeat_tick(true, &pool, queue, context, last, bus, in_flight);
  EXPECT_TRUE(in_flight);
  EXPECT_TRUE(acp_test::logged(logs, "heartbeat_fired"));
  pool.slots[0] = agent(0);
  // The agent is back in its slot but the flag is still set, so the flag alone has to prevent a
  // second heartbeat. The agent staying in the slot shows that none was claimed.
  dispatch_heartbeat(pool, context, in_flight);
  EXPECT_TRUE(pool.slots[0].has_value());
  std::size_t heartbeats = 0;
  for (const auto& [id, meta] : pool.task_meta) {
    // The event's turn from the earlier tick is still listed; it has a scope, which a heartbeat
    // has not.
    if (meta.scope) continue;
    ++heartbeats;
    // A heartbeat belongs to no channel, cannot be steered or cancelled through these senders, and
    // has no batch to retry.
    EXPECT_FALSE(meta.channel || meta.control_tx || meta.steer_tx || meta.batch);
  }
  EXPECT_EQ(heartbeats, 1u);
}

// ---------------------------------------------------------------- results

namespace {

// Feeds hand-made turn results to handle_prompt_result. pool_with_turn provides the agent that is
// out, take provides the batch and marks its scope in flight, and state collects what the handler
// may change; the tests then read the pool, the queue, the circuits and the bus.
class Results : public Main {
 protected:
  // Stops the respawn tasks the table started (they fail to start their agent).
  void co_spawn_shutdown() {
    // Waits for the tasks to end, so the tests call it last, while the channel and the clock those
    // tasks use still exist.
    run([&]() -> boost::asio::awaitable<void> { co_await respawns->shutdown(); });
  }

  // One entry per slot. Tests replace the vector between rows, so that crashes of one row do not
  // count towards the next.
  std::vector<pool::SlotCircuit> circuits = std::vector<pool::SlotCircuit>(1);
  std::set<platform::uuid::Uuid> removed;
  // Starts as true so that it can be seen whether a result clears it.
  bool heartbeat_in_flight = true;
  std::optional<rt::Sender<pool::RespawnResult>> respawn_tx;
  std::optional<rt::Receiver<pool::RespawnResult>> respawn_rx;
  std::unique_ptr<rt::TaskSet<void>> respawns;
  std::optional<relay::RestClient> no_rest;
  pool::RespawnSettings settings;
  // The maximum of 600 s is the figure that the hard-timeout messages below repeat; changing it
  // here changes the expected texts.
  config::Config config = *config::Config::from_cli(
      tw_harness_test::argv_of(
          {"--relay-url", "ws://127.0.0.1:1", "--max-turn-duration", "600", "--idle-timeout", "300"}),
      tw_harness_test::env_of({{"TW_PRIVATE_KEY", tw_harness_test::kSecretHex}}));

  void SetUp() override {
    Main::SetUp();
    auto [tx, rx] = rt::channel<pool::RespawnResult>(4);
    respawn_tx = std::move(tx);
    respawn_rx = std::move(rx);
    respawns = std::make_unique<rt::TaskSet<void>>(io.get_executor());
    // No program is there to start, so no real agent process comes into being. The tests judge a
    // replacement by the empty slot and the pending flag.
    settings.agent_command = "/nonexistent/tw-agent-for-tests";
    settings.client_options.clock = &clock;
  }

  // Changes to the heartbeat flag and the circuits made through this object are read back from the
  // fixture. The tests build it after replacing the circuits, and anew for each later handler.
  ResultHandling state() {
    return ResultHandling{.executor = io.get_executor(),
                          .heartbeat_in_flight = heartbeat_in_flight,
                          .removed_channels = removed,
                          .circuits = circuits,
                          .respawn_tx = *respawn_tx,
                          .respawn_tasks = *respawns,
                          .observer = bus_opt,
                          .rest = no_rest,
                          .clock = &clock,
                          .respawn = &settings};
  }
  // A copy of the handle that feeds the same bus, which is why turn_errors can read from bus what
  // the handler sent through this one.
  std::optional<observer::ObserverHandle> bus_opt = bus;

  // A pool whose slot 0 agent is out in a turn of `scope` (or a heartbeat).
  AgentPool pool_with_turn(std::optional<SessionScope> scope) {
    AgentPool pool = pool_of(1);
    // An agent in a turn is not in its slot; handling the result has to put it back or replace it.
    pool.slots[0].reset();
    TaskMeta meta;
    meta.slot = 0;
    meta.scope = scope;
    if (scope) meta.channel = scope->channel_id();
    // The default task id is enough, as this pool has a single turn. The case with two turns gives
    // them different ids, because the map would ignore a second entry under the same key.
    pool.task_meta.emplace(rt::TaskId{}, std::move(meta));
    return pool;
  }

  // A batch of one event taken from the queue (the scope is then in flight).
  queue::FlushBatch take(queue::EventQueue& queue, const SessionScope& scope) {
    admit(queue, message(someone, "work"), someone.pubkey, scope);
    // Takes whatever the queue offers first, so no other scope may have an event waiting when this
    // is called.
    return *queue.flush_next();
  }

  std::vector<json> turn_errors() {
    std::vector<json> out;
    for (const auto& e : bus.snapshot())
      if (e.kind == "turn_error") out.push_back(e.payload_value());
    // Payloads in the order they were sent, so back() is the latest. The bus keeps the events of
    // earlier loop passes too.
    return out;
  }
};

pool::PromptOutcome outcome(pool::PromptOutcome::Kind kind) { return pool::PromptOutcome{.kind = kind}; }
pool::PromptOutcome failed(acp::AcpError e) {
  return pool::PromptOutcome{.kind = pool::PromptOutcome::Kind::Failed, .error = std::move(e)};
}
// The flag says whether the agent did something shortly before the limit; for a hard timeout it
// decides between a retry and dropping the batch.
pool::PromptOutcome timed_out(pool::PromptOutcome::Timeout t, bool active) {
  return pool::PromptOutcome{.kind = pool::PromptOutcome::Kind::TimedOut, .timeout = t, .recently_active = active};
}

}  // namespace

TEST_F(Results, OneRowPerOutcome) {
  using K = pool::PromptOutcome::Kind;
  using T = pool::PromptOutcome::Timeout;
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  // Requeued means that a retry is counted, Cancelled that the batch waits uncounted for the next
  // flush, Dropped that it is gone. The completed row is Requeued as well, because its result
  // still hands back a batch.
  enum class Q { Requeued, Cancelled, Dropped };
  // Transport faults, exits and timeouts replace the agent, while errors it reports itself and
  // JSON errors leave it in place. The text matters and not only the code: with -32603 "quota" is
  // retried but a 401 is dropped, and with -32002 only the lower-case "model not found" is
  // dropped.
  struct Case {
    const char* name;
    pool::PromptOutcome outcome;
    Q queue;
    bool respawned;
    // Empty when nothing may be sent to the bus. Otherwise the payload must match whole, so "code"
    // appears only for errors that the agent reported.
    std::optional<json> turn_error;
  } cases[] = {
      {"ok", outcome(K::Completed), Q::Requeued, false, std::nullopt},
      {"application error", failed(acp::AcpError::agent_reported("quota", -32603)), Q::Requeued, false,
       json{{"outcome", "error"}, {"error", "Agent reported error (code -32603): quota"}, {"code", -32603}}},
      {"authentication required", failed(acp::AcpError::agent_reported("Authentication required", -32000)),
       Q::Dropped, false,
       json{{"outcome", "error"}, {"error", "Agent reported error (code -32000): Authentication required"},
            {"code", -32000}}},
      {"json error", failed(acp::AcpError::json("bad")), Q::Requeued, false,
       json{{"outcome", "error"}, {"error", "JSON error: bad"}}},
      {"transport error", failed(acp::AcpError::io("broken pipe")), Q::Requeued, true,
       json{{"outcome", "error"}, {"error", "IO error: broken pipe"}}},
      {"process exited inside an error", failed(acp::AcpError::process_exited()), Q::Requeued, true,
       json{{"outcome", "error"}, {"error", "Agent process exited unexpectedly"}}},
      {"idle timeout inside an error", failed(acp::AcpError::idle_timeout(1500s)), Q::Requeued, true,
       json{{"outcome", "error"}, {"error", "Idle timeout: no agent activity for 1500s"}}},
      {"hard timeout inside an error", failed(acp::AcpError::hard_timeout(700s)), Q::Requeued, true,
       json{{"outcome", "error"}, {"error", "Hard turn timeout exceeded (silence 700s)"}}},
      {"cancel timeout inside an error", failed(acp::AcpError::cancel_timeout(2500ms)), Q::Requeued, true,
       json{{"outcome", "error"}, {"error", "Agent did not stop within 2.5s after cancellation"}}},
      {"project context", pool::PromptOutcome{.kind = K::ProjectContextIndeterminate, .text = "two homes"},
       Q::Requeued, false, json{{"outcome", "project_context_indeterminate"}, {"error", "two homes"}}},
      {"exited", outcome(K::Exited), Q::Requeued, true,
       json{{"outcome", "exited"}, {"error", "Agent process exited unexpectedly"}}},
      {"idle", timed_out(T::Idle, false), Q::Requeued, true,
       json{{"outcome", "idle_timeout"}, {"error", "Agent session timed out due to inactivity"}}},
      {"hard, silent", timed_out(T::Hard, false), Q::Dropped, true,
       json{{"outcome", "hard_timeout"},
            {"error", "Agent turn exceeded the maximum duration (600s): dead-lettered (no recent activity)"}}},
      {"hard, active", timed_out(T::Hard, true), Q::Requeued, true,
       json{{"outcome", "hard_timeout"},
            {"error", "Agent turn exceeded the maximum duration (600s): requeued for retry (recently active)"}}},
      {"cancelled", outcome(K::Cancelled), Q::Cancelled, false, std::nullopt},
      {"cancel drain", pool::PromptOutcome{.kind = K::CancelDrainTimeout, .drain = 2500ms}, Q::Cancelled, true,
       json{{"outcome", "cancel_drain_timeout"},
            {"error", "Agent did not stop within 2.5s after cancellation; the agent process is being replaced."}}},
      {"model not found", failed(acp::AcpError::agent_reported("model not found: x", -32002)), Q::Dropped, false,
       json{{"outcome", "error"}, {"error", "Agent reported error (code -32002): model not found: x"}, {"code", -32002}}},
      {"Model not found is no match", failed(acp::AcpError::agent_reported("Model not found", -32002)), Q::Requeued,
       false, json{{"outcome", "error"}, {"error", "Agent reported error (code -32002): Model not found"}, {"code", -32002}}},
      {"auth", failed(acp::AcpError::agent_reported("API Error: 401 nope", -32603)), Q::Dropped, false,
       json{{"outcome", "error"}, {"error", "Agent reported error (code -32603): API Error: 401 nope"}, {"code", -32603}}},
  };
  for (const auto& c : cases) {
    circuits = std::vector<pool::SlotCircuit>(1);
    auto queue = make_queue();
    AgentPool pool = pool_with_turn(scope);
    auto batch = take(queue, scope);
    // The bus is shared by all rows, so each row compares with the count before its own result.
    const auto before = bus.snapshot().size();
    pool::PromptResult result{agent(0), "turn-1", std::move(batch), scope, c.outcome};
    auto s = state();
    // False means that the loop can go on: the slot either has its agent back or a replacement is
    // on the way.
    EXPECT_FALSE(handle_prompt_result(pool, queue, config, std::move(result), s)) << c.name;
    EXPECT_TRUE(pool.task_meta.empty()) << c.name;
    EXPECT_FALSE(queue.is_in_flight(scope)) << c.name;
    // A retry count exists only after a counted requeue, which separates that case from both
    // others.
    EXPECT_EQ(queue.retry_count(scope).has_value(), c.queue == Q::Requeued) << c.name;
    // A cancelled batch waits for the next flush, which carries it as the interrupted part.
    if (c.queue == Q::Cancelled) {
      // No new message is needed: the flush returns the one cancelled event by itself, marked with
      // the Steer mode.
      auto next = queue.flush_next();
      EXPECT_TRUE(next && next->events.size() == 1 && next->cancel_mode == queue::CancelMode::Steer) << c.name;
    } else if (c.queue == Q::Dropped) {
      EXPECT_EQ(queue.pending_count(scope), 0u) << c.name;
    }
    // Either the agent is back or a replacement is pending, never both; the next line checks the
    // other half.
    EXPECT_EQ(pool.slots[0].has_value(), !c.respawned) << c.name;
    EXPECT_EQ(circuits[0].respawn_pending, c.respawned) << c.name;
    auto events = bus.snapshot();
    if (c.turn_error) {
      // Exactly one new event, asserted so that back() below refers to this row's.
      ASSERT_EQ(events.size(), before + 1) << c.name;
      EXPECT_EQ(events.back().kind, "turn_error");
      EXPECT_EQ(events.back().payload_value(), *c.turn_error) << c.name;
      EXPECT_EQ(events.back().turn_id, "turn-1");
      EXPECT_EQ(events.back().agent_index, 0u);
      EXPECT_EQ(events.back().channel_id, kAdmissionChannel.to_string());
    } else {
      EXPECT_EQ(events.size(), before) << c.name;
    }
  }
  co_spawn_shutdown();
}

// An agent that refused a session at its limit is replaced. Holding
// sessions of ours, it is no crash and the batch waits as it was (no retry
// counted); holding none, it refuses even a first one: a crash, and a retry.
TEST_F(Results, SessionLimitReplacesTheAgent) {
  platform::log::CaptureGuard capture;
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  const auto limit = failed(acp::AcpError::agent_reported("session/new: max sessions reached", -32602));
  for (const bool holds_sessions : {true, false}) {
    circuits = std::vector<pool::SlotCircuit>(1);
    auto queue = make_queue();
    AgentPool pool = pool_with_turn(scope);
    auto batch = take(queue, scope);
    pool::OwnedAgent full = agent(0);
    // A session for another channel: any session the agent holds shows that it could open them
    // before, even if none belongs to this scope.
    if (holds_sessions) full.session_state.sessions[SessionScope::conversation(kAdmissionOther)] = "s-1";
    auto s = state();
    EXPECT_FALSE(handle_prompt_result(pool, queue, config, pool::PromptResult{std::move(full), "turn-1", std::move(batch), scope, limit}, s));
    EXPECT_FALSE(pool.slots[0].has_value());
    EXPECT_TRUE(circuits[0].respawn_pending);
    // The replacement happens in both passes, but only the agent without sessions is charged with
    // a crash, which counts towards opening its circuit.
    EXPECT_EQ(circuits[0].crashes().size(), holds_sessions ? 0u : 1u);
    EXPECT_EQ(queue.pending_count(scope), 1u);
    // The event is pending in both passes; what differs is whether the attempt was counted against
    // it.
    EXPECT_EQ(queue.retry_count(scope).has_value(), !holds_sessions);
    // The turn error goes out in either case, also when the batch waits without a counted retry.
    EXPECT_EQ(turn_errors().back(), (json{{"outcome", "error"},
                                         {"error", "Agent reported error (code -32602): session/new: max sessions reached"},
                                         {"code", -32602}}));
  }
  EXPECT_EQ(acp_test::logged(capture, "respawning agent to free its sessions"), true);
  co_spawn_shutdown();
}

// The agent back from a turn: its session's last use is now. Back from
// closing sessions: into its slot without a turn's reports (the heartbeat
// flag untouched); exited meanwhile: replaced.
TEST_F(Results, LastUseAndAgentsBackFromClosingSessions) {
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  auto queue = make_queue();
  AgentPool pool = pool_with_turn(scope);
  pool::OwnedAgent used = agent(0);
  used.session_state.sessions[scope] = "s-1";
  used.session_state.owner_generations[scope] = 7;
  // Slot 0 and generation 7 agree with what the agent carries, so pool and agent name the same
  // owner of the session.
  pool.scope_owners()[scope] = {0, 7};
  auto s = state();
  // Moved before the result is handled, so that the expected last use differs from the time at
  // which everything was set up.
  clock.advance(5s);
  handle_prompt_result(pool, queue, config, pool::PromptResult{std::move(used), "turn-1", std::nullopt, scope, outcome(pool::PromptOutcome::Kind::Completed)}, s);
  ASSERT_TRUE(pool.slots[0]);
  EXPECT_EQ(pool.slots[0]->session_state.last_used.at(scope), clock.now());

  // Counted after the first result, so that only events from closing sessions could change it.
  const auto before = bus.snapshot().size();
  for (const auto kind : {pool::PromptOutcome::Kind::Completed, pool::PromptOutcome::Kind::Exited}) {
    circuits = std::vector<pool::SlotCircuit>(1);
    AgentPool closing = pool_of(1);
    closing.slots[0].reset();
    // Marks the task as one that closes sessions; it has no scope, just as a heartbeat has none,
    // so the marker and the result's source tell them apart.
    closing.task_meta.emplace(rt::TaskId{}, TaskMeta{.slot = 0, .closes_sessions = true});
    // Set again for each pass: the result of a heartbeat would clear it, this one must not.
    heartbeat_in_flight = true;
    auto s2 = state();
    EXPECT_FALSE(handle_prompt_result(closing, queue, config, pool::PromptResult{agent(0), "", std::nullopt, pool::SessionClosesSource{}, outcome(kind)}, s2));
    EXPECT_TRUE(closing.task_meta.empty());
    EXPECT_TRUE(heartbeat_in_flight);
    // The agent returns to its slot when the closing went through and is replaced when it exited,
    // as after a turn.
    EXPECT_EQ(closing.slots[0].has_value(), kind == pool::PromptOutcome::Kind::Completed);
    EXPECT_EQ(circuits[0].respawn_pending, kind == pool::PromptOutcome::Kind::Exited);
  }
  EXPECT_EQ(bus.snapshot().size(), before);  // no turn_error
  co_spawn_shutdown();
}

TEST_F(Results, RemovedChannelHeartbeatAndAllAgentsDead) {
  const auto scope = SessionScope::conversation(kAdmissionChannel);
  // A removed channel's batch is dropped whatever the outcome; the scope completes.
  removed.insert(kAdmissionChannel);
  auto queue = make_queue();
  AgentPool pool = pool_with_turn(scope);
  pool.task_meta.begin()->second.scope = scope;
  auto batch = take(queue, scope);
  auto s = state();
  handle_prompt_result(pool, queue, config,
                       pool::PromptResult{agent(0), "t", std::move(batch), scope, timed_out(pool::PromptOutcome::Timeout::Hard, false)}, s);
  // Nothing is requeued for a channel that is gone, yet the scope must still leave the in-flight
  // state, or it would stay blocked.
  EXPECT_EQ(queue.pending_count(scope), 0u);
  EXPECT_FALSE(queue.is_in_flight(scope));
  // The same silent hard timeout reads "dead-lettered" in the table above; the removed channel
  // takes precedence in the note.
  EXPECT_EQ(turn_errors().back()["error"], "Agent turn exceeded the maximum duration (600s): batch dropped (channel removed)");
  removed.clear();

  // A heartbeat: the flag clears, its error has no channel, and without a batch the note says so.
  AgentPool beat = pool_with_turn(std::nullopt);
  auto s2 = state();
  // The recently active flag would mean a retry for a batch. With no batch the note must not
  // promise one.
  handle_prompt_result(beat, queue, config,
                       pool::PromptResult{agent(0), "hb", std::nullopt, pool::HeartbeatSource{}, timed_out(pool::PromptOutcome::Timeout::Hard, true)}, s2);
  EXPECT_FALSE(heartbeat_in_flight);
  auto last = bus.snapshot().back();
  // A heartbeat has no scope, so there is no channel to name in its error.
  EXPECT_EQ(last.channel_id, std::nullopt);
  EXPECT_EQ(last.payload_value()["error"], "Agent turn exceeded the maximum duration (600s) (no batch to retry)");

  // Two slots: one busy, the other's agent exits with its circuit open: not yet dead.
  std::vector<pool::SlotCircuit> two(2);
  // The manual clock stands still, so the three crashes fall on the same instant.
  for (int i = 0; i < 3; ++i) (void)two[1].record_crash(clock);  // open
  circuits = std::move(two);
  AgentPool pair = pool_of(2);
  pair.slots[0].reset();
  pair.slots[1].reset();
  // Slot 0 is still out in a turn, which is what keeps the next result from being the end.
  pair.task_meta.emplace(rt::TaskId{1}, TaskMeta{.slot = 0});
  TaskMeta second;
  second.slot = 1;
  pair.task_meta.emplace(rt::TaskId{2}, std::move(second));
  auto s3 = state();
  // Slot 1 loses its agent and its open circuit allows no replacement, but the agent of slot 0 may
  // still return, so the answer is false.
  EXPECT_FALSE(handle_prompt_result(pair, queue, config,
                                    pool::PromptResult{agent(1), "x", std::nullopt, pool::HeartbeatSource{}, outcome(pool::PromptOutcome::Kind::Exited)}, s3));
  // Opens the circuit of the last slot before its agent exits.
  for (int i = 0; i < 3; ++i) (void)circuits[0].record_crash(clock);
  auto s4 = state();
  // Now no agent is idle, none is out and both circuits are open, so no slot can recover; true
  // tells the caller that every agent is dead.
  EXPECT_TRUE(handle_prompt_result(pair, queue, config,
                                   pool::PromptResult{agent(0), "y", std::nullopt, pool::HeartbeatSource{}, outcome(pool::PromptOutcome::Kind::Exited)}, s4));
  co_spawn_shutdown();
}
