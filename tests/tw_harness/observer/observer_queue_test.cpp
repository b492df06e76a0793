// The observer publish queue: chunk merging, channel batching, the frame
// bound and the byte budget.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/scrub.hpp"
#include "support/observer_fit_reference.hpp"
#include "tw_harness/observer/observer_queue.hpp"

using namespace tw_harness;
using tw_harness::observer::ObserverEvent;

namespace {

ObserverEvent queued_event(std::uint64_t seq, std::optional<std::string> channel, nlohmann::json payload,
                    std::string kind = "acp_read") {
  ObserverEvent e;
  e.seq = seq;
  e.timestamp = "2026-01-02T03:04:05." + std::to_string(seq) + "+00:00";
  e.kind = std::move(kind);
  e.agent_index = 0;
  e.channel_id = std::move(channel);
  e.session_id = "s";
  e.turn_id = "t";
  e.set_payload(std::move(payload));
  return e;
}

nlohmann::json chunk_payload(const std::string& text, std::optional<std::string> message_id = std::nullopt,
                             const std::string& kind = "agent_message_chunk") {
  nlohmann::json update = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  if (message_id) update["messageId"] = *message_id;
  return {{"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", update}}}};
}

ObserverEvent chunk(std::uint64_t seq, const std::string& text, std::optional<std::string> message_id = std::nullopt) {
  return queued_event(seq, "A", chunk_payload(text, std::move(message_id)));
}

std::string chunk_text(const ObserverEvent& e) {
  return e.payload_value()["params"]["update"]["content"]["text"].get<std::string>();
}

std::vector<std::uint64_t> seqs_of_batch(const ObserverEvent& frame) {
  std::vector<std::uint64_t> out;
  if (frame.kind != "batch") return {frame.seq};
  for (const auto& e : frame.payload_value()["events"]) out.push_back(e["seq"].get<std::uint64_t>());
  return out;
}

std::size_t json_len(const nlohmann::json& v) { return v.dump().size(); }

}  // namespace

TEST(ObserverQueueTest, ChunksMergeIntoOneEvent) {
  ObserverPublishQueue q;
  q.ingest(chunk(1, "abc"));
  q.ingest(chunk(2, "de"));
  q.ingest(chunk(3, "f"));
  EXPECT_EQ(q.queued_entries(), 0u);
  EXPECT_EQ(q.pending_streams(), 1u);
  const std::size_t first_len = serialized_len(chunk(1, "abc"));
  EXPECT_EQ(q.pending_bytes(), first_len + 3 + 2 + 1);
  auto f = q.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(chunk_text(*f), "abcdef");
  EXPECT_EQ(f->seq, 3u);
  EXPECT_EQ(f->timestamp, chunk(3, "").timestamp);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.next_frame());
}

TEST(ObserverQueueTest, StreamsFlushInOrder) {
  // Two message ids: two streams, flushed in the order they began; an
  // ordinary event queues after them.
  ObserverPublishQueue q;
  q.ingest(chunk(1, "x1", "m1"));
  q.ingest(chunk(2, "y1", "m2"));
  q.ingest(chunk(3, "x2", "m1"));
  q.ingest(queued_event(4, "A", {{"k", 1}}));
  EXPECT_EQ(q.pending_streams(), 0u);
  EXPECT_EQ(q.queued_entries(), 3u);
  auto f = q.next_frame();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->kind, "batch");
  const auto& events = f->payload_value()["events"];
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"]["params"]["update"]["content"]["text"], "x1x2");
  EXPECT_EQ(events[0]["seq"], 3);
  EXPECT_EQ(events[1]["payload"]["params"]["update"]["content"]["text"], "y1");
  EXPECT_EQ(events[2]["seq"], 4);

  // A merge that would reach 60000 bytes flushes every stream first.
  ObserverPublishQueue r;
  r.ingest(chunk(1, "other", "m2"));
  r.ingest(chunk(2, std::string(59990, 'a'), "m1"));
  r.ingest(chunk(3, std::string(9, 'b'), "m1"));  // 59999: still merged
  EXPECT_EQ(r.queued_entries(), 0u);
  r.ingest(chunk(4, "c", "m1"));  // 60000: flush, then a new stream
  EXPECT_EQ(r.queued_entries(), 2u);
  EXPECT_EQ(r.pending_streams(), 1u);
  std::vector<std::string> texts;
  while (auto g = r.next_frame()) {
    if (g->kind == "batch")
      for (const auto& e : g->payload_value()["events"])
        texts.push_back(e["payload"]["params"]["update"]["content"]["text"]);
    else
      texts.push_back(chunk_text(*g));
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "other");
  EXPECT_EQ(texts[1].size(), 59999u);
  EXPECT_EQ(texts[2], "c");
}

