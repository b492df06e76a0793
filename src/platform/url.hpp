#pragma once
// Absolute URLs: parsing into a plain value, the pieces callers compare
// (scheme, host, port, origin, authority), a normalised text, and the
// percent-encoding helpers. Parsing follows the common web rules for the
// special schemes (http, https, ws, wss, ftp): scheme and host are
// lower-cased, the scheme's default port is dropped, IPv6 hosts are written
// compressed in square brackets, dot segments are removed from the path.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

struct ParseError {
  std::string description;  // short reason, e.g. "invalid port"
  const std::string& message() const { return description; }
};

// Default port of a special scheme (80 for http/ws, 443 for https/wss,
// 21 for ftp); nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
 public:
  // Leading and trailing C0 controls and spaces are ignored, tabs and line
  // breaks inside are removed; the rest must be an absolute URL.
  static std::expected<Url, ParseError> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }  // lower case
  bool has_authority() const { return has_authority_; }
  // User name and password as written (percent-encoded); empty when absent.
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  bool has_host() const { return has_authority_ && !host_.empty(); }
  // Host: domain (lower case for special schemes), dotted IPv4, or IPv6 in
  // brackets; empty when there is none.
  const std::string& host() const { return host_; }
  // The port named by the URL unless it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // port(), or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
  const std::string& path() const { return path_; }  // percent-encoded, as normalised
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // host, then ":" and the port when it is not the scheme's default; no
  // user information. Empty when there is no host.
  std::string authority() const;
  // scheme "://" authority; empty when there is no host.
  std::string origin() const;
  // Same scheme, host and effective port.
  bool same_origin(const Url& other) const;
  // The whole normalised URL. The path is kept as given apart from dot
  // segments: a trailing "/" stays, and none is added to an empty path.
  std::string text() const;

 private:
  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Every byte for which `keep` is false becomes "%" and two upper-case hex
// digits; the rest stay as they are.
std::string percent_encode_if(std::string_view bytes, bool (*keep)(unsigned char));

// Every byte except ASCII letters, digits, "-", ".", "_" and "~" becomes
// "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes);

// A decoded path made fit for a URL: the bytes RFC 3986 lets a path hold as
// they are (letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/") stay,
// every other byte ("%" included) becomes "%" and two upper-case hex digits,
// as HTTP clients write a path with a space or a non-ASCII letter.
std::string percent_encode_path(std::string_view bytes);

// "%XX" sequences decoded (a "%" not followed by two hex digits is kept as
// is). The result may contain any bytes.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded parsing of a query (without "?"): split
// on "&", empty pieces skipped, name and value split at the first "=", "+"
// is a space, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// The first value of `name` in a form query, if any.
std::optional<std::string> form_query_value(std::string_view query, std::string_view name);

}  // namespace platform::url
