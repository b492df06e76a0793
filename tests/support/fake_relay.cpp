/*
 * Runs a loopback Nostr relay for tests, with HTTP and WebSocket on one port and its events in a
 * relay_store::Store. A request outside /_admin/ passes through handle(), which logs it and
 * applies a matching fault, and then route(); an upgrade becomes a WsConn whose reader feeds
 * on_frame() and whose writer drains an outbox. Tests steer it through the FakeRelay methods or
 * the admin paths. State shared with test threads is guarded by mu; connections and timers belong
 * to the io thread, so work on them is posted there.
 */
#include "support/fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "nostr/blossom.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "nostr/nip42.hpp"
#include "nostr/nip98.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/net/http.hpp"
#include "platform/net/http_server.hpp"
#include "platform/url.hpp"
#include "support/fake_relay_store.hpp"
#include "tw_core/nip_oa.hpp"

namespace tw_test {

namespace asio = boost::asio;
namespace hs = platform::http_server;
using nlohmann::json;
// Makes an awaited timer return its error code instead of throwing. Cancelling a timer is the
// normal way to wake a coroutine here, so it must not surface as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Folds ASCII letters only and does not depend on the locale, which is what header names need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Rounds up to whole bytes and trims the text: 5 characters take 3 bytes, which encode to 6
// digits, cut to 5. Throws when the system gives no random bytes.
std::string random_hex(std::size_t chars) {
  std::vector<std::uint8_t> bytes((chars + 1) / 2);
  if (!platform::crypto::random_bytes(bytes)) throw std::runtime_error("no randomness");
  auto text = platform::hex::encode(bytes);
  text.resize(chars);
  return text;
}

std::string error_json(std::string_view text) { return json{{"error", text}}.dump(); }

// The member of a filter that lists more than `most` values, with the
// validator's reason; none when every list is within it.
std::optional<std::string> too_many_values(const json& filter, std::optional<std::size_t> most) {
  // Without a limit nothing is checked, and a filter that is no object is left for read_filter()
  // to refuse. Lists of tag values count like the others, while single values such as a limit do
  // not. Eleven ids with a limit of 10 give "invalid: filter ids must contain at most 10 items".
  if (!most || !filter.is_object()) return std::nullopt;
  for (const auto& [key, value] : filter.items())
    if (value.is_array() && value.size() > *most)
      return "invalid: filter " + key + " must contain at most " + std::to_string(*most) + " items";
  return std::nullopt;
}

// The result includes its quotes, so the frame builders join it as it is.
std::string json_text(std::string_view s) {
  std::string out;
  nostr::append_json_string(out, s);
  return out;
}

// Upper-case digits are refused, so a hash has one spelling as a key of `media`.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "sha256", "sha256.ext" (1-8 of a-z0-9) or "sha256.thumb.jpg".
std::optional<std::string> media_hash(std::string_view segment) {
  // Splits at every dot, and the number of parts then picks the form. A trailing dot leaves an
  // empty second part, which the extension check refuses. Only the hash is returned, so the caller
  // keeps the full segment if it needs the extension.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = segment.find('.', start);
    // When no dot is left, npos as the length takes the rest of the segment.
    parts.push_back(segment.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!is_lower_hex64(parts[0])) return std::nullopt;
  if (parts.size() == 2) {
    const auto ext = parts[1];
    if (ext.empty() || ext.size() > 8) return std::nullopt;
    for (char c : ext)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  } else if (parts.size() == 3) {
    if (parts[1] != "thumb" || parts[2] != "jpg") return std::nullopt;
  } else if (parts.size() != 1) {
    return std::nullopt;
  }
  return std::string(parts[0]);
}

std::string host_of(std::string_view host_header) {
  // An IPv6 host keeps its brackets, since cutting at the first colon would split the address
  // itself: "[::1]:8080" gives "[::1]", and "localhost:8080" gives "localhost". Without a closing
  // bracket the whole text is returned.
  if (!host_header.empty() && host_header[0] == '[') {
    auto end = host_header.find(']');
    return std::string(host_header.substr(0, end == std::string_view::npos ? end : end + 1));
  }
  return std::string(host_header.substr(0, host_header.find(':')));
}

}  // namespace

namespace frames {
// The event is spliced in as text, not parsed and written again, so event_json must already be
// valid JSON; the client gets it exactly as stored.
std::string event(std::string_view sub, std::string_view event_json) {
  return "[\"EVENT\"," + json_text(sub) + "," + std::string(event_json) + "]";
}
std::string ok(std::string_view id, bool accepted, std::string_view message) {
  return "[\"OK\"," + json_text(id) + "," + (accepted ? "true" : "false") + "," + json_text(message) + "]";
}
std::string eose(std::string_view sub) { return "[\"EOSE\"," + json_text(sub) + "]"; }
std::string closed(std::string_view sub, std::string_view message) {
  return "[\"CLOSED\"," + json_text(sub) + "," + json_text(message) + "]";
}
std::string notice(std::string_view message) { return "[\"NOTICE\"," + json_text(message) + "]"; }
std::string auth(std::string_view challenge) { return "[\"AUTH\"," + json_text(challenge) + "]"; }
}  // namespace frames

// Returns a copy of the first header with that name, whatever its letter case. Later headers of
// the same name are not reached.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}
// Without a '?' the search gives npos, and the whole target is the path.
std::string LoggedRequest::path() const { return target.substr(0, target.find('?')); }

// ---------------------------------------------------------------------------

struct WsConn {
  // One item of the writer's queue. `text` is the frame, the ping's payload or the close reason,
  // depending on the kind; `code` is used by a close alone.
  struct Out {
    Injection::Kind kind;
    std::string text;
    std::uint16_t code = 1000;
  };
  // Both timers serve as signals and not as clocks: they are set to the farthest time and
  // cancelled to wake whoever waits.
  WsConn(std::uint64_t id_, hs::WsSession s, asio::any_io_executor ex)
      : id(id_), session(std::move(s)), wake(ex), park(ex) {}
  std::uint64_t id;
  hs::WsSession session;
  asio::steady_timer wake;  // writer's notifier
  asio::steady_timer park;  // reader parked (stopped reading)
  std::deque<Out> outbox;
  // Once true it stays true: push() and send() then discard what they are given, and the writer
  // ends at its next turn.
  bool closed = false;
  std::string challenge;
  // Set by on_auth() after all its checks have passed. A later AUTH that is refused leaves it as
  // it was.
  std::optional<std::string> pubkey;
  Opening opening;
  // The filters of each open subscription, which fan_out() tests against new events. sub_order
  // holds the same ids and must change with it.
  std::map<std::string, std::vector<relay_store::QueryFilter>> subs;
  std::deque<std::string> sub_order;  // least recently written first
  // Counts the frames read other than a close, and is compared with the opening's
  // stop_reading_after before the next read.
  std::size_t frames_read = 0;
  // Set by a stop_reading injection; the reader turns it into a frame count when the next frame
  // comes in.
  bool stop_after_next = false;
  std::string host;  // host of the upgrade request's Host header
  std::string host_header;  // the whole header: the relay as the client reached it (through a proxy too)
};

struct FakeRelay::Impl {
  FakeRelayOptions options;
  // Filled by the constructor before the server starts, so the handlers dereference it without a
  // check.
  std::optional<nostr::SecretKey> self_key;
  bool tls = false;

  mutable std::mutex mu;
  // wait_until() sleeps on `changed` and looks again whenever the io thread
  // has released mu (the state it reads may have changed).
  std::mutex change_mu;
  std::condition_variable changed;
  std::uint64_t version = 0;  // guarded by change_mu
  // The count is raised under change_mu, so a waiter that has compared versions and is about to
  // sleep cannot miss the change. The notification comes after that lock is released, so that a
  // woken thread can take it at once.
  void touch() {
    {
      std::lock_guard lock(change_mu);
      ++version;
    }
    changed.notify_all();
  }
  // A lock on mu that wakes wait_until() when released.
  class Changing {
   public:
    explicit Changing(Impl& impl) : impl_(impl), lock_(impl.mu) {}
    // Releases mu before touch(). The woken predicate reads the relay through methods that lock
    // mu, and in this order change_mu is never taken while mu is held here.
    ~Changing() {
      lock_.unlock();
      impl_.touch();
    }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    Impl& impl_;
    std::unique_lock<std::mutex> lock_;
  };
  // Guarded by mu.
  relay_store::Store store;
  // Searched from the front, so of several faults that fit a request the one added first applies.
  std::deque<Fault> faults;
  QueryCaps caps;
  EndlessPages endless;
  // Grows with each made-up event and is hashed into its id, so pages do not repeat an id, even
  // for the same query.
  std::uint64_t endless_serial = 0;
  RateLimit rate_limit;
  std::map<std::string, std::pair<std::uint64_t, std::size_t>> rate_windows;  // key -> (window start, requests)
  // Of several routes for the same method and path the one added last answers.
  std::vector<Route> routes;
  std::vector<std::pair<std::string, std::string>> resources;
  // The key can also be a full file name given by a test, which media_route() tries before the
  // bare hash.
  std::map<std::string, std::pair<std::string, std::string>> media;  // hash -> (bytes, type)
  std::string info_extras = "{}";
  // Used up one per WebSocket connection in order; when none is left, default_opening applies.
  std::deque<Opening> openings;
  Opening default_opening;
  std::deque<FrameScript> frame_scripts;
  std::vector<LoggedRequest> requests;
  std::uint64_t requests_cleared = 0;  // clears so far: a late answer's index may name another request
  std::vector<LoggedFrame> frames;
  std::vector<std::string> notes;
  std::vector<LoggedPing> pings;
  std::map<std::string, std::uint64_t> peers;  // peer address -> connection number
  std::uint64_t next_connection = 1;
  // The ids of the io thread's `ws` in a form that test threads may read under mu.
  std::set<std::uint64_t> open_ws;
  // Entries stay after their connection has closed, so a test can still ask who had authenticated.
  std::map<std::uint64_t, std::string> authed;

