#include "platform/net/http_curl.hpp"

#include "platform/net/tls_trust.hpp"
#include "platform/url.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <mutex>

namespace platform::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

std::string for_url(const std::string& url) { return url.empty() ? "" : " for url (" + url + ")"; }

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  const std::string s(trim(text));
  if (s.empty() || s.find('\0') != std::string::npos) return std::nullopt;
  const time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(unsigned status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>")
                                                         : std::string(phrase));
}

std::string_view to_string(TimeoutPhase phase) {
  switch (phase) {
    case TimeoutPhase::none: return "none";
    case TimeoutPhase::connecting: return "connecting";
    case TimeoutPhase::waiting_for_headers: return "waiting for the response headers";
    case TimeoutPhase::reading_body: return "reading the response body";
  }
  return "none";
}

std::string Error::chain_text() const {
  std::string text = message_;
  for (const auto& c : causes_) {
    if (c.empty() || text.find(c) != std::string::npos) continue;
    text += ": ";
    text += c;
  }
  return text;
}

Error Error::make_build(std::string url, std::string cause) {
  std::string msg = "builder error" + for_url(url);
  return Error(build, std::move(url), std::move(msg), {std::move(cause)});
}

Error Error::make_decode(std::string url, std::string cause) {
  std::string msg = "error decoding response body" + for_url(url);
  return Error(decode, std::move(url), std::move(msg), {std::move(cause)});
}

Error Error::make_body(std::string url, std::string cause) {
  std::string msg = "error reading response body" + for_url(url);
  return Error(body, std::move(url), std::move(msg), {std::move(cause)});
}

Error Error::make_status(std::string url, unsigned code) {
  std::string msg = std::string(code < 500 ? "HTTP status client error (" : "HTTP status server error (") +
                    status_text(code) + ")" + for_url(url);
  Error e(status, std::move(url), std::move(msg), {});
  e.status_ = code;
  return e;
}

Error Error::make_too_large(std::string url, std::size_t cap,
                            std::optional<std::uint64_t> declared) {
  std::string cause =
      declared ? "declared Content-Length " + std::to_string(*declared) + " exceeds the limit of " +
                     std::to_string(cap) + " bytes"
               : "response body exceeds the limit of " + std::to_string(cap) + " bytes";
  Error e = make_body(std::move(url), std::move(cause));
  e.too_large_ = true;
  e.declared_length_ = declared;
  return e;
}

