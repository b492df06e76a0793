/*
 * Turns the model-capabilities JSON embedded in the program into a checked manifest and answers
 * from it which thinking mode, efforts, wire route and registry label belong to a provider and
 * model. The text is decoded into flat Raw records, regrouped into the public Manifest types and
 * validated; manifest() does this once, on first use, and keeps the result for the life of the
 * process. A lookup tries exact records, then the family rule with the longest matching token,
 * then the provider's fallback pair. Lookups that take a Manifest work on the one given, while the
 * shorter overloads use the shared one. Model ids are compared without regard to ASCII case, so
 * the tokens in the manifest have to be lower case to match.
 */
#include "tw_agent/provider/model_capabilities.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_set>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"

namespace tw_embedded {
// A const at namespace scope has internal linkage by default; extern makes this name refer to a
// definition in another translation unit.
extern const std::string_view model_capabilities_json;
}

namespace tw_agent::model_capabilities {

namespace {

namespace utf8 = platform::utf8;

// Independent of the locale. The bytes of a multi-byte UTF-8 character are not alphanumeric here,
// so such a character counts as a token boundary in the matchers below.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- closed-key reading ------------------------------------------------------
//
// The document is decoded into flat records first (the capability values sit
// beside the other keys of their object) and then regrouped.

namespace pj = platform::json;

// The spellings are matched to enumerators here; the order of the enumerators themselves is what
// check_capabilities later compares with <.
const pj::StringEnum<ThinkingEffort>& effort_decoder() {
  static const pj::StringEnum<ThinkingEffort> d("ThinkingEffort", {{"none", ThinkingEffort::None},
                                                                   {"minimal", ThinkingEffort::Minimal},
                                                                   {"low", ThinkingEffort::Low},
                                                                   {"medium", ThinkingEffort::Medium},
                                                                   {"high", ThinkingEffort::High},
                                                                   {"xhigh", ThinkingEffort::XHigh},
                                                                   {"max", ThinkingEffort::Max}});
  return d;
}

// Stops at the first item that is no known effort and returns its error. Order and duplicates are
// kept as written and an empty array is accepted, because check_capabilities judges those later
// with the name of the rule or record in its message.
pj::Result<std::vector<ThinkingEffort>> decode_efforts(const pj::Node& n, const pj::Context& c) {
  if (!n.is_array()) return std::unexpected(c.invalid_type(n, "a sequence"));
  std::vector<ThinkingEffort> out;
  for (const pj::Node& item : n.items()) {
    auto e = effort_decoder().decode(item, c);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(*e);
  }
  return out;
}

const pj::StringEnum<ThinkingMode>& mode_decoder() {
  static const pj::StringEnum<ThinkingMode> d("ThinkingMode", {{"adaptive", ThinkingMode::Adaptive},
                                                               {"manual-budget", ThinkingMode::ManualBudget},
                                                               {"none", ThinkingMode::None},
                                                               {"omit-fields", ThinkingMode::OmitFields}});
  return d;
}

// "route-unknown" and "not-applicable" are separate values: resolve_named writes the second one
// itself when a family rule is used for a provider other than databricks_v2.
const pj::StringEnum<DatabricksV2Route>& route_decoder() {
  static const pj::StringEnum<DatabricksV2Route> d(
      "DatabricksV2Route", {{"anthropic-messages", DatabricksV2Route::AnthropicMessages},
                            {"mlflow-chat", DatabricksV2Route::MlflowChat},
                            {"not-applicable", DatabricksV2Route::NotApplicable},
                            {"openai-responses", DatabricksV2Route::OpenAiResponses},
                            {"route-unknown", DatabricksV2Route::RouteUnknown}});
  return d;
}

const pj::StringEnum<NormalizationPolicy>& policy_decoder() {
  static const pj::StringEnum<NormalizationPolicy> d(
      "NormalizationPolicy", {{"none", NormalizationPolicy::None},
                              {"openai-clamp-max-to-xhigh", NormalizationPolicy::OpenAiClampMaxToXhigh},
                              {"openai-standard", NormalizationPolicy::OpenAiStandard}});
  return d;
}

const pj::StringEnum<MatchKind>& kind_decoder() {
  static const pj::StringEnum<MatchKind> d("MatchKind", {{"exact", MatchKind::Exact}, {"prefix", MatchKind::Prefix}});
  return d;
}

// The five capability keys, added to a record type that has members of the
// same names.
template <class T>
pj::Struct<T> with_capabilities(pj::Struct<T> s) {
  // The keys sit directly in the object of T, not in a nested one, so each record adds them to its
  // own field list. deny_unknown comes after this call at each use, once the whole list of keys is
  // known.
  s.field("thinking_mode", &T::thinking_mode, mode_decoder())
      .field("supported_efforts", &T::supported_efforts, decode_efforts)
      .field("default_effort", &T::default_effort, pj::optional_of(effort_decoder()))
      .field("databricks_v2_wire_route", &T::databricks_v2_wire_route, route_decoder())
      .field("normalization_policy", &T::normalization_policy, policy_decoder());
  return s;
}

// Moves supported_efforts out of `raw` and copies the rest, so it can be used once per record; a
// second call would yield an empty effort list, which validation refuses.
template <class T>
CapabilityBlock capabilities_of(T& raw) {
  return CapabilityBlock{raw.thinking_mode, std::move(raw.supported_efforts), raw.default_effort,
                         raw.databricks_v2_wire_route, raw.normalization_policy};
}

// Places the members in each record itself, so that &T::thinking_mode and the others in
// with_capabilities are members of T. The last one has no semicolon because the place of use
// writes it. The defaults only hold until decoding fills the record.
#define TW_CAPABILITY_MEMBERS                                                \
  ThinkingMode thinking_mode = ThinkingMode::None;                           \
  std::vector<ThinkingEffort> supported_efforts;                             \
  std::optional<ThinkingEffort> default_effort;                              \
  DatabricksV2Route databricks_v2_wire_route = DatabricksV2Route::NotApplicable; \
  NormalizationPolicy normalization_policy = NormalizationPolicy::None

// The key list is closed, so a misspelt capability key is an error instead of a silently kept
// default.
struct RawState {
  TW_CAPABILITY_MEMBERS;
  static const pj::Struct<RawState>& json_decoder() {
    static const auto d = with_capabilities(pj::Struct<RawState>("FallbackState")).deny_unknown();
    return d;
  }
};

// "blank" serves a request without a model name, "concrete_unknown" a named model that no record
// or rule covers; resolve picks between them.
struct RawPair {
  RawState blank;
  RawState concrete_unknown;
  static const pj::Struct<RawPair>& json_decoder() {
    static const auto d = pj::Struct<RawPair>("FallbackPair")
                              .field("blank", &RawPair::blank)
                              .field("concrete_unknown", &RawPair::concrete_unknown)
                              .deny_unknown();
    return d;
  }
};

// The last member has a trailing underscore because default is a keyword; its key in the document
// is "_default".
struct RawFallbacks {
  RawPair anthropic, openai, databricks, databricks_v2, openrouter, default_;
  static const pj::Struct<RawFallbacks>& json_decoder() {
    static const auto d = pj::Struct<RawFallbacks>("ProviderFallbacks")
                              .field("anthropic", &RawFallbacks::anthropic)
                              .field("openai", &RawFallbacks::openai)
                              .field("databricks", &RawFallbacks::databricks)
                              .field("databricks_v2", &RawFallbacks::databricks_v2)
                              .field("openrouter", &RawFallbacks::openrouter)
                              .field("_default", &RawFallbacks::default_)
                              .deny_unknown();
    return d;
  }
};

struct RawRule {
  std::string id;
  std::optional<std::string> comment;
  MatchKind match_kind = MatchKind::Prefix;
  std::string match_value;
  // Read with field_or_default, unlike its neighbours: a rule may leave the key out and then has
  // no aliases.
  std::vector<std::string> match_aliases;
  std::vector<std::string> providers;
  TW_CAPABILITY_MEMBERS;
  static const pj::Struct<RawRule>& json_decoder() {
    static const auto d = with_capabilities(pj::Struct<RawRule>("FamilyRule")
                                                .field("id", &RawRule::id)
                                                .field("_comment", &RawRule::comment)
                                                .field("match_kind", &RawRule::match_kind, kind_decoder())
                                                .field("match_value", &RawRule::match_value)
                                                .field_or_default("match_aliases", &RawRule::match_aliases)
                                                .field("providers", &RawRule::providers))
                              .deny_unknown();
    return d;
  }
};

struct RawRecord {
  std::string provider;
  std::string raw_model_id;
  std::string registry_label;
  TW_CAPABILITY_MEMBERS;
  // These remarks are declared because the key list is closed and they would otherwise be refused.
  // "source" and "_source" are two different keys, hence source and source_. No lookup reads them;
  // regroup gathers those present into the record's notes.
  std::optional<std::string> provenance, source, source_, reconciliation, reconciliation_note, reconciliation_doc;
  static const pj::Struct<RawRecord>& json_decoder() {
    static const auto d = with_capabilities(pj::Struct<RawRecord>("ExactRecord")
                                                .field("provider", &RawRecord::provider)
                                                .field("raw_model_id", &RawRecord::raw_model_id)
                                                .field("registry_label", &RawRecord::registry_label))
                              .field("_provenance", &RawRecord::provenance)
                              .field("source", &RawRecord::source)
                              .field("_source", &RawRecord::source_)
                              .field("_reconciliation", &RawRecord::reconciliation)
                              .field("_reconciliation_note", &RawRecord::reconciliation_note)
                              .field("_reconciliation_doc", &RawRecord::reconciliation_doc)
                              .deny_unknown();
    return d;
  }
};

// The comment and source keys are optional and take no part in lookups; they are listed so that
// the closed reading accepts them.
struct RawManifest {
  std::optional<std::string> comment;
  std::optional<std::map<std::string, std::string>> sources;
  std::vector<std::string> family_tokens;
  std::optional<std::string> comment_label_family_tokens;
  std::vector<std::string> label_family_tokens;
  std::vector<RawRule> family_rules;
  std::optional<std::string> comment_databricks_v2_known_models;
  std::vector<std::string> databricks_v2_known_models;
  std::vector<RawRecord> exact_records;
  RawFallbacks provider_fallbacks;
  static const pj::Struct<RawManifest>& json_decoder() {
    static const auto d =
        pj::Struct<RawManifest>("Manifest")
            .field("_comment", &RawManifest::comment)
            .field("_sources", &RawManifest::sources)
            .field("family_tokens", &RawManifest::family_tokens)
            .field("_comment_label_family_tokens", &RawManifest::comment_label_family_tokens)
            .field("label_family_tokens", &RawManifest::label_family_tokens)
            .field("family_rules", &RawManifest::family_rules)
            .field("_comment_databricks_v2_known_models", &RawManifest::comment_databricks_v2_known_models)
            .field("databricks_v2_known_models", &RawManifest::databricks_v2_known_models)
            .field("exact_records", &RawManifest::exact_records)
            .field("provider_fallbacks", &RawManifest::provider_fallbacks)
            .deny_unknown();
    return d;
  }
};

// Empties the effort lists of both halves of `raw`, as capabilities_of does.
FallbackPair pair_of(RawPair& raw) { return FallbackPair{capabilities_of(raw.blank), capabilities_of(raw.concrete_unknown)}; }

// Takes the decoded document by value and moves its strings and lists into the public types, so
// nothing of `raw` is usable afterwards. It checks nothing: a document that decodes but breaks the
// rules still yields a Manifest, and validate_manifest has to be run on it.
Manifest regroup(RawManifest raw) {
  Manifest m;
  m.comment = std::move(raw.comment);
  // Iterating a std::map gives the sources in key order, not in the order of the document. A
  // missing "_sources" leaves the list empty.
  if (raw.sources) m.sources.assign(raw.sources->begin(), raw.sources->end());
  m.family_tokens = std::move(raw.family_tokens);
  m.comment_label_family_tokens = std::move(raw.comment_label_family_tokens);
  m.label_family_tokens = std::move(raw.label_family_tokens);
  for (RawRule& r : raw.family_rules) {
    // Each initialiser moves a different member of `r`, and capabilities_of touches only the
    // capability members, so none of them reads a value that another has already moved away.
    m.family_rules.push_back(FamilyRule{std::move(r.id), std::move(r.comment), r.match_kind, std::move(r.match_value),
                                        std::move(r.match_aliases), std::move(r.providers), capabilities_of(r)});
  }
  m.comment_databricks_v2_known_models = std::move(raw.comment_databricks_v2_known_models);
  m.databricks_v2_known_models = std::move(raw.databricks_v2_known_models);
  for (RawRecord& r : raw.exact_records) {
    ExactRecord record{std::move(r.provider), std::move(r.raw_model_id), std::move(r.registry_label),
                       capabilities_of(r), {}};
    // Pointers into `r`, so the texts can be moved out in the loop below. The order of this table,
    // not that of the document, is the order of the notes.
    const std::pair<std::string_view, std::optional<std::string>*> notes[] = {
        {"_provenance", &r.provenance},         {"source", &r.source},
        {"_source", &r.source_},                {"_reconciliation", &r.reconciliation},
        {"_reconciliation_note", &r.reconciliation_note}, {"_reconciliation_doc", &r.reconciliation_doc}};
    for (const auto& [key, value] : notes) {
      // Absent keys are skipped, so an entry in notes means that the document had the key; its
      // text may still be empty.
      if (*value) record.notes.emplace_back(std::string(key), std::move(**value));
    }
    m.exact_records.push_back(std::move(record));
  }
  ProviderFallbacks& f = m.provider_fallbacks;
  RawFallbacks& rf = raw.provider_fallbacks;
  f.anthropic = pair_of(rf.anthropic);
  f.openai = pair_of(rf.openai);
  f.databricks = pair_of(rf.databricks);
  f.databricks_v2 = pair_of(rf.databricks_v2);
  f.openrouter = pair_of(rf.openrouter);
  f.default_ = pair_of(rf.default_);
  return m;
}

#undef TW_CAPABILITY_MEMBERS
// ---- validation --------------------------------------------------------------

std::expected<void, std::string> check_capabilities(const CapabilityBlock& block, const std::string& name) {
  const auto& efforts = block.supported_efforts;
  if (efforts.empty()) return std::unexpected(name + ": supported_efforts must be non-empty");
  // Each effort must be strictly less than the next in enumerator order, which rules out both
  // disorder and repeats: {low, low} fails at i = 1 because low < low is false. Reordering the
  // enumerators would therefore change which manifests are accepted.
  for (std::size_t i = 1; i < efforts.size(); ++i) {
    if (!(efforts[i - 1] < efforts[i])) {
      return std::unexpected(name + ": supported_efforts must be sorted in canonical order with no duplicates");
    }
  }
  // Having no default effort is allowed; one that is given must be among the supported efforts.
  if (block.default_effort &&
      std::find(efforts.begin(), efforts.end(), *block.default_effort) == efforts.end()) {
    return std::unexpected(name + ": default_effort " + std::string(config::debug_name(*block.default_effort)) +
                           " not in supported_efforts");
  }
  return {};
}

// The names are compared exactly, so callers pass a normalised provider. Any other name, including
// the literal "_default" that validate_manifest uses, gets the default pair. The result refers
// into `m` and must not outlive it.
const FallbackPair& fallback_pair_for(const Manifest& m, std::string_view provider) {
  const ProviderFallbacks& f = m.provider_fallbacks;
  if (provider == "anthropic") return f.anthropic;
  if (provider == "openai") return f.openai;
  if (provider == "databricks") return f.databricks;
  if (provider == "databricks_v2") return f.databricks_v2;
  if (provider == "openrouter") return f.openrouter;
  return f.default_;
}

// Leaves registry_label at its initial value; resolve_named sets it afterwards, and only for an
// exact record.
CapabilityProfile profile_of(const CapabilityBlock& block) {
  CapabilityProfile p;
  p.supported_efforts = block.supported_efforts;
  p.default_effort = block.default_effort;
  p.databricks_v2_wire_route = block.databricks_v2_wire_route;
  p.thinking_mode = block.thinking_mode;
  p.normalization_policy = block.normalization_policy;
  return p;
}

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

// The token must end at the end of `s` or before a character that is no ASCII letter or digit:
// "gpt-5" matches "gpt-5", "gpt-5-mini" and "gpt-5.1" but not "gpt-50". The index on the last line
// is in range, since `s` starts with the token and is longer than it there.
bool prefix_token_matches(std::string_view s, std::string_view token) {
  if (!s.starts_with(token)) return false;
  return s.size() == token.size() || !is_ascii_alnum(s[token.size()]);
}

std::atomic<std::size_t> g_manifest_loads{0};

}  // namespace

// Gives back the spellings mode_decoder reads, so the two lists have to change together. The
// switch has no default case, which lets a compiler warn about an enumerator left out; the final
// return covers a value outside the enumeration.
std::string_view to_string(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::Adaptive: return "adaptive";
    case ThinkingMode::ManualBudget: return "manual-budget";
    case ThinkingMode::None: return "none";
    case ThinkingMode::OmitFields: return "omit-fields";
  }
  return "none";
}

