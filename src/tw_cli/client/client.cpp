/*
 * Talks to a relay over blocking HTTP and decides how failures are worded, classified and retried.
 * An authenticated call builds its URL from the base URL, signs a NIP-98 header for each attempt
 * in send_signed, passes through send, and has handle_response turn the status and body into text
 * or a CliError. The free functions above the class supply the waiting rules: retry_pause combines
 * server hints, caps and jitter. Clock, sleeper and jitter are held in Impl and can be supplied at
 * creation, as can the timeouts. Impl also remembers the relay's limit after the first lookup.
 */
#include "tw_cli/client/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "nostr/nip98.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/net/http.hpp"
#include "platform/utf8.hpp"
#include "tw_core/tenant.hpp"

namespace tw_cli::client {

std::string normalize_relay_url(std::string_view relay) { return tw_core::tenant::relay_http_base(relay); }

// Falls back to the default when the variable is unset, empty, zero, not purely digits or too
// large for 64 bits. "45" and "+45" give 45 seconds; "45s", "-1" and "0" give the default.
std::chrono::seconds env_duration_secs(const char* name, std::uint64_t default_secs) {
  const char* raw = std::getenv(name);
  if (!raw) return std::chrono::seconds(default_secs);
  std::string_view v(raw);
  // from_chars does not accept a leading plus, so one is removed by hand; a second one fails the
  // digit check.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::chrono::seconds(default_secs);
  for (char c : v)
    if (c < '0' || c > '9') return std::chrono::seconds(default_secs);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::chrono::seconds(default_secs);
  // Beyond what a duration in seconds can hold is as good as no limit.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  // Clamped to 3153600000 before the cast, so the value stays positive and still fits when create
  // converts it to milliseconds.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

// The generator is seeded once per thread and needs no lock. Results lie from 0.0 up to, but not
// including, 1.0.
double random_jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Scales a random fraction by a ceiling of 500 ms for the first retry and 1500 ms for later ones.
// A fraction of 0.5 gives 250 ms, then 750 ms; a fraction of 0 gives no wait.
std::chrono::milliseconds jitter_delay(unsigned retry_index, double fraction) {
  double ceiling_ms = retry_index == 0 ? 500.0 : 1500.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ceiling_ms * fraction));
}

// Reads whole seconds from free text. "retry in 12s" gives 12, while "retry in 12 s" and "retry in
// 5m" give nothing, because the digits must be followed directly by an s. A number too large for
// 64 bits also gives nothing, so the caller falls back to jitter.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text) {
  constexpr std::string_view kKey = "retry in ";
  // Just the first occurrence is examined; if no usable number follows it, later ones are not
  // tried.
  auto pos = text.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  std::size_t start = pos + kKey.size(), end = start;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == start || end >= text.size() || text[end] != 's') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + start, text.data() + end, n);
  if (ec != std::errc() || p != text.data() + end) return std::nullopt;
  return n;
}

// Accepts both forms of Retry-After, a count of seconds or an HTTP date, after trimming spaces and
// tabs. The time is a parameter because a date has to be turned into a wait from now.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A number too large to read waits as long as the cap allows.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return n;
  }
  auto at = platform::http::parse_http_date(value);
  if (!at) return std::nullopt;
  // Rounded up so the wait does not end before the given time: 1.2 seconds left becomes 2. A date
  // already past gives 0, which means retry at once and differs from no hint.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*at - now);
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

// True when the failure leaves open whether the relay had already acted on the request. A failed
// connection is ruled out first, even if it is also a timeout, because nothing was sent. Gateway
// statuses count as ambiguous since the server behind may have done the work; 429 does not.
bool is_stored_event_exhaustion_ambiguous(const CliError& err) {
  if (err.kind() == CliError::Kind::Network) {
    const auto& n = err.net();
    return !n.is_connect() && (n.is_timeout() || n.is_send() || n.is_body() || n.is_decode());
  }
  if (err.kind() == CliError::Kind::Http)
    return err.status() == 502 || err.status() == 503 || err.status() == 504;
  return false;
}

