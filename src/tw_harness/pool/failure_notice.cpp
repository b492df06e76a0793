/*
 * Words the chat notice for a batch that failed for good and posts it from a detached task. The
 * text builders only format strings; failure_notice_reason picks the phrase that fits into the
 * parentheses of retries_notice. spawn_failure_notice takes a finished text, finds the thread and
 * starts notice_task.
 */
#include "tw_harness/pool/failure_notice.hpp"

#include "platform/log.hpp"

#include "tw_harness/config/queue.hpp"
#include "tw_harness/prompt/channel_notices.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tw_harness {

namespace rt = platform::rt;

namespace {

constexpr std::string_view kSign = "⚠️ ";

// The task outlives the call that starts it, so it owns copies of its arguments; the clock alone
// is a pointer and must stay alive until the post is done.
rt::Task<void> notice_task(relay::RestClient rest, nostr::SecretKey keys, platform::uuid::Uuid channel,
                           std::string text, std::optional<std::string> root, std::optional<std::string> parent,
                           rt::Clock* clock) {
  co_await channel_notices::post_failure_notice(rest, keys, channel, std::move(text), std::move(root),
                                                std::move(parent), *clock);
}

}  // namespace

// A cap of 3600 reads as "exceeded the maximum duration (3600s)".
std::string max_duration_notice(std::uint64_t max_turn_seconds) {
  return std::string(kSign) + "I couldn't process the last request (the turn exceeded the maximum duration (" +
         std::to_string(max_turn_seconds) + "s)). Please re-send if it's still needed.";
}

std::string retries_max_duration_notice(std::uint64_t max_turn_seconds) {
  return std::string(kSign) +
         "I couldn't process the last request after multiple retries (the turn exceeded the maximum duration (" +
         std::to_string(max_turn_seconds) + "s)). Please re-send if it's still needed.";
}

std::string retries_notice(std::string_view reason) {
  return std::string(kSign) + "I couldn't process the last request after multiple retries (" + std::string(reason) +
         "). Please re-send if it's still needed.";
}

std::string failure_notice_reason(const pool::PromptOutcome& outcome) {
  using Kind = pool::PromptOutcome::Kind;
  switch (outcome.kind) {
    // Every member of the channel reads the notice: the agent's or the
    // relay's text goes in bounded and with the secrets masked.
    case Kind::Failed:
      // A Failed outcome may carry no error, and then gets the same phrase as the kinds without a
      // case of their own.
      return outcome.error ? platform::log::peer_text(outcome.error->message()) : "repeated failures";
    case Kind::ProjectContextIndeterminate:
      return platform::log::peer_text(outcome.text);
    case Kind::Exited:
      return "the agent process exited";
    case Kind::TimedOut:
      return outcome.timeout == pool::PromptOutcome::Timeout::Idle ? "the turn timed out"
                                                                   : "the turn exceeded the maximum duration";
    default:
      return "repeated failures";
  }
}

void spawn_failure_notice(const rt::asio::any_io_executor& executor, const std::optional<relay::RestClient>& rest,
                          const nostr::SecretKey& keys, const queue::FlushBatch& batch, std::string text,
                          rt::Clock& clock) {
  if (!rest) return;
  std::optional<std::string> root;
  std::optional<std::string> parent;
  // The last event alone decides the thread; with no events, root and parent stay empty and the
  // notice is posted without them.
  if (!batch.events.empty()) {
    auto tags = queue::parse_thread_tags(batch.events.back().event);
    root = std::move(tags.root);
    parent = std::move(tags.parent);
  }
  // Nothing waits for the detached task, so a caller cannot learn whether the post went through.
  rt::asio::co_spawn(executor,
                     notice_task(*rest, keys, batch.channel_id, std::move(text), std::move(root), std::move(parent),
                                 &clock),
                     rt::asio::detached);
}

}  // namespace tw_harness