  // io thread only.
  std::map<std::uint64_t, std::shared_ptr<WsConn>> ws;
  // The timers of waiting requests, shared with their coroutines, so that shutdown() can cancel
  // them.
  std::set<std::shared_ptr<asio::steady_timer>> timers;
  std::vector<std::shared_ptr<asio::steady_timer>> held;  // gates of held requests
  bool shutting_down = false;

  std::optional<hs::ServerThread> server;
  std::uint16_t port = 0;

  // The relay's one source of wall-clock time, in seconds. A test can replace it to move expiry
  // checks and rate windows without waiting.
  std::uint64_t now() const {
    if (options.now) return options.now();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  std::string http_base() const { return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port); }
  void note(std::string text) {
    Changing lock(*this);
    notes.push_back(std::move(text));
  }
  // The scripted answer for a client frame, used up by one; nullopt: none.
  std::optional<FrameScript> take_script(FrameScript::Frame frame, std::optional<std::uint16_t> kind,
                                         std::string_view sub) {
    // Takes the first script that fits. The kind is compared for EVENT frames and only if the
    // script names one; a REQ is matched by the start of its subscription id, where an empty
    // prefix fits every id.
    Changing lock(*this);
    for (auto it = frame_scripts.begin(); it != frame_scripts.end(); ++it) {
      if (it->frame != frame) continue;
      if (frame == FrameScript::Frame::event && it->kind && it->kind != kind) continue;
      if (frame == FrameScript::Frame::req && !sub.starts_with(it->sub_prefix)) continue;
      // Copied first, because the next line may erase the entry. The count is lowered before it is
      // tested, so a script must enter the queue with at least one use; both ways of adding
      // scripts drop those with zero.
      FrameScript out = *it;
      if (--it->times == 0) frame_scripts.erase(it);
      return out;
    }
    return std::nullopt;
  }
  void answer_script(const std::shared_ptr<WsConn>& c, const FrameScript& script, const std::string& id,
                     const std::string& sub);
  // Taken from the steady clock, so the time between a ping and its answer is not disturbed when
  // the system time is set.
  static std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void log_ping(std::uint64_t conn, std::string payload) {
    Changing lock(*this);
    pings.push_back({conn, std::move(payload), steady_ns(), std::nullopt});
  }
  void log_pong(std::uint64_t conn, std::string_view payload) {
    // The time is read before waiting for the lock, so contention does not count as delay. The
    // pong then answers the oldest open ping with the same payload on that connection, which keeps
    // repeated payloads in order.
    const std::int64_t at = steady_ns();
    Changing lock(*this);
    for (auto& p : pings)
      if (p.connection == conn && p.payload == payload && !p.answered_ns) {
        p.answered_ns = at;
        break;
      }
  }
  void log_frame(std::uint64_t conn, bool incoming, std::string text) {
    Changing lock(*this);
    frames.push_back({conn, incoming, std::move(text)});
  }
  std::uint64_t connection_of(const std::string& peer) {
    Changing lock(*this);
    // Requests from the same peer address share a number, and so does a WebSocket with the upgrade
    // request it came from. Numbers start at 1, which leaves 0 free to mean every connection in
    // inject_now().
    auto [it, fresh] = peers.emplace(peer, next_connection);
    if (fresh) ++next_connection;
    return it->second;
  }

  // ---- HTTP ----
  asio::awaitable<hs::Response> handle(hs::Request req);
  hs::Response route(const hs::Request& req, const std::optional<Fault>& fault);
  hs::Response admin(const hs::Request& req);
  std::optional<std::string> check_nip98(const hs::Request& req, std::string* signer = nullptr);
  std::optional<hs::Response> rate_limited(const std::string& key);
  hs::Response query_route(const hs::Request& req, bool count);
  hs::Response events_route(const hs::Request& req, const std::optional<Fault>& fault);
  hs::Response upload_route(const hs::Request& req);
  hs::Response media_route(const hs::Request& req);
  hs::Response info_document();
  asio::awaitable<bool> sleep(std::chrono::milliseconds d);
  asio::awaitable<bool> hold();

  // ---- WebSocket ----
  asio::awaitable<void> on_websocket(hs::Request req, hs::WsSession session);
  asio::awaitable<void> writer(std::shared_ptr<WsConn> c);
  void send(const std::shared_ptr<WsConn>& c, std::string text);
  void push(const std::shared_ptr<WsConn>& c, WsConn::Out out);
  void on_frame(const std::shared_ptr<WsConn>& c, const std::string& text);
  void on_auth(const std::shared_ptr<WsConn>& c, const json& msg);
  void fan_out(const nostr::Event& event, const std::string& event_json);
  void inject_now(const Injection& inj, std::uint64_t connection);
  void shutdown();
};

// ---------------------------------------------------------------------------
// HTTP

asio::awaitable<bool> FakeRelay::Impl::sleep(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  // The delay asked for is cut to max_delay, so that a fault cannot stall a test beyond it.
  auto timer = std::make_shared<asio::steady_timer>(ex, std::min(d, options.max_delay));
  // shutdown() cancels the timers it finds once; one added after that would not be woken, so none
  // is started.
  if (shutting_down) co_return false;
  timers.insert(timer);
  auto [ec] = co_await timer->async_wait(use_tuple);
  timers.erase(timer);
  // True means the time ran out normally. False tells the caller to give up on the request.
  co_return !ec && !shutting_down;
}

// Waits until release_held() (true) or the relay's shutdown (false).
asio::awaitable<bool> FakeRelay::Impl::hold() {
  auto ex = co_await asio::this_coro::executor;
  // A gate that does not open by itself. It goes into `held` for release_held() and into `timers`
  // for shutdown(), and either one wakes it by cancelling.
  auto gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  if (shutting_down) co_return false;
  timers.insert(gate);
  held.push_back(gate);
  (void)co_await gate->async_wait(use_tuple);  // cancelled by the release or the shutdown
  timers.erase(gate);
  // Both ways of waking look the same to the timer, so the flag tells them apart.
  co_return !shutting_down;
}

namespace {
// Whether a /query body holds a filter whose "kinds" include `kind`.
bool names_kind(std::string_view body, std::uint16_t kind) {
  // Parses without exceptions: a malformed body gives a discarded value, which is no array, and so
  // simply does not match. Negative or fractional kinds are passed over.
  auto filters = json::parse(body, nullptr, false);
  if (!filters.is_array()) return false;
  for (const auto& f : filters) {
    if (!f.is_object() || !f.contains("kinds") || !f["kinds"].is_array()) continue;
    for (const auto& k : f["kinds"])
      if (k.is_number_unsigned() && k.get<std::uint64_t>() == kind) return true;
  }
  return false;
}
}  // namespace

