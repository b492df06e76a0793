// session/prompt and the turn loop in process, against the fake provider.
#include "engine_fixture.hpp"

namespace {

using namespace tw_agent_test;
using tw_agent::UsageTotal;
using tw_test::LlmReply;

// Builds the whole error object, so EXPECT_EQ on an answer's "error" compares every member: an
// extra one in the answer fails the test just as a wrong code or message does.
json error_of(int code, const std::string& message) { return json{{"code", code}, {"message", message}}; }

}  // namespace

// Three ways a prompt is turned down with -32602: a session id nobody created, params without
// `prompt`, and a session that is already running. The checks at the end show that the refused
// prompts left no trace: one user item in the history and one request at the provider.
TEST(PromptRun, RefusedBeforeTheRun) {
  Engine e;
  std::string sid = e.add_session();
  e.start_prompt(1, json{{"sessionId", "ses_nope"}, {"prompt", json::array()}});
  EXPECT_EQ(e.await_reply(1)["error"], error_of(-32602, "session/prompt: unknown session"));
  e.start_prompt(2, json{{"sessionId", sid}});
  // The code is compared exactly, but only the start of the message is pinned, so the text behind
  // the field's name may change without breaking this test.
  EXPECT_EQ(e.await_reply(2)["error"]["code"], -32602);
  EXPECT_TRUE(e.await_reply(2)["error"]["message"].get<std::string>().starts_with("session/prompt: missing field `prompt`"))
      << e.await_reply(2).dump();
  // Busy: the second prompt is refused while the first runs on.
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(3, sid, "first");
  e.start_prompt(4, sid, "second");
  // The refusal of 4 is awaited before the answer of 3. Answers are looked up by request id, so
  // the order in which the two arrive does not matter here.
  EXPECT_EQ(e.await_reply(4)["error"], error_of(-32602, "session/prompt: prompt already in flight"));
  EXPECT_EQ(e.await_reply(3)["result"], json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(user_texts(e.session(sid).history), std::vector<std::string>{"first"});
  EXPECT_EQ(e.fake.requests().size(), 1u);
}

// Pins the exact sequence one successful run writes: five notifications, then the answer. A client
// can rely on the run id coming first and on the session's totals being out before the prompt is
// answered, so moving a send in the run breaks this test.
TEST(PromptRun, OrderOfNotificationsAndUsage) {
  Engine e;
  std::string sid = e.add_session();
  // Before this prompt: input 100 and a lost cached-input total.
  e.session(sid).input_tokens = UsageTotal{UsageTotal::Kind::Count, 100};
  // A Lost total can't be recovered by later counts: the reply below does report 7 cached tokens,
  // yet the session's total stays Lost and the field is left out of both usage notifications
  // instead of showing a number that is too low.
  e.session(sid).cached_input_tokens = UsageTotal{UsageTotal::Kind::Lost, 0};
  // Cached input counts as input: 43 + 7 = 50 for this reply, and with the session's earlier 100
  // that makes the 150 expected below. Output is 5, so "used" is 150 + 5 = 155.
  e.fake.add_reply(reply(anthropic_reply(
      "answer", {}, "end_turn", "pondering",
      json{{"input_tokens", 43}, {"cache_read_input_tokens", 7}, {"output_tokens", 5}})));
  e.start_prompt(1, sid, "hello");
  json answer = e.await_reply(1);
  EXPECT_EQ(answer["result"], json({{"stopReason", "end_turn"}}));
  auto all = e.lines();
  // Entries 0 to 4 are the notifications checked one by one below; the sixth line is the answer to
  // the prompt itself.
  ASSERT_EQ(all.size(), 6u);
  // 0: the run's id, before anything else of the run.
  json meta = all[0]["params"]["update"];
  ASSERT_TRUE(meta.contains("_meta"));
  std::string run_id = meta["_meta"]["goose"]["activeRunId"];
  EXPECT_TRUE(run_id.starts_with("run_"));
  // "run_" takes 4 of the 20 characters, which leaves 16 for the part that tells runs apart.
  EXPECT_EQ(run_id.size(), 20u);
  // 1: usage of the reply (session totals plus the run's), 2: thought, 3: message.
  EXPECT_EQ(all[1]["method"], "_goose/unstable/session/update");
  EXPECT_EQ(all[1]["params"]["update"]["accumulatedInputTokens"], 150);
  EXPECT_FALSE(all[1]["params"]["update"].contains("accumulatedCachedInputTokens"));
  EXPECT_EQ(all[2]["params"]["update"],
            json({{"sessionUpdate", "agent_thought_chunk"},
                  {"messageId", run_id + "-thought-1"},
                  {"content", {{"type", "text"}, {"text", "pondering"}}}}));
  // Thought and message ids are both built from the run id but numbered by kind, so the first
  // message is "-message-1" although a thought went out before it.
  EXPECT_EQ(all[3]["params"]["update"]["messageId"], run_id + "-message-1");
  EXPECT_EQ(all[3]["params"]["update"]["content"]["text"], "answer");
  // 4: the session's totals after the run, before the answer.
  json usage = all[4]["params"]["update"];
  EXPECT_EQ(all[4]["method"], "_goose/unstable/session/update");
  EXPECT_EQ(usage["accumulatedInputTokens"], 150);
  EXPECT_EQ(usage["accumulatedOutputTokens"], 5);
  EXPECT_EQ(usage["used"], 155);
  EXPECT_FALSE(usage.contains("accumulatedCachedInputTokens"));
  EXPECT_FALSE(usage.contains("accumulatedTotalTokens"));  // the reply had no total
  EXPECT_EQ(usage["model"], "claude-test");
  auto& s = e.session(sid);
  EXPECT_EQ(s.input_tokens.count, 150u);
  EXPECT_EQ(s.cached_input_tokens.kind, UsageTotal::Kind::Lost);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.active_run_id);
  // This is the input of the last reply alone, 43 + 7, not the session's running total of 150.
  EXPECT_EQ(s.last_input_tokens, 50u);
  EXPECT_EQ(s.task, "hello");
  // No skills: load_skill is not offered.
  EXPECT_EQ(e.fake.requests().at(0).body.find("load_skill"), std::string::npos);
}

