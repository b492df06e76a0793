#pragma once
// Databricks model discovery: the chat models a workspace serves, read from
// its serving-endpoints catalog (model serving) or from the AI gateway's
// endpoint catalog and the Unity Catalog model services (gateway), with
// retries, one credential refresh and the configured model filter.
// Log events use the target "tw_agent::catalog".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_decode.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/provider/token_source.hpp"
#include "tw_agent/types.hpp"

namespace tw_agent::catalog {

using types::AgentError;

struct ModelEntry {
  std::string id;
  std::string name;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

struct V2Endpoint {
  std::optional<std::int64_t> created_timestamp;
  std::string name;
  std::string label;
  friend bool operator==(const V2Endpoint&, const V2Endpoint&) = default;
};

inline constexpr std::string_view kV1Label = "Databricks serving-endpoints catalog";
inline constexpr std::string_view kV2Label = "Databricks workspace endpoint catalog";
inline constexpr std::string_view kUcLabel = "Databricks Unity Catalog model-service catalog";
inline constexpr std::size_t kMaxCatalogBytes = 2097152;
inline constexpr std::size_t kMaxErrorText = 4096;
inline constexpr unsigned kMaxPages = 20;

struct RetryPolicy {
  unsigned max_attempts = 3;
  std::chrono::milliseconds attempt_timeout{10000};
  std::chrono::milliseconds pause{100};
};

struct DiscoveryOptions {
  platform::rt::Clock* clock = nullptr;  // attempt limits and pauses; the real clock when null
  RetryPolicy policy;
  std::shared_ptr<auth::TokenSource> token_source;  // build_token_source(config) when null
  auth::OAuthOptions oauth;                         // for the built OAuth source
};

// The display name of a model id: its registry label, else the id.
std::string display_name(std::string_view id);
// "invalid-params", "llm", "auth", "model-not-found", "context-exceeded",
// "unsupported-image", "mcp", "cancelled".
std::string_view catalog_error_kind(const AgentError& error);

// Each page is read from the tree of its text; the value forms build one.
std::expected<std::vector<ModelEntry>, AgentError> parse_v1_endpoints(const platform::json::Node& body);
std::expected<std::vector<ModelEntry>, AgentError> parse_v1_endpoints(const nlohmann::json& body);
struct V2Page {
  std::vector<V2Endpoint> endpoints;
  std::optional<std::string> next_page_token;
};
std::expected<V2Page, std::string> parse_v2_endpoints_page(const platform::json::Node& body);
std::expected<V2Page, std::string> parse_v2_endpoints_page(const nlohmann::json& body);
struct UcPage {
  std::vector<ModelEntry> models;
  std::optional<std::string> next_page_token;
};
std::expected<UcPage, std::string> parse_uc_model_services_page(const platform::json::Node& body);
std::expected<UcPage, std::string> parse_uc_model_services_page(const nlohmann::json& body);

std::vector<ModelEntry> apply_model_filter(std::vector<ModelEntry> models,
                                           const std::optional<config::DatabricksModelFilter>& filter);
std::vector<ModelEntry> merge_v2_models(std::vector<V2Endpoint> endpoints, std::vector<ModelEntry> services,
                                        const std::optional<config::DatabricksModelFilter>& filter,
                                        bool allow_fallback);

AgentError catalog_http_error_body(std::string_view label, unsigned status, std::string_view body,
                                   std::string_view token);
AgentError catalog_context_error(std::string_view label, std::string_view context, const AgentError& error);
AgentError combined_catalog_error(const AgentError& endpoints, const AgentError& services);

// The models the configured Databricks workspace offers. Never opens a browser.
boost::asio::awaitable<std::expected<std::vector<ModelEntry>, AgentError>> discover_databricks_models(
    boost::asio::any_io_executor executor, const config::Config& config, DiscoveryOptions options = {});

}  // namespace tw_agent::catalog
