/*
 * Accepts TCP or TLS connections as coroutines, parses each HTTP request, awaits the caller's
 * handler and writes back what it returns: a built response, raw bytes or a switch to WebSocket.
 * Server::start binds the listener, accept_loop spawns a session per connection, and serve runs
 * the request loop there until the connection ends or a WebSocket takes over the stream. The stop
 * flag and the table of connections belong to one strand, so Server::stop posts its work there
 * instead of touching them directly. ServerThread wraps a Server with its own io_context and
 * thread, and its stop waits for that thread to finish.
 */
#include "platform/net/http_server.hpp"

#include "platform/base64.hpp"
#include "platform/net/ws_frame.hpp"
#include "platform/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace platform::http_server {

namespace {
// With this token an operation's error comes back as the first tuple element instead of being
// thrown. Cancelling the coroutine can still throw from a later co_await.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ASCII only and independent of the locale, which is what header names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace

// The first match wins when a header is repeated. The view points into this request's storage, so
// it must not outlive the request.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

// Tells a missing query from an empty one: "/a" gives nullopt, "/a?" an empty view and "/a?b=1"
// gives "b=1".
std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}
Response Response::html(unsigned status, std::string body) {
  return text(status, std::move(body), "text/html; charset=utf-8");
}
Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}
// The bytes go out exactly as given, with no status line or headers added, and `after` alone
// decides what happens to the connection next.
Response Response::raw_bytes(std::string bytes, After after) {
  Response r;
  r.mode = Mode::raw;
  r.raw = std::move(bytes);
  r.after = after;
  return r;
}
Response Response::accept_upgrade() {
  Response r;
  r.mode = Mode::upgrade;
  return r;
}

// ---------------------------------------------------------------------------
// Server-side WebSocket.

struct WsSession::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<std::expected<WsFrame, std::string>> read() = 0;
  virtual asio::awaitable<bool> send_text(std::string text) = 0;
  virtual asio::awaitable<bool> send_ping(std::string payload) = 0;
  virtual asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void on_pong(std::function<void(std::string_view)> handler) = 0;
};

namespace {

// One lock taken in turn, in order of asking (sends from several tasks; the
// reader and a close that reads on to the peer's Close).
struct TurnLock {
  bool held = false;
  // Each waiter parks on its own timer. The shared_ptr lets the queue and the waiting coroutine
  // both hold it.
  std::deque<std::shared_ptr<asio::steady_timer>> waiters;

  // On normal return the caller owns the lock and should build a Guard at once, with no co_await
  // in between, so that each way out releases it.
  asio::awaitable<void> lock(const asio::any_io_executor& ex) {
    while (held) {
      // The timer is set to the end of time, so in practice it ends by being cancelled: by
      // unlock(), or by cancellation of the waiting coroutine.
      auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      waiters.push_back(t);
      co_await t->async_wait(use_tuple);
      std::erase(waiters, t);
      // Both kinds of wake-up report operation_aborted, so the error code cannot tell them apart;
      // the coroutine's own cancellation state can. A cancelled waiter has already left the queue
      // and throws without taking the lock. Any other goes back to test `held`, since somebody may
      // have taken the lock before it resumed.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    held = true;
  }
  void unlock() {
    // The lock is not handed over, only marked free; the woken waiter sets `held` itself when it
    // resumes.
    held = false;
    if (!waiters.empty()) waiters.front()->cancel();
  }
  struct Guard {
    TurnLock* lock;
    ~Guard() { lock->unlock(); }
  };
};

using TlsStream = beast::ssl_stream<tcp::socket>;

// The server's end of a WebSocket: frames from the client must be masked;
// Pings are answered, and the peer's Close is answered with its code.
struct WsImpl final : WsSession::Impl {
  static constexpr std::size_t kMaxMessage = 64u << 20;

  WsImpl(tcp::socket&& s, std::string leftover) : plain(std::make_unique<tcp::socket>(std::move(s))), in(std::move(leftover)) {}
  WsImpl(TlsStream&& s, std::string leftover) : secure(std::make_unique<TlsStream>(std::move(s))), in(std::move(leftover)) {}

