// The JSON reader every peer's text goes through, on ordinary messages: a
// 1 KB event and a 64 KB relay answer (an array of events), read as a
// generic value (`parse`) and as the positioned tree (`Document::parse`).
// Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "platform/json/json_decode.hpp"

namespace {

namespace pj = platform::json;

std::string event(std::size_t content, int serial) {
  const std::string id = std::string(63, 'a') + static_cast<char>('0' + serial % 10);
  std::string out = R"({"id":")" + id + R"(","pubkey":")" + std::string(64, 'b') +
                    R"(","created_at":1700000000,"kind":9,"tags":[["h","8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7"],)"
                    R"(["e",")" + std::string(64, 'c') + R"(","wss://relay.example.com","root"],["p",")" +
                    std::string(64, 'd') + R"("],["t","nostr"]],"content":")";
  for (std::size_t i = 0; out.size() + 140 < content + 200 && i < content; ++i) out += i % 7 == 6 ? ' ' : 'x';
  out += R"(","sig":")" + std::string(128, 'e') + R"("})";
  return out;
}

// About 1 KB.
const std::string& one_event() {
  static const std::string text = event(560, 1);
  return text;
}

// About 64 KB: 64 events of 1 KB.
const std::string& relay_answer() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 64; ++i) out += (i ? "," : "") + event(560, i);
    return out + "]";
  }();
  return text;
}

void BM_ParseValue(benchmark::State& state, const std::string& (*text)()) {
  const std::string& t = text();
  for (auto _ : state) {
    auto v = pj::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_ParseDocument(benchmark::State& state, const std::string& (*text)()) {
  const std::string& t = text();
  for (auto _ : state) {
    auto d = pj::Document::parse(t);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

BENCHMARK_CAPTURE(BM_ParseValue, event_1k, one_event);
BENCHMARK_CAPTURE(BM_ParseValue, relay_answer_64k, relay_answer);
BENCHMARK_CAPTURE(BM_ParseDocument, event_1k, one_event);
BENCHMARK_CAPTURE(BM_ParseDocument, relay_answer_64k, relay_answer);

}  // namespace

BENCHMARK_MAIN();
