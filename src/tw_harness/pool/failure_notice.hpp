#pragma once
// The chat message the agent posts when the harness gives up on a batch, and
// the texts the turn-result handling chooses from.
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/prompt/event_queue.hpp"
#include "tw_harness/relay/rest.hpp"

#include <optional>
#include <string>

namespace tw_harness {

inline constexpr std::string_view kModelNotFoundNotice =
    "⚠️ I couldn't process the last request: the configured model wasn't found at the provider's endpoint. Open "
    "agent settings, select a different model from the dropdown, and save your changes. Restart the agent to apply "
    "the new configuration, then re-send your request.";
inline constexpr std::string_view kAuthenticationFailedNotice =
    "⚠️ I couldn't process the last request: authentication failed. Please re-authenticate the CLI (e.g. run "
    "`claude /login` or `codex login`) and then re-send.";

// The turn hit the maximum duration without recent activity (dead-lettered at once).
std::string max_duration_notice(std::uint64_t max_turn_seconds);
// Retries exhausted, the last attempt at the maximum duration.
std::string retries_max_duration_notice(std::uint64_t max_turn_seconds);
// Retries exhausted for another reason.
std::string retries_notice(std::string_view reason);
// The reason of retries_notice for the last attempt's outcome.
std::string failure_notice_reason(const pool::PromptOutcome& outcome);

// Starts a detached task that posts `text` into the batch's channel (in the
// thread of its last event); without a REST client nothing happens.
void spawn_failure_notice(const platform::rt::asio::any_io_executor& executor,
                          const std::optional<relay::RestClient>& rest, const nostr::SecretKey& keys,
                          const queue::FlushBatch& batch, std::string text,
                          platform::rt::Clock& clock = platform::rt::real_clock());

}  // namespace tw_harness
