/*
 * Relays TCP between a client and a loopback server, holding bytes back in timed queues. A
 * connection within the cap gets a Conn, and in each direction a reader stamps pieces with an
 * arrival time while a writer sends them on once that time has come. The coroutines all run on one
 * io thread, so queues, timers, busy and hole need no lock; callers on other threads read atomic
 * counters or post work to that thread.
 */
#include "support/link_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace tw_test {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The end of a stream is queued like data, so it cannot overtake bytes sent before it.
struct LinkPiece {
  Clock::time_point at;
  std::string bytes;
  bool eof = false;
};

}  // namespace

struct LinkProxy::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(LinkOptions o) : options(o), acceptor(ioc), hole_timer(ioc, Clock::time_point::max()) {}

  asio::io_context ioc;
  LinkOptions options;
  std::uint16_t port = 0;
  tcp::acceptor acceptor;
  std::thread thread;
  // When each direction's share of the link is free again (0: to the server).
  Clock::time_point busy[2] = {};
  bool hole = false;
  asio::steady_timer hole_timer;  // writers wait here while the hole lasts
  std::atomic<std::size_t> accepted{0}, resets{0}, open{0}, most{0};

  // One connection: the client's socket and the server's, and what each
  // direction has on the wire.
  struct Conn {
    Conn(asio::io_context& io) : sockets{tcp::socket(io), tcp::socket(io)}, wake{asio::steady_timer(io), asio::steady_timer(io)} {}
    tcp::socket sockets[2];  // 0: client side, 1: server side
    std::deque<LinkPiece> wire[2];  // 0: client to server
    asio::steady_timer wake[2];
    Clock::time_point ready;  // the handshake's round trip is over
    int writers_done = 0;
    bool closed = false;
  };

  // Several coroutines of one connection may end up here; the flag keeps open from being
  // decremented twice. Closing the sockets and cancelling the timers wakes whatever still waits on
  // them.
  void close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    boost::system::error_code ec;
    for (auto& s : c.sockets) s.close(ec);
    for (auto& w : c.wake) w.cancel();
    --open;
  }

  // Reads what one side sends and puts it on the wire with its arrival time.
  asio::awaitable<void> reader(std::shared_ptr<Conn> c, int dir) {
    // With a rate set, small reads let connections take turns on the shared link.
    const std::size_t chunk = options.bytes_per_second ? 512 : 65536;
    std::string buf(chunk, '\0');
    for (;;) {
      auto [ec, n] = co_await c->sockets[dir].async_read_some(asio::buffer(buf), kTuple);
      LinkPiece piece;
      auto start = std::max(Clock::now(), dir == 0 ? c->ready : Clock::time_point{});
      if (ec || n == 0) {
        piece.eof = true;
      } else {
        piece.bytes.assign(buf.data(), n);
        if (options.bytes_per_second) {
          // Queues behind the last piece in this direction, whichever connection sent it. At 1024
          // bytes a second, 512 bytes read while busy lies 0.2 s ahead finish 0.7 s from now.
          start = std::max(start, busy[dir]);
          start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / *options.bytes_per_second));
          busy[dir] = start;
        }
      }
      // Latency is added after busy is stored, so it delays arrival without occupying the link.
      piece.at = start + options.latency;
      c->wire[dir].push_back(std::move(piece));
      c->wake[dir].cancel();
      if (ec || n == 0) co_return;
    }
  }

  // Delivers one direction's pieces to the other side when they arrive.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c, int dir) {
    auto& to = c->sockets[1 - dir];
    for (;;) {
      if (c->closed) co_return;
      if (c->wire[dir].empty()) {
        // Nothing is queued, so this sleeps until the reader or close cancels the timer; the loop
        // then checks everything afresh.
        c->wake[dir].expires_at(Clock::time_point::max());
        co_await c->wake[dir].async_wait(kTuple);
        continue;
      }
      if (Clock::now() < c->wire[dir].front().at) {
        c->wake[dir].expires_at(c->wire[dir].front().at);
        co_await c->wake[dir].async_wait(kTuple);
        continue;
      }
      // Arrival times keep running during the hole, so pieces already due go out as soon as it
      // lifts.
      if (hole) {
        co_await hole_timer.async_wait(kTuple);
        continue;
      }
      LinkPiece piece = std::move(c->wire[dir].front());
      c->wire[dir].pop_front();
      if (piece.eof) {
        boost::system::error_code ec;
        to.shutdown(tcp::socket::shutdown_send, ec);
        // One direction may end while the other still carries data, so the sockets close only
        // after both writers have delivered their end.
        if (++c->writers_done == 2) close(*c);
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(piece.bytes), kTuple);
      if (ec) {
        close(*c);
        co_return;
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket client) {
    ++accepted;
    // No suspension lies between this check and the increment of open, so two connections cannot
    // both take the last place.
    if (options.max_open && open >= *options.max_open) {
      ++resets;
      boost::system::error_code ec;
      // A zero linger makes close send a reset instead of an orderly end.
      client.set_option(asio::socket_base::linger(true, 0), ec);
      client.close(ec);
      co_return;
    }
    auto c = std::make_shared<Conn>(ioc);
    c->sockets[0] = std::move(client);
    // With 50 ms latency this is 100 ms ahead, so the client's first bytes reach the server after
    // 150 ms at the earliest.
    c->ready = Clock::now() + 2 * options.latency;
    const std::size_t now_open = ++open;
    std::size_t seen = most.load();
    // A failed exchange reloads seen, so the loop ends once the maximum is at least now_open.
    while (now_open > seen && !most.compare_exchange_weak(seen, now_open)) {
    }
    auto [ec] = co_await c->sockets[1].async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.target_port), kTuple);
    if (ec) {
      close(*c);
      co_return;
    }
    // Each coroutine holds its own reference to the Conn, which lives until the last of them ends.
    for (int dir : {0, 1}) {
      asio::co_spawn(ioc, reader(c, dir), asio::detached);
      asio::co_spawn(ioc, writer(c, dir), asio::detached);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(s)), asio::detached);
    }
  }
};

// Binding and listening finish before the thread starts, so the port is known and clients can
// connect once the constructor returns.
LinkProxy::LinkProxy(LinkOptions options) : impl_(std::make_shared<Impl>(options)) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Joins before impl_ is released, because the thread holds only a raw pointer to it.
LinkProxy::~LinkProxy() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t LinkProxy::port() const { return impl_->port; }

// Blocks until the io thread has applied the change, which also keeps the captured promise alive.
// A write already under way is not held back.
void LinkProxy::set_black_hole(bool on) {
  std::promise<void> applied;
  asio::post(impl_->ioc, [impl = impl_.get(), on, &applied] {
    if (on != impl->hole) {
      impl->hole = on;
      if (on)
        impl->hole_timer.expires_at(Clock::time_point::max());
      else
        impl->hole_timer.cancel();
    }
    applied.set_value();
  });
  applied.get_future().wait();
}

std::size_t LinkProxy::accepted() const { return impl_->accepted; }
std::size_t LinkProxy::resets() const { return impl_->resets; }
std::size_t LinkProxy::open() const { return impl_->open; }
std::size_t LinkProxy::most_open() const { return impl_->most; }

}  // namespace tw_test
