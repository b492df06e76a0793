/*
 * Pins the contents of the embedded capability manifest and the behaviour of the functions that
 * parse, validate and query it. Content tests compare the shared manifest() with literal tables.
 * Parse tests alter a JSON copy and decode its dump, while validation tests alter a decoded
 * Manifest, so the two stages are checked apart. The resolve and label tests use either the shared
 * manifest or an altered copy passed as first argument. Many alterations pick rules and records by
 * index and so depend on the document order that the content tests fix.
 */
#include "tw_agent/provider/model_capabilities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tw_agent::model_capabilities;
using E = ThinkingEffort;
using M = ThinkingMode;
using R = DatabricksV2Route;
using P = NormalizationPolicy;
using ordered_json = nlohmann::ordered_json;

// The effort lists run in canonical order from None up to Max. Vectors compare element by element,
// and validation refuses any other order, so a new list must keep it.
const std::vector<E> kLMeHXMa = {E::Low, E::Medium, E::High, E::XHigh, E::Max};
const std::vector<E> kLMeHMa = {E::Low, E::Medium, E::High, E::Max};
const std::vector<E> kLMeH = {E::Low, E::Medium, E::High};
// The full list without Max; below it goes with the policy that clamps Max to XHigh.
const std::vector<E> kNMiLMeHX = {E::None, E::Minimal, E::Low, E::Medium, E::High, E::XHigh};
const std::vector<E> kAll = {E::None, E::Minimal, E::Low, E::Medium, E::High, E::XHigh, E::Max};
const std::vector<E> kNLMeHX = {E::None, E::Low, E::Medium, E::High, E::XHigh};

// Writes one expected capability set in a single line. A nullopt default means that the model has
// no default effort, which differs from a default of E::None.
CapabilityBlock block(M mode, std::vector<E> efforts, std::optional<E> def, R route, P policy) {
  return CapabilityBlock{mode, std::move(efforts), def, route, policy};
}

// Copies the effort list a profile borrows into an owning vector, so a resolved profile can be
// compared with a block by ==. The registry label is left out and has to be checked separately.
CapabilityBlock block_of(const CapabilityProfile& p) {
  return CapabilityBlock{p.thinking_mode, {p.supported_efforts.begin(), p.supported_efforts.end()}, p.default_effort,
                         p.databricks_v2_wire_route, p.normalization_policy};
}

// Parses anew on each call, so a caller may alter its document freely. The ordered type keeps the
// keys in document order when it is dumped again.
ordered_json embedded_json() { return ordered_json::parse(embedded_manifest_text()); }

// Gives the caller a Manifest of its own to alter, unlike manifest(), which is shared. It stops
// after decoding; validation is a separate step.
Manifest parsed_embedded() {
  auto m = parse_manifest(embedded_manifest_text());
  // The streamed text is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(*m);
}

TEST(ManifestContent, TokensKnownModelsAndFallbacks) {
  const Manifest& m = manifest();
  EXPECT_EQ(m.family_tokens, (std::vector<std::string>{"claude-", "gpt-", "kimi-"}));
  // Repeats the three family tokens and adds families that matter for labels. "qwen" and "inkling"
  // have no trailing dash, so they also match ids such as qwen35-122b-a10b and a bare inkling.
  EXPECT_EQ(m.label_family_tokens, (std::vector<std::string>{"claude-", "gpt-", "kimi-", "gemini-", "deepseek-", "glm-",
                                                              "grok-", "llama-", "qwen", "gemma-", "inkling"}));
  EXPECT_EQ(m.databricks_v2_known_models, (std::vector<std::string>{"databricks-gpt-5-5", "databricks-claude-opus-4-7"}));
  for (const auto& id : m.databricks_v2_known_models) {
    // Every known model needs an exact record, so that it gets its own capabilities and label
    // instead of those of a family rule.
    EXPECT_TRUE(std::any_of(m.exact_records.begin(), m.exact_records.end(),
                            [&](const ExactRecord& r) { return r.raw_model_id == id; }))
        << id;
  }
  // The sources are free text, so only their presence is checked.
  EXPECT_FALSE(m.sources.empty());

  // Each provider has two fallbacks: blank for an empty or whitespace model id, and
  // concrete_unknown for a named model that neither a record nor a rule covers.
  const auto& f = m.provider_fallbacks;
  const auto dbx = block(M::None, kNMiLMeHX, E::Medium, R::NotApplicable, P::OpenAiClampMaxToXhigh);
  const auto open = block(M::None, kAll, E::Medium, R::NotApplicable, P::None);
  EXPECT_EQ(f.anthropic.blank, block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None));
  // An unknown Anthropic model differs from a blank one in its thinking mode alone: OmitFields
  // instead of Adaptive.
  EXPECT_EQ(f.anthropic.concrete_unknown, block(M::OmitFields, kLMeHXMa, E::High, R::NotApplicable, P::None));
  EXPECT_EQ(f.openai.blank, dbx);
  EXPECT_EQ(f.openai.concrete_unknown, dbx);
  EXPECT_EQ(f.databricks.blank, dbx);
  EXPECT_EQ(f.databricks.concrete_unknown, dbx);
  // Without a model id the route is still open, so the block says RouteUnknown and offers all
  // seven efforts. With an unknown but named model the route settles on MlflowChat and Max drops
  // out.
  EXPECT_EQ(f.databricks_v2.blank, block(M::None, kAll, E::Medium, R::RouteUnknown, P::OpenAiClampMaxToXhigh));
  EXPECT_EQ(f.databricks_v2.concrete_unknown, block(M::None, kNMiLMeHX, E::Medium, R::MlflowChat, P::OpenAiClampMaxToXhigh));
  EXPECT_EQ(f.openrouter.blank, open);
  EXPECT_EQ(f.openrouter.concrete_unknown, open);
  EXPECT_EQ(f.default_.blank, open);
  EXPECT_EQ(f.default_.concrete_unknown, open);
}