// The rules for adding a run's total to the session's. None is neutral on either side, and Lost on
// either side makes the sum Lost, since a part of it is unknown. Two counts add up unless the sum
// doesn't fit.
TEST(PromptRun, UsageTotalsAddUp) {
  using K = UsageTotal::Kind;
  struct Case {
    UsageTotal session, run, sum;
  };
  // With 1 added, an unsigned 64-bit count would wrap round to 0 and look like a valid small
  // total. The last case expects Lost instead.
  const std::uint64_t max = UINT64_MAX;
  for (const Case& c : std::vector<Case>{
           {{K::Count, 100}, {K::Count, 50}, {K::Count, 150}},
           {{K::Lost, 0}, {K::Count, 7}, {K::Lost, 0}},
           {{K::Count, 1}, {K::Lost, 0}, {K::Lost, 0}},
           {{K::Count, 9}, {K::None, 0}, {K::Count, 9}},
           {{K::None, 0}, {K::Count, 4}, {K::Count, 4}},
           {{K::Count, max}, {K::Count, 1}, {K::Lost, 0}},
       }) {
    UsageTotal got = tw_agent::agent::add_total(c.session, c.run);
    EXPECT_EQ(got.kind, c.sum.kind);
    EXPECT_EQ(tw_agent::agent::known(got), tw_agent::agent::known(c.sum));
  }
}

