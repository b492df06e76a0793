// Per-turn usage from goose's cumulative counters and from the standard
// adapters' prompt results and costs.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "tw_harness/observer/usage.hpp"

using namespace tw_harness::usage;

namespace {

// The counters passed in are running totals for a session, not amounts for one turn. An argument
// left out stays empty, which is not the same as zero: a missing input or output count makes the
// deltas unreliable, while a missing cost only leaves the turn without a cost.
UsageUpdatePayload goose(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                         std::optional<double> cost = std::nullopt, std::optional<std::uint64_t> total = std::nullopt) {
  UsageUpdatePayload p;
  p.accumulated_input_tokens = in;
  p.accumulated_output_tokens = out;
  p.accumulated_cost = cost;
  p.accumulated_total_tokens = total;
  return p;
}

// One turn on `session` with the given notifications.
std::optional<TurnUsage> turn(UsageTracker& t, const std::string& session, std::vector<UsageUpdatePayload> updates) {
  // The order matters: a report counts for the turn only between begin_turn and take. With no
  // updates take gives nothing, which one test below relies on.
  t.begin_turn(session);
  for (const auto& u : updates) t.record(session, u);
  return t.take();
}

}  // namespace

// Each case plays its turns on one tracker, so a turn is the last report minus the last report of
// the turn before. In the first case the second turn gives 2000 - 1200 = 800 input, 500 - 300 =
// 200 output and 0.75 - 0.25 = 0.5 cost.
TEST(GooseUsageTest, TurnsAgainstTheBaseline) {
  struct Step {
    // Must hold at least one report, since the checks read the last one with back().
    std::vector<UsageUpdatePayload> updates;
    // The expected deltas. Empty means that no delta may be given at all, which differs from a
    // delta of 0.
    std::optional<std::uint64_t> in, out;
    std::optional<double> cost;
    // Counts turns that had a report, reliable or not: the missing-output case expects 1, 2, 3
    // though none of its turns has a delta.
    std::uint64_t number;
    bool reliable;
  };
  struct Case {
    const char* name;
    std::vector<Step> turns;
  } cases[] = {
      {"two turns",
       {{{goose(1200, 300, 0.25)}, 1200, 300, 0.25, 1, true}, {{goose(2000, 500, 0.75)}, 800, 200, 0.5, 2, true}}},
      {"last notification counts",
       {{{goose(100, 10, 0.1), goose(1200, 300, 0.25)}, 1200, 300, 0.25, 1, true},
        {{goose(1500, 350), goose(2000, 500, 0.75)}, 800, 200, 0.5, 2, true}}},
      {"missing output makes the session unreliable for good",
       {{{goose(100, std::nullopt, 0.1, 110)}, std::nullopt, std::nullopt, std::nullopt, 1, false},
        {{goose(200, 20, 0.2, 220)}, std::nullopt, std::nullopt, std::nullopt, 2, false},
        {{goose(300, 30, 0.3, 330)}, std::nullopt, std::nullopt, std::nullopt, 3, false}}},
      {"input going backwards gives no delta, the next turn measures from it",
       {{{goose(1000, 100, 1.0)}, 1000, 100, 1.0, 1, true},
        {{goose(50, 150, 1.5)}, std::nullopt, std::nullopt, std::nullopt, 2, false},
        {{goose(80, 170, 1.75)}, 30, 20, 0.25, 3, true}}},
      {"a falling cost voids all three deltas",
       {{{goose(10, 10, 1.0)}, 10, 10, 1.0, 1, true}, {{goose(20, 20, 0.5)}, std::nullopt, std::nullopt, std::nullopt, 2, false}}},
      {"without a cost the token deltas stand",
       {{{goose(10, 10)}, 10, 10, std::nullopt, 1, true}}},
  };
  for (const auto& c : cases) {
    // A fresh tracker for each case, because baselines and the unreliable mark last for the life
    // of a session and every case uses the same session name.
    UsageTracker t;
    // Measuring from zero is what lets the first turn be charged in full: 1200 - 0 = 1200.
    t.seed_zero_baseline("s");
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      const Step& s = c.turns[i];
      auto r = turn(t, "s", s.updates);
      // Stops the test here when there is no report, since every check below dereferences r.
      ASSERT_TRUE(r) << c.name << " turn " << i;
      EXPECT_EQ(r->turn.input_tokens, s.in) << c.name << " turn " << i;
      EXPECT_EQ(r->turn.output_tokens, s.out) << c.name << " turn " << i;
      // Presence is compared before value, so that the dereferences below happen only when both
      // sides hold a cost.
      ASSERT_EQ(r->turn.cost_usd.has_value(), s.cost.has_value()) << c.name << " turn " << i;
      if (s.cost) {
        EXPECT_DOUBLE_EQ(*r->turn.cost_usd, *s.cost) << c.name << " turn " << i;
      }
      EXPECT_EQ(r->turn_number, s.number) << c.name << " turn " << i;
      EXPECT_EQ(r->delta_reliable, s.reliable) << c.name << " turn " << i;
      EXPECT_EQ(r->session_id, "s");
      // The cumulative side carries the last report's counter even when the deltas are void. In
      // the backwards case it is 50 with no input delta, and the next turn measures from it: 80 -
      // 50 = 30.
      EXPECT_EQ(r->cumulative.input_tokens, s.updates.back().accumulated_input_tokens);
    }
  }
}

