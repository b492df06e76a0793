#include "platform/net/ws.hpp"

#include "platform/net/tls_trust.hpp"

#include "platform/rt/rt_core.hpp"
#include "platform/url.hpp"

#include "platform/net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <netdb.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace platform::ws {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

Error Error::io(std::string detail, TlsCause cause) {
  Error e(Kind::io, std::move(detail));
  e.tls_cause_ = cause;
  return e;
}

Error Error::protocol(ProtocolViolation v, std::string detail) {
  if (detail.empty()) {
    if (v == ProtocolViolation::handshake_not_finished) detail = "Handshake not finished";
    if (v == ProtocolViolation::reset_without_closing_handshake)
      detail = "Connection reset without closing handshake";
  }
  Error e(Kind::protocol, std::move(detail));
  e.protocol_ = v;
  return e;
}

Error Error::http(unsigned status) {
  Error e(Kind::http, http::status_text(status));
  e.status_ = status;
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::connection_closed: return "Connection closed normally";
    case Kind::already_closed: return "Trying to work with closed connection";
    case Kind::io: return "IO error: " + detail_;
    case Kind::tls: return "TLS error: " + detail_;
    case Kind::capacity: return "Space limit exceeded: " + detail_;
    case Kind::protocol: return "WebSocket protocol error: " + detail_;
    case Kind::write_buffer_full: return "Write buffer is full";
    case Kind::utf8: return "UTF-8 encoding error";
    case Kind::attack_attempt: return "Attack attempt detected";
    case Kind::url: return "URL error: " + detail_;
    case Kind::http: return "HTTP error: " + detail_;
    case Kind::http_format: return "HTTP format error: " + detail_;
    case Kind::timeout: return "Operation timed out: " + detail_;
  }
  return detail_;
}

std::string lookup_failure_text(int eai_code) {
  return std::string("failed to lookup address information: ") + gai_strerror(eai_code);
}

namespace {

// Asio folds getaddrinfo's codes into its own; give back the system's words.
std::string resolver_failure(const beast::error_code& ec) {
  if (ec == asio::error::host_not_found) return lookup_failure_text(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return lookup_failure_text(EAI_AGAIN);
  if (ec == asio::error::no_data) return lookup_failure_text(EAI_NODATA);
  if (ec == asio::error::no_recovery) return lookup_failure_text(EAI_FAIL);
  if (ec == asio::error::service_not_found) return lookup_failure_text(EAI_SERVICE);
  if (ec == asio::error::socket_type_not_supported) return lookup_failure_text(EAI_SOCKTYPE);
  return "failed to lookup address information: " + ec.message();
}

TlsCause tls_cause_of(int reason) {
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return TlsCause::invalid_certificate;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_NO_CERTIFICATES_RETURNED:
      return TlsCause::no_certificates_presented;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SHARED_GROUPS:
      return TlsCause::peer_incompatible;
    default:
      return TlsCause::other;
  }
}

// Maps a failure after (or during) the upgrade.
Error map_error(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return Error(Error::Kind::connection_closed, "");
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::connection_reset || ec == beast::http::error::end_of_stream ||
      ec == asio::error::broken_pipe)
    return Error::protocol(ProtocolViolation::reset_without_closing_handshake);
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return Error(Error::Kind::capacity, ec.message());
  if (ec == websocket::error::bad_frame_payload) return Error(Error::Kind::utf8, ec.message());
  if (ec == websocket::condition::protocol_violation)
    return Error::protocol(ProtocolViolation::other, ec.message());
  if (ec == websocket::condition::handshake_failed) return Error(Error::Kind::http_format, ec.message());
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
    return Error(Error::Kind::http_format, ec.message());
  if (ec.category() == asio::error::get_ssl_category())
    return Error::io(ec.message(), tls_cause_of(ERR_GET_REASON(static_cast<unsigned long>(ec.value()))));
  return Error::io(ec.message());
}

struct ParsedUrl {
  bool secure = false;
  std::string host;       // without brackets
  std::string host_header;
  std::string port;
  std::string target;
};

