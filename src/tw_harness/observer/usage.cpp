/*
 * Decodes usage reports from JSON and turns session-cumulative counters into what a single turn
 * consumed, by subtracting a baseline kept per session. Both trackers expect the same cycle: an
 * optional zero seed, begin_turn, any number of records, then take, which hands out the result and
 * moves the baseline up to it. UsageTracker measures on each record and keeps the latest result,
 * while StandardUsageTracker only stores what it is given and measures in take. A session
 * forgotten during its own turn keeps its baseline until take or the next begin_turn.
 */
#include "tw_harness/observer/usage.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/json/json_decode.hpp"

namespace tw_harness::usage {

namespace pj = platform::json;

namespace {

const pj::Struct<PricingIdentity>& pricing_decoder() {
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe.
  static const auto d = pj::Struct<PricingIdentity>("PricingIdentity")
                            .field("authority", &PricingIdentity::authority)
                            .field("model", &PricingIdentity::model)
                            .field("cacheClass", &PricingIdentity::cache_class);
  return d;
}

const pj::Struct<UsageUpdatePayload>& update_decoder() {
  static const auto d =
      pj::Struct<UsageUpdatePayload>("UsageUpdatePayload")
          .field("used", &UsageUpdatePayload::used)
          .field("contextLimit", &UsageUpdatePayload::context_limit)
          .field("accumulatedInputTokens", &UsageUpdatePayload::accumulated_input_tokens)
          .field("accumulatedOutputTokens", &UsageUpdatePayload::accumulated_output_tokens)
          .field("accumulatedCachedInputTokens", &UsageUpdatePayload::accumulated_cached_input_tokens)
          .field("accumulatedCacheWriteTokens", &UsageUpdatePayload::accumulated_cache_write_tokens)
          .field("accumulatedCost", &UsageUpdatePayload::accumulated_cost)
          .field("accumulatedTotalTokens", &UsageUpdatePayload::accumulated_total_tokens)
          .field("model", &UsageUpdatePayload::model)
          .field("pricingIdentity", &UsageUpdatePayload::pricing_identity,
                 [](const pj::Node& n, const pj::Context& c) -> pj::Result<std::optional<PricingIdentity>> {
                   // An explicit null means no identity; only other values go to the struct
                   // decoder, whose error is passed on.
                   if (n.is_null()) return std::optional<PricingIdentity>();
                   auto r = pricing_decoder().decode(n, c);
                   if (!r) return std::unexpected(r.error());
                   return std::optional<PricingIdentity>(std::move(*r));
                 });
  return d;
}

const pj::Struct<PromptResponseUsage>& prompt_usage_decoder() {
  static const auto d = pj::Struct<PromptResponseUsage>("PromptResponseUsage")
                            .field("inputTokens", &PromptResponseUsage::input_tokens)
                            .field("outputTokens", &PromptResponseUsage::output_tokens)
                            .field("totalTokens", &PromptResponseUsage::total_tokens)
                            .field("cachedReadTokens", &PromptResponseUsage::cached_read_tokens)
                            .field("cachedWriteTokens", &PromptResponseUsage::cached_write_tokens);
  return d;
}

// Reduces a decoder's error to its message text, so the public from_json functions expose no
// platform::json types.
template <typename T, typename D>
std::expected<T, std::string> decode(const nlohmann::json& v, const D& decoder) {
  auto r = pj::decode_value(v, decoder);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

// a - b when both exist and a is not smaller.
std::optional<std::uint64_t> delta(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  // Empty on a decrease, because the unsigned subtraction would wrap: 5 - 8 gives a number near
  // 2^64.
  if (a && b && *a >= *b) return *a - *b;
  return std::nullopt;
}

// Missing counters stay empty instead of becoming zero, so a later subtraction from them yields no
// delta rather than one that is too large.
TokenCounts counters_of(const UsageUpdatePayload& p) {
  TokenCounts c;
  c.input_tokens = p.accumulated_input_tokens;
  c.output_tokens = p.accumulated_output_tokens;
  c.total_tokens = p.accumulated_total_tokens;
  c.cost_usd = p.accumulated_cost;
  c.cache_read_tokens = p.accumulated_cached_input_tokens;
  c.cache_write_tokens = p.accumulated_cache_write_tokens;
  return c;
}

}  // namespace

std::expected<UsageUpdatePayload, std::string> UsageUpdatePayload::from_json(const nlohmann::json& update) {
  return decode<UsageUpdatePayload>(update, update_decoder());
}

// Checks stop at the first problem, and `sessionId` is required even for variants whose content is
// ignored.
std::expected<GooseSessionUpdateNotification, std::string> GooseSessionUpdateNotification::from_json(
    const nlohmann::json& params) {
  if (!params.is_object()) return std::unexpected("invalid type: expected struct GooseSessionUpdateNotification");
  auto sid = params.find("sessionId");
  if (sid == params.end()) return std::unexpected("missing field `sessionId`");
  if (!sid->is_string()) return std::unexpected("invalid type: `sessionId` is not a string");
  auto upd = params.find("update");
  if (upd == params.end()) return std::unexpected("missing field `update`");
  if (!upd->is_object()) return std::unexpected("invalid type: `update` is not an object");
  GooseSessionUpdateNotification out;
  out.session_id = sid->get<std::string>();
  auto kind = upd->find("sessionUpdate");
  if (kind == upd->end() || !kind->is_string())
    return std::unexpected("missing field `sessionUpdate`");
  // Other variants succeed with `usage` empty, so callers must test it before recording.
  if (kind->get_ref<const std::string&>() == "usage_update") {
    auto p = UsageUpdatePayload::from_json(*upd);
    if (!p) return std::unexpected(p.error());
    out.usage = std::move(*p);
  }
  return out;
}

std::expected<PromptResponseUsage, std::string> PromptResponseUsage::from_json(const nlohmann::json& usage) {
  return decode<PromptResponseUsage>(usage, prompt_usage_decoder());
}

std::optional<StandardAdapterKind> standard_adapter_kind(std::string_view identity) {
  // Matches are exact and case-sensitive: "codex-acp" gives Codex, "Codex" gives none.
  if (identity == "claudecode" || identity == "claude-code" || identity == "claude-agent-acp" ||
      identity == "claude-code-acp")
    return StandardAdapterKind::Claude;
  if (identity == "codex" || identity == "codex-acp") return StandardAdapterKind::Codex;
  return std::nullopt;
}

// ---------------------------------------------------------------- goose

void UsageTracker::seed_zero_baseline(const std::string& session_id) {
  // A known session keeps its baseline; zeros here would charge its earlier usage to the next turn
  // again.
  if (baselines_.contains(session_id)) return;
  SessionUsageBaseline b;
  // Zeros rather than empty counters make the first turn measurable: a first report of 120 input
  // tokens gives a delta of 120. An unseeded session has nothing to subtract from and gets no
  // deltas on its first turn.
  b.counters = TokenCounts{0, 0, 0, 0.0, 0, 0};
  baselines_.emplace(session_id, b);
}

void UsageTracker::begin_turn(const std::string& session_id) {
  // The previous turn was never taken, so its missing-counter flags have not reached the baseline
  // yet; they are saved before being cleared below. An ended session is skipped because its
  // baseline is about to be erased.
  if ((input_missing_ || output_missing_) && current_ && !current_ended_) {
    SessionUsageBaseline& b = baselines_[*current_];
    if (input_missing_) b.input_unreliable = true;
    if (output_missing_) b.output_unreliable = true;
  }
  // Has to run while `current_` still names the previous session, or the wrong baseline would be
  // erased.
  forget_if_ended();
  current_ = session_id;
  result_.reset();
  pricing_state_ = Pricing::Unset;
  pricing_.reset();
  input_missing_ = false;
  output_missing_ = false;
}

// During a turn, each report is measured afresh against the unchanged baseline, so the last one
// wins and nothing is added up. With a baseline of 100 input tokens, reports of 130 and then 180
// give deltas of 30 and then 80.
void UsageTracker::record(const std::string& session_id, const UsageUpdatePayload& p) {
  auto it = baselines_.find(session_id);
  const SessionUsageBaseline* base = it == baselines_.end() ? nullptr : &it->second;
  const bool has_in = p.accumulated_input_tokens.has_value();
  const bool has_out = p.accumulated_output_tokens.has_value();

  if (current_ && *current_ == session_id) {
    // The flags hold for the rest of the turn: one report without a counter rules out token deltas
    // even when later reports are complete.
    if (!has_in) input_missing_ = true;
    if (!has_out) output_missing_ = true;
    TurnUsage r;
    // `turns` advances only in take, so repeated reports within a turn get the same number.
    r.turn_number = base ? base->turns + 1 : 1;
    // Input and output deltas stand or fall together. A baseline of 500/50 and a report of 40/60
    // yields neither, and the comparisons also keep the subtractions below from wrapping.
    bool deltas = base && !base->input_unreliable && !base->output_unreliable && !input_missing_ &&
                  !output_missing_ && has_in && has_out && base->counters.input_tokens &&
                  base->counters.output_tokens && *p.accumulated_input_tokens >= *base->counters.input_tokens &&
                  *p.accumulated_output_tokens >= *base->counters.output_tokens;
    std::optional<double> cost;
    // A cost missing on either side leaves the token deltas valid and only omits the turn's cost.
    if (deltas && p.accumulated_cost && base->counters.cost_usd) {
      // A lower cost (or one that is not a number) discredits the token deltas too.
      if (*p.accumulated_cost >= *base->counters.cost_usd)
        cost = *p.accumulated_cost - *base->counters.cost_usd;
      else
        deltas = false;
    }
    if (deltas) {
      r.turn.input_tokens = *p.accumulated_input_tokens - *base->counters.input_tokens;
      r.turn.output_tokens = *p.accumulated_output_tokens - *base->counters.output_tokens;
      r.turn.cost_usd = cost;
    }
    r.delta_reliable = deltas;
    // These three are independent of `delta_reliable`: each can be present when the token deltas
    // are not, and a decrease empties only the one concerned.
    if (base) {
      r.turn.total_tokens = delta(p.accumulated_total_tokens, base->counters.total_tokens);
      r.turn.cache_read_tokens = delta(p.accumulated_cached_input_tokens, base->counters.cache_read_tokens);
      r.turn.cache_write_tokens = delta(p.accumulated_cache_write_tokens, base->counters.cache_write_tokens);
    }
    r.cumulative = counters_of(p);
    r.model = p.model;
    r.session_id = session_id;
    // An identity survives only if every report of the turn carries the same one. A then A keeps
    // A; A then B, or a first report without one, ends in Cleared, which no later report of the
    // turn can leave.
    switch (pricing_state_) {
      case Pricing::Unset:
        if (p.pricing_identity) {
          pricing_state_ = Pricing::Set;
          pricing_ = p.pricing_identity;
        } else {
          pricing_state_ = Pricing::Cleared;
        }
        break;
      case Pricing::Set:
        if (!(p.pricing_identity && *p.pricing_identity == *pricing_)) {
          pricing_state_ = Pricing::Cleared;
          pricing_.reset();
        }
        break;
      case Pricing::Cleared: break;
    }
    result_ = std::move(r);
    return;
  }

  // A session without a baseline and without a turn is not one of ours any
  // more (it ended, or was never seeded): keeping one for it would last for good.
  if (!base) return;
  SessionUsageBaseline& b = it->second;
  // Once set, these flags stay for the baseline's lifetime, so the session gets no input or output
  // deltas until its entry is erased.
  if (!has_in) b.input_unreliable = true;
  if (!has_out) b.output_unreliable = true;
  // Usage spent between turns moves the baseline, so it is never charged to
  // the next turn; during a turn on another session only a missing counter
  // counts.
  if (!current_) b.counters = counters_of(p);
}

std::optional<TurnUsage> UsageTracker::take() {
  // Per-turn state is copied out and cleared even when there is no result. The explicit reset of
  // `pricing_` is needed because a moved-from optional still counts as holding a value.
  const Pricing pricing_state = pricing_state_;
  std::optional<PricingIdentity> pricing = std::move(pricing_);
  const bool input_missing = input_missing_;
  const bool output_missing = output_missing_;
  pricing_state_ = Pricing::Unset;
  pricing_.reset();
  input_missing_ = output_missing_ = false;
  std::optional<TurnUsage> out;
  if (result_) {
    TurnUsage r = std::move(*result_);
    result_.reset();
    r.pricing_identity = pricing_state == Pricing::Set ? pricing : std::nullopt;
    // Creates the entry for an unseeded session, so that this turn becomes the starting point for
    // the next.
    SessionUsageBaseline& b = baselines_[r.session_id];
    b.counters = r.cumulative;
    b.turns = r.turn_number;
    b.input_unreliable = input_missing || b.input_unreliable || !r.cumulative.input_tokens;
    b.output_unreliable = output_missing || b.output_unreliable || !r.cumulative.output_tokens;
    out = std::move(r);
  }
  // Comes after the baseline write, which would otherwise bring an erased entry back, and before
  // `current_` is reset, since that names the entry to erase.
  forget_if_ended();
  current_.reset();
  return out;
}

void UsageTracker::forget(const std::string& session_id) {
  if (current_ && *current_ == session_id) {
    // Its turn is still to be taken and measured against the baseline.
    current_ended_ = true;
    return;
  }
  baselines_.erase(session_id);
}

void UsageTracker::forget_if_ended() {
  if (current_ended_ && current_) baselines_.erase(*current_);
  // Cleared in either case, so the mark cannot carry over to the next turn's session.
  current_ended_ = false;
}

// Null for an unknown session. The pointer refers into the map: inserting other sessions leaves it
// valid, erasing this one does not.
const SessionUsageBaseline* UsageTracker::baseline(const std::string& session_id) const {
  auto it = baselines_.find(session_id);
  return it == baselines_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- standard adapters

void StandardUsageTracker::seed_zero_baseline(const std::string& session_id) {
  if (baselines_.contains(session_id)) return;
  // Starting at 0.0 charges the first reported cost in full to its turn.
  baselines_.emplace(session_id, SessionCostBaseline{0.0, 0, false});
}

void StandardUsageTracker::begin_turn(const std::string& session_id) {
  forget_if_ended();
  current_ = session_id;
  // Clearing both ensures that measure combines only the usage and cost of one turn.
  usage_.reset();
  cost_.reset();
}

void StandardUsageTracker::record_prompt_usage(const std::string& session_id, const PromptResponseUsage& usage,
                                               StandardAdapterKind kind) {
  // Usage for a session that is not running is dropped; a second report in the turn replaces the
  // first.
  if (!running_on(session_id)) return;
  usage_ = RecordedUsage{usage, session_id, kind};
}

void StandardUsageTracker::record_cost(const std::string& session_id, double amount) {
  // NaN, infinite and negative amounts are kept out, so measure compares and subtracts ordinary
  // values only.
  if (!std::isfinite(amount) || amount < 0.0 || !running_on(session_id)) return;
  cost_ = RecordedCost{session_id, amount};
}

std::optional<TurnUsage> StandardUsageTracker::take() {
  // Measuring can create the baseline entry, so an ended session must be erased afterwards.
  auto r = measure();
  forget_if_ended();
  current_.reset();
  return r;
}

void StandardUsageTracker::forget(const std::string& session_id) {
  if (running_on(session_id)) {
    // Its turn is still to be taken and measured against the baseline.
    current_ended_ = true;
    return;
  }
  baselines_.erase(session_id);
}

void StandardUsageTracker::forget_if_ended() {
  if (current_ended_ && current_) baselines_.erase(*current_);
  current_ended_ = false;
}

std::optional<TurnUsage> StandardUsageTracker::measure() {
  std::optional<RecordedUsage> u = std::move(usage_);
  std::optional<RecordedCost> c = std::move(cost_);
  usage_.reset();
  cost_.reset();
  if (!u && !c) return std::nullopt;
  TurnUsage r;
  // Both records were accepted only for the running session, so either one gives the same id.
  r.session_id = u ? u->session_id : c->session_id;

  bool tokens = false;
  if (u) {
    // Cached tokens are added to the input: 10 plus 200 read and 30 written gives 240. If the sum
    // exceeds 64 bits, the turn loses all its token counts, but its cost can still be measured.
    std::uint64_t input = u->usage.input_tokens;
    bool overflow = false;
    for (const auto& extra : {u->usage.cached_read_tokens, u->usage.cached_write_tokens}) {
      if (extra && __builtin_add_overflow(input, *extra, &input)) overflow = true;
    }
    if (!overflow) {
      tokens = true;
      r.turn.input_tokens = input;
      r.turn.output_tokens = u->usage.output_tokens;
      if (u->kind == StandardAdapterKind::Codex) r.turn.total_tokens = u->usage.total_tokens;
      r.turn.cache_read_tokens = u->usage.cached_read_tokens;
      r.turn.cache_write_tokens = u->usage.cached_write_tokens;
    }
  }

  SessionCostBaseline& b = baselines_[r.session_id];
  if (c && !b.cost_unreliable) {
    // A baseline of 0.50 and an amount of 0.75 charge 0.25 to the turn and move the baseline to
    // 0.75.
    if (b.cost && c->amount >= *b.cost) {
      double d = c->amount - *b.cost;
      if (std::isfinite(d)) r.turn.cost_usd = d;
      b.cost = c->amount;
    } else if (b.cost) {
      // Cumulative cost went backwards: the session's costs can no longer be trusted.
      b.cost_unreliable = true;
      b.cost.reset();
    } else {
      // The first amount of an unseeded session only sets the starting point; the turn gets no
      // cost, as earlier spending may be included.
      b.cost = c->amount;
    }
  }
  // Reached without tokens or cost only when the token sum overflowed; such a turn is not counted.
  if (!tokens && !c) return std::nullopt;
  b.turns += 1;
  // Passed on as reported, even when the session's costs are marked unreliable.
  if (c) r.cumulative.cost_usd = c->amount;
  r.turn_number = b.turns;
  // One measured part is enough: tokens without a cost, or a cost without tokens.
  r.delta_reliable = tokens || r.turn.cost_usd.has_value();
  return r;
}

const SessionCostBaseline* StandardUsageTracker::baseline(const std::string& session_id) const {
  auto it = baselines_.find(session_id);
  return it == baselines_.end() ? nullptr : &it->second;
}

}  // namespace tw_harness::usage
