#pragma once
// The compiled-in model capability manifest: how each model takes reasoning
// settings and, on the Databricks AI gateway, which request shape serves it.
// Parsed and validated once on first use; read-only afterwards.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw_agent/config.hpp"

namespace tw_agent::model_capabilities {

using config::ThinkingEffort;

enum class ThinkingMode { Adaptive, ManualBudget, None, OmitFields };
enum class DatabricksV2Route { AnthropicMessages, MlflowChat, NotApplicable, OpenAiResponses, RouteUnknown };
enum class NormalizationPolicy { None, OpenAiClampMaxToXhigh, OpenAiStandard };
enum class MatchKind { Exact, Prefix };

// The manifest words ("manual-budget", "anthropic-messages", ...).
std::string_view to_string(ThinkingMode mode);
std::string_view to_string(DatabricksV2Route route);
std::string_view to_string(NormalizationPolicy policy);
std::string_view to_string(MatchKind kind);

struct CapabilityBlock {
  ThinkingMode thinking_mode = ThinkingMode::None;
  std::vector<ThinkingEffort> supported_efforts;
  std::optional<ThinkingEffort> default_effort;
  DatabricksV2Route databricks_v2_wire_route = DatabricksV2Route::NotApplicable;
  NormalizationPolicy normalization_policy = NormalizationPolicy::None;
  friend bool operator==(const CapabilityBlock&, const CapabilityBlock&) = default;
};

struct FamilyRule {
  std::string id;
  std::optional<std::string> comment;
  MatchKind match_kind = MatchKind::Prefix;
  std::string match_value;
  std::vector<std::string> match_aliases;
  std::vector<std::string> providers;
  CapabilityBlock capabilities;
};

struct ExactRecord {
  std::string provider;
  std::string raw_model_id;
  std::string registry_label;
  CapabilityBlock capabilities;
  // Curator texts present on the record ("_provenance", "source", ...), as
  // key and text.
  std::vector<std::pair<std::string, std::string>> notes;
};

// A fallback state is a capability block alone.
using FallbackState = CapabilityBlock;

struct FallbackPair {
  FallbackState blank;
  FallbackState concrete_unknown;
};

struct ProviderFallbacks {
  FallbackPair anthropic;
  FallbackPair openai;
  FallbackPair databricks;
  FallbackPair databricks_v2;
  FallbackPair openrouter;
  FallbackPair default_;  // "_default"
};

struct Manifest {
  std::optional<std::string> comment;
  std::vector<std::pair<std::string, std::string>> sources;
  std::vector<std::string> family_tokens;
  std::optional<std::string> comment_label_family_tokens;
  std::vector<std::string> label_family_tokens;
  std::vector<FamilyRule> family_rules;
  std::optional<std::string> comment_databricks_v2_known_models;
  std::vector<std::string> databricks_v2_known_models;
  std::vector<ExactRecord> exact_records;
  ProviderFallbacks provider_fallbacks;
};

// What applies to one provider and model. Borrows from the manifest it was
// resolved in (the process-wide one lives until exit).
struct CapabilityProfile {
  std::optional<std::string_view> registry_label;
  std::span<const ThinkingEffort> supported_efforts;
  std::optional<ThinkingEffort> default_effort;
  DatabricksV2Route databricks_v2_wire_route = DatabricksV2Route::NotApplicable;
  ThinkingMode thinking_mode = ThinkingMode::None;
  NormalizationPolicy normalization_policy = NormalizationPolicy::None;
};

// The embedded document text.
std::string_view embedded_manifest_text();

// Parses a manifest document under the closed-key rules (unknown, missing,
// duplicate or mistyped keys are errors). Does not validate.
std::expected<Manifest, std::string> parse_manifest(std::string_view json_text);

// The first rule the manifest breaks, or nothing.
std::expected<void, std::string> validate_manifest(const Manifest& manifest);

// Parse then validate; errors read "bundled model-capabilities.json must
// parse: ..." or "bundled model-capabilities.json failed validation: ...".
std::expected<Manifest, std::string> load_manifest(std::string_view json_text);

// The process-wide manifest, loaded from the embedded text on first use
// (concurrent first callers wait for one load). A broken embedded document is
// a build defect: the message goes to stderr and the process aborts.
const Manifest& manifest();

// Never fails: unknown providers and models end in a fallback.
CapabilityProfile resolve(std::string_view provider, std::string_view model);
CapabilityProfile resolve(const Manifest& manifest, std::string_view provider,
                          std::string_view model);

// The model ids the family rules of `provider` name, in manifest order: each
// rule's value when it is one model's id (a family token followed by a
// bare generation number names a family, and is left out).
std::vector<std::string> named_models(std::string_view provider);
std::vector<std::string> named_models(const Manifest& manifest, std::string_view provider);

// The tail of `id` starting at the earliest token found at a word boundary,
// or `id` unchanged.
std::string_view strip_catalog_prefix(std::string_view id, std::span<const std::string> tokens);

// Display label of a Databricks model id, when the manifest knows one.
std::optional<std::string_view> databricks_registry_label(std::string_view id);
std::optional<std::string_view> databricks_registry_label(const Manifest& manifest,
                                                          std::string_view id);

// A fully qualified Unity Catalog model-service name: catalog.schema.model.
bool is_databricks_model_service_fqn(std::string_view id);

namespace detail {
// How often the process-wide manifest has been loaded (once at most).
std::size_t manifest_load_count();
}  // namespace detail

}  // namespace tw_agent::model_capabilities
