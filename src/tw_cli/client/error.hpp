#pragma once
// The one error type of every `tw` command: a category for the printed
// error object, an exit code and whether a retry could help.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {
class Error;
}

namespace tw_cli::error {

// What the dispatcher keeps of an HTTP client failure: its classes (the
// flags of platform::http::Error), its own text and its causes.
struct NetError {
  enum Flag : unsigned {
    build = 1u << 0,
    connect = 1u << 1,
    timeout = 1u << 2,
    send = 1u << 3,
    body = 1u << 4,
    decode = 1u << 5,
    redirect = 1u << 6,
    status = 1u << 7,
    withheld = 1u << 8,  // not sent: its time to be sent had passed
  };
  unsigned flags = 0;
  std::string message;
  std::vector<std::string> causes;  // nearest first
  std::optional<unsigned> status_code;

  static NetError from(const platform::http::Error& e);

  bool has(Flag f) const { return (flags & f) != 0; }
  bool is_build() const { return has(build); }
  bool is_connect() const { return has(connect); }
  bool is_timeout() const { return has(timeout); }
  bool is_send() const { return has(send); }
  bool is_body() const { return has(body); }
  bool is_decode() const { return has(decode); }
  bool is_redirect() const { return has(redirect); }
  bool is_withheld() const { return has(withheld); }
  // The message, then ": " and every cause not already part of the text.
  std::string chain_text() const;
};

class CliError {
 public:
  enum class Kind { User, Http, Network, Auth, Key, Conflict, NotFound, DeliveryUnknown, Other };

  static CliError user(std::string message) { return {Kind::User, std::move(message)}; }
  static CliError http(std::uint16_t status, std::string message) {
    CliError e{Kind::Http, std::move(message)};
    e.status_ = status;
    return e;
  }
  static CliError network(NetError err) {
    CliError e{Kind::Network, {}};
    e.net_ = std::move(err);
    return e;
  }
  static CliError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
  static CliError key(std::string message) { return {Kind::Key, std::move(message)}; }
  static CliError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static CliError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static CliError delivery_unknown(std::string message) {
    return {Kind::DeliveryUnknown, std::move(message)};
  }
  static CliError other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The carried text (the relay's message for Http; empty for Network).
  const std::string& detail() const { return detail_; }
  // Http only.
  std::uint16_t status() const { return status_; }
  // Network only.
  const NetError& net() const { return net_; }
  // Http only: the seconds the answer's Retry-After asked to wait.
  std::optional<std::uint64_t> retry_after_secs() const { return retry_after_secs_; }
  CliError with_retry_after(std::optional<std::uint64_t> secs) && {
    retry_after_secs_ = secs;
    return std::move(*this);
  }

  // The same failure (category, exit status, retry) told in other words:
  // a command that stopped part way says first what it did.
  CliError retold(std::string message) && {
    retold_ = std::move(message);
    return std::move(*this);
  }

  // Display text ("relay error 404: not found", "auth error: ...", ...).
  std::string message() const;
  std::string_view category() const;
  int exit_code() const;
  bool is_retryable() const;

 private:
  CliError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint16_t status_ = 0;
  NetError net_;
  std::optional<std::uint64_t> retry_after_secs_;
  std::optional<std::string> retold_;
};

// {"error":category,"message":display text,"retryable":bool} and a line
// feed on stderr, compact.
void print_error(const CliError& err);
// The same object as text (without the line feed).
std::string error_object(const CliError& err);

}  // namespace tw_cli::error

namespace tw_cli {
using error::CliError;
}
