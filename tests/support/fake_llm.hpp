#pragma once
// A loopback LLM provider for tests: Anthropic Messages ("/v1/messages"),
// OpenAI-compatible Chat Completions ("/chat/completions") and Responses
// ("/responses") under any base path (so "/api/v1/chat/completions" serves
// OpenRouter), Databricks serving ("/serving-endpoints/{model}/invocations")
// and the AI gateway ("/ai-gateway/anthropic/v1/messages",
// "/ai-gateway/openai/v1/responses", "/ai-gateway/mlflow/v1/chat/completions").
//
// Without a script every route answers a short successful reply of its
// shape ("ok"). Scripted replies are served first, in the order added, to
// the requests whose path they name; they can set any status, headers
// (Retry-After), body, a delay before the status line, a hold until the test
// releases it (so the test acts while a call is out, without timing it), a
// stall in the middle of the body, a false Content-Length or a dropped
// connection. Every request is logged raw. Credentials can be checked (x-api-key, bearer tokens).
//
// Like the real Messages API, a request with thinking enabled whose last
// assistant message holds tool_use blocks must begin that message with the
// thinking blocks the provider issued (signature unchanged); otherwise it is
// refused with 400 invalid_request_error.
//
// A model can be given its own output-token limit: a request asking for more
// ("max_tokens", "max_completion_tokens" or "max_output_tokens") is refused
// with 400 in the words of the service behind the route (Anthropic's or
// OpenAI's, wrapped the way OpenRouter and Databricks serving pass them on),
// before any scripted reply is taken.
//
// It is also a Databricks workspace's OAuth side: OIDC discovery
// ("/oidc/.well-known/oauth-authorization-server"), an authorize endpoint
// ("/oidc/v1/authorize") that redirects to the redirect_uri with a code and
// the state (or with an error), and a token endpoint ("/oidc/v1/token") that
// checks S256(code_verifier), the redirect_uri and the client id, and serves
// refresh grants with or without rotation.
//
// Strict by default: every request to a model route is first checked by the
// rules the providers document (support/fake_llm_rules.hpp) and a broken one
// is refused with a 400 in the provider's own words, before any scripted
// reply is taken. With a context window, a request whose input and output
// allowance exceed it is refused the same way, and default replies report
// the fake's token count as their input usage. The stand-in model
// (support/fake_llm_model.hpp) answers unscripted requests like a model
// that works with tools, reporting the fake's token count as its input usage.
//
// It runs on its own io thread; every method here is thread-safe. The
// tw-fake-llm program serves the same controls under "/_admin/".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw_test {

struct LlmRequestLog {
  std::string method;
  std::string target;  // path with query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned status = 0;  // 0 when the connection was dropped or stalled
  std::string peer;     // the client's address and port: one per connection

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::string path() const;
};

struct LlmReply {
  std::string path;  // exact request path (no query); empty: any request
  std::size_t times = 1;
  unsigned status = 200;
  std::string body;  // the answer body
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Retry-After, ...)
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the status line
  // Held after the delay until release(hold) is called (at most the
  // options' max_delay), so a test can act while the call is out.
  std::string hold;
  bool drop = false;                   // close the connection without answering
  bool stall_mid_body = false;         // status, headers and half the body, then nothing more
  // Announce this Content-Length instead of the real one; the connection
  // closes after the real body (or stays silent when larger than it and
  // `stall_mid_body` is set).
  std::optional<std::uint64_t> declared_length;
};

struct FakeLlmOptions {
  std::uint16_t port = 0;
  std::chrono::milliseconds max_delay{std::chrono::seconds(30)};  // cap of scripted delays
  // PEM files: serve https instead of http.
  std::optional<std::string> tls_certificate_file;
  std::optional<std::string> tls_private_key_file;
  bool strict = true;                  // check every model request by the providers' rules
  std::uint64_t context_window = 0;    // tokens; 0: no window check
  bool model = false;                  // unscripted requests answered by the stand-in model
  std::chrono::milliseconds model_delay{0};  // before each stand-in answer
};

// Requests and refusals of one route (path) so far.
struct LlmRouteStats {
  std::string path;
  std::size_t requests = 0;
  std::size_t refused = 0;                // refused by a provider rule
  std::vector<std::string> refusals;      // the first few refusal bodies
};

class FakeLlm {
 public:
  explicit FakeLlm(FakeLlmOptions options = {});  // throws std::runtime_error when it cannot listen
  ~FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (https with TLS)

  void add_reply(LlmReply reply);
  void clear_replies();
  // Bearer routes answer 401 unless "Authorization: Bearer T" names one of these (empty: no check).
  void set_bearer_tokens(std::vector<std::string> tokens);
  // Anthropic routes answer 401 unless "x-api-key" equals this (none: no check).
  void set_anthropic_key(std::optional<std::string> key);
  // The most output tokens `model` accepts (the body's "model", or the
  // Databricks serving URL's).
  void set_max_output_tokens(std::string model, std::uint64_t limit);

  // OAuth side.
  void set_authorize_error(std::optional<std::string> error);  // redirect with error=... instead of a code
  void set_refresh_rotation(bool rotate);                      // refresh replies carry a new refresh token
  void set_token_lifetime(std::optional<std::int64_t> expires_in);  // "expires_in" of token replies (default 3600)
  void add_refresh_token(std::string token);                   // a refresh token the endpoint accepts
  std::size_t tokens_issued() const;                           // successful token replies so far

  // Lets every reply held at `gate` go, now and from now on.
  void release(const std::string& gate);
  // Waits until a request has been held at `gate`; false when none was
  // within `deadline`.
  bool wait_held(const std::string& gate, std::chrono::milliseconds deadline) const;

  std::vector<LlmRequestLog> requests() const;
  void clear_requests();
  std::vector<LlmRouteStats> route_stats() const;
  // Keep request bodies in the log (on by default); off for long runs.
  void set_keep_bodies(bool keep);

  // Reply bodies in the shapes the client parses.
  static std::string chat_text(std::string_view text, std::string_view finish_reason = "stop");
  static std::string responses_text(std::string_view text);
  static std::string anthropic_text(std::string_view text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw_test
