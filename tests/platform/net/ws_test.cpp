/*
 * Tests the WebSocket client against two kinds of server. The WsTest cases use the project's own
 * server over ws and wss, where the request path picks the behaviour in route() and on_ws(), and a
 * shared log lets a test see or wait for what the server did. The WsRawPeer cases use a
 * hand-written peer that sends exact bytes, for frames and upgrade answers a normal server would
 * not produce. Client code runs as a coroutine on its own io_context and returns strings or
 * errors, which are checked after that context has finished.
 */
#include "platform/net/ws.hpp"

#include "platform/net/http_server.hpp"
#include "platform/net/net_test_ca.hpp"

#include "platform/base64.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using platform::ws::Connection;
using platform::ws::ConnectOptions;
using WsError = platform::ws::Error;
using platform::ws::Message;
namespace hs = platform::http_server;
using platform::net_test::run_io;
using platform::net_test::test_ca;

namespace {

// Filled by the servers' handlers and polled by the test, which run on different threads, so both
// methods take the lock.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can search it without holding the lock while handlers keep
  // adding.
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return events;
  }
};

// Sends back what it reads until the peer closes or the stream fails. A Close is logged with its
// code, which is how a test learns what the server received; a failed read ends the loop without
// an entry.
awaitable<void> echo_loop(hs::WsSession s, std::shared_ptr<Log> log) {
  for (;;) {
    auto f = co_await s.read();
    if (!f) co_return;
    if (f->kind == hs::WsFrame::Kind::close) {
      log->add(f->close_code ? "close:" + std::to_string(*f->close_code) : std::string("close:none"));
      co_return;
    }
    // Answered with a different word, so a test can tell this reply from a plain echo.
    if (f->data == "wake") {
      co_await s.send_text("awake");
      continue;
    }
    co_await s.send_text(f->data);
  }
}

// Plays the part that the path names. Branches without a co_return fall through to echo_loop at
// the end, so after its opening messages such a session still echoes and still logs the client's
// Close.
awaitable<void> on_ws(hs::Request req, hs::WsSession s, std::shared_ptr<Log> log) {
  const std::string path(req.path());
  if (path == "/ping") co_await s.send_ping("hi");
  if (path == "/headers") co_await s.send_text(std::string(req.header("user-agent").value_or("-")));
  if (path == "/target" || path == "/") co_await s.send_text(req.target + " " + std::string(req.header("host").value_or("-")));
  if (path == "/drop") {
    s.drop();
    co_return;
  }
  if (path == "/close-1001") {
    co_await s.close(1001, "going away");
    co_return;
  }
  if (path == "/deaf") {  // never reads: the client's writes back up
    // Keeps the session open for an hour without a read, so the client's data piles up in the
    // socket buffers until its writes stop making progress.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
    co_return;
  }
  if (path == "/burst") {  // two tasks send on one session at once
    // Session and tag are parameters and not captures, so they live in the coroutine's own frame
    // for as long as it runs.
    auto sender = [](hs::WsSession s, std::string tag) -> awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await s.send_text(tag + std::to_string(i));
    };
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, sender(s, "a"), asio::use_awaitable);
    co_await sender(s, "b");
    co_await std::move(a);
  }
  if (path == "/big-burst") {  // twelve messages of 200 KB, then "end"
    for (int i = 0; i < 12; ++i) {
      // Each message is filled with its own letter, 'a' for the first up to 'l' for the twelfth,
      // so a mixed or misplaced piece shows up in the comparison.
      co_await s.send_text(std::string(200 * 1024, static_cast<char>('a' + i)));
      // Logged after the send has returned, so "sent:12" tells the test that the last big message
      // has been handed over.
      log->add("sent:" + std::to_string(i + 1));
    }
    co_await s.send_text("end");
  }
  if (path == "/two-then-close") {  // two messages and the server's Close, at once
    co_await s.send_text("first");
    co_await s.send_text("second");
    // Logged before the Close is sent, so a test that sees this entry must still allow a moment
    // for the Close itself.
    log->add("closing");
    co_await s.close(1000, "done");
    co_return;
  }
  // "/stall" sends nothing until the client says "wake".
  co_await echo_loop(s, log);
}

hs::Options server_options(std::shared_ptr<Log> log, bool tls) {
  hs::Options o;
  if (tls) o.tls = hs::TlsIdentity{test_ca().server_cert, test_ca().server_key};
  // A plain function that forwards to on_ws, not a coroutine: the log is passed on as an argument
  // and so is held by on_ws's own frame.
  o.on_websocket = [log](hs::Request req, hs::WsSession s) { return on_ws(std::move(req), std::move(s), log); };
  return o;
}

// Decides the HTTP answer before any session exists. The first two paths are tested ahead of the
// upgrade flag, so their upgrade requests get a 503 or no answer at all and do not reach on_ws.
awaitable<hs::Response> route(hs::Request req) {
  if (req.path() == "/refuse") co_return hs::Response::text(503, "busy");
  if (req.path() == "/hang-handshake") co_return hs::Response::raw_bytes("", hs::Response::After::hang);
  if (req.websocket_upgrade) co_return hs::Response::accept_upgrade();
  co_return hs::Response::text(404, "");
}