namespace curl {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::uint64_t> parse_content_length(const Headers& headers) {
  auto v = find_header(headers, "content-length");
  if (!v) return std::nullopt;
  auto s = trim(*v);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

bool TransferState::on_header_line(std::string_view line) {
  if (headers_done) return false;  // trailers
  if (line.starts_with("HTTP/")) {
    answered = true;
    headers.clear();
    status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      unsigned code = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
      if (ec == std::errc()) status = code;
    }
    return false;
  }
  auto content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  if (content.empty()) {
    if (status < 200) return false;  // interim response (100 Continue...)
    const bool redirect_status = status == 300 || status == 301 || status == 302 || status == 303 ||
                                 status == 307 || status == 308;
    if (follow && redirect_status) {
      if (auto location = find_header(headers, "location")) {
        if (guarded) {
          if (auto target = cross_origin_target(url, *location)) {
            refused_redirect_status = status;
            refused_redirect_target = std::move(*target);
          }
        }
        return false;
      }
    }
    headers_done = true;
    if (easy) {
      char* eff = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) effective_url = eff;
    }
    return true;
  }
  if ((content.front() == ' ' || content.front() == '\t') && !headers.empty()) {
    headers.back().second += " ";
    headers.back().second += trim(content);
    return false;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return false;
  headers.emplace_back(std::string(trim(content.substr(0, colon))),
                       std::string(trim(content.substr(colon + 1))));
  return false;
}

std::optional<std::string> cross_origin_target(std::string_view base, std::string_view location) {
  auto from = url::Url::parse(base);
  location = trim(location);
  std::string text;
  if (location.starts_with("//")) {
    text = (from ? from->scheme() : std::string("http")) + ":" + std::string(location);
  } else {
    // A scheme ("name:") makes it absolute; anything else is a path on the
    // same origin.
    std::size_t i = 0;
    while (i < location.size() && ((location[i] >= 'a' && location[i] <= 'z') ||
                                    (location[i] >= 'A' && location[i] <= 'Z') ||
                                    (i > 0 && ((location[i] >= '0' && location[i] <= '9') || location[i] == '+' ||
                                               location[i] == '-' || location[i] == '.'))))
      ++i;
    const bool absolute = i > 0 && i < location.size() && location[i] == ':';
    const bool backslash = location.starts_with("/\\") || location.starts_with("\\");
    if (!absolute && !backslash) return std::nullopt;
    text = std::string(location);
  }
  auto to = url::Url::parse(text);
  if (from && to && to->same_origin(*from)) return std::nullopt;
  return to ? to->text() : std::string(location);
}

namespace {

// Whether a certificate names at least one IP address (subjectAltName).
bool names_an_address(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i)
    found = sk_GENERAL_NAME_value(names, i)->type == GEN_IPADD;
  GENERAL_NAMES_free(names);
  return found;
}

// curl checks the name of every TLS peer itself, each against its own host:
// an https proxy against the proxy's name, the server against the URL's
// host. For a DNS name its check is OpenSSL's (the CN only without DNS
// names, no partial wildcards); for an address it compares the address
// names exactly, but would take the CN of a certificate that has no DNS or
// address name at all, and an address is matched against address names
// alone. So a peer reached by its address must show a certificate with an
// address name. A peer is reached by its address when the handshake carries
// no server name: curl sends one for every DNS name and none for an
// address, so this needs no knowledge of which of the two it is.
int require_address_names(int preverify_ok, X509_STORE_CTX* store) {
  if (!preverify_ok || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr || SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf != nullptr && names_an_address(leaf)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
  return 0;
}

// Every TLS connection a transfer opens, to an https proxy as to the server:
// the common trust store, and the address rule above. curl sets this up
// for both connections alike, so nothing here may name the URL's host: the
// proxy's certificate would be held to it.
CURLcode setup_tls(CURL*, void* sslctx, void* parm) {
  auto* state = static_cast<TransferState*>(parm);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (tls::install_trust(ctx, state->extra_ca_file)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &require_address_names);
  return CURLE_OK;
}

// Called by curl before each request it sends on the transfer. A request
// begun after one that got no answer at all is curl sending it again on its
// own: libcurl (7.88 included, with no option to turn it off) does so when a
// kept-alive connection dies before the answer. The peer may have acted on
// the first, and the caller's retry rule must count it, so it is refused and
// the transfer fails as that first request did. A redirect's next request
// follows an answer and passes.
//
// It also holds a guarded request to its origin should a redirect have left
// it in a form the header check did not read as such: nothing is sent to
// the other server.
//
// Last, it asks the request's own gate: this is the last moment before
// curl writes the request, so a deadline checked here is one the request
// itself keeps, whatever the connection and the caller's work took.
int before_request(void* clientp, char*, char*, int, int) {
  auto* state = static_cast<TransferState*>(clientp);
  if (state->requests_begun > 0 && !state->answered) {
    state->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (state->requests_begun > 0 && state->guarded && state->easy) {
    char* eff = nullptr;
    curl_easy_getinfo(state->easy, CURLINFO_EFFECTIVE_URL, &eff);
    auto target = cross_origin_target(state->url, eff ? std::string_view(eff) : std::string_view());
    if (target) {
      state->refused_redirect_status = state->status ? state->status : 300;
      state->refused_redirect_target = std::move(*target);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  if (state->may_send && !state->may_send()) {
    state->withheld = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++state->requests_begun;
  state->answered = false;
  return CURL_PREREQFUNC_OK;
}

// Methods without effects on the peer (RFC 9110's safe methods).
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Headers that carry nothing of the caller's identity; any other header
// (Authorization, an API key, an attestation, cookies) makes the request
// one with credentials.
bool is_plain_header(std::string_view name) {
  for (std::string_view plain : {"accept", "accept-encoding", "accept-language", "cache-control", "content-type",
                                 "if-match", "if-none-match", "if-modified-since", "if-unmodified-since", "range",
                                 "user-agent"})
    if (iequals(name, plain)) return true;
  return false;
}

bool carries_credential_or_body(const Request& request) {
  if (!request.body_bytes().empty() || !is_safe_method(request.method)) return true;
  for (const auto& [name, value] : request.headers)
    if (!is_plain_header(name)) return true;
  auto u = url::Url::parse(request.url);
  return !u || !u->username().empty() || u->password().has_value();
}

std::optional<Error> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error::make_build(url, "out of memory");
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::optional<Error> err;
  if (uc != CURLUE_OK) {
    err = Error::make_build(url, std::string("invalid URL: ") + curl_url_strerror(uc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      std::string s = scheme;
      curl_free(scheme);
      if (!iequals(s, "http") && !iequals(s, "https"))
        err = Error::make_build(url, "invalid URL: unsupported scheme " + s);
    } else {
      err = Error::make_build(url, "invalid URL: no scheme");
    }
  }
  curl_url_cleanup(u);
  return err;
}

}  // namespace

std::optional<Error> configure(CURL* easy, const Request& request, const ClientOptions& options,
                               TransferState& state, curl_slist*& list) {
  const std::string& url = request.url;
  if (auto err = check_url(url)) return err;
  if (!is_token(request.method)) return Error::make_build(url, "invalid HTTP method");

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return Error::make_build(url, "invalid header name: " + name);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error::make_build(url, "invalid header value for " + name);
    if (iequals(name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return Error::make_build(url, "out of memory");
    list = next;
  }
  const std::string_view body = request.body_bytes();
  const bool with_body = !body.empty() || request.method == "POST" ||
                         request.method == "PUT" || request.method == "PATCH";
  if (with_body) {
    // Only what the caller set: no form content type, no Expect: 100-continue.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
  }

  state.easy = easy;
  state.follow = request.follow_redirects.value_or(options.follow_redirects);
  state.guarded = carries_credential_or_body(request);
  state.extra_ca_file = options.extra_ca_file;
  state.may_send = request.may_send;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, state.follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_request);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &state);
  if (options.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout->count())));
  if (auto total = request.timeout ? request.timeout : options.timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, total->count())));
  if (options.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (!options.use_env_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  // The trust is the common store, put in by setup_tls: curl loads no
  // bundle of its own.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &setup_tls);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);

  if (request.method == "GET" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // A shared body outlives the transfer (the caller or the transfer
      // holds it), so curl may read it in place.
      if (request.shared_body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      else curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data());
    }
  }
  if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return std::nullopt;
}

Error after_answer(Error e, const TransferState& state) {
  if (state.headers_done && state.status != 0 && !e.is_status()) e.set_answer_status(state.status);
  return e;
}

namespace {

Error classify_failure(CURLcode rc, CURL* easy, const TransferState& state, const char* errbuf) {
  std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const std::string& url = state.url;
  const std::string sending = "error sending request" + for_url(url);
  if (state.resend_refused)
    return Error(Error::send, url, sending, {"connection closed before any answer"});
  if (state.withheld)
    return Error(Error::withheld, url, "request not sent" + for_url(url), {"its time to be sent had passed"});
  if (state.redirect_refused()) {
    Error e(Error::redirect, url, "error following redirect" + for_url(url),
            {status_text(state.refused_redirect_status) + " to " + state.refused_redirect_target +
             " not followed: a request with credentials or a body stays on its origin"});
    e.set_answer_status(state.refused_redirect_status);
    return e;
  }
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
      return Error::make_build(url, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(Error::send | Error::connect, url, sending,
                   {"dns error", "failed to lookup address information: " + detail});
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return Error(Error::send | Error::connect, url, sending, {"connect error", detail});
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(Error::redirect, url, "error following redirect" + for_url(url), {detail});
    case CURLE_BAD_CONTENT_ENCODING:
      return Error::make_decode(url, detail);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pretransfer = 0;
      if (easy) curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      TimeoutPhase phase = state.headers_done ? TimeoutPhase::reading_body
                           : pretransfer == 0 ? TimeoutPhase::connecting
                                              : TimeoutPhase::waiting_for_headers;
      std::vector<std::string> causes{"operation timed out while " + std::string(to_string(phase)),
                                      detail};
      switch (phase) {
        case TimeoutPhase::connecting:
          return Error(Error::send | Error::connect | Error::timeout, url, sending, std::move(causes),
                       phase);
        case TimeoutPhase::reading_body:
          return Error(Error::body | Error::timeout, url, "error reading response body" + for_url(url),
                       std::move(causes), phase);
        default:
          return Error(Error::send | Error::timeout, url, sending, std::move(causes), phase);
      }
    }
    default:
      if (state.headers_done) return Error::make_body(url, detail);
      return Error(Error::send, url, sending, {detail});
  }
}

}  // namespace

Error classify(CURLcode rc, CURL* easy, const TransferState& state, const char* errbuf) {
  return after_answer(classify_failure(rc, easy, state, errbuf), state);
}

}  // namespace curl
}  // namespace platform::http