  // Exactly one of `plain` and `secure` is set, by the constructor chosen, and stays so for the
  // object's life.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<TlsStream> secure;
  std::string in;  // bytes read and not yet taken
  TurnLock writes;
  TurnLock reads;
  bool close_sent = false;
  bool close_received = false;
  bool ended = false;  // dropped, failed or closed
  // Set once the peer's Close has been read. It is how close() learns the outcome when another
  // task's read() took that frame.
  std::optional<WsFrame> peer_close;
  std::function<void(std::string_view)> pong_handler;

  tcp::socket& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }
  asio::any_io_executor executor() { return lowest().get_executor(); }

  asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some(char* data, std::size_t n) {
    if (plain) {
      auto [ec, k] = co_await plain->async_read_some(asio::buffer(data, n), use_tuple);
      co_return std::pair{ec, k};
    }
    auto [ec, k] = co_await secure->async_read_some(asio::buffer(data, n), use_tuple);
    co_return std::pair{ec, k};
  }
  asio::awaitable<bool> write_frame(std::uint8_t opcode, std::string_view payload) {
    // No mask key is passed, as the protocol has servers send unmasked frames. `bytes` lives in
    // the coroutine frame and so outlasts the asynchronous write. The caller must hold `writes`,
    // or two frames could interleave on the wire.
    const std::string bytes = ws::frame::make(opcode, payload, nullptr);
    beast::error_code ec;
    if (plain) {
      auto [e, n] = co_await asio::async_write(*plain, asio::buffer(bytes), use_tuple);
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(*secure, asio::buffer(bytes), use_tuple);
      ec = e;
    }
    co_return !ec;
  }
  // Sends a control frame unless the session is over (no lock taken here).
  asio::awaitable<bool> send_locked(std::uint8_t opcode, std::string_view payload) {
    if (ended || close_sent) co_return false;
    co_return co_await write_frame(opcode, payload);
  }

  // Reads until `in` holds at least `n` bytes; false at the end or an error.
  asio::awaitable<std::optional<std::string>> fill(std::size_t n) {
    char buf[16 * 1024];
    // One read may bring more than was asked for; the surplus stays in `in` for the next frame.
    while (in.size() < n) {
      auto [ec, k] = co_await read_some(buf, sizeof buf);
      if (ec) co_return ec.message();
      in.append(buf, k);
    }
    // nullopt means the bytes are there, while a string is the text of the read error, so callers
    // treat a value as failure.
    co_return std::nullopt;
  }

