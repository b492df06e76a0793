/*
 * Checks the HTTP client, async and blocking, against a local server whose routes answer, stall,
 * break off or redirect depending on the path. The fixture starts that server on its own thread,
 * and run_io drives each test's coroutine on the test's side. Both sides share a Gate, which holds
 * slow answers until a test or TearDown cancels its timer, and a mutex-guarded WireLog of what
 * reached the server. Later tests put the same request list through either client with
 * exchange_all and compare the outcomes, so both must report failures alike.
 */
#include "platform/net/http.hpp"

#include "platform/net/http_server.hpp"
#include "platform/net/net_test_ca.hpp"
#include "platform/rt/rt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using platform::http::Client;
using platform::http::ClientOptions;
using platform::http::Error;
using platform::http::Request;
using platform::http::TimeoutPhase;
namespace hs = platform::http_server;
using platform::net_test::run_io;

namespace {

// Hands the error code back in a tuple instead of throwing it. A cancelled timer wait therefore
// resumes its coroutine normally, which is what lets a cancel act as a signal.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits on the io thread (letting it run) until `cond` holds; bounded.
awaitable<bool> eventually(std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 4000 rounds of 5 ms allow about 20 seconds, and the condition is checked once more after the
  // last wait. The wait suspends the coroutine, so other work on the same thread can make the
  // condition true.
  for (int i = 0; i < 4000; ++i) {
    if (cond()) co_return true;
    t.expires_after(5ms);
    co_await t.async_wait(use_tuple);
  }
  co_return cond();
}

// Slow responses wait here until the test opens the gate.
struct Gate {
  // The timer never expires by itself; cancel() opens the gate. A cancel completes just the waits
  // pending at that moment, so a handler arriving later would wait again.
  explicit Gate(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // Incremented by handlers on the server's thread and read from the test's io thread.
  std::atomic<int> waiting{0};
};

// What reached the server: method, path and peer (address and port, so one
// per connection) of each request, in order.
struct WireLog {
  struct Entry {
    std::string method, path, peer;
  };
  // Guards entries, which the server's thread appends to while the test's thread reads and clears
  // them.
  std::mutex mu;
  std::vector<Entry> entries;
  void add(const hs::Request& req) {
    std::lock_guard lock(mu);
    entries.push_back({req.method, std::string(req.path()), req.peer});
  }
  // Returns copies, so the caller can look at them after the lock is released.
  std::vector<Entry> to(std::string_view path) {
    std::lock_guard lock(mu);
    std::vector<Entry> out;
    for (const auto& e : entries)
      if (e.path == path) out.push_back(e);
    return out;
  }
};

// Takes the address of the gate pointer because the routes are needed to start the server, while
// the gate needs the started server's executor. The slot is read when a /slow request arrives, by
// which time SetUp has filled it.
hs::Handler routes(std::shared_ptr<Gate>* gate_slot, std::shared_ptr<WireLog> wire) {
  return [gate_slot, wire](hs::Request req) -> awaitable<hs::Response> {
    const auto path = std::string(req.path());
    // Logged before a route is chosen, so requests that never get an answer are counted too.
    wire->add(req);
    if (path == "/kept") co_return hs::Response::text(200, "kept");
    // Read, then the connection closes without a byte of answer.
    if (path == "/unanswered") co_return hs::Response::raw_bytes("", hs::Response::After::close);
    // Status and headers announce 40 bytes; 9 come, then the connection closes.
    if (path == "/cut-401")
      co_return hs::Response::raw_bytes("HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n\r\n{\"error\"",
                                        hs::Response::After::close);
    if (path == "/cut-200")
      co_return hs::Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[{\"id\":1}",
                                        hs::Response::After::close);
    // A client talking to a proxy puts the full URL in the request line, so such a target shows
    // that the proxy setting was used.
    if (req.target.starts_with("http://"))
      co_return hs::Response::text(200, "proxied " + req.target);
    if (path == "/hello") {
      auto r = hs::Response::text(200, "hello world");
      r.headers.emplace_back("X-Test", "yes");
      co_return r;
    }
    // One value per line: method, content type, user agent, x-extra, then the body. "-" stands for
    // a header that did not arrive, which exposes headers the client adds on its own.
    if (path == "/echo") {
      std::string out = req.method + "\n" + std::string(req.header("content-type").value_or("-")) + "\n" +
                        std::string(req.header("user-agent").value_or("-")) + "\n" +
                        std::string(req.header("x-extra").value_or("-")) + "\n" + req.body;
      co_return hs::Response::text(200, out);
    }
    // Not a byte is sent and the connection stays open, so the client is stuck waiting for
    // headers.
    if (path == "/stall-headers") co_return hs::Response::raw_bytes("", hs::Response::After::hang);
    // Ten of the 100 announced bytes arrive and then nothing, so the client is stuck inside the
    // body.
    if (path == "/stall-body")
      co_return hs::Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                                        hs::Response::After::hang);
    // Announces a billion bytes and sends none of them. A client that tries to read the body
    // before checking its length would wait forever.
    if (path == "/huge")
      co_return hs::Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n",
                                        hs::Response::After::hang);
    // The chunk size 7d0 is hexadecimal for 2000. No total length is announced, so a client can
    // find out that the body is too large only by counting.
    if (path == "/chunked")
      co_return hs::Response::raw_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                                            std::string(2000, 'a') + "\r\n0\r\n\r\n",
                                        hs::Response::After::close);
    if (path == "/redirect") {
      hs::Response r = hs::Response::text(302, "");
      r.headers.emplace_back("Location", "/hello");
      co_return r;
    }
    if (path == "/loop") {
      hs::Response r = hs::Response::text(302, "");
      r.headers.emplace_back("Location", "/loop");
      co_return r;
    }
    if (path == "/slow") {
      // Copies the shared pointer, so the gate outlives the suspension below whatever happens to
      // the fixture's own pointer.
      auto gate = *gate_slot;
      ++gate->waiting;
      co_await gate->timer.async_wait(use_tuple);
      co_return hs::Response::text(200, "done");
    }
    co_return hs::Response::text(404, "nope");
  };
}

