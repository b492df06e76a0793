#pragma once
// Token sources: where the bearer token of a model call comes from. A static
// key, or (for a Databricks workspace without a configured token) an OAuth
// login with a token cache shared by every agent process of the user.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw_agent/types.hpp"

namespace tw_agent::auth {

using TokenResult = std::expected<std::string, types::AgentError>;

// Shared (std::shared_ptr) by every task that needs a token; may be called
// by several tasks at once.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A usable access token, refreshing or logging in when it has to.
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

}  // namespace tw_agent::auth
