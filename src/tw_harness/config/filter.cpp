/*
 * Decides whether an event matches a subscription rule, and which rule's tag it gets. match_event
 * walks the rules in order, applying the channel, kind and mention checks before any filter
 * expression, and the first rule that passes wins. Expressions see an event through a
 * FilterContext, which build_eval_context turns into named variables and string functions. A
 * filter that fails or times out ends the search with no match, so later rules are not tried. Each
 * rule's shared timeout counter carries over from one event to the next.
 */
#include "tw_harness/config/filter.hpp"

#include <algorithm>
#include <limits>

#include "platform/log.hpp"

namespace tw_harness::filter {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::filter";

// Shared argument check for the string functions below. Success is a placeholder true value that
// callers ignore; on failure they return this result unchanged as their own error.
std::expected<expr::Value, std::string> string_args(std::string_view name,
                                                     std::span<const expr::Value> args,
                                                     std::size_t want) {
  if (args.size() != want) {
    return std::unexpected(std::string(name) + ": expected " + std::to_string(want) +
                           " argument(s), got " + std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) {
      return std::unexpected(std::string(name) + ": argument " + std::to_string(i + 1) +
                             " must be a string, got " +
                             std::string(expr::type_name(args[i].type())));
    }
  }
  return expr::Value(true);
}

std::expected<expr::Value, std::string> fn_str_contains(std::span<const expr::Value> args) {
  if (auto ok = string_args("str_contains", args, 2); !ok) return ok;
  // An empty second argument is found at position 0, so the result is then true.
  return expr::Value(args[0].as_string().find(args[1].as_string()) != std::string_view::npos);
}

std::expected<expr::Value, std::string> fn_str_starts_with(std::span<const expr::Value> args) {
  if (auto ok = string_args("str_starts_with", args, 2); !ok) return ok;
  return expr::Value(args[0].as_string().starts_with(args[1].as_string()));
}

std::expected<expr::Value, std::string> fn_str_ends_with(std::span<const expr::Value> args) {
  if (auto ok = string_args("str_ends_with", args, 2); !ok) return ok;
  return expr::Value(args[0].as_string().ends_with(args[1].as_string()));
}

std::expected<expr::Value, std::string> fn_str_len(std::span<const expr::Value> args) {
  if (auto ok = string_args("str_len", args, 1); !ok) return ok;
  // The length is in bytes, so a two-byte UTF-8 character such as "é" counts as 2.
  return expr::Value(static_cast<std::int64_t>(args[0].as_string().size()));
}

// A mention is a tag whose first item is "p" and whose second is the agent's key. The size check
// must come first because tags may be shorter, and the key comparison is exact, including letter
// case.
bool mentions(const nostr::Event& event, std::string_view agent_pubkey_hex) {
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == agent_pubkey_hex;
  });
}

}  // namespace

// Compares the list entries as text with the channel's to_string() form, without parsing them;
// match_event uses this test for each rule.
bool ChannelScope::matches(const platform::uuid::Uuid& channel) const {
  if (std::holds_alternative<All>(value)) return true;
  const auto& entries = std::get<Channels>(value).entries;
  std::string text = channel.to_string();
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

// Parses each entry and compares ids, so any spelling the parser accepts for the same id counts.
// Entries that do not parse are skipped. filter_from_rules uses this test when building
// subscriptions.
bool ChannelScope::covers(const platform::uuid::Uuid& channel) const {
  if (std::holds_alternative<All>(value)) return true;
  for (const auto& entry : std::get<Channels>(value).entries) {
    auto parsed = platform::uuid::Uuid::parse(entry);
    if (parsed && *parsed == channel) return true;
  }
  return false;
}

FilterContext FilterContext::from_event(const nostr::Event& event,
                                        const platform::uuid::Uuid& channel) {
  // Event times are unsigned but expressions use signed integers; larger values are clamped to the
  // signed maximum instead of turning negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return FilterContext{
      .content = event.content,
      .author = event.pubkey,
      .kind = static_cast<std::int64_t>(event.kind),
      .channel_id = channel.to_string(),
      .timestamp = static_cast<std::int64_t>(std::min(event.created_at, kMax)),
  };
}

// The names set here are what filter texts can refer to, so renaming one breaks existing rules.
// The first failed registration is returned as the error.
std::expected<expr::Context, std::string> build_eval_context(const FilterContext& context) {
  // The two numbers equal the five variables and four functions registered below; change them
  // together.
  expr::Context out(5, 4);
  std::expected<void, std::string> r;
  if (!(r = out.set_variable("content", context.content))) return std::unexpected(r.error());
  if (!(r = out.set_variable("author", context.author))) return std::unexpected(r.error());
  if (!(r = out.set_variable("kind", context.kind))) return std::unexpected(r.error());
  if (!(r = out.set_variable("channel_id", context.channel_id))) return std::unexpected(r.error());
  if (!(r = out.set_variable("timestamp", context.timestamp))) return std::unexpected(r.error());
  if (!(r = out.set_function("str_contains", fn_str_contains))) return std::unexpected(r.error());
  if (!(r = out.set_function("str_starts_with", fn_str_starts_with))) {
    return std::unexpected(r.error());
  }
  if (!(r = out.set_function("str_ends_with", fn_str_ends_with))) return std::unexpected(r.error());
  if (!(r = out.set_function("str_len", fn_str_len))) return std::unexpected(r.error());
  return out;
}