// Gives each test a new log and two new servers, one plain and one TLS, with the same routes. Both
// write to the one log, so a test that uses both sees their events in a single list.
class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<Log>();
    auto p = hs::ServerThread::start(server_options(log_, false), route);
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise
    // dereference an empty optional.
    ASSERT_TRUE(p.has_value()) << p.error();
    plain_.emplace(std::move(*p));
    auto t = hs::ServerThread::start(server_options(log_, true), route);
    ASSERT_TRUE(t.has_value()) << t.error();
    tls_.emplace(std::move(*t));
  }
  std::string ws_url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(plain_->port()) + path;
  }
  // Uses the name where ws_url uses the address; the server certificate covers both.
  std::string wss_url(const std::string& path) const {
    return "wss://localhost:" + std::to_string(tls_->port()) + path;
  }
  // Trusts the test CA through the client's own option, so these tests need no environment
  // variables.
  static ConnectOptions opts() {
    ConnectOptions o;
    o.timeout = 5s;
    o.extra_ca_file = test_ca().ca_cert;
    return o;
  }

  std::shared_ptr<Log> log_;
  std::optional<hs::ServerThread> plain_;
  std::optional<hs::ServerThread> tls_;
};

std::string describe(const std::expected<Message, WsError>& m) {
  if (!m) return "error: " + m.error().message();
  // Indexed by the numeric value of the message kind, so the order here must follow the enum's
  // order.
  static const char* kinds[] = {"text", "binary", "ping", "pong", "close"};
  return std::string(kinds[static_cast<int>(m->kind)]) + ":" + m->data;
}

}  // namespace

TEST(WsText, ErrorTexts) {
  // The part after the colon is glibc's wording for EAI_NONAME.
  EXPECT_EQ(platform::ws::lookup_failure_text(EAI_NONAME),
            "failed to lookup address information: Name or service not known");
  EXPECT_EQ(WsError::io(platform::ws::lookup_failure_text(EAI_NONAME)).message(),
            "IO error: failed to lookup address information: Name or service not known");
  EXPECT_EQ(WsError::http(503).message(), "HTTP error: 503 Service Unavailable");
  EXPECT_EQ(WsError::protocol(platform::ws::ProtocolViolation::handshake_not_finished).message(),
            "WebSocket protocol error: Handshake not finished");
  EXPECT_EQ(WsError::protocol(platform::ws::ProtocolViolation::reset_without_closing_handshake).message(),
            "WebSocket protocol error: Connection reset without closing handshake");
}

// The URL is read by platform::url, the parser the relay URL is validated
// with: scheme case, dot segments, an empty path and the default port.
TEST_F(WsTest, UrlPartsReachTheUpgradeRequest) {
  const std::string port = std::to_string(plain_->port());
  struct Case {
    std::string url;
    std::string first_text;  // request target and Host header, as the server saw them
  };
  // The "/target" and "/" handlers send back the request target and Host header, so each
  // expectation is what went over the wire. "/a/../target" must arrive as "/target", "%20" must
  // stay encoded, a missing path must become "/", and "#frag" must not be sent.
  const std::vector<Case> cases = {
      {"WS://127.0.0.1:" + port + "/target?x=1&y=%20", "/target?x=1&y=%20 127.0.0.1:" + port},
      {"ws://127.0.0.1:" + port + "/a/../target", "/target 127.0.0.1:" + port},
      {"ws://127.0.0.1:" + port, "/ 127.0.0.1:" + port},
      {"wss://localhost:" + std::to_string(tls_->port()) + "/target#frag", "/target localhost:" + std::to_string(tls_->port())},
  };
  for (const auto& c : cases) {
    auto got = run_io([&]() -> awaitable<std::string> {
      auto conn = co_await Connection::connect(c.url, opts());
      if (!conn) co_return conn.error().message();
      auto m = co_await conn->read(5s);
      // On failure the error text takes the message's place, so the comparison below prints the
      // cause.
      co_return m ? m->data : m.error().message();
    });
    EXPECT_EQ(got, c.first_text) << c.url;
  }
  // Each of these is refused for its text alone: no host, a scheme that is not WebSocket, and a
  // port above 65535.
  for (const std::string url : {"ws://", "ftp://127.0.0.1/", "ws://127.0.0.1:99999/"}) {
    auto err = run_io([&]() -> awaitable<std::optional<WsError>> {
      auto conn = co_await Connection::connect(url, opts());
      if (conn) co_return std::nullopt;
      co_return conn.error();
    });
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err->kind(), WsError::Kind::url) << url << ": " << err->message();
  }
}

TEST_F(WsTest, EchoOverWsAndWssThenCloseWithOrWithoutCode) {
  struct Case {
    bool tls;
    std::optional<std::uint16_t> code;
    std::string expect_close;
  };
  // With no code the server logs "close:none" although a reason is passed: a Close frame can carry
  // a reason only after a code. 4001 lies in the range that RFC 6455 leaves to private use.
  const Case cases[] = {{false, 1000, "close:1000"}, {true, 4001, "close:4001"}, {false, std::nullopt, "close:none"},
                        {true, std::nullopt, "close:none"}};
  // Counts the closes expected so far, because the log keeps the entries of the earlier cases.
  int n = 0;
  for (const auto& c : cases) {
    auto [echo, closed] = run_io([&]() -> awaitable<std::tuple<std::string, std::string>> {
      // (g++ 12 mis-destroys a ternary's temporary inside co_await: name it first.)
      const std::string target = c.tls ? wss_url("/echo") : ws_url("/echo");
      auto conn = co_await Connection::connect(target, opts());
      if (!conn) co_return std::tuple{conn.error().message(), std::string()};
      auto sent = co_await conn->send_text("héllo", 5s);
      if (!sent) co_return std::tuple{sent.error().message(), std::string()};
      auto m = co_await conn->read(5s);
      // Closing comes after the echo has been read, so no data message is still on its way when
      // the handshake starts.
      auto closed = co_await conn->close(c.code, "bye", 5s);
      co_return std::tuple{describe(m), closed ? std::string("ok") : closed.error().message()};
    });
    ++n;
    EXPECT_EQ(echo, "text:héllo") << "tls=" << c.tls;
    EXPECT_EQ(closed, "ok");
    // The server answers the Close before its handler logs it: waited for
    // (at most many times what that takes on a loaded machine).
    const auto logged_limit = std::chrono::steady_clock::now() + 30s;
    while (log_->get().size() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < logged_limit)
      std::this_thread::sleep_for(5ms);
    auto events = log_->get();
    // Equality also catches a Close logged twice, and guards the back() below against an empty
    // list.
    ASSERT_EQ(events.size(), static_cast<size_t>(n)) << "waited 30 s for the server to log the close";
    EXPECT_EQ(events.back(), c.expect_close);
  }
}