// Owns the server, the gate and the wire log for one test. wire_ exists from construction because
// SetUp passes it into the routes; the gate can be made only once the server runs.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = hs::ServerThread::start({}, routes(&gate_, wire_));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_.emplace(std::move(*s));
    gate_ = std::make_shared<Gate>(server_->executor());
  }
  void TearDown() override {
    if (!server_) return;
    // Handlers held at the gate must be let go before stop() waits for them. The cancel is posted
    // because the timer is used on the server's executor, and the captured copy keeps the gate
    // alive until the cancel has run.
    asio::post(server_->executor(), [g = gate_] { g->timer.cancel(); });
    server_->stop();  // joins once every connection and handler has ended
    gate_.reset();    // its timer belongs to the server's io_context
    server_.reset();
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<WireLog> wire_ = std::make_shared<WireLog>();
  std::optional<hs::ServerThread> server_;
};

// Runs detached, so it takes everything by value. finished counts failures as well, which lets a
// waiting test end, and it is raised last so that ok is already up to date when finished reaches
// the total. Both are plain ints because the requests share one io thread.
awaitable<void> slow_request(Client client, std::string u, std::shared_ptr<int> finished,
                             std::shared_ptr<int> ok) {
  auto r = co_await client.send(Request::get(u));
  if (r && r->status() == 200 && (co_await r->read_body(100)).value_or("") == "done") ++*ok;
  ++*finished;
}

ClientOptions quick(std::chrono::milliseconds total = 5s) {
  ClientOptions o;
  o.connect_timeout = 5s;
  o.timeout = total;
  // Keeps proxy variables set on the machine from rerouting the loopback requests.
  o.use_env_proxy = false;
  return o;
}

}  // namespace

