/*
 * Turns absolute URL text into a normalised value, writes it back, and converts between raw bytes
 * and percent escapes. Url::parse cleans the text, leaves the syntax to Boost.URL, then applies
 * its own host, port and path rules while copying the parts into the Url. Because the scheme is
 * lower-cased and a default port dropped there, later comparisons are plain equality tests. Both
 * origin() and text() build on authority(), so the host and port are spelled alike in each. The
 * form-query functions split first and decode afterwards, so an escaped separator stays data.
 */
#include "platform/url.hpp"

#include <boost/url.hpp>

#include "platform/utf8.hpp"

namespace platform::url {
namespace {

// The comparison is exact, so the scheme must already be in lower case; parse lowers it before
// asking.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

std::string lower(std::string_view s) { return platform::utf8::to_ascii_lower(s); }

// A character that is no hex digit gives -1, so callers must test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compressed IPv6 text: the longest run (first on a tie) of two or more
// zero pieces becomes "::", hex in lower case without leading zeros.
std::string ipv6_text(const std::array<unsigned char, 16>& b) {
  std::uint16_t pieces[8];
  // The high byte comes first: bytes 0x20 and 0x01 give the piece 0x2001.
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict ">" keeps the first of equal runs, and a lone zero is never shortened. For
    // 2001:db8:0:0:1:0:0:1 both runs have length 2, so best_start stays 2 and the text is
    // [2001:db8::1:0:0:1].
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; one more colon would make the address malformed.
    if (i > 0 && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (pieces[i] >> shift) & 0xF;
      // Leading zeros are skipped, but the digit at shift 0 is always written: 0x0db8 gives "db8"
      // and a zero piece gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
  }
  out.push_back(']');
  return out;
}

// An escaped dot counts as a dot, so "/a/%2E/b" is reduced to "/a/b" like "/a/./b".
bool is_dot(std::string_view seg) { return seg == "." || lower(seg) == "%2e"; }

bool is_dot_dot(std::string_view seg) {
  // The accepted spellings run from 2 characters ("..") to 6 ("%2e%2e"), so longer segments are
  // ruled out without making a lowered copy.
  if (seg.size() < 2 || seg.size() > 6) return false;
  const std::string l = lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes "." and ".." segments of an absolute path.
std::string remove_dot_segments(std::string_view path) {
  // A path without a leading slash, such as the one in "mailto:a", has no root to resolve against
  // and is returned unchanged.
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  bool any_dot = false;
  for (auto s : segs)
    if (is_dot(s) || is_dot_dot(s)) any_dot = true;
  if (!any_dot) return std::string(path);
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const bool last = i + 1 == segs.size();
    if (is_dot(segs[i])) {
      if (last) out.push_back({});
    } else if (is_dot_dot(segs[i])) {
      // A ".." at the root has nothing to pop and simply disappears: "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // The empty segment keeps the trailing slash. In "/a/b/.." the b is popped and an empty
      // segment pushed, giving "/a/" and not "/a".
      if (last) out.push_back({});
    } else {
      out.push_back(segs[i]);
    }
  }
  std::string result;
  for (auto s : out) {
    result.push_back('/');
    result.append(s);
  }
  if (result.empty()) result = "/";
  return result;
}

// Besides controls, space and DEL these are the delimiters of URL syntax; a host holding one could
// be split differently when the output of text() is parsed again.
bool forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::unexpected<ParseError> fail(std::string text) { return std::unexpected(ParseError{std::move(text)}); }

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, ParseError> Url::parse(std::string_view text) {
  // Surrounding C0 controls and spaces are not part of a URL; tabs and line
  // breaks inside are dropped (pasted or wrapped URLs).
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  if (cleaned.empty()) return fail("empty URL");

  // The result holds views into `cleaned`, which must stay alive and unchanged until the parts
  // have been copied into `url`.
  auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) {
    // Text with no colon at all cannot have a scheme, so "example.com/a" gets this clearer
    // message.
    if (cleaned.find(':') == std::string::npos) return fail("relative URL without a base");
    return fail("invalid URL syntax: " + parsed.error().message());
  }
  const boost::urls::url_view& v = *parsed;

  Url url;
  url.scheme_ = lower(v.scheme());
  const bool special = is_special(url.scheme_);
  url.has_authority_ = v.has_authority();