TEST(ObserverQueueTest, ChunkDetection) {
  struct Case {
    nlohmann::json payload;
    bool chunk;
  } cases[] = {
      {chunk_payload("t"), true},
      {chunk_payload("t", std::nullopt, "user_message_chunk"), true},
      {chunk_payload("t", std::nullopt, "agent_thought_chunk"), true},
      {chunk_payload("t", std::nullopt, "tool_call"), false},
      {{{"params", {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"text", 5}}}}}}}}, false},
      {nlohmann::json::array(), false},
  };
  for (const auto& c : cases) {
    ObserverPublishQueue q;
    q.ingest(queued_event(1, "A", c.payload));
    EXPECT_EQ(q.pending_streams(), c.chunk ? 1u : 0u) << c.payload.dump();
  }
}

TEST(ObserverQueueTest, ChannelBatching) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> channels;
    std::vector<std::vector<std::uint64_t>> frames;  // seqs per frame
  } cases[] = {
      {"A B A none A", {"A", "B", "A", std::nullopt, "A"}, {{1, 3}, {2}, {4}, {5}}},
      {"front without channel", {std::nullopt, std::nullopt, "A", std::nullopt}, {{1, 2}, {3}, {4}}},
      {"single queued_event is itself", {"A"}, {{1}}},
  };
  for (const auto& c : cases) {
    ObserverPublishQueue q;
    std::uint64_t seq = 0;
    for (const auto& ch : c.channels) q.ingest(queued_event(++seq, ch, {{"n", seq}}));
    std::vector<std::vector<std::uint64_t>> got;
    while (auto f = q.next_frame()) {
      if (f->kind != "batch") {
        EXPECT_TRUE(f->payload_value().contains("n")) << c.name;
      }
      got.push_back(seqs_of_batch(*f));
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(q.queued_bytes(), 0u) << c.name;
  }
}

TEST(ObserverQueueTest, BatchEnvelope) {
  auto a = queued_event(1, "A", {{"z", 1}, {"a", 2}});
  auto b = queued_event(2, "A", {{"x", "y"}});
  b.started_at = "2026-01-02T03:04:00+00:00";
  auto env = batch_envelope({a, b});
  EXPECT_EQ(env.kind, "batch");
  EXPECT_EQ(env.seq, 2u);
  EXPECT_EQ(env.started_at, b.started_at);
  EXPECT_EQ(env.payload_value()["events"][0], nlohmann::json::parse(observer::to_json_text(a)));
  EXPECT_FALSE(env.payload_value()["events"][0].contains("startedAt"));
  EXPECT_EQ(env.payload_value()["events"][1]["startedAt"], *b.started_at);
}

TEST(ObserverQueueTest, BatchesStayBelowTheFrameLimit) {
  ObserverPublishQueue q;
  for (std::uint64_t i = 1; i <= 40; ++i) q.ingest(queued_event(i, "A", {{"blob", std::string(5000, 'q')}}));
  std::uint64_t seen = 0;
  std::size_t frames = 0;
  while (auto f = q.next_frame()) {
    ++frames;
    EXPECT_LT(serialized_len(*f), kObserverFrameLimit);
    for (auto s : seqs_of_batch(*f)) EXPECT_EQ(s, ++seen);
  }
  EXPECT_EQ(seen, 40u);
  EXPECT_GT(frames, 3u);
}

