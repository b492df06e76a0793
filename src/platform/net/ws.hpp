#pragma once
// WebSocket client (ws and wss) on Asio sockets, with a deadline on every
// operation. It speaks the frames itself (platform/net/ws_frame.hpp) and
// reads the socket in large slices.
//
// TLS trusts the common store (platform/net/tls_trust.hpp: the system's,
// SSL_CERT_FILE, SSL_CERT_DIR) plus an optional extra CA file, sends SNI
// and verifies the host name. The upgrade request carries only the standard
// headers: no User-Agent unless one is asked for.
//
// `read` returns every incoming item, control frames included (a Ping is
// also answered by the connection itself, and the peer's Close with its
// code). A read that runs out of time leaves the connection usable: the
// pending frame is delivered to the next `read`. A write that runs out of
// time breaks the connection (the frame may be half sent). A peer that
// breaks the protocol (a masked frame, a length, opcode, fragment, close
// code or UTF-8 fault) ends the connection with that error.
//
// A connection is used from the thread that runs its executor: one `read`
// at a time, while sends from several tasks queue and go out in order.
// Cancelling a coroutine that awaits `read` loses nothing.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::ws {

// The kind of TLS failure found in an I/O error's causes.
enum class TlsCause {
  none,
  no_certificates_presented,
  unsupported_name_type,
  peer_incompatible,
  invalid_certificate,
  invalid_certificate_revocation_list,
  other,
};

enum class ProtocolViolation {
  none,
  handshake_not_finished,
  reset_without_closing_handshake,
  other,
};

class Error {
 public:
  enum class Kind {
    connection_closed,  // the closing handshake completed; nothing more to read
    already_closed,     // used after it was closed
    io,                 // transport failure (resolver, TCP, TLS handshake); see tls_cause()
    tls,                // TLS could not be set up (context, server name)
    capacity,           // message or frame above the size limit
    protocol,           // WebSocket protocol violation; see protocol_violation()
    write_buffer_full,
    utf8,               // text frame that is not UTF-8
    attack_attempt,
    url,                // not a usable ws/wss URL
    http,               // the upgrade was answered with another status; see http_status()
    http_format,        // malformed HTTP answer to the upgrade
    timeout,            // the operation's deadline passed
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static Error io(std::string detail, TlsCause cause = TlsCause::none);
  static Error protocol(ProtocolViolation v, std::string detail = {});
  static Error http(unsigned status);

  Kind kind() const { return kind_; }
  TlsCause tls_cause() const { return tls_cause_; }
  ProtocolViolation protocol_violation() const { return protocol_; }
  std::optional<unsigned> http_status() const { return status_; }
  bool is_timeout() const { return kind_ == Kind::timeout; }
  const std::string& detail() const { return detail_; }
  // Display text, e.g. "IO error: failed to lookup address information: Name or service not known",
  // "HTTP error: 503 Service Unavailable", "WebSocket protocol error: Handshake not finished".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  TlsCause tls_cause_ = TlsCause::none;
  ProtocolViolation protocol_ = ProtocolViolation::none;
  std::optional<unsigned> status_;
};

// Text of a resolver failure from getaddrinfo's code (EAI_*):
// "failed to lookup address information: <reason>".
std::string lookup_failure_text(int eai_code);

// Not an aggregate: g++ 12 mis-destroys aggregate temporaries inside a
// co_await expression, and connect() is awaited.
struct ConnectOptions {
  ConnectOptions() = default;
  explicit ConnectOptions(std::chrono::milliseconds timeout_) : timeout(timeout_) {}

  // TCP, TLS and the HTTP upgrade together.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade headers
  std::optional<std::string> extra_ca_file;                  // PEM, added to the system CAs
  std::size_t max_message_bytes = 64u << 20;
};

struct Message {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  std::string data;  // payload; for close, the reason text
  std::optional<std::uint16_t> close_code;
};

class Connection {
 public:
  struct Impl;

  static boost::asio::awaitable<std::expected<Connection, Error>> connect(std::string url,
                                                                        ConnectOptions options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the socket without a closing handshake

  // Next incoming item. nullopt timeout: wait as long as it takes. After the
  // peer's Close, further reads give connection_closed. End of stream
  // without a Close is protocol_violation reset_without_closing_handshake.
  boost::asio::awaitable<std::expected<Message, Error>> read(
      std::optional<std::chrono::milliseconds> timeout);

  // Each send completes when the frame was written out.
  boost::asio::awaitable<std::expected<void, Error>> send_text(std::string text,
                                                               std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::expected<void, Error>> send_ping(std::string payload,
                                                               std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::expected<void, Error>> send_pong(std::string payload,
                                                               std::chrono::milliseconds timeout);
  // Sends a Close frame (without a status code when `code` is empty) and
  // waits, within the timeout, for the peer's answer; then the socket closes.
  boost::asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code,
                                                           std::string reason,
                                                           std::chrono::milliseconds timeout);

  bool is_open() const;
  const std::string& url() const;
  // The bytes of data messages read ahead of `read` and not yet taken: a few
  // messages, and a bounded size of them, are read while the reader handles
  // the last one.
  std::size_t read_ahead_bytes() const;
  // Read ahead while fewer messages than this are waiting and they hold
  // fewer bytes than this (so one message of any size still comes).
  static constexpr std::size_t kReadAheadMessages = 4;
  static constexpr std::size_t kReadAheadMessageBytes = 256 * 1024;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::ws
