#include "tw_agent/tools/mcp_peer.hpp"

#include "platform/json/jsonrpc.hpp"
#include "platform/json/jsonrpc_io.hpp"
#include "platform/log.hpp"
#include "platform/rt/process_async.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace tw_agent::mcp {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
namespace pj = platform::json;
using nlohmann::json;

namespace {
constexpr std::string_view kPeerLogTarget = "tw_agent::mcp";
constexpr std::string_view kClientName = "tw-agent";
constexpr std::string_view kClientVersion = "0.1.0";
// A server's answer may carry images; anything longer is a broken peer.
constexpr std::size_t kMaxLineBytes = 64u * 1024 * 1024;
// The member `key` of `value` when `value` is an object and the member is of
// the kind `is` accepts; null otherwise.
const json* member(const json& value, const char* key, bool (json::*is)() const noexcept) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && ((*it).*is)() ? &*it : nullptr;
}

// Appends the tools of one tools/list page; the page's next cursor, if any.
std::expected<std::optional<std::string>, PeerError> read_tools_page(const pj::Node& page, std::vector<ListedTool>& tools,
                                                                     std::size_t max_tools) {
  auto list = page.find("tools");
  if (!list || !list->is_array())
    return std::unexpected(PeerError{PeerError::Kind::Unexpected, "tools/list result without tools"});
  for (const auto& t : list->items()) {
    if (tools.size() >= max_tools)
      return std::unexpected(PeerError{PeerError::Kind::TooMany, "more than " + std::to_string(max_tools) + " tools"});
    auto name = t.find("name");
    if (!name || !name->is_string()) return std::unexpected(PeerError{PeerError::Kind::Unexpected, "tool without a name"});
    ListedTool tool;
    tool.name = std::string(name->as_string());
    if (auto d = t.find("description"); d && d->is_string()) tool.description = std::string(d->as_string());
    auto schema = t.find("inputSchema");
    if (!schema || !schema->is_object())
      return std::unexpected(PeerError{PeerError::Kind::Unexpected, "tool " + tool.name + " without an input schema object"});
    tool.input_schema = pj::to_value(*schema);
    tools.push_back(std::move(tool));
  }
  auto next = page.find("nextCursor");
  if (!next || !next->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(next->as_string()));
}

}  // namespace

const std::vector<std::string_view>& accepted_protocol_versions() {
  static const std::vector<std::string_view> v = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  return v;
}

std::string PeerError::message() const {
  switch (kind) {
    case Kind::Send: return "send failed: " + detail;
    case Kind::Closed: return "connection closed: " + detail;
    case Kind::Unexpected: return "unexpected response: " + detail;
    case Kind::TooMany: return detail;
    case Kind::Refused: return "answer dropped: " + detail;
    case Kind::Rpc: {
      // Servers on the MCP SDKs already put "MCP error N: " in front.
      std::string prefix = "MCP error " + std::to_string(code) + ": ";
      return detail.starts_with(prefix) ? detail : prefix + detail;
    }
  }
  return detail;
}

namespace detail {

// The server's stdin: closing it is how the server learns that we are done
// (it then ends by itself and cleans up after itself).
class ServerInput final : public jr::ByteSink {
 public:
  explicit ServerInput(boost::asio::posix::stream_descriptor&& d) : stream_(std::make_unique<jr::FdStream>(std::move(d))) {}
  boost::asio::awaitable<std::error_code> write_all(std::string_view data) override {
    if (!stream_) co_return std::make_error_code(std::errc::broken_pipe);
    co_return co_await stream_->write_all(data);
  }
  // Only between writes: the writer calls it once its run has ended.
  void close() { stream_.reset(); }

 private:
  std::unique_ptr<jr::FdStream> stream_;
};

// The server's stdout, counting what was read of it: once the server
// exited, what it wrote before is read before the connection counts as lost.
class CountedInput final : public jr::ByteSource {
 public:
  explicit CountedInput(boost::asio::posix::stream_descriptor&& d) : fd_(d.native_handle()), stream_(std::move(d)) {}
  boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    auto n = co_await stream_.read_some(buffer);
    if (n) read_ += *n;
    if (!n || *n == 0) ended_ = true;
    progress_.notify_one();
    co_return n;
  }
  std::uint64_t read() const { return read_; }
  bool ended() const { return ended_; }
  // The bytes waiting in the pipe now.
  std::uint64_t waiting() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  // Whether every writer of the pipe is gone: its end will be read.
  bool hung_up() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }
  rt::Notify& progress() { return progress_; }

 private:
  int fd_;
  jr::FdStream stream_;
  std::uint64_t read_ = 0;
  bool ended_ = false;
  rt::Notify progress_;
};

