/*
 * Turns the counts of one agent turn into encrypted text for the owner: the payload is validated,
 * written as JSON, encrypted, and its plaintext wiped. The ordered JSON type keeps insertion
 * order, so the order of the assignments is the order of the output. Most absent values are
 * written as null, while cache counts and the pricing parts are left out.
 */
#include "tw_core/agent_turn_metric.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace tw_core::agent_turn_metric {

namespace {

using ojson = nlohmann::ordered_json;

// Keeps the member in the output with a null value when the optional is empty.
template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson counts_json(const TokenCounts& c) {
  ojson o = ojson::object();
  o["inputTokens"] = or_null(c.input_tokens);
  o["outputTokens"] = or_null(c.output_tokens);
  o["totalTokens"] = or_null(c.total_tokens);
  // This matters when to_json is called without validate, which would have refused NaN or
  // infinity.
  o["costUsd"] = c.cost_usd && std::isfinite(*c.cost_usd) ? ojson(*c.cost_usd) : ojson(nullptr);
  // The test is for presence, not for value: a count of 0 is still written.
  if (c.cache_read_tokens) o["cacheReadTokens"] = *c.cache_read_tokens;
  if (c.cache_write_tokens) o["cacheWriteTokens"] = *c.cache_write_tokens;
  return o;
}

// The shortest decimal text that reads back to the same value, without an
// exponent; NaN, inf and -inf for the values that are not finite.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest finite doubles have 309 digits and the smallest need
  // about 327 characters, so 512 holds any finite value.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::expected<void, observer::ObserverPayloadError> check_cost(const std::optional<TokenCounts>& counts,
                                                               const char* field) {
  if (!counts || !counts->cost_usd) return {};
  double v = *counts->cost_usd;
  // Zero passes, and so does -0.0, which compares equal to it. A turn cost of -0.01 gives
  // "turn.costUsd must be finite and non-negative (got -0.01)".
  if (std::isfinite(v) && v >= 0.0) return {};
  return std::unexpected(observer::ObserverPayloadError::invalid_payload_field(
      std::string(field) + " must be finite and non-negative (got " + float_text(v) + ")"));
}

}  // namespace

const char* stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::Cancelled: return "cancelled";
    case StopReason::Error: return "error";
    case StopReason::Unknown: return "unknown";
  }
  // Reached only by a value outside the named enumerators, such as one cast from an integer.
  return "unknown";
}

std::expected<void, observer::ObserverPayloadError> AgentTurnMetricPayload::validate() const {
  if (auto r = check_cost(turn, "turn.costUsd"); !r) return r;
  return check_cost(cumulative, "cumulative.costUsd");
}

std::string AgentTurnMetricPayload::to_json() const {
  ojson o = ojson::object();
  o["harness"] = harness;
  o["model"] = or_null(model);
  o["channelId"] = or_null(channel_id);
  o["sessionId"] = or_null(session_id);
  o["turnId"] = or_null(turn_id);
  o["turnSeq"] = or_null(turn_seq);
  o["timestamp"] = timestamp;
  o["turn"] = turn ? counts_json(*turn) : ojson(nullptr);
  o["cumulative"] = cumulative ? counts_json(*cumulative) : ojson(nullptr);
  o["deltaReliable"] = delta_reliable;
  o["stopReason"] = stop_reason ? ojson(stop_reason_text(*stop_reason)) : ojson(nullptr);
  if (pricing_identity) {
    ojson p = ojson::object();
    p["authority"] = pricing_identity->authority;
    p["model"] = pricing_identity->model;
    if (pricing_identity->cache_class) p["cacheClass"] = *pricing_identity->cache_class;
    o["pricingIdentity"] = std::move(p);
  }
  // Invalid UTF-8 in a string member is replaced by U+FFFD, so it does not make the dump throw.
  return o.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::expected<std::string, observer::ObserverPayloadError> encrypt_agent_turn_metric(
    const nostr::SecretKey& agent, const nostr::PublicKey& owner, const AgentTurnMetricPayload& payload) {
  if (auto r = payload.validate(); !r) return std::unexpected(r.error());
  std::string plain = payload.to_json();
  auto out = observer::encrypt_observer_json(agent, owner, plain);
  // Runs before the result is looked at, so the plaintext is wiped whether encryption succeeded or
  // failed.
  platform::crypto::secure_wipe(plain);
  return out;
}

}  // namespace tw_core::agent_turn_metric