// A run that ends in an error must still release its session. If `running` stayed set, the second
// prompt would be refused as already in flight, as PromptRun.RefusedBeforeTheRun shows for a busy
// session.
TEST(PromptRun, FailedRunKeepsHistoryAndTheSessionGoesOn) {
  Engine e;
  std::string sid = e.add_session();
  LlmReply bad = reply(R"({"error":"nope"})");
  bad.status = 400;
  e.fake.add_reply(bad);
  e.start_prompt(1, sid, "one");
  json failed = e.await_reply(1);
  EXPECT_EQ(failed["error"]["code"], -32603);
  // The prompt's user item goes into the history before the model is asked and is not taken back
  // when the call fails, so after the second run both "one" and "two" are there, without an
  // assistant item for the first.
  EXPECT_EQ(user_texts(e.session(sid).history), std::vector<std::string>{"one"});
  EXPECT_FALSE(e.session(sid).running);
  e.fake.add_reply(reply(anthropic_reply("fine")));
  e.start_prompt(2, sid, "two");
  EXPECT_EQ(e.await_reply(2)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(user_texts(e.session(sid).history), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(e.session(sid).task, "two");
}

// The cancel arrives after the session is claimed but before any request goes out. No reply is
// queued at the fake provider because none may be asked for; the prompt's text is still kept in
// the history.
TEST(PromptRun, CancelRightBehindThePromptCancelsIt) {
  Engine e;
  std::string sid = e.add_session();
  e.start_prompt(1, sid, "task");
  // Both in one write: the claim happened before the cancel is read.
  e.run_until([&] { return e.session(sid).running; });
  // co_spawn only queues the cancel here. It runs once await_reply drives the engine's io context
  // again, behind whatever the run has already queued there.
  asio::co_spawn(e.io, tw_agent::cancel_session(e.app, json{{"sessionId", sid}}), asio::detached);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  EXPECT_EQ(e.fake.requests().size(), 0u);
  EXPECT_EQ(user_texts(e.session(sid).history), std::vector<std::string>{"task"});
  EXPECT_TRUE(e.keepalives().empty());
  // No reply reported usage: no usage notification.
  for (const auto& m : e.lines()) EXPECT_NE(m.value("method", ""), "_goose/unstable/session/update");
}

// A reply cut off by the output limit is followed by a user item asking the model to go on, at
// most max_token_recoveries times. The tool call inside a cut reply is neither announced nor run,
// which is why no "tool_call" update may appear.
TEST(TurnLoop, OutputLimitCutsAndContinuations) {
  Engine e([](tw_agent::Config& c) { c.max_token_recoveries = 3; });
  std::string sid = e.add_session();
  platform::log::CaptureGuard logs;
  LlmReply cut = reply(anthropic_reply("part", {ToolUse{"t1", "dev__shell", {{"command", "ls"}}}}, "max_tokens"));
  // One original call plus three continuations: the fourth cut finds the budget of 3 used up and
  // ends the run with "max_tokens". So there are 4 requests and 4 user texts, the prompt and three
  // continuations.
  cut.times = 4;
  e.fake.add_reply(cut);
  e.start_prompt(1, sid, "big job");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "max_tokens");
  EXPECT_EQ(e.fake.requests().size(), 4u);
  auto texts = user_texts(e.session(sid).history);
  ASSERT_EQ(texts.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(texts[i], tw_agent::agent::kContinuationText);
  EXPECT_TRUE(e.updates("tool_call").empty());
  EXPECT_EQ(count_logs(logs, "provider hit output token limit; asking model to continue in smaller steps"), 3u);
  EXPECT_EQ(count_logs(logs, "provider repeatedly hit output token limit; recovery budget exhausted"), 1u);
  // The lengths of both fixed texts are pinned in bytes, so any edit of their wording has to
  // change these numbers as well.
  EXPECT_EQ(tw_agent::agent::kContinuationText.size(), 391u);
  EXPECT_EQ(tw_agent::agent::kReminderText.size(), 347u);
}

// With require_reply set, a turn that publishes nothing is sent back to the model. The reminder is
// given as the result of a made-up "_Stop" hook call, not as a user message, and it is given twice
// at most: the third plain reply ends the turn.
TEST(TurnLoop, ReplyRemindersComeBackAsStopResults) {
  Engine e([](tw_agent::Config& c) { c.require_reply = true; });
  std::string sid = e.add_session();
  LlmReply plain = reply(anthropic_reply("thinking out loud"));
  plain.times = 3;
  e.fake.add_reply(plain);
  e.start_prompt(1, sid, "do it");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(e.fake.requests().size(), 3u);
  const auto& h = e.session(sid).history;
  // user, assistant, then twice: hook call, hook result, assistant.
  ASSERT_EQ(h.size(), 8u);
  // The history is user 0, assistant 1, then two groups of three: call 2, result 3, assistant 4
  // and call 5, result 6, assistant 7. Indexes 2 and 5 are therefore the hook calls, each with its
  // result right behind it.
  for (std::size_t at : {2u, 5u}) {
    const auto* call = h[at].as_assistant();
    ASSERT_TRUE(call && call->tool_calls.size() == 1);
    EXPECT_EQ(call->tool_calls[0].name, "tw-agent___Stop");
    EXPECT_TRUE(call->tool_calls[0].id.starts_with("tw_hook__Stop_tw-agent_"));
    const auto* result = h[at + 1].as_tool_result();
    ASSERT_TRUE(result);
    // Call and result must carry the same id, as for a real tool call; otherwise the history would
    // hold a call without a result.
    EXPECT_EQ(result->call_id, call->tool_calls[0].id);
    EXPECT_EQ(json::parse(result->text()),
              json({{"hook", "_Stop"}, {"server", "tw-agent"}, {"text", tw_agent::agent::kReminderText}}));
  }
}

// The round limit is applied after the reply's calls have been dealt with. The history thus ends
// with a result for the call, not with an open call, and the next prompt can build on it.
TEST(TurnLoop, MaxRoundsEndsAfterTheFirstReplysCalls) {
  Engine e([](tw_agent::Config& c) { c.max_rounds = 1; });
  std::string sid = e.add_session();
  // A name no server offers fails without a permission request, so the test needs neither a tool
  // server nor an answer from the client.
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"c1", "nope"}}, "tool_use")));
  e.start_prompt(1, sid, "go");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "max_turn_requests");
  EXPECT_EQ(e.fake.requests().size(), 1u);
  auto failed = e.updates("tool_call_update");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["rawOutput"]["error"], "unknown tool: nope");
  const auto& h = e.session(sid).history;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].as_tool_result()->text(),
            "unknown tool: nope\n\n\n[Reflect] Before retrying, identify the cause and change your approach.");
}

