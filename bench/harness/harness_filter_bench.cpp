// Rule filters: the per-event cost of building the context and evaluating a
// typical compiled rule, and the full match (semaphore and pool hop).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tw_harness/config/filter.hpp"

namespace {

namespace asio = boost::asio;
using namespace tw_harness::filter;

// Three comparisons and one string function.
const std::string kTypicalRule =
    "kind == 9 && author != \"" + std::string(64, 'f') +
    "\" && timestamp > 1600000000 && str_contains(content, \"deploy\")";

// Every clause of kTypicalRule holds for this event: kind is 9, the pubkey is 'b's rather than
// 'f's, 1700000000 exceeds 1600000000 and the content contains "deploy". A false clause could end
// the && chain early and make the evaluation look cheaper.
nostr::Event sample_event() {
  nostr::Event e;
  e.id = std::string(64, 'e');
  e.pubkey = std::string(64, 'b');
  e.created_at = 1700000000;
  e.kind = 9;
  e.content =
      "@agent please deploy the staging build once the integration tests are green and post the "
      "release notes in this thread when you are done, thanks!";
  // The "p" value equals the agent key in BM_MatchEventFull, and the "h" value is the channel id
  // that the benchmarks parse; keep them in step.
  e.tags = {{"p", std::string(64, 'a')}, {"h", "123e4567-e89b-12d3-a456-426614174000"}};
  return e;
}

void BM_ContextAndCompiledEval(benchmark::State& state) {
  const auto event = sample_event();
  const auto channel = *platform::uuid::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  const auto compiled = *expr::Expression::compile(kTypicalRule);
  // The context is rebuilt on each pass, so its cost is timed; parsing the rule is not, as it was
  // compiled above.
  for (auto _ : state) {
    FilterContext fc = FilterContext::from_event(event, channel);
    auto ctx = build_eval_context(fc);
    auto result = run_filter_job(kTypicalRule, &compiled, *ctx);
    // An evaluation error and a plain false both count as failure here.
    if (!result || !*result) state.SkipWithError("rule did not take the event");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ContextAndCompiledEval);

void BM_CompiledEvalOnly(benchmark::State& state) {
  const auto event = sample_event();
  const auto channel = *platform::uuid::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  const auto compiled = *expr::Expression::compile(kTypicalRule);
  // Built once before the timed loop, which leaves only the evaluation to measure.
  auto ctx = *build_eval_context(FilterContext::from_event(event, channel));
  for (auto _ : state) {
    auto result = compiled.evaluate_boolean(ctx);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompiledEvalOnly);

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto e = expr::Expression::compile(kTypicalRule);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_Compile);

// match_event with one filter rule: context, semaphore permit, pool job and
// the hop back to the io thread.
void BM_MatchEventFull(benchmark::State& state) {
  const auto event = sample_event();
  const auto channel = *platform::uuid::Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  SubscriptionRule rule;
  rule.name = "typical";
  rule.filter = kTypicalRule;
  // Held by shared pointer, so copying the rule into the vector below shares one compiled
  // expression.
  rule.compiled_filter = std::make_shared<const expr::Expression>(*expr::Expression::compile(kTypicalRule));
  std::vector<SubscriptionRule> rules{rule};
  const std::string agent(64, 'a');
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Looping inside one coroutine keeps the io_context set-up and the spawn out of the
        // timing.
        for (auto _ : state) {
          auto tag = co_await match_event(rules, event, channel, agent);
          if (!tag) state.SkipWithError("rule did not take the event");
        }
      },
      asio::detached);
  // The coroutine runs only within this call, which returns once it is done, so its by-reference
  // captures stay valid.
  io.run();
}
// Wall time, because the main thread's CPU clock misses work done on the pool thread.
BENCHMARK(BM_MatchEventFull)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
