#include "tw_harness/relay/rest.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "nostr/nip98.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_sync.hpp"
#include "tw_harness/relay/message.hpp"
#include "tw_harness/relay/paging.hpp"
#include "tw_core/tenant.hpp"

namespace tw_harness::relay {

namespace {

using nlohmann::json;
namespace http = platform::http;

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::uint64_t rest_unix_seconds(const platform::rt::Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Answers carry events: a member name given twice is refused, not read as
// its last value.
std::expected<json, RelayError> parse_body(std::string_view body) {
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::parse(body, options);
  if (!parsed) return std::unexpected(RelayError::http(parsed.error().message()));
  return std::move(*parsed);
}

// The same read as the reader's tree, for answers that can be large (member
// lists): walked in place, never copied into generic values.
std::expected<platform::json::Document, RelayError> parse_body_document(std::string_view body) {
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::Document::parse(body, options);
  if (!parsed) return std::unexpected(RelayError::http(parsed.error().message()));
  return std::move(*parsed);
}

// A tag's name (its first entry, when a string) and value (its second entry,
// when there is one and it is a string).
void tag_name_value(const platform::json::Node& tag, std::optional<std::string_view>& name,
                    std::optional<std::string_view>& value) {
  std::size_t i = 0;
  for (const platform::json::Node& entry : tag.items()) {
    if (i == 0) {
      if (!entry.is_string()) return;
      name = entry.as_string();
    } else {
      if (entry.is_string()) value = entry.as_string();
      return;
    }
    ++i;
  }
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The reason a relay gave with a refusal, from the start of its body: the
// "error", "message" or "reason" of a JSON object, else the text itself;
// empty when it gave none.
boost::asio::awaitable<std::string> refusal_reason(http::Response& res) {
  constexpr std::size_t kMost = 2048;
  std::string text;
  while (text.size() <= kMost) {
    auto piece = co_await res.chunk();
    if (!piece || !*piece) break;
    text += **piece;
  }
  if (text.size() > kMost) text.resize(kMost);
  if (auto doc = platform::json::parse(text); doc && doc->is_object()) {
    for (const char* key : {"error", "message", "reason"}) {
      auto it = doc->find(key);
      if (it != doc->end() && it->is_string()) {
        text = it->get<std::string>();
        break;
      }
    }
  }
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) co_return std::string();
  const auto e = text.find_last_not_of(" \t\r\n");
  co_return platform::log::peer_text(std::string_view(text).substr(b, e - b + 1), 512);
}

}  // namespace

std::string rest_base_url(std::string_view relay_url) { return tw_core::tenant::relay_http_base(relay_url); }

namespace {

// The windows relays gave, by origin and key: every REST call of that key
// waits its end, whichever client copy makes it. A window counts only on
// the clock that set it (tests give each run a clock of its own).
//
// Once a relay has said 429, the calls of that key line up: when the window
// ends they go one at a time, each after the one before it was answered,
// until the line is empty; only then do calls go out side by side again. A
// relay that limits by count would otherwise refuse all but the first few of
// a line let go at once, and open the next window on the rest. Deletions go
// before other calls in the line: a mark left on an answered message
// misleads its reader, a mark not yet added only comes late.
// Wakes one call waiting in a line, on its own executor.
struct LineWaker {
  explicit LineWaker(boost::asio::any_io_executor e) : executor(std::move(e)) {}
  boost::asio::any_io_executor executor;
  platform::rt::Notify notify;
};

struct RestWindows {
  struct Window {
    const platform::rt::Clock* clock = nullptr;
    platform::rt::Clock::time_point until;
    bool lined_up = false;       // calls take turns until the line is empty
    bool turn_taken = false;     // a call of the line is on its way
    std::size_t waiting = 0;     // calls in the line
    std::size_t urgent = 0;      // of which deletions
    std::vector<std::weak_ptr<LineWaker>> wakers;  // the calls in the line

