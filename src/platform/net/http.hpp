#pragma once
// HTTP client on libcurl.
//
// `Client` drives libcurl's multi interface from the Asio io thread: curl's
// sockets are watched with Asio descriptors and its timeouts with one steady
// timer, so any number of requests in flight occupy no thread. `send` returns
// once the status line and headers of the final response are in; the body is
// then pulled chunk by chunk (the transfer is paused while nobody asks for
// more). Destroying a `Response`, or cancelling the coroutine awaiting
// `send`/`chunk`, removes the transfer from curl at once.
//
// `BlockingClient` is the synchronous form for one-shot programs (curl easy).
//
// Both classify failures the same way (`Error`): build (the request was
// never made: never worth retrying), connect, timeout (with the phase it
// hit), send, body, decode, redirect, status; connect and timeout combine.
// A failure after the answer's headers keeps the answer's status.
//
// One request on the wire per call: neither client sends a request again by
// itself (curl would, on a kept-alive connection that died), so the callers'
// retry rules count every attempt the peer may have seen. Kept-alive
// connections are reused by every request, writes included.
//
// `Client` holds a bounded pool per origin (scheme, host and port) unless
// its options lift the cap: at most
// `max_connections_per_origin` transfers run at once, as browsers and
// curl's own host limit do; further requests wait their turn in order, and
// their time limits start when they go out, so a burst is served behind the
// pool instead of timing out in the queue (curl's own host limit would
// count the wait against CURLOPT_TIMEOUT). A caller's own time limit, when
// it wraps `send`, covers the wait too. Requests to other origins, and
// one-shot programs' BlockingClient, are not held back.
//
// A request that carries a credential (any header but the plain ones such
// as Accept or Content-Type, or a user in the URL) or a body follows
// redirects only within its origin (same scheme, host and port); another
// redirect of it fails (flag redirect, status_code() the redirect's status)
// before anything reaches the other server. Other requests follow redirects
// as configured.
//
// Neither client sends a User-Agent unless one is configured. Proxy
// variables (http_proxy, https_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) are
// honoured unless `use_env_proxy` is false. TLS trusts what the WebSocket
// code trusts and checks names the same way (platform/net/tls_trust.hpp):
// the system's store, SSL_CERT_FILE and SSL_CERT_DIR.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// An HTTP date (RFC 9110's three forms, read by curl's date parser); nullopt
// when the text is not one.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// Standard reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(unsigned status);
// "404 Not Found", or "599 <unknown status code>" without a standard phrase.
std::string status_text(unsigned status);

enum class TimeoutPhase {
  none,
  connecting,           // before the connection (TCP, proxy, TLS) was ready
  waiting_for_headers,  // request sent (or sending), response headers not complete
  reading_body,         // headers delivered, body not finished
};
std::string_view to_string(TimeoutPhase phase);

class Error {
 public:
  enum Flag : unsigned {
    build = 1u << 0,     // the request could not be made (bad URL, header, option)
    connect = 1u << 1,   // no connection (DNS, TCP, proxy, TLS handshake)
    timeout = 1u << 2,   // a time limit passed (see timeout_phase)
    send = 1u << 3,      // failure while sending the request / awaiting the response
    body = 1u << 4,      // failure while reading the response body (size cap included)
    decode = 1u << 5,    // the body could not be decoded
    // redirect loop or limit, or a redirect not followed because a request
    // with credentials or a body leaves its origin only for its origin
    // (status_code() is then the redirect's status)
    redirect = 1u << 6,
    status = 1u << 7,    // a status the caller treats as an error
    // not sent: the request's `may_send` said no when it was about to go
    // out (the connection made, nothing of the request written)
    withheld = 1u << 8,
  };

  Error() = default;

