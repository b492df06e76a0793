// The rules file (TOML) and the per-channel subscription filters derived
// from the subscribe mode and the rules.
#include <algorithm>

#include <toml++/toml.h>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/config/text_file.hpp"

namespace tw_harness::config {

namespace {

constexpr std::string_view kRulesLogTarget = "tw_harness::config";

std::string at(const toml::source_region& where) {
  return " at line " + std::to_string(where.begin.line) + ", column " +
         std::to_string(where.begin.column);
}

std::unexpected<ConfigError> file_error(std::string message) {
  return std::unexpected(ConfigError::config_file(std::move(message)));
}

// Reads one [[rules]] table into a rule (types only; meaning is checked later).
std::expected<filter::SubscriptionRule, ConfigError> read_rule(const toml::table& table,
                                                               std::size_t index) {
  filter::SubscriptionRule rule;
  std::string where = "rules[" + std::to_string(index) + "]";

  // A null node means the key is absent, which is reported separately from a wrong type. A missing
  // key has no position of its own, so the table's position is used.
  const toml::node* name = table.get("name");
  if (name == nullptr) return file_error("missing field `name` in " + where + at(table.source()));
  if (!name->is_string()) {
    return file_error("invalid type for `name` in " + where + ": expected a string" +
                      at(name->source()));
  }
  rule.name = **name->as_string();

  const toml::node* channels = table.get("channels");
  if (channels == nullptr) {
    return file_error("missing field `channels` in " + where + at(table.source()));
  }
  // Any string is accepted here and kept as written; load_rules later rejects everything except
  // "all", with the rule's name in the message.
  if (const auto* s = channels->as_string()) {
    rule.channels = filter::ChannelScope{filter::ChannelScope::All{**s}};
  } else if (const auto* arr = channels->as_array();
             arr != nullptr && std::all_of(arr->begin(), arr->end(),
                                           [](const toml::node& n) { return n.is_string(); })) {
    // The test above is also true for an empty array, so an empty list is accepted and gives a
    // scope that covers no channel.
    std::vector<std::string> entries;
    for (const auto& n : *arr) entries.push_back(**n.as_string());
    rule.channels = filter::ChannelScope::channels(std::move(entries));
  } else {
    return file_error("data did not match any variant of untagged enum ChannelScope" +
                      at(channels->source()));
  }

  // An absent key leaves the list empty, which filter_from_rules and match_event both read as
  // every kind.
  if (const toml::node* kinds = table.get("kinds")) {
    const auto* arr = kinds->as_array();
    if (arr == nullptr) {
      return file_error("invalid type for `kinds` in " + where + ": expected an array of integers" +
                        at(kinds->source()));
    }
    for (const auto& n : *arr) {
      const auto* v = n.as_integer();
      // TOML integers are signed 64-bit, so the range is checked before the narrowing cast: -1 and
      // 4294967296 are refused, 4294967295 passes.
      if (v == nullptr || **v < 0 || **v > 0xFFFFFFFFLL) {
        return file_error("invalid value in `kinds` of " + where +
                          ": expected an unsigned 32-bit integer" + at(n.source()));
      }
      rule.kinds.push_back(static_cast<std::uint32_t>(**v));
    }
  }

  if (const toml::node* rm = table.get("require_mention")) {
    if (!rm->is_boolean()) {
      return file_error("invalid type for `require_mention` in " + where + ": expected a boolean" +
                        at(rm->source()));
    }
    rule.require_mention = **rm->as_boolean();
  }

  // Both optional text fields share one type check through pointers to the rule's members. An
  // absent key leaves its field unset, and for the filter that means match_event needs no
  // expression to pass.
  for (auto [key, field] : {std::pair{"filter", &rule.filter}, std::pair{"prompt_tag", &rule.prompt_tag}}) {
    if (const toml::node* n = table.get(key)) {
      if (!n->is_string()) {
        return file_error("invalid type for `" + std::string(key) + "` in " + where +
                          ": expected a string" + at(n->source()));
      }
      *field = **n->as_string();
    }
  }
  return rule;
}

// Merges all rules covering a channel into one filter wide enough for each of them, or returns
// nullopt if none covers it. For example, a rule with kinds 1 that requires a mention and a rule
// with kinds 1 and 7 that does not give kinds 1 and 7 with no mention required. The narrower
// conditions of each rule are left to match_event.
std::optional<ChannelFilter> filter_from_rules(const platform::uuid::Uuid& channel,
                                               std::span<const filter::SubscriptionRule> rules) {
  bool covered = false;
  bool every_kind = false;
  bool all_require_mention = true;
  std::vector<std::uint32_t> kinds;
  for (const auto& rule : rules) {
    if (!rule.channels.covers(channel)) continue;
    covered = true;
    // One covering rule without kinds removes the limit for the whole channel, so the kinds
    // gathered from other rules are then discarded.
    if (rule.kinds.empty()) every_kind = true;
    for (auto k : rule.kinds) {
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
    // A mention may be demanded only if every covering rule demands it; otherwise events wanted by
    // a laxer rule would be filtered out.
    all_require_mention = all_require_mention && rule.require_mention;
  }
  if (!covered) return std::nullopt;
  ChannelFilter f;
  if (!every_kind) f.kinds = std::move(kinds);
  f.require_mention = all_require_mention;
  return f;
}

// Builds the filter for the modes driven by options. Both callers handle SubscribeMode::Config
// before they get here, so the else branch serves the remaining modes.
ChannelFilter option_filter(const Config& config) {
  ChannelFilter f;
  if (config.subscribe == SubscribeMode::Mentions) {
    // Configured kinds replace the default mention kinds rather than adding to them.
    f.kinds = config.kinds ? *config.kinds
                           : std::vector<std::uint32_t>(std::begin(kDefaultMentionKinds),
                                                        std::end(kDefaultMentionKinds));
    f.require_mention = !config.no_mention_filter;
  } else {
    // Unset kinds are passed on as unset here, with no default list filled in.
    f.kinds = config.kinds;
    f.require_mention = false;
  }
  return f;
}

}  // namespace

// Works in two passes: read_rule checks the types of each table, then the loop below checks
// meaning and fills in the compiled filter and timeout counter. The first problem ends the load
// with an error, so a caller never receives a partial list.
std::expected<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());

