// The JSON reader every peer's text goes through, on ordinary messages: a
// 1 KB event, a 64 KB relay answer (an array of events) and a 3 MB channel
// discovery answer (events whose tags list members as ["p",hex]). Each is
// read by nlohmann's own parser (the baseline), as the positioned tree
// (`Document::parse`), as a generic value (`parse`) and decoded into typed
// records. Reported as bytes per second.
//
// The Shape benchmarks read honest and hostile shapes and report what the tree takes per byte of text (`tree_bytes_per_text_byte`,
// the reader's own accounting), the figure the reader's budget is set from.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/json_decode.hpp"
#include "platform/json/json_shapes.hpp"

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
  static const std::string text = R"(["EVENT","sub1",)" + event(560, 1) + "]";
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

// About 3.5 MB: a /query answer of 24 member lists of 2,000 members.
const std::string& discovery_answer() {
  static const std::string text = json_shapes::discovery_answer(24, 2000);
  return text;
}

struct Event {
  std::string id;
  std::string pubkey;
  std::uint64_t created_at = 0;
  std::uint32_t kind = 0;
  std::vector<std::vector<std::string>> tags;
  std::string content;
  std::string sig;
  static const pj::Struct<Event>& json_decoder() {
    static const auto d = pj::Struct<Event>("Event")
                              .field("id", &Event::id)
                              .field("pubkey", &Event::pubkey)
                              .field("created_at", &Event::created_at)
                              .field("kind", &Event::kind)
                              .field("tags", &Event::tags)
                              .field("content", &Event::content)
                              .field("sig", &Event::sig);
    return d;
  }
};

void run(benchmark::State& state, const std::string& t, auto read) {
  for (auto _ : state) {
    auto v = read(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void BM_Nlohmann(benchmark::State& state, const std::string& (*text)()) {
  run(state, text(), [](const std::string& t) { return nlohmann::json::parse(t); });
}
void BM_Document(benchmark::State& state, const std::string& (*text)()) {
  run(state, text(), [](const std::string& t) { return pj::Document::parse(t); });
}
void BM_Value(benchmark::State& state, const std::string& (*text)()) {
  run(state, text(), [](const std::string& t) { return pj::parse(t); });
}
// The events of the text (a relay frame's third item, or an answer's items).
void BM_Typed(benchmark::State& state, const std::string& (*text)()) {
  run(state, text(), [](const std::string& t) {
    auto d = pj::Document::parse(t);
    std::vector<Event> out;
    if (!d) return out;
    pj::Context c(&*d, {});
    for (const auto& item : d->root().items()) {
      if (!item.is_object()) continue;
      auto e = Event::json_decoder().decode(item, c);
      if (e) out.push_back(std::move(*e));
    }
    if (d->root().items().size() == 3) {
      auto e = Event::json_decoder().decode(d->root().items()[2], c);
      if (e) out.push_back(std::move(*e));
    }
    return out;
  });
}

#define TW_JSON_BENCH(text)                  \
  BENCHMARK_CAPTURE(BM_Nlohmann, text, text); \
  BENCHMARK_CAPTURE(BM_Document, text, text); \
  BENCHMARK_CAPTURE(BM_Value, text, text);    \
  BENCHMARK_CAPTURE(BM_Typed, text, text)

TW_JSON_BENCH(one_event);
TW_JSON_BENCH(relay_answer);
TW_JSON_BENCH(discovery_answer);

// What the tree takes per byte of text, for honest shapes at the sizes
// peers send and for tiny-value shapes; read without a bound so that every
// shape gives its figure.
void BM_Shape(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  const pj::ParseOptions unbounded{.memory_per_text_byte = 0, .memory_allowance = std::size_t(-1)};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto d = pj::Document::parse(text, unbounded);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    bytes = d->bytes();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["tree_bytes_per_text_byte"] = static_cast<double>(bytes) / static_cast<double>(text.size());
}

std::string members_24x2000() { return json_shapes::discovery_answer(24, 2000); }
std::string members_1x50000() { return json_shapes::discovery_answer(1, 50000); }
std::string members_100x2000() { return json_shapes::discovery_answer(100, 2000); }
std::string dense_tools_128() { return json_shapes::tool_list(128); }
std::string catalog_1900() { return json_shapes::endpoint_catalog(1900); }
std::string matches_10000() { return json_shapes::tool_call_update(10000); }
std::string matches_100000() { return json_shapes::tool_call_update(100000); }
std::string empty_arrays() { return json_shapes::repeated_items("[]", 1000000); }
std::string ones() { return json_shapes::repeated_items("1", 1000000); }
std::string empty_keys() { return json_shapes::empty_keys(1000000); }
std::string nulls() { return json_shapes::repeated_items("null", 1000000); }
std::string empty_tags_event() {
  return R"({"kind":1,"tags":)" + json_shapes::repeated_items("[]", 1000000) + R"(,"content":""})";
}

BENCHMARK_CAPTURE(BM_Shape, members_24x2000, members_24x2000);
BENCHMARK_CAPTURE(BM_Shape, members_1x50000, members_1x50000);
BENCHMARK_CAPTURE(BM_Shape, members_100x2000, members_100x2000);
BENCHMARK_CAPTURE(BM_Shape, dense_tools_128, dense_tools_128);
BENCHMARK_CAPTURE(BM_Shape, catalog_1900, catalog_1900);
BENCHMARK_CAPTURE(BM_Shape, matches_10000, matches_10000);
BENCHMARK_CAPTURE(BM_Shape, matches_100000, matches_100000);
BENCHMARK_CAPTURE(BM_Shape, hostile_empty_arrays, empty_arrays);
BENCHMARK_CAPTURE(BM_Shape, hostile_ones, ones);
BENCHMARK_CAPTURE(BM_Shape, hostile_empty_keys, empty_keys);
BENCHMARK_CAPTURE(BM_Shape, hostile_nulls, nulls);
BENCHMARK_CAPTURE(BM_Shape, hostile_empty_tags_event, empty_tags_event);

}  // namespace

BENCHMARK_MAIN();
