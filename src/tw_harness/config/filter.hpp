#pragma once
// Subscription rules and rule matching: which rule (if any) takes a relay
// event. Matching fails closed: an expression that errs or times out makes
// the event match no rule at all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/config/filter_expr.hpp"

namespace platform::rt {
class Clock;
class Semaphore;
}  // namespace platform::rt

namespace tw_harness::filter {

// The channels a rule covers: the text "all", or a list of channel ids.
struct ChannelScope {
  struct All {
    std::string text;  // "all" once loaded
    bool operator==(const All&) const = default;
  };
  struct Channels {
    std::vector<std::string> entries;
    bool operator==(const Channels&) const = default;
  };
  std::variant<All, Channels> value;

  static ChannelScope all() { return {All{"all"}}; }
  static ChannelScope channels(std::vector<std::string> entries) {
    return {Channels{std::move(entries)}};
  }

  // Matching: All covers every channel; a list covers the channel when one
  // entry is byte for byte its lower-case hyphenated form.
  bool matches(const platform::uuid::Uuid& channel) const;
  // Subscription: a list covers the channel when one entry parses (in any
  // UUID form) to it.
  bool covers(const platform::uuid::Uuid& channel) const;

  bool operator==(const ChannelScope&) const = default;
};

struct SubscriptionRule {
  std::string name;
  ChannelScope channels = ChannelScope::all();
  std::vector<std::uint32_t> kinds;  // empty = every kind
  bool require_mention = false;
  std::optional<std::string> filter;
  std::optional<std::string> prompt_tag;
  // Consecutive evaluation time-outs, shared by every copy of the rule.
  std::shared_ptr<std::atomic<std::uint32_t>> consecutive_timeouts =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // The compiled `filter`, shared by every copy; null without a filter (or
  // for a rule built in code, which is then compiled on each evaluation).
  std::shared_ptr<const expr::Expression> compiled_filter;

  // prompt_tag, or the name when there is none.
  const std::string& tag() const { return prompt_tag ? *prompt_tag : name; }
};

// More than this many consecutive time-outs disable a rule.
inline constexpr std::uint32_t kMaxConsecutiveTimeouts = 4;
inline constexpr std::size_t kMaxFilterExpressionLength = 4096;
inline constexpr std::size_t kFilterEvalPermits = 4;

// The values an expression can read, built once per event.
struct FilterContext {
  std::string content;
  std::string author;      // 64 lower-case hex
  std::int64_t kind = 0;
  std::string channel_id;  // lower-case hyphenated UUID
  std::int64_t timestamp = 0;

  static FilterContext from_event(const nostr::Event& event, const platform::uuid::Uuid& channel);
};

// The evaluator context: the five variables and str_contains,
// str_starts_with, str_ends_with and str_len. An error text when the
// evaluator refuses a definition.
std::expected<expr::Context, std::string> build_eval_context(const FilterContext& context);

class FilterError {
 public:
  enum class Kind { TooLong, Timeout, Eval };
  static FilterError too_long(std::size_t length, std::size_t max) {
    return FilterError(Kind::TooLong, {}, length, max);
  }
  static FilterError timeout() { return FilterError(Kind::Timeout, {}, 0, 0); }
  static FilterError eval(std::string message) {
    return FilterError(Kind::Eval, std::move(message), 0, 0);
  }
  Kind kind() const { return kind_; }
  // "expression too long ({} bytes, max {})", "evaluation timed out",
  // "evaluation error: {}".
  std::string message() const;
  bool operator==(const FilterError&) const = default;

 private:
  FilterError(Kind k, std::string m, std::size_t len, std::size_t max)
      : kind_(k), text_(std::move(m)), length_(len), max_(max) {}
  Kind kind_;
  std::string text_;
  std::size_t length_ = 0;
  std::size_t max_ = 0;
};

// The filter job: evaluates the compiled expression (or, without one, the
// text) against a ready-made context. Runs on the blocking pool.
std::expected<bool, expr::Error> run_filter_job(std::string_view filter_text,
                                                const expr::Expression* compiled,
                                                const expr::Context& context);

// Limits and collaborators of one evaluation; the defaults are the
// process-wide semaphore (4 permits), the real clock and 100 ms for each of
// the two waits.
struct FilterEvalOptions {
  std::chrono::milliseconds permit_timeout{100};
  std::chrono::milliseconds eval_timeout{100};
  platform::rt::Clock* clock = nullptr;          // null = the real clock
  platform::rt::Semaphore* semaphore = nullptr;  // null = the process-wide one
  // Called on the pool thread before the evaluation (tests hold jobs here).
  std::function<void()> before_eval;
};

// The process-wide semaphore bounding concurrent evaluations, made on first
// use. It belongs to the io thread.
platform::rt::Semaphore& filter_eval_semaphore();

boost::asio::awaitable<std::expected<bool, FilterError>> evaluate_filter(
    std::string_view filter_text, std::shared_ptr<const expr::Expression> compiled,
    const FilterContext& context, FilterEvalOptions options = {});

// The evaluation step of matching, replaceable for tests.
using FilterEvaluator = std::function<boost::asio::awaitable<std::expected<bool, FilterError>>(
    const SubscriptionRule& rule, const FilterContext& context)>;

// The tag of the first rule that takes the event, or nothing.
boost::asio::awaitable<std::optional<std::string>> match_event(
    std::span<const SubscriptionRule> rules, const nostr::Event& event,
    const platform::uuid::Uuid& channel, std::string_view agent_pubkey_hex);
boost::asio::awaitable<std::optional<std::string>> match_event(
    std::span<const SubscriptionRule> rules, const nostr::Event& event,
    const platform::uuid::Uuid& channel, std::string_view agent_pubkey_hex,
    const FilterEvaluator& evaluator);

}  // namespace tw_harness::filter
