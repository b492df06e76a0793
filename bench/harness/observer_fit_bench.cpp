// Fitting one large observer event into a frame: an ACP tool-call update of
// 1 to 8 MB whose content is blocks of 10 KB of text (a tool result holding
// several files), as the publisher's queue fits it on the io thread, beside
// the plain algorithm that writes the whole event out again after every cut.
// Both report milliseconds per MB of payload (ms_per_MB), which stays flat as
// the size doubles only for a fit linear in the event's size. The plain
// column stops at 4 MB: at 8 MB one fit takes close to a minute.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/observer_fit_reference.hpp"
#include "tw_harness/observer/observer_queue.hpp"

namespace {

constexpr std::size_t kFitBlockBytes = 10 * 1024;

tw_harness::observer::ObserverEvent tool_result_event(std::size_t megabytes) {
  nlohmann::json blocks = nlohmann::json::array();
  std::string text;
  while (text.size() < kFitBlockBytes) text += "line of a file that a tool read, with \"quotes\" and a tab\t\n";
  text.resize(kFitBlockBytes);
  for (std::size_t i = 0; i * kFitBlockBytes < megabytes << 20; ++i) {
    text[0] = static_cast<char>('a' + i % 26);
    blocks.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}});
  }
  tw_harness::observer::ObserverEvent e;
  e.seq = 1;
  e.timestamp = "2026-01-02T03:04:05.123+00:00";
  e.kind = "acp_read";
  e.agent_index = 0;
  e.channel_id = "c0ffee00-0000-4000-8000-000000000000";
  e.session_id = "sess-1";
  e.set_payload({{"jsonrpc", "2.0"},
                 {"method", "session/update"},
                 {"params",
                  {{"sessionId", "sess-1"},
                   {"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-1"}, {"content", blocks}}}}}});
  return e;
}

template <void (*Fit)(tw_harness::observer::ObserverEvent&)>
void BM_FitObserverEvent(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const auto base = tool_result_event(megabytes);
  std::chrono::duration<double, std::milli> spent{0};
  for (auto _ : state) {
    auto e = base;  // shares the payload; the fit copies it before cutting
    const auto start = std::chrono::steady_clock::now();
    Fit(e);
    spent += std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(e.payload);
  }
  state.counters["ms_per_MB"] = spent.count() / static_cast<double>(state.iterations()) / static_cast<double>(megabytes);
}

void BM_FitObserverEventLinear(benchmark::State& state) {
  BM_FitObserverEvent<tw_harness::fit_observer_event_to_budget>(state);
}
void BM_FitObserverEventPlain(benchmark::State& state) { BM_FitObserverEvent<tw_test::fit_by_full_rewrite>(state); }

BENCHMARK(BM_FitObserverEventLinear)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitObserverEventPlain)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