  // Errors are ignored because this may run on a socket that is already closed, for instance when
  // drop() makes a pending read fail and the reader then calls end() too.
  void end() {
    ended = true;
    beast::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  // After the Close handshake the server ends its half first, then waits
  // for the client's end before letting the socket go.
  asio::awaitable<void> finish() {
    if (secure) {
      // Sends the TLS close_notify and waits for the client's; whatever the result, the socket is
      // closed below.
      auto [ec] = co_await secure->async_shutdown(use_tuple);
      (void)ec;
    } else {
      beast::error_code ig;
      // Ends only the sending half and then drains input until the client closes. Closing with
      // unread data could make TCP reset the connection and lose the Close frame just sent.
      plain->shutdown(tcp::socket::shutdown_send, ig);
      char buf[4096];
      for (;;) {
        auto [ec, k] = co_await read_some(buf, sizeof buf);
        if (ec) break;
      }
    }
    end();
  }

  // The next data message or the peer's Close, with the read lock held.
  asio::awaitable<std::expected<WsFrame, std::string>> next_message() {
    // These three carry a fragmented message across loop turns. Ping and Pong use `continue` and
    // leave them alone, so control frames may arrive between fragments.
    std::string message;
    bool in_message = false;
    bool text = false;
    for (;;) {
      if (ended) co_return std::unexpected(std::string("the connection is closed"));
      std::optional<ws::frame::Parsed> parsed;
      // Asks for one byte more than is buffered until a whole frame head can be parsed. With 3
      // bytes held it waits for 4, though the read may deliver far more.
      while (!(parsed = ws::frame::parse_head(in))) {
        if (auto err = co_await fill(in.size() + 1)) {
          end();
          co_return std::unexpected(*err);
        }
      }
      if (!parsed->fault.empty()) {
        end();
        co_return std::unexpected(parsed->fault);
      }
      const auto& h = parsed->head;
      if (!h.masked) {
        end();
        co_return std::unexpected(std::string("unmasked frame from the client"));
      }
      const std::uint64_t total = h.size + h.length;
      // Tested before the payload is read, so an oversized frame is not buffered first. The limit
      // covers the joined fragments: 40 MiB held plus a 30 MiB frame makes 70 MiB, over the 64 MiB
      // allowed. Control frames do not add to a message and are left out.
      if ((h.opcode < 0x8 && message.size() + h.length > kMaxMessage)) {
        end();
        co_return std::unexpected(std::string("message too big"));
      }
      if (auto err = co_await fill(static_cast<std::size_t>(total))) {
        end();
        co_return std::unexpected(*err);
      }
      std::string payload = in.substr(h.size, static_cast<std::size_t>(h.length));
      // The frame leaves `in` before any further await, so the buffer starts at the next frame
      // head whatever happens below.
      in.erase(0, static_cast<std::size_t>(total));
      ws::frame::unmask(payload.data(), payload.size(), h.mask);
      switch (h.opcode) {
        case ws::frame::kPing: {
          // The Pong takes its turn with sends from other tasks. This acquires `writes` while
          // `reads` is held, so no code may wait for `reads` while holding `writes`.
          co_await writes.lock(executor());
          TurnLock::Guard g{&writes};
          co_await send_locked(ws::frame::kPong, payload);
          continue;
        }
        case ws::frame::kPong:
          // Runs inside the reader, so Pongs are noticed only while some task is in read() or
          // close(). The handler delays further reading until it returns.
          if (pong_handler) pong_handler(payload);
          continue;
        case ws::frame::kClose: {
          WsFrame f;
          f.kind = WsFrame::Kind::close;
          // An empty Close is valid and carries no code, but a single byte cannot hold the
          // two-byte code. The code is big-endian: bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
          if (payload.size() == 1 ||
              (payload.size() >= 2 &&
               !ws::frame::is_valid_close_code(static_cast<std::uint16_t>(
                   (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]))))) {
            end();
            co_return std::unexpected(std::string("bad close frame"));
          }
          if (payload.size() >= 2) {
            f.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                      static_cast<unsigned char>(payload[1]));
            f.data = payload.substr(2);
          }
          close_received = true;
          peer_close = f;
          // When our own Close went out first, the peer's frame is the answer to it and needs no
          // reply.
          if (!close_sent) {
            co_await writes.lock(executor());
            TurnLock::Guard g{&writes};
            // Tested again because waiting for the lock may have let close() send its frame, or
            // drop() end the session.
            if (!close_sent && !ended) {
              close_sent = true;
              // Echoes the peer's code with an empty reason.
              co_await write_frame(ws::frame::kClose, ws::frame::close_payload(f.close_code, ""));
            }
          }
          co_await finish();
          co_return f;
        }
        case ws::frame::kContinuation:
          if (!in_message) {
            end();
            co_return std::unexpected(std::string("continuation frame without a message"));
          }
          break;
        default:
          if (in_message) {
            end();
            co_return std::unexpected(std::string("new message inside a fragmented one"));
          }
          in_message = true;
          // Only the first frame of a message names its type; continuation frames inherit it
          // through this flag.
          text = h.opcode == ws::frame::kText;
          break;
      }
      message += payload;
      if (!h.fin) continue;
      // Checked on the joined message and not per frame, since a character may be split across
      // fragments: the two bytes of "é", C3 A9, may arrive in different frames.
      if (text && !utf8::is_valid(message)) {
        end();
        co_return std::unexpected(std::string("text frame is not UTF-8"));
      }
      WsFrame f;
      f.kind = text ? WsFrame::Kind::text : WsFrame::Kind::binary;
      f.data = std::move(message);
      co_return f;
    }
  }