// The same parser that validated the URL elsewhere (the relay URL in the
// configuration), so the two never disagree about host, port or path.
std::expected<ParsedUrl, Error> parse_url(const std::string& url) {
  auto u = platform::url::Url::parse(url);
  if (!u) return std::unexpected(Error(Error::Kind::url, u.error().message()));
  ParsedUrl out;
  if (u->scheme() == "wss")
    out.secure = true;
  else if (u->scheme() != "ws")
    return std::unexpected(Error(Error::Kind::url, "URL scheme not supported"));
  if (!u->has_host()) return std::unexpected(Error(Error::Kind::url, "no host name in the URL"));
  out.host_header = u->authority();
  out.host = u->host();
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::to_string(u->port_or_default().value_or(out.secure ? 443 : 80));
  out.target = u->path().empty() ? "/" : u->path();
  if (u->query()) out.target += "?" + *u->query();
  return out;
}

// The streams hold the io_context's own executor, not a type-erased one:
// every layer of a composed read keeps and moves copies of its stream's
// executor (work guards, bound handlers), and a type-erased copy costs a
// call and some bookkeeping where this one is a pointer. On a busy relay
// they were a third of the instructions of reading a frame.
//
// They are bare sockets, not Beast's timed streams: a connection's time
// limits are its own timers (connect, read, write), and a timed stream's
// per-operation machinery was the largest share of what this file makes the
// compiler generate.
using IoExecutor = asio::io_context::executor_type;
using TcpStream = asio::basic_stream_socket<tcp, IoExecutor>;

IoExecutor io_executor_of(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  // Every program runs its connections on an io_context; anything else is a
  // fault of the caller, not of the peer.
  throw std::logic_error("a WebSocket connection runs on an io_context executor");
}

// The socket under a plain connection, read ahead in large slices. The
// WebSocket layer reads at most 1.5 KB at a time (its own buffer), so a busy
// relay's 1 KB events would cost a receive system call each; this way one
// call takes what the socket holds, up to kReadAheadBytes.
class ReadAheadTcp : public beast::buffered_read_stream<TcpStream, beast::flat_buffer> {
 public:
  static constexpr std::size_t kReadAheadBytes = 64 * 1024;

  explicit ReadAheadTcp(IoExecutor ex)
      : beast::buffered_read_stream<TcpStream, beast::flat_buffer>(std::move(ex)) {
    capacity(kReadAheadBytes);
    // A buffer reads no more than the room it has (512 bytes at first).
    buffer().reserve(kReadAheadBytes);
  }
};