// The missing output makes the turn unreliable, yet the total and the two cache counters are each
// measured on their own from the zero baseline, giving 150, 40 and 7.
TEST(GooseUsageTest, TotalsAndCacheDeltasIgnoreReliability) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  UsageUpdatePayload p = goose(100, std::nullopt, 0.1, 150);
  p.accumulated_cached_input_tokens = 40;
  p.accumulated_cache_write_tokens = 7;
  auto r = turn(t, "s", {p});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->delta_reliable);
  EXPECT_EQ(r->turn.total_tokens, 150u);
  EXPECT_EQ(r->turn.cache_read_tokens, 40u);
  EXPECT_EQ(r->turn.cache_write_tokens, 7u);
  // The mark sits in the session's baseline and not only in the turn's result, which is how it can
  // reach later turns.
  EXPECT_TRUE(t.baseline("s")->output_unreliable);
}

// A turn keeps a pricing identity only if all of its reports carry the same one. One mismatch or
// one missing identity settles it for that turn: in the last case the third report equals the
// first and the result is still empty.
TEST(GooseUsageTest, PricingIdentityAndModel) {
  const PricingIdentity a{"anthropic", "claude", std::nullopt};
  // Differs from the first identity in the last member only, so the comparison has to cover all
  // three.
  const PricingIdentity a_cached{"anthropic", "claude", "5m"};
  struct Case {
    std::vector<std::optional<PricingIdentity>> ids;
    std::optional<PricingIdentity> out;
  } cases[] = {
      {{a}, a},
      {{a, a}, a},
      {{a, a_cached}, std::nullopt},
      {{a, std::nullopt}, std::nullopt},
      {{std::nullopt, a}, std::nullopt},
      {{a, a_cached, a}, std::nullopt},
  };
  for (const auto& c : cases) {
    UsageTracker t;
    t.seed_zero_baseline("s");
    t.begin_turn("s");
    // Serves as counter value and as model suffix. It rises with each report, so no counter goes
    // backwards.
    std::uint64_t n = 1;
    for (const auto& id : c.ids) {
      UsageUpdatePayload p = goose(n, n);
      p.pricing_identity = id;
      // The increment comes after the counters were built from n, so the first report has counters
      // of 1 and the name model-1.
      p.model = "model-" + std::to_string(n++);
      t.record("s", p);
    }
    auto r = t.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pricing_identity, c.out);
    // The last model named wins, even in the cases where the identity is dropped. n has already
    // moved on by one: after two reports it is 3 and the expected name is model-2.
    EXPECT_EQ(r->model, "model-" + std::to_string(n - 1));
  }
}