// Fixes the order as well as the content of the rules, because other tests reach them by index: 0
// is claude-3, 11 is gpt-5-pro, 12 is gpt-5.6 and 18 is the general claude prefix.
TEST(ManifestContent, FamilyRulesInDocumentOrder) {
  const std::vector<std::string> a2 = {"anthropic", "databricks_v2"};
  const std::vector<std::string> oa = {"openai", "databricks", "databricks_v2"};
  // The rules store the databricks_v2 route even when they also serve other providers; for those,
  // resolve puts NotApplicable in its place.
  const auto manual = block(M::ManualBudget, kLMeH, std::nullopt, R::AnthropicMessages, P::None);
  const auto xhigh = block(M::Adaptive, kLMeHXMa, E::High, R::AnthropicMessages, P::None);
  const auto no_xhigh = block(M::Adaptive, kLMeHMa, E::High, R::AnthropicMessages, P::None);
  const auto gpt54 = block(M::None, kNLMeHX, E::Medium, R::OpenAiResponses, P::OpenAiStandard);
  struct Rule {
    std::string id;
    MatchKind kind;
    std::string value;
    std::vector<std::string> aliases;
    std::vector<std::string> providers;
    CapabilityBlock caps;
  };
  // Several prefixes overlap, such as gpt-5 and gpt-5-pro, or claude and claude-opus-4-7. The
  // longer matching token wins in resolve, so the order here does not decide between them.
  const std::vector<Rule> expected = {
      {"anthropic-manual-budget-claude3", MatchKind::Prefix, "claude-3", {}, a2, manual},
      {"anthropic-manual-budget-opus-4-5", MatchKind::Exact, "claude-opus-4-5", {}, a2, manual},
      {"anthropic-adaptive-xhigh-opus-4-7", MatchKind::Prefix, "claude-opus-4-7", {}, a2, xhigh},
      {"anthropic-adaptive-xhigh-opus-4-8", MatchKind::Prefix, "claude-opus-4-8", {}, a2, xhigh},
      {"anthropic-adaptive-xhigh-opus-5", MatchKind::Prefix, "claude-opus-5", {}, a2, xhigh},
      {"anthropic-adaptive-xhigh-sonnet-5", MatchKind::Prefix, "claude-sonnet-5", {}, a2, xhigh},
      {"anthropic-adaptive-xhigh-fable-5", MatchKind::Prefix, "claude-fable-5", {}, a2, xhigh},
      {"anthropic-adaptive-xhigh-mythos-5", MatchKind::Prefix, "claude-mythos-5", {}, a2, xhigh},
      {"anthropic-adaptive-no-xhigh-opus-4-6", MatchKind::Prefix, "claude-opus-4-6", {}, a2, no_xhigh},
      {"anthropic-adaptive-no-xhigh-sonnet-4-6", MatchKind::Prefix, "claude-sonnet-4-6", {}, a2, no_xhigh},
      {"anthropic-adaptive-no-xhigh-mythos-preview", MatchKind::Prefix, "claude-mythos-preview", {}, a2, no_xhigh},
      {"openai-gpt5-pro", MatchKind::Prefix, "gpt-5-pro", {"gpt5-pro"}, oa,
       block(M::None, {E::High}, E::High, R::OpenAiResponses, P::OpenAiStandard)},
      {"openai-gpt5-6", MatchKind::Prefix, "gpt-5.6", {"gpt5.6", "gpt-5-6", "gpt5-6"}, oa,
       block(M::None, {E::None, E::Low, E::Medium, E::High, E::XHigh, E::Max}, E::Medium, R::OpenAiResponses, P::OpenAiStandard)},
      {"openai-gpt5-5", MatchKind::Prefix, "gpt-5.5", {"gpt5.5", "gpt-5-5", "gpt5-5"}, oa, gpt54},
      {"openai-gpt5-4", MatchKind::Prefix, "gpt-5.4", {"gpt5.4", "gpt-5-4", "gpt5-4"}, oa, gpt54},
      {"openai-gpt5-1", MatchKind::Prefix, "gpt-5.1", {"gpt5.1", "gpt-5-1", "gpt5-1"}, oa,
       block(M::None, {E::None, E::Low, E::Medium, E::High}, E::None, R::OpenAiResponses, P::OpenAiStandard)},
      {"openai-gpt5-base", MatchKind::Prefix, "gpt-5", {"gpt5"}, oa,
       block(M::None, {E::Minimal, E::Low, E::Medium, E::High}, E::Medium, R::OpenAiResponses, P::OpenAiStandard)},
      {"dbv2-kimi-k3-exact", MatchKind::Exact, "kimi-k3", {}, {"databricks_v2"},
       block(M::None, {E::Low, E::High, E::Max}, std::nullopt, R::MlflowChat, P::OpenAiStandard)},
      {"dbv2-claude-prefix", MatchKind::Prefix, "claude", {}, {"databricks_v2"},
       block(M::OmitFields, kLMeHXMa, E::High, R::AnthropicMessages, P::None)},
  };
  const auto& rules = manifest().family_rules;
  // The size check has to stop the test, because the loop indexes rules by the position in
  // expected.
  ASSERT_EQ(rules.size(), 19u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rules[i].id, expected[i].id) << i;
    EXPECT_EQ(rules[i].match_kind, expected[i].kind) << expected[i].id;
    EXPECT_EQ(rules[i].match_value, expected[i].value) << expected[i].id;
    // Aliases are compared in order too; they carry the dotted and dashed spellings, for example
    // gpt5.5 and gpt-5-5.
    EXPECT_EQ(rules[i].match_aliases, expected[i].aliases) << expected[i].id;
    EXPECT_EQ(rules[i].providers, expected[i].providers) << expected[i].id;
    EXPECT_EQ(rules[i].capabilities, expected[i].caps) << expected[i].id;
  }
}

