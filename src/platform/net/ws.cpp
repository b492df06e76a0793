#include "platform/net/ws.hpp"

#include "platform/net/http.hpp"
#include "platform/net/tls_trust.hpp"
#include "platform/net/ws_frame.hpp"

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
std::string resolver_failure(const error_code& ec) {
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

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// A transport failure: the stream ended, or the socket or TLS failed.
Error map_error(const error_code& ec) {
  if (is_end_of_stream(ec)) return Error::protocol(ProtocolViolation::reset_without_closing_handshake);
  if (ec.category() == asio::error::get_ssl_category())
    return Error::io(ec.message(), tls_cause_of(ERR_GET_REASON(static_cast<unsigned long>(ec.value()))));
  return Error::io(ec.message());
}

Error violation(std::string what) { return Error::protocol(ProtocolViolation::other, std::move(what)); }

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

// ---------------------------------------------------------------- upgrade

// Checks the server's answer to the upgrade (status line and header block,
// without the blank line that ends it).
std::expected<void, Error> check_upgrade_answer(std::string_view head, const std::string& key) {
  auto format = [](std::string what) { return std::unexpected(Error(Error::Kind::http_format, std::move(what))); };
  auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
    return format("bad status line");
  unsigned status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return format("bad status code");
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return format("bad status code");
  if (status != 101) return std::unexpected(Error::http(status));
  if (status_line[7] != '1') return format("bad HTTP version for an upgrade");
  bool upgrade = false, connection = false, accepted = false;
  const std::string expected_accept = frame::accept_for(key);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
      return format("bad header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = frame::trim_ows(line.substr(colon + 1));
    if (utf8::equals_ignore_ascii_case(name, "upgrade"))
      upgrade = upgrade || frame::has_token(value, "websocket");
    else if (utf8::equals_ignore_ascii_case(name, "connection"))
      connection = connection || frame::has_token(value, "upgrade");
    else if (utf8::equals_ignore_ascii_case(name, "sec-websocket-accept"))
      accepted = value == expected_accept;
  }
  if (!upgrade) return format("the answer does not upgrade to websocket");
  if (!connection) return format("the answer's Connection field lacks the upgrade token");
  if (!accepted) return format("the answer's Sec-WebSocket-Accept does not match the key");
  return {};
}

// The streams hold the io_context's own executor, not a type-erased one:
// each completion of a read or write keeps and moves copies of its stream's
// executor, and a type-erased copy costs a call and some bookkeeping where
// this one is a pointer.
using IoExecutor = asio::io_context::executor_type;
using TcpStream = asio::basic_stream_socket<tcp, IoExecutor>;
using TlsStream = asio::ssl::stream<TcpStream>;

IoExecutor io_executor_of(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  // Every program runs its connections on an io_context; anything else is a
  // fault of the caller, not of the peer.
  throw std::logic_error("a WebSocket connection runs on an io_context executor");
}

}  // namespace