// Mirrors route_decoder; a value outside the enumeration reads as "not-applicable".
std::string_view to_string(DatabricksV2Route route) {
  switch (route) {
    case DatabricksV2Route::AnthropicMessages: return "anthropic-messages";
    case DatabricksV2Route::MlflowChat: return "mlflow-chat";
    case DatabricksV2Route::NotApplicable: return "not-applicable";
    case DatabricksV2Route::OpenAiResponses: return "openai-responses";
    case DatabricksV2Route::RouteUnknown: return "route-unknown";
  }
  return "not-applicable";
}

// Mirrors policy_decoder in the same way.
std::string_view to_string(NormalizationPolicy policy) {
  switch (policy) {
    case NormalizationPolicy::None: return "none";
    case NormalizationPolicy::OpenAiClampMaxToXhigh: return "openai-clamp-max-to-xhigh";
    case NormalizationPolicy::OpenAiStandard: return "openai-standard";
  }
  return "none";
}

std::string_view to_string(MatchKind kind) { return kind == MatchKind::Exact ? "exact" : "prefix"; }

std::string_view embedded_manifest_text() { return tw_embedded::model_capabilities_json; }

// Checks only the shape of the document: syntax, keys and value types. The rules between entries
// are left to validate_manifest; load_manifest does both.
std::expected<Manifest, std::string> parse_manifest(std::string_view json_text) {
  auto raw = pj::decode_text(json_text, RawManifest::json_decoder());
  if (!raw) return std::unexpected(raw.error().message());
  return regroup(std::move(*raw));
}