    // The turn is free again (or who may take it changed): every call in
    // the line looks again.
    void wake_line() {
      std::erase_if(wakers, [](const std::weak_ptr<LineWaker>& w) { return w.expired(); });
      for (const auto& weak : wakers)
        if (auto w = weak.lock()) boost::asio::post(w->executor, [w] { w->notify.notify_one(); });
    }
  };
  std::mutex mutex;
  std::map<std::string, Window> by_key;
};

RestWindows& rest_windows() {
  static RestWindows windows;
  return windows;
}

std::optional<platform::rt::Clock::time_point> window_end(const std::string& key, const platform::rt::Clock& clock) {
  RestWindows& w = rest_windows();
  std::lock_guard lock(w.mutex);
  auto it = w.by_key.find(key);
  if (it == w.by_key.end() || it->second.clock != &clock) return std::nullopt;
  return it->second.until;
}

// The largest `limit` each relay says it serves (its information
// document's `limitation.max_limit`), by HTTP base.
struct PublishedLimits {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> by_base;
};

PublishedLimits& published_limits() {
  static PublishedLimits limits;
  return limits;
}

// What the relay's document said when it was last read: a limit it no
// longer publishes (a restart with other settings) is forgotten with it.
void note_limits(const std::string& base_url, const RelayLimitation& limitation) {
  PublishedLimits& l = published_limits();
  std::lock_guard lock(l.mutex);
  if (limitation.max_limit) l.by_base[base_url] = *limitation.max_limit;
  else l.by_base.erase(base_url);
}

}  // namespace

RelayLimitation read_limitation(const json& document) {
  RelayLimitation out;
  if (!document.is_object()) return out;
  auto limitation = document.find("limitation");
  if (limitation == document.end() || !limitation->is_object()) return out;
  auto positive = [&](const char* key) -> std::optional<std::uint64_t> {
    auto v = limitation->find(key);
    if (v == limitation->end() || !v->is_number_unsigned() || v->get<std::uint64_t>() == 0) return std::nullopt;
    return v->get<std::uint64_t>();
  };
  out.max_limit = positive("max_limit");
  out.max_subscriptions = positive("max_subscriptions");
  return out;
}

std::uint64_t largest_query_limit(std::string_view base_url) {
  PublishedLimits& l = published_limits();
  std::lock_guard lock(l.mutex);
  auto it = l.by_base.find(std::string(base_url));
  return it == l.by_base.end() ? kLargestAskedLimit : it->second;
}

namespace detail {

// A call's place in its key's line: counted while it waits, its turn given
// back when it ends, however it ends (a caller's time limit included).
class LinePlace {
 public:
  LinePlace(std::string key, const platform::rt::Clock* clock, bool urgent, boost::asio::any_io_executor executor)
      : key_(std::move(key)), clock_(clock), urgent_(urgent),
        waker_(std::make_shared<LineWaker>(std::move(executor))) {}
  LinePlace(const LinePlace&) = delete;
  LinePlace& operator=(const LinePlace&) = delete;
  ~LinePlace() {
    RestWindows& w = rest_windows();
    std::lock_guard lock(w.mutex);
    auto* window = find(w);
    if (!window) return;
    const bool was_urgent_waiting = counted_ && urgent_;
    leave(*window);
    if (has_turn_) window->turn_taken = false;
    if (has_turn_ || was_urgent_waiting) window->wake_line();
  }

  // Nothing to wait for (no line), a time to wait (the window's end), the
  // turn of another call to end, or this call's turn.
  enum class Step { pass, wait_time, wait_turn, turn };
  Step step(platform::rt::Clock::duration& wait) {
    RestWindows& w = rest_windows();
    std::lock_guard lock(w.mutex);
    auto* window = find(w);
    if (!window || !window->lined_up) {
      if (window) leave(*window);
      return Step::pass;
    }
    if (!counted_) {
      counted_ = true;
      ++window->waiting;
      if (urgent_) ++window->urgent;
      window->wakers.push_back(waker_);
    }
    const auto now = clock_->now();
    if (window->until > now) {
      wait = window->until - now;
      return Step::wait_time;
    }
    if (window->turn_taken || (!urgent_ && window->urgent > 0)) return Step::wait_turn;
    window->turn_taken = true;
    has_turn_ = true;
    leave(*window);
    return Step::turn;
  }
  boost::asio::awaitable<void> turn_ended() { co_await waker_->notify.notified(); }
  // Waits until the call may go: no line, or its turn taken.
  boost::asio::awaitable<void> wait(const platform::rt::Clock& clock) {
    for (platform::rt::Clock::duration wait{};;) {
      const auto s = step(wait);
      if (s == Step::wait_time) {
        co_await const_cast<platform::rt::Clock&>(clock).sleep_for(wait);
      } else if (s == Step::wait_turn) {
        co_await turn_ended();
      } else {
        co_return;
      }
    }
  }