asio::awaitable<hs::Response> FakeRelay::Impl::handle(hs::Request req) {
  // Admin requests leave before the log and the faults, so controlling the relay neither shows up
  // in the requests a test inspects nor uses up a fault.
  if (req.path().starts_with("/_admin/")) co_return admin(req);

  const std::uint64_t conn = connection_of(req.peer);
  std::size_t log_index = 0;
  std::uint64_t log_clears = 0;
  std::optional<Fault> fault;
  {
    Changing lock(*this);
    LoggedRequest entry{conn, req.method, req.target, req.headers, req.body, req.websocket_upgrade, 0};
    entry.received = std::chrono::steady_clock::now();
    requests.push_back(std::move(entry));
    log_index = requests.size() - 1;
    // The index alone would point at another request once the log has been cleared and filled
    // again, so it is kept together with the number of clears at that moment.
    log_clears = requests_cleared;
    // An empty or absent field of a fault matches anything, except websocket_upgrade, which must
    // equal the request's own. A fault for plain requests therefore leaves upgrades alone.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!it->path.empty() && it->path != req.path()) continue;
      if (it->websocket_upgrade != req.websocket_upgrade) continue;
      if (it->query_kind && !(req.method == "POST" && req.path() == "/query" && names_kind(req.body, *it->query_kind)))
        continue;
      if (!it->host.empty() && req.header("Host").value_or("") != it->host) continue;
      if (!it->body_holds.empty() && req.body.find(it->body_holds) == std::string::npos) continue;
      // A skipped request still ends the search, so faults further back do not see it. With skip 2
      // and times 1, the first two matching requests are served normally and the third gets the
      // fault.
      if (it->skip > 0) {
        --it->skip;
        break;
      }
      // Copied before the count is lowered, since the entry may be erased. The copy also serves
      // the rest of this coroutine, which runs on without the lock.
      fault = *it;
      if (--it->times == 0) faults.erase(it);
      break;
    }
  }
  // Locks mu anew for each call, because the answer may come after a wait and a lock must not be
  // held across one.
  auto set_status = [&](unsigned status) {
    Changing lock(*this);
    // An answer that comes after the log was cleared (a delayed or held
    // one) has no entry left to mark.
    if (log_clears == requests_cleared) {
      requests[log_index].status = status;
      requests[log_index].answered = std::chrono::steady_clock::now();
    }
  };

  std::optional<hs::Response> made_on_arrival;
  // The answer is made before the hold or delay, so it shows the store as it was on arrival, and
  // events that come in meanwhile are missing from it. Faults with a status or a drop have no
  // routed answer to prepare.
  if (fault && fault->answer_on_arrival && !req.websocket_upgrade && !fault->status && !fault->drop)
    made_on_arrival = route(req, fault);
  if (fault && fault->hold) {
    // False means that the relay is shutting down: the connection is closed with no bytes sent.
    if (!co_await hold()) co_return hs::Response::raw_bytes("", hs::Response::After::close);
  }
  if (fault && fault->delay.count() > 0) {
    if (!co_await sleep(fault->delay)) co_return hs::Response::raw_bytes("", hs::Response::After::close);
  }
  if (made_on_arrival) {
    set_status(made_on_arrival->status);
    co_return std::move(*made_on_arrival);
  }
  if (fault && fault->drop) {
    // Carries the request out and throws the answer away, as when a relay stores an event but the
    // client never learns of it. The fault is not passed on, so nothing alters that run.
    if (fault->serve_before_drop && !req.websocket_upgrade) (void)route(req, std::nullopt);
    co_return hs::Response::raw_bytes("", hs::Response::After::close);
  }
  if (fault && fault->status && fault->cut_body) {
    set_status(*fault->status);
    // Written by hand because the head must promise more than is sent: a body of 8 bytes is
    // announced with Content-Length 8, and 4 bytes follow before the connection closes.
    std::string head = "HTTP/1.1 " + platform::http::status_text(*fault->status) +
                       "\r\nContent-Type: " + fault->content_type +
                       "\r\nContent-Length: " + std::to_string(fault->body.size()) + "\r\n\r\n";
    co_return hs::Response::raw_bytes(head + fault->body.substr(0, fault->body.size() / 2), hs::Response::After::close);
  }
  if (fault && fault->status) {
    set_status(*fault->status);
    hs::Response r = hs::Response::text(*fault->status, fault->body, fault->content_type);
    for (const auto& h : fault->headers) r.headers.push_back(h);
    // A refused upgrade ends the connection, so the client has to connect again to retry.
    if (req.websocket_upgrade) r.after = hs::Response::After::close;
    co_return r;
  }
  // The log entry gets its 101 here. The session then starts in on_websocket(), which finds the
  // same connection number by the peer address.
  if (req.websocket_upgrade) {
    set_status(101);
    co_return hs::Response::accept_upgrade();
  }
  hs::Response r = route(req, fault);
  set_status(r.status);
  // Keeps the value sent in the log, so that a test can compare the client's next request with the
  // time it was told to wait.
  for (const auto& [name, value] : r.headers)
    if (name == "Retry-After") {
      Changing lock(*this);
      if (log_clears == requests_cleared) requests[log_index].retry_after = value;
    }
  co_return r;
}

// Returns the reason for a refusal, or nothing when the header verifies; `signer` is written only
// on success and then serves as the key for rate limits.
std::optional<std::string> FakeRelay::Impl::check_nip98(const hs::Request& req, std::string* signer) {
  auto header = req.header("Authorization");
  if (!header) return std::string("missing Authorization header");
  // The URL is rebuilt from the Host header and the full target, query string included, since the
  // client signed the address it used, which may be that of a proxy.
  const std::string url = std::string(tls ? "https" : "http") + "://" + std::string(req.header("Host").value_or("")) +
                          req.target;
  nostr::nip98::Expectation expect{url, req.method, std::nullopt, now(), 60};
  // A POST or PUT is held to its body even when that is empty, while a GET without a body sets no
  // such demand.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") expect.body = req.body;
  auto verified = nostr::nip98::verify_header(*header, expect);
  if (!verified) return verified.error().message();
  if (signer) *signer = verified->pubkey;
  return std::nullopt;
}

namespace {
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::uint64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of a shared static one, so concurrent calls do not
  // overwrite each other.
  gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Real relays' caps: each filter's limit cut to the maximum, a default
// where none was asked.
void apply_caps(std::vector<relay_store::QueryFilter>& filters, const QueryCaps& caps) {
  // With a maximum of 100 and a default of 50, a filter without a limit gets 50, one asking for
  // 500 gets 100 and one asking for 20 keeps it.
  for (auto& q : filters) {
    auto& limit = q.filter.limit;
    // Without a default the maximum fills in; with neither, the limit stays open. The next line
    // cuts a default that is larger than the maximum.
    if (!limit) limit = caps.default_limit ? caps.default_limit : caps.max_limit;
    if (limit && caps.max_limit && *limit > *caps.max_limit) limit = caps.max_limit;
    // The filter then acts as if before_id had not been sent, so a client that relies on it sees
    // the same page edge again.
    if (!caps.before_id) q.before_id.reset();
  }
}
}  // namespace

// The 429 for a key past its window's allowance; nullopt counts the request.
std::optional<hs::Response> FakeRelay::Impl::rate_limited(const std::string& key) {
  // A fixed window per key, opened by its first request. With 2 requests per 10 seconds, calls at
  // 100 and 103 pass, one at 105 gets a 429 with Retry-After 5, and one at 110 opens a new window.
  const std::uint64_t t = now();
  Changing lock(*this);
  if (rate_limit.requests == 0) return std::nullopt;
  // At least one second, so that a window always has a length.
  const auto window = static_cast<std::uint64_t>(std::max<std::int64_t>(rate_limit.window.count(), 1));
  auto& [start, used] = rate_windows[key];
  // An unused count marks a key seen for the first time, as the map creates it with zeros. A clock
  // that has moved back before the start also opens a new window; otherwise the key would stay
  // blocked until time caught up.
  if (used == 0 || t >= start + window || t < start) {
    start = t;
    used = 0;
  }
  if (used < rate_limit.requests) {
    ++used;
    return std::nullopt;
  }
  const std::uint64_t reopens = start + window;
  auto r = hs::Response::json(429, error_json("rate-limited: too many requests"));
  // The seconds are at least 1, so a client is not told to retry at once.
  r.headers.emplace_back("Retry-After", rate_limit.http_date ? http_date(reopens)
                                                             : std::to_string(std::max<std::uint64_t>(reopens - t, 1)));
  return r;
}

hs::Response FakeRelay::Impl::info_document() {
  json doc = {{"name", "tw fake relay"},
              {"description", "loopback relay for tests"},
              {"pubkey", self_key->public_key_hex()},
              {"self", self_key->public_key_hex()},
              {"supported_nips", {1, 9, 11, 42, 98}},
              {"software", "tw-fake-relay"},
              {"version", "1"}};
  std::string extras;
  {
    Changing lock(*this);
    // Copied under the lock and parsed outside it.
    extras = info_extras;
  }
  // Extras that do not parse, or that are no object, are ignored. Their members overwrite the
  // built-in ones, so a test can change even the name or the supported NIPs.
  auto more = json::parse(extras, nullptr, false);
  if (more.is_object())
    for (auto& [k, v] : more.items()) doc[k] = v;
  auto r = hs::Response::json(200, doc.dump());
  // Replaces the whole header list instead of adding to it, so that there is one Content-Type.
  r.headers = {{"Content-Type", "application/nostr+json"}, {"Access-Control-Allow-Origin", "*"}};
  return r;
}

// Tries the scripted routes first, so they can override a built-in path, then the info document,
// the media paths with their own authorization, and last the paths signed with NIP-98.
hs::Response FakeRelay::Impl::route(const hs::Request& req, const std::optional<Fault>& fault) {
  const std::string path(req.path());
  {
    std::optional<Route> scripted;
    {
      Changing lock(*this);
      // Copies the match and goes on, so the last route added wins. Working on a copy frees the
      // lock, which note() and rate_limited() take themselves.
      for (const auto& r : routes)
        if (r.method == req.method && r.path == path) scripted = r;
    }
    if (scripted) {
      if (scripted->signed_request) {
        std::string signer;
        if (auto err = check_nip98(req, &signer)) {
          note("NIP-98 refused on " + path + ": " + *err);
          return hs::Response::json(401, error_json("unauthorized: " + *err));
        }
        // Counted after the signature has been checked, because the allowance belongs to the
        // signer. A refused signature uses up nothing.
        if (auto refused = rate_limited(signer)) return std::move(*refused);
      }
      auto answer = hs::Response::text(scripted->status, scripted->body, scripted->content_type);
      for (auto& h : scripted->headers) answer.headers.push_back(std::move(h));
      return answer;
    }
  }

  if (req.method == "GET" && (path == "/info" || path == "/")) {
    auto accept = req.header("Accept");
    // At "/" the info document is given only to a client that asks for its media type; others get
    // a line of plain text.
    if (path == "/info" || (accept && accept->find("application/nostr+json") != std::string_view::npos))
      return info_document();
    return hs::Response::text(200, "tw fake relay\n");
  }
  // These two handlers check a Blossom authorization, so they must come before the NIP-98 check
  // below, which would refuse it. They are not rate limited.
  if (req.method == "PUT" && (path == "/upload" || path == "/media/upload")) return upload_route(req);
  if (req.method == "GET" && path.starts_with("/media/")) return media_route(req);

  const bool signed_path = path == "/query" || path == "/count" || path == "/events" ||
                           path.starts_with("/moderation/") ||
                           (path.starts_with("/workflows/") && path.ends_with("/runs"));
  // An unknown path gets its 404 before any signature is looked at.
  if (!signed_path) return hs::Response::json(404, error_json("not found"));
  std::string signer;
  if (auto err = check_nip98(req, &signer)) {
    note("NIP-98 refused on " + path + ": " + *err);
    return hs::Response::json(401, error_json("unauthorized: " + *err));
  }
  if (auto refused = rate_limited(signer)) return std::move(*refused);
  if (path == "/query" && req.method == "POST") return query_route(req, false);
  if (path == "/count" && req.method == "POST") return query_route(req, true);
  if (path == "/events" && req.method == "POST") return events_route(req, fault);
  if (req.method == "GET") {
    Changing lock(*this);
    // The last resource whose prefix fits gives the body. Without one the answer is an empty list
    // and not an error.
    std::string body = "[]";
    for (const auto& [prefix, b] : resources)
      if (path.starts_with(prefix)) body = b;
    return hs::Response::json(200, body);
  }
  return hs::Response::json(405, error_json("method not allowed"));
}