// The server pings first and then enters its echo loop, whose reads let it answer our own ping.
// Both control frames must come out of read() as messages with their payload.
TEST_F(WsTest, PingAndPongAreVisible) {
  auto [server_ping, pong] = run_io([&]() -> awaitable<std::tuple<std::string, std::string>> {
    auto conn = co_await Connection::connect(ws_url("/ping"), opts());
    if (!conn) co_return std::tuple{conn.error().message(), std::string()};
    auto a = co_await conn->read(5s);
    co_await conn->send_ping("p1", 5s);
    auto b = co_await conn->read(5s);
    co_return std::tuple{describe(a), describe(b)};
  });
  EXPECT_EQ(server_ping, "ping:hi");
  EXPECT_EQ(pong, "pong:p1");
}

TEST_F(WsTest, NoUserAgentUnlessAsked) {
  // Without the option the server finds no such header and answers "-", giving "text:-"; with it
  // the exact value comes back, "text:tw-test/2".
  for (std::optional<std::string> ua : {std::optional<std::string>(), std::optional<std::string>("tw-test/2")}) {
    auto seen = run_io([&]() -> awaitable<std::string> {
      auto o = opts();
      o.user_agent = ua;
      auto conn = co_await Connection::connect(ws_url("/headers"), o);
      if (!conn) co_return conn.error().message();
      co_return describe(co_await conn->read(5s));
    });
    EXPECT_EQ(seen, "text:" + ua.value_or("-"));
  }
}

// The first read gets nothing, since this path is silent until it is told to wake. The exchange
// after the timeout runs on the same connection, which shows that an expired read deadline neither
// closes it nor breaks its framing.
TEST_F(WsTest, StalledPeerHitsReadDeadlineAndConnectionSurvives) {
  auto [first, second] = run_io([&]() -> awaitable<std::tuple<std::string, std::string>> {
    auto conn = co_await Connection::connect(wss_url("/stall"), opts());
    if (!conn) co_return std::tuple{conn.error().message(), std::string()};
    auto a = co_await conn->read(200ms);
    // A timeout is reduced to one word by its kind, so the test does not depend on the error's
    // wording; any other outcome keeps its text for the failure output.
    std::string first = a ? describe(a) : (a.error().is_timeout() ? "timeout" : a.error().message());
    co_await conn->send_text("wake", 5s);
    auto b = co_await conn->read(5s);
    co_return std::tuple{first, describe(b)};
  });
  EXPECT_EQ(first, "timeout");
  EXPECT_EQ(second, "text:awake");
}

// A read without a deadline sleeps until something arrives: a frame, a
// control frame, the peer's Close or the end of the stream each wake it.
TEST_F(WsTest, UntimedReadWakesOnEveryKindOfArrival) {
  struct Case {
    std::string path;
    std::string expect;
  };
  const Case cases[] = {{"/target", "text:/target 127.0.0.1"},
                        {"/ping", "ping:hi"},
                        {"/close-1001", "close:going away"},
                        {"/drop", "error: WebSocket protocol error: Connection reset"}};
  for (const auto& c : cases) {
    auto got = run_io([&]() -> awaitable<std::string> {
      auto conn = co_await Connection::connect(ws_url(c.path), opts());
      if (!conn) co_return conn.error().message();
      co_return describe(co_await conn->read(std::nullopt));
    });
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.path << ": " << got;
  }
}

// Cancelling a coroutine parked in an untimed read loses nothing: the frame
// that comes later is there for the next read.
TEST_F(WsTest, CancelledUntimedReadLosesNothing) {
  // The "/stall" path is silent until "wake" arrives, so the first read is certain to be waiting
  // when it is cancelled.
  auto [cancelled, later] = run_io([&]() -> awaitable<std::tuple<std::string, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await Connection::connect(ws_url("/stall"), opts());
    if (!conn) co_return std::tuple{conn.error().message(), std::string()};
    asio::cancellation_signal stop;
    // Stays as it is if the cancelled read does not resume, which makes that failure readable.
    std::string outcome = "still waiting";
    // conn and outcome are captured by reference. They live in the outer coroutine's frame, which
    // is suspended on the timer while this one is cancelled and ends.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      try {
        auto m = co_await conn->read(std::nullopt);
        outcome = describe(m);
      } catch (const boost::system::system_error& e) {
        outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      }
    }, asio::bind_cancellation_slot(stop.slot(), asio::detached));
    // Gives the spawned coroutine time to start and park in its read before the signal is sent.
    asio::steady_timer pause(ex, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    // Coroutines started by co_spawn accept terminal cancellation by default and ignore the weaker
    // kinds, so this type is needed.
    stop.emit(asio::cancellation_type::terminal);
    // A second pause lets the abort unwind and be recorded before the connection is read again;
    // two reads must not overlap here.
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    // The server sends its frame in reply to this, so the frame comes after the cancelled read has
    // gone.
    co_await conn->send_text("wake", 5s);
    co_return std::tuple{outcome, describe(co_await conn->read(std::nullopt))};
  });
  EXPECT_EQ(cancelled, "aborted");
  EXPECT_EQ(later, "text:awake");
}

