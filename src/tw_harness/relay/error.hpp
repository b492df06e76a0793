#pragma once
// The error of every relay-side operation (WebSocket, login, REST).
#include <optional>
#include <string>
#include <utility>

#include "platform/net/ws.hpp"

namespace tw_harness::relay {

class RelayError {
 public:
  enum class Kind {
    WebSocket,
    Json,
    AuthFailed,
    NoAuthChallenge,
    ConnectionClosed,
    Timeout,
    Http,
    UnexpectedMessage,
  };

  static RelayError websocket(platform::ws::Error e) { return RelayError(std::move(e)); }
  static RelayError json(std::string text) { return RelayError(Kind::Json, std::move(text)); }
  static RelayError auth_failed(std::string text) { return RelayError(Kind::AuthFailed, std::move(text)); }
  static RelayError no_auth_challenge() { return RelayError(Kind::NoAuthChallenge, {}); }
  static RelayError connection_closed() { return RelayError(Kind::ConnectionClosed, {}); }
  static RelayError timeout() { return RelayError(Kind::Timeout, {}); }
  static RelayError http(std::string text) { return RelayError(Kind::Http, std::move(text)); }
  // An HTTP error where the relay answered and took nothing (a refusal for
  // its rate or load): the same request may be sent again.
  static RelayError http_refused(std::string text) {
    RelayError e(Kind::Http, std::move(text));
    e.refused_ = true;
    return e;
  }
  static RelayError unexpected_message(std::string text) {
    return RelayError(Kind::UnexpectedMessage, std::move(text));
  }

  Kind kind() const { return kind_; }
  bool refused() const { return refused_; }
  // The payload text of Json, AuthFailed, Http and UnexpectedMessage.
  const std::string& text() const { return text_; }
  // The WebSocket layer's error (kind WebSocket only).
  const std::optional<platform::ws::Error>& ws_error() const { return ws_; }

  // "WebSocket error: {}", "JSON error: {}", "Auth failed: {}", "No auth
  // challenge received", "Connection closed", "Timeout", "HTTP error: {}",
  // "Unexpected message: {}".
  std::string message() const;

 private:
  RelayError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  explicit RelayError(platform::ws::Error e) : kind_(Kind::WebSocket), ws_(std::move(e)) {}

  Kind kind_;
  bool refused_ = false;
  std::string text_;
  std::optional<platform::ws::Error> ws_;
};

}  // namespace tw_harness::relay
