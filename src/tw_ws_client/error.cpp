/*
 * Turns an error's kind and detail into the text shown to a user; timeout, closed connection and
 * missing challenge have fixed texts that ignore the detail.
 */
#include "tw_ws_client/error.hpp"

namespace tw_ws_client::error {

std::string WsClientError::message() const {
  switch (kind_) {
    case Kind::WebSocket: return "WebSocket error: " + detail_;
    case Kind::Json: return "JSON error: " + detail_;
    case Kind::EventBuilder: return "Nostr event builder error: " + detail_;
    case Kind::Url: return "URL parse error: " + detail_;
    case Kind::Timeout: return "Timeout waiting for relay message";
    case Kind::ConnectionClosed: return "Connection closed unexpectedly";
    case Kind::UnexpectedMessage: return "Unexpected relay message: " + detail_;
    case Kind::AuthFailed: return "Authentication failed: " + detail_;
    case Kind::NoAuthChallenge: return "No AUTH challenge received from relay";
  }
  // Reached only if kind_ holds no listed enumerator, since each case above returns.
  return detail_;
}

}  // namespace tw_ws_client::error