  // The relay answered this call with something other than a refusal for
  // its rate: the next call of the line may go, and with the line empty,
  // calls go side by side again.
  void answered() {
    if (!has_turn_) return;
    RestWindows& w = rest_windows();
    std::lock_guard lock(w.mutex);
    auto* window = find(w);
    has_turn_ = false;
    if (!window) return;
    window->turn_taken = false;
    if (window->waiting == 0) window->lined_up = false;
    window->wake_line();
  }
  // The call failed without an answer, or is tried again: its turn goes to
  // the next in line.
  void give_back() {
    if (!has_turn_) return;
    RestWindows& w = rest_windows();
    std::lock_guard lock(w.mutex);
    has_turn_ = false;
    if (auto* window = find(w)) {
      window->turn_taken = false;
      window->wake_line();
    }
  }

 private:
  RestWindows::Window* find(RestWindows& w) {
    auto it = w.by_key.find(key_);
    if (it == w.by_key.end() || it->second.clock != clock_) return nullptr;
    return &it->second;
  }
  void leave(RestWindows::Window& window) {
    if (!counted_) return;
    counted_ = false;
    --window.waiting;
    if (urgent_) --window.urgent;
    std::erase_if(window.wakers, [&](const std::weak_ptr<LineWaker>& x) { return x.lock() == waker_; });
  }

  std::string key_;
  const platform::rt::Clock* clock_;
  bool urgent_;
  std::shared_ptr<LineWaker> waker_;
  bool counted_ = false;
  bool has_turn_ = false;
};

}  // namespace detail

using detail::LinePlace;

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30);
    }
    if (n == 0) return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(n, kRetryAfterBound.count()));
  }
  auto date = platform::http::parse_http_date(value);
  if (!date) return std::nullopt;
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*date <= now_seconds) return std::nullopt;
  return std::min<std::chrono::seconds>(*date - now_seconds, kRetryAfterBound);
}

RestClient::RestClient(std::string base_url, std::optional<std::string> auth_tag, platform::http::Client http,
                       nostr::SecretKey keys, platform::rt::Clock& clock)
    : base_url_(std::move(base_url)),
      window_key_(base_url_ + " " + keys.public_key_hex()),
      auth_tag_(std::move(auth_tag)),
      http_(std::move(http)),
      keys_(std::move(keys)),
      clock_(&clock) {}

std::expected<std::string, RelayError> RestClient::nip98_header(std::string_view method, std::string_view url,
                                                                std::optional<std::string_view> body) const {
  nostr::nip98::Request req{url, method, body, true, {}};
  auto header = nostr::nip98::sign_header(keys_, req, rest_unix_seconds(*clock_));
  if (!header) return std::unexpected(RelayError::http("NIP-98 tag error: " + header.error().message()));
  return std::move(*header);
}

boost::asio::awaitable<RestTurn> RestClient::wait_turn(bool urgent) const {
  auto place = std::make_shared<LinePlace>(window_key_, clock_, urgent, co_await boost::asio::this_coro::executor);
  co_await place->wait(*clock_);
  co_return place;
}

void RestClient::open_window(std::chrono::seconds wait) const {
  const auto until = clock_->now() + std::chrono::duration_cast<platform::rt::Clock::duration>(wait);
  RestWindows& w = rest_windows();
  std::lock_guard lock(w.mutex);
  auto& window = w.by_key[window_key_];
  if (window.clock != clock_) window = RestWindows::Window{clock_, until};
  window.until = std::max(window.until, until);
  window.lined_up = true;
}

boost::asio::awaitable<std::expected<http::Response, RelayError>> RestClient::bridge_post(std::string path,
                                                                                       std::string body,
                                                                                       bool urgent,
                                                                                       RestTurn turn,
                                                                                       bool retry_refusals) const {
  PostOptions options;
  options.urgent = urgent;
  options.turn = std::move(turn);
  options.retry_refusals = retry_refusals;
  co_return co_await post_with(std::move(path), std::move(body), std::move(options));
}