// Checks every record's id, provider, route and policy, and for a selection the label and the
// whole block. The order counts because other tests use fixed positions: 0 is
// databricks-gpt-5-4-mini and 7 is databricks-gpt-5-5.
TEST(ManifestContent, ExactRecords) {
  const std::vector<std::string> ids = {
      "databricks-gpt-5-4-mini", "databricks-gpt-5-4-nano", "databricks-claude-fable-5", "databricks-claude-opus-4-8",
      "databricks-claude-opus-5", "databricks-claude-sonnet-5", "databricks-gpt-5-6-sol", "databricks-gpt-5-5",
      "databricks-claude-opus-4-7", "databricks-gpt-5-6-luna", "databricks-gpt-5-6-terra", "databricks-claude-haiku-4-5",
      "databricks-claude-opus-4-1", "databricks-claude-opus-4-5", "databricks-claude-opus-4-6", "databricks-claude-sonnet-4",
      "databricks-claude-sonnet-4-5", "databricks-claude-sonnet-4-6", "databricks-gemini-2-5-flash", "databricks-gemini-2-5-pro",
      "databricks-gemini-3-1-flash-lite", "databricks-gemini-3-1-pro", "databricks-gemini-3-flash", "databricks-gemini-3-pro",
      "databricks-glm-5-2", "databricks-gemini-3-1-flash-image", "databricks-gemini-3-5-flash", "databricks-gemini-3-5-flash-lite",
      "databricks-gemini-3-6-flash", "databricks-gemini-3-pro-image", "databricks-deepseek-v4-flash-0731",
      "databricks-deepseek-v4-pro-0813", "databricks-glm-5-3-flash", "databricks-grok-4-6", "databricks-llama-4-maverick",
      "databricks-meta-llama-3-1-8b-instruct", "databricks-meta-llama-3-3-70b-instruct",
      "databricks-qwen3-next-80b-a3b-instruct", "databricks-qwen35-122b-a10b", "databricks-gemma-3-12b", "databricks-inkling",
      "databricks-gpt-5", "databricks-gpt-5-1", "databricks-gpt-5-2", "databricks-gpt-5-4", "databricks-gpt-5-mini",
      "databricks-gpt-5-nano", "databricks-gpt-oss-120b", "databricks-gpt-oss-20b", "databricks-kimi-k3",
      "databricks-kimi-k2-7-code"};
  // These records share one and the same capability block, which also equals the databricks_v2
  // fallback for unknown models. A record that gets efforts of its own must leave this list.
  const std::vector<std::string> clamp_chat = {
      "databricks-gemini-2-5-flash", "databricks-gemini-2-5-pro", "databricks-gemini-3-1-flash-lite",
      "databricks-gemini-3-1-pro", "databricks-gemini-3-flash", "databricks-gemini-3-pro", "databricks-glm-5-2",
      "databricks-gemini-3-1-flash-image", "databricks-llama-4-maverick", "databricks-meta-llama-3-1-8b-instruct",
      "databricks-meta-llama-3-3-70b-instruct", "databricks-qwen3-next-80b-a3b-instruct", "databricks-qwen35-122b-a10b",
      "databricks-gemma-3-12b", "databricks-gpt-oss-120b", "databricks-gpt-oss-20b", "databricks-kimi-k2-7-code"};
  const auto& records = manifest().exact_records;
  ASSERT_EQ(records.size(), ids.size());
  // Each record falls into exactly one group, so the four counts add up to the 51 records: 12 + 12
  // + 17 + 10. A new record changes one of them.
  int claude = 0, gpt = 0, clamp = 0, standard_chat = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const ExactRecord& r = records[i];
    EXPECT_EQ(r.raw_model_id, ids[i]) << i;
    EXPECT_EQ(r.provider, "databricks_v2") << r.raw_model_id;
    const auto& c = r.capabilities;
    const bool is_claude = r.raw_model_id.starts_with("databricks-claude-");
    // No dash after the 5, so databricks-gpt-5 itself counts too, while the gpt-oss models stay
    // outside and are found in clamp_chat.
    const bool is_gpt5 = r.raw_model_id.starts_with("databricks-gpt-5");
    const bool is_clamp = std::find(clamp_chat.begin(), clamp_chat.end(), r.raw_model_id) != clamp_chat.end();
    if (is_claude) {
      ++claude;
      EXPECT_EQ(c.databricks_v2_wire_route, R::AnthropicMessages) << r.raw_model_id;
      EXPECT_EQ(c.normalization_policy, P::None) << r.raw_model_id;
    } else if (is_gpt5) {
      ++gpt;
      EXPECT_EQ(c.databricks_v2_wire_route, R::OpenAiResponses) << r.raw_model_id;
      // databricks-gpt-5-2 is the one record of this group with the clamping policy.
      EXPECT_EQ(c.normalization_policy,
                r.raw_model_id == "databricks-gpt-5-2" ? P::OpenAiClampMaxToXhigh : P::OpenAiStandard)
          << r.raw_model_id;
    } else if (is_clamp) {
      ++clamp;
      EXPECT_EQ(c, block(M::None, kNMiLMeHX, E::Medium, R::MlflowChat, P::OpenAiClampMaxToXhigh)) << r.raw_model_id;
    } else {
      // Whatever is left over talks MlflowChat with the standard policy. The efforts differ
      // between these models, so they are not compared here; DeepSeek V4 Pro, for one, has only
      // High and Max.
      ++standard_chat;
      EXPECT_EQ(c.databricks_v2_wire_route, R::MlflowChat) << r.raw_model_id;
      EXPECT_EQ(c.normalization_policy, P::OpenAiStandard) << r.raw_model_id;
    }
  }
  EXPECT_EQ(claude, 12);
  EXPECT_EQ(gpt, 12);
  EXPECT_EQ(clamp, 17);
  EXPECT_EQ(standard_chat, 10);

  struct Row {
    std::string id, label;
    CapabilityBlock caps;
  };
  // Whole blocks for some records. GPT-5.5 shows why records exist beside rules: its record offers
  // Low to High, whereas the family rule for gpt-5.5 offers None to XHigh.
  const std::vector<Row> rows = {
      {"databricks-gpt-5-5", "GPT-5.5", block(M::None, kLMeH, E::Medium, R::OpenAiResponses, P::OpenAiStandard)},
      {"databricks-claude-opus-4-7", "Claude Opus 4.7", block(M::Adaptive, kLMeHXMa, E::High, R::AnthropicMessages, P::None)},
      {"databricks-claude-opus-4-5", "Claude Opus 4.5 (latest)",
       block(M::ManualBudget, kLMeH, std::nullopt, R::AnthropicMessages, P::None)},
      {"databricks-claude-haiku-4-5", "Claude Haiku 4.5 (latest)",
       block(M::OmitFields, kLMeHXMa, E::High, R::AnthropicMessages, P::None)},
      {"databricks-gpt-5-6-sol", "GPT-5.6 Sol", block(M::None, kLMeHMa, E::Medium, R::OpenAiResponses, P::OpenAiStandard)},
      {"databricks-gemini-2-5-flash", "Gemini 2.5 Flash",
       block(M::None, kNMiLMeHX, E::Medium, R::MlflowChat, P::OpenAiClampMaxToXhigh)},
      {"databricks-deepseek-v4-pro-0813", "DeepSeek V4 Pro",
       block(M::None, {E::High, E::Max}, std::nullopt, R::MlflowChat, P::OpenAiStandard)},
  };
  for (const auto& row : rows) {
    // Looks the record up by id, so these rows do not depend on positions.
    auto it = std::find_if(records.begin(), records.end(), [&](const ExactRecord& r) { return r.raw_model_id == row.id; });
    // Must end the test when nothing is found, since the iterator is dereferenced next.
    ASSERT_NE(it, records.end()) << row.id;
    EXPECT_EQ(it->registry_label, row.label);
    EXPECT_EQ(it->capabilities, row.caps) << row.id;
  }
}

