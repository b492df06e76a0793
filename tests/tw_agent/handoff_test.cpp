// Context handoff, trimming and overflow recovery against the fake provider.
#include "engine_fixture.hpp"
#include "tw_agent/turn/handoff.hpp"

namespace {

using namespace tw_agent_test;
using tw_agent::agent::RunCtx;
using tw_agent::types::HistoryItem;
using tw_test::LlmReply;

}  // namespace

// The input threshold is nine tenths of the window, lowered so that the
// input and the output allowance (max_tokens) together fit the window:
// with the defaults (200000 and 65536) 134464 tokens. An allowance as large
// as the window leaves the plain nine tenths.
TEST(Handoff, ThresholdsAndProjection) {
  struct Case {
    std::uint32_t max_output;
    std::uint64_t threshold;
  };
  // In the second row nine tenths wins, because 200000 - 8192 is 191808, more than 180000. In the
  // last row the allowance is larger than the window, so a plain unsigned subtraction would wrap
  // round.
  const Case cases[] = {{65536, 134464}, {8192, 180000}, {200000, 180000}, {250000, 180000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.max_output);
    Engine e([&](tw_agent::Config& c) { c.max_output_tokens = k.max_output; });
    Ctx c(e);
    RunCtx& ctx = *c.ctx;
    EXPECT_EQ(e.app->config.max_context_tokens, 200000u);
    // Division comes before multiplication, so the rounding down is part of the expected value.
    // This byte limit lies far above the token thresholds in the table, which therefore decide the
    // checks below.
    EXPECT_EQ(e.app->config.max_history_bytes / 10 * 9, 15099489u);
    // Without a report: the smaller of the byte and token thresholds, strictly exceeded.
    ctx.history = {HistoryItem::user(std::string(k.threshold, 'a'))};
    // Without a report a byte of text counts as one token and the item adds no overhead. A text of
    // exactly the threshold's length does not trigger a handoff; one more byte does.
    EXPECT_FALSE(ctx.should_handoff());
    ctx.history[0] = HistoryItem::user(std::string(k.threshold + 1, 'a'));
    EXPECT_TRUE(ctx.should_handoff());
    // With a report: T and 10000 bytes added since reach the threshold.
    ctx.history = {HistoryItem::user(std::string(5000, 'a'))};
    ctx.last_input_tokens = k.threshold - 10000;
    ctx.history_bytes_at_report = 5000;
    ctx.history.push_back(HistoryItem::user(std::string(10000, 'b')));
    // In the first row this is 124464 + (15000 - 5000) = 134464. With a report, reaching the
    // threshold is enough, while the byte count above has to pass it.
    EXPECT_EQ(ctx.projected_input(), k.threshold);
    EXPECT_TRUE(ctx.should_handoff());
    ctx.last_input_tokens = k.threshold - 10001;
    EXPECT_FALSE(ctx.should_handoff());
    // A history shorter than at the report: P = T.
    ctx.history_bytes_at_report = 1000000;
    // The history holds 15000 bytes, so the growth since the report would be negative. It counts
    // as zero instead of wrapping round.
    EXPECT_EQ(ctx.projected_input(), k.threshold - 10001);
  }
}

