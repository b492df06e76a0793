#pragma once
// A loopback TCP link between a client and a server, for network faults
// that need time on the wire: a slow link (a byte rate shared by every
// connection in each direction, and a one-way latency; a new connection
// first waits one round trip, as its handshake would), a black hole (bytes
// held in both directions until it lifts, as TCP delivers them once the
// path returns), and a cap on the connections open at once past which new
// ones are reset, as reverse proxies set per client address. It counts the
// connections it accepted and the most open at once. Runs on its own io
// thread; every method here is thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tw_test {

struct LinkOptions {
  std::uint16_t target_port = 0;  // on 127.0.0.1
  // Bytes a second in each direction, shared by all connections; none: as fast as loopback.
  std::optional<double> bytes_per_second;
  std::chrono::milliseconds latency{0};  // one way
  // Connections open at once past which a new one is reset on arrival.
  std::optional<std::size_t> max_open;
};

class LinkProxy {
 public:
  // Listens on 127.0.0.1 (any free port); throws std::runtime_error on failure.
  explicit LinkProxy(LinkOptions options);
  ~LinkProxy();  // closes every connection and joins
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  std::uint16_t port() const;
  // While on, nothing is delivered either way; what was sent waits.
  void set_black_hole(bool on);

  std::size_t accepted() const;  // connections accepted, reset ones included
  std::size_t resets() const;    // connections reset by the cap
  std::size_t open() const;      // open now
  std::size_t most_open() const; // the most open at once

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw_test