// Closing the WebSocket closes the socket under the read-ahead (only the
// asynchronous close is used here).
template <class TeardownHandler>
void async_teardown(beast::role_type role, ReadAheadTcp& stream, TeardownHandler&& handler) {
  websocket::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using PlainWs = websocket::stream<ReadAheadTcp>;
using SecureWs = websocket::stream<beast::ssl_stream<TcpStream>>;

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(asio::any_io_executor ex) : executor(ex), read_wake(ex), resolver(ex) {}

  asio::any_io_executor executor;
  std::optional<asio::ssl::context> tls;  // outlives the stream below
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  std::string url;

  // A message is read straight into the string it is handed out as: no
  // copy, and no buffer kept at the size of the largest message since.
  std::string incoming;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> buffer;
  bool reading = false;
  std::deque<Message> inbox;
  std::size_t inbox_bytes = 0;  // of the data messages in `inbox`
  std::optional<Error> read_error;
  bool close_received = false;
  // A read with a deadline sleeps on this timer; one without parks on
  // `readers`, so a frame wakes it without re-arming a timer (a system call
  // per frame on a busy socket).
  asio::steady_timer read_wake;
  platform::rt::detail::WaitList readers;

  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  bool close_sent = false;
  bool broken = false;

  tcp::resolver resolver;

  TcpStream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
  }

  void teardown() {
    broken = true;
    resolver.cancel();
    beast::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    wake_readers();
    for (auto& w : write_waiters) w->cancel();
  }

  template <class WS>
  void setup(WS& ws, const ConnectOptions& options) {
    ws.read_message_max(options.max_message_bytes);
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto ua = options.user_agent;
    auto extra = options.headers;
    ws.set_option(websocket::stream_base::decorator([ua, extra](websocket::request_type& req) {
      if (ua)
        req.set(beast::http::field::user_agent, *ua);
      else
        req.erase(beast::http::field::user_agent);
      for (const auto& [k, v] : extra) req.insert(k, v);
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;  // reported by the read itself
      Message m;
      m.kind = kind == websocket::frame_type::ping ? Message::Kind::ping : Message::Kind::pong;
      m.data = std::string(payload.data(), payload.size());
      inbox.push_back(std::move(m));
      wake_readers();
    });
  }

  void start_read() {
    if (reading || read_error || broken) return;
    reading = true;
    auto handler = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); };
    incoming.clear();
    buffer.emplace(incoming);
    if (plain)
      plain->async_read(*buffer, std::move(handler));
    else
      secure->async_read(*buffer, std::move(handler));
  }

  void on_read(beast::error_code ec) {
    reading = false;
    if (!ec) {
      Message m;
      m.kind = (plain ? plain->got_text() : secure->got_text()) ? Message::Kind::text : Message::Kind::binary;
      incoming.resize(buffer->size());  // bytes made ready but never filled
      buffer.reset();
      m.data = std::move(incoming);
      incoming = std::string();
      inbox_bytes += m.data.size();
      inbox.push_back(std::move(m));
    } else if (ec == websocket::error::closed) {
      close_received = true;
      const auto& reason = plain ? plain->reason() : secure->reason();
      Message m;
      m.kind = Message::Kind::close;
      if (reason.code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
      m.data = std::string(reason.reason.data(), reason.reason.size());
      inbox.push_back(std::move(m));
      read_error = Error(Error::Kind::connection_closed, "");
    } else if (broken) {
      read_error = Error(Error::Kind::already_closed, "");
    } else {
      read_error = map_error(ec);
    }
    // The next message is read while the reader handles this one, so that
    // a busy socket's reader finds it there instead of waiting for it; a
    // few, and a bounded size of them, are read ahead.
    if (!ec) read_ahead();
    // The read's last act, from the io_context: the reader runs at once.
    read_wake.cancel();
    readers.notify_all_here();
  }

  void read_ahead() {
    // Not once our Close is out: the close reads on to the peer's Close
    // itself. A read started then can take that Close while the close holds
    // the write side (Beast posts a control frame's handling when its read
    // began inside a completion), and each then waits on the other for good:
    // parked inside the stream, the close is out of reach of its own limit.
    if (close_sent) return;
    if (inbox.size() < Connection::kReadAheadMessages && inbox_bytes < Connection::kReadAheadMessageBytes)
      start_read();
  }

  Message take_message() {
    Message m = std::move(inbox.front());
    inbox.pop_front();
    if (m.kind == Message::Kind::text || m.kind == Message::Kind::binary) inbox_bytes -= m.data.size();
    read_ahead();
    return m;
  }

  void wake_readers() {
    read_wake.cancel();
    readers.notify_all();
  }

  enum class Op { text, ping, pong, close };

  template <class WS>
  static asio::awaitable<beast::error_code> write_on(WS& ws, Op op, const std::string& data,
                                                     std::optional<std::uint16_t> code) {
    switch (op) {
      case Op::text: {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_tuple);
        co_return ec;
      }
      case Op::ping: {
        auto [ec] = co_await ws.async_ping(websocket::ping_data(data.data(), data.size()), use_tuple);
        co_return ec;
      }
      case Op::pong: {
        auto [ec] = co_await ws.async_pong(websocket::ping_data(data.data(), data.size()), use_tuple);
        co_return ec;
      }
      case Op::close: {
        websocket::close_reason cr;
        if (code) {
          cr.code = *code;
          cr.reason = data;
        }
        auto [ec] = co_await ws.async_close(cr, use_tuple);
        co_return ec;
      }
    }
    co_return beast::error_code{};
  }

  asio::awaitable<std::expected<void, Error>> write(Op op, std::string data,
                                                    std::optional<std::uint16_t> code,
                                                    std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    if ((op == Op::ping || op == Op::pong) && data.size() > websocket::ping_data::static_capacity)
      co_return std::unexpected(Error(Error::Kind::capacity, "control frame payload above 125 bytes"));
    if (op == Op::close && data.size() > 123)
      co_return std::unexpected(Error(Error::Kind::capacity, "close reason above 123 bytes"));
    const auto deadline = asio::steady_timer::clock_type::now() + timeout;
    while (writing && !broken) {
      auto waiter = std::make_shared<asio::steady_timer>(executor, deadline);
      write_waiters.push_back(waiter);
      auto [ec] = co_await waiter->async_wait(use_tuple);
      std::erase(write_waiters, waiter);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      if (!ec) co_return std::unexpected(Error(Error::Kind::timeout, "waiting to send"));
    }
    if (broken || close_sent || close_received) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
    writing = true;
    if (op == Op::close) close_sent = true;
    auto fired = std::make_shared<bool>(false);
    asio::steady_timer watchdog(executor, deadline);
    watchdog.async_wait([weak = weak_from_this(), fired](beast::error_code ec) {
      if (ec) return;
      *fired = true;
      if (auto s = weak.lock()) s->teardown();
    });
    beast::error_code ec;
    if (plain)
      ec = co_await write_on(*plain, op, data, code);
    else
      ec = co_await write_on(*secure, op, data, code);
    watchdog.cancel();
    writing = false;
    if (!write_waiters.empty()) write_waiters.front()->cancel();
    if (*fired) co_return std::unexpected(Error(Error::Kind::timeout, op == Op::close ? "close" : "send"));
    if (ec) {
      if (op == Op::close && ec == websocket::error::closed) co_return std::expected<void, Error>{};
      // A write the stream ended itself: it closed after a peer's Close or a
      // failed read, which the read ahead may take while this write runs.
      // That is the closed connection, not a cancellation of the write.
      if (ec == asio::error::operation_aborted && !broken) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() == asio::cancellation_type::none)
          co_return std::unexpected(Error(Error::Kind::connection_closed, ""));
      }
      co_return std::unexpected(broken ? Error(Error::Kind::already_closed, "") : map_error(ec));
    }
    co_return std::expected<void, Error>{};
  }
};

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->teardown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Connection::~Connection() {
  if (impl_) impl_->teardown();
}