  if (url.has_authority_) {
    url.username_ = std::string(v.encoded_user());
    if (v.has_password()) url.password_ = std::string(v.encoded_password());
    switch (v.host_type()) {
      case boost::urls::host_type::ipv6:
        url.host_ = ipv6_text(v.host_ipv6_address().to_bytes());
        break;
      case boost::urls::host_type::ipv4:
        url.host_ = std::string(v.encoded_host());
        break;
      case boost::urls::host_type::ipvfuture:
        if (special) return fail("invalid IPv6 address");
        url.host_ = lower(v.encoded_host());
        break;
      case boost::urls::host_type::name:
      case boost::urls::host_type::none:
      default:
        if (special) {
          // Only what can be written back: no escapes, no bytes beyond ASCII.
          for (char c : v.encoded_host())
            if (c == '%' || static_cast<unsigned char>(c) >= 0x80) return fail("invalid domain character");
          const std::string decoded = v.host_name();
          for (char c : decoded)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
          url.host_ = lower(decoded);
        } else {
          url.host_ = std::string(v.encoded_host());
        }
        break;
    }
    if (special && url.host_.empty()) return fail("empty host");
    // A port needs a host to belong to ("x://:9" could not be written back).
    if (url.host_.empty() && v.has_port() && !v.port().empty()) return fail("empty host");
    if (v.has_port() && !v.port().empty()) {
      const std::string_view digits = v.port();
      std::uint32_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return fail("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps `value` at 65535 or less before the next multiplication,
        // so 32 bits cannot overflow however many digits follow. Leading zeros are accepted:
        // "0080" gives 80.
        if (value > 65535) return fail("invalid port number");
      }
      const auto port = static_cast<std::uint16_t>(value);
      if (default_port(url.scheme_) != port) url.port_ = port;
    }
  } else if (special) {
    return fail("empty host");
  }

  // After an authority the path is empty or starts with "/": "host:12ab",
  // "1.2.3.4.5" or "a@b@c" are bad authorities, not a host and a path.
  if (url.has_authority_ && !v.encoded_path().empty() && v.encoded_path().front() != '/') {
    return fail("invalid host or port");
  }
  url.path_ = remove_dot_segments(v.encoded_path());
  if (v.has_query()) url.query_ = std::string(v.encoded_query());
  if (v.has_fragment()) url.fragment_ = std::string(v.encoded_fragment());
  return url;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// An IPv6 host is stored with its brackets, so the colon before the port cannot be mistaken for
// part of the address.
std::string Url::authority() const {
  if (host_.empty()) return {};
  std::string out = host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::origin() const {
  if (host_.empty()) return {};
  return scheme_ + "://" + authority();
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ &&
         port_or_default() == other.port_or_default();
}

std::string Url::text() const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    if (!username_.empty() || password_) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += authority();
  } else if (path_.starts_with("//")) {
    // Without an authority a path may begin with "//" only behind "/.",
    // or it would read back as a host.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// `keep` is a plain function pointer, so a lambda passed here cannot capture anything.
std::string percent_encode_if(std::string_view bytes, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index before
    // kHex. As unsigned, 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string percent_encode(std::string_view bytes) { return percent_encode_if(bytes, is_unreserved); }

// Takes a decoded path. Passing an encoded one escapes it twice: "a%20b" becomes "a%2520b".
std::string percent_encode_path(std::string_view bytes) {
  return percent_encode_if(bytes, [](unsigned char c) {
    static constexpr std::string_view kKept = "!$&'()*+,;=:@/";
    return is_unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a "%" too close to the end, as in "100%", is copied as
    // it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    // "+" has to be replaced before the escapes are decoded, or a "%2B" would turn into a space as
    // well: "a+b%2Bc" gives "a b+c". UTF-8 repair comes last because escapes can produce invalid
    // bytes.
    std::string plus(s);
    for (auto& c : plus)
      if (c == '+') c = ' ';
    return platform::utf8::decode_lossy(percent_decode(plus));
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // npos needs its own case: npos + 1 wraps to 0, which would leave the query unchanged and the
    // loop endless.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(piece), std::string{});
    } else {
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

// Names are compared in decoded form, and the whole query is parsed on each call. For "a=1&a=2"
// the name "a" gives "1".
std::optional<std::string> form_query_value(std::string_view query, std::string_view name) {
  for (auto& [k, v] : parse_form_query(query))
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace platform::url