// The request id in a skipped line's envelope, when it is one of ours.
std::optional<std::int64_t> our_id(const jr::SkippedEnvelope& envelope) {
  if (!envelope.id_text || envelope.method) return std::nullopt;
  const std::string& t = *envelope.id_text;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return id;
}

std::string exit_text(const platform::process::ExitStatus& status) {
  if (auto code = status.code()) return "server exited with status " + std::to_string(*code);
  if (auto sig = status.signal()) return "server killed by signal " + std::to_string(*sig);
  return "server ended";
}

struct PeerState {
  PeerState(const boost::asio::any_io_executor& ex_, platform::process::Fd to, platform::process::Fd from,
            std::string label_)
      : ex(ex_),
        out(platform::process::stream(ex_, std::move(to))),
        in(platform::process::stream(ex_, std::move(from))),
        reader(in, line_options()),
        writer(ex_, out, writer_options()),
        label(std::move(label_)) {}

  static jr::LineOptions line_options() {
    jr::LineOptions o;
    o.max_bytes = kMaxLineBytes;
    o.log_target = std::string(kPeerLogTarget);
    // One answer too long for us fails its own request; the server and the
    // other requests on it go on.
    o.skip_faulty_lines = true;
    return o;
  }
  static jr::WriterOptions writer_options() {
    jr::WriterOptions o;
    o.log_target = std::string(kPeerLogTarget);
    return o;
  }

  boost::asio::any_io_executor ex;
  ServerInput out;
  CountedInput in;
  jr::LineReader reader;
  jr::FrameWriter writer;
  std::string label;
  std::int64_t next_id = 0;
  std::map<std::int64_t, rt::OneshotSender<Reply>> pending;
  std::optional<std::string> closed;  // why the connection ended
  std::string protocol_version;
  std::function<void(std::string)> on_lost;