// Returns how long to wait before the next attempt, or nullopt to give up. The attempt index
// starts at 0 and also selects the jitter ceiling.
std::optional<std::chrono::milliseconds> retry_pause(const CliError& err, unsigned attempt,
                                                     const JitterSource& jitter) {
  // Adding one turns the index into the number of attempts made, so no wait is granted after the
  // last allowed attempt.
  if (attempt + 1 >= RETRY_MAX_ATTEMPTS) return std::nullopt;
  if (err.kind() == CliError::Kind::Network) {
    const auto& n = err.net();
    if (n.is_connect() || n.is_timeout() || n.is_send() || n.is_body() || n.is_decode())
      return jitter_delay(attempt, jitter());
    return std::nullopt;
  }
  if (err.kind() == CliError::Kind::Http) {
    // A wait named by the relay is used without jitter, and a named wait of 0 is obeyed too. The
    // cap is applied before multiplying by 1000; otherwise the largest 64-bit value, which
    // parse_retry_after returns for huge numbers, would overflow.
    if (err.status() == 429) {
      // The relay's own header first, then a hint in its text; both capped.
      if (auto asked = err.retry_after_secs())
        return std::chrono::milliseconds(std::min(*asked, kRetryHintCapSecs) * 1000);
      if (auto hint = parse_retry_hint_text(err.detail()))
        return std::chrono::milliseconds(std::min(*hint, kRetryHintCapSecs) * 1000);
      return jitter_delay(attempt, jitter());
    }
    if (err.status() == 502 || err.status() == 503 || err.status() == 504) return jitter_delay(attempt, jitter());
  }
  return std::nullopt;
}

// The header is valid for this method, URL and body at the current time, so it cannot be reused
// for a different request.
std::expected<std::string, CliError> sign_nip98(const nostr::SecretKey& keys, std::string_view method,
                                                std::string_view url,
                                                std::optional<std::string_view> body) {
  nostr::nip98::Request req{.url = url, .method = method, .body = body, .nonce = true, .extra_tags = {}};
  auto header = nostr::nip98::sign_header(keys, req, tw_sdk::builders::unix_now());
  if (!header) return std::unexpected(CliError::other("NIP-98 signing failed: " + header.error().message()));
  return std::move(*header);
}

// ------------------------------------------------------------------ client

struct TwClient::Impl {
  platform::http::BlockingClient http;
  // Kept so that sibling can open another HTTP client with the same timeouts.
  platform::http::ClientOptions options;
  Sleeper sleeper;
  PublishLimits publish_limits;
  JitterSource jitter;
  WallClock clock;
  // The relay's published max_limit, once read (none: it names none).
  std::optional<std::optional<std::uint32_t>> max_limit;
};

TwClient::TwClient(std::unique_ptr<Impl> impl, std::string base_url, nostr::SecretKey keys,
                   std::optional<nostr::Tag> auth_tag, std::optional<std::string> auth_tag_json)
    : impl_(std::move(impl)),
      base_url_(std::move(base_url)),
      keys_(std::move(keys)),
      auth_tag_(std::move(auth_tag)),
      auth_tag_json_(std::move(auth_tag_json)) {}
// Defaulted here, where Impl is a complete type, because destroying a unique_ptr to it needs the
// full definition. A moved-from client no longer has an Impl and must not be used until it is
// assigned again.
TwClient::TwClient(TwClient&&) noexcept = default;
TwClient& TwClient::operator=(TwClient&&) noexcept = default;
TwClient::~TwClient() = default;

std::expected<TwClient, CliError> TwClient::create(std::string base_url, nostr::SecretKey keys,
                                                   std::optional<nostr::Tag> auth_tag,
                                                   std::optional<std::string> auth_tag_json,
                                                   ClientSettings settings) {
  platform::http::ClientOptions opts;
  // A timeout in the settings wins over the environment variable, which wins over the built-in 30
  // seconds; the connect timeout below follows the same order with 15.
  opts.timeout = settings.timeout ? *settings.timeout
                                  : std::chrono::milliseconds(env_duration_secs("TW_TIMEOUT_SECS", 30));
  opts.connect_timeout = settings.connect_timeout
                             ? *settings.connect_timeout
                             : std::chrono::milliseconds(env_duration_secs("TW_CONNECT_TIMEOUT_SECS", 15));
  auto http = platform::http::BlockingClient::create(opts);
  if (!http) return std::unexpected(CliError::other(http.error().chain_text()));
  auto impl = std::make_unique<Impl>(
      Impl{std::move(*http), opts, std::move(settings.sleeper), settings.publish_limits, std::move(settings.jitter),
           std::move(settings.clock)});
  // Empty callables are replaced before the client exists, so the methods below can call them
  // without checking.
  if (!impl->clock) impl->clock = [] { return std::chrono::system_clock::now(); };
  if (!impl->sleeper) impl->sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!impl->jitter) impl->jitter = random_jitter;
  return TwClient(std::move(impl), std::move(base_url), std::move(keys), std::move(auth_tag),
                  std::move(auth_tag_json));
}