// Each row breaks the connection at a different stage: URL, TCP connect, TLS verification or
// upgrade answer. The error must carry the matching kind, with a TLS cause or HTTP status just
// where one applies.
TEST_F(WsTest, ConnectFailuresAreClassified) {
  std::uint16_t closed_port;
  {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor is destroyed with this block, so
    // nothing listens on that port any more and a connect to it is refused.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // The test certificate names localhost and 127.0.0.1, not 127.0.0.2.
  auto tls_options = server_options(log_, true);
  tls_options.address = "127.0.0.2";
  auto elsewhere = hs::ServerThread::start(tls_options, route);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  const std::string wrong_host = "wss://127.0.0.2:" + std::to_string(elsewhere->port()) + "/echo";
  auto other_ca = opts();
  other_ca.extra_ca_file = test_ca().other_ca_cert;
  // The hanging handshake ends by its deadline alone, so a short one keeps this row from taking
  // the usual 5 seconds.
  auto short_deadline = opts();
  short_deadline.timeout = 200ms;
  struct Case {
    std::string url;
    ConnectOptions options;
    WsError::Kind kind;
    platform::ws::TlsCause cause = platform::ws::TlsCause::none;
    std::optional<unsigned> status;
  };
  // The two certificate rows share a kind and a cause for different reasons: one client trusts a
  // CA that did not sign the certificate, the other trusts the right CA but dials an address the
  // certificate does not name.
  const Case cases[] = {
      {ws_url("/refuse"), opts(), WsError::Kind::http, platform::ws::TlsCause::none, 503},
      {wss_url("/echo"), other_ca, WsError::Kind::io, platform::ws::TlsCause::invalid_certificate},
      {wrong_host, opts(), WsError::Kind::io, platform::ws::TlsCause::invalid_certificate},
      {ws_url("/hang-handshake"), short_deadline, WsError::Kind::timeout},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", opts(), WsError::Kind::io},
      {"http://127.0.0.1/", opts(), WsError::Kind::url},
      {"not a url", opts(), WsError::Kind::url},
  };
  for (const auto& c : cases) {
    auto err = run_io([&]() -> awaitable<std::optional<WsError>> {
      auto conn = co_await Connection::connect(c.url, c.options);
      if (conn) co_return std::nullopt;
      co_return conn.error();
    });
    ASSERT_TRUE(err.has_value()) << c.url;
    EXPECT_EQ(err->kind(), c.kind) << c.url << ": " << err->message();
    EXPECT_EQ(err->tls_cause(), c.cause) << c.url << ": " << err->message();
    EXPECT_EQ(err->http_status(), c.status) << c.url;
  }
}

TEST_F(WsTest, PeerCloseAndDroppedStream) {
  auto [closing, after_close, dropped] = run_io([&]() -> awaitable<std::tuple<std::string, std::string, std::string>> {
    auto a = co_await Connection::connect(ws_url("/close-1001"), opts());
    if (!a) co_return std::tuple{a.error().message(), std::string(), std::string()};
    auto m = co_await a->read(5s);
    // The code is appended when there is one, so this gives "close:going away:1001".
    std::string closing = describe(m) + (m && m->close_code ? ":" + std::to_string(*m->close_code) : "");
    // Reading again after the peer's Close must give a definite error at once, and not wait for
    // frames that cannot come.
    auto again = co_await a->read(5s);
    std::string after = again ? describe(again)
                              : (again.error().kind() == WsError::Kind::connection_closed ? "connection_closed"
                                                                                         : again.error().message());
    // A new connection is needed because the first has ended; this one loses its stream with no
    // Close, which must be told apart from the orderly end above.
    auto b = co_await Connection::connect(ws_url("/drop"), opts());
    if (!b) co_return std::tuple{closing, after, b.error().message()};
    auto d = co_await b->read(5s);
    std::string dropped =
        d ? describe(d)
          : (d.error().protocol_violation() == platform::ws::ProtocolViolation::reset_without_closing_handshake
                 ? "reset"
                 : d.error().message());
    co_return std::tuple{closing, after, dropped};
  });
  EXPECT_EQ(closing, "close:going away:1001");
  EXPECT_EQ(after_close, "connection_closed");
  EXPECT_EQ(dropped, "reset");
}

TEST_F(WsTest, StalledReaderHitsTheSendDeadline) {
  auto [first, second, open] = run_io([&]() -> awaitable<std::tuple<std::string, std::string, bool>> {
    auto conn = co_await Connection::connect(ws_url("/deaf"), opts());
    if (!conn) co_return std::tuple{conn.error().message(), std::string(), false};
    // Far more than the socket buffers hold while nobody reads.
    auto a = co_await conn->send_text(std::string(32u << 20, 'x'), 300ms);
    // A frame cut off part-way leaves the peer expecting the rest of its payload, so nothing more
    // can be sent on this stream. The second send must fail for that reason and not run into its
    // own 1 second limit.
    auto b = co_await conn->send_text("more", 1s);
    co_return std::tuple{a ? std::string("sent") : a.error().message(),
                         b ? std::string("sent") : b.error().message(), conn->is_open()};
  });
  EXPECT_EQ(first, "Operation timed out: send");
  EXPECT_EQ(second, "Trying to work with closed connection");
  EXPECT_FALSE(open);
}

TEST_F(WsTest, ConcurrentServerSendsArriveWhole) {
  auto got = run_io([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await Connection::connect(ws_url("/burst"), opts());
    if (!conn) co_return std::vector<std::string>{conn.error().message()};
    // Fifty messages per tag make 100. One more read would wait out its 5 seconds, as the server
    // is then in its echo loop with nothing to say.
    for (int i = 0; i < 100; ++i) {
      auto m = co_await conn->read(5s);
      if (!m) break;
      out.push_back(m->data);
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 100u);
  // Any mix of the two tags is accepted, but each must count up from 0: a0, a1 and so on. A lost,
  // repeated or damaged message therefore shows as a mismatch.
  int next_a = 0, next_b = 0;  // each task's messages keep their order
  for (const auto& m : got) {
    if (m[0] == 'a') EXPECT_EQ(m, "a" + std::to_string(next_a++));
    else EXPECT_EQ(m, "b" + std::to_string(next_b++));
  }
  EXPECT_EQ(next_a, 50);
  EXPECT_EQ(next_b, 50);
}

// The connection reads a few messages ahead of its reader, never more than
// its bound holds (one message of any size still comes), and hands each one
// over whole and in order.
TEST_F(WsTest, ReadAheadStopsAtItsBoundAndLosesNothing) {
  // Must equal the message size that "/big-burst" sends, as both the bounds and the contents below
  // are computed from it.
  const std::size_t message = 200 * 1024;
  auto [held, got] = run_io([&]() -> awaitable<std::tuple<std::size_t, std::vector<std::string>>> {
    std::vector<std::string> out;
    auto conn = co_await Connection::connect(ws_url("/big-burst"), opts());
    if (!conn) co_return std::tuple{std::size_t{0}, std::vector<std::string>{conn.error().message()}};
    auto first = co_await conn->read(5s);
    if (!first) co_return std::tuple{std::size_t{0}, std::vector<std::string>{first.error().message()}};
    out.push_back(std::move(first->data));
    // The server's sends fit the socket buffers: once all are written, a
    // reader without a bound would take the rest while this one yields.
    auto ex = co_await asio::this_coro::executor;
    auto all_sent = [&] {
      const auto events = log_->get();
      return std::find(events.begin(), events.end(), "sent:12") != events.end();
    };
    // Each post yields to the io_context, letting the connection's own reading run on this single
    // thread. The loop waits for two things: the server has handed over its last big message, and
    // at least one whole message sits in the read-ahead. The iteration cap keeps a failure from
    // hanging the test.
    for (int i = 0; i < 2000000 && (!all_sent() || conn->read_ahead_bytes() < message); ++i)
      co_await asio::post(ex, asio::use_awaitable);
    std::size_t most = conn->read_ahead_bytes();
    // Keeps yielding without reading, and records the peak: a reader that ignored its bound would
    // go on growing during these turns.
    for (int i = 0; i < 5000; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      most = std::max(most, conn->read_ahead_bytes());
    }
    // The reader drains the rest now, so reading must start again after it had stopped at the
    // bound; otherwise a read here times out and the count below is short.
    for (;;) {
      auto m = co_await conn->read(5s);
      if (!m) break;
      out.push_back(std::move(m->data));
      if (out.back() == "end") break;
    }
    co_return std::tuple{most, out};
  });
  // The extra message is allowed because one that begins below the bound is still taken whole.
  EXPECT_LE(held, Connection::kReadAheadMessageBytes + message);
  EXPECT_GE(held, message);  // it did read ahead
  // Twelve big messages and the final "end".
  ASSERT_EQ(got.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(got[i], std::string(message, static_cast<char>('a' + i))) << i;
  EXPECT_EQ(got[12], "end");
}

// Our Close crossing the peer's, with a message read ahead in between, ends
// with the handshake, not at the close's time limit: a read ahead started
// once our Close was out took the peer's Close while our close held the
// write side, and each waited on the other.
TEST_F(WsTest, CloseCrossingThePeersCloseEndsWithTheHandshake) {
  // The crossing depends on timing, so it is tried ten times.
  for (int round = 0; round < 10; ++round) {
    // Declared before the io_context, so it is destroyed after it: a coroutine still suspended
    // when the context goes away can rely on the captures of this lambda.
    auto body = [&]() -> awaitable<std::string> {
      auto conn = co_await Connection::connect(ws_url("/two-then-close"), opts());
      if (!conn) co_return conn.error().message();
      // What the server sends is in the socket before the first read.
      auto ex = co_await asio::this_coro::executor;
      // The log is shared by all rounds and gains one "closing" per connection, so round 0 waits
      // for the first entry and round 9 for the tenth.
      auto closing = [&] {
        const auto events = log_->get();
        return std::count(events.begin(), events.end(), "closing") > round;
      };
      for (int i = 0; i < 2000000 && !closing(); ++i) co_await asio::post(ex, asio::use_awaitable);
      // The entry is written before the Close goes out, so these further turns give the Close time
      // to reach the socket.
      for (int i = 0; i < 2000; ++i) co_await asio::post(ex, asio::use_awaitable);
      // An untimed read: its reader resumes inside the read's completion.
      auto first = co_await conn->read(std::nullopt);
      if (!first) co_return first.error().message();
      auto r = co_await conn->close(1000, "bye", 5s);
      co_return r ? std::string("closed") : r.error().message();
    };
    // Stuck that way the close waits inside the stream, out of reach of its
    // own limit: this run's limit only bounds that fault.
    asio::io_context ioc;
    // Remains the result if the limit stops the context before the coroutine completes.
    std::string closed = "the close did not end";
    asio::steady_timer limit(ioc, 60s);
    // Cancelling the timer also calls this handler, with an error code, and that must not stop the
    // context.
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec) ioc.stop();
    });
    asio::co_spawn(ioc, body(), [&](std::exception_ptr e, std::string r) {
      // Without this the pending timer would keep run() busy for the full 60 seconds of a good
      // round.
      limit.cancel();
      // Thrown from a completion handler, it leaves through ioc.run() and fails the test.
      if (e) std::rethrow_exception(e);
      closed = std::move(r);
    });
    ioc.run();
    // Both endings are correct: the handshake completes through our close, or the connection had
    // already closed when we asked.
    ASSERT_TRUE(closed == "closed" || closed == WsError(WsError::Kind::already_closed, "").message())
        << "round " << round << ": " << closed;
  }
}

// ---------------------------------------------------------------- raw peer
//
// A server that answers the upgrade with the head it is given and then
// writes exact bytes, frame by frame as a test lays them out, and keeps what
// the client sends until the client ends the connection: the frames no
// well-behaved server sends, and the bytes of the client's own frames.

namespace {

// Computes the value a server must return in Sec-WebSocket-Accept: the 20 raw digest bytes in
// base64, not their hex form.
std::string sha1_base64(const std::string& text) {
  unsigned char digest[20];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  return platform::base64::encode(std::span<const std::uint8_t>(digest, n));
}

// Builds one unmasked frame, as a server sends it. The first byte is taken as given, so tests can
// set the final bit, reserved bits and opcode freely: 0x81 is a complete text message, 0x01 the
// opening fragment of one.
std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    // Up to 125 the length fits in the second byte itself; 126 and 127 there announce a longer
    // form.
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    // Two length bytes follow, high byte first: 300 becomes 126, 0x01, 0x2C.
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    // Eight length bytes follow, high byte first: 204800 is 0x32000, so the last three are 0x03,
    // 0x20, 0x00.
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  return out + std::string(payload);
}

// A client's frames, unmasked: "opcode:payload" each.
std::vector<std::string> client_frames(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) {
      len = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[2 + i]);
      head = 10;
    }
    // RFC 6455 requires a client to mask its frames. An unmasked one gets its own entry and ends
    // the parsing, so a comparison against expected frames fails visibly.
    if (!(b1 & 0x80)) {
      out.push_back("unmasked");
      break;
    }
    // A frame whose payload has not fully arrived is left out, which lets serve() call this again
    // on its growing buffer and count whole frames.
    if (bytes.size() < head + 4 + len) break;
    std::string payload(bytes.substr(head + 4, len));
    // The four key bytes sit just before the payload and repeat over it: payload byte 5 uses key
    // byte 1.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= bytes[head + i % 4];
    // The mask drops the final and reserved bits. The opcode is printed in decimal, so a Pong
    // (0xA) reads "10:" and a Close "8:".
    out.push_back(std::to_string(b0 & 0x0F) + ":" + payload);
    bytes.remove_prefix(head + 4 + len);
  }
  return out;
}

