/*
 * Supplies default token calls that both end in the source's own bearer, and a fixed source whose
 * bearer yields its key.
 */
#include "tw_agent/provider/token_source.hpp"

namespace tw_agent::auth {

boost::asio::awaitable<TokenResult> TokenSource::bearer_no_browser() { co_return co_await bearer(); }

boost::asio::awaitable<TokenResult> TokenSource::refresh_now(std::string /*rejected*/) {
  co_return co_await bearer();
}

boost::asio::awaitable<TokenResult> StaticTokenSource::bearer() { co_return token_; }

}  // namespace tw_agent::auth