const PublishLimits& TwClient::publish_limits() const { return impl_->publish_limits; }

void TwClient::sleep(std::chrono::milliseconds d) const { impl_->sleeper(d); }

std::chrono::system_clock::time_point TwClient::now() const { return impl_->clock(); }

const JitterSource& TwClient::jitter_source() const { return impl_->jitter; }

// Although const, the first call sends a request and stores the outcome through impl_; later calls
// answer from that.
std::optional<std::uint32_t> TwClient::relay_max_limit() const {
  if (impl_->max_limit) return *impl_->max_limit;
  std::optional<std::uint32_t> found;
  if (auto body = get_public("/")) {
    auto doc = platform::json::Document::parse(*body);
    if (doc && doc->root().is_object()) {
      auto limitation = doc->root().find("limitation");
      auto max_limit = limitation && limitation->is_object() ? limitation->find("max_limit") : platform::json::NodePtr();
      // Zero is treated as no limit named, and values beyond 32 bits are clamped: 5000000000
      // becomes 4294967295.
      if (max_limit && max_limit->as_unsigned() > 0)
        found = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(max_limit->as_unsigned(), std::numeric_limits<std::uint32_t>::max()));
    }
  }
  // Stored even when nothing was found, so a failed request or a document without the limit is not
  // asked for again by this client.
  impl_->max_limit = found;
  return found;
}

// Makes an independent client with its own HTTP client and copies of the settings, keys and tag.
// The max_limit member is not passed on, so the sibling looks it up for itself.
std::expected<TwClient, CliError> TwClient::sibling() const {
  auto http = platform::http::BlockingClient::create(impl_->options);
  if (!http) return std::unexpected(CliError::other(http.error().chain_text()));
  auto impl = std::make_unique<Impl>(
      Impl{std::move(*http), impl_->options, impl_->sleeper, impl_->publish_limits, impl_->jitter, impl_->clock});
  return TwClient(std::move(impl), base_url_, keys_, auth_tag_, auth_tag_json_);
}

// Element 0 of a tag is its name, so the owner is read from element 1; a shorter tag gives
// nothing.
std::optional<std::string> TwClient::auth_tag_owner_hex() const {
  if (!auth_tag_ || auth_tag_->size() < 2) return std::nullopt;
  return (*auth_tag_)[1];
}

void TwClient::with_auth_tag(HeaderList& headers) const {
  if (auth_tag_json_) headers.emplace_back("x-auth-tag", *auth_tag_json_);
}

// Any status that arrives is a success at this level, including 4xx and 5xx; handle_response
// judges it later. If the body was lost after the status came, the status is still returned with
// body_lost set and headers and body empty, so callers must check that field before trusting an
// empty body.
std::expected<HttpResponse, CliError> TwClient::send(const HttpRequest& request) const {
  platform::http::Request req;
  req.method = request.method;
  req.url = request.url;
  req.headers = request.headers;
  req.body = request.body;
  req.shared_body = request.shared_body;
  req.timeout = request.timeout;
  req.follow_redirects = request.follow_redirects;
  req.may_send = request.may_send;
  auto r = impl_->http.send(req, request.max_response_bytes);
  if (!r) {
    // The status counts from the headers, whatever became of the body.
    if (r.error().is_body_lost())
      return HttpResponse{*r.error().status_code(), {}, {}, error::NetError::from(r.error())};
    // A redirect that would carry the attestation or the body to another
    // origin ends as the relay's answer of that status.
    if (r.error().is_redirect() && r.error().status_code()) {
      const unsigned status = *r.error().status_code();
      std::string detail = r.error().causes().empty() ? r.error().message() : r.error().causes().front();
      // The three status digits and the space make four characters. They are dropped because the
      // error carries the status itself: "307 moved" becomes "moved".
      if (detail.starts_with(std::to_string(status) + " ")) detail.erase(0, 4);
      return std::unexpected(CliError::http(static_cast<std::uint16_t>(status), std::move(detail)));
    }
    return std::unexpected(CliError::network(error::NetError::from(r.error())));
  }
  return HttpResponse{r->status, std::move(r->headers), std::move(r->body), std::nullopt};
}