hs::Response FakeRelay::Impl::query_route(const hs::Request& req, bool count) {
  auto parsed = platform::json::parse(req.body);
  // A body that does not parse becomes null and so falls into the same refusal as one that is no
  // array.
  const json body = parsed ? std::move(*parsed) : json();
  if (!body.is_array()) return hs::Response::json(400, error_json("invalid: body must be a JSON array of filters"));
  std::vector<relay_store::QueryFilter> filters;
  for (const auto& f : body) {
    // All filters are read before the store is touched, so one bad filter refuses the whole
    // request.
    if (auto refused = too_many_values(f, options.max_filter_values)) return hs::Response::json(400, error_json(*refused));
    auto q = relay_store::read_filter(f);
    if (!q) return hs::Response::json(400, error_json("invalid filter: " + q.error()));
    for (const auto& k : q->unknown_keys) note("ignored filter key: " + k);
    filters.push_back(std::move(*q));
  }
  // Taken only now because note() above locks mu too, and the mutex cannot be locked twice by one
  // thread.
  Changing lock(*this);
  // Counts are taken before the caps and the endless pages, so they cover stored events regardless
  // of page limits.
  if (count) return hs::Response::json(200, json{{"count", store.count(filters)}}.dump());
  if (caps.rest) apply_caps(filters, caps);
  std::string out = "[";
  std::vector<relay_store::QueryFilter> stored;
  for (auto& q : filters) {
    const auto& kinds = q.filter.kinds;
    // Splits the filters: those that name the endless kind are answered with made-up events, the
    // others go on to the store.
    if (!endless.kind || !kinds || std::find(kinds->begin(), kinds->end(), *endless.kind) == kinds->end()) {
      stored.push_back(std::move(q));
      continue;
    }
    // Made-up events below the cursor: there is always one more page.
    const std::uint64_t top = q.filter.until ? *q.filter.until : now();
    // Takes the first value of each tag the filter asks for, and likewise its first author below,
    // so that the made-up events match the filter.
    json tags = json::array();
    for (const auto& [name, values] : q.filter.tags)
      if (!values.empty()) tags.push_back({name, values.front()});
    const std::string author = q.filter.authors && !q.filter.authors->empty() ? q.filter.authors->front()
                                                                                : std::string(64, '7');
    std::size_t n = endless.page;
    // The page size is an upper bound: a page of 100 with a limit of 30 gives 30 events.
    if (q.filter.limit) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *q.filter.limit));
    for (std::size_t i = 0; i < n; ++i) {
      const json event = {{"id", platform::crypto::sha256_hex("endless " + std::to_string(++endless_serial))},
                          {"pubkey", author},
                          {"created_at", top > i + 1 ? top - i - 1 : 0},
                          {"kind", *endless.kind},
                          {"tags", tags},
                          {"content", "+"},
                          {"sig", std::string(128, '0')}};
      // More than the opening bracket means that an event is already there, so a comma is needed;
      // the stored events below continue the same list.
      if (out.size() > 1) out += ',';
      out += event.dump();
    }
  }
  for (const auto* e : store.query(stored)) {
    if (out.size() > 1) out += ',';
    out += e->json;
  }
  out += ']';
  return hs::Response::json(200, out);
}

hs::Response FakeRelay::Impl::events_route(const hs::Request& req, const std::optional<Fault>& fault) {
  auto parsed = nostr::event_from_json(req.body);
  // Text that is no event gets a 400. An event that parses but fails verification gets a 200 with
  // accepted false, because a verdict on an event is a normal answer.
  if (!parsed) return hs::Response::json(400, error_json("invalid: " + parsed.error().message()));
  const auto& event = *parsed;
  auto answer = [&](bool accepted, const std::string& message) {
    return hs::Response::json(200, json{{"accepted", accepted}, {"event_id", event.id}, {"message", message}}.dump());
  };
  if (auto v = nostr::verify_event(event); !v) return answer(false, "invalid: " + v.error().message());
  relay_store::SubmitResult result;
  {
    Changing lock(*this);
    // A scripted refusal returns before the store is reached, so the event is not kept. A scripted
    // acceptance stores it as usual and changes the answer at the end.
    if (fault && fault->accepted && !*fault->accepted) return answer(false, fault->message);
    result = store.submit(event);
  }
  // Ephemeral events are passed on although they are not stored, while a repeated event that was
  // not stored again is not. This runs after the lock is released, since sending logs the frame
  // under mu.
  if (result.accepted && (result.stored || relay_store::classify(event.kind) == relay_store::KindClass::ephemeral))
    fan_out(event, nostr::to_json(event));
  if (fault && fault->accepted) return answer(true, fault->message);
  return answer(result.accepted, result.message);
}

hs::Response FakeRelay::Impl::upload_route(const hs::Request& req) {
  // Hashes the received body itself; both the authorization and the X-SHA-256 header are held to
  // this value and not to each other.
  const std::string hash = platform::crypto::sha256_hex(req.body);
  auto header = req.header("Authorization");
  auto refuse = [&](const std::string& why) {
    note("upload refused: " + why);
    return hs::Response::json(401, error_json("unauthorized: " + why));
  };
  if (!header) return refuse("missing Authorization header");
  nostr::blossom::Expectation expect{"upload", std::string_view(hash), std::nullopt, now()};
  auto verified = nostr::blossom::verify_header(*header, expect);
  if (!verified) return refuse(verified.error().message());
  // Asks for the presence of an x tag separately, so an authorization that names no hash is
  // refused here whatever the verifier makes of it.
  bool has_x = false;
  for (const auto& t : verified->tags) has_x = has_x || (t.size() >= 2 && t[0] == "x");
  if (!has_x) return refuse("authorization has no x tag");
  auto declared = req.header("X-SHA-256");
  if (!declared || *declared != hash)
    return hs::Response::json(400, error_json("X-SHA-256 does not match the body"));
  const std::string type(req.header("Content-Type").value_or("application/octet-stream"));
  {
    Changing lock(*this);
    // Keyed by content, so uploading the same bytes again replaces the entry and leaves the type
    // last sent.
    media[hash] = {req.body, type};
  }
  json descriptor = {{"url", http_base() + "/media/" + hash},
                     {"sha256", hash},
                     {"size", req.body.size()},
                     {"type", type},
                     {"uploaded", now()}};
  return hs::Response::json(200, descriptor.dump());
}

hs::Response FakeRelay::Impl::media_route(const hs::Request& req) {
  // Cuts off "/media/", which is seven characters.
  const std::string segment(req.path().substr(7));
  auto hash = media_hash(segment);
  if (!hash) return hs::Response::json(400, error_json("invalid media path"));
  auto header = req.header("Authorization");
  auto refuse = [&](const std::string& why) {
    note("media GET refused: " + why);
    return hs::Response::json(401, error_json("unauthorized: " + why));
  };
  if (!header) return refuse("missing Authorization header");
  // The authority of the media URL: host, and the port unless 80 or 443.
  std::string authority(req.header("Host").value_or(""));
  // Either port is cut whatever the scheme: "host:443" and "host:80" both become "host", while
  // "host:8080" stays.
  for (const char* dflt : {":80", ":443"})
    if (authority.ends_with(dflt)) authority.resize(authority.size() - std::string_view(dflt).size());
  for (auto& ch : authority)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  nostr::blossom::Expectation expect{"get", std::nullopt, std::string_view(authority), now()};
  auto verified = nostr::blossom::verify_header(*header, expect);
  if (!verified) return refuse(verified.error().message());
  // The verifier is told the expected server above; this loop also demands that the tag is there
  // at all.
  bool has_server = false;
  for (const auto& t : verified->tags) has_server = has_server || (t.size() >= 2 && t[0] == "server");
  if (!has_server) return refuse("authorization has no server tag");
  Changing lock(*this);
  // The full name comes first, so a test can store a thumbnail or an extension of its own.
  // Otherwise the bare hash answers, so "hash.png" finds what was uploaded as "hash".
  auto it = media.find(segment);
  if (it == media.end()) it = media.find(*hash);
  if (it == media.end()) return hs::Response::json(404, error_json("not found"));
  return hs::Response::text(200, it->second.first, it->second.second);
}

