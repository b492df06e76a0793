// The observer payload codec and the turn metric payload: exact JSON, the
// plaintext bound, cost validation and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"
#include "test_util.hpp"
#include "tw_core/agent_turn_metric.hpp"
#include "tw_core/observer.hpp"

using namespace tw_core::observer;
using namespace tw_core::agent_turn_metric;
using tw_core_test::error_text;

namespace {

// A new Pair generates both keys through its member initializers. NIP-44 derives the same shared
// key from either side's secret and the other's public key, so the owner can read what the agent
// encrypts.
struct Pair {
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey owner = nostr::SecretKey::generate();
};

// A JSON string value whose compact form is exactly `bytes` long.
nlohmann::json string_of_json_len(std::size_t bytes) { return nlohmann::json(std::string(bytes - 2, 'x')); }

// Signing puts the author's public key into the event. The decrypting side is handed just its own
// secret and this event, so that is where it gets the peer key.
nostr::Event frame_from(const nostr::SecretKey& author, std::string content) {
  nostr::UnsignedEvent u;
  u.created_at = 1700000000;
  u.kind = 24200;
  u.content = std::move(content);
  return nostr::sign_event(u, author);
}

}  // namespace

TEST(ObserverCodecTest, PlaintextBoundAndRoundTrip) {
  Pair k;
  // The bound applies to the serialized JSON, quotes included: this value has 65533 x's plus two
  // quotes, exactly 65535 bytes.
  auto ok = encrypt_observer_payload(k.agent, k.owner.public_key(), string_of_json_len(65535));
  ASSERT_TRUE(ok) << ok.error().message();
  // The owner reads what the agent wrote.
  auto back = decrypt_observer_payload(k.owner, frame_from(k.agent, *ok));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, string_of_json_len(65535));

  auto big = encrypt_observer_payload(k.agent, k.owner.public_key(), string_of_json_len(65536));
  EXPECT_EQ(error_text(big), "observer plaintext exceeds 65535 bytes (got 65536)");

  // Keys are given out of order on purpose: nlohmann::json keeps objects sorted by key, at each
  // level, so the plaintext starts with "a". Decrypting with nip44 directly shows the exact bytes,
  // which a parsed value would hide.
  nlohmann::json obj = {{"b", 1}, {"a", {{"z", true}, {"c", nullptr}}}};
  auto enc = encrypt_observer_payload(k.agent, k.owner.public_key(), obj);
  ASSERT_TRUE(enc);
  auto plain = nostr::nip44::decrypt(k.owner, k.agent.public_key(), *enc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"a":{"c":null,"z":true},"b":1})");
}

TEST(ObserverCodecTest, DecryptFailures) {
  Pair k;
  // Too short to be NIP-44: refused before any decryption.
  EXPECT_EQ(error_text(decrypt_observer_payload(k.owner, frame_from(k.agent, std::string(131, 'A')))),
            "invalid NIP-44 ciphertext length: 131");
  // Encrypted to somebody else.
  auto other = nostr::SecretKey::generate();
  auto enc = encrypt_observer_payload(k.agent, other.public_key(), nlohmann::json{{"a", 1}});
  ASSERT_TRUE(enc);
  // The frame is well formed and long enough, but the owner derives a different shared key, so
  // authentication fails and the error is of kind Nip44, not Json.
  auto r = decrypt_observer_payload(k.owner, frame_from(k.agent, *enc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ObserverPayloadError::Kind::Nip44);
  // Not JSON.
  auto text = nostr::nip44::encrypt(k.agent, k.owner.public_key(), "not json");
  ASSERT_TRUE(text);
  auto j = decrypt_observer_payload(k.owner, frame_from(k.agent, *text));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), ObserverPayloadError::Kind::Json);
  EXPECT_TRUE(j.error().message().starts_with("JSON error: ")) << j.error().message();
}

