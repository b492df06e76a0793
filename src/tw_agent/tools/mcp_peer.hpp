#pragma once
// The client side of one MCP connection over a server process's stdin and
// stdout: newline-delimited JSON-RPC with our own request ids, one reader
// task that matches answers to requests, and one serialised writer. The
// server's "ping" is answered, its other requests get "Method not found",
// and its notifications are ignored (tool sets are fixed per session).
#include "platform/json/jsonrpc.hpp"
#include "platform/rt/process.hpp"
#include "platform/rt/rt.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_agent::mcp {

// The protocol version this client asks for, and the ones it accepts back.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
const std::vector<std::string_view>& accepted_protocol_versions();

struct PeerError {
  enum class Kind {
    Send,        // the message could not be written
    Closed,      // the connection ended before the answer came
    Unexpected,  // an answer of the wrong shape
    Rpc,         // the server answered with a JSON-RPC error
    TooMany,     // the server listed more tools than it was allowed
    Refused,     // the answer's line was too long or not UTF-8: dropped unread
  };
  Kind kind = Kind::Closed;
  std::string detail;
  std::int64_t code = 0;  // Rpc only

  // Whether the connection can no longer be trusted (everything but an
  // error answer of the server and an answer whose line was refused: the
  // lines after it are read as before).
  bool broken() const { return kind != Kind::Rpc && kind != Kind::Refused; }
  // "send failed: ...", "connection closed: ...", "unexpected response: ...",
  // "MCP error -32601: Method not found" (the server's text alone when it
  // already begins so), "more than N tools", "answer dropped: ...".
  std::string message() const;
};

namespace detail {
struct PeerState;
}

// The "result" member of an answer, still in the tree of the line it came in.
using Answer = std::expected<platform::jsonrpc::Payload, PeerError>;

namespace detail {
// What the reader hands to a waiting request.
struct Reply {
  platform::jsonrpc::Payload result;
  std::optional<PeerError> error;
};
}  // namespace detail

// A request sent and not answered yet. Dropping it forgets the request: a
// later answer is ignored.
class PendingRequest {
 public:
  PendingRequest() = default;
  PendingRequest(PendingRequest&&) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  std::int64_t id() const { return id_; }
  // The "result" member of the answer (once).
  platform::rt::Task<Answer> response();

  // Select support: ready once the answer (or the end of the connection) is there.
  bool ready() const { return rx_.ready(); }
  platform::rt::detail::WaitList& wait_list() const { return rx_.wait_list(); }
  explicit operator bool() const { return static_cast<bool>(rx_); }

 private:
  friend class Peer;
  PendingRequest(std::weak_ptr<detail::PeerState> st, std::int64_t id, platform::rt::OneshotReceiver<detail::Reply> rx)
      : st_(std::move(st)), id_(id), rx_(std::move(rx)) {}
  void forget();
  std::weak_ptr<detail::PeerState> st_;
  std::int64_t id_ = -1;
  platform::rt::OneshotReceiver<detail::Reply> rx_;
};

struct ListedTool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;  // the "inputSchema" object as given
};

class Peer {
 public:
  // Starts the reader and writer tasks on `ex` over the two pipe ends.
  // `label` names the server in log records.
  static std::shared_ptr<Peer> start(const boost::asio::any_io_executor& ex, platform::process::Fd to_server,
                                     platform::process::Fd from_server, std::string label);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends a request; the answer is awaited through the returned handle.
  platform::rt::Task<std::expected<PendingRequest, PeerError>> send_request(std::string method,
                                                                          nlohmann::json params);
  // Sends a request and waits for its result.
  platform::rt::Task<Answer> request(std::string method, nlohmann::json params);
  // Sends a notification (no params member when `params` is null).
  platform::rt::Task<std::expected<void, PeerError>> notify(std::string method, nlohmann::json params);

  // The handshake: "initialize" with our protocol version and client
  // information, then "notifications/initialized". The server's protocol
  // version must be one we accept.
  platform::rt::Task<std::expected<void, PeerError>> initialize();
  // "tools/list", following "nextCursor" until the server gives none. Stops
  // with TooMany as soon as the server has listed more than `max_tools`
  // tools: neither the rest of that page is decoded nor another page asked
  // for, so a server that pages forever costs one page.
  platform::rt::Task<std::expected<std::vector<ListedTool>, PeerError>> list_tools(std::size_t max_tools);

  // Ends the server's input once what is queued has been written; answers
  // still arrive until the server's output ends.
  void close_input();

  // Watches the server's process: once it exits (its status arrives
  // through its pidfd), the connection is lost even when a process it
  // started still holds its output open. What the server wrote before it
  // exited is read first; then every pending request fails at once.
  void watch_exit(std::shared_ptr<platform::process::Child> child);
  // Called once, on the io thread, when the connection is lost by itself
  // (its output ended or failed, or the server exited), with why; never
  // when this client is dropped.
  void on_lost(std::function<void(std::string)> callback);

  // True once the server's output ended or failed.
  bool closed() const;
  // The protocol version the server answered in the handshake (empty before).
  const std::string& protocol_version() const;

 private:
  Peer() = default;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::PeerState> st_;
  platform::rt::JoinHandle<void> reader_;
  platform::rt::JoinHandle<void> writer_;
  platform::rt::JoinHandle<void> exit_watch_;
};

}  // namespace tw_agent::mcp