// ---------------------------------------------------------------------------
// WebSocket

void FakeRelay::Impl::push(const std::shared_ptr<WsConn>& c, WsConn::Out out) {
  // Queues and wakes the writer, on the io thread. If the writer is busy sending, the cancel has
  // nothing to wake, but it looks at the outbox again before it sleeps.
  if (c->closed) return;
  c->outbox.push_back(std::move(out));
  c->wake.cancel();
}

void FakeRelay::Impl::send(const std::shared_ptr<WsConn>& c, std::string text) {
  if (c->closed) return;
  // Logged when queued and not when written, so the log keeps the order of the relay's decisions
  // and may hold a frame that a drop then loses.
  log_frame(c->id, false, text);
  push(c, {Injection::Kind::text, std::move(text)});
}

// The one coroutine that sends on the session, so frames go out whole and in the order queued,
// whichever coroutine queued them.
asio::awaitable<void> FakeRelay::Impl::writer(std::shared_ptr<WsConn> c) {
  for (;;) {
    // A loop and not a single wait, because a wake-up only says that something may have changed.
    while (c->outbox.empty() && !c->closed) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(use_tuple);
    }
    if (c->closed) co_return;
    // Moved out and removed before sending, since the outbox can grow while the send is suspended.
    auto out = std::move(c->outbox.front());
    c->outbox.pop_front();
    switch (out.kind) {
      case Injection::Kind::text:
        if (!co_await c->session.send_text(out.text)) c->closed = true;
        break;
      case Injection::Kind::ping:
        // Logged before it goes out, so a fast pong finds its entry.
        log_ping(c->id, out.text);
        co_await c->session.send_ping(out.text);
        break;
      case Injection::Kind::close:
        // Does not mark the connection closed: the reader ends it when the client's close frame or
        // the end of the stream arrives.
        co_await c->session.close(out.code, out.text);
        break;
      case Injection::Kind::drop:
        c->session.drop();
        c->closed = true;
        // A reader that has stopped reading waits on `park` and would not notice the drop by
        // itself.
        c->park.cancel();
        break;
      case Injection::Kind::stop_reading:
        // Nothing to send: this kind acts on the reader, through inject_now().
        break;
    }
  }
}

// Runs one connection from its opening to its end and is also its reader. The WsConn is shared
// with the writer, which may still be finishing when this coroutine returns.
asio::awaitable<void> FakeRelay::Impl::on_websocket(hs::Request req, hs::WsSession session) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t id = connection_of(req.peer);
  auto c = std::make_shared<WsConn>(id, std::move(session), ex);
  // Captures the id and not `c`: the session is part of the WsConn, so a callback holding the
  // shared pointer would keep the object alive through itself.
  c->session.on_pong([this, id](std::string_view payload) { log_pong(id, payload); });
  c->host = host_of(req.header("Host").value_or(""));
  c->host_header = std::string(req.header("Host").value_or(""));
  {
    Changing lock(*this);
    if (!openings.empty()) {
      c->opening = openings.front();
      openings.pop_front();
    } else {
      c->opening = default_opening;
    }
    open_ws.insert(id);
  }
  // shutdown() has already gone through `ws`, so a connection entered now would not be dropped.
  if (shutting_down) co_return;
  ws[id] = c;
  asio::co_spawn(ex, writer(c), asio::detached);

  // These are queued before the challenge, so a client can be tested with frames that arrive ahead
  // of AUTH.
  for (const auto& f : c->opening.before_challenge) send(c, f);
  if (c->opening.send_challenge) {
    // A scripted challenge is used as it is, even when empty; otherwise a random one of the size
    // asked for is made.
    c->challenge = c->opening.challenge ? *c->opening.challenge : random_hex(c->opening.challenge_size);
    send(c, frames::auth(c->challenge));
  }

  for (;;) {
    // Tested before each read, so a value of 0 stops the relay before the first frame. Only a drop
    // or the shutdown ends the wait that follows.
    const bool stop = (c->opening.stop_reading_after && c->frames_read >= *c->opening.stop_reading_after);
    if (stop) {
      // Withhold everything, Pongs included: no read is pending, so pings stay unanswered.
      c->park.expires_at(asio::steady_timer::time_point::max());
      co_await c->park.async_wait(use_tuple);
      break;
    }
    auto frame = co_await c->session.read();
    if (!frame) break;
    if (frame->kind == hs::WsFrame::Kind::close) {
      log_frame(id, true, "<close " + std::to_string(frame->close_code.value_or(0)) + " " + frame->data + ">");
      break;
    }
    ++c->frames_read;
    // Sets the limit to the count just reached: the present frame is still handled below, and the
    // check at the top of the loop then stops the reading. An existing limit is not changed.
    if (c->stop_after_next && !c->opening.stop_reading_after) c->opening.stop_reading_after = c->frames_read;
    // Other kinds of frame count as read but are neither logged nor answered.
    if (frame->kind == hs::WsFrame::Kind::text) {
      log_frame(id, true, frame->data);
      on_frame(c, frame->data);
    }
  }
  // The flag goes first, so that the writer woken by the next line finds it and ends. Then the
  // connection leaves both `ws` and its copy for the test threads.
  c->closed = true;
  c->wake.cancel();
  ws.erase(id);
  Changing lock(*this);
  open_ws.erase(id);
}

void FakeRelay::Impl::on_frame(const std::shared_ptr<WsConn>& c, const std::string& text) {
  // Nesting is limited as the product limits it, before anything re-serialises
  // the message (a deep frame would overflow the stack there).
  auto parsed = platform::json::parse(text);
  // A failed parse becomes null, so it gets the same NOTICE as JSON that is no array.
  const json msg = parsed ? std::move(*parsed) : json();
  if (!msg.is_array() || msg.empty() || !msg[0].is_string()) {
    send(c, frames::notice("invalid: could not parse message"));
    return;
  }
  const std::string type = msg[0].get<std::string>();
  if (type == "AUTH") {
    // Handled ahead of the check below, since a client that has yet to authenticate must be able
    // to.
    on_auth(c, msg);
    return;
  }
  const bool needs_auth = c->opening.require_auth && !c->pubkey;
  if (type == "EVENT") {
    if (msg.size() < 2 || !msg[1].is_object()) {
      send(c, frames::notice("invalid: EVENT needs an event object"));
      return;
    }
    auto parsed = nostr::event_from_json(msg[1].dump());
    // Read from the raw JSON, so an event that does not parse can still be refused under the id
    // the client is waiting for; without a text id the answer carries an empty one.
    const std::string id = msg[1].contains("id") && msg[1]["id"].is_string() ? msg[1]["id"].get<std::string>() : "";
    if (!parsed) {
      send(c, frames::ok(id, false, "invalid: " + parsed.error().message()));
      return;
    }
    if (needs_auth) {
      send(c, frames::ok(id, false, "auth-required: please authenticate"));
      return;
    }
    // Comes before verification and the store, so a scripted event is neither checked nor kept. It
    // comes after the authentication check, so a frame refused there does not use up a script.
    if (auto script = take_script(FrameScript::Frame::event, parsed->kind, {})) {
      answer_script(c, *script, id, "");
      return;
    }
    if (auto v = nostr::verify_event(*parsed); !v) {
      send(c, frames::ok(id, false, "invalid: " + v.error().message()));
      return;
    }
    relay_store::SubmitResult result;
    {
      Changing lock(*this);
      result = store.submit(*parsed);
    }
    // Queued ahead of the fan-out, so a client subscribed to its own event gets the OK first.
    send(c, frames::ok(id, result.accepted, result.message));
    if (result.accepted &&
        (result.stored || relay_store::classify(parsed->kind) == relay_store::KindClass::ephemeral))
      fan_out(*parsed, nostr::to_json(*parsed));
    return;
  }
  if (type == "REQ") {
    if (msg.size() < 2 || !msg[1].is_string()) {
      send(c, frames::notice("invalid: REQ needs a subscription id"));
      return;
    }
    const std::string sub = msg[1].get<std::string>();
    if (needs_auth) {
      send(c, frames::closed(sub, "auth-required: please authenticate"));
      return;
    }
    if (auto script = take_script(FrameScript::Frame::req, std::nullopt, sub)) {
      answer_script(c, *script, "", sub);
      return;
    }
    // A REQ under an id already open replaces that subscription and takes no new place, so it is
    // not refused for being at the limit.
    const bool fresh = !c->subs.contains(sub);
    if (fresh && options.max_subscriptions && c->subs.size() >= *options.max_subscriptions &&
        !options.drop_oldest_subscription) {
      send(c, frames::closed(sub, "error: too many subscriptions"));
      return;
    }
    std::vector<relay_store::QueryFilter> filters;
    // The first two elements are the type and the id. A filter that is refused returns before
    // `subs` is touched, so an earlier subscription of the same id goes on.
    for (std::size_t i = 2; i < msg.size(); ++i) {
      if (auto refused = too_many_values(msg[i], options.max_filter_values)) {
        send(c, frames::closed(sub, *refused));
        return;
      }
      auto q = relay_store::read_filter(msg[i]);
      if (!q) {
        send(c, frames::closed(sub, "invalid: " + q.error()));
        return;
      }
      filters.push_back(std::move(*q));
    }
    std::vector<std::string> stored;
    {
      Changing lock(*this);
      // The caps cut a copy: they shape the stored events of this answer, while the subscription
      // keeps its filters as sent for live events.
      auto capped = filters;
      if (caps.websocket) apply_caps(capped, caps);
      // The texts are copied under the lock, since the pointers lead into the store; sending
      // happens after it, because send() locks mu for the log.
      for (const auto* e : store.query(capped)) stored.push_back(e->json);
    }
    for (const auto& e : stored) send(c, frames::event(sub, e));
    send(c, frames::eose(sub));
    // The cursor applies to the stored page just sent, not to live events.
    for (auto& q : filters) q.before_id.reset();
    c->subs[sub] = std::move(filters);
    // Moves a replaced id to the back, so it counts as the newest.
    std::erase(c->sub_order, sub);
    c->sub_order.push_back(sub);
    // Reached beyond the limit only when the oldest are to be dropped. With a limit of 2 and A and
    // B open, a new C removes A, and no CLOSED tells the client.
    while (options.max_subscriptions && c->subs.size() > *options.max_subscriptions) {
      c->subs.erase(c->sub_order.front());
      c->sub_order.pop_front();
    }
    return;
  }
  if (type == "CLOSE") {
    if (msg.size() >= 2 && msg[1].is_string()) {
      c->subs.erase(msg[1].get<std::string>());
      std::erase(c->sub_order, msg[1].get<std::string>());
    }
    return;
  }
  send(c, frames::notice("invalid: unknown message type " + type));
}

