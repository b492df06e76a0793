/*
 * Runs an HTTP server on the loopback address that answers like several LLM APIs and a small OAuth
 * server, so tests can steer and inspect client behaviour. Requests enter through Impl::handle,
 * which logs them, applies the refusal rules, then serves a queued scripted reply, an OAuth
 * answer, a modelled answer or a fixed default. Tests change the shared state through FakeLlm's
 * methods or over HTTP under /_admin/; both routes meet in Impl under one mutex. Timers belong to
 * the server thread, so other threads post work to its executor instead of touching them.
 */
#include "support/fake_llm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/net/http.hpp"
#include "platform/net/http_server.hpp"
#include "platform/url.hpp"
#include "support/fake_llm_model.hpp"
#include "support/fake_llm_rules.hpp"

namespace tw_test {

namespace asio = boost::asio;
namespace hs = platform::http_server;
using nlohmann::json;

namespace {

// Makes an awaited timer hand back its error code as a tuple instead of throwing, so a cancelled
// wait resumes as an ordinary result.
constexpr auto llm_use_tuple = asio::as_tuple(asio::use_awaitable);

// The size test comes first because std::equal is given no end for b and would read past it if b
// were shorter.
bool llm_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values, which a
           // plain char can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string error_json(std::string_view type, std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// The wire format of a reply. It also picks the credential check and the wording of refusals; None
// means the path is not a model route.
enum class Shape { Chat, Responses, Anthropic, None };

// Which reply shape a path asks for.
Shape shape_of(std::string_view path) {
  // Only the ending counts here, so the same API is recognised behind any prefix, such as a
  // gateway path.
  if (path.ends_with("/v1/messages")) return Shape::Anthropic;
  if (path.ends_with("/chat/completions")) return Shape::Chat;
  if (path.ends_with("/responses")) return Shape::Responses;
  if (path.starts_with("/serving-endpoints/") && path.ends_with("/invocations")) return Shape::Chat;
  return Shape::None;
}

// Writes the whole HTTP response by hand so that the header and the body can disagree on purpose,
// for the stalled and wrong-length replies.
std::string raw_response(const LlmReply& r, bool half_body) {
  std::string out = "HTTP/1.1 " + platform::http::status_text(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  // declared_length replaces the real size in the header only. A 10-byte body declared as 50
  // leaves the client waiting for 40 bytes that never come.
  const std::uint64_t length = r.declared_length.value_or(r.body.size());
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  // The halved body is cut after the length was computed: a 7-byte body sends 3 bytes under a
  // Content-Length of 7, unless another length was declared.
  out += half_body ? r.body.substr(0, r.body.size() / 2) : r.body;
  return out;
}

}  // namespace

// Header names compare without regard to case, as HTTP requires. With repeated headers the first
// one wins.
std::optional<std::string> LlmRequestLog::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (llm_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string LlmRequestLog::path() const { return target.substr(0, target.find('?')); }

// Holds all state behind FakeLlm. The request handler has only a weak pointer to it and locks that
// for the length of each request.
struct FakeLlm::Impl : std::enable_shared_from_this<FakeLlm::Impl> {
  FakeLlmOptions options;
  std::optional<hs::ServerThread> server;
  std::uint16_t port = 0;

  // Guards the state shared by the server thread and the test's threads. It is not recursive:
  // set_status, remember_signatures, thinking_refusal, check_credentials, oauth and admin take it
  // themselves and must be called without it, while take_reply, output_limit_refusal and
  // token_reply rely on the caller holding it.
  mutable std::mutex mu;
  std::deque<LlmReply> replies;
  std::vector<LlmRequestLog> log;
  std::vector<std::string> bearer_tokens;
  std::optional<std::string> anthropic_key;
  std::map<std::string, std::uint64_t> output_limits;
  // Thinking signatures and redacted data seen in scripted replies; thinking_refusal accepts a
  // replayed block only if its value is in here.
  std::set<std::string> issued_signatures;
  // OAuth side.
  struct Grant {
    // What the authorize step received, kept so that the token step can check the verifier and the
    // redirect against it.
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, Grant> codes;
  std::set<std::string> refresh_tokens;
  std::optional<std::string> authorize_error;
  bool rotate = true;
  // Seconds reported as expires_in. When empty, the field is left out of the token reply.
  std::optional<std::int64_t> lifetime = 3600;
  std::size_t issued = 0;
  // One counter numbers both codes and tokens, so a first login gets code-1 and then at-2 with
  // rt-2.
  std::size_t serial = 0;
  std::uint64_t call_serial = 0;
  std::map<std::string, LlmRouteStats> stats;
  bool keep_bodies = true;

  // Held replies (under mu): requests that reached each gate, the gates
  // released, and the timers of the replies waiting at one.
  std::map<std::string, std::size_t> held;
  std::set<std::string> released;
  std::multimap<std::string, std::shared_ptr<asio::steady_timer>> holds;
  mutable std::condition_variable held_changed;

  // Server thread only.
  std::set<std::shared_ptr<asio::steady_timer>> timers;
  bool shutting_down = false;

  // Waits at `gate` until it is released; false when the fake shuts down.
  asio::awaitable<bool> hold(const std::string& gate) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, options.max_delay);
    bool wait = false;
    {
      std::lock_guard lock(mu);
      // Counted before the released check, so a request that passes straight through an open gate
      // still shows up in wait_held. Check and registration share one lock with release(), so a
      // release either is seen here or finds the timer.
      ++held[gate];
      if (!released.contains(gate) && !shutting_down) {
        holds.emplace(gate, timer);
        wait = true;
      }
    }
    held_changed.notify_all();
    if (!wait) co_return !shutting_down;
    timers.insert(timer);
    (void)co_await timer->async_wait(llm_use_tuple);
    timers.erase(timer);
    {
      std::lock_guard lock(mu);
      // Several requests can wait at one gate, so the entry is found by its own timer and not just
      // by the gate name.
      for (auto [it, end] = holds.equal_range(gate); it != end; ++it) {
        if (it->second == timer) {
          holds.erase(it);
          break;
        }
      }
    }
    co_return !shutting_down;
  }

  // Waits for d, capped at options.max_delay. Unlike in hold(), a cancelled timer here means
  // failure, and the caller then closes the connection without an answer.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, std::min(d, options.max_delay));
    if (shutting_down) co_return false;
    timers.insert(timer);
    auto [ec] = co_await timer->async_wait(llm_use_tuple);
    timers.erase(timer);
    co_return !ec && !shutting_down;
  }