  unsigned flags() const { return flags_; }
  bool has(Flag f) const { return (flags_ & f) != 0; }
  bool is_build() const { return has(build); }
  bool is_connect() const { return has(connect); }
  bool is_timeout() const { return has(timeout); }
  bool is_send() const { return has(send); }
  bool is_body() const { return has(body); }
  bool is_decode() const { return has(decode); }
  bool is_redirect() const { return has(redirect); }
  bool is_status() const { return has(status); }
  bool is_withheld() const { return has(withheld); }
  // A body refused under a size cap (flag body): declared_length() is set
  // when the Content-Length announced it before any byte was read.
  bool is_too_large() const { return too_large_; }
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }

  TimeoutPhase timeout_phase() const { return phase_; }
  // The answer's status: for a status error, for a refused redirect, and for
  // a failure after the answer's status line and headers were in (see
  // is_body_lost).
  std::optional<unsigned> status_code() const { return status_; }
  // The answer's status and headers came, its body did not (cut short,
  // stalled past the time limit, over a size cap, undecodable): the status
  // stands and the caller decides what a lost body means for it.
  bool is_body_lost() const { return !has(status) && !has(redirect) && status_.has_value(); }
  void set_answer_status(unsigned code) { status_ = code; }
  const std::string& url() const { return url_; }

  // Display text of this error alone, e.g. "error sending request for url (http://h/)".
  const std::string& message() const { return message_; }
  // Underlying causes, nearest first.
  const std::vector<std::string>& causes() const { return causes_; }
  // message(), then ": " and each cause whose text does not already occur in
  // the text built so far.
  std::string chain_text() const;

  // For layers above that read and decode bodies themselves.
  static Error make_build(std::string url, std::string cause);
  static Error make_decode(std::string url, std::string cause);
  static Error make_body(std::string url, std::string cause);
  static Error make_status(std::string url, unsigned status);
  static Error make_too_large(std::string url, std::size_t cap,
                              std::optional<std::uint64_t> declared);

  // Used by the transports.
  Error(unsigned flags, std::string url, std::string message, std::vector<std::string> causes,
        TimeoutPhase phase = TimeoutPhase::none)
      : flags_(flags), phase_(phase), url_(std::move(url)), message_(std::move(message)),
        causes_(std::move(causes)) {}

 private:
  unsigned flags_ = 0;
  TimeoutPhase phase_ = TimeoutPhase::none;
  std::optional<unsigned> status_;
  bool too_large_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::string url_;
  std::string message_;
  std::vector<std::string> causes_;
};

struct ClientOptions {
  // Time to establish the connection (TCP, proxy, TLS). None: curl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Whole exchange, from connecting to the last body byte. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;
  unsigned max_redirects = 10;
  std::optional<std::string> user_agent;  // no User-Agent header unless set
  // A PEM file of extra trusted CAs, added to the common store (tests).
  std::optional<std::string> extra_ca_file;
  bool use_env_proxy = true;
  // Transfers at once per origin; the rest wait in order (at least 1).
  // None: no cap, for a client whose requests must never wait behind each
  // other (each its own long call, as a model call of one session is).
  std::optional<std::size_t> max_connections_per_origin = 6;
};