// An answer of the wrong sort is allowed: a script may close a subscription in reply to an EVENT,
// where `sub` is empty, or send an OK to a REQ with an empty id.
void FakeRelay::Impl::answer_script(const std::shared_ptr<WsConn>& c, const FrameScript& script,
                                    const std::string& id, const std::string& sub) {
  using A = FrameScript::Answer;
  switch (script.answer) {
    case A::ok_false: send(c, frames::ok(id, false, script.message)); return;
    // An OK frame with two elements instead of four, to see how a client treats one that lacks its
    // verdict.
    case A::ok_id_only: send(c, "[\"OK\"," + json(id).dump() + "]"); return;
    case A::closed: send(c, frames::closed(sub, script.message)); return;
    case A::notice: send(c, frames::notice(script.message)); return;
    case A::none: return;
    case A::raw: {
      std::string text = script.message;
      for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"{id}", &id}, {"{sub}", &sub}}) {
        // The search goes on behind the inserted value, so an id that itself contains "{id}" is
        // not replaced again without end. A message of [\"OK\",\"{id}\",true,\"\"] gets the
        // event's id in place of the braces.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value->size()))
          text.replace(pos, key.size(), *value);
      }
      send(c, std::move(text));
      return;
    }
  }
}

void FakeRelay::Impl::on_auth(const std::shared_ptr<WsConn>& c, const json& msg) {
  if (msg.size() < 2 || !msg[1].is_object()) {
    send(c, frames::notice("invalid: AUTH needs an event object"));
    return;
  }
  auto parsed = nostr::event_from_json(msg[1].dump());
  const std::string id = msg[1].contains("id") && msg[1]["id"].is_string() ? msg[1]["id"].get<std::string>() : "";
  // Each refusal goes both to the notes, for the test, and to the client as an OK frame with
  // false.
  auto refuse = [&](const std::string& why) {
    note("AUTH refused: " + why);
    send(c, frames::ok(id, false, why));
  };
  if (!parsed) return refuse("invalid: " + parsed.error().message());
  // A scripted refusal wins over the checks below, so even a correct AUTH gets it.
  if (c->opening.refuse_auth) return refuse(*c->opening.refuse_auth);
  if (c->challenge.empty()) return refuse("invalid: no challenge was issued");

  // Clients send the relay URL as configured: compare host and port only.
  std::optional<std::string> relay;
  // No break, so the last relay tag counts.
  for (const auto& t : parsed->tags)
    if (t.size() >= 2 && t[0] == "relay") relay = t[1];
  if (!relay) return refuse("invalid: missing relay tag");
  auto url = platform::url::Url::parse(*relay);
  if (!url || (url->scheme() != "ws" && url->scheme() != "wss")) return refuse("invalid: relay tag is not a ws URL");
  const auto& host = url->host();
  // The loopback names are equal to each other, since a client may be configured with one and
  // reach the relay by another; their port must still be the relay's own.
  const bool host_ok = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == c->host;
  // Covers a client behind a proxy, whose host and port differ from the relay's but equal the Host
  // header it sent.
  const bool reached_as = !c->host_header.empty() && url->authority() == c->host_header;
  if (!reached_as && (!host_ok || url->port_or_default() != port))
    return refuse("invalid: relay tag names another relay");
  // The relay URL passed in is the client's own tag, as the lines above have already judged it.
  // This step checks the event against the challenge last issued and the time.
  if (auto v = nostr::nip42::verify_auth(*parsed, c->challenge, *relay, now()); !v)
    return refuse("invalid: " + v.error().message());

  // The optional owner attestation: ["auth", owner, conditions, signature].
  for (const auto& t : parsed->tags) {
    // Tags of other names are passed over. If several auth tags are present, one that does not
    // verify refuses the whole AUTH.
    if (t.empty() || t[0] != "auth") continue;
    auto agent = nostr::PublicKey::from_hex(parsed->pubkey);
    if (!agent) return refuse("invalid: bad pubkey");
    auto verified = tw_sdk::nip_oa::verify_auth_tag(json(t).dump(), *agent);
    if (!verified) return refuse("invalid: owner attestation: " + verified.error().message());
  }
  // Set after the last check, so a refusal halfway leaves the connection unauthenticated. The copy
  // in `authed` is for test threads.
  c->pubkey = parsed->pubkey;
  {
    Changing lock(*this);
    authed[c->id] = parsed->pubkey;
  }
  send(c, frames::ok(id, true, ""));
}

// Sends the event once for each subscription with a matching filter, the author's own connection
// included. It only queues and does not suspend, so `ws` cannot change during the loop.
void FakeRelay::Impl::fan_out(const nostr::Event& event, const std::string& event_json) {
  for (auto& [id, c] : ws) {
    for (const auto& [sub, filters] : c->subs) {
      bool hit = false;
      for (const auto& q : filters) {
        if (!nostr::matches(q.filter, event)) continue;
        if (q.search) {
          // A search term must occur in the content, with ASCII letters compared regardless of
          // case: "Hello World" is found by "WORLD". A miss goes on to the next filter.
          std::string a = event.content, b = *q.search;
          for (auto* s : {&a, &b})
            for (auto& ch : *s)
              if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
          if (a.find(b) == std::string::npos) continue;
        }
        hit = true;
        // One match is enough; going on would send the event twice to the same subscription.
        break;
      }
      if (hit) send(c, frames::event(sub, event_json));
    }
  }
}

void FakeRelay::Impl::inject_now(const Injection& inj, std::uint64_t connection) {
  // Collects the connections first and holds them, so acting on one does not depend on the map
  // staying as it is. An unknown id gives an empty list, and nothing happens.
  std::vector<std::shared_ptr<WsConn>> targets;
  for (auto& [id, c] : ws)
    if (connection == 0 || id == connection) targets.push_back(c);
  for (auto& c : targets) {
    switch (inj.kind) {
      case Injection::Kind::text: {
        // Only a frame that names AUTH near its start is read: tests inject
        // frames of megabytes, sent as they are.
        if (std::string_view(inj.text).substr(0, 64).find("\"AUTH\"") != std::string_view::npos) {
          auto msg = json::parse(inj.text, nullptr, false);
          if (msg.is_array() && msg.size() >= 2 && msg[0] == "AUTH" && msg[1].is_string())
            c->challenge = msg[1].get<std::string>();  // a mid-session challenge replaces the old one
        }
        send(c, inj.text);
        break;
      }
      case Injection::Kind::close:
        // Logged here because push() does not log, unlike send().
        log_frame(c->id, false, "<close " + std::to_string(inj.code) + " " + inj.reason + ">");
        push(c, {Injection::Kind::close, inj.reason, inj.code});
        break;
      case Injection::Kind::drop:
        // Acts at once and not through the outbox, so frames still queued are lost, as with a
        // broken line. Both coroutines are woken to find the connection closed.
        c->session.drop();
        c->closed = true;
        c->wake.cancel();
        c->park.cancel();
        break;
      case Injection::Kind::stop_reading:
        // The reader has a read pending already, so the stop takes effect after the frame that
        // read returns.
        c->stop_after_next = true;
        break;
      case Injection::Kind::ping:
        // The writer logs it at the moment of sending, which gives the round trip its start.
        push(c, {Injection::Kind::ping, inj.text});
        break;
    }
  }
}

// Must run on the io thread. The flag comes first, so a coroutine woken here, or one about to
// wait, sees that the relay is ending.
void FakeRelay::Impl::shutdown() {
  shutting_down = true;
  for (auto& [id, c] : ws) {
    c->closed = true;
    c->session.drop();
    c->wake.cancel();
    c->park.cancel();
  }
  for (const auto& t : timers) t->cancel();
}

// ---------------------------------------------------------------------------
// Admin controls over HTTP (for the tw-fake-relay program).