bool Connection::is_open() const {
  return impl_ && !impl_->broken && !impl_->close_received && !impl_->close_sent;
}
const std::string& Connection::url() const { return impl_->url; }
std::size_t Connection::read_ahead_bytes() const { return impl_ ? impl_->inbox_bytes : 0; }

asio::awaitable<std::expected<Connection, Error>> Connection::connect(std::string url,
                                                                      ConnectOptions options) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  impl->url = url;
  if (parsed->secure) {
    impl->tls.emplace(asio::ssl::context::tls_client);
    if (auto err = tls::install_trust(impl->tls->native_handle(), options.extra_ca_file))
      co_return std::unexpected(Error(Error::Kind::tls, "extra CA file: " + *err));
    impl->tls->set_verify_mode(asio::ssl::verify_peer);
    impl->secure = std::make_unique<SecureWs>(io_executor_of(ex), *impl->tls);
    SSL* ssl = impl->secure->next_layer().native_handle();
    const bool address = tls::is_ip_literal(parsed->host);
    if (!tls::set_peer_name(SSL_get0_param(ssl), parsed->host))
      co_return std::unexpected(Error(Error::Kind::tls, address ? std::string("invalid server address")
                                                                 : "invalid server name " + parsed->host));
    if (!address && SSL_set_tlsext_host_name(ssl, parsed->host.c_str()) != 1)
      co_return std::unexpected(Error(Error::Kind::tls, "invalid server name " + parsed->host));
    impl->setup(*impl->secure, options);
  } else {
    impl->plain = std::make_unique<PlainWs>(io_executor_of(ex));
    impl->setup(*impl->plain, options);
  }

  auto fired = std::make_shared<bool>(false);
  asio::steady_timer watchdog(ex, options.timeout);
  watchdog.async_wait([weak = std::weak_ptr<Impl>(impl), fired](beast::error_code ec) {
    if (ec) return;
    *fired = true;
    if (auto s = weak.lock()) s->teardown();
  });
  struct Cancel {
    asio::steady_timer& t;
    ~Cancel() { t.cancel(); }
  } cancel_watchdog{watchdog};
  auto timed_out = [&] { return Error(Error::Kind::timeout, "connect"); };

  auto [rec, results] = co_await impl->resolver.async_resolve(parsed->host, parsed->port, use_tuple);
  if (*fired) co_return std::unexpected(timed_out());
  if (rec) co_return std::unexpected(Error::io(resolver_failure(rec)));

  auto [cec, ep] = co_await asio::async_connect(impl->lowest(), results, use_tuple);
  if (*fired) co_return std::unexpected(timed_out());
  if (cec) co_return std::unexpected(Error::io(cec.message()));
  {
    beast::error_code ig;
    impl->lowest().set_option(tcp::no_delay(true), ig);
  }

  if (impl->secure) {
    auto [hec] = co_await impl->secure->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (*fired) co_return std::unexpected(timed_out());
    if (hec) {
      Error e = map_error(hec);
      long vr = SSL_get_verify_result(impl->secure->next_layer().native_handle());
      if (vr != X509_V_OK)
        e = Error::io(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(vr),
                      TlsCause::invalid_certificate);
      co_return std::unexpected(e);
    }
  }

  websocket::response_type res;
  beast::error_code wec;
  if (impl->secure) {
    auto [e] = co_await impl->secure->async_handshake(res, parsed->host_header, parsed->target, use_tuple);
    wec = e;
  } else {
    auto [e] = co_await impl->plain->async_handshake(res, parsed->host_header, parsed->target, use_tuple);
    wec = e;
  }
  if (*fired) co_return std::unexpected(timed_out());
  if (wec) {
    if (wec == websocket::error::upgrade_declined && res.result_int() != 101)
      co_return std::unexpected(Error::http(res.result_int()));
    co_return std::unexpected(map_error(wec));
  }
  co_return Connection(std::move(impl));
}