// What a raw peer does once it has the upgrade request.
struct Script {
  std::string head;  // status line and fields; "{accept}" becomes the key's answer
  // Each goes out in its own send, the first one with the head when
  // `join_first`; an entry "<await N>" instead waits until the client has
  // sent N frames in all.
  std::vector<std::string> writes;
  bool join_first = false;
  bool end_after = false;  // ends its half of the stream after the writes
};

// Serves a single connection on its own thread with blocking calls; the io_context is there for
// the sockets and is not run. The thread writes received_, and the test reads it after joining, so
// no lock is needed. Accepting has no time limit, so a test must connect to each peer it makes
// before the peer is destroyed.
class RawPeer {
 public:
  // The acceptor is listening once constructed, so url() can be connected to before the thread
  // reaches accept(). The thread is started in the body, when all members exist.
  explicit RawPeer(Script script) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)]() mutable { serve(std::move(script)); });
  }
  RawPeer(std::string head, std::vector<std::string> writes) : RawPeer(Script{std::move(head), std::move(writes)}) {}
  ~RawPeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // What the client sent after its upgrade request, once it ended the connection.
  std::string received() {
    // Blocks until serve() returns, so the client's connection must have ended first. A second
    // call finds the thread already joined and returns the same bytes.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(Script script) {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    // A client that never ends the connection fails its test, not the run.
    timeval limit{60, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Turns off Nagle's algorithm, so small writes are not held back and merged while an earlier
    // one awaits its acknowledgement. The byte-at-a-time case depends on this.
    s.set_option(asio::ip::tcp::no_delay(true));
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    const auto end = in.find("\r\n\r\n") + 4;
    const auto at = in.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ". The search is exact, so it relies on the client
    // writing the field name in this case and with one space.
    const std::string key = in.substr(at + 19, in.find("\r\n", at) - at - 19);
    std::string head = script.head;
    // The key's answer, as RFC 6455 defines it, is the base64 SHA-1 of the key followed by the
    // standard's fixed GUID. A head without the placeholder goes out unchanged, which is how a
    // test sends a wrong answer.
    const auto placeholder = head.find("{accept}");
    if (placeholder != std::string::npos)
      head.replace(placeholder, 8, sha1_base64(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    // The last read may have run past the request, and those extra bytes already belong to the
    // client's first frames.
    received_ = in.substr(end);
    head += "\r\n\r\n";
    std::size_t next = 0;
    // Advancing next here keeps the loop below from sending the joined entry again.
    if (script.join_first && !script.writes.empty()) head += script.writes[next++];
    asio::write(s, asio::buffer(head), ec);
    for (; next < script.writes.size(); ++next) {
      const std::string& w = script.writes[next];
      if (w.starts_with("<await ")) {
        // "<await " is seven characters long, so "<await 2>" leaves "2>", and stoul stops at the
        // bracket.
        const std::size_t want = std::stoul(w.substr(7));
        // The count covers all frames since the upgrade, so a later await must name a total and
        // not a further number.
        while (!ec && client_frames(received_).size() < want) {
          const std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (!ec) received_.append(buf, n);
        }
        continue;
      }
      asio::write(s, asio::buffer(w), ec);
    }
    // Shuts the sending side alone: the client sees the end of the stream while this peer can
    // still collect what it sends.
    if (script.end_after) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Keeps reading until the client ends the connection, so received_ also holds frames sent
    // after the script's last write.
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      received_.append(buf, n);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Ends without a line break because serve() appends the blank line that closes the head.
const std::string kUpgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}";

// Reads until an error, each item described; at most `limit` items.
std::vector<std::string> read_all(const std::string& url, ConnectOptions o, std::size_t limit = 8) {
  // A failed connect gives a single "connect: ..." item, so it cannot be mistaken for a read
  // error. When this returns the connection is gone, which is what lets the peer's thread finish
  // and be joined.
  return run_io([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await Connection::connect(url, o);
    if (!conn) co_return std::vector<std::string>{"connect: " + conn.error().message()};
    while (out.size() < limit) {
      auto m = co_await conn->read(5s);
      // A close code is added after "#", as in "close:bye#1000". The error that ends the reading
      // is kept as the last item.
      out.push_back(describe(m) + (m && m->close_code ? "#" + std::to_string(*m->close_code) : ""));
      if (!m) break;
    }
    co_return out;
  });
}

}  // namespace

// Frames as a server may lay them out: fragments with a control frame
// between them, lengths in each of their three forms, a message larger than
// the connection's read slice, a first frame in the same packet as the
// upgrade answer, and a message sent a byte at a time.
TEST(WsRawPeer, FramesOfEveryShapeArriveWhole) {
  // Sizes are chosen for the length forms: 204800 needs eight bytes, 300 needs two, and the
  // one-byte "s" fits the short form.
  const std::string big(200 * 1024, 'z');
  const std::string mid(300, 'm');
  std::vector<std::string> bytewise;
  // The frame is two header bytes and four of payload, so it makes six writes and even the header
  // arrives in pieces.
  for (char c : frame(0x81, "slow")) bytewise.emplace_back(1, c);
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> expect;
  };
  // In the first row 0x01 opens a text, 0x00 continues it and 0x80 ends it, with the ping 0x89 in
  // between. The ping is expected first, because the text is not complete until its last fragment.
  const std::vector<Case> cases = {
      {"fragments around a ping",
       {frame(0x01, "ab") + frame(0x89, "p") + frame(0x00, "cd") + frame(0x80, "ef")},
       {"ping:p", "text:abcdef"}},
      {"three length forms", {frame(0x81, "s"), frame(0x82, mid), frame(0x82, big)}, {"text:s", "binary:" + mid, "binary:" + big}},
      {"a byte at a time", bytewise, {"text:slow"}},
      {"empty messages", {frame(0x81, "") + frame(0x82, "")}, {"text:", "binary:"}},
  };
  for (const auto& c : cases) {
    RawPeer peer(kUpgraded, c.writes);
    // The limit equals the number of expected items, so reading stops there and does not wait 5
    // seconds for a message that will not come.
    auto got = read_all(peer.url(), ConnectOptions(5s), c.expect.size());
    EXPECT_EQ(got, c.expect) << c.name;
  }
  // The first frame in the upgrade answer's own packet.
  RawPeer joined(Script{kUpgraded, {frame(0x81, "first")}, true});
  EXPECT_EQ(read_all(joined.url(), ConnectOptions(5s), 1), std::vector<std::string>{"text:first"});
}

// A peer that breaks the protocol ends the connection with an error of the
// kind it broke; the messages before it still come.
TEST(WsRawPeer, ProtocolFaultsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expect;  // the last item read
  };
  // Setting the top bit of the length byte marks the frame as masked. Four more bytes make it
  // complete for its stated length of 1 plus a key, so the mask bit is the fault and not a missing
  // byte.
  std::string masked = frame(0x81, "x");
  masked[1] = static_cast<char>(masked[1] | 0x80);
  masked += "\x01\x02\x03\x04";
  // States the length 5 in the two-byte form although it fits the short one. The explicit size 4
  // is needed because the literal contains a zero byte.
  const std::string short_126 = std::string("\x82\x7e\x00\x05", 4) + "abcde";
  // The first byte sets up most rows: 0xC1 adds a reserved bit to a text frame, 0x83 uses the
  // undefined opcode 3, and 0x09 is a ping without its final bit. In the Close payloads 0x03E8 is
  // 1000 and 0x03ED is 1005, a code that must not be sent. "\xC3\x28" is bad UTF-8, as 0xC3 needs
  // a continuation byte after it.
  const Case cases[] = {
      {"masked frame", masked, "error: WebSocket protocol error: masked frame from the server"},
      {"reserved bit", frame(0xC1, "x"), "error: WebSocket protocol error: reserved bits set"},
      {"unknown opcode", frame(0x83, "x"), "error: WebSocket protocol error: unknown opcode 3"},
      {"lone continuation", frame(0x80, "x"), "error: WebSocket protocol error: continuation frame without a message"},
      {"message inside a message", frame(0x01, "a") + frame(0x81, "b"),
       "error: WebSocket protocol error: new message inside a fragmented one"},
      {"fragmented ping", frame(0x09, "p"), "error: WebSocket protocol error: fragmented control frame"},
      {"long ping", frame(0x89, std::string(126, 'p')),
       "error: WebSocket protocol error: control frame payload above 125 bytes"},
      {"long form for a short length", short_126,
       "error: WebSocket protocol error: payload length not in its shortest form"},
      {"text not UTF-8", frame(0x81, "\xC3\x28"), "error: UTF-8 encoding error"},
      {"close reason not UTF-8", frame(0x88, std::string("\x03\xE8\xFF", 3)), "error: UTF-8 encoding error"},
      {"reserved close code", frame(0x88, std::string("\x03\xED", 2)),
       "error: WebSocket protocol error: invalid close code 1005"},
      {"one-byte close", frame(0x88, "\x03"), "error: WebSocket protocol error: close frame with a one-byte payload"},
      {"over the size limit", frame(0x82, std::string(101, 'b')), "error: Space limit exceeded: Message too long: 101 > 100"},
      {"end without a Close", "", "error: WebSocket protocol error: Connection reset without closing handshake"},
  };
  for (const auto& c : cases) {
    // The good message and the faulty bytes go out in one write, so the client may hold both when
    // it meets the fault and must still deliver the first. The row with no bytes sets end_after,
    // making the end of the stream its fault.
    RawPeer peer(Script{kUpgraded, {frame(0x81, "before") + c.bytes}, false, c.bytes.empty()});
    ConnectOptions o(5s);
    // The 101-byte message is the smallest that breaks this limit. The 126-byte ping exceeds it
    // too, yet must be reported as an oversized control frame.
    o.max_message_bytes = 100;
    const auto got = read_all(peer.url(), o);
    // One message and one error: read_all stops at the first error, so the fault must be the very
    // next thing read.
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0], "text:before") << c.name;
    EXPECT_EQ(got[1], c.expect) << c.name;
  }
}

