// The async client's pool per origin: a burst never holds more connections
// than the pool's size, the rest wait their turn and complete, and their
// time limits start when they go out.
#include "platform/net/http.hpp"

#include "platform/net/http_server.hpp"
#include "platform/net/net_test_ca.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
namespace http = platform::http;
namespace hs = platform::http_server;

namespace {

constexpr auto pool_tuple = asio::as_tuple(asio::use_awaitable);

// The server's view: requests in a handler now, the most at once, and the
// connections (peers) that carried them.
struct PoolServerLog {
  std::mutex mu;
  int inside = 0;
  int most_inside = 0;
  std::set<std::string> peers;
  int seen = 0;
};

// "/held" waits until the test opens the gate; "/delay" answers after 1 s.
struct PoolServer {
  explicit PoolServer(hs::Options options = {}) {
    auto s = hs::ServerThread::start(std::move(options), [this](hs::Request req) -> awaitable<hs::Response> {
      {
        std::lock_guard lock(log->mu);
        ++log->seen;
        log->peers.insert(req.peer);
        log->most_inside = std::max(log->most_inside, ++log->inside);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      if (req.path() == "/held") {
        while (!open->load()) {
          t.expires_after(5ms);
          co_await t.async_wait(pool_tuple);
        }
      } else if (req.path() == "/delay") {
        t.expires_after(1s);
        co_await t.async_wait(pool_tuple);
      }
      {
        std::lock_guard lock(log->mu);
        --log->inside;
      }
      co_return hs::Response::text(200, "done");
    });
    EXPECT_TRUE(s.has_value()) << s.error();
    server.emplace(std::move(*s));
  }
  std::shared_ptr<PoolServerLog> log = std::make_shared<PoolServerLog>();
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::optional<hs::ServerThread> server;
};

http::ClientOptions pool_options(std::chrono::milliseconds total) {
  http::ClientOptions o;
  o.connect_timeout = 10s;
  o.timeout = total;
  o.use_env_proxy = false;
  return o;
}

awaitable<void> pool_get(http::Client client, std::string url, std::shared_ptr<std::vector<std::string>> outcomes) {
  std::expected<http::Response, http::Error> r = std::unexpected(http::Error::make_build(url, ""));
  try {
    r = co_await client.send(http::Request::get(url));
  } catch (const boost::system::system_error& e) {
    outcomes->push_back(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    co_return;
  }
  if (!r) {
    outcomes->push_back(r.error().chain_text());
    co_return;
  }
  auto body = co_await r->read_body(100);
  outcomes->push_back(body ? std::to_string(r->status()) : body.error().chain_text());
}

// Runs the io thread until `cond` holds; bounded by the steady clock.
awaitable<bool> pool_until(std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(5ms);
    co_await t.async_wait(pool_tuple);
  }
  co_return true;
}

}  // namespace

TEST(HttpPool, ABurstWaitsForThePoolAndEveryRequestCompletes) {
  PoolServer server;
  const std::string url = server.server->base_url() + "/held";
  constexpr int kBurst = 20;
  auto outcomes = std::make_shared<std::vector<std::string>>();
  std::size_t queued_while_held = 0;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = http::Client::create(ex, pool_options(60s));
    EXPECT_EQ(client->options().max_connections_per_origin, std::optional<std::size_t>(6));
    for (int i = 0; i < kBurst; ++i) asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    // The pool's six reach the server; the others wait in the client.
    EXPECT_TRUE(co_await pool_until([&] {
      std::lock_guard lock(server.log->mu);
      return server.log->inside == 6 && client->queued_requests() == kBurst - 6;
    }));
    queued_while_held = client->queued_requests();
    server.open->store(true);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == kBurst; }));
  });
  EXPECT_EQ(queued_while_held, std::size_t{kBurst - 6});
  EXPECT_EQ(*outcomes, std::vector<std::string>(kBurst, "200"));
  std::lock_guard lock(server.log->mu);
  EXPECT_EQ(server.log->most_inside, 6);
  EXPECT_LE(server.log->peers.size(), 6u);  // connections, kept and reused
  EXPECT_EQ(server.log->seen, kBurst);
}

