/*
 * Runs the HTTP server in-process on its own thread and checks it from outside with real clients
 * over loopback. Most tests install describe_request, which writes what it received into the
 * answer, so that the response body shows what the server parsed. They send through a blocking
 * client, while the shutdown test uses an async client with two requests open at once. That last
 * test shares an atomic counter between the handlers and the client side, and must see both
 * handlers entered before it calls stop().
 */
#include "platform/net/http_server.hpp"

#include "platform/net/http.hpp"
#include "platform/net/net_test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
namespace hs = platform::http_server;
namespace http = platform::http;
using platform::net_test::run_io;
using platform::net_test::test_ca;

namespace {

http::ClientOptions client_options() {
  http::ClientOptions o;
  o.connect_timeout = 5s;
  o.timeout = 5s;
  o.use_env_proxy = false;
  return o;
}

// A missing query or header becomes "-", so it can be told from one that is present but empty. A
// plain GET of /t gives "GET /t q=- h=- b=".
awaitable<hs::Response> describe_request(hs::Request req) {
  std::string out = req.method + " " + std::string(req.path()) + " q=" + std::string(req.query().value_or("-")) +
                    " h=" + std::string(req.header("X-Probe").value_or("-")) + " b=" + req.body;
  co_return hs::Response::text(200, out);
}

}  // namespace

TEST(HttpServer, RouteHandlerSeesMethodTargetHeadersAndBody) {
  auto server = hs::ServerThread::start({}, describe_request);
  ASSERT_TRUE(server.has_value()) << server.error();
  auto client = http::BlockingClient::create(client_options());
  ASSERT_TRUE(client.has_value());
  auto r = client->send(http::Request::post(server->base_url() + "/cb?code=1&state=x", "payload").header("X-Probe", "p"));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->body, "POST /cb q=code=1&state=x h=p b=payload");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(server->requests_seen(), 1u);
}

TEST(HttpServer, BodyAboveTheLimitGets413) {
  hs::Options o;
  o.max_body_bytes = 16;
  auto server = hs::ServerThread::start(o, describe_request);
  ASSERT_TRUE(server.has_value());
  auto client = http::BlockingClient::create(client_options());
  // The body is 100 bytes against a limit of 16. The handler would answer 200, so a 413 can only
  // come from the server's own size check.
  auto r = client->send(http::Request::post(server->base_url() + "/", std::string(100, 'x')));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->status, 413u);
}

TEST(HttpServer, OneShotStopsListeningAfterTheFirstResponse) {
  hs::Options o;
  o.one_shot = true;
  auto server = hs::ServerThread::start(o, describe_request);
  ASSERT_TRUE(server.has_value());
  auto client = http::BlockingClient::create(client_options());
  auto first = client->send(http::Request::get(server->base_url() + "/a"));
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  EXPECT_EQ(first->status, 200u);
  // The listener is closed once the answer is out; a new connection is refused.
  std::optional<http::Error> refused;
  // The client can hold the first answer before the listener is gone, so the refusal is polled
  // for, up to 200 times. Each try uses a new client, which has no kept connection to fall back on
  // and must connect afresh.
  for (int i = 0; i < 200 && !refused; ++i) {
    auto again = http::BlockingClient::create(client_options())->send(http::Request::get(server->base_url() + "/b"));
    if (!again && again.error().is_connect()) refused = again.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(server->requests_seen(), 1u);
}

TEST(HttpServer, TlsServerWithTestCa) {
  hs::Options o;
  o.tls = hs::TlsIdentity{test_ca().server_cert, test_ca().server_key};
  auto server = hs::ServerThread::start(o, describe_request);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_TRUE(server->base_url().starts_with("https://127.0.0.1:"));
  // base_url() names the server by address; here the client reaches the same port by host name.
  const std::string url = "https://localhost:" + std::to_string(server->port()) + "/t";

  auto trusting = client_options();
  trusting.extra_ca_file = test_ca().ca_cert;
  auto ok = http::BlockingClient::create(trusting)->send(http::Request::get(url));
  ASSERT_TRUE(ok.has_value()) << ok.error().chain_text();
  EXPECT_EQ(ok->body, "GET /t q=- h=- b=");

  // Without the extra CA the handshake fails, and the client must class that as a connect error.
  auto untrusting = client_options();
  auto bad = http::BlockingClient::create(untrusting)->send(http::Request::get(url));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_connect()) << bad.error().chain_text();
}

TEST(HttpServer, StopEndsHangingConnectionsAndHandlers) {
  // Handlers increment this on the server's side while the client coroutine reads it, hence the
  // atomic; the shared pointer keeps it alive for as long as the handler does.
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto server = hs::ServerThread::start({}, [entered](hs::Request req) -> awaitable<hs::Response> {
    ++*entered;
    if (req.path() == "/wait") {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);  // ended by stop()
    }
    // For /hang the handler is already finished, but its connection stays open without a byte
    // sent. Together with /wait this covers both a suspended handler and an idle connection.
    co_return hs::Response::raw_bytes("", hs::Response::After::hang);
  });
  ASSERT_TRUE(server.has_value());
  auto errors = run_io([&]() -> awaitable<std::vector<http::Error>> {
    auto ex = co_await asio::this_coro::executor;
    auto client = http::Client::create(ex, [] {
      auto o = client_options();
      // Far longer than the polling below (2000 rounds of 5 ms, about 10 seconds), so an error
      // seen there comes from stop() and not from a time-out.
      o.timeout = 60s;
      return o;
    }());
    auto results = std::make_shared<std::vector<http::Error>>();
    for (const char* path : {"/wait", "/hang"}) {
      // The lambda captures nothing and takes its data as parameters, which are copied into the
      // coroutine frame. Captures would die with the temporary lambda while the detached coroutine
      // still runs.
      asio::co_spawn(ex, [](http::Client c, std::string u, std::shared_ptr<std::vector<http::Error>> out) -> awaitable<void> {
        auto r = co_await c.send(http::Request::get(u));
        // An answer is recorded as an empty Error, so the count still reaches two and the checks
        // at the end reject it.
        out->push_back(r ? http::Error() : r.error());
      }(*client, server->base_url() + path, results), asio::detached);
    }
    asio::steady_timer t(ex);
    for (int i = 0; i < 2000 && entered->load() < 2; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    server->stop();
    for (int i = 0; i < 2000 && results->size() < 2; ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return *results;
  });
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.is_send()) << e.chain_text();
    EXPECT_FALSE(e.is_timeout()) << e.chain_text();
  }
}
