/*
 * Asks a Databricks workspace which models it offers and returns them as id and label entries.
 * discover_databricks_models obtains a token, picks the v1 or v2 path from the configured
 * provider, and repeats the run once with a refreshed token after an auth failure. HTTP goes
 * through Fetcher, where attempt does a single GET, page retries it and pages follows page tokens.
 * The parse functions pick usable entries out of each body, and for v2 merge_v2_models orders and
 * deduplicates the two catalogs. Failures travel as values, and the LlmAuth kind is what triggers
 * the token refresh, so code that rewraps an error has to preserve it.
 */
#include "tw_agent/provider/model_discovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/rt.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "tw_agent/provider/client.hpp"
#include "tw_agent/provider/model_capabilities.hpp"

namespace tw_agent::catalog {

namespace asio = boost::asio;
namespace http = platform::http;
namespace tlog = platform::log;
namespace caps = model_capabilities;
using nlohmann::json;
using K = AgentError::Kind;

namespace {

constexpr std::string_view kLogTarget = "tw_agent::catalog";

// Coroutines here report failure through this value and not by throwing, so callers must test it
// before use.
template <class T>
using Result = std::expected<T, AgentError>;

namespace pj = platform::json;

// A missing, non-string or empty token all mean the last page; pages stops when this returns
// nothing.
std::optional<std::string> next_token(const pj::Node& body) {
  auto t = body.find("next_page_token");
  if (t && t->is_string() && !t->as_string().empty()) return std::string(t->as_string());
  return std::nullopt;
}

// The string member `key`, if the node has one.
std::optional<std::string_view> string_member(const pj::Node& node, std::string_view key) {
  // A member of another type reads the same as a missing one, so callers handle both with one
  // test.
  auto v = node.find(key);
  if (v && v->is_string()) return std::string_view(v->as_string());
  return std::nullopt;
}

// Changes only A to Z, independent of locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches "embedding" anywhere in the name, but "bge" and "gte" only as a whole piece between
// dashes. So "x-GTE-large" is an embedding model, while "mybge-large" is not, because its first
// piece is "mybge".
bool is_embedding_model(std::string_view name) {
  const std::string lower = lower_ascii(name);
  if (lower.find("embedding") != std::string::npos) return true;
  std::size_t start = 0;
  while (true) {
    const auto dash = lower.find('-', start);
    // Without a further dash the length is npos, which makes substr take the rest, so the last
    // piece is tested before the loop returns false.
    const std::string_view piece = std::string_view(lower).substr(start, dash == std::string::npos ? dash : dash - start);
    if (piece == "bge" || piece == "gte") return true;
    if (dash == std::string::npos) return false;
    start = dash + 1;
  }
}

// Accepts integers and decimal strings. Anything else gives nothing, which merge_v2_models sorts
// after the dated endpoints.
std::optional<std::int64_t> timestamp_of(const pj::Node& v) {
  if (v.kind() == pj::Kind::signed_integer) return v.as_signed();
  if (v.kind() == pj::Kind::unsigned_integer) {
    const auto u = v.as_unsigned();
    // A larger unsigned value would turn negative in the cast and sort as very old, so it counts
    // as no timestamp.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = v.as_string();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars does not accept a leading plus, so it is removed first: " +1700 " yields 1700.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole string must be consumed, so "12x" gives nothing, as does a number too large for 64
    // bits.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

// Cut to at most `max` bytes at a character boundary.
std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte that
  // starts one. With max 4, "abc" followed by a two-byte character is 5 bytes long; byte 4 is a
  // continuation, so the cut moves to 3 and "abc" remains.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// Why one attempt failed, and whether that is worth another.
struct AttemptFailure {
  AgentError error;
  // This field alone decides on a retry: page gives up at once when it is empty, and otherwise
  // logs its text.
  std::optional<std::string> reason;  // set when retried
  // Used only for the retry log line.
  std::optional<unsigned> status;
};

// Holds what all requests of one discovery share. On the v2 path two pages coroutines use the same
// Fetcher at once, so per-request state belongs in their locals and not here. The clock is
// borrowed and must outlive it.
struct Fetcher {
  http::Client client;
  platform::rt::Clock& clock;
  RetryPolicy policy;

  // Does one GET and classifies the outcome. The url and token are references into the frame of
  // page, which stays suspended while this runs.
  asio::awaitable<std::expected<pj::Document, AttemptFailure>> attempt(std::string_view label, const std::string& url,
                                                               const std::string& token) {
    http::Request request = http::Request::get(url);
    request.header("Authorization", "Bearer " + token);
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      const auto& e = sent.error();
      AgentError error = AgentError::llm(fmt::format("{} request failed: {}", label, e.chain_text()));
      std::optional<std::string> reason;
      // Timeout, connect and send failures may pass on another try; build errors and other
      // failures are final.
      if (!e.is_build() && (e.is_timeout() || e.is_connect() || e.is_send())) reason = "transport error";
      co_return std::unexpected(AttemptFailure{std::move(error), reason, std::nullopt});
    }
    const unsigned status = sent->status();
    // No reason is set, so page does not repeat the request with the same token. The LlmAuth kind
    // travels up to discover_databricks_models, which refreshes the token.
    if (status == 401) {
      co_return std::unexpected(AttemptFailure{AgentError::llm_auth(fmt::format("{} HTTP 401", label)), {}, {}});
    }
    if (status < 200 || status > 299) {
      std::string text;
      // When the token is longer than the error text may be, the body is not read at all and the
      // message carries only the status.
      if (token.size() <= kMaxErrorText) {
        // Reads a token's length beyond what is shown, so a token starting within the first
        // kMaxErrorText bytes arrives whole and can be matched for redaction. Were that constant
        // 100 and the token 40 bytes, a token starting at byte 90 would end at 130, inside the 140
        // bytes read.
        const std::size_t limit = token.size() + kMaxErrorText;
        while (text.size() < limit) {
          auto chunk = co_await sent->chunk();
          if (!chunk) {
            co_return std::unexpected(AttemptFailure{
                AgentError::llm(fmt::format("{} response body read failed: {}", label, chunk.error().chain_text())),
                "response body error", std::nullopt});
          }
          if (!*chunk) break;
          text += **chunk;
        }
        // The last chunk may overshoot the limit.
        if (text.size() > limit) text.resize(limit);
      }
      // The cut above can split a character, hence the lossy decoding before the text goes into a
      // message.
      AgentError error = catalog_http_error_body(label, status, platform::utf8::decode_lossy(text), token);
      const bool transient = status >= 499 && status <= 599;
      co_return std::unexpected(AttemptFailure{std::move(error), transient ? std::optional<std::string>("transient status")
                                                                           : std::nullopt,
                                               status});
    }
    // Refuses an oversized body before reading it. The length may be absent, so the loop below
    // counts as well.
    if (auto declared = sent->content_length(); declared && *declared > kMaxCatalogBytes) {
      co_return std::unexpected(AttemptFailure{
          AgentError::llm(fmt::format("{} response exceeded {} bytes", label, kMaxCatalogBytes)), {}, {}});
    }
    std::string body;
    while (true) {
      auto chunk = co_await sent->chunk();
      if (!chunk) {
        co_return std::unexpected(AttemptFailure{
            AgentError::llm(fmt::format("{} response body read failed: {}", label, chunk.error().chain_text())),
            "response body error", std::nullopt});
      }
      if (!*chunk) break;
      // Tested before appending, so the body never grows past the limit; a body of exactly
      // kMaxCatalogBytes is accepted.
      if (body.size() + (*chunk)->size() > kMaxCatalogBytes) {
        co_return std::unexpected(AttemptFailure{
            AgentError::llm(fmt::format("{} response exceeded {} bytes", label, kMaxCatalogBytes)), {}, {}});
      }
      body += **chunk;
    }
    // Invalid JSON sets a reason and is therefore retried, unlike valid JSON of the wrong shape,
    // which the parse functions reject later.
    auto parsed = pj::Document::parse(body);
    if (!parsed) {
      co_return std::unexpected(AttemptFailure{
          AgentError::llm(fmt::format("{} response parse failed: {}", label, parsed.error().message())),
          "invalid JSON response", std::nullopt});
    }
    co_return std::move(*parsed);
  }

  // Repeats attempt until it succeeds, fails without a reason, or max_attempts is reached. With
  // max_attempts 3 there are at most three requests and two pauses; with 0 there is still one
  // request. The url and token are taken by value because attempt borrows them across suspensions.
  asio::awaitable<Result<pj::Document>> page(std::string_view label, std::string url, std::string token) {
    for (unsigned n = 1;; ++n) {
      // Two layers come back: the outer one is empty when the time ran out, the inner one holds
      // the document or the failure of the attempt.
      auto limited = co_await platform::rt::with_timeout(clock, policy.attempt_timeout, attempt(label, url, token));
      // A placeholder; each branch below either replaces it or returns.
      AttemptFailure failure{AgentError::llm(""), std::nullopt, std::nullopt};
      if (!limited) {
        failure = AttemptFailure{AgentError::llm(fmt::format("{} request timed out after {}", label,
                                                             platform::time::format_duration(policy.attempt_timeout))),
                                 "attempt timeout", std::nullopt};
      } else if (*limited) {
        co_return std::move(**limited);
      } else {
        failure = std::move(limited->error());
      }
      if (!failure.reason || n >= policy.max_attempts) co_return std::unexpected(std::move(failure.error));
      tlog::warn(kLogTarget, "Databricks model discovery catalog request retrying",
                 {{"catalog", std::string(label)},
                  {"attempt", std::to_string(n)},
                  {"max_attempts", std::to_string(policy.max_attempts)},
                  {"status", failure.status ? "Some(" + std::to_string(*failure.status) + ")" : "None"},
                  {"reason", *failure.reason}});
      // The pause is the same after each failure and runs on the injected clock, as the timeout
      // does.
      co_await clock.sleep_for(policy.pause);
    }
  }

  // Every page of one gateway catalog; `read` turns a page into items and the next token.
  template <class Page, class Item>
  asio::awaitable<Result<std::vector<Item>>> pages(std::string_view label, std::string base, std::string query,
                                                   std::string token,
                                                   std::expected<Page, std::string> (*read)(const pj::Node&),
                                                   std::vector<Item> Page::*items) {
    // Items gathered so far are dropped when a later page fails, so a caller gets the whole
    // catalog or an error, not a partial list.
    std::vector<Item> out;
    std::set<std::string> seen;
    std::optional<std::string> next;
    for (unsigned n = 0; n < kMaxPages; ++n) {
      std::string url = base + query;
      // Appended with an ampersand, so query must already begin with a question mark and hold a
      // parameter. The token is percent-encoded because it may contain characters with a meaning
      // in a URL.
      if (next) url += "&page_token=" + platform::url::percent_encode(*next);
      auto body = co_await page(label, url, token);
      if (!body) co_return std::unexpected(std::move(body.error()));
      auto parsed = read(body->root());
      if (!parsed) {
        co_return std::unexpected(
            catalog_context_error(label, "response parse failed", AgentError::llm(std::move(parsed.error()))));
      }
      for (auto& item : (*parsed).*items) out.push_back(std::move(item));
      if (!parsed->next_page_token) co_return out;
      // A token seen before would lead round in a circle. If the pages return tokens a, b, a, the
      // third page ends the run with an error instead of fetching the page for a again.
      if (!seen.insert(*parsed->next_page_token).second) {
        co_return std::unexpected(AgentError::llm(
            fmt::format("{} pagination repeated page token {}", label, json(*parsed->next_page_token).dump())));
      }
      next = parsed->next_page_token;
    }
    // Reached when the last permitted page still names a successor; the list would be incomplete,
    // so it is an error.
    co_return std::unexpected(AgentError::llm(fmt::format("{} pagination exhausted after {} pages", label, kMaxPages)));
  }
};

// Removes all trailing slashes, since the callers append paths that begin with one: "host//"
// becomes "host".
std::string workspace_url(const config::Config& config) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The v1 catalog is read with a single request, without following page tokens. The model filter
// applies after parsing, to ids.
asio::awaitable<Result<std::vector<ModelEntry>>> fetch_v1_models(Fetcher& f, const config::Config& config,
                                                                 std::string token) {
  auto body = co_await f.page(kV1Label, workspace_url(config) + "/api/2.0/serving-endpoints", std::move(token));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto models = parse_v1_endpoints(body->root());
  if (!models) co_return std::unexpected(std::move(models.error()));
  co_return apply_model_filter(std::move(*models), config.databricks_model_filter);
}

// Reads the workspace endpoints and the Unity Catalog services together and merges them. One
// failed catalog degrades the result to the other's models; both failing is an error. The
// refreshed flag tells whether a new token has already been tried.
asio::awaitable<Result<std::vector<ModelEntry>>> fetch_v2_models(Fetcher& f, const config::Config& config,
                                                                 std::string token, bool refreshed) {
  using namespace asio::experimental::awaitable_operators;
  const std::string base = workspace_url(config);
  auto endpoints = f.pages<V2Page, V2Endpoint>(kV2Label, base + "/api/ai-gateway/v2/endpoints", "?page_size=100",
                                               token, &parse_v2_endpoints_page, &V2Page::endpoints);
  auto services = f.pages<UcPage, ModelEntry>(kUcLabel, base + "/api/2.1/unity-catalog/model-services",
                                              "?page_size=100&view=FULL", token, &parse_uc_model_services_page,
                                              &UcPage::models);
  // Neither coroutine starts before this await. A failed catalog is a returned value and not an
  // exception, so it does not cancel the other one.
  auto [v2, uc] = co_await (std::move(endpoints) && std::move(services));
  if (!v2 && !uc) co_return std::unexpected(combined_catalog_error(v2.error(), uc.error()));
  if (!v2 || !uc) {
    const AgentError& error = !v2 ? v2.error() : uc.error();
    // With the first token, a refusal by one catalog fails the whole run so that the caller
    // refreshes and tries again. After the refresh the same refusal only degrades the result,
    // which keeps the models of the catalog that did answer.
    if (error.kind() == K::LlmAuth && !refreshed) co_return std::unexpected(error);
    tlog::warn(kLogTarget, "Databricks model discovery degraded: catalog unavailable",
               {{"catalog", !v2 ? "workspace ai-gateway v2 endpoints" : "unity-catalog model-services"},
                {"error_kind", std::string(catalog_error_kind(error))}});
  }
  // The built-in list may stand in only when both catalogs answered and no filter is set; an empty
  // list after a failed catalog does not prove that the workspace has no models.
  const bool allow_fallback = v2 && uc && !config.databricks_model_filter;
  std::vector<V2Endpoint> endpoint_list = v2 ? std::move(*v2) : std::vector<V2Endpoint>{};
  std::vector<ModelEntry> service_list = uc ? std::move(*uc) : std::vector<ModelEntry>{};
  co_return merge_v2_models(std::move(endpoint_list), std::move(service_list), config.databricks_model_filter,
                            allow_fallback);
}

}  // namespace

// Falls back to the id itself, so an entry for an unknown model still has a label.
std::string display_name(std::string_view id) {
  if (auto label = caps::databricks_registry_label(id)) return std::string(*label);
  return std::string(id);
}

// Gives short fixed words for the log field, without the error text.
std::string_view catalog_error_kind(const AgentError& error) {
  switch (error.kind()) {
    case K::InvalidParams: return "invalid-params";
    case K::Llm: return "llm";
    case K::LlmAuth: return "auth";
    case K::LlmModelNotFound: return "model-not-found";
    case K::LlmContextExceeded: return "context-exceeded";
    case K::LlmRequestTooLarge: return "request-too-large";
    case K::UnsupportedImageInput: return "unsupported-image";
    case K::UnreadableImage: return "unreadable-image";
    case K::Mcp: return "mcp";
    case K::Cancelled: return "cancelled";
  }
  // Covers a value outside the enumerators; the switch has no default case.
  return "llm";
}

// A missing array fails the call, while an unusable entry is just skipped. Missing "state" or
// "task" information does not exclude an endpoint: only a "ready" string other than "READY", or a
// task string other than chat or completions, does.
std::expected<std::vector<ModelEntry>, AgentError> parse_v1_endpoints(const pj::Node& body) {
  auto endpoints = body.find("endpoints");
  if (!endpoints || !endpoints->is_array()) {
    return std::unexpected(
        AgentError::llm("Databricks model discovery: unexpected response (missing 'endpoints' array)"));
  }
  std::vector<ModelEntry> out;
  for (const auto& e : endpoints->items()) {
    auto name = string_member(e, "name");
    if (!name) continue;
    if (auto state = e.find("state"); state && state->is_object()) {
      auto ready = string_member(*state, "ready");
      if (ready && *ready != "READY") continue;
    }
    if (auto task = string_member(e, "task")) {
      if (*task != "llm/v1/chat" && *task != "llm/v1/completions") continue;
    }
    const std::string id(*name);
    out.push_back(ModelEntry{id, display_name(id)});
  }
  return out;
}

std::expected<V2Page, std::string> parse_v2_endpoints_page(const pj::Node& body) {
  auto endpoints = body.find("endpoints");
  if (!endpoints || !endpoints->is_array()) return std::unexpected("unexpected response (missing 'endpoints' array)");
  V2Page out;
  for (const auto& e : endpoints->items()) {
    auto name = string_member(e, "name");
    if (!name || name->empty()) continue;
    const std::string n(*name);
    if (is_embedding_model(n)) continue;
    std::optional<std::int64_t> created;
    // An unreadable timestamp does not drop the endpoint; it only loses its place in the order by
    // age.
    if (auto t = e.find("created_timestamp")) created = timestamp_of(*t);
    out.endpoints.push_back(V2Endpoint{created, n, display_name(n)});
  }
  out.next_page_token = next_token(body);
  return out;
}

// Turns a resource name such as "model-services/main.ai.m" into the id "main.ai.m". Entries
// without the prefix, or whose rest is not a catalog.schema.model name, are skipped.
std::expected<UcPage, std::string> parse_uc_model_services_page(const pj::Node& body) {
  auto services = body.find("model_services");
  if (!services || !services->is_array()) return std::unexpected("unexpected response (missing 'model_services' array)");
  constexpr std::string_view prefix = "model-services/";
  UcPage out;
  for (const auto& s : services->items()) {
    auto name = string_member(s, "name");
    if (!name) continue;
    std::string_view n = *name;
    if (!n.starts_with(prefix)) continue;
    const std::string id(n.substr(prefix.size()));
    if (!caps::is_databricks_model_service_fqn(id)) continue;
    if (auto types = s.find("supported_api_types"); types && types->is_array()) {
      // A missing or empty type list says nothing and keeps the service; a list with entries must
      // include chat completions.
      bool any = false, chat = false;
      for (const auto& t : types->items()) {
        any = true;
        if (t.is_string() && t.as_string() == "mlflow/v1/chat/completions") chat = true;
      }
      if (any && !chat) continue;
    }
    out.models.push_back(ModelEntry{id, display_name(id)});
  }
  out.next_page_token = next_token(body);
  return out;
}

// The temporary Document lasts until the parser has returned its result, so root may be passed
// straight in; the two overloads below rely on the same.
std::expected<std::vector<ModelEntry>, AgentError> parse_v1_endpoints(const json& body) {
  return parse_v1_endpoints(pj::Document::from_value(body).root());
}
std::expected<V2Page, std::string> parse_v2_endpoints_page(const json& body) {
  return parse_v2_endpoints_page(pj::Document::from_value(body).root());
}
std::expected<UcPage, std::string> parse_uc_model_services_page(const json& body) {
  return parse_uc_model_services_page(pj::Document::from_value(body).root());
}

std::vector<ModelEntry> apply_model_filter(std::vector<ModelEntry> models,
                                           const std::optional<config::DatabricksModelFilter>& filter) {
  if (!filter) return models;
  std::erase_if(models, [&](const ModelEntry& m) { return !filter->matches(m.id); });
  return models;
}

// Puts endpoints first and services after them, drops repeated ids, and filters last. The fallback
// is decided before filtering, so a list emptied by the filter does not bring in the built-in
// models.
std::vector<ModelEntry> merge_v2_models(std::vector<V2Endpoint> endpoints, std::vector<ModelEntry> services,
                                        const std::optional<config::DatabricksModelFilter>& filter,
                                        bool allow_fallback) {
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const V2Endpoint& a, const V2Endpoint& b) {
    // Dated endpoints come before undated ones, then newer before older, then by label. Timestamps
    // 5, none and 9 end up as 9, 5, none.
    if (a.created_timestamp.has_value() != b.created_timestamp.has_value()) return a.created_timestamp.has_value();
    if (a.created_timestamp && *a.created_timestamp != *b.created_timestamp) {
      return *a.created_timestamp > *b.created_timestamp;
    }
    return a.label < b.label;
  });
  std::vector<ModelEntry> out;
  // Shared by both loops: an endpoint hides a service with the same id, and among endpoints of one
  // name the first after sorting, thus the newest, is kept.
  std::set<std::string> taken;
  for (auto& e : endpoints) {
    if (taken.insert(e.name).second) out.push_back(ModelEntry{e.name, e.label});
  }
  std::stable_sort(services.begin(), services.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
  for (auto& s : services) {
    if (taken.insert(s.id).second) out.push_back(std::move(s));
  }
  if (out.empty() && allow_fallback) {
    for (const auto& id : caps::manifest().databricks_v2_known_models) {
      out.push_back(ModelEntry{id, display_name(id) + " (default catalog)"});
    }
  }
  return apply_model_filter(std::move(out), filter);
}

// Builds the error for a failed status, with the token blanked out of the body text. Redaction
// comes before the cut, because cutting first could leave part of a token that no longer matches.
AgentError catalog_http_error_body(std::string_view label, unsigned status, std::string_view body,
                                   std::string_view token) {
  std::string text;
  if (token.size() <= kMaxErrorText) {
    text = std::string(body);
    // An empty token would be found at every position.
    if (!token.empty()) {
      // The 10 is the length of "[redacted]". Searching resumes behind the replacement, so the
      // loop ends even for a token like "red" that occurs within it.
      for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10)) {
        text.replace(at, token.size(), "[redacted]");
      }
    }
  }
  text = cut_text(std::move(text), kMaxErrorText);
  const bool transient = status >= 499 && status <= 599;
  return AgentError::llm(
      fmt::format("{} {} HTTP {}: {}", label, transient ? "transient" : "failed", http::status_text(status), text));
}