TEST(GooseUsageTest, BetweenTurnsAndOtherSessions) {
  UsageTracker t;
  t.seed_zero_baseline("s");
  ASSERT_TRUE(turn(t, "s", {goose(100, 10, 0.1)}));
  // Spent between turns: moves the baseline, not charged to the next turn.
  t.record("s", goose(150, 15, 0.15));
  // The report between the turns moved the baseline to 150 and 15, so this turn is 200 - 150 = 50
  // input and 20 - 15 = 5 output, not 100 and 10.
  auto r = turn(t, "s", {goose(200, 20, 0.2)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn.input_tokens, 50u);
  EXPECT_EQ(r->turn.output_tokens, 5u);
  // The report between turns is not counted as a turn of its own.
  EXPECT_EQ(r->turn_number, 2u);

  // A notification for another session during a turn: complete ones are
  // ignored; an incomplete one marks that session.
  t.seed_zero_baseline("o");
  t.begin_turn("s");
  t.record("o", goose(999, 999));
  EXPECT_EQ(t.baseline("o")->counters.input_tokens, 0u);
  t.record("o", goose(5, std::nullopt));
  EXPECT_TRUE(t.baseline("o")->output_unreliable);
  EXPECT_FALSE(t.baseline("o")->input_unreliable);
  // The incomplete report did carry an input count of 5, but it only sets the mark and leaves the
  // counters where they were.
  EXPECT_EQ(t.baseline("o")->counters.input_tokens, 0u);
  t.record("s", goose(300, 30));
  EXPECT_TRUE(t.take());
  // The report in this turn is complete. The turn is unreliable only because of the mark set
  // earlier, while another session had the turn.
  auto o = turn(t, "o", {goose(10, 10)});
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->delta_reliable);

  // A turn without any report: nothing, and the turn number does not move.
  EXPECT_FALSE(turn(t, "s", {}));
  // The three are the turns on this session that ended at 100, 200 and 300.
  EXPECT_EQ(t.baseline("s")->turns, 3u);

  // A turn that saw a missing count but was never taken marks its session
  // when the next turn begins.
  UsageTracker u;
  u.seed_zero_baseline("s");
  u.begin_turn("s");
  u.record("s", goose(std::nullopt, 5));
  u.begin_turn("s");
  // take was never called for the first turn, so begin_turn itself has to carry the mark over
  // before it starts afresh.
  EXPECT_TRUE(u.baseline("s")->input_unreliable);
}

// Fields the parser does not know are tolerated at both levels: one in the update and one inside
// the pricing identity.
TEST(GooseUsageTest, ParsesNotifications) {
  auto params = nlohmann::json::parse(R"({"sessionId":"s1","update":{"sessionUpdate":"usage_update",
      "used":5,"accumulatedInputTokens":10,"accumulatedOutputTokens":2,"accumulatedCost":0.5,
      "model":"gpt","pricingIdentity":{"authority":"openai","model":"gpt","extra":1},"unknown":true}})");
  auto n = GooseSessionUpdateNotification::from_json(params);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->session_id, "s1");
  ASSERT_TRUE(n->usage);
  EXPECT_EQ(n->usage->accumulated_input_tokens, 10u);
  EXPECT_EQ(n->usage->accumulated_cost, 0.5);
  EXPECT_EQ(n->usage->pricing_identity, (PricingIdentity{"openai", "gpt", std::nullopt}));

  auto other = GooseSessionUpdateNotification::from_json(
      nlohmann::json::parse(R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}})"));
  // Another kind of update is not an error. It parses, but with no usage, so a caller can tell it
  // from a malformed notification.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->usage);
  // A negative count fails the whole parse instead of leaving that one field empty.
  EXPECT_FALSE(GooseSessionUpdateNotification::from_json(
      nlohmann::json::parse(R"({"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":-1}})")));
}