  // Picks the first queued reply that fits, in the order they were added. A reply with an empty
  // path fits any route, the OAuth ones included.
  std::optional<LlmReply> take_reply(std::string_view path) {
    for (auto it = replies.begin(); it != replies.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      LlmReply r = *it;
      // The copy is made first because erase destroys the entry. A reply queued with times 2 is
      // served twice: the count goes 2, 1, 0 and the second use removes it.
      if (--it->times == 0) replies.erase(it);
      return r;
    }
    return std::nullopt;
  }

  void set_status(std::size_t index, unsigned status) {
    std::lock_guard lock(mu);
    // The log may have been cleared while the request was waiting, so the index can lie past its
    // end.
    if (index < log.size()) log[index].status = status;
  }

  // Thinking blocks of a successful Messages reply become valid to replay.
  void remember_signatures(const std::string& body) {
    // Parsing without exceptions lets a scripted body that is not JSON pass through unnoticed,
    // since a discarded value is not an object.
    auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("content") || !parsed["content"].is_array()) return;
    std::lock_guard lock(mu);
    for (const auto& block : parsed["content"]) {
      if (!block.is_object()) continue;
      if (block.value("type", "") == "thinking" && block.contains("signature") && block["signature"].is_string()) {
        issued_signatures.insert(block["signature"].get<std::string>());
      } else if (block.value("type", "") == "redacted_thinking" && block.contains("data") &&
                 block["data"].is_string()) {
        issued_signatures.insert(block["data"].get<std::string>());
      }
    }
  }