TEST(HttpText, StatusTextAndChainText) {
  EXPECT_EQ(platform::http::status_text(404), "404 Not Found");
  EXPECT_EQ(platform::http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(platform::http::status_text(599), "599 <unknown status code>");

  // The causes repeat themselves on purpose: chain_text() must print the doubled "connect error"
  // once and leave out the trailing URL, which the message already contains.
  Error e(Error::send | Error::connect, "http://h/", "error sending request for url (http://h/)",
          {"connect error", "connect error", "Connection refused", "http://h/"});
  EXPECT_EQ(e.chain_text(), "error sending request for url (http://h/): connect error: Connection refused");
  EXPECT_TRUE(e.is_connect());
  EXPECT_TRUE(e.is_send());
  EXPECT_FALSE(e.is_timeout());

  // A status error is built from a URL and a code alone; the message must class 404 as a client
  // error and add its reason phrase.
  auto s = Error::make_status("http://h/x", 404);
  EXPECT_TRUE(s.is_status());
  EXPECT_EQ(s.status_code(), 404u);
  EXPECT_EQ(s.message(), "HTTP status client error (404 Not Found) for url (http://h/x)");
}

TEST_F(HttpClientTest, HeadersThenBodyInChunks) {
  auto [status, xtest, length, body] = run_io([&]() -> awaitable<std::tuple<unsigned, std::string, std::uint64_t, std::string>> {
    auto client = Client::create(co_await asio::this_coro::executor, quick());
    auto resp = co_await client->send(Request::get(url("/hello")));
    // On failure the error text travels in the header's slot, and the status check below prints
    // it.
    if (!resp) co_return std::tuple{0u, resp.error().chain_text(), 0ull, std::string()};
    std::string body;
    for (;;) {
      auto c = co_await resp->chunk();
      // chunk() has two layers: an empty outer value is an error, an empty inner one is the normal
      // end of the body. The loop stops on both, and the comparison with the full text catches a
      // body cut short.
      if (!c || !*c) break;
      body += **c;
    }
    co_return std::tuple{resp->status(), std::string(resp->header("x-test").value_or("")),
                         static_cast<std::uint64_t>(resp->content_length().value_or(0)), body};
  });
  EXPECT_EQ(status, 200u) << xtest;
  EXPECT_EQ(xtest, "yes");
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(body, "hello world");
}

TEST_F(HttpClientTest, PostSendsOnlyWhatTheCallerSet) {
  struct Case {
    std::optional<std::string> user_agent;
    platform::http::Headers headers;
    std::string expect;
  };
  // The first case sets no user agent and no headers, so three "-" lines prove that the client
  // invents none of them. The second sets all three and expects them unchanged.
  const Case cases[] = {
      {std::nullopt, {}, "POST\n-\n-\n-\n{\"a\":1}"},
      {"tw-test/1", {{"Content-Type", "application/json"}, {"X-Extra", "v"}},
       "POST\napplication/json\ntw-test/1\nv\n{\"a\":1}"},
  };
  for (const auto& c : cases) {
    auto got = run_io([&]() -> awaitable<std::string> {
      auto o = quick();
      o.user_agent = c.user_agent;
      auto client = Client::create(co_await asio::this_coro::executor, o);
      auto req = Request::post(url("/echo"), "{\"a\":1}");
      req.headers = c.headers;
      auto resp = co_await client->send(req);
      if (!resp) co_return resp.error().chain_text();
      auto body = co_await resp->read_body(1 << 20);
      co_return body ? *body : body.error().chain_text();
    });
    EXPECT_EQ(got, c.expect);
  }
}

// The server stalls for good, so the time-out always comes; it is long
// enough that the connection, the request and the first bytes are done well
// before it on a loaded machine, so the phase it names is the stall's.
TEST_F(HttpClientTest, StallBeforeHeadersAndMidBodyAreToldApart) {
  auto [before, mid, first_chunk] = run_io([&]() -> awaitable<std::tuple<Error, Error, std::string>> {
    auto client = Client::create(co_await asio::this_coro::executor, quick(2s));
    auto r1 = co_await client->send(Request::get(url("/stall-headers")));
    // An unexpected answer leaves an empty Error, which then fails the time-out checks.
    Error e1 = r1 ? Error() : r1.error();
    Error e2;
    std::string first;
    auto r2 = co_await client->send(Request::get(url("/stall-body")));
    if (r2) {
      // The first ten bytes come through as ordinary data; the time-out then arrives as the error
      // of a later chunk() call and not of send(), which had already returned the headers.
      for (;;) {
        auto c = co_await r2->chunk();
        if (!c) {
          e2 = c.error();
          break;
        }
        if (!*c) break;
        first += **c;
      }
    }
    co_return std::tuple{e1, e2, first};
  });
  EXPECT_TRUE(before.is_timeout()) << before.chain_text();
  EXPECT_EQ(before.timeout_phase(), TimeoutPhase::waiting_for_headers);
  // The class follows the phase: a time-out before the headers is a send error, one after them a
  // body error, and neither is both.
  EXPECT_TRUE(before.is_send());
  EXPECT_FALSE(before.is_connect());
  EXPECT_FALSE(before.is_body());
  EXPECT_NE(before.chain_text().find("timed out"), std::string::npos);

  EXPECT_EQ(first_chunk, "0123456789");
  EXPECT_TRUE(mid.is_timeout()) << mid.chain_text();
  EXPECT_EQ(mid.timeout_phase(), TimeoutPhase::reading_body);
  EXPECT_TRUE(mid.is_body());
  EXPECT_FALSE(mid.is_send());
}

TEST_F(HttpClientTest, RefusedIsConnectErrorAndTlsStallIsConnectTimeout) {
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. Leaving the block closes the acceptor, so a
    // connection to that port is refused.
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // A listener that never accepts: the TCP handshake completes, TLS never does.
  asio::io_context lioc;
  // The system completes TCP handshakes for a listening socket by itself, so no accept and no
  // running io_context are needed. The acceptor must stay in scope until the requests are done.
  asio::ip::tcp::acceptor silent(lioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();

  auto [refused, tls_stall] = run_io([&]() -> awaitable<std::tuple<Error, Error>> {
    // The total limit of 300 ms is shorter than the 5 second connect limit, so it is the one that
    // ends the TLS stall. The phase must still be connecting, because the handshake belongs to
    // setting up the connection.
    auto client = Client::create(co_await asio::this_coro::executor, quick(300ms));
    auto r1 = co_await client->send(Request::get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    auto r2 = co_await client->send(Request::get("https://127.0.0.1:" + std::to_string(silent_port) + "/"));
    co_return std::tuple{r1 ? Error() : r1.error(), r2 ? Error() : r2.error()};
  });
  EXPECT_TRUE(refused.is_connect()) << refused.chain_text();
  EXPECT_FALSE(refused.is_timeout());
  EXPECT_FALSE(refused.is_build());

  EXPECT_TRUE(tls_stall.is_connect()) << tls_stall.chain_text();
  EXPECT_TRUE(tls_stall.is_timeout());
  EXPECT_EQ(tls_stall.timeout_phase(), TimeoutPhase::connecting);
}

TEST_F(HttpClientTest, SizeCapRefusesDeclaredLengthUnreadAndCountsChunked) {
  auto [declared, running] = run_io([&]() -> awaitable<std::tuple<Error, Error>> {
    // No total timeout: had the body been read, the stalled server would hang the test.
    auto o = quick();
    o.timeout.reset();
    auto client = Client::create(co_await asio::this_coro::executor, o);
    Error e1, e2;
    if (auto r = co_await client->send(Request::get(url("/huge")))) {
      // The announced 1000000000 bytes exceed the cap of 1024, so the read must fail at once from
      // the header alone.
      auto b = co_await r->read_body(1024);
      if (!b) e1 = b.error();
    }
    if (auto r = co_await client->send(Request::get(url("/chunked")))) {
      // 2000 bytes arrive against a cap of 1000, so this failure comes from counting.
      auto b = co_await r->read_body(1000);
      if (!b) e2 = b.error();
    }
    co_return std::tuple{e1, e2};
  });
  EXPECT_TRUE(declared.is_body());
  EXPECT_TRUE(declared.is_too_large());
  EXPECT_EQ(declared.declared_length(), 1000000000u);
  EXPECT_NE(declared.chain_text().find("1000000000"), std::string::npos) << declared.chain_text();

  EXPECT_TRUE(running.is_too_large()) << running.chain_text();
  // A chunked answer announces no length, so the error has none to report, unlike the one above.
  EXPECT_FALSE(running.declared_length().has_value());
}

TEST_F(HttpClientTest, CancelledOrDroppedRequestFreesItsHandle) {
  using namespace asio::experimental::awaitable_operators;
  auto [after_cancel, after_drop, after_all, next_ok] = run_io([&]() -> awaitable<std::tuple<std::size_t, std::size_t, std::size_t, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto client = Client::create(ex, quick(60s));
    // Cancelled while waiting for headers.
    asio::steady_timer t(ex, 100ms);
    // The operator waits for whichever side finishes first and cancels the other. The request may
    // take 60 seconds and the timer 100 ms, so index 1, the timer, must win.
    auto raced = co_await (client->send(Request::get(url("/stall-headers"))) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    // Read straight after the race without a further wait, so the cancelled transfer has to be
    // released by the time the race returns.
    const auto a = client->active_transfers();
    // Dropped mid-body.
    std::size_t b = 99;
    {
      // The response lives only in this block. Leaving it with 90 bytes still due destroys the
      // response, and that alone must end the transfer.
      auto r = co_await client->send(Request::get(url("/stall-body")));
      EXPECT_TRUE(r.has_value());
      if (r) {
        auto c = co_await r->chunk();
        EXPECT_TRUE(c.has_value());
        b = client->active_transfers();  // still running: 1
      }
    }
    const auto c = client->active_transfers();
    // The same client has to stay usable after a cancelled and an abandoned transfer.
    auto ok = co_await client->send(Request::get(url("/hello")));
    bool fine = ok && ok->status() == 200 && (co_await ok->read_body(100)).value_or("") == "hello world";
    co_return std::tuple{a, b, c, fine};
  });
  EXPECT_EQ(after_cancel, 0u);
  EXPECT_EQ(after_drop, 1u);
  EXPECT_EQ(after_all, 0u);
  EXPECT_TRUE(next_ok);
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturned) {
  struct Case {
    std::string path;
    bool follow;
    unsigned status;  // 0: error expected
  };
  // With following on, /redirect ends at /hello with 200; with it off, the 302 comes back as a
  // normal answer. /loop points to itself, so it runs into the limit of three redirects and must
  // give a redirect error.
  const Case cases[] = {{"/redirect", true, 200}, {"/redirect", false, 302}, {"/loop", true, 0}};
  for (const auto& c : cases) {
    auto [status, err] = run_io([&]() -> awaitable<std::tuple<unsigned, Error>> {
      auto o = quick();
      o.follow_redirects = c.follow;
      o.max_redirects = 3;
      auto client = Client::create(co_await asio::this_coro::executor, o);
      auto r = co_await client->send(Request::get(url(c.path)));
      if (!r) co_return std::tuple{0u, r.error()};
      co_return std::tuple{r->status(), Error()};
    });
    EXPECT_EQ(status, c.status) << c.path << " follow=" << c.follow;
    if (c.status == 0) {
      EXPECT_TRUE(err.is_redirect()) << err.chain_text();
    }
  }
}

TEST_F(HttpClientTest, BuildErrorsNeverReachTheServer) {
  const auto before = server_->requests_seen();
  // In order: text that is no URL, a scheme the client does not support, a space in a header name,
  // a line break in a header value that would start a second header, and a space in the method.
  // The last three aim at the fixture's server, so its request counter would show them if they
  // were sent.
  const Request cases[] = {
      Request::get("not a url"),
      Request::get("ftp://127.0.0.1/x"),
      Request::get(url("/hello")).header("Bad Name", "v"),
      Request::get(url("/hello")).header("X-Split", "a\r\nInjected: 1"),
      Request("GE T", url("/hello")),
  };
  for (const auto& req : cases) {
    auto err = run_io([&]() -> awaitable<Error> {
      auto client = Client::create(co_await asio::this_coro::executor, quick());
      auto r = co_await client->send(req);
      co_return r ? Error() : r.error();
    });
    EXPECT_TRUE(err.is_build()) << req.url << ": " << err.chain_text();
    EXPECT_FALSE(err.is_connect());
  }
  EXPECT_EQ(server_->requests_seen(), before);
}

TEST_F(HttpClientTest, StatusErrorOnlyForFailures) {
  auto [ok, missing] = run_io([&]() -> awaitable<std::tuple<bool, std::optional<Error>>> {
    auto client = Client::create(co_await asio::this_coro::executor, quick());
    auto a = co_await client->send(Request::get(url("/hello")));
    auto b = co_await client->send(Request::get(url("/nothing")));
    // A 404 is still a successful send; status_error() is what turns it into an Error, and it
    // gives nothing for the 200. A failed second send yields nullopt, which the assertion on
    // missing rejects.
    co_return std::tuple{a && !a->status_error(), b ? b->status_error() : std::nullopt};
  });
  EXPECT_TRUE(ok);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->is_status());
  EXPECT_EQ(missing->status_code(), 404u);
}

TEST_F(HttpClientTest, ProxyVariablesAreHonoured) {
  // The fixture server answers absolute-form targets as a proxy would.
  auto origin = hs::ServerThread::start({}, [](hs::Request) -> awaitable<hs::Response> {
    co_return hs::Response::text(200, "origin");
  });
  ASSERT_TRUE(origin.has_value());
  struct Case {
    std::string no_proxy;
    std::string target;
    std::string expect;
  };
  const std::string origin_url = origin->base_url() + "/x";
  // The first host lies under the reserved name .invalid and cannot resolve, so an answer proves
  // that the request went to the proxy unresolved. In the second case NO_PROXY covers the origin's
  // address, so the request must reach the origin directly although a proxy is set.
  const Case cases[] = {
      {"", "http://example.invalid/x", "proxied http://example.invalid/x"},
      {"127.0.0.1", origin_url, "origin"},
  };
  // The variables are set before the client is created and removed after each case, so that they
  // do not leak into other tests.
  for (const auto& c : cases) {
    ::setenv("http_proxy", server_->base_url().c_str(), 1);
    ::setenv("NO_PROXY", c.no_proxy.c_str(), 1);
    auto got = run_io([&]() -> awaitable<std::string> {
      auto o = quick();
      o.use_env_proxy = true;
      auto client = Client::create(co_await asio::this_coro::executor, o);
      auto r = co_await client->send(Request::get(c.target));
      if (!r) co_return r.error().chain_text();
      co_return (co_await r->read_body(1000)).value_or("body failed");
    });
    ::unsetenv("http_proxy");
    ::unsetenv("NO_PROXY");
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(HttpClientTest, SlowRequestsDoNotHoldBackCpuWork) {
  constexpr int kRequests = 20;
  struct Outcome {
    // Starts at -1, so a run that never got as far as the CPU job cannot pass for the expected 0.
    int done_when_cpu_finished = -1;
    bool cpu_ok = false;
    std::uint64_t cpu_result = 0;
    bool cpu_ran_off_io_thread = false;
    bool resumed_on_io_thread = false;
    int ok_count = 0;
  };
  auto out = run_io([&]() -> awaitable<Outcome> {
    Outcome o;
    auto ex = co_await asio::this_coro::executor;
    const auto io_thread = std::this_thread::get_id();
    ClientOptions options = quick(60s);
    options.max_connections_per_origin = kRequests;  // all in flight at once
    auto client = Client::create(ex, options);
    auto finished = std::make_shared<int>(0);
    auto ok = std::make_shared<int>(0);
    for (int i = 0; i < kRequests; ++i) {
      asio::co_spawn(ex, slow_request(*client, url("/slow"), finished, ok), asio::detached);
    }
    // Without this wait the CPU job could finish before the requests had even reached the server,
    // and a count of 0 finished requests would prove nothing.
    EXPECT_TRUE(co_await eventually([&] { return gate_->waiting.load() == kRequests; }));
    // All 20 are now in flight on this io thread, held at the server's gate.
    // The CPU job goes to the blocking pool and is awaited right here.
    auto job = [io_thread] {
      std::uint64_t x = 1469598103934665603ull;
      // Each step needs the result of the one before, so the work cannot be split up, and the
      // result is returned and checked so that it counts as used.
      for (int i = 0; i < 5'000'000; ++i) x = (x ^ static_cast<std::uint64_t>(i)) * 1099511628211ull;
      return std::pair<bool, std::uint64_t>(std::this_thread::get_id() != io_thread, x);
    };
    // Awaiting suspends just this coroutine; the io thread stays free for the 20 requests while a
    // pool thread computes.
    auto got = co_await platform::rt::spawn_blocking(job);
    // Read before the gate opens. The expected 0 shows that the job finished while all the
    // requests were still held, so it did not have to wait for them.
    o.done_when_cpu_finished = *finished;
    o.resumed_on_io_thread = std::this_thread::get_id() == io_thread;
    o.cpu_ok = got.has_value();
    if (got) {
      o.cpu_ran_off_io_thread = got->first;
      o.cpu_result = got->second;
    }
    // One cancel releases all 20 waits, since each of them was already counted as waiting.
    asio::post(server_->executor(), [g = gate_] { g->timer.cancel(); });
    EXPECT_TRUE(co_await eventually([&] { return *finished == kRequests; }));
    o.ok_count = *ok;
    co_return o;
  });
  EXPECT_TRUE(out.cpu_ok);
  EXPECT_EQ(out.done_when_cpu_finished, 0);
  EXPECT_NE(out.cpu_result, 0u);
  EXPECT_TRUE(out.cpu_ran_off_io_thread);
  EXPECT_TRUE(out.resumed_on_io_thread);
  EXPECT_EQ(out.ok_count, kRequests);
}

TEST_F(HttpClientTest, BlockingClientSameClassesAndCap) {
  // Answers that come get a generous limit (a loaded sanitizer build is
  // slow); only the stalled ones wait for the short one.
  auto client = platform::http::BlockingClient::create(quick(30s));
  ASSERT_TRUE(client.has_value());
  auto stalling = platform::http::BlockingClient::create(quick(300ms));
  ASSERT_TRUE(stalling.has_value());
  auto ok = client->send(Request::get(url("/hello")));
  ASSERT_TRUE(ok.has_value()) << ok.error().chain_text();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "hello world");
  // The server sent X-Test, so this also checks that header lookup ignores case.
  EXPECT_EQ(ok->header("X-TEST"), "yes");

  // The second argument caps the body in bytes, in the role read_body's argument has in the async
  // client.
  auto huge = client->send(Request::get(url("/huge")), 1024);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is_too_large());
  EXPECT_EQ(huge.error().declared_length(), 1000000000u);

  auto stall = stalling->send(Request::get(url("/stall-headers")));
  ASSERT_FALSE(stall.has_value());
  EXPECT_TRUE(stall.error().is_timeout());
  EXPECT_EQ(stall.error().timeout_phase(), TimeoutPhase::waiting_for_headers);

  // The blocking send() reads the body as well, so a stall in the middle of it comes back from
  // send() itself, still with the body phase and class.
  auto mid = stalling->send(Request::get(url("/stall-body")));
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error().timeout_phase(), TimeoutPhase::reading_body);
  EXPECT_TRUE(mid.error().is_body());

  auto bad = client->send(Request::get("gopher://127.0.0.1/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_build());
}

// One request's outcome through either client: the answer's status (also
// when only its headers came), its body, and the failure of the send or of
// the body read.
struct Exchange {
  unsigned status = 0;
  std::string body;
  std::optional<Error> error;
};

// `requests` one after the other on one client (so connections are cached
// between them), blocking or async.
std::vector<Exchange> exchange_all(bool async, const std::vector<Request>& requests, const ClientOptions& options) {
  // An error can carry the status of an answer whose headers did arrive; 0 means that no status
  // was received. A cut 401 from the blocking client thus ends up with status 401, just as on the
  // async path.
  auto from_failure = [](Error e) {
    Exchange x;
    x.status = e.status_code().value_or(0);
    x.error = std::move(e);
    return x;
  };
  if (!async) {
    auto client = platform::http::BlockingClient::create(options);
    std::vector<Exchange> out;
    for (const auto& r : requests) {
      auto got = client->send(r);
      out.push_back(got ? Exchange{got->status, got->body, std::nullopt} : from_failure(got.error()));
    }
    return out;
  }
  return run_io([&]() -> awaitable<std::vector<Exchange>> {
    auto client = Client::create(co_await asio::this_coro::executor, options);
    std::vector<Exchange> out;
    for (const auto& r : requests) {
      auto resp = co_await client->send(r);
      // No response object exists here, so the error is the sole source of a status. Further down
      // the headers have arrived, and the status is taken from the response even if reading the
      // body fails.
      if (!resp) {
        out.push_back(from_failure(resp.error()));
        continue;
      }
      auto body = co_await resp->read_body(1 << 20);
      Exchange x{resp->status(), body.value_or(""), std::nullopt};
      if (!body) x.error = body.error();
      out.push_back(std::move(x));
    }
    co_return out;
  });
}

TEST_F(HttpClientTest, ARequestGoesOutOnceEvenWhenItsKeptConnectionDies) {
  // A kept-alive connection first, then a request that the server reads and
  // drops unanswered: the client reports the failure and never sends the
  // request again by itself (the caller's retry rule counts attempts).
  for (bool async : {false, true}) {
    for (std::string method : {"GET", "POST", "PUT"}) {
      SCOPED_TRACE(std::string(async ? "async " : "blocking ") + method);
      {
        // The lock is held for the clearing only. The handler logs under the same mutex, so
        // keeping it during the requests would block the server. Clearing makes the count below
        // belong to this round alone.
        std::lock_guard lock(wire_->mu);
        wire_->entries.clear();
      }
      Request dropped(method, url("/unanswered"));
      if (method != "GET") dropped.body = "{}";
      // The first request leaves a kept connection behind for the second to use, which is the
      // situation where a client might be tempted to resend.
      auto out = exchange_all(async, {Request::get(url("/kept")), dropped}, quick(30s));
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].status, 200u);
      ASSERT_TRUE(out[1].error);
      EXPECT_TRUE(out[1].error->is_send()) << out[1].error->chain_text();
      // The request had reached the server, so the failure must not look like a failed connection,
      // which a caller could take as never sent.
      EXPECT_FALSE(out[1].error->is_connect()) << out[1].error->chain_text();
      // No headers arrived, so there was no answer whose body could be lost.
      EXPECT_FALSE(out[1].error->is_body_lost());
      EXPECT_EQ(wire_->to("/unanswered").size(), 1u);
    }
  }
}

TEST_F(HttpClientTest, EveryRequestReusesTheKeptConnection) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    {
      std::lock_guard lock(wire_->mu);
      wire_->entries.clear();
    }
    // Reads and writes alternate, so a client that kept writes off reused connections would show a
    // second peer.
    auto out = exchange_all(async,
                            {Request::get(url("/kept")), Request::post(url("/kept"), "{}"), Request::get(url("/kept")),
                             Request("PUT", url("/kept")).with_body("x"), Request::post(url("/kept"), "{}")},
                            quick(30s));
    for (const auto& x : out) EXPECT_EQ(x.status, 200u);
    auto seen = wire_->to("/kept");
    ASSERT_EQ(seen.size(), 5u);
    // The peer includes the client's port, and a new connection would come from another port, so
    // equal peers mean that one connection carried all five requests.
    for (const auto& s : seen) EXPECT_EQ(s.peer, seen[0].peer) << s.method;  // one connection for reads and writes
  }
}