// Returns the first broken rule it meets, so correcting one entry can bring up the next message.
// The lookups below count on several of these rules, such as one record per provider and id.
std::expected<void, std::string> validate_manifest(const Manifest& m) {
  if (m.family_tokens.empty()) return std::unexpected("family_tokens must be non-empty");
  if (m.label_family_tokens.empty()) return std::unexpected("label_family_tokens must be non-empty");

  std::unordered_set<std::string> rule_ids;
  // Shared by all rules whatever their providers, so two rules may not use the same token even
  // when they serve different providers. An alias that repeats its own rule's match_value is
  // refused as well.
  std::vector<std::pair<std::string, std::string>> token_owner;  // token -> first rule id
  for (const FamilyRule& rule : m.family_rules) {
    if (!rule_ids.insert(rule.id).second) return std::unexpected("duplicate family rule id: " + rule.id);
    if (rule.providers.empty()) return std::unexpected("family rule " + rule.id + " has empty providers");
    if (auto ok = check_capabilities(rule.capabilities, "family_rule " + rule.id); !ok) return ok;
    std::vector<std::string_view> tokens{rule.match_value};
    tokens.insert(tokens.end(), rule.match_aliases.begin(), rule.match_aliases.end());
    for (std::string_view token : tokens) {
      auto it = std::find_if(token_owner.begin(), token_owner.end(),
                             [&](const auto& entry) { return entry.first == token; });
      if (it != token_owner.end()) {
        return std::unexpected("duplicate match token " + utf8::quoted(token) + " (rules " + it->second +
                               " and " + rule.id + ")");
      }
      token_owner.emplace_back(std::string(token), rule.id);
    }
  }

  std::set<std::pair<std::string, std::string>> record_keys;
  for (const ExactRecord& record : m.exact_records) {
    // The id is lowered because resolve_named ignores ASCII case: of two records differing only in
    // case, the later one could never be found. The same id under another provider is a different
    // key.
    if (!record_keys.emplace(record.provider, utf8::to_ascii_lower(record.raw_model_id)).second) {
      return std::unexpected("duplicate exact record: " + record.provider + " / " + record.raw_model_id);
    }
    if (is_blank(record.registry_label)) {
      return std::unexpected("exact record " + record.raw_model_id + " has an empty registry_label");
    }
    if (auto ok = check_capabilities(record.capabilities, "exact_record " + record.raw_model_id); !ok) return ok;
  }

  std::unordered_set<std::string> known;
  for (const std::string& id : m.databricks_v2_known_models) {
    if (is_blank(id)) return std::unexpected("databricks_v2_known_models contains an empty id");
    if (!known.insert(utf8::to_ascii_lower(id)).second) {
      return std::unexpected("duplicate databricks_v2_known_models id: " + id);
    }
  }

  // "_default" is no provider name that fallback_pair_for knows, which is how the loop reaches the
  // default pair.
  constexpr std::string_view kFallbackOrder[] = {"anthropic",     "openai",     "databricks",
                                                 "databricks_v2", "openrouter", "_default"};
  for (std::string_view provider : kFallbackOrder) {
    const FallbackPair& pair = fallback_pair_for(m, provider);
    const std::string base = "fallback " + std::string(provider);
    if (auto ok = check_capabilities(pair.blank, base + "/blank"); !ok) return ok;
    if (auto ok = check_capabilities(pair.concrete_unknown, base + "/concrete_unknown"); !ok) return ok;
  }
  return {};
}