  // The Messages API's rule for tool rounds with thinking on.
  std::optional<std::string> thinking_refusal(const json& body) {
    if (!body.is_object() || !body.contains("thinking") || !body["thinking"].is_object()) return std::nullopt;
    if (body["thinking"].value("type", "") == "disabled") return std::nullopt;
    if (!body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    const auto& messages = body["messages"];
    // Walks back to the last assistant message and judges only that one; each path through its
    // checks returns. With user, assistant, user messages it stops at i = 1 and reports
    // "messages.1.content.0".
    for (std::size_t i = messages.size(); i-- > 0;) {
      const auto& m = messages[i];
      if (!m.is_object() || m.value("role", "") != "assistant") continue;
      if (!m.contains("content") || !m["content"].is_array() || m["content"].empty()) return std::nullopt;
      const auto& content = m["content"];
      const bool has_tool_use = std::any_of(content.begin(), content.end(), [](const json& b) {
        return b.is_object() && b.value("type", "") == "tool_use";
      });
      // A final assistant turn without a tool call may be replayed without its thinking block.
      if (!has_tool_use) return std::nullopt;
      const auto& first = content[0];
      const std::string type = first.is_object() ? first.value("type", "") : "";
      const std::string where = "messages." + std::to_string(i) + ".content.0";
      if (type != "thinking" && type != "redacted_thinking") {
        return where + ".type: Expected `thinking` or `redacted_thinking`, but found `" + type +
               "`. When `thinking` is enabled, a final `assistant` message must start with a thinking block "
               "(preceeding the lastmost set of `tool_use` and `tool_result` blocks). We recommend you include "
               "thinking blocks from previous turns. To avoid this requirement, disable `thinking`.";
      }
      // A thinking block is identified by its signature and a redacted one by its data. Both kinds
      // share one set.
      const std::string key = type == "thinking" ? first.value("signature", "") : first.value("data", "");
      std::lock_guard lock(mu);
      if (!issued_signatures.contains(key)) return where + ": Invalid `signature` in `" + type + "` block";
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<hs::Response> check_credentials(const hs::Request& req, Shape shape) {
    std::lock_guard lock(mu);
    const auto path = req.path();
    // The Messages route under /ai-gateway/ is checked by bearer token like the other shapes, not
    // by x-api-key.
    const bool anthropic_native = shape == Shape::Anthropic && !path.starts_with("/ai-gateway/");
    if (anthropic_native) {
      // A missing header is an empty optional, which differs from the key, so it is refused as
      // well. With no key set, any request passes.
      if (anthropic_key && req.header("x-api-key") != std::optional<std::string_view>(*anthropic_key)) {
        return hs::Response::json(401, error_json("authentication_error", "invalid x-api-key"));
      }
      return std::nullopt;
    }
    // An empty list turns the check off. Otherwise one exact match of the whole header value is
    // enough.
    if (bearer_tokens.empty()) return std::nullopt;
    auto auth = req.header("authorization");
    for (const auto& t : bearer_tokens) {
      if (auth && *auth == "Bearer " + t) return std::nullopt;
    }
    return hs::Response::json(401, error_json("authentication_error", "invalid bearer token"));
  }

  static std::string default_body(Shape shape) {
    switch (shape) {
      case Shape::Chat: return FakeLlm::chat_text("ok");
      case Shape::Responses: return FakeLlm::responses_text("ok");
      case Shape::Anthropic: return FakeLlm::anthropic_text("ok");
      case Shape::None: break;
    }
    return "";
  }

  // A request for more output tokens than its model takes, refused in the
  // words of the service behind the route. Called with `mu` held.
  std::optional<hs::Response> output_limit_refusal(const hs::Request& req) {
    if (output_limits.empty()) return std::nullopt;
    const std::string path(req.path());
    const Shape shape = shape_of(path);
    if (shape == Shape::None) return std::nullopt;
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    std::string model = body.value("model", "");
    const bool serving = path.starts_with("/serving-endpoints/");
    // Serving endpoints name the model in the path. The prefix has 19 characters and the suffix
    // 12, so "/serving-endpoints/m1/invocations" with 33 leaves 2, giving "m1".
    if (serving) model = path.substr(19, path.size() - 19 - std::string_view("/invocations").size());
    auto limit = output_limits.find(model);
    if (limit == output_limits.end()) return std::nullopt;
    std::string member;
    // If several of these members are present, the last one in this list is used. Negative and
    // fractional values are ignored.
    for (const char* name : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
      if (body.contains(name) && body[name].is_number_unsigned()) member = name;
    }
    // Asking for exactly the limit is allowed: with a limit of 100, 100 passes and 101 is refused.
    if (member.empty() || body[member].get<std::uint64_t>() <= limit->second) return std::nullopt;
    const std::string asked = std::to_string(body[member].get<std::uint64_t>());
    const std::string most = std::to_string(limit->second);
    // The wording follows the model's maker, not only the route, so a Claude model behind another
    // service still gets the Anthropic phrasing.
    const bool anthropic_words = shape == Shape::Anthropic || model.starts_with("anthropic/") ||
                                 (serving && model.find("claude") != std::string::npos);
    const std::string message =
        anthropic_words ? member + ": " + asked + " > " + most +
                              ", which is the maximum allowed number of output tokens for " + model
                        : member + " is too large: " + asked + ". This model supports at most " + most +
                              (shape == Shape::Responses ? " output tokens" : " completion tokens") +
                              ", whereas you provided " + asked + ".";
    const std::string upstream =
        anthropic_words ? error_json("invalid_request_error", message)
                        : json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", member},
                                          {"code", "invalid_value"}}}}
                              .dump();
    if (path.starts_with("/api/v1/")) {  // OpenRouter passes the upstream answer on whole
      return hs::Response::json(
          400, json{{"error", {{"code", 400}, {"message", "Provider returned error"},
                               {"metadata", {{"provider_name", anthropic_words ? "Anthropic" : "OpenAI"},
                                             {"raw", upstream}}}}}}
                   .dump());
    }
    if (serving) return hs::Response::json(400, json{{"error_code", "BAD_REQUEST"}, {"message", message}}.dump());
    return hs::Response::json(400, upstream);
  }