// Llm and LlmAuth keep their kind, so an auth failure stays recognisable to the refresh logic;
// other kinds become Llm.
AgentError catalog_context_error(std::string_view label, std::string_view context, const AgentError& error) {
  if (error.kind() == K::Llm || error.kind() == K::LlmAuth) {
    return AgentError(error.kind(), fmt::format("{} {}: {}", label, context, error.detail()));
  }
  return AgentError::llm(fmt::format("{} {}: {}", label, context, error.message()));
}

AgentError combined_catalog_error(const AgentError& endpoints, const AgentError& services) {
  const std::string text = fmt::format(
      "Databricks v2 model discovery failed: workspace endpoint catalog: {}; Unity Catalog model-service catalog: {}",
      endpoints.message(), services.message());
  // One auth failure is enough to make the pair an auth error. A 401 from one catalog and a
  // timeout from the other therefore still lead to a token refresh.
  const bool auth = endpoints.kind() == K::LlmAuth || services.kind() == K::LlmAuth;
  return auth ? AgentError::llm_auth(text) : AgentError::llm(text);
}

// Runs discovery with the current token and, only on an LlmAuth error, once more with a refreshed
// one. The config is held by reference across suspensions, so the caller must keep it alive until
// the coroutine finishes.
asio::awaitable<std::expected<std::vector<ModelEntry>, AgentError>> discover_databricks_models(
    asio::any_io_executor executor, const config::Config& config, DiscoveryOptions options) {
  std::shared_ptr<auth::TokenSource> tokens = options.token_source;
  if (!tokens) {
    auto built = llm::build_token_source(executor, config, options.oauth);
    if (!built) co_return std::unexpected(std::move(built.error()));
    tokens = std::move(*built);
  }
  auto token = co_await tokens->bearer_no_browser();
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto client = http::Client::create(executor);
  if (!client) co_return std::unexpected(AgentError::llm("http: " + client.error().chain_text()));
  // Must be declared before run, which captures it by reference.
  Fetcher f{std::move(*client), options.clock ? *options.clock : platform::rt::real_clock(), options.policy};

  // The coroutine reaches its captures through the lambda object, so run has to stay a named local
  // while a call is pending. The token comes by value because the original is needed again for the
  // refresh.
  auto run = [&](std::string t, bool refreshed) -> asio::awaitable<Result<std::vector<ModelEntry>>> {
    switch (config.provider) {
      case config::Provider::Databricks: co_return co_await fetch_v1_models(f, config, std::move(t));
      case config::Provider::DatabricksV2: co_return co_await fetch_v2_models(f, config, std::move(t), refreshed);
      default:
        co_return std::unexpected(
            AgentError::invalid_params("discover_databricks_models called for non-Databricks provider"));
    }
  };
  auto outcome = co_await run(*token, false);
  if (outcome || outcome.error().kind() != K::LlmAuth) co_return outcome;
  auto fresh = co_await tokens->refresh_now(*token);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // An unchanged token would meet the same refusal, so the second run is skipped.
  if (*fresh == *token) co_return std::unexpected(AgentError::llm_auth("Databricks rejected the configured credential"));
  // This result is final, auth error or not, so there are at most two runs.
  co_return co_await run(*fresh, true);
}

}  // namespace tw_agent::catalog
