#include "platform/net/http.hpp"

#include "platform/net/http_curl.hpp"
#include "platform/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace asio = boost::asio;

namespace platform::http {

namespace {
// Origins whose pool's connections are kept alive together.
constexpr std::size_t kOriginsKeptAlive = 4;
}  // namespace

// ---------------------------------------------------------------------------
// Async client: curl multi on the io thread.

namespace detail {

struct SockState {
  explicit SockState(const asio::any_io_executor& ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
  int what = 0;
  bool reading = false;
  bool writing = false;
  std::uint64_t generation = 0;
};

// A request waiting for a place in its origin's pool.
struct PlaceWaiter {
  PlaceWaiter(const asio::any_io_executor& ex, bool bg)
      : wake(ex, asio::steady_timer::time_point::max()), background(bg) {}
  asio::steady_timer wake;
  bool background = false;
  bool granted = false;
};

// One origin's pool: places held by running transfers (or granted to a
// waiter on its way) and the requests waiting in order, the background
// ones (Request::background) behind all others.
struct OriginPool {
  std::size_t taken = 0;
  std::size_t background_taken = 0;
  std::deque<std::shared_ptr<PlaceWaiter>> queue;
  std::deque<std::shared_ptr<PlaceWaiter>> background_queue;
  bool idle() const { return taken == 0 && queue.empty() && background_queue.empty(); }
};

struct ClientImpl : std::enable_shared_from_this<ClientImpl> {
  ClientImpl(asio::any_io_executor ex, ClientOptions o)
      : executor(std::move(ex)), timer(executor), options(std::move(o)) {}
  ~ClientImpl() {
    timer.cancel();
    if (multi) curl_multi_cleanup(multi);  // closes cached connections through on_close
    // Whatever is left was closed by curl without telling us: only forget it.
    for (auto& [fd, st] : sockets) st->sd.release();
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<int, std::unique_ptr<SockState>> sockets;
  std::uint64_t next_generation = 1;
  std::size_t active = 0;
  std::unordered_map<std::string, OriginPool> origins;

  std::size_t pool_size() const {
    if (!options.max_connections_per_origin) return std::numeric_limits<std::size_t>::max();
    return std::max<std::size_t>(1, *options.max_connections_per_origin);
  }
  // Places background requests may hold at once: all but a third of the
  // pool (at least one kept free of them when the pool has two), so a
  // flood of them leaves the others a connection to go out on at once.
  std::size_t background_size() const {
    const std::size_t size = pool_size();
    if (size == std::numeric_limits<std::size_t>::max()) return size;
    return size < 2 ? size : size - std::max<std::size_t>(1, size / 3);
  }
  bool has_room(const OriginPool& pool, bool background) const {
    if (pool.taken >= pool_size()) return false;
    return !background || pool.background_taken < background_size();
  }
  // A place is free when the pool has room and nobody waits before us
  // (for a background request: nobody at all).
  bool try_take(const std::string& origin, bool background) {
    auto& pool = origins[origin];
    if (!has_room(pool, background) || !pool.queue.empty()) return false;
    if (background && !pool.background_queue.empty()) return false;
    ++pool.taken;
    if (background) ++pool.background_taken;
    return true;
  }
  // A transfer of `origin` ended: its place goes to the first waiter, a
  // background one only when no other waits.
  void give_back(const std::string& origin, bool background) {
    auto it = origins.find(origin);
    if (it == origins.end()) return;
    auto& pool = it->second;
    if (pool.taken > 0) --pool.taken;
    if (background && pool.background_taken > 0) --pool.background_taken;
    auto grant = [&](std::deque<std::shared_ptr<PlaceWaiter>>& queue, bool bg) {
      while (!queue.empty() && has_room(pool, bg)) {
        auto w = std::move(queue.front());
        queue.pop_front();
        w->granted = true;
        ++pool.taken;
        if (bg) ++pool.background_taken;
        w->wake.cancel();
      }
    };
    grant(pool.queue, false);
    if (pool.queue.empty()) grant(pool.background_queue, true);
    if (pool.idle()) origins.erase(it);
  }
  void give_back_nothing(const std::string& origin) {
    auto it = origins.find(origin);
    if (it != origins.end() && it->second.idle()) origins.erase(it);
  }

  void arm(int fd, SockState& st);
  void on_ready(int fd, std::uint64_t generation, int flag, boost::system::error_code ec);
  void check_done();
  void forget_socket(int fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    it->second->sd.release();  // cancels waits, leaves the fd to curl
    sockets.erase(it);
  }

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int timer_cb(CURLM*, long timeout_ms, void* userp);
  static int close_cb(void* clientp, curl_socket_t s);
};

struct Transfer {
  Transfer(std::shared_ptr<ClientImpl> c, std::string u, std::string o)
      : client(std::move(c)), wake(client->executor), state(std::move(u)), origin(std::move(o)) {}
  ~Transfer() {
    detach();
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::shared_ptr<ClientImpl> client;
  asio::steady_timer wake;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl::TransferState state;
  bool attached = false;
  bool done = false;
  bool paused = false;
  bool want_chunk = false;
  bool have_chunk = false;
  CURLcode result = CURLE_OK;
  std::string chunk;
  std::shared_ptr<const std::string> shared_body;  // read in place by curl
  std::string origin;  // its place in the pool, held while attached
  bool background = false;

  void notify() { wake.cancel(); }
  void detach() {
    if (!attached) return;
    attached = false;
    curl_multi_remove_handle(client->multi, easy);
    --client->active;
    client->give_back(origin, background);
  }

  static size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (t->state.on_header_line(std::string_view(data, len))) t->notify();
    if (t->state.redirect_refused()) return 0;  // ends the transfer before it goes elsewhere
    return len;
  }
  static size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (!t->state.headers_done) {
      t->state.headers_done = true;  // body without a recognised final header block
      t->notify();
    }
    if (!t->want_chunk || t->have_chunk) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps the data until we unpause
    }
    t->chunk.assign(data, len);
    t->have_chunk = true;
    t->want_chunk = false;
    t->notify();
    return len;
  }
};

void ClientImpl::arm(int fd, SockState& st) {
  std::weak_ptr<ClientImpl> weak = weak_from_this();
  const std::uint64_t gen = st.generation;
  if ((st.what & CURL_POLL_IN) && !st.reading) {
    st.reading = true;
    st.sd.async_wait(asio::posix::descriptor_base::wait_read,
                     [weak, fd, gen](boost::system::error_code ec) {
                       if (auto self = weak.lock()) self->on_ready(fd, gen, CURL_CSELECT_IN, ec);
                     });
  }
  if ((st.what & CURL_POLL_OUT) && !st.writing) {
    st.writing = true;
    st.sd.async_wait(asio::posix::descriptor_base::wait_write,
                     [weak, fd, gen](boost::system::error_code ec) {
                       if (auto self = weak.lock()) self->on_ready(fd, gen, CURL_CSELECT_OUT, ec);
                     });
  }
}

void ClientImpl::on_ready(int fd, std::uint64_t gen, int flag, boost::system::error_code ec) {
  auto it = sockets.find(fd);
  if (it == sockets.end() || it->second->generation != gen) return;
  if (flag == CURL_CSELECT_IN)
    it->second->reading = false;
  else
    it->second->writing = false;
  if (ec) return;
  auto keep = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi, fd, flag, &running);
  check_done();
  it = sockets.find(fd);
  if (it != sockets.end() && it->second->generation == gen) arm(fd, *it->second);
}

void ClientImpl::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (!t) continue;
    t->result = msg->data.result;
    t->done = true;
    t->detach();
    t->notify();
  }
}

