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
  // An HTTP error the relay answered with a status that names a lasting
  // refusal or a fault of its own (any status but 2xx and the retried ones).
  static RelayError http_status(std::string text, unsigned status) {
    RelayError e(Kind::Http, std::move(text));
    e.status_ = status;
    return e;
  }
  static RelayError unexpected_message(std::string text) {
    return RelayError(Kind::UnexpectedMessage, std::move(text));
  }

  Kind kind() const { return kind_; }
  bool refused() const { return refused_; }
  // The relay's status, for an HTTP error it answered with one.
  std::optional<unsigned> status() const { return status_; }
  // A refusal that asking again cannot change: the relay answered a 4xx
  // (bad credentials, a request it will not take) other than the ones that
  // say "later" (408 Request Timeout, 425 Too Early, 429 Too Many Requests).
  // Everything else (a dropped or reset connection, a timeout, a 5xx, an
  // answer cut short) may pass.
  bool lasting() const {
    if (kind_ != Kind::Http || !status_) return false;
    return *status_ >= 400 && *status_ <= 499 && *status_ != 408 && *status_ != 425 && *status_ != 429;
  }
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
  std::optional<unsigned> status_;
  std::string text_;
  std::optional<platform::ws::Error> ws_;
};

}  // namespace tw_harness::relay
