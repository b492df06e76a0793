#pragma once
// Token sources: where the bearer token of a model call comes from. A static
// key, or (for a Databricks workspace without a configured token) an OAuth
// login with a token cache shared by every agent process of the user.
//
// Processes that share the cache refresh one at a time: an advisory lock on
// a file beside the cache (the kernel releases it when its holder dies) is
// held around each refresh only. Under it the cache is read again; a token
// another process refreshed meanwhile is used as it is, else the newest
// refresh token in the file is spent and the new pair written before the
// lock goes. The server rotates refresh tokens and takes one used twice as
// stolen, so a refresh token is never spent by two processes.
//
// Only the browser login of `tw-agent auth databricks` opens a browser: a
// source with no usable login fails at once with an LlmAuth error that says
// what restores it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net/http_server.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_agent/types.hpp"

namespace tw_agent::auth {

using TokenResult = std::expected<std::string, types::AgentError>;

// Shared (std::shared_ptr) by every task that needs a token; may be called
// by several tasks at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A usable access token, refreshing it when it has to.
  virtual boost::asio::awaitable<TokenResult> bearer() = 0;
  // Like bearer, but never opens a browser.
  virtual boost::asio::awaitable<TokenResult> bearer_no_browser();
  // A token to use instead of `rejected`, which the server just refused.
  virtual boost::asio::awaitable<TokenResult> refresh_now(std::string rejected);
};

// One fixed key; refresh_now hands out the same key again.
class StaticTokenSource final : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<TokenResult> bearer() override;

 private:
  std::string token_;
};

// OAuth settings of one workspace.
struct PkceOAuthConfig {
  std::string discovery_url;
  std::string client_id;
  std::vector<std::string> scopes;
  std::string cache_namespace;
  std::optional<std::filesystem::path> cache_dir;  // none: ~/.config/tw-agent/oauth
  friend bool operator==(const PkceOAuthConfig&, const PkceOAuthConfig&) = default;
};

// One token set as the token endpoint gave it.
struct CachedToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  friend bool operator==(const CachedToken&, const CachedToken&) = default;
};

struct OidcEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

// Usable: no expiry, or more than 60 s left at `now` (Unix seconds).
bool is_usable(const CachedToken& token, std::uint64_t now);
// Lower-case hex SHA-256 of "discovery_url|client_id|scope,scope".
std::string cache_key(const PkceOAuthConfig& config);
// The cache file text: one member per line, two-space indent, no final newline.
std::string format_cache(const CachedToken& token);
// The token of a cache file; nothing for anything unusable (missing, a link,
// not a regular file, not ours, bad JSON, a member given twice). Loose mode
// bits are reset to 0600 first.
std::optional<CachedToken> read_cache(const std::filesystem::path& path);
// A token endpoint reply to a token; `previous` is kept when the reply
// names no refresh token.
std::expected<CachedToken, types::AgentError> token_from_response(const nlohmann::json& reply,
                                                                  std::optional<std::string> previous,
                                                                  std::uint64_t now);

// ---- browser login pieces

struct PkcePair {
  std::string verifier;   // 64 characters
  std::string challenge;  // 43 characters
};
std::expected<PkcePair, types::AgentError> pkce_pair();
std::expected<std::string, types::AgentError> random_state();

inline constexpr std::string_view kSuccessPage = "<h2>Tarnwick: signed in</h2><p>You can close this window.</p>";
inline constexpr std::string_view kFailurePage =
    "<h2>Tarnwick auth failed</h2><p>You can close this window and try again.</p>";

struct CallbackOutcome {
  std::variant<std::string, types::AgentError> result;  // the code, or a failure text (as Llm detail)
  bool ok() const { return result.index() == 0; }
  const std::string& code() const { return std::get<0>(result); }
  std::string failure() const { return ok() ? std::string() : std::get<1>(result).detail(); }
  std::string_view page() const { return ok() ? kSuccessPage : kFailurePage; }
};
CallbackOutcome callback_outcome(const std::map<std::string, std::string>& query, std::string_view expected_state);

// The redirect listener's one delivery: the first request to "/" takes the
// sender; later requests still get their page.
struct CallbackSlot {
  std::optional<platform::rt::OneshotSender<CallbackOutcome>> sender;
  std::string expected_state;
};
platform::http_server::Handler callback_handler(std::shared_ptr<CallbackSlot> slot);

// The authorization URL of the login. An endpoint that has a query of its
// own keeps it; the login's parameters follow after "&".
std::string authorization_url(const PkceOAuthConfig& config, const OidcEndpoints& endpoints,
                              std::string_view redirect_uri, std::string_view state, std::string_view challenge);

// Opens a URL in the user's browser (xdg-open, detached, result ignored).
void open_in_browser(const std::string& url);

struct OAuthOptions {
  platform::rt::Clock* clock = nullptr;  // expiry checks and time-outs; the real clock when null
  // Base of the cache when the configuration names none; default $HOME/.config/tw-agent/oauth.
  std::optional<std::filesystem::path> default_cache_base;
  std::function<void(const std::string& url)> open_browser;  // default open_in_browser
  std::function<void(const std::string& text)> print;         // default: standard error
  std::chrono::seconds callback_wait{60};
  std::chrono::seconds exchange_timeout{30};  // one request: discovery, refresh or code exchange
  // All a token call may spend on a refresh: the wait for another process's
  // refresh, then discovery and the refresh with their retries. Calls of
  // this process that wait for a refresh under way share its budget and,
  // when it fails, its failure: one refresh costs the process one budget.
  std::chrono::seconds refresh_budget{60};
  // A request goes out only with this much of the budget left to wait for
  // its answer: a refresh whose answer is never read may have rotated the
  // login away.
  std::chrono::milliseconds answer_time{std::chrono::seconds(10)};
};

// The LlmAuth texts of a source without a usable login.
inline constexpr std::string_view kNoLoginText = "no Databricks login yet: run `tw-agent auth databricks`";
inline constexpr std::string_view kLoginLostText =
    "the Databricks login has expired or was revoked: run `tw-agent auth databricks`";

// OAuth with PKCE against one workspace, with the token cached in memory
// and in a file shared by every process of the user.
class PkceOAuthTokenSource final : public TokenSource {
 public:
  static std::expected<std::shared_ptr<PkceOAuthTokenSource>, types::AgentError> create(
      boost::asio::any_io_executor executor, PkceOAuthConfig config, OAuthOptions options = {});

  // Never opens a browser (bearer_no_browser is the same).
  boost::asio::awaitable<TokenResult> bearer() override;
  boost::asio::awaitable<TokenResult> refresh_now(std::string rejected) override;
  // Discovery, the browser flow, then the cache; never looks at a cached token.
  boost::asio::awaitable<std::expected<void, types::AgentError>> interactive_login();

  const std::filesystem::path& cache_path() const;
  // The lock file beside the cache: the key with ".lock".
  const std::filesystem::path& lock_path() const;
  std::optional<CachedToken> in_memory() const;

  struct Impl;
  explicit PkceOAuthTokenSource(std::unique_ptr<Impl> impl);
  ~PkceOAuthTokenSource() override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw_agent::auth