namespace {

// Keys left out keep these defaults. A value of the wrong type throws, and admin() answers that
// with a 400.
Fault fault_from_json(const json& j) {
  Fault f;
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.websocket_upgrade = j.value("websocket_upgrade", false);
  f.times = j.value("times", std::size_t{1});
  f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  // Set only if present, since no status means that the request is served normally, which no
  // number could say.
  if (j.contains("status")) f.status = j.at("status").get<unsigned>();
  f.body = j.value("body", "");
  f.content_type = j.value("content_type", "application/json");
  f.drop = j.value("drop", false);
  f.serve_before_drop = j.value("serve_before_drop", false);
  f.answer_on_arrival = j.value("answer_on_arrival", false);
  f.cut_body = j.value("cut_body", false);
  if (j.contains("accepted")) f.accepted = j.at("accepted").get<bool>();
  f.message = j.value("message", "");
  if (j.contains("query_kind")) f.query_kind = j.at("query_kind").get<std::uint16_t>();
  f.skip = j.value("skip", std::size_t{0});
  f.host = j.value("host", "");
  f.body_holds = j.value("body_holds", "");
  // A list of pairs and not an object, so a header name can be repeated and the order is kept.
  if (auto h = j.find("headers"); h != j.end())
    for (const auto& pair : *h) f.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return f;
}

// Authentication is required unless the request says otherwise, and the optional members stay
// empty when their keys are absent.
Opening opening_from_json(const json& j) {
  Opening o;
  o.send_challenge = j.value("send_challenge", true);
  if (j.contains("challenge")) o.challenge = j.at("challenge").get<std::string>();
  o.challenge_size = j.value("challenge_size", std::size_t{32});
  if (j.contains("before_challenge")) o.before_challenge = j.at("before_challenge").get<std::vector<std::string>>();
  if (j.contains("refuse_auth")) o.refuse_auth = j.at("refuse_auth").get<std::string>();
  o.require_auth = j.value("require_auth", true);
  if (j.contains("stop_reading_after")) o.stop_reading_after = j.at("stop_reading_after").get<std::size_t>();
  return o;
}

// An unknown frame or answer name throws instead of falling back, so a misspelt script is reported
// to whoever sent it.
FrameScript frame_script_from_json(const json& j) {
  FrameScript f;
  const std::string frame = j.value("frame", "EVENT");
  if (frame == "EVENT") f.frame = FrameScript::Frame::event;
  else if (frame == "REQ") f.frame = FrameScript::Frame::req;
  else throw std::invalid_argument("unknown script frame: " + frame);
  if (j.contains("kind")) f.kind = j.at("kind").get<std::uint16_t>();
  f.sub_prefix = j.value("sub_prefix", "");
  f.times = j.value("times", std::size_t{1});
  const std::string answer = j.value("answer", "ok_false");
  using A = FrameScript::Answer;
  // Built once, at the first call, and only read after that.
  static const std::map<std::string, A> kAnswers = {{"ok_false", A::ok_false}, {"ok_id_only", A::ok_id_only},
                                                    {"closed", A::closed},     {"notice", A::notice},
                                                    {"none", A::none},         {"raw", A::raw}};
  auto it = kAnswers.find(answer);
  if (it == kAnswers.end()) throw std::invalid_argument("unknown script answer: " + answer);
  f.answer = it->second;
  f.message = j.value("message", "");
  return f;
}

Injection injection_from_json(const json& j) {
  Injection i;
  const std::string kind = j.value("kind", "text");
  if (kind == "text") i.kind = Injection::Kind::text;
  else if (kind == "close") i.kind = Injection::Kind::close;
  else if (kind == "drop") i.kind = Injection::Kind::drop;
  else if (kind == "stop_reading") i.kind = Injection::Kind::stop_reading;
  else if (kind == "ping") i.kind = Injection::Kind::ping;
  else throw std::invalid_argument("unknown injection kind: " + kind);
  i.text = j.value("text", "");
  i.code = j.value("code", std::uint16_t{1000});
  i.reason = j.value("reason", "");
  return i;
}

json request_to_json(const LoggedRequest& r) {
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"connection", r.connection}, {"method", r.method},   {"target", r.target},
          {"headers", headers},         {"body", r.body},       {"websocket_upgrade", r.websocket_upgrade},
          {"status", r.status}};
}

}  // namespace