TEST(AgentTurnMetricTest, ExactJson) {
  // Unset fields are written as null in a fixed order, not left out. The exception is
  // pricingIdentity, which is missing from the text altogether when unset.
  AgentTurnMetricPayload empty;
  empty.harness = "tw-harness";
  empty.timestamp = "2026-01-02T03:04:05+00:00";
  EXPECT_EQ(empty.to_json(),
            R"({"harness":"tw-harness","model":null,"channelId":null,"sessionId":null,"turnId":null,)"
            R"("turnSeq":null,"timestamp":"2026-01-02T03:04:05+00:00","turn":null,"cumulative":null,)"
            R"("deltaReliable":false,"stopReason":null})");

  AgentTurnMetricPayload full = empty;
  full.model = "m";
  full.channel_id = "c";
  full.session_id = "s";
  full.turn_id = "t";
  full.turn_seq = 3;
  // Within the counts, unset token totals and cost become null, but the two cache counters vanish,
  // as the expected "turn" object shows.
  full.turn = TokenCounts{.input_tokens = 5};
  // Filled by position: input, output, total, cost, cache read, cache write. Reordering the
  // struct's fields would silently change what these numbers mean.
  full.cumulative = TokenCounts{1, 2, 3, 0.25, 4, 5};
  full.delta_reliable = true;
  full.stop_reason = StopReason::MaxTokens;
  full.pricing_identity = PricingIdentity{"anthropic", "claude", std::nullopt};
  EXPECT_EQ(full.to_json(),
            R"({"harness":"tw-harness","model":"m","channelId":"c","sessionId":"s","turnId":"t","turnSeq":3,)"
            R"("timestamp":"2026-01-02T03:04:05+00:00",)"
            R"("turn":{"inputTokens":5,"outputTokens":null,"totalTokens":null,"costUsd":null},)"
            R"("cumulative":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"costUsd":0.25,)"
            R"("cacheReadTokens":4,"cacheWriteTokens":5},"deltaReliable":true,"stopReason":"max_tokens",)"
            R"("pricingIdentity":{"authority":"anthropic","model":"claude"}})");

  full.pricing_identity->cache_class = "ephemeral";
  full.turn->cost_usd = std::numeric_limits<double>::infinity();  // written as null
  // Succeeds despite the infinite cost: to_json() does not validate, and JSON has no way to write
  // infinity.
  auto j = nlohmann::json::parse(full.to_json());
  EXPECT_EQ(j["pricingIdentity"]["cacheClass"], "ephemeral");
  EXPECT_TRUE(j["turn"]["costUsd"].is_null());

  // These strings are part of the written payload, so renaming an enumerator must leave them
  // unchanged.
  const std::pair<StopReason, const char*> reasons[] = {{StopReason::EndTurn, "end_turn"},
                                                        {StopReason::MaxTokens, "max_tokens"},
                                                        {StopReason::Cancelled, "cancelled"},
                                                        {StopReason::Error, "error"},
                                                        {StopReason::Unknown, "unknown"}};
  for (auto [r, text] : reasons) EXPECT_STREQ(stop_reason_text(r), text);
}

TEST(AgentTurnMetricTest, CostValidation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A null error means the payload is accepted. Negative zero passes because it compares equal to
  // zero. NaN compares false with everything, so a test for "less than zero" alone would let it
  // through. With inf and -1.0 both wrong, the turn is reported, so it is checked before the
  // cumulative counts.
  struct Case {
    std::optional<double> turn;
    std::optional<double> cumulative;
    const char* error;
  } cases[] = {
      {0.0, 0.0, nullptr},
      {-0.0, std::nullopt, nullptr},
      {std::nullopt, 12.5, nullptr},
      {-0.01, std::nullopt, "invalid payload field: turn.costUsd must be finite and non-negative (got -0.01)"},
      {std::nullopt, nan, "invalid payload field: cumulative.costUsd must be finite and non-negative (got NaN)"},
      {inf, -1.0, "invalid payload field: turn.costUsd must be finite and non-negative (got inf)"},
      {0.5, -inf, "invalid payload field: cumulative.costUsd must be finite and non-negative (got -inf)"},
  };
  Pair k;
  for (const auto& c : cases) {
    AgentTurnMetricPayload p;
    p.harness = "h";
    p.timestamp = "t";
    // A missing cost leaves the whole TokenCounts unset, so validation also has to cope with an
    // absent turn or cumulative part.
    if (c.turn) p.turn = TokenCounts{.cost_usd = c.turn};
    if (c.cumulative) p.cumulative = TokenCounts{.cost_usd = c.cumulative};
    EXPECT_EQ(error_text(p.validate()), c.error ? c.error : "<ok>");
    auto enc = encrypt_agent_turn_metric(k.agent, k.owner.public_key(), p);
    // Encryption repeats the validation and returns the same error, so a caller that skips
    // validate() still cannot send a bad cost.
    EXPECT_EQ(error_text(enc), c.error ? c.error : "<ok>");
    if (enc) {
      auto plain = nostr::nip44::decrypt(k.owner, k.agent.public_key(), *enc);
      ASSERT_TRUE(plain);
      // The plaintext is the to_json() text byte for byte, with its own field order; passing it
      // through a sorted JSON object would break this.
      EXPECT_EQ(*plain, p.to_json());
    }
  }
}