// The connection reads the socket in large slices into one buffer and takes
// the frames out of it itself: a busy relay's 1 KB events then cost neither
// a receive system call nor a trip through the io_context each, and a
// message that lies whole in the buffer is copied once, into the string it
// is handed out as.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  static constexpr std::size_t kReadBytes = 64 * 1024;
  // How long an answer the connection sends by itself (a Pong, the Close
  // that answers the peer's) may take before the connection is given up.
  static constexpr std::chrono::seconds kReplyLimit{10};

  explicit Impl(IoExecutor ex)
      : executor(ex), read_wake(ex), close_wake(ex), resolver(ex), rbuf(new char[kReadBytes]) {}

  IoExecutor executor;
  std::optional<asio::ssl::context> tls;  // outlives the stream below
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> secure;
  std::string url;
  std::size_t max_message_bytes = 0;

  // Incoming bytes not yet taken: [rpos, rend) of rbuf.
  bool reading = false;
  // The frame being read: its payload bytes still to come.
  bool in_frame = false;
  bool frame_fin = false;
  std::uint64_t frame_left = 0;
  // The message being assembled from one or more frames.
  bool in_message = false;
  bool message_text = false;
  std::string incoming;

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
  // Our close waits here for the peer's Close.
  asio::steady_timer close_wake;
  // The Pong owed for the latest Ping, while one is queued.
  bool pong_queued = false;
  std::string pong_payload;
  // Mask keys, fetched from the system's generator a batch at a time.
  std::array<std::uint8_t, 256> masks{};
  std::size_t masks_used = masks.size();

  tcp::resolver resolver;
  std::unique_ptr<char[]> rbuf;
  std::size_t rpos = 0;
  std::size_t rend = 0;

  TcpStream& lowest() { return plain ? *plain : secure->next_layer(); }

  void teardown() {
    broken = true;
    resolver.cancel();
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
    wake_readers();
    close_wake.cancel();
    for (auto& w : write_waiters) w->cancel();
  }

  void wake_readers() {
    read_wake.cancel();
    readers.notify_all();
  }

  // ------------------------------------------------------------ reading

  void start_read() {
    if (reading || read_error || broken) return;
    pump();
  }

  // Reads ahead while fewer messages than the bound wait; once our Close is
  // out, reads on to the peer's Close whatever waits.
  bool may_read_ahead() const {
    return close_sent ||
           (inbox.size() < Connection::kReadAheadMessages && inbox_bytes < Connection::kReadAheadMessageBytes);
  }

  // Takes frames out of the buffer while the bound allows, and reads the
  // socket once the buffer holds no whole frame. True when a message, a
  // control frame or an error was delivered.
  bool pump() {
    bool delivered = false;
    while (!read_error && !broken && may_read_ahead()) {
      const auto step = next_frame();
      if (step == Step::need_bytes) {
        read_socket();
        break;
      }
      if (step == Step::delivered) delivered = true;
    }
    return delivered;
  }

  void read_socket() {
    // What is left is the start of a frame: moved to the front, so a header
    // or a control frame always lies in one piece.
    if (rpos == rend) {
      rpos = rend = 0;
    } else if (rpos > 0) {
      std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    reading = true;
    auto buf = asio::buffer(rbuf.get() + rend, kReadBytes - rend);
    auto handler = [self = shared_from_this()](error_code ec, std::size_t n) { self->on_socket_read(ec, n); };
    if (plain)
      plain->async_read_some(buf, std::move(handler));
    else
      secure->async_read_some(buf, std::move(handler));
  }

  void on_socket_read(error_code ec, std::size_t n) {
    reading = false;
    bool delivered = true;
    if (ec) {
      read_error = broken ? Error(Error::Kind::already_closed, "") : map_error(ec);
    } else {
      rend += n;
      delivered = pump();
    }
    if (!delivered) return;
    // The read's last act, from the io_context: the reader runs at once.
    close_wake.cancel();
    read_wake.cancel();
    readers.notify_all_here();
  }

  enum class Step { need_bytes, progressed, delivered };

  Step fail(Error e) {
    read_error = std::move(e);
    // A peer that breaks the protocol is not answered: the connection ends.
    teardown();
    return Step::delivered;
  }

  Step next_frame() {
    const auto* p = reinterpret_cast<const std::uint8_t*>(rbuf.get() + rpos);
    std::size_t avail = rend - rpos;
    if (!in_frame) {
      auto parsed = frame::parse_head(std::string_view(rbuf.get() + rpos, avail));
      if (!parsed) return Step::need_bytes;
      if (!parsed->fault.empty()) return fail(violation(std::move(parsed->fault)));
      const frame::Head& h = parsed->head;
      if (h.masked) return fail(violation("masked frame from the server"));
      const std::size_t head = h.size;
      const std::uint64_t len = h.length;
      const bool fin = h.fin;
      const std::uint8_t opcode = h.opcode;
      if (opcode >= 0x8) {
        if (avail < head + len) return Step::need_bytes;
        const std::string_view payload(reinterpret_cast<const char*>(p + head), len);
        rpos += head + len;
        return control_frame(opcode, payload);
      }
      if (opcode == frame::kContinuation && !in_message)
        return fail(violation("continuation frame without a message"));
      if (opcode != frame::kContinuation && in_message) return fail(violation("new message inside a fragmented one"));
      const std::uint64_t so_far = in_message ? incoming.size() : 0;
      if (len > max_message_bytes || so_far + len > max_message_bytes)
        return fail(Error(Error::Kind::capacity, "Message too long: " + std::to_string(so_far + len) + " > " +
                                                     std::to_string(max_message_bytes)));
      rpos += head;
      avail -= head;
      p += head;
      if (opcode != frame::kContinuation) {
        in_message = true;
        message_text = opcode == frame::kText;
        incoming = std::string();
      }
      in_frame = true;
      frame_fin = fin;
      frame_left = len;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_left, avail));
    if (!close_sent) {
      // A large frame is assembled from slices; its room grows with them,
      // not with the length the header claims.
      if (incoming.empty() && take < frame_left)
        incoming.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frame_left, 1u << 20)));
      incoming.append(reinterpret_cast<const char*>(p), take);
    }
    rpos += take;
    frame_left -= take;
    if (frame_left > 0) return Step::need_bytes;
    in_frame = false;
    if (!frame_fin) return Step::progressed;
    in_message = false;
    // Once our Close is out, what comes before the peer's is dropped.
    if (close_sent) return Step::progressed;
    if (message_text && !utf8::is_valid(incoming)) return fail(Error(Error::Kind::utf8, ""));
    Message m;
    m.kind = message_text ? Message::Kind::text : Message::Kind::binary;
    m.data = std::move(incoming);
    incoming = std::string();
    inbox_bytes += m.data.size();
    inbox.push_back(std::move(m));
    return Step::delivered;
  }

  Step control_frame(std::uint8_t opcode, std::string_view payload) {
    if (opcode == frame::kClose) {
      Message m;
      m.kind = Message::Kind::close;
      if (payload.size() == 1) return fail(violation("close frame with a one-byte payload"));
      if (payload.size() >= 2) {
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]));
        if (!frame::is_valid_close_code(code)) return fail(violation("invalid close code " + std::to_string(code)));
        m.close_code = code;
        m.data = std::string(payload.substr(2));
        if (!utf8::is_valid(m.data)) return fail(Error(Error::Kind::utf8, ""));
      }
      close_received = true;
      read_error = Error(Error::Kind::connection_closed, "");
      if (!close_sent) {
        // The peer's Close is answered with its own code, then the stream ends.
        auto code = m.close_code;
        inbox.push_back(std::move(m));
        asio::co_spawn(executor, answer_close(shared_from_this(), code), asio::detached);
      }
      return Step::delivered;
    }
    if (close_sent) return Step::progressed;
    Message m;
    m.kind = opcode == frame::kPing ? Message::Kind::ping : Message::Kind::pong;
    m.data = std::string(payload);
    if (opcode == frame::kPing) {
      // One Pong is owed at a time, for the latest Ping.
      pong_payload = m.data;
      if (!pong_queued) {
        pong_queued = true;
        asio::co_spawn(executor, answer_ping(shared_from_this()), asio::detached);
      }
    }
    inbox.push_back(std::move(m));
    return Step::delivered;
  }

  static asio::awaitable<void> answer_ping(std::shared_ptr<Impl> self) {
    (void)co_await self->write(Op::pong_owed, {}, std::nullopt, kReplyLimit);
  }

  static asio::awaitable<void> answer_close(std::shared_ptr<Impl> self, std::optional<std::uint16_t> code) {
    (void)co_await self->write(Op::close_answer, {}, code, kReplyLimit);
  }

  Message take_message() {
    Message m = std::move(inbox.front());
    inbox.pop_front();
    if (m.kind == Message::Kind::text || m.kind == Message::Kind::binary) inbox_bytes -= m.data.size();
    start_read();
    return m;
  }

  // ------------------------------------------------------------ writing

  // pong_owed and close_answer are the connection's own answers: the Pong
  // for the latest Ping, and the Close that answers the peer's.
  enum class Op { text, ping, pong, close, pong_owed, close_answer };

  std::array<std::uint8_t, 4> next_mask() {
    if (masks_used + 4 > masks.size()) {
      if (!crypto::random_bytes(masks)) throw std::runtime_error("no random bytes for a frame mask");
      masks_used = 0;
    }
    std::array<std::uint8_t, 4> m;
    std::memcpy(m.data(), masks.data() + masks_used, 4);
    masks_used += 4;
    return m;
  }

  template <class Stream>
  static asio::awaitable<error_code> write_all(Stream& s, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
    co_return ec;
  }

  asio::awaitable<error_code> write_bytes(const std::string& bytes) {
    if (plain) co_return co_await write_all(*plain, bytes);
    co_return co_await write_all(*secure, bytes);
  }

  // After the Close handshake: the client ends the stream (TLS's
  // close_notify, or our half of the TCP stream) and reads until the
  // server closes its half, so that neither side sees a reset.
  asio::awaitable<void> end_stream() {
    if (secure) {
      auto [ec] = co_await secure->async_shutdown(use_tuple);
      (void)ec;
    } else {
      error_code ig;
      plain->shutdown(tcp::socket::shutdown_send, ig);
      for (;;) {
        auto [ec, n] = co_await plain->async_read_some(asio::buffer(rbuf.get(), kReadBytes), use_tuple);
        if (ec) break;
      }
    }
  }

  // Our Close is out: reads on until the peer's Close, an error or the end.
  asio::awaitable<void> await_peer_close() {
    start_read();
    while (!close_received && !read_error && !broken) {
      close_wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await close_wake.async_wait(use_tuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  asio::awaitable<std::expected<void, Error>> write(Op op, std::string data, std::optional<std::uint16_t> code,
                                                    std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    if ((op == Op::ping || op == Op::pong) && data.size() > 125)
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
    const bool closing = op == Op::close || op == Op::close_answer;
    if (op == Op::pong_owed) {
      pong_queued = false;
      data = std::move(pong_payload);
    }
    if (broken || close_sent || (close_received && op != Op::close_answer))
      co_return std::unexpected(Error(Error::Kind::already_closed, ""));
    writing = true;
    if (closing) close_sent = true;
    std::uint8_t opcode = frame::kText;
    if (op == Op::ping) opcode = frame::kPing;
    if (op == Op::pong || op == Op::pong_owed) opcode = frame::kPong;
    if (closing) {
      opcode = frame::kClose;
      data = frame::close_payload(code, data);
    }
    const auto mask = next_mask();
    const std::string bytes = frame::make(opcode, data, &mask);
    data = std::string();
    auto fired = std::make_shared<bool>(false);
    asio::steady_timer watchdog(executor, deadline);
    watchdog.async_wait([weak = weak_from_this(), fired](error_code ec) {
      if (ec) return;
      *fired = true;
      if (auto s = weak.lock()) s->teardown();
    });
    struct Release {
      Impl& impl;
      asio::steady_timer& watchdog;
      ~Release() {
        watchdog.cancel();
        impl.writing = false;
        if (!impl.write_waiters.empty()) impl.write_waiters.front()->cancel();
      }
    } release{*this, watchdog};
    error_code ec = co_await write_bytes(bytes);
    if (!ec && closing) {
      co_await await_peer_close();
      if (close_received && !broken) co_await end_stream();
      teardown();
    }
    // The handshake is done once the peer's Close is in, however the stream
    // ends after it.
    if (closing && close_received) co_return std::expected<void, Error>{};
    if (*fired) co_return std::unexpected(Error(Error::Kind::timeout, closing ? "close" : "send"));
    if (ec) co_return std::unexpected(broken ? Error(Error::Kind::already_closed, "") : map_error(ec));
    if (closing)
      co_return std::unexpected(read_error && read_error->kind() != Error::Kind::already_closed
                                    ? *read_error
                                    : Error(Error::Kind::already_closed, ""));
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

namespace {

// The upgrade request: only the standard headers, plus what was asked for.
std::string upgrade_request(const ParsedUrl& u, const std::string& key, const ConnectOptions& options) {
  std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.host_header +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.user_agent) req += "User-Agent: " + *options.user_agent + "\r\n";
  for (const auto& [k, v] : options.headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

// The longest header block an upgrade answer may have.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

}  // namespace

asio::awaitable<std::expected<Connection, Error>> Connection::connect(std::string url,
                                                                      ConnectOptions options) {
  auto parsed = parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(io_executor_of(ex));
  impl->url = url;
  impl->max_message_bytes = options.max_message_bytes;
  if (parsed->secure) {
    impl->tls.emplace(asio::ssl::context::tls_client);
    if (auto err = tls::install_trust(impl->tls->native_handle(), options.extra_ca_file))
      co_return std::unexpected(Error(Error::Kind::tls, "extra CA file: " + *err));
    impl->tls->set_verify_mode(asio::ssl::verify_peer);
    impl->secure = std::make_unique<TlsStream>(impl->executor, *impl->tls);
    SSL* ssl = impl->secure->native_handle();
    const bool address = tls::is_ip_literal(parsed->host);
    if (!tls::set_peer_name(SSL_get0_param(ssl), parsed->host))
      co_return std::unexpected(Error(Error::Kind::tls, address ? std::string("invalid server address")
                                                                 : "invalid server name " + parsed->host));
    if (!address && SSL_set_tlsext_host_name(ssl, parsed->host.c_str()) != 1)
      co_return std::unexpected(Error(Error::Kind::tls, "invalid server name " + parsed->host));
  } else {
    impl->plain = std::make_unique<TcpStream>(impl->executor);
  }

  auto fired = std::make_shared<bool>(false);
  asio::steady_timer watchdog(ex, options.timeout);
  watchdog.async_wait([weak = std::weak_ptr<Impl>(impl), fired](error_code ec) {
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
    error_code ig;
    impl->lowest().set_option(tcp::no_delay(true), ig);
  }

  if (impl->secure) {
    auto [hec] = co_await impl->secure->async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (*fired) co_return std::unexpected(timed_out());
    if (hec) {
      Error e = map_error(hec);
      long vr = SSL_get_verify_result(impl->secure->native_handle());
      if (vr != X509_V_OK)
        e = Error::io(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(vr),
                      TlsCause::invalid_certificate);
      co_return std::unexpected(e);
    }
  }

  std::array<std::uint8_t, 16> nonce{};
  if (!crypto::random_bytes(nonce)) co_return std::unexpected(Error::io("no random bytes for the upgrade key"));
  const std::string key = base64::encode(std::span<const std::uint8_t>(nonce));
  if (auto wec = co_await impl->write_bytes(upgrade_request(*parsed, key, options))) {
    if (*fired) co_return std::unexpected(timed_out());
    co_return std::unexpected(map_error(wec));
  }
  // The answer's header block; what follows it is the first frames.
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (impl->rend == kMaxAnswerHead)
      co_return std::unexpected(Error(Error::Kind::http_format, "upgrade answer's header block too large"));
    auto buf = asio::buffer(impl->rbuf.get() + impl->rend, kMaxAnswerHead - impl->rend);
    error_code rec2;
    std::size_t n = 0;
    if (impl->plain) {
      auto [e, k] = co_await impl->plain->async_read_some(buf, use_tuple);
      rec2 = e;
      n = k;
    } else {
      auto [e, k] = co_await impl->secure->async_read_some(buf, use_tuple);
      rec2 = e;
      n = k;
    }
    if (*fired) co_return std::unexpected(timed_out());
    if (rec2) {
      if (is_end_of_stream(rec2) && impl->rend > 0)
        co_return std::unexpected(Error(Error::Kind::http_format, "the upgrade answer ended early"));
      co_return std::unexpected(map_error(rec2));
    }
    const std::size_t from = impl->rend >= 3 ? impl->rend - 3 : 0;
    impl->rend += n;
    const std::string_view got(impl->rbuf.get(), impl->rend);
    const auto at = got.find("\r\n\r\n", from);
    if (at != std::string_view::npos) head_end = at;
  }
  if (auto ok = check_upgrade_answer(std::string_view(impl->rbuf.get(), head_end), key); !ok)
    co_return std::unexpected(ok.error());
  impl->rpos = head_end + 4;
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
