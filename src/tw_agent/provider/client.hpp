#pragma once
// The agent's way to a language model: request bodies for the three wire
// shapes (Chat Completions, Responses, Anthropic Messages), the POST with
// its retry and timeout policy, reply parsing, the OpenRouter route and the
// one-shot summary call.
//
// No streaming: every reply is read whole (at most 16 MiB) and then read
// into one tree, which the reply parsers walk.
// Log events use the target "tw_agent::llm".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json_decode.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_agent/config.hpp"
#include "tw_agent/provider/token_source.hpp"
#include "tw_agent/types.hpp"

namespace tw_agent::llm {

using config::Config;
using config::ThinkingEffort;
using types::AgentError;
using types::HistoryItem;
using types::LlmResponse;
using types::LlmStopReason;
using types::ToolCall;
using types::ToolDef;
using types::ToolResultContent;

template <class T>
using Result = std::expected<T, AgentError>;

inline constexpr unsigned kMaxAttempts = 3;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kAttemptTimeoutCap{1200};
inline constexpr std::size_t kMaxResponseBytes = 16777216;
inline constexpr std::size_t kMaxErrorBodyBytes = 4096;
inline constexpr std::chrono::milliseconds kBackoffBase{500};
inline constexpr std::chrono::milliseconds kBackoffMax{8000};
inline constexpr std::chrono::seconds kStallWarning{300};
inline constexpr std::chrono::seconds kRetryAfterCap{60};

// OpenRouter identification and texts.
inline constexpr std::string_view kOpenRouterReferer = "https://github.com/tarnwick/tarnwick";
inline constexpr std::string_view kOpenRouterTitle = "Tarnwick";
inline constexpr std::string_view kOpenRouterCreditsUrl = "https://openrouter.ai/settings/credits";
inline constexpr std::string_view kOpenRouterNoEndpoint =
    "no OpenRouter endpoint supports the requested parameters — check model, effort, and tool requirements: ";
inline constexpr std::string_view kOpenRouterStaticKeyRejected =
    "401: static key rejected — update key in agent settings";

// ---- request bodies ---------------------------------------------------------

// Chat Completions body (also Databricks serving, the gateway's chat route
// and, after apply_openrouter_mutations, OpenRouter).
nlohmann::json openai_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                           std::span<const ToolDef> tools, std::string_view model,
                           std::optional<ThinkingEffort> effort);
nlohmann::json responses_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                              std::span<const ToolDef> tools, std::string_view model,
                              std::optional<ThinkingEffort> effort);
// `provider` is "anthropic" or "databricks_v2". The thinking blocks a reply
// carried with its tool calls (kept in the assistant item's
// reasoning_details) lead that assistant message again: the service refuses
// a tool round whose thinking was dropped.
nlohmann::json anthropic_body(const Config& config, std::string_view system, std::span<const HistoryItem> history,
                              std::span<const ToolDef> tools, std::string_view model, std::string_view provider,
                              std::optional<ThinkingEffort> effort);
// A tool result as text for the OpenAI shapes (images announced by a sentence).
std::string openai_tool_text_content(std::span<const ToolResultContent> content);
// A copy without the top-level "model" member (other values unchanged).
nlohmann::json strip_model(const nlohmann::json& body);
// OpenRouter's changes to a Chat body: "max_tokens", "reasoning" and, for
// "anthropic/" models with caching on, prompt-cache markers.
void apply_openrouter_mutations(nlohmann::json& body, std::optional<ThinkingEffort> effort, std::string_view model,
                                bool prompt_caching);

// Summary-call bodies (system S, prompt P, budget N).
nlohmann::json anthropic_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                                      std::uint32_t max_tokens);
nlohmann::json chat_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                                 std::uint32_t max_tokens);
nlohmann::json responses_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                                      std::uint32_t max_tokens);
nlohmann::json openrouter_summary_body(std::string_view model, std::string_view system, std::string_view prompt,
                                       std::uint32_t max_tokens);

// ---- reply parsing ----------------------------------------------------------

// Each reads the reply's tree; the forms taking a value read a tree built
// from it.
Result<LlmResponse> parse_openai(const platform::json::Node& reply);
// Anthropic Messages. When the reply carries tool calls, its "thinking" and
// "redacted_thinking" blocks are kept whole in reasoning_details (an array).
Result<LlmResponse> parse_anthropic(const platform::json::Node& reply);
Result<LlmResponse> parse_responses(const platform::json::Node& reply);
// parse_openai, keeping the first choice's "reasoning_details" array.
Result<LlmResponse> parse_openai_with_reasoning_details(const platform::json::Node& reply);
Result<LlmResponse> parse_openai(const nlohmann::json& reply);
Result<LlmResponse> parse_anthropic(const nlohmann::json& reply);
Result<LlmResponse> parse_responses(const nlohmann::json& reply);
Result<LlmResponse> parse_openai_with_reasoning_details(const nlohmann::json& reply);

Result<ToolCall> make_tool_call(std::string id, std::string name, nlohmann::json arguments, nlohmann::json extra);
LlmStopReason map_stop(std::optional<std::string_view> reason);
std::optional<std::uint64_t> usage_first(const platform::json::Node& reply, std::string_view outer,
                                         std::string_view inner);

// ---- transport helpers ------------------------------------------------------

using Duration = std::chrono::nanoseconds;