  toml::table doc;
  try {
    // toml++ reports syntax errors by throwing; they are turned into a ConfigError here so that
    // this function keeps one way of reporting bad input.
    doc = toml::parse(text->text, path.string());
  } catch (const toml::parse_error& err) {
    return file_error(std::string(err.description()) + at(err.source()));
  }

  std::vector<filter::SubscriptionRule> rules;
  // A file without this key is not an error; it ends up in the zero-rules case below.
  if (const toml::node* node = doc.get("rules")) {
    const auto* arr = node->as_array();
    if (arr == nullptr) {
      return file_error("invalid type for `rules`: expected an array of tables" + at(node->source()));
    }
    std::size_t index = 0;
    for (const auto& item : *arr) {
      const auto* table = item.as_table();
      if (table == nullptr) {
        return file_error("invalid type for `rules`: expected an array of tables" +
                          at(item.source()));
      }
      // The index is zero-based and appears in messages, so the second table is reported as
      // rules[1].
      auto rule = read_rule(*table, index++);
      if (!rule) return std::unexpected(rule.error());
      rules.push_back(std::move(*rule));
    }
  }

  // The count is checked before the second pass, which compares names pairwise and compiles each
  // filter.
  if (rules.size() > kMaxRules) {
    return file_error("too many rules (" + std::to_string(rules.size()) + ", max " +
                      std::to_string(kMaxRules) + ")");
  }
  // An empty rule set is valid and is returned after a warning, since filter_from_rules then finds
  // no covering rule for any channel.
  if (rules.empty()) {
    platform::log::warn(kRulesLogTarget,
                        "config file contains zero rules: agent will receive no events in Config "
                        "mode",
                        {{"path", path.string()}});
    return rules;
  }

  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto& rule = rules[i];
    // Trimming is used only for this test; the name is stored as written.
    if (platform::utf8::trim(rule.name).empty()) return file_error("rule name must not be empty");
    // Looking only at earlier rules is enough to meet each pair once. The comparison is exact, so
    // names differing in case or outer spaces count as different.
    for (std::size_t j = 0; j < i; ++j) {
      if (rules[j].name == rule.name) return file_error("duplicate rule name: " + rule.name);
    }
    if (rule.filter) {
      // The length is in bytes, not characters, and is checked before the text is compiled.
      if (rule.filter->size() > kMaxFilterLength) {
        return file_error("rule '" + rule.name + "': filter too long (" +
                          std::to_string(rule.filter->size()) + " bytes, max " +
                          std::to_string(kMaxFilterLength) + ")");
      }
      auto compiled = filter::expr::Expression::compile(*rule.filter);
      if (!compiled) {
        return file_error("rule '" + rule.name + "': invalid filter expression: " +
                          compiled.error().message);
      }
      // Compiling at load time reports a bad expression at once and lets match_event reuse the
      // result. Copies of the rule share the one immutable expression.
      rule.compiled_filter = std::make_shared<const filter::expr::Expression>(std::move(*compiled));
    }
    if (const auto* all = std::get_if<filter::ChannelScope::All>(&rule.channels.value);
        all != nullptr && all->text != "all") {
      return file_error("rule '" + rule.name + "': channels must be \"all\" or a list, got " +
                        platform::utf8::quoted(all->text));
    }
    // match_event dereferences this pointer for any rule that has a filter, so it must be set
    // before the rule is used. Being shared, the count can change through a const rule and is
    // common to all copies of it.
    rule.consecutive_timeouts = std::make_shared<std::atomic<std::uint32_t>>(0);
  }
  return rules;
}