  asio::awaitable<std::expected<WsFrame, std::string>> read() override {
    co_await reads.lock(executor());
    TurnLock::Guard g{&reads};
    // The peer's Close is handed out once, as a frame, by whichever call read it; later reads get
    // this error.
    if (peer_close) co_return std::unexpected(std::string("the connection is closed"));
    co_return co_await next_message();
  }
  asio::awaitable<bool> send_text(std::string text) override {
    co_await writes.lock(executor());
    TurnLock::Guard g{&writes};
    if (ended || close_sent) co_return false;
    co_return co_await write_frame(ws::frame::kText, text);
  }
  asio::awaitable<bool> send_ping(std::string payload) override {
    // The protocol limits control frame payloads to 125 bytes.
    if (payload.size() > 125) co_return false;
    co_await writes.lock(executor());
    TurnLock::Guard g{&writes};
    co_return co_await send_locked(ws::frame::kPing, payload);
  }
  // Starts the closing handshake and waits for the peer's Close; true only if that arrived. It
  // returns false at once if the session is over or either side has already sent a Close. Data
  // messages read during the wait are discarded.
  asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) override {
    // A Close payload begins with the code, so a reason cannot be sent without one.
    if (!code) reason.clear();
    {
      // The inner block releases `writes` before `reads` is awaited. A reader holding `reads` may
      // need `writes` to answer a Ping or Close, and keeping it here would deadlock the two.
      co_await writes.lock(executor());
      TurnLock::Guard g{&writes};
      if (ended || close_sent || close_received) co_return false;
      close_sent = true;
      // 123 bytes of reason plus the 2-byte code fill the 125 bytes a control frame may carry.
      if (!co_await write_frame(ws::frame::kClose, ws::frame::close_payload(code, reason.substr(0, 123)))) {
        end();
        co_return false;
      }
    }
    // The peer's Close comes to the reader, when there is one, or to us:
    // whoever holds the read lock takes it.
    co_await reads.lock(executor());
    TurnLock::Guard g{&reads};
    // If another reader took the Close while we waited for the lock, peer_close is already set and
    // nothing more is read.
    while (!peer_close && !ended) {
      auto m = co_await next_message();
      if (!m) break;
    }
    co_return peer_close.has_value();
  }
  void drop() override { end(); }
  void on_pong(std::function<void(std::string_view)> handler) override { pong_handler = std::move(handler); }
};

// Whether a request asks for a WebSocket upgrade.
bool is_upgrade(const bhttp::request<bhttp::string_body>& msg) {
  // Beast writes HTTP/1.1 as 11; upgrades need at least that version and a GET.
  if (msg.version() < 11 || msg.method() != bhttp::verb::get) return false;
  auto connection = msg.find(bhttp::field::connection);
  auto upgrade = msg.find(bhttp::field::upgrade);
  return connection != msg.end() && upgrade != msg.end() &&
         ws::frame::has_token(std::string_view(connection->value().data(), connection->value().size()), "upgrade") &&
         ws::frame::has_token(std::string_view(upgrade->value().data(), upgrade->value().size()), "websocket");
}

// The answer to an upgrade request: 101 with the key's answer, or the
// refusal of a request that lacks what the protocol needs.
std::string upgrade_answer(const bhttp::request<bhttp::string_body>& msg, bool& accepted) {
  // `accepted` turns true only for the 101 answer. In the other cases the returned text is a
  // complete refusal, which the caller sends before closing.
  accepted = false;
  auto version = msg.find(bhttp::field::sec_websocket_version);
  if (version == msg.end() || version->value() != "13")
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  auto key = msg.find(bhttp::field::sec_websocket_key);
  const std::string_view k = key == msg.end() ? std::string_view() : std::string_view(key->value().data(), key->value().size());
  auto decoded = base64::decode(k);
  // The key must be base64 for exactly 16 bytes, which is 24 characters with padding. The accept
  // value below is computed from the text as sent, not from the decoded bytes.
  if (!decoded || decoded->size() != 16)
    return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  accepted = true;
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         ws::frame::accept_for(k) + "\r\n\r\n";
}

}  // namespace