// Both messages speak of the bundled document, whatever text was passed in.
std::expected<Manifest, std::string> load_manifest(std::string_view json_text) {
  auto parsed = parse_manifest(json_text);
  if (!parsed) return std::unexpected("bundled model-capabilities.json must parse: " + parsed.error());
  if (auto ok = validate_manifest(*parsed); !ok) {
    return std::unexpected("bundled model-capabilities.json failed validation: " + ok.error());
  }
  // The explicit move is needed: `*parsed` is an lvalue inside the expected, and returning it
  // plainly would copy the whole manifest.
  return std::move(*parsed);
}

const Manifest& manifest() {
  // A function-local static: concurrent first callers block until the one
  // initialisation has finished.
  static const Manifest instance = [] {
    // Counted before loading, so an attempt that fails is counted too. Relaxed order is enough, as
    // no other data is published through the counter.
    g_manifest_loads.fetch_add(1, std::memory_order_relaxed);
    auto loaded = load_manifest(embedded_manifest_text());
    if (!loaded) {
      // A bundled document that cannot be used ends the process here, so callers of manifest()
      // need no error path. The message goes to stderr before abort.
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
      std::abort();
    }
    return std::move(*loaded);
  }();
  return instance;
}

namespace detail {
// Reads 0 before the first manifest() call and 1 afterwards, however many threads call it. Direct
// calls of load_manifest are not counted.
std::size_t manifest_load_count() { return g_manifest_loads.load(std::memory_order_relaxed); }
}  // namespace detail