boost::asio::awaitable<std::expected<http::Response, RelayError>> RestClient::post_with(std::string path,
                                                                                     std::string body,
                                                                                     PostOptions options) const {
  const bool urgent = options.urgent;
  const bool retry_refusals = options.retry_refusals;
  RestTurn turn = std::move(options.turn);
  static constexpr std::array<std::chrono::milliseconds, 3> kDelays = {
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
  const std::string url = base_url_ + path;
  std::optional<std::string> last_error;
  // A turn taken by the caller ahead of the call is its first try's.
  const bool given = static_cast<bool>(turn);
  RestTurn place = std::move(turn);
  if (!place) {
    auto executor = co_await boost::asio::this_coro::executor;
    place = std::make_shared<LinePlace>(window_key_, clock_, urgent, std::move(executor));
  }
  for (std::size_t attempt = 0; attempt <= kDelays.size(); ++attempt) {
    if (attempt > 0) {
      // The ladder's wait, or longer while a window the relay gave runs.
      auto delay = std::chrono::duration_cast<platform::rt::Clock::duration>(
          jittered_duration(kDelays[attempt - 1], *clock_));
      if (auto until = window_end(window_key_, *clock_); until && *until - clock_->now() > delay)
        delay = *until - clock_->now();
      platform::log::debug(kLogTarget, "retrying POST " + url + " (attempt " + std::to_string(attempt) + ") in " +
                                           one_decimal(std::chrono::duration<double>(delay).count()) + "s");
      co_await clock_->sleep_for(delay);
    }
    // Nothing goes to the relay for this key while a window it gave runs
    // (another call of the key may have been given one meanwhile), and after
    // one, each call waits its turn in the line.
    if (attempt > 0 || !given) co_await place->wait(*clock_);
    http::Request req = http::Request::post(url, body);
    // Signed when the request's turn comes in the pool: a relay checks the
    // signing time, and a request may wait long behind others.
    req.start_headers = [this, &url, &body] {
      std::string authorization;
      if (auto h = nip98_header("POST", url, body)) authorization = std::move(*h);
      return http::Headers{{"Authorization", std::move(authorization)}};
    };
    req.header("Content-Type", "application/json");
    if (auth_tag_) req.header("x-auth-tag", *auth_tag_);
    req.background = options.background;
    if (options.attempt_limit) req.with_timeout(*options.attempt_limit);
    req.may_start = options.may_start;
    auto res = co_await http_.send(std::move(req));
    if (!res) {
      place->give_back();
      const http::Error& e = res.error();
      std::string text = e.chain_text();
      // A connection that closed or was reset before any answer (a kept
      // connection the relay or a proxy on the way dropped, a relay
      // restarting) is as passing as a timeout: the request is asked again.
      const bool unanswered = e.is_send() && !e.status_code();
      if (e.is_timeout() || e.is_connect() || unanswered) {
        platform::log::warn(kLogTarget, "POST " + url + " network error: " + platform::log::peer_text(text));
        if (!options.retry_network) co_return std::unexpected(RelayError::http(std::move(text)));
        last_error = std::move(text);
        continue;
      }
      co_return std::unexpected(RelayError::http(std::move(text)));
    }
    const unsigned status = res->status();
    if (status == 429 || status == 502 || status == 503 || status == 504) {
      std::string asked;
      if (auto value = res->header("Retry-After")) {
        if (auto wait = retry_after_wait(*value, clock_->system_now())) {
          open_window(*wait);
          asked = " (retry after " + std::to_string(wait->count()) + "s)";
        }
      }
      place->give_back();
      platform::log::warn(kLogTarget, "POST " + url + " returned retriable HTTP " + http::status_text(status) + asked);
      last_error = "POST " + url + " returned HTTP " + http::status_text(status);
      if (!retry_refusals) co_return std::unexpected(RelayError::http_refused(*last_error));
      continue;
    }
    place->answered();
    if (status >= 200 && status <= 299) co_return std::move(*res);
    std::string reason = co_await refusal_reason(*res);
    co_return std::unexpected(RelayError::http_status(
        "POST " + url + " returned HTTP " + http::status_text(status) + (reason.empty() ? "" : ": " + reason),
        status));
  }
  co_return std::unexpected(RelayError::http(last_error ? *last_error : "POST " + url + " failed after retries"));
}

namespace {
// A /query or /count body: the filters as one JSON array.
std::string filters_body(const std::vector<nostr::Filter>& filters) {
  std::string body = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) body += ',';
    body += nostr::to_json(filters[i]);
  }
  body += ']';
  return body;
}
}  // namespace

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::post_json(std::string path,
                                                                            std::string body) const {
  auto res = co_await bridge_post(std::move(path), std::move(body));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_body(kMaxRestBodyBytes);
  if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
  co_return parse_body(*text);
}