TEST(ObserverQueueTest, StringElision) {
  EXPECT_FALSE(leaf_shrinks(std::string(6023, 'a')));
  EXPECT_TRUE(leaf_shrinks(std::string(6024, 'a')));
  EXPECT_FALSE(leaf_shrinks(""));
  std::string s = std::string(3000, 'h') + std::string(24, 'm') + std::string(3000, 't');
  std::string cut = elide_middle(s);
  EXPECT_EQ(cut, std::string(3000, 'h') + "\u2026[elided 24 bytes]\u2026" + std::string(3000, 't'));
  EXPECT_EQ(cut.size(), 6023u);
  // Cuts never split a character: "é" is two bytes.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";
  std::string w = elide_middle(wide);
  EXPECT_TRUE(w.starts_with(wide.substr(0, 3000)));
  EXPECT_EQ(w.size(), 3000u + std::string("\u2026[elided 4000 bytes]\u2026").size() + 3000u);

  nlohmann::json v = {{"b", std::string(7000, 'x')}, {"a", {std::string(7000, 'y'), std::string(8000, 'z')}}};
  EXPECT_EQ(max_shrinkable_len(v), 8000u);
  auto* leaf = find_leaf_with_len(v, 7000);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->get<std::string>()[0], 'y');  // "a" sorts before "b"
}

TEST(ObserverQueueTest, FittingLargeEvents) {
  // One long string: cut in the middle, now below the frame limit.
  auto big = queued_event(1, "A", {{"text", std::string(70000, 'x')}, {"small", "s"}});
  fit_observer_event_to_budget(big);
  EXPECT_LT(serialized_len(big), kObserverFrameLimit);
  EXPECT_EQ(big.payload_value()["text"].get<std::string>().size(), 6000u + std::string("\u2026[elided 64000 bytes]\u2026").size());
  EXPECT_EQ(big.payload_value()["small"], "s");

  // Twenty strings of 3500 bytes cannot be cut: marker payload.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) many.push_back(std::string(3500, 'a' + i));
  auto marker = queued_event(2, "A", many, "acp_write");
  fit_observer_event_to_budget(marker);
  EXPECT_EQ(marker.payload_value(),
            (nlohmann::json{{"elided", "acp_write payload too large"}, {"originalBytes", json_len(many)}}));
  EXPECT_EQ(marker.seq, 2u);
  EXPECT_EQ(marker.channel_id, "A");

  // Small events are left alone.
  auto small = queued_event(3, "A", {{"k", std::string(100, 'v')}});
  auto before = small.payload_value();
  fit_observer_event_to_budget(small);
  EXPECT_EQ(small.payload_value(), before);

  // Queued events are fitted too.
  ObserverPublishQueue q;
  q.ingest(queued_event(4, "A", {{"text", std::string(200000, 'x')}}));
  auto f = q.next_frame();
  ASSERT_TRUE(f);
  EXPECT_LT(serialized_len(*f), kObserverFrameLimit);
}

namespace {

// `unit` repeated until the text holds at least `size` bytes, after `prefix`.
std::string fit_text(std::size_t size, std::string_view unit, std::string_view prefix = {}) {
  std::string out(prefix);
  while (out.size() < size) out += unit;
  return out;
}

nlohmann::json fit_strings(std::size_t count, std::size_t (*size_of)(std::size_t)) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(fit_text(size_of(i), std::string(1, char('a' + i % 26))));
  return out;
}

struct FitOutcome {
  std::string text;
  bool marker;
};

// Fits a copy both ways; the two texts must be the same.
std::pair<FitOutcome, FitOutcome> fit_both_ways(const nlohmann::json& payload) {
  ObserverEvent fast = queued_event(7, "A", payload);
  ObserverEvent plain = fast;
  fit_observer_event_to_budget(fast);
  tw_test::fit_by_full_rewrite(plain);
  auto outcome = [](const ObserverEvent& e) {
    return FitOutcome{observer::to_json_text(e), e.payload_value().contains("elided")};
  };
  return {outcome(fast), outcome(plain)};
}

}  // namespace