// A reply that stops for tool use but names no tool leaves nothing to run, so it fails the prompt
// rather than ending the turn. Its text "hm" is dropped: the history holds the user item alone.
TEST(TurnLoop, ToolUseWithoutCalls) {
  Engine e;
  std::string sid = e.add_session();
  e.fake.add_reply(reply(anthropic_reply("hm", {}, "tool_use")));
  e.start_prompt(1, sid, "go");
  EXPECT_EQ(e.await_reply(1)["error"], error_of(-32603, "llm: provider: stop=tool_use but zero tool_calls"));
  EXPECT_EQ(e.session(sid).history.size(), 1u);
}

// A busy provider's answer with "retry-after: 2": the next request goes out
// two seconds later, not before, and the turn ends normally.
TEST(TurnLoop, BusyProviderIsAskedAgainWhenItSaid) {
  for (unsigned status : {429u, 529u}) {
    Engine e({}, true);
    std::string sid = e.add_session();
    LlmReply busy = reply(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", status);
    busy.headers = {{"retry-after", "2"}};
    e.fake.add_reply(busy);
    e.fake.add_reply(reply(anthropic_reply("done")));
    const auto start = e.clock.now();
    e.start_prompt(1, sid, "go");
    // The provider's wait is the earliest sleeper, ahead of the keepalive.
    ASSERT_TRUE(e.run_until_due(std::chrono::seconds(2))) << status << ": " << e.sleeping();
    // The wait is checked at its edge: at 1999 ms there is still one request, and the last
    // millisecond, which makes 2000, lets the second one out. run_ready in between gives a request
    // sent too early the chance to show up before the count is read.
    e.clock.advance(std::chrono::milliseconds(1999));
    e.run_ready();
    EXPECT_EQ(e.fake.requests().size(), 1u) << status;
    e.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn") << status;
    EXPECT_EQ(e.fake.requests().size(), 2u) << status;
    EXPECT_EQ(e.clock.now() - start, std::chrono::seconds(2)) << status;
  }
}

// A cancel during a provider's long wait is answered at once, and the
// waiting request is never sent.
TEST(TurnLoop, CancelDuringTheProvidersWait) {
  Engine e({}, true);
  std::string sid = e.add_session();
  LlmReply busy = reply(R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", 429);
  // Shorter than the keepalive period: the earliest sleeper.
  static_assert(tw_agent::agent::kKeepalivePeriod > std::chrono::seconds(3));
  busy.headers = {{"retry-after", "3"}};
  e.fake.add_reply(busy);
  // This reply is never meant to be fetched. It is queued so that a request sent after the cancel
  // would be served and show up in the request count.
  e.fake.add_reply(reply(anthropic_reply("too late")));
  // Taken before the prompt starts, so the "+ 2" below counts just the timers of this run,
  // whatever else already sleeps on the clock.
  const std::size_t idle_sleepers = e.clock.sleepers();
  const auto start = e.clock.now();
  e.start_prompt(1, sid, "go");
  // Both the keepalive and the provider's wait sleep on the clock.
  ASSERT_TRUE(e.run_until([&] { return e.fake.requests().size() == 1 && e.clock.sleepers() == idle_sleepers + 2; }))
      << e.sleeping();
  // With two sleepers on the clock, the earliest deadline tells that one of them is the provider's
  // wait of 3 s and not only the longer keepalive.
  EXPECT_EQ(e.clock.next_deadline(), start + std::chrono::seconds(3));
  e.clock.advance(std::chrono::seconds(1));
  e.run_ready();
  e.cancel(sid);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  // The clock was moved by 1 s before the cancel. A limit of 2.5 s lies below the 3 s deadline, so
  // an answer that had waited for the retry would fail here.
  EXPECT_LE(e.clock.now() - start, std::chrono::milliseconds(2500));
  // Nothing was left waiting to send the request later.
  e.clock.advance(std::chrono::seconds(60));
  // The clock is now 61 s past the start, far beyond the 3 s deadline, so a retry that had
  // survived the cancel would have gone out by this point.
  e.run_ready();
  EXPECT_EQ(e.fake.requests().size(), 1u);
}

TEST(TurnLoop, KeepalivesThenCancelDuringTheModelCall) {
  using tw_agent::agent::kKeepalivePeriod;
  Engine e;
  std::string sid = e.add_session();
  LlmReply slow = reply(anthropic_reply("late"));
  slow.delay = std::chrono::seconds(20);
  e.fake.add_reply(slow);
  e.start_prompt(1, sid, "wait");
  // The model call is out and its keepalive timer sleeps.
  ASSERT_TRUE(e.run_until_due(kKeepalivePeriod))
      << "waited 60 s for the keepalive timer to sleep on the clock; " << e.sleeping();
  EXPECT_TRUE(e.keepalives().empty());  // the immediate first tick sends nothing
  e.clock.advance(kKeepalivePeriod);
  ASSERT_TRUE(e.run_until([&] { return e.keepalives().size() == 1; }));
  // The next timer has to be asleep before the clock moves. If it were set after the advance, its
  // deadline would count from the later time and the second keepalive would not come when the test
  // expects it.
  ASSERT_TRUE(e.run_until_due(kKeepalivePeriod))
      << "waited 60 s for the next keepalive to sleep on the clock; " << e.sleeping();
  // Stops one second short of the period, where the count must still be 1; the second that follows
  // completes the period and brings the second keepalive.
  e.clock.advance(kKeepalivePeriod - std::chrono::seconds(1));
  e.run_ready();
  EXPECT_EQ(e.keepalives().size(), 1u);
  e.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(e.run_until([&] { return e.keepalives().size() == 2; }));
  // An extension notification that ACP clients ignore, never a session
  // update of a kind they refuse.
  EXPECT_EQ(e.keepalives()[0].dump(),
            R"({"jsonrpc":"2.0","method":"_tarnwick/keepalive","params":{"sessionId":")" + sid + R"("}})");
  EXPECT_TRUE(e.updates("keepalive").empty());
  // A steer acknowledged during the last call is kept in the history.
  std::string run_id = *e.session(sid).active_run_id;
  json steer = {{"sessionId", sid},
                {"prompt", json::array({json{{"type", "text"}, {"text", "also this"}}})},
                {"expectedRunId", run_id}};
  asio::co_spawn(e.io, tw_agent::steer_session(e.app, *e.tx, 9, steer), asio::detached);
  // Waiting for the acknowledgement makes sure the steer was accepted before the cancel is sent.
  // From then on its text must not get lost, even though no further model call will carry it.
  EXPECT_EQ(e.await_reply(9)["result"]["runId"], run_id);
  e.cancel(sid);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  // The reply is never appended.
  EXPECT_EQ(user_texts(e.session(sid).history), (std::vector<std::string>{"wait", "also this"}));
  EXPECT_EQ(e.session(sid).history.size(), 2u);
}

TEST(TurnLoop, SteersBeforeARoundJoinTheHistory) {
  Engine e;
  std::string sid = e.add_session();
  // The unknown tool gives the turn a second round without a permission request in between, and
  // the steer has to be taken in at the start of that round.
  e.fake.add_reply(reply(anthropic_reply("", {ToolUse{"c1", "nope"}}, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("ok")));
  e.start_prompt(1, sid, "first");
  // Steered while the first model call is out.
  ASSERT_TRUE(e.run_until([&] { return !e.fake.requests().empty(); }));
  // The run id can be read here because the first request is already out, so the run is active;
  // with no active run the optional would be empty.
  std::string run_id = *e.session(sid).active_run_id;
  auto steer = [&](int id, json prompt) {
    json params = {{"sessionId", sid}, {"prompt", prompt}, {"expectedRunId", run_id}};
    asio::co_spawn(e.io, tw_agent::steer_session(e.app, *e.tx, id, params), asio::detached);
  };
  platform::log::CaptureGuard logs;
  steer(7, json::array({json{{"type", "text"}, {"text", "  "}}}));
  steer(8, json::array({json{{"type", "image"}, {"data", "x"}}}));
  // One steer with two blocks becomes one user item: the blocks are joined by a newline and the
  // link is written as "[resource: u]".
  steer(9, json::array({json{{"type", "text"}, {"text", "steered"}}, json{{"type", "resource_link"}, {"uri", "u"}}}));
  // Blocks a prompt could not send are refused at once, never acknowledged.
  EXPECT_EQ(e.await_reply(7)["error"], error_of(-32602, "steer: prompt: no text (empty or only white space)"));
  EXPECT_EQ(e.await_reply(8)["error"],
            error_of(-32602, "steer: prompt: unsupported content block (only text and resource_link are advertised)"));
  EXPECT_TRUE(e.await_reply(9).contains("result"));
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(user_texts(e.session(sid).history), (std::vector<std::string>{"first", "steered\n[resource: u]"}));
  for (const auto& r : logs.records()) EXPECT_FALSE(r.message.starts_with("dropping ")) << r.message;
  // Taken in before the second round: after the tool result, before the model's next call.
  const auto& h = e.session(sid).history;
  // The five items are the prompt, the assistant's call, its failed result, the steer and the
  // final answer, so the steer sits at index 3 and does not come between call and result.
  ASSERT_EQ(h.size(), 5u);
  ASSERT_TRUE(h[3].as_user());
  EXPECT_EQ(h[3].as_user()->text, "steered\n[resource: u]");
  EXPECT_EQ(e.fake.requests().at(0).body.find("steered"), std::string::npos);
  EXPECT_NE(e.fake.requests().at(1).body.find("steered"), std::string::npos);
}

// A steer acknowledged while the call that ends the turn is out gets one
// more model call in the same run, whatever ended the reply.
TEST(TurnLoop, SteerDuringTheLastCallGetsOneMoreCall) {
  for (const char* stop : {"end_turn", "refusal"}) {
    SCOPED_TRACE(stop);
    Engine e;
    std::string sid = e.add_session();
    LlmReply last = reply(anthropic_reply("first answer", {}, stop));
    // The reply is held back by name until release("last"), so the steer is certain to arrive
    // while the call that would end the turn is still out.
    last.hold = "last";
    e.fake.add_reply(last);
    e.fake.add_reply(reply(anthropic_reply("answer to the steer")));
    e.start_prompt(1, sid, "first");
    // A wait of 0 ms only polls. A longer one would block the thread inside the predicate, while
    // run_until has to keep driving the engine for the request to go out at all.
    ASSERT_TRUE(e.run_until([&] { return e.fake.wait_held("last", std::chrono::milliseconds(0)); }));
    std::string run_id = *e.session(sid).active_run_id;
    json params = {{"sessionId", sid},
                   {"prompt", json::array({json{{"type", "text"}, {"text", "steered"}}})},
                   {"expectedRunId", run_id}};
    asio::co_spawn(e.io, tw_agent::steer_session(e.app, *e.tx, 9, params), asio::detached);
    EXPECT_EQ(e.await_reply(9)["result"]["runId"], run_id);
    e.fake.release("last");
    // In the "refusal" pass as well, the stop reason comes from the second reply: the first one no
    // longer ends the turn once a steer is waiting.
    EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
    const auto& h = e.session(sid).history;
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(user_texts(h), (std::vector<std::string>{"first", "steered"}));
    ASSERT_TRUE(h[2].as_user());
    ASSERT_EQ(e.fake.requests().size(), 2u);
    EXPECT_EQ(e.fake.requests()[0].body.find("steered"), std::string::npos);
    EXPECT_NE(e.fake.requests()[1].body.find("steered"), std::string::npos);
  }
}

// Calls over the cap are cut from the assistant item itself, not just left unrun. Calls and
// results therefore still match one to one, and the six dropped calls are not announced to the
// client either.
TEST(TurnLoop, SeventyCallsAreCappedAt64) {
  Engine e;
  std::string sid = e.add_session();
  std::vector<ToolUse> calls;
  for (int i = 0; i < 70; ++i) calls.push_back(ToolUse{"c" + std::to_string(i), "nope"});
  e.fake.add_reply(reply(anthropic_reply("", calls, "tool_use")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  platform::log::CaptureGuard logs;
  e.start_prompt(1, sid, "many");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  EXPECT_EQ(count_logs(logs, "capping tool_calls 70 -> 64"), 1u);
  const auto& h = e.session(sid).history;
  ASSERT_TRUE(h.at(1).as_assistant());
  EXPECT_EQ(h[1].as_assistant()->tool_calls.size(), 64u);
  EXPECT_EQ(e.updates("tool_call").size(), 64u);
  // The prompt, the assistant item, 64 results and the final answer: 67 items.
  EXPECT_EQ(h.size(), 1u + 1u + 64u + 1u);
}

// When the provider rejects image input, the images are taken out of the history and the request
// is sent once more. A second rejection then fails the prompt instead of starting another round of
// removal.
TEST(TurnLoop, RejectedImagesAreRemovedOnce) {
  Engine e;
  std::string sid = e.add_session();
  tw_agent::types::ToolResult shot;
  shot.call_id = "v1";
  shot.content = {tw_agent::types::ToolResultContent::make_text("look"),
                  tw_agent::types::ToolResultContent::make_image(
                      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
                      "image/png")};
  e.session(sid).history = {tw_agent::types::HistoryItem::user("see"),
                            tw_agent::types::HistoryItem::assistant("", {tw_agent::types::ToolCall{"v1", "dev__view", {}, {}}}),
                            tw_agent::types::HistoryItem::tool_result(shot)};
  LlmReply rejected = reply(R"({"error":{"message":"claude-test is not a multimodal model"}})");
  rejected.status = 400;
  // Both requests get the same rejection: the first triggers the removal, the second finds it
  // already done and becomes the -32603 error, which gives 2 requests and one log line.
  rejected.times = 2;
  e.fake.add_reply(rejected);
  platform::log::CaptureGuard logs;
  e.start_prompt(1, sid, "describe it");
  json answer = e.await_reply(1);
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_EQ(e.fake.requests().size(), 2u);
  EXPECT_EQ(count_logs(logs, "provider rejected image input; removed images from history and continuing turn"), 1u);
  const auto* result = e.session(sid).history.at(2).as_tool_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  // The image is replaced in place by a text, so the result keeps its two content items and its
  // position in the history, and the call "v1" still has its answer.
  ASSERT_EQ(result->content.size(), 2u);
  EXPECT_EQ(result->content[1].text, tw_agent::agent::kImageRemovedText);
}

TEST(TurnLoop, TruncationDropsWholeExchanges) {
  using tw_agent::types::HistoryItem;
  // The texts come to 4 + 2 + 2 + 2 + 1 = 11 bytes against a budget of 4. Without the first
  // exchange 5 are left, still too many, so the second goes too and 1 remains. Dropping only "cc"
  // would have fitted with 3 bytes, but would have left the answer "dd" without its question.
  std::vector<HistoryItem> h = {HistoryItem::user("aaaa"), HistoryItem::assistant("bb"), HistoryItem::user("cc"),
                                HistoryItem::assistant("dd"), HistoryItem::user("e")};
  platform::log::CaptureGuard logs;
  tw_agent::agent::truncate_history(h, 4);
  EXPECT_EQ(user_texts(h), std::vector<std::string>{"e"});
  EXPECT_EQ(count_logs(logs, "history truncated 5 -> 1 items (1 bytes)"), 1u);
  // The only User item stays, even over budget.
  std::vector<HistoryItem> lone = {HistoryItem::user(std::string(50, 'x')), HistoryItem::assistant("y")};
  // 51 bytes stay although the budget is 5: there is no later User item the history could start
  // from.
  tw_agent::agent::truncate_history(lone, 5);
  EXPECT_EQ(lone.size(), 2u);
}

TEST(TurnLoop, PricingIdentityOnlyWhileRepliesAgree) {
  Engine e([](tw_agent::Config& c) { c.base_url = "https://api.anthropic.com"; });
  Ctx c(e);
  // Feeds one reply's usage straight into the context, without a model call, and returns the
  // pricing identity by value, so each result below shows the state right after its own reply.
  auto counted = [&](std::optional<std::string> model) {
    tw_agent::types::LlmResponse r;
    r.input_tokens = 5;
    r.model = std::move(model);
    c.ctx->count_usage(r);
    return c.ctx->pricing_identity;
  };
  auto first = counted("m1");
  ASSERT_TRUE(first.decided && first.identity);
  EXPECT_EQ(first.identity->authority, "api.anthropic.com");
  EXPECT_EQ(first.identity->model, "m1");
  EXPECT_TRUE(counted("m1").identity.has_value());
  // A second model name makes a single price for the run impossible, so the identity is given up.
  // Going back to "m1" does not restore it, because the totals already include tokens of "m2".
  EXPECT_FALSE(counted("m2").identity.has_value());
  EXPECT_FALSE(counted("m1").identity.has_value());  // once none, it stays none
  // Four replies of 5 input tokens each: the counting goes on after the identity is gone.
  EXPECT_EQ(tw_agent::agent::known(c.ctx->totals.input), 20u);
  EXPECT_EQ(c.ctx->totals.output.kind, UsageTotal::Kind::None);  // no count: unchanged
  EXPECT_EQ(c.ctx->totals.total.kind, UsageTotal::Kind::Lost);   // a reply without it
}
