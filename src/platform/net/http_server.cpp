#include "platform/net/http_server.hpp"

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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace platform::http_server {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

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

template <class Stream>
struct WsImpl final : WsSession::Impl {
  explicit WsImpl(Stream&& s) : ws(std::move(s)) {}
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  // Several tasks may send on one session (replies and pushed events):
  // Beast allows one write at a time, so sends queue here.
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters;

  asio::awaitable<void> lock_writes() {
    while (writing) {
      auto t = std::make_shared<asio::steady_timer>(ws.get_executor(), asio::steady_timer::time_point::max());
      waiters.push_back(t);
      co_await t->async_wait(use_tuple);
      std::erase(waiters, t);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    writing = true;
  }
  void unlock_writes() {
    writing = false;
    if (!waiters.empty()) waiters.front()->cancel();
  }
  struct WriteGuard {
    WsImpl* self;
    ~WriteGuard() { self->unlock_writes(); }
  };

  asio::awaitable<std::expected<WsFrame, std::string>> read() override {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) {
      WsFrame f;
      f.kind = WsFrame::Kind::close;
      if (ws.reason().code != websocket::close_code::none)
        f.close_code = static_cast<std::uint16_t>(ws.reason().code);
      f.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      co_return f;
    }
    if (ec) co_return std::unexpected(ec.message());
    WsFrame f;
    f.kind = ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
    f.data = beast::buffers_to_string(buffer.data());
    co_return f;
  }
  asio::awaitable<bool> send_text(std::string text) override {
    co_await lock_writes();
    WriteGuard guard{this};
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }
  asio::awaitable<bool> send_ping(std::string payload) override {
    if (payload.size() > websocket::ping_data::static_capacity) co_return false;
    co_await lock_writes();
    WriteGuard guard{this};
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), use_tuple);
    co_return !ec;
  }
  asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) override {
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason = reason.substr(0, 123);
    }
    co_await lock_writes();
    WriteGuard guard{this};
    auto [ec] = co_await ws.async_close(cr, use_tuple);
    co_return !ec;
  }
  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
  void on_pong(std::function<void(std::string_view)> handler) override {
    ws.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) handler(std::string_view(payload.data(), payload.size()));
    });
  }
};

}  // namespace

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
    asio::cancellation_signal signal;
    std::function<void()> close_socket;
  };

  Impl(asio::any_io_executor ex, Options o, Handler h)
      : strand(asio::make_strand(ex)), options(std::move(o)), handler(std::move(h)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  Options options;
  Handler handler;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::atomic<std::size_t> requests{0};
  bool stopped = false;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 1;

  void stop_accepting() {
    beast::error_code ec;
    acceptor.close(ec);
  }
  void do_stop() {
    if (stopped) return;
    stopped = true;
    stop_accepting();
    auto all = conns;
    for (auto& [id, c] : all) {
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
  req.body = std::move(msg.body());
  req.websocket_upgrade = websocket::is_upgrade(msg);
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
  conn->close_socket = [&stream] { close_stream(stream); };
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::body_limit) {
      bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
      res.set(bhttp::field::connection, "close");
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, use_tuple);
      close_stream(stream);
      co_return;
    }
    if (ec) co_return;
    auto msg = parser.release();
    Request req = to_request(msg, peer);
    ++requests;

    Response resp;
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
      if (!req.websocket_upgrade || !options.on_websocket) {
        resp = Response::text(400, "not a WebSocket upgrade\n");
        resp.after = Response::After::close;
      } else {
        if (options.one_shot) stop_accepting();
        auto ws = std::make_shared<WsImpl<Stream>>(std::move(stream));
        conn->close_socket = [w = std::weak_ptr<WsImpl<Stream>>(ws)] {
          if (auto p = w.lock()) p->drop();
        };
        ws->ws.read_message_max(64u << 20);
        auto [aec] = co_await ws->ws.async_accept(msg, use_tuple);
        if (aec) co_return;
        try {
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
      keep_alive = resp.after == Response::After::keep_alive;
    } else {
      bhttp::response<bhttp::string_body> res;
      res.version(msg.version());
      res.result(resp.status);
      for (const auto& [k, v] : resp.headers) res.insert(k, v);
      res.body() = std::move(resp.body);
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

asio::awaitable<void> Server::Impl::session(std::uint64_t id, std::shared_ptr<Conn> conn,
                                            tcp::socket socket) {
  auto self = shared_from_this();
  std::string peer;
  {
    beast::error_code ec;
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
      if (!ec && !stopped) co_await serve(conn, std::move(stream), peer);
    } else {
      co_await serve(conn, std::move(socket), peer);
    }
  } catch (...) {
  }
  conn->close_socket = nullptr;
  conns.erase(id);
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (stopped || !acceptor.is_open()) co_return;
    if (ec) continue;
    auto conn = std::make_shared<Conn>();
    const std::uint64_t id = next_id++;
    conns.emplace(id, conn);
    asio::co_spawn(strand, session(id, conn, std::move(socket)),
                   asio::bind_cancellation_slot(conn->signal.slot(), asio::detached));
  }
}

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
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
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
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
std::string Server::base_url() const {
  std::string host = impl_->options.address;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}
std::size_t Server::requests_seen() const { return impl_->requests.load(); }
void Server::stop() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] { impl->do_stop(); });
}

// ---------------------------------------------------------------------------

struct ServerThread::Impl {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::optional<Server> server;
  std::thread thread;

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
  impl->guard.emplace(impl->ioc.get_executor());
  impl->thread = std::thread([p = impl.get()] { p->ioc.run(); });
  return ServerThread(std::move(impl));
}

ServerThread::ServerThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerThread::ServerThread(ServerThread&&) noexcept = default;
ServerThread& ServerThread::operator=(ServerThread&&) noexcept = default;
ServerThread::~ServerThread() = default;

std::uint16_t ServerThread::port() const { return impl_->server->port(); }
std::string ServerThread::base_url() const { return impl_->server->base_url(); }
std::size_t ServerThread::requests_seen() const { return impl_->server->requests_seen(); }
asio::any_io_executor ServerThread::executor() const { return impl_->ioc.get_executor(); }
void ServerThread::stop() { impl_->shutdown(); }

}  // namespace platform::http_server