TEST_F(HttpClientTest, AnAnswerWhoseBodyIsCutKeepsItsStatus) {
  struct Case {
    std::string path;
    unsigned status;
  };
  const std::vector<Case> cases = {{"/cut-401", 401}, {"/cut-200", 200}};
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(async ? "async " : "blocking ") + c.path);
      for (std::string method : {"GET", "POST"}) {
        Request r(method, url(c.path));
        if (method == "POST") r.body = "[]";
        // exchange_all reports the status from the error in the blocking case and from the
        // response in the async one; the same checks must hold for both.
        auto out = exchange_all(async, {r}, quick(30s));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].status, c.status);
        ASSERT_TRUE(out[0].error);
        EXPECT_TRUE(out[0].error->is_body()) << out[0].error->chain_text();
        EXPECT_TRUE(out[0].error->is_body_lost());
        // Even for the 401 the failure is the missing body. The status is kept as extra
        // information and must not turn this into a status error.
        EXPECT_FALSE(out[0].error->is_status());
        EXPECT_EQ(out[0].error->status_code(), c.status);
      }
    }
  }
  // A body over the cap is lost too, its status kept; a status error is not a lost body.
  auto blocking = platform::http::BlockingClient::create(quick(30s));
  auto huge = blocking->send(Request::get(url("/huge")), 1024);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is_too_large());
  EXPECT_EQ(huge.error().status_code(), 200u);
  EXPECT_TRUE(huge.error().is_body_lost());
  EXPECT_FALSE(Error::make_status("http://h/", 404).is_body_lost());
  // This body error is built without any status, so there is no answer to speak of, and it does
  // not count as a lost body.
  EXPECT_FALSE(Error::make_body("http://h/", "cut").is_body_lost());
}

