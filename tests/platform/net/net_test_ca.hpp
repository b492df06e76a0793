#pragma once
// Helpers for the network tests: a throwaway CA and server certificate made
// with the openssl command in a private temp directory, and a runner for
// coroutines on a fresh io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

namespace platform::net_test {

struct TestCa {
  std::string dir;
  std::string ca_cert;      // PEM of the CA
  std::string server_cert;  // chain for "localhost" and 127.0.0.1, signed by the CA
  std::string server_key;
  std::string other_ca_cert;  // a CA that signed nothing here
  // Signed by the CA, CN=127.0.0.1 and no subjectAltName at all.
  std::string cn_only_cert;
  std::string cn_only_key;
  // A directory holding only the CA, in OpenSSL's hashed layout (openssl rehash).
  std::string ca_hashed_dir;
};

// Made once per test program; the directory is removed at exit.
const TestCa& test_ca();

// Runs `make()`'s awaitable on a new io_context until it finishes.
template <class MakeAwaitable>
auto run_io(MakeAwaitable make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace platform::net_test