asio::awaitable<std::expected<Message, Error>> Connection::read(
    std::optional<std::chrono::milliseconds> timeout) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
  const auto deadline = timeout ? asio::steady_timer::clock_type::now() + *timeout
                                : asio::steady_timer::time_point::max();
  for (;;) {
    if (!impl->inbox.empty()) co_return impl->take_message();
    if (impl->read_error) co_return std::unexpected(*impl->read_error);
    if (impl->broken) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
    impl->start_read();
    if (!impl->inbox.empty() || impl->read_error) continue;
    if (!timeout) {
      // Cancelling the awaiting coroutine throws operation_aborted out of park.
      platform::rt::detail::Parker p;
      co_await platform::rt::detail::park(impl->readers, p);
      continue;
    }
    impl->read_wake.expires_at(deadline);
    auto [ec] = co_await impl->read_wake.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (!ec && impl->inbox.empty() && !impl->read_error)
      co_return std::unexpected(Error(Error::Kind::timeout, "read"));
  }
}

asio::awaitable<std::expected<void, Error>> Connection::send_text(std::string text,
                                                                  std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
  co_return co_await impl->write(Impl::Op::text, std::move(text), std::nullopt, timeout);
}

asio::awaitable<std::expected<void, Error>> Connection::send_ping(std::string payload,
                                                                  std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
  co_return co_await impl->write(Impl::Op::ping, std::move(payload), std::nullopt, timeout);
}

asio::awaitable<std::expected<void, Error>> Connection::send_pong(std::string payload,
                                                                  std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
  co_return co_await impl->write(Impl::Op::pong, std::move(payload), std::nullopt, timeout);
}

asio::awaitable<std::expected<void, Error>> Connection::close(std::optional<std::uint16_t> code,
                                                              std::string reason,
                                                              std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl) co_return std::unexpected(Error(Error::Kind::already_closed, ""));
  if (!code) reason.clear();  // a Close without a code carries no reason
  co_return co_await impl->write(Impl::Op::close, std::move(reason), code, timeout);
}

}  // namespace platform::ws