TEST(HttpPool, ThePoolsConnectionsStayOpenBetweenBursts) {
  // Bursts with single requests between them (a turn's lookups, then its
  // lone marks): every burst finds the pool's connections still open, so
  // the whole run costs one connection per place, however quiet the gaps.
  PoolServer server;
  const std::string url = server.server->base_url() + "/held";
  server.open->store(true);
  auto outcomes = std::make_shared<std::vector<std::string>>();
  std::size_t peers_after_first = 0;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = http::Client::create(ex, pool_options(60s));
    std::size_t expected = 0;
    for (int round = 0; round < 3; ++round) {
      server.open->store(false);
      for (int i = 0; i < 6; ++i) asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
      EXPECT_TRUE(co_await pool_until([&] {
        std::lock_guard lock(server.log->mu);
        return server.log->inside == 6;
      }));
      server.open->store(true);
      expected += 6;
      EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == expected; }));
      if (round == 0) {
        std::lock_guard lock(server.log->mu);
        peers_after_first = server.log->peers.size();
      }
      for (int lone = 0; lone < 3; ++lone) {
        asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
        ++expected;
        EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == expected; }));
      }
    }
  });
  EXPECT_EQ(*outcomes, std::vector<std::string>(27, "200"));
  std::lock_guard lock(server.log->mu);
  EXPECT_EQ(peers_after_first, 6u);
  EXPECT_EQ(server.log->peers.size(), 6u);
}

TEST(HttpPool, AClientWithoutACapSendsEveryRequestAtOnce) {
  // Its requests are long calls that must not wait for each other: the
  // whole burst is at the server together, held there, none in the queue.
  PoolServer server;
  const std::string url = server.server->base_url() + "/held";
  constexpr int kBurst = 20;
  auto outcomes = std::make_shared<std::vector<std::string>>();
  bool all_inside = false;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = pool_options(60s);
    options.max_connections_per_origin = std::nullopt;
    auto client = http::Client::create(ex, options);
    for (int i = 0; i < kBurst; ++i) asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    all_inside = co_await pool_until([&] {
      std::lock_guard lock(server.log->mu);
      return server.log->inside == kBurst;
    });
    EXPECT_EQ(client->queued_requests(), 0u);
    server.open->store(true);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == kBurst; }));
  });
  EXPECT_TRUE(all_inside);
  EXPECT_EQ(*outcomes, std::vector<std::string>(kBurst, "200"));
}

TEST(HttpPool, TimeInTheQueueDoesNotCountAgainstARequestsTimeLimit) {
  // 24 requests of 1 s each behind a pool of 6 take four rounds: the last
  // round waits 3 s in the queue, past the 2.5 s limit of each request, and
  // still completes because its limit starts when it goes out.
  PoolServer server;
  const std::string url = server.server->base_url() + "/delay";
  constexpr int kBurst = 24;
  auto outcomes = std::make_shared<std::vector<std::string>>();
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = http::Client::create(ex, pool_options(2500ms));
    for (int i = 0; i < kBurst; ++i) asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == kBurst; }));
  });
  EXPECT_EQ(*outcomes, std::vector<std::string>(kBurst, "200"));
  std::lock_guard lock(server.log->mu);
  EXPECT_EQ(server.log->most_inside, 6);
}

TEST(HttpPool, ACancelledWaiterLeavesTheQueueAndTheRestGoOn) {
  // A pool of one, held: two of the four waiting requests are cancelled,
  // the first in line and one behind it. They leave without reaching the
  // server, the others go in order once the gate opens, and the pool is
  // whole again afterwards.
  PoolServer server;
  const std::string url = server.server->base_url() + "/held";
  auto outcomes = std::make_shared<std::vector<std::string>>();
  std::size_t queued_after_cancel = 0, queued_at_end = 0, active_at_end = 0;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = pool_options(60s);
    options.max_connections_per_origin = 1;
    auto client = http::Client::create(ex, options);
    asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    for (int i = 0; i < 4; ++i) {
      signals.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(ex, pool_get(*client, url, outcomes),
                     asio::bind_cancellation_slot(signals.back()->slot(), asio::detached));
    }
    EXPECT_TRUE(co_await pool_until([&] {
      std::lock_guard lock(server.log->mu);
      return server.log->inside == 1 && client->queued_requests() == 4;
    }));
    signals[0]->emit(asio::cancellation_type::terminal);
    signals[2]->emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == 2; }));
    queued_after_cancel = client->queued_requests();
    server.open->store(true);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == 5; }));
    // Still room for one more.
    co_await pool_get(*client, url, outcomes);
    queued_at_end = client->queued_requests();
    active_at_end = client->active_transfers();
  });
  EXPECT_EQ(queued_after_cancel, 2u);
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"cancelled", "cancelled", "200", "200", "200", "200"}));
  EXPECT_EQ(queued_at_end, 0u);
  EXPECT_EQ(active_at_end, 0u);
  std::lock_guard lock(server.log->mu);
  EXPECT_EQ(server.log->seen, 4);
  EXPECT_EQ(server.log->most_inside, 1);
}