// The decoder accepts known keys only, at each level of the document, and its messages name the
// accepted ones in order. Adding a key to the schema therefore changes the expected texts here.
TEST(ManifestParse, ClosedKeys) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> mutate;
    std::string error;  // empty: must parse
  };
  // A missing key and a null are not always the same: match_aliases may be absent but not null,
  // while an absent default_effort reads as null. Records accept six kinds of note, whereas a rule
  // accepts no free text but _comment.
  const std::vector<Case> cases = {
      {"as shipped", [](ordered_json&) {}, ""},
      {"free texts optional", [](ordered_json& d) { d.erase("_comment"); d.erase("_sources"); }, ""},
      {"record notes", [](ordered_json& d) {
         // Puts all the optional note keys on one record together; the document must still parse.
         auto& r = d["exact_records"][0];
         for (const char* k : {"_provenance", "source", "_source", "_reconciliation", "_reconciliation_note", "_reconciliation_doc"}) r[k] = "n";
       }, ""},
      {"aliases optional", [](ordered_json& d) { d["family_rules"][11].erase("match_aliases"); }, ""},
      {"unknown top-level", [](ordered_json& d) { d["extra"] = 1; }, "unknown field `extra`, expected one of `_comment`, `_sources`, `family_tokens`, `_comment_label_family_tokens`, `label_family_tokens`, `family_rules`, `_comment_databricks_v2_known_models`, `databricks_v2_known_models`, `exact_records`, `provider_fallbacks`"},
      {"missing top-level", [](ordered_json& d) { d.erase("family_rules"); }, "missing field `family_rules`"},
      {"wrong type", [](ordered_json& d) { d["family_tokens"] = "claude-"; }, "invalid type: string \"claude-\", expected a sequence"},
      {"token type", [](ordered_json& d) { d["label_family_tokens"][1] = 5; }, "invalid type: integer `5`, expected a string"},
      {"sources texts", [](ordered_json& d) { d["_sources"]["x"] = 1; }, "invalid type: integer `1`, expected a string"},
      {"rule extra note", [](ordered_json& d) { d["family_rules"][0]["_note"] = "x"; }, "unknown field `_note`, expected one of `id`, `_comment`, `match_kind`, `match_value`, `match_aliases`, `providers`, `thinking_mode`, `supported_efforts`, `default_effort`, `databricks_v2_wire_route`, `normalization_policy`"},
      {"rule null aliases", [](ordered_json& d) { d["family_rules"][12]["match_aliases"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"rule mode word", [](ordered_json& d) { d["family_rules"][0]["thinking_mode"] = "sometimes"; }, "unknown variant `sometimes`, expected one of `adaptive`, `manual-budget`, `none`, `omit-fields`"},
      {"rule kind word", [](ordered_json& d) { d["family_rules"][0]["match_kind"] = "suffix"; }, "unknown variant `suffix`, expected `exact` or `prefix`"},
      {"effort word", [](ordered_json& d) { d["family_rules"][0]["supported_efforts"][0] = "Low"; }, "unknown variant `Low`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`"},
      {"default absent is null", [](ordered_json& d) { d["exact_records"][3].erase("default_effort"); }, ""},
      {"provider missing", [](ordered_json& d) { d["exact_records"][3].erase("provider"); }, "missing field `provider`"},
      {"default type", [](ordered_json& d) { d["exact_records"][3]["default_effort"] = 3; }, "invalid type: integer `3`, expected string or map"},
      {"record extra", [](ordered_json& d) { d["exact_records"][0]["comment"] = "x"; }, "unknown field `comment`, expected one of `provider`, `raw_model_id`, `registry_label`, `thinking_mode`, `supported_efforts`, `default_effort`, `databricks_v2_wire_route`, `normalization_policy`, `_provenance`, `source`, `_source`, `_reconciliation`, `_reconciliation_note`, `_reconciliation_doc`"},
      {"route word", [](ordered_json& d) { d["exact_records"][0]["databricks_v2_wire_route"] = "grpc"; }, "unknown variant `grpc`, expected one of `anthropic-messages`, `mlflow-chat`, `not-applicable`, `openai-responses`, `route-unknown`"},
      {"policy word", [](ordered_json& d) { d["exact_records"][0]["normalization_policy"] = "x"; }, "unknown variant `x`, expected one of `none`, `openai-clamp-max-to-xhigh`, `openai-standard`"},
      {"fallback missing", [](ordered_json& d) { d["provider_fallbacks"].erase("_default"); }, "missing field `_default`"},
      {"fallback extra provider", [](ordered_json& d) { d["provider_fallbacks"]["acme"] = d["provider_fallbacks"]["openai"]; }, "unknown field `acme`, expected one of `anthropic`, `openai`, `databricks`, `databricks_v2`, `openrouter`, `_default`"},
      {"fallback state extra", [](ordered_json& d) { d["provider_fallbacks"]["openai"]["blank"]["id"] = "x"; }, "unknown field `id`, expected one of `thinking_mode`, `supported_efforts`, `default_effort`, `databricks_v2_wire_route`, `normalization_policy`"},
      {"fallback pair extra", [](ordered_json& d) { d["provider_fallbacks"]["openai"]["other"] = d["provider_fallbacks"]["openai"]["blank"]; }, "unknown field `other`, expected `blank` or `concrete_unknown`"},
      {"not an object", [](ordered_json& d) { d = ordered_json::array(); }, "invalid type: sequence, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    // A fresh document for every case keeps the alterations from adding up.
    ordered_json doc = embedded_json();
    c.mutate(doc);
    // Goes back through text, because parse_manifest reads a string and reports positions in it.
    auto got = parse_manifest(doc.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
    } else {
      // ASSERT, because error() below may only be read when there is no value.
      ASSERT_FALSE(got.has_value()) << c.name;
      // Faults carry the decoder's text and where in the document they are.
      EXPECT_TRUE(got.error().starts_with(c.error + " at line ")) << c.name << ": " << got.error();
    }
  }
  // A JSON object in memory cannot hold the same key twice, so duplicates have to be written into
  // the text itself.
  std::string text(embedded_manifest_text());
  // The new key goes right behind the first brace, which makes the document's own family_tokens
  // the second occurrence, the one that is refused.
  text.insert(text.find('{') + 1, "\"family_tokens\": [\"x-\"],");
  EXPECT_TRUE(parse_manifest(text).error().starts_with("duplicate field `family_tokens` at line "));
  std::string nested = embedded_json().dump();
  nested.replace(nested.find("\"match_kind\""), 0, "\"id\":\"again\",");
  EXPECT_TRUE(parse_manifest(nested).error().starts_with("duplicate field `id` at line 1 column "));
  auto broken = parse_manifest("{\"family_tokens\": [");
  ASSERT_FALSE(broken.has_value());
  // The text is 19 characters long, so the reported column is that of its last character, the
  // opening bracket.
  EXPECT_EQ(broken.error(), "EOF while parsing a list at line 1 column 19");
  // load_manifest parses and then validates, and puts a different text in front of the error of
  // each stage. Here the word starts like null and fails at its second letter.
  EXPECT_EQ(load_manifest("nope").error(), "bundled model-capabilities.json must parse: expected ident at line 1 column 2");
  ordered_json empty_tokens = embedded_json();
  // An empty list has the right type, so it passes the decoder and is refused only by validation.
  empty_tokens["family_tokens"] = ordered_json::array();
  EXPECT_EQ(load_manifest(empty_tokens.dump()).error(),
            "bundled model-capabilities.json failed validation: family_tokens must be non-empty");
  EXPECT_TRUE(load_manifest(embedded_manifest_text()).has_value());
}

// Validation reports the first break it meets. Several cases break two things at once, so the
// expected message also fixes the order of the checks.
TEST(ManifestValidate, RefusesEachKindOfBreak) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> mutate;
    std::string error;
  };
  // The order runs from the tokens over the rules and records to the known models and, last, the
  // fallbacks. Within a rule a repeated id comes before empty providers, and empty efforts before
  // a repeated token. Ids of records and known models are compared without regard to case, so
  // DATABRICKS-GPT-5-4-MINI repeats the record before it. A match token must be unique across the
  // values and aliases of all rules, and the message names the earlier owner first.
  const std::vector<Case> cases = {
      {"family tokens", [](Manifest& m) { m.family_tokens.clear(); m.label_family_tokens.clear(); }, "family_tokens must be non-empty"},
      {"label tokens", [](Manifest& m) { m.label_family_tokens.clear(); m.family_rules.clear(); }, "label_family_tokens must be non-empty"},
      {"duplicate rule id", [](Manifest& m) { m.family_rules[1].id = m.family_rules[0].id; m.family_rules[1].providers.clear(); },
       "duplicate family rule id: anthropic-manual-budget-claude3"},
      {"empty providers", [](Manifest& m) { m.family_rules[2].providers.clear(); m.family_rules[2].capabilities.supported_efforts.clear(); },
       "family rule anthropic-adaptive-xhigh-opus-4-7 has empty providers"},
      {"rule efforts empty", [](Manifest& m) { m.family_rules[0].capabilities.supported_efforts.clear(); m.family_rules[0].match_aliases = {"claude-3"}; },
       "family_rule anthropic-manual-budget-claude3: supported_efforts must be non-empty"},
      {"rule efforts unsorted", [](Manifest& m) { m.family_rules[0].capabilities.supported_efforts = {E::High, E::Low}; },
       "family_rule anthropic-manual-budget-claude3: supported_efforts must be sorted in canonical order with no duplicates"},
      {"rule efforts repeated", [](Manifest& m) { m.family_rules[3].capabilities.supported_efforts = {E::Low, E::Low, E::High}; m.family_rules[3].capabilities.default_effort = E::High; },
       "family_rule anthropic-adaptive-xhigh-opus-4-8: supported_efforts must be sorted in canonical order with no duplicates"},
      {"rule default", [](Manifest& m) { m.family_rules[0].capabilities.default_effort = E::XHigh; },
       "family_rule anthropic-manual-budget-claude3: default_effort XHigh not in supported_efforts"},
      {"token reused", [](Manifest& m) { m.family_rules[5].match_aliases.push_back("claude-3"); },
       "duplicate match token \"claude-3\" (rules anthropic-manual-budget-claude3 and anthropic-adaptive-xhigh-sonnet-5)"},
      {"token reused in rule", [](Manifest& m) { m.family_rules[0].match_aliases = {"claude-3"}; },
       "duplicate match token \"claude-3\" (rules anthropic-manual-budget-claude3 and anthropic-manual-budget-claude3)"},
      {"alias reused", [](Manifest& m) { m.family_rules[18].match_value = "gpt5"; },
       "duplicate match token \"gpt5\" (rules openai-gpt5-base and dbv2-claude-prefix)"},
      {"duplicate record", [](Manifest& m) { m.exact_records[1].raw_model_id = "DATABRICKS-GPT-5-4-MINI"; m.exact_records[1].registry_label = ""; },
       "duplicate exact record: databricks_v2 / DATABRICKS-GPT-5-4-MINI"},
      {"blank label", [](Manifest& m) { m.exact_records[0].registry_label = " \t"; m.exact_records[0].capabilities.supported_efforts.clear(); },
       "exact record databricks-gpt-5-4-mini has an empty registry_label"},
      {"record efforts", [](Manifest& m) { m.exact_records[2].capabilities.supported_efforts.clear(); },
       "exact_record databricks-claude-fable-5: supported_efforts must be non-empty"},
      {"record default", [](Manifest& m) { m.exact_records[7].capabilities.default_effort = E::Max; },
       "exact_record databricks-gpt-5-5: default_effort Max not in supported_efforts"},
      {"blank known model", [](Manifest& m) { m.databricks_v2_known_models.push_back("  "); },
       "databricks_v2_known_models contains an empty id"},
      {"duplicate known model", [](Manifest& m) { m.databricks_v2_known_models.push_back("Databricks-GPT-5-5"); },
       "duplicate databricks_v2_known_models id: Databricks-GPT-5-5"},
      {"fallback blank", [](Manifest& m) { m.provider_fallbacks.anthropic.blank.supported_efforts.clear(); m.provider_fallbacks.openai.blank.supported_efforts.clear(); },
       "fallback anthropic/blank: supported_efforts must be non-empty"},
      {"fallback concrete", [](Manifest& m) { m.provider_fallbacks.openrouter.concrete_unknown.supported_efforts = {E::Low}; },
       "fallback openrouter/concrete_unknown: default_effort Medium not in supported_efforts"},
      {"fallback default", [](Manifest& m) { m.provider_fallbacks.default_.blank.supported_efforts = {E::Max, E::Medium}; },
       "fallback _default/blank: supported_efforts must be sorted in canonical order with no duplicates"},
      {"fallbacks last", [](Manifest& m) { m.provider_fallbacks.default_.blank.supported_efforts.clear(); m.databricks_v2_known_models.push_back(""); },
       "databricks_v2_known_models contains an empty id"},
  };
  const Manifest base = parsed_embedded();
  // The unaltered manifest must pass first; otherwise a refusal below would say nothing about the
  // alteration.
  ASSERT_TRUE(validate_manifest(base).has_value());
  for (const auto& c : cases) {
    // Works on a copy, so base stays valid for the cases that follow.
    Manifest m = base;
    c.mutate(m);
    auto got = validate_manifest(m);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  Manifest other_provider = base;
  // Copies a record under another provider. Records are unique by provider and model id together,
  // so this is no duplicate.
  other_provider.exact_records.push_back(base.exact_records[0]);
  other_provider.exact_records.back().provider = "databricks";
  EXPECT_TRUE(validate_manifest(other_provider).has_value());
}

// What a resolve case must yield. The label is set only where an exact record matched; rules and
// fallbacks give none.
struct Expect {
  CapabilityBlock caps;
  std::optional<std::string> label;
};

// Walks through the lookup: an exact record of the provider first, then the best family rule, then
// the provider's fallback. Provider names are matched regardless of case, outer blanks and dashes
// for underscores, and an unlisted provider gets the default fallback.
TEST(Resolve, ExampleTable) {
  const auto anthropic_unknown = block(M::OmitFields, kLMeHXMa, E::High, R::NotApplicable, P::None);
  const auto openai_unknown = block(M::None, kNMiLMeHX, E::Medium, R::NotApplicable, P::OpenAiClampMaxToXhigh);
  const auto dbv2_unknown = block(M::None, kNMiLMeHX, E::Medium, R::MlflowChat, P::OpenAiClampMaxToXhigh);
  // The blank block applies to an empty id and to one of blanks or tabs alike.
  const auto dbv2_blank = block(M::None, kAll, E::Medium, R::RouteUnknown, P::OpenAiClampMaxToXhigh);
  const auto open = block(M::None, kAll, E::Medium, R::NotApplicable, P::None);
  // The family rule for gpt-5.5 names OpenAiResponses, but outside databricks_v2 the profile
  // reports NotApplicable. The databricks_v2 row for gpt-5.5 keeps the rule's route.
  const auto gpt55 = block(M::None, kNLMeHX, E::Medium, R::NotApplicable, P::OpenAiStandard);
  struct Case {
    const char* provider;
    const char* model;
    Expect expect;
  };
  // A prefix has to end at a boundary: claude-opus-4-7 covers claude-opus-4-7-latest but not
  // claude-opus-4-70, and gpt-5 does not cover gpt-50. An exact rule covers no suffix, so
  // claude-opus-4-5-latest is unknown to anthropic. Catalog prefixes are cut before the rules are
  // tried, as in goose-gpt-5.5. A three-part service name is not cut:
  // system.ai.databricks-claude-sonnet-4 gets the fallback even though it contains a known model.
  const std::vector<Case> cases = {
      {"anthropic", "claude-opus-4-7-latest", {block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None), {}}},
      {"anthropic", "claude-opus-4-7 ", {block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None), {}}},
      {"anthropic", "claude-opus-4-70", {anthropic_unknown, {}}},
      {"anthropic", "claude-opus-4-5-latest", {anthropic_unknown, {}}},
      {"anthropic", "claude-opus-4-5", {block(M::ManualBudget, kLMeH, std::nullopt, R::NotApplicable, P::None), {}}},
      {"anthropic", "Claude-3-7-Sonnet-20250219", {block(M::ManualBudget, kLMeH, std::nullopt, R::NotApplicable, P::None), {}}},
      {"anthropic", "claude-sonnet-4-6", {block(M::Adaptive, kLMeHMa, E::High, R::NotApplicable, P::None), {}}},
      {"anthropic", "", {block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None), {}}},
      {"anthropic", "  ", {block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None), {}}},
      {"anthropic", "kimi-k3", {anthropic_unknown, {}}},
      {"anthropic", "databricks-claude-opus-4-7", {block(M::Adaptive, kLMeHXMa, E::High, R::NotApplicable, P::None), {}}},
      {"openai", "gpt-5.5-mini", {gpt55, {}}},
      {"openai", "gpt-50", {openai_unknown, {}}},
      {"openai", "goose-gpt-5.5", {gpt55, {}}},
      {" OpenAI-Compat ", "gpt-5.5", {gpt55, {}}},
      {"openai", "GPT-5.1", {block(M::None, {E::None, E::Low, E::Medium, E::High}, E::None, R::NotApplicable, P::OpenAiStandard), {}}},
      {"openai", "gpt-5-pro-2025", {block(M::None, {E::High}, E::High, R::NotApplicable, P::OpenAiStandard), {}}},
      {"openai", "gpt5", {block(M::None, {E::Minimal, E::Low, E::Medium, E::High}, E::Medium, R::NotApplicable, P::OpenAiStandard), {}}},
      {"openai", "", {openai_unknown, {}}},
      {"databricks_v2", "DATABRICKS-GPT-5-5", {block(M::None, kLMeH, E::Medium, R::OpenAiResponses, P::OpenAiStandard), "GPT-5.5"}},
      {"Databricks-V2", "databricks-gpt-5-5", {block(M::None, kLMeH, E::Medium, R::OpenAiResponses, P::OpenAiStandard), "GPT-5.5"}},
      {"databricks", "DATABRICKS-GPT-5-5", {gpt55, {}}},
      {"databricks", "databricks-gpt-5-4-mini", {gpt55, {}}},
      {"databricks_v2", "system.ai.databricks-claude-sonnet-4", {dbv2_unknown, {}}},
      {"databricks_v2", "databricks-claude-new-thing", {block(M::OmitFields, kLMeHXMa, E::High, R::AnthropicMessages, P::None), {}}},
      {"databricks_v2", "databricks-claude-opus-4-7-preview", {block(M::Adaptive, kLMeHXMa, E::High, R::AnthropicMessages, P::None), {}}},
      {"databricks_v2", "kimi-k3", {block(M::None, {E::Low, E::High, E::Max}, std::nullopt, R::MlflowChat, P::OpenAiStandard), {}}},
      {"databricks_v2", "kimi-k3-turbo", {dbv2_unknown, {}}},
      {"databricks_v2", "databricks-kimi-k3", {block(M::None, {E::Low, E::High, E::Max}, std::nullopt, R::MlflowChat, P::OpenAiStandard), "Kimi K3"}},
      {"databricks_v2", "databricks-gpt-5-6-sol", {block(M::None, kLMeHMa, E::Medium, R::OpenAiResponses, P::OpenAiStandard), "GPT-5.6 Sol"}},
      {"databricks_v2", "gpt-5.5", {block(M::None, kNLMeHX, E::Medium, R::OpenAiResponses, P::OpenAiStandard), {}}},
      {"databricks_v2", "", {dbv2_blank, {}}},
      {"databricks_v2", " \t", {dbv2_blank, {}}},
      {"openrouter", "xyz", {open, {}}},
      {"openrouter", "anthropic/claude-opus-4-7", {open, {}}},
      {"acme", "claude-opus-4-7", {open, {}}},
      {"acme", "", {open, {}}},
      {"", "gpt-5", {open, {}}},
  };
  for (const auto& c : cases) {
    // Uses the shared manifest, so a change to the embedded document can fail this table as well
    // as the content tests.
    const CapabilityProfile p = resolve(c.provider, c.model);
    EXPECT_EQ(block_of(p), c.expect.caps) << c.provider << " / " << c.model;
    EXPECT_EQ(p.registry_label, c.expect.label) << c.provider << " / " << c.model;
  }
  // Profiles borrow the manifest's lists.
  const CapabilityProfile p = resolve("databricks_v2", "databricks-gpt-5-5");
  // Comparing addresses proves that nothing was copied, which == on the elements could not show. A
  // profile must therefore not outlive the manifest it came from.
  EXPECT_EQ(p.supported_efforts.data(), manifest().exact_records[7].capabilities.supported_efforts.data());
}