  // A model request that breaks a provider's documented rule: the refusal.
  std::optional<llm_rules::Refusal> strict_refusal(const hs::Request& req, llm_rules::Flavor flavor) {
    if (!options.strict || flavor == llm_rules::Flavor::None || req.method != "POST") return std::nullopt;
    auto body = json::parse(req.body, nullptr, false);
    // A body that is not JSON is no rule violation here; handle() answers it with its own 400
    // unless a scripted reply comes first.
    if (body.is_discarded()) return std::nullopt;
    return llm_rules::check(flavor, body, req.body, llm_rules::Limits{options.context_window});
  }

  asio::awaitable<hs::Response> handle(hs::Request req) {
    // Admin calls return before logging, so they neither appear in requests() nor use up scripted
    // replies.
    if (req.path().starts_with("/_admin/")) co_return admin(req);
    const llm_rules::Flavor flavor = llm_rules::flavor_of(req.path());
    auto refusal = strict_refusal(req, flavor);
    std::size_t index = 0;
    std::optional<LlmReply> scripted;
    std::optional<hs::Response> refused;
    {
      std::lock_guard lock(mu);
      // Index and append share one lock, so the index belongs to this request even when others
      // arrive. The status starts at 0 and stays 0 if the connection is dropped.
      index = log.size();
      log.push_back(LlmRequestLog{req.method, req.target, req.headers, keep_bodies ? req.body : std::string(), 0,
                                  req.peer});
      if (flavor != llm_rules::Flavor::None) {
        auto& route = stats[std::string(req.path())];
        route.path = std::string(req.path());
        ++route.requests;
        if (refusal) {
          ++route.refused;
          // Only the first 8 refusal texts per route are kept, while the counter goes on. Output
          // limit refusals are not counted here.
          if (route.refusals.size() < 8) route.refusals.push_back(refusal->body);
        }
      }
      if (!refusal) {
        refused = output_limit_refusal(req);
        // Writes the entry directly because set_status would lock the mutex a second time. A
        // refused request leaves the scripted queue untouched for the next one.
        if (refused) log[index].status = refused->status;
        else scripted = take_reply(req.path());
      }
    }
    if (refusal) {
      set_status(index, refusal->status);
      co_return hs::Response::json(refusal->status, refusal->body);
    }
    if (refused) co_return std::move(*refused);
    const Shape shape = shape_of(req.path());

    // Scripted replies go first, so a test can replace an OAuth answer too.
    if (!scripted && req.path().starts_with("/oidc/")) {
      hs::Response r = oauth(req);
      set_status(index, r.status);
      co_return r;
    }
    if (scripted) {
      // Both waits run after the mutex was released; holding it across them would block the other
      // requests and the test. The delay runs before the gate, and shutdown during either closes
      // the connection.
      if (scripted->delay.count() > 0 && !co_await sleep(scripted->delay)) {
        co_return hs::Response::raw_bytes("", hs::Response::After::close);
      }
      if (!scripted->hold.empty() && !co_await hold(scripted->hold)) {
        co_return hs::Response::raw_bytes("", hs::Response::After::close);
      }
      if (scripted->drop) co_return hs::Response::raw_bytes("", hs::Response::After::close);
      if (scripted->stall_mid_body) {
        set_status(index, 0);
        // Sends the headers and half the body and then keeps the connection open, so the client's
        // own timeout has to end the exchange.
        co_return hs::Response::raw_bytes(raw_response(*scripted, true), hs::Response::After::hang);
      }
      set_status(index, scripted->status);
      // Stored before the reply goes out, so the client's next request can already replay the
      // signatures.
      if (scripted->status >= 200 && scripted->status < 300 && shape == Shape::Anthropic) {
        remember_signatures(scripted->body);
      }
      if (scripted->declared_length) {
        co_return hs::Response::raw_bytes(raw_response(*scripted, false), hs::Response::After::close);
      }
      hs::Response r = hs::Response::text(scripted->status, scripted->body, scripted->content_type);
      for (const auto& h : scripted->headers) r.headers.push_back(h);
      co_return r;
    }

    if (shape == Shape::None || req.method != "POST") {
      set_status(index, 404);
      co_return hs::Response::json(404, error_json("not_found_error", "no such route"));
    }
    // Scripted replies have returned by now, so they are served whatever credentials the request
    // carries.
    if (auto refused = check_credentials(req, shape)) {
      set_status(index, refused->status);
      co_return std::move(*refused);
    }
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      set_status(index, 400);
      co_return hs::Response::json(400, error_json("invalid_request_error", "body is not JSON"));
    }
    if (shape == Shape::Anthropic) {
      if (auto refusal = thinking_refusal(body)) {
        set_status(index, 400);
        co_return hs::Response::json(400, error_json("invalid_request_error", *refusal));
      }
    }
    if (options.model) {
      if (options.model_delay.count() > 0 && !co_await sleep(options.model_delay)) {
        co_return hs::Response::raw_bytes("", hs::Response::After::close);
      }
      std::string answer;
      {
        std::lock_guard lock(mu);
        // The lock covers call_serial, which is shared by all model requests.
        answer = llm_model::reply(flavor, body, llm_rules::estimated_tokens(req.body), call_serial);
      }
      set_status(index, 200);
      co_return hs::Response::json(200, answer);
    }
    set_status(index, 200);
    co_return hs::Response::json(200, default_body(shape));
  }

  static std::map<std::string, std::string> form_of(std::string_view text) {
    std::map<std::string, std::string> out;
    // When a key is repeated, the last value replaces the earlier ones.
    for (auto& [k, v] : platform::url::parse_form_query(text)) out[k] = v;
    return out;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  hs::Response token_reply(bool with_refresh) {
    ++serial;
    json reply{{"access_token", "at-" + std::to_string(serial)}, {"token_type", "Bearer"}};
    // The refresh token is registered before it is sent, so the grant below accepts it later.
    if (with_refresh) {
      const std::string rt = "rt-" + std::to_string(serial);
      refresh_tokens.insert(rt);
      reply["refresh_token"] = rt;
    }
    if (lifetime) reply["expires_in"] = *lifetime;
    ++issued;
    return hs::Response::json(200, reply.dump());
  }

  hs::Response oauth(const hs::Request& req) {
    const auto path = req.path();
    std::lock_guard lock(mu);
    if (path == "/oidc/.well-known/oauth-authorization-server" && req.method == "GET") {
      return hs::Response::json(200, json{{"authorization_endpoint", base() + "/oidc/v1/authorize"},
                                          {"token_endpoint", base() + "/oidc/v1/token"},
                                          {"issuer", base() + "/oidc"}}
                                         .dump());
    }
    if (path == "/oidc/v1/authorize" && req.method == "GET") {
      auto q = form_of(req.query().value_or(""));
      const std::string redirect = q["redirect_uri"];
      // The stored redirect does not include the added "/?", so the token request must send the
      // same redirect_uri as the authorize request did.
      std::string location = redirect + "/?";
      if (authorize_error) {
        location += "error=" + platform::url::percent_encode(*authorize_error);
      } else {
        // Consent is granted at once, with no login page: the redirect carries the code straight
        // back to the client.
        const std::string code = "code-" + std::to_string(++serial);
        codes[code] = Grant{q["code_challenge"], redirect};
        location += "code=" + code + "&state=" + platform::url::percent_encode(q["state"]);
      }
      hs::Response r = hs::Response::text(302, "");
      r.headers.emplace_back("Location", location);
      return r;
    }
    if (path == "/oidc/v1/token" && req.method == "POST") {
      auto f = form_of(req.body);
      auto refuse = [](std::string why) {
        return hs::Response::json(400, json{{"error", "invalid_grant"}, {"error_description", why}}.dump());
      };
      if (f["client_id"] != "databricks-cli") return refuse("unknown client");
      if (f["grant_type"] == "authorization_code") {
        auto it = codes.find(f["code"]);
        if (it == codes.end()) return refuse("unknown code");
        // This is the PKCE check with SHA-256: the base64url digest of the verifier must equal the
        // challenge from the authorize step.
        const auto digest = platform::crypto::sha256(f["code_verifier"]);
        if (platform::base64::encode_url(std::span<const std::uint8_t>(digest.data(), digest.size())) !=
            it->second.challenge) {
          return refuse("code_verifier does not match");
        }
        if (f["redirect_uri"] != it->second.redirect_uri) return refuse("redirect_uri mismatch");
        // The code is spent only after all checks have passed. A failed exchange leaves it valid,
        // while a second successful one is impossible.
        codes.erase(it);
        return token_reply(true);
      }
      if (f["grant_type"] == "refresh_token") {
        if (!refresh_tokens.contains(f["refresh_token"])) return refuse("unknown refresh token");
        // With rotation the old refresh token dies and the reply carries a new one. Without it the
        // old one stays valid and the reply has no refresh_token.
        if (rotate) refresh_tokens.erase(f["refresh_token"]);
        return token_reply(rotate);
      }
      return refuse("unsupported grant");
    }
    return hs::Response::json(404, error_json("not_found_error", "no such route"));
  }

  hs::Response admin(const hs::Request& req) {
    const auto path = req.path();
    // An empty body counts as {}, so GET calls and a bare reset pass the JSON check.
    auto body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded()) return hs::Response::json(400, R"({"error":"bad json"})");
    std::lock_guard lock(mu);
    if (path == "/_admin/reply" && req.method == "POST") {
      LlmReply r;
      r.path = body.value("path", "");
      r.times = body.value("times", std::size_t{1});
      r.status = body.value("status", 200u);
      r.body = body.value("body", "");
      r.content_type = body.value("content_type", "application/json");
      r.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
      r.drop = body.value("drop", false);
      r.stall_mid_body = body.value("stall_mid_body", false);
      if (body.contains("declared_length")) r.declared_length = body["declared_length"].get<std::uint64_t>();
      if (body.contains("headers") && body["headers"].is_object()) {
        for (const auto& [k, v] : body["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
      }
      replies.push_back(std::move(r));
      return hs::Response::json(200, "{}");
    }
    if (path == "/_admin/bearer" && req.method == "POST") {
      bearer_tokens = body.value("tokens", std::vector<std::string>{});
      return hs::Response::json(200, "{}");
    }
    if (path == "/_admin/reset" && req.method == "POST") {
      // Clears only these five. Output limits, OAuth state, known signatures and released gates
      // survive a reset.
      replies.clear();
      log.clear();
      bearer_tokens.clear();
      anthropic_key.reset();
      stats.clear();
      return hs::Response::json(200, "{}");
    }
    if (path == "/_admin/stats" && req.method == "GET") {
      json out = json::array();
      for (const auto& [name, route] : stats) {
        out.push_back(json{{"path", name}, {"requests", route.requests}, {"refused", route.refused},
                           {"refusals", route.refusals}});
      }
      return hs::Response::json(200, out.dump());
    }
    if (path == "/_admin/requests" && req.method == "GET") {
      json out = json::array();
      for (const auto& r : log) {
        json headers = json::array();
        for (const auto& [k, v] : r.headers) headers.push_back(json::array({k, v}));
        out.push_back(json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body},
                           {"status", r.status}});
      }
      return hs::Response::json(200, out.dump());
    }
    return hs::Response::json(404, R"({"error":"no such admin route"})");
  }
};