boost::asio::awaitable<std::expected<platform::json::Document, RelayError>> RestClient::post_document(
    std::string path, std::string body) const {
  auto res = co_await bridge_post(std::move(path), std::move(body));
  if (!res) co_return std::unexpected(res.error());
  std::expected<platform::json::Document, RelayError> out = std::unexpected(RelayError::http(""));
  {
    auto text = co_await res->read_body(kMaxRestBodyBytes);
    if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
    out = parse_body_document(*text);
  }  // the answer's text goes before the tree is walked
  co_return out;
}

boost::asio::awaitable<std::expected<platform::json::Document, RelayError>> RestClient::query_document(
    std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  co_return co_await post_document("/query", std::move(body));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query_raw(
    std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  co_return co_await post_json("/query", std::move(body));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query(std::vector<nostr::Filter> filters) const {
  co_return co_await query_raw(std::move(filters));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query_json(json filters) const {
  std::string body;
  try {
    if (filters.is_array()) {
      body = filters.dump();
    } else {
      json wrapped = json::array();
      wrapped.push_back(std::move(filters));
      body = wrapped.dump();
    }
  } catch (const json::exception& e) {
    co_return std::unexpected(RelayError::http(std::string("filter serialize error: ") + e.what()));
  }
  co_return co_await post_json("/query", std::move(body));
}

boost::asio::awaitable<std::expected<std::size_t, RelayError>> RestClient::query_whole(
    nostr::Filter filter, WholeReadSink on_new, std::size_t bound) const {
  json written = json::parse(nostr::to_json(filter));
  co_return co_await query_whole_json(std::move(written), std::move(on_new), bound);
}

boost::asio::awaitable<std::expected<std::size_t, RelayError>> RestClient::query_whole_json(
    json filter, WholeReadSink on_new, std::size_t bound) const {
  if (!filter.is_object())
    co_return std::unexpected(RelayError::http("filter serialize error: a filter must be a JSON object"));
  auto given = filter.find("until");
  PageCursor cursor = given != filter.end() && given->is_number_unsigned()
                          ? PageCursor::below(given->get<std::uint64_t>())
                          : PageCursor();
  std::optional<std::uint64_t> asked_limit;
  if (auto limit = filter.find("limit"); limit != filter.end() && limit->is_number_unsigned())
    asked_limit = limit->get<std::uint64_t>();
  cursor.set_limits(asked_limit, largest_query_limit(base_url_));
  std::string described;  // the filter as the log names it, before paging
  std::size_t handed = 0;
  for (;;) {
    if (cursor.until()) filter["until"] = *cursor.until();
    if (cursor.limit()) filter["limit"] = *cursor.limit();
    std::string body;
    try {
      body = "[" + filter.dump() + "]";
    } catch (const json::exception& e) {
      co_return std::unexpected(RelayError::http(std::string("filter serialize error: ") + e.what()));
    }
    auto page = co_await post_document("/query", std::move(body));
    if (!page) co_return std::unexpected(page.error());
    const platform::json::Node answer = page->root();
    if (!answer.is_array()) co_return std::unexpected(RelayError::http("query response is not an array"));
    // Every event places the cursor: one that cannot be placed would be
    // handed on again by each later page, or end the read too soon.
    for (const platform::json::Node& event : answer.items()) {
      auto at = event.find("created_at");
      if (!at || at->kind() != platform::json::Kind::unsigned_integer)
        co_return std::unexpected(RelayError::http("query page event lacks created_at"));
      auto id = event.find("id");
      if (!id || !is_hex64(id->as_string()))
        co_return std::unexpected(RelayError::http("query page event has invalid id"));
      if (!cursor.take(id->as_string(), at->as_unsigned())) continue;
      if (++handed > bound)
        co_return std::unexpected(RelayError::http("query exceeded the exhaustive " + std::to_string(bound) +
                                                   "-event bound"));
      on_new(event);
    }
    const bool more = cursor.end_answer().has_value();
    if (auto gap = cursor.take_gap()) {
      if (described.empty()) {
        json shown = filter;
        shown.erase("until");
        shown.erase("limit");
        described = shown.dump();
      }
      platform::log::warn(kLogTarget, "relay gave only part of second " + std::to_string(*gap) +
                                          " of a whole read: events of that second may be missing",
                          {{"filter", platform::log::peer_text(described)}});
    }
    if (!more) co_return handed;
  }
}

boost::asio::awaitable<std::expected<std::vector<json>, RelayError>> RestClient::query_raw_all(json filter) const {
  if (!filter.is_object())
    co_return std::unexpected(RelayError::http("filter serialize error: a filter must be a JSON object"));
  filter["limit"] = kQueryPageSize;
  std::vector<json> collected;
  auto done = co_await query_whole_json(std::move(filter), [&](const platform::json::Node& event) {
    collected.push_back(platform::json::to_value(event));
  });
  if (!done) co_return std::unexpected(done.error());
  co_return collected;
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::count(std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  co_return co_await post_json("/count", std::move(body));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::submit_event(nostr::Event event,
                                                                             RestTurn turn,
                                                                             bool retry_refusals) const {
  PostOptions options;
  options.turn = std::move(turn);
  options.retry_refusals = retry_refusals;
  co_return co_await submit_event_with(std::move(event), std::move(options));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::submit_event_with(nostr::Event event,
                                                                                  PostOptions options) const {
  options.urgent = options.urgent || event.kind == 5;
  auto res = co_await post_with("/events", nostr::to_json(event), std::move(options));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_body(kMaxRestBodyBytes);
  if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
  if (text->empty()) co_return json(nullptr);
  // Invalid UTF-8 is replaced rather than refused.
  std::string cleaned;
  try {
    cleaned = json(*text).dump(-1, ' ', false, json::error_handler_t::replace);
    auto read = platform::json::parse(cleaned);
    cleaned = read && read->is_string() ? read->get<std::string>() : *text;
  } catch (const json::exception&) {
    cleaned = *text;
  }
  co_return parse_body(cleaned);
}

boost::asio::awaitable<RestClient::DocumentRead> RestClient::read_document() const {
  DocumentRead read;
  for (std::string_view path : {std::string_view("/"), std::string_view("/info")}) {
    const std::string p(path);
    http::Request req = http::Request::get(base_url_ + p);
    req.header("Accept", "application/nostr+json");
    auto res = co_await http_.send(std::move(req));
    if (!res) {
      read.notes.push_back("GET " + p + " failed: " + res.error().chain_text());
      continue;
    }
    if (res->status() < 200 || res->status() > 299) {
      read.notes.push_back("GET " + p + " returned HTTP " + http::status_text(res->status()));
      continue;
    }
    auto body = co_await res->read_body(kMaxRestBodyBytes);
    if (!body) {
      read.notes.push_back("GET " + p + " failed: " + body.error().chain_text());
      continue;
    }
    auto doc = platform::json::parse(*body);
    if (!doc) {
      read.notes.push_back("GET " + p + " returned invalid NIP-11 JSON: " + doc.error().message());
      continue;
    }
    // The limits of the first document read; the second path is asked only
    // for the key the first did not give.
    if (!read.any_document) read.info.limitation = read_limitation(*doc);
    read.any_document = true;
    if (!doc->is_object() || !doc->contains("self")) {
      read.document_without_self = true;
      continue;
    }
    const json& self = (*doc)["self"];
    if (!self.is_string()) {
      read.notes.push_back("GET " + p + " returned a non-string NIP-11 self key");
      continue;
    }
    auto key = nostr::PublicKey::from_hex(self.get<std::string>());
    if (!key) {
      read.notes.push_back("GET " + p + " returned an invalid NIP-11 self key: " + key.error().message());
      continue;
    }
    read.info.self = key->to_hex();
    break;
  }
  if (read.any_document) note_limits(base_url_, read.info.limitation);
  co_return read;
}

namespace {

RelayError unusable_document(const std::vector<std::string>& notes) {
  std::string joined;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) joined += "; ";
    joined += notes[i];
  }
  return RelayError::http("failed to fetch a usable NIP-11 document: " + joined);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, RelayError>> RestClient::relay_self() const {
  DocumentRead read = co_await read_document();
  if (read.info.self) co_return std::move(read.info.self);
  if (read.document_without_self) co_return std::optional<std::string>();
  co_return std::unexpected(unusable_document(read.notes));
}

boost::asio::awaitable<std::expected<RelayInformation, RelayError>> RestClient::information() const {
  DocumentRead read = co_await read_document();
  if (!read.any_document) co_return std::unexpected(unusable_document(read.notes));
  co_return std::move(read.info);
}

boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> refresh_relay_self(
    const RestClient& client, std::optional<std::string> previous, std::string context, bool warn_failure) {
  auto r = co_await client.relay_self();
  if (r && *r) co_return std::pair<std::optional<std::string>, bool>(std::move(*r), true);
  if (r) {
    platform::log::warn(kLogTarget,
                        "relay NIP-11 document has no `self` key: workflow attribution remains fail-closed",
                        {{"context", context}});
    co_return std::pair<std::optional<std::string>, bool>(std::nullopt, true);
  }
  platform::log::write(kLogTarget, warn_failure ? platform::log::Level::warn : platform::log::Level::debug,
                     "failed to refresh relay NIP-11 identity",
                     {{"context", context},
                      {"error", r.error().message()},
                      {"retaining_previous_identity", previous ? "true" : "false"}});
  co_return std::pair<std::optional<std::string>, bool>(std::move(previous), false);
}

std::string channel_type_from_tags(const platform::json::Node& tags) {
  bool priv = false;
  bool hidden = false;
  std::optional<std::string> type;
  for (const platform::json::Node& tag : tags.items()) {
    std::optional<std::string_view> name;
    std::optional<std::string_view> value;
    tag_name_value(tag, name, value);
    if (!name) continue;
    if (*name == "private") {
      priv = true;
    } else if (*name == "hidden") {
      hidden = true;
    } else if (*name == "t") {
      if (value)
        type = std::string(*value);
      else
        type.reset();
    }
  }
  if (hidden || type == "dm") return "dm";
  if (priv || type == "private") return "private";
  return "stream";
}

std::string channel_type_from_tags(const json& tags) {
  // Tags of one event: small, so reading them through the tree costs little.
  const platform::json::Document doc = platform::json::Document::from_value(tags);
  return channel_type_from_tags(doc.root());
}

std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const platform::json::Node& metadata) {
  std::set<platform::uuid::Uuid> archived;
  std::map<platform::uuid::Uuid, DiscoveredChannel> recorded;
  for (const platform::json::Node& ev : metadata.items()) {
    auto tags = ev.find("tags");
    if (!tags || !tags->is_array()) continue;
    std::optional<std::string> d, name, about;
    bool is_archived = false;
    bool any = false;
    for (const platform::json::Node& tag : tags->items()) {
      any = true;
      std::optional<std::string_view> key;
      std::optional<std::string_view> found;
      tag_name_value(tag, key, found);
      if (!key) continue;
      std::optional<std::string> value;
      if (found) value = std::string(*found);
      if (*key == "d") d = value;
      else if (*key == "name") name = value;
      else if (*key == "about") about = value;
      else if (*key == "archived") is_archived = value == "true";
    }
    if (!any || !d) continue;
    auto id = platform::uuid::Uuid::parse(*d);
    if (!id) continue;
    if (is_archived) {
      archived.insert(*id);
      continue;
    }
    DiscoveredChannel ch;
    ch.name = name ? *name : "unknown";
    ch.channel_type = channel_type_from_tags(*tags);
    if (about) {
      constexpr std::string_view kWs = " \t\n\r\f\v";
      std::string_view a(*about);
      const auto b = a.find_first_not_of(kWs);
      if (b != std::string_view::npos) {
        const auto e = a.find_last_not_of(kWs);
        ch.about = std::string(a.substr(b, e - b + 1));
      }
    }
    recorded[*id] = std::move(ch);
  }
  std::map<platform::uuid::Uuid, DiscoveredChannel> result;
  for (const auto& id : channel_ids) {
    if (archived.contains(id) || result.contains(id)) continue;
    if (auto it = recorded.find(id); it != recorded.end())
      result.emplace(id, it->second);
    else
      result.emplace(id, DiscoveredChannel{"unknown", "unknown", std::nullopt});
  }
  return result;
}

std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const json& metadata) {
  const platform::json::Document doc = platform::json::Document::from_value(metadata);
  return merge_discovered_channels(channel_ids, doc.root());
}

}  // namespace tw_harness::relay