// Not an aggregate on purpose: g++ 12 mis-destroys aggregate temporaries
// built inside a co_await expression (`co_await c.send({.url = u})` frees a
// bad pointer), so requests are made with the constructors and setters.
struct Request {
  Request() = default;
  Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}
  static Request get(std::string url_) { return Request("GET", std::move(url_)); }
  static Request post(std::string url_, std::string body_) {
    Request r("POST", std::move(url_));
    r.body = std::move(body_);
    return r;
  }

  Request& header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Request&& header(std::string name, std::string value) && { return std::move(header(std::move(name), std::move(value))); }
  Request& with_body(std::string b) & {
    body = std::move(b);
    return *this;
  }
  Request&& with_body(std::string b) && { return std::move(with_body(std::move(b))); }
  Request& with_timeout(std::chrono::milliseconds t) & {
    timeout = t;
    return *this;
  }
  Request&& with_timeout(std::chrono::milliseconds t) && { return std::move(with_timeout(t)); }
  Request& with_redirects(bool follow) & {
    follow_redirects = follow;
    return *this;
  }
  Request&& with_redirects(bool follow) && { return std::move(with_redirects(follow)); }

  // A body shared with the caller instead of `body`: sent without being
  // copied, so repeated attempts of a large upload share one buffer.
  Request& with_shared_body(std::shared_ptr<const std::string> b) & {
    shared_body = std::move(b);
    return *this;
  }
  // The bytes to send: the shared body when set, else `body`.
  std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::shared_ptr<const std::string> shared_body;
  // Per-request overrides of the client's settings.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<bool> follow_redirects;
  // A request that may wait (marks a page shows, not answers a caller
  // waits for): in its origin's pool it goes out only when no other
  // request waits, and such requests together hold at most two thirds of
  // the pool's places, so the others always find one soon. Its time limit
  // still starts only when it goes out.
  bool background = false;
  // Asked when the request's turn comes, before any connection is used for
  // it (for the async client: once it has its place in its origin's pool):
  // false, and it leaves at once as `Error::withheld`, the pool's place
  // passed on and no connection touched. For a request that may stop being
  // wanted while it waits its turn (a mark whose removal came). Unset:
  // always goes on.
  std::function<bool()> may_start;
  // Headers made when the request's turn comes (after may_start), added to
  // `headers`: a signature whose time must be the sending's, however long
  // the request waited for its place.
  std::function<Headers()> start_headers;
  // Asked at the last moment before each request of the transfer is
  // written (after the connection, its TLS included, is made): false, and
  // nothing is sent and the transfer fails as `Error::withheld`. For a
  // request that must reach the peer by a deadline or not at all; called
  // on the transfer's thread. Unset: always sent.
  std::function<bool()> may_send;
};

namespace detail {
struct ClientImpl;
struct Transfer;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // removes the transfer if the body was not read to its end

  unsigned status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;
  // Declared Content-Length, when the header is present and a valid number.
  std::optional<std::uint64_t> content_length() const;
  // The URL of the final response (after redirects).
  const std::string& url() const;

  // Next piece of the body; nullopt once the body is complete. Its failures
  // carry status() (is_body_lost).
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> chunk();
  // The whole body, refused unread when the declared Content-Length exceeds
  // `max_bytes`, and refused as soon as the running total would exceed it.
  boost::asio::awaitable<std::expected<std::string, Error>> read_body(std::size_t max_bytes);
  // Error with the status flag for 4xx/5xx ("HTTP status client error (...)"); nullopt otherwise.
  std::optional<Error> status_error() const;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  std::shared_ptr<detail::Transfer> t_;
};

// A shared handle (copies share the transfers and the connection cache);
// used from the thread that runs its executor.
class Client {
 public:
  // Runs every transfer on `executor` (one io thread).
  static std::expected<Client, Error> create(boost::asio::any_io_executor executor,
                                             ClientOptions options = {});

  boost::asio::awaitable<std::expected<Response, Error>> send(Request request);

  // Transfers currently handed to curl (for diagnostics and tests).
  std::size_t active_transfers() const;
  // Requests waiting for a free place in their origin's pool.
  std::size_t queued_requests() const;
  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ClientImpl> impl_;
};

// A whole response of the synchronous client.
struct FullResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
  std::string url;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  std::optional<Error> status_error() const;
};

class BlockingClient {
 public:
  static std::expected<BlockingClient, Error> create(ClientOptions options = {});
  BlockingClient(BlockingClient&&) noexcept;
  BlockingClient& operator=(BlockingClient&&) noexcept;
  ~BlockingClient();

  // Sends and reads the whole body, refused (flag body, is_too_large) when
  // it would exceed `max_body_bytes`: first from Content-Length, unread.
  // A body lost after the headers fails with is_body_lost() and the status.
  std::expected<FullResponse, Error> send(const Request& request,
                                          std::size_t max_body_bytes = 64u << 20);

 private:
  struct Impl;
  explicit BlockingClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