// The connection answers by itself: a Pong for a Ping, and the peer's Close
// with its code; its own frames are masked.
TEST(WsRawPeer, PingAndCloseAreAnswered) {
  // The await holds the Close back until both the text and the Pong have arrived; otherwise the
  // connection could be closing before they were sent.
  RawPeer peer(kUpgraded, {frame(0x89, "are you there"), "<await 2>", frame(0x88, std::string("\x03\xE8", 2) + "bye")});
  auto got = run_io([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await Connection::connect(peer.url(), ConnectOptions(5s));
    if (!conn) co_return std::vector<std::string>{conn.error().message()};
    co_await conn->send_text("hello", 5s);
    // Three reads cover the ping, the peer's Close, and the error that a read gives once the
    // connection has closed.
    for (int i = 0; i < 3; ++i) {
      auto m = co_await conn->read(5s);
      out.push_back(describe(m) + (m && m->close_code ? "#" + std::to_string(*m->close_code) : ""));
      if (!m) break;
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"ping:are you there", "close:bye#1000",
                                           "error: Connection closed normally"}));
  // The Pong repeats the ping's payload, and the Close repeats the code 1000 (0x03 0xE8) without
  // the reason "bye". The explicit length 4 covers "8:" and those two bytes.
  EXPECT_EQ(client_frames(peer.received()),
            (std::vector<std::string>{"1:hello", "10:are you there", std::string("8:\x03\xE8", 4)}));
}