FakeLlm::FakeLlm(FakeLlmOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  hs::Options o;
  o.address = "127.0.0.1";
  o.port = options.port;
  if (options.tls_certificate_file && options.tls_private_key_file)
    o.tls = hs::TlsIdentity{*options.tls_certificate_file, *options.tls_private_key_file};
  // Impl owns the server and the server owns the handler, so a shared pointer in the handler would
  // form a cycle and keep both alive.
  std::weak_ptr<Impl> weak = impl_;
  auto server = hs::ServerThread::start(o, [weak](hs::Request req) -> asio::awaitable<hs::Response> {
    auto self = weak.lock();
    if (!self) co_return hs::Response::raw_bytes("", hs::Response::After::close);
    co_return co_await self->handle(std::move(req));
  });
  if (!server) throw std::runtime_error("fake llm: " + server.error());
  // Takes the port from the running server and not from the options, because url() and the OAuth
  // endpoints must name the one really in use.
  impl_->port = server->port();
  impl_->server.emplace(std::move(*server));
}

FakeLlm::~FakeLlm() {
  auto& im = *impl_;
  std::promise<void> done;
  auto fut = done.get_future();
  // shutting_down and timers are used on the server thread, so the change is posted there. The
  // flag is set before the cancels so that woken requests see it and give up. The references to
  // local variables stay valid because wait() blocks until the task has run; destroying the object
  // on the server thread itself would therefore hang.
  asio::post(im.server->executor(), [&] {
    im.shutting_down = true;
    for (const auto& t : im.timers) t->cancel();
    done.set_value();
  });
  fut.wait();
  im.server->stop();
}

