#pragma once
// The one trust of every TLS client here (libcurl's and the WebSocket code's
// alike): which certificate authorities are trusted, and how the server's
// certificate is matched against the host the client asked for.
//
// Trusted: the system's store (OpenSSL's default file and directory) and,
// when set, the CAs named by SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR
// (hashed directories, ':'-separated), the way OpenSSL tools read them; plus
// an optional extra PEM file a caller names. One X509_STORE per set of these
// is built on first use and shared by every connection.
//
// The name check is OpenSSL's: a DNS name against the certificate's DNS
// names (its CN only when it has none), an IP address against its IP
// address names only, never its CN. Partial wildcards ("f*.example.com")
// are not accepted.
#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::tls {

// Puts the trust store into `ctx`; the error text when the extra file cannot
// be read. A set but unreadable SSL_CERT_FILE or SSL_CERT_DIR trusts nothing
// more, as OpenSSL's own tools do.
std::optional<std::string> install_trust(SSL_CTX* ctx, const std::optional<std::string>& extra_ca_file);

// Makes `param` check the certificate against `host` (a DNS name, an IPv4
// address, or an IPv6 address with or without its brackets). False when
// the host cannot be checked (empty, or not a valid name).
bool set_peer_name(X509_VERIFY_PARAM* param, std::string_view host);

// True for an IPv4 or IPv6 address literal (IPv6 with or without brackets).
bool is_ip_literal(std::string_view host);

}  // namespace platform::tls
