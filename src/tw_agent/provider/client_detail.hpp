#pragma once
// Internals shared by the LLM client's source files.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "platform/net/http.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_agent/provider/client.hpp"

namespace tw_agent::llm::detail {

inline constexpr std::string_view kLogTarget = "tw_agent::llm";

// Which status rules and log texts a POST loop follows.
enum class LoopKind { Standard, OpenRouter };

// The retry loop: at most three attempts, per-attempt timeouts that double
// after a timeout, jittered waits on `clock`, the status table of `kind`.
boost::asio::awaitable<Result<platform::json::Document>> post(platform::http::Client& client,
                                                             platform::rt::Clock& clock, LoopKind kind, std::string url,
                                                             const nlohmann::json& body, Duration base_timeout,
                                                             platform::http::Headers auth_headers);

// The first 4096 bytes of a failed reply as UTF-8 (invalid bytes replaced);
// read failures end the reading quietly.
boost::asio::awaitable<std::string> read_error_body(platform::http::Response& response);

// base_url without trailing "/".
std::string base_url(const Config& config);

boost::asio::awaitable<void> backoff_with_jitter(platform::rt::Clock& clock, unsigned retry_index);

}  // namespace tw_agent::llm::detail
