#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "tw_cli/client/client.hpp"
#include "tw_cli/client/responses.hpp"

namespace tw_cli::client {
namespace {

std::size_t count_auth_tags(const nostr::Tags& tags) {
  return static_cast<std::size_t>(std::count_if(tags.begin(), tags.end(), [](const nostr::Tag& t) {
    return !t.empty() && t[0] == "auth";
  }));
}

bool is_moderation_kind(std::uint16_t kind) { return kind >= 9040 && kind <= 9044; }

std::expected<nostr::Event, CliError> sign_plain(const tw_sdk::EventTemplate& event, const nostr::SecretKey& keys,
                                                 std::optional<std::uint64_t> created_at) {
  try {
    return tw_sdk::builders::sign_template(event, keys, created_at.value_or(tw_sdk::builders::unix_now()));
  } catch (const std::exception& e) {
    return std::unexpected(CliError::other(std::string("signing failed: ") + e.what()));
  }
}

// The relay's "duplicate" for the very event sent means it holds that event:
// an earlier attempt was stored and its answer lost. The answer then reads as
// the acceptance of a stored event; a duplicate of another version (this one
// not stored, or already replaced) stays as the relay gave it.
std::expected<std::string, CliError> settle_duplicate(const TwClient& client, const nostr::Event& event,
                                                      std::string answer) {
  auto value = parse_relay_json(answer);
  if (!value || !value->is_object()) return answer;
  auto accepted = value->find("accepted");
  auto message = value->find("message");
  if (accepted == value->end() || !accepted->is_boolean() || !accepted->get<bool>()) return answer;
  if (message == value->end() || !message->is_string() || !is_duplicate_message(message->get<std::string>()))
    return answer;
  // The relay answered for this event: a failed look-up leaves its storing
  // unknown (a standing write reads back), never a failed write.
  auto unknown = [&](const CliError& why) {
    return std::unexpected(CliError::delivery_unknown("event " + event.id + " (kind " + std::to_string(event.kind) +
                                                      ") answered \"duplicate\", and reading it back failed: " +
                                                      why.message()));
  };
  auto found = client.query(nlohmann::json{{"ids", {event.id}}, {"limit", 1}});
  if (!found) return unknown(found.error());
  auto events = parse_relay_json(*found);
  if (!events) return unknown(events.error());
  const bool held = events->is_array() && std::any_of(events->begin(), events->end(), [&](const nlohmann::json& e) {
                      auto id = e.is_object() ? e.find("id") : e.end();
                      return e.is_object() && id != e.end() && id->is_string() && id->get<std::string>() == event.id;
                    });
  if (!held) return answer;
  (*value)["message"] = "";
  return value->dump();
}

}  // namespace

std::expected<nostr::Event, CliError> TwClient::sign_event(const tw_sdk::EventTemplate& event,
                                                           std::optional<std::uint64_t> created_at) const {
  tw_sdk::EventTemplate t = event;
  if (auth_tag_) t.tags.push_back(*auth_tag_);
  auto signed_event = sign_plain(t, keys_, created_at);
  if (!signed_event) return signed_event;
  std::size_t count = count_auth_tags(signed_event->tags);
  std::size_t expected = auth_tag_ ? 1 : 0;
  if (count != expected)
    return std::unexpected(CliError::other("event has " + std::to_string(count) + " auth tags: expected " +
                                           std::to_string(expected) +
                                           "; callers must not add auth tags manually"));
  return signed_event;
}

std::expected<nostr::Event, CliError> TwClient::sign_event_unchecked(const tw_sdk::EventTemplate& event,
                                                                     std::optional<std::uint64_t> created_at) const {
  return sign_plain(event, keys_, created_at);
}

std::expected<std::string, CliError> TwClient::submit_event(nostr::Event event) const {
  return submit_bounded(std::move(event));
}

std::expected<std::string, CliError> TwClient::submit_event_by(nostr::Event event,
                                                               std::chrono::system_clock::time_point send_by) const {
  // One attempt: the caller decides whether and when a version goes again
  // (built anew from a fresh read, so no old version arrives late).
  auto r = send_signed("POST", base_url_ + "/events", nostr::to_json(event), send_by);
  if (!r) return std::unexpected(r.error());
  auto answer = handle_response(*r);
  if (!answer) return answer;
  return settle_duplicate(*this, event, std::move(*answer));
}

std::expected<std::string, CliError> TwClient::submit_bounded(nostr::Event event) const {
  std::string url = base_url_ + "/events";
  std::string body = nostr::to_json(event);
  if (is_moderation_kind(event.kind)) return submit_moderation(event, url, body);
  auto r = with_retry_body<std::string>([&] { return send_signed("POST", url, body); },
                                        [](HttpResponse& resp) { return handle_response(resp); });
  if (!r && is_stored_event_exhaustion_ambiguous(r.error()))
    return std::unexpected(CliError::delivery_unknown("stored event (kind " + std::to_string(event.kind) +
                                                      ") outcome unknown after all attempts: " +
                                                      r.error().message()));
  if (!r) return r;
  return settle_duplicate(*this, event, std::move(*r));
}

// Moderation commands are not idempotent for the people they act on: they
// are sent again only when the relay certainly did not see them (refused
// connection) or explicitly asked for a retry (a "rate-limited:" 429).
std::expected<std::string, CliError> TwClient::submit_moderation(const nostr::Event& event,
                                                                 const std::string& url,
                                                                 const std::string& body) const {
  const std::string prefix = "moderation command (kind " + std::to_string(event.kind) + ") outcome unknown: ";
  auto unknown = [&](const std::string& why) {
    return std::unexpected(CliError::delivery_unknown(prefix + why));
  };
  for (unsigned attempt = 0; attempt < RETRY_MAX_ATTEMPTS; ++attempt) {
    auto r = send_signed("POST", url, body);
    if (!r) {
      const CliError& err = r.error();
      if (err.kind() != CliError::Kind::Network) return std::unexpected(err);
      const auto& n = err.net();
      if (n.is_connect()) {
        if (attempt + 1 < RETRY_MAX_ATTEMPTS) {
          sleep(jitter_delay(attempt, jitter_source()()));
          continue;
        }
        return std::unexpected(err);
      }
      if (n.is_timeout() || n.is_send() || n.is_body() || n.is_decode()) return unknown(n.chain_text());
      return std::unexpected(err);
    }
    // The status decides, whatever became of the body.
    const unsigned status = r->status;
    if (status == 429) {
      // A lost body reads as the empty text, so it asks for no retry.
      const std::string& text = r->body;
      std::string message = extract_relay_message_field(text).value_or(text);
      if (!message.starts_with("rate-limited:")) return unknown("HTTP 429");
      if (attempt + 1 < RETRY_MAX_ATTEMPTS) {
        auto hint = parse_retry_hint_text(message);
        sleep(hint ? std::chrono::milliseconds(std::min(*hint, kRetryHintCapSecs) * 1000) : jitter_delay(attempt, jitter_source()()));
        continue;
      }
      return std::unexpected(CliError::http(429, platform::log::peer_text(text)));
    }
    if (status >= 502 && status <= 504) return unknown("HTTP " + std::to_string(status));
    if (r->body_lost) return unknown("response body lost: " + r->body_lost->chain_text());
    auto answer = handle_response(*r);
    if (!answer) return answer;
    return settle_duplicate(*this, event, std::move(*answer));
  }
  return std::unexpected(CliError::other("moderation command: no attempt made"));
}

}  // namespace tw_cli::client