namespace {

awaitable<void> pool_get_marked(http::Client client, std::string url, bool background, std::string name,
                                std::shared_ptr<std::vector<std::string>> order) {
  http::Request req = http::Request::get(url);
  req.background = background;
  auto r = co_await client.send(std::move(req));
  if (!r) {
    order->push_back(name + ": " + r.error().chain_text());
    co_return;
  }
  auto body = co_await r->read_body(100);
  order->push_back(body ? name : name + ": " + body.error().chain_text());
}

}  // namespace

TEST(HttpPool, BackgroundRequestsLeaveRoomAndGoBehindTheOthers) {
  // A flood of background requests (marks), held at the server, takes at
  // most four of the six places; requests a caller waits for, sent behind
  // the flood, go out on the two places left, the waiting ones taking each
  // place that comes free before any waiting mark: all are answered while
  // every mark is still held or waiting.
  PoolServer server;
  const std::string held = server.server->base_url() + "/held";
  const std::string fast = server.server->base_url() + "/fast";
  constexpr int kFlood = 12;
  constexpr int kLookups = 5;
  auto order = std::make_shared<std::vector<std::string>>();
  int inside_with_flood = 0;
  std::size_t queued_after_lookups = 0;
  std::size_t answered_before_marks = 0;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = http::Client::create(ex, pool_options(60s));
    for (int i = 0; i < kFlood; ++i)
      asio::co_spawn(ex, pool_get_marked(*client, held, true, "mark", order), asio::detached);
    EXPECT_TRUE(co_await pool_until([&] {
      std::lock_guard lock(server.log->mu);
      return server.log->inside == 4 && client->queued_requests() == kFlood - 4;
    }));
    {
      std::lock_guard lock(server.log->mu);
      inside_with_flood = server.log->inside;
    }
    for (int i = 0; i < kLookups; ++i)
      asio::co_spawn(ex, pool_get_marked(*client, fast, false, "lookup", order), asio::detached);
    EXPECT_TRUE(co_await pool_until([&] { return order->size() == kLookups; }));
    answered_before_marks = order->size();
    queued_after_lookups = client->queued_requests();
    server.open->store(true);
    EXPECT_TRUE(co_await pool_until([&] { return order->size() == kFlood + kLookups; }));
  });
  EXPECT_EQ(inside_with_flood, 4);
  EXPECT_EQ(answered_before_marks, std::size_t{kLookups});
  EXPECT_EQ(queued_after_lookups, std::size_t{kFlood - 4});
  ASSERT_EQ(order->size(), std::size_t{kFlood + kLookups});
  for (int i = 0; i < kLookups; ++i) EXPECT_EQ((*order)[i], "lookup");
  for (std::size_t i = kLookups; i < order->size(); ++i) EXPECT_EQ((*order)[i], "mark");
  std::lock_guard lock(server.log->mu);
  EXPECT_LE(server.log->most_inside, 6);
  EXPECT_LE(server.log->peers.size(), 6u);
}

TEST(HttpPool, ARequestNoLongerWantedWhenItsTurnComesLeavesWithoutAConnection) {
  // A pool of one, held by a first request; behind it one request whose
  // start is asked when its turn comes and refused, then one that goes.
  // The refused one never reaches the server nor costs a connection, and
  // the last goes out on the kept connection.
  PoolServer server;
  const std::string url = server.server->base_url() + "/held";
  auto outcomes = std::make_shared<std::vector<std::string>>();
  int asked = 0;
  platform::net_test::run_io([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto options = pool_options(60s);
    options.max_connections_per_origin = 1;
    auto client = http::Client::create(ex, options);
    asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    EXPECT_TRUE(co_await pool_until([&] {
      std::lock_guard lock(server.log->mu);
      return server.log->inside == 1;
    }));
    auto refused = [&]() -> awaitable<void> {
      http::Request req = http::Request::get(url);
      req.may_start = [&asked] {
        ++asked;
        return false;
      };
      auto r = co_await client->send(std::move(req));
      outcomes->push_back(r ? "sent" : r.error().chain_text());
    };
    asio::co_spawn(ex, refused(), asio::detached);
    asio::co_spawn(ex, pool_get(*client, url, outcomes), asio::detached);
    EXPECT_TRUE(co_await pool_until([&] { return client->queued_requests() == 2; }));
    EXPECT_EQ(asked, 0);  // not asked while it waits
    server.open->store(true);
    EXPECT_TRUE(co_await pool_until([&] { return outcomes->size() == 3; }));
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(std::multiset<std::string>(outcomes->begin(), outcomes->end()),
            (std::multiset<std::string>{
                "200", "request not sent for url (" + url + "): it was no longer wanted when its turn came", "200"}));
  std::lock_guard lock(server.log->mu);
  EXPECT_EQ(server.log->seen, 2);
  EXPECT_EQ(server.log->peers.size(), 1u);
}
