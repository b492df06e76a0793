/*
 * Turns one relay text frame into a typed RelayMessage, and builds the signed event that answers
 * an AUTH challenge. Parsing goes from strict JSON to an array of at most four nodes, then
 * branches on the type string in the first one, and each branch fills only the fields its type
 * uses. JSON faults and undecodable events come back as Json errors, wrongly shaped messages as
 * UnexpectedMessage. The two functions share no state; a parsed challenge reaches the event
 * builder only through the caller.
 */
#include "tw_ws_client/message.hpp"

#include <vector>

#include "nostr/event_json.hpp"
#include "nostr/nip42.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/url.hpp"

namespace tw_ws_client::message {

std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view text) {
  // The strict reader: nesting is limited, and a member name given twice (an
  // event's signature covers only one of them) is refused rather than read
  // as its last value. The message is read once, as the reader's tree: an
  // event with many tags is never copied into generic values.
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::Document::parse(text, options);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message()));
  const auto& root = parsed->root();
  if (!root.is_array()) return std::unexpected(WsClientError::json("relay message is not a JSON array"));
  std::vector<platform::json::Node> v;
  for (const platform::json::Node& item : root.items()) {
    if (v.size() == 4) break;  // no message reads past its fourth element
    v.push_back(item);
  }
  // Copies the whole frame into the error, so the caller sees exactly what the relay sent.
  auto whole = [&] { return std::unexpected(WsClientError::unexpected_message(std::string(text))); };
  if (v.empty() || !v[0].is_string()) return whole();
  const std::string type(v[0].as_string());
  // Null when the element is absent or not a string. The pointer leads into v, so v must not grow
  // after this.
  auto str_at = [&](std::size_t i) -> const platform::json::Node* {
    return v.size() > i && v[i].is_string() ? &v[i] : nullptr;
  };
  auto text_or_empty = [&](std::size_t i) {
    const platform::json::Node* s = str_at(i);
    return s ? std::string(s->as_string()) : std::string();
  };
  RelayMessage m;
  if (type == "OK") {
    const platform::json::Node* id = str_at(1);
    if (!id) return whole();
    m.type = RelayMessage::Type::Ok;
    m.event_id = std::string(id->as_string());
    // A missing or non-boolean third element counts as a refusal: ["OK","ab"] and
    // ["OK","ab","true"] both give accepted false.
    m.accepted = v.size() > 2 && v[2].kind() == platform::json::Kind::boolean && v[2].as_bool();
    m.message = text_or_empty(3);
    return m;
  }
  // These three share one rule, a string in second place; only CLOSED also reads a reason, which
  // may be absent.
  if (type == "EOSE" || type == "AUTH" || type == "CLOSED") {
    const platform::json::Node* first = str_at(1);
    if (!first) return whole();
    if (type == "AUTH") {
      m.type = RelayMessage::Type::Auth;
      m.challenge = std::string(first->as_string());
    } else {
      m.type = type == "EOSE" ? RelayMessage::Type::Eose : RelayMessage::Type::Closed;
      m.subscription_id = std::string(first->as_string());
      if (type == "CLOSED") m.message = text_or_empty(2);
    }
    return m;
  }
  if (type == "EVENT") {
    const platform::json::Node* sub = str_at(1);
    // The size check must come before v[2] is read below.
    if (!sub || v.size() < 3) return whole();
    auto event = nostr::event_from_node(v[2]);
    if (!event) return std::unexpected(WsClientError::json(event.error().message()));
    m.type = RelayMessage::Type::Event;
    m.subscription_id = std::string(sub->as_string());
    m.event = std::move(*event);
    return m;
  }
  if (type == "COUNT") {
    const platform::json::Node* sub = str_at(1);
    if (!sub || v.size() < 3 || !v[2].is_object()) return whole();
    auto count = v[2].find("count");
    if (!count || count->kind() != platform::json::Kind::unsigned_integer) return whole();
    m.type = RelayMessage::Type::Count;
    m.subscription_id = std::string(sub->as_string());
    m.count = count->as_unsigned();
    return m;
  }
  // The one type without a required element: ["NOTICE"] gives an empty message, not an error.
  if (type == "NOTICE") {
    m.type = RelayMessage::Type::Notice;
    m.message = text_or_empty(1);
    return m;
  }
  return std::unexpected(WsClientError::unexpected_message("unknown message type: " + type));
}

std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge,
                                                            std::string_view relay_url,
                                                            const nostr::SecretKey& keys,
                                                            const std::optional<nostr::Tag>& auth_tag,
                                                            std::uint64_t created_at) {
  auto sep = relay_url.find("://");
  if (sep == std::string_view::npos || relay_url.find("://", sep + 3) != std::string_view::npos)
    return std::unexpected(WsClientError::url("relay URL must contain \"://\" exactly once"));
  auto parsed = platform::url::Url::parse(relay_url);
  if (!parsed) return std::unexpected(WsClientError::url(parsed.error().description));
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    return std::unexpected(WsClientError::url("relay URL scheme must be ws or wss"));
  if (!parsed->has_host()) return std::unexpected(WsClientError::url("relay URL has no host"));
  // The relay tag carries the parsed URL's text, not the caller's spelling.
  nostr::Tags tags{nostr::nip42::challenge_tag(challenge), nostr::nip42::relay_tag(parsed->text())};
  if (auth_tag) tags.push_back(*auth_tag);
  return nostr::nip42::sign_auth(keys, created_at, std::move(tags));
}

}  // namespace tw_ws_client::message
