#pragma once
// A small HTTP/1.1 server (Beast for its HTTP) for loopback listeners (the
// OAuth redirect listener) and test fixtures: plain or TLS, one-shot or
// long-lived. Every request goes to one route handler (method, target,
// headers, body); the handler may script faults (raw bytes, stalls, dropped
// connections) and may accept a WebSocket upgrade on the same port, after
// which the connection is handed to the WebSocket handler as a `WsSession`,
// which speaks the frames with the client's code (ws_frame.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // origin form ("/path?query") or absolute form through a proxy
  Headers headers;
  std::string body;
  bool websocket_upgrade = false;  // a WebSocket upgrade request
  std::string peer;                // remote address and port

  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view path() const;                    // target up to "?"
  std::optional<std::string_view> query() const;    // after "?", without it
};

struct Response {
  // What happens after the bytes are written.
  enum class After {
    keep_alive,  // serve the next request on the connection (if the client keeps it)
    close,       // close the connection
    hang,        // keep the connection open, sending nothing, until the peer or stop() ends it
  };
  enum class Mode { normal, raw, upgrade };

  unsigned status = 200;
  Headers headers;
  std::string body;
  Mode mode = Mode::normal;
  std::string raw;  // Mode::raw: written verbatim instead of a formatted response
  After after = After::keep_alive;

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(unsigned status, std::string body);
  static Response json(unsigned status, std::string body);
  // Raw bytes (possibly a partial response, or none at all) then `after`.
  static Response raw_bytes(std::string bytes, After after);
  // Accept the WebSocket upgrade (only for requests with websocket_upgrade).
  static Response accept_upgrade();
};

// Incoming item on a server-side WebSocket.
struct WsFrame {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
  std::optional<std::uint16_t> close_code;  // for close
};

// Used from the server's executor (where the WebSocket handler runs). One
// read at a time; sends from several tasks are queued and go out in order.
class WsSession {
 public:
  struct Impl;
  explicit WsSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Next data message or the peer's close; an error text when the
  // connection failed. Pings are answered automatically.
  boost::asio::awaitable<std::expected<WsFrame, std::string>> read();
  boost::asio::awaitable<bool> send_text(std::string text);
  boost::asio::awaitable<bool> send_ping(std::string payload);
  boost::asio::awaitable<bool> close(std::optional<std::uint16_t> code = std::nullopt,
                                     std::string reason = {});
  // Drops the connection without a closing handshake.
  void drop();
  // Called with the payload of each Pong the peer sends, as a pending read
  // receives it.
  void on_pong(std::function<void(std::string_view)> handler);

 private:
  std::shared_ptr<Impl> impl_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
using WsHandler = std::function<boost::asio::awaitable<void>(Request, WsSession)>;

struct TlsIdentity {
  std::string certificate_chain_file;  // PEM
  std::string private_key_file;        // PEM
};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks a free port
  bool one_shot = false;   // stop listening once the first response was written
  std::optional<TlsIdentity> tls;
  std::size_t max_body_bytes = 16u << 20;  // larger request bodies get 413
  WsHandler on_websocket;                   // receives upgrades the handler accepted
};

class Server {
 public:
  // Binds and starts listening on `executor`. The error text names the
  // failed step ("bind: Address already in use").
  static std::expected<Server, std::string> start(boost::asio::any_io_executor executor,
                                                  Options options, Handler handler);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // stop()

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url() const;
  // Requests received so far (all connections).
  std::size_t requests_seen() const;
  // Stops listening and ends every connection and handler (thread-safe).
  void stop();

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A server on its own io thread, for tests and small fixture programs.
class ServerThread {
 public:
  static std::expected<ServerThread, std::string> start(Options options, Handler handler);
  ServerThread(ServerThread&&) noexcept;
  ServerThread& operator=(ServerThread&&) noexcept;
  ~ServerThread();  // stops the server and joins the thread

  std::uint16_t port() const;
  std::string base_url() const;
  std::size_t requests_seen() const;
  boost::asio::any_io_executor executor() const;
  void stop();

 private:
  struct Impl;
  explicit ServerThread(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http_server