// Mirrors the FakeRelay methods for a program that controls the relay over HTTP. One lock covers
// the whole command, except for those that act on connections.
hs::Response FakeRelay::Impl::admin(const hs::Request& req) {
  // Cuts off "/_admin/", which is eight characters.
  const std::string what(req.path().substr(8));
  try {
    const json body = req.body.empty() ? json::object() : json::parse(req.body);
    auto done = [] { return hs::Response::json(200, R"({"ok":true})"); };
    // A unique_lock, because inject and drop must let it go before their work.
    std::unique_lock lock(mu);
    if (what == "seed") {
      // Takes a list of events or a single one.
      const json list = body.is_array() ? body : json::array({body});
      for (const auto& e : list) store.seed(e);
      return done();
    }
    if (what == "events") {
      std::string out = "[";
      for (const auto* e : store.all()) out += (out.size() > 1 ? "," : "") + e->json;
      return hs::Response::json(200, out + "]");
    }
    if (what == "clear") {
      store.clear();
      return done();
    }
    if (what == "fault") {
      faults.push_back(fault_from_json(body));
      return done();
    }
    if (what == "clear_faults") {
      faults.clear();
      return done();
    }
    if (what == "script") {
      auto script = frame_script_from_json(body);
      // A script without uses is dropped, since take_script() lowers the count before testing it
      // for zero.
      if (script.times > 0) frame_scripts.push_back(std::move(script));
      return done();
    }
    if (what == "clear_scripts") {
      frame_scripts.clear();
      return done();
    }
    if (what == "route") {
      Route r{body.at("method").get<std::string>(), body.at("path").get<std::string>(), body.value("status", 200u),
              body.value("body", ""), body.value("content_type", "application/json"), body.value("signed", true), {}};
      if (auto h = body.find("headers"); h != body.end())
        for (const auto& pair : *h) r.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      routes.push_back(std::move(r));
      return done();
    }
    if (what == "caps") {
      // Starts from the defaults, so each call describes the whole setting and a key left out does
      // not keep its earlier value. A null stands for no limit.
      caps = QueryCaps{};
      if (body.contains("max_limit") && !body["max_limit"].is_null()) caps.max_limit = body["max_limit"].get<std::uint64_t>();
      if (body.contains("default_limit") && !body["default_limit"].is_null())
        caps.default_limit = body["default_limit"].get<std::uint64_t>();
      caps.websocket = body.value("websocket", true);
      caps.rest = body.value("rest", true);
      caps.before_id = body.value("before_id", true);
      return done();
    }
    if (what == "endless") {
      endless = EndlessPages{};
      if (body.contains("kind") && !body["kind"].is_null()) endless.kind = body["kind"].get<std::uint16_t>();
      endless.page = body.value("page", std::size_t{100});
      return done();
    }
    if (what == "rate_limit") {
      rate_limit = RateLimit{};
      rate_limit.requests = body.value("requests", std::size_t{0});
      rate_limit.window = std::chrono::seconds(body.value("window_secs", std::int64_t{10}));
      rate_limit.http_date = body.value("http_date", false);
      // Forgets what has been counted, so the new limit starts with a full allowance for each key.
      rate_windows.clear();
      return done();
    }
    if (what == "info") {
      info_extras = body.dump();
      return done();
    }
    if (what == "resource") {
      resources.emplace_back(body.at("prefix").get<std::string>(), body.at("body").get<std::string>());
      return done();
    }
    if (what == "media") {
      auto bytes = platform::base64::decode_to_string(body.at("base64").get<std::string>());
      if (!bytes) throw std::invalid_argument("base64: " + bytes.error().message());
      // Stored under the name as given, without checking it against a hash, so thumbnails and
      // altered bytes can be served.
      media[body.at("name").get<std::string>()] = {*bytes, body.value("content_type", "application/octet-stream")};
      return done();
    }
    if (what == "opening") {
      // With "default" the opening stays for all connections that find the queue empty; without
      // it, it serves one connection.
      if (body.value("default", false)) default_opening = opening_from_json(body);
      else openings.push_back(opening_from_json(body));
      return done();
    }
    if (what == "inject") {
      auto inj = injection_from_json(body);
      const std::uint64_t conn = body.value("connection", std::uint64_t{0});
      // inject_now() logs frames under mu, so keeping the lock here would block this thread on
      // itself. The handler is already on the io thread, so it can call it directly.
      lock.unlock();
      inject_now(inj, conn);
      return done();
    }
    if (what == "drop") {
      lock.unlock();
      inject_now(Injection{Injection::Kind::drop}, 0);
      return done();
    }
    if (what == "connections") {
      json ids = json::array();
      for (auto id : open_ws) {
        // An open connection without an entry has not authenticated and is listed with null.
        auto it = authed.find(id);
        ids.push_back({{"connection", id}, {"pubkey", it == authed.end() ? json(nullptr) : json(it->second)}});
      }
      return hs::Response::json(200, ids.dump());
    }
    if (what == "log") {
      json out = {{"requests", json::array()}, {"frames", json::array()}, {"notes", notes}, {"pings", json::array()}};
      for (const auto& p : pings)
        out["pings"].push_back({{"connection", p.connection},
                                {"payload", p.payload},
                                {"sent_ns", p.sent_ns},
                                {"answered_ns", p.answered_ns ? json(*p.answered_ns) : json(nullptr)}});
      for (const auto& r : requests) out["requests"].push_back(request_to_json(r));
      for (const auto& f : frames)
        out["frames"].push_back({{"connection", f.connection}, {"incoming", f.incoming}, {"text", f.text}});
      // Upload bodies are binary: shown with U+FFFD where they are no UTF-8.
      return hs::Response::json(200, out.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (what == "clear_log") {
      requests.clear();
      // Tells requests still waiting for their answer that their index is no longer valid.
      ++requests_cleared;
      frames.clear();
      notes.clear();
      pings.clear();
      return done();
    }
    if (what == "self") return hs::Response::json(200, json{{"pubkey", self_key->public_key_hex()}}.dump());
    return hs::Response::json(404, error_json("unknown admin control: " + what));
  } catch (const std::exception& e) {
    // Covers malformed JSON, missing keys, wrong types and unknown names alike, with the
    // exception's text as the reason.
    return hs::Response::json(400, error_json(std::string("bad admin request: ") + e.what()));
  }
}

// ---------------------------------------------------------------------------

FakeRelay::FakeRelay(FakeRelayOptions options) : impl_(std::make_unique<Impl>()) {
  auto& im = *impl_;
  im.options = std::move(options);
  if (im.options.self_secret_hex) {
    // A key that does not parse stops the construction before a server exists.
    auto key = nostr::SecretKey::parse(*im.options.self_secret_hex);
    if (!key) throw std::runtime_error("fake relay: bad self key");
    im.self_key = *key;
  } else {
    im.self_key = nostr::SecretKey::generate();
  }
  im.info_extras = im.options.info_extras;
  im.store.set_newest_arrival_wins_ties(im.options.newest_arrival_wins_ties);
  hs::Options o;
  o.address = "127.0.0.1";
  // The port asked for; the one in use is read back from the server below.
  o.port = im.options.port;
  o.max_body_bytes = im.options.max_body_bytes;
  // TLS needs both files. With just one of them the relay serves plain HTTP.
  if (im.options.tls_certificate_file && im.options.tls_private_key_file) {
    o.tls = hs::TlsIdentity{*im.options.tls_certificate_file, *im.options.tls_private_key_file};
    im.tls = true;
  }
  // The handlers keep this plain pointer. It stays valid because Impl lives on the heap, and the
  // destructor stops the server before Impl is freed.
  Impl* p = impl_.get();
  o.on_websocket = [p](hs::Request req, hs::WsSession s) { return p->on_websocket(std::move(req), std::move(s)); };
  auto server = hs::ServerThread::start(std::move(o), [p](hs::Request req) { return p->handle(std::move(req)); });
  if (!server) throw std::runtime_error("fake relay: " + server.error());
  im.port = server->port();
  im.server.emplace(std::move(*server));
}

// Ends the waiting coroutines on their own thread first and waits for that, then stops the server.
// The lambda may use references to locals because of that wait.
FakeRelay::~FakeRelay() {
  auto& im = *impl_;
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(im.server->executor(), [&] {
    im.shutdown();
    done.set_value();
  });
  fut.wait();
  im.server->stop();
}

std::uint16_t FakeRelay::port() const { return impl_->port; }
std::string FakeRelay::http_url() const { return impl_->http_base(); }
std::string FakeRelay::ws_url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeRelay::self_pubkey() const { return impl_->self_key->public_key_hex(); }

void FakeRelay::seed(const nostr::Event& event) { seed_raw(nostr::to_json(event)); }
void FakeRelay::seed_raw(std::string json_object) {
  // Parsed before the lock is taken; text that is no JSON throws to the test.
  auto j = json::parse(json_object);
  std::lock_guard lock(impl_->mu);
  impl_->store.seed(std::move(j));
}
std::vector<std::string> FakeRelay::stored() const {
  std::lock_guard lock(impl_->mu);
  // Returns copies, so the list stays valid when the store changes afterwards.
  std::vector<std::string> out;
  for (const auto* e : impl_->store.all()) out.push_back(e->json);
  return out;
}
void FakeRelay::clear_store() {
  std::lock_guard lock(impl_->mu);
  impl_->store.clear();
}
void FakeRelay::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  // handle() lowers the count before testing it for zero, so a fault without uses must not enter
  // the queue.
  if (fault.times == 0) return;
  impl_->faults.push_back(std::move(fault));
}
void FakeRelay::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}
void FakeRelay::clear_routes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}
void FakeRelay::add_route(Route route) {
  std::lock_guard lock(impl_->mu);
  // Goes to the end, where it overrides an earlier route for the same method and path.
  impl_->routes.push_back(std::move(route));
}
void FakeRelay::set_query_caps(QueryCaps caps) {
  std::lock_guard lock(impl_->mu);
  impl_->caps = caps;
}
void FakeRelay::set_endless_pages(EndlessPages endless) {
  std::lock_guard lock(impl_->mu);
  impl_->endless = endless;
}
void FakeRelay::set_rate_limit(RateLimit limit) {
  std::lock_guard lock(impl_->mu);
  impl_->rate_limit = limit;
  // Requests made under the former limit no longer count.
  impl_->rate_windows.clear();
}
void FakeRelay::set_info_extras(std::string json_object) {
  std::lock_guard lock(impl_->mu);
  impl_->info_extras = std::move(json_object);
}
void FakeRelay::set_resource(std::string path_prefix, std::string body) {
  std::lock_guard lock(impl_->mu);
  // Added and not replaced: the later of two fitting prefixes wins, so a second call for the same
  // path changes its answer.
  impl_->resources.emplace_back(std::move(path_prefix), std::move(body));
}
void FakeRelay::put_media(std::string name, std::string bytes, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->media[std::move(name)] = {std::move(bytes), std::move(content_type)};
}
void FakeRelay::add_frame_script(FrameScript script) {
  std::lock_guard lock(impl_->mu);
  if (script.times == 0) return;
  impl_->frame_scripts.push_back(std::move(script));
}
void FakeRelay::clear_frame_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->frame_scripts.clear();
}
void FakeRelay::push_opening(Opening opening) {
  std::lock_guard lock(impl_->mu);
  impl_->openings.push_back(std::move(opening));
}
void FakeRelay::set_default_opening(Opening opening) {
  std::lock_guard lock(impl_->mu);
  impl_->default_opening = std::move(opening);
}
std::vector<std::uint64_t> FakeRelay::connections() const {
  std::lock_guard lock(impl_->mu);
  // In ascending order, which is the order in which the connection numbers were given out.
  return {impl_->open_ws.begin(), impl_->open_ws.end()};
}
void FakeRelay::inject(Injection injection, std::uint64_t connection) {
  // Applied on the io thread before returning, so that what the test sends
  // next is seen after it.
  Impl* p = impl_.get();
  // Waits for the io thread, so a call from that thread itself would not return. Taking the locals
  // by reference relies on the same wait.
  std::promise<void> done;
  auto applied = done.get_future();
  asio::post(p->server->executor(), [p, &injection, connection, &done] {
    p->inject_now(injection, connection);
    done.set_value();
  });
  applied.wait();
}
void FakeRelay::release_held() {
  Impl* p = impl_.get();
  std::promise<void> done;
  auto released = done.get_future();
  asio::post(p->server->executor(), [p, &done] {
    // Opens the gates closed at this moment; a request held afterwards waits for the next call.
    // The coroutines take their gates out of `timers` themselves.
    for (const auto& gate : p->held) gate->cancel();
    p->held.clear();
    done.set_value();
  });
  released.wait();
}
void FakeRelay::drop_connections() { inject(Injection{Injection::Kind::drop}, 0); }
std::optional<std::string> FakeRelay::authenticated_pubkey(std::uint64_t connection) const {
  std::lock_guard lock(impl_->mu);
  // Also answers for a connection that has closed; one that has not authenticated gives nothing.
  auto it = impl_->authed.find(connection);
  if (it == impl_->authed.end()) return std::nullopt;
  return it->second;
}
std::vector<LoggedRequest> FakeRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<LoggedFrame> FakeRelay::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<LoggedPing> FakeRelay::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}
std::vector<std::string> FakeRelay::notes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notes;
}
void FakeRelay::clear_logs() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  // Without this a late answer would mark whichever request now has its old index.
  ++impl_->requests_cleared;
  impl_->frames.clear();
  impl_->notes.clear();
  impl_->pings.clear();
}
bool FakeRelay::wait_until(const std::function<bool(const FakeRelay&)>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Impl& impl = *impl_;
  for (;;) {
    // The version is read before the predicate runs. A change during the predicate then makes the
    // versions differ, and the wait below returns at once instead of sleeping through it.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl.change_mu);
      seen = impl.version;
    }
    // Called with no lock held, because the predicate reads the relay through methods that lock
    // mu.
    if (pred(*this)) return true;
    std::unique_lock lock(impl.change_mu);
    // At the deadline the predicate gets one last look, so its result and not the timeout decides
    // what is returned.
    if (!impl.changed.wait_until(lock, deadline, [&] { return impl.version != seen; })) return pred(*this);
  }
}

}  // namespace tw_test