int ClientImpl::socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<ClientImpl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->forget_socket(s);
    return 0;
  }
  // A fresh registration on every change: curl may close a socket without
  // telling us (its resolver's wake-up pair) and the number may come back as
  // a new socket, which must not inherit the old registration.
  self->forget_socket(s);
  auto st = std::make_unique<SockState>(self->executor, s);
  st->generation = self->next_generation++;
  st->what = what;
  auto& ref = *st;
  self->sockets.emplace(s, std::move(st));
  self->arm(s, ref);
  return 0;
}

int ClientImpl::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<ClientImpl*>(userp);
  self->timer.cancel();
  if (timeout_ms < 0) return 0;
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  std::weak_ptr<ClientImpl> weak = self->weak_from_this();
  self->timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    int running = 0;
    curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    s->check_done();
  });
  return 0;
}

int ClientImpl::close_cb(void* clientp, curl_socket_t s) {
  static_cast<ClientImpl*>(clientp)->forget_socket(s);
  return ::close(s);
}

namespace {

// Waits for a notification; throws operation_aborted when the awaiting
// coroutine was cancelled (the caller's Transfer then goes away).
asio::awaitable<void> wait_for(Transfer& t) {
  t.wake.expires_at(asio::steady_timer::time_point::max());
  co_await t.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Waits in order for a place in the origin's pool; throws operation_aborted
// when the awaiting coroutine was cancelled (its place, if already granted,
// passes on).
asio::awaitable<void> take_place(std::shared_ptr<ClientImpl> impl, std::string origin, bool background) {
  if (impl->try_take(origin, background)) co_return;
  auto w = std::make_shared<PlaceWaiter>(impl->executor, background);
  auto& pool = impl->origins[origin];
  (background ? pool.background_queue : pool.queue).push_back(w);
  co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none && w->granted) co_return;
  if (w->granted) {
    impl->give_back(origin, background);
  } else if (auto it = impl->origins.find(origin); it != impl->origins.end()) {
    std::erase(background ? it->second.background_queue : it->second.queue, w);
    impl->give_back_nothing(origin);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

Error transfer_error(const Transfer& t) {
  return curl::classify(t.result, t.easy, t.state, t.state.errbuf);
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------

std::expected<Client, Error> Client::create(asio::any_io_executor executor, ClientOptions options) {
  curl::global_init();
  auto impl = std::make_shared<detail::ClientImpl>(std::move(executor), std::move(options));
  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected(Error::make_build("", "curl_multi_init failed"));
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &detail::ClientImpl::socket_cb);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &detail::ClientImpl::timer_cb);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  // curl keeps at most four idle connections per transfer in progress, so
  // after a quiet moment (one request at a time) it closes what the next
  // burst needs and that burst opens new ones: a far peer pays a handshake
  // for each. A capped pool keeps its connections for a few origins.
  if (impl->options.max_connections_per_origin) {
    const long kept = static_cast<long>(impl->pool_size() * kOriginsKeptAlive);
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, kept);
  }
  return Client(std::move(impl));
}

std::size_t Client::active_transfers() const { return impl_->active; }
std::size_t Client::queued_requests() const {
  std::size_t n = 0;
  for (const auto& [origin, pool] : impl_->origins) n += pool.queue.size() + pool.background_queue.size();
  return n;
}
const ClientOptions& Client::options() const { return impl_->options; }

namespace {
// The pool a request belongs to: scheme, host and port of its URL (the URL
// itself when it does not parse; curl refuses it anyway).
std::string origin_of(const std::string& url) {
  auto u = url::Url::parse(url);
  if (!u) return url;
  const auto port = u->port_or_default();
  return u->scheme() + "://" + u->host() + ":" + (port ? std::to_string(*port) : std::string());
}
}  // namespace

asio::awaitable<std::expected<Response, Error>> Client::send(Request request) {
  auto t = std::make_shared<detail::Transfer>(impl_, request.url, origin_of(request.url));
  t->easy = curl_easy_init();
  if (!t->easy) co_return std::unexpected(Error::make_build(request.url, "curl_easy_init failed"));
  t->shared_body = request.shared_body;
  // Without headers made at the start, the request is checked before it
  // waits for its place; with them, once they are made.
  if (!request.start_headers) {
    if (auto err = curl::configure(t->easy, request, impl_->options, t->state, t->header_list))
      co_return std::unexpected(std::move(*err));
  }
  curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, &detail::Transfer::header_cb);
  curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &detail::Transfer::write_cb);
  curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &detail::ClientImpl::close_cb);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, impl_.get());

  // The request's time limits start once it has its place.
  t->background = request.background;
  co_await detail::take_place(impl_, t->origin, t->background);
  if (request.may_start && !request.may_start()) {
    impl_->give_back(t->origin, t->background);
    co_return std::unexpected(Error(Error::withheld, request.url, "request not sent for url (" + request.url + ")",
                                    {"it was no longer wanted when its turn came"}));
  }
  if (request.start_headers) {
    for (auto& h : request.start_headers()) request.headers.push_back(std::move(h));
    if (auto err = curl::configure(t->easy, request, impl_->options, t->state, t->header_list)) {
      impl_->give_back(t->origin, t->background);
      co_return std::unexpected(std::move(*err));
    }
  }
  if (CURLMcode mc = curl_multi_add_handle(impl_->multi, t->easy); mc != CURLM_OK) {
    impl_->give_back(t->origin, t->background);
    co_return std::unexpected(Error::make_build(request.url, curl_multi_strerror(mc)));
  }
  t->attached = true;
  ++impl_->active;

  while (!t->state.headers_done && !t->done) co_await detail::wait_for(*t);
  // Once the headers are in, the answer stands even when the transfer
  // already failed after them: its body read reports that failure.
  if (!t->state.headers_done && t->result != CURLE_OK) co_return std::unexpected(detail::transfer_error(*t));
  t->state.headers_done = true;
  co_return Response(std::move(t));
}