// Both adapters report cached reads apart from the input, and the turn's input is the sum: 100 +
// 1000 = 1100.
TEST(StandardUsageTest, ClaudeAndCodexTokens) {
  auto usage = PromptResponseUsage::from_json(
      nlohmann::json::parse(R"({"inputTokens":100,"outputTokens":50,"totalTokens":150,"cachedReadTokens":1000})"));
  ASSERT_TRUE(usage) << usage.error();
  for (auto kind : {StandardAdapterKind::Claude, StandardAdapterKind::Codex}) {
    StandardUsageTracker t;
    t.seed_zero_baseline("s");
    t.begin_turn("s");
    t.record_prompt_usage("s", *usage, kind);
    auto r = t.take();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->turn.input_tokens, 1100u);
    EXPECT_EQ(r->turn.output_tokens, 50u);
    EXPECT_EQ(r->turn.cache_read_tokens, 1000u);
    // A count the agent did not send stays empty and is not turned into 0.
    EXPECT_FALSE(r->turn.cache_write_tokens);
    // The agent's own total is passed on for Codex only, unchanged at 150, so it does not include
    // the 1000 cached tokens that the input count does.
    EXPECT_EQ(r->turn.total_tokens, kind == StandardAdapterKind::Codex ? std::optional<std::uint64_t>(150) : std::nullopt);
    EXPECT_TRUE(r->delta_reliable);
    EXPECT_EQ(r->turn_number, 1u);
    EXPECT_FALSE(r->cumulative.cost_usd);
  }
  // A usage without one of the three counts is not a usage.
  EXPECT_FALSE(PromptResponseUsage::from_json(nlohmann::json::parse(R"({"inputTokens":1,"outputTokens":2})")));
  // The input sum overflowing leaves no token counts.
  StandardUsageTracker t;
  t.begin_turn("s");
  // The largest 64-bit input plus one cached token would wrap round to 0. The turn must end
  // without a report instead of showing that small number.
  t.record_prompt_usage("s", PromptResponseUsage{std::numeric_limits<std::uint64_t>::max(), 1, 1, 1, std::nullopt},
                        StandardAdapterKind::Codex);
  EXPECT_FALSE(t.take());
  // Outside a turn or for another session: ignored.
  t.record_prompt_usage("s", *usage, StandardAdapterKind::Claude);
  t.begin_turn("s");
  t.record_prompt_usage("x", *usage, StandardAdapterKind::Claude);
  EXPECT_FALSE(t.take());
}

// The steps share one tracker and depend on their order. Amounts are running totals, and the last
// one in a turn counts: the first turn costs 0.5, not 0.7, and the second 0.9 - 0.5 = 0.4.
TEST(StandardUsageTest, CumulativeCost) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StandardUsageTracker t;
  t.seed_zero_baseline("s");
  struct Step {
    std::vector<double> amounts;
    std::optional<double> turn_cost;
    // Empty here stands for a turn that yields no report at all, not for a report without a cost.
    std::optional<double> cumulative;
    bool reliable;
  } steps[] = {
      {{0.2, 0.5}, 0.5, 0.5, true},
      {{0.9}, 0.4, 0.9, true},
      // A falling cost: no turn cost now or ever again in this session.
      {{0.4}, std::nullopt, 0.4, false},
      {{1.0}, std::nullopt, 1.0, false},
      // Bad amounts are ignored: no report at all.
      {{-1.0, nan, std::numeric_limits<double>::infinity()}, std::nullopt, std::nullopt, false},
  };
  // Moves only for steps that give a report, so it is raised after the early continue below.
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    t.begin_turn("s");
    for (double a : s.amounts) t.record_cost("s", a);
    auto r = t.take();
    if (!s.cumulative) {
      EXPECT_FALSE(r) << i;
      continue;
    }
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->turn_number, ++number) << i;
    ASSERT_EQ(r->turn.cost_usd.has_value(), s.turn_cost.has_value()) << i;
    if (s.turn_cost) {
      EXPECT_DOUBLE_EQ(*r->turn.cost_usd, *s.turn_cost) << i;
    }
    EXPECT_EQ(r->cumulative.cost_usd, s.cumulative) << i;
    EXPECT_EQ(r->delta_reliable, s.reliable) << i;
  }
  // Without a seeded baseline the first cost only sets the baseline.
  StandardUsageTracker u;
  u.begin_turn("n");
  u.record_cost("n", 0.3);
  auto r = u.take();
  ASSERT_TRUE(r);
  // With nothing to measure from, the 0.3 cannot be put down to this turn, so the report comes
  // without a turn cost.
  EXPECT_FALSE(r->turn.cost_usd);
  EXPECT_FALSE(r->delta_reliable);
}

