#include "tw_ws_client/message.hpp"

#include <nlohmann/json.hpp>

#include "nostr/nip42.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/url.hpp"

namespace tw_ws_client::message {

using nlohmann::json;

std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view text) {
  // The strict reader: nesting is limited before anything re-serialises the
  // message, and a member name given twice (an event's signature covers
  // only one of them) is refused rather than read as its last value.
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::parse(text, options);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message()));
  const json v = std::move(*parsed);
  if (!v.is_array()) return std::unexpected(WsClientError::json("relay message is not a JSON array"));
  auto whole = [&] { return std::unexpected(WsClientError::unexpected_message(std::string(text))); };
  if (v.empty() || !v[0].is_string()) return whole();
  const std::string type = v[0].get<std::string>();
  auto str_at = [&](std::size_t i) -> const json* {
    return v.size() > i && v[i].is_string() ? &v[i] : nullptr;
  };
  auto text_or_empty = [&](std::size_t i) {
    const json* s = str_at(i);
    return s ? s->get<std::string>() : std::string();
  };
  RelayMessage m;
  if (type == "OK") {
    const json* id = str_at(1);
    if (!id) return whole();
    m.type = RelayMessage::Type::Ok;
    m.event_id = id->get<std::string>();
    m.accepted = v.size() > 2 && v[2].is_boolean() && v[2].get<bool>();
    m.message = text_or_empty(3);
    return m;
  }
  if (type == "EOSE" || type == "AUTH" || type == "CLOSED") {
    const json* first = str_at(1);
    if (!first) return whole();
    if (type == "AUTH") {
      m.type = RelayMessage::Type::Auth;
      m.challenge = first->get<std::string>();
    } else {
      m.type = type == "EOSE" ? RelayMessage::Type::Eose : RelayMessage::Type::Closed;
      m.subscription_id = first->get<std::string>();
      if (type == "CLOSED") m.message = text_or_empty(2);
    }
    return m;
  }
  if (type == "EVENT") {
    const json* sub = str_at(1);
    if (!sub || v.size() < 3) return whole();
    auto event = nostr::event_from_json(v[2].dump());
    if (!event) return std::unexpected(WsClientError::json(event.error().message()));
    m.type = RelayMessage::Type::Event;
    m.subscription_id = sub->get<std::string>();
    m.event = std::move(*event);
    return m;
  }
  if (type == "COUNT") {
    const json* sub = str_at(1);
    if (!sub || v.size() < 3 || !v[2].is_object()) return whole();
    auto it = v[2].find("count");
    if (it == v[2].end() || !it->is_number_unsigned()) return whole();
    m.type = RelayMessage::Type::Count;
    m.subscription_id = sub->get<std::string>();
    m.count = it->get<std::uint64_t>();
    return m;
  }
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
  nostr::Tags tags{nostr::nip42::challenge_tag(challenge), nostr::nip42::relay_tag(parsed->text())};
  if (auth_tag) tags.push_back(*auth_tag);
  return nostr::nip42::sign_auth(keys, created_at, std::move(tags));
}

}  // namespace tw_ws_client::message
