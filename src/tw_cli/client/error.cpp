/*
 * Turns a failure into what a command reports: display text, a category, an exit code and a retry
 * hint. NetError copies what it needs out of the HTTP client's error, and CliError switches on its
 * kind to derive each answer separately. error_object joins category, text and retry hint into one
 * JSON object, which print_error writes to stderr. A new kind needs a case in message, category
 * and exit_code, or it falls through to their generic endings.
 */
#include "tw_cli/client/error.hpp"

#include <cstdio>

#include "nostr/event.hpp"
#include "platform/net/http.hpp"

namespace tw_cli::error {

NetError NetError::from(const platform::http::Error& e) {
  NetError n;
  n.flags = e.flags();
  n.message = e.message();
  n.causes = e.causes();
  n.status_code = e.status_code();
  return n;
}

std::string NetError::chain_text() const {
  std::string text = message;
  for (const auto& c : causes) {
    // The search covers the text built so far, so a cause repeated later in the chain is dropped
    // too. With message "send failed" and causes "timed out", "send failed", the result is "send
    // failed: timed out".
    if (c.empty() || text.find(c) != std::string::npos) continue;
    text += ": ";
    text += c;
  }
  return text;
}

std::string CliError::message() const {
  // Retold text replaces the whole message, prefix included; category, exit code and retry hint
  // still come from the kind and status.
  if (retold_) return *retold_;
  switch (kind_) {
    case Kind::User:
    case Kind::NotFound:
    case Kind::Other:
      return detail_;
    case Kind::Http:
      return "relay error " + std::to_string(status_) + ": " + detail_;
    case Kind::Network:
      return "network error: " + net_.chain_text();
    case Kind::Auth:
      return "auth error: " + detail_;
    case Kind::Key:
      return "key error: " + detail_;
    case Kind::Conflict:
      return "conflict: " + detail_;
    case Kind::DeliveryUnknown:
      return "delivery unknown: " + detail_;
  }
  return detail_;
}

std::string_view CliError::category() const {
  switch (kind_) {
    case Kind::User: return "user_error";
    // 401 and 403 count as authentication failures, matching exit code 3 in exit_code(); the two
    // functions must agree on this split. A 404 gives "relay_error" and 2.
    case Kind::Http: return (status_ == 401 || status_ == 403) ? "auth_error" : "relay_error";
    case Kind::Network: return "network_error";
    case Kind::Auth: return "auth_error";
    case Kind::Key: return "key_error";
    case Kind::Conflict: return "conflict";
    case Kind::NotFound: return "not_found";
    case Kind::DeliveryUnknown: return "delivery_unknown";
    case Kind::Other: return "error";
  }
  return "error";
}

int CliError::exit_code() const {
  switch (kind_) {
    case Kind::User: return 1;
    case Kind::Http: return (status_ == 401 || status_ == 403) ? 3 : 2;
    case Kind::Network: return 2;
    case Kind::Auth: return 3;
    case Kind::Key: return 3;
    case Kind::Conflict: return 5;
    case Kind::NotFound: return 1;
    case Kind::DeliveryUnknown: return 2;
    case Kind::Other: return 4;
  }
  return 4;
}

// Network errors that carry only build, redirect, status or withheld flags are not retryable.
// DeliveryUnknown lands in the default: the event may already be stored, so a blind resend is not
// advised.
bool CliError::is_retryable() const {
  switch (kind_) {
    case Kind::Network:
      return net_.is_connect() || net_.is_timeout() || net_.is_send() || net_.is_body() ||
             net_.is_decode();
    case Kind::Http:
      return status_ == 429 || status_ == 502 || status_ == 503 || status_ == 504;
    default:
      return false;
  }
}

std::string error_object(const CliError& err) {
  std::string out = "{\"error\":";
  nostr::append_json_string(out, err.category());
  out += ",\"message\":";
  nostr::append_json_string(out, err.message());
  out += ",\"retryable\":";
  out += err.is_retryable() ? "true" : "false";
  out += '}';
  return out;
}

void print_error(const CliError& err) {
  std::string line = error_object(err);
  line += '\n';
  // Flushing stdout first puts output already buffered there ahead of the error line when both
  // streams share a terminal.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tw_cli::error