// ---------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return t_->state.status; }
const Headers& Response::headers() const { return t_->state.headers; }
std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(t_->state.headers, name);
}
std::optional<std::uint64_t> Response::content_length() const {
  return curl::parse_content_length(t_->state.headers);
}
const std::string& Response::url() const { return t_->state.effective_url; }

std::optional<Error> Response::status_error() const {
  if (status() >= 400 && status() < 600) return Error::make_status(t_->state.effective_url, status());
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> Response::chunk() {
  auto t = t_;  // keep the transfer while suspended even if *this moves
  if (!t) co_return std::unexpected(Error::make_body("", "response already consumed"));
  for (;;) {
    if (t->have_chunk) {
      t->have_chunk = false;
      co_return std::optional<std::string>(std::move(t->chunk));
    }
    if (t->done) {
      if (t->result != CURLE_OK) co_return std::unexpected(detail::transfer_error(*t));
      co_return std::optional<std::string>();
    }
    if (!t->want_chunk) {
      t->want_chunk = true;
      if (t->paused) {
        t->paused = false;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may deliver a chunk right here
        continue;
      }
    }
    co_await detail::wait_for(*t);
  }
}

asio::awaitable<std::expected<std::string, Error>> Response::read_body(std::size_t max_bytes) {
  if (auto declared = content_length(); declared && *declared > max_bytes)
    co_return std::unexpected(curl::after_answer(Error::make_too_large(url(), max_bytes, declared), t_->state));
  std::string out;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    if ((*piece)->size() > max_bytes - out.size())
      co_return std::unexpected(curl::after_answer(Error::make_too_large(url(), max_bytes, std::nullopt), t_->state));
    out += **piece;
  }
}