TEST(ObserverQueueTest, FitGivesThePlainAlgorithmsResult) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    bool ends_as_marker;
  };
  std::vector<Case> cases;
  cases.push_back({"one string", {{"text", std::string(70000, 'x')}, {"small", "s"}}, false});
  cases.push_back({"one 1 MB string", {{"text", std::string(1 << 20, 'x')}}, false});
  cases.push_back({"the payload is a string", std::string(100000, 'q'), false});
  cases.push_back({"ten strings of 6 to 10 KB", fit_strings(10, [](std::size_t i) { return 6000 + i * 1373 % 4001; }),
                   false});
  cases.push_back({"forty strings of 6 to 10 KB",
                   fit_strings(40, [](std::size_t i) { return 6000 + i * 1373 % 4001; }), true});
  cases.push_back({"twelve strings of 10 KB, cut twice each", fit_strings(12, [](std::size_t) { return std::size_t{10000}; }),
                   true});
  cases.push_back({"five strings of 64 KB", fit_strings(5, [](std::size_t) { return std::size_t{65536}; }), false});
  cases.push_back({"twenty strings of 64 KB", fit_strings(20, [](std::size_t) { return std::size_t{65536}; }), true});
  cases.push_back({"nothing to cut", fit_strings(20, [](std::size_t) { return std::size_t{3500}; }), true});
  nlohmann::json numbers = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) numbers.push_back(i);
  cases.push_back({"only numbers", numbers, true});

  // Two-, three- and four-byte characters, shifted so that both cut points
  // fall inside a character.
  nlohmann::json wide = nlohmann::json::object();
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string pad(k, 'a');
    wide["euro" + std::to_string(k)] = fit_text(9000, "\u20ac", pad);
    wide["emoji" + std::to_string(k)] = fit_text(12000, "\U0001F600", pad);
    wide["accent" + std::to_string(k)] = fit_text(4000, "\u00e9", pad);
  }
  cases.push_back({"multi-byte text at the cut points", wide, false});

  // Equal lengths in several places: the first in key order is cut first.
  cases.push_back({"nested arrays and objects",
                   {{"b", {std::string(7000, 'b'),
                           {{"d", std::string(12000, 'd')}, {"c", {std::string(12000, 'c'), std::string(6024, 'e')}}}}},
                    {"a", {{"z", std::string(12000, 'z')}, {"y", {{std::string(9000, 'y')}}}}},
                    {"n", 12},
                    {"t", true},
                    {"nul", nullptr}},
                   false});

  // Quotes, backslashes and control characters take more room written out
  // than in memory; so does a key that needs escaping.
  nlohmann::json escaped = nlohmann::json::object();
  for (std::size_t i = 0; i < 6; ++i)
    escaped["k\"\n\x01" + std::to_string(i)] = fit_text(8000 + 300 * i, i % 2 ? "x\"y\\" : "ab\x01" "cdefgh\n");
  cases.push_back({"strings and keys with escapes", escaped, false});

  // Bytes that are not UTF-8 are written as U+FFFD, three bytes each.
  nlohmann::json broken = nlohmann::json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    broken.push_back(fit_text(9000, "ab\xff" "cd"));
    broken.push_back(fit_text(7000, "\x80"));
    broken.push_back(fit_text(8000 + i, "\xe2\x82"));
  }
  cases.push_back({"invalid UTF-8", broken, false});

  // A registered secret is masked before anything is measured or cut, also
  // where a cut point falls inside it.
  const std::string secret = "s3cr3t-0123456789abcdef-0123456789abcdef";
  auto with_secrets = [&](std::size_t count) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(std::string(2990, 'a') + secret + fit_text(9000, "b") + secret + std::string(2990, 'c'));
    return out;
  };
  cases.push_back({"secrets at the cut points", with_secrets(6), false});
  cases.push_back({"secrets, then too large", with_secrets(20), true});

  ASSERT_TRUE(platform::scrub::add_secret(secret));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fast, plain] = fit_both_ways(c.payload);
    EXPECT_EQ(fast.text, plain.text);
    EXPECT_EQ(fast.marker, c.ends_as_marker);
    EXPECT_EQ(plain.marker, c.ends_as_marker);
    EXPECT_EQ(fast.text.find(secret.substr(0, 16)), std::string::npos);  // not even a cut part
  }
  platform::scrub::clear_secrets();
}