// The coroutine works on the Impl through a plain `this`, so an owner of the Impl must live until
// the await finishes. The same holds for the sends and close below.
asio::awaitable<std::expected<WsFrame, std::string>> WsSession::read() { return impl_->read(); }
asio::awaitable<bool> WsSession::send_text(std::string text) { return impl_->send_text(std::move(text)); }
asio::awaitable<bool> WsSession::send_ping(std::string payload) {
  return impl_->send_ping(std::move(payload));
}
asio::awaitable<bool> WsSession::close(std::optional<std::uint16_t> code, std::string reason) {
  return impl_->close(code, std::move(reason));
}
void WsSession::drop() { impl_->drop(); }
void WsSession::on_pong(std::function<void(std::string_view)> handler) { impl_->on_pong(std::move(handler)); }

// ---------------------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Conn {
    // Cancels the session coroutine, including a handler it is awaiting. A signal cannot be moved
    // or copied, which is one reason Conn sits behind a shared_ptr.
    asio::cancellation_signal signal;
    // Closes whichever object owns the socket at the moment. It is replaced each time the stream
    // moves, from the handshake to serve and on to the WebSocket, and is null when there is
    // nothing to close.
    std::function<void()> close_socket;
  };

  Impl(asio::any_io_executor ex, Options o, Handler h)
      : strand(asio::make_strand(ex)), options(std::move(o)), handler(std::move(h)), acceptor(strand) {}

  // The acceptor is built on this strand and accepted sockets inherit its executor, so their
  // completions run one at a time and the plain fields below need no mutex.
  asio::strand<asio::any_io_executor> strand;
  Options options;
  Handler handler;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  // Atomic because requests_seen() may read it from a thread outside the strand.
  std::atomic<std::size_t> requests{0};
  bool stopped = false;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 1;

  void stop_accepting() {
    beast::error_code ec;
    acceptor.close(ec);
  }
  void do_stop() {
    // Stop may be posted several times, by an explicit call and then by the destructor; later ones
    // do nothing.
    if (stopped) return;
    stopped = true;
    stop_accepting();
    // Sessions erase themselves from `conns` as they end, so the loop walks a copy, which also
    // keeps each Conn alive meanwhile.
    auto all = conns;
    for (auto& [id, c] : all) {
      // Terminal is the kind of cancellation that a spawned coroutine honours by default. It ends
      // waits that are not on the socket, such as a handler's timer, while closing the socket ends
      // the I/O.
      c->signal.emit(asio::cancellation_type::terminal);
      if (c->close_socket) c->close_socket();
    }
  }

  asio::awaitable<void> accept_loop();
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn, Stream stream, std::string peer);
  asio::awaitable<void> session(std::uint64_t id, std::shared_ptr<Conn> conn, tcp::socket socket);
};

namespace {

Request to_request(bhttp::request<bhttp::string_body>& msg, const std::string& peer) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // Takes the body out of `msg`. The headers and version remain, and serve still needs them for
  // the upgrade answer and keep-alive.
  req.body = std::move(msg.body());
  req.websocket_upgrade = is_upgrade(msg);
  req.peer = peer;
  return req;
}

template <class Stream>
void close_stream(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).close(ec);
}

}  // namespace

