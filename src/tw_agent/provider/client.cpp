// The LLM client: one route per provider, the Responses upgrade, token
// refresh after a rejection, the final error texts and the summary call.
#include "tw_agent/provider/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "tw_agent/provider/client_detail.hpp"
#include "tw_agent/provider/model_capabilities.hpp"
#include "tw_agent/provider/reasoning_effort.hpp"

namespace tw_agent::llm {

namespace http = platform::http;
namespace tlog = platform::log;
namespace caps = model_capabilities;
using config::Provider;
using detail::kLogTarget;
using nlohmann::json;

// State shared by the calls made through one client: connections, token source and what earlier
// replies taught. The clock is held by reference and must outlive this object.
struct Llm::Impl {
  Impl(http::Client c, std::shared_ptr<auth::TokenSource> t, platform::rt::Clock& k)
      : client(std::move(c)), tokens(std::move(t)), clock(k) {}
  http::Client client;
  std::shared_ptr<auth::TokenSource> tokens;
  platform::rt::Clock& clock;
  // Only ever goes from false to true, in try_upgrade. Once set, openai_compatible sends its
  // requests straight to the Responses API.
  std::atomic<bool> responses_upgraded{false};
  // Output-token limits models named in refusing a larger one, by model id;
  // kept for the life of the process.
  std::mutex limits_mutex;
  // Guarded by `limits_mutex`. The transparent comparator lets a string_view be looked up without
  // building a string.
  std::map<std::string, std::uint32_t, std::less<>> output_limits;

  // Returns a copy, so the caller holds neither the lock nor a reference into the map.
  std::optional<std::uint32_t> output_limit(std::string_view model) {
    std::lock_guard lock(limits_mutex);
    auto it = output_limits.find(model);
    if (it == output_limits.end()) return std::nullopt;
    return it->second;
  }

