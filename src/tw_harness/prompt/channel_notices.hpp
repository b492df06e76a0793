#pragma once
// Chat messages the harness itself writes into channels under the agent's
// identity: the failure notice when a batch was given up, and the setup nudge
// answering a mention while the agent is not yet set up.
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/relay/rest.hpp"

namespace tw_harness::channel_notices {

inline constexpr std::chrono::seconds kRecipientLookupLimit{3};
inline constexpr std::chrono::seconds kFailureNoticeSubmitLimit{5};

// The keys to p-tag in the channel: `mentioned` plus, in a two-person direct
// message, the other member. A lookup that fails, times out or answers
// something other than an array leaves `mentioned` unchanged. Never fails.
boost::asio::awaitable<std::vector<std::string>> recipient_pubkeys(
    const relay::RestClient& rest, const nostr::SecretKey& agent, const platform::uuid::Uuid& channel,
    std::vector<std::string> mentioned, platform::rt::Clock& clock = platform::rt::real_clock());

// Posts `text` in the channel (in the thread of `root` when it is a valid id,
// replying to `parent` when that is valid too). Every failure is logged.
boost::asio::awaitable<void> post_failure_notice(const relay::RestClient& rest, const nostr::SecretKey& agent,
                                                 const platform::uuid::Uuid& channel, std::string text,
                                                 std::optional<std::string> root, std::optional<std::string> parent,
                                                 platform::rt::Clock& clock = platform::rt::real_clock());

// Replies to a mention with the nudge text, at the mention's thread root or
// under the mention itself, tagging the effective author (and a DM partner)
// and publishing over the relay connection. Errors start with "invalid root
// event id: ", "failed to build setup nudge: ", "failed to sign setup nudge: "
// or "failed to publish setup nudge: ".
boost::asio::awaitable<std::expected<void, std::string>> publish_setup_nudge(
    relay::RelayEventPublisher& publisher, const relay::RestClient& rest, const nostr::SecretKey& agent,
    const platform::uuid::Uuid& channel, const nostr::Event& mention, std::string effective_author, std::string text,
    platform::rt::Clock& clock = platform::rt::real_clock());

}  // namespace tw_harness::channel_notices
