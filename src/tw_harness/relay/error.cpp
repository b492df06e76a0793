/*
 * Gives each kind of RelayError its text, adding the payload only where that kind carries one.
 */
#include "tw_harness/relay/error.hpp"

namespace tw_harness::relay {

std::string RelayError::message() const {
  switch (kind_) {
    case Kind::WebSocket: return "WebSocket error: " + (ws_ ? ws_->message() : std::string());
    case Kind::Json: return "JSON error: " + text_;
    case Kind::AuthFailed: return "Auth failed: " + text_;
    case Kind::NoAuthChallenge: return "No auth challenge received";
    case Kind::ConnectionClosed: return "Connection closed";
    case Kind::Timeout: return "Timeout";
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::UnexpectedMessage: return "Unexpected message: " + text_;
  }
  // Reached only by a kind_ outside the enumerators; without it that path would return nothing.
  return text_;
}

}  // namespace tw_harness::relay