// The per-attempt timeout: base × 2^timeout_failures (saturating), at most
// max(base, 1200 s).
Duration attempt_timeout(Duration base, unsigned timeout_failures);
// Ceiling of the k-th retry wait: 500 ms × 2^k, at most 8000 ms.
std::chrono::milliseconds backoff_ceiling(unsigned retry_index);
// A wait in [ceiling/2, ceiling) drawn from `random` (the ceiling when the
// random source fails).
std::chrono::milliseconds backoff_wait(unsigned retry_index, std::optional<std::uint64_t> random);
// The k-th retry wait drawn from the system's random source.
std::chrono::milliseconds backoff_wait(unsigned retry_index);
// The wait a failed answer asks for: "retry-after-ms" (milliseconds) when it
// reads as a positive number, else "retry-after" (whole seconds, or an HTTP
// date measured from `now` and rounded up to whole seconds, since the date
// cannot say more), at most 60 s. Nothing when absent, unreadable, zero or
// already past.
std::optional<std::chrono::milliseconds> parse_retry_after_header(const platform::http::Headers& headers,
                                                                  std::chrono::system_clock::time_point now);
std::string classify_transport_error(const platform::http::Error& error, Duration attempt_timeout);
std::string classify_body_read_error(const platform::http::Error& error, Duration attempt_timeout);
// "MESSAGE (cumulative ELAPSED, N attempt[s])"; logs a stall warning from 300 s.
AgentError terminal_llm_error(Duration elapsed, unsigned attempts, std::string_view message);
// The wait before retrying `status`, on every route: the provider's own
// (`retry_after`) for 429, 503 and 529, the answers of a busy provider;
// nothing means the jittered backoff.
std::optional<std::chrono::milliseconds> retry_wait(unsigned status,
                                                  std::optional<std::chrono::milliseconds> retry_after);
bool is_context_length_error(std::string_view text);
// The most output tokens a model takes, read from its refusal of a larger
// limit in the service's own words: Anthropic's "max_tokens: 65536 > 64000,
// which is the maximum allowed number of output tokens for ..." and OpenAI's
// "... This model supports at most 32768 completion tokens" (or "output
// tokens"). Nothing when the text is no such refusal.
std::optional<std::uint64_t> output_limit_from_refusal(std::string_view text);
bool is_unsupported_image_input_error(std::string_view text);
// A refusal of a picture whose bytes the provider could not decode.
bool is_unreadable_image_error(std::string_view text);
// A refusal of the request's pictures (their count, or their sides in a
// request of many) or of its size, in the services' own words: Anthropic's
// "Too much media: 0 document pages + 104 images > 100", "At least one of
// the image dimensions exceed max allowed size for many-image requests:
// 2000 pixels", "request_too_large" / "Request exceeds the maximum size",
// and OpenAI's "Too many images in request".
bool is_request_size_error(std::string_view text);

// ---- client -----------------------------------------------------------------

// The bearer source of the configuration: the Databricks OAuth login when a
// Databricks provider has no token, else the configured key.
Result<std::shared_ptr<auth::TokenSource>> build_token_source(boost::asio::any_io_executor executor,
                                                              const Config& config, auth::OAuthOptions options = {});
// OAuth settings of a Databricks workspace.
auth::PkceOAuthConfig databricks_pkce_config(std::string_view workspace_url);

struct LlmOptions {
  // Measures elapsed time and sleeps the retry waits (the real clock when null).
  platform::rt::Clock* clock = nullptr;
  // The bearer source; build_token_source(config) when null.
  std::shared_ptr<auth::TokenSource> token_source;
};

// One per process, shared by every session (copies share the state).
class Llm {
 public:
  static Result<Llm> create(boost::asio::any_io_executor executor, const Config& config, LlmOptions options = {});

  // One model reply. Errors of kind Llm, LlmModelNotFound and
  // LlmContextExceeded read "(MODEL) ...". Arguments must outlive the call.
  // A model that refuses the configured output-token limit naming a lower
  // one of its own is asked again once at that limit, and every later call
  // of the process to that model asks for no more.
  boost::asio::awaitable<Result<LlmResponse>> complete(const Config& config, const std::string& system,
                                                       const std::vector<HistoryItem>& history,
                                                       const std::vector<ToolDef>& tools, const std::string& model);

  // One plain question for the context handoff: the reply, whose text is the
  // answer ("" when it holds none) and whose counts are the call's usage.
  // Errors come back as the route produced them.
  boost::asio::awaitable<Result<LlmResponse>> summarize(const Config& config, const std::string& model,
                                                        const std::string& system, const std::string& prompt,
                                                        std::uint32_t max_tokens);

  // Bearer POST of `body` to base + path (the Databricks serving URL for
  // that provider), with one token refresh after a rejection.
  boost::asio::awaitable<Result<platform::json::Document>> post_openai(const Config& config, const std::string& path,
                                                                      const std::string& model,
                                                                      const nlohmann::json& body);
  boost::asio::awaitable<Result<platform::json::Document>> post_anthropic(const Config& config,
                                                                         const nlohmann::json& body);
  boost::asio::awaitable<Result<platform::json::Document>> post_openrouter(const Config& config,
                                                                          const nlohmann::json& body);

  // True when `error` asks for the Responses API (from then on every
  // OpenAI-compatible call goes there).
  bool try_upgrade(const AgentError& error);
  bool responses_upgraded() const;
  const std::shared_ptr<auth::TokenSource>& token_source() const;

  struct Impl;

 private:
  explicit Llm(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw_agent::llm
