#pragma once
// The one error type of the relay WebSocket client. Display texts begin with
// a capital letter; `tw` shows them unchanged.
#include <string>

namespace tw_ws_client::error {

class WsClientError {
 public:
  enum class Kind {
    WebSocket,          // "WebSocket error: {}"
    Json,               // "JSON error: {}"
    EventBuilder,       // "Nostr event builder error: {}"
    Url,                // "URL parse error: {}"
    Timeout,            // "Timeout waiting for relay message"
    ConnectionClosed,   // "Connection closed unexpectedly"
    UnexpectedMessage,  // "Unexpected relay message: {}"
    AuthFailed,         // "Authentication failed: {}"
    NoAuthChallenge,    // "No AUTH challenge received from relay"
  };

  static WsClientError websocket(std::string detail) { return {Kind::WebSocket, std::move(detail)}; }
  static WsClientError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static WsClientError event_builder(std::string detail) { return {Kind::EventBuilder, std::move(detail)}; }
  static WsClientError url(std::string detail) { return {Kind::Url, std::move(detail)}; }
  static WsClientError timeout() { return {Kind::Timeout, {}}; }
  static WsClientError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static WsClientError unexpected_message(std::string detail) {
    return {Kind::UnexpectedMessage, std::move(detail)};
  }
  static WsClientError auth_failed(std::string detail) { return {Kind::AuthFailed, std::move(detail)}; }
  static WsClientError no_auth_challenge() { return {Kind::NoAuthChallenge, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const WsClientError&) const = default;

 private:
  WsClientError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace tw_ws_client::error