TEST(Resolve, EqualScoresPreferSmallerId) {
  // Equal scores need the same token in two rules, which validation refuses;
  // resolve still has to be deterministic over such a manifest.
  Manifest m = parsed_embedded();
  // Removes the shipped rules so that only the ones built here compete.
  m.family_rules.clear();
  // Each rule supports a single effort and has it as default, so the default of the resolved
  // profile tells which rule won.
  auto rule = [](std::string id, E only) {
    FamilyRule r;
    r.id = std::move(id);
    r.match_kind = MatchKind::Prefix;
    r.match_value = "foo";
    r.providers = {"openai"};
    r.capabilities = block(M::None, {only}, only, R::OpenAiResponses, P::None);
    return r;
  };
  // Runs the same rules in both orders to show that the position in the document does not break
  // the tie.
  for (bool reversed : {false, true}) {
    m.family_rules = {rule("rule-b", E::High), rule("rule-ab", E::Medium), rule("rule-a", E::Low)};
    if (reversed) std::reverse(m.family_rules.begin(), m.family_rules.end());
    EXPECT_EQ(resolve(m, "openai", "foo-1").default_effort, E::Low) << reversed;
  }
  // Ids compare as text, not by length: rule-ab is longer than rule-b but sorts before it, so
  // Medium is expected.
  m.family_rules = {rule("rule-b", E::High), rule("rule-ab", E::Medium)};
  EXPECT_EQ(resolve(m, "openai", "foo").default_effort, E::Medium);
  // A longer token wins whatever the ids.
  m.family_rules.push_back(rule("a-longer", E::Max));
  // Overrides the token the helper set. The five characters of foo-1 now beat the three of foo.
  m.family_rules.back().match_value = "foo-1";
  EXPECT_EQ(resolve(m, "openai", "foo-1").default_effort, E::Max);
}