  void close(std::string why) {
    if (closed) return;
    closed = std::move(why);
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, tx] : waiting) (void)tx.send(Reply{jr::Payload(), PeerError{PeerError::Kind::Closed, *closed}});
    writer.close();
  }

  // The connection ended by itself: the owner hears of it from the io
  // thread's queue, after this reader or watcher has returned.
  void lost(std::string why) {
    if (closed) return;
    close(why);
    if (auto callback = std::exchange(on_lost, nullptr)) {
      boost::asio::post(ex, [callback = std::move(callback), why = std::move(why)]() { callback(why); });
    }
  }

  // An answer whose line the reader dropped ends its own request.
  void refused(const jr::LineError& error) {
    std::optional<std::int64_t> id;
    if (error.skipped()) id = our_id(*error.skipped());
    if (!id && error.skipped() && error.skipped()->method) return;  // a request or notification of the server
    // An answer whose id could not be read belongs to the one request
    // waiting, when there is just one.
    if (!id && pending.size() == 1) id = pending.begin()->first;
    platform::log::warn(kPeerLogTarget, "MCP " + label + ": dropped a message: " + error.message() +
                                            (id ? " (answer to request " + std::to_string(*id) + ")" : ""));
    if (!id) return;
    auto it = pending.find(*id);
    if (it == pending.end()) return;
    auto tx = std::move(it->second);
    pending.erase(it);
    (void)tx.send(Reply{jr::Payload(), PeerError{PeerError::Kind::Refused, error.message()}});
  }

  rt::Task<void> answer(json message) { (void)co_await writer.send(std::move(message)); }

  rt::Task<void> dispatch(jr::Message msg) {
    if (auto* resp = std::get_if<jr::Response>(&msg)) {
      if (!resp->id.is_number_integer()) co_return;
      auto it = pending.find(resp->id.get<std::int64_t>());
      if (it == pending.end()) co_return;  // forgotten (cancelled or timed out)
      auto tx = std::move(it->second);
      pending.erase(it);
      if (resp->error) {
        PeerError e{PeerError::Kind::Rpc, "", 0};
        const json& err = *resp->error;
        if (err.is_object()) {
          auto m = err.find("message");
          if (m != err.end() && m->is_string()) e.detail = m->get<std::string>();
          auto c = err.find("code");
          if (c != err.end() && c->is_number_integer()) e.code = c->get<std::int64_t>();
        }
        (void)tx.send(Reply{jr::Payload(), std::move(e)});
      } else {
        (void)tx.send(Reply{std::move(resp->result), std::nullopt});
      }
      co_return;
    }
    if (auto* req = std::get_if<jr::Request>(&msg)) {
      json reply = req->method == "ping" ? jr::ok(req->id, json::object())
                                         : jr::err(req->id, jr::kMethodNotFound, "Method not found");
      co_await answer(std::move(reply));
      co_return;
    }
    if (auto* inv = std::get_if<jr::Invalid>(&msg)) {
      platform::log::debug(kPeerLogTarget, "MCP " + label + ": ignored invalid message: " + platform::log::peer_text(inv->message));
    }
    // Notifications (progress, logging, list changes) are ignored.
  }

  static rt::Task<void> read_loop(std::shared_ptr<PeerState> self) {
    for (;;) {
      auto line = co_await self->reader.next();
      if (!line && line.error().kind() != jr::LineError::Kind::io) {
        self->refused(line.error());
        continue;
      }
      if (!line) {
        self->lost(line.error().message());
        co_return;
      }
      if (!*line) {
        self->lost("end of stream");
        co_return;
      }
      if (jr::is_blank(**line)) continue;
      jr::Message message = jr::read_message(**line);
      // A reply the reader refused (too deep, too many values) still ends
      // the request it answers, with the reader's error, rather than leaving
      // it to its time-out.
      if (auto* inv = std::get_if<jr::Invalid>(&message); inv != nullptr && inv->code == jr::kParseError) {
        auto envelope = jr::skim_envelope(**line);
        if (envelope.id && !envelope.method) {
          json error = {{"code", jr::kParseError}, {"message", platform::log::peer_text(inv->message)}};
          message = jr::Response{std::move(*envelope.id), jr::Payload(), std::move(error)};
        }
      }
      co_await self->dispatch(std::move(message));
    }
  }

  static rt::Task<void> exit_loop(std::weak_ptr<PeerState> weak, std::shared_ptr<platform::process::Child> child) {
    auto status = co_await platform::process::wait(*child);
    auto self = weak.lock();
    if (!self || self->closed) co_return;
    // The answers the server wrote before it exited are still in the pipe:
    // they are read first (a process it started may hold the pipe open and
    // write on, so only what waits now counts). When nothing else holds the
    // pipe, its end comes next and tells it.
    const std::uint64_t target = self->in.read() + self->in.waiting();
    for (;;) {
      if (self->closed || self->in.ended()) co_return;
      if (!self->in.hung_up() && self->in.read() >= target) break;
      co_await self->in.progress().notified();
    }
    self->lost(status ? exit_text(*status) : "server ended: " + status.error().message());
  }

  static rt::Task<void> write_loop(std::shared_ptr<PeerState> self) {
    auto ec = co_await self->writer.run();
    if (ec) platform::log::debug(kPeerLogTarget, "MCP " + self->label + ": write failed: " + ec.message());
    // Nothing more will be written: the server sees the end of its input.
    self->out.close();
  }
};

}  // namespace detail

PendingRequest& PendingRequest::operator=(PendingRequest&& o) noexcept {
  if (this != &o) {
    forget();
    st_ = std::move(o.st_);
    id_ = o.id_;
    rx_ = std::move(o.rx_);
  }
  return *this;
}

PendingRequest::~PendingRequest() { forget(); }

void PendingRequest::forget() {
  if (auto st = st_.lock()) st->pending.erase(id_);
  st_.reset();
}

rt::Task<Answer> PendingRequest::response() {
  auto r = co_await rx_.recv();
  forget();
  if (!r) co_return std::unexpected(PeerError{PeerError::Kind::Closed, "answer channel closed"});
  if (r->error) co_return std::unexpected(std::move(*r->error));
  co_return std::move(r->result);
}

std::shared_ptr<Peer> Peer::start(const boost::asio::any_io_executor& ex, platform::process::Fd to_server,
                                  platform::process::Fd from_server, std::string label) {
  std::shared_ptr<Peer> peer(new Peer());
  peer->ex_ = ex;
  peer->st_ = std::make_shared<detail::PeerState>(ex, std::move(to_server), std::move(from_server), std::move(label));
  peer->reader_ = rt::spawn(ex, detail::PeerState::read_loop(peer->st_));
  peer->writer_ = rt::spawn(ex, detail::PeerState::write_loop(peer->st_));
  return peer;
}

