/*
 * Builds a throwaway certificate authority by running the openssl command, and derives from its
 * files the cases that TLS clients are tested against. The first call of test_ca() makes the
 * directory, keys and certificates; later calls return the same paths. trust_cases() goes through
 * test_ca(), so calling it alone is enough to have the files made. A step that fails throws, so no
 * caller gets a half-built set of paths.
 */
#include "platform/net/net_test_ca.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace platform::net_test {

namespace {

void run(const std::string& cmd) {
  // The command's output is discarded, so the exception carries the command line to show which
  // step failed.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test CA step failed: " + cmd);
}

struct Holder {
  TestCa ca;
  Holder() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tw-net-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    ca.dir = tmpl;
    const std::string d = ca.dir + "/";
    ca.ca_cert = d + "ca.pem";
    ca.server_cert = d + "server.pem";
    ca.server_key = d + "server.key";
    ca.other_ca_cert = d + "other-ca.pem";
    {
      // The inner scope closes the stream, so the file is complete on disk before openssl reads
      // it.
      std::ofstream ext(d + "ext.cnf");
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    }
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + ca.ca_cert +
        " -days 2 -subj /CN=tw-test-ca");
    run("openssl req -x509 " + ec + " -keyout " + d + "other-ca.key -out " + ca.other_ca_cert +
        " -days 2 -subj /CN=tw-other-ca");
    run("openssl req " + ec + " -keyout " + ca.server_key + " -out " + d + "server.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "server.csr -CA " + ca.ca_cert + " -CAkey " + d +
        "ca.key -CAcreateserial -out " + ca.server_cert + " -days 2 -extfile " + d + "ext.cnf");
    ca.cn_only_cert = d + "cn-only.pem";
    ca.cn_only_key = d + "cn-only.key";
    {
      std::ofstream ext(d + "cn-only.cnf");
      ext << "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    }
    run("openssl req " + ec + " -keyout " + ca.cn_only_key + " -out " + d + "cn-only.csr -subj /CN=127.0.0.1");
    run("openssl x509 -req -in " + d + "cn-only.csr -CA " + ca.ca_cert + " -CAkey " + d +
        "ca.key -CAcreateserial -out " + ca.cn_only_cert + " -days 2 -extfile " + d + "cn-only.cnf");
    ca.ca_hashed_dir = d + "hashed";
    std::filesystem::create_directory(ca.ca_hashed_dir);
    // OpenSSL finds a CA in a directory by a file name made from the subject's hash, so this copy
    // is not found until the rehash below has linked it.
    std::filesystem::copy_file(ca.ca_cert, ca.ca_hashed_dir + "/tw-test-ca.pem");
    run("openssl rehash " + ca.ca_hashed_dir);
  }
  ~Holder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(ca.dir, ec);
  }
};

}  // namespace

const TestCa& test_ca() {
  static Holder holder;
  return holder.ca;
}

std::vector<std::pair<std::string, std::string>> TrustCase::env() const {
  // An empty option adds no entry, so "no CA" gives an empty list; the list does not say that an
  // inherited variable must be removed.
  std::vector<std::pair<std::string, std::string>> out;
  if (cert_file) out.emplace_back("SSL_CERT_FILE", *cert_file);
  if (cert_dir) out.emplace_back("SSL_CERT_DIR", *cert_dir);
  return out;
}

const std::vector<TrustCase>& trust_cases() {
  static const std::vector<TrustCase> cases = [] {
    const auto& ca = test_ca();
    return std::vector<TrustCase>{
        {"SSL_CERT_FILE", false, ca.ca_cert, std::nullopt, std::nullopt},
        {"SSL_CERT_DIR", false, std::nullopt, ca.ca_hashed_dir, std::nullopt},
        {"no CA", false, std::nullopt, std::nullopt, "local issuer"},
        {"CN-only certificate for 127.0.0.1", true, ca.ca_cert, std::nullopt, "IP address mismatch"},
    };
  }();
  return cases;
}

}  // namespace platform::net_test