TEST(Handoff, PromptBudgetAndSnippets) {
  for (auto provider : {tw_agent::config::Provider::Anthropic, tw_agent::config::Provider::OpenRouter}) {
    Engine e([&](tw_agent::Config& c) { c.provider = provider; });
    Ctx c(e);
    c.ctx->task = "the task";
    // The newest item alone is larger than the room: cut to it, everything older omitted.
    c.ctx->history = {HistoryItem::user("old"), HistoryItem::user(std::string(300000, 'n'))};
    std::string prompt = c.ctx->build_handoff_prompt(std::nullopt);
    const std::string omitted = "(\u2026 2 older items omitted)\n";
    // The budget is the window less what the summary call may produce: 200000 - 8192 = 191808, or
    // 200000 - 16384 = 183616 for OpenRouter, whose summary request asks for twice the limit.
    const std::uint64_t budget = provider == tw_agent::config::Provider::OpenRouter ? 183616 : 191808;
    // The omission notice comes on top of the budget. Its count of 2 includes the newest item, of
    // which just the beginning is kept.
    EXPECT_EQ(prompt.size(), budget + omitted.size());
    EXPECT_TRUE(prompt.starts_with("[Internal handoff #1 \u2014 context reset]\n\n# Original Task\nthe task\n\n"
                                   "# Available Tools\n(none)\n\n# Session History (oldest first)\n" +
                                   omitted + "[user] nnn"));
    EXPECT_NE(prompt.find("n\u2026\n# Instructions\n"), std::string::npos);
  }
  Engine e;
  Ctx c(e);
  // A small old item still fits after a larger newer one was left out.
  c.ctx->history = {HistoryItem::user("tiny"), HistoryItem::user(std::string(3000, 'x')),
                    HistoryItem::user("newest")};
  std::string prompt = c.ctx->build_handoff_prompt(400);
  // Kept items are printed oldest first, and a single notice at the top counts what was left out,
  // even when the omitted item stood between two kept ones.
  EXPECT_NE(prompt.find("(\u2026 1 older items omitted)\n[user] tiny\n[user] newest\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("# Original Task\n(unknown)"), std::string::npos);
  // The latest summary is taken first: newer items that fill the room leave
  // it in, older and newer ones alike are omitted around it.
  c.ctx->history = {HistoryItem::user("first ask"), HistoryItem::user("[Context Handoff]\nwhat was done"),
                    HistoryItem::user("the ask"), HistoryItem::user(std::string(3000, 'z')),
                    HistoryItem::user("newest")};
  prompt = c.ctx->build_handoff_prompt(400);
  // The 3 omitted items are "first ask", "the ask" and the 3000-byte one, so the count spans both
  // sides of the summary.
  EXPECT_NE(prompt.find("(\u2026 3 older items omitted)\n[user] [Context Handoff]\nwhat was done\n[user] newest\n"),
            std::string::npos)
      << prompt;
  // The ellipsis takes three bytes in UTF-8 and counts towards the limit, so 5 - 3 leaves "ab".
  // With a limit of 2 neither the ellipsis nor a whole euro sign fits, and the result is empty
  // rather than a broken character.
  EXPECT_EQ(tw_agent::handoff::clamp_bytes("abcdef", 5), "ab\u2026");
  EXPECT_EQ(tw_agent::handoff::clamp_bytes("\u20ac\u20ac", 2), "");
  EXPECT_EQ(tw_agent::handoff::clamp_bytes("abc", 0), "");
}

TEST(Handoff, SummaryReplacesTheHistory) {
  Engine e([](tw_agent::Config& c) { c.max_context_tokens = 20000; });
  std::string sid = e.add_session();
  e.session(sid).history = {HistoryItem::user(std::string(19000, 'o')), HistoryItem::assistant("x")};
  e.session(sid).task = "build it";
  // The order of the replies matters: the summary call takes the first and the turn itself the
  // second. The handoff is due because 19001 bytes plus the 13 of the prompt pass 18000, nine
  // tenths of the small window.
  e.fake.add_reply(reply(tw_test::FakeLlm::anthropic_text("the summary")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "fix the build");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  const auto& h = e.session(sid).history;
  EXPECT_EQ(user_texts(h), (std::vector<std::string>{"[Context Handoff]\nthe summary", "fix the build"}));
  // The three items are the summary, the request carried over behind it, and the answer "done".
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(e.session(sid).handoffs, 1u);
  // The task is the request being answered, not the session's first one.
  EXPECT_EQ(e.session(sid).task, "fix the build");
  json summary = json::parse(e.fake.requests().at(0).body);
  EXPECT_EQ(summary["max_tokens"], 8192);
  EXPECT_NE(summary.dump().find("You are generating a context handoff summary"), std::string::npos);
  EXPECT_NE(summary.dump().find("# Original Task\\nfix the build\\n"), std::string::npos);
  EXPECT_TRUE(tw_agent::handoff::handoff_system_prompt().ends_with("under 8192 tokens."));
}

TEST(Handoff, EmptySummaryWarnsAndTrims) {
  Engine e([](tw_agent::Config& c) {
    c.max_context_tokens = 20000;
    c.max_history_bytes = 1000;
  });
  std::string sid = e.add_session();
  e.session(sid).history = {HistoryItem::user(std::string(19000, 'o')), HistoryItem::assistant("x")};
  platform::log::CaptureGuard logs;
  e.fake.add_reply(reply(tw_test::FakeLlm::anthropic_text("   ")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, "next");
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  // A reply of blanks counts as no summary. The turn still goes on, with trimming in place of the
  // handoff.
  EXPECT_EQ(count_logs(logs, "handoff returned empty summary; truncating"), 1u);
  // The history was the 19000-byte item, "x" and "next". The assistant's "x" goes too, although it
  // would fit into 1000 bytes, so what remains opens with a user message.
  EXPECT_EQ(count_logs(logs, "history truncated 3 -> 1 items (4 bytes)"), 1u);
  EXPECT_EQ(user_texts(e.session(sid).history), std::vector<std::string>{"next"});
  EXPECT_EQ(e.session(sid).handoffs, 0u);
}

TEST(Handoff, CapReachedTrims) {
  Engine e([](tw_agent::Config& c) { c.max_handoffs = 10; });
  Ctx c(e);
  LlmReply summary = reply(tw_test::FakeLlm::anthropic_text("s"));
  summary.times = 10;
  e.fake.add_reply(summary);
  platform::log::CaptureGuard logs;
  // Ten passes use up the allowed handoffs and the eleventh meets the cap. The token report is set
  // again in the loop because a handoff discards it.
  for (int i = 0; i < 11; ++i) {
    c.ctx->history.push_back(HistoryItem::user("q" + std::to_string(i)));
    c.ctx->last_input_tokens = 1000000;  // P over the threshold every time
    bool cancelled = run_task(e.io, c.ctx->maybe_handoff());
    EXPECT_FALSE(cancelled);
  }
  EXPECT_EQ(c.ctx->handoffs, 10u);
  EXPECT_EQ(c.ctx->handoff_attempts, 10u);
  EXPECT_EQ(e.fake.requests().size(), 10u);
  EXPECT_EQ(count_logs(logs, "handoff cap reached; using truncation"), 1u);
  // Before the tenth handoff the history is the 19-byte summary item, "q8" and "q9": 23 bytes on
  // top of the reported 1000000. Afterwards the summary and "q9" are left, 19 + 2 = 21.
  EXPECT_EQ(count_logs(logs, "handoff #10 (history 3 -> 2 items; 1000023 -> 21 tokens)"), 1u);
}

TEST(Handoff, OverflowRecoveryShrinksThenGivesUp) {
  Engine e;
  std::string sid = e.add_session();
  platform::log::CaptureGuard logs;
  // The first reply fails the turn's own call with an overflow. The two refusals queued next
  // answer the summary calls of the forced handoffs, so neither of them can shrink the history.
  e.fake.add_reply(reply(R"({"error":{"message":"prompt is too long"}})", 400));
  LlmReply refused = reply(R"({"error":"no"})", 400);
  refused.times = 2;
  e.fake.add_reply(refused);
  e.start_prompt(1, sid, std::string(20000, 'a'));
  json answer = e.await_reply(1);
  EXPECT_EQ(answer["error"]["code"], -32603);
  EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("llm context exceeded: ")) << answer.dump();
  EXPECT_EQ(e.fake.requests().size(), 3u);
  EXPECT_EQ(count_logs(logs, "provider reported context overflow; forcing handoff (history budget 10000 bytes)"), 1u);
  EXPECT_EQ(count_logs(logs, "forced handoff at 10000 bytes did not run; shrinking further"), 1u);
  EXPECT_EQ(count_logs(logs, "provider reported context overflow; forcing handoff (history budget 5000 bytes)"), 1u);
  // The budget starts at half of the 20000-byte history and halves after each failed handoff:
  // 10000, 5000, then 2500, which is under the floor. No request is sent for that last step, hence
  // three requests in all.
  EXPECT_EQ(count_logs(logs, "context recovery would shrink the handoff prompt to 2500 bytes, below the 4096-byte "
                             "floor (history 20000 bytes); surfacing provider error"),
            1u);
  // Giving up leaves the user's message in the history as it was.
  EXPECT_EQ(e.session(sid).history.size(), 1u);
}

TEST(Handoff, ForcedHandoffRetriesTheRound) {
  Engine e([](tw_agent::Config& c) { c.max_rounds = 1; });
  std::string sid = e.add_session();
  e.fake.add_reply(reply(R"({"error":{"message":"prompt is too long"}})", 400));
  e.fake.add_reply(reply(tw_test::FakeLlm::anthropic_text("short")));
  e.fake.add_reply(reply(anthropic_reply("done")));
  e.start_prompt(1, sid, std::string(20000, 'a'));
  // The failed call gave its round back, so max_rounds 1 still allows the retry.
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "end_turn");
  // The summary has taken the place of the oversized prompt's position at the front of the
  // history.
  EXPECT_EQ(user_texts(e.session(sid).history)[0], "[Context Handoff]\nshort");
}

TEST(Handoff, CancelDuringTheSummary) {
  Engine e([](tw_agent::Config& c) { c.max_context_tokens = 20000; });
  std::string sid = e.add_session();
  e.session(sid).history = {HistoryItem::user(std::string(19000, 'o')), HistoryItem::assistant("x")};
  LlmReply slow = reply(tw_test::FakeLlm::anthropic_text("late"));
  slow.delay = std::chrono::seconds(20);
  e.fake.add_reply(slow);
  e.start_prompt(1, sid, "go");
  // Cancelling has to wait until the provider has the request; otherwise it could land before the
  // summary call is under way.
  ASSERT_TRUE(e.run_until([&] { return !e.fake.requests().empty(); }));
  e.cancel(sid);
  EXPECT_EQ(e.await_reply(1)["result"]["stopReason"], "cancelled");
  const auto& h = e.session(sid).history;
  ASSERT_EQ(h.size(), 3u);
  // A cancelled summary changes nothing: the old items stay, and the new prompt remains behind
  // them without an answer.
  EXPECT_EQ(user_texts(h), (std::vector<std::string>{std::string(19000, 'o'), "go"}));
  EXPECT_EQ(e.session(sid).handoffs, 0u);
}