// Cuts everything in front of the first family token that starts the id or follows a character
// other than a letter or digit.
TEST(ManifestHelpers, StripCatalogPrefix) {
  const std::vector<std::string> tokens = {"claude-", "gpt-", "kimi-"};
  // In a-gpt-x-claude-y the earliest place counts, not the order of the tokens, so gpt- wins. In
  // xclaude-x.claude-3 the first claude- follows a letter and is passed over, and the one after
  // the dot is taken. A digit blocks the cut as well, as in 9gpt-5.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"databricks-claude-opus-4-7", "claude-opus-4-7"},
      {"xclaude-3", "xclaude-3"},
      {"goose-gpt-5.5", "gpt-5.5"},
      {"claude-3", "claude-3"},
      {"xclaude-x.claude-3", "claude-3"},
      {"a-gpt-x-claude-y", "gpt-x-claude-y"},
      {"my.kimi-k2", "kimi-k2"},
      {"9gpt-5", "9gpt-5"},
      {"", ""},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(strip_catalog_prefix(id, tokens), expected) << id;
  // With no tokens there is nothing to cut at, and the id comes back whole.
  EXPECT_EQ(strip_catalog_prefix("a-claude-b", {}), "a-claude-b");
}

// A service name has exactly three non-empty parts separated by dots and contains neither
// whitespace nor slashes. A version with a dot makes a fourth part, which is why
// cat.schema.gpt-5.5 is refused. The no-break space counts as whitespace too.
TEST(ManifestHelpers, ModelServiceNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"system.ai.databricks-claude-sonnet-4", true},
      {"databricks-claude-sonnet-4", false},
      {"a.b", false},
      {"a.b.c.d", false},
      {"a..c", false},
      {".b.c", false},
      {"a.b.", false},
      {"a.b c.d", false},
      {"a.b/c.d", false},
      {"a.b.c/d", false},
      {"a.b.c\u00a0", false},
      {"cat.schema.gpt-5.5", false},
      {"main.default.my_model", true},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_databricks_model_service_fqn(id), expected) << id;
}