// Signs exactly the bytes that are sent, since a header made for other text would not match the
// body.
std::expected<HttpResponse, CliError> TwClient::send_signed(
    std::string_view method, const std::string& url, std::optional<std::string_view> json_body,
    std::optional<std::chrono::system_clock::time_point> send_by) const {
  auto auth = sign_nip98(keys_, method, url, json_body);
  if (!auth) return std::unexpected(auth.error());
  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers.emplace_back("Authorization", std::move(*auth));
  if (json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(*json_body);
  }
  with_auth_tag(req.headers);
  // The deadline is compared with the client's clock each time the hook is called, not once here.
  // At exactly send_by the answer is already no.
  if (send_by) req.may_send = [this, by = *send_by] { return now() < by; };
  return send(req);
}

std::expected<std::string, CliError> TwClient::handle_response(const HttpResponse& response) {
  if (response.status >= 200 && response.status <= 299) {
    // Without this check a lost body would look like a successful empty answer. For other statuses
    // the loss is not reported, as the status already tells of the failure.
    if (response.body_lost) return std::unexpected(CliError::network(*response.body_lost));
    return response.body;
  }
  // The body's own message where it has one, else the body; either way a
  // bounded excerpt of what the peer sent, with its full length noted.
  std::string message;
  {
    // Read as a tree: only the chosen member's text is taken from it.
    auto v = platform::json::Document::parse(response.body);
    std::optional<std::string> chosen_text;
    if (v && v->root().is_object()) {
      // "message" is consulted only if "error" is missing. If the chosen member is not a string,
      // the whole body is quoted instead.
      auto chosen = v->root().find("error");
      if (!chosen) chosen = v->root().find("message");
      if (chosen && chosen->is_string()) chosen_text = std::string(chosen->as_string());
    }
    message = platform::log::peer_text(chosen_text ? std::string_view(*chosen_text) : std::string_view(response.body));
  }
  if (response.status == 403 && std::getenv("TW_AUTH_TAG") != nullptr) message += kAuthTagHint;
  std::optional<std::uint64_t> retry_after;
  // Header names are matched without regard to case, and the search ends at the first match even
  // if its value cannot be read.
  for (const auto& [name, value] : response.headers)
    if (platform::utf8::to_ascii_lower(name) == "retry-after") {
      // Uses the system clock because this function is static and has no client whose clock it
      // could ask.
      retry_after = parse_retry_after(value, std::chrono::system_clock::now());
      break;
    }
  return std::unexpected(
      CliError::http(static_cast<std::uint16_t>(response.status), std::move(message)).with_retry_after(retry_after));
}

std::expected<std::string, CliError> TwClient::get_authed(std::string_view path) const {
  std::string url = base_url_ + std::string(path);
  // Signing sits inside the callable, so each attempt gets a header with a current timestamp
  // rather than one that ages during the waits.
  return with_retry_body<std::string>([&] { return send_signed("GET", url, std::nullopt); },
                                      [](HttpResponse& r) { return handle_response(r); });
}

// Sends once, with no signature, no attestation header and no retry. The Accept value is the one
// NIP-11 defines for a relay's information document, which relay_max_limit reads.
std::expected<std::string, CliError> TwClient::get_public(std::string_view path) const {
  HttpRequest req;
  req.url = base_url_ + std::string(path);
  req.headers.emplace_back("Accept", "application/nostr+json");
  auto r = send(req);
  if (!r) return std::unexpected(r.error());
  return handle_response(*r);
}

std::expected<std::string, CliError> TwClient::post_json_authed(std::string_view path,
                                                                const nlohmann::json& body) const {
  std::string bytes;
  try {
    // Serialized once, ahead of the retries, so each attempt signs and sends the same bytes. dump
    // throws on text that is not valid UTF-8, and that ends the call before anything is sent.
    bytes = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("request serialization failed: ") + e.what()));
  }
  std::string url = base_url_ + std::string(path);
  return with_retry_body<std::string>([&] { return send_signed("POST", url, bytes); },
                                      [](HttpResponse& r) { return handle_response(r); });
}

}  // namespace tw_cli::client