std::string FilterError::message() const {
  switch (kind_) {
    case Kind::TooLong:
      return "expression too long (" + std::to_string(length_) + " bytes, max " +
             std::to_string(max_) + ")";
    case Kind::Timeout: return "evaluation timed out";
    case Kind::Eval: return "evaluation error: " + text_;
  }
  return text_;
}

// A compiled expression takes precedence, and the text is then not looked at; the text is
// evaluated only when the pointer is null.
std::expected<bool, expr::Error> run_filter_job(std::string_view filter_text,
                                                const expr::Expression* compiled,
                                                const expr::Context& context) {
  if (compiled != nullptr) return compiled->evaluate_boolean(context);
  return expr::evaluate_boolean(filter_text, context);
}

boost::asio::awaitable<std::optional<std::string>> match_event(
    std::span<const SubscriptionRule> rules, const nostr::Event& event,
    const platform::uuid::Uuid& channel, std::string_view agent_pubkey_hex) {
  // Default evaluator, which passes on both the filter text and the compiled form. It lives in
  // this coroutine's frame, and awaiting the other overload here keeps it alive while that
  // overload holds a reference to it.
  FilterEvaluator evaluator = [](const SubscriptionRule& rule, const FilterContext& context) {
    std::string_view text = rule.filter ? std::string_view(*rule.filter) : std::string_view();
    return evaluate_filter(text, rule.compiled_filter, context);
  };
  co_return co_await match_event(rules, event, channel, agent_pubkey_hex, evaluator);
}

// The rules, event, channel and key are held by reference or view across suspension, so the caller
// must keep them alive until the awaitable completes. The result is the tag of the first matching
// rule, or nullopt.
boost::asio::awaitable<std::optional<std::string>> match_event(
    std::span<const SubscriptionRule> rules, const nostr::Event& event,
    const platform::uuid::Uuid& channel, std::string_view agent_pubkey_hex,
    const FilterEvaluator& evaluator) {
  using platform::log::Field;
  std::optional<FilterContext> context;  // built when the first filter needs it
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const SubscriptionRule& rule = rules[index];
    if (!rule.channels.matches(channel)) continue;
    // An empty kinds list lets every kind through.
    if (!rule.kinds.empty() &&
        std::find(rule.kinds.begin(), rule.kinds.end(), std::uint32_t{event.kind}) ==
            rule.kinds.end()) {
      continue;
    }
    if (rule.require_mention && !mentions(event, agent_pubkey_hex)) continue;
    // Without a filter the checks above are sufficient, so the rule matches without building a
    // context or touching the timeout counter.
    if (!rule.filter) co_return rule.tag();

    std::uint32_t timeouts = rule.consecutive_timeouts->load();
    // The limit itself is still allowed: with a maximum of M, a count of M is evaluated and M + 1
    // is not. Past that point the evaluator is skipped, so the reset below can no longer be
    // reached for this rule.
    if (timeouts > kMaxConsecutiveTimeouts) {
      platform::log::error(
          kLogTarget,
          "filter rule disabled after too many consecutive timeouts; failing closed (no match for "
          "any rule)",
          {Field{"rule", rule.name}, Field{"rule_index", std::to_string(index)},
           Field{"timeouts", std::to_string(timeouts)}});
      co_return std::nullopt;
    }
    // Built at most once per event and reused by later rules with filters.
    if (!context) context = FilterContext::from_event(event, channel);
    auto result = co_await evaluator(rule, *context);
    if (result) {
      // Any completed evaluation, true or false, clears the count, so only timeouts in a row add
      // up.
      rule.consecutive_timeouts->store(0);
      if (*result) co_return rule.tag();
      continue;
    }
    if (result.error().kind() == FilterError::Kind::Timeout) {
      // fetch_add returns the previous value, so 1 is added to log the count including this
      // timeout.
      std::uint32_t now = rule.consecutive_timeouts->fetch_add(1) + 1;
      platform::log::warn(
          kLogTarget, "filter expression timed out; failing closed (no match for any rule)",
          {Field{"rule", rule.name}, Field{"rule_index", std::to_string(index)},
           Field{"consecutive_timeouts", std::to_string(now)}});
      co_return std::nullopt;
    }
    // Errors other than timeouts stop the search too, but leave the timeout count as it was.
    platform::log::warn(kLogTarget,
                        "filter expression error; failing closed (no match for any rule)",
                        {Field{"rule", rule.name}, Field{"rule_index", std::to_string(index)},
                         Field{"error", result.error().message()}});
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace tw_harness::filter
