#pragma once
// The agent's core memory for a new session: the private, encrypted "core"
// engram on the relay, rendered as the "core-memory" standing section. A
// relay that cannot be asked (or answers nonsense) gives no section at all,
// so an outage is never mistaken for an empty memory.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "nostr/keys.hpp"
#include "tw_harness/relay/rest.hpp"

namespace tw_harness::engram_fetch {

inline constexpr std::string_view kNoCoreMemory =
    "No core memory found. Use `tw mem set core \"\u2026\"` to create one (it will hold your identity, rules, and "
    "goals across sessions). Ask your user about yourself.";

// The memory text (absent: no core memory exists) from the relay's answer,
// or an error text.
std::expected<std::optional<std::string>, std::string> decode_core_body(const nlohmann::json& results,
                                                                        const nostr::SecretKey& agent,
                                                                        const nostr::PublicKey& owner);

// The relay query for the core record, decoded.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> fetch_core_body(
    const relay::RestClient& rest, const nostr::SecretKey& agent, const nostr::PublicKey& owner);

// The "core-memory" section, the no-memory notice in that section, or
// nothing after a logged warning. The caller bounds it in time.
boost::asio::awaitable<std::optional<std::string>> build_core_section(const relay::RestClient& rest,
                                                                      const nostr::SecretKey& agent,
                                                                      const nostr::PublicKey& owner);

}  // namespace tw_harness::engram_fetch