// The server's answer to the upgrade is checked before the connection is
// handed out.
TEST(WsRawPeer, UpgradeAnswersAreChecked) {
  struct Case {
    std::string head;
    std::string expect;
  };
  // Each refused row departs from a valid answer in one respect, so the error shows which check
  // caught it. The last row must be accepted: field names and the websocket token are compared
  // without regard to case, "Upgrade" may be one entry of a list, and extra space before a value
  // is ignored.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0", "HTTP error: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}",
       "HTTP format error: the answer does not upgrade to websocket"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x",
       "HTTP format error: the answer's Sec-WebSocket-Accept does not match the key"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}",
       "HTTP format error: the answer's Connection field lacks the upgrade token"},
      {"HELLO", "HTTP format error: bad status line"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
       "sec-websocket-accept:  {accept}",
       "connected"},
  };
  for (const auto& c : cases) {
    // No frames are scripted: the peer sends its head and then waits for the client to hang up,
    // which it does whether the answer was accepted or refused.
    RawPeer peer(c.head, {});
    auto got = run_io([&]() -> awaitable<std::string> {
      auto conn = co_await Connection::connect(peer.url(), ConnectOptions(5s));
      co_return conn ? std::string("connected") : conn.error().message();
    });
    EXPECT_EQ(got, c.expect) << c.head;
  }
}
