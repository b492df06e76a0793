/*
 * Writes two kinds of chat message under the agent's key: a failure notice and a setup nudge. Both
 * scrub their text, ask the relay whom to tag through recipient_pubkeys, then build and sign the
 * event. They part ways at the end: the failure notice goes out over REST and logs what goes
 * wrong, while the nudge goes through the relay publisher and returns an error text to its caller.
 * The functions are coroutines that keep no state between calls.
 */
#include "tw_harness/prompt/channel_notices.hpp"

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "platform/scrub.hpp"
#include "tw_core/builders_message.hpp"
#include "tw_core/recipients.hpp"
#include "tw_harness/config/queue.hpp"

namespace tw_harness::channel_notices {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::channel_notices";

// Nostr timestamps are whole Unix seconds, so the fraction is cut off. This needs the wall clock,
// system_now, rather than the clock's now.
std::uint64_t unix_seconds(platform::rt::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
}

std::vector<platform::log::Field> channel_field(const platform::uuid::Uuid& channel) {
  return {{"channel", channel.to_string()}};
}

}  // namespace

// The reference parameters are used again after the co_await, so the caller must keep them alive
// until the coroutine has finished. The same holds for the other coroutines here.
boost::asio::awaitable<std::vector<std::string>> recipient_pubkeys(const relay::RestClient& rest,
                                                                   const nostr::SecretKey& agent,
                                                                   const platform::uuid::Uuid& channel,
                                                                   std::vector<std::string> mentioned,
                                                                   platform::rt::Clock& clock) {
  const std::string channel_text = channel.to_string();
  nlohmann::json filters = nlohmann::json::array();
  for (auto& f : tw_sdk::recipients::channel_recipients_filters(channel_text)) filters.push_back(std::move(f));
  auto answer = co_await platform::rt::with_timeout(clock, kRecipientLookupLimit, rest.query_json(std::move(filters)));
  // The answer has two layers: an empty outer value means the time limit passed, an error inside
  // it means the query itself failed. The outer layer must be tested first, and the JSON is
  // reached only by dereferencing twice.
  if (!answer) {
    platform::log::debug(kLogTarget, "recipient lookup timed out", channel_field(channel));
    co_return mentioned;
  }
  if (!*answer) {
    platform::log::debug(kLogTarget, "recipient lookup failed: " + platform::log::peer_text(answer->error().message()),
                         channel_field(channel));
    co_return mentioned;
  }
  const nlohmann::json& events = **answer;
  if (!events.is_array()) co_return mentioned;
  std::vector<nlohmann::json> list(events.begin(), events.end());
  auto recipients = tw_sdk::recipients::ChannelRecipients::from_events(channel_text, list);
  co_return tw_sdk::recipients::agent_recipient_pubkeys(recipients, agent.public_key_hex(), mentioned);
}