  // The limit `error` names when it is the model refusing `asked` output
  // tokens for fewer; remembered for every later call.
  std::optional<std::uint32_t> learn_output_limit(const std::string& model, std::uint32_t asked,
                                                  const AgentError& error) {
    // Relies on the detail still starting with the HTTP status. complete() therefore has to call
    // this before it puts the model name in front of the text.
    if (error.kind() != AgentError::Kind::Llm || !error.detail().starts_with("400 ")) return std::nullopt;
    auto named = output_limit_from_refusal(error.detail());
    // Only a limit below the one just asked for is of use, since a resend must ask for less. After
    // a request for 65536, a named 8192 is learned and a named 100000 is ignored. Being below
    // `asked` also makes the cast to 32 bits fit.
    if (!named || *named >= asked) return std::nullopt;
    const auto limit = static_cast<std::uint32_t>(*named);
    {
      std::lock_guard lock(limits_mutex);
      // Calls running side by side may learn different limits for one model. The smaller stays:
      // 32000 followed by 8192 stores 8192, and the reverse order does too, so a stored limit
      // never rises.
      auto [it, fresh] = output_limits.try_emplace(model, limit);
      if (!fresh) it->second = std::min(it->second, limit);
    }
    tlog::warn(kLogTarget, "llm: model refused the configured output-token limit; asking for its own from now on",
               {{"model", model}, {"requested", std::to_string(asked)}, {"limit", std::to_string(limit)}});
    return limit;
  }
};

namespace {

// Spelling of the provider for log fields, distinct from the lower-case id that the capability
// lookups take. The last return is reached only by a value outside the enum.
std::string_view provider_variant(Provider provider) {
  switch (provider) {
    case Provider::Anthropic: return "Anthropic";
    case Provider::OpenAi: return "OpenAi";
    case Provider::Databricks: return "Databricks";
    case Provider::DatabricksV2: return "DatabricksV2";
    case Provider::OpenRouter: return "OpenRouter";
  }
  return "Anthropic";
}

Duration base_timeout(const Config& config) { return std::chrono::duration_cast<Duration>(config.llm_timeout); }

// The model as one path segment: "/", "?" and friends are encoded, and so
// are the dots of "." and "..", which would otherwise climb the path.
std::string model_segment(std::string_view model) {
  if (model == "." || model == "..") return model == "." ? "%2E" : "%2E%2E";
  return platform::url::percent_encode(model);
}

http::Headers bearer_headers(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// What a Responses or Chat request for the OpenAI-compatible shapes carries.
struct Shape {
  // Appended to the base URL, except for Databricks, where post_openai ignores it and builds the
  // address from the model name.
  std::string path;
  json body;
  // Travels with the body, so a reply is read in the same wire format the request was written in.
  enum class Parser { Chat, Responses, Anthropic } parser = Parser::Chat;
};

Result<LlmResponse> parse_with(Shape::Parser parser, const platform::json::Document& reply) {
  switch (parser) {
    case Shape::Parser::Chat: return parse_openai(reply.root());
    case Shape::Parser::Responses: return parse_responses(reply.root());
    case Shape::Parser::Anthropic: return parse_anthropic(reply.root());
  }
  return parse_openai(reply.root());
}

// The upgrade flag is tested first and outweighs the configured API. Without it, auto picks
// Responses only for OpenAI's own host; any other host starts with Chat and may be upgraded later.
bool wants_responses(const Config& config, bool upgraded) {
  return upgraded || config.openai_api == config::OpenAiApi::Responses ||
         (config.openai_api == config::OpenAiApi::Auto && config::is_openai_host(config.base_url));
}

// The gateway route of a DatabricksV2 model.
caps::DatabricksV2Route v2_route(std::string_view model) {
  return caps::resolve("databricks_v2", model).databricks_v2_wire_route;
}

}  // namespace

Result<std::shared_ptr<auth::TokenSource>> build_token_source(boost::asio::any_io_executor executor,
                                                              const Config& config, auth::OAuthOptions options) {
  // Browser-style OAuth is used only for the two Databricks providers, and only when no key is
  // configured. All other cases wrap the key in a static source, so the request code asks for a
  // bearer token the same way for both. An empty key of another provider is not refused here.
  if ((config.provider == Provider::Databricks || config.provider == Provider::DatabricksV2) &&
      config.api_key.empty()) {
    auto source =
        auth::PkceOAuthTokenSource::create(std::move(executor), databricks_pkce_config(config.base_url), std::move(options));
    if (!source) return std::unexpected(std::move(source.error()));
    return std::shared_ptr<auth::TokenSource>(std::move(*source));
  }
  return std::make_shared<auth::StaticTokenSource>(config.api_key);
}

auth::PkceOAuthConfig databricks_pkce_config(std::string_view workspace_url) {
  while (!workspace_url.empty() && workspace_url.back() == '/') workspace_url.remove_suffix(1);
  // The trailing slashes were trimmed above, however many there were, so the joined discovery path
  // has a single slash. Only the local view shrinks; the caller's string is untouched.
  auth::PkceOAuthConfig out;
  out.discovery_url = std::string(workspace_url) + "/oidc/.well-known/oauth-authorization-server";
  out.client_id = "databricks-cli";
  // "offline_access" is the standard scope that asks for a refresh token, which allows new access
  // tokens without another login.
  out.scopes = {"all-apis", "offline_access"};
  out.cache_namespace = "databricks";
  return out;
}

Result<Llm> Llm::create(boost::asio::any_io_executor executor, const Config& config, LlmOptions options) {
  http::ClientOptions client_options;
  client_options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  // Every session's model call goes out at once: a call lasts as long as
  // the model thinks, and one session's never waits behind another's.
  client_options.max_connections_per_origin = std::nullopt;
  auto client = http::Client::create(executor, client_options);
  if (!client) return std::unexpected(AgentError::llm("http: " + client.error().chain_text()));
  // A source supplied by the caller wins over the settings; only without one is it built from the
  // provider and key, and a failure to build it fails the creation.
  std::shared_ptr<auth::TokenSource> tokens = std::move(options.token_source);
  if (!tokens) {
    auto built = build_token_source(executor, config);
    if (!built) return std::unexpected(std::move(built.error()));
    tokens = std::move(*built);
  }
  // Only a reference is passed on, so a clock given in the options must live as long as the
  // client.
  platform::rt::Clock& clock = options.clock ? *options.clock : platform::rt::real_clock();
  return Llm(std::make_shared<Impl>(std::move(*client), std::move(tokens), clock));
}

bool Llm::responses_upgraded() const { return impl_->responses_upgraded.load(); }

const std::shared_ptr<auth::TokenSource>& Llm::token_source() const { return impl_->tokens; }

// Decides from the wording of the error whether the provider wants the Responses API, and switches
// this client over if so. True means the caller should resend, and it comes back also when another
// call has already made the switch.
bool Llm::try_upgrade(const AgentError& error) {
  if (error.kind() != AgentError::Kind::Llm) return false;
  std::string lower = error.detail();
  // Lowers ASCII letters only, independent of the locale, so that the phrases below match in any
  // casing. The original text is kept for the log.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("/v1/responses") == std::string::npos && lower.find("responses api instead") == std::string::npos &&
      lower.find("use the responses api") == std::string::npos) {
    return false;
  }
  // The exchange is atomic, so of several calls refused at the same time just one logs the switch,
  // while all of them get true and resend.
  if (impl_->responses_upgraded.exchange(true)) return true;
  tlog::warn(kLogTarget,
             "openai: provider asked for the Responses API; routing subsequent OpenAI calls to /v1/responses for "
             "this process",
             {{"provider_message", tlog::peer_text(error.detail())}});
  return true;
}

boost::asio::awaitable<Result<platform::json::Document>> Llm::post_anthropic(const Config& config, const json& body) {
  // The key comes straight from the settings, not from the token source, so this route has no
  // refresh and resend after a rejection.
  http::Headers headers{{"x-api-key", config.api_key}, {"anthropic-version", config.anthropic_version}};
  std::string url = detail::base_url(config) + "/v1/messages";
  co_return co_await detail::post(impl_->client, impl_->clock, detail::LoopKind::Standard, std::move(url), body,
                                  base_timeout(config), std::move(headers));
}

// Sends with the current bearer token and, if that is rejected, once more with a refreshed one.
// The Databricks serving route names the model in the URL, so the body goes out without it.
boost::asio::awaitable<Result<platform::json::Document>> Llm::post_openai(const Config& config, const std::string& path,
                                                      const std::string& model, const json& body) {
  std::string url;
  json stripped;
  // Points at the caller's body or at the stripped copy, which avoids copying a long history. Both
  // sends read through it, so `stripped` has to live until the coroutine ends.
  const json* to_send = &body;
  if (config.provider == Provider::Databricks) {
    url = detail::base_url(config) + "/serving-endpoints/" + model_segment(model) + "/invocations";
    stripped = strip_model(body);
    to_send = &stripped;
  } else {
    url = detail::base_url(config) + path;
  }
  auto token = co_await impl_->tokens->bearer();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto headers = bearer_headers(*token);
  auto outcome = co_await detail::post(impl_->client, impl_->clock, detail::LoopKind::Standard, url, *to_send,
                                       base_timeout(config), std::move(headers));
  // Only an authentication failure leads to a refresh; success and every other error go back at
  // once. The second send's outcome is final, so a call refreshes at most once.
  if (outcome || outcome.error().kind() != AgentError::Kind::LlmAuth) co_return outcome;
  auto fresh = co_await impl_->tokens->refresh_now(*token);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto fresh_headers = bearer_headers(*fresh);
  co_return co_await detail::post(impl_->client, impl_->clock, detail::LoopKind::Standard, url, *to_send,
                                  base_timeout(config), std::move(fresh_headers));
}

boost::asio::awaitable<Result<platform::json::Document>> Llm::post_openrouter(const Config& config, const json& body) {
  const std::string url = detail::base_url(config) + "/chat/completions";
  // Builds the full header set from a token, because the first set is moved into the first send
  // and the resend needs its own.
  auto headers_for = [](const std::string& token) {
    return http::Headers{{"HTTP-Referer", std::string(kOpenRouterReferer)},
                         {"X-OpenRouter-Title", std::string(kOpenRouterTitle)},
                         {"Authorization", "Bearer " + token}};
  };
  auto token = co_await impl_->tokens->bearer();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto headers = headers_for(*token);
  auto outcome = co_await detail::post(impl_->client, impl_->clock, detail::LoopKind::OpenRouter, url, body,
                                       base_timeout(config), std::move(headers));
  if (outcome || outcome.error().kind() != AgentError::Kind::LlmAuth) co_return outcome;
  auto fresh = co_await impl_->tokens->refresh_now(*token);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // An unchanged token means the source has nothing newer, as with a fixed key. Sending it again
  // would only be rejected again, so the call ends here with a message about the key.
  if (*fresh == *token) co_return std::unexpected(AgentError::llm_auth(std::string(kOpenRouterStaticKeyRejected)));
  auto fresh_headers = headers_for(*fresh);
  co_return co_await detail::post(impl_->client, impl_->clock, detail::LoopKind::OpenRouter, url, body,
                                  base_timeout(config), std::move(fresh_headers));
}

namespace {

// One bearer-route request and its parse.
boost::asio::awaitable<Result<LlmResponse>> send_shape(Llm& llm, const Config& config, const std::string& model,
                                                       Shape shape) {
  // `shape` is taken by value, so the path and body passed by reference here stay alive in this
  // coroutine while the request is pending.
  auto reply = co_await llm.post_openai(config, shape.path, model, shape.body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_with(shape.parser, *reply);
}

// The Chat-or-Responses choice of the OpenAI-compatible providers: the
// Responses API at once when chosen, else Chat, and under auto one resend
// to Responses when the provider asks for it.
boost::asio::awaitable<Result<LlmResponse>> openai_compatible(Llm& llm, const Config& config, const std::string& model,
                                                              std::function<Shape()> responses_shape,
                                                              std::function<Shape()> chat_shape) {
  // The flag is read for each call, so one that starts after another call's upgrade skips the Chat
  // attempt.
  if (wants_responses(config, llm.responses_upgraded())) {
    Shape shape = responses_shape();
    co_return co_await send_shape(llm, config, model, std::move(shape));
  }
  Shape chat_request = chat_shape();
  auto chat = co_await send_shape(llm, config, model, std::move(chat_request));
  // The order of the tests matters: try_upgrade changes shared state, so it runs last, and only
  // for a failed call under auto. With Chat configured explicitly, the error is returned and the
  // flag stays as it was.
  if (chat || config.openai_api != config::OpenAiApi::Auto || !llm.try_upgrade(chat.error())) co_return chat;
  // The body is built anew because the two APIs take different shapes. If this send fails too, its
  // error is the one returned; there is no way back to Chat.
  Shape upgraded = responses_shape();
  co_return co_await send_shape(llm, config, model, std::move(upgraded));
}

}  // namespace

namespace {

// One model call on the route of the configured provider.
boost::asio::awaitable<Result<LlmResponse>> route_complete(Llm& llm, const Config& config, const std::string& system,
                                                           const std::vector<HistoryItem>& history,
                                                           const std::vector<ToolDef>& tools,
                                                           const std::string& model) {
  const auto effort = config.thinking_effort;
  const std::string provider_name(config::provider_id(config.provider));
  // Replaced in every case below; it survives only if the provider is a value outside the enum.
  Result<LlmResponse> outcome = std::unexpected(AgentError::llm("no route"));

  switch (config.provider) {
    case Provider::Anthropic: {
      json body = anthropic_body(config, system, history, tools, model, "anthropic", effort);
      auto reply = co_await llm.post_anthropic(config, body);
      outcome = reply ? parse_anthropic(reply->root()) : Result<LlmResponse>(std::unexpected(reply.error()));
      break;
    }
    case Provider::OpenAi:
    case Provider::Databricks: {
      // These lambdas capture by reference, which holds because the call that uses them is awaited
      // inside this function. Each fits the effort by its own rule: Responses against the levels
      // the model supports, Chat by provider and model. An unset effort stays unset.
      auto responses_shape = [&] {
        std::optional<ThinkingEffort> e;
        if (effort) {
          e = config::resolve_openai_effort(model, *effort, caps::resolve(provider_name, model).supported_efforts);
        }
        return Shape{"/responses", responses_body(config, system, history, tools, model, e), Shape::Parser::Responses};
      };
      auto chat_shape = [&] {
        std::optional<ThinkingEffort> e;
        if (effort) e = config::normalize_effort_for_provider(provider_name, model, *effort);
        return Shape{"/chat/completions", openai_body(config, system, history, tools, model, e), Shape::Parser::Chat};
      };
      outcome = co_await openai_compatible(llm, config, model, responses_shape, chat_shape);
      break;
    }
    case Provider::DatabricksV2: {
      Shape shape;
      // The wire format depends on the model, not on the `openai_api` setting. Anthropic and
      // Responses models have their own gateway paths, and all remaining ones go through the Chat
      // path.
      switch (v2_route(model)) {
        case caps::DatabricksV2Route::AnthropicMessages: {
          std::optional<ThinkingEffort> e;
          if (effort) e = config::normalize_effort_for_anthropic_route(*effort);
          shape = Shape{"/ai-gateway/anthropic/v1/messages",
                        anthropic_body(config, system, history, tools, model, "databricks_v2", e),
                        Shape::Parser::Anthropic};
          break;
        }
        case caps::DatabricksV2Route::OpenAiResponses: {
          std::optional<ThinkingEffort> e;
          if (effort) e = config::normalize_effort_for_databricks_v2(*effort, model);
          shape = Shape{"/ai-gateway/openai/v1/responses", responses_body(config, system, history, tools, model, e),
                        Shape::Parser::Responses};
          break;
        }
        default: {
          std::optional<ThinkingEffort> e;
          if (effort) e = config::normalize_effort_for_databricks_v2(*effort, model);
          shape = Shape{"/ai-gateway/mlflow/v1/chat/completions", openai_body(config, system, history, tools, model, e),
                        Shape::Parser::Chat};
          break;
        }
      }
      // Goes to send_shape directly, not through openai_compatible: the route is already fixed by
      // the model, so no switch between APIs is tried.
      outcome = co_await send_shape(llm, config, model, std::move(shape));
      break;
    }
    case Provider::OpenRouter: {
      // The body is built without an effort, which is handed to the mutation step instead. That
      // step edits the finished body, so it must come after this line and before the send.
      json body = openai_body(config, system, history, tools, model, std::nullopt);
      apply_openrouter_mutations(body, effort, model, config.prompt_caching);
      auto reply = co_await llm.post_openrouter(config, body);
      // Uses the variant that keeps "reasoning_details", which plain parse_openai would drop.
      outcome = reply ? parse_openai_with_reasoning_details(reply->root())
                      : Result<LlmResponse>(std::unexpected(reply.error()));
      break;
    }
  }
  co_return outcome;
}

}  // namespace

// Wraps route_complete with the output-token limit, the error text and the log line. A call takes
// the route once, or twice when the first reply teaches a lower limit.
boost::asio::awaitable<Result<LlmResponse>> Llm::complete(const Config& config, const std::string& system,
                                                          const std::vector<HistoryItem>& history,
                                                          const std::vector<ToolDef>& tools,
                                                          const std::string& model) {
  const auto start = impl_->clock.now();
  const auto effort = config.thinking_effort;
  // The bodies read the limit from the settings: a model with a lower one of
  // its own gets a copy that carries it.
  std::optional<Config> clamped;
  // With 65536 configured and 8192 learned, the copy asks for 8192. With 4096 configured, the
  // learned limit changes nothing and no copy is made.
  if (auto limit = impl_->output_limit(model); limit && *limit < config.max_output_tokens) {
    clamped.emplace(config);
    clamped->max_output_tokens = *limit;
  }
  // Points at the caller's settings or at the copy, so `clamped` must stay alive for as long as
  // this is used.
  const Config* settings = clamped ? &*clamped : &config;
  Result<LlmResponse> outcome = co_await route_complete(*this, *settings, system, history, tools, model);
  if (!outcome) {
    // Passes the limit actually sent, which may already be a clamped one; comparing with the
    // configured value could accept a limit no lower than the one just refused.
    if (auto limit = impl_->learn_output_limit(model, settings->max_output_tokens, outcome.error())) {
      // Copied from `config`, not from `*settings`: that may point into `clamped`, whose old value
      // is destroyed by emplace. The pointer is set again afterwards for the same reason.
      clamped.emplace(config);
      clamped->max_output_tokens = *limit;
      settings = &*clamped;
      outcome = co_await route_complete(*this, *settings, system, history, tools, model);
    }
  }

  if (!outcome) {
    AgentError error = std::move(outcome.error());
    using K = AgentError::Kind;
    // These kinds get the model in front, as in "(model) detail", because their cause can depend
    // on the model. Others, such as a failed authentication, keep their text. This has to follow
    // learn_output_limit, which looks for the status at the start.
    if (error.kind() == K::Llm || error.kind() == K::LlmModelNotFound || error.kind() == K::LlmContextExceeded ||
        error.kind() == K::LlmRequestTooLarge) {
      error.set_detail(fmt::format("({}) {}", model, error.detail()));
    }
    co_return std::unexpected(std::move(error));
  }
  LlmResponse response = std::move(*outcome);
  // Falls back to the requested name, so the response always leaves here with a model set.
  if (!response.model) response.model = model;
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
  // Covers the whole call, including token refreshes, an API upgrade and a resend with a lower
  // limit.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->clock.now() - start).count();
  tlog::info(kLogTarget, "llm: call completed",
             {{"model", model},
              {"provider", std::string(provider_variant(config.provider))},
              {"thinking_effort", effort ? std::string(config::to_string(*effort)) : std::string("None")},
              {"duration_ms", std::to_string(ms)},
              {"input_tokens", opt(response.input_tokens)},
              {"cached_input_tokens", opt(response.cached_input_tokens)},
              {"output_tokens", opt(response.output_tokens)},
              {"stop", std::string(types::to_string(response.stop))}});
  co_return response;
}

// Takes the same routes as route_complete but with the short summary bodies: one system text, one
// prompt, no tools and no effort. `max_tokens` is passed on as given, without consulting the
// learned limits, and errors are returned without the model name in front.
boost::asio::awaitable<Result<LlmResponse>> Llm::summarize(const Config& config, const std::string& model,
                                                           const std::string& system, const std::string& prompt,
                                                           std::uint32_t max_tokens) {
  const auto start = impl_->clock.now();
  Result<LlmResponse> outcome = std::unexpected(AgentError::llm("no route"));
  switch (config.provider) {
    case Provider::Anthropic: {
      json body = anthropic_summary_body(model, system, prompt, max_tokens);
      auto reply = co_await post_anthropic(config, body);
      outcome = reply ? parse_anthropic(reply->root()) : Result<LlmResponse>(std::unexpected(reply.error()));
      break;
    }
    case Provider::OpenAi:
    case Provider::Databricks: {
      // Shares the upgrade flag with complete(): a summary refused on Chat also moves later model
      // calls to Responses, and the reverse.
      auto responses_shape = [&] {
        return Shape{"/responses", responses_summary_body(model, system, prompt, max_tokens), Shape::Parser::Responses};
      };
      auto chat_shape = [&] {
        return Shape{"/chat/completions", chat_summary_body(model, system, prompt, max_tokens), Shape::Parser::Chat};
      };
      outcome = co_await openai_compatible(*this, config, model, responses_shape, chat_shape);
      break;
    }
    case Provider::DatabricksV2: {
      Shape shape;
      // Repeats the choice of paths and parsers made in route_complete, so a change to a gateway
      // route has to be made in both places.
      switch (v2_route(model)) {
        case caps::DatabricksV2Route::AnthropicMessages:
          shape = Shape{"/ai-gateway/anthropic/v1/messages", anthropic_summary_body(model, system, prompt, max_tokens),
                        Shape::Parser::Anthropic};
          break;
        case caps::DatabricksV2Route::OpenAiResponses:
          shape = Shape{"/ai-gateway/openai/v1/responses", responses_summary_body(model, system, prompt, max_tokens),
                        Shape::Parser::Responses};
          break;
        default:
          shape = Shape{"/ai-gateway/mlflow/v1/chat/completions", chat_summary_body(model, system, prompt, max_tokens),
                        Shape::Parser::Chat};
          break;
      }
      outcome = co_await send_shape(*this, config, model, std::move(shape));
      break;
    }
    case Provider::OpenRouter: {
      json body = openrouter_summary_body(model, system, prompt, max_tokens);
      auto reply = co_await post_openrouter(config, body);
      // The plain parser is enough here, so any "reasoning_details" in a summary reply are not
      // kept.
      outcome = reply ? parse_openai(reply->root()) : Result<LlmResponse>(std::unexpected(reply.error()));
      break;
    }
  }
  // Leaves before the log line, so only summaries that succeeded are reported with a duration.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->clock.now() - start).count();
  tlog::info(kLogTarget, "llm: summarize completed",
             {{"model", model},
              {"provider", std::string(provider_variant(config.provider))},
              {"duration_ms", std::to_string(ms)}});
  LlmResponse response = std::move(*outcome);
  if (!response.model) response.model = model;
  co_return response;
}

}  // namespace tw_agent::llm