// Near the frame limit every cut decides whether fitting stops: lengths are
// swept so that the fit stops after each of the first cuts in turn, including
// the ties between a string cut once and untouched strings of its new length.
TEST(ObserverQueueTest, FitStopsAtTheSameCut) {
  struct Fill {
    const char* name;
    std::string unit;
  };
  const std::vector<Fill> fills = {{"plain", "x"}, {"escapes", "x\"\x01"}, {"multi-byte", "\u20ac"}};
  for (const auto& fill : fills) {
    SCOPED_TRACE(fill.name);
    const std::string big = fit_text(10000, fill.unit);
    const std::string cut_big = elide_middle(big);
    const std::size_t first_saving = nlohmann::json(big).dump().size() - nlohmann::json(cut_big).dump().size();
    // Untouched strings as long as the big one once cut, one before it and
    // one after it.
    auto payload_with = [&](std::size_t pads, std::size_t tune) {
      nlohmann::json p = nlohmann::json::array({std::string(cut_big.size(), 'a'), big, std::string(cut_big.size(), 'c')});
      for (std::size_t i = 0; i < pads; ++i) p.push_back(std::string(5000, 'p'));
      p.push_back(std::string(tune, 't'));
      return p;
    };
    // Enough 5000-byte pads that a tuning string shorter than 5000 bytes can
    // put the length after the first cut just below the limit.
    std::size_t pads = 0;
    while (serialized_len(queued_event(7, "A", payload_with(pads + 1, 0))) + 10 < kObserverFrameLimit + first_saving)
      ++pads;
    const std::size_t base = serialized_len(queued_event(7, "A", payload_with(pads, 0)));
    ASSERT_LT(base, kObserverFrameLimit + first_saving - 2);
    const std::size_t first_tune = kObserverFrameLimit + first_saving - 2 - base;
    ASSERT_LT(first_tune + 12, 6024u);
    std::set<std::string> outcomes;
    for (std::size_t tune = first_tune; tune < first_tune + 12; ++tune) {
      SCOPED_TRACE(tune);
      ObserverEvent fast = queued_event(7, "A", payload_with(pads, tune));
      ObserverEvent plain = fast;
      fit_observer_event_to_budget(fast);
      tw_test::fit_by_full_rewrite(plain);
      EXPECT_EQ(observer::to_json_text(fast), observer::to_json_text(plain));
      nlohmann::json cut = plain.payload_value();
      if (cut.contains("elided")) {
        outcomes.insert("marker");
      } else {
        cut.erase(cut.size() - 1);  // the tuning string differs every time
        outcomes.insert(cut.dump());
      }
    }
    // Stopping after one, two, three or four cuts, or giving up: five results.
    EXPECT_EQ(outcomes.size(), 5u);
  }
}

TEST(ObserverQueueTest, ByteBudget) {
  platform::log::CaptureGuard logs;
  ObserverPublishQueue chunks;
  chunks.ingest(chunk(1, std::string(10, 'a'), "m1"));
  chunks.ingest(chunk(2, std::string(10, 'a'), "m1"));
  chunks.ingest(queued_event(3, "A", chunk_payload(std::string(59000, 'b'), "m2")));
  for (int i = 0; i < 80; ++i) chunks.ingest(queued_event(4 + i, "A", chunk_payload(std::string(59000, 'c'), "m3")));
  // Each m3 chunk past the merge limit flushes into the queue; the budget
  // then drops the oldest entries.
  EXPECT_GT(chunks.total_dropped(), 0u);
  EXPECT_LE(chunks.queued_bytes() + chunks.pending_bytes(), kObserverByteBudget);
  bool warned = false;
  for (const auto& r : logs.records())
    if (r.message == "observer publish queue over byte budget; dropped oldest events") warned = true;
  EXPECT_TRUE(warned);

  // Over the budget with only pending streams: the older stream goes.
  ObserverPublishQueue p;
  p.ingest(queued_event(1, "A", chunk_payload(std::string(2200000, 'a'), "m1")));
  p.ingest(queued_event(2, "A", chunk_payload(std::string(10, 'a'), "m1")));  // merged: count 2
  EXPECT_EQ(p.pending_streams(), 1u);
  p.ingest(queued_event(3, "A", chunk_payload(std::string(2200000, 'b'), "m2")));
  EXPECT_EQ(p.pending_streams(), 1u);
  EXPECT_EQ(p.total_dropped(), 2u);
  // The last item is never dropped, however large.
  ObserverPublishQueue one;
  one.ingest(queued_event(1, "A", chunk_payload(std::string(5000000, 'a'), "m1")));
  EXPECT_EQ(one.pending_streams(), 1u);
  EXPECT_EQ(one.total_dropped(), 0u);
}
