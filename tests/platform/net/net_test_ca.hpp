#pragma once
// Helpers for the network tests: a throwaway CA and server certificate made
// with the openssl command in a private temp directory, and a runner for
// coroutines on a fresh io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The trust every client is held to: the CA named by either of the usual
// OpenSSL variables, no CA at all, and an address served a certificate whose
// CA is trusted but which names 127.0.0.1 in its CN only (an address is
// matched against address names alone).
struct TrustCase {
  const char* name;
  bool cn_only;                                    // the server shows cn_only_cert
  std::optional<std::string> cert_file, cert_dir;  // SSL_CERT_FILE, SSL_CERT_DIR
  std::optional<std::string> refusal;              // a text of the error; nullopt: it connects
  // The two variables as a child process's environment entries.
  std::vector<std::pair<std::string, std::string>> env() const;
};
const std::vector<TrustCase>& trust_cases();

// A loopback server's TLS files: the CA-signed certificate for "localhost"
// and 127.0.0.1, or the CN-only one.
template <class ServerOptions>
ServerOptions tls_server_options(bool cn_only) {
  const auto& ca = test_ca();
  ServerOptions o;
  o.tls_certificate_file = cn_only ? ca.cn_only_cert : ca.server_cert;
  o.tls_private_key_file = cn_only ? ca.cn_only_key : ca.server_key;
  return o;
}

// Runs `make()`'s awaitable on a new io_context until it finishes.
template <class MakeAwaitable>
auto run_io(MakeAwaitable make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace platform::net_test