std::uint16_t FakeLlm::port() const { return impl_->port; }
std::string FakeLlm::url() const {
  return std::string(impl_->options.tls_certificate_file ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

void FakeLlm::add_reply(LlmReply reply) {
  std::lock_guard lock(impl_->mu);
  // A count of zero would wrap around when take_reply decrements it, and the reply would stay
  // queued almost forever.
  if (reply.times == 0) return;
  impl_->replies.push_back(std::move(reply));
}

// A released gate stays open, so calling this before the request arrives works too, and later
// requests pass without waiting.
void FakeLlm::release(const std::string& gate) {
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  {
    std::lock_guard lock(impl_->mu);
    impl_->released.insert(gate);
    for (auto [it, end] = impl_->holds.equal_range(gate); it != end; ++it) waiting.push_back(it->second);
  }
  // Cancelling on the server thread matters: a request that has registered its timer but not yet
  // begun to wait would miss an early cancel. The copied pointers keep the timers alive until
  // then.
  for (auto& timer : waiting) asio::post(impl_->server->executor(), [timer] { timer->cancel(); });
}

// Blocks until at least one request has reached the gate and returns false if the deadline passes
// first. It lets a test act while a reply is known to be pending.
bool FakeLlm::wait_held(const std::string& gate, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->held_changed.wait_for(lock, deadline, [&] {
    auto it = impl_->held.find(gate);
    return it != impl_->held.end() && it->second > 0;
  });
}

// Affects only replies still queued. A request already delayed or held works on its own copy.
void FakeLlm::clear_replies() {
  std::lock_guard lock(impl_->mu);
  impl_->replies.clear();
}

void FakeLlm::set_bearer_tokens(std::vector<std::string> tokens) {
  std::lock_guard lock(impl_->mu);
  impl_->bearer_tokens = std::move(tokens);
}

void FakeLlm::set_anthropic_key(std::optional<std::string> key) {
  std::lock_guard lock(impl_->mu);
  impl_->anthropic_key = std::move(key);
}

// The name must equal the request's model member, or the endpoint name in the path for serving
// endpoints. A second call for the same model replaces the limit.
void FakeLlm::set_max_output_tokens(std::string model, std::uint64_t limit) {
  std::lock_guard lock(impl_->mu);
  impl_->output_limits[std::move(model)] = limit;
}

// While set, the authorize step redirects with this error and issues no code; an empty value
// brings back normal logins.
void FakeLlm::set_authorize_error(std::optional<std::string> error) {
  std::lock_guard lock(impl_->mu);
  impl_->authorize_error = std::move(error);
}

void FakeLlm::set_refresh_rotation(bool rotate) {
  std::lock_guard lock(impl_->mu);
  impl_->rotate = rotate;
}

void FakeLlm::set_token_lifetime(std::optional<std::int64_t> expires_in) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = expires_in;
}

// Makes a token valid without a login, so a test can start from stored credentials.
void FakeLlm::add_refresh_token(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_tokens.insert(std::move(token));
}

// Counts successful token replies of both grants, which shows whether a client refreshed more
// often than needed.
std::size_t FakeLlm::tokens_issued() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

// Returns a copy, so the caller can read it while new requests arrive. Entries still being
// answered show status 0.
std::vector<LlmRequestLog> FakeLlm::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void FakeLlm::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::vector<LlmRouteStats> FakeLlm::route_stats() const {
  std::lock_guard lock(impl_->mu);
  std::vector<LlmRouteStats> out;
  for (const auto& [path, route] : impl_->stats) out.push_back(route);
  return out;
}

// Applies to requests logged from now on; bodies already stored stay. The rule checks read the
// request itself and work either way.
void FakeLlm::set_keep_bodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep_bodies = keep;
}

// The usage numbers are fixed and do not follow the text. The text must be valid UTF-8, because
// dump() throws otherwise; the same holds for the two builders below.
std::string FakeLlm::chat_text(std::string_view text, std::string_view finish_reason) {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"choices", json::array({json{{"index", 0},
                                            {"finish_reason", finish_reason},
                                            {"message", {{"role", "assistant"}, {"content", text}}}}})},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}}}
      .dump();
}

std::string FakeLlm::responses_text(std::string_view text) {
  return json{{"id", "resp-fake"},
              {"status", "completed"},
              {"output", json::array({json{{"type", "message"},
                                           {"role", "assistant"},
                                           {"content", json::array({json{{"type", "output_text"}, {"text", text}}})}}})},
              {"usage", {{"input_tokens", 3}, {"output_tokens", 1}, {"total_tokens", 4}}}}
      .dump();
}

std::string FakeLlm::anthropic_text(std::string_view text) {
  return json{{"id", "msg-fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}
      .dump();
}

}  // namespace tw_test