TEST_F(HttpClientTest, AGateThatSaysNoSendsNothingAndTheClientGoesOn) {
  // The gate is asked as the request is about to be written: a no leaves
  // the server without a byte of it (on a fresh connection as on a kept
  // one), fails as withheld alone (no send, connect or time-out class that
  // a retry rule would resend), and the client's next request still goes.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    {
      std::lock_guard lock(wire_->mu);
      wire_->entries.clear();
    }
    auto asked = std::make_shared<int>(0);
    // Takes the request by value and returns it with the gate attached. The callback holds its own
    // copies of asked and answer, because it is called after this helper has returned.
    auto gated = [&](Request r, bool answer) {
      r.may_send = [asked, answer] {
        ++*asked;
        return answer;
      };
      return r;
    };
    // The first refusal meets a fresh connection and the second comes after /kept has left one
    // open. The last request passes its gate and shows that the client still works after both.
    auto out = exchange_all(async,
                            {gated(Request::post(url("/echo"), "{}"), false), Request::get(url("/kept")),
                             gated(Request::post(url("/echo"), "{}"), false), gated(Request::post(url("/echo"), "x"), true)},
                            quick(30s));
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(out[i].error) << i;
      // Compares the whole flag set, so any further class beside withheld fails the test.
      EXPECT_EQ(out[i].error->flags(), unsigned(Error::withheld)) << out[i].error->chain_text();
      EXPECT_EQ(out[i].error->chain_text(), "request not sent for url (" + url("/echo") + "): its time to be sent had passed");
    }
    EXPECT_EQ(out[1].status, 200u);
    EXPECT_EQ(out[3].status, 200u);
    EXPECT_EQ(out[3].body, "POST\n-\n-\n-\nx");
    // Three of the four requests carry a gate and each is asked exactly once; /kept has none.
    EXPECT_EQ(*asked, 3);
    auto echoed = wire_->to("/echo");
    // Three requests were aimed at /echo, and just the permitted one may show up at the server.
    EXPECT_EQ(echoed.size(), 1u);
  }
}