// ---------------------------------------------------------------------------
// Blocking client: curl easy.

struct BlockingClient::Impl {
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
  ClientOptions options;
  CURL* easy = nullptr;
  std::mutex mu;
};

namespace {
struct BlockingTransfer {
  curl::TransferState state;
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
  std::optional<std::uint64_t> declared;

  static size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<BlockingTransfer*>(userp);
    const size_t len = size * n;
    if (t->state.on_header_line(std::string_view(data, len))) {
      if (auto cl = curl::parse_content_length(t->state.headers); cl && *cl > t->cap) {
        t->too_large = true;  // refused before any body byte is read
        t->declared = cl;
        return 0;
      }
    }
    if (t->state.redirect_refused()) return 0;  // ends the transfer before it goes elsewhere
    return len;
  }
  static size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<BlockingTransfer*>(userp);
    const size_t len = size * n;
    t->state.headers_done = true;
    if (len > t->cap - t->body.size()) {
      t->too_large = true;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }
};
}  // namespace

BlockingClient::BlockingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() = default;

std::expected<BlockingClient, Error> BlockingClient::create(ClientOptions options) {
  curl::global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->easy = curl_easy_init();
  if (!impl->easy) return std::unexpected(Error::make_build("", "curl_easy_init failed"));
  return BlockingClient(std::move(impl));
}

std::expected<FullResponse, Error> BlockingClient::send(const Request& request,
                                                        std::size_t max_body_bytes) {
  if (request.may_start && !request.may_start())
    return std::unexpected(Error(Error::withheld, request.url, "request not sent for url (" + request.url + ")",
                                 {"it was no longer wanted when its turn came"}));
  if (request.start_headers) {
    Request started = request;
    started.start_headers = nullptr;
    for (auto& h : request.start_headers()) started.headers.push_back(std::move(h));
    return send(started, max_body_bytes);
  }
  std::lock_guard lock(impl_->mu);
  CURL* easy = impl_->easy;
  curl_easy_reset(easy);  // keeps the connection cache
  BlockingTransfer t{curl::TransferState(request.url), {}, max_body_bytes, false, std::nullopt};
  curl_slist* list = nullptr;
  struct ListGuard {
    curl_slist*& l;
    ~ListGuard() {
      if (l) curl_slist_free_all(l);
    }
  } guard{list};
  if (auto err = curl::configure(easy, request, impl_->options, t.state, list))
    return std::unexpected(std::move(*err));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &BlockingTransfer::header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BlockingTransfer::write_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(easy);
  if (t.too_large)
    return std::unexpected(
        curl::after_answer(Error::make_too_large(t.state.effective_url, max_body_bytes, t.declared), t.state));
  if (rc != CURLE_OK) return std::unexpected(curl::classify(rc, easy, t.state, t.state.errbuf));
  FullResponse out;
  out.status = t.state.status;
  out.headers = std::move(t.state.headers);
  out.body = std::move(t.body);
  out.url = std::move(t.state.effective_url);
  return out;
}

std::optional<Error> FullResponse::status_error() const {
  if (status >= 400 && status < 600) return Error::make_status(url, status);
  return std::nullopt;
}

}  // namespace platform::http