boost::asio::awaitable<void> post_failure_notice(const relay::RestClient& rest, const nostr::SecretKey& agent,
                                                 const platform::uuid::Uuid& channel, std::string text,
                                                 std::optional<std::string> root, std::optional<std::string> parent,
                                                 platform::rt::Clock& clock) {
  std::optional<tw_sdk::ThreadRef> thread;
  // Without a valid root the notice is posted outside any thread, and a parent given alone is
  // ignored. With root R and parent P it replies to P; with R and a missing or malformed P it
  // replies to R itself.
  if (root) {
    if (auto root_id = tw_sdk::event_id_from_hex(*root)) {
      std::optional<tw_sdk::EventId> reply = parent ? tw_sdk::event_id_from_hex(*parent) : std::nullopt;
      thread = tw_sdk::ThreadRef{*root_id, reply.value_or(*root_id)};
    }
  }
  // The notice may quote an agent's or the relay's words, and every member
  // of the channel reads it.
  platform::scrub::scrub(text);
  // The notice mentions nobody by itself, so a failed lookup leaves it without recipients but does
  // not stop it from being posted.
  std::vector<std::string> no_mentions;
  auto recipients = co_await recipient_pubkeys(rest, agent, channel, std::move(no_mentions), clock);
  auto tmpl = tw_sdk::builders::build_message(channel, text, thread, recipients, false, {}, {});
  if (!tmpl) {
    platform::log::warn(kLogTarget, "failure notice: build failed: " + tmpl.error().message(), channel_field(channel));
    co_return;
  }
  // The signature covers the content and tags, so scrubbing and the recipient lookup have to be
  // finished before this step.
  nostr::Event event = tw_sdk::builders::sign_template(*tmpl, agent, unix_seconds(clock));
  // Together with the lookup limit this bounds the two relay waits to 3 + 5 = 8 seconds. A timeout
  // does not tell whether the relay took the event, and the notice is not sent again.
  auto answer = co_await platform::rt::with_timeout(clock, kFailureNoticeSubmitLimit, rest.submit_event(std::move(event)));
  if (!answer) {
    platform::log::warn(kLogTarget, "failure notice timed out", channel_field(channel));
    co_return;
  }
  if (!*answer) {
    platform::log::warn(kLogTarget, "failure notice failed: " + platform::log::peer_text(answer->error().message()),
                        channel_field(channel));
    co_return;
  }
  // A refusal arrives as a 2xx answer; without this line the notice would
  // vanish unlogged.
  const nlohmann::json& body = **answer;
  if (body.is_object()) {
    auto accepted = body.find("accepted");
    // Only an explicit boolean false counts as a refusal. A body without the field, or with
    // another type in it, passes as sent.
    if (accepted != body.end() && accepted->is_boolean() && !accepted->get<bool>()) {
      auto message = body.find("message");
      std::string why = message != body.end() && message->is_string() ? message->get<std::string>() : std::string();
      platform::log::warn(kLogTarget, "failure notice failed: relay rejected event: " + platform::log::peer_text(why), channel_field(channel));
    }
  }
}

boost::asio::awaitable<std::expected<void, std::string>> publish_setup_nudge(
    relay::RelayEventPublisher& publisher, const relay::RestClient& rest, const nostr::SecretKey& agent,
    const platform::uuid::Uuid& channel, const nostr::Event& mention, std::string effective_author, std::string text,
    platform::rt::Clock& clock) {
  auto thread_tags = queue::parse_thread_tags(mention);
  // The thread's root, else the mention itself: the nudge opens a thread under it.
  const std::string& anchor_hex = thread_tags.root ? *thread_tags.root : mention.id;
  // Unlike the failure notice, which falls back to posting outside a thread, the nudge gives up on
  // a malformed id, before any relay traffic.
  auto anchor = tw_sdk::event_id_from_hex(anchor_hex);
  if (!anchor) co_return std::unexpected("invalid root event id: not a 64-character hex event id: " + anchor_hex);
  std::vector<std::string> mentioned;
  mentioned.push_back(std::move(effective_author));
  auto recipients = co_await recipient_pubkeys(rest, agent, channel, std::move(mentioned), clock);
  // Root and reply target are the same event. A mention M inside the thread of R gives {R, R}, so
  // the nudge answers the root and not M; a mention without a root gives {M, M}.
  std::optional<tw_sdk::ThreadRef> thread = tw_sdk::ThreadRef{*anchor, *anchor};
  platform::scrub::scrub(text);
  auto tmpl = tw_sdk::builders::build_message(channel, text, thread, recipients, false, {}, {});
  if (!tmpl) co_return std::unexpected("failed to build setup nudge: " + tmpl.error().message());
  nostr::Event event = tw_sdk::builders::sign_template(*tmpl, agent, unix_seconds(clock));
  auto sent = co_await publisher.publish_event(std::move(event));
  if (!sent) co_return std::unexpected("failed to publish setup nudge: " + platform::log::peer_text(sent.error().message()));
  co_return std::expected<void, std::string>();
}

}  // namespace tw_harness::channel_notices