// Returns a filter for each channel to subscribe to; a channel missing from the map is one that
// was not selected. In Config mode the rules decide and config.channels is not consulted, while in
// the other modes the rules are ignored.
std::map<platform::uuid::Uuid, ChannelFilter> resolve_channel_filters(
    const Config& config, std::span<const platform::uuid::Uuid> channels,
    std::span<const filter::SubscriptionRule> rules) {
  std::map<platform::uuid::Uuid, ChannelFilter> out;
  if (config.subscribe == SubscribeMode::Config) {
    for (const auto& channel : channels) {
      if (auto f = filter_from_rules(channel, rules)) out.emplace(channel, std::move(*f));
    }
    return out;
  }
  std::vector<platform::uuid::Uuid> selected;
  if (!config.channels) {
    selected.assign(channels.begin(), channels.end());
  } else {
    // Keeps only listed ids that are also among the given channels. Entries that do not parse or
    // are not in that set are skipped without an error.
    for (const auto& entry : *config.channels) {
      auto id = platform::uuid::Uuid::parse(entry);
      if (id && std::find(channels.begin(), channels.end(), *id) != channels.end()) {
        selected.push_back(*id);
      }
    }
  }
  ChannelFilter f = option_filter(config);
  // Each selected channel gets the same filter. An id listed twice does no harm, because emplace
  // leaves the first entry in place.
  for (const auto& channel : selected) out.emplace(channel, f);
  return out;
}

// Gives the decision for a single channel by the same mode rules as resolve_channel_filters, but
// without a set of known channels to check against. Keep the two in step when the selection
// changes. A nullopt result means the channel is not selected.
std::optional<ChannelFilter> resolve_dynamic_channel_filter(
    const Config& config, const platform::uuid::Uuid& channel,
    std::span<const filter::SubscriptionRule> rules) {
  if (config.subscribe == SubscribeMode::Config) return filter_from_rules(channel, rules);
  if (config.channels) {
    bool listed = std::any_of(config.channels->begin(), config.channels->end(),
                              [&](const std::string& entry) {
                                // Entries are compared as parsed ids, not as text, and one that
                                // does not parse matches nothing.
                                auto id = platform::uuid::Uuid::parse(entry);
                                return id && *id == channel;
                              });
    if (!listed) return std::nullopt;
  }
  return option_filter(config);
}

}  // namespace tw_harness::config
