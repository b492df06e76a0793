/*
 * Checks how an event is matched against an ordered list of subscription rules, and how a single
 * filter expression is evaluated under limits. The match tests pass rules, an event and an
 * evaluator to match_event, using either real evaluation or a scripted list of results. They
 * establish that the first matching rule wins, that an error or time-out ends the search without a
 * match, and that repeated time-outs disable a rule. The remaining tests call evaluate_filter
 * directly and steer it through its options: semaphore, clock, time limits and a hook that runs
 * before evaluation.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <latch>

#include "platform/log.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_sync.hpp"
#include "tw_harness/config/filter.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw_harness::filter;
using platform::log::CaptureGuard;
using platform::log::Level;
using platform::uuid::Uuid;

const std::string kFilterAgent(64, 'a');
const std::string kFilterChannelText = "123e4567-e89b-12d3-a456-426614174000";
// Parsed during static initialization, so the text must be a valid UUID and has to be defined
// above this line; within one file such objects are initialized in order of definition.
const Uuid kFilterChannel = *Uuid::parse(kFilterChannelText);

// Drives one coroutine to its end on a private io_context and returns its value. The lambda refers
// to the locals out and task, which works because io.run() blocks until no work is left. The task
// must produce its value by then, as out is dereferenced without a check.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(task); },
                 asio::detached);
  io.run();
  return std::move(*out);
}

// The pubkey is 64 times 'b' while the agent key is 64 times 'a', so the sender is never the agent
// itself. One test below also compares against this pubkey and the fixed timestamp.
nostr::Event event(std::uint16_t kind, std::string content, nostr::Tags tags = {}) {
  nostr::Event e;
  e.id = std::string(64, 'e');
  e.pubkey = std::string(64, 'b');
  e.created_at = 1700000000;
  e.kind = kind;
  e.content = std::move(content);
  e.tags = std::move(tags);
  return e;
}

// Sets the text and the compiled form together, so a filter passed here must compile. Copies of
// the rule share one immutable Expression through the shared pointer.
SubscriptionRule rule(std::string name, std::optional<std::string> filter = std::nullopt) {
  SubscriptionRule r;
  r.name = std::move(name);
  if (filter) {
    r.filter = *filter;
    r.compiled_filter = std::make_shared<const expr::Expression>(*expr::Expression::compile(*filter));
  }
  return r;
}

// Real evaluation (pool and semaphore) with generous limits, so that a busy
// machine cannot turn a result into a time-out.
FilterEvaluator real_evaluator() {
  return [](const SubscriptionRule& r, const FilterContext& ctx) {
    FilterEvalOptions options;
    options.permit_timeout = std::chrono::seconds(60);
    options.eval_timeout = std::chrono::seconds(60);
    // The view points into the rule's own string, so the rule has to live until the returned
    // awaitable has finished. A rule without a filter gives an empty view.
    std::string_view text = r.filter ? std::string_view(*r.filter) : std::string_view();
    return evaluate_filter(text, r.compiled_filter, ctx, options);
  };
}

// A scripted evaluator that counts its calls.
struct Scripted {
  // Results are handed out in order and the last one repeats: with {false, true} the calls yield
  // false, true, true and so on. The list must not be empty, or at() throws.
  std::vector<std::expected<bool, FilterError>> results;
  std::size_t calls = 0;
  FilterEvaluator evaluator() {
    // The coroutine reaches results and calls through the captured this pointer, so both the
    // Scripted object and the returned evaluator must outlive the run.
    return [this](const SubscriptionRule&, const FilterContext&)
               -> asio::awaitable<std::expected<bool, FilterError>> {
      auto r = results.at(std::min(calls, results.size() - 1));
      ++calls;
      co_return r;
    };
  }
};

std::optional<std::string> match(const std::vector<SubscriptionRule>& rules, const nostr::Event& e,
                                 const FilterEvaluator& ev) {
  return run(match_event(rules, e, kFilterChannel, kFilterAgent, ev));
}

TEST(MatchEvent, RulesWithoutFilters) {
  auto plain = rule("plain");
  EXPECT_EQ(run(match_event(std::vector{plain}, event(9, "x"), kFilterChannel, kFilterAgent)), "plain");
  // A prompt tag replaces the rule's name as the result of a match.
  plain.prompt_tag = "@tag";
  EXPECT_EQ(run(match_event(std::vector{plain}, event(1, ""), kFilterChannel, kFilterAgent)), "@tag");

  auto kinds = rule("kinds");
  // A non-empty list limits the rule to those kinds; the rule above has none and accepted both
  // kind 9 and kind 1.
  kinds.kinds = {7, 9};
  EXPECT_EQ(match({kinds}, event(9, ""), real_evaluator()), "kinds");
  EXPECT_EQ(match({kinds}, event(1, ""), real_evaluator()), std::nullopt);

  auto mention = rule("mention");
  // A mention is a tag named exactly "p" whose second element equals the agent key byte for byte.
  // Elements after it are ignored, while an upper-case key, a "P" tag or a "p" tag without a value
  // does not count.
  mention.require_mention = true;
  std::string upper(64, 'A');
  EXPECT_EQ(match({mention}, event(9, "", {{"p", kFilterAgent}}), real_evaluator()), "mention");
  EXPECT_EQ(match({mention}, event(9, "", {{"p", kFilterAgent, "wss://relay"}}), real_evaluator()),
            "mention");
  EXPECT_EQ(match({mention}, event(9, "", {{"p", upper}}), real_evaluator()), std::nullopt);
  EXPECT_EQ(match({mention}, event(9, "", {{"p"}, {"P", kFilterAgent}}), real_evaluator()), std::nullopt);

  auto listed = rule("listed");
  listed.channels = ChannelScope::channels({kFilterChannelText});
  EXPECT_EQ(match({listed}, event(9, ""), real_evaluator()), "listed");
  listed.channels = ChannelScope::channels({"123E4567-E89B-12D3-A456-426614174000"});
  EXPECT_EQ(match({listed}, event(9, ""), real_evaluator()), std::nullopt);
  // The two questions differ for the upper-case spelling: covers accepts it, matches does not, and
  // the failed match above agrees with matches.
  EXPECT_TRUE(listed.channels.covers(kFilterChannel));
  EXPECT_FALSE(listed.channels.matches(kFilterChannel));
}

TEST(MatchEvent, FirstRuleWinsAndLaterFiltersAreNotEvaluated) {
  Scripted s{{true}};
  std::vector<SubscriptionRule> rules = {rule("first", "true"), rule("second", "true")};
  EXPECT_EQ(match(rules, event(9, ""), s.evaluator()), "first");
  // One call shows that the second rule's filter was left alone after the first had matched.
  EXPECT_EQ(s.calls, 1u);

  // A filter that completes with false is no error, so the search goes on to the next rule.
  Scripted f{{false, true}};
  EXPECT_EQ(match(rules, event(9, ""), f.evaluator()), "second");
  EXPECT_EQ(f.calls, 2u);
}

TEST(MatchEvent, ErrorsFailClosed) {
  CaptureGuard guard;
  // The expression "kind" compiles but yields an integer, which fails on evaluation. Rule "b" has
  // no filter and would accept the event, so getting no match proves that the error ends the whole
  // search.
  std::vector<SubscriptionRule> rules = {rule("a", "kind"), rule("b")};
  EXPECT_EQ(match(rules, event(9, ""), real_evaluator()), std::nullopt);
  // The loop skips unrelated records, so without this flag the test would also pass if the warning
  // were never logged.
  bool logged = false;
  for (const auto& r : guard.records()) {
    if (r.message != "filter expression error; failing closed (no match for any rule)") continue;
    logged = true;
    EXPECT_EQ(r.level, Level::warn);
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].key, "rule");
    EXPECT_EQ(r.fields[0].value, "a");
    EXPECT_EQ(r.fields[1].key, "rule_index");
    EXPECT_EQ(r.fields[1].value, "0");
    EXPECT_EQ(r.fields[2].key, "error");
    EXPECT_EQ(r.fields[2].value, "evaluation error: expected a boolean, got integer 9");
  }
  EXPECT_TRUE(logged);
  // An evaluation error must not be counted as a time-out, or faulty filters would move toward
  // being disabled.
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);
}

TEST(MatchEvent, RealEvaluation) {
  std::vector<SubscriptionRule> len = {rule("len", "str_len(content) > 10")};
  std::string ten_two_byte;
  for (int i = 0; i < 10; ++i) ten_two_byte += "\u00e9";
  EXPECT_EQ(match(len, event(9, std::string(11, 'x')), real_evaluator()), "len");
  EXPECT_EQ(match(len, event(9, std::string(10, 'x')), real_evaluator()), std::nullopt);
  EXPECT_EQ(match(len, event(9, ten_two_byte), real_evaluator()), "len");

  std::vector<SubscriptionRule> empty = {rule("empty", "str_contains(content, \"\")")};
  EXPECT_EQ(match(empty, event(9, ""), real_evaluator()), "empty");
  EXPECT_EQ(match(empty, event(1, "anything"), real_evaluator()), "empty");

  // A rule made in code without a compiled form is compiled on evaluation.
  SubscriptionRule text_only = rule("text");
  // Only the text is set here, so compiled_filter stays null. The author is the event's pubkey,
  // not the agent key.
  text_only.filter = "channel_id == \"" + kFilterChannelText + "\" && author == \"" +
                     std::string(64, 'b') + "\" && timestamp == 1700000000";
  EXPECT_EQ(match({text_only}, event(9, ""), real_evaluator()), "text");
}

TEST(MatchEvent, RuleDisabledAfterFiveConsecutiveTimeouts) {
  Scripted s{{std::unexpected(FilterError::timeout())}};
  SubscriptionRule slow = rule("slow", "true");
  slow.kinds = {9};
  SubscriptionRule fallback = rule("fallback");
  // The rules are copied into the vector, yet the loop reads the counter through slow. That works
  // because copies of a rule share one counter.
  std::vector<SubscriptionRule> rules = {slow, fallback};

  CaptureGuard guard;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(match(rules, event(9, ""), s.evaluator()), std::nullopt);
    EXPECT_EQ(slow.consecutive_timeouts->load(), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(s.calls, 5u);
  // The sixth event that reaches the rule is refused without evaluation.
  EXPECT_EQ(match(rules, event(9, ""), s.evaluator()), std::nullopt);
  EXPECT_EQ(s.calls, 5u);
  // An event that the rule passes over (its kinds) is not affected.
  EXPECT_EQ(match(rules, event(1, ""), s.evaluator()), "fallback");

  // The running total doubles as the expected field value: the first time-out record must say "1",
  // the fifth "5". The disabling message must appear once, although six events reached the rule.
  int timeouts_logged = 0;
  int disabled_logged = 0;
  for (const auto& r : guard.records()) {
    if (r.message == "filter expression timed out; failing closed (no match for any rule)") {
      ++timeouts_logged;
      EXPECT_EQ(r.level, Level::warn);
      EXPECT_EQ(r.fields.at(2).key, "consecutive_timeouts");
      EXPECT_EQ(r.fields.at(2).value, std::to_string(timeouts_logged));
    }
    if (r.message ==
        "filter rule disabled after too many consecutive timeouts; failing closed (no match for "
        "any rule)") {
      ++disabled_logged;
      EXPECT_EQ(r.level, Level::error);
      EXPECT_EQ(r.fields.at(0).value, "slow");
      EXPECT_EQ(r.fields.at(1).value, "0");
      EXPECT_EQ(r.fields.at(2).key, "timeouts");
      EXPECT_EQ(r.fields.at(2).value, "5");
    }
  }
  EXPECT_EQ(timeouts_logged, 5);
  EXPECT_EQ(disabled_logged, 1);
}

TEST(MatchEvent, CompletedEvaluationResetsTheCounter) {
  // Four time-outs stay one below the five that disable a rule, so the fifth call is still
  // evaluated. Its false counts as a completed evaluation and sets the counter back to 0, and the
  // next time-out brings it to 1 rather than 5.
  Scripted s{{std::unexpected(FilterError::timeout()), std::unexpected(FilterError::timeout()),
              std::unexpected(FilterError::timeout()), std::unexpected(FilterError::timeout()),
              false, std::unexpected(FilterError::timeout())}};
  std::vector<SubscriptionRule> rules = {rule("r", "true")};
  for (int i = 0; i < 4; ++i) match(rules, event(9, ""), s.evaluator());
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 4u);
  match(rules, event(9, ""), s.evaluator());  // completes with false
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 0u);
  match(rules, event(9, ""), s.evaluator());
  EXPECT_EQ(rules[0].consecutive_timeouts->load(), 1u);
}

TEST(EvaluateFilter, TooLongAndErrors) {
  FilterContext ctx = FilterContext::from_event(event(9, "x"), kFilterChannel);
  EXPECT_EQ(ctx.channel_id, kFilterChannelText);
  EXPECT_EQ(ctx.kind, 9);
  EXPECT_EQ(ctx.timestamp, 1700000000);

  // One byte above the limit, and nothing but blanks. The length message shows that size is
  // checked before compiling, which would report an empty expression instead.
  std::string long_text(4097, ' ');
  auto too_long = run(evaluate_filter(long_text, nullptr, ctx));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "expression too long (4097 bytes, max 4096)");

  EXPECT_EQ(FilterError::timeout().message(), "evaluation timed out");
  // With no compiled form passed, the text is compiled during the call, and a compile error
  // carries the same prefix as a failed evaluation.
  auto bad = run(evaluate_filter("kind ==", nullptr, ctx));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "evaluation error: unexpected end of expression");

  platform::rt::Semaphore closed(4);
  closed.close();
  FilterEvalOptions options;
  options.semaphore = &closed;
  auto refused = run(evaluate_filter("true", nullptr, ctx, options));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "evaluation error: semaphore closed: semaphore closed");

  FilterEvalOptions panicking;
  panicking.eval_timeout = std::chrono::seconds(60);
  // An exception thrown inside the evaluation job must come back as an error value instead of
  // escaping to the caller. The long limit above keeps a slow machine from turning it into a
  // time-out.
  panicking.before_eval = [] { throw std::runtime_error("boom"); };
  auto panicked = run(evaluate_filter("true", nullptr, ctx, panicking));
  ASSERT_FALSE(panicked.has_value());
  EXPECT_TRUE(panicked.error().message().starts_with("evaluation error: eval task panicked: "))
      << panicked.error().message();
}

TEST(EvaluateFilter, PermitWaitTimesOut) {
  FilterContext ctx = FilterContext::from_event(event(9, "x"), kFilterChannel);
  platform::rt::ManualClock clock;
  // No permit exists and none is ever released, so the task can end only through the permit
  // time-out, measured on the manual clock.
  platform::rt::Semaphore none(0);
  FilterEvalOptions options;
  options.clock = &clock;
  options.semaphore = &none;
  asio::io_context io;
  // The outer optional tells whether the coroutine finished at all, the inner expected how it
  // ended; the assertions check them in that order.
  std::optional<std::expected<bool, FilterError>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await evaluate_filter("true", nullptr, ctx, options); },
      asio::detached);
  platform::rt::run_auto_advance(io, clock);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), FilterError::Kind::Timeout);
}

TEST(EvaluateFilter, EvaluationTimesOutAndTheJobKeepsItsPermit) {
  FilterContext ctx = FilterContext::from_event(event(9, "x"), kFilterChannel);
  platform::rt::ManualClock clock;
  platform::rt::Semaphore one(1);
  // The job blocks in before_eval until release is fulfilled, which keeps it running past the
  // time-out. The flag is atomic because the job sets it while this thread carries on driving the
  // io_context.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_done{false};
  FilterEvalOptions options;
  options.clock = &clock;
  options.semaphore = &one;
  options.before_eval = [released, &job_done] {
    released.wait();
    job_done = true;
  };

  asio::io_context io;
  std::optional<std::expected<bool, FilterError>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await evaluate_filter("true", nullptr, ctx, options); },
      asio::detached);
  platform::rt::run_auto_advance(io, clock);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), FilterError::Kind::Timeout);
  // The job is still running and still holds the permit.
  EXPECT_EQ(one.available(), 0u);

  // The order matters: the job must be released before run() is called, or its end would never
  // come. restart() is needed because the earlier run left the io_context stopped, and a second
  // run() would return at once.
  release.set_value();
  io.restart();
  io.run();  // the job's end hands the permit back on this thread
  EXPECT_TRUE(job_done);
  EXPECT_EQ(one.available(), 1u);
}

}  // namespace