// Ids are matched as a whole: "claude" alone is no adapter id, although longer ids that start with
// it are.
TEST(StandardUsageTest, AdapterKinds) {
  const std::pair<const char*, std::optional<StandardAdapterKind>> cases[] = {
      {"claudecode", StandardAdapterKind::Claude}, {"claude-code", StandardAdapterKind::Claude},
      {"claude-agent-acp", StandardAdapterKind::Claude}, {"claude-code-acp", StandardAdapterKind::Claude},
      {"codex", StandardAdapterKind::Codex}, {"codex-acp", StandardAdapterKind::Codex},
      {"goose", std::nullopt}, {"claude", std::nullopt}, {"", std::nullopt}};
  for (auto [id, kind] : cases) EXPECT_EQ(standard_adapter_kind(id), kind) << id;
}

// A session that ends takes its baselines with it in both trackers, also
// when it ends during its own turn (that turn is still measured against the
// baseline) and when the agent reports for it afterwards: after N sessions
// made and ended the trackers hold only what the live session needs,
// whatever N.
TEST(UsageForgetTest, EndedSessionsLeaveNoBaseline) {
  // Token counts here belong to one prompt, so the same value serves both turns, unlike the goose
  // counters and the costs, which have to grow.
  const PromptResponseUsage tokens{10, 5, 15, std::nullopt, std::nullopt};
  for (const bool during_turn : {false, true}) {
    Trackers t;
    t.goose.seed_zero_baseline("live");
    t.standard.seed_zero_baseline("live");
    for (int n = 1; n <= 50; ++n) {
      const std::string s = "sess-" + std::to_string(n);
      t.goose.seed_zero_baseline(s);
      t.standard.seed_zero_baseline(s);
      // Two turns, so that the second is measured against the first.
      for (int turn = 1; turn <= 2; ++turn) {
        // Both trackers run the same turn side by side, since forget has to clear the session from
        // both.
        t.goose.begin_turn(s);
        t.standard.begin_turn(s);
        t.goose.record(s, goose(100 * turn, 10 * turn, 0.5 * turn));
        t.standard.record_prompt_usage(s, tokens, StandardAdapterKind::Claude);
        t.standard.record_cost(s, 0.25 * turn);
        // The session is forgotten after its reports but before take, so the baseline must stay
        // usable until the turn is taken: 200 - 100 = 100 input and 0.5 - 0.25 = 0.25 cost.
        if (turn == 2 && during_turn) t.forget(s);
        auto g = t.goose.take();
        auto st = t.standard.take();
        ASSERT_TRUE(g && st) << n;
        if (turn == 2) {
          EXPECT_EQ(g->turn.input_tokens, 100u) << n;
          EXPECT_EQ(g->turn_number, 2u) << n;
          ASSERT_TRUE(st->turn.cost_usd) << n;
          EXPECT_DOUBLE_EQ(*st->turn.cost_usd, 0.25) << n;
        }
      }
      if (!during_turn) t.forget(s);
      // Late reports for the ended session, between turns and during a turn
      // of another session, make no new baseline.
      t.goose.record(s, goose(500, 50));
      t.goose.begin_turn("live");
      // An incomplete report for a session other than the current one normally marks that
      // session's baseline. For an ended session there is none to mark, and none may be created.
      t.goose.record(s, goose(600, std::nullopt));
      (void)t.goose.take();
      t.standard.begin_turn("live");
      t.standard.record_cost(s, 9.0);
      (void)t.standard.take();
      // The one baseline left is that of the live session. Checking in every round shows the first
      // session that leaves something behind.
      EXPECT_EQ(t.goose.baseline_count(), 1u) << n << (during_turn ? " during its turn" : " after its turn");
      EXPECT_EQ(t.standard.baseline_count(), 1u) << n << (during_turn ? " during its turn" : " after its turn");
    }
    EXPECT_TRUE(t.goose.baseline("live"));
    EXPECT_FALSE(t.goose.baseline("sess-50"));
    EXPECT_FALSE(t.standard.baseline("sess-50"));
  }
}