// An id that is no record's full name is cut to its family token and compared with the records cut
// the same way, ignoring case. So team-GPT-5-5 becomes gpt-5-5 and finds databricks-gpt-5-5. A
// bare claude-opus-4-7 has nothing to cut and gets no label.
TEST(ManifestHelpers, RegistryLabel) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"goose-claude-opus-4-7", "Claude Opus 4.7"},
      {"claude-unknown", std::nullopt},
      {"claude-opus-4-7", std::nullopt},  // nothing cut
      {"DATABRICKS-GPT-5-5", "GPT-5.5"},
      {"databricks-claude-opus-4-5", "Claude Opus 4.5 (latest)"},
      {"team-GPT-5-5", "GPT-5.5"},
      {"x-qwen35-122b-a10b", "Qwen3.5 122B A10B"},
      {"acme-inkling", "Inkling"},
      {"acme-llama-4-maverick", "Llama 4 Maverick"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"system.ai.gpt-5-nope", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(databricks_registry_label(id), expected) << id;

  // Two records cutting to the same id: no label.
  Manifest m = parsed_embedded();
  // Record 7 and its renamed copy both cut to gpt-5-5, which makes the short form ambiguous.
  m.exact_records.push_back(m.exact_records[7]);  // databricks-gpt-5-5
  m.exact_records.back().raw_model_id = "other-gpt-5-5";
  m.exact_records.back().registry_label = "Other";
  EXPECT_EQ(databricks_registry_label(m, "team-gpt-5-5"), std::nullopt);
  // The full id is tried before the cut form, so a record's own name still gives its label despite
  // the ambiguity.
  EXPECT_EQ(databricks_registry_label(m, "other-gpt-5-5"), std::optional<std::string_view>("Other"));
  // Only databricks_v2 records count.
  m.exact_records.back().provider = "databricks";
  // With the copy moved to another provider, one candidate for gpt-5-5 remains and the label
  // returns.
  EXPECT_EQ(databricks_registry_label(m, "team-gpt-5-5"), std::optional<std::string_view>("GPT-5.5"));
  // The full name no longer matches a record that counts, so this id now goes through the cut form
  // and finds the GPT-5.5 record.
  EXPECT_EQ(databricks_registry_label(m, "other-gpt-5-5"), std::optional<std::string_view>("GPT-5.5"));
}

// Eight threads ask for the manifest at about the same time; all must see the same object, built
// by one load.
TEST(ManifestLoad, ConcurrentFirstUseLoadsOnce) {
  std::atomic<bool> go{false};
  std::vector<const Manifest*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run. The
    // flag and the vector are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      (void)resolve("openai", "gpt-5");
      // Each thread writes a slot of its own, and the vector keeps its size, so no lock is needed.
      // The slots are read after the joins.
      seen[i] = &manifest();
    });
  }
  // Released only once all threads exist; without the flag the first could finish loading before
  // the last was started.
  go = true;
  for (auto& t : threads) t.join();
  for (const Manifest* p : seen) EXPECT_EQ(p, seen[0]);
  // The count belongs to the process, not to this test. It is still 1 when an earlier test has
  // already loaded the manifest, as later uses do not load again.
  EXPECT_EQ(detail::manifest_load_count(), 1u);
  EXPECT_EQ(seen[0]->exact_records.size(), 51u);
}

}  // namespace