template <class Stream>
asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> conn, Stream stream, std::string peer) {
  auto self = shared_from_this();
  // The hook refers to this coroutine's own stream, because the one in session() has been moved
  // from.
  conn->close_socket = [&stream] { close_stream(stream); };
  // Kept outside the loop because a read may take in the start of the next request, or the first
  // WebSocket frames.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    // The rest of the body is still unread on the connection, so no further request could be found
    // there; it is answered with 413 and closed.
    if (ec == bhttp::error::body_limit) {
      bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
      res.set(bhttp::field::connection, "close");
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, use_tuple);
      close_stream(stream);
      co_return;
    }
    // Also the normal end, when the client closes between requests. The stream's destructor closes
    // the socket.
    if (ec) co_return;
    auto msg = parser.release();
    Request req = to_request(msg, peer);
    // Counted before the handler runs; requests that failed to parse or exceeded the body limit
    // are not included.
    ++requests;

    Response resp;
    // The catch blocks only choose the response, as C++ allows no co_await inside a handler; the
    // 500 is written by the common path below. A cancelled handler gets no response, since the
    // connection is going away.
    try {
      resp = co_await handler(req);
    } catch (const boost::system::system_error& e) {
      if (stopped || e.code() == asio::error::operation_aborted) co_return;
      resp = Response::text(500, "handler failed\n");
    } catch (...) {
      if (stopped) co_return;
      resp = Response::text(500, "handler failed\n");
    }
    if (stopped) co_return;

    if (resp.mode == Response::Mode::upgrade) {
      // The handler chose an upgrade that the client did not ask for or that has no callback. The
      // 400 goes through the ordinary response path below.
      if (!req.websocket_upgrade || !options.on_websocket) {
        resp = Response::text(400, "not a WebSocket upgrade\n");
        resp.after = Response::After::close;
      } else {
        if (options.one_shot) stop_accepting();
        bool accepted = false;
        const std::string answer = upgrade_answer(msg, accepted);
        {
          auto [aec, an] = co_await asio::async_write(stream, asio::buffer(answer), use_tuple);
          if (aec || !accepted) {
            close_stream(stream);
            co_return;
          }
        }
        // Bytes the client sent after its request are its first frames.
        std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto ws = std::make_shared<WsImpl>(std::move(stream), std::move(leftover));
        // The old hook refers to a stream that has just been moved from. The weak_ptr keeps the
        // Conn from prolonging the session's life after its owners are gone.
        conn->close_socket = [w = std::weak_ptr<WsImpl>(ws)] {
          if (auto p = w.lock()) p->drop();
        };
        try {
          // An exception from the callback ends only this connection. The stream now belongs to
          // the session, so there is no way back to the request loop.
          co_await options.on_websocket(std::move(req), WsSession(ws));
        } catch (...) {
        }
        co_return;
      }
    }

    bool keep_alive = false;
    if (resp.mode == Response::Mode::raw) {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(resp.raw), use_tuple);
      if (wec) co_return;
      // Raw bytes are not inspected, so the client's keep-alive wish is not consulted here either.
      keep_alive = resp.after == Response::After::keep_alive;
    } else {
      bhttp::response<bhttp::string_body> res;
      res.version(msg.version());
      res.result(resp.status);
      // insert adds without replacing, so repeated headers such as two Set-Cookie lines both
      // survive.
      for (const auto& [k, v] : resp.headers) res.insert(k, v);
      res.body() = std::move(resp.body);
      // The connection is kept only when both the client and the response want it.
      keep_alive = msg.keep_alive() && resp.after == Response::After::keep_alive;
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
      if (wec) co_return;
    }
    if (options.one_shot) stop_accepting();

    if (resp.after == Response::After::hang) {
      // Hold the connection until the peer closes it or the server stops.
      char sink[512];
      for (;;) {
        // Reading is what reveals that the peer has closed; the data itself is thrown away.
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) co_return;
      }
    }
    if (!keep_alive) {
      close_stream(stream);
      co_return;
    }
  }
}

// Owns one connection from accept to cleanup. Exceptions are swallowed so that the last two lines
// run on each path.
asio::awaitable<void> Server::Impl::session(std::uint64_t id, std::shared_ptr<Conn> conn,
                                            tcp::socket socket) {
  auto self = shared_from_this();
  std::string peer;
  {
    beast::error_code ec;
    // The lookup fails if the client has already gone; `peer` then stays empty.
    auto ep = socket.remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  try {
    if (tls) {
      // Bare sockets under the streams: the server sets no per-operation
      // time limits, and Beast's timed stream would only add work to each.
      beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
      conn->close_socket = [&stream] { close_stream(stream); };
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      // The server may have been stopped while the handshake was waiting.
      if (!ec && !stopped) co_await serve(conn, std::move(stream), peer);
    } else {
      co_await serve(conn, std::move(socket), peer);
    }
  } catch (...) {
  }
  // The stream the hook referred to is gone, while do_stop may still hold this Conn in its copy,
  // hence its null test.
  conn->close_socket = nullptr;
  conns.erase(id);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // Closing the acceptor ends the loop, both on stop and after a one-shot request, where
    // `stopped` stays false.
    if (stopped || !acceptor.is_open()) co_return;
    if (ec) continue;
    auto conn = std::make_shared<Conn>();
    const std::uint64_t id = next_id++;
    // Registered before the session is spawned, so a stop finds it from the start and the
    // session's erase has an entry to remove.
    conns.emplace(id, conn);
    asio::co_spawn(strand, session(id, conn, std::move(socket)),
                   asio::bind_cancellation_slot(conn->signal.slot(), asio::detached));
  }
}

