#include "platform/net/tls_trust.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <variant>
#include <memory>

namespace platform::tls {

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// (SSL_CERT_FILE, SSL_CERT_DIR, extra file) -> its store. The variables are
// read on each use, so a changed environment gets a store of its own.
using Key = std::tuple<std::string, std::string, std::string>;

std::variant<StorePtr, std::string> build_store(const Key& key) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::string("out of memory");
  const auto& [env_file, env_dir, extra] = key;
  // Missing or unreadable default locations are not an error: a system
  // without a store trusts what the variables and the extra file name.
  X509_STORE_load_file(store.get(), X509_get_default_cert_file());
  X509_STORE_load_path(store.get(), X509_get_default_cert_dir());
  if (!env_file.empty()) X509_STORE_load_file(store.get(), env_file.c_str());
  if (!env_dir.empty()) X509_STORE_load_path(store.get(), env_dir.c_str());
  ERR_clear_error();
  if (!extra.empty() && X509_STORE_load_file(store.get(), extra.c_str()) != 1) {
    ERR_clear_error();
    return "cannot read the CA file " + extra;
  }
  return store;
}

}  // namespace

std::optional<std::string> install_trust(SSL_CTX* ctx, const std::optional<std::string>& extra_ca_file) {
  static std::mutex mu;
  static std::map<Key, StorePtr> stores;
  Key key{env_or_empty(X509_get_default_cert_file_env()), env_or_empty(X509_get_default_cert_dir_env()),
          extra_ca_file.value_or(std::string())};
  std::lock_guard lock(mu);
  auto it = stores.find(key);
  if (it == stores.end()) {
    auto built = build_store(key);
    if (auto* err = std::get_if<std::string>(&built)) return *err;
    it = stores.emplace(key, std::move(std::get<StorePtr>(built))).first;
  }
  SSL_CTX_set1_cert_store(ctx, it->second.get());
  return std::nullopt;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool set_peer_name(X509_VERIFY_PARAM* param, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  const std::string h(host);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is only ever matched against the certificate's address names
  // (X509_check_ip never looks at the CN).
  if (is_ip_literal(h)) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) == 1;
}

}  // namespace platform::tls