// Cuts `id` at the earliest place where any token starts on a boundary, and returns it whole when
// there is none. With the token "claude", "databricks-claude-x" is cut at 11, giving "claude-x".
// The comparison is case-sensitive, so callers lower the id first, and the result is a view into
// `id`, whose storage must stay alive.
std::string_view strip_catalog_prefix(std::string_view id, std::span<const std::string> tokens) {
  std::size_t best = std::string_view::npos;
  for (const std::string& token : tokens) {
    std::size_t from = 0;
    while (from <= id.size()) {
      std::size_t pos = id.find(token, from);
      if (pos == std::string_view::npos) break;
      // Only the character before the token is checked, not the one after it. In "mygpt-gpt-4" the
      // "gpt" at 2 follows a letter and is passed over, while the one at 6 follows "-" and gives
      // "gpt-4".
      if (pos == 0 || !is_ascii_alnum(id[pos - 1])) {
        best = std::min(best, pos);
        break;
      }
      from = pos + 1;
    }
  }
  return best == std::string_view::npos ? id : id.substr(best);
}

// True for exactly three non-empty parts separated by dots, without "/" or white space:
// "main.ml.model" passes, "gpt-4.1" has two parts and "a..b" an empty one. The test is purely one
// of form, so any id with two inner dots, such as "m-1.2.3", passes as well.
bool is_databricks_model_service_fqn(std::string_view id) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = id.find('.', start);
    std::string_view part = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find('/') != std::string_view::npos) return false;
    std::size_t pos = 0;
    while (pos < part.size()) {
      // Decodes whole characters, so white space outside ASCII is found too; next_char moves `pos`
      // on, which ends the loop.
      if (utf8::is_white_space(utf8::next_char(part, pos))) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

namespace {

// Brings a provider name to the spelling used in the manifest: " OpenAI-Compat " becomes "openai".
// Names it does not know pass through trimmed and lowered, and later end at the default fallback.
std::string manifest_provider(std::string_view provider) {
  std::string p = utf8::to_ascii_lower(utf8::trim(provider));
  if (p == "openai-compat") p = "openai";
  if (p == "databricks-v2") p = "databricks_v2";
  return p;
}

// The profile of an exact record or family rule naming the model, or
// nothing when only a fallback applies.
std::optional<CapabilityProfile> resolve_named(const Manifest& m, const std::string& p, std::string_view model) {
  const bool blank = is_blank(model);
  const bool dbv2 = p == "databricks_v2";

  // For databricks_v2 a blank model or a three-part service name goes straight to the fallback.
  // Such a name is not matched even if a family token occurs in it, and an exact record for it
  // would not be consulted either.
  if (!(dbv2 && (blank || is_databricks_model_service_fqn(model)))) {
    if (!blank) {
      for (const ExactRecord& record : m.exact_records) {
        // The id is compared whole, with no catalog prefix cut and no trimming. An exact record
        // beats every family rule and keeps its own wire route, unlike the rule branch below.
        if (record.provider == p && utf8::equals_ignore_ascii_case(record.raw_model_id, model)) {
          CapabilityProfile profile = profile_of(record.capabilities);
          profile.registry_label = record.registry_label;
          return profile;
        }
      }
    }

    const std::string lowered = utf8::to_ascii_lower(model);
    // A view into `lowered`, which therefore has to stay in scope until the rules have been tried.
    const std::string_view s = strip_catalog_prefix(lowered, m.family_tokens);
    const FamilyRule* winner = nullptr;
    std::size_t winner_score = 0;
    for (const FamilyRule& rule : m.family_rules) {
      if (std::find(rule.providers.begin(), rule.providers.end(), p) == rule.providers.end()) continue;
      std::optional<std::size_t> score;
      // A rule scores the length of its longest matching token, so the more specific rule wins:
      // for "claude-3-opus", a rule with "claude-3" scores 8 and beats one with "claude" at 6.
      auto consider = [&](std::string_view token) {
        bool hit = rule.match_kind == MatchKind::Exact ? s == token : prefix_token_matches(s, token);
        if (hit && (!score || token.size() > *score)) score = token.size();
      };
      consider(rule.match_value);
      for (const std::string& alias : rule.match_aliases) consider(alias);
      if (!score) continue;
      // Two matching tokens of equal length are the same text, since both start `s`, and
      // validation refuses a token used twice. The comparison of ids thus decides only for a
      // manifest that was not validated, and makes the result independent of rule order.
      if (winner == nullptr || *score > winner_score || (*score == winner_score && rule.id < winner->id)) {
        winner = &rule;
        winner_score = *score;
      }
    }
    if (winner != nullptr) {
      CapabilityProfile profile = profile_of(winner->capabilities);
      // A rule may serve several providers, but its wire route has meaning for databricks_v2
      // alone, so it is cleared for the others.
      if (!dbv2) profile.databricks_v2_wire_route = DatabricksV2Route::NotApplicable;
      return profile;
    }
  }
  return std::nullopt;
}

}  // namespace

// Yields a profile for any input: a provider without a pair of its own gets the default one.
// Callers cannot tell from the result whether a rule or a fallback supplied it.
CapabilityProfile resolve(const Manifest& m, std::string_view provider, std::string_view model) {
  const std::string p = manifest_provider(provider);
  if (auto named = resolve_named(m, p, model)) return *named;
  const FallbackPair& pair = fallback_pair_for(m, p);
  return profile_of(is_blank(model) ? pair.blank : pair.concrete_unknown);
}

// Lists the match_value of each rule for the provider, in manifest order. Aliases, exact records
// and databricks_v2_known_models are not included.
std::vector<std::string> named_models(const Manifest& m, std::string_view provider) {
  const std::string p = manifest_provider(provider);
  std::vector<std::string> out;
  for (const FamilyRule& rule : m.family_rules) {
    if (std::find(rule.providers.begin(), rule.providers.end(), p) == rule.providers.end()) continue;
    const std::string& id = rule.match_value;
    // A family token and a bare generation number ("claude-3", "gpt-5")
    // name a family of models, not one a request can ask for.
    std::string_view tail = id;
    // Only the first token in list order that starts the id is removed. With the token "gpt-",
    // "gpt-5" leaves "5" and is skipped, while "gpt-5-mini" leaves "5-mini" and is kept. If "gpt"
    // stood earlier in the list, "gpt-5" would leave "-5" and be kept, so the order of
    // family_tokens matters.
    for (const std::string& token : m.family_tokens) {
      if (tail.starts_with(token)) {
        tail.remove_prefix(token.size());
        break;
      }
    }
    // Also true for an empty tail, so an id that is nothing but a family token is skipped too.
    if (tail.find_first_not_of("0123456789") == std::string_view::npos) continue;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::vector<std::string> named_models(std::string_view provider) { return named_models(manifest(), provider); }

CapabilityProfile resolve(std::string_view provider, std::string_view model) {
  return resolve(manifest(), provider, model);
}

// Finds the label by the full id first, then by the part left once the catalog prefix is cut, so a
// model known under one prefix is found under another. With the label token "claude",
// "team-claude-x" finds a record "databricks-claude-x" through "claude-x". The label returned is a
// view into `m`.
std::optional<std::string_view> databricks_registry_label(const Manifest& m, std::string_view id) {
  if (is_blank(id)) return std::nullopt;
  for (const ExactRecord& record : m.exact_records) {
    if (record.provider == "databricks_v2" && utf8::equals_ignore_ascii_case(record.raw_model_id, id)) {
      return record.registry_label;
    }
  }
  const std::string lowered = utf8::to_ascii_lower(id);
  const std::string_view cut = strip_catalog_prefix(lowered, m.label_family_tokens);
  // Nothing was cut: either no label token occurs on a boundary or the id begins with one. Such an
  // id matches only by its full name.
  if (cut == lowered) return std::nullopt;
  const ExactRecord* found = nullptr;
  for (const ExactRecord& record : m.exact_records) {
    if (record.provider != "databricks_v2") continue;
    const std::string record_lowered = utf8::to_ascii_lower(record.raw_model_id);
    // The view points into `record_lowered`, so it is compared at once and not kept beyond this
    // round.
    if (strip_catalog_prefix(record_lowered, m.label_family_tokens) == cut) {
      // A second record with the same remainder makes the answer ambiguous, so none is given, even
      // if both labels are equal.
      if (found != nullptr) return std::nullopt;
      found = &record;
    }
  }
  if (found == nullptr) return std::nullopt;
  return found->registry_label;
}

// The label is a view into the shared manifest and so stays valid for as long as that does.
std::optional<std::string_view> databricks_registry_label(std::string_view id) {
  return databricks_registry_label(manifest(), id);
}

}  // namespace tw_agent::model_capabilities