// Sets up the listener synchronously, so failures come back as text naming the step, and on
// success the port is already known. Connections are served once the executor runs.
std::expected<Server, std::string> Server::start(asio::any_io_executor executor, Options options,
                                                 Handler handler) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options), std::move(handler));
  beast::error_code ec;
  if (impl->options.tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->options.tls->certificate_chain_file, ec);
    if (ec) return std::unexpected("tls certificate: " + ec.message());
    impl->tls->use_private_key_file(impl->options.tls->private_key_file, asio::ssl::context::pem, ec);
    if (ec) return std::unexpected("tls key: " + ec.message());
  }
  auto address = asio::ip::make_address(impl->options.address, ec);
  if (ec) return std::unexpected("address: " + ec.message());
  tcp::endpoint ep(address, impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return std::unexpected("open: " + ec.message());
  // The result is overwritten by bind's, so a failure to set this option does not prevent the
  // start.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  // With port 0 the system picks a free port, so the real number has to be read back.
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("local address: " + ec.message());
  impl->port = local.port();
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  return Server(std::move(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    // Dropping the pointer would not be enough: the accept loop holds its own reference to the old
    // Impl and would keep listening.
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::base_url() const {
  std::string host = impl_->options.address;
  // An IPv6 literal, recognised by its colon, needs brackets to keep it apart from the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}
std::size_t Server::requests_seen() const { return impl_->requests.load(); }
void Server::stop() {
  // A moved-from Server has no Impl, and its destructor still comes through here.
  if (!impl_) return;
  // Returns without waiting for connections to close. The captured shared_ptr keeps the Impl alive
  // until the posted work has run, so the Server may be destroyed at once.
  asio::post(impl_->strand, [impl = impl_] { impl->do_stop(); });
}

// ---------------------------------------------------------------------------

struct ServerThread::Impl {
  // Declared first and so destroyed last: the guard and the server both use it, and the server's
  // destructor still posts to it.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<Server> server;
  std::thread thread;

  // Stops the server, releases the guard so that run() can return once the remaining work is done,
  // then joins. A handler that does not react to cancellation delays the join. It must not be
  // called from the server's own thread, which cannot join itself. A second call finds nothing to
  // join.
  void shutdown() {
    if (!thread.joinable()) return;
    if (server) server->stop();
    guard.reset();
    thread.join();
  }
  ~Impl() { shutdown(); }
};

std::expected<ServerThread, std::string> ServerThread::start(Options options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  auto server = Server::start(impl->ioc.get_executor(), std::move(options), std::move(handler));
  if (!server) return std::unexpected(server.error());
  impl->server.emplace(std::move(*server));
  // Taken before the thread starts. It keeps run() going even with no work left, for example after
  // a one-shot server stops accepting, so executor() stays usable.
  impl->guard.emplace(impl->ioc.get_executor());
  // The raw pointer stays valid when the ServerThread is moved, because only the unique_ptr moves
  // and the Impl stays in place.
  impl->thread = std::thread([p = impl.get()] { p->ioc.run(); });
  return ServerThread(std::move(impl));
}

ServerThread::ServerThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerThread::ServerThread(ServerThread&&) noexcept = default;
// Replacing the pointer destroys the old Impl, whose destructor stops its server and joins its
// thread; the assignment blocks until then.
ServerThread& ServerThread::operator=(ServerThread&&) noexcept = default;
ServerThread::~ServerThread() = default;

// Still works after stop(), which leaves the Server object in place.
std::uint16_t ServerThread::port() const { return impl_->server->port(); }
std::string ServerThread::base_url() const { return impl_->server->base_url(); }
std::size_t ServerThread::requests_seen() const { return impl_->server->requests_seen(); }
asio::any_io_executor ServerThread::executor() const { return impl_->ioc.get_executor(); }
// Unlike Server::stop, this returns only when the thread has ended and no handler is running on
// it.
void ServerThread::stop() { impl_->shutdown(); }

}  // namespace platform::http_server