Peer::~Peer() {
  if (st_) {
    st_->on_lost = nullptr;
    st_->close("client dropped");
  }
  // The tasks are stopped from the io thread's queue: a cancellation
  // requested outside the running io_context would be delivered later, when
  // the task may already have ended on its own.
  boost::asio::post(ex_, [reader = std::move(reader_), writer = std::move(writer_),
                          exit_watch = std::move(exit_watch_)]() mutable {
    if (reader && !reader.is_finished()) (void)reader.abort();
    if (writer && !writer.is_finished()) (void)writer.abort();
    if (exit_watch && !exit_watch.is_finished()) (void)exit_watch.abort();
  });
}

void Peer::watch_exit(std::shared_ptr<platform::process::Child> child) {
  if (!child || exit_watch_) return;
  exit_watch_ = rt::spawn(ex_, detail::PeerState::exit_loop(st_, std::move(child)));
}

void Peer::on_lost(std::function<void(std::string)> callback) {
  if (!st_->closed) {
    st_->on_lost = std::move(callback);
    return;
  }
  // Lost already: the owner hears of it all the same.
  boost::asio::post(ex_, [callback = std::move(callback), why = *st_->closed]() { callback(why); });
}

bool Peer::closed() const { return st_->closed.has_value(); }

void Peer::close_input() { st_->writer.close(); }

const std::string& Peer::protocol_version() const { return st_->protocol_version; }

rt::Task<std::expected<PendingRequest, PeerError>> Peer::send_request(std::string method, json params) {
  auto st = st_;
  if (st->closed) co_return std::unexpected(PeerError{PeerError::Kind::Send, "connection closed: " + *st->closed});
  std::int64_t id = st->next_id++;
  json message = json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  if (!params.is_null()) message["params"] = std::move(params);
  auto [tx, rx] = rt::oneshot<detail::Reply>();
  st->pending.emplace(id, std::move(tx));
  PendingRequest pending(st, id, std::move(rx));
  bool sent = co_await st->writer.send(std::move(message));
  if (!sent) co_return std::unexpected(PeerError{PeerError::Kind::Send, "writer closed"});
  co_return std::move(pending);
}

rt::Task<Answer> Peer::request(std::string method, json params) {
  auto pending = co_await send_request(std::move(method), std::move(params));
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  co_return co_await pending->response();
}

rt::Task<std::expected<void, PeerError>> Peer::notify(std::string method, json params) {
  auto st = st_;
  if (st->closed) co_return std::unexpected(PeerError{PeerError::Kind::Send, "connection closed: " + *st->closed});
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  if (!params.is_null()) message["params"] = std::move(params);
  bool sent = co_await st->writer.send(std::move(message));
  if (!sent) co_return std::unexpected(PeerError{PeerError::Kind::Send, "writer closed"});
  co_return std::expected<void, PeerError>();
}

rt::Task<std::expected<void, PeerError>> Peer::initialize() {
  json params = json::object();
  params["protocolVersion"] = std::string(kProtocolVersion);
  params["capabilities"] = json::object();
  json info = json::object();
  info["name"] = std::string(kClientName);
  info["version"] = std::string(kClientVersion);
  params["clientInfo"] = std::move(info);
  auto r = co_await request("initialize", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  const json answer = r->value();  // a handful of members
  const json* v = member(answer, "protocolVersion", &json::is_string);
  if (v == nullptr)
    co_return std::unexpected(PeerError{PeerError::Kind::Unexpected, "initialize result without protocolVersion"});
  const auto& accepted = accepted_protocol_versions();
  std::string version = v->get<std::string>();
  if (std::find(accepted.begin(), accepted.end(), version) == accepted.end())
    co_return std::unexpected(PeerError{PeerError::Kind::Unexpected, "unsupported protocol version " + version});
  st_->protocol_version = version;
  co_return co_await notify("notifications/initialized", json());
}

rt::Task<std::expected<std::vector<ListedTool>, PeerError>> Peer::list_tools(std::size_t max_tools) {
  std::vector<ListedTool> tools;
  std::optional<std::string> cursor;
  for (;;) {
    json params;
    if (cursor) {
      params = json::object();
      params["cursor"] = *cursor;
    }
    auto r = co_await request("tools/list", std::move(params));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The page is read from its tree; only each tool's schema becomes a value.
    auto read = r->with_node([&](const pj::Node& page, const pj::Document*) { return read_tools_page(page, tools, max_tools); });
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) break;
    cursor = std::move(**read);
  }
  co_return tools;
}

}  // namespace tw_agent::mcp
